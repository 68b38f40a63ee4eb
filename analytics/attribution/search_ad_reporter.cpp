/*
 * Runs the search-ad attribution lookup: the factory refuses to build a reporter when inputs are
 * missing or persisted state says the work is done, and start() checks that the ad-services class
 * is registered before scheduling. scheduleSearchAdReport() arms one alarm for a day after the
 * last lookup. When it fires, the reporter stores the lookup time, bumps the persisted retry
 * count, fetches a token and POSTs it. The response hops to the worker queue, where failures
 * reschedule and a usable answer stores the campaign flag, logs the campaign event and cancels the
 * alarm. Persisted config carries the retry count, lookup time and flag across launches.
 */
#include "analytics/attribution/search_ad_reporter.h"

#include <cmath>

#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "platform/foundation/json_serialization.h"
#include "platform/vendor/utilities/network.h"

namespace {

// Seconds in a day: the minimum gap between two lookups.
constexpr double kDay = 86400;
// A retry count above this stops everything; since each fetch adds one first, counts 1 through 10
// allow at most ten fetches.
constexpr int64_t kMaxRetries = 9;

// Fills empty members with the process's shared monitor, clock and registry and a new libcurl
// transport; runs before any member that needs them is built.
ZIVSearchAdReporterEnvironment Complete(ZIVSearchAdReporterEnvironment environment) {
  if (!environment.monitor) environment.monitor = ZIVMonitor::sharedMonitor();
  if (!environment.clock) environment.clock = dispatch::Clock::current();
  if (!environment.classRegistry) {
    environment.classRegistry = &ZIVRuntimeClassRegistry::sharedRegistry();
  }
  if (!environment.transport) environment.transport = std::make_shared<ZUZOzuriviCurlTransport>();
  return environment;
}

// A number's or string's text ("stringValue"); empty for anything else.
std::string StringValue(const fnd::Value* value) {
  if (value == nullptr) return std::string();
  if (value->isString()) return value->asString();
  if (value->isInt()) return std::to_string(value->asInt());
  // Booleans give "1" or "0"; doubles use their description text.
  if (value->isBool()) return value->asBool() ? "1" : "0";
  if (value->isDouble()) return value->description();
  return std::string();
}

bool IsSuccessStatus(int64_t status) { return status >= 200 && status < 300; }

}  // namespace

// alarm_ is declared after workerQueue_ and environment_, so it is built with the queue and the
// completed monitor and clock; reordering the members would hand it empty pointers.
ZIVSearchAdReporter::ZIVSearchAdReporter(std::shared_ptr<dispatch::Queue> workerQueue,
                                         std::shared_ptr<ZIVPersistedConfig> persistedConfig,
                                         Environment environment)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      environment_(Complete(std::move(environment))),
      alarm_(std::make_shared<ZIVAlarm>(workerQueue_, kZIVSearchAdReportAlarmName,
                                        environment_.monitor, environment_.clock)) {}

std::shared_ptr<ZIVSearchAdReporter> ZIVSearchAdReporter::initWithWorkerQueue(
    std::shared_ptr<dispatch::Queue> workerQueue,
    std::shared_ptr<ZIVPersistedConfig> persistedConfig, Environment environment) {
  // environment has not been completed yet, so the monitor default is taken here as well.
  auto monitor = environment.monitor ? environment.monitor : ZIVMonitor::sharedMonitor();
  if (!workerQueue) {
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 32000,
                          "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 32001,
                          "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Returns null without a log entry once the retry limit is passed.
  if (persistedConfig->searchAdRetryCount() > kMaxRetries) return nullptr;
  if (persistedConfig->searchAdCampaignValue()) {
    monitor->logWithLevel(ZIVLogLevel::kDebug, 32002,
                          "Search Ad campaign attribution was already reported. Do not start "
                          "Search Ad Reporter.");
    return nullptr;
  }
  // Uses new because the constructor is private; the result must be owned by a shared_ptr, since
  // scheduling and requests call shared_from_this().
  return std::shared_ptr<ZIVSearchAdReporter>(new ZIVSearchAdReporter(
      std::move(workerQueue), std::move(persistedConfig), std::move(environment)));
}

// Cancels any pending alarm; callbacks already queued hold only weak pointers and find nothing to
// call.
ZIVSearchAdReporter::~ZIVSearchAdReporter() { cancelScheduling(); }

// Looks the class up by name on each call; null when nothing is registered under the name or the
// registered object is not an AAAttribution.
std::shared_ptr<AAAttribution> ZIVSearchAdReporter::adClientInstance() const {
  return std::dynamic_pointer_cast<AAAttribution>(
      environment_.classRegistry->classNamed(kAAAttributionClassName));
}

std::shared_ptr<ZIVAlarm> ZIVSearchAdReporter::alarm() const {
  dispatch::MutexLock lock(mu_);
  return alarm_;
}

void ZIVSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  dispatch::MutexLock lock(mu_);
  enabled_ = enabled;
}

bool ZIVSearchAdReporter::isSearchAdReporterEnabled() const {
  dispatch::MutexLock lock(mu_);
  return enabled_;
}

void ZIVSearchAdReporter::start() {
  ZIVMonitor& monitor = *environment_.monitor;
  if (!adClientInstance()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 32014,
                         "AdServices framework is not linked. Search Ad Attribution Reporter is "
                         "disabled.");
    return;
  }
  // When APMAEU::isNOD() is true the reporter logs 32019 and never schedules.
  if (APMAEU::isNOD()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 32019,
                         "Search Ad Attribution Reporter is disabled on the simulator");
    return;
  }
  scheduleSearchAdReport();
}

// Swaps the alarm out under the lock and cancels it outside the lock; alarm_ stays null
// afterwards, so later scheduling only logs 32013.
void ZIVSearchAdReporter::cancelScheduling() {
  std::shared_ptr<ZIVAlarm> alarm;
  {
    dispatch::MutexLock lock(mu_);
    alarm.swap(alarm_);
  }
  if (alarm) alarm->cancel();
}

// The checks run in order: cancelled alarm, disabled reporter, campaign already stored, alarm
// already pending, retry limit passed; only when all pass is a new alarm armed.
void ZIVSearchAdReporter::scheduleSearchAdReport() {
  ZIVMonitor& monitor = *environment_.monitor;
  std::shared_ptr<ZIVAlarm> alarm = this->alarm();
  if (!alarm) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 32013,
                         "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  // Disabling cancels the alarm without dropping it, unlike cancelScheduling().
  if (!isSearchAdReporterEnabled()) {
    alarm->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 32004,
                         "Search Ad report not scheduled. Search Ad campaign attribution was "
                         "already reported.");
    cancelScheduling();
    return;
  }
  // A pending alarm is left alone, so a second call cannot arm two.
  if (alarm->scheduledTimestamp()) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 32005,
                         "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() > kMaxRetries) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 32007,
                         "Search Ad Campaign attribution exceeds the max number of retries. Do "
                         "not schedule again.");
    cancelScheduling();
    return;
  }
  monitor.logWithLevel(ZIVLogLevel::kDebug, 32006, "Scheduling Search Ad Report timer");
  // fabs counts a clock that moved backwards as elapsed time; e.g. a lookup at 1000 and now 31000
  // give sinceLast 30000 and a delay of 86400 − 30000 = 56400 seconds, while a gap of a day or
  // more gives 0.
  const double sinceLast =
      std::fabs(environment_.clock->wallTime() - persistedConfig_->lastSearchAdLookUpTimestamp());
  const double delay = std::max(0.0, kDay - sinceLast);
  // Weak capture, so a pending alarm does not keep the reporter alive.
  std::weak_ptr<ZIVSearchAdReporter> weakSelf = shared_from_this();
  alarm->runAfterDelay(delay, [weakSelf] {
    if (auto self = weakSelf.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void ZIVSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Stored before fetching, so the reschedule right after waits a full day from this attempt.
  persistedConfig_->setLastSearchAdLookUpTimestamp(environment_.clock->wallTime());
  fetchAttributionDetails();
  scheduleSearchAdReport();
}

void ZIVSearchAdReporter::fetchAttributionDetails() {
  // The count grows before the token is fetched, so a missing class, a token error or an empty
  // token still use up an attempt.
  persistedConfig_->setSearchAdRetryCount(
      ZIVSaturatingAdd(persistedConfig_->searchAdRetryCount(), 1));
  std::shared_ptr<AAAttribution> client = adClientInstance();
  // The selector check meets the REQUIRES of attributionTokenWithError.
  if (!client || !client->respondsToSelector("attributionTokenWithError:")) return;
  fnd::Error error;
  std::optional<std::string> token = client->attributionTokenWithError(&error);
  if (!token) {
    environment_.monitor->logWithLevel(
        ZIVLogLevel::kMonitoredError, 32018,
        "Cannot send request for Search Ad campaign attribution. Error", ZIVErrorContext(error));
    return;
  }
  // An empty token sends nothing; the caller's reschedule covers the retry.
  if (!token->empty()) requestAttributionPayloadWithToken(*token);
}

void ZIVSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  ZUZOzuriviRequest request;
  request.method = "POST";
  request.url = environment_.attributionURL;
  request.headers = {{"cache-control", "no-cache"}, {"Content-Type", "text/plain"}};
  request.body.assign(token.begin(), token.end());
  request.timeout = 10;
  std::weak_ptr<ZIVSearchAdReporter> weakSelf = shared_from_this();
  std::shared_ptr<dispatch::Queue> queue = workerQueue_;
  // The completion runs on the transport's thread, so it only posts to the worker queue; the
  // reporter is touched there, and not at all if it is gone by then.
  environment_.transport->performRequest(
      std::move(request), [weakSelf, queue](ZUZOzuriviTransportResult result) {
        // Scheduling and the stored flag live on the worker queue.
        queue->async([weakSelf, result = std::move(result)] {
          auto self = weakSelf.lock();
          if (!self) return;
          self->handleResponse(result.response ? result.response->statusCode : 0, result.body,
                               result.error);
        });
      });
}

void ZIVSearchAdReporter::handleResponse(int64_t status, const fnd::Data& body,
                                         const std::optional<fnd::Error>& error) {
  ZIVMonitor& monitor = *environment_.monitor;
  // A transport error wins; otherwise any status outside 200–299 becomes an error in the
  // transport's domain, including 0 when there was no response.
  if (error || !IsSuccessStatus(status)) {
    const fnd::Error failure =
        error ? *error
              : fnd::Error::withDescription(kZUZOzuriviErrorDomain, status,
                                            "HTTP status " + std::to_string(status));
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 32015,
                         "Cannot send request for Search Ad campaign attribution. Error",
                         ZIVErrorContext(failure));
    scheduleSearchAdReport();
    return;
  }
  fnd::Error parseError;
  std::optional<fnd::Value> object = fnd::JSONObjectWithData(body, &parseError);
  if (!object) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 32017,
                         "Search Ad Reporter failed to parse JSON data. Error",
                         ZIVErrorContext(parseError));
    scheduleSearchAdReport();
    return;
  }
  // A non-object or empty JSON answer is retried silently.
  if (!object->isDictionary() || object->dictionary()->empty()) {
    scheduleSearchAdReport();
    return;
  }
  const fnd::Dictionary& answer = *object->dictionary();
  const std::string adID = StringValue(answer.find(fnd::Value("adId")));
  const std::string campaignID = StringValue(answer.find(fnd::Value("campaignId")));
  // Only when both identifiers equal the test value is the answer ignored and retried.
  if (adID == kZIVSearchAdTestIdentifier && campaignID == kZIVSearchAdTestIdentifier) {
    monitor.logWithLevel(ZIVLogLevel::kDebug, 32016,
                         "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  const fnd::Value* attribution = answer.find(fnd::Value("attribution"));
  // Only a boolean or number counts; any other value, or none, counts as not a search ad.
  const bool isSearchAd =
      attribution && (attribution->isBool() || attribution->isNumber()) && attribution->asBool();
  logCampaignEventWithSearchAdCampaign(isSearchAd, campaignID,
                                       StringValue(answer.find(fnd::Value("keywordId"))));
  // Cancelled after logging, so the alarm is dropped even when the flag was already stored.
  cancelScheduling();
}

void ZIVSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool isSearchAdCampaign,
                                                               const std::string& campaign,
                                                               const std::string& term) {
  ZIVMonitor& monitor = *environment_.monitor;
  {
    // Holds campaignMutex_ across the read and the write, so two completions cannot both pass the
    // check and log the event.
    dispatch::MutexLock lock(campaignMutex_);
    if (persistedConfig_->searchAdCampaignValue()) {
      monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 32008,
                           "Search Ad Campaign is already tracked");
      return;
    }
    // A non-search-ad answer is stored too (as 0), so the factory and scheduling never try again.
    persistedConfig_->setSearchAdCampaignValue(fnd::Value::Int64(isSearchAdCampaign ? 1 : 0));
  }
  if (!isSearchAdCampaign) return;
  fnd::Dictionary parameters{{"source", "Apple"}, {"medium", "search"}};
  if (!campaign.empty()) parameters.set(fnd::Value("campaign"), fnd::Value(campaign));
  if (!term.empty()) parameters.set(fnd::Value("term"), fnd::Value(term));
  const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // A first-open timestamp of at least 2 ms gives a click one millisecond earlier, e.g. 1700 gives
  // 1699; smaller values only log 32009.
  if (firstOpen >= 2) {
    parameters.set(fnd::Value("click_timestamp"), fnd::Value::Int64(firstOpen - 1));
  } else {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 32009,
                         "Search Ad Campaign does not have click_timestamp.");
  }
  // Without this callback the flag is already stored but the event is never logged.
  if (environment_.logInternalEvent)
    environment_.logInternalEvent("auto", kZIVEventCampaign, parameters);
}
