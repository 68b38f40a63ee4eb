// What waits for the database, as a user meets it from outside: the real program, a collector
// decoding every upload, and a second process holding the database the way a backup tool or
// sqlite3 does. A call that cannot be written at once keeps the consent it was made under and its
// place among the other calls; a quit or a second signal stores it or counts it. These tests run
// alone (serially): they hold locks for seconds and time quits.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "analytics/proto/message_base.h"
#include "analytics/script/script_test_support.h"
#include "tools/collector/host_life_test_support.h"
#include "tools/collector/host_program_test_support.h"

namespace {

// How another process holds the database.
enum class Holding { kAtLaunch, kReaderWhileRunning, kExclusiveWhileRunning };

// Holds the database `db` the way `holding` says, until destroyed or released.
class Holder {
 public:
  Holder(Holding holding, const std::string& db) {
    if (holding == Holding::kReaderWhileRunning) {
      reader_.emplace(db);
    } else {
      exclusive_.emplace(db);
    }
  }
  bool held() const { return reader_ ? reader_->held() : exclusive_->held(); }
  void Release() {
    reader_.reset();
    if (exclusive_) exclusive_->Release();
  }

 private:
  std::optional<Reader> reader_;
  std::optional<ExclusiveHolder> exclusive_;
};

const char* HoldingName(Holding holding) {
  switch (holding) {
    case Holding::kAtLaunch:
      return "held exclusively from launch";
    case Holding::kReaderWhileRunning:
      return "a reader while running";
    case Holding::kExclusiveWhileRunning:
      return "held exclusively while running";
  }
  return "";
}

class HostWaitingTest : public HostRoadTest {
 protected:
  // Launches the program under `holding`: for a hold from launch, on a database an earlier run
  // left; otherwise the hold begins once the program has stored an event. The hold is put in
  // `holder`, the database's path in `db`.
  std::unique_ptr<Host> LaunchUnderHold(Holding holding, std::optional<Holder>& holder,
                                        std::string& db) {
    if (holding == Holding::kAtLaunch) {
      const RefusingPort refusing;
      db = DatabaseOfAnEarlierRun(refusing.url(), "before_launch");
      if (db.empty()) return nullptr;
      holder.emplace(holding, db);
      return Launch();
    }
    auto host = Launch();
    if (!LogAndStore(*host, "before_hold")) return host;
    db = Database();
    holder.emplace(holding, db);
    return host;
  }
};

// The consent signals of a bundle ("" when it has none).
std::string ConsentSignals(const Json& bundle) { return bundle.value("consent_signals", ""); }

// Consent is set on the caller's thread the moment it is called; an event logged under a denial
// keeps it, however long it waits for its write: uploaded with the denial's consent signals and
// without the app instance ID, while the event logged after the grant carries the grant and the ID.
// A denial sent as the very first call at launch, while the engine's start-up takes in the grant an
// earlier run stored, is not overwritten by it.
TEST_F(HostWaitingTest, AnEventLoggedUnderADenialKeepsItWhileItWaits) {
  const Json denied = Json::array(
      {{{"analyticsStorageConsentGranted", false}, {"adStorageConsentGranted", false}}});
  const Json granted =
      Json::array({{{"analyticsStorageConsentGranted", true}, {"adStorageConsentGranted", true}}});
  struct Case {
    Holding holding;
    // Whether the consent calls wait for the engine's start-up to have made its attempt.
    bool afterTheStartUp;
  };
  for (const Case& c : {Case{Holding::kAtLaunch, true}, Case{Holding::kReaderWhileRunning, true},
                        Case{Holding::kAtLaunch, false}}) {
    const Holding holding = c.holding;
    SCOPED_TRACE(std::string(HoldingName(holding)) +
                 (c.afterTheStartUp ? "" : ", the denial as the first call"));
    // Names of this case's own: the collector's record spans the cases.
    const std::string suffix =
        std::to_string(static_cast<int>(holding)) + (c.afterTheStartUp ? "" : "_first");
    const std::string underDenial = "under_denial_" + suffix;
    const std::string underGrant = "under_grant_" + suffix;
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    StartCollector("", Config(kAppID));
    const size_t before = LineCount();
    std::optional<Holder> holder;
    std::string db;
    auto host = LaunchUnderHold(holding, holder, db);
    ASSERT_TRUE(host && holder && holder->held());
    // The engine's start-up has made its attempt (it takes the consent stored so far): the
    // earlier run stored a grant.
    if (holding == Holding::kAtLaunch && c.afterTheStartUp) {
      ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    }
    // Each call is answered before the next is made, as an app awaiting its calls does.
    for (const std::string& line : {Analytics("setConsent", denied), LogEvent(underDenial),
                                    Analytics("setConsent", granted), LogEvent(underGrant)}) {
      host->Send(line);
      host->Send(R"({"await": "replies"})");
    }
    ASSERT_TRUE(WaitForReplies(*host, 2)) << host->Log();
    // The hold lasts until the program has given up waiting for it (the database not opened, or
    // an event's write refused past the program's wait), however slowly a busy machine runs it.
    ASSERT_TRUE(WaitForLog(*host, "could not be")) << "nothing waited:\n" << host->Log();
    holder->Release();
    ASSERT_TRUE(DriveUntil(*host, [&underGrant](const Json& line) {
      return IsUpload(line) && line["status"] == 204 && EventsNamed({line}, underGrant) > 0;
    })) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    const std::vector<Json> all = Lines();
    const std::vector<Json> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::vector<Json> deniedBundles = BundlesWith(lines, underDenial);
    const std::vector<Json> grantedBundles = BundlesWith(lines, underGrant);
    ASSERT_FALSE(deniedBundles.empty()) << log;
    ASSERT_FALSE(grantedBundles.empty()) << log;
    for (const Json& bundle : deniedBundles) {
      EXPECT_EQ(ConsentSignals(bundle), "G100") << bundle.dump();
      EXPECT_FALSE(bundle.contains("app_instance_id")) << bundle.dump();
    }
    for (const Json& bundle : grantedBundles) {
      EXPECT_EQ(ConsentSignals(bundle), "G111") << bundle.dump();
      EXPECT_TRUE(bundle.contains("app_instance_id")) << bundle.dump();
    }
  }
}

// A user property set and a sign-out (the user ID cleared) while another process holds the open
// database past the program's wait are not dropped: they wait in their place among the events,
// and the events logged after them carry the property and no user ID.
TEST_F(HostWaitingTest, UserPropertiesMadeUnderALockReachTheEventsAfterThem) {
  for (const Holding holding : {Holding::kReaderWhileRunning, Holding::kExclusiveWhileRunning}) {
    SCOPED_TRACE(HoldingName(holding));
    const std::string signedOut = "signed_out_" + std::to_string(static_cast<int>(holding));
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    StartCollector("", Config(kAppID));
    const size_t before = LineCount();
    auto host = Launch();
    host->Send(Analytics("setUserId", Json::array({"user-signed-in"})));
    ASSERT_TRUE(LogAndStore(*host, "signed_in")) << host->Log();
    const std::string db = Database();
    ASSERT_FALSE(db.empty());
    Holder holder(holding, db);
    ASSERT_TRUE(holder.held());
    host->Send(Analytics("setUserProperty", Json::array({"qm_tier", "gold"})));
    host->Send(Analytics("setUserId", Json::array({nullptr})));
    host->Send(LogEvent(signedOut));
    ASSERT_TRUE(WaitForReplies(*host, 2)) << host->Log();
    // Held until the property's write has given up waiting for it.
    ASSERT_TRUE(WaitForLog(*host, "User property could not be set for now")) << host->Log();
    holder.Release();
    ASSERT_TRUE(DriveUntil(*host, [&signedOut](const Json& line) {
      return IsUpload(line) && line["status"] == 204 && EventsNamed({line}, signedOut) > 0;
    })) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    for (const char* dropped : {"Unable to query existence of user property",
                                "Unable to remove user property", "Unable to set user property"}) {
      EXPECT_EQ(log.find(dropped), std::string::npos) << log;
    }
    const std::vector<Json> all = Lines();
    const std::vector<Json> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::vector<Json> bundles = BundlesWith(lines, signedOut);
    ASSERT_FALSE(bundles.empty()) << log;
    for (const Json& bundle : bundles) {
      EXPECT_EQ(UserProperty(bundle, "qm_tier"), Json("gold")) << bundle.dump();
      EXPECT_EQ(UserProperty(bundle, "_id"), nullptr) << bundle.dump();
    }
    EXPECT_EQ(EventsCountedLost(log), -1) << log;
  }
}

// The Program message of `statements` in the test notation, inside a configuration for this app.
fnd::Data ConfigWithEditProgram(const std::string& statements) {
  fnd::Data bytes = *rc_test::Config(kAppID, {})->protoBuffer();
  const fnd::Data field = WithTag(0x4a, ProgramBytes(statements));  // programs, tag 9.
  bytes.insert(bytes.end(), field.begin(), field.end());
  return bytes;
}

// A served program that runs every event to its instruction limit, in a costly search, makes
// the engine slower than the quit's 20 s for 2,000 events. Nothing acknowledged is lost in silence:
// every event is stored or counted on the data-loss line, and the report of what was left counts
// events.
TEST_F(HostWaitingTest, AQuitBehindASlowServedProgramStoresOrCountsEveryEvent) {
  constexpr int kEvents = 2000;
  // Every event searches a text of 2^20 units until its instruction limit ends the search.
  const std::string spin =
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) " +
      script_test::Doubled("s", "x", 20) +
      " (@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(While true 0 false (Quote (Apply (Get \"s\") \"indexOf\" (CreateArray \"xy\")))) "
      "(Return 0)) (CreateObject \"type\" \"edit\"))";
  StartCollector("", ConfigWithEditProgram(spin));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
      << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("slow", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  // An upload made before the quit (its timer may fire while the worker is busy) takes the
  // events it carried out of the database: they count as kept.
  const int64_t delivered = static_cast<int64_t>(EventsNamed(Lines(), "slow"));
  const int64_t stored = Count(db, "raw_events WHERE name = 'slow'");
  const int64_t counted = std::max<int64_t>(EventsCountedLost(log), 0);
  EXPECT_GE(stored + delivered + counted, kEvents)
      << "stored " << stored << ", delivered " << delivered << ", counted " << counted << "\n"
      << log;
  EXPECT_LE(counted, kEvents) << log;
  EXPECT_NE(log.find("Event editing failed"), std::string::npos) << log;
  // What was left is said in events, never in the worker's blocks.
  EXPECT_EQ(log.find("item(s) of \"com.rivado"), std::string::npos) << log;
  if (counted > 0) {
    EXPECT_NE(log.find(R"(item(s) of "events on their way to the database")"), std::string::npos)
        << log;
  }
}

// A second SIGTERM ends the program at once, and the data-loss line counts everything
// acknowledged that it drops: events still in the analytics facade's queue (behind the pause after
// the on-device conversion's user data, or behind a reset), and user properties waiting alone.
TEST_F(HostWaitingTest, ASecondSigtermCountsWhatWaitsInTheFacadeAndPropertiesAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> first;  // Console lines before the events.
    int events;
  };
  const Case cases[] = {
      {"behind the conversion measurement's pause",
       {Analytics("initiateOnDeviceConversionMeasurement",
                  Json::array({{{"emailAddress", "someone@quellmark.example"}}}))},
       50},
      {"behind a reset", {Analytics("resetAnalyticsData", nullptr)}, 25},
  };
  const RefusingPort refusing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    auto host = Launch(refusing.url());
    ASSERT_TRUE(LogAndStore(*host, "before")) << host->Log();
    const std::string db = Database();
    for (const std::string& line : c.first) host->Send(line);
    for (int i = 0; i < c.events; ++i) host->Send(LogEvent("queued", {{"n", i}}));
    ASSERT_TRUE(WaitForReplies(*host, static_cast<size_t>(c.events) + 2)) << host->Log();
    // The second signal comes once the program has taken the first and is finishing its work.
    ASSERT_TRUE(host->NotifyAndWaitUntilTaken(SIGTERM)) << host->Log();
    EXPECT_EQ(host->Signal(SIGTERM), 128 + SIGTERM);
    const std::string log = host->Log();
    const int64_t stored = Count(db, "raw_events WHERE name = 'queued'");
    const int64_t counted = std::max<int64_t>(EventsCountedLost(log), 0);
    EXPECT_GE(stored + counted, c.events) << "stored " << stored << "\n" << log;
    EXPECT_LE(counted, c.events) << log;
  }

  // Only user properties wait (the database held from launch, no event logged).
  fs::remove_all(hostHome_);
  fs::create_directories(hostHome_);
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_lock");
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  auto host = Launch(refusing.url());
  host->Send(Analytics("setUserProperty", Json::array({"qm_tier", "gold"})));
  host->Send(Analytics("setUserId", Json::array({"user-waiting"})));
  // Both calls are acknowledged (what the count covers), and one of them waits.
  ASSERT_TRUE(WaitForReplies(*host, 1, "setUserProperty")) << host->Log();
  ASSERT_TRUE(WaitForReplies(*host, 1, "setUserId")) << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "User property could not be set for now")) << host->Log();
  ASSERT_TRUE(host->NotifyAndWaitUntilTaken(SIGTERM)) << host->Log();
  EXPECT_EQ(host->Signal(SIGTERM), 128 + SIGTERM);
  holder.Release();
  EXPECT_EQ(EventsCountedLost(host->Log()), 2) << host->Log();
}

// Another process holds the database from launch and lets go while the quit waits its 20 s for
// what waits: the events are written then, and none is counted lost.
TEST_F(HostWaitingTest, ALockReleasedDuringTheQuitsWaitLetsTheEventsBeStored) {
  constexpr int kEvents = 50;
  const std::string notOpened = "Database could not be opened for now";
  const RefusingPort refusing;
  const std::string db = DatabaseOfAnEarlierRun(refusing.url(), "before_lock");
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  auto host = Launch(refusing.url());
  for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("during_lock", {{"n", i}}));
  ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
  ASSERT_TRUE(WaitForLog(*host, notOpened)) << host->Log();
  // The quit is a SIGTERM, whose taking the program shows; the lock is let go once an attempt to
  // open the database has failed since then, so while the quit waits, however slowly it runs.
  const auto quitAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->NotifyAndWaitUntilTaken(SIGTERM)) << host->Log();
  ASSERT_TRUE(WaitForLogCount(*host, notOpened, LogCount(*host, notOpened) + 1))
      << "the quit made no attempt:\n"
      << host->Log();
  holder.Release();
  const HostExit exit = host->CloseInputAndWait();
  EXPECT_EQ(exit, 128 + SIGTERM);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count(),
            kQuitBoundSeconds);
  const std::string log = host->Log();
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'during_lock'"), kEvents) << log;
  EXPECT_EQ(EventsCountedLost(log), -1) << log;
}

}  // namespace
