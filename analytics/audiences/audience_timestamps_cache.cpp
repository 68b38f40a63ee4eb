/*
 * Tracks when each audience's filters were last evaluated. Dynamic and session-scoped filters keep
 * one timestamp per filter ID, and sequence filters keep a per-filter list in a
 * ZIVSequenceTimestampsCache. populateCachedTimestamps seeds an audience once from a stored result
 * buffer. addEvaluationTimestamp then updates the seeded data. The two getters rebuild result
 * messages that carry whole-second timestamps.
 */
#include "analytics/audiences/audience_timestamps_cache.h"

#include <algorithm>
#include <cmath>

#include "analytics/audiences/audience_messages.h"
#include "analytics/foundation/monitor.h"

namespace {

// Whole seconds as the messages carry them; a value out of the 64-bit range is clamped.
int64_t WholeSeconds(double timestamp) {
  // NaN and both infinities map to 0, so +infinity becomes 0, not INT64_MAX.
  if (!std::isfinite(timestamp)) return 0;
  // 9.2e18 is just under 2^63, so the cast below stays in range. The cast truncates toward zero,
  // so 12.9 becomes 12 and -1.5 becomes -1.
  if (timestamp >= 9.2e18) return INT64_MAX;
  if (timestamp <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(timestamp);
}

}  // namespace

// ---- ZIVSequenceTimestampsCache.

std::shared_ptr<ZIVSequenceTimestampsCache> ZIVSequenceTimestampsCache::initWithAudienceID(
    std::optional<int32_t> audienceID) {
  // Callers in this file always pass a value, so they always get a non-null cache.
  if (!audienceID) return nullptr;
  return std::shared_ptr<ZIVSequenceTimestampsCache>(new ZIVSequenceTimestampsCache(*audienceID));
}

// Returns a copy of the list in insertion order, not sorted. Returns nullopt if the filter never
// received a timestamp.
std::optional<std::vector<double>> ZIVSequenceTimestampsCache::sequenceTimestampsForFilterID(
    int32_t filterID) const {
  auto it = allSequenceTimestampsByFilterID_.find(filterID);
  if (it == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return it->second;
}

void ZIVSequenceTimestampsCache::addEventFilterTimestamp(double timestamp,
                                                         std::optional<int32_t> filterID) {
  if (!filterID) return;
  // operator[] creates an empty list the first time a filter ID is seen.
  std::vector<double>& times = allSequenceTimestampsByFilterID_[*filterID];
  // A timestamp earlier than the last one is only logged. It is still considered for appending
  // below.
  if (!times.empty() && timestamp < times.back()) {
    ZIVMonitor::sharedMonitor()->logWithLevel(
        ZIVLogLevel::kSilentMonitoredWarning, 42000,
        "Adding a sequence timestamp less than the last added timestamp", fnd::Value(timestamp),
        fnd::Value(times.back()));
  }
  // Only the last entry is compared, at whole-second resolution. After 100.2, a new 100.9 is
  // dropped because both give 100, while 101.0 is appended. A value matching an older, non-last
  // second is not caught.
  if (!times.empty() && WholeSeconds(times.back()) == WholeSeconds(timestamp)) return;
  times.push_back(timestamp);
}

void ZIVSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp,
                                                          std::optional<int32_t> filterID) {
  if (!filterID) return;
  std::vector<double>& times = allSequenceTimestampsByFilterID_[*filterID];
  if (!times.empty() && timestamp < times.back()) {
    ZIVMonitor::sharedMonitor()->logWithLevel(
        ZIVLogLevel::kSilentMonitoredWarning, 42001,
        "Setting a sequence timestamp less than the last set timestamp", fnd::Value(timestamp),
        fnd::Value(times.back()));
  }
  // Property filters keep only the newest set value. The list is replaced by this one entry even
  // when it is earlier than the old one.
  times.assign(1, timestamp);
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
ZIVSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> out;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto message = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
    // If message creation fails, that filter is silently left out of the result.
    if (!message) continue;
    NANOSetInt32(message.get(), APMPBSequenceFilterResultTimestamp::kFilterId, filterID);
    if (!times.empty()) {
      // Sorts a copy so the cache's own insertion order is untouched. Out-of-order adds still come
      // out ascending.
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      fnd::Array items;
      for (double time : sorted) items.push_back(fnd::Value::Int64(WholeSeconds(time)));
      NANOSetArray(message.get(), APMPBSequenceFilterResultTimestamp::kTimestamps, &items);
    }
    out.push_back(std::move(message));
  }
  return out;
}

// ---- ZIVAudienceTimestampsCache.

void ZIVAudienceTimestampsCache::populateCachedTimestamps(
    const std::optional<ZIVFilterResult>& filterResult, int32_t audienceID) {
  // Each cache kind is seeded at most once per audience. Later calls for an already-seeded
  // audience return here.
  const bool needsDynamic = !cachedDynamicFilterEvaluationTimestamps_.count(audienceID);
  const bool needsSequence = !cachedSequenceEvaluationTimestamps_.count(audienceID);
  if (!needsDynamic && !needsSequence) return;
  std::shared_ptr<APMPBResultData> stored;
  // With no result, or an empty buffer, stored stays null. Both maps still get an entry below, so
  // the audience is never reseeded.
  if (filterResult && !filterResult->currentResults.empty()) {
    stored = APMPBResultData::initWithBuffer(filterResult->currentResults);
  }
  if (needsDynamic) {
    std::map<int32_t, double>& dynamic = cachedDynamicFilterEvaluationTimestamps_[audienceID];
    for (const auto& item : ZIVAudienceMessagesOfField<APMPBDynamicFilterResultTimestamp>(
             stored.get(), APMPBResultData::kDynamicTimestamps)) {
      // Stored whole seconds come back as doubles. A repeated filter ID overwrites the earlier
      // item.
      dynamic[NANOGetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId)] =
          static_cast<double>(
              NANOGetInt64(item.get(), APMPBDynamicFilterResultTimestamp::kTimestamp));
    }
  }
  if (needsSequence) {
    auto sequence = ZIVSequenceTimestampsCache::initWithAudienceID(audienceID);
    for (const auto& item : ZIVAudienceMessagesOfField<APMPBSequenceFilterResultTimestamp>(
             stored.get(), APMPBResultData::kSequenceTimestamps)) {
      // Only the last stored word of each filter is restored. Since output is sorted, that is its
      // latest second.
      std::vector<uint64_t> times =
          ZIVAudienceWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps);
      if (times.empty()) continue;
      sequence->addEventFilterTimestamp(
          static_cast<double>(static_cast<int64_t>(times.back())),
          NANOGetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId));
    }
    // Replaces any existing entry rather than merging into it.
    cachedSequenceEvaluationTimestamps_[audienceID] = std::move(sequence);
  }
}

void ZIVAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const ZIVEventFilter& filter) {
  // Event filters append to a sequence list, and session-scoped filters share the dynamic path.
  addTimestamp(timestamp, filter.audienceID, filter.filterID, true, filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped());
}

void ZIVAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const ZIVPropertyFilter& filter) {
  addTimestamp(timestamp, filter.audienceID, filter.filterID, false, filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped());
}

void ZIVAudienceTimestampsCache::addTimestamp(double timestamp, int32_t audienceID,
                                              int32_t filterID, bool isEventFilter, bool sequence,
                                              bool dynamicOrSessionScoped) {
  // The sequence path takes precedence. A filter that is both sequence and dynamic updates only
  // the sequence cache.
  if (sequence) {
    std::shared_ptr<ZIVSequenceTimestampsCache>& cache =
        cachedSequenceEvaluationTimestamps_[audienceID];
    // The sequence cache is created on demand, unlike the dynamic map below.
    if (!cache) cache = ZIVSequenceTimestampsCache::initWithAudienceID(audienceID);
    if (isEventFilter) {
      cache->addEventFilterTimestamp(timestamp, filterID);
    } else {
      cache->setUserPropertyTimestamp(timestamp, filterID);
    }
    return;
  }
  if (!dynamicOrSessionScoped) return;
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  // Dynamic timestamps are kept only for audiences already seeded by populateCachedTimestamps.
  // Otherwise the update is dropped.
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  auto cached = audience->second.find(filterID);
  // A filter with no entry counts as 0, so only a positive first timestamp is stored. With a
  // cached value of 50, a new 50 is not greater, so it is logged and ignored.
  const double cachedTime = cached == audience->second.end() ? 0 : cached->second;
  if (timestamp > cachedTime) {
    audience->second[filterID] = timestamp;
  } else {
    ZIVMonitor::sharedMonitor()->logWithLevel(
        ZIVLogLevel::kSilentMonitoredWarning, 6037,
        "Candidate evaluation timestamp is earlier than cached evaluation timestamp",
        fnd::Value(timestamp), fnd::Value(cachedTime));
  }
}

std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>
ZIVAudienceTimestampsCache::dynamicTimestampsForAudienceID(int32_t audienceID) const {
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> out;
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return out;
  for (const auto& [filterID, time] : audience->second) {
    auto message = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
    if (!message) continue;
    NANOSetInt32(message.get(), APMPBDynamicFilterResultTimestamp::kFilterId, filterID);
    NANOSetInt64(message.get(), APMPBDynamicFilterResultTimestamp::kTimestamp, WholeSeconds(time));
    out.push_back(std::move(message));
  }
  return out;
}

std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
ZIVAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
  auto it = cachedSequenceEvaluationTimestamps_.find(audienceID);
  // nullopt means the audience has no sequence cache. An existing cache with no filters yields an
  // empty vector instead.
  if (it == cachedSequenceEvaluationTimestamps_.end() || !it->second) return std::nullopt;
  return it->second->sequenceFilterResultTimestamps();
}
