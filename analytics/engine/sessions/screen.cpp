/*
 * Builds the event parameter dictionaries for a screen, for the current screen and for the
 * previous one, checking each name and class against the screen-parameter rule. The current-screen
 * form logs problems through a monitor. The previous-screen form silently leaves out anything that
 * fails.
 */
#include "analytics/engine/sessions/screen.h"

#include "analytics/engine/core/measurement.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"

namespace {

// An absent value is invalid. Otherwise the validator decides and writes its failure code when a
// pointer is given.
bool IsValid(const std::optional<std::string>& text, uint64_t* failureCode = nullptr) {
  return text && ZIVDataTypeValidator::isValidScreenParameterValue(fnd::Value(*text), failureCode);
}

}  // namespace

fnd::Dictionary ZIVScreenParameters(const ZIVScreen* screen, ZIVMonitor* monitor) {
  fnd::Dictionary parameters;
  if (!screen) return parameters;
  // Falls back to the engine's monitor only when no monitor was passed.
  ZIVMonitor& log = monitor ? *monitor : *ZIVMeasurement::monitor();
  parameters.set(kZIVParameterScreenID, fnd::Value::Int64(screen->instanceID()));
  const std::optional<std::string>& className = screen->className();
  // A missing class is only a warning; the name is still checked below.
  if (!className || className->empty()) {
    log.logWithLevel(ZIVLogLevel::kWarning, 31014, "Screen class name is empty");
  } else {
    uint64_t failureCode = 0;
    // An invalid class stops here, so a valid name is also left out and only "_si" remains.
    if (!IsValid(className, &failureCode)) {
      log.logWithLevel(ZIVLogLevel::kWarning, 31015, "Screen class name is invalid. Error code",
                       fnd::Value::Int64(static_cast<int64_t>(failureCode)));
      return parameters;
    }
    parameters.set(kZIVParameterScreenClass, *className);
  }
  if (IsValid(screen->name())) parameters.set(kZIVParameterScreenName, *screen->name());
  return parameters;
}

// Unlike ZIVScreenParameters, an invalid class is just skipped and the name is still added when
// valid.
fnd::Dictionary ZIVPreviousScreenParameters(const ZIVScreen* screen) {
  fnd::Dictionary parameters;
  if (!screen) return parameters;
  parameters.set(kZIVParameterPreviousScreenID, fnd::Value::Int64(screen->instanceID()));
  const std::optional<std::string>& className = screen->className();
  if (className && !className->empty() && IsValid(className))
    parameters.set(kZIVParameterPreviousScreenClass, *className);
  if (IsValid(screen->name())) parameters.set(kZIVParameterPreviousScreenName, *screen->name());
  return parameters;
}
