/*
 * Holds the event that editing works on, and the rules that keep a parameter's kind when a script
 * writes a number into it. Setting a parameter runs APMPNormalizedParameter against the value
 * already stored, so the stored kind follows the old value rather than the script's number.
 * Equality tells whether an event was edited. It compares top-level numbers by value and by kind
 * (integer or floating-point), and nested lists and dictionaries by content through LooselyEqual,
 * which ignores number kind.
 */
#include "analytics/script/event_editing/event.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

bool IsNumber(const fnd::Value& value) { return value.isInt() || value.isDouble(); }
// Bools are not numbers for IsNumber, but they count as integer-like, so a bool current value
// takes the integer path of normalisation.
bool IsIntegerLike(const fnd::Value& value) { return value.isInt() || value.isBool(); }

int64_t TruncatedInt64(double value) {
  if (std::isnan(value)) return 0;
  // 9.2233720368547758e18 is 2^63, one past INT64_MAX. Out-of-range doubles are clamped because
  // casting them to int64_t is undefined; 1e300 gives INT64_MAX.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  // In range, the cast truncates toward zero: 3.7 gives 3 and -3.7 gives -3.
  return static_cast<int64_t>(value);
}

// The decimal text of a number as the platform writes it: integers without a fraction, other
// doubles with the shortest digits that read back.
std::string DecimalText(const fnd::Value& number) {
  if (number.isInt()) return std::to_string(number.asInt());
  double value = number.asDouble();
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // to_chars without a precision writes the shortest digits that read back, so 0.1 gives "0.1" and
  // 3.0 gives "3"; 64 bytes is more than such output needs.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Numbers (and bools) by value; strings, lists and dictionaries by content.
bool LooselyEqual(const fnd::Value& a, const fnd::Value& b, int depth) {
  // Nesting past 64 levels compares unequal instead of recursing further.
  if (depth > 64) return false;
  bool aNumber = IsNumber(a) || a.isBool();
  bool bNumber = IsNumber(b) || b.isBool();
  // Once either side is a number or bool, both must be, and they compare through asDouble, so
  // nested 1 and 1.0 are equal.
  if (aNumber || bNumber) return aNumber && bNumber && a.asDouble() == b.asDouble();
  if (a.isArray() && b.isArray()) {
    const fnd::Array& x = *a.array();
    const fnd::Array& y = *b.array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!LooselyEqual(x[i], y[i], depth + 1)) return false;
    }
    return true;
  }
  if (a.isDictionary() && b.isDictionary()) {
    const fnd::Dictionary& x = *a.dictionary();
    const fnd::Dictionary& y = *b.dictionary();
    // Equal sizes plus every key of x found in y means both hold the same keys.
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const fnd::Value* other = y.find(key);
      if (!other || !LooselyEqual(value, *other, depth + 1)) return false;
    }
    return true;
  }
  // Strings and every other kind fall back to the Value's own equality.
  return a == b;
}

}  // namespace

fnd::Value APMPNormalizedParameter(const std::string& name, const fnd::Value* current,
                                   const fnd::Value& newValue) {
  if (!IsNumber(newValue)) return newValue;
  // These names are checked before the current value, so they always end up integers: "_err" set
  // to 9.9 stores 9, whatever it held.
  if (name == "_syn" || name == "_err" || name == "_el") {
    return fnd::Value::Int64(TruncatedInt64(newValue.asDouble()));
  }
  // A floating-point current value keeps the new number unchanged, so "price" 1.5 set to 3 holds
  // 3.0.
  if (current && current->isDouble()) return newValue;
  if (current && IsIntegerLike(*current)) {
    // "_x" holding 1 and set to 9 stays 1.
    if (!name.empty() && name[0] == '_') return *current;
    return fnd::Value::Int64(TruncatedInt64(newValue.asDouble()));
  }
  // A string current value gets the number's text: "label" holding "a" and set to 12 becomes "12".
  if (current && current->isString()) return fnd::Value(DecimalText(newValue));
  return newValue;
}

APMPEvent::APMPEvent(std::string name, double timestamp, fnd::Dictionary parameters)
    : name_(std::move(name)), timestamp_(timestamp), parameters_(std::move(parameters)) {}

// Keys are string Values, so the name is wrapped before the lookup.
const fnd::Value* APMPEvent::parameterForName(const std::string& name) const {
  return parameters_.find(fnd::Value(name));
}

bool APMPEvent::hasParameterName(const std::string& name) const {
  return parameterForName(name) != nullptr;
}

void APMPEvent::setParameter(const std::optional<fnd::Value>& value, const std::string& name) {
  if (!value) {
    parameters_.erase(fnd::Value(name));
    return;
  }
  // The current value is read before set overwrites it, because normalisation depends on it.
  fnd::Value stored = APMPNormalizedParameter(name, parameterForName(name), *value);
  parameters_.set(fnd::Value(name), std::move(stored));
}

bool APMPEvent::isEqualToEvent(const APMPEvent& other) const {
  // Epsilon is absolute, about 2.2e-16. At timestamp 100, any two distinct doubles already differ
  // by more than that.
  if (std::fabs(timestamp_ - other.timestamp_) > std::numeric_limits<double>::epsilon()) {
    return false;
  }
  if (name_ != other.name_ || parameters_.size() != other.parameters_.size()) return false;
  for (const auto& [key, value] : parameters_) {
    const fnd::Value* theirs = other.parameters_.find(key);
    if (!theirs) return false;
    // Top-level numbers must also match in kind: integer 1 against 1.0 is unequal here, though
    // LooselyEqual alone would accept it.
    if (IsNumber(value) && (!IsNumber(*theirs) || value.isDouble() != theirs->isDouble())) {
      return false;
    }
    if (!LooselyEqual(value, *theirs, 0)) return false;
  }
  return true;
}
