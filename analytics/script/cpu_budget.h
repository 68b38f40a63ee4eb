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
// activate() and deactivate(), the runtime's account being active there), it is the thread's stop
// point (platform/foundation/stop_flag.h): the budget's flag, and the thread's CPU time at which
// the flag is due, APMPCpuStopMarginBudgets plain-loop budgets before the backstop. Two things
// set the flag there:
// - One watcher thread of the process reads that thread's CPU clock (pthread_getcpuclockid)
//   whenever the budget could first have run out, and sets the flag once it has. Checking the flag
//   is a load (APMPCpuBudgetSpent()): every charge and every metered step checks it.
// - The event's own thread reads its CPU clock at the checks of its stop point (APMPCpuBudgetDue(),
//   a coarse wall clock read that reads the CPU clock only once the deadline may have come): the
//   evaluator every APMPCpuPollInstructions instructions counted, the long native loops (text
//   searches and the NFD check before them, the marking and sweeping of the collector, an array's
//   names, a trim's lookups) at their check points, a reservation, and a match of the
//   regular-expression library at its progress callbacks (APMPCpuSteps). So the work stops at its
//   time even when a busy machine wakes the watcher late.
//
// The flag is due APMPCpuStopMarginBudgets plain-loop budgets before the backstop, so that the
// step running at that moment (a copy of a long text, a search between two checks) still ends
// within it. What cannot be stopped once started is reserved before it starts: a pattern's compile
// is begun only when its estimated cost fits in what is left (APMPCpuBudgetReserve()), a match
// only when its estimated longest step does, and each later step of it only while one more step as
// long as the longest so far (and the estimate) does (APMPCpuSteps).
// So an event ends within the backstop, whenever the watcher wakes; work that checks nothing but
// the flag waits for the watcher's interval (APMPCpuWatchNanos) and its wake-up. Only the time
// while the runtime's account is active on a thread counts.
//
// Thread safety: a budget belongs to one runtime's account, used by one thread at a time; only
// its flag is written by the watcher as well (and by the stop checks of the thread it is active
// on).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/foundation/stop_flag.h"

// The multiple of the plain loop's CPU time for a whole budget that one event may use. The
// charges are what keep a program within about ten such budgets; the backstop only ends what
// they miss, and must never decide the result of a program that runs within its instructions.
// The heaviest such programs of the tests (twenty thousand six-entry maps made and kept; a
// loop whose every iteration makes a scope) use about 13 budgets in an optimised build, and a
// sanitizer build slows allocation more than it slows the loop: 50 leaves them a margin of
// more than three.
inline constexpr int64_t APMPCpuBudgetMultiple = 50;
// Plain-loop budgets before the backstop at which the watcher sets the flag: room for the step that
// runs at that moment to end within the backstop (a copy of a text of 2^24 units into fresh pages,
// a search of such a text between two checks of the flag, a match step of the library, the wake-up
// of the watcher on a busy machine: each a fraction of a budget to about one).
inline constexpr int64_t APMPCpuStopMarginBudgets = 2;
// The least wall time between two reads of a watched thread's CPU clock: the watcher sleeps until
// the earliest moment any watched budget could have run out (a thread's CPU time grows no faster
// than the wall clock), but never less than this, so that it costs nothing measurable however
// many engines run.
inline constexpr int64_t APMPCpuWatchNanos = 250000;
// Instructions counted between two checks of the stop point by the evaluator (a power of two): a
// few microseconds of ordinary evaluation, and no cost in its fastest loops (a check reads the
// coarse wall clock; the CPU clock, a system call, only near the stop point). Charges check the
// flag whenever they run.
inline constexpr int32_t APMPCpuPollInstructions = 512;
// Instructions of the plain loop timed to measure it (three times; the fastest counts).
inline constexpr int32_t APMPCpuCalibrationInstructions = 50000;

// True once the watcher (or a check of the stop point) found the CPU budget of the event running on
// this thread spent: the operation that checks it stops and fails with code 18. A load (of the
// thread's stop flag); safe to call in any loop, but late when the watcher is.
inline bool APMPCpuBudgetSpent() { return fnd::StopRequested(); }

// True once the event running on this thread has reached its stop point, by the flag or by the
// thread's own CPU clock (the flag then set). A few nanoseconds: for the check points of long
// loops, a few microseconds of work apart (fnd::StopDue()).
inline bool APMPCpuBudgetDue() { return fnd::StopDue(); }

// Before a library call that nothing can stop once it has started, estimated to cost `nanos` of
// CPU: true when it would end within the backstop of the event running on this thread (or none
// runs); otherwise false, and the budget is spent: the flag set and the instruction count at the
// limit, as when the watcher finds it spent, so the event ends with code 18.
// Reads the thread's CPU clock, unless the call is short enough for the margin before the
// backstop (the flag is then all it checks).
bool APMPCpuBudgetReserve(int64_t nanos);

// Nanoseconds of `instructions` of the plain loop, as measured for the process: how the costs of
// library calls are estimated (in the plain loop's instructions, so that they follow the machine
// and the build as the budget does).
int64_t APMPPlainLoopNanos(double instructions);

// The steps of one library call that reports between them (a match of the regular-expression
// engine): a step cannot be stopped once begun, so before each, next() answers whether one as
// long as the longest so far, and no shorter than the estimate `stepNanos`, still ends within the
// backstop. Made as the call starts; nothing is read until the first report, so that the many
// calls that never report cost nothing. The first step runs before any report: the caller reserves
// the estimate before the call (APMPCpuBudgetReserve()).
class APMPCpuSteps {
 public:
  explicit APMPCpuSteps(int64_t stepNanos = 0) : longest_(stepNanos) {}
  // A step has ended: false (the budget then spent) when the next one might end past the
  // backstop. Reads the thread's CPU clock.
  bool next();

 private:
  int64_t last_ = -1;  // When the last step ended, in the budget's CPU time.
  int64_t longest_ = 0;
};

class APMPCpuBudget {
 public:
  APMPCpuBudget() = default;
  ~APMPCpuBudget();
  APMPCpuBudget(const APMPCpuBudget&) = delete;
  APMPCpuBudget& operator=(const APMPCpuBudget&) = delete;

  // Starts an event's budget: nothing used yet, the flag cleared.
  void start();
  // The runtime's account became active on this thread (nests), or stopped being. The budget's
  // flag is the thread's stop flag in between.
  void activate();
  void deactivate();
  // CPU nanoseconds that the program used since start(), the running activation included.
  int64_t usedNanos() const;
  // False once the event has used its budget (and until the next start()).
  bool within() const { return !spent_.load(std::memory_order_relaxed); }
  // The CPU nanoseconds after which the event ends with code 18: the backstop (0 while the plain
  // loop is being measured: no bound).
  int64_t limitNanos() const { return limit_; }
  // APMPCpuBudgetReserve() for this budget.
  bool reserve(int64_t nanos);

 private:
  friend class APMPCpuSteps;
  // The thread's stop point while the budget is active: its flag and the deadline.
  fnd::StopPoint stopPoint();
  // Tells the watcher when the budget runs out in the active thread's CPU time.
  void watch();
  // Whether `nanos` more after `used` end within the backstop; when not, the budget is spent.
  bool fits(int64_t used, int64_t nanos);

  int64_t limit_ = 0;   // 0 while the plain loop is being measured: no bound.
  int64_t margin_ = 0;  // Before limit_, where the watcher sets the flag.
  int64_t used_ = 0;    // Of the activations that have ended.
  int64_t activeSince_ = 0;
  int depth_ = 0;
  clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;  // Of the thread it is active on.
  fnd::StopPoint previousStop_;                // The thread's stop point before activate().
  APMPCpuBudget* previousBudget_ = nullptr;    // The thread's budget before activate().
  // Set by the watcher; cleared by start().
  std::atomic<bool> spent_{false};
};

// The thread's CPU clock in nanoseconds.
int64_t APMPThreadCpuNanos();

// CPU nanoseconds of one event of the plain loop (`while (true) 0`) that reaches the instruction
// limit, measured on the first call (on the calling thread) and kept for the process. 0 while it
// is being measured.
int64_t APMPPlainLoopBudgetNanos();

// Called by APMPScope::setInstructionCount() every APMPCpuPollInstructions counted: checks the
// stop point (APMPCpuBudgetDue()) and calls APMPCheckCpuBudget() once it is reached.
void APMPPollCpuBudget();

// Called once the flag is set (by APMPPollCpuBudget() and the reservations): the instruction count
// of the account active on this thread (memory_account.h) goes to the hard limit, so the next
// evaluation or charge fails with code 18.
void APMPCheckCpuBudget();

// For tests whose subject is not the backstop (a program's load, the results that the instruction
// limit decides): while one lives on a thread, the budgets started there end at `factor` times the
// backstop, so that a machine that runs them slower than the process's timing of the plain loop
// (fresh pages on a busy machine above all, which that timing does not follow) does not decide
// what the test checks. Nests; takes no lock.
class APMPCpuBackstopWidening {
 public:
  explicit APMPCpuBackstopWidening(int factor);
  ~APMPCpuBackstopWidening();
  APMPCpuBackstopWidening(const APMPCpuBackstopWidening&) = delete;
  APMPCpuBackstopWidening& operator=(const APMPCpuBackstopWidening&) = delete;

 private:
  int previous_;
};

// For tests of the checks that read the thread's own clock: while one lives (on any thread), the
// watcher sets no flag, as if a busy machine kept it from waking. It still watches, and sets the
// flags it owes within APMPCpuWatchNanos of the last one's end. Takes no lock.
class APMPCpuWatcherHold {
 public:
  APMPCpuWatcherHold();
  ~APMPCpuWatcherHold();
  APMPCpuWatcherHold(const APMPCpuWatcherHold&) = delete;
  APMPCpuWatcherHold& operator=(const APMPCpuWatcherHold&) = delete;
};
