/*
 * Keeps one sampled monitoring entry (a context, a key, a population count and the time the entry
 * was started) and round-trips it through user defaults as a four-element array. insertOrUpdate()
 * counts every insertion and replaces the kept key and context when the random draw below the new
 * count is zero. dataForDispatch() turns a sufficiently old entry into a "count:key[:context]"
 * string and empties the state.
 */
#include "analytics/foundation/log_sinks/monitoring_sampled_data.h"

#include <cmath>
#include <utility>

#include "analytics/foundation/numbers/numeric_util.h"
#include "analytics/foundation/preferences/user_defaults.h"

ZIVMonitoringSampledData::ZIVMonitoringSampledData(RandomBelow randomBelow)
    : randomBelow_(std::move(randomBelow)) {
  if (!randomBelow_) {
    // A caller can pass its own draw; without one, the numeric util's random draw is used.
    randomBelow_ = [](uint64_t upperBound) { return ZIVNumericUtil::randomUniform(upperBound); };
  }
}

bool ZIVMonitoringSampledData::isValidUserDefaultsArrayEntry(const fnd::Value& entry) {
  const fnd::Array* array = entry.array();
  if (!array || array->size() != 4) return false;
  const fnd::Array& a = *array;
  return a[0].isString() && (a[1].isNumber() || a[1].isBool()) && a[2].isString() && a[3].isDate();
}

void ZIVMonitoringSampledData::loadFromUserDefaults(const ZIVUserDefaults& defaults,
                                                    const std::string& key) {
  // State is reset first, so a missing or malformed stored value leaves an empty sampler rather
  // than stale data.
  hasEntry_ = false;
  context_.clear();
  key_.clear();
  population_ = 0;
  timestamp_ = 0;
  std::optional<fnd::Value> stored = defaults.objectForKey(key);
  if (!stored || !isValidUserDefaultsArrayEntry(*stored)) return;
  const fnd::Array& a = *stored->array();
  context_ = a[0].asString();
  // Index 1 may be a number or a bool; asInt() turns it into the population.
  population_ = a[1].asInt();
  key_ = a[2].asString();
  timestamp_ = a[3].date()->secondsSince1970;
  hasEntry_ = true;
}

std::optional<fnd::Array> ZIVMonitoringSampledData::entry() const {
  if (!hasEntry_) return std::nullopt;
  return fnd::Array{fnd::Value(context_), fnd::Value::Int64(population_), fnd::Value(key_),
                    fnd::Value(fnd::Date{timestamp_})};
}

void ZIVMonitoringSampledData::storeInUserDefaults(ZIVUserDefaults& defaults,
                                                   const std::string& key) const {
  std::optional<fnd::Array> stored = entry();
  defaults.setObject(stored ? fnd::Value(*stored) : fnd::Value(), key);
}

void ZIVMonitoringSampledData::insertOrUpdate(const std::string& key, const std::string& context,
                                              double now) {
  if (!hasEntry_) {
    context_ = context;
    population_ = 1;
    key_ = key;
    // The timestamp marks the entry's first insertion, and later inserts leave it unchanged;
    // dataForDispatch() measures age from it.
    timestamp_ = now;
    hasEntry_ = true;
    return;
  }
  // A stored population below 1 restarts counting at 1.
  population_ = population_ < 1 ? 1 : population_ + 1;
  // With a uniform draw, the second insertion replaces the kept key with chance 1/2 and the third
  // with 1/3, so each inserted key ends up kept with equal chance.
  if (randomBelow_(static_cast<uint64_t>(population_)) == 0) {
    key_ = key;
    context_ = context;
  }
}

std::optional<std::string> ZIVMonitoringSampledData::dataForDispatch(double samplePeriod,
                                                                     double lastSampledTimestamp,
                                                                     double now) {
  if (hasEntry_) {
    // The negated comparison also keeps the entry when a value is NaN. Example: timestamp 100,
    // period 60 and now 170 give 100 < 110, so population 3 with key k and an empty context
    // dispatches as "3:k".
    if (!(timestamp_ < now - samplePeriod)) return std::nullopt;
    std::string out = std::to_string(population_) + ":" + key_;
    if (!context_.empty()) out += ":" + context_;
    hasEntry_ = false;
    context_.clear();
    key_.clear();
    population_ = 0;
    timestamp_ = 0;
    return out;
  }
  // With no entry, a zero report is sent once the last sampling is more than a period away in
  // either direction; a last time of 0 sends nothing.
  if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) {
    return std::string("0:");
  }
  return std::nullopt;
}
