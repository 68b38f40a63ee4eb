/*
 * Checks the consent helpers and ZIVConsentSettingsUtil through table-driven cases: mapping
 * numbers to type and status strings, comparing statuses without case, reading statuses from
 * Info.plist values, and the util's derived outputs (signals string, diagnostics digits, denied
 * checks, description). Each case builds a fresh util, drives it through its setters in the order
 * shown, then reads one output, so each expected string traces how explicit, regional, delegated
 * and default settings combine. The fixture gives each test a scratch home directory, which the
 * plist test uses for a bundle that it writes and then sets as the main bundle. Later tests cover
 * source priority, concurrent writers and the shared instance's queue.
 */
#include "analytics/config/consent_settings_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

namespace {

using fnd::Dictionary;
using fnd::Value;
using UtilSetup = std::function<void(ZIVConsentSettingsUtil&)>;

class ConsentSettingsUtilTest : public ::testing::Test {
 protected:
  // Resets the main bundle path so that a bundle set by one test is not read by the next.
  ~ConsentSettingsUtilTest() override { fnd::Bundle::setMainBundlePath(""); }

  // Scratch home directory; the plist test builds its bundle under it.
  fnd::ScopedTestHome home_;
};

TEST_F(ConsentSettingsUtilTest, NumbersNameTypesAndStatuses) {
  struct Case {
    int64_t number;
    std::string type;
    std::string status;
  };
  // Numbers 1 to 4 map to the four types, while 0, 5 and -1 fall outside and give empty strings.
  // Statuses exist only for 1 (granted) and 2 (denied), so 3 and 4 have a type but no status.
  const Case cases[] = {
      {0, "", ""},
      {1, "ad_storage", "granted"},
      {2, "analytics_storage", "denied"},
      {3, "ad_user_data", ""},
      {4, "ad_personalization", ""},
      {5, "", ""},
      {-1, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVConsentTypeStringFromEnum(c.number), c.type) << c.number;
    EXPECT_EQ(ZIVConsentStatusStringFromEnum(c.number), c.status) << c.number;
  }
  EXPECT_EQ(ZIVAllConsentTypes(), (std::vector<std::string>{"ad_storage", "analytics_storage",
                                                            "ad_user_data", "ad_personalization"}));
  // The list is handed out by reference to one stored vector, so two calls return the same
  // address.
  EXPECT_EQ(&ZIVAllConsentTypes(), &ZIVAllConsentTypes());
}

TEST_F(ConsentSettingsUtilTest, StatusesCompareCaseInsensitivelyAndOnlyAsStrings) {
  struct Case {
    Value value;
    const char* status;
    bool equal;
  };
  // Only string values can match. Case is ignored but whitespace is not, so "denied " fails. Null,
  // numbers, booleans and arrays never equal a status, not even true against granted. Two empty
  // strings count as equal.
  const Case cases[] = {
      {Value("denied"), "denied", true},   {Value("DENIED"), "denied", true},
      {Value("Granted"), "GRANTED", true}, {Value("granted"), "denied", false},
      {Value(), "denied", false},          {Value(2), "denied", false},
      {Value(true), "granted", false},     {Value(""), "", true},
      {Value("denied "), "denied", false}, {Value(fnd::Array{"denied"}), "denied", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVIsConsentSettingEqualToValue(c.value, c.status), c.equal)
        << c.value.description() << " vs " << c.status;
  }
}

TEST_F(ConsentSettingsUtilTest, RegionalRuleAppliesOnlyToTheTwoAdTypes) {
  // The regional rule holds only for ad_user_data and ad_personalization, and only when the value
  // is the policy string, matched without case.
  EXPECT_TRUE(ZIVShouldApplyRegionalConsent("ad_user_data", Value("eu_consent_policy")));
  EXPECT_TRUE(ZIVShouldApplyRegionalConsent("ad_personalization", Value("EU_Consent_Policy")));
  EXPECT_FALSE(ZIVShouldApplyRegionalConsent("ad_storage", Value("eu_consent_policy")));
  EXPECT_FALSE(ZIVShouldApplyRegionalConsent("ad_user_data", Value("denied")));
  EXPECT_FALSE(ZIVShouldApplyRegionalConsent("ad_user_data", Value()));

  // With no regional dictionary, or one lacking the type, the two ad types resolve to denied and
  // any other type to granted. An entry for the type wins over that fallback.
  EXPECT_EQ(ZIVRegionalConsentStatusForType("ad_user_data", std::nullopt), Value("denied"));
  EXPECT_EQ(ZIVRegionalConsentStatusForType("ad_personalization", Dictionary{}), Value("denied"));
  EXPECT_EQ(ZIVRegionalConsentStatusForType("ad_storage", std::nullopt), Value("granted"));
  EXPECT_EQ(
      ZIVRegionalConsentStatusForType("ad_user_data", Dictionary{{"ad_user_data", "granted"}}),
      Value("granted"));
}

TEST_F(ConsentSettingsUtilTest, PlistValuesBecomeStatuses) {
  struct Case {
    const char* type;
    Value value;
    std::optional<std::string> status;
  };
  // Booleans and numbers give granted when nonzero, so 0.5 and 2 both grant. Strings are read like
  // booleans: YES, true and a numeric string such as "  +001" grant, while NO, false, "0" and the
  // empty string deny. The policy string survives, lowercased, only for the two ad types; for the
  // storage types, and for arrays, dictionaries and data, no status results.
  const Case cases[] = {
      {"ad_storage", Value(true), "granted"},
      {"ad_storage", Value(false), "denied"},
      {"ad_storage", Value(0), "denied"},
      {"ad_storage", Value(2), "granted"},
      {"ad_storage", Value(0.5), "granted"},
      {"ad_storage", Value("YES"), "granted"},
      {"ad_storage", Value("true"), "granted"},
      {"ad_storage", Value("  +001"), "granted"},
      {"ad_storage", Value("NO"), "denied"},
      {"ad_storage", Value("false"), "denied"},
      {"ad_storage", Value("0"), "denied"},
      {"ad_storage", Value(""), "denied"},
      {"ad_storage", Value("eu_consent_policy"), std::nullopt},
      {"analytics_storage", Value("EU_CONSENT_POLICY"), std::nullopt},
      {"ad_user_data", Value("eu_consent_policy"), "eu_consent_policy"},
      {"ad_personalization", Value("Eu_Consent_Policy"), "eu_consent_policy"},
      {"ad_user_data", Value(fnd::Array{}), std::nullopt},
      {"ad_user_data", Value(Dictionary{}), std::nullopt},
      {"ad_user_data", Value(fnd::Data{1}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVConsentStatusFromPlistValue(c.type, c.value), c.status)
        << c.type << " " << c.value.description();
  }
}

TEST_F(ConsentSettingsUtilTest, SettingsFromPlistTakeOnlyWhatTheKeysGive) {
  const std::string bundle = home_.path() + "/Bundle";
  ASSERT_TRUE(fnd::CreateDirectories(bundle));
  struct Case {
    Dictionary info;
    Dictionary expected;
  };
  // In the second case, the policy string under the ad storage key is dropped, false becomes
  // denied, the policy string for ad user data is kept, and a true allow-signals key adds nothing.
  // In the third, 1 grants ad storage, an empty array yields no ad_user_data entry, and NO under
  // the allow-signals key gives ad_personalization denied. So that key contributes only when it
  // reads as a refusal.
  const Case cases[] = {
      {Dictionary{}, Dictionary{}},
      {Dictionary{{ZIVAdStoragePlistKey, "eu_consent_policy"},
                  {ZIVAnalyticsStoragePlistKey, false},
                  {ZIVAdUserDataPlistKey, "eu_consent_policy"},
                  {ZIVAllowAdPersonalizationSignalsPlistKey, true}},
       Dictionary{{"analytics_storage", "denied"}, {"ad_user_data", "eu_consent_policy"}}},
      {Dictionary{{ZIVAdStoragePlistKey, 1},
                  {ZIVAdUserDataPlistKey, fnd::Array{}},
                  {ZIVAllowAdPersonalizationSignalsPlistKey, "NO"}},
       Dictionary{{"ad_storage", "granted"}, {"ad_personalization", "denied"}}},
  };
  for (const Case& c : cases) {
    // The plist is rewritten and the main bundle path set again for each case, so each read sees
    // only that case's keys.
    ASSERT_TRUE(fnd::PropertyList::WriteFile(Value(c.info), bundle + "/Info.plist"));
    fnd::Bundle::setMainBundlePath(bundle);
    EXPECT_EQ(ZIVConsentSettingsUtil::consentSettingsFromPlist(), c.expected)
        << Value(c.info).description();
  }
}

TEST_F(ConsentSettingsUtilTest, SettingsFromDictionaryKeepOnlyKnownTypes) {
  // Keys that are not among the four types are dropped, including the numeric key 7. Values of
  // known types pass through unchanged, so ad_storage keeps the number 1 rather than a status.
  Dictionary given{
      {"other", "granted"}, {"ad_personalization", "denied"}, {"ad_storage", 1}, {7, "granted"}};
  EXPECT_EQ(ZIVConsentSettingsUtil::consentSettingsFromDictionary(given),
            (Dictionary{{"ad_storage", 1}, {"ad_personalization", "denied"}}));
  EXPECT_EQ(ZIVConsentSettingsUtil::consentSettingsFromDictionary(Dictionary{}), Dictionary{});
}

TEST_F(ConsentSettingsUtilTest, SignalsCarryTheExplicitStorageStatuses) {
  struct Case {
    Value adStorage;
    Value analyticsStorage;
    const char* signals;
  };
  // The string is G1 followed by one character each for ad_storage and analytics_storage: 1 when
  // granted, 0 when denied, and - when unset or not a status. Matching ignores case, so DENIED and
  // Granted give 0 and 1, while the number 1 gives -.
  const Case cases[] = {
      {Value(), Value(), "G1--"},
      {Value("granted"), Value("granted"), "G111"},
      {Value("denied"), Value("denied"), "G100"},
      {Value("granted"), Value("eu_consent_policy"), "G11-"},
      {Value("DENIED"), Value("Granted"), "G101"},
      {Value(1), Value("denied"), "G1-0"},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    Dictionary settings;
    // A null case value leaves its type out of the settings entirely.
    if (!c.adStorage.isNull()) settings.set("ad_storage", c.adStorage);
    if (!c.analyticsStorage.isNull()) settings.set("analytics_storage", c.analyticsStorage);
    util.setConsentSettings(settings);
    // Defaults never reach the signals.
    util.setDefaultSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
    EXPECT_EQ(util.consentSignals(), c.signals) << c.signals;
  }
}

TEST_F(ConsentSettingsUtilTest, DiagnosticsShowWhereEachStatusCameFrom) {
  const Dictionary allGranted{{"ad_storage", "granted"},
                              {"analytics_storage", "granted"},
                              {"ad_user_data", "granted"},
                              {"ad_personalization", "granted"}};
  const Dictionary adStorage{{"ad_storage", "granted"}};
  struct Case {
    const char* name;
    UtilSetup setup;
    const char* diagnostics;
  };
  // Diagnostics are 1 followed by one digit per type, in ZIVAllConsentTypes order. An explicit
  // status takes the digit of its source: 30 and 10 give 5, 5 gives 7, 20 gives 3, 40 gives 4 and
  // the starting source 100 gives 0, while an unset type shows 9. A policy string for an ad type
  // reads 8 and a delegated type 2. A default for ad_user_data or ad_personalization reads 1,
  // while defaults for the storage types leave 9.
  const Case cases[] = {
      {"nothing known", [](auto&) {}, "19999"},
      {"application call", [&](auto& u) { u.updateSettings(allGranted, 30); }, "15555"},
      {"third party", [&](auto& u) { u.updateSettings(allGranted, 10); }, "15555"},
      {"tcf", [&](auto& u) { u.updateSettings(allGranted, 5); }, "17777"},
      {"plist defaults", [&](auto& u) { u.updateSettings(allGranted, 20); }, "13333"},
      {"restored at start", [&](auto& u) { u.updateSettings(allGranted, 40); }, "14444"},
      {"unknown source", [&](auto& u) { u.updateSettings(allGranted, 100); }, "10000"},
      {"regional user data",
       [](auto& u) {
         // ad_user_data gets 8 for the policy string. The policy string does not apply to
         // ad_storage, so it gets 5 from source 30, giving 15989.
         u.updateSettings(
             Dictionary{{"ad_user_data", "eu_consent_policy"}, {"ad_storage", "eu_consent_policy"}},
             30);
       },
       "15989"},
      {"delegated user data",
       [](auto& u) {
         u.setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
       },
       "19929"},
      {"defaults skip the storage types", [&](auto& u) { u.setDefaultSettings(allGranted); },
       "19911"},
      {"digits of earlier sources stay",
       [&](auto& u) {
         // The second call only adds analytics_storage, with digit 7 from source 5; ad_storage
         // keeps its 5 from the first call, giving 15799.
         u.updateSettings(adStorage, 30);
         u.updateSettings(Dictionary{{"analytics_storage", "denied"}}, 5);
       },
       "15799"},
      {"a new source rewrites every explicit digit",
       [&](auto& u) {
         u.updateSettings(adStorage, 30);
         u.updateSettings(Dictionary{{"analytics_storage", "denied"}}, 5);
         // Setting the source afresh recomputes both explicit digits from 20, so 5 and 7 both
         // become 3.
         u.setConsentSource(20);
       },
       "13399"},
      {"update without source keeps the digit",
       [&](auto& u) {
         u.updateSettings(adStorage, 30);
         // Without a source, the new analytics_storage entry gets 0 while ad_storage keeps its 5,
         // giving 15099.
         u.updateSettings(Dictionary{{"analytics_storage", "denied"}});
       },
       "15099"},
      {"settings then source",
       [&](auto& u) {
         // The later source call turns the ad_storage digit into 4, the digit that source 40 maps
         // to.
         u.setConsentSettings(adStorage);
         u.setConsentSource(40);
       },
       "14999"},
      {"settings cleared by nil",
       [&](auto& u) {
         u.updateSettings(allGranted, 30);
         // Clearing the explicit settings returns every digit to 9.
         u.setConsentSettings(std::nullopt);
       },
       "19999"},
      {"layers: each type the digit of the last layer setting it",
       [&](auto& u) {
         u.updateSettings(Dictionary{{"analytics_storage", "denied"}}, 30);
         // Layers merge in order. allGranted under source 5 sets all four digits to 7, then the
         // ad_storage layer under 10 turns that digit to 5. The analytics_storage entry from the
         // earlier call is replaced, giving 15777.
         u.setLayeredSettings({{allGranted, 5}, {Dictionary{{"ad_storage", "denied"}}, 10}}, 5);
       },
       "15777"},
      {"layers replace what was explicit",
       [&](auto& u) {
         u.updateSettings(Dictionary{{"analytics_storage", "denied"}}, 30);
         // The layer replaces the explicit settings, so analytics_storage from the earlier call is
         // gone and shows 9.
         u.setLayeredSettings({{adStorage, 20}}, 20);
       },
       "13999"},
      {"defaults beneath fill only the unset types",
       [&](auto& u) {
         u.updateSettings(adStorage, 10);
         // Only unset types take the filler: ad_storage keeps its 5 from source 10, and the other
         // three show 3 from source 20.
         u.fillUnsetSettings(allGranted, 20);
       },
       "15333"},
      {"one digit set",
       [&](auto& u) {
         u.updateSettings(adStorage);
         // Writes one type's digit directly.
         u.setDiagnosticSource(4, "ad_storage");
       },
       "14999"},
      {"a digit out of range is ignored",
       [&](auto& u) {
         // Without a source, ad_storage starts at 0. Both 42 and -1 lie outside 0 to 9, so the
         // digit stays 0, giving 10999.
         u.updateSettings(adStorage);
         u.setDiagnosticSource(42, "ad_storage");
         u.setDiagnosticSource(-1, "ad_storage");
       },
       "10999"},
      {"unset personalization falls back to its default",
       [&](auto& u) {
         u.updateSettings(allGranted, 30);
         u.setDefaultSettings(Dictionary{{"ad_personalization", "denied"}});
         // Removing the explicit ad_personalization lets its default show through as 1, giving
         // 15551.
         u.unsetAdPersonalization();
       },
       "15551"},
      {"clear all",
       [&](auto& u) {
         u.updateSettings(allGranted, 30);
         u.setDefaultSettings(allGranted);
         // Clearing removes defaults as well as explicit settings, so every digit returns to 9.
         u.clearAllSettings();
       },
       "19999"},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    c.setup(util);
    EXPECT_EQ(util.consentDiagnostics(), c.diagnostics) << c.name;
  }
}

TEST_F(ConsentSettingsUtilTest, AdUserDataDeniedFollowsExplicitRegionalDelegatedAndDefault) {
  struct Case {
    const char* name;
    std::optional<Dictionary> explicitSettings;
    std::optional<Dictionary> regional;
    std::optional<Dictionary> delegated;
    std::optional<Dictionary> defaults;
    bool denied;
  };
  const Dictionary delegateToAdStorage{{"ad_user_data", "ad_storage"}};
  const Dictionary defaultDenied{{"ad_user_data", "denied"}};
  // ad_user_data is resolved in order. An explicit status, with case ignored, decides first. The
  // policy string defers to the regional defaults and denies when they lack the type. With no
  // explicit status, the delegated type's explicit status is used, and only after that does the
  // default decide. A value that is no status, such as 2, decides nothing.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"denied", Dictionary{{"ad_user_data", "Denied"}}, std::nullopt, std::nullopt, defaultDenied,
       true},
      {"granted wins over default", Dictionary{{"ad_user_data", "granted"}}, std::nullopt,
       std::nullopt, defaultDenied, false},
      {"a number is no status", Dictionary{{"ad_user_data", 2}}, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"regional without default", Dictionary{{"ad_user_data", "eu_consent_policy"}}, std::nullopt,
       std::nullopt, std::nullopt, true},
      {"regional granted", Dictionary{{"ad_user_data", "eu_consent_policy"}},
       Dictionary{{"ad_user_data", "granted"}}, std::nullopt, std::nullopt, false},
      {"delegate denied", Dictionary{{"ad_storage", "denied"}}, std::nullopt, delegateToAdStorage,
       std::nullopt, true},
      {"delegate granted beats default", Dictionary{{"ad_storage", "granted"}}, std::nullopt,
       delegateToAdStorage, defaultDenied, false},
      {"delegate unset, default decides", std::nullopt, std::nullopt, delegateToAdStorage,
       defaultDenied, true},
      {"default only", std::nullopt, std::nullopt, std::nullopt, defaultDenied, true},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    util.setConsentSettings(c.explicitSettings);
    util.setRegionalDefaults(c.regional);
    util.setDelegatedSettings(c.delegated);
    util.setDefaultSettings(c.defaults);
    EXPECT_EQ(util.isAdUserDataDenied(), c.denied) << c.name;
    // didAdUserDataConsentChange reports true exactly when the given flag differs from the current
    // denied state.
    EXPECT_EQ(util.didAdUserDataConsentChange(!c.denied), true) << c.name;
    EXPECT_EQ(util.didAdUserDataConsentChange(c.denied), false) << c.name;
  }
}

TEST_F(ConsentSettingsUtilTest, StorageDeniedAndAdPersonalization) {
  struct Case {
    const char* name;
    std::optional<Dictionary> explicitSettings;
    std::optional<Dictionary> regional;
    std::optional<Dictionary> defaults;
    std::optional<int64_t> personalization;
  };
  // adPersonalization gives 1 for granted and 0 for denied, and an explicit status beats the
  // default. The policy string is resolved through the regional defaults, giving denied without
  // them. An unset type, or a value that is no status such as true, gives nullopt.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"granted", Dictionary{{"ad_personalization", "granted"}}, std::nullopt,
       Dictionary{{"ad_personalization", "denied"}}, 1},
      {"denied", Dictionary{{"ad_personalization", "DENIED"}}, std::nullopt, std::nullopt, 0},
      {"regional", Dictionary{{"ad_personalization", "eu_consent_policy"}}, std::nullopt,
       std::nullopt, 0},
      {"regional granted", Dictionary{{"ad_personalization", "eu_consent_policy"}},
       Dictionary{{"ad_personalization", "granted"}}, std::nullopt, 1},
      {"default", std::nullopt, std::nullopt, Dictionary{{"ad_personalization", "denied"}}, 0},
      {"not a status", Dictionary{{"ad_personalization", true}}, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    util.setConsentSettings(c.explicitSettings);
    util.setRegionalDefaults(c.regional);
    util.setDefaultSettings(c.defaults);
    EXPECT_EQ(util.adPersonalization(), c.personalization) << c.name;
  }

  ZIVConsentSettingsUtil util;
  util.setDefaultSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  EXPECT_FALSE(util.isAdStorageDenied());  // Defaults do not count.
  EXPECT_FALSE(util.isAnalyticsStorageDenied());
  // Case is ignored, so Denied counts as denied.
  util.updateSettings(Dictionary{{"ad_storage", "Denied"}, {"analytics_storage", "granted"}});
  EXPECT_TRUE(util.isAdStorageDenied());
  EXPECT_FALSE(util.isAnalyticsStorageDenied());
}

TEST_F(ConsentSettingsUtilTest, SourcePriority) {
  struct Case {
    int64_t current;
    int64_t given;
    bool equal;
    bool higher;
  };
  // Sources 5 and 10 rank equal, and both rank above 20, which ranks above 30. The starting source
  // 100 ranks below both 5 and 40. A given source counts as higher when it ranks at least as high
  // as the current one, so equal sources also return true.
  const Case cases[] = {
      {5, 10, true, true},    {10, 5, true, true},    {10, 20, false, false},
      {100, 5, false, true},  {100, 40, false, true}, {30, 30, true, true},
      {20, 30, false, false}, {30, 20, false, true},  {5, 20, false, false},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    util.setConsentSource(c.current);
    EXPECT_EQ(util.isConsentSourceEqualPriority(c.given), c.equal) << c.current << "/" << c.given;
    EXPECT_EQ(util.isConsentSourceHigherPriority(c.given), c.higher) << c.current << "/" << c.given;
  }
}

TEST_F(ConsentSettingsUtilTest, WritersReplaceMergeAndClear) {
  ZIVConsentSettingsUtil util;
  // A new util starts at source 100 and version 1, with no explicit settings.
  EXPECT_EQ(util.consentSource(), 100);
  EXPECT_EQ(util.version(), 1);
  EXPECT_EQ(util.consentSettings(), std::nullopt);

  // Only the first change takes effect: 3 and 0 leave version 2 in place.
  util.setVersion(2);
  util.setVersion(3);
  util.setVersion(0);
  EXPECT_EQ(util.version(), 2);

  // The second call merges: ad_user_data is overwritten, analytics_storage is added and ad_storage
  // is kept.
  util.updateSettings(Dictionary{{"ad_storage", "granted"}, {"ad_user_data", "granted"}}, 30);
  util.updateSettings(Dictionary{{"ad_user_data", "denied"}, {"analytics_storage", "granted"}});
  EXPECT_EQ(util.consentSource(), 30);  // Merging without a source keeps it.
  EXPECT_EQ(util.consentSettings(), (Dictionary{{"ad_storage", "granted"},
                                                {"ad_user_data", "denied"},
                                                {"analytics_storage", "granted"}}));

  util.unsetAdPersonalization();  // None there: nothing changes.
  EXPECT_EQ(util.consentSettings()->size(), 3u);
  util.updateSettings(Dictionary{{"ad_personalization", "granted"}});
  util.unsetAdPersonalization();
  EXPECT_FALSE(util.consentSettings()->contains("ad_personalization"));

  util.setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  EXPECT_EQ(util.consentSettings(), (Dictionary{{"ad_storage", "denied"}}));
  EXPECT_EQ(util.consentSource(), 30);  // Replacing with a dictionary keeps the source.
  // Replacing with nullopt also resets the source to 100.
  util.setConsentSettings(std::nullopt);
  EXPECT_EQ(util.consentSettings(), std::nullopt);
  EXPECT_EQ(util.consentSource(), 100);

  util.updateSettings(Dictionary{{"ad_storage", "granted"}}, 5);
  util.setDefaultSettings(Dictionary{{"ad_user_data", "granted"}});
  util.setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
  util.setRegionalDefaults(Dictionary{{"ad_user_data", "granted"}});
  EXPECT_EQ(util.defaultSettings(), (Dictionary{{"ad_user_data", "granted"}}));
  EXPECT_EQ(util.delegatedSettings(), (Dictionary{{"ad_user_data", "ad_storage"}}));
  EXPECT_EQ(util.regionalDefaults(), (Dictionary{{"ad_user_data", "granted"}}));
  // Clears explicit, default, delegated and regional settings and resets the source.
  util.clearAllSettings();
  EXPECT_EQ(util.consentSource(), 100);
  EXPECT_EQ(util.version(), 2);  // The version survives a clear.
  EXPECT_EQ(util.consentSettings(), std::nullopt);
  EXPECT_EQ(util.defaultSettings(), std::nullopt);
  EXPECT_EQ(util.delegatedSettings(), std::nullopt);
  EXPECT_EQ(util.regionalDefaults(), std::nullopt);
}

TEST_F(ConsentSettingsUtilTest, DescriptionNamesEachSetStatus) {
  struct Case {
    std::optional<Dictionary> explicitSettings;
    std::optional<Dictionary> regional;
    const char* description;
  };
  // ad_storage and analytics_storage always appear, reading granted when unset; the other two
  // appear only when set. A policy string shows its resolved status with the raw string in
  // parentheses, and other values keep their own case, as DENIED shows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ad_storage is granted. analytics_storage is granted."},
      {Dictionary{{"ad_storage", "denied"}, {"ad_user_data", "eu_consent_policy"}}, std::nullopt,
       "ad_storage is denied. analytics_storage is granted. ad_user_data is denied "
       "(eu_consent_policy)."},
      {Dictionary{{"ad_personalization", "eu_consent_policy"},
                  {"analytics_storage", "DENIED"},
                  {"ad_user_data", "granted"}},
       Dictionary{{"ad_personalization", "granted"}},
       "ad_storage is granted. analytics_storage is DENIED. ad_user_data is granted. "
       "ad_personalization is granted (eu_consent_policy)."},
  };
  for (const Case& c : cases) {
    ZIVConsentSettingsUtil util;
    util.setConsentSettings(c.explicitSettings);
    util.setRegionalDefaults(c.regional);
    EXPECT_EQ(util.description(), c.description);
  }
}

TEST_F(ConsentSettingsUtilTest, WritesFromManyThreadsAreAllKept) {
  ZIVConsentSettingsUtil util;
  std::vector<std::thread> threads;
  // Four threads each write 50 distinct keys, so all 200 must survive the concurrent merges.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&util, t] {
      for (int i = 0; i < 50; ++i) {
        util.updateSettings(Dictionary{{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
        // A reader sees the writes its own thread queued before it.
        ASSERT_TRUE(
            util.consentSettings()->contains("k" + std::to_string(t) + "_" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(util.consentSettings()->size(), 200u);
}

TEST_F(ConsentSettingsUtilTest, ReadersWorkFromTheQueueItself) {
  ZIVConsentSettingsUtil util;
  util.updateSettings(Dictionary{{"ad_storage", "denied"}}, 30);
  std::string diagnostics;
  // Reading from inside the util's own queue still completes and yields 15999 for ad_storage set
  // under source 30.
  util.serialQueue()->sync([&] { diagnostics = util.consentDiagnostics(); });
  EXPECT_EQ(diagnostics, "15999");
}

TEST_F(ConsentSettingsUtilTest, SharedInstanceHasItsOwnUtilityQueue) {
  ZIVConsentSettingsUtil& shared = ZIVConsentSettingsUtil::sharedInstance();
  EXPECT_EQ(&shared, &ZIVConsentSettingsUtil::sharedInstance());
  // The shared queue carries this label and the utility quality of service.
  EXPECT_EQ(shared.serialQueue()->label(), "ZIVConsentSettingsUtilQueue");
  EXPECT_EQ(shared.serialQueue()->qos(), dispatch::Qos::kUtility);
  EXPECT_EQ(shared.serialQueue(), ZIVConsentSettingsUtil::sharedInstance().serialQueue());
}

// Stored layers merged in order give each type its last layer's status and set the source given;
// defaults filled beneath the choices in force leave those choices and the source as they were.
TEST_F(ConsentSettingsUtilTest, LayersAndDefaultsBeneathKeepTheLatestChoice) {
  ZIVConsentSettingsUtil util;
  util.updateSettings(Dictionary{{"ad_storage", "granted"}}, 10);
  // Only ad_user_data is unset, so it alone takes the filler.
  util.fillUnsetSettings(Dictionary{{"ad_storage", "denied"}, {"ad_user_data", "denied"}}, 20);
  EXPECT_EQ(util.consentSource(), 10);
  EXPECT_EQ(util.consentSettings(),
            (Dictionary{{"ad_storage", "granted"}, {"ad_user_data", "denied"}}));
  util.setLayeredSettings(
      {{Dictionary{{"ad_storage", "granted"}}, 5},
       {Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}, 10}},
      5);
  EXPECT_EQ(util.consentSource(), 5);
  // The last layer denies ad_storage and grants analytics_storage. The ad_user_data entry filled
  // in earlier went with the replaced settings, so it no longer reads as denied.
  EXPECT_EQ(util.consentSignals(), "G101");
  EXPECT_FALSE(util.isAdUserDataDenied());
}

}  // namespace
