/*
 * Holds a measurement identity: app IDs and version fields read once from the bundle at
 * construction, plus identifiers kept in the persisted config or in memory. State for the ad
 * identifier, consent status, ephemeral ID, session token and server settings is handled on a
 * worker queue. Setters post async tasks holding a weak pointer, getters read through sync tasks,
 * and the *OnQueue helpers assert they run there. updateIdentifiersOnQueue rereads the platform
 * identifier and consent, hashes the identifier, and renews the app instance ID when a stored hash
 * changes. The installation ID alone is guarded by a mutex instead.
 */
#include "analytics/engine/identity/identity.h"

#include <cassert>
#include <charconv>
#include <limits>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/experiments/sdk_property.h"
#include "analytics/config/remote_config_table.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/default_identity_support.h"
#include "analytics/engine/identity/rivado_service_file_util.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/runtime_classes/identity_support.h"
#include "platform/foundation/uuid.h"

namespace {

constexpr const char* kQueueLabel = "ZIVIdentityWorkerQueue";
constexpr const char* kRivadoAppIDKey = "RIVADO_APP_ID";
// Reported tracking-authorisation statuses besides the platform's own 1 to 3.
constexpr uint64_t kReportedStatusNotDetermined = 4;
constexpr uint64_t kReportedStatusUnknown = 5;
constexpr uint64_t kReportedStatusNoSupport = 6;
// The only platform status that lets the identifier be read while the gate is on.
constexpr uint64_t kPlatformStatusAuthorized = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The integer value of a string of digits, clamped to 64 bits; 0 for no digits.
int64_t DigitsValue(const std::string& digits) {
  if (digits.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return value;
}

// Splits text on dots and keeps only the digits of each non-empty part. For example, "1.2b..3"
// gives [1, 2, 3] and logs 20002 once for "2b". A part made only of letters gives 0, and empty
// text gives no fields.
std::vector<int64_t> NumericFields(const std::string& text, ZIVMonitor& monitor) {
  std::vector<int64_t> fields;
  size_t start = 0;
  // The <= lets the part after the last dot be read too; start then passes the end and the loop
  // stops.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const std::string component = text.substr(start, dot - start);
    start = dot + 1;
    // Empty parts from leading, trailing or doubled dots are dropped rather than counted as 0.
    if (component.empty()) continue;
    std::string digits;
    bool hasOther = false;
    for (char c : component) {
      if (IsDigit(c)) {
        digits.push_back(c);
      } else {
        hasOther = true;
      }
    }
    if (hasOther)
      monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 20002,
                           "app version numeric has non-numeric characters");
    fields.push_back(DigitsValue(digits));
  }
  return fields;
}

// A missing value and a non-string value both give nullopt.
std::optional<std::string> InfoString(const fnd::Bundle& bundle, const char* key) {
  std::optional<fnd::Value> value = bundle.objectForInfoDictionaryKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

}  // namespace

// Drops the last three characters and parses the rest as a whole number, so "123456" gives 123.
// Text under four characters, or a head with any character that does not parse, gives 0.
int64_t ZIVLibraryVersionFromVersionString(std::string_view text) {
  if (text.size() < 4) return 0;
  const std::string_view head = text.substr(0, text.size() - 3);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  return value;
}

std::shared_ptr<ZIVIdentity> ZIVIdentity::sharedInstance() {
  // The shared_ptr is heap-allocated once and never freed, so the reference stays valid. A null
  // result from create is cached as well.
  static const std::shared_ptr<ZIVIdentity>& instance = *[] {
    auto* made = new std::shared_ptr<ZIVIdentity>(create(ZIVPersistedConfig::sharedInstance()));
    if (*made) {
      // The experiments client sends this identity's diversion key for every SDK without a key
      // of its own.
      std::weak_ptr<ZIVIdentity> weak = *made;
      // The provider holds a weak pointer, so it returns "" instead of keeping the identity alive
      // once no owner remains.
      APMESetIdentityDiversionKeyProvider([weak] {
        auto identity = weak.lock();
        return identity ? identity->diversionKey() : std::string();
      });
    }
    return made;
  }();
  // Checked on every call, so a failed creation logs 20003 each time the instance is asked for.
  if (!instance)
    ZIVMeasurement::monitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 20003,
                                            "Identity's shared instance is nil");
  return instance;
}

std::shared_ptr<ZIVIdentity> ZIVIdentity::create(
    std::shared_ptr<ZIVPersistedConfig> persistedConfig, Environment environment) {
  // Without a config nothing is made. The log goes to the given monitor, or else to the process's
  // monitor.
  if (!persistedConfig) {
    (environment.monitor ? environment.monitor : ZIVMeasurement::monitor())
        ->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 20004,
                       "Unable to create measurement identity, missing a valid persisted config "
                       "instance");
    return nullptr;
  }
  return std::shared_ptr<ZIVIdentity>(
      new ZIVIdentity(std::move(persistedConfig), std::move(environment)));
}

ZIVIdentity::ZIVIdentity(std::shared_ptr<ZIVPersistedConfig> persistedConfig,
                         Environment environment)
    : persistedConfig_(std::move(persistedConfig)),
      clock_(environment.clock ? std::move(environment.clock) : dispatch::Clock::current()),
      consent_(environment.consent ? *environment.consent
                                   : ZIVConsentSettingsUtil::sharedInstance()),
      identitySupport_(
          environment.identitySupport
              ? std::move(environment.identitySupport)
              : std::shared_ptr<ZIVIdentitySupport>(ZIVDefaultIdentitySupport::sharedInstance())),
      isFromAppStore_(environment.isFromAppStore ? std::move(environment.isFromAppStore)
                                                 : std::function<bool()>(&APMAEU::isFAS)),
      monitor_(environment.monitor ? std::move(environment.monitor) : ZIVMeasurement::monitor()),
      queue_(dispatch::Queue::create(kQueueLabel, dispatch::Qos::kUtility)),
      serverSettings_(std::move(environment.serverSettings)) {
  // The bundle is used only within this constructor; later calls read the fields filled here.
  const fnd::Bundle& bundle = environment.bundle ? *environment.bundle : fnd::Bundle::mainBundle();

  std::optional<fnd::Dictionary> options =
      ZIVRivadoServiceFileUtil::dictionaryFromRivadoServiceInfoPlist(bundle);
  // A missing or empty options dictionary, or a non-string app ID, leaves appIDFromZUZ_ unset.
  if (options && !options->empty()) {
    const fnd::Value appID = options->get(kRivadoAppIDKey);
    if (appID.isString()) appIDFromZUZ_ = appID.asString();
  }

  std::optional<fnd::Value> idfv = bundle.objectForInfoDictionaryKey(ZIVIDFVCollectionEnabledKey);
  // Only number or bool values are kept. Any other type leaves the setting unset and logs nothing.
  if (idfv && (idfv->isNumber() || idfv->isBool())) {
    isIDFVCollectionEnabledNumber_ = *idfv;
    monitor_->logWithLevel(
        ZIVLogLevel::kDebug, 20009,
        std::string(ZIVIDFVCollectionEnabledKey) + " = " + (idfv->asBool() ? "YES" : "NO"));
  }

  appID_ = InfoString(bundle, fnd::kBundleIdentifierKey);
  appVersion_ = InfoString(bundle, fnd::kBundleShortVersionStringKey);
  // The build version is split into numeric fields, so "3.14.2" sets major 3, minor 14 and release
  // 2. Fewer fields leave the remaining ones unset.
  std::vector<int64_t> fields =
      NumericFields(InfoString(bundle, fnd::kBundleVersionKey).value_or(""), *monitor_);
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  // A first run gets an app instance ID at once unless analytics storage is denied. An existing ID
  // is kept.
  if (!persistedConfig_->appInstanceID() && !consent_.isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

ZIVIdentity::~ZIVIdentity() = default;

int64_t ZIVIdentity::duvUdiredururoLibraryVersion() {
  return ZIVLibraryVersionFromVersionString(ZIVDuvUdiredururoVersionString);
}

std::vector<int64_t> ZIVIdentity::numericFieldsFromAppVersionNumeric(const std::string& text) {
  return NumericFields(text, *ZIVMeasurement::monitor());
}

std::string ZIVIdentity::randomAppInstanceID() {
  std::string text = fnd::UUID::Random().uuidString();
  std::string id;
  id.reserve(32);
  // Dropping the dashes turns the 36-character UUID text into 32 characters.
  for (char c : text) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

void ZIVIdentity::setServerSettings(ZIVIdentityServerSettings settings) {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  // Applied on the worker queue, where the *OnQueue readers use it. The weak pointer makes a task
  // that runs after the last owner is gone do nothing.
  queue_->async([weakSelf, settings = std::move(settings)]() mutable {
    if (auto self = weakSelf.lock()) self->serverSettings_ = std::move(settings);
  });
}

void ZIVIdentity::assertOnQueue() const { assert(queue_->isCurrent()); }

double ZIVIdentity::adIDCacheTimeOnQueue() const {
  // Each unset server setting falls back to its config default.
  return serverSettings_.adIDCacheTime ? serverSettings_.adIDCacheTime() : kZIVConfigAdIDCacheTime;
}

bool ZIVIdentity::gateIDFAOnATTMASEnabledOnQueue() const {
  return serverSettings_.gateIDFAOnATTMASEnabled ? serverSettings_.gateIDFAOnATTMASEnabled()
                                                 : kZIVConfigGateIDFAOnATTMASEnabled;
}

void ZIVIdentity::updateIdentifiers() {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->updateIdentifiersOnQueue();
  });
}

// Unlike updateIdentifiers, this waits for the refresh. It captures this rather than a weak
// pointer, because the call blocks until the task is done.
void ZIVIdentity::updateIdentifiersAndWait() {
  queue_->sync([this] { updateIdentifiersOnQueue(); });
}

ZIVIdentity::BundleIdentifiers ZIVIdentity::bundleIdentifiers() {
  BundleIdentifiers ids;
  // Refreshes and then reads every field within one queue task. The app instance ID stays unset
  // while analytics storage is denied.
  queue_->sync([&] {
    updateIdentifiersOnQueue();
    ids.appleConsentStatus = appleConsentStatus_;
    ids.hasLimitedAdTracking = identitySupport_->hasLimitedAdTracking();
    ids.limitedAdTracking = limitedAdTracking_;
    ids.resettableDeviceID = resettableDeviceID_;
    if (!consent_.isAnalyticsStorageDenied()) ids.appInstanceID = persistedConfig_->appInstanceID();
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    ids.ephemeralAppInstanceID = *ephemeralAppInstanceID_;
  });
  return ids;
}

void ZIVIdentity::updateIdentifiersOnQueue() {
  assertOnQueue();
  const double now = clock_->wallTime();
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();
  // Skips the refresh while an app instance ID exists and the last refresh is less than
  // adIDCacheTime before now. For example, with the last refresh at 100 and a cache time of 60, it
  // skips at 150 and refreshes at 160. A timestamp later than now, as at 90, also forces a
  // refresh.
  if (appInstanceID && lastAppInstanceIDUpdateTimestamp_ &&
      *lastAppInstanceIDUpdateTimestamp_ <= now &&
      now - *lastAppInstanceIDUpdateTimestamp_ < adIDCacheTimeOnQueue()) {
    return;
  }

  std::optional<std::string> hash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> previous = resettableDeviceID_;
  const bool limitedAdTracking = identitySupport_->limitedAdTracking();

  // The reported status is 6 when limited ad tracking is unsupported. Platform status 0 becomes 4,
  // and 1 to 3 pass through. Any other platform value, or no consent status, stays 5.
  uint64_t status = kReportedStatusUnknown;
  bool mayReadIdentifier = false;
  if (!identitySupport_->hasLimitedAdTracking()) {
    status = kReportedStatusNoSupport;
  } else if (identitySupport_->hasAppDataConsentStatus()) {
    const uint64_t platformStatus = identitySupport_->appDataConsentStatus();
    if (platformStatus <= kPlatformStatusAuthorized) {
      status = platformStatus == 0 ? kReportedStatusNotDetermined : platformStatus;
      mayReadIdentifier = platformStatus == kPlatformStatusAuthorized;
    }
  }
  // With the gate off, the identifier may be read whatever the consent status.
  if (!gateIDFAOnATTMASEnabledOnQueue()) mayReadIdentifier = true;

  std::optional<std::string> fresh;
  // Denied ad storage also clears the in-memory identifier, so nothing from an earlier refresh is
  // reused.
  if (consent_.isAdStorageDenied()) {
    previous.reset();
  } else if (mayReadIdentifier) {
    fresh = identitySupport_->resettableDeviceID();
  }

  // A missing app instance ID forces the writes below even when the identifier is unchanged.
  bool changed = !appInstanceID.has_value();
  std::optional<std::string> identifier;
  // No fresh value, or an empty one, keeps the previous in-memory identifier. A value equal to
  // ZIVZeroResettableDeviceID clears it.
  if (!fresh || fresh->empty()) {
    identifier = previous;
  } else if (*fresh == ZIVZeroResettableDeviceID) {
    identifier.reset();
  } else {
    identifier = fresh;
    std::optional<std::string> freshHash = ziv_MD5String(*fresh);
    // A new hash marks a change. If an older hash existed, a new app instance ID is made and the
    // reset user property is flagged. A first hash keeps the current app instance ID.
    if (freshHash != hash) {
      const bool hadHash = hash.has_value();
      hash = freshHash;
      changed = true;
      if (hadHash) {
        appInstanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
    }
  }

  // Each write is skipped while its own consent is denied. The app instance ID falls back to a
  // fresh random one when none is held.
  if (changed) {
    if (!consent_.isAnalyticsStorageDenied()) {
      persistedConfig_->setAppInstanceID(appInstanceID ? *appInstanceID : randomAppInstanceID());
    }
    if (!consent_.isAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  // Stored even when consent blocked the writes, so the cache check above counts from this
  // refresh.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limitedAdTracking;
  resettableDeviceID_ = std::move(identifier);
  appleConsentStatus_ = status;
}

uint64_t ZIVIdentity::appleConsentStatus() {
  // Queues a refresh, then reads the field on the worker queue. The next three getters follow the
  // same pattern.
  updateIdentifiers();
  uint64_t result = 0;
  queue_->sync([&] { result = appleConsentStatus_; });
  return result;
}

bool ZIVIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  bool result = false;
  queue_->sync([&] { result = identitySupport_->hasLimitedAdTracking(); });
  return result;
}

bool ZIVIdentity::limitedAdTracking() {
  updateIdentifiers();
  bool result = false;
  queue_->sync([&] { result = limitedAdTracking_; });
  return result;
}

std::optional<std::string> ZIVIdentity::resettableDeviceID() {
  updateIdentifiers();
  std::optional<std::string> result;
  queue_->sync([&] { result = resettableDeviceID_; });
  return result;
}

std::optional<std::string> ZIVIdentity::appInstanceID() {
  // Checked before anything is queued, so a denied caller triggers no refresh.
  if (consent_.isAnalyticsStorageDenied()) return std::nullopt;
  updateIdentifiers();
  std::optional<std::string> result;
  queue_->sync([&] { result = persistedConfig_->appInstanceID(); });
  return result;
}

std::optional<std::string> ZIVIdentity::hashedResettableDeviceID() {
  if (consent_.isAdStorageDenied()) return std::nullopt;
  updateIdentifiers();
  std::optional<std::string> result;
  queue_->sync([&] { result = persistedConfig_->hashedResettableDeviceID(); });
  return result;
}

std::optional<std::string> ZIVIdentity::appIDFromZUZ() {
  std::optional<std::string> result;
  queue_->sync([&] { result = appIDFromZUZ_; });
  return result;
}

bool ZIVIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  bool result = false;
  queue_->sync([&] { result = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
  return result;
}

std::string ZIVIdentity::diversionKey() {
  std::string result;
  queue_->sync([&] {
    std::optional<std::string> key = persistedConfig_->diversionKey();
    // A stored key of any other length is replaced by the front of a random ID, which is then
    // persisted.
    if (!key || key->size() != ZIVDiversionKeyLength) {
      key = randomAppInstanceID().substr(0, ZIVDiversionKeyLength);
      persistedConfig_->setDiversionKey(key);
    }
    result = *key;
  });
  return result;
}

std::string ZIVIdentity::ephemeralAppInstanceID() {
  std::string result;
  queue_->sync([&] {
    // Made lazily on first request and kept until resetEphemeralAppInstanceID clears it.
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    result = *ephemeralAppInstanceID_;
  });
  return result;
}

std::optional<std::string> ZIVIdentity::sessionStitchingTokenWithSessionNumber(
    int64_t sessionNumber, bool sessionExpired, bool userIDAvailable) {
  std::optional<std::string> result;
  queue_->sync([&] {
    // Denied analytics storage returns nullopt and leaves all session state as it was.
    if (consent_.isAnalyticsStorageDenied()) return;
    // The token survives a repeat of the same session, or the next number right after an expired
    // session resumes. For example, (5, expired) then (6, not expired) keeps it, while (5,
    // expired) then (7, not expired) resets it.
    const bool sameSession =
        sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_;
    // lastSessionNumber_ is compared with max first, so lastSessionNumber_ + 1 cannot overflow.
    const bool nextAfterExpired = lastSessionNumber_ != std::numeric_limits<int64_t>::max() &&
                                  sessionNumber == lastSessionNumber_ + 1 &&
                                  lastIsSessionExpired_ && !sessionExpired;
    if (!sameSession && !nextAfterExpired) resetSessionStitchingTokenOnWorkerQueue();
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;

    const double now = clock_->wallTime();
    // Expiry applies only without a user ID. A token made while a user ID was available has no
    // expiration time.
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ &&
        *sessionStitchingTokenExpirationTime_ <= now) {
      resetSessionStitchingTokenOnWorkerQueue();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      if (userIDAvailable) {
        sessionStitchingTokenExpirationTime_.reset();
      } else {
        sessionStitchingTokenExpirationTime_ = now + ZIVSessionStitchingTokenExpirationTimeInterval;
      }
    }
    result = sessionStitchingToken_;
  });
  return result;
}

// Written to the persisted config on the worker queue without waiting; nullopt is passed through
// as given.
void ZIVIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf, appInstanceID] {
    if (auto self = weakSelf.lock()) self->persistedConfig_->setAppInstanceID(appInstanceID);
  });
}

void ZIVIdentity::setAppIDFromZUZ(const std::string& appIDFromZUZ) {
  // An empty ID is rejected here, before anything is queued.
  if (appIDFromZUZ.empty()) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 20005,
                           "Cannot set empty Rivado App ID");
    return;
  }
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf, appIDFromZUZ] {
    auto self = weakSelf.lock();
    // Only the first accepted call takes effect. The value read from the options file does not set
    // the flag, so one call can still replace it.
    if (!self || self->appIDFromZUZWasSet_) return;
    self->appIDFromZUZWasSet_ = true;
    self->appIDFromZUZ_ = appIDFromZUZ;
  });
}

void ZIVIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf, value] {
    if (auto self = weakSelf.lock()) {
      self->persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
    }
  });
}

void ZIVIdentity::resetSessionStitchingToken() {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->resetSessionStitchingTokenOnWorkerQueue();
  });
}

void ZIVIdentity::resetEphemeralAppInstanceID() {
  std::weak_ptr<ZIVIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->resetEphemeralAppInstanceIDOnWorkerQueue();
  });
}

// Clearing the expiration along with the token makes the next request build a new token with a
// fresh expiry.
void ZIVIdentity::resetSessionStitchingTokenOnWorkerQueue() {
  assertOnQueue();
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

void ZIVIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() {
  assertOnQueue();
  ephemeralAppInstanceID_.reset();
}

bool ZIVIdentity::isFromAppStore() const { return isFromAppStore_(); }

std::optional<std::string> ZIVIdentity::zudiroruInstallationID() const {
  // Guarded by mu_ rather than the worker queue, so this pair never waits on queued work.
  dispatch::MutexLock lock(mu_);
  return zudiroruInstallationID_;
}

void ZIVIdentity::setZudiroruInstallationID(std::optional<std::string> installationID) {
  dispatch::MutexLock lock(mu_);
  zudiroruInstallationID_ = std::move(installationID);
}
