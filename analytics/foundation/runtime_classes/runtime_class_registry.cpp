/*
 * Keeps named runtime classes in a map guarded by one mutex; lookups, additions and removals each
 * lock it. The process registry is made once and preloaded with the engine's own platform identity
 * support class.
 */
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"

#include <utility>

#include "analytics/foundation/runtime_classes/platform_identity_support.h"

ZIVRuntimeClassRegistry& ZIVRuntimeClassRegistry::sharedRegistry() {
  // Allocated once and never deleted, so the reference stays valid through static destruction; the
  // lambda runs only at first use.
  static ZIVRuntimeClassRegistry* registry = [] {
    auto* r = new ZIVRuntimeClassRegistry();
    r->registerClass(ZIVPlatformIdentitySupport::runtimeClass());
    return r;
  }();
  return *registry;
}

std::shared_ptr<ZIVRuntimeClass> ZIVRuntimeClassRegistry::classNamed(std::string_view name) const {
  dispatch::MutexLock lock(mu_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

void ZIVRuntimeClassRegistry::registerClass(std::shared_ptr<ZIVRuntimeClass> runtimeClass) {
  if (!runtimeClass) return;
  // The name is read before the lock is taken, so className runs outside the registry's mutex.
  std::string name = runtimeClass->className();
  dispatch::MutexLock lock(mu_);
  // A later class of the same name replaces the earlier one.
  classes_[std::move(name)] = std::move(runtimeClass);
}

void ZIVRuntimeClassRegistry::removeClass(std::string_view name) {
  dispatch::MutexLock lock(mu_);
  auto it = classes_.find(name);
  // Removing an absent name does nothing.
  if (it != classes_.end()) classes_.erase(it);
}
