/*
 * Builds what the engine needs for sessions from the screen reporter and a stored session
 * environment. Session reporters are made from the stored environment. The session start event
 * takes the current screen's parameters, but only when the application is in the foreground. Every
 * query goes through screenReporter(), which uses the injected function when given and otherwise
 * the shared screen reporter.
 */
#include "analytics/engine/sessions/sessions_component.h"

#include <utility>

#include "analytics/engine/sessions/screen_view_reporter.h"
#include "analytics/event_model/event.h"

ZIVSessionsMeasurementComponent::ZIVSessionsMeasurementComponent(
    std::function<std::shared_ptr<ZIVScreenViewReporter>()> screenReporter,
    ZIVSessionReporterEnvironment sessionEnvironment)
    : screenReporter_(std::move(screenReporter)),
      sessionEnvironment_(std::move(sessionEnvironment)) {}

std::shared_ptr<ZIVScreenViewReporter> ZIVSessionsMeasurementComponent::screenReporter() const {
  // An empty function selects the shared instance.
  return screenReporter_ ? screenReporter_() : ZIVScreenViewReporter::sharedInstance();
}

std::shared_ptr<ZIVMeasurementSessionReporter> ZIVSessionsMeasurementComponent::makeSessionReporter(
    const std::shared_ptr<ZIVPersistedConfig>& persistedConfig) {
  return ZIVSessionReporter::initWithPersistedConfig(persistedConfig, sessionEnvironment_);
}

std::shared_ptr<ZIVEvent> ZIVSessionsMeasurementComponent::makeSessionStartEvent(
    int64_t sessionNumber, bool appInBackground, double timestamp) {
  fnd::Dictionary screen;
  // Background starts carry "_aib" instead of screen parameters, so the screen reporter is not
  // asked.
  if (!appInBackground) {
    if (std::shared_ptr<ZIVScreenViewReporter> reporter = screenReporter()) {
      screen = reporter->screenParameters();
    }
  }
  return ZIVCreateSessionStartEvent(sessionNumber, appInBackground, timestamp, screen);
}

fnd::Dictionary ZIVSessionsMeasurementComponent::screenParameters() {
  std::shared_ptr<ZIVScreenViewReporter> reporter = screenReporter();
  return reporter ? reporter->screenParameters() : fnd::Dictionary();
}

std::optional<bool> ZIVSessionsMeasurementComponent::isAppActive() {
  std::shared_ptr<ZIVScreenViewReporter> reporter = screenReporter();
  // nullopt tells the caller the state is unknown, which differs from an inactive application.
  if (!reporter) return std::nullopt;
  return reporter->isAppActive();
}

// Calls the accessor only for its effect, so the shared screen reporter is requested when no
// function was injected.
void ZIVSessionsMeasurementComponent::ensureScreenViewReporter() { (void)screenReporter(); }
