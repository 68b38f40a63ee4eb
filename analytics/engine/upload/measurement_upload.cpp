#include "analytics/engine/upload/measurement_upload.h"

#include <chrono>
#include <thread>

#include "analytics/audiences/audience.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/tcf_client.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/engine/upload/audience_bundling.h"
#include "analytics/engine/upload/bundler.h"
#include "analytics/engine/upload/uploader.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/scheduler.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/flush_at_exit.h"

namespace {

// What the end of the process names when an upload's answer did not come in time.
constexpr const char* kUploadInFlight = "upload waiting for its answer";

// What the bundler reads from the engine.
ZIVBundlerEnvironment BundlingEnvironment(ZIVMeasurement& measurement,
                                          const std::shared_ptr<ZIVDatabase>& database,
                                          const std::shared_ptr<ZIVRemoteConfig>& settings,
                                          const std::shared_ptr<ZIVAudienceHooks>& audiences,
                                          const std::shared_ptr<ZIVPurchaseHooks>& purchases) {
  std::weak_ptr<ZIVMeasurement> weak = measurement.weak_from_this();
  ZIVBundlerEnvironment bundling;
  bundling.database = database;
  bundling.settings = settings;
  bundling.persistedConfig = measurement.persistedConfig();
  bundling.monitor = measurement.log();
  bundling.clock = measurement.clock();
  bundling.consent = &measurement.context().consent();
  bundling.appID = [weak]() -> std::string {
    auto engine = weak.lock();
    auto identity = engine ? engine->identity() : nullptr;
    std::string appID = identity ? identity->appID().value_or("") : std::string();
    if (appID.empty()) appID = fnd::Bundle::mainBundle().bundleIdentifier();
    return appID;
  };
  bundling.audiences = audiences;
  bundling.purchases = purchases;
  bundling.setUserAttribute = [weak](const std::shared_ptr<ZIVUserAttribute>& attribute) {
    auto engine = weak.lock();
    return engine && engine->userProperties().setUserPropertyInDatabaseOnWorkerQueue(attribute);
  };
  bundling.afterCommit = [weak] {
    auto engine = weak.lock();
    if (engine && engine->startupEvents().shouldUpdateNPAUserProperty()) {
      engine->startupEvents().setShouldUpdateNPAUserProperty(false);
      engine->startupEvents().setPersonalizedAdsUserPropertyOnWorkerQueue();
    }
  };

  return bundling;
}

// What the uploader reads from the engine; it owns the bundler made from `bundling`.
ZIVUploaderEnvironment UploaderEnvironment(ZIVMeasurement& measurement,
                                           const std::shared_ptr<ZIVDatabase>& database,
                                           const std::shared_ptr<ZIVRemoteConfig>& settings,
                                           ZIVBundlerEnvironment bundling,
                                           const std::shared_ptr<ZIVAudienceHooks>& audiences) {
  std::weak_ptr<ZIVMeasurement> weak = measurement.weak_from_this();
  ZIVUploaderEnvironment environment;
  environment.database = database;
  environment.settings = settings;
  environment.persistedConfig = measurement.persistedConfig();
  environment.network = measurement.context().network();
  environment.workerQueue = measurement.scheduler()->workerQueue();
  environment.alarm = measurement.context().alarm();
  environment.bundler = std::make_shared<ZIVBundler>(std::move(bundling));
  environment.monitor = measurement.log();
  environment.clock = measurement.clock();
  environment.consent = &measurement.context().consent();
  environment.identity = [weak] {
    auto engine = weak.lock();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? ZIVBundleIdentityValues::fromIdentity(*identity) : ZIVBundleIdentityValues();
  };
  environment.appID = [weak] {
    auto engine = weak.lock();
    return engine ? engine->appID() : std::string();
  };
  environment.libraryVersion = ZIVMeasurement::libraryVersion();
  environment.audiences = audiences;
  environment.refreshTCFConsent = [weak] {
    if (auto engine = weak.lock()) engine->lifecycle().tcfClientSetConsentFromData();
  };
  environment.terminateBackgroundTask = [weak] {
    if (auto engine = weak.lock()) engine->lifecycle().terminateBackgroundTask();
  };
  environment.SGTMPreviewHeaders = [] {
    return ZIVRemoteConfigCurrentServices()->SGTMPreviewHeaders();
  };
  environment.updateConsentFromSettings = [weak] {
    if (auto engine = weak.lock())
      engine->startupEvents().updateConsentSettingsUtilWithRemoteConfig();
  };
  environment.setDMARegion = [weak](bool isDMARegion) {
    auto engine = weak.lock();
    if (auto tcf = engine ? engine->context().started().tcfClient() : nullptr)
      tcf->setIsDMARegion(isDMARegion);
  };
  environment.afterConfigFetch = [weak] {
    auto engine = weak.lock();
    if (!engine) return false;
    // On-device conversion measurement follows the new settings first: the conversion service
    // is asked again (or its stored value cleared when it may not be asked).
    engine->components().attribution->updateAdsOnDeviceConversionMeasurement();
    engine->components().attribution->startGroupIDProtocolIfEnabled();
    if (!engine->uploads().shouldRequestDeferredDeepLinkAfterConfigFetch()) return false;
    engine->uploads().setShouldRequestDeferredDeepLinkAfterConfigFetch(false);
    engine->components().attribution->requestDeferredDeepLink();
    return true;
  };
  environment.retrievePostponedConversionRequest = [weak] {
    auto engine = weak.lock();
    return engine && engine->components().attribution->retrievePostponedConversionRequest();
  };
  environment.isRequestPending = [weak] {
    auto engine = weak.lock();
    return engine && engine->uploads().isNetworkRequestPending();
  };
  environment.setRequestPending = [weak](bool pending) {
    if (auto engine = weak.lock()) engine->uploads().setIsNetworkRequestPending(pending);
  };
  environment.suspendedUploadTimestamp = [weak] {
    auto engine = weak.lock();
    return engine ? engine->uploads().suspendedUploadTimestamp() : 0.0;
  };
  environment.setSuspendedUploadTimestamp = [weak](double timestamp) {
    if (auto engine = weak.lock()) engine->uploads().setSuspendedUploadTimestamp(timestamp);
  };
  // The facade keeps a reset's count and the ID it drew until the reset is done, and forgets the
  // ID when it answers the reset failed: both there, a reset is on its way, or was cut short (the
  // process ended) and no retry has finished it yet.
  environment.resetUnfinished = [weak] {
    auto engine = weak.lock();
    if (!engine) return false;
    const std::shared_ptr<ZIVMeasurementFacade>& facade = engine->components().facade;
    if (!facade || facade->resetRetryCount() < 1) return false;
    const std::optional<std::string> resetID = facade->appInstanceIDAfterReset();
    return resetID && !resetID->empty();
  };
  return environment;
}

}  // namespace

void ZIVMeasurementUploadComponent::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZIVMeasurementComponents components;
    components.uploader = std::make_shared<ZIVMeasurementUploadComponent>();
    ZIVMeasurementInstallComponents(components);
  });
}

ZIVMeasurementUploadComponent::ZIVMeasurementUploadComponent(
    std::shared_ptr<ZIVAudienceHooks> audiences, std::shared_ptr<ZIVPurchaseHooks> purchases)
    : audiences_(std::move(audiences)), purchases_(std::move(purchases)) {}

std::shared_ptr<ZIVUploader> ZIVMeasurementUploadComponent::uploaderFor(
    ZIVMeasurement& measurement) {
  dispatch::MutexLock lock(mu_);
  if (uploader_ && owner_.lock().get() == &measurement) return uploader_;
  auto database = measurement.database();
  auto settings = measurement.remoteConfigInstance();
  if (!database || !settings) return nullptr;
  std::weak_ptr<ZIVMeasurement> weak = measurement.weak_from_this();

  // The engine's own audience evaluator unless hooks were given.
  std::shared_ptr<ZIVAudienceHooks> audiences = audiences_;
  if (!audiences) {
    if (auto evaluator =
            std::static_pointer_cast<ZIVAudience>(measurement.context().started().audience())) {
      audiences = std::make_shared<ZIVAudienceBundlingHooks>(evaluator);
    }
  }
  ZIVBundlerEnvironment bundling =
      BundlingEnvironment(measurement, database, settings, audiences, purchases_);
  ZIVUploaderEnvironment environment =
      UploaderEnvironment(measurement, database, settings, std::move(bundling), audiences);
  uploader_ = ZIVUploader::create(std::move(environment));
  owner_ = weak;
  // When the process ends on purpose, a request in flight is answered first, within the bound of
  // the end, and its answer handled: a delivered batch then leaves the queue, instead of going
  // again at the next launch. No request starts once the end has begun, so the handler hands on
  // to none. An answer that does not come by the deadline leaves its bundles queued, sent again
  // later.
  std::weak_ptr<ZIVUploader> weakUploader = uploader_;
  fnd::DrainAtExit(uploader_, kUploadInFlight, [weakUploader](fnd::DrainDeadline deadline) {
    auto uploader = weakUploader.lock();
    while (uploader && (uploader->isNetworkRequestPending() || uploader->hasUnfinishedRequest())) {
      if (std::chrono::steady_clock::now() >= deadline) return size_t{1};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return size_t{0};
  });
  return uploader_;
}

void ZIVMeasurementUploadComponent::updateSchedule(ZIVMeasurement& measurement) {
  if (auto uploader = uploaderFor(measurement)) uploader->updateSchedule();
}

void ZIVMeasurementUploadComponent::uploadData(ZIVMeasurement& measurement) {
  if (auto uploader = uploaderFor(measurement)) uploader->uploadData();
}

bool ZIVMeasurementUploadComponent::isNetworkReadyForRequest(ZIVMeasurement& measurement) {
  auto uploader = uploaderFor(measurement);
  return uploader && uploader->isNetworkReadyForRequest();
}

void ZIVMeasurementUploadComponent::fetchMeasurementConfig(ZIVMeasurement& measurement) {
  if (auto uploader = uploaderFor(measurement)) uploader->fetchRemoteConfig();
}
