/*
 * Answers the identity questions from the platform's tracking and identifier manager classes,
 * found by name in a ZIVRuntimeClassRegistry. The constructor looks both classes up once and, when
 * possible, fetches the identifier manager; later registry changes do not reach an object already
 * made. Every answering method first checks that the held class or manager exists, then that it
 * answers the selector, then that it is of the expected type, and falls back to no status, false
 * or nullopt when any check fails.
 */
#include "analytics/foundation/runtime_classes/platform_identity_support.h"

namespace {

constexpr const char* kTrackingManagerClassName = "ATTrackingManager";
constexpr const char* kIdentifierManagerClassName = "ASIdentifierManager";

class PlatformIdentitySupportClass : public ZIVRuntimeClass {
 public:
  std::string className() const override { return "ZIVPlatformIdentitySupport"; }
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "sharedInstance";
  }
  std::shared_ptr<ZIVRuntimeObject> sharedInstance() override {
    return ZIVPlatformIdentitySupport::sharedInstance();
  }
};

}  // namespace

std::shared_ptr<ZIVPlatformIdentitySupport> ZIVPlatformIdentitySupport::sharedInstance() {
  // The heap-allocated shared_ptr is never destroyed, so the instance stays valid even for calls
  // made while static objects are being torn down; function-local static initialisation makes it
  // exactly once.
  static const std::shared_ptr<ZIVPlatformIdentitySupport>& instance =
      *new std::shared_ptr<ZIVPlatformIdentitySupport>(
          std::make_shared<ZIVPlatformIdentitySupport>(ZIVRuntimeClassRegistry::sharedRegistry()));
  return instance;
}

std::shared_ptr<ZIVRuntimeClass> ZIVPlatformIdentitySupport::runtimeClass() {
  return std::make_shared<PlatformIdentitySupportClass>();
}

ZIVPlatformIdentitySupport::ZIVPlatformIdentitySupport(const ZIVRuntimeClassRegistry& registry)
    : trackingManagerClass_(registry.classNamed(kTrackingManagerClassName)) {
  // Unlike the tracking class, this class is not kept: only its shared manager is needed, and when
  // it answers nothing, or is not a ZIVIdentifierManagerClass, identifierManager_ stays null.
  std::shared_ptr<ZIVRuntimeClass> managerClass = registry.classNamed(kIdentifierManagerClassName);
  if (managerClass && managerClass->respondsToSelector("sharedManager")) {
    if (auto typed = std::dynamic_pointer_cast<ZIVIdentifierManagerClass>(managerClass)) {
      identifierManager_ = typed->sharedManager();
    }
  }
}

bool ZIVPlatformIdentitySupport::hasAppDataConsentStatus() {
  // True for a present class even if it does not answer "trackingAuthorizationStatus";
  // appDataConsentStatus then gives ZIVIdentitySupportNoStatus.
  return trackingManagerClass_ != nullptr;
}

uint64_t ZIVPlatformIdentitySupport::appDataConsentStatus() {
  if (trackingManagerClass_ &&
      trackingManagerClass_->respondsToSelector("trackingAuthorizationStatus")) {
    // A registered class of another type under this name also yields no status.
    if (auto typed = std::dynamic_pointer_cast<ZIVTrackingManagerClass>(trackingManagerClass_)) {
      return typed->trackingAuthorizationStatus();
    }
  }
  return ZIVIdentitySupportNoStatus;
}

bool ZIVPlatformIdentitySupport::hasLimitedAdTracking() { return identifierManager_ != nullptr; }

bool ZIVPlatformIdentitySupport::limitedAdTracking() {
  if (!identifierManager_ ||
      !identifierManager_->respondsToSelector("isAdvertisingTrackingEnabled")) {
    // No manager, or no selector, counts as not limited.
    return false;
  }
  // The platform reports whether tracking is enabled; limited is its inverse.
  return !identifierManager_->isAdvertisingTrackingEnabled();
}

std::optional<std::string> ZIVPlatformIdentitySupport::resettableDeviceID() {
  if (!identifierManager_ || !identifierManager_->respondsToSelector("advertisingIdentifier")) {
    return std::nullopt;
  }
  return identifierManager_->advertisingIdentifier().uuidString();
}
