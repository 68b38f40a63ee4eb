#include "analytics/script/values/runtime_value.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "analytics/script/commands/string_command_evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/pool_allocator.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool IsTrimmed(char16_t unit) {
  return fnd::IsInClass(unit, fnd::CharacterClass::kWhitespaceAndNewline);
}

// A decimal number: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
bool IsDecimalNumberText(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Base.

std::u16string APMPRuntimeValue::stringValueOrError(APMPError* error) const {
  APMPSetError(error, APMPErrorCodeNoStringValue);
  return std::u16string();
}

double APMPRuntimeValue::doubleValueOrError(APMPError* error) const {
  APMPSetError(error, APMPErrorCodeNoNumberValue);
  return kNaN;
}

bool APMPRuntimeValue::booleanValueOrError(APMPError* error) const {
  APMPSetError(error, APMPErrorCodeNoBooleanValue);
  return false;
}

APMPValueRef APMPRuntimeValue::applyWithName(const std::u16string& name, const APMPValueList&,
                                             const APMPScopeRef&, APMPError* error) {
  if (name == APMPToStringMethodName) {
    std::u16string text = stringValueOrError(error);
    if (*error) return APMPUndefined();
    return APMPStringValue::stringWithString(std::move(text));
  }
  APMPSetError(error, APMPErrorCodeUnknownMethod);
  return APMPUndefined();
}

bool APMPRuntimeValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  return this == &other;
}

void APMPRuntimeValue::mark(APMPMarker&) {}

// Undefined and null.

const APMPRef<APMPUndefinedValue>& APMPUndefinedValue::sharedInstance() {
  static const auto* instance =
      new APMPRef<APMPUndefinedValue>(APMPMakeImmortal<APMPUndefinedValue>());
  return *instance;
}

std::u16string APMPUndefinedValue::stringValueOrError(APMPError*) const {
  return std::u16string(APMPTypeNameUndefined);
}
double APMPUndefinedValue::doubleValueOrError(APMPError*) const { return kNaN; }
bool APMPUndefinedValue::booleanValueOrError(APMPError*) const { return false; }

APMPValueRef APMPUndefinedValue::applyWithName(const std::u16string&, const APMPValueList&,
                                               const APMPScopeRef&, APMPError* error) {
  APMPSetError(error, APMPErrorCodeMethodCallOnNull);
  return APMPUndefined();
}

bool APMPUndefinedValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  return other.isUndefined();
}

const APMPRef<APMPNullValue>& APMPNullValue::sharedInstance() {
  static const auto* instance = new APMPRef<APMPNullValue>(APMPMakeImmortal<APMPNullValue>());
  return *instance;
}

std::u16string APMPNullValue::stringValueOrError(APMPError*) const { return u"null"; }
double APMPNullValue::doubleValueOrError(APMPError*) const { return 0; }
bool APMPNullValue::booleanValueOrError(APMPError*) const { return false; }

APMPValueRef APMPNullValue::applyWithName(const std::u16string&, const APMPValueList&,
                                          const APMPScopeRef&, APMPError* error) {
  APMPSetError(error, APMPErrorCodeMethodCallOnNull);
  return APMPUndefined();
}

bool APMPNullValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  return other.isNull();
}

const APMPValueRef& APMPUndefined() {
  static const auto* instance = new APMPValueRef(APMPUndefinedValue::sharedInstance());
  return *instance;
}

const APMPValueRef& APMPNull() {
  static const auto* instance = new APMPValueRef(APMPNullValue::sharedInstance());
  return *instance;
}

// Booleans.

const APMPValueRef& APMPBooleanValue::booleanValueWithBool(bool value) {
  static const auto* yes = new APMPValueRef(APMPMakeImmortal<APMPBooleanValue>(true));
  static const auto* no = new APMPValueRef(APMPMakeImmortal<APMPBooleanValue>(false));
  return value ? *yes : *no;
}

std::u16string APMPBooleanValue::stringValueOrError(APMPError*) const {
  return value_ ? u"true" : u"false";
}
double APMPBooleanValue::doubleValueOrError(APMPError*) const { return value_ ? 1 : 0; }
bool APMPBooleanValue::booleanValueOrError(APMPError*) const { return value_; }

bool APMPBooleanValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  return other.isBoolean() && static_cast<const APMPBooleanValue&>(other).value_ == value_;
}

// Numbers.

namespace {

// The digits of a finite, non-zero magnitude rounded to at most 17 significant digits, half away
// from zero, with the power of ten of the first digit: 1.1 gives "11000000000000001" and 0, and
// 0.00123 gives "123" and -3 (trailing zeros dropped).
struct Digits {
  char text[24];
  int count = 0;
  int exponent = 0;
};

// True when the magnitude lies exactly halfway between two 17-digit decimals: its exact decimal
// expansion then has exactly 18 significant digits, the last a 5, given here as `digits18` with
// `fractionDigits` digits after the point. A double m / 2^q (m odd) has exactly q fraction digits
// and the digits m * 5^q, so the tie is q == fractionDigits and m * 5^q == digits18.
bool IsExactTie(double magnitude, uint64_t digits18, int fractionDigits) {
  if (fractionDigits <= 0 || fractionDigits > 25) return false;
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent.
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = 53 - exponent;  // magnitude = mantissa / 2^shift.
  while (shift > 0 && (mantissa & 1) == 0) {
    mantissa >>= 1;
    --shift;
  }
  if (shift != fractionDigits) return false;
  unsigned __int128 product = mantissa;
  for (int i = 0; i < shift; ++i) product *= 5;
  return product == digits18;
}

Digits RoundedDigits(double magnitude) {
  Digits out;
  // 18 significant digits, exact and correctly rounded, decide whether the 17-digit rounding can
  // be a tie, which std::to_chars breaks to even but the text rounds away from zero.
  char buffer[40];
  auto printed =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 17);
  // "d.ddddddddddddddddde[+-]XX"
  const char* e = std::find(buffer, printed.ptr, 'e');
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), printed.ptr, out.exponent);
  uint64_t digits18 = static_cast<uint64_t>(buffer[0] - '0');
  for (const char* p = buffer + 2; p < e; ++p) digits18 = digits18 * 10 + (*p - '0');
  uint64_t digits17 = 0;
  if (digits18 % 10 != 5) {
    // The exact value lies within half a unit of the 18th digit, so it rounds to 17 digits the
    // way its 18-digit rounding does.
    digits17 = digits18 / 10 + (digits18 % 10 > 5 ? 1 : 0);
  } else if (IsExactTie(magnitude, digits18, 17 - out.exponent)) {
    digits17 = digits18 / 10 + 1;
  } else {
    printed =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 16);
    e = std::find(buffer, printed.ptr, 'e');
    digits17 = static_cast<uint64_t>(buffer[0] - '0');
    for (const char* p = buffer + 2; p < e; ++p) digits17 = digits17 * 10 + (*p - '0');
  }
  if (digits17 == 100000000000000000ull) {  // Rounded up to the next power of ten.
    digits17 /= 10;
    ++out.exponent;
  }
  while (digits17 % 10 == 0) digits17 /= 10;
  auto written = std::to_chars(out.text, out.text + sizeof out.text, digits17);
  out.count = static_cast<int>(written.ptr - out.text);
  return out;
}

}  // namespace

size_t APMPNumberToChars(double value, char* buffer) {
  auto named = [buffer](std::string_view name) {
    std::copy(name.begin(), name.end(), buffer);
    return name.size();
  };
  if (std::isnan(value)) return named("NaN");
  if (std::isinf(value)) return named(value > 0 ? "Infinity" : "-Infinity");
  if (value == 0) return named("0");
  const double magnitude = std::fabs(value);
  char* out = buffer;
  if (value < 0) *out++ = '-';
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    // The fewest digits that read back as the same double, as "1.5e+21" or "1e-7".
    char printed[40];
    auto end =
        std::to_chars(printed, printed + sizeof printed, magnitude, std::chars_format::scientific)
            .ptr;
    const char* e = std::find(printed, end, 'e');
    out = std::copy(static_cast<const char*>(printed), e, out);
    *out++ = 'e';
    *out++ = e[1];
    const char* exponent = e + 2;
    while (exponent + 1 < end && *exponent == '0') ++exponent;
    out = std::copy(exponent, static_cast<const char*>(end), out);
  } else if (magnitude < 1e17 && std::trunc(magnitude) == magnitude) {
    // An integer of at most 17 digits prints exactly as it is.
    out = std::to_chars(out, buffer + APMPNumberTextCapacity, static_cast<uint64_t>(magnitude)).ptr;
  } else {
    // Plain notation of the 17-digit rounding: "1234.5", "0.00000099999999999999995".
    const Digits digits = RoundedDigits(magnitude);
    if (digits.exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      out = std::fill_n(out, -digits.exponent - 1, '0');
      out = std::copy(digits.text, digits.text + digits.count, out);
    } else if (digits.count <= digits.exponent + 1) {
      out = std::copy(digits.text, digits.text + digits.count, out);
      out = std::fill_n(out, digits.exponent + 1 - digits.count, '0');
    } else {
      out = std::copy(digits.text, digits.text + digits.exponent + 1, out);
      *out++ = '.';
      out = std::copy(digits.text + digits.exponent + 1, digits.text + digits.count, out);
    }
  }
  return static_cast<size_t>(out - buffer);
}

std::u16string APMPNumberToString(double value) {
  char buffer[APMPNumberTextCapacity];
  return std::u16string(buffer, buffer + APMPNumberToChars(value, buffer));
}

const APMPRef<APMPNumberValue>* APMPNumberValue::MakeSharedNumbers() {
  auto* made = new APMPRef<APMPNumberValue>[kSharedNumbers];
  for (size_t i = 0; i < kSharedNumbers; ++i) {
    made[i] = APMPMakeImmortal<APMPNumberValue>(static_cast<double>(i));
  }
  return made;
}

APMPRef<APMPNumberValue> APMPNumberValue::MadeNumber(double value) {
  return APMPAllocateRef<APMPNumberValue>(APMPPoolAllocator<APMPNumberValue>(), value);
}

std::u16string APMPNumberValue::stringValueOrError(APMPError*) const {
  return APMPNumberToString(value_);
}
double APMPNumberValue::doubleValueOrError(APMPError*) const { return value_; }
bool APMPNumberValue::booleanValueOrError(APMPError*) const {
  return !(value_ == 0 || std::isnan(value_));
}

bool APMPNumberValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  if (!other.isNumber()) return false;
  double o = static_cast<const APMPNumberValue&>(other).value_;
  return o == value_ || (std::isnan(o) && std::isnan(value_));
}

// Strings.

double APMPStringToNumber(std::u16string_view text, APMPError* error) {
  // The blanks around a number are looked up unit by unit within the evaluation that converts it:
  // a long run of them is bounded by the event's CPU time, checked as they are read.
  constexpr size_t kUnitsBetweenChecks = 4096;
  size_t begin = 0;
  size_t end = text.size();
  auto stopped = [&] {
    const size_t read = begin + (text.size() - end);
    return read % kUnitsBetweenChecks == 0 && APMPCpuBudgetDue();
  };
  while (begin < end && IsTrimmed(text[begin])) {
    ++begin;
    if (stopped()) break;
  }
  while (end > begin && IsTrimmed(text[end - 1]) && !stopped()) --end;
  if (APMPCpuBudgetSpent()) {
    (void)APMPStopAtCpuBudget(error);
    return kNaN;
  }
  std::u16string_view trimmed = text.substr(begin, end - begin);
  if (trimmed.empty()) return 0;
  if (trimmed == u"NaN") return kNaN;
  if (trimmed == u"Infinity") return std::numeric_limits<double>::infinity();
  if (trimmed == u"-Infinity") return -std::numeric_limits<double>::infinity();
  // Checked and copied in bulk, charged by its length before it is read (a long text of digits
  // is also slow to read as a number).
  if (!APMPChargeTextConversion(trimmed.size(), error)) return kNaN;
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char16_t unit) { return unit > 0x7F; })) {
    return kNaN;
  }
  std::string ascii(trimmed.begin(), trimmed.end());
  if (!IsDecimalNumberText(ascii)) return kNaN;
  return strtod_l(ascii.c_str(), nullptr, CLocale());
}

APMPRef<APMPStringValue> APMPStringValue::stringWithUTF8(std::string_view value) {
  return APMPMakeRef<APMPStringValue>(fnd::ToUTF16(value));
}

std::string APMPStringValue::utf8Value() const {
  // Empty when the budget does not allow the conversion (the count is then at the limit).
  if (!APMPChargeTextConversion(value_.size())) return std::string();
  return fnd::FromUTF16(value_);
}

std::u16string APMPStringValue::stringValueOrError(APMPError* error) const {
  // Every text read as a key, a name, an argument of a native method is a copy of this one.
  if (!APMPChargeTextCopy(value_.size(), error)) return std::u16string();
  if (value_.size() < APMPFreeUnits) return value_;
  // A long copy lands in a buffer advised onto huge pages, as a new text does.
  std::optional<std::u16string> copy = APMPCopyText(value_, error);
  return copy ? std::move(*copy) : std::u16string();
}
double APMPStringValue::doubleValueOrError(APMPError* error) const {
  return APMPStringToNumber(value_, error);
}
bool APMPStringValue::booleanValueOrError(APMPError*) const { return !value_.empty(); }

APMPValueRef APMPStringValue::applyWithName(const std::u16string& name,
                                            const APMPValueList& arguments,
                                            const APMPScopeRef& scope, APMPError* error) {
  return APMPStringCommandEvaluator::sharedInstance().evaluateCommand(name, value_, arguments,
                                                                      scope, error);
}

bool APMPStringValue::isEqualAtDepth(const APMPRuntimeValue& other, int) const {
  return other.isString() && static_cast<const APMPStringValue&>(other).value_ == value_;
}

APMPValueRef APMPMakeString(std::u16string text, APMPError* error) {
  if (text.size() > APMPMaximumStringLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return APMPUndefined();
  }
  return APMPStringValue::stringWithString(std::move(text));
}

// Statements.

APMPStatementValue::~APMPStatementValue() {
  if (const APMPStatementPlan* plan = plan_.load(std::memory_order_acquire)) plan->dispose();
  APMPReleaseAllLater(arguments_);
}

void APMPStatementValue::mark(APMPMarker&) {}

bool APMPStatementValue::isEqualAtDepth(const APMPRuntimeValue& other, int depth) const {
  if (this == &other) return true;
  if (!other.isStatement() || depth >= APMPMaximumNestingDepth) return false;
  const auto& o = static_cast<const APMPStatementValue&>(other);
  if (o.functionName_ != functionName_ || o.arguments_.size() != arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!EqualAtDepth(*arguments_[i], *o.arguments_[i], depth + 1)) return false;
  }
  return true;
}

// Control values.

APMPControlValue::APMPControlValue(Type type, APMPValueRef data)
    : APMPRuntimeValue(kKind), type_(type), data_(data ? std::move(data) : APMPUndefined()) {}

const APMPValueRef& APMPControlValue::breakValue() {
  static const auto* instance =
      new APMPValueRef(APMPMakeImmortal<APMPControlValue>(Type::kBreak, nullptr));
  return *instance;
}

const APMPValueRef& APMPControlValue::continueValue() {
  static const auto* instance =
      new APMPValueRef(APMPMakeImmortal<APMPControlValue>(Type::kContinue, nullptr));
  return *instance;
}

APMPRef<APMPControlValue> APMPControlValue::returnValueWithData(APMPValueRef data) {
  return APMPAllocateRef<APMPControlValue>(APMPPoolAllocator<APMPControlValue>(), Type::kReturn,
                                           std::move(data));
}

std::u16string_view APMPControlValue::typeName() const {
  switch (type_) {
    case Type::kBreak:
      return APMPControlTypeBreak;
    case Type::kContinue:
      return APMPControlTypeContinue;
    case Type::kReturn:
      return APMPControlTypeReturn;
  }
  return APMPControlTypeReturn;
}

void APMPControlValue::mark(APMPMarker& marker) { marker.markValue(data_); }

bool APMPControlValue::isEqualAtDepth(const APMPRuntimeValue& other, int depth) const {
  if (this == &other) return true;
  if (!other.isControl() || depth >= APMPMaximumNestingDepth) return false;
  const auto& o = static_cast<const APMPControlValue&>(other);
  return o.type_ == type_ && EqualAtDepth(*data_, *o.data_, depth + 1);
}

// Helpers.

bool APMPNumberEquals(double lhs, double rhs) { return lhs == rhs; }

bool APMPStringEquals(std::u16string_view lhs, std::u16string_view rhs) {
  // memcmp reads whole vectors; the traits' compare of char16_t goes unit by unit.
  return lhs.size() == rhs.size() &&
         (lhs.empty() || std::memcmp(lhs.data(), rhs.data(), lhs.size() * sizeof(char16_t)) == 0);
}

bool APMPStrictEqualityCompare(const APMPValueRef& lhs, const APMPValueRef& rhs, APMPError* error) {
  if (lhs->kind() != rhs->kind()) return false;
  if (lhs->isNumber() || lhs->isBoolean()) {
    double a = lhs->doubleValueOrError(error);
    if (*error) return false;
    double b = rhs->doubleValueOrError(error);
    if (*error) return false;
    return APMPNumberEquals(a, b);
  }
  if (lhs->isString()) {
    // Two strings are compared unit by unit (an identity test, a switch's cases, a search).
    const std::u16string& text = static_cast<const APMPStringValue&>(*lhs).value();
    if (text.size() >= APMPFreeUnits &&
        !APMPChargeActiveRuntime(static_cast<int64_t>(text.size() / APMPCodeUnitsPerInstruction),
                                 error)) {
      return false;
    }
    return APMPStringEquals(text, static_cast<const APMPStringValue&>(*rhs).value());
  }
  return lhs == rhs;
}

bool APMPIsZeroOrPositiveInteger(const APMPValueRef& value) {
  if (!value || !(value->isNumber() || value->isString())) return false;
  APMPError error;
  double number = value->doubleValueOrError(&error);
  if (error || !std::isfinite(number) || number < 0) return false;
  return std::trunc(number) == number;
}

bool APMPIsNonNullObjectOrString(const APMPValueRef& value) {
  return value && (value->isArray() || value->isFunction() || value->isMap() || value->isString());
}

std::u16string_view APMPTypeName(const APMPValueRef& value) {
  switch (value->kind()) {
    case APMPRuntimeValue::Kind::kBoolean:
      return APMPTypeNameBoolean;
    case APMPRuntimeValue::Kind::kFunction:
      return APMPTypeNameFunction;
    case APMPRuntimeValue::Kind::kNumber:
      return APMPTypeNameNumber;
    case APMPRuntimeValue::Kind::kString:
      return APMPTypeNameString;
    case APMPRuntimeValue::Kind::kUndefined:
      return APMPTypeNameUndefined;
    default:
      return APMPTypeNameObject;
  }
}
