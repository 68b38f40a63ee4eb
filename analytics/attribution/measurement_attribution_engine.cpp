/*
 * Adapts a measurement engine to the attribution engine interface while holding it only weakly.
 * Each method locks the weak pointer first. When the measurement is gone, queries fall back to the
 * shared services of the base class or to null, 0 or the input unchanged, and actions do nothing.
 * The only state of its own is the network timeout. ZIVAttributionMakeComponents wraps a new
 * adapter in an attribution component, and installing the maker also installs a component with no
 * engine.
 */
#include "analytics/attribution/measurement_attribution_engine.h"

#include <mutex>

#include "analytics/attribution/attribution_component.h"
#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/scheduler.h"
#include "platform/vendor/utilities/network.h"

ZIVMeasurementAttributionEngine::ZIVMeasurementAttributionEngine(
    std::weak_ptr<ZIVMeasurement> measurement)
    : measurement_(std::move(measurement)) {}

// Null once the measurement is destroyed, and always null for an adapter made over nullptr.
std::shared_ptr<ZIVMeasurement> ZIVMeasurementAttributionEngine::engine() const {
  return measurement_.lock();
}

std::shared_ptr<ZIVMonitor> ZIVMeasurementAttributionEngine::monitor() const {
  auto m = engine();
  return m ? m->log() : ZIVMonitor::sharedMonitor();
}

std::shared_ptr<dispatch::Clock> ZIVMeasurementAttributionEngine::clock() const {
  auto m = engine();
  return m ? m->clock() : dispatch::Clock::current();
}

ZIVScheduler& ZIVMeasurementAttributionEngine::scheduler() {
  // The attribution classes live no longer than the engine that made them.
  return *engine()->scheduler();
}

std::shared_ptr<ZIVDatabase> ZIVMeasurementAttributionEngine::database() {
  auto m = engine();
  return m ? m->database() : nullptr;
}

std::shared_ptr<ZIVRemoteConfig> ZIVMeasurementAttributionEngine::remoteConfig() {
  // Before the engine has its settings (or when they could not be made, as when the database
  // does not open), the defaults answer: callers never receive a null settings object.
  auto m = engine();
  auto settings = m ? m->remoteConfigInstance() : nullptr;
  return settings ? settings : ZIVRemoteConfig::defaultInstance();
}

std::shared_ptr<ZIVPersistedConfig> ZIVMeasurementAttributionEngine::persistedConfig() {
  auto m = engine();
  return m ? m->persistedConfig() : nullptr;
}

// The shared network object lives in the measurement's context.
std::shared_ptr<ZUZOzurivi> ZIVMeasurementAttributionEngine::network() {
  auto m = engine();
  return m ? m->context().network() : nullptr;
}

// The new object gets no transport here, only a host: the shared network's reachability host, or
// the upload host when there is none.
std::shared_ptr<ZUZOzurivi> ZIVMeasurementAttributionEngine::makeNetwork() {
  auto shared = network();
  return std::make_shared<ZUZOzurivi>(shared ? shared->reachabilityHost()
                                             : std::string(ZIVRemoteConfigUploadHost));
}

// Busy means either a network request is pending or the uploader says the network is not ready;
// without a measurement it is never busy.
bool ZIVMeasurementAttributionEngine::hasUploadInProgress(const ZUZOzurivi& /*network*/) {
  auto m = engine();
  if (!m) return false;
  return m->uploads().isNetworkRequestPending() ||
         !m->components().uploader->isNetworkReadyForRequest(*m);
}

// The timeout is stored in the adapter only and is not passed to the measurement.
void ZIVMeasurementAttributionEngine::setNetworkTimeout(double seconds) { timeout_ = seconds; }
double ZIVMeasurementAttributionEngine::networkTimeout() const { return timeout_; }

void ZIVMeasurementAttributionEngine::setIsNetworkRequestPending(bool pending) {
  if (auto m = engine()) m->uploads().setIsNetworkRequestPending(pending);
}

void ZIVMeasurementAttributionEngine::updateSchedule() {
  if (auto m = engine()) m->components().uploader->updateSchedule(*m);
}

bool ZIVMeasurementAttributionEngine::isAdStorageDenied() {
  auto m = engine();
  // The measurement's own consent state wins; only without a measurement is the shared consent
  // utility asked.
  return m ? m->context().consent().isAdStorageDenied() : ZIVAttributionEngine::isAdStorageDenied();
}

bool ZIVMeasurementAttributionEngine::isAdUserDataDenied() {
  auto m = engine();
  return m ? m->context().consent().isAdUserDataDenied()
           : ZIVAttributionEngine::isAdUserDataDenied();
}

std::optional<int64_t> ZIVMeasurementAttributionEngine::adPersonalization() {
  auto m = engine();
  return m ? m->context().consent().adPersonalization() : ZIVAttributionEngine::adPersonalization();
}

std::string ZIVMeasurementAttributionEngine::consentSignals() {
  auto m = engine();
  return m ? m->context().consent().consentSignals() : ZIVAttributionEngine::consentSignals();
}

double ZIVMeasurementAttributionEngine::initializationTimestamp() {
  auto m = engine();
  // 0 when the measurement is gone.
  return m ? m->context().initTimestamp() : 0;
}

void ZIVMeasurementAttributionEngine::handleInternalEventOnWorkerQueue(
    const std::shared_ptr<ZIVEvent>& event) {
  if (auto m = engine()) m->pipeline().handleInternalEventOnWorkerQueue(event);
}

void ZIVMeasurementAttributionEngine::notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) {
  if (auto m = engine()) m->components().facade->notifyEventListeners(event);
}

void ZIVMeasurementAttributionEngine::writeEventOnWorkerQueue(
    const std::shared_ptr<ZIVEvent>& event) {
  if (auto m = engine()) m->pipeline().writeEventOnWorkerQueue(event);
}

void ZIVMeasurementAttributionEngine::setUserAttributeOnWorkerQueue(
    const std::shared_ptr<ZIVUserAttribute>& attribute) {
  if (auto m = engine()) m->userProperties().setUserAttributeOnWorkerQueue(attribute);
}

void ZIVMeasurementAttributionEngine::removeUserAttributeOnWorkerQueue(const std::string& name) {
  auto m = engine();
  if (!m) return;
  // Removal goes by name; the value only has to make a valid record.
  if (auto attribute =
          ZIVUserAttribute::initWithOrigin("auto", name, ZIVValue::initWithInt64(0), m->now())) {
    // If no record can be made, nothing is removed.
    m->userProperties().removeUserAttributeOnWorkerQueue(attribute);
  }
}

fnd::Dictionary ZIVMeasurementAttributionEngine::paramsWithAddedFirstOpenConsentedEventParams(
    const fnd::Dictionary& parameters) {
  auto m = engine();
  // Without a measurement, the parameters come back with nothing added.
  return m ? m->rawEvents().paramsWithAddedFirstOpenConsentedEventParams(parameters) : parameters;
}

void ZIVMeasurementAttributionEngine::logInternalEvent(const std::string& origin,
                                                       const std::string& name,
                                                       const fnd::Dictionary& parameters) {
  auto m = engine();
  if (!m) return;
  // If the facade accepts the event, it is done; otherwise the event is built here with the
  // current time and the enabled flag and logged directly.
  if (m->components().facade->logInternalEvent(origin, name, parameters)) return;
  ZIVIncomingEvent event;
  event.origin = origin;
  event.name = name;
  event.parameters = parameters;
  event.timestamp = m->now();
  event.enabled = m->isEnabled();
  m->logEventWithOrigin(std::move(event));
}

ZIVMeasurementComponents ZIVAttributionMakeComponents(
    const std::shared_ptr<ZIVMeasurement>& engine) {
  ZIVMeasurementComponents components;
  // Only the attribution member is set; with a null engine every adapter call takes its fallback.
  components.attribution = std::make_shared<ZIVAttributionComponent>(
      std::make_shared<ZIVMeasurementAttributionEngine>(engine));
  return components;
}

void ZIVAttributionInstallComponentMaker() {
  static std::once_flag once;
  // call_once makes repeated installs harmless; the maker is registered before the engineless
  // component is installed.
  std::call_once(once, [] {
    ZIVMeasurementInstallComponentMaker(ZIVAttributionMakeComponents);
    // Until the shared engine exists (a launch link arrives with did-finish-launching, which may
    // come first), a component without an engine keeps the link in the attribution cache.
    ZIVMeasurementInstallComponents(ZIVAttributionMakeComponents(nullptr));
  });
}
