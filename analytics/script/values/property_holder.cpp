/*
 * Dispatches method calls on a holder's properties and exposes its stored values to the collector.
 * A stored property is looked up before the built-in hasOwnProperty name, so a property of that
 * name shadows it.
 */
#include "analytics/script/values/property_holder.h"

#include "analytics/script/object_manager.h"
#include "analytics/script/values/function_value.h"

APMPValueRef APMPPropertyHolder::applyPropertyMethod(const std::u16string& name,
                                                     const APMPValueList& arguments,
                                                     const APMPScopeRef& scope, bool* handled,
                                                     APMPError* error) const {
  *handled = true;
  if (propertyMap_.hasName(name)) {
    auto function = APMPCast<APMPFunctionValue>(propertyMap_.valueForName(name));
    if (!function) {
      APMPSetError(error, APMPErrorCodeUnknownMethod);
      return APMPUndefined();
    }
    return function->invokeWithArguments(arguments, scope, error);
  }
  if (name == APMPHasOwnPropertyMethodName) {
    if (arguments.size() != 1) {
      APMPSetError(error, APMPErrorCodeArgumentCount);
      return APMPUndefined();
    }
    std::u16string key = arguments[0]->stringValueOrError(error);
    // If the string conversion fails, undefined is returned and the conversion's own error is
    // kept.
    if (*error) return APMPUndefined();
    return APMPBooleanValue::booleanValueWithBool(propertyMap_.hasName(key));
  }
  *handled = false;
  return APMPUndefined();
}

void APMPPropertyHolder::markProperties(APMPMarker& marker) const {
  // Only entry.second, the stored value, is marked; the names are not.
  for (const auto& entry : propertyMap_.entries()) marker.markValue(entry.second);
}
