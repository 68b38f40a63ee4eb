#include "analytics/script/event_editing/event_editing.h"

#include "analytics/proto/field_accessors.h"
#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/script/event_editing/editing_callback_handler.h"
#include "analytics/script/event_editing/editing_error.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/event_editing/event_native_functions.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/map_value.h"
#include "platform/foundation/text.h"

namespace {

bool Fail(fnd::Error* out, APMPError& error) {
  if (out && error) *out = std::move(*error);
  return false;
}

std::vector<std::shared_ptr<APMPBRuntimeEntity>> Entities(const NANOMessageBase& message,
                                                          int32_t position) {
  std::vector<std::shared_ptr<APMPBRuntimeEntity>> entities;
  std::optional<fnd::Array> items =
      NANOGetArray(&message, position, &APMPBRuntimeEntity::messageClass());
  if (!items) return entities;
  for (const auto& item : *items) {
    if (auto entity = item.recordAs<APMPBRuntimeEntity>()) entities.push_back(std::move(entity));
  }
  return entities;
}

// Ends the runtime's event (APMPRuntime::endEvent()) when the call that runs it returns, whichever
// way it does.
class EventEnd {
 public:
  explicit EventEnd(APMPRuntime& runtime) : runtime_(runtime) {}
  ~EventEnd() { runtime_.endEvent(); }
  EventEnd(const EventEnd&) = delete;
  EventEnd& operator=(const EventEnd&) = delete;

 private:
  APMPRuntime& runtime_;
};

}  // namespace

APMPEventEditing::APMPEventEditing() : APMPEventEditing(std::make_unique<APMPRuntime>()) {}

APMPEventEditing::APMPEventEditing(std::unique_ptr<APMPRuntime> runtime)
    : runtime_(runtime ? std::move(runtime) : std::make_unique<APMPRuntime>()),
      eventContext_(std::make_shared<APMPEventContext>()),
      callbackHandler_(APMPMakeRef<APMPEditingCallbackHandler>()) {
  runtime_->addGarbageCollectionRoot(callbackHandler_);
  APMPWeakRef<APMPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(
      [handler] { return APMPMakeRef<APMPRegisterCallbackNativeFunctionValue>(handler); },
      APMPEModuleRegisterCallback);
  std::shared_ptr<APMPEventContext> context = eventContext_;
  runtime_->setModuleCreator([context] { return APMPMakeRef<APMPEventLogger>(context); },
                             APMPEModuleEventLogger);
}

APMPEventEditing::~APMPEventEditing() {
  callbackHandler_->removeAllCallbacks();
  runtime_.reset();
}

void APMPEventEditing::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  runtime_->setModuleCreator(std::move(creator), name);
}

bool APMPEventEditing::loadProgram(const APMPBProgram& program, fnd::Error* out) {
  APMPMemoryAccount::Activation activation(runtime_->memoryAccount());
  const EventEnd end(*runtime_);
  APMPError error;
  APMPValueRef result =
      runtime_->executeStatements(Entities(program, APMPBProgram::kEntities), &error);
  if (error) return Fail(out, error);
  if (result->isControl()) {
    APMPESetError(&error, APMPEErrorCodeProgramEndedInControl);
    return Fail(out, error);
  }
  if (auto activities = NANOGetMessage<APMPBOgtActivities>(&program, APMPBProgram::kActivities)) {
    std::optional<fnd::Array> items = NANOGetArray(
        activities.get(), APMPBOgtActivities::kActivities, &APMPBOgtActivity::messageClass());
    for (const auto& item : items.value_or(fnd::Array())) {
      auto activity = item.recordAs<APMPBOgtActivity>();
      if (activity && !loadActivityData(*activity, out)) return false;
    }
  }
  runtime_->collectGarbage();
  if (keepsTooMuch()) {
    giveUp();
    APMPSetError(&error, APMPErrorCodeInstructionLimit);
    return Fail(out, error);
  }
  return true;
}

bool APMPEventEditing::loadActivityData(const APMPBOgtActivity& activity, fnd::Error* out) {
  std::string name = NANOGetString(&activity, APMPBOgtActivity::kName).value_or(std::string());
  for (const auto& entity : Entities(activity, APMPBOgtActivity::kEntities)) {
    APMPError error;
    APMPValueRef result = runtime_->executeStatements({entity}, &error);
    if (error) return Fail(out, error);
    auto rule = APMPCast<APMPMapValue>(result);
    if (!rule) {
      APMPESetError(&error, APMPEErrorCodeActivityDataNotAMap);
      return Fail(out, error);
    }
    if (!registerRuleWithName(name, rule, out)) return false;
  }
  return true;
}

bool APMPEventEditing::registerRuleWithName(const std::string& name,
                                            const APMPRef<APMPMapValue>& rule, fnd::Error* out) {
  APMPMemoryAccount::Activation activation(runtime_->memoryAccount());
  APMPScopeRef scope = runtime_->getRunScope();
  APMPError error;
  auto function = APMPCast<APMPFunctionValue>(scope->valueForName(fnd::ToUTF16(name)));
  if (!function) {
    APMPESetError(&error, APMPEErrorCodeActivityNotAFunction);
    return Fail(out, error);
  }
  function->invokeWithArguments({rule}, scope, &error);
  if (error) return Fail(out, error);
  return true;
}

bool APMPEventEditing::handleEvent(const APMPEvent& event, fnd::Error* out) {
  eventContext_->setInputEvent(event);
  APMPError error;
  // The collection after the callbacks is the event's work too, within its CPU budget: a program
  // that makes garbage as fast as it can must not make the event run past the backstop by what it
  // leaves to free. When the budget ends it first, the rest waits for the next event, which
  // collects before its callbacks run. What the program keeps is judged after every whole
  // collection, the event failed or not: a failing event keeps what it stored as well.
  APMPMemoryAccount::Activation activation(runtime_->memoryAccount());
  runtime_->resetInstructionCount();
  const EventEnd end(*runtime_);
  APMPObjectManager& objects = runtime_->objectManager();
  if (gaveUp_) {
    // A program given up fails at once; what it still holds is freed within these events' budgets.
    if (uncollected_) uncollected_ = !objects.collectGarbageWithinBudget();
    APMPSetError(&error, APMPErrorCodeInstructionLimit);
    return Fail(out, error);
  }
  bool keptTooMuch = false;
  bool uncollected = uncollected_;
  if (uncollected) {
    uncollected = !objects.collectGarbageWithinBudget();
    keptTooMuch = !uncollected && keepsTooMuch();
    // The whole budget went on what the last event left, or the program keeps too much.
    if (uncollected || keptTooMuch) APMPSetError(&error, APMPErrorCodeInstructionLimit);
  }
  if (!error) {
    APMPScopeRef scope = runtime_->getRunScope();
    callbackHandler_->triggerCallbacksWithScope(scope, eventContext_, &error);
  }
  // What the events hold is the engine's from here on, not what the program keeps.
  eventContext_->releaseStoredBytes();
  if (!uncollected && !keptTooMuch) {
    uncollected = !objects.collectGarbageWithinBudget();
    keptTooMuch = !uncollected && keepsTooMuch();
  }
  uncollected_ = uncollected;
  if (keptTooMuch) {
    // What the program keeps between events has outgrown its bound: it would only grow further.
    // The program is given up and its memory freed, within this event's budget and, for what that
    // leaves, the budgets of the events after it; this and every later event fail (this one with
    // its own error when it had one).
    giveUp();
    if (!error) APMPSetError(&error, APMPErrorCodeInstructionLimit);
  }
  if (error) return Fail(out, error);
  return hasEdits() || hasCreatedEvents();
}

bool APMPEventEditing::keepsTooMuch() const {
  return runtime_->memoryAccount()->liveBytes() > APMPMaximumRuntimeMemory;
}

void APMPEventEditing::giveUp() {
  gaveUp_ = true;
  callbackHandler_->removeAllCallbacks();
  runtime_->globalScope()->removeAllValues();
  uncollected_ = !runtime_->objectManager().collectGarbageWithinBudget();
}

bool APMPEventEditing::hasEdits() const {
  return !eventContext_->outputEvent().isEqualToEvent(eventContext_->inputEvent());
}

bool APMPEventEditing::hasCreatedEvents() const { return !eventContext_->eventsToLog().empty(); }
