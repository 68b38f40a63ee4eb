/*
 * Implements the attribution interface the measurement engine calls by passing each call on to one
 * of three collaborators built over the engine at construction (URL handling and two on-device
 * conversion measurements), or to static helpers and free functions that take the engine's user
 * defaults, remote config, clock and monitor. The only state that changes after construction is
 * the search-ad reporter. startSearchAdReporter sets it under mu_, and searchAdReporter() reads
 * it. setSearchAdReportingEnabled does nothing until a start has stored a non-null reporter.
 */
#include "analytics/attribution/attribution_component.h"

#include "analytics/attribution/attribution_engine.h"
#include "analytics/attribution/measurement_odm1.h"
#include "analytics/attribution/measurement_odm2.h"
#include "analytics/attribution/measurement_url.h"
#include "analytics/attribution/purchases/lifetime_value_recorder.h"
#include "analytics/attribution/purchases/receipt_parser.h"
#include "analytics/attribution/search_ad_reporter.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/proto/messages.h"

// Members initialize in declaration order with engine_ first, so the three create calls receive
// engine_, not the parameter, which has already been moved from.
ZIVAttributionComponent::ZIVAttributionComponent(std::shared_ptr<ZIVAttributionEngine> engine)
    : engine_(std::move(engine)),
      url_(ZIVMeasurementURL::create(engine_)),
      odm1_(ZIVMeasurementODM1::create(engine_)),
      odm2_(ZIVMeasurementODM2::create(engine_)) {}

ZIVAttributionComponent::~ZIVAttributionComponent() = default;

// Copies the pointer under mu_, so the caller keeps the reporter alive even if a later start
// replaces it. The result is null before any start and after a start that made no reporter.
std::shared_ptr<ZIVSearchAdReporter> ZIVAttributionComponent::searchAdReporter() const {
  dispatch::MutexLock lock(mu_);
  return searchAdReporter_;
}

bool ZIVAttributionComponent::isPurchaseEvent(const ZIVEvent& event) {
  return ZIVLifetimeValueRecorder::isPurchaseEvent(event);
}

// The currency limit, time and monitor are read from the engine on every call, so a new remote
// config applies from the next purchase event on.
bool ZIVAttributionComponent::recordLifetimeValue(ZIVDatabase& database, const ZIVEvent& event) {
  return ZIVLifetimeValueRecorder::recordLifetimeValueToDatabase(
      database, event, engine_->remoteConfig()->maxTrackedCurrencies(), engine_->now(),
      engine_->monitor());
}

bool ZIVAttributionComponent::isAttributionCacheExpired(double ttl) {
  return ZIVIsAttributionCacheExpired(engine_->userDefaults(), ttl, engine_->now());
}

void ZIVAttributionComponent::clearAttributionCache() {
  ZIVClearAttributionCache(engine_->userDefaults());
}

// Unlike isAttributionCacheExpired, no ttl is passed here; the remote config goes to the helper
// instead, and its result is discarded.
void ZIVAttributionComponent::clearAttributionCacheIfExpired() {
  (void)ZIVClearAttributionCacheIfExpired(*engine_->remoteConfig(), engine_->userDefaults(),
                                          engine_->now());
}

void ZIVAttributionComponent::handleOpenURL(const std::string& url,
                                            std::optional<int64_t> clickTimestampInMs,
                                            double eventTimestampInSeconds,
                                            const fnd::Dictionary& extraParameters) {
  // The click time becomes a value only when present, so the URL handler sees "no click" rather
  // than zero; for example 1700000000123 ms becomes an Int64 of that number.
  std::optional<fnd::Value> click;
  if (clickTimestampInMs) click = fnd::Value::Int64(*clickTimestampInMs);
  url_->handleOpenURLOnWorkerQueue(url, click, eventTimestampInSeconds, extraParameters);
}

void ZIVAttributionComponent::handleStoredURLAfterAppLaunch(const fnd::Dictionary& userInfo) {
  ZIVMeasurementURL::handleStoredURLAfterAppLaunchWithNotification(
      userInfo, engine_->userDefaults(), engine_->now());
}

void ZIVAttributionComponent::handleNonFirstOpenEventURL(
    const std::string& url, double eventTimestampInSeconds,
    const std::optional<std::string>& referrerURL) {
  url_->handleNonFirstOpenEventURL(url, eventTimestampInSeconds, referrerURL);
}

bool ZIVAttributionComponent::shouldRequestDeferredDeepLink() {
  return url_->shouldAllowRequestDeferredDeepLink();
}

void ZIVAttributionComponent::requestDeferredDeepLink() { url_->requestDeferredDeepLink(); }

bool ZIVAttributionComponent::isFirstInstalledVersion() { return ZIVParseVersion(); }

// Builds the reporter's environment from the engine, stores the reporter, then enables and starts
// it outside the lock.
void ZIVAttributionComponent::startSearchAdReporter(ZIVMeasurement& measurement) {
  ZIVSearchAdReporter::Environment environment;
  environment.monitor = engine_->monitor();
  environment.clock = engine_->clock();
  environment.classRegistry = &engine_->classRegistry();
  // The logging callback holds the engine weakly so the reporter does not keep it alive; once the
  // engine is gone, calls are dropped.
  std::weak_ptr<ZIVAttributionEngine> weakEngine = engine_;
  environment.logInternalEvent = [weakEngine](const std::string& origin, const std::string& name,
                                              const fnd::Dictionary& parameters) {
    if (auto engine = weakEngine.lock()) engine->logInternalEvent(origin, name, parameters);
  };
  // A measurement without a scheduler passes a null worker queue.
  auto reporter = ZIVSearchAdReporter::initWithWorkerQueue(
      measurement.scheduler() ? measurement.scheduler()->workerQueue() : nullptr,
      measurement.persistedConfig(), environment);
  {
    // The result is stored even when null, so a start that made nothing clears an earlier reporter
    // and later enable calls become no-ops.
    dispatch::MutexLock lock(mu_);
    searchAdReporter_ = reporter;
  }
  if (!reporter) return;
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
}

// Goes through searchAdReporter() so the lock is held only while copying the pointer; disabling
// just clears the flag, while enabling also schedules a report.
void ZIVAttributionComponent::setSearchAdReportingEnabled(bool enabled) {
  if (auto reporter = searchAdReporter()) {
    reporter->setSearchAdReporterEnabled(enabled);
    if (enabled) reporter->scheduleSearchAdReport();
  }
}

void ZIVAttributionComponent::setUserDataOnWorkerQueue(const fnd::Dictionary& userData) {
  odm1_->setUserDataOnWorkerQueue(userData);
}

// Both checks run on every call, ODM1 first.
void ZIVAttributionComponent::checkOnDeviceConversionDependencies() {
  odm1_->checkPSMDependencyOnWorkerQueue();
  odm2_->checkODM2DependencyOnWorkerQueue();
}

void ZIVAttributionComponent::deleteExpiredOnDeviceConversionValue() {
  odm1_->maybeDeleteExpiredPSMValueOnWorkerQueue();
}

// With the remote flag off, no protocol is started and nothing else happens.
void ZIVAttributionComponent::startGroupIDProtocolIfEnabled() {
  if (engine_->remoteConfig()->PSMGroupIDEnabled()) odm1_->initiateODMGroupIDProtocol();
}

void ZIVAttributionComponent::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  odm1_->initiateODMSessionStartProtocolWithTimestamp(timestamp);
}

void ZIVAttributionComponent::resetOnDeviceConversionContexts() { odm1_->resetContexts(); }

// Each linked client ORs in its own bit; for example the first and third checks true give 2 | 8 =
// 10, and none gives 0.
int32_t ZIVAttributionComponent::linkedClientBits() {
  int32_t bits = 0;
  if (odm1_->isZIVPrivateSetMembershipClientLinked()) bits |= kZIVLinkedClientPSM;
  if (odm2_->isZezivAppAdsOnDeviceConversionLinked()) bits |= kZIVLinkedClientDeprecatedConversion;
  if (odm2_->isRivadoAdsOnDeviceConversionLinked()) bits |= kZIVLinkedClientConversion;
  return bits;
}

std::shared_ptr<NANOMessageBase> ZIVAttributionComponent::ODMValueFromDictionary(
    const fnd::Dictionary& row) {
  return APMODMValueFromDictionary(row);
}

void ZIVAttributionComponent::updateAdsOnDeviceConversionMeasurement() {
  odm2_->updateAdsOnDeviceConversionMeasurement();
}

// Returns whatever ODM1's retry of the postponed request reports.
bool ZIVAttributionComponent::retrievePostponedConversionRequest() {
  return odm1_->retryPostponedPSMRequest();
}
