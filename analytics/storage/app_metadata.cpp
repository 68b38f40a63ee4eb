/*
 * ZIVAppMetadata keeps the bundle and delivery indices and moves them forward, starting them again
 * from 0 instead of letting them overflow. ZIVDailyCounts keeps counters for one day. Each
 * increment first calls startDay, which zeroes every counter when the given day differs from the
 * stored one. The counters then wrap as 32-bit integers.
 */
#include "analytics/storage/app_metadata.h"

#include <limits>

#include "analytics/storage/storage_log.h"

std::optional<ZIVAppMetadata> ZIVAppMetadata::initWithLastBundleIndex(
    int32_t lastBundleIndex, int32_t lastDeliveryIndex, double lastBundleStartTimestamp,
    double lastBundleEndTimestamp) {
  // A negative index gives no object at all, so callers must handle nullopt. Delivery indices and
  // timestamps are not checked.
  if (lastBundleIndex < 0) {
    ZIVStorageLog(ZIVLogLevel::kSilentMonitoredError, 4000,
                  "Failed to create app metadata object. Received negative last bundle index.", {});
    return std::nullopt;
  }
  return ZIVAppMetadata(lastBundleIndex, lastDeliveryIndex, lastBundleStartTimestamp,
                        lastBundleEndTimestamp);
}

void ZIVAppMetadata::increaseLastBundleIndex(int32_t count) {
  // The sum is taken in 64 bits so that it cannot overflow before the check.
  const int64_t sum = static_cast<int64_t>(lastBundleIndex_) + count;
  // 2147483648 is the first value past int32 max. For example, an index of 2147483646 plus a count
  // of 3 gives 2147483649, which takes the wraparound.
  if (sum < int64_t{2147483648}) {
    lastBundleIndex_ = static_cast<int32_t>(sum);
    return;
  }
  ZIVStorageLog(ZIVLogLevel::kSilentMonitoredWarning, 4001,
                "Bundle index overflow. Bundle index wraparound.", {});
  // Counting starts again at 0, so the last of the count indices is count - 1. In the example that
  // gives 2.
  lastBundleIndex_ = count - 1;
}

void ZIVAppMetadata::incrementLastDeliveryIndex() {
  // The index goes back to 0 rather than wrapping to a negative value.
  if (lastDeliveryIndex_ == std::numeric_limits<int32_t>::max()) {
    ZIVStorageLog(ZIVLogLevel::kSilentMonitoredWarning, 4002,
                  "Delivery index overflow. Delivery index reset to 0.", {});
    lastDeliveryIndex_ = 0;
    return;
  }
  ++lastDeliveryIndex_;
}

namespace {

// Counters wrap like the 32-bit integers they are, without the undefined behaviour of a signed
// overflow.
int32_t WrappingAdd(int32_t a, int32_t b) {
  // Unsigned addition wraps modulo 2^32, so 2147483647 + 1 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

void ZIVDailyCounts::resetWithNewDay(int32_t day) {
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
  dcuRealtimeCount_ = 0;
}

void ZIVDailyCounts::startDay(int32_t day) {
  // Any other day, earlier or later, zeroes the counters.
  if (day != day_) resetWithNewDay(day);
}

void ZIVDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent,
                                                  bool isConversion, int32_t effectiveEventCount) {
  startDay(day);
  if (isConversion) conversionsCount_ = WrappingAdd(conversionsCount_, 1);
  // Only conversions go up by 1. All events and public events go up by effectiveEventCount.
  allEventsCount_ = WrappingAdd(allEventsCount_, effectiveEventCount);
  if (isPublicEvent) publicEventsCount_ = WrappingAdd(publicEventsCount_, effectiveEventCount);
}

void ZIVDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent,
                                                  bool isConversion) {
  incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
}

void ZIVDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  startDay(day);
  // Error events also count toward all events.
  allEventsCount_ = WrappingAdd(allEventsCount_, 1);
  errorEventsCount_ = WrappingAdd(errorEventsCount_, 1);
}

void ZIVDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  realtimeCount_ = WrappingAdd(realtimeCount_, 1);
}

void ZIVDailyCounts::incrementDCURealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  dcuRealtimeCount_ = WrappingAdd(dcuRealtimeCount_, 1);
}

void ZIVDailyCounts::decrementAllEventsCount() {
  // The count never goes below 0.
  if (allEventsCount_ > 0) --allEventsCount_;
}
