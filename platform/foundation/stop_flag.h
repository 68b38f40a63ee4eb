// The calling thread's stop point. A caller that bounds the time of its work (the script runtime's
// CPU budget) gives the thread a flag that another thread sets when the time is up, and the CPU
// time of the thread (CLOCK_THREAD_CPUTIME_ID) at which it is due. The long loops of this folder's
// helpers (text searches) check the stop point as they go: once it is reached they give up early,
// answering "not found" or failing, and the caller must not use what they answered (it checks the
// flag itself, as it must anyway).
//
// Two checks:
// - StopRequested() is one load of the flag, cheap enough for any loop, but true only once the
//   other thread has set the flag: when that thread wakes late (a busy machine), a loop that
//   checks only the flag runs on past the stop point.
// - StopDue() is also true once the thread's own CPU clock has reached the deadline, and then sets
//   the flag itself, so that every later check (and the caller's) sees it. It reads a coarse wall
//   clock (a few nanoseconds, without a system call), and the thread's CPU clock (a system call)
//   only once enough wall time has passed since the last read for the deadline to have come: a
//   thread's CPU time grows no faster than wall time. So the first check after the deadline
//   answers true, whoever sets the flag. Loops call it at check points a few microseconds of work
//   apart at least (near the deadline each reads the CPU clock), and StopRequested() in between
//   where they check more often.
//
// Thread safety: each thread has its own stop point; the flag it points to may be set by any
// thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace fnd {

// No deadline: only the flag stops the work.
inline constexpr int64_t kNoStopDeadline = INT64_MAX;

struct StopPoint {
  // Set by another thread when the work must stop; null for none (a flag that is never set).
  std::atomic<bool>* flag = nullptr;
  // The thread's CPU time, in nanoseconds, at which the flag is due; honoured only with a flag.
  int64_t cpuDeadline = kNoStopDeadline;
};

// The flag the calling thread's helpers check (one that is never set, unless a stop point was
// given). Read through StopRequested().
extern thread_local constinit const std::atomic<bool>* gThreadStopFlag;

// True once the calling thread's work is asked to stop (the flag only).
inline bool StopRequested() { return gThreadStopFlag->load(std::memory_order_relaxed); }

// True once the flag is set or the calling thread's CPU time has reached the deadline (the flag
// then set by this call).
bool StopDue();

// Gives the calling thread `stop` and answers the stop point it replaces, so that scopes can nest.
StopPoint SetThreadStop(StopPoint stop);

}  // namespace fnd
