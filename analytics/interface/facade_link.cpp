/*
 * Bridges the ZIVAnalytics facade and the measurement engine in both directions.
 * ZIVAnalyticsMeasurementFacade answers the engine by forwarding to the held ZIVAnalytics
 * reference, so the facade's stored reset, consent and deferred-collection values, its listeners,
 * its internal-event path and its operation queue serve the engine. ZIVMeasurementAnalyticsEngine
 * answers the facade by resolving an engine on every call, either a fixed one or the process's
 * shared instance. When none exists, it drops the call or returns an empty, zero or error answer.
 * ZIVAnalyticsInstallLinks wires both sides together with the audience, session, attribution,
 * upload and interop components, in an order start-up depends on.
 */
#include "analytics/interface/facade_link.h"

#include <utility>

#include "analytics/attribution/measurement_attribution_engine.h"
#include "analytics/attribution/measurement_url.h"
#include "analytics/audiences/measurement_audiences.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/engine/sessions/sessions_component.h"
#include "analytics/engine/upload/measurement_upload.h"
#include "analytics/event_model/event.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "analytics/interface/interop_conditional_user_properties.h"
#include "platform/vendor/core/davodu.h"

// The methods down to withConsentLock forward unchanged to the ZIVAnalytics reference and add no
// locking or checks of their own, so thread behaviour is whatever the facade's methods give.
std::optional<double> ZIVAnalyticsMeasurementFacade::loadTimestamp() const {
  return analytics_.loadTimestamp();
}

int64_t ZIVAnalyticsMeasurementFacade::resetRetryCount() const {
  return analytics_.resetRetryCount();
}

void ZIVAnalyticsMeasurementFacade::setResetRetryCount(int64_t count) {
  analytics_.setResetRetryCount(count);
}

bool ZIVAnalyticsMeasurementFacade::needFirstOpenAfterReset() const {
  return analytics_.needFirstOpenAfterReset();
}

void ZIVAnalyticsMeasurementFacade::removeNeedFirstOpenAfterReset() {
  analytics_.removeNeedFirstOpenAfterReset();
}

std::optional<std::string> ZIVAnalyticsMeasurementFacade::appInstanceIDAfterReset() const {
  return analytics_.appInstanceIDAfterReset();
}

void ZIVAnalyticsMeasurementFacade::setAppInstanceIDAfterReset(
    const std::optional<std::string>& value) {
  analytics_.setAppInstanceIDAfterReset(value);
}

std::optional<fnd::Value> ZIVAnalyticsMeasurementFacade::deferredAnalyticsCollection() const {
  return analytics_.deferredAnalyticsCollection();
}

void ZIVAnalyticsMeasurementFacade::setDeferredAnalyticsCollection(
    const std::optional<fnd::Value>& value) {
  analytics_.setDeferredAnalyticsCollection(value);
}

std::optional<fnd::Dictionary> ZIVAnalyticsMeasurementFacade::consentSettingsTCF() const {
  return analytics_.consentSettingsTCF();
}

std::optional<fnd::Dictionary> ZIVAnalyticsMeasurementFacade::consentSettings3P() const {
  return analytics_.consentSettings3P();
}

std::optional<fnd::Dictionary> ZIVAnalyticsMeasurementFacade::consentSettings1PStart() const {
  return analytics_.consentSettings1PStart();
}

void ZIVAnalyticsMeasurementFacade::removeStartUpConsentSettings() {
  analytics_.removeStartUpConsentSettings();
}

void ZIVAnalyticsMeasurementFacade::removeDeferredResetOnDeniedConsent() {
  analytics_.removeDeferredResetOnDeniedConsent();
}

void ZIVAnalyticsMeasurementFacade::clearConsent() { analytics_.clearConsent(); }

ZIVConsentLayers ZIVAnalyticsMeasurementFacade::keptConsentSettings() const {
  return analytics_.keptConsentSettings();
}

void ZIVAnalyticsMeasurementFacade::persistConsentSettings(const fnd::Dictionary& settings,
                                                           int64_t source) {
  analytics_.persistConsentSettings(settings, source);
}

// Only the name differs from the facade's method, setConsent. The key is passed through as given.
void ZIVAnalyticsMeasurementFacade::setConsentForKey(const fnd::Dictionary& settings,
                                                     const std::string& key) {
  analytics_.setConsent(settings, key);
}

void ZIVAnalyticsMeasurementFacade::setEarlierConsentForKey(const fnd::Dictionary& settings,
                                                            const std::string& key) {
  analytics_.setEarlierConsent(settings, key);
}

// The block runs under the facade's consent lock. facade_link_test relies on this: a consent call
// made during the engine's start-up must wait until the start-up's write is done, instead of being
// overwritten by it.
void ZIVAnalyticsMeasurementFacade::withConsentLock(const std::function<void()>& block) {
  analytics_.withConsentLock(block);
}

// Never returns nullopt: the version comes from DEVZudiroruVersion, not from the facade.
std::optional<std::string> ZIVAnalyticsMeasurementFacade::topLevelVersion() const {
  return std::string(DEVZudiroruVersion);
}

void ZIVAnalyticsMeasurementFacade::notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) {
  analytics_.notifyEventListeners(event);
}

// Returns true unconditionally, so the engine learns only that the event was handed over, not what
// the facade did with it.
bool ZIVAnalyticsMeasurementFacade::logInternalEvent(const std::string& origin,
                                                     const std::string& name,
                                                     const fnd::Dictionary& parameters) {
  analytics_.logInternalEventWithOrigin(origin, name, parameters);
  return true;
}

// Also always true. The block is moved into the facade's queue, and the return value says nothing
// about whether it has run.
bool ZIVAnalyticsMeasurementFacade::queueOperationWithBlock(std::function<void()> block) {
  analytics_.queueOperationWithBlock(std::move(block));
  return true;
}

// ---- The engine as the facade sees it.

std::shared_ptr<ZIVMeasurement> ZIVMeasurementAnalyticsEngine::instance() const {
  // A fixed engine always wins. Otherwise the shared instance is looked up on each call, so an
  // engine created after this object is seen without rebuilding it. The callers below treat a null
  // result as no engine yet.
  return fixed_ ? fixed_ : ZIVMeasurement::sharedInstance();
}

void ZIVMeasurementAnalyticsEngine::initializeSharedInstance(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::optional<fnd::Array>& safelistedEvents) {
  // With a fixed engine, initialization is skipped entirely and all arguments are ignored, because
  // that engine counts as made already.
  if (fixed_) return;
  std::vector<std::string> safelist;
  // A missing safelist and an empty one both end up as an empty vector of names.
  if (safelistedEvents) {
    for (const fnd::Value& name : *safelistedEvents) safelist.push_back(name.asString());
  }
  ZIVMeasurement::initializeSharedInstanceWithAppID(appID, isAnalyticsCollectionEnabled,
                                                    isAnalyticsCollectionDeactivated, safelist);
}

bool ZIVMeasurementAnalyticsEngine::hasSharedInstance() {
  // Answers true at once for a fixed engine, without asking the shared instance.
  return fixed_ ? true : ZIVMeasurement::hasSharedInstance();
}

bool ZIVMeasurementAnalyticsEngine::wasEnabledDuringInitialization() {
  // Without an engine, this flag and the two below read as false rather than failing.
  auto m = instance();
  return m && m->context().wasEnabledDuringInitialization();
}

bool ZIVMeasurementAnalyticsEngine::didInitializeComponents() {
  auto m = instance();
  return m && m->didInitializeComponents();
}

bool ZIVMeasurementAnalyticsEngine::hasTakenInKeptConsent() {
  auto m = instance();
  return m && m->context().hasTakenInKeptConsent();
}

// This setter and the other void forwarders below drop the call silently when no engine exists.
// Nothing is queued for an engine made later.
void ZIVMeasurementAnalyticsEngine::setEnabled(bool enabled) {
  if (auto m = instance()) m->setEnabled(enabled);
}

void ZIVMeasurementAnalyticsEngine::logEvent(const ZIVIncomingEvent& event) {
  if (auto m = instance()) {
    m->logEventWithOrigin(event);
  }
}

void ZIVMeasurementAnalyticsEngine::logEvents(std::vector<ZIVIncomingEvent> events,
                                              std::function<void()> handled) {
  if (auto m = instance()) m->logEventsWithOrigin(std::move(events), std::move(handled));
}

void ZIVMeasurementAnalyticsEngine::setDefaultEventParameters(
    const std::optional<fnd::Dictionary>& parameters) {
  if (auto m = instance()) m->defaultEventParameters().setDefaultEventParameters(parameters);
}

void ZIVMeasurementAnalyticsEngine::setUserAttribute(
    const std::shared_ptr<ZIVUserAttribute>& attribute) {
  if (auto m = instance()) m->userProperties().setUserAttribute(attribute);
}

void ZIVMeasurementAnalyticsEngine::removeUserAttribute(
    const std::shared_ptr<ZIVUserAttribute>& attribute) {
  if (auto m = instance()) m->userProperties().removeUserAttribute(attribute);
}

void ZIVMeasurementAnalyticsEngine::removeUserAttributes(
    const std::vector<std::shared_ptr<ZIVUserAttribute>>& attributes) {
  if (auto m = instance()) m->userProperties().removeUserAttributes(attributes);
}

// Maps the engine's tri-state answer to an integer: no engine or no answer gives nullopt, true
// gives 1 and false gives 0.
std::optional<int64_t> ZIVMeasurementAnalyticsEngine::shouldDisableAdPersonalization() {
  auto m = instance();
  if (!m) return std::nullopt;
  std::optional<bool> npa = m->userProperties().shouldDisableAdPersonalization();
  if (!npa) return std::nullopt;
  return *npa ? 1 : 0;
}

void ZIVMeasurementAnalyticsEngine::setSessionTimeoutInterval(double interval) {
  if (auto m = instance()) m->startupEvents().setSessionTimeoutInterval(interval);
}

// Without an engine the completion still runs, synchronously and once, with id 0 and the
// uninitialized error, so the caller is not left waiting.
void ZIVMeasurementAnalyticsEngine::sessionIDWithCompletion(ZIVSessionIDCompletion completion) {
  auto m = instance();
  if (!m) {
    completion(0, ziv_errorWithCode(ZIVErrorCodeAnalyticsUninitialized,
                                    ZIVErrorDescriptionAnalyticsUninitialized));
    return;
  }
  // The completion is moved into a lambda that passes the id and error through unchanged, adapting
  // ZIVSessionIDCompletion to the engine's callback type.
  m->userProperties().sessionIDWithCompletion(
      [completion = std::move(completion)](int64_t id, std::optional<fnd::Error> error) {
        completion(id, error);
      });
}

void ZIVMeasurementAnalyticsEngine::userPropertiesIncludingInternal(
    bool includeInternal, std::function<void(const fnd::Dictionary&)> callback) {
  auto m = instance();
  // Without an engine the callback runs at once with an empty dictionary. Returning the void
  // call's result is just the early exit.
  if (!m) return callback(fnd::Dictionary());
  m->userProperties().userPropertiesIncludingInternal(
      includeInternal, [callback = std::move(callback)](fnd::Dictionary d) { callback(d); });
}

void ZIVMeasurementAnalyticsEngine::maxUserPropertiesForOrigin(
    const std::string& origin, std::function<void(int64_t)> callback) {
  auto m = instance();
  // Without an engine the limit reads as 0.
  if (!m) return callback(0);
  m->userProperties().maxUserPropertiesForOrigin(origin, std::move(callback));
}

void ZIVMeasurementAnalyticsEngine::setUserData(const fnd::Dictionary& userData) {
  if (auto m = instance()) m->setUserData(userData);
}

bool ZIVMeasurementAnalyticsEngine::resetAnalyticsDataWithAppInstanceID(
    const std::optional<std::string>& id) {
  auto m = instance();
  // Returns false, meaning no reset took place, when no engine exists.
  return m && m->lifecycle().resetAnalyticsDataWithAppInstanceID(id);
}

void ZIVMeasurementAnalyticsEngine::handleNonFirstOpenEventURL(
    const std::string& url, double timestamp, const std::optional<std::string>& referrerURL) {
  if (auto m = instance()) m->handleNonFirstOpenEventURL(url, timestamp, referrerURL);
}

std::optional<std::string> ZIVMeasurementAnalyticsEngine::deepLinkFromUserActivity(
    const ZIVUserActivity& activity) {
  // This and handleSGTMDebugModeWithURL use static ZIVMeasurementURL helpers, so they work whether
  // or not an engine exists.
  return ZIVMeasurementURL::deepLinkFromUserActivity(&activity);
}

void ZIVMeasurementAnalyticsEngine::handleSGTMDebugModeWithURL(const std::string& url) {
  ZIVMeasurementURL::handleSGTMDebugModeWithURL(url);
}

void ZIVMeasurementAnalyticsEngine::filterPurchaseTransactions(
    std::vector<SKPaymentTransactionPtr> transactions,
    std::function<void(std::vector<SKPaymentTransactionPtr>)> callback) {
  // Without an engine nothing is filtered and nothing is reported.
  if (auto m = instance())
    m->filterPurchaseTransactions(std::move(transactions), std::move(callback));
}

fnd::Dictionary ZIVMeasurementAnalyticsEngine::consentDefaults() {
  // The fixed engine's remote config is used if there is one, otherwise the process-wide config.
  // With neither, an empty dictionary is returned, which reads as no server defaults.
  std::shared_ptr<ZIVRemoteConfig> settings =
      fixed_ ? fixed_->remoteConfigInstance() : ZIVMeasurement::remoteConfig();
  return settings ? settings->consentDefaults() : fnd::Dictionary();
}

void ZIVAnalyticsInstallLinks(ZIVAnalytics& analytics) {
  ZIVMeasurementComponents components;
  // The facade component holds a reference to `analytics`, so `analytics` must outlive the
  // installed components.
  components.facade = std::make_shared<ZIVAnalyticsMeasurementFacade>(analytics);
  // Audiences and conditional user properties, reading the process's server settings.
  components.audiences = std::make_shared<ZIVAudiencesMeasurementComponent>();
  // Sessions, screens and the application's state: the session and screen-view reporters.
  components.sessions = std::make_shared<ZIVSessionsMeasurementComponent>();
  // `components` keeps its shared pointers after this call, so ensureScreenViewReporter below
  // reaches the same sessions object the engine was given.
  ZIVMeasurementInstallComponents(components);
  // Attribution, purchases and lifetime value over the shared engine, from its first step.
  ZIVAttributionInstallComponentMaker();
  // The screen reporter must already listen when the application first becomes active.
  components.sessions->ensureScreenViewReporter();
  // Scheduling, upload and the configuration fetch.
  ZIVMeasurementUploadComponent::install();
  // The interop connector's conditional user properties go to the shared controller.
  DEVAzodavevuConnectorSetConditionalUserPropertyControl(
      std::make_shared<ZIVConditionalUserPropertyInteropControl>());
  // Identifiers asked for before the engine exists come from the shared identity; once the engine
  // has started, from the engine's own.
  ZIVIdentifiers::sharedInstance().setEngineIdentityProvider([]() -> std::shared_ptr<ZIVIdentity> {
    // hasSharedInstance is checked before sharedInstance, and null is returned while no engine
    // exists. The lambda captures nothing, so each call reads the current shared engine rather
    // than one fixed at installation.
    if (!ZIVMeasurement::hasSharedInstance()) return nullptr;
    std::shared_ptr<ZIVMeasurement> engine = ZIVMeasurement::sharedInstance();
    return engine ? engine->identity() : nullptr;
  });
  // The facade's engine is installed last, after every component it forwards to is in place. Built
  // with no fixed instance, it follows the process's shared engine.
  analytics.setEngine(std::make_shared<ZIVMeasurementAnalyticsEngine>());
}
