/*
 * Runs the methods a script calls on an array value. One read-only table maps each method name to
 * its handler; it is copied from APMPArrayMethodHandlers() when the single shared instance is
 * made. evaluateCommand() looks the name up first, then evaluates the arguments, then calls the
 * handler, so an unknown name fails before any argument is evaluated.
 */
#include "analytics/script/commands/array_command_evaluator.h"

#include <algorithm>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/values/array_methods.h"

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  // Made on the first call and never deleted, so the returned reference stays valid for the rest
  // of the process.
  static const APMPArrayCommandEvaluator* instance = new APMPArrayCommandEvaluator();
  return *instance;
}

APMPArrayCommandEvaluator::APMPArrayCommandEvaluator() : handlers_(APMPArrayMethodHandlers()) {}

APMPValueRef APMPArrayCommandEvaluator::evaluateCommand(const std::u16string& name,
                                                        const APMPRef<APMPArrayValue>& array,
                                                        const APMPValueList& arguments,
                                                        const APMPScopeRef& scope,
                                                        APMPError* error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    APMPSetError(error, APMPErrorCodeUnknownMethod);
    return APMPUndefined();
  }
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  return it->second(array, values, scope, error);
}

std::vector<std::u16string> APMPArrayCommandEvaluator::methodNames() const {
  std::vector<std::u16string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  // The unordered table iterates in no fixed order; sorting gives every caller the same list.
  std::sort(names.begin(), names.end());
  return names;
}
