/*
 * Implements the audience component. Construction fills in a default settings provider and
 * controller when none is given. makeAudience builds an audience evaluator whose settings read
 * through that provider. processEvent passes each event to the controller.
 */
#include "analytics/audiences/measurement_audiences.h"

#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"

ZIVAudiencesMeasurementComponent::ZIVAudiencesMeasurementComponent(
    RemoteConfigProvider remoteConfig,
    std::shared_ptr<ZIVConditionalUserPropertyController> controller)
    : remoteConfig_(remoteConfig ? std::move(remoteConfig)
                                 : [] { return ZIVMeasurement::remoteConfig(); }),
      controller_(controller ? std::move(controller)
                             : ZIVConditionalUserPropertyController::sharedInstance()) {
  if (!controller && !ZIVConditionalUserPropertyCurrentEngine()) {
    ZIVConditionalUserPropertySetEngine(ZIVConditionalUserPropertyEngineForSharedMeasurement());
  }
}

std::shared_ptr<void> ZIVAudiencesMeasurementComponent::makeAudience(
    const std::shared_ptr<ZIVDatabase>& database) {
  ZIVAudience::Environment environment;
  // The settings object receives the provider itself, not a config fetched now, so the config is
  // taken from the provider when the settings need it.
  environment.settings = std::make_shared<ZIVRemoteConfigAudienceSettings>(remoteConfig_);
  return ZIVAudience::initWithDatabase(database, std::move(environment));
}

std::optional<std::vector<std::shared_ptr<ZIVEvent>>>
ZIVAudiencesMeasurementComponent::processEvent(const std::shared_ptr<ZIVEvent>& event) {
  // Adds no logic of its own: the controller's answer, nullopt included, is handed back to the
  // engine's pipeline unchanged.
  return controller_->processEventOnWorkerQueue(event);
}
