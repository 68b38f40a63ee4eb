/*
 * Turns opened URLs, web-browsing user activities and server-supplied deferred deep links into
 * campaign events on the measurement worker queue. Public entry points check the URL and the
 * calling queue, then handleDeepLink schedules handleOpenURLOnWorkerQueue. That method merges the
 * extra and query parameters, validates and translates them, drops click identifiers when they are
 * not allowed, and picks the event name and origin. It then clamps the time to the first open,
 * stores encoded ad campaign information, and emits the event. Launch handling caches the link
 * with its open time in user defaults until a TTL clears it. The deferred flow checks its gates,
 * sends one GET request, records success or a retry count, and returns the link through the app
 * delegate on the main queue before measuring it on the worker queue.
 */
#include "analytics/attribution/measurement_url.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <vector>

#include "analytics/attribution/attribution_engine.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/event_model/event.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/proto/messages.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/json_serialization.h"
#include "platform/vendor/utilities/network.h"

namespace {

// URL parameter -> event parameter.
const std::vector<std::pair<std::string, std::string>>& TranslationTable() {
  // Maps URL parameter names to event parameter names. Translate scans it linearly, so for a
  // repeated source name the first entry wins.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {ZIVMeasurementURLParamAdNetworkClickID, "aclid"},
      {ZIVMeasurementURLParamAdNetworkID, "anid"},
      {ZIVMeasurementURLParamCampaign, "campaign"},
      {ZIVMeasurementURLParamCampaignInfoSource, kZIVParameterCampaignInfoSource},
      {ZIVMeasurementURLParamContent, "content"},
      {ZIVMeasurementURLParamCP1, "cp1"},
      {ZIVMeasurementURLParamDoubleClickID, "dclid"},
      {ZIVMeasurementURLParamGADSource, "gad_source"},
      {ZIVMeasurementURLParamRivadoClickID, "gclid"},
      {ZIVMeasurementURLParamGBRAID, "gbraid"},
      {ZIVMeasurementURLParamMedium, "medium"},
      {ZIVMeasurementURLParamSource, "source"},
      {ZIVMeasurementURLParamStoreResultID, "srsltid"},
      {ZIVMeasurementURLParamTerm, "term"},
      {ZIVMeasurementURLParamCampaignID, "campaign_id"},
      {ZIVMeasurementURLParamCreativeFormat, "creative_format"},
      {ZIVMeasurementURLParamMarketingTactic, "marketing_tactic"},
      {ZIVMeasurementURLParamSourcePlatform, "source_platform"},
      {ZIVMeasurementURLParamSalesforceSubscriberID, "sfmc_id"},
  };
  return table;
}

// Nullopt for names not in the table. TranslatedCampaignParameters drops those unless they carry
// the "gad_" prefix.
std::optional<std::string> Translate(const std::string& name) {
  for (const auto& [from, to] : TranslationTable()) {
    if (from == name) return to;
  }
  return std::nullopt;
}

// True only when APMGADPrefix starts at position 0 of the name; rfind from 0 never looks further
// into the string.
bool HasGadPrefix(const std::string& name) { return name.rfind(APMGADPrefix, 0) == 0; }

// The search vendor's web hosts.
bool IsSearchVendorHost(const std::string& host) {
  static const std::regex pattern("^(www\\.)?rivado(\\.co|\\.com)?(\\.[a-z]{2}t?)?$");
  return std::regex_search(host, pattern);
}

// Null, strings and other values are false. A ZIVValue record counts when it holds an int64 of 1
// or a double of 1.0.
bool IsNumberOne(const fnd::Value* value) {
  if (value == nullptr) return false;
  if (value->isInt()) return value->asInt() == 1;
  if (value->isDouble()) return value->asDouble() == 1.0;
  if (auto record = value->recordAs<ZIVValue>()) {
    return (record->isInt64() && record->int64Value() == 1) ||
           (record->isDouble() && record->doubleValue() == 1.0);
  }
  return false;
}

// Only 200, 204 and 304 count as success. Any other status, 201 included, goes down the retry path
// of handleDeferredDeepLinkResponse.
bool IsSuccessStatus(int64_t status) { return status == 200 || status == 304 || status == 204; }

// The extra parameters of an opened URL by kind: strings and numbers (booleans among them);
// others are dropped.
void SplitExtraParameters(const fnd::Dictionary& extra, fnd::Dictionary& strings,
                          fnd::Dictionary& numbers) {
  // Non-string keys are skipped. Strings are not checked for emptiness here;
  // TranslatedCampaignParameters drops empty ones later.
  for (const auto& [key, value] : extra) {
    if (!key.isString()) continue;
    if (value.isString()) {
      strings.set(key, value);
    } else if (value.isNumber() || value.isBool()) {
      numbers.set(key, value);
    }
  }
}

// The campaign event's parameters from the link's: known names translated, "gad_" ones kept,
// empty and unknown ones dropped.
fnd::Dictionary TranslatedCampaignParameters(const fnd::Dictionary& candidates) {
  // A translated key is stored under its event name; an untranslated "gad_" key keeps its own
  // name. Non-string and empty values are dropped for both.
  fnd::Dictionary parameters;
  for (const auto& [key, value] : candidates) {
    if (!key.isString() || !value.isString() || value.asString().empty()) continue;
    const std::string& name = key.asString();
    if (auto translated = Translate(name)) {
      parameters.set(fnd::Value(*translated), value);
    } else if (HasGadPrefix(name)) {
      parameters.set(key, value);
    }
  }
  return parameters;
}

// "gs" when the extra strings' referrer is a search vendor's host, else "auto".
std::string CampaignOrigin(const fnd::Dictionary& strings) {
  // A referrer with no "://" has no host from ZIVURLHost, so it yields "auto".
  const fnd::Value* referrer = strings.find(fnd::Value(kZIVParameterReferrer));
  if (referrer && !referrer->asString().empty()) {
    std::optional<std::string> host = ZIVURLHost(referrer->asString());
    if (host && !host->empty() && IsSearchVendorHost(*host)) return "gs";
  }
  return "auto";
}

// The "gad_" parameters as deep-link entries of the ad campaign information, in key order.
fnd::Array GadParamsEntries(const fnd::Dictionary& parameters) {
  // Strings are used as they are, and numbers and booleans are turned into text with description.
  // Other values, and entries whose value field ends up unset, are skipped.
  fnd::Array gadEntries;
  for (const auto& [key, value] : parameters) {
    if (!key.isString() || !HasGadPrefix(key.asString())) continue;
    std::optional<std::string> text;
    if (value.isString()) {
      text = value.asString();
    } else if (value.isNumber() || value.isBool()) {
      text = value.description();
    }
    if (!text) continue;
    auto entry = APMPBDeepLinkGadParamsEntry::initWithMessageInfo(nullptr);
    NANOSetString(entry.get(), APMPBDeepLinkGadParamsEntry::kKey, key);
    NANOSetString(entry.get(), APMPBDeepLinkGadParamsEntry::kValue, fnd::Value(*text));
    if (NANOHasField(entry.get(), APMPBDeepLinkGadParamsEntry::kValue)) {
      gadEntries.push_back(fnd::Value(std::shared_ptr<fnd::Record>(entry)));
    }
  }
  return gadEntries;
}

// The encoded ad campaign information of the event's parameters, or nullopt when they carry no
// click identifier and no "gad_" parameter.
std::optional<fnd::Data> AdCampaignInfoBuffer(const fnd::Dictionary& parameters, double eventTime) {
  // Reads the translated names, so a gclid removed by shouldAllowClickID is absent here, while
  // gbraid is always kept. With no gclid, no gbraid and no "gad_" entry, nothing is built.
  fnd::Array gadEntries = GadParamsEntries(parameters);
  const fnd::Value* gclid = parameters.find(fnd::Value("gclid"));
  const fnd::Value* gbraid = parameters.find(fnd::Value("gbraid"));
  if (!gclid && !gbraid && gadEntries.empty()) return std::nullopt;
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  // Seconds become saturated milliseconds, e.g. 1.5 s becomes 1500.
  NANOSetInt64(info.get(), APMPBAdCampaignInfo::kTimestampMillis,
               ZIVSaturatingInt64FromDouble(eventTime * 1000));
  if (gclid && gclid->isString()) NANOSetString(info.get(), APMPBAdCampaignInfo::kGclid, *gclid);
  if (gbraid && gbraid->isString()) {
    NANOSetString(info.get(), APMPBAdCampaignInfo::kGbraid, *gbraid);
  }
  const fnd::Value* source = parameters.find(fnd::Value("gad_source"));
  if (source && source->isString()) {
    NANOSetString(info.get(), APMPBAdCampaignInfo::kGadSource, *source);
  }
  if (!gadEntries.empty()) {
    NANOSetArray(info.get(), APMPBAdCampaignInfo::kDeepLinkGadParams, &gadEntries);
  }
  return info->protoBuffer();
}

}  // namespace

// ---- Cache.

void ZIVSetAttributionCache(ZIVUserDefaults& store, const std::string& link,
                            const std::optional<std::string>& referrer, double now) {
  // With no referrer, the earlier referrer is removed so it is never paired with the new link.
  store.setObject(fnd::Value(link), ZIVUserDefaultsDeepLinkKey);
  store.setObject(fnd::Value(now), ZIVUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  if (referrer) {
    store.setObject(fnd::Value(*referrer), ZIVUserDefaultsDeepLinkReferrerKey);
  } else {
    store.removeObjectForKey(ZIVUserDefaultsDeepLinkReferrerKey);
  }
}

void ZIVClearAttributionCache(ZIVUserDefaults& store) {
  store.removeObjectForKey(ZIVUserDefaultsDeepLinkKey);
  store.removeObjectForKey(ZIVUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  store.removeObjectForKey(ZIVUserDefaultsDeepLinkReferrerKey);
}

// A missing timestamp never counts as expired. The absolute difference also expires entries dated
// in the future; e.g. TTL 3600, stored 1000 and now 5000 gives 4000, which is over the TTL.
bool ZIVIsAttributionCacheExpired(ZIVUserDefaults& store, double timeToLive, double now) {
  std::optional<fnd::Value> stored =
      store.numberForKey(ZIVUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  if (!stored) return false;
  return std::fabs(now - stored->asDouble()) > timeToLive;
}

// True only when the cache was expired and has just been cleared.
bool ZIVClearAttributionCacheIfExpired(const ZIVRemoteConfig& remoteConfig, ZIVUserDefaults& store,
                                       double now) {
  if (!ZIVIsAttributionCacheExpired(store, remoteConfig.attributionCacheTTLInterval(), now)) {
    return false;
  }
  ZIVClearAttributionCache(store);
  return true;
}

// Integer division floors positive values to the hour, then one hour is subtracted with
// saturation. For example, 7,300,000 floors to 7,200,000 and becomes 3,600,000. Negative inputs
// truncate toward zero, so -1 becomes -3,600,000.
int64_t ZIVAttributionTimestampMillisRoundedToPreviousHour(int64_t ms) {
  constexpr int64_t kHour = 3600000;
  return ZIVSaturatingAdd((ms / kHour) * kHour, -kHour);
}

// ---- URL texts.

std::optional<std::string> ZIVURLQuery(const std::string& url) {
  // The query runs from the first '?' up to the next '#', e.g. "a?b=1#c" gives "b=1". "a?" gives
  // an empty string, and a URL without '?' gives nullopt.
  size_t question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  size_t fragment = url.find('#', question);
  if (fragment == std::string::npos) fragment = url.size();
  return url.substr(question + 1, fragment - question - 1);
}

std::optional<std::string> ZIVURLHost(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::nullopt
                                      : std::optional<std::string>(authority.substr(1, close - 1));
  }
  size_t colon = authority.find(':');
  if (colon != std::string::npos) authority.erase(colon);
  return authority;
}

// The scheme before the first ':' must start with a letter and contain only letters, digits, '+',
// '-' and '.'. No byte anywhere may be a control character, a space or DEL. Bytes above 0x7f pass.
bool ZIVIsValidURLString(const std::string& url) {
  if (url.empty()) return false;
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

void ZIVIncludeMeasurementURLCategory() {}

// ---- ZIVMeasurementURL.

ZIVMeasurementURL::ZIVMeasurementURL(std::weak_ptr<ZIVAttributionEngine> engine)
    : engine_(std::move(engine)) {}

// Owned by a shared_ptr from the start, because handleDeepLink and the deferred flow call
// shared_from_this.
std::shared_ptr<ZIVMeasurementURL> ZIVMeasurementURL::create(
    std::weak_ptr<ZIVAttributionEngine> engine) {
  return std::shared_ptr<ZIVMeasurementURL>(new ZIVMeasurementURL(std::move(engine)));
}

// Only a web-browsing activity with a non-empty page URL yields a link. A null activity is logged
// at debug level and any other activity as a warning.
std::optional<std::string> ZIVMeasurementURL::deepLinkFromUserActivity(
    const ZIVUserActivity* activity) {
  ZIVMonitor& monitor = *ZIVMonitor::sharedMonitor();
  if (activity == nullptr) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23003, "User Activity is empty. User Activity",
                         fnd::Value());
    return std::nullopt;
  }
  if (activity->activityType() == kZIVUserActivityTypeBrowsingWeb && activity->webpageURL() &&
      !activity->webpageURL()->empty()) {
    return activity->webpageURL();
  }
  monitor.logWithLevel(ZIVLogLevel::kWarning, 23006,
                       "User Activity does not have Deep Link. User Activity",
                       fnd::Value(activity->activityType()));
  return std::nullopt;
}

void ZIVMeasurementURL::handleNonFirstOpenEventURL(const std::string& url,
                                                   double eventTimestampInSeconds) {
  handleNonFirstOpenEventURL(url, eventTimestampInSeconds, std::nullopt);
}

// A call made from the worker queue, detected by comparing queue labels, is logged and dropped.
// This path never carries a click timestamp.
void ZIVMeasurementURL::handleNonFirstOpenEventURL(const std::string& url,
                                                   double eventTimestampInSeconds,
                                                   const std::optional<std::string>& referrerURL) {
  auto engine = engine_.lock();
  if (!engine) return;
  auto current = dispatch::Queue::current();
  if (current && current->label() == engine->scheduler().workerQueue()->label()) {
    engine->monitor()->logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 23163,
        "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds, referrerURL);
}

void ZIVMeasurementURL::handleOpenURL(const std::string& url,
                                      const std::optional<fnd::Value>& clickTimestampInMs,
                                      double eventTimestampInSeconds,
                                      const std::optional<std::string>& referrerURL) {
  // An empty URL stops here, before any work is scheduled.
  if (url.empty()) return;
  // The debug-mode hook of other platforms does nothing here.
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, referrerURL);
}

void ZIVMeasurementURL::handleDeepLink(const std::string& url,
                                       const std::optional<fnd::Value>& clickTimestampInMs,
                                       double eventTimestampInSeconds,
                                       const std::optional<std::string>& referrerURL) {
  auto engine = engine_.lock();
  if (!engine) return;
  std::optional<fnd::Dictionary> extra;
  // Only a non-empty referrer becomes an extra parameter.
  if (referrerURL && !referrerURL->empty())
    extra = fnd::Dictionary{{kZIVParameterReferrer, *referrerURL}};
  std::weak_ptr<ZIVMeasurementURL> weakSelf = shared_from_this();
  // Arguments are captured by value because they are used later on the worker queue. The weak self
  // skips the work if this object is destroyed before then.
  engine->scheduler().scheduleOnWorkerQueueBlockID(
      "ZIVMeasurement:549", [weakSelf, url, clickTimestampInMs, eventTimestampInSeconds, extra] {
        if (auto self = weakSelf.lock()) {
          self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, extra);
        }
      });
}

// Valid when any listed name has a non-empty string value, e.g. only the medium parameter, or when
// any key has the "gad_" prefix, whatever that key's value is.
bool ZIVMeasurementURL::isValidCampaignURLParamDictionary(const fnd::Dictionary& parameters) {
  static const char* const kRequired[] = {ZIVMeasurementURLParamCampaign,
                                          ZIVMeasurementURLParamRivadoClickID,
                                          ZIVMeasurementURLParamMedium,
                                          ZIVMeasurementURLParamSource,
                                          ZIVMeasurementURLParamGBRAID,
                                          ZIVMeasurementURLParamCampaignID,
                                          ZIVMeasurementURLParamDoubleClickID,
                                          ZIVMeasurementURLParamStoreResultID,
                                          ZIVMeasurementURLParamSalesforceSubscriberID};
  for (const char* name : kRequired) {
    const fnd::Value* value = parameters.find(fnd::Value(name));
    if (value && value->isString() && !value->asString().empty()) return true;
  }
  for (const auto& entry : parameters) {
    if (entry.first.isString() && HasGadPrefix(entry.first.asString())) return true;
  }
  return false;
}

// Click identifiers are allowed below iOS 14. From iOS 14 on, they are allowed when a non-empty
// resettable device ID exists, and otherwise only when the consent status equals 3.
bool ZIVMeasurementURL::shouldAllowClickID() {
  auto engine = engine_.lock();
  if (!engine) return false;
  if (!engine->iOS14OrAbove()) return true;
  std::optional<std::string> deviceID = engine->resettableDeviceID();
  if (deviceID && !deviceID->empty()) return true;
  return engine->appleConsentStatus() == 3;
}

// Must run on a background thread; every entry point reaches it through the worker queue.
void ZIVMeasurementURL::handleOpenURLOnWorkerQueue(
    const std::string& url, const std::optional<fnd::Value>& clickTimestampInMs,
    double eventTimestampInSeconds, const std::optional<fnd::Dictionary>& extraParameters) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
  auto engine = engine_.lock();
  if (!engine) return;
  ZIVMonitor& monitor = *engine->monitor();

  // 1. Extra parameters by kind; others are dropped.
  fnd::Dictionary strings, numbers;
  // Extra strings seed the candidates. Extra numbers skip validation and translation and are added
  // after them.
  if (extraParameters) SplitExtraParameters(*extraParameters, strings, numbers);
  // 2. Query parameters over the extra strings.
  fnd::Dictionary candidates = strings;
  // A query parameter replaces an extra string with the same key.
  if (std::optional<std::string> query = ZIVURLQuery(url)) {
    for (const auto& [key, value] : ziv_dictionaryWithHttpArgumentsString(*query)) {
      candidates.set(key, value);
    }
  }
  // Numbers alone never count, because candidates hold only strings and query parameters.
  if (candidates.empty()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23000, "Deep Link Web URL query is empty");
    return;
  }
  if (!isValidCampaignURLParamDictionary(candidates)) {
    monitor.logWithLevel(ZIVLogLevel::kWarning, 23001,
                         "Deep Link does not contain valid required params. URL params",
                         fnd::Value(candidates));
    return;
  }
  // 5. Translate.
  fnd::Dictionary parameters = TranslatedCampaignParameters(candidates);
  // Removes the translated click identifiers. gbraid is not among them and stays.
  if (!shouldAllowClickID()) {
    for (const char* name : {"gclid", "dclid", "srsltid"}) parameters.erase(fnd::Value(name));
  }
  // Extra numbers are set after translation under their own names, so they overwrite any
  // translated value with the same key.
  for (const auto& [key, value] : numbers) parameters.set(key, value);
  if (clickTimestampInMs) parameters.set(fnd::Value("click_timestamp"), *clickTimestampInMs);
  // The cache-expired event name is used only when the campaign cache parameter equals 1.
  const std::string name = IsNumberOne(parameters.find(fnd::Value(kZIVParameterCampaignCache)))
                               ? kZIVEventCampaignCacheExpired
                               : kZIVEventCampaign;

  // 10. Origin from the referrer of the extra strings.
  const std::string origin = CampaignOrigin(strings);
  // 11. Never before the first open.
  const double firstOpen =
      static_cast<double>(engine->persistedConfig()->firstOpenTimestampMilliseconds()) / 1000.0;
  // An unknown first open reads as 0 and leaves positive times unchanged. With a first open of
  // 100.0 s and an event at 90.0 s, the event is dated 100.0.
  const double eventTime = std::max(firstOpen, eventTimestampInSeconds);

  // 12 and 13. Ad campaign information.
  if (std::optional<fnd::Data> buffer = AdCampaignInfoBuffer(parameters, eventTime)) {
    // Overwritten by each link that carries a click identifier or "gad_" parameter; a link without
    // them leaves the earlier buffer in place.
    engine->persistedConfig()->setAdCampaignInfoBuffer(fnd::Value(*buffer));
  }
  // 14. The event.
  auto event = ZIVEvent::initWithOrigin(origin, false, name, eventTime, 0, parameters);
  // When no event can be built, the engine is not handled and the listeners are not notified.
  if (!event) return;
  engine->handleInternalEventOnWorkerQueue(event);
  engine->notifyEventListeners(event);
}

// A user activity link takes precedence in the cache, and its referrer is kept. The launch URL is
// cached only when no activity link was stored, yet it always goes through the debug-mode check.
void ZIVMeasurementURL::handleStoredURLAfterAppLaunchWithNotification(
    const fnd::Dictionary& userInfo, ZIVUserDefaults& store, double now) {
  bool stored = false;
  const fnd::Value* activities =
      userInfo.find(fnd::Value(kZIVLaunchOptionsUserActivityDictionaryKey));
  if (activities && activities->isDictionary() && !activities->dictionary()->empty()) {
    const fnd::Value* entry =
        activities->dictionary()->find(fnd::Value(kZIVLaunchOptionsUserActivityKey));
    std::shared_ptr<ZIVUserActivity> activity =
        entry ? entry->recordAs<ZIVUserActivity>() : nullptr;
    if (activity) {
      std::optional<std::string> link = deepLinkFromUserActivity(activity.get());
      if (link && !link->empty()) {
        ZIVSetAttributionCache(store, *link, activity->referrerURL(), now);
        stored = true;
      }
    }
  }
  const fnd::Value* launchURL = userInfo.find(fnd::Value(kZIVLaunchOptionsURLKey));
  if (launchURL && launchURL->isString()) {
    if (!stored) ZIVSetAttributionCache(store, launchURL->asString(), std::nullopt, now);
    handleSGTMDebugModeWithURL(launchURL->asString());
  }
}

// "1" enables debug mode and sets the preview header when a non-empty preview key exists;
// otherwise it clears the headers. "0" disables the mode and clears the headers. Any other value
// changes nothing.
void ZIVMeasurementURL::handleSGTMDebugModeWithURL(const std::string& url) {
  std::optional<std::string> query = ZIVURLQuery(url);
  if (!query) return;
  fnd::Dictionary parameters = ziv_dictionaryWithHttpArgumentsString(*query);
  if (parameters.empty()) return;
  const fnd::Value* mode = parameters.find(fnd::Value(ZIVMeasurementSGTMDebugModeKey));
  if (mode == nullptr || !mode->isString()) return;
  if (mode->asString() == "1") {
    ZIVMonitor::sharedMonitor()->setSGTMDebugModeEnabled(true);
    const fnd::Value* key = parameters.find(fnd::Value(ZIVMeasurementSGTMPreviewKey));
    if (key && key->isString() && !key->asString().empty()) {
      setSGTMPreviewHeaders(fnd::Dictionary{{ZIVMeasurementSGTMPreviewHTTPHeaderName, *key}});
    } else {
      setSGTMPreviewHeaders(std::nullopt);
    }
  } else if (mode->asString() == "0") {
    ZIVMonitor::sharedMonitor()->setSGTMDebugModeEnabled(false);
    setSGTMPreviewHeaders(std::nullopt);
  }
}

// The engine keeps them, where the settings and the upload read them.
std::optional<fnd::Dictionary> ZIVMeasurementURL::SGTMPreviewHeaders() {
  // Reads the headers kept by ZIVMeasurement, so every instance sees the same value.
  return ZIVMeasurement::SGTMPreviewHeaders();
}

// Writes the headers kept by ZIVMeasurement, so every instance sees the change.
void ZIVMeasurementURL::setSGTMPreviewHeaders(std::optional<fnd::Dictionary> headers) {
  ZIVMeasurement::setSGTMPreviewHeaders(std::move(headers));
}

// ---- Deferred deep link.

bool ZIVMeasurementURL::shouldAllowRequestDeferredDeepLink() {
  // Checks the gates in order: the remote config flag, an Info.plist value that is explicitly
  // true, completion, the retry limit, ad storage consent, and limited ad tracking. A missing
  // Info.plist key disables the request here, unlike the default in the conversion measurement.
  auto engine = engine_.lock();
  if (!engine) return false;
  ZIVMonitor& monitor = *engine->monitor();
  auto settings = engine->remoteConfig();
  if (!settings->isDeferredDeepLinkEnabled()) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23193,
                         "Deferred Deep Link feature disabled");
    return false;
  }
  std::optional<fnd::Value> plist = engine->infoDictionaryValue(ZIVDeferredDeepLinkEnabledPlistKey);
  if (!plist || !(plist->isNumber() || plist->isBool()) || !plist->asBool()) return false;
  auto config = engine->persistedConfig();
  if (config->deferredDeepLinkRetrievalComplete()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23194,
                         "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // Reaching the limit records a failed retrieval. Later calls then stop at the completion check
  // above.
  if (config->deferredDeepLinkRetryCount() >= settings->maxDeferredDeepLinkRetryCount()) {
    monitor.logWithLevel(ZIVLogLevel::kWarning, 23195,
                         "Failed to retrieve Deferred Deep Link. Reached retry limit");
    config->setDeferredDeepLinkRetrievalComplete(
        fnd::Value::Int64(ZIVDeferredDeepLinkRetrievalFailed));
    return false;
  }
  if (engine->isAdStorageDenied()) {
    monitor.logWithLevel(ZIVLogLevel::kWarning, 23252,
                         "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage "
                         "consent. Skipping");
    return false;
  }
  // Allowed only when the engine knows the limited-ad-tracking state and that state is off.
  if (engine->hasLimitedAdTracking() && !engine->limitedAdTracking()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23197, "Deferred Deep Link feature enabled");
    return true;
  }
  monitor.logWithLevel(ZIVLogLevel::kWarning, 23196,
                       "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
  return false;
}

void ZIVMeasurementURL::requestDeferredDeepLink() {
  auto engine = engine_.lock();
  if (!engine) return;
  auto config = engine->persistedConfig();
  auto settings = engine->remoteConfig();
  const std::string deviceID = engine->resettableDeviceID().value_or("");
  const std::string appID = engine->appID().value_or("");
  const int64_t retry = config->deferredDeepLinkRetryCount();
  // The first snprintf only measures. The buffer gets one extra byte for the terminator written by
  // the second call, and the resize drops that byte. A negative length leaves an empty URL, which
  // the validity check rejects.
  const int length = std::snprintf(nullptr, 0, ZIVGetDeferredDeepLinkURLFormat,
                                   static_cast<long long>(engine->libraryVersion()),
                                   deviceID.c_str(), appID.c_str(), static_cast<long long>(retry));
  std::string url(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  std::snprintf(url.data(), url.size(), ZIVGetDeferredDeepLinkURLFormat,
                static_cast<long long>(engine->libraryVersion()), deviceID.c_str(), appID.c_str(),
                static_cast<long long>(retry));
  url.resize(static_cast<size_t>(std::max(length, 0)));
  // The debug test parameter is added only for builds not from the App Store that were launched
  // with the debug argument.
  if (!engine->isFromAppStore()) {
    auto arguments = engine->launchArguments();
    if (std::find(arguments.begin(), arguments.end(),
                  ZIVDebugDeferredDeepLinkApplicationArgument) != arguments.end()) {
      url += ZIVDeferredDeepLinkTestURLParameter;
    }
  }
  url += "&gcs=" + engine->consentSignals();
  url += std::string("&dma=") + (settings->isDMARegion() ? "1" : "0");
  // Denied ad user data sends "-". Otherwise, in the DMA region, the core platform services are
  // joined with no separator; none are sent when the set is empty.
  if (engine->isAdUserDataDenied()) {
    url += "&dma_cps=-";
  } else if (settings->isDMARegion()) {
    std::set<std::string> services = settings->corePlatformServices();
    if (!services.empty()) {
      url += "&dma_cps=";
      for (const std::string& service : services) url += service;  // std::set is sorted.
    }
  }
  if (std::optional<int64_t> personalization = engine->adPersonalization()) {
    // A personalization value of 1 sends npa=0; any other value sends npa=1.
    url += std::string("&npa=") + (*personalization == 1 ? "0" : "1");
  }
  if (!ZIVIsValidURLString(url)) {
    engine->monitor()->logWithLevel(ZIVLogLevel::kWarning, 23198,
                                    "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  // An engine without a network object has no network: nothing is sent and no attempt is
  // counted, so the next launch asks again.
  const std::shared_ptr<ZUZOzurivi> network = engine->network();
  if (!network) return;
  // Set before the request; handleDeferredDeepLinkResponse clears it.
  engine->setIsNetworkRequestPending(true);
  engine->setNetworkTimeout(settings->networkTimeout());
  std::weak_ptr<ZIVMeasurementURL> weakSelf = shared_from_this();
  // The reply arrives on the worker queue. With no response, status 0 is passed, which
  // handleDeferredDeepLinkResponse treats as a failure.
  network->getURL(
      url, {}, engine->scheduler().workerQueue(), engine->shouldUseBackgroundSession(),
      [weakSelf](const std::optional<ZUZOzuriviHTTPResponse>& response,
                 const std::optional<fnd::Data>& data, const std::optional<fnd::Error>& error) {
        if (auto self = weakSelf.lock()) {
          self->handleDeferredDeepLinkResponse(response ? response->statusCode : 0, data, error);
        }
      });
}

// Success is recorded even when the body is empty or unusable, so no retry follows. Failure adds 1
// to the retry count with saturation, and shouldAllowRequestDeferredDeepLink stops at the limit.
void ZIVMeasurementURL::handleDeferredDeepLinkResponse(int64_t status,
                                                       const std::optional<fnd::Data>& data,
                                                       const std::optional<fnd::Error>& error) {
  auto engine = engine_.lock();
  if (!engine) return;
  engine->setIsNetworkRequestPending(false);
  auto config = engine->persistedConfig();
  if (!error && IsSuccessStatus(status)) {
    config->setDeferredDeepLinkRetrievalComplete(
        fnd::Value::Int64(ZIVDeferredDeepLinkRetrievalSuccess));
    std::optional<fnd::Dictionary> info = deepLinkInfoFromResponseData(data.value_or(fnd::Data()));
    if (info && !info->empty()) {
      engine->monitor()->logWithLevel(ZIVLogLevel::kDebug, 23200,
                                      "Successfully retrieved Deferred Deep Link");
      handleDeferredDeepLinkInfo(*info);
    } else {
      engine->updateSchedule();
    }
    return;
  }
  engine->monitor()->logWithLevel(
      ZIVLogLevel::kMonitoredError, 23199,
      "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
      fnd::Value::Int64(status), error ? ZIVErrorContext(*error) : fnd::Value());
  config->setDeferredDeepLinkRetryCount(ZIVSaturatingAdd(config->deferredDeepLinkRetryCount(), 1));
  engine->updateSchedule();
}

// Falls back to the shared monitor when the engine is gone. The whole dictionary is returned only
// for a non-empty JSON object whose deep link key holds a valid URL string.
std::optional<fnd::Dictionary> ZIVMeasurementURL::deepLinkInfoFromResponseData(
    const fnd::Data& data) {
  auto engine = engine_.lock();
  std::shared_ptr<ZIVMonitor> monitor = engine ? engine->monitor() : ZIVMonitor::sharedMonitor();
  if (data.empty()) {
    monitor->logWithLevel(ZIVLogLevel::kVerbose, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  fnd::Error error;
  std::optional<fnd::Value> object = fnd::JSONObjectWithData(data, &error);
  if (!object) {
    monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 23202,
                          "Failed to parse Deferred Deep Link from JSON. Error",
                          ZIVErrorContext(error));
    return std::nullopt;
  }
  if (!object->isDictionary() || object->dictionary()->empty()) return std::nullopt;
  const fnd::Value* link = object->dictionary()->find(fnd::Value(ZIVDeepLinkURLKey));
  if (!link || !link->isString() || !ZIVIsValidURLString(link->asString())) return std::nullopt;
  return *object->dictionary();
}

void ZIVMeasurementURL::handleDeferredDeepLinkInfo(const fnd::Dictionary& info) {
  auto engine = engine_.lock();
  if (!engine) return;
  const fnd::Value* link = info.find(fnd::Value(ZIVDeepLinkURLKey));
  // Checked again because the method can also be called directly with any dictionary.
  if (!link || !link->isString() || !ZIVIsValidURLString(link->asString())) return;
  const std::string url = link->asString();
  fnd::Dictionary extra{{ZIVMeasurementURLParamCampaignInfoSource, ZIVDeepLinkCampaignInfoSource}};
  // gclid and gbraid are copied with whatever type they have. A non-string one later lands among
  // the extra numbers and bypasses translation and click ID filtering.
  for (const char* key : {"gclid", "gbraid"}) {
    if (const fnd::Value* value = info.find(fnd::Value(key))) extra.set(fnd::Value(key), *value);
  }
  std::optional<fnd::Dictionary> extraInfo;
  if (const fnd::Value* timestamp = info.find(fnd::Value(ZIVDeepLinkTimestampKey))) {
    extraInfo = fnd::Dictionary{{ZIVDeepLinkTimestampKey, *timestamp}};
  }
  engine->monitor()->logWithLevel(ZIVLogLevel::kVerbose, 23203,
                                  "Sending Deferred Deep Link to app delegate");
  // Read before the main-queue hop and used as the event time, so the delegate's delay does not
  // move the event.
  const double now = engine->now();
  std::weak_ptr<ZIVMeasurementURL> weakSelf = shared_from_this();
  std::weak_ptr<ZIVAttributionEngine> weakEngine = engine_;
  // The delegate runs on the main queue, and measurement returns to the worker queue afterward. A
  // delegate that declines the link means no campaign event is sent.
  dispatch::Queue::main()->async([weakSelf, weakEngine, url, extraInfo, extra, now] {
    auto engine = weakEngine.lock();
    if (!engine) return;
    if (!engine->sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) {
      engine->monitor()->logWithLevel(ZIVLogLevel::kWarning, 23204,
                                      "App delegate not configured to handle Deferred Deep Link",
                                      fnd::Value(url));
      return;
    }
    engine->scheduler().scheduleOnWorkerQueueBlockID(
        "ZIVMeasurement:443", [weakSelf, url, extra, now] {
          if (auto self = weakSelf.lock())
            self->handleOpenURLOnWorkerQueue(url, std::nullopt, now, extra);
        });
  });
}
