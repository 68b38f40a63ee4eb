// Consent and user property calls as a user meets them from outside: the real program, a
// collector decoding every upload, and a second process holding the database the way a backup tool
// or sqlite3 does. A denial in force at an upload narrows what an older event carries and nothing
// else, and never turns a storage type it was logged without into a grant; an event waiting for a
// database that has not opened keeps what its consent left unset; an event logged before the kept
// consent is read takes it and no later choice; a reset keeps every consent choice in force; a
// sign-out is one call among those that wait, and one that meets a lock first is not dropped.

#include <algorithm>
#include <string>
#include <vector>

#include "tools/collector/host_consent_test_support.h"

namespace {

class HostConsentCallsTest : public HostConsentTest {};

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

// Every storage type and ad user data granted, ad personalisation denied: a reset keeps each of
// these choices in force. The event before it, the first open the reset reports and the event after
// it go up with "_npa" 1 and the same consent. A reset that another process's lock makes fail is
// finished by the next launch's start-up, and every event of that run goes up the same way too.
TEST_F(HostConsentCallsTest, AResetKeepsEveryConsentChoiceInForce) {
  StartCollector("", Config(kAppID));
  auto host = LaunchWithoutConsent();
  SendInTurn(*host, {Consent({{kAdStorage, true},
                              {kAnalyticsStorage, true},
                              {kAdUserData, true},
                              {kAdPersonalization, false}}),
                     LogEvent("qm_a1")});
  // Up before the reset, which drops whatever it finds still stored.
  ASSERT_TRUE(DriveUntilDelivered(*host, 0, "qm_a1", 1)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  host->Send(Analytics("resetAnalyticsData", nullptr));
  ASSERT_TRUE(WaitForResetOutcome(*host)) << host->Log();
  ASSERT_NE(host->Log().find("Analytics data has been reset"), std::string::npos) << host->Log();
  SendInTurn(*host, {LogEvent("qm_a2")});
  ASSERT_TRUE(DriveUntilDelivered(*host, 0, "qm_a2", 1)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();

  // The next reset meets a lock and fails; the next launch's start-up finishes it.
  const std::string db = Database();
  ASSERT_FALSE(db.empty());
  {
    ExclusiveHolder holder(db);
    ASSERT_TRUE(holder.held());
    host->Send(Analytics("resetAnalyticsData", nullptr));
    ASSERT_TRUE(WaitForLog(*host, "Failed to reset Analytics data")) << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const size_t before = LineCount();
  host = LaunchWithoutConsent();
  ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
  SendInTurn(*host, {LogEvent("qm_b1")});
  ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_b1", 1)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_NE(host->Log().find("Resetting App Measurement data"), std::string::npos) << host->Log();

  const std::vector<Json> lines = Lines();
  const std::vector<Json> relaunch = LinesFrom(before);
  struct Expected {
    const char* name;
    const std::vector<Json>* lines;
    size_t bundles;  // At least.
  };
  // Two first opens before the relaunch (the first launch's and the reset's), one after it.
  for (const Expected& e :
       {Expected{"qm_a1", &lines, 1}, Expected{"qm_a2", &lines, 1}, Expected{"_f", &lines, 2},
        Expected{"qm_b1", &relaunch, 1}, Expected{"_f", &relaunch, 1}}) {
    SCOPED_TRACE(std::string(e.name) + (e.lines == &relaunch ? " after the relaunch" : ""));
    const std::vector<Json> bundles = BundlesWith(*e.lines, e.name);
    ASSERT_GE(bundles.size(), e.bundles);
    for (const Json& bundle : bundles) {
      EXPECT_EQ(bundle.value("consent_signals", ""), "G111") << bundle.dump();
      EXPECT_EQ(bundle.value("consent_diagnostics", ""), "15555") << bundle.dump();
      EXPECT_EQ(IntProperty(bundle, "_npa"), 1) << bundle.dump();
    }
  }
}

// An event logged before the program has read the consent kept from earlier launches (here, before
// the analytics start) takes that kept consent for each type it was logged without, and never a
// choice made after it. On a first launch nothing was kept: it goes up with both storage types
// unset, though both were granted right after it. On a launch whose database another process holds
// from the start, it takes the analytics storage denial kept from the earlier run, and ad storage
// stays unset, though both were granted after it. A CMP's choice stored since the last launch is
// read only once the database opens: the event takes its ad storage denial, which the app's grant
// after it does not lift, and analytics storage, which the CMP does not speak for, stays unset.
// The event logged after the grant carries it.
TEST_F(HostConsentCallsTest, AnEventLoggedBeforeTheKeptConsentIsReadTakesItAndNoLaterChoice) {
  const std::string grant = Consent({{kAdStorage, true}, {kAnalyticsStorage, true}});
  StartCollector("", Config(kAppID));
  struct Expected {
    const char* name;
    const char* signals;
    bool appInstanceID;
  };
  auto expect = [](const std::vector<Json>& lines, const Expected& e) {
    SCOPED_TRACE(e.name);
    const std::vector<Json> bundles = BundlesWith(lines, e.name);
    ASSERT_FALSE(bundles.empty());
    for (const Json& bundle : bundles) {
      EXPECT_EQ(bundle.value("consent_signals", ""), e.signals) << bundle.dump();
      EXPECT_EQ(bundle.contains("app_instance_id"), e.appInstanceID) << bundle.dump();
    }
  };
  {
    SCOPED_TRACE("a first launch");
    auto host = LaunchWithoutConsent({LogEvent("qm_first_early"), grant});
    SendInTurn(*host, {LogEvent("qm_first_late")});
    ASSERT_TRUE(DriveUntilDelivered(*host, 0, "qm_first_early", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, 0, "qm_first_late", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    expect(Lines(), {"qm_first_early", "G1--", true});
    expect(Lines(), {"qm_first_late", "G111", true});
  }
  {
    SCOPED_TRACE("a launch on a database held from the start");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    {
      auto first = LaunchWithoutConsent();
      SendInTurn(*first, {Consent({{kAnalyticsStorage, false}})});
      ASSERT_TRUE(LogAndStore(*first, "before_lock")) << first->Log();
      ASSERT_EQ(first->Quit(), 0);
    }
    const std::string db = Database();
    ASSERT_FALSE(db.empty());
    ExclusiveHolder holder(db);
    ASSERT_TRUE(holder.held());
    const size_t before = LineCount();
    auto host = LaunchWithoutConsent({LogEvent("qm_held_early")});
    ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    SendInTurn(*host, {grant, LogEvent("qm_held_late")});
    ASSERT_TRUE(WaitForReplies(*host, 2)) << host->Log();
    holder.Release();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_held_early", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_held_late", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> lines = LinesFrom(before);
    expect(lines, {"qm_held_early", "G1-0", false});
    expect(lines, {"qm_held_late", "G111", true});
  }
  {
    SCOPED_TRACE("a CMP's new choice on a database held from the start");
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    {
      auto first = LaunchWithoutConsent();
      ASSERT_TRUE(LogAndStore(*first, "before_cmp")) << first->Log();
      ASSERT_EQ(first->Quit(), 0);
    }
    WriteDenyingCMPValues(hostHome_);
    const std::string db = Database();
    ASSERT_FALSE(db.empty());
    ExclusiveHolder holder(db);
    ASSERT_TRUE(holder.held());
    const size_t before = LineCount();
    auto host = LaunchWithoutConsent({LogEvent("qm_cmp_early")});
    ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    SendInTurn(*host, {grant, LogEvent("qm_cmp_late")});
    ASSERT_TRUE(WaitForReplies(*host, 2)) << host->Log();
    holder.Release();
    // Both are written once the CMP's choice is in force; the app then grants ad storage again
    // (a call of the same rank), so that no denial is in force at the upload.
    ASSERT_TRUE(WaitForLog(*host, "Event logged. Event name, event params: qm_cmp_late"))
        << host->Log();
    SendInTurn(*host, {grant});
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_cmp_early", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_cmp_late", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> lines = LinesFrom(before);
    expect(lines, {"qm_cmp_early", "G10-", true});
    expect(lines, {"qm_cmp_late", "G111", true});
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
