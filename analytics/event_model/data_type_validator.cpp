/*
 * Validates names and values before the analytics engine accepts them, using layered checks.
 * isValidString tests presence, type and code-point length; isValidInternalName adds the character
 * set; isValidPublicName adds a leading letter; the event, parameter and user property entry
 * points add reserved-name and prefix rules through CheckReserved. Value checks first require a
 * ZIVValue record via ZIVIsNonNilZIVValue, then apply string limits only to string values. Every
 * check resets the optional failure code, overwrites it on refusal and usually logs through the
 * shared monitor. No state is kept between calls, apart from reading the current event settings
 * for parameter value limits.
 */
#include "analytics/event_model/data_type_validator.h"

#include "analytics/event_model/event_settings.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/value.h"
#include "platform/foundation/text.h"

namespace {

constexpr const char* kForwardedOriginSuffix = "+gtm";
constexpr int64_t kCurrencyCodeLength = 3;

// The failure code is an optional out-parameter. Passing null skips the write, and every check
// still returns its verdict.
void SetFailure(uint64_t* failureCode, uint64_t code) {
  if (failureCode) *failureCode = code;
}

void Log(ZIVLogLevel level, int64_t code, const std::string& message, fnd::Array contexts = {}) {
  ZIVMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts);
}

// Values of events' parameters and of user properties are warnings; everything else errors.
ZIVLogLevel LevelForType(int type) {
  return type == kZIVDataTypeEventParameterValue || type == kZIVDataTypeUserPropertyValue
             ? ZIVLogLevel::kWarning
             : ZIVLogLevel::kError;
}

// Refuses a reserved name (first) or a reserved prefix, each with its own log line.
bool CheckReserved(const std::string& name, bool reservedName, int64_t reservedNameCode,
                   const char* reservedNameMessage, int64_t prefixCode, const char* prefixMessage,
                   uint64_t* failureCode) {
  if (reservedName) {
    SetFailure(failureCode, kZIVDataTypeFailureReserved);
    Log(ZIVLogLevel::kError, reservedNameCode, reservedNameMessage, {fnd::Value(name)});
    return false;
  }
  if (ZIVDataTypeValidator::hasReservedPrefixes(name)) {
    SetFailure(failureCode, kZIVDataTypeFailureReserved);
    Log(ZIVLogLevel::kError, prefixCode, prefixMessage, {fnd::Value(name)});
    return false;
  }
  return true;
}

// Limits are read from the current settings on every call, so a settings change takes effect on
// the next check.
int64_t PublicValueLimit() {
  return ZIVCurrentEventSettings()->maxPublicEventParameterValueLength();
}

int64_t InternalValueLimit() {
  return ZIVCurrentEventSettings()->maxInternalEventParameterValueLength();
}

}  // namespace

std::string ZIVPrependStringTypeName(int type, const std::string& text) {
  // Indexed by the ZIVDataType numbers 0 to 9, so this order must match that enum.
  static const char* const kNames[] = {"Event name",
                                       "Event origin",
                                       "Event parameter name",
                                       "Event parameter value",
                                       "User property name",
                                       "User property value",
                                       "Screen parameter value",
                                       "Conditional user property origin",
                                       "Conditional user property name",
                                       "Conditional user property value"};
  // Any type outside 0 to 9 gets the generic "Object" subject instead of reading past the table.
  std::string name = type >= 0 && type < 10 ? kNames[type] : "Object";
  return name + text;
}

std::string ZIVClassNameOfObject(const fnd::Value& object) {
  using Kind = fnd::Value::Kind;
  switch (object.kind()) {
    case Kind::kNull:
      return "NSNull";
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kDouble:
      return "NSNumber";
    case Kind::kString:
      return "NSString";
    case Kind::kData:
    case Kind::kInt32Array:
    case Kind::kInt64Array:
    case Kind::kFloat32Array:
    case Kind::kFloat64Array:
      return "NSData";
    case Kind::kArray:
      return "NSArray";
    case Kind::kDictionary:
      return "NSDictionary";
    case Kind::kDate:
      return "NSDate";
    case Kind::kRecord:
      // A record reports its own type name rather than a fixed Foundation name.
      return (*object.record())->typeName();
  }
  // Reached only for a kind outside the cases listed above.
  return "NSObject";
}

bool ZIVIsNonNilZIVValue(const fnd::Value& value, int type, uint64_t* failureCode) {
  // The code is reset first so that a success leaves 0 behind, even if the caller reused the
  // variable.
  SetFailure(failureCode, kZIVDataTypeFailureNone);
  if (value.isNull()) {
    SetFailure(failureCode, kZIVDataTypeFailureRequired);
    // Logged at warning level whatever the type, unlike isValidString, which chooses the level by
    // type.
    Log(ZIVLogLevel::kWarning, 13004, ZIVPrependStringTypeName(type, " cannot be nil"));
    return false;
  }
  if (!value.recordAs<ZIVValue>()) {
    SetFailure(failureCode, kZIVDataTypeFailureWrongType);
    Log(ZIVLogLevel::kWarning, 13005,
        ZIVPrependStringTypeName(type, " must be a ZIVValue instance. value"),
        {fnd::Value(ZIVClassNameOfObject(value))});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::hasReservedPrefixes(const std::string& text) {
  // The match uses rfind at position 0, which is a starts-with test and is case-sensitive. For
  // example, "ra_x" is refused, but "RA_x" and "xra_" are not.
  for (const char* prefix : {"zudiroru_", "rivado_", "ra_"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool ZIVDataTypeValidator::isValidString(const fnd::Value& object, int64_t minLength,
                                         int64_t maxLength, int type, uint64_t* failureCode) {
  // Each later step overwrites this 0 only on the path that refuses.
  SetFailure(failureCode, kZIVDataTypeFailureNone);
  const ZIVLogLevel level = LevelForType(type);
  if (object.isNull()) {
    SetFailure(failureCode, kZIVDataTypeFailureRequired);
    Log(level, 13001, ZIVPrependStringTypeName(type, " is required and can't be nil"));
    return false;
  }
  if (!object.isString()) {
    SetFailure(failureCode, kZIVDataTypeFailureWrongType);
    Log(level, 13000, ZIVPrependStringTypeName(type, " must be of type NSString"), {object});
    return false;
  }
  const std::string& text = object.asString();
  // With minLength 0, an empty string falls through and passes, because 0 is neither above
  // maxLength nor below 0. This is how empty event parameter values are accepted.
  if (text.empty() && minLength > 0) {
    SetFailure(failureCode, kZIVDataTypeFailureRequired);
    // Empty values of types 3 and 5 are refused with failure 1 but no log line.
    if (type != kZIVDataTypeEventParameterValue && type != kZIVDataTypeUserPropertyValue) {
      Log(level, 13001, ZIVPrependStringTypeName(type, " is required and can't be empty"));
    }
    return false;
  }
  // Counts code points rather than UTF-8 bytes, so "é" counts as 1 even though it takes 2 bytes.
  const int64_t length = static_cast<int64_t>(fnd::CodePointLength(text));
  // The too-long check comes before the too-short check. For example, with minimum 1 and maximum
  // 36, a 37-code-point text gets failure 2.
  if (length > maxLength) {
    SetFailure(failureCode, kZIVDataTypeFailureTooLong);
    Log(level, 13000,
        ZIVPrependStringTypeName(
            type, " is too long. The maximum supported length is " + std::to_string(maxLength)),
        {object});
    return false;
  }
  if (length < minLength) {
    SetFailure(failureCode, kZIVDataTypeFailureTooShort);
    Log(level, 13000,
        ZIVPrependStringTypeName(
            type, " is too short. The minimum supported length is " + std::to_string(minLength)),
        {object});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidInternalName(const fnd::Value& name, int64_t maxLength, int type,
                                               uint64_t* failureCode) {
  // Any earlier failure code from isValidString is kept. The minimum of 1 means an empty name
  // always refuses with failure 1.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  // This check runs only after isValidString has confirmed a string, so asString is in range here.
  if (!fnd::ConsistsOnlyOf(name.asString(), fnd::CharacterClass::kNameCharacter)) {
    SetFailure(failureCode, kZIVDataTypeFailureCharacters);
    Log(ZIVLogLevel::kError, 13002,
        ZIVPrependStringTypeName(type, " must contain only letters, numbers, or underscores"),
        {name});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidPublicName(const fnd::Value& name, int64_t maxLength, int type,
                                             uint64_t* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  const std::u32string codePoints = fnd::ToUTF32(name.asString());
  // The empty check only keeps codePoints[0] in bounds, since the name already passed a minimum
  // length of 1.
  if (codePoints.empty() || !fnd::IsInClass(codePoints[0], fnd::CharacterClass::kLetter)) {
    SetFailure(failureCode, kZIVDataTypeFailureCharacters);
    Log(ZIVLogLevel::kError, 13003, ZIVPrependStringTypeName(type, " must start with a letter"),
        {name});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidValue(const fnd::Value& value, int64_t minLength,
                                        int64_t maxLength, int type, uint64_t* failureCode) {
  if (!ZIVIsNonNilZIVValue(value, type, failureCode)) return false;
  auto typed = value.recordAs<ZIVValue>();
  // Only string values are length-checked. Numbers and other kinds pass once they are confirmed as
  // ZIVValue records.
  if (typed->isString()) {
    // The inner object is checked, so a string-typed ZIVValue follows the same order of failures
    // as a plain string.
    return isValidString(typed->object(), minLength, maxLength, type, failureCode);
  }
  return true;
}

bool ZIVDataTypeValidator::isValidPublicEventName(const fnd::Value& name, uint64_t* failureCode) {
  if (!isValidPublicName(name, ZIVDataTypeEventMaxNameLength, kZIVDataTypeEventName, failureCode)) {
    return false;
  }
  const std::string& text = name.asString();
  // "screen_view" is accepted before both reserved checks, so it passes even if it appears in the
  // internal event name table.
  if (text == "screen_view") return true;
  // A name counts as reserved when it is an internal event name with no entry in the
  // public-to-internal map. Names that are in that map stay usable publicly.
  const bool reserved = ZIVInternalEventNames().contains(name) &&
                        !ZIVInternalEventNamesByPublicEventNames().contains(name);
  return CheckReserved(text, reserved, 13006, "Event name is reserved. Ignoring event", 13007,
                       "Event name uses reserved prefix. Ignoring event", failureCode);
}

bool ZIVDataTypeValidator::isValidInternalEventName(const fnd::Value& name, uint64_t* failureCode) {
  return isValidInternalName(name, ZIVDataTypeEventMaxNameLength, kZIVDataTypeEventName,
                             failureCode);
}

bool ZIVDataTypeValidator::isValidInternalEventOrigin(const fnd::Value& origin,
                                                      uint64_t* failureCode) {
  return isValidInternalName(origin, ZIVDataTypeEventMaxOriginLength, kZIVDataTypeEventOrigin,
                             failureCode);
}

bool ZIVDataTypeValidator::isValidForwardedEventOrigin(const fnd::Value& origin,
                                                       uint64_t* failureCode) {
  SetFailure(failureCode, kZIVDataTypeFailureNone);
  // Refusals here set codes 1 and 6 without logging, unlike the other entry points.
  if (!origin.isString() || origin.asString().empty()) {
    SetFailure(failureCode, kZIVDataTypeFailureRequired);
    return false;
  }
  const std::string& text = origin.asString();
  const std::string suffix = kForwardedOriginSuffix;
  // The suffix comparison works on bytes. For example, "app+gtm" passes it and "app" is then
  // validated as an internal origin of at most 32 code points.
  if (text.size() < suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    SetFailure(failureCode, kZIVDataTypeFailureNoGTMSuffix);
    return false;
  }
  // Only the stripped prefix must be a name. "+gtm" alone becomes "" and fails with failure 1, and
  // "a+b+gtm" becomes "a+b" and fails with failure 3, because "+" is not a name character.
  return isValidInternalName(fnd::Value(text.substr(0, text.size() - suffix.size())),
                             ZIVDataTypeEventMaxOriginLength, kZIVDataTypeEventOrigin, failureCode);
}

bool ZIVDataTypeValidator::isValidPublicEventParameterName(const fnd::Value& name,
                                                           uint64_t* failureCode) {
  if (!isValidPublicName(name, ZIVDataTypeEventParameterMaxNameLength,
                         kZIVDataTypeEventParameterName, failureCode)) {
    return false;
  }
  // With the name flag false, only the prefix rule applies, and code 0 and the empty message are
  // never logged.
  return CheckReserved(name.asString(), false, 0, "", 13008,
                       "Parameter name uses reserved prefix. Ignoring parameter", failureCode);
}

bool ZIVDataTypeValidator::isValidInternalEventParameterName(const fnd::Value& name,
                                                             uint64_t* failureCode) {
  return isValidInternalName(name, ZIVDataTypeEventParameterMaxNameLength,
                             kZIVDataTypeEventParameterName, failureCode);
}

bool ZIVDataTypeValidator::isValidPublicEventParameterValue(const fnd::Value& value,
                                                            uint64_t* failureCode) {
  // The minimum of 0 allows empty string values. The maximum comes from the settings each call.
  return isValidValue(value, 0, PublicValueLimit(), kZIVDataTypeEventParameterValue, failureCode);
}

bool ZIVDataTypeValidator::isValidInternalEventParameterValue(const fnd::Value& value,
                                                              uint64_t* failureCode) {
  return isValidValue(value, 0, InternalValueLimit(), kZIVDataTypeEventParameterValue, failureCode);
}

bool ZIVDataTypeValidator::isValidArrayParamForEvent(const std::string& eventName,
                                                     const std::string& paramName,
                                                     int64_t arrayCount, bool isNestedArrayParam,
                                                     uint64_t* failureCode) {
  SetFailure(failureCode, kZIVDataTypeFailureNone);
  // The order of checks decides which failure a bad parameter gets. A nested array is refused
  // before the event or name is examined, and all four refusals share log code 13013.
  if (isNestedArrayParam) {
    SetFailure(failureCode, kZIVDataTypeFailureArrayNested);
    Log(ZIVLogLevel::kError, 13013, "Nested array parameters are not allowed. Name",
        {fnd::Value(paramName)});
    return false;
  }
  if (!ZIVIsEcommerceEventNameInList(eventName)) {
    SetFailure(failureCode, kZIVDataTypeFailureArrayNotEcommerce);
    Log(ZIVLogLevel::kError, 13013,
        "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
        {fnd::Value(eventName)});
    return false;
  }
  if (paramName != ZIVEventItemsParameterName) {
    SetFailure(failureCode, kZIVDataTypeFailureArrayName);
    Log(ZIVLogLevel::kError, 13013,
        ZIVPrependStringTypeName(kZIVDataTypeEventParameterName,
                                 std::string(" is an invalid ecommerce items. The name of array "
                                             "parameters for ecommerce should be \"") +
                                     ZIVEventItemsParameterName + "\". Invalid parameter name"),
        {fnd::Value(paramName)});
    return false;
  }
  // The limit is inclusive: 200 items pass and 201 fail with failure 12.
  if (arrayCount > ZIVDataTypeEventParameterArrayItemsMaxSize) {
    SetFailure(failureCode, kZIVDataTypeFailureArrayTooLarge);
    Log(ZIVLogLevel::kError, 13013,
        "Array parameter has too many items. The maximum number of supported items is " +
            std::to_string(ZIVDataTypeEventParameterArrayItemsMaxSize) + ". Invalid array size",
        {fnd::Value::Int64(arrayCount)});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidArrayParamItem(const fnd::Value& item, uint64_t* failureCode) {
  SetFailure(failureCode, kZIVDataTypeFailureNone);
  // Only the item's kind is checked here. Its contents are not validated.
  if (!item.isDictionary()) {
    SetFailure(failureCode, kZIVDataTypeFailureArrayItem);
    Log(ZIVLogLevel::kError, 13014, "Array param must be a dictionary. Parameters", {item});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidPublicUserAttributeName(const fnd::Value& name,
                                                          uint64_t* failureCode) {
  if (!isValidPublicName(name, ZIVDataTypeUserAttributeMaxNameLength, kZIVDataTypeUserPropertyName,
                         failureCode)) {
    return false;
  }
  // Names in the internal user property table are refused as reserved, then reserved prefixes are
  // checked.
  return CheckReserved(name.asString(), ZIVInternalUserPropertyNames().contains(name), 13009,
                       "User property name is reserved. Ignoring user property", 13010,
                       "User property name uses reserved prefix. Ignoring user property",
                       failureCode);
}

bool ZIVDataTypeValidator::isValidInternalUserAttributeName(const fnd::Value& name,
                                                            uint64_t* failureCode) {
  return isValidInternalName(name, ZIVDataTypeUserAttributeMaxNameLength,
                             kZIVDataTypeUserPropertyName, failureCode);
}

bool ZIVDataTypeValidator::isValidPublicUserAttributeValue(const fnd::Value& value,
                                                           uint64_t* failureCode) {
  // The minimum of 1 makes an empty string value a silent failure 1 here, because type 5 skips the
  // empty log line.
  return isValidValue(value, 1, ZIVDataTypeUserAttributeMaxValueLength,
                      kZIVDataTypeUserPropertyValue, failureCode);
}

bool ZIVDataTypeValidator::isValidInternalUserAttributeValue(const fnd::Value& value,
                                                             const std::string& name,
                                                             uint64_t* failureCode) {
  // The limit is chosen by exact, case-sensitive name. For example, the GBRAID property allows 256
  // code points, and any unlisted name keeps the 36 limit.
  int64_t maxLength = ZIVDataTypeUserAttributeMaxValueLength;
  if (name == kZIVUserPropertyOnDeviceConversionValue ||
      name == kZIVUserPropertyOnDeviceConversionValueAds) {
    maxLength = ZIVDataTypePSMValueMaxValueLength;
  } else if (name == kZIVUserPropertyGBRAID) {
    maxLength = ZIVDataTypeGBRAIDMaxValueLength;
  } else if (name == kZIVUserPropertyUserID) {
    maxLength = ZIVDataTypeUserIDMaxValueLength;
  }
  return isValidValue(value, 1, maxLength, kZIVDataTypeUserPropertyValue, failureCode);
}

bool ZIVDataTypeValidator::isValidScreenParameterValue(const fnd::Value& value,
                                                       uint64_t* failureCode) {
  // This takes a plain string, not a ZIVValue record, and type 6 logs its refusals at error level.
  return isValidString(value, 1, PublicValueLimit(), kZIVDataTypeScreenParameterValue, failureCode);
}

bool ZIVDataTypeValidator::isValidConditionalUserPropertyOrigin(const fnd::Value& origin,
                                                                uint64_t* failureCode) {
  return isValidInternalName(origin, ZIVDataTypeEventMaxOriginLength,
                             kZIVDataTypeConditionalUserPropertyOrigin, failureCode);
}

bool ZIVDataTypeValidator::isValidConditionalUserPropertyName(const fnd::Value& name,
                                                              uint64_t* failureCode) {
  return isValidInternalName(name, ZIVDataTypeUserAttributeMaxNameLength,
                             kZIVDataTypeConditionalUserPropertyName, failureCode);
}

bool ZIVDataTypeValidator::isValidConditionalUserPropertyValue(const fnd::Value& value,
                                                               uint64_t* failureCode) {
  // This reuses the public user property limits of 1 to 36, but under type 9, so an empty string
  // logs at error level.
  return isValidValue(value, 1, ZIVDataTypeUserAttributeMaxValueLength,
                      kZIVDataTypeConditionalUserPropertyValue, failureCode);
}

bool ZIVDataTypeValidator::isValidNumericValue(const fnd::Value& value, uint64_t* failureCode) {
  // Type 3 is passed only so that the log messages name an event parameter value.
  if (!ZIVIsNonNilZIVValue(value, kZIVDataTypeEventParameterValue, failureCode)) return false;
  auto typed = value.recordAs<ZIVValue>();
  // Only int64 and double kinds count as numbers; a numeric-looking string is refused with failure
  // 8.
  if (!typed->isInt64() && !typed->isDouble()) {
    SetFailure(failureCode, kZIVDataTypeFailureNotNumeric);
    Log(ZIVLogLevel::kWarning, 13011,
        ZIVPrependStringTypeName(kZIVDataTypeEventParameterValue,
                                 " must be specified with a numeric type. value"),
        {fnd::Value(typed->description())});
    return false;
  }
  return true;
}

bool ZIVDataTypeValidator::isValidCurrencyCode(const fnd::Value& value, uint64_t* failureCode) {
  if (!ZIVIsNonNilZIVValue(value, kZIVDataTypeEventParameterValue, failureCode)) return false;
  auto typed = value.recordAs<ZIVValue>();
  // valid stays false when stringValue yields nothing, so a non-string value is refused with
  // failure 9.
  bool valid = false;
  if (std::optional<std::string> text = typed->stringValue()) {
    const std::u16string units = fnd::ToUTF16(*text);
    // Length is measured in UTF-16 units. "USD" has 3 units and passes, while "US1" has 3 units
    // but fails the letter check on "1".
    valid = static_cast<int64_t>(units.size()) == kCurrencyCodeLength;
    // A unit of a surrogate pair is not a letter on its own.
    for (char16_t unit : units) {
      // Once valid turns false, it stays false for the rest of the loop.
      valid = valid && fnd::IsInClass(unit, fnd::CharacterClass::kLetter);
    }
  }
  if (!valid) {
    SetFailure(failureCode, kZIVDataTypeFailureCurrency);
    Log(ZIVLogLevel::kWarning, 13012,
        ZIVPrependStringTypeName(kZIVDataTypeEventParameterValue,
                                 " must contain a " + std::to_string(kCurrencyCodeLength) +
                                     "-letter ISO_4217 currency code. value"),
        {value});
    return false;
  }
  return true;
}
