// The variable commands: declarations, assignment, reads, property access, literals and typeof.
// Their handlers receive the evaluated argument values.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/map_value.h"

namespace {

// Sets the error and yields undefined, so a handler can fail in a single return statement.
APMPValueRef Fail(APMPError* error, int64_t code) {
  APMPSetError(error, code);
  return APMPUndefined();
}

// The text of a name argument, or null (code 10) when it is no string value.
const std::u16string* NameArgument(const APMPValueRef& value, APMPError* error) {
  // Only a string value names a variable: a number such as 1 is not converted but fails, so every
  // caller checks for null before using the name.
  if (!value->isString()) {
    APMPSetError(error, APMPErrorCodeArgumentKind);
    return nullptr;
  }
  // Points into the string value held by the argument list, so it is used only while that list is
  // alive.
  return &static_cast<const APMPStringValue&>(*value).value();
}

APMPValueRef Assign(const APMPValueList& values, const APMPScopeRef& scope, APMPError* error) {
  // Takes exactly the name and the new value. A name is never declared here: the tests show
  // assigning to an undeclared "nope" failing with error 2.
  if (!APMPHasExpectedArgumentLength(values, 2, error)) return APMPUndefined();
  const std::u16string* name = NameArgument(values[0], error);
  if (!name) return APMPUndefined();
  if (!scope->hasName(*name)) {
    // Unless the search was stopped at the event's stop point.
    return Fail(error, APMPScope::SearchStopped() ? APMPErrorCodeInstructionLimit
                                                  : APMPErrorCodeUndeclaredAssignment);
  }
  scope->setValue(values[1], *name);
  // The assigned value is the result, so (Assign "x" 5) yields 5 and can be nested inside another
  // expression.
  return values[1];
}

APMPValueRef Const(const APMPValueList& values, const APMPScopeRef& scope, APMPError* error) {
  // Arguments come as name/value pairs. An odd count fails before anything is bound, but a
  // non-string name later in the list stops after the earlier pairs have already been added.
  if (values.size() % 2 != 0) return Fail(error, APMPErrorCodeArgumentCount);
  for (size_t i = 0; i < values.size(); i += 2) {
    const std::u16string* name = NameArgument(values[i], error);
    if (!name) return APMPUndefined();
    scope->addImmutableValue(values[i + 1], *name);
  }
  return APMPUndefined();
}

APMPValueRef CreateArray(const APMPValueList& values, const APMPScopeRef& scope, APMPError*) {
  // Each argument becomes an element in order, and there is no count check, so (CreateArray) gives
  // an empty array.
  return APMPObjectManager::arrayValueWithArray(values, scope);
}

APMPValueRef CreateObject(const APMPValueList& values, const APMPScopeRef& scope,
                          APMPError* error) {
  // Uses the same pairing as Const, but any value can be a key: it is converted to its text, and a
  // failed conversion abandons the map that was being built.
  if (values.size() % 2 != 0) return Fail(error, APMPErrorCodeArgumentCount);
  auto map = APMPObjectManager::mapValueWithScope(scope);
  for (size_t i = 0; i < values.size(); i += 2) {
    std::u16string key = values[i]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    map->setValue(values[i + 1], key);
  }
  return map;
}

APMPValueRef Get(const APMPValueList& values, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(values, 1, error)) return APMPUndefined();
  const std::u16string* name = NameArgument(values[0], error);
  if (!name) return APMPUndefined();
  const APMPValueRef* value = scope->find(*name);
  // A missing name reads as undefined, unless the scope search was stopped. In that case it fails
  // with the instruction-limit error, so a truncated search is not taken for an undeclared name.
  if (!value && APMPScope::SearchStopped()) return Fail(error, APMPErrorCodeInstructionLimit);
  return value ? *value : APMPUndefined();
}

// GetIndex and GetProperty.
APMPValueRef GetProperty(const APMPValueList& values, const APMPScopeRef&, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(values, 2, error)) return APMPUndefined();
  const APMPValueRef& receiver = values[0];
  const APMPValueRef& key = values[1];
  // Arrays interpret the key themselves, while maps and functions look it up by its text. Numbers,
  // booleans, null and undefined yield undefined without an error.
  switch (receiver->kind()) {
    case APMPRuntimeValue::Kind::kArray: {
      APMPValueRef result =
          static_cast<const APMPArrayValue&>(*receiver).valueForProperty(key, error);
      if (*error) return APMPUndefined();
      return result;
    }
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      std::u16string name = key->stringValueOrError(error);
      if (*error) return APMPUndefined();
      return receiver->isMap()
                 ? static_cast<const APMPMapValue&>(*receiver).valueForProperty(name)
                 : static_cast<const APMPFunctionValue&>(*receiver).valueForProperty(name);
    }
    case APMPRuntimeValue::Kind::kString: {
      const std::u16string& text = static_cast<const APMPStringValue&>(*receiver).value();
      std::u16string name = key->stringValueOrError(error);
      if (*error) return APMPUndefined();
      // Counts UTF-16 code units, so a character outside the Basic Multilingual Plane adds 2 to
      // the length.
      if (name == APMPLengthPropertyName) {
        return APMPNumberValue::numberWithDouble(static_cast<double>(text.size()));
      }
      // For "abc", key 1 gives "b" and key 3 gives undefined. The result is one code unit, so it
      // can be one half of a surrogate pair.
      if (APMPIsZeroOrPositiveInteger(key)) {
        double index = key->doubleValueOrError(error);
        if (*error) return APMPUndefined();
        if (index < static_cast<double>(text.size())) {
          return APMPStringValue::stringWithString(
              std::u16string(1, text[static_cast<size_t>(index)]));
        }
      }
      return APMPUndefined();
    }
    default:
      return APMPUndefined();
  }
}

APMPValueRef Null(const APMPValueList&, const APMPScopeRef&, APMPError*) { return APMPNull(); }

APMPValueRef SetProperty(const APMPValueList& values, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(values, 3, error)) return APMPUndefined();
  const APMPValueRef& receiver = values[0];
  const APMPValueRef& key = values[1];
  const APMPValueRef& value = values[2];
  switch (receiver->kind()) {
    // Writing to null or undefined is an error. Other kinds without properties, handled under
    // default, drop the write but still return the value.
    case APMPRuntimeValue::Kind::kNull:
    case APMPRuntimeValue::Kind::kUndefined:
      return Fail(error, APMPErrorCodePropertyWriteOnNull);
    case APMPRuntimeValue::Kind::kArray:
      // The value is the result even when the write failed; the error tells the caller.
      static_cast<APMPArrayValue&>(*receiver).setValue(value, key, scope, error);
      return value;
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      std::u16string name = key->stringValueOrError(error);
      if (*error) return APMPUndefined();
      if (receiver->isMap()) {
        static_cast<APMPMapValue&>(*receiver).setValue(value, name);
      } else {
        static_cast<APMPFunctionValue&>(*receiver).setValue(value, name);
      }
      return value;
    }
    default:
      return value;
  }
}

APMPValueRef TypeOf(const APMPValueList& values, const APMPScopeRef&, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(values, 1, error)) return APMPUndefined();
  // Requires exactly one argument and returns its type name as a new string value.
  return APMPStringValue::stringWithString(std::u16string(APMPTypeName(values[0])));
}

APMPValueRef Undefined(const APMPValueList&, const APMPScopeRef&, APMPError*) {
  return APMPUndefined();
}

APMPValueRef Var(const APMPValueList& values, const APMPScopeRef& scope, APMPError* error) {
  // Takes any number of names, including none, and declares each as undefined. A non-string name
  // stops the loop, leaving the earlier names declared.
  for (const auto& value : values) {
    const std::u16string* name = NameArgument(value, error);
    if (!name) return APMPUndefined();
    scope->addValue(APMPUndefined(), *name);
  }
  return APMPUndefined();
}

}  // namespace

// kEvaluated means each handler receives argument values that are already evaluated. GetIndex and
// GetProperty share one handler, so indexing and property access behave the same.
APMPVariableCommandEvaluator::APMPVariableCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kEvaluated,
                                {
                                    {std::u16string(APMPCommandAssign), Assign},
                                    {std::u16string(APMPCommandConst), Const},
                                    {std::u16string(APMPCommandCreateArray), CreateArray},
                                    {std::u16string(APMPCommandCreateObject), CreateObject},
                                    {std::u16string(APMPCommandGet), Get},
                                    {std::u16string(APMPCommandGetIndex), GetProperty},
                                    {std::u16string(APMPCommandGetProperty), GetProperty},
                                    {std::u16string(APMPCommandNull), Null},
                                    {std::u16string(APMPCommandSetProperty), SetProperty},
                                    {std::u16string(APMPCommandTypeof), TypeOf},
                                    {std::u16string(APMPCommandUndefined), Undefined},
                                    {std::u16string(APMPCommandVar), Var},
                                }) {}
