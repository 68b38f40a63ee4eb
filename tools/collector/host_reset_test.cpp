// A reset of the analytics data as a user meets it through the real program and the loopback
// collector: a reset that cannot delete the database fails and leaves the old identity in use,
// nothing logged before a reset leaves under the identity that follows it, a reset reported
// done stays done when the process is killed at once, and a reset whose settings cannot be written
// changes nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/host_reset_test_support.h"
#include "tools/collector/host_road_test_support.h"

namespace {

using HostResetTest = HostRoadTest;

// Root may write into any folder. A program started under this wrapper keeps root's user but not
// its power to pass over file permissions, so a read-only folder is read-only for it as it is for
// a user. Empty when the tests do not run as root.
std::vector<std::string> WithoutPermissionOverride() {
  if (geteuid() != 0) return {};
  const std::string drop = "-dac_override,-dac_read_search,-fowner";
  return {"/usr/bin/setpriv", "--bounding-set", drop, "--inh-caps", drop, "--"};
}

// A folder made read-only for as long as this object lives.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    made_ = ::chmod(path_.c_str(), 0555) == 0;
  }
  ~ReadOnlyFolder() { Restore(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool made() const { return made_; }
  // Writable again (so that the test's home can be removed, too).
  void Restore() {
    if (made_) ::chmod(path_.c_str(), 0755);
    made_ = false;
  }

 private:
  std::string path_;
  bool made_ = false;
};

// Another process holds the database from launch, and the program may not change anything in its
// folder (read-only), where the engine's settings file lies too. A reset then can neither write
// its settings nor delete the file: it fails, deleting nothing, as a reset refused by an open
// database does, and the old app instance ID stays in use, also at the next attempt to open the
// database while the folder stays read-only. What follows depends on which ends first:
// - the lock: the database opens with its old data, the reset stays undone, and everything, old
//   and new, goes out under the old ID;
// - the read-only folder: the next attempt to open the database finishes the reset; nothing logged
//   before it (stored by an earlier run, or waiting for the database) reaches the collector, and
//   what is logged after it goes under a new ID without the old user's ID.
// Either way nothing logged before the reset leaves under another ID than the old one.
TEST_F(HostResetTest, AResetThatCannotDeleteTheUnopenedDatabaseFailsAndKeepsTheOldID) {
  constexpr int kEvents = 5;
  for (const bool lockEndsFirst : {true, false}) {
    SCOPED_TRACE(lockEndsFirst ? "the lock ends first" : "the folder becomes writable first");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    wrapper_.clear();
    std::string oldID;
    {
      const RefusingPort refusing;  // Nothing leaves during the earlier run.
      auto earlier = Launch(refusing.url());
      earlier->Send(Analytics("setUserId", Json::array({"user-before"})));
      ASSERT_TRUE(LogAndStore(*earlier, "before_launch")) << earlier->Log();
      oldID = AskAppInstanceID(*earlier);
      ASSERT_EQ(earlier->Quit(), 0);
    }
    ASSERT_EQ(oldID.size(), 32u);
    const std::string db = Database();
    ASSERT_FALSE(db.empty());

    ExclusiveHolder holder(db);
    ASSERT_TRUE(holder.held());
    ReadOnlyFolder folder(fs::path(db).parent_path().string());
    ASSERT_TRUE(folder.made());
    const size_t firstLine = LineCount();
    StartCollector("", Config(kAppID));
    wrapper_ = WithoutPermissionOverride();
    auto host = Launch();
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("before_reset", {{"n", i}}));
    ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
    ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), oldID);

    host->Send(Analytics("resetAnalyticsData", nullptr));
    ASSERT_TRUE(WaitForResetOutcome(*host)) << host->Log();
    // The settings come first, and cannot be written: nothing is deleted.
    EXPECT_NE(host->Log().find("Cannot persist configs to disk"), std::string::npos) << host->Log();
    EXPECT_NE(host->Log().find("Failed to reset Analytics data"), std::string::npos) << host->Log();
    EXPECT_EQ(host->Log().find("Analytics data has been reset"), std::string::npos) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), oldID);
    // The next attempt to open the database retries the wipe-out in vain.
    ASSERT_TRUE(WaitForLog(*host, "Failed to wipe out Analytics data")) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), oldID);

    if (lockEndsFirst) {
      holder.Release();
      ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled", "Failed to wipe out"))
          << host->Log();
      folder.Restore();
    } else {
      folder.Restore();
      ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled", "Failed to wipe out"))
          << host->Log();
      holder.Release();
    }
    const std::string idAfter = AskAppInstanceID(*host);
    EXPECT_EQ(idAfter.size(), 32u);
    EXPECT_EQ(idAfter == oldID, lockEndsFirst);
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("after_reset", {{"n", i}}));
    ASSERT_TRUE(DriveUntil(
        *host,
        [](const Json& line) {
          if (!IsUpload(line) || line["status"] != 204) return false;
          for (const SentEvent& event : SentEvents({line})) {
            if (event.name == "after_reset") return true;
          }
          return false;
        },
        firstLine))
        << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    EXPECT_EQ(host->Quit(), 0);

    const std::string log = host->Log();
    const std::vector<Json> all = Lines();
    std::multiset<std::string> names;
    for (const SentEvent& event : SentEvents(
             std::vector<Json>(all.begin() + static_cast<ptrdiff_t>(firstLine), all.end()))) {
      names.insert(event.name);
      EXPECT_EQ(event.appInstanceID, idAfter) << event.name;
      EXPECT_EQ(event.userID, lockEndsFirst ? "user-before" : "") << event.name;
    }
    const size_t before = lockEndsFirst ? 1 : 0;
    EXPECT_EQ(names.count("before_launch"), before) << log;
    EXPECT_EQ(names.count("before_reset"), before * kEvents) << log;
    EXPECT_EQ(names.count("after_reset"), static_cast<size_t>(kEvents)) << log;
  }
}

// The program is killed at the instant its reset is reported done: the log line of the reset is
// out, and the facade's retry count and the ID it kept for the reset are gone from its preference
// file. Whatever was still on its way
// to disk is lost, as in a crash or a power cut. The next launch is under the new app instance ID
// (or retries the reset): nothing goes up under the old one, on the open database as on one that
// another process held from launch (whose files the reset moved aside).
TEST_F(HostResetTest, AResetReportedDoneStaysDoneWhenTheProcessIsKilled) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the database held from launch" : "the open database");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    const RefusingPort refusing;  // Nothing leaves before the kill.
    std::string oldID;
    {
      auto earlier = Launch(refusing.url());
      ASSERT_TRUE(LogAndStore(*earlier, "before_launch")) << earlier->Log();
      oldID = AskAppInstanceID(*earlier);
      ASSERT_EQ(earlier->Quit(), 0);
    }
    ASSERT_EQ(oldID.size(), 32u);
    const std::string suite = hostHome_ + "/Preferences/ZIVAnalyticsSuiteName.plist";
    ASSERT_TRUE(fs::exists(suite));
    {
      std::optional<ExclusiveHolder> holder;
      if (held) holder.emplace(Database());
      auto host = Launch(refusing.url());
      if (held) {
        host->Send(LogEvent("before_reset"));
        ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
      } else {
        ASSERT_TRUE(LogAndStore(*host, "before_reset")) << host->Log();
      }
      host->Send(Analytics("resetAnalyticsData", nullptr));
      // Watched closely (the log read as it grows, every millisecond), so that the kill comes
      // within milliseconds of the report.
      const std::string logPath = home_.path() + "/run" + std::to_string(runs_) + ".jsonl.err";
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      std::string seen;
      size_t read = 0;
      while (seen.find("Analytics data has been reset") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(logPath);
        in.seekg(static_cast<std::streamoff>(read));
        const std::string more((std::istreambuf_iterator<char>(in)), {});
        read += more.size();
        seen = seen.substr(seen.size() > 100 ? seen.size() - 100 : 0) + more;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The retry count and the ID kept for the reset were written before it ran; both gone now,
      // the reset is done.
      auto counted = [&suite] {
        auto values = fnd::PropertyList::ReadFile(suite);
        return !values || !values->dictionary() ||
               values->dictionary()->contains(fnd::Value("reset_retry_count")) ||
               values->dictionary()->contains(fnd::Value("app_instance_id_after_reset"));
      };
      while (counted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_FALSE(counted()) << host->Log();
      host->Kill();
    }

    StartCollector("", Config(kAppID));
    const size_t firstLine = LineCount();
    auto host = Launch();
    const std::string idAfter = AskAppInstanceID(*host);
    host->Send(LogEvent("after_kill"));
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
      if (!IsUpload(line) || line["status"] != 204) return false;
      for (const SentEvent& event : SentEvents({line})) {
        if (event.name == "after_kill") return true;
      }
      return false;
    })) << host->Log();
    EXPECT_EQ(host->Quit(), 0);
    EXPECT_EQ(idAfter.size(), 32u);
    EXPECT_NE(idAfter, oldID);
    const std::vector<Json> all = Lines();
    for (const SentEvent& event : SentEvents(
             std::vector<Json>(all.begin() + static_cast<ptrdiff_t>(firstLine), all.end()))) {
      EXPECT_NE(event.appInstanceID, oldID) << event.name;
      EXPECT_EQ(event.name, "after_kill");
    }
  }
}

// The names of the app events a run delivered, from the collector's line `firstLine` on, each
// checked to have gone up under `id`.
std::multiset<std::string> DeliveredUnder(const std::vector<Json>& all, size_t firstLine,
                                          const std::string& id) {
  std::multiset<std::string> names;
  for (const SentEvent& event :
       SentEvents(std::vector<Json>(all.begin() + static_cast<ptrdiff_t>(firstLine), all.end()))) {
    names.insert(event.name);
    EXPECT_EQ(event.appInstanceID, id) << event.name;
  }
  return names;
}

// Waits (bounded) until the settings file holds `id` as the app instance ID, asking nothing of the
// program meanwhile.
bool WaitForSettingsFileID(const std::string& home, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (AppInstanceIDInSettingsFile(home) != id && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return AppInstanceIDInSettingsFile(home) == id;
}

// The app events named `name` stored in the database (read while the program runs).
int64_t StoredEvents(const std::string& db, const std::string& name) {
  auto rows = Query(db, "SELECT COUNT(*) FROM raw_events WHERE name = '" + name + "'", true);
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// The counts of the data-loss lines (23318) in `log`, in order.
std::vector<int64_t> CountsLost(const std::string& log) {
  std::vector<int64_t> counts;
  constexpr const char* kLine = "I-ACS023318]";
  for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string text = log.substr(at, end == std::string::npos ? end : end - at);
    const size_t digits = text.find_last_not_of("0123456789");
    counts.push_back(digits == std::string::npos || digits + 1 >= text.size()
                         ? -1
                         : std::stoll(text.substr(digits + 1)));
  }
  return counts;
}

// The events the program says it logged (each one stored) in `log`.
int64_t EventsLogged(const std::string& log) {
  int64_t count = 0;
  constexpr const char* kLine = "I-ACS023072]";
  for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) ++count;
  return count;
}

// The events stored in the database of a program that has ended: raw events, and the events of
// the queued bundles (none in these cases: every upload is refused before a bundle is made).
int64_t StoredEventCount(const std::string& db) {
  EXPECT_EQ(Count(db, "queue"), 0);
  return Count(db, "raw_events");
}

// The engine's settings file cannot be written when a reset is asked for. The reset is all or
// nothing as the app sees it: it fails, deletes nothing, and the old app instance ID stays in use
// and is what the app is answered. What follows it:
// - a reset asked for again once the file can be written is done, with its new ID on disk: the
//   next launch goes on under that ID, wipes nothing, and delivers what was logged after it;
// - otherwise the next launch finishes the reset: nothing of the first run goes up, and the ID
//   after it is a new one.
// Either way, the reset that is done deletes events the app was told were kept: every event
// stored then is counted on one data-loss line, with their exact number.
TEST_F(HostResetTest, AResetWhoseSettingsCannotBeWrittenChangesNothing) {
  for (const bool againInTheSameRun : {true, false}) {
    SCOPED_TRACE(againInTheSameRun ? "tried again in the same run" : "finished at the next launch");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();  // What an earlier case delivered must not end this one's waits.
    }
    std::string oldID;
    std::string idAfterReset;
    // The events stored when the reset that deletes them is done: each was kept as far as the app
    // knows, the failed reset having deleted nothing, so each is counted lost.
    int64_t stored = -1;
    std::string firstLog;
    {
      const RefusingPort refusing;  // Nothing leaves during the first run: all of it stays stored.
      auto host = Launch(refusing.url());
      ASSERT_TRUE(LogAndStore(*host, "before_reset")) << host->Log();
      oldID = AskAppInstanceID(*host);
      ASSERT_EQ(oldID.size(), 32u);
      ASSERT_TRUE(WaitForSettingsFileID(hostHome_, oldID)) << host->Log();
      {
        UnwritableFile settings(SettingsFile(hostHome_));
        ASSERT_TRUE(settings.made());
        host->Send(Analytics("resetAnalyticsData", nullptr));
        ASSERT_TRUE(WaitForLog(*host, "Failed to reset Analytics data")) << host->Log();
        EXPECT_EQ(host->Log().find("Analytics data has been reset"), std::string::npos)
            << host->Log();
        EXPECT_EQ(AskAppInstanceID(*host), oldID);
        EXPECT_EQ(StoredEvents(Database(), "before_reset"), 1) << "nothing is wiped";
        ASSERT_TRUE(LogAndStore(*host, "after_failed_reset")) << host->Log();
        // The mark of this event, not the earlier one's.
        ASSERT_TRUE(WaitForLog(*host, "Event logged. Event name, event params: store_mark",
                               "Event logged. Event name, event params: after_failed_reset"))
            << host->Log();
      }
      EXPECT_EQ(AppInstanceIDInSettingsFile(hostHome_), oldID);
      EXPECT_EQ(CountsLost(host->Log()), std::vector<int64_t>{}) << "the failed reset lost nothing";
      if (againInTheSameRun) {
        stored = EventsLogged(host->Log());  // Nothing has been sent: all of them are stored.
        host->Send(Analytics("resetAnalyticsData", nullptr));
        ASSERT_TRUE(WaitForLog(*host, "Analytics data has been reset")) << host->Log();
        EXPECT_EQ(CountsLost(host->Log()), std::vector<int64_t>{stored}) << host->Log();
        idAfterReset = AskAppInstanceID(*host);
        EXPECT_EQ(idAfterReset.size(), 32u);
        EXPECT_NE(idAfterReset, oldID);
        ASSERT_TRUE(LogAndStore(*host, "after_reset")) << host->Log();
      }
      ASSERT_EQ(host->Quit(), 0);
      firstLog = host->Log();
    }
    if (!againInTheSameRun) {
      stored = StoredEventCount(Database());
      EXPECT_EQ(stored, EventsLogged(firstLog)) << "nothing has been sent";
    }
    EXPECT_GE(stored, 4) << "the app's events and their marks";

    StartCollector("", Config(kAppID));
    const size_t firstLine = LineCount();
    auto host = Launch();
    host->Send(LogEvent("after_relaunch"));
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
      if (!IsUpload(line) || line["status"] != 204) return false;
      for (const SentEvent& event : SentEvents({line})) {
        if (event.name == "after_relaunch") return true;
      }
      return false;
    })) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    const std::string idAtLaunch = AskAppInstanceID(*host);  // Once the start has finished.
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    const std::multiset<std::string> names = DeliveredUnder(Lines(), firstLine, idAtLaunch);
    EXPECT_EQ(names.count("before_reset"), 0u) << log;
    EXPECT_EQ(names.count("after_failed_reset"), 0u) << log;
    EXPECT_EQ(names.count("after_relaunch"), 1u) << log;
    if (againInTheSameRun) {
      EXPECT_EQ(idAtLaunch, idAfterReset);
      EXPECT_EQ(log.find("Resetting App Measurement data"), std::string::npos) << log;
      EXPECT_EQ(CountsLost(log), std::vector<int64_t>{}) << log;
      EXPECT_EQ(names.count("after_reset"), 1u) << log;
    } else {
      EXPECT_NE(log.find("Resetting App Measurement data"), std::string::npos) << log;
      EXPECT_EQ(CountsLost(log), std::vector<int64_t>{stored}) << log;
      EXPECT_EQ(idAtLaunch.size(), 32u);
      EXPECT_NE(idAtLaunch, oldID);
    }
  }
}

// The settings file cannot be written at the first launch, when the app instance ID is drawn:
// uploads go under it meanwhile. A write that failed is tried again on its own, nothing asked of
// the program and nothing changed, so once the file can be written again it holds the ID soon
// after, and a kill then keeps the ID for the next launch.
TEST_F(HostResetTest, AnIDDrawnWhileTheSettingsCannotBeWrittenReachesTheDiskSoonAfter) {
  constexpr const char* kFailedWrite = "Cannot persist configs to disk";
  StartCollector("", Config(kAppID));
  fs::create_directories(fs::path(SettingsFile(hostHome_)).parent_path());
  UnwritableFile settings(SettingsFile(hostHome_));
  ASSERT_TRUE(settings.made());
  auto uploaded = [](const std::string& name) {
    return [name](const Json& line) {
      if (!IsUpload(line) || line["status"] != 204) return false;
      for (const SentEvent& event : SentEvents({line})) {
        if (event.name == name) return true;
      }
      return false;
    };
  };
  std::string id;
  {
    auto host = Launch();
    host->Send(LogEvent("while_unwritable"));
    ASSERT_TRUE(DriveUntil(*host, uploaded("while_unwritable"))) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    for (const SentEvent& event : SentEvents(Lines())) id = event.appInstanceID;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(AskAppInstanceID(*host), id);
    EXPECT_EQ(AppInstanceIDInSettingsFile(hostHome_), "");
    // The obstacle goes once the program has gone idle after a failed write: for 12 seconds (longer
    // than its own timers of the first minute) it has logged nothing but failed writes, and its
    // last line is one. No write armed by a change is left to write the file then, so what writes
    // it is a failed write tried again on its own.
    auto idleAfterAFailedWrite = [&host] {
      auto otherLines = [](const std::string& log) {
        std::string others;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
          if (line.find(kFailedWrite) == std::string::npos) others += line + "\n";
        }
        return others;
      };
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      std::string seen = otherLines(host->Log());
      auto since = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = host->Log();
        const std::string others = otherLines(log);
        if (others != seen) {
          seen = others;
          since = std::chrono::steady_clock::now();
          continue;
        }
        const size_t lastLine = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
        const bool endsWithFailedWrite =
            log.find(kFailedWrite, lastLine == std::string::npos ? 0 : lastLine) !=
            std::string::npos;
        if (endsWithFailedWrite &&
            std::chrono::steady_clock::now() - since >= std::chrono::seconds(12)) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(idleAfterAFailedWrite()) << host->Log();

    settings.Clear();
    ASSERT_TRUE(WaitForSettingsFileID(hostHome_, id)) << host->Log();
    host->Kill();
  }
  const size_t firstLine = LineCount();
  auto host = Launch();
  EXPECT_EQ(AskAppInstanceID(*host), id);
  host->Send(LogEvent("after_kill"));
  ASSERT_TRUE(DriveUntil(*host, uploaded("after_kill"))) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_EQ(DeliveredUnder(Lines(), firstLine, id).count("after_kill"), 1u);
}

// Whether a collector's line is a delivered upload that holds an app event named `name`.
std::function<bool(const Json&)> Uploaded(const std::string& name) {
  return [name](const Json& line) {
    if (line["request"] != "upload" || line["status"] != 204) return false;
    for (const SentEvent& event : SentEvents({line})) {
      if (event.name == name) return true;
    }
    return false;
  };
}

// The sum of the data-loss lines (23318) in `log`.
int64_t TotalLost(const std::string& log) {
  int64_t total = 0;
  for (int64_t count : CountsLost(log)) total += count;
  return total;
}

// A new home whose engine folder the program may not change: the database cannot be made, and a
// reset asked for meanwhile cannot write its settings, so it fails and the app is answered the old
// ID. An event logged after it waits for the database. Once the folder can be written, the next
// attempt to open the database finishes the reset. The waiting event was kept as far as the app
// knows: it goes up under the old ID, or it is deleted with the old data and counted on the
// data-loss line, exactly once, in this run or the next; never neither.
TEST_F(HostResetTest, AnEventWaitingAfterAFailedResetGoesUpOrIsCounted) {
  const std::string folder = fs::path(SettingsFile(hostHome_)).parent_path().string();
  fs::create_directories(folder);
  ReadOnlyFolder readOnly(folder);
  ASSERT_TRUE(readOnly.made());
  StartCollector("", Config(kAppID));
  wrapper_ = WithoutPermissionOverride();
  std::string oldID;
  std::string firstLog;
  {
    auto host = Launch();
    ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    oldID = AskAppInstanceID(*host);
    ASSERT_EQ(oldID.size(), 32u);
    host->Send(Analytics("resetAnalyticsData", nullptr));
    ASSERT_TRUE(WaitForResetOutcome(*host)) << host->Log();
    ASSERT_NE(host->Log().find("Failed to reset Analytics data"), std::string::npos) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), oldID);
    host->Send(LogEvent("qm_meanwhile"));
    ASSERT_TRUE(WaitForLog(*host, "Event could not be written for now")) << host->Log();
    readOnly.Restore();
    ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
    EXPECT_NE(host->Log().find("Resetting App Measurement data"), std::string::npos) << host->Log();
    host->Send(LogEvent("qm_after"));
    ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_after"))) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    firstLog = host->Log();
  }
  auto host = Launch();
  host->Send(LogEvent("qm_next"));
  ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_next"))) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);

  int64_t delivered = 0;
  for (const SentEvent& event : SentEvents(Lines())) {
    if (event.name != "qm_meanwhile") continue;
    ++delivered;
    EXPECT_EQ(event.appInstanceID, oldID);
  }
  const int64_t counted = TotalLost(firstLog) + TotalLost(host->Log());
  EXPECT_EQ(delivered + counted, 1) << firstLog << host->Log();
}

// The program is killed inside a reset: its wipe-out has written the cleared settings with the new
// app instance ID and waits to delete the database, which another process holds. The next launch
// cannot write the settings file (immutable). The new ID is on disk already, so the reset does not
// depend on writing it again: that launch finishes the reset, nothing stored before the reset goes
// up, and what is logged after it goes up under the reset's ID.
TEST_F(HostResetTest, AResetKilledAfterItsSettingsWriteIsFinishedByALaunchThatCannotWriteThem) {
  std::string oldID;
  std::string newID;
  {
    const RefusingPort refusing;  // Nothing leaves before the kill.
    auto host = Launch(refusing.url());
    LogEvents(*host, {"qm_old", "qm_old", "qm_old"});
    ASSERT_TRUE(LogAndStore(*host, "qm_old")) << host->Log();
    oldID = AskAppInstanceID(*host);
    ASSERT_EQ(oldID.size(), 32u);
    ASSERT_TRUE(WaitForSettingsFileID(hostHome_, oldID)) << host->Log();
    ExclusiveHolder holder(Database());
    ASSERT_TRUE(holder.held());
    host->Send(Analytics("resetAnalyticsData", nullptr));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      newID = AppInstanceIDInSettingsFile(hostHome_);
      if (!newID.empty() && newID != oldID) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host->Kill();
    ASSERT_EQ(newID.size(), 32u) << host->Log();
    ASSERT_NE(newID, oldID);
    EXPECT_EQ(host->Log().find("Analytics data has been reset"), std::string::npos) << host->Log();
  }
  ASSERT_EQ(StoredEvents(Database(), "qm_old"), 4);

  ImmutableFile settings(SettingsFile(hostHome_));
  if (!settings.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4 or alike)";
  StartCollector("", Config(kAppID));
  const size_t firstLine = LineCount();
  auto host = Launch();
  const std::string idAtLaunch = AskAppInstanceID(*host);
  host->Send(LogEvent("qm_new"));
  ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_new"))) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(idAtLaunch, newID);
  EXPECT_EQ(log.find("Failed to wipe out Analytics data"), std::string::npos) << log;
  const std::multiset<std::string> names = DeliveredUnder(Lines(), firstLine, newID);
  EXPECT_EQ(names.count("qm_old"), 0u) << log;
  EXPECT_EQ(names.count("qm_new"), 1u) << log;
  EXPECT_EQ(AppInstanceIDInSettingsFile(hostHome_), newID);
}

// The facade's suite cannot be written (immutable), so a reset's mark cannot reach the disk. The
// reset fails at once: no new ID is written to the settings while another process holds the
// database (when the wipe-out would wait for it, and a kill there would leave the new ID on disk
// with no mark to finish the wipe-out), and a kill then leaves the old data with the old ID.
// The next launch, with the suite writable again, does not wipe, and the old events go up under
// the old ID (never under another).
TEST_F(HostResetTest, AResetWhoseMarkCannotBeWrittenChangesNothingEvenAtAKill) {
  std::string oldID;
  const std::string suite = hostHome_ + "/Preferences/ZIVAnalyticsSuiteName.plist";
  {
    const RefusingPort refusing;  // Nothing leaves before the kill.
    auto host = Launch(refusing.url());
    ASSERT_TRUE(LogAndStore(*host, "qm_old")) << host->Log();
    oldID = AskAppInstanceID(*host);
    ASSERT_EQ(oldID.size(), 32u);
    ASSERT_TRUE(WaitForSettingsFileID(hostHome_, oldID)) << host->Log();
    ASSERT_TRUE(fs::exists(suite)) << host->Log();
    ImmutableFile marks(suite);
    if (!marks.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4 or alike)";
    ExclusiveHolder holder(Database());
    ASSERT_TRUE(holder.held());
    host->Send(Analytics("resetAnalyticsData", nullptr));
    // The kill comes as soon as a new ID reaches the settings (a wipe-out under way, waiting for
    // the database) or the reset has failed, whichever is first.
    std::string idOnDisk = oldID;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && idOnDisk == oldID &&
           host->Log().find("Failed to reset Analytics data") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (const std::string read = AppInstanceIDInSettingsFile(hostHome_); !read.empty()) {
        idOnDisk = read;
      }
    }
    host->Kill();
    EXPECT_EQ(idOnDisk, oldID) << host->Log();
    EXPECT_EQ(AppInstanceIDInSettingsFile(hostHome_), oldID) << host->Log();
    EXPECT_NE(host->Log().find("Failed to reset Analytics data"), std::string::npos) << host->Log();
    EXPECT_EQ(host->Log().find("Analytics data has been reset"), std::string::npos) << host->Log();
  }
  ASSERT_EQ(StoredEvents(Database(), "qm_old"), 1);

  StartCollector("", Config(kAppID));
  const size_t firstLine = LineCount();
  auto host = Launch();
  EXPECT_EQ(AskAppInstanceID(*host), oldID);
  ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_old"))) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(log.find("Resetting App Measurement data"), std::string::npos) << log;
  EXPECT_EQ(DeliveredUnder(Lines(), firstLine, oldID).count("qm_old"), 1u) << log;
  for (const SentEvent& sent : SentEvents(Lines())) {
    EXPECT_TRUE(sent.name != "qm_old" || sent.appInstanceID == oldID) << sent.appInstanceID;
  }
}

// The facade has marked a reset (its retry count and the ID drawn for it are in its suite), and the
// process ends before the engine's wipe-out writes anything. The next launch cannot write the
// settings file (immutable), so its retry fails and the old data stays. The reset is unfinished:
// nothing stored is sent meanwhile, neither what was stored before it nor what that launch logs
// while the app is answered the reset's ID. The launch after it finishes the reset: what it deleted
// is counted, and only what is logged after it goes up, under the reset's ID.
TEST_F(HostResetTest, NothingIsSentWhileAResetCutShortIsUnfinished) {
  constexpr const char* kResetID = "0123456789ABCDEF0123456789ABCDEF";
  std::string oldID;
  {
    const RefusingPort refusing;
    auto host = Launch(refusing.url());
    ASSERT_TRUE(LogAndStore(*host, "qm_old")) << host->Log();
    oldID = AskAppInstanceID(*host);
    ASSERT_EQ(host->Quit(), 0);
  }
  ASSERT_EQ(oldID.size(), 32u);
  // What the facade writes, and syncs, before the reset's work is queued.
  const std::string suite = hostHome_ + "/Preferences/ZIVAnalyticsSuiteName.plist";
  auto values = fnd::PropertyList::ReadFile(suite);
  ASSERT_TRUE(values && values->dictionary());
  fnd::Dictionary marked = *values->dictionary();
  marked.set(fnd::Value("reset_retry_count"), fnd::Value::Int64(1));
  marked.set(fnd::Value("app_instance_id_after_reset"), fnd::Value(kResetID));
  ASSERT_TRUE(fnd::PropertyList::WriteFile(fnd::Value(marked), suite));

  StartCollector("", Config(kAppID));
  {
    ImmutableFile settings(SettingsFile(hostHome_));
    if (!settings.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4 or alike)";
    auto host = Launch();
    ASSERT_TRUE(WaitForLog(*host, "Failed to wipe out Analytics data")) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), kResetID);
    ASSERT_TRUE(LogAndStore(*host, "qm_during")) << host->Log();
    // Switched away and back, each time an upload would start.
    for (int i = 0; i < 4; ++i) {
      host->Send(R"({"app": "resignActive"})");
      host->Send(R"({"wait": 500})");
      host->Send(R"({"app": "activate"})");
    }
    EXPECT_EQ(AskAppInstanceID(*host), kResetID);
    ASSERT_EQ(host->Quit(), 0);
    EXPECT_EQ(SentEvents(Lines()).size(), 0u) << host->Log();
  }
  const int64_t stored = StoredEventCount(Database());
  EXPECT_GE(stored, 4) << "both runs' events and their marks";

  const size_t firstLine = LineCount();
  auto host = Launch();
  host->Send(LogEvent("qm_after"));
  ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_after"))) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  EXPECT_EQ(AskAppInstanceID(*host), kResetID);
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(CountsLost(log), std::vector<int64_t>{stored}) << log;
  const std::multiset<std::string> names = DeliveredUnder(Lines(), firstLine, kResetID);
  EXPECT_EQ(names.count("qm_old"), 0u) << log;
  EXPECT_EQ(names.count("qm_during"), 0u) << log;
  EXPECT_EQ(names.count("qm_after"), 1u) << log;
}

// The program is killed within milliseconds of its reset's success (its log line watched as it
// grows), before or after the facade has heard of it. The reset's own record says it is done from
// its deletion on, so the next start-up never wipes out again: it goes on under the reset's ID,
// deletes nothing and counts nothing lost, and an event logged after the reset and stored before
// the kill goes up under that ID. A few rounds, each with a kill at a slightly different instant.
TEST_F(HostResetTest, AKillJustAfterAResetSucceededNeverMakesTheNextStartWipeAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();  // What an earlier round delivered must not end this one's waits.
    }
    std::string oldID;
    std::string newID;
    {
      const RefusingPort refusing;  // Nothing leaves before the kill.
      auto host = Launch(refusing.url());
      ASSERT_TRUE(LogAndStore(*host, "qm_before")) << host->Log();
      oldID = AskAppInstanceID(*host);
      host->Send(Analytics("resetAnalyticsData", nullptr));
      host->Send(LogEvent("qm_after_reset"));
      const std::string logPath = home_.path() + "/run" + std::to_string(runs_) + ".jsonl.err";
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      std::string seen;
      size_t read = 0;
      while (seen.find("Analytics data has been reset") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(logPath);
        in.seekg(static_cast<std::streamoff>(read));
        const std::string more((std::istreambuf_iterator<char>(in)), {});
        read += more.size();
        seen = seen.substr(seen.size() > 100 ? seen.size() - 100 : 0) + more;
        if (seen.find("Analytics data has been reset") == std::string::npos) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
      host->Kill();
      ASSERT_NE(seen.find("Analytics data has been reset"), std::string::npos) << host->Log();
    }
    ASSERT_EQ(oldID.size(), 32u);
    newID = AppInstanceIDInSettingsFile(hostHome_);
    ASSERT_EQ(newID.size(), 32u);
    ASSERT_NE(newID, oldID);

    StartCollector("", Config(kAppID));
    const size_t firstLine = LineCount();
    auto host = Launch();
    EXPECT_EQ(AskAppInstanceID(*host), newID);
    host->Send(LogEvent("qm_next"));
    ASSERT_TRUE(DriveUntil(*host, Uploaded("qm_next"))) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    EXPECT_EQ(log.find("Resetting App Measurement data"), std::string::npos) << log;
    EXPECT_EQ(CountsLost(log), std::vector<int64_t>{}) << log;
    const std::multiset<std::string> names = DeliveredUnder(Lines(), firstLine, newID);
    EXPECT_EQ(names.count("qm_before"), 0u) << log;
    EXPECT_EQ(names.count("qm_next"), 1u) << log;
  }
}

}  // namespace
