/*
 * Routes single statements and function bodies to the shared command registrar and drives
 * statement lists itself. It also supplies the helpers that command handlers use: argument
 * evaluation, count checks, the instruction counter and the integer conversions of numbers. A
 * control value from any statement of a list stops that list and is returned, so it travels up to
 * the loop, switch or function that handles it.
 */
#include "analytics/script/commands/evaluator.h"

#include <cmath>

#include "analytics/script/commands/command_registrar.h"
#include "analytics/script/scope.h"

APMPValueRef APMPEvaluator::evaluateStatement(const APMPValueRef& statement,
                                              const APMPScopeRef& scope, APMPError* error) {
  return APMPCommandRegistrar::sharedInstance().evaluateStatement(statement, scope, error);
}

APMPValueRef APMPEvaluator::executeStatements(const APMPValueList& statements,
                                              const APMPScopeRef& scope, APMPError* error) {
  // An empty list returns undefined without reaching the registrar.
  if (statements.empty()) return APMPUndefined();
  const APMPCommandRegistrar& registrar = APMPCommandRegistrar::sharedInstance();
  // Only the last statement's value is kept.
  for (size_t i = 0; i + 1 < statements.size(); ++i) {
    // Statements before the last are evaluated for effect only. Their result may be null, hence
    // the null check before isControl().
    APMPValueRef result = registrar.evaluateStatementForEffect(statements[i], scope, error);
    if (*error) return APMPUndefined();
    if (result && result->isControl()) return result;
  }
  // The last statement's value, control value included, is returned as it is.
  APMPValueRef result = registrar.evaluateStatement(statements.back(), scope, error);
  if (*error) return APMPUndefined();
  return result;
}

APMPValueRef APMPEvaluator::executeFunctionBody(const APMPValueList& statements,
                                                const APMPScopeRef& scope, APMPError* error) {
  return APMPCommandRegistrar::sharedInstance().executeFunctionBody(statements, scope, error);
}

APMPValueList APMPEvaluateArguments(const APMPValueList& arguments, const APMPScopeRef& scope,
                                    APMPError* error) {
  APMPValueList values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) {
    values.push_back(APMPEvaluator::evaluateStatement(argument, scope, error));
    // Stopping here leaves `values` shorter than `arguments`, so callers must check *error before
    // indexing.
    if (*error) break;
  }
  return values;
}

bool APMPHasExpectedArgumentLength(const APMPValueList& arguments, size_t n, APMPError* error) {
  if (arguments.size() == n) return true;
  return APMPSetError(error, APMPErrorCodeArgumentCount);
}

bool APMPAssertArgumentsAtLeast(const APMPValueList& arguments, size_t n, APMPError* error) {
  if (arguments.size() >= n) return true;
  return APMPSetError(error, APMPErrorCodeArgumentCount);
}

bool APMPAssertArgumentsAtMost(const APMPValueList& arguments, size_t n, APMPError* error) {
  if (arguments.size() <= n) return true;
  return APMPSetError(error, APMPErrorCodeArgumentCount);
}

int32_t APMPIncrementInstructionCounter(const APMPScopeRef& scope, APMPError* error) {
  // The hidden counter of the runtime's root scope is used when present, and a script cannot reset
  // it by assigning a variable.
  if (APMPScope* owner = scope->instructionCounterScope()) {
    int32_t count = owner->instructionCount();
    // The count is tested before it is incremented: counts 0 through 999999 each become count + 1,
    // and at 1000000 the call fails and leaves the count unchanged.
    if (count >= APMPInstructionCountHardLimit) {
      APMPSetError(error, APMPErrorCodeInstructionLimit);
      return count;
    }
    owner->setInstructionCount(count + 1);
    return count + 1;
  }
  // A chain outside any runtime counts in the script variable.
  const std::u16string name(APMPInstructionCounterVariableName);
  double number = scope->valueForName(name)->doubleValueOrError(error);
  if (*error) return 0;
  int32_t count = APMPToInt32(number);
  if (count >= APMPInstructionCountHardLimit) {
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return count;
  }
  // The counter is written back as a number value into the scope the handler was given.
  scope->setValue(APMPNumberValue::numberWithDouble(count + 1), name);
  return count + 1;
}

int32_t APMPToInt32(double value) { return static_cast<int32_t>(APMPToUInt32(value)); }

uint32_t APMPToUInt32(double value) {
  // Worked example: -1.5 truncates to -1, fmod gives -1, and adding 2^32 gives 4294967295.
  // APMPToInt32 then casts that to -1.
  if (!std::isfinite(value)) return 0;
  double truncated = std::trunc(value);
  double modulo = std::fmod(truncated, 4294967296.0);
  if (modulo < 0) modulo += 4294967296.0;
  return static_cast<uint32_t>(modulo);
}

double APMPToInteger(double value) {
  if (std::isnan(value)) return 0;
  // Returning the value itself keeps both the sign of a negative zero and the infinities.
  if (value == 0 || std::isinf(value)) return value;
  return std::trunc(value);
}
