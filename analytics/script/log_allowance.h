// APMPLogAllowance: what a program may write to the engine's log through its logger module's log
// functions (host_modules.h), in one event and over its whole life.
//
// A log call of a program is cheap on the runtime's thread, but every line it writes is formatted,
// queued and written by the monitor's own queue (and, for a monitored line, recorded in the health
// record there): work on another thread that the event's CPU budget does not see, and standard
// error that grows with every line. So each line written is charged to the event (work_meter.h,
// APMPLogLineInstructions()), and the lines an event and a program may write are bounded
// (runtime_limits.h): one event (a program's load counts as one) writes at most
// APMPMaximumLogLinesPerEvent lines and APMPMaximumLogBytesPerEvent bytes of text, a program at
// most APMPMaximumLogLinesPerProgram lines and APMPMaximumLogBytesPerProgram bytes in all. A line
// beyond either is dropped, and counted: when the event ends, one line of the engine's own counts
// what it dropped (APMPLoggerDelegate::logDroppedLines()). That line is one of the program's lines
// too, and once the program's own allowance (its lines, one kept for that count, or its bytes) has
// dropped a line that the event had room for, the count at the end of that event is the program's
// last line: nothing more is written for it, its later lines are dropped without a word. So what a
// program writes is bounded in lines and bytes, whatever it logs.
//
// Thread safety: none; an allowance belongs to one runtime's account (memory_account.h), used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

class APMPLoggerDelegate;

class APMPLogAllowance {
 public:
  APMPLogAllowance() = default;
  APMPLogAllowance(const APMPLogAllowance&) = delete;
  APMPLogAllowance& operator=(const APMPLogAllowance&) = delete;

  // A new event: nothing written or dropped in it yet. The program's totals stay.
  void startEvent();

  // Whether a line of `bytes` bytes of text fits what the event and the program have left. A line
  // that fits is written by the caller, who calls take() first; one that does not is dropped, with
  // drop().
  bool fits(int64_t bytes) const;
  // Counts a line of `bytes` written.
  void take(int64_t bytes);
  // Counts a line of `bytes` dropped; `logger` (the delegate the line was for) is told at the
  // event's end.
  void drop(int64_t bytes, const std::shared_ptr<APMPLoggerDelegate>& logger);

  // Ends the event: when it dropped lines and the program has a line left, the logger of the last
  // line dropped writes the count (logDroppedLines()), which takes one of the program's lines (the
  // last one, when the program's own allowance dropped a line).
  void endEvent();

 private:
  bool fitsEvent(int64_t bytes) const;
  bool fitsProgram(int64_t bytes) const;

  int64_t eventLines_ = 0;
  int64_t eventBytes_ = 0;
  int64_t dropped_ = 0;  // In the running event.
  std::weak_ptr<APMPLoggerDelegate> dropping_;
  int64_t programLines_ = 0;
  int64_t programBytes_ = 0;
  bool programSpent_ = false;  // The program's own allowance has dropped a line.
};
