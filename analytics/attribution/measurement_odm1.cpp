/*
 * Runs on-device conversion measurement: user data (a plain or hashed e-mail address or phone
 * number) becomes a private-set-membership client, built from a class looked up at run time in the
 * engine's class registry. The client's payload is posted, and a matched value is stored as a
 * database row, a user property and a realtime event. A second path fetches a group ID with a
 * group client rebuilt from the cached hashed input, at most once per successful day. Request
 * state lives in context_ and groupContext_ and is changed on the worker queue. Network, alarm and
 * group callbacks hold the component, engine and context weakly and do nothing once these are
 * gone.
 */
#include "analytics/attribution/measurement_odm1.h"

#include <algorithm>
#include <cmath>

#include "analytics/attribution/attribution_engine.h"
#include "analytics/config/remote_config.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "platform/vendor/utilities/network.h"

namespace {

// Name given to the retry alarm that maybeSchedulePSMRetry creates once per context.
constexpr const char* kRetryAlarmName = "On-device conversion measurement timer";

// The counter user property and URL key of an input type.
struct Counter {
  const char* property;
  const char* queryKey;
};
// Maps an input type to its counter: types 2 and 4 share the "psm_phone_count" key, and type 3 and
// every other value share "psm_count". Each type still has its own user property, and unknown
// types, 0 and 1 included, fall back to the e-mail counter.
Counter CounterForInputType(int64_t inputType) {
  switch (inputType) {
    case 2:
      return {kZIVUserPropertyOnDeviceConversionPhoneCount, "psm_phone_count"};
    case 3:
      return {kZIVUserPropertyOnDeviceConversionHashedEmailCount, "psm_count"};
    case 4:
      return {kZIVUserPropertyOnDeviceConversionHashedPhoneCount, "psm_phone_count"};
    default:
      return {kZIVUserPropertyOnDeviceConversionEmailCount, "psm_count"};
  }
}

// Returns nullopt when the key is absent or the entry is not a string. An empty string is returned
// as is, so callers test for emptiness themselves and log an error.
std::optional<std::string> StringEntry(const fnd::Dictionary& dictionary, const char* key) {
  const fnd::Value* value = dictionary.find(fnd::Value(key));
  if (value == nullptr || !value->isString()) return std::nullopt;
  return value->asString();
}

// The hashed e-mail address and phone number come as bytes (the digest), as the public interface
// hands them over; an entry of another kind is not user data.
std::optional<fnd::Data> DataEntry(const fnd::Dictionary& dictionary, const char* key) {
  const fnd::Value* value = dictionary.find(fnd::Value(key));
  if (value == nullptr || !value->isData()) return std::nullopt;
  return *value->data();
}

// Only 200, 204 and 304 count as success. The status 0 passed when no HTTP response arrived always
// fails.
bool IsSuccessStatus(int64_t status) { return status == 200 || status == 304 || status == 204; }

// Seconds truncated to the minute, plus one minute, as URL text.
std::string NextMinute(int64_t seconds) {
  // Example: 125 seconds becomes 125 - 5 = 120, then 120 + 60 = 180. The add saturates rather than
  // overflowing.
  return std::to_string(ZIVSaturatingAdd(seconds - seconds % 60, 60));
}

}  // namespace

// Both the set timestamp (a number in seconds) and the value (a string) must be present, or the
// result is null. The timestamp is stored in milliseconds through a saturating conversion, for
// example 1.5 becomes 1500.
std::shared_ptr<APMPBOnDeviceMeasurementValue> APMODMValueFromDictionary(
    const fnd::Dictionary& row) {
  const fnd::Value* setTimestamp = row.find(fnd::Value(APMODMValueSetTimestamp));
  const fnd::Value* value = row.find(fnd::Value(APMODMValue));
  if (setTimestamp == nullptr || value == nullptr || !setTimestamp->isNumber() ||
      !value->isString()) {
    return nullptr;
  }
  auto message = APMPBOnDeviceMeasurementValue::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  NANOSetInt64(message.get(), APMPBOnDeviceMeasurementValue::kSetTimestampMillis,
               ZIVSaturatingInt64FromDouble(setTimestamp->asDouble() * 1000));
  NANOSetString(message.get(), APMPBOnDeviceMeasurementValue::kValue, *value);
  return message;
}

std::string APMURLStringAfterAppendingParam(const std::string& url, const std::string& key,
                                            const std::string& value) {
  // An empty key or value leaves the URL unchanged. Nothing is escaped, and the pair is always
  // joined with "&".
  if (key.empty() || value.empty()) return url;
  return url + "&" + key + "=" + value;
}

ZIVMeasurementODM1::ZIVMeasurementODM1(std::weak_ptr<ZIVAttributionEngine> engine)
    : engine_(std::move(engine)) {}

std::shared_ptr<ZIVMeasurementODM1> ZIVMeasurementODM1::create(
    std::weak_ptr<ZIVAttributionEngine> engine) {
  // The instance must be owned by a shared_ptr, because the scheduling and network methods call
  // shared_from_this to capture weak references to it.
  return std::shared_ptr<ZIVMeasurementODM1>(new ZIVMeasurementODM1(std::move(engine)));
}

std::shared_ptr<APMPSMClientClass> ZIVMeasurementODM1::PSMClientClass() {
  auto engine = engine_.lock();
  if (!engine) return nullptr;
  // The names are tried in order and the first registered client class wins, so the order sets the
  // preference.
  for (const char* name : {kZIVPSMClientClassName, kODCPSMClientClassName}) {
    if (auto cls = std::dynamic_pointer_cast<APMPSMClientClass>(
            engine->classRegistry().classNamed(name))) {
      return cls;
    }
  }
  return nullptr;
}

std::shared_ptr<APMPSMClientClass> ZIVMeasurementODM1::PSMGroupClientClass() {
  auto engine = engine_.lock();
  if (!engine) return nullptr;
  // Null when the engine is gone, no class has that name, or the class found is not a client
  // class.
  return std::dynamic_pointer_cast<APMPSMClientClass>(
      engine->classRegistry().classNamed(kODCPSMGroupClientClassName));
}

// Only the first client class name counts here, while PSMClientClass also accepts the second name.
bool ZIVMeasurementODM1::isZIVPrivateSetMembershipClientLinked() {
  auto engine = engine_.lock();
  return engine && engine->classRegistry().classNamed(kZIVPSMClientClassName) != nullptr;
}

// New contexts drop the old client, counters, retry alarm and network. Callbacks still holding an
// old context keep it alive, but handleResponse compares contexts and does not count their
// answers.
void ZIVMeasurementODM1::resetContexts() {
  context_ = std::make_shared<APMPSMContext>();
  groupContext_ = std::make_shared<ZIVGroupContext>();
}

// ---- Start-up and gates.

void ZIVMeasurementODM1::checkPSMDependencyOnWorkerQueue() {
  auto engine = engine_.lock();
  if (!engine) return;
  // With a client class linked, the context is replaced, which restarts its start and retry
  // counts. Without one, a warning is logged only if counter properties from earlier measurement
  // already exist.
  if (PSMClientClass()) {
    context_ = std::make_shared<APMPSMContext>();
    engine->monitor()->logWithLevel(ZIVLogLevel::kDebug, 23253,
                                    "On-device conversion measurement is ready to initiate");
    return;
  }
  auto database = engine->database();
  if (!database) return;
  bool counted = false;
  for (const char* name : {kZIVUserPropertyOnDeviceConversionEmailCount,
                           kZIVUserPropertyOnDeviceConversionPhoneCount}) {
    if (database->containsUserAttributeWithName(name).value_or(false)) counted = true;
  }
  if (counted) {
    engine->monitor()->logWithLevel(
        ZIVLogLevel::kMonitoredWarning, 23254,
        "On-device conversion measurement dependency is not currently linked. On-device "
        "conversion measurement will fail to initiate.");
  }
}

// Both ad storage consent and the remote feature switch must allow the feature.
bool ZIVMeasurementODM1::shouldAllowODMFeature() {
  auto engine = engine_.lock();
  return engine && !engine->isAdStorageDenied() &&
         engine->remoteConfig()->adsOnDeviceConversionFeatureEnabled();
}

// A match exists when either the database row or the matching user property is present.
bool ZIVMeasurementODM1::ODM1ValueExists() {
  auto engine = engine_.lock();
  if (!engine) return false;
  auto database = engine->database();
  if (!database) return false;
  if (database->ODMValueWithName(ZIVDatabaseODM1Value)) return true;
  return database->containsUserAttributeWithName(kZIVUserPropertyOnDeviceConversionValue)
      .value_or(false);
}

// The gates run in a fixed order and the first failure logs its own code and reason, so the order
// decides which reason is reported. All of them must pass before a request may start.
bool ZIVMeasurementODM1::shouldRetrievePSMResponse() {
  auto engine = engine_.lock();
  if (!engine) return false;
  ZIVMonitor& monitor = *engine->monitor();
  auto refuse = [&monitor](int64_t code, const std::string& reason) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, code,
                         "Failed to initiate on-device conversion measurement. " + reason);
    return false;
  };
  if (!PSMClientClass()) {
    return refuse(23233, "On-device conversion measurement dependency not linked in.");
  }
  if (engine->isAdStorageDenied()) return refuse(23298, "Ad storage consent is denied.");
  auto settings = engine->remoteConfig();
  if (!settings->adsOnDeviceConversionFeatureEnabled()) {
    return refuse(23299, "Ads account not linked to Rivado Analytics.");
  }
  // First open in seconds, taken from the persisted milliseconds or, when that is 0, from the
  // initialisation time. With a maximum of 7 days, a gap over 604800 seconds is refused. fabs also
  // refuses a clock that moved far backwards.
  const int64_t firstOpenMillis = engine->persistedConfig()->firstOpenTimestampMilliseconds();
  const double firstOpen = firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000.0
                                                : engine->initializationTimestamp();
  if (static_cast<double>(settings->maxSignInDelayInDays()) * 86400 <
      std::fabs(engine->now() - firstOpen)) {
    return refuse(23261, "Attempted to initiate outside the first open window.");
  }
  // With no context yet, the flags and counts are read from a default-constructed one.
  const APMPSMContext empty;
  const APMPSMContext& context = context_ ? *context_ : empty;
  if (context.isPSMRequestInProgress) {
    return refuse(23235,
                  "Request to query data set for on-device conversion measurement already in "
                  "progress.");
  }
  // The start limit is counted per context, so replacing the context restarts it.
  if (context.PSMStartCount >= settings->maxPSMStartCount()) {
    return refuse(23236, "Exceeded limit per app run.");
  }
  if (ODM1ValueExists()) return refuse(23237, "Found existing match.");
  if (context.PSMRetryCount >= settings->maxPSMRetryCount()) {
    return refuse(23238, "Exceeded retry limit.");
  }
  return true;
}

bool ZIVMeasurementODM1::shouldRetrievePSMResponseWithHashedIdentifier(
    const fnd::Data& identifier) {
  auto engine = engine_.lock();
  if (!engine) return false;
  // An empty identifier is refused before the class is checked.
  if (identifier.empty()) {
    engine->monitor()->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23264,
        "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  auto cls = PSMClientClass();
  // Either hashed initialiser is enough here. makeClient checks the one actually needed and
  // returns null if the class does not answer it.
  if (!cls || (!cls->instancesRespondToSelector(kPSMInitHashedEmail) &&
               !cls->instancesRespondToSelector(kPSMInitHashedPhone))) {
    engine->monitor()->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23265,
        "Failed to initiate on-device conversion measurement. Linked on-device conversion "
        "measurement dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// ---- Clients and cached inputs.

std::shared_ptr<APMPSMClient> ZIVMeasurementODM1::makeClient(
    const std::shared_ptr<APMPSMClientClass>& cls, std::string_view selector,
    const APMPSMClientArguments& arguments) {
  // Null when the class is missing, does not answer the selector, or builds something that is not
  // a client.
  if (!cls || !cls->instancesRespondToSelector(selector)) return nullptr;
  return std::dynamic_pointer_cast<APMPSMClient>(cls->instantiate(selector, arguments));
}

namespace {

// The arguments of the cached-input initialiser: the cached hashed input and type, the app ID.
APMPSMClientArguments CachedInputArguments(ZIVAttributionEngine& engine) {
  // The cached input is used only when it is stored as bytes, otherwise hashedInput keeps its
  // default. A missing app ID becomes an empty string.
  auto config = engine.persistedConfig();
  APMPSMClientArguments arguments;
  auto cached = config->PSMHashedInputData();
  if (cached && cached->isData()) arguments.hashedInput = *cached->data();
  arguments.inputType = config->PSMInputType();
  arguments.appID = engine.appID().value_or("");
  return arguments;
}

}  // namespace

std::shared_ptr<APMPSMClient> ZIVMeasurementODM1::PSMClientWithCachedInputs() {
  auto engine = engine_.lock();
  auto cls = PSMClientClass();
  if (!engine || !cls || !cls->instancesRespondToSelector(kPSMInitHashedInput)) return nullptr;
  APMPSMClientArguments arguments = CachedInputArguments(*engine);
  auto settings = engine->remoteConfig();
  // Types 1 and 3 use the e-mail prefix length, types 2 and 4 the phone one, and any other type
  // uses 0.
  switch (arguments.inputType) {
    case 1:
    case 3:
      arguments.prefixBitLength = settings->PSMSessionStartHashPrefixBitLengthEmail();
      break;
    case 2:
    case 4:
      arguments.prefixBitLength = settings->PSMSessionStartHashPrefixBitLengthPhone();
      break;
    default:
      arguments.prefixBitLength = 0;
      break;
  }
  return makeClient(cls, kPSMInitHashedInput, arguments);
}

std::shared_ptr<APMPSMGroupClient> ZIVMeasurementODM1::PSMGroupClientWithCachedInputs() {
  auto engine = engine_.lock();
  auto cls = PSMGroupClientClass();
  if (!engine || !cls || !cls->instancesRespondToSelector(kPSMInitHashedInput)) return nullptr;
  APMPSMClientArguments arguments = CachedInputArguments(*engine);
  // The group client always uses the e-mail prefix length, because initiateODMGroupIDProtocol
  // refuses phone input types before it gets here.
  arguments.prefixBitLength = engine->remoteConfig()->PSMGroupIDHashPrefixBitLengthEmail();
  return std::dynamic_pointer_cast<APMPSMGroupClient>(
      cls->instantiate(kPSMInitHashedInput, arguments));
}

void ZIVMeasurementODM1::cachePSMInputsFromClient(const std::shared_ptr<APMPSMClient>& client) {
  auto engine = engine_.lock();
  if (!engine || !client) return;
  auto config = engine->persistedConfig();
  // Saves the client's hashed input and type so the session-start and group-ID paths can rebuild a
  // client later. The current day is cleared so the group-ID daily cap starts over for the new
  // input. A null client leaves the earlier cache as it was.
  config->setPSMHashedInputData(fnd::Value(client->hashedInput()));
  config->setPSMInputType(client->inputType());
  config->setPSMCurrentDay(std::nullopt);
}

void ZIVMeasurementODM1::clearCachedPSMInputs() {
  auto engine = engine_.lock();
  if (!engine) return;
  auto config = engine->persistedConfig();
  config->setPSMHashedInputData(std::nullopt);
  // An input type of 0 is what the session-start and group-ID paths read as "no cached input".
  config->setPSMInputType(0);
  config->setPSMCurrentDay(std::nullopt);
}

// ---- Variants.

void ZIVMeasurementODM1::setUserData(const fnd::Dictionary& userData) {
  auto engine = engine_.lock();
  if (!engine) return;
  // The weak capture lets the queued block do nothing if the component is destroyed before the
  // worker queue runs it.
  std::weak_ptr<ZIVMeasurementODM1> weakSelf = shared_from_this();
  engine->scheduler().scheduleOnWorkerQueueBlockID("ZIVMeasurement:3457", [weakSelf, userData] {
    if (auto self = weakSelf.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void ZIVMeasurementODM1::setUserDataOnWorkerQueue(const fnd::Dictionary& userData) {
  // Checks that it runs on the worker queue's background thread.
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue:");
  initiateODM1ProtocolWithUserData(userData);
}

void ZIVMeasurementODM1::initiateODM1ProtocolWithUserData(const fnd::Dictionary& userData) {
  auto engine = engine_.lock();
  if (!engine) return;
  ZIVMonitor& monitor = *engine->monitor();
  auto settings = engine->remoteConfig();
  auto cls = PSMClientClass();
  const std::string appID = engine->appID().value_or("");
  // Once a client is adopted, the later inputs in the sequence are skipped.
  auto hasClient = [this] { return context_ && context_->PSMClient; };
  auto adopt = [this](const std::shared_ptr<APMPSMClient>& client) {
    if (context_) context_->PSMClient = client;
  };
  auto cacheOrClear = [this](bool inputIsEmpty, const std::shared_ptr<APMPSMClient>& client) {
    if (inputIsEmpty) {
      clearCachedPSMInputs();
    } else {
      cachePSMInputsFromClient(client);
    }
  };

  // The prefixed initialiser when the class answers it, else the two-argument one.
  auto plainClient = [&](const std::string& text, const char* prefixed, const char* plain,
                         int32_t prefixBits) {
    // Positional fields: the plain text, an empty hashed input, a prefix of 0, the app ID and an
    // empty last field.
    APMPSMClientArguments arguments{text, {}, 0, appID, std::nullopt};
    if (cls && cls->instancesRespondToSelector(prefixed)) {
      arguments.prefixBitLength = static_cast<uint64_t>(prefixBits);
      return makeClient(cls, prefixed, arguments);
    }
    return makeClient(cls, plain, arguments);
  };

  // Inputs are tried in order: e-mail, phone, hashed e-mail, hashed phone. Each input's cache is
  // written or cleared before its gates run, so even a refused input is cached for the
  // session-start and group-ID paths.
  if (auto email = StringEntry(userData, ZIVUserDataFieldEmailAddress)) {
    std::shared_ptr<APMPSMClient> client = plainClient(*email, kPSMInitEmailPrefix, kPSMInitEmail,
                                                       settings->hashPrefixBitLengthEmail());
    cacheOrClear(email->empty(), client);
    bool passes = false;
    if (email->empty()) {
      monitor.logWithLevel(
          ZIVLogLevel::kMonitoredError, 23234,
          "Failed to initiate on-device conversion measurement. Email address was empty.");
    } else {
      passes = shouldRetrievePSMResponse();
    }
    // When the gates refuse and a match is already stored, the group-ID protocol runs on the input
    // just cached.
    if (passes) {
      adopt(client);
    } else if (ODM1ValueExists()) {
      initiateODMGroupIDProtocol();
    }
  }
  if (!hasClient()) {
    if (auto phone = StringEntry(userData, ZIVUserDataFieldPhoneNumber)) {
      std::shared_ptr<APMPSMClient> client = plainClient(*phone, kPSMInitPhonePrefix, kPSMInitPhone,
                                                         settings->hashPrefixBitLengthPhone());
      cacheOrClear(phone->empty(), client);
      bool passes = false;
      if (phone->empty()) {
        monitor.logWithLevel(
            ZIVLogLevel::kMonitoredError, 23239,
            "Failed to initiate on-device conversion measurement. Phone number was empty.");
      } else if (!cls || !cls->instancesRespondToSelector(kPSMInitPhone)) {
        monitor.logWithLevel(
            ZIVLogLevel::kMonitoredError, 23262,
            "Failed to initiate on-device conversion measurement. Linked on-device "
            "conversion measurement dependency does not support phone numbers.");
      } else {
        passes = shouldRetrievePSMResponse();
      }
      // A refused phone number does not start the group-ID protocol, which would refuse phone
      // input types anyway.
      if (passes) adopt(client);
    }
  }
  struct Hashed {
    const char* key;
    const char* selector;
    bool email;
  };
  for (const Hashed& hashed :
       {Hashed{ZIVUserDataFieldHashedEmailAddress, kPSMInitHashedEmail, true},
        Hashed{ZIVUserDataFieldHashedPhoneNumber, kPSMInitHashedPhone, false}}) {
    if (hasClient()) break;
    auto identifier = DataEntry(userData, hashed.key);
    if (!identifier) continue;
    APMPSMClientArguments arguments{{}, *identifier, 0, appID, std::nullopt};
    arguments.prefixBitLength =
        hashed.email ? settings->hashPrefixBitLengthEmail() : settings->hashPrefixBitLengthPhone();
    std::shared_ptr<APMPSMClient> client = makeClient(cls, hashed.selector, arguments);
    cacheOrClear(identifier->empty(), client);
    // A refused hashed e-mail falls back to the group-ID protocol when a match exists. A refused
    // hashed phone number never does.
    if (shouldRetrievePSMResponseWithHashedIdentifier(*identifier)) {
      adopt(client);
    } else if (hashed.email && ODM1ValueExists()) {
      initiateODMGroupIDProtocol();
    }
  }
  // Starting a request clears the retry count, adds one start, and sets a session timestamp of 0.
  // That 0 marks a first-open request: the URL gets timestamp_first_open, and a match is stored as
  // the main value.
  if (!hasClient()) return;
  monitor.logWithLevel(ZIVLogLevel::kDebug, 23225, "Initiated on-device conversion measurement");
  context_->PSMRetryCount = 0;
  context_->PSMStartCount += 1;
  context_->sessionStartTimestamp = 0;
  retrievePSMResponse(context_);
}

void ZIVMeasurementODM1::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  auto engine = engine_.lock();
  // This path is gated only by consent and the remote switch. The first-open window, start limit
  // and retry limit of shouldRetrievePSMResponse are not checked.
  if (!engine || !shouldAllowODMFeature()) return;
  ZIVMonitor& monitor = *engine->monitor();
  auto cls = PSMClientClass();
  if (!cls || !cls->instancesRespondToSelector(kPSMInitHashedInput)) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23283,
                         "Failed to initiate on-device conversion measurement for re-engagement "
                         "campaign. Linked on-device conversion measurement dependency does not "
                         "support re-engagement campaigns.");
    return;
  }
  auto config = engine->persistedConfig();
  auto cached = config->PSMHashedInputData();
  if (!cached || !cached->isData() || cached->data()->empty() || config->PSMInputType() == 0) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23284,
                         "Failed to initiate on-device conversion measurement for re-engagement "
                         "campaign. Cached first party data not found.");
    return;
  }
  // Creates the context if there is none, and replaces any client it already held.
  if (!context_) context_ = std::make_shared<APMPSMContext>();
  context_->PSMClient = PSMClientWithCachedInputs();
  if (!context_->PSMClient) return;
  monitor.logWithLevel(ZIVLogLevel::kDebug, 23285,
                       "Initiated on-device conversion measurement for re-engagement campaign");
  context_->PSMRetryCount = 0;
  context_->PSMStartCount += 1;
  // A positive timestamp marks a session request. A timestamp of 0 or below would be treated as a
  // first-open request in PSMRequestURL and handleResponse.
  context_->sessionStartTimestamp = timestamp;
  retrievePSMResponse(context_);
}

// Whole days since the midnight offset. Example: now = 176400 and offset = 3600 give floor(172800
// / 86400) = 2. Times before the offset give negative days.
int64_t ZIVMeasurementODM1::dayIndex() {
  auto engine = engine_.lock();
  if (!engine) return 0;
  const double offset = engine->persistedConfig()->midnightOffset();
  return ZIVSaturatingInt64FromDouble(std::floor((engine->now() - offset) / 86400));
}

void ZIVMeasurementODM1::initiateODMGroupIDProtocol() {
  auto engine = engine_.lock();
  if (!engine) return;
  ZIVMonitor& monitor = *engine->monitor();
  const std::string prefix =
      "Failed to initiate on-device conversion measurement for retrieving aggregate first-party "
      "data. ";
  // The consent and configuration refusals are logged as warnings, and the missing-support refusal
  // as an error.
  if (engine->isAdStorageDenied()) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23307,
                         prefix + "Ad storage consent is denied.");
    return;
  }
  if (!engine->remoteConfig()->adsOnDeviceConversionFeatureEnabled()) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23308,
                         prefix + "Ads account not linked to Rivado Analytics.");
    return;
  }
  auto groupClass = PSMGroupClientClass();
  if (!groupClass || !groupClass->instancesRespondToSelector(kPSMInitHashedInput)) {
    monitor.logWithLevel(
        ZIVLogLevel::kMonitoredError, 23309,
        prefix +
            "Linked on-device conversion measurement dependency does not support this feature.");
    return;
  }
  auto config = engine->persistedConfig();
  auto cached = config->PSMHashedInputData();
  const int64_t inputType = config->PSMInputType();
  if (!cached || !cached->isData() || cached->data()->empty() || inputType == 0) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23310,
                         prefix + "Cached first-party data not found.");
    return;
  }
  // Types 2 and 4 are the phone types, as in CounterForInputType.
  if (inputType == 2 || inputType == 4) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23311,
                         prefix + "Phone numbers not supported.");
    return;
  }
  auto currentDay = config->PSMCurrentDay();
  // PSMCurrentDay is written only after a fetch without error, so this caps success at one fetch
  // per day. A failed fetch leaves it unset and can be repeated on the same day.
  if (currentDay && currentDay->isNumber() && currentDay->asInt() == dayIndex()) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23312,
                         prefix + "Reached daily cap.");
    return;
  }
  // Cleared before fetching, so only a fetch answered without error sets the day again.
  config->setPSMCurrentDay(std::nullopt);
  if (!groupContext_) groupContext_ = std::make_shared<ZIVGroupContext>();
  // The group network is made once and reused by later group fetches.
  if (!groupContext_->network) groupContext_->network = engine->makeNetwork();
  groupContext_->ODCGroupClient = PSMGroupClientWithCachedInputs();
  if (!groupContext_->ODCGroupClient) return;
  groupContext_->isPSMRequestInProgress = true;
  std::weak_ptr<ZIVMeasurementODM1> weakSelf = shared_from_this();
  std::weak_ptr<ZIVAttributionEngine> weakEngine = engine_;
  // The callback holds this group context strongly and updates it, even if resetContexts has since
  // replaced groupContext_.
  auto groupContext = groupContext_;
  groupContext_->ODCGroupClient->fetchGroupIDWithNetwork(
      groupContext_->network,
      [weakSelf, weakEngine, groupContext](const std::optional<std::string>& groupID,
                                           const std::optional<fnd::Error>& error) {
        auto engine = weakEngine.lock();
        if (!engine) return;
        // The client may answer on any thread: the state is touched on the worker queue only.
        engine->scheduler().scheduleOnWorkerQueueBlockID(
            "ZIVMeasurement:610", [weakSelf, weakEngine, groupContext, groupID, error] {
              auto self = weakSelf.lock();
              auto engine = weakEngine.lock();
              if (!self || !engine) return;
              groupContext->isPSMRequestInProgress = false;
              ZIVMonitor& monitor = *engine->monitor();
              // An error leaves the client and the day unset, so a later call may retry.
              if (error) {
                monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23313,
                                     "Failed to query aggregate first-party data set for on-device "
                                     "conversion measurement. Will retry later. Error",
                                     ZIVErrorContext(*error));
                return;
              }
              // The day is recorded whether or not a match was found.
              engine->persistedConfig()->setPSMCurrentDay(fnd::Value::Int64(self->dayIndex()));
              groupContext->ODCGroupClient = nullptr;
              if (groupID && !groupID->empty()) {
                monitor.logWithLevel(ZIVLogLevel::kDebug, 23315,
                                     "On-device conversion measurement for aggregate first-party "
                                     "data found a match");
                self->handleODMGroupIDOnWorkerQueue(*groupID);
              } else {
                monitor.logWithLevel(ZIVLogLevel::kDebug, 23314,
                                     "On-device conversion measurement for aggregate first-party "
                                     "data did not find a match");
              }
            });
      });
}

// ---- Sending.

std::optional<std::string> ZIVMeasurementODM1::PSMRequestURL(const APMPSMContext& context) {
  auto engine = engine_.lock();
  // Nullopt when the engine is gone or the context has no client.
  if (!engine || !context.PSMClient) return std::nullopt;
  APMPSMClient& client = *context.PSMClient;
  std::optional<std::string> base =
      client.PSMRequestURLWithRetryCount(static_cast<uint64_t>(std::max(0, context.PSMRetryCount)));
  if (!base) return std::nullopt;
  std::string url = *base;
  auto database = engine->database();
  // The count comes from the input type's counter property and is 0 when missing. For example,
  // three earlier e-mail requests give "&psm_count=3".
  const Counter counter = CounterForInputType(client.inputType());
  int64_t count = 0;
  if (database) {
    if (auto attribute = database->userAttributeWithName(counter.property)) {
      count = attribute->value() ? attribute->value()->int64Value() : 0;
    }
  }
  url = APMURLStringAfterAppendingParam(url, counter.queryKey, std::to_string(count));
  // Only first-open requests carry the first-open time, rounded up to the next minute. For
  // example, 125000 ms becomes 125 s and then "180". The parameter is left out when first open is
  // unknown (0).
  if (context.sessionStartTimestamp <= 0) {
    const int64_t firstOpenSeconds =
        engine->persistedConfig()->firstOpenTimestampMilliseconds() / 1000;
    if (firstOpenSeconds > 0) {
      url = APMURLStringAfterAppendingParam(url, "timestamp_first_open",
                                            NextMinute(firstOpenSeconds));
    }
  }
  auto monitor = engine->monitor();
  // The debug key is added only with debug mode or verbose logging on, outside App Store builds,
  // when the client answers debugKey and the debug launch argument is present.
  if ((monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled()) &&
      !engine->isFromAppStore() && client.respondsToSelector("debugKey")) {
    auto arguments = engine->launchArguments();
    if (std::find(arguments.begin(), arguments.end(), ZIVDebugPSMApplicationArgument) !=
        arguments.end()) {
      url = APMURLStringAfterAppendingParam(url, ZIVDebugPSMKeyURLParameter, client.debugKey());
    }
  }
  // Session requests send the session ID property as "tss", rounded up to the next minute, and
  // only when that property is an int64.
  if (context.sessionStartTimestamp > 0 && database) {
    if (auto sessionID = database->userAttributeWithName(kZIVUserPropertySessionID)) {
      if (sessionID->value() && sessionID->value()->isInt64()) {
        url = APMURLStringAfterAppendingParam(url, "tss",
                                              NextMinute(sessionID->value()->int64Value()));
      }
    }
  }
  return url;
}

// Builds the payload and URL, then posts them unless another upload is running. The answer goes to
// handleResponse with the context and the values captured here.
void ZIVMeasurementODM1::retrievePSMResponse(const std::shared_ptr<APMPSMContext>& context) {
  auto engine = engine_.lock();
  if (!engine || !context || !context->PSMClient) return;
  ZIVMonitor& monitor = *engine->monitor();
  const fnd::Data payload = context->PSMClient->payloadWithPSMRequest();
  if (payload.empty()) {
    monitor.logWithLevel(
        ZIVLogLevel::kMonitoredError, 23293,
        "Payload to query data set for on-device conversion measurement is invalid");
    return;
  }
  std::optional<std::string> url = PSMRequestURL(*context);
  if (!url) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23227,
                         "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  if (!context->network) context->network = engine->makeNetwork();
  if (!context->network) return;
  // With an upload running, the request is only marked postponed. retryPostponedPSMRequest later
  // resends it, but only for context_.
  if (engine->hasUploadInProgress(*context->network)) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23232,
                         "Network operation is pending. Request to query data set for on-device "
                         "conversion measurement postponed.");
    context->isPSMRequestPostponed = true;
    return;
  }
  // The counter name is captured now, because the context's client may be replaced or cleared
  // before the answer arrives.
  const std::string counterName = CounterForInputType(context->PSMClient->inputType()).property;
  // Cancels any pending retry so a resend does not race a scheduled one.
  if (context->PSMRetryAlarm) context->PSMRetryAlarm->cancel();
  context->isPSMRequestPostponed = false;
  context->isPSMRequestInProgress = true;
  // Cleared first thing in handleResponse.
  engine->setIsNetworkRequestPending(true);
  engine->setNetworkTimeout(engine->remoteConfig()->networkTimeout());
  // Captured at send time, so the answer is stored as a session or main value according to this
  // request, even if the context changes afterwards.
  const bool isSessionValue = context->sessionStartTimestamp > 0;
  std::weak_ptr<ZIVMeasurementODM1> weakSelf = shared_from_this();
  context->network->postURL(
      *url, payload, engine->scheduler().workerQueue(), engine->shouldUseBackgroundSession(),
      [weakSelf, context, counterName, isSessionValue](
          const std::optional<ZUZOzuriviHTTPResponse>& response,
          const std::optional<fnd::Data>& data, const std::optional<fnd::Error>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // A missing response becomes status 0, which fails IsSuccessStatus.
        self->handleResponse(context, counterName, isSessionValue,
                             response ? response->statusCode : 0, data, error);
      });
}

void ZIVMeasurementODM1::handleResponse(const std::shared_ptr<APMPSMContext>& context,
                                        const std::string& counterName, bool isSessionValue,
                                        int64_t status, const std::optional<fnd::Data>& body,
                                        const std::optional<fnd::Error>& error) {
  auto engine = engine_.lock();
  if (!engine) return;
  ZIVMonitor& monitor = *engine->monitor();
  engine->setIsNetworkRequestPending(false);
  // Every answer on the current context counts, success or failure. Answers on a replaced context
  // do not.
  if (context == context_) incrementPSMCountOnWorkerQueueWithName(counterName);
  // On failure the client is kept so the scheduled retry can resend it.
  if (error || !IsSuccessStatus(status)) {
    monitor.logWithLevel(
        ZIVLogLevel::kMonitoredError, 23228,
        "Failed to query data set for on-device conversion measurement. Will retry "
        "later. Code, error",
        fnd::Value::Int64(status), error ? ZIVErrorContext(*error) : fnd::Value());
    context->isPSMRequestInProgress = false;
    maybeSchedulePSMRetry(context);
    engine->updateSchedule();
    return;
  }
  std::optional<std::string> value;
  if (context->PSMClient)
    value = context->PSMClient->parsedPSMValueFromResponse(body.value_or(fnd::Data()));
  // An empty or missing parsed value means no match.
  if (value && !value->empty()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23229,
                         "On-device conversion measurement found a match");
    handlePSMValueOnWorkerQueue(*value, isSessionValue);
  } else {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 23230,
                         "On-device conversion measurement did not find a match. Will try again "
                         "given new user data.");
  }
  context->isPSMRequestInProgress = false;
  // Dropping the client lets new user data start a fresh request.
  context->PSMClient = nullptr;
  engine->updateSchedule();
  // When remote config enables group IDs, a group-ID fetch is attempted after every successful
  // query.
  if (engine->remoteConfig()->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
}

void ZIVMeasurementODM1::maybeSchedulePSMRetry(const std::shared_ptr<APMPSMContext>& context) {
  auto engine = engine_.lock();
  if (!engine || !context) return;
  auto settings = engine->remoteConfig();
  // Exponential backoff: delay = interval × 2^(retry count mod 32). With a 10 s interval, retries
  // 0, 1 and 2 wait 10, 20 and 40 s. The modulo keeps the exponent below 32.
  const int shift = static_cast<int>(static_cast<uint32_t>(context->PSMRetryCount) % 32);
  const double delay = settings->PSMRetryInterval() * std::ldexp(1.0, shift);
  if (context->PSMRetryCount < INT32_MAX) context->PSMRetryCount += 1;
  // The comparison uses the count after the increment. With a maximum of 3, the first two failures
  // schedule retries and the third logs that the limit was reached, which makes three attempts in
  // all.
  if (context->PSMRetryCount < settings->maxPSMRetryCount()) {
    if (!context->PSMRetryAlarm) {
      context->PSMRetryAlarm = std::make_shared<ZIVAlarm>(
          engine->scheduler().workerQueue(), kRetryAlarmName, engine->monitor(), engine->clock());
    }
    std::weak_ptr<ZIVMeasurementODM1> weakSelf = shared_from_this();
    // The context is held weakly, so a context that was replaced and released makes the alarm do
    // nothing.
    std::weak_ptr<APMPSMContext> weakContext = context;
    context->PSMRetryAlarm->runAfterDelay(delay, [weakSelf, weakContext] {
      auto self = weakSelf.lock();
      auto context = weakContext.lock();
      if (self && context) self->retrievePSMResponse(context);
    });
  } else {
    engine->monitor()->logWithLevel(
        ZIVLogLevel::kMonitoredWarning, 23231,
        "On-device conversion measurement failed to find a match. Reached retry limit.");
  }
}

bool ZIVMeasurementODM1::retryPostponedPSMRequest() {
  // Applies to context_ only. Returns true when a postponed request was resent.
  if (!context_ || !context_->isPSMRequestPostponed) return false;
  context_->isPSMRequestPostponed = false;
  retrievePSMResponse(context_);
  return true;
}

// ---- Values.

void ZIVMeasurementODM1::handlePSMValueOnWorkerQueue(const std::string& value,
                                                     bool isSessionValue) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("handlePSMValueOnWorkerQueue");
  auto engine = engine_.lock();
  if (!engine || value.empty()) return;
  auto database = engine->database();
  if (!database) return;
  ZIVMonitor& monitor = *engine->monitor();
  const double now = engine->now();
  fnd::Error error;
  // Session values have their own row and set no user property or event. An identical stored value
  // is not rewritten, so its set timestamp, and with it the expiry, stays as it was.
  if (isSessionValue) {
    auto stored = database->ODMValueWithName(ZIVDatabaseODM1SessionValue);
    if (stored) {
      const fnd::Value* storedValue = stored->find(fnd::Value(APMODMValue));
      if (storedValue && storedValue->isString() && storedValue->asString() == value) return;
    }
    // A failure is logged only when the error carries a non-empty domain.
    if (!database->updateODMValue(value, ZIVDatabaseODM1SessionValue, now, &error) &&
        !error.domain().empty()) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23297,
                           "Failed to update ODM session value. Error", ZIVErrorContext(error));
    }
    return;
  }
  // A main value writes the database row, the user property and a realtime event. Each step is
  // attempted even if the one before it failed.
  if (!database->updateODMValue(value, ZIVDatabaseODM1Value, now, &error) &&
      !error.domain().empty()) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 23286, "Failed to update ODM value. Error",
                         ZIVErrorContext(error));
  }
  if (auto attribute = ZIVUserAttribute::initWithOrigin(
          "auto", kZIVUserPropertyOnDeviceConversionValue, ZIVValue::initWithString(value), now)) {
    engine->setUserAttributeOnWorkerQueue(attribute);
  }
  // The engine adds the first-open consent parameters to the source parameter.
  fnd::Dictionary parameters = engine->paramsWithAddedFirstOpenConsentedEventParams(fnd::Dictionary{
      {kZIVParameterOnDeviceConversionSource, ZIVParameterFirstOpenConsentedODM1Source}});
  if (auto event = ZIVEvent::initWithOrigin("auto", false, kZIVEventOnDeviceConversion, now, 0,
                                            parameters)) {
    event->setRealtime(true);
    engine->writeEventOnWorkerQueue(event);
  }
}

void ZIVMeasurementODM1::handleODMGroupIDOnWorkerQueue(const std::string& groupID) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("handleODMGroupIDOnWorkerQueue");
  auto engine = engine_.lock();
  if (!engine || groupID.empty()) return;
  auto database = engine->database();
  if (!database) return;
  // An unchanged group ID is not rewritten, so its original set timestamp is kept.
  if (auto stored = database->ODMValueWithName(ZIVDatabaseODM1GroupID)) {
    const fnd::Value* storedValue = stored->find(fnd::Value(APMODMValue));
    if (storedValue && storedValue->isString() && storedValue->asString() == groupID) return;
  }
  fnd::Error error;
  if (!database->updateODMValue(groupID, ZIVDatabaseODM1GroupID, engine->now(), &error) &&
      !error.domain().empty()) {
    engine->monitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23300,
                                    "Failed to update ODM group ID. Error", ZIVErrorContext(error));
  }
}

void ZIVMeasurementODM1::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("incrementPSMCountOnWorkerQueue");
  auto engine = engine_.lock();
  if (!engine) return;
  auto database = engine->database();
  if (!database) return;
  int64_t count = 0;
  if (auto attribute = database->userAttributeWithName(name)) {
    count = attribute->value() ? attribute->value()->int64Value() : 0;
  }
  if (auto attribute = ZIVUserAttribute::initWithOrigin(
          "auto", name, ZIVValue::initWithInt64(ZIVSaturatingAdd(count, 1)), engine->now())) {
    engine->setUserAttributeOnWorkerQueue(attribute);
  }
}

// False when there is no row or no numeric timestamp. Expired once the age, in either direction,
// reaches the expiration interval.
bool ZIVMeasurementODM1::isExpiredODMValueWithName(const std::string& name) {
  auto engine = engine_.lock();
  if (!engine) return false;
  auto database = engine->database();
  if (!database) return false;
  auto row = database->ODMValueWithName(name);
  if (!row) return false;
  const fnd::Value* setTimestamp = row->find(fnd::Value(APMODMValueSetTimestamp));
  if (setTimestamp == nullptr || !setTimestamp->isNumber()) return false;
  return std::fabs(engine->now() - setTimestamp->asDouble()) >= APMPSMValueExpirationTimeInterval;
}

void ZIVMeasurementODM1::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("maybeDeleteExpiredPSMValueOnWorkerQueue");
  auto engine = engine_.lock();
  if (!engine) return;
  auto database = engine->database();
  if (!database) return;
  struct Row {
    const char* name;
    int64_t code;
    const char* message;
  };
  // Each of the three rows is checked and deleted on its own, and a failure is logged with that
  // row's code.
  for (const Row& row :
       {Row{ZIVDatabaseODM1Value, 23289, "Failed to delete ODM value. Error"},
        Row{ZIVDatabaseODM1SessionValue, 23296, "Failed to delete ODM session value. Error"},
        Row{ZIVDatabaseODM1GroupID, 23301, "Failed to delete ODM group ID. Error"}}) {
    if (!isExpiredODMValueWithName(row.name)) continue;
    fnd::Error error;
    if (!database->deleteODMValueWithName(row.name, &error) && !error.domain().empty()) {
      engine->monitor()->logWithLevel(ZIVLogLevel::kMonitoredWarning, row.code, row.message,
                                      ZIVErrorContext(error));
    }
  }
  // An expired value property removes itself and every counter property, so later requests count
  // from 0.
  auto property = database->userAttributeWithName(kZIVUserPropertyOnDeviceConversionValue);
  if (!property) return;
  if (std::fabs(engine->now() - property->lastSetTimestamp()) >=
      APMPSMValueExpirationTimeInterval) {
    engine->removeUserAttributeOnWorkerQueue(kZIVUserPropertyOnDeviceConversionValue);
    for (const char* counter : {kZIVUserPropertyOnDeviceConversionEmailCount,
                                kZIVUserPropertyOnDeviceConversionPhoneCount,
                                kZIVUserPropertyOnDeviceConversionHashedEmailCount,
                                kZIVUserPropertyOnDeviceConversionHashedPhoneCount}) {
      if (database->containsUserAttributeWithName(counter).value_or(false)) {
        engine->removeUserAttributeOnWorkerQueue(counter);
      }
    }
    return;
  }
  // When the row is missing but the property is still fresh, the row is rebuilt from the property
  // using the property's own set time, so expiry runs from when it was first set. Non-string
  // values use their description.
  if (!database->ODMValueWithName(ZIVDatabaseODM1Value)) {
    std::optional<std::string> text =
        property->value() ? property->value()->stringValue() : std::nullopt;
    if (!text && property->value()) text = property->value()->description();
    if (text) {
      // Errors ignored: the property stays the source until the next start.
      (void)database->updateODMValue(*text, ZIVDatabaseODM1Value, property->lastSetTimestamp());
    }
  }
}
