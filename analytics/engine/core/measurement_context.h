// ZIVMeasurementContext: what the parts of one engine share. ZIVMeasurement owns one and hands it
// by reference to each of its parts (pipeline, start-up events, user properties, lifecycle, upload
// scheduling): the arguments the engine was made with, its environment and its components, the
// components the start-up makes (identity, database, server settings, audience evaluator, session
// reporter, TCF client), the collection flags, and the services every part uses (time, consent,
// the application's state, queued blocks that hold the engine alive while they run).
//
// Thread safety: the constants are set before the engine's first block is queued. The flags are
// atomics read from any thread. The start-up's components (ZIVMeasurementStartedComponents) are
// written on the worker queue and read on any thread. Nothing here needs the worker queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement_components.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/value.h"

class APMEManager;
class APMTCFClient;
class ZIVAlarm;
class ZIVConsentSettingsUtil;
class ZIVDatabase;
class ZIVEnvironmentInfo;
class ZIVIdentity;
class ZIVMeasurementDatabaseSettings;
class ZIVMonitor;
class ZIVPersistedConfig;
class ZIVRemoteConfig;
class ZIVScheduler;
class ZIVUserDefaults;
class ZUZOzurivi;
struct ZIVMeasurementEnvironment;

// The components the start-up makes, null before it made them. Written on the worker queue, read
// on any thread; one mutex guards them and is never held while calling out.
class ZIVMeasurementStartedComponents {
 public:
  std::shared_ptr<ZIVIdentity> identity() const;
  void setIdentity(std::shared_ptr<ZIVIdentity> identity);
  std::shared_ptr<ZIVDatabase> database() const;
  void setDatabase(std::shared_ptr<ZIVDatabase> database);
  std::shared_ptr<ZIVRemoteConfig> remoteConfig() const;
  void setRemoteConfig(std::shared_ptr<ZIVRemoteConfig> settings);
  std::shared_ptr<void> audience() const;
  void setAudience(std::shared_ptr<void> audience);
  std::shared_ptr<ZIVMeasurementSessionReporter> sessionReporter() const;
  void setSessionReporter(std::shared_ptr<ZIVMeasurementSessionReporter> reporter);
  std::shared_ptr<APMTCFClient> tcfClient() const;
  void setTcfClient(std::shared_ptr<APMTCFClient> client);
  // The app ID of the data before the last wipe-out, for the first open that follows it.
  std::optional<std::string> previousZUZAppID() const;
  void setPreviousZUZAppID(std::optional<std::string> appID);

 private:
  mutable dispatch::Mutex mutex_;
  std::shared_ptr<ZIVIdentity> identity_ GUARDED_BY(mutex_);
  std::shared_ptr<ZIVDatabase> database_ GUARDED_BY(mutex_);
  std::shared_ptr<ZIVRemoteConfig> remoteConfig_ GUARDED_BY(mutex_);
  std::shared_ptr<void> audience_ GUARDED_BY(mutex_);
  std::shared_ptr<ZIVMeasurementSessionReporter> sessionReporter_ GUARDED_BY(mutex_);
  std::shared_ptr<APMTCFClient> tcfClient_ GUARDED_BY(mutex_);
  std::optional<std::string> previousZUZAppID_ GUARDED_BY(mutex_);
};

class ZIVMeasurementContext {
 public:
  // What the engine was made with; `environment` must outlive the context (the engine owns both).
  struct Arguments {
    std::string databaseName;
    std::shared_ptr<ZIVPersistedConfig> persistedConfig;
    std::shared_ptr<ZUZOzurivi> network;
    std::shared_ptr<ZIVScheduler> scheduler;
    std::shared_ptr<ZIVAlarm> alarm;
    std::string appID;
    bool isAnalyticsCollectionEnabled = false;
    bool isAnalyticsCollectionDeactivated = false;
    std::shared_ptr<APMEManager> experimentManager;
  };

  ZIVMeasurementContext(Arguments arguments, const ZIVMeasurementEnvironment& environment);
  ZIVMeasurementContext(const ZIVMeasurementContext&) = delete;
  ZIVMeasurementContext& operator=(const ZIVMeasurementContext&) = delete;

  // ---- Set once while the engine is made, before its first block is queued.

  // The engine's lifetime: queued blocks run only while it can be locked, and hold it meanwhile.
  void setOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  const std::weak_ptr<const void>& owner() const { return owner_; }
  // The components the environment's maker made for this engine.
  void setMadeComponents(ZIVMeasurementComponents made) { madeComponents_ = std::move(made); }
  void setWasEnabledDuringInitialization(bool value) { wasEnabledDuringInitialization_ = value; }

  // ---- Constants.

  const std::string& appID() const { return arguments_.appID; }
  const std::string& databaseName() const { return arguments_.databaseName; }
  const std::shared_ptr<ZIVPersistedConfig>& persistedConfig() const {
    return arguments_.persistedConfig;
  }
  const std::shared_ptr<ZUZOzurivi>& network() const { return arguments_.network; }
  const std::shared_ptr<ZIVScheduler>& scheduler() const { return arguments_.scheduler; }
  const std::shared_ptr<ZIVAlarm>& alarm() const { return arguments_.alarm; }
  const std::shared_ptr<APMEManager>& experimentManager() const {
    return arguments_.experimentManager;
  }
  const ZIVMeasurementEnvironment& environment() const { return environment_; }
  const std::shared_ptr<ZIVMonitor>& log() const { return monitor_; }
  // The database's limits, forwarded to the server settings once they exist.
  const std::shared_ptr<ZIVMeasurementDatabaseSettings>& databaseSettings() const {
    return databaseSettings_;
  }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }

  // ---- Flags, any thread.

  bool isEnabled() const { return enabled_.load(); }
  void setEnabled(bool value) { enabled_.store(value); }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_.load(); }
  void setIsAnalyticsCollectionEnabled(bool value) { isAnalyticsCollectionEnabled_.store(value); }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_.load(); }
  void setIsAnalyticsCollectionDeactivated(bool value) {
    isAnalyticsCollectionDeactivated_.store(value);
  }
  // Set once the start-up has taken in the consent kept from earlier launches, a consent
  // platform's stored choice and the stored configuration's consent defaults included (both wait
  // for the database to open): only an event logged before it is provisional
  // (ZIVLoggingState) and takes the kept consent below for what it was logged without.
  bool hasTakenInKeptConsent() const { return tookInKeptConsent_.load(); }
  void setHasTakenInKeptConsent() { tookInKeptConsent_.store(true); }
  // What the consent kept from earlier launches says, as the start-up took it in: the settings
  // its stores gave, each merged over the ones before with its source, without any consent call
  // of this launch. An event logged before it took that in (ZIVLoggingState::provisional) takes
  // it for each type it was logged without. Null until the start-up's first take-in.
  std::shared_ptr<const ZIVLoggingState> keptConsent() const;
  // Merges `settings` (given with `source`) into the kept consent; nullopt settings record that
  // nothing was kept (the state then sets nothing).
  // `sinceLastLaunch`: a consent platform's choice stored since the last launch, later than every
  // choice kept before it (ZIVLoggingState::storedSinceLastLaunch).
  void addKeptConsent(const std::optional<fnd::Dictionary>& settings, int64_t source,
                      bool sinceLastLaunch = false);
  // Puts the consent defaults of the configuration stored at an earlier launch beneath the kept
  // consent: an event logged before they were read takes them for what it was logged without.
  void setKeptServedConsentDefaults(const ZIVServedConsentDefaults& served);
  // The launch time the first open and the first session carry (seconds since 1970).
  double initTimestamp() const { return initTimestamp_.load(); }
  void setInitTimestamp(double value) { initTimestamp_.store(value); }

  // ---- Components made at start-up.

  ZIVMeasurementStartedComponents& started() { return started_; }
  const ZIVMeasurementStartedComponents& started() const { return started_; }
  // The three that nearly every part reads.
  std::shared_ptr<ZIVIdentity> identity() const { return started_.identity(); }
  std::shared_ptr<ZIVDatabase> database() const { return started_.database(); }
  std::shared_ptr<ZIVRemoteConfig> remoteConfigInstance() const { return started_.remoteConfig(); }

  // ---- Services.

  // This engine's server settings, or the built-in defaults while it has none.
  std::shared_ptr<ZIVRemoteConfig> settingsOrDefaults() const;
  // The components in force for this engine (never null members): its own, then those its maker
  // made, then the installed ones.
  ZIVMeasurementComponents components() const;
  std::shared_ptr<dispatch::Clock> clock() const;
  // Now, seconds since 1970, from the engine's clock.
  double now() const;
  ZIVConsentSettingsUtil& consent() const;
  // Whether the application is active (screen reporter, else the environment's answer).
  bool isAppActive() const;
  ZIVUserDefaults& userDefaults() const;
  ZIVEnvironmentInfo& environmentInfo() const;
  std::optional<fnd::Value> infoDictionaryValue(const std::string& key) const;
  // The "_npa" the Info.plist's ad personalisation flag gives when it is a number (a boolean
  // among them): 1 when it turns personalisation off, 0 when on; nullopt for any other value or
  // none. Its string form is a consent default like the other types' (consentSettingsFromPlist()).
  std::optional<int64_t> nonPersonalizedAdsOfPlistFlag() const;
  bool classExists(const std::string& className) const;
  // Queues `block` on the worker queue; it runs only if the engine still exists then.
  // `countedByCaller`: see ZIVScheduler::scheduleOnWorkerQueueBlockID().
  void schedule(const std::string& blockID, std::function<void()> block,
                bool countedByCaller = false) const;

 private:
  // Constant after construction.
  const Arguments arguments_;
  const ZIVMeasurementEnvironment& environment_;
  const std::shared_ptr<ZIVMonitor> monitor_;
  const std::shared_ptr<ZIVMeasurementDatabaseSettings> databaseSettings_;
  // Set while the engine is made, before any of its blocks is queued.
  std::weak_ptr<const void> owner_;
  ZIVMeasurementComponents madeComponents_;
  bool wasEnabledDuringInitialization_ = false;

  // Flags read from any thread.
  std::atomic<bool> enabled_{false};
  std::atomic<bool> isAnalyticsCollectionEnabled_;
  std::atomic<bool> isAnalyticsCollectionDeactivated_;
  std::atomic<double> initTimestamp_{0};
  std::atomic<bool> tookInKeptConsent_{false};
  mutable dispatch::Mutex keptMu_;
  std::vector<std::pair<fnd::Dictionary, int64_t>> keptLayers_ GUARDED_BY(keptMu_);
  std::optional<ZIVServedConsentDefaults> keptServed_ GUARDED_BY(keptMu_);
  unsigned keptSinceLastLaunch_ GUARDED_BY(keptMu_) = 0;
  // Remakes kept_ from the layers, the served defaults and the Info.plist's personalisation flag.
  void recomputeKeptLocked() REQUIRES(keptMu_);
  std::shared_ptr<const ZIVLoggingState> kept_ GUARDED_BY(keptMu_);

  // Components made at start-up.
  ZIVMeasurementStartedComponents started_;
};
