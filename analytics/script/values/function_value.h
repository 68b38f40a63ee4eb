// APMPFunctionValue: a script function (a name, parameter names, statements and the scope it was
// defined in, which gives closures) with named properties. Native functions of host modules and
// of event editing subclass it, override invokeWithArguments() and have no parameters, no
// statements and a fresh parentless defining scope.
//
// Thread safety: none; used by the script's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "analytics/script/memory_account.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/property_holder.h"
#include "analytics/script/values/runtime_value.h"
#include "analytics/script/work_meter.h"

class APMPFunctionValue : public APMPRuntimeValue, public APMPPropertyHolder {
 public:
  static constexpr Kind kKind = Kind::kFunction;
  // A script function. Programs make them through
  // APMPObjectManager::functionValueWithFunctionName() so that the collector tracks them.
  APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                    APMPValueList statements, APMPScopeRef definingScope);
  // A native function: no parameters, no statements, a fresh parentless defining scope.
  explicit APMPFunctionValue(std::u16string functionName);
  ~APMPFunctionValue() override;

  const std::u16string& functionName() const { return functionName_; }
  const std::vector<std::u16string>& parameterNames() const { return parameters_; }
  const APMPValueList& statements() const { return statements_; }
  const APMPScopeRef& definingScope() const { return definingScope_; }

  // Evaluates the argument nodes in `scope` (APMPEvaluateArguments), then calls
  // invokeWithEvaluatedArguments(). Native functions override this.
  virtual APMPValueRef invokeWithArguments(const APMPValueList& arguments,
                                           const APMPScopeRef& scope, APMPError* error);
  // Runs the body in a child scope of the defining scope whose parameters hold the arguments
  // (undefined when missing, extra ones dropped). A return value yields its data; any other
  // result (break and continue included) is returned as it is.
  APMPValueRef invokeWithEvaluatedArguments(const APMPValueList& arguments, APMPError* error);
  // The same for a caller that keeps a reference to this function for the whole call, with the
  // arguments where they are (`count` pointers at `arguments`).
  APMPValueRef callWithEvaluatedArguments(const APMPValueRef* const* arguments, size_t count,
                                          APMPError* error);
  // The same with `count` arguments at `arguments` that the call may take (move from), at most
  // kMaximumTakenArguments of them.
  static constexpr size_t kMaximumTakenArguments = 8;
  APMPValueRef callTakingArguments(APMPValueRef* arguments, size_t count, APMPError* error);
  // The two ends of a call, for a caller that runs the body itself (the command registrar's
  // direct calls; call() is made of them) and keeps a reference to this function throughout:
  // beginCall() gives the scope of a new call, whose parameters take the `count` values at
  // `taken` (moved), or null with code 18 when the budget does not allow binding them; endCall()
  // keeps that scope for the next call when nothing else kept it.
  __attribute__((always_inline)) APMPScopeRef beginCall(APMPValueRef* taken, size_t count,
                                                        APMPError* error) {
    // Every parameter is bound (missing ones to undefined): a long list is charged by its length.
    if (parameters_.size() > APMPFreeParameters &&
        !APMPChargeParameters(parameters_.size(), error)) {
      return nullptr;
    }
    if (spareScopes_.empty()) return beginCallInNewScope(taken, count);
    APMPScopeRef callScope = std::move(spareScopes_.back());
    spareScopes_.pop_back();
    callScope->refillParametersTaking(taken, count);
    return callScope;
  }
  __attribute__((always_inline)) void endCall(APMPScopeRef&& callScope) {
    // The scope is kept for the next call only when it is as a fresh one would be after its
    // parameters were declared, and no one else can see it.
    if (definingScope_ && spareScopes_.size() < kMaximumSpareScopes &&
        callScope->parentScope() == definingScope_ &&
        APMPScope::DropParametersForReuse(callScope, parameters_)) {
      spareScopes_.push_back(std::move(callScope));
      if (spareScopes_.size() > sparePeak_) chargeSpareScopes();
    }
    if (callScope) callScope.reset();  // Not kept: released here. (Kept: nothing left to drop.)
  }
  // True for a plain script function, whose invokeWithArguments() is this class's own. (The
  // answer is kept after the first question: comparing the dynamic type reads the type's record
  // through the object's table, three dependent loads on every call.)
  bool isScriptFunction() const {
    if (scriptFunction_ == Known::kUnknown) {
      scriptFunction_ = typeid(*this) == typeid(APMPFunctionValue) ? Known::kYes : Known::kNo;
    }
    return scriptFunction_ == Known::kYes;
  }

  // Its name, NaN, true.
  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  // The property-call rule of APMPPropertyHolder, else the base.
  APMPValueRef applyWithName(const std::u16string& name, const APMPValueList& arguments,
                             const APMPScopeRef& scope, APMPError* error) override;

  void mark(APMPMarker& marker) override;
  void sweep() override;

 protected:
  // The same object, or a non-empty name equal to the other's.
  bool isEqualAtDepth(const APMPRuntimeValue& other, int depth) const override;

 private:
  const std::u16string functionName_;
  std::vector<std::u16string> parameters_;
  // The shape of this function's call scopes (APMPPropertyMap::shape()).
  const uint64_t parameterShape_ = APMPPropertyMap::NewShape();
  APMPValueList statements_;
  APMPScopeRef definingScope_;
  enum class Known : uint8_t { kUnknown, kYes, kNo };
  mutable Known scriptFunction_ = Known::kUnknown;  // isScriptFunction(), once asked.
  // The call: its scope gets the arguments from `taken` when given (moved), else from `arguments`.
  APMPValueRef call(const APMPValueRef* const* arguments, APMPValueRef* taken, size_t count,
                    APMPError* error);
  // beginCall() when no scope is kept: a new one.
  APMPScopeRef beginCallInNewScope(APMPValueRef* taken, size_t count);
  // Charges the kept scopes after their count reached a new peak.
  void chargeSpareScopes();

  // Scopes of ended calls that nothing else kept, each holding only the parameter names, for the
  // next calls (a loop or a recursion makes one scope per level instead of one per call). Their
  // parent is definingScope_.
  std::vector<APMPScopeRef> spareScopes_;
  static constexpr size_t kMaximumSpareScopes = 32;
  // The most scopes kept at once, charged to the memory account as small maps of the parameters
  // (the count only grows, up to kMaximumSpareScopes, until a sweep drops them).
  size_t sparePeak_ = 0;
  APMPMemoryTicket spareTicket_;
};
