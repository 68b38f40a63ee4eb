/*
 * Holds a one-shot timer's state in a shared State, so the timer's handler, which keeps only a
 * weak reference, can run after the alarm is gone. runAfterDelay() cancels, bumps a generation
 * counter under the mutex, records the due time and arms a fresh TimerSource. The handler passes
 * its generation to State::fire(), which runs the block only if that generation is still current
 * and a schedule is pending. Cancelling, firing and destruction all go through State::cancel(),
 * which clears the due time under the lock and cancels the timer outside it.
 */
#include "analytics/foundation/alarm.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "analytics/foundation/monitor.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/timer_source.h"

struct ZIVAlarm::State {
  // Constant after construction.
  std::shared_ptr<dispatch::Queue> queue;
  std::string name;
  std::shared_ptr<ZIVMonitor> monitor;
  std::shared_ptr<dispatch::Clock> clock;

  dispatch::Mutex mu;
  std::shared_ptr<dispatch::TimerSource> source GUARDED_BY(mu);
  std::optional<double> scheduledTimestamp GUARDED_BY(mu);
  uint64_t generation GUARDED_BY(mu) = 0;  // Counts schedules.

  // Cancels the pending schedule when `generation` is still the current one (any generation
  // when `onlyGeneration` is empty).
  void cancel(std::optional<uint64_t> onlyGeneration) {
    std::shared_ptr<dispatch::TimerSource> source;
    {
      dispatch::MutexLock lock(mu);
      if (!scheduledTimestamp) return;
      // fire() passes its own generation here, so a handler whose schedule was replaced after its
      // check in fire() leaves the newer schedule armed.
      if (onlyGeneration && *onlyGeneration != generation) return;
      scheduledTimestamp.reset();
      source = this->source;
    }
    monitor->logWithLevel(ZIVLogLevel::kDebug, 2003, name + " canceled");
    // The timer object stays in `source` after cancelling, and hasActiveTimer() reads its
    // cancelled flag, so an alarm that has fired reports no active timer.
    if (source && !source->isCancelled()) {
      source->cancel();
    } else {
      monitor->logWithLevel(ZIVLogLevel::kMonitoredWarning, 2004, name + " is not active");
    }
  }

  // The timer's handler, on the alarm's queue.
  void fire(uint64_t firedGeneration, const std::function<void()>& block) {
    {
      dispatch::MutexLock lock(mu);
      // Example: a schedule makes generation 1, then runAfterDelay again makes generation 2; a
      // generation-1 handler that still reaches the queue returns here without running its block.
      if (firedGeneration != generation || !scheduledTimestamp) return;
    }
    monitor->logWithLevel(ZIVLogLevel::kDebug, 2001, name + " fired");
    // Clearing the schedule before block() makes the alarm idle inside the block, so the block can
    // call runAfterDelay() to arm it again.
    cancel(firedGeneration);
    block();
  }
};

ZIVAlarm::ZIVAlarm(std::shared_ptr<dispatch::Queue> queue, std::string name,
                   std::shared_ptr<ZIVMonitor> monitor, std::shared_ptr<dispatch::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  state_->name = name.empty() ? "Timer" : std::move(name);
  state_->monitor = monitor ? std::move(monitor) : ZIVMonitor::sharedMonitor();
  state_->clock = clock ? std::move(clock) : dispatch::Clock::current();
}

ZIVAlarm::~ZIVAlarm() { state_->cancel(std::nullopt); }

const std::string& ZIVAlarm::name() const { return state_->name; }

void ZIVAlarm::runAfterDelay(double delay, std::function<void()> block) {
  if (!block) {
    state_->monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 2000,
                                  state_->name + " tried to schedule an empty block");
    return;
  }
  cancel();
  auto source = std::make_shared<dispatch::TimerSource>(state_->queue, state_->clock);
  uint64_t generation;
  {
    dispatch::MutexLock lock(state_->mu);
    generation = ++state_->generation;
    // The due time is in the clock's wall seconds: wall time 1000 and delay 5 give 1005.
    state_->scheduledTimestamp = state_->clock->wallTime() + delay;
    state_->source = source;
  }
  // The handler holds only a weak reference, so once the alarm and its State are gone a pending
  // handler does nothing.
  std::weak_ptr<State> weak = state_;
  source->schedule(
      delay,
      [weak, generation, block = std::move(block)] {
        if (auto state = weak.lock()) state->fire(generation, block);
      },
      dispatch::Clock::Base::kWallTime);
  state_->monitor->logWithLevel(ZIVLogLevel::kDebug, 2002,
                                state_->name + " scheduled to fire in approx. (s)",
                                fnd::Value(delay));
}

void ZIVAlarm::cancel() { state_->cancel(std::nullopt); }

bool ZIVAlarm::hasActiveTimer() const {
  dispatch::MutexLock lock(state_->mu);
  return state_->source && !state_->source->isCancelled();
}

std::optional<double> ZIVAlarm::scheduledTimestamp() const {
  dispatch::MutexLock lock(state_->mu);
  return state_->scheduledTimestamp;
}
