/*
 * Carries out calls of script functions. call() binds the arguments into a call scope whose parent
 * is the defining scope, runs the statements through the command registrar, and passes the scope
 * to endCall(), which may keep it in spareScopes_ for a later call. The public entry points differ
 * only in how the arguments arrive: as nodes to evaluate, as pointers to values, or as values the
 * call may move from. mark() reaches the properties, the statements and the defining scope.
 * sweep() of an unmarked function hands them to the release queue, as the destructor does.
 */
#include "analytics/script/values/function_value.h"

#include <algorithm>
#include <limits>

#include "analytics/script/commands/command_registrar.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"

namespace {

// A function's block, its collector entry, its parameter names and statement list, and the scope
// it was defined in, which a closure may be the only one to keep.
int64_t FunctionBytes(const std::vector<std::u16string>& parameters,
                      const APMPValueList& statements) {
  // Capacities rather than sizes are charged, since the vectors' allocated blocks are what take
  // memory; each parameter name's own text is added by the loop below.
  int64_t bytes = APMPSharedBlockBytes<APMPFunctionValue>() + APMPMemoryPerTrackedValue +
                  APMPHeapBlockBytes(parameters.capacity() * sizeof(std::u16string)) +
                  APMPHeapBlockBytes(statements.capacity() * sizeof(APMPValueRef)) +
                  APMPScope::chargedBytes(4);
  for (const auto& parameter : parameters) bytes += APMPTextBufferBytes(parameter);
  return bytes;
}

}  // namespace

// A null definingScope is replaced by a fresh parentless scope, so definingScope_ stays non-null
// until a sweep clears it.
APMPFunctionValue::APMPFunctionValue(std::u16string functionName,
                                     std::vector<std::u16string> parameterNames,
                                     APMPValueList statements, APMPScopeRef definingScope)
    : APMPRuntimeValue(kKind),
      APMPPropertyHolder(FunctionBytes(parameterNames, statements)),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::move(statements)),
      definingScope_(definingScope ? std::move(definingScope) : APMPScope::create()) {}

APMPFunctionValue::APMPFunctionValue(std::u16string functionName)
    : APMPFunctionValue(std::move(functionName), {}, {}, APMPScope::create()) {}

// Spare scopes, statements and the defining scope go to the release queue rather than being
// dropped here; sweep() hands off the same three.
APMPFunctionValue::~APMPFunctionValue() {
  APMPReleaseAllLater(spareScopes_);
  APMPReleaseAllLater(statements_);
  APMPReleaseLater(std::move(definingScope_));
}

APMPValueRef APMPFunctionValue::invokeWithArguments(const APMPValueList& arguments,
                                                    const APMPScopeRef& scope, APMPError* error) {
  // If any argument fails to evaluate, the body never runs and the result is undefined with the
  // error set.
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  return invokeWithEvaluatedArguments(values, error);
}

APMPValueRef APMPFunctionValue::invokeWithEvaluatedArguments(const APMPValueList& arguments,
                                                             APMPError* error) {
  // The body may drop the last outside reference to this function (by reassigning its name), so
  // the function and what it owns stay alive until the call ends.
  auto self = shared_from_this();
  // call() reads arguments through an array of pointers. These point into `arguments`, which the
  // caller holds for the whole call.
  std::vector<const APMPValueRef*> pointers;
  pointers.reserve(arguments.size());
  for (const auto& argument : arguments) pointers.push_back(&argument);
  return callWithEvaluatedArguments(pointers.data(), pointers.size(), error);
}

APMPValueRef APMPFunctionValue::callWithEvaluatedArguments(const APMPValueRef* const* arguments,
                                                           size_t count, APMPError* error) {
  return call(arguments, nullptr, count, error);
}

APMPValueRef APMPFunctionValue::callTakingArguments(APMPValueRef* arguments, size_t count,
                                                    APMPError* error) {
  return call(nullptr, arguments, count, error);
}

APMPValueRef APMPFunctionValue::call(const APMPValueRef* const* arguments, APMPValueRef* taken,
                                     size_t count, APMPError* error) {
  // Only the pointer path charges parameters here; with `taken`, beginCall() charges them itself.
  // A function with at most APMPFreeParameters parameters is never charged. A failed charge
  // returns undefined with the error set.
  APMPScopeRef callScope;
  // beginCall() charges its own.
  if (!taken && parameters_.size() > APMPFreeParameters &&
      !APMPChargeParameters(parameters_.size(), error)) {
    return APMPUndefined();
  }
  if (taken) {
    callScope = beginCall(taken, count, error);
    if (!callScope) return APMPUndefined();
  } else if (!spareScopes_.empty()) {
    // A spare scope already declares the parameter names and has definingScope_ as its parent, so
    // only the values are refilled and no scope is created.
    callScope = std::move(spareScopes_.back());
    spareScopes_.pop_back();
    callScope->refillParameters(arguments, count);
  } else {
    // definingScope_ is null only after a sweep; a fresh parentless scope then takes its place, so
    // the call scope always has a parent.
    callScope = APMPScope::create(definingScope_ ? definingScope_ : APMPScope::create());
    callScope->declareParameters(parameters_, arguments, count, parameterShape_);
  }
  // The statements are read in place: nothing changes them while the function is alive (only a
  // collection empties them, and none runs during evaluation).
  APMPValueRef result =
      APMPCommandRegistrar::sharedInstance().executeCallBody(statements_, callScope, error);
  // The scope is kept for reuse only if nothing from the body still refers to it; otherwise it is
  // released here.
  endCall(std::move(callScope));
  return result;
}

APMPScopeRef APMPFunctionValue::beginCallInNewScope(APMPValueRef* taken, size_t count) {
  APMPScopeRef callScope = APMPScope::create(definingScope_ ? definingScope_ : APMPScope::create());
  const APMPValueRef* pointers[kMaximumTakenArguments];
  // Arguments beyond kMaximumTakenArguments are ignored: with a count of 10, only the first 8 are
  // declared.
  const size_t used = std::min(count, kMaximumTakenArguments);
  for (size_t i = 0; i < used; ++i) pointers[i] = &taken[i];
  callScope->declareParameters(parameters_, pointers, used, parameterShape_);
  return callScope;
}

void APMPFunctionValue::chargeSpareScopes() {
  // endCall() calls this only when the spare count passes sparePeak_, so the ticket covers the
  // most scopes ever kept at once. For example, 3 spare scopes of a 2-parameter function are
  // charged 3 * chargedBytes(2).
  sparePeak_ = spareScopes_.size();
  spareTicket_.set(static_cast<int64_t>(sparePeak_) * APMPScope::chargedBytes(parameters_.size()));
}

// The conversions never report an error: the name as a string, NaN as a number, true as a boolean.
std::u16string APMPFunctionValue::stringValueOrError(APMPError*) const { return functionName_; }

double APMPFunctionValue::doubleValueOrError(APMPError*) const {
  return std::numeric_limits<double>::quiet_NaN();
}

bool APMPFunctionValue::booleanValueOrError(APMPError*) const { return true; }

APMPValueRef APMPFunctionValue::applyWithName(const std::u16string& name,
                                              const APMPValueList& arguments,
                                              const APMPScopeRef& scope, APMPError* error) {
  // Keeps this function alive while a property function runs, since that function may drop the
  // last reference to it.
  auto self = shared_from_this();
  bool handled = false;
  // When no property handles `name`, the base class's rule decides the call.
  APMPValueRef result = applyPropertyMethod(name, arguments, scope, &handled, error);
  if (handled) return result;
  return APMPRuntimeValue::applyWithName(name, arguments, scope, error);
}

void APMPFunctionValue::mark(APMPMarker& marker) {
  markProperties(marker);
  for (const auto& statement : statements_) marker.markValue(statement);
  marker.markScope(definingScope_);
}

void APMPFunctionValue::sweep() {
  // A marked function only clears its mark for the next collection. An unmarked one lets go of
  // everything it holds, the charge for spare scopes included.
  if (marked_) {
    marked_ = false;
    return;
  }
  APMPReleaseAllLater(spareScopes_);
  sparePeak_ = 0;
  spareTicket_.set(0);
  APMPReleaseAllLater(statements_);
  APMPReleaseLater(std::move(definingScope_));
  // The moved-from pointer is set to null explicitly, because call() and endCall() test it.
  definingScope_ = nullptr;
  propertyMap_.clear();
}

bool APMPFunctionValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  // Distinct functions are equal only by name, and an empty name never matches, so two anonymous
  // functions are unequal unless they are the same object.
  if (this == &other) return true;
  if (!other.isFunction()) return false;
  return !functionName_.empty() &&
         functionName_ == static_cast<const APMPFunctionValue&>(other).functionName_;
}
