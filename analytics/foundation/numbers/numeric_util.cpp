/*
 * Implements a decimal number held as a sign, a string of significant digits and a power-of-ten
 * exponent, together with the check and parse of numeric strings into it and secure random
 * numbers. ZIVParseNumericValueFromString runs three steps in order: the regex check, FromString,
 * and a precision check that looks for the parsed absolute value's plain text inside the input,
 * logging a silent monitored error at each failure. The regex is compiled on first use under a
 * function-local mutex.
 */
#include "analytics/foundation/numbers/numeric_util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "platform/foundation/regex.h"
#include "platform/security/random.h"

namespace {

constexpr const char* kNumericPattern = "^[+-]?(([0-9]+\\.?)|([0-9]*\\.[0-9]+))$";

}  // namespace

std::optional<ZIVDecimalNumber> ZIVDecimalNumber::FromString(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string integerDigits;
  std::string fractionDigits;
  bool sawPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      (sawPoint ? fractionDigits : integerDigits) += c;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      return std::nullopt;
    }
  }
  // Text with no digits at all, such as "", "+" or ".", is rejected.
  if (integerDigits.empty() && fractionDigits.empty()) return std::nullopt;

  std::string all = integerDigits + fractionDigits;
  // Each fraction digit lowers the exponent by one; "-0012.50" gives all "001250" with exponent
  // -2.
  int64_t exponent = -static_cast<int64_t>(fractionDigits.size());
  const size_t first = all.find_first_not_of('0');
  ZIVDecimalNumber number;
  // An all-zero input returns the default zero, so "-0.00" loses its sign.
  if (first == std::string::npos) return number;  // Zero, whatever its sign.
  all.erase(0, first);
  // Digits beyond 38 are cut off rather than rounded, and the exponent grows by the number of
  // digits removed.
  if (all.size() > static_cast<size_t>(kMaxDigits)) {
    exponent += static_cast<int64_t>(all.size() - kMaxDigits);
    all.resize(kMaxDigits);
  }
  // Trailing zeros are moved into the exponent, so "1250" at -2 becomes "125" at -1 (-12.5);
  // compare depends on this.
  while (all.size() > 1 && all.back() == '0') {
    all.pop_back();
    ++exponent;
  }
  if (exponent < -128 || exponent > 127) return std::nullopt;
  number.negative_ = negative;
  number.digits_ = std::move(all);
  number.exponent_ = static_cast<int>(exponent);
  return number;
}

std::string ZIVDecimalNumber::stringValue() const {
  std::string out;
  // A non-negative exponent appends zeros, so "12" at 3 gives "12000".
  if (exponent_ >= 0) {
    out = digits_ + std::string(static_cast<size_t>(exponent_), '0');
  } else {
    const size_t fraction = static_cast<size_t>(-exponent_);
    // When there are more digits than fraction places, the point goes inside: "125" at -1 gives
    // "12.5".
    if (digits_.size() > fraction) {
      out = digits_.substr(0, digits_.size() - fraction) + "." +
            digits_.substr(digits_.size() - fraction);
    } else {
      // Otherwise zeros are padded after "0.", so "5" at -3 gives "0.005".
      out = "0." + std::string(fraction - digits_.size(), '0') + digits_;
    }
  }
  return negative_ && !isZero() ? "-" + out : out;
}

double ZIVDecimalNumber::doubleValue() const { return std::strtod(stringValue().c_str(), nullptr); }

ZIVDecimalNumber ZIVDecimalNumber::absoluteValue() const {
  ZIVDecimalNumber copy = *this;
  copy.negative_ = false;
  return copy;
}

int ZIVDecimalNumber::compare(const ZIVDecimalNumber& other) const {
  const bool negative = negative_ && !isZero();
  const bool otherNegative = other.negative_ && !other.isZero();
  if (negative != otherNegative) return negative ? -1 : 1;
  int magnitude = 0;
  // Zero is handled on its own, because its "0" digits would otherwise give it a leading-digit
  // position.
  if (isZero() || other.isZero()) {
    magnitude = isZero() ? (other.isZero() ? 0 : -1) : 1;
  } else {
    // Position of the most significant digit, then the digits themselves.
    const int64_t top = static_cast<int64_t>(digits_.size()) + exponent_;
    const int64_t otherTop = static_cast<int64_t>(other.digits_.size()) + other.exponent_;
    if (top != otherTop) {
      magnitude = top < otherTop ? -1 : 1;
    } else {
      // The leading digits sit at the same power here, so comparing the strings compares the
      // values: "125" (12.5) comes before "1251" (12.51).
      const int order = digits_.compare(other.digits_);  // Neither has trailing zeros.
      magnitude = order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
  }
  return negative ? -magnitude : magnitude;
}

bool ZIVIsValidNumericString(const std::string& string) {
  static std::mutex mu;
  static std::optional<fnd::Regex> regex;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!regex) {
      fnd::Error error;
      regex = fnd::Regex::Compile(kNumericPattern, fnd::Regex::kCaseInsensitive, &error);
      // The optional stays empty on failure, so the next call compiles again.
      if (!regex) {
        ZIVMonitor::sharedMonitor()->logWithLevel(
            ZIVLogLevel::kSilentMonitoredError, 26000,
            "Unable to initialize decimal number regexp. Regex, error", fnd::Value(kNumericPattern),
            ZIVErrorContext(error));
        return false;
      }
    }
  }
  if (string.empty()) return false;
  return regex->matches(string);
}

std::optional<ZIVDecimalNumber> ZIVParseNumericValueFromString(const std::string& string) {
  const auto& monitor = ZIVMonitor::sharedMonitor();
  if (!ZIVIsValidNumericString(string)) {
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 26001,
                          "String value does not represent a numeric value. Value",
                          fnd::Value(string));
    return std::nullopt;
  }
  std::optional<ZIVDecimalNumber> number = ZIVDecimalNumber::FromString(string);
  if (!number) {
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 26002,
                          "Unable to create a NSDecimalNumber from string value. Value",
                          fnd::Value(string));
    return std::nullopt;
  }
  std::string text = string;
  // A leading "." gets a "0" in front because stringValue writes "0.5", and ".5" alone would not
  // contain that text.
  if (text.rfind("+.", 0) == 0 || text.rfind("-.", 0) == 0) {
    text.replace(1, 1, "0.");
  } else if (text.rfind(".", 0) == 0) {
    text.replace(0, 1, "0.");
  }
  // For example "1.50" parses to 1.5, and "1.5" is found in it. A 40-digit integer loses two
  // digits, so its plain text ends in appended zeros that are not in the input and the call fails
  // with 26003.
  if (text.find(number->absoluteValue().stringValue()) == std::string::npos) {
    monitor->logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 26003,
        "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
        fnd::Value(string));
    return std::nullopt;
  }
  return number;
}

int64_t ZIVNumericUtil::randomInt64() {
  int64_t value = 0;
  // errno is cleared first so that the logged text belongs to this call.
  errno = 0;
  if (security::SecRandomCopyBytes(security::kSecRandomDefault, sizeof(value), &value) !=
      security::errSecSuccess) {
    const int err = errno;
    ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 26004,
                                              "Unable to generate random integer",
                                              fnd::Value(std::strerror(err)));
  }
  return value;
}

uint64_t ZIVNumericUtil::randomUniform(uint64_t upperBound) {
  if (upperBound < 2) return 0;
  // Rejection sampling: draws below `limit` map evenly onto [0, upperBound).
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % upperBound);
  for (;;) {
    uint64_t draw = 0;
    // When the secure source fails, a shared mt19937_64, seeded once from std::random_device,
    // supplies the draw under its own mutex.
    if (!security::RandomFill(&draw, sizeof(draw))) {
      static std::mutex mu;
      static std::mt19937_64 fallback{std::random_device{}()};
      std::lock_guard<std::mutex> lock(mu);
      draw = fallback();
    }
    if (draw < limit) return draw % upperBound;
  }
}
