/*
 * Evaluates audience filters against event counts, event parameters and user property values,
 * answering true, false or nullopt, where nullopt means the filter was not evaluated. Most nullopt
 * cases are logged with a numeric code. Stored event and property filters are first decoded from
 * their bytes and then passed to the event or property evaluator. Both of those end in
 * ZIVAudienceEvaluateFilterWithValue for the single number or string comparison. The property path
 * adds a rule that keeps a static filter already true from being reported false, and a separate
 * helper decides which new results get stored. A last helper turns a protobuf user attribute into
 * a ZIVUserAttribute.
 */
#include "analytics/audiences/filter_evaluation.h"

#include <cmath>

#include "analytics/audiences/audience_messages.h"
#include "analytics/audiences/number_filter.h"
#include "analytics/audiences/string_filter.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/numeric_util.h"
#include "analytics/proto/nano_codec.h"

namespace {

ZIVMonitor& Monitor() { return *ZIVMonitor::sharedMonitor(); }

}  // namespace

// When both a number and a string filter are present, the number filter is used. It accepts
// numeric strings parsed as decimals, finite doubles and int64 values; a null value or any other
// type gives nullopt without a log. A string filter logs 7003 for a null or non-string value.
std::optional<bool> ZIVAudienceEvaluateFilterWithValue(const APMPBFilter* filter,
                                                       const ZIVValuePtr& value) {
  std::shared_ptr<APMPBNumberFilter> numberFilter =
      filter ? NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter) : nullptr;
  std::shared_ptr<APMPBStringFilter> stringFilter =
      filter ? NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter) : nullptr;
  if (!numberFilter && !stringFilter) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 7000,
        "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<bool> outcome;
  if (numberFilter) {
    if (!value) return std::nullopt;
    if (value->isString()) {
      const std::string text = value->stringValue().value_or("");
      // A non-numeric string is a warning and leaves the filter unevaluated rather than false.
      if (!ZIVIsValidNumericString(text)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kWarning, 7001,
            "String value is not a numeric value. Audience filter will not be evaluated. Value, "
            "filter",
            fnd::Value(text), ZIVAudienceMessageContext(filter));
        return std::nullopt;
      }
      std::optional<ZIVDecimalNumber> number = ZIVParseNumericValueFromString(text);
      // Parsing can still fail after the check; that too leaves the result unevaluated, without a
      // log.
      if (!number) return std::nullopt;
      outcome = ZIVAudienceEvaluateNumberFilterWithDecimalNumber(numberFilter.get(), *number);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      // NaN and infinities are refused with 7002.
      if (!std::isfinite(number)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kWarning, 7002,
            "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      outcome = ZIVAudienceEvaluateNumberFilterWithDouble(numberFilter.get(), number);
    } else if (value->isInt64()) {
      outcome = ZIVAudienceEvaluateNumberFilterWithInt64(numberFilter.get(), value->int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    if (!value || !value->isString()) {
      Monitor().logWithLevel(ZIVLogLevel::kWarning, 7003,
                             "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    outcome = ZIVAudienceEvaluateStringFilterWithString(stringFilter.get(), value->stringValue());
  }
  // When kTag3Flag is present and set, a determined outcome is inverted: true becomes false and
  // false becomes true, while nullopt stays nullopt.
  if (outcome && NANOHasField(filter, APMPBFilter::kTag3Flag) &&
      NANOGetBool(filter, APMPBFilter::kTag3Flag)) {
    outcome = !*outcome;
  }
  return outcome;
}

// Requires a filter and a non-empty event name equal to the filter's event name, else nullopt with
// a log. A filter with neither a count filter nor parameter filters matches without looking at
// aggregates or parameters. Otherwise every check must pass, and the first false or nullopt is
// returned at once.
std::optional<bool> ZIVAudienceEvaluateEventFilter(const APMPBEventFilter* filter,
                                                   const std::string& eventName,
                                                   const ZIVEvent::Parameters& parameters,
                                                   const ZIVEventAggregates* aggregates) {
  if (!filter) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 7004,
                           "Event filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (eventName.empty()) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 7005,
                           "Event name is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<std::string> filterName =
      ZIVAudienceStringField(filter, APMPBEventFilter::kEventName);
  if (!filterName || *filterName != eventName) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 7006,
        "Event filter name does not match event name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::shared_ptr<APMPBNumberFilter> countFilter =
      NANOGetMessage<APMPBNumberFilter>(filter, APMPBEventFilter::kTag5NumberFilter);
  std::vector<std::shared_ptr<APMPBFilter>> parameterFilters =
      ZIVAudienceMessagesOfField<APMPBFilter>(filter, APMPBEventFilter::kParameterFilters);
  if (!countFilter && parameterFilters.empty()) return true;

  if (countFilter) {
    if (!aggregates || aggregates->name() != eventName) {
      Monitor().logWithLevel(
          ZIVLogLevel::kMonitoredError, 7007,
          "Event aggregates name does not match event name. Audience filter will not be evaluated",
          aggregates ? fnd::Value(aggregates->name()) : fnd::Value(), fnd::Value(eventName),
          ZIVAudienceMessageContext(filter));
      return std::nullopt;
    }
    // The aggregates must belong to the same event; kTag8Flag picks the current session count
    // instead of the lifetime count.
    const bool sessionScoped = NANOGetBool(filter, APMPBEventFilter::kTag8Flag);
    const int64_t count =
        sessionScoped ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    std::optional<bool> outcome =
        ZIVAudienceEvaluateNumberFilterWithInt64(countFilter.get(), count);
    if (!outcome || !*outcome) return outcome;
  }

  // Parameter filters combine with AND; a missing or null parameter makes the result nullopt
  // rather than false.
  for (const auto& parameterFilter : parameterFilters) {
    std::optional<std::string> parameterName =
        ZIVAudienceStringField(parameterFilter.get(), APMPBFilter::kParameterName);
    if (!parameterName) {
      Monitor().logWithLevel(
          ZIVLogLevel::kMonitoredError, 7008,
          "Event filter does not have parameter name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    auto it = parameters.find(*parameterName);
    if (it == parameters.end() || !it->second) {
      Monitor().logWithLevel(
          ZIVLogLevel::kWarning, 7009,
          "Event does not have parameter required by filter. Audience filter will not be "
          "evaluated",
          fnd::Value(eventName), fnd::Value(ZIVParametersAsDictionary(parameters)),
          ZIVAudienceMessageContext(filter));
      return std::nullopt;
    }
    // A string parameter needs a string filter; a numeric parameter under a string filter is
    // refused later, in ZIVAudienceEvaluateFilterWithValue, with 7003.
    if (it->second->isString() &&
        !NANOHasField(parameterFilter.get(), APMPBFilter::kStringFilter)) {
      Monitor().logWithLevel(
          ZIVLogLevel::kWarning, 7010,
          "Event param is a string and the filter does not have a string filter. Audience filter "
          "will not be evaluated. Event name, event params, filter",
          fnd::Value(eventName), fnd::Value(ZIVParametersAsDictionary(parameters)),
          ZIVAudienceMessageContext(filter));
      return std::nullopt;
    }
    std::optional<bool> outcome =
        ZIVAudienceEvaluateFilterWithValue(parameterFilter.get(), it->second);
    if (!outcome || !*outcome) return outcome;
  }
  return true;
}

// Checks the filter, the property, that their names match and that a value filter exists, each
// failure logging its own code. Only string, int64 and double values are then evaluated; any other
// value logs 7015.
std::optional<bool> ZIVAudienceEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                                      const ZIVUserAttribute* userProperty) {
  if (!filter) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 7011,
                           "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!userProperty) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 7012,
                           "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<std::string> filterName =
      ZIVAudienceStringField(filter, APMPBPropertyFilter::kPropertyName);
  if (!filterName || *filterName != userProperty->name()) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 7013,
        "User property name does not match property filter name. Audience filter will not be "
        "evaluated");
    return std::nullopt;
  }
  std::shared_ptr<APMPBFilter> valueFilter =
      NANOGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter);
  if (!valueFilter) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 7014,
        "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const ZIVValuePtr& value = userProperty->value();
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 7015,
        "Unknown user property type. Audience filter will not be evaluated. Property Name",
        fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(userProperty->name()))));
    return std::nullopt;
  }
  return ZIVAudienceEvaluateFilterWithValue(valueFilter.get(), value);
}

namespace {

// A stored filter is served bytes kept: it is decoded only within the bound on them, and one
// past it counts as corrupt (not evaluated, never false).
template <typename Message>
std::shared_ptr<Message> DecodeStoredFilter(const fnd::Data& data) {
  // Empty data is refused before any decoding, so both stored-filter entry points log it with
  // their corrupt-data message.
  if (data.empty() || !nano_served_within_bound(Message::descriptor(), data.data(), data.size())) {
    return nullptr;
  }
  return Message::initWithBuffer(data);
}

}  // namespace

std::optional<bool> ZIVGetEventFilterEvaluationResult(const ZIVEventFilter& filter,
                                                      const ZIVEvent::Parameters& parameters,
                                                      const ZIVEventAggregates* aggregates) {
  // A decode failure logs 6035 with the formatted event name, filter ID, audience ID and dynamic
  // flag; otherwise the filter is evaluated against its own event name.
  std::shared_ptr<APMPBEventFilter> message = DecodeStoredFilter<APMPBEventFilter>(filter.data);
  if (!message) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6035,
        "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, "
        "filter ID, audience ID, dynamic",
        fnd::Array{fnd::Value(ZIVFormattedEventName(fnd::Value(filter.eventName))),
                   fnd::Value(filter.filterID), fnd::Value(filter.audienceID),
                   fnd::Value(filter.isDynamic())});
    return std::nullopt;
  }
  return ZIVAudienceEvaluateEventFilter(message.get(), filter.eventName, parameters, aggregates);
}

std::optional<bool> ZIVGetPropertyFilterEvaluationResult(bool previouslyTrue,
                                                         const ZIVPropertyFilter& filter,
                                                         const ZIVUserAttribute& userProperty) {
  std::shared_ptr<APMPBPropertyFilter> message =
      DecodeStoredFilter<APMPBPropertyFilter>(filter.data);
  if (!message) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6036,
        "User property filter contains no data or corrupt data. User property will not be "
        "evaluated. User property name, filter ID, audience ID, dynamic",
        fnd::Array{fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(filter.propertyName))),
                   fnd::Value(filter.filterID), fnd::Value(filter.audienceID),
                   fnd::Value(filter.isDynamic())});
    return std::nullopt;
  }
  std::optional<bool> outcome = ZIVAudienceEvaluatePropertyFilter(message.get(), &userProperty);
  // A filter that is none of dynamic, sequence or session scoped counts as static. Once such a
  // filter has been true, a false or nullopt outcome becomes nullopt, so no result that would turn
  // it off is returned. With previouslyTrue set, outcome false gives nullopt and outcome true
  // gives true.
  const bool isStatic = !filter.isDynamic() && !filter.isSequence() && !filter.isSessionScoped();
  if (previouslyTrue && isStatic && !(outcome && *outcome)) return std::nullopt;
  return outcome;
}

bool ZIVShouldUpdatePropertyFilterEvaluationResult(bool newResultIsTrue,
                                                   const ZIVPropertyFilter& filter) {
  // A true result is always stored; a false one only for a dynamic filter that is not session
  // scoped, so static and session-scoped filters are never set to false here.
  if (newResultIsTrue) return true;
  return filter.isDynamic() && !filter.isSessionScoped();
}

std::shared_ptr<ZIVUserAttribute> ZIVConvertNanoToUserProperty(const APMPBUserAttribute* message) {
  // The value comes from the first field present in the order string, double, int; with none, or
  // with an unreadable string field, nullptr is returned. A missing name becomes an empty name.
  if (!message) return nullptr;
  ZIVValuePtr value;
  if (NANOHasField(message, APMPBUserAttribute::kStringValue)) {
    std::optional<std::string> text = NANOGetString(message, APMPBUserAttribute::kStringValue);
    if (text) value = ZIVValue::initWithString(*text);
  } else if (NANOHasField(message, APMPBUserAttribute::kDoubleValue)) {
    value = ZIVValue::initWithDouble(NANOGetDouble(message, APMPBUserAttribute::kDoubleValue));
  } else if (NANOHasField(message, APMPBUserAttribute::kIntValue)) {
    value = ZIVValue::initWithInt64(NANOGetInt64(message, APMPBUserAttribute::kIntValue));
  }
  if (!value) return nullptr;
  const std::string name = NANOGetString(message, APMPBUserAttribute::kName).value_or("");
  // The stored set time is in milliseconds and becomes seconds here: 1500 gives 1.5.
  const double lastSet =
      static_cast<double>(NANOGetInt64(message, APMPBUserAttribute::kSetTimestampMillis)) / 1000.0;
  return ZIVUserAttribute::initWithOrigin("", name, std::move(value), lastSet);
}
