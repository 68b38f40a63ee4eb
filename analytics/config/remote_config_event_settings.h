// The event rules' settings (ZIVEventSettings) read from a server settings object, so that the
// engine can install its own settings for the name, value and parameter rules.
//
// Thread safety: the view answers from any thread, as ZIVRemoteConfig's getters do.
#pragma once

#include <memory>

#include "analytics/event_model/event_settings.h"

class ZIVRemoteConfig;

// A view of `config`'s getters; a null config stands for ZIVRemoteConfig::defaultInstance().
std::shared_ptr<const ZIVEventSettings> ZIVEventSettingsFromRemoteConfig(
    std::shared_ptr<ZIVRemoteConfig> config);
