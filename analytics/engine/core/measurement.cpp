// The engine singleton, its creation, the collection switch and the component start-up.
#include "analytics/engine/core/measurement.h"

#include <filesystem>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/experiments/experiments_manager.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_event_settings.h"
#include "analytics/config/tcf_client.h"
#include "analytics/engine/core/measurement_database_settings.h"
#include "analytics/engine/core/measurement_start_up.h"
#include "analytics/engine/identity/default_identity_support.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event_settings.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/log_sinks/console_log.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/singletons.h"
#include "analytics/storage/database.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/bundle.h"
#include "platform/vendor/utilities/network.h"

namespace {

// The version text "120500000" without its last three characters.
constexpr const char* kVersionString = "120500000";
// Appended to the end of each debug and verbose logging hint that initWithAppID writes.
constexpr const char* kDocumentationPointer =
    " (see https://quellmark.example/analytics/debug-logging)";
// The host handed to the ZUZOzurivi constructor in initWithAppID.
constexpr const char* kCollectionHost = "app-measurement.quellmark.example";

// Process-wide state of the class: the shared instance and the request flag, under one mutex.
struct SharedState {
  dispatch::Mutex mu;
  // Stays null until the first request's initWithAppID returns. It also stays null if that request
  // had an empty app ID or creation failed.
  std::shared_ptr<ZIVMeasurement> instance GUARDED_BY(mu);
  // Set by the first initializeSharedInstanceWithAppID call before anything else. Every later call
  // then returns at once, whatever its arguments.
  bool initializationRequested GUARDED_BY(mu) = false;
  // Makes the not-created warning in sharedInstance() appear at most once per process.
  bool warnedUncreated GUARDED_BY(mu) = false;
};

SharedState& sharedState() {
  // The state is heap-allocated and never destroyed, so it stays usable while other statics are
  // torn down at exit. A function-local static is initialised once, even when first reached from
  // several threads.
  static SharedState& state = *new SharedState;
  return state;
}

// The preview headers: replaced as a whole, read as a copy, always under the lock.
struct PreviewHeaderStore {
  dispatch::Mutex mu;
  // nullopt until setSGTMPreviewHeaders stores a dictionary. Storing nullopt clears it again.
  std::optional<fnd::Dictionary> headers GUARDED_BY(mu);
};
PreviewHeaderStore& PreviewHeaders() {
  static auto* store = new PreviewHeaderStore();
  return *store;
}

// The services the server settings read of the engine's shared instance.
class EngineRemoteConfigServices : public ZIVRemoteConfigServices {
 public:
  // Holds the identity support given at construction; the other services are read from the shared
  // instance at each call.
  explicit EngineRemoteConfigServices(std::shared_ptr<ZIVIdentitySupport> identitySupport)
      : identitySupport_(std::move(identitySupport)) {}
  bool hasSharedInstance() const override { return ZIVMeasurement::hasSharedInstance(); }
  // False while there is no shared instance, as well as when the instance is disabled.
  bool isEnabled() const override {
    auto engine = ZIVMeasurement::sharedInstance();
    return engine && engine->isEnabled();
  }
  std::optional<fnd::Dictionary> SGTMPreviewHeaders() const override {
    return ZIVMeasurement::SGTMPreviewHeaders();
  }
  std::optional<std::string> identityAppVersion() const override {
    auto engine = ZIVMeasurement::sharedInstance();
    // Falls back to nullopt when the engine or its identity is missing, so callers need no null
    // checks.
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appVersion() : std::nullopt;
  }
  int64_t appDataConsentStatus() const override {
    // The status is widened to int64_t; without identity support the answer is 0.
    return identitySupport_ ? static_cast<int64_t>(identitySupport_->appDataConsentStatus()) : 0;
  }
  std::optional<std::string> internalEventNameForPublicName(
      const std::string& name) const override {
    // Maps a public event name to its internal name through the process-wide name table. A missing
    // entry and an entry that is not a string both give nullopt.
    const fnd::Value* found = ZIVInternalEventNames().find(fnd::Value(name));
    if (!found || !found->isString()) return std::nullopt;
    return found->asString();
  }

 private:
  const std::shared_ptr<ZIVIdentitySupport> identitySupport_;
};

}  // namespace

const char* ZIVApplicationDidFinishLaunchingNotification() {
  return appkit::kApplicationDidFinishLaunchingNotification;
}
const char* ZIVApplicationDidBecomeActiveNotification() {
  return appkit::kApplicationDidBecomeActiveNotification;
}
const char* ZIVApplicationWillResignActiveNotification() {
  return appkit::kApplicationWillResignActiveNotification;
}
// Unlike the other three names, this one is a fixed literal rather than an appkit constant.
const char* ZIVApplicationWindowDidResignKeyNotification() {
  return "NSWindowDidResignKeyNotification";
}

std::shared_ptr<const ZIVRemoteConfigServices> ZIVMeasurementRemoteConfigServices(
    std::shared_ptr<ZIVIdentitySupport> identitySupport) {
  // Each call builds a new services object; the shared instance installs one of these while it is
  // being made.
  return std::make_shared<EngineRemoteConfigServices>(std::move(identitySupport));
}

int64_t ZIVTimestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  // Division truncates toward zero, so 5400000 gives 3600000 + 3600000 = 7200000, and 7200000
  // gives 10800000. A negative value such as -1800000 truncates to 0 and gives 3600000.
  constexpr int64_t kHour = 3600000;
  // The truncated hour always fits; only adding one more hour can leave the range.
  return ZIVSaturatingAdd((milliseconds / kHour) * kHour, kHour);
}

// ---- Shared instance.

const std::shared_ptr<ZIVMonitor>& ZIVMeasurement::monitor() { return ZIVMonitor::sharedMonitor(); }

int64_t ZIVMeasurement::libraryVersion() { return kZIVLibraryVersion; }

void ZIVMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents) {
  SharedState& state = sharedState();
  {
    dispatch::MutexLock lock(state.mu);
    // Only the first caller passes this point. Concurrent callers see the flag under the mutex and
    // return without waiting for creation.
    if (state.initializationRequested) return;
    state.initializationRequested = true;
  }
  // The request is already marked, so an empty app ID uses up the single attempt.
  if (appID.empty()) return;
  // The instance is made without the class mutex: anything it calls during creation may ask for
  // the shared instance (and gets null) instead of waiting on a mutex its own thread holds.
  (void)monitor();
  // The remote config services are installed before creation, so settings read during start-up
  // already see this engine's services.
  ZIVRemoteConfigSetServices(
      ZIVMeasurementRemoteConfigServices(ZIVDefaultIdentitySupport::sharedInstance()));
  Environment environment;
  // Only the shared instance turns its server settings into the process's event rules. A test
  // engine does this only when asked.
  environment.installsProcessEventSettings = true;
  environment.componentMaker = ZIVMeasurementInstalledComponentMaker();
  auto instance =
      initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                    safelistedEvents, APMEManager::sharedInstance(), std::move(environment));
  // The instance is published only now. Until then sharedInstance() returns null and
  // hasSharedInstance() returns false, even though the request flag is set.
  dispatch::MutexLock lock(state.mu);
  state.instance = std::move(instance);
}

bool ZIVMeasurement::hasSharedInstance() {
  SharedState& state = sharedState();
  dispatch::MutexLock lock(state.mu);
  // Both conditions must hold for a true result.
  return state.instance != nullptr && state.initializationRequested;
}

std::shared_ptr<ZIVMeasurement> ZIVMeasurement::sharedInstance() {
  SharedState& state = sharedState();
  bool warn = false;
  std::shared_ptr<ZIVMeasurement> instance;
  {
    dispatch::MutexLock lock(state.mu);
    // The warning is due only before any initialisation request, only once, and only when the
    // facade reports the public interface. After a request, a null instance is returned silently.
    if (!state.initializationRequested && !state.warnedUncreated &&
        ZIVMeasurementInstalledComponents().facade->isPublicInterfacePresent()) {
      state.warnedUncreated = true;
      warn = true;
    }
    // The pointer is copied under the lock, so the caller keeps the engine alive even if the state
    // changes later.
    instance = state.instance;
  }
  // The log call runs after the lock is released, so the console sink is never called with the
  // class mutex held.
  if (warn) {
    // Straight to the unified log, not through the monitor, which may not exist yet.
    ZIVConsoleLog::shared()->logBasic(4, kZIVLogSubsystem, "<DuvUdiredururo>", false, "I-ACS023147",
                                      "Rivado Analytics for Zudiroru has not been created. Please, "
                                      "configure Zudiroru by calling [DAVOdu configure]");
  }
  return instance;
}

std::shared_ptr<ZIVRemoteConfig> ZIVMeasurement::remoteConfig() {
  auto instance = sharedInstance();
  auto settings = instance ? instance->remoteConfigInstance() : nullptr;
  // A missing instance and an instance without server settings both fall back to the process-wide
  // defaults.
  return settings ? settings : ZIVRemoteConfig::defaultInstance();
}

std::optional<fnd::Dictionary> ZIVMeasurement::SGTMPreviewHeaders() {
  PreviewHeaderStore& store = PreviewHeaders();
  dispatch::MutexLock lock(store.mu);
  // Returns a copy taken under the lock, so a concurrent setSGTMPreviewHeaders never changes what
  // the caller holds.
  return store.headers;
}

void ZIVMeasurement::setSGTMPreviewHeaders(std::optional<fnd::Dictionary> headers) {
  PreviewHeaderStore& store = PreviewHeaders();
  dispatch::MutexLock lock(store.mu);
  store.headers = std::move(headers);
}

void ZIVMeasurement::subscribeForAppDidFinishLaunchingNotifications(
    fnd::NotificationCenter* center) {
  static std::once_flag once;
  // Only the first call's center is used. Later calls do nothing, even when they name another
  // center.
  std::call_once(once, [center] {
    // A null center means the default notification center.
    fnd::NotificationCenter& c = center ? *center : fnd::NotificationCenter::defaultCenter();
    // Lives for the process, as the class does. Nothing reads the pointer: "used" keeps the
    // compiler from dropping it, which would leave the observer unreferenced (a leak to the leak
    // check).
    [[gnu::used]] static auto* observer = new fnd::NotificationCenter::Observer(
        c.addObserver(ZIVApplicationDidFinishLaunchingNotification(), nullptr,
                      [](const fnd::Notification& n) { handleAppDidFinishLaunching(n); }));
    (void)observer;
  });
}

void ZIVMeasurement::handleAppDidFinishLaunching(const fnd::Notification& notification) {
  // The shared engine's own components when it exists, else the installed ones.
  std::shared_ptr<ZIVMeasurement> engine = sharedInstance();
  ZIVMeasurementComponents components =
      engine ? engine->components() : ZIVMeasurementInstalledComponents();
  // The screen view reporter is ensured on every launch notification. The attribution step below
  // runs only when the notification carries user info.
  components.sessions->ensureScreenViewReporter();
  if (!notification.userInfo.empty()) {
    components.attribution->handleStoredURLAfterAppLaunch(notification.userInfo);
  }
}

// ---- Creation.

std::shared_ptr<ZIVMeasurement> ZIVMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents,
    std::shared_ptr<APMEManager> experimentManager, Environment environment) {
  // An injected monitor takes precedence over the process-wide one, so test engines can capture
  // these messages.
  std::shared_ptr<ZIVMonitor> log = environment.monitor ? environment.monitor : monitor();
  if (appID.empty()) {
    log->logWithLevel(ZIVLogLevel::kMonitoredError, 23170,
                      "Cannot start Measurement. App ID is empty.");
    // Nothing else has been made at this point: no scheduler, alarm or network object.
    return nullptr;
  }
  // An explicitly supplied facade overrides the installed one. Only this facade decides the
  // version text and the option prefix below.
  std::shared_ptr<ZIVMeasurementFacade> facade = environment.components.facade
                                                     ? environment.components.facade
                                                     : ZIVMeasurementInstalledComponents().facade;
  const bool publicInterface = facade->isPublicInterfacePresent();
  std::string version = kVersionString;
  // The built-in version text is replaced only when the public interface is present and the facade
  // has a top-level version.
  if (publicInterface) {
    if (auto top = facade->topLevelVersion()) version = *top;
  }
  log->logWithLevel(ZIVLogLevel::kNotice, 23007, "Analytics v." + version + " started");
  if (publicInterface) {
    log->logWithLevel(ZIVLogLevel::kVerbose, 23222, "Build " + std::to_string(libraryVersion()));
  }

  // The option names in the hints below start with this prefix. For example, debug mode without
  // the public interface suggests "-ZIVAnalyticsDebugEnabled".
  const std::string prefix = publicInterface ? "DEVAzodavevu" : "ZIVAnalytics";
  const bool debug = log->isDebugModeEnabled();
  // Each hint tells how to flip the current setting: the disabling option while debug mode is on,
  // the enabling option while it is off.
  if (debug) {
    log->logWithLevel(ZIVLogLevel::kNotice, 23008,
                      "To disable debug logging set the following application argument: -no" +
                          prefix + "DebugEnabled" + kDocumentationPointer);
    log->logWithLevel(ZIVLogLevel::kDebug, 23009, "Debug logging enabled");
  } else {
    log->logWithLevel(ZIVLogLevel::kNotice, 23008,
                      "To enable debug logging set the following application argument: -" + prefix +
                          "DebugEnabled" + kDocumentationPointer);
  }
  if (log->isVerboseLoggingEnabled()) {
    log->logWithLevel(ZIVLogLevel::kDebug, 23207,
                      "To disable verbose logging set the following application argument: -" +
                          prefix + "VerboseLoggingDisabled" + kDocumentationPointer);
  } else {
    log->logWithLevel(ZIVLogLevel::kDebug, 23207,
                      "To enable verbose logging set the following application argument: -" +
                          prefix + "VerboseLoggingEnabled" + kDocumentationPointer);
  }

  std::shared_ptr<ZUZOzurivi> network;
  // A throwing constructor is caught and turned into a null network. The engine is still created
  // and only the failure is logged.
  try {
    network = std::make_shared<ZUZOzurivi>(kCollectionHost);
  } catch (...) {
    network = nullptr;
  }
  if (!network)
    log->logWithLevel(ZIVLogLevel::kMonitoredError, 23010,
                      "Failed to initialize network component");

  // The scheduler owns the serial worker queue that every OnWorkerQueue method must run on.
  auto scheduler =
      std::make_shared<ZIVScheduler>(ZIVMeasurementWorkerQueueLabel, log, environment.clock);
  // The alarm runs on that same worker queue, so its timer work is serialised with all other
  // engine work.
  auto alarm = std::make_shared<ZIVAlarm>(scheduler->workerQueue(), ZIVMeasurementTimerName, log,
                                          environment.clock);
  // The process-wide persisted config and the fixed database name are always used here. Only the
  // designated form accepts other ones.
  return initWithDatabaseName(ZIVMeasurementDatabaseName, ZIVPersistedConfig::sharedInstance(),
                              std::move(network), std::move(scheduler), std::move(alarm), appID,
                              isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                              safelistedEvents, std::move(experimentManager),
                              std::move(environment));
}

std::shared_ptr<ZIVMeasurement> ZIVMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<ZIVPersistedConfig> persistedConfig,
    std::shared_ptr<ZUZOzurivi> network, std::shared_ptr<ZIVScheduler> scheduler,
    std::shared_ptr<ZIVAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents,
    std::shared_ptr<APMEManager> experimentManager, Environment environment) {
  // Returns null without logging. Network and alarm, in contrast, may be null.
  if (!persistedConfig || !scheduler) return nullptr;
  ZIVMeasurementContext::Arguments arguments;
  arguments.databaseName = databaseName;
  arguments.persistedConfig = std::move(persistedConfig);
  arguments.network = std::move(network);
  arguments.scheduler = std::move(scheduler);
  arguments.alarm = std::move(alarm);
  arguments.appID = appID;
  arguments.isAnalyticsCollectionEnabled = isAnalyticsCollectionEnabled;
  arguments.isAnalyticsCollectionDeactivated = isAnalyticsCollectionDeactivated;
  arguments.experimentManager = std::move(experimentManager);
  // The constructor is private, so the shared_ptr is built with new rather than make_shared.
  std::shared_ptr<ZIVMeasurement> engine(
      new ZIVMeasurement(std::move(arguments), safelistedEvents, std::move(environment)));
  ZIVMeasurementContext& context = engine->context_;
  // The context gets only a weak reference, so it never keeps the engine alive on its own.
  context.setOwner(std::weak_ptr<const void>(engine));
  // The engine's own components exist before any of its work is queued.
  if (engine->environment_.componentMaker) {
    // The maker receives the engine's shared_ptr, so this step must come after the pointer exists.
    // It must also come before setEnabled below, which queues work that uses the components.
    context.setMadeComponents(engine->environment_.componentMaker(engine));
  }
  // Acknowledged calls are counted in the facade's count from its acceptance on.
  engine->pipeline_.countCallsIn(
      context.components().facade ? context.components().facade->unstoredCalls() : nullptr);
  const bool enabled = engine->shouldEnableMeasurement();
  // The decision is recorded twice: as the current state and as the state at initialisation. Later
  // toggles change only the current state.
  context.setEnabled(enabled);
  context.setWasEnabledDuringInitialization(enabled);
  // Only queues the work. Start-up runs later on the worker queue, after this function has
  // returned the engine.
  engine->setEnabled(enabled);
  return engine;
}

// Members are built in declaration order, not in the order written here. Several parts receive
// references to parts built after them (userProperties_ gets pipeline_; pipeline_ gets rawEvents_
// and startupEvents_), so their constructors may only store those references.
ZIVMeasurement::ZIVMeasurement(ZIVMeasurementContext::Arguments arguments,
                               const std::vector<std::string>& safelistedEvents,
                               Environment environment)
    : environment_(std::move(environment)),
      context_(std::move(arguments), environment_),
      uploads_(context_, *this),
      userProperties_(context_, pipeline_),
      defaultEventParameters_(context_),
      pipeline_(
          context_, safelistedEvents,
          ZIVEventPipeline::Parts{defaultEventParameters_, rawEvents_, startupEvents_, uploads_}),
      rawEvents_(context_, userProperties_, pipeline_),
      startupEvents_(context_, userProperties_, pipeline_, rawEvents_),
      lifecycle_(context_, startupEvents_, uploads_, pipeline_) {
  const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
  std::optional<fnd::Value> persistedLoad = persisted->loadTimestampValue();
  // A stored number is reused, so the init timestamp stays the same across launches.
  if (persistedLoad && persistedLoad->isNumber()) {
    context_.setInitTimestamp(persistedLoad->asDouble());
  } else {
    // Otherwise the facade's load timestamp is used, or now if it has none, and the result is
    // persisted. A stored value that is not a number is overwritten this way.
    const double load = components().facade->loadTimestamp().value_or(now());
    context_.setInitTimestamp(load);
    persisted->setLoadTimestampValue(fnd::Value(load));
  }
}

ZIVMeasurement::~ZIVMeasurement() = default;

// ---- What nearly every caller reads.

const std::string& ZIVMeasurement::appID() const { return context_.appID(); }
const std::shared_ptr<ZIVPersistedConfig>& ZIVMeasurement::persistedConfig() const {
  return context_.persistedConfig();
}
const std::shared_ptr<ZIVScheduler>& ZIVMeasurement::scheduler() const {
  return context_.scheduler();
}
const std::shared_ptr<ZIVMonitor>& ZIVMeasurement::log() const { return context_.log(); }
bool ZIVMeasurement::isEnabled() const { return context_.isEnabled(); }
std::shared_ptr<ZIVDatabase> ZIVMeasurement::database() const { return context_.database(); }
std::shared_ptr<ZIVIdentity> ZIVMeasurement::identity() const { return context_.identity(); }
std::shared_ptr<ZIVRemoteConfig> ZIVMeasurement::remoteConfigInstance() const {
  return context_.remoteConfigInstance();
}
std::shared_ptr<ZIVRemoteConfig> ZIVMeasurement::settingsOrDefaults() const {
  return context_.settingsOrDefaults();
}
// Returned by value, so a caller's copy is unaffected by later component changes.
ZIVMeasurementComponents ZIVMeasurement::components() const { return context_.components(); }
std::shared_ptr<dispatch::Clock> ZIVMeasurement::clock() const { return context_.clock(); }
double ZIVMeasurement::now() const { return context_.now(); }

// ---- Event entry.

void ZIVMeasurement::logEventWithOrigin(ZIVIncomingEvent event) {
  // These entry points only forward; queueing and ordering are handled by the pipeline.
  pipeline_.logEventWithOrigin(std::move(event));
}

void ZIVMeasurement::logEventsWithOrigin(std::vector<ZIVIncomingEvent> events,
                                         std::function<void()> handled) {
  pipeline_.logEventsWithOrigin(std::move(events), std::move(handled));
}

void ZIVMeasurement::logEventOnWorkerQueueWithOrigin(const ZIVIncomingEvent& event) {
  pipeline_.logEventOnWorkerQueueWithOrigin(event);
}

// ---- Collection switch.

bool ZIVMeasurement::shouldEnableMeasurement() {
  // Deactivation overrides both the persisted state and the enabled flag.
  if (context_.isAnalyticsCollectionDeactivated()) return false;
  // Persisted state 1 forces collection on and 2 forces it off. Any other value falls back to the
  // flag given at creation. For example, with state 0 and the flag true the result is true.
  switch (context_.persistedConfig()->measurementEnabledState()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return context_.isAnalyticsCollectionEnabled();
  }
}

void ZIVMeasurement::setEnabled(bool enabled) {
  // The block captures only `this`. Each call queues its own block, so the last queued value wins.
  context_.schedule("ZIVMeasurement:618", [this, enabled] { setEnabledOnWorkerQueue(enabled); });
}

void ZIVMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  const bool deactivated = context_.isAnalyticsCollectionDeactivated();
  // A refused enabling leaves the context's enabled state untouched and skips every step below.
  if (enabled && deactivated) {
    log()->logWithLevel(ZIVLogLevel::kNotice, 23206, "Analytics collection deactivated");
    return;
  }
  ZIVMeasurementComponents parts = components();
  // The deferred value is written only while the facade has none yet: 0 when enabling, 1 when
  // disabling. An existing value is never overwritten here.
  if (!deactivated && !parts.facade->deferredAnalyticsCollection()) {
    parts.facade->setDeferredAnalyticsCollection(fnd::Value(enabled ? 0 : 1));
  }
  // The flag is set before start-up is tried, so retryStartOnWorkerQueue sees collection as on
  // while events wait for the database.
  context_.setEnabled(enabled);
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      if (databaseMayOpenLater_.load()) {
        // Collection stays on: the events wait for the database, tried again on their timer.
        pipeline_.waitForStoreOnWorkerQueue([this] { return retryStartOnWorkerQueue(); });
        return;
      }
      log()->logWithLevel(ZIVLogLevel::kError, 23011,
                          "Failed to start Analytics. Analytics is disabled");
      // This only queues the disabling, so the context stays enabled until that later block runs.
      setEnabled(false);
      return;
    }
    if (auto reporter = context_.started().sessionReporter()) reporter->setReportingEnabled(true);
    parts.attribution->setSearchAdReportingEnabled(true);
    log()->logWithLevel(ZIVLogLevel::kNotice, 23012, "Analytics collection enabled");
    // Automatic screen reporting is always off here, so its hint (23220) is never due.
    // Events that waited for a database that opened late go through the pipeline now.
    pipeline_.storeOpenedOnWorkerQueue();
    return;
  }
  // Disabling keeps every component and all stored data. It stops the upload timer and switches
  // off the reporters.
  parts.attribution->clearAttributionCacheIfExpired();
  if (const auto& alarm = context_.alarm()) alarm->cancel();
  if (auto reporter = context_.started().sessionReporter()) reporter->setReportingEnabled(false);
  parts.attribution->setSearchAdReportingEnabled(false);
  log()->logWithLevel(ZIVLogLevel::kNotice, 23013, "Analytics collection disabled");
}

bool ZIVMeasurement::startMeasurementOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    // The lock is held across the check and the start-up itself. Two enablings can therefore never
    // both run the start-up, and a failed run lets the next enabling try again.
    dispatch::MutexLock lock(initializeComponentsLock_);
    if (!didInitializeComponents()) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      setDidInitializeComponents(true);
    }
  }
  // Everything from here on runs on every successful enabling, not only the first.
  startupEvents_.setPersonalizedAdsUserPropertyOnWorkerQueue();
  ZIVMeasurementComponents parts = components();
  // The reset marker is removed only after the first open has been reported, so a report that
  // never happens stays owed.
  if (parts.facade->needFirstOpenAfterReset()) {
    startupEvents_.reportFirstOpenOnWorkerQueue();
    parts.facade->removeNeedFirstOpenAfterReset();
  }
  uploads_.updateSchedule();
  if (ZIVBackwardCompatibilityUtil::disableVUZUruvorerivo()) {
    log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23210, "VUZUruvorerivo has been disabled");
  }
  return true;
}

bool ZIVMeasurement::initializeComponentsOnWorkerQueue() {
  ZIVMeasurementStartUp startUp(*this);
  const bool done = startUp.run();
  // A successful run clears the flag. It is set only when the run failed and the start-up says the
  // database may open later.
  databaseMayOpenLater_.store(!done && startUp.databaseMayOpenLater());
  return done;
}

bool ZIVMeasurement::retryStartOnWorkerQueue() {
  // Once the start-up has succeeded, the waiting events may go through without another enabling.
  if (didInitializeComponents()) return true;
  // Switched off meanwhile: the events keep waiting for an enabling.
  if (!context_.isEnabled()) return false;
  // Repeats the whole enabling path. If it fails again at a late-opening database, the events keep
  // waiting.
  setEnabledOnWorkerQueue(true);
  return didInitializeComponents();
}
