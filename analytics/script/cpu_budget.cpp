#include "analytics/script/cpu_budget.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
#include "analytics/script/scope.h"

namespace {

std::atomic<int64_t> plainLoopNanos{0};
// APMPCpuWatcherHold instances alive: the watcher sets no flag while there are any.
std::atomic<int> watcherHolds{0};
thread_local bool measuring = false;
// The factor of APMPCpuBackstopWidening on this thread (1 without one).
thread_local int backstopFactor = 1;
// The budget active on this thread.
thread_local constinit APMPCpuBudget* activeBudget = nullptr;

// One event of `while (true) 0` from APMPCpuCalibrationInstructions below the limit to it, in a
// runtime of its own; the fastest of three.
int64_t MeasurePlainLoop() {
  APMPRuntime runtime;
  APMPValueList body = {APMPNumberValue::numberWithDouble(0)};
  auto quote = APMPMakeRef<APMPStatementValue>(std::u16string(APMPCommandQuote), body);
  auto loop = APMPMakeRef<APMPStatementValue>(
      std::u16string(APMPCommandWhile),
      APMPValueList{APMPBooleanValue::booleanValueWithBool(true),
                    APMPNumberValue::numberWithDouble(0),
                    APMPBooleanValue::booleanValueWithBool(false), quote});
  int64_t fastest = INT64_MAX;
  for (int round = 0; round < 3; ++round) {
    APMPMemoryAccount::Activation activation(runtime.memoryAccount());
    runtime.resetInstructionCount();
    APMPScopeRef scope = runtime.getRunScope();
    scope->instructionCounterScope()->setInstructionCount(APMPInstructionCountHardLimit -
                                                          APMPCpuCalibrationInstructions);
    APMPError error;
    const int64_t begin = APMPThreadCpuNanos();
    APMPEvaluator::evaluateStatement(loop, scope, &error);
    fastest = std::min(fastest, APMPThreadCpuNanos() - begin);
  }
  const int64_t scale = APMPInstructionCountHardLimit / APMPCpuCalibrationInstructions;
  return std::max<int64_t>(fastest, 1) * scale;
}

int64_t ClockNanos(clockid_t clock) {
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The watcher: one thread of the process, made at the first budget watched and never ended. It
// reads the CPU clock of every watched thread when its budget could first have run out, sets the
// flag of each that has, and sleeps until the next such moment (or until a new budget could run
// out sooner). A thread is watched only while its budget is active on it, so every clock it reads
// belongs to a running thread: removing an entry takes the same mutex as the reads.
class CpuWatcher {
 public:
  static CpuWatcher& shared() {
    // Never destroyed: its thread may still wait when the process exits.
    static CpuWatcher* watcher = [] {
      auto* made = new CpuWatcher();
      // A child forked without exec has no watcher thread: it starts its own when it first
      // watches a budget. The mutex is held across the fork, so no entry is half written.
      pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                     [] {
                       CpuWatcher& child = shared();
                       child.entries_.clear();
                       child.wakeAt_ = INT64_MAX;
                       child.started_ = false;
                       // The parent's watcher may have been waiting on it: a fresh one.
                       new (&child.wake_) std::condition_variable();
                       child.mutex_.unlock();
                     });
      return made;
    }();
    return *watcher;
  }

  // Watches `flag`, to be set once `clock` reads `deadline` or more.
  void watch(std::atomic<bool>* flag, clockid_t clock, int64_t deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.flag == flag; });
    if (it == entries_.end()) {
      entries_.push_back(Entry{flag, clock, deadline});
    } else {
      *it = Entry{flag, clock, deadline};
    }
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The earliest wall time at which the new budget can have run out.
    const int64_t soonest = WallNanos() + std::max<int64_t>(deadline - ClockNanos(clock), 0);
    if (soonest < wakeAt_) {
      wakeAt_ = soonest;
      wake_.notify_one();
    }
  }

  void unwatch(const std::atomic<bool>* flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.flag == flag; }),
                   entries_.end());
  }

 private:
  struct Entry {
    std::atomic<bool>* flag;
    clockid_t clock;
    int64_t deadline;
  };

  static int64_t WallNanos() { return ClockNanos(CLOCK_MONOTONIC); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      int64_t wait = INT64_MAX;
      for (Entry& entry : entries_) {
        if (entry.deadline == INT64_MAX) continue;  // Fired already.
        const int64_t used = ClockNanos(entry.clock);
        if (used >= entry.deadline && watcherHolds.load(std::memory_order_relaxed) > 0) {
          wait = std::min(wait, APMPCpuWatchNanos);  // Owed, and set once the hold is released.
        } else if (used >= entry.deadline) {
          entry.flag->store(true, std::memory_order_relaxed);
          entry.deadline = INT64_MAX;
        } else {
          wait = std::min(wait, entry.deadline - used);
        }
      }
      if (wait == INT64_MAX) {
        // Nothing that can run out: asleep until a budget is watched.
        wakeAt_ = INT64_MAX;
        wake_.wait(lock, [this] { return wakeAt_ != INT64_MAX; });
        continue;
      }
      wait = std::max(wait, APMPCpuWatchNanos);
      wakeAt_ = WallNanos() + wait;
      wake_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::vector<Entry> entries_;
  int64_t wakeAt_ = INT64_MAX;  // When the watcher reads the clocks next (monotonic wall time).
  bool started_ = false;
};

}  // namespace

int64_t APMPThreadCpuNanos() { return ClockNanos(CLOCK_THREAD_CPUTIME_ID); }

int64_t APMPPlainLoopBudgetNanos() {
  int64_t nanos = plainLoopNanos.load(std::memory_order_acquire);
  if (nanos > 0 || measuring) return nanos;
  // Two threads measuring at once both store a measurement; either is right.
  measuring = true;
  nanos = MeasurePlainLoop();
  measuring = false;
  plainLoopNanos.store(nanos, std::memory_order_release);
  return nanos;
}

APMPCpuBudget::~APMPCpuBudget() {
  if (depth_ > 0) CpuWatcher::shared().unwatch(&spent_);
}

void APMPCpuBudget::start() {
  // The first event of a process measures the plain loop first: that time is the event's too.
  const int64_t startedAt = depth_ > 0 ? ClockNanos(clock_) : 0;
  const int64_t budget = APMPPlainLoopBudgetNanos();
  limit_ = budget * APMPCpuBudgetMultiple * backstopFactor;
  margin_ = budget * APMPCpuStopMarginBudgets;
  used_ = 0;
  spent_.store(false, std::memory_order_relaxed);
  if (depth_ > 0) {
    activeSince_ = startedAt;
    // Only the innermost budget active on the thread is its stop point.
    if (activeBudget == this) fnd::SetThreadStop(stopPoint());
    watch();
  }
}

void APMPCpuBudget::activate() {
  if (depth_++ > 0) return;
  clock_ = CLOCK_THREAD_CPUTIME_ID;
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) clock_ = clock;
  activeSince_ = ClockNanos(clock_);
  previousStop_ = fnd::SetThreadStop(stopPoint());
  previousBudget_ = activeBudget;
  activeBudget = this;
  watch();
}

void APMPCpuBudget::deactivate() {
  if (depth_ == 0 || --depth_ > 0) return;
  if (limit_ > 0) CpuWatcher::shared().unwatch(&spent_);
  used_ += ClockNanos(clock_) - activeSince_;
  fnd::SetThreadStop(previousStop_);
  previousStop_ = {};
  activeBudget = previousBudget_;
  previousBudget_ = nullptr;
}

fnd::StopPoint APMPCpuBudget::stopPoint() {
  if (limit_ <= 0) return {&spent_, fnd::kNoStopDeadline};
  return {&spent_, activeSince_ + (limit_ - margin_ - used_)};
}

void APMPCpuBudget::watch() {
  if (limit_ <= 0 || spent_.load(std::memory_order_relaxed)) return;
  CpuWatcher::shared().watch(&spent_, clock_, stopPoint().cpuDeadline);
}

bool APMPCpuBudget::reserve(int64_t nanos) {
  // Before the stop point, the event is at least the margin from its backstop: a call of at most
  // half of it fits without a read of the clock (but for the coarse one of the stop check).
  if (nanos > margin_ / 2) return fits(usedNanos(), nanos);
  if (!APMPCpuBudgetDue()) return true;
  APMPCheckCpuBudget();
  return false;
}

bool APMPCpuBudget::fits(int64_t used, int64_t nanos) {
  if (spent_.load(std::memory_order_relaxed)) return false;
  if (limit_ <= 0 || used + nanos <= limit_) return true;
  spent_.store(true, std::memory_order_relaxed);
  APMPCheckCpuBudget();
  return false;
}

void APMPPollCpuBudget() {
  if (fnd::StopDue()) APMPCheckCpuBudget();
}

APMPCpuBackstopWidening::APMPCpuBackstopWidening(int factor) : previous_(backstopFactor) {
  backstopFactor = std::max(factor, 1);
}

APMPCpuBackstopWidening::~APMPCpuBackstopWidening() { backstopFactor = previous_; }

APMPCpuWatcherHold::APMPCpuWatcherHold() { watcherHolds.fetch_add(1, std::memory_order_relaxed); }

APMPCpuWatcherHold::~APMPCpuWatcherHold() { watcherHolds.fetch_sub(1, std::memory_order_relaxed); }

bool APMPCpuBudgetReserve(int64_t nanos) { return !activeBudget || activeBudget->reserve(nanos); }

int64_t APMPPlainLoopNanos(double instructions) {
  return static_cast<int64_t>(instructions * static_cast<double>(APMPPlainLoopBudgetNanos()) /
                              APMPInstructionCountHardLimit);
}

bool APMPCpuSteps::next() {
  if (!activeBudget) return true;
  const int64_t now = activeBudget->usedNanos();
  if (last_ >= 0) longest_ = std::max(longest_, now - last_);
  last_ = now;
  return activeBudget->fits(now, longest_);
}

int64_t APMPCpuBudget::usedNanos() const {
  return used_ + (depth_ > 0 ? ClockNanos(clock_) - activeSince_ : 0);
}

void APMPCheckCpuBudget() {
  const auto& account = APMPMemoryAccount::current();
  APMPScope* owner = account ? account->limitScope() : nullptr;
  if (owner && owner->instructionCount() < APMPInstructionCountHardLimit) {
    owner->setInstructionCount(APMPInstructionCountHardLimit);
  }
}
