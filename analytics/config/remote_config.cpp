/*
 * Keeps one app's remote measurement configuration and answers the engine from it: settings by
 * key, per-event rules, upload endpoints, consent defaults, data controls and experiment flags. A
 * configuration arrives through updateMeasurementConfig, which stores it in the database first, or
 * is read back from the database at start. parseRemoteConfigFromMeasurementConfig spreads it into
 * the caches and loads the event-editing program along the way. Numeric settings are parsed from
 * strings on first read and written back, so later reads of that key skip parsing. The instance
 * with no app ID and no database is the default one and refuses every database read and update.
 */
#include "analytics/config/remote_config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/service_url.h"
#include "analytics/proto/nano_codec.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/pixie_logger.h"
#include "analytics/script/runtime.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"

namespace {

// Settings keys that the configuration's PSM limits replace.
constexpr const char* kPSMPrefixEmailKey = "measurement.psm_prefix_email";
// Like the email key, these keys are overwritten by the PSM setting's integers after the settings
// loop. A config's own settings under these names therefore lose whenever the PSM field is
// present.
constexpr const char* kPSMPrefixPhoneKey = "measurement.psm_prefix_phone";
constexpr const char* kPSMSignInDelayKey = "measurement.psm_signin_delay";

// Never destroyed, so the installed services stay readable during static teardown. An empty slot
// means the defaults from ZIVRemoteConfigCurrentServices().
dispatch::Guarded<std::shared_ptr<const ZIVRemoteConfigServices>>& InstalledServices() {
  static auto* slot = new dispatch::Guarded<std::shared_ptr<const ZIVRemoteConfigServices>>;
  return *slot;
}

// Booleans count as numbers here. A cached true therefore passes the numeric getters as a number,
// without being parsed.
bool IsNumberValue(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

// The number as NSNumber's longLongValue reads it: a fraction is truncated, a double beyond the
// range saturates, NaN reads as 0.
int64_t Int64FromNumber(const fnd::Value& value) {
  if (value.isDouble()) {
    double d = value.asDouble();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return value.asInt();
}

// The number as intValue reads it: the low 32 bits of the 64-bit value.
int32_t Int32FromNumber(const fnd::Value& value) {
  // Going through uint64_t keeps the low 32 bits. For example, 4294967297 reads as 1 and
  // 2147483648 reads as -2147483648.
  return static_cast<int32_t>(static_cast<uint64_t>(Int64FromNumber(value)));
}

// <0, 0, >0 as a is below, equal to or above b. Integers compare exactly.
int CompareNumbers(const fnd::Value& a, const fnd::Value& b) {
  // Two non-double values compare as int64, so large integers keep full precision. If either side
  // is a double, both are compared through asDouble().
  if (!a.isDouble() && !b.isDouble()) {
    int64_t x = a.asInt();
    int64_t y = b.asInt();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = a.asDouble();
  double y = b.asDouble();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A number's text as NSNumber's stringValue gives it.
std::string StringFromNumber(const fnd::Value& value) {
  if (value.isBool()) return value.asBool() ? "1" : "0";
  if (value.isInt()) return std::to_string(value.asInt());
  double d = value.asDouble();
  // Whole doubles below 1e15 in magnitude print without a fraction, so 3.0 gives "3". Others use
  // to_chars' shortest round-trip form: 0.1 gives "0.1" and 1e20 gives "1e+20".
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), d);
  return std::string(buffer, result.ptr);
}

// A string flag value as NSString's boolValue reads it: after spaces, a sign and leading zeros,
// "Y", "y", "T", "t" or a digit 1 to 9 is true.
bool BoolFromString(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A stable hash of the string's UTF-16 units, the same on every run and every machine, so that
// an installation stays on one side of a rollout.
uint64_t StableStringHash(const std::string& string) {
  // The hash works on UTF-16 units, not UTF-8 bytes. ASCII text gives one unit per byte.
  const std::u16string text = fnd::ToUTF16(string);
  const std::u16string_view units = text;
  const uint64_t length = units.size();
  // The length both seeds the result and sets the final shift.
  uint64_t result = length;
  // Four units a step, then the rest one by one. The products are 32-bit (a unit times an
  // unsigned constant) and may wrap before they are added: that is part of the hash.
  auto mix = [&result](std::u16string_view part) {
    const size_t whole = part.size() / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
      result = result * 67503105u + part[i] * 16974593u + part[i + 1] * 66049u +
               part[i + 2] * 257u + part[i + 3];
    }
    for (size_t i = whole; i < part.size(); ++i) result = result * 257u + part[i];
  };
  // Strings of at most 96 units are hashed whole. Longer ones mix only three 32-unit windows: for
  // 200 units these are units 0–31, 84–115 and 168–199. Changes outside those windows leave the
  // hash unchanged.
  if (length <= 96) {
    mix(units);
  } else {
    mix(units.substr(0, 32));
    mix(units.substr((length >> 1) - 16, 32));
    mix(units.substr(length - 32, 32));
  }
  // The shift is the low five bits of the length, so a 40-unit string shifts by 8. Overflow wraps
  // modulo 2^64.
  return result + (result << (length & 31));
}

// True for an absolute URL: a scheme, "://", a host, and no spaces or control characters.
bool IsAbsoluteURL(const std::string& text) {
  size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  size_t hostStart = colon + 3;
  if (hostStart >= text.size() || text[hostStart] == '/' || text[hostStart] == '?' ||
      text[hostStart] == '#') {
    return false;
  }
  // The whole string is checked, scheme included. Bytes from 0x80 up pass here and are left to the
  // UTF-8 check.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return fnd::IsValidUTF8(text);
}

// A subdomain that can stand as the first labels of the upload host: letters, digits, "-" and
// inner dots.
bool IsValidSubdomain(const std::string& text) {
  // Empty subdomains and those with a leading or trailing dot are refused. That makes text[i - 1]
  // below valid, because a dot at index 0 never gets there.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (text[i - 1] == '.') return false;
      continue;
    }
    // "eu-west.1" passes, while "a_b", "a/b" and "a:b" fail.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Percent-encodes everything outside the URL-path character set, and "/" too, so that the app
// ID stays one path segment.
std::string PercentEncodePathSegment(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // "/", "?", "#", "%", space and every byte from 0x80 up are outside this set. For example,
    // "a/b" becomes "a%2Fb".
    bool allowed = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
                   c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                   c == '+' || c == ',' || c == '=' || c == ':' || c == '@';
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte, including each byte of a multi-byte UTF-8 character, becomes "%" followed by
      // two uppercase hex digits.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A header value that cannot break out of its header line.
bool IsSafeHeaderValue(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

fnd::Dictionary DictionaryFromEntries(const std::vector<std::pair<std::string, std::string>>& e) {
  fnd::Dictionary out;
  for (const auto& [key, value] : e) out.set(key, value);
  return out;
}

}  // namespace

int64_t ZIVRemoteConfigServices::libraryVersion() const { return kZIVLibraryVersion; }

void ZIVRemoteConfigSetServices(std::shared_ptr<const ZIVRemoteConfigServices> services) {
  InstalledServices().set(std::move(services));
}

std::shared_ptr<const ZIVRemoteConfigServices> ZIVRemoteConfigCurrentServices() {
  // Installed services win. Otherwise a single process-wide default object answers, made on first
  // use.
  if (auto services = InstalledServices().get()) return services;
  static const auto defaults = std::make_shared<const ZIVAbsentEngineRemoteConfigServices>();
  return defaults;
}

bool ZIVRemoteConfigIsPublicEventName(std::string_view name) {
  // Names starting with "_" count as internal, and the empty name is not public either.
  return !name.empty() && name.front() != '_';
}

// ---- Construction.

ZIVRemoteConfig::ZIVRemoteConfig(std::string appID, const std::shared_ptr<ZIVDatabase>& database,
                                 std::shared_ptr<ZIVPersistedConfig> persistedConfig,
                                 std::shared_ptr<APMEManager> experimentManager,
                                 Environment environment)
    : appID_(std::move(appID)),
      database_(database),
      persistedConfig_(std::move(persistedConfig)),
      experimentManager_(std::move(experimentManager)),
      environment_(std::move(environment)),
      isDefaultInstance_(database == nullptr && appID_.empty()) {}

ZIVRemoteConfig::~ZIVRemoteConfig() = default;

const std::shared_ptr<ZIVRemoteConfig>& ZIVRemoteConfig::defaultInstance() {
  // Made once and never destroyed. With no experiment manager it registers no experiments, and
  // start() returns at the default-instance check without loading any config.
  static const std::shared_ptr<ZIVRemoteConfig>& instance =
      *new std::shared_ptr<ZIVRemoteConfig>([] {
        std::shared_ptr<ZIVRemoteConfig> config(
            new ZIVRemoteConfig(std::string(), nullptr, nullptr, nullptr, Environment{}));
        config->start(nullptr);
        return config;
      }());
  return instance;
}

std::shared_ptr<ZIVRemoteConfig> ZIVRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<ZIVDatabase>& database,
    const std::shared_ptr<APMPBMeasurementConfig>& measurementConfig,
    const std::shared_ptr<ZIVPersistedConfig>& persistedConfig,
    const std::shared_ptr<APMEManager>& experimentManager, Environment environment) {
  // Created with new and owned by a shared_ptr before start(), because start() calls
  // shared_from_this() when an experiment manager is present.
  std::shared_ptr<ZIVRemoteConfig> config(new ZIVRemoteConfig(
      appID, database, persistedConfig, experimentManager, std::move(environment)));
  config->start(measurementConfig);
  return config;
}

std::shared_ptr<ZIVRemoteConfig> ZIVRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<ZIVDatabase>& database,
    const std::shared_ptr<ZIVPersistedConfig>& persistedConfig,
    const std::shared_ptr<APMEManager>& experimentManager, Environment environment) {
  // The monitor is chosen before the checks, so a monitor given in the environment also receives
  // these construction errors.
  ZIVMonitor& log = environment.monitor ? *environment.monitor : *ZIVMonitor::sharedMonitor();
  if (appID.empty()) {
    log.logWithLevel(ZIVLogLevel::kMonitoredError, 29000,
                     "Cannot init remote configuration without valid Rivado App ID");
    return nullptr;
  }
  if (!database) {
    log.logWithLevel(ZIVLogLevel::kMonitoredError, 29001,
                     "Cannot init remote configuration without valid database");
    return nullptr;
  }
  // Only this overload refuses an empty app ID or a missing database. The overload taking a
  // measurement config builds the instance regardless.
  return initWithAppID(appID, database, std::shared_ptr<APMPBMeasurementConfig>(), persistedConfig,
                       experimentManager, std::move(environment));
}

std::shared_ptr<ZIVRemoteConfig> ZIVRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<ZIVDatabase>& database,
    const std::shared_ptr<APMEManager>& experimentManager, Environment environment) {
  return initWithAppID(appID, database, std::shared_ptr<ZIVPersistedConfig>(), experimentManager,
                       std::move(environment));
}

std::shared_ptr<ZIVRemoteConfig> ZIVRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<ZIVDatabase>& database,
    const std::shared_ptr<APMPBMeasurementConfig>& measurementConfig,
    const std::shared_ptr<APMEManager>& experimentManager, Environment environment) {
  return initWithAppID(appID, database, measurementConfig, std::shared_ptr<ZIVPersistedConfig>(),
                       experimentManager, std::move(environment));
}

void ZIVRemoteConfig::start(const std::shared_ptr<APMPBMeasurementConfig>& measurementConfig) {
  if (experimentManager_) {
    // The SDK property and client exist only with an experiment manager. If the name or the
    // registration fails, the instance simply runs without experiments.
    SDKProperty_ = APMESDKProperty::initWithName(fnd::Value(ZIVRemoteConfigExperimentSDKName));
    if (SDKProperty_) {
      SDKProperty_->setVersion(services()->libraryVersion());
      SDKProperty_->setDelegate(shared_from_this());
      experimentClient_ = experimentManager_->registerSDKProperty(SDKProperty_, fnd::Dictionary());
    }
    if (experimentClient_) experimentClient_->setDelegate(shared_from_this());
  }
  if (experimentClient_) {
    fnd::Error error;
    // A failure whose error has no domain means there was nothing to activate and is not logged.
    if (!experimentClient_->activateLatestSnapshot(&error) && !error.domain().empty()) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29023,
                             "Cannot activate stale snapshot. Error", ZIVErrorContext(error));
    }
    // Flags are cached after the activation attempt, so the first reads see the latest stored
    // snapshot when it activated.
    updateCachedExperimentFlags();
  }
  // The default instance stops here and never loads or parses a configuration.
  if (isDefaultInstance_) return;
  // A config passed in is stored to the database and then parsed. Otherwise the stored one is
  // parsed without being written back.
  if (measurementConfig) {
    updateMeasurementConfig(measurementConfig);
  } else if (auto stored = measurementConfigFromDatabase()) {
    {
      dispatch::MutexLock lock(mu_);
      measurementConfig_ = stored;
    }
    parseRemoteConfigFromMeasurementConfig(stored);
  }
}

// ---- Surroundings.

ZIVMonitor& ZIVRemoteConfig::monitor() const {
  return environment_.monitor ? *environment_.monitor : *ZIVMonitor::sharedMonitor();
}

std::shared_ptr<const ZIVRemoteConfigServices> ZIVRemoteConfig::services() const {
  return environment_.services ? environment_.services : ZIVRemoteConfigCurrentServices();
}

double ZIVRemoteConfig::now() const {
  return environment_.clock ? environment_.clock->wallTime()
                            : dispatch::Clock::current()->wallTime();
}

// ---- Configuration.

ZIVMeasurementConfigDecoding ZIVDecodeMeasurementConfig(const fnd::Data& data) {
  ZIVMeasurementConfigDecoding decoding;
  // The bound on served bytes is checked before any decoding. Past it, the result carries no
  // config and overFieldLimit is true.
  if (!nano_served_within_bound(APMPBMeasurementConfig::descriptor(), data.data(), data.size(),
                                &decoding.fields)) {
    decoding.overFieldLimit = true;
    return decoding;
  }
  decoding.config = APMPBMeasurementConfig::initWithBuffer(data);
  // When the whole message fails to decode, the programs field is split off and the rest decoded
  // alone. A config whose only bad part is a program tree thus keeps its settings, with
  // programsUnreadable true.
  if (decoding.config) return decoding;
  // The programs apart: a tree the codecs cannot take costs the programs, not the configuration.
  fnd::Data rest;
  std::vector<fnd::Data> programs;
  const auto tag = static_cast<uint32_t>(
      APMPBMeasurementConfig::descriptor().fields[APMPBMeasurementConfig::kPrograms].tag);
  // A split failure, or no programs found, means the failure lies elsewhere, and the result has no
  // config.
  if (!nano_split_field(data.data(), data.size(), tag, &rest, &programs) || programs.empty()) {
    return decoding;
  }
  decoding.config = APMPBMeasurementConfig::initWithBuffer(rest);
  // This is true only when the remainder decoded, so programsUnreadable never comes with a null
  // config.
  decoding.programsUnreadable = decoding.config != nullptr;
  return decoding;
}

bool ZIVRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& measurementConfig, bool programsUnreadable) {
  // Logged on the main thread; the update goes on.
  (void)ZIVScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29002,
                           "Cannot update the default measurement configuration");
    return false;
  }
  if (!measurementConfig) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 29003,
                           "Cannot set empty measurement config to database");
    return false;
  }
  // A config for another app is refused before anything is stored. A missing app ID reads as ""
  // and so never matches a non-empty appID_.
  if (NANOGetString(measurementConfig.get(), APMPBMeasurementConfig::kAppId).value_or("") !=
      appID_) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29004,
                           "Cannot set measurement config when Rivado App ID does not match");
    return false;
  }
  // A private copy: the caller keeps its message.
  std::shared_ptr<const APMPBMeasurementConfig> copy =
      APMPBMeasurementConfig::initWithMessageInfo(measurementConfig->messageInfo());
  if (!copy) copy = measurementConfig;
  // With the database gone, the config is still applied in memory, just not stored.
  if (auto database = database_.lock()) {
    fnd::Error error;
    fnd::Data data = copy->protoBuffer().value_or(fnd::Data());
    // Only an error with a domain aborts. A false result with an empty error goes on to apply the
    // config.
    if (!database->updateRemoteConfig(data, &error) && !error.domain().empty()) {
      monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 29005,
                             "Cannot store config into the database", ZIVErrorContext(error));
      return false;
    }
  }
  {
    // The stored message is replaced before the caches are rebuilt, so readers of the message see
    // the new config first.
    dispatch::MutexLock lock(mu_);
    measurementConfig_ = copy;
  }
  parseRemoteConfigFromMeasurementConfig(copy, programsUnreadable);
  return true;
}

std::shared_ptr<APMPBMeasurementConfig> ZIVRemoteConfig::measurementConfigFromDatabase() {
  // Logged on the main thread; the query goes on.
  (void)ZIVScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    monitor().logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 29015,
        "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  auto database = database_.lock();
  if (!database) return nullptr;
  fnd::Error error;
  auto config = database->queryMeasurementConfigWithError(&error);
  if (!config) {
    if (!error.domain().empty()) {
      // Bytes over the bound on served bytes are said aloud: an earlier build stored what this
      // one refuses to decode, and the settings are the defaults until the next fetch.
      const bool overBound =
          error.domain() == kZIVErrorDomain && error.code() == ZIVDatabase::kConfigOverFieldBound;
      monitor().logWithLevel(
          overBound ? ZIVLogLevel::kMonitoredError : ZIVLogLevel::kSilentMonitoredError, 29016,
          "Cannot retrieve configuration data from database. Error", ZIVErrorContext(error));
    } else {
      monitor().logWithLevel(ZIVLogLevel::kDebug, 29017,
                             "Configuration was not found in database. The configuration will be "
                             "fetched from the network when necessary");
    }
  }
  return config;
}

void ZIVRemoteConfig::parseRemoteConfigFromMeasurementConfig(
    const std::shared_ptr<const APMPBMeasurementConfig>& config, bool programsUnreadable) {
  // The settings are read in place: a wrapper with a copy of each would cost more than the
  // whole message.
  const NanoField* settingsField =
      config && config->messageInfo()
          ? config->messageInfo()->field(APMPBMeasurementConfig::kSettings)
          : nullptr;
  const NanoArray* settings = settingsField ? settingsField->array() : nullptr;
  if (!settings) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29012,
                           "Cannot parse empty measurement config. Using default values");
    return;
  }
  // A config for another app leaves every cache as it was, and nothing is logged.
  if (NANOGetString(config.get(), APMPBMeasurementConfig::kAppId).value_or("") != appID_) return;

  // Settings are rebuilt from scratch. A key absent from the new config loses its cached value,
  // and the next numeric read caches its default.
  settingsCache_.removeAllObjects();
  // A null items pointer counts as no settings; the cache has already been cleared by then.
  for (uint32_t i = 0; settings->items && i < settings->item_count; ++i) {
    const NanoField* item = (*settings->items)[i].get();
    const NanoMessageInfo* setting = item ? item->message() : nullptr;
    auto text = [setting](int32_t position) -> const std::optional<std::string>* {
      const NanoField* field = setting ? setting->field(position) : nullptr;
      const NanoString* string = field ? field->string() : nullptr;
      // As NANOGetString() reads it: bytes that are not UTF-8 are no text.
      return string && string->bytes && fnd::IsValidUTF8(*string->bytes) ? &string->bytes : nullptr;
    };
    const std::optional<std::string>* name = text(APMPBSetting::kName);
    const std::optional<std::string>* value = text(APMPBSetting::kValue);
    // An entry whose name or value is missing or not UTF-8 is passed as empty. cacheValue then
    // refuses it and logs 29019.
    cacheValue(value ? fnd::Value(**value) : fnd::Value(), name ? **name : std::string());
  }

  eventConfigs_.removeAllObjects();
  auto eventConfigs = NANOGetArray(config.get(), APMPBMeasurementConfig::kEventConfigs,
                                   &APMPBEventConfig::messageClass());
  for (const fnd::Value& item : eventConfigs.value_or(fnd::Array())) {
    auto eventConfig = item.recordAs<APMPBEventConfig>();
    std::string name = NANOGetString(eventConfig.get(), APMPBEventConfig::kName).value_or("");
    if (name.empty()) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 29013,
                             "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    // Rules are keyed by internal name when the services map the public name to one, else by the
    // name as given. Lookups must therefore use the internal name for mapped events.
    std::string key = services()->internalEventNameForPublicName(name).value_or(name);
    eventConfigs_.setObject(eventConfig, key);
  }

  if (NANOHasField(config.get(), APMPBMeasurementConfig::kVersion)) {
    monitor().logWithLevel(
        ZIVLogLevel::kDebug, 29014, "Successfully parsed a configuration. Version",
        fnd::Value::Int64(NANOGetInt64(config.get(), APMPBMeasurementConfig::kVersion)));
  }

  // A program that cannot be decoded is refused as one that cannot be loaded: the editing is
  // dropped, and the data controls and consent that follow keep their previous contents.
  auto programs =
      NANOGetArray(config.get(), APMPBMeasurementConfig::kPrograms, &APMPBProgram::messageClass());
  // With unreadable programs, editing is dropped and the method returns early. The PSM limits are
  // also left untouched, like the data controls and consent.
  if (programsUnreadable) {
    dropEventEditing(fnd::Error());
    return;
  }
  // A failed load also returns early. A config with no programs leaves any existing editing object
  // in place.
  if (programs && !programs->empty() && !startEventEditing(*programs)) return;

  auto dataControls = NANOGetArray(config.get(), APMPBMeasurementConfig::kDataControls,
                                   &APMPBDataControl::messageClass());
  std::vector<std::string> names;
  for (const fnd::Value& item : dataControls.value_or(fnd::Array())) {
    auto control = item.recordAs<APMPBDataControl>();
    if (auto name = NANOGetString(control.get(), APMPBDataControl::kName)) names.push_back(*name);
  }
  {
    // Core platform services are cleared here and refilled only when a consent section is present.
    dispatch::MutexLock lock(mu_);
    dataControls_ = std::move(names);
    corePlatformServices_.clear();
  }

  // The consent maps are cleared even when the new config has no consent section. In that case
  // isDMARegion_ keeps its old value.
  consentDefaults_.removeAllObjects();
  consentDelegations_.removeAllObjects();
  regionalDefaults_.removeAllObjects();
  if (auto consentConfig = NANOGetMessage<APMPBConsentConfig>(
          config.get(), APMPBMeasurementConfig::kConsentConfig)) {
    parseConsentConfig(*consentConfig);
  }

  if (auto psm =
          NANOGetMessage<APMPBPsmSetting>(config.get(), APMPBMeasurementConfig::kPsmSetting)) {
    const std::pair<int32_t, const char*> fields[] = {
        {APMPBPsmSetting::kLEmailFirstOpen, kPSMPrefixEmailKey},
        {APMPBPsmSetting::kLPhoneFirstOpen, kPSMPrefixPhoneKey},
        {APMPBPsmSetting::kMaxSignInDelayDays, kPSMSignInDelayKey},
    };
    // Only fields present in the message overwrite settings. A PSM setting holding just the
    // sign-in delay replaces that key and leaves the email and phone keys from the settings list.
    for (const auto& [position, key] : fields) {
      if (NANOHasField(psm.get(), position)) {
        settingsCache_.setObject(fnd::Value::Int32(NANOGetInt32(psm.get(), position)), key);
      }
    }
  }
}

bool ZIVRemoteConfig::startEventEditing(const fnd::Array& programs) {
  // A fresh editing object is made for each load and replaces the current one only after its
  // program loads.
  std::shared_ptr<ZIVRemoteConfigEventEditing> editing = services()->makeEventEditing();
  // Only the first program is loaded, although the debug line logs the count of all programs.
  auto program = programs.front().recordAs<APMPBProgram>();
  fnd::Error error;
  bool loaded = false;
  if (editing && program) {
    // Module callbacks hold the config weakly. After it is destroyed they answer empty rather than
    // keep it alive.
    std::weak_ptr<ZIVRemoteConfig> weakSelf = weak_from_this();
    editing->setModuleCreator(
        [weakSelf]() -> APMPValueRef {
          return APMPMakeRef<APMPKeyValueStore>(
              fnd::ToUTF16(APMPEModuleRemoteConfig),
              [weakSelf](const std::string& key) -> std::optional<std::string> {
                auto self = weakSelf.lock();
                if (!self) return std::nullopt;
                // The cache is read at call time, so the program sees values written by later
                // parses and lookups. Numbers are turned into text, for example Int 5 becomes "5".
                auto value = self->settingsCache_.objectForKey(key);
                if (!value) return std::nullopt;
                if (value->isString()) return value->asString();
                if (IsNumberValue(*value)) return StringFromNumber(*value);
                return std::nullopt;
              });
        },
        APMPEModuleRemoteConfig);
    editing->setModuleCreator(
        [weakSelf]() -> APMPValueRef {
          return APMPMakeRef<APMPObjectProvider>(
              fnd::ToUTF16(APMPEModuleAppMetadata), [weakSelf]() -> fnd::Value {
                auto self = weakSelf.lock();
                if (!self) return fnd::Value();
                auto services = self->services();
                fnd::Dictionary metadata;
                metadata.set("platform", "macos");
                metadata.set("package_name", self->environment_.bundleIdentifier
                                                 ? self->environment_.bundleIdentifier()
                                                 : fnd::Bundle::mainBundle().bundleIdentifier());
                metadata.set("zuz_version", fnd::Value::Int64(services->libraryVersion()));
                if (auto appVersion = services->identityAppVersion()) {
                  metadata.set("app_version", *appVersion);
                }
                return fnd::Value(std::move(metadata));
              });
        },
        APMPEModuleAppMetadata);
    // Copied out so the logger module does not touch this object. An unset monitor gives a logger
    // built with its own default.
    std::shared_ptr<ZIVMonitor> logMonitor = environment_.monitor;
    editing->setModuleCreator(
        [logMonitor]() -> APMPValueRef {
          auto logger = logMonitor ? std::make_shared<ZIVPixieLogger>(logMonitor)
                                   : std::make_shared<ZIVPixieLogger>();
          return APMPMakeRef<APMPMessageLogger>(std::move(logger));
        },
        APMPEModuleLogger);
    loaded = editing->loadProgram(*program, &error);
  }
  if (!loaded) {
    dropEventEditing(error);
    return false;
  }
  monitor().logWithLevel(ZIVLogLevel::kDebug, 29027,
                         "Loading Event Modification and Creation programs",
                         fnd::Value(static_cast<int64_t>(programs.size())));
  // Installed under the lock, so eventEditing() returns either the old object or the new one.
  dispatch::MutexLock lock(mu_);
  eventEditing_ = std::move(editing);
  return true;
}

void ZIVRemoteConfig::dropEventEditing(const fnd::Error& error) {
  // An error with an empty domain, as from unreadable programs or a missing editor, is logged
  // without context.
  if (!error.domain().empty()) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 29026,
                           "Failed to initiate event editing instance", ZIVErrorContext(error));
  } else {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 29026,
                           "Failed to initiate event editing instance");
  }
  dispatch::MutexLock lock(mu_);
  eventEditing_ = nullptr;
}

void ZIVRemoteConfig::parseConsentConfig(const APMPBConsentConfig& consentConfig) {
  // This is overwritten on each parse that has a consent section; reset() sets it back to true.
  isDMARegion_.store(NANOGetBool(&consentConfig, APMPBConsentConfig::kDmaRegion));

  // Entries whose type or status has no name are skipped.
  auto fillDefaults = [&consentConfig](int32_t position,
                                       RVLMutableDictionary<std::string, std::string>& target) {
    auto entries =
        NANOGetArray(&consentConfig, position, &APMPBConsentDefaultEntry::messageClass());
    for (const fnd::Value& item : entries.value_or(fnd::Array())) {
      auto entry = item.recordAs<APMPBConsentDefaultEntry>();
      std::string type = ZIVConsentTypeStringFromEnum(
          NANOGetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentType));
      std::string status = ZIVConsentStatusStringFromEnum(
          NANOGetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentStatus));
      // The map goes from consent type to status. An entry is skipped when either enum has no
      // name.
      if (!type.empty() && !status.empty()) target.setObject(status, type);
    }
  };
  fillDefaults(APMPBConsentConfig::kConsentDefaults, consentDefaults_);

  auto delegations = NANOGetArray(&consentConfig, APMPBConsentConfig::kConsentDelegations,
                                  &APMPBConsentDelegationEntry::messageClass());
  for (const fnd::Value& item : delegations.value_or(fnd::Array())) {
    auto entry = item.recordAs<APMPBConsentDelegationEntry>();
    std::string type = ZIVConsentTypeStringFromEnum(
        NANOGetInt32(entry.get(), APMPBConsentDelegationEntry::kConsentType));
    std::string delegated = ZIVConsentTypeStringFromEnum(
        NANOGetInt32(entry.get(), APMPBConsentDelegationEntry::kDelegatedType));
    if (!type.empty() && !delegated.empty()) consentDelegations_.setObject(delegated, type);
  }

  auto services = NANOGetArray(&consentConfig, APMPBConsentConfig::kCorePlatformServices,
                               &APMPBCorePlatformServiceEntry::messageClass());
  std::set<std::string> names;
  for (const fnd::Value& item : services.value_or(fnd::Array())) {
    auto entry = item.recordAs<APMPBCorePlatformServiceEntry>();
    if (auto name = NANOGetString(entry.get(), APMPBCorePlatformServiceEntry::kService)) {
      names.insert(*name);
    }
  }
  {
    dispatch::MutexLock lock(mu_);
    corePlatformServices_ = std::move(names);
  }

  fillDefaults(APMPBConsentConfig::kRegionalDefaults, regionalDefaults_);
}

void ZIVRemoteConfig::reset() {
  settingsCache_.removeAllObjects();
  eventConfigs_.removeAllObjects();
  experimentFlags_.removeAllObjects();
  consentDefaults_.removeAllObjects();
  consentDelegations_.removeAllObjects();
  regionalDefaults_.removeAllObjects();
  // After a reset the region counts as DMA until a config says otherwise.
  isDMARegion_.store(true);
  {
    dispatch::MutexLock lock(mu_);
    dataControls_.clear();
    corePlatformServices_.clear();
    if (!isDefaultInstance_) measurementConfig_ = nullptr;
  }
  if (experimentManager_) experimentManager_->reset();
}

int64_t ZIVRemoteConfig::version() const {
  dispatch::MutexLock lock(mu_);
  if (!measurementConfig_ ||
      !NANOHasField(measurementConfig_.get(), APMPBMeasurementConfig::kVersion)) {
    // -1 means there is no config, or it has no version field. A stored version of 0 is reported
    // as 0.
    return -1;
  }
  return NANOGetInt64(measurementConfig_.get(), APMPBMeasurementConfig::kVersion);
}

std::shared_ptr<APMPBMeasurementConfig> ZIVRemoteConfig::measurementConfig() const {
  dispatch::MutexLock lock(mu_);
  if (!measurementConfig_) return nullptr;
  // A copy is made on each call, so callers cannot change the stored message. The result is null
  // if copying fails.
  return APMPBMeasurementConfig::initWithMessageInfo(measurementConfig_->messageInfo());
}

double ZIVRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  if (isDefaultInstance_) {
    monitor().logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 29008,
        "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  auto database = database_.lock();
  if (!database) return 0;
  fnd::Error error;
  std::optional<double> timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp && !error.domain().empty()) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 29009,
                           "Failed to query last configuration update timestamp. Error",
                           ZIVErrorContext(error));
  }
  // 0 stands for never updated or unknown. isExpired() then compares the cache interval with the
  // full time since the epoch.
  return timestamp.value_or(0);
}

bool ZIVRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29007,
                           "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  double last = lastRemoteConfigUpdateTimestamp();
  // fabs counts a timestamp in the future as elapsed too. A last update 10 days ahead of now is
  // expired under any cache interval up to 10 days.
  return remoteConfigCacheTimeInterval() <= std::fabs(now() - last);
}

std::optional<std::string> ZIVRemoteConfig::remoteConfigURLWithPlatform(
    const std::optional<std::string>& platform, int64_t SDKVersion, int64_t runtimeVersion) const {
  if (appID_.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29021,
                           "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  if (!platform) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29010,
                           "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  fnd::Dictionary query;
  query.set("platform", *platform);
  query.set("runtime_version", fnd::Value::Int64(runtimeVersion));
  query.set("zuz_version", fnd::Value::Int64(SDKVersion));
  // The app ID stays one encoded path segment, so "1:2/3" becomes "1:2%2F3".
  return ZIVServiceURL(std::string("https://") + ZIVRemoteConfigUploadHost + "/config/app/" +
                       PercentEncodePathSegment(appID_) + "?" + ziv_queryString(query));
}

// ---- Lookup.

void ZIVRemoteConfig::cacheValue(const fnd::Value& value, const std::string& key) const {
  // A null value or an empty key is refused. An empty string value is cached like any other.
  if (value.isNull() || key.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 29019,
                           "Cannot cache empty configuration value");
    return;
  }
  settingsCache_.setObject(value, key);
}

std::optional<fnd::Value> ZIVRemoteConfig::numberFromString(const std::string& string) {
  // [+-]digits[.digits] or [+-].digits, nothing around it.
  size_t i = 0;
  // "-12" gives Int64 -12, "+1.5" gives 1.5, ".5" gives 0.5 and "5." gives 5.0. "", "+", ".", " 1"
  // and "1e3" are all refused.
  if (i < string.size() && (string[i] == '+' || string[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i + intDigits < string.size() &&
         std::isdigit(static_cast<unsigned char>(string[i + intDigits]))) {
    ++intDigits;
  }
  size_t j = i + intDigits;
  bool hasPoint = j < string.size() && string[j] == '.';
  size_t fracDigits = 0;
  if (hasPoint) {
    while (j + 1 + fracDigits < string.size() &&
           std::isdigit(static_cast<unsigned char>(string[j + 1 + fracDigits]))) {
      ++fracDigits;
    }
  }
  size_t end = hasPoint ? j + 1 + fracDigits : j;
  if (end != string.size() || intDigits + fracDigits == 0) return std::nullopt;

  // from_chars rejects a leading "+", so it is stepped over; a "-" is passed on.
  const char* first = string.data() + (string[0] == '+' ? 1 : 0);
  const char* last = string.data() + string.size();
  if (!hasPoint) {
    int64_t integer = 0;
    auto result = std::from_chars(first, last, integer);
    // An integer too large for int64 falls through to the double parse, so "9223372036854775808"
    // becomes a double.
    if (result.ec == std::errc() && result.ptr == last) return fnd::Value::Int64(integer);
  }
  double number = 0;
  auto result = std::from_chars(first, last, number);
  // A double out of range comes back with an error and is refused, as are infinities.
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(number)) {
    return std::nullopt;
  }
  return fnd::Value(number);
}

std::optional<fnd::Value> ZIVRemoteConfig::numberFromCacheWithKey(
    const std::string& key, const fnd::Value& defaultValue,
    const std::optional<fnd::Value>& maxValue, const std::optional<fnd::Value>& minValue,
    const ConversionBlock& block) const {
  if (key.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kDebug, 29020,
                           "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  std::optional<fnd::Value> cached = settingsCache_.objectForKey(key);
  // A missing key caches and returns the default. Later reads then return that default without
  // parsing or range checks.
  if (!cached) {
    settingsCache_.setObject(defaultValue, key);
    return defaultValue;
  }
  // A number already cached is returned as is, with no conversion block and no range check. Parsed
  // strings are cached after conversion, so the block runs once per cached string.
  if (IsNumberValue(*cached)) return cached;

  std::optional<fnd::Value> result;
  if (!cached->isString()) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29018,
                           "Cannot parse number from non-string");
  } else {
    result = numberFromString(cached->asString());
  }
  // The block may produce a non-number, which then also falls back to the default.
  if (result && block) result = block(*result);
  // Bounds are inclusive. With min 0 and max 1, "1" is kept, while "2" and "-1" become the
  // default.
  if (!result || !IsNumberValue(*result) || (minValue && CompareNumbers(*result, *minValue) < 0) ||
      (maxValue && CompareNumbers(*result, *maxValue) > 0)) {
    result = defaultValue;
  }
  // The result, including a fallback default, replaces the cached string.
  settingsCache_.setObject(*result, key);
  return result;
}

double ZIVRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) const {
  auto milliseconds = [](const fnd::Value& number) -> std::optional<fnd::Value> {
    // Milliseconds become seconds, after dropping any fraction of a millisecond: "1500.9" becomes
    // 1.5. The range is checked on the seconds.
    return fnd::Value(static_cast<double>(Int64FromNumber(number)) / 1000.0);
  };
  auto number = numberFromCacheWithKey(key, fnd::Value(defaultValue), fnd::Value(maxValue),
                                       fnd::Value(minValue), milliseconds);
  return number ? number->asDouble() : 0;
}

int32_t ZIVRemoteConfig::intValueFromCacheWithKey(const std::string& key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
  auto number = numberFromCacheWithKey(key, fnd::Value::Int32(defaultValue),
                                       fnd::Value::Int32(maxValue), fnd::Value::Int32(minValue));
  return number ? Int32FromNumber(*number) : 0;
}

int64_t ZIVRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
  auto number = numberFromCacheWithKey(key, fnd::Value::Int64(defaultValue),
                                       fnd::Value::Int64(maxValue), fnd::Value::Int64(minValue));
  return number ? Int64FromNumber(*number) : 0;
}

int64_t ZIVRemoteConfig::int64ValueFromCacheWithKey(const std::string& key,
                                                    int64_t defaultValue) const {
  auto number =
      numberFromCacheWithKey(key, fnd::Value::Int64(defaultValue), std::nullopt, std::nullopt);
  return number ? Int64FromNumber(*number) : 0;
}

bool ZIVRemoteConfig::boolValueFromCacheWithKey(const std::string& key, bool defaultValue) const {
  // The result is true only when the setting reads as exactly 1. "2" is out of range and "true" is
  // not a number, so both give the default.
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

// ---- Events.

std::shared_ptr<const APMPBEventConfig> ZIVRemoteConfig::eventConfigWithName(
    const std::string& name) const {
  if (name.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 29006,
                           "Cannot find event config with empty event name");
    return nullptr;
  }
  return eventConfigs_.objectForKey(name).value_or(nullptr);
}

bool ZIVRemoteConfig::isEventBlocklisted(const std::string& name) const {
  auto rule = eventConfigWithName(name);
  // An event rule decides only when it blocklists explicitly. False or absent falls through to the
  // blanket setting for public or internal names.
  if (rule && NANOHasField(rule.get(), APMPBEventConfig::kBlocklisted) &&
      NANOGetBool(rule.get(), APMPBEventConfig::kBlocklisted)) {
    return true;
  }
  return ZIVRemoteConfigIsPublicEventName(name) ? blocklistPublic() : blocklistInternal();
}

bool ZIVRemoteConfig::isEventCustomConversion(const std::string& name) const {
  auto rule = eventConfigWithName(name);
  return rule && NANOHasField(rule.get(), APMPBEventConfig::kCustomConversion) &&
         NANOGetBool(rule.get(), APMPBEventConfig::kCustomConversion);
}

bool ZIVRemoteConfig::eventHasSamplingRate(const std::string& name) const {
  auto rule = eventConfigWithName(name);
  return rule && NANOHasField(rule.get(), APMPBEventConfig::kSamplingRate);
}

int32_t ZIVRemoteConfig::samplingRateForEvent(const std::string& name) const {
  auto rule = eventConfigWithName(name);
  if (rule && NANOHasField(rule.get(), APMPBEventConfig::kSamplingRate)) {
    int32_t rate = NANOGetInt32(rule.get(), APMPBEventConfig::kSamplingRate);
    // Rates outside the allowed range fall back to the default rate, as do events without a rate.
    if (rate >= kZIVConfigSamplingRateMin && rate <= kZIVConfigSamplingRateMax) return rate;
  }
  return kZIVConfigSamplingRate;
}

// ---- Endpoints and controls.

std::optional<std::string> ZIVRemoteConfig::uploadSubdomain() const {
  dispatch::MutexLock lock(mu_);
  if (!measurementConfig_) return std::nullopt;
  return NANOGetString(measurementConfig_.get(), APMPBMeasurementConfig::kUploadSubdomain);
}

std::string ZIVRemoteConfig::uploadURL() const {
  // The second host is used only under the SecondHost consent status.
  const std::string host = services()->appDataConsentStatus() == ZIVAppDataConsentStatusSecondHost
                               ? ZIVRemoteConfigSecondUploadHost
                               : ZIVRemoteConfigUploadHost;
  // A subdomain that is not a host label would move the upload elsewhere; it is not used.
  std::optional<std::string> subdomain = uploadSubdomain();
  if (subdomain && IsValidSubdomain(*subdomain)) {
    return ZIVServiceURL("https://" + *subdomain + "." + host + "/a");
  }
  return ZIVServiceURL("https://" + host + "/a");
}

bool ZIVRemoteConfig::SGTMUploadEnabled() const {
  // The gates run in order: the remote setting, the app's info-dictionary flag, a non-empty SGTM
  // URL, then either preview headers or the rollout.
  if (!settingValue(kZIVSettingSGTMUploadEnabled)) {
    return false;
  }
  std::optional<fnd::Value> plistValue =
      environment_.infoDictionaryValue
          ? environment_.infoDictionaryValue("RIVADO_ANALYTICS_SGTM_UPLOAD_ENABLED")
          : fnd::Bundle::mainBundle().objectForInfoDictionaryKey(
                "RIVADO_ANALYTICS_SGTM_UPLOAD_ENABLED");
  // The info-dictionary flag must be a number or bool, and true. A string value never counts.
  if (!plistValue || !IsNumberValue(*plistValue) || !plistValue->asBool()) return false;

  std::shared_ptr<APMPBSgtmSetting> sgtm;
  {
    dispatch::MutexLock lock(mu_);
    if (measurementConfig_) {
      sgtm = NANOGetMessage<APMPBSgtmSetting>(measurementConfig_.get(),
                                              APMPBMeasurementConfig::kSgtmSetting);
    }
  }
  if (!sgtm || NANOGetString(sgtm.get(), APMPBSgtmSetting::kSgtmUrl).value_or("").empty()) {
    return false;
  }
  // Preview headers bypass the rollout percentage.
  if (services()->SGTMPreviewHeaders()) return true;

  std::string appInstanceID =
      persistedConfig_ ? persistedConfig_->appInstanceID().value_or("") : std::string();
  int32_t percentage = NANOGetInt32(sgtm.get(), APMPBSgtmSetting::kTag4Value);
  // A negative rollout percentage is garbage: it reaches no installation.
  if (percentage < 0) percentage = 0;
  // Without an app instance ID, only a rollout of at least 100% applies.
  if (appInstanceID.empty() && percentage < 100) return false;
  // Each installation gets a fixed bucket from 0 to 99 from its ID. With 30%, buckets 0 to 29
  // upload. Percentages of 100 or more include every bucket, even for the empty ID.
  return StableStringHash(appInstanceID) % 100 < static_cast<uint64_t>(percentage);
}

std::optional<std::string> ZIVRemoteConfig::SGTMUploadURL() const {
  std::shared_ptr<APMPBSgtmSetting> sgtm;
  {
    dispatch::MutexLock lock(mu_);
    if (measurementConfig_) {
      sgtm = NANOGetMessage<APMPBSgtmSetting>(measurementConfig_.get(),
                                              APMPBMeasurementConfig::kSgtmSetting);
    }
  }
  if (!sgtm) return std::nullopt;
  // Under the SecondHost status, a valid URL part takes priority. An invalid part falls back to
  // the main URL.
  if (services()->appDataConsentStatus() == ZIVAppDataConsentStatusSecondHost) {
    std::optional<std::string> part = NANOGetString(sgtm.get(), APMPBSgtmSetting::kSgtmUrlPart);
    if (part && IsAbsoluteURL(*part)) return part;
  }
  std::optional<std::string> url = NANOGetString(sgtm.get(), APMPBSgtmSetting::kSgtmUrl);
  if (url && IsAbsoluteURL(*url)) return url;
  return std::nullopt;
}

std::optional<fnd::Dictionary> ZIVRemoteConfig::SGTMUploadHTTPHeaders() const {
  std::shared_ptr<APMPBSgtmSetting> sgtm;
  {
    dispatch::MutexLock lock(mu_);
    if (measurementConfig_) {
      sgtm = NANOGetMessage<APMPBSgtmSetting>(measurementConfig_.get(),
                                              APMPBMeasurementConfig::kSgtmSetting);
    }
  }
  std::string info = NANOGetString(sgtm.get(), APMPBSgtmSetting::kSgtmServerInfo).value_or("");
  // A value that could end its header line is not sent.
  if (info.empty() || !IsSafeHeaderValue(info)) return std::nullopt;
  fnd::Dictionary headers;
  headers.set("x-sgtm-server-info", info);
  return headers;
}

std::vector<std::string> ZIVRemoteConfig::dataControls() const {
  dispatch::MutexLock lock(mu_);
  return dataControls_;
}

fnd::Dictionary ZIVRemoteConfig::consentDefaults() const {
  return DictionaryFromEntries(consentDefaults_.entries());
}

fnd::Dictionary ZIVRemoteConfig::consentDelegations() const {
  return DictionaryFromEntries(consentDelegations_.entries());
}

fnd::Dictionary ZIVRemoteConfig::regionalDefaults() const {
  return DictionaryFromEntries(regionalDefaults_.entries());
}

std::set<std::string> ZIVRemoteConfig::corePlatformServices() const {
  dispatch::MutexLock lock(mu_);
  return corePlatformServices_;
}

// ---- Experiments.

std::vector<int64_t> ZIVRemoteConfig::experimentIDs() const {
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<int64_t>();
}

void ZIVRemoteConfig::updateCachedExperimentFlags() {
  if (!experimentClient_) return;
  // Only these three flags are cached. A null value leaves the previously cached value in place
  // rather than removing it.
  for (const char* flag :
       {ZIVExperimentFlagCustomerTypeEnabled, ZIVExperimentFlagPSMSessionStartEnabled,
        ZIVExperimentFlagPSMGroupIDEnabled}) {
    fnd::Value value = experimentClient_->valueForFlag(flag);
    if (!value.isNull()) experimentFlags_.setObject(value, flag);
  }
}

bool ZIVRemoteConfig::hasNewSnapshot() const {
  dispatch::MutexLock lock(mu_);
  return hasNewSnapshot_;
}

bool ZIVRemoteConfig::activateNewSnapshot() {
  // Without a pending snapshot nothing is activated and nothing is logged.
  if (!hasNewSnapshot()) return false;
  fnd::Error error;
  // On failure the pending flag stays set, so a later call tries again.
  if (!experimentClient_ || !experimentClient_->activateLatestSnapshot(&error)) {
    if (!error.domain().empty()) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29024,
                             "Cannot activate snapshot. Error", ZIVErrorContext(error));
    } else {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29024,
                             "Cannot activate snapshot. Error");
    }
    return false;
  }
  updateCachedExperimentFlags();
  dispatch::MutexLock lock(mu_);
  // The pending flag is cleared only after the flags have been refreshed.
  hasNewSnapshot_ = false;
  return true;
}

void ZIVRemoteConfig::clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& client) {
  (void)client;
  dispatch::MutexLock lock(mu_);
  // Only a successful activateNewSnapshot() clears this flag.
  hasNewSnapshot_ = true;
}

void ZIVRemoteConfig::clientDidReceiveFetchError(const std::shared_ptr<APMEClient>& client,
                                                 const fnd::Error& error) {
  (void)client;
  monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 29025,
                         "Cannot fetch experiment. Error", ZIVErrorContext(error));
}

std::optional<bool> ZIVRemoteConfig::shouldFetchExperimentsForClient(const APMEClient& client) {
  (void)client;
  auto engine = services();
  // Experiments are fetched only while the engine has a shared instance; after that, the engine's
  // enabled state decides.
  if (!engine->hasSharedInstance()) return false;
  return engine->isEnabled();
}

std::optional<APMECustomProperties> ZIVRemoteConfig::dynamicCustomPropertiesForSDKProperty(
    const APMESDKProperty& property) {
  (void)property;
  // No dynamic properties are added, so the request carries only the static ones.
  return std::nullopt;
}

std::optional<bool> ZIVRemoteConfig::experimentFlag(const std::string& name) const {
  std::optional<fnd::Value> value = experimentFlags_.objectForKey(name);
  // An uncached flag gives nullopt, which is distinct from false.
  return value ? boolFromFlagValue(*value) : std::nullopt;
}

std::optional<bool> ZIVRemoteConfig::boolFromFlagValue(const fnd::Value& value) {
  // Strings go through BoolFromString, so "yes" is true and "0" is false. Numbers go through
  // asBool(), and other kinds give nullopt.
  if (value.isString()) return BoolFromString(value.asString());
  if (IsNumberValue(value)) return value.asBool();
  return std::nullopt;
}

std::shared_ptr<ZIVRemoteConfigEventEditing> ZIVRemoteConfig::eventEditing() const {
  dispatch::MutexLock lock(mu_);
  return eventEditing_;
}
