// Consent held as a property of random runs of the real program against the loopback collector on
// one home. A run draws its sources from its seed: the Info.plist's consent defaults (each key
// absent, granted or denied; the personalisation flag as a number or as a string), the served
// configuration's consent defaults for ad user data and ad personalisation, and a consent
// platform's (CMP) stored choice, written and changed between launches. It launches the program
// several times; each launch makes consent calls of every type, sets the app's own setting on
// personalised ads (`allow_personalized_ads`) and logs events before the analytics start and after
// it, now and then while another process holds the database from before the launch until after
// some of them, asks for resets, and uploads after narrower or wider choices (or leaves what it
// logged to a later launch's upload).
//
// Every event the collector receives is compared with one rule, written here from what the
// program promises and not from how it keeps consent:
// - at its logging, each consent type is the latest choice made of it before the event was logged
//   (a call, or the CMP's stored choice, which dates from the time it was written, between two
//   launches), whenever the program takes it in; beneath every choice lies the Info.plist's
//   default, and beneath that the served default of the configuration stored at an earlier
//   launch; a type none of them decides is unset. The consent diagnostics tell which of these set
//   each type (ad personalisation's digit is not compared: the app's own setting, which is no
//   consent type, moves it at some times and not at others). "_npa" is 1 while ad personalisation
//   is off, 0 while it is on, by the latest of the personalisation choices and the app's own
//   setting, else by the defaults;
// - at its upload, a storage type denied then is denied in it too, and the other goes as logged;
//   an "_npa" of 0 becomes 1 while personalisation is off then, and one it was logged without is
//   the one in force then (under a storage denial then, only a 1: a denial narrows, and what the
//   event lacks is not filled in with what the upload allows); its diagnostics stay as logged;
// - it carries the app instance ID while its analytics storage is not denied: the same ID for
//   every event between two resets, the one the app was answered, and another after each reset;
// - it is delivered unless a reset came after its logging and before its upload, and then never.
//
// QUELLMARK_CONSENT_SEEDS=N runs N seeds (from QUELLMARK_CONSENT_SEED_BASE, default 1000) instead
// of the few of every run; QUELLMARK_CONSENT_SEED=S runs seed S alone. A failure names its seed.

#include <array>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "tools/collector/host_consent_test_support.h"
#include "tools/collector/host_seeds_test_support.h"

namespace {

// Upload timing that leaves every attempt to the test; the configuration's cache time is the
// default, so that only the first launch fetches it.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"measurement.upload.interval", "3600000"},
    {"measurement.upload.initial_upload_delay_time", "600000"},
    {"measurement.upload.retry_time", "600000"},
};

// The consent types, in the order of the consent diagnostics' digits.
enum Type { kOfAd, kOfAnalytics, kOfUserData, kOfPersonalization, kTypes };
constexpr const char* kCallNames[kTypes] = {kAdStorage, kAnalyticsStorage, kAdUserData,
                                            kAdPersonalization};
constexpr const char* kPlistKeys[kTypes] = {
    "RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "RIVADO_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE",
    "RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA",
    "RIVADO_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS"};

// Which door set a type, as the diagnostics' digit tells it.
constexpr char kByServedDefault = '1';
constexpr char kByInfoPlist = '3';
constexpr char kByCall = '5';
constexpr char kByCMP = '7';
constexpr char kByNobody = '9';

// What the rule says of an event: its consent signals' storage characters, its diagnostics and
// its "_npa" (nullopt: none).
struct Ruled {
  char adStorage = '-';
  char analyticsStorage = '-';
  std::string diagnostics;
  std::optional<int64_t> npa;
};

// What a CMP stores.
enum class CMP { kGrant, kDeny, kRestrict };

// A choice of one type: granted or not, and the door it came by.
struct Choice {
  bool granted;
  char door;
};

// One event the test logged.
struct Logged {
  std::string name;
  Ruled atLogging;
  int epoch;  // The resets before it.
  int launch;
  bool wiped = false;  // A reset came before its upload.
};

class HostConsentPropertyTest : public HostConsentTest,
                                public ::testing::WithParamInterface<uint32_t> {
 protected:
  HostConsentPropertyTest() : random_(GetParam()) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  void Note(const std::string& text) { journal_ += text + "\n"; }

  // ---- The sources of the run.

  void DrawSources() {
    fnd::Dictionary info;
    std::string plist;
    for (int t = 0; t < kTypes; ++t) {
      if (Chance(0.5)) continue;
      const bool granted = Chance(0.5);
      plist_[t] = granted;
      if (t == kOfPersonalization && Chance(0.5)) {
        info.set(fnd::Value(kPlistKeys[t]), fnd::Value(granted ? "YES" : "NO"));
        plist += std::string(" ") + kPlistKeys[t] + "=\"" + (granted ? "YES" : "NO") + "\"";
      } else {
        info.set(fnd::Value(kPlistKeys[t]), fnd::Value(granted));
        plist += std::string(" ") + kPlistKeys[t] + "=" + (granted ? "true" : "false");
      }
    }
    bundle_ = BundleWithInfo(info);
    ServedConsent served;
    std::string servedText;
    if (Chance(0.6)) {
      for (const auto& [type, number] : {std::pair{kOfUserData, kAdUserDataType},
                                         std::pair{kOfPersonalization, kAdPersonalizationType}}) {
        if (Chance(0.35)) continue;
        const bool granted = Chance(0.5);
        served_[type] = granted;
        served.defaults.push_back({number, granted ? kGranted : kDenied});
        servedText += std::string(" ") +
                      (type == kOfUserData ? "ad_user_data" : "ad_personalization") + "=" +
                      (granted ? "granted" : "denied");
      }
    }
    StartCollector("", ConfigWithConsent(served, kSettings));
    Note("Info.plist:" + (plist.empty() ? std::string(" nothing") : plist) +
         "; served defaults:" + (servedText.empty() ? std::string(" none") : servedText));
  }

  // Now and then, between launches: the CMP stores a choice (every type it speaks for granted or
  // every one denied), or changes the one it stored.
  void MaybeChangeCMP() {
    if (!Chance(0.4)) return;
    // Another choice than the one stored: every type it speaks for granted, every one denied, or
    // purpose 1 restricted for the vendor (both storage and user data denied, personalisation
    // granted).
    CMP next;
    do {
      next = static_cast<CMP>(Between(0, 2));
    } while (cmp_ == next);
    cmp_ = next;
    const bool storage = next == CMP::kGrant;
    const bool personalization = next != CMP::kDeny;
    WriteCMPValues(hostHome_, CMPValues(next != CMP::kDeny, next == CMP::kRestrict ? '0' : 0));
    // The CMP speaks for ad storage, ad user data and ad personalisation: each write is a choice
    // of all three.
    choices_[kOfAd] = choices_[kOfUserData] = Choice{storage, kByCMP};
    choices_[kOfPersonalization] = Choice{personalization, kByCMP};
    personalized_ = personalization;
    Note(std::string("the CMP stores ") + (next == CMP::kGrant  ? "a grant"
                                           : next == CMP::kDeny ? "a denial"
                                                                : "a restriction of purpose 1"));
  }

  // ---- The rule.

  // The consent in force now, as an event logged now takes it.
  Ruled InForce() const {
    Ruled consent;
    consent.diagnostics = "1";
    std::array<char, kTypes> values{};
    for (int t = 0; t < kTypes; ++t) {
      char value = '-', door = kByNobody;
      if (choices_[t]) {
        value = choices_[t]->granted ? '1' : '0';
        door = choices_[t]->door;
      } else if (plist_[t]) {
        value = *plist_[t] ? '1' : '0';
        door = kByInfoPlist;
      } else if (servedStored_ && served_[t]) {
        value = *served_[t] ? '1' : '0';
        door = kByServedDefault;
      }
      values[t] = value;
      // The app's own setting on personalised ads is no consent type: the digit of ad
      // personalisation is not compared (a '?').
      consent.diagnostics += t == kOfPersonalization ? '?' : door;
    }
    consent.adStorage = values[kOfAd];
    consent.analyticsStorage = values[kOfAnalytics];
    if (personalized_) {
      consent.npa = *personalized_ ? 0 : 1;
    } else if (values[kOfPersonalization] != '-') {
      consent.npa = values[kOfPersonalization] == '1' ? 0 : 1;
    }
    return consent;
  }

  // What an event logged under `logged` carries when uploaded under `now`.
  static Ruled AtUpload(const Ruled& logged, const Ruled& now) {
    Ruled sent = logged;
    if (now.adStorage == '0') sent.adStorage = '0';
    if (now.analyticsStorage == '0') sent.analyticsStorage = '0';
    // Under a storage denial of now, an "_npa" the event was logged without is added only as 1:
    // nothing it lacks is filled in with what the upload's consent allows.
    const bool storageDenied = now.adStorage == '0' || now.analyticsStorage == '0';
    if (!sent.npa) {
      if (!storageDenied || now.npa == 1) sent.npa = now.npa;
    } else if (*sent.npa == 0 && now.npa == 1) {
      sent.npa = 1;
    }
    return sent;
  }

  static std::string Describe(const Ruled& consent) {
    return std::string("G1") + consent.adStorage + consent.analyticsStorage + " " +
           consent.diagnostics + " _npa " +
           (consent.npa ? std::to_string(*consent.npa) : std::string("none"));
  }

  // Marks the consent in force from the collector's next line on (an upload at or after it is
  // made under it).
  void MarkConsent() { timeline_.emplace_back(LineCount(), InForce()); }
  const Ruled& ConsentAtLine(size_t line) const {
    const Ruled* found = &timeline_.front().second;
    for (const auto& [from, consent] : timeline_) {
      if (from <= line) found = &consent;
    }
    return *found;
  }

  // ---- What a launch does.

  // The console lines of a step: a consent call of some types, the app's own setting, or an event.
  std::string ConsentCall() {
    Json consent = Json::object();
    std::string text;
    while (consent.empty()) {
      for (int t = 0; t < kTypes; ++t) {
        if (!Chance(0.4)) continue;
        const bool granted = Chance(0.5);
        consent[kCallNames[t]] = granted;
        choices_[t] = Choice{granted, kByCall};
        if (t == kOfPersonalization) personalized_ = granted;
        text += std::string(" ") + kCallNames[t] + "=" + (granted ? "true" : "false");
      }
    }
    Note("  setConsent" + text);
    return Analytics("setConsent", Json::array({consent}));
  }
  std::string OwnSetting() {
    const bool allowed = Chance(0.5);
    // The app's choice of personalisation, as a call of it is.
    personalized_ = allowed;
    choices_[kOfPersonalization] = Choice{allowed, kByCall};
    Note(std::string("  allow_personalized_ads ") + (allowed ? "\"true\"" : "\"false\""));
    return Analytics("setUserProperty",
                     Json::array({"allow_personalized_ads", allowed ? "true" : "false"}));
  }
  std::string Event() {
    const std::string name = "qm_" + std::to_string(logged_.size());
    logged_.push_back({name, InForce(), epoch_, launch_});
    Note("  " + name + " under " + Describe(logged_.back().atLogging));
    return LogEvent(name);
  }
  // One drawn step of a launch that goes to the console as a line.
  std::string LineStep() {
    const int draw = Between(0, 9);
    if (draw < 5) return Event();
    if (draw < 8) return ConsentCall();
    return OwnSetting();
  }

  // The events not yet delivered nor wiped.
  std::vector<std::string> Undelivered() {
    std::set<std::string> delivered;
    for (const Json& line : Lines()) {
      if (!IsUpload(line) || line["status"] != 204) continue;
      for (const std::string& name : AppEvents(line)) delivered.insert(name);
    }
    std::vector<std::string> names;
    for (const Logged& event : logged_) {
      if (!event.wiped && !delivered.contains(event.name)) names.push_back(event.name);
    }
    return names;
  }

  // Uploads until every event logged and not wiped is delivered and nothing is left stored.
  void UploadAll(Host& host) {
    Note("  upload under " + Describe(InForce()));
    const size_t before = LineCount();
    for (const std::string& name : Undelivered()) {
      ASSERT_TRUE(DriveUntilDelivered(host, 0, name, 1)) << name << "\n" << host.Log();
    }
    ASSERT_TRUE(WaitForDelivery(host)) << host.Log();
    for (const Json& line : LinesFrom(before)) {
      if (!IsUpload(line)) continue;
      for (const Json& bundle : line["batch"]["bundles"]) {
        std::string names;
        for (const Json& event : bundle["events"]) names += " " + event["name"].get<std::string>();
        Note("    [" + (names.empty() ? names : names.substr(1)) + "] " +
             bundle.value("consent_signals", "") + " " + bundle.value("consent_diagnostics", "") +
             " _npa " + UserProperty(bundle, "_npa").dump());
      }
    }
  }

  // A reset, which succeeds (the database is open and nobody holds it): what is still stored is
  // deleted, the app instance ID changes, and every choice stays.
  void Reset(Host& host) {
    const std::vector<std::string> undelivered = Undelivered();
    for (Logged& event : logged_) {
      if (std::find(undelivered.begin(), undelivered.end(), event.name) != undelivered.end()) {
        event.wiped = true;
      }
    }
    const size_t before = LogCount(host, "Analytics data has been reset");
    host.Send(Analytics("resetAnalyticsData", nullptr));
    ASSERT_TRUE(WaitForLogCount(host, "Analytics data has been reset", before + 1)) << host.Log();
    ++epoch_;
    // The stored configuration goes with the data: its consent defaults stay in force in this
    // launch, and the next one starts without them until it fetches the configuration again.
    configurationWiped_ = true;
    wipedAtLine_ = LineCount();
    Note("  reset (" + std::to_string(undelivered.size()) + " events still stored)");
    AskID(host);
  }

  // Asks for the app instance ID and keeps it as the one of this epoch (a null answer, while
  // analytics storage is denied, says nothing).
  void AskID(Host& host) {
    const std::string id = AskAppInstanceID(host);
    if (id.empty() || id == "(no answer)") return;
    auto [it, added] = answered_.emplace(epoch_, id);
    EXPECT_EQ(it->second, id) << "the app was answered two IDs between two resets";
  }

  // Waits until the collector has had nothing new for a moment (a fetch of the configuration at
  // the start, and the upload attempt it makes).
  void WaitForQuiet(Host& host) {
    size_t last = LineCount();
    for (int quiet = 0; quiet < 3;) {
      host.Send(R"({"wait": 200})");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const size_t now = LineCount();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  void OneLaunch(bool last) {
    ++launch_;
    if (configurationWiped_) {
      // Unless an upload after the reset fetched it again.
      const std::vector<Json> lines = Lines();
      bool fetched = false;
      for (size_t i = wipedAtLine_; i < lines.size(); ++i) {
        fetched = fetched || lines[i]["request"] == "config";
      }
      configurationWiped_ = false;
      if (!fetched) {
        servedStored_ = false;
        Note("(no configuration stored: a reset deleted it)");
      }
    }
    // The database is held from before the launch until some calls of it have been made.
    const bool held = launch_ > 0 && Chance(0.35) && !Database().empty();
    Note("launch " + std::to_string(launch_) + (held ? " (the database held)" : ""));
    std::vector<std::string> beforeStart;
    for (int i = Between(0, 3); i > 0; --i) beforeStart.push_back(LineStep());
    std::unique_ptr<ExclusiveHolder> holder;
    if (held) {
      holder = std::make_unique<ExclusiveHolder>(Database());
      ASSERT_TRUE(holder->held());
    }
    MarkConsent();
    const size_t firstLine = LineCount();
    auto host = LaunchWithoutConsent(beforeStart);
    if (held) {
      Note("  (the start)");
      ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();
      std::vector<std::string> lines;
      for (int i = Between(1, 3); i > 0; --i) lines.push_back(LineStep());
      SendInTurn(*host, lines);
      MarkConsent();
      ASSERT_TRUE(WaitForReplies(*host, logged_.size() - launchFirstEvent())) << host->Log();
      holder->Release();
      Note("  (the database let go)");
    }
    ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled")) << host->Log();
    if (!held) Note("  (the start)");
    WaitForQuiet(*host);
    // The configuration fetched at the first launch (or the first after a reset) is in force from
    // its fetch on, and stored for the later launches.
    if (!servedStored_) {
      // The first attempt fetches it.
      ASSERT_TRUE(DriveUntil(
          *host, [](const Json& line) { return line["request"] == "config"; }, firstLine))
          << host->Log();
      WaitForQuiet(*host);
      const std::vector<Json> lines = Lines();
      size_t fetched = firstLine;
      while (fetched < lines.size() && lines[fetched]["request"] != "config") ++fetched;
      ASSERT_LT(fetched, lines.size()) << "the launch fetched no configuration";
      servedStored_ = true;
      timeline_.emplace_back(fetched, InForce());
    }
    MarkConsent();
    AskID(*host);
    for (int i = Between(2, 7); i > 0 && !HasFatalFailure(); --i) {
      const int draw = Between(0, 99);
      if (draw < 70) {
        SendInTurn(*host, {LineStep()});
        MarkConsent();
      } else if (draw < 85) {
        UploadAll(*host);
      } else if (draw < 93) {
        Reset(*host);
      } else {
        const int ms = Between(200, 2500);
        host->Send(Json{{"wait", ms}}.dump());
        host->Send(R"({"await": "replies"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForReplies(*host, logged_.size() - launchFirstEvent())) << host->Log();
    if (last || Chance(0.6)) UploadAll(*host);
    if (HasFatalFailure()) return;
    ASSERT_EQ(host->Quit(), 0);
    logs_ += host->Log();
    launchFirst_.push_back(logged_.size());
  }
  size_t launchFirstEvent() const { return launchFirst_.empty() ? 0 : launchFirst_.back(); }

  // ---- The comparison.

  void Compare() {
    std::map<std::string, const Logged*> byName;
    for (const Logged& event : logged_) byName[event.name] = &event;
    std::set<std::string> delivered;
    std::map<int, std::set<std::string>> idsOfEpoch;
    const std::vector<Json> lines = Lines();
    int mismatches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!IsUpload(lines[i]) || lines[i]["status"] != 204) continue;
      const Ruled& now = ConsentAtLine(i);
      for (const Json& bundle : lines[i]["batch"]["bundles"]) {
        for (const Json& item : bundle["events"]) {
          const std::string name = item["name"];
          if (name.rfind("_", 0) == 0) continue;
          const auto found = byName.find(name);
          if (found == byName.end()) continue;
          const Logged& event = *found->second;
          delivered.insert(name);
          EXPECT_FALSE(event.wiped) << name << " went up after a reset deleted it";
          const Ruled expected = AtUpload(event.atLogging, now);
          Ruled sent;
          const std::string signals = bundle.value("consent_signals", "");
          sent.adStorage = signals.size() == 4 ? signals[2] : '?';
          sent.analyticsStorage = signals.size() == 4 ? signals[3] : '?';
          sent.diagnostics = bundle.value("consent_diagnostics", "");
          if (sent.diagnostics.size() == 5) sent.diagnostics[4] = '?';
          sent.npa = IntProperty(bundle, "_npa");
          const bool withID = bundle.contains("app_instance_id");
          const bool same = signals.rfind("G1", 0) == 0 && sent.adStorage == expected.adStorage &&
                            sent.analyticsStorage == expected.analyticsStorage &&
                            sent.diagnostics == expected.diagnostics && sent.npa == expected.npa &&
                            withID == (expected.analyticsStorage != '0');
          if (!same) {
            ++mismatches;
            ADD_FAILURE() << name << " (launch " << event.launch << ") went up as " << signals
                          << " " << sent.diagnostics << " _npa "
                          << (sent.npa ? std::to_string(*sent.npa) : std::string("none"))
                          << (withID ? " with" : " without")
                          << " the app instance ID; the rule: " << Describe(expected)
                          << (expected.analyticsStorage != '0' ? " with" : " without")
                          << " it (logged under " << Describe(event.atLogging)
                          << ", uploaded under " << Describe(now) << ")\n"
                          << bundle.dump();
          }
          if (withID) idsOfEpoch[event.epoch].insert(bundle["app_instance_id"].get<std::string>());
        }
      }
    }
    for (const Logged& event : logged_) {
      if (event.wiped) continue;
      EXPECT_TRUE(delivered.contains(event.name)) << event.name << " never went up";
    }
    std::set<std::string> seen;
    for (const auto& [epoch, ids] : idsOfEpoch) {
      EXPECT_EQ(ids.size(), 1u) << "epoch " << epoch << " went up with several IDs";
      if (answered_.contains(epoch)) {
        EXPECT_TRUE(ids.contains(answered_[epoch]))
            << "epoch " << epoch << ": the app was answered " << answered_[epoch];
      }
      for (const std::string& id : ids) {
        EXPECT_TRUE(seen.insert(id).second) << id << " went up in two epochs";
      }
    }
    summary_ = std::to_string(launch_ + 1) + " launches, " + std::to_string(logged_.size()) +
               " events, " + std::to_string(delivered.size()) + " delivered, " +
               std::to_string(epoch_) + " resets, " + std::to_string(mismatches) + " mismatches";
  }

  std::mt19937 random_;
  std::array<std::optional<bool>, kTypes> plist_;   // The Info.plist's defaults.
  std::array<std::optional<bool>, kTypes> served_;  // The served defaults.
  bool servedStored_ = false;  // Once a configuration is stored (at the first launch, or after a
                               // reset at the next).
  bool configurationWiped_ = false;                    // A reset deleted the stored configuration,
  size_t wipedAtLine_ = 0;                             // before the collector line of this index.
  std::optional<CMP> cmp_;                             // The CMP's stored choice.
  std::array<std::optional<Choice>, kTypes> choices_;  // The latest choice of each type.
  std::optional<bool> personalized_;  // The latest personalisation choice or own setting.
  std::vector<Logged> logged_;
  std::vector<size_t> launchFirst_;  // The first event of the next launch.
  std::vector<std::pair<size_t, Ruled>> timeline_;
  std::map<int, std::string> answered_;  // The app instance ID answered in each epoch.
  int launch_ = -1;
  int epoch_ = 0;
  std::string logs_;
  std::string journal_;
  std::string summary_;
};

TEST_P(HostConsentPropertyTest, EveryEventGoesUpUnderTheOneRule) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUELLMARK_CONSENT_SEED=" + std::to_string(seed) +
               " replays it)");
  const auto start = std::chrono::steady_clock::now();
  DrawSources();
  MaybeChangeCMP();
  const int launches = Between(3, 5);
  for (int i = 0; i < launches && !HasFatalFailure(); ++i) {
    if (i > 0) MaybeChangeCMP();
    OneLaunch(i + 1 == launches);
  }
  if (!HasFatalFailure()) Compare();
  if (HasFailure()) ADD_FAILURE() << "what seed " << seed << " did:\n" << journal_;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "seed " << seed << ": " << summary_ << ", " << seconds << " s\n" << std::flush;
}

// The seeds every run takes: each meets a fault consent once had. A consent platform's choice
// stored since the last launch lost for events logged while another process held the database,
// and the app's own setting against personalised ads, made before the start, undone by the
// platform's older grant (3); that setting undone so, made while the database was held (9); the
// platform's new denial lost for events logged before the start (10).
INSTANTIATE_TEST_SUITE_P(Seeds, HostConsentPropertyTest,
                         ::testing::ValuesIn(SeedsFromEnvironment("QUELLMARK_CONSENT", {3, 9, 10})),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

}  // namespace
