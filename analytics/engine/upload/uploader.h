// ZIVUploader: stored analytics data leaves the device here. After every change that may create
// upload work the engine calls updateSchedule(), which plans the next attempt and arms the upload
// timer ("Measurement timer"). An attempt (uploadData) bundles raw events (ZIVBundler), reads the
// queued bundles back, stamps them with consent, data controls and an optional checksum, wraps
// them in one MeasurementBatch and posts it; the answer deletes the bundles (200, 204), keeps
// them for a retry (any other answer) or starts a back-off (429, 503), and a batch that fails
// (see below) is searched for the bundle that fails it. The engine's measurement
// configuration is fetched here too, with a conditional GET, and de-duplication of purchase
// transactions by fingerprint lives here.
//
// Rules that hold on every path:
//   - One engine request at a time: the pending flag and the in-flight bundle list.
//   - A back-off after 429 or 503 holds back the uploads the timer plans until it ends, those of
//     a timer armed before it began included. An upload asked for directly (the application
//     resigning active) and the configuration fetch go out during a back-off; a success of
//     either ends it. The answer to a bundle held apart, tried alone, tells of that bundle, not
//     of the service: it never starts the back-off, and its failure stays recorded at the time of
//     its request, so that the plan of what was stored after it is not moved.
//   - The request time is recorded as a failed upload before the request is sent, so an attempt
//     that never completes counts as failed; a request that could not be started clears the
//     pending flag at once and its late answer, if any, is ignored.
//   - No bundle holds back the others, and no answer deletes a bundle. What each answer does is
//     ZIVUploadAnswers' table: every failed answer keeps the bundles and raises their retry count
//     (tag 39); a refused body (400, 413, 415, 422) splits a batch at once until the refused
//     bundle goes alone and is held apart (the others go without it); no answer, 408, a fault of
//     the path (3xx, 401, 403, 404, other 4xx), of the service (5xx) or a busy answer (429, 503,
//     after which the back-off runs too) keeps the batch for the retry plan and splits it only
//     once its first bundle has failed three times, one part per attempt. A split batch goes
//     on at the size that last passed until its bundles are delivered or held apart. A service
//     that refuses everything is searched no further, past two isolations without an accepted
//     batch, before the next attempt. The retry counts, the bundles held apart and the batch sizes
//     are stored with the bundles (ZIVDatabase): a relaunch goes on where the last run stopped,
//     however short the runs. A bundle held apart leaves the queue delivered, or by the stale
//     sweep at "max_queue_time", which counts it.
//   - Every attempt under an up-to-date configuration tries a bundle held apart alone, the one
//     tried least recently (not one it held apart itself), once its batch of the others is
//     delivered or has failed, whatever else is queued: a bundle held apart is tried within as
//     many attempts as there are bundles held apart. The next one follows while they are taken,
//     up to ZIVMostHeldApartTriesPerAttempt; the first that fails ends the attempt. A bundle held
//     apart never goes back to the others' batches, where a search for a bundle refused for good
//     would hold it back again.
//   - No step of an attempt waits for a queued bundle to pass: the bundles held apart take no
//     place in the others' batches, and a configuration out of date is fetched once the attempt
//     has nothing else to send or its batch failed, whatever the queue still holds; the fetch's
//     answer goes on with the attempt (bundling, which waits for an up-to-date configuration, then
//     sending). A bundle held apart is tried only under an up-to-date configuration.
//   - A queue row that cannot be read (it does not inflate within ZIVDatabaseMaxBundleSize or
//     its declared size, or holds no bundle) is deleted when an attempt meets it.
//   - Every row deleted unsent is logged (23336) and counted on the data-loss line (23318) as one
//     event, the least a bundle holds.
//
//   - A process that is ending (fnd::EndingHasBegun) starts no request: it waits for the one in
//     flight, up to its answer's handler (hasUnfinishedRequest), and the handler hands on to none.
//
// Thread safety: every method except reachabilityDidChange(), setIsNetworkRequestPending(),
// isNetworkRequestPending() and hasUnfinishedRequest() runs on the engine's worker queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/core/bundle_consent.h"
#include "analytics/engine/upload/bundling_hooks.h"
#include "analytics/engine/upload/upload_answers.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/vendor/utilities/network.h"

class APMPBMeasurementBundle;
class APMPBUserAttribute;
class ZIVAlarm;
class ZIVBundler;
class ZIVConsentSettingsUtil;
class ZIVDatabase;
class ZIVMonitor;
class ZIVPersistedConfig;
class ZIVRemoteConfig;
struct ZIVQueuedBundle;

inline constexpr double ZIVMeasurementSuspensionTimeInterval = 3600;
inline constexpr double ZIVMeasurementBackgroundTaskInterval = 30;
// The most bundles held apart that one attempt tries alone (while the service takes them).
inline constexpr int32_t ZIVMostHeldApartTriesPerAttempt = 8;

struct ZIVUploaderEnvironment {
  std::shared_ptr<ZIVDatabase> database;
  std::shared_ptr<ZIVRemoteConfig> settings;
  std::shared_ptr<ZIVPersistedConfig> persistedConfig;
  // The engine's network object; null (the engine could not make one) counts as a network that
  // is not connected: nothing is scheduled (23026), sent (23035) or fetched (23040).
  std::shared_ptr<ZUZOzurivi> network;
  // The engine's worker queue: timer blocks, network answers and queued work run here.
  std::shared_ptr<dispatch::Queue> workerQueue;
  // The upload timer; made on the worker queue when null.
  std::shared_ptr<ZIVAlarm> alarm;
  // Builds bundles before each attempt; null: only already queued bundles are sent.
  std::shared_ptr<ZIVBundler> bundler;
  // Log sink [ZIVMeasurement::monitor()].
  std::shared_ptr<ZIVMonitor> monitor;
  // Time [dispatch::Clock::current()].
  std::shared_ptr<dispatch::Clock> clock;
  // Consent state [ZIVConsentSettingsUtil::sharedInstance()].
  ZIVConsentSettingsUtil* consent = nullptr;
  // The identity values stamped into bundles [none known].
  std::function<ZIVBundleIdentityValues()> identity;
  // The app ID of the options file, which a fetched configuration must name.
  std::function<std::string()> appID;
  // The library version sent and stamped [ZIVIdentity::duvUdiredururoLibraryVersion()].
  int64_t libraryVersion = 0;
  // Audience definitions of a fetched configuration [none: they are dropped].
  std::shared_ptr<ZIVAudienceHooks> audiences;
  // Engine hooks, each optional.
  std::function<void()> refreshTCFConsent;        // Before stamping (the TCF client).
  std::function<void()> terminateBackgroundTask;  // No background tasks on this platform.
  std::function<std::optional<fnd::Dictionary>()> SGTMPreviewHeaders;
  std::function<void()> updateConsentFromSettings;  // After a configuration is applied.
  std::function<void(bool)> setDMARegion;           // After a fetch: the TCF client's flag.
  // After a fetch: true when the hook took over (a deferred deep link request); otherwise the
  // uploader goes on with uploadDataOrRegisterAlarm().
  std::function<bool()> afterConfigFetch;
  // After a successful upload: true when a postponed conversion request was retrieved.
  std::function<bool()> retrievePostponedConversionRequest;
  // Where the engine keeps the pending-request flag and the upload suspension time (others set
  // the flag too); both empty: the uploader keeps them itself.
  std::function<bool()> isRequestPending;
  std::function<void(bool)> setRequestPending;
  std::function<double()> suspendedUploadTimestamp;
  std::function<void(double)> setSuspendedUploadTimestamp;
  // True while a reset is unfinished (asked for, neither done nor answered failed): nothing is
  // sent meanwhile, since what is stored may be what it deletes. Empty: never.
  std::function<bool()> resetUnfinished;
};

// A payment transaction as the purchase filter sees it.
struct ZIVPurchaseCandidate {
  int64_t state = 0;  // 1: purchased.
  std::string productIdentifier;
  std::optional<std::string> fingerprint;
  std::shared_ptr<void> transaction;  // Passed through untouched.
};

class ZIVUploader : public std::enable_shared_from_this<ZIVUploader> {
 public:
  static std::shared_ptr<ZIVUploader> create(ZIVUploaderEnvironment environment);
  ZIVUploader(const ZIVUploader&) = delete;
  ZIVUploader& operator=(const ZIVUploader&) = delete;

  // ---- Scheduling (worker queue).
  void updateSchedule();
  // Seconds since 1970; 0 when no upload is due.
  double nextUploadingTime();
  bool hasDataToUpload();

  // ---- Uploading (worker queue).
  void uploadData();
  // The timer's attempt: uploadData(), or while a back-off runs a new plan for after its end.
  void uploadDataWhenPlanned();
  void uploadDataOrRegisterAlarm();
  bool isNetworkReadyForRequest();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs);
  void incrementRetryCounter();
  // False, changing nothing, for an empty list (23046) or while another list is in flight
  // (23047); the caller then abandons its attempt.
  [[nodiscard]] bool setUploadInProgressWithBundleIDs(const std::vector<int64_t>& rowIDs);
  void networkUploadCompletionHandler(const std::optional<ZUZOzuriviHTTPResponse>& response,
                                      const std::optional<fnd::Error>& error);
  // The leading run of bundles with the app ID and device filter; empty when both device IDs
  // are given (23042).
  static std::vector<std::pair<std::shared_ptr<APMPBMeasurementBundle>, int64_t>>
  filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::string& resettableDeviceID,
      const std::string& vendorDeviceID,
      const std::vector<std::pair<std::shared_ptr<APMPBMeasurementBundle>, int64_t>>& bundles,
      ZIVMonitor& monitor);
  bool shouldUseBackgroundSession() const { return false; }

  // ---- Configuration fetch (worker queue).
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(
      const std::optional<ZUZOzuriviHTTPResponse>& response, const std::optional<fnd::Data>& data,
      const std::optional<fnd::Error>& error);
  // Applies an encoded configuration in one transaction; false rolls it back.
  bool applyRemoteConfig(const fnd::Data& body);

  // ---- Purchase de-duplication (any thread; the work runs on the worker queue, the callback on
  // a global queue).
  void filterPurchaseTransactions(std::vector<ZIVPurchaseCandidate> transactions,
                                  std::function<void(std::vector<ZIVPurchaseCandidate>)> callback);

  // ---- Any thread.
  void reachabilityDidChange();
  void setIsNetworkRequestPending(bool pending);
  bool isNetworkRequestPending() const;
  // Whether a request this uploader sent has not been answered yet, or its answer's handler (the
  // deletion of a delivered batch, say) has not finished.
  bool hasUnfinishedRequest() const { return requestUnfinished_.load(); }

  // ---- Worker-queue state, for the engine and tests.
  double suspendedUploadTimestamp() const;
  void setSuspendedUploadTimestamp(double timestamp);
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  const std::shared_ptr<ZIVAlarm>& alarm() const { return alarm_; }

 private:
  explicit ZIVUploader(ZIVUploaderEnvironment environment);

  double now() const;
  double secondsSinceBoot() const;
  bool isDebugMode() const;
  // Whether there is a network object and it reports a connection.
  bool isNetworkConnected() const;
  // The end of a running back-off (seconds since 1970), or nullopt.
  std::optional<double> backoffEnd();
  void terminateBackgroundTask();
  std::shared_ptr<APMPBUserAttribute> storedNPAAttribute();
  void stampBundles(std::vector<ZIVQueuedBundle>& bundles);

  // Where a batch is posted: the upload URL, or the server-side tagging URL and its headers.
  struct UploadDestination {
    std::string url;
    ZUZOzuriviHeaders headers;
  };
  // The steps of an upload attempt (uploadData), in their order.
  // False, having logged and rescheduled as needed, when the attempt is held back (suspended
  // uploads, a pending request, no connection).
  bool mayStartUpload();
  // True, having logged it (23368), once the process is ending: no request starts then.
  bool processIsEnding();
  // Runs the bundler up to "maxBundlesCreatedPerIteration" times while it finds work.
  void bundleRawEventsBeforeUpload();
  // The queued bundles that were read; nullopt after a failed query (23036).
  std::optional<std::vector<ZIVQueuedBundle>> queuedBundlesToUpload(
      const std::vector<int64_t>& heldApart);
  // Activates the new settings snapshot and fetches the configuration when it is expired.
  void finishWithNothingToUpload();
  // nullopt when server-side tagging is on but its URL is unusable (23263).
  std::optional<UploadDestination> uploadDestination();
  // The leading run of bundles of the first bundle's app and device.
  std::vector<ZIVQueuedBundle> bundlesOfTheFirstApp(std::vector<ZIVQueuedBundle> bundles);
  // Library version, upload time, data controls and (when enabled) the bundle fingerprint.
  void setUploadFields(std::vector<ZIVQueuedBundle>& bundles, int64_t uploadTime);
  // Encodes the batch, marks its bundles as in flight and posts it.
  void sendBundles(const std::vector<ZIVQueuedBundle>& bundles,
                   const UploadDestination& destination, int64_t uploadTime);

  // The next request of the attempt under way: the request that follows an answer at once.
  void continueUpload();
  // uploadData() and continueUpload(): the steps of an attempt.
  void upload(bool startsAttempt);
  // Ends the attempt under way: plans the next one and fetches a configuration that is due.
  void endAttempt();

  // ---- Failed batches, bundles held apart and unreadable rows (worker queue).
  // The bundles this attempt sends, of those read (every bundle but those held apart): the
  // leading run within the batch limits the rows carry, unless the attempt's batch of the others
  // has failed; else (unless a bundle held apart failed in this attempt, or while the
  // configuration is out of date: it is fetched first) the bundle held apart tried least
  // recently, alone, but one this attempt held apart.
  std::vector<ZIVQueuedBundle> bundlesForThisAttempt(std::vector<ZIVQueuedBundle> bundles,
                                                     const std::vector<int64_t>& heldApart);
  // Whether the attempt under way may still try a bundle held apart, and one is there to try.
  bool mayTryHeldBundle();
  // After an accepted batch: a batch cut to the limit of a split goes on at this size.
  void noteAcceptedBatch();
  // After a failed answer to the batch in flight, as ZIVUploadAnswers says: keeps it for the
  // retry plan, splits it or holds its one bundle apart. True when the next request should follow
  // at once.
  bool handleFailedBatch(const ZIVUploadAnswerRule& rule, int64_t status);
  // Logs a failed write of what the upload learned (23338); the bundles stay queued.
  void logUnstoredUploadState(const fnd::Error& error);
  // Deletes queue rows that cannot be read, logging them (23336, 23318).
  void deleteUnreadableRows(const std::vector<int64_t>& rowIDs);
  void logDataLoss(int64_t events);

  // Constant after construction.
  const ZIVUploaderEnvironment environment_;
  ZIVMonitor& monitor_;
  std::shared_ptr<ZIVAlarm> alarm_;

  // Any thread.
  std::atomic<bool> isNetworkRequestPending_{false};
  // Set with the pending flag when a request is sent; cleared once its answer's handler is done
  // (unless that handler sent the next one), or at once when the request could not start.
  std::atomic<bool> requestUnfinished_{false};

  // Worker queue.
  std::vector<int64_t> uploadingBundleIDs_;
  double suspendedUploadTimestamp_ = 0;
  // Identifies the request in flight; an answer to an abandoned request is ignored.
  uint64_t requestGeneration_ = 0;
  // The bundle held apart that bundlesForThisAttempt() chose to send alone.
  std::optional<int64_t> heldChosen_;
  // The request in flight: a bundle held apart, alone; a batch cut to a split's limit (or holding
  // a row that has one); the retry count of its first bundle when it was read.
  bool inFlightHeld_ = false;
  bool inFlightLimited_ = false;
  int32_t inFlightFailures_ = 0;
  // Bundles newly held apart since the service last accepted a batch.
  int32_t isolationsSinceAccepted_ = 0;
  // The attempt under way (uploadData() starts one; the requests that follow an answer at once
  // belong to it).
  struct Attempt {
    bool othersFailed = false;      // Its batch of the others failed: it sends no other batch.
    bool heldFailed = false;        // A bundle held apart failed alone: it tries no other.
    int32_t heldTries = 0;          // The bundles held apart it tried alone.
    std::vector<int64_t> heldHere;  // The bundles it held apart: not tried alone again in it.
  };
  Attempt attempt_;
};

// The encoded batch of `bundles`, in order, with the upload subdomain when it is not empty: each
// bundle is encoded once and its bytes spliced into the batch's, instead of being copied into a
// batch message. *description receives what that batch message's description() answers. nullopt
// when a bundle or the batch does not encode.
std::optional<fnd::Data> ZIVEncodedBatch(
    const std::vector<std::shared_ptr<APMPBMeasurementBundle>>& bundles,
    const std::string& subdomain, std::string* description);
// The same for bundles read for upload (ZIVQueuedBundle), whose events held apart are spliced in
// as they were stored: the same bytes and description as for the whole bundles.
std::optional<fnd::Data> ZIVEncodedBatch(const std::vector<ZIVQueuedBundle>& bundles,
                                         const std::string& subdomain, std::string* description);
