/*
 * Exposes the event being edited to scripts. A table of handlers reads and rewrites the output
 * event's name, parameters and timestamp, a logger function creates new events, and a registration
 * function passes script callbacks to an editing callback handler. Each entry point checks its
 * argument count, evaluates the arguments, charges work against the scope, and returns undefined
 * once an error is set. The handlers share one APMPEventContext, which holds the output event, the
 * events to log and the running totals that cap what a script may store.
 */
#include "analytics/script/event_editing/event_native_functions.h"

#include <cmath>
#include <limits>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/event_editing/editing_callback_handler.h"
#include "analytics/script/event_editing/editing_error.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_entity_converter.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

// Sets the code and returns undefined, so a caller can fail in a single return statement.
APMPValueRef Fail(APMPError* error, int64_t code) {
  APMPSetError(error, code);
  return APMPUndefined();
}

// The string form of a value for the host: charged by its length (an array's joined text like
// elements, as join charges it) and capped at APMPMaximumHostConversionSize code units.
bool HostText(const APMPValueRef& value, const APMPScopeRef& scope, std::u16string* text,
              APMPError* error) {
  auto array = APMPCast<APMPArrayValue>(value);
  // An array is charged by its element count before it is joined into text. Its joined length is
  // then charged again at the same element rate.
  if (array && !APMPChargeWork(scope, array->count(), APMPElementsPerInstruction, error)) {
    return false;
  }
  *text = value->stringValueOrError(error);
  if (*error) return false;
  // The cap is checked after conversion, so an oversized value has already been built when the
  // resource-limit error is set.
  if (text->size() > APMPMaximumHostConversionSize) {
    return APMPSetError(error, APMPErrorCodeResourceLimit);
  }
  // The second charge is by text length. For example, an array whose joined text is 300 code units
  // pays 300 at APMPElementsPerInstruction, while a plain string pays at
  // APMPHostUnitsPerInstruction.
  return APMPChargeWork(scope, text->size(),
                        array ? APMPElementsPerInstruction : APMPHostUnitsPerInstruction, error);
}

APMPValueRef GetEventName(const APMPValueList& arguments, const APMPScopeRef& scope,
                          APMPEventContext& context, APMPError* error) {
  // Takes no arguments. Any other count sets an error through the length check.
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  // A name that the program set may be long: converted as any text of the host is.
  APMPValueRef name = APMPRuntimeEntityConverter::runtimeValueFromNSObject(
      fnd::Value(context.outputEvent().name()), scope, error);
  if (*error) return APMPUndefined();
  return name;
}

APMPValueRef GetParameter(const APMPValueList& arguments, const APMPScopeRef& scope,
                          APMPEventContext& context, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  std::u16string name;
  if (!HostText(arguments[0], scope, &name, error)) return APMPUndefined();
  // The name is looked up in UTF-8. An absent parameter yields null, while a failed conversion
  // yields undefined with the error set.
  const fnd::Value* value = context.outputEvent().parameterForName(fnd::FromUTF16(name));
  if (!value) return APMPNull();
  APMPValueRef result = APMPRuntimeEntityConverter::runtimeValueFromNSObject(*value, scope, error);
  if (*error) return APMPUndefined();
  return result;
}

APMPValueRef GetParameters(const APMPValueList& arguments, const APMPScopeRef& scope,
                           APMPEventContext& context, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  // Every parameter is converted and stored: charged by their number before any is, and what
  // they hold (the entries of maps and lists, at every depth) as it is converted.
  const fnd::Dictionary& parameters = context.outputEvent().parameters();
  // The whole map is paid for before anything is allocated. For example, five parameters charge 5
  // × APMPInstructionsPerParameter up front, and an error here returns before the map exists.
  if (!APMPChargeInstructions(
          scope, static_cast<int64_t>(parameters.size()) * APMPInstructionsPerParameter, error)) {
    return APMPUndefined();
  }
  auto map = APMPObjectManager::mapValueWithScope(scope);
  size_t converted = 0;
  for (const auto& [key, value] : parameters) {
    // The event's stop point, between parameters as within them.
    if (++converted % APMPParametersBetweenStopChecks == 0 &&
        !APMPChargeInstructions(scope, 0, error)) {
      return APMPUndefined();
    }
    APMPValueRef result = APMPRuntimeEntityConverter::runtimeValueFromNSObject(value, scope, error);
    if (*error) return APMPUndefined();
    map->setValue(std::move(result), fnd::ToUTF16(key.asString()));
  }
  return map;
}

APMPValueRef GetTimestamp(const APMPValueList& arguments, const APMPScopeRef&,
                          APMPEventContext& context, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  // Reads the timestamp as a double. No charge applies beyond the flat per-call charge in
  // applyWithName.
  return APMPNumberValue::numberWithDouble(context.outputEvent().timestamp());
}

APMPValueRef SetEventName(const APMPValueList& arguments, const APMPScopeRef& scope,
                          APMPEventContext& context, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  // Undefined and null are refused with an argument-kind error before any text conversion, so the
  // name is never set from them.
  if (arguments[0]->isUndefined() || arguments[0]->isNull()) {
    return Fail(error, APMPErrorCodeArgumentKind);
  }
  std::u16string name;
  if (!HostText(arguments[0], scope, &name, error)) return APMPUndefined();
  // The event is renamed before the return value is built from the same text. The text is moved
  // into the result only after the rename has used it.
  context.mutableOutputEvent().setName(fnd::FromUTF16(name));
  return APMPStringValue::stringWithString(std::move(name));
}

APMPValueRef SetParameter(const APMPValueList& arguments, const APMPScopeRef& scope,
                          APMPEventContext& context, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return APMPUndefined();
  std::u16string name;
  if (!HostText(arguments[0], scope, &name, error)) return APMPUndefined();
  int64_t bytes = 0;
  // Only the byte count is needed here, so the size out-pointer is passed as null.
  std::optional<fnd::Value> value = APMPRuntimeEntityConverter::objectFromRuntimeValue(
      arguments[1], scope, error, nullptr, &bytes);
  if (*error) return APMPUndefined();
  // What the event holds for the program counts against the event's memory.
  if (!context.addStoredBytes(bytes, error)) return APMPUndefined();
  context.mutableOutputEvent().setParameter(value, fnd::FromUTF16(name));
  // Returns the script's own argument, not the converted host value.
  return arguments[1];
}

const std::unordered_map<std::u16string, APMPEventNativeFunctions::Handler>& Handlers() {
  // The table is built on the first call, then allocated once and never freed, so it stays valid
  // until program exit.
  static const auto* handlers =
      new std::unordered_map<std::u16string, APMPEventNativeFunctions::Handler>{
          {std::u16string(APMPEEventNativeCommandGetEventName), GetEventName},
          {std::u16string(APMPEEventNativeCommandGetParameter), GetParameter},
          {std::u16string(APMPEEventNativeCommandGetParameters), GetParameters},
          {std::u16string(APMPEEventNativeCommandGetTimestamp), GetTimestamp},
          {std::u16string(APMPEEventNativeCommandSetEventName), SetEventName},
          {std::u16string(APMPEEventNativeCommandSetParameter), SetParameter},
      };
  return *handlers;
}

}  // namespace

// Event object.

APMPEventNativeFunctions::APMPEventNativeFunctions(std::shared_ptr<APMPEventContext> context)
    : eventContext_(std::move(context)) {}

APMPValueRef APMPEventNativeFunctions::applyWithName(const std::u16string& name,
                                                     const APMPValueList& arguments,
                                                     const APMPScopeRef& scope, APMPError* error) {
  auto it = Handlers().find(name);
  // Names without a handler fall through to the map base class, so the event object still behaves
  // as an ordinary map for other properties.
  if (it == Handlers().end()) return APMPMapValue::applyWithName(name, arguments, scope, error);
  // Arguments are evaluated only for known handlers. A failed evaluation returns before the flat
  // per-call charge is made.
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPChargeInstructions(scope, APMPInstructionsPerEventMethodCall, error)) {
    return APMPUndefined();
  }
  // Handlers receive the shared context. Any result they return alongside an error is discarded.
  APMPValueRef result = it->second(values, scope, *eventContext_, error);
  if (*error) return APMPUndefined();
  return result;
}

// Event logger.

APMPEventLogger::APMPEventLogger(std::shared_ptr<APMPEventContext> context)
    : APMPFunctionValue(u"internal.eventLogger"), eventContext_(std::move(context)) {}

APMPValueRef APMPEventLogger::invokeWithArguments(const APMPValueList& arguments,
                                                  const APMPScopeRef& scope, APMPError* error) {
  // Takes three arguments: the event name, the time in seconds and the parameter map.
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  std::u16string name;
  if (!HostText(values[0], scope, &name, error)) return APMPUndefined();
  // The time is truncated toward an integer while still a double. The error from reading it is
  // checked on the next line.
  double seconds = APMPToInteger(values[1]->doubleValueOrError(error));
  if (*error) return APMPUndefined();
  auto map = APMPCast<APMPMapValue>(values[2]);
  // Only a map is accepted for parameters. Anything else fails with an argument-kind error.
  if (!map) return Fail(error, APMPErrorCodeArgumentKind);
  // The parameters convert as one host value: the cap covers them together.
  size_t size = 0;
  int64_t bytes = 0;
  std::optional<fnd::Value> converted =
      APMPRuntimeEntityConverter::objectFromRuntimeValue(map, scope, error, &size, &bytes);
  if (*error) return APMPUndefined();
  fnd::Dictionary parameters;
  // If the conversion does not produce a dictionary, the event is logged with no parameters.
  if (converted && converted->dictionary()) parameters = *converted->dictionary();
  // Each created event is stored like a logged one: their number and size per input event are
  // capped.
  if (eventContext_->eventsToLog().size() >= APMPMaximumCreatedEvents ||
      !eventContext_->addCreatedSize(name.size() + size, APMPMaximumCreatedEventsSize)) {
    // A full event list, or a name plus parameter size over the total, fails with the
    // instruction-limit code. Nothing is logged in that case.
    return Fail(error, APMPErrorCodeInstructionLimit);
  }
  // Byte accounting runs only after the count and size checks have passed.
  if (!eventContext_->addStoredBytes(bytes, error)) return APMPUndefined();
  // Out-of-range times are clamped rather than converted with undefined behaviour.
  int64_t timestamp = 0;
  // 9.2233720368547758e18 is 2^63, one past the int64 maximum. For example, 1e19 becomes the int64
  // maximum.
  if (seconds >= 9.2233720368547758e18) {
    timestamp = std::numeric_limits<int64_t>::max();
  } else if (seconds <= -9.2233720368547758e18) {
    // -2^63 equals the int64 minimum, so a value at the bound maps exactly.
    timestamp = std::numeric_limits<int64_t>::min();
  } else {
    timestamp = static_cast<int64_t>(seconds);
  }
  // The event is logged only after every check has passed. The script always receives undefined.
  eventContext_->logEventWithName(fnd::FromUTF16(name), timestamp, parameters);
  return APMPUndefined();
}

// registerCallback.

APMPRegisterCallbackNativeFunctionValue::APMPRegisterCallbackNativeFunctionValue(
    APMPWeakRef<APMPEditingCallbackHandler> handler)
    : APMPFunctionValue(u"internal.registerCallback"), callbackHandler_(std::move(handler)) {}

APMPValueRef APMPRegisterCallbackNativeFunctionValue::invokeWithArguments(
    const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  // The callback is the second argument and the options map is the third. Both must have the right
  // kind, or an argument-kind error is set.
  auto callback = APMPCast<APMPFunctionValue>(values[1]);
  auto options = APMPCast<APMPMapValue>(values[2]);
  if (!callback || !options) return Fail(error, APMPErrorCodeArgumentKind);
  const std::u16string typeOption(APMPERegisterCallbackTypeOption);
  // A missing type option uses the editing-specific error code, not the generic one.
  if (!options->hasProperty(typeOption)) {
    APMPESetError(error, APMPEErrorCodeMissingCallbackType);
    return APMPUndefined();
  }
  std::u16string type = options->valueForProperty(typeOption)->stringValueOrError(error);
  if (*error) return APMPUndefined();
  int32_t priority = APMPEDefaultPriority;
  const std::u16string priorityOption(APMPERegisterCallbackPriorityOption);
  if (options->hasProperty(priorityOption)) {
    double number = options->valueForProperty(priorityOption)->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // A given priority is converted with APMPToInt32. Without one, APMPEDefaultPriority applies.
    priority = APMPToInt32(number);
  }
  // The handler is held weakly. If it is gone, nothing is registered and undefined is still
  // returned, while any error from registration is left in error.
  if (auto handler = callbackHandler_.lock()) {
    handler->registerWithPriority(priority, std::move(callback), type, error);
  }
  return APMPUndefined();
}
