// The state and services the parts of one engine share.
#include "analytics/engine/core/measurement_context.h"

#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_database_settings.h"
#include "analytics/engine/identity/environment_info.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/scheduler.h"
#include "platform/foundation/bundle.h"

// The flag atomics are seeded from arguments_, the member the parameter was just moved into, not
// from the moved-from parameter; this works only because arguments_ is declared before them. An
// environment without a monitor gets ZIVMeasurement::monitor(). Each context starts with its own
// database-settings object whose target is empty, so until setTarget() it answers the base class's
// defaults.
ZIVMeasurementContext::ZIVMeasurementContext(Arguments arguments,
                                             const ZIVMeasurementEnvironment& environment)
    : arguments_(std::move(arguments)),
      environment_(environment),
      monitor_(environment.monitor ? environment.monitor : ZIVMeasurement::monitor()),
      databaseSettings_(std::make_shared<ZIVMeasurementDatabaseSettings>()),
      isAnalyticsCollectionEnabled_(arguments_.isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(arguments_.isAnalyticsCollectionDeactivated) {}

// ---- ZIVMeasurementStartedComponents.

std::shared_ptr<ZIVIdentity> ZIVMeasurementStartedComponents::identity() const {
  // Each getter copies the shared pointer while holding the mutex, so the caller keeps the
  // component alive even if a setter replaces it right afterwards; the result is null until the
  // start-up sets it.
  dispatch::MutexLock lock(mutex_);
  return identity_;
}
void ZIVMeasurementStartedComponents::setIdentity(std::shared_ptr<ZIVIdentity> identity) {
  dispatch::MutexLock lock(mutex_);
  // Setters take the pointer by value and move it in under the same mutex, so a reader on another
  // thread gets either the old pointer or the new one.
  identity_ = std::move(identity);
}
std::shared_ptr<ZIVDatabase> ZIVMeasurementStartedComponents::database() const {
  dispatch::MutexLock lock(mutex_);
  return database_;
}
void ZIVMeasurementStartedComponents::setDatabase(std::shared_ptr<ZIVDatabase> database) {
  dispatch::MutexLock lock(mutex_);
  database_ = std::move(database);
}
std::shared_ptr<ZIVRemoteConfig> ZIVMeasurementStartedComponents::remoteConfig() const {
  dispatch::MutexLock lock(mutex_);
  return remoteConfig_;
}
void ZIVMeasurementStartedComponents::setRemoteConfig(std::shared_ptr<ZIVRemoteConfig> settings) {
  dispatch::MutexLock lock(mutex_);
  remoteConfig_ = std::move(settings);
}
// The audience evaluator is held type-erased as shared_ptr<void>; a reader must cast it back to
// the type the start-up stored.
std::shared_ptr<void> ZIVMeasurementStartedComponents::audience() const {
  dispatch::MutexLock lock(mutex_);
  return audience_;
}
void ZIVMeasurementStartedComponents::setAudience(std::shared_ptr<void> audience) {
  dispatch::MutexLock lock(mutex_);
  audience_ = std::move(audience);
}
std::shared_ptr<ZIVMeasurementSessionReporter> ZIVMeasurementStartedComponents::sessionReporter()
    const {
  dispatch::MutexLock lock(mutex_);
  return sessionReporter_;
}
void ZIVMeasurementStartedComponents::setSessionReporter(
    std::shared_ptr<ZIVMeasurementSessionReporter> reporter) {
  dispatch::MutexLock lock(mutex_);
  sessionReporter_ = std::move(reporter);
}
std::shared_ptr<APMTCFClient> ZIVMeasurementStartedComponents::tcfClient() const {
  dispatch::MutexLock lock(mutex_);
  return tcfClient_;
}
void ZIVMeasurementStartedComponents::setTcfClient(std::shared_ptr<APMTCFClient> client) {
  dispatch::MutexLock lock(mutex_);
  tcfClient_ = std::move(client);
}
// Returns a copy of the optional, nullopt until the start-up sets an app ID.
std::optional<std::string> ZIVMeasurementStartedComponents::previousZUZAppID() const {
  dispatch::MutexLock lock(mutex_);
  return previousZUZAppID_;
}
void ZIVMeasurementStartedComponents::setPreviousZUZAppID(std::optional<std::string> appID) {
  dispatch::MutexLock lock(mutex_);
  previousZUZAppID_ = std::move(appID);
}

// ---- Services.

std::shared_ptr<ZIVRemoteConfig> ZIVMeasurementContext::settingsOrDefaults() const {
  // A null pointer here means the start-up has not yet set the server settings; the shared default
  // instance stands in until then.
  std::shared_ptr<ZIVRemoteConfig> settings = remoteConfigInstance();
  return settings ? settings : ZIVRemoteConfig::defaultInstance();
}

// Built afresh on every call from the installed components. The maker's components overwrite
// those, then the environment's own overwrite both, and a member is replaced only where the higher
// layer's is non-null. For example, if the environment gives only an uploader and the maker gives
// an uploader and sessions, the result has the environment's uploader, the maker's sessions, and
// the installed facade, audiences and attribution.
ZIVMeasurementComponents ZIVMeasurementContext::components() const {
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

// Without an environment clock, dispatch::Clock::current() is looked up on each call.
std::shared_ptr<dispatch::Clock> ZIVMeasurementContext::clock() const {
  return environment_.clock ? environment_.clock : dispatch::Clock::current();
}

double ZIVMeasurementContext::now() const { return clock()->wallTime(); }

// Returns a reference: to the environment's consent utility when it has one, else to the
// process-wide shared instance.
ZIVConsentSettingsUtil& ZIVMeasurementContext::consent() const {
  return environment_.consent ? *environment_.consent : ZIVConsentSettingsUtil::sharedInstance();
}

// The sessions component decides first when its optional answer is set. On nullopt the
// environment's callback decides, if one is set, and with neither the app counts as active.
// components() is rebuilt for each call.
bool ZIVMeasurementContext::isAppActive() const {
  if (auto active = components().sessions->isAppActive()) return *active;
  if (environment_.isAppActive) return environment_.isAppActive();
  return true;
}

ZIVUserDefaults& ZIVMeasurementContext::userDefaults() const {
  return environment_.userDefaults ? *environment_.userDefaults
                                   : ZIVUserDefaults::sharedUserDefaults();
}

ZIVEnvironmentInfo& ZIVMeasurementContext::environmentInfo() const {
  return environment_.environmentInfo ? *environment_.environmentInfo
                                      : ZIVEnvironmentInfo::sharedInstance();
}

// When the environment has a lookup, it answers every key, nullopt included, and the main bundle
// is not consulted.
std::optional<fnd::Value> ZIVMeasurementContext::infoDictionaryValue(const std::string& key) const {
  if (environment_.infoDictionaryValue) return environment_.infoDictionaryValue(key);
  return fnd::Bundle::mainBundle().objectForInfoDictionaryKey(key);
}

// Only a number or a boolean counts, and its truth is inverted: a true flag gives 0, and a plist
// value of false gives 1. A string, any other type, or a missing key gives nullopt.
std::optional<int64_t> ZIVMeasurementContext::nonPersonalizedAdsOfPlistFlag() const {
  std::optional<fnd::Value> flag = infoDictionaryValue(ZIVAllowAdPersonalizationSignalsPlistKey);
  if (!flag || !(flag->isNumber() || flag->isBool())) return std::nullopt;
  return flag->asBool() ? 0 : 1;
}

// An environment lookup replaces the shared runtime class registry entirely; without one, a class
// exists when the registry returns a non-null entry for its name.
bool ZIVMeasurementContext::classExists(const std::string& className) const {
  if (environment_.classExists) return environment_.classExists(className);
  return ZIVRuntimeClassRegistry::sharedRegistry().classNamed(className) != nullptr;
}

// The block captures a weak copy of owner_ and locks it when it runs. While the block runs, the
// lock keeps the engine alive; once the engine is gone, the block is skipped. If setOwner() was
// never called, the weak pointer is empty and no block queued here runs.
void ZIVMeasurementContext::schedule(const std::string& blockID, std::function<void()> block,
                                     bool countedByCaller) const {
  arguments_.scheduler->scheduleOnWorkerQueueBlockID(
      blockID,
      [owner = owner_, block = std::move(block)] {
        if (auto alive = owner.lock()) block();
      },
      countedByCaller);
}

// Returns the last published snapshot; a recompute replaces the pointer rather than editing the
// state, so a snapshot already handed out stays as it was.
std::shared_ptr<const ZIVLoggingState> ZIVMeasurementContext::keptConsent() const {
  dispatch::MutexLock lock(keptMu_);
  return kept_;
}

// Nullopt or empty settings add no layer but still trigger a recompute, so the first call of
// either kind makes keptConsent() non-null. Layers keep their order of arrival.
void ZIVMeasurementContext::addKeptConsent(const std::optional<fnd::Dictionary>& settings,
                                           int64_t source, bool sinceLastLaunch) {
  dispatch::MutexLock lock(keptMu_);
  if (settings && !settings->empty()) {
    keptLayers_.emplace_back(*settings, source);
    if (sinceLastLaunch) {
      // Only string keys set a bit; bits accumulate over calls and are not cleared here.
      for (const auto& [type, status] : *settings) {
        if (type.isString()) keptSinceLastLaunch_ |= ZIVLoggingState::typeBit(type.asString());
      }
    }
  }
  recomputeKeptLocked();
}

// A later call replaces the served defaults; they do not layer.
void ZIVMeasurementContext::setKeptServedConsentDefaults(const ZIVServedConsentDefaults& served) {
  dispatch::MutexLock lock(keptMu_);
  keptServed_ = served;
  recomputeKeptLocked();
}

// Must run with keptMu_ held. The served defaults are passed as a pointer, which is null while
// none were set.
void ZIVMeasurementContext::recomputeKeptLocked() {
  std::shared_ptr<const ZIVLoggingState> kept =
      ZIVLoggingState::fromSettings(keptLayers_, keptServed_ ? &*keptServed_ : nullptr);
  // Where no kept choice decides ad personalisation, the Info.plist's flag does, as it decides
  // "_npa" at every launch.
  if (!kept->nonPersonalizedAds) {
    if (std::optional<int64_t> npa = nonPersonalizedAdsOfPlistFlag()) {
      // kept points to a const state, so the plist's flag goes into a copy that then replaces it.
      auto withFlag = std::make_shared<ZIVLoggingState>(*kept);
      withFlag->nonPersonalizedAds = npa;
      kept = std::move(withFlag);
    }
  }
  // The marks are applied only when some type was stored since the last launch; otherwise the
  // field stays as fromSettings made it.
  if (keptSinceLastLaunch_ != 0) {
    auto marked = std::make_shared<ZIVLoggingState>(*kept);
    marked->storedSinceLastLaunch = keptSinceLastLaunch_;
    kept = std::move(marked);
  }
  kept_ = std::move(kept);
}
