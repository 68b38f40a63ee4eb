// The real program where the engine meets its neighbours: the consent a consent-management
// platform (CMP) leaves in the application's preferences, hashed first-party data handed over by
// the Dart side, and the conversion value after a settings fetch. Each test drives the program
// through its console against the loopback collector and reads back what it uploaded, logged and
// stored.

#include <string>
#include <vector>

#include "tools/collector/host_consent_test_support.h"

namespace {

class HostSeamsTest : public HostConsentTest {
 protected:
  // The bundle of an upload line that carries the event `name`, or null.
  static const Json* BundleWith(const Json& line, const std::string& name) {
    if (!IsUpload(line)) return nullptr;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == name) return &bundle;
      }
    }
    return nullptr;
  }
  static bool HasEvent(const Json& line, const std::string& name) {
    return BundleWith(line, name) != nullptr;
  }
  // Logs `event` (a name no earlier run of the test logged) and switches the host away and back
  // until an upload carries it; the bundle that carries it, or null.
  const Json* UploadOf(Host& host, const std::string& event) {
    host.Send(LogEvent(event));
    if (!DriveUntil(host, [&](const Json& line) {
          return IsUpload(line) && line["status"] == 204 && HasEvent(line, event);
        })) {
      return nullptr;
    }
    lines_copy_ = Lines();
    for (const Json& line : lines_copy_) {
      if (line["status"] != 204) continue;
      if (const Json* bundle = BundleWith(line, event)) return bundle;
    }
    return nullptr;
  }
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<Json> lines_copy_;
};

// What the CMP grants or denies reaches the upload as the consent signals and diagnostics (source
// 5: digit 7), sets "_npa" from the ad personalisation it gives, and is kept in the facade's suite
// under "consent_settings_tcf" with source 5.
TEST_F(HostSeamsTest, TheConsentOfACMPReachesTheUploadAndIsKept) {
  struct Case {
    const char* name;
    bool vendor;
    char restriction;
    const char* signals;
    int64_t npa;
    const char* adStorage;
    const char* adPersonalization;
    const char* adUserData;
  };
  const Case cases[] = {
      {"everything granted", true, 0, "G11-", 0, "granted", "granted", "granted"},
      // Purpose 1 not allowed for vendor 755: storage and user data denied; personalisation rests
      // on purposes 3 and 4.
      {"purpose 1 restricted", true, '0', "G10-", 0, "denied", "granted", "denied"},
      // Vendor 755 without consent, and no earlier copy: the one-time vendor fix, all denied.
      {"vendor not consented", false, 0, "G10-", 1, "denied", "denied", "denied"},
  };
  StartCollector("", Config(kAppID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostHome_ = home_.path() + "/" + std::to_string(runs_ + 1);
    WriteCMPValues(hostHome_, CMPValues(c.vendor, c.restriction));
    auto host = LaunchWithoutConsent();
    const Json* bundle = UploadOf(*host, "after_cmp_" + std::to_string(runs_));
    ASSERT_NE(bundle, nullptr) << host->Log();
    EXPECT_EQ(bundle->at("consent_signals").get<std::string>(), c.signals);
    EXPECT_EQ(bundle->at("consent_diagnostics").get<std::string>(), "17977");
    EXPECT_EQ(UserProperty(*bundle, "_npa"), c.npa) << bundle->dump();
    ASSERT_EQ(host->Quit(), 0);

    auto suite = PersistedWith("consent_settings_tcf");
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->get(fnd::Value("consent_source")), fnd::Value::Int64(5));
    EXPECT_EQ(suite->get(fnd::Value("consent_settings_tcf")),
              fnd::Value(fnd::Dictionary{{"ad_storage", c.adStorage},
                                         {"ad_personalization", c.adPersonalization},
                                         {"ad_user_data", c.adUserData}}));
  }
}

// The CMP's consent, a later third-party call of equal rank merged over it, and the next launch:
// with the CMP's values gone, each type is the latest choice kept of it, the call's over the CMP's.
TEST_F(HostSeamsTest, ACMPsConsentMeetsAThirdPartyCallAndTheNextLaunch) {
  StartCollector("", Config(kAppID));
  WriteCMPValues(hostHome_, CMPValues(/*vendorConsented=*/true));
  auto host = LaunchWithoutConsent();
  const Json* bundle = UploadOf(*host, "after_cmp");
  ASSERT_NE(bundle, nullptr) << host->Log();
  EXPECT_EQ(bundle->at("consent_signals").get<std::string>(), "G11-");
  EXPECT_EQ(bundle->at("consent_diagnostics").get<std::string>(), "17977");

  // Source 10 ranks with source 5: ad storage is now denied and analytics storage granted by the
  // call (digit 5), while the CMP's grants of user data and personalisation stay (digit 7).
  host->Send(Analytics("setConsent", Json::array({{{"adStorageConsentGranted", false},
                                                   {"analyticsStorageConsentGranted", true}}})));
  bundle = UploadOf(*host, "after_third_party");
  ASSERT_NE(bundle, nullptr) << host->Log();
  EXPECT_EQ(bundle->at("consent_signals").get<std::string>(), "G101");
  EXPECT_EQ(bundle->at("consent_diagnostics").get<std::string>(), "15577");
  ASSERT_EQ(host->Quit(), 0);
  auto suite = PersistedWith("consent_settings_tcf");
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->get(fnd::Value("consent_source")), fnd::Value::Int64(10));
  EXPECT_EQ(suite->get(fnd::Value("consent_settings_3p")),
            fnd::Value(fnd::Dictionary{{"ad_storage", "denied"},
                                       {"ad_personalization", "granted"},
                                       {"ad_user_data", "granted"},
                                       {"analytics_storage", "granted"}}));

  // The CMP's values are gone: nothing is read from them (no "_tcf"). Both kept stores are taken
  // in, the third party's, written last, over the TCF's: the call's ad storage denial holds. The
  // third-party store holds the whole state of its write, but each type keeps the source that set
  // it: user data and personalisation still read as the CMP's (digit 7), as before the relaunch.
  fs::remove(ApplicationPreferences(hostHome_));
  host = LaunchWithoutConsent();
  bundle = UploadOf(*host, "next_launch");
  ASSERT_NE(bundle, nullptr) << host->Log();
  EXPECT_EQ(bundle->at("consent_signals").get<std::string>(), "G101");
  EXPECT_EQ(bundle->at("consent_diagnostics").get<std::string>(), "15577");
  ASSERT_EQ(host->Quit(), 0);
  size_t tcfEvents = 0;
  for (const Json& line : Lines()) {
    if (IsUpload(line) && line["status"] == 204 && HasEvent(line, "_tcf")) ++tcfEvents;
  }
  EXPECT_EQ(tcfEvents, 1u);
  // The start-up took in what was stored and wrote nothing over it.
  suite = PersistedWith("consent_settings_tcf");
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->get(fnd::Value("consent_source")), fnd::Value::Int64(10));
}

// Hashed first-party data from the Dart side reaches on-device conversion matching as bytes: an
// empty digest is refused as empty and clears the cached input of the later variants; a digest
// finds no client that takes it (the program links none).
TEST_F(HostSeamsTest, HashedFirstPartyDataReachesConversionMatching) {
  StartCollector("", Config(kAppID));
  const std::string db = DatabaseOfAnEarlierRun("", "first_run");
  ASSERT_FALSE(db.empty());
  // A cached input that earlier user data left behind.
  auto persisted = PersistedWith("/rivado/measurement/app_instance_id");
  ASSERT_TRUE(persisted);
  std::string persistedPath;
  for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
    if (entry.path().extension() != ".plist") continue;
    auto value = fnd::PropertyList::ReadFile(entry.path().string());
    if (value && value->dictionary() &&
        value->dictionary()->contains(fnd::Value("/rivado/measurement/app_instance_id"))) {
      persistedPath = entry.path().string();
    }
  }
  persisted->set(fnd::Value("/rivado/measurement/psm_hashed_input_data"),
                 fnd::Value(fnd::Data{1, 2, 3}));
  persisted->set(fnd::Value("/rivado/measurement/psm_input_type"), fnd::Value::Int64(3));
  ASSERT_TRUE(fnd::PropertyList::WriteFile(*persisted, persistedPath));

  auto host = Launch();
  host->Send(Analytics("initiateOnDeviceConversionMeasurement",
                       Json::array({{{"hashedEmailAddress", std::string(64, 'a')}}})));
  ASSERT_TRUE(WaitForLog(*host, "I-ACS023265]")) << host->Log();
  host->Send(Analytics("initiateOnDeviceConversionMeasurement",
                       Json::array({{{"hashedPhoneNumber", ""}}})));
  ASSERT_TRUE(WaitForLog(*host, "I-ACS023264]", "I-ACS023265]")) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_NE(log.find("Hashed identifier was empty."), std::string::npos);
  EXPECT_NE(log.find("does not support hashed identifiers."), std::string::npos);
  EXPECT_EQ(Occurrences(log, "I-ACS025056]"), 1u);  // The 64 hexadecimal characters.
  EXPECT_EQ(Occurrences(log, "I-ACS025057]"), 1u);  // The empty phone digest.

  auto after = fnd::PropertyList::ReadFile(persistedPath);
  ASSERT_TRUE(after && after->dictionary());
  EXPECT_FALSE(
      after->dictionary()->contains(fnd::Value("/rivado/measurement/psm_hashed_input_data")));
  const fnd::Value type =
      after->dictionary()->get(fnd::Value("/rivado/measurement/psm_input_type"));
  EXPECT_TRUE(type.isNull() || type == fnd::Value::Int64(0)) << type.description();
}

// After a settings fetch the conversion value is brought up to date: with no conversion service
// in the program a planted value and its user property are cleared (23281), so they travel in no
// upload, and the start-up checks are not made a second time.
TEST_F(HostSeamsTest, AFetchClearsAConversionValueNoServiceGave) {
  StartCollector("", Config(kAppID));
  const std::string db = DatabaseOfAnEarlierRun("", "first_run");
  ASSERT_FALSE(db.empty());
  (void)Query(db,
              "INSERT INTO odm_values (name, set_timestamp, value) "
              "VALUES ('odm2_value', strftime('%s', 'now'), 'stale-7')");
  (void)Query(db,
              "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) "
              "VALUES ('_psmvalue_gads', strftime('%s', 'now'), 'stale-7', 'auto')");
  AgeStoredConfiguration();

  const size_t before = LineCount();
  auto host = Launch();
  // What was stored before the fetch goes out first; the fetch follows an upload attempt that
  // finds nothing left to send.
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
      << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "I-ACS023281]")) << host->Log();
  const Json* bundle = UploadOf(*host, "after_fetch");
  ASSERT_NE(bundle, nullptr) << host->Log();
  EXPECT_EQ(UserProperty(*bundle, "_psmvalue_gads"), nullptr) << bundle->dump();
  ASSERT_EQ(host->Quit(), 0);
  bool fetched = false;
  std::vector<Json> lines = Lines();
  for (size_t i = before; i < lines.size(); ++i) {
    fetched = fetched || (lines[i]["request"] == "config" && lines[i]["status"] == 200);
  }
  EXPECT_TRUE(fetched);
  const std::string log = host->Log();
  EXPECT_NE(log.find("Conversion service returned empty value"), std::string::npos);
  // The start-up check only: the fetch does not repeat it.
  EXPECT_EQ(Occurrences(log, "I-ACS023279]"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "I-ACS023280]"), 0u) << log;
  EXPECT_TRUE(Query(db, "SELECT value FROM odm_values WHERE name = 'odm2_value'").empty());
  EXPECT_TRUE(Query(db, "SELECT value FROM user_attributes WHERE name = '_psmvalue_gads'").empty());
}

}  // namespace
