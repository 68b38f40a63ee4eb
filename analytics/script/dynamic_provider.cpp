/*
 * Holds one creator per module name and lets "require" build and cache modules from it. The
 * require function evaluates its single argument and charges for converting the name to a UTF-8
 * key. It then returns the module cached under that key, or asks the provider and caches a result
 * that came without an error. The cached modules stay alive through mark() while the function is
 * reachable, and go to the release queue when it is destroyed.
 */
#include "analytics/script/dynamic_provider.h"

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

void APMPDynamicProvider::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  creators_[name] = std::move(creator);
}

APMPValueRef APMPDynamicProvider::moduleForName(const std::string& name, APMPError* error) const {
  auto it = creators_.find(name);
  if (it == creators_.end()) return APMPUndefined();
  // A creator stored empty is treated like one that returned nothing: null with the creator-failed
  // code.
  APMPValueRef module = it->second ? it->second() : nullptr;
  if (!module) APMPSetError(error, APMPErrorCodeModuleCreatorFailed);
  return module;
}

APMPRequire::APMPRequire(std::shared_ptr<APMPDynamicProvider> provider)
    : APMPFunctionValue(std::u16string(APMPFunctionNameRequire)), provider_(std::move(provider)) {}

APMPRequire::~APMPRequire() {
  // The cached modules go to the release queue instead of being dropped in the destructor itself.
  for (auto& entry : modules_) APMPReleaseLater(std::move(entry.second));
}

APMPValueRef APMPRequire::invokeWithArguments(const APMPValueList& arguments,
                                              const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  std::u16string name = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // The charge is proportional to the name's UTF-16 length and comes before the conversion, so a
  // name too costly to convert is never converted.
  if (!APMPChargeTextConversion(name.size(), error)) return APMPUndefined();
  std::string key = fnd::FromUTF16(name);
  // A cache hit returns without asking the provider, so a cached key's creator is not run again by
  // this function.
  if (auto it = modules_.find(key); it != modules_.end()) return it->second;
  APMPValueRef module = provider_ ? provider_->moduleForName(key, error) : APMPUndefined();
  // On an error or a null module nothing is cached, so the next call with the same name asks the
  // provider again.
  if (*error || !module) return APMPUndefined();
  modules_[key] = module;
  return module;
}

void APMPRequire::mark(APMPMarker& marker) {
  APMPFunctionValue::mark(marker);
  for (const auto& entry : modules_) marker.markValue(entry.second);
}
