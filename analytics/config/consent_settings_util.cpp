/*
 * Holds the engine's consent state and the free helpers that interpret it. The helpers turn type
 * and status numbers into strings, compare statuses without regard to case, resolve
 * "eu_consent_policy" through regional defaults, and read Info.plist values as statuses. The class
 * keeps one State behind a serial queue. Writers queue asynchronous blocks through write(), and
 * readers run synchronous blocks through read() and return copies. Writers also keep a map of one
 * diagnostic digit per type up to date as sources change, and consentDiagnostics() recomputes that
 * map before it reads it.
 */
#include "analytics/config/consent_settings_util.h"

#include <charconv>
#include <map>
#include <utility>

#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"

namespace {

// Label of the serial queue the constructor creates; every access to State goes through that
// queue.
constexpr const char* kQueueLabel = "ZIVConsentSettingsUtilQueue";

// A value as "%@" prints it: a string as it is, a number in decimal.
std::string ValueText(const fnd::Value& value) {
  // Booleans print as "1" and "0", and null prints as "(null)". Any other kind falls back to the
  // value's own description().
  switch (value.kind()) {
    case fnd::Value::Kind::kString:
      return value.asString();
    case fnd::Value::Kind::kBool:
      return value.asBool() ? "1" : "0";
    case fnd::Value::Kind::kInt:
      return std::to_string(value.asInt());
    case fnd::Value::Kind::kDouble: {
      char buffer[64];
      // std::to_chars writes the shortest form that reads back to the same double, for example 0.5
      // gives "0.5". It adds no terminator, so result.ptr marks the end of the text; 64 bytes is
      // more than any double needs.
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), value.asDouble());
      return std::string(buffer, result.ptr);
    }
    case fnd::Value::Kind::kNull:
      return "(null)";
    default:
      return value.description();
  }
}

// The Boolean reading of a string: leading white space is skipped; "Y", "y", "T", "t" or a digit
// 1 to 9 (after an optional sign and zeros) read as true, everything else as false.
bool StringBoolValue(const std::string& text) {
  // Trace of "  -007": the two spaces are skipped, the '-' is skipped, the two '0's are skipped,
  // and '7' gives true. "0", "-", "no" and "" give false. The letter check comes before the sign
  // skip, so "+y" gives false.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  if (i == text.size()) return false;
  char c = text[i];
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  if (c == '+' || c == '-') ++i;
  while (i < text.size() && text[i] == '0') ++i;
  return i < text.size() && text[i] >= '1' && text[i] <= '9';
}

// The only two types to which the regional rule, and the "denied" regional fallback, apply.
bool IsRegionalType(std::string_view type) {
  return type == ZIVAdUserDataConsentType || type == ZIVAdPersonalizationConsentType;
}

// The non-null value for `key`, or null when the dictionary is unset or has no such entry.
fnd::Value Entry(const std::optional<fnd::Dictionary>& dictionary, std::string_view key) {
  // An unset dictionary acts like an empty one, so callers need not check it separately.
  if (!dictionary) return fnd::Value();
  return dictionary->get(fnd::Value(key));
}

bool HasEntry(const std::optional<fnd::Dictionary>& dictionary, std::string_view key) {
  return !Entry(dictionary, key).isNull();
}

// The diagnostic digit of a consent source.
int64_t DiagnosticDigitForSource(int64_t source) {
  // Sources 10 and 30 share digit 5. Source 100 and any unlisted number give 0.
  switch (source) {
    case ZIVConsentSourceTCF:
      return ZIVConsentDiagnosticTCF;
    case ZIVConsentSourceThirdParty:
    case ZIVConsentSourceApplication:
      return ZIVConsentDiagnosticApplicationOrThirdParty;
    case ZIVConsentSourcePlistDefaults:
      return ZIVConsentDiagnosticPlistDefaults;
    case ZIVConsentSourceRestoredAtStart:
      return ZIVConsentDiagnosticRestoredAtStart;
    default:
      return ZIVConsentDiagnosticUnknown;
  }
}

}  // namespace

// Anything outside 1 to 4 yields the empty string rather than failing.
std::string ZIVConsentTypeStringFromEnum(int64_t type) {
  switch (type) {
    case ZIVConsentTypeAdStorage:
      return ZIVAdStorageConsentType;
    case ZIVConsentTypeAnalyticsStorage:
      return ZIVAnalyticsStorageConsentType;
    case ZIVConsentTypeAdUserData:
      return ZIVAdUserDataConsentType;
    case ZIVConsentTypeAdPersonalization:
      return ZIVAdPersonalizationConsentType;
    default:
      return "";
  }
}

// Only 1 and 2 map; every other number yields "".
std::string ZIVConsentStatusStringFromEnum(int64_t status) {
  switch (status) {
    case ZIVConsentStatusGranted:
      return ZIVConsentGranted;
    case ZIVConsentStatusDenied:
      return ZIVConsentDenied;
    default:
      return "";
  }
}

// The vector is allocated once and never freed, so the returned reference stays valid even while
// other statics are destroyed at exit. Function-local static initialisation also makes the first
// call race-free.
const std::vector<std::string>& ZIVAllConsentTypes() {
  static const std::vector<std::string>* types =
      new std::vector<std::string>{ZIVAdStorageConsentType, ZIVAnalyticsStorageConsentType,
                                   ZIVAdUserDataConsentType, ZIVAdPersonalizationConsentType};
  return *types;
}

bool ZIVIsConsentSettingEqualToValue(const fnd::Value& value, std::string_view status) {
  if (!value.isString()) return false;
  // Both sides are lowered, so "DENIED" matches "denied". A null or non-string value fails the
  // check above.
  return fnd::ToLower(value.asString()) == fnd::ToLower(status);
}

bool ZIVShouldApplyRegionalConsent(std::string_view type, const fnd::Value& value) {
  // The cheap string comparison runs first; the type must also be one of the two regional types.
  return ZIVIsConsentSettingEqualToValue(value, ZIVConsentEUConsentPolicy) && IsRegionalType(type);
}

fnd::Value ZIVRegionalConsentStatusForType(std::string_view type,
                                           const std::optional<fnd::Dictionary>& regionalDefaults) {
  // A stored regional entry wins whatever its kind. For example, regional defaults
  // {"ad_user_data": "granted"} give "granted". With no entry, "ad_user_data" falls back to
  // "denied" and "ad_storage" to "granted".
  fnd::Value stored = Entry(regionalDefaults, type);
  if (!stored.isNull()) return stored;
  return fnd::Value(IsRegionalType(type) ? ZIVConsentDenied : ZIVConsentGranted);
}

std::optional<std::string> ZIVConsentStatusFromPlistValue(std::string_view type,
                                                          const fnd::Value& value) {
  // This is checked before the Boolean reading, so that "eu_consent_policy" is not read as a false
  // string. For a storage type it gives nothing rather than "denied".
  if (ZIVIsConsentSettingEqualToValue(value, ZIVConsentEUConsentPolicy)) {
    if (IsRegionalType(type)) return std::string(ZIVConsentEUConsentPolicy);
    return std::nullopt;
  }
  std::optional<bool> reading;
  // Booleans and numbers go through asBool(), and strings through StringBoolValue, so "YES" gives
  // "granted" and "0" gives "denied". Other kinds, such as arrays, give nothing.
  if (value.isBool() || value.isNumber()) {
    reading = value.asBool();
  } else if (value.isString()) {
    reading = StringBoolValue(value.asString());
  }
  if (!reading) return std::nullopt;
  return std::string(*reading ? ZIVConsentGranted : ZIVConsentDenied);
}

std::optional<std::string> ZIVConsentStatusDescription(
    std::string_view type, const std::optional<fnd::Dictionary>& consentSettings,
    const std::optional<fnd::Dictionary>& regionalDefaults) {
  // Example: settings {"ad_user_data": "eu_consent_policy"} with no regional defaults give "denied
  // (eu_consent_policy)". An explicit non-string value is printed with ValueText, so 1 gives "1".
  fnd::Value status = Entry(consentSettings, type);
  if (status.isNull()) return std::nullopt;
  if (ZIVShouldApplyRegionalConsent(type, status)) {
    return ValueText(ZIVRegionalConsentStatusForType(type, regionalDefaults)) + " (" +
           ZIVConsentEUConsentPolicy + ")";
  }
  return ValueText(status);
}

std::string ZIVConsentBitV1(const fnd::Value& value) {
  // The comparison ignores case, so "GRANTED" gives "1". An "eu_consent_policy" status is not
  // resolved here and gives "-".
  if (ZIVIsConsentSettingEqualToValue(value, ZIVConsentDenied)) return "0";
  if (ZIVIsConsentSettingEqualToValue(value, ZIVConsentGranted)) return "1";
  return "-";
}

// Everything here is touched only on the consent queue.
struct ZIVConsentSettingsUtil::State {
  // The explicit settings. Each writer except the three plain setters below changes this.
  std::optional<fnd::Dictionary> consentSettings;
  std::optional<fnd::Dictionary> defaultSettings;
  // Maps a type to the key of another type; isAdUserDataDenied() looks that key up in
  // consentSettings.
  std::optional<fnd::Dictionary> delegatedSettings;
  std::optional<fnd::Dictionary> regionalDefaults;
  // Type string to diagnostic digit; created on first need.
  std::optional<std::map<std::string, int64_t>> diagnosticSources;
  // Starts at 100, which ranks lowest of all sources.
  int64_t consentSource = ZIVConsentSourceNone;
  // setVersion() only ever stores 1 or 2.
  int64_t version = 1;

  // The raw entry, with no regional, default or delegated fallback.
  fnd::Value explicitStatus(std::string_view type) const { return Entry(consentSettings, type); }

  // The explicit status, replaced by the regional status where "eu_consent_policy" applies.
  fnd::Value effectiveExplicitStatus(std::string_view type) const {
    fnd::Value status = explicitStatus(type);
    if (ZIVShouldApplyRegionalConsent(type, status)) {
      return ZIVRegionalConsentStatusForType(type, regionalDefaults);
    }
    return status;
  }

  // Ad personalisation in force: explicit (regional defaults applied), else the default; 1 granted,
  // 0 denied.
  std::optional<int64_t> adPersonalization() const {
    fnd::Value status = effectiveExplicitStatus(ZIVAdPersonalizationConsentType);
    // The default is used only when the explicit entry is missing, and it is not resolved
    // regionally. An explicit non-string status gives nullopt without falling back to the default.
    if (status.isNull()) status = Entry(defaultSettings, ZIVAdPersonalizationConsentType);
    if (ZIVIsConsentSettingEqualToValue(status, ZIVConsentDenied)) return 0;
    if (ZIVIsConsentSettingEqualToValue(status, ZIVConsentGranted)) return 1;
    return std::nullopt;
  }

  void resetDiagnosticSources() {
    // emplace() replaces any existing map with an empty one, and the loop then sets all four types
    // to 0.
    diagnosticSources.emplace();
    for (const auto& type : ZIVAllConsentTypes()) {
      (*diagnosticSources)[type] = ZIVConsentDiagnosticUnknown;
    }
  }

  // For each type with an explicit status: when fromSource is set, it takes the current source's
  // digit, otherwise it keeps its digit; a regional status always becomes 8. For a type without
  // one: "ad_user_data" with a delegation entry becomes 2; a non-storage type with a default
  // becomes 1; any other becomes 9. A default for a "_storage" type therefore still gives 9.
  void refreshDiagnosticSources(bool fromSource) {
    if (!diagnosticSources) resetDiagnosticSources();
    for (const auto& type : ZIVAllConsentTypes()) {
      int64_t& digit = (*diagnosticSources)[type];
      fnd::Value status = explicitStatus(type);
      if (!status.isNull()) {
        // When fromSource is false, the digit that updateSettings(), fillUnsetSettings() or
        // setDiagnosticSource() recorded is kept.
        if (fromSource) digit = DiagnosticDigitForSource(consentSource);
        if (ZIVShouldApplyRegionalConsent(type, status)) {
          digit = ZIVConsentDiagnosticRegionalDefault;
        }
      } else if (type == ZIVAdUserDataConsentType && HasEntry(delegatedSettings, type)) {
        digit = ZIVConsentDiagnosticDelegated;
      } else if (HasEntry(defaultSettings, type) && !fnd::HasSuffix(type, "_storage")) {
        digit = ZIVConsentDiagnosticDefaultSettings;
      } else {
        digit = ZIVConsentDiagnosticNotSet;
      }
    }
  }

  bool isAdUserDataDenied() const {
    fnd::Value status = effectiveExplicitStatus(ZIVAdUserDataConsentType);
    if (status.isNull()) {
      // The delegated entry's value is used as a key into the explicit settings, raw and without
      // regional resolution. Example: delegation {"ad_user_data": "ad_storage"} and settings
      // {"ad_storage": "denied"} give true. If the delegated type is unset, the default decides.
      fnd::Value delegate = Entry(delegatedSettings, ZIVAdUserDataConsentType);
      if (!delegate.isNull() && consentSettings) {
        fnd::Value delegated = consentSettings->get(delegate);
        if (!delegated.isNull())
          return ZIVIsConsentSettingEqualToValue(delegated, ZIVConsentDenied);
      }
      status = Entry(defaultSettings, ZIVAdUserDataConsentType);
    }
    return ZIVIsConsentSettingEqualToValue(status, ZIVConsentDenied);
  }
};

ZIVConsentSettingsUtil& ZIVConsentSettingsUtil::sharedInstance() {
  // The instance is never destroyed, so it stays usable during exit, and static initialisation
  // makes the first call race-free.
  static ZIVConsentSettingsUtil* shared = new ZIVConsentSettingsUtil();
  return *shared;
}

ZIVConsentSettingsUtil::ZIVConsentSettingsUtil()
    : state_(std::make_shared<State>()),
      queue_(dispatch::Queue::create(kQueueLabel, dispatch::Qos::kUtility)) {}

ZIVConsentSettingsUtil::~ZIVConsentSettingsUtil() = default;

void ZIVConsentSettingsUtil::write(std::function<void(State&)> block) {
  // The block captures its own copy of state_, so the State stays alive while the block is queued.
  // The caller does not wait.
  queue_->async([state = state_, block = std::move(block)] { block(*state); });
}

template <typename Result, typename Reader>
Result ZIVConsentSettingsUtil::read(Reader&& reader) const {
  // Result must be default-constructible and assignable. Capturing by reference is sound because
  // sync() returns only after the reader has run, after every write queued before it.
  Result result{};
  queue_->sync([&] { result = reader(static_cast<const State&>(*state_)); });
  return result;
}

std::optional<fnd::Dictionary> ZIVConsentSettingsUtil::consentSettings() const {
  // Returns a copy taken on the queue, so later writes do not affect what the caller holds.
  return read<std::optional<fnd::Dictionary>>([](const State& s) { return s.consentSettings; });
}

std::optional<fnd::Dictionary> ZIVConsentSettingsUtil::defaultSettings() const {
  return read<std::optional<fnd::Dictionary>>([](const State& s) { return s.defaultSettings; });
}

std::optional<fnd::Dictionary> ZIVConsentSettingsUtil::delegatedSettings() const {
  return read<std::optional<fnd::Dictionary>>([](const State& s) { return s.delegatedSettings; });
}

std::optional<fnd::Dictionary> ZIVConsentSettingsUtil::regionalDefaults() const {
  return read<std::optional<fnd::Dictionary>>([](const State& s) { return s.regionalDefaults; });
}

int64_t ZIVConsentSettingsUtil::consentSource() const {
  return read<int64_t>([](const State& s) { return s.consentSource; });
}

int64_t ZIVConsentSettingsUtil::version() const {
  return read<int64_t>([](const State& s) { return s.version; });
}

bool ZIVConsentSettingsUtil::isAdStorageDenied() const {
  return read<bool>([](const State& s) {
    // The storage types have no regional, default or delegated fallback; only an explicit "denied"
    // in any case counts.
    return ZIVIsConsentSettingEqualToValue(s.explicitStatus(ZIVAdStorageConsentType),
                                           ZIVConsentDenied);
  });
}

bool ZIVConsentSettingsUtil::isAnalyticsStorageDenied() const {
  return read<bool>([](const State& s) {
    return ZIVIsConsentSettingEqualToValue(s.explicitStatus(ZIVAnalyticsStorageConsentType),
                                           ZIVConsentDenied);
  });
}

bool ZIVConsentSettingsUtil::isAdUserDataDenied() const {
  return read<bool>([](const State& s) { return s.isAdUserDataDenied(); });
}

std::optional<int64_t> ZIVConsentSettingsUtil::adPersonalization() const {
  return read<std::optional<int64_t>>([](const State& s) { return s.adPersonalization(); });
}

std::string ZIVConsentSettingsUtil::consentSignals() const {
  return read<std::string>([](const State& s) {
    // Example: ad_storage "granted" and analytics_storage unset give "G11-".
    return "G1" + ZIVConsentBitV1(s.explicitStatus(ZIVAdStorageConsentType)) +
           ZIVConsentBitV1(s.explicitStatus(ZIVAnalyticsStorageConsentType));
  });
}

std::string ZIVConsentSettingsUtil::consentDiagnostics() const {
  std::string result;
  // The digits are recomputed on the queue, inside the same block that reads them.
  queue_->sync([&] {
    State& s = *state_;
    s.refreshDiagnosticSources(false);
    // With no delegation and no default dictionary at all, a type without an explicit status
    // always reports 9. With nothing set at all, the result is "19999".
    const bool hasFallbacks = s.delegatedSettings.has_value() || s.defaultSettings.has_value();
    result = "1";
    for (const auto& type : ZIVAllConsentTypes()) {
      // The map exists here, because refreshDiagnosticSources() creates it if it is missing.
      int64_t digit = (*s.diagnosticSources)[type];
      if (s.explicitStatus(type).isNull() && !hasFallbacks) digit = ZIVConsentDiagnosticNotSet;
      result += std::to_string(digit);
    }
  });
  return result;
}

std::string ZIVConsentSettingsUtil::description() const {
  // Example with nothing set: "ad_storage is granted. analytics_storage is granted." The two ad
  // types appear only when they are explicitly set.
  return read<std::string>([](const State& s) {
    auto describe = [&s](const char* type) {
      return ZIVConsentStatusDescription(type, s.consentSettings, s.regionalDefaults);
    };
    std::string out;
    for (const char* type : {ZIVAdStorageConsentType, ZIVAnalyticsStorageConsentType}) {
      if (!out.empty()) out += " ";
      out += std::string(type) + " is " + describe(type).value_or(ZIVConsentGranted) + ".";
    }
    for (const char* type : {ZIVAdUserDataConsentType, ZIVAdPersonalizationConsentType}) {
      if (auto status = describe(type)) out += " " + std::string(type) + " is " + *status + ".";
    }
    return out;
  });
}

bool ZIVConsentSettingsUtil::didAdUserDataConsentChange(bool wasAdUserDataDenied) const {
  // Reads the current value in its own queued step; it does not change any state.
  return wasAdUserDataDenied != isAdUserDataDenied();
}

bool ZIVConsentSettingsUtil::isConsentSourceEqualPriority(int64_t source) const {
  const int64_t current = consentSource();
  // Example: a current source of 10 and a given source of 5 count as equal, as do 5 and 10.
  return current == source ||
         (current == ZIVConsentSourceTCF && source == ZIVConsentSourceThirdParty) ||
         (current == ZIVConsentSourceThirdParty && source == ZIVConsentSourceTCF);
}

bool ZIVConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) const {
  // The lower number ranks higher. With current 20, source 10 passes and 30 fails; 10 against a
  // current 5 passes through the equal-priority rule.
  return isConsentSourceEqualPriority(source) || consentSource() >= source;
}

void ZIVConsentSettingsUtil::setConsentSource(int64_t source) {
  write([source](State& s) {
    s.consentSource = source;
    // With fromSource set, every type with an explicit status takes the new source's digit.
    s.refreshDiagnosticSources(true);
  });
}

void ZIVConsentSettingsUtil::setVersion(int64_t version) {
  // The value is checked on the caller's thread, so an invalid version never reaches the queue.
  if (version != 1 && version != 2) return;
  write([version](State& s) { s.version = version; });
}

void ZIVConsentSettingsUtil::setConsentSettings(std::optional<fnd::Dictionary> settings) {
  write([settings = std::move(settings)](State& s) {
    s.consentSettings = settings;
    // A non-null dictionary leaves the source and the digits unchanged.
    if (!settings) {
      s.consentSource = ZIVConsentSourceNone;
      s.refreshDiagnosticSources(true);
    }
  });
}

void ZIVConsentSettingsUtil::setDefaultSettings(std::optional<fnd::Dictionary> settings) {
  // The defaults, delegations and regional defaults are only read on demand. Digits take them into
  // account at the next refresh.
  write([settings = std::move(settings)](State& s) { s.defaultSettings = settings; });
}

void ZIVConsentSettingsUtil::setDelegatedSettings(std::optional<fnd::Dictionary> settings) {
  write([settings = std::move(settings)](State& s) { s.delegatedSettings = settings; });
}

void ZIVConsentSettingsUtil::setRegionalDefaults(std::optional<fnd::Dictionary> settings) {
  write([settings = std::move(settings)](State& s) { s.regionalDefaults = settings; });
}

namespace {

fnd::Dictionary Merged(const std::optional<fnd::Dictionary>& current,
                       const fnd::Dictionary& added) {
  // Starts from a copy of the current settings, or from empty when they are unset, and entries in
  // `added` overwrite equal keys. The result is always set, so a merge turns unset settings into
  // set ones.
  fnd::Dictionary merged = current.value_or(fnd::Dictionary());
  for (const auto& [key, value] : added) merged.set(key, value);
  return merged;
}

}  // namespace

void ZIVConsentSettingsUtil::updateSettings(const fnd::Dictionary& settings) {
  write([settings](State& s) { s.consentSettings = Merged(s.consentSettings, settings); });
}

void ZIVConsentSettingsUtil::updateSettings(const fnd::Dictionary& settings,
                                            int64_t consentSource) {
  // A null function leaves `after` empty, so the final call is skipped.
  updateSettings(settings, consentSource, nullptr);
}

void ZIVConsentSettingsUtil::updateSettings(const fnd::Dictionary& settings, int64_t consentSource,
                                            std::function<void(std::optional<int64_t>)> after) {
  write([settings, consentSource, after = std::move(after)](State& s) {
    s.consentSettings = Merged(s.consentSettings, settings);
    s.consentSource = consentSource;
    if (!s.diagnosticSources) s.resetDiagnosticSources();
    // Example: source 20 gives digit 3 for every string key in `settings`. A key outside the four
    // types only adds a map entry that consentDiagnostics() never reads.
    const int64_t digit = DiagnosticDigitForSource(consentSource);
    for (const auto& [key, value] : settings) {
      // Only string keys name a consent type.
      if (key.isString()) (*s.diagnosticSources)[key.asString()] = digit;
    }
    // Runs in the same queued block as the merge, so `after` sees the merged state before any
    // later reader does.
    if (after) after(s.adPersonalization());
  });
}

void ZIVConsentSettingsUtil::setLayeredSettings(const ZIVConsentLayers& layers, int64_t source) {
  write([layers, source](State& s) {
    // Starts from unset settings and all-zero digits, so nothing from before survives.
    s.consentSettings.reset();
    s.resetDiagnosticSources();
    // Later layers override earlier ones in both value and digit. Example: ({"ad_storage":
    // "granted"}, 20) then ({"ad_storage": "denied"}, 5) give "denied" with digit 7.
    for (const auto& [settings, layerSource] : layers) {
      s.consentSettings = Merged(s.consentSettings, settings);
      const int64_t digit = DiagnosticDigitForSource(layerSource);
      for (const auto& [key, value] : settings) {
        if (key.isString()) (*s.diagnosticSources)[key.asString()] = digit;
      }
    }
    // The source is set after the layers without a refresh, so the per-layer digits stay.
    s.consentSource = source;
  });
}

void ZIVConsentSettingsUtil::fillUnsetSettings(const fnd::Dictionary& settings, int64_t source) {
  write([settings, source](State& s) {
    fnd::Dictionary added;
    for (const auto& [key, value] : settings) {
      // The explicit settings are checked when the block runs, not when the call is made. A type
      // set by an earlier queued write is therefore left as it is.
      if (!key.isString() || !s.explicitStatus(key.asString()).isNull()) continue;
      added.set(key, value);
    }
    // With nothing to add, even the digit map is left untouched.
    if (added.empty()) return;
    s.consentSettings = Merged(s.consentSettings, added);
    if (!s.diagnosticSources) s.resetDiagnosticSources();
    const int64_t digit = DiagnosticDigitForSource(source);
    for (const auto& [key, value] : added) (*s.diagnosticSources)[key.asString()] = digit;
  });
}

void ZIVConsentSettingsUtil::setDiagnosticSource(int64_t digit, const std::string& consentType) {
  // The range is checked before queueing. Any type string is accepted.
  if (digit < 0 || digit > 9) return;
  write([digit, consentType](State& s) {
    if (!s.diagnosticSources) s.resetDiagnosticSources();
    (*s.diagnosticSources)[consentType] = digit;
  });
}

void ZIVConsentSettingsUtil::updateAdPersonalizationFromNPA(std::function<NPAUpdate()> decide) {
  write([decide = std::move(decide)](State& s) {
    // decide() runs on the queue, inside the step that compares and writes.
    const NPAUpdate update = decide();
    const std::optional<int64_t> current = s.adPersonalization();
    // npa 1 means deny and a current 1 means granted. So npa 1 with current 0, or npa 0 with
    // current 1, means the state already matches, and the method returns without a write or a
    // digit change. With npa 1 and current 1, it writes "denied".
    if (update.npaValue && current && ((*update.npaValue != 0) != (*current != 0))) return;
    // A missing npa value grants ad personalisation.
    const bool disable = update.npaValue && *update.npaValue != 0;
    s.consentSettings = Merged(s.consentSettings,
                               fnd::Dictionary{{ZIVAdPersonalizationConsentType,
                                                disable ? ZIVConsentDenied : ZIVConsentGranted}});
    // The value is written above even when the digit is missing or out of range; only the digit is
    // skipped.
    if (!update.digit || *update.digit < 0 || *update.digit > 9) return;
    if (!s.diagnosticSources) s.resetDiagnosticSources();
    (*s.diagnosticSources)[ZIVAdPersonalizationConsentType] = *update.digit;
  });
}

void ZIVConsentSettingsUtil::unsetAdPersonalization() {
  write([](State& s) {
    // When there is no explicit entry, the method returns before touching the digit.
    if (!HasEntry(s.consentSettings, ZIVAdPersonalizationConsentType)) return;
    // The erase works on a copy that then replaces the stored dictionary.
    fnd::Dictionary settings = *s.consentSettings;
    settings.erase(fnd::Value(ZIVAdPersonalizationConsentType));
    s.consentSettings = std::move(settings);
    if (!s.diagnosticSources) s.resetDiagnosticSources();
    (*s.diagnosticSources)[ZIVAdPersonalizationConsentType] = ZIVConsentDiagnosticUnknown;
  });
}

void ZIVConsentSettingsUtil::clearAllSettings() {
  // Every dictionary and the source are reset, but the version is kept.
  write([](State& s) {
    s.consentSource = ZIVConsentSourceNone;
    s.consentSettings.reset();
    s.defaultSettings.reset();
    s.delegatedSettings.reset();
    s.regionalDefaults.reset();
    s.resetDiagnosticSources();
  });
}

fnd::Dictionary ZIVConsentSettingsUtil::consentSettingsFromDictionary(
    const fnd::Dictionary& dictionary) {
  fnd::Dictionary settings;
  // Keys outside the four types are dropped, and a missing type is omitted rather than stored as
  // null.
  for (const auto& type : ZIVAllConsentTypes()) {
    if (const fnd::Value* value = dictionary.find(fnd::Value(type))) settings.set(type, *value);
  }
  return settings;
}

fnd::Dictionary ZIVConsentSettingsUtil::consentSettingsFromPlist() {
  // Pairs each Info.plist key with the type it sets.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {ZIVAdStoragePlistKey, ZIVAdStorageConsentType},
      {ZIVAnalyticsStoragePlistKey, ZIVAnalyticsStorageConsentType},
      {ZIVAdUserDataPlistKey, ZIVAdUserDataConsentType},
      {ZIVAllowAdPersonalizationSignalsPlistKey, ZIVAdPersonalizationConsentType},
  };
  // Values are read from the main bundle only.
  const fnd::Bundle& bundle = fnd::Bundle::mainBundle();
  fnd::Dictionary settings;
  for (const auto& [key, type] : kKeys) {
    std::optional<fnd::Value> value = bundle.objectForInfoDictionaryKey(key);
    if (!value) continue;
    // For ad personalisation, a Boolean or number in Info.plist is ignored; only a string is read.
    // Values that map to nothing, such as "eu_consent_policy" for a storage type, are left out.
    if (std::string_view(type) == ZIVAdPersonalizationConsentType && !value->isString()) continue;
    if (auto status = ZIVConsentStatusFromPlistValue(type, *value)) settings.set(type, *status);
  }
  return settings;
}
