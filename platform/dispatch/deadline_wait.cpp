/*
 * Both constructors turn into one timer on the waiter's clock: arm() schedules a block that, when
 * due, sets the shared expiry flag under the Waitable's mutex and wakes every waiter, and the
 * destructor cancels it.
 */
#include "platform/dispatch/deadline_wait.h"

#include <utility>

namespace dispatch {

DeadlineWait::DeadlineWait(std::shared_ptr<Waitable> waitable, std::unique_lock<std::mutex>& lock,
                           double timeout)
    : waitable_(std::move(waitable)), lock_(lock) {
  arm(true, timeout);
}

DeadlineWait::DeadlineWait(std::shared_ptr<Waitable> waitable, std::unique_lock<std::mutex>& lock,
                           Until deadline)
    : waitable_(std::move(waitable)), lock_(lock) {
  arm(false, deadline.uptime);
}

void DeadlineWait::arm(bool relative, double when) {
  // With kForever nothing is armed: expired_ stays null and timer_ zero, so wait() waits on
  // ready() alone.
  if (when == kForever) return;
  clock_ = waitable_->clock ? waitable_->clock : Clock::current();
  expired_ = std::make_shared<bool>(false);
  lock_.unlock();  // The deadline may fire at once and take the lock.
  // A relative timeout of 2 at uptime 10 fires at 12; the block holds its own copies of the
  // Waitable and flag.
  timer_ = clock_->scheduleAt(Clock::Base::kUptime, relative ? clock_->uptime() + when : when,
                              [w = waitable_, expired = expired_] {
                                {
                                  std::lock_guard<std::mutex> l(w->mutex);
                                  *expired = true;
                                }
                                w->cv.notify_all();
                              });
  lock_.lock();
}

DeadlineWait::~DeadlineWait() {
  if (timer_ != 0) clock_->cancelTimer(timer_);
}

}  // namespace dispatch
