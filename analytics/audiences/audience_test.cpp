/*
 * Tests the audience evaluator against a database supplied by AudienceTestBase. Definitions go in
 * through updateAudiences. Events and user properties go through the fixture's helpers. Result
 * rows are read back, or written straight to the database so that resultsForBundling meets its
 * edge cases. The audience reads the shared settings_ at each call, so a test can lower a limit
 * between updates and the next call obeys it. Table-driven tests clear the results table (and any
 * triggers) at the start of each case, so cases do not see each other's rows. Failures are made by
 * dropping tables or adding SQL triggers that refuse writes.
 */
#include "analytics/audiences/audience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "analytics/audiences/audiences_test_support.h"
#include "analytics/proto/message_base.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace audience_test;

// A string value. Used where a number filter meets a value it cannot evaluate.
ZIVValuePtr Str(const char* text) { return ZIVValue::initWithString(std::string(text)); }

// A value filter holding only a number filter, on the named event parameter.
std::shared_ptr<APMPBFilter> Param(const std::string& name, Number number) {
  return ValueFilter(NumberFilter(number), nullptr, name);
}
// A value filter holding only a string filter, with no parameter name, as property filters take
// it.
std::shared_ptr<APMPBFilter> Has(Text text) { return ValueFilter(nullptr, StringFilter(text)); }

// Wraps the evaluator's calls so that each test states only the names, times and values that
// matter to it.
class AudienceTest : public AudienceTestBase {
 protected:
  // ASSERT_TRUE inside a helper returns only from the helper. The calling test goes on after a
  // failed update, with the failure recorded.
  void Update(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
    ASSERT_TRUE(audience_->updateAudiences(audiences));
  }
  // An empty list means either that none are stored or that the read failed. Look names up by
  // their internal form: a public name finds nothing.
  std::vector<ZIVEventFilter> EventFilters(const std::string& name) {
    return database_->eventFiltersForEventName(name).value_or(std::vector<ZIVEventFilter>());
  }
  // The lifetime and session counts become the event's aggregates. Tests pass i + 1 for the i-th
  // event so that count filters see a rising total. A null cache gives each call a fresh cache, so
  // timestamps then come only from the stored row.
  bool Log(const std::string& name, double timestamp, ZIVEvent::Parameters parameters = {},
           int32_t lifetime = 1, int32_t session = 1, ZIVAudienceTimestampsCache* cache = nullptr) {
    auto aggregates = Aggregates(name, lifetime, session);
    return audience_->evaluateFiltersForEventName(name, parameters, aggregates.get(), timestamp,
                                                  cache);
  }
  // The property's set time doubles as the evaluation time, so a dynamic property filter records
  // the time the value was set.
  bool SetProperty(const std::string& name, ZIVValuePtr value, double time) {
    auto attribute = ZIVUserAttribute::initWithOrigin("app", name, std::move(value), time);
    return audience_->evaluateFiltersForUserProperty(*attribute, nullptr, time);
  }
  // Uses EXPECT rather than ASSERT, so a failed bundle is recorded but the leaves, possibly empty,
  // are still returned.
  ZIVAudience::LeafResults Bundle() {
    ZIVAudience::LeafResults leaves;
    EXPECT_TRUE(audience_->resultsForBundling(&leaves));
    return leaves;
  }
};

// ---- Definitions.

TEST_F(AudienceTest, ValidationRulesInOrder) {
  // Three filters per audience, with IDs in [0, 3), and one parameter filter per event filter.
  // This is why filter ID 3 and four filters are out of range below.
  settings_->filters = 3;
  settings_->parameters = 1;
  // Paired with a string filter in one value filter, so that the value filter holds both kinds.
  const auto equalsOne = NumberFilter({.type = 3, .value = "1"});
  const auto gtZero = Number{.type = 2, .value = "0"};
  struct Case {
    std::shared_ptr<APMPBAudience> audience;
    int64_t code;
    const char* message;
  };
  // Each case carries one fault. Code 9 marks an audience-level rule, 10 an event filter rule and
  // 11 a property filter rule, and the message must match exactly.
  const Case cases[] = {
      {Audience(std::nullopt, {EventFilter(0, "a")}), 9, "Missing audience ID"},
      {Audience(-1, {EventFilter(0, "a")}), 9, "Audience ID is negative"},
      {Audience(5, {EventFilter(0, "a")}), 9, "Duplicate audience ID"},
      // Neither list holds a filter (a repeated field without items is absent on the wire).
      {Audience(1, {}), 9, "Audience missing filters arrays"},
      {Audience(
           1, {EventFilter(0, "a"), EventFilter(1, "a"), EventFilter(2, "a"), EventFilter(3, "a")}),
       9, "Audience filter count out of range"},
      {Audience(1, {EventFilter(0, "")}), 10, "Event filter missing event name"},
      {Audience(1, {EventFilter(std::nullopt, "a")}), 10, "Missing event filter ID"},
      {Audience(1, {EventFilter(3, "a")}), 10, "Event filter ID is out of range"},
      {Audience(1, {EventFilter(-1, "a")}), 10, "Event filter ID is out of range"},
      {Audience(1, {EventFilter(2, "a"), EventFilter(2, "b")}), 10, "Duplicate event filter ID"},
      {Audience(
           1, {EventFilter(0, "a", {}, NumberFilter({.type = 2, .value = "1", .isFloat = true}))}),
       10, "Event filter has float event count filter"},
      {Audience(1, {EventFilter(0, "a", {}, NumberFilter({.type = 2}))}), 10,
       "Event filter has invalid event count filter"},
      {Audience(1, {EventFilter(0, "a", {Param("p", gtZero), Param("q", gtZero)})}), 10,
       "Event filter parameters filters count out of range"},
      {Audience(1, {EventFilter(0, "a", {Param("", gtZero)})}), 10,
       "Event filter missing parameter name"},
      {Audience(1, {EventFilter(0, "a",
                                {ValueFilter(equalsOne,
                                             StringFilter({.type = 5, .expression = "x"}), "p")})}),
       10, "Event filter must have exactly one of number or string filter"},
      {Audience(1, {EventFilter(0, "a", {Param("p", {.type = 3})})}), 10,
       "Event filter has invalid number filter"},
      {Audience(1, {EventFilter(0, "a", {ValueFilter(nullptr, StringFilter({.type = 6}), "p")})}),
       10, "Event filter has invalid string filter"},
      {Audience(1, {}, {PropertyFilter(0, "", Has({.type = 5, .expression = "x"}))}), 11,
       "Property filter missing property name"},
      {Audience(1, {}, {PropertyFilter(std::nullopt, "p", Has({.type = 5, .expression = "x"}))}),
       11, "Missing property filter ID"},
      {Audience(1, {}, {PropertyFilter(3, "p", Has({.type = 5, .expression = "x"}))}), 11,
       "Property filter ID is out of range"},
      {Audience(1, {EventFilter(1, "a")},
                {PropertyFilter(1, "p", Has({.type = 5, .expression = "x"}))}),
       11, "Duplicate property filter ID"},
      {Audience(1, {}, {PropertyFilter(0, "p", nullptr)}), 11, "Property filter has no filter"},
      {Audience(1, {}, {PropertyFilter(0, "p", ValueFilter(nullptr, nullptr))}), 11,
       "Property filter must have exactly one of number or string filter"},
      {Audience(
           1, {},
           {PropertyFilter(0, "p", ValueFilter(NumberFilter({.type = 4, .min = "1"}), nullptr))}),
       11, "Property filter has invalid number filter"},
      {Audience(1, {}, {PropertyFilter(0, "p", Has({.type = 1, .expression = "("}))}), 11,
       "Property filter has invalid string filter"},
  };
  // Audience 5 counts as already accepted in this update, which is what makes the audience with ID
  // 5 a duplicate.
  const std::set<int32_t> accepted = {5};
  for (const Case& c : cases) {
    fnd::Error error;
    EXPECT_FALSE(ZIVIsValidAudienceProto(c.audience.get(), accepted, *settings_, &error))
        << c.message;
    EXPECT_EQ(error.code(), c.code) << c.message;
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  // Passes every rule: filter IDs 0 and 2 are distinct across both lists and below 3, and there is
  // one parameter filter.
  EXPECT_TRUE(
      ZIVIsValidAudienceProto(Audience(1, {EventFilter(0, "a", {Param("p", gtZero)})},
                                       {PropertyFilter(2, "p", Has({.type = 6, .list = {"x"}}))})
                                  .get(),
                              accepted, *settings_));
}

// The stored "kept" filter shows that an update over the audience limit leaves the stored filters
// as they were.
TEST_F(AudienceTest, OneAudienceTooManyChangesNothing) {
  Update({Audience(1, {EventFilter(0, "kept")})});
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  // 101 audiences with IDs 100 to 200, one over a limit that the next step shows to be 100.
  for (int i = 0; i < 101; ++i) audiences.push_back(Audience(100 + i, {EventFilter(0, "new")}));
  // Clears the log so that only this update's messages are counted.
  sharedLog_.clear();
  EXPECT_TRUE(audience_->updateAudiences(audiences));
  ExpectLogged(sharedLog_, 2, 6008,
               "Configuration contains too many audiences. Audiences will not be saved. Audience "
               "count");
  // The first context of the 6008 line carries the rejected count, 101.
  EXPECT_EQ(sharedLog_.withCode(6008)[0].contexts[0].asInt(), 101);
  EXPECT_EQ(EventFilters("kept").size(), 1u);
  EXPECT_TRUE(EventFilters("new").empty());
  // Exactly the limit is accepted.
  audiences.pop_back();
  // The 100 remaining audiences are all stored and replace audience 1's filters entirely.
  Update(audiences);
  EXPECT_EQ(EventFilters("new").size(), 100u);
  EXPECT_TRUE(EventFilters("kept").empty());
}

// The second audience 1 is a duplicate. Audience 2 reuses filter ID 0 in both lists, which counts
// as a filter ID clash. Only the first audience is stored, with every public name replaced by its
// internal one.
TEST_F(AudienceTest, StoresValidAudiencesWithInternalNames) {
  Update({
      Audience(
          1,
          {EventFilter(0, "ad_impression", {Param("ad_unit_id", {.type = 2, .value = "0"})},
                       nullptr, {.dynamic = true, .sessionScoped = true})},
          {PropertyFilter(1, "user_id", Has({.type = 5, .expression = "x"}), {.sequence = true})}),
      Audience(1, {EventFilter(0, "dropped_duplicate")}),
      Audience(2, {EventFilter(0, "shop")},
               {PropertyFilter(0, "level", Has({.type = 5, .expression = "x"}))}),
  });
  EXPECT_EQ(sharedLog_.withCode(6009).size(), 2u);  // The duplicate and the filter ID clash.
  EXPECT_TRUE(EventFilters("dropped_duplicate").empty());
  EXPECT_TRUE(EventFilters("shop").empty());
  EXPECT_TRUE(EventFilters("ad_impression").empty());
  // The event name and the parameter name both become "_ai", and the property name becomes "_id".
  // The flags given to each filter come back on the stored row.
  auto stored = EventFilters("_ai");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].audienceID, 1);
  EXPECT_TRUE(stored[0].isDynamic());
  EXPECT_TRUE(stored[0].isSessionScoped());
  EXPECT_FALSE(stored[0].isSequence());
  // The stored data is the serialized filter with its names already renamed, so evaluation can
  // compare it against internal event names.
  auto message = APMPBEventFilter::initWithBuffer(stored[0].data);
  EXPECT_EQ(NANOGetString(message.get(), APMPBEventFilter::kEventName), "_ai");
  auto parameters =
      ZIVAudienceMessagesOfField<APMPBFilter>(message.get(), APMPBEventFilter::kParameterFilters);
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(NANOGetString(parameters[0].get(), APMPBFilter::kParameterName), "_ai");
  auto properties = database_->propertyFiltersForPropertyName("_id").value();
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_TRUE(properties[0].isSequence());

  // An empty list deletes every stored filter.
  Update({});
  EXPECT_TRUE(EventFilters("_ai").empty());
  EXPECT_TRUE(database_->allAudienceIDs().value().empty());
}

TEST_F(AudienceTest, StaleResultsArePrunedOnlyAboveTheLimit) {
  Update({Audience(1, {EventFilter(0, "a")}), Audience(2, {EventFilter(0, "a")})});
  // One event matches both audiences' filters, so each gets a result row.
  ASSERT_TRUE(Log("a", kNow));
  ASSERT_EQ(database_->allFilterResults()->size(), 2u);
  // Audience 2 is removed; two results are within a limit of 2.
  settings_->results = 2;
  Update({Audience(1, {EventFilter(0, "a")})});
  EXPECT_EQ(database_->allFilterResults()->size(), 2u);
  // Above the limit, the results of audiences defined neither before nor now go. Audience 2 was
  // still stored when this update began, so it goes only at the next one.
  settings_->results = 1;
  Update({Audience(1, {EventFilter(0, "a")})});
  // With a limit of 1, the first of these two updates logs 6016 once while audience 2's row
  // survives. The second update then removes that row.
  EXPECT_EQ(sharedLog_.withCode(6016).size(), 1u);
  Update({Audience(1, {EventFilter(0, "a")})});
  EXPECT_EQ(database_->allFilterResults()->size(), 1u);
  // Audience 1 is still defined, so its row is kept even though the total was over the limit.
  EXPECT_TRUE(Stored(1).has_value());
}

TEST_F(AudienceTest, PruningWithNothingStaleSucceeds) {
  // Two results, both of defined audiences, above a limit of 1: nothing to delete, and the update
  // must not fail on an empty delete.
  Update({Audience(1, {EventFilter(0, "a")}), Audience(2, {EventFilter(0, "a")})});
  // Both audiences get a row, so the two rows exceed the later limit of 1.
  ASSERT_TRUE(Log("a", kNow));
  settings_->results = 1;
  // Audience 2 stays defined, with a new filter, so neither row is stale and there is nothing to
  // delete.
  EXPECT_TRUE(audience_->updateAudiences(
      {Audience(1, {EventFilter(0, "a")}), Audience(2, {EventFilter(0, "b")})}));
  EXPECT_EQ(database_->allFilterResults()->size(), 2u);
  EXPECT_EQ(EventFilters("b").size(), 1u);
  // 6018 must not appear: an empty delete is not a failure, and the new filter "b" is still
  // stored.
  EXPECT_TRUE(sharedLog_.withCode(6018).empty());
}

TEST_F(AudienceTest, FailedPruningKeepsTheOldFilters) {
  Update({Audience(1, {EventFilter(0, "a")})});
  // With the results table gone, pruning's database step fails. The whole update fails (6015) and
  // the new filter "b" is never saved.
  Exec("DROP TABLE audience_filter_values");
  EXPECT_FALSE(audience_->updateAudiences({Audience(1, {EventFilter(0, "b")})}));
  EXPECT_EQ(sharedLog_.withCode(6015).size(), 1u);
  EXPECT_EQ(EventFilters("a").size(), 1u);
}

// ---- Evaluation and results.

TEST_F(AudienceTest, BundleResultsAfterThreePurchasesAndOnTheNextUnchangedBundle) {
  // Filter 0: more than two purchases. Filter 1 (dynamic): a purchase worth more than 10.
  Update({Audience(7, {EventFilter(0, "purchase", {}, NumberFilter({.type = 2, .value = "2"})),
                       EventFilter(1, "purchase", {Param("value", {.type = 2, .value = "10"})},
                                   nullptr, {.dynamic = true})})});
  // The one cache carries the dynamic filter's time from event to event, so the three evaluations
  // build on each other.
  ZIVAudienceTimestampsCache cache;
  const double times[] = {kNow + 0.5, kNow + 60.25, kNow + 120.75};
  const double values[] = {20, 5, 30};
  // Event i has lifetime and session counts i + 1. Filter 0 (count above 2) is true only at the
  // third purchase. Filter 1 (value above 10) is true for the values 20 and 30 but not 5.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Log("purchase", times[i], {{"value", ZIVValue::initWithDouble(values[i])}}, i + 1,
                    i + 1, &cache));
  }
  auto leaves = Bundle();
  ASSERT_EQ(leaves.size(), 1u);
  const auto& leaf = leaves[0];
  EXPECT_EQ(NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId), 7);
  // The flag is true because no previous results are stored yet, which also explains why kTag3Data
  // is absent.
  EXPECT_TRUE(NANOGetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag));
  EXPECT_FALSE(NANOHasField(leaf.get(), APMPBAudienceLeafFilterResult::kTag3Data));
  Decoded current = Decode(
      NANOGetMessage<APMPBResultData>(leaf.get(), APMPBAudienceLeafFilterResult::kTag2Data).get());
  EXPECT_EQ(current.status, std::vector<uint64_t>{0b11});
  EXPECT_EQ(current.results, std::vector<uint64_t>{0b11});
  // The dynamic filter's latest true time, in whole seconds; the false purchase kept it true.
  EXPECT_EQ(current.dynamic, (std::vector<std::pair<int32_t, int64_t>>{{1, 1700000120}}));

  // Nothing changed: sent again without previous results, and flagged as having them.
  auto next = Bundle();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(NANOHasField(next[0].get(), APMPBAudienceLeafFilterResult::kTag4Flag));
  EXPECT_FALSE(NANOGetBool(next[0].get(), APMPBAudienceLeafFilterResult::kTag4Flag));
  EXPECT_FALSE(NANOHasField(next[0].get(), APMPBAudienceLeafFilterResult::kTag3Data));
  Decoded again = Decode(
      NANOGetMessage<APMPBResultData>(next[0].get(), APMPBAudienceLeafFilterResult::kTag2Data)
          .get());
  EXPECT_EQ(again.results, current.results);
  EXPECT_EQ(again.dynamic, current.dynamic);
}

TEST_F(AudienceTest, ChangedResultsCarryThePreviouslySentOnes) {
  Update({Audience(3, {EventFilter(0, "a"), EventFilter(1, "b")})});
  // The first bundle leaves previous = current = 0b01. Logging "b" then makes the current results
  // 0b11.
  ASSERT_TRUE(Log("a", kNow));
  ASSERT_EQ(Bundle().size(), 1u);
  ASSERT_TRUE(Log("b", kNow + 1));
  auto leaves = Bundle();
  ASSERT_EQ(leaves.size(), 1u);
  // Current and previous now differ, so the leaf carries the previously sent 0b01 beside the
  // stored 0b11.
  EXPECT_FALSE(NANOGetBool(leaves[0].get(), APMPBAudienceLeafFilterResult::kTag4Flag));
  Decoded previous = Decode(
      NANOGetMessage<APMPBResultData>(leaves[0].get(), APMPBAudienceLeafFilterResult::kTag3Data)
          .get());
  EXPECT_EQ(previous.results, std::vector<uint64_t>{0b01});
  EXPECT_EQ(StoredCurrent(3).results, std::vector<uint64_t>{0b11});
}

TEST_F(AudienceTest, NoAudienceResultsWriteNothing) {
  // No results at all, and a stored row with nothing evaluated.
  EXPECT_TRUE(Bundle().empty());
  auto empty = APMPBResultData::initWithMessageInfo(nullptr);
  // One zero word in each list means nothing is evaluated. The row is skipped with 6021 alone, and
  // no leaf is made for it.
  ZIVAudienceSetWordsOfField(empty.get(), APMPBResultData::kTag1Bits, {0});
  ZIVAudienceSetWordsOfField(empty.get(), APMPBResultData::kTag2Bits, {0});
  ASSERT_TRUE(database_->updateFilterResults({{4, empty->protoBuffer().value(), {}}}));
  sharedLog_.clear();
  EXPECT_TRUE(Bundle().empty());
  EXPECT_EQ(sharedLog_.codes(), std::vector<int64_t>{6021});
  // Reading failures still fail the bundle.
  Exec("DROP TABLE audience_filter_values");
  ZIVAudience::LeafResults leaves;
  EXPECT_FALSE(audience_->resultsForBundling(&leaves));
  EXPECT_EQ(sharedLog_.withCode(6019).size(), 1u);
}

// A stored result goes into every bundle: one that no evaluation could have written is deleted
// and counted, at the exact edges of what the filter checks and one pass allow, and the others
// are bundled as they are.
TEST_F(AudienceTest, StoredResultsBeyondWhatFiltersCanMakeAreDeletedAndCounted) {
  // The defaults are one word of bits and no timestamps. Each field is changed by one case at a
  // time to probe one limit.
  struct Shape {
    size_t words = 1;
    int32_t dynamicID = -2;   // -2: no dynamic timestamp.
    int32_t sequenceID = -2;  // -2: no sequence timestamps.
    size_t sequenceTimes = 1;
    size_t dynamicItems = 1;
  };
  // Status words are all ones and result words are 1. Bits alone never make a row unsound; only
  // the number of words, the filter IDs and the counts do.
  auto encode = [](const Shape& shape) {
    auto data = APMPBResultData::initWithMessageInfo(nullptr);
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits,
                               std::vector<uint64_t>(shape.words, ~uint64_t{0}));
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits,
                               std::vector<uint64_t>(shape.words, 1));
    // With several dynamic items, their IDs run 0 to n - 1, so 100 items stay within IDs 0 to 99.
    // A single item uses dynamicID.
    if (shape.dynamicID != -2) {
      std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> items;
      for (size_t i = 0; i < shape.dynamicItems; ++i) {
        auto item = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
        NANOSetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId,
                     shape.dynamicItems > 1 ? static_cast<int32_t>(i) : shape.dynamicID);
        NANOSetInt64(item.get(), APMPBDynamicFilterResultTimestamp::kTimestamp, 1700000000);
        items.push_back(item);
      }
      ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kDynamicTimestamps, items);
    }
    if (shape.sequenceID != -2) {
      auto item = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
      NANOSetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId, shape.sequenceID);
      std::vector<uint64_t> times(shape.sequenceTimes);
      // Sequence times are distinct whole seconds, so none of them collapse together.
      for (size_t i = 0; i < times.size(); ++i) times[i] = 1700000000 + i;
      ZIVAudienceSetWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps,
                                 times);
      ZIVAudienceSetMessagesOfField(
          data.get(), APMPBResultData::kSequenceTimestamps,
          std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{item});
    }
    return data->protoBuffer().value();
  };
  struct Case {
    const char* name;
    Shape current;
    std::optional<Shape> previous;
    bool kept;
  };
  // Filter IDs run below 100 (two words of bits); a pass keeps one sequence time before its at
  // most 1000 events.
  const Case cases[] = {
      {"two words", {.words = 2}, std::nullopt, true},
      {"three words", {.words = 3}, std::nullopt, false},
      {"three words in the previous results", {}, Shape{.words = 3}, false},
      {"dynamic time of filter 99", {.dynamicID = 99}, std::nullopt, true},
      {"dynamic time of filter 100", {.dynamicID = 100}, std::nullopt, false},
      {"dynamic time of filter -1", {.dynamicID = -1}, std::nullopt, false},
      {"100 dynamic times", {.dynamicID = 0, .dynamicItems = 100}, std::nullopt, true},
      {"101 dynamic times", {.dynamicID = 0, .dynamicItems = 101}, std::nullopt, false},
      {"sequence of filter 100", {.sequenceID = 100}, std::nullopt, false},
      {"1001 sequence times", {.sequenceID = 5, .sequenceTimes = 1001}, std::nullopt, true},
      {"1002 sequence times", {.sequenceID = 5, .sequenceTimes = 1002}, std::nullopt, false},
      // Refused by its size, before it is decoded.
      {"previous results of 8 MB", {}, Shape{.words = 800000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only audiences 1 and 2 are stored in each case, so the bundled IDs and the dropped count
    // come from this case alone.
    Exec("DELETE FROM audience_filter_values");
    // Audience 1 is sound and changes nothing; audience 2 is the case.
    const fnd::Data sound = encode({});
    const fnd::Data current = encode(c.current);
    const fnd::Data previous = c.previous ? encode(*c.previous) : fnd::Data();
    // Filter ID 99 maps to word 99 / 64 = 1, bit 35, so two words cover every ID. A third word, or
    // a time for filter 100 or -1, could not come from evaluation.
    ASSERT_TRUE(database_->updateFilterResults({{1, sound, sound}, {2, current, previous}}));
    sharedLog_.clear();
    ZIVAudience::LeafResults leaves;
    int64_t dropped = -1;
    // dropped starts at -1 so that a call leaving it unset fails the 0 or 1 check.
    ASSERT_TRUE(audience_->resultsForBundling(&leaves, &dropped));
    EXPECT_EQ(dropped, c.kept ? 0 : 1);
    std::vector<int32_t> bundled;
    for (const auto& leaf : leaves) {
      bundled.push_back(NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId));
    }
    EXPECT_EQ(bundled, c.kept ? (std::vector<int32_t>{1, 2}) : (std::vector<int32_t>{1}));
    EXPECT_EQ(Stored(2).has_value(), c.kept);
    EXPECT_EQ(Stored(1)->currentResults, sound);
    EXPECT_EQ(sharedLog_.withCode(6044).size(), c.kept ? 0u : 1u);
  }
}

// Stored results in the encoder's own form are bundled from their bytes, and results in any other
// form (times packed, as another writer may store them) from their decode: a bundle carries the
// same leaf and the same rows are stored either way, whatever the previous results are.
TEST_F(AudienceTest, ResultsInTheEncodersFormAndInAnyOtherAreBundledAlike) {
  // Status and result bits, a dynamic time, and sequence filters 2 and 3 with these times.
  using Times = std::vector<uint64_t>;
  // Builds results with the encoder itself. Filter 2's times are `first` and filter 3's are 40 and
  // 50, with status bits `bits`.
  auto canonical = [](const Times& first, uint64_t bits) {
    auto data = APMPBResultData::initWithMessageInfo(nullptr);
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, {bits});
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {1});
    auto dynamic = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
    NANOSetInt32(dynamic.get(), APMPBDynamicFilterResultTimestamp::kFilterId, 1);
    NANOSetInt64(dynamic.get(), APMPBDynamicFilterResultTimestamp::kTimestamp, 100);
    ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kDynamicTimestamps,
                                  std::vector{dynamic});
    std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequences;
    for (const auto& [id, times] : {std::pair{2, first}, std::pair{3, Times{40, 50}}}) {
      auto item = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
      NANOSetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId, id);
      ZIVAudienceSetWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps,
                                 times);
      sequences.push_back(item);
    }
    ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kSequenceTimestamps, sequences);
    return data->protoBuffer().value();
  };
  // The same results with every sequence filter's times packed into one field.
  auto packed = [](const Times& first, uint64_t bits) {
    // Hand-written bytes that the tests below require to decode like canonical's. Each sequence
    // item is built as its ID, then its times as one length-delimited run of varints, and is
    // appended with its length.
    fnd::Data bytes = {0x08};
    APMPAppendVarint(&bytes, bits);
    bytes.insert(bytes.end(), {0x10, 0x01, 0x1a, 0x04, 0x08, 0x01, 0x10, 0x64});
    for (const auto& [id, times] : {std::pair{2u, first}, std::pair{3u, Times{40, 50}}}) {
      fnd::Data list;
      for (uint64_t time : times) APMPAppendVarint(&list, time);
      fnd::Data item = {0x08};
      APMPAppendVarint(&item, id);
      item.push_back(0x12);
      APMPAppendVarint(&item, list.size());
      item.insert(item.end(), list.begin(), list.end());
      bytes.push_back(0x22);
      APMPAppendVarint(&bytes, item.size());
      bytes.insert(bytes.end(), item.begin(), item.end());
    }
    return bytes;
  };
  // The two forms decode to the same sequences but differ in bytes. Audience 1 therefore takes the
  // path built on stored bytes, and audience 2 the path through a full decode.
  ASSERT_EQ(Decode(packed({10, 20}, 3)).sequence, Decode(canonical({10, 20}, 3)).sequence);
  ASSERT_NE(packed({10, 20}, 3), canonical({10, 20}, 3));
  struct Case {
    const char* name;
    Times first;        // The first sequence filter's times.
    int previous;       // 0: none; 1: other results; 2: the same results.
    bool flag;          // The leaf's flag: no previous results stored.
    bool withPrevious;  // The leaf carries the previous results.
    Times sentFirst;    // The first sequence filter's times as the bundle carries them.
  };
  // previous 1 stores status 1 against current status 3, so the results count as changed. previous
  // 2 stores the current bytes themselves, so they count as unchanged, and only then is the first
  // sequence cut to its last time.
  const Case cases[] = {
      {"no previous results", {10, 20, 30}, 0, true, false, {10, 20, 30}},
      {"other previous results", {10, 20, 30}, 1, false, true, {10, 20, 30}},
      {"unchanged: the first sequence cut to its last time", {10, 20, 30}, 2, false, false, {30}},
      {"unchanged with one time: nothing to cut", {30}, 2, false, false, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM audience_filter_values");
    // Audience 1 in the encoder's form, audience 2 packed.
    std::vector<ZIVFilterResult> rows;
    for (int32_t id : {1, 2}) {
      // Audience 1 gets the encoder's form and audience 2 the packed form, with identical values.
      auto encode = id == 1 ? std::function(canonical) : std::function(packed);
      const fnd::Data current = encode(c.first, 3);
      const fnd::Data previous =
          c.previous == 0 ? fnd::Data() : (c.previous == 1 ? encode(c.first, 1) : current);
      rows.push_back({id, current, previous});
    }
    ASSERT_TRUE(database_->updateFilterResults(rows));
    const ZIVAudience::LeafResults leaves = Bundle();
    ASSERT_EQ(leaves.size(), 2u);
    for (const auto& leaf : leaves) {
      SCOPED_TRACE(NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId));
      EXPECT_EQ(NANOGetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag), c.flag);
      auto sent =
          NANOGetMessage<APMPBResultData>(leaf.get(), APMPBAudienceLeafFilterResult::kTag2Data);
      const Decoded current = Decode(sent.get());
      EXPECT_EQ(current.status, std::vector<uint64_t>{3});
      EXPECT_EQ(current.dynamic, (std::vector<std::pair<int32_t, int64_t>>{{1, 100}}));
      ASSERT_EQ(current.sequence.size(), 2u);
      EXPECT_EQ(current.sequence[0].first, 2);
      EXPECT_EQ(std::vector<uint64_t>(current.sequence[0].second.begin(),
                                      current.sequence[0].second.end()),
                c.sentFirst);
      EXPECT_EQ(current.sequence[1].second, (std::vector<int64_t>{40, 50}));
      EXPECT_EQ(NANOHasField(leaf.get(), APMPBAudienceLeafFilterResult::kTag3Data), c.withPrevious);
      if (c.withPrevious) {
        auto previous =
            NANOGetMessage<APMPBResultData>(leaf.get(), APMPBAudienceLeafFilterResult::kTag3Data);
        EXPECT_EQ(Decode(previous.get()).status, std::vector<uint64_t>{1});
      }
    }
    // Both rows now hold what was sent as current and what was stored as current as previous.
    for (int32_t id : {1, 2}) {
      SCOPED_TRACE(id);
      const std::optional<ZIVFilterResult> stored = Stored(id);
      ASSERT_TRUE(stored.has_value());
      const Decoded current = Decode(stored->currentResults);
      ASSERT_EQ(current.sequence.size(), 2u);
      EXPECT_EQ(std::vector<uint64_t>(current.sequence[0].second.begin(),
                                      current.sequence[0].second.end()),
                c.sentFirst);
      EXPECT_EQ(Decode(stored->previousResults).sequence,
                Decode(rows[static_cast<size_t>(id - 1)].currentResults).sequence);
    }
  }
}

// A stored row that bundling would write back as it is stays as it is: with every write to the
// results refused, a bundle of results that did not change is still made, and one whose results
// change fails as any failed save does (6022).
TEST_F(AudienceTest, ARowThatWouldNotChangeIsNotWrittenAgain) {
  // `results` and `other` differ only in the result word, 1 against 0, so `other` as previous
  // means the results changed since the last bundle.
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, {3});
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {1});
  const fnd::Data results = data->protoBuffer().value();
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {0});
  const fnd::Data other = data->protoBuffer().value();
  struct Case {
    const char* name;
    fnd::Data previous;
    bool bundled;
  };
  const Case cases[] = {
      {"unchanged since the last bundle", results, true},
      {"changed since the last bundle", other, false},
      {"never bundled", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the last case's triggers first, so the setup write on the next lines is allowed.
    Exec("DROP TRIGGER IF EXISTS refuse_update");
    Exec("DROP TRIGGER IF EXISTS refuse_insert");
    Exec("DELETE FROM audience_filter_values");
    ASSERT_TRUE(database_->updateFilterResults({{5, results, c.previous}}));
    // From here every update or insert on the results table fails. Only a call that has nothing to
    // write can succeed.
    Exec(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON audience_filter_values "
        "BEGIN SELECT RAISE(FAIL, 'read only'); END");
    Exec(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON audience_filter_values "
        "BEGIN SELECT RAISE(FAIL, 'read only'); END");
    sharedLog_.clear();
    ZIVAudience::LeafResults leaves;
    // Only the unchanged row needs no write. The changed and never-bundled rows must store their
    // previous results, so the refused write fails the call with 6022.
    EXPECT_EQ(audience_->resultsForBundling(&leaves), c.bundled);
    EXPECT_EQ(leaves.size(), c.bundled ? 1u : 0u);
    EXPECT_EQ(sharedLog_.withCode(6022).size(), c.bundled ? 0u : 1u);
    // Every write was refused, so the row keeps its bytes in every case.
    EXPECT_EQ(Stored(5)->currentResults, results);
    EXPECT_EQ(Stored(5)->previousResults, c.previous);
  }
  Exec("DROP TRIGGER refuse_update");
  Exec("DROP TRIGGER refuse_insert");
}

// The results of one bundle are bounded together: when the sound ones do not fit the room the
// bundle leaves them, the largest are deleted (6046) and counted until the rest fit. A deletion
// that fails bundles nothing and counts nothing (6045), whatever was to be deleted.
TEST_F(AudienceTest, ResultsThatDoNotFitTogetherLoseTheLargestFirst) {
  // Results of every bit and `times` dynamic times: larger with more times.
  auto encode = [](size_t times) {
    // Dynamic items carry IDs 0 to times - 1, all below 100, so every row is sound and only size
    // decides what is dropped.
    auto data = APMPBResultData::initWithMessageInfo(nullptr);
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, {~uint64_t{0}});
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {1});
    std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> items;
    for (size_t i = 0; i < times; ++i) {
      auto item = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
      NANOSetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId,
                   static_cast<int32_t>(i));
      NANOSetInt64(item.get(), APMPBDynamicFilterResultTimestamp::kTimestamp, 1700000000);
      items.push_back(item);
    }
    ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kDynamicTimestamps, items);
    return data->protoBuffer().value();
  };
  // Audience 2 is the largest, then 3, then 1.
  const std::vector<ZIVFilterResult> rows = {
      {1, encode(5), {}}, {2, encode(60), {}}, {3, encode(30), {}}};
  // Rewrites the three rows with no previous results, so every case starts from the same rows.
  auto store = [&] {
    Exec("DELETE FROM audience_filter_values");
    ASSERT_TRUE(database_->updateFilterResults(rows));
  };
  // What each leaf takes of a bundle, read from a run with room for all.
  store();
  std::map<int32_t, size_t> size;
  {
    ZIVAudience::LeafResults leaves;
    size_t used = 0;
    // An unlimited room drops nothing. `used` must equal the sum of the measured sizes, which
    // checks how the call counts.
    ASSERT_TRUE(audience_->resultsForBundling(&leaves, nullptr, SIZE_MAX, &used));
    size_t total = 0;
    for (const auto& leaf : leaves) {
      const int32_t id = NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId);
      // Each leaf is counted as a length-delimited field numbered 29, key and length included.
      // That is how the room is compared here.
      size[id] = APMPLengthDelimitedFieldSize(29, leaf->protoBuffer()->size());
      total += size[id];
    }
    ASSERT_EQ(size.size(), 3u);
    ASSERT_EQ(used, total);
  }
  const size_t all = size[1] + size[2] + size[3];
  struct Case {
    const char* name;
    size_t room;
    std::vector<int32_t> bundled;
  };
  // Sizes order audience 2 > 3 > 1. Being one byte short drops only audience 2. One byte less than
  // sizes 1 and 3 also drops audience 3. A room of 0 drops all three.
  const Case cases[] = {
      {"room for all", all, {1, 2, 3}},
      {"one byte short", all - 1, {1, 3}},
      {"room for the two smallest", size[1] + size[3], {1, 3}},
      {"room for the smallest and one byte less than the next", size[1] + size[3] - 1, {1}},
      {"no room", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store();
    sharedLog_.clear();
    ZIVAudience::LeafResults leaves;
    int64_t dropped = -1;
    size_t used = 0;
    ASSERT_TRUE(audience_->resultsForBundling(&leaves, &dropped, c.room, &used));
    std::vector<int32_t> bundled;
    size_t expectedUse = 0;
    for (const auto& leaf : leaves) {
      bundled.push_back(NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId));
      expectedUse += size[bundled.back()];
    }
    EXPECT_EQ(bundled, c.bundled);
    EXPECT_EQ(used, expectedUse);
    EXPECT_LE(used, c.room);
    EXPECT_EQ(dropped, static_cast<int64_t>(3 - c.bundled.size()));
    // A call that drops any row logs 6046 exactly once, however many rows it drops.
    EXPECT_EQ(sharedLog_.withCode(6046).size(), c.bundled.size() == 3 ? 0u : 1u);
    for (int32_t id : {1, 2, 3}) {
      const bool kept = std::count(c.bundled.begin(), c.bundled.end(), id) > 0;
      EXPECT_EQ(Stored(id).has_value(), kept) << id;
    }
  }

  // A deletion that fails: nothing is bundled, counted or changed.
  for (const size_t room : {size_t{0}, SIZE_MAX}) {
    SCOPED_TRACE(room);
    store();
    // Audience 4's results hold three words of bits: no evaluation writes them.
    auto three = APMPBResultData::initWithMessageInfo(nullptr);
    ZIVAudienceSetWordsOfField(three.get(), APMPBResultData::kTag1Bits, {1, 1, 1});
    ZIVAudienceSetWordsOfField(three.get(), APMPBResultData::kTag2Bits, {1, 1, 1});
    // Audience 4's three words make it unsound, so even with unlimited room a deletion is
    // attempted and the trigger refuses it.
    ASSERT_TRUE(database_->updateFilterResults({{4, three->protoBuffer().value(), {}}}));
    Exec(
        "CREATE TRIGGER refuse_deletion BEFORE DELETE ON audience_filter_values "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    sharedLog_.clear();
    ZIVAudience::LeafResults leaves;
    int64_t dropped = -1;
    EXPECT_FALSE(audience_->resultsForBundling(&leaves, &dropped, room));
    EXPECT_TRUE(leaves.empty());
    // dropped is 0 rather than left at -1: a failed deletion counts nothing. The loop below shows
    // that no row was rewritten with previous results.
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(sharedLog_.withCode(6045).size(), 1u);
    Exec("DROP TRIGGER refuse_deletion");
    for (int32_t id : {1, 2, 3, 4}) {
      ASSERT_TRUE(Stored(id).has_value()) << id;
      EXPECT_TRUE(Stored(id)->previousResults.empty()) << id;
    }
  }
}

TEST_F(AudienceTest, DynamicTimestampKeepsTheFirstWhenLaterOnesAreNotLater) {
  Update({Audience(1, {EventFilter(0, "a", {}, nullptr, {.dynamic = true})})});
  ZIVAudienceTimestampsCache cache;
  // Events at 100, 90 and 100 share one cache. The second and third times are not later than 100,
  // so each logs 6037 and the time stays 100.
  ASSERT_TRUE(Log("a", 100, {}, 1, 1, &cache));
  ASSERT_TRUE(Log("a", 90, {}, 2, 2, &cache));
  ASSERT_TRUE(Log("a", 100, {}, 3, 3, &cache));
  EXPECT_EQ(StoredCurrent(1).dynamic, (std::vector<std::pair<int32_t, int64_t>>{{0, 100}}));
  EXPECT_EQ(sharedLog_.withCode(6037).size(), 2u);
  // A later pass reads the stored time back and refreshes it with a later one.
  ASSERT_TRUE(Log("a", 150));
  EXPECT_EQ(StoredCurrent(1).dynamic, (std::vector<std::pair<int32_t, int64_t>>{{0, 150}}));
}

TEST_F(AudienceTest, SequenceFiltersKeepOneTimePerWholeSecond) {
  Update({Audience(1, {EventFilter(0, "a", {}, nullptr, {.sequence = true})})});
  ZIVAudienceTimestampsCache cache;
  // 10.2 and 10.7 fall in the same whole second, 10, so they give one time. 12.1 adds 12.
  ASSERT_TRUE(Log("a", 10.2, {}, 1, 1, &cache));
  ASSERT_TRUE(Log("a", 10.7, {}, 2, 2, &cache));
  ASSERT_TRUE(Log("a", 12.1, {}, 3, 3, &cache));
  using Sequence = std::vector<std::pair<int32_t, std::vector<int64_t>>>;
  EXPECT_EQ(StoredCurrent(1).sequence, (Sequence{{0, {10, 12}}}));
  // Sent twice unchanged: the second time only the latest time of the first sequence filter.
  ASSERT_EQ(Bundle().size(), 1u);
  auto next = Bundle();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Decode(NANOGetMessage<APMPBResultData>(next[0].get(),
                                                   APMPBAudienceLeafFilterResult::kTag2Data)
                       .get())
                .sequence,
            (Sequence{{0, {12}}}));
}

// An event filter follows its events until it is true and then stays true when a later event does
// not match: also the dynamic, sequence and session-scoped ones, which are evaluated again.
TEST_F(AudienceTest, AnEventFilterOnceTrueStaysTrue) {
  // Each case uses a new audience ID, so its filter is the only one stored while its rows are
  // checked.
  struct Case {
    const char* name;
    Flags flags;
  };
  const Case cases[] = {{"plain", {}},
                        {"dynamic", {.dynamic = true}},
                        {"sequence", {.sequence = true}},
                        {"session-scoped", {.sessionScoped = true}}};
  int32_t audienceID = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++audienceID;
    Update({Audience(
        audienceID,
        {EventFilter(0, "buy", {Param("value", {.type = 2, .value = "10"})}, nullptr, c.flags)})});
    // Values 5, 20 and 5 against "value above 10" give false, true, then a false outcome that
    // leaves the bit set. Status is 1 throughout because every outcome could be evaluated.
    const double values[] = {5, 20, 5};
    const uint64_t expected[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          Log("buy", kNow + i, {{"value", ZIVValue::initWithDouble(values[i])}}, i + 1, i + 1));
      EXPECT_EQ(StoredCurrent(audienceID).status, std::vector<uint64_t>{1}) << i;
      EXPECT_EQ(StoredCurrent(audienceID).results, std::vector<uint64_t>{expected[i]}) << i;
    }
  }
}

TEST_F(AudienceTest, PropertyFiltersStaticStayTrueDynamicFollowTheValue) {
  // A number filter of type 2 with value "4". Level 2 is false for both filters and level 9 true
  // for both.
  const auto atLeastFive = ValueFilter(NumberFilter({.type = 2, .value = "4"}), nullptr);
  Update({Audience(1, {},
                   {PropertyFilter(0, "level", atLeastFive),
                    PropertyFilter(1, "level", atLeastFive, {.dynamic = true})})});
  ASSERT_TRUE(SetProperty("level", ZIVValue::initWithInt64(2), 10));
  EXPECT_EQ(StoredCurrent(1).status, std::vector<uint64_t>{0b11});
  EXPECT_EQ(StoredCurrent(1).results, std::vector<uint64_t>{0b00});
  ASSERT_TRUE(SetProperty("level", ZIVValue::initWithInt64(9), 20));
  EXPECT_EQ(StoredCurrent(1).results, std::vector<uint64_t>{0b11});
  // Level 1 is false: the static filter 0 keeps its true bit, while the dynamic filter 1 drops to
  // false, giving 0b01.
  ASSERT_TRUE(SetProperty("level", ZIVValue::initWithInt64(1), 30));
  EXPECT_EQ(StoredCurrent(1).results, std::vector<uint64_t>{0b01});
  // A value that cannot be evaluated leaves the bits as they were.
  ASSERT_TRUE(SetProperty("level", Str("high"), 40));
  EXPECT_EQ(StoredCurrent(1).status, std::vector<uint64_t>{0b11});
  EXPECT_EQ(StoredCurrent(1).results, std::vector<uint64_t>{0b01});
}

TEST_F(AudienceTest, NanoUserPropertiesEvaluateAtTheirOwnTimeUnlessGiven) {
  Update({Audience(
      1, {},
      {PropertyFilter(0, "level", Has({.type = 5, .expression = "gold"}), {.dynamic = true})})});
  auto message = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(message.get(), APMPBUserAttribute::kName, fnd::Value("level"));
  NANOSetString(message.get(), APMPBUserAttribute::kStringValue, fnd::Value("Gold"));
  // Set time in milliseconds: 5000 becomes 5 seconds, which is the dynamic time when no evaluation
  // time is given.
  NANOSetInt64(message.get(), APMPBUserAttribute::kSetTimestampMillis, 5000);
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(message.get(), nullptr, std::nullopt));
  EXPECT_EQ(StoredCurrent(1).dynamic, (std::vector<std::pair<int32_t, int64_t>>{{0, 5}}));
  // An explicit evaluation time, 9.0, wins over the message's own set time.
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(message.get(), nullptr, 9.0));
  EXPECT_EQ(StoredCurrent(1).dynamic, (std::vector<std::pair<int32_t, int64_t>>{{0, 9}}));
  auto empty = APMPBUserAttribute::initWithMessageInfo(nullptr);
  // A message with no fields does not convert to a user property: false and one 6039.
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(empty.get(), nullptr, std::nullopt));
  EXPECT_EQ(sharedLog_.withCode(6039).size(), 1u);
}

TEST_F(AudienceTest, SessionStartDropsSessionScopedResults) {
  Update({Audience(1, {EventFilter(0, "a", {}, nullptr, {.sessionScoped = true})}),
          Audience(2, {EventFilter(0, "a", {}, nullptr, {.sessionScoped = true}),
                       EventFilter(1, "b", {}, nullptr, {.dynamic = true})})});
  // Audience 1's only filter is session-scoped, while audience 2 also has the dynamic filter 1,
  // made true at 200.
  ASSERT_TRUE(Log("a", 100));
  ASSERT_TRUE(Log("b", 200));
  const fnd::Data before = Stored(2)->currentResults;
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // Audience 1 has nothing evaluated after the clear, so its row is deleted rather than kept
  // empty.
  EXPECT_FALSE(Stored(1).has_value());
  auto kept = Stored(2);
  ASSERT_TRUE(kept.has_value());
  Decoded current = Decode(kept->currentResults);
  // Only filter 1's bit and its dynamic time remain. The row's former current becomes its previous
  // results.
  EXPECT_EQ(current.status, std::vector<uint64_t>{0b10});
  EXPECT_EQ(current.results, std::vector<uint64_t>{0b10});
  EXPECT_EQ(current.dynamic, (std::vector<std::pair<int32_t, int64_t>>{{1, 200}}));
  EXPECT_EQ(kept->previousResults, before);
}

TEST_F(AudienceTest, FilterBitsBeyondTheFirstWord) {
  ZIVAudienceTimestampsCache cache;
  // Filter 64 is word 1, bit 0, so starting from no results both lists grow to two words.
  ZIVFilterResult result =
      ZIVAudience::updatedFilterResultWithFilterID(64, 1, std::nullopt, true, cache);
  Decoded decoded = Decode(result.currentResults);
  EXPECT_EQ(decoded.status, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(decoded.results, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(ZIVAudience::isFilterResult(result, 64));
  EXPECT_FALSE(ZIVAudience::isFilterResult(result, 0));
  // Filter 128 would be word 2, which does not exist, so it is not a result. Filter 0 is evaluated
  // nowhere.
  EXPECT_FALSE(ZIVAudience::isFilterResult(result, 128));
  // Filter 63 is the top bit of the first word.
  result = ZIVAudience::updatedFilterResultWithFilterID(63, 1, result, false, cache);
  decoded = Decode(result.currentResults);
  EXPECT_EQ(decoded.status, (std::vector<uint64_t>{uint64_t{1} << 63, 1}));
  EXPECT_EQ(decoded.results, (std::vector<uint64_t>{0, 1}));
  // No outcome clears both bits.
  result = ZIVAudience::updatedFilterResultWithFilterID(64, 1, result, std::nullopt, cache);
  decoded = Decode(result.currentResults);
  EXPECT_EQ(decoded.status, (std::vector<uint64_t>{uint64_t{1} << 63, 0}));
  EXPECT_EQ(decoded.results, (std::vector<uint64_t>{0, 0}));
}

TEST_F(AudienceTest, DatabaseFailuresFailThePassAndSaveNothing) {
  Update({Audience(1, {EventFilter(0, "a")},
                   {PropertyFilter(1, "p", Has({.type = 5, .expression = "x"}))})});
  // Without the results table, each pass fails at its own step with its own code: 6001 for events,
  // 6005 for properties and 6041 at a new session.
  Exec("DROP TABLE audience_filter_values");
  EXPECT_FALSE(Log("a", 1));
  EXPECT_EQ(sharedLog_.withCode(6001).size(), 1u);
  EXPECT_FALSE(SetProperty("p", Str("x"), 1));
  EXPECT_EQ(sharedLog_.withCode(6005).size(), 1u);
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(sharedLog_.withCode(6041).size(), 1u);
  // Without the filter table, the event pass fails earlier, while reading filters, and logs 6000.
  Exec("DROP TABLE event_filters");
  EXPECT_FALSE(Log("a", 1));
  EXPECT_EQ(sharedLog_.withCode(6000).size(), 1u);
}

}  // namespace
