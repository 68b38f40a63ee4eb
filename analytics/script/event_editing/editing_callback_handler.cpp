/*
 * Keeps the edit and create callbacks of event editing, each kind in a map ordered by priority
 * key, with both maps together capped at APMPEMaxRules. For each event, triggering runs every edit
 * callback in key order, then every create callback, on one shared event object. Each edit
 * callback's changes to the output event are undone when it fails or returns the error or unknown
 * code. The first callback that sets an error stops the whole trigger. mark() keeps the registered
 * callbacks reachable for the collector, and destruction hands them to the release queue.
 */
#include "analytics/script/event_editing/editing_callback_handler.h"

#include <vector>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/event_editing/editing_error.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/event_editing/event_native_functions.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/scope.h"

APMPEditingCallbackHandler::~APMPEditingCallbackHandler() { removeAllCallbacks(); }

void APMPEditingCallbackHandler::removeAllCallbacks() {
  // The maps are moved out and then cleared, because a moved-from map is valid but its contents
  // are unspecified; only then are the callbacks released.
  auto edits = std::move(editCallbackMap_);
  auto creates = std::move(createCallbackMap_);
  editCallbackMap_.clear();
  createCallbackMap_.clear();
  for (auto& entry : edits) APMPReleaseLater(std::move(entry.second));
  for (auto& entry : creates) APMPReleaseLater(std::move(entry.second));
}

bool APMPEditingCallbackHandler::registerWithPriority(int32_t priority,
                                                      APMPRef<APMPFunctionValue> callback,
                                                      const std::u16string& ruleType,
                                                      APMPError* error) {
  // The cap counts both kinds together; at the cap the callback is not stored and the call fails
  // with too-many-callbacks.
  if (editCallbackMap_.size() + createCallbackMap_.size() >= static_cast<size_t>(APMPEMaxRules)) {
    return APMPESetError(error, APMPEErrorCodeTooManyCallbacks);
  }
  if (ruleType == APMPECallbackTypeCreate) {
    addCallback(std::move(callback), createCallbackMap_, priority);
  } else if (ruleType == APMPECallbackTypeEdit) {
    addCallback(std::move(callback), editCallbackMap_, priority);
  } else {
    return APMPESetError(error, APMPEErrorCodeUnknownCallbackType);
  }
  return true;
}

void APMPEditingCallbackHandler::addCallback(APMPRef<APMPFunctionValue> callback,
                                             std::map<int64_t, APMPRef<APMPFunctionValue>>& map,
                                             int64_t priority) {
  int64_t key = priority;
  // A taken priority moves past the highest key. With keys {1, 5}, a second priority 1 gets key 6,
  // so it runs after every callback already stored.
  if (map.count(key)) key = map.rbegin()->first + 1;
  map[key] = std::move(callback);
}

int32_t APMPEditingCallbackHandler::invokeCallbackWithScope(
    const APMPScopeRef& scope, const APMPRef<APMPFunctionValue>& callback,
    const APMPValueRef& eventHandler, APMPError* error) {
  APMPValueRef result = callback->invokeWithArguments({eventHandler}, scope, error);
  if (*error) return APMPECallbackError;
  // A number result is converted with APMPToInt32; any other result counts as unknown.
  if (auto number = APMPCast<APMPNumberValue>(result)) return APMPToInt32(number->value());
  return APMPECallbackUnknown;
}

bool APMPEditingCallbackHandler::triggerCallbacksWithScope(
    const APMPScopeRef& scope, const std::shared_ptr<APMPEventContext>& context, APMPError* error) {
  auto eventObject = APMPMakeRef<APMPEventNativeFunctions>(context);
  // Scripts may hang values on the event object; the collector empties it once unreachable.
  if (auto manager = scope->objectManager()) manager->addObject(eventObject);
  // Callbacks may register further callbacks while they run; those run from the next event on.
  std::vector<APMPRef<APMPFunctionValue>> edits;
  // Callbacks are copied before any of them runs, so the maps can change during the loops without
  // affecting this event.
  for (const auto& entry : editCallbackMap_) edits.push_back(entry.second);
  std::vector<APMPRef<APMPFunctionValue>> creates;
  for (const auto& entry : createCallbackMap_) creates.push_back(entry.second);

  for (const auto& callback : edits) {
    // The snapshot is taken before each callback, so a restore undoes only that callback's changes
    // and keeps the earlier ones.
    APMPEvent snapshot = context->outputEvent();
    APMPError callbackError;
    int32_t result = invokeCallbackWithScope(scope, callback, eventObject, &callbackError);
    if (callbackError) {
      // On an error the output event is restored and the remaining edit and create callbacks are
      // skipped; with a null error pointer the error is dropped, but false is still returned.
      context->setOutputEvent(snapshot);
      if (error) *error = std::move(callbackError);
      return false;
    }
    // A callback that ran but returned the error or unknown code loses its edits, and the next
    // callbacks still run.
    if (result == APMPECallbackError || result == APMPECallbackUnknown) {
      context->setOutputEvent(snapshot);
    }
  }
  for (const auto& callback : creates) {
    APMPError callbackError;
    // The results of create callbacks are ignored, and their changes to the output event are never
    // undone.
    invokeCallbackWithScope(scope, callback, eventObject, &callbackError);
    if (callbackError) {
      if (error) *error = std::move(callbackError);
      return false;
    }
  }
  return true;
}

void APMPEditingCallbackHandler::mark(APMPMarker& marker) {
  for (const auto& entry : editCallbackMap_) marker.markValue(entry.second);
  for (const auto& entry : createCallbackMap_) marker.markValue(entry.second);
}
