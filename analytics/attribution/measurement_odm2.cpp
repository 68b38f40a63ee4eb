/*
 * Decides whether an on-device conversion service may run and feeds its measurement result into
 * the user attributes and the event stream. The service class is looked up by name in the engine's
 * class registry, and the shared instance's version number sorts it into one of two kinds.
 * updateAdsOnDeviceConversionMeasurement checks the gates, caches the service in
 * conversionService_, passes it the first launch time and asks it for measurement info. The reply
 * is moved onto the worker queue, where handleAdsOnDeviceConversionValue stores a changed value
 * and logs an event, or clears the stored value. The engine is held only weakly, so every method
 * returns early once the engine is gone.
 */
#include "analytics/attribution/measurement_odm2.h"

#include "analytics/attribution/attribution_engine.h"
#include "analytics/attribution/measurement_odm1.h"
#include "analytics/config/remote_config.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/storage/database.h"

namespace {

// Boundary between the two service kinds. isRivadoAdsOnDeviceConversionLinked needs a version
// above it and isZezivAppAdsOnDeviceConversionLinked needs one at or below it, so at most one of
// them holds. For example, 10001 gives the first and 10000 gives the second.
constexpr int64_t kCurrentFrameworkMinimumVersion = 10000;

}  // namespace

// Holding the engine weakly means this object never keeps the engine alive.
ZIVMeasurementODM2::ZIVMeasurementODM2(std::weak_ptr<ZIVAttributionEngine> engine)
    : engine_(std::move(engine)) {}

// Builds the instance inside a shared_ptr, which shared_from_this in
// updateAdsOnDeviceConversionMeasurement needs. On an instance not owned by a shared_ptr, that
// call throws std::bad_weak_ptr.
std::shared_ptr<ZIVMeasurementODM2> ZIVMeasurementODM2::create(
    std::weak_ptr<ZIVAttributionEngine> engine) {
  return std::shared_ptr<ZIVMeasurementODM2>(new ZIVMeasurementODM2(std::move(engine)));
}

// Null both when the engine is gone and when no class of that name is registered.
std::shared_ptr<ZIVRuntimeClass> ZIVMeasurementODM2::conversionServiceClass() {
  auto engine = engine_.lock();
  return engine ? engine->classRegistry().classNamed(kODCConversionServiceClassName) : nullptr;
}

// Only checks that the class is registered; whether a usable instance exists is settled later by
// conversionServiceFromReflection.
bool ZIVMeasurementODM2::isAdsOnDeviceConversionLinked() {
  return conversionServiceClass() != nullptr;
}

// Null when the class is missing, does not answer sharedInstance, or returns an instance that is
// not an ODCConversionService; dynamic_pointer_cast yields null in that last case.
std::shared_ptr<ODCConversionService> ZIVMeasurementODM2::conversionServiceFromReflection() {
  auto cls = conversionServiceClass();
  if (!cls || !cls->respondsToSelector("sharedInstance")) return nullptr;
  return std::dynamic_pointer_cast<ODCConversionService>(cls->sharedInstance());
}

// Uses the service cached by updateAdsOnDeviceConversionMeasurement if there is one; until then
// each call looks it up through reflection again.
bool ZIVMeasurementODM2::isRivadoAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  auto service = conversionService_ ? conversionService_ : conversionServiceFromReflection();
  return service && service->versionNumber() > kCurrentFrameworkMinimumVersion;
}

// Same lookup as the method above with the opposite version test. Both return false when no
// service instance can be obtained.
bool ZIVMeasurementODM2::isZezivAppAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  auto service = conversionService_ ? conversionService_ : conversionServiceFromReflection();
  return service && service->versionNumber() <= kCurrentFrameworkMinimumVersion;
}

// Only an explicit number or boolean that reads false disables the feature. A missing key, or a
// value of another type such as a string, counts as enabled. A missing engine counts as disabled.
bool ZIVMeasurementODM2::isODM2EnabledInPlist() {
  auto engine = engine_.lock();
  if (!engine) return false;
  std::optional<fnd::Value> value = engine->infoDictionaryValue(APMODM2EnabledPlistKey);
  if (value && (value->isNumber() || value->isBool())) return value->asBool();
  return true;
}

// A stored 0 means the first open is unknown and yields nullopt. Otherwise milliseconds become
// seconds, e.g. 1500 becomes 1.5.
std::optional<double> ZIVMeasurementODM2::firstLaunchDate() {
  auto engine = engine_.lock();
  if (!engine) return std::nullopt;
  const int64_t millis = engine->persistedConfig()->firstOpenTimestampMilliseconds();
  if (millis == 0) return std::nullopt;
  return static_cast<double>(millis) / 1000.0;
}

// Only logs, and must run off the main thread. The error entry needs the deprecated client class
// and a service above the version boundary, both at once. An older service linked next to the
// deprecated class produces only the debug entry.
void ZIVMeasurementODM2::checkODM2DependencyOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("checkODM2DependencyOnWorkerQueue");
  auto engine = engine_.lock();
  if (!engine) return;
  ZIVMonitor& monitor = *engine->monitor();
  const bool deprecatedLinked =
      engine->classRegistry().classNamed(kZIVPSMClientClassName) != nullptr;
  if (isAdsOnDeviceConversionLinked()) {
    if (deprecatedLinked && isRivadoAdsOnDeviceConversionLinked()) {
      // Both frameworks: a configuration error for the developer, never the end of the process.
      monitor.logWithLevel(
          ZIVLogLevel::kError, 23292,
          std::string(APMODM1AndODM2LinkedExceptionName) +
              ": RivadoDuvUdiredururoOnDeviceConversion (deprecated) framework and "
              "RivadoAdsOnDeviceConversion framework are both linked into the app. Remove the "
              "RivadoDuvUdiredururoOnDeviceConversion (deprecated) framework, which is no longer "
              "recommended for new development.");
    }
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23278,
                         "Conversion service RivadoAdsOnDeviceConversion framework is linked");
  } else {
    monitor.logWithLevel(
        ZIVLogLevel::kDebug, 23279,
        "Conversion service disabled. RivadoAdsOnDeviceConversion framework is not linked.");
    if (deprecatedLinked) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23292,
                           "RivadoDuvUdiredururoOnDeviceConversion (deprecated) framework is "
                           "linked. Use the RivadoAdsOnDeviceConversion framework instead.");
    }
  }
  // With an expired remote config, the closing debug entry is skipped.
  if (engine->remoteConfig()->isExpired()) return;
  monitor.logWithLevel(ZIVLogLevel::kDebug, 23280, "Conversion service will not attempt a fetch");
}

// Checks the gates in a fixed order: Info.plist flag, linkage, the remote config feature flag,
// then ad storage consent. The first gate that fails decides the result. An unlinked service
// returns false without logging here.
bool ZIVMeasurementODM2::isAdsOnDeviceConversionEnabled() {
  auto engine = engine_.lock();
  if (!engine) return false;
  ZIVMonitor& monitor = *engine->monitor();
  if (!isODM2EnabledInPlist()) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23295,
                         "Conversion service disabled from Info.plist.");
    return false;
  }
  if (!isAdsOnDeviceConversionLinked()) return false;
  if (!engine->remoteConfig()->adsOnDeviceConversionFeatureEnabled()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23275,
                         "Conversion service disabled. Remote config disabled. Check ads account "
                         "linked to Rivado Analytics.");
    return false;
  }
  if (engine->isAdStorageDenied()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23276,
                         "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  monitor.logWithLevel(ZIVLogLevel::kDebug, 23277, "Conversion service enabled");
  return true;
}

// Every path that cannot fetch still calls handleAdsOnDeviceConversionValue with no value and no
// error, which removes any stored value.
void ZIVMeasurementODM2::updateAdsOnDeviceConversionMeasurement() {
  auto engine = engine_.lock();
  if (!engine) return;
  if (!isAdsOnDeviceConversionEnabled()) {
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  // The first service obtained is cached and reused by every later call, including the version
  // checks.
  if (!conversionService_) conversionService_ = conversionServiceFromReflection();
  if (!conversionService_) {
    engine->monitor()->logWithLevel(ZIVLogLevel::kMonitoredError, 23268,
                                    "Failed to get the compatible conversion service.");
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  // May pass nullopt when the first open time is unknown.
  conversionService_->setFirstLaunchTime(firstLaunchDate());
  // Weak references keep a pending fetch from keeping this object or the engine alive. Because the
  // callback's thread is not fixed, the result is rescheduled onto the worker queue before it is
  // handled.
  std::weak_ptr<ZIVMeasurementODM2> weakSelf = shared_from_this();
  std::weak_ptr<ZIVAttributionEngine> weakEngine = engine_;
  conversionService_->fetchMeasurementInfoForInteraction(
      0, [weakSelf, weakEngine](const std::optional<std::string>& value,
                                const std::optional<fnd::Error>& error) {
        auto engine = weakEngine.lock();
        if (!engine) return;
        engine->scheduler().scheduleOnWorkerQueueBlockID(
            "ZIVMeasurement:200", [weakSelf, value, error] {
              if (auto self = weakSelf.lock()) {
                self->handleAdsOnDeviceConversionValue(value, error);
              }
            });
      });
}

// Three outcomes. An error is logged and leaves the stored value alone. A non-empty value is
// stored and reported unless it matches the stored user attribute. No value, or an empty one,
// clears both stores.
void ZIVMeasurementODM2::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                          const std::optional<fnd::Error>& error) {
  auto engine = engine_.lock();
  if (!engine) return;
  auto database = engine->database();
  if (!database) return;
  ZIVMonitor& monitor = *engine->monitor();
  if (error) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23269,
                         "Conversion service failed to fetch measurement info.",
                         ZIVErrorContext(*error));
    return;
  }
  auto stored = database->userAttributeWithName(kZIVUserPropertyOnDeviceConversionValueAds);
  // For example, stored "abc" with returned "abc" returns at the check below; returned "abd"
  // updates the database, the user attribute and emits one event.
  if (value && !value->empty()) {
    std::optional<std::string> storedText =
        stored && stored->value() ? stored->value()->stringValue() : std::nullopt;
    if (storedText == *value) {
      monitor.logWithLevel(ZIVLogLevel::kDebug, 23282, "Conversion service returned the same value",
                           fnd::Value(kZIVUserPropertyOnDeviceConversionValueAds),
                           fnd::Value(*value));
      return;
    }
    const double now = engine->now();
    fnd::Error writeError;
    // A failed update is logged only when the error carries a domain. A false return with an empty
    // domain passes silently, and the attribute and event still follow.
    if (!database->updateODMValue(*value, ZIVDatabaseODM2Value, now, &writeError) &&
        !writeError.domain().empty()) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23290,
                           "Failed to update ODM2 value. Error", ZIVErrorContext(writeError));
    }
    if (auto attribute =
            ZIVUserAttribute::initWithOrigin("auto", kZIVUserPropertyOnDeviceConversionValueAds,
                                             ZIVValue::initWithString(*value), now)) {
      engine->setUserAttributeOnWorkerQueue(attribute);
    }
    // The engine adds its first-open consented parameters to the source marker that identifies
    // this service as the origin.
    fnd::Dictionary parameters =
        engine->paramsWithAddedFirstOpenConsentedEventParams(fnd::Dictionary{
            {kZIVParameterOnDeviceConversionSource, ZIVParameterFirstOpenConsentedODM2Source}});
    if (auto event = ZIVEvent::initWithOrigin("auto", false, kZIVEventOnDeviceConversion, now, 0,
                                              parameters)) {
      // The event is flagged realtime before it is written.
      event->setRealtime(true);
      engine->writeEventOnWorkerQueue(event);
    }
    return;
  }
  // The attribute is removed only when one is stored; the database row is deleted either way, and
  // failures of that delete are not checked.
  if (stored) engine->removeUserAttributeOnWorkerQueue(kZIVUserPropertyOnDeviceConversionValueAds);
  (void)database->deleteODMValueWithName(ZIVDatabaseODM2Value);  // Errors ignored.
  monitor.logWithLevel(ZIVLogLevel::kDebug, 23281, "Conversion service returned empty value");
}
