// Consent and user property calls as a user meets them from outside: the real program, a
// collector decoding every upload, and a second process holding the database the way a backup tool
// or sqlite3 does. A denial in force at an upload narrows what an older event carries and nothing
// else, and never turns a storage type it was logged without into a grant; an event waiting for a
// database that has not opened keeps what its consent left unset; a sign-out is one call among
// those that wait, and one that meets a lock first is not dropped.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/collector/host_life_test_support.h"

namespace {

// Consent as the app's setConsent call gives it: each given type granted or denied.
Json Consent(std::initializer_list<std::pair<const char*, bool>> granted) {
  Json consent = Json::object();
  for (const auto& [type, value] : granted) consent[type] = value;
  return Analytics("setConsent", Json::array({consent}));
}

constexpr const char* kAdStorage = "adStorageConsentGranted";
constexpr const char* kAnalyticsStorage = "analyticsStorageConsentGranted";
constexpr const char* kAdPersonalization = "adPersonalizationSignalsConsentGranted";
constexpr const char* kCoreInitialize =
    R"({"send": "dev.flutter.pigeon.zudiroru_core_platform_interface.ZudiroruCoreHostApi.initializeCore", "message": null})";

// The integer value of the user property `name` in a bundle (nullopt when it has none).
std::optional<int64_t> IntProperty(const Json& bundle, const std::string& name) {
  const Json value = UserProperty(bundle, name);
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<int64_t>();
}

class HostConsentCallsTest : public HostRoadTest {
 protected:
  // Launches the program without the consent call every other launch makes.
  std::unique_ptr<Host> LaunchWithoutConsent() {
    auto host = std::make_unique<Host>(hostHome_, base_,
                                       home_.path() + "/run" + std::to_string(++runs_) + ".jsonl",
                                       std::vector<std::string>{}, wrapper_);
    EXPECT_TRUE(host->started());
    host->Send(kCoreInitialize);
    return host;
  }
  // Sends each line and waits for its reply before the next, as an app awaiting its calls does.
  static void SendInTurn(Host& host, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      host.Send(line);
      host.Send(R"({"await": "replies"})");
    }
  }
  // The collector's lines from `before` on.
  std::vector<Json> LinesFrom(size_t before) {
    const std::vector<Json> all = Lines();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Switches the host away and back until answered uploads from `before` on carry `count` events
  // named `name` (bounded).
  bool DriveUntilDelivered(Host& host, size_t before, const std::string& name, size_t count) {
    return DriveUntil(host, [&](const Json&) {
      std::vector<Json> delivered;
      for (size_t i = before; i < lines_.size(); ++i) {
        if (IsUpload(lines_[i]) && lines_[i]["status"] == 204) delivered.push_back(lines_[i]);
      }
      return EventsNamed(delivered, name) >= count;
    });
  }
};

// Events logged while ad personalisation is denied carry "_npa" 1. One setConsent then grants ad
// personalisation and storage of ads and denies analytics storage: at the upload, an event logged
// under a grant of analytics storage loses the grant and the app instance ID, one logged under an
// ad storage denial keeps that denial as well, and neither takes the "_npa" of now. The event
// logged after the change carries the consent of now.
TEST_F(HostConsentCallsTest, ADenialAtUploadNarrowsAnOlderEventAndNothingElse) {
  StartCollector("", Config(kAppID));
  auto host = Launch();
  // What the launch sends goes first: later uploads are the test's alone.
  ASSERT_TRUE(LogAndStore(*host, "launch")) << host->Log();
  ASSERT_TRUE(DriveUntilDelivered(*host, 0, "launch", 1)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  const size_t before = LineCount();
  SendInTurn(*host,
             {Consent({{kAdPersonalization, false}}), LogEvent("qm_under_npa"),
              Consent({{kAdStorage, false}}), LogEvent("qm_under_ad_denial"),
              Consent({{kAdPersonalization, true}, {kAdStorage, true}, {kAnalyticsStorage, false}}),
              LogEvent("qm_after")});
  ASSERT_TRUE(WaitForReplies(*host, 5)) << host->Log();
  for (const char* name : {"qm_under_npa", "qm_under_ad_denial", "qm_after"}) {
    ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << name << "\n" << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::vector<Json> lines = LinesFrom(before);
  struct Expected {
    const char* name;
    const char* signals;
    int64_t npa;
  };
  for (const Expected& e :
       {Expected{"qm_under_npa", "G110", 1}, Expected{"qm_under_ad_denial", "G100", 1},
        Expected{"qm_after", "G110", 0}}) {
    SCOPED_TRACE(e.name);
    const std::vector<Json> bundles = BundlesWith(lines, e.name);
    ASSERT_FALSE(bundles.empty());
    for (const Json& bundle : bundles) {
      EXPECT_EQ(bundle.value("consent_signals", ""), e.signals) << bundle.dump();
      EXPECT_FALSE(bundle.contains("app_instance_id")) << bundle.dump();
      EXPECT_EQ(IntProperty(bundle, "_npa"), e.npa) << bundle.dump();
    }
  }
}

// An event logged with a storage type unset goes up with it unset when the other one is denied at
// the upload, whatever was granted after the event: the denial is the only change.
TEST_F(HostConsentCallsTest, ADenialAtUploadLeavesWhatTheEventWasLoggedWithoutUnset) {
  struct Case {
    std::vector<std::string> loggedUnder;  // The consent calls before the event (none: unset).
    std::string later;                     // The consent call after it.
    const char* signals;                   // What the event goes up with.
  };
  const Case cases[] = {
      {{Consent({{kAnalyticsStorage, true}})},
       Consent({{kAdStorage, true}, {kAnalyticsStorage, false}}),
       "G1-0"},
      {{}, Consent({{kAdStorage, true}, {kAnalyticsStorage, false}}), "G1-0"},
      {{}, Consent({{kAdStorage, false}, {kAnalyticsStorage, true}}), "G10-"},
  };
  StartCollector("", Config(kAppID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later + " after " + std::to_string(c.loggedUnder.size()) + " calls");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    auto host = LaunchWithoutConsent();
    SendInTurn(*host, c.loggedUnder);
    // The first open (which takes the consent of its upload) goes first.
    size_t before = LineCount();
    ASSERT_TRUE(LogAndStore(*host, "launch")) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "launch", 1)) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    before = LineCount();
    SendInTurn(*host, {LogEvent("qm_e1"), c.later});
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_e1", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> bundles = BundlesWith(LinesFrom(before), "qm_e1");
    ASSERT_FALSE(bundles.empty());
    for (const Json& bundle : bundles) {
      EXPECT_EQ(bundle.value("consent_signals", ""), c.signals) << bundle.dump();
    }
  }
}

// The database is held from launch, past the start-up's first attempt, which took in the consent
// kept from earlier runs (none was ever given). An event logged while analytics storage is denied
// and ad storage unset keeps both, however long it waits for the database: ad storage granted
// after it does not reach it. The event logged after the grant carries it.
TEST_F(HostConsentCallsTest, AnEventWaitingForTheDatabaseKeepsWhatItsConsentLeftUnset) {
  StartCollector("", Config(kAppID));
  {
    auto first = LaunchWithoutConsent();
    ASSERT_TRUE(LogAndStore(*first, "before_lock")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.held());
  const size_t before = LineCount();
  auto host = LaunchWithoutConsent();
  ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
  SendInTurn(*host,
             {Consent({{kAnalyticsStorage, false}}), LogEvent("qm_den1"),
              Consent({{kAnalyticsStorage, true}, {kAdStorage, true}}), LogEvent("qm_granted")});
  ASSERT_TRUE(WaitForReplies(*host, 2)) << host->Log();
  holder.Release();
  ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_granted", 1)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::vector<Json> lines = LinesFrom(before);
  const std::vector<Json> denied = BundlesWith(lines, "qm_den1");
  const std::vector<Json> granted = BundlesWith(lines, "qm_granted");
  ASSERT_FALSE(denied.empty()) << host->Log();
  ASSERT_FALSE(granted.empty()) << host->Log();
  for (const Json& bundle : denied) {
    EXPECT_EQ(bundle.value("consent_signals", ""), "G1-0") << bundle.dump();
    EXPECT_FALSE(bundle.contains("app_instance_id")) << bundle.dump();
  }
  for (const Json& bundle : granted) {
    EXPECT_EQ(bundle.value("consent_signals", ""), "G111") << bundle.dump();
    EXPECT_TRUE(bundle.contains("app_instance_id")) << bundle.dump();
  }
}

// A reader holds the open database. A sign-out is the first call to meet the lock: it waits, and
// the event logged after it goes up without the old user ID. Then 500 events, a sign-out and 499
// events make the 1,000 calls that may wait: all of them wait and are written once the reader
// lets go; the one event logged after them is the only call lost, named and counted once.
TEST_F(HostConsentCallsTest, ASignOutIsOneWaitingCallAndIsNotDroppedByALock) {
  StartCollector("", Config(kAppID));
  auto host = Launch();
  host->Send(Analytics("setUserId", Json::array({"user-signed-in"})));
  ASSERT_TRUE(LogAndStore(*host, "signed_in")) << host->Log();
  const std::string db = Database();
  ASSERT_FALSE(db.empty());

  // The sign-out meets the lock first.
  size_t before = LineCount();
  {
    Reader reader(db);
    ASSERT_TRUE(reader.held());
    host->Send(Analytics("setUserId", Json::array({nullptr})));
    host->Send(LogEvent("qm_signed_out"));
    ASSERT_TRUE(WaitForLog(*host, "It is kept for a later attempt")) << host->Log();
  }
  ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_signed_out", 1)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  host->Send(R"({"app": "activate"})");
  {
    const std::string log = host->Log();
    EXPECT_NE(log.find("User property could not be set for now"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to remove user property"), std::string::npos) << log;
    const std::vector<Json> bundles = BundlesWith(LinesFrom(before), "qm_signed_out");
    ASSERT_FALSE(bundles.empty()) << log;
    for (const Json& bundle : bundles) {
      EXPECT_EQ(UserProperty(bundle, "_id"), nullptr) << bundle.dump();
    }
  }

  // 1,000 calls wait, a sign-out among them; one more is lost.
  constexpr int kBefore = 500;
  constexpr int kAfter = 499;
  host->Send(Analytics("setUserId", Json::array({"user-again"})));
  host->Send(LogEvent("qm_signed_in_again"));
  host->Send(LogEvent("qm_again_mark"));
  ASSERT_TRUE(WaitForLog(*host, "Event logged. Event name, event params: qm_again_mark"))
      << host->Log();
  before = LineCount();
  {
    Reader reader(db);
    ASSERT_TRUE(reader.held());
    for (int i = 0; i < kBefore; ++i) host->Send(LogEvent("qm_before", {{"n", i}}));
    host->Send(Analytics("setUserId", Json::array({nullptr})));
    for (int i = 0; i < kAfter; ++i) host->Send(LogEvent("qm_after", {{"n", i}}));
    host->Send(LogEvent("qm_over"));
    // Every call has reached the waiting queue once the one past it is lost.
    ASSERT_TRUE(WaitForLog(*host, "Too many events wait for a later write")) << host->Log();
  }
  // The waiting calls are written before anything else is logged (a switch of the app logs an
  // event of its own, which would wait behind them).
  ASSERT_TRUE(WaitForLog(*host,
                         "Event logged. Event name, event params: qm_after, {\"_o\": app, "
                         "\"n\": " +
                             std::to_string(kAfter - 1) + "}"))
      << host->Log();
  ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_after", kAfter)) << host->Log();
  ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_before", kBefore)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  const size_t lost = log.find("I-ACS023317]");
  ASSERT_NE(lost, std::string::npos) << log;
  const std::string lostLine = log.substr(lost, log.find('\n', lost) - lost);
  EXPECT_NE(lostLine.find("qm_over"), std::string::npos) << lostLine;
  EXPECT_EQ(EventsCountedLost(log), 1) << log;
  const std::vector<Json> lines = LinesFrom(before);
  EXPECT_EQ(EventsNamed(lines, "qm_over"), 0u);
  for (const Json& bundle : BundlesWith(lines, "qm_before")) {
    EXPECT_EQ(UserProperty(bundle, "_id"), Json("user-again")) << bundle.dump();
  }
  for (const Json& bundle : BundlesWith(lines, "qm_after")) {
    EXPECT_EQ(UserProperty(bundle, "_id"), nullptr) << bundle.dump();
  }
}

}  // namespace
