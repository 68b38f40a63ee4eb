/*
 * Runs the experiment fetch cycle on a worker queue. It opens the experiments database, activates
 * pending snapshots, reports the stored snapshots to a delegate and schedules fetches through an
 * alarm. The fetch time comes from success, failure and back-off timestamps kept in user defaults,
 * with an initial delay, a fixed interval and a doubling retry ladder. Replies are inflated,
 * checked against a bound, decoded into snapshots and per-SDK errors, stored as pending and handed
 * to the delegate. Public entry points move their work onto the worker queue through
 * onWorkerQueue, which holds the manager only weakly.
 */
#include "analytics/config/experiments/experiment_task_manager.h"

#include <cassert>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <exception>

#include "analytics/config/experiments/experiments_monitor.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/service_url.h"
#include "analytics/proto/nano_codec.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/vendor/utilities/gzip.h"

namespace {

// A null record becomes a null value instead of a value wrapping a null pointer.
fnd::Value RecordValue(const std::shared_ptr<fnd::Record>& record) {
  return record ? fnd::Value(record) : fnd::Value();
}

// Only the SDK names are collected, so a failed upsert logs which SDKs it touched without the
// whole snapshots.
fnd::Value SnapshotNames(const APMESnapshots& snapshots) {
  fnd::Array names;
  for (const auto& snapshot : snapshots) names.push_back(fnd::Value(snapshot->SDKName()));
  return fnd::Value(std::move(names));
}

// The error code of a per-SDK status.
int64_t ErrorCodeForStatus(int32_t status) {
  // Statuses 1, 2 and 3 map to -2, -3 and -4, and any other status maps to -1; status 0 never gets
  // here because errorsFromExperimentResponse skips it.
  switch (status) {
    case 1:
      return -2;
    case 2:
      return -3;
    case 3:
      return -4;
    default:
      return -1;
  }
}

}  // namespace

// Wires the production parts: one dedicated utility queue shared with the alarm, a network client
// for the experiments host, the experiments user defaults suite and the database path, with the
// clock, builder and URL left at their defaults.
std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  auto queue = dispatch::Queue::create("ZIVExperimentWorkerQueue", dispatch::Qos::kUtility);
  auto alarm = std::make_shared<ZIVAlarm>(queue, "ZIVExperimentAlarm");
  auto network = std::make_shared<ZUZOzurivi>(kAPMEExperimentsServerHost);
  auto storage = std::make_shared<ZIVUserDefaults>(kAPMEExperimentSuiteName);
  return initWithQueue(std::move(queue), std::move(alarm), std::move(network), std::move(storage),
                       ZIVFilePathForDatabaseName(kAPMEDatabaseName),
                       dispatch::Clock::current()->wallTime());
}

std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(
    std::shared_ptr<dispatch::Queue> queue, std::shared_ptr<ZIVAlarm> alarm,
    std::shared_ptr<ZUZOzurivi> network, std::shared_ptr<ZIVUserDefaults> persistedStorage,
    std::string databasePath, double initTimestamp, std::shared_ptr<dispatch::Clock> clock,
    std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder, std::string fetchURL) {
  // The manager is owned by a shared_ptr from the start, which weak_from_this needs in the later
  // worker blocks.
  return std::shared_ptr<APMETaskManager>(
      new APMETaskManager(std::move(queue), std::move(alarm), std::move(network),
                          std::move(persistedStorage), std::move(databasePath), initTimestamp,
                          std::move(clock), std::move(requestBuilder), std::move(fetchURL)));
}

// A null request builder falls back to the shared instance, and an empty URL falls back to the
// experiments host and path passed through ZIVServiceURL.
APMETaskManager::APMETaskManager(
    std::shared_ptr<dispatch::Queue> queue, std::shared_ptr<ZIVAlarm> alarm,
    std::shared_ptr<ZUZOzurivi> network, std::shared_ptr<ZIVUserDefaults> persistedStorage,
    std::string databasePath, double initTimestamp, std::shared_ptr<dispatch::Clock> clock,
    std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder, std::string fetchURL)
    : alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      workerQueue_(std::move(queue)),
      databasePath_(std::move(databasePath)),
      clock_(std::move(clock)),
      requestBuilder_(requestBuilder ? std::move(requestBuilder)
                                     : APMEExperimentRequestBuilder::sharedInstance()),
      fetchURL_(fetchURL.empty() ? ZIVServiceURL(std::string("https://") +
                                                 kAPMEExperimentsServerHost + kAPMEExperimentsPath)
                                 : std::move(fetchURL)),
      initializationTimestamp_(initTimestamp) {
  // When the process ends on purpose, a reply already handed to the worker (snapshots on their
  // way to the database) is handled before the flushes run.
  std::weak_ptr<dispatch::Queue> weakQueue = workerQueue_;
  fnd::DrainAtExit(workerQueue_, workerQueue_->label(),
                   [weakQueue](fnd::DrainDeadline deadline) -> size_t {
                     // The queue is held weakly so the exit hook does not keep it alive; a queue
                     // already gone has nothing to drain and reports 0.
                     auto queue = weakQueue.lock();
                     if (!queue) return 0;
                     // The deadline becomes the seconds left from now; the hook returns 0 when the
                     // submitted blocks finished in time and 1 otherwise.
                     const double seconds = std::chrono::duration<double>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count();
                     return queue->waitUntilSubmittedBlocksFinish(seconds) ? 0 : 1;
                   });
}

APMETaskManager::~APMETaskManager() = default;

double APMETaskManager::now() const {
  // An injected clock wins, so tests can fix the time; otherwise the current clock is asked on
  // every call.
  return (clock_ ? clock_ : dispatch::Clock::current())->wallTime();
}

std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  dispatch::MutexLock lock(mu_);
  // The delegate is held weakly under mu_, so callers get a strong reference, or null once it has
  // gone.
  return delegate_.lock();
}

void APMETaskManager::setDelegate(const std::shared_ptr<APMETaskManagerDelegate>& delegate) {
  dispatch::MutexLock lock(mu_);
  delegate_ = delegate;
}

void APMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
  // An exception is caught inside the block and logged as 820026, so a throwing task never escapes
  // onto the queue.
  workerQueue_->async([block = std::move(block)] {
    try {
      if (block) block();
    } catch (...) {
      APMELog(ZIVLogLevel::kMonitoredError, 820026, "Exception on async worker queue",
              {ZIVCurrentExceptionContext()});
    }
  });
}

void APMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
  std::exception_ptr failure;
  workerQueue_->sync([&] {
    try {
      if (block) block();
    } catch (...) {
      APMELog(ZIVLogLevel::kMonitoredError, 820027, "Exception on sync worker queue",
              {ZIVCurrentExceptionContext()});
      // The exception is kept and rethrown after sync returns, so the caller sees it on its own
      // thread after it has been logged.
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void APMETaskManager::onWorkerQueue(std::function<void(APMETaskManager&)> block) {
  // Blocks hold the manager only weakly; once it has been destroyed, queued blocks do nothing.
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void APMETaskManager::startTaskManager() {
  onWorkerQueue([](APMETaskManager& self) { self.startTaskManagerOnWorkerQueue(); });
}

void APMETaskManager::startTaskManagerOnWorkerQueue() {
  assert(workerQueue_->isCurrent());
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  // Clearing stopped_ lets a manager stopped by clearAndDelete run again.
  stopped_ = false;
  database_ = APMEDatabase::initWithPath(databasePath_, clock_);
  // Without a database nothing is fetched or scheduled; reset() is where opening it is tried
  // again.
  if (!database_) return;
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  assert(workerQueue_->isCurrent());
  APMEDatabase& database = *database_;
  // Deleting stale activated snapshots and activating pending ones run in one transaction, and a
  // false from either step makes performTransaction report failure.
  const bool started = database.performTransaction([&database] {
    fnd::Error error;
    if (!database.deleteStaleActivatedSnapshots(&error)) {
      APMELog(ZIVLogLevel::kMonitoredError, 820006,
              "Cannot delete stale activated snapshots. Error", {ZIVErrorContext(error)});
      return false;
    }
    if (!database.activatePendingSnapshotsAutomatically(&error)) {
      APMELog(ZIVLogLevel::kMonitoredError, 820007,
              "Cannot activate pending snapshots automatically. Error", {ZIVErrorContext(error)});
      return false;
    }
    return true;
  });
  if (!started) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 820008, "Failed to start the task manager");
    return;
  }
  APMELog(ZIVLogLevel::kVerbose, 820009, "Successfully start the task manager");
  // The delegate is asked for only after startup succeeded; without one, the three fetches are
  // skipped.
  std::shared_ptr<APMETaskManagerDelegate> delegate = this->delegate();
  if (!delegate) return;
  // One error object serves all three fetches; each log reads it right after its own failure. A
  // failed list is replaced by an empty one, so the delegate is still called.
  fnd::Error error;
  std::optional<APMESnapshots> activated = database.fetchAllActivatedSnapshots(&error);
  if (!activated) {
    APMELog(ZIVLogLevel::kMonitoredError, 820010,
            "Error in fetching all activated snapshots. Error", {ZIVErrorContext(error)});
  }
  std::optional<APMESnapshots> pending = database.fetchAllPendingSnapshots(&error);
  if (!pending) {
    APMELog(ZIVLogLevel::kMonitoredError, 820011, "Error in fetching all pending snapshots. Error",
            {ZIVErrorContext(error)});
  }
  std::optional<APMESnapshots> launched = database.fetchAllLaunchedSnapshots(&error);
  if (!launched) {
    APMELog(ZIVLogLevel::kMonitoredError, 820012, "Error in fetching all launched snapshots. Error",
            {ZIVErrorContext(error)});
  }
  delegate->taskManagerDidStartWithActivatedSnapshots(*this, activated.value_or(APMESnapshots()),
                                                      pending.value_or(APMESnapshots()),
                                                      launched.value_or(APMESnapshots()));
}

// Answers the wall time of the next fetch. With no success stored, base is current minus current,
// which is 0. The very first call answers the later of base plus the interval and current plus the
// initial delay.
double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  const double current = now();
  // A success time in the future counts as lying as far in the past.
  const double base = current - std::fabs(lastSuccessfulTimestamp - current);
  double next = base + APMEFetchIntervalInSeconds;
  // exchange sets the flag only on the first call, so the initial delay applies once per manager,
  // even if that fetch fails.
  if (!hasMadeInitialFetch_.exchange(true)) {
    return std::max(next, current + APMEInitialDelayTimeIntervalInSeconds);
  }
  // A failure time of 0 or below counts as no failure, so the plain interval applies.
  if (lastFailedTimestamp <= 0) return next;
  // With no success recorded, retries count from initialization. With retry interval R and a
  // failure at init+1.5R, step 0 gives init+R, which is not past the failure; step 1 gives
  // init+3R, which is returned. With a success S, the ladder starts from S plus the interval
  // instead.
  if (base == 0) next = initializationTimestamp();  // No success recorded.
  for (int32_t i = 0; i < APMERetryCount; ++i) {
    next += APMEFetchRetryIntervalInSeconds * std::ldexp(1.0, i);
    if (next > lastFailedTimestamp) return next;
  }
  // 0 is the value the scheduler takes as the end of retrying.
  return 0;  // The retry budget is spent.
}

void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  assert(workerQueue_->isCurrent());
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  if (stopped_) return;
  double target = fetchTimeFromLastSuccessfulTimestamp(
      persistedStorage_->doubleForKey(kAPMEFetchSuccessTimestampKey),
      persistedStorage_->doubleForKey(kAPMEFetchFailureTimestampKey));
  // A target of 0 means the retries are spent. The success time is dropped so that the next
  // computation starts as if none had been recorded, and no alarm is set now.
  if (std::fabs(target) < DBL_EPSILON) {
    persistedStorage_->removeObjectForKey(kAPMEFetchSuccessTimestampKey);
    APMELog(ZIVLogLevel::kSilentMonitoredError, 820024,
            "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double current = now();
  const double scheduled = alarm_->scheduledTimestamp().value_or(0);
  // An alarm already due no later than the target is kept; a later or absent one falls through,
  // and a new delay is requested.
  if (scheduled != 0 && scheduled <= target) {
    APMELog(ZIVLogLevel::kVerbose, 820017,
            "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            {fnd::Value(scheduled - current)});
    return;
  }
  // A back-off time in the future (a wall clock set back) counts as lying as far in the past, as
  // the success time does, so that it never holds fetches longer than its window from now.
  const double storedBackoff = persistedStorage_->doubleForKey(kAPMEFetchBackoffTimestampKey);
  const double backoff = current - std::fabs(storedBackoff - current);
  // A stored back-off is enforced only within its window W. Example: a back-off stored 10 s ago,
  // with W above 10 s, pushes the target to at least back-off plus W, which is W minus 10 s from
  // now.
  if (std::fabs(storedBackoff) >= DBL_EPSILON &&
      current - backoff < APMEFetchBackoffIntervalInSeconds) {
    target = std::max(backoff + APMEFetchBackoffIntervalInSeconds, target);
  }
  double delay = target - current;
  // A target already past runs after a tiny delay instead of a zero or negative one.
  if (delay < DBL_EPSILON) delay = 0.001;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    try {
      std::shared_ptr<APMETaskManagerDelegate> delegate = self->delegate();
      // Only an explicit false from the delegate postpones; no delegate, or no answer, means
      // fetch.
      std::optional<bool> shouldFetch =
          delegate ? delegate->taskManagerShouldFetchExperiments(*self) : std::nullopt;
      if (shouldFetch.has_value() && !*shouldFetch) {
        self->postponeFetchExperiments();
      } else {
        self->fetchExperiments();
      }
    } catch (...) {
      // An exception from the delegate or the fetch is logged with the worker-queue code instead
      // of escaping the alarm callback.
      APMELog(ZIVLogLevel::kMonitoredError, 820026, "Exception on async worker queue",
              {ZIVCurrentExceptionContext()});
    }
  });
}

void APMETaskManager::removeFetchTimestamps() {
  persistedStorage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMEFetchSuccessTimestampKey);
}

void APMETaskManager::postponeFetchExperiments() {
  assert(workerQueue_->isCurrent());
  // Postponing records now as a success and clears the failure and back-off times, so the next
  // fetch waits a full interval. synchronize writes them before the reschedule reads them back.
  persistedStorage_->setDouble(now(), kAPMEFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
  persistedStorage_->synchronize();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::fetchExperiments() {
  assert(workerQueue_->isCurrent());
  std::shared_ptr<APMPBExperimentRequest> request = requestBuilder_->request();
  // A request that cannot be built or encoded gives no body.
  std::optional<fnd::Data> body = request ? request->protoBuffer() : std::nullopt;
  APMELog(ZIVLogLevel::kVerbose, 820001, "Fetching new experiments. Request",
          {RecordValue(std::static_pointer_cast<fnd::Record>(request))});
  if (!body) {
    // Nothing to send: counts as a failed attempt, so the retry ladder applies.
    handleFetchingExperimentsResponse(
        std::nullopt, std::nullopt,
        fnd::Error::withDescription(kAPMEErrorDomain, -1, "Cannot encode the experiment request"));
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The reply is delivered on workerQueue_, which handleFetchingExperimentsResponse asserts.
  network_->postURL(
      fetchURL_, *body, workerQueue_, false,
      [weak](const std::optional<ZUZOzuriviHTTPResponse>& response,
             const std::optional<fnd::Data>& data, const std::optional<fnd::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        try {
          std::optional<fnd::Data> inflated;
          if (data) {
            fnd::Error inflateError;
            // A body that fails to inflate is logged and passed on as no data, which the handler
            // then treats like a reply without a body.
            inflated = gul_dataByInflatingGzippedData(*data, &inflateError);
            if (!inflated) {
              APMELog(ZIVLogLevel::kSilentMonitoredError, 820023,
                      "Cannot inflate downloaded experiment data. Error",
                      {ZIVErrorContext(inflateError)});
            }
          }
          self->handleFetchingExperimentsResponse(response, inflated, error);
        } catch (...) {
          APMELog(ZIVLogLevel::kMonitoredError, 820026, "Exception on async worker queue",
                  {ZIVCurrentExceptionContext()});
        }
      });
}

namespace {

// Whether an encoded ExperimentResponse is within the bound on served bytes; a line when not.
bool ExperimentDataWithinBound(const fnd::Data& data) {
  // The bound is checked on the raw bytes against the response descriptor before any decoding.
  if (nano_served_within_bound(APMPBExperimentResponse::descriptor(), data.data(), data.size())) {
    return true;
  }
  APMELog(ZIVLogLevel::kMonitoredError, 820028, "Experiment data is invalid. Not decoded",
          {fnd::Value(nano_served_refusal_text(data.size()))});
  return false;
}

}  // namespace

void APMETaskManager::handleFetchingExperimentsResponse(
    const std::optional<ZUZOzuriviHTTPResponse>& response, const std::optional<fnd::Data>& data,
    const std::optional<fnd::Error>& error) {
  assert(workerQueue_->isCurrent());
  if (stopped_) return;  // Cleared while the request was in flight.
  const double current = now();
  // No response gives status 0, which is neither accepted nor a back-off status, so it counts as a
  // plain failure.
  const int64_t status = response ? response->statusCode : 0;
  // NoContent is accepted like OK; with no data the message decodes empty, and the success is
  // still recorded.
  const bool accepted =
      status == kZUZOzuriviHTTPStatusOK || status == kZUZOzuriviHTTPStatusNoContent;
  if (accepted && data && !ExperimentDataWithinBound(*data)) {
    // Refused unread, as a failed fetch: the snapshots kept stay as they are, and the retry
    // ladder asks again.
    persistedStorage_->setDouble(current, kAPMEFetchFailureTimestampKey);
    persistedStorage_->synchronize();
  } else if (accepted) {
    std::shared_ptr<APMPBExperimentResponse> message =
        APMPBExperimentResponse::initWithBuffer(data ? &*data : nullptr);
    APMELog(ZIVLogLevel::kVerbose, 820003, "Successful fetch. Got network response. Code, data",
            {fnd::Value(status), fnd::Value(static_cast<int64_t>(data ? data->size() : 0))});
    APMESnapshots snapshots =
        experimentSnapshotsFromExperimentResponse(message).value_or(APMESnapshots());
    // Errors are read from the per-SDK answers separately from the snapshots, so one SDK can
    // report an error while others bring snapshots.
    APMESDKErrors errors = errorsFromExperimentResponse(message).value_or(APMESDKErrors());
    // The snapshots are stored before the success is: a process ended between the two asks
    // again at its next launch instead of waiting out the interval without them.
    if (!snapshots.empty()) {
      fnd::Error upsertError;
      // A failed upsert is logged, but the fetch still counts as a success, so the next attempt
      // waits the full interval.
      if (!database_ || !database_->upsertPendingExperimentSnapshots(snapshots, &upsertError)) {
        APMELog(ZIVLogLevel::kMonitoredError, 820022,
                "Cannot upsert pending snapshots. Error, snapshots",
                {ZIVErrorContext(upsertError), SnapshotNames(snapshots)});
      }
    }
    persistedStorage_->setDouble(current, kAPMEFetchSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
    persistedStorage_->synchronize();
    // The delegate hears of every accepted fetch, even one with no snapshots.
    if (auto delegate = this->delegate()) {
      delegate->taskManagerDidFinishFetchingExperimentSnapshots(*this, snapshots, errors);
    }
  } else {
    persistedStorage_->setDouble(current, kAPMEFetchFailureTimestampKey);
    // Only these two statuses also set the back-off time, which scheduling then enforces on top of
    // the retry ladder.
    if (status == kZUZOzuriviHTTPStatusCodeUnavailable ||
        status == kZUZOzuriviHTTPStatusCodeCannotAcceptTraffic) {
      persistedStorage_->setDouble(current, kAPMEFetchBackoffTimestampKey);
    }
    persistedStorage_->synchronize();
    APMELog(ZIVLogLevel::kMonitoredError, 820002,
            "Network fetch failed. Will retry later. Code, error",
            {fnd::Value(status), error ? ZIVErrorContext(*error) : fnd::Value()});
  }
  // Every path past the stopped_ check reschedules, so the cycle continues after success and
  // failure alike.
  scheduleFetchingExperimentsOnWorkerQueue();
}

// Decodes bytes held elsewhere the same way; empty data is refused before the bound check.
std::optional<APMESnapshots> APMETaskManager::experimentSnapshotsFromData(const fnd::Data& data) {
  if (data.empty()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 820025,
            "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  if (!ExperimentDataWithinBound(data)) return std::nullopt;
  return experimentSnapshotsFromExperimentResponse(APMPBExperimentResponse::initWithBuffer(data));
}

std::optional<APMESnapshots> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const std::shared_ptr<APMPBExperimentResponse>& response) {
  if (!response) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 820015,
            "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  fnd::Array list = NANOGetArray(response.get(), APMPBExperimentResponse::kSnapshots,
                                 &APMPBSnapshot::messageClass())
                        .value_or(fnd::Array());
  // The flat snapshots list wins; only when it is empty are snapshots gathered from the per-SDK
  // answers.
  if (list.empty() && NANOHasField(response.get(), APMPBExperimentResponse::kSdkResponses)) {
    fnd::Array answers = NANOGetArray(response.get(), APMPBExperimentResponse::kSdkResponses,
                                      &APMPBSdkResponse::messageClass())
                             .value_or(fnd::Array());
    for (const fnd::Value& item : answers) {
      auto answer = item.recordAs<APMPBSdkResponse>();
      if (!answer) continue;
      auto snapshot = NANOGetMessage<APMPBSnapshot>(answer.get(), APMPBSdkResponse::kSnapshot);
      if (!snapshot) continue;  // An answer without a snapshot (an error) has nothing to add.
      std::optional<std::string> name = NANOGetString(answer.get(), APMPBSdkResponse::kSdkName);
      if (name && !name->empty()) {
        // A non-empty SDK name on the answer overrides the name inside its snapshot.
        NANOSetString(snapshot.get(), APMPBSnapshot::kSdkName, fnd::Value(*name));
      }
      list.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(snapshot)));
    }
  }
  APMESnapshots snapshots;
  for (const fnd::Value& item : list) {
    auto message = item.recordAs<APMPBSnapshot>();
    std::shared_ptr<APMESnapshot> snapshot =
        message ? APMESnapshot::initWithProtobuf(*message) : nullptr;
    // A snapshot that cannot be built is logged and skipped, and the others are kept.
    if (!snapshot) {
      APMELog(ZIVLogLevel::kSilentMonitoredError, 820016,
              "Cannot create a snapshot from the proto");
      continue;
    }
    snapshots.push_back(snapshot);
  }
  // Answers an empty list, not nullopt, when nothing in the response was usable.
  return snapshots;
}

std::optional<APMESDKErrors> APMETaskManager::errorsFromExperimentResponse(
    const std::shared_ptr<APMPBExperimentResponse>& response) {
  if (!response) return std::nullopt;
  std::optional<fnd::Array> answers = NANOGetArray(
      response.get(), APMPBExperimentResponse::kSdkResponses, &APMPBSdkResponse::messageClass());
  // No answers gives nullopt, which the caller turns into an empty map.
  if (!answers || answers->empty()) return std::nullopt;
  APMESDKErrors errors;
  for (const fnd::Value& item : *answers) {
    auto answer = item.recordAs<APMPBSdkResponse>();
    if (!answer || !NANOHasField(answer.get(), APMPBSdkResponse::kStatus)) continue;
    const int32_t status = NANOGetInt32(answer.get(), APMPBSdkResponse::kStatus);
    std::optional<std::string> name = NANOGetString(answer.get(), APMPBSdkResponse::kSdkName);
    if (status == 0 || !name || name->empty()) continue;
    // insert_or_assign keeps the last status when an SDK name repeats.
    errors.insert_or_assign(*name, fnd::Error(kAPMEErrorDomain, ErrorCodeForStatus(status)));
  }
  return errors;
}

void APMETaskManager::activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot,
                                              double timestamp) {
  // Null is checked on the caller's thread; the database work runs later on the worker queue.
  if (!snapshot) {
    APMELog(ZIVLogLevel::kError, 820013, "Cannot activate an empty snapshot");
    return;
  }
  onWorkerQueue([snapshot, timestamp](APMETaskManager& self) {
    fnd::Error error;
    // A missing database counts as a failure and is logged with an empty error.
    bool activated = self.database_ && self.database_->performTransaction([&] {
      return self.database_->activateSnapshot(snapshot, timestamp, &error);
    });
    if (!activated) {
      APMELog(ZIVLogLevel::kMonitoredError, 820014, "Cannot activate snapshot for SDK Name. Error",
              {fnd::Value(snapshot->SDKName()), ZIVErrorContext(error)});
    }
  });
}

void APMETaskManager::resetToDefaultsForSDKName(const std::string& sdkName) {
  if (sdkName.empty()) {
    APMELog(ZIVLogLevel::kMonitoredError, 820018, "Cannot reset to defaults for empty SDK name");
    return;
  }
  onWorkerQueue([sdkName](APMETaskManager& self) {
    fnd::Error error;
    if (!self.database_ || !self.database_->deleteActivatedExperimentsOfSDKName(sdkName, &error)) {
      APMELog(ZIVLogLevel::kMonitoredError, 820019,
              "Cannot reset to defaults in the database. SDK Name, error",
              {fnd::Value(sdkName), ZIVErrorContext(error)});
    }
  });
}

void APMETaskManager::upsertPendingSnapshots(const APMESnapshots& snapshots) {
  if (snapshots.empty()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 820020,
            "Cannot upsert empty pending snapshot list");
    return;
  }
  onWorkerQueue([snapshots](APMETaskManager& self) {
    fnd::Error error;
    if (!self.database_ || !self.database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      APMELog(ZIVLogLevel::kMonitoredError, 820021,
              "Cannot upsert pending snapshots into the database. Error", {ZIVErrorContext(error)});
      return;
    }
    // The delegate is told only after the upsert succeeded.
    if (auto delegate = self.delegate()) {
      delegate->taskManagerDidUpsertPendingSnapshots(self, snapshots);
    }
  });
}

void APMETaskManager::reset() {
  onWorkerQueue([](APMETaskManager& self) {
    // An open database is reset in place; otherwise opening it is tried again here.
    if (self.database_) {
      self.database_->reset();
    } else {
      // Never opened, or deleted by clearAndDelete(): open it anew.
      self.database_ = APMEDatabase::initWithPath(self.databasePath_, self.clock_);
    }
    // With all timestamps cleared and the initial fetch already made, base is 0 and the target is
    // the bare interval, long past, so the fetch runs after the tiny delay.
    self.removeFetchTimestamps();
    self.persistedStorage_->synchronize();
    if (!self.database_) return;  // Still no database: stay inert.
    self.stopped_ = false;
    self.scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void APMETaskManager::clearAndDelete() {
  onWorkerQueue([](APMETaskManager& self) {
    // The database is closed before the pointer is dropped, and stopped_ then makes scheduling and
    // in-flight replies do nothing until reset or start.
    if (self.database_) self.database_->closeAndDelete();
    self.database_.reset();
    self.removeFetchTimestamps();
    self.persistedStorage_->synchronize();
    // Cancelling the alarm stops a fetch that is already scheduled.
    self.alarm_->cancel();
    self.stopped_ = true;
  });
}
