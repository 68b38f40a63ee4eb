// The program's life on one home folder, as a user meets it: a quit or a SIGTERM right after the
// last acknowledged event, and a second launch while the program runs. These tests run alone
// (serially): how fast the engine stores what it accepted depends on the disk, and a quit waits
// for it only so long.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "tools/collector/host_life_test_support.h"

namespace {

using HostLifeTest = HostRoadTest;

// Events logged before the quit. The engine stores them one committed transaction each, so how
// long the quit waits for them is the disk's affair: the default fits the quit's bound on a busy
// test machine; QUELLMARK_LIFE_EVENTS=5000 makes the long run.
int AcknowledgedEvents() {
  const char* text = std::getenv("QUELLMARK_LIFE_EVENTS");
  const int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 600;
}

// The Dart side is told an event is logged as soon as the engine has it queued. A quit (the
// console's, or the SIGTERM a desktop session sends at logout) right after the last reply still
// stores every one of them: the program finishes what it accepted before it ends. A second launch
// delivers them all to the collector.
TEST_F(HostLifeTest, EventsAcknowledgedBeforeAQuitOrASigtermAreAllKept) {
  const int kEvents = AcknowledgedEvents();
  struct Case {
    const char* name;
    bool bySignal;
    int status;
  };
  for (const Case& c : {Case{"quit", false, 0}, Case{"SIGTERM", true, 128 + SIGTERM}}) {
    SCOPED_TRACE(c.name);
    {
      const RefusingPort refusing;  // Nothing leaves during the first run.
      auto host = Launch(refusing.url());
      for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("acknowledged", {{"n", i}}));
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (host->Replies("logEvent") < static_cast<size_t>(kEvents) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(host->Replies("logEvent"), static_cast<size_t>(kEvents)) << host->Log();
      EXPECT_EQ(c.bySignal ? host->Signal(SIGTERM) : host->Quit(), c.status);
      EXPECT_EQ(host->Log().find("still waiting"), std::string::npos) << host->Log();
    }
    const size_t before = LineCount();
    StartCollector("", Config(kAppID));
    auto host = Launch();
    ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    std::set<int64_t> delivered;
    size_t copies = 0;
    const std::vector<Json> lines = Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (!IsUpload(lines[i]) || lines[i]["status"] != 204) continue;
      for (const Json& bundle : lines[i]["batch"]["bundles"]) {
        for (const Json& event : bundle["events"]) {
          if (event["name"] != "acknowledged") continue;
          ++copies;
          delivered.insert(event["params"]["n"].get<int64_t>());
        }
      }
    }
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(copies, static_cast<size_t>(kEvents));
  }
}

// A quit, a SIGTERM or a SIGINT while the collector holds back its answer to an upload, with more
// events stored meanwhile: the end waits for that answer and for its handling (the delivered batch
// leaves the queue), and starts no upload after it, so a relaunch sends each event once. Were a
// later upload started during the end, a reader holding the database while it is answered (a
// backup tool) would keep its batch in the queue past an end that did not wait for its handling.
TEST_F(HostLifeTest, AnEndWaitsForTheUploadInFlightAndStartsNoOther) {
  auto uploadsFrom = [this](size_t start) {
    const std::vector<Json> lines = Lines();
    size_t count = 0;
    for (size_t i = start; i < lines.size(); ++i) count += IsUpload(lines[i]) ? 1 : 0;
    return count;
  };
  struct Case {
    const char* name;
    int signal;  // 0: the console's quit.
  };
  for (const Case& c : {Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    const size_t start = LineCount();
    const std::string inFlight = std::string("in_flight_") + c.name;
    const std::string meanwhile = std::string("stored_meanwhile_") + c.name;
    // The first upload's answer comes well within the quit's 20 s; a second one's after 3 s.
    StartCollector("upload=delay:6000,upload=delay:3000", Config(kAppID));
    auto host = Launch();
    LogEvents(*host, {inFlight});
    ASSERT_TRUE(DriveUntil(*host, [&](const Json& line) {
      return IsUpload(line) && EventsNamed({line}, inFlight) > 0;
    })) << host->Log();
    ASSERT_TRUE(LogAndStore(*host, meanwhile)) << host->Log();
    ASSERT_EQ(uploadsFrom(start), 1u) << host->Log();
    const std::string db = Database();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      while (!ended.load() && uploadsFrom(start) < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (ended.load()) return;
      Reader holding(db);
      while (!ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const HostExit exit = c.signal == 0 ? host->Quit() : host->Signal(c.signal);
    ended.store(true);
    reader.join();
    EXPECT_EQ(exit, c.signal == 0 ? 0 : 128 + c.signal);
    EXPECT_EQ(uploadsFrom(start), 1u) << "an upload started after the end began\n" << exit.err;
    EXPECT_EQ(exit.err.find("still waiting"), std::string::npos) << exit.err;
    host.reset();

    StartCollector("", Config(kAppID));
    auto again = Launch();
    const std::string relaunched = std::string("relaunched_") + c.name;
    LogEvents(*again, {relaunched});
    ASSERT_TRUE(DriveUntil(*again, [&](const Json& line) {
      return IsUpload(line) && line["status"] == 204 && EventsNamed({line}, relaunched) > 0;
    })) << again->Log();
    ASSERT_TRUE(WaitForDelivery(*again)) << again->Log();
    ASSERT_EQ(again->Quit(), 0);
    std::multiset<std::string> delivered;
    const std::vector<Json> lines = Lines();
    for (size_t i = start; i < lines.size(); ++i) {
      if (!IsUpload(lines[i]) || lines[i]["status"] != 204) continue;
      for (const std::string& name : AppEvents(lines[i])) delivered.insert(name);
    }
    for (const std::string& name : {inFlight, meanwhile, relaunched}) {
      EXPECT_EQ(delivered.count(name), 1u) << name;
    }
  }
}

// Events logged at a first launch, before the analytics start has ended: they wait for the start
// in memory, and are written right after it ends ("Analytics collection enabled"); a SIGKILL once
// they are written keeps every one of them, and the next launch finds them stored.
TEST_F(HostLifeTest, EventsLoggedBeforeTheStartAreWrittenRightAfterItAndOutliveASigkill) {
  constexpr int kEvents = 5;
  const RefusingPort refusing;
  auto host = Launch(refusing.url());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("before_start", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  ASSERT_TRUE(WaitForLogCount(*host, "Analytics collection enabled", 1)) << host->Log();
  const std::string written = "Event logged. Event name, event params: before_start";
  ASSERT_TRUE(WaitForLogCount(*host, written, kEvents)) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (Count(db, "raw_events WHERE name = 'before_start'", true) < kEvents &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  host->Kill();
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'before_start'"), kEvents) << host->Log();
}

// One home, one running program: a second launch on a home where the program runs says so and
// ends with a status of its own, touching nothing; the first goes on storing its events.
TEST_F(HostLifeTest, ASecondLaunchOnARunningHomeEndsAndTheFirstKeepsItsData) {
  const RefusingPort refusing;
  auto first = Launch(refusing.url());
  LogEvents(*first, {"before_second"});
  ASSERT_TRUE(LogAndStore(*first, "stored_before")) << first->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());

  auto second = Launch(refusing.url());
  LogEvents(*second, {"from_second"});
  EXPECT_EQ(second->CloseInputAndWait(), 3);
  EXPECT_NE(second->Log().find("already running on the home folder"), std::string::npos)
      << second->Log();
  EXPECT_TRUE(second->Output().empty());

  ASSERT_TRUE(LogAndStore(*first, "stored_after")) << first->Log();
  EXPECT_EQ(first->Quit(), 0);
  EXPECT_EQ(first->Log().find("Recreating"), std::string::npos);
  for (const char* name : {"before_second", "stored_before", "stored_after"}) {
    EXPECT_EQ(Count(db, std::string("raw_events WHERE name = '") + name + "'"), 1) << name;
  }
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'from_second'"), 0);
}

// The lock is the home folder's own: a lock file deleted or replaced by a folder while the
// program runs lets no second launch in.
TEST_F(HostLifeTest, ASecondLaunchIsRefusedWhenTheLockFileWasRemovedOrReplaced) {
  const RefusingPort refusing;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a folder" : "removed");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    auto first = Launch(refusing.url());
    ASSERT_TRUE(LogAndStore(*first, "stored_by_first")) << first->Log();
    const fs::path lockFile = fs::path(hostHome_) / ".quellmark.lock";
    ASSERT_TRUE(fs::remove(lockFile));
    if (replaced) fs::create_directory(lockFile);

    auto second = Launch(refusing.url());
    LogEvents(*second, {"from_second"});
    EXPECT_EQ(second->CloseInputAndWait(), 3);
    EXPECT_NE(second->Log().find("already running on the home folder"), std::string::npos)
        << second->Log();
    EXPECT_TRUE(second->Output().empty());

    ASSERT_TRUE(LogAndStore(*first, "stored_after")) << first->Log();
    EXPECT_EQ(first->Quit(), 0);
    const std::string db = Database();
    EXPECT_EQ(Count(db, "raw_events WHERE name = 'from_second'"), 0);
    EXPECT_EQ(Count(db, "raw_events WHERE name = 'stored_after'"), 1);
  }
}

// A reader that holds the database while 500 events are logged costs none of them: the program's
// writes wait for the lock (up to 5 s) instead of failing. The reader holds on for 2 s once the
// program is seen waiting for it: a wait much shorter than promised gives up meanwhile, and the
// 3 s left are a margin a busy machine cannot eat.
TEST_F(HostLifeTest, AReaderHoldingTheDatabaseWhileEventsAreLoggedCostsNoEvent) {
  constexpr int kEvents = 500;
  const RefusingPort refusing;
  auto host = Launch(refusing.url());
  ASSERT_TRUE(LogAndStore(*host, "before_reader")) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  {
    Reader reader(db);
    ASSERT_TRUE(reader.held());
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("while_read", {{"n", i}}));
    ASSERT_TRUE(WaitUntilTheHostWaitsForTheLock(*host, db)) << host->Log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Count(db, "raw_events WHERE name = 'while_read'", true), 0)
        << "the program wrote past the reader's lock";
  }
  ASSERT_TRUE(LogAndStore(*host, "after_reader")) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'while_read'"), kEvents) << host->Log();
  EXPECT_EQ(host->Log().find("Failed to begin transaction"), std::string::npos);
  EXPECT_EQ(host->Log().find("Data loss"), std::string::npos);
}

// A reset while another process holds a read lock past the program's wait fails and changes
// nothing: the old data stays, no new file is left beside it, and the program goes on storing
// events, those logged meanwhile included.
TEST_F(HostLifeTest, AResetWhileAnotherProcessReadsKeepsTheOldDataAndTheProgramKeepsStoring) {
  const RefusingPort refusing;
  auto host = Launch(refusing.url());
  ASSERT_TRUE(LogAndStore(*host, "before_reset")) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  {
    Reader reader(db);
    ASSERT_TRUE(reader.held());
    host->Send(Analytics("resetAnalyticsData", nullptr));
    LogEvents(*host, {"during_reset"});
    // The reset ends one way or the other while the reader holds on.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (host->Log().find("Failed to reset database") == std::string::npos &&
           host->Log().find("Analytics data has been reset") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      host->Send(R"({"wait": 100})");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(host->Log().find("Failed to reset database"), std::string::npos) << host->Log();
  }
  ASSERT_TRUE(LogAndStore(*host, "after_reset")) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  for (const char* name : {"before_reset", "during_reset", "after_reset"}) {
    EXPECT_EQ(Count(db, std::string("raw_events WHERE name = '") + name + "'"), 1) << name << "\n"
                                                                                   << host->Log();
  }
  EXPECT_FALSE(fs::exists(db + ".reset"));
  EXPECT_EQ(host->Log().find("Database not open"), std::string::npos);
}

// Another process holds the database exclusively while the program starts, past its first attempt
// to open it and the next: the start-up cannot even read it. The program tries again every retry
// interval instead of switching analytics off; the events logged during the lock and after it are
// all stored.
TEST_F(HostLifeTest, AnExclusiveLockAtStartCostsNoEvent) {
  constexpr int kEvents = 100;
  const RefusingPort refusing;
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_lock");
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  auto host = Launch(refusing.url());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("during_lock", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  ASSERT_TRUE(WaitForLogCount(*host, "Database could not be opened for now", 2)) << host->Log();
  holder.Release();
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("after_lock", {{"n", i}}));
  ASSERT_TRUE(LogAndStore(*host, "after_mark")) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(log.find("Analytics is disabled"), std::string::npos) << log;
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'during_lock'"), kEvents) << log;
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'after_lock'"), kEvents) << log;
  EXPECT_EQ(EventsCountedLost(log), -1) << log;
}

// The database's path is a symlink that leads nowhere: the program can never open it. Every
// event it acknowledged is counted on the data-loss line when it quits; none goes unaccounted.
TEST_F(HostLifeTest, ADatabasePathThatLeadsNowhereCountsEveryEventOnTheDataLossLine) {
  constexpr int kEvents = 50;
  const RefusingPort refusing;
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before");
  ASSERT_FALSE(db.empty());
  fs::remove(db);
  fs::create_symlink(db + ".gone/analytics.sql", db);
  auto host = Launch(refusing.url());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("nowhere", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(log.find("Analytics is disabled"), std::string::npos) << log;
  EXPECT_EQ(EventsCountedLost(log), kEvents) << log;
  EXPECT_TRUE(fs::is_symlink(db));
}

// A reader holds the database past the retries of the events logged under it, and the
// program is asked to quit with the lock still held: the quit stays within its bound (20 s, and
// the writes of what is pending), and what it could not write is reported in events, on standard
// error and on the data-loss line.
TEST_F(HostLifeTest, AQuitUnderALockThatOutlastsTheRetriesIsBoundedAndCountsTheEventsLeft) {
  constexpr int kEvents = 200;
  const RefusingPort refusing;
  auto host = Launch(refusing.url());
  ASSERT_TRUE(LogAndStore(*host, "before_reader")) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  Reader reader(db);
  ASSERT_TRUE(reader.held());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("under_lock", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  // The events' write has given up waiting for the lock, and an attempt after it has failed too.
  const std::string failed = "Failed to begin transaction";
  ASSERT_TRUE(WaitForLog(*host, "Event could not be written for now")) << host->Log();
  ASSERT_TRUE(WaitForLogCount(*host, failed, LogCount(*host, failed) + 1)) << host->Log();
  const auto quitAt = std::chrono::steady_clock::now();
  EXPECT_EQ(host->Quit(), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count(),
            kQuitBoundSeconds);
  const std::string log = host->Log();
  EXPECT_NE(log.find(std::to_string(kEvents) + R"( item(s) of "events kept for a later write")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("item(s) of \"ZIVMeasurement"), std::string::npos) << log;
  EXPECT_EQ(EventsCountedLost(log), kEvents) << log;
  EXPECT_LT(std::count_if(log.begin(), log.end(), [](char c) { return c == '\n'; }), 2000)
      << "the quit retried without pause";
}

// A second SIGTERM while the quit waits for a database another process holds from the start ends
// the program at once (status 143, without the rest of the wait), and the events it drops are
// still counted on the data-loss line: events still queued behind the blocked start, and events
// waiting for the database to open.
TEST_F(HostLifeTest, ASecondSigtermEndsAtOnceAndCountsTheEventsItDrops) {
  constexpr int kEvents = 100;
  const RefusingPort refusing;
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting for the database" : "queued behind the start");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_lock");
    ASSERT_FALSE(db.empty());
    ExclusiveHolder holder(db);
    ASSERT_TRUE(holder.held());
    auto host = Launch(refusing.url());
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("during_lock", {{"n", i}}));
    ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
    if (waiting) {
      ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    }
    ASSERT_TRUE(host->NotifyAndWaitUntilTaken(SIGTERM)) << host->Log();
    const auto secondAt = std::chrono::steady_clock::now();
    EXPECT_EQ(host->Signal(SIGTERM), 128 + SIGTERM);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - secondAt).count(),
              10.0)
        << "the second signal waited for the first one's work";
    holder.Release();
    const std::string log = host->Log();
    EXPECT_EQ(EventsCountedLost(log), kEvents) << log;
    EXPECT_EQ(Count(db, "raw_events WHERE name = 'during_lock'"), 0) << log;
  }
}

// Another process holds the database exclusively from launch, and a reset comes while the program
// still waits for it: the reset deletes the locked file, and nothing logged before it (stored in
// an earlier run, or waiting for the database) reaches the collector; what is logged after it
// does, under one new app instance ID.
TEST_F(HostLifeTest, AResetUnderALockAtStartSendsNothingLoggedBeforeIt) {
  constexpr int kEvents = 5;
  const RefusingPort refusing;
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_launch");
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  StartCollector("", Config(kAppID));
  auto host = Launch();
  host->Send(Analytics("setUserId", Json::array({"user-before"})));
  host->Send(Analytics("setUserProperty", Json::array({"qm_before", "x"})));
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("before_reset", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
  host->Send(Analytics("resetAnalyticsData", nullptr));
  ASSERT_TRUE(WaitForLog(*host, "Analytics data has been reset")) << host->Log();
  holder.Release();
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("after_reset", {{"n", i}}));
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
    return IsUpload(line) && line["status"] == 204 && EventsNamed({line}, "after_reset") > 0;
  })) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  const std::vector<Json> lines = Lines();
  EXPECT_EQ(EventsNamed(lines, "before_launch"), 0u) << log;
  EXPECT_EQ(EventsNamed(lines, "before_reset"), 0u) << log;
  EXPECT_EQ(EventsNamed(lines, "after_reset"), static_cast<size_t>(kEvents)) << log;
  std::set<std::string> ids;
  for (const Json& line : lines) {
    if (!IsUpload(line)) continue;
    for (const Json& bundle : line["batch"]["bundles"]) {
      EXPECT_EQ(UserProperty(bundle, "_id"), nullptr) << bundle.dump();
      EXPECT_EQ(UserProperty(bundle, "qm_before"), nullptr) << bundle.dump();
      ids.insert(bundle.value("app_instance_id", std::string()));
    }
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(EventsCountedLost(log), -1) << log;
}

// The user ID and a user property set while another process holds the database at launch wait for
// it with the events: once it opens, the events logged after them, under the lock and after it,
// reach the collector carrying both.
TEST_F(HostLifeTest, AUserIDSetUnderALockAtStartReachesTheNextUpload) {
  const RefusingPort refusing;
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_launch");
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  StartCollector("", Config(kAppID));
  auto host = Launch();
  host->Send(Analytics("setUserId", Json::array({"user-123"})));
  host->Send(Analytics("setUserProperty", Json::array({"qm_tier", "gold"})));
  host->Send(LogEvent("under_lock"));
  ASSERT_TRUE(WaitForReplies(*host, 1)) << host->Log();
  // Held until the program has failed to open it, with the calls made meanwhile waiting.
  ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
  holder.Release();
  host->Send(LogEvent("after_lock"));
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
    return IsUpload(line) && line["status"] == 204 && EventsNamed({line}, "after_lock") > 0;
  })) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  const std::vector<Json> lines = Lines();
  for (const char* name : {"under_lock", "after_lock"}) {
    SCOPED_TRACE(name);
    const std::vector<Json> bundles = BundlesWith(lines, name);
    ASSERT_FALSE(bundles.empty()) << log;
    for (const Json& bundle : bundles) {
      EXPECT_EQ(UserProperty(bundle, "_id"), Json("user-123")) << bundle.dump();
      EXPECT_EQ(UserProperty(bundle, "qm_tier"), Json("gold")) << bundle.dump();
    }
  }
  EXPECT_EQ(EventsCountedLost(log), -1) << log;
}

}  // namespace
