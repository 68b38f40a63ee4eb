#include "analytics/interface/facade_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "analytics/config/consent_settings_util.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/interface/analytics_facade.h"
#include "platform/foundation/notification_center.h"

namespace {

using measurement_test::EngineHarness;
using measurement_test::FakeFacade;

// The engine's facade answered by a real ZIVAnalytics for everything about consent (the suite's
// settings, the persisting, the consent lock), and by the stand-in for the rest. `onStartUpRead`
// runs once, inside the engine's first read of the stored consent at its start-up (the kept
// layers, or the stored third-party settings).
class ConsentLinkedFacade : public FakeFacade {
 public:
  explicit ConsentLinkedFacade(ZIVAnalytics& analytics) : link_(analytics) {}

  std::optional<fnd::Dictionary> consentSettingsTCF() const override {
    return link_.consentSettingsTCF();
  }
  std::optional<fnd::Dictionary> consentSettings3P() const override {
    std::optional<fnd::Dictionary> stored = link_.consentSettings3P();
    if (onStartUpRead && !readSeen.exchange(true)) onStartUpRead();
    return stored;
  }
  ZIVConsentLayers keptConsentSettings() const override {
    ZIVConsentLayers kept = link_.keptConsentSettings();
    if (onStartUpRead && !readSeen.exchange(true)) onStartUpRead();
    return kept;
  }
  std::optional<fnd::Dictionary> consentSettings1PStart() const override {
    return link_.consentSettings1PStart();
  }
  void removeStartUpConsentSettings() override { link_.removeStartUpConsentSettings(); }
  void clearConsent() override { link_.clearConsent(); }
  void persistConsentSettings(const fnd::Dictionary& settings, int64_t source) override {
    link_.persistConsentSettings(settings, source);
  }
  void setConsentForKey(const fnd::Dictionary& settings, const std::string& key) override {
    link_.setConsentForKey(settings, key);
  }
  void withConsentLock(const std::function<void()>& block) override {
    link_.withConsentLock(block);
  }

  std::function<void()> onStartUpRead;
  mutable std::atomic<bool> readSeen{false};

 private:
  mutable ZIVAnalyticsMeasurementFacade link_;
};

// The app's consent call (the plugin's setConsent, a third-party call) made at launch while the
// engine's start-up forms its consent from what earlier launches stored: the start-up has read
// the stored grant, the app denies analytics storage on its own thread, then the start-up writes
// its choice. The denial is what stays in force and what is stored.
TEST(FacadeLinkTest, AConsentCallDuringTheStartUpIsNotOverwrittenByTheStoredConsent) {
  const fnd::Dictionary storedGrant{{ZIVAnalyticsStorageConsentType, ZIVConsentGranted},
                                    {ZIVAdStorageConsentType, ZIVConsentGranted}};
  const fnd::Dictionary denial{{ZIVAnalyticsStorageConsentType, ZIVConsentDenied}};

  EngineHarness h;
  ZIVRuntimeClassRegistry classes;
  fnd::NotificationCenter center;
  ZIVIdentifiers identifiers;
  ZIVAnalytics::Environment env;
  env.clock = std::shared_ptr<dispatch::Clock>(&h.clock(), [](dispatch::Clock*) {});
  env.suiteName = "test.consent.suite";
  env.consent = &h.consent;
  env.classes = &classes;
  env.notificationCenter = &center;
  env.identity = [] { return std::shared_ptr<ZIVIdentity>(); };
  env.identifiers = &identifiers;
  env.persistedConfig = [&h] { return h.sharedConfig(); };
  ZIVAnalytics analytics(std::move(env));
  // The engine reaches `analytics` through its facade: it ends first.
  struct EngineEndsFirst {
    EngineHarness& h;
    ~EngineEndsFirst() { h.Close(); }
  } engineEndsFirst{h};

  // What an earlier launch stored and this launch loaded: the third party's grant, source 10.
  analytics.setConsent(storedGrant, ZIVAnalyticsConsentSettings3PKey);
  ASSERT_EQ(h.consent.consentSource(), ZIVConsentSourceThirdParty);
  ASSERT_FALSE(h.consent.isAnalyticsStorageDenied());

  auto facade = std::make_shared<ConsentLinkedFacade>(analytics);
  std::future<void> appCall;
  facade->onStartUpRead = [&] {
    appCall = std::async(std::launch::async, [&analytics, &denial] {
      analytics.setConsent(denial, ZIVAnalyticsConsentSettings3PKey);
    });
    // Gives the app's call the time to finish before the start-up writes. The call cannot finish
    // while the start-up holds the consent lock: the bound ends this wait, and the call applies
    // after the start-up's write, which is the point of the lock. Without the lock the call
    // finishes here and the start-up then writes over it.
    (void)appCall.wait_for(std::chrono::milliseconds(250));
  };
  h.facade = facade;
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(facade->readSeen.load()) << "the start-up did not read the stored consent";
  appCall.get();

  EXPECT_TRUE(h.consent.isAnalyticsStorageDenied());
  EXPECT_FALSE(h.consent.isAdStorageDenied());
  EXPECT_EQ(h.consent.consentSource(), ZIVConsentSourceThirdParty);
  const std::optional<fnd::Dictionary> stored = analytics.consentSettings3P();
  ASSERT_TRUE(stored.has_value());
  const fnd::Value analyticsStorage = stored->get(fnd::Value(ZIVAnalyticsStorageConsentType));
  EXPECT_EQ(analyticsStorage.isString() ? analyticsStorage.asString() : "", ZIVConsentDenied);
  EXPECT_EQ(analytics.persistedConsentSource(), ZIVConsentSourceThirdParty);
}

}  // namespace
