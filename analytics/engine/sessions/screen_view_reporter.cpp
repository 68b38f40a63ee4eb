/*
 * Keeps the app's current and previous screen and reports screen views. trackScreenWithParameters
 * validates a "screen_view" event's name and class and builds a ZIVScreen with a fresh instance
 * ID. It swaps that screen in synchronously on the serial queue, then asynchronously on the same
 * queue tells the session and ad reporters and logs the screen_view event. That event merges the
 * caller's parameters with current and previous screen parameters and may add engagement time. App
 * activation notifications reach the reporter through weak routes and are forwarded to the session
 * and ad reporters. Every outside dependency comes from the environment, whose empty members
 * Complete fills with process-wide defaults.
 */
#include "analytics/engine/sessions/screen_view_reporter.h"

#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/sessions/ad_exposure_reporter.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/numeric_util.h"
#include "analytics/interface/analytics_facade.h"

namespace {

constexpr const char* kQueueLabel = "ZIVScreenViewReporter";

// Replaces only the members left empty, so a test can inject some and keep the defaults for the
// rest.
ZIVScreenViewReporterEnvironment Complete(ZIVScreenViewReporterEnvironment environment) {
  if (!environment.monitor) environment.monitor = ZIVMeasurement::monitor();
  if (!environment.notificationCenter) {
    environment.notificationCenter = &fnd::NotificationCenter::defaultCenter();
  }
  if (!environment.randomInt64)
    environment.randomInt64 = [] { return ZIVNumericUtil::randomInt64(); };
  // Answers null until the engine exists and has initialized its components; every caller skips
  // the session reporter on null.
  if (!environment.sessionReporter) {
    environment.sessionReporter = []() -> std::shared_ptr<ZIVSessionReporter> {
      // Asked first so that an application active before analytics starts draws no warning.
      if (!ZIVMeasurement::hasSharedInstance()) return nullptr;
      std::shared_ptr<ZIVMeasurement> engine = ZIVMeasurement::sharedInstance();
      if (!engine || !engine->didInitializeComponents()) return nullptr;
      return std::dynamic_pointer_cast<ZIVSessionReporter>(
          engine->context().started().sessionReporter());
    };
  }
  if (!environment.adExposureReporter) {
    environment.adExposureReporter = [] { return ZIVAdExposureReporter::sharedInstance(); };
  }
  if (!environment.remoteConfig)
    environment.remoteConfig = [] { return ZIVMeasurement::remoteConfig(); };
  if (!environment.logInternalEvent) {
    environment.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
      ZIVAnalytics::sharedInstance().logInternalEventWithOrigin(origin, name, parameters);
    };
  }
  if (!environment.logInternalEventAtTime) {
    environment.logInternalEventAtTime = [](const std::string& origin, const std::string& name,
                                            double timestamp, const fnd::Dictionary& parameters) {
      ZIVAnalytics::sharedInstance().logInternalEventWithOrigin(origin, name, timestamp,
                                                                parameters);
    };
  }
  return environment;
}

// The screen's name or class as given in a "screen_view" event: a string, else nothing.
std::optional<std::string> TextOf(const fnd::Value* value) {
  // A non-string value, such as a number or null, gives a screen without that name or class.
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

}  // namespace

// Creates the shared reporter on first call if nothing has yet.
bool ZIVIsAppActive() { return ZIVScreenViewReporter::sharedInstance()->isAppActive(); }

bool ZIVIsScreenReportingEnabled() { return false; }

// The function-local static builds it once even if several threads call first at the same time.
const std::shared_ptr<ZIVScreenViewReporter>& ZIVScreenViewReporter::sharedInstance() {
  // Never destroyed: notifications and other reporters may reach it until the process ends.
  static const std::shared_ptr<ZIVScreenViewReporter>& instance =
      *new std::shared_ptr<ZIVScreenViewReporter>(create());
  return instance;
}

// observe runs after the shared_ptr owns the object, because weak_from_this is empty inside the
// constructor.
std::shared_ptr<ZIVScreenViewReporter> ZIVScreenViewReporter::create(Environment environment) {
  std::shared_ptr<ZIVScreenViewReporter> reporter(
      new ZIVScreenViewReporter(Complete(std::move(environment))));
  reporter->observe();
  return reporter;
}

ZIVScreenViewReporter::ZIVScreenViewReporter(Environment environment)
    : environment_(std::move(environment)),
      monitor_(environment_.monitor),
      queue_(dispatch::Queue::create(kQueueLabel)) {
  // Seeds the counter randomly; each tracked screen takes the next value.
  currentScreenInstanceID_.store(environment_.randomInt64());
}

// Removing the observers stops new deliveries. The weak routes already drop any that arrive after
// the last owner is gone.
ZIVScreenViewReporter::~ZIVScreenViewReporter() {
  for (auto& observer : observers_) observer.remove();
}

void ZIVScreenViewReporter::observe() {
  fnd::NotificationCenter& center = *environment_.notificationCenter;
  std::weak_ptr<ZIVScreenViewReporter> weak = weak_from_this();
  // Each callback holds only a weak pointer, so the notification centre never keeps the reporter
  // alive.
  auto route = [weak](void (ZIVScreenViewReporter::*handler)(const fnd::Notification&)) {
    return [weak, handler](const fnd::Notification& notification) {
      if (auto self = weak.lock()) ((*self).*handler)(notification);
    };
  };
  observers_.push_back(center.addObserver(ZIVApplicationDidBecomeActiveNotification(), nullptr,
                                          route(&ZIVScreenViewReporter::handleAppDidBecomeActive)));
  observers_.push_back(
      center.addObserver(ZIVApplicationWillResignActiveNotification(), nullptr,
                         route(&ZIVScreenViewReporter::handleAppWillResignActive)));
  observers_.push_back(center.addObserver(ZIVApplicationWindowDidResignKeyNotification(), nullptr,
                                          route(&ZIVScreenViewReporter::handleWindowDidResign)));
}

std::shared_ptr<ZIVSessionReporter> ZIVScreenViewReporter::sessionReporter() const {
  return environment_.sessionReporter();
}

std::shared_ptr<ZIVAdExposureReporter> ZIVScreenViewReporter::adExposureReporter() const {
  return environment_.adExposureReporter();
}

void ZIVScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
  // With neither output requested it returns without touching the queue.
  if (!screenName && !screenClass) return;
  // One snapshot feeds both outputs, so name and class come from the same screen.
  ZIVScreenPtr screen = currentScreen();
  if (screenName) *screenName = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

ZIVScreenPtr ZIVScreenViewReporter::currentScreen() {
  ZIVScreenPtr screen;
  queue_->sync([&] { screen = currentScreen_; });
  return screen;
}

ZIVScreenPtr ZIVScreenViewReporter::previousScreen() {
  ZIVScreenPtr screen;
  queue_->sync([&] { screen = previousScreen_; });
  return screen;
}

// For example, INT64_MAX becomes INT64_MIN through the unsigned add. A failed compare reloads
// current, so concurrent callers each get a distinct value.
int64_t ZIVScreenViewReporter::incrementScreenInstanceID() {
  // Wraps like the platform's integers instead of overflowing.
  int64_t current = currentScreenInstanceID_.load();
  int64_t next;
  do {
    next = static_cast<int64_t>(static_cast<uint64_t>(current) + 1);
  } while (!currentScreenInstanceID_.compare_exchange_weak(current, next));
  return next;
}

void ZIVScreenViewReporter::trackScreenWithParameters(const fnd::Dictionary& parameters,
                                                      double timestamp) {
  // When refusesInactive() answers true, the view is refused with 31026 and no screen or ID is
  // consumed.
  if (refusesInactive()) {
    monitor_->logWithLevel(ZIVLogLevel::kWarning, 31026,
                           "Cannot log screen view event when the app is not active");
    return;
  }
  const fnd::Value* nameValue = parameters.find(fnd::Value("screen_name"));
  const fnd::Value* classValue = parameters.find(fnd::Value("screen_class"));
  // Only present, non-null values must pass the rule. An absent or null name or class is allowed
  // and gives a screen without it.
  if (nameValue && !nameValue->isNull() &&
      !ZIVDataTypeValidator::isValidScreenParameterValue(*nameValue)) {
    monitor_->logWithLevel(ZIVLogLevel::kWarning, 31027, "Received invalid name for screen",
                           *nameValue);
    return;
  }
  if (classValue && !classValue->isNull() &&
      !ZIVDataTypeValidator::isValidScreenParameterValue(*classValue)) {
    monitor_->logWithLevel(ZIVLogLevel::kWarning, 31028, "Received invalid class for screen",
                           *classValue);
    return;
  }
  auto screen = std::make_shared<ZIVScreen>(TextOf(nameValue), TextOf(classValue),
                                            incrementScreenInstanceID());
  screen->setIsManuallyTracked(true);
  screen->setEventTimestamp(timestamp);
  monitor_->logWithLevel(
      ZIVLogLevel::kDebug, 31029, "Logging screen view with screen name and screen class",
      nameValue ? *nameValue : fnd::Value(), classValue ? *classValue : fnd::Value());

  ZIVScreenPtr newScreen = screen;
  ZIVScreenPtr oldScreen;
  // Reading the old screen and installing the new one in one step keeps two concurrent views from
  // both naming the same predecessor.
  queue_->sync([&] {
    oldScreen = currentScreen_;
    currentScreen_ = newScreen;
  });

  std::weak_ptr<ZIVScreenViewReporter> weak = weak_from_this();
  // Captures copies so the block needs nothing from the caller. Because the block runs on queue_,
  // the notification and the event for this view run after any block queued earlier.
  queue_->async([weak, oldScreen, newScreen, parameters] {
    std::shared_ptr<ZIVScreenViewReporter> self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(oldScreen, newScreen);
    // A normalization that yields nothing still leaves an empty dictionary, so the event can go
    // out carrying screen parameters alone.
    fnd::Dictionary eventParameters =
        ZIVNormalizedParametersForParametersAndEventName(parameters, std::string("screen_view"),
                                                         /*isPublic=*/true, /*isNested=*/false)
            .value_or(fnd::Dictionary());
    // Name and class travel as "_sn"/"_sc" from the screen, not as raw parameters.
    eventParameters.erase(fnd::Value("screen_name"));
    eventParameters.erase(fnd::Value("screen_class"));
    self->logViewScreenEventWithPreviousScreen(oldScreen, newScreen, eventParameters);
  });
}

// Unlike ZIVScreenParameters, this neither validates nor logs. An empty name or class is simply
// left out, and the answer is empty when inactive, when there is no screen, or when
// allowScreenParameters() refuses.
fnd::Dictionary ZIVScreenViewReporter::screenParameters() {
  fnd::Dictionary parameters;
  if (refusesInactive()) return parameters;
  queue_->sync([&] {
    if (!currentScreen_ || !allowScreenParameters()) return;
    parameters.set(kZIVParameterScreenID, fnd::Value::Int64(currentScreen_->instanceID()));
    if (const auto& className = currentScreen_->className(); className && !className->empty()) {
      parameters.set(kZIVParameterScreenClass, *className);
    }
    if (const auto& name = currentScreen_->name(); name && !name->empty()) {
      parameters.set(kZIVParameterScreenName, *name);
    }
  });
  return parameters;
}

// The arguments are ignored and only warning 31000 is logged.
void ZIVScreenViewReporter::setScreenName(const std::optional<std::string>& /*screenName*/,
                                          const std::optional<std::string>& /*screenClass*/) {
  monitor_->logWithLevel(
      ZIVLogLevel::kWarning, 31000,
      "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void ZIVScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const ZIVScreenPtr& previous, const ZIVScreenPtr& newScreen) {
  // Nothing is told while inactive. The session reporter hears only of changes from an existing
  // screen, while the ad reporter also hears of the first screen.
  if (!isAppActive()) return;
  if (previous) {
    if (std::shared_ptr<ZIVSessionReporter> sessions = sessionReporter()) {
      sessions->handleScreenDidChangeFromScreen(previous, newScreen);
    }
  }
  if (std::shared_ptr<ZIVAdExposureReporter> ads = adExposureReporter()) {
    ads->handleScreenDidChangeFromScreen(previous, newScreen);
  }
}

void ZIVScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const ZIVScreenPtr& previous, const ZIVScreenPtr& newScreen,
    const fnd::Dictionary& parameters) {
  if (!newScreen) return;
  if (refusesInactive()) {
    monitor_->logWithLevel(ZIVLogLevel::kDebug, 31013,
                           "Screen view event not logged. App is not active.");
    return;
  }
  // Screen keys set below overwrite any caller parameter with the same key.
  fnd::Dictionary eventParameters = parameters;
  for (const auto& [key, value] : ZIVScreenParameters(newScreen, monitor_.get())) {
    eventParameters.set(key, value);
  }
  if (previous) {
    for (const auto& [key, value] : ZIVPreviousScreenParameters(previous)) {
      eventParameters.set(key, value);
    }
    std::shared_ptr<ZIVRemoteConfig> settings = environment_.remoteConfig();
    if (settings && settings->efficientEngagementReportingEnabled()) {
      if (std::shared_ptr<ZIVSessionReporter> sessions = sessionReporter()) {
        // A value of 0 or less adds no engagement time.
        const int64_t millis = sessions->cutFreerideEngagementTimeMillis();
        if (millis > 0) eventParameters.set(kZIVParameterEngagementTime, fnd::Value::Int64(millis));
      }
    }
  }
  eventParameters.set(kZIVParameterManualScreenTracking, fnd::Value::Int64(1));
  // When the check fails, the event is dropped with 31012 and previousScreen_ keeps its old value.
  if (!ZIVHasScreenParameters(eventParameters)) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 31012,
                           "Screen view event not logged. Screen parameters were empty");
    return;
  }
  // This runs inside the block queued by trackScreenWithParameters, so previousScreen_ is written
  // on queue_, the same queue previousScreen() reads it on.
  previousScreen_ = newScreen;
  // Screens from trackScreenWithParameters are always manually tracked, so they go out with origin
  // "app" at the view's own timestamp rather than at the time of logging.
  if (newScreen->isManuallyTracked()) {
    environment_.logInternalEventAtTime("app", kZIVEventScreenView, newScreen->eventTimestamp(),
                                        eventParameters);
  } else {
    environment_.logInternalEvent("auto", kZIVEventScreenView, eventParameters);
  }
}

// The flags are set before forwarding, so the session and ad reporters already see the app as
// active.
void ZIVScreenViewReporter::handleAppDidBecomeActive(const fnd::Notification& /*notification*/) {
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
  if (std::shared_ptr<ZIVSessionReporter> sessions = sessionReporter()) {
    sessions->handleAppDidBecomeActive();
  }
  if (std::shared_ptr<ZIVAdExposureReporter> ads = adExposureReporter()) {
    ads->handleAppDidBecomeActive();
  }
}

void ZIVScreenViewReporter::handleAppWillResignActive(const fnd::Notification& /*notification*/) {
  if (std::shared_ptr<ZIVSessionReporter> sessions = sessionReporter()) {
    // A null screen lets each reporter fall back to the current screen's parameters.
    sessions->handleAppWillResignActiveWithScreen(nullptr);
  }
  if (std::shared_ptr<ZIVAdExposureReporter> ads = adExposureReporter()) {
    ads->handleAppWillResignActiveWithScreen(nullptr);
  }
}

void ZIVScreenViewReporter::handleWindowDidResign(const fnd::Notification& /*notification*/) {}

void ZIVScreenViewReporter::handleApplicationDidEnterBackground(
    const fnd::Notification& /*notification*/) {
  isAppActive_.store(false);
}

// The empty block returns only after every block queued before it has run, such as pending
// screen_view logging.
void ZIVScreenViewReporter::flush() {
  queue_->sync([] {});
}
