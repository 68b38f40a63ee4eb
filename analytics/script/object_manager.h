// APMPObjectManager: the collector of the scripting runtime. Map, array and function values made
// by programs are created through its factory methods and tracked by weak reference; roots
// (normally the runtime's scopes) are weak references too. collectGarbage() marks everything
// reachable from the roots and then sweeps the tracked values: an unmarked container drops its
// contents, which breaks reference cycles so that shared ownership frees the memory. A container
// swept this way must never be used again by live code; the roots guarantee that for everything
// reachable from the runtime's scopes.
//
// Marking walks the graph with an explicit work list, so deep or cyclic structures cannot
// exhaust the stack. When the manager is destroyed it sweeps every tracked value that is still
// alive without marking, so that cycles left behind by its programs are freed with it.
//
// Collection runs only when asked for, never during evaluation.
//
// Thread safety: none; one runtime, its scopes and its values belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/script/values/runtime_value.h"

class APMPMapValue;
class APMPArrayValue;
class APMPFunctionValue;
struct APMPRange;

// The work list of one marking pass. Objects push what they keep alive; the manager drains it.
class APMPMarker {
 public:
  // `epoch` must differ from every earlier pass (see APMPObjectManager).
  explicit APMPMarker(uint64_t epoch) : epoch_(epoch) {}
  void markValue(const APMPValueRef& value);
  void markScope(const APMPScopeRef& scope);
  void markObject(APMPMarkable* object);
  // Marks until nothing is left; when `stoppable`, stops early (false) once the CPU budget active
  // on this thread is spent (cpu_budget.h).
  bool drain(bool stoppable = false);

 private:
  uint64_t epoch_;
  std::vector<APMPMarkable*> pending_;
};

class APMPObjectManager {
 public:
  APMPObjectManager() = default;
  ~APMPObjectManager();
  APMPObjectManager(const APMPObjectManager&) = delete;
  APMPObjectManager& operator=(const APMPObjectManager&) = delete;

  // Factories: each makes a value, tracks it with the manager of `scope` (when the chain has one;
  // otherwise the value is untracked) and returns it.
  static APMPRef<APMPFunctionValue> functionValueWithFunctionName(
      std::u16string functionName, std::vector<std::u16string> parameterNames,
      APMPValueList statements, const APMPScopeRef& definingScope);
  static APMPRef<APMPMapValue> mapValueWithScope(const APMPScopeRef& scope);
  static APMPRef<APMPArrayValue> arrayValueWithScope(const APMPScopeRef& scope);
  static APMPRef<APMPArrayValue> arrayValueWithArray(APMPValueList elements,
                                                     const APMPScopeRef& scope);
  static APMPRef<APMPArrayValue> subarrayWithArray(const APMPArrayValue& array, int64_t location,
                                                   int64_t length, const APMPScopeRef& scope);

  // Null is ignored.
  void addRoot(const APMPRef<APMPMarkable>& root);
  void addObject(const APMPRef<APMPRuntimeValue>& object);

  // Frees what earlier releases left to free (release_queue.h), marks from the roots, then sweeps
  // the tracked values: everything unreachable is freed.
  void collectGarbage();
  // The same within the CPU budget active on this thread: once it is spent, the pass stops (false),
  // leaving what it has not swept or freed to a later pass. What it has swept is freed, and the
  // marks it made are cleared, so a later pass sees every value anew.
  bool collectGarbageWithinBudget();

  // The live roots and tracked values.
  std::vector<APMPRef<APMPMarkable>> roots() const;
  std::vector<APMPRef<APMPRuntimeValue>> trackedObjects() const;

 private:
  bool collect(bool stoppable);

  std::vector<APMPWeakRef<APMPMarkable>> roots_;
  std::vector<APMPWeakRef<APMPRuntimeValue>> objects_;
};
