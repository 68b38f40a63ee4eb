// The last step of the pipeline: one event becomes a raw event row, with its aggregates record and
// its metadata stored once per content under a 64-bit fingerprint.
#include "analytics/engine/core/raw_event_writer.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/bundle_consent.h"
#include "analytics/engine/core/event_pipeline.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/user_properties.h"
#include "analytics/engine/identity/default_identity_support.h"
#include "analytics/engine/identity/environment_info.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/value.h"
#include "analytics/proto/messages.h"
#include "analytics/proto/nano_codec.h"
#include "analytics/storage/database.h"

namespace {

// An error counts as set only when its domain is non-empty, which lets callers tell a lookup that
// found nothing apart from a lookup that failed.
bool HasError(const fnd::Error& error) { return !error.domain().empty(); }

fnd::Value FormattedName(const ZIVEvent& event) {
  return fnd::Value(ZIVFormattedEventName(fnd::Value(event.name())));
}

// Upcasts the encoded message to fnd::Record so it can be placed in the fnd::Array that becomes
// the bundle's user attributes.
fnd::Value Record(const std::shared_ptr<NANOMessageBase>& message) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
}

}  // namespace

// Only references are held, so the context, user properties and pipeline must outlive the writer.
ZIVRawEventWriter::ZIVRawEventWriter(ZIVMeasurementContext& context,
                                     ZIVUserProperties& userProperties, ZIVEventPipeline& pipeline)
    : context_(context), userProperties_(userProperties), pipeline_(pipeline) {}

// Steps run in a fixed order: the aggregates row, then the metadata built from the user
// attributes, then the stored metadata, then trimming, then the raw event row. The first failing
// step logs and returns false; rows written by earlier steps, such as a new aggregates row, stay
// in place.
bool ZIVRawEventWriter::writeEvent(const std::shared_ptr<ZIVEvent>& event, bool isPublicEvent,
                                   bool isRealtime, const ZIVLoggingState* loggedUnder) {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  // A missing database or a null event is dropped without any log.
  if (!db || !event) return false;
  if (!ensureEventAggregates(*db, *event, isPublicEvent)) return false;

  // The advertising-ID reset marker belongs to this event's metadata.
  if (std::shared_ptr<ZIVIdentity> id = context_.identity();
      id && id->shouldSetLastAdvertisingIDResetUserProperty()) {
    // This runs before the user attributes are read below, so a marker set here is already part of
    // this event's metadata.
    userProperties_.setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }

  fnd::Error error;
  // Passing true includes the internal properties, so "_npa" and the other internal names reach
  // the metadata loop.
  auto attributes = db->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23067,
                                 "Data loss. Cannot query user properties. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  // loggedUnder may be null; the bundle is then built under the consent in force now.
  std::shared_ptr<APMPBMeasurementBundle> metadata =
      createRawEventMetadataWithUserAttributes(*attributes, loggedUnder);
  // These three steps run after the bundle is built and before it is encoded. The first two add
  // fields that then take part in the equality check and the fingerprint. The last reads the
  // advertising-ID field that the consent step set.
  addOnDeviceConversionValues(*db, *metadata);
  addLinkedClients(*metadata);
  matchFirstOpenWithoutAdvertisingID(*event, *metadata);

  // Encoded once: the stored metadata and the event's fingerprint of it. Consecutive events
  // mostly carry the same metadata; a record equal, field by field, to the one encoded last has
  // its bytes and fingerprint. Only the encoding is kept: the row is written as always.
  const fnd::Data* encoded = nullptr;
  // On a hit, the cached bytes and fingerprint belong to lastMetadata_, which still points at the
  // earlier, field-by-field equal record.
  if (lastMetadata_ &&
      nano_message_equal(*lastMetadata_->messageInfo(), *metadata->messageInfo())) {
    encoded = &lastEncodedMetadata_;
  } else {
    // The cache is cleared before encoding. If protoBuffer fails, lastMetadata_ stays empty, so
    // the stale bytes are never reused and the next event encodes again.
    lastMetadata_.reset();
    if (std::optional<fnd::Data> bytes = metadata->protoBuffer()) {
      lastEncodedMetadata_ = std::move(*bytes);
      // The fingerprint is computed over exactly the bytes that are stored and is converted to a
      // signed 64-bit value for the event row.
      lastMetadataFingerprint_ = static_cast<int64_t>(ziv_64LSBMD5(lastEncodedMetadata_));
      lastMetadata_ = metadata;
      encoded = &lastEncodedMetadata_;
    }
  }
  // When encoding failed, the metadata goes through the record overload and the event row gets 0
  // as its fingerprint.
  const int64_t fingerprint = encoded ? lastMetadataFingerprint_ : 0;
  // Insert-if-absent stores each distinct metadata content once, so writing the same bytes again
  // for a later event is not an error.
  if (!(encoded ? db->insertIfNotExistsRawEventMetadata(*encoded, fingerprint, &error)
                : db->insertIfNotExistsRawEventMetadata(*metadata, &error))) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23068,
                                 "Data loss. Cannot record event metadata. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  // Trimming problems are only logged; the event is still written afterwards.
  deleteRawEventsOverLimit(*db);

  if (!db->insertRawEvent(event, fingerprint, isRealtime, &error)) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23071,
                                 "Data loss. Cannot record raw event. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  // A first open is counted only once its row has been stored successfully.
  if (event->name() == kZIVEventFirstOpen) countStoredFirstOpen();

  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23072, "Event logged. Event name, event params",
                               FormattedName(*event),
                               fnd::Value(ZIVFormattedParametersDescription(
                                   fnd::Value(ZIVParametersAsDictionary(event->parameters())))));
  return true;
}

// An existing row means the name was seen before, so it passes without any limit check. Only a
// name that was not found gets checked against the limit and then gets a new row.
bool ZIVRawEventWriter::ensureEventAggregates(ZIVDatabase& db, const ZIVEvent& event,
                                              bool isPublicEvent) {
  fnd::Error error;
  std::shared_ptr<ZIVEventAggregates> aggregates = db.eventAggregatesWithName(event.name(), &error);
  // A name already stored passes even when the public-name limit has been reached.
  if (aggregates) return true;
  if (HasError(error)) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23063,
                                 "Cannot query event aggregates. Name, error", FormattedName(event),
                                 ZIVErrorContext(error));
    return false;
  }
  // A new name is counted against the distinct public names first.
  if (isPublicEvent) {
    std::optional<int64_t> count = db.publicEventCount(&error);
    if (!count) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23064,
                                   "Cannot query event count. Error", ZIVErrorContext(error));
      return false;
    }
    // With a limit of 500 and 500 public names already stored, a 501st new name is refused here.
    // Internal (non-public) names are never counted against this limit.
    if (*count >= context_.settingsOrDefaults()->maxEventNameCardinality()) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23065,
                                   "Cannot set event. Reached limit on set events. Name",
                                   FormattedName(event));
      ZIVLogErrorEventWithCode(8);
      return false;
    }
  }
  // Every counter of the new aggregates record starts at 0.
  std::shared_ptr<ZIVEventAggregates> fresh =
      ZIVEventAggregates::initWithName(event.name(), 0, 0, 0, 0);
  if (!fresh || !db.updateEventAggregates(*fresh, &error)) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23066,
                                 "Data loss. Cannot record event aggregates. Error",
                                 ZIVErrorContext(error));
    return false;
  }
  return true;
}

// Each slot is looked up on its own, so one failed or absent value doesn't block the others. Each
// failure is only a warning, and the event is never dropped over these values.
void ZIVRawEventWriter::addOnDeviceConversionValues(ZIVDatabase& db,
                                                    APMPBMeasurementBundle& metadata) {
  struct ODMSlot {
    const char* name;
    int32_t position;
    int64_t code;
    const char* message;
  };
  static const ODMSlot kSlots[] = {
      {ZIVDatabaseODM1Value, APMPBOnDeviceMeasurementInfo::kOdm1Value, 23287,
       "Failed to query ODM value. Error"},
      {ZIVDatabaseODM1SessionValue, APMPBOnDeviceMeasurementInfo::kOdm1SessionValue, 23288,
       "Failed to query ODM session value. Error"},
      {ZIVDatabaseODM2Value, APMPBOnDeviceMeasurementInfo::kOdm2Value, 23291,
       "Failed to query ODM value. Error"},
      {ZIVDatabaseODM1GroupID, APMPBOnDeviceMeasurementInfo::kOdm1GroupId, 23302,
       "Failed to query ODM group ID. Error"},
  };
  const std::shared_ptr<ZIVMeasurementAttribution> attribution = context_.components().attribution;
  auto info = APMPBOnDeviceMeasurementInfo::initWithMessageInfo(nullptr);
  bool anyODM = false;
  for (const ODMSlot& slot : kSlots) {
    fnd::Error odmError;
    std::optional<ZIVDatabase::Row> row = db.ODMValueWithName(slot.name, &odmError);
    // A missing row with no error is the normal case of a value that was never recorded, so it is
    // skipped silently.
    if (!row) {
      if (HasError(odmError)) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, slot.code, slot.message,
                                     ZIVErrorContext(odmError));
      }
      continue;
    }
    if (std::shared_ptr<NANOMessageBase> value = attribution->ODMValueFromDictionary(*row)) {
      NANOSetMessage(info.get(), slot.position, value.get());
      anyODM = true;
    }
  }
  // The sub-message is attached only when at least one slot was filled, so the bundle never
  // carries an empty on-device block.
  if (anyODM)
    NANOSetMessage(&metadata, APMPBMeasurementBundle::kOnDeviceMeasurementInfo, info.get());
}

void ZIVRawEventWriter::addLinkedClients(APMPBMeasurementBundle& metadata) {
  // Bit 0 of the attribution's bits is always replaced by the app-data consent status. For
  // example, bits 7 with no status give 6, and with a status they give 7.
  int32_t linked = context_.components().attribution->linkedClientBits() & ~1;
  const ZIVMeasurementEnvironment& environment = context_.environment();
  // When the environment supplies no identity support, the shared default is used instead.
  std::shared_ptr<ZIVIdentitySupport> support = environment.identitySupport
                                                    ? environment.identitySupport
                                                    : ZIVDefaultIdentitySupport::sharedInstance();
  if (support && support->hasAppDataConsentStatus()) linked |= 1;
  NANOSetInt32(&metadata, APMPBMeasurementBundle::kBundleInt32_87, linked);
}

// A first open without an advertising identifier is matched by a later event that has one.
void ZIVRawEventWriter::matchFirstOpenWithoutAdvertisingID(const ZIVEvent& event,
                                                           const APMPBMeasurementBundle& metadata) {
  // Both steps use a persisted flag. A first open whose bundle lacks the advertising ID sets the
  // flag to 1. Any later event whose bundle has the ID, while the flag is non-zero, triggers the
  // consented event. A first open that already has the ID leaves the flag alone.
  const bool hasAdvertisingID =
      NANOHasField(&metadata, APMPBMeasurementBundle::kResettableDeviceId);
  const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
  if (hasAdvertisingID && persisted->unmatchedFirstOpenWithoutIDFA() != 0) {
    logFirstOpenConsentedEvent(event.timestamp());
  } else if (!hasAdvertisingID && event.name() == kZIVEventFirstOpen) {
    persisted->setUnmatchedFirstOpenWithoutIDFA(1);
  }
}

// The result is treated in three ways: nullopt means the check failed and is logged as an error, a
// positive count is logged as a warning, and 0 is silent.
void ZIVRawEventWriter::deleteRawEventsOverLimit(ZIVDatabase& db) {
  fnd::Error limitError;
  std::optional<int64_t> deleted = db.deleteRawEventsOverAbsoluteLimit(&limitError);
  if (!deleted) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23069,
                                 "Data loss. Unable to check raw event storage limit. Error",
                                 ZIVErrorContext(limitError));
  } else if (*deleted != 0) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23070,
                                 "Data loss. Too many events stored on disk. Deleted count",
                                 fnd::Value(*deleted));
  }
}

// The stored text is parsed with strtoll, so a non-numeric value reads as 0 and a negative value
// is clamped to 0. For example, absent gives 1, "3" gives 4 and "-5" gives 1. At LLONG_MAX the
// count stops rather than overflowing.
void ZIVRawEventWriter::countStoredFirstOpen() {
  int64_t count = 0;
  if (std::optional<std::string> text = previousFirstOpenCount()) {
    count = std::strtoll(text->c_str(), nullptr, 10);
  }
  if (count < 1) count = 0;
  if (count < LLONG_MAX) ++count;
  setPreviousFirstOpenCount(std::to_string(count));
}

std::shared_ptr<APMPBMeasurementBundle> ZIVRawEventWriter::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<ZIVUserAttribute>>& userAttributes,
    const ZIVLoggingState* loggedUnder) {
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  APMPBMeasurementBundle* m = metadata.get();
  std::shared_ptr<ZIVIdentity> id = context_.identity();

  NANOSetString(m, APMPBMeasurementBundle::kPlatform, fnd::Value(ZIVMeasurementPlatform));
  NANOSetInt32(m, APMPBMeasurementBundle::kFormatVersion, ZIVMeasurementProtocolVersion);
  // The identity's app ID wins, and the context's app ID is used only when the identity has none.
  std::optional<std::string> bundleAppID = id ? id->appID() : std::nullopt;
  NANOSetString(m, APMPBMeasurementBundle::kAppId,
                fnd::Value(bundleAppID.value_or(context_.appID())));
  // A null identity is also marked as a manual install.
  if (!id || !id->isFromAppStore()) {
    NANOSetString(m, APMPBMeasurementBundle::kAppStore, fnd::Value(ZIVMeasurementManualInstall));
  }
  if (id && id->appVersion()) {
    NANOSetString(m, APMPBMeasurementBundle::kAppVersion, fnd::Value(*id->appVersion()));
  }
  if (std::optional<std::string> zuz = id ? id->appIDFromZUZ() : std::nullopt;
      zuz && !zuz->empty()) {
    NANOSetString(m, APMPBMeasurementBundle::kZuzAppId, fnd::Value(*zuz));
  }
  NANOSetInt64(m, APMPBMeasurementBundle::kLibraryVersion,
               ZIVIdentity::duvUdiredururoLibraryVersion());
  if (std::optional<std::string> installation = id ? id->zudiroruInstallationID() : std::nullopt) {
    NANOSetString(m, APMPBMeasurementBundle::kZudiroruInstallationId, fnd::Value(*installation));
  }

  if (id) {
    std::shared_ptr<ZIVMeasurementSessionReporter> reporter = context_.started().sessionReporter();
    // A session counts as expired only when a reporter exists and reports it. The token also
    // depends on the persisted session number and on whether a user ID property is set.
    const bool expired = reporter && reporter->isSessionExpired();
    std::optional<std::string> token = id->sessionStitchingTokenWithSessionNumber(
        context_.persistedConfig()->sessionNumber(), expired,
        userProperties_.hasUserPropertyUserIDOnWorkerQueue());
    if (token && !token->empty()) {
      NANOSetString(m, APMPBMeasurementBundle::kSessionStitchingToken, fnd::Value(*token));
    }
    // Each version part is narrowed to int32 and written only when the identity has it.
    if (id->appVersionMajor()) {
      NANOSetInt32(m, APMPBMeasurementBundle::kAppVersionMajor,
                   static_cast<int32_t>(*id->appVersionMajor()));
    }
    if (id->appVersionMinor()) {
      NANOSetInt32(m, APMPBMeasurementBundle::kAppVersionMinor,
                   static_cast<int32_t>(*id->appVersionMinor()));
    }
    if (id->appVersionRelease()) {
      NANOSetInt32(m, APMPBMeasurementBundle::kAppVersionRelease,
                   static_cast<int32_t>(*id->appVersionRelease()));
    }
  }

  // Consent signals, identifiers and the DMA fields, as a first open would carry them, under the
  // consent the event was logged in. Its "_npa" is the one that consent gives it too, not the one
  // stored now (an event logged without a state of its own takes the stored one).
  std::optional<std::optional<int64_t>> ruledNPA;
  {
    // now keeps the state built from the current consent alive until the end of the block, because
    // loggedUnder points into it.
    std::shared_ptr<const ZIVLoggingState> now;
    ZIVLoggingState decided;
    // On this path ruledNPA stays unset, so the stored "_npa" row is the one that goes into the
    // bundle.
    if (!loggedUnder) {
      now = ZIVLoggingState::fromConsent(context_.consent());
      loggedUnder = now.get();
    } else {
      // The one rule of the event's consent; an event logged before the kept consent was taken in
      // takes what that says for each type it was logged without.
      std::shared_ptr<const ZIVLoggingState> kept =
          loggedUnder->provisional ? context_.keptConsent() : nullptr;
      decided = ZIVEventConsent(*loggedUnder, kept.get(), nullptr);
      loggedUnder = &decided;
      // ruledNPA now has three meanings. When it is unset, the stored "_npa" is used. When it is
      // set but empty, no "_npa" is sent at all. When it holds a value, "_npa" is sent with that
      // value.
      ruledNPA = decided.nonPersonalizedAds;
    }
    std::shared_ptr<ZIVRemoteConfig> settings = context_.settingsOrDefaults();
    const ZIVBundleIdentityValues values =
        id ? ZIVBundleIdentityValues::fromIdentity(*id) : ZIVBundleIdentityValues();
    ZIVUpdateConsentSignalsAndIdentifiers(*metadata, loggedUnder->consentSignals,
                                          settings->gateIDFAOnATTMASEnabled(), values, true);
    ZIVBundleServerValues server;
    server.isDMARegion = settings->isDMARegion();
    server.corePlatformServices = settings->corePlatformServices();
    ZIVUpdateDMAConsentSignals(*metadata, loggedUnder->consentDiagnostics,
                               loggedUnder->adUserDataDenied, nullptr, server, true);
  }

  ZIVEnvironmentInfo& device = context_.environmentInfo();
  NANOSetString(m, APMPBMeasurementBundle::kDeviceModel, fnd::Value(device.deviceModel()));
  NANOSetString(m, APMPBMeasurementBundle::kOsVersion, fnd::Value(device.deviceOSVersion()));
  NANOSetInt32(m, APMPBMeasurementBundle::kTimezoneOffsetMinutes, device.timeZoneOffsetMinutes());
  if (std::optional<std::string> language = device.userDefaultLanguage()) {
    NANOSetString(m, APMPBMeasurementBundle::kUserDefaultLanguage, fnd::Value(*language));
  }

  // A ruled "_npa" value forces this block to run even when there are no attributes. With neither,
  // the user attributes field is left unset.
  if (!userAttributes.empty() || (ruledNPA && *ruledNPA)) {
    fnd::Array items;
    bool hasNPA = false;
    std::shared_ptr<ZIVUserAttribute> storedNPA;
    for (const auto& attribute : userAttributes) {
      if (!attribute) continue;
      if (attribute->name() == kZIVUserPropertyNonPersonalizedAds) {
        storedNPA = attribute;
        // Under a rule, the stored "_npa" is only remembered for its timestamp and is replaced
        // below by the ruled value.
        if (ruledNPA) continue;
        hasNPA = true;
      }
      if (auto proto = attribute->protoUserAttribute()) items.push_back(Record(proto));
    }
    if (ruledNPA) {
      if (const std::optional<int64_t>& value = *ruledNPA) {
        // When the ruled value equals the stored one, the stored timestamp is kept, so the record
        // matches one built from the stored row. Using context_.now() would differ on every event
        // and miss the metadata encoding cache.
        const bool asStored = storedNPA && storedNPA->value() && storedNPA->value()->isInt64() &&
                              storedNPA->value()->int64Value() == *value;
        auto npa = ZIVUserAttribute::initWithOrigin(
            "auto", kZIVUserPropertyNonPersonalizedAds, ZIVValue::initWithInt64(*value),
            asStored ? storedNPA->lastSetTimestamp() : context_.now());
        if (auto proto = npa ? npa->protoUserAttribute() : nullptr) items.push_back(Record(proto));
      }
    } else if (!hasNPA) {
      if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
        if (auto npa = db->userAttributeWithName(kZIVUserPropertyNonPersonalizedAds)) {
          if (auto proto = npa->protoUserAttribute()) items.push_back(Record(proto));
        }
      }
    }
    NANOSetArray(m, APMPBMeasurementBundle::kUserAttributes, &items);
  }
  return metadata;
}

// The flag is cleared first, so later events carrying the advertising ID don't schedule a second
// consented event.
void ZIVRawEventWriter::logFirstOpenConsentedEvent(double timestamp) {
  context_.persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(0);
  const fnd::Dictionary parameters = firstOpenConsentedEventParams();
  // Written after the transaction that asked for it.
  context_.schedule("ZIVMeasurement:1025", [this, parameters, timestamp] {
    auto event = ZIVEvent::initWithOrigin("auto", false, kZIVEventOnDeviceConversion, timestamp, 0,
                                          parameters);
    if (!event) return;
    event->setRealtime(true);
    pipeline_.writeEventOnWorkerQueue(event);
  });
}

// Parameters derived from the stored count. A stored count of 3 gives 2, and 0 or 1 gives 0. The
// second parameter is 1 only when "_fi" is stored as an integer below 1.
fnd::Dictionary ZIVRawEventWriter::firstOpenConsentedEventParams() {
  int64_t previous = 0;
  if (std::optional<std::string> text = previousFirstOpenCount()) {
    previous = std::strtoll(text->c_str(), nullptr, 10);
  }
  int64_t withoutApp = 0;
  if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
    std::shared_ptr<ZIVUserAttribute> fi =
        db->userAttributeWithName(kZIVUserPropertyFirstOpenAfterInstall);
    if (fi && fi->value() && fi->value()->isInt64() && fi->value()->int64Value() < 1) {
      withoutApp = 1;
    }
  }
  return fnd::Dictionary{
      {kZIVParameterPreviousFirstOpenCount, fnd::Value::Int64(previous >= 2 ? previous - 1 : 0)},
      {kZIVParameterUpdateWithAnalytics, fnd::Value::Int64(withoutApp)}};
}

// The computed parameters come first, so any key in parameters overrides them.
fnd::Dictionary ZIVRawEventWriter::paramsWithAddedFirstOpenConsentedEventParams(
    const fnd::Dictionary& parameters) {
  fnd::Dictionary result = firstOpenConsentedEventParams();
  for (const auto& [key, value] : parameters) result.set(key, value);
  return result;
}

// Strings are returned as they are and numbers go through asInt. Any other stored type reads as
// absent.
std::optional<std::string> ZIVRawEventWriter::previousFirstOpenCount() {
  std::optional<fnd::Value> value = context_.persistedConfig()->previousFirstOpenCount();
  if (!value) return std::nullopt;
  if (value->isString()) return value->asString();
  if (value->isNumber()) return std::to_string(value->asInt());
  return std::nullopt;
}

// nullopt clears the stored value. Otherwise the text is saved as an int64, so non-numeric text is
// stored as 0.
void ZIVRawEventWriter::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  if (!count) {
    context_.persistedConfig()->setPreviousFirstOpenCount(std::nullopt);
    return;
  }
  context_.persistedConfig()->setPreviousFirstOpenCount(
      fnd::Value::Int64(std::strtoll(count->c_str(), nullptr, 10)));
}
