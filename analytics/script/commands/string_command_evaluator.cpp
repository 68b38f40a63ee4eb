/*
 * Looks up a string-method name in a table of handlers built once at construction, evaluates the
 * call's arguments, and passes the receiver's text and the resulting values to that handler. The
 * constructor is private, so the shared instance is the only evaluator there is.
 */
#include "analytics/script/commands/string_command_evaluator.h"

#include <algorithm>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/values/string_methods.h"

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit.
  static const APMPStringCommandEvaluator* instance = new APMPStringCommandEvaluator();
  return *instance;
}

APMPStringCommandEvaluator::APMPStringCommandEvaluator() : handlers_(APMPStringMethodHandlers()) {}

APMPValueRef APMPStringCommandEvaluator::evaluateCommand(const std::u16string& name,
                                                         const std::u16string& text,
                                                         const APMPValueList& arguments,
                                                         const APMPScopeRef& scope,
                                                         APMPError* error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    APMPSetError(error, APMPErrorCodeUnknownMethod);
    return APMPUndefined();
  }
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  // If argument evaluation fails, the handler never runs and the error stays set for the caller.
  if (*error) return APMPUndefined();
  return it->second(text, values, scope, error);
}

std::vector<std::u16string> APMPStringCommandEvaluator::methodNames() const {
  std::vector<std::u16string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  // The sort makes the order fixed, because iterating an unordered_map gives no defined order.
  std::sort(names.begin(), names.end());
  return names;
}
