// ZIVBundler: turns the raw event rows that the event pipeline stored into upload bundles. One
// call of bundleRawEvents() builds at most one bundle: it takes the oldest metadata fingerprint,
// reads a run of consecutive raw rows of that fingerprint (one clock hour, within the size and
// count limits), rejects, converts, counts and samples them, updates the event aggregates and the
// audience results, completes the stored metadata bundle and queues it, and deletes the raw rows
// it consumed, all in one exclusive database transaction. Either everything of one bundle is
// committed or nothing is.
//
// Values kept outside the database (the previous bundled consent signals, the last health-data
// sample time) and the engine's "_npa" refresh are applied only after the transaction commits,
// so a rolled-back pass leaves no trace.
//
// Stored items that cannot be used are set aside in the same transaction, each with a log line,
// so one bad item never stalls bundling: a raw row that does not decode, has a time an upload
// refuses (none after 1970) or a metadata fingerprint that is not an integer, the rows of a
// metadata bundle that is missing or does not decode, what a stored metadata bundle holds past
// what the event writer puts into one (dropped from the stored row, which keeps its events; see
// stored_metadata.h), and a stored audience result that no evaluation could have written. A store
// failure is never taken as an unusable item: it rolls the pass back and deletes nothing. After
// the commit, the data-loss line (23318) counts what the pass set aside.
//
// What every bundle carries besides its own events and their metadata (the audience results, the
// ad campaign info, the experiment IDs) is bounded together by the room the bundle's own parts
// leave of ZIVDatabaseMaxBundleSize: the largest audience results that do not fit are deleted and
// counted, the other parts go with a later bundle. The own parts are bounded by the checks on
// their rows (a raw event of at most ZIVDatabaseMaxRawEventSize, the rest of the run within the
// batch size setting, metadata within stored_metadata.h), far below ZIVDatabaseMaxBundleSize, so
// the queue never refuses a bundle for what it holds and none is built twice.
//
// Thread safety: the engine's worker queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/upload/bundling_hooks.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"

class APMPBEvent;
class APMPBMeasurementBundle;
class ZIVConsentSettingsUtil;
class ZIVDailyCounts;
class ZIVDatabase;
class ZIVEvent;
class ZIVEventAggregates;
class ZIVMonitor;
class ZIVPersistedConfig;
class ZIVRawEventData;
class ZIVRemoteConfig;
class ZIVUserAttribute;

struct ZIVBundlerEnvironment {
  std::shared_ptr<ZIVDatabase> database;
  std::shared_ptr<ZIVRemoteConfig> settings;
  std::shared_ptr<ZIVPersistedConfig> persistedConfig;
  // Log sink [ZIVMeasurement::monitor()].
  std::shared_ptr<ZIVMonitor> monitor;
  // Time [dispatch::Clock::current()].
  std::shared_ptr<dispatch::Clock> clock;
  // Consent state [ZIVConsentSettingsUtil::sharedInstance()].
  ZIVConsentSettingsUtil* consent = nullptr;
  // The app ID filled into a bundle without one (the identity's, else the bundle identifier).
  std::function<std::string()> appID;
  // Audience evaluation [none: no audience results].
  std::shared_ptr<ZIVAudienceHooks> audiences;
  // Purchase rules [the built-in ZIVPurchaseHooks].
  std::shared_ptr<ZIVPurchaseHooks> purchases;
  // Uniform integer below n for sampling [the system's secure source].
  std::function<uint64_t(uint64_t)> randomBelow;
  // Stores an engine user property (the worker-queue user-property store) [the database].
  std::function<bool(const std::shared_ptr<ZIVUserAttribute>&)> setUserAttribute;
  // Runs after a committed pass: the engine refreshes its "_npa" property here when it was asked
  // to [nothing].
  std::function<void()> afterCommit;
};

class ZIVBundler {
 public:
  explicit ZIVBundler(ZIVBundlerEnvironment environment);
  ~ZIVBundler();
  ZIVBundler(const ZIVBundler&) = delete;
  ZIVBundler& operator=(const ZIVBundler&) = delete;

  // Builds at most one bundle. True when a bundle was queued, a bundle emptied by sampling was
  // dropped, or unusable rows were deleted: another call may find more work.
  bool bundleRawEvents();

  // A row that can never be bundled: its id, and why.
  struct UnusableRow {
    int64_t rowID = 0;
    // Set when the row does not decode; else its time (`timestamp`) is one an upload refuses.
    std::optional<fnd::Error> decodeError;
    double timestamp = 0;
  };
  // The run of rows of one fingerprint that fits one bundle; nullopt on failure. A row that cannot
  // be decoded or has a time that an upload refuses ends the run, unlogged; when that is the first
  // row, the run is empty and *unusableFirstRow names it.
  std::optional<std::vector<std::shared_ptr<ZIVRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, std::optional<UnusableRow>* unusableFirstRow = nullptr);

  // The surviving events after rejection, renaming, conversion, real-time and purchase handling;
  // an empty vector when every row was rejected (those rows are deleted); nullopt on failure.
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> processRawEvents(
      const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents, int64_t fingerprint);

  // Rejection test of one event name (block lists, redundant engagement).
  bool isEventRejected(const ZIVEvent& event) const;

  // ---- Per-event steps.
  std::shared_ptr<ZIVRawEventData> internalEventFromPublicEvent(
      const std::shared_ptr<ZIVRawEventData>& rawEvent) const;
  bool checkConversion(const ZIVRawEventData& rawEvent, ZIVDailyCounts& dailyCounts);
  bool checkRealtime(const ZIVRawEventData& rawEvent, ZIVDailyCounts& dailyCounts);
  std::shared_ptr<ZIVRawEventData> processInAppPurchaseEvent(
      const std::shared_ptr<ZIVRawEventData>& rawEvent);
  // Aggregates by event name.
  using AggregatesByName = std::map<std::string, std::shared_ptr<ZIVEventAggregates>, std::less<>>;
  // `unwritten`: aggregates of this pass not yet stored, which stand in for their names' rows.
  std::shared_ptr<ZIVEvent> purchaseEventWithCustomerTypeParam(
      const std::shared_ptr<ZIVEvent>& event, const AggregatesByName& unwritten = {});

  // Adds `amount` milliseconds to the engagement total "_se" (session) or "_lte" (lifetime), in
  // the store and in the bundle. The sum saturates at the int64 range.
  bool updateUserEngagement(int64_t amount, APMPBMeasurementBundle& bundle, bool sessionScoped);

  // Today's day index by the bundling clock and the persisted midnight offset.
  int32_t currentDay() const;

 private:
  // What a pass persists outside the database; applied after a commit.
  struct Deferred {
    std::optional<std::string> consentSignals;
    std::optional<double> monitorSampleTime;
    // Raw events, metadata parts (user properties, fields) and audience results set aside, counted
    // on the data-loss line after the commit.
    int64_t setAside = 0;
  };

  // How one pass inside the transaction ended.
  enum class PassOutcome {
    // Something failed: the transaction rolls back and bundling stops for now.
    kFailed,
    // Committed without a bundle or a deleted row that would let another pass get further (no
    // raw events, or every row rejected).
    kNoMoreWork,
    // Committed after queuing a bundle, dropping one emptied by sampling, or deleting unusable
    // rows: another pass may find more work.
    kMoreWork,
  };
  struct BundledEvents;

  // The steps of one pass, in their order.
  PassOutcome bundleOnce(Deferred& deferred);
  // Deletes the row, logged once: 23096 when it does not decode, 23330 for its time.
  PassOutcome dropUnusableFirstRow(const UnusableRow& row, int64_t fingerprint, Deferred& deferred);
  PassOutcome dropRowWithUnusableFingerprint(int64_t rowID, Deferred& deferred);
  PassOutcome dropRowsWithUnusableMetadata(int64_t fingerprint, int64_t lastRowID, int64_t rowCount,
                                           const fnd::Error& error, Deferred& deferred);
  // The fingerprint's metadata without what no write of the engine could have put there
  // (ZIVMetadataWithinWrittenBounds); that part is dropped from the stored row too, logged once
  // (23342) and, when it does not reach the service, counted in `deferred`. A row left empty keeps
  // the app ID its bundles get anyway. Null as queryRawEventsMetadataWithFingerprint() answers it,
  // null with *unusable true when the cut-down row cannot be encoded (the row is set aside), and
  // null with *unusable false when it could not be stored (23343, a store failure).
  std::shared_ptr<APMPBMeasurementBundle> readMetadataWithinWrittenBounds(int64_t fingerprint,
                                                                          fnd::Error* error,
                                                                          bool* unusable,
                                                                          Deferred& deferred);
  PassOutcome bundleProcessedEvents(const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents,
                                    const std::vector<std::shared_ptr<ZIVEvent>>& processed,
                                    APMPBMeasurementBundle& bundle, int64_t fingerprint,
                                    Deferred& deferred);
  BundledEvents bundledEvents(const std::vector<std::shared_ptr<ZIVEvent>>& events,
                              bool sampling) const;
  // False when the sampler gives no result.
  bool sampleMessages(std::vector<std::shared_ptr<APMPBEvent>>& messages);
  void setEvents(APMPBMeasurementBundle& bundle, const BundledEvents& bundled);
  // Without ad storage consent: the on-device measurement info and the "_psm" user properties.
  void removeOnDeviceMeasurementData(APMPBMeasurementBundle& bundle);
  // Evaluates the audiences' property filters for each of the bundle's user properties.
  bool evaluateUserProperties(const APMPBMeasurementBundle& bundle,
                              const std::shared_ptr<ZIVAudienceTimestampsCache>& cache,
                              double evaluationTime);
  // The bytes the bundle encodes to with its events.
  size_t encodedSize(const APMPBMeasurementBundle& bundle, const BundledEvents& bundled) const;
  // Adds the parts every bundle shares within the room its own parts leave (see above); the
  // audience results go to *audienceResults as the encodings of their leaves, for queueBundle().
  // Stored audience results deleted as unusable or for want of room are counted in `deferred`.
  // False when the audience results could not be read (23113).
  bool addSharedParts(APMPBMeasurementBundle& bundle, const BundledEvents& bundled,
                      bool storageDenied, Deferred& deferred,
                      std::vector<fnd::Data>* audienceResults);
  // Inserts the bundle, with its events and `audienceResults` (encoded leaves), into the upload
  // queue and logs it; false on a failure (23115). The stale sweep that the insert may run spares
  // the bundle's own raw rows (up to `lastRowID`): they leave with it.
  bool queueBundle(APMPBMeasurementBundle& bundle, const BundledEvents& bundled,
                   const std::vector<fnd::Data>& audienceResults, bool realtime, int64_t lastRowID);
  void evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<ZIVRawEventData>>& rawEvents,
                                   APMPBMeasurementBundle& bundle);
  void handleAnalyticsStorageConsentTransitions(const APMPBMeasurementBundle& bundle,
                                                Deferred& deferred);
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> eventsAfterUpdatingEventAggregates(
      const std::vector<std::shared_ptr<ZIVEvent>>& events,
      const std::shared_ptr<ZIVAudienceTimestampsCache>& cache, bool allowEventFilterEvaluation);
  bool updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, int32_t eventCount, double start,
                                  double end);
  // The health data, the configuration version, the app ID and the bundle's times.
  void addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double start, double end,
                                   Deferred& deferred);
  bool cleanupRawEvents(int64_t maxRowID, int64_t fingerprint);
  double now() const;
  bool isDebugMode() const;
  bool analyticsStorageDenied() const;
  bool adStorageDenied() const;

  // What the per-event rules read from the settings, read once per pass (see PassSettings).
  struct PassSettings;
  // How the rejection test treats one event name under the settings of a pass.
  enum class NameRejection {
    // Kept, whatever else: an internal-event name while only internal events are blocked.
    kKept,
    // Blocked (its own rule, its internal name's rule, or the blanket flags).
    kBlocklisted,
    // Not blocked: only the redundant-engagement test remains.
    kEngagementTest,
  };
  struct NameRules {
    // The internal name that a public name stands for, or empty.
    std::string internalName;
    NameRejection rejection = NameRejection::kEngagementTest;
    bool customConversion = false;
  };
  // The pass's settings while a pass runs, else the settings read now into `scratch`.
  const PassSettings& passSettings(std::unique_ptr<PassSettings>& scratch) const;
  // The rules of `name`: from the pass's cache while a pass runs, else read now into `scratch`.
  const NameRules& rulesForName(const std::string& name, NameRules& scratch) const;
  NameRules readRulesForName(const std::string& name) const;

  // Constant after construction.
  const ZIVBundlerEnvironment environment_;
  ZIVMonitor& monitor_;
  ZIVDatabase& database_;
  ZIVRemoteConfig& settings_;
  ZIVPurchaseHooks& purchases_;

  // Worker queue. Set while bundleRawEvents() runs a pass: the settings are replaced only on the
  // worker queue, so none changes during a pass, and a later pass reads them again.
  std::unique_ptr<PassSettings> pass_;
};

// True when any event is marked real-time.
bool ZIVHasRealTimeEvents(const std::vector<std::shared_ptr<ZIVEvent>>& events);
// The user properties whose names do not begin with "_psm".
fnd::Array ZIVUserPropertiesWithoutPSMUserProperties(const fnd::Array& properties);
