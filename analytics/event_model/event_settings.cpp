#include "analytics/event_model/event_settings.h"

#include <mutex>

#include "platform/dispatch/annotated_mutex.h"

namespace {

// What the rules read while no settings are installed: the server settings' own defaults.
class DefaultEventSettings final : public ZIVEventSettings {
 public:
  int32_t maxPublicEventParams() const override { return 100; }
  int32_t maxItemScopedCustomParameters() const override { return 27; }
  int32_t maxPublicEventParameterValueLength() const override { return 500; }
  int32_t maxInternalEventParameterValueLength() const override { return 500; }
};

// Both never destroyed: worker threads may still read the settings while the process exits.
dispatch::Guarded<std::shared_ptr<const ZIVEventSettings>>& InstalledSettings() {
  static auto* slot = new dispatch::Guarded<std::shared_ptr<const ZIVEventSettings>>;
  return *slot;
}

}  // namespace

void ZIVSetCurrentEventSettings(std::shared_ptr<const ZIVEventSettings> settings) {
  InstalledSettings().set(std::move(settings));
}

std::shared_ptr<const ZIVEventSettings> ZIVCurrentEventSettings() {
  if (auto settings = InstalledSettings().get()) return settings;
  static const std::shared_ptr<const ZIVEventSettings>& defaults =
      *new std::shared_ptr<const ZIVEventSettings>(std::make_shared<DefaultEventSettings>());
  return defaults;
}
