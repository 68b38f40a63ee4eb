/*
 * Exercises the consent and data-control stamping through table-driven cases. Each case builds a
 * bundle or a set of logging states with the small helpers below, calls one stamping function, and
 * reads the fields back. `Str` reads them so that a removed field and an empty one differ. The
 * ZIVEventConsent test turns each table row into ZIVLoggingState values with a `make` lambda, then
 * sets the per-role bit masks and the provisional flag before the call.
 */
#include "analytics/engine/core/bundle_consent.h"

#include <gtest/gtest.h>

#include "analytics/event_model/event.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "platform/foundation/test_home.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// An empty bundle decoded from no buffer, so each case starts with no field set.
std::shared_ptr<Bundle> NewBundle() { return Bundle::initWithBuffer(nullptr); }

// A user property carrying an integer value; the tests use it for "_npa" and for an ordinary "_id"
// property.
std::shared_ptr<APMPBUserAttribute> Attribute(const std::string& name, int64_t value) {
  auto attribute = APMPBUserAttribute::initWithBuffer(nullptr);
  NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
  NANOSetInt64(attribute.get(), APMPBUserAttribute::kIntValue, value);
  return attribute;
}

// Reads the bundle's user attributes (an empty array when it has none), appends one, and stores
// the whole array back, so repeated calls accumulate.
void AddAttribute(Bundle& bundle, const std::shared_ptr<APMPBUserAttribute>& attribute) {
  auto items = NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
                   .value_or(fnd::Array());
  items.emplace_back(std::static_pointer_cast<fnd::Record>(attribute));
  NANOSetArray(&bundle, Bundle::kUserAttributes, &items);
}

// Returns nullopt when the field is absent, which lets expectations tell a removed identifier from
// a present one; a present field that does not read as a string gives "".
std::optional<std::string> Str(const Bundle& bundle, int32_t position) {
  if (!NANOHasField(&bundle, position)) return std::nullopt;
  return NANOGetString(&bundle, position).value_or("");
}

// Tracking status 3 with vendor, app instance and ephemeral IDs. There is no resettable device ID
// and hasLimitedAdTracking stays false, so the ad ID shows up only in cases that set it.
ZIVBundleIdentityValues Identity() {
  ZIVBundleIdentityValues identity;
  identity.appleConsentStatus = 3;
  identity.vendorDeviceID = "VENDOR";
  identity.appInstanceID = "AIID";
  identity.ephemeralAppInstanceID = "EPHEMERAL";
  return identity;
}

// Each row gives the signals and the identity, then the fields expected afterwards. "G11" is under
// 4 characters and denies nothing, so every identifier stays and the stored "OLD1" is not
// overwritten. "G1d0" denies both storage types, and vendor ID, app instance ID and the stitching
// token all go. With the gate on, status 3 sends the ad ID instead of the vendor ID, while status
// 2 withholds the ad ID and keeps the vendor ID.
TEST(BundleConsentTest, IdentifiersFollowConsentSignals) {
  struct Case {
    const char* name;
    std::string signals;
    bool hasAdID;
    uint64_t status;
    bool gate;
    std::optional<std::string> resettable, vendor, appInstance, token, signalsField;
  };
  const Case cases[] = {
      {"three characters deny nothing, field kept", "G11", false, 3, false, std::nullopt, "VENDOR",
       "AIID", "TOKEN", "OLD1"},
      {"both granted, vendor ID in use", "G111", false, 3, false, std::nullopt, "VENDOR", "AIID",
       "TOKEN", "G111"},
      {"both denied", "G1d0", false, 3, false, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "G1d0"},
      {"ad ID with tracking authorised and the gate on", "G111", true, 3, true, "ADID",
       std::nullopt, "AIID", "TOKEN", "G111"},
      {"ad ID with tracking denied and the gate on", "G111", true, 2, true, std::nullopt, "VENDOR",
       "AIID", "TOKEN", "G111"},
  };
  for (const Case& c : cases) {
    auto bundle = NewBundle();
    // Pre-stored values let each case show whether the call overwrote, kept or removed the signals
    // and the token.
    NANOSetString(bundle.get(), Bundle::kConsentSignals, "OLD1");
    NANOSetString(bundle.get(), Bundle::kSessionStitchingToken, "TOKEN");
    ZIVBundleIdentityValues identity = Identity();
    identity.appleConsentStatus = c.status;
    // Only the presence flag is set; limitedAdTracking stays false, so the ad ID is not held back
    // by it.
    if (c.hasAdID) {
      identity.hasLimitedAdTracking = true;
      identity.resettableDeviceID = "ADID";
    }
    // isFirstOpen on, so the passed signals decide rather than the stored "OLD1".
    ZIVUpdateConsentSignalsAndIdentifiers(*bundle, c.signals, c.gate, identity, true);
    EXPECT_EQ(Str(*bundle, Bundle::kResettableDeviceId), c.resettable) << c.name;
    EXPECT_EQ(Str(*bundle, Bundle::kVendorId), c.vendor) << c.name;
    EXPECT_EQ(Str(*bundle, Bundle::kAppInstanceId), c.appInstance) << c.name;
    EXPECT_EQ(Str(*bundle, Bundle::kSessionStitchingToken), c.token) << c.name;
    EXPECT_EQ(Str(*bundle, Bundle::kConsentSignals), c.signalsField) << c.name;
    // The tracking status is written as given in every row, denial or not.
    EXPECT_EQ(NANOGetInt32(bundle.get(), Bundle::kAttStatus), static_cast<int32_t>(c.status));
  }
}

// With isFirstOpen off, the stored "G100" (index 3 is '0', analytics denied) keeps precedence over
// the passed "G111".
TEST(BundleConsentTest, StoredSignalsDecideWithoutFirstOpen) {
  auto bundle = NewBundle();
  NANOSetString(bundle.get(), Bundle::kConsentSignals, "G100");
  ZIVUpdateConsentSignalsAndIdentifiers(*bundle, "G111", false, Identity(), false);
  EXPECT_EQ(Str(*bundle, Bundle::kConsentSignals), "G100");
  // The bundle never held an app instance ID and Identity() offers "AIID", so its absence shows
  // the stored denial applied.
  EXPECT_EQ(Str(*bundle, Bundle::kAppInstanceId), std::nullopt);  // Denied by the stored state.
}

// A bundle read for upload keeps its events and audience results apart undecoded: a denial of
// analytics storage leaves it without audience results all the same, as it leaves a whole bundle.
TEST(BundleConsentTest, AudienceResultsHeldApartGoWithAnAnalyticsStorageDenial) {
  // One audience result and one event are needed so that dropping the results is visible while the
  // events survive.
  auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
  NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, 4);
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(event.get(), APMPBEvent::kName, fnd::Value("e"));
  auto whole = NewBundle();
  fnd::Array events{fnd::Value(std::static_pointer_cast<fnd::Record>(event))};
  fnd::Array results{fnd::Value(std::static_pointer_cast<fnd::Record>(leaf))};
  NANOSetArray(whole.get(), Bundle::kEvents, &events);
  NANOSetArray(whole.get(), Bundle::kAudienceEvaluationResults, &results);
  NANOSetString(whole.get(), Bundle::kAppId, "1:1:macos:a");
  const fnd::Data bytes = *whole->protoBuffer();
  struct Case {
    const char* signals;
    bool carried;
  };
  // Index 3 decides here: "G110" and "G1d0" deny analytics storage and lose the result; "G101"
  // denies only ad storage and keeps it.
  const Case cases[] = {{"G111", true}, {"G110", false}, {"G101", true}, {"G1d0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals);
    std::vector<fnd::Data> kept;
    ZIVQueuedBundle queued;
    // Decodes the bundle but holds events and audience results as raw encodings; the test takes
    // kept[0] as the events and kept[1] as the results, following the order of the positions
    // passed.
    queued.bundle = Bundle::initWithBufferKeepingElements(
        bytes, {Bundle::kEvents, Bundle::kAudienceEvaluationResults}, &kept);
    ASSERT_NE(queued.bundle, nullptr);
    queued.events = kept[0];
    queued.audienceResults = kept[1];
    ZIVUpdateConsentSignalsAndIdentifiers(queued, c.signals, false, Identity(), true);
    // The queued bundle is re-decoded from its bytes so its arrays can be counted like the whole
    // bundle's.
    auto apart = Bundle::initWithBuffer(*queued.protoBuffer());
    ASSERT_NE(apart, nullptr);
    // The same bundle held whole.
    auto held = Bundle::initWithBuffer(bytes);
    ZIVUpdateConsentSignalsAndIdentifiers(*held, c.signals, false, Identity(), true);
    for (const auto& bundle : {apart, held}) {
      EXPECT_EQ(NANOGetArray(bundle.get(), Bundle::kAudienceEvaluationResults,
                             &APMPBAudienceLeafFilterResult::messageClass())
                    ->size(),
                c.carried ? 1u : 0u);
      EXPECT_EQ(NANOGetArray(bundle.get(), Bundle::kEvents, &APMPBEvent::messageClass())->size(),
                1u);
    }
    // Both paths must produce byte-identical output, not just equal counts.
    EXPECT_EQ(*queued.protoBuffer(), *held->protoBuffer());
  }
}

// "device_info" cuts the OS version to its major part ("15.3.1" becomes "15"), removes the device
// model and records the control name in the redacted-fields list, leaving the app instance ID
// alone.
TEST(BundleConsentTest, DataControls) {
  auto bundle = NewBundle();
  NANOSetString(bundle.get(), Bundle::kOsVersion, "15.3.1");
  NANOSetString(bundle.get(), Bundle::kDeviceModel, "Mac14,2");
  NANOSetString(bundle.get(), Bundle::kAppInstanceId, "AIID");
  AddAttribute(*bundle, Attribute("_id", 1));
  ZIVUpdateDataControls(*bundle, {"device_info"}, Identity());
  EXPECT_EQ(Str(*bundle, Bundle::kOsVersion), "15");
  EXPECT_EQ(Str(*bundle, Bundle::kDeviceModel), std::nullopt);
  EXPECT_EQ(NANOGetArray(bundle.get(), Bundle::kRedactedFields, nullptr),
            std::optional<fnd::Array>(fnd::Array{fnd::Value("device_info")}));
  EXPECT_EQ(Str(*bundle, Bundle::kAppInstanceId), "AIID");

  // The second call's controls remove the app instance ID and put the ephemeral ID in its place.
  // Afterwards the user attribute list holds nothing, not even the "_id" added earlier.
  ZIVUpdateDataControls(*bundle, {"app_instance_id", "user_id", "enhanced_user_id"}, Identity());
  EXPECT_EQ(Str(*bundle, Bundle::kAppInstanceId), std::nullopt);
  EXPECT_EQ(Str(*bundle, Bundle::kEphemeralAppInstanceId), "EPHEMERAL");
  EXPECT_EQ(APMNPAUserPropertyFromBundle(*bundle), nullptr);
  EXPECT_TRUE(
      NANOGetArray(bundle.get(), Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
          ->empty());
}

// The server's services {"b", "a"} come out as "ab", joined in the set's sorted order;
// isAdUserDataDenied replaces them with "-".
TEST(BundleConsentTest, DMAFieldsAndNPA) {
  ZIVBundleServerValues server;
  server.isDMARegion = true;
  server.corePlatformServices = {"b", "a"};
  auto bundle = NewBundle();
  // The bundle starts empty, so even without first open all three DMA fields and the "_npa"
  // property get written.
  ZIVUpdateDMAConsentSignals(*bundle, "D15", false, Attribute("_npa", 1), server, false);
  EXPECT_EQ(Str(*bundle, Bundle::kConsentDiagnostics), "D15");
  EXPECT_TRUE(NANOGetBool(bundle.get(), Bundle::kDmaRegion));
  EXPECT_EQ(Str(*bundle, Bundle::kCorePlatformServices), "ab");
  EXPECT_EQ(
      NANOGetInt64(APMNPAUserPropertyFromBundle(*bundle).get(), APMPBUserAttribute::kIntValue), 1);
  // Without first open, present values stay; with it, they are replaced.
  ZIVUpdateDMAConsentSignals(*bundle, "D99", true, Attribute("_npa", 0), server, false);
  EXPECT_EQ(Str(*bundle, Bundle::kConsentDiagnostics), "D15");
  EXPECT_EQ(Str(*bundle, Bundle::kCorePlatformServices), "ab");
  // isFirstOpen on: the same inputs now replace diagnostics, services and "_npa".
  ZIVUpdateDMAConsentSignals(*bundle, "D99", true, Attribute("_npa", 0), server, true);
  EXPECT_EQ(Str(*bundle, Bundle::kConsentDiagnostics), "D99");
  EXPECT_EQ(Str(*bundle, Bundle::kCorePlatformServices), "-");
  EXPECT_EQ(
      NANOGetInt64(APMNPAUserPropertyFromBundle(*bundle).get(), APMPBUserAttribute::kIntValue), 0);
}

TEST(BundleConsentTest, CompatibleConsentState) {
  // Every bundle shares signals "G111", so only "_npa" and the diagnostics vary between compared
  // pairs.
  auto withNPA = [](std::optional<int64_t> npa) {
    auto bundle = NewBundle();
    NANOSetString(bundle.get(), Bundle::kConsentSignals, "G111");
    if (npa) AddAttribute(*bundle, Attribute("_npa", *npa));
    return bundle;
  };
  // "_npa" 0 against 1 is incompatible, while 0 against a missing one is compatible because the
  // missing one reads 0.
  EXPECT_FALSE(ZIVBundlesHaveCompatibleConsentState(withNPA(0).get(), withNPA(1).get()));
  EXPECT_TRUE(ZIVBundlesHaveCompatibleConsentState(withNPA(0).get(), withNPA(std::nullopt).get()));
  auto other = withNPA(std::nullopt);
  NANOSetString(other.get(), Bundle::kConsentDiagnostics, "D1");
  // Diagnostics present on only one side make the pair incompatible; a null bundle is never
  // compatible.
  EXPECT_FALSE(ZIVBundlesHaveCompatibleConsentState(withNPA(std::nullopt).get(), other.get()));
  EXPECT_FALSE(ZIVBundlesHaveCompatibleConsentState(nullptr, other.get()));
}

TEST(BundleConsentTest, RealtimeCapSubjects) {
  fnd::ScopedTestHome home;
  // Each of these automatic events is outside the general real-time cap; only "_dcu" falls under
  // the DCU cap.
  for (const char* name : {"_iap", "_f", "_dcu", "_fx"}) {
    auto event = ZIVEvent::initWithOrigin("auto", false, name, 1, 0, fnd::Dictionary());
    ASSERT_NE(event, nullptr) << name;
    EXPECT_FALSE(ZIVIsSubjectToMaxRealtimeCountPerDay(*event, false)) << name;
    EXPECT_EQ(ZIVIsSubjectToMaxDCURealtimeCountPerDay(*event, false), std::string(name) == "_dcu");
  }
  // An ordinary app event counts against the cap unless debug mode is on.
  auto event = ZIVEvent::initWithOrigin("app", false, "level_up", 1, 0, fnd::Dictionary());
  EXPECT_TRUE(ZIVIsSubjectToMaxRealtimeCountPerDay(*event, false));
  EXPECT_FALSE(ZIVIsSubjectToMaxRealtimeCountPerDay(*event, true));
}

// Matching is on the exact name "_f" at any position: "_f_" and unnamed events do not count, and
// an empty bundle or null is not first open.
TEST(BundleConsentTest, FirstOpenBundleIsOneHoldingAFirstOpenEvent) {
  auto event = [](std::optional<std::string> name) {
    auto message = APMPBEvent::initWithBuffer(nullptr);
    if (name) NANOSetString(message.get(), APMPBEvent::kName, fnd::Value(*name));
    return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
  };
  struct Case {
    const char* label;
    std::vector<std::optional<std::string>> names;
    bool firstOpen;
  };
  const std::vector<Case> cases = {
      {"no events", {}, false},
      {"other events", {"_e", "level_up", "_fx"}, false},
      {"first open last", {"_e", std::nullopt, "_f"}, true},
      {"first open first", {"_f", "_e"}, true},
      {"unnamed only", {std::nullopt}, false},
      {"a longer name", {"_f_"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bundle = NewBundle();
    fnd::Array events;
    for (const auto& name : c.names) events.push_back(event(name));
    NANOSetArray(bundle.get(), Bundle::kEvents, &events);
    EXPECT_EQ(ZIVIsFirstOpenBundle(bundle.get()), c.firstOpen);
    // The same bundle read back from its bytes.
    EXPECT_EQ(ZIVIsFirstOpenBundle(Bundle::initWithBuffer(*bundle->protoBuffer()).get()),
              c.firstOpen);
  }
  EXPECT_FALSE(ZIVIsFirstOpenBundle(nullptr));
}

}  // namespace

// The one rule of an event's consent, through each door: at the upload a denial of now is the only
// change; at the write of an event logged before the kept consent was taken in, each type it was
// logged without takes what the kept consent says (the diagnostic digit with it), never a choice
// of now; an unset type stays unset.
TEST(BundleConsentTest, AnEventsConsentTakesNoGrantMadeAfterIt) {
  // One consent state as a row of the table; `bits` means different things depending on whether
  // the row is the logged or the kept state.
  struct State {
    const char* signals;
    const char* diagnostics;
    bool adUserDataDenied;
    std::optional<int64_t> npa = std::nullopt;
    // Bits of the types (ad storage 1, analytics storage 2, ad user data 4, ad personalisation
    // 8): of a logged state, those this launch's choices had set; of a kept one, those a consent
    // platform's choice stored since the last launch sets.
    unsigned bits = 0;
  };
  struct Case {
    const char* door;
    State logged;
    std::optional<State> kept;
    std::optional<State> now;
    State decided;
  };
  // Example, "kept grant under a logged denial": logged "G1-0"/"19599", kept "G111"/"13399". Ad
  // storage is unset when logged, so it takes '1' and its diagnostic digit 3 from kept. Analytics
  // storage was set to '0' and keeps both the '0' and its digit 5. The result is "G110"/"13599".
  // In the upload rows a grant of now never fills '-' or restores a denial, and now's "G1" changes
  // nothing.
  const Case cases[] = {
      // The upload: only denials of now.
      {"upload", {"G1-1", "", false}, {}, State{"G110", "", false}, {"G1-0", "", false}},
      {"upload", {"G1--", "", false}, {}, State{"G110", "", false}, {"G1-0", "", false}},
      {"upload", {"G1--", "", false}, {}, State{"G101", "", false}, {"G10-", "", false}},
      {"upload", {"G111", "", false}, {}, State{"G1-0", "", false}, {"G110", "", false}},
      {"upload", {"G101", "", false}, {}, State{"G110", "", false}, {"G100", "", false}},
      {"upload", {"G1d1", "", false}, {}, State{"G111", "", false}, {"G1d1", "", false}},
      {"upload", {"G1-1", "", false}, {}, State{"G111", "", true}, {"G1-1", "", true}},
      {"upload", {"G1", "", false}, {}, State{"G110", "", false}, {"G1-0", "", false}},
      {"upload", {"", "", false}, {}, State{"G101", "", false}, {"G10-", "", false}},
      {"upload", {"G101", "", false}, {}, State{"G1", "", false}, {"G101", "", false}},
      // The write of an event logged before the kept consent was taken in.
      {"write, nothing kept",
       {"G1--", "19999", false},
       State{"G1--", "19999", false},
       {},
       {"G1--", "19999", false}},
      {"write, kept denials",
       {"G1--", "19999", false},
       State{"G100", "17799", false},
       {},
       {"G100", "17799", false}},
      {"write, kept grant under a logged denial",
       {"G1-0", "19599", false},
       State{"G111", "13399", false},
       {},
       {"G110", "13599", false}},
      {"write, kept ad user data",
       {"G111", "15599", false},
       State{"G1--", "19949", true},
       {},
       {"G111", "15549", true}},
      {"write, logged ad user data wins",
       {"G111", "15559", false},
       State{"G1--", "19949", true},
       {},
       {"G111", "15559", false}},
      {"write, default ad user data",
       {"G111", "15519", true},
       State{"G1--", "19999", false},
       {},
       {"G111", "15519", true}},
      {"write, kept personalisation",
       {"G111", "15599", false},
       State{"G1--", "19994", false},
       {},
       {"G111", "15594", false}},
      {"write, nothing taken in yet", {"G1-1", "19599", false}, {}, {}, {"G1-1", "19599", false}},
      // What a stored configuration decides (defaults 1, delegations 2, regional defaults under
      // the regional policy 8) is kept too: a type no choice set at the logging takes it.
      {"write, kept served defaults",
       {"G1--", "19999", false},
       State{"G1--", "19911", true, 1},
       {},
       {"G1--", "19911", true, 1}},
      {"write, kept delegation",
       {"G10-", "15999", false},
       State{"G10-", "15921", true, 0},
       {},
       {"G10-", "15921", true, 0}},
      {"write, kept regional default under the regional policy",
       {"G1--", "19989", true, 1},
       State{"G1--", "19988", false, 0},
       {},
       {"G1--", "19988", false, 0}},
      {"write, logged choice wins over a kept default",
       {"G1--", "19955", false, 0},
       State{"G1--", "19911", true, 1},
       {},
       {"G1--", "19955", false, 0}},
      // The Info.plist's defaults (3, and 8 for its regional policy) lie beneath every choice: a
      // type only they set at the logging takes a kept choice, and keeps them where none is kept.
      {"write, a kept choice over the Info.plist's defaults",
       {"G11-", "13933", false, 0},
       State{"G10-", "17977", true, 1},
       {},
       {"G10-", "17977", true, 1}},
      {"write, a kept choice over the Info.plist's regional policy",
       {"G1--", "19988", true, 1},
       State{"G1--", "19977", false, 0},
       {},
       {"G1--", "19977", false, 0}},
      {"write, the Info.plist's defaults where nothing is kept",
       {"G11-", "13933", false, 0},
       State{"G1--", "19999", false},
       {},
       {"G11-", "13933", false, 0}},
      // A consent platform's choice stored since the last launch is later than the choices of
      // earlier launches an event logged before the start (or while the database is held) was
      // logged under, and earlier than this launch's made before the event.
      {"write, a platform's later choice over an earlier launch's",
       {"G101", "15555", false, 1},
       State{"G111", "17577", false, 0, 13},
       {},
       {"G111", "17577", false, 0}},
      {"write, a platform's later denial over an earlier launch's grant",
       {"G111", "15555", false, 0},
       State{"G101", "17577", true, 1, 13},
       {},
       {"G101", "17577", true, 1}},
      {"write, this launch's choices before the event over a platform's",
       {"G101", "15555", false, 1, 15},
       State{"G111", "17577", false, 0, 13},
       {},
       {"G101", "15555", false, 1}},
      {"write, the app's setting of this launch over a platform's personalisation",
       {"G101", "15555", false, 1, 8},
       State{"G111", "17577", false, 0, 13},
       {},
       {"G111", "17575", false, 1}},
      {"write, a type the platform does not set stays as logged",
       {"G100", "15555", false, 1},
       State{"G111", "17577", false, 0, 13},
       {},
       {"G110", "17577", false, 0}},
      // "_npa": as logged, else as kept; a personalisation denial of now, alone, sets it to 1.
      {"upload, npa",
       {"G111", "", false, 0},
       {},
       State{"G111", "", false, 1},
       {"G111", "", false, 1}},
      {"upload, npa",
       {"G111", "", false, 1},
       {},
       State{"G111", "", false, 0},
       {"G111", "", false, 1}},
      {"upload, npa", {"G111", "", false}, {}, State{"G111", "", false, 0}, {"G111", "", false}},
      {"write, kept npa",
       {"G111", "15599", false},
       State{"G1--", "19994", false, 1},
       {},
       {"G111", "15594", false, 1}},
      {"write, logged npa wins",
       {"G111", "15595", false, 0},
       State{"G1--", "19994", false, 1},
       {},
       {"G111", "15595", false, 0}},
  };
  // Copies only the shared fields; the bit masks go into different fields per role, so they are
  // set after this.
  auto make = [](const State& s) {
    ZIVLoggingState state;
    state.consentSignals = s.signals;
    state.consentDiagnostics = s.diagnostics;
    state.adUserDataDenied = s.adUserDataDenied;
    state.nonPersonalizedAds = s.npa;
    return state;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.door) + ": " + c.logged.signals + " " + c.logged.diagnostics);
    ZIVLoggingState logged = make(c.logged);
    // Bits 1, 2, 4 and 8 map to the four types. For instance, with bits 8 on logged and 13 (1+4+8)
    // on kept, ad storage and ad user data take kept's digit 7. Ad personalisation stays as chosen
    // this launch and analytics stays as logged, so "15555" becomes "17575".
    logged.chosenThisLaunch = c.logged.bits;
    // A kept state is passed only for a provisional event, so the flag follows exactly whether the
    // row has one.
    logged.provisional = c.kept.has_value();
    std::optional<ZIVLoggingState> kept =
        c.kept ? std::optional<ZIVLoggingState>(make(*c.kept)) : std::nullopt;
    if (kept) kept->storedSinceLastLaunch = c.kept->bits;
    const std::optional<ZIVLoggingState> now =
        c.now ? std::optional<ZIVLoggingState>(make(*c.now)) : std::nullopt;
    // Each row passes either kept or now, never both, so every decision is reached through one
    // entry point at a time.
    const ZIVLoggingState decided =
        ZIVEventConsent(logged, kept ? &*kept : nullptr, now ? &*now : nullptr);
    EXPECT_EQ(decided.consentSignals, c.decided.signals);
    EXPECT_EQ(decided.consentDiagnostics, c.decided.diagnostics);
    EXPECT_EQ(decided.adUserDataDenied, c.decided.adUserDataDenied);
    EXPECT_EQ(decided.nonPersonalizedAds, c.decided.npa);
    // Whatever the entry point, the decided state is never provisional.
    EXPECT_FALSE(decided.provisional);
  }
}

// The DMA fields and "_npa" under a denial at upload: only a denial is added; what the bundle
// lacks (the region flag, core platform services, "_npa") is not filled with a value of now that
// allows more.
TEST(BundleConsentTest, ADenialAtUploadAddsOnlyDenialsToTheDMAFieldsAndNPA) {
  // The consent of the upload: storage granted, ad user data and "_npa" as given.
  auto now = [](bool adUserDataDenied, int64_t npa) {
    // Storage granted in every upload state, so only ad user data and "_npa" can narrow the
    // bundle.
    ZIVLoggingState state;
    state.consentSignals = "G111";
    state.adUserDataDenied = adUserDataDenied;
    state.nonPersonalizedAds = npa;
    return state;
  };
  // The bundle holds only diagnostics; region, services and "_npa" are absent, to see whether a
  // grant of now fills them.
  auto bundle = NewBundle();
  NANOSetString(bundle.get(), Bundle::kConsentDiagnostics, "D15");
  // Nothing now allows more is added: no "_npa" of 0, no services, no region flag, and the
  // diagnostics stay.
  ZIVNarrowDMAConsentSignals(*bundle, now(false, 0), Attribute("_npa", 0));
  EXPECT_EQ(APMNPAUserPropertyFromBundle(*bundle), nullptr);
  EXPECT_EQ(Str(*bundle, Bundle::kCorePlatformServices), std::nullopt);
  EXPECT_FALSE(NANOHasField(bundle.get(), Bundle::kDmaRegion));
  EXPECT_EQ(Str(*bundle, Bundle::kConsentDiagnostics), "D15");

  // An ad user data denial now writes "-" for the services, and an "_npa" of 1 is added to a
  // bundle that had none; region and diagnostics remain as the bundle had them.
  ZIVNarrowDMAConsentSignals(*bundle, now(true, 1), Attribute("_npa", 1));
  EXPECT_EQ(Str(*bundle, Bundle::kCorePlatformServices), "-");
  EXPECT_EQ(
      NANOGetInt64(APMNPAUserPropertyFromBundle(*bundle).get(), APMPBUserAttribute::kIntValue), 1);
  EXPECT_FALSE(NANOHasField(bundle.get(), Bundle::kDmaRegion));
  EXPECT_EQ(Str(*bundle, Bundle::kConsentDiagnostics), "D15");
  // A "_npa" of now that allows personalised ads never replaces one that does not.
  ZIVNarrowDMAConsentSignals(*bundle, now(false, 0), Attribute("_npa", 0));
  EXPECT_EQ(
      NANOGetInt64(APMNPAUserPropertyFromBundle(*bundle).get(), APMPBUserAttribute::kIntValue), 1);
}
