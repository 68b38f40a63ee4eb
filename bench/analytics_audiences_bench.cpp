// Audience evaluation cost per event, as bundling pays it: 100 audiences whose filters look like
// real definitions (purchase counts and values, level thresholds, screen-name matches, a regular
// expression on a campaign, user-property tiers), events evaluated one after another inside one
// transaction with one timestamps cache, the way a bundle is built. The raw baseline is the read
// of the stored filters of the event's name alone; each benchmark reports its ratio to it.
// Each run uses a fresh QUELLMARK_HOME.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_messages.h"
#include "analytics/storage/database.h"
#include "bench/bench_ratio.h"
#include "platform/foundation/test_home.h"

namespace {

// The number of audiences stored; the bundling benchmark treats any leaf count other than this as
// a failure, one leaf per audience.
constexpr int kAudiences = 100;

// Builds a number filter from a comparison type and its operand, which is given as text rather
// than as a number.
std::shared_ptr<APMPBNumberFilter> Number(int32_t type, const char* value) {
  auto m = APMPBNumberFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(m.get(), APMPBNumberFilter::kComparisonType, type);
  NANOSetString(m.get(), APMPBNumberFilter::kTag3Text, fnd::Value(value));
  return m;
}

std::shared_ptr<APMPBStringFilter> Text(int32_t type, const char* expression) {
  auto m = APMPBStringFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(m.get(), APMPBStringFilter::kMatchType, type);
  NANOSetString(m.get(), APMPBStringFilter::kExpression, fnd::Value(expression));
  return m;
}

// Builds a filter in which a null number filter, string filter or parameter name is left unset, so
// the same helper makes number-only and string-only parameter filters and a property filter with
// no parameter name.
std::shared_ptr<APMPBFilter> Value(std::shared_ptr<APMPBNumberFilter> number,
                                   std::shared_ptr<APMPBStringFilter> text, const char* parameter) {
  auto m = APMPBFilter::initWithMessageInfo(nullptr);
  if (number) NANOSetMessage(m.get(), APMPBFilter::kNumberFilter, number.get());
  if (text) NANOSetMessage(m.get(), APMPBFilter::kStringFilter, text.get());
  if (parameter) NANOSetString(m.get(), APMPBFilter::kParameterName, fnd::Value(parameter));
  return m;
}

// The count filter and the flag are set only when asked for, so the second and third event filters
// of each audience carry no count filter.
std::shared_ptr<APMPBEventFilter> EventFilter(int32_t id, const char* name,
                                              std::vector<std::shared_ptr<APMPBFilter>> parameters,
                                              std::shared_ptr<APMPBNumberFilter> count,
                                              bool dynamic) {
  auto m = APMPBEventFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(m.get(), APMPBEventFilter::kFilterId, id);
  NANOSetString(m.get(), APMPBEventFilter::kEventName, fnd::Value(name));
  ZIVAudienceSetMessagesOfField(m.get(), APMPBEventFilter::kParameterFilters, parameters);
  if (count) NANOSetMessage(m.get(), APMPBEventFilter::kTag5NumberFilter, count.get());
  if (dynamic) NANOSetBool(m.get(), APMPBEventFilter::kTag6Flag, 1);
  return m;
}

// Audience i: a purchase count, a purchase value, a level threshold, a screen match and, for
// every fifth, a campaign regular expression and a user-property tier.
std::shared_ptr<APMPBAudience> MakeAudience(int i) {
  // Spreads the audiences over 7 thresholds and 11 values; for example, i = 9 gives threshold 1 +
  // 9 % 7 = 3 and value 5 * (1 + 9 % 11) = 50.
  const std::string threshold = std::to_string(1 + i % 7);
  const std::string value = std::to_string(5 * (1 + i % 11));
  std::vector<std::shared_ptr<APMPBEventFilter>> events = {
      EventFilter(0, "purchase", {}, Number(2, threshold.c_str()), false),
      EventFilter(1, "purchase",
                  {Value(Number(2, value.c_str()), nullptr, "value"),
                   Value(nullptr, Text(6 /* in list */, "EUR"), "currency")},
                  nullptr, true),
      EventFilter(2, "level_up", {Value(Number(2, threshold.c_str()), nullptr, "level")}, nullptr,
                  true),
      EventFilter(3, "screen_view", {Value(nullptr, Text(4, "checkout"), "screen_name")}, nullptr,
                  false),
  };
  // The in-list filter needs its list.
  auto currency =
      ZIVAudienceMessagesOfField<APMPBFilter>(events[1].get(), APMPBEventFilter::kParameterFilters);
  // Takes the currency filter's string filter, gives it its list, and then sets each level back on
  // its parent in turn: the string filter into the parameter filter, and the parameter filters
  // into the event filter.
  auto list = NANOGetMessage<APMPBStringFilter>(currency[1].get(), APMPBFilter::kStringFilter);
  fnd::Array items = {fnd::Value("EUR"), fnd::Value("USD"), fnd::Value("GBP")};
  NANOSetArray(list.get(), APMPBStringFilter::kExpressionList, &items);
  NANOSetMessage(currency[1].get(), APMPBFilter::kStringFilter, list.get());
  ZIVAudienceSetMessagesOfField(events[1].get(), APMPBEventFilter::kParameterFilters, currency);

  std::vector<std::shared_ptr<APMPBPropertyFilter>> properties;
  // Only i = 0, 5, ..., 95 qualify, so 20 of the 100 audiences add the campaign filter and the
  // tier property; the other 80 store an empty property list.
  if (i % 5 == 0) {
    events.push_back(EventFilter(
        4, "campaign_details",
        {Value(nullptr, Text(1, "^(spring|summer)_sale_[0-9]+$"), "campaign")}, nullptr, false));
    auto tier = APMPBPropertyFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(tier.get(), APMPBPropertyFilter::kFilterId, 5);
    NANOSetString(tier.get(), APMPBPropertyFilter::kPropertyName, fnd::Value("tier"));
    // This filter has no parameter name, so it applies to the property itself.
    auto filter = Value(nullptr, Text(5, "gold"), nullptr);
    NANOSetMessage(tier.get(), APMPBPropertyFilter::kFilter, filter.get());
    NANOSetBool(tier.get(), APMPBPropertyFilter::kTag4Flag, 1);
    properties.push_back(tier);
  }
  auto audience = APMPBAudience::initWithMessageInfo(nullptr);
  // Ids 1000 to 1099, one distinct id per audience.
  NANOSetInt32(audience.get(), APMPBAudience::kAudienceId, 1000 + i);
  ZIVAudienceSetMessagesOfField(audience.get(), APMPBAudience::kEventFilters, events);
  ZIVAudienceSetMessagesOfField(audience.get(), APMPBAudience::kPropertyFilters, properties);
  return audience;
}

struct BenchEvent {
  std::string name;
  ZIVEvent::Parameters parameters;
};

// One event for each event name the audience filters use, with a parameter for each parameter
// filter; the campaign value "summer_sale_12" fits the regular expression on the campaign.
std::vector<BenchEvent> Events() {
  return {
      {"purchase",
       {{"value", ZIVValue::initWithDouble(42.5)},
        {"currency", ZIVValue::initWithString(std::string("EUR"))}}},
      {"level_up", {{"level", ZIVValue::initWithInt64(4)}}},
      {"screen_view", {{"screen_name", ZIVValue::initWithString(std::string("Checkout Page"))}}},
      {"campaign_details", {{"campaign", ZIVValue::initWithString(std::string("summer_sale_12"))}}},
  };
}

// Nanoseconds per read of the stored filters of each bench event's name: the raw baseline.
double BaselineNanosPerRead(ZIVDatabase& database, const std::vector<BenchEvent>& events) {
  // With the four events taken in turn, each name is read 100 times, and the mean covers all four
  // equally.
  constexpr int kReads = 400;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) {
    // Keeps the result alive so that the read is not optimized away.
    benchmark::DoNotOptimize(database.eventFiltersForEventName(events[i % events.size()].name));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // For example, 400 reads taking 2 ms give 5,000 ns per read.
  return std::chrono::duration<double, std::nano>(elapsed).count() / kReads;
}

// The home is declared first, so it exists before the database is opened inside it and is
// destroyed only after the database and the audience are gone.
struct Fixture {
  fnd::ScopedTestHome home;
  std::shared_ptr<ZIVDatabase> database;
  std::shared_ptr<ZIVAudience> audience;

  bool open() {
    database = ZIVDatabase::initWithDatabaseName("bench-audiences.sql", nullptr);
    audience = ZIVAudience::initWithDatabase(database);
    if (!audience) return false;
    std::vector<std::shared_ptr<APMPBAudience>> audiences;
    for (int i = 0; i < kAudiences; ++i) audiences.push_back(MakeAudience(i));
    // Stores all 100 audiences in one transaction, and open reports whether it succeeded.
    return database->performTransaction([&] { return audience->updateAudiences(audiences); });
  }

  // Stores the audiences, measures the baseline and opens the transaction the run works in.
  bool prepare(benchmark::State& state, const std::vector<BenchEvent>& events, double* baseline) {
    // The baseline is measured after the audiences are stored but before the run's transaction
    // begins, so the filter reads run outside that transaction.
    if (!open()) {
      state.SkipWithError("could not store the audiences");
      return false;
    }
    *baseline = BaselineNanosPerRead(*database, events);
    if (!database->sqliteStore()->beginTransaction()) {
      state.SkipWithError("no transaction");
      return false;
    }
    return true;
  }
  // Discards everything the run wrote; the result is ignored because the run is already over.
  void rollBack() { (void)database->sqliteStore()->rollbackTransaction(); }
};

// Evaluates one event per iteration, cycling through the four events; the count i / 4 + 1 rises by
// one per full cycle (i = 0..3 gives 1, i = 4..7 gives 2), and the timestamp rises by one second
// per event, all sharing one cache.
void BM_EvaluateEventWith100Audiences(benchmark::State& state) {
  Fixture fixture;
  const std::vector<BenchEvent> events = Events();
  double baseline = 0;
  if (!fixture.prepare(state, events, &baseline)) return;
  ZIVAudienceTimestampsCache cache;
  int64_t i = 0;
  // Timed with its own clock around the whole loop, so building each aggregates object counts as
  // part of the per-event cost.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const BenchEvent& event = events[i % events.size()];
    auto aggregates = ZIVEventAggregates::initWithName(event.name, static_cast<int32_t>(i / 4 + 1),
                                                       0, 1, 1700000000.0);
    if (!fixture.audience->evaluateFiltersForEventName(
            event.name, event.parameters, aggregates.get(), 1700000000.0 + i, &cache)) {
      // A failed evaluation stops the loop before i is incremented, so the counters divide only by
      // the evaluations that succeeded.
      state.SkipWithError("evaluation failed");
      break;
    }
    ++i;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fixture.rollBack();
  // Skips the counters when the first evaluation failed, which avoids dividing by zero.
  if (i > 0) {
    const double perEvent = std::chrono::duration<double, std::nano>(elapsed).count() / i;
    state.counters["ns_per_event"] = perEvent;
    // For example, 50,000 ns per event against a 5,000 ns filter read gives a ratio of 10.
    state.counters["ratio_to_filter_read"] = perEvent / baseline;
  }
}
BENCHMARK(BM_EvaluateEventWith100Audiences)->Unit(benchmark::kMicrosecond);

// Evaluates each of the four events once, untimed and with no cache, so that stored results exist,
// then times only the repeated reads of those results for bundling.
void BM_ResultsForBundlingWith100Audiences(benchmark::State& state) {
  Fixture fixture;
  const std::vector<BenchEvent> events = Events();
  double baseline = 0;
  if (!fixture.prepare(state, events, &baseline)) return;
  for (const BenchEvent& event : events) {
    auto aggregates = ZIVEventAggregates::initWithName(event.name, 9, 0, 1, 1700000000.0);
    (void)fixture.audience->evaluateFiltersForEventName(event.name, event.parameters,
                                                        aggregates.get(), 1700000000.0, nullptr);
  }
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ZIVAudience::LeafResults leaves;
    if (!fixture.audience->resultsForBundling(&leaves) || leaves.size() != kAudiences) {
      state.SkipWithError("no results");
      break;
    }
    ++n;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fixture.rollBack();
  if (n > 0) {
    state.counters["ratio_to_filter_read"] =
        std::chrono::duration<double, std::nano>(elapsed).count() / n / baseline;
  }
}
BENCHMARK(BM_ResultsForBundlingWith100Audiences)->Unit(benchmark::kMicrosecond);

// Results as large as an evaluation writes them, bundled as a bundle carries them: 8 audiences of
// 100 sequence filters with 1,001 times each (about 1 MB a result), unchanged since the last
// bundle, so that each round reads and writes the same. The baseline does the same work the way
// every leaf used to be built: each stored result decoded whole and its leaf encoded from the
// decoded message. Paired rounds; the ratio is the bundling's time over the baseline's.
void BM_LargeResultsForBundlingAgainstDecodingThem(benchmark::State& state) {
  constexpr int kLarge = 8;
  fnd::ScopedTestHome home;
  auto database = ZIVDatabase::initWithDatabaseName("bench-large-results.sql", nullptr);
  auto audience = ZIVAudience::initWithDatabase(database);
  if (!audience) {
    state.SkipWithError("no database");
    return;
  }
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  // Both bit fields are set so that each stored result carries bits as well as sequence
  // timestamps.
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, {~uint64_t{0}});
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {1});
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequences;
  for (int32_t id = 0; id < 100; ++id) {
    auto item = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
    NANOSetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId, id);
    // Filter 0 has one time and filters 1 to 99 have 1,001 each, so each result holds 99 * 1,001 +
    // 1 = 99,100 timestamps.
    std::vector<uint64_t> times(id == 0 ? 1 : 1001);
    // Consecutive times starting at 2^40, so that no two times are equal and each is a large
    // value.
    for (size_t i = 0; i < times.size(); ++i) times[i] = (uint64_t{1} << 40) + i;
    ZIVAudienceSetWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps, times);
    sequences.push_back(item);
  }
  ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kSequenceTimestamps, sequences);
  const fnd::Data results = data->protoBuffer().value();
  std::vector<ZIVFilterResult> rows;
  // Every row carries the same encoded bytes twice and ids 1 to 8, so every round reads identical
  // data.
  for (int32_t id = 1; id <= kLarge; ++id) rows.push_back({id, results, results});
  if (!database->updateFilterResults(rows)) {
    state.SkipWithError("could not store the results");
    return;
  }
  // Counts one item when all 8 encoded leaves come back and returns 0.0 when the call fails or the
  // count differs.
  auto bundling = [&] {
    return bench::TimePerItem([&] {
      std::vector<fnd::Data> leaves;
      if (!audience->encodedResultsForBundling(&leaves) || leaves.size() != kLarge) return 0.0;
      benchmark::DoNotOptimize(leaves.data());
      return 1.0;
    });
  };
  // The baseline reads all stored rows, decodes both stored results of each row and encodes a leaf
  // from the current one, returning 0.0 if any row is missing or any decode fails.
  auto decoding = [&] {
    return bench::TimePerItem([&] {
      auto stored = database->allFilterResults();
      if (!stored || stored->size() != kLarge) return 0.0;
      for (const auto& [id, row] : *stored) {
        auto current = APMPBResultData::initWithBuffer(row.currentResults);
        auto previous = APMPBResultData::initWithBuffer(row.previousResults);
        if (!current || !previous) return 0.0;
        auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
        NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, id);
        NANOSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag, 0);
        NANOSetMessage(leaf.get(), APMPBAudienceLeafFilterResult::kTag2Data, current.get());
        benchmark::DoNotOptimize(leaf->protoBuffer());
      }
      return 1.0;
    });
  };
  for (auto _ : state) {
    // Runs the decoding baseline and the bundling in paired rounds, with 10 passed as the round
    // count, and prints the ratio next to its stated goal.
    const bench::PairedResult result = bench::PairedRatio(decoding, bundling, 10);
    bench::PrintPaired("large audience results bundled: time / decoding them", result,
                       "goal: at most 0.5");
  }
}
// The paired comparison runs its own rounds, so a single benchmark iteration runs it once and
// prints its result once.
BENCHMARK(BM_LargeResultsForBundlingAgainstDecodingThem)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
