// What the engine records about the installation at start-up: first open, app and OS updates, the
// campaign stored at launch, the first session start, "_npa", the server's consent defaults, the
// GBRAID migration and the session-number backfill.
#include "analytics/engine/core/startup_events.h"

#include <cstdlib>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/event_pipeline.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/raw_event_writer.h"
#include "analytics/engine/core/user_properties.h"
#include "analytics/engine/identity/environment_info.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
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

// Origin given to every event and user attribute in this file that the engine logs for itself,
// rather than the app.
constexpr const char* kAutoOrigin = "auto";
// User-defaults keys read by reportStoredCampaignEventOnWorkerQueue: the stored deep link, the
// time it was opened in seconds, and its referrer.
constexpr const char* kDeepLinkKey = "/rivado/measurement/deep_link";
constexpr const char* kDeepLinkTimestampKey = "/rivado/measurement/deep_link_timestamp_seconds";
constexpr const char* kDeepLinkReferrerKey = "/rivado/measurement/deep_link_referrer";

// A stored error is one that carries a domain.
bool HasError(const fnd::Error& error) { return !error.domain().empty(); }

// Wraps an int64 in an auto-origin user attribute; every numeric property this file sets is built
// here.
std::shared_ptr<ZIVUserAttribute> IntAttribute(const std::string& name, int64_t value,
                                               double setTime) {
  return ZIVUserAttribute::initWithOrigin(kAutoOrigin, name, ZIVValue::initWithInt64(value),
                                          setTime);
}

}  // namespace

// Holds references only: the context, user properties, pipeline and raw event writer must outlive
// this object.
ZIVStartupEvents::ZIVStartupEvents(ZIVMeasurementContext& context,
                                   ZIVUserProperties& userProperties, ZIVEventPipeline& pipeline,
                                   ZIVRawEventWriter& rawEvents)
    : context_(context),
      userProperties_(userProperties),
      pipeline_(pipeline),
      rawEvents_(rawEvents) {}

// Decides between a first open and a normal launch by whether the first-open-time property is
// stored. When it is missing, the launch sets the first-open properties, logs first_open and
// engagement, stores the first-open time and replays the stored campaign. A failed query logs
// 23019 and does neither, so the next launch asks again.
void ZIVStartupEvents::reportFirstOpenOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return;
  ZIVMeasurementComponents parts = context_.components();
  fnd::Error error;
  std::optional<bool> hasFirstOpen =
      db->containsUserAttributeWithName(kZIVUserPropertyFirstOpenTime, &error);
  if (!hasFirstOpen) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23019,
                                 "Failed to query first open property. Error",
                                 ZIVErrorContext(error));
    return;
  }
  int64_t previousCount = 0;
  if (std::optional<std::string> text = rawEvents_.previousFirstOpenCount()) {
    // strtoll gives 0 for text that is not a number, so an unreadable count is treated as no
    // earlier first open.
    previousCount = std::strtoll(text->c_str(), nullptr, 10);
  }
  if (*hasFirstOpen) {
    reportNormalLaunch(parts, previousCount);
    return;
  }

  // A stored count above zero marks a reinstall, which counts as a fresh install even when the
  // attribution says otherwise. For example, count 2 gives true for an updated build.
  const bool firstInstalled = previousCount > 0 || parts.attribution->isFirstInstalledVersion();
  const int64_t firstOpenMs = ZIVMillisecondsFromSeconds(context_.initTimestamp());
  // A false result has already been logged; nothing is logged and no timestamp is stored, so the
  // next launch retries the whole first open.
  if (!setFirstOpenUserProperties(*db, firstInstalled, firstOpenMs)) return;

  std::shared_ptr<ZIVRemoteConfig> settings = context_.remoteConfigInstance();
  // Without remote config, efficient engagement reporting is off.
  const bool efficientEngagement = settings && settings->efficientEngagementReportingEnabled();
  const fnd::Dictionary parameters =
      firstOpenParameters(parts, previousCount, firstInstalled, efficientEngagement);
  logFirstOpenAndEngagement(parts, parameters, settings, efficientEngagement);

  context_.persistedConfig()->setFirstOpenTimestampMilliseconds(firstOpenMs);
  // The campaign click is put one millisecond before first open so it sorts ahead of it. For
  // example, a first open at 5,000,000 ms gives a click at 4,999,999.
  reportStoredCampaignEventOnWorkerQueue(firstOpenMs - 1);
}

// A stored first-open property with a count below 1 means the count was never written; "1" records
// that one first open has been stored. The app then gets a session start if it is active, or has
// its session properties cleared if the reporter says the session expired.
void ZIVStartupEvents::reportNormalLaunch(const ZIVMeasurementComponents& parts,
                                          int64_t previousCount) {
  if (previousCount < 1) rawEvents_.setPreviousFirstOpenCount("1");
  parts.facade->setDeferredAnalyticsCollection(std::nullopt);
  if (context_.isAppActive()) {
    reportSessionStartOnWorkerQueueWithTimestamp(context_.initTimestamp(), false);
  } else if (auto reporter = context_.started().sessionReporter();
             reporter && reporter->isSessionExpired()) {
    removeSessionUserPropertiesOnWorkerQueue();
  }
  context_.persistedConfig()->setLoadTimestampValue(std::nullopt);
}

// The first-open-after-install property is written and checked before the first-open-time
// property, which is the marker reportFirstOpenOnWorkerQueue tests. A failure at any step returns
// false before that marker is confirmed, so the launch is still seen as a first open next time.
bool ZIVStartupEvents::setFirstOpenUserProperties(ZIVDatabase& db, bool firstInstalled,
                                                  int64_t firstOpenMs) {
  const int64_t storedFirstOpenMs = context_.persistedConfig()->firstOpenTimestampMilliseconds();
  // The stored milliseconds are cut to whole seconds by integer division: 1,700,000,500 ms gives
  // 1,700,000 s. With nothing stored (0), the launch time is used.
  const double fiSetTime = storedFirstOpenMs != 0 ? static_cast<double>(storedFirstOpenMs / 1000)
                                                  : context_.initTimestamp();
  userProperties_.setUserAttributeOnWorkerQueue(
      IntAttribute(kZIVUserPropertyFirstOpenAfterInstall, firstInstalled ? 1 : 0, fiSetTime));
  fnd::Error error;
  // setUserAttributeOnWorkerQueue reports nothing here, so the database is read back to confirm
  // the write landed.
  std::optional<bool> hasFi =
      db.containsUserAttributeWithName(kZIVUserPropertyFirstOpenAfterInstall, &error);
  if (!hasFi) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23161,
                                 "Failed to query first open after install property after "
                                 "setting it. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  if (!*hasFi) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23162,
                                 "Failed to set first open after install property");
    return false;
  }

  // The value is the launch milliseconds after ZIVTimestampMillisRoundedUpToNextHour. Its set time
  // is the launch itself.
  userProperties_.setUserAttributeOnWorkerQueue(
      IntAttribute(kZIVUserPropertyFirstOpenTime,
                   ZIVTimestampMillisRoundedUpToNextHour(firstOpenMs), context_.initTimestamp()));
  std::optional<bool> hasFirstOpen =
      db.containsUserAttributeWithName(kZIVUserPropertyFirstOpenTime, &error);
  if (!hasFirstOpen) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23020,
                                 "Failed to query first open property after setting it. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  if (!*hasFirstOpen) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23021,
                                 "Failed to set first open property");
    return false;
  }
  return true;
}

// Builds the first_open parameters. The previous app ID is added only when non-empty, and the
// deferred flag only when it reads true. The log time is taken from now rather than launch, so it
// can trail the event's own timestamp.
fnd::Dictionary ZIVStartupEvents::firstOpenParameters(const ZIVMeasurementComponents& parts,
                                                      int64_t previousCount, bool firstInstalled,
                                                      bool efficientEngagement) {
  fnd::Dictionary parameters;
  if (std::optional<std::string> previousApp = context_.started().previousZUZAppID();
      previousApp && !previousApp->empty()) {
    parameters.set(kZIVParameterPreviousZUZAppID, *previousApp);
  }
  parameters.set(kZIVParameterPreviousFirstOpenCount,
                 fnd::Value::Int64(previousCount >= 1 ? previousCount : 0));
  // Set to 1 only when the launch is not treated as a fresh install, i.e. analytics arrived with
  // an update.
  parameters.set(kZIVParameterUpdateWithAnalytics, fnd::Value::Int64(firstInstalled ? 0 : 1));
  if (std::optional<fnd::Value> deferred = parts.facade->deferredAnalyticsCollection();
      deferred && deferred->asBool()) {
    parameters.set(kZIVParameterDeferredAnalyticsCollection, fnd::Value::Int64(1));
  }
  parameters.set(kZIVParameterFirstOpenLogTime,
                 fnd::Value::Int64(ZIVMillisecondsFromSeconds(context_.now())));
  if (efficientEngagement) parameters.set(kZIVParameterEngagementTime, fnd::Value::Int64(1));
  return parameters;
}

// Hands first_open to the pipeline before any session start, then, unless remote config removes
// redundant engagement, a user_engagement event. Both are stamped with the launch time and carry
// the current screen parameters when there are any.
void ZIVStartupEvents::logFirstOpenAndEngagement(const ZIVMeasurementComponents& parts,
                                                 const fnd::Dictionary& parameters,
                                                 const std::shared_ptr<ZIVRemoteConfig>& settings,
                                                 bool efficientEngagement) {
  const double launch = context_.initTimestamp();
  const fnd::Dictionary screen = parts.sessions->screenParameters();
  if (auto firstOpen =
          ZIVEvent::initWithOrigin(kAutoOrigin, false, kZIVEventFirstOpen, launch, 0, parameters)) {
    if (!screen.empty()) firstOpen->addScreenParameters(screen);
    pipeline_.handleInternalEventOnWorkerQueue(firstOpen);
  }
  // The deferred-collection flag was already read into the parameters, so it is cleared once
  // first_open is queued.
  parts.facade->setDeferredAnalyticsCollection(std::nullopt);
  context_.persistedConfig()->setLoadTimestampValue(std::nullopt);

  if (context_.isAppActive()) reportSessionStartOnWorkerQueueWithTimestamp(launch, false);

  // With no remote config, the engagement event is always logged.
  if (!(settings && settings->redundantEngagementRemovalEnabled())) {
    fnd::Dictionary engagement{{kZIVParameterEngagementTime, fnd::Value::Int64(1)}};
    if (efficientEngagement) engagement.set(kZIVParameterRedundantEngagement, fnd::Value::Int64(1));
    if (auto event = ZIVEvent::initWithOrigin(kAutoOrigin, false, kZIVEventUserEngagement, launch,
                                              0, engagement)) {
      if (!screen.empty()) event->addScreenParameters(screen);
      pipeline_.handleInternalEventOnWorkerQueue(event);
    }
  }
}

// Does nothing when there is no reporter or the reporter says no new session is due. Otherwise it
// updates the reporter's properties, sets the session ID and number properties, then logs
// session_start. The background flag survives only if the caller passed true and remote config
// allows it or is absent.
void ZIVStartupEvents::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                    bool appInBackground) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
  std::shared_ptr<ZIVMeasurementSessionReporter> reporter = context_.started().sessionReporter();
  if (!reporter || !reporter->shouldStartNewSession()) return;
  reporter->updatePropertiesForNewSessionStart();
  userProperties_.setUserAttributeOnWorkerQueue(
      reporter->sessionIDPropertyWithTimestamp(timestamp));
  userProperties_.setUserAttributeOnWorkerQueue(reporter->sessionNumberProperty());
  std::shared_ptr<ZIVRemoteConfig> settings = context_.remoteConfigInstance();
  const bool background =
      appInBackground && (!settings || settings->appInBackgroundParameterEnabled());
  std::shared_ptr<ZIVEvent> event = context_.components().sessions->makeSessionStartEvent(
      context_.persistedConfig()->sessionNumber(), background, timestamp);
  if (event) pipeline_.handleInternalEventOnWorkerQueue(event);
}

// Deletes the session ID, session number and session engagement properties in one transaction, in
// that order. The first delete that fails with an error domain logs its own code (23177, 23178 or
// 23192) and returns false, so the later ones are skipped. A false result with no error is passed
// over.
void ZIVStartupEvents::removeSessionUserPropertiesOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeSessionUserPropertiesOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return;
  struct Step {
    const char* name;
    int64_t code;
    const char* message;
  };
  static const Step kSteps[] = {
      {kZIVUserPropertySessionID, 23177,
       "Failed to remove session ID user property on session expiration. Error"},
      {kZIVUserPropertySessionNumber, 23178,
       "Failed to remove session number user property on session expiration. Error"},
      {kZIVUserPropertySessionUserEngagement, 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  db->performTransaction([&] {
    for (const Step& step : kSteps) {
      fnd::Error error;
      if (!db->deleteUserAttributeWithName(step.name, &error) && HasError(error)) {
        context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, step.code, step.message,
                                     ZIVErrorContext(error));
        return false;
      }
    }
    return true;
  });
}

// Compares the identity's app version with the stored one, where two absent versions count as
// equal, and stores the current one even when absent. app_update is logged only when there was a
// non-empty previous version: "1.0" to "1.1" logs previous "1.0", while a first install logs
// nothing.
void ZIVStartupEvents::reportAppUpdateOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  std::shared_ptr<ZIVIdentity> id = context_.identity();
  if (!id) return;
  std::optional<std::string> current = id->appVersion();
  std::optional<std::string> previous = context_.persistedConfig()->appVersion();
  if (current == previous) return;
  context_.persistedConfig()->setAppVersion(current);
  if (previous && !previous->empty()) {
    pipeline_.logInternalEvent(kAutoOrigin, kZIVEventAppUpdate,
                               fnd::Dictionary{{kZIVParameterPreviousAppVersion, *previous}});
  }
}

// Same rule as app updates, applied to the device OS version with os_update.
void ZIVStartupEvents::reportOSUpdateOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  std::optional<std::string> current = context_.environmentInfo().deviceOSVersion();
  std::optional<std::string> previous = context_.persistedConfig()->osVersion();
  if (current == previous) return;
  context_.persistedConfig()->setOsVersion(current);
  if (previous && !previous->empty()) {
    pipeline_.logInternalEvent(kAutoOrigin, kZIVEventOSUpdate,
                               fnd::Dictionary{{kZIVParameterPreviousOSVersion, *previous}});
  }
}

// Replays the deep link stored in user defaults through attribution. Nothing happens unless the
// link is a non-empty string. A missing or non-numeric open time counts as 0.
void ZIVStartupEvents::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampInMs) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("reportStoredCampaignEventOnWorkerQueue:");
  ZIVUserDefaults& defaults = context_.userDefaults();
  std::optional<fnd::Value> link = defaults.objectForKey(kDeepLinkKey);
  if (!link || !link->isString() || link->asString().empty()) return;
  std::string url = link->asString();
  std::optional<fnd::Value> openTimeValue = defaults.objectForKey(kDeepLinkTimestampKey);
  const double openTime =
      openTimeValue && openTimeValue->isNumber() ? openTimeValue->asDouble() : 0;
  std::optional<fnd::Value> referrer = defaults.objectForKey(kDeepLinkReferrerKey);

  // The shared_ptr is held so the reference below stays valid for the whole call.
  const std::shared_ptr<ZIVMeasurementAttribution> attributionHeld =
      context_.components().attribution;
  ZIVMeasurementAttribution& attribution = *attributionHeld;
  std::shared_ptr<ZIVRemoteConfig> settings = context_.settingsOrDefaults();
  fnd::Dictionary extra;
  // When the attribution cache has expired, the stored link is replaced by "(not set)" with
  // not-set source and medium, and the cache parameter is 1.
  if (attribution.isAttributionCacheExpired(settings->attributionCacheTTLInterval())) {
    extra.set("utm_source", "(not set)");
    extra.set("utm_medium", "(not set)");
    extra.set(kZIVParameterCampaignCache, fnd::Value::Int64(1));
    url = "(not set)";
  } else {
    constexpr int64_t kHour = 3600000;
    const int64_t openMs = ZIVMillisecondsFromSeconds(openTime);
    // The open time is truncated to the hour: 7,250,000 ms gives 7,200,000. The referrer is added
    // only when it is a non-empty string.
    extra.set(kZIVParameterCampaignCache, fnd::Value::Int64(openMs / kHour * kHour));
    if (referrer && referrer->isString() && !referrer->asString().empty()) {
      extra.set(kZIVParameterReferrer, referrer->asString());
    }
  }
  // The cache is cleared before handleOpenURL, which therefore works on the values gathered above.
  attribution.clearAttributionCache();
  attribution.handleOpenURL(url, clickTimestampInMs, openTime, extra);
}

// Brings the non-personalized-ads property in line with shouldDisableAdPersonalization. With no
// wanted value and nothing stored, it does nothing. With no wanted value but a stored one, it
// deletes the property and resets the ad_personalization diagnostic source to 0. Otherwise it
// writes 1 or 0 when that differs from what is stored.
void ZIVStartupEvents::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "setPersonalizedAdsUserPropertyOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return;
  fnd::Error error;
  std::shared_ptr<ZIVUserAttribute> stored =
      db->userAttributeWithName(kZIVUserPropertyNonPersonalizedAds, &error);
  // A null result without an error domain means the property is simply absent; only a real read
  // error stops here.
  if (!stored && HasError(error)) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23172,
                                 "Unable to read personalized ads user property. Error",
                                 ZIVErrorContext(error));
    return;
  }
  std::optional<bool> wanted = userProperties_.shouldDisableAdPersonalization();
  if (!wanted && !stored) return;
  if (!wanted) {
    fnd::Error deleteError;
    // A failed delete ends the call without the warning or the diagnostic reset. It is logged as
    // 23173 only when it carries an error.
    if (!db->deleteUserAttributeWithName(kZIVUserPropertyNonPersonalizedAds, &deleteError)) {
      if (HasError(deleteError)) {
        context_.log()->logWithLevel(
            ZIVLogLevel::kMonitoredError, 23173,
            "Unable to remove personalized ads user property in the database. "
            "Error",
            ZIVErrorContext(deleteError));
      }
      return;
    }
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23180,
                                 "No value set for personalized ads. Removing user property.");
    context_.consent().setDiagnosticSource(0, "ad_personalization");
    return;
  }
  const int64_t value = *wanted ? 1 : 0;
  // A rewrite is needed when nothing is stored, the stored value is null, or it differs. For
  // example, stored 0 and wanted true gives 1, which differs from 0, so the property is written
  // again.
  const bool changes = !stored || !stored->value() || stored->value()->int64Value() != value;
  // The NPA value sets ad personalization consent only when no such consent is set yet.
  if (!context_.consent().adPersonalization())
    userProperties_.updateAdPersonalizationConsentFromNPAValue(value);
  if (changes)
    userProperties_.setUserAttributeOnWorkerQueue(
        IntAttribute(kZIVUserPropertyNonPersonalizedAds, value, context_.now()));
}

// Applies the server's consent defaults and asks for the NPA property to be refreshed only when ad
// personalization ends up set to a new value. Unset to 1 sets the flag; a value that becomes unset
// does not.
void ZIVStartupEvents::updateConsentSettingsUtilWithRemoteConfig() {
  std::shared_ptr<ZIVRemoteConfig> settings = context_.remoteConfigInstance();
  if (!settings) return;
  ZIVConsentSettingsUtil& state = context_.consent();
  std::optional<int64_t> noted = state.adPersonalization();
  ZIVServedConsentDefaults::fromRemoteConfig(*settings).applyTo(state);
  std::optional<int64_t> after = state.adPersonalization();
  if (after && after != noted) setShouldUpdateNPAUserProperty(true);
}

// Runs only once per install: it skips when a campaign-info buffer is already stored, or when no
// GBRAID property or value exists. A non-string value is stored by its description. The property's
// last set time becomes the timestamp in milliseconds, and the buffer is kept only if the message
// encodes.
void ZIVStartupEvents::updateCachedAdCampaignInfoWithExistingGBRAIDProperty() {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db || context_.persistedConfig()->adCampaignInfoBuffer()) return;
  std::shared_ptr<ZIVUserAttribute> gbraid = db->userAttributeWithName(kZIVUserPropertyGBRAID);
  if (!gbraid || !gbraid->value()) return;
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  std::optional<std::string> text = gbraid->value()->stringValue();
  NANOSetString(info.get(), APMPBAdCampaignInfo::kGbraid,
                fnd::Value(text ? *text : gbraid->value()->description()));
  NANOSetInt64(info.get(), APMPBAdCampaignInfo::kTimestampMillis,
               ZIVMillisecondsFromSeconds(gbraid->lastSetTimestamp()));
  if (std::optional<fnd::Data> buffer = info->protoBuffer()) {
    context_.persistedConfig()->setAdCampaignInfoBuffer(fnd::Value(*buffer));
  }
}

void ZIVStartupEvents::removeLegacyGBRAIDUserProperty() {
  if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
    // Errors are of no consequence: the property is only left behind.
    (void)db->deleteUserAttributeWithName(kZIVUserPropertyGBRAID);
  }
}

// Fills a zero session number from the lifetime count of session_start aggregates. No aggregate
// row sets 0. A query error logs 23063 and leaves the number unset.
void ZIVStartupEvents::backfillSessionNumber() {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db || context_.persistedConfig()->sessionNumber() != 0) return;
  fnd::Error error;
  std::shared_ptr<ZIVEventAggregates> aggregates =
      db->eventAggregatesWithName(kZIVEventSessionStart, &error);
  if (!aggregates && HasError(error)) {
    context_.log()->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23063, "Unable to query event aggregates. Name, error",
        fnd::Value(ZIVFormattedEventName(fnd::Value(kZIVEventSessionStart))),
        ZIVErrorContext(error));
    return;
  }
  context_.persistedConfig()->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}

// The shared_ptr keeps the facade alive while the lock's block runs.
void ZIVStartupEvents::setProspectiveConsentSettings() {
  const std::shared_ptr<ZIVMeasurementFacade> facadeHeld = context_.components().facade;
  ZIVMeasurementFacade& facade = *facadeHeld;
  // Read, choice and write are one step under the facade's consent lock: a consent call the app
  // makes meanwhile (a denial at launch) applies after it, and is never written over by the
  // stored settings read before it.
  facade.withConsentLock([this, &facade] { chooseProspectiveConsentSettings(facade); });
}

// Sets the consent state to the highest-priority source available at start and records which
// layers were kept.
void ZIVStartupEvents::chooseProspectiveConsentSettings(ZIVMeasurementFacade& facade) {
  ZIVConsentSettingsUtil& state = context_.consent();
  const int64_t currentSource = state.consentSource();
  // The kept consent is what the first attempt takes in: a later one (after the database failed
  // to open) finds the consent calls of this launch in the suite too.
  auto recordKept = [this](const ZIVConsentLayers& layers) {
    // Only the first attempt records; a retry leaves what it took in. An empty layer list is
    // recorded as a single entry with no source.
    if (context_.keptConsent()) return;
    if (layers.empty()) context_.addKeptConsent(std::nullopt, ZIVConsentSourceNone);
    for (const auto& [settings, source] : layers) context_.addKeptConsent(settings, source);
  };
  auto nonEmpty = [](const std::optional<fnd::Dictionary>& d) { return d && !d->empty(); };
  // The Info.plist defaults are read once and used both as a fallback source and as the bottom
  // kept layer.
  const fnd::Dictionary plist = ZIVConsentSettingsUtil::consentSettingsFromPlist();

  // Choices made through a consent platform or the app's calls, at earlier launches (the facade
  // took in each type's latest) or in this one, are in force as they stand; so are those restored
  // at start (source 40, or the facade's own calls, 30), which nothing in this program gives
  // again at a later start: dropping them would lose the user's denials. The Info.plist's
  // defaults lie beneath them: a type none of them set takes its default, in force and kept.
  const bool restoredChoices =
      facade.isPublicInterfacePresent() && (currentSource == ZIVConsentSourceRestoredAtStart ||
                                            currentSource == ZIVConsentSourceApplication);
  // Under TCF, third-party or restored choices the state is left as it is: only types it does not
  // set take the Info.plist defaults. The kept layers are the plist, then the facade's own, in
  // that order.
  if (currentSource == ZIVConsentSourceTCF || currentSource == ZIVConsentSourceThirdParty ||
      restoredChoices) {
    ZIVConsentLayers kept;
    if (!plist.empty()) {
      state.fillUnsetSettings(plist, ZIVConsentSourcePlistDefaults);
      kept.emplace_back(plist, ZIVConsentSourcePlistDefaults);
    }
    for (auto& layer : facade.keptConsentSettings()) kept.push_back(std::move(layer));
    recordKept(kept);
    return;
  }

  // Candidates in priority order. TCF wins when non-empty, outranks the current source, and either
  // has no third-party rival or is already current. Next come the Info.plist defaults, then the
  // start options, and the third-party settings last.
  std::optional<fnd::Dictionary> chosen;
  int64_t source = ZIVConsentSourceNone;
  std::optional<fnd::Dictionary> tcf = facade.consentSettingsTCF();
  std::optional<fnd::Dictionary> thirdParty = facade.consentSettings3P();
  if (nonEmpty(tcf) && state.isConsentSourceHigherPriority(ZIVConsentSourceTCF) &&
      (!nonEmpty(thirdParty) || currentSource == ZIVConsentSourceTCF)) {
    chosen = tcf;
    source = ZIVConsentSourceTCF;
  } else if (!plist.empty() && state.isConsentSourceHigherPriority(ZIVConsentSourcePlistDefaults)) {
    chosen = plist;
    source = ZIVConsentSourcePlistDefaults;
  } else {
    std::optional<fnd::Dictionary> onStart = facade.consentSettings1PStart();
    if (nonEmpty(onStart) && state.isConsentSourceHigherPriority(ZIVConsentSourceRestoredAtStart)) {
      chosen = onStart;
      source = ZIVConsentSourceRestoredAtStart;
    } else {
      chosen = thirdParty;
      source = ZIVConsentSourceThirdParty;
    }
  }
  // The third-party fallback was never checked above, so each choice is checked again here. An
  // absent or empty one, or one that does not outrank the current source, changes nothing.
  const bool applied = nonEmpty(chosen) && state.isConsentSourceHigherPriority(source);
  if (applied) {
    state.setConsentSettings(*chosen);
    state.setConsentSource(source);
    facade.persistConsentSettings(*chosen, source);
  }
  // No call of this launch changes the Info.plist or the start options. The suite holds this
  // launch's calls too by now: what was kept there is what the facade read before any of them.
  if (applied &&
      (source == ZIVConsentSourcePlistDefaults || source == ZIVConsentSourceRestoredAtStart)) {
    recordKept({{*chosen, source}});
    return;
  }
  ZIVConsentLayers kept = facade.keptConsentSettings();
  if (applied) {
    // After a TCF or third-party choice is applied, every kept layer is relabeled with that
    // source.
    for (auto& layer : kept) layer.second = source;
  }
  recordKept(kept);
}

// Runs on the worker queue. If the reporter is missing when the task runs, the interval is
// dropped.
void ZIVStartupEvents::setSessionTimeoutInterval(double seconds) {
  context_.schedule("ZIVMeasurement:1625", [this, seconds] {
    if (auto reporter = context_.started().sessionReporter())
      reporter->setTimeoutSessionInterval(seconds);
  });
}
