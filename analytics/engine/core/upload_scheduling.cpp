// Upload and settings-fetch scheduling of the engine.
#include "analytics/engine/core/upload_scheduling.h"

#include <memory>

#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/scheduler.h"

ZIVUploadScheduling::ZIVUploadScheduling(ZIVMeasurementContext& context, ZIVMeasurement& engine)
    : context_(context), engine_(engine) {}

void ZIVUploadScheduling::updateSchedule() {
  context_.components().uploader->updateSchedule(engine_);
}

void ZIVUploadScheduling::uploadBehindEarlierCalls() {
  std::weak_ptr<const void> owner = context_.owner();
  auto upload = [this, owner] {
    auto alive = owner.lock();
    if (!alive) return;
    context_.schedule("ZIVMeasurement:4122",
                      [this] { context_.components().uploader->uploadData(engine_); });
  };
  // Through the facade's queue, so that the upload comes after every earlier public call.
  if (!context_.components().facade->queueOperationWithBlock(upload)) upload();
}

void ZIVUploadScheduling::refreshSettingsIfBlocklistStale() {
  std::shared_ptr<ZIVRemoteConfig> settings = context_.remoteConfigInstance();
  if (!settings || !settings->blocklistInternal()) return;
  context_.schedule("ZIVMeasurement:4069", [this] {
    std::shared_ptr<ZIVRemoteConfig> current = context_.remoteConfigInstance();
    if (!current) return;
    const double age = context_.now() - current->lastRemoteConfigUpdateTimestamp();
    if ((age < 0 ? -age : age) < ZIVRemoteConfigRefreshBlocklistTimeInterval) return;
    // Held for the whole use: the component list is a copy, and a component that is not
    // installed exists only in it.
    const std::shared_ptr<ZIVMeasurementUploader> uploaderComponent =
        context_.components().uploader;
    ZIVMeasurementUploader& uploader = *uploaderComponent;
    if (uploader.isNetworkReadyForRequest(engine_)) {
      uploader.fetchMeasurementConfig(engine_);
    } else {
      context_.log()->logWithLevel(
          ZIVLogLevel::kVerbose, 23143,
          "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}
