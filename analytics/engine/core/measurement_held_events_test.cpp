// Events whose write fails for a reason that may pass (a full disk, the file locked past the
// store's wait, an I/O error) wait on the worker queue and are written, in order, by the next
// attempt of the retry interval; an event logged meanwhile waits behind them without a write of
// its own. Past the maximum count they are lost, counted and logged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/core/bundle_consent.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/proto/field_accessors.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "analytics/storage/database_records.h"
#include "analytics/storage/sqlite_fault_injection.h"
#include "analytics/storage/sqlite_store.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/property_list.h"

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

namespace {

constexpr double kInterval = ZIVMeasurementHeldEventsRetryInterval;

// Lets the retry interval pass once.
void NextRetry(EngineHarness& harness) {
  harness.clock().advance(kInterval);
  harness.Drain();
}

// An intermittent lock: the held events' next attempt still fails while a new event's own write
// would work. The new event waits behind them without a write of its own, and after a failed
// attempt the next one comes by itself: nothing waits for another event or the exit.
TEST(HeldEventsTest, AnEventLoggedWhileOthersAreHeldGoesBehindThemAndRetriesGoOn) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  harness.Log("held_1");
  harness.Log("held_2");
  ASSERT_TRUE(faults.fired());
  faults.failNth(Call::kWrite, 1, SQLITE_IOERR);  // The next write fails, later ones work.
  harness.Log("held_new");
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 3u);
  NextRetry(harness);
  ASSERT_TRUE(faults.fired());
  EXPECT_TRUE(NamesWithPrefix(harness, "held_").empty());
  NextRetry(harness);
  EXPECT_EQ(NamesWithPrefix(harness, "held_"),
            (std::vector<std::string>{"held_1", "held_2", "held_new"}));
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
}

// Another connection holds a read lock past the store's busy wait (a backup tool): the write
// fails as busy, which may pass. The event is held, the file and its rows are kept, and the next
// attempt after the lock is gone writes it.
TEST(HeldEventsTest, ALockHeldPastTheBusyWaitHoldsTheEventAndKeepsTheFile) {
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  harness.Log("before_lock");
  std::string path;
  harness.OnWorker([&] { path = harness.engine->database()->sqliteStore()->databasePath(); });
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM raw_events;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  harness.log().clear();
  harness.Log("during_lock");  // Waits the store's whole busy wait.
  EXPECT_FALSE(harness.log().withCode(23316).empty());
  EXPECT_TRUE(harness.log().withCode(34010).empty());
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 1u);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  NextRetry(harness);
  EXPECT_EQ(NamesWithPrefix(harness, "before_lock").size(), 1u);
  EXPECT_EQ(NamesWithPrefix(harness, "during_lock").size(), 1u);
}

// A held event that its retry refuses for a reason that will not pass (its lifetime value cannot
// be recorded) is dropped with its own line; the events behind it are written.
TEST(HeldEventsTest, AHeldEventRefusedOnRetryIsDroppedAndTheRestAreWritten) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  harness.attribution->purchases = {"held_purchase"};
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  for (const char* name : {"held_1", "held_purchase", "held_2"}) harness.Log(name);
  ASSERT_TRUE(faults.fired());
  faults.clear();
  harness.attribution->recordsLifetimeValue = false;
  harness.log().clear();
  NextRetry(harness);
  EXPECT_EQ(NamesWithPrefix(harness, "held_"), (std::vector<std::string>{"held_1", "held_2"}));
  EXPECT_EQ(harness.log().withCode(23053).size(), 1u);
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
}

// The same refusal of an event held after its own write failed (its conditional user properties
// were processed; only the write itself met the full disk): it leaves the head of the queue, the
// events behind it are written, and the next event goes straight to the database.
TEST(HeldEventsTest, AHeldEventRefusedOnRetryAfterItsOwnWriteFailedIsDropped) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  harness.attribution->purchases = {"held_purchase"};
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  for (const char* name : {"held_purchase", "held_1", "held_2"}) harness.Log(name);
  ASSERT_TRUE(faults.fired());
  ASSERT_EQ(harness.engine->pipeline().waitingEventCount(), 3u);
  faults.clear();
  harness.attribution->recordsLifetimeValue = false;
  harness.log().clear();
  NextRetry(harness);
  EXPECT_EQ(NamesWithPrefix(harness, "held_"), (std::vector<std::string>{"held_1", "held_2"}));
  EXPECT_EQ(harness.log().withCode(23053).size(), 1u);
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
  harness.Log("held_after");
  EXPECT_EQ(NamesWithPrefix(harness, "held_"),
            (std::vector<std::string>{"held_1", "held_2", "held_after"}));
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
}

// A full queue whose retry fails again stays whole: an event its attempt holds again takes back
// its own place, and none is counted lost. The events wait before their conditional user
// properties (whose transaction failed on the full disk first), so that the retry's first write
// holds its event again.
TEST(HeldEventsTest, AFailedRetryOfAFullQueueLosesNoEvent) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  std::atomic<bool> propertiesWrite{true};
  // Runs on the engine's worker: the engine is read through the harness's lock, since the test's
  // thread replaces it when the harness closes.
  harness.audiences->process = [&] {
    if (!propertiesWrite.load()) return false;
    const std::shared_ptr<ZIVMeasurement> engine = harness.sharedEngine();
    if (!engine) return false;
    ZIVSqliteStore& store = *engine->database()->sqliteStore();
    return !store.executeSQL("CREATE TABLE IF NOT EXISTS properties_probe (x)") ||
           !store.executeSQL("INSERT INTO properties_probe VALUES (1)");
  };
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  const size_t full = ZIVMeasurementHeldEventsMaxCount;
  for (size_t i = 0; i < full; ++i) {
    harness.engine->logEventWithOrigin(IncomingEvent(
        "app", true, "full", {{"i", fnd::Value(static_cast<int64_t>(i))}}, harness.Now()));
  }
  harness.Drain();
  ASSERT_EQ(harness.engine->pipeline().waitingEventCount(), full);
  propertiesWrite = false;
  NextRetry(harness);  // The properties pass now; the write still fails.
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), full);
  faults.clear();
  NextRetry(harness);
  EXPECT_EQ(NamesWithPrefix(harness, "full").size(), full);
  EXPECT_TRUE(harness.log().withCode(23317).empty());
  EXPECT_TRUE(harness.log().withCode(23318).empty());
}

// While the retry writes a held event (a write that may wait the store's whole busy wait for a
// lock), that event is still in the count of unstored calls, so that an immediate end meanwhile
// (a second signal) counts it; once written it leaves the count.
TEST(HeldEventsTest, TheHeldEventBeingWrittenStaysCountedUntilItIsStored) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  for (const char* name : {"counted_1", "counted_2", "counted_3"}) harness.Log(name);
  ASSERT_EQ(harness.engine->pipeline().waitingEventCount(), 3u);
  faults.clear();
  std::atomic<int64_t> duringWrite{-1};
  ZIVUnstoredCalls& unstored = harness.engine->pipeline().unstoredCalls();
  faults.beforeNthWrite(1, [&] { duringWrite.store(unstored.total()); });
  NextRetry(harness);
  EXPECT_EQ(duringWrite.load(), 3);
  EXPECT_EQ(NamesWithPrefix(harness, "counted_").size(), 3u);
  EXPECT_EQ(unstored.total(), 0);
}

// When the process ends with events held on a disk that stays full, the drain makes no more than
// one attempt per retry interval, none that could outlast its deadline, and says how many events
// are left; the flush after it logs the data-loss line with that count.
TEST(HeldEventsTest, AtExitHeldEventsGetBoundedAttemptsAndAreCountedAsLeft) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
  constexpr size_t kHeld = 200;
  for (size_t i = 0; i < kHeld; ++i) {
    harness.engine->logEventWithOrigin(IncomingEvent(
        "app", true, "held", {{"i", fnd::Value(static_cast<int64_t>(i))}}, harness.Now()));
  }
  harness.Drain();
  ASSERT_EQ(harness.engine->pipeline().waitingEventCount(), kHeld);
  // What one attempt costs.
  const int64_t before = faults.count(Call::kWrite);
  NextRetry(harness);
  const int64_t oneAttempt = faults.count(Call::kWrite) - before;
  ASSERT_GT(oneAttempt, 0);

  harness.log().clear();
  const int64_t atExit = faults.count(Call::kWrite);
  const std::vector<fnd::DrainLeft> left = fnd::RunDrains(0.3);
  EXPECT_LE(faults.count(Call::kWrite) - atExit, oneAttempt);
  size_t events = 0;
  for (const fnd::DrainLeft& item : left) {
    if (item.what == "events kept for a later write") events = item.items;
  }
  EXPECT_EQ(events, kHeld);
  fnd::RunFlushes();
  const auto lost = harness.log().withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].contexts.size(), 1u);
  EXPECT_EQ(lost[0].contexts[0].asInt(), static_cast<int64_t>(kHeld));
  faults.clear();
}

// The engine's database cannot be opened at start for a reason that may pass (its path is a
// symlink that leads nowhere for now). Collection stays on, the events logged meanwhile wait in
// order, the opening is tried again every retry interval, and once it opens they are all written.
TEST(HeldEventsTest, EventsWaitForADatabaseThatOpensLaterAndAreWrittenInOrder) {
  struct Case {
    const char* name;
    bool loop;  // A symlink to itself; otherwise one into a folder that does not exist.
  };
  for (const Case& c : {Case{"symlink loop", true}, Case{"dangling symlink", false}}) {
    SCOPED_TRACE(c.name);
    EngineHarness harness;
    const std::string path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string target = c.loop ? path : path + ".missing/analytics.sql";
    std::filesystem::create_symlink(target, path);
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(harness.log().withCode(23011).empty());
    EXPECT_TRUE(engine->isEnabled());
    EXPECT_FALSE(engine->didInitializeComponents());
    for (const char* name : {"wait_1", "wait_2", "wait_3"}) harness.Log(name);
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 3u);
    EXPECT_EQ(harness.log().withCode(23316).size(), 1u);
    NextRetry(harness);  // Still not there.
    EXPECT_FALSE(engine->didInitializeComponents());

    std::filesystem::remove(path);
    NextRetry(harness);
    ASSERT_TRUE(engine->didInitializeComponents());
    EXPECT_EQ(NamesWithPrefix(harness, "wait_"),
              (std::vector<std::string>{"wait_1", "wait_2", "wait_3"}));
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
    harness.Log("wait_4");
    EXPECT_EQ(NamesWithPrefix(harness, "wait_").size(), 4u);
  }
}

// Collection switched off while the database has not opened stays off: the next attempt finds
// the file openable but starts nothing, and the events keep waiting for an enabling, which
// writes them in order.
TEST(HeldEventsTest, ARetryOfTheDatabaseKeepsCollectionOffWhenTheUserSwitchedItOff) {
  EngineHarness harness;
  const std::string path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(path, path);
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->isEnabled());
  for (const char* name : {"wait_1", "wait_2"}) harness.Log(name);
  EXPECT_EQ(engine->pipeline().waitingEventCount(), 2u);
  engine->setEnabled(false);
  harness.Drain();
  EXPECT_FALSE(engine->isEnabled());

  std::filesystem::remove(path);
  NextRetry(harness);
  NextRetry(harness);
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_TRUE(harness.log().withCode(23012).empty());
  EXPECT_EQ(engine->pipeline().waitingEventCount(), 2u);

  engine->setEnabled(true);
  harness.Drain();
  ASSERT_TRUE(engine->isEnabled());
  ASSERT_TRUE(engine->didInitializeComponents());
  EXPECT_EQ(NamesWithPrefix(harness, "wait_"), (std::vector<std::string>{"wait_1", "wait_2"}));
  EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
}

// Past the maximum, events that wait for a database that never opens are counted lost; what
// still waits when the process ends is counted with them on the data-loss line.
TEST(HeldEventsTest, EventsWaitingForADatabaseThatNeverOpensAreCountedAtExit) {
  EngineHarness harness;
  const std::string path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(path, path);
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  constexpr int kOver = 5;
  const int total = static_cast<int>(ZIVMeasurementHeldEventsMaxCount) + kOver;
  for (int i = 0; i < total; ++i) {
    engine->logEventWithOrigin(
        IncomingEvent("app", true, "waiting", {{"i", fnd::Value(i)}}, harness.Now()));
  }
  harness.Drain();
  EXPECT_EQ(engine->pipeline().waitingEventCount(), ZIVMeasurementHeldEventsMaxCount);
  EXPECT_EQ(harness.log().withCode(23317).size(), 1u);
  harness.log().clear();
  fnd::RunFlushes();
  const auto lost = harness.log().withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].contexts.size(), 1u);
  EXPECT_EQ(lost[0].contexts[0].asInt(), total);
}

// The database path of the harness's engine, made a symlink to itself: the engine can never
// open it (an error that may pass), until the test removes the link.
std::string LoopedDatabasePath() {
  const std::string path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(path, path);
  return path;
}

void SetProperty(EngineHarness& harness, const std::string& name, const std::string& value) {
  harness.SetUserProperty("app", name, ZIVValue::initWithString(value));
}

void RemoveProperty(EngineHarness& harness, const std::string& name) {
  harness.engine->userProperties().removeUserAttribute(
      ZIVUserAttribute::initWithOrigin("app", name, ZIVValue::initWithInt64(0), harness.Now()));
  harness.Drain();
}

// The metadata of the stored event named `name` (null, with a failure, when there is none).
std::shared_ptr<APMPBMeasurementBundle> MetadataOf(EngineHarness& harness,
                                                   const std::string& name) {
  for (const auto& raw : harness.RawEvents()) {
    if (raw->rawEvent()->name() != name) continue;
    std::shared_ptr<APMPBMeasurementBundle> metadata;
    harness.OnWorker([&] {
      metadata = harness.engine->database()->queryRawEventsMetadataWithFingerprint(
          raw->metadataFingerprint());
    });
    EXPECT_NE(metadata, nullptr) << name;
    return metadata;
  }
  ADD_FAILURE() << "no stored event " << name;
  return nullptr;
}

// The user properties (name to text) that the stored event named `name` carries.
std::map<std::string, std::string> PropertiesOf(EngineHarness& harness, const std::string& name) {
  std::map<std::string, std::string> properties;
  std::shared_ptr<APMPBMeasurementBundle> metadata = MetadataOf(harness, name);
  if (!metadata) return properties;
  auto list = NANOGetArray(metadata.get(), APMPBMeasurementBundle::kUserAttributes,
                           &APMPBUserAttribute::messageClass());
  if (!list) return properties;
  for (const auto& p : *list) {
    const NANOMessageBase* property = p.recordAs<NANOMessageBase>().get();
    const std::string key = NANOGetString(property, APMPBUserAttribute::kName).value_or("");
    if (key.empty() || (key[0] == '_' && key != "_id")) continue;  // The engine's own.
    properties[key] = NANOGetString(property, APMPBUserAttribute::kStringValue).value_or("");
  }
  return properties;
}

// User properties set and removed while the database has not opened wait with the events, in the
// order they came: once it opens, each event carries the properties set before it and none set
// after it, and the user ID stays for the events logged later.
TEST(HeldEventsTest, UserPropertiesSetBeforeTheDatabaseOpensWaitInOrderWithTheEvents) {
  EngineHarness harness;
  const std::string path = LoopedDatabasePath();
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  ASSERT_FALSE(engine->didInitializeComponents());
  harness.log().clear();
  SetProperty(harness, "qm_tier", "silver");
  harness.Log("order_1");
  SetProperty(harness, "_id", "user-123");
  SetProperty(harness, "qm_tier", "gold");
  SetProperty(harness, "qm_gone", "soon");
  harness.Log("order_2");
  RemoveProperty(harness, "qm_gone");
  harness.Log("order_3");
  EXPECT_EQ(engine->pipeline().waitingEventCount(), 8u);
  EXPECT_EQ(harness.log().withCode(23319).size(), 1u);
  EXPECT_TRUE(harness.log().withCode(23085).empty());

  std::filesystem::remove(path);
  NextRetry(harness);
  ASSERT_TRUE(engine->didInitializeComponents());
  EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
  using Properties = std::map<std::string, std::string>;
  EXPECT_EQ(PropertiesOf(harness, "order_1"), (Properties{{"qm_tier", "silver"}}));
  EXPECT_EQ(PropertiesOf(harness, "order_2"),
            (Properties{{"_id", "user-123"}, {"qm_gone", "soon"}, {"qm_tier", "gold"}}));
  EXPECT_EQ(PropertiesOf(harness, "order_3"),
            (Properties{{"_id", "user-123"}, {"qm_tier", "gold"}}));
  harness.Log("order_4");
  EXPECT_EQ(PropertiesOf(harness, "order_4"),
            (Properties{{"_id", "user-123"}, {"qm_tier", "gold"}}));
  EXPECT_TRUE(harness.log().withCode(23318).empty());
}

// A reset is a privacy control: once it has succeeded, nothing logged before it is written, from
// whichever place it waited, while what is logged after it is kept. Before the database opened,
// the reset deletes its file with the journal beside it, and the next attempt opens a new one;
// with the database open, events held by writes that failed are dropped with the stored rows.
TEST(HeldEventsTest, AResetDropsWhatWasLoggedBeforeItWhereverItWaits) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  using Properties = std::map<std::string, std::string>;
  {
    SCOPED_TRACE("waiting for the database to open");
    EngineHarness harness;
    const std::string path = LoopedDatabasePath();
    {
      std::ofstream journal(path + "-journal");
      journal << "a journal another process left";
    }
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    SetProperty(harness, "_id", "user-before");
    SetProperty(harness, "qm_before", "x");
    harness.Log("before_1");
    harness.Log("before_2");
    ASSERT_EQ(engine->pipeline().waitingEventCount(), 4u);
    ASSERT_TRUE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    SetProperty(harness, "qm_after", "y");
    harness.Log("after_1");
    NextRetry(harness);
    ASSERT_TRUE(engine->didInitializeComponents());
    EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
    EXPECT_EQ(NamesWithPrefix(harness, "after_"), (std::vector<std::string>{"after_1"}));
    EXPECT_EQ(PropertiesOf(harness, "after_1"), (Properties{{"qm_after", "y"}}));
    EXPECT_EQ(harness.UserProperty("qm_before"), nullptr);
    EXPECT_EQ(harness.UserProperty("_id"), nullptr);
    EXPECT_EQ(harness.config().appInstanceID(), std::optional<std::string>(kNewID));
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
    EXPECT_TRUE(harness.log().withCode(23318).empty());
  }
  {
    SCOPED_TRACE("held after failed writes");
    ZIVSqliteFaultInjection faults;
    faults.setSyncsReachDisk(false);
    EngineHarness harness;
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    faults.failFrom(Call::kWrite, 1, SQLITE_FULL);
    harness.Log("before_1");
    harness.Log("before_2");
    ASSERT_EQ(engine->pipeline().waitingEventCount(), 2u);
    faults.clear();  // The disk has room again before the next attempt.
    ASSERT_TRUE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
    harness.Log("after_1");
    NextRetry(harness);
    EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
    EXPECT_EQ(NamesWithPrefix(harness, "after_"), (std::vector<std::string>{"after_1"}));
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
    EXPECT_TRUE(harness.log().withCode(23318).empty());
  }
}

// A reset before the database opened that cannot delete its file (a read-only folder) or a journal
// beside it fails as a refused database reset does, and deletes nothing: the file and its journal
// stay where they were, the old app instance ID stays in use and what waits is kept, so nothing
// logged before the reset ever goes out under the new ID. The start-up attempts that follow retry
// the wipe-out and keep the old ID while it fails; once the file can go, the wipe-out drops what
// was logged before it and the reset's ID comes into use. The app was told the failed reset kept
// everything, so each event the retry drops while it waits, logged before the failed reset or
// after it, is counted on the data-loss line.
TEST(HeldEventsTest, AResetThatCannotDeleteTheUnopenedDatabaseFailsAndKeepsTheOldID) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* name;
    const char* suffix;  // Of the file that cannot be deleted.
  };
  for (const Case& c : {Case{"the database file", ""}, Case{"its journal", "-journal"}}) {
    SCOPED_TRACE(c.name);
    EngineHarness harness;
    const std::string path = LoopedDatabasePath();
    std::ofstream(path + "-journal") << "a journal another process left";
    bool readOnly = true;
    harness.moveFile = [&](const std::string& from, const std::string& to, fnd::Error* error) {
      if (readOnly && from == path + c.suffix) {
        return fnd::SetError(error, fnd::Error(fnd::kPOSIXErrorDomain, EPERM, {}));
      }
      return fnd::MoveItem(from, to, error);
    };
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    ASSERT_FALSE(engine->didInitializeComponents());
    const std::optional<std::string> oldID = harness.identity()->appInstanceID();
    ASSERT_TRUE(oldID && !oldID->empty());
    SetProperty(harness, "_id", "user-before");
    harness.Log("before_1");
    ASSERT_EQ(engine->pipeline().waitingEventCount(), 2u);
    harness.log().clear();

    // As the facade asks for a reset: the retry count raised and the new ID kept for it.
    harness.facade->retries = 1;
    harness.facade->idAfterReset = kNewID;
    EXPECT_FALSE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
    EXPECT_EQ(harness.log().withCode(23014).size(), 1u);
    EXPECT_TRUE(harness.log().withCode(23168).empty());
    EXPECT_EQ(harness.identity()->appInstanceID(), oldID);
    EXPECT_EQ(harness.config().appInstanceID(), oldID);
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 2u);
    harness.Log("meanwhile_1");
    ASSERT_EQ(engine->pipeline().waitingEventCount(), 3u);
    // Nothing was deleted: the file (a link that leads nowhere, so that it cannot open) and the
    // journal beside it are where they were, and nothing is left aside.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    std::string journal;
    std::getline(std::ifstream(path + "-journal"), journal);
    EXPECT_EQ(journal, "a journal another process left");
    EXPECT_FALSE(std::filesystem::exists(path + ".deleting"));

    // The next start-up attempt retries the wipe-out, which still fails: the old ID stays.
    harness.facade->retries = 1;
    NextRetry(harness);
    EXPECT_EQ(harness.log().withCode(23208).size(), 1u);
    EXPECT_EQ(harness.identity()->appInstanceID(), oldID);
    EXPECT_EQ(harness.facade->idAfterReset, std::optional<std::string>(kNewID));
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 3u);
    EXPECT_TRUE(harness.log().withCode(23168).empty());
    EXPECT_TRUE(harness.log().withCode(23318).empty());

    // The folder is writable again: the wipe-out of the next attempt drops what was logged before
    // it, and the database opens new, under the reset's ID.
    readOnly = false;
    NextRetry(harness);
    ASSERT_TRUE(engine->didInitializeComponents());
    EXPECT_EQ(harness.facade->retries, 0);
    EXPECT_EQ(harness.identity()->appInstanceID(), std::optional<std::string>(kNewID));
    EXPECT_EQ(engine->pipeline().waitingEventCount(), 0u);
    harness.Log("after_1");
    EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
    EXPECT_EQ(NamesWithPrefix(harness, "after_"), (std::vector<std::string>{"after_1"}));
    EXPECT_EQ(harness.UserProperty("_id"), nullptr);
    EXPECT_TRUE(NamesWithPrefix(harness, "meanwhile_").empty());
    // The user property is not an event: before_1 and meanwhile_1.
    const auto lost = harness.log().withCode(23318);
    ASSERT_EQ(lost.size(), 1u);
    ASSERT_EQ(lost[0].contexts.size(), 1u);
    EXPECT_EQ(lost[0].contexts[0].asInt(), 2);
  }
}

// With collection switched off while events and user properties wait for a database that has not
// opened, nothing can write them any more: the quit does not wait for them, and the flush counts
// every one on the data-loss line.
TEST(HeldEventsTest, AtExitWhatNothingCanWriteIsNotWaitedForAndIsCounted) {
  EngineHarness harness;
  LoopedDatabasePath();
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  harness.Log("waiting_1");
  SetProperty(harness, "qm_tier", "gold");
  harness.Log("waiting_2");
  ASSERT_EQ(engine->pipeline().waitingEventCount(), 3u);
  engine->setEnabled(false);
  harness.Drain();
  harness.log().clear();
  // The whole bound would be waited for anything left to do.
  const std::vector<fnd::DrainLeft> left = fnd::RunDrains(kInterval);
  for (const fnd::DrainLeft& item : left) {
    EXPECT_NE(item.what, "events kept for a later write") << item.items;
  }
  fnd::RunFlushes();
  const auto lost = harness.log().withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].contexts.size(), 1u);
  EXPECT_EQ(lost[0].contexts[0].asInt(), 3);
}

// User properties wait under the events' bound: past the maximum a property set is counted lost
// (23317), and at exit the data-loss line counts it with what still waits.
TEST(HeldEventsTest, AUserPropertyPastTheMaximumIsCountedWithTheEvents) {
  EngineHarness harness;
  LoopedDatabasePath();
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  const int full = static_cast<int>(ZIVMeasurementHeldEventsMaxCount);
  for (int i = 0; i < full; ++i) {
    engine->logEventWithOrigin(
        IncomingEvent("app", true, "waiting", {{"i", fnd::Value(i)}}, harness.Now()));
  }
  harness.Drain();
  harness.log().clear();
  SetProperty(harness, "qm_tier", "gold");
  EXPECT_EQ(engine->pipeline().waitingEventCount(), ZIVMeasurementHeldEventsMaxCount);
  EXPECT_EQ(harness.log().withCode(23317).size(), 1u);
  fnd::RunFlushes();
  const auto lost = harness.log().withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].contexts.size(), 1u);
  EXPECT_EQ(lost[0].contexts[0].asInt(), full + 1);
}

}  // namespace

namespace {

// How a call comes to wait: the database not open yet, or a write that failed for a reason that
// may pass (a full disk, a lock held past the store's wait).
enum class WaitReason { kUnopened, kFailedWrite };

// Opens the harness's engine so that the call made after Begin() waits for `reason`, and what
// comes after it waits behind it; End() and the next retry let them go.
class Waiter {
 public:
  Waiter(WaitReason reason, EngineHarness& harness) : reason_(reason), harness_(harness) {
    faults_.setSyncsReachDisk(false);
    if (reason_ == WaitReason::kUnopened) path_ = LoopedDatabasePath();
    engine_ = harness_.Open();
  }
  bool opened() const { return engine_ != nullptr; }
  void Begin() {
    // One write fails; what comes after it waits behind it without a write of its own.
    if (reason_ == WaitReason::kFailedWrite) faults_.failNth(Call::kWrite, 1, SQLITE_FULL);
  }
  void End() {
    if (reason_ == WaitReason::kUnopened) std::filesystem::remove(path_);
    faults_.clear();
    NextRetry(harness_);
  }

 private:
  const WaitReason reason_;
  EngineHarness& harness_;
  ZIVSqliteFaultInjection faults_;  // Before the engine opens its database.
  std::string path_;
  std::shared_ptr<ZIVMeasurement> engine_;
};

const char* ReasonName(WaitReason reason) {
  return reason == WaitReason::kUnopened ? "database not open yet" : "failed write";
}

}  // namespace

// An event is written under the consent it was logged in, however long it waited: denied
// analytics and ad storage leave the app instance ID out of its metadata and stamp the denial,
// while the event logged after the grant carries the grant and the ID.
TEST(HeldEventsTest, AWaitingEventKeepsTheConsentItWasLoggedUnder) {
  for (const WaitReason reason : {WaitReason::kUnopened, WaitReason::kFailedWrite}) {
    SCOPED_TRACE(ReasonName(reason));
    EngineHarness harness;
    Waiter waiter(reason, harness);
    ASSERT_TRUE(waiter.opened());
    harness.Log("before_wait");
    waiter.Begin();
    harness.consent.setConsentSettings(
        fnd::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
    harness.Log("under_denial");
    harness.consent.setConsentSettings(
        fnd::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
    harness.Log("under_grant");
    EXPECT_GE(harness.engine->pipeline().waitingEventCount(), 2u);
    waiter.End();
    ASSERT_EQ(NamesWithPrefix(harness, "under_"),
              (std::vector<std::string>{"under_denial", "under_grant"}));
    const auto denied = MetadataOf(harness, "under_denial");
    const auto granted = MetadataOf(harness, "under_grant");
    ASSERT_TRUE(denied && granted);
    EXPECT_EQ(NANOGetString(denied.get(), APMPBMeasurementBundle::kConsentSignals), "G100");
    EXPECT_FALSE(NANOHasField(denied.get(), APMPBMeasurementBundle::kAppInstanceId));
    EXPECT_EQ(NANOGetString(granted.get(), APMPBMeasurementBundle::kConsentSignals), "G111");
    EXPECT_TRUE(NANOHasField(granted.get(), APMPBMeasurementBundle::kAppInstanceId));
  }
}

// An event logged before the start-up has taken in the consent kept from earlier launches takes
// what that kept consent says for each type it was logged without, and no choice made after it:
// logged before a kept denial of analytics storage was taken in, it is written with that denial
// and with ad storage unset, though both were granted before its write. An event logged once the
// kept consent is in force keeps what its consent left unset, even while it waits for a database
// that has not opened: ad storage granted after it does not reach it. The event logged after the
// grant carries it.
TEST(HeldEventsTest, AnEventLoggedBeforeTheKeptConsentTakesItAndNoLaterChoice) {
  struct Case {
    const char* name;
    bool beforeTheKeptConsent;
  };
  for (const Case& c : {Case{"logged before the kept denial was taken in", true},
                        Case{"logged while the database has not opened", false}}) {
    SCOPED_TRACE(c.name);
    EngineHarness harness;
    std::optional<ZIVIncomingEvent> early;
    std::string path;
    if (c.beforeTheKeptConsent) {
      // As the facade hands over an event logged before the engine started: nothing is in force.
      early = IncomingEvent("app", true, "early", {}, harness.clock().wallTime());
      early->loggingState = ZIVLoggingState::fromConsent(harness.consent, true);
      harness.facade->tcfConsent = fnd::Dictionary{{"analytics_storage", "denied"}};
      harness.facade->keptConsent.emplace_back(*harness.facade->tcfConsent, ZIVConsentSourceTCF);
    } else {
      // A symlink into a folder that does not exist: the database cannot be opened for now.
      path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::filesystem::create_symlink(path + ".missing/analytics.sql", path);
    }
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    if (c.beforeTheKeptConsent) {
      ASSERT_TRUE(engine->didInitializeComponents());
      EXPECT_EQ(harness.consent.consentSignals(), "G1-0");
      harness.consent.setConsentSettings(
          fnd::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
      engine->logEventWithOrigin(*early);
      harness.Drain();
    } else {
      ASSERT_FALSE(engine->didInitializeComponents());
      harness.consent.setConsentSettings(fnd::Dictionary{{"analytics_storage", "denied"}});
      harness.Log("early");
      EXPECT_EQ(engine->pipeline().waitingEventCount(), 1u);
    }
    harness.consent.setConsentSettings(
        fnd::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
    harness.Log("late");
    if (!c.beforeTheKeptConsent) {
      std::filesystem::remove(path);
      NextRetry(harness);
      ASSERT_TRUE(engine->didInitializeComponents());
    }
    const auto earlyMetadata = MetadataOf(harness, "early");
    const auto lateMetadata = MetadataOf(harness, "late");
    ASSERT_TRUE(earlyMetadata && lateMetadata);
    EXPECT_EQ(NANOGetString(earlyMetadata.get(), APMPBMeasurementBundle::kConsentSignals), "G1-0");
    EXPECT_FALSE(NANOHasField(earlyMetadata.get(), APMPBMeasurementBundle::kAppInstanceId));
    EXPECT_EQ(NANOGetString(lateMetadata.get(), APMPBMeasurementBundle::kConsentSignals), "G111");
    EXPECT_TRUE(NANOHasField(lateMetadata.get(), APMPBMeasurementBundle::kAppInstanceId));
  }
}

// The Info.plist's ad personalisation flag, a number, is part of the kept consent: an event logged
// before the engine started, with nothing deciding "_npa" then, is written with the "_npa" the flag
// gives, though personalisation was granted before its write; the event logged after the grant
// carries the grant. Without the flag the early event is written without "_npa". The flag lies
// beneath a kept choice of personalisation: the kept choice decides, either way.
TEST(HeldEventsTest, AnEventLoggedBeforeTheStartTakesTheInfoPlistsPersonalisationFlag) {
  struct Case {
    const char* name;
    std::optional<fnd::Value> flag;
    const char* keptChoice;  // A kept choice of personalisation; nullptr: none.
    std::optional<int64_t> early;
  };
  const Case cases[] = {{"personalisation off", fnd::Value(false), nullptr, 1},
                        {"personalisation on", fnd::Value(true), nullptr, 0},
                        {"no flag", std::nullopt, nullptr, std::nullopt},
                        {"on, beneath a kept denial", fnd::Value(true), "denied", 1},
                        {"off, beneath a kept grant", fnd::Value(false), "granted", 0}};
  auto npaOf = [](EngineHarness& harness, const std::string& name) -> std::optional<int64_t> {
    std::shared_ptr<APMPBMeasurementBundle> metadata = MetadataOf(harness, name);
    if (!metadata) return std::nullopt;
    std::shared_ptr<APMPBUserAttribute> npa = APMNPAUserPropertyFromBundle(*metadata);
    if (!npa) return std::nullopt;
    return NANOGetInt64(npa.get(), APMPBUserAttribute::kIntValue);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness harness;
    if (c.flag) harness.info.set(ZIVAllowAdPersonalizationSignalsPlistKey, *c.flag);
    if (c.keptChoice) {
      harness.facade->keptConsent.emplace_back(
          fnd::Dictionary{{"ad_personalization", c.keptChoice}}, ZIVConsentSourceApplication);
    }
    // As the facade hands over an event logged before the engine started: nothing is in force.
    ZIVIncomingEvent early = IncomingEvent("app", true, "early", {}, harness.clock().wallTime());
    early.loggingState = ZIVLoggingState::fromConsent(harness.consent, true);
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->didInitializeComponents());
    harness.config().setAllowPersonalizedAds(fnd::Value(true));
    harness.consent.updateSettings(fnd::Dictionary{{"ad_personalization", "granted"}}, 30);
    engine->logEventWithOrigin(early);
    harness.Drain();
    ZIVIncomingEvent late = IncomingEvent("app", true, "late", {}, harness.clock().wallTime());
    late.loggingState = ZIVLoggingState::fromConsent(harness.consent);
    engine->logEventWithOrigin(late);
    harness.Drain();
    EXPECT_EQ(npaOf(harness, "early"), c.early);
    EXPECT_EQ(npaOf(harness, "late"), 0);
  }
}

// A user property set or removed that cannot be written now (the database not open yet, or a
// write that fails for a reason that may pass) waits in its place among the events, and so does
// one made while an event waits, even when its own write would work: each event carries the
// properties set before it and none set after it; nothing is dropped or logged as failed.
TEST(HeldEventsTest, UserPropertiesWaitInTheirPlaceAmongTheEventsWhateverMadeThemWait) {
  using Properties = std::map<std::string, std::string>;
  for (const WaitReason reason : {WaitReason::kUnopened, WaitReason::kFailedWrite}) {
    SCOPED_TRACE(ReasonName(reason));
    EngineHarness harness;
    Waiter waiter(reason, harness);
    ASSERT_TRUE(waiter.opened());
    if (reason == WaitReason::kFailedWrite) {
      SetProperty(harness, "_id", "user-1");
      harness.Log("signed_in");
    }
    harness.log().clear();
    waiter.Begin();
    SetProperty(harness, "qm_tier", "gold");
    RemoveProperty(harness, "_id");
    harness.Log("signed_out");
    SetProperty(harness, "qm_late", "after");
    harness.Log("last");
    EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 5u);
    EXPECT_EQ(harness.log().withCode(23319).size() + harness.log().withCode(23316).size(), 1u);
    waiter.End();
    EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
    EXPECT_EQ(PropertiesOf(harness, "signed_out"), (Properties{{"qm_tier", "gold"}}));
    EXPECT_EQ(PropertiesOf(harness, "last"),
              (Properties{{"qm_late", "after"}, {"qm_tier", "gold"}}));
    for (int64_t dropped : {23082, 23083, 23085, 23077, 23318}) {
      EXPECT_TRUE(harness.log().withCode(dropped).empty()) << dropped;
    }
  }
}

namespace {

// A reset before the database opened moves its files aside one by one; one that cannot be moved
// (the journal here) brings back those moved before it. The database file that cannot come back
// either stays in the folder aside, which is kept: the failed wipe-out deletes nothing.
TEST(HeldEventsTest, AFileOfTheUnopenedDatabaseThatCannotComeBackStaysAside) {
  EngineHarness harness;
  const std::string path = LoopedDatabasePath();
  std::ofstream(path + "-journal") << "a journal another process left";
  harness.moveFile = [&](const std::string& from, const std::string& to, fnd::Error* error) {
    if (from == path + "-journal" || to == path) {
      return fnd::SetError(error, fnd::Error(fnd::kPOSIXErrorDomain, EPERM, {}));
    }
    return fnd::MoveItem(from, to, error);
  };
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  ASSERT_FALSE(engine->didInitializeComponents());
  harness.log().clear();
  EXPECT_FALSE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(
      std::string("ABCDEF0123456789ABCDEF0123456789")));
  EXPECT_EQ(harness.log().withCode(23014).size(), 2u);
  const std::filesystem::path aside =
      std::filesystem::path(path + ".deleting") / std::filesystem::path(path).filename();
  EXPECT_TRUE(std::filesystem::is_symlink(aside));
  std::string journal;
  std::getline(std::ifstream(path + "-journal"), journal);
  EXPECT_EQ(journal, "a journal another process left");
}

// A consent platform has stored a choice the engine has not taken in yet (the start-up's TCF step
// runs once the database has opened): the consent in force until then is not all there is. An
// event logged while the database has not opened is written with the platform's denial.
TEST(HeldEventsTest, AnEventLoggedBeforeAConsentPlatformsNewChoiceIsTakenInIsWrittenUnderIt) {
  EngineHarness harness;
  const std::string vendors(755, '1');
  for (const auto& [key, value] :
       fnd::Dictionary{{"IABTCF_EnableAdvertiserConsentMode", 1},
                       {"IABTCF_CmpSdkID", 300},
                       {"IABTCF_gdprApplies", 1},
                       {"IABTCF_PolicyVersion", 4},
                       {"IABTCF_VendorConsents", vendors},
                       {"IABTCF_VendorLegitimateInterests", vendors},
                       {"IABTCF_PurposeConsents", "0000000000"},
                       {"IABTCF_PurposeLegitimateInterests", "0000000000"}}) {
    ZIVUserDefaults::sharedUserDefaults().setObject(value, key.asString());
  }
  harness.facade->onSetConsentForKey = [&harness](const fnd::Dictionary& settings,
                                                  const std::string&) {
    harness.consent.setConsentSettings(settings);
  };
  const std::string path = ZIVFilePathForDatabaseName(ZIVMeasurementDatabaseName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(path + ".missing/analytics.sql", path);
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  ASSERT_FALSE(engine->didInitializeComponents());
  harness.Log("early");
  std::filesystem::remove(path);
  NextRetry(harness);
  ASSERT_TRUE(engine->didInitializeComponents());
  ASSERT_EQ(harness.consent.consentSignals(), "G10-");
  const auto metadata = MetadataOf(harness, "early");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kConsentSignals), "G10-");
}

// What a consent platform's stored data gives when the start-up's TCF step reads it is part of the
// consent kept from earlier launches; a choice the platform makes while the app runs is not. An
// event logged before the kept consent was taken in, and written after the platform has granted
// ad storage at run time, goes with the platform's stored denial; the run-time grant is in force
// for what is logged from then on.
TEST(HeldEventsTest, AConsentPlatformsChoiceWhileTheAppRunsIsNoPartOfTheKeptConsent) {
  EngineHarness harness;
  const std::string vendors(755, '1');
  auto writePlatformValues = [&vendors](const char* purposes) {
    for (const auto& [key, value] :
         fnd::Dictionary{{"IABTCF_EnableAdvertiserConsentMode", 1},
                         {"IABTCF_CmpSdkID", 300},
                         {"IABTCF_gdprApplies", 1},
                         {"IABTCF_PolicyVersion", 4},
                         {"IABTCF_VendorConsents", vendors},
                         {"IABTCF_VendorLegitimateInterests", vendors},
                         {"IABTCF_PurposeConsents", purposes},
                         {"IABTCF_PurposeLegitimateInterests", purposes}}) {
      ZIVUserDefaults::sharedUserDefaults().setObject(value, key.asString());
    }
  };
  writePlatformValues("0000000000");
  harness.facade->onSetConsentForKey = [&harness](const fnd::Dictionary& settings,
                                                  const std::string&) {
    harness.consent.updateSettings(settings, ZIVConsentSourceTCF);
  };
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->didInitializeComponents());
  ASSERT_EQ(harness.consent.consentSignals(), "G10-");

  writePlatformValues("1111111111");
  harness.OnWorker([&] { engine->lifecycle().tcfClientSetConsentFromData(); });
  ASSERT_EQ(harness.consent.consentSignals(), "G11-");

  // As the facade hands over an event logged before the engine started: nothing was in force.
  ZIVIncomingEvent early = IncomingEvent("app", true, "early", {}, harness.clock().wallTime());
  early.loggingState = ZIVLoggingState::fromConsent(ZIVConsentSettingsUtil(), true);
  engine->logEventWithOrigin(early);
  harness.Log("late");
  harness.Drain();
  const auto earlyMetadata = MetadataOf(harness, "early");
  const auto lateMetadata = MetadataOf(harness, "late");
  ASSERT_TRUE(earlyMetadata && lateMetadata);
  EXPECT_EQ(NANOGetString(earlyMetadata.get(), APMPBMeasurementBundle::kConsentSignals), "G10-");
  EXPECT_EQ(NANOGetString(lateMetadata.get(), APMPBMeasurementBundle::kConsentSignals), "G11-");
}

// A sign-out that is the first call to meet a lock held past the store's busy wait (a backup tool
// reading) waits instead of being dropped, and the event logged after it waits behind it: once
// the lock is gone both are written, and the event goes without the old user ID.
TEST(HeldEventsTest, ASignOutThatMeetsALockFirstWaitsAndIsNotDropped) {
  EngineHarness harness;
  ASSERT_NE(harness.Open(), nullptr);
  SetProperty(harness, "_id", "user-1");
  harness.Log("signed_in");
  std::string path;
  harness.OnWorker([&] { path = harness.engine->database()->sqliteStore()->databasePath(); });
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM raw_events;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  harness.log().clear();
  RemoveProperty(harness, "_id");  // Waits the store's whole busy wait.
  harness.Log("signed_out");
  EXPECT_EQ(harness.log().withCode(23319).size(), 1u);
  EXPECT_TRUE(harness.log().withCode(23077).empty());
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 2u);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  NextRetry(harness);
  EXPECT_EQ(harness.engine->pipeline().waitingEventCount(), 0u);
  EXPECT_EQ(NamesWithPrefix(harness, "signed_out").size(), 1u);
  EXPECT_TRUE(PropertiesOf(harness, "signed_out").empty());
  EXPECT_EQ(harness.UserProperty("_id"), nullptr);
}

}  // namespace

namespace {

// The app instance ID in the persisted settings' file as a process started now would read it.
std::optional<std::string> AppInstanceIDOnDisk() {
  auto values =
      fnd::PropertyList::ReadFile(ZIVFilePathForPersistentDictionaryName("test.measurement"));
  if (!values || !values->dictionary()) return std::nullopt;
  const fnd::Value* id =
      values->dictionary()->find(fnd::Value("/rivado/measurement/app_instance_id"));
  return id && id->isString() ? std::optional<std::string>(id->asString()) : std::nullopt;
}

// A reset answers YES (on which the facade clears its retry count) only with the new app instance
// ID on disk, and a start-up that finishes a reset forgets the ID kept for it only once that ID is
// on disk: a process ending before the settings' delayed flush (the clock never moves here) starts
// again under the new ID.
TEST(HeldEventsTest, AResetIsDoneOnlyWithItsNewIDOnDisk) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  constexpr const char* kRetriedID = "0123456789ABCDEF0123456789ABCDEF";
  EngineHarness harness;
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  harness.Log("before_reset");
  ASSERT_TRUE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
  EXPECT_EQ(AppInstanceIDOnDisk(), std::optional<std::string>(kNewID));

  // A reset left to be retried, as the facade keeps it: the next start-up finishes it.
  harness.Close();
  harness.facade->retries = 1;
  harness.facade->idAfterReset = kRetriedID;
  engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(harness.facade->retries, 0);
  EXPECT_EQ(harness.facade->idAfterReset, std::nullopt);
  EXPECT_EQ(AppInstanceIDOnDisk(), std::optional<std::string>(kRetriedID));

  // The settings' file cannot be written (a folder stands in its place). A start-up that would
  // finish a reset then keeps its retry count and the ID kept for it, with nothing written: the
  // old ID stays on disk, and the next start-up tries again. A reset asked for then is not done.
  constexpr const char* kThirdID = "FEDCBA9876543210FEDCBA9876543210";
  const std::string file = ZIVFilePathForPersistentDictionaryName("test.measurement");
  harness.Close();
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(std::filesystem::create_directory(file));
  harness.facade->retries = 1;
  harness.facade->idAfterReset = kThirdID;
  engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(harness.log().withCode(23208).size(), 1u);
  EXPECT_EQ(harness.facade->retries, 2);
  EXPECT_EQ(harness.facade->idAfterReset, std::optional<std::string>(kThirdID));
  harness.Close();
  ASSERT_TRUE(std::filesystem::remove(file));
  engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  // Both are cleared only once the settings are written.
  EXPECT_EQ(harness.facade->retries, 0);
  EXPECT_EQ(harness.facade->idAfterReset, std::nullopt);

  const std::string moved = file + ".aside";
  std::filesystem::rename(file, moved);
  ASSERT_TRUE(std::filesystem::create_directory(file));
  EXPECT_FALSE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
  ASSERT_TRUE(std::filesystem::remove(file));
  std::filesystem::rename(moved, file);
}

// A reset is all or nothing. Its settings (cleared, with the new app instance ID) reach the disk
// before anything is deleted; when they cannot be written, or the open database then refuses its
// reset (a reader holding it past the store's busy wait), the reset answers NO and changes
// nothing: the stored data stays, the old app instance ID stays in use and on disk, no first open
// is reported, and a reset tried once the obstacle is gone is done.
TEST(HeldEventsTest, AResetThatFailsAnywhereChangesNothing) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  enum class Obstacle { kSettingsFile, kDatabaseLock };
  struct Case {
    const char* name;
    Obstacle obstacle;
  };
  for (const Case& c : {Case{"the settings cannot be written", Obstacle::kSettingsFile},
                        Case{"the open database refuses its reset", Obstacle::kDatabaseLock}}) {
    SCOPED_TRACE(c.name);
    EngineHarness harness;
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    SetProperty(harness, "qm_before", "x");
    harness.Log("before_reset");
    ASSERT_TRUE(harness.config().writeToDiskNow());
    const std::optional<std::string> oldID = harness.config().appInstanceID();
    ASSERT_TRUE(oldID && !oldID->empty());
    ASSERT_EQ(AppInstanceIDOnDisk(), oldID);
    const std::optional<std::string> previousZUZAppID =
        engine->context().started().previousZUZAppID();
    const size_t storedBefore = harness.RawEventNames().size();
    harness.log().clear();

    const std::string file = ZIVFilePathForPersistentDictionaryName("test.measurement");
    const std::string aside = file + ".aside";
    sqlite3* reader = nullptr;
    if (c.obstacle == Obstacle::kSettingsFile) {
      std::filesystem::rename(file, aside);
      ASSERT_TRUE(std::filesystem::create_directory(file));
    } else {
      std::string path;
      harness.OnWorker([&] { path = engine->database()->sqliteStore()->databasePath(); });
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM raw_events;", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
    EXPECT_FALSE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
    EXPECT_EQ(harness.log().withCode(23209).size(),
              c.obstacle == Obstacle::kDatabaseLock ? 1u : 0u);
    EXPECT_TRUE(harness.log().withCode(23168).empty());
    EXPECT_EQ(harness.config().appInstanceID(), oldID);
    EXPECT_EQ(harness.identity()->appInstanceID(), oldID);
    EXPECT_EQ(engine->context().started().previousZUZAppID(), previousZUZAppID);
    if (c.obstacle == Obstacle::kSettingsFile) {
      ASSERT_TRUE(std::filesystem::remove(file));
      std::filesystem::rename(aside, file);
    } else {
      sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(reader);
    }
    EXPECT_EQ(AppInstanceIDOnDisk(), oldID) << "the settings on disk are the old ones";
    EXPECT_EQ(harness.RawEventNames().size(), storedBefore) << "nothing is deleted";
    EXPECT_EQ(NamesWithPrefix(harness, "before_"), (std::vector<std::string>{"before_reset"}));
    EXPECT_NE(harness.UserProperty("qm_before"), nullptr);

    ASSERT_TRUE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
    EXPECT_EQ(AppInstanceIDOnDisk(), std::optional<std::string>(kNewID));
    EXPECT_EQ(harness.identity()->appInstanceID(), std::optional<std::string>(kNewID));
    EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
    EXPECT_EQ(harness.UserProperty("qm_before"), nullptr);
  }
}

// The engine's reset says it is done in the facade's suite the moment its deletion is, on the
// worker queue before the first open and anything logged after it is stored, not once its caller
// has the answer: a process ending from then on never makes the next start-up wipe out again. A
// reset that fails leaves the count as the facade set it.
TEST(HeldEventsTest, AResetMarksItselfDoneAsSoonAsItsDeletionIs) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  EngineHarness harness;
  auto engine = harness.Open();
  ASSERT_NE(engine, nullptr);
  harness.Log("before_reset");
  ASSERT_TRUE(harness.config().writeToDiskNow());
  const std::string file = ZIVFilePathForPersistentDictionaryName("test.measurement");
  const std::string aside = file + ".aside";
  std::filesystem::rename(file, aside);
  ASSERT_TRUE(std::filesystem::create_directory(file));
  harness.facade->retries = 1;
  EXPECT_FALSE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
  EXPECT_EQ(harness.facade->retries, 1);
  ASSERT_TRUE(std::filesystem::remove(file));
  std::filesystem::rename(aside, file);

  // Done by the engine itself, not left to its caller once it has answered.
  harness.facade->retries = 2;
  ASSERT_TRUE(engine->lifecycle().resetAnalyticsDataWithAppInstanceID(std::string(kNewID)));
  EXPECT_EQ(harness.facade->retries, 0);
  EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
}

// A file that nobody may replace, move or change, root included (the immutable attribute), for as
// long as this object lives; made() is false where the attribute cannot be set.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) { made_ = Set(true); }
  ~ImmutableFile() { Restore(); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool made() const { return made_; }
  void Restore() {
    if (made_) Set(false);
    made_ = false;
  }

 private:
  bool Set(bool immutable) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
  }

  std::string path_;
  bool made_ = false;
};

// A reset cut short (the process ended) after its wipe-out wrote the cleared settings with its new
// app instance ID, before it deleted anything: the next start-up finishes it even while the
// settings file cannot be written (immutable), since what it would write is on disk already. The
// old data is gone and the reset's ID is in use. Without the reset's ID there, the same start-up
// fails as any wipe-out that cannot write its settings does, and deletes nothing.
TEST(HeldEventsTest, AResetCutShortAfterItsSettingsWriteFinishesWithoutWritingThemAgain) {
  constexpr const char* kNewID = "ABCDEF0123456789ABCDEF0123456789";
  for (const bool idOnDisk : {true, false}) {
    SCOPED_TRACE(idOnDisk ? "the reset's ID on disk" : "the old settings on disk");
    EngineHarness harness;
    auto engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    harness.Log("before_reset");
    ASSERT_TRUE(harness.config().writeToDiskNow());
    const std::optional<std::string> oldID = harness.config().appInstanceID();
    ASSERT_TRUE(oldID && !oldID->empty());
    harness.Close();
    const std::string file = ZIVFilePathForPersistentDictionaryName("test.measurement");
    if (idOnDisk) {
      // What the reset's wipe-out wrote: the cleared settings and its ID.
      fnd::Dictionary cleared;
      cleared.set(fnd::Value("/rivado/measurement/app_instance_id"), fnd::Value(kNewID));
      ASSERT_TRUE(fnd::PropertyList::WriteFile(fnd::Value(cleared), file));
    }
    // As the facade keeps it until the reset is done.
    harness.facade->retries = 1;
    harness.facade->idAfterReset = kNewID;
    ImmutableFile immutable(file);
    if (!immutable.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4 or alike)";
    engine = harness.Open();
    ASSERT_NE(engine, nullptr);
    if (idOnDisk) {
      EXPECT_TRUE(harness.log().withCode(23208).empty());
      EXPECT_EQ(harness.facade->retries, 0);
      EXPECT_EQ(harness.identity()->appInstanceID(), std::optional<std::string>(kNewID));
      EXPECT_TRUE(NamesWithPrefix(harness, "before_").empty());
    } else {
      EXPECT_EQ(harness.log().withCode(23208).size(), 1u);
      EXPECT_EQ(harness.facade->retries, 2);
      EXPECT_EQ(harness.identity()->appInstanceID(), oldID);
      EXPECT_EQ(NamesWithPrefix(harness, "before_"), (std::vector<std::string>{"before_reset"}));
    }
    EXPECT_EQ(AppInstanceIDOnDisk(), idOnDisk ? std::optional<std::string>(kNewID) : oldID);
    harness.Close();
    immutable.Restore();
  }
}

}  // namespace
