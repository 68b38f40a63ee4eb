/*
 * Builds the event rules' settings as a live view over a settings store. Each getter asks the
 * store when it is called, so later changes to the store show through. A null store falls back to
 * the shared default instance.
 */
#include "analytics/config/remote_config_event_settings.h"

#include "analytics/config/remote_config.h"

namespace {

class RemoteConfigEventSettings final : public ZIVEventSettings {
 public:
  explicit RemoteConfigEventSettings(std::shared_ptr<ZIVRemoteConfig> config)
      : config_(std::move(config)) {}

  int32_t maxPublicEventParams() const override { return config().maxPublicEventParams(); }
  int32_t maxItemScopedCustomParameters() const override {
    return config().maxItemScopedCustomParameters();
  }
  int32_t maxPublicEventParameterValueLength() const override {
    return config().maxPublicEventParameterValueLength();
  }
  int32_t maxInternalEventParameterValueLength() const override {
    return config().maxInternalEventParameterValueLength();
  }

 private:
  const ZIVRemoteConfig& config() const {
    // A null config_ is resolved to the default instance on every call, so the view never keeps
    // its own copy of a limit.
    return config_ ? *config_ : *ZIVRemoteConfig::defaultInstance();
  }

  // Constant after construction; null stands for the default instance.
  const std::shared_ptr<ZIVRemoteConfig> config_;
};

}  // namespace

std::shared_ptr<const ZIVEventSettings> ZIVEventSettingsFromRemoteConfig(
    std::shared_ptr<ZIVRemoteConfig> config) {
  return std::make_shared<RemoteConfigEventSettings>(std::move(config));
}
