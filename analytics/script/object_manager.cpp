#include "analytics/script/object_manager.h"

#include <atomic>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/map_value.h"

// Marker.

void APMPMarker::markValue(const APMPValueRef& value) {
  if (!value) return;
  switch (value->kind()) {
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kArray:
    case APMPRuntimeValue::Kind::kFunction:
      break;
    case APMPRuntimeValue::Kind::kControl:
      // Only a return value carries data. Break and continue are process-wide shared instances,
      // which a pass must not write to (another runtime may be collecting on another thread).
      if (!static_cast<const APMPControlValue&>(*value).isReturn()) return;
      break;
    default:
      return;  // Nothing else keeps a container alive.
  }
  // The epoch, not the flag, tells whether this pass has been here: values that the manager does
  // not track (native functions) are never swept, so their flag is never cleared.
  if (value->markEpoch_ == epoch_) return;
  value->markEpoch_ = epoch_;
  value->marked_ = true;
  pending_.push_back(value.get());
}

void APMPMarker::markScope(const APMPScopeRef& scope) {
  if (!scope || scope->markEpoch_ == epoch_) return;
  scope->markEpoch_ = epoch_;
  pending_.push_back(scope.get());
}

void APMPMarker::markObject(APMPMarkable* object) {
  if (object) pending_.push_back(object);
}

bool APMPMarker::drain(bool stoppable) {
  for (size_t marked = 0; !pending_.empty(); ++marked) {
    if (stoppable && marked % 256 == 0 && APMPCpuBudgetDue()) return false;
    APMPMarkable* next = pending_.back();
    pending_.pop_back();
    next->mark(*this);
  }
  return true;
}

// Factories.

namespace {

template <typename T>
APMPRef<T> Track(APMPRef<T> value, const APMPScopeRef& scope) {
  if (scope) {
    if (APMPObjectManager* manager = scope->objectManagerInPlace()) manager->addObject(value);
  }
  return value;
}

}  // namespace

APMPRef<APMPFunctionValue> APMPObjectManager::functionValueWithFunctionName(
    std::u16string functionName, std::vector<std::u16string> parameterNames,
    APMPValueList statements, const APMPScopeRef& definingScope) {
  return Track(APMPMakeRef<APMPFunctionValue>(std::move(functionName), std::move(parameterNames),
                                              std::move(statements), definingScope),
               definingScope);
}

APMPRef<APMPMapValue> APMPObjectManager::mapValueWithScope(const APMPScopeRef& scope) {
  return Track(APMPMakeRef<APMPMapValue>(), scope);
}

APMPRef<APMPArrayValue> APMPObjectManager::arrayValueWithScope(const APMPScopeRef& scope) {
  return Track(APMPMakeRef<APMPArrayValue>(), scope);
}

APMPRef<APMPArrayValue> APMPObjectManager::arrayValueWithArray(APMPValueList elements,
                                                               const APMPScopeRef& scope) {
  return Track(APMPMakeRef<APMPArrayValue>(std::move(elements)), scope);
}

APMPRef<APMPArrayValue> APMPObjectManager::subarrayWithArray(const APMPArrayValue& array,
                                                             int64_t location, int64_t length,
                                                             const APMPScopeRef& scope) {
  return Track(array.subarrayWithRange(location, length), scope);
}

// Manager.

APMPObjectManager::~APMPObjectManager() {
  // Nothing can reach these values through the runtime any more: empty them so that cycles among
  // them are freed.
  std::vector<APMPRef<APMPRuntimeValue>> live = trackedObjects();
  objects_.clear();
  for (const auto& object : live) object->sweep();
}

void APMPObjectManager::addRoot(const APMPRef<APMPMarkable>& root) {
  if (root) roots_.push_back(root);
}

void APMPObjectManager::addObject(const APMPRef<APMPRuntimeValue>& object) {
  if (!object) return;
  // Drop entries of values already freed once the list has doubled, so that it stays in
  // proportion to the live values between collections.
  if (objects_.size() >= 1024 && objects_.size() == objects_.capacity()) {
    std::erase_if(objects_, [](const APMPWeakRef<APMPRuntimeValue>& o) { return o.expired(); });
  }
  objects_.push_back(object);
}

void APMPObjectManager::collectGarbage() {
  APMPReleasesNow now;
  collect(false);
}

bool APMPObjectManager::collectGarbageWithinBudget() { return collect(true); }

bool APMPObjectManager::collect(bool stoppable) {
  // Pass numbers are unique in the process, so no value can carry a stale one from another
  // manager's pass.
  static std::atomic<uint64_t> passes{0};
  // What earlier releases left when a budget ran out is freed first.
  const std::shared_ptr<APMPMemoryAccount>& account = APMPMemoryAccount::current();
  if (account && !APMPReleaseDeferred(*account)) return false;
  uint64_t epoch = ++passes;
  std::vector<APMPRef<APMPMarkable>> roots = this->roots();
  APMPMarker marker(epoch);
  bool whole = true;
  for (const auto& root : roots) {
    if (auto value = std::dynamic_pointer_cast<APMPRuntimeValue>(root)) {
      marker.markValue(value);
    } else if (auto scope = std::dynamic_pointer_cast<APMPScope>(root)) {
      marker.markScope(scope);
    } else {
      marker.markObject(root.get());
    }
    if (!marker.drain(stoppable)) {
      whole = false;
      break;
    }
  }
  std::vector<APMPRef<APMPRuntimeValue>> live = trackedObjects();
  size_t swept = 0;
  if (whole) {
    // Each value is released as soon as it is swept, so that what a cycle frees is freed in turn
    // and a stopped pass has done only what it counted.
    for (; swept < live.size(); ++swept) {
      if (stoppable && swept % 64 == 0 && APMPCpuBudgetDue()) {
        whole = false;
        break;
      }
      live[swept]->sweep();
      live[swept].reset();
    }
  }
  // A stopped pass leaves no mark behind: the next one must find every value unmarked but those
  // it reaches itself.
  for (size_t i = swept; i < live.size(); ++i) live[i]->clearMark();
  live.clear();
  std::erase_if(objects_, [](const APMPWeakRef<APMPRuntimeValue>& o) { return o.expired(); });
  std::erase_if(roots_, [](const APMPWeakRef<APMPMarkable>& r) { return r.expired(); });
  // A release stopped by the budget leaves the rest of what it frees to the next pass too.
  return whole && !(account && account->hasDeferredReleases());
}

std::vector<APMPRef<APMPMarkable>> APMPObjectManager::roots() const {
  std::vector<APMPRef<APMPMarkable>> result;
  for (const auto& root : roots_) {
    if (auto strong = root.lock()) result.push_back(std::move(strong));
  }
  return result;
}

std::vector<APMPRef<APMPRuntimeValue>> APMPObjectManager::trackedObjects() const {
  std::vector<APMPRef<APMPRuntimeValue>> result;
  for (const auto& object : objects_) {
    if (auto strong = object.lock()) result.push_back(std::move(strong));
  }
  return result;
}
