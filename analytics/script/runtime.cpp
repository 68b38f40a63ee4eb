/*
 * Builds one runtime's scope tree, collector and memory account, and evaluates top-level entities
 * in the global scope. The memory account is activated during construction and during each
 * executeStatements() call, so that values made then are charged to it. resetInstructionCount()
 * starts a fresh budget and endEvent() closes that event's log allowance. Destruction first frees
 * what spent budgets deferred, with the budget ignored, and then drops the object manager, whose
 * destructor empties the values still tracked.
 */
#include "analytics/script/runtime.h"

#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime_entity_converter.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"

// globalScope_ is built from initScope_ in the initializer list, which works only because
// initScope_ is declared before it.
APMPRuntime::APMPRuntime()
    : initScope_(APMPScope::create()),
      globalScope_(initScope_->createChildScope()),
      apiProvider_(std::make_shared<APMPDynamicProvider>()),
      objectManager_(std::make_shared<APMPObjectManager>()),
      memoryAccount_(std::make_shared<APMPMemoryAccount>()) {
  memoryAccount_->setLimitScope(initScope_.get());
  // Covers the rest of the constructor, so the require function and whatever the scopes allocate
  // here are charged to this runtime's account.
  APMPMemoryAccount::Activation activation(memoryAccount_);
  objectManager_->addRoot(initScope_);
  objectManager_->addRoot(globalScope_);
  // Set on the root scope so that the factories, which look the manager up through a scope's
  // chain, track values made in any descendant scope.
  initScope_->setObjectManager(objectManager_);
  initScope_->enableInstructionCounter();
  globalScope_->addValue(APMPMakeRef<APMPRequire>(apiProvider_),
                         std::u16string(APMPFunctionNameRequire));
  apiProvider_->setModuleCreator([] { return APMPMakeRef<APMPRuntimePlatform>(); },
                                 APMPEModulePlatform);
  // Also starts the first memory budget: the program's load is the event that the first endEvent()
  // ends.
  resetInstructionCount();
}

APMPRuntime::~APMPRuntime() {
  // Everything is freed now, what a spent budget left to free first, while the values it may
  // reach still stand.
  APMPReleasesNow now;
  // With APMPReleasesNow alive the budget cannot stop this, so every deferred release is destroyed
  // here while the values it may reach still exist.
  APMPReleaseDeferred(*memoryAccount_);
  // The manager empties every value the programs made, which frees the cycles among them and
  // between them and the scopes.
  objectManager_.reset();
  memoryAccount_->setLimitScope(nullptr);
}

void APMPRuntime::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  apiProvider_->setModuleCreator(std::move(creator), name);
}

APMPValueRef APMPRuntime::executeStatements(
    const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& entities, APMPError* error) {
  APMPMemoryAccount::Activation activation(memoryAccount_);
  APMPError local;
  APMPValueRef result = APMPUndefined();
  for (const auto& entity : entities) {
    if (!entity) continue;
    APMPValueRef statement =
        APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, globalScope_, &local);
    // Evaluation runs only when conversion set no error; either error ends the loop below.
    if (!local) result = APMPEvaluator::evaluateStatement(statement, globalScope_, &local);
    if (local) {
      if (error) *error = std::move(local);
      return APMPUndefined();
    }
  }
  return result;
}

// Nothing here roots the new scope; a caller that must keep it through collections can pass it to
// addGarbageCollectionRoot().
APMPScopeRef APMPRuntime::getRunScope() const { return globalScope_->createChildScope(); }

int32_t APMPRuntime::getInstructionCount() const { return initScope_->instructionCount(); }

void APMPRuntime::resetInstructionCount() {
  initScope_->setInstructionCount(0);
  memoryAccount_->startBudget(APMPMaximumEventMemory, APMPMaximumRuntimeMemory);
}

void APMPRuntime::endEvent() { memoryAccount_->logAllowance().endEvent(); }

void APMPRuntime::addGarbageCollectionRoot(const APMPRef<APMPMarkable>& root) {
  objectManager_->addRoot(root);
}

// The full pass: it is not bounded by the CPU budget.
void APMPRuntime::collectGarbage() { objectManager_->collectGarbage(); }
