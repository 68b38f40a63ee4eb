// Consent from each door it comes through, as a user meets it from outside: the app's calls, a
// consent platform's (CMP) values in the application's preferences and the Info.plist's defaults.
// At a relaunch each consent type is the latest choice made of it, whichever door it came through;
// a call before the analytics start applies on top of the Info.plist's defaults; an event's "_npa"
// is the one of its logging, however long it waits; a personalisation denial at the upload sets
// it to 1 whatever else is denied.

#include <functional>
#include <string>
#include <vector>

#include "tools/collector/host_consent_test_support.h"

namespace {

class HostConsentSourcesTest : public HostConsentTest {
 protected:
  // The suite file holding the facade's consent, as the program left it.
  std::string ConsentSuite() const {
    for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
      if (entry.path().extension() != ".plist") continue;
      auto value = fnd::PropertyList::ReadFile(entry.path().string());
      if (value && value->dictionary() &&
          value->dictionary()->contains(fnd::Value("consent_source")))
        return entry.path().string();
    }
    return "";
  }
  // Launches the program while another process holds its database: `beforeStart` goes to the
  // console before the analytics start; once the program has found the database held, `lines` go
  // in turn, and the database is let go when `events` logged events have been answered. Null,
  // with the failure recorded, when a step did not happen.
  std::unique_ptr<Host> LaunchHoldingTheDatabase(const std::vector<std::string>& beforeStart,
                                                 const std::vector<std::string>& lines,
                                                 size_t events) {
    const std::string db = Database();
    ExclusiveHolder holder(db);
    if (db.empty() || !holder.held()) {
      ADD_FAILURE() << "no database to hold: " << db;
      return nullptr;
    }
    auto host = LaunchWithoutConsent(beforeStart);
    if (!WaitForLog(*host, "Database could not be opened for now")) {
      ADD_FAILURE() << host->Log();
      return nullptr;
    }
    SendInTurn(*host, lines);
    if (!WaitForReplies(*host, events)) {
      ADD_FAILURE() << host->Log();
      return nullptr;
    }
    return host;
  }
};

struct Expected {
  const char* name;
  const char* signals;
  const char* diagnostics;  // nullptr: not checked.
  std::optional<int64_t> npa;
  bool checkNPA;
};

void ExpectBundles(const std::vector<Json>& lines, const Expected& e) {
  SCOPED_TRACE(e.name);
  const std::vector<Json> bundles = BundlesWith(lines, e.name);
  ASSERT_FALSE(bundles.empty());
  for (const Json& bundle : bundles) {
    EXPECT_EQ(bundle.value("consent_signals", ""), e.signals) << bundle.dump();
    // The app instance ID goes with analytics storage alone.
    EXPECT_EQ(bundle.contains("app_instance_id"), e.signals[3] != '0') << bundle.dump();
    if (e.diagnostics) {
      EXPECT_EQ(bundle.value("consent_diagnostics", ""), e.diagnostics) << bundle.dump();
    }
    if (e.checkNPA) {
      EXPECT_EQ(IntProperty(bundle, "_npa"), e.npa) << bundle.dump();
    }
  }
}

// A first launch makes choices through a CMP and the app's calls; the next launch (the CMP's
// values unchanged) logs one event before the analytics start and one after it. Both carry, for
// each consent type, the latest choice made of it: an app's denial made after a CMP's grant is not
// lost because the CMP's choice is stored too, and a CMP's grant made after the app's denial holds
// as well. A settings file of an earlier build, which does not say in which order its choices were
// made, never widens a denial it holds.
TEST_F(HostConsentSourcesTest, EachConsentTypeIsItsLatestChoiceAtRelaunchWhateverDoorItCameBy) {
  struct Case {
    const char* what;
    std::function<void()> choose;
    const char* signals;
  };
  // The call follows the start, which has taken in the CMP's values.
  auto launchAndCall = [this](const std::string& call) {
    auto host = LaunchWithoutConsent();
    ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
    SendInTurn(*host, {call});
    ASSERT_TRUE(LogAndStore(*host, "qm_chosen")) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
  };
  const Case cases[] = {
      {"a CMP's grant, then the app's analytics storage denial",
       [&] {
         WriteCMPValues(hostHome_, /*vendorConsented=*/true);
         launchAndCall(Consent({{kAnalyticsStorage, false}}));
       },
       "G110"},
      {"a CMP's grant, then the app's ad storage denial",
       [&] {
         WriteCMPValues(hostHome_, /*vendorConsented=*/true);
         launchAndCall(Consent({{kAdStorage, false}, {kAnalyticsStorage, true}}));
       },
       "G101"},
      {"the app's ad storage denial, then a CMP's grant at the next launch",
       [&] {
         launchAndCall(Consent({{kAdStorage, false}, {kAnalyticsStorage, true}}));
         WriteCMPValues(hostHome_, /*vendorConsented=*/true);
         auto host = LaunchWithoutConsent();
         ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
         ASSERT_TRUE(LogAndStore(*host, "qm_cmp_taken")) << host->Log();
         ASSERT_EQ(host->Quit(), 0);
       },
       "G111"},
      {"an earlier build's file: a CMP's grant and the app's ad storage denial",
       [&] {
         WriteCMPValues(hostHome_, /*vendorConsented=*/true);
         launchAndCall(Consent({{kAdStorage, false}, {kAnalyticsStorage, true}}));
         // What an earlier build wrote: the three stores and the source of the last write alone.
         const std::string suite = ConsentSuite();
         ASSERT_FALSE(suite.empty());
         auto values = fnd::PropertyList::ReadFile(suite);
         ASSERT_TRUE(values && values->dictionary());
         fnd::Dictionary older;
         for (const auto& [key, value] : *values->dictionary()) {
           if (key.isString() && key.asString().rfind("consent_settings_writes", 0) == 0) continue;
           older.set(key, value);
         }
         ASSERT_TRUE(fnd::PropertyList::WriteFile(older, suite));
       },
       "G101"},
  };
  StartCollector("", Config(kAppID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome();
    c.choose();
    if (HasFatalFailure()) return;
    const size_t before = LineCount();
    auto host = LaunchWithoutConsent({LogEvent("qm_before_start")});
    SendInTurn(*host, {LogEvent("qm_after_start")});
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_before_start", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_after_start", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> lines = LinesFrom(before);
    ExpectBundles(lines, {"qm_before_start", c.signals, nullptr, std::nullopt, false});
    ExpectBundles(lines, {"qm_after_start", c.signals, nullptr, std::nullopt, false});
  }
}

// The first launch denies ad personalisation. At the next launch an event logged under that kept
// denial goes up with "_npa" 1 though personalisation was granted after it and before its write:
// one logged before the analytics start (the grant right after it), and one logged after the start
// while another process holds the database (the grant made before the database opens and the
// start writes "_npa" of its own). The event logged after the grant carries "_npa" 0.
TEST_F(HostConsentSourcesTest, AnEventsNPAIsTheOneOfItsLoggingHoweverLongItWaits) {
  struct Case {
    const char* what;
    bool databaseHeld;
  };
  const std::string grant = Consent({{kAdPersonalization, true}});
  StartCollector("", Config(kAppID));
  for (const Case& c :
       {Case{"logged before the start", false}, Case{"logged while the database is held", true}}) {
    SCOPED_TRACE(c.what);
    FreshHome();
    {
      auto first = LaunchWithoutConsent();
      SendInTurn(*first, {Consent({{kAdPersonalization, false}})});
      ASSERT_TRUE(LogAndStore(*first, "qm_denied")) << first->Log();
      ASSERT_EQ(first->Quit(), 0);
    }
    const size_t before = LineCount();
    std::unique_ptr<Host> host;
    if (c.databaseHeld) {
      host = LaunchHoldingTheDatabase(
          {}, {LogEvent("qm_kept_denial"), grant, LogEvent("qm_granted")}, 2);
      ASSERT_TRUE(host);
    } else {
      host = LaunchWithoutConsent({LogEvent("qm_kept_denial")});
      SendInTurn(*host, {grant, LogEvent("qm_granted")});
    }
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_kept_denial", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_granted", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> lines = LinesFrom(before);
    ExpectBundles(lines, {"qm_kept_denial", "G1--", nullptr, 1, true});
    ExpectBundles(lines, {"qm_granted", "G1--", nullptr, 0, true});
  }
}

// A CMP denies ad personalisation (its vendor without consent), and the app grants it at the next
// launch. The events logged under the CMP's denial go up with "_npa" 1 though the grant came before
// their write: one logged before the analytics start, one logged while another process holds the
// database, and, at that relaunch, one logged after the start under the kept denial; an event
// logged after the grant carries "_npa" 0. The same holds with the CMP's values gone since (the
// kept store alone), and for a CMP's denial stored since the last launch, which the start takes in
// once the database has opened: the app's grant made before that is the later choice and stays.
TEST_F(HostConsentSourcesTest, ACMPsPersonalisationDenialHoldsForTheEventsLoggedUnderIt) {
  enum class CMP { kKeptFromTheLastLaunch, kGoneSinceTheLastLaunch, kStoredSinceTheLastLaunch };
  enum class Grant { kAfterTheStart, kBeforeTheStart, kWhileTheDatabaseIsHeld };
  struct Case {
    const char* what;
    CMP cmp;
    Grant grant;
  };
  const Case cases[] = {
      {"kept, the grant after the start", CMP::kKeptFromTheLastLaunch, Grant::kAfterTheStart},
      {"kept, the grant while the database is held", CMP::kKeptFromTheLastLaunch,
       Grant::kWhileTheDatabaseIsHeld},
      {"kept, the CMP's values gone, the grant after the start", CMP::kGoneSinceTheLastLaunch,
       Grant::kAfterTheStart},
      {"stored since the last launch, the grant after the start", CMP::kStoredSinceTheLastLaunch,
       Grant::kAfterTheStart},
      {"stored since the last launch, the grant before the start", CMP::kStoredSinceTheLastLaunch,
       Grant::kBeforeTheStart},
      {"stored since the last launch, the grant while the database is held",
       CMP::kStoredSinceTheLastLaunch, Grant::kWhileTheDatabaseIsHeld},
  };
  const std::string grant = Consent({{kAdPersonalization, true}});
  StartCollector("", Config(kAppID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome();
    if (c.cmp != CMP::kStoredSinceTheLastLaunch) WriteDenyingCMPValues(hostHome_);
    {
      auto first = LaunchWithoutConsent();
      ASSERT_TRUE(WaitForLog(*first, "Analytics collection enabled")) << first->Log();
      ASSERT_TRUE(LogAndStore(*first, "qm_first")) << first->Log();
      ASSERT_EQ(first->Quit(), 0);
    }
    if (c.cmp == CMP::kGoneSinceTheLastLaunch) fs::remove(ApplicationPreferences(hostHome_));
    if (c.cmp == CMP::kStoredSinceTheLastLaunch) WriteDenyingCMPValues(hostHome_);
    const size_t before = LineCount();
    std::unique_ptr<Host> host;
    std::vector<const char*> underTheDenial;
    switch (c.grant) {
      case Grant::kAfterTheStart:
        host = LaunchWithoutConsent({LogEvent("qm_before_start")});
        ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
        SendInTurn(*host, {LogEvent("qm_after_start"), grant, LogEvent("qm_granted")});
        underTheDenial = {"qm_before_start", "qm_after_start"};
        break;
      case Grant::kBeforeTheStart:
        host = LaunchWithoutConsent({LogEvent("qm_before_start"), grant, LogEvent("qm_granted")});
        underTheDenial = {"qm_before_start"};
        break;
      case Grant::kWhileTheDatabaseIsHeld:
        host =
            LaunchHoldingTheDatabase({}, {LogEvent("qm_held"), grant, LogEvent("qm_granted")}, 2);
        ASSERT_TRUE(host);
        underTheDenial = {"qm_held"};
        break;
    }
    for (const char* name : underTheDenial) {
      ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << host->Log();
    }
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_granted", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::vector<Json> lines = LinesFrom(before);
    // The CMP denies ad storage too; analytics storage is nobody's choice.
    for (const char* name : underTheDenial) ExpectBundles(lines, {name, "G10-", nullptr, 1, true});
    ExpectBundles(lines, {"qm_granted", "G10-", nullptr, 0, true});
  }
}

// The Info.plist grants ad storage by default, and a CMP stores a denial after the first launch.
// At the next launch, while another process holds the database, an event logged before the
// analytics start and one logged after it, before the start could take in the CMP's values, go up
// with the CMP's denial of every type it speaks for: it was the latest choice when they were
// logged, and the Info.plist's default lies beneath it. The app's grant of ad storage, made once
// the database opened, reaches only the event logged after it.
TEST_F(HostConsentSourcesTest,
       ACMPsStoredDenialOutranksTheInfoPlistForEventsLoggedBeforeItsTakeIn) {
  bundle_ = BundleWithInfo({{"RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", fnd::Value(true)}});
  ASSERT_FALSE(bundle_.empty());
  StartCollector("", Config(kAppID));
  FreshHome();
  {
    auto first = LaunchWithoutConsent();
    ASSERT_TRUE(WaitForLog(*first, "Analytics collection enabled")) << first->Log();
    ASSERT_TRUE(LogAndStore(*first, "qm_first")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  WriteDenyingCMPValues(hostHome_);
  const size_t before = LineCount();
  auto host = LaunchHoldingTheDatabase({LogEvent("qm_pre")}, {LogEvent("qm_held")}, 2);
  ASSERT_TRUE(host);
  ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
  SendInTurn(*host, {Consent({{kAdStorage, true}}), LogEvent("qm_granted")});
  for (const char* name : {"qm_pre", "qm_held", "qm_granted"}) {
    ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << name << "\n" << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::vector<Json> lines = LinesFrom(before);
  for (const char* name : {"qm_pre", "qm_held"}) {
    ExpectBundles(lines, {name, "G10-", "17977", 1, true});
  }
  ExpectBundles(lines, {"qm_granted", "G11-", "15977", 1, true});
}

// The app denies ad storage and ad personalisation at the first launch; a CMP stores a grant
// after it. At the next launch, while another process holds the database, an event logged before
// the analytics start and one logged after it, before the start could take in the CMP's values, go
// up with the CMP's grant of every type it speaks for, "_npa" 0 among them: it is the latest
// choice, later than the first launch's calls they were logged under, as it is for the event
// logged once the database opened.
TEST_F(HostConsentSourcesTest, ACMPsStoredGrantOutranksAnEarlierLaunchsCallsForEarlyEvents) {
  StartCollector("", Config(kAppID));
  FreshHome();
  {
    auto first = LaunchWithoutConsent();
    ASSERT_TRUE(WaitForLog(*first, "Analytics collection enabled")) << first->Log();
    SendInTurn(*first, {Consent({{kAdStorage, false}, {kAdPersonalization, false}})});
    ASSERT_TRUE(LogAndStore(*first, "qm_first")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  WriteCMPValues(hostHome_, /*vendorConsented=*/true);
  const size_t before = LineCount();
  auto host = LaunchHoldingTheDatabase({LogEvent("qm_pre")}, {LogEvent("qm_held")}, 2);
  ASSERT_TRUE(host);
  ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
  SendInTurn(*host, {LogEvent("qm_opened")});
  for (const char* name : {"qm_pre", "qm_held", "qm_opened"}) {
    ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << name << "\n" << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::vector<Json> lines = LinesFrom(before);
  for (const char* name : {"qm_pre", "qm_held", "qm_opened"}) {
    ExpectBundles(lines, {name, "G11-", "17977", 0, true});
  }
}

// A CMP stores a grant after the first launch; at the next launch the app turns personalised ads
// off with its own setting before the analytics start. That setting is the later choice: the
// CMP's grant, which the start takes in after it, does not undo it, and the events logged after
// the setting, before the start as after it, go up with "_npa" 1 and the app's digit (5) for
// personalisation. An event logged before the setting takes the CMP's choices, the latest then
// (digit 7), and goes up with "_npa" 1 only because personalisation is off at its upload.
TEST_F(HostConsentSourcesTest, TheAppsPersonalisationSettingOutranksACMPsOlderStoredGrant) {
  StartCollector("", Config(kAppID));
  FreshHome();
  {
    auto first = LaunchWithoutConsent();
    ASSERT_TRUE(WaitForLog(*first, "Analytics collection enabled")) << first->Log();
    ASSERT_TRUE(LogAndStore(*first, "qm_first")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  WriteCMPValues(hostHome_, /*vendorConsented=*/true);
  const size_t before = LineCount();
  auto host = LaunchWithoutConsent(
      {LogEvent("qm_before_setting"),
       Analytics("setUserProperty", Json::array({"allow_personalized_ads", "false"})),
       LogEvent("qm_pre")});
  ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
  SendInTurn(*host, {LogEvent("qm_x")});
  for (const char* name : {"qm_before_setting", "qm_pre", "qm_x"}) {
    ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << name << "\n" << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::vector<Json> lines = LinesFrom(before);
  ExpectBundles(lines, {"qm_before_setting", "G11-", "17977", 1, true});
  for (const char* name : {"qm_pre", "qm_x"}) {
    ExpectBundles(lines, {name, "G11-", "17975", 1, true});
  }
}

// The Info.plist denies ad storage and ad user data by default. A call granting both storage types
// applies on top of those defaults, type by type, whether it is made before the analytics start or
// after it: ad user data stays denied by the default (digit 3) in the events after the call, and
// an event logged before the call takes the defaults for what it was logged without. The next
// launch keeps the call's grants over the defaults, and the default for what the call did not set.
TEST_F(HostConsentSourcesTest, AConsentCallAppliesOnTopOfTheInfoPlistDefaults) {
  bundle_ = BundleWithInfo({{"RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", fnd::Value(false)},
                            {"RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", fnd::Value(false)}});
  ASSERT_FALSE(bundle_.empty());
  const std::string grant = Consent({{kAdStorage, true}, {kAnalyticsStorage, true}});
  StartCollector("", Config(kAppID));
  for (const bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "the call before the start" : "the call after the start");
    FreshHome();
    size_t before = LineCount();
    std::unique_ptr<Host> host;
    if (beforeStart) {
      host = LaunchWithoutConsent({LogEvent("qm_before_call"), grant});
    } else {
      host = LaunchWithoutConsent({LogEvent("qm_before_call")});
      ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
      SendInTurn(*host, {grant});
    }
    SendInTurn(*host, {LogEvent("qm_after_call")});
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_before_call", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_after_call", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    std::vector<Json> lines = LinesFrom(before);
    ExpectBundles(lines, {"qm_before_call", "G10-", "13939", std::nullopt, false});
    ExpectBundles(lines, {"qm_after_call", "G111", "15539", std::nullopt, false});

    before = LineCount();
    host = LaunchWithoutConsent({LogEvent("qm_relaunch_before_start")});
    SendInTurn(*host, {LogEvent("qm_relaunch")});
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_relaunch_before_start", 1)) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_relaunch", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    lines = LinesFrom(before);
    // Ad user data is still denied by the default, and its digit says the Info.plist (3) set it,
    // also where the start stored the default before the call was stored over it.
    for (const char* name : {"qm_relaunch_before_start", "qm_relaunch"}) {
      ExpectBundles(lines, {name, "G111", "15539", std::nullopt, false});
    }
  }
}

// The Info.plist turns ad personalisation off by default, as a number or as a string. Until the app
// chooses otherwise every event goes up with "_npa" 1, and the app's grant gives "_npa" 0 only to
// the events logged after it: at a first launch, to none of one logged before the analytics start,
// one logged after it and stored before the grant (uploaded after it), and at a relaunch while
// another process holds the database, to none of one logged before the start and one logged after
// it, though the grant came before their write. At the next launch the app's grant is the latest
// choice, over the default, for an event before the start as after it.
TEST_F(HostConsentSourcesTest, TheInfoPlistsPersonalisationDefaultHoldsUntilTheAppChooses) {
  struct Case {
    const char* what;
    fnd::Value flag;
  };
  const Case cases[] = {{"a number", fnd::Value(false)}, {"a string", fnd::Value("NO")}};
  const std::string grant = Consent({{kAdPersonalization, true}});
  StartCollector("", Config(kAppID));
  auto deliver = [this](Host& host, size_t before, const std::vector<const char*>& names) {
    for (const char* name : names) {
      if (!DriveUntilDelivered(host, before, name, 1)) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bundle_ =
        BundleWithInfo({{"RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", c.flag}});
    ASSERT_FALSE(bundle_.empty());
    FreshHome();
    size_t before = LineCount();
    auto host = LaunchWithoutConsent({LogEvent("qm_first_before_start")});
    ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
    ASSERT_TRUE(LogAndStore(*host, "qm_first_stored")) << host->Log();
    SendInTurn(*host, {grant, LogEvent("qm_first_granted")});
    ASSERT_TRUE(
        deliver(*host, before, {"qm_first_before_start", "qm_first_stored", "qm_first_granted"}))
        << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    std::vector<Json> lines = LinesFrom(before);
    ExpectBundles(lines, {"qm_first_before_start", "G1--", nullptr, 1, true});
    ExpectBundles(lines, {"qm_first_stored", "G1--", nullptr, 1, true});
    ExpectBundles(lines, {"qm_first_granted", "G1--", nullptr, 0, true});

    // A relaunch on a home where no choice was made, the database held meanwhile.
    FreshHome();
    before = LineCount();
    host = LaunchWithoutConsent();
    ASSERT_TRUE(LogAndStore(*host, "qm_kept_default")) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    host = LaunchHoldingTheDatabase({LogEvent("qm_held_before_start")},
                                    {LogEvent("qm_held"), grant, LogEvent("qm_held_granted")}, 3);
    ASSERT_TRUE(host);
    ASSERT_TRUE(deliver(*host, before,
                        {"qm_kept_default", "qm_held_before_start", "qm_held", "qm_held_granted"}))
        << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    lines = LinesFrom(before);
    for (const char* name : {"qm_kept_default", "qm_held_before_start", "qm_held"}) {
      ExpectBundles(lines, {name, "G1--", nullptr, 1, true});
    }
    ExpectBundles(lines, {"qm_held_granted", "G1--", nullptr, 0, true});

    // The next launch keeps the app's grant over the default.
    before = LineCount();
    host = LaunchWithoutConsent({LogEvent("qm_relaunch_before_start")});
    SendInTurn(*host, {LogEvent("qm_relaunch")});
    ASSERT_TRUE(deliver(*host, before, {"qm_relaunch_before_start", "qm_relaunch"})) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    lines = LinesFrom(before);
    for (const char* name : {"qm_relaunch_before_start", "qm_relaunch"}) {
      ExpectBundles(lines, {name, "G1--", nullptr, 0, true});
    }
  }
}

// An event logged with every type granted is uploaded after ad personalisation was denied: it goes
// up with "_npa" 1, with that denial alone as with ad storage denied too, and its consent signals
// change only by the storage denied at the upload.
TEST_F(HostConsentSourcesTest, APersonalisationDenialAtTheUploadSetsNPAWhateverElseIsDenied) {
  struct Case {
    const char* what;
    std::string denial;
    const char* signals;
  };
  const Case cases[] = {
      {"personalisation alone", Consent({{kAdPersonalization, false}}), "G111"},
      {"personalisation and ad storage",
       Consent({{kAdPersonalization, false}, {kAdStorage, false}}), "G101"},
  };
  StartCollector("", Config(kAppID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome();
    auto host = Launch();
    // What the launch sends goes first: later uploads are the test's alone.
    ASSERT_TRUE(LogAndStore(*host, "launch")) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, 0, "launch", 1)) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    const size_t before = LineCount();
    // Each call's "_npa" is stored behind the calls before it (the upload reads it from there):
    // the next call waits for it.
    SendInTurn(*host, {Consent({{kAdPersonalization, true}, {kAdUserData, true}})});
    ASSERT_TRUE(WaitForLog(*host, "User property set. Name, value: _npa, 0")) << host->Log();
    SendInTurn(*host, {LogEvent("qm_all_granted"), c.denial});
    ASSERT_TRUE(WaitForLog(*host, "User property set. Name, value: _npa, 1")) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_all_granted", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    ExpectBundles(LinesFrom(before), {"qm_all_granted", c.signals, "15555", 1, true});
  }
}

}  // namespace
