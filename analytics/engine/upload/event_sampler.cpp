/*
 * Decides which events of a bundle are uploaded when the remote configuration sets a sampling rate
 * for their name, and records each decision in the stored per-name event aggregates. sampleEvents
 * reads all aggregates once into a name-keyed cache and updates those cached copies as it walks
 * the events. Only at the end does storeSampledAggregates write them back, so a failed read or
 * write yields nullopt and no kept list. A sampled event is kept when a 1-in-rate roll hits, or on
 * a miss when it is the first of its name on a new local day. Kept sampled events carry _sr, and
 * day-exempt ones also carry _efs.
 */
#include "analytics/engine/upload/event_sampler.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "analytics/config/remote_config.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "platform/security/random.h"

namespace {

// An error counts as set when it has a domain or a nonzero code. A failed query may leave it
// empty, which callers treat as "not found" or replace with their own error.
bool HasError(const fnd::Error& error) { return !error.domain().empty() || error.code() != 0; }

fnd::Array Params(const APMPBEvent& event) {
  return NANOGetArray(&event, APMPBEvent::kParams, &APMPBEventParam::messageClass())
      .value_or(fnd::Array());
}

// Returns the first parameter with that name, or null when none matches. Items that are not
// APMPBEventParam records are skipped.
std::shared_ptr<APMPBEventParam> FindParam(const fnd::Array& params, const std::string& name) {
  for (const fnd::Value& item : params) {
    auto param = item.recordAs<APMPBEventParam>();
    if (param && NANOGetString(param.get(), APMPBEventParam::kName).value_or("") == name) {
      return param;
    }
  }
  return nullptr;
}

// Appends an integer parameter; false when the parameter message cannot be made.
bool AddIntParam(APMPBEvent& event, const std::string& name, int64_t value) {
  auto param = APMPBEventParam::initWithMessageInfo(nullptr);
  if (!param) return false;
  NANOSetString(param.get(), APMPBEventParam::kName, name);
  NANOSetInt64(param.get(), APMPBEventParam::kIntValue, value);
  // The whole parameter array is read, extended and set back with NANOSetArray, so the event holds
  // the new parameter.
  fnd::Array params = Params(event);
  params.emplace_back(std::static_pointer_cast<fnd::Record>(param));
  NANOSetArray(&event, APMPBEvent::kParams, &params);
  return true;
}

}  // namespace

void ZIVAddSamplingParam(APMPBEvent& event, int32_t rate, ZIVMonitor& monitor) {
  // An existing _sr is left as it is, so a second call adds no duplicate. A creation failure is
  // only logged, and the event still goes on.
  if (FindParam(Params(event), "_sr")) return;
  if (!AddIntParam(event, "_sr", rate)) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23153,
                         "Failed to create sampling rate parameter");
  }
}

ZIVEventSampler::ZIVEventSampler(std::shared_ptr<ZIVDatabase> database,
                                 std::shared_ptr<ZIVRemoteConfig> settings,
                                 std::shared_ptr<ZIVMonitor> monitor,
                                 std::function<uint64_t(uint64_t)> randomBelow)
    : database_(std::move(database)),
      settings_(std::move(settings)),
      monitor_(std::move(monitor)),
      randomBelow_(std::move(randomBelow)) {}

int32_t ZIVEventSampler::dayNumber(double seconds, int32_t offsetMinutes) {
  // Local day count since the epoch: seconds shifted by the offset, divided by 86400 and truncated
  // toward zero. For example, 90000 s with offset -60 gives (90000 - 3600) / 86400 = 1. NaN gives
  // 0, and out-of-range days clamp to the int32 limits.
  const double days = std::trunc((seconds + offsetMinutes * 60.0) / 86400.0);
  if (std::isnan(days)) return 0;
  if (days >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (days <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(days);
}

bool ZIVEventSampler::canEventBeSampled(const APMPBEvent& event) const {
  if (!settings_->isEventSamplingEnabled()) return false;
  const std::string name = NANOGetString(&event, APMPBEvent::kName).value_or("");
  if (!settings_->eventHasSamplingRate(name)) return false;
  // A configured rate of 1 or less means no sampling and is logged as invalid.
  if (settings_->samplingRateForEvent(name) > 1) return true;
  monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23154,
                         "Invalid sampling rate provided");
  return false;
}

bool ZIVEventSampler::isEventBundledAfterRoll(int32_t rate) const {
  // A rate of 1 or less always keeps the event. Otherwise only a draw of 0 keeps it, so with a
  // uniform draw below 10 about one event in ten survives.
  if (rate <= 1) return true;
  const uint64_t bound = static_cast<uint64_t>(rate);
  uint64_t draw;
  if (randomBelow_) {
    draw = randomBelow_(bound);
  } else {
    // A failed source gives 0, which keeps the event: nothing is lost.
    fnd::Data bytes;
    uint64_t random = 0;
    if (security::RandomBytes(sizeof(random), &bytes) && bytes.size() == sizeof(random)) {
      // The eight bytes are folded big-endian into one 64-bit number. A failed or short read
      // leaves it at 0.
      for (uint8_t byte : bytes) random = (random << 8) | byte;
    }
    draw = random % bound;
  }
  return draw == 0;
}

std::optional<std::vector<std::shared_ptr<APMPBEvent>>> ZIVEventSampler::sampleEvents(
    const std::vector<std::shared_ptr<APMPBEvent>>& events, fnd::Error* error) {
  fnd::Error queryError;
  auto all = database_->allEventAggregates(&queryError);
  if (!all) {
    if (!HasError(queryError)) {
      queryError = fnd::Error::withDescription("ZIVMeasurement", 1, "Event aggregates unreadable");
    }
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23157,
                           "Unable to query all event aggregates for cache. error",
                           fnd::Value(queryError.description()));
    fnd::SetError(error, queryError);
    return std::nullopt;
  }
  AggregatesByName cache;
  // Aggregates are keyed by name, and a duplicate name keeps the last one read. entry gives null
  // for names with no stored aggregate, and then all bookkeeping for that event is skipped.
  for (const auto& aggregates : *all) cache[aggregates->name()] = aggregates;
  auto entry = [&](const std::string& name) -> ZIVEventAggregates* {
    auto it = cache.find(name);
    return it == cache.end() ? nullptr : it->second.get();
  };

  const int32_t offset = settings_->analyticsAccountTimeZoneOffsetMinutes();
  std::vector<std::shared_ptr<APMPBEvent>> kept;
  for (const auto& event : events) {
    if (!event) continue;
    const std::string name = NANOGetString(event.get(), APMPBEvent::kName).value_or("");
    if (name.empty()) {
      monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23155,
                             "Dropping event at sampling. Event has no name");
      continue;
    }
    // Milliseconds become seconds (1500 ms is 1.5 s) for dayNumber and the bundled timestamp.
    const double time = NANOGetInt64(event.get(), APMPBEvent::kTimestampMillis) / 1000.0;
    const int32_t day = dayNumber(time, offset);
    ZIVEventAggregates* aggregates = entry(name);
    auto markBundled = [&] {
      if (!aggregates) return;
      aggregates->setLastBundledTimestamp(time);
      aggregates->setLastBundledDay(day);
    };
    // Events not subject to sampling are always kept, and only stamp their last bundled time and
    // day.
    if (!canEventBeSampled(*event)) {
      markBundled();
      kept.push_back(event);
      continue;
    }
    const int32_t rate = settings_->samplingRateForEvent(name);
    if (isEventBundledAfterRoll(rate)) {
      if (aggregates) {
        aggregates->setLastSamplingRate(rate);
        // A hit clears any complex event ID remembered from an earlier drop.
        if (aggregates->lastSampledComplexEventID()) {
          aggregates->setLastSampledComplexEventID(std::nullopt);
        }
      }
      markBundled();
      ZIVAddSamplingParam(*event, rate, *monitor_);
      kept.push_back(event);
      continue;
    }
    // A stored day of 0 (none stored, or no aggregate) falls back to the day of the event's
    // previous timestamp.
    int32_t lastDay = aggregates ? aggregates->lastBundledDay() : 0;
    if (lastDay == 0) {
      lastDay = dayNumber(NANOGetInt64(event.get(), APMPBEvent::kPreviousTimestampMillis) / 1000.0,
                          offset);
    }
    // A missed roll on the same day as the last bundled event drops the event, remembering its
    // _eid value and the rate.
    if (lastDay == day) {
      if (auto eid = FindParam(Params(*event), "_eid"); eid && aggregates) {
        aggregates->setLastSampledComplexEventID(
            NANOGetInt64(eid.get(), APMPBEventParam::kIntValue));
      }
      if (aggregates) aggregates->setLastSamplingRate(rate);
      continue;
    }
    // A missed roll on a new day keeps the event as exempt from sampling, marked with _sr and _efs
    // = 1, so at least one event of the name is uploaded per day.
    markBundled();
    ZIVAddSamplingParam(*event, rate, *monitor_);
    if (!FindParam(Params(*event), "_efs")) {
      if (!AddIntParam(*event, "_efs", 1)) {
        monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23158,
                               "Failed to create exempt from sampling parameter");
      }
    }
    if (aggregates) {
      aggregates->setLastExemptFromSampling(true);
      aggregates->setLastSamplingRate(rate);
    }
    kept.push_back(event);
  }

  // Aggregates are written only after every event is decided. If any write fails, the whole result
  // is discarded.
  if (!storeSampledAggregates(cache, error)) return std::nullopt;
  return kept;
}

bool ZIVEventSampler::storeSampledAggregates(const AggregatesByName& cache, fnd::Error* error) {
  for (const auto& [name, cached] : cache) {
    fnd::Error readError;
    auto stored = database_->eventAggregatesWithName(name, &readError);
    if (!stored) {
      if (!HasError(readError)) continue;  // Gone meanwhile: nothing to update.
      monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 23151,
                             "Unable to query event aggregates to update database. Name, error",
                             fnd::Value(ZIVFormattedEventName(fnd::Value(name))),
                             fnd::Value(readError.description()));
      fnd::SetError(error, readError);
      return false;
    }
    // A zero cached timestamp keeps the stored one. The other sampling fields are copied as they
    // stand, including cleared ones.
    if (cached->lastBundledTimestamp() != 0) {
      stored->setLastBundledTimestamp(cached->lastBundledTimestamp());
    }
    stored->setLastSamplingRate(cached->lastSamplingRate());
    stored->setLastSampledComplexEventID(cached->lastSampledComplexEventID());
    stored->setLastExemptFromSampling(cached->lastExemptFromSampling());
    stored->setLastBundledDay(cached->lastBundledDay());
    fnd::Error writeError;
    if (!database_->updateEventAggregates(*stored, &writeError)) {
      monitor_->logWithLevel(
          ZIVLogLevel::kMonitoredError, 23152,
          "Failed to update event aggregates after removing removing events due to sampling. Error",
          fnd::Value(writeError.description()));
      // The log shows the error as returned. An empty one is then replaced, so the caller still
      // gets a set error.
      if (!HasError(writeError)) {
        writeError = fnd::Error::withDescription("ZIVMeasurement", 3, "Aggregates not stored");
      }
      fnd::SetError(error, writeError);
      return false;
    }
  }
  return true;
}
