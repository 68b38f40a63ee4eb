// The one count of acknowledged analytics calls not yet stored, and its lines at the end.
#include "analytics/foundation/unstored_calls.h"

#include <algorithm>
#include <string>

#include "analytics/foundation/monitor.h"
#include "platform/foundation/flush_at_exit.h"

namespace {
// The innermost hand-over running on this thread, or null.
thread_local ZIVUnstoredCalls::HandOver* tHandOver = nullptr;
}  // namespace

ZIVUnstoredCalls::HandOver::HandOver(ZIVUnstoredCalls& calls, int64_t n)
    : calls_(calls), left_(std::max<int64_t>(n, 0)), outer_(tHandOver) {
  tHandOver = this;
}

ZIVUnstoredCalls::HandOver::~HandOver() {
  tHandOver = outer_;
  if (left_ > 0) calls_.leaveFacade(left_);
}

void ZIVUnstoredCalls::acceptAtEngine(int64_t n) {
  HandOver* handOver = tHandOver;
  while (handOver && &handOver->calls_ != this) handOver = handOver->outer_;
  const int64_t moved = handOver ? std::clamp<int64_t>(n, 0, handOver->left_) : 0;
  if (handOver) handOver->left_ -= moved;
  // The engine's share first, the facade's after: a drain reading both never misses a call.
  atEngine_.fetch_add(n);
  if (moved > 0) atFacade_.fetch_sub(moved);
  if (n != moved) queued_.fetch_add(n - moved);
}

void ZIVUnstoredCalls::reportAtExit(const std::shared_ptr<ZIVUnstoredCalls>& self,
                                    const std::shared_ptr<ZIVMonitor>& monitor) {
  if (!self || !monitor) return;
  std::weak_ptr<const void> owner = self;
  ZIVUnstoredCalls* calls = self.get();
  // An immediate end (a second signal) runs no drain and no flush: the line still counts what it
  // drops, wherever it waited.
  const std::string line =
      monitor->consoleLineWithLevel(ZIVLogLevel::kMonitoredError, kDataLossCode, kDataLossMessage);
  fnd::CountAtImmediateExit(owner, line + ": ", [calls]() -> int64_t {
    if (calls->reported_.load()) return 0;
    return calls->total();
  });
  // After the drains: what is still not stored is lost with the process.
  fnd::FlushAtExit(owner, [calls, monitor] {
    const int64_t left = calls->total();
    if (left <= 0 || calls->reported_.exchange(true)) return;
    monitor->logWithLevel(ZIVLogLevel::kMonitoredError, kDataLossCode, kDataLossMessage,
                          fnd::Value(left));
  });
}
