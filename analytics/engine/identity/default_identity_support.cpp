/*
 * Builds the engine's identity support by looking up the platform support class in a runtime
 * registry, logs what it found, and then forwards consent and tracking queries to that support.
 * create() is the only way to get an instance, and sharedInstance() runs it once over the process
 * registry. The advertising identifier is read on the object's serial queue while the caller waits
 * on a semaphore timed by the object's clock. The answer passes through a mutex-guarded member, so
 * a read that finishes late still supplies the value the next call returns.
 */
#include "analytics/engine/identity/default_identity_support.h"

#include <utility>

#include "analytics/engine/core/measurement.h"
#include "analytics/foundation/monitor.h"
#include "platform/dispatch/semaphore.h"

namespace {

constexpr const char* kQueueLabel = "ZIVDefaultIdentitySupport";
constexpr const char* kPlatformSupportClassName = "ZIVPlatformIdentitySupport";
// Where a developer reads what the engine does without the platform's identity services.
constexpr const char* kNoAdSupportLink = "README.md#what-it-does-not-do-on-linux";

// The platform support's shared instance when its class is present and it conforms.
std::shared_ptr<ZIVIdentitySupport> FindPlatformSupport(const ZIVRuntimeClassRegistry& registry) {
  // Each failed check leaves nullptr: no class of that name, a class without sharedInstance, or an
  // instance that the dynamic cast finds is not a ZIVIdentitySupport.
  std::shared_ptr<ZIVRuntimeClass> supportClass = registry.classNamed(kPlatformSupportClassName);
  if (!supportClass || !supportClass->respondsToSelector("sharedInstance")) return nullptr;
  return std::dynamic_pointer_cast<ZIVIdentitySupport>(supportClass->sharedInstance());
}

}  // namespace

std::shared_ptr<ZIVDefaultIdentitySupport> ZIVDefaultIdentitySupport::sharedInstance() {
  // The reference binds to a heap-allocated pointer that is never deleted, so the instance is not
  // destroyed during static destruction; C++ runs this initialiser once even when threads race to
  // it.
  static const std::shared_ptr<ZIVDefaultIdentitySupport>& instance =
      *new std::shared_ptr<ZIVDefaultIdentitySupport>(
          create(ZIVRuntimeClassRegistry::sharedRegistry()));
  return instance;
}

std::shared_ptr<ZIVDefaultIdentitySupport> ZIVDefaultIdentitySupport::create(
    const ZIVRuntimeClassRegistry& registry, std::shared_ptr<ZIVMonitor> monitor,
    std::shared_ptr<dispatch::Clock> clock) {
  if (!monitor) monitor = ZIVMeasurement::monitor();
  std::shared_ptr<ZIVIdentitySupport> platform = FindPlatformSupport(registry);
  // When support is found, 44000 is logged, followed by either 44001 or 44002 as its
  // hasLimitedAdTracking() decides; without support, only the warning 44003 is logged.
  if (platform) {
    monitor->logWithLevel(ZIVLogLevel::kDebug, 44000,
                          "RivadoDuvUdiredururoIdentitySupport dependency is linked.");
    if (platform->hasLimitedAdTracking()) {
      monitor->logWithLevel(ZIVLogLevel::kDebug, 44001, "The AdSupport Framework is linked.");
    } else {
      monitor->logWithLevel(ZIVLogLevel::kMonitoredWarning, 44002,
                            std::string("The AdSupport Framework is not currently linked. Some "
                                        "features will not function properly. Learn more at ") +
                                kNoAdSupportLink);
    }
  } else {
    monitor->logWithLevel(ZIVLogLevel::kMonitoredWarning, 44003,
                          "RivadoDuvUdiredururoIdentitySupport dependency is not currently linked. "
                          "IDFA will not be accessible.");
  }
  // The constructor is private, so make_shared cannot reach it; the instance must still be owned
  // by a shared_ptr for weak_from_this() in resettableDeviceID() to work.
  return std::shared_ptr<ZIVDefaultIdentitySupport>(
      new ZIVDefaultIdentitySupport(std::move(platform), std::move(clock)));
}

ZIVDefaultIdentitySupport::ZIVDefaultIdentitySupport(
    std::shared_ptr<ZIVIdentitySupport> platformIdentitySupport,
    std::shared_ptr<dispatch::Clock> clock)
    : platformIdentitySupport_(std::move(platformIdentitySupport)),
      clock_(std::move(clock)),
      queue_(dispatch::Queue::create(kQueueLabel)) {}

bool ZIVDefaultIdentitySupport::hasAppDataConsentStatus() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

uint64_t ZIVDefaultIdentitySupport::appDataConsentStatus() {
  return platformIdentitySupport_ ? platformIdentitySupport_->appDataConsentStatus()
                                  : ZIVIdentitySupportNoStatus;
}

bool ZIVDefaultIdentitySupport::hasLimitedAdTracking() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

bool ZIVDefaultIdentitySupport::limitedAdTracking() {
  // Goes through resettableDeviceID(), so it may block for up to the read time-out.
  std::optional<std::string> identifier = resettableDeviceID();
  return !identifier || *identifier == ZIVZeroResettableDeviceID;
}

std::optional<std::string> ZIVDefaultIdentitySupport::resettableDeviceID() {
  if (!platformIdentitySupport_) return std::nullopt;
  // The read owns its semaphore, so a read that finishes after its caller gave up is harmless.
  auto done = std::make_shared<dispatch::Semaphore>(0, clock_);
  // The block holds only a weak reference, so a read still queued after the object is gone skips
  // the platform but still signals the semaphore.
  std::weak_ptr<ZIVDefaultIdentitySupport> weakSelf = weak_from_this();
  queue_->async([weakSelf, done] {
    if (auto self = weakSelf.lock()) {
      std::optional<std::string> identifier = self->platformIdentitySupport_->resettableDeviceID();
      dispatch::MutexLock lock(self->mu_);
      self->resettableDeviceID_ = std::move(identifier);
    }
    done->signal();
  });
  // A time-out is expected when the platform is slow: the stored value of an earlier read stands.
  (void)done->wait(ZIVDefaultIdentitySupportReadTimeout);
  dispatch::MutexLock lock(mu_);
  return resettableDeviceID_;
}
