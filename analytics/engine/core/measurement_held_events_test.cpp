// Events whose write fails for a reason that may pass (a full disk, the file locked past the
// store's wait, an I/O error) wait on the worker queue and are written, in order, by the next
// attempt of the retry interval; an event logged meanwhile waits behind them without a write of
// its own. Past the maximum count they are lost, counted and logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/storage/database.h"
#include "analytics/storage/database_records.h"
#include "analytics/storage/sqlite_fault_injection.h"

namespace {

using measurement_test::EngineHarness;
using measurement_test::IncomingEvent;
using Call = ZIVSqliteFaultInjection::Call;

// The names that start with `prefix`, in stored order.
std::vector<std::string> NamesWithPrefix(EngineHarness& harness, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : harness.RawEventNames()) {
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(HeldEventsTest, EventsThatCannotBeWrittenForNowAreWrittenInOrderByTheNextAttempt) {
  struct Case {
    const char* name;
    int code;
    bool nextEvent;  // An event is logged before the retry interval; it goes behind them.
  };
  for (const Case& c : {Case{"full disk, next event", SQLITE_FULL, true},
                        Case{"I/O error, retry interval", SQLITE_IOERR, false}}) {
    SCOPED_TRACE(c.name);
    ZIVSqliteFaultInjection faults;  // Before the engine opens its database.
    faults.setSyncsReachDisk(false);
    EngineHarness harness;
    ASSERT_NE(harness.Open(), nullptr);
    harness.log().clear();

    faults.failFrom(Call::kWrite, 1, c.code);
    for (const char* name : {"held_1", "held_2", "held_3"}) harness.Log(name);
    ASSERT_TRUE(faults.fired());
    faults.clear();
    EXPECT_TRUE(NamesWithPrefix(harness, "held_").empty());
    EXPECT_FALSE(harness.log().withCode(23316).empty());

    if (c.nextEvent) {
      harness.Log("held_next");
      EXPECT_TRUE(NamesWithPrefix(harness, "held_").empty());
    }
    harness.clock().advance(ZIVMeasurementHeldEventsRetryInterval);
    harness.Drain();
    std::vector<std::string> expected = {"held_1", "held_2", "held_3"};
    if (c.nextEvent) expected.push_back("held_next");
    EXPECT_EQ(NamesWithPrefix(harness, "held_"), expected);
    EXPECT_TRUE(harness.log().withCode(23317).empty());
  }
}

// The events of one run handed over together are stored in one transaction that commits once.
// When that commit fails for a reason that may pass, every event of the run is held, in order,
// and the next attempt writes them all before the next event, which waits behind them.
TEST(HeldEventsTest, ARunCommitsOnceAndAFailedCommitHoldsTheWholeRunInOrder) {
  struct Case {
    const char* name;
    Call call;
    int code;
  };
  for (const Case& c : {Case{"full disk", Call::kWrite, SQLITE_FULL},
                        Case{"I/O error at the sync", Call::kSync, SQLITE_IOERR}}) {
    SCOPED_TRACE(c.name);
    ZIVSqliteFaultInjection faults;
    faults.setSyncsReachDisk(false);
    EngineHarness harness;
    ASSERT_NE(harness.Open(), nullptr);
    auto run = [&](const std::vector<std::string>& names) {
      std::vector<ZIVIncomingEvent> events;
      for (const std::string& name : names) {
        events.push_back(IncomingEvent("app", true, name, {}, harness.Now()));
      }
      harness.engine->logEventsWithOrigin(std::move(events), nullptr);
      harness.Drain();
    };
    // Warm: the first event of each name writes its aggregates and metadata.
    run({"run_a", "run_b"});
    faults.clear();
    harness.Log("run_a");
    const int64_t syncsOfOneEvent = faults.count(Call::kSync);
    faults.clear();
    run({"run_a", "run_b", "run_a", "run_b", "run_a", "run_b", "run_a", "run_b"});
    EXPECT_LE(faults.count(Call::kSync), syncsOfOneEvent);
    EXPECT_EQ(NamesWithPrefix(harness, "run_").size(), 11u);
    harness.log().clear();

    faults.failFrom(c.call, 1, c.code);
    run({"held_1", "held_2", "held_3"});
    ASSERT_TRUE(faults.fired());
    faults.clear();
    EXPECT_TRUE(NamesWithPrefix(harness, "held_").empty());
    EXPECT_FALSE(harness.log().withCode(23316).empty());
    harness.Log("held_next");
    harness.clock().advance(ZIVMeasurementHeldEventsRetryInterval);
    harness.Drain();
    EXPECT_EQ(NamesWithPrefix(harness, "held_"),
              (std::vector<std::string>{"held_1", "held_2", "held_3", "held_next"}));
    EXPECT_TRUE(harness.log().withCode(23317).empty());
  }
}

// An event of a run that a rule refuses inside the transaction (a new name past the distinct-name
// limit) rolls back alone: its daily counts too, while the events around it are stored.
TEST(HeldEventsTest, AnEventARuleRefusesInARunRollsBackAlone) {
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  harness.Log("known");
  harness.OnWorker([&] {
    ZIVDatabase& db = *harness.engine->database();
    ASSERT_TRUE(db.performTransaction([&] {
      for (int i = 0; i < 1999; ++i) {
        auto aggregates = ZIVEventAggregates::initWithName("e" + std::to_string(i), 0, 0, 0, 0);
        if (!db.updateEventAggregates(*aggregates)) return false;
      }
      return true;
    }));
  });
  harness.log().clear();
  const int32_t countedBefore = harness.DailyCounts().allEventsCount();
  std::vector<ZIVIncomingEvent> events;
  for (const char* name : {"known", "refused_new", "known"}) {
    events.push_back(IncomingEvent("app", true, name, {}, harness.Now()));
  }
  harness.engine->logEventsWithOrigin(std::move(events), nullptr);
  harness.Drain();
  EXPECT_EQ(NamesWithPrefix(harness, "known").size(), 3u);
  EXPECT_TRUE(NamesWithPrefix(harness, "refused_new").empty());
  EXPECT_EQ(harness.log().withCode(23065).size(), 1u);
  EXPECT_EQ(harness.DailyCounts().allEventsCount(), countedBefore + 2);
  EXPECT_TRUE(harness.log().withCode(23316).empty());
}

TEST(HeldEventsTest, PastTheMaximumEventsAreCountedAndLoggedAsLost) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  harness.log().clear();
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  const int kOver = 5;
  const int total = static_cast<int>(ZIVMeasurementHeldEventsMaxCount) + kOver;
  for (int i = 0; i < total; ++i) {
    harness.engine->logEventWithOrigin(
        IncomingEvent("app", true, "kept", {{"i", fnd::Value(i)}}, harness.Now()));
  }
  harness.Drain();
  faults.clear();
  EXPECT_FALSE(harness.log().withCode(23317).empty());
  harness.clock().advance(ZIVMeasurementHeldEventsRetryInterval);
  harness.Drain();
  harness.Log("kept_after");
  const std::vector<std::string> names = NamesWithPrefix(harness, "kept");
  ASSERT_EQ(names.size(), ZIVMeasurementHeldEventsMaxCount + 1);
  EXPECT_EQ(names.back(), "kept_after");
  // The first ones logged are the ones kept, in order.
  std::vector<int64_t> order;
  for (const auto& raw : harness.RawEvents()) {
    if (raw->rawEvent()->name() != "kept") continue;
    order.push_back(measurement_test::IntParameter(*raw->rawEvent(), "i").value_or(-1));
  }
  ASSERT_EQ(order.size(), ZIVMeasurementHeldEventsMaxCount);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int64_t>(i));
  const auto lost = harness.log().withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
}

}  // namespace
