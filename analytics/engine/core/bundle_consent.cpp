/*
 * Stamps consent state and identifiers onto measurement bundles. ZIVEventConsent merges the state
 * an event was logged under with a state kept from an earlier launch and with the current state.
 * The Update functions then write consent signals, DMA fields and the non-personalised-ads user
 * property into a bundle, and clear the identifiers that a denied storage type rules out.
 * ZIVUpdateDataControls removes or shortens fields named by data controls. Fields are read and
 * written by position through the NANO accessors, and user attributes are copied into a vector,
 * edited, then written back as one array.
 */
#include "analytics/engine/core/bundle_consent.h"

#include <algorithm>
#include <utility>

#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/proto/field_accessors.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// '0', 'd' and 'D' mean denied; any other character, '-' included, does not.
bool DeniedCharacter(char c) { return c == '0' || c == 'd' || c == 'D'; }

// A field that is present but empty counts the same as a missing one.
bool IsAbsentOrEmpty(const Bundle& bundle, int32_t position) {
  return NANOGetString(&bundle, position).value_or("").empty();
}

// A non-empty value already in the bundle wins, so existing identifiers are not replaced.
void SetStringIfAbsent(Bundle& bundle, int32_t position, const std::string& value) {
  if (IsAbsentOrEmpty(bundle, position)) NANOSetString(&bundle, position, value);
}

// Items that are not user attribute records are skipped, so writing the vector back with
// SetUserAttributes leaves them out.
std::vector<std::shared_ptr<APMPBUserAttribute>> UserAttributes(const Bundle& bundle) {
  std::vector<std::shared_ptr<APMPBUserAttribute>> result;
  auto items = NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass());
  if (!items) return result;
  for (const fnd::Value& item : *items) {
    if (auto attribute = item.recordAs<APMPBUserAttribute>()) result.push_back(attribute);
  }
  return result;
}

void SetUserAttributes(Bundle& bundle,
                       const std::vector<std::shared_ptr<APMPBUserAttribute>>& attributes) {
  fnd::Array items;
  for (const auto& attribute : attributes) {
    items.emplace_back(std::static_pointer_cast<fnd::Record>(attribute));
  }
  NANOSetArray(&bundle, Bundle::kUserAttributes, &items);
}

std::string AttributeName(const APMPBUserAttribute& attribute) {
  return NANOGetString(&attribute, APMPBUserAttribute::kName).value_or("");
}

}  // namespace

// The strings are moved out of ids; identifierForVendor comes from a separate call on identity.
ZIVBundleIdentityValues ZIVBundleIdentityValues::fromIdentity(ZIVIdentity& identity) {
  ZIVIdentity::BundleIdentifiers ids = identity.bundleIdentifiers();
  ZIVBundleIdentityValues values;
  values.iOS14OrAbove = ZIVIdentity::iOS14OrAbove();
  values.appleConsentStatus = ids.appleConsentStatus;
  values.hasLimitedAdTracking = ids.hasLimitedAdTracking;
  values.limitedAdTracking = ids.limitedAdTracking;
  values.resettableDeviceID = std::move(ids.resettableDeviceID);
  values.vendorDeviceID = identity.identifierForVendor();
  values.appInstanceID = std::move(ids.appInstanceID);
  values.ephemeralAppInstanceID = std::move(ids.ephemeralAppInstanceID);
  return values;
}

// Signals need at least four characters. Ad storage is character 2 and analytics storage character
// 3, so "G1d-" denies ad storage only. Shorter strings deny nothing.
bool ZIVIsAdStorageDenied(const std::string& consentSignals) {
  return consentSignals.size() >= 4 && DeniedCharacter(consentSignals[2]);
}

bool ZIVIsAnalyticsStorageDenied(const std::string& consentSignals) {
  return consentSignals.size() >= 4 && DeniedCharacter(consentSignals[3]);
}

namespace {

// Whether a state sets a storage type (index 2 or 3 of its signals).
bool SetsStorage(const std::string& signals, size_t i) {
  // '-' means the type is unset; a string shorter than four characters sets nothing.
  return signals.size() >= 4 && signals[i] != '-';
}

// Whether a state's diagnostics say that the type of digit `i` (1 to 4, after the leading "1") has
// an explicit status: digits 1, 2 and 9 say a default, a delegation or nothing decides it.
bool SetsType(const std::string& diagnostics, size_t i) {
  // Diagnostics shorter than five characters (a leading digit plus four types) set nothing.
  return diagnostics.size() >= 5 && diagnostics[i] != '1' && diagnostics[i] != '2' &&
         diagnostics[i] != '9';
}

// Whether the type of digit `i` was decided by what a served configuration gives, or by nothing:
// a default (1), a delegation (2), the regional default of the regional policy (8), nothing (9).
bool ServedOrUndecided(const std::string& diagnostics, size_t i) {
  return diagnostics.size() >= 5 && (diagnostics[i] == '1' || diagnostics[i] == '2' ||
                                     diagnostics[i] == '8' || diagnostics[i] == '9');
}

// Whether the type of digit `i` was set by the Info.plist's defaults (3, or 8 for its regional
// policy), which lie beneath every choice.
bool ByInfoPlist(const std::string& diagnostics, size_t i) {
  return diagnostics.size() >= 5 && (diagnostics[i] == '3' || diagnostics[i] == '8');
}

// Whether a kept state takes the place of a logged one for the type of digit `i`: one the event
// was logged without an explicit choice of (nothing, or only the Info.plist's default), which the
// kept state sets, or, logged before the kept served configuration was read, decides otherwise
// (by its defaults, delegations or regional defaults).
bool KeptDecides(const std::string& logged, const std::string& kept, size_t i) {
  // For a logged explicit status, only an Info.plist default ('3' or '8') can give way. A logged
  // '3' gives way to a kept explicit digit such as '5'. A logged '8' also gives way to a kept '1',
  // '2' or '8'.
  if (SetsType(logged, i)) {
    if (!ByInfoPlist(logged, i)) return false;
    return SetsType(kept, i) || (logged[i] == '8' && ServedOrUndecided(kept, i) && kept[i] != '9');
  }
  // When the logged state had no explicit status, any kept digit except '9' takes over, provided
  // the kept diagnostics are complete.
  return SetsType(kept, i) || (kept.size() >= 5 && kept[i] != '9');
}

}  // namespace

// Starts from the logged state, marked final, with short signals replaced by a default. A kept
// state may then replace storage characters and the ad user data and personalisation decisions.
// The current state can only tighten: it copies denied storage characters, ORs in ad user data
// denial and sets non-personalised ads when its value is 1. Either pointer may be null.
ZIVLoggingState ZIVEventConsent(const ZIVLoggingState& logged, const ZIVLoggingState* kept,
                                const ZIVLoggingState* now) {
  ZIVLoggingState decided = logged;
  decided.provisional = false;
  // Indexing at 2 and 3 below needs four characters, and this default sets neither storage type.
  if (decided.consentSignals.size() < 4) decided.consentSignals = "G1--";
  // Diagnostic digits are copied only when the logged string is complete, so nothing is written
  // past the end of a short one.
  const bool diagnosticsComplete = decided.consentDiagnostics.size() >= 5;
  if (kept) {
    // A type a consent platform's choice stored since the last launch sets: that choice is later
    // than every one kept from an earlier launch the event was logged under, and earlier than the
    // choices of this launch made before the event.
    auto storedLater = [&](size_t digit) {
      // Digit d maps to bit d - 1: ad storage is bit 0, analytics storage bit 1, ad user data bit
      // 2 and ad personalisation bit 3.
      const unsigned bit = 1u << (digit - 1);
      return (kept->storedSinceLastLaunch & bit) != 0 && (logged.chosenThisLaunch & bit) == 0;
    };
    for (size_t i : {size_t{2}, size_t{3}}) {
      // Digits 1 and 2 of the diagnostics are ad storage and analytics storage.
      const bool chosen = SetsStorage(decided.consentSignals, i) &&
                          !ByInfoPlist(logged.consentDiagnostics, i - 1) && !storedLater(i - 1);
      // The logged character stands when it came from an explicit choice that no later stored
      // choice overrides. Otherwise the kept character is taken, if the kept state sets one.
      // Example: logged "G1--" with kept "G1-d" leaves index 2 at '-' and sets index 3 to 'd'.
      if (chosen || !SetsStorage(kept->consentSignals, i)) continue;
      decided.consentSignals[i] = kept->consentSignals[i];
      // Diagnostic digit i - 1 follows the copied character only when both diagnostic strings are
      // complete.
      if (diagnosticsComplete && kept->consentDiagnostics.size() >= 5) {
        decided.consentDiagnostics[i - 1] = kept->consentDiagnostics[i - 1];
      }
    }
    // The kept ad user data flag and its digit replace the logged ones when a later stored choice
    // or KeptDecides says so.
    if (storedLater(3) || KeptDecides(logged.consentDiagnostics, kept->consentDiagnostics, 3)) {
      decided.adUserDataDenied = kept->adUserDataDenied;
      if (diagnosticsComplete) decided.consentDiagnostics[3] = kept->consentDiagnostics[3];
    }
    // Ad personalisation: its digit, and "_npa", which travels as a user property of its own.
    if (storedLater(4) || KeptDecides(logged.consentDiagnostics, kept->consentDiagnostics, 4)) {
      if (diagnosticsComplete) decided.consentDiagnostics[4] = kept->consentDiagnostics[4];
      // An app setting for non-personalised ads on the logged event survives unless a consent
      // platform stored a later choice. A kept value that tests false never overwrites.
      const bool appSettingStands = logged.nonPersonalizedAdsByAppSetting && !storedLater(4);
      if (kept->nonPersonalizedAds && !appSettingStands) {
        decided.nonPersonalizedAds = kept->nonPersonalizedAds;
      }
    }
    // Fallback when nothing above set a value: the kept value is taken whatever the choice checks
    // said.
    if (!decided.nonPersonalizedAds) decided.nonPersonalizedAds = kept->nonPersonalizedAds;
  }
  // The current state never clears a denial and never turns non-personalised ads off.
  if (now) {
    if (now->consentSignals.size() >= 4) {
      for (size_t i : {size_t{2}, size_t{3}}) {
        // Only denied characters are copied, so a grant now does not undo a denial from when the
        // event was logged.
        if (DeniedCharacter(now->consentSignals[i]))
          decided.consentSignals[i] = now->consentSignals[i];
      }
    }
    decided.adUserDataDenied = decided.adUserDataDenied || now->adUserDataDenied;
    if (now->nonPersonalizedAds == 1) decided.nonPersonalizedAds = 1;
  }
  return decided;
}

namespace {

// See ZIVUpdateConsentSignalsAndIdentifiers; true when the consent that applies denies analytics
// storage, and the bundle may carry no audience results.
bool UpdateConsentSignalsAndIdentifiers(Bundle& bundle, const std::string& consentSignals,
                                        bool gateIDFAOnATTMASEnabled,
                                        const ZIVBundleIdentityValues& identity, bool isFirstOpen) {
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  // Fewer than four characters decide nothing. An empty string also removes the bundle's signals,
  // while a short non-empty one leaves them.
  if (consentSignals.size() < 4) {
    if (consentSignals.empty()) NANOClearField(&bundle, Bundle::kConsentSignals);
  } else {
    std::string deciding = consentSignals;
    // Outside first open, signals already on the bundle stay and decide the denials. The given
    // string is written when the bundle has none, or on first open, where it replaces them.
    if (!isFirstOpen && NANOHasField(&bundle, Bundle::kConsentSignals)) {
      deciding = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
    } else {
      NANOSetString(&bundle, Bundle::kConsentSignals, consentSignals);
    }
    adStorageDenied = ZIVIsAdStorageDenied(deciding);
    analyticsStorageDenied = ZIVIsAnalyticsStorageDenied(deciding);
  }

  bool gateApplies = false;
  if (identity.iOS14OrAbove) {
    const uint64_t status = identity.appleConsentStatus;
    if (status != 6) NANOSetInt32(&bundle, Bundle::kAttStatus, static_cast<int32_t>(status));
    gateApplies = gateIDFAOnATTMASEnabled && status != 3;
  }

  const std::string resettable = identity.resettableDeviceID.value_or("");
  const std::string vendor = identity.vendorDeviceID.value_or("");
  // The resettable ID is kept only if limited-ad-tracking data exists, the gate does not apply, ad
  // storage is not denied and the ID is non-empty. Otherwise the vendor ID is kept, unless
  // analytics storage is denied or it is empty, in which case neither ID stays. At most one of the
  // two survives this step.
  const bool useResettable =
      identity.hasLimitedAdTracking && !gateApplies && !adStorageDenied && !resettable.empty();
  if (useResettable) {
    SetStringIfAbsent(bundle, Bundle::kResettableDeviceId, resettable);
    NANOClearField(&bundle, Bundle::kVendorId);
  } else if (analyticsStorageDenied || vendor.empty()) {
    NANOClearField(&bundle, Bundle::kResettableDeviceId);
    NANOClearField(&bundle, Bundle::kVendorId);
  } else {
    SetStringIfAbsent(bundle, Bundle::kVendorId, vendor);
    NANOClearField(&bundle, Bundle::kResettableDeviceId);
  }

  const std::string appInstanceID = identity.appInstanceID.value_or("");
  if (!analyticsStorageDenied && !appInstanceID.empty()) {
    SetStringIfAbsent(bundle, Bundle::kAppInstanceId, appInstanceID);
  }
  if (adStorageDenied) NANOClearField(&bundle, Bundle::kResettableDeviceId);
  // Analytics denial also strips the app instance ID, the session stitching token and the audience
  // results. The return value tells the queued-bundle overload to empty its separate audience
  // results as well.
  if (analyticsStorageDenied) {
    NANOClearField(&bundle, Bundle::kVendorId);
    NANOClearField(&bundle, Bundle::kAppInstanceId);
    NANOClearField(&bundle, Bundle::kSessionStitchingToken);
    NANOClearField(&bundle, Bundle::kAudienceEvaluationResults);
  }
  // Limited ad tracking is stamped only when the identity has a value for it.
  if (identity.hasLimitedAdTracking) {
    NANOSetBool(&bundle, Bundle::kLimitedAdTracking, identity.limitedAdTracking ? 1 : 0);
  }
  return analyticsStorageDenied;
}

}  // namespace

// The result is dropped because a plain bundle has no separate audience results.
void ZIVUpdateConsentSignalsAndIdentifiers(Bundle& bundle, const std::string& consentSignals,
                                           bool gateIDFAOnATTMASEnabled,
                                           const ZIVBundleIdentityValues& identity,
                                           bool isFirstOpen) {
  (void)UpdateConsentSignalsAndIdentifiers(bundle, consentSignals, gateIDFAOnATTMASEnabled,
                                           identity, isFirstOpen);
}

// When analytics storage is denied, the audience results held beside the bundle are cleared too; a
// null pointer there is skipped.
void ZIVUpdateConsentSignalsAndIdentifiers(ZIVQueuedBundle& bundle,
                                           const std::string& consentSignals,
                                           bool gateIDFAOnATTMASEnabled,
                                           const ZIVBundleIdentityValues& identity,
                                           bool isFirstOpen) {
  if (UpdateConsentSignalsAndIdentifiers(*bundle.bundle, consentSignals, gateIDFAOnATTMASEnabled,
                                         identity, isFirstOpen) &&
      bundle.audienceResults) {
    bundle.audienceResults->clear();
  }
}

void ZIVUpdateDMAConsentSignals(Bundle& bundle, const std::string& consentDiagnostics,
                                bool isAdUserDataDenied,
                                const std::shared_ptr<APMPBUserAttribute>& npaAttribute,
                                const ZIVBundleServerValues& settings, bool isFirstOpen) {
  // Outside first open, each field is written only if it is missing, so the first stamp wins; on
  // first open every field is rewritten.
  auto mayWrite = [&](int32_t position) { return isFirstOpen || !NANOHasField(&bundle, position); };
  if (mayWrite(Bundle::kConsentDiagnostics)) {
    NANOSetString(&bundle, Bundle::kConsentDiagnostics, consentDiagnostics);
  }
  if (mayWrite(Bundle::kDmaRegion)) {
    NANOSetBool(&bundle, Bundle::kDmaRegion, settings.isDMARegion ? 1 : 0);
  }
  if (mayWrite(Bundle::kCorePlatformServices)) {
    // A std::set is already in ascending order.
    const std::set<std::string>& services = settings.corePlatformServices;
    // Ad user data denial or an empty service set writes "-". Outside the DMA region the field is
    // removed. Inside it, the names are joined without a separator, e.g. {"a","b"} becomes "ab",
    // but only when the bundle's own DMA flag is true.
    if (isAdUserDataDenied || services.empty()) {
      NANOSetString(&bundle, Bundle::kCorePlatformServices, "-");
    } else if (!settings.isDMARegion) {
      NANOClearField(&bundle, Bundle::kCorePlatformServices);
    } else if (NANOGetBool(&bundle, Bundle::kDmaRegion)) {
      std::string joined;
      for (const std::string& name : services) joined += name;
      NANOSetString(&bundle, Bundle::kCorePlatformServices, joined);
    }
  }
  // The property is added when the bundle lacks it, but replaced only on first open.
  if (npaAttribute) {
    auto attributes = UserAttributes(bundle);
    auto it = std::find_if(attributes.begin(), attributes.end(), [](const auto& a) {
      return AttributeName(*a) == kZIVUserPropertyNonPersonalizedAds;
    });
    if (it == attributes.end()) {
      attributes.push_back(npaAttribute);
      SetUserAttributes(bundle, attributes);
    } else if (isFirstOpen) {
      *it = npaAttribute;
      SetUserAttributes(bundle, attributes);
    }
  }
}

// Applies the current state again to an already stamped bundle. The logged value comes from the
// bundle's own attribute: 0 when it is absent, 1 for any non-zero integer. ZIVEventConsent with no
// kept state can only tighten that value, and the attribute is rewritten only when the value
// changed and a replacement is given.
void ZIVNarrowDMAConsentSignals(Bundle& bundle, const ZIVLoggingState& now,
                                const std::shared_ptr<APMPBUserAttribute>& npaAttribute) {
  auto attributes = UserAttributes(bundle);
  auto it = std::find_if(attributes.begin(), attributes.end(), [](const auto& a) {
    return AttributeName(*a) == kZIVUserPropertyNonPersonalizedAds;
  });
  ZIVLoggingState logged;
  if (it != attributes.end()) {
    logged.nonPersonalizedAds = NANOGetInt64(it->get(), APMPBUserAttribute::kIntValue) != 0 ? 1 : 0;
  }
  const ZIVLoggingState decided = ZIVEventConsent(logged, nullptr, &now);
  // Overwrites any services the bundle had, even outside first open.
  if (decided.adUserDataDenied) NANOSetString(&bundle, Bundle::kCorePlatformServices, "-");
  if (!npaAttribute || decided.nonPersonalizedAds == logged.nonPersonalizedAds) return;
  if (it == attributes.end()) {
    attributes.push_back(npaAttribute);
  } else {
    *it = npaAttribute;
  }
  SetUserAttributes(bundle, attributes);
}

void ZIVUpdateDataControls(Bundle& bundle, const std::vector<std::string>& dataControls,
                           const ZIVBundleIdentityValues& identity) {
  // Looks up each control name by exact match in the list.
  auto has = [&](const char* name) {
    return std::find(dataControls.begin(), dataControls.end(), name) != dataControls.end();
  };
  // The app instance ID is swapped for the ephemeral one. If the bundle's own signals deny
  // analytics storage, both are removed instead.
  if (has(ZIVDataControlAppInstanceID)) {
    NANOClearField(&bundle, Bundle::kAppInstanceId);
    const std::string signals = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
    if (ZIVIsAnalyticsStorageDenied(signals)) {
      NANOClearField(&bundle, Bundle::kEphemeralAppInstanceId);
    } else {
      NANOSetString(&bundle, Bundle::kEphemeralAppInstanceId, identity.ephemeralAppInstanceID);
    }
  }
  if (has(ZIVDataControlUserID)) {
    auto attributes = UserAttributes(bundle);
    const size_t before = attributes.size();
    std::erase_if(attributes,
                  [](const auto& a) { return AttributeName(*a) == kZIVUserPropertyUserID; });
    if (attributes.size() != before) SetUserAttributes(bundle, attributes);
  }
  const bool deviceInfo = has(ZIVDataControlDeviceInfo);
  if (has(ZIVDataControlOSVersion) || deviceInfo) {
    // Keeps only the text before the first dot; a version with no dot is left unchanged.
    if (auto version = NANOGetString(&bundle, Bundle::kOsVersion)) {
      const size_t dot = version->find('.');
      if (dot != std::string::npos) {
        NANOSetString(&bundle, Bundle::kOsVersion, version->substr(0, dot));
      }
    }
  }
  if (has(ZIVDataControlDeviceModel) || deviceInfo) {
    NANOClearField(&bundle, Bundle::kDeviceModel);
  }
  if (has(ZIVDataControlEnhancedUserID)) {
    NANOClearField(&bundle, Bundle::kSessionStitchingToken);
  }
  // Every control name given is recorded as a redacted field, including names that changed nothing
  // above; an empty list leaves the field untouched.
  if (!dataControls.empty()) {
    fnd::Array names;
    for (const std::string& name : dataControls) names.emplace_back(name);
    NANOSetArray(&bundle, Bundle::kRedactedFields, &names);
  }
}

bool ZIVIsFirstOpenBundle(const Bundle* bundle) {
  if (!bundle) return false;
  // The names are read in place: copying every event out of the bundle to read its name cost
  // more than the rest of the stamping. A record of unusual shape takes the accessors' road,
  // with their log lines.
  const NanoMessageInfo* info = bundle->messageInfo();
  const NanoField* field = info && info->hasSlots() ? info->field(Bundle::kEvents) : nullptr;
  const NanoArray* array = field ? field->array() : nullptr;
  // The direct read is used only when the item count matches the stored items. Any slot that is
  // not an APMPBEvent message sends the check to the accessor loop below.
  if (array &&
      (array->item_count == 0 || (array->items && array->items->size() == array->item_count))) {
    bool sound = true;
    bool found = false;
    // Stops at the first match; an event without a name does not match.
    for (uint32_t i = 0; i < array->item_count && !found; ++i) {
      const NanoField* item = (*array->items)[i].get();
      const NanoMessageInfo* event = item ? item->message() : nullptr;
      if (!event || event->descriptor != &APMPBEvent::descriptor()) {
        sound = false;
        break;
      }
      const NanoField* name = event->field(APMPBEvent::kName);
      const NanoString* text = name ? name->string() : nullptr;
      found = text && text->bytes && *text->bytes == kZIVEventFirstOpen;
    }
    if (sound) return found;
  }
  auto events = NANOGetArray(bundle, Bundle::kEvents, &APMPBEvent::messageClass());
  if (!events) return false;
  for (const fnd::Value& item : *events) {
    auto event = item.recordAs<APMPBEvent>();
    if (event && NANOGetString(event.get(), APMPBEvent::kName).value_or("") == kZIVEventFirstOpen)
      return true;
  }
  return false;
}

// Checks the decoded bundle first, then scans the encoded events kept beside it.
bool ZIVIsFirstOpenBundle(const ZIVQueuedBundle& bundle) {
  if (ZIVIsFirstOpenBundle(bundle.bundle.get())) return true;
  if (!bundle.events) return false;
  const uint32_t eventsTag = Bundle::descriptor().fields[Bundle::kEvents].tag;
  const uint32_t nameTag = APMPBEvent::descriptor().fields[APMPBEvent::kName].tag;
  const fnd::Data& events = *bundle.events;
  bool found = false;
  // The events were kept undecoded because they are canonical: each has its name once at most.
  (void)APMPForEachElement(
      events.data(), events.size(), eventsTag, [&](const uint8_t* event, size_t size) {
        (void)APMPForEachElement(event, size, nameTag, [&](const uint8_t* name, size_t length) {
          // Only each event's first name field is examined, because the inner callback returns
          // false, and the outer scan stops once a match is found. The name is compared byte by
          // byte with the two-character string "_f".
          found = length == 2 && name[0] == '_' && name[1] == 'f';
          return false;
        });
        return !found;
      });
  return found;
}

// Returns the first matching attribute, or null when there is none.
std::shared_ptr<APMPBUserAttribute> APMNPAUserPropertyFromBundle(const Bundle& bundle) {
  for (const auto& attribute : UserAttributes(bundle)) {
    if (AttributeName(*attribute) == kZIVUserPropertyNonPersonalizedAds) return attribute;
  }
  return nullptr;
}

// Null bundles are never compatible. Signals, diagnostics and core platform services must be
// absent in both or equal, and the DMA flags must match. A missing non-personalised property
// counts as 0, so a bundle with value 0 matches one without the property.
bool ZIVBundlesHaveCompatibleConsentState(const Bundle* first, const Bundle* second) {
  if (!first || !second) return false;
  auto sameString = [&](int32_t position) {
    const bool a = NANOHasField(first, position);
    const bool b = NANOHasField(second, position);
    if (a != b) return false;
    return !a || NANOGetString(first, position) == NANOGetString(second, position);
  };
  if (!sameString(Bundle::kConsentSignals) || !sameString(Bundle::kConsentDiagnostics) ||
      !sameString(Bundle::kCorePlatformServices)) {
    return false;
  }
  if (NANOGetBool(first, Bundle::kDmaRegion) != NANOGetBool(second, Bundle::kDmaRegion)) {
    return false;
  }
  auto npaFirst = APMNPAUserPropertyFromBundle(*first);
  auto npaSecond = APMNPAUserPropertyFromBundle(*second);
  if (npaFirst || npaSecond) {
    const int64_t a = npaFirst ? NANOGetInt64(npaFirst.get(), APMPBUserAttribute::kIntValue) : 0;
    const int64_t b = npaSecond ? NANOGetInt64(npaSecond.get(), APMPBUserAttribute::kIntValue) : 0;
    if (a != b) return false;
  }
  return true;
}

// Debug mode exempts every event; otherwise every event except the four named ones counts.
bool ZIVIsSubjectToMaxRealtimeCountPerDay(const ZIVEvent& event, bool isDebugMode) {
  if (isDebugMode) return false;
  const std::string& name = event.name();
  return name != kZIVEventInAppPurchase && name != kZIVEventFirstOpen &&
         name != kZIVEventDataControlUpload && name != kZIVEventOnDeviceConversion;
}

// Only data control upload events outside debug mode count against this separate limit.
bool ZIVIsSubjectToMaxDCURealtimeCountPerDay(const ZIVEvent& event, bool isDebugMode) {
  return !isDebugMode && event.name() == kZIVEventDataControlUpload;
}
