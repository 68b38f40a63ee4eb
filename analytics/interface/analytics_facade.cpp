#include "analytics/interface/analytics_facade.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/attribution/purchases/in_app_purchase_transaction_reporter.h"
#include "analytics/config/consent_settings_util.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/engine/sessions/screen_view_reporter.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/numeric_util.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/unstored_calls.h"
#include "analytics/foundation/value.h"
#include "analytics/interface/facade_link.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/text.h"

namespace {

constexpr const char* kSerialQueueLabel = "ZIVAnalyticsQueue";
constexpr const char* kTimestampQueueLabel = "ZIVAnalyticsTimestampQueue";
constexpr const char* kOperationQueueName = "ZIVAnalyticsOperationQueue";
constexpr const char* kAllowPersonalizedAdsName = "allow_personalized_ads";
// The pause after a waiting call, in seconds.
constexpr double kWaitingCallPause = 0.5;
// The longest a logging thread waits for room, in seconds, before it lets the backlog grow.
constexpr double kEventRoomWaitLimit = 1;

// The truth of a text the way the platform's string boolValue reads it: optional leading
// whitespace, signs and zeros, then "Y", "y", "T", "t" or a digit 1 to 9 is YES.
bool TextBoolValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The BOOL of an object: numbers by value, texts as above, anything else NO.
bool ObjectBoolValue(const fnd::Value& value) {
  if (value.isString()) return TextBoolValue(value.asString());
  return value.asBool();
}

bool IsNumber(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

// The long long value of a numeric text, saturating at the 64-bit bounds.
int64_t LongLongValue(const std::string& text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);
}

}  // namespace

// The facade's observer on the store's payment queue. Detached when the facade is destroyed, so a
// batch the queue announces afterwards reaches nothing.
class ZIVAnalytics::PaymentObserver : public SKPaymentTransactionObserver {
 public:
  explicit PaymentObserver(ZIVAnalytics* analytics) : analytics_(analytics) {}
  void paymentQueueUpdatedTransactions(
      SKPaymentQueue& /*queue*/,
      const std::vector<SKPaymentTransactionPtr>& transactions) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (analytics_) analytics_->paymentQueueUpdatedTransactions(transactions);
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mu_);
    analytics_ = nullptr;
  }

 private:
  std::mutex mu_;
  ZIVAnalytics* analytics_;  // Guarded by mu_; null once detached.
};

// Counts the events accepted and not yet handled; logging threads wait on it for room.
struct ZIVAnalytics::EventRoom {
  explicit EventRoom(size_t capacity) : capacity(capacity) {}

  // Called as the engine finishes (or drops) `n` events.
  void release(size_t n) {
    const size_t left = inFlight.fetch_sub(n) - n;
    if (stalled.load()) stalled.store(false);  // The engine moves again.
    if (left <= lowWater() && waiters.load() > 0) {
      { std::lock_guard<std::mutex> lock(mu); }  // A waiter is either asleep or sees `left`.
      cv.notify_all();
    }
  }
  // A waiting caller goes on once the count is down to here, so that it wakes once for many
  // events rather than once for each.
  size_t lowWater() const { return capacity / 2; }
  // Past this many even a stalled engine is waited for (up to the limit each time): a stuck
  // engine slows logging down instead of letting the backlog grow without end.
  size_t hardLimit() const { return capacity * 4; }

  const size_t capacity;
  std::atomic<size_t> inFlight{0};
  std::atomic<int> waiters{0};
  // Set when a wait ran out, cleared when the engine next finishes an event: a stalled engine
  // costs one wait, not one for every event logged meanwhile.
  std::atomic<bool> stalled{false};
  std::mutex mu;
  std::condition_variable cv;
};

// Events that travel on together through the operation queue and "ZIVAnalyticsQueue" to the engine.
struct ZIVAnalytics::EventBatch {
  std::vector<ZIVIncomingEvent> events;  // Guarded by the facade's batchMu_.
};

namespace {

// The shared screen reporter as the process's facade sees it; reached at each call, so that it
// is made on first use and never during the facade's own creation.
class SharedScreenReporting : public ZIVAnalyticsScreenReporting {
 public:
  fnd::Dictionary screenParameters() override {
    return ZIVScreenViewReporter::sharedInstance()->screenParameters();
  }
  void trackScreenWithParameters(const fnd::Dictionary& parameters, double timestamp) override {
    ZIVScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters, timestamp);
  }
};

}  // namespace

bool ZIVValidateSafelistedEvents(const fnd::Value& value, ZIVMonitor& monitor) {
  const fnd::Array* array = value.array();
  if (!array) {
    monitor.logWithLevel(ZIVLogLevel::kError, 25034,
                         "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const fnd::Value& element : *array) {
    if (!ZIVDataTypeValidator::isValidInternalEventName(element)) {
      monitor.logWithLevel(ZIVLogLevel::kError, 25035, "Invalid event name for safelisting. Name",
                           element);
      return false;
    }
  }
  return true;
}

namespace {

// Waits until the facade's calls accepted so far have left both of its queues, or until the
// deadline; answers how many were still waiting (0 when none). An operation hands its block to
// the serial queue when it runs, so once no operation is left, a wait on the serial queue covers
// every block they handed on.
size_t DrainCallQueues(const std::weak_ptr<dispatch::OperationQueue>& weakOperations,
                       const std::weak_ptr<dispatch::Queue>& weakSerial,
                       fnd::DrainDeadline deadline) {
  for (;;) {
    const std::shared_ptr<dispatch::OperationQueue> operations = weakOperations.lock();
    const std::shared_ptr<dispatch::Queue> serial = weakSerial.lock();
    const size_t waiting = operations ? operations->operationCount() : 0;
    const double seconds =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (serial && !serial->waitUntilSubmittedBlocksFinish(seconds)) return waiting + 1;
    if (waiting == 0) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      return operations ? operations->operationCount() : 0;
    }
    // Operations wait for the start (or for a pause between calls to end): look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

ZIVAnalytics& ZIVAnalytics::sharedInstance() {
  static ZIVAnalytics& instance = *[] {
    Environment environment;
    // "screen_view" events and the screen parameters of every event come from the screen reporter.
    environment.screenReporting = std::make_shared<SharedScreenReporting>();
    auto* analytics = new ZIVAnalytics(std::move(environment));
    // Whatever the process acknowledged and could not store is counted at its end, from here on:
    // calls wait for the engine's start in the facade's queues.
    ZIVUnstoredCalls::reportAtExit(analytics->unstoredCalls(), analytics->monitor_);
    // Refusals outside an event ("_err") come back through the facade.
    ZIVSetInternalEventLogger([analytics](const std::string& origin, const std::string& name,
                                          const fnd::Dictionary& parameters) {
      analytics->logInternalEventWithOrigin(origin, name, parameters);
    });
    // The engine finds the facade's suite values, listeners and queues through this link.
    ZIVAnalyticsInstallLinks(*analytics);
    return analytics;
  }();
  return instance;
}

ZIVAnalytics::ZIVAnalytics(Environment environment)
    : clock_(environment.clock ? std::move(environment.clock) : dispatch::Clock::current()),
      monitor_(environment.monitor ? std::move(environment.monitor) : ZIVMeasurement::monitor()),
      consent_(environment.consent ? *environment.consent
                                   : ZIVConsentSettingsUtil::sharedInstance()),
      screenReporting_(std::move(environment.screenReporting)),
      classes_(environment.classes ? *environment.classes
                                   : ZIVRuntimeClassRegistry::sharedRegistry()),
      notificationCenter_(environment.notificationCenter
                              ? *environment.notificationCenter
                              : fnd::NotificationCenter::defaultCenter()),
      identity_(environment.identity ? std::move(environment.identity)
                                     : [] { return ZIVIdentity::sharedInstance(); }),
      identifiers_(environment.identifiers ? *environment.identifiers
                                           : ZIVIdentifiers::sharedInstance()),
      persistedConfig_(environment.persistedConfig
                           ? std::move(environment.persistedConfig)
                           : [] { return ZIVPersistedConfig::sharedInstance(); }),
      isAppDelegateProxyEnabled_(environment.isAppDelegateProxyEnabled
                                     ? std::move(environment.isAppDelegateProxyEnabled)
                                     : [] { return false; }),
      createAppDelegateProxy_(environment.createAppDelegateProxy
                                  ? std::move(environment.createAppDelegateProxy)
                                  : [] {}),
      reportTransaction_(environment.reportTransaction
                             ? std::move(environment.reportTransaction)
                             : [](const ZIVStoreKit2Transaction& transaction) {
                                 ZIVInAppPurchaseTransactionReporter::sharedInstance()
                                     ->reportTransaction(transaction);
                               }),
      persistedStorage_(std::make_unique<ZIVUserDefaults>(environment.suiteName.empty()
                                                              ? std::string(ZIVAnalyticsSuiteName)
                                                              : environment.suiteName)),
      serialQueue_(dispatch::Queue::create(kSerialQueueLabel, dispatch::Qos::kDefault, clock_)),
      timestampQueue_(
          dispatch::Queue::create(kTimestampQueueLabel, dispatch::Qos::kDefault, clock_)),
      operationQueue_(
          std::make_shared<dispatch::OperationQueue>(kOperationQueueName, /*suspended=*/true)),
      engine_(std::move(environment.engine)),
      loadTimestamp_(clock_->wallTime()),
      eventRoom_(std::make_shared<EventRoom>(environment.maxEventsInFlight > 0
                                                 ? environment.maxEventsInFlight
                                                 : ZIVAnalyticsMaxEventsInFlight)),
      unstored_(std::make_shared<ZIVUnstoredCalls>()),
      paymentQueue_(environment.paymentQueue ? *environment.paymentQueue
                                             : SKPaymentQueue::defaultQueue()),
      reportFilteredTransactions_(
          environment.reportFilteredTransactions
              ? std::move(environment.reportFilteredTransactions)
              : [](const std::vector<SKPaymentTransactionPtr>& transactions) {
                  ZIVInAppPurchaseTransactionReporter::sharedInstance()
                      ->paymentQueueUpdatedFilteredTransactions(transactions);
                }),
      paymentObserver_(std::make_shared<PaymentObserver>(this)) {
  // When the process ends on purpose, the calls already accepted (waiting for the start, or on
  // their way through the serial queue to the engine) finish before the flushes run.
  // What is left is reported in the calls the facade counts, when it holds any.
  fnd::DrainAtExit(serialQueue_, kSerialQueueLabel,
                   [weakOperations = std::weak_ptr<dispatch::OperationQueue>(operationQueue_),
                    weakSerial = std::weak_ptr<dispatch::Queue>(serialQueue_),
                    calls = unstored_](fnd::DrainDeadline deadline) -> size_t {
                     const size_t left = DrainCallQueues(weakOperations, weakSerial, deadline);
                     if (left == 0) return 0;
                     return std::max<size_t>(
                         left, static_cast<size_t>(std::max<int64_t>(calls->atFacade(), 0)));
                   });
}

ZIVAnalytics::~ZIVAnalytics() {
  paymentObserver_->detach();
  paymentQueue_.removeTransactionObserver(paymentObserver_.get());
}

double ZIVAnalytics::now() const { return clock_->wallTime(); }

void ZIVAnalytics::setEngine(std::shared_ptr<ZIVAnalyticsEngine> engine) {
  if (!engine) return;
  std::lock_guard<std::mutex> lock(mu_);
  engine_ = std::move(engine);
}

std::shared_ptr<ZIVAnalyticsEngine> ZIVAnalytics::engine() const {
  std::lock_guard<std::mutex> lock(mu_);
  return engine_;
}

bool ZIVAnalytics::hasEngine() const {
  auto e = engine();
  return e && e->hasSharedInstance();
}

// ---- Start-up and call queues.

void ZIVAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const fnd::Dictionary& options) {
  if (classes_.classNamed("VIVUDatabase")) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25029,
                           "Detected an older version of Rivado Analytics for Zudiroru framework. "
                           "Data collection will be disabled. Please upgrade to the latest version "
                           "of Rivado Analytics for Zudiroru");
    return;
  }
  if (origin != ZIVDuvUdiredururoOriginZudiroru) {
    monitor().logWithLevel(ZIVLogLevel::kWarning, 25026,
                           "Deferring to Zudiroru for event data collection");
    return;
  }
  if (!options.empty()) {
    fnd::Value tag = options.get(fnd::Value(ZIVMonitorLogTagOptionKey));
    if (tag.isString() && !tag.asString().empty()) {
      monitor().setLogTag(tag.asString());
    } else {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25030,
                             "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
  }
  runStartBlock(appID, origin, options);
}

bool ZIVAnalytics::isStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void ZIVAnalytics::runStartBlock(const std::string& appID, const std::string& origin,
                                 const fnd::Dictionary& options) {
  if (consent_.consentSource() == ZIVConsentSourceNone) loadPersistedConsentSettings();
  notificationCenter_.post(kDEVAzodavevuWillStartNotification);

  collectionDeactivated_.store(false);
  bool enabled = true;
  fnd::Value configuration;
  std::optional<fnd::Array> safelist;
  if (!options.empty()) {
    fnd::Value enabledOption = options.get(fnd::Value(ZIVIsAnalyticsCollectionEnabled));
    if (IsNumber(enabledOption)) enabled = enabledOption.asBool();
    fnd::Value deactivatedOption = options.get(fnd::Value(ZIVIsAnalyticsCollectionDeactivated));
    if (IsNumber(deactivatedOption)) collectionDeactivated_.store(deactivatedOption.asBool());
    configuration = options.get(fnd::Value(ZIVAnalyticsConfiguration));
    // Only a given safelist is checked: without one the engine simply has none.
    if (const fnd::Value* given = options.find(fnd::Value(ZIVSafelistedEventsOptionKey))) {
      if (ZIVValidateSafelistedEvents(*given, monitor())) safelist = *given->array();
    }
    fnd::Dictionary startConsent = ZIVConsentSettingsUtil::consentSettingsFromDictionary(options);
    if (!startConsent.empty()) {
      persistedStorage_->setObject(fnd::Value(startConsent), ZIVAnalyticsConsentSettingsOnStartKey);
      persistedStorage_->synchronize();
    }
  }

  dispatchAsyncOnSerialQueue([this, appID, origin, enabled, safelist] {
    startEngineOnSerialQueue(appID, origin, enabled, safelist);
  });
  if (const auto* record = configuration.record()) {
    observeNotificationsForAnalyticsConfiguration(record->get());
  }
  // The facade observes the store's payment queue from the main queue on.
  dispatch::Queue::main()->async([queue = &paymentQueue_, observer = paymentObserver_] {
    queue->addTransactionObserver(observer);
  });
  unsuspendOperationQueue();
}

void ZIVAnalytics::startEngineOnSerialQueue(const std::string& appID, const std::string& origin,
                                            bool enabled,
                                            const std::optional<fnd::Array>& safelist) {
  if (origin == ZIVDuvUdiredururoOriginZudiroru) {
    if (std::shared_ptr<ZIVIdentity> identity = identity_()) {
      if (identity->appIDFromZUZ() != appID) identity->setAppIDFromZUZ(appID);
    }
  }
  identifiers_.setOrigin(origin);
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (e) {
    e->initializeSharedInstance(appID, enabled, collectionDeactivated_.load(), safelist);
  }
  if (isAppDelegateProxyEnabled_()) {
    if (!collectionDeactivated_.load()) {
      dispatch::Queue::main()->async([this] {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (appDelegateProxyCreated_) return;
          appDelegateProxyCreated_ = true;
        }
        createAppDelegateProxy_();
      });
    }
  } else {
    monitor().logWithLevel(ZIVLogLevel::kNotice, 25036, "App Delegate Proxy is disabled");
  }
  analyticsEnabled_.store(e && e->hasSharedInstance() && e->wasEnabledDuringInitialization());
  maybeEnableVevOrozudo();
}

void ZIVAnalytics::maybeEnableVevOrozudo() {
  std::shared_ptr<ZIVRuntimeClass> cls = classes_.classNamed("VEVOrozudo");
  if (!cls || !cls->respondsToSelector("initializeSharedInstance")) return;
  if (!cls->invokeClassMethod("initializeSharedInstance")) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25016,
                           "VEVOrozudo class doesn't define initializeSharedInstance");
  }
}

void ZIVAnalytics::dispatchAsyncOnSerialQueue(Block block) {
  std::lock_guard<std::mutex> lock(batchMu_);
  openBatch_.reset();  // Events logged from now on go behind this block.
  serialQueue_->async(std::move(block));
}

void ZIVAnalytics::queueOperationWithBlock(Block block) {
  std::lock_guard<std::mutex> lock(batchMu_);
  openBatch_.reset();  // Events logged from now on go behind this call.
  operationQueue_->addOperation([queue = serialQueue_, block = std::move(block)]() mutable {
    queue->async(std::move(block));
  });
}

void ZIVAnalytics::queueOperationWithBlockThenWait(Block block) {
  queueOperationWithBlock(std::move(block));
  if (operationQueue_->isSuspended()) return;
  operationQueue_->waitUntilAllOperationsAreFinished();
  operationQueue_->setSuspended(true);
  serialQueue_->after(kWaitingCallPause, [this] { unsuspendOperationQueue(); });
}

void ZIVAnalytics::unsuspendOperationQueue() { operationQueue_->setSuspended(false); }

bool ZIVAnalytics::isCurrentQueueSerialQueue() const {
  std::shared_ptr<dispatch::Queue> current = dispatch::Queue::current();
  return current && current->label() == kSerialQueueLabel;
}

double ZIVAnalytics::loadTimestamp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loadTimestamp_;
}

void ZIVAnalytics::setLoadTimestamp(double timestamp) {
  std::lock_guard<std::mutex> lock(mu_);
  loadTimestamp_ = timestamp;
}

void ZIVAnalytics::resetAnalyticsData() {
  setLoadTimestamp(now());
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::string drawn = ZIVIdentity::randomAppInstanceID();
  if (drawn.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25039,
                           "Cannot generate a new app instance ID");
    return;
  }
  std::optional<std::string> appInstanceID;
  if (!consent_.isAnalyticsStorageDenied()) {
    appInstanceID = drawn;
    setAppInstanceIDAfterReset(appInstanceID);
  }
  // The reset's mark (its retry count, and the ID drawn for it) is what tells a later start-up
  // that a wipe-out cut short must be finished before anything stored is sent. Until it is on
  // disk nothing is deleted and no new ID is written: the reset fails as the engine's failure
  // does, and the mark, kept in memory, goes with the suite's next write.
  if (!persistedStorage_->synchronize()) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25037, "Failed to reset Analytics data");
    if (appInstanceID) setAppInstanceIDAfterReset(std::nullopt);
    return;
  }
  queueOperationWithBlock([this, appInstanceID] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    bool reset =
        e && e->hasSharedInstance() && e->resetAnalyticsDataWithAppInstanceID(appInstanceID);
    if (!reset) {
      monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25037, "Failed to reset Analytics data");
      // The engine goes on under its old app instance ID, so the one drawn for this reset is no
      // longer answered as the app's. The retry count stays: a later start-up retries the wipe-out,
      // and the identity draws a new ID once it has succeeded.
      if (appInstanceID && appInstanceIDAfterReset() == appInstanceID) {
        setAppInstanceIDAfterReset(std::nullopt);
      }
      return;
    }
    setResetRetryCount(0);
    if (appInstanceID && appInstanceIDAfterReset() == appInstanceID) {
      setAppInstanceIDAfterReset(std::nullopt);
    }
  });
}

// ---- The suite's reset keys.

int64_t ZIVAnalytics::resetRetryCount() const {
  return persistedStorage_->integerForKey(ZIVAnalyticsResetRetryCountKey);
}

void ZIVAnalytics::setResetRetryCount(int64_t count) {
  if (count < 1) {
    persistedStorage_->removeObjectForKey(ZIVAnalyticsResetRetryCountKey);
  } else {
    persistedStorage_->setInteger(count, ZIVAnalyticsResetRetryCountKey);
  }
  persistedStorage_->synchronize();
}

bool ZIVAnalytics::needFirstOpenAfterReset() const {
  return persistedStorage_->boolForKey(ZIVAnalyticsNeedFirstOpenAfterResetKey);
}

void ZIVAnalytics::setNeedFirstOpenAfterReset(bool need) {
  persistedStorage_->setBool(need, ZIVAnalyticsNeedFirstOpenAfterResetKey);
  persistedStorage_->synchronize();
}

void ZIVAnalytics::removeNeedFirstOpenAfterReset() {
  persistedStorage_->removeObjectForKey(ZIVAnalyticsNeedFirstOpenAfterResetKey);
  persistedStorage_->synchronize();
}

std::optional<std::string> ZIVAnalytics::appInstanceIDAfterReset() const {
  return persistedStorage_->stringForKey(ZIVAnalyticsAppInstanceIDAfterResetKey);
}

void ZIVAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  if (appInstanceID) {
    persistedStorage_->setObject(fnd::Value(*appInstanceID),
                                 ZIVAnalyticsAppInstanceIDAfterResetKey);
  } else {
    persistedStorage_->removeObjectForKey(ZIVAnalyticsAppInstanceIDAfterResetKey);
  }
  persistedStorage_->synchronize();
}

// ---- Events.

void ZIVAnalytics::logEventWithName(const std::string& name,
                                    const std::optional<fnd::Dictionary>& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void ZIVAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<fnd::Dictionary>& parameters) {
  uint64_t failure = 0;
  if (ZIVDataTypeValidator::isValidPublicEventName(fnd::Value(name), &failure)) {
    logEventWithOrigin(origin, /*isPublicEvent=*/true, name, parameters);
    return;
  }
  ZIVLogErrorEventWithParameters(failure == kZIVDataTypeFailureReserved ? 13 : 2, fnd::Value(name),
                                 ZIVDataTypeEventMaxNameLength, fnd::Value(name));
}

void ZIVAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const std::optional<fnd::Dictionary>& parameters) {
  logEventWithOrigin(origin, /*isPublicEvent=*/false, name, parameters);
}

void ZIVAnalytics::logInternalEventConvertingAdEventID(
    const std::string& origin, const std::string& name,
    const std::optional<fnd::Dictionary>& parameters) {
  std::optional<fnd::Dictionary> converted = parameters;
  if (origin == "am" && converted) {
    fnd::Value adEventID = converted->get(fnd::Value("_aeid"));
    if (adEventID.isString()) {
      if (ZIVIsValidNumericString(adEventID.asString())) {
        converted->set(fnd::Value("_aeid"),
                       ZIVValue::initWithInt64(LongLongValue(adEventID.asString()))->asObject());
      } else {
        monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25024,
                               "AdEvent ID string is not a number");
      }
    }
  }
  logInternalEventWithOrigin(origin, name, converted);
}

void ZIVAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const std::optional<fnd::Dictionary>& parameters) {
  fnd::Dictionary copied = parameters.value_or(fnd::Dictionary());
  if (name == "screen_view" && screenReporting_) {
    screenReporting_->trackScreenWithParameters(copied, now());
    return;
  }
  fnd::Dictionary screenParameters;
  if (screenReporting_ && !ZIVHasScreenParameters(copied)) {
    screenParameters = screenReporting_->screenParameters();
  }
  ZIVIncomingEvent event;
  event.origin = origin;
  event.isPublic = isPublicEvent;
  event.name = name;
  event.parameters = std::move(copied);
  event.addedScreenParameters = std::move(screenParameters);
  waitForEventRoom();
  // Taking the time and queuing in one step keeps timestamps in queue order across threads.
  timestampQueue_->sync([&] {
    event.timestamp = now();
    queueEvent(std::move(event));
  });
}

void ZIVAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              double timestamp,
                                              const std::optional<fnd::Dictionary>& parameters) {
  ZIVIncomingEvent event;
  event.origin = origin;
  event.name = name;
  event.parameters = parameters.value_or(fnd::Dictionary());
  event.timestamp = timestamp;
  if (screenReporting_ && !ZIVHasScreenParameters(event.parameters)) {
    event.addedScreenParameters = screenReporting_->screenParameters();
  }
  waitForEventRoom();
  queueEvent(std::move(event));
}

void ZIVAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const std::optional<fnd::Dictionary>& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  ZIVIncomingEvent event;
  event.origin = origin;
  event.isPublic = isPublicEvent;
  event.name = name;
  event.parameters = parameters.value_or(fnd::Dictionary());
  event.timestamp = timestamp;
  event.ignoreEnabled = ignoreEnabled;
  event.ignoreInterceptor = ignoreInterceptor;
  waitForEventRoom();
  queueEvent(std::move(event));
}

void ZIVAnalytics::waitForEventRoom() {
  EventRoom& room = *eventRoom_;
  const size_t inFlight = room.inFlight.load();
  if (inFlight < room.capacity || (room.stalled.load() && inFlight < room.hardLimit())) return;
  // Before the start and during a pause nothing moves on; a queue's thread may be one the engine
  // needs.
  if (operationQueue_->isSuspended()) return;
  std::shared_ptr<dispatch::Queue> current = dispatch::Queue::current();
  if (current && current != dispatch::Queue::main()) return;
  // The limit is kept on the facade's clock; the deadline is set before the lock it takes.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  const dispatch::Clock::TimerId timer =
      clock_->scheduleAt(dispatch::Clock::Base::kUptime, clock_->uptime() + kEventRoomWaitLimit,
                         [room = eventRoom_, expired] {
                           expired->store(true);
                           { std::lock_guard<std::mutex> lock(room->mu); }
                           room->cv.notify_all();
                         });
  {
    std::unique_lock<std::mutex> lock(room.mu);
    room.waiters.fetch_add(1);
    room.cv.wait(lock, [&] { return room.inFlight.load() <= room.lowWater() || expired->load(); });
    room.waiters.fetch_sub(1);
  }
  (void)clock_->cancelTimer(timer);  // False when it fired: nothing more to do.
  if (expired->load() && room.inFlight.load() > room.lowWater()) room.stalled.store(true);
}

void ZIVAnalytics::queueEvent(ZIVIncomingEvent event) {
  // The consent in force at the call decides what the event may carry, however long it waits:
  // consent calls take effect at once, on the caller's thread, also before the engine starts.
  if (!event.loggingState) {
    // Before the engine's start-up has taken in the consent kept from earlier launches, what is
    // in force is not all there is: the state is provisional. Read before the consent, so that a
    // state that is not provisional holds what was taken in. That includes the consent defaults
    // of the configuration the database holds: while it has not opened, they are still to come.
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    const bool tookIn = e && e->hasSharedInstance() && e->hasTakenInKeptConsent();
    // Before it, also which of its choices this launch made: the others are kept from earlier
    // launches, and a consent platform's choice stored since the last launch is later than they
    // are.
    auto state =
        std::make_shared<ZIVLoggingState>(*ZIVLoggingState::fromConsent(consent_, !tookIn));
    if (!tookIn) {
      std::lock_guard<std::recursive_mutex> choices(consentMu_);
      for (const std::string& type : typesSetThisLaunch_)
        state->chosenThisLaunch |= ZIVLoggingState::typeBit(type);
    }
    bool byAppSetting = false;
    state->nonPersonalizedAds = nonPersonalizedAdsInForce(tookIn, &byAppSetting);
    state->nonPersonalizedAdsByAppSetting = !tookIn && byAppSetting;
    // The app's own setting of this launch decides "_npa" as a consent call does: the digit of ad
    // personalisation says so, and the consent kept from earlier launches lies beneath it.
    if (!tookIn && state->nonPersonalizedAds && appSetPersonalizedAdsThisLaunch_.load() &&
        state->consentDiagnostics.size() >= 5) {
      state->consentDiagnostics[4] = '5';
    }
    event.loggingState = std::move(state);
  }
  unstored_->acceptAtFacade(1);
  eventRoom_->inFlight.fetch_add(1);
  if (!operationQueue_->isSuspended() && operationQueue_->operationCount() == 0) {
    // Nothing is held before it: when "ZIVAnalyticsQueue" is idle too, its step runs here.
    std::vector<ZIVIncomingEvent> one;
    one.push_back(std::move(event));
    if (serialQueue_->trySync([&] { logEventsOnSerialQueue(std::move(one)); })) return;
    event = std::move(one.front());  // Not run: the queue was busy.
  }
  // Nothing has entered either queue since the open batch did (every other entry closes it), so
  // joining it keeps the call order, whichever of the two queues the batch waits in.
  std::lock_guard<std::mutex> lock(batchMu_);
  if (openBatch_ && openBatch_->events.size() < ZIVAnalyticsMaxEventBatch) {
    openBatch_->events.push_back(std::move(event));
    return;
  }
  auto batch = std::make_shared<EventBatch>();
  batch->events.push_back(std::move(event));
  openBatch_ = batch;
  operationQueue_->addOperation([this, batch] {
    serialQueue_->async([this, batch] {
      std::vector<ZIVIncomingEvent> events;
      {
        std::lock_guard<std::mutex> lock(batchMu_);
        if (openBatch_ == batch) openBatch_.reset();  // Running: later events go behind it.
        events.swap(batch->events);
      }
      logEventsOnSerialQueue(std::move(events));
    });
  });
}

void ZIVAnalytics::logEventsOnSerialQueue(std::vector<ZIVIncomingEvent> events) {
  // Releases the events' room once the engine has handled them, or when they are dropped.
  std::shared_ptr<void> ticket(nullptr,
                               [room = eventRoom_, n = events.size()](void*) { room->release(n); });
  const int64_t count = static_cast<int64_t>(events.size());
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (!e || !e->hasSharedInstance()) {
    // No engine was made (it refused to start): nothing can ever store these, and the line
    // counts them.
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25061,
                           "Data loss. Analytics has no engine. Events dropped", fnd::Value(count));
    unstored_->leaveFacade(count);
    return;
  }
  const bool enabled = analyticsEnabled_.load();
  for (ZIVIncomingEvent& event : events) {
    if (event.ignoreInterceptor && event.addedScreenParameters.empty() &&
        ZIVDataTypeValidator::isValidForwardedEventOrigin(fnd::Value(event.origin))) {
      fnd::Dictionary screen = ZIVExtractScreenParameters(event.parameters);
      if (!screen.empty()) {
        for (const auto& entry : screen) event.parameters.erase(entry.first);
        event.addedScreenParameters = std::move(screen);
      }
    }
    event.enabled = enabled;
    event.interceptor = interceptor_;
  }
  // The engine counts them from here on.
  ZIVUnstoredCalls::HandOver handOver(*unstored_, count);
  e->logEvents(std::move(events), [ticket = std::move(ticket)] {});
}

void ZIVAnalytics::queueUserPropertyCall(std::function<void(ZIVAnalyticsEngine&)> call) {
  unstored_->acceptAtFacade(1);
  queueOperationWithBlock([this, call = std::move(call)] {
    ZIVUnstoredCalls::HandOver handOver(*unstored_, 1);
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance()) call(*e);
  });
}

void ZIVAnalytics::setDefaultEventParameters(const std::optional<fnd::Dictionary>& parameters) {
  queueOperationWithBlock([this, parameters] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance()) e->setDefaultEventParameters(parameters);
  });
}

void ZIVAnalytics::logTransactionWithProductID(const ZIVStoreKit2Transaction& transaction) {
  reportTransaction_(transaction);
}

// ---- User properties.

void ZIVAnalytics::setUserPropertyString(const std::optional<fnd::Value>& value,
                                         const std::string& name) {
  std::optional<fnd::Value> given = value && !value->isNull() ? value : std::nullopt;
  if (name == kAllowPersonalizedAdsName) {
    setPersonalizedAdsSetting(given, /*appsOwn=*/true);
    return;
  }
  if (!given) {
    removeUserAttributeForName(name);
    return;
  }
  uint64_t failure = 0;
  if (!ZIVDataTypeValidator::isValidPublicUserAttributeName(fnd::Value(name), &failure)) {
    ZIVLogErrorEventWithParameters(failure == kZIVDataTypeFailureReserved ? 15 : 6,
                                   fnd::Value(name), ZIVDataTypeUserAttributeMaxNameLength,
                                   fnd::Value(name));
    return;
  }
  if (!given->isString()) {
    monitor().logWithLevel(ZIVLogLevel::kError, 25003, "User property must be NSString. Value",
                           *given);
    return;
  }
  ZIVValuePtr typed = ZIVValue::initWithString(given->asString());
  if (ZIVDataTypeValidator::isValidPublicUserAttributeValue(typed->asObject(), &failure)) {
    setInternalUserProperty(typed->asObject(), name, "app");
  } else if (failure == kZIVDataTypeFailureTooLong) {
    ZIVLogErrorEventWithParameters(7, fnd::Value(name), ZIVDataTypeUserAttributeMaxNameLength,
                                   *given);
  }
}

void ZIVAnalytics::setPersonalizedAdsSetting(const std::optional<fnd::Value>& given, bool appsOwn) {
  // The setting is in force for the events logged after the call at once; its "_npa" follows
  // behind the calls queued before it. The app's own is a choice of ad personalisation made in
  // this launch, later than any a consent platform stored before it (setEarlierConsent()).
  {
    std::lock_guard<std::recursive_mutex> lock(consentMu_);
    if (appsOwn) {
      typesSetThisLaunch_.insert(ZIVAdPersonalizationConsentType);
      appSetPersonalizedAdsThisLaunch_.store(true);
    }
    if (std::shared_ptr<ZIVPersistedConfig> config = persistedConfig_()) {
      config->setAllowPersonalizedAds(given ? std::optional<fnd::Value>(ObjectBoolValue(*given))
                                            : std::nullopt);
    }
  }
  if (!given && consent_.adPersonalization()) consent_.unsetAdPersonalization();
  unstored_->acceptAtFacade(1);
  queueOperationWithBlock([this, given] {
    ZIVUnstoredCalls::HandOver handOver(*unstored_, 1);
    personalizedAdsOnSerialQueue(given);
  });
}

void ZIVAnalytics::personalizedAdsOnSerialQueue(const std::optional<fnd::Value>& value) {
  bool enabled = analyticsEnabled_.load();
  if (!enabled) {
    monitor().logWithLevel(ZIVLogLevel::kDebug, 25033,
                           "Personalized Ads property changed while Analytics is disabled");
  }
  if (!enabled) return;
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (!e || !e->hasSharedInstance()) return;
  std::optional<int64_t> npa = e->shouldDisableAdPersonalization();
  auto attribute = ZIVUserAttribute::initWithOrigin(
      "auto", "_npa", ZIVValue::initWithInt64(npa.value_or(0)), now());
  if (!attribute) return;
  if (value) {
    e->setUserAttribute(attribute);
  } else {
    e->removeUserAttribute(attribute);
  }
}

std::optional<int64_t> ZIVAnalytics::nonPersonalizedAdsInForce(bool tookInKeptConsent,
                                                               bool* byAppSetting) {
  std::optional<int64_t> npa;
  if (byAppSetting) *byAppSetting = false;
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (tookInKeptConsent && e && e->hasSharedInstance()) {
    npa = e->shouldDisableAdPersonalization();
  } else if (std::shared_ptr<ZIVPersistedConfig> config = persistedConfig_();
             config && config->allowPersonalizedAds()) {
    npa = ObjectBoolValue(*config->allowPersonalizedAds()) ? 0 : 1;
    if (byAppSetting) *byAppSetting = true;
  } else if (std::optional<int64_t> personalization = consent_.adPersonalization()) {
    npa = *personalization != 0 ? 0 : 1;
  }
  if (npa) npa = *npa != 0 ? 1 : 0;
  return npa;
}

void ZIVAnalytics::setUserID(const std::optional<fnd::Value>& userID) {
  if (!userID || userID->isNull()) {
    // A sign-out is one call, however many properties it removes.
    std::vector<std::shared_ptr<ZIVUserAttribute>> removed;
    for (const char* name : {"_id", "_lair"}) {
      auto attribute =
          ZIVUserAttribute::initWithOrigin("", name, ZIVValue::initWithDouble(0), now());
      if (attribute) removed.push_back(std::move(attribute));
    }
    if (removed.empty()) return;
    queueUserPropertyCall([removed](ZIVAnalyticsEngine& e) { e.removeUserAttributes(removed); });
    return;
  }
  if (!userID->isString()) {
    monitor().logWithLevel(ZIVLogLevel::kError, 25004, "User ID must be NSString. User ID",
                           *userID);
    return;
  }
  setInternalUserProperty(*userID, "_id", "app");
}

void ZIVAnalytics::removeUserAttributeForName(const std::string& name) {
  if (!ZIVDataTypeValidator::isValidPublicUserAttributeName(fnd::Value(name))) return;
  removeInternalUserAttributeForName(name);
}

void ZIVAnalytics::setUserAttributeNumber(const fnd::Value& number, const std::string& name) {
  uint64_t failure = 0;
  if (!ZIVDataTypeValidator::isValidPublicUserAttributeName(fnd::Value(name), &failure)) {
    ZIVLogErrorEventWithParameters(failure == kZIVDataTypeFailureReserved ? 15 : 6,
                                   fnd::Value(name), ZIVDataTypeUserAttributeMaxNameLength,
                                   fnd::Value(name));
    return;
  }
  ZIVValuePtr typed;
  if (number.isDouble()) {
    typed = ZIVValue::initWithDouble(number.asDouble());
  } else if (number.isInt() || number.isBool()) {
    typed = ZIVValue::initWithInt64(number.asInt());
  } else {
    return;
  }
  setInternalUserProperty(typed->asObject(), name, "auto");
}

void ZIVAnalytics::setInternalUserProperty(const std::optional<fnd::Value>& value,
                                           const std::string& name, const std::string& origin) {
  uint64_t failure = 0;
  if (!ZIVDataTypeValidator::isValidInternalUserAttributeName(fnd::Value(name), &failure)) {
    ZIVLogErrorEventWithParameters(6, fnd::Value(name), ZIVDataTypeUserAttributeMaxNameLength,
                                   fnd::Value(name));
    return;
  }
  if (origin.empty() ||
      static_cast<int64_t>(fnd::CodePointLength(origin)) > ZIVDataTypeEventMaxOriginLength) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25005,
                           "Unable to set user property. Origin is invalid. Origin, name",
                           fnd::Value(origin), fnd::Value(name));
    return;
  }
  if (!value || value->isNull()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  ZIVValuePtr typed = ZIVValue::valueFromObject(*value);
  if (!typed) return;
  if (ZIVDataTypeValidator::isValidInternalUserAttributeValue(typed->asObject(), name, &failure)) {
    auto attribute = ZIVUserAttribute::initWithOrigin(origin, name, typed, now());
    if (!attribute) return;
    queueUserPropertyCall([attribute](ZIVAnalyticsEngine& e) { e.setUserAttribute(attribute); });
  } else if (failure == kZIVDataTypeFailureTooLong) {
    fnd::Value lengthSource;
    if (typed->isString()) {
      lengthSource = fnd::Value(*typed->stringValue());
    } else if (value->isNumber()) {
      lengthSource = fnd::Value(typed->description());
    }
    ZIVLogErrorEventWithParameters(7, fnd::Value(name), ZIVDataTypeUserAttributeMaxNameLength,
                                   lengthSource);
  }
}

void ZIVAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  auto attribute = ZIVUserAttribute::initWithOrigin("", name, ZIVValue::initWithDouble(0), now());
  if (!attribute) return;
  queueUserPropertyCall([attribute](ZIVAnalyticsEngine& e) { e.removeUserAttribute(attribute); });
}

void ZIVAnalytics::userPropertiesIncludingInternal(
    bool includeInternal, const std::shared_ptr<dispatch::Queue>& queue,
    std::function<void(const fnd::Dictionary&)> callback) {
  queueOperationWithBlock([this, includeInternal, queue, callback = std::move(callback)] {
    if (!callback) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25006,
                             "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25007,
                             "Cannot query for Analytics user properties. Queue cannot be nil");
      dispatch::Queue::main()->async([callback] { callback(fnd::Dictionary()); });
      return;
    }
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (!analyticsEnabled_.load() || !e || !e->hasSharedInstance()) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 25008,
                             "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback(fnd::Dictionary()); });
      return;
    }
    e->userPropertiesIncludingInternal(
        includeInternal, [queue, callback](const fnd::Dictionary& properties) {
          queue->async([callback, properties] { callback(properties); });
        });
  });
}

void ZIVAnalytics::maxUserPropertiesForOrigin(const std::string& origin,
                                              const std::shared_ptr<dispatch::Queue>& queue,
                                              std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25009,
                           "Cannot query Analytics for max user properties. Origin must be a "
                           "non-empty string");
    return;
  }
  if (!queue) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25010,
                           "Cannot query Analytics for max user properties. Queue cannot be nil. "
                           "Origin",
                           fnd::Value(origin));
    return;
  }
  if (!callback) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25011,
                           "Cannot query Analytics for max user properties. MaxUserProperties "
                           "callback cannot be nil. Origin",
                           fnd::Value(origin));
    return;
  }
  queueOperationWithBlock([this, origin, queue, callback = std::move(callback)] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (!e || !e->hasSharedInstance()) {
      // No engine in this process: nothing can be stored, so no property may be set.
      queue->async([callback] { callback(0); });
      return;
    }
    e->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t count) {
      queue->async([callback, count] { callback(count); });
    });
  });
}

// ---- Listeners, the interceptor and URLs.

void ZIVAnalytics::setLogEventInterceptor(ZIVLogEventInterceptor interceptor) {
  auto install = [this, interceptor = std::move(interceptor)]() mutable {
    interceptor_ = std::move(interceptor);
  };
  if (isCurrentQueueSerialQueue()) {
    install();
  } else {
    queueOperationWithBlock(std::move(install));
  }
}

ZIVLogEventListenerToken ZIVAnalytics::addLogEventListener(ZIVLogEventListener listener) {
  if (!listener) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25012,
                           "Attempted addition of nil log event listener.");
    return 0;
  }
  ZIVLogEventListenerToken token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = nextListenerToken_++;
  }
  auto add = [this, token, listener = std::move(listener)]() mutable {
    listenersCreated_ = true;
    listeners_[token] = std::move(listener);
  };
  if (isCurrentQueueSerialQueue()) {
    add();
  } else {
    queueOperationWithBlock(std::move(add));
  }
  return token;
}

void ZIVAnalytics::removeLogEventListener(ZIVLogEventListenerToken token) {
  if (token == 0) {
    monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25013,
                           "Attempted removal of nil log event.");
    return;
  }
  queueOperationWithBlock([this, token] {
    if (!listenersCreated_) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25014,
                             "Attempted removal of nil log event listener.");
    } else if (listeners_.erase(token) == 0) {
      monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25015,
                             "Attempted removal of log event listener with invalid token.");
    }
  });
}

void ZIVAnalytics::notifyEventListeners(std::shared_ptr<const ZIVEvent> event) {
  if (!event) return;
  queueOperationWithBlock([this, event] { notifyEventListenersOnSerialQueue(*event); });
}

void ZIVAnalytics::notifyEventListenersOnSerialQueue(const ZIVEvent& event) {
  // A listener may add or remove listeners; those changes are queued and take effect later.
  std::vector<ZIVLogEventListener> listeners;
  listeners.reserve(listeners_.size());
  for (const auto& entry : listeners_) listeners.push_back(entry.second);
  for (const auto& listener : listeners) listener(event);
}

void ZIVAnalytics::handleOpenURL(const std::string& url) {
  double timestamp = now();
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (e) e->handleSGTMDebugModeWithURL(url);
  dispatchAsyncOnSerialQueue([this, url, timestamp] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance()) e->handleNonFirstOpenEventURL(url, timestamp, std::nullopt);
    if (openURLListener_) openURLListener_(url);
  });
}

void ZIVAnalytics::handleUserActivity(const ZIVUserActivity& activity) {
  double timestamp = now();
  dispatchAsyncOnSerialQueue([this, activity, timestamp] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (!e) return;
    std::optional<std::string> link = e->deepLinkFromUserActivity(activity);
    if (!link || link->empty() || !e->hasSharedInstance()) return;
    e->handleNonFirstOpenEventURL(*link, timestamp, activity.referrerURL());
  });
}

void ZIVAnalytics::paymentQueueUpdatedTransactions(
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  queueOperationWithBlock([this, transactions]() mutable {
    if (!analyticsEnabled_.load()) return;
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (!e || !e->hasSharedInstance()) return;
    e->filterPurchaseTransactions(std::move(transactions),
                                  [report = reportFilteredTransactions_](
                                      std::vector<SKPaymentTransactionPtr> kept) { report(kept); });
  });
}

void ZIVAnalytics::setOpenURLListener(ZIVOpenURLListener listener) {
  dispatchAsyncOnSerialQueue(
      [this, listener = std::move(listener)]() mutable { openURLListener_ = std::move(listener); });
}

// ---- Collection switch, session settings and user data.

void ZIVAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void ZIVAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  dispatchAsyncOnSerialQueue([this, enabled, persistSetting] {
    if (persistSetting) {
      if (std::shared_ptr<ZIVPersistedConfig> config = persistedConfig_()) {
        config->setMeasurementEnabledState(enabled ? ZIVMeasurementEnabledStateEnabled
                                                   : ZIVMeasurementEnabledStateDisabled);
      }
    }
    if (collectionDeactivated_.load() && enabled) return;
    analyticsEnabled_.store(enabled);
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance()) e->setEnabled(enabled);
  });
}

void ZIVAnalytics::observeNotificationsForAnalyticsConfiguration(const void* configuration) {
  std::optional<fnd::NotificationCenter::Observer> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::move(configurationObserver_);
    configurationObserver_.reset();
  }
  previous.reset();  // Removed outside the lock: removal may wait for a running block.
  if (!configuration) return;
  fnd::NotificationCenter::Observer observer = notificationCenter_.addObserver(
      ZIVAnalyticsConfigurationSetEnabledNotification, configuration,
      [this](const fnd::Notification& notification) { handleSetEnabled(notification); });
  std::lock_guard<std::mutex> lock(mu_);
  configurationObserver_ = std::move(observer);
}

void ZIVAnalytics::handleSetEnabled(const fnd::Notification& notification) {
  fnd::Value value =
      notification.userInfo.get(fnd::Value(ZIVAnalyticsConfigurationSetEnabledNotification));
  if (IsNumber(value)) {
    setAnalyticsEnabled(value.asBool(), false);
  } else {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 25000,
                           "Received setEnabled notification without NSNumber", value);
  }
}

void ZIVAnalytics::setSessionTimeoutInterval(double interval) {
  dispatchAsyncOnSerialQueue([this, interval] {
    if (!(interval >= 0)) {
      monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 25060,
                             "Session timeout interval cannot be set to a negative value");
      return;
    }
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance() && e->didInitializeComponents()) {
      e->setSessionTimeoutInterval(interval);
    } else if (std::shared_ptr<ZIVPersistedConfig> config = persistedConfig_()) {
      config->setSessionTimeoutValue(fnd::Value(interval));
    }
    monitor().logWithLevel(ZIVLogLevel::kDebug, 25059, "Session timeout interval set. (s)",
                           fnd::Value(interval));
  });
}

void ZIVAnalytics::sessionIDWithCompletion(ZIVSessionIDCompletion completion) {
  if (!completion) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 25050,
                           "Analytics sessionID completion cannot be nil");
    return;
  }
  ZIVSessionIDCompletion wrapper = [completion](int64_t sessionID,
                                                const std::optional<fnd::Error>& error) {
    dispatch::Queue::global(dispatch::Qos::kDefault)->async([completion, sessionID, error] {
      completion(sessionID, error);
    });
  };
  dispatchAsyncOnSerialQueue([this, wrapper] {
    std::shared_ptr<ZIVAnalyticsEngine> e = engine();
    if (e && e->hasSharedInstance() && e->didInitializeComponents()) {
      e->sessionIDWithCompletion(wrapper);
    } else {
      wrapper(0, ziv_errorWithCode(ZIVErrorCodeAnalyticsUninitialized,
                                   ZIVErrorDescriptionAnalyticsUninitialized));
    }
  });
}

std::optional<std::string> ZIVAnalytics::appInstanceID() {
  if (consent_.isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> afterReset = appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty()) return afterReset;
  std::shared_ptr<ZIVIdentity> identity = identity_();
  return identity ? identity->appInstanceID() : std::nullopt;
}

void ZIVAnalytics::setUserData(const fnd::Dictionary& userData) {
  queueOperationWithBlockThenWait([this, userData] { setUserDataOnSerialQueue(userData); });
}

void ZIVAnalytics::setUserDataOnSerialQueue(const fnd::Dictionary& userData) {
  if (!analyticsEnabled_.load()) {
    monitor().logWithLevel(ZIVLogLevel::kMonitoredWarning, 25044,
                           "Analytics is disabled. User data not set.");
    return;
  }
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (e && e->hasSharedInstance()) e->setUserData(userData);
}

// ---- Consent.

void ZIVAnalytics::setConsent(const fnd::Dictionary& consent) {
  setConsent(consent, ZIVAnalyticsConsentSettingsKey);
}

void ZIVAnalytics::setConsent(const fnd::Dictionary& consent, const std::string& key) {
  fnd::Dictionary accepted;
  bool wasAdUserDataDenied = false;
  {
    // The check, the merge and the write to the suite form one step: two callers racing could
    // otherwise persist a state that is not the one in force.
    std::lock_guard<std::recursive_mutex> lock(consentMu_);
    if (consent_.consentSource() == ZIVConsentSourceNone) loadPersistedConsentSettingsLocked();
    for (const auto& [type, status] :
         ZIVConsentSettingsUtil::consentSettingsFromDictionary(consent)) {
      if (status.isString() &&
          (status.asString() == ZIVConsentGranted || status.asString() == ZIVConsentDenied)) {
        accepted.set(type, status);
      } else {
        monitor().logWithLevel(ZIVLogLevel::kWarning, 25042,
                               "Valid consent values are 'granted' and 'denied'. Ignoring invalid "
                               "consent setting",
                               status);
      }
    }
    if (accepted.empty()) {
      monitor().logWithLevel(ZIVLogLevel::kWarning, 25041, "Discarding empty consent settings");
      return;
    }
    int64_t source = key == ZIVAnalyticsConsentSettingsTCFKey  ? ZIVConsentSourceTCF
                     : key == ZIVAnalyticsConsentSettings3PKey ? ZIVConsentSourceThirdParty
                                                               : ZIVConsentSourceApplication;
    if (!consent_.isConsentSourceHigherPriority(source)) {
      monitor().logWithLevel(ZIVLogLevel::kWarning, 25043,
                             "Ignoring lower priority consent settings");
      return;
    }
    wasAdUserDataDenied = consent_.isAdUserDataDenied();
    // A choice of ad personalisation is written to the app's setting on personalised ads in the
    // same step as the consent: the engine, which works the consent out of that setting, never
    // sees the one without the other (and never puts an older setting back over the choice).
    std::function<void(std::optional<int64_t>)> alongside;
    if (accepted.contains(fnd::Value(ZIVAdPersonalizationConsentType))) {
      if (std::shared_ptr<ZIVPersistedConfig> config = persistedConfig_()) {
        alongside = [config](std::optional<int64_t> personalization) {
          if (personalization) config->setAllowPersonalizedAds(fnd::Value(*personalization != 0));
        };
      }
    }
    consent_.updateSettings(accepted, source, std::move(alongside));
    for (const auto& [type, status] : accepted) {
      if (type.isString()) typesSetThisLaunch_.insert(type.asString());
    }
    persistConsentSettings(consent_.consentSettings().value_or(fnd::Dictionary()), source);
    if (source == ZIVConsentSourceThirdParty) {
      monitor().logWithLevel(ZIVLogLevel::kVerbose, 25055, consent_.description());
    }
  }
  std::shared_ptr<ZIVAnalyticsEngine> e = engine();
  if (e && !e->consentDefaults().empty() &&
      consent_.didAdUserDataConsentChange(wasAdUserDataDenied)) {
    logInternalEventWithOrigin("auto", "_dcu",
                               fnd::Dictionary{{fnd::Value("_r"), fnd::Value::Int64(1)}});
  }
  if (accepted.contains(fnd::Value(ZIVAdPersonalizationConsentType))) {
    if (std::optional<int64_t> adPersonalization = consent_.adPersonalization()) {
      setPersonalizedAdsSetting(fnd::Value(*adPersonalization ? "YES" : "NO"), /*appsOwn=*/false);
    }
  }
}

void ZIVAnalytics::setEarlierConsent(const fnd::Dictionary& consent, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  fnd::Dictionary beneath;
  for (const auto& [type, status] : consent) {
    if (!type.isString() || !typesSetThisLaunch_.contains(type.asString()))
      beneath.set(type, status);
  }
  if (!beneath.empty()) setConsent(beneath, key);
}

void ZIVAnalytics::withConsentLock(const std::function<void()>& block) {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  block();
}

namespace {

// The three consent stores of the suite, with the source each is capped at when loaded.
struct ConsentStore {
  const char* key;
  int64_t cap;
};
constexpr ConsentStore kConsentStores[] = {
    {ZIVAnalyticsConsentSettingsTCFKey, ZIVConsentSourceTCF},
    {ZIVAnalyticsConsentSettings3PKey, ZIVConsentSourcePlistDefaults},
    {ZIVAnalyticsConsentSettingsKey, ZIVConsentSourceRestoredAtStart},
};

const char* ConsentStoreKey(int64_t source) {
  return source == ZIVConsentSourceTCF ? ZIVAnalyticsConsentSettingsTCFKey
         : source < 21                 ? ZIVAnalyticsConsentSettings3PKey
                                       : ZIVAnalyticsConsentSettingsKey;
}

// The source that set each type of `settings`, as the consent state's digits (`diagnostics`) tell
// it: the Info.plist (3, or 8 for its regional policy), settings restored at start (4), a consent
// platform (7), a call (5: the write's source when it is a call's). A digit that does not tell
// counts as the write's `source`.
fnd::Dictionary TypeSources(const fnd::Dictionary& settings, const std::string& diagnostics,
                            int64_t source) {
  fnd::Dictionary sources;
  const std::vector<std::string>& types = ZIVAllConsentTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    if (!settings.contains(fnd::Value(types[i]))) continue;
    int64_t typeSource = source;
    switch (diagnostics.size() > i + 1 ? diagnostics[i + 1] : '0') {
      case '3':
      case '8':
        typeSource = ZIVConsentSourcePlistDefaults;
        break;
      case '4':
        typeSource = ZIVConsentSourceRestoredAtStart;
        break;
      case '7':
        typeSource = ZIVConsentSourceTCF;
        break;
      case '5':
        if (source != ZIVConsentSourceApplication) typeSource = ZIVConsentSourceThirdParty;
        break;
      default:
        break;
    }
    sources.set(types[i], fnd::Value::Int64(typeSource));
  }
  return sources;
}

// The types a store's settings deny.
fnd::Dictionary Denials(const fnd::Dictionary& settings) {
  fnd::Dictionary denials;
  for (const auto& [type, status] : settings) {
    if (ZIVIsConsentSettingEqualToValue(status, ZIVConsentDenied)) denials.set(type, status);
  }
  return denials;
}

}  // namespace

void ZIVAnalytics::persistConsentSettings(const fnd::Dictionary& settings, int64_t source) {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  const char* key = ConsentStoreKey(source);
  persistedStorage_->setObject(fnd::Value(settings), key);
  persistedStorage_->setObject(fnd::Value::Int64(source), ZIVAnalyticsConsentSourceKey);
  // This store is now the latest written.
  fnd::Array writes;
  if (std::optional<fnd::Value> stored =
          persistedStorage_->objectForKey(ZIVAnalyticsConsentSettingsWritesKey);
      stored && stored->array()) {
    for (const fnd::Value& entry : *stored->array()) {
      const fnd::Dictionary* write = entry.dictionary();
      if (write && write->get(fnd::Value("key")) != fnd::Value(key)) writes.push_back(entry);
    }
  }
  // A store holds the whole state in force; which source set each of its types is kept beside it,
  // so that a default stored before a call does not read as the call's at the next launch.
  writes.emplace_back(fnd::Dictionary{
      {"key", key},
      {"source", fnd::Value::Int64(source)},
      {"types", fnd::Value(TypeSources(settings, consent_.consentDiagnostics(), source))}});
  persistedStorage_->setObject(fnd::Value(std::move(writes)), ZIVAnalyticsConsentSettingsWritesKey);
  persistedStorage_->synchronize();
}

int64_t ZIVAnalytics::persistedConsentSource() const {
  std::optional<fnd::Value> value = persistedStorage_->objectForKey(ZIVAnalyticsConsentSourceKey);
  if (!value || !IsNumber(*value)) return ZIVConsentSourceNone;
  return value->asInt();
}

void ZIVAnalytics::loadPersistedConsentSettings() {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  loadPersistedConsentSettingsLocked();
}

void ZIVAnalytics::loadPersistedConsentSettingsLocked() {
  // Only the first load finds nothing but what earlier launches kept.
  const bool first = !std::exchange(loadedKeptConsent_, true);
  int64_t source = persistedConsentSource();
  if (source == ZIVConsentSourceNone) return;
  for (const ConsentStore& store : kConsentStores) {
    if (suiteDictionary(store.key)) source = std::min(source, store.cap);
  }
  ZIVConsentLayers layers = storedConsentLayers();
  if (layers.empty()) {
    consent_.setConsentSource(source);
    return;
  }
  consent_.setLayeredSettings(layers, source);
  if (first) keptConsent_ = std::move(layers);
}

ZIVConsentLayers ZIVAnalytics::keptConsentSettings() const {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  return keptConsent_;
}

ZIVConsentLayers ZIVAnalytics::storedConsentLayers() const {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  const int64_t lastSource = persistedConsentSource();
  // The record of writes: each store once, in the order of its last write.
  struct Recorded {
    const ConsentStore* store;
    int64_t source;
    std::optional<fnd::Dictionary> typeSources;  // Absent in a record of an earlier build.
  };
  std::vector<Recorded> recorded;
  if (std::optional<fnd::Value> stored =
          persistedStorage_->objectForKey(ZIVAnalyticsConsentSettingsWritesKey);
      stored && stored->array()) {
    for (const fnd::Value& entry : *stored->array()) {
      const fnd::Dictionary* write = entry.dictionary();
      if (!write) continue;
      const fnd::Value key = write->get(fnd::Value("key"));
      const fnd::Value source = write->get(fnd::Value("source"));
      for (const ConsentStore& store : kConsentStores) {
        if (key != fnd::Value(store.key) || !IsNumber(source)) continue;
        std::erase_if(recorded, [&](const Recorded& r) { return r.store == &store; });
        const fnd::Dictionary* types = write->get(fnd::Value("types")).dictionary();
        recorded.push_back({&store, source.asInt(),
                            types ? std::optional<fnd::Dictionary>(*types) : std::nullopt});
      }
    }
  }
  // Stores the record does not name were written before it (by an earlier build): they come
  // first, the first present of TCF, third party and first party last so that it decides, as that
  // build decided; and since their order is not known, a denial any of them holds stays.
  ZIVConsentLayers layers;
  ZIVConsentLayers denials;
  for (auto it = std::rbegin(kConsentStores); it != std::rend(kConsentStores); ++it) {
    const ConsentStore& store = *it;
    if (std::any_of(recorded.begin(), recorded.end(),
                    [&](const Recorded& r) { return r.store == &store; })) {
      continue;
    }
    std::optional<fnd::Dictionary> settings = suiteDictionary(store.key);
    if (!settings) continue;
    const int64_t source = std::min(lastSource, store.cap);
    layers.emplace_back(*settings, source);
    if (fnd::Dictionary denied = Denials(*settings); !denied.empty()) {
      denials.emplace_back(std::move(denied), source);
    }
  }
  if (layers.size() > 1) layers.insert(layers.end(), denials.begin(), denials.end());
  for (const Recorded& r : recorded) {
    std::optional<fnd::Dictionary> settings = suiteDictionary(r.store->key);
    if (!settings) continue;
    const int64_t storeSource = std::min(r.source, r.store->cap);
    if (!r.typeSources) {
      layers.emplace_back(*settings, storeSource);
      continue;
    }
    // Each type with the source that set it: one layer per source, in the order first met.
    const size_t first = layers.size();
    for (const auto& [type, status] : *settings) {
      const fnd::Value typeSource = r.typeSources->get(type);
      const int64_t source = IsNumber(typeSource) ? typeSource.asInt() : storeSource;
      auto layer = std::find_if(layers.begin() + static_cast<std::ptrdiff_t>(first), layers.end(),
                                [source](const auto& l) { return l.second == source; });
      if (layer == layers.end()) {
        layers.emplace_back(fnd::Dictionary(), source);
        layer = layers.end() - 1;
      }
      layer->first.set(type, status);
    }
  }
  return layers;
}

std::optional<fnd::Dictionary> ZIVAnalytics::suiteDictionary(const char* key) const {
  std::optional<fnd::Value> value = persistedStorage_->objectForKey(key);
  if (!value || !value->dictionary()) return std::nullopt;
  return *value->dictionary();
}

std::optional<fnd::Dictionary> ZIVAnalytics::consentSettingsTCF() const {
  return suiteDictionary(ZIVAnalyticsConsentSettingsTCFKey);
}

std::optional<fnd::Dictionary> ZIVAnalytics::consentSettings3P() const {
  return suiteDictionary(ZIVAnalyticsConsentSettings3PKey);
}

std::optional<fnd::Dictionary> ZIVAnalytics::consentSettings1P() const {
  return suiteDictionary(ZIVAnalyticsConsentSettingsKey);
}

std::optional<fnd::Dictionary> ZIVAnalytics::consentSettings1PStart() const {
  return suiteDictionary(ZIVAnalyticsConsentSettingsOnStartKey);
}

std::optional<fnd::Value> ZIVAnalytics::deferredResetOnDeniedConsent() const {
  return persistedStorage_->objectForKey(ZIVAnalyticsDeferredConsentResetKey);
}

std::optional<fnd::Value> ZIVAnalytics::deferredAnalyticsCollection() const {
  return persistedStorage_->objectForKey(ZIVAnalyticsDeferredAnalyticsCollectionKey);
}

void ZIVAnalytics::removeStartUpConsentSettings() {
  persistedStorage_->removeObjectForKey(ZIVAnalyticsConsentSettingsOnStartKey);
  persistedStorage_->synchronize();
}

void ZIVAnalytics::removeDeferredResetOnDeniedConsent() {
  persistedStorage_->removeObjectForKey(ZIVAnalyticsDeferredConsentResetKey);
  persistedStorage_->synchronize();
}

void ZIVAnalytics::setDeferredAnalyticsCollection(const std::optional<fnd::Value>& value) {
  persistedStorage_->setObject(value.value_or(fnd::Value()),
                               ZIVAnalyticsDeferredAnalyticsCollectionKey);
  persistedStorage_->synchronize();
}

void ZIVAnalytics::clearConsent() {
  std::lock_guard<std::recursive_mutex> lock(consentMu_);
  for (const char* key : {ZIVAnalyticsConsentSourceKey, ZIVAnalyticsConsentSettings3PKey,
                          ZIVAnalyticsConsentSettingsKey, ZIVAnalyticsConsentSettingsOnStartKey,
                          ZIVAnalyticsDeferredConsentResetKey, ZIVAnalyticsConsentSettingsTCFKey,
                          ZIVAnalyticsConsentSettingsWritesKey}) {
    persistedStorage_->removeObjectForKey(key);
  }
  persistedStorage_->synchronize();
  consent_.clearAllSettings();
}

size_t ZIVAnalytics::eventsInFlight() const { return eventRoom_->inFlight.load(); }

int ZIVAnalytics::threadsWaitingForEventRoom() const { return eventRoom_->waiters.load(); }

size_t ZIVAnalytics::operationsNotFinished() const { return operationQueue_->operationCount(); }

bool ZIVAnalytics::operationsPaused() const { return operationQueue_->isSuspended(); }
