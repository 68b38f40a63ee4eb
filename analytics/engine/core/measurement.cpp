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
constexpr const char* kDocumentationPointer =
    " (see https://quellmark.example/analytics/debug-logging)";
constexpr const char* kCollectionHost = "app-measurement.quellmark.example";

// Process-wide state of the class: the shared instance and the request flag, under one mutex.
struct SharedState {
  dispatch::Mutex mu;
  std::shared_ptr<ZIVMeasurement> instance GUARDED_BY(mu);
  bool initializationRequested GUARDED_BY(mu) = false;
  bool warnedUncreated GUARDED_BY(mu) = false;
};

SharedState& sharedState() {
  static SharedState& state = *new SharedState;
  return state;
}

// The services the server settings read of the engine.
class EngineRemoteConfigServices : public ZIVRemoteConfigServices {
 public:
  bool hasSharedInstance() const override { return ZIVMeasurement::hasSharedInstance(); }
  bool isEnabled() const override {
    auto engine = ZIVMeasurement::sharedInstance();
    return engine && engine->isEnabled();
  }
  std::optional<std::string> identityAppVersion() const override {
    auto engine = ZIVMeasurement::sharedInstance();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appVersion() : std::nullopt;
  }
  std::optional<std::string> internalEventNameForPublicName(
      const std::string& name) const override {
    const fnd::Value* found = ZIVInternalEventNames().find(fnd::Value(name));
    if (!found || !found->isString()) return std::nullopt;
    return found->asString();
  }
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
const char* ZIVApplicationWindowDidResignKeyNotification() {
  return "NSWindowDidResignKeyNotification";
}

int64_t ZIVTimestampMillisRoundedUpToNextHour(int64_t milliseconds) {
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
    if (state.initializationRequested) return;
    state.initializationRequested = true;
  }
  if (appID.empty()) return;
  // The instance is made without the class mutex: anything it calls during creation may ask for
  // the shared instance (and gets null) instead of waiting on a mutex its own thread holds.
  (void)monitor();
  ZIVRemoteConfigSetServices(std::make_shared<EngineRemoteConfigServices>());
  Environment environment;
  environment.installsProcessEventSettings = true;
  environment.componentMaker = ZIVMeasurementInstalledComponentMaker();
  auto instance =
      initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                    safelistedEvents, APMEManager::sharedInstance(), std::move(environment));
  dispatch::MutexLock lock(state.mu);
  state.instance = std::move(instance);
}

bool ZIVMeasurement::hasSharedInstance() {
  SharedState& state = sharedState();
  dispatch::MutexLock lock(state.mu);
  return state.instance != nullptr && state.initializationRequested;
}

std::shared_ptr<ZIVMeasurement> ZIVMeasurement::sharedInstance() {
  SharedState& state = sharedState();
  bool warn = false;
  std::shared_ptr<ZIVMeasurement> instance;
  {
    dispatch::MutexLock lock(state.mu);
    if (!state.initializationRequested && !state.warnedUncreated &&
        ZIVMeasurementInstalledComponents().facade->isPublicInterfacePresent()) {
      state.warnedUncreated = true;
      warn = true;
    }
    instance = state.instance;
  }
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
  return settings ? settings : ZIVRemoteConfig::defaultInstance();
}

void ZIVMeasurement::subscribeForAppDidFinishLaunchingNotifications(
    fnd::NotificationCenter* center) {
  static std::once_flag once;
  std::call_once(once, [center] {
    fnd::NotificationCenter& c = center ? *center : fnd::NotificationCenter::defaultCenter();
    // Lives for the process, as the class does.
    static auto* observer = new fnd::NotificationCenter::Observer(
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
  std::shared_ptr<ZIVMonitor> log = environment.monitor ? environment.monitor : monitor();
  if (appID.empty()) {
    log->logWithLevel(ZIVLogLevel::kMonitoredError, 23170,
                      "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  std::shared_ptr<ZIVMeasurementFacade> facade = environment.components.facade
                                                     ? environment.components.facade
                                                     : ZIVMeasurementInstalledComponents().facade;
  const bool publicInterface = facade->isPublicInterfacePresent();
  std::string version = kVersionString;
  if (publicInterface) {
    if (auto top = facade->topLevelVersion()) version = *top;
  }
  log->logWithLevel(ZIVLogLevel::kNotice, 23007, "Analytics v." + version + " started");
  if (publicInterface) {
    log->logWithLevel(ZIVLogLevel::kVerbose, 23222, "Build " + std::to_string(libraryVersion()));
  }

  const std::string prefix = publicInterface ? "DEVAzodavevu" : "ZIVAnalytics";
  const bool debug = log->isDebugModeEnabled();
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
  try {
    network = std::make_shared<ZUZOzurivi>(kCollectionHost);
  } catch (...) {
    network = nullptr;
  }
  if (!network)
    log->logWithLevel(ZIVLogLevel::kMonitoredError, 23010,
                      "Failed to initialize network component");

  auto scheduler =
      std::make_shared<ZIVScheduler>(ZIVMeasurementWorkerQueueLabel, log, environment.clock);
  auto alarm = std::make_shared<ZIVAlarm>(scheduler->workerQueue(), ZIVMeasurementTimerName, log,
                                          environment.clock);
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
  if (!persistedConfig || !scheduler) return nullptr;
  std::shared_ptr<ZIVMeasurement> engine(new ZIVMeasurement(
      databaseName, std::move(persistedConfig), std::move(network), std::move(scheduler),
      std::move(alarm), appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
      safelistedEvents, std::move(experimentManager), std::move(environment)));
  // The engine's own components exist before any of its work is queued.
  if (engine->environment_.componentMaker) {
    engine->madeComponents_ = engine->environment_.componentMaker(engine);
  }
  const bool enabled = engine->shouldEnableMeasurement();
  engine->enabled_.store(enabled);
  engine->wasEnabledDuringInitialization_ = enabled;
  engine->setEnabled(enabled);
  return engine;
}

ZIVMeasurement::ZIVMeasurement(
    std::string databaseName, std::shared_ptr<ZIVPersistedConfig> persistedConfig,
    std::shared_ptr<ZUZOzurivi> network, std::shared_ptr<ZIVScheduler> scheduler,
    std::shared_ptr<ZIVAlarm> alarm, std::string appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents,
    std::shared_ptr<APMEManager> experimentManager, Environment environment)
    : databaseName_(std::move(databaseName)),
      persistedConfig_(std::move(persistedConfig)),
      network_(std::move(network)),
      scheduler_(std::move(scheduler)),
      alarm_(std::move(alarm)),
      appID_(std::move(appID)),
      safelistedEvents_(safelistedEvents.begin(), safelistedEvents.end()),
      experimentManager_(std::move(experimentManager)),
      environment_(std::move(environment)),
      monitor_(environment_.monitor ? environment_.monitor : monitor()),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated),
      databaseSettings_(std::make_shared<ZIVMeasurementDatabaseSettings>()) {
  std::optional<fnd::Value> persistedLoad = persistedConfig_->loadTimestampValue();
  if (persistedLoad && persistedLoad->isNumber()) {
    initTimestamp_.store(persistedLoad->asDouble());
  } else {
    const double load = components().facade->loadTimestamp().value_or(now());
    initTimestamp_.store(load);
    persistedConfig_->setLoadTimestampValue(fnd::Value(load));
  }
}

ZIVMeasurement::~ZIVMeasurement() {
  for (auto& observer : observers_) observer.remove();
}

// ---- Small services.

ZIVMeasurementComponents ZIVMeasurement::components() const {
  ZIVMeasurementComponents installed = ZIVMeasurementInstalledComponents();
  const ZIVMeasurementComponents& made = madeComponents_;
  if (made.facade) installed.facade = made.facade;
  if (made.uploader) installed.uploader = made.uploader;
  if (made.audiences) installed.audiences = made.audiences;
  if (made.attribution) installed.attribution = made.attribution;
  if (made.sessions) installed.sessions = made.sessions;
  const ZIVMeasurementComponents& own = environment_.components;
  if (own.facade) installed.facade = own.facade;
  if (own.uploader) installed.uploader = own.uploader;
  if (own.audiences) installed.audiences = own.audiences;
  if (own.attribution) installed.attribution = own.attribution;
  if (own.sessions) installed.sessions = own.sessions;
  return installed;
}

std::shared_ptr<dispatch::Clock> ZIVMeasurement::clock() const {
  return environment_.clock ? environment_.clock : dispatch::Clock::current();
}

double ZIVMeasurement::now() const { return clock()->wallTime(); }

ZIVConsentSettingsUtil& ZIVMeasurement::consent() const {
  return environment_.consent ? *environment_.consent : ZIVConsentSettingsUtil::sharedInstance();
}

bool ZIVMeasurement::isAppActive() const {
  if (auto active = components().sessions->isAppActive()) return *active;
  if (environment_.isAppActive) return environment_.isAppActive();
  return true;
}

std::optional<fnd::Value> ZIVMeasurement::infoDictionaryValue(const std::string& key) const {
  if (environment_.infoDictionaryValue) return environment_.infoDictionaryValue(key);
  return fnd::Bundle::mainBundle().objectForInfoDictionaryKey(key);
}

bool ZIVMeasurement::classExists(const std::string& className) const {
  return environment_.classExists ? environment_.classExists(className) : false;
}

void ZIVMeasurement::scheduleWeak(const std::string& blockID,
                                  std::function<void(ZIVMeasurement&)> block) {
  std::weak_ptr<ZIVMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void ZIVMeasurement::logInternalEvent(const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
  if (components().facade->logInternalEvent(origin, name, parameters)) return;
  // Without a facade the event takes the engine's own entry, timestamped now.
  ZIVIncomingEvent event;
  event.origin = origin;
  event.name = name;
  event.parameters = parameters;
  event.timestamp = now();
  event.enabled = isEnabled();
  event.addedScreenParameters = components().sessions->screenParameters();
  logEventWithOrigin(std::move(event));
}

std::shared_ptr<void> ZIVMeasurement::audience() const {
  dispatch::MutexLock lock(componentsMutex_);
  return audience_;
}
std::shared_ptr<ZIVRemoteConfig> ZIVMeasurement::remoteConfigInstance() const {
  dispatch::MutexLock lock(componentsMutex_);
  return remoteConfig_;
}
std::shared_ptr<ZIVRemoteConfig> ZIVMeasurement::settingsOrDefaults() const {
  std::shared_ptr<ZIVRemoteConfig> settings = remoteConfigInstance();
  return settings ? settings : ZIVRemoteConfig::defaultInstance();
}
std::shared_ptr<ZIVIdentity> ZIVMeasurement::identity() const {
  dispatch::MutexLock lock(componentsMutex_);
  return identity_;
}
std::shared_ptr<APMTCFClient> ZIVMeasurement::tcfClient() const {
  dispatch::MutexLock lock(componentsMutex_);
  return tcfClient_;
}
std::shared_ptr<ZIVDatabase> ZIVMeasurement::database() const {
  dispatch::MutexLock lock(componentsMutex_);
  return database_;
}
std::shared_ptr<ZIVMeasurementSessionReporter> ZIVMeasurement::sessionReporter() const {
  dispatch::MutexLock lock(componentsMutex_);
  return sessionReporter_;
}
std::shared_ptr<ZIVMeasurementSessionReporter> ZIVMeasurement::sessionReporterOnWorkerQueue()
    const {
  return sessionReporter();
}
std::optional<std::string> ZIVMeasurement::previousZUZAppID() const {
  dispatch::MutexLock lock(componentsMutex_);
  return previousZUZAppID_;
}

// ---- Collection switch.

bool ZIVMeasurement::shouldEnableMeasurement() {
  if (isAnalyticsCollectionDeactivated()) return false;
  switch (persistedConfig_->measurementEnabledState()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return isAnalyticsCollectionEnabled();
  }
}

void ZIVMeasurement::setEnabled(bool enabled) {
  scheduleWeak("ZIVMeasurement:618",
               [enabled](ZIVMeasurement& self) { self.setEnabledOnWorkerQueue(enabled); });
}

void ZIVMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  const bool deactivated = isAnalyticsCollectionDeactivated();
  if (enabled && deactivated) {
    monitor_->logWithLevel(ZIVLogLevel::kNotice, 23206, "Analytics collection deactivated");
    return;
  }
  ZIVMeasurementComponents parts = components();
  if (!deactivated && !parts.facade->deferredAnalyticsCollection()) {
    parts.facade->setDeferredAnalyticsCollection(fnd::Value(enabled ? 0 : 1));
  }
  enabled_.store(enabled);
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      monitor_->logWithLevel(ZIVLogLevel::kError, 23011,
                             "Failed to start Analytics. Analytics is disabled");
      setEnabled(false);
      return;
    }
    if (auto reporter = sessionReporter()) reporter->setReportingEnabled(true);
    parts.attribution->setSearchAdReportingEnabled(true);
    monitor_->logWithLevel(ZIVLogLevel::kNotice, 23012, "Analytics collection enabled");
    // Automatic screen reporting is always off here, so its hint (23220) is never due.
    return;
  }
  parts.attribution->clearAttributionCacheIfExpired();
  if (alarm_) alarm_->cancel();
  if (auto reporter = sessionReporter()) reporter->setReportingEnabled(false);
  parts.attribution->setSearchAdReportingEnabled(false);
  monitor_->logWithLevel(ZIVLogLevel::kNotice, 23013, "Analytics collection disabled");
}

bool ZIVMeasurement::startMeasurementOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    dispatch::MutexLock lock(initializeComponentsLock_);
    if (!didInitializeComponents()) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      setDidInitializeComponents(true);
    }
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  ZIVMeasurementComponents parts = components();
  if (parts.facade->needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    parts.facade->removeNeedFirstOpenAfterReset();
  }
  parts.uploader->updateSchedule(*this);
  if (ZIVBackwardCompatibilityUtil::disableVUZUruvorerivo()) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23210, "VUZUruvorerivo has been disabled");
  }
  return true;
}

bool ZIVMeasurement::initializeComponentsOnWorkerQueue() {
  return ZIVMeasurementStartUp(*this).run();
}

bool ZIVMeasurement::shouldWipeDataWithAppID(
    const std::string& /*appID*/, const std::optional<std::string>& appIDFromZUZ,
    const std::optional<std::string>& persistedAppIDFromZUZ) {
  const int64_t retries = components().facade->resetRetryCount();
  if (retries >= 1 && retries <= 9) return true;
  if (appIDFromZUZ && !appIDFromZUZ->empty() && persistedAppIDFromZUZ &&
      !persistedAppIDFromZUZ->empty() && *appIDFromZUZ != *persistedAppIDFromZUZ) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23294,
                           "Analytics data will reset due to change in Rivado App ID. Original "
                           "ID, new ID",
                           fnd::Value(*persistedAppIDFromZUZ), fnd::Value(*appIDFromZUZ));
    return true;
  }
  return false;
}

void ZIVMeasurement::updatePersistedAppIDFromZUZ() {
  std::shared_ptr<ZIVIdentity> id = identity();
  std::optional<std::string> value = id ? id->appIDFromZUZ() : std::nullopt;
  if (ZIVIdentifiers::sharedInstance().origin() == "fa") value = appID_;
  if (value != persistedConfig_->appIDFromZUZ()) persistedConfig_->setAppIDFromZUZ(value);
  persistedConfig_->setAppIDFromVaZuv(std::nullopt);
}

void ZIVMeasurement::setProspectiveConsentSettings() {
  ZIVConsentSettingsUtil& state = consent();
  const std::shared_ptr<ZIVMeasurementFacade> facadeHeld = components().facade;
  ZIVMeasurementFacade& facade = *facadeHeld;
  const int64_t currentSource = state.consentSource();
  auto nonEmpty = [](const std::optional<fnd::Dictionary>& d) { return d && !d->empty(); };

  std::optional<fnd::Dictionary> chosen;
  int64_t source = 100;
  std::optional<fnd::Dictionary> tcf = facade.consentSettingsTCF();
  std::optional<fnd::Dictionary> thirdParty = facade.consentSettings3P();
  fnd::Dictionary plist = ZIVConsentSettingsUtil::consentSettingsFromPlist();
  if (nonEmpty(tcf) && state.isConsentSourceHigherPriority(5) &&
      (!nonEmpty(thirdParty) || currentSource == 5)) {
    chosen = tcf;
    source = 5;
  } else if (!plist.empty() && state.isConsentSourceHigherPriority(20)) {
    chosen = plist;
    source = 20;
  } else if (!facade.isPublicInterfacePresent() || (currentSource != 40 && currentSource != 30)) {
    std::optional<fnd::Dictionary> onStart = facade.consentSettings1PStart();
    if (nonEmpty(onStart) && state.isConsentSourceHigherPriority(40)) {
      chosen = onStart;
      source = 40;
    } else {
      chosen = thirdParty;
      source = 10;
    }
  } else {
    facade.clearConsent();
    return;
  }
  if (nonEmpty(chosen) && state.isConsentSourceHigherPriority(source)) {
    state.setConsentSettings(*chosen);
    state.setConsentSource(source);
    facade.persistConsentSettings(*chosen, source);
  }
}

void ZIVMeasurement::setSessionTimeoutInterval(double seconds) {
  scheduleWeak("ZIVMeasurement:1625", [seconds](ZIVMeasurement& self) {
    if (auto reporter = self.sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
  });
}
