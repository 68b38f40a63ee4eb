#include "platform/foundation/stop_flag.h"

#include <time.h>

namespace fnd {

namespace {

constinit const std::atomic<bool> kNeverSet{false};

// The thread's stop point (its flag is gThreadStopFlag): the flag that StopDue() sets, null without
// a stop point, and the deadline.
thread_local constinit std::atomic<bool>* gFlag = nullptr;
thread_local constinit int64_t gDeadline = kNoStopDeadline;
// The coarse wall time before which the deadline cannot have come: the CPU clock is not read
// before it.
thread_local constinit int64_t gNextRead = 0;

int64_t Nanos(clockid_t clock) {
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The coarse clock lags the real time by up to its resolution: a gate set from it is moved that
// much earlier, so that the CPU clock is never read late.
int64_t CoarseResolution() {
  static const int64_t resolution = [] {
    struct timespec r;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return int64_t{1000000000};
    return int64_t{r.tv_sec} * 1000000000 + r.tv_nsec;
  }();
  return resolution;
}

}  // namespace

thread_local constinit const std::atomic<bool>* gThreadStopFlag = &kNeverSet;

bool StopDue() {
  if (StopRequested()) return true;
  if (gDeadline == kNoStopDeadline) return false;
  const int64_t wall = Nanos(CLOCK_MONOTONIC_COARSE);
  if (wall < gNextRead) return false;
  const int64_t left = gDeadline - Nanos(CLOCK_THREAD_CPUTIME_ID);
  if (left > 0) {
    gNextRead = wall + left - CoarseResolution();
    return false;
  }
  gFlag->store(true, std::memory_order_relaxed);
  return true;
}

StopPoint SetThreadStop(StopPoint stop) {
  const StopPoint previous{gFlag, gDeadline};
  gFlag = stop.flag;
  gThreadStopFlag = stop.flag ? stop.flag : &kNeverSet;
  gDeadline = stop.flag ? stop.cpuDeadline : kNoStopDeadline;
  gNextRead = 0;  // The new deadline may be near: read the clock at the next check.
  return previous;
}

}  // namespace fnd
