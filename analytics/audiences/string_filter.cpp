/*
 * Validates and evaluates string filters. Validation checks the match type and the expression or
 * list that type needs, and compiles a regular expression when there is one. Evaluation reruns
 * validation to get the compiled pattern, then dispatches on the match type. Case-sensitive
 * matches compare bytes directly, while case-insensitive ones go through the platform text search.
 * Failures log a code through the shared monitor and give nullopt.
 */
#include "analytics/audiences/string_filter.h"

#include <vector>

#include "analytics/audiences/audience_messages.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "platform/foundation/text.h"

namespace {

void Log(int64_t code, const std::string& message, const APMPBStringFilter* filter) {
  ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kMonitoredError, code, message,
                                            ZIVAudienceMessageContext(filter));
}

// Matching is case-sensitive only when the flag is present and true; an absent flag means
// case-insensitive.
bool IsCaseSensitive(const APMPBStringFilter* filter) {
  return NANOHasField(filter, APMPBStringFilter::kTag3Flag) &&
         NANOGetBool(filter, APMPBStringFilter::kTag3Flag);
}

// Entries that are not strings are dropped. A missing list gives an empty vector, which validation
// refuses for the in-list type.
std::vector<std::string> ExpressionList(const APMPBStringFilter* filter) {
  std::vector<std::string> list;
  std::optional<fnd::Array> items =
      NANOGetArray(filter, APMPBStringFilter::kExpressionList, nullptr);
  if (!items) return list;
  for (const fnd::Value& item : *items) {
    if (item.isString()) list.push_back(item.asString());
  }
  return list;
}

bool BeginsWith(const std::string& string, const std::string& expression, bool caseSensitive) {
  if (caseSensitive)
    return string.compare(0, expression.size(), expression) == 0 &&
           string.size() >= expression.size();
  fnd::FindOptions options;
  options.caseInsensitive = true;
  options.anchored = true;
  fnd::TextRange range = fnd::FindString(string, expression, options);
  // The anchored search only matches at the start, and location 0 confirms the expression is a
  // prefix.
  return range.found() && range.location == 0;
}

bool EndsWith(const std::string& string, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) {
    return string.size() >= expression.size() &&
           string.compare(string.size() - expression.size(), expression.size(), expression) == 0;
  }
  fnd::FindOptions options;
  options.caseInsensitive = true;
  options.anchored = true;
  options.backwards = true;
  fnd::TextRange range = fnd::FindString(string, expression, options);
  // The end position is worked out in UTF-16 units, the same units the code compares with
  // range.location. "Hello" ending with "LO" needs location 3, which is 5 − 2.
  const size_t stringLength = fnd::UTF16Length(string);
  const size_t expressionLength = fnd::UTF16Length(expression);
  // The length test comes before the subtraction, so the unsigned difference cannot wrap when the
  // expression is longer.
  return range.found() && stringLength >= expressionLength &&
         range.location == stringLength - expressionLength;
}

bool Contains(const std::string& string, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return string.find(expression) != std::string::npos;
  fnd::FindOptions options;
  options.caseInsensitive = true;
  return fnd::FindString(string, expression, options).found();
}

bool Exact(const std::string& string, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return string == expression;
  fnd::FindOptions options;
  options.caseInsensitive = true;
  options.anchored = true;
  fnd::TextRange range = fnd::FindString(string, expression, options);
  // A match at 0 alone would also accept a prefix; equal lengths make it a whole-string match.
  // "abc" against "AB" is found at 0 but has lengths 3 and 2, so it fails.
  return range.found() && range.location == 0 &&
         fnd::UTF16Length(string) == fnd::UTF16Length(expression);
}

}  // namespace

bool ZIVAudienceIsValidStringFilter(const APMPBStringFilter* filter) {
  // Passing nullptr compiles a regular expression only to check it and discards the result.
  return ZIVAudienceInternalIsValidStringFilter(filter, nullptr);
}

bool ZIVAudienceInternalIsValidStringFilter(const APMPBStringFilter* filter,
                                            std::optional<fnd::Regex>* regex) {
  if (!filter || !NANOHasField(filter, APMPBStringFilter::kMatchType)) {
    Log(9000, "String filter has no match type", filter);
    return false;
  }
  const int32_t type = NANOGetInt32(filter, APMPBStringFilter::kMatchType);
  // The in-list type needs only its list; the expression field is not checked for it.
  if (type == ZIVAudienceMatchTypeInList) {
    if (!ExpressionList(filter).empty()) return true;
    Log(9003, "String filter has no expression list", filter);
    return false;
  }
  if (type == ZIVAudienceMatchTypeUnknown) {
    Log(9001, "String filter has unknown match type", filter);
    return false;
  }
  std::optional<std::string> expression =
      ZIVAudienceStringField(filter, APMPBStringFilter::kExpression);
  if (!expression) {
    Log(9002, "String filter has no expression", filter);
    return false;
  }
  if (type == ZIVAudienceMatchTypeRegularExpression) {
    fnd::Error error;
    // Case-insensitivity is compiled into the pattern, so regular-expression matching never reads
    // the flag again.
    std::optional<fnd::Regex> compiled = fnd::Regex::Compile(
        *expression, IsCaseSensitive(filter) ? fnd::Regex::kNone : fnd::Regex::kCaseInsensitive,
        &error);
    if (!compiled) {
      ZIVMonitor::sharedMonitor()->logWithLevel(
          ZIVLogLevel::kMonitoredError, 9004, "Unable to parse regular expression",
          ZIVAudienceMessageContext(filter), ZIVErrorContext(error));
      return false;
    }
    // The compiled pattern is handed back so that evaluation can use it without compiling a second
    // time.
    if (regex) *regex = std::move(compiled);
  }
  return true;
}

std::optional<bool> ZIVAudienceEvaluateStringFilterWithString(
    const APMPBStringFilter* filter, const std::optional<std::string>& string) {
  if (!string) {
    Log(9005, "Evaluation string is nil. Audience filter will not be evaluated", filter);
    return std::nullopt;
  }
  std::optional<fnd::Regex> regex;
  // Running validation here also compiles the pattern, so each evaluation compiles the regular
  // expression once.
  if (!ZIVAudienceInternalIsValidStringFilter(filter, &regex)) {
    Log(9006, "String filter is invalid. Audience filter will not be evaluated", filter);
    return std::nullopt;
  }
  const bool caseSensitive = IsCaseSensitive(filter);
  // The in-list type may have no expression, hence the empty default; that branch never uses it.
  const std::string expression =
      ZIVAudienceStringField(filter, APMPBStringFilter::kExpression).value_or("");
  switch (NANOGetInt32(filter, APMPBStringFilter::kMatchType)) {
    case ZIVAudienceMatchTypeRegularExpression: {
      if (!regex) {
        Log(9008, "Parsed regex is nil. Audience filter will not be evaluated", filter);
        return std::nullopt;
      }
      fnd::Error error;
      std::optional<fnd::RegexMatch> match = regex->firstMatch(*string, 0, &error);
      // No match with error code 0 is a plain false, while a nonzero code means matching stopped
      // early and the outcome is unknown.
      if (!match && error.code() != 0) {
        ZIVMonitor::sharedMonitor()->logWithLevel(
            ZIVLogLevel::kMonitoredError, 9009,
            "Regular expression exceeded its work limit. Audience filter will not be evaluated",
            ZIVAudienceMessageContext(filter), ZIVErrorContext(error));
        return std::nullopt;
      }
      // The search starts at position 0 and may match anywhere, so the pattern constrains position
      // only through its own anchors.
      return match.has_value();
    }
    case ZIVAudienceMatchTypeBeginsWith:
      return BeginsWith(*string, expression, caseSensitive);
    case ZIVAudienceMatchTypeEndsWith:
      return EndsWith(*string, expression, caseSensitive);
    case ZIVAudienceMatchTypeContains:
      return Contains(*string, expression, caseSensitive);
    case ZIVAudienceMatchTypeExact:
      return Exact(*string, expression, caseSensitive);
    case ZIVAudienceMatchTypeInList:
      // Each entry is tried as an exact match with the filter's case setting. The first hit gives
      // true, and no hit gives false.
      for (const std::string& entry : ExpressionList(filter)) {
        if (Exact(*string, entry, caseSensitive)) return true;
      }
      return false;
    case ZIVAudienceMatchTypeUnknown:
      Log(9007,
          "Validated string filter has unknown comparison type. Audience filter will not be "
          "evaluated",
          filter);
      return std::nullopt;
    default:
      return false;
  }
}
