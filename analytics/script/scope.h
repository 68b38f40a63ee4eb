// APMPScope: a frame of variables chained to a parent. Declarations go to one scope; reads look
// up the chain; an assignment updates the nearest scope that holds the name, else declares it
// here. The runtime's root scope carries the object manager that every scope below finds.
//
// Scopes are always owned by shared pointers (function values keep their defining scope alive),
// so they are made with create() or createChildScope().
//
// Thread safety: none; used by the script's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/script_ref.h"
#include "analytics/script/values/property_map.h"
#include "analytics/script/values/runtime_value.h"

class APMPObjectManager;

class APMPScope final : public APMPMarkable, public APMPSharedFromThis<APMPScope> {
 public:
  // A new scope with the given parent (null for a root).
  static APMPScopeRef create(APMPScopeRef parentScope = nullptr);
  APMPScopeRef createChildScope();
  ~APMPScope() override;
  APMPScope(const APMPScope&) = delete;
  APMPScope& operator=(const APMPScope&) = delete;

  const APMPScopeRef& parentScope() const { return parentScope_; }

  // A search of the chain (find(), hasName(), an assignment) stops once the event's stop point is
  // reached (cpu_budget.h), answering that no scope holds the name. After a search that found
  // nothing: true when it may have been stopped instead, so that the caller fails with code 18
  // rather than act on the name's absence (the stop point's flag is then set, and once it is set
  // any search may stop).
  static bool SearchStopped() { return APMPCpuBudgetSpent(); }

  // This scope, then each parent in turn.
  bool hasName(const std::u16string& name) const;
  // The value from the nearest scope that holds the name, or undefined.
  APMPValueRef valueForName(const std::u16string& name) const;
  // The value from the nearest scope that holds the name, in place, or null.
  const APMPValueRef* find(const std::u16string& name) const {
    SearchMeter meter(name);
    for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
      if (const APMPValueRef* value = scope->contents_.lookup(name)) return value;
      if (meter.stopped(scope->contents_)) return nullptr;
    }
    return nullptr;
  }
  // Where a name was found last time from one place of a program (a read or an assignment of a
  // literal name): the layouts of the scopes from the starting scope up to the one that held it,
  // and its position there. While each of those scopes keeps its layout, the same scope holds the
  // name at the same position and none below it has the name, so the search can be skipped.
  // A cache belongs to the script's thread, like the scopes.
  struct NameCache {
    static constexpr size_t kDepths = 4;  // Scopes up to three levels up are remembered.
    uint64_t layouts[kDepths] = {};
    // The starting scope's shape (zero for none): another scope of that shape (another call's
    // scope of the same function) has the same names at the same positions, so it decides as
    // the one remembered does.
    uint64_t shape = 0;
    uint32_t position = 0;
    uint8_t depth = kDepths;  // kDepths: nothing remembered.
  };
  // find() through a cache.
  __attribute__((always_inline)) const APMPValueRef* find(const std::u16string& name,
                                                          NameCache* cache) const {
    if (const APMPScope* holder = cachedHolder(*cache)) {
      return &holder->contents_.valueAt(cache->position);
    }
    return findAndRemember(name, cache);
  }
  // assignNumberIfDeclared() through a cache.
  __attribute__((always_inline)) bool assignNumberIfDeclared(double number, APMPValueRef&& boxed,
                                                             const std::u16string& name,
                                                             const APMPValueRef** written,
                                                             NameCache* cache) {
    APMPScope* holder = cachedHolder(*cache);
    if (__builtin_expect(!holder, 0)) {
      if (!findAndRemember(name, cache)) return false;
      holder = cachedHolder(*cache);
      // Too far up to remember.
      if (!holder) return assignNumberIfDeclared(number, std::move(boxed), name, written);
    }
    holder->contents_.assignNumberAt(cache->position, number, std::move(boxed), name,
                                     !contents_.isImmutable(), written);
    return true;
  }
  // assignIfDeclared() through a cache.
  bool assignIfDeclared(APMPValueRef&& value, const std::u16string& name, NameCache* cache) {
    APMPScope* holder = cachedHolder(*cache);
    if (!holder) {
      if (!findAndRemember(name, cache)) return false;
      holder = cachedHolder(*cache);
      if (!holder) return assignIfDeclared(std::move(value), name);
    }
    holder->contents_.assignAt(cache->position, std::move(value), name, !contents_.isImmutable());
    return true;
  }

  // Declares or overwrites the name in this scope only (a name immutable here keeps its value).
  // Nothing happens when this scope is immutable.
  void addValue(APMPValueRef value, const std::u16string& name);
  // Declares each of `names` here, the i-th with the i-th of the `count` values or undefined
  // beyond them (a call's parameters).
  // A non-zero `shape` (APMPPropertyMap::setValues()) marks the scope as holding just `names`.
  void declareParameters(const std::vector<std::u16string>& names,
                         const APMPValueRef* const* values, size_t count, uint64_t shape = 0);
  // A call's scope when its call has ended, to be used for the next call of the same function:
  // true, with every value dropped, when the scope holds just the parameters `names` (a few, in
  // order, writable) and the caller's reference is its only one (no closure or child scope
  // kept it); false, with nothing changed, otherwise.
  __attribute__((always_inline)) static bool DropParametersForReuse(
      const APMPScopeRef& scope, const std::vector<std::u16string>& names) {
    return scope.use_count() == 1 && !scope->hasInstructionCounter_ &&
           scope->contents_.dropValuesIfHolding(names);
  }
  // The parameters of a scope that DropParametersForReuse() emptied, as declareParameters()
  // declares them.
  void refillParameters(const APMPValueRef* const* values, size_t count) {
    contents_.refillValues(values, count);
  }
  // refillParameters() that takes the values instead of copying them.
  void refillParametersTaking(APMPValueRef* values, size_t count) {
    contents_.refillValuesTaking(values, count);
  }
  // Like addValue(), then the name is immutable here.
  void addImmutableValue(APMPValueRef value, const std::u16string& name);
  // Nothing when this scope is immutable. Otherwise writes here when this scope holds the name,
  // else in the nearest parent that holds it (by the same rule), else declares it here.
  void setValue(APMPValueRef value, const std::u16string& name);
  // hasName() then setValue() in one walk: false, with nothing written, when no scope of the
  // chain holds the name.
  bool assignIfDeclared(APMPValueRef value, const std::u16string& name);
  // assignIfDeclared() of a number (APMPPropertyMap::assignNumberIfPresent()): *written gets the
  // variable when it was written, null when its holder kept it.
  bool assignNumberIfDeclared(double number, APMPValueRef&& boxed, const std::u16string& name,
                              const APMPValueRef** written) {
    const bool write = !contents_.isImmutable();
    SearchMeter meter(name);
    for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
      if (scope->contents_.assignNumberIfPresent(number, std::move(boxed), name, write, written)) {
        return true;
      }
      if (meter.stopped(scope->contents_)) return false;
    }
    return false;
  }
  void makeImmutable() { contents_.makeImmutable(); }
  // Drops every variable of this scope, immutable ones included.
  void removeAllValues() { contents_.clear(); }
  bool isImmutable() const { return contents_.isImmutable(); }

  // True when `value` is the place of one of this scope's own variables.
  bool holdsPlace(const APMPValueRef* value) const {
    // std::less orders pointers into different objects too.
    const std::less<const APMPValueRef*> before;
    const auto& entries = contents_.entries();
    return !entries.empty() && !before(value, &entries.front().second) &&
           !before(&entries.back().second, value);
  }

  // This scope's own variables.
  const APMPPropertyMap& contents() const { return contents_; }

  // This scope's manager, else the parent's; null when the chain has none or its manager is gone.
  // The scope does not own the manager (the runtime does).
  std::shared_ptr<APMPObjectManager> objectManager() const;
  // objectManager() without taking a reference, for a caller that uses it at once on the
  // script's thread (the manager's owner outlives every evaluation of its scopes).
  APMPObjectManager* objectManagerInPlace() const {
    for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
      if (!scope->objectManager_.expired()) return scope->objectManagerPointer_;
    }
    return nullptr;
  }
  void setObjectManager(const std::shared_ptr<APMPObjectManager>& manager) {
    objectManager_ = manager;
    objectManagerPointer_ = manager.get();
  }

  // The instruction counter of the runtime (evaluator.h). The runtime's root scope keeps it for
  // every scope below, in a field that no script can name, so a program cannot reset its own
  // count. enableInstructionCounter() gives this scope one (starting at 0);
  // instructionCounterScope() is the nearest scope of the chain that has one, or null.
  void enableInstructionCounter() { hasInstructionCounter_ = true; }
  APMPScope* instructionCounterScope() {
    return counterScope_ ? counterScope_ : findInstructionCounterScope();
  }
  int32_t instructionCount() const { return instructionCount_; }
  // Every APMPCpuPollInstructions counted, the stop point of the event's CPU budget is checked
  // (cpu_budget.h), its flag and the thread's own CPU clock, so that counted work does not wait for
  // the watcher: once it is spent, the count goes to the limit.
  void setInstructionCount(int32_t count) {
    const int32_t before = instructionCount_;
    instructionCount_ = count;
    if (count > before && (count ^ before) >= APMPCpuPollInstructions) {
      APMPPollCpuBudget();
    }
  }

  // Marks the values of this scope's own variables and the chain of parent scopes.
  void mark(APMPMarker& marker) override;

  // What a scope with `variables` short-named variables really takes (its block from the pool
  // and the variables' list), for the values that keep a scope the account does not see: a
  // scope of a few variables is not charged on its own.
  static int64_t chargedBytes(size_t variables);

 private:
  struct Token {};

 public:
  // For create() only (the token is private).
  APMPScope(Token, APMPScopeRef parentScope) : parentScope_(std::move(parentScope)) {
    // A child counts where its parent does (a call's scope counts from its first evaluation).
    if (parentScope_) {
      counterScope_ =
          parentScope_->hasInstructionCounter_ ? parentScope_.get() : parentScope_->counterScope_;
    }
  }

 private:
  friend class APMPMarker;

  APMPScope* findInstructionCounterScope();

  // The check of the event's stop point in a search up the chain. A chain is no deeper than a
  // program nests, but the names compared in each scope are not charged below APMPFreeUnits
  // units: one search may read about a million units, within the one or two instructions counted
  // for it. So every kUnitsBetweenStopChecks units that the scopes passed may have read, the
  // stop point is checked (APMPCpuBudgetDue()); once it is reached, the search ends as if no
  // scope held the name, with the instruction count at the limit (APMPCheckCpuBudget()), and
  // its caller fails with code 18 (SearchStopped()).
  class SearchMeter {
   public:
    explicit SearchMeter(const std::u16string& name) : units_(name.size()) {}
    // A scope that does not hold the name was searched: true when the search must stop.
    __attribute__((always_inline)) bool stopped(const APMPPropertyMap& contents) {
      read_ += contents.searchUnits(units_);
      if (__builtin_expect(read_ < kUnitsBetweenStopChecks, 1)) return false;
      read_ = 0;
      return Due();
    }

   private:
    static bool Due();
    static constexpr size_t kUnitsBetweenStopChecks = 4096;
    const size_t units_;
    size_t read_ = 0;
  };

  // The scope that the cache remembers, when every scope up to it keeps its layout; else null.
  __attribute__((always_inline)) APMPScope* cachedHolder(const NameCache& cache,
                                                         uint8_t from = 0) const {
    if (cache.depth >= NameCache::kDepths || cache.depth < from) return nullptr;
    const APMPScope* scope = this;
    for (uint8_t level = from;; ++level) {
      if (scope->contents_.layout() != cache.layouts[level] &&
          (level != 0 || cache.shape == 0 || scope->contents_.shape() != cache.shape)) {
        return nullptr;
      }
      if (level == cache.depth) return const_cast<APMPScope*>(scope);
      scope = scope->parentScope_.get();
    }
  }
  // find(), remembering in the cache where the name was found when it is near enough (and
  // forgetting what the cache held otherwise). When only this scope's layout differs (another
  // call's scope of the same function, say), this scope is searched and the cache still decides
  // for the scopes above it.
  const APMPValueRef* findAndRemember(const std::u16string& name, NameCache* cache) const;

  APMPScopeRef parentScope_;
  APMPPropertyMap contents_;
  std::weak_ptr<APMPObjectManager> objectManager_;
  APMPObjectManager* objectManagerPointer_ = nullptr;  // What objectManager_ points at.
  uint64_t markEpoch_ = 0;  // The collection pass that last marked this scope.
  bool hasInstructionCounter_ = false;
  int32_t instructionCount_ = 0;
  APMPScope* counterScope_ = nullptr;  // Found by instructionCounterScope(); an ancestor or this.
};
