// The engine's component start-up, step by step.
#include "analytics/engine/core/measurement_start_up.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_event_settings.h"
#include "analytics/config/tcf_client.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/measurement_database_settings.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event_settings.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/storage/database.h"
#include "platform/dispatch/annotated_mutex.h"

ZIVMeasurementStartUp::ZIVMeasurementStartUp(ZIVMeasurement& engine)
    : engine_(engine), context_(engine.context()), parts_(engine.components()) {}

std::span<const ZIVMeasurementStartUp::Step> ZIVMeasurementStartUp::steps() {
  using S = ZIVMeasurementStartUp;
  static constexpr std::array<S::Step, 23> kSteps{{
      {"identity", &S::identity},
      {"prospective consent", &S::prospectiveConsent},
      {"wipe on a changed app ID", &S::wipeOnChangedAppID},
      {"identifiers", &S::identifiers},
      {"persisted app ID", &S::persistedAppID},
      {"database", &S::database},
      {"server settings", &S::serverSettings},
      {"audiences", &S::audiences},
      {"sessions", &S::sessions},
      {"backup exclusion", &S::backupExclusion},
      {"ready", &S::ready},
      {"stale data", &S::staleData},
      {"server consent defaults", &S::serverConsentDefaults},
      {"on-device conversion", &S::onDeviceConversion},
      {"GBRAID migration", &S::gbraidMigration},
      {"npa, session number and first open", &S::npaSessionNumberAndFirstOpen},
      {"campaign or deferred deep link", &S::campaignOrDeferredDeepLink},
      {"app and OS updates", &S::appAndOSUpdates},
      {"group ID protocol", &S::groupIDProtocol},
      {"search-ad attribution", &S::searchAdAttribution},
      {"TCF", &S::tcf},
      {"feature rollouts", &S::featureRollouts},
      {"foreground and background notifications", &S::foregroundBackgroundNotifications},
  }};
  return kSteps;
}

bool ZIVMeasurementStartUp::run() {
  for (const Step& step : steps()) {
    if (!(this->*step.run)()) return false;
  }
  return true;
}

bool ZIVMeasurementStartUp::identity() {
  const ZIVMeasurement::Environment& environment = context_.environment();
  identity_ = environment.identity ? environment.identity() : ZIVIdentity::sharedInstance();
  if (!identity_) return false;
  context_.started().setIdentity(identity_);
  return true;
}

// The facade drops its start-up consent and deferred reset once the engine holds the consent.
// The consent kept from earlier launches is all taken in once the served consent defaults of the
// stored configuration are read too (the database holds it), and a consent platform's choice
// stored since the last launch, if any, once the TCF step has read it (both run once the database
// has opened): from then on, the consent in force when an event is logged is all there is for it.
bool ZIVMeasurementStartUp::prospectiveConsent() {
  engine_.startupEvents().setProspectiveConsentSettings();
  APMTCFClient platform;
  platform.readTCFData();
  platformChoicePending_ =
      platform.hasTCFDataToRead() && !platform.persistedValuesEqualCurrentData();
  parts_.facade->removeStartUpConsentSettings();
  parts_.facade->removeDeferredResetOnDeniedConsent();
  return true;
}

// A changed app ID (or a reset still being retried) wipes the stored data.
bool ZIVMeasurementStartUp::wipeOnChangedAppID() {
  ZIVMeasurementFacade& facade = *parts_.facade;
  if (engine_.lifecycle().shouldWipeDataWithAppID(context_.appID(), identity_->appIDFromZUZ(),
                                                  context_.persistedConfig()->appIDFromZUZ())) {
    facade.setResetRetryCount(facade.resetRetryCount() + 1);
    // The wipe-out is all or nothing, with the cleared settings and the new app instance ID on disk
    // before anything is deleted: the retry count is cleared once it is done, and kept, with the
    // old data and ID in use, when it changed nothing. A reset cut short goes on with the ID it
    // drew, the one the app may have been answered.
    const std::optional<std::string> resetID = facade.appInstanceIDAfterReset();
    std::function<void()> settle;
    if (resetID && !resetID->empty()) {
      settle = [this, resetID] { context_.persistedConfig()->setAppInstanceID(resetID); };
    }
    if (engine_.lifecycle().wipeoutAnalyticsDataAndResetComponents(settle)) {
      facade.setResetRetryCount(0);
    } else {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23208,
                                   "Failed to wipe out Analytics data");
    }
  }
  return true;
}

// The identifiers, and an app instance ID chosen by a reset once its wipe-out has succeeded. While
// the reset is still to be retried, the old data is still there, and it never goes out under the
// new ID: the old ID stays.
bool ZIVMeasurementStartUp::identifiers() {
  identity_->updateIdentifiers();
  std::optional<std::string> afterReset = parts_.facade->appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty() && parts_.facade->resetRetryCount() == 0) {
    identity_->setAppInstanceID(*afterReset);
    // The facade forgets the ID only once it is on disk as the app's: until then a process that
    // ends finds it there again at the next start-up.
    context_.persistedConfig()->setAppInstanceID(*afterReset);
    if (context_.persistedConfig()->writeToDiskNow()) {
      parts_.facade->setAppInstanceIDAfterReset(std::nullopt);
    }
  }
  return true;
}

bool ZIVMeasurementStartUp::persistedAppID() {
  engine_.lifecycle().updatePersistedAppIDFromZUZ();
  return true;
}

std::shared_ptr<ZIVDatabase> ZIVMeasurementStartUp::openDatabase(fnd::Error* error) {
  const ZIVMeasurement::Environment& environment = context_.environment();
  if (environment.openDatabase) {
    return environment.openDatabase(context_.databaseName(), context_.persistedConfig(),
                                    context_.databaseSettings(), error);
  }
  ZIVDatabase::Environment dbEnvironment;
  dbEnvironment.clock = environment.clock;
  dbEnvironment.settings = context_.databaseSettings();
  return ZIVDatabase::initWithDatabaseName(context_.databaseName(), context_.persistedConfig(),
                                           error, dbEnvironment);
}

namespace {

// Whether a failed opening of the database may work later. The store repairs a damaged file
// itself (it recreates it), so what is left is the file system's or SQLite's answer for now: a
// lock, an I/O error, a path that cannot be opened. A bad argument, or a failure that says
// nothing, will not pass.
bool OpenFailureMayPass(const fnd::Error& error) {
  if (error.domain().empty()) return false;
  return !(error.domain() == kZIVErrorDomain && error.code() == 1);
}

}  // namespace

// The database. A failure that may pass is tried again later, by the engine (the events wait for
// it); any other once more at once.
bool ZIVMeasurementStartUp::database() {
  fnd::Error openError;
  database_ = openDatabase(&openError);
  if (!database_ && !OpenFailureMayPass(openError)) {
    openError = fnd::Error();
    database_ = openDatabase(&openError);
  }
  if (!database_) {
    databaseMayOpenLater_ = OpenFailureMayPass(openError);
    return false;
  }
  context_.started().setDatabase(database_);
  return true;
}

// The server settings; the process's event settings, the database's limits and the identity's
// settings read them from now on.
bool ZIVMeasurementStartUp::serverSettings() {
  const ZIVMeasurement::Environment& environment = context_.environment();
  ZIVRemoteConfig::Environment settingsEnvironment;
  settingsEnvironment.monitor = context_.log();
  settingsEnvironment.clock = environment.clock;
  settingsEnvironment.infoDictionaryValue = environment.remoteConfigInfoValue;
  settings_ =
      ZIVRemoteConfig::initWithAppID(context_.appID(), database_, context_.persistedConfig(),
                                     context_.experimentManager(), settingsEnvironment);
  if (!settings_) return false;
  context_.started().setRemoteConfig(settings_);
  if (environment.installsProcessEventSettings) {
    ZIVSetCurrentEventSettings(ZIVEventSettingsFromRemoteConfig(settings_));
  }
  context_.databaseSettings()->setTarget(settings_);
  ZIVIdentityServerSettings identitySettings;
  std::weak_ptr<ZIVRemoteConfig> weakSettings = settings_;
  identitySettings.adIDCacheTime = [weakSettings] {
    auto s = weakSettings.lock();
    return s ? s->adIDCacheTime() : 1.0;
  };
  identitySettings.gateIDFAOnATTMASEnabled = [weakSettings] {
    auto s = weakSettings.lock();
    return s ? s->gateIDFAOnATTMASEnabled() : false;
  };
  identity_->setServerSettings(std::move(identitySettings));
  return true;
}

bool ZIVMeasurementStartUp::audiences() {
  if (!parts_.audiences->isPresent()) return true;
  std::shared_ptr<void> audience = parts_.audiences->makeAudience(database_);
  if (!audience) return false;
  context_.started().setAudience(std::move(audience));
  return true;
}

bool ZIVMeasurementStartUp::sessions() {
  context_.started().setSessionReporter(
      parts_.sessions->makeSessionReporter(context_.persistedConfig()));
  return true;
}

// The engine's folder is kept out of backups.
bool ZIVMeasurementStartUp::backupExclusion() {
  std::string folder = context_.environment().backupExcludedFolder;
  if (folder.empty()) {
    folder =
        std::filesystem::path(ZIVFilePathForDatabaseName(context_.databaseName())).parent_path();
  }
  fnd::Error backupError;
  if (!ZIVExcludeFilePathFromBackup(folder, &backupError)) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23015,
                                 "Failed to exclude directory from backup. Error",
                                 ZIVErrorContext(backupError));
  }
  return true;
}

bool ZIVMeasurementStartUp::ready() {
  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23016, "Analytics is ready to receive events");
  context_.log()->setEncodeContexts(identity_->isFromAppStore());
  return true;
}

bool ZIVMeasurementStartUp::staleData() {
  fnd::Error staleError;
  if (!database_->maybeDeleteStaleData(&staleError) && !staleError.domain().empty()) {
    context_.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23018,
                                 "Unable to delete stale data. Error", ZIVErrorContext(staleError));
  }
  return true;
}

// The served consent defaults in force, and, the first time, kept: what the stored configuration
// gives came from an earlier launch, as the stored choices did.
bool ZIVMeasurementStartUp::serverConsentDefaults() {
  engine_.startupEvents().updateConsentSettingsUtilWithRemoteConfig();
  if (!context_.hasTakenInKeptConsent()) {
    context_.setKeptServedConsentDefaults(ZIVServedConsentDefaults::fromRemoteConfig(*settings_));
    if (!platformChoicePending_) context_.setHasTakenInKeptConsent();
  }
  return true;
}

bool ZIVMeasurementStartUp::onDeviceConversion() {
  parts_.attribution->checkOnDeviceConversionDependencies();
  parts_.attribution->deleteExpiredOnDeviceConversionValue();
  return true;
}

bool ZIVMeasurementStartUp::gbraidMigration() {
  engine_.startupEvents().updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  engine_.startupEvents().removeLegacyGBRAIDUserProperty();
  return true;
}

// "_npa", the session number and the first open.
bool ZIVMeasurementStartUp::npaSessionNumberAndFirstOpen() {
  ZIVStartupEvents& events = engine_.startupEvents();
  events.setPersonalizedAdsUserPropertyOnWorkerQueue();
  events.backfillSessionNumber();
  events.reportFirstOpenOnWorkerQueue();
  return true;
}

// The campaign stored at launch, or else the deferred deep link (after the next settings fetch
// when the settings are out of date).
bool ZIVMeasurementStartUp::campaignOrDeferredDeepLink() {
  std::optional<fnd::Value> storedLink =
      ZIVUserDefaults::sharedUserDefaults().objectForKey("/rivado/measurement/deep_link");
  if (storedLink) {
    engine_.startupEvents().reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (parts_.attribution->shouldRequestDeferredDeepLink()) {
    if (settings_->isExpired()) {
      engine_.uploads().setShouldRequestDeferredDeepLinkAfterConfigFetch(true);
    } else {
      parts_.attribution->requestDeferredDeepLink();
    }
  }
  return true;
}

bool ZIVMeasurementStartUp::appAndOSUpdates() {
  engine_.startupEvents().reportAppUpdateOnWorkerQueue();
  engine_.startupEvents().reportOSUpdateOnWorkerQueue();
  return true;
}

// Only with settings that are not out of date.
bool ZIVMeasurementStartUp::groupIDProtocol() {
  if (!settings_->isExpired()) parts_.attribution->startGroupIDProtocolIfEnabled();
  return true;
}

bool ZIVMeasurementStartUp::searchAdAttribution() {
  parts_.attribution->startSearchAdReporter(engine_);
  return true;
}

// The TCF client, holding the engine weakly, and the consent its stored data gives.
bool ZIVMeasurementStartUp::tcf() {
  APMTCFEngineHooks hooks;
  std::weak_ptr<ZIVMeasurement> weak = engine_.weak_from_this();
  hooks.logInternalEventWithOrigin = [weak](const std::string& origin, const std::string& name,
                                            const fnd::Dictionary& parameters) {
    if (auto self = weak.lock()) self->pipeline().logInternalEvent(origin, name, parameters);
  };
  // What the platform's stored data gives now is part of the consent kept from earlier launches,
  // older than the consent calls of this launch made before this step (which may wait for the
  // database); what it gives later (a choice made while the app runs) is not.
  auto takingIn = std::make_shared<std::atomic<bool>>(true);
  hooks.setConsentForKey = [weak, takingIn](const fnd::Dictionary& consentSettings,
                                            const std::string& key) {
    auto self = weak.lock();
    if (!self) return;
    if (!takingIn->load()) {
      self->components().facade->setConsentForKey(consentSettings, key);
      return;
    }
    self->components().facade->setEarlierConsentForKey(consentSettings, key);
    self->context().addKeptConsent(consentSettings, ZIVConsentSourceTCF, /*sinceLastLaunch=*/true);
  };
  auto client = std::make_shared<APMTCFClient>(std::move(hooks));
  client->setIsDMARegion(settings_->isDMARegion());
  context_.started().setTcfClient(client);
  engine_.lifecycle().tcfClientSetConsentFromData();
  takingIn->store(false);
  context_.setHasTakenInKeptConsent();
  return true;
}

// Stored feature rollouts are dropped when the remote config library is absent.
bool ZIVMeasurementStartUp::featureRollouts() {
  const auto& persisted = context_.persistedConfig();
  if (persisted->zudiroruFeatureRollouts() &&
      !engine_.lifecycle().isZudiroruRemoteConfigSDKPresent()) {
    persisted->setZudiroruFeatureRollouts(std::nullopt);
  }
  return true;
}

bool ZIVMeasurementStartUp::foregroundBackgroundNotifications() {
  engine_.lifecycle().subscribeForAppForegroundBackgroundNotifications();
  return true;
}
