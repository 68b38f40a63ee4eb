// Consent the service decides in its configuration (defaults for types nothing else sets, a
// delegation of ad user data to another type, regional defaults where the regional policy applies,
// the DMA region and its core platform services), and consent restored at start, as a user meets
// them from outside: at an event's logging, while it waits (logged before the analytics start, or
// while another process holds the database), at a relaunch and at its upload.

#include <string>
#include <vector>

#include "tools/collector/host_consent_test_support.h"

namespace {

// What a bundle carrying an event is expected to say of consent; nullptr or nullopt: not checked.
struct Carried {
  const char* name;
  const char* signals;
  const char* diagnostics;
  const char* services;  // "" for none.
  std::optional<bool> dmaRegion;
  std::optional<int64_t> npa;  // -1: no "_npa".
};

void ExpectCarried(const std::vector<Json>& lines, const Carried& e) {
  SCOPED_TRACE(e.name);
  const std::vector<Json> bundles = BundlesWith(lines, e.name);
  ASSERT_FALSE(bundles.empty());
  for (const Json& bundle : bundles) {
    if (e.signals) {
      EXPECT_EQ(bundle.value("consent_signals", ""), e.signals) << bundle.dump();
    }
    if (e.diagnostics) {
      EXPECT_EQ(bundle.value("consent_diagnostics", ""), e.diagnostics) << bundle.dump();
    }
    if (e.services) {
      EXPECT_EQ(bundle.value("core_platform_services", ""), e.services) << bundle.dump();
    }
    if (e.dmaRegion) {
      EXPECT_EQ(bundle.value("dma_region", !*e.dmaRegion), *e.dmaRegion) << bundle.dump();
    }
    if (e.npa) {
      const std::optional<int64_t> npa = IntProperty(bundle, "_npa");
      EXPECT_EQ(npa.value_or(-1), *e.npa) << bundle.dump();
    }
  }
}

class HostConsentServedTest : public HostConsentTest {
 protected:
  // Logs `name` once the analytics start is done, and waits until it is stored.
  bool LogAfterStart(Host& host, const std::string& name) {
    return WaitForLog(host, "Analytics collection enabled") && LogAndStore(host, name);
  }
  // A first launch with a configuration that says nothing of consent; its uploads are done.
  void FirstLaunch(const std::string& call = "") {
    StartCollector("", Config(kAppID));
    auto host = LaunchWithoutConsent();
    if (!call.empty()) SendInTurn(*host, {call});
    ASSERT_TRUE(LogAfterStart(*host, "qm_first")) << host->Log();
    ASSERT_TRUE(DriveUntilDelivered(*host, 0, "qm_first", 1)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
  }
  // A launch that reaches no service, with an out-of-date configuration: `name`, logged after the
  // start, stays stored and unbundled.
  void LaunchWithoutService(const std::string& name) {
    AgeStoredConfiguration();
    RefusingPort refusing;
    Host host(hostHome_, refusing.url(), home_.path() + "/run" + std::to_string(++runs_) + ".jsonl",
              {}, wrapper_, bundle_);
    ASSERT_TRUE(host.started());
    host.Send(kCoreInitialize);
    ASSERT_TRUE(LogAfterStart(host, name)) << host.Log();
    ASSERT_EQ(host.Quit(), 0);
  }
  // A launch on the stored configuration: one event logged before the start, one while another
  // process holds the database, one after the start; all of them delivered. The collector's lines
  // of the launch.
  std::vector<Json> LaunchWithTheDatabaseHeld() {
    const size_t before = LineCount();
    const std::string db = Database();
    if (db.empty()) {
      ADD_FAILURE() << "no database to hold";
      return {};
    }
    ExclusiveHolder holder(db);
    EXPECT_TRUE(holder.held());
    auto host = LaunchWithoutConsent({LogEvent("qm_before_start")});
    EXPECT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
    SendInTurn(*host, {LogEvent("qm_database_held")});
    EXPECT_TRUE(WaitForReplies(*host, 2)) << host->Log();
    holder.Release();
    EXPECT_TRUE(LogAfterStart(*host, "qm_relaunch")) << host->Log();
    for (const char* name : kWaitingAndRelaunched) {
      EXPECT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << host->Log();
    }
    EXPECT_EQ(host->Quit(), 0);
    return LinesFrom(before);
  }
  static constexpr const char* kWaitingAndRelaunched[] = {"qm_before_start", "qm_database_held",
                                                          "qm_relaunch"};
};

// Each served consent configuration is in force for every event it reaches:
//   at its logging: an event logged once the configuration is fetched;
//   at the upload: an event logged under an earlier configuration that did not decide it, stored
//     while the service could not be reached, and uploaded after the configuration was fetched:
//     what the upload's consent denies narrows it (core platform services "-", "_npa" 1), nothing
//     widens it (services it was logged without stay "-"), and its diagnostics stay as logged;
//   while waiting, at the next launch: an event logged before the analytics start and one logged
//     while another process holds the database, which holds the stored configuration too: both
//     take the configuration kept from the launch before, as the events logged after the start;
//   at a relaunch: an event logged after the start, under the stored configuration.
TEST_F(HostConsentServedTest, TheServedConsentHoldsAtLoggingWhileWaitingAtRelaunchAndAtUpload) {
  struct Stage {
    const char* diagnostics;
    const char* services;
    std::optional<bool> dmaRegion;
    std::optional<int64_t> npa;
  };
  struct Case {
    const char* what;
    ServedConsent served;
    fnd::Dictionary info;   // Added to the Info.plist.
    std::string firstCall;  // The app's consent call at the first launch, if any.
    const char* signals;
    Stage beforeServed;  // Logged under a configuration without consent, uploaded under `served`.
    Stage served_;       // Logged with `served` in force, or kept.
  };
  const Case cases[] = {
      {"defaults deny ad user data and ad personalisation; DMA region with services",
       {{{kAdUserDataType, kDenied}, {kAdPersonalizationType, kDenied}}, {}, {}, {"b", "a"}, true},
       {},
       "",
       "G1--",
       {"19999", "-", std::nullopt, 1},
       {"19911", "-", true, 1}},
      {"ad user data delegated to ad storage, which the app denies; a default grants "
       "personalisation",
       {{{kAdPersonalizationType, kGranted}},
        {{kAdUserDataType, kAdStorageType}},
        {},
        {"b", "a"},
        true},
       {},
       Consent({{kAdStorage, false}}),
       "G10-",
       {"15999", "-", std::nullopt, -1},
       {"15921", "-", true, 0}},
      {"a default grants ad user data; DMA region with services",
       {{{kAdUserDataType, kGranted}}, {}, {}, {"b", "a"}, true},
       {},
       "",
       "G1--",
       {"19999", "-", std::nullopt, -1},
       {"19919", "ab", true, -1}},
      {"the Info.plist's regional policy for ad user data, which the regional default grants",
       {{}, {}, {{kAdUserDataType, kGranted}}, {"b", "a"}, true},
       {{"RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", fnd::Value("eu_consent_policy")}},
       "",
       "G1--",
       {"19989", "-", std::nullopt, -1},
       {"19989", "ab", true, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome();
    bundle_ = c.info.empty() ? "" : BundleWithInfo(c.info);
    // The first launch: a configuration without consent, the app's call. The second reaches no
    // service.
    FirstLaunch(c.firstCall);
    if (HasFatalFailure()) return;
    LaunchWithoutService("qm_before_served");
    if (HasFatalFailure()) return;
    // The third launch fetches the served consent before it uploads anything.
    StartCollector("", ConfigWithConsent(c.served));
    size_t before = LineCount();
    {
      auto host = LaunchWithoutConsent();
      ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_before_served", 1)) << host->Log();
      ASSERT_TRUE(LogAndStore(*host, "qm_at_logging")) << host->Log();
      ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_at_logging", 1)) << host->Log();
      ASSERT_EQ(host->Quit(), 0);
    }
    std::vector<Json> lines = LinesFrom(before);
    ExpectCarried(lines, {"qm_before_served", c.signals, c.beforeServed.diagnostics,
                          c.beforeServed.services, c.beforeServed.dmaRegion, c.beforeServed.npa});
    ExpectCarried(lines, {"qm_at_logging", c.signals, c.served_.diagnostics, c.served_.services,
                          c.served_.dmaRegion, c.served_.npa});

    // The fourth launch: one event before the start, one while the database is held, one after.
    lines = LaunchWithTheDatabaseHeld();
    ASSERT_FALSE(lines.empty());
    for (const char* name : kWaitingAndRelaunched) {
      ExpectCarried(lines, {name, c.signals, c.served_.diagnostics, c.served_.services,
                            c.served_.dmaRegion, c.served_.npa});
    }
  }
}

// Consent restored at start (source 40, digit 4): the start options' consent the suite holds until
// the start-up takes it in, and first-party settings stored with a source of 40 or more. (The
// program's own start options carry no consent: these come from the suite an earlier run left.)
// Each is in force for every event it reaches: one stored at an earlier launch and uploaded under
// it (its denials narrow it, its diagnostics stay as logged), one logged before the start that
// takes it in and one after it; and at the next launch, one logged before the start, one while
// another process holds the database and one after the start. A denial restored at start is a
// choice of the user's: it holds at the next launch, when nothing else chose that type.
TEST_F(HostConsentServedTest,
       ConsentRestoredAtStartHoldsAtLoggingWhileWaitingAtRelaunchAndAtUpload) {
  const fnd::Dictionary denial{{"ad_storage", "denied"}, {"ad_user_data", "denied"}};
  struct Case {
    const char* what;
    fnd::Dictionary suite;  // Written into the facade's preference suite before the launch.
  };
  const Case cases[] = {
      {"the start options' consent", {{"consent_settings_on_start", fnd::Value(denial)}}},
      {"first-party settings stored with source 50",
       {{"consent_settings", fnd::Value(denial)}, {"consent_source", fnd::Value::Int64(50)}}},
  };
  const fnd::Data served = ConfigWithConsent({{}, {}, {}, {"a"}, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome();
    FirstLaunch();
    if (HasFatalFailure()) return;
    LaunchWithoutService("qm_stored_before");
    if (HasFatalFailure()) return;
    {
      const std::string suite = hostHome_ + "/Preferences/ZIVAnalyticsSuiteName.plist";
      auto values = fnd::PropertyList::ReadFile(suite);
      fnd::Dictionary merged =
          values && values->dictionary() ? *values->dictionary() : fnd::Dictionary();
      for (const auto& [key, value] : c.suite) merged.set(key, value);
      ASSERT_TRUE(fnd::PropertyList::WriteFile(merged, suite));
    }
    StartCollector("", served);
    size_t before = LineCount();
    {
      auto host = LaunchWithoutConsent({LogEvent("qm_restoring")});
      ASSERT_TRUE(LogAfterStart(*host, "qm_restored")) << host->Log();
      for (const char* name : {"qm_stored_before", "qm_restoring", "qm_restored"}) {
        ASSERT_TRUE(DriveUntilDelivered(*host, before, name, 1)) << host->Log();
      }
      ASSERT_EQ(host->Quit(), 0);
    }
    std::vector<Json> lines = LinesFrom(before);
    ExpectCarried(lines, {"qm_stored_before", "G10-", "19999", "-", std::nullopt, std::nullopt});
    for (const char* name : {"qm_restoring", "qm_restored"}) {
      ExpectCarried(lines, {name, "G10-", "14949", "-", true, std::nullopt});
    }
    lines = LaunchWithTheDatabaseHeld();
    ASSERT_FALSE(lines.empty());
    for (const char* name : kWaitingAndRelaunched) {
      ExpectCarried(lines, {name, "G10-", "14949", "-", true, std::nullopt});
    }
  }
}

// The app's own setting on personalised ads, stored at an earlier launch, is later than the served
// default of ad personalisation, which lies beneath every choice: an event logged before the
// analytics start, one logged while another process holds the database and one logged after the
// start all carry the "_npa" the setting gives, in either direction.
TEST_F(HostConsentServedTest, TheAppsStoredPersonalisationSettingOutranksTheServedDefault) {
  struct Case {
    const char* setting;
    int32_t servedDefault;
    int64_t npa;
  };
  const Case cases[] = {{"true", kDenied, 0}, {"false", kGranted, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    FreshHome();
    ServedConsent served;
    served.defaults.push_back({kAdPersonalizationType, c.servedDefault});
    StartCollector("", ConfigWithConsent(served));
    {
      const size_t before = LineCount();
      auto host = LaunchWithoutConsent();
      ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
      SendInTurn(*host, {Analytics("setUserProperty",
                                   Json::array({"allow_personalized_ads", c.setting}))});
      ASSERT_TRUE(LogAndStore(*host, "qm_first")) << host->Log();
      ASSERT_TRUE(DriveUntilDelivered(*host, before, "qm_first", 1)) << host->Log();
      ASSERT_EQ(host->Quit(), 0);
    }
    const std::vector<Json> lines = LaunchWithTheDatabaseHeld();
    ASSERT_FALSE(lines.empty());
    for (const char* name : kWaitingAndRelaunched) {
      ExpectCarried(lines, {name, nullptr, nullptr, nullptr, std::nullopt, c.npa});
    }
  }
}

}  // namespace
