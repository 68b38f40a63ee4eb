// Test support for the audience tests: builders of audience definitions and a fixture with a fresh
// home, a manual clock, an analytics database in that home and a capture of the engine's monitor.
// Not for production code.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_messages.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/test_support.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"

namespace audience_test {

// Wraps a record in an fnd::Value, so tests can pass it wherever a generic value is expected.
inline fnd::Value Rec(const std::shared_ptr<fnd::Record>& record) { return fnd::Value(record); }

// Describes a number filter for NumberFilter. Optional fields that are left unset stay absent in
// the message, and `hasType = false` omits the comparison type, so tests can build filters that
// fail validation.
struct Number {
  int32_t type = 0;
  std::optional<std::string> value;
  std::optional<std::string> min;
  std::optional<std::string> max;
  bool isFloat = false;
  bool hasType = true;
};

// Each field of `n` is written to the message only if it is set: `type` goes to kComparisonType,
// `isFloat` to kTag2Flag, and `value`, `min` and `max` to the three text tags in that order.
inline std::shared_ptr<APMPBNumberFilter> NumberFilter(const Number& n) {
  auto m = APMPBNumberFilter::initWithMessageInfo(nullptr);
  if (n.hasType) NANOSetInt32(m.get(), APMPBNumberFilter::kComparisonType, n.type);
  if (n.isFloat) NANOSetBool(m.get(), APMPBNumberFilter::kTag2Flag, 1);
  if (n.value) NANOSetString(m.get(), APMPBNumberFilter::kTag3Text, fnd::Value(*n.value));
  if (n.min) NANOSetString(m.get(), APMPBNumberFilter::kTag4Text, fnd::Value(*n.min));
  if (n.max) NANOSetString(m.get(), APMPBNumberFilter::kTag5Text, fnd::Value(*n.max));
  return m;
}

// Describes a string filter for StringFilter. As with Number, unset optionals stay absent and
// `hasType = false` leaves out the match type.
struct Text {
  int32_t type = 0;
  std::optional<std::string> expression;
  std::optional<bool> caseSensitive;
  std::vector<std::string> list;
  bool hasType = true;
};

// `expression` and `caseSensitive` are written only when set. `list` is always stored as the
// expression list, even when it is empty.
inline std::shared_ptr<APMPBStringFilter> StringFilter(const Text& t) {
  auto m = APMPBStringFilter::initWithMessageInfo(nullptr);
  if (t.hasType) NANOSetInt32(m.get(), APMPBStringFilter::kMatchType, t.type);
  if (t.expression)
    NANOSetString(m.get(), APMPBStringFilter::kExpression, fnd::Value(*t.expression));
  if (t.caseSensitive) NANOSetBool(m.get(), APMPBStringFilter::kTag3Flag, *t.caseSensitive);
  fnd::Array items;
  for (const auto& s : t.list) items.push_back(fnd::Value(s));
  NANOSetArray(m.get(), APMPBStringFilter::kExpressionList, &items);
  return m;
}

// A value filter; `parameter` names the event parameter it reads (event filters only).
inline std::shared_ptr<APMPBFilter> ValueFilter(std::shared_ptr<APMPBNumberFilter> number,
                                                std::shared_ptr<APMPBStringFilter> string,
                                                const std::string& parameter = "",
                                                bool complement = false) {
  // Both sub-filters, or neither, may be attached, so tests can produce the "exactly one"
  // failures. An empty `parameter` leaves kParameterName absent, which is the shape property
  // filters need.
  auto m = APMPBFilter::initWithMessageInfo(nullptr);
  if (number) NANOSetMessage(m.get(), APMPBFilter::kNumberFilter, number.get());
  if (string) NANOSetMessage(m.get(), APMPBFilter::kStringFilter, string.get());
  if (complement) NANOSetBool(m.get(), APMPBFilter::kTag3Flag, 1);
  if (!parameter.empty())
    NANOSetString(m.get(), APMPBFilter::kParameterName, fnd::Value(parameter));
  return m;
}

// Flags that EventFilter writes to kTag6Flag, kTag7Flag and kTag8Flag, and that PropertyFilter
// writes to kTag4Flag, kTag5Flag and kTag6Flag. Each flag is written only when true.
struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// A nullopt `filterID` or an empty `eventName` leaves that field absent. These are the cases the
// validator reports as a missing ID or a missing event name.
inline std::shared_ptr<APMPBEventFilter> EventFilter(
    std::optional<int32_t> filterID, const std::string& eventName,
    std::vector<std::shared_ptr<APMPBFilter>> parameters = {},
    std::shared_ptr<APMPBNumberFilter> count = nullptr, Flags flags = {}) {
  auto m = APMPBEventFilter::initWithMessageInfo(nullptr);
  if (filterID) NANOSetInt32(m.get(), APMPBEventFilter::kFilterId, *filterID);
  if (!eventName.empty())
    NANOSetString(m.get(), APMPBEventFilter::kEventName, fnd::Value(eventName));
  // The parameter list is always written, so an empty vector gives an event filter with no
  // parameter filters.
  ZIVAudienceSetMessagesOfField(m.get(), APMPBEventFilter::kParameterFilters, parameters);
  if (count) NANOSetMessage(m.get(), APMPBEventFilter::kTag5NumberFilter, count.get());
  if (flags.dynamic) NANOSetBool(m.get(), APMPBEventFilter::kTag6Flag, 1);
  if (flags.sequence) NANOSetBool(m.get(), APMPBEventFilter::kTag7Flag, 1);
  if (flags.sessionScoped) NANOSetBool(m.get(), APMPBEventFilter::kTag8Flag, 1);
  return m;
}

// A null `filter` leaves kFilter absent, which the validator rejects as "Property filter has no
// filter".
inline std::shared_ptr<APMPBPropertyFilter> PropertyFilter(std::optional<int32_t> filterID,
                                                           const std::string& propertyName,
                                                           std::shared_ptr<APMPBFilter> filter,
                                                           Flags flags = {}) {
  auto m = APMPBPropertyFilter::initWithMessageInfo(nullptr);
  if (filterID) NANOSetInt32(m.get(), APMPBPropertyFilter::kFilterId, *filterID);
  if (!propertyName.empty()) {
    NANOSetString(m.get(), APMPBPropertyFilter::kPropertyName, fnd::Value(propertyName));
  }
  if (filter) NANOSetMessage(m.get(), APMPBPropertyFilter::kFilter, filter.get());
  if (flags.dynamic) NANOSetBool(m.get(), APMPBPropertyFilter::kTag4Flag, 1);
  if (flags.sequence) NANOSetBool(m.get(), APMPBPropertyFilter::kTag5Flag, 1);
  if (flags.sessionScoped) NANOSetBool(m.get(), APMPBPropertyFilter::kTag6Flag, 1);
  return m;
}

// `properties` defaults to empty. With empty `events` as well, the audience has no filters, which
// the validator rejects.
inline std::shared_ptr<APMPBAudience> Audience(
    std::optional<int32_t> audienceID, std::vector<std::shared_ptr<APMPBEventFilter>> events,
    std::vector<std::shared_ptr<APMPBPropertyFilter>> properties = {}) {
  auto m = APMPBAudience::initWithMessageInfo(nullptr);
  if (audienceID) NANOSetInt32(m.get(), APMPBAudience::kAudienceId, *audienceID);
  ZIVAudienceSetMessagesOfField(m.get(), APMPBAudience::kEventFilters, events);
  ZIVAudienceSetMessagesOfField(m.get(), APMPBAudience::kPropertyFilters, properties);
  return m;
}

// Settings a test sets.
class TestSettings : public ZIVAudienceSettings {
 public:
  int32_t maxAudienceCount() const override { return audiences; }
  int32_t maxFiltersPerAudience() const override { return filters; }
  int32_t maxParametersPerFilter() const override { return parameters; }
  int32_t maxFilterResultCount() const override { return results; }

  int32_t audiences = 100;
  int32_t filters = 10;
  int32_t parameters = 25;
  int32_t results = 200;
};

// The decoded words and timestamps of one stored or bundled result.
struct Decoded {
  std::vector<uint64_t> status;
  std::vector<uint64_t> results;
  std::vector<std::pair<int32_t, int64_t>> dynamic;
  std::vector<std::pair<int32_t, std::vector<int64_t>>> sequence;
};

// A null message gives an empty Decoded. Sequence timestamps are stored as unsigned words and are
// cast back to int64_t one at a time.
inline Decoded Decode(const APMPBResultData* data) {
  Decoded d;
  if (!data) return d;
  d.status = ZIVAudienceWordsOfField(data, APMPBResultData::kTag1Bits);
  d.results = ZIVAudienceWordsOfField(data, APMPBResultData::kTag2Bits);
  for (const auto& item : ZIVAudienceMessagesOfField<APMPBDynamicFilterResultTimestamp>(
           data, APMPBResultData::kDynamicTimestamps)) {
    d.dynamic.emplace_back(NANOGetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId),
                           NANOGetInt64(item.get(), APMPBDynamicFilterResultTimestamp::kTimestamp));
  }
  for (const auto& item : ZIVAudienceMessagesOfField<APMPBSequenceFilterResultTimestamp>(
           data, APMPBResultData::kSequenceTimestamps)) {
    std::vector<int64_t> times;
    for (uint64_t t :
         ZIVAudienceWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps)) {
      times.push_back(static_cast<int64_t>(t));
    }
    d.sequence.emplace_back(NANOGetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId),
                            times);
  }
  return d;
}

// Empty bytes return an empty Decoded without parsing, so a result with no current data compares
// equal to a default-constructed Decoded.
inline Decoded Decode(const fnd::Data& bytes) {
  if (bytes.empty()) return {};
  auto data = APMPBResultData::initWithBuffer(bytes);
  return Decode(data.get());
}

// A fresh home, a manual clock, a database in that home, an audience evaluator over it with test
// settings, and the engine monitor's log lines.
class AudienceTestBase : public ZIVFoundationTest {
 protected:
  // Fixed wall time that SetUp sets on the manual clock, and that Aggregates uses as the
  // timestamp.
  static constexpr double kNow = 1700000000.0;

  void SetUp() override {
    // The clock is set first so that the config, database and evaluator created below all see kNow
    // from the start.
    clock_->setWallTime(kNow);
    config_ = ZIVPersistedConfig::create("com.rivado.measurement.audiencetest", clock_);
    // ASSERT_NE ends SetUp at the first object that fails to build, so the later members stay
    // null.
    ASSERT_NE(config_, nullptr);
    database_ = ZIVDatabase::initWithDatabaseName("audiences-test.sql", config_, nullptr,
                                                  {nullptr, clock_});
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_shared<TestSettings>();
    audience_ = ZIVAudience::initWithDatabase(database_, {settings_});
    ASSERT_NE(audience_, nullptr);
  }
  // Clears the captured monitor lines, so one test's log does not carry into the next.
  void TearDown() override { sharedLog_.clear(); }

  void Exec(const std::string& sql) {
    // The failing SQL is streamed into the assertion message.
    ASSERT_TRUE(database_->sqliteStore()->executeSQL(sql)) << sql;
  }
  std::optional<ZIVFilterResult> Stored(int32_t audienceID) {
    return database_->filterResultForAudienceID(audienceID);
  }
  // An audience with no stored result decodes as an empty Decoded, the same as empty stored bytes.
  Decoded StoredCurrent(int32_t audienceID) {
    auto r = Stored(audienceID);
    return r ? Decode(r->currentResults) : Decoded{};
  }
  std::shared_ptr<ZIVEventAggregates> Aggregates(const std::string& name, int32_t lifetime,
                                                 int32_t session) {
    // The aggregate is built with the given lifetime and session counts, 0 for the middle count,
    // and kNow as its timestamp.
    return ZIVEventAggregates::initWithName(name, lifetime, 0, session, kNow);
  }

  std::shared_ptr<ZIVPersistedConfig> config_;
  std::shared_ptr<ZIVDatabase> database_;
  std::shared_ptr<TestSettings> settings_;
  std::shared_ptr<ZIVAudience> audience_;
};

}  // namespace audience_test
