/*
 * Adapts monitor log calls to the console. The monitor level picks a console level through a fixed
 * nine-entry table, and the message code becomes its I-ACS text. The message is escaped for the
 * console's format rules before logBasic() writes it.
 */
#include "analytics/foundation/log_sinks/asl_logger.h"

#include <utility>

APMASLLogger::APMASLLogger(std::shared_ptr<ZIVConsoleLog> console)
    : console_(console ? std::move(console) : ZIVConsoleLog::shared()) {}

int APMASLLogger::RVLLoggerLevelFromLogLevel(int64_t logLevel) {
  static constexpr int kLevels[] = {
      kZIVConsoleLevelError,   kZIVConsoleLevelError,   kZIVConsoleLevelError,
      kZIVConsoleLevelWarning, kZIVConsoleLevelWarning, kZIVConsoleLevelWarning,
      kZIVConsoleLevelNotice,  kZIVConsoleLevelDebug,   kZIVConsoleLevelDebug,
  };
  // Levels outside the table, whether negative or above kVerbose, fall back to warning. Inside it,
  // kMonitoredWarning (4) reads kLevels[4], which is warning.
  if (logLevel < 0 || logLevel > 8) return kZIVConsoleLevelWarning;
  return kLevels[logLevel];
}

std::string APMASLLogger::lineText(const std::string& message, const std::string& logTag,
                                   int64_t messageCode, int64_t logLevel) const {
  return ZIVConsoleLog::LineText(
      ZIVConsoleLine{RVLLoggerLevelFromLogLevel(logLevel), kZIVLogSubsystem, logTag,
                     ZIVConsoleLog::MessageCodeString(messageCode), message});
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag,
                              int64_t messageCode, int64_t logLevel) const {
  std::string format;
  format.reserve(message.size());
  // Doubling each '%' lets logBasic() collapse '%%' back to one, so '50%' arrives as '50%%' and is
  // shown as '50%'.
  for (char c : message) {
    format += c;
    if (c == '%') format += '%';
  }
  console_->logBasic(RVLLoggerLevelFromLogLevel(logLevel), kZIVLogSubsystem, logTag, logLevel == 7,
                     ZIVConsoleLog::MessageCodeString(messageCode), format);
}
