/*
 * Turns stored raw events into upload bundles, one metadata fingerprint per pass. bundleRawEvents
 * wraps bundleOnce in a transaction. bundleOnce picks the next fingerprint, reads a run of its raw
 * rows, and reads or cuts down their stored metadata. It then filters, renames and counts the
 * events, updates aggregates, audiences and engagement properties, adds shared parts within the
 * room left, queues the bundle and deletes the rows used. Rows that can never be bundled are
 * deleted and tallied in Deferred. Deferred's log and persisted-config writes happen only after
 * commit. PassSettings is read once per pass into pass_.
 */
#include "analytics/engine/upload/bundler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/bundle_consent.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/stored_metadata.h"
#include "analytics/engine/upload/event_sampler.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/unstored_calls.h"
#include "analytics/foundation/value.h"
#include "analytics/proto/message_base.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/app_metadata.h"
#include "analytics/storage/database.h"
#include "analytics/storage/sqlite_store.h"

namespace {

using Bundle = APMPBMeasurementBundle;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Fields of a bundle whose sizes the shared parts' room counts.
constexpr uint32_t kEventsTag = 2;
constexpr uint32_t kAdCampaignInfoTag = 79;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Callers pair this with a missing result: a lookup that returns nothing and sets neither domain
// nor code means "no such row" rather than a failure. This is why error is reset to fnd::Error()
// before each reuse.
bool HasError(const fnd::Error& error) { return !error.domain().empty() || error.code() != 0; }

fnd::Value Describe(const fnd::Error& error) { return fnd::Value(error.description()); }

// floor(seconds) within int64 (NaN gives 0).
int64_t FloorSeconds(double seconds) {
  const double floored = std::floor(seconds);
  if (std::isnan(floored)) return 0;
  // 9.2233720368547758e18 is 2^63 as a double. Casting that or anything larger (or infinity) to
  // int64 is undefined, so it saturates: 1e19 gives kInt64Max and -1e19 gives kInt64Min.
  if (floored >= 9.2233720368547758e18) return kInt64Max;
  if (floored <= -9.2233720368547758e18) return kInt64Min;
  return static_cast<int64_t>(floored);
}

// The clock hour of a time in seconds: 64 bits, so no year-2038 overflow.
int64_t HourOf(double seconds) { return FloorSeconds(seconds) / 3600; }

// Parameters are read one at a time: an event still holding its stored bytes is not decoded.
std::optional<int64_t> IntParameter(const ZIVEvent& event, const char* name) {
  // A missing parameter and a non-int64 one both give nullopt, so, for example, an "_et" stored as
  // a double adds nothing to the engagement sum.
  const ZIVValuePtr value = event.parameter(name);
  if (!value || !value->isInt64()) return std::nullopt;
  return value->int64Value();
}

bool HasParameter(const ZIVEvent& event, const char* name) { return event.hasParameter(name); }

fnd::Value FormattedName(const std::string& name) {
  return fnd::Value(ZIVFormattedEventName(fnd::Value(name)));
}

fnd::Value FormattedParameters(const ZIVEvent& event) {
  return fnd::Value(
      ZIVFormattedParametersDescription(fnd::Value(ZIVParametersAsDictionary(event.parameters()))));
}

// Whether a REAL column holding `value` reads back as the same double.
bool ReadsBackExactly(double value) {
  // NaN and negative zero are the only values treated as not surviving the round trip; infinities
  // and every other double count as exact. The result decides whether
  // eventsAfterUpdatingEventAggregates must write a row before the next event of its name reads
  // it.
  return !std::isnan(value) && !(value == 0 && std::signbit(value));
}

// The earliest and the latest timestamp of a run of raw events (not empty).
std::pair<double, double> TimeSpan(const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents) {
  // Starting from the first row rather than from ±infinity makes a run of one give start == end.
  // The run is ordered by row id, not time, so both the minimum and the maximum are searched.
  double start = rawEvents.front()->rawEvent()->timestamp();
  double end = start;
  for (const auto& raw : rawEvents) {
    start = std::min(start, raw->rawEvent()->timestamp());
    end = std::max(end, raw->rawEvent()->timestamp());
  }
  return {start, end};
}

std::shared_ptr<ZIVRawEventData> WithEvent(const ZIVRawEventData& raw,
                                           std::shared_ptr<ZIVEvent> event) {
  // The row id and fingerprint are carried over so that lastRowID and cleanupRawEvents still refer
  // to the stored row after a rename or parameter change.
  return std::make_shared<ZIVRawEventData>(std::move(event), raw.rowID(),
                                           raw.metadataFingerprint());
}

}  // namespace

bool ZIVHasRealTimeEvents(const std::vector<std::shared_ptr<ZIVEvent>>& events) {
  // Null entries are skipped. The result decides whether queueBundle stores the bundle as
  // real-time.
  return std::any_of(events.begin(), events.end(),
                     [](const auto& event) { return event && event->isRealtime(); });
}

fnd::Array ZIVUserPropertiesWithoutPSMUserProperties(const fnd::Array& properties) {
  fnd::Array kept;
  for (const fnd::Value& item : properties) {
    auto attribute = item.recordAs<APMPBUserAttribute>();
    // An item that is not a user attribute record gets an empty name and is therefore kept.
    const std::string name =
        attribute ? NANOGetString(attribute.get(), APMPBUserAttribute::kName).value_or("") : "";
    // rfind with position 0 is a starts-with test: "_psm_score" is removed, while "psm_score" and
    // "x_psm" are kept.
    if (name.rfind("_psm", 0) != 0) kept.push_back(item);
  }
  return kept;
}

ZIVBundler::ZIVBundler(ZIVBundlerEnvironment environment)
    : environment_([&] {
        if (!environment.monitor) environment.monitor = ZIVMeasurement::monitor();
        if (!environment.consent) environment.consent = &ZIVConsentSettingsUtil::sharedInstance();
        if (!environment.purchases) environment.purchases = std::make_shared<ZIVPurchaseHooks>();
        return std::move(environment);
      }()),
      monitor_(*environment_.monitor),
      database_(*environment_.database),
      settings_(*environment_.settings),
      purchases_(*environment_.purchases) {}

ZIVBundler::~ZIVBundler() = default;

double ZIVBundler::now() const {
  // An injected clock takes precedence, which lets tests fix the time; otherwise the current
  // dispatch clock is read.
  return (environment_.clock ? environment_.clock : dispatch::Clock::current())->wallTime();
}

bool ZIVBundler::isDebugMode() const { return monitor_.isDebugModeEnabled(); }

bool ZIVBundler::analyticsStorageDenied() const {
  return environment_.consent->isAnalyticsStorageDenied();
}

bool ZIVBundler::adStorageDenied() const { return environment_.consent->isAdStorageDenied(); }

int32_t ZIVBundler::currentDay() const {
  const double offset =
      environment_.persistedConfig ? environment_.persistedConfig->midnightOffset() : 0;
  // The day number counts from the persisted midnight offset. For example, now = 100000 with
  // offset 3600 gives floor(96400 / 86400) = 1. NaN gives 0, and anything outside int32 is
  // clamped.
  const double day = std::floor((now() - offset) / 86400.0);
  if (std::isnan(day)) return 0;
  return static_cast<int32_t>(std::clamp<double>(day, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

// The events of one pass as the bundle will carry them: messages when they are sampled, else
// their encodings.
struct ZIVBundler::BundledEvents {
  bool sampling = false;
  std::vector<std::shared_ptr<APMPBEvent>> messages;
  // Filled only when not sampling, in the order of the events, so it can be spliced into the
  // bundle's events field as it is.
  std::vector<fnd::Data> encoded;
  // An event message that does not encode fails the bundle's encoding, as it would inside it.
  bool encodingFailed = false;
  // A conversion the on-device measurement ("_fx" with an "_fxs" source beginning "psm") made.
  bool holdsPSMConversion = false;

  // Sampling may shrink messages, so the count read after sampleMessages is what the bundle
  // actually carries.
  size_t count() const { return sampling ? messages.size() : encoded.size(); }
};

// The settings that the per-event rules read, read once.
struct ZIVBundler::PassSettings {
  // Each setting is read from the remote config once. The per-event rules then compare against
  // these copies, not the live settings.
  explicit PassSettings(const ZIVRemoteConfig& settings)
      : blocklistInternal(settings.blocklistInternal()),
        blocklistPublic(settings.blocklistPublic()),
        redundantEngagementRemoval(settings.redundantEngagementRemovalEnabled()),
        customerType(settings.customerTypeEnabled()),
        maxConversionsPerDay(settings.maxConversionsPerDay()),
        maxRealtimeEventCountPerDay(settings.maxRealtimeEventCountPerDay()),
        maxRealtimeDCUEventCountPerDay(settings.maxRealtimeDCUEventCountPerDay()) {}

  const bool blocklistInternal;
  const bool blocklistPublic;
  const bool redundantEngagementRemoval;
  const bool customerType;
  const int32_t maxConversionsPerDay;
  const int32_t maxRealtimeEventCountPerDay;
  const int32_t maxRealtimeDCUEventCountPerDay;
  // The rules of each event name met in the pass.
  std::map<std::string, NameRules, std::less<>> names;
};

// Inside a pass this returns the shared pass_. Outside one it reads fresh settings into the
// caller's scratch, which must outlive the returned reference; this is why each caller declares
// its own unique_ptr.
const ZIVBundler::PassSettings& ZIVBundler::passSettings(
    std::unique_ptr<PassSettings>& scratch) const {
  if (pass_) return *pass_;
  scratch = std::make_unique<PassSettings>(settings_);
  return *scratch;
}

ZIVBundler::NameRules ZIVBundler::readRulesForName(const std::string& name) const {
  NameRules rules;
  // An empty internal name marks an event name with no internal counterpart.
  const fnd::Value internal = ZIVInternalEventNamesByPublicEventNames().get(fnd::Value(name));
  if (internal.isString()) rules.internalName = internal.asString();
  std::unique_ptr<PassSettings> scratch;
  const PassSettings& pass = passSettings(scratch);
  // kKept wins over the blocklist: with blocklistInternal on and blocklistPublic off, a public
  // name that maps to an internal one is kept even when either name is blocklisted. Otherwise the
  // event is blocklisted if either its own name or its internal name is listed.
  if (!rules.internalName.empty() && pass.blocklistInternal && !pass.blocklistPublic) {
    rules.rejection = NameRejection::kKept;
  } else if (settings_.isEventBlocklisted(name) ||
             (!rules.internalName.empty() && settings_.isEventBlocklisted(rules.internalName))) {
    rules.rejection = NameRejection::kBlocklisted;
  }
  // Read from the live settings, not the pass copy, for each new name.
  rules.customConversion = settings_.isEventCustomConversion(name);
  return rules;
}

const ZIVBundler::NameRules& ZIVBundler::rulesForName(const std::string& name,
                                                      NameRules& scratch) const {
  // Outside a pass nothing is cached: the rules are recomputed into scratch on every call.
  if (!pass_) {
    scratch = readRulesForName(name);
    return scratch;
  }
  auto it = pass_->names.find(name);
  // std::map nodes do not move on insertion, so the returned reference stays valid while other
  // names are added during the pass.
  if (it == pass_->names.end()) it = pass_->names.emplace(name, readRulesForName(name)).first;
  return it->second;
}

bool ZIVBundler::bundleRawEvents() {
  // Bundling must run off the main thread; this check enforces that.
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  // The settings of this pass; the next pass reads them again.
  pass_ = std::make_unique<PassSettings>(settings_);
  // Resetting pass_ on every exit, including an early return, makes later calls outside a pass
  // read fresh settings rather than this pass's cache.
  struct EndOfPass {
    std::unique_ptr<PassSettings>& pass;
    ~EndOfPass() { pass.reset(); }
  } endOfPass{pass_};
  Deferred deferred;
  PassOutcome outcome = PassOutcome::kFailed;
  // The transaction commits only when bundleOnce does not fail. A failed pass rolls back every
  // delete, insert and count update it made, so the same rows are met again next time.
  const bool committed = database_.performTransaction([&] {
    outcome = bundleOnce(deferred);
    return outcome != PassOutcome::kFailed;
  });
  // On rollback, Deferred is discarded along with the pass: nothing was lost and no persisted
  // state moves.
  if (!committed) return false;
  // What the pass set aside is lost only once the pass is committed.
  if (deferred.setAside > 0) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, ZIVUnstoredCalls::kDataLossCode,
                          ZIVUnstoredCalls::kDataLossMessage, fnd::Value::Int64(deferred.setAside));
  }
  // State kept outside the database follows the committed transaction only.
  if (environment_.persistedConfig) {
    if (deferred.consentSignals) {
      environment_.persistedConfig->setPreviousBundledConsentSignals(deferred.consentSignals);
    }
    if (deferred.monitorSampleTime) {
      environment_.persistedConfig->setLastMonitorDataSampledTimestamp(*deferred.monitorSampleTime);
    }
  }
  if (environment_.afterCommit) environment_.afterCommit();
  // The caller keeps calling while this returns true. Both kNoMoreWork and a failure stop the
  // loop.
  return outcome == PassOutcome::kMoreWork;
}

ZIVBundler::PassOutcome ZIVBundler::bundleOnce(Deferred& deferred) {
  fnd::Error error;
  std::optional<int64_t> unusableRow;
  // unusableRow is reported when the oldest row names no fingerprint whose metadata could ever be
  // found.
  std::optional<int64_t> next = database_.nextMetadataFingerprintToProcess(&error, &unusableRow);
  if (!next && HasError(error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23095,
                          "Unable to fetch next event metadata. Error", Describe(error));
    return PassOutcome::kFailed;
  }
  // Only when no fingerprint came back: such a row would otherwise block every pass.
  if (!next && unusableRow) return dropRowWithUnusableFingerprint(*unusableRow, deferred);
  const int64_t fingerprint = next.value_or(0);

  std::optional<UnusableRow> unusableFirst;
  // unusableFirst is set only when the very first row of the run cannot be used; a bad row later
  // in the run just ends the run.
  auto rawEvents = rawEventsWithMetadataFingerprint(fingerprint, &unusableFirst);
  if (!rawEvents) return PassOutcome::kFailed;
  if (rawEvents->empty()) {
    if (!unusableFirst) return PassOutcome::kNoMoreWork;
    return dropUnusableFirstRow(*unusableFirst, fingerprint, deferred);
  }
  // The accepted rows have consecutive ascending row ids, so the last one is the highest. Deleting
  // up to it removes exactly this run.
  const int64_t lastRowID = rawEvents->back()->rowID();

  error = fnd::Error();
  bool unusableMetadata = false;
  std::shared_ptr<Bundle> bundle =
      readMetadataWithinWrittenBounds(fingerprint, &error, &unusableMetadata, deferred);
  if (!bundle) {
    if (!unusableMetadata) {
      // The store could not be read: the metadata may read at the next pass.
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23098,
                            "Unable to fetch event metadata. Metadata fingerprint, error",
                            fnd::Value::Int64(fingerprint), Describe(error));
      // A read failure fails the pass and rolls it back, unlike unusable metadata, which is
      // dropped below.
      return PassOutcome::kFailed;
    }
    return dropRowsWithUnusableMetadata(fingerprint, lastRowID,
                                        static_cast<int64_t>(rawEvents->size()), error, deferred);
  }

  // Rejection and the daily limits happen here; an empty result (all rejected) ends the loop.
  auto processed = processRawEvents(*rawEvents, fingerprint);
  if (!processed) return PassOutcome::kFailed;
  if (processed->empty()) return PassOutcome::kNoMoreWork;
  return bundleProcessedEvents(*rawEvents, *processed, *bundle, fingerprint, deferred);
}

std::shared_ptr<Bundle> ZIVBundler::readMetadataWithinWrittenBounds(int64_t fingerprint,
                                                                    fnd::Error* error,
                                                                    bool* unusable,
                                                                    Deferred& deferred) {
  std::optional<fnd::Data> stored =
      database_.queryRawEventsMetadataDataWithFingerprint(fingerprint, error, unusable);
  if (!stored) return nullptr;
  // The stored bytes are released as soon as they are checked, since the decoded metadata and the
  // cut-down copy can each be large.
  ZIVCheckedMetadata checked = ZIVMetadataWithinWrittenBounds(*stored);
  stored.reset();
  if (!checked.metadata) {
    *unusable = true;
    ZIVSetError(error, 3, ZIVRawEventsMetadataDecodeFailure);
    return nullptr;
  }
  // Nothing dropped means the stored row stays as it is and no loss is counted.
  if (checked.dropped.total() == 0) return checked.metadata;
  // The stored row is cut down as well: every later bundle of its events reads it so, and what was
  // dropped is counted once. A row emptied by the check keeps what its bundles carry in any case:
  // the app ID that bundling fills into a bundle without one (a stored row may not be empty).
  std::optional<fnd::Data> cutDown = std::move(checked.cutDown);
  // A check that removed everything leaves an empty encoding, which the store would refuse.
  // Setting the app ID gives the row the one field every bundle gets anyway.
  if (cutDown && cutDown->empty() && environment_.appID) {
    NANOSetString(checked.metadata.get(), Bundle::kAppId, environment_.appID());
    cutDown = checked.metadata->protoBuffer();
  }
  // A missing encoding, or one still empty because no app ID is available, cannot be written back.
  if (!cutDown || cutDown->empty()) {
    // The row cannot be written back as the check left it: it is set aside with its events, as a
    // row that does not decode is, and the pass goes on.
    *unusable = true;
    ZIVSetError(error, 1, "Unable to encode event metadata cut down");
    return nullptr;
  }
  fnd::Error storeError;
  // The cut-down row replaces the stored one within the pass's transaction, so a rollback restores
  // the full row as well.
  if (!database_.replaceRawEventMetadataWithFingerprint(fingerprint, *cutDown, &storeError)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23343,
                          "Unable to store event metadata cut down. Metadata fingerprint, error",
                          fnd::Value::Int64(fingerprint), Describe(storeError));
    // A store failure, not a row that can never be used: the pass rolls back and deletes nothing.
    *unusable = false;
    *error = storeError;
    return nullptr;
  }
  monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23342,
                        "Parts of stored event metadata that no event could carry dropped. "
                        "Metadata fingerprint, user properties, other fields",
                        fnd::Value::Int64(fingerprint),
                        fnd::Value::Int64(checked.dropped.userProperties),
                        fnd::Value::Int64(checked.dropped.fields));
  // A field the upload writes again reaches the service all the same.
  deferred.setAside += checked.dropped.lost();
  return checked.metadata;
}

ZIVBundler::PassOutcome ZIVBundler::dropUnusableFirstRow(const UnusableRow& row,
                                                         int64_t fingerprint, Deferred& deferred) {
  // A first row that cannot be decoded or bundled would block this fingerprint for good: drop it,
  // with one line that names it (a row met later in a run only ends the run, unlogged).
  const int64_t rowID = row.rowID;
  if (row.decodeError) {
    monitor_.logWithLevel(
        ZIVLogLevel::kMonitoredError, 23096, "Failed to filter raw event. Error",
        Describe(*row.decodeError),
        fnd::Value("Raw event that cannot be bundled deleted. RowID " + std::to_string(rowID)));
  } else {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23330,
                          "Raw event with a time that cannot be uploaded. RowID, timestamp",
                          fnd::Value::Int64(rowID), fnd::Value(row.timestamp));
  }
  // cleanupRawEvents also deletes the metadata row once no raw event of this fingerprint remains.
  if (!cleanupRawEvents(rowID, fingerprint)) return PassOutcome::kFailed;
  // A single row is counted, as it is the only one dropped here.
  ++deferred.setAside;
  return PassOutcome::kMoreWork;
}

ZIVBundler::PassOutcome ZIVBundler::dropRowWithUnusableFingerprint(int64_t rowID,
                                                                   Deferred& deferred) {
  // The oldest row names no metadata that could ever be found: every pass would meet it first.
  monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23331,
                        "Raw event without a usable metadata fingerprint deleted. RowID",
                        fnd::Value::Int64(rowID));
  fnd::Error error;
  // It is the oldest row: nothing else lies at or below its row id.
  if (!database_.deleteRawEventsWithMaxRowID(rowID, &error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23119,
                          "Unable to delete raw events. RowID, error", fnd::Value::Int64(rowID),
                          Describe(error));
    return PassOutcome::kFailed;
  }
  ++deferred.setAside;
  return PassOutcome::kMoreWork;
}

ZIVBundler::PassOutcome ZIVBundler::dropRowsWithUnusableMetadata(int64_t fingerprint,
                                                                 int64_t lastRowID,
                                                                 int64_t rowCount,
                                                                 const fnd::Error& error,
                                                                 Deferred& deferred) {
  monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23098,
                        "Unable to fetch event metadata. Metadata fingerprint, error",
                        fnd::Value::Int64(fingerprint), Describe(error));
  // A metadata row that is missing, too large or does not decode can never become usable, so the
  // rows that depend on it are deleted and bundling goes on.
  if (!cleanupRawEvents(lastRowID, fingerprint)) return PassOutcome::kFailed;
  fnd::Error deleteError;
  if (!database_.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &deleteError)) {
    return PassOutcome::kFailed;
  }
  // Counts only this run's rows; later rows of the fingerprint are counted when their own pass
  // drops them.
  deferred.setAside += rowCount;
  return PassOutcome::kMoreWork;
}

ZIVBundler::PassOutcome ZIVBundler::bundleProcessedEvents(
    const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents,
    const std::vector<std::shared_ptr<ZIVEvent>>& processed, Bundle& bundle, int64_t fingerprint,
    Deferred& deferred) {
  const int64_t lastRowID = rawEvents.back()->rowID();
  const bool storageDenied = analyticsStorageDenied();
  // Runs before the aggregates update, so a session start clears session counts and session-scoped
  // audience results before this bundle's events are counted against them.
  evaluationTimeFromRawEvents(rawEvents, bundle);
  handleAnalyticsStorageConsentTransitions(bundle, deferred);

  // The same cache serves the event filters and the user-property filters of this one bundle, and
  // a new one is made for each bundle.
  auto cache = environment_.audiences ? environment_.audiences->makeTimestampsCache() : nullptr;
  // With analytics storage denied, aggregates are still updated but no event filter is evaluated.
  auto events = eventsAfterUpdatingEventAggregates(processed, cache, !storageDenied);
  if (!events) return PassOutcome::kFailed;

  // Sampling works on the events' messages. Without it the events go into the stored bundle as
  // their encodings, spliced into the bundle's own: no message is built, copied or encoded again.
  BundledEvents bundled =
      bundledEvents(*events, settings_.isEventSamplingEnabled() && !isDebugMode());
  if (bundled.sampling && !sampleMessages(bundled.messages)) return PassOutcome::kFailed;

  // Sampling removed every event: the rows are deleted with no bundle and are not counted as data
  // loss.
  if (bundled.count() == 0) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23159,
                          "No events left after sampling. Dropping bundle");
    if (!cleanupRawEvents(lastRowID, fingerprint)) return PassOutcome::kFailed;
    return PassOutcome::kMoreWork;
  }

  setEvents(bundle, bundled);
  const auto [start, end] = TimeSpan(rawEvents);
  // The bundle index advances by the number of events the bundle carries after sampling.
  if (!updateAppMetadataForBundle(bundle, static_cast<int32_t>(bundled.count()), start, end)) {
    return PassOutcome::kFailed;
  }
  // Audiences are evaluated at the earliest time of the run, not at the current time.
  const double evaluationTime = start;
  // On-device measurement data stays when the bundle carries a conversion that measurement made,
  // even with ad storage denied.
  if (adStorageDenied() && !bundled.holdsPSMConversion) removeOnDeviceMeasurementData(bundle);
  if (!storageDenied && environment_.audiences &&
      !evaluateUserProperties(bundle, cache, evaluationTime)) {
    return PassOutcome::kFailed;
  }
  addBundleMetadataIntoBundle(bundle, start, end, deferred);
  // The token is removed when the feature is off or analytics storage is denied; either condition
  // alone is enough.
  if (NANOHasField(&bundle, Bundle::kSessionStitchingToken) &&
      (!settings_.sessionStitchingTokenFeatureEnabled() || storageDenied)) {
    NANOClearField(&bundle, Bundle::kSessionStitchingToken);
  }
  std::vector<fnd::Data> audienceResults;
  // Runs after all other fields are set, since the room for shared parts is what the bundle's own
  // encoding leaves.
  if (!addSharedParts(bundle, bundled, storageDenied, deferred, &audienceResults)) {
    return PassOutcome::kFailed;
  }

  if (!queueBundle(bundle, bundled, audienceResults, ZIVHasRealTimeEvents(*events), lastRowID)) {
    return PassOutcome::kFailed;
  }
  // The raw rows are deleted only after the bundle is queued, in the same transaction, so a failed
  // insert leaves them for the next pass.
  if (!cleanupRawEvents(lastRowID, fingerprint)) return PassOutcome::kFailed;
  return PassOutcome::kMoreWork;
}

ZIVBundler::BundledEvents ZIVBundler::bundledEvents(
    const std::vector<std::shared_ptr<ZIVEvent>>& events, bool sampling) const {
  BundledEvents bundled;
  bundled.sampling = sampling;
  for (const auto& event : events) {
    std::shared_ptr<APMPBEvent> message;
    // "_elt" moves out of the parameters and into an int64 field of the event message, so this
    // event always goes as a message, even without sampling.
    if (event->name() == "_f" && HasParameter(*event, "_elt")) {
      ZIVEvent::Parameters parameters = event->parameters();
      auto elt = parameters.find("_elt");
      // A null "_elt" value is written as 0.
      const int64_t value = elt->second ? elt->second->int64Value() : 0;
      parameters.erase(elt);
      auto copy = event->copyWithParameters(parameters);
      // If the copy without "_elt" is not made, the message is built from the original event,
      // which still holds it.
      message = (copy ? copy : event)->protoEvent();
      if (message) NANOSetInt64(message.get(), APMPBEvent::kEventInt64_6, value);
    } else if (sampling) {
      message = event->protoEvent();
    } else if (std::optional<fnd::Data> encoded = event->encodedProtoEvent(true)) {
      bundled.encoded.push_back(std::move(*encoded));
    }
    if (event->name() == "_fx") {
      if (const ZIVValuePtr source = event->parameter("_fxs")) {
        // rfind at 0 is a starts-with test, so "psm" and "psm_x" both mark the bundle, while
        // "xpsm" does not.
        if (source->stringValue().value_or("").rfind("psm", 0) == 0) {
          bundled.holdsPSMConversion = true;
        }
      }
    }
    if (!message) continue;
    if (sampling) {
      bundled.messages.push_back(std::move(message));
    } else if (std::optional<fnd::Data> encoded = message->protoBuffer()) {
      bundled.encoded.push_back(std::move(*encoded));
    } else {
      // An empty placeholder keeps one entry per event. encodingFailed then makes queueBundle hand
      // the store no bytes, so the whole bundle fails as it would had the message been inside it.
      bundled.encoded.emplace_back();
      bundled.encodingFailed = true;
    }
  }
  return bundled;
}

bool ZIVBundler::sampleMessages(std::vector<std::shared_ptr<APMPBEvent>>& messages) {
  ZIVEventSampler sampler(environment_.database, environment_.settings, environment_.monitor,
                          environment_.randomBelow);
  fnd::Error samplingError;
  auto kept = sampler.sampleEvents(messages, &samplingError);
  // No result is a failure, with or without an error: rows are never deleted unsent.
  if (!kept) return false;
  messages = std::move(*kept);
  return true;
}

void ZIVBundler::setEvents(Bundle& bundle, const BundledEvents& bundled) {
  if (bundled.sampling) {
    fnd::Array eventItems;
    for (const auto& message : bundled.messages) {
      eventItems.emplace_back(std::static_pointer_cast<fnd::Record>(message));
    }
    NANOSetArray(&bundle, Bundle::kEvents, &eventItems);
  } else {
    // Without sampling, the events are spliced in from their encodings when the bundle is queued.
    // Clearing the field keeps any events held by the stored metadata from being sent twice.
    NANOClearField(&bundle, Bundle::kEvents);
  }
}

void ZIVBundler::removeOnDeviceMeasurementData(Bundle& bundle) {
  // The info is removed outright, and only user properties whose names start with "_psm" are
  // removed with it.
  NANOClearField(&bundle, Bundle::kOnDeviceMeasurementInfo);
  auto properties =
      NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass());
  if (properties) {
    fnd::Array kept = ZIVUserPropertiesWithoutPSMUserProperties(*properties);
    NANOSetArray(&bundle, Bundle::kUserAttributes, &kept);
  }
}

bool ZIVBundler::evaluateUserProperties(const Bundle& bundle,
                                        const std::shared_ptr<ZIVAudienceTimestampsCache>& cache,
                                        double evaluationTime) {
  auto properties =
      NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass());
  // Items that are not user attribute records are skipped. The first failed evaluation fails the
  // pass.
  for (const fnd::Value& item : properties.value_or(fnd::Array())) {
    auto property = item.recordAs<APMPBUserAttribute>();
    if (!property) continue;
    if (!environment_.audiences->evaluateFiltersForNanoUserProperty(*property, cache,
                                                                    evaluationTime)) {
      return false;
    }
  }
  return true;
}

size_t ZIVBundler::encodedSize(const Bundle& bundle, const BundledEvents& bundled) const {
  // Sampled events already sit inside the bundle as messages and so are counted in its own
  // encoding. Unsampled ones are spliced in later, so each is added as a length-delimited field of
  // the events tag.
  size_t size = bundle.protoBuffer().value_or(fnd::Data()).size();
  if (!bundled.sampling) {
    for (const fnd::Data& event : bundled.encoded) {
      size += APMPLengthDelimitedFieldSize(kEventsTag, event.size());
    }
  }
  return size;
}

bool ZIVBundler::addSharedParts(Bundle& bundle, const BundledEvents& bundled, bool storageDenied,
                                Deferred& deferred, std::vector<fnd::Data>* audienceResults) {
  audienceResults->clear();
  // The room a bundle leaves besides its own parts (its events and their metadata, each bounded
  // by the checks on its stored row) is what the shared parts may take together.
  const size_t own = encodedSize(bundle, bundled);
  // For example, a maximum of 1000 with an own size of 900 leaves 100 for audience results, ad
  // campaign info and experiment IDs. An own size at or over the maximum leaves 0 rather than
  // wrapping around.
  size_t room = own < ZIVDatabaseMaxBundleSize ? ZIVDatabaseMaxBundleSize - own : 0;
  // The audience results first: the largest of those that do not fit together are deleted and
  // counted, since every bundle would meet them again.
  if (!storageDenied && environment_.audiences) {
    int64_t dropped = 0;
    size_t used = 0;
    auto results = environment_.audiences->resultsForBundling(room, &dropped, &used);
    if (!results) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23113,
                            "Unable to read audience evaluation results");
      return false;
    }
    // Results dropped to fit are counted as lost even if the pass later fails, since Deferred is
    // discarded on rollback.
    deferred.setAside += dropped;
    if (!results->empty()) {
      *audienceResults = std::move(*results);
      // min keeps room from wrapping if the evaluator reports more used bytes than the room it was
      // given.
      room -= std::min(room, used);
    }
  }
  // The ad campaign info and the experiment IDs stay where they are kept: one that does not fit
  // what is left goes with a later bundle (23341).
  auto fits = [&](size_t size) {
    // A part that fits is deducted from room at once, so the experiment IDs see only what the ad
    // campaign info left.
    if (size > room) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23341,
                            "A part every bundle shares left for a later bundle. Size (bytes), "
                            "room (bytes)",
                            fnd::Value::Int64(static_cast<int64_t>(size)),
                            fnd::Value::Int64(static_cast<int64_t>(room)));
      return false;
    }
    room -= size;
    return true;
  };
  if (environment_.persistedConfig) {
    auto buffer = environment_.persistedConfig->adCampaignInfoBuffer();
    // An empty or non-data buffer is skipped without using room.
    if (buffer && buffer->isData() && !buffer->data()->empty() &&
        fits(APMPLengthDelimitedFieldSize(kAdCampaignInfoTag, buffer->data()->size()))) {
      // If the buffer does not decode, the room fits already deducted for it is not given back.
      if (auto info = APMPBAdCampaignInfo::initWithBuffer(*buffer->data())) {
        NANOSetMessage(&bundle, Bundle::kAdCampaignInfo, info.get());
      }
    }
  }
  std::vector<int64_t> experiments = settings_.experimentIDs();
  // Each ID as its own field at its widest: a key of two bytes and a varint of ten.
  if (!experiments.empty() && fits(experiments.size() * 12)) {
    fnd::Array ids;
    for (int64_t id : experiments) ids.emplace_back(fnd::Value::Int64(id));
    NANOSetArray(&bundle, Bundle::kExperimentIds, &ids);
  }
  return true;
}

bool ZIVBundler::queueBundle(Bundle& bundle, const BundledEvents& bundled,
                             const std::vector<fnd::Data>& audienceResults, bool realtime,
                             int64_t lastRowID) {
  fnd::Error error;
  // The audience results, and the events unless sampling made them messages, are spliced into
  // the bundle's encoding as theirs. A bundle that does not encode is refused as the store refuses
  // one without bytes.
  std::optional<fnd::Data> encoded;
  // With sampling, the events are already messages in the bundle, so only the audience results are
  // spliced in.
  if (bundled.sampling) {
    encoded = bundle.protoBufferWithItems(
        Bundle::FieldItems{{Bundle::kAudienceEvaluationResults, &audienceResults}});
  } else if (!bundled.encodingFailed) {
    encoded = bundle.protoBufferWithItems(
        Bundle::FieldItems{{Bundle::kEvents, &bundled.encoded},
                           {Bundle::kAudienceEvaluationResults, &audienceResults}});
  }
  const bool inserted =
      database_.insertBundle(bundle, encoded.value_or(fnd::Data()), realtime, &error, lastRowID);
  if (!inserted) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23115, "Unable to insert bundle. Error",
                          Describe(error));
    // The bundle's own parts are bounded by the checks on their rows and the shared parts by the
    // room those leave, so the queue never refuses one for what it holds: a failure rolls back.
    return false;
  }
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23221, environment_.consent->description());
  monitor_.logWithLevel(ZIVLogLevel::kDebug, 23116,
                        "Bundle added to the upload queue. BundleID, timestamp (ms)",
                        fnd::Value(NANOGetInt32(&bundle, Bundle::kBundleIndex)),
                        fnd::Value::Int64(NANOGetInt64(&bundle, Bundle::kEndTimestampMillis)));
  return true;
}

std::optional<std::vector<std::shared_ptr<ZIVRawEventData>>>
ZIVBundler::rawEventsWithMetadataFingerprint(int64_t fingerprint,
                                             std::optional<UnusableRow>* unusableFirstRow) {
  // Both limits are read from the live settings, not the pass copy.
  const int64_t maxEvents = settings_.uploadMaxEventsPerBundle();
  const int64_t maxBytes = settings_.uploadMaxSizeLimitBytes();
  int64_t firstHour = -1;
  int64_t lastRowID = -1;
  int64_t totalSize = 0;
  std::vector<std::shared_ptr<ZIVRawEventData>> accepted;
  // The first row always goes, whatever the limits.
  const size_t rowLimit = static_cast<size_t>(std::max<int64_t>(maxEvents, 1));
  auto visit = [&](size_t index, int64_t rowID, std::shared_ptr<ZIVRawEventData> raw,
                   const fnd::Error& decodeError) -> bool {
    // A row that does not decode, or has a time an upload refuses (none after 1970) and would
    // make the bundle's insert fail every pass, ends the run; as the first row it is handed back
    // to be dropped, and named in the log there, once.
    if (!raw || !raw->rawEvent()) {
      // Only the first row is handed back; a bad row later ends the run and is met as the first
      // row of a later pass.
      if (index == 0 && unusableFirstRow) *unusableFirstRow = UnusableRow{rowID, decodeError, 0};
      return false;
    }
    // A time at or before 1970 gives milliseconds at or below zero, which an upload refuses.
    if (ZIVMillisecondsFromSeconds(raw->rawEvent()->timestamp()) <= 0) {
      if (index == 0 && unusableFirstRow) {
        *unusableFirstRow = UnusableRow{rowID, std::nullopt, raw->rawEvent()->timestamp()};
      }
      return false;
    }
    const int64_t hour = HourOf(raw->rawEvent()->timestamp());
    if (index == 0) {
      firstHour = hour;
    } else {
      // A run stays within the clock hour of its first row and stops at the first gap in row ids;
      // either break leaves the rest for the next pass.
      if (hour != firstHour) return false;
      if (raw->rowID() != lastRowID + 1) return false;
    }
    // The size of the event's message as the bundle will carry it, counted without writing it.
    const std::optional<size_t> encodedSize = raw->rawEvent()->encodedProtoEventSize(true);
    // An event whose size cannot be computed counts as 0 bytes.
    const int64_t size = encodedSize ? static_cast<int64_t>(*encodedSize) : 0;
    // With maxBytes 1000 and 900 bytes accepted, a 100-byte row stops the run, because 1000 >=
    // 1000. The first row is accepted whatever its size.
    if (index >= 1 && size + totalSize >= maxBytes) return false;
    totalSize += size;
    lastRowID = raw->rowID();
    accepted.push_back(std::move(raw));
    return true;
  };
  fnd::Error error;
  // Each row is made into its event once, as the walk reads it.
  if (!database_.visitRawEventsWithMetadataFingerprint(fingerprint, rowLimit, &error, visit) &&
      HasError(error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23097,
                          "Inconsistent state, raw event is expected. Error", Describe(error));
    return std::nullopt;
  }
  return accepted;
}

bool ZIVBundler::isEventRejected(const ZIVEvent& event) const {
  const std::string& name = event.name();
  NameRules scratch;
  const NameRules& rules = rulesForName(name, scratch);
  // kKept skips the "_e" check below as well.
  if (rules.rejection == NameRejection::kKept) return false;
  if (rules.rejection == NameRejection::kBlocklisted) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23099, "Rejected event. Event name",
                          FormattedName(name));
    return true;
  }
  if (name != "_e") return false;
  std::unique_ptr<PassSettings> settings;
  // The optional compares equal to 1 only when "_fr" is an int64 of exactly 1; a missing parameter
  // never matches.
  return passSettings(settings).redundantEngagementRemoval && IntParameter(event, "_fr") == 1;
}

std::optional<std::vector<std::shared_ptr<ZIVEvent>>> ZIVBundler::processRawEvents(
    const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents, int64_t fingerprint) {
  if (rawEvents.empty()) return std::vector<std::shared_ptr<ZIVEvent>>();
  const int64_t lastRowID = rawEvents.back()->rowID();
  std::vector<std::shared_ptr<ZIVRawEventData>> kept;
  for (const auto& raw : rawEvents) {
    if (!isEventRejected(*raw->rawEvent())) kept.push_back(raw);
  }
  // The rows are deleted and the empty result makes bundleOnce end the loop with kNoMoreWork. The
  // deletion still commits with the pass.
  if (kept.empty()) {
    if (!cleanupRawEvents(lastRowID, fingerprint)) return std::nullopt;
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23100, "Rejected all events.");
    return std::vector<std::shared_ptr<ZIVEvent>>();
  }
  fnd::Error error;
  // The daily counts are read once, changed in memory by every event, and written back once below
  // only if any check changed them.
  std::optional<ZIVDailyCounts> counts = database_.dailyCounts(&error);
  if (!counts) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23101,
                          "Failed to query daily event counts. Error", Describe(error));
    return std::nullopt;
  }
  bool countsChanged = false;
  std::vector<std::shared_ptr<ZIVEvent>> events;
  // Order matters: the rename comes first, so conversion and real-time rules see the internal
  // name; the purchase rewrite then works on the renamed event.
  for (const auto& raw : kept) {
    auto internal = internalEventFromPublicEvent(raw);
    // Both checks run even when the first changed the counts, so each sets its own flag on the
    // event.
    if (checkConversion(*internal, *counts)) countsChanged = true;
    if (checkRealtime(*internal, *counts)) countsChanged = true;
    auto purchase = processInAppPurchaseEvent(internal);
    events.push_back(purchase->rawEvent());
  }
  if (countsChanged) {
    fnd::Error updateError;
    if (!database_.updateDailyCounts(*counts, &updateError)) {
      monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23106,
                            "Failed to update daily event counts. Name, error",
                            Describe(updateError));
      return std::nullopt;
    }
  }
  return events;
}

std::shared_ptr<ZIVRawEventData> ZIVBundler::internalEventFromPublicEvent(
    const std::shared_ptr<ZIVRawEventData>& rawEvent) const {
  const ZIVEvent& event = *rawEvent->rawEvent();
  NameRules scratch;
  const std::string& internal = rulesForName(event.name(), scratch).internalName;
  if (internal.empty()) return rawEvent;
  auto renamed = ZIVEvent::initWithOrigin(event.origin(), false, internal, event.timestamp(),
                                          event.previousTimestamp(), event.parameters());
  return renamed ? WithEvent(*rawEvent, renamed) : rawEvent;
}

bool ZIVBundler::checkConversion(const ZIVRawEventData& rawEvent, ZIVDailyCounts& dailyCounts) {
  ZIVEvent& event = *rawEvent.rawEvent();
  NameRules scratch;
  // A custom conversion is flagged before the test below, so it counts against the daily limit
  // like any other conversion.
  if (rulesForName(event.name(), scratch).customConversion) event.setConversion(true);
  // Names starting with "_" and non-conversions leave the counts untouched, even when flagged as
  // conversions.
  if (event.name().empty() || event.name()[0] == '_' || !event.isConversion()) return false;
  std::unique_ptr<PassSettings> settings;
  const int32_t limit = passSettings(settings).maxConversionsPerDay;
  // With a limit of 10 and 9 counted, the event is counted (10) and stays a conversion. The next
  // one finds 10, which is not below 10, and loses its conversion flag.
  if (dailyCounts.conversionsCount() < limit) {
    dailyCounts.incrementCountsForCurrentDay(currentDay(), false, true);
    dailyCounts.decrementAllEventsCount();
    return true;
  }
  event.setConversion(false);
  monitor_.logWithLevel(ZIVLogLevel::kWarning, 23102,
                        "Too many conversion events. Not logging event as conversion. Name, limit",
                        FormattedName(event.name()), fnd::Value(limit));
  return false;
}

bool ZIVBundler::checkRealtime(const ZIVRawEventData& rawEvent, ZIVDailyCounts& dailyCounts) {
  ZIVEvent& event = *rawEvent.rawEvent();
  // Conversions are real-time candidates as well, even when not flagged real-time.
  if (!event.isRealtime() && !event.isConversion()) return false;
  const bool debug = isDebugMode();
  if (ZIVIsSubjectToMaxRealtimeCountPerDay(event, debug)) {
    std::unique_ptr<PassSettings> settings;
    if (dailyCounts.realtimeCount() < passSettings(settings).maxRealtimeEventCountPerDay) {
      dailyCounts.incrementRealtimeCountsForCurrentDay(currentDay());
      event.setRealtime(true);
      monitor_.logWithLevel(ZIVLogLevel::kDebug, 23103,
                            "Event is under real-time event count daily limit. Marking the event "
                            "as real-time. Event name, parameters",
                            FormattedName(event.name()), FormattedParameters(event));
      // true means the counts changed, so processRawEvents writes them back.
      return true;
    }
    event.setRealtime(false);
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23104,
                          "Number of real-time events is over the real-time event count daily "
                          "limit. Event is no longer real-time. Event name, parameters",
                          FormattedName(event.name()), FormattedParameters(event));
    return false;
  }
  if (ZIVIsSubjectToMaxDCURealtimeCountPerDay(event, debug)) {
    std::unique_ptr<PassSettings> settings;
    // The DCU limit is checked only for events not subject to the general real-time limit.
    if (dailyCounts.dcuRealtimeCount() < passSettings(settings).maxRealtimeDCUEventCountPerDay) {
      dailyCounts.incrementDCURealtimeCountsForCurrentDay(currentDay());
      event.setRealtime(true);
      return true;
    }
    event.setRealtime(false);
    return false;
  }
  // An event subject to neither limit becomes real-time without being counted, so no count changed
  // and false is returned.
  event.setRealtime(true);
  monitor_.logWithLevel(ZIVLogLevel::kDebug, 23105,
                        "Event is not subject to real-time event count daily limit. Marking an "
                        "event as real-time. Event name, parameters",
                        FormattedName(event.name()), FormattedParameters(event));
  return false;
}

std::shared_ptr<ZIVRawEventData> ZIVBundler::processInAppPurchaseEvent(
    const std::shared_ptr<ZIVRawEventData>& rawEvent) {
  const ZIVEvent& event = *rawEvent->rawEvent();
  if (event.name() != "_iap") return rawEvent;
  ZIVEvent::Parameters parameters = event.parameters();
  // Events logged by the app get a default quantity, and their price and value are converted to
  // micros.
  if (event.origin() == "app") {
    auto quantity = parameters.find("quantity");
    if (quantity == parameters.end() || !quantity->second ||
        !(quantity->second->isInt64() || quantity->second->isDouble())) {
      // A missing, null or non-numeric quantity becomes 1.
      parameters["quantity"] = ZIVValue::initWithInt64(1);
    }
    for (const char* name : {"price", "value"}) {
      auto it = parameters.find(name);
      if (it == parameters.end() || !it->second) continue;
      if (!it->second->isInt64() && !it->second->isDouble()) continue;
      // Non-numeric values are left as they are, and so is a value the purchase hooks cannot
      // convert.
      if (auto micros = purchases_.valueInMicros(*it->second)) {
        it->second = ZIVValue::initWithInt64(*micros);
      }
    }
  } else if (event.origin() == "auto") {
    if (!parameters.count("sandbox") && purchases_.isSandboxReceipt()) {
      parameters["sandbox"] = ZIVValue::initWithInt64(1);
    }
    if (!parameters.count("validated")) {
      // The receipt is validated again for each such event that lacks the flag.
      parameters["validated"] = ZIVValue::initWithInt64(purchases_.validateStoreReceipt() ? 1 : 0);
    }
  } else {
    // Other origins are returned unchanged, with no copy made.
    return rawEvent;
  }
  auto copy = event.copyWithParameters(parameters);
  // If the copy is not made, the event goes unchanged, without the added parameters.
  return copy ? WithEvent(*rawEvent, copy) : rawEvent;
}

std::shared_ptr<ZIVEvent> ZIVBundler::purchaseEventWithCustomerTypeParam(
    const std::shared_ptr<ZIVEvent>& event, const AggregatesByName& unwritten) {
  std::unique_ptr<PassSettings> settings;
  // Non-purchase events, and every event when the customer-type setting is off, are returned as
  // they are without querying the store.
  if (!ZIVIsPurchaseEventName(event->name()) || !passSettings(settings).customerType) return event;
  fnd::Error error;
  auto all = database_.allEventAggregates(&error);
  if (!all) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23274,
                          "Failed to query all event aggregates. Error", Describe(error));
    // On a failed query the purchase goes without "_ct" and the pass continues.
    return event;
  }
  auto isPurchased = [](const ZIVEventAggregates& aggregates) {
    return ZIVIsPurchaseEventName(aggregates.name()) && aggregates.lifetimeCount() > 0;
  };
  // The unwritten aggregates stand in for the stored rows of their names.
  const bool returning =
      std::any_of(all->begin(), all->end(),
                  [&](const auto& aggregates) {
                    // A stored row whose name has unwritten aggregates is skipped; the newer
                    // unwritten copy is checked below instead.
                    return !unwritten.count(aggregates->name()) && isPurchased(*aggregates);
                  }) ||
      std::any_of(unwritten.begin(), unwritten.end(),
                  [&](const auto& entry) { return isPurchased(*entry.second); });
  ZIVEvent::Parameters parameters = event->parameters();
  // This runs before the event's own aggregates are counted. The first purchase ever is therefore
  // "new", and a second purchase in the same pass finds the first in unwritten and is "returning".
  parameters["_ct"] = ZIVValue::initWithString(std::string(returning ? "returning" : "new"));
  auto copy = event->copyWithParameters(parameters);
  return copy ? copy : event;
}

void ZIVBundler::evaluationTimeFromRawEvents(
    const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents, Bundle& bundle) {
  const bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(), [](const auto& raw) {
    return raw->rawEvent()->name() == "_s";
  });
  if (sessionStart) {
    if (environment_.audiences) {
      // A session start discards session-scoped audience results. The bundle's user properties are
      // then evaluated again with no cache and no evaluation time.
      environment_.audiences->clearEvaluationResultsForSessionScopedFilters();
      auto properties =
          NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass());
      for (const fnd::Value& item : properties.value_or(fnd::Array())) {
        auto property = item.recordAs<APMPBUserAttribute>();
        if (property && !environment_.audiences->evaluateFiltersForNanoUserProperty(
                            *property, nullptr, std::nullopt)) {
          // An early return here skips clearing session counts and both engagement updates. The
          // caller is not told, and the pass goes on.
          return;
        }
      }
    }
    fnd::Error error;
    if (!database_.clearCurrentSessionCounts(&error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23185,
                            "Failed to clear event session counts. Error", Describe(error));
      return;
    }
  }
  int64_t engagement = 0;
  for (const auto& raw : rawEvents) {
    const ZIVEvent& event = *raw->rawEvent();
    // Events carrying "_fr" add no engagement time, whatever its value.
    if (HasParameter(event, "_fr")) continue;
    // For example, "_et" values of 1000 and 500 give 1500. The sum saturates rather than wrapping.
    if (auto et = IntParameter(event, "_et")) engagement = ZIVSaturatingAdd(engagement, *et);
  }
  // Lifetime engagement is updated first. A failure skips the session step entirely.
  if (!updateUserEngagement(engagement, bundle, false)) return;
  if (sessionStart) {
    fnd::Error error;
    // The session property is deleted before the session update, so on a session start "_se"
    // restarts from this bundle's engagement alone.
    if (!database_.deleteUserAttributeWithName("_se", &error) && HasError(error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23188,
                            "Unable to delete session engagement property on session start. Error",
                            Describe(error));
      return;
    }
  }
  (void)updateUserEngagement(engagement, bundle, true);  // Failures are logged inside.
}

bool ZIVBundler::updateUserEngagement(int64_t amount, Bundle& bundle, bool sessionScoped) {
  // false updates lifetime engagement ("_lte"); true updates session engagement ("_se").
  const std::string name = sessionScoped ? "_se" : "_lte";
  if (amount < 0) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23186,
                          "User engagement time is negative.");
    return false;
  }
  // Zero leaves both the store and the bundle untouched and counts as success.
  if (amount == 0) return true;
  fnd::Error error;
  auto stored = database_.userAttributeWithName(name, &error);
  if (!stored && HasError(error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23187,
                          "Failed to query for user engagement user property. Name, error",
                          fnd::Value(name), Describe(error));
    return false;
  }
  int64_t total = amount;
  if (stored && stored->value() && stored->value()->isInt64()) {
    // For example, 3000 stored plus 1500 gives 4500. A stored value that is not an int64 is
    // ignored and the total starts from the amount.
    total = ZIVSaturatingAdd(total, stored->value()->int64Value());
  }
  const double time = now();
  auto attribute =
      ZIVUserAttribute::initWithOrigin("auto", name, ZIVValue::initWithInt64(total), time);
  if (!attribute) return false;
  // An injected setter takes precedence over writing the attribute to the database directly.
  const bool stored_ok = environment_.setUserAttribute ? environment_.setUserAttribute(attribute)
                                                       : database_.updateUserAttribute(attribute);
  if (!stored_ok) return false;

  auto properties =
      NANOGetArray(&bundle, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
          .value_or(fnd::Array());
  bool found = false;
  // Every bundle entry with this name is updated with the new total and set time. The attribute is
  // appended only when none exists.
  for (fnd::Value& item : properties) {
    auto property = item.recordAs<APMPBUserAttribute>();
    if (property && NANOGetString(property.get(), APMPBUserAttribute::kName).value_or("") == name) {
      NANOSetInt64(property.get(), APMPBUserAttribute::kIntValue, total);
      NANOSetInt64(property.get(), APMPBUserAttribute::kSetTimestampMillis,
                   ZIVMillisecondsFromSeconds(time));
      found = true;
    }
  }
  if (!found) {
    if (auto proto = attribute->protoUserAttribute()) {
      properties.emplace_back(std::static_pointer_cast<fnd::Record>(proto));
    }
  }
  NANOSetArray(&bundle, Bundle::kUserAttributes, &properties);
  return true;
}

void ZIVBundler::handleAnalyticsStorageConsentTransitions(const Bundle& bundle,
                                                          Deferred& deferred) {
  const std::string current = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
  const std::string previous =
      environment_.persistedConfig
          ? environment_.persistedConfig->previousBundledConsentSignals().value_or("")
          : std::string();
  // Only a change of the consent signals string is acted on. An absent previous value reads as
  // empty, so the first bundle with any signals counts as a change.
  if (current == previous) return;
  const bool wasDenied = ZIVIsAnalyticsStorageDenied(previous);
  const bool isDenied = ZIVIsAnalyticsStorageDenied(current);
  fnd::Error error;
  // Moving into denied snapshots the events tables; moving out of denied restores them. Either
  // failure is only logged and the pass continues.
  if (!wasDenied && isDenied) {
    if (!database_.createEventsSnapshotTable(&error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23266,
                            "Unable to create table snapshot. Error", Describe(error));
    }
  } else if (wasDenied && !isDenied) {
    if (!database_.restoreFromEventsSnapshotTable(&error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23267,
                            "Unable to restore from table snapshot. Error", Describe(error));
    }
  }
  // The new signals are persisted only after commit. A rolled-back pass therefore sees the same
  // transition again.
  deferred.consentSignals = current;
}

std::optional<std::vector<std::shared_ptr<ZIVEvent>>>
ZIVBundler::eventsAfterUpdatingEventAggregates(
    const std::vector<std::shared_ptr<ZIVEvent>>& events,
    const std::shared_ptr<ZIVAudienceTimestampsCache>& cache, bool allowEventFilterEvaluation) {
  std::vector<std::shared_ptr<ZIVEvent>> result;
  result.reserve(events.size());
  // The aggregates this loop has counted and not yet written, by name, with the index of each
  // name's last event. Each name's row is written once, when the loop ends, in the order of those
  // last events: the rows and their order are those that writing after every event leaves. Nothing
  // in the loop reads the events table but the customer-type check, which is shown these.
  AggregatesByName unwritten;
  std::map<std::string, size_t, std::less<>> lastEvent;
  // Writes each unwritten name once, ordered by the index of its last event. For example, with
  // events A, B, A the last indices are B 1 and A 2, so B is written before A.
  auto writeUnwritten = [&]() -> bool {
    std::vector<std::pair<size_t, const ZIVEventAggregates*>> order;
    order.reserve(unwritten.size());
    for (const auto& [name, aggregates] : unwritten) {
      // Each name in unwritten also has a lastEvent entry, since both are set together below.
      order.emplace_back(lastEvent.find(name)->second, aggregates.get());
    }
    std::sort(order.begin(), order.end());
    for (const auto& [index, aggregates] : order) {
      fnd::Error error;
      if (!database_.updateEventAggregates(*aggregates, &error)) {
        monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23108,
                              "Failed to update event aggregates. Error", Describe(error));
        return false;
      }
    }
    unwritten.clear();
    lastEvent.clear();
    return true;
  };
  for (size_t index = 0; index < events.size(); ++index) {
    // The customer type is decided before this event is counted, against the unwritten aggregates
    // so far.
    std::shared_ptr<ZIVEvent> event = purchaseEventWithCustomerTypeParam(events[index], unwritten);
    fnd::Error error;
    std::shared_ptr<ZIVEventAggregates> aggregates;
    // A name counted earlier in the loop reuses the in-memory aggregates, so counts build up
    // without rereading the store.
    if (auto known = unwritten.find(event->name()); known != unwritten.end()) {
      aggregates = known->second;
    } else {
      aggregates = database_.eventAggregatesWithName(event->name(), &error);
    }
    if (!aggregates && HasError(error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23107,
                            "Failed to query event aggregates. Name, error",
                            FormattedName(event->name()), Describe(error));
      return std::nullopt;
    }
    if (aggregates) {
      // The previous timestamp is the last fire time before this event. The copy is kept only if
      // it is made.
      if (auto copy = event->copyWithPreviousTimestamp(aggregates->lastFireTimestamp())) {
        // The copy keeps the flags of the original.
        event = copy;
      }
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      // The first event of a name starts the bundle, lifetime and session counts at 1.
      aggregates = ZIVEventAggregates::initWithName(event->name(), 1, 1, 1, event->timestamp());
      if (!aggregates) {
        monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23108,
                              "Failed to update event aggregates. Error",
                              fnd::Value("Invalid event name"));
        return std::nullopt;
      }
    }
    unwritten[aggregates->name()] = aggregates;
    lastEvent[aggregates->name()] = index;
    // A time that is not a number, or a negative zero, does not read back as itself: such a row
    // is written at once (with the rows before it) and the next event of its name reads it.
    if (!ReadsBackExactly(aggregates->lastFireTimestamp()) ||
        !ReadsBackExactly(aggregates->lastBundledTimestamp())) {
      // Writes all pending rows, not just this name's, so the writes stay in last-event order.
      if (!writeUnwritten()) return std::nullopt;
    }
    // Filters see the aggregates already counting this event. A failed evaluation fails the pass.
    if (allowEventFilterEvaluation && environment_.audiences &&
        !environment_.audiences->evaluateFiltersForEvent(*event, *aggregates, cache)) {
      return std::nullopt;
    }
    result.push_back(std::move(event));
  }
  if (!writeUnwritten()) return std::nullopt;
  return result;
}

bool ZIVBundler::updateAppMetadataForBundle(Bundle& bundle, int32_t eventCount, double start,
                                            double end) {
  fnd::Error error;
  std::optional<ZIVAppMetadata> metadata = database_.queryAppMetadata(&error);
  if (!metadata) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23111,
                          "Unable to fetch app metadata for bundling events. Error",
                          Describe(error));
    return false;
  }
  const int64_t previousEnd = ZIVMillisecondsFromSeconds(metadata->lastBundleEndTimestamp());
  int64_t previousStart = ZIVMillisecondsFromSeconds(metadata->lastBundleStartTimestamp());
  // A missing previous start falls back to the previous end. For example, a stored start of 0 and
  // end of 5000 ms set both fields to 5000.
  if (previousStart <= 0) previousStart = previousEnd;
  if (previousEnd > 0) NANOSetInt64(&bundle, Bundle::kPreviousBundleEndTimestamp, previousEnd);
  if (previousStart > 0) {
    NANOSetInt64(&bundle, Bundle::kPreviousBundleStartTimestamp, previousStart);
  }
  // The bundle index advances by the event count and the delivery index by one. Both new values
  // are written into the bundle and stored.
  metadata->increaseLastBundleIndex(eventCount);
  metadata->incrementLastDeliveryIndex();
  metadata->setLastBundleStartTimestamp(start);
  metadata->setLastBundleEndTimestamp(end);
  NANOSetInt32(&bundle, Bundle::kBundleIndex, metadata->lastBundleIndex());
  NANOSetInt32(&bundle, Bundle::kDeliveryIndex, metadata->lastDeliveryIndex());
  error = fnd::Error();
  if (!database_.updateAppMetadata(*metadata, &error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23112,
                          "Unable to update the app metadata. Error", Describe(error));
    return false;
  }
  return true;
}

void ZIVBundler::addBundleMetadataIntoBundle(Bundle& bundle, double start, double end,
                                             Deferred& deferred) {
  // The experiment IDs go with the other shared parts (addSharedParts).
  const double lastSample = environment_.persistedConfig
                                ? environment_.persistedConfig->lastMonitorDataSampledTimestamp()
                                : 0;
  auto health = monitor_.monitoringDataForDispatchWithSamplePeriod(
      settings_.monitoringSamplePeriod(), lastSample);
  if (health && !health->empty()) {
    NANOSetString(&bundle, Bundle::kMonitoringData, *health);
    // The sample time is persisted only after commit, so a rolled-back pass samples the monitor
    // data again.
    deferred.monitorSampleTime = now();
  }
  const int64_t version = settings_.version();
  // A negative config version is left out of the bundle.
  if (version >= 0) NANOSetInt64(&bundle, Bundle::kConfigVersion, version);
  // The app ID is filled in only when the metadata left it empty and the environment can supply
  // one.
  if (NANOGetString(&bundle, Bundle::kAppId).value_or("").empty() && environment_.appID) {
    NANOSetString(&bundle, Bundle::kAppId, environment_.appID());
  }
  NANOSetInt64(&bundle, Bundle::kStartTimestampMillis, ZIVMillisecondsFromSeconds(start));
  NANOSetInt64(&bundle, Bundle::kEndTimestampMillis, ZIVMillisecondsFromSeconds(end));
}

bool ZIVBundler::cleanupRawEvents(int64_t maxRowID, int64_t fingerprint) {
  fnd::Error error;
  // Deletes every raw row with an id up to and including maxRowID.
  if (!database_.deleteRawEventsWithMaxRowID(maxRowID, &error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23119,
                          "Unable to delete raw events. RowID, error", fnd::Value::Int64(maxRowID),
                          Describe(error));
    return false;
  }
  error = fnd::Error();
  std::optional<bool> remains =
      database_.containsRawEventWithMetadataFingerprint(fingerprint, &error);
  if (!remains) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23120,
                          "Unable to query existence of raw event. Metadata, error",
                          fnd::Value::Int64(fingerprint), Describe(error));
    return false;
  }
  // The metadata row goes only once no raw event of its fingerprint remains; while rows remain,
  // later passes still need it.
  if (!*remains) {
    error = fnd::Error();
    if (!database_.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23121,
                            "Unable to delete raw event metadata. Metadata, error",
                            fnd::Value::Int64(fingerprint), Describe(error));
      return false;
    }
  }
  return true;
}
