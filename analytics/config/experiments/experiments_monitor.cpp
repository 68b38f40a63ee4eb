/*
 * Routes the experiments client's logging into the engine monitor. Each APMEMonitor method passes
 * its arguments unchanged to the held ZIVMonitor. sharedMonitor() wraps
 * ZIVMonitor::sharedMonitor() once for the whole process. APMELog picks the overload that matches
 * how many contexts it is given.
 */
#include "analytics/config/experiments/experiments_monitor.h"

#include "analytics/foundation/monitor.h"

APMEMonitor::APMEMonitor(std::shared_ptr<ZIVMonitor> monitor) : monitor_(std::move(monitor)) {}

const std::shared_ptr<APMEMonitor>& APMEMonitor::sharedMonitor() {
  // The heap-allocated shared_ptr is never destroyed, so the returned reference stays valid during
  // static destruction. The function-local static is initialized once, even when first called from
  // several threads.
  static const std::shared_ptr<APMEMonitor>& monitor =
      *new std::shared_ptr<APMEMonitor>(std::make_shared<APMEMonitor>(ZIVMonitor::sharedMonitor()));
  return monitor;
}

void APMEMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message) {
  monitor_->logWithLevel(level, messageCode, message);
}

void APMEMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                               const fnd::Value& context) {
  monitor_->logWithLevel(level, messageCode, message, context);
}

void APMEMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                               const fnd::Value& context1, const fnd::Value& context2) {
  monitor_->logWithLevel(level, messageCode, message, context1, context2);
}

void APMEMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                               const fnd::Value& context1, const fnd::Value& context2,
                               const fnd::Value& context3) {
  monitor_->logWithLevel(level, messageCode, message, context1, context2, context3);
}

void APMEMonitor::clearMonitoringData() { monitor_->clearMonitoringData(); }

void APMELog(ZIVLogLevel level, int64_t messageCode, const std::string& message,
             const fnd::Array& contexts) {
  APMEMonitor& monitor = *APMEMonitor::sharedMonitor();
  switch (contexts.size()) {
    case 0:
      monitor.logWithLevel(level, messageCode, message);
      break;
    case 1:
      monitor.logWithLevel(level, messageCode, message, contexts[0]);
      break;
    case 2:
      monitor.logWithLevel(level, messageCode, message, contexts[0], contexts[1]);
      break;
    // Three or more contexts take the three-context form, and anything past the third is dropped.
    // For example, a four-item array logs only items 0 to 2.
    default:
      monitor.logWithLevel(level, messageCode, message, contexts[0], contexts[1], contexts[2]);
      break;
  }
}

std::string APMEClassNameOfValue(const fnd::Value& value) {
  // A record value with a non-null record reports the record's own type name. A null record, or a
  // value that is not a record, falls back to the kind name.
  if (const auto* record = value.record(); record && *record) return (*record)->typeName();
  return fnd::Value::kindName(value.kind());
}
