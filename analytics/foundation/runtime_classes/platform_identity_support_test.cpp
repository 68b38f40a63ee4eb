/*
 * Checks ZIVPlatformIdentitySupport against registries filled with fakes, one row per combination
 * of present or absent classes and answered or unanswered selectors, then checks the process
 * registry. Each row builds its own registry and support object and compares all five answers,
 * tagging failures with the row's name.
 */
#include "analytics/foundation/runtime_classes/platform_identity_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/runtime_classes/identity_test_support.h"

namespace {

// Upper-case UUID text, the form resettableDeviceID returns, so the value parsed by
// FakeIdentifierManager compares equal after the round trip.
constexpr const char* kIdentifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(PlatformIdentitySupportTest, AnswersFollowWhatThePlatformClassesOffer) {
  struct Case {
    const char* name;
    std::shared_ptr<ZIVRuntimeClass> trackingClass;  // null: absent
    std::shared_ptr<ZIVRuntimeClass> managerClass;   // null: absent
    bool hasStatus;
    uint64_t status;
    bool hasLAT;
    bool lat;
    std::optional<std::string> identifier;
  };
  // Builds a manager class that always answers "sharedManager"; each selector of the manager is
  // answered only when its argument is set.
  auto manager = [](std::optional<bool> enabled, std::optional<std::string> identifier) {
    return std::make_shared<FakeIdentifierManagerClass>(
        true, std::make_shared<FakeIdentifierManager>(enabled, std::move(identifier)));
  };
  // Worked rows: a manager class that refuses "sharedManager" gives hasLAT false; a manager that
  // answers nothing gives hasLAT true but lat false and no identifier; "tracking disabled"
  // (enabled false) gives lat true.
  const std::vector<Case> cases = {
      {"nothing present", nullptr, nullptr, false, ZIVIdentitySupportNoStatus, false, false,
       std::nullopt},
      {"tracking class without the status selector",
       std::make_shared<FakeTrackingManagerClass>(std::nullopt), nullptr, true,
       ZIVIdentitySupportNoStatus, false, false, std::nullopt},
      {"tracking class with a status", std::make_shared<FakeTrackingManagerClass>(2), nullptr, true,
       2, false, false, std::nullopt},
      {"manager class without sharedManager", nullptr,
       std::make_shared<FakeIdentifierManagerClass>(false, nullptr), false,
       ZIVIdentitySupportNoStatus, false, false, std::nullopt},
      {"manager that answers nothing", nullptr, manager(std::nullopt, std::nullopt), false,
       ZIVIdentitySupportNoStatus, true, false, std::nullopt},
      {"tracking disabled", nullptr, manager(false, kIdentifier), false, ZIVIdentitySupportNoStatus,
       true, true, kIdentifier},
      {"tracking enabled", std::make_shared<FakeTrackingManagerClass>(3),
       manager(true, kIdentifier), true, 3, true, false, kIdentifier},
  };
  for (const auto& c : cases) {
    // A fresh registry per row keeps one row's classes from leaking into the next.
    ZIVRuntimeClassRegistry registry;
    // registerClass ignores null, so a null field leaves that class absent.
    registry.registerClass(c.trackingClass);
    registry.registerClass(c.managerClass);
    ZIVPlatformIdentitySupport support(registry);
    EXPECT_EQ(support.hasAppDataConsentStatus(), c.hasStatus) << c.name;
    EXPECT_EQ(support.appDataConsentStatus(), c.status) << c.name;
    EXPECT_EQ(support.hasLimitedAdTracking(), c.hasLAT) << c.name;
    EXPECT_EQ(support.limitedAdTracking(), c.lat) << c.name;
    EXPECT_EQ(support.resettableDeviceID(), c.identifier) << c.name;
  }
}

TEST(PlatformIdentitySupportTest, TheProcessRegistryLinksOnlyTheEnginesOwnSupport) {
  // The process registry holds only what sharedRegistry preloads, so both platform class names
  // must be absent here.
  ZIVRuntimeClassRegistry& registry = ZIVRuntimeClassRegistry::sharedRegistry();
  EXPECT_EQ(registry.classNamed("ATTrackingManager"), nullptr);
  EXPECT_EQ(registry.classNamed("ASIdentifierManager"), nullptr);
  std::shared_ptr<ZIVRuntimeClass> supportClass = registry.classNamed("ZIVPlatformIdentitySupport");
  ASSERT_NE(supportClass, nullptr);
  ASSERT_TRUE(supportClass->respondsToSelector("sharedInstance"));
  // The class's sharedInstance forwards to the singleton, so both pointers name the same object.
  EXPECT_EQ(supportClass->sharedInstance(), ZIVPlatformIdentitySupport::sharedInstance());
  // With no identifier manager class registered, the shared instance reports no
  // limited-ad-tracking setting.
  EXPECT_FALSE(ZIVPlatformIdentitySupport::sharedInstance()->hasLimitedAdTracking());
}

}  // namespace
