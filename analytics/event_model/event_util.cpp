/*
 * Validates, normalises and annotates analytics event parameters, and works on both untyped
 * fnd::Dictionary and typed ZIVEvent::Parameters through overloaded helpers in the anonymous
 * namespace, so the paired public overloads share one template body. NormalizeParameters is the
 * core. It checks each key and value, collects removals and replacement values, merges them into a
 * copy, then trims the public count to the current settings' limit and records one error code.
 * Error annotations follow a first-error-wins rule: a code, a cut value and a length are added
 * only when no error key is present yet. An installable logger carries standalone error events,
 * and the ...AreNormalized predicates repeat the normaliser's checks without changing anything.
 */
#include "analytics/event_model/event_util.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event_settings.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/text.h"

namespace {

using Params = ZIVEvent::Parameters;
using V = ZIVDataTypeValidator;

constexpr const char* kEllipsis = "...";
// Error values built from parameter names are cut to the longest allowed parameter name, so a
// rejected key always fits in its own error value.
constexpr int64_t kErrorValueMaxLength = ZIVDataTypeEventParameterMaxNameLength;

// All diagnostics go through the shared monitor. The optional contexts carry extra values, such as
// a byte count or a class name.
void Log(ZIVLogLevel level, int64_t code, const std::string& message, fnd::Array contexts = {}) {
  ZIVMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts);
}

// A null pointer becomes a null fnd::Value, so Get and Put map "no value" to the dictionary's null
// rather than failing.
fnd::Value Object(const ZIVValuePtr& value) {
  return value ? fnd::Value(std::static_pointer_cast<fnd::Record>(value)) : fnd::Value();
}

// ---- Uniform access to both dictionary forms.

bool Has(const fnd::Dictionary& d, const char* key) { return d.contains(fnd::Value(key)); }
// The paired overloads let each template below run unchanged on either dictionary form; only the
// lookup and storage differ.
bool Has(const Params& p, const char* key) { return p.count(key) > 0; }
fnd::Value Get(const fnd::Dictionary& d, const char* key) { return d.get(fnd::Value(key)); }
// A missing key and a key stored with a null pointer both come back as a null Value.
fnd::Value Get(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? fnd::Value() : Object(it->second);
}
// Put overwrites any existing entry in both forms; callers that must not overwrite test with Has
// first.
void Put(fnd::Dictionary* d, const std::string& key, ZIVValuePtr value) {
  d->set(fnd::Value(key), Object(value));
}
void Put(Params* p, const std::string& key, ZIVValuePtr value) { (*p)[key] = std::move(value); }
void Erase(fnd::Dictionary* d, const fnd::Value& key) { d->erase(key); }
// Typed parameters can only hold string keys, so a non-string key cannot be present and is
// ignored.
void Erase(Params* p, const fnd::Value& key) {
  if (key.isString()) p->erase(key.asString());
}
fnd::Array Keys(const fnd::Dictionary& d) { return d.keys(); }
// Keys are copied into Values in the map's own iteration order. Trim sorts them itself, so this
// order does not matter there.
fnd::Array Keys(const Params& p) {
  fnd::Array keys;
  keys.reserve(p.size());
  for (const auto& entry : p) keys.emplace_back(entry.first);
  return keys;
}

// ---- The error value text.

std::string ErrorText(const fnd::Value& errorValue) {
  // Strings are used as they are, a null value reads "(nil)", and any other value is named by its
  // class, so an error value is always text.
  if (errorValue.isString()) return errorValue.asString();
  if (errorValue.isNull()) return "(nil)";
  return ZIVClassNameOfObject(errorValue);
}

// The first `maxLength` code points followed by "...", when the text is longer.
std::string CutText(const std::string& text, int64_t maxLength) {
  // A negative limit is clamped to zero. A non-empty text then becomes just "...".
  const size_t max = static_cast<size_t>(std::max<int64_t>(maxLength, 0));
  // Length is counted in code points. With max 5, "abcde" is returned untouched, while
  // "abcdefghij" (10 points) becomes "abcde..." (8 points).
  if (ziv_UTF32Length(text) <= max) return text;
  const size_t units = max + 3;
  const size_t bytes = units * sizeof(char32_t);
  // The allocation uses nothrow so a failure can be logged with its byte count instead of
  // throwing. For max 5 that is 8 units × 4 bytes = 32.
  std::unique_ptr<char32_t[]> buffer(new (std::nothrow) char32_t[units]);
  if (!buffer) {
    Log(ZIVLogLevel::kSilentMonitoredError, 18000, "Failed to malloc bytes for trimming. Bytes",
        {fnd::Value(static_cast<int64_t>(bytes))});
    // On allocation failure the text is cut with fnd::SubstringUTF16 at the same count, and the
    // ellipsis is still appended.
    return fnd::SubstringUTF16(text, 0, max) + kEllipsis;
  }
  const std::u32string codePoints = fnd::ToUTF32(text);
  std::copy(codePoints.begin(), codePoints.begin() + max, buffer.get());
  // The three dots fill the slots right after the kept code points, which is why the buffer holds
  // max + 3 units.
  buffer[max] = buffer[max + 1] = buffer[max + 2] = U'.';
  const std::u32string_view cut(buffer.get(), units);
  // Code units outside Unicode cannot make a string.
  const bool valid = std::all_of(cut.begin(), cut.end(), [](char32_t c) {
    // This accepts only scalar values: nothing above U+10FFFF and no surrogate in U+D800–U+DFFF.
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
  });
  if (!valid) {
    Log(ZIVLogLevel::kSilentMonitoredError, 18001, "Trimmed UTF32 string was nil");
    return fnd::SubstringUTF16(text, 0, max) + kEllipsis;
  }
  // The converted buffer is exactly max code points followed by "...", the form ErrorValueNeedsCut
  // later recognises as already cut.
  return fnd::FromUTF32(cut);
}

// ---- Shared bodies of the overloads.

template <typename D>
void AddErrorParameter(D* parameters, int64_t code) {
  // If an error code is already present it is kept, so the first recorded error wins. A null
  // pointer does nothing.
  if (!parameters || Has(*parameters, kZIVParameterError)) return;
  Put(parameters, kZIVParameterError, ZIVValue::initWithInt64(code));
}

// Adds the cut error value and, when a length source is given, its length. Nothing is added if
// either key already exists, so a value and its length are never split across two errors.
template <typename D>
void AddErrorValueAndLength(D* parameters, const fnd::Value& errorValue, int64_t maxValueLength,
                            const fnd::Value& lengthSource) {
  if (!parameters || Has(*parameters, kZIVParameterErrorValue) ||
      Has(*parameters, kZIVParameterErrorLength)) {
    return;
  }
  Put(parameters, kZIVParameterErrorValue,
      ZIVValue::initWithString(CutText(ErrorText(errorValue), maxValueLength)));
  // A null length source records the value alone, with no length key.
  if (lengthSource.isNull()) return;
  int64_t length = 0;
  // Strings are measured in code points and arrays in items. Any other non-null type records a
  // length of 0.
  if (lengthSource.isString()) {
    length = static_cast<int64_t>(ziv_UTF32Length(lengthSource.asString()));
  } else if (lengthSource.isArray()) {
    length = static_cast<int64_t>(lengthSource.array()->size());
  }
  Put(parameters, kZIVParameterErrorLength, ZIVValue::initWithInt64(length));
}

// Adds the code, value and length together, but only when none of the three keys exists yet. It
// differs from AddErrorParameter, which checks the code key alone.
template <typename D>
void AddErrorParameters(D* parameters, int64_t code, const fnd::Value& errorValue,
                        int64_t maxValueLength, const fnd::Value& lengthSource) {
  if (!parameters || Has(*parameters, kZIVParameterErrorValue) ||
      Has(*parameters, kZIVParameterErrorLength) || Has(*parameters, kZIVParameterError)) {
    return;
  }
  Put(parameters, kZIVParameterError, ZIVValue::initWithInt64(code));
  AddErrorValueAndLength(parameters, errorValue, maxValueLength, lengthSource);
}

// A key counts when it is a non-empty string that does not start with "_". When the flag is set,
// predefined ecommerce item parameters are also excluded.
bool CountsAsPublic(const fnd::Value& key, bool ignorePredefinedItemParams) {
  if (!ZIVEventUtilIsPublicName(key)) return false;
  return !(ignorePredefinedItemParams && ZIVEventUtilIsPredefinedEcommerceItemsParam(key));
}

// Counts through Keys and CountsAsPublic, so non-string and empty keys are logged and not counted.
template <typename D>
int64_t PublicCount(const D& parameters, bool ignorePredefinedItemParams) {
  int64_t count = 0;
  for (const fnd::Value& key : Keys(parameters)) {
    if (CountsAsPublic(key, ignorePredefinedItemParams)) ++count;
  }
  return count;
}

// The same over typed parameters, whose keys are strings already: no key is copied.
template <>
int64_t PublicCount(const Params& parameters, bool ignorePredefinedItemParams) {
  // Typed keys are always strings, so the not-a-string case cannot arise here. Empty names log the
  // same 18003 message as ZIVEventUtilIsPublicName.
  int64_t count = 0;
  for (const auto& [key, value] : parameters) {
    if (key.empty()) {
      Log(ZIVLogLevel::kSilentMonitoredError, 18003, "Cannot check the name. Name is empty");
      continue;
    }
    if (key[0] == '_') continue;
    if (ignorePredefinedItemParams && ZIVIsPredefinedEcommerceItemParameterInList(key)) continue;
    ++count;
  }
  return count;
}

// Removes public parameters until at most maxCount remain. Non-public keys are never removed and
// never counted.
template <typename D>
void Trim(D* parameters, int64_t maxCount, bool ignorePredefinedItemParams) {
  if (!parameters) return;
  int64_t count = PublicCount(*parameters, ignorePredefinedItemParams);
  // With the count already within the limit nothing is sorted or removed.
  if (count <= maxCount) return;
  fnd::Array keys = Keys(*parameters);
  // Keys are sorted by fnd::CanonicalCompare and removed from the end. With public keys "a", "b",
  // "c", "d" and maxCount 2, "d" and then "c" are erased.
  std::stable_sort(keys.begin(), keys.end(), [](const fnd::Value& a, const fnd::Value& b) {
    return fnd::CanonicalCompare(a.asString(), b.asString()) < 0;
  });
  // The loop stops as soon as the count reaches the limit, so keys early in the sort order
  // survive.
  for (auto it = keys.rbegin(); it != keys.rend() && count > maxCount; ++it) {
    if (!CountsAsPublic(*it, ignorePredefinedItemParams)) continue;
    Erase(parameters, *it);
    --count;
  }
}

// Any one of the screen ID, class or name keys is enough.
template <typename D>
bool HasScreenParameters(const D& parameters) {
  return Has(parameters, kZIVParameterScreenID) || Has(parameters, kZIVParameterScreenClass) ||
         Has(parameters, kZIVParameterScreenName);
}

// Returns true when the parameters pass or need no check, and false when they are null or a check
// fails.
template <typename D>
bool ValidateConversion(D* parameters, bool requireValue) {
  if (!parameters) return false;
  // Without requireValue, an absent "value" means there is nothing to check. When requireValue is
  // set, a missing "value" fails the numeric test.
  if (!requireValue && !Has(*parameters, "value")) return true;
  int64_t code = 0;
  const char* errorName = nullptr;
  // The value is checked before the currency, so a bad value is reported with code 18 even when
  // the currency is also bad.
  if (!V::isValidNumericValue(Get(*parameters, "value"))) {
    code = 18;
    errorName = "value";
  } else if (!V::isValidCurrencyCode(Get(*parameters, "currency"))) {
    Log(ZIVLogLevel::kWarning, 18014,
        "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in "
        "the currency parameter.");
    code = 19;
    errorName = "currency";
  }
  // On failure only "value" is removed. The currency parameter stays, and the error value names
  // which of the two failed.
  if (code == 0) return true;
  Erase(parameters, fnd::Value("value"));
  // The length source is null, so no length key is added for these errors.
  AddErrorParameters(parameters, code, fnd::Value(errorName),
                     ZIVCurrentEventSettings()->maxInternalEventParameterValueLength(),
                     fnd::Value());
  return false;
}

// ---- The "_err" event's route to the facade.

dispatch::Guarded<ZIVInternalEventLogger>& InstalledLogger() {
  // The slot is allocated once and never freed, so it is still usable by code running during
  // static destruction.
  static auto* slot = new dispatch::Guarded<ZIVInternalEventLogger>;
  return *slot;
}

void LogInternalEvent(const fnd::Dictionary& parameters) {
  // A copy of the installed logger is taken through get() and then called. With no logger
  // installed, the error event is dropped silently.
  const ZIVInternalEventLogger logger = InstalledLogger().get();
  if (logger) logger("auto", kZIVEventError, parameters);
}

// Empty names are logged and treated as not matching, so the name-list tests below never see an
// empty string.
bool IsEmptyEventName(const std::string& name) {
  if (!name.empty()) return false;
  Log(ZIVLogLevel::kSilentMonitoredError, 18004, "Cannot check the event name. Name is empty");
  return true;
}

}  // namespace

// ---- The "_err" event.

void ZIVSetInternalEventLogger(ZIVInternalEventLogger logger) {
  // Installing replaces any earlier logger. Passing an empty logger turns error events off.
  InstalledLogger().set(std::move(logger));
}

void ZIVLogErrorEventWithCode(int64_t code) {
  // Code 0 means no error, so nothing is logged.
  if (code == 0) return;
  fnd::Dictionary parameters;
  parameters.set(fnd::Value(kZIVParameterError), fnd::Value::Int64(code));
  LogInternalEvent(parameters);
}

// Builds a standalone error event with a code, a cut error value and, in some cases, a length.
void ZIVLogErrorEventWithParameters(int64_t code, const fnd::Value& errorValue,
                                    int64_t maxValueLength, const fnd::Value& lengthSource) {
  if (code == 0) return;
  fnd::Dictionary parameters;
  Put(&parameters, kZIVParameterError, ZIVValue::initWithInt64(code));
  fnd::Value source;
  // The length is reported only for codes 4 and 7 or for a string longer than maxValueLength. For
  // example, code 3 with a 10-point string and limit 40 gets no length.
  if (!lengthSource.isNull() &&
      (code == 4 || code == 7 ||
       (lengthSource.isString() &&
        static_cast<int64_t>(ziv_UTF32Length(lengthSource.asString())) > maxValueLength))) {
    source = lengthSource;
  }
  // The parameters are fresh, so the first-error-wins checks always pass here.
  AddErrorValueAndLength(&parameters, errorValue, maxValueLength, source);
  LogInternalEvent(parameters);
}

// ---- Error parameters.

void ZIVAddErrorParameter(fnd::Dictionary* parameters, int64_t code) {
  // The two overloads share the template bodies above, so dictionary and typed parameters behave
  // alike.
  AddErrorParameter(parameters, code);
}
void ZIVAddErrorParameter(Params* parameters, int64_t code) { AddErrorParameter(parameters, code); }

void ZIVAddErrorParameters(fnd::Dictionary* parameters, int64_t code, const fnd::Value& errorValue,
                           int64_t maxValueLength, const fnd::Value& lengthSource) {
  AddErrorParameters(parameters, code, errorValue, maxValueLength, lengthSource);
}
void ZIVAddErrorParameters(Params* parameters, int64_t code, const fnd::Value& errorValue,
                           int64_t maxValueLength, const fnd::Value& lengthSource) {
  AddErrorParameters(parameters, code, errorValue, maxValueLength, lengthSource);
}

void ZIVAddErrorValueAndLengthParameters(fnd::Dictionary* parameters, const fnd::Value& errorValue,
                                         int64_t maxValueLength, const fnd::Value& lengthSource) {
  AddErrorValueAndLength(parameters, errorValue, maxValueLength, lengthSource);
}
void ZIVAddErrorValueAndLengthParameters(Params* parameters, const fnd::Value& errorValue,
                                         int64_t maxValueLength, const fnd::Value& lengthSource) {
  AddErrorValueAndLength(parameters, errorValue, maxValueLength, lengthSource);
}

// Maps an array validation failure to an error code: 21, 20, 17 or 22. Code 21 reports the event
// name (null when absent) as its error value. The others report the parameter name.
void ZIVAddErrorParametersForEcommerceValidationFailureCode(
    fnd::Dictionary* parameters, uint64_t failureCode, const std::string& parameterName,
    const std::optional<std::string>& eventName) {
  int64_t code = 0;
  fnd::Value errorValue(parameterName);
  switch (failureCode) {
    case kZIVDataTypeFailureArrayNotEcommerce:
      code = 21;
      errorValue = eventName ? fnd::Value(*eventName) : fnd::Value();
      break;
    case kZIVDataTypeFailureArrayName:
      code = 20;
      break;
    case kZIVDataTypeFailureArrayTooLarge:
      code = 17;
      break;
    case kZIVDataTypeFailureArrayNested:
      code = 22;
      break;
    // Failure codes outside this list add nothing.
    default:
      return;
  }
  // Like any AddErrorParameters call, this adds nothing if an error key already exists.
  AddErrorParameters(parameters, code, errorValue, kErrorValueMaxLength, fnd::Value());
}

// ---- Name tests.

bool ZIVEventUtilIsPublicName(const fnd::Value& name) {
  // Non-strings and empty strings are logged and treated as not public. Otherwise only the leading
  // "_" decides.
  if (!name.isString()) {
    Log(ZIVLogLevel::kSilentMonitoredError, 18002, "Cannot check the name. Name is not a string");
    return false;
  }
  if (name.asString().empty()) {
    Log(ZIVLogLevel::kSilentMonitoredError, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  return name.asString()[0] != '_';
}

bool ZIVEventUtilIsErrorEvent(const ZIVEvent& event) { return event.name() == kZIVParameterError; }

// Two event names always count as subscriptions. An in-app purchase counts only when its
// "subscription" parameter is the int64 1.
bool ZIVEventUtilIsSubscriptionEvent(const ZIVEvent& event) {
  const std::string& name = event.name();
  if (name == kZIVEventSubscriptionConvert || name == kZIVEventSubscriptionRenew) return true;
  if (name != kZIVEventInAppPurchase) return false;
  auto it = event.parameters().find("subscription");
  // A string "1" or a double 1.0 does not match, because isInt64 is required.
  return it != event.parameters().end() && it->second && it->second->isInt64() &&
         it->second->int64Value() == 1;
}

bool ZIVEventUtilIsValidEcommerceEventName(const std::string& name) {
  return !IsEmptyEventName(name) && ZIVIsEcommerceEventNameInList(name);
}

bool ZIVEventUtilIsConversionEventName(const std::string& name) {
  return !IsEmptyEventName(name) && ZIVIsConversionEventNameInList(name);
}

bool ZIVIsPurchaseEventName(const std::string& name) {
  return !IsEmptyEventName(name) && ZIVIsPurchaseEventNameInList(name);
}

// Non-string names are never predefined item parameters, and unlike ZIVEventUtilIsPublicName
// nothing is logged for them.
bool ZIVEventUtilIsPredefinedEcommerceItemsParam(const fnd::Value& name) {
  return name.isString() && ZIVIsPredefinedEcommerceItemParameterInList(name.asString());
}

bool ZIVEventAllowsDefaultEventParameters(const std::string& name) {
  return name != kZIVParameterError;
}

// ---- Parameters.

bool ZIVEventUtilIsValidParameterKey(const fnd::Value& key, bool isPublic,
                                     fnd::Dictionary* additions) {
  // The public name rule runs first, only for public keys, and then the internal rule. The failure
  // code comes from whichever check refused the key.
  uint64_t failure = 0;
  const bool valid = (!isPublic || V::isValidPublicEventParameterName(key, &failure)) &&
                     V::isValidInternalEventParameterName(key, &failure);
  if (valid) return true;
  // An error is recorded only if additions has none yet. Code 14 is used for a reserved name and 3
  // for any other name failure.
  if (failure != 0 && additions && !Has(*additions, kZIVParameterError)) {
    // The key's length is reported only when the key itself is longer than kErrorValueMaxLength,
    // which is also the length its cut error value is held to.
    const bool tooLong = key.isString() && static_cast<int64_t>(ziv_UTF32Length(key.asString())) >
                                               kErrorValueMaxLength;
    AddErrorParameters(additions, failure == kZIVDataTypeFailureReserved ? 14 : 3, key,
                       kErrorValueMaxLength, tooLong ? key : fnd::Value());
  }
  return false;
}

ZIVValuePtr ZIVNormalizeArrayParametersValue(const fnd::Array& array,
                                             const std::string& parameterName,
                                             const std::optional<std::string>& eventName,
                                             fnd::Dictionary* additions, bool isNested,
                                             bool isPublic, uint64_t* failureCode) {
  // Returns the normalised array, or nullptr when the array must be dropped. The failure code is
  // written out in both cases.
  uint64_t failure = 0;
  size_t count = array.size();
  // An absent event name is validated as an empty string.
  if (!V::isValidArrayParamForEvent(eventName.value_or(std::string()), parameterName,
                                    static_cast<int64_t>(array.size()), isNested, &failure)) {
    if (failureCode) *failureCode = failure;
    // Failures other than too-large drop the whole array. Too-large keeps the array, cut to its
    // first ZIVDataTypeEventParameterArrayItemsMaxSize items.
    if (failure != kZIVDataTypeFailureArrayTooLarge) return nullptr;
    // Too many items: the first ones are kept and the caller records the error.
    count = static_cast<size_t>(ZIVDataTypeEventParameterArrayItemsMaxSize);
  } else if (failureCode) {
    *failureCode = failure;
  }
  fnd::Array items;
  for (size_t index = 0; index < count; ++index) {
    const fnd::Value& item = array[index];
    // Each valid item is normalised recursively as a nested dictionary, so the item-scoped limit
    // applies to it.
    if (V::isValidArrayParamItem(item)) {
      std::optional<fnd::Dictionary> normalized = ZIVNormalizedParametersForParametersAndEventName(
          *item.dictionary(), eventName, isPublic, true);
      // An item whose normalisation returns nullopt, which happens only for an empty dictionary,
      // is dropped without an error.
      if (normalized) items.emplace_back(std::move(*normalized));
    } else {
      // An invalid item records code 4 with an indexed name such as "items[2]". The
      // first-error-wins rule keeps only the earliest one.
      AddErrorParameters(additions, 4,
                         fnd::Value(parameterName + "[" + std::to_string(index) + "]"),
                         kErrorValueMaxLength, fnd::Value());
    }
  }
  return ZIVValue::initWithArray(fnd::Value(std::move(items)));
}

namespace {

// Events of the engine's own: the listed internal names and every name starting with "_".
bool IsInternalEventName(const std::string& eventName) {
  // An empty name is never internal by the prefix rule, though the name list is still consulted.
  return ZIVInternalEventNames().contains(fnd::Value(eventName)) ||
         (!eventName.empty() && eventName[0] == '_');
}

// Whether an "_ev" text is over the internal value limit and not yet cut to it (a cut text is the
// limit's length plus the ellipsis).
bool ErrorValueNeedsCut(const std::string& text, int64_t internalLimit) {
  // With limit 100, a 104-point text needs cutting, while a 103-point text ending in "..." is
  // treated as already cut.
  const int64_t length = static_cast<int64_t>(ziv_UTF32Length(text));
  const bool alreadyCut = length == internalLimit + 3 && text.size() >= 3 &&
                          text.compare(text.size() - 3, 3, kEllipsis) == 0;
  return length > internalLimit && !alreadyCut;
}

}  // namespace

namespace {

// Whether one parameter (key and value as given) takes the public name and value rules.
using PublicRules = std::function<bool(const fnd::Value& key, const fnd::Value& input)>;

// Returns nullopt only for empty input. Otherwise it returns the merged result, or just the
// additions when every key was removed.
std::optional<fnd::Dictionary> NormalizeParameters(const fnd::Dictionary& parameters,
                                                   const std::optional<std::string>& eventName,
                                                   bool isNested, const PublicRules& publicRules) {
  if (parameters.empty()) return std::nullopt;
  const std::shared_ptr<const ZIVEventSettings> settings = ZIVCurrentEventSettings();
  const int64_t internalLimit = settings->maxInternalEventParameterValueLength();
  // An absent event name is never internal, so the internal value rule is skipped.
  const bool isInternalEvent = eventName && IsInternalEventName(*eventName);

  // Removals and additions are collected first and applied after the loop, so the dictionary being
  // iterated is never changed.
  std::vector<fnd::Value> removals;
  fnd::Dictionary additions;
  for (const auto& [key, input] : parameters) {
    uint64_t failure = 0;
    const bool isPublic = publicRules(key, input);
    if (!ZIVEventUtilIsValidParameterKey(key, isPublic, &additions)) {
      removals.push_back(key);
      continue;
    }
    // Values that are already typed were normalised before. They are not re-added, and their
    // arrays are not normalised again.
    const bool wasTyped = input.recordAs<ZIVValue>() != nullptr;
    // valueFromObject returns null for types it cannot hold. Such a parameter is removed and
    // logged with its class name.
    ZIVValuePtr value = ZIVValue::valueFromObject(input, true);
    if (!value) {
      removals.push_back(key);
      Log(ZIVLogLevel::kWarning, 18015,
          "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
          {fnd::Value(ZIVClassNameOfObject(input))});
      continue;
    }
    const std::string& name = key.asString();
    bool removed = false;
    bool cutErrorValue = false;  // The additions already hold the cut "_ev".
    // The checks are exclusive and run in order: the public value rule, the "_ev" cut, the
    // internal value rule for internal events, then array normalisation.
    if (isPublic && !V::isValidPublicEventParameterValue(Object(value), &failure)) {
      removed = true;
    } else if (name == kZIVParameterErrorValue) {
      // An over-long error value is cut, unless it already is.
      const std::string text = value->description();
      if (ErrorValueNeedsCut(text, internalLimit)) {
        // The text is both the error value and its length source. A 150-point text with limit 100
        // becomes 100 points plus "..." with length 150.
        AddErrorValueAndLength(&additions, fnd::Value(text), internalLimit, fnd::Value(text));
        cutErrorValue = true;
      }
    } else if (isInternalEvent && !V::isValidInternalEventParameterValue(Object(value), &failure)) {
      removed = true;
    } else if (value->isArray() && !wasTyped) {
      ZIVValuePtr normalized = ZIVNormalizeArrayParametersValue(
          *value->arrayValue(), name, eventName, &additions, isNested, isPublic, &failure);
      if (normalized) {
        value = normalized;
      } else {
        removed = true;
      }
    }
    if (removed) {
      removals.push_back(key);
      // A too-long value records code 4 with the key as error value and the value's string form as
      // length source, unless an error is already present.
      if (failure == kZIVDataTypeFailureTooLong && !Has(additions, kZIVParameterError)) {
        std::optional<std::string> text = value->stringValue();
        AddErrorParameters(&additions, 4, key, kErrorValueMaxLength,
                           text ? fnd::Value(*text) : fnd::Value());
      }
    }
    // Any nonzero failure on an array goes through the ecommerce mapping, which adds nothing for
    // codes it does not list.
    if (value->isArray() && failure != 0) {
      ZIVAddErrorParametersForEcommerceValidationFailureCode(&additions, failure, name, eventName);
    }
    // The converted value joins the additions, except an "_ev" that was just cut: putting the
    // whole text back would undo the cut.
    if (!removed && !wasTyped && !cutErrorValue) additions.set(key, Object(value));
  }

  // This also covers the case where removals is empty and the input has no keys, which cannot
  // happen after the empty check above.
  if (removals.size() == parameters.size()) return additions;
  fnd::Dictionary result = parameters;
  for (const fnd::Value& key : removals) result.erase(key);
  // Additions are set after removals. A converted value therefore replaces its original, and error
  // keys overwrite any same-named input.
  for (const auto& [key, value] : additions) result.set(key, value);

  if (!isNested) {
    const int64_t limit = settings->maxPublicEventParams();
    // Top-level events count every public key. Nested items ignore predefined ecommerce item
    // parameters, which do not use up the custom-parameter allowance.
    if (PublicCount(result, false) > limit) {
      Trim(&result, limit, false);
      // Trim runs before the error code is added. The error key starts with "_" in this naming
      // scheme only if kZIVParameterError does, so it is not counted here.
      AddErrorParameter(&result, 5);
      Log(ZIVLogLevel::kMonitoredError, 18017,
          "Event cannot contain more than " + std::to_string(limit) + " parameters");
    }
  } else {
    const int64_t limit = settings->maxItemScopedCustomParameters();
    if (PublicCount(result, true) > limit) {
      Trim(&result, limit, true);
      // A limit of 0 means items allow no custom parameters at all and gives code 23. Any other
      // exceeded limit gives 28.
      AddErrorParameter(&result, limit == 0 ? 23 : 28);
      Log(ZIVLogLevel::kError, 18016, "Item cannot contain custom parameters");
    }
  }
  return result;
}

}  // namespace

std::optional<fnd::Dictionary> ZIVNormalizedParametersForParametersAndEventName(
    const fnd::Dictionary& parameters, const std::optional<std::string>& eventName, bool isPublic,
    bool isNested) {
  // Every parameter gets the same public decision, whatever its key or value.
  return NormalizeParameters(parameters, eventName, isNested,
                             [isPublic](const fnd::Value&, const fnd::Value&) { return isPublic; });
}

std::optional<fnd::Dictionary> ZIVNormalizedEditedParameters(const fnd::Dictionary& parameters,
                                                             const std::string& eventName,
                                                             const fnd::Dictionary& logged) {
  const bool publicEvent = ZIVEventUtilIsPublicName(fnd::Value(eventName));
  return NormalizeParameters(
      parameters, eventName, false,
      [publicEvent, &logged](const fnd::Value& key, const fnd::Value& input) {
        // A key follows the public rules only when the event and the key are both public and the
        // value is new or changed compared with the logged event.
        if (!publicEvent || !ZIVEventUtilIsPublicName(key)) return false;
        // What the logged event held passed its own checks when it was logged (the engine's own
        // public names among them, such as "ra_safelisted").
        const fnd::Value* before = logged.find(key);
        return !(before && *before == input);
      });
}

bool ZIVParametersAreNormalized(const Params& parameters, const std::string& eventName) {
  // An empty set is normalised without reading the settings.
  if (parameters.empty()) return true;
  return ZIVParametersAreNormalized(parameters, eventName, ZIVCurrentParameterLimits());
}

ZIVParameterLimits ZIVCurrentParameterLimits() {
  const std::shared_ptr<const ZIVEventSettings> settings = ZIVCurrentEventSettings();
  // Reads the current settings once, so a caller checking many events can reuse the same limits.
  return {settings->maxInternalEventParameterValueLength(), settings->maxPublicEventParams()};
}

// Non-internal events always pass. For internal ones, the origin's code-point length must not
// exceed the internal value limit.
bool ZIVOriginParameterIsNormalized(const std::string& origin, const std::string& eventName,
                                    const ZIVParameterLimits& limits) {
  // "_o" is a valid internal name and never public: only an internal event's value limit applies.
  return !IsInternalEventName(eventName) ||
         static_cast<int64_t>(fnd::CodePointLength(origin)) <= limits.internalValueLength;
}

bool ZIVParametersAreNormalized(const Params& parameters, const std::string& eventName,
                                const ZIVParameterLimits& limits) {
  // Mirrors the normaliser above for a non-public, non-nested call, branch by branch, without
  // the validators (which log what they refuse).
  if (parameters.empty()) return true;
  const int64_t internalLimit = limits.internalValueLength;
  const bool isInternalEvent = IsInternalEventName(eventName);
  for (const auto& [name, value] : parameters) {
    // The internal parameter name rule.
    const int64_t nameLength = static_cast<int64_t>(fnd::CodePointLength(name));
    // A name must have 1 to ZIVDataTypeEventParameterMaxNameLength code points, all of the name
    // character class, which is the internal name rule.
    if (nameLength < 1 || nameLength > ZIVDataTypeEventParameterMaxNameLength ||
        !fnd::ConsistsOnlyOf(name, fnd::CharacterClass::kNameCharacter)) {
      return false;
    }
    // A null value would have been removed by the normaliser, so its presence means the parameters
    // are not normalised.
    if (!value) return false;
    if (name == kZIVParameterErrorValue) {
      // An "_ev" over the limit that is not already in the cut form would still be cut, so these
      // parameters are not normalised yet.
      if (ErrorValueNeedsCut(value->description(), internalLimit)) return false;
    } else if (isInternalEvent && value->isString()) {
      // The internal value rule: a string no longer than the limit.
      const fnd::Value& object = value->object();
      // Only string values are length-checked. Numbers and arrays pass on internal events.
      if (!object.isString() ||
          static_cast<int64_t>(fnd::CodePointLength(object.asString())) > internalLimit) {
        return false;
      }
    }
  }
  // Public keys are counted without the predefined-item exclusion, matching the top-level branch
  // of the normaliser.
  return PublicCount(parameters, false) <= limits.publicParams;
}

bool ZIVParameterViewsAreNormalized(std::span<const ZIVParameterView> parameters,
                                    const std::string& eventName,
                                    const ZIVParameterLimits& limits) {
  // The typed test above, branch by branch, over the stored form.
  if (parameters.empty()) return true;
  const bool isInternalEvent = IsInternalEventName(eventName);
  int64_t publicCount = 0;
  // Each view is checked in one pass, and the public count is kept alongside.
  for (const ZIVParameterView& parameter : parameters) {
    const int64_t nameLength = static_cast<int64_t>(fnd::CodePointLength(parameter.name));
    if (nameLength < 1 || nameLength > ZIVDataTypeEventParameterMaxNameLength ||
        !fnd::ConsistsOnlyOf(parameter.name, fnd::CharacterClass::kNameCharacter)) {
      return false;
    }
    // Any "_ev" parameter fails this test without its text being examined.
    if (parameter.name == kZIVParameterErrorValue) return false;
    // A view without text, such as a number, skips the length check.
    if (isInternalEvent && parameter.text &&
        static_cast<int64_t>(fnd::CodePointLength(*parameter.text)) > limits.internalValueLength) {
      return false;
    }
    // The name-length check above guarantees at least one character, so the index is in range.
    if (parameter.name[0] != '_') ++publicCount;
  }
  return publicCount <= limits.publicParams;
}

std::optional<fnd::Dictionary> ZIVNormalizedParametersForParameters(
    const fnd::Dictionary& parameters, bool isPublic) {
  // No event name is passed, so neither the internal-event rule nor the event-specific array rules
  // can apply.
  return ZIVNormalizedParametersForParametersAndEventName(parameters, std::nullopt, isPublic,
                                                          false);
}

int64_t ZIVEventPublicParameterCountIgnoringAllowlistedParams(const fnd::Dictionary& parameters,
                                                              bool ignorePredefinedItemParams) {
  return PublicCount(parameters, ignorePredefinedItemParams);
}
int64_t ZIVEventPublicParameterCountIgnoringAllowlistedParams(const Params& parameters,
                                                              bool ignorePredefinedItemParams) {
  return PublicCount(parameters, ignorePredefinedItemParams);
}

void ZIVEventTrimEventParameters(fnd::Dictionary* parameters, int64_t maxCount) {
  Trim(parameters, maxCount, false);
}
void ZIVEventTrimEventParameters(Params* parameters, int64_t maxCount) {
  Trim(parameters, maxCount, false);
}
void ZIVEventTrimEventParametersIgnoringAllowlistedParams(fnd::Dictionary* parameters,
                                                          int64_t maxCount,
                                                          bool ignorePredefinedItemParams) {
  Trim(parameters, maxCount, ignorePredefinedItemParams);
}
void ZIVEventTrimEventParametersIgnoringAllowlistedParams(Params* parameters, int64_t maxCount,
                                                          bool ignorePredefinedItemParams) {
  Trim(parameters, maxCount, ignorePredefinedItemParams);
}

bool ZIVHasScreenParameters(const fnd::Dictionary& parameters) {
  return HasScreenParameters(parameters);
}
bool ZIVHasScreenParameters(const Params& parameters) { return HasScreenParameters(parameters); }

fnd::Dictionary ZIVExtractScreenParameters(const fnd::Dictionary& parameters) {
  fnd::Dictionary screen;
  for (const char* key :
       {kZIVParameterScreenName, kZIVParameterScreenClass, kZIVParameterScreenID}) {
    // Only keys that are present are copied, so the result may hold zero to three entries.
    if (const fnd::Value* value = parameters.find(fnd::Value(key))) {
      screen.set(fnd::Value(key), *value);
    }
  }
  return screen;
}
Params ZIVExtractScreenParameters(const Params& parameters) {
  Params screen;
  for (const char* key :
       {kZIVParameterScreenName, kZIVParameterScreenClass, kZIVParameterScreenID}) {
    auto it = parameters.find(key);
    if (it != parameters.end()) screen[key] = it->second;
  }
  return screen;
}

// An empty input is returned as it is. Otherwise every key beginning with APMGADPrefix is dropped.
fnd::Dictionary ZIVParametersWithoutGADParams(const fnd::Dictionary& parameters) {
  if (parameters.empty()) return parameters;
  fnd::Dictionary kept;
  for (const auto& [key, value] : parameters) {
    // rfind at position 0 is a prefix test. Non-string keys are always kept.
    if (key.isString() && key.asString().rfind(APMGADPrefix, 0) == 0) continue;
    kept.set(key, value);
  }
  return kept;
}

bool ZIVValidateConversionEventParameters(fnd::Dictionary* parameters, bool requireValue) {
  return ValidateConversion(parameters, requireValue);
}
bool ZIVValidateConversionEventParameters(Params* parameters, bool requireValue) {
  return ValidateConversion(parameters, requireValue);
}

int64_t ZIVEventUtilNestedParamCount(const ZIVEvent* event) {
  // A null event counts as zero.
  if (!event) return 0;
  int64_t count = 0;
  for (const auto& [name, value] : event->parameters()) {
    // Every array parameter adds its item count. Two arrays of 3 and 2 items give 5, and non-array
    // values add nothing.
    if (value && value->isArray()) count += static_cast<int64_t>(value->arrayValue()->size());
  }
  return count;
}
