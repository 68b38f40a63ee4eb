/*
 * Decides whether a conditional user property may be set, checking origin, name, optional value
 * and both intervals in turn and stopping at the first failure.
 */
#include "analytics/audiences/conditional_user_property_validation.h"

#include <memory>

#include "analytics/event_model/data_type_validator.h"
#include "analytics/foundation/monitor.h"

namespace {

// Both bounds are inclusive.
bool InRange(double seconds) {
  // NaN fails both comparisons.
  return seconds >= ZIVConditionalUserPropertyMinInterval &&
         seconds <= ZIVConditionalUserPropertyMaxInterval;
}

}  // namespace

bool ZIVIsValidConditionalUserProperty(const ZIVConditionalUserProperty& property) {
  if (!ZIVDataTypeValidator::isValidConditionalUserPropertyOrigin(fnd::Value(property.origin)) ||
      !ZIVDataTypeValidator::isValidConditionalUserPropertyName(fnd::Value(property.name))) {
    return false;
  }
  // A missing value is accepted, since a set without a value is a removal; only a present value is
  // checked.
  if (property.value && !ZIVDataTypeValidator::isValidConditionalUserPropertyValue(
                            fnd::Value(std::shared_ptr<fnd::Record>(property.value)))) {
    return false;
  }
  // The timeout is checked even when no trigger event name is set; interval failures log 11000 or
  // 11001 at the silent monitored level.
  if (!InRange(property.triggerTimeout)) {
    ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 11000,
                                              "Invalid conditional user property trigger timeout",
                                              fnd::Value(property.triggerTimeout));
    return false;
  }
  if (!InRange(property.timeToLive)) {
    ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 11001,
                                              "Invalid conditional user property time to live",
                                              fnd::Value(property.timeToLive));
    return false;
  }
  return true;
}
