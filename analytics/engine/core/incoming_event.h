// An event as it enters the engine: from the facade, or from the engine's own components when no
// facade takes their internal events.

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/value.h"

struct ZIVLoggingState;

// Called instead of logging a public event, with its origin, name, parameters (the screen's over
// them) and timestamp.
using ZIVLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name,
                       const fnd::Dictionary& parameters, double timestamp)>;

// One event on its way into the engine's pipeline, with the flags that steer it there.
struct ZIVIncomingEvent {
  std::string origin;
  bool isPublic = false;
  std::string name;
  fnd::Dictionary parameters;
  double timestamp = 0;
  // The facade's collection flag when the event was handed over.
  bool enabled = false;
  // Lets the event reach the interceptor and the listeners while `enabled` is off.
  bool ignoreEnabled = false;
  // Set for an event logged again after interception: no interceptor, no second defaults.
  bool ignoreInterceptor = false;
  ZIVLogEventInterceptor interceptor;  // May be empty.
  fnd::Dictionary addedScreenParameters;
  // The consent state the event was logged under; null: the state when the engine handles it.
  std::shared_ptr<const ZIVLoggingState> loggingState;
};
