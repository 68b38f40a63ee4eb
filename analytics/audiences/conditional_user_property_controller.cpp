/*
 * Sets, clears and queries conditional user properties, which become real user properties either
 * at once or when a named trigger event is seen. The public request methods validate input on the
 * caller's thread and schedule the work on the engine's worker queue. The worker-queue methods
 * then read and write the database inside one performTransaction call each. Events that follow
 * from a change (triggered, cleared, timed out or expired) are collected inside the transaction
 * but written only after it commits. The engine is fetched again on every call, either from the
 * environment's provider or from the process-wide slot, so a disabled or replaced engine takes
 * effect right away.
 */
#include "analytics/audiences/conditional_user_property_controller.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "analytics/audiences/conditional_user_property_validation.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/storage/database.h"
#include "platform/dispatch/annotated_mutex.h"

namespace {

ZIVMonitor& Monitor() { return *ZIVMonitor::sharedMonitor(); }

// An error counts as set when it has a nonzero code or a non-empty domain. This tells a database
// call that found nothing apart from one that failed.
bool Failed(const fnd::Error& error) { return error.code() != 0 || !error.domain().empty(); }

// A heap-allocated static that is never deleted. Every access to the installed engine goes through
// the Guarded wrapper's get and set.
dispatch::Guarded<std::shared_ptr<ZIVConditionalUserPropertyEngine>>& InstalledEngine() {
  static auto* slot = new dispatch::Guarded<std::shared_ptr<ZIVConditionalUserPropertyEngine>>;
  return *slot;
}

// A null value becomes an empty Value, so the log line still has its slot.
fnd::Value ValueContext(const ZIVValuePtr& value) {
  return value ? fnd::Value(value->description()) : fnd::Value();
}

}  // namespace

void ZIVConditionalUserPropertySetEngine(std::shared_ptr<ZIVConditionalUserPropertyEngine> engine) {
  InstalledEngine().set(std::move(engine));
}

std::shared_ptr<ZIVConditionalUserPropertyEngine> ZIVConditionalUserPropertyCurrentEngine() {
  return InstalledEngine().get();
}

// ---- Construction.

const std::shared_ptr<ZIVConditionalUserPropertyController>&
ZIVConditionalUserPropertyController::sharedInstance() {
  // Never destroyed: requests may still be queued on the worker queue at exit.
  static auto* instance = new std::shared_ptr<ZIVConditionalUserPropertyController>(create());
  return *instance;
}

// The controller is always owned by a shared_ptr. The request methods rely on this when they take
// weak_from_this for their scheduled blocks.
std::shared_ptr<ZIVConditionalUserPropertyController> ZIVConditionalUserPropertyController::create(
    Environment environment) {
  return std::shared_ptr<ZIVConditionalUserPropertyController>(
      new ZIVConditionalUserPropertyController(std::move(environment)));
}

ZIVConditionalUserPropertyController::ZIVConditionalUserPropertyController(Environment environment)
    : environment_(std::move(environment)) {}

double ZIVConditionalUserPropertyController::now() const {
  // The environment's clock, when one is given, makes timestamps controllable. Otherwise the
  // current dispatch clock is used.
  return environment_.clock ? environment_.clock->wallTime()
                            : dispatch::Clock::current()->wallTime();
}

std::shared_ptr<ZIVConditionalUserPropertyEngine> ZIVConditionalUserPropertyController::engine()
    const {
  // The provider is called on every use rather than cached, so engine changes are seen by later
  // calls.
  return environment_.engine ? environment_.engine() : ZIVConditionalUserPropertyCurrentEngine();
}

std::shared_ptr<ZIVEvent> ZIVConditionalUserPropertyController::eventFromRecordEvent(
    const std::shared_ptr<ZIVEvent>& event, const std::string& origin, double timestamp) {
  // A null stored event gives null. Callers use this to skip properties that have no event of that
  // kind.
  if (!event) return nullptr;
  // Only the name and parameters are taken from the stored event. The origin and timestamp come
  // from the property and from the moment of the change.
  return ZIVEvent::initWithOrigin(origin, false, event->name(), timestamp, 0, event->parameters());
}

// ---- Requests.

void ZIVConditionalUserPropertyController::setConditionalUserProperty(const Property& property,
                                                                      const std::string& name) {
  if (!property) {
    Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 11002,
                           "Cannot set nil conditional user property");
    return;
  }
  // The request works on its own copy, so the caller's object is never changed and the queued
  // block does not share state with the caller.
  auto copy = std::make_shared<ZIVConditionalUserProperty>(*property);
  copy->name = name;
  // Validation runs after `name` is applied, so the name passed in here is the one that gets
  // checked.
  if (!ZIVIsValidConditionalUserProperty(*copy)) return;
  // The creation time is taken on the caller's thread at request time, not when the worker queue
  // gets to it.
  copy->creationTimestamp = now();
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVScheduler> scheduler = host ? host->scheduler() : nullptr;
  // A missing engine or scheduler is treated as analytics being disabled, and the request is
  // dropped.
  if (!scheduler) {
    Monitor().logWithLevel(ZIVLogLevel::kWarning, 11007,
                           "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  std::weak_ptr<ZIVConditionalUserPropertyController> weakSelf = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "ZIVConditionalUserPropertyController:88", [weakSelf, copy] {
        auto self = weakSelf.lock();
        if (!self) return;
        // A property without a value is a removal request, so one entry point serves both set and
        // remove.
        if (copy->value) {
          self->setConditionalUserPropertyOnWorkerQueue(copy);
        } else {
          self->removeConditionalUserPropertyOnWorkerQueue(copy);
        }
      });
}

void ZIVConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<ZIVEvent>& clearEvent, const fnd::Value& name) {
  if (!ZIVDataTypeValidator::isValidConditionalUserPropertyName(name)) return;
  // The removal needs only the name and the event to emit. The stored record supplies the origin
  // when the clear event is built.
  auto property = std::make_shared<ZIVConditionalUserProperty>();
  property->name = name.asString();
  property->expiredEvent = clearEvent;
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVScheduler> scheduler = host ? host->scheduler() : nullptr;
  if (!scheduler) {
    Monitor().logWithLevel(ZIVLogLevel::kWarning, 11015,
                           "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  std::weak_ptr<ZIVConditionalUserPropertyController> weakSelf = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "ZIVConditionalUserPropertyController:113", [weakSelf, property] {
        if (auto self = weakSelf.lock()) {
          self->removeConditionalUserPropertyOnWorkerQueue(property);
        }
      });
}

std::optional<std::vector<ZIVConditionalUserPropertyController::Property>>
ZIVConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const fnd::Value& namePrefix, const fnd::Value& origin) {
  // Null is accepted for both filters and means "no filter", which becomes an empty string below.
  // Any other non-string value is rejected before anything is scheduled.
  if (!namePrefix.isNull() && !namePrefix.isString()) {
    Monitor().logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 11003,
        "Cannot query for conditional user properties. Name prefix is not a string. Class",
        fnd::Value(ZIVClassNameOfObject(namePrefix)));
    return std::nullopt;
  }
  if (!origin.isNull() && !origin.isString()) {
    Monitor().logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 11004,
        "Cannot query for conditional user properties. Origin is not a string. Class",
        fnd::Value(ZIVClassNameOfObject(origin)));
    return std::nullopt;
  }
  const std::string prefix = namePrefix.isString() ? namePrefix.asString() : std::string();
  const std::string originText = origin.isString() ? origin.asString() : std::string();

  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVScheduler> scheduler = host ? host->scheduler() : nullptr;
  if (!scheduler) {
    Monitor().logWithLevel(ZIVLogLevel::kWarning, 11005,
                           "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }

  // The answer is shared with the block, which may finish after the caller stopped waiting.
  struct Answer {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::vector<Property>> properties;
  };
  auto answer = std::make_shared<Answer>();
  // The block holds the engine only weakly, so a queued query does not keep a shut-down engine
  // alive. If the engine is gone by the time the block runs, it reports disabled.
  std::weak_ptr<ZIVConditionalUserPropertyEngine> weakHost = host;
  auto block = [answer, weakHost, prefix, originText, origin, namePrefix] {
    std::optional<std::vector<Property>> properties;
    auto engine = weakHost.lock();
    if (!engine || !engine->isEnabled()) {
      Monitor().logWithLevel(ZIVLogLevel::kWarning, 11005,
                             "Cannot query for conditional user properties. Analytics is disabled");
    } else if (auto database = engine->database()) {
      fnd::Error error;
      auto found = database->conditionalUserPropertiesWithPrefix(prefix, originText, &error);
      // A query that returns nothing without an error gives an empty vector. Only a real failure
      // gives nullopt.
      if (!found && Failed(error)) {
        Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 11006,
                               "Cannot query for conditional user properties. Name prefix, origin, "
                               "error",
                               namePrefix, origin, ZIVErrorContext(error));
      } else {
        properties = found.value_or(std::vector<Property>());
      }
    }
    // The result is published under the mutex, and `finished` is set before the notify, so the
    // waiter's predicate sees a complete answer.
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->properties = std::move(properties);
    answer->finished = true;
    answer->done.notify_all();
  };
  // A query from the worker queue itself could not be served while it waits: run it here.
  if (scheduler->workerQueue() && scheduler->workerQueue()->isCurrent()) {
    block();
    return answer->properties;
  }
  scheduler->scheduleOnWorkerQueueBlockID("ZIVConditionalUserPropertyController:161", block);
  std::unique_lock<std::mutex> lock(answer->mu);
  const auto timeout = std::chrono::duration<double>(environment_.queryTimeout);
  // On timeout the caller gets nullopt. The block still runs later and writes into the shared
  // Answer, which it keeps alive.
  if (!answer->done.wait_for(lock, timeout, [&] { return answer->finished; })) return std::nullopt;
  return answer->properties;
}

// ---- Worker queue.

void ZIVConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const Property& property) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  // The enabled check is repeated on the worker queue because the engine may have been disabled
  // since the request was scheduled.
  if (!host || !host->isEnabled() || !database) {
    Monitor().logWithLevel(ZIVLogLevel::kWarning, 11007,
                           "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 11008,
                           "Cannot set nil conditional user property on worker queue");
    return;
  }
  const fnd::Value name(property->name);
  std::shared_ptr<ZIVEvent> triggeredEvent;
  const bool committed = database->performTransaction([&]() {
    triggeredEvent = nullptr;
    fnd::Error error;
    auto stored = database->conditionalUserPropertyWithName(property->name, &error);
    if (!stored && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 11009,
                             "Cannot query conditional user property. Name, origin, error", name,
                             fnd::Value(property->origin), ZIVErrorContext(error));
      return false;
    }
    // A different origin is only logged. When the stored record is active, its origin is kept
    // below.
    if (stored && stored->origin != property->origin) {
      Monitor().logWithLevel(
          ZIVLogLevel::kSilentMonitoredWarning, 11010,
          "Updating a conditional user property with different origin. Name, origin, saved origin",
          name, fnd::Value(property->origin), fnd::Value(stored->origin));
    }
    ZIVConditionalUserProperty record = *property;
    const bool storedActive = stored && stored->active;
    bool becameActive = false;
    // An already active record keeps its origin, timing and trigger data, and only the remaining
    // fields come from the request. An inactive record with no trigger event name becomes active
    // now, triggered at its creation time. An inactive record with a trigger name is stored
    // inactive until that event arrives.
    if (storedActive) {
      record.origin = stored->origin;
      record.creationTimestamp = stored->creationTimestamp;
      record.triggerEventName = stored->triggerEventName;
      record.triggeredEvent = stored->triggeredEvent;
      record.triggerTimeout = stored->triggerTimeout;
    } else if (record.triggerEventName.empty()) {
      record.active = true;
      record.triggeredTimestamp = record.creationTimestamp;
      becameActive = true;
    }
    if (record.active) {
      auto attribute = ZIVUserAttribute::initWithOrigin(record.origin, record.name, record.value,
                                                        record.triggeredTimestamp);
      fnd::Error writeError;
      // A failed user-attribute write is only logged and does not roll back the transaction. The
      // record is still stored.
      if (!database->updateUserAttribute(attribute, &writeError)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kMonitoredError, 11011,
            "Cannot update user property from conditional user property. Name, origin, error", name,
            fnd::Value(record.origin), ZIVErrorContext(writeError));
      } else {
        Monitor().logWithLevel(ZIVLogLevel::kDebug, 11012, "User property updated. Name, origin",
                               name, fnd::Value(record.origin));
      }
      // Only a record that became active in this call emits its triggered event. An update to an
      // already active record emits nothing.
      if (becameActive) {
        triggeredEvent =
            eventFromRecordEvent(record.triggeredEvent, record.origin, record.triggeredTimestamp);
      }
    }
    // Applied after the attribute step, so the stored record stays active and keeps its original
    // triggered time.
    if (storedActive) {
      record.active = true;
      record.triggeredTimestamp = stored->triggeredTimestamp;
    }
    fnd::Error storeError;
    if (!database->updateConditionalUserProperty(record, &storeError)) {
      Monitor().logWithLevel(
          ZIVLogLevel::kMonitoredError, 11014,
          "Cannot insert user property from conditional user property. Name, origin, error", name,
          fnd::Value(record.origin), ZIVErrorContext(storeError));
      // Roll back, so that the user property written above does not outlive its record.
      return false;
    }
    Monitor().logWithLevel(ZIVLogLevel::kDebug, 11013,
                           "Conditional user property added. Name, origin", name,
                           fnd::Value(record.origin));
    return true;
  });
  // The event is written only after commit, so a rolled-back change never emits an event.
  if (committed && triggeredEvent) host->writeEventOnWorkerQueue(triggeredEvent);
}

void ZIVConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const Property& property) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "removeConditionalUserPropertyOnWorkerQueue:");
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  if (!host || !host->isEnabled() || !database) {
    Monitor().logWithLevel(ZIVLogLevel::kWarning, 11015,
                           "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    Monitor().logWithLevel(ZIVLogLevel::kError, 11016,
                           "Cannot remove nil conditional user property on worker queue");
    return;
  }
  const fnd::Value name(property->name);
  const fnd::Value origin(property->origin);
  std::shared_ptr<ZIVEvent> clearEvent;
  const bool committed = database->performTransaction([&]() {
    clearEvent = nullptr;
    fnd::Error error;
    auto stored = database->conditionalUserPropertyWithName(property->name, &error);
    if (!stored && Failed(error)) {
      Monitor().logWithLevel(
          ZIVLogLevel::kMonitoredError, 11017,
          "Cannot query conditional user property to remove. Name, origin, error", name, origin,
          ZIVErrorContext(error));
      return false;
    }
    // A missing record is not a failure. The transaction commits with nothing changed and no clear
    // event.
    if (!stored) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 11018,
                             "Cannot remove nonexistent conditional user property. Name, origin",
                             name, origin);
      return true;
    }
    error = fnd::Error();
    if (!database->deleteConditionalUserPropertyWithName(property->name, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 11019,
                             "Cannot delete conditional user property. Name, origin, error", name,
                             origin, ZIVErrorContext(error));
      return false;
    }
    // Only an active record has a user property behind it, so only then is the attribute deleted
    // as well.
    if (stored->active) {
      error = fnd::Error();
      if (!database->deleteUserAttributeWithName(property->name, &error) && Failed(error)) {
        Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 11020,
                               "Cannot remove conditional user property. Failed to delete the user "
                               "property. Name, origin, error",
                               name, origin, ZIVErrorContext(error));
        return false;
      }
    }
    // The clear event takes its origin from the stored record, not from the request, and is
    // stamped with the current time.
    clearEvent = eventFromRecordEvent(property->expiredEvent, stored->origin, now());
    return true;
  });
  if (committed && clearEvent) host->writeEventOnWorkerQueue(clearEvent);
}

std::optional<ZIVConditionalUserPropertyController::Events>
ZIVConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<ZIVEvent>& event) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 10000,
                           "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  if (!database) return std::nullopt;
  Events timedOut;
  Events expired;
  std::optional<Events> triggered;
  // Timed-out, expired and triggered updates share one transaction, so a failure in any of them
  // rolls back all three.
  const bool committed = database->performTransaction([&]() {
    timedOut.clear();
    expired.clear();
    triggered.reset();
    if (!removeTimedOutCUPWithTimedOutEvents(&timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(&expired)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    // An empty list counts as success here. Only nullopt from the trigger step rolls back.
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // Timed-out and expired events are written here after commit. Triggered events are instead
  // returned for the caller to handle.
  for (const auto& written : timedOut) host->writeFilteredEventOnWorkerQueue(written);
  for (const auto& written : expired) host->writeFilteredEventOnWorkerQueue(written);
  return triggered;
}

bool ZIVConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    Events* timedOutEvents) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  if (!database) return false;
  fnd::Error error;
  auto properties = database->timedOutConditionalUserPropertiesWithError(&error);
  if (!properties && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10001,
                           "Cannot fetch timed out conditional user properties. Error",
                           ZIVErrorContext(error));
    return false;
  }
  // No list and no error means nothing has timed out.
  if (!properties) return true;
  for (const auto& property : *properties) {
    const fnd::Value name(property->name);
    Monitor().logWithLevel(ZIVLogLevel::kDebug, 10002,
                           "Conditional user property has timed out. Name", name);
    error = fnd::Error();
    // Only the record is deleted here. No user attribute is removed for a timed-out property.
    if (!database->deleteConditionalUserPropertyWithName(property->name, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10003,
                             "Cannot delete timed out condition user property. Name, error", name,
                             ZIVErrorContext(error));
      return false;
    }
    if (auto event = eventFromRecordEvent(property->timedOutEvent, property->origin, now())) {
      // A null output pointer drops the events, while the records are still deleted.
      if (timedOutEvents) timedOutEvents->push_back(std::move(event));
    }
  }
  return true;
}

bool ZIVConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(
    Events* expiredEvents) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  if (!database) return false;
  fnd::Error error;
  auto properties = database->expiredConditionalUserPropertiesWithError(&error);
  if (!properties && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10004,
                           "Cannot fetch expired conditional user properties. Error",
                           ZIVErrorContext(error));
    return false;
  }
  if (!properties) return true;
  for (const auto& property : *properties) {
    const fnd::Value name(property->name);
    Monitor().logWithLevel(
        ZIVLogLevel::kDebug, 10005, "Conditional user property has expired. Name, expired event",
        name, property->expiredEvent ? fnd::Value(property->expiredEvent->name()) : fnd::Value());
    error = fnd::Error();
    // The user attribute is deleted before the record. A failure at either step returns false and
    // lets the caller's transaction roll back.
    if (!database->deleteUserAttributeWithName(property->name, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10006,
                             "Cannot remove conditional user property. Failed to delete the user "
                             "property. Name, origin, error",
                             name, fnd::Value(property->origin), ZIVErrorContext(error));
      return false;
    }
    error = fnd::Error();
    if (!database->deleteConditionalUserPropertyWithName(property->name, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10007,
                             "Cannot delete expired condition user property. Name, error", name,
                             ZIVErrorContext(error));
      return false;
    }
    if (auto event = eventFromRecordEvent(property->expiredEvent, property->origin, now())) {
      if (expiredEvents) expiredEvents->push_back(std::move(event));
    }
  }
  return true;
}

std::optional<ZIVConditionalUserPropertyController::Events>
ZIVConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  std::shared_ptr<ZIVConditionalUserPropertyEngine> host = engine();
  std::shared_ptr<ZIVDatabase> database = host ? host->database() : nullptr;
  if (!database) return std::nullopt;
  auto fetch = [&](const std::string& name) -> std::optional<std::vector<Property>> {
    fnd::Error error;
    auto found = database->triggeredConditionalUserPropertiesWithEventName(name, &error);
    if (!found && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10008,
                             "Cannot fetch triggering conditional user properties. Event name, "
                             "error",
                             fnd::Value(name), ZIVErrorContext(error));
      return std::nullopt;
    }
    return found.value_or(std::vector<Property>());
  };
  std::optional<std::vector<Property>> properties = fetch(eventName);
  if (!properties) return std::nullopt;
  // When the name matches nothing, the lookup is retried under the internal name mapped from this
  // public name. A failed retry aborts the update.
  if (properties->empty()) {
    const fnd::Value* internal =
        ZIVInternalEventNamesByPublicEventNames().find(fnd::Value(eventName));
    if (internal && internal->isString()) {
      properties = fetch(internal->asString());
      if (!properties) return std::nullopt;
    }
  }

  Events triggered;
  for (const auto& property : *properties) {
    // One timestamp per property is shared by its user attribute, its triggered event and its
    // record's triggered time, so all three agree.
    const double timestamp = now();
    const fnd::Value name(property->name);
    const fnd::Value origin(property->origin);
    auto attribute = ZIVUserAttribute::initWithOrigin(property->origin, property->name,
                                                      property->value, timestamp);
    fnd::Error error;
    // As in the set path, a failed attribute write is only logged, and the record is still marked
    // active below.
    if (!database->updateUserAttribute(attribute, &error)) {
      Monitor().logWithLevel(
          ZIVLogLevel::kMonitoredError, 10009,
          "Cannot update user property from conditional user property. Name, origin, error", name,
          origin, ZIVErrorContext(error));
    } else {
      Monitor().logWithLevel(ZIVLogLevel::kDebug, 10010,
                             "User property updated. Name, origin, value", name, origin,
                             ValueContext(property->value));
    }
    if (auto event = eventFromRecordEvent(property->triggeredEvent, property->origin, timestamp)) {
      triggered.push_back(std::move(event));
    }
    ZIVConditionalUserProperty record = *property;
    record.active = true;
    record.triggeredTimestamp = timestamp;
    error = fnd::Error();
    if (!database->updateConditionalUserProperty(record, &error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 10011,
                             "Cannot update conditional user property. Name, origin, error", name,
                             origin, ZIVErrorContext(error));
      // A failed record update returns nullopt, which discards the events collected so far and
      // makes processEventOnWorkerQueue roll back its transaction.
      return std::nullopt;
    }
  }
  return triggered;
}
