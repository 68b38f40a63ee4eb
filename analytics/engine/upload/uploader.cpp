/*
 * Plans, sends and answers uploads of queued measurement bundles and fetches of the server
 * configuration, working on the worker queue. updateSchedule() derives the next time from the
 * persisted success, failure and back-off timestamps and arms the alarm, whose callback enters
 * uploadDataWhenPlanned(); upload() then bundles raw events, picks a batch or one bundle held
 * apart, stamps consent and upload fields, encodes it and posts it. The completion handlers delete
 * delivered bundles or consult ZIVUploadAnswers to raise retry counts, split a batch or hold a
 * bundle apart, then continue the attempt or end it with a new schedule and, when due, a
 * configuration fetch. uploadingBundleIDs_, attempt_ and requestGeneration_ tie each answer to the
 * request it belongs to.
 */
#include "analytics/engine/upload/uploader.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/engine/upload/bundler.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/unstored_calls.h"
#include "analytics/proto/messages.h"
#include "analytics/proto/nano_codec.h"
#include "analytics/script/runtime.h"
#include "analytics/storage/database.h"
#include "platform/foundation/ending.h"

namespace {

using Bundle = APMPBMeasurementBundle;
using BundlePairs = std::vector<std::pair<std::shared_ptr<Bundle>, int64_t>>;

// Magnitudes below kEpsilon count as zero in IsZero() and as no delay in updateSchedule().
constexpr double kEpsilon = 2.220446049250313e-16;
// In seconds: the delay used when the plan is already due.
constexpr double kSmallestDelay = 0.001;

bool IsZero(double value) { return std::fabs(value) < kEpsilon; }
// An error counts only with a domain or a non-zero code; a query answering nullopt without setting
// either is read as "no rows", not as a failure.
bool HasError(const fnd::Error& error) { return !error.domain().empty() || error.code() != 0; }
fnd::Value Describe(const std::optional<fnd::Error>& error) {
  return error ? fnd::Value(error->description()) : fnd::Value();
}

// The value of a response header, matched without regard to case.
std::optional<std::string> HeaderValue(const ZUZOzuriviHTTPResponse& response,
                                       const std::string& name) {
  // Linear scan in header order; of keys differing only in case, the first one wins.
  for (const auto& [key, value] : response.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

// Content-Length when the answer gives one, else -1 (unknown), as the platform reports it.
int64_t ExpectedContentLength(const std::optional<ZUZOzuriviHTTPResponse>& response) {
  if (!response) return -1;
  auto length = HeaderValue(*response, "Content-Length");
  if (!length) return -1;
  // std::stoll throws on text without leading digits or on overflow, and both give -1; leading
  // digits suffice, so "12abc" gives 12.
  try {
    return std::stoll(*length);
  } catch (...) {
    return -1;
  }
}

// Cuts the bundles after the first whose consent state differs from the first bundle's: one
// request carries one consent state.
void KeepBundlesWithTheFirstConsentState(std::vector<ZIVQueuedBundle>& bundles) {
  // Only a leading run is kept: states A, A, B, A keep the first two, and the fourth waits though
  // it matches the first.
  for (size_t i = 1; i < bundles.size(); ++i) {
    if (!ZIVBundlesHaveCompatibleConsentState(bundles.front().bundle.get(),
                                              bundles[i].bundle.get())) {
      bundles.resize(i);
      break;
    }
  }
}

}  // namespace

// Always owned by a shared_ptr, so the weak_from_this() calls that guard every callback yield a
// usable pointer.
std::shared_ptr<ZIVUploader> ZIVUploader::create(ZIVUploaderEnvironment environment) {
  return std::shared_ptr<ZIVUploader>(new ZIVUploader(std::move(environment)));
}

ZIVUploader::ZIVUploader(ZIVUploaderEnvironment environment)
    : environment_([&] {
        if (!environment.monitor) environment.monitor = ZIVMeasurement::monitor();
        if (!environment.consent) environment.consent = &ZIVConsentSettingsUtil::sharedInstance();
        // A version of 0 means none was given.
        if (environment.libraryVersion == 0) {
          environment.libraryVersion = ZIVIdentity::duvUdiredururoLibraryVersion();
        }
        return std::move(environment);
      }()),
      monitor_(*environment_.monitor),
      alarm_(environment_.alarm
                 ? environment_.alarm
                 : std::make_shared<ZIVAlarm>(environment_.workerQueue, "Measurement timer",
                                              environment_.monitor, environment_.clock)) {}

// Wall time of the injected clock, or of the process clock when none was given.
double ZIVUploader::now() const {
  return (environment_.clock ? environment_.clock : dispatch::Clock::current())->wallTime();
}

// Uptime rather than wall time: the suspension interval is measured on it, so changes of the wall
// clock do not stretch or shorten it.
double ZIVUploader::secondsSinceBoot() const {
  return (environment_.clock ? environment_.clock : dispatch::Clock::current())->uptime();
}

// An injected getter and setter pair lets the pending flag live outside this object; without them
// the atomic member holds it.
bool ZIVUploader::isNetworkRequestPending() const {
  return environment_.isRequestPending ? environment_.isRequestPending()
                                       : isNetworkRequestPending_.load();
}

void ZIVUploader::setIsNetworkRequestPending(bool pending) {
  if (environment_.setRequestPending) {
    environment_.setRequestPending(pending);
  } else {
    isNetworkRequestPending_.store(pending);
  }
}

// Seconds since boot when uploads were suspended, 0 when they are not; injected accessors take
// precedence over the member.
double ZIVUploader::suspendedUploadTimestamp() const {
  return environment_.suspendedUploadTimestamp ? environment_.suspendedUploadTimestamp()
                                               : suspendedUploadTimestamp_;
}

void ZIVUploader::setSuspendedUploadTimestamp(double timestamp) {
  if (environment_.setSuspendedUploadTimestamp) {
    environment_.setSuspendedUploadTimestamp(timestamp);
  } else {
    suspendedUploadTimestamp_ = timestamp;
  }
}

bool ZIVUploader::isDebugMode() const { return monitor_.isDebugModeEnabled(); }

// Without a network object the uploader counts as disconnected.
bool ZIVUploader::isNetworkConnected() const {
  return environment_.network && environment_.network->isNetworkConnected();
}

void ZIVUploader::terminateBackgroundTask() {
  if (environment_.terminateBackgroundTask) environment_.terminateBackgroundTask();
}

// nullopt when no back-off was recorded (0) or an interval has passed. The distance is absolute,
// so a stamp ahead of the clock also expires. Example: back-off at 1000, interval 300, now 1100
// gives 1300; now 1300 gives nullopt.
std::optional<double> ZIVUploader::backoffEnd() {
  const double backoff = environment_.persistedConfig->lastBackoffTimestamp();
  if (IsZero(backoff)) return std::nullopt;
  const double interval = environment_.settings->uploadingBackoffInterval();
  if (std::fabs(now() - backoff) >= interval) return std::nullopt;
  return backoff + interval;
}

// ---- Scheduling.

bool ZIVUploader::hasDataToUpload() {
  // The queue is checked first and the raw table only when the queue is empty; a failed query is
  // logged and answers false, so a failing database schedules nothing.
  ZIVDatabase& database = *environment_.database;
  fnd::Error error;
  std::optional<bool> queueEmpty = database.isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23117,
                          "Failed to check if queue table is empty. Error",
                          fnd::Value(error.description()));
    return false;
  }
  if (!*queueEmpty) return true;
  error = fnd::Error();
  std::optional<bool> rawEmpty = database.isRawEventsTableEmpty(&error);
  if (!rawEmpty) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23118,
                          "Failed to check if raw events table is empty. Error",
                          fnd::Value(error.description()));
    return false;
  }
  return !*rawEmpty;
}

double ZIVUploader::nextUploadingTime() {
  ZIVDatabase& database = *environment_.database;
  ZIVRemoteConfig& settings = *environment_.settings;
  // Answers an absolute wall time, or 0 for no plan: nothing stored, or the retries exhausted.
  const double success = environment_.persistedConfig->lastSuccessfulUploadTimestamp();
  double failure = environment_.persistedConfig->lastFailedUploadTimestamp();
  fnd::Error error;
  std::optional<double> latestRaw = database.queryLatestRawEventTime(&error);
  // nullopt without an error means the table holds nothing, so only a real error is logged.
  if (!latestRaw && HasError(error)) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23029,
                          "Failed to query latest raw event time. Error",
                          fnd::Value(error.description()));
  }
  error = fnd::Error();
  std::optional<double> latestBundle = database.queryLatestBundleTime(&error);
  if (!latestBundle && HasError(error)) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23030,
                          "Failed to query latest bundle time. Error",
                          fnd::Value(error.description()));
  }
  // Stored data is always planned for, whatever its times. One that is no time after 1970 (or
  // not a number) counts as now, one ahead of the clock by more than the upload interval as that
  // far ahead: written under a clock that was wrong, it must not move the plan out of reach.
  if (!latestRaw && !latestBundle && !hasDataToUpload()) return 0;
  const double current = now();
  // A missing time contributes 0, so the present one decides; with both missing, 0 is turned into
  // now on the next line.
  double latest = std::max(latestRaw.value_or(0), latestBundle.value_or(0));
  if (!(latest > 0) || !std::isfinite(latest)) latest = current;

  // Debug mode, a real-time bundle or a real-time raw event selects the real-time interval; raw
  // events are queried only when no real-time bundle was found, and a failed query counts as none.
  bool realtime = isDebugMode();
  if (!realtime) {
    error = fnd::Error();
    std::optional<bool> bundles = database.containsRealtimeBundlesWithError(&error);
    if (!bundles && HasError(error)) {
      monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23031,
                            "Failed to query for real-time bundle indicator. Error",
                            fnd::Value(error.description()));
    }
    realtime = bundles.value_or(false);
  }
  if (!realtime) {
    error = fnd::Error();
    std::optional<bool> raw = database.containsRealtimeRawEventsWithError(&error);
    if (!raw && HasError(error)) {
      monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 23032,
                            "Failed to query for real-time raw event indicator. Error",
                            fnd::Value(error.description()));
    }
    realtime = raw.value_or(false);
  }
  const double interval =
      realtime ? settings.uploadingRealTimeInterval() : settings.uploadingInterval();

  // Example: now 1000, interval 3600 and latest 9000 become 4600.
  latest = std::min(latest, current + interval);
  // base lies the distance to latest before now, whichever side latest is on: with now 1000,
  // latest 900 and latest 1100 both give 900, so a stored time never pushes base past now.
  const double base = current - std::fabs(latest - current);
  // Within an interval of the last success the plan waits for that interval to run out from it;
  // otherwise it is base plus the initial delay. Example: success 500, now 1000, interval 3600
  // gives 4100.
  double next = std::fabs(current - success) < interval
                    ? success + interval
                    : base + settings.uploadingInitialDelayInterval();
  const int32_t retries = settings.uploadingRetryCount();
  const double retryInterval = settings.uploadingRetryInterval();
  // A failure farther ahead than every retry could reach was recorded under a clock that has since
  // gone back: it counts as now.
  if (failure > current + settings.uploadingInitialDelayInterval() +
                    std::ldexp(retryInterval, std::max(retries, 0)) - retryInterval) {
    // The bound is the initial delay plus the sum of every retry step: retries 3 and retry
    // interval 10 allow 10 + 20 + 40 = 70 past the delay.
    failure = current;
  }
  // A failure at or after base puts the plan on the retry steps, each twice the last, added until
  // next passes the failure. Example: next 100, retry interval 10, retries 3, failure 125: 110,
  // then 130, answered. If even the last step stays at or before the failure, 0 stops planning.
  if (base <= failure) {
    for (int32_t k = 0; k < retries; ++k) {
      next += std::ldexp(retryInterval, k);
      if (next > failure) return next;
    }
    return 0;
  }
  // Debug mode can only bring a plan without a recent failure forward, to base plus the debug
  // interval; the failure branch has already returned.
  if (isDebugMode()) next = std::min(next, base + settings.uploadingDebugModeInterval());
  return next;
}

void ZIVUploader::updateSchedule() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  // While a suspension lasts nothing is planned; once it has passed it is cleared here, so the
  // next check plans normally.
  if (suspendedUploadTimestamp() != 0) {
    const double elapsed = std::fabs(secondsSinceBoot() - suspendedUploadTimestamp());
    if (elapsed < ZIVMeasurementSuspensionTimeInterval) {
      monitor_.logWithLevel(ZIVLogLevel::kWarning, 23023,
                            "Upload has been suspended. Will update scheduling later. Seconds",
                            fnd::Value(ZIVMeasurementSuspensionTimeInterval - elapsed));
      return;
    }
    setSuspendedUploadTimestamp(0);
  }
  if (!hasDataToUpload()) {
    environment_.settings->activateNewSnapshot();
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23024,
                          "No data to upload. Upload task will not be scheduled");
    return;
  }
  double next = nextUploadingTime();
  // 0 means nothing stored or the retries are exhausted: no alarm is set until something calls
  // updateSchedule() again.
  if (IsZero(next)) {
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23025,
                          "No next uploading time. Upload task will not be scheduled");
    return;
  }
  const std::shared_ptr<ZUZOzurivi>& network = environment_.network;
  // Disconnected: the alarm is cancelled and a reachability callback reruns updateSchedule() on
  // the worker queue when the network changes; the weak pointer lets the uploader go away
  // meanwhile.
  if (!isNetworkConnected()) {
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23026,
                          "No network. Upload task will not be scheduled");
    if (network) {
      std::weak_ptr<ZIVUploader> weak = weak_from_this();
      network->setReachabilityDelegate([weak] {
        if (auto self = weak.lock()) self->reachabilityDidChange();
      });
    }
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  // network is not null here, since isNetworkConnected() answers false without it; the
  // reachability callback is dropped once connected.
  network->setReachabilityDelegate(nullptr);
  // The back-off can only move the plan later.
  if (auto end = backoffEnd()) next = std::max(next, *end);

  const double current = now();
  // An alarm due at or before the plan fires no later than it would, so it stays; only one due
  // later leads to the runAfterDelay() below.
  if (auto scheduled = alarm_->scheduledTimestamp(); scheduled && *scheduled <= next) {
    const double seconds = *scheduled - current;
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23027,
                          "Do not schedule an upload task. Task already exists. Will be executed "
                          "in seconds",
                          fnd::Value(seconds));
    // A background task is ended whenever the upload is farther off than
    // ZIVMeasurementBackgroundTaskInterval, here and at the end of this method.
    if (seconds > ZIVMeasurementBackgroundTaskInterval) terminateBackgroundTask();
    return;
  }
  double delay = next - current;
  // Zero, and a time already past, become the smallest delay the timer takes.
  if (delay < kEpsilon) delay = kSmallestDelay;
  std::weak_ptr<ZIVUploader> weak = weak_from_this();
  std::shared_ptr<dispatch::Queue> queue = environment_.workerQueue;
  // The alarm's callback hops onto the worker queue, where upload state is touched; once the
  // uploader is gone, a fired alarm does nothing.
  alarm_->runAfterDelay(delay, [weak, queue] {
    // "ZIVMeasurement:1807"
    queue->async([weak] {
      if (auto self = weak.lock()) self->uploadDataWhenPlanned();
    });
  });
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23028,
                        "Upload task scheduled to be executed in approx. (s)", fnd::Value(delay));
  if (delay > ZIVMeasurementBackgroundTaskInterval) terminateBackgroundTask();
}

void ZIVUploader::reachabilityDidChange() {
  std::weak_ptr<ZIVUploader> weak = weak_from_this();
  // "ZIVMeasurement:1002"
  environment_.workerQueue->async([weak] {
    if (auto self = weak.lock()) self->updateSchedule();
  });
}

// ---- Uploading.

bool ZIVUploader::isNetworkReadyForRequest() {
  // Ready only when neither this object nor the network has a request outstanding. Pending here
  // without a network upload is inconsistent: it is logged, and the upload still waits.
  const bool networkUploading = environment_.network && environment_.network->hasUploadInProgress();
  if (!isNetworkRequestPending()) return !networkUploading;
  if (!networkUploading) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23041,
                          "Analytics is uploading but network is not uploading");
  }
  return false;
}

void ZIVUploader::uploadDataOrRegisterAlarm() {
  // Without a connection or data, the planner decides what happens next instead.
  if (isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

bool ZIVUploader::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs) {
  fnd::Error error;
  // Answers false after logging; callers then keep the rows.
  if (!environment_.database->deleteBundlesWithRowIDs(rowIDs, &error)) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23122,
                          "Failed to delete bundles from database. Error",
                          fnd::Value(error.description()));
    return false;
  }
  return true;
}

void ZIVUploader::incrementRetryCounter() {
  // Raises the retry count of each bundle of the request just answered; a failure to store it is
  // only logged.
  if (uploadingBundleIDs_.empty()) return;
  fnd::Error error;
  if (!environment_.database->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error)) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23166,
                          "Failed to update the bundles' retry counts. Error",
                          fnd::Value(error.description()));
  }
}

bool ZIVUploader::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& rowIDs) {
  // Refuses an empty list, and a second upload while the previous request's IDs are still held;
  // the completion handler clears them.
  if (rowIDs.empty()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23046,
                          "Bundle list is empty. Cancelling upload");
    return false;
  }
  if (!uploadingBundleIDs_.empty()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23047,
                          "Set uploading progress before finishing the previous upload");
    return false;
  }
  uploadingBundleIDs_ = rowIDs;
  return true;
}

BundlePairs ZIVUploader::filteredBundlesWithCompatibleAppID(const std::string& appID,
                                                            const std::string& resettableDeviceID,
                                                            const std::string& vendorDeviceID,
                                                            const BundlePairs& bundles,
                                                            ZIVMonitor& monitor) {
  // Keeps the leading run of bundles that match appID and, when one ID is given, that device ID; a
  // bundle without a device ID passes the device check. Both IDs given yields nothing.
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23042,
                         "Bundle filter must not specify both resettableDeviceID and "
                         "vendorDeviceID");
    return {};
  }
  const bool byResettable = !resettableDeviceID.empty();
  const std::string& filter = byResettable ? resettableDeviceID : vendorDeviceID;
  const int32_t position = byResettable ? Bundle::kResettableDeviceId : Bundle::kVendorId;
  BundlePairs kept;
  for (const auto& pair : bundles) {
    const std::string device = NANOGetString(pair.first.get(), position).value_or("");
    // The first mismatch ends the run: device IDs d, "", e with filter d keep the first two, and
    // later matches wait.
    if (!device.empty() && !filter.empty() && device != filter) break;
    if (NANOGetString(pair.first.get(), Bundle::kAppId).value_or("") != appID) break;
    kept.push_back(pair);
  }
  return kept;
}

std::shared_ptr<APMPBUserAttribute> ZIVUploader::storedNPAAttribute() {
  fnd::Error error;
  // The stored _npa attribute, or null when absent or when the lookup fails; the error is not
  // reported.
  auto attribute = environment_.database->userAttributeWithName("_npa", &error);
  return attribute ? attribute->protoUserAttribute() : nullptr;
}

void ZIVUploader::stampBundles(std::vector<ZIVQueuedBundle>& bundles) {
  // TCF consent is refreshed first, so every value read below reflects it.
  if (environment_.refreshTCFConsent) environment_.refreshTCFConsent();
  ZIVConsentSettingsUtil& consent = *environment_.consent;
  const std::string signals = consent.consentSignals();
  const std::string diagnostics = consent.consentDiagnostics();
  const bool gate = environment_.settings->gateIDFAOnATTMASEnabled();
  const bool adUserDataDenied = consent.isAdUserDataDenied();
  const std::shared_ptr<APMPBUserAttribute> npa = storedNPAAttribute();
  const ZIVBundleIdentityValues identity =
      environment_.identity ? environment_.identity() : ZIVBundleIdentityValues();
  ZIVBundleServerValues server;
  server.isDMARegion = environment_.settings->isDMARegion();
  server.corePlatformServices = environment_.settings->corePlatformServices();
  // Any '0' in the current signals is read as a denial now, and every bundle is then restamped.
  const bool deniedNow = signals.find('0') != std::string::npos;
  // The consent of the upload, as the one consent rule takes it.
  ZIVLoggingState now;
  now.consentSignals = signals;
  now.adUserDataDenied = adUserDataDenied;
  if (npa) {
    // Set only when _npa is stored: 1 for any non-zero value, else 0.
    now.nonPersonalizedAds = NANOGetInt64(npa.get(), APMPBUserAttribute::kIntValue) != 0 ? 1 : 0;
  }
  for (ZIVQueuedBundle& queued : bundles) {
    // The first open was made before anyone could consent: the consent of now applies to it. Any
    // other bundle carries the consent its events were logged under; a denial of now narrows it
    // and does nothing else: no value of now (nor of a first open sent in the same request)
    // gives back what it denied or replaces what it carries with something that allows more.
    const bool firstOpenBundle = ZIVIsFirstOpenBundle(queued);
    const bool restamp = deniedNow || firstOpenBundle;
    Bundle& bundle = *queued.bundle;
    std::string bundleSignals = signals;
    // A bundle other than the first open keeps the current signals only when it stored none and
    // nothing is denied now; otherwise ZIVEventConsent combines what it stored with now.
    if (!firstOpenBundle) {
      std::optional<std::string> stored = NANOGetString(&bundle, Bundle::kConsentSignals);
      if (stored || restamp) {
        ZIVLoggingState logged;
        logged.consentSignals = stored.value_or("");
        bundleSignals = ZIVEventConsent(logged, nullptr, &now).consentSignals;
      }
    }
    ZIVUpdateConsentSignalsAndIdentifiers(queued, bundleSignals, gate, identity, restamp);
    // DMA signals are updated for a first open, and for other bundles only when nothing is denied
    // now.
    if (!restamp || firstOpenBundle) {
      ZIVUpdateDMAConsentSignals(bundle, diagnostics, adUserDataDenied, npa, server,
                                 firstOpenBundle);
    }
    // A denial of now narrows every bundle but the first open, whatever else is denied.
    if (!firstOpenBundle) ZIVNarrowDMAConsentSignals(bundle, now, npa);
  }
}

void ZIVUploader::uploadData() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  // The timer's and the application's entry: a new attempt. continueUpload() is the completion
  // handler's, staying in the same attempt.
  upload(/*startsAttempt=*/true);
}

void ZIVUploader::continueUpload() { upload(/*startsAttempt=*/false); }

void ZIVUploader::upload(bool startsAttempt) {
  if (!mayStartUpload()) return;
  // Not before: an attempt asked for while a request is in flight leaves that one's state be.
  if (startsAttempt) attempt_ = Attempt();
  // Raw events are bundled before the queue is read, so the new bundles can join this batch.
  bundleRawEventsBeforeUpload();

  // Bundles held apart take no place in the batch of the others.
  fnd::Error heldError;
  std::optional<std::vector<int64_t>> heldApart =
      environment_.database->heldApartBundleRowIDs(&heldError);
  if (!heldApart) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23036, "Failed to query bundles. Error",
                          fnd::Value(heldError.description()));
    terminateBackgroundTask();
    return;
  }
  // Once the attempt's batch of the others failed, it sends no other batch.
  std::optional<std::vector<ZIVQueuedBundle>> bundles =
      attempt_.othersFailed ? std::vector<ZIVQueuedBundle>() : queuedBundlesToUpload(*heldApart);
  // The query failed; it was logged and the background task ended.
  if (!bundles) return;
  *bundles = bundlesForThisAttempt(std::move(*bundles), *heldApart);
  if (bundles->empty() &&
      (attempt_.othersFailed || attempt_.heldFailed || !attempt_.heldHere.empty() ||
       attempt_.heldTries >= ZIVMostHeldApartTriesPerAttempt)) {
    // Only what this attempt may not send is left: it waits for the next attempt, and a
    // configuration that is due is fetched all the same.
    endAttempt();
    return;
  }
  // Empty for no other reason: nothing is queued.
  if (bundles->empty()) {
    finishWithNothingToUpload();
    return;
  }
  std::optional<UploadDestination> destination = uploadDestination();
  // nullopt only when SGTM upload is on without a usable URL; that is logged.
  if (!destination) return;

  // Consent is stamped before the app filter and the consent-state cut, so the cut compares
  // stamped states.
  stampBundles(*bundles);
  const double success = environment_.persistedConfig->lastSuccessfulUploadTimestamp();
  if (!IsZero(success)) {
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23038,
                          "Uploading events. Elapsed time since last successful upload (s)",
                          fnd::Value(now() - success));
  }
  std::vector<ZIVQueuedBundle> kept = bundlesOfTheFirstApp(std::move(*bundles));
  // One time in whole milliseconds for every bundle and the log line: 12.3456 s gives 12345.
  const int64_t uploadTime = static_cast<int64_t>(std::floor(now() * 1000));
  setUploadFields(kept, uploadTime);
  KeepBundlesWithTheFirstConsentState(kept);
  sendBundles(kept, *destination, uploadTime);
}

bool ZIVUploader::mayStartUpload() {
  if (processIsEnding()) return false;
  // A suspended upload goes back to the planner, which waits it out or clears it.
  if (suspendedUploadTimestamp() > 0) {
    updateSchedule();
    return false;
  }
  // The reset's end (a start-up that finishes it) schedules the next attempt.
  if (environment_.resetUnfinished && environment_.resetUnfinished()) return false;
  // The checks run in order: process ending, suspension, unfinished reset, a request in flight,
  // then the connection.
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23034,
                          "Network operation is pending. Ignoring upload request");
    return false;
  }
  if (!isNetworkConnected()) {
    monitor_.logWithLevel(ZIVLogLevel::kDebug, 23035,
                          "Network not connected, ignoring upload request");
    updateSchedule();
    return false;
  }
  return true;
}

bool ZIVUploader::processIsEnding() {
  if (!fnd::EndingHasBegun()) return false;
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23368,
                        "The process is ending. Not starting a request to the server");
  return true;
}

void ZIVUploader::endAttempt() {
  // The schedule is made before the fetch; the fetch's answer then goes on with an upload or a new
  // schedule.
  updateSchedule();
  if (environment_.settings->isExpired()) fetchRemoteConfig();
}

void ZIVUploader::uploadDataWhenPlanned() {
  // The timer may have been armed before a 429 or 503 started the back-off (while that request
  // was in flight); its attempt waits for the back-off's end like every plan made after it.
  if (backoffEnd()) {
    updateSchedule();
    return;
  }
  uploadData();
}

void ZIVUploader::bundleRawEventsBeforeUpload() {
  ZIVRemoteConfig& settings = *environment_.settings;
  // No bundling without a bundler or under an expired configuration. At least one round runs even
  // when the setting is 0 or negative, and the loop stops at the first round that makes nothing.
  if (!environment_.bundler || settings.isExpired()) return;
  const int32_t limit = std::max(1, settings.maxBundlesCreatedPerIteration());
  for (int32_t i = 0; i < limit; ++i) {
    if (!environment_.bundler->bundleRawEvents()) break;
    // Each round that made a bundle ends any suspension.
    setSuspendedUploadTimestamp(0);
  }
}

std::optional<std::vector<ZIVQueuedBundle>> ZIVUploader::queuedBundlesToUpload(
    const std::vector<int64_t>& heldApart) {
  ZIVRemoteConfig& settings = *environment_.settings;
  fnd::Error error;
  std::vector<int64_t> unreadable;
  // Events travel as they were stored: only the bundles' own fields are decoded and stamped.
  auto queried = environment_.database->queryQueuedBundlesWithCountLimit(
      settings.uploadMaxBundlesLimit(), settings.uploadMaxSizeLimitBytes(), &error, &unreadable,
      heldApart);
  if (!queried) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23036, "Failed to query bundles. Error",
                          fnd::Value(error.description()));
    terminateBackgroundTask();
    return std::nullopt;
  }
  deleteUnreadableRows(unreadable);
  std::erase_if(*queried, [](const ZIVQueuedBundle& queued) { return !queued.bundle; });
  return queried;
}

void ZIVUploader::finishWithNothingToUpload() {
  ZIVRemoteConfig& settings = *environment_.settings;
  // Nothing queued: the configuration is fetched when expired, and the background task is ended
  // only when it is not.
  settings.activateNewSnapshot();
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23037, "No data to upload");
  if (settings.isExpired()) {
    fetchRemoteConfig();
  } else {
    terminateBackgroundTask();
  }
}

// The plain upload URL unless SGTM upload is on; then the SGTM URL with its configured headers,
// preview headers overriding same-named ones, keeping only string pairs.
std::optional<ZIVUploader::UploadDestination> ZIVUploader::uploadDestination() {
  ZIVRemoteConfig& settings = *environment_.settings;
  UploadDestination destination;
  destination.url = settings.uploadURL();
  if (!settings.SGTMUploadEnabled()) return destination;
  std::optional<std::string> sgtm = settings.SGTMUploadURL();
  if (!sgtm) {
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23263,
                          "Unable to get a valid SGTM upload URL.");
    return std::nullopt;
  }
  destination.url = *sgtm;
  fnd::Dictionary merged = settings.SGTMUploadHTTPHeaders().value_or(fnd::Dictionary());
  if (environment_.SGTMPreviewHeaders) {
    if (auto preview = environment_.SGTMPreviewHeaders()) {
      for (const auto& [key, value] : *preview) merged.set(key, value);
    }
  }
  for (const auto& [key, value] : merged) {
    if (key.isString() && value.isString()) {
      destination.headers.emplace_back(key.asString(), value.asString());
    }
  }
  return destination;
}

std::vector<ZIVQueuedBundle> ZIVUploader::bundlesOfTheFirstApp(
    std::vector<ZIVQueuedBundle> bundles) {
  // Precondition: bundles is not empty, since front() is read.
  const std::string appID =
      NANOGetString(bundles.front().bundle.get(), Bundle::kAppId).value_or("");
  std::string resettable;
  std::string vendor;
  BundlePairs pairs;
  // The first bundle carrying either device ID sets the filter, its resettable ID preferred: a
  // first bundle with only vendor v and a second with resettable r filter by v.
  for (const ZIVQueuedBundle& queued : bundles) {
    pairs.emplace_back(queued.bundle, queued.rowID);
    if (!resettable.empty() || !vendor.empty()) continue;
    resettable = NANOGetString(queued.bundle.get(), Bundle::kResettableDeviceId).value_or("");
    if (!resettable.empty()) continue;
    vendor = NANOGetString(queued.bundle.get(), Bundle::kVendorId).value_or("");
  }
  // The filter keeps a leading run.
  bundles.resize(
      filteredBundlesWithCompatibleAppID(appID, resettable, vendor, pairs, monitor_).size());
  return bundles;
}

void ZIVUploader::setUploadFields(std::vector<ZIVQueuedBundle>& bundles, int64_t uploadTime) {
  ZIVRemoteConfig& settings = *environment_.settings;
  const std::vector<std::string> dataControls = settings.dataControls();
  const ZIVBundleIdentityValues identity =
      environment_.identity ? environment_.identity() : ZIVBundleIdentityValues();
  const bool checksum = settings.checksumEnabled();
  for (ZIVQueuedBundle& queued : bundles) {
    Bundle* bundle = queued.bundle.get();
    NANOSetInt64(bundle, Bundle::kUploadLibraryVersion, environment_.libraryVersion);
    NANOSetInt64(bundle, Bundle::kUploadTimestampMillis, uploadTime);
    ZIVUpdateDataControls(*bundle, dataControls, identity);
    if (checksum) {
      // The old fingerprint is cleared before encoding, so the checksum covers the bundle without
      // it; a bundle that does not encode goes without one.
      NANOClearField(bundle, Bundle::kBundleFingerprint);
      if (auto encoded = queued.protoBuffer()) {
        NANOSetInt64(bundle, Bundle::kBundleFingerprint,
                     static_cast<int64_t>(ziv_64LSBMD5(*encoded)));
      }
    }
  }
}

void ZIVUploader::sendBundles(const std::vector<ZIVQueuedBundle>& bundles,
                              const UploadDestination& destination, int64_t uploadTime) {
  ZIVRemoteConfig& settings = *environment_.settings;
  std::vector<int64_t> rowIDs;
  for (const ZIVQueuedBundle& queued : bundles) rowIDs.push_back(queued.rowID);
  std::string subdomain;
  if (settings.SGTMUploadEnabled()) subdomain = settings.uploadSubdomain().value_or("");
  std::string description;
  // Encoded before the in-progress check; the description is logged even when encoding failed.
  std::optional<fnd::Data> body = ZIVEncodedBatch(bundles, subdomain, &description);
  monitor_.logWithLevel(ZIVLogLevel::kDebug, 23039,
                        "Measurement data sent to network. Timestamp (ms), data",
                        fnd::Value::Int64(uploadTime), fnd::Value(description));

  // Refused (an empty list, or a previous request's IDs still held): nothing is sent or recorded.
  if (!setUploadInProgressWithBundleIDs(rowIDs)) return;
  // A held-apart try only when the request carries exactly the bundle bundlesForThisAttempt()
  // chose.
  inFlightHeld_ = bundles.size() == 1 && heldChosen_ == bundles.front().rowID;
  inFlightLimited_ = std::any_of(bundles.begin(), bundles.end(), [](const ZIVQueuedBundle& queued) {
    return queued.batchLimit > 0;
  });
  // The first bundle's stored retry count before this request; handleFailedBatch() adds the
  // current failure to it.
  inFlightFailures_ = NANOGetInt32(bundles.front().bundle.get(), Bundle::kRetryCount);
  // Encoding failed: the IDs are released and nothing is sent, with no failure time recorded.
  if (!body) {
    uploadingBundleIDs_.clear();
    return;
  }

  // The failure time is stored before sending, so a run that ends before the answer still plans
  // this as a failure; success resets it to 0.
  environment_.persistedConfig->setLastFailedUploadTimestamp(now());
  setIsNetworkRequestPending(true);
  requestUnfinished_.store(true);
  ZUZOzurivi& network = *environment_.network;
  // The object's time-out, and this request's own: another user of the shared network object
  // may set a different one before this request starts.
  const double timeout = settings.networkTimeout();
  network.setTimeoutInterval(timeout);
  // A new generation per request; a callback whose generation is no longer current, as after a
  // session that failed to start, does nothing.
  const uint64_t generation = ++requestGeneration_;
  std::weak_ptr<ZIVUploader> weak = weak_from_this();
  const std::string session = network.postURL(
      destination.url, *body, destination.headers, timeout, environment_.workerQueue,
      shouldUseBackgroundSession(),
      [weak, generation](const std::optional<ZUZOzuriviHTTPResponse>& response,
                         const std::optional<fnd::Data>&, const std::optional<fnd::Error>& error) {
        auto self = weak.lock();
        if (!self || generation != self->requestGeneration_) return;
        self->setIsNetworkRequestPending(false);
        self->networkUploadCompletionHandler(response, error);
        // The handler may have started another request with a newer generation; that request then
        // owns requestUnfinished_, and it stays set.
        if (generation == self->requestGeneration_) self->requestUnfinished_.store(false);
      });
  if (session.empty()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23040,
                          "Unable to create network session.");
    // The request never started: nothing else will clear the pending state.
    ++requestGeneration_;
    setIsNetworkRequestPending(false);
    requestUnfinished_.store(false);
    uploadingBundleIDs_.clear();
  }
}

void ZIVUploader::networkUploadCompletionHandler(
    const std::optional<ZUZOzuriviHTTPResponse>& response, const std::optional<fnd::Error>& error) {
  // No response reads as status 0.
  const int64_t status = response ? response->statusCode : 0;
  const double current = now();
  ZIVPersistedConfig& persisted = *environment_.persistedConfig;
  if (status == kZUZOzuriviHTTPStatusOK || status == kZUZOzuriviHTTPStatusNoContent) {
    monitor_.logWithLevel(
        ZIVLogLevel::kDebug, 23044, "Successful upload. Got network response. Code, size",
        fnd::Value::Int64(status), fnd::Value::Int64(ExpectedContentLength(response)));
    // Success clears the failure and back-off times.
    persisted.setLastSuccessfulUploadTimestamp(current);
    persisted.setLastFailedUploadTimestamp(0);
    persisted.setLastBackoffTimestamp(0);
    // Before the IDs are cleared below: noteAcceptedBatch() reads their count.
    noteAcceptedBatch();
    updateSchedule();
    if (!removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23045,
                            "Unable to delete uploaded bundles. Uploads will be suspended for "
                            "seconds",
                            fnd::Value(ZIVMeasurementSuspensionTimeInterval));
      // The suspension starts at the current uptime, measured as updateSchedule() measures it.
      setSuspendedUploadTimestamp(secondsSinceBoot());
    } else {
      setSuspendedUploadTimestamp(0);
    }
    uploadingBundleIDs_.clear();
    // The attempt goes on while data remains or the configuration is expired, since upload()
    // fetches the configuration when nothing is left.
    if ((isNetworkConnected() && hasDataToUpload()) || environment_.settings->isExpired()) {
      continueUpload();
    } else if (environment_.retrievePostponedConversionRequest &&
               environment_.retrievePostponedConversionRequest()) {
      // The conversion request took over.
    } else {
      updateSchedule();
    }
    return;
  }
  // Every other answer keeps the bundles; the table says what else it does.
  const ZIVUploadAnswerRule& rule =
      ZIVUploadAnswers::ruleFor(response ? std::optional<int64_t>(status) : std::nullopt);
  // A bundle held apart, tried alone, answers for itself, not for the service: it starts no
  // back-off, and its failure stays recorded at the time of its request (sendBundles()), so that
  // what was stored after the request is planned as usual.
  const bool held = inFlightHeld_;
  // Any other failed request moves the failure time to now.
  if (!held) persisted.setLastFailedUploadTimestamp(current);
  if (ZIVUploadAnswers::startsBackoff(rule, held)) persisted.setLastBackoffTimestamp(current);
  monitor_.logWithLevel(ZIVLogLevel::kDebug, 23043,
                        "Network upload failed. Will retry later. Code, error",
                        fnd::Value::Int64(status), Describe(error));
  // handleFailedBatch() counts this failure from inFlightFailures_, not from the stored count
  // raised here.
  if (rule.raisesRetryCount) incrementRetryCounter();
  const bool again = handleFailedBatch(rule, status);
  uploadingBundleIDs_.clear();
  // A failed held-apart try ends held tries for this attempt; a batch that does not continue at
  // once stops the others' batches for it.
  if (held) {
    attempt_.heldFailed = true;
  } else if (!again) {
    attempt_.othersFailed = true;
  }
  // The others' batch failed: the attempt still tries a bundle held apart, whatever else is
  // queued, so that none waits for the others to pass.
  if ((again || mayTryHeldBundle()) && isNetworkConnected() && hasDataToUpload()) {
    continueUpload();
    return;
  }
  // A configuration that is due does not wait for the queued bundles to pass: it is fetched now,
  // and its answer goes on with the attempt (new events are bundled under it and sent).
  endAttempt();
}

// ---- Failed batches, bundles held apart and unreadable rows.

bool ZIVUploader::mayTryHeldBundle() {
  // True when the attempt may still try a held bundle and some held bundle was not held apart
  // during this attempt; a failed query answers false.
  if (attempt_.heldFailed || attempt_.heldTries >= ZIVMostHeldApartTriesPerAttempt ||
      environment_.settings->isExpired()) {
    return false;
  }
  fnd::Error error;
  std::optional<std::vector<int64_t>> heldApart =
      environment_.database->heldApartBundleRowIDs(&error);
  if (!heldApart) return false;
  return std::any_of(heldApart->begin(), heldApart->end(), [&](int64_t rowID) {
    return std::find(attempt_.heldHere.begin(), attempt_.heldHere.end(), rowID) ==
           attempt_.heldHere.end();
  });
}

std::vector<ZIVQueuedBundle> ZIVUploader::bundlesForThisAttempt(
    std::vector<ZIVQueuedBundle> bundles, const std::vector<int64_t>& heldApart) {
  heldChosen_.reset();
  // A split batch goes on at the size that passed: the leading run within the smallest limit of
  // the rows it takes.
  int64_t limit = 0;
  // Limits 0, 4, 2, 2, 2 (0 = none): the first keeps 0, the second sets 4, the third lowers it to
  // 2, and 3 > 2 cuts the batch to two bundles.
  for (size_t i = 0; i < bundles.size(); ++i) {
    const int64_t own = bundles[i].batchLimit;
    const int64_t next = own > 0 && (limit == 0 || own < limit) ? own : limit;
    if (next > 0 && static_cast<int64_t>(i) + 1 > next) {
      bundles.resize(i);
      break;
    }
    limit = next;
  }
  // A held bundle is chosen only when no batch remains and the attempt's held tries are neither
  // failed nor used up.
  if (!bundles.empty() || attempt_.heldFailed ||
      attempt_.heldTries >= ZIVMostHeldApartTriesPerAttempt) {
    return bundles;
  }
  // An out-of-date configuration is fetched before a bundle held apart is tried again: what
  // the queue holds never stands before the fetch.
  if (environment_.settings->isExpired()) return {};
  // Nothing else to send, or the others failed: a bundle held apart goes alone, the one tried
  // least recently first, but not one this attempt has just held apart.
  for (int64_t rowID : heldApart) {
    if (std::find(attempt_.heldHere.begin(), attempt_.heldHere.end(), rowID) !=
        attempt_.heldHere.end()) {
      continue;
    }
    fnd::Error error;
    auto rows = environment_.database->queryBundlesWithRowIDs({rowID}, &error);
    if (!rows) return {};         // Tried again at the next attempt.
    if (rows->empty()) continue;  // Deleted meanwhile (the stale sweep, a reset).
    ZIVQueuedBundle queued;
    queued.bundle = rows->front().first;
    queued.rowID = rowID;
    heldChosen_ = rowID;
    // Counted when chosen, so a try that never gets sent still uses one of the attempt's held
    // tries.
    ++attempt_.heldTries;
    return {std::move(queued)};
  }
  return {};
}

void ZIVUploader::noteAcceptedBatch() {
  fnd::Error error;
  // A batch cut to the limit of a split passed: the rest of the split goes on at this size.
  if (inFlightLimited_ && !environment_.database->setLimitOfLimitedBundles(
                              static_cast<int64_t>(uploadingBundleIDs_.size()), &error)) {
    logUnstoredUploadState(error);
  }
  // An accepted batch resets the count that decides whether a refused body is searched further at
  // once.
  isolationsSinceAccepted_ = 0;
}

bool ZIVUploader::handleFailedBatch(const ZIVUploadAnswerRule& rule, int64_t status) {
  // Answers whether the same attempt sends again at once; a delivered row or an empty request
  // answers false.
  if (uploadingBundleIDs_.empty() || rule.delivered) return false;
  ZIVDatabase& database = *environment_.database;
  fnd::Error error;
  if (inFlightHeld_) {
    // A bundle held apart, tried alone: it stays apart, and the others held apart go before it.
    if (!database.holdBundleApart(uploadingBundleIDs_.front(), &error)) {
      logUnstoredUploadState(error);
    }
    return false;
  }
  // The first bundle's failures, this one included, stored with it across runs.
  const int32_t failures =
      inFlightFailures_ +
      (rule.raisesRetryCount && inFlightFailures_ < std::numeric_limits<int32_t>::max() ? 1 : 0);
  if (!ZIVUploadAnswers::splitsNow(rule, failures)) return false;
  const bool atOnce = rule.split == ZIVUploadSplit::kAtOnce;
  if (uploadingBundleIDs_.size() > 1) {
    // Half rounded up: 5 bundles give 3 and 2 give 1, so a split always ends at single bundles.
    const auto half = static_cast<int64_t>((uploadingBundleIDs_.size() + 1) / 2);
    if (!database.limitBatchesOfBundlesWithIDs(uploadingBundleIDs_, half, &error)) {
      logUnstoredUploadState(error);
      return false;
    }
    monitor_.logWithLevel(ZIVLogLevel::kDebug, 23335,
                          "Upload refused. The batch is sent in parts to find the refused bundle. "
                          "Code, bundles",
                          fnd::Value::Int64(status),
                          fnd::Value::Int64(static_cast<int64_t>(uploadingBundleIDs_.size())));
    // A service that refuses everything is searched no further before the next planned attempt;
    // after a fault of the path or the service, the next part waits for that attempt anyway.
    return atOnce && isolationsSinceAccepted_ < 2;
  }
  // A single bundle is held apart only on rows that allow it.
  if (!rule.holdsApart) return false;
  if (!database.holdBundleApart(uploadingBundleIDs_.front(), &error)) {
    logUnstoredUploadState(error);
    return false;
  }
  // Recorded so this attempt does not try it again as a held bundle.
  attempt_.heldHere.push_back(uploadingBundleIDs_.front());
  // The halvings that led to this bundle were its doing, and so were the sizes that passed on
  // the way down (each a half of a batch that held it): the rest go in whole batches again, as
  // before the search began. A path that takes no more than some size is searched again.
  if (!database.removeBatchLimits(&error)) logUnstoredUploadState(error);
  // The first isolation since an accepted batch makes 1, so a refused body continues at once; the
  // second makes 2 and waits for the next attempt.
  ++isolationsSinceAccepted_;
  monitor_.logWithLevel(ZIVLogLevel::kWarning, 23337,
                        "Upload refused. The bundle is held apart from the others. Code",
                        fnd::Value::Int64(status));
  // The others go on without it: at once the first time since the service last accepted a
  // batch after a refused body, at the next attempt otherwise.
  return atOnce && isolationsSinceAccepted_ < 2;
}

void ZIVUploader::logUnstoredUploadState(const fnd::Error& error) {
  monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23338,
                        "Failed to store how the bundles failed to upload. Error",
                        fnd::Value(error.description()));
}

void ZIVUploader::deleteUnreadableRows(const std::vector<int64_t>& rowIDs) {
  // Deleted rows are counted as data loss, one per row, only after the delete succeeded.
  if (rowIDs.empty() || !removeBundlesFromDatabaseWithIDs(rowIDs)) return;
  const auto count = static_cast<int64_t>(rowIDs.size());
  monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23336,
                        "Queue rows that cannot be read deleted. Count", fnd::Value::Int64(count));
  logDataLoss(count);
}

void ZIVUploader::logDataLoss(int64_t events) {
  monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, ZIVUnstoredCalls::kDataLossCode,
                        ZIVUnstoredCalls::kDataLossMessage, fnd::Value::Int64(events));
}

// ---- Configuration fetch.

void ZIVUploader::fetchRemoteConfig() {
  if (processIsEnding()) return;
  const int64_t version = environment_.libraryVersion;
  std::optional<std::string> url =
      environment_.settings->remoteConfigURLWithPlatform("macos", version, APMPRuntimeVersion);
  if (!url) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23125,
                          "Invalid server URL to get configuration");
    return;
  }
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23126, "Fetching configuration from the server");
  ZIVPersistedConfig& persisted = *environment_.persistedConfig;
  ZUZOzuriviHeaders headers;
  // Conditional headers only when the stored configuration was fetched by this library version;
  // another version fetches unconditionally.
  if (persisted.configZUZVersion() == version) {
    const std::string modified = persisted.configServerLastModifiedString().value_or("");
    const std::string etag = persisted.configServerETag().value_or("");
    if (!modified.empty()) headers.emplace_back("If-Modified-Since", modified);
    if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
  }
  if (!environment_.network) {
    // Without a network object the request cannot start.
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23040,
                          "Unable to create network session.");
    return;
  }
  // Uses the same pending flag and generation counter as uploads, so one request is tracked at a
  // time.
  setIsNetworkRequestPending(true);
  requestUnfinished_.store(true);
  ZUZOzurivi& network = *environment_.network;
  const double timeout = environment_.settings->networkTimeout();
  network.setTimeoutInterval(timeout);
  const uint64_t generation = ++requestGeneration_;
  std::weak_ptr<ZIVUploader> weak = weak_from_this();
  const std::string session =
      network.getURL(*url, headers, timeout, environment_.workerQueue, shouldUseBackgroundSession(),
                     [weak, generation](const std::optional<ZUZOzuriviHTTPResponse>& response,
                                        const std::optional<fnd::Data>& data,
                                        const std::optional<fnd::Error>& error) {
                       auto self = weak.lock();
                       if (!self || generation != self->requestGeneration_) return;
                       self->setIsNetworkRequestPending(false);
                       self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                       if (generation == self->requestGeneration_) {
                         self->requestUnfinished_.store(false);
                       }
                     });
  if (session.empty()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23040,
                          "Unable to create network session.");
    ++requestGeneration_;
    setIsNetworkRequestPending(false);
    requestUnfinished_.store(false);
  }
}

void ZIVUploader::networkRemoteConfigFetchCompletionHandler(
    const std::optional<ZUZOzuriviHTTPResponse>& response, const std::optional<fnd::Data>& data,
    const std::optional<fnd::Error>& error) {
  const int64_t status = response ? response->statusCode : 0;
  const double current = now();
  ZIVPersistedConfig& persisted = *environment_.persistedConfig;
  ZIVDatabase& database = *environment_.database;
  monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23127, "Fetched configuration. Status code",
                        fnd::Value::Int64(status));
  // Only 200, 204, 304 and 404 count as answered; any other status, 0 for no response included,
  // records a failure and reschedules, and 429 or 503 also start the back-off.
  if (status != 200 && status != 204 && status != 304 && status != 404) {
    monitor_.logWithLevel(ZIVLogLevel::kWarning, 23128,
                          "Network request failed to fetch remote config. Code, Error",
                          fnd::Value::Int64(status), Describe(error));
    persisted.setLastFailedUploadTimestamp(current);
    if (status == 503 || status == 429) persisted.setLastBackoffTimestamp(current);
    monitor_.logWithLevel(ZIVLogLevel::kWarning, 23129,
                          "Network fetch failed. Will retry later. Code, error",
                          fnd::Value::Int64(status), Describe(error));
    updateSchedule();
    return;
  }
  // Cleared for every answered status, 404 included.
  persisted.setLastFailedUploadTimestamp(0);
  persisted.setLastBackoffTimestamp(0);
  bool recordFailed = false;
  fnd::Error recordError;
  // 404 and 304 keep the current configuration and only record the successful time.
  if (status == 404 || status == 304) {
    if (status == 404) {
      monitor_.logWithLevel(ZIVLogLevel::kWarning, 23130,
                            "Configuration not found. Using default configuration");
    } else {
      monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23131,
                            "Configuration has not been modified. Using the same configuration. "
                            "Code",
                            fnd::Value::Int64(status));
    }
    if (!database.updateRemoteConfigSuccessfulTimestamp(current, &recordError) &&
        HasError(recordError)) {
      recordFailed = true;
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23132,
                            "Failed to update config last set timestamp. Error",
                            fnd::Value(recordError.description()));
    }
  } else {
    monitor_.logWithLevel(ZIVLogLevel::kVerbose, 23133,
                          "Successfully fetched configuration from the server. Code, size",
                          fnd::Value::Int64(status),
                          fnd::Value::Int64(ExpectedContentLength(response)));
    if (!database.updateRemoteConfigSuccessfulTimestamp(current, &recordError) &&
        HasError(recordError)) {
      recordFailed = true;
      monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23134,
                            "Failed to set last set timestamp in database. Error",
                            fnd::Value(recordError.description()));
    }
    // An empty 200 or 204 body changes nothing but the recorded time.
    if (data && !data->empty()) {
      // Last-Modified, ETag and the library version are stored only after the body was applied, so
      // the next conditional fetch refers to a configuration in use.
      const bool applied = database.performTransaction([&] { return applyRemoteConfig(*data); });
      if (applied && response) {
        if (auto modified = HeaderValue(*response, "Last-Modified")) {
          persisted.setConfigServerLastModifiedString(*modified);
        }
        if (auto etag = HeaderValue(*response, "ETag")) persisted.setConfigServerETag(*etag);
        persisted.setConfigZUZVersion(environment_.libraryVersion);
      }
    }
  }
  // Failing to record the fetch time suspends uploads, as a failed delete does.
  setSuspendedUploadTimestamp(recordFailed ? secondsSinceBoot() : 0);

  if (environment_.afterConfigFetch && environment_.afterConfigFetch()) {
    // A deferred deep link request took over; it schedules the upload itself.
  } else {
    // Either way the upload path runs before the DMA region is reported.
    uploadDataOrRegisterAlarm();
  }
  if (environment_.setDMARegion) environment_.setDMARegion(environment_.settings->isDMARegion());
}

bool ZIVUploader::applyRemoteConfig(const fnd::Data& body) {
  ZIVMeasurementConfigDecoding decoding = ZIVDecodeMeasurementConfig(body);
  std::shared_ptr<APMPBMeasurementConfig> config = decoding.config;
  // Refused before validation; a configuration for another app is refused below.
  if (decoding.overFieldLimit) {
    // Refused unread: decoding it would cost far more memory and time than its size. Said
    // aloud, unlike bytes that do not decode: the server sent something the program cannot take.
    monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23135, "Configuration data is invalid.",
                          fnd::Value(nano_served_refusal_text(body.size())));
    return false;
  }
  if (!config || !config->protoBuffer()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23135,
                          "Configuration data is invalid.");
    return false;
  }
  const std::string expected = environment_.appID ? environment_.appID() : std::string();
  // An empty expected app ID refuses every configuration.
  if (NANOGetString(config.get(), APMPBMeasurementConfig::kAppId).value_or("") != expected ||
      expected.empty()) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23136,
                          "Configuration does not have valid Rivado App ID.");
    return false;
  }
  fnd::Array audiences =
      NANOGetArray(config.get(), APMPBMeasurementConfig::kAudiences, &APMPBAudience::messageClass())
          .value_or(fnd::Array());
  // Audiences are taken out of the configuration before the settings receive it, and go to the
  // audience store on their own.
  NANOClearField(config.get(), APMPBMeasurementConfig::kAudiences);
  if (!environment_.settings->updateMeasurementConfig(config, decoding.programsUnreadable)) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23138,
                          "Failed to update configuration with new server configuration",
                          fnd::Value(body));
    return false;
  }
  // Consent follows the new settings before audiences are updated.
  if (environment_.updateConsentFromSettings) environment_.updateConsentFromSettings();
  if (environment_.audiences && !environment_.audiences->updateAudiences(audiences)) {
    monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23137,
                          "Failed to update audiences with new server configuration",
                          fnd::Value(body));
    return false;
  }
  return true;
}

// ---- Purchase de-duplication.

void ZIVUploader::filterPurchaseTransactions(
    std::vector<ZIVPurchaseCandidate> transactions,
    std::function<void(std::vector<ZIVPurchaseCandidate>)> callback) {
  std::weak_ptr<ZIVUploader> weak = weak_from_this();
  // "ZIVMeasurement:3935"
  environment_.workerQueue->async([weak, transactions = std::move(transactions),
                                   callback = std::move(callback)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    std::vector<ZIVPurchaseCandidate> kept;
    for (auto& transaction : transactions) {
      // Only state 1 is considered; every other transaction is dropped without a log line.
      if (transaction.state != 1) continue;
      const std::string fingerprint = transaction.fingerprint.value_or("");
      // Without a fingerprint a purchase is kept unchecked.
      if (fingerprint.empty()) {
        self->monitor_.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23139,
                                    "Purchase has nil or empty fingerprint. Purchase will not be "
                                    "checked for duplicates. Product ID",
                                    fnd::Value(transaction.productIdentifier));
        kept.push_back(std::move(transaction));
        continue;
      }
      fnd::Error error;
      std::optional<bool> isNew =
          self->environment_.database->insertIfNotDuplicatePurchaseFingerprint(fingerprint, &error);
      // A failed check keeps the purchase; only a definite duplicate is dropped.
      if (!isNew) {
        self->monitor_.logWithLevel(ZIVLogLevel::kMonitoredError, 23140,
                                    "Failed to save purchase fingerprint. Purchase will not be "
                                    "checked for duplicates. Product ID, error",
                                    fnd::Value(transaction.productIdentifier),
                                    fnd::Value(error.description()));
        kept.push_back(std::move(transaction));
      } else if (*isNew) {
        kept.push_back(std::move(transaction));
      } else {
        self->monitor_.logWithLevel(ZIVLogLevel::kMonitoredWarning, 23141,
                                    "Purchase is a duplicate and will not be reported. Product ID",
                                    fnd::Value(transaction.productIdentifier));
      }
    }
    if (!callback) return;
    // The callback runs on the global queue with the kept transactions, in their original order.
    dispatch::Queue::global()->async(
        [callback = std::move(callback), kept = std::move(kept)]() mutable {
          callback(std::move(kept));
        });
  });
}

namespace {

// The encoded batch of `count` bundles, `encode(i)` answering the i-th bundle's encoding; see
// ZIVEncodedBatch. The encoding stops at the first bundle that does not encode.
std::optional<fnd::Data> EncodedBatch(size_t count,
                                      const std::function<std::optional<fnd::Data>(size_t)>& encode,
                                      const std::string& subdomain, std::string* description) {
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  if (!batch) {
    *description = "(nil)";
    return std::nullopt;
  }
  if (!subdomain.empty()) {
    NANOSetString(batch.get(), APMPBMeasurementBatch::kUploadSubdomain, subdomain);
  }
  std::vector<fnd::Data> encoded;
  encoded.reserve(count);
  std::optional<fnd::Data> body;
  bool encodes = true;
  // One bundle that does not encode leaves body empty: nothing is sent rather than a shorter
  // batch.
  for (size_t i = 0; i < count; ++i) {
    std::optional<fnd::Data> bytes = encode(i);
    if (!bytes) {
      encodes = false;
      break;
    }
    encoded.push_back(std::move(*bytes));
  }
  if (encodes) body = batch->protoBufferWithItems(APMPBMeasurementBatch::kBundles, encoded);
  *description = batch->descriptionOfEncoding(body);
  return body;
}

}  // namespace

std::optional<fnd::Data> ZIVEncodedBatch(const std::vector<std::shared_ptr<Bundle>>& bundles,
                                         const std::string& subdomain, std::string* description) {
  // A null bundle counts as one that does not encode.
  return EncodedBatch(
      bundles.size(),
      [&](size_t i) { return bundles[i] ? bundles[i]->protoBuffer() : std::nullopt; }, subdomain,
      description);
}

std::optional<fnd::Data> ZIVEncodedBatch(const std::vector<ZIVQueuedBundle>& bundles,
                                         const std::string& subdomain, std::string* description) {
  return EncodedBatch(
      bundles.size(), [&](size_t i) { return bundles[i].protoBuffer(); }, subdomain, description);
}
