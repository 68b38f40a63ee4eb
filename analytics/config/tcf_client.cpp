/*
 * Runs the TCF client's change-driven cycle. setConsentFromTCFData reads the CMP snapshot and
 * turns it into a versioned, comma-joined string. It compares that string with the one persisted
 * in the client's own suite and stops when they match or when the snapshot holds nothing beyond
 * the enabled switch. On a change it rebuilds the consent of the old persisted copy through
 * APMTCFDataGenerator, logs one "_tcf" event with three encoded parameters, overwrites the copy
 * and flushes it, and may then pass the new consent to the engine hook. The fix check and the
 * previous consent must be computed before storeCurrentData, because that call replaces the copy
 * they read.
 */
#include "analytics/config/tcf_client.h"

#include <charconv>
#include <utility>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/tcf_data_generator.h"
#include "analytics/event_model/name_tables.h"

namespace {

// shouldApplyOneTimeTCFVendorFix treats a persisted string without this substring as the old
// format.
constexpr const char* kStringRepresentationVersion = "_v_=2";
// stringRepresentationFromTCFData yields this when TCF data is enabled and every optional CMP
// field is absent. With TCF data disabled the string ends in "=0", so it never matches and the
// cycle continues.
constexpr const char* kNothingToRead = "_v_=2,isTCFDataEnabled=1";
constexpr const char* kEventOrigin = "auto";
// The purposes whose consent reasons "_tcfd2" carries, in order.
constexpr int64_t kTcfd2Purposes[] = {1, 3, 4, 7};
// The leading digit of the "_tcfd2" value.
constexpr int64_t kTcfd2Version = 2;
// The largest id that two 6-bit characters can hold: 64*64-1.
constexpr int64_t kMaxCmpSDKID = 4095;
// The largest index one encoding character can hold (6 bits).
constexpr int64_t kMaxEncodedPolicyVersion = 63;

// The index must be in 0..63. Every caller masks or range-checks it before calling.
char EncodingCharacter(int64_t index) { return APMTCFTaggingEncodingCharacters[index]; }

// A number as "%@" prints it.
std::string NumberText(const fnd::Value& number) {
  // Booleans print as 1 or 0 and integers in decimal. Other numbers use to_chars' shortest
  // round-trip form, so 0.5 gives "0.5".
  if (number.isBool()) return number.asBool() ? "1" : "0";
  if (number.isInt()) return std::to_string(number.asInt());
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), number.asDouble());
  return std::string(buffer, result.ptr);
}

std::optional<fnd::Value> NumberOrNothing(const std::optional<fnd::Value>& value) {
  // A string or array stored under a numeric key reads as absent.
  if (value && (value->isBool() || value->isNumber())) return value;
  return std::nullopt;
}

std::optional<std::string> StringOrNothing(const std::optional<fnd::Value>& value) {
  if (value && value->isString()) return value->asString();
  return std::nullopt;
}

// The persisted restriction array; an element that is not a string means no restriction.
std::optional<std::vector<std::string>> RestrictionsOrNothing(
    const std::optional<fnd::Value>& value) {
  // A missing or non-array value means no restrictions at all. Inside an array, each non-string
  // element becomes an empty string, so every entry keeps its index.
  if (!value || !value->isArray()) return std::nullopt;
  std::vector<std::string> restrictions;
  for (const fnd::Value& element : *value->array()) {
    restrictions.push_back(element.isString() ? element.asString() : std::string());
  }
  return restrictions;
}

fnd::Value NumberValue(const std::optional<fnd::Value>& number) {
  // An absent field becomes a default fnd::Value, so storeCurrentData writes every key on each
  // store.
  return number ? *number : fnd::Value();
}

fnd::Value StringValue(const std::optional<std::string>& string) {
  return string ? fnd::Value(*string) : fnd::Value();
}

// The same mapping serves the current snapshot and the generator-rebuilt previous one, so the two
// dictionaries compare key by key.
fnd::Dictionary ConsentFromData(const APMTCFData& data) {
  return fnd::Dictionary{
      {ZIVAdStorageConsentType,
       APMTCFClient::consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
      {ZIVAdPersonalizationConsentType,
       APMTCFClient::consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
      {ZIVAdUserDataConsentType,
       APMTCFClient::consentStatusFromEnabled(data.isAdUserDataPurposeGranted())},
  };
}

}  // namespace

// The std::function members are default-constructed and empty. The client tests each one before
// calling it, so both the event and the consent are dropped.
APMTCFEngineHooks APMTCFUnconnectedEngineHooks() { return APMTCFEngineHooks{}; }

APMTCFClient::APMTCFClient() : APMTCFClient(APMTCFUnconnectedEngineHooks()) {}

APMTCFClient::APMTCFClient(APMTCFEngineHooks engine)
    : engine_(std::move(engine)), userDefaults_(APMTCFUserDefaultSuiteName) {}

void APMTCFClient::readTCFData() { tcfData_.readFromUserDefaults(); }

void APMTCFClient::setConsentFromTCFData() {
  readTCFData();
  // An unchanged CMP state costs one read and one string comparison here.
  if (!hasTCFDataToRead() || persistedValuesEqualCurrentData()) return;
  const fnd::Dictionary consent = currentConsent();
  // Both are taken against the copy persisted before this cycle.
  const bool fix = shouldApplyOneTimeTCFVendorFix();
  const bool same = previousConsent() == consent;
  // The event goes out before the store, so it describes a snapshot the persisted copy does not
  // yet hold.
  logTCFChangedEventShouldApplyOneTimeVendorFix(fix, same);
  // The copy is stored whether or not consent is applied. A snapshot that does not apply is still
  // recorded and is not logged again next cycle.
  storeCurrentData();
  if ((fix || shouldApplyTCFData()) && engine_.setConsentForKey) {
    engine_.setConsentForKey(consent, APMTCFConsentSettingsKey);
  }
}

bool APMTCFClient::shouldApplyTCFData() const {
  // All three must hold. If gdprApplies is 1 but advertiser consent mode is off, consent stays out
  // of the engine.
  return tcfData_.isTCFDataEnabled() &&
         APMTCFNumberBoolValue(tcfData_.isAdvertiserConsentModeEnabled()) &&
         APMTCFNumberBoolValue(tcfData_.gdprApplies());
}

bool APMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  std::optional<std::string> persisted =
      userDefaults_.stringForKey(APMTCFDataStringRepresentationUserDefaultsKey);
  // A missing string counts as the old format, so the first cycle of a fresh suite can also
  // trigger the fix.
  const bool oldFormat =
      !persisted || persisted->find(kStringRepresentationVersion) == std::string::npos;
  return oldFormat && shouldApplyTCFData() && !tcfData_.hasRivadoInVendorConsents();
}

bool APMTCFClient::hasTCFDataToRead() const {
  return stringRepresentationFromTCFData() != kNothingToRead;
}

bool APMTCFClient::persistedValuesEqualCurrentData() const {
  std::optional<std::string> persisted =
      userDefaults_.stringForKey(APMTCFDataStringRepresentationUserDefaultsKey);
  // A missing persisted string never matches, so the first cycle with data always gets past this
  // check.
  return persisted && *persisted == stringRepresentationFromTCFData();
}

fnd::Dictionary APMTCFClient::previousConsent() const {
  // The stored string holds derived flags such as hasRivadoInVendorConsents instead of the raw
  // vendor strings. For that reason the previous consent is rebuilt from the individual stored
  // fields.
  const ZIVUserDefaults& store = userDefaults_;
  APMTCFDataGenerator generator;
  generator.isTCFDataEnabled = store.boolForKey(APMTCFDataEnabledPlistKey);
  // The copy is our own, but a value of the wrong type (an edited file) reads as nothing.
  generator.isAdvertiserConsentModeEnabled =
      NumberOrNothing(store.objectForKey(APMTCFDataAdvertiserConsentModeEnabledUserDefaultsKey));
  generator.vendorConsents =
      StringOrNothing(store.objectForKey(APMTCFDataVendorConsentsUserDefaultsKey));
  generator.vendorLegitimateInterests =
      StringOrNothing(store.objectForKey(APMTCFDataVendorLegitimateInterestsUserDefaultsKey));
  generator.cmpSDKID = NumberOrNothing(store.objectForKey(APMTCFDataCmpSDKIDUserDefaultsKey));
  generator.gdprApplies = NumberOrNothing(store.objectForKey(APMTCFDataGdprAppliesUserDefaultsKey));
  generator.policyVersion =
      NumberOrNothing(store.objectForKey(APMTCFDataPolicyVersionUserDefaultsKey));
  generator.purposeConsents =
      StringOrNothing(store.objectForKey(APMTCFDataPurposeConsentsUserDefaultsKey));
  generator.purposeLegitimateInterests =
      StringOrNothing(store.objectForKey(APMTCFDataPurposeLegitimateInterestsUserDefaultsKey));
  generator.publisherRestrictions = RestrictionsOrNothing(
      store.objectForKey(APMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix));
  generator.isPurposeOneTreatmentEnabled =
      NumberOrNothing(store.objectForKey(APMTCFDataPurposeOneTreatmentUserDefaultsKey));
  generator.publisherCC = StringOrNothing(store.objectForKey(APMTCFDataPublisherCCUserDefaultsKey));
  return ConsentFromData(generator.generateData());
}

fnd::Dictionary APMTCFClient::currentConsent() const { return ConsentFromData(tcfData_); }

// Fields appear in a fixed order and only when present. For example, enabled data with only
// gdprApplies set to true gives "_v_=2,isTCFDataEnabled=1,gdprApplies=1".
std::string APMTCFClient::stringRepresentationFromTCFData() const {
  const APMTCFData& data = tcfData_;
  std::vector<std::string> parts;
  parts.push_back(kStringRepresentationVersion);
  parts.push_back("isTCFDataEnabled=" + std::to_string(data.isTCFDataEnabled() ? 1 : 0));
  auto flag = [](const std::optional<fnd::Value>& number) {
    return std::to_string(APMTCFNumberBoolValue(number) ? 1 : 0);
  };
  if (data.isAdvertiserConsentModeEnabled()) {
    parts.push_back("isAdvertiserConsentModeEnabled=" +
                    flag(data.isAdvertiserConsentModeEnabled()));
  }
  if (data.cmpSDKID()) {
    parts.push_back("cmpSDKID=" + std::to_string(APMTCFNumberIntegerValue(data.cmpSDKID())));
  }
  // Only the bit for the SDK's own vendor is recorded, so a change that touches only other vendors
  // does not count as a change here.
  if (data.vendorConsents()) {
    parts.push_back("hasRivadoInVendorConsents=" +
                    std::to_string(data.hasRivadoInVendorConsents() ? 1 : 0));
  }
  if (data.vendorLegitimateInterests()) {
    parts.push_back("hasRivadoInVendorLegitimateInterests=" +
                    std::to_string(data.hasRivadoInVendorLegitimateInterests() ? 1 : 0));
  }
  if (data.gdprApplies()) parts.push_back("gdprApplies=" + flag(data.gdprApplies()));
  if (data.policyVersion()) {
    parts.push_back("policyVersion=" +
                    std::to_string(APMTCFNumberIntegerValue(data.policyVersion())));
  }
  if (data.purposeConsents()) parts.push_back("purposeConsents=" + *data.purposeConsents());
  if (data.purposeLegitimateInterests()) {
    parts.push_back("purposeLegitimateInterests=" + *data.purposeLegitimateInterests());
  }
  // Entries are joined with "|" and empty slots are kept, so ["", "1"] gives "|1". The key is
  // omitted when every entry is empty, so an all-empty array compares equal to no array.
  if (const auto& restrictions = data.publisherRestrictions()) {
    bool anyRestriction = false;
    std::string joined;
    for (size_t i = 0; i < restrictions->size(); ++i) {
      if (i > 0) joined += "|";
      joined += (*restrictions)[i];
      anyRestriction = anyRestriction || !(*restrictions)[i].empty();
    }
    if (anyRestriction) parts.push_back("publisherRestrictions=" + joined);
  }
  if (data.isPurposeOneTreatmentEnabled()) {
    // NumberText is used here instead of flag, so a value such as 2 stays distinct from 1.
    parts.push_back("isPurposeOneTreatmentEnabled=" +
                    NumberText(*data.isPurposeOneTreatmentEnabled()));
  }
  if (data.publisherCC()) parts.push_back("publisherCC=" + *data.publisherCC());

  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ",";
    joined += parts[i];
  }
  return joined;
}

void APMTCFClient::storeCurrentData() {
  const APMTCFData& data = tcfData_;
  ZIVUserDefaults& store = userDefaults_;
  store.setBool(data.isTCFDataEnabled(), APMTCFDataEnabledPlistKey);
  store.setObject(NumberValue(data.isAdvertiserConsentModeEnabled()),
                  APMTCFDataAdvertiserConsentModeEnabledUserDefaultsKey);
  store.setObject(StringValue(data.vendorConsents()), APMTCFDataVendorConsentsUserDefaultsKey);
  store.setObject(StringValue(data.vendorLegitimateInterests()),
                  APMTCFDataVendorLegitimateInterestsUserDefaultsKey);
  store.setObject(NumberValue(data.cmpSDKID()), APMTCFDataCmpSDKIDUserDefaultsKey);
  store.setObject(NumberValue(data.gdprApplies()), APMTCFDataGdprAppliesUserDefaultsKey);
  store.setObject(NumberValue(data.policyVersion()), APMTCFDataPolicyVersionUserDefaultsKey);
  store.setObject(StringValue(data.purposeConsents()), APMTCFDataPurposeConsentsUserDefaultsKey);
  store.setObject(StringValue(data.purposeLegitimateInterests()),
                  APMTCFDataPurposeLegitimateInterestsUserDefaultsKey);
  // Absent restrictions stay a default Value. Present ones become an array of strings, which
  // RestrictionsOrNothing reads back.
  fnd::Value restrictions;
  if (data.publisherRestrictions()) {
    restrictions = fnd::Value(
        fnd::Array(data.publisherRestrictions()->begin(), data.publisherRestrictions()->end()));
  }
  store.setObject(restrictions, APMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix);
  store.setObject(NumberValue(data.isPurposeOneTreatmentEnabled()),
                  APMTCFDataPurposeOneTreatmentUserDefaultsKey);
  store.setObject(StringValue(data.publisherCC()), APMTCFDataPublisherCCUserDefaultsKey);
  // The next cycle's persistedValuesEqualCurrentData compares against this string.
  store.setObject(fnd::Value(stringRepresentationFromTCFData()),
                  APMTCFDataStringRepresentationUserDefaultsKey);
  // The copy decides whether the next start acts again; it must not wait for a normal exit.
  store.synchronize();
}

void APMTCFClient::clearPersistedValues() { userDefaults_.clearAllData(); }

std::string APMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? ZIVConsentGranted : ZIVConsentDenied;
}

std::string APMTCFClient::tcfBundleParameterValue() const {
  const APMTCFData& data = tcfData_;
  // The layout is the version digits, two characters for the CMP id, one for the policy version
  // and one for flags. An id out of range gives "00" and a policy version out of range gives '0'.
  // For example, cmpSDKID 300 encodes indexes 4 and 44, since 300 = 4*64+44.
  std::string value = std::to_string(APMTCFDataVersionInSDK);
  const int64_t cmpSDKID = APMTCFNumberIntegerValue(data.cmpSDKID());
  if (cmpSDKID < 0 || cmpSDKID > kMaxCmpSDKID) {
    value += "00";
  } else {
    value += EncodingCharacter((cmpSDKID >> 6) & 63);
    value += EncodingCharacter(cmpSDKID & 63);
  }
  const int64_t policyVersion = APMTCFNumberIntegerValue(data.policyVersion());
  value += policyVersion >= 0 && policyVersion <= kMaxEncodedPolicyVersion
               ? EncodingCharacter(policyVersion)
               : '0';
  // The flag bits add up to at most 15. For example, a DMA region with TCF enabled and nothing
  // else gives index 5.
  int64_t flags = 0;
  if (isDMARegion_) flags += 1;
  if (APMTCFNumberBoolValue(data.gdprApplies())) flags += 2;
  if (data.isTCFDataEnabled()) flags += 4;
  if (APMTCFNumberBoolValue(data.isAdvertiserConsentModeEnabled())) flags += 8;
  value += EncodingCharacter(flags);
  return value;
}

std::string APMTCFClient::tcfd2ParamValue() const {
  // Each purpose adds its reason's decimal digits. Reasons 1, 0, 2 and 1 for purposes 1, 3, 4 and
  // 7 give "21021".
  std::string value = std::to_string(kTcfd2Version);
  for (int64_t purpose : kTcfd2Purposes) {
    value += std::to_string(tcfd2ParamValueForPurposeID(purpose));
  }
  return value;
}

int64_t APMTCFClient::tcfd2ParamValueForPurposeID(int64_t purposeID) const {
  return tcfData_.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID);
}

std::string APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(
    bool migrationDidOccur, bool didMigrationChangeConsent) {
  // An applied fix with changed consent gives "11". No migration and unchanged consent gives "00".
  return std::to_string(migrationDidOccur ? 1 : 0) +
         std::to_string(didMigrationChangeConsent ? 1 : 0);
}

void APMTCFClient::logTCFChangedEventShouldApplyOneTimeVendorFix(
    bool shouldApplyOneTimeVendorFix, bool isCurrentSameAsPreviousTCFConsent) {
  // The migration pair receives the negation of the "same" argument, so its second digit is 1 when
  // consent changed.
  fnd::Dictionary parameters{
      {kZIVParameterTCFData, tcfBundleParameterValue()},
      {kZIVParameterTCFPurposes, tcfd2ParamValue()},
      {kZIVParameterTCFMigration,
       tcfdMigrationParamValueForMigrationDidOccur(shouldApplyOneTimeVendorFix,
                                                   !isCurrentSameAsPreviousTCFConsent)},
  };
  // Without the hook the event is dropped, but the caller still stores the copy and may still
  // apply consent.
  if (engine_.logInternalEventWithOrigin) {
    engine_.logInternalEventWithOrigin(kEventOrigin, kZIVEventTCF, parameters);
  }
}
