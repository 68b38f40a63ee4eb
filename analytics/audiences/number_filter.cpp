/*
 * Validates and evaluates number filters. Validation checks the comparison type and that each
 * constant it needs is a numeric string. Each evaluation path runs validation first, then parses
 * the same constants again for its own number type: the double path with a fixed-format reader,
 * and the int64 and decimal paths with ZIVParseNumericValueFromString. Failures log their own code
 * through the shared monitor, with the filter as context, and give nullopt.
 */
#include "analytics/audiences/number_filter.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "analytics/audiences/audience_messages.h"
#include "analytics/foundation/monitor.h"

namespace {

// Every log from this file is a monitored error carrying the filter as its context.
void Log(int64_t code, const std::string& message, const APMPBNumberFilter* filter) {
  ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kMonitoredError, code, message,
                                            ZIVAudienceMessageContext(filter));
}

std::optional<std::string> Constant(const APMPBNumberFilter* filter, int32_t position) {
  return ZIVAudienceStringField(filter, position);
}

// Presence of the field is not enough: its text must also pass ZIVIsValidNumericString.
bool IsNumericConstant(const APMPBNumberFilter* filter, int32_t position) {
  std::optional<std::string> text = Constant(filter, position);
  return text && ZIVIsValidNumericString(*text);
}

// The constant read as the "en_US" number format reads "+"-prefixed or plain decimal text: an
// optional sign, digits and at most one ".". Text whose value does not fit a double is refused.
std::optional<double> DoubleConstant(const APMPBNumberFilter* filter, int32_t position) {
  std::optional<std::string> text = Constant(filter, position);
  if (!text || !ZIVIsValidNumericString(*text)) return std::nullopt;
  std::string_view view = *text;
  bool negative = false;
  // from_chars takes no leading "+", so the sign is removed by hand first. "+2.5" is read as "2.5"
  // and "-2.5" comes back as -2.5.
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(view.data(), view.data() + view.size(), value, std::chars_format::fixed);
  // Text left unread, an out-of-range error or an infinite result all give nullopt, so a constant
  // never compares as infinity.
  if (ec != std::errc() || end != view.data() + view.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

int32_t ComparisonType(const APMPBNumberFilter* filter) {
  return NANOGetInt32(filter, APMPBNumberFilter::kComparisonType);
}

}  // namespace

bool ZIVAudienceIsValidNumberFilter(const APMPBNumberFilter* filter) {
  if (!filter || !NANOHasField(filter, APMPBNumberFilter::kComparisonType)) {
    Log(8006, "Number filter has no comparison type", filter);
    return false;
  }
  // Less, greater and equal need the single constant in kTag3Text; between needs the minimum in
  // kTag4Text and the maximum in kTag5Text.
  switch (ComparisonType(filter)) {
    case ZIVAudienceComparisonTypeLessThan:
    case ZIVAudienceComparisonTypeGreaterThan:
    case ZIVAudienceComparisonTypeEqual:
      if (IsNumericConstant(filter, APMPBNumberFilter::kTag3Text)) return true;
      Log(8008, "Numeric filter does not have a valid comparison value. Filter", filter);
      return false;
    // Both bounds are checked before returning, so a filter missing both logs 8009 and 8010.
    case ZIVAudienceComparisonTypeBetween: {
      bool valid = true;
      if (!IsNumericConstant(filter, APMPBNumberFilter::kTag4Text)) {
        Log(8009, "Numeric filter does not have a valid min comparison value. Filter", filter);
        valid = false;
      }
      if (!IsNumericConstant(filter, APMPBNumberFilter::kTag5Text)) {
        Log(8010, "Numeric filter does not have a valid max comparison value. Filter", filter);
        valid = false;
      }
      return valid;
    }
    case ZIVAudienceComparisonTypeUnknown:
      Log(8007, "Number filter has unknown comparison type", filter);
      return false;
    // Any comparison type outside 0 to 4 lands here.
    default:
      Log(8011, "Number filter has a real unknown comparison type", filter);
      return false;
  }
}

std::optional<bool> ZIVAudienceEvaluateNumberFilterWithDouble(const APMPBNumberFilter* filter,
                                                              double value) {
  if (!ZIVAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = ComparisonType(filter);
  std::optional<double> constant;
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool parsed = true;
  // This range test relies on LessThan, GreaterThan and Equal being the consecutive values 1 to 3.
  if (type >= ZIVAudienceComparisonTypeLessThan && type <= ZIVAudienceComparisonTypeEqual) {
    constant = DoubleConstant(filter, APMPBNumberFilter::kTag3Text);
    parsed = constant.has_value();
  } else if (type == ZIVAudienceComparisonTypeBetween) {
    minimum = DoubleConstant(filter, APMPBNumberFilter::kTag4Text);
    maximum = DoubleConstant(filter, APMPBNumberFilter::kTag5Text);
    parsed = minimum && maximum;
  }
  // Validation only ran ZIVIsValidNumericString, so the fixed-format double reader can still
  // refuse text that validation accepted.
  if (!parsed) {
    Log(8012,
        "Number filter is invalid, the comparison filter is not valid. Audience filter will not "
        "be evaluated",
        filter);
    return std::nullopt;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (type) {
    case ZIVAudienceComparisonTypeLessThan:
      return value < *constant;
    case ZIVAudienceComparisonTypeGreaterThan:
      return value > *constant;
    case ZIVAudienceComparisonTypeEqual: {
      // The constant and its nearest representable neighbours count as equal.
      const double lower = std::nextafter(std::nextafter(*constant, -kInf), -kInf);
      // The bounds lie two steps out on each side and are exclusive, so only the constant and the
      // doubles one step either side of it pass.
      const double upper = std::nextafter(std::nextafter(*constant, kInf), kInf);
      return lower < value && value < upper;
    }
    case ZIVAudienceComparisonTypeBetween:
      // Between is inclusive at both ends: with minimum "1" and maximum "5", both 1.0 and 5.0 give
      // true.
      return *minimum <= value && value <= *maximum;
    case ZIVAudienceComparisonTypeUnknown:
      Log(8013,
          "Validated double number filter has unknown comparison type. Audience filter will not "
          "be evaluated",
          filter);
      return std::nullopt;
    default:
      return false;
  }
}

std::optional<bool> ZIVAudienceEvaluateNumberFilterWithInt64(const APMPBNumberFilter* filter,
                                                             int64_t value) {
  // Going through the integer's decimal text keeps large values exact: 9007199254740993 stays
  // distinct here, while as a double it would round to 9007199254740992.
  std::optional<ZIVDecimalNumber> number = ZIVDecimalNumber::FromString(std::to_string(value));
  if (!number) return std::nullopt;  // Every int64 fits the decimal type.
  return ZIVAudienceEvaluateNumberFilterWithDecimalNumber(filter, *number);
}

namespace {

// Parses only the constants the comparison type needs. The else-if chains stop at the first
// missing or unparsable constant, which logs its code and clears `valid`. For a between filter
// whose minimum does not parse, the maximum is never parsed.
std::optional<ZIVAudienceComparisonValues> ParsedComparisonValues(const APMPBNumberFilter* filter) {
  ZIVAudienceComparisonValues values;
  const int32_t type = ComparisonType(filter);
  auto fail = [&](int64_t code, const char* message) {
    Log(code, message, filter);
    values.valid = false;
  };
  if (type >= ZIVAudienceComparisonTypeLessThan && type <= ZIVAudienceComparisonTypeEqual) {
    std::optional<std::string> text = Constant(filter, APMPBNumberFilter::kTag3Text);
    if (!text) {
      fail(8001, "Number filter has no comparison value");
    } else if (!(values.comparisonValue = ZIVParseNumericValueFromString(*text))) {
      fail(8002, "Number filter comparison value is not a number");
    }
  } else if (type == ZIVAudienceComparisonTypeBetween) {
    std::optional<std::string> minText = Constant(filter, APMPBNumberFilter::kTag4Text);
    std::optional<std::string> maxText = Constant(filter, APMPBNumberFilter::kTag5Text);
    if (!minText || !maxText) {
      fail(8003, "Number filter does not have both min and max comparison values");
    } else if (!(values.minComparisonValue = ZIVParseNumericValueFromString(*minText))) {
      fail(8004, "Number filter min comparison value is not a number");
    } else if (!(values.maxComparisonValue = ZIVParseNumericValueFromString(*maxText))) {
      fail(8005, "Number filter max comparison value is not a number");
    }
  } else if (type == ZIVAudienceComparisonTypeUnknown) {
    fail(8000, "Number filter has unknown comparison type");
  }
  return values;
}

}  // namespace

std::optional<bool> ZIVAudienceEvaluateNumberFilterWithDecimalNumber(
    const APMPBNumberFilter* filter, const ZIVDecimalNumber& value) {
  if (!ZIVAudienceIsValidNumberFilter(filter)) return std::nullopt;
  std::optional<ZIVAudienceComparisonValues> values = ParsedComparisonValues(filter);
  if (!values) {
    Log(8014, "Number filter is invalid. Audience filter will not be evaluated. Filter", filter);
    return std::nullopt;
  }
  if (!values->valid) {
    Log(8015,
        "Parsed decimal number comparison values are not valid. Audience filter will not be "
        "evaluated. Filter",
        filter);
    return std::nullopt;
  }
  // compare answers a negative, zero or positive result, so equality here is exact decimal
  // equality with no tolerance.
  switch (ComparisonType(filter)) {
    case ZIVAudienceComparisonTypeLessThan:
      return value.compare(*values->comparisonValue) < 0;
    case ZIVAudienceComparisonTypeGreaterThan:
      return value.compare(*values->comparisonValue) > 0;
    case ZIVAudienceComparisonTypeEqual:
      return value.compare(*values->comparisonValue) == 0;
    case ZIVAudienceComparisonTypeBetween:
      // The minimum's compare with the value being at most zero means minimum ≤ value, so both
      // ends are inclusive.
      return values->minComparisonValue->compare(value) <= 0 &&
             value.compare(*values->maxComparisonValue) <= 0;
    case ZIVAudienceComparisonTypeUnknown:
      Log(8016,
          "Validated decimal number for number filter has unknown comparison type. Audience "
          "filter will not be evaluated",
          filter);
      return std::nullopt;
    default:
      return false;
  }
}
