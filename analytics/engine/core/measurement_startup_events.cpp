// What the engine records about the installation at start-up: first open, app and OS updates, the
// campaign stored at launch, the first session start, "_npa", the server's consent defaults, the
// GBRAID migration and the session-number backfill.
#include <cstdlib>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/environment_info.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/value.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"

namespace {

// Origin tag given to every event and user attribute this file records itself, which separates
// them from ones the app sets.
constexpr const char* kAutoOrigin = "auto";
// User-defaults keys for the stored campaign: the link, its open time in seconds and its referrer;
// only reportStoredCampaignEventOnWorkerQueue reads them here.
constexpr const char* kDeepLinkKey = "/rivado/measurement/deep_link";
constexpr const char* kDeepLinkTimestampKey = "/rivado/measurement/deep_link_timestamp_seconds";
constexpr const char* kDeepLinkReferrerKey = "/rivado/measurement/deep_link_referrer";

// A stored error is one that carries a domain.
bool HasError(const fnd::Error& error) { return !error.domain().empty(); }

// Builds an integer user attribute with the auto origin and the given set time; used for "_fi",
// "_fot" and "_npa".
std::shared_ptr<ZIVUserAttribute> IntAttribute(const std::string& name, int64_t value,
                                               double setTime) {
  return ZIVUserAttribute::initWithOrigin(kAutoOrigin, name, ZIVValue::initWithInt64(value),
                                          setTime);
}

}  // namespace

// Uses the defaults supplied in environment_ when there are any, otherwise the shared instance;
// environmentInfo below picks its source the same way.
ZIVUserDefaults& ZIVMeasurement::userDefaults() const {
  return environment_.userDefaults ? *environment_.userDefaults
                                   : ZIVUserDefaults::sharedUserDefaults();
}

ZIVEnvironmentInfo& ZIVMeasurement::environmentInfo() const {
  return environment_.environmentInfo ? *environment_.environmentInfo
                                      : ZIVEnvironmentInfo::sharedInstance();
}

// Picks between a normal launch and a first open by whether "_fot" is stored. A first open writes
// "_fi" and then "_fot", checking each by querying the database again, then logs "_f", possibly a
// session start and "_e", and reports the stored campaign. Every failed check logs and returns.
// Because "_fot" is written only after "_fi" is confirmed, a run that stops early leaves no
// "_fot", so the next call takes the first-open path again.
void ZIVMeasurement::reportFirstOpenOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = database();
  if (!db) return;
  ZIVMeasurementComponents parts = components();
  fnd::Error error;
  // nullopt means the query itself failed and error is filled; false only means the attribute is
  // absent.
  std::optional<bool> hasFirstOpen = db->containsUserAttributeWithName("_fot", &error);
  if (!hasFirstOpen) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23019,
                           "Failed to query first open property. Error", ZIVErrorContext(error));
    return;
  }
  int64_t previousCount = 0;
  if (std::optional<std::string> text = previousFirstOpenCount()) {
    // The count is stored as text; strtoll gives 0 for text that is not a number, so "2" becomes 2
    // and "abc" becomes 0.
    previousCount = std::strtoll(text->c_str(), nullptr, 10);
  }

  if (*hasFirstOpen) {
    // A normal launch.
    if (previousCount < 1) setPreviousFirstOpenCount("1");
    parts.facade->setDeferredAnalyticsCollection(std::nullopt);
    // An active app starts a session at the init time. An inactive app whose stored session has
    // expired only drops the session attributes and starts none.
    if (isAppActive()) {
      reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp(), false);
    } else if (auto reporter = sessionReporter(); reporter && reporter->isSessionExpired()) {
      removeSessionUserPropertiesOnWorkerQueue();
    }
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // True when an earlier first open was counted or attribution reports the first installed
  // version; "_uwa" below carries the opposite.
  const bool firstInstalled = previousCount > 0 || parts.attribution->isFirstInstalledVersion();
  const int64_t storedFirstOpenMs = persistedConfig_->firstOpenTimestampMilliseconds();
  // Integer division drops the milliseconds, so a stored 1699957230500 gives a set time of
  // 1699957230.0. A value of 0 (nothing stored) falls back to the init time.
  const double fiSetTime =
      storedFirstOpenMs != 0 ? static_cast<double>(storedFirstOpenMs / 1000) : initTimestamp();
  setUserAttributeOnWorkerQueue(IntAttribute("_fi", firstInstalled ? 1 : 0, fiSetTime));
  // The attribute write returns nothing, so the only way to confirm it landed is to query the
  // database again.
  std::optional<bool> hasFi = db->containsUserAttributeWithName("_fi", &error);
  if (!hasFi) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23161,
                           "Failed to query first open after install property after setting it. "
                           "Error",
                           ZIVErrorContext(error));
    return;
  }
  if (!*hasFi) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23162,
                           "Failed to set first open after install property");
    return;
  }

  // The unrounded launch time in ms. "_fot" stores it rounded up to the next hour, so
  // 1699957230000 becomes 1699959600000, while its set time stays the init time.
  const int64_t firstOpenMs = ZIVMillisecondsFromSeconds(initTimestamp());
  setUserAttributeOnWorkerQueue(
      IntAttribute("_fot", ZIVTimestampMillisRoundedUpToNextHour(firstOpenMs), initTimestamp()));
  hasFirstOpen = db->containsUserAttributeWithName("_fot", &error);
  if (!hasFirstOpen) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23020,
                           "Failed to query first open property after setting it. Error",
                           ZIVErrorContext(error));
    return;
  }
  if (!*hasFirstOpen) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23021,
                           "Failed to set first open property");
    return;
  }

  std::shared_ptr<ZIVRemoteConfig> settings = remoteConfigInstance();
  // When there are no settings, this is false and the check at 223 also fails, so "_e" is still
  // logged.
  const bool efficientEngagement = settings && settings->efficientEngagementReportingEnabled();
  fnd::Dictionary parameters;
  if (std::optional<std::string> previousApp = previousZUZAppID();
      previousApp && !previousApp->empty()) {
    parameters.set("_pgmp", *previousApp);
  }
  // The previous count, with any value below 1 reported as 0.
  parameters.set("_pfo", fnd::Value::Int64(previousCount >= 1 ? previousCount : 0));
  parameters.set("_uwa", fnd::Value::Int64(firstInstalled ? 0 : 1));
  // "_dac" is added only for a present, true value. The value is cleared at 218 right after, so
  // only this first open carries it.
  if (std::optional<fnd::Value> deferred = parts.facade->deferredAnalyticsCollection();
      deferred && deferred->asBool()) {
    parameters.set("_dac", fnd::Value::Int64(1));
  }
  // Uses the current time, not the init time, unlike the event timestamps.
  parameters.set("_elt", fnd::Value::Int64(ZIVMillisecondsFromSeconds(now())));
  if (efficientEngagement) parameters.set("_et", fnd::Value::Int64(1));

  // Read once and added to both "_f" and "_e"; an empty dictionary adds nothing.
  const fnd::Dictionary screen = parts.sessions->screenParameters();
  // When the event cannot be built it is skipped, but the steps after it still run.
  if (auto firstOpen =
          ZIVEvent::initWithOrigin(kAutoOrigin, false, "_f", initTimestamp(), 0, parameters)) {
    if (!screen.empty()) firstOpen->addScreenParameters(screen);
    handleInternalEventOnWorkerQueue(firstOpen);
  }
  parts.facade->setDeferredAnalyticsCollection(std::nullopt);
  persistedConfig_->setLoadTimestampValue(std::nullopt);

  // Runs after "_f" is handled, which gives the order "_f", "_s", "_e".
  if (isAppActive()) reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp(), false);

  // "_e" is logged unless the server settings turn on redundant engagement removal.
  if (!(settings && settings->redundantEngagementRemovalEnabled())) {
    fnd::Dictionary engagement{{"_et", fnd::Value::Int64(1)}};
    if (efficientEngagement) engagement.set("_fr", fnd::Value::Int64(1));
    if (auto event =
            ZIVEvent::initWithOrigin(kAutoOrigin, false, "_e", initTimestamp(), 0, engagement)) {
      if (!screen.empty()) event->addScreenParameters(screen);
      handleInternalEventOnWorkerQueue(event);
    }
  }

  // The stored first-open time is the unrounded value. The campaign click time is one millisecond
  // earlier, so 1699957230000 gives 1699957229999.
  persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMs);
  reportStoredCampaignEventOnWorkerQueue(firstOpenMs - 1);
}

void ZIVMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                  bool appInBackground) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
  std::shared_ptr<ZIVMeasurementSessionReporter> reporter = sessionReporter();
  // Returns with no change when there is no reporter or the reporter does not want a new session.
  if (!reporter || !reporter->shouldStartNewSession()) return;
  // The reporter is updated first so that the session attributes and the session number read after
  // it belong to the new session.
  reporter->updatePropertiesForNewSessionStart();
  setUserAttributeOnWorkerQueue(reporter->sessionIDPropertyWithTimestamp(timestamp));
  setUserAttributeOnWorkerQueue(reporter->sessionNumberProperty());
  std::shared_ptr<ZIVRemoteConfig> settings = remoteConfigInstance();
  // The background flag needs both the caller's flag and the setting; missing settings count as
  // allowing it.
  const bool background =
      appInBackground && (!settings || settings->appInBackgroundParameterEnabled());
  std::shared_ptr<ZIVEvent> event = components().sessions->makeSessionStartEvent(
      persistedConfig_->sessionNumber(), background, timestamp);
  if (event) handleInternalEventOnWorkerQueue(event);
}

void ZIVMeasurement::removeSessionUserPropertiesOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeSessionUserPropertiesOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = database();
  if (!db) return;
  struct Step {
    const char* name;
    int64_t code;
    const char* message;
  };
  static const Step kSteps[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Deletes the three attributes in one transaction. The first delete that fails with an error
  // domain is logged and makes the lambda return false, which skips the rest. A false result with
  // an empty error counts as done.
  db->performTransaction([&] {
    for (const Step& step : kSteps) {
      fnd::Error error;
      if (!db->deleteUserAttributeWithName(step.name, &error) && HasError(error)) {
        monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, step.code, step.message,
                               ZIVErrorContext(error));
        return false;
      }
    }
    return true;
  });
}

// Any difference counts as an update, including nothing stored versus a value, and the new version
// is stored. "_au" is logged only when a non-empty previous version existed, so the first launch
// records the version without an event.
void ZIVMeasurement::reportAppUpdateOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  std::shared_ptr<ZIVIdentity> id = identity();
  if (!id) return;
  std::optional<std::string> current = id->appVersion();
  std::optional<std::string> previous = persistedConfig_->appVersion();
  if (current == previous) return;
  persistedConfig_->setAppVersion(current);
  if (previous && !previous->empty()) {
    logInternalEvent(kAutoOrigin, "_au", fnd::Dictionary{{"_pv", *previous}});
  }
}

// Works the same way as the app-version check: "_ou" with "_po" is logged only when a non-empty
// previous OS version was stored.
void ZIVMeasurement::reportOSUpdateOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  std::optional<std::string> current = environmentInfo().deviceOSVersion();
  std::optional<std::string> previous = persistedConfig_->osVersion();
  if (current == previous) return;
  persistedConfig_->setOsVersion(current);
  if (previous && !previous->empty()) {
    logInternalEvent(kAutoOrigin, "_ou", fnd::Dictionary{{"_po", *previous}});
  }
}

void ZIVMeasurement::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampInMs) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportStoredCampaignEventOnWorkerQueue:");
  ZIVUserDefaults& defaults = userDefaults();
  std::optional<fnd::Value> link = defaults.objectForKey(kDeepLinkKey);
  // Does nothing unless the stored link is a non-empty string. The open time falls back to 0 when
  // it is missing or not a number.
  if (!link || !link->isString() || link->asString().empty()) return;
  std::string url = link->asString();
  std::optional<fnd::Value> openTimeValue = defaults.objectForKey(kDeepLinkTimestampKey);
  const double openTime =
      openTimeValue && openTimeValue->isNumber() ? openTimeValue->asDouble() : 0;
  std::optional<fnd::Value> referrer = defaults.objectForKey(kDeepLinkReferrerKey);

  // Holding the shared pointer keeps the component alive while the reference below is used.
  const std::shared_ptr<ZIVMeasurementAttribution> attributionHeld = components().attribution;
  ZIVMeasurementAttribution& attribution = *attributionHeld;
  std::shared_ptr<ZIVRemoteConfig> settings = settingsOrDefaults();
  fnd::Dictionary extra;
  // With an expired cache the link and UTM values become "(not set)", "_cc" is 1 and the referrer
  // is dropped.
  if (attribution.isAttributionCacheExpired(settings->attributionCacheTTLInterval())) {
    extra.set("utm_source", "(not set)");
    extra.set("utm_medium", "(not set)");
    extra.set("_cc", fnd::Value::Int64(1));
    url = "(not set)";
  } else {
    constexpr int64_t kHour = 3600000;
    const int64_t openMs = ZIVMillisecondsFromSeconds(openTime);
    // The open time in ms rounded down to the hour: an open 100 s before a launch at 1699957230 s
    // gives 1699957130000, and that becomes 1699956000000.
    extra.set("_cc", fnd::Value::Int64(openMs / kHour * kHour));
    if (referrer && referrer->isString() && !referrer->asString().empty()) {
      extra.set("_ref", referrer->asString());
    }
  }
  // Cleared in both branches before the link is handed on.
  attribution.clearAttributionCache();
  attribution.handleOpenURL(url, clickTimestampInMs, openTime, extra);
}

// Keeps "_npa" in line with shouldDisableAdPersonalization. A read error aborts. With no wanted
// value and nothing stored, nothing happens. With no wanted value but a stored one, the attribute
// is deleted, a warning is logged and the diagnostic source becomes 0. A failed delete with no
// error domain returns without logging.
void ZIVMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "setPersonalizedAdsUserPropertyOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = database();
  if (!db) return;
  fnd::Error error;
  std::shared_ptr<ZIVUserAttribute> stored = db->userAttributeWithName("_npa", &error);
  if (!stored && HasError(error)) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23172,
                           "Unable to read personalized ads user property. Error",
                           ZIVErrorContext(error));
    return;
  }
  std::optional<bool> wanted = shouldDisableAdPersonalization();
  if (!wanted && !stored) return;
  if (!wanted) {
    fnd::Error deleteError;
    if (!db->deleteUserAttributeWithName("_npa", &deleteError)) {
      if (HasError(deleteError)) {
        monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23173,
                               "Unable to remove personalized ads user property in the database. "
                               "Error",
                               ZIVErrorContext(deleteError));
      }
      return;
    }
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23180,
                           "No value set for personalized ads. Removing user property.");
    consent().setDiagnosticSource(0, "ad_personalization");
    return;
  }
  // 1 means personalization disabled. The attribute is rewritten, with the current time as set
  // time, only when none is stored, it has no value or it holds a different integer.
  const int64_t value = *wanted ? 1 : 0;
  const bool changes = !stored || !stored->value() || stored->value()->int64Value() != value;
  // The consent is set from the value only when consent has no ad_personalization entry yet.
  if (!consent().adPersonalization()) updateAdPersonalizationConsentFromNPAValue(value);
  if (changes) setUserAttributeOnWorkerQueue(IntAttribute("_npa", value, now()));
}

// Returns without change when both values are present and differ on zero versus nonzero. Otherwise
// it writes "denied" for a nonzero value and "granted" for zero or no value. The diagnostic source
// is chosen in this order: persisted allowPersonalizedAds (5), the plist flag (3), a defaults
// entry (1), or none.
void ZIVMeasurement::updateAdPersonalizationConsentFromNPAValue(
    const std::optional<int64_t>& npaValue) {
  ZIVConsentSettingsUtil& state = consent();
  std::optional<int64_t> current = state.adPersonalization();
  if (npaValue && current && ((*npaValue != 0) != (*current != 0))) return;
  const bool disable = npaValue && *npaValue != 0;
  state.updateSettings(fnd::Dictionary{{"ad_personalization", disable ? "denied" : "granted"}});
  if (persistedConfig_->allowPersonalizedAds()) {
    state.setDiagnosticSource(5, "ad_personalization");
  } else if (foundAdPersonalizationPlistFlag()) {
    state.setDiagnosticSource(3, "ad_personalization");
  } else if (std::optional<fnd::Dictionary> defaults = state.defaultSettings();
             defaults && defaults->contains("ad_personalization")) {
    state.setDiagnosticSource(1, "ad_personalization");
  }
}

void ZIVMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  std::shared_ptr<ZIVRemoteConfig> settings = remoteConfigInstance();
  if (!settings) return;
  ZIVConsentSettingsUtil& state = consent();
  std::optional<int64_t> noted = state.adPersonalization();
  fnd::Dictionary defaults = settings->consentDefaults();
  fnd::Dictionary delegations = settings->consentDelegations();
  // When both dictionaries are empty, the defaults and delegations already in place are kept.
  if (!defaults.empty() || !delegations.empty()) {
    state.setDefaultSettings(defaults);
    state.setDelegatedSettings(delegations);
  }
  fnd::Dictionary regional = settings->regionalDefaults();
  // Regional defaults are always replaced; an empty dictionary clears them.
  state.setRegionalDefaults(regional.empty() ? std::nullopt
                                             : std::optional<fnd::Dictionary>(regional));
  std::optional<int64_t> after = state.adPersonalization();
  // Flags the "_npa" update only when ad_personalization ends up known and different from before,
  // for example nothing to 1 or 0 to 1; becoming unknown does not flag it.
  if (after && after != noted) setShouldUpdateNPAUserProperty(true);
}

void ZIVMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty() {
  std::shared_ptr<ZIVDatabase> db = database();
  // Skipped once a buffer is stored, so the migration writes at most once.
  if (!db || persistedConfig_->adCampaignInfoBuffer()) return;
  std::shared_ptr<ZIVUserAttribute> gbraid = db->userAttributeWithName("_gbraid");
  if (!gbraid || !gbraid->value()) return;
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  std::optional<std::string> text = gbraid->value()->stringValue();
  // Uses the string value when there is one, otherwise the value's description. The timestamp is
  // the attribute's last set time converted from seconds to ms.
  NANOSetString(info.get(), APMPBAdCampaignInfo::kGbraid,
                fnd::Value(text ? *text : gbraid->value()->description()));
  NANOSetInt64(info.get(), APMPBAdCampaignInfo::kTimestampMillis,
               ZIVMillisecondsFromSeconds(gbraid->lastSetTimestamp()));
  // If no buffer can be produced, nothing is stored, and a later call tries again.
  if (std::optional<fnd::Data> buffer = info->protoBuffer()) {
    persistedConfig_->setAdCampaignInfoBuffer(fnd::Value(*buffer));
  }
}

void ZIVMeasurement::removeLegacyGBRAIDUserProperty() {
  if (std::shared_ptr<ZIVDatabase> db = database()) {
    // Errors are of no consequence: the property is only left behind.
    (void)db->deleteUserAttributeWithName("_gbraid");
  }
}

// Fills a session number of 0 from the lifetime count of "_s" aggregates. Missing aggregates with
// no error give 0; a query error logs and leaves the number as it is.
void ZIVMeasurement::backfillSessionNumber() {
  std::shared_ptr<ZIVDatabase> db = database();
  if (!db || persistedConfig_->sessionNumber() != 0) return;
  fnd::Error error;
  std::shared_ptr<ZIVEventAggregates> aggregates = db->eventAggregatesWithName("_s", &error);
  if (!aggregates && HasError(error)) {
    monitor_->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23063, "Unable to query event aggregates. Name, error",
        fnd::Value(ZIVFormattedEventName(fnd::Value("_s"))), ZIVErrorContext(error));
    return;
  }
  persistedConfig_->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}
