/*
 * Holds one snapshot of consent values and turns it into yes/no answers for ad storage, ad
 * personalisation and ad user data. readFromUserDefaults fills values_ from the shared store and
 * cuts each per-purpose restriction string down to the one character for vendor 755. The
 * constructor that takes APMTCFValues clears non-numeric values from the number fields instead.
 * Every purpose check goes through legalBasisCheckFromPurposeID, which weighs the publisher
 * restriction against the shared APMTCFRegistration.
 * consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID then tests the vendor and purpose
 * bit strings for the basis that was chosen.
 */
#include "analytics/config/tcf_data.h"

#include <utility>

#include "analytics/config/tcf_registration.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"

namespace {

// Restriction keys are read for purposes 1 to 10, so after a read publisherRestrictions holds
// exactly ten entries. Entry n - 1 belongs to purpose n.
constexpr int64_t kPublisherRestrictionPurposes = 10;

// Booleans count as numbers here, so a Value(true) passes OnlyNumber and is kept. The tests keep a
// boolean policyVersion this way.
bool IsNumber(const fnd::Value& value) { return value.isBool() || value.isNumber(); }

// An absent value stays absent. A present value of any other type, such as the string "1", becomes
// absent; it is not converted.
std::optional<fnd::Value> OnlyNumber(std::optional<fnd::Value> value) {
  if (value && !IsNumber(*value)) return std::nullopt;
  return value;
}

// The one UTF-16 unit of the restriction string that applies to vendor 755, or "" when the string
// is absent or too short for it.
std::string RestrictionForRivado(const std::optional<std::string>& restrictions) {
  if (!restrictions) return "";
  // Indexing counts UTF-16 units, not UTF-8 bytes. So 754 two-byte characters still put the next
  // character at index 754.
  const std::u16string units = fnd::ToUTF16(*restrictions);
  // Vendor IDs start at 1, so vendor 755 sits at index 754. A string of exactly 754 units is too
  // short and yields an empty entry.
  const size_t index = APMTCFDataRivadoConsentVendorID - 1;
  if (units.size() <= index) return "";
  const char16_t unit = units[index];
  // Half of a surrogate pair is no restriction digit; keep the element a valid string.
  if (unit >= 0xD800 && unit <= 0xDFFF) return "\xEF\xBF\xBD";
  // A single unit outside the surrogate range converts back to a one-character string, e.g. '2'
  // becomes "2", which publisherRestrictionTypeFromString can then map.
  return fnd::FromUTF16(std::u16string(1, unit));
}

}  // namespace

// Absent counts as false; a present value is read through asBool.
bool APMTCFNumberBoolValue(const std::optional<fnd::Value>& number) {
  return number && number->asBool();
}

// Absent reads as 0.
int64_t APMTCFNumberIntegerValue(const std::optional<fnd::Value>& number) {
  return number ? number->asInt() : 0;
}

// The Info.plist switch is read only here. The constructor that takes APMTCFValues keeps whatever
// isTCFDataEnabled it is given.
APMTCFData::APMTCFData() : userDefaults_(&ZIVUserDefaults::sharedUserDefaults()) {
  values_.isTCFDataEnabled = readTCFDataEnabledStateFromPlist();
}

APMTCFData::APMTCFData(APMTCFValues values)
    : userDefaults_(&ZIVUserDefaults::sharedUserDefaults()), values_(std::move(values)) {
  // Only these five number fields are filtered. The string fields and publisherRestrictions are
  // taken as given.
  for (std::optional<fnd::Value>* number :
       {&values_.isAdvertiserConsentModeEnabled, &values_.cmpSDKID, &values_.gdprApplies,
        &values_.policyVersion, &values_.isPurposeOneTreatmentEnabled}) {
    *number = OnlyNumber(std::move(*number));
  }
}

// An absent key leaves TCF data enabled, and a boolean or number decides by its truth. Any other
// type disables it, e.g. the string "YES" or an array.
bool APMTCFData::readTCFDataEnabledStateFromPlist() {
  std::optional<fnd::Value> value =
      fnd::Bundle::mainBundle().objectForInfoDictionaryKey(APMTCFDataEnabledPlistKey);
  if (!value) return true;
  if (IsNumber(*value)) return value->asBool();
  return false;
}

// Every field is overwritten, so a key removed from the store since the last read becomes absent.
// The tests show that a string stored under a number key, or a number under a string key, reads
// back as absent.
void APMTCFData::readFromUserDefaults() {
  ZIVUserDefaults& store = *userDefaults_;
  values_.isAdvertiserConsentModeEnabled =
      store.numberForKey(APMTCFDataAdvertiserConsentModeEnabledUserDefaultsKey);
  values_.vendorConsents = store.stringForKey(APMTCFDataVendorConsentsUserDefaultsKey);
  values_.vendorLegitimateInterests =
      store.stringForKey(APMTCFDataVendorLegitimateInterestsUserDefaultsKey);
  values_.cmpSDKID = store.numberForKey(APMTCFDataCmpSDKIDUserDefaultsKey);
  values_.gdprApplies = store.numberForKey(APMTCFDataGdprAppliesUserDefaultsKey);
  values_.policyVersion = store.numberForKey(APMTCFDataPolicyVersionUserDefaultsKey);
  values_.purposeConsents = store.stringForKey(APMTCFDataPurposeConsentsUserDefaultsKey);
  values_.purposeLegitimateInterests =
      store.stringForKey(APMTCFDataPurposeLegitimateInterestsUserDefaultsKey);
  // publisherRestrictions is always set to ten entries, even when no restriction key exists. A
  // missing or short key gives an empty string, which maps to no restriction.
  std::vector<std::string> restrictions;
  for (int64_t purpose = 1; purpose <= kPublisherRestrictionPurposes; ++purpose) {
    restrictions.push_back(RestrictionForRivado(store.stringForKey(
        APMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix + std::to_string(purpose))));
  }
  values_.publisherRestrictions = std::move(restrictions);
  values_.isPurposeOneTreatmentEnabled =
      store.numberForKey(APMTCFDataPurposeOneTreatmentUserDefaultsKey);
  values_.publisherCC = store.stringForKey(APMTCFDataPublisherCCUserDefaultsKey);
}

// Tests the bit at index 754 of the vendor consent string, and an absent string gives false. The
// tests show that a string shorter than 755 characters also gives false.
bool APMTCFData::hasRivadoInVendorConsents() const {
  return values_.vendorConsents &&
         isBitEnabledAtIndex(*values_.vendorConsents, APMTCFDataRivadoConsentVendorID - 1);
}

bool APMTCFData::hasRivadoInVendorLegitimateInterests() const {
  return values_.vendorLegitimateInterests &&
         isBitEnabledAtIndex(*values_.vendorLegitimateInterests,
                             APMTCFDataRivadoConsentVendorID - 1);
}

// An absent policy version denies access. Otherwise the version is compared as an integer against
// the minimum: the tests show 4 and 4.0 pass while 3 fails.
bool APMTCFData::canAccessAdUserDataPurpose() const {
  return values_.policyVersion &&
         values_.policyVersion->asInt() >= APMTCFDataMinPolicyVersionToAccessAdUserDataPurpose;
}

bool APMTCFData::isAdStoragePurposeGranted() const {
  return isPurposeGrantedWithRestrictionCheckForPurposeID(1);
}

// Purposes 3 and 4 must both be granted.
bool APMTCFData::isAdPersonalizationPurposeGranted() const {
  return isPurposeGrantedWithRestrictionCheckForPurposeID(3) &&
         isPurposeGrantedWithRestrictionCheckForPurposeID(4);
}

// Ad user data adds the policy-version gate and purpose 7 to the purpose 1 that ad storage needs.
bool APMTCFData::isAdUserDataPurposeGranted() const {
  return canAccessAdUserDataPurpose() && isPurposeGrantedWithRestrictionCheckForPurposeID(1) &&
         isPurposeGrantedWithRestrictionCheckForPurposeID(7);
}

bool APMTCFData::isPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purposeID) const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID) ==
         APMTCFConsentReasonGranted;
}

// First picks the legal basis, then checks the vendor bit before the purpose bit, so a missing
// vendor bit gives a vendor reason even when the purpose bit is also clear. Example: purpose 7 has
// a legitimate-interest basis; with the vendor bit set and index 6 of purposeLegitimateInterests
// clear, the result is NoPurposeLegitimateInterest.
int64_t APMTCFData::consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(
    int64_t purposeID) const {
  // Purpose n is the bit at index n - 1; a purpose below 1 has no bit.
  auto purposeBit = [purposeID](const std::optional<std::string>& bits) {
    return bits && purposeID >= 1 && isBitEnabledAtIndex(*bits, purposeID - 1);
  };
  switch (legalBasisCheckFromPurposeID(purposeID)) {
    case APMTCFLegalBasisLegitimateInterest:
      if (!hasRivadoInVendorLegitimateInterests()) {
        return APMTCFConsentReasonNoVendorLegitimateInterest;
      }
      return purposeBit(values_.purposeLegitimateInterests)
                 ? APMTCFConsentReasonGranted
                 : APMTCFConsentReasonNoPurposeLegitimateInterest;
    case APMTCFLegalBasisConsent:
      // Special treatment grants purpose 1 without its purpose consent bit, but it still needs the
      // vendor consent bit.
      if (purposeID == 1 && isPurposeOneGrantedWithSpecialTreatment() &&
          hasRivadoInVendorConsents()) {
        return APMTCFConsentReasonGranted;
      }
      if (!hasRivadoInVendorConsents()) return APMTCFConsentReasonNoVendorConsent;
      return purposeBit(values_.purposeConsents) ? APMTCFConsentReasonGranted
                                                 : APMTCFConsentReasonNoPurposeConsent;
    case APMTCFLegalBasisConflict:
      return APMTCFConsentReasonConflict;
    // The NotAllowed basis and any other value end here.
    default:
      return APMTCFConsentReasonNotAllowed;
  }
}

// A "not allowed" restriction overrides everything else. A consent purpose keeps consent unless
// legitimate interest is required, and a legitimate-interest purpose keeps it unless consent is
// required. When the registration does not mark the purpose flexible, a required basis it lacks
// gives a conflict. Consent registration is checked first, so it wins if both are registered.
// Example: purpose 7 with restriction "1" becomes consent because it is flexible, while purpose 1
// with "2" is a conflict.
int64_t APMTCFData::legalBasisCheckFromPurposeID(int64_t purposeID) const {
  const APMTCFRegistration& registration = APMTCFRegistration::sharedInstance();
  const int64_t restriction = publisherRestrictionForPurposeID(purposeID);
  if (restriction == APMTCFPublisherRestrictionNotAllowed) return APMTCFLegalBasisNotAllowed;
  const bool flexible = registration.hasFlexibleLegitimateInterestForPurposeID(purposeID);
  if (registration.hasConsentForPurposeID(purposeID)) {
    if (restriction == APMTCFPublisherRestrictionLegitimateInterestRequired) {
      return flexible ? APMTCFLegalBasisLegitimateInterest : APMTCFLegalBasisConflict;
    }
    return APMTCFLegalBasisConsent;
  }
  if (registration.hasLegitimateInterestForPurposeID(purposeID)) {
    if (restriction == APMTCFPublisherRestrictionConsentRequired) {
      return flexible ? APMTCFLegalBasisConsent : APMTCFLegalBasisConflict;
    }
    return APMTCFLegalBasisLegitimateInterest;
  }
  return APMTCFLegalBasisNotAllowed;
}

// An absent array or an ID outside 1 to the array size reads as no restriction; purpose n reads
// element n - 1.
int64_t APMTCFData::publisherRestrictionForPurposeID(int64_t purposeID) const {
  if (!values_.publisherRestrictions || purposeID < 1 ||
      purposeID > static_cast<int64_t>(values_.publisherRestrictions->size())) {
    return APMTCFPublisherRestrictionNone;
  }
  return publisherRestrictionTypeFromString((*values_.publisherRestrictions)[purposeID - 1]);
}

// Only the exact one-character strings "0", "1" and "2" map to a type. Anything else, including
// "", "01" and the replacement string for a surrogate half, means no restriction.
int64_t APMTCFData::publisherRestrictionTypeFromString(const std::string& string) {
  if (string == "0") return APMTCFPublisherRestrictionNotAllowed;
  if (string == "1") return APMTCFPublisherRestrictionConsentRequired;
  if (string == "2") return APMTCFPublisherRestrictionLegitimateInterestRequired;
  return APMTCFPublisherRestrictionNone;
}

// Needs both the treatment flag and the exact, case-sensitive country code "CH".
bool APMTCFData::isPurposeOneGrantedWithSpecialTreatment() const {
  return APMTCFNumberBoolValue(values_.isPurposeOneTreatmentEnabled) && values_.publisherCC == "CH";
}
