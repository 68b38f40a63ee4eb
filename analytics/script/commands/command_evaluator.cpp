/*
 * Implements two evaluators: a base that owns no command and always yields undefined, and a
 * table-driven family that looks a code up in its handler table and applies its argument mode
 * before calling the handler. evaluateCommand() is handlerForCommand() followed by Run(). A caller
 * that resolves a code once can make those two calls itself and skip the repeated lookup. An
 * unknown code yields undefined and leaves the error untouched.
 */
#include "analytics/script/commands/command_evaluator.h"

#include "analytics/script/commands/evaluator.h"

APMPValueRef APMPCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValueList&,
                                                   const APMPScopeRef&, APMPError*) const {
  return APMPUndefined();
}

std::vector<std::u16string> APMPCommandEvaluator::allSupportedCommands() const { return {}; }

APMPTableCommandEvaluator::APMPTableCommandEvaluator(
    ArgumentMode mode, std::unordered_map<std::u16string, APMPCommandHandler> handlers)
    : mode_(mode), handlers_(std::move(handlers)) {}

APMPValueRef APMPTableCommandEvaluator::evaluateCommand(const std::u16string& command,
                                                        const APMPValueList& arguments,
                                                        const APMPScopeRef& scope,
                                                        APMPError* error) const {
  APMPCommandHandler handler = handlerForCommand(command);
  if (!handler) return APMPUndefined();
  return Run(mode_, handler, arguments, scope, error);
}

APMPCommandHandler APMPTableCommandEvaluator::handlerForCommand(
    const std::u16string& command) const {
  auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : it->second;
}

APMPValueRef APMPTableCommandEvaluator::Run(ArgumentMode mode, APMPCommandHandler handler,
                                            const APMPValueList& arguments,
                                            const APMPScopeRef& scope, APMPError* error) {
  switch (mode) {
    case ArgumentMode::kRaw:
      return handler(arguments, scope, error);
    case ArgumentMode::kExactlyTwoEvaluated:
      // A two-argument family with any other count fails with code 9 before any argument is
      // evaluated. With exactly two, control falls through to the evaluation below.
      if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return APMPUndefined();
      [[fallthrough]];
    case ArgumentMode::kEvaluated: {
      APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
      // An argument failure stops before the handler, so a handler never sees a partial list. The
      // error keeps that argument's own code: (CreateArray 1 (Get 2)) ends with 10, not a code of
      // CreateArray.
      if (*error) return APMPUndefined();
      return handler(values, scope, error);
    }
  }
  // Reached only if mode holds a value outside the three listed cases.
  return APMPUndefined();
}

std::vector<std::u16string> APMPTableCommandEvaluator::allSupportedCommands() const {
  std::vector<std::u16string> commands;
  commands.reserve(handlers_.size());
  for (const auto& entry : handlers_) commands.push_back(entry.first);
  return commands;
}
