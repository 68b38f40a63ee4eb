// The consent state an event was logged under.
#include "analytics/engine/core/logging_state.h"

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"

ZIVServedConsentDefaults ZIVServedConsentDefaults::fromRemoteConfig(
    const ZIVRemoteConfig& settings) {
  return {settings.consentDefaults(), settings.consentDelegations(), settings.regionalDefaults()};
}

void ZIVServedConsentDefaults::applyTo(ZIVConsentSettingsUtil& consent) const {
  // Defaults and delegations are set together, and only when either is non-empty, so two empty
  // dictionaries leave earlier ones in force.
  if (!defaults.empty() || !delegations.empty()) {
    consent.setDefaultSettings(defaults);
    consent.setDelegatedSettings(delegations);
  }
  // Regional defaults are always set; an empty dictionary passes nullopt.
  consent.setRegionalDefaults(regional.empty() ? std::nullopt
                                               : std::optional<fnd::Dictionary>(regional));
}

std::shared_ptr<const ZIVLoggingState> ZIVLoggingState::fromConsent(
    const ZIVConsentSettingsUtil& consent, bool provisional) {
  auto state = std::make_shared<ZIVLoggingState>();
  state->provisional = provisional;
  state->consentSignals = consent.consentSignals();
  state->consentDiagnostics = consent.consentDiagnostics();
  state->adUserDataDenied = consent.isAdUserDataDenied();
  if (std::optional<int64_t> personalization = consent.adPersonalization()) {
    // Any nonzero personalisation counts as on: 1 or 2 gives "_npa" 0, and only 0 gives 1; with no
    // value, nonPersonalizedAds stays nullopt.
    state->nonPersonalizedAds = *personalization != 0 ? 0 : 1;
  }
  return state;
}

unsigned ZIVLoggingState::typeBit(const std::string& type) {
  const std::vector<std::string>& types = ZIVAllConsentTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    // A type's bit is its index in ZIVAllConsentTypes(): the third type gives 1u << 2 = 4.
    if (types[i] == type) return 1u << i;
  }
  return 0;
}

std::shared_ptr<const ZIVLoggingState> ZIVLoggingState::fromSettings(
    const std::vector<std::pair<fnd::Dictionary, int64_t>>& layers,
    const ZIVServedConsentDefaults* served) {
  ZIVConsentSettingsUtil kept;
  // Each layer is merged in order over the ones before it, and the served defaults are applied
  // after every layer.
  for (const auto& [settings, source] : layers) kept.updateSettings(settings, source);
  if (served) served->applyTo(kept);
  return fromConsent(kept);
}
