#include "analytics/script/log_allowance.h"

#include "analytics/script/host_modules.h"
#include "analytics/script/runtime_limits.h"

void APMPLogAllowance::startEvent() {
  eventLines_ = 0;
  eventBytes_ = 0;
  dropped_ = 0;
  dropping_.reset();
}

bool APMPLogAllowance::fitsEvent(int64_t bytes) const {
  return eventLines_ < APMPMaximumLogLinesPerEvent &&
         bytes <= APMPMaximumLogBytesPerEvent - eventBytes_;
}

bool APMPLogAllowance::fitsProgram(int64_t bytes) const {
  // The program's last line is kept for the count of what it dropped.
  return programLines_ + 1 < APMPMaximumLogLinesPerProgram &&
         bytes <= APMPMaximumLogBytesPerProgram - programBytes_;
}

bool APMPLogAllowance::fits(int64_t bytes) const { return fitsEvent(bytes) && fitsProgram(bytes); }

void APMPLogAllowance::take(int64_t bytes) {
  ++eventLines_;
  eventBytes_ += bytes;
  ++programLines_;
  programBytes_ += bytes;
}

void APMPLogAllowance::drop(int64_t bytes, const std::shared_ptr<APMPLoggerDelegate>& logger) {
  ++dropped_;
  dropping_ = logger;
  // A line that the event had room for, but not the program: the program's allowance is spent (a
  // line longer than any event may write leaves it as it is).
  if (fitsEvent(bytes) && !fitsProgram(bytes)) programSpent_ = true;
}

void APMPLogAllowance::endEvent() {
  const int64_t dropped = dropped_;
  std::shared_ptr<APMPLoggerDelegate> logger = dropping_.lock();
  dropped_ = 0;
  dropping_.reset();
  if (dropped == 0 || programLines_ >= APMPMaximumLogLinesPerProgram) return;
  // The count is the program's last line once the program's own allowance dropped one.
  programLines_ = programSpent_ ? APMPMaximumLogLinesPerProgram : programLines_ + 1;
  if (logger) logger->logDroppedLines(dropped);
}
