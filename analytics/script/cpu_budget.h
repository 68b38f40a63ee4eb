// APMPCpuBudget: the backstop of the instruction limit. The charges of the work meter
// (work_meter.h) bound what one event of a program can cost, but only where a native path was
// given its charge; a path that was missed would keep the engine's worker busy for as long as its
// instructions last. The budget bounds the CPU time itself: an event whose program has used more
// than APMPCpuBudgetMultiple times the CPU that the plain loop needs for the whole instruction
// budget ends with code 18, as at the instruction limit.
//
// The plain loop's cost is measured once per process (APMPPlainLoopBudgetNanos()), so the bound
// follows the machine and the build (a sanitizer build's loop is slower as well). The thread's
// CPU clock is read every APMPCpuPollInstructions instructions counted (APMPScope::
// setInstructionCount()), and therefore inside every native loop that charges as it goes; only
// the time while the runtime's account is active on a thread counts.
//
// Thread safety: none; a budget belongs to one runtime's account, used by one thread at a time.
#pragma once

#include <cstdint>

// The multiple of the plain loop's CPU time for a whole budget that one event may use. The
// charges are what keep a program within about ten such budgets; the backstop only ends what
// they miss, and must never decide the result of a program that runs within its instructions.
// The heaviest such programs of the tests (twenty thousand six-entry maps made and kept; a
// loop whose every iteration makes a scope) use about 13 budgets in an optimised build, and a
// sanitizer build slows allocation more than it slows the loop: 50 leaves them a margin of
// more than three.
inline constexpr int64_t APMPCpuBudgetMultiple = 50;
// Instructions counted between two checks of the budget (a power of two). A check reads the
// thread's CPU clock, a system call of about a microsecond here, only when
// APMPCpuReadIntervalNanos of wall time have passed since its last read: the CPU time cannot have
// grown by more than that in between. The wall time is the monotonic clock at the scheduler's
// tick where the system keeps one (a read from memory, several times cheaper than the precise
// clock, which the check would otherwise read hundreds of times in every budget), so the CPU
// clock is read about once a tick: an event ends at most a tick (a few milliseconds) after its
// budget ran out.
inline constexpr int32_t APMPCpuPollInstructions = 512;
inline constexpr int64_t APMPCpuReadIntervalNanos = 250000;
// Instructions of the plain loop timed to measure it (three times; the fastest counts).
inline constexpr int32_t APMPCpuCalibrationInstructions = 50000;

class APMPCpuBudget {
 public:
  // Starts an event's budget: nothing used yet.
  void start();
  // The runtime's account became active on this thread (nests), or stopped being.
  void activate();
  void deactivate();
  // CPU nanoseconds that the program used since start(), the running activation included.
  int64_t usedNanos() const;
  // False once the event has used more than its budget (and until the next start()).
  bool within();

 private:
  int64_t limit_ = 0;  // 0 while the plain loop is being measured: no bound.
  int64_t used_ = 0;   // Of the activations that have ended.
  int64_t activeSince_ = 0;
  int64_t lastRead_ = 0;  // Monotonic time of the last read of the CPU clock by within().
  int depth_ = 0;
  bool exceeded_ = false;
};

// The thread's CPU clock in nanoseconds.
int64_t APMPThreadCpuNanos();

// CPU nanoseconds of one event of the plain loop (`while (true) 0`) that reaches the instruction
// limit, measured on the first call (on the calling thread) and kept for the process. 0 while it
// is being measured.
int64_t APMPPlainLoopBudgetNanos();

// Reads the clock of the account active on this thread (memory_account.h); an event over its
// budget has its instruction count moved to the hard limit, so the next evaluation or charge
// fails with code 18. Called by APMPScope::setInstructionCount().
void APMPCheckCpuBudget();
