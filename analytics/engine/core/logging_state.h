// ZIVLoggingState: what decides what an event may carry, as it stood when the event was logged:
// the consent signals (ad storage and analytics storage, which allow the advertising identifier,
// the vendor ID and the app instance ID), the consent diagnostics and whether ad user data was
// denied. An event is written under the state of its logging, however long it waited before its
// write (the database not open yet, locked or busy, a failed write, the queues in front of the
// engine's start): a consent change made after it reaches only the events logged after it.
//
// Thread safety: a state is immutable once made; make and read it on any thread.
#pragma once

#include <memory>
#include <string>

class ZIVConsentSettingsUtil;

struct ZIVLoggingState {
  std::string consentSignals;
  std::string consentDiagnostics;
  bool adUserDataDenied = false;
  // Logged before the engine had started with the consent kept from earlier launches (a CMP's
  // stored choice, settings persisted before): what was in force then is not all there was. The
  // event is then written under the consent in force at its write, with every denial of its
  // logging kept (ZIVNarrowerConsentSignals()).
  bool provisional = false;

  // The state `consent` is in now.
  static std::shared_ptr<const ZIVLoggingState> fromConsent(const ZIVConsentSettingsUtil& consent,
                                                            bool provisional = false);
};
