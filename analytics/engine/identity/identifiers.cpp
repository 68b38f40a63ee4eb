/*
 * Answers identifier queries by asking the engine's identity when a provider is installed and
 * returns one, and otherwise the shared identity. On failure it logs a numbered error and returns
 * "". The engine provider and the origin share one mutex. The shared-identity source and the
 * monitor are fixed at construction, and ad event IDs come from a lock-free counter.
 */
#include "analytics/engine/identity/identifiers.h"

#include <utility>

#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/numeric_util.h"

ZIVIdentifiers& ZIVIdentifiers::sharedInstance() {
  static ZIVIdentifiers* instance = new ZIVIdentifiers();
  return *instance;
}

// Each empty environment member is replaced by the process default. Without adEventIDStart, the
// counter starts at a random 64-bit value.
ZIVIdentifiers::ZIVIdentifiers(Environment environment)
    : sharedIdentity_(environment.sharedIdentity
                          ? std::move(environment.sharedIdentity)
                          : std::function<std::shared_ptr<ZIVIdentity>()>(
                                [] { return ZIVIdentity::sharedInstance(); })),
      monitor_(environment.monitor ? std::move(environment.monitor) : ZIVMeasurement::monitor()),
      adEventCounter_(environment.adEventIDStart ? *environment.adEventIDStart
                                                 : ZIVNumericUtil::randomInt64()),
      engineIdentity_(std::move(environment.engineIdentity)) {}

void ZIVIdentifiers::setEngineIdentityProvider(
    std::function<std::shared_ptr<ZIVIdentity>()> provider) {
  dispatch::MutexLock lock(mu_);
  engineIdentity_ = std::move(provider);
}

std::shared_ptr<ZIVIdentity> ZIVIdentifiers::engineIdentity() const {
  // The provider is copied under the lock and called after the lock is released, so the provider
  // never runs with mu_ held, even if it is slow or calls back into this object.
  std::function<std::shared_ptr<ZIVIdentity>()> provider;
  {
    dispatch::MutexLock lock(mu_);
    provider = engineIdentity_;
  }
  return provider ? provider() : nullptr;
}

std::shared_ptr<ZIVIdentity> ZIVIdentifiers::sharedIdentity() const { return sharedIdentity_(); }

std::string ZIVIdentifiers::rivadoAppID() {
  // Once the engine's identity exists, its missing app ID is final and the shared identity is not
  // asked.
  if (std::shared_ptr<ZIVIdentity> identity = engineIdentity()) {
    if (std::optional<std::string> appID = identity->appIDFromZUZ()) return *appID;
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37000,
                           "Unable to fetch Rivado App ID from identity");
    return "";
  }
  std::shared_ptr<ZIVIdentity> identity = sharedIdentity();
  if (identity) {
    if (std::optional<std::string> appID = identity->appIDFromZUZ()) return *appID;
  }
  monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37001,
                         "Unable to fetch Rivado App ID from default options");
  return "";
}

std::string ZIVIdentifiers::analyticsAppID() {
  std::shared_ptr<ZIVIdentity> identity = engineIdentity();
  if (!identity) identity = sharedIdentity();
  if (identity) {
    std::optional<std::string> appID = identity->appIDFromZUZ();
    // Unlike rivadoAppID, an empty app ID counts as failure, and one log code covers both
    // identities.
    if (appID && !appID->empty()) return *appID;
  }
  monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37005,
                         "Unable to fetch effective App ID from identity");
  return "";
}

std::string ZIVIdentifiers::appInstanceID() {
  if (std::shared_ptr<ZIVIdentity> identity = engineIdentity()) {
    if (std::optional<std::string> id = identity->appInstanceID()) return *id;
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37002,
                           "Unable to fetch App Instance ID from identity");
    return "";
  }
  // Reached only when there is no engine identity. A null shared identity also ends in 37003.
  std::shared_ptr<ZIVIdentity> identity = sharedIdentity();
  if (identity) {
    if (std::optional<std::string> id = identity->appInstanceID()) return *id;
  }
  monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37003,
                         "Unable to fetch App Instance ID from identity shared instance");
  return "";
}

// fetch_add returns the value before the increment, so a counter starting at 41 yields "41" and
// then holds 42.
std::string ZIVIdentifiers::adEventID() {
  // Wraps from the largest 64-bit value to the smallest, as a machine counter does.
  return std::to_string(adEventCounter_.fetch_add(1));
}

std::string ZIVIdentifiers::libraryVersion() const {
  return std::to_string(ZIVIdentity::duvUdiredururoLibraryVersion());
}

std::string ZIVIdentifiers::origin() const {
  dispatch::MutexLock lock(mu_);
  return origin_;
}

void ZIVIdentifiers::setOrigin(const std::string& origin) {
  // Rejected before locking, so the stored origin is left untouched.
  if (origin.empty()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 37004,
                           "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  dispatch::MutexLock lock(mu_);
  origin_ = origin;
}
