// Event entry and the event pipeline on the worker queue.
#include "analytics/engine/core/event_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_event_editing.h"
#include "analytics/engine/core/default_event_parameters.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/raw_event_writer.h"
#include "analytics/engine/core/startup_events.h"
#include "analytics/engine/core/upload_scheduling.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/value.h"
#include "analytics/proto/messages.h"
#include "analytics/script/event_editing/event.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/storage/app_metadata.h"
#include "analytics/storage/database.h"
#include "analytics/storage/database_records.h"
#include "analytics/storage/sqlite_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/flush_at_exit.h"

namespace {

bool HasError(const fnd::Error& error) { return !error.domain().empty(); }

fnd::Value FormattedName(const std::string& name) {
  return fnd::Value(ZIVFormattedEventName(fnd::Value(name)));
}

fnd::Value FormattedParameters(const ZIVEvent& event) {
  return fnd::Value(
      ZIVFormattedParametersDescription(fnd::Value(ZIVParametersAsDictionary(event.parameters()))));
}

// The parameter's value as a Foundation object (null when absent).
fnd::Value ParameterObject(const ZIVEvent& event, const std::string& name) {
  auto it = event.parameters().find(name);
  if (it == event.parameters().end() || !it->second) return fnd::Value();
  return it->second->object();
}

// Whether an event counts against the daily real-time cap: not in debug mode, not "_iap", "_f",
// "_dcu" or "_fx".
bool IsSubjectToMaxRealtimeCountPerDay(const ZIVEvent& event, bool debugMode) {
  if (debugMode) return false;
  const std::string& name = event.name();
  return name != kZIVEventInAppPurchase && name != kZIVEventFirstOpen &&
         name != kZIVEventDataControlUpload && name != kZIVEventOnDeviceConversion;
}

// Whether it counts against the daily data-control real-time cap: "_dcu" outside debug mode.
bool IsSubjectToMaxDCURealtimeCountPerDay(const ZIVEvent& event, bool debugMode) {
  return !debugMode && event.name() == kZIVEventDataControlUpload;
}

}  // namespace

bool ZIVShouldEventSkipInterceptorAndListeners(const ZIVEvent& event) {
  return event.origin() == "am" || event.name() == kZIVEventAdExposure ||
         event.name() == kZIVEventAdUnitExposure;
}

// Sets the state of the event in hand for the time of its handling: the given one, or, when none
// is given, the one already in hand (events made while handling another share its moment).
class ZIVEventPipeline::StateScope {
 public:
  StateScope(ZIVEventPipeline& pipeline, std::shared_ptr<const ZIVLoggingState> state)
      : pipeline_(pipeline), previous_(pipeline.handlingState_) {
    if (state) pipeline_.handlingState_ = std::move(state);
  }
  ~StateScope() { pipeline_.handlingState_ = std::move(previous_); }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  ZIVEventPipeline& pipeline_;
  std::shared_ptr<const ZIVLoggingState> previous_;
};

ZIVEventPipeline::ZIVEventPipeline(ZIVMeasurementContext& context,
                                   const std::vector<std::string>& safelistedEvents, Parts parts)
    : context_(context),
      safelistedEvents_(safelistedEvents.begin(), safelistedEvents.end()),
      parts_(parts) {}

// ---- Entry.

void ZIVEventPipeline::logEventWithOrigin(ZIVIncomingEvent event) {
  unstored_->acceptAtEngine(1);
  context_.schedule(
      "ZIVMeasurement:2536",
      [this, event = std::move(event)] {
        logEventOnWorkerQueueWithOrigin(event);
        // Stored (its own transaction has committed), dropped, or counted as waiting.
        unstored_->leaveEngine(1);
      },
      /*countedByCaller=*/true);
}

void ZIVEventPipeline::logEventsWithOrigin(std::vector<ZIVIncomingEvent> events,
                                           std::function<void()> handled) {
  unstored_->acceptAtEngine(static_cast<int64_t>(events.size()));
  const std::shared_ptr<dispatch::Queue>& worker = context_.scheduler()->workerQueue();
  std::lock_guard<std::mutex> lock(joinMu_);
  // Joining the waiting block keeps every order only when nothing was queued behind it since.
  if (openRun_ && openRun_->events.size() + events.size() <= kMaxEventsPerRun &&
      worker->submissionCount() == openRunSubmissions_) {
    for (ZIVIncomingEvent& event : events) openRun_->events.push_back(std::move(event));
    if (handled) openRun_->handled.push_back(std::move(handled));
    return;
  }
  auto queued = std::make_shared<QueuedRun>();
  queued->events = std::move(events);
  if (handled) queued->handled.push_back(std::move(handled));
  const uint64_t before = worker->submissionCount();
  context_.schedule(
      "ZIVMeasurement:2536", [this, queued] { handleQueuedRun(queued); },
      /*countedByCaller=*/true);
  const uint64_t after = worker->submissionCount();
  // Another thread's block may have come in line at the same time: then this one stays closed.
  if (after == before + 1) {
    openRun_ = std::move(queued);
    openRunSubmissions_ = after;
  } else {
    openRun_.reset();
  }
}

void ZIVEventPipeline::handleQueuedRun(const std::shared_ptr<QueuedRun>& queued) {
  static constexpr const char* kBlockID = "ZIVMeasurement:2536";
  std::vector<ZIVIncomingEvent> events;
  std::vector<std::function<void()>> handled;
  {
    // Taken: later calls queue a block of their own.
    std::lock_guard<std::mutex> lock(joinMu_);
    if (openRun_ == queued) openRun_.reset();
    events.swap(queued->events);
    handled.swap(queued->handled);
  }
  pendingNotifications_.emplace();
  // Once the process ends, each event commits on its own: what is finished is kept.
  if (events.size() > 1 && waiting_.empty() && context_.isEnabled() && !exit_->draining.load()) {
    beginRun(context_.database());
  }
  // The events whose count has ended: stored (committed), dropped, or counted as waiting. Those of
  // an open run count until it commits.
  size_t settled = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // Each event fails alone, as it would in a block of its own.
    try {
      logEventOnWorkerQueueWithOrigin(events[i]);
    } catch (...) {
      context_.log()->logWithLevel(
          ZIVLogLevel::kMonitoredError, 30000,
          std::string("Exception on worker queue. Block ID=") + kBlockID + ". Exception",
          ZIVCurrentExceptionContext());
    }
    finishRunIfLost();
    if (run_ && exit_->draining.load()) finishRun();
    if (!run_) {
      unstored_->leaveEngine(static_cast<int64_t>(i + 1 - settled));
      settled = i + 1;
    }
  }
  finishRun();
  unstored_->leaveEngine(static_cast<int64_t>(events.size() - settled));
  std::vector<std::shared_ptr<ZIVEvent>> notifications = std::move(*pendingNotifications_);
  pendingNotifications_.reset();
  for (const auto& event : notifications) context_.components().facade->notifyEventListeners(event);
  for (const auto& done : handled) done();
}

void ZIVEventPipeline::beginRun(const std::shared_ptr<ZIVDatabase>& db) {
  ZIVSqliteStore* store = db ? db->sqliteStore() : nullptr;
  if (!store) return;
  // Without a run the events take a transaction each, which reports its own failure.
  fnd::Error error;
  if (!store->beginRunWithError(&error)) return;
  Run run;
  run.db = db;
  run.store = store;
  run.storeSerial = store->serial();
  run.failuresThatMayPassAtStart = store->failuresThatMayPass();
  run_ = std::move(run);
}

void ZIVEventPipeline::finishRunIfLost() {
  if (!run_) return;
  ZIVSqliteStore* store = run_->db->sqliteStore();
  if (store != run_->store || store->serial() != run_->storeSerial || !store->runIsOpen()) {
    finishRun();
  }
}

void ZIVEventPipeline::finishRun() {
  if (!run_) return;
  Run run = std::move(*run_);
  run_.reset();
  ZIVSqliteStore* store = run.db->sqliteStore();
  // A store opened anew (a reset) closed the run's connection and what it held with it.
  if (store != run.store || store->serial() != run.storeSerial) return;
  fnd::Error error;
  if (store->commitRunWithError(&error)) return;
  context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 12056,
                               "Transaction failed. " + error.localizedDescription());
  if (store->failuresThatMayPass() != run.failuresThatMayPassAtStart) {
    // As one event's failure that may pass: every event of the run waits, in order.
    for (const auto& [event, state] : run.stored) {
      StateScope scope(*this, state);
      holdEventOnWorkerQueue(event);
    }
    return;
  }
  for (const auto& [event, state] : run.stored) {
    StateScope scope(*this, state);
    if (!waiting_.empty() ||
        storeFilteredEventOnWorkerQueue(run.db, event) == StoreOutcome::kMayPass) {
      holdEventOnWorkerQueue(event);
    }
  }
}

void ZIVEventPipeline::notifyListeners(const std::shared_ptr<ZIVEvent>& event) {
  if (pendingNotifications_) {
    pendingNotifications_->push_back(event);
    return;
  }
  context_.components().facade->notifyEventListeners(event);
}

void ZIVEventPipeline::logEventOnWorkerQueueWithOrigin(const ZIVIncomingEvent& incoming) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("logEventOnWorkerQueueWithOrigin");
  // The event is handled, and written, under the state it was logged in.
  StateScope scope(*this, incoming.loggingState);
  const std::string& origin = incoming.origin;
  const std::string& name = incoming.name;
  const fnd::Dictionary merged =
      !incoming.ignoreInterceptor && ZIVEventAllowsDefaultEventParameters(name)
          ? parts_.defaults.parametersWithAddedDefaultEventParameters(incoming.parameters)
          : incoming.parameters;
  std::shared_ptr<ZIVEvent> event =
      ZIVEvent::initWithOrigin(origin, incoming.isPublic, name, incoming.timestamp, 0, merged);
  if (!event) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23219,
                                 "Attempted to log nil event. Origin, name, parameters",
                                 fnd::Value(origin), FormattedName(name), fnd::Value(merged));
    return;
  }
  const fnd::Dictionary& screen = incoming.addedScreenParameters;
  if (!screen.empty()) event->addScreenParameters(screen);

  if ((!incoming.enabled && !incoming.ignoreEnabled) ||
      ZIVShouldEventSkipInterceptorAndListeners(*event)) {
    logEventOnWorkerQueue(event, false);
    return;
  }
  if (!incoming.ignoreInterceptor && incoming.isPublic && incoming.interceptor) {
    fnd::Dictionary intercepted = merged;
    for (const auto& [key, value] : screen) intercepted.set(key, value);
    incoming.interceptor(origin, name, intercepted, incoming.timestamp);
    return;
  }
  logEventOnWorkerQueue(event, true);
}

void ZIVEventPipeline::logEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event,
                                             bool notifyEventListeners) {
  if (!event) return;
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(event);
    return;
  }
  // Listeners see the event as it was before the pipeline changed it.
  std::shared_ptr<ZIVEvent> copy = event->copy();
  handleEventOnWorkerQueue(event);
  if (copy) notifyListeners(copy);
}

void ZIVEventPipeline::logEvent(const std::shared_ptr<ZIVEvent>& event) {
  if (!event) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23048,
                                 "Attempted to log nil event");
    return;
  }
  context_.schedule("ZIVMeasurement:2642", [this, event] { handleEventOnWorkerQueue(event); });
}

void ZIVEventPipeline::logInternalEvent(const std::string& origin, const std::string& name,
                                        const fnd::Dictionary& parameters) {
  if (context_.components().facade->logInternalEvent(origin, name, parameters)) return;
  // Without a facade the event takes the engine's own entry, timestamped now.
  ZIVIncomingEvent event;
  event.origin = origin;
  event.name = name;
  event.parameters = parameters;
  event.timestamp = context_.now();
  event.enabled = context_.isEnabled();
  event.addedScreenParameters = context_.components().sessions->screenParameters();
  logEventWithOrigin(std::move(event));
}

// ---- Pipeline.

void ZIVEventPipeline::handleInternalEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) {
  if (!event) return;
  if (ZIVEventAllowsDefaultEventParameters(event->name())) {
    fnd::Dictionary defaults = parts_.defaults.storedDefaultEventParameters();
    if (event->name() == kZIVEventCampaign) defaults = ZIVParametersWithoutGADParams(defaults);
    event->applyParameters(defaults, true);
  }
  handleEventOnWorkerQueue(event);
  notifyListeners(event);
}

void ZIVEventPipeline::handleEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& input) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!input) return;
  if (!context_.isEnabled()) {
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23049,
                                 "Analytics is disabled. Event not logged");
    return;
  }
  // An event that did not come with the state of its logging is logged now.
  StateScope scope(*this, handlingState_
                              ? nullptr
                              : ZIVLoggingState::fromConsent(context_.consent(),
                                                             !context_.hasTakenInKeptConsent()));
  if (!context_.database() || waitingBeforePipeline_ > 0) {
    // Every stage reads or writes the database: the event waits, as it was handed over, behind
    // the events that wait for it already.
    waitForStoreWithEventOnWorkerQueue(input);
    return;
  }
  std::shared_ptr<ZIVEvent> event = eventAfterSafelistingEvent(input);
  if (!event) return;
  if (!context_.isAppActive()) processSessionFromEvent(*event);
  if (!dedupeSubscriptionEvent(*event)) return;
  if (event->name() == kZIVEventSessionStartWithRollout &&
      shouldDropDuplicatedSessionStartWithRolloutEvent(*event))
    return;
  event = appExceptionEventWithZudiroruFeatureRollouts(event);
  if (event->name() == kZIVEventSessionStart) writeSessionStartEventOnWorkerQueue(*event);

  std::shared_ptr<ZIVRemoteConfig> settings = context_.remoteConfigInstance();
  auto scripted = settings
                      ? std::dynamic_pointer_cast<ZIVScriptEventEditing>(settings->eventEditing())
                      : nullptr;
  if (!scripted) {
    writeEventOnWorkerQueue(event);
  } else if (!writeEditedEventOnWorkerQueue(scripted->editing(), event)) {
    return;
  }
  parts_.uploads.updateSchedule();
}

bool ZIVEventPipeline::writeEditedEventOnWorkerQueue(APMPEventEditing& editing,
                                                     std::shared_ptr<ZIVEvent> event) {
  const double loggedTime = event->timestamp();
  fnd::Error error;
  // False with no error: the program left the event as it was and made none.
  const bool changed = editing.handleEvent(event->editEvent(), &error);
  if (!changed && !HasError(error)) {
    writeEventOnWorkerQueue(event);
    return true;
  }
  if (HasError(error)) {
    writeEventOnWorkerQueue(event);
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23223,
                                 "Event editing failed. Event name", FormattedName(event->name()));
    return false;
  }
  if (editing.hasEdits()) {
    // The edit stands as the event's constructor normalises it, as it would the same parameters
    // from the app: a refused key, value or count is dropped, cut or trimmed and marked on the
    // event. A rename that cannot be stored (a name the constructor refuses, a new name past the
    // limit on distinct names) keeps the logged name, but never the logged parameters: the edit
    // may exist to remove one the service must not receive.
    const APMPEvent& output = editing.eventContext().outputEvent();
    const APMPEvent& input = editing.eventContext().inputEvent();
    std::shared_ptr<ZIVEvent> edited = ZIVEvent::eventFromEditEvent(output, input);
    if (!edited || (edited->name() != event->name() && isOverEventNameCardinality(*edited))) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23223,
                                   "Event editing failed. Event name",
                                   FormattedName(event->name()));
      // The logged name and origin passed these checks already, so the constructor takes them.
      edited = event->copyWithEditedParameters(output.parameters(), input.parameters());
    }
    // Not reached while the constructor's checks stay as they are; nothing of the logged event
    // is stored in its place.
    if (!edited) return false;
    event = edited;
  }
  writeEventOnWorkerQueue(event);
  if (editing.hasCreatedEvents()) {
    // Copied first: writing may run the runtime again.
    const std::vector<APMPEvent> created = editing.eventContext().eventsToLog();
    for (const APMPEvent& made : created) {
      const fnd::Value* origin = made.parameterForName(kZIVParameterOrigin);
      const std::string originText = origin && origin->isString() ? origin->asString() : "app";
      // A time that an upload cannot carry (none after 1970, or past the millisecond range) would
      // hold back every bundle after it: the event takes the time of the event that made it.
      double time = made.timestamp();
      const int64_t millis = ZIVMillisecondsFromSeconds(time);
      if (millis <= 0 || millis == std::numeric_limits<int64_t>::max()) {
        context_.log()->logWithLevel(
            ZIVLogLevel::kMonitoredWarning, 23333,
            "Created event time cannot be uploaded. The logged event's time is used. Event name",
            FormattedName(made.name()));
        time = loggedTime;
      }
      // Checked as the app's own event is: everything in it is the program's.
      if (auto createdEvent = ZIVEvent::initWithEdit(
              originText, made.name(), time, 0, made.parameters(), nullptr, fnd::Dictionary())) {
        writeEventOnWorkerQueue(createdEvent);
      }
    }
  }
  return true;
}

bool ZIVEventPipeline::isOverEventNameCardinality(const ZIVEvent& event) {
  if (!ZIVEventUtilIsPublicName(fnd::Value(event.name()))) return false;
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return false;
  fnd::Error error;
  // A name with stored aggregates is known; a failed query is the write's own to report.
  if (db->eventAggregatesWithName(event.name(), &error) || HasError(error)) return false;
  std::optional<int64_t> count = db->publicEventCount(&error);
  return count && *count >= context_.settingsOrDefaults()->maxEventNameCardinality();
}

std::shared_ptr<ZIVEvent> ZIVEventPipeline::eventAfterSafelistingEvent(
    const std::shared_ptr<ZIVEvent>& event) {
  if (safelistedEvents_.empty()) return event;
  if (safelistedEvents_.count(event->name()) != 0) {
    ZIVEvent::Parameters parameters = event->parameters();
    parameters["ra_safelisted"] = ZIVValue::initWithInt64(1);
    return event->copyWithParameters(parameters);
  }
  context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23174,
                               "Event dropped. Reason: not in allowlist. Event name, origin",
                               fnd::Value(event->name()), fnd::Value(event->origin()));
  return nullptr;
}

void ZIVEventPipeline::processSessionFromEvent(const ZIVEvent& event) {
  std::shared_ptr<ZIVMeasurementSessionReporter> reporter = context_.started().sessionReporter();
  auto extend = event.parameters().find("extend_session");
  if (extend != event.parameters().end()) {
    if (extend->second && extend->second->isInt64() && extend->second->int64Value() == 1) {
      if (reporter && reporter->isSessionExpired()) {
        parts_.startupEvents.reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else if (reporter) {
        reporter->extendSession();
      }
    } else {
      context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23179,
                                   "extend_session is a reserved parameter. To extend or start a "
                                   "session in the background, set an event parameter "
                                   "{@'extend_session': @1}");
    }
  }
  if (reporter && reporter->isSessionExpired())
    parts_.startupEvents.removeSessionUserPropertiesOnWorkerQueue();
}

bool ZIVEventPipeline::dedupeSubscriptionEvent(const ZIVEvent& event) {
  if (!ZIVEventUtilIsSubscriptionEvent(event)) return true;
  auto did = event.parameters().find(kZIVParameterDedupeID);
  if (did == event.parameters().end() || !did->second || !did->second->isInt64()) return true;
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return true;
  const fnd::Value productID = ParameterObject(event, "product_id");
  fnd::Error error;
  std::optional<bool> inserted =
      db->insertIfNotDuplicateSubscriptionID(std::to_string(did->second->int64Value()), &error);
  if (inserted && !*inserted) {
    context_.log()->logWithLevel(
        ZIVLogLevel::kMonitoredWarning, 23182,
        "Event dropped. Reason: Subscription purchase is a duplicate. Product "
        "ID",
        productID);
    return false;
  }
  if (!inserted && HasError(error)) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23181,
                                 "Failed to save subscription ID. Product ID, error", productID,
                                 ZIVErrorContext(error));
  }
  fnd::Error trimError;
  std::optional<int64_t> deleted = db->deleteSubscriptionsOverLimit(&trimError);
  if (!deleted) {
    // A failed trim only leaves old ids behind; the purchase itself is new and is kept.
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23183,
                                 "Failed to delete older subscription records. Error",
                                 ZIVErrorContext(trimError));
  } else if (*deleted != 0) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23184,
                                 "Deleted older subscription records beyond limit",
                                 fnd::Value(*deleted));
  }
  return true;
}

bool ZIVEventPipeline::shouldDropDuplicatedSessionStartWithRolloutEvent(const ZIVEvent& event) {
  std::optional<std::string> stored = context_.persistedConfig()->zudiroruFeatureRollouts();
  auto it = event.parameters().find(kZIVParameterFeatureRollouts);
  const ZIVValuePtr value = it != event.parameters().end() ? it->second : nullptr;
  const std::optional<std::string> text =
      value && value->isString() ? value->stringValue() : std::nullopt;
  const bool duplicate = (stored && text && *text == *stored) || (!stored && !value) ||
                         (!stored && text && text->empty());
  if (duplicate) {
    context_.log()->logWithLevel(ZIVLogLevel::kVerbose, 23191,
                                 "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (text && !text->empty()) {
    context_.persistedConfig()->setZudiroruFeatureRollouts(*text);
  } else {
    context_.persistedConfig()->setZudiroruFeatureRollouts(std::nullopt);
  }
  if (value && !value->isString()) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23190,
                                 "Unable to process zudiroru feature rollouts, value is not a "
                                 "string.");
  }
  return false;
}

std::shared_ptr<ZIVEvent> ZIVEventPipeline::appExceptionEventWithZudiroruFeatureRollouts(
    const std::shared_ptr<ZIVEvent>& event) {
  if (event->name() != kZIVEventAppException) return event;
  std::optional<std::string> stored = context_.persistedConfig()->zudiroruFeatureRollouts();
  if (!stored) return event;
  ZIVEvent::Parameters parameters = event->parameters();
  parameters[kZIVParameterFeatureRollouts] = ZIVValue::initWithString(*stored);
  std::shared_ptr<ZIVEvent> copy = event->copyWithParameters(parameters);
  return copy ? copy : event;
}

void ZIVEventPipeline::writeSessionStartEventOnWorkerQueue(const ZIVEvent& event) {
  auto sid = event.parameters().find(kZIVParameterSessionID);
  auto sno = event.parameters().find(kZIVParameterSessionNumber);
  if (sid != event.parameters().end() && sno != event.parameters().end() && sid->second &&
      sno->second) {
    parts_.defaults.backfillSessionID(sid->second, sno->second);
  }
  if (std::optional<std::string> stored = context_.persistedConfig()->zudiroruFeatureRollouts()) {
    if (auto rollout = ZIVEvent::initWithOrigin(
            "auto", false, kZIVEventSessionStartWithRollout, context_.now(), 0,
            fnd::Dictionary{{kZIVParameterFeatureRollouts, *stored}})) {
      writeEventOnWorkerQueue(rollout);
    }
  }
  if (context_.settingsOrDefaults()->PSMSessionStartEnabled()) {
    context_.components().attribution->initiateODMSessionStartProtocolWithTimestamp(
        event.timestamp());
  }
}

void ZIVEventPipeline::writeEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  if (!event) return;
  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23051, "Logging event: origin, name, params",
                               fnd::Value(event->origin()), FormattedName(event->name()),
                               FormattedParameters(*event));
  // Behind held events, an event waits before its conditional user properties: their
  // transaction would wait for the same lock, or fail on the same full disk, first.
  if (!waiting_.empty() || !processConditionalPropertiesAndWrite(event)) {
    holdEventOnWorkerQueue(event, true);
  }
}

bool ZIVEventPipeline::processConditionalPropertiesAndWrite(
    const std::shared_ptr<ZIVEvent>& event) {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  ZIVSqliteStore* store = db ? db->sqliteStore() : nullptr;
  const int64_t mayPassBefore = store ? store->failuresThatMayPass() : 0;
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> further =
      context_.components().audiences->processEvent(event);
  if (!further) {
    ZIVSqliteStore* after = db ? db->sqliteStore() : nullptr;
    if (after && after == store && after->failuresThatMayPass() != mayPassBefore) return false;
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23050,
                                 "Unable to process conditional user property. Event name, origin",
                                 FormattedName(event->name()), fnd::Value(event->origin()));
  }
  writeFilteredEventOnWorkerQueue(event);
  if (further) {
    for (const auto& next : *further) writeFilteredEventOnWorkerQueue(next);
  }
  return true;
}

void ZIVEventPipeline::writeFilteredEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("writeFilteredEventOnWorkerQueue:");
  if (!event) return;
  std::shared_ptr<ZIVRemoteConfig> settings = context_.settingsOrDefaults();
  if (settings->isEventBlocklisted(event->name())) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23052,
                                 "Rejected event. Event name", FormattedName(event->name()));
    if (!settings->blocklistInternal() && !settings->blocklistPublic() &&
        event->name() != kZIVEventError) {
      ZIVLogErrorEventWithParameters(11, fnd::Value(event->name()), 40, fnd::Value(event->name()));
    }
    return;
  }
  if (std::shared_ptr<ZIVIdentity> id = context_.identity()) id->updateIdentifiersAndWait();
  if (ZIVEventUtilIsConversionEventName(event->name())) event->setConversion(true);

  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) {
    // The database went away after the pipeline began with this event: it waits for the next.
    waitForStoreWithEventOnWorkerQueue(event);
    return;
  }
  // What waits after an earlier failure goes first: this one waits behind it without a write of
  // its own (each write may wait the store's whole busy wait); their retry interval writes it.
  if (!waiting_.empty()) {
    holdEventOnWorkerQueue(event);
    return;
  }
  const StoreOutcome outcome = storeFilteredEventOnWorkerQueue(db, event);
  if (run_) {
    ZIVSqliteStore* store = db->sqliteStore();
    if (db != run_->db || store != run_->store || store->serial() != run_->storeSerial) {
      finishRun();
    } else if (!store->runIsOpen()) {
      // SQLite gave the run up, this event's write with it: all of them are written again.
      run_->stored.emplace_back(event, handlingState_);
      finishRun();
      return;
    } else if (outcome == StoreOutcome::kStored) {
      run_->stored.emplace_back(event, handlingState_);
      return;
    } else if (outcome == StoreOutcome::kMayPass) {
      // What the run stored before is committed; this event and the rest wait behind it.
      finishRun();
    }
  }
  if (outcome == StoreOutcome::kMayPass) holdEventOnWorkerQueue(event);
}

ZIVEventPipeline::StoreOutcome ZIVEventPipeline::storeFilteredEventOnWorkerQueue(
    const std::shared_ptr<ZIVDatabase>& db, const std::shared_ptr<ZIVEvent>& event) {
  ZIVSqliteStore* store = db->sqliteStore();
  const int64_t mayPassBefore = store ? store->failuresThatMayPass() : 0;
  const bool stored = db->performTransaction([&]() -> bool {
    if (!updateLifetimeValueWithEvent(*event)) return false;
    const bool isPublic = ZIVEventUtilIsPublicName(fnd::Value(event->name()));
    fnd::Error error;
    std::optional<ZIVDailyCounts> counts = db->dailyCounts(&error);
    if (!counts) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23054,
                                   "Data loss. Unable to query daily event counts. Error",
                                   ZIVErrorContext(error));
      return false;
    }
    const bool keep = shouldProcessEvent(*event, *counts, isPublic);
    const bool realtime = keep && isRealtimeEvent(*event, *counts);
    fnd::Error updateError;
    if (!db->updateDailyCounts(*counts, &updateError)) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23061,
                                   "Data loss. Unable to update daily event counts. Name, error",
                                   FormattedName(event->name()), ZIVErrorContext(updateError));
      return false;
    }
    if (!keep) return true;
    return parts_.rawEvents.writeEvent(event, isPublic, realtime, handlingState_.get());
  });

  if (stored) return StoreOutcome::kStored;
  // A failure of SQLite that may pass (a lock held past the wait, a full disk) keeps the event;
  // a refusal of the rules or of the file's contents does not.
  ZIVSqliteStore* after = db->sqliteStore();
  return after && after == store && after->failuresThatMayPass() != mayPassBefore
             ? StoreOutcome::kMayPass
             : StoreOutcome::kDropped;
}

bool ZIVEventPipeline::hasRoomForWaiting(const fnd::Value& name) {
  if (waiting_.size() + retryingCount_ < ZIVMeasurementHeldEventsMaxCount) return true;
  ++lostHeldEvents_;
  unstored_->setLost(lostHeldEvents_);
  if (lostHeldEvents_ % 1000 == 1) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23317,
                                 "Data loss. Too many events wait for a later write. Event name, "
                                 "events lost",
                                 name, fnd::Value(lostHeldEvents_));
  }
  return false;
}

void ZIVEventPipeline::updateWaitingCount() {
  unstored_->setWaiting(static_cast<int64_t>(waiting_.size() + retryingCount_ + (inHand_ ? 1 : 0)));
}

bool ZIVEventPipeline::enqueueWaitingOnWorkerQueue(WaitingStep step,
                                                   const std::shared_ptr<ZIVEvent>& event,
                                                   std::function<bool()> userProperty,
                                                   const fnd::Value& name) {
  if (!hasRoomForWaiting(name)) return false;
  // The first call to wait says so; a retry that holds again says nothing new.
  if (waiting_.empty() && !retrying_) {
    if (step == WaitingStep::kUserProperty) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23319,
                                   "User property could not be set for now. It is kept for a "
                                   "later attempt. Name",
                                   name);
    } else {
      context_.log()->logWithLevel(
          ZIVLogLevel::kMonitoredWarning, 23316,
          "Event could not be written for now. It is kept for a later attempt. "
          "Event name",
          name);
    }
  }
  Waiting entry;
  entry.step = step;
  entry.event = event;
  entry.userProperty = std::move(userProperty);
  // A call that waits keeps the state of its logging; one made by the engine itself, the state
  // of the moment it began to wait.
  entry.state = handlingState_ ? handlingState_
                               : ZIVLoggingState::fromConsent(context_.consent(),
                                                              !context_.hasTakenInKeptConsent());
  if (step == WaitingStep::kPipeline) ++waitingBeforePipeline_;
  waiting_.push_back(std::move(entry));
  // The entry being retried that waits again is counted in the queue from now on, not twice.
  inHand_ = false;
  updateWaitingCount();
  scheduleHeldEventsRetry();
  return true;
}

void ZIVEventPipeline::holdEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event,
                                              bool beforeConditionalProperties) {
  (void)enqueueWaitingOnWorkerQueue(
      beforeConditionalProperties ? WaitingStep::kConditionalProperties : WaitingStep::kTransaction,
      event, nullptr, FormattedName(event->name()));
}

void ZIVEventPipeline::waitForStoreWithEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) {
  (void)enqueueWaitingOnWorkerQueue(WaitingStep::kPipeline, event, nullptr,
                                    FormattedName(event->name()));
}

ZIVEventPipeline::StoreOutcome ZIVEventPipeline::writeToStoreOnWorkerQueue(
    const std::function<bool()>& write) {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  ZIVSqliteStore* store = db ? db->sqliteStore() : nullptr;
  const int64_t mayPassBefore = store ? store->failuresThatMayPass() : 0;
  if (write()) return StoreOutcome::kStored;
  ZIVSqliteStore* after = db ? db->sqliteStore() : nullptr;
  return after && after == store && after->failuresThatMayPass() != mayPassBefore
             ? StoreOutcome::kMayPass
             : StoreOutcome::kDropped;
}

void ZIVEventPipeline::applyUserPropertyOnWorkerQueue(const std::string& name,
                                                      std::function<bool()> write,
                                                      bool inCallOrder) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("applyUserPropertyOnWorkerQueue");
  if (!write) return;
  // Behind what waits, or on a database that is not open, a caller's call waits in its place; one
  // that meets a lock or a full disk waits from there.
  if (context_.database() && (!inCallOrder || waiting_.empty()) &&
      writeToStoreOnWorkerQueue(write) != StoreOutcome::kMayPass) {
    return;
  }
  (void)enqueueWaitingOnWorkerQueue(WaitingStep::kUserProperty, nullptr, std::move(write),
                                    fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(name))));
}

void ZIVEventPipeline::waitForStoreOnWorkerQueue(std::function<bool()> openStore) {
  openStore_ = std::move(openStore);
  scheduleHeldEventsRetry();
}

void ZIVEventPipeline::storeOpenedOnWorkerQueue() {
  openStore_ = nullptr;
  writeWaitingOnWorkerQueue();
}

void ZIVEventPipeline::discardWaitingOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("discardWaitingOnWorkerQueue");
  waiting_.clear();
  waitingBeforePipeline_ = 0;
  updateWaitingCount();
  reportLostEventsOnceNoneWait();
}

size_t ZIVEventPipeline::waitingEventsOnWorkerQueue() const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(),
                    [](const Waiting& entry) { return entry.event != nullptr; }));
}

bool ZIVEventPipeline::nothingCanBeWrittenOnWorkerQueue() const {
  if (waiting_.empty() || context_.database() || context_.isEnabled()) return false;
  return std::all_of(waiting_.begin(), waiting_.end(), [](const Waiting& entry) {
    return entry.step == WaitingStep::kPipeline || entry.step == WaitingStep::kUserProperty;
  });
}

void ZIVEventPipeline::reportLostEventsOnceNoneWait() {
  if (!waiting_.empty() || lostHeldEvents_ == 0) return;
  context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, ZIVUnstoredCalls::kDataLossCode,
                               ZIVUnstoredCalls::kDataLossMessage, fnd::Value(lostHeldEvents_));
  lostHeldEvents_ = 0;
  unstored_->setLost(0);
}

void ZIVEventPipeline::countCallsIn(std::shared_ptr<ZIVUnstoredCalls> calls) {
  if (calls) {
    unstored_ = std::move(calls);
  } else {
    // No facade reports the count: the engine does, from its start on.
    ZIVUnstoredCalls::reportAtExit(unstored_, context_.log());
  }
  registerAtExit();
}

void ZIVEventPipeline::registerAtExit() {
  std::weak_ptr<const void> owner = context_.owner();
  std::weak_ptr<dispatch::Queue> worker = context_.scheduler()->workerQueue();
  // The calls on their way through the worker queue finish first; what is left of them when the
  // time is up is reported in calls, not in the worker's blocks.
  fnd::DrainAtExit(
      owner, "events on their way to the database",
      [worker, calls = unstored_, state = exit_](fnd::DrainDeadline deadline) {
        if (calls->atEngine() <= 0) return size_t{0};
        state->draining.store(true);
        if (std::shared_ptr<dispatch::Queue> queue = worker.lock()) {
          const double seconds =
              std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
          (void)queue->waitUntilSubmittedBlocksFinish(seconds);
        }
        return static_cast<size_t>(std::max<int64_t>(calls->atEngine(), 0));
      });
  // When the process ends on purpose, the waiting calls get their last attempts before the
  // flushes: at once, then once per retry interval, each only while it can end before the
  // deadline even when it waits the store's whole busy wait for a lock. What still waits then is
  // reported as left, in events and user properties; what nothing can write any more is not
  // waited for.
  fnd::DrainAtExit(
      owner, "events kept for a later write",
      [this, owner, calls = unstored_, state = exit_](fnd::DrainDeadline deadline) -> size_t {
        using Clock = std::chrono::steady_clock;
        const auto waiting = [&calls] {
          return static_cast<size_t>(std::max<int64_t>(calls->waiting(), 0));
        };
        if (waiting() == 0) return 0;
        auto alive = owner.lock();
        if (!alive) return waiting();
        state->ending.store(true);
        // Collection switched off before the database opened: the start-up is not tried again,
        // and nothing can write what waits. The flush counts it on the data-loss line.
        context_.schedule("ZIVMeasurement:heldEvents", [this] {
          exit_->nothingCanBeWritten.store(nothingCanBeWrittenOnWorkerQueue());
        });
        (void)context_.scheduler()->workerQueue()->waitUntilSubmittedBlocksFinish(
            std::chrono::duration<double>(deadline - Clock::now()).count());
        if (state->nothingCanBeWritten.load()) return 0;
        const Clock::time_point now = Clock::now();
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(ZIVMeasurementHeldEventsRetryInterval));
        const int64_t last = state->lastAttempt.load();
        const Clock::time_point due =
            last == 0 ? now : Clock::time_point(Clock::duration(last)) + interval;
        if (now < due) {
          std::this_thread::sleep_until(std::min(due, deadline));
          return waiting();
        }
        if (deadline - now <= std::chrono::milliseconds(ZIVSqliteBusyTimeoutMilliseconds)) {
          // No attempt that may wait for a lock fits any more.
          std::this_thread::sleep_until(deadline);
          return waiting();
        }
        state->lastAttempt.store(now.time_since_epoch().count());
        context_.schedule("ZIVMeasurement:heldEvents", [this] { retryHeldEventsOnWorkerQueue(); });
        const double seconds = std::chrono::duration<double>(deadline - Clock::now()).count();
        (void)context_.scheduler()->workerQueue()->waitUntilSubmittedBlocksFinish(seconds);
        return waiting();
      });
}

void ZIVEventPipeline::retryHeldEventsOnWorkerQueue() {
  if (openStore_) {
    // Copied: a successful opening clears openStore_ while it runs.
    std::function<bool()> openStore = openStore_;
    if (!openStore()) return;
  }
  writeWaitingOnWorkerQueue();
}

void ZIVEventPipeline::writeWaitingOnWorkerQueue() {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db || retrying_) return;
  // The queue is taken aside: what its writes make wait again lands in waiting_, in front of the
  // entries not tried yet.
  std::deque<Waiting> queue;
  queue.swap(waiting_);
  waitingBeforePipeline_ = 0;
  retrying_ = true;
  while (!queue.empty()) {
    const Waiting& entry = queue.front();
    // The entry in hand stays counted while its write waits (up to the store's whole busy wait),
    // so that an immediate end meanwhile counts it; once written or dropped it leaves the count.
    retryingCount_ = queue.size() - 1;
    inHand_ = true;
    updateWaitingCount();
    bool stillWaits = false;
    {
      StateScope scope(*this, entry.state);
      switch (entry.step) {
        case WaitingStep::kPipeline:
          handleEventOnWorkerQueue(entry.event);
          break;
        case WaitingStep::kConditionalProperties:
          stillWaits = !processConditionalPropertiesAndWrite(entry.event);
          break;
        case WaitingStep::kTransaction:
          stillWaits = storeFilteredEventOnWorkerQueue(db, entry.event) == StoreOutcome::kMayPass;
          break;
        case WaitingStep::kUserProperty:
          stillWaits = writeToStoreOnWorkerQueue(entry.userProperty) == StoreOutcome::kMayPass;
          break;
      }
    }
    if (stillWaits) break;
    queue.pop_front();
    // It (or one of the events it made) waits again: the rest wait behind it.
    if (!waiting_.empty()) break;
  }
  retrying_ = false;
  retryingCount_ = 0;
  inHand_ = false;
  for (Waiting& entry : queue) {
    if (entry.step == WaitingStep::kPipeline) ++waitingBeforePipeline_;
    waiting_.push_back(std::move(entry));
  }
  updateWaitingCount();
  if (!waiting_.empty()) scheduleHeldEventsRetry();
  reportLostEventsOnceNoneWait();
}

void ZIVEventPipeline::scheduleHeldEventsRetry() {
  if (heldRetryScheduled_) return;
  heldRetryScheduled_ = true;
  std::weak_ptr<const void> owner = context_.owner();
  context_.scheduler()->workerQueue()->after(ZIVMeasurementHeldEventsRetryInterval, [this, owner] {
    auto alive = owner.lock();
    if (!alive) return;
    heldRetryScheduled_ = false;
    // While the process ends, its drain makes the attempts, within its deadline.
    if (exit_->ending.load()) return;
    retryHeldEventsOnWorkerQueue();
    if (!waiting_.empty() || openStore_) scheduleHeldEventsRetry();
  });
}

bool ZIVEventPipeline::updateLifetimeValueWithEvent(const ZIVEvent& event) {
  const std::shared_ptr<ZIVMeasurementAttribution> attributionHeld =
      context_.components().attribution;
  ZIVMeasurementAttribution& attribution = *attributionHeld;
  if (!attribution.isPurchaseEvent(event)) return true;
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (db && attribution.recordLifetimeValue(*db, event)) return true;
  context_.log()->logWithLevel(
      ZIVLogLevel::kMonitoredError, 23053,
      "Cannot record lifetime value of event. Name, currency code, transaction "
      "value",
      FormattedName(event.name()), ParameterObject(event, "currency"),
      ParameterObject(event, "value"));
  return false;
}

bool ZIVEventPipeline::shouldProcessEvent(const ZIVEvent& event, ZIVDailyCounts& dailyCounts,
                                          bool isPublicEvent) {
  std::shared_ptr<ZIVRemoteConfig> settings = context_.settingsOrDefaults();
  const int32_t today = static_cast<int32_t>(
      std::floor((context_.now() - context_.persistedConfig()->midnightOffset()) / 86400));
  if (dailyCounts.day() != today) dailyCounts.resetWithNewDay(today);

  const bool isError = ZIVEventUtilIsErrorEvent(event);
  const int64_t maxEvents = settings->maxEventsPerDay();
  const int64_t over = static_cast<int64_t>(dailyCounts.allEventsCount()) - maxEvents;
  bool keep = true;
  bool droppedUnderAllCap = false;
  if (over >= 0) {
    keep = false;
    if (over % 1000 == 0) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23055,
                                   "Data loss. Too many events logged. Name, limit",
                                   FormattedName(event.name()), fnd::Value(maxEvents));
    }
  } else if (isError) {
    const int64_t maxErrors = settings->maxErrorEventsPerDay();
    const int64_t excess = static_cast<int64_t>(dailyCounts.errorEventsCount()) - maxErrors;
    if (excess >= 0) {
      keep = false;
      droppedUnderAllCap = true;
      if (excess % 1000 == 0) {
        context_.log()->logWithLevel(
            ZIVLogLevel::kMonitoredError, 23056, "Too many error events logged. Error code, limit",
            ParameterObject(event, kZIVParameterError), fnd::Value(maxErrors));
      }
    }
  } else if (isPublicEvent) {
    const int64_t maxPublic = settings->maxPublicEventsPerDay();
    const int64_t excess = static_cast<int64_t>(dailyCounts.publicEventsCount()) - maxPublic;
    if (excess >= 0) {
      keep = false;
      droppedUnderAllCap = true;
      if (excess % 1000 == 0) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23057,
                                     "Data loss. Too many public events logged. Name, limit",
                                     FormattedName(event.name()), fnd::Value(maxPublic));
      }
      ZIVLogErrorEventWithCode(16);
    }
  }

  if (isError) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(today);
  } else {
    const int32_t count = static_cast<int32_t>(1 + ZIVEventUtilNestedParamCount(&event));
    dailyCounts.incrementCountsForCurrentDay(today, isPublicEvent, false, count);
  }
  if (droppedUnderAllCap) dailyCounts.decrementAllEventsCount();
  return keep;
}

bool ZIVEventPipeline::isRealtimeEvent(ZIVEvent& event, ZIVDailyCounts& dailyCounts) {
  std::shared_ptr<ZIVRemoteConfig> settings = context_.settingsOrDefaults();
  const bool debug = context_.log()->isDebugModeEnabled();
  const bool conversion = event.isConversion() || settings->isEventCustomConversion(event.name());
  const bool subject = IsSubjectToMaxRealtimeCountPerDay(event, debug);
  const int64_t maxRealtime = settings->maxRealtimeEventCountPerDay();
  const bool realtimeConversion =
      conversion && (dailyCounts.realtimeCount() < maxRealtime || !subject);
  if (event.isRealtime() && subject && dailyCounts.realtimeCount() >= maxRealtime) {
    event.setRealtime(false);
    context_.log()->logWithLevel(
        ZIVLogLevel::kMonitoredWarning, 23060,
        "Too many real-time events. Event is no longer real-time. Event name, "
        "parameters",
        FormattedName(event.name()), FormattedParameters(event));
  }
  if (event.isRealtime() && IsSubjectToMaxDCURealtimeCountPerDay(event, debug) &&
      dailyCounts.dcuRealtimeCount() >= settings->maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
  }
  maybeAddDebugAndRealtimeParameters(event);
  return realtimeConversion || event.isRealtime();
}

void ZIVEventPipeline::maybeAddDebugAndRealtimeParameters(ZIVEvent& event) {
  if (!context_.log()->isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23073,
                               "Debug mode is enabled. Marking event as debug and real-time. Event "
                               "name, parameters",
                               FormattedName(event.name()), FormattedParameters(event));
}
