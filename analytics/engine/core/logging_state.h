// ZIVLoggingState: what decides what an event may carry, as it stood when the event was logged:
// the consent signals (ad storage and analytics storage, which allow the advertising identifier,
// the vendor ID and the app instance ID), the consent diagnostics, whether ad user data was denied
// and "_npa" (ad personalisation). An event is written under the state of its logging, however long
// it waited before its write (the database not open yet, locked or busy, a failed write, the queues
// in front of the engine's start): a consent change made after it reaches only the events logged
// after it.
//
// Thread safety: a state is immutable once made; make and read it on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

class ZIVConsentSettingsUtil;
class ZIVRemoteConfig;

// The consent defaults a served configuration gives: its defaults and delegations (in force
// together, and only when either is given) and its regional defaults.
struct ZIVServedConsentDefaults {
  fnd::Dictionary defaults;
  fnd::Dictionary delegations;
  fnd::Dictionary regional;

  static ZIVServedConsentDefaults fromRemoteConfig(const ZIVRemoteConfig& settings);
  // Puts them in force in `consent`: the one way served defaults reach a consent state.
  void applyTo(ZIVConsentSettingsUtil& consent) const;
};

struct ZIVLoggingState {
  std::string consentSignals;
  std::string consentDiagnostics;
  bool adUserDataDenied = false;
  // The "_npa" user property in force: 1 when ad personalisation is off, 0 when it is on, nullopt
  // when nothing decides it.
  std::optional<int64_t> nonPersonalizedAds;
  // Logged before the engine had taken in the consent kept from earlier launches (a CMP's stored
  // choice, settings persisted before, the Info.plist's, the stored configuration's consent
  // defaults): what was in force then is not all there was. A type the event was logged without
  // then takes what that kept consent says of it, never a choice made after the event
  // (ZIVEventConsent()).
  bool provisional = false;
  // Of a provisional state: "_npa" was the app's own setting on personalised ads, as stored (by the
  // app, or by the last consent call of ad personalisation, of this launch or an earlier one). It
  // is later than every choice of ad personalisation kept from earlier launches, so it stands over
  // them and over the defaults; only a consent platform's choice stored since the last launch is
  // later.
  bool nonPersonalizedAdsByAppSetting = false;
  // Of a provisional state: the consent types a choice of this launch had set when the event was
  // logged (a consent call, the app's own setting on personalised ads), one bit a type (typeBit()).
  // Its other choices are those kept from earlier launches, which a later stored choice replaces.
  unsigned chosenThisLaunch = 0;
  // Of the kept state: the types a consent platform's choice stored since the last launch sets. It
  // was made after every choice of an earlier launch, and before none of this launch's.
  unsigned storedSinceLastLaunch = 0;

  // The bit of a consent type in chosenThisLaunch and storedSinceLastLaunch: bit i - 1 for the type
  // of diagnostic digit i; 0 for a name that is no consent type.
  static unsigned typeBit(const std::string& type);

  // The state `consent` is in now; "_npa" as its ad personalisation says.
  static std::shared_ptr<const ZIVLoggingState> fromConsent(const ZIVConsentSettingsUtil& consent,
                                                            bool provisional = false);
  // The state that explicit settings give, each layer merged over the ones before it with its
  // source (a type's diagnostic digit is its layer's source's), over the `served` defaults when
  // given: what the kept consent says, without the calls of this launch.
  static std::shared_ptr<const ZIVLoggingState> fromSettings(
      const std::vector<std::pair<fnd::Dictionary, int64_t>>& layers,
      const ZIVServedConsentDefaults* served = nullptr);
};
