/*
 * Sends script log lines to a monitor, either the one given at construction or, when none was
 * given, the shared monitor looked up again on every call. The script's numeric level and its
 * silent and monitored flags are turned into a monitor level, and the context strings are passed
 * along as an array.
 */
#include "analytics/script/pixie_logger.h"

#include "analytics/foundation/monitor.h"

ZIVPixieLogger::ZIVPixieLogger() = default;

ZIVPixieLogger::ZIVPixieLogger(std::shared_ptr<ZIVMonitor> monitor)
    : monitor_(std::move(monitor)) {}

// Silent wins over monitored, so level 5 with both flags set gives kSilentMonitoredWarning; every
// level not listed, 4 included, falls to kNotice.
ZIVLogLevel ZIVPixieLogger::monitorLevelForScriptLevel(int64_t level, bool silent, bool monitored) {
  switch (level) {
    case 2:
      return ZIVLogLevel::kVerbose;
    case 3:
      return ZIVLogLevel::kDebug;
    case 5:
      return silent ? ZIVLogLevel::kSilentMonitoredWarning
                    : (monitored ? ZIVLogLevel::kMonitoredWarning : ZIVLogLevel::kWarning);
    case 6:
      return silent ? ZIVLogLevel::kSilentMonitoredError
                    : (monitored ? ZIVLogLevel::kMonitoredError : ZIVLogLevel::kError);
    default:
      return ZIVLogLevel::kNotice;
  }
}

void ZIVPixieLogger::logWithLevel(int64_t level, const std::string& message,
                                  const std::vector<std::string>& context, bool silent,
                                  bool monitored) {
  fnd::Array contexts;
  for (const auto& item : context) contexts.emplace_back(item);
  const std::shared_ptr<ZIVMonitor>& monitor = monitor_ ? monitor_ : ZIVMonitor::sharedMonitor();
  monitor->logWithLevel(monitorLevelForScriptLevel(level, silent, monitored),
                        ZIVPixieLoggerMessageCode, message, contexts);
}

// Always logged at kWarning whatever the script's levels, with the count as the only context
// value.
void ZIVPixieLogger::logDroppedLines(int64_t count) {
  const std::shared_ptr<ZIVMonitor>& monitor = monitor_ ? monitor_ : ZIVMonitor::sharedMonitor();
  monitor->logWithLevel(ZIVLogLevel::kWarning, ZIVPixieLoggerDroppedLinesCode,
                        "Script log lines dropped. Count", fnd::Value(count));
}
