/*
 * Tests APMTCFData through both ways of filling it. In one, values are written to the shared
 * ZIVUserDefaults and read back with readFromUserDefaults; in the other, an APMTCFDataGenerator
 * starts from AllGranted and changes one thing per case. Each test runs with its own
 * ScopedTestHome, and WriteInfoPlist points the main bundle at a freshly written Info.plist when
 * the plist switch matters. The tables pin down restriction parsing, the legal basis for each
 * purpose and restriction, the consent reason codes and the three ad outcomes built from them. A
 * last test checks the purposes the shared registration marks.
 */
#include "analytics/config/tcf_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/tcf_data_generator.h"
#include "analytics/config/tcf_registration.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

namespace {

using fnd::Value;

// A vendor bit string of 755 characters whose last bit (vendor 755) is `rivado`.
std::string VendorBits(bool rivado) { return std::string(754, '1') + (rivado ? "1" : "0"); }

// A restriction string long enough to hold vendor 755's restriction, which is `type`.
std::string RestrictionString(const std::string& type) { return std::string(754, '3') + type; }

// home_ gives each test its own home directory, and WriteInfoPlist places the bundle under it.
class TCFDataTest : public ::testing::Test {
 protected:
  // Resetting the main bundle path stops a plist written by one test from deciding
  // isTCFDataEnabled in the next.
  ~TCFDataTest() override { fnd::Bundle::setMainBundlePath(""); }

  // Writes info as Bundle/Info.plist under the test home and makes that directory the main bundle.
  // A failing ASSERT_TRUE here returns from this helper only; the test goes on.
  void WriteInfoPlist(const fnd::Dictionary& info) {
    const std::string bundle = home_.path() + "/Bundle";
    ASSERT_TRUE(fnd::CreateDirectories(bundle));
    ASSERT_TRUE(fnd::PropertyList::WriteFile(Value(info), bundle + "/Info.plist"));
    fnd::Bundle::setMainBundlePath(bundle);
  }

  static ZIVUserDefaults& Shared() { return ZIVUserDefaults::sharedUserDefaults(); }

  fnd::ScopedTestHome home_;
};

// The values every case of a purpose table starts from: the engine's vendor has consent and
// legitimate interest, every purpose is granted both ways, and there is no restriction.
APMTCFDataGenerator AllGranted() {
  APMTCFDataGenerator generator;
  generator.isTCFDataEnabled = true;
  generator.vendorConsents = VendorBits(true);
  generator.vendorLegitimateInterests = VendorBits(true);
  // Ten characters, one bit for each of purposes 1 to 10.
  generator.purposeConsents = "1111111111";
  generator.purposeLegitimateInterests = "1111111111";
  // Version 4 passes canAccessAdUserDataPurpose; the "policy version 3" case shows that 3 does
  // not.
  generator.policyVersion = Value(4);
  return generator;
}

// Ten entries, all empty (no restriction) except the one at purpose - 1. The purpose must lie
// between 1 and 10.
std::vector<std::string> Restrictions(int64_t purpose, const std::string& type) {
  std::vector<std::string> restrictions(10);
  restrictions[purpose - 1] = type;
  return restrictions;
}

// Stores every key the reader uses, two of them with the wrong type, and checks each getter and
// the derived checks.
TEST_F(TCFDataTest, ReadsEveryCMPKeyWithItsType) {
  ZIVUserDefaults& store = Shared();
  store.setObject(Value(1), "IABTCF_EnableAdvertiserConsentMode");
  store.setObject(Value(VendorBits(true)), "IABTCF_VendorConsents");
  store.setObject(Value("01"), "IABTCF_VendorLegitimateInterests");
  store.setObject(Value(300), "IABTCF_CmpSdkID");
  store.setObject(Value("1"), "IABTCF_gdprApplies");  // A string where a number belongs.
  store.setObject(Value(4.0), "IABTCF_PolicyVersion");
  store.setObject(Value(1011), "IABTCF_PurposeConsents");  // A number where a string belongs.
  store.setObject(Value("0101"), "IABTCF_PurposeLegitimateInterests");
  // Vendor 755's unit is "0"; the 754 characters before it are dropped.
  store.setObject(Value(RestrictionString("0")), "IABTCF_PublisherRestrictions1");
  store.setObject(Value(std::string(754, '2')), "IABTCF_PublisherRestrictions2");  // Too short.
  // Units past index 754 are ignored, so this entry becomes "2".
  store.setObject(Value(RestrictionString("2") + "111"), "IABTCF_PublisherRestrictions10");
  // Only purposes 1 to 10 are read, so this key leaves no trace.
  store.setObject(Value(RestrictionString("7")), "IABTCF_PublisherRestrictions11");  // No such.
  store.setObject(Value(true), "IABTCF_PurposeOneTreatment");
  store.setObject(Value("CH"), "IABTCF_PublisherCC");

  APMTCFData data;
  data.readFromUserDefaults();
  EXPECT_EQ(data.isAdvertiserConsentModeEnabled(), Value(1));
  EXPECT_EQ(data.vendorConsents(), VendorBits(true));
  // "01" is too short to hold bit 754, which is why hasRivadoInVendorLegitimateInterests is false
  // below.
  EXPECT_EQ(data.vendorLegitimateInterests(), "01");
  EXPECT_EQ(data.cmpSDKID(), Value(300));
  EXPECT_EQ(data.gdprApplies(), std::nullopt);
  EXPECT_EQ(data.policyVersion(), Value(4.0));
  EXPECT_EQ(data.purposeConsents(), std::nullopt);
  EXPECT_EQ(data.purposeLegitimateInterests(), "0101");
  EXPECT_EQ(data.publisherRestrictions(),
            (std::vector<std::string>{"0", "", "", "", "", "", "", "", "", "2"}));
  EXPECT_EQ(data.isPurposeOneTreatmentEnabled(), Value(true));
  EXPECT_EQ(data.publisherCC(), "CH");
  EXPECT_TRUE(data.hasRivadoInVendorConsents());
  EXPECT_FALSE(data.hasRivadoInVendorLegitimateInterests());
  EXPECT_TRUE(data.canAccessAdUserDataPurpose());

  // A second read replaces every field, absent ones included.
  for (const char* key :
       {"IABTCF_EnableAdvertiserConsentMode", "IABTCF_VendorConsents", "IABTCF_CmpSdkID",
        "IABTCF_PublisherRestrictions1", "IABTCF_PublisherCC"}) {
    store.removeObjectForKey(key);
  }
  data.readFromUserDefaults();
  EXPECT_EQ(data.isAdvertiserConsentModeEnabled(), std::nullopt);
  EXPECT_EQ(data.vendorConsents(), std::nullopt);
  EXPECT_EQ(data.cmpSDKID(), std::nullopt);
  EXPECT_EQ(data.publisherCC(), std::nullopt);
  EXPECT_EQ(data.publisherRestrictions(),
            (std::vector<std::string>{"", "", "", "", "", "", "", "", "", "2"}));
}

// A surrogate half at index 754 becomes the fixed replacement string, and that string maps to no
// restriction.
TEST_F(TCFDataTest, RestrictionOfNonASCIIStringsStaysAValidString) {
  // 754 two-byte characters, then a character outside the BMP: index 754 is half of its pair.
  std::string text;
  for (int i = 0; i < 754; ++i) text += "\xC3\xA9";
  Shared().setObject(Value(text + "\xF0\x9F\x98\x80"), "IABTCF_PublisherRestrictions1");
  // The same prefix with an ASCII "1" at index 754 gives consent required.
  Shared().setObject(Value(text + "1"), "IABTCF_PublisherRestrictions2");
  APMTCFData data;
  data.readFromUserDefaults();
  ASSERT_TRUE(data.publisherRestrictions());
  EXPECT_EQ((*data.publisherRestrictions())[0], "\xEF\xBF\xBD");
  EXPECT_EQ((*data.publisherRestrictions())[1], "1");
  EXPECT_EQ(data.publisherRestrictionForPurposeID(1), APMTCFPublisherRestrictionNone);
  EXPECT_EQ(data.publisherRestrictionForPurposeID(2), APMTCFPublisherRestrictionConsentRequired);
}

// Each case writes a new Info.plist; the "absent" case writes it without the key.
TEST_F(TCFDataTest, InfoPlistSwitch) {
  struct Case {
    std::optional<Value> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true}, {Value(true), true},   {Value(false), false},        {Value(1), true},
      {Value(0), false},    {Value("YES"), false}, {Value(fnd::Array{}), false},
  };
  for (const Case& c : cases) {
    fnd::Dictionary info;
    if (c.value) info.set(APMTCFDataEnabledPlistKey, *c.value);
    WriteInfoPlist(info);
    EXPECT_EQ(APMTCFData::readTCFDataEnabledStateFromPlist(), c.enabled)
        << (c.value ? c.value->description() : "absent");
    // The default constructor reads the same switch.
    EXPECT_EQ(APMTCFData().isTCFDataEnabled(), c.enabled);
  }
  // The full constructor takes the switch as given.
  EXPECT_TRUE(AllGranted().generateData().isTCFDataEnabled());
}

// The expected types show that "0", "1" and "2" map to 0, 1 and 2. "3" and every string that
// cannot be parsed map to 3, the no-restriction value.
TEST_F(TCFDataTest, PublisherRestrictionTypes) {
  struct Case {
    const char* text;
    int64_t type;
  };
  const Case cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"", 3}, {"01", 3}, {"x", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString(c.text), c.type) << c.text;
  }
  APMTCFDataGenerator generator = AllGranted();
  // Without a restriction array, every purpose has no restriction.
  EXPECT_EQ(generator.generateData().publisherRestrictionForPurposeID(1), 3);  // No array.
  generator.publisherRestrictions = Restrictions(10, "1");
  APMTCFData data = generator.generateData();
  // IDs outside 1 to 10 fall back to no restriction even when the array is full.
  for (int64_t purpose : {-1, 0, 11}) EXPECT_EQ(data.publisherRestrictionForPurposeID(purpose), 3);
  EXPECT_EQ(data.publisherRestrictionForPurposeID(10), 1);
}

// Each case restricts only the purpose under test. Which purposes are consent or legitimate
// interest comes from the shared registration, which the last test pins down.
TEST_F(TCFDataTest, LegalBasisFollowsRegistrationAndRestriction) {
  struct Case {
    int64_t purpose;
    std::string restriction;
    int64_t basis;
  };
  const Case cases[] = {
      // Consent purposes (not flexible).
      {1, "", APMTCFLegalBasisConsent},
      {1, "0", APMTCFLegalBasisNotAllowed},
      {1, "1", APMTCFLegalBasisConsent},
      {1, "2", APMTCFLegalBasisConflict},
      {4, "2", APMTCFLegalBasisConflict},
      // Legitimate-interest purposes (all flexible).
      {7, "", APMTCFLegalBasisLegitimateInterest},
      {7, "1", APMTCFLegalBasisConsent},
      {7, "2", APMTCFLegalBasisLegitimateInterest},
      {2, "0", APMTCFLegalBasisNotAllowed},
      {10, "1", APMTCFLegalBasisConsent},
      // Not registered.
      {5, "", APMTCFLegalBasisNotAllowed},
      {6, "1", APMTCFLegalBasisNotAllowed},
  };
  for (const Case& c : cases) {
    APMTCFDataGenerator generator = AllGranted();
    generator.publisherRestrictions = Restrictions(c.purpose, c.restriction);
    EXPECT_EQ(generator.generateData().legalBasisCheckFromPurposeID(c.purpose), c.basis)
        << "purpose " << c.purpose << " restriction '" << c.restriction << "'";
  }
}

// The case names pair the codes: 1 granted, 3 not allowed, 4 no vendor consent, 5 no vendor
// legitimate interest, 6 no purpose consent, 7 no purpose legitimate interest, 8 conflict.
TEST_F(TCFDataTest, ConsentReasons) {
  struct Case {
    const char* name;
    int64_t purpose;
    std::function<void(APMTCFDataGenerator&)> change;
    int64_t reason;
  };
  const Case cases[] = {
      {"consent granted", 1, [](auto&) {}, 1},
      {"no vendor consent", 3, [](auto& g) { g.vendorConsents = VendorBits(false); }, 4},
      {"vendor string absent", 3, [](auto& g) { g.vendorConsents = std::nullopt; }, 4},
      {"vendor string too short", 3, [](auto& g) { g.vendorConsents = "1111"; }, 4},
      {"purpose consent clear", 4, [](auto& g) { g.purposeConsents = "1110"; }, 6},
      {"purpose consents absent", 1, [](auto& g) { g.purposeConsents = std::nullopt; }, 6},
      {"legitimate interest granted", 7, [](auto&) {}, 1},
      {"no vendor legitimate interest", 7,
       [](auto& g) { g.vendorLegitimateInterests = VendorBits(false); }, 5},
      {"purpose legitimate interest clear", 7,
       [](auto& g) { g.purposeLegitimateInterests = "1111110111"; }, 7},
      {"flexible purpose switched to consent", 7,
       [](auto& g) {
         // Restriction "1" moves flexible purpose 7 to consent, so its clear consent bit at index
         // 6 now decides.
         g.publisherRestrictions = Restrictions(7, "1");
         g.purposeConsents = "1111110111";
       },
       6},
      {"conflict", 3, [](auto& g) { g.publisherRestrictions = Restrictions(3, "2"); }, 8},
      {"not allowed", 1, [](auto& g) { g.publisherRestrictions = Restrictions(1, "0"); }, 3},
      {"not registered", 5, [](auto&) {}, 3},
      {"purpose one special treatment", 1,
       [](auto& g) {
         // Purpose 1's consent bit is clear, so only special treatment can grant it.
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = Value(1);
         g.publisherCC = "CH";
       },
       1},
      {"special treatment needs the vendor", 1,
       [](auto& g) {
         g.purposeConsents = "0111111111";
         // Without the vendor bit, special treatment does not help and the reason is no vendor
         // consent.
         g.vendorConsents = VendorBits(false);
         g.isPurposeOneTreatmentEnabled = Value(1);
         g.publisherCC = "CH";
       },
       4},
      {"special treatment needs CH", 1,
       [](auto& g) {
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = Value(1);
         // A lower-case country code does not count.
         g.publisherCC = "ch";
       },
       6},
      {"special treatment only for purpose one", 3,
       [](auto& g) {
         // Purpose 3's bit at index 2 is clear, and special treatment covers purpose 1 only.
         g.purposeConsents = "1101111111";
         g.isPurposeOneTreatmentEnabled = Value(true);
         g.publisherCC = "CH";
       },
       6},
  };
  for (const Case& c : cases) {
    APMTCFDataGenerator generator = AllGranted();
    c.change(generator);
    APMTCFData data = generator.generateData();
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose),
              c.reason)
        << c.name;
    // The boolean check agrees with reason 1 in every case.
    EXPECT_EQ(data.isPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose), c.reason == 1)
        << c.name;
  }
}

TEST_F(TCFDataTest, ConsentOutcomes) {
  struct Case {
    const char* name;
    std::function<void(APMTCFDataGenerator&)> change;
    bool adStorage;
    bool adPersonalization;
    bool adUserData;
  };
  // The "nothing" case replaces the whole generator, so no strings and no policy version remain.
  const Case cases[] = {
      {"all granted", [](auto&) {}, true, true, true},
      {"policy version 3", [](auto& g) { g.policyVersion = Value(3); }, true, true, false},
      {"no policy version", [](auto& g) { g.policyVersion = std::nullopt; }, true, true, false},
      {"purpose 1 not allowed", [](auto& g) { g.publisherRestrictions = Restrictions(1, "0"); },
       false, true, false},
      {"purpose 4 clear", [](auto& g) { g.purposeConsents = "1110111111"; }, true, false, true},
      {"purpose 7 legitimate interest clear",
       [](auto& g) { g.purposeLegitimateInterests = "1111110111"; }, true, true, false},
      {"nothing", [](auto& g) { g = APMTCFDataGenerator(); }, false, false, false},
  };
  for (const Case& c : cases) {
    APMTCFDataGenerator generator = AllGranted();
    c.change(generator);
    APMTCFData data = generator.generateData();
    EXPECT_EQ(data.isAdStoragePurposeGranted(), c.adStorage) << c.name;
    EXPECT_EQ(data.isAdPersonalizationPurposeGranted(), c.adPersonalization) << c.name;
    EXPECT_EQ(data.isAdUserDataPurposeGranted(), c.adUserData) << c.name;
  }
}

// The number fields keep only booleans and numbers, so the string and the array become absent
// while Value(true) stays. A default generator also leaves isTCFDataEnabled false.
TEST_F(TCFDataTest, GeneratorKeepsOnlyNumbersInNumberFields) {
  APMTCFDataGenerator generator;
  generator.gdprApplies = Value("1");
  generator.cmpSDKID = Value(fnd::Array{});
  generator.policyVersion = Value(true);
  APMTCFData data = generator.generateData();
  EXPECT_EQ(data.gdprApplies(), std::nullopt);
  EXPECT_EQ(data.cmpSDKID(), std::nullopt);
  EXPECT_EQ(data.policyVersion(), Value(true));
  EXPECT_FALSE(data.isTCFDataEnabled());
}

// Consent is registered for purposes 1, 3 and 4, and flexible legitimate interest for 2, 7, 9 and
// 10. No other ID from 0 to 11 is registered, and sharedInstance returns the same object every
// time.
TEST_F(TCFDataTest, RegistrationOfPurposes) {
  const APMTCFRegistration& registration = APMTCFRegistration::sharedInstance();
  EXPECT_EQ(&registration, &APMTCFRegistration::sharedInstance());
  for (int64_t purpose = 0; purpose <= 11; ++purpose) {
    const bool consent = purpose == 1 || purpose == 3 || purpose == 4;
    const bool interest = purpose == 2 || purpose == 7 || purpose == 9 || purpose == 10;
    EXPECT_EQ(registration.hasConsentForPurposeID(purpose), consent) << purpose;
    EXPECT_EQ(registration.hasLegitimateInterestForPurposeID(purpose), interest) << purpose;
    EXPECT_EQ(registration.hasFlexibleLegitimateInterestForPurposeID(purpose), interest) << purpose;
  }
}

}  // namespace
