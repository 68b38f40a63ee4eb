#include "analytics/script/scope.h"

#include "analytics/script/object_manager.h"
#include "analytics/script/pool_allocator.h"
#include "analytics/script/release_queue.h"

APMPScopeRef APMPScope::create(APMPScopeRef parentScope) {
  // One allocation for the scope and its reference count, from the thread's pool (a call makes
  // and drops one).
  return APMPAllocateRef<APMPScope>(APMPPoolAllocator<APMPScope>(), Token(),
                                    std::move(parentScope));
}

int64_t APMPScope::chargedBytes(size_t variables) {
  constexpr size_t kBlock =
      (sizeof(APMPScope) + 16 + APMPPoolGranule - 1) / APMPPoolGranule * APMPPoolGranule;
  return APMPHeapBlockBytes(kBlock) +
         APMPHeapBlockBytes(variables * sizeof(APMPPropertyMap::Entry)) +
         static_cast<int64_t>(variables) * APMPMemoryPerHeldValue;
}

APMPScopeRef APMPScope::createChildScope() { return create(shared_from_this()); }

APMPScope::~APMPScope() {
  contents_.clear();
  APMPReleaseLater(std::move(parentScope_));
}

bool APMPScope::hasName(const std::u16string& name) const {
  SearchMeter meter(name);
  for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (scope->contents_.hasName(name)) return true;
    if (meter.stopped(scope->contents_)) return false;
  }
  return false;
}

const APMPValueRef* APMPScope::findAndRemember(const std::u16string& name, NameCache* cache) const {
  cache->layouts[0] = contents_.layout();
  cache->shape = contents_.shape();
  if (const ptrdiff_t own = contents_.position(name); own >= 0) {
    cache->position = static_cast<uint32_t>(own);
    cache->depth = 0;
    return &contents_.valueAt(static_cast<size_t>(own));
  }
  if (parentScope_) {
    if (const APMPScope* holder = parentScope_->cachedHolder(*cache, 1)) {
      return &holder->contents_.valueAt(cache->position);
    }
  }
  cache->depth = NameCache::kDepths;
  uint8_t level = 1;
  SearchMeter meter(name);
  for (const APMPScope* scope = parentScope_.get(); scope;
       scope = scope->parentScope_.get(), ++level) {
    if (level < NameCache::kDepths) cache->layouts[level] = scope->contents_.layout();
    const ptrdiff_t position = scope->contents_.position(name);
    if (position < 0) {
      if (meter.stopped(scope->contents_)) return nullptr;
      continue;
    }
    if (level < NameCache::kDepths) {
      cache->position = static_cast<uint32_t>(position);
      cache->depth = level;
    }
    return &scope->contents_.valueAt(static_cast<size_t>(position));
  }
  return nullptr;
}

APMPValueRef APMPScope::valueForName(const std::u16string& name) const {
  const APMPValueRef* value = find(name);
  return value ? *value : APMPUndefined();
}

void APMPScope::addValue(APMPValueRef value, const std::u16string& name) {
  if (contents_.isImmutable()) return;
  contents_.setValue(std::move(value), name);
}

void APMPScope::declareParameters(const std::vector<std::u16string>& names,
                                  const APMPValueRef* const* values, size_t count, uint64_t shape) {
  if (contents_.isImmutable()) return;
  contents_.setValues(names, values, count, shape);
}

void APMPScope::addImmutableValue(APMPValueRef value, const std::u16string& name) {
  if (contents_.isImmutable()) return;
  contents_.setImmutableValue(std::move(value), name);
}

void APMPScope::setValue(APMPValueRef value, const std::u16string& name) {
  if (contents_.isImmutable()) return;
  // The nearest scope that holds the name takes the write, under its own guard (an immutable
  // scope or name keeps its value); a chain without the name declares it here. One walk up the
  // chain, in a loop so that long chains cannot recurse.
  SearchMeter meter(name);
  for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (scope->contents_.assignIfPresent(std::move(value), name, true)) return;
    // Stopped: nothing is declared, and the evaluation after it fails.
    if (meter.stopped(scope->contents_)) return;
  }
  contents_.setValue(std::move(value), name);
}

bool APMPScope::assignIfDeclared(APMPValueRef value, const std::u16string& name) {
  // One search per scope: the holder of the name takes the write under its own guard.
  const bool write = !contents_.isImmutable();
  SearchMeter meter(name);
  for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (scope->contents_.assignIfPresent(std::move(value), name, write)) return true;
    if (meter.stopped(scope->contents_)) return false;
  }
  return false;
}

bool APMPScope::SearchMeter::Due() {
  if (!APMPCpuBudgetDue()) return false;
  APMPCheckCpuBudget();
  return true;
}

std::shared_ptr<APMPObjectManager> APMPScope::objectManager() const {
  for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (!scope->objectManager_.expired()) return scope->objectManager_.lock();
  }
  return nullptr;
}

APMPScope* APMPScope::findInstructionCounterScope() {
  for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    // An ancestor stays alive as long as this scope (the parent chain holds it), so it is kept.
    if (scope->hasInstructionCounter_) return counterScope_ = scope;
    if (scope->counterScope_) return counterScope_ = scope->counterScope_;
  }
  return nullptr;
}

void APMPScope::mark(APMPMarker& marker) {
  for (const auto& entry : contents_.entries()) marker.markValue(entry.second);
  // What a closure reads lives in every scope up its chain (a block or loop iteration inside a
  // call inside another call), so the whole chain stays marked while this scope is reachable.
  marker.markScope(parentScope_);
}
