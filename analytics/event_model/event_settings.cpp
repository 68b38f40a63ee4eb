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
struct InstalledSettingsSlot {
  dispatch::Mutex mu;
  std::shared_ptr<const ZIVEventSettings> settings GUARDED_BY(mu);
};
InstalledSettingsSlot& InstalledSettings() {
  static auto* slot = new InstalledSettingsSlot;
  return *slot;
}

}  // namespace

void ZIVSetCurrentEventSettings(std::shared_ptr<const ZIVEventSettings> settings) {
  InstalledSettingsSlot& slot = InstalledSettings();
  dispatch::MutexLock lock(slot.mu);
  slot.settings = std::move(settings);
}

std::shared_ptr<const ZIVEventSettings> ZIVCurrentEventSettings() {
  {
    InstalledSettingsSlot& slot = InstalledSettings();
    dispatch::MutexLock lock(slot.mu);
    if (slot.settings) return slot.settings;
  }
  static const std::shared_ptr<const ZIVEventSettings>& defaults =
      *new std::shared_ptr<const ZIVEventSettings>(std::make_shared<DefaultEventSettings>());
  return defaults;
}
