#include "tools/collector/collector.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>

#include "analytics/foundation/additions.h"
#include "analytics/proto/messages.h"
#include "platform/security/digest.h"
#include "platform/security/gzip.h"

namespace collector {

namespace {

using Bundle = APMPBMeasurementBundle;

// Lower-case hexadecimal, high nibble first, two digits per byte; e.g. the byte 0x3c gives "3c".
// The constructor uses it to turn the configuration's MD5 into the ETag.
std::string Hex(const fnd::Data& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Keys the object by parameter name, so a later parameter with the same name overwrites an earlier
// one, and a missing name becomes "". A value is taken from the first present field in the order
// string, int, double; a parameter with none of them is read as a list.
Json ParamsJson(const fnd::Array& params) {
  Json object = Json::object();
  for (const fnd::Value& item : params) {
    auto param = item.recordAs<APMPBEventParam>();
    // Items that are not APMPBEventParam records are skipped silently.
    if (!param) continue;
    const std::string name = NANOGetString(param.get(), APMPBEventParam::kName).value_or("");
    if (NANOHasField(param.get(), APMPBEventParam::kStringValue)) {
      object[name] = NANOGetString(param.get(), APMPBEventParam::kStringValue).value_or("");
    } else if (NANOHasField(param.get(), APMPBEventParam::kIntValue)) {
      object[name] = NANOGetInt64(param.get(), APMPBEventParam::kIntValue);
    } else if (NANOHasField(param.get(), APMPBEventParam::kDoubleValue)) {
      object[name] = NANOGetDouble(param.get(), APMPBEventParam::kDoubleValue);
    } else {
      // Each list element is itself a parameter whose own nested parameters become one object, so
      // two elements each holding {a:1} give [{"a":1},{"a":1}].
      auto nested =
          NANOGetArray(param.get(), APMPBEventParam::kParams, &APMPBEventParam::messageClass());
      Json items = Json::array();
      for (const fnd::Value& inner : nested.value_or(fnd::Array())) {
        auto item = inner.recordAs<APMPBEventParam>();
        auto itemParams =
            NANOGetArray(item.get(), APMPBEventParam::kParams, &APMPBEventParam::messageClass());
        items.push_back(ParamsJson(itemParams.value_or(fnd::Array())));
      }
      object[name] = items;
    }
  }
  return object;
}

// The name and timestamp are always written, whatever the getters give for an absent field; the
// previous timestamp appears only when the field is present.
Json EventJson(const APMPBEvent& event) {
  Json json;
  json["name"] = NANOGetString(&event, APMPBEvent::kName).value_or("");
  json["timestamp_millis"] = NANOGetInt64(&event, APMPBEvent::kTimestampMillis);
  if (NANOHasField(&event, APMPBEvent::kPreviousTimestampMillis)) {
    json["previous_timestamp_millis"] = NANOGetInt64(&event, APMPBEvent::kPreviousTimestampMillis);
  }
  json["params"] =
      ParamsJson(NANOGetArray(&event, APMPBEvent::kParams, &APMPBEventParam::messageClass())
                     .value_or(fnd::Array()));
  return json;
}

// The value follows the same precedence as event parameters (string, then int, then double) and is
// JSON null when none is set.
Json UserPropertyJson(const APMPBUserAttribute& property) {
  Json json;
  json["name"] = NANOGetString(&property, APMPBUserAttribute::kName).value_or("");
  if (NANOHasField(&property, APMPBUserAttribute::kStringValue)) {
    json["value"] = NANOGetString(&property, APMPBUserAttribute::kStringValue).value_or("");
  } else if (NANOHasField(&property, APMPBUserAttribute::kIntValue)) {
    json["value"] = NANOGetInt64(&property, APMPBUserAttribute::kIntValue);
  } else if (NANOHasField(&property, APMPBUserAttribute::kDoubleValue)) {
    json["value"] = NANOGetDouble(&property, APMPBUserAttribute::kDoubleValue);
  } else {
    json["value"] = nullptr;
  }
  json["set_timestamp_millis"] = NANOGetInt64(&property, APMPBUserAttribute::kSetTimestampMillis);
  return json;
}

// `audiences`, when given, are the bundle's audience results kept undecoded as their field
// elements (the bundle itself then holds none).
Json BundleJson(const std::shared_ptr<Bundle>& bundle, const fnd::Data* audiences = nullptr) {
  Json json;
  struct StringField {
    const char* key;
    int32_t position;
  };
  // String fields are written only when present, so an absent field and an empty one can be told
  // apart in the output.
  const StringField strings[] = {
      {"app_id", Bundle::kAppId},
      {"app_version", Bundle::kAppVersion},
      {"platform", Bundle::kPlatform},
      {"os_version", Bundle::kOsVersion},
      {"device_model", Bundle::kDeviceModel},
      {"app_instance_id", Bundle::kAppInstanceId},
      {"resettable_device_id", Bundle::kResettableDeviceId},
      {"vendor_id", Bundle::kVendorId},
      {"ephemeral_app_instance_id", Bundle::kEphemeralAppInstanceId},
      {"session_stitching_token", Bundle::kSessionStitchingToken},
      {"consent_signals", Bundle::kConsentSignals},
      {"consent_diagnostics", Bundle::kConsentDiagnostics},
      {"core_platform_services", Bundle::kCorePlatformServices},
      {"monitoring_data", Bundle::kMonitoringData},
  };
  for (const StringField& field : strings) {
    if (NANOHasField(bundle.get(), field.position)) {
      json[field.key] = NANOGetString(bundle.get(), field.position).value_or("");
    }
  }
  struct IntField {
    const char* key;
    int32_t position;
    bool is32;
  };
  // `is32` picks the getter width for each field; "checksum" reports the raw fingerprint value,
  // which is checked below.
  const IntField ints[] = {
      {"upload_timestamp_millis", Bundle::kUploadTimestampMillis, false},
      {"start_timestamp_millis", Bundle::kStartTimestampMillis, false},
      {"end_timestamp_millis", Bundle::kEndTimestampMillis, false},
      {"previous_bundle_start_timestamp", Bundle::kPreviousBundleStartTimestamp, false},
      {"previous_bundle_end_timestamp", Bundle::kPreviousBundleEndTimestamp, false},
      {"library_version", Bundle::kLibraryVersion, false},
      {"upload_library_version", Bundle::kUploadLibraryVersion, false},
      {"config_version", Bundle::kConfigVersion, false},
      {"checksum", Bundle::kBundleFingerprint, false},
      {"bundle_index", Bundle::kBundleIndex, true},
      {"delivery_index", Bundle::kDeliveryIndex, true},
      {"att_status", Bundle::kAttStatus, true},
      {"retry_count", Bundle::kRetryCount, true},
  };
  for (const IntField& field : ints) {
    if (!NANOHasField(bundle.get(), field.position)) continue;
    if (field.is32) {
      json[field.key] = NANOGetInt32(bundle.get(), field.position);
    } else {
      json[field.key] = NANOGetInt64(bundle.get(), field.position);
    }
  }
  // The two booleans are likewise written only when present.
  for (auto [key, position] : {std::pair{"dma_region", Bundle::kDmaRegion},
                               std::pair{"limited_ad_tracking", Bundle::kLimitedAdTracking}}) {
    if (NANOHasField(bundle.get(), position)) json[key] = NANOGetBool(bundle.get(), position);
  }
  // To check the fingerprint, the field is cleared, the bundle re-encoded without it (with the
  // kept audience elements spliced back when they were not decoded) and the 64-bit digest of that
  // encoding compared; a failed encoding counts as invalid.
  if (NANOHasField(bundle.get(), Bundle::kBundleFingerprint)) {
    const int64_t fingerprint = NANOGetInt64(bundle.get(), Bundle::kBundleFingerprint);
    NANOClearField(bundle.get(), Bundle::kBundleFingerprint);
    auto encoded =
        audiences ? bundle->protoBufferWithElements(Bundle::kAudienceEvaluationResults, *audiences)
                  : bundle->protoBuffer();
    json["checksum_valid"] = encoded && static_cast<int64_t>(ziv_64LSBMD5(*encoded)) == fingerprint;
    // Restored so that the bundle reads the same afterwards as it did before the check.
    NANOSetInt64(bundle.get(), Bundle::kBundleFingerprint, fingerprint);
  }
  // Data controls and experiment ids are written only when the bundle holds at least one.
  Json controls = Json::array();
  for (const auto& item :
       NANOGetArray(bundle.get(), Bundle::kRedactedFields, nullptr).value_or(fnd::Array())) {
    controls.push_back(item.asString());
  }
  if (!controls.empty()) json["data_controls"] = controls;
  Json experiments = Json::array();
  for (const auto& item :
       NANOGetArray(bundle.get(), Bundle::kExperimentIds, nullptr).value_or(fnd::Array())) {
    experiments.push_back(item.asInt());
  }
  if (!experiments.empty()) json["experiment_ids"] = experiments;
  // Audience results are only counted: from the kept raw bytes by walking the elements with the
  // field's tag, or else from the decoded array's size.
  size_t audienceCount = 0;
  if (audiences) {
    (void)APMPForEachElement(audiences->data(), audiences->size(),
                             Bundle::descriptor().fields[Bundle::kAudienceEvaluationResults].tag,
                             [&](const uint8_t*, size_t) {
                               ++audienceCount;
                               return true;
                             });
  } else {
    audienceCount = NANOGetArray(bundle.get(), Bundle::kAudienceEvaluationResults,
                                 &APMPBAudienceLeafFilterResult::messageClass())
                        .value_or(fnd::Array())
                        .size();
  }
  // Left out when zero.
  if (audienceCount) json["audience_results"] = audienceCount;
  // Events and user properties are always written, as empty arrays when the bundle holds none;
  // refusalFor relies on "events" being present.
  Json events = Json::array();
  for (const auto& item : NANOGetArray(bundle.get(), Bundle::kEvents, &APMPBEvent::messageClass())
                              .value_or(fnd::Array())) {
    if (auto event = item.recordAs<APMPBEvent>()) events.push_back(EventJson(*event));
  }
  json["events"] = events;
  Json properties = Json::array();
  for (const auto& item :
       NANOGetArray(bundle.get(), Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
           .value_or(fnd::Array())) {
    if (auto property = item.recordAs<APMPBUserAttribute>()) {
      properties.push_back(UserPropertyJson(*property));
    }
  }
  json["user_properties"] = properties;
  return json;
}

// Splits "kind=spec" at the first '='; e.g. "upload=always:503@3" gives kind "upload", spec
// "always:503" and an end of 3 requests.
std::optional<std::pair<std::string, Action>> ParseItem(const std::string& item) {
  const size_t equals = item.find('=');
  if (equals == std::string::npos) return std::nullopt;
  const std::string kind = item.substr(0, equals);
  const std::string wholeSpec = item.substr(equals + 1);
  if (kind != "upload" && kind != "config" && kind != "experiments" && kind != "any") {
    return std::nullopt;
  }
  // A standing rule's end: "@N" (requests) or "@Tms" (milliseconds), after its last field.
  std::string spec = wholeSpec;
  std::optional<std::string> end;
  const size_t at = spec.rfind('@');
  // The '@' counts as an end only when it comes after the last colon, so in "refuse:a@b:500" it
  // stays part of the event name.
  if (at != std::string::npos && (spec.rfind(':') == std::string::npos || at > spec.rfind(':'))) {
    end = spec.substr(at + 1);
    spec = spec.substr(0, at);
  }
  Action action;
  try {
    if (spec == "drop") {
      action.kind = Action::Kind::kDrop;
    } else if (spec == "reset") {
      action.kind = Action::Kind::kReset;
    } else if (spec == "garbage") {
      action.kind = Action::Kind::kGarbage;
    } else if (spec == "big") {
      action.kind = Action::Kind::kBig;
    } else if (spec.rfind("refuse:", 0) == 0) {
      // refuse:NAME:STATUS, uploads only; the name is everything up to the last colon.
      const size_t colon = spec.rfind(':');
      // "refuse:" is seven characters, so a last colon at position 7 or earlier means an empty
      // name or no status field; e.g. "refuse:purchase:503" gives the name "purchase" and status
      // 503.
      if (kind != "upload" || colon <= 7) return std::nullopt;
      action.kind = Action::Kind::kRefuseEvent;
      action.eventName = spec.substr(7, colon - 7);
      size_t used = 0;
      const std::string status = spec.substr(colon + 1);
      if (status == "close") {
        action.close = true;
      } else {
        // `used` must cover the whole text, so "50x" is rejected; a non-number throws and is
        // caught below.
        action.status = std::stoi(status, &used);
        if (used != status.size() || action.status < 100 || action.status > 599) {
          return std::nullopt;
        }
      }
    } else if (spec.rfind("alternate:", 0) == 0 || spec.rfind("random:", 0) == 0 ||
               spec.rfind("over:", 0) == 0 || spec.rfind("page:", 0) == 0 ||
               spec.rfind("always:", 0) == 0) {
      // Standing rules for uploads: alternate:N, random:P:N:SEED, over:BYTES:N|close, page:N;
      // for uploads and configuration requests: always:N|close.
      const bool always = spec.rfind("always:", 0) == 0;
      // Only "always" is also accepted for configuration requests; every other standing rule is
      // for uploads only.
      if (kind != "upload" && !(always && kind == "config")) return std::nullopt;
      std::vector<std::string> parts;
      std::stringstream fields(spec);
      // Splitting on ':' means the field count below decides the form; a wrong count leaves
      // `status` unset and the item is rejected.
      for (std::string field; std::getline(fields, field, ':');) parts.push_back(field);
      // Parses the whole text as an integer in [low, high]; stoll throws on text that is not a
      // number, which the outer catch turns into a rejection.
      auto number = [](const std::string& text, int64_t low,
                       int64_t high) -> std::optional<int64_t> {
        size_t used = 0;
        const int64_t value = std::stoll(text, &used);
        if (used != text.size() || value < low || value > high) return std::nullopt;
        return value;
      };
      std::optional<int64_t> status;
      if (parts[0] == "alternate" && parts.size() == 2) {
        action.kind = Action::Kind::kAlternate;
        status = number(parts[1], 100, 599);
      } else if (parts[0] == "random" && parts.size() == 4) {
        action.kind = Action::Kind::kRandomShare;
        const auto percent = number(parts[1], 0, 100);
        // The seed range matches uint32_t, the type it is stored in.
        const auto seed = number(parts[3], 0, 0xffffffffLL);
        if (!percent || !seed) return std::nullopt;
        action.percent = static_cast<int>(*percent);
        action.seed = static_cast<uint32_t>(*seed);
        status = number(parts[2], 100, 599);
      } else if (parts[0] == "over" && parts.size() == 3) {
        action.kind = Action::Kind::kOverSize;
        const auto bytes = number(parts[1], 0, std::numeric_limits<int64_t>::max());
        if (!bytes) return std::nullopt;
        action.bytes = *bytes;
        // With "close" the status is set to 200 only so that the check below passes; ApplyStanding
        // drops the connection instead of answering.
        action.close = parts[2] == "close";
        status = action.close ? std::optional<int64_t>(200) : number(parts[2], 100, 599);
      } else if (parts[0] == "page" && parts.size() == 2) {
        action.kind = Action::Kind::kPage;
        status = number(parts[1], 100, 599);
      } else if (always && parts.size() == 2) {
        action.kind = Action::Kind::kAlways;
        action.close = parts[1] == "close";
        status = action.close ? std::optional<int64_t>(200) : number(parts[1], 100, 599);
      }
      if (!status) return std::nullopt;
      action.status = static_cast<int>(*status);
    } else if (spec.rfind("retry-after:", 0) == 0) {
      // retry-after:SECONDS, for any kind; it stands for the whole run.
      const std::string seconds = spec.substr(12);
      // Only 1 to 12 decimal digits are accepted, and no end, since this rule lasts the whole run.
      if (seconds.empty() || seconds.size() > 12 ||
          seconds.find_first_not_of("0123456789") != std::string::npos || end) {
        return std::nullopt;
      }
      action.kind = Action::Kind::kRetryAfter;
      action.retryAfter = seconds;
    } else if (spec.rfind("delay:", 0) == 0) {
      action.kind = Action::Kind::kDelay;
      action.delayMs = std::stoi(spec.substr(6));
      // A negative delay is refused.
      if (action.delayMs < 0) return std::nullopt;
    } else {
      // Otherwise the spec is a plain HTTP status, e.g. "upload=503" queues one 503 answer.
      size_t used = 0;
      action.status = std::stoi(spec, &used);
      if (used != spec.size() || action.status < 100 || action.status > 599) return std::nullopt;
    }
    if (end) {
      // Only a standing rule ends; a scripted answer is used up instead.
      if (!action.standing() || end->empty()) return std::nullopt;
      // "@250ms" gives forMs 250 and "@5" gives forRequests 5; "@ms" is too short to carry the
      // suffix, so "ms" is parsed as digits and throws.
      const bool ms = end->size() > 2 && end->compare(end->size() - 2, 2, "ms") == 0;
      const std::string digits = ms ? end->substr(0, end->size() - 2) : *end;
      size_t used = 0;
      const int64_t value = std::stoll(digits, &used);
      // stoll would accept a leading sign, so signs are refused explicitly; zero is refused too,
      // since zero means no end.
      if (used != digits.size() || digits[0] == '-' || digits[0] == '+' || value < 1) {
        return std::nullopt;
      }
      (ms ? action.forMs : action.forRequests) = value;
    }
  } catch (...) {
    // Any parse exception (invalid_argument or out_of_range) makes the item invalid instead of
    // escaping.
    return std::nullopt;
  }
  return std::pair{kind, action};
}

}  // namespace

// Items are split on commas, so no spec can contain one; empty items such as a trailing comma are
// skipped.
std::optional<std::map<std::string, std::deque<Action>>> ParseScript(const std::string& text,
                                                                     std::string* error) {
  std::map<std::string, std::deque<Action>> script;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (item.empty()) continue;
    auto parsed = ParseItem(item);
    if (!parsed) {
      // A single bad item fails the whole script, and the error names the item.
      if (error) *error = "bad script item: " + item;
      return std::nullopt;
    }
    // Order within a kind is kept: the deque is consumed from the front by nextAction.
    script[parsed->first].push_back(parsed->second);
  }
  return script;
}

// One bundle of a batch, described. Audience results are only counted: a bundle in the exact form
// the encoder writes keeps them undecoded, which spares a copy of what may be tens of megabytes.
Json DescribeBundle(const uint8_t* bytes, size_t size) {
  const fnd::Data data(bytes, bytes + size);
  fnd::Data audiences;
  // The kept-elements decode succeeds only for a bundle in the encoder's exact form; anything else
  // takes the full decode below.
  if (auto bundle = Bundle::initWithBufferKeepingElements(data, Bundle::kAudienceEvaluationResults,
                                                          &audiences)) {
    return BundleJson(bundle, &audiences);
  }
  // Fallback: the audiences are then decoded and counted from the bundle's own array.
  return BundleJson(Bundle::initWithBuffer(data));
}

std::optional<Json> DecodeBatch(const fnd::Data& bytes) {
  // The whole batch is checked as the service would read it; each bundle is then described from
  // its own bytes.
  fnd::Data bundleElements;
  auto batch = APMPBMeasurementBatch::initWithBufferKeepingElements(
      bytes, APMPBMeasurementBatch::kBundles, &bundleElements);
  // The full decode is the fallback; nullopt only when neither decode accepts the bytes.
  if (!batch) {
    batch = APMPBMeasurementBatch::initWithBuffer(bytes);
    if (!batch) return std::nullopt;
  }
  Json json;
  if (NANOHasField(batch.get(), APMPBMeasurementBatch::kUploadSubdomain)) {
    json["upload_subdomain"] =
        NANOGetString(batch.get(), APMPBMeasurementBatch::kUploadSubdomain).value_or("");
  }
  Json bundles = Json::array();
  // Each kept bundle element is handed to DescribeBundle with its own byte range, so every bundle
  // gets the same decoding choice independently.
  if (!bundleElements.empty()) {
    (void)APMPForEachElement(
        bundleElements.data(), bundleElements.size(),
        APMPBMeasurementBatch::descriptor().fields[APMPBMeasurementBatch::kBundles].tag,
        [&](const uint8_t* bundle, size_t size) {
          bundles.push_back(DescribeBundle(bundle, size));
          return true;
        });
  }
  // Bundles decoded into the batch's own array are described from their decoded form.
  for (const auto& item :
       NANOGetArray(batch.get(), APMPBMeasurementBatch::kBundles, &Bundle::messageClass())
           .value_or(fnd::Array())) {
    if (auto bundle = item.recordAs<Bundle>()) bundles.push_back(BundleJson(bundle));
  }
  json["bundles"] = bundles;
  return json;
}

// Returns nullopt only when the body does not decode; an empty request gives an empty object.
std::optional<Json> DescribeExperimentRequest(const fnd::Data& bytes) {
  auto request = APMPBExperimentRequest::initWithBuffer(bytes);
  if (!request) return std::nullopt;
  Json json = Json::object();
  // The app property is reported only when the message is present; its language only when that
  // field is set.
  if (auto app =
          NANOGetMessage<APMPBAppProperty>(request.get(), APMPBExperimentRequest::kAppProperty)) {
    Json property;
    property["platform"] = NANOGetString(app.get(), APMPBAppProperty::kPlatform).value_or("");
    if (NANOHasField(app.get(), APMPBAppProperty::kLanguage)) {
      property["language"] = NANOGetString(app.get(), APMPBAppProperty::kLanguage).value_or("");
    }
    property["bundle_id"] = NANOGetString(app.get(), APMPBAppProperty::kBundleId).value_or("");
    property["is_from_app_store"] = NANOGetBool(app.get(), APMPBAppProperty::kIsFromAppStore);
    property["sdk_version"] = NANOGetInt64(app.get(), APMPBAppProperty::kSdkVersion);
    json["app_property"] = property;
  }
  // Reported only when the request carries at least one (on the wire an empty list is no field).
  const fnd::Array clientItems =
      NANOGetArray(request.get(), APMPBExperimentRequest::kClientProperties,
                   &APMPBClientProperty::messageClass())
          .value_or(fnd::Array());
  if (!clientItems.empty()) {
    Json clients = Json::array();
    for (const fnd::Value& item : clientItems) {
      auto client = item.recordAs<APMPBClientProperty>();
      if (!client) continue;
      Json property;
      property["sdk_name"] =
          NANOGetString(client.get(), APMPBClientProperty::kSdkName).value_or("");
      property["diversion_id"] =
          NANOGetString(client.get(), APMPBClientProperty::kDiversionId).value_or("");
      property["sdk_version"] = NANOGetInt64(client.get(), APMPBClientProperty::kSdkVersion);
      property["app_id"] = NANOGetString(client.get(), APMPBClientProperty::kAppId).value_or("");
      Json custom = Json::object();
      for (const fnd::Value& entry :
           NANOGetArray(client.get(), APMPBClientProperty::kCustomProperties,
                        &APMPBCustomProperty::messageClass())
               .value_or(fnd::Array())) {
        auto pair = entry.recordAs<APMPBCustomProperty>();
        if (!pair) continue;
        // A repeated key keeps its last value; the object is written only when non-empty.
        custom[NANOGetString(pair.get(), APMPBCustomProperty::kKey).value_or("")] =
            NANOGetString(pair.get(), APMPBCustomProperty::kValue).value_or("");
      }
      if (!custom.empty()) property["custom_properties"] = custom;
      clients.push_back(property);
    }
    json["client_properties"] = clients;
  }
  return json;
}

// Reports only the app id and version of the configuration served to clients.
std::optional<Json> DescribeConfig(const fnd::Data& bytes) {
  auto config = APMPBMeasurementConfig::initWithBuffer(bytes);
  if (!config) return std::nullopt;
  Json json;
  json["app_id"] = NANOGetString(config.get(), APMPBMeasurementConfig::kAppId).value_or("");
  json["version"] = NANOGetInt64(config.get(), APMPBMeasurementConfig::kVersion);
  return json;
}

// The ETag is the quoted hex MD5 of the configuration, so a client that echoes it in If-None-Match
// gets 304.
Collector::Collector(Options options) : options_(std::move(options)) {
  if (options_.config) etag_ = "\"" + Hex(security::MD5(*options_.config)) + "\"";
  for (auto& [name, actions] : options_.script) {
    // A lambda names no structured binding (clang++ before 16 refuses it).
    const std::string& kind = name;
    const bool config = kind == "config";
    // Standing rules leave the queues here, so nextAction only ever returns one-shot actions; a
    // repeated retry-after for one kind keeps the last.
    std::erase_if(actions, [&](const Action& action) {
      if (!action.standing()) return false;
      if (action.kind == Action::Kind::kRetryAfter) {
        retryAfter_[kind] = action.retryAfter;
      } else if (action.kind == Action::Kind::kRefuseEvent) {
        refusals_.push_back(action);
      } else if (config) {
        configStanding_.push_back(action);
      } else {
        standing_.push_back(action);
        // One random engine per upload rule, seeded by the rule and kept at the same index as
        // `standing_`, which standingAnswerFor reads as `draws_[i]`.
        draws_.emplace_back(action.seed);
      }
      return true;
    });
  }
}

// Zero limits mean the rule stands for the whole run; e.g. forRequests 3 holds for requests 1 to 3
// of its kind. forMs counts from the time start() recorded.
bool Collector::stands(const Action& rule, int64_t request) const {
  if (rule.forRequests > 0 && request > rule.forRequests) return false;
  if (rule.forMs > 0 &&
      std::chrono::steady_clock::now() - started_ >= std::chrono::milliseconds(rule.forMs)) {
    return false;
  }
  return true;
}

// Numbers uploads from 1 under the lock, so concurrent handlers get distinct numbers.
int64_t Collector::countUpload() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++uploads_;
}

// Every GET counts, even when no rule matches; the first rule in script order that still stands
// wins.
std::optional<Action> Collector::standingConfigAnswer() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t request = ++configs_;
  for (const Action& rule : configStanding_) {
    if (stands(rule, request)) return rule;
  }
  return std::nullopt;
}

// Every rule is evaluated even after an answer is found, so each random rule draws once per
// upload; the first applying rule that still stands is the answer.
std::optional<Action> Collector::standingAnswerFor(size_t bytes, int64_t upload) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Action> answer;
  for (size_t i = 0; i < standing_.size(); ++i) {
    const Action& rule = standing_[i];
    bool applies = false;
    switch (rule.kind) {
      case Action::Kind::kAlternate:
        // Odd-numbered uploads (1, 3, 5, ...) get the rule's answer, even ones fall through.
        applies = upload % 2 == 1;
        break;
      case Action::Kind::kRandomShare:
        // Drawn for every upload, so that the share does not depend on the rules before it.
        applies = std::uniform_int_distribution<int>(0, 99)(draws_[i]) < rule.percent;
        break;
      case Action::Kind::kOverSize:
        // Strictly larger than the threshold; e.g. "over:0" applies to any non-empty body.
        applies = static_cast<int64_t>(bytes) > rule.bytes;
        break;
      case Action::Kind::kPage:
      case Action::Kind::kAlways:
        applies = true;
        break;
      default:
        break;
    }
    if (applies && !answer && stands(rule, upload)) answer = rule;
  }
  return answer;
}

// Returns the first refusal in script order whose window still stands and whose event name appears
// in any bundle of the decoded batch.
std::optional<Action> Collector::refusalFor(const Json& batch, int64_t upload) const {
  for (const Action& refusal : refusals_) {
    if (!stands(refusal, upload)) continue;
    for (const Json& bundle : batch["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == refusal.eventName) return refusal;
      }
    }
  }
  return std::nullopt;
}

Collector::~Collector() { stop(); }

// The kind's own queue is tried before the shared "any" queue; each action is used up once
// returned. `requests_` counts every call, whether or not an action remains.
std::optional<Action> Collector::nextAction(const std::string& kind) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
  for (const std::string& key : {kind, std::string("any")}) {
    auto it = options_.script.find(key);
    if (it != options_.script.end() && !it->second.empty()) {
      Action action = it->second.front();
      it->second.pop_front();
      return action;
    }
  }
  return std::nullopt;
}

// A Retry-After header is added only to 429 and 503 answers; a rule for the exact kind wins over
// one for "any".
void Collector::addRetryAfter(const std::string& kind, httplib::Response& response,
                              Json& line) const {
  if (response.status != 429 && response.status != 503) return;
  for (const std::string& key : {kind, std::string("any")}) {
    auto it = retryAfter_.find(key);
    if (it == retryAfter_.end()) continue;
    response.set_header("Retry-After", it->second);
    line["retry_after"] = it->second;
    return;
  }
}

// Locked so that lines from concurrent handler threads do not interleave; without an output the
// line is discarded.
void Collector::emit(const Json& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (options_.output) options_.output(line.dump());
}

namespace {

// Applies a scripted status or fault (not a delay); true when it produced the answer. Names the
// fault in `line`.
bool ApplyAction(const std::optional<Action>& action, httplib::Response& response, Json& line) {
  if (!action) return false;
  switch (action->kind) {
    case Action::Kind::kStatus:
      response.status = action->status;
      return true;
    // Returns false so that the handler still produces its normal answer; the delay itself is
    // applied afterwards by DelayIfScripted.
    case Action::Kind::kDelay:
      line["delay_ms"] = action->delayMs;
      return false;
    case Action::Kind::kDrop:
    case Action::Kind::kReset: {
      // The response declares 8192 bytes but writes only `sent` of them (none for drop, 4096 for
      // reset), so the client sees the connection close before the body is complete.
      const size_t length = 8192;
      const size_t sent = action->kind == Action::Kind::kDrop ? 0 : length / 2;
      line["fault"] = action->kind == Action::Kind::kDrop ? "drop" : "reset";
      response.status = 200;
      response.set_content_provider(length, "application/octet-stream",
                                    [sent](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset >= sent) return false;  // Closes the connection.
                                      std::string part(sent - offset, 'x');
                                      return sink.write(part.data(), part.size());
                                    });
      return true;
    }
    case Action::Kind::kGarbage: {
      // A 4096-byte body that the client cannot decode as a reply.
      std::string bytes(4096, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xff - (i % 7));
      line["fault"] = "garbage";
      response.status = 200;
      response.set_content(bytes, "application/octet-stream");
      return true;
    }
    case Action::Kind::kRefuseEvent:
    case Action::Kind::kAlternate:
    case Action::Kind::kRandomShare:
    case Action::Kind::kOverSize:
    case Action::Kind::kPage:
    case Action::Kind::kAlways:
    case Action::Kind::kRetryAfter:
      // Standing rules are applied by the handlers; never queued.
      response.status = action->status;
      return true;
    case Action::Kind::kBig:
      line["fault"] = "big";
      response.status = 200;
      // A 10 MiB body, to exercise how the client handles an oversized reply.
      response.set_content(std::string(10 * 1024 * 1024, '\x0a'), "application/octet-stream");
      return true;
  }
  return false;
}

// Answers as the standing `rule` says: its status (with an HTML page for "page"), or no answer.
void ApplyStanding(const Action& rule, httplib::Response& response, Json& line) {
  // "close" rules answer by dropping the connection, with the fault named in the line as "drop".
  if (rule.close) {
    Action drop;
    drop.kind = Action::Kind::kDrop;
    ApplyAction(drop, response, line);
    return;
  }
  response.status = rule.status;
  if (rule.kind == Action::Kind::kPage) {
    response.set_content("<!DOCTYPE html>\n<html><head><title>" + std::to_string(rule.status) +
                             "</title></head><body><h1>" + std::to_string(rule.status) +
                             "</h1><p>The service is unavailable. Please try again later.</p>"
                             "</body></html>\n",
                         "text/html; charset=utf-8");
  }
}

// The name written as "standing" in the line; kOverSize falls to the default.
const char* StandingName(const Action& rule) {
  switch (rule.kind) {
    case Action::Kind::kAlternate:
      return "alternate";
    case Action::Kind::kRandomShare:
      return "random";
    case Action::Kind::kPage:
      return "page";
    case Action::Kind::kAlways:
      return "always";
    default:
      return "over";
  }
}

// A scripted delay runs after the request has been reported, so that a watcher sees it while the
// answer is still held back.
void DelayIfScripted(const std::optional<Action>& action) {
  if (action && action->kind == Action::Kind::kDelay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(action->delayMs));
  }
}

// Only caching, encoding, content-type and "x-"/"X-" prefixed headers are reported; all others are
// left out of the line.
Json HeadersJson(const httplib::Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    if (name == "If-Modified-Since" || name == "If-None-Match" || name == "Content-Encoding" ||
        name == "Content-Type" || name.rfind("x-", 0) == 0 || name.rfind("X-", 0) == 0) {
      headers[name] = value;
    }
  }
  return headers;
}

}  // namespace

bool Collector::start() {
  // Set first, so that the time windows of standing rules start when the server starts.
  started_ = std::chrono::steady_clock::now();
  server_ = std::make_unique<httplib::Server>();
  server_->set_payload_max_length(64 * 1024 * 1024);
  // With a keep-alive count of 1 each connection serves one request, so every request arrives on a
  // fresh connection.
  server_->set_keep_alive_max_count(1);
  server_->Post(
      kExperimentsPath, [this](const httplib::Request& request, httplib::Response& response) {
        // The queued action is taken before the body is described, so it is used up even when the
        // body does not decode.
        auto action = nextAction("experiments");
        Json line;
        line["request"] = "experiments";
        line["method"] = request.method;
        line["path"] = request.path;
        line["headers"] = HeadersJson(request);
        const fnd::Data body(request.body.begin(), request.body.end());
        line["body_size"] = body.size();
        if (auto described = DescribeExperimentRequest(body)) {
          line["experiment_request"] = *described;
        } else {
          line["error"] = "the body is not an experiment request";
        }
        if (!ApplyAction(action, response, line)) {
          // The reply given, or none (no experiments), compressed as the service sends it.
          response.status = 200;
          const fnd::Data reply = security::Gzip(options_.experiments.value_or(fnd::Data()));
          response.set_content(std::string(reply.begin(), reply.end()), "application/octet-stream");
        }
        addRetryAfter("experiments", response, line);
        line["status"] = response.status;
        emit(line);
        DelayIfScripted(action);
      });
  // Registered after the experiments path; httplib tries handlers in registration order, so that
  // path is matched first and every other POST lands here.
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Json line;
    line["request"] = "upload";
    line["method"] = request.method;
    line["path"] = request.path;
    line["headers"] = HeadersJson(request);
    const fnd::Data body(request.body.begin(), request.body.end());
    line["body_size"] = body.size();
    // Counted even when the body does not decode, so standing windows count every upload.
    const int64_t upload = countUpload();
    std::optional<Action> refusal;
    if (auto batch = DecodeBatch(body)) {
      line["batch"] = *batch;
      refusal = refusalFor(*batch, upload);
    } else {
      line["error"] = "the body is not a measurement batch";
    }
    std::optional<Action> action;
    // Standing rules are evaluated for every upload, so random draws advance even when a refusal
    // wins; a queued action is taken only when neither applies.
    std::optional<Action> standing = standingAnswerFor(body.size(), upload);
    if (refusal) {
      line["refused_event"] = refusal->eventName;
      ApplyStanding(*refusal, response, line);
    } else if (standing) {
      line["standing"] = StandingName(*standing);
      ApplyStanding(*standing, response, line);
    } else {
      action = nextAction("upload");
      // Without any scripted answer an upload is accepted with 204.
      if (!ApplyAction(action, response, line)) response.status = 204;
    }
    addRetryAfter("upload", response, line);
    line["status"] = response.status;
    emit(line);
    DelayIfScripted(action);
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // The configuration count advances on every GET; a queued action is used up only when no
    // standing rule answers.
    const std::optional<Action> standing = standingConfigAnswer();
    std::optional<Action> action;
    if (!standing) action = nextAction("config");
    Json line;
    line["request"] = "config";
    line["method"] = request.method;
    line["path"] = request.path;
    Json query = Json::object();
    for (const auto& [name, value] : request.params) query[name] = value;
    line["query"] = query;
    line["headers"] = HeadersJson(request);
    if (standing) {
      line["standing"] = StandingName(*standing);
      ApplyStanding(*standing, response, line);
    } else if (!ApplyAction(action, response, line)) {
      // 404 for any path outside "/config/app/" or when no configuration is set.
      if (request.path.rfind("/config/app/", 0) != 0 || !options_.config) {
        response.status = 404;
      } else if (request.get_header_value("If-None-Match") == etag_) {
        response.status = 304;
        response.set_header("ETag", etag_);
      } else {
        response.status = 200;
        response.set_header("ETag", etag_);
        response.set_header("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
        const fnd::Data& config = *options_.config;
        response.set_content(std::string(config.begin(), config.end()), "application/x-protobuf");
        if (auto described = DescribeConfig(config)) line["config"] = *described;
      }
    }
    addRetryAfter("config", response, line);
    line["status"] = response.status;
    emit(line);
    DelayIfScripted(action);
  });
  if (options_.port == 0) {
    // Port 0 asks for any free port; both branches bind to loopback only.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) return false;
    port_ = options_.port;
  }
  // Requests are served on the listener's thread and httplib's workers, which is why the shared
  // state above is guarded by `mu_`.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() must not overtake the listener's start.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Returns at once when the server never started or has already stopped, so the destructor can call
// it after an explicit stop().
void Collector::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace collector
