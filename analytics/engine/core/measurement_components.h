// The parts of the engine that other components fill in: what ZIVMeasurement asks of the facade,
// of the uploader, of audiences and conditional user properties, of attribution and lifetime
// value, and of sessions and screens. Each interface has no defaults, so a class of the program
// that leaves a method out does not build. Beside each stands its "absent" class
// (ZIVAbsentMeasurement...), whose methods answer as if that component were missing from the
// process, which is what the engine then does: it skips that step (start-up, pipeline stage or
// upload scheduling) exactly as it would without the component. The engine uses an absent class
// where nothing is installed; tests derive their stand-ins from it. Nothing here answers success
// on behalf of a missing component.
//
// A component is installed once for the process with ZIVMeasurementInstallComponents() (each
// helper fills in only its own member and leaves the others as they are), made for each engine
// over that engine by an installed ZIVMeasurementComponentMaker, or given to one engine through
// ZIVMeasurement::Environment in tests. The engine reads the installed ones at each use, so a
// component installed after the engine was made still takes part from then on.
//
// Thread safety: the installation functions may be called from any thread. Unless a method says
// otherwise, the engine calls these interfaces on its worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "platform/foundation/value.h"

class NANOMessageBase;
class ZIVDatabase;
class ZIVEvent;
class ZIVMeasurement;
class ZIVPersistedConfig;
class ZIVUnstoredCalls;
class ZIVUserAttribute;

// What the engine needs of the facade ZIVAnalytics: its preference-suite values that carry a reset
// and consent across launches, its queues, its listeners and its internal-event entry.
class ZIVMeasurementFacade {
 public:
  virtual ~ZIVMeasurementFacade() = default;

  // The facade's load time (seconds since 1970); nullopt when there is no facade, in which case
  // the engine takes its own creation time.
  virtual std::optional<double> loadTimestamp() const = 0;

  // Reset keys of the suite ("reset_retry_count", "need_first_open_after_reset",
  // "app_instance_id_after_reset").
  virtual int64_t resetRetryCount() const = 0;
  virtual void setResetRetryCount(int64_t count) = 0;
  virtual bool needFirstOpenAfterReset() const = 0;
  virtual void removeNeedFirstOpenAfterReset() = 0;
  virtual std::optional<std::string> appInstanceIDAfterReset() const = 0;
  virtual void setAppInstanceIDAfterReset(const std::optional<std::string>& value) = 0;

  // "deferred_analytics_collection": any object, or nullopt. The engine writes 1 (collection
  // disabled) or 0 (enabled) as an integer number, and nullopt to remove.
  virtual std::optional<fnd::Value> deferredAnalyticsCollection() const = 0;
  virtual void setDeferredAnalyticsCollection(const std::optional<fnd::Value>& value) = 0;

  // Consent of the suite, read at start-up for the prospective consent.
  virtual std::optional<fnd::Dictionary> consentSettingsTCF() const = 0;
  virtual std::optional<fnd::Dictionary> consentSettings3P() const = 0;
  virtual std::optional<fnd::Dictionary> consentSettings1PStart() const = 0;
  virtual void removeStartUpConsentSettings() = 0;
  virtual void removeDeferredResetOnDeniedConsent() = 0;
  virtual void clearConsent() = 0;
  virtual void persistConsentSettings(const fnd::Dictionary& settings, int64_t source) = 0;
  // The consent settings the facade took in from its suite at its first load in this process,
  // before any consent call of this launch changed them: each store as a layer with the source it
  // gave it, oldest first; empty when nothing was kept (or the suite was not read yet).
  virtual ZIVConsentLayers keptConsentSettings() const { return {}; }
  // The facade's consent entry (`setConsent:forKey:`): checks the statuses and the source's rank
  // (from the key), merges the settings into the consent state, persists them under the key and
  // updates what follows from them ("_dcu", "allow_personalized_ads"). The TCF client's consent
  // arrives here with the key "consent_settings_tcf". Runs on the caller's thread.
  virtual void setConsentForKey(const fnd::Dictionary& settings, const std::string& key) = 0;
  // Consent chosen before this launch that the start-up takes in late (a consent platform's choice
  // stored since the last launch, read once the database has opened): as setConsentForKey(), but
  // beneath the consent calls of this launch made before it. A type one of them has set keeps that
  // call's choice, the later one.
  virtual void setEarlierConsentForKey(const fnd::Dictionary& settings, const std::string& key) {
    setConsentForKey(settings, key);
  }
  // Runs `block` on the calling thread holding the lock the facade's consent calls take, so that
  // no consent call applies between what the block reads of the consent and what it writes: a
  // call made meanwhile waits and applies after it. The lock is re-entrant: the block may use the
  // consent methods above, but must not wait for another thread that makes a consent call.
  virtual void withConsentLock(const std::function<void()>& block) { block(); }

  // Whether the public class DEVAzodavevu exists in the process, and its top-level version text.
  virtual bool isPublicInterfacePresent() const = 0;
  virtual std::optional<std::string> topLevelVersion() const = 0;

  // Hands a copy of a handled event to the registered event listeners (on the facade's queue).
  virtual void notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) = 0;

  // The facade's internal-event entry (`logInternalEventWithOrigin:name:parameters:`), which
  // timestamps the event and queues it behind earlier public calls. Returns false when there is no
  // facade; the engine then logs the event through its own entry at the current time.
  virtual bool logInternalEvent(const std::string& origin, const std::string& name,
                                const fnd::Dictionary& parameters) = 0;

  // Runs the block behind every public call queued so far (`queueOperationWithBlock:`). Returns
  // false when there is no facade; the engine then queues the block on its worker queue itself.
  virtual bool queueOperationWithBlock(std::function<void()> block) = 0;

  // The facade's count of acknowledged calls not yet stored, which the engine counts its own
  // share in; null when there is no facade (the engine then keeps and reports a count of its own).
  virtual std::shared_ptr<ZIVUnstoredCalls> unstoredCalls() const { return nullptr; }
};

// No facade in the process: no load time, the reset keys read 0, false and nullopt and their
// writes are dropped, no stored consent (consent handed over is dropped), no public class, no
// listeners, and internal events and operations go back to the engine.
class ZIVAbsentMeasurementFacade : public ZIVMeasurementFacade {
 public:
  std::optional<double> loadTimestamp() const override { return std::nullopt; }
  int64_t resetRetryCount() const override { return 0; }
  void setResetRetryCount(int64_t count) override { (void)count; }
  bool needFirstOpenAfterReset() const override { return false; }
  void removeNeedFirstOpenAfterReset() override {}
  std::optional<std::string> appInstanceIDAfterReset() const override { return std::nullopt; }
  void setAppInstanceIDAfterReset(const std::optional<std::string>& value) override { (void)value; }
  std::optional<fnd::Value> deferredAnalyticsCollection() const override { return std::nullopt; }
  void setDeferredAnalyticsCollection(const std::optional<fnd::Value>& value) override {
    (void)value;
  }
  std::optional<fnd::Dictionary> consentSettingsTCF() const override { return std::nullopt; }
  std::optional<fnd::Dictionary> consentSettings3P() const override { return std::nullopt; }
  std::optional<fnd::Dictionary> consentSettings1PStart() const override { return std::nullopt; }
  void removeStartUpConsentSettings() override {}
  void removeDeferredResetOnDeniedConsent() override {}
  void clearConsent() override {}
  void persistConsentSettings(const fnd::Dictionary& settings, int64_t source) override {
    (void)settings;
    (void)source;
  }
  void setConsentForKey(const fnd::Dictionary& settings, const std::string& key) override {
    (void)settings;
    (void)key;
  }
  bool isPublicInterfacePresent() const override { return false; }
  std::optional<std::string> topLevelVersion() const override { return std::nullopt; }
  void notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) override { (void)event; }
  bool logInternalEvent(const std::string& origin, const std::string& name,
                        const fnd::Dictionary& parameters) override {
    (void)origin;
    (void)name;
    (void)parameters;
    return false;
  }
  bool queueOperationWithBlock(std::function<void()> block) override {
    (void)block;
    return false;
  }
};

// The uploader (scheduling, upload and configuration fetch).
class ZIVMeasurementUploader {
 public:
  virtual ~ZIVMeasurementUploader() = default;
  // Whether an uploader is installed; without one no upload is ever scheduled.
  virtual bool isPresent() const = 0;
  // Re-plans the upload timer (`updateSchedule`).
  virtual void updateSchedule(ZIVMeasurement& measurement) = 0;
  // Bundles and uploads now (`uploadData`).
  virtual void uploadData(ZIVMeasurement& measurement) = 0;
  // Whether no network request is in flight (`isNetworkReadyForRequest`).
  virtual bool isNetworkReadyForRequest(ZIVMeasurement& measurement) = 0;
  // Fetches the measurement configuration.
  virtual void fetchMeasurementConfig(ZIVMeasurement& measurement) = 0;
};

// No uploader: nothing is scheduled, uploaded or fetched, and the network never counts as ready.
class ZIVAbsentMeasurementUploader : public ZIVMeasurementUploader {
 public:
  bool isPresent() const override { return false; }
  void updateSchedule(ZIVMeasurement& measurement) override { (void)measurement; }
  void uploadData(ZIVMeasurement& measurement) override { (void)measurement; }
  bool isNetworkReadyForRequest(ZIVMeasurement& measurement) override {
    (void)measurement;
    return false;
  }
  void fetchMeasurementConfig(ZIVMeasurement& measurement) override { (void)measurement; }
};

// Audiences and conditional user properties.
class ZIVMeasurementAudiences {
 public:
  virtual ~ZIVMeasurementAudiences() = default;
  // Whether the audience component is installed. Without it start-up goes on without an audience
  // evaluator (and without conditional user properties).
  virtual bool isPresent() const = 0;
  // The audience evaluator over the database (`initWithDatabase:`); null fails the start-up.
  virtual std::shared_ptr<void> makeAudience(const std::shared_ptr<ZIVDatabase>& database) = 0;
  // `processEventOnWorkerQueue:` of the conditional user property controller: the further events
  // to write (triggered, timed out, expired), or nullopt when it could not process the event.
  virtual std::optional<std::vector<std::shared_ptr<ZIVEvent>>> processEvent(
      const std::shared_ptr<ZIVEvent>& event) = 0;
};

// No audiences: no evaluator and no further events.
class ZIVAbsentMeasurementAudiences : public ZIVMeasurementAudiences {
 public:
  bool isPresent() const override { return false; }
  std::shared_ptr<void> makeAudience(const std::shared_ptr<ZIVDatabase>& database) override {
    (void)database;
    return nullptr;
  }
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> processEvent(
      const std::shared_ptr<ZIVEvent>& event) override {
    (void)event;
    return std::vector<std::shared_ptr<ZIVEvent>>{};
  }
};

// Attribution, purchases, lifetime value and on-device conversion measurement.
class ZIVMeasurementAttribution {
 public:
  virtual ~ZIVMeasurementAttribution() = default;

  // Lifetime value: whether the event is a purchase whose value is recorded, and the recording
  // inside the pipeline's transaction (false rolls the event back).
  virtual bool isPurchaseEvent(const ZIVEvent& event) = 0;
  virtual bool recordLifetimeValue(ZIVDatabase& database, const ZIVEvent& event) = 0;

  // Campaigns. Whether the attribution cache is older than `ttl` seconds, the cache's clearing,
  // and the campaign of an opened URL.
  virtual bool isAttributionCacheExpired(double ttl) = 0;
  virtual void clearAttributionCache() = 0;
  virtual void clearAttributionCacheIfExpired() = 0;
  virtual void handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                             double eventTimestampInSeconds,
                             const fnd::Dictionary& extraParameters) = 0;

  // A URL the app was launched with (did-finish-launching with user information), on the main
  // thread (`handleStoredURLAfterAppLaunchWithNotification:`).
  virtual void handleStoredURLAfterAppLaunch(const fnd::Dictionary& userInfo) = 0;

  // A URL opened while the app runs (`handleNonFirstOpenEventURL:eventTimestampInSeconds:
  // referrerURL:`). Called from any thread but the worker queue, where the component itself hops.
  virtual void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                          const std::optional<std::string>& referrerURL) = 0;

  // Deferred deep link: whether one may be requested, and the request.
  virtual bool shouldRequestDeferredDeepLink() = 0;
  virtual void requestDeferredDeepLink() = 0;

  // Store receipt: whether the running version is the version first installed.
  virtual bool isFirstInstalledVersion() = 0;

  // Search-ad attribution: made, enabled and started at start-up; switched with collection.
  virtual void startSearchAdReporter(ZIVMeasurement& measurement) = 0;
  virtual void setSearchAdReportingEnabled(bool enabled) = 0;

  // On-device conversion measurement.
  // User data for the matching request (`initiateODM1ProtocolWithUserData:`).
  virtual void setUserDataOnWorkerQueue(const fnd::Dictionary& userData) = 0;
  // The start-up checks of the matching client and the conversion service.
  virtual void checkOnDeviceConversionDependencies() = 0;
  virtual void deleteExpiredOnDeviceConversionValue() = 0;
  // After every successful configuration fetch: asks the conversion service for its value again,
  // or clears the stored one when the service may not be asked.
  virtual void updateAdsOnDeviceConversionMeasurement() = 0;
  virtual void startGroupIDProtocolIfEnabled() = 0;
  virtual void initiateODMSessionStartProtocolWithTimestamp(double timestamp) = 0;
  // After a successful upload: sends the matching request that waited for the network, if one
  // did; true when it was sent (it then re-plans the upload itself).
  virtual bool retrievePostponedConversionRequest() = 0;
  virtual void resetOnDeviceConversionContexts() = 0;
  // Linked-client bits 2 (private-set-membership client), 4 and 8 (conversion clients).
  virtual int32_t linkedClientBits() = 0;
  // A stored value ({"set_timestamp", "value"}) as its OnDeviceMeasurementValue message
  // (`APMODMValueFromDictionary`), or null when it does not convert.
  virtual std::shared_ptr<NANOMessageBase> ODMValueFromDictionary(const fnd::Dictionary& row) = 0;
};

// No attribution: nothing is a purchase, the cache never expires, no campaign, deep link, search
// ad or conversion measurement is made, user data is dropped, and no stored value converts.
class ZIVAbsentMeasurementAttribution : public ZIVMeasurementAttribution {
 public:
  bool isPurchaseEvent(const ZIVEvent& event) override {
    (void)event;
    return false;
  }
  bool recordLifetimeValue(ZIVDatabase& database, const ZIVEvent& event) override {
    (void)database;
    (void)event;
    return true;
  }
  bool isAttributionCacheExpired(double ttl) override {
    (void)ttl;
    return false;
  }
  void clearAttributionCache() override {}
  void clearAttributionCacheIfExpired() override {}
  void handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds,
                     const fnd::Dictionary& extraParameters) override {
    (void)url;
    (void)clickTimestampInMs;
    (void)eventTimestampInSeconds;
    (void)extraParameters;
  }
  void handleStoredURLAfterAppLaunch(const fnd::Dictionary& userInfo) override { (void)userInfo; }
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                  const std::optional<std::string>& referrerURL) override {
    (void)url;
    (void)eventTimestampInSeconds;
    (void)referrerURL;
  }
  bool shouldRequestDeferredDeepLink() override { return false; }
  void requestDeferredDeepLink() override {}
  bool isFirstInstalledVersion() override { return false; }
  void startSearchAdReporter(ZIVMeasurement& measurement) override { (void)measurement; }
  void setSearchAdReportingEnabled(bool enabled) override { (void)enabled; }
  void setUserDataOnWorkerQueue(const fnd::Dictionary& userData) override { (void)userData; }
  void checkOnDeviceConversionDependencies() override {}
  void deleteExpiredOnDeviceConversionValue() override {}
  void updateAdsOnDeviceConversionMeasurement() override {}
  void startGroupIDProtocolIfEnabled() override {}
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp) override { (void)timestamp; }
  bool retrievePostponedConversionRequest() override { return false; }
  void resetOnDeviceConversionContexts() override {}
  int32_t linkedClientBits() override { return 0; }
  std::shared_ptr<NANOMessageBase> ODMValueFromDictionary(const fnd::Dictionary& row) override {
    (void)row;
    return nullptr;
  }
};

// The session reporter as the engine uses it.
class ZIVMeasurementSessionReporter {
 public:
  virtual ~ZIVMeasurementSessionReporter() = default;
  virtual void setReportingEnabled(bool enabled) = 0;
  virtual void setTimeoutSessionInterval(double seconds) = 0;
  virtual bool shouldStartNewSession() = 0;
  virtual bool isSessionExpired() = 0;
  virtual bool extendSession() = 0;
  virtual void updatePropertiesForNewSessionStart() = 0;
  virtual std::shared_ptr<ZIVUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) = 0;
  virtual std::shared_ptr<ZIVUserAttribute> sessionNumberProperty() = 0;
};

// Sessions, screens and the application's state.
class ZIVMeasurementSessions {
 public:
  virtual ~ZIVMeasurementSessions() = default;
  // The session reporter (`initWithPersistedConfig:`); null when sessions are absent, in which
  // case no session start is reported and no session ever counts as expired.
  virtual std::shared_ptr<ZIVMeasurementSessionReporter> makeSessionReporter(
      const std::shared_ptr<ZIVPersistedConfig>& persistedConfig) = 0;
  // `ZIVCreateSessionStartEvent`; null when sessions are absent.
  virtual std::shared_ptr<ZIVEvent> makeSessionStartEvent(int64_t sessionNumber,
                                                          bool appInBackground,
                                                          double timestamp) = 0;
  // The current screen's parameters ("_sn", "_sc", "_si").
  virtual fnd::Dictionary screenParameters() = 0;
  // `ZIVIsAppActive`; nullopt without a screen reporter, when the engine asks the application
  // object.
  virtual std::optional<bool> isAppActive() = 0;
  // Makes sure the screen-view reporter exists (at did-finish-launching).
  virtual void ensureScreenViewReporter() = 0;
};

// No sessions or screens: no reporter, no session start event, no screen parameters, and the
// application object answers whether the app is active.
class ZIVAbsentMeasurementSessions : public ZIVMeasurementSessions {
 public:
  std::shared_ptr<ZIVMeasurementSessionReporter> makeSessionReporter(
      const std::shared_ptr<ZIVPersistedConfig>& persistedConfig) override {
    (void)persistedConfig;
    return nullptr;
  }
  std::shared_ptr<ZIVEvent> makeSessionStartEvent(int64_t sessionNumber, bool appInBackground,
                                                  double timestamp) override {
    (void)sessionNumber;
    (void)appInBackground;
    (void)timestamp;
    return nullptr;
  }
  fnd::Dictionary screenParameters() override { return {}; }
  std::optional<bool> isAppActive() override { return std::nullopt; }
  void ensureScreenViewReporter() override {}
};

// The installed components. A member left null keeps what was installed before.
struct ZIVMeasurementComponents {
  std::shared_ptr<ZIVMeasurementFacade> facade;
  std::shared_ptr<ZIVMeasurementUploader> uploader;
  std::shared_ptr<ZIVMeasurementAudiences> audiences;
  std::shared_ptr<ZIVMeasurementAttribution> attribution;
  std::shared_ptr<ZIVMeasurementSessions> sessions;
};

// Makes the components that belong to one engine (they hold it weakly) when that engine is
// created, before its start-up is queued, so that they take part from its first step. Members
// left null fall back to the installed ones.
using ZIVMeasurementComponentMaker =
    std::function<ZIVMeasurementComponents(const std::shared_ptr<ZIVMeasurement>& engine)>;

// Installs the non-null members for the process.
void ZIVMeasurementInstallComponents(const ZIVMeasurementComponents& components);
// Adds a maker for the process's shared engine; makers run in the order they were added, a later
// one's non-null members replacing an earlier one's.
void ZIVMeasurementInstallComponentMaker(ZIVMeasurementComponentMaker maker);
// The installed makers as one (empty components when none is installed).
ZIVMeasurementComponentMaker ZIVMeasurementInstalledComponentMaker();
// The installed components; every member non-null (the absent class where none is installed).
ZIVMeasurementComponents ZIVMeasurementInstalledComponents();
