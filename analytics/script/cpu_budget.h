// APMPCpuBudget: the backstop of the instruction limit. The charges of the work meter
// (work_meter.h) bound what one event of a program can cost, but only where a native path was
// given its charge; a path that was missed, or one long call into a library, would keep the
// engine's worker busy for as long as it lasts. The budget bounds the CPU time itself: an event
// whose program has used more than APMPCpuBudgetMultiple times the CPU that the plain loop needs
// for the whole instruction budget ends with code 18, as at the instruction limit.
//
// The plain loop's cost is measured once per process (APMPPlainLoopBudgetNanos()), so the bound
// follows the machine and the build (a sanitizer build's loop is slower as well).
//
// How the event learns that its budget is spent: while a budget is active on a thread (between
// activate() and deactivate(), the runtime's account being active there), one watcher thread of
// the process reads that thread's CPU clock (pthread_getcpuclockid) whenever the budget could
// first have run out, and sets the budget's flag once it has. Checking the flag is a load
// (APMPCpuBudgetSpent()), so the evaluator checks it every APMPCpuPollInstructions instructions,
// every charge checks it, and every native loop that can run long checks it as it goes, whatever
// the instruction count says; a library that runs long checks it through its own callback. An event ends at most APMPCpuWatchNanos (plus
// the system's timer slack) and one uninterruptible step after its budget ran out. Only the time
// while the runtime's account is active on a thread counts.
//
// Thread safety: a budget belongs to one runtime's account, used by one thread at a time; only
// its flag is written by the watcher.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// The multiple of the plain loop's CPU time for a whole budget that one event may use. The
// charges are what keep a program within about ten such budgets; the backstop only ends what
// they miss, and must never decide the result of a program that runs within its instructions.
// The heaviest such programs of the tests (twenty thousand six-entry maps made and kept; a
// loop whose every iteration makes a scope) use about 13 budgets in an optimised build, and a
// sanitizer build slows allocation more than it slows the loop: 50 leaves them a margin of
// more than three.
inline constexpr int64_t APMPCpuBudgetMultiple = 50;
// The least wall time between two reads of a watched thread's CPU clock: the watcher sleeps until
// the earliest moment any watched budget could have run out (a thread's CPU time grows no faster
// than the wall clock), but never less than this, so that it costs nothing measurable however
// many engines run.
inline constexpr int64_t APMPCpuWatchNanos = 250000;
// Instructions counted between two checks of the flag by the evaluator (a power of two): a few
// microseconds of ordinary evaluation, and no cost in its fastest loops. Charges and native loops
// check the flag whenever they run.
inline constexpr int32_t APMPCpuPollInstructions = 512;
// Instructions of the plain loop timed to measure it (three times; the fastest counts).
inline constexpr int32_t APMPCpuCalibrationInstructions = 50000;

// The flag of the budget active on this thread (a flag that is never set while none is).
extern thread_local constinit const std::atomic<bool>* APMPActiveCpuFlag;

// True once the event running on this thread has used its CPU budget: the operation that checks
// it stops and fails with code 18. A load; safe to call in any loop.
inline bool APMPCpuBudgetSpent() { return APMPActiveCpuFlag->load(std::memory_order_relaxed); }

class APMPCpuBudget {
 public:
  APMPCpuBudget() = default;
  ~APMPCpuBudget();
  APMPCpuBudget(const APMPCpuBudget&) = delete;
  APMPCpuBudget& operator=(const APMPCpuBudget&) = delete;

  // Starts an event's budget: nothing used yet, the flag cleared.
  void start();
  // The runtime's account became active on this thread (nests), or stopped being. The budget's
  // flag is the thread's APMPActiveCpuFlag in between.
  void activate();
  void deactivate();
  // CPU nanoseconds that the program used since start(), the running activation included.
  int64_t usedNanos() const;
  // False once the event has used more than its budget (and until the next start()).
  bool within() const { return !spent_.load(std::memory_order_relaxed); }

 private:
  // Tells the watcher when the budget runs out in the active thread's CPU time.
  void watch();

  int64_t limit_ = 0;  // 0 while the plain loop is being measured: no bound.
  int64_t used_ = 0;   // Of the activations that have ended.
  int64_t activeSince_ = 0;
  int depth_ = 0;
  clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;        // Of the thread it is active on.
  const std::atomic<bool>* previousFlag_ = nullptr;  // The thread's flag before activate().
  // Set by the watcher; cleared by start().
  std::atomic<bool> spent_{false};
};

// The thread's CPU clock in nanoseconds.
int64_t APMPThreadCpuNanos();

// CPU nanoseconds of one event of the plain loop (`while (true) 0`) that reaches the instruction
// limit, measured on the first call (on the calling thread) and kept for the process. 0 while it
// is being measured.
int64_t APMPPlainLoopBudgetNanos();

// Called by APMPScope::setInstructionCount() with the flag set: the instruction count of the
// account active on this thread (memory_account.h) goes to the hard limit, so the next
// evaluation or charge fails with code 18.
void APMPCheckCpuBudget();
