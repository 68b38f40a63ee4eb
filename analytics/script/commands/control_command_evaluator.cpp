// The control commands: function definitions, branches, statement lists, method calls and
// break/continue/return. Their handlers receive the unevaluated argument nodes.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/work_meter.h"

namespace {

// Sets the error code and returns undefined, so a handler can fail with a single return statement.
APMPValueRef Fail(APMPError* error, int64_t code) {
  APMPSetError(error, code);
  return APMPUndefined();
}

// Runs an array value's elements (holes read as undefined) as a statement list in `scope`.
APMPValueRef RunStatementList(const APMPArrayValue& list, const APMPScopeRef& scope,
                              APMPError* error) {
  return APMPEvaluator::executeStatements(list.allElements(), scope, error);
}

// Apply takes three nodes: receiver, method name and argument array. All three are evaluated, then
// the call goes to the receiver's applyWithName() with the array's elements, holes included, as
// the arguments. The error check must come before indexing `values`, because APMPEvaluateArguments
// returns a shorter list when an argument fails.
APMPValueRef Apply(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  auto name = APMPCast<APMPStringValue>(values[1]);
  auto list = APMPCast<APMPArrayValue>(values[2]);
  if (!name || !list) return Fail(error, APMPErrorCodeArgumentKind);
  APMPValueRef receiver = values[0];
  APMPValueRef result = receiver->applyWithName(name->value(), list->allElements(), scope, error);
  if (*error) return APMPUndefined();
  return result;
}

// A fresh child scope keeps the block's declarations out of the enclosing scope. The raw argument
// nodes are the statements themselves, so there is no count check, and an empty block yields
// undefined.
APMPValueRef Block(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  return APMPEvaluator::executeStatements(arguments, scope->createChildScope(), error);
}

// Takes no arguments and returns the shared break marker. Switch recognises that marker by
// identity and stops on it.
APMPValueRef Break(const APMPValueList& arguments, const APMPScopeRef&, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  return APMPControlValue::breakValue();
}

APMPValueRef Continue(const APMPValueList& arguments, const APMPScopeRef&, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  return APMPControlValue::continueValue();
}

// Case and Default: the body of a Switch, run in the current scope.
APMPValueRef Case(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  // The single argument is evaluated to get an array whose elements are then run as statements.
  // Any other kind of result fails with the argument-kind code.
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  APMPValueRef body = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  auto list = APMPCast<APMPArrayValue>(body);
  if (!list) return Fail(error, APMPErrorCodeArgumentKind);
  return RunStatementList(*list, scope, error);
}

// The arguments are the name node, the parameter-list node, then the body statements. The name
// comes from the raw node's string form without evaluating it, while the parameter list is
// evaluated. Returns null with the error set on any failure.
APMPRef<APMPFunctionValue> MakeFunction(const APMPValueList& arguments, const APMPScopeRef& scope,
                                        APMPError* error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 2, error)) return nullptr;
  std::u16string name = arguments[0]->stringValueOrError(error);
  if (*error) return nullptr;
  APMPValueRef parameterList = APMPEvaluator::evaluateStatement(arguments[1], scope, error);
  if (*error) return nullptr;
  auto list = APMPCast<APMPArrayValue>(parameterList);
  if (!list) {
    APMPSetError(error, APMPErrorCodeArgumentKind);
    return nullptr;
  }
  // Each parameter must have a string form; the first element without one aborts the definition.
  std::vector<std::u16string> parameters;
  for (const auto& element : list->allElements()) {
    parameters.push_back(element->stringValueOrError(error));
    if (*error) return nullptr;
  }
  // A closure is charged beyond the evaluations that name it: its value, its parameter list and
  // its statements are made and tracked, and the collector sweeps them later; a long parameter
  // list by its names.
  if (!APMPChargeParameters(parameters.size(), error)) return nullptr;
  // Both charges come before the function value is made, so a spent budget fails without creating
  // it.
  if (!APMPChargeInstructions(scope, APMPInstructionsPerNewFunction, error)) return nullptr;
  // The body nodes are kept unevaluated from index 2 on, so exactly two arguments give a function
  // with an empty body. The closure captures the defining scope.
  APMPValueList statements(arguments.begin() + 2, arguments.end());
  return APMPObjectManager::functionValueWithFunctionName(std::move(name), std::move(parameters),
                                                          std::move(statements), scope);
}

// Returns the function value without binding it in any scope.
APMPValueRef Fn(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  auto function = MakeFunction(arguments, scope, error);
  if (!function) return APMPUndefined();
  return function;
}

// Same as Fn, but also stores the function in the current scope under its own name before
// returning it.
APMPValueRef DefineFunction(const APMPValueList& arguments, const APMPScopeRef& scope,
                            APMPError* error) {
  auto function = MakeFunction(arguments, scope, error);
  if (!function) return APMPUndefined();
  scope->setValue(function, function->functionName());
  return function;
}

// Evaluates every node in order and keeps only the last value. A control value from any node
// (break, continue, return) is rejected with the argument-kind code, so those cannot appear inside
// an expression list. An empty list fails with the count code.
APMPValueRef ExpressionList(const APMPValueList& arguments, const APMPScopeRef& scope,
                            APMPError* error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error)) return APMPUndefined();
  APMPValueRef result = APMPUndefined();
  for (const auto& argument : arguments) {
    result = APMPEvaluator::evaluateStatement(argument, scope, error);
    if (*error) return APMPUndefined();
    if (result->isControl()) return Fail(error, APMPErrorCodeArgumentKind);
  }
  return result;
}

// Takes a condition, a then-branch and an optional else-branch. Example: two arguments and a false
// condition give chosen = 2, which is not below size 2, so undefined is returned and no branch is
// evaluated.
APMPValueRef If(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (arguments.empty() || arguments.size() > 3) return Fail(error, APMPErrorCodeArgumentCount);
  APMPValueRef condition = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  bool truth = condition->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  size_t chosen = truth ? 1 : 2;
  if (chosen >= arguments.size()) return APMPUndefined();
  APMPValueRef branch = APMPEvaluator::evaluateStatement(arguments[chosen], scope, error);
  if (*error) return APMPUndefined();
  // A branch that evaluates to an array is run as a statement list in the same scope; any other
  // value is the result of the If.
  if (auto list = APMPCast<APMPArrayValue>(branch)) return RunStatementList(*list, scope, error);
  return branch;
}

// Wraps the raw, unevaluated nodes in an array value without a count check, so a handler that
// expects an array can later run them as statements.
APMPValueRef Quote(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError*) {
  return APMPObjectManager::arrayValueWithArray(arguments, scope);
}

// Takes zero or one argument; with none, the return carries undefined. The data travels up inside
// the return control value until a function body unwraps it.
APMPValueRef Return(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  APMPValueRef data = APMPUndefined();
  if (!arguments.empty()) {
    data = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
    if (*error) return APMPUndefined();
  }
  return APMPControlValue::returnValueWithData(std::move(data));
}

// Takes the discriminant, the test array and the body array, all evaluated up front. Tests are
// then evaluated one at a time and compared with strict equality until one matches. From the match
// on, later bodies run without testing (fall-through). Example: tests [1,2], bodies [b1,b2,d],
// discriminant 2: test 1 fails, test 2 matches, b2 runs, then d runs unless b2 breaks.
APMPValueRef Switch(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  auto testList = APMPCast<APMPArrayValue>(values[1]);
  auto bodyList = APMPCast<APMPArrayValue>(values[2]);
  if (!testList || !bodyList) return Fail(error, APMPErrorCodeArgumentCount);
  const APMPValueRef& discriminant = values[0];
  APMPValueList tests = testList->allElements();
  APMPValueList bodies = bodyList->allElements();
  bool matched = false;
  for (size_t i = 0; i < tests.size(); ++i) {
    if (!matched) {
      APMPValueRef test = APMPEvaluator::evaluateStatement(tests[i], scope, error);
      if (*error) return APMPUndefined();
      bool equal = APMPStrictEqualityCompare(test, discriminant, error);
      if (*error) return APMPUndefined();
      if (!equal) continue;
      matched = true;
    }
    // A matched case without a body ends the switch.
    if (i >= bodies.size()) return APMPUndefined();
    APMPValueRef result = APMPEvaluator::evaluateStatement(bodies[i], scope, error);
    if (*error) return APMPUndefined();
    // Break is consumed here and ends the switch with undefined. Other control values (continue,
    // return) pass up to the enclosing loop or function.
    if (result == APMPControlValue::breakValue()) return APMPUndefined();
    if (result->isControl()) return result;
  }
  // One extra body beyond the tests is the default. It runs when nothing matched, or after
  // fall-through from the last matched body.
  if (bodies.size() == tests.size() + 1) {
    APMPValueRef result = APMPEvaluator::evaluateStatement(bodies.back(), scope, error);
    if (*error) return APMPUndefined();
    if (result->isControl() && result != APMPControlValue::breakValue()) return result;
  }
  return APMPUndefined();
}

// Takes exactly three arguments, and only the chosen branch is evaluated. Unlike If, an array
// result is returned as a value, not run as statements.
APMPValueRef Ternary(const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return APMPUndefined();
  APMPValueRef condition = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  bool truth = condition->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  APMPValueRef result = APMPEvaluator::evaluateStatement(arguments[truth ? 1 : 2], scope, error);
  if (*error) return APMPUndefined();
  return result;
}

}  // namespace

// kRaw hands the handlers unevaluated nodes, so each handler decides what to evaluate and when.
// Default shares the Case handler.
APMPControlCommandEvaluator::APMPControlCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kRaw,
                                {
                                    {std::u16string(APMPCommandApply), Apply},
                                    {std::u16string(APMPCommandBlock), Block},
                                    {std::u16string(APMPCommandBreak), Break},
                                    {std::u16string(APMPCommandCase), Case},
                                    {std::u16string(APMPCommandContinue), Continue},
                                    {std::u16string(APMPCommandDefault), Case},
                                    {std::u16string(APMPCommandDefineFunction), DefineFunction},
                                    {std::u16string(APMPCommandExpressionList), ExpressionList},
                                    {std::u16string(APMPCommandFn), Fn},
                                    {std::u16string(APMPCommandIf), If},
                                    {std::u16string(APMPCommandQuote), Quote},
                                    {std::u16string(APMPCommandReturn), Return},
                                    {std::u16string(APMPCommandSwitch), Switch},
                                    {std::u16string(APMPCommandTernary), Ternary},
                                }) {}
