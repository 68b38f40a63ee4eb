// The one count of acknowledged analytics calls not yet stored, and its lines at the end.
#include "analytics/foundation/unstored_calls.h"

#include <string>

#include "analytics/foundation/monitor.h"
#include "platform/foundation/flush_at_exit.h"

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
