/*
 * Tests the settings store ZIVRemoteConfig: construction checks, the default instance's refusals,
 * storing and reloading through the analytics database, and parsing of settings, event rules, data
 * controls, consent and PSM limits. It also covers program loading into event editing, the upload
 * and configuration URLs, the server-side tagging rollout, number parsing and experiment
 * snapshots. RemoteConfigTest builds stores over one persisted config, a lazily opened database
 * and TestServices fakes that each case sets before it makes a store. RemoteConfigExperimentsTest
 * connects a store to an experiments manager and drains the manager's serial queue after each
 * step. ExpectLogged checks a log line's level, code and message.
 */
#include "analytics/config/remote_config.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/experiments/experiments_test_support.h"
#include "analytics/config/remote_config_event_editing.h"
#include "analytics/config/remote_config_event_settings.h"
#include "analytics/config/remote_config_test_support.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/test_support.h"
#include "analytics/foundation/value.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/runtime.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/map_value.h"
#include "analytics/storage/database.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/text.h"

namespace {

using rc_test::Config;
using rc_test::EventRule;

// Most stores here are made with this ID, so messages built with it match the store and are
// applied rather than ignored.
constexpr const char* kAppID = "1:1234:macos:abcd";

// An event-editing runtime that keeps the module creators it is given and loads as told.
class FakeEditing : public ZIVRemoteConfigEventEditing {
 public:
  // succeed fixes the outcome of every loadProgram call made on this instance.
  explicit FakeEditing(bool succeed) : succeed_(succeed) {}
  // Keeps the last creator given for each name, so a test can count the host modules the store
  // registered and call each one.
  void setModuleCreator(APMPModuleCreator creator, const std::string& name) override {
    creators[name] = std::move(creator);
  }
  // Counts every load, whether or not it succeeds, so a test can tell how many load calls one
  // configuration caused.
  bool loadProgram(const APMPBProgram& program, fnd::Error* error) override {
    (void)program;
    ++loads;
    if (succeed_) return true;
    // Fills the caller's error only when one was passed, so a caller that passes none still just
    // gets false.
    if (error) *error = fnd::Error("test.script", 7);
    return false;
  }
  std::map<std::string, APMPModuleCreator> creators;
  // Incremented once for each loadProgram call, successful or not.
  int loads = 0;

 private:
  const bool succeed_;
};

class RemoteConfigTest : public ZIVFoundationTest {
 protected:
  RemoteConfigTest() {
    // Every store this fixture makes shares this persisted config, so an app instance ID set on it
    // is the one that store sees.
    persisted_ = ZIVPersistedConfig::create("com.rivado.measurement.rc", clock_);
  }

  // The analytics database, opened on first use.
  const std::shared_ptr<ZIVDatabase>& database() {
    // Opened once for each test and then reused, so a store made later by Make() reads what an
    // earlier store wrote, and raw SQL edits reach the same file.
    if (!database_) {
      fnd::Error error;
      database_ = ZIVDatabase::initWithDatabaseName(ZIVDatabaseFileName, persisted_, &error,
                                                    {nullptr, clock_});
      EXPECT_TRUE(database_) << error.description();
    }
    return database_;
  }

  ZIVRemoteConfigEnvironment Environment() {
    // The environment is rebuilt on each call, but the info lambda captures this and looks up
    // info_ when it is called, so the current info_ is read for each lookup.
    ZIVRemoteConfigEnvironment environment;
    environment.clock = clock_;
    environment.services = services_;
    environment.infoDictionaryValue = [this](const std::string& key) -> std::optional<fnd::Value> {
      auto it = info_.find(key);
      // A key missing from info_ answers nullopt, which is how a plist entry that was never set
      // looks to the store.
      if (it == info_.end()) return std::nullopt;
      return it->second;
    };
    environment.bundleIdentifier = [] { return std::string("com.example.app"); };
    return environment;
  }
  // A settings store over the fixture's database, loading what the database holds.
  std::shared_ptr<ZIVRemoteConfig> Make() {
    return ZIVRemoteConfig::initWithAppID(kAppID, database(), persisted_,
                                          std::shared_ptr<APMEManager>(), Environment());
  }
  // A settings store without database that applies `config` at once.
  std::shared_ptr<ZIVRemoteConfig> MakeWith(const std::shared_ptr<APMPBMeasurementConfig>& config) {
    return ZIVRemoteConfig::initWithAppID(kAppID, std::shared_ptr<ZIVDatabase>(), config,
                                          persisted_, std::shared_ptr<APMEManager>(),
                                          Environment());
  }

  std::shared_ptr<ZIVPersistedConfig> persisted_;
  std::shared_ptr<ZIVDatabase> database_;
  // Fake engine services that the store queries: tests set internal names, consent status, preview
  // headers, the editing factory and the app version here before they make a store.
  std::shared_ptr<rc_test::TestServices> services_ = std::make_shared<rc_test::TestServices>();
  std::map<std::string, fnd::Value> info_;
};

TEST_F(RemoteConfigTest, CheckedConstructionRefusesMissingAppIDOrDatabase) {
  // An empty app ID yields no store and one level-1 line with code 29000.
  EXPECT_EQ(ZIVRemoteConfig::initWithAppID("", database(), persisted_,
                                           std::shared_ptr<APMEManager>(), Environment()),
            nullptr);
  ExpectLogged(sharedLog_, 1, 29000,
               "Cannot init remote configuration without valid Rivado App ID");
  // This overload takes no persisted config; a null database is refused with code 29001.
  EXPECT_EQ(ZIVRemoteConfig::initWithAppID(kAppID, std::shared_ptr<ZIVDatabase>(),
                                           std::shared_ptr<APMEManager>(), Environment()),
            nullptr);
  ExpectLogged(sharedLog_, 1, 29001, "Cannot init remote configuration without valid database");

  // Cleared so that only the lines from this construction are checked below.
  sharedLog_.clear();
  auto config = Make();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->isDefaultInstance());
  // Version -1 marks a store with no configuration applied. An empty database leaves it at -1 and
  // logs 29017 at level 7.
  EXPECT_EQ(config->version(), -1);
  ExpectLogged(sharedLog_, 7, 29017,
               "Configuration was not found in database. The configuration will be fetched from "
               "the network when necessary");
}

TEST_F(RemoteConfigTest, DefaultInstanceOnlyAnswersDefaults) {
  const auto& config = ZIVRemoteConfig::defaultInstance();
  ASSERT_TRUE(config);
  // Every call returns the same shared instance.
  EXPECT_EQ(config, ZIVRemoteConfig::defaultInstance());
  EXPECT_TRUE(config->isDefaultInstance());
  // 3600 seconds is the default upload interval. It also comes back below after a failed store and
  // after a corrupt reload.
  EXPECT_EQ(config->uploadingInterval(), 3600);

  // Each call on the default instance that writes or reads the database is refused. It answers
  // false, null, 0 or nullopt and logs a level-2 line with its own code.
  EXPECT_FALSE(config->updateMeasurementConfig(Config("")));
  ExpectLogged(sharedLog_, 2, 29002, "Cannot update the default measurement configuration");
  EXPECT_EQ(config->measurementConfigFromDatabase(), nullptr);
  ExpectLogged(sharedLog_, 2, 29015,
               "Cannot retrieve a measurement configuration from the database for the default "
               "instance");
  EXPECT_FALSE(config->isExpired());
  ExpectLogged(sharedLog_, 2, 29007,
               "Cannot fetch the last update timestamp from the default configuration");
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  ExpectLogged(sharedLog_, 2, 29008,
               "Cannot fetch the last configuration update timestamp from the default instance");
  EXPECT_EQ(config->remoteConfigURLWithPlatform("macos", 1, 2), std::nullopt);
  ExpectLogged(sharedLog_, 2, 29021,
               "Cannot create a URL to fetch a configuration with empty app ID");
}

// The event rules read these settings once the engine installs them; the rules' built-in
// defaults are the default instance's.
TEST_F(RemoteConfigTest, EventRulesReadTheInstalledServerSettings) {
  // Clearing the installed settings makes ZIVCurrentEventSettings fall back to the rules' built-in
  // defaults, and these must equal a view over the default instance.
  ZIVSetCurrentEventSettings(nullptr);
  auto builtIn = ZIVCurrentEventSettings();
  auto defaults = ZIVEventSettingsFromRemoteConfig(nullptr);
  EXPECT_EQ(builtIn->maxPublicEventParams(), defaults->maxPublicEventParams());
  EXPECT_EQ(builtIn->maxItemScopedCustomParameters(), defaults->maxItemScopedCustomParameters());
  EXPECT_EQ(builtIn->maxPublicEventParameterValueLength(),
            defaults->maxPublicEventParameterValueLength());
  EXPECT_EQ(builtIn->maxInternalEventParameterValueLength(),
            defaults->maxInternalEventParameterValueLength());

  // Sets the public parameter limit to 30 and the public value length to 120. The internal value
  // length is not sent, so it stays at its default of 256.
  auto config =
      MakeWith(Config(kAppID, {{"measurement.upload.max_public_event_params", "30"},
                               {"measurement.upload.max_event_parameter_value_length", "120"}}));
  ASSERT_NE(config, nullptr);
  ZIVSetCurrentEventSettings(ZIVEventSettingsFromRemoteConfig(config));
  auto settings = ZIVCurrentEventSettings();
  EXPECT_EQ(settings->maxPublicEventParams(), 30);
  EXPECT_EQ(settings->maxPublicEventParameterValueLength(), 120);
  EXPECT_EQ(settings->maxInternalEventParameterValueLength(), 256);
  // Builds a string value made of `length` copies of 'v'.
  auto text = [](size_t length) {
    return fnd::Value(
        std::static_pointer_cast<fnd::Record>(ZIVValue::initWithString(std::string(length, 'v'))));
  };
  // 256 characters fit the internal bound while 121 go past the public bound of 120, so the
  // validators read the installed view rather than fixed limits.
  EXPECT_TRUE(ZIVDataTypeValidator::isValidInternalEventParameterValue(text(256)));
  EXPECT_FALSE(ZIVDataTypeValidator::isValidPublicEventParameterValue(text(121)));
  // Restores the built-in settings so later tests don't see this store's limits.
  ZIVSetCurrentEventSettings(nullptr);
}

TEST_F(RemoteConfigTest, UpdatesAreStoredAndReloadedFromTheDatabase) {
  auto config = Make();
  sharedLog_.clear();
  // A null message is refused at level 5 with 29003.
  EXPECT_FALSE(config->updateMeasurementConfig(nullptr));
  ExpectLogged(sharedLog_, 5, 29003, "Cannot set empty measurement config to database");
  // A message for another app ID is refused at level 2 with 29004.
  EXPECT_FALSE(config->updateMeasurementConfig(Config("another app")));
  ExpectLogged(sharedLog_, 2, 29004,
               "Cannot set measurement config when Rivado App ID does not match");
  // A message that carries no app ID is refused as well.
  EXPECT_FALSE(config->updateMeasurementConfig(Config(std::nullopt)));

  // The interval setting is in milliseconds: 60000 ms becomes an upload interval of 60 seconds.
  auto message = Config(kAppID, {{"measurement.upload.interval", "60000"}});
  // The version is set on the message field directly, and after the update the store reports it.
  NANOSetInt64(message.get(), APMPBMeasurementConfig::kVersion, 42);
  ASSERT_TRUE(config->updateMeasurementConfig(message));
  EXPECT_EQ(config->version(), 42);
  EXPECT_EQ(config->uploadingInterval(), 60);
  ExpectLogged(sharedLog_, 7, 29014, "Successfully parsed a configuration. Version");
  // The parse log carries the version as its only context value.
  EXPECT_EQ(sharedLog_.withCode(29014)[0].contexts, fnd::Array{fnd::Value(42)});
  // The caller's message stays the caller's.
  NANOSetInt64(message.get(), APMPBMeasurementConfig::kVersion, 43);
  EXPECT_EQ(config->version(), 42);

  // A successful update stamps the current wall time as the last update.
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), clock_->wallTime());
  EXPECT_FALSE(config->isExpired());
  // With the default cache time, 3599 elapsed seconds are still fresh and 3600 are expired, so
  // expiry falls between the two.
  clock_->advance(3599);
  EXPECT_FALSE(config->isExpired());
  clock_->advance(1);
  EXPECT_TRUE(config->isExpired());
  // The server sets the cache time (in milliseconds).
  config->cacheValue(fnd::Value("86400000"), "measurement.config.cache_time");
  EXPECT_FALSE(config->isExpired());

  // A new store loads what was saved.
  auto reloaded = Make();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->version(), 42);
  EXPECT_EQ(reloaded->uploadingInterval(), 60);
}

TEST_F(RemoteConfigTest, AStoreFailureWithAnErrorIsReportedAndNothingChanges) {
  // An empty app ID matches a message without one, which the database refuses to store.
  auto config =
      ZIVRemoteConfig::initWithAppID("", database(), std::shared_ptr<APMPBMeasurementConfig>(),
                                     persisted_, std::shared_ptr<APMEManager>(), Environment());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->isDefaultInstance());
  sharedLog_.clear();
  // The message has no app ID, which matches the empty store ID, so it passes the ID check and
  // fails only at storing, with 29005 at level 1.
  EXPECT_FALSE(config->updateMeasurementConfig(
      Config(std::nullopt, {{"measurement.upload.interval", "60000"}})));
  ExpectLogged(sharedLog_, 1, 29005, "Cannot store config into the database");
  // The default interval and the missing configuration show that a failed store applies none of
  // the message.
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_EQ(config->measurementConfig(), nullptr);
}

TEST_F(RemoteConfigTest, ACorruptStoredConfigurationIsLoggedAndDefaultsRemain) {
  ASSERT_TRUE(database()->sqliteStore());
  auto config = Make();
  ASSERT_TRUE(
      config->updateMeasurementConfig(Config(kAppID, {{"measurement.upload.interval", "60000"}})));
  // Overwrites the stored bytes with a two-byte blob that cannot be read back as a configuration.
  ASSERT_TRUE(database()->sqliteStore()->executeSQL(
      "UPDATE app_metadata SET remote_config_data = X'FFFF'"));
  sharedLog_.clear();
  auto reloaded = Make();
  ASSERT_TRUE(reloaded);
  // The reload logs exactly one 29016 line and starts from defaults: interval 3600 and version -1.
  EXPECT_EQ(sharedLog_.withCode(29016).size(), 1u);
  EXPECT_EQ(reloaded->uploadingInterval(), 3600);
  EXPECT_EQ(reloaded->version(), -1);
}

// Bytes stored as an earlier build stored them, without the bound on served bytes, are read back
// only within it: a million empty settings are refused unread at start-up, with a line that is
// said aloud, the defaults remain, and the stored bytes stay. Nor can such bytes be stored again.
TEST_F(RemoteConfigTest, AStoredConfigurationOverTheFieldBoundIsRefusedUnreadAndStays) {
  ASSERT_TRUE(database()->sqliteStore());
  auto config = Make();
  ASSERT_TRUE(
      config->updateMeasurementConfig(Config(kAppID, {{"measurement.upload.interval", "60000"}})));
  // hostile starts as a valid encoded message.
  fnd::Data hostile = *Config(kAppID, {{"measurement.upload.interval", "60000"}})->protoBuffer();
  // Each appended two-byte pair is one empty setting, so the message grows by two million bytes
  // and a million fields.
  for (int i = 0; i < 1000000; ++i) hostile.insert(hostile.end(), {0x22, 0x00});
  fnd::Error error;
  // The database's own write path refuses these bytes with kConfigOverFieldBound, so the test
  // plants them with raw SQL below.
  EXPECT_FALSE(database()->updateRemoteConfig(hostile, &error));
  EXPECT_EQ(error.code(), ZIVDatabase::kConfigOverFieldBound);
  // Spells each byte as two hex digits, high nibble first, forming an SQL blob literal that stores
  // the bytes unchanged.
  static const char kHex[] = "0123456789ABCDEF";
  std::string sql = "UPDATE app_metadata SET remote_config_data = X'";
  for (uint8_t byte : hostile) sql += {kHex[byte >> 4], kHex[byte & 15]};
  ASSERT_TRUE(database()->sqliteStore()->executeSQL(sql + "'"));

  sharedLog_.clear();
  auto reloaded = Make();
  ASSERT_TRUE(reloaded);
  const auto lines = sharedLog_.withCode(29016);
  ASSERT_EQ(lines.size(), 1u);
  // The refusal is logged once, at the monitored-error level.
  EXPECT_EQ(lines[0].level, static_cast<int64_t>(ZIVLogLevel::kMonitoredError));
  // The bound is 16384 plus one field for every 16 bytes. For about 2,000,000 bytes that is
  // roughly 141,000 fields, far fewer than the million added, so the bytes are refused before they
  // are parsed.
  EXPECT_NE(lines[0].contexts.at(0).description().find(
                "more than " + std::to_string(16384 + hostile.size() / 16) + " fields in " +
                std::to_string(hostile.size()) + " bytes"),
            std::string::npos)
      << lines[0].contexts.at(0).description();
  EXPECT_EQ(reloaded->uploadingInterval(), 3600);
  // The stored blob keeps its full length, so a refused load neither rewrites nor clears what the
  // database holds.
  auto length = database()->sqliteStore()->numberForQuery(
      "SELECT length(remote_config_data) FROM app_metadata", {});
  ASSERT_TRUE(length);
  EXPECT_EQ(length->asInt(), static_cast<int64_t>(hostile.size()));
}

TEST_F(RemoteConfigTest, ParsingFillsSettingsRulesControlsConsentAndPSMLimits) {
  // Maps the public name in_app_purchase to the internal _iap, which is the key its rule is stored
  // under.
  services_->internalNames = {{"in_app_purchase", "_iap"}};
  // The setting with an empty name and the setting with an empty value are each skipped with a
  // 29019 line; email prefix 12 is checked later against the PSM message.
  auto message = Config(kAppID, {{"measurement.upload.max_bundles", "7"},
                                 {"", "skipped"},
                                 {"measurement.no_value", ""},
                                 {"measurement.psm_prefix_email", "12"}});
  // Each rule is name, blocklisted, custom conversion and sampling rate: in_app_purchase is
  // blocked, the empty name is refused with 29013, and custom is a conversion sampled at 10.
  rc_test::SetEventRules(message.get(), {{"in_app_purchase", true, std::nullopt, std::nullopt},
                                         {"", true, std::nullopt, std::nullopt},
                                         {"custom", std::nullopt, true, 10}});
  rc_test::SetDataControls(message.get(), {"limit_ads", "no_share"});

  auto consent = APMPBConsentConfig::initWithBuffer(nullptr);
  // Builds one consent entry record from a type and a status.
  auto defaultEntry = [](int32_t type, int32_t status) {
    auto entry = APMPBConsentDefaultEntry::initWithBuffer(nullptr);
    NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentType, type);
    NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentStatus, status);
    return rc_test::Record(entry);
  };
  auto delegation = [](int32_t type, int32_t delegated) {
    auto entry = APMPBConsentDelegationEntry::initWithBuffer(nullptr);
    NANOSetInt32(entry.get(), APMPBConsentDelegationEntry::kConsentType, type);
    NANOSetInt32(entry.get(), APMPBConsentDelegationEntry::kDelegatedType, delegated);
    return rc_test::Record(entry);
  };
  // Only pairs the parser knows become entries: per the expectations below, (1,1) and (3,2)
  // survive as ad_storage granted and ad_user_data denied, while type 9 and status 3 are dropped.
  fnd::Array defaults{defaultEntry(1, 1), defaultEntry(3, 2), defaultEntry(9, 1),
                      defaultEntry(2, 3)};
  // Delegation (3,1) becomes ad_user_data delegated to ad_storage; (4,0) leaves no entry.
  fnd::Array delegations{delegation(3, 1), delegation(4, 0)};
  // The regional entry (4,2) becomes ad_personalization denied.
  fnd::Array regional{defaultEntry(4, 2)};
  auto service = APMPBCorePlatformServiceEntry::initWithBuffer(nullptr);
  NANOSetString(service.get(), APMPBCorePlatformServiceEntry::kService, fnd::Value("search"));
  auto emptyService = APMPBCorePlatformServiceEntry::initWithBuffer(nullptr);
  // The service entry with no name is dropped, which leaves only search.
  fnd::Array services{rc_test::Record(service), rc_test::Record(emptyService)};
  NANOSetArray(consent.get(), APMPBConsentConfig::kConsentDefaults, &defaults);
  NANOSetArray(consent.get(), APMPBConsentConfig::kConsentDelegations, &delegations);
  NANOSetArray(consent.get(), APMPBConsentConfig::kCorePlatformServices, &services);
  NANOSetArray(consent.get(), APMPBConsentConfig::kRegionalDefaults, &regional);
  // False here overrides the DMA default of true, which only reset() brings back, as shown at the
  // end of this test.
  NANOSetBool(consent.get(), APMPBConsentConfig::kDmaRegion, false);
  NANOSetMessage(message.get(), APMPBMeasurementConfig::kConsentConfig, consent.get());

  auto psm = APMPBPsmSetting::initWithBuffer(nullptr);
  // The PSM message sets the phone prefix and the sign-in delay; the email prefix comes only from
  // the setting.
  NANOSetInt32(psm.get(), APMPBPsmSetting::kLPhoneFirstOpen, 99);
  NANOSetInt32(psm.get(), APMPBPsmSetting::kMaxSignInDelayDays, 1);
  NANOSetMessage(message.get(), APMPBMeasurementConfig::kPsmSetting, psm.get());

  auto config = MakeWith(message);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 7);
  // Two 29019 lines, one for each setting that was skipped above.
  EXPECT_EQ(sharedLog_.withCode(29019).size(), 2u);
  EXPECT_EQ(sharedLog_.withCode(29019)[0].message, "Cannot cache empty configuration value");
  ExpectLogged(sharedLog_, 5, 29013,
               "Cannot cache event configuration with an empty configuration name");

  // Rules are kept under the internal name of a public name.
  EXPECT_TRUE(config->eventConfigWithName("_iap"));
  EXPECT_FALSE(config->eventConfigWithName("in_app_purchase"));
  EXPECT_TRUE(config->isEventBlocklisted("_iap"));
  EXPECT_TRUE(config->isEventCustomConversion("custom"));
  EXPECT_EQ(config->samplingRateForEvent("custom"), 10);

  EXPECT_EQ(config->dataControls(), (std::vector<std::string>{"limit_ads", "no_share"}));
  EXPECT_FALSE(config->isDMARegion());
  EXPECT_EQ(config->consentDefaults(),
            (fnd::Dictionary{{"ad_storage", "granted"}, {"ad_user_data", "denied"}}));
  EXPECT_EQ(config->consentDelegations(), (fnd::Dictionary{{"ad_user_data", "ad_storage"}}));
  EXPECT_EQ(config->regionalDefaults(), (fnd::Dictionary{{"ad_personalization", "denied"}}));
  EXPECT_EQ(config->corePlatformServices(), (std::set<std::string>{"search"}));

  // PSM limits from the configuration win over settings and are not bounded.
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 12);
  EXPECT_EQ(config->hashPrefixBitLengthPhone(), 99);
  EXPECT_EQ(config->maxSignInDelayInDays(), 1);

  // A configuration for another app changes nothing, silently.
  sharedLog_.clear();
  config->parseRemoteConfigFromMeasurementConfig(Config("other", {}));
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 7);
  EXPECT_TRUE(sharedLog_.entries().empty());
  // None at all is refused.
  config->parseRemoteConfigFromMeasurementConfig(nullptr);
  ExpectLogged(sharedLog_, 2, 29012, "Cannot parse empty measurement config. Using default values");
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 7);

  // An empty settings list for this app clears everything it refills.
  config->parseRemoteConfigFromMeasurementConfig(Config(kAppID, {}));
  // 100 is the default bundle limit, which replaces the 7 set before.
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 100);
  EXPECT_FALSE(config->eventConfigWithName("_iap"));
  EXPECT_TRUE(config->dataControls().empty());
  EXPECT_TRUE(config->consentDefaults().empty());
  EXPECT_TRUE(config->corePlatformServices().empty());
  EXPECT_FALSE(config->isDMARegion()) << "kept without a consent configuration";
  // Once the PSM message is gone, the phone prefix returns to its default of 11.
  EXPECT_EQ(config->hashPrefixBitLengthPhone(), 11);

  // reset goes further than an empty configuration: DMA region goes back to true, and the
  // configuration and version are dropped.
  config->reset();
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_EQ(config->measurementConfig(), nullptr);
  EXPECT_EQ(config->version(), -1);
}

TEST_F(RemoteConfigTest, EventRulesAndSamplingRates) {
  auto message = Config(kAppID, {{"measurement.upload.blacklist_public", "1"}});
  struct Rate {
    int32_t sent;
    int32_t answered;
  } rates[] = {{0, 1}, {1, 1}, {2, 2}, {100, 100}, {65535, 65535}, {65536, 1}, {-5, 1}};
  std::vector<EventRule> rules;
  for (const Rate& r : rates) {
    // These rules carry a sampling rate and nothing else, so only eventHasSamplingRate and
    // samplingRateForEvent change for them.
    rules.push_back({"rate_" + std::to_string(r.sent), std::nullopt, std::nullopt, r.sent});
  }
  // An explicit false for both flags with no rate: a rule can exist without giving the name a
  // sampling rate.
  rules.push_back({"_internal", false, false, std::nullopt});
  rules.push_back({"public_allowed", false, std::nullopt, std::nullopt});
  rc_test::SetEventRules(message.get(), rules);
  auto config = MakeWith(message);

  for (const Rate& r : rates) {
    std::string name = "rate_" + std::to_string(r.sent);
    EXPECT_TRUE(config->eventHasSamplingRate(name)) << name;
    EXPECT_EQ(config->samplingRateForEvent(name), r.answered) << name;
  }
  // A name with no rule is sampled at 1.
  EXPECT_EQ(config->samplingRateForEvent("no_rule"), 1);
  EXPECT_FALSE(config->eventHasSamplingRate("_internal"));
  EXPECT_FALSE(config->isEventCustomConversion("_internal"));

  // Without a rule that blocks it, the public or internal switch decides.
  EXPECT_TRUE(config->isEventBlocklisted("public_allowed"));
  // With blacklist_public set to 1, every public name that no rule blocks is blocked, even one
  // whose rule says false. _internal is judged by blacklist_internal, which is off until it is
  // cached below.
  EXPECT_TRUE(config->isEventBlocklisted("no_rule"));
  EXPECT_FALSE(config->isEventBlocklisted("_internal"));
  config->cacheValue(fnd::Value("1"), "measurement.upload.blacklist_internal");
  EXPECT_TRUE(config->isEventBlocklisted("_internal"));

  sharedLog_.clear();
  // An empty name is refused at level 5 before any lookup.
  EXPECT_FALSE(config->eventConfigWithName(""));
  ExpectLogged(sharedLog_, 5, 29006, "Cannot find event config with empty event name");
}

TEST_F(RemoteConfigTest, ProgramsStartEventEditingWithTheHostModules) {
  std::shared_ptr<FakeEditing> editing;
  // The factory records the runtime it makes, so the test can inspect what the store registered on
  // it and loaded into it.
  services_->editingFactory = [&editing] {
    editing = std::make_shared<FakeEditing>(true);
    return editing;
  };
  services_->appVersion = "2.1";
  auto message = Config(kAppID, {{"measurement.upload.retry_count", "9"}});
  // Two empty programs, which the fake accepts whatever their content.
  fnd::Array programs{rc_test::Record(APMPBProgram::initWithBuffer(nullptr)),
                      rc_test::Record(APMPBProgram::initWithBuffer(nullptr))};
  NANOSetArray(message.get(), APMPBMeasurementConfig::kPrograms, &programs);
  auto config = MakeWith(message);
  ASSERT_TRUE(editing);
  // The store keeps the runtime it made. Both programs go to that one runtime in a single load,
  // and the 29027 line carries the program count, 2.
  EXPECT_EQ(config->eventEditing(), editing);
  EXPECT_EQ(editing->loads, 1);
  ExpectLogged(sharedLog_, 7, 29027, "Loading Event Modification and Creation programs");
  EXPECT_EQ(sharedLog_.withCode(29027)[0].contexts, fnd::Array{fnd::Value(2)});

  // Three host modules are registered: internal.remoteConfig, internal.appMetadata and
  // internal.logger.
  ASSERT_EQ(editing->creators.size(), 3u);
  // A runtime scope in which to call the host modules' functions.
  APMPRuntime runtime;
  APMPScopeRef scope = runtime.getRunScope();
  APMPError error;

  // internal.remoteConfig reads the settings cache: strings as sent, numbers as text.
  auto store =
      std::dynamic_pointer_cast<APMPFunctionValue>(editing->creators.at("internal.remoteConfig")());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->functionName(), u"internal.remoteConfig");
  auto getValue =
      std::dynamic_pointer_cast<APMPFunctionValue>(store->valueForProperty(u"getValue"));
  ASSERT_TRUE(getValue);
  // Calls getValue(key, "fallback"), fails the test if the call reports an error, and returns the
  // answer as UTF-8.
  auto lookup = [&](const std::string& key) {
    APMPValueRef answer = getValue->invokeWithArguments(
        {APMPStringValue::stringWithUTF8(key), APMPStringValue::stringWithUTF8("fallback")}, scope,
        &error);
    EXPECT_FALSE(error);
    return fnd::FromUTF16(answer->stringValueOrError(&error));
  };
  // Before and after uploadingRetryCount caches the value as a number, getValue answers the text
  // 9.
  EXPECT_EQ(lookup("measurement.upload.retry_count"), "9");
  EXPECT_EQ(config->uploadingRetryCount(), 9);  // Now cached as a number.
  EXPECT_EQ(lookup("measurement.upload.retry_count"), "9");
  EXPECT_EQ(config->uploadingInterval(), 3600);
  // The default interval is answered as the text 3600; a key that has no value answers the
  // caller's fallback.
  EXPECT_EQ(lookup("measurement.upload.interval"), "3600");
  EXPECT_EQ(lookup("measurement.unknown"), "fallback");

  // internal.appMetadata describes the application.
  auto provider =
      std::dynamic_pointer_cast<APMPFunctionValue>(editing->creators.at("internal.appMetadata")());
  ASSERT_TRUE(provider);
  auto metadata =
      std::dynamic_pointer_cast<APMPMapValue>(provider->invokeWithArguments({}, scope, &error));
  ASSERT_TRUE(metadata);
  auto text = [&](const char16_t* name) {
    return fnd::FromUTF16(metadata->valueForProperty(name)->stringValueOrError(&error));
  };
  // The platform, the bundle identifier from the environment and the app version from services
  // describe the application.
  EXPECT_EQ(text(u"platform"), "macos");
  EXPECT_EQ(text(u"package_name"), "com.example.app");
  EXPECT_EQ(text(u"zuz_version"), "120500");
  EXPECT_EQ(text(u"app_version"), "2.1");

  auto logger =
      std::dynamic_pointer_cast<APMPFunctionValue>(editing->creators.at("internal.logger")());
  ASSERT_TRUE(logger);
  // The logger module is only checked for a log property, not called.
  EXPECT_TRUE(logger->hasProperty(u"log"));

  // A configuration without programs keeps the runtime.
  config->parseRemoteConfigFromMeasurementConfig(Config(kAppID, {}));
  // The runtime made for the first configuration is still in place.
  EXPECT_EQ(config->eventEditing(), editing);
}

TEST_F(RemoteConfigTest, AProgramThatFailsToLoadLeavesControlsAndConsentAsTheyWere) {
  // The first configuration sets data controls to kept and one consent default, so the test can
  // see whether a failed second parse overwrites them.
  auto first = Config(kAppID, {});
  rc_test::SetDataControls(first.get(), {"kept"});
  auto consent = APMPBConsentConfig::initWithBuffer(nullptr);
  auto entry = APMPBConsentDefaultEntry::initWithBuffer(nullptr);
  NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentType, 2);
  NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentStatus, 2);
  fnd::Array defaults{rc_test::Record(entry)};
  NANOSetArray(consent.get(), APMPBConsentConfig::kConsentDefaults, &defaults);
  NANOSetMessage(first.get(), APMPBMeasurementConfig::kConsentConfig, consent.get());
  auto config = MakeWith(first);
  ASSERT_EQ(config->dataControls(), std::vector<std::string>{"kept"});

  struct Case {
    const char* name;
    bool haveRuntime;
    bool loads;
  } cases[] = {{"no runtime can be made", false, false}, {"the program fails", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_->editingFactory = [&c]() -> std::shared_ptr<ZIVRemoteConfigEventEditing> {
      if (!c.haveRuntime) return nullptr;
      return std::make_shared<FakeEditing>(c.loads);
    };
    auto second = Config(kAppID, {{"measurement.upload.retry_count", "9"}});
    rc_test::SetDataControls(second.get(), {"new"});
    // A single empty program is enough to reach the runtime step.
    fnd::Array programs{rc_test::Record(APMPBProgram::initWithBuffer(nullptr))};
    NANOSetArray(second.get(), APMPBMeasurementConfig::kPrograms, &programs);
    sharedLog_.clear();
    config->parseRemoteConfigFromMeasurementConfig(second);
    // Either failure logs 29026 at level 1 and leaves the store without event editing.
    ExpectLogged(sharedLog_, 1, 29026, "Failed to initiate event editing instance");
    EXPECT_EQ(config->eventEditing(), nullptr);
    // Settings before the programs are applied; what follows them is not.
    EXPECT_EQ(config->uploadingRetryCount(), 9);
    EXPECT_EQ(config->dataControls(), std::vector<std::string>{"kept"});
    // The earlier consent default stays: type 2 with status 2 reads back as analytics_storage
    // denied.
    EXPECT_EQ(config->consentDefaults(), (fnd::Dictionary{{"analytics_storage", "denied"}}));
  }
}

TEST_F(RemoteConfigTest, TheScriptingRuntimeLoadsProgramsOrRefusesThem) {
  // Builds one runtime entity of the given type that holds the string text.
  auto entity = [](int32_t type) {
    auto node = APMPBRuntimeEntity::initWithBuffer(nullptr);
    NANOSetInt32(node.get(), APMPBRuntimeEntity::kType, type);
    NANOSetString(node.get(), APMPBRuntimeEntity::kStringValue, fnd::Value("text"));
    return rc_test::Record(node);
  };
  // The data controls carry the entity type, so whether they change shows whether parsing got past
  // the programs.
  auto withProgram = [](int32_t type, const fnd::Value& node) {
    auto message = Config(kAppID, {});
    rc_test::SetDataControls(message.get(), {std::to_string(type)});
    auto program = APMPBProgram::initWithBuffer(nullptr);
    fnd::Array entities{node};
    NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
    fnd::Array programs{rc_test::Record(program)};
    NANOSetArray(message.get(), APMPBMeasurementConfig::kPrograms, &programs);
    return message;
  };
  // A string literal is a valid program.
  auto config = MakeWith(withProgram(1, entity(1)));
  auto editing = std::dynamic_pointer_cast<ZIVScriptEventEditing>(config->eventEditing());
  ASSERT_TRUE(editing);
  // One 29027 line shows the program was loaded.
  EXPECT_EQ(sharedLog_.withCode(29027).size(), 1u);
  // The parse went past the programs, so the data controls were replaced.
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"1"});

  // An entity of no known type cannot run.
  config->parseRemoteConfigFromMeasurementConfig(withProgram(99, entity(99)));
  ASSERT_EQ(sharedLog_.withCode(29026).size(), 1u);
  EXPECT_EQ(sharedLog_.withCode(29026)[0].level, 1);
  ASSERT_EQ(sharedLog_.withCode(29026)[0].contexts.size(), 1u);
  // The single context is the runtime's load error, which can be read back as an error.
  EXPECT_TRUE(ZIVErrorFromContext(sharedLog_.withCode(29026)[0].contexts[0]));
  EXPECT_EQ(config->eventEditing(), nullptr);
  // The data controls stay at 1 rather than 99, because they come after the programs and parsing
  // stopped at the failed load.
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"1"});
}

// The bytes of `depth` program-tree entries nested in each other, each a statement "Add" whose
// last argument is the next one; the innermost is the number 1.
fnd::Data NestedAdds(int depth) {
  // For depth 3 the loop gives (Add 1 (Add 1 1)); depth 1 leaves only 1.
  std::string text = "1";
  for (int i = 1; i < depth; ++i) text = "(Add 1 " + text + ")";
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array entities;
  // script_test::Program turns the text into program-tree entities, and each one is wrapped as a
  // record for the array field.
  for (const auto& entity : script_test::Program(text)) entities.push_back(rc_test::Record(entity));
  NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
  // If encoding fails the result is empty bytes, so the test does not stop here.
  return program->protoBuffer().value_or(fnd::Data());
}

// A length-delimited field: `tag` (one byte) and `body`.
fnd::Data WithTag(uint8_t tag, const fnd::Data& body) {
  fnd::Data out = {tag};
  // The length is written as a varint, so a body longer than 127 bytes needs more than one length
  // byte.
  APMPAppendVarint(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A Program of `depth` entities nested in each other, written on the wire as a server may send it
// (the encoder here refuses a tree deeper than the decoder takes).
fnd::Data NestedOnTheWire(int depth) {
  fnd::Data entity = {0x08, 0x02};  // A number.
  // Building from the inside out means each child is complete before its length is written, so
  // every length prefix is exact; depth levels need depth minus one wraps.
  for (int level = 1; level < depth; ++level) {
    fnd::Data outer = {0x08, 0x04};  // A statement holding it.
    const fnd::Data child = WithTag(0x12, entity);
    outer.insert(outer.end(), child.begin(), child.end());
    entity = std::move(outer);
  }
  // The outermost entity becomes the program's entities field.
  return WithTag(0x0a, entity);
}

// A configuration's programs are decoded apart from the rest: one as deep as the runtime takes
// decodes and loads; one that cannot be decoded is refused as one that fails to load (29026): the
// settings before it apply, the data controls after it keep an earlier configuration's.
TEST_F(RemoteConfigTest, AProgramThatCannotBeDecodedCostsOnlyTheEventEditing) {
  auto base = Config(kAppID, {{"measurement.upload.retry_count", "9"}});
  rc_test::SetDataControls(base.get(), {"new"});
  // The encoded base, with no programs, to which each case appends its own program field.
  const fnd::Data rest = *base->protoBuffer();
  auto withProgram = [&](const fnd::Data& program) {
    // Appends the program as a length-delimited field with tag 0x4a after the base fields.
    fnd::Data bytes = rest;
    const fnd::Data field = WithTag(0x4a, program);
    bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
  };
  // 150 levels: more than the other messages may nest, within what the runtime takes.
  ZIVMeasurementConfigDecoding deep = ZIVDecodeMeasurementConfig(withProgram(NestedAdds(150)));
  ASSERT_NE(deep.config, nullptr);
  // 150 levels decode, so the flag stays clear.
  EXPECT_FALSE(deep.programsUnreadable);
  auto config = Make();
  // The unreadable flag travels with the decoded message into the update.
  ASSERT_TRUE(config->updateMeasurementConfig(deep.config, deep.programsUnreadable));
  EXPECT_NE(std::dynamic_pointer_cast<ZIVScriptEventEditing>(config->eventEditing()), nullptr);
  EXPECT_EQ(sharedLog_.withCode(29026).size(), 0u);
  // Stored and read back as it came.
  auto stored = config->measurementConfigFromDatabase();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->protoBuffer(), deep.config->protoBuffer());

  // earlier is a configuration whose program loads and whose data controls read earlier. It is
  // applied before each bad case so the test can see what a failure keeps.
  auto earlierMessage = Config(kAppID, {});
  rc_test::SetDataControls(earlierMessage.get(), {"earlier"});
  fnd::Data earlierBytes = *earlierMessage->protoBuffer();
  const fnd::Data earlierProgram = WithTag(0x4a, NestedAdds(150));
  earlierBytes.insert(earlierBytes.end(), earlierProgram.begin(), earlierProgram.end());
  const std::shared_ptr<APMPBMeasurementConfig> earlier =
      ZIVDecodeMeasurementConfig(earlierBytes).config;
  ASSERT_NE(earlier, nullptr);

  struct Case {
    const char* what;
    fnd::Data program;
  };
  // Dropping the last two bytes cuts the program short.
  fnd::Data truncated = NestedAdds(3);
  truncated.resize(truncated.size() - 2);
  const Case cases[] = {
      {"nested deeper than the runtime takes", NestedOnTheWire(kNanoMaxProgramNestingDepth + 1)},
      {"a truncated program", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZIVMeasurementConfigDecoding decoding = ZIVDecodeMeasurementConfig(withProgram(c.program));
    ASSERT_NE(decoding.config, nullptr);
    // The rest of the message still decodes: the programs are dropped and the flag is set.
    EXPECT_TRUE(decoding.programsUnreadable);
    auto programs = NANOGetArray(decoding.config.get(), APMPBMeasurementConfig::kPrograms,
                                 &APMPBProgram::messageClass());
    EXPECT_TRUE(!programs || programs->empty());
    // Over an earlier configuration with a program that loaded.
    auto fresh = Make();
    fresh->parseRemoteConfigFromMeasurementConfig(earlier);
    ASSERT_NE(fresh->eventEditing(), nullptr);
    ASSERT_EQ(fresh->dataControls(), std::vector<std::string>{"earlier"});
    sharedLog_.clear();
    // The update as a whole succeeds even though event editing is torn down.
    ASSERT_TRUE(fresh->updateMeasurementConfig(decoding.config, decoding.programsUnreadable));
    ExpectLogged(sharedLog_, 1, 29026, "Failed to initiate event editing instance");
    EXPECT_EQ(fresh->eventEditing(), nullptr);
    EXPECT_EQ(fresh->uploadingRetryCount(), 9);
    EXPECT_EQ(fresh->dataControls(), std::vector<std::string>{"earlier"});
  }
  // A configuration whose other fields are broken is still refused as a whole.
  fnd::Data broken = withProgram(NestedAdds(3));
  // A lone tag byte with no length cuts short a field outside the programs, so the whole decode
  // fails.
  broken.push_back(0x12);
  EXPECT_EQ(ZIVDecodeMeasurementConfig(broken).config, nullptr);
}

TEST_F(RemoteConfigTest, UploadURLFollowsSubdomainAndConsentStatus) {
  struct Case {
    const char* subdomain;
    int64_t consentStatus;
    std::string expected;
  } cases[] = {
      {nullptr, 0, "https://measurement.quellmark.example/a"},
      {"eu", 0, "https://eu.measurement.quellmark.example/a"},
      {"a.b-c", 0, "https://a.b-c.measurement.quellmark.example/a"},
      {nullptr, 3, "https://analytics.quellmark.example/a"},
      {"eu", 3, "https://eu.analytics.quellmark.example/a"},
      // Texts that would move the upload to another host are not used.
      {"other.example/x?", 0, "https://measurement.quellmark.example/a"},
      {"user@host", 0, "https://measurement.quellmark.example/a"},
      {".", 0, "https://measurement.quellmark.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdomain ? c.subdomain : "none");
    auto message = Config(kAppID, {});
    if (c.subdomain) {
      NANOSetString(message.get(), APMPBMeasurementConfig::kUploadSubdomain,
                    fnd::Value(c.subdomain));
    }
    // Set before the store is made; the URL below is built with this status.
    services_->consentStatus = c.consentStatus;
    auto config = MakeWith(message);
    // uploadSubdomain returns the text as it was sent, even text that the URL does not use.
    EXPECT_EQ(config->uploadSubdomain(),
              c.subdomain ? std::optional<std::string>(c.subdomain) : std::nullopt);
    EXPECT_EQ(config->uploadURL(), c.expected);
  }
}

TEST_F(RemoteConfigTest, ConfigurationURLCarriesTheEncodedAppIDAndVersions) {
  auto config = MakeWith(Config(kAppID));
  // The second argument fills zuz_version and the third fills runtime_version.
  EXPECT_EQ(config->remoteConfigURLWithPlatform("macos", 120500, 0),
            "https://measurement.quellmark.example/config/app/1:1234:macos:abcd?platform=macos&"
            "runtime_version=0&zuz_version=120500");
  // A missing platform gives no URL and logs 29010 at level 2.
  EXPECT_EQ(config->remoteConfigURLWithPlatform(std::nullopt, 1, 2), std::nullopt);
  ExpectLogged(sharedLog_, 2, 29010,
               "Cannot create a URL to fetch a configuration with empty platform");

  // The app ID and the platform are percent-encoded as UTF-8 bytes: space becomes %20, slash %2F,
  // ? %3F, # %23 and é %C3%A9, so neither can split the path or the query.
  auto odd = ZIVRemoteConfig::initWithAppID("a b/c?d#é", std::shared_ptr<ZIVDatabase>(),
                                            Config("a b/c?d#é"), persisted_,
                                            std::shared_ptr<APMEManager>(), Environment());
  EXPECT_EQ(odd->remoteConfigURLWithPlatform("mac os", 1, 2),
            "https://measurement.quellmark.example/config/app/a%20b%2Fc%3Fd%23%C3%A9?"
            "platform=mac%20os&runtime_version=2&zuz_version=1");
}

TEST_F(RemoteConfigTest, ServerSideTaggingNeedsSettingPlistURLAndRollout) {
  persisted_->setAppInstanceID(std::string("instance-1"));
  struct Case {
    const char* name;
    bool setting;
    std::optional<fnd::Value> plist;
    const char* url;
    std::optional<int32_t> percentage;
    bool preview;
    bool enabled;
  } cases[] = {
      {"all there", true, fnd::Value(true), "https://tag.example/x", 100, false, true},
      {"setting off", false, fnd::Value(true), "https://tag.example/x", 100, false, false},
      {"plist missing", true, std::nullopt, "https://tag.example/x", 100, false, false},
      {"plist false", true, fnd::Value(false), "https://tag.example/x", 100, false, false},
      {"plist a string", true, fnd::Value("YES"), "https://tag.example/x", 100, false, false},
      {"plist a number", true, fnd::Value(1), "https://tag.example/x", 100, false, true},
      {"no url", true, fnd::Value(true), "", 100, false, false},
      {"nobody rolled out", true, fnd::Value(true), "https://tag.example/x", 0, false, false},
      {"no rollout sent", true, fnd::Value(true), "https://tag.example/x", std::nullopt, false,
       false},
      {"negative rollout", true, fnd::Value(true), "https://tag.example/x", -1, false, false},
      {"preview headers", true, fnd::Value(true), "https://tag.example/x", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info_.clear();
    // A case without a plist value leaves the key out, not set to false.
    if (c.plist) info_["RIVADO_ANALYTICS_SGTM_UPLOAD_ENABLED"] = *c.plist;
    services_->previewHeaders =
        c.preview ? std::optional<fnd::Dictionary>(fnd::Dictionary{{"X-Preview", "1"}})
                  : std::nullopt;
    auto message = Config(kAppID, {{"measurement.sgtm_upload_enabled", c.setting ? "1" : "0"}});
    // The arguments are URL, server info, regional part and rollout percentage.
    rc_test::SetSGTM(message.get(), c.url, "", "", c.percentage);
    EXPECT_EQ(MakeWith(message)->SGTMUploadEnabled(), c.enabled);
  }

  // A partial rollout keeps an installation on one side, and splits installations.
  info_["RIVADO_ANALYTICS_SGTM_UPLOAD_ENABLED"] = fnd::Value(true);
  services_->previewHeaders.reset();
  auto message = Config(kAppID, {});
  rc_test::SetSGTM(message.get(), "https://tag.example/x", "", "", 50);
  auto config = MakeWith(message);
  int enabled = 0;
  // Each of 200 instance IDs gives the same answer twice, and at 50 percent some but not all are
  // enabled.
  for (int i = 0; i < 200; ++i) {
    persisted_->setAppInstanceID("instance-" + std::to_string(i));
    bool first = config->SGTMUploadEnabled();
    EXPECT_EQ(config->SGTMUploadEnabled(), first);
    enabled += first ? 1 : 0;
  }
  EXPECT_GT(enabled, 0);
  EXPECT_LT(enabled, 200);
  // Without an app instance ID only a full rollout passes.
  persisted_->setAppInstanceID(std::nullopt);
  EXPECT_FALSE(config->SGTMUploadEnabled());
}

TEST_F(RemoteConfigTest, ServerSideTaggingRolloutBoundaries) {
  // An installation falls in one of 100 buckets and is in a rollout of p percent when its bucket
  // is below p: 0 reaches nobody, 100 everybody, 1 only bucket 0, 99 everybody but bucket 99.
  info_["RIVADO_ANALYTICS_SGTM_UPLOAD_ENABLED"] = fnd::Value(true);
  const int32_t percentages[] = {0, 1, 50, 99, 100};
  std::vector<std::shared_ptr<ZIVRemoteConfig>> configs;
  for (int32_t p : percentages) {
    auto message = Config(kAppID, {});
    rc_test::SetSGTM(message.get(), "https://tag.example/x", "", "", p);
    // One store for each percentage; all of them read the same persisted instance ID.
    configs.push_back(MakeWith(message));
  }
  int atOne = 0, belowHundredAtNinetyNine = 0;
  for (int i = 0; i < 1000; ++i) {
    persisted_->setAppInstanceID("installation-" + std::to_string(i));
    bool previous = false;
    for (size_t k = 0; k < configs.size(); ++k) {
      const bool enabled = configs[k]->SGTMUploadEnabled();
      // The percentages rise, so an installation enabled at one must stay enabled at every larger
      // one, which a bucket-below-p test guarantees.
      EXPECT_TRUE(enabled || !previous) << i << " leaves the rollout as it grows";
      previous = enabled;
      if (percentages[k] == 0) {
        EXPECT_FALSE(enabled) << i;
      }
      if (percentages[k] == 100) {
        EXPECT_TRUE(enabled) << i;
      }
      // Counts installations at the two edge buckets; the checks after the loop need these counts.
      if (percentages[k] == 1 && enabled) ++atOne;
      if (percentages[k] == 99 && !enabled) ++belowHundredAtNinetyNine;
    }
  }
  // Both edge buckets are populated, so the edges above were really tried.
  EXPECT_GT(atOne, 0);
  EXPECT_GT(belowHundredAtNinetyNine, 0);
}

TEST_F(RemoteConfigTest, ServerSideTaggingURLAndHeaders) {
  struct Case {
    const char* name;
    bool hasSetting;
    const char* url;
    const char* part;
    const char* info;
    int64_t consentStatus;
    std::optional<std::string> expectedURL;
    std::optional<std::string> expectedInfo;
  } cases[] = {
      {"none", false, "", "", "", 0, std::nullopt, std::nullopt},
      {"url", true, "https://tag.example/a", "", "srv", 0, "https://tag.example/a", "srv"},
      {"part ignored", true, "https://tag.example/a", "https://eu.tag.example/a", "", 0,
       "https://tag.example/a", std::nullopt},
      {"part with status 3", true, "https://tag.example/a", "https://eu.tag.example/a", "", 3,
       "https://eu.tag.example/a", std::nullopt},
      {"part not a URL", true, "https://tag.example/a", "eu/a", "", 3, "https://tag.example/a",
       std::nullopt},
      {"url not a URL", true, "not a url", "", "", 0, std::nullopt, std::nullopt},
      {"header injection", true, "https://tag.example/a", "", "a\r\nX-Evil: 1", 0,
       "https://tag.example/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The consent status is read when the URL is built, so it is set before the store is made.
    services_->consentStatus = c.consentStatus;
    auto message = Config(kAppID, {});
    if (c.hasSetting) rc_test::SetSGTM(message.get(), c.url, c.info, c.part);
    auto config = MakeWith(message);
    EXPECT_EQ(config->SGTMUploadURL(), c.expectedURL);
    // With no valid server info there is no header dictionary at all, rather than an empty one.
    auto headers = config->SGTMUploadHTTPHeaders();
    if (c.expectedInfo) {
      EXPECT_EQ(headers, (fnd::Dictionary{{"x-sgtm-server-info", *c.expectedInfo}}));
    } else {
      EXPECT_EQ(headers, std::nullopt);
    }
  }
}

TEST_F(RemoteConfigTest, NumbersFromStrings) {
  // A number is an optional sign and digits, with at most one point and a digit on at least one
  // side. Integers come back as Int64 and anything with a point as a double, and an integer too
  // big for Int64 also becomes a double (1e20). Exponents, hex, separators, trailing letters and
  // nan are refused.
  struct Case {
    const char* text;
    std::optional<fnd::Value> number;
  } cases[] = {
      {"0", fnd::Value::Int64(0)},
      {"-12", fnd::Value::Int64(-12)},
      {"+7", fnd::Value::Int64(7)},
      {"1.5", fnd::Value(1.5)},
      {".5", fnd::Value(0.5)},
      {"5.", fnd::Value(5.0)},
      {"99999999999999999999", fnd::Value(1e20)},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"12a", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVRemoteConfig::numberFromString(c.text), c.number) << c.text;
  }
  auto config = MakeWith(Config(kAppID));
  sharedLog_.clear();
  // An empty key is refused with 29020 at level 7, one line for each call: the number read answers
  // nullopt and the int read answers 0.
  EXPECT_EQ(config->numberFromCacheWithKey("", fnd::Value(1), std::nullopt, std::nullopt),
            std::nullopt);
  EXPECT_EQ(config->intValueFromCacheWithKey("", 5, 10, 0), 0);
  EXPECT_EQ(sharedLog_.withCode(29020).size(), 2u);
  EXPECT_EQ(sharedLog_.withCode(29020)[0].level, 7);
  EXPECT_EQ(sharedLog_.withCode(29020)[0].message, "Cannot get setting with empty key from cache");
  // A null value is not cached and logs 29019.
  config->cacheValue(fnd::Value(), "key");
  EXPECT_EQ(sharedLog_.withCode(29019).size(), 1u);
  // Huge values without bounds stay safe to convert.
  config->cacheValue(fnd::Value("99999999999999999999"), "huge");
  EXPECT_EQ(config->int64ValueFromCacheWithKey("huge", 3), INT64_MAX);
}

// ---- Experiments.

class RemoteConfigExperimentsTest : public apme_test::APMEWorkerTest {
 protected:
  void SetUp() override {
    // The task manager is started and the manager's queue is drained before the store is made, so
    // the store registers with a running manager; the second Settle finishes the queue work that
    // construction started.
    taskManager_ = MakeTaskManager();
    manager_ = APMEManager::initWithTaskManager(taskManager_, clock_, builder_);
    taskManager_->startTaskManager();
    Settle();
    ZIVRemoteConfigEnvironment environment;
    environment.clock = clock_;
    environment.services = services_;
    config_ = ZIVRemoteConfig::initWithAppID("app", std::shared_ptr<ZIVDatabase>(), Config("app"),
                                             std::shared_ptr<ZIVPersistedConfig>(), manager_,
                                             environment);
    Settle();
  }
  void TearDown() override {
    Settle();
    apme_test::APMEWorkerTest::TearDown();
  }
  // Runs every task queued on the manager's serial queue, so the manager's state is final when the
  // test reads it.
  void Settle() { Drain(manager_->serialQueue()); }
  void Deliver(const APMESnapshots& snapshots, const APMESDKErrors& errors = {}) {
    // Hands the snapshots to the manager as if the task manager had fetched them.
    manager_->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager_, snapshots, errors);
    Settle();
  }

  std::shared_ptr<rc_test::TestServices> services_ = std::make_shared<rc_test::TestServices>();
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
  std::shared_ptr<ZIVRemoteConfig> config_;
};

TEST_F(RemoteConfigExperimentsTest, RegistersAsAnSDKAndObservesItsClient) {
  ASSERT_TRUE(config_);
  const auto& client = config_->experimentClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SDKName(), "duv_udiredururo");
  EXPECT_EQ(client->SDKProperty()->version(), 120500);
  // The store is the delegate of both the client and the client's SDK property.
  EXPECT_EQ(client->delegate(), config_);
  EXPECT_EQ(client->SDKProperty()->delegate(), config_);
  EXPECT_EQ(manager_->clientForSDKName(fnd::Value("duv_udiredururo")), client);
  EXPECT_TRUE(config_->experimentIDs().empty());

  // Whether to fetch follows the engine.
  EXPECT_EQ(config_->shouldFetchExperimentsForClient(*client), false);
  services_->hasShared = true;
  EXPECT_EQ(config_->shouldFetchExperimentsForClient(*client), false);
  services_->enabled = true;
  EXPECT_EQ(config_->shouldFetchExperimentsForClient(*client), true);

  log_.clear();
  // A fetch error is only logged, at level 2 with 29025.
  config_->clientDidReceiveFetchError(client, fnd::Error("server", 3));
  ExpectLogged(log_, 2, 29025, "Cannot fetch experiment. Error");
}

TEST_F(RemoteConfigExperimentsTest, NewSnapshotsActivateOnlyWhenAnnounced) {
  using apme_test::Experiment;
  using apme_test::Flag;
  using apme_test::Snapshot;
  const auto& client = config_->experimentClient();
  ASSERT_TRUE(client);
  // Before any snapshot: customer type on, PSM session start on and session stitching off.
  EXPECT_TRUE(config_->customerTypeEnabled());
  EXPECT_TRUE(config_->PSMSessionStartEnabled());
  EXPECT_FALSE(config_->sessionStitchingTokenFeatureEnabled());

  // Nothing has been announced yet, so activation fails.
  EXPECT_FALSE(config_->activateNewSnapshot());
  Deliver({Snapshot(
      "duv_udiredururo",
      {Experiment(5, {Flag("customer_type_enabled", 0), Flag("psm_group_id_enabled", "false"),
                      Flag("session_stitching_token_feature_enabled", 1)})})});
  // The stitching flag is read from the client as soon as it is in force; the others are copies.
  EXPECT_FALSE(config_->sessionStitchingTokenFeatureEnabled());
  // The announcement marks a snapshot as pending; activation copies the flags and clears the mark.
  config_->clientDidReceiveNewSnapshot(client);
  EXPECT_TRUE(config_->hasNewSnapshot());
  ASSERT_TRUE(config_->activateNewSnapshot());
  EXPECT_FALSE(config_->hasNewSnapshot());
  // Flag value 0 and the text false both read as off.
  EXPECT_FALSE(config_->customerTypeEnabled());
  EXPECT_FALSE(config_->PSMGroupIDEnabled());
  EXPECT_TRUE(config_->PSMSessionStartEnabled()) << "no flag: the setting";
  EXPECT_TRUE(config_->sessionStitchingTokenFeatureEnabled());
  // The activated experiment's ID is now reported.
  EXPECT_EQ(config_->experimentIDs(), std::vector<int64_t>{5});
  // A flag wins over the setting.
  config_->cacheValue(fnd::Value("1"), "measurement.customer_type_enabled");
  EXPECT_FALSE(config_->customerTypeEnabled());

  // An announcement without a pending snapshot fails and stays.
  config_->clientDidReceiveNewSnapshot(client);
  log_.clear();
  EXPECT_FALSE(config_->activateNewSnapshot());
  // The failed activation logs 29024 and leaves the pending mark set.
  EXPECT_EQ(log_.withCode(29024).size(), 1u);
  EXPECT_TRUE(config_->hasNewSnapshot());

  // Reset forgets the copied flags and the manager's snapshots.
  config_->reset();
  // Drains the manager's queue so that reset's work there has finished before the flags and IDs
  // are read.
  Settle();
  EXPECT_TRUE(config_->customerTypeEnabled());
  EXPECT_TRUE(config_->experimentIDs().empty());
}

TEST_F(RemoteConfigExperimentsTest, ANewSnapshotIsAnnouncedThroughTheManagerOnTheMainQueue) {
  using apme_test::Experiment;
  using apme_test::Flag;
  using apme_test::Snapshot;
  // The settings object names no queue of its own: it hears of new snapshots on the main queue.
  Deliver({Snapshot("duv_udiredururo", {Experiment(7, {Flag("customer_type_enabled", 0)})})});
  // The announcement is posted to the main run loop, so that loop must run before hasNewSnapshot
  // turns true.
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(config_->hasNewSnapshot());
  ASSERT_TRUE(config_->activateNewSnapshot());
  EXPECT_EQ(config_->experimentIDs(), std::vector<int64_t>{7});
  EXPECT_FALSE(config_->customerTypeEnabled());
}

TEST_F(RemoteConfigExperimentsTest, AnActivatedSnapshotIsReadAtConstruction) {
  using apme_test::Experiment;
  using apme_test::Flag;
  using apme_test::Snapshot;
  Deliver({Snapshot("duv_udiredururo", {Experiment(8, {Flag("psm_session_start_enabled", 0)})})});
  // Activated through the client directly, before a second store exists.
  ASSERT_TRUE(config_->experimentClient()->activateLatestSnapshot());
  ZIVRemoteConfigEnvironment environment;
  environment.services = services_;
  auto second =
      ZIVRemoteConfig::initWithAppID("app", std::shared_ptr<ZIVDatabase>(), Config("app"),
                                     std::shared_ptr<ZIVPersistedConfig>(), manager_, environment);
  // After the queue settles, the new store reads the activated flag, 0, instead of the setting's
  // default of on.
  Settle();
  EXPECT_FALSE(second->PSMSessionStartEnabled());
}

}  // namespace
