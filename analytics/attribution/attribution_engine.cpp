/*
 * Supplies the default behaviour of the engine interface's non-pure methods, each read from a
 * process-wide shared service: monitor, clock, user defaults, class registry, consent settings,
 * identity, process info and main bundle. The identity-backed methods fall back to false, nullopt
 * or 0 when no shared identity exists, so callers never dereference a null identity. The consent
 * methods forward to the shared consent utility unchanged. An engine that overrides these routes
 * the same questions to its own collaborators instead.
 */
#include "analytics/attribution/attribution_engine.h"

#include "analytics/config/consent_settings_util.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/process_info.h"

std::shared_ptr<ZIVMonitor> ZIVAttributionEngine::monitor() const {
  return ZIVMonitor::sharedMonitor();
}

std::shared_ptr<dispatch::Clock> ZIVAttributionEngine::clock() const {
  return dispatch::Clock::current();
}

ZIVUserDefaults& ZIVAttributionEngine::userDefaults() {
  return ZIVUserDefaults::sharedUserDefaults();
}

ZIVRuntimeClassRegistry& ZIVAttributionEngine::classRegistry() {
  return ZIVRuntimeClassRegistry::sharedRegistry();
}

bool ZIVAttributionEngine::isAdStorageDenied() {
  return ZIVConsentSettingsUtil::sharedInstance().isAdStorageDenied();
}

bool ZIVAttributionEngine::isAdUserDataDenied() {
  return ZIVConsentSettingsUtil::sharedInstance().isAdUserDataDenied();
}

std::optional<int64_t> ZIVAttributionEngine::adPersonalization() {
  return ZIVConsentSettingsUtil::sharedInstance().adPersonalization();
}

std::string ZIVAttributionEngine::consentSignals() {
  return ZIVConsentSettingsUtil::sharedInstance().consentSignals();
}

bool ZIVAttributionEngine::hasLimitedAdTracking() {
  auto identity = ZIVIdentity::sharedInstance();
  // With no shared identity the answer is false, the same as an identity that reports false.
  return identity && identity->hasLimitedAdTracking();
}

bool ZIVAttributionEngine::limitedAdTracking() {
  auto identity = ZIVIdentity::sharedInstance();
  return identity && identity->limitedAdTracking();
}

std::optional<std::string> ZIVAttributionEngine::resettableDeviceID() {
  auto identity = ZIVIdentity::sharedInstance();
  return identity ? identity->resettableDeviceID() : std::nullopt;
}

std::optional<std::string> ZIVAttributionEngine::appID() {
  auto identity = ZIVIdentity::sharedInstance();
  return identity ? identity->appID() : std::nullopt;
}

// 0 both when no identity exists and when the identity reports 0, so callers cannot tell these
// apart.
uint64_t ZIVAttributionEngine::appleConsentStatus() {
  auto identity = ZIVIdentity::sharedInstance();
  return identity ? identity->appleConsentStatus() : 0;
}

int64_t ZIVAttributionEngine::libraryVersion() { return kZIVLibraryVersion; }

bool ZIVAttributionEngine::isFromAppStore() { return APMAEU::isFAS(); }

std::vector<std::string> ZIVAttributionEngine::launchArguments() {
  return fnd::ProcessInfo::processInfo().arguments();
}

std::optional<fnd::Value> ZIVAttributionEngine::infoDictionaryValue(const std::string& key) {
  return fnd::Bundle::mainBundle().objectForInfoDictionaryKey(key);
}

// Both arguments are ignored and the result is always false, so with this default a deferred deep
// link is never taken by the application.
bool ZIVAttributionEngine::sendDeepLinkURLToAppDelegateOnMainThread(
    const std::string& /*url*/, const std::optional<fnd::Dictionary>& /*extraInfo*/) {
  return false;
}
