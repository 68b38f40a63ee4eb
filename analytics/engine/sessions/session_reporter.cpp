/*
 * Tracks sessions and user engagement for the engine. A session runs out when the wall-clock time
 * since the last activity, which is stored in the persisted config, exceeds the timeout interval
 * while the application is inactive. Engagement is measured in uptime from two start marks kept
 * under mu_: an ordinary mark and a free-ride mark, the latter used only in efficient engagement
 * mode. Each engagement event resets the marks, stamps the session's activity time and re-arms a
 * self-repeating alarm whose block logs engagement again. Events and user properties go out
 * through environment callbacks, which Complete fills with the process defaults.
 */
#include "analytics/engine/sessions/session_reporter.h"

#include <cmath>
#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/sessions/screen_view_reporter.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/value.h"
#include "analytics/interface/analytics_facade.h"

namespace {

// Origin given to every internal event and user property this reporter produces.
constexpr const char* kAutoOrigin = "auto";

// Fills each empty member with the process's own; clock is set before uptime because the default
// uptime reads the chosen clock, so an injected clock drives both.
ZIVSessionReporterEnvironment Complete(ZIVSessionReporterEnvironment environment) {
  if (!environment.clock) environment.clock = dispatch::Clock::current();
  if (!environment.uptime) {
    environment.uptime = [clock = environment.clock] { return clock->uptime(); };
  }
  if (!environment.monitor) environment.monitor = ZIVMeasurement::monitor();
  if (!environment.remoteConfig)
    environment.remoteConfig = [] { return ZIVMeasurement::remoteConfig(); };
  if (!environment.isAppActive) environment.isAppActive = [] { return ZIVIsAppActive(); };
  if (!environment.timerQueue) environment.timerQueue = dispatch::Queue::main();
  if (!environment.notificationCenter) {
    environment.notificationCenter = &fnd::NotificationCenter::defaultCenter();
  }
  if (!environment.logInternalEvent) {
    environment.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
      ZIVAnalytics::sharedInstance().logInternalEventWithOrigin(origin, name, parameters);
    };
  }
  if (!environment.setInternalUserProperty) {
    environment.setInternalUserProperty = [](const std::optional<fnd::Value>& value,
                                             const std::string& name, const std::string& origin) {
      ZIVAnalytics::sharedInstance().setInternalUserProperty(value, name, origin);
    };
  }
  return environment;
}

}  // namespace

std::shared_ptr<ZIVSessionReporter> ZIVSessionReporter::initWithPersistedConfig(
    std::shared_ptr<ZIVPersistedConfig> persistedConfig, Environment environment) {
  // Without a persisted config no reporter is made and null is returned.
  if (!persistedConfig) return nullptr;
  return std::shared_ptr<ZIVSessionReporter>(
      new ZIVSessionReporter(std::move(persistedConfig), Complete(std::move(environment))));
}

ZIVSessionReporter::ZIVSessionReporter(std::shared_ptr<ZIVPersistedConfig> persistedConfig,
                                       Environment environment)
    : persistedConfig_(std::move(persistedConfig)),
      environment_(std::move(environment)),
      monitor_(environment_.monitor),
      userEngagementTimer_(std::make_shared<ZIVAlarm>(environment_.timerQueue,
                                                      ZIVSessionReporterEngagementTimerName,
                                                      monitor_, environment_.clock)) {
  // A stored timeout wins once and is then cleared, so later reporters fall back to the remote
  // setting; for example, a stored 600 gives 600 seconds now and nothing stored afterwards.
  std::optional<fnd::Value> stored = persistedConfig_->sessionTimeoutValue();
  if (stored && stored->isNumber()) {
    timeoutSessionInterval_ = stored->asDouble();
    persistedConfig_->setSessionTimeoutValue(std::nullopt);
    // A damaged stored value is treated as the setter treats it.
    if (!(timeoutSessionInterval_ >= 0)) {
      monitor_->logWithLevel(ZIVLogLevel::kWarning, 33001,
                             "Received negative timeout session duration. Setting to 0.0 instead.");
      timeoutSessionInterval_ = 0;
    }
  } else {
    std::shared_ptr<ZIVRemoteConfig> rc = settings();
    // Without remote config the timeout is 1800 seconds.
    timeoutSessionInterval_ = rc ? rc->sessionDefaultTimeoutInterval() : 1800;
  }
  // Both start marks begin at construction, so the first engagement counts from here.
  const double now = currentUptime();
  engagementStartUptime_ = now;
  freerideEngagementStartUptime_ = now;
}

// The alarm goes with the reporter and cancels itself.
ZIVSessionReporter::~ZIVSessionReporter() = default;

// By default this is the screen reporter's flag, which stays set after the first activation.
bool ZIVSessionReporter::isAppActive() const { return environment_.isAppActive(); }

std::shared_ptr<ZIVRemoteConfig> ZIVSessionReporter::settings() const {
  return environment_.remoteConfig();
}

bool ZIVSessionReporter::efficientEngagementReportingEnabled() const {
  std::shared_ptr<ZIVRemoteConfig> rc = settings();
  return rc && rc->efficientEngagementReportingEnabled();
}

void ZIVSessionReporter::logInternalEvent(const std::string& name,
                                          const fnd::Dictionary& parameters) {
  environment_.logInternalEvent(kAutoOrigin, name, parameters);
}

double ZIVSessionReporter::currentUptime() const { return environment_.uptime(); }

// Session timeouts use wall time, which the persisted config keeps across launches; engagement
// durations use uptime.
double ZIVSessionReporter::currentClockTime() const { return environment_.clock->wallTime(); }

// ---- Settings.

bool ZIVSessionReporter::reportingEnabled() const {
  dispatch::MutexLock lock(mu_);
  return reportingEnabled_;
}

void ZIVSessionReporter::setReportingEnabled(bool enabled) {
  {
    dispatch::MutexLock lock(mu_);
    reportingEnabled_ = enabled;
  }
  // Disabling cancels the timer; enabling re-arms it only while the application is active and no
  // timer is pending.
  if (!enabled) {
    userEngagementTimer_->cancel();
  } else if (isAppActive() && !userEngagementTimer_->hasActiveTimer()) {
    rescheduleUserEngagementTimer();
  }
}

double ZIVSessionReporter::timeoutSessionInterval() const {
  dispatch::MutexLock lock(mu_);
  return timeoutSessionInterval_;
}

void ZIVSessionReporter::setTimeoutSessionInterval(double seconds) {
  // Not a number is refused like a negative value: it would make every timeout test false.
  if (!(seconds >= 0)) {
    monitor_->logWithLevel(ZIVLogLevel::kWarning, 33001,
                           "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0;
  }
  // A session that ran out under the old interval stays ended.
  (void)isSessionExpired();
  dispatch::MutexLock lock(mu_);
  timeoutSessionInterval_ = seconds;
}

// ---- Session state.

bool ZIVSessionReporter::hasReachedSessionTimeout() {
  const double last = persistedConfig_->lastSessionActivityClockTime();
  // The absolute difference also counts a wall clock moved back; for example, last 1000 and now
  // 3000 with 1800 seconds gives 2000 > 1800, so the timeout is reached.
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval();
}

bool ZIVSessionReporter::shouldStartNewSession() { return hasReachedSessionTimeout(); }

bool ZIVSessionReporter::isSessionExpired() {
  // An active application never expires its session.
  if (isAppActive() || !hasReachedSessionTimeout()) return false;
  if (persistedConfig_->lastSessionActivityClockTime() > 0) {
    persistedConfig_->setLastSessionActivityClockTime(0);
  }
  return true;
}

bool ZIVSessionReporter::extendSession() {
  if (isSessionExpired()) return false;
  // Extends only a live session, stamping the current wall time as its last activity.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

std::shared_ptr<ZIVUserAttribute> ZIVSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) {
  // The ID is the timestamp cut to whole seconds: 1700.9 gives 1700.
  return ZIVUserAttribute::initWithOrigin(kAutoOrigin, kZIVUserPropertySessionID,
                                          ZIVValue::initWithInt64(static_cast<int64_t>(timestamp)),
                                          timestamp);
}

std::shared_ptr<ZIVUserAttribute> ZIVSessionReporter::sessionNumberProperty() {
  return ZIVUserAttribute::initWithOrigin(
      kAutoOrigin, kZIVUserPropertySessionNumber,
      ZIVValue::initWithInt64(persistedConfig_->sessionNumber()), currentClockTime());
}

void ZIVSessionReporter::updatePropertiesForNewSessionStart() {
  // Incremented before logSessionStartEvent reads it, so a stored 4 starts session 5.
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

void ZIVSessionReporter::setSessionID(const std::optional<fnd::Value>& sessionID,
                                      const std::optional<fnd::Value>& sessionNumber) {
  environment_.setInternalUserProperty(sessionID, kZIVUserPropertySessionID, kAutoOrigin);
  environment_.setInternalUserProperty(sessionNumber, kZIVUserPropertySessionNumber, kAutoOrigin);
}

// ---- Events.

void ZIVSessionReporter::logSessionStartEvent() {
  // Inactive: only 33005 is logged, and the session number and activity time stay as they were.
  if (!isAppActive()) {
    monitor_->logWithLevel(ZIVLogLevel::kDebug, 33005,
                           "Session start event not logged. Application is not active");
    return;
  }
  // With reporting off nothing is logged and the session number is not incremented.
  if (!reportingEnabled()) return;
  updatePropertiesForNewSessionStart();
  const fnd::Value sessionID = fnd::Value::Int64(static_cast<int64_t>(currentClockTime()));
  const fnd::Value sessionNumber = fnd::Value::Int64(persistedConfig_->sessionNumber());
  // The user properties are set before the event that carries the same values.
  setSessionID(sessionID, sessionNumber);
  logInternalEvent(kZIVEventSessionStart,
                   fnd::Dictionary{{kZIVParameterSessionID, sessionID},
                                   {kZIVParameterSessionNumber, sessionNumber}});
}

void ZIVSessionReporter::logUserEngagementEvent() {
  (void)logEngagementEventAndReturnTimeWithScreen(nullptr, false);
}

int64_t ZIVSessionReporter::logEngagementEventAndReturnTimeWithScreen(const ZIVScreenPtr& screen,
                                                                      bool isRedundant) {
  // Inactive: returns 0 and leaves both marks and the timer as they are.
  if (!isAppActive()) {
    monitor_->logWithLevel(ZIVLogLevel::kDebug, 33006,
                           "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = efficientEngagementReportingEnabled();
  int64_t engagementMillis = 0;
  if (reportingEnabled()) {
    // Clamped to the maximum, then converted to milliseconds; 30 seconds gives 30000.
    double seconds = incurredEngagementTime();
    if (seconds > ZIVSessionReporterMaxEngagementTime)
      seconds = ZIVSessionReporterMaxEngagementTime;
    engagementMillis = static_cast<int64_t>(seconds * 1000);
    fnd::Dictionary parameters{{kZIVParameterEngagementTime, fnd::Value::Int64(engagementMillis)}};
    if (screen) {
      for (const auto& [key, value] : ZIVScreenParameters(screen, monitor_.get())) {
        parameters.set(key, value);
      }
    }
    // The redundancy flag is only set in efficient mode.
    if (isRedundant && efficient)
      parameters.set(kZIVParameterRedundantEngagement, fnd::Value::Int64(1));
    logInternalEvent(kZIVEventUserEngagement, parameters);
  }
  // The marks reset even when reporting is off, so time spent disabled is never reported later. A
  // redundant engagement leaves the free-ride mark running, so the next cut still includes that
  // time.
  const double now = currentUptime();
  {
    dispatch::MutexLock lock(mu_);
    engagementStartUptime_ = now;
    if (!isRedundant && efficient) freerideEngagementStartUptime_ = now;
  }
  // Each engagement counts as session activity and restarts the full timer interval.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return engagementMillis;
}

// ---- Application and screens.

void ZIVSessionReporter::handleAppDidBecomeActive() {
  // Both marks restart at activation, before the session decision.
  const double now = currentUptime();
  {
    dispatch::MutexLock lock(mu_);
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
  }
  rescheduleUserEngagementTimer();
  if (isAppActive() && shouldStartNewSession() && reportingEnabled()) {
    // The old session properties are cleared before logSessionStartEvent sets new ones.
    setSessionID(std::nullopt, std::nullopt);
    logSessionStartEvent();
  }
}

void ZIVSessionReporter::handleAppWillResignActiveWithScreen(const ZIVScreenPtr& screen) {
  (void)logEngagementEventAndReturnTimeWithScreen(screen, false);
  userEngagementTimer_->cancel();
}

void ZIVSessionReporter::handleScreenDidChangeFromScreen(const ZIVScreenPtr& from,
                                                         const ZIVScreenPtr& /*to*/) {
  // No earlier screen, or under one second on it (0.5 s, for example), logs nothing.
  if (!from || incurredEngagementTime() < 1) return;
  if (efficientEngagementReportingEnabled()) {
    std::shared_ptr<ZIVRemoteConfig> rc = settings();
    // With redundant-engagement removal on, no event is logged and the free-ride time keeps
    // growing.
    if (rc && rc->redundantEngagementRemovalEnabled()) return;
    (void)logEngagementEventAndReturnTimeWithScreen(from, true);
  } else {
    (void)logEngagementEventAndReturnTimeWithScreen(from, false);
  }
}

// ---- Timer and engagement time.

void ZIVSessionReporter::rescheduleUserEngagementTimer() {
  std::shared_ptr<ZIVRemoteConfig> rc = settings();
  const double interval = rc ? rc->sessionEventUserEngagementInterval() : 3600;
  // A timer of no length would re-arm itself at once from its own block and flood "_e".
  if (!(interval > 0)) {
    userEngagementTimer_->cancel();
    return;
  }
  std::weak_ptr<ZIVSessionReporter> weak = weak_from_this();
  // The block holds the reporter weakly, so a pending alarm does not keep it alive;
  // logUserEngagementEvent re-arms it, which makes the timer repeat.
  userEngagementTimer_->runAfterDelay(interval, [weak] {
    std::shared_ptr<ZIVSessionReporter> self = weak.lock();
    if (!self) return;
    self->environment_.notificationCenter->post(kZIVSessionReporterEngagementTimerDidFire);
    self->logUserEngagementEvent();
  });
}

bool ZIVSessionReporter::hasActiveEngagementTimer() const {
  return userEngagementTimer_->hasActiveTimer();
}

double ZIVSessionReporter::incurredEngagementTime() {
  const bool efficient = efficientEngagementReportingEnabled();
  const double now = currentUptime();
  double start;
  {
    dispatch::MutexLock lock(mu_);
    // Efficient mode measures from the free-ride mark, otherwise from the ordinary mark.
    start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  }
  const double seconds = now - start;
  // A start later than now gives 0 and 33004 instead of a negative duration.
  if (seconds < 0) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredWarning, 33004,
                           "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
  }
  return seconds;
}

int64_t ZIVSessionReporter::cutFreerideEngagementTimeMillis() {
  // Off: returns 0 and the free-ride mark is not moved.
  if (!efficientEngagementReportingEnabled()) return 0;
  // For example, a free-ride start at 10 with the current uptime at 14 gives 4000, and the mark
  // then moves to the new uptime.
  const int64_t millis = static_cast<int64_t>(incurredEngagementTime() * 1000);
  const double now = currentUptime();
  dispatch::MutexLock lock(mu_);
  freerideEngagementStartUptime_ = now;
  return millis;
}

std::shared_ptr<ZIVEvent> ZIVCreateSessionStartEvent(int64_t sessionNumber, bool appInBackground,
                                                     double timestamp,
                                                     const fnd::Dictionary& screenParameters) {
  fnd::Dictionary parameters{
      {kZIVParameterSessionID, fnd::Value::Int64(static_cast<int64_t>(timestamp))},
      {kZIVParameterSessionNumber, fnd::Value::Int64(sessionNumber)}};
  // A background start is flagged and never gets screen parameters.
  if (appInBackground) parameters.set(kZIVParameterAppInBackground, fnd::Value::Int64(1));
  std::shared_ptr<ZIVEvent> event =
      ZIVEvent::initWithOrigin(kAutoOrigin, false, kZIVEventSessionStart, timestamp, 0, parameters);
  // A null event from initWithOrigin is returned as it is.
  if (event && !appInBackground && !screenParameters.empty()) {
    event->addScreenParameters(screenParameters);
  }
  return event;
}
