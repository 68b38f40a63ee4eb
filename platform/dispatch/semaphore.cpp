#include "platform/dispatch/semaphore.h"

#include <mutex>

#include "platform/dispatch/deadline_wait.h"

namespace dispatch {

struct Semaphore::State : Waitable {
  // Guarded by mutex.
  int64_t value = 0;
  int64_t waiters = 0;
};

Semaphore::Semaphore(int64_t value, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->value = value > 0 ? value : 0;
}

Semaphore::~Semaphore() = default;

bool Semaphore::signal() {
  // Notifies under the lock: a woken waiter may destroy the semaphore as soon as it returns.
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->value;
  state_->cv.notify_one();
  return state_->waiters > 0;
}

WaitResult Semaphore::wait(double timeout) {
  return waitFor(timeout, !(timeout > 0));  // Also NaN.
}

WaitResult Semaphore::waitUntil(double deadline) {
  if (deadline == kForever) return waitFor(kForever, false);
  const std::shared_ptr<Clock> clock = state_->clock ? state_->clock : Clock::current();
  return waitFor(DeadlineWait::Until{deadline}, !(deadline > clock->uptime()));
}

template <typename Deadline>
WaitResult Semaphore::waitFor(Deadline deadline, bool due) {
  const std::shared_ptr<State>& s = state_;
  std::unique_lock<std::mutex> lock(s->mutex);
  if (s->value > 0) {
    --s->value;
    return WaitResult::kSuccess;
  }
  if (due) return WaitResult::kTimedOut;

  ++s->waiters;  // Counted from here, so that a signal while the deadline is set up wakes us.
  WaitResult result = WaitResult::kTimedOut;
  {
    DeadlineWait wait(s, lock, deadline);
    wait.wait([&] { return s->value > 0; });
    --s->waiters;
    if (s->value > 0) {
      --s->value;
      result = WaitResult::kSuccess;
    }
    lock.unlock();
  }
  return result;
}

}  // namespace dispatch
