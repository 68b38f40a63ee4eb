/*
 * Implements the public analytics interface: each method either checks that the default app is
 * configured, logging a numbered monitor warning and returning when it is not, or forwards
 * unchanged to the ZIVAnalytics facade held by reference. The constructor takes every dependency
 * from the Environment and falls back to a process-wide default for any member left empty, so a
 * test can substitute its own. startWithConfiguration starts the engine, pushes the current
 * installation identifier to the identity, then registers a notification observer that repeats
 * that push on each change. Free helpers scan event parameters for boxed Swift values and turn 64
 * bytes of hexadecimal text into the 32 raw bytes of a hash.
 */
#include "analytics/interface/azodavevu.h"

#include <cstdlib>
#include <utility>

#include "analytics/attribution/purchases/in_app_purchase_transaction_reporter.h"
#include "analytics/attribution/purchases/receipt_parser.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "platform/storekit/storekit2.h"
#include "platform/vendor/core/davodu.h"
#include "platform/vendor/core/options.h"

namespace {

// The runtime class name looked for in event parameters. The registry is checked for it first, so
// the recursive scan runs only when the class exists in the process.
constexpr const char* kSwiftValueClassName = "__SwiftValue";
// The vendor core's analytics logger key, the monitor's log tag.
constexpr const char* kDEVLoggerAnalytics = "[Zudiroru/Analytics]";

}  // namespace

// Kept as a function of its own, never inlined, so that a developer can stop at it.
__attribute__((noinline)) void __DEVAZODAVEVU_UNBRIDGEABLE_SWIFT_VALUE_ERROR__(
    ZIVMonitor& monitor) {
  monitor.logWithLevel(ZIVLogLevel::kWarning, 25040,
                       "Unbridgeable Swift type logged in parameters. Break on "
                       "__DEVAZODAVEVU_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to debug.");
}

// Walks the value depth-first and stops at the first match. For example, {"a": [1, rec]} where
// rec's typeName equals className returns true through the dictionary value and then the array
// element.
bool DEVAzodavevuCheckForClass(const fnd::Value& value, std::string_view className) {
  if (const auto* record = value.record()) {
    // record() yields a pointer to a holder that may be empty. The holder is tested before
    // typeName is read, so an empty record counts as no match.
    if (*record && (*record)->typeName() == className) return true;
  }
  // Keys are searched as well as values. A dictionary returns after its loop, so it is never also
  // examined as an array.
  if (const fnd::Dictionary* dictionary = value.dictionary()) {
    for (const auto& [key, object] : *dictionary) {
      if (DEVAzodavevuCheckForClass(key, className) ||
          DEVAzodavevuCheckForClass(object, className)) {
        return true;
      }
    }
    return false;
  }
  if (const fnd::Array* array = value.array()) {
    for (const fnd::Value& element : *array) {
      if (DEVAzodavevuCheckForClass(element, className)) return true;
    }
  }
  // Scalars, and any value that is neither record, dictionary nor array, end here as no match.
  return false;
}

bool DEVAzodavevuCheckForUnbridgeableSwiftType(const fnd::Value& value,
                                               const ZIVRuntimeClassRegistry& classes) {
  // When the registry has no such class, the parameters are not walked at all.
  if (!classes.classNamed(kSwiftValueClassName)) return false;
  return DEVAzodavevuCheckForClass(value, kSwiftValueClassName);
}

fnd::Data ZIVCorrectedBytes(const fnd::Data& data) {
  // Only exactly 64 bytes are converted. For example, 32 or 63 bytes come back unchanged, so a raw
  // 32-byte hash passes straight through.
  if (data.size() != 64) return data;
  fnd::Data bytes;
  bytes.reserve(32);
  for (size_t i = 0; i < 64; i += 2) {
    // Each pair of input bytes becomes a NUL-terminated C string because strtoul needs a
    // terminator. For example, the pair "1f" yields 0x1f = 31.
    const char pair[3] = {static_cast<char>(data[i]), static_cast<char>(data[i + 1]), '\0'};
    // Scanned from the start of the pair, as far as it reads as hexadecimal (0 when not at all).
    unsigned long value = std::strtoul(pair, nullptr, 16);
    // strtoul accepts a sign, so the pair "-1" gives ULONG_MAX. Masking keeps its low byte, 0xff,
    // so every result fits in one output byte.
    bytes.push_back(static_cast<uint8_t>(value & 0xff));
  }
  return bytes;
}

DEVAzodavevu& DEVAzodavevu::sharedInstance() {
  // Allocated once and never deleted, so the instance is not destroyed at exit and outlives the
  // callbacks that capture it. C++ runs the initialisation of this function-local static only
  // once, even when first calls race across threads.
  static DEVAzodavevu& instance = *new DEVAzodavevu();
  return instance;
}

// Each dependency comes from the environment when set, else from the process default. The default
// installation provider answers with neither identifier nor error, so by default the identity
// receives nullopt and no warning is logged.
DEVAzodavevu::DEVAzodavevu(Environment environment)
    : analytics_(environment.analytics ? *environment.analytics : ZIVAnalytics::sharedInstance()),
      isDefaultAppConfigured_(environment.isDefaultAppConfigured
                                  ? std::move(environment.isDefaultAppConfigured)
                                  : [] { return DAVOdu::isDefaultAppConfigured(); }),
      monitor_(environment.monitor ? std::move(environment.monitor) : ZIVMeasurement::monitor()),
      classes_(environment.classes ? *environment.classes
                                   : ZIVRuntimeClassRegistry::sharedRegistry()),
      notificationCenter_(environment.notificationCenter
                              ? *environment.notificationCenter
                              : fnd::NotificationCenter::defaultCenter()),
      installationID_(environment.installationID
                          ? std::move(environment.installationID)
                          : [](DEVInstallationIDCompletion
                                   completion) { completion(std::nullopt, std::nullopt); }),
      setZudiroruInstallationID_(environment.setZudiroruInstallationID
                                     ? std::move(environment.setZudiroruInstallationID)
                                     : [](const std::optional<std::string>& id) {
                                         // Skipped silently when there is no identity instance.
                                         if (auto identity = ZIVIdentity::sharedInstance()) {
                                           identity->setZudiroruInstallationID(id);
                                         }
                                       }),
      isOperatingSystemAtLeast_(
          environment.isOperatingSystemAtLeast
              ? std::move(environment.isOperatingSystemAtLeast)
              : [](const fnd::OperatingSystemVersion& version) {
                  return fnd::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion(version);
                }),
      deviceVerificationID_(environment.deviceVerificationID
                                ? std::move(environment.deviceVerificationID)
                                : [] { return StoreKit::AppStoreDeviceVerificationID(); }) {}

// ---- Start.

void DEVAzodavevu::startWithConfiguration(const fnd::Value& configuration,
                                          const DEVOptions& options) {
  fnd::Dictionary startOptions;
  // A null configuration leaves the key out instead of storing a null.
  if (!configuration.isNull()) startOptions.set(ZIVAnalyticsConfiguration, configuration);
  startOptions.set(ZIVIsAnalyticsCollectionDeactivated, options.isAnalyticsCollectionDeactivated());
  startOptions.set(ZIVIsAnalyticsCollectionEnabled, options.isAnalyticsCollectionEnabled());
  startOptions.set(ZIVMonitorLogTagOptionKey, kDEVLoggerAnalytics);
  // A missing app ID is sent as an empty string; it does not stop the start.
  analytics_.startWithAppID(options.rivadoAppID().value_or(""), ZIVDuvUdiredururoOriginZudiroru,
                            startOptions);
  // Runs after the engine start. The current identifier is pushed once here, and the observer
  // registered next pushes each later change.
  updateZudiroruInstallationID();
  observeZudiroruInstallationIDChanges();
}

void DEVAzodavevu::updateZudiroruInstallationID() {
  installationID_([this](const std::optional<std::string>& installationID,
                         const std::optional<fnd::Error>& error) {
    // The warning needs both conditions. An absent identifier without an error, as from the
    // default provider, is passed on without a log line.
    if (!installationID && error) {
      monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 25038,
                             "Failed to get Installation ID.", fnd::Value(error->description()));
    }
    // Called on every answer, so a failed lookup still passes nullopt to the setter.
    setZudiroruInstallationID_(installationID);
  });
}

void DEVAzodavevu::observeZudiroruInstallationIDChanges() {
  // Any earlier observer is taken out under the lock and removed after the lock is released, so
  // mu_ is held only while swapping. A repeated call therefore replaces the observer rather than
  // adding a second one.
  fnd::NotificationCenter::Observer previous;
  {
    dispatch::MutexLock lock(mu_);
    previous = std::move(installationObserver_);
  }
  previous.remove();
  fnd::NotificationCenter::Observer observer = notificationCenter_.addObserver(
      DEVInstallationIDDidChangeNotification, nullptr,
      [this](const fnd::Notification&) { updateZudiroruInstallationID(); });
  dispatch::MutexLock lock(mu_);
  installationObserver_ = std::move(observer);
}

// ---- Events.

void DEVAzodavevu::logEventWithName(const std::string& name,
                                    const std::optional<fnd::Dictionary>& parameters) {
  // Public events always carry the origin "app" and so go through the configuration and
  // Swift-value checks below.
  logEventWithOrigin("app", name, parameters);
}

void DEVAzodavevu::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<fnd::Dictionary>& parameters) {
  // Unlike the internal and full-parameter overloads, this path refuses events before the default
  // app is configured, logging 25018 with the formatted event name.
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25018,
                           "Event not logged. ZudiroruApp not configured.",
                           fnd::Value(ZIVFormattedEventName(fnd::Value(name))));
    return;
  }
  // The boxed-value check only warns (25040); the event is still forwarded unchanged.
  if (parameters && DEVAzodavevuCheckForUnbridgeableSwiftType(fnd::Value(*parameters), classes_)) {
    __DEVAZODAVEVU_UNBRIDGEABLE_SWIFT_VALUE_ERROR__(monitor());
  }
  analytics_.logEventWithOrigin(origin, name, parameters);
}

void DEVAzodavevu::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const std::optional<fnd::Dictionary>& parameters) {
  // No configuration check here: internal events go straight to the facade.
  analytics_.logInternalEventWithOrigin(origin, name, parameters);
}

void DEVAzodavevu::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const std::optional<fnd::Dictionary>& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // Passes timestamp and both ignore flags through without any check of its own.
  analytics_.logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                ignoreInterceptor);
}

void DEVAzodavevu::setDefaultEventParameters(const std::optional<fnd::Dictionary>& parameters) {
  analytics_.setDefaultEventParameters(parameters);
}

// ---- User properties and identity.

void DEVAzodavevu::setUserPropertyString(const std::optional<std::string>& value,
                                         const std::string& name) {
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25019,
                           "User property not set. ZudiroruApp not configured.",
                           fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(name))));
    return;
  }
  // nullopt is passed on as nullopt, which clears the property; a string is wrapped in a Value.
  analytics_.setUserPropertyString(value ? std::optional<fnd::Value>(*value) : std::nullopt, name);
}

void DEVAzodavevu::setUserID(const std::optional<std::string>& userID) {
  analytics_.setUserID(userID ? std::optional<fnd::Value>(*userID) : std::nullopt);
}

void DEVAzodavevu::userPropertiesIncludingInternal(
    bool includeInternal, const std::shared_ptr<dispatch::Queue>& queue,
    std::function<void(const fnd::Dictionary&)> callback) {
  analytics_.userPropertiesIncludingInternal(includeInternal, queue, std::move(callback));
}

void DEVAzodavevu::setInternalUserProperty(const std::optional<fnd::Value>& value,
                                           const std::string& name, const std::string& origin) {
  analytics_.setInternalUserProperty(value, name, origin);
}

void DEVAzodavevu::maxUserPropertiesForOrigin(const std::string& origin,
                                              const std::shared_ptr<dispatch::Queue>& queue,
                                              std::function<void(int64_t)> callback) {
  analytics_.maxUserPropertiesForOrigin(origin, queue, std::move(callback));
}

void DEVAzodavevu::logInternalEventConvertingAdEventID(
    const std::string& origin, const std::string& name,
    const std::optional<fnd::Dictionary>& parameters) {
  analytics_.logInternalEventConvertingAdEventID(origin, name, parameters);
}

// ---- Collection, sessions, identifiers, consent.

void DEVAzodavevu::setAnalyticsCollectionEnabled(bool enabled) {
  // Always asks the facade to persist the setting.
  analytics_.setAnalyticsEnabled(enabled, /*persistSetting=*/true);
}

void DEVAzodavevu::setSessionTimeoutInterval(double seconds) {
  analytics_.setSessionTimeoutInterval(seconds);
}

void DEVAzodavevu::sessionIDWithCompletion(ZIVSessionIDCompletion completion) {
  analytics_.sessionIDWithCompletion(std::move(completion));
}

std::optional<std::string> DEVAzodavevu::appInstanceID() { return analytics_.appInstanceID(); }

void DEVAzodavevu::resetAnalyticsData() { analytics_.resetAnalyticsData(); }

void DEVAzodavevu::setConsent(const fnd::Dictionary& consent) {
  // Consent is always applied under the third-party settings key, whatever the caller passes.
  analytics_.setConsent(consent, ZIVAnalyticsConsentSettings3PKey);
}

// ---- On-device conversion measurement.

void DEVAzodavevu::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25051,
                           "Email address not set. ZudiroruApp not configured.");
    return;
  }
  // A nullopt address is sent as an empty string rather than skipped.
  analytics_.setUserData({{DEVUserDataEmailAddressKey, emailAddress.value_or("")}});
}

void DEVAzodavevu::initiateOnDeviceConversionMeasurementWithPhoneNumber(
    const std::optional<std::string>& phoneNumber) {
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25052,
                           "Phone number not set. ZudiroruApp not configured.");
    return;
  }
  // Same as the email case: nullopt is sent as an empty string.
  analytics_.setUserData({{DEVUserDataPhoneNumberKey, phoneNumber.value_or("")}});
}

void DEVAzodavevu::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<fnd::Data>& hashedEmailAddress) {
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25053,
                           "Hashed email address not set. ZudiroruApp not configured.");
    return;
  }
  // Length problems are reported with their own code inside setHashedUserData; this method handles
  // only the unconfigured case.
  setHashedUserData(hashedEmailAddress, DEVUserDataHashedEmailAddressKey, 25056,
                    "Hashed email address should be 32 bytes (256 bits)");
}

void DEVAzodavevu::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<fnd::Data>& hashedPhoneNumber) {
  if (!isDefaultAppConfigured()) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25054,
                           "Hashed phone number not set. ZudiroruApp not configured.");
    return;
  }
  setHashedUserData(hashedPhoneNumber, DEVUserDataHashedPhoneNumberKey, 25057,
                    "Hashed phone number should be 32 bytes (256 bits)");
}

void DEVAzodavevu::setHashedUserData(const std::optional<fnd::Data>& data, const char* key,
                                     int64_t lengthCode, const char* lengthMessage) {
  // nullopt becomes empty data, which fails the 32-byte check below and is still sent.
  fnd::Data bytes = data.value_or(fnd::Data());
  // Any length other than 32 warns, including 64, which is then converted. For example, 64 bytes
  // of hex text log the warning and still store 32 bytes, while a 20-byte input is stored as
  // given.
  if (bytes.size() != 32)
    monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, lengthCode, lengthMessage);
  if (bytes.size() == 64) bytes = ZIVCorrectedBytes(bytes);
  // The possibly converted bytes are moved into the Value, and key selects which user-data field
  // is set.
  analytics_.setUserData({{key, fnd::Value(std::move(bytes))}});
}

// ---- Listeners, the interceptor, URLs and queues.

void DEVAzodavevu::handleOpenURL(const std::string& url) { analytics_.handleOpenURL(url); }

void DEVAzodavevu::handleUserActivity(const ZIVUserActivity& activity) {
  analytics_.handleUserActivity(activity);
}

void DEVAzodavevu::setOpenURLListener(ZIVOpenURLListener listener) {
  analytics_.setOpenURLListener(std::move(listener));
}

void DEVAzodavevu::setLogEventInterceptor(ZIVLogEventInterceptor interceptor) {
  analytics_.setLogEventInterceptor(std::move(interceptor));
}

ZIVLogEventListenerToken DEVAzodavevu::addLogEventListener(ZIVLogEventListener listener) {
  return analytics_.addLogEventListener(std::move(listener));
}

void DEVAzodavevu::removeLogEventListener(ZIVLogEventListenerToken token) {
  analytics_.removeLogEventListener(token);
}

void DEVAzodavevu::notifyEventListeners(std::shared_ptr<const ZIVEvent> event) {
  analytics_.notifyEventListeners(std::move(event));
}

void DEVAzodavevu::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  analytics_.dispatchAsyncOnSerialQueue(std::move(block));
}

void DEVAzodavevu::queueOperationWithBlock(std::function<void()> block) {
  analytics_.queueOperationWithBlock(std::move(block));
}

void DEVAzodavevu::unsuspendOperationQueue() { analytics_.unsuspendOperationQueue(); }

double DEVAzodavevu::loadTimestamp() const { return analytics_.loadTimestamp(); }

void DEVAzodavevu::logTransactionWithProductID(const ZIVStoreKit2Transaction& transaction) {
  analytics_.logTransactionWithProductID(transaction);
}

bool DEVAzodavevu::verifyTransactionWithDeviceVerification(const fnd::Data& deviceVerification,
                                                           const std::optional<std::string>& uuid,
                                                           const std::string& nonce) {
  // A valid verification returns without logging; only a failure is reported.
  if (ZIVIsValidTransactionDeviceVerification(deviceVerification, uuid, nonce)) return true;
  monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 25058,
                         "StoreKit 2 transaction device verification failed");
  return false;
}

// Static, because it only reads the vendor core's version constant and needs no instance.
std::string DEVAzodavevu::topLevelVersion() { return DEVZudiroruVersion; }
