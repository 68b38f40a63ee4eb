/*
 * Measures how long ad units stay exposed and turns the time into analytics events. Begin and end
 * calls for an ad unit ID are counted on a serial queue; the unit's start time is kept until its
 * count drops back to zero. Ending the last open unit also produces an overall ad exposure event
 * timed from when the first unit opened. A screen change, the engagement timer or the app
 * resigning active reports every open unit without closing it, then restarts all start times.
 * Events are gathered on the queue into a PendingEvents list and handed to the logging hook only
 * after the queue block returns.
 */
#include "analytics/engine/sessions/ad_exposure_reporter.h"

#include <utility>

#include "analytics/engine/core/measurement.h"
#include "analytics/engine/sessions/screen_view_reporter.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/interface/analytics_facade.h"

namespace {

constexpr const char* kQueueLabel = "ZIVAdExposureReporter";
constexpr const char* kAdMeasurementOrigin = "am";

// Fills each hook the caller left empty with the process-wide default, so a test can inject only
// the hooks it needs, such as a fake uptime.
ZIVAdExposureReporterEnvironment Complete(ZIVAdExposureReporterEnvironment environment) {
  if (!environment.monitor) environment.monitor = ZIVMeasurement::monitor();
  if (!environment.uptime) {
    // The clock is fetched once here; every later time reading comes from that clock's uptime in
    // seconds.
    environment.uptime = [clock = dispatch::Clock::current()] { return clock->uptime(); };
  }
  if (!environment.notificationCenter) {
    environment.notificationCenter = &fnd::NotificationCenter::defaultCenter();
  }
  if (!environment.currentScreenParameters) {
    environment.currentScreenParameters = [] {
      return ZIVScreenViewReporter::sharedInstance()->screenParameters();
    };
  }
  if (!environment.isAppActive) environment.isAppActive = [] { return ZIVIsAppActive(); };
  if (!environment.logInternalEvent) {
    environment.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
      ZIVAnalytics::sharedInstance().logInternalEventWithOrigin(origin, name, parameters);
    };
  }
  return environment;
}

// Exposure in whole milliseconds.
int64_t ExposureMillis(double endTime, double startTime) {
  return static_cast<int64_t>((endTime - startTime) * 1000);
}

}  // namespace

const std::shared_ptr<ZIVAdExposureReporter>& ZIVAdExposureReporter::sharedInstance() {
  // Never destroyed: the screen reporter may reach it until the process ends.
  static const std::shared_ptr<ZIVAdExposureReporter>& instance =
      *new std::shared_ptr<ZIVAdExposureReporter>(create());
  return instance;
}

std::shared_ptr<ZIVAdExposureReporter> ZIVAdExposureReporter::create(Environment environment) {
  // The reporter must be owned by a shared_ptr. Otherwise weak_from_this in beginAdUnitExposure is
  // empty and every queued begin returns without effect.
  std::shared_ptr<ZIVAdExposureReporter> reporter(
      new ZIVAdExposureReporter(Complete(std::move(environment))));
  std::weak_ptr<ZIVAdExposureReporter> weak = reporter;
  // The observer holds only a weak pointer, so the notification center does not keep the reporter
  // alive; once the reporter is gone, a firing does nothing.
  reporter->engagementObserver_ = reporter->environment_.notificationCenter->addObserver(
      kZIVSessionReporterEngagementTimerDidFire, nullptr, [weak](const fnd::Notification& n) {
        if (auto self = weak.lock()) self->handleEngagementTimer(n);
      });
  return reporter;
}

// monitor_ reads environment_ after it was built from the argument, so this needs environment_ to
// be declared before monitor_.
ZIVAdExposureReporter::ZIVAdExposureReporter(Environment environment)
    : environment_(std::move(environment)),
      monitor_(environment_.monitor),
      queue_(dispatch::Queue::create(kQueueLabel)) {
  adExposureStartTime_ = currentTime();
}

ZIVAdExposureReporter::~ZIVAdExposureReporter() { engagementObserver_.remove(); }

double ZIVAdExposureReporter::currentTime() const { return environment_.uptime(); }

void ZIVAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1000,
                           "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time is read on the caller's thread before queuing, so a delay before the block runs does
  // not shift the start.
  const double time = currentTime();
  std::weak_ptr<ZIVAdExposureReporter> weak = weak_from_this();
  // Async, but the queue is serial: a later sync call such as endAdUnitExposure or adUnitCount
  // runs only after this block.
  queue_->async([weak, adUnitID, time] {
    std::shared_ptr<ZIVAdExposureReporter> self = weak.lock();
    if (!self) return;
    const bool isOpen = self->adUnitCounts_.count(adUnitID) != 0;
    // Only a new ID can push the open units over the limit.
    if (!isOpen && self->adUnitCounts_.size() >= ZIVAdExposureReporterMaxAdUnits) {
      self->monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1002,
                                   "Reached limit on ad units. Ignoring ad unit with ID",
                                   fnd::Value(adUnitID));
      return;
    }
    // The overall exposure starts when the first unit opens, not at the last reset.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
    if (!isOpen) self->adUnitStartTimes_[adUnitID] = time;
    // Nested begins only raise the count; the start time stays that of the first begin.
    self->adUnitCounts_[adUnitID] += 1;
  });
}

void ZIVAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1003,
                           "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  // The screen parameters are taken before entering the queue, so the block itself does not call
  // into the screen reporter.
  const fnd::Dictionary screenParameters = environment_.currentScreenParameters();
  PendingEvents events;
  queue_->sync([&] {
    auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1004,
                             "Unknown ad unit. Ignoring ad unit with ID", fnd::Value(adUnitID));
      return;
    }
    // Begin "a" twice, then end "a" once: the count drops from 2 to 1 and nothing is logged.
    if (count->second >= 2) {
      count->second -= 1;
      return;
    }
    // Example: begin "a" at t=0, begin "b" at t=1, end "a" at t=3 gives an "a" event of 3000 ms.
    // Ending "b" at t=4.5 gives a "b" event of 3500 ms and, since nothing is left open, an overall
    // event of 4500 ms.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, time, screenParameters, &events);
    adUnitCounts_.erase(count);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(time, screenParameters, &events);
      // Restarted so a later begin on an empty map starts the overall time afresh.
      adExposureStartTime_ = time;
    }
  });
  // Logged outside the queue, after the sync has returned.
  logEvents(events);
}

void ZIVAdExposureReporter::logExposureEventsWithScreenParameters(
    const fnd::Dictionary& screenParameters) {
  reportAllWithScreenParameters(screenParameters);
}

void ZIVAdExposureReporter::reportAllWithScreenParameters(const fnd::Dictionary& screenParameters) {
  const double time = currentTime();
  PendingEvents events;
  queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(time, screenParameters, &events); });
  logEvents(events);
}

void ZIVAdExposureReporter::handleScreenDidChangeFromScreen(const ZIVScreenPtr& from,
                                                            const ZIVScreenPtr& /*to*/) {
  if (!from) return;
  // Reported with the parameters of the screen being left; nothing happens without one.
  reportAllWithScreenParameters(ZIVScreenParameters(from, monitor_.get()));
}

void ZIVAdExposureReporter::handleEngagementTimer(const fnd::Notification& /*notification*/) {
  reportAllWithScreenParameters(environment_.currentScreenParameters());
}

void ZIVAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  // Restarts open units and the overall time, so time spent inactive is not counted.
  queue_->sync([&] { updateStartTimesOnSerialQueue(time); });
}

void ZIVAdExposureReporter::handleAppWillResignActiveWithScreen(const ZIVScreenPtr& screen) {
  fnd::Dictionary screenParameters;
  if (screen) screenParameters = ZIVScreenParameters(screen, monitor_.get());
  // Falls back to the current screen's parameters when no screen is given or it yields none.
  if (screenParameters.empty()) screenParameters = environment_.currentScreenParameters();
  reportAllWithScreenParameters(screenParameters);
}

int ZIVAdExposureReporter::adUnitCount(const std::string& adUnitID) {
  int count = 0;
  // Sync on the serial queue, so counts include every begin queued before this call.
  queue_->sync([&] {
    auto it = adUnitCounts_.find(adUnitID);
    if (it != adUnitCounts_.end()) count = it->second;
  });
  return count;
}

size_t ZIVAdExposureReporter::openAdUnitCount() {
  size_t count = 0;
  queue_->sync([&] { count = adUnitCounts_.size(); });
  return count;
}

// ---- On the queue.

void ZIVAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const fnd::Dictionary& screenParameters, PendingEvents* out) {
  // Each open unit reports its time since its own start, or since the last reset. The units stay
  // open because the counts are not touched.
  for (const auto& [adUnitID, count] : adUnitCounts_) {
    (void)count;
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters, out);
  }
  if (!adUnitCounts_.empty()) {
    logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters, out);
  }
  // Resetting after reporting makes the next report cover only the time since this one.
  updateStartTimesOnSerialQueue(endTime);
}

void ZIVAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With nothing open, the overall start is left as set when the last unit closed.
  if (adUnitCounts_.empty()) return;
  for (auto& [adUnitID, start] : adUnitStartTimes_) {
    (void)adUnitID;
    start = time;
  }
  adExposureStartTime_ = time;
}

void ZIVAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(
    const std::string& adUnitID, double endTime, const fnd::Dictionary& screenParameters,
    PendingEvents* out) {
  if (!isReportingEnabled()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1007,
                           "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1008,
                           "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!environment_.isAppActive()) {
    monitor_->logWithLevel(ZIVLogLevel::kVerbose, 1011,
                           "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // A unit with no start time reports zero exposure, which the threshold below drops.
  const double startTime = start != adUnitStartTimes_.end() ? start->second : endTime;
  const int64_t exposure = ExposureMillis(endTime, startTime);
  // Truncated milliseconds above 999 means at least a full second: 0.9995 s gives 999 and is
  // dropped, while 1.0 s gives 1000 and is logged.
  if (exposure > 999) {
    fnd::Dictionary parameters = screenParameters;
    parameters.set(kZIVParameterAdUnitID, adUnitID);
    parameters.set(kZIVParameterExposureTime, fnd::Value::Int64(exposure));
    out->push_back({kZIVEventAdUnitExposure, std::move(parameters)});
  } else {
    monitor_->logWithLevel(ZIVLogLevel::kVerbose, 1009,
                           "Ad unit exposure not logged. Exposure time was less than 1 sec");
  }
}

void ZIVAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(
    double endTime, const fnd::Dictionary& screenParameters, PendingEvents* out) {
  if (!isReportingEnabled()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 1005,
                           "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!environment_.isAppActive()) {
    monitor_->logWithLevel(ZIVLogLevel::kVerbose, 1010,
                           "Ad exposure not logged. App is not active.");
    return;
  }
  // Measured from when the first unit opened, or from the last reset, whichever came later.
  const int64_t exposure = ExposureMillis(endTime, adExposureStartTime_);
  if (exposure > 999) {
    fnd::Dictionary parameters = screenParameters;
    parameters.set(kZIVParameterExposureTime, fnd::Value::Int64(exposure));
    out->push_back({kZIVEventAdExposure, std::move(parameters)});
  } else {
    monitor_->logWithLevel(ZIVLogLevel::kVerbose, 1006,
                           "Ad exposure not logged. Exposure time was less than 1 sec");
  }
}

void ZIVAdExposureReporter::logEvents(const PendingEvents& events) {
  for (const PendingEvent& event : events) {
    // Every event goes out under the ad measurement origin, in the order it was gathered.
    environment_.logInternalEvent(kAdMeasurementOrigin, event.name, event.parameters);
  }
}
