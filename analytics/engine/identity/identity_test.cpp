/*
 * Tests ZIVIdentity against a manual clock, a fake identity support, a consent object, the
 * fixture's persisted configuration and a bundle written under a scoped test home. Create() builds
 * a fresh identity over the same persisted configuration each time, so a second identity in one
 * test sees what an earlier one stored. The server-setting functions read the fixture's atomics on
 * every call, so a test can change the cache time or the gate between refreshes. Because
 * refreshing readers queue a refresh before they read, a test that changes the fake's identifier
 * sees the new value at the next reader, once the cache time allows a refresh.
 */
#include "analytics/engine/identity/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/experiments/sdk_property.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/identity_test_support.h"
#include "analytics/foundation/test_support.h"
#include "analytics/proto/messages.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

namespace {

// Two distinct advertising identifiers; the fake answers kFirstID from the fixture's construction
// on, and tests switch to kSecondID to show a change.
constexpr const char* kFirstID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* kSecondID = "0B1C2D3E-4F50-4172-8394-A5B6C7D8E9F0";

// Checks the form randomAppInstanceID promises: exactly 32 characters, each a digit or an
// upper-case A to F. A UUID text keeps its four dashes, so its 36 characters fail the length
// check, and lower-case hexadecimal fails the character check.
bool IsAppInstanceIDText(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

class IdentityTest : public ::testing::Test {
 protected:
  // config_ is made from clock_, monitor_ and preferences_, which works because members are built
  // in declaration order and all three are declared above config_.
  IdentityTest()
      : preferences_("test.application"),
        config_(
            ZIVPersistedConfig::create("test.identity", clock_, &preferences_, monitor_.get())) {
    // Tests that never call WriteBundle create their identity over this empty directory.
    bundlePath_ = fnd::JoinPath(home_.path(), "Bundle");
    EXPECT_TRUE(fnd::CreateDirectories(bundlePath_));
    // Set before any identity exists, so the first identifier read in every test answers kFirstID.
    support_->setIdentifier(kFirstID);
  }

  // Writes the bundle's Info.plist and, when given, its options file.
  void WriteBundle(const fnd::Dictionary& info,
                   const std::optional<fnd::Dictionary>& options = std::nullopt) {
    // An ASSERT failure inside this void helper returns only from the helper; the calling test
    // goes on running.
    ASSERT_TRUE(fnd::PropertyList::WriteFile(info, fnd::JoinPath(bundlePath_, "Info.plist")));
    if (options) {
      ASSERT_TRUE(fnd::PropertyList::WriteFile(
          *options, fnd::JoinPath(bundlePath_, "RivadoService-Info.plist")));
    }
  }

  // A new bundle is made on each call, so files written after an earlier Create() are read by the
  // next identity.
  std::shared_ptr<ZIVIdentity> Create() {
    bundle_ = std::make_unique<fnd::Bundle>(bundlePath_);
    ZIVIdentityEnvironment environment;
    environment.clock = clock_;
    environment.consent = &consent_;
    environment.identitySupport = support_;
    // These functions read the atomics at each call instead of capturing a value, so changes made
    // after Create() still reach the identity.
    environment.serverSettings.adIDCacheTime = [this] { return cacheTime_.load(); };
    environment.serverSettings.gateIDFAOnATTMASEnabled = [this] { return gate_.load(); };
    environment.bundle = bundle_.get();
    environment.isFromAppStore = [] { return false; };
    environment.monitor = monitor_.get();
    return ZIVIdentity::create(config_, std::move(environment));
  }

  // The identity holds this consent object by pointer, so an update takes effect at its next read
  // without making a new identity.
  void SetConsent(const char* type, const char* status) {
    consent_.updateSettings(fnd::Dictionary{{type, status}});
  }

  // Declared first, so the test home exists before every member that writes under it and is torn
  // down after them.
  fnd::ScopedTestHome home_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
  ZIVTestMonitor monitor_{clock_};
  ZIVLogCapture log_{monitor_.get()};
  ZIVUserDefaults preferences_;
  std::shared_ptr<ZIVPersistedConfig> config_;
  ZIVConsentSettingsUtil consent_;
  std::shared_ptr<FakeIdentitySupport> support_ = std::make_shared<FakeIdentitySupport>();
  // Atomic because the identity queue reads it while the test thread writes it; 1 is the setting's
  // own default.
  std::atomic<double> cacheTime_{1};
  std::atomic<bool> gate_{false};
  std::string bundlePath_;
  std::unique_ptr<fnd::Bundle> bundle_;
};

TEST_F(IdentityTest, AnAppInstanceIDIsMadeAtCreationOnlyWhileAnalyticsStorageIsGranted) {
  auto identity = Create();
  ASSERT_NE(identity, nullptr);
  std::optional<std::string> stored = config_->appInstanceID();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(IsAppInstanceIDText(*stored)) << *stored;
  EXPECT_EQ(identity->appInstanceID(), stored);

  // Cleared first because create() only makes an app instance ID when none is stored.
  config_->setAppInstanceID(std::nullopt);
  SetConsent(ZIVAnalyticsStorageConsentType, ZIVConsentDenied);
  auto denied = Create();
  EXPECT_EQ(config_->appInstanceID(), std::nullopt);
  EXPECT_EQ(denied->appInstanceID(), std::nullopt);
  // A refresh while analytics storage is denied must not make one either.
  denied->updateIdentifiersAndWait();
  EXPECT_EQ(config_->appInstanceID(), std::nullopt);
}

TEST_F(IdentityTest, NoPersistedConfigurationGivesNoIdentity) {
  ZIVIdentityEnvironment environment;
  environment.monitor = monitor_.get();
  EXPECT_EQ(ZIVIdentity::create(nullptr, environment), nullptr);
  // Level 2, code 20004.
  ExpectLogged(log_, 2, 20004,
               "Unable to create measurement identity, missing a valid persisted config instance");
}

TEST_F(IdentityTest, BundleAndOptionsFileFactsAreRead) {
  // The major, minor and release numbers come from CFBundleVersion "10.4.1", while appVersion is
  // the short version string "10.4".
  WriteBundle({{"CFBundleIdentifier", "com.example.app"},
               {"CFBundleShortVersionString", "10.4"},
               {"CFBundleVersion", "10.4.1"},
               {ZIVIDFVCollectionEnabledKey, true}},
              fnd::Dictionary{{"RIVADO_APP_ID", "1:123:ios:abc"}});
  auto identity = Create();
  EXPECT_EQ(identity->appID(), "com.example.app");
  EXPECT_EQ(identity->appVersion(), "10.4");
  EXPECT_EQ(identity->appVersionMajor(), 10);
  EXPECT_EQ(identity->appVersionMinor(), 4);
  EXPECT_EQ(identity->appVersionRelease(), 1);
  EXPECT_EQ(identity->appIDFromZUZ(), "1:123:ios:abc");
  // The switch stored as a boolean true is logged as YES at level 7.
  ExpectLogged(log_, 7, 20009, "RIVADO_ANALYTICS_IDFV_COLLECTION_ENABLED = YES");
  EXPECT_TRUE(ZIVIdentity::iOS14OrAbove());
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  EXPECT_FALSE(identity->isFromAppStore());
  EXPECT_EQ(identity->queue()->label(), "ZIVIdentityWorkerQueue");
  EXPECT_EQ(identity->queue()->qos(), dispatch::Qos::kUtility);
}

TEST_F(IdentityTest, MissingBundleFactsStayUnset) {
  // Only CFBundleVersion is present, so the major number is 7 and minor and release have no
  // component to come from; the switch is given as a string here.
  WriteBundle({{"CFBundleVersion", "7"}, {ZIVIDFVCollectionEnabledKey, "YES"}});
  auto identity = Create();
  EXPECT_EQ(identity->appID(), std::nullopt);
  EXPECT_EQ(identity->appVersion(), std::nullopt);
  EXPECT_EQ(identity->appVersionMajor(), 7);
  EXPECT_EQ(identity->appVersionMinor(), std::nullopt);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(identity->appIDFromZUZ(), std::nullopt);
  EXPECT_TRUE(log_.withCode(20009).empty());  // Only a number is taken.
}

TEST_F(IdentityTest, VersionTextsGiveTheirNumericFields) {
  struct Case {
    const char* text;
    std::vector<int64_t> fields;
    size_t logLines;
  };
  // Traces: "2.0b4" splits into "2" and "0b4", which drops its "b" and reads "04" as 4 with one
  // log line; "1..2." skips its two empty components; "1.beta" keeps no digits and reads 0 with
  // one log line; twenty nines exceed 64 bits and clamp to INT64_MAX.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3}, 0}, {"10.4.1", {10, 4, 1}, 0},
      {"7", {7}, 0},           {"2.0b4", {2, 4}, 1},
      {"1..2.", {1, 2}, 0},    {"", {}, 0},
      {"1.beta", {1, 0}, 1},   {"99999999999999999999", {INT64_MAX}, 0},
  };
  // The static function logs to the shared monitor, not the fixture's, so a separate capture is
  // taken on it and cleared before each case.
  ZIVLogCapture shared(ZIVMonitor::sharedMonitor());
  for (const auto& c : cases) {
    shared.clear();
    EXPECT_EQ(ZIVIdentity::numericFieldsFromAppVersionNumeric(c.text), c.fields) << c.text;
    auto lines = shared.withCode(20002);
    EXPECT_EQ(lines.size(), c.logLines) << c.text;
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, 5);
      EXPECT_EQ(line.message, "app version numeric has non-numeric characters");
    }
  }
  ZIVMonitor::sharedMonitor()->flush();
}

// No advertising ID was seen before, so reading kFirstID stores only its hash, keeps the app
// instance ID and leaves the reset flag unset.
TEST_F(IdentityTest, TheFirstAdvertisingIDOnlyStoresItsHash) {
  auto identity = Create();
  const std::optional<std::string> appInstanceID = config_->appInstanceID();
  EXPECT_EQ(identity->resettableDeviceID(), kFirstID);
  EXPECT_EQ(identity->hashedResettableDeviceID(), ziv_MD5String(kFirstID));
  EXPECT_EQ(config_->appInstanceID(), appInstanceID);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(IdentityTest, ANewAdvertisingIDReplacesTheAppInstanceID) {
  cacheTime_ = 0;
  auto identity = Create();
  // With a cache time of 0 every refresh reads; this one records kFirstID as seen, so the switch
  // below counts as a change.
  identity->updateIdentifiersAndWait();
  const std::optional<std::string> appInstanceID = config_->appInstanceID();

  support_->setIdentifier(kSecondID);
  EXPECT_EQ(identity->resettableDeviceID(), kSecondID);
  EXPECT_EQ(identity->hashedResettableDeviceID(), ziv_MD5String(kSecondID));
  ASSERT_TRUE(config_->appInstanceID().has_value());
  EXPECT_NE(config_->appInstanceID(), appInstanceID);
  EXPECT_TRUE(IsAppInstanceIDText(*config_->appInstanceID()));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  // The same identifier again changes nothing more.
  const std::optional<std::string> replaced = config_->appInstanceID();
  // Cleared by hand so the check below shows a repeat of the same identifier does not set it
  // again.
  identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config_->appInstanceID(), replaced);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(IdentityTest, AnAllZeroAdvertisingIDClearsOnlyTheIdentifier) {
  cacheTime_ = 0;
  auto identity = Create();
  identity->updateIdentifiersAndWait();
  const std::optional<std::string> appInstanceID = config_->appInstanceID();

  // The zero identifier hides the identifier but leaves both the stored hash of kFirstID and the
  // app instance ID alone.
  support_->setIdentifier(ZIVZeroResettableDeviceID);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), ziv_MD5String(kFirstID));
  EXPECT_EQ(config_->appInstanceID(), appInstanceID);

  // An unavailable identifier keeps the one read before.
  identity->updateIdentifiersAndWait();
  // After kFirstID is read again, a support answering nullopt keeps it instead of clearing it.
  support_->setIdentifier(kFirstID);
  EXPECT_EQ(identity->resettableDeviceID(), kFirstID);
  support_->setIdentifier(std::nullopt);
  EXPECT_EQ(identity->resettableDeviceID(), kFirstID);
}

TEST_F(IdentityTest, DeniedAdStorageHidesTheAdvertisingIdentity) {
  cacheTime_ = 0;
  auto identity = Create();
  identity->updateIdentifiersAndWait();
  SetConsent(ZIVAdStorageConsentType, ZIVConsentDenied);
  // Unchanged read counts below show that denied ad storage stops the support being asked at all.
  const int reads = support_->reads.load();
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_EQ(support_->reads.load(), reads);
  // The stored hash stays for when consent returns.
  EXPECT_EQ(config_->hashedResettableDeviceID(), ziv_MD5String(kFirstID));
}

TEST_F(IdentityTest, TrackingStatusIsReportedAndGatesTheIdentifierRead) {
  struct Case {
    const char* name;
    bool hasLAT;
    bool hasStatus;
    uint64_t status;
    bool gate;
    uint64_t reported;
    bool read;
  };
  // A read happens only when the attmas gate is off or the status is authorised (3); the reported
  // value follows the mapping in the header, so a status of 0 is reported as 4.
  const std::vector<Case> cases = {
      {"no ad-tracking support", false, true, 3, true, 6, false},
      {"no status", true, false, 3, true, 5, false},
      {"status out of range", true, true, 7, true, 5, false},
      {"not determined", true, true, 0, true, 4, false},
      {"restricted", true, true, 1, true, 1, false},
      {"denied", true, true, 2, true, 2, false},
      {"authorised", true, true, 3, true, 3, true},
      {"denied, gate off", true, true, 2, false, 2, true},
      {"no support, gate off", false, false, 0, false, 6, true},
  };
  cacheTime_ = 0;
  for (const auto& c : cases) {
    support_->hasLAT = c.hasLAT;
    support_->hasStatus = c.hasStatus;
    support_->status = c.status;
    gate_ = c.gate;
    // A new identity per case, so the reported status starts from 0 and does not carry over from
    // the previous case.
    auto identity = Create();
    const int reads = support_->reads.load();
    EXPECT_EQ(identity->appleConsentStatus(), c.reported) << c.name;
    // Counted over the first refreshing reader only; the later readers refresh again because the
    // cache time is 0.
    EXPECT_EQ(support_->reads.load() - reads, c.read ? 1 : 0) << c.name;
    EXPECT_EQ(identity->resettableDeviceID(),
              c.read ? std::optional<std::string>(kFirstID) : std::nullopt)
        << c.name;
    EXPECT_EQ(identity->hasLimitedAdTracking(), c.hasLAT) << c.name;
  }
}

TEST_F(IdentityTest, RefreshesWithinTheCacheTimeAreSkipped) {
  auto identity = Create();
  // The first refresh reads; the second comes within one second and is skipped.
  identity->updateIdentifiersAndWait();
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(support_->reads.load(), 1);
  // An elapsed time equal to the cache time is no longer within it, so this refresh reads.
  clock_->advance(1);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(support_->reads.load(), 2);

  // A refresh time in the future (the clock was set back) does not hold refreshes off.
  clock_->setWallTime(clock_->wallTime() - 100);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(support_->reads.load(), 3);

  cacheTime_ = 0;
  identity->updateIdentifiersAndWait();
  identity->updateIdentifiersAndWait();
  // With a cache time of 0 both refreshes read, taking the count from 3 to 5.
  EXPECT_EQ(support_->reads.load(), 5);
}

TEST_F(IdentityTest, ServerSettingsInstalledLaterAreUsed) {
  auto identity = Create();
  // Cache time 0 with the gate on; status 2 is denied, so the identifier is not read.
  identity->setServerSettings({[] { return 0.0; }, [] { return true; }});
  support_->status = 2;
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);  // Gated: not authorised.
  identity->setServerSettings({});                          // Back to the defaults: not gated.
  // The default cache time is 1 second, so the clock moves on for the next refresh to run.
  clock_->advance(1);
  EXPECT_EQ(identity->resettableDeviceID(), kFirstID);
}

TEST_F(IdentityTest, SessionStitchingTokenFollowsTheSessions) {
  auto identity = Create();
  auto token = [&](int64_t number, bool expired, bool userID) {
    return identity->sessionStitchingTokenWithSessionNumber(number, expired, userID);
  };
  const auto first = token(5, true, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(IsAppInstanceIDText(*first));
  // Same number and flag keep the token.
  EXPECT_EQ(token(5, true, false), first);
  EXPECT_EQ(token(6, false, false), first);  // The session after an expired one.

  const auto second = token(8, false, false);  // A skipped session.
  EXPECT_NE(second, first);
  // The token from 8, false is replaced by one for 8, true; that one is kept as third below.
  EXPECT_NE(token(8, true, false), second);  // Same number, other flag.

  const auto third = token(8, true, false);
  clock_->advance(ZIVSessionStitchingTokenExpirationTimeInterval - 1);
  EXPECT_EQ(token(8, true, false), third);
  // The token lives exactly 86400 seconds: one second earlier it was kept, and at the full
  // interval it is replaced.
  clock_->advance(1);
  const auto fourth = token(8, true, false);
  EXPECT_NE(fourth, third);

  // With a user ID a new token does not expire.
  identity->resetSessionStitchingToken();
  const auto withUser = token(8, true, true);
  EXPECT_NE(withUser, fourth);
  clock_->advance(10 * ZIVSessionStitchingTokenExpirationTimeInterval);
  EXPECT_EQ(token(8, true, true), withUser);

  // No number wraps around at the top of the range.
  EXPECT_NE(token(INT64_MAX, true, true), withUser);
  EXPECT_NE(token(INT64_MIN, false, true), std::nullopt);

  SetConsent(ZIVAnalyticsStorageConsentType, ZIVConsentDenied);
  // Denied analytics storage answers nullopt at once, without a new identity.
  EXPECT_EQ(token(8, true, true), std::nullopt);
}

TEST_F(IdentityTest, AppIDFromTheEngineIsTakenOnce) {
  WriteBundle({}, fnd::Dictionary{{"RIVADO_APP_ID", "from-file"}});
  auto identity = Create();
  // An empty value is refused with a level-2 line and the options file's ID stays.
  identity->setAppIDFromZUZ("");
  ExpectLogged(log_, 2, 20005, "Cannot set empty Rivado App ID");
  EXPECT_EQ(identity->appIDFromZUZ(), "from-file");
  identity->setAppIDFromZUZ("first");
  // Ignored: only the first non-empty value in the identity's life is taken.
  identity->setAppIDFromZUZ("second");
  EXPECT_EQ(identity->appIDFromZUZ(), "first");
}

TEST_F(IdentityTest, DiversionKeyIsFiveCharactersAndKept) {
  auto identity = Create();
  const std::string key = identity->diversionKey();
  EXPECT_EQ(key.size(), ZIVDiversionKeyLength);
  EXPECT_EQ(config_->diversionKey(), key);
  EXPECT_EQ(identity->diversionKey(), key);

  // A stored key of the wrong length is replaced by a new five-character key, which is persisted
  // as well.
  config_->setDiversionKey("toolong");
  const std::string replaced = identity->diversionKey();
  EXPECT_EQ(replaced.size(), ZIVDiversionKeyLength);
  EXPECT_EQ(config_->diversionKey(), replaced);
}

// The process's identity is the experiments client's source of the diversion key for every SDK
// without one of its own: making the shared identity installs it, and the key sent is the
// identity's own. Run in a child process of its own, since the shared instance lives for the
// process.
TEST(IdentityDeathTest, TheSharedIdentityGivesExperimentsItsDiversionKey) {
  // The threadsafe style runs the test again in a freshly started child process, so the child's
  // shared identity is made there from nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when the key has five characters and the sent diversion ID is the key
  // followed by "-remote_config"; otherwise it prints both to stderr, using "(none)" for a missing
  // value.
  EXPECT_EXIT(
      {
        fnd::ScopedTestHome home;
        std::shared_ptr<ZIVIdentity> identity = ZIVIdentity::sharedInstance();
        const std::string key = identity ? identity->diversionKey() : std::string();
        std::shared_ptr<APMESDKProperty> sdk =
            APMESDKProperty::initWithName(fnd::Value("remote_config"));
        std::shared_ptr<APMPBClientProperty> sent = sdk ? sdk->proto() : nullptr;
        const std::string diversionID =
            sent ? NANOGetString(sent.get(), APMPBClientProperty::kDiversionId).value_or("(none)")
                 : "(none)";
        const bool ok =
            key.size() == ZIVDiversionKeyLength && diversionID == key + "-remote_config";
        if (!ok)
          std::fprintf(stderr, "key '%s', diversion ID '%s'\n", key.c_str(), diversionID.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IdentityTest, EphemeralIDLivesUntilReset) {
  auto identity = Create();
  const std::string first = identity->ephemeralAppInstanceID();
  EXPECT_TRUE(IsAppInstanceIDText(first));
  EXPECT_EQ(identity->ephemeralAppInstanceID(), first);
  // Queued; the next reader runs behind it on the identity queue, so it sees the reset.
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), first);
}

TEST_F(IdentityTest, WritersReachThePersistedConfiguration) {
  auto identity = Create();
  // Writes are queued, yet the reads below see them because readers run behind every block queued
  // before.
  identity->setAppInstanceID("ABC");
  EXPECT_EQ(identity->appInstanceID(), "ABC");
  EXPECT_EQ(config_->appInstanceID(), "ABC");
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_TRUE(config_->shouldSetLastAdvertisingIDResetUserProperty());
  // Kept under the mutex, not on the identity queue, so it is set and read directly.
  identity->setZudiroruInstallationID("fid");
  EXPECT_EQ(identity->zudiroruInstallationID(), "fid");
}

TEST(IdentityVersionTest, LibraryVersionDropsTheLastThreeCharacters) {
  EXPECT_EQ(ZIVIdentity::duvUdiredururoLibraryVersion(), 120500);
  struct Case {
    const char* text;
    int64_t version;
  };
  // "1234" loses "234" and gives 1; "123" and "" are shorter than four characters and give 0;
  // "abc1000" leaves "abc1", not a number, so 0.
  for (const Case& c :
       std::vector<Case>{{"120500000", 120500}, {"1234", 1}, {"123", 0}, {"", 0}, {"abc1000", 0}}) {
    EXPECT_EQ(ZIVLibraryVersionFromVersionString(c.text), c.version) << c.text;
  }
}

}  // namespace
