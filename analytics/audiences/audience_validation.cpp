/*
 * Checks an audience definition message before it is accepted, and reports the first rule it
 * breaks through `error`. ZIVIsValidAudienceProto walks the audience from the top down: the
 * audience ID, whether any event or property filters exist and how many there are in total, then
 * each event filter (name, ID, optional count filter, parameter filters), then each property
 * filter (name, ID, value filter). The anonymous helpers hold the checks that both filter kinds
 * share, and each writes its reason through ZIVSetError. A single set of used filter IDs runs
 * through both loops, so a filter ID must be unique across the whole audience.
 */
#include <algorithm>
#include <string>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_messages.h"
#include "analytics/audiences/number_filter.h"
#include "analytics/audiences/string_filter.h"
#include "analytics/foundation/errors.h"

namespace {

// These three codes tell a caller which level failed: the audience itself, one of its event
// filters or one of its property filters.
constexpr int64_t kAudienceError = 9;
constexpr int64_t kEventFilterError = 10;
constexpr int64_t kPropertyFilterError = 11;

// True only when ZIVAudienceStringField yields a value for the field at `position`. Callers use it
// for the required event, property and parameter names.
bool HasNonEmptyString(const NANOMessageBase* message, int32_t position) {
  return ZIVAudienceStringField(message, position).has_value();
}

// Whether exactly one of the value filter's number and string filters is present.
bool HasExactlyOneValueFilter(const APMPBFilter* filter) {
  // Comparing the two presence bits with != acts as an exclusive or. A filter with neither
  // sub-filter fails, and so does a filter with both.
  return NANOHasField(filter, APMPBFilter::kNumberFilter) !=
         NANOHasField(filter, APMPBFilter::kStringFilter);
}

// Checks the number or string filter of a value filter; `numberFailure` and `stringFailure` are
// the reasons of the two.
bool IsValidValueFilter(const APMPBFilter* filter, int64_t code, const char* numberFailure,
                        const char* stringFailure, fnd::Error* error) {
  // Each sub-filter is checked only if it is present. The number filter is checked first, so a
  // filter with two invalid sub-filters reports `numberFailure`.
  if (auto number = NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter)) {
    if (!ZIVAudienceIsValidNumberFilter(number.get())) {
      return ZIVSetError(error, code, numberFailure);
    }
  }
  if (auto string = NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter)) {
    if (!ZIVAudienceIsValidStringFilter(string.get())) {
      return ZIVSetError(error, code, stringFailure);
    }
  }
  return true;
}

// The filter ID's checks shared by event and property filters.
bool IsValidFilterID(const NANOMessageBase* filter, int32_t position, int32_t maxFilters,
                     std::set<int32_t>* usedIDs, int64_t code, const char* missing,
                     const char* outOfRange, const char* duplicate, fnd::Error* error) {
  // An absent ID field is reported separately from an out-of-range ID, because NANOGetInt32 on an
  // absent field cannot be told apart from a real value.
  if (!NANOHasField(filter, position)) return ZIVSetError(error, code, missing);
  const int32_t filterID = NANOGetInt32(filter, position);
  // Valid IDs form the half-open range [0, maxFilters). With maxFilters = 10, IDs 0 through 9
  // pass, while -1 and 10 fail.
  if (filterID < 0 || filterID >= maxFilters) return ZIVSetError(error, code, outOfRange);
  // set::insert returns false in `.second` when the ID is already in the set. This rejects a
  // repeat whether the earlier use was in an event filter or a property filter.
  if (!usedIDs->insert(filterID).second) return ZIVSetError(error, code, duplicate);
  return true;
}

}  // namespace

bool ZIVIsValidAudienceProto(const APMPBAudience* audience, const std::set<int32_t>& acceptedIDs,
                             const ZIVAudienceSettings& settings, fnd::Error* error) {
  // A null audience gets the same "Missing audience ID" reason as an audience without the ID
  // field.
  if (!audience || !NANOHasField(audience, APMPBAudience::kAudienceId)) {
    return ZIVSetError(error, kAudienceError, "Missing audience ID");
  }
  const int32_t audienceID = NANOGetInt32(audience, APMPBAudience::kAudienceId);
  if (audienceID < 0) return ZIVSetError(error, kAudienceError, "Audience ID is negative");
  // `acceptedIDs` holds the IDs of audiences already accepted, so a second definition with the
  // same ID is rejected here rather than later.
  if (acceptedIDs.count(audienceID)) {
    return ZIVSetError(error, kAudienceError, "Duplicate audience ID");
  }
  std::optional<fnd::Array> eventItems =
      NANOGetArray(audience, APMPBAudience::kEventFilters, &APMPBEventFilter::messageClass());
  std::optional<fnd::Array> propertyItems =
      NANOGetArray(audience, APMPBAudience::kPropertyFilters, &APMPBPropertyFilter::messageClass());
  // A repeated field without items reads as an empty array: it is as absent as on the wire.
  const bool hasEventFilters = eventItems && !eventItems->empty();
  const bool hasPropertyFilters = propertyItems && !propertyItems->empty();
  if (!hasEventFilters && !hasPropertyFilters) {
    return ZIVSetError(error, kAudienceError, "Audience missing filters arrays");
  }
  const auto eventFilters =
      ZIVAudienceMessagesOfField<APMPBEventFilter>(audience, APMPBAudience::kEventFilters);
  const auto propertyFilters =
      ZIVAudienceMessagesOfField<APMPBPropertyFilter>(audience, APMPBAudience::kPropertyFilters);
  const int32_t maxFilters = settings.maxFiltersPerAudience();
  const size_t filterCount = eventFilters.size() + propertyFilters.size();
  // std::max clamps a negative setting to 0 before the cast to size_t, so the cast cannot turn it
  // into a huge limit. With a limit of 0 or less, every audience fails this check.
  if (filterCount < 1 || filterCount > static_cast<size_t>(std::max(maxFilters, 0))) {
    return ZIVSetError(error, kAudienceError, "Audience filter count out of range");
  }

  // This set is shared by the event loop and the property loop, which is what makes filter IDs
  // unique across both kinds.
  std::set<int32_t> usedIDs;
  const int32_t maxParameters = settings.maxParametersPerFilter();
  for (const auto& filter : eventFilters) {
    if (!HasNonEmptyString(filter.get(), APMPBEventFilter::kEventName)) {
      return ZIVSetError(error, kEventFilterError, "Event filter missing event name");
    }
    if (!IsValidFilterID(filter.get(), APMPBEventFilter::kFilterId, maxFilters, &usedIDs,
                         kEventFilterError, "Missing event filter ID",
                         "Event filter ID is out of range", "Duplicate event filter ID", error)) {
      return false;
    }
    // The count filter is optional. When present, it must not carry the kTag2Flag flag, which the
    // test builder sets for `isFloat`, and it must pass the same number-filter check as value
    // filters.
    if (auto count =
            NANOGetMessage<APMPBNumberFilter>(filter.get(), APMPBEventFilter::kTag5NumberFilter)) {
      if (NANOGetBool(count.get(), APMPBNumberFilter::kTag2Flag)) {
        return ZIVSetError(error, kEventFilterError, "Event filter has float event count filter");
      }
      if (!ZIVAudienceIsValidNumberFilter(count.get())) {
        return ZIVSetError(error, kEventFilterError, "Event filter has invalid event count filter");
      }
    }
    const auto parameterFilters =
        ZIVAudienceMessagesOfField<APMPBFilter>(filter.get(), APMPBEventFilter::kParameterFilters);
    // Only the number of parameter filters is limited, per event filter. For example, with the
    // test default of 25, an event filter with 26 parameter filters fails here before any of them
    // is inspected.
    if (parameterFilters.size() > static_cast<size_t>(std::max(maxParameters, 0))) {
      return ZIVSetError(error, kEventFilterError,
                         "Event filter parameters filters count out of range");
    }
    for (const auto& parameterFilter : parameterFilters) {
      if (!HasNonEmptyString(parameterFilter.get(), APMPBFilter::kParameterName)) {
        return ZIVSetError(error, kEventFilterError, "Event filter missing parameter name");
      }
      if (!HasExactlyOneValueFilter(parameterFilter.get())) {
        return ZIVSetError(error, kEventFilterError,
                           "Event filter must have exactly one of number or string filter");
      }
      if (!IsValidValueFilter(parameterFilter.get(), kEventFilterError,
                              "Event filter has invalid number filter",
                              "Event filter has invalid string filter", error)) {
        return false;
      }
    }
  }

  for (const auto& filter : propertyFilters) {
    if (!HasNonEmptyString(filter.get(), APMPBPropertyFilter::kPropertyName)) {
      return ZIVSetError(error, kPropertyFilterError, "Property filter missing property name");
    }
    if (!IsValidFilterID(filter.get(), APMPBPropertyFilter::kFilterId, maxFilters, &usedIDs,
                         kPropertyFilterError, "Missing property filter ID",
                         "Property filter ID is out of range", "Duplicate property filter ID",
                         error)) {
      return false;
    }
    // A property filter has no default value filter, so an absent kFilter message fails at once.
    auto valueFilter = NANOGetMessage<APMPBFilter>(filter.get(), APMPBPropertyFilter::kFilter);
    if (!valueFilter) {
      return ZIVSetError(error, kPropertyFilterError, "Property filter has no filter");
    }
    if (!HasExactlyOneValueFilter(valueFilter.get())) {
      return ZIVSetError(error, kPropertyFilterError,
                         "Property filter must have exactly one of number or string filter");
    }
    if (!IsValidValueFilter(valueFilter.get(), kPropertyFilterError,
                            "Property filter has invalid number filter",
                            "Property filter has invalid string filter", error)) {
      return false;
    }
  }
  // Reached only when every check on every filter has passed. `error` is left untouched in that
  // case.
  return true;
}
