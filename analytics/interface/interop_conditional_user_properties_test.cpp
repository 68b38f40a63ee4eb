/*
 * Checks that conditional user property requests made through the interop connector reach a
 * controller over a fake engine, by way of the interop control the connector is given. SetUp
 * builds the engine and its worker, the controller, a facade and public interface of the test's
 * own, and finally the connector over all of them. Drain() is the point where queued controller
 * work is known to have run, so each assertion on the database or on written events comes after a
 * Drain(). TearDown releases everything in reverse order and checks that the process's installed
 * components are the same as before the test.
 */
#include "analytics/interface/interop_conditional_user_properties.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "analytics/audiences/audiences_test_support.h"
#include "analytics/audiences/cup_test_support.h"
#include "analytics/engine/core/measurement_components.h"
#include "analytics/interface/azodavevu.h"
#include "analytics/interface/facade_test_support.h"
#include "analytics/interface/interop_connector.h"

namespace {

using audience_test::AudienceTestBase;
using audience_test::FakeEngine;

// The kind of each component installed for the process's engines.
std::vector<std::string> InstalledComponentKinds() {
  // The dynamic type name of each installed component is read through a reference, so replacing
  // any one of them shows up as a changed entry in the returned list.
  const ZIVMeasurementComponents installed = ZIVMeasurementInstalledComponents();
  const ZIVMeasurementFacade& facade = *installed.facade;
  const ZIVMeasurementUploader& uploader = *installed.uploader;
  const ZIVMeasurementAudiences& audiences = *installed.audiences;
  const ZIVMeasurementAttribution& attribution = *installed.attribution;
  const ZIVMeasurementSessions& sessions = *installed.sessions;
  return {typeid(facade).name(), typeid(uploader).name(), typeid(audiences).name(),
          typeid(attribution).name(), typeid(sessions).name()};
}

// The interop connector's requests, as another library makes them, through the control to a
// controller over a test engine.
class InteropConditionalUserPropertiesTest : public AudienceTestBase {
 protected:
  void SetUp() override {
    // Taken before the base SetUp, so anything the setup below installs for the process shows up
    // as a difference in TearDown.
    installedBefore_ = InstalledComponentKinds();
    AudienceTestBase::SetUp();
    engine_ = std::make_shared<FakeEngine>();
    engine_->db = database_;
    // The controller's work runs on this worker, on the test clock; Drain() synchronises with it.
    engine_->worker = std::make_shared<ZIVScheduler>("cup.interop.worker", nullptr, clock_);
    // The engine getter captures its own reference to engine_, so the controller reaches the same
    // fake engine the test inspects.
    controller_ = ZIVConditionalUserPropertyController::create(
        {[engine = engine_] { return engine; }, clock_});
    engine_->owner = controller_;
    DEVAzodavevuConnectorEnvironment environment;
    // Giving the connector an explicit control means control() returns it, never the installed
    // control or the shared controller's.
    environment.conditionalUserProperties =
        std::make_shared<ZIVConditionalUserPropertyInteropControl>(controller_);
    environment.clock = clock_;
    // A facade and public interface of the test's own: the process's would install the engine's
    // components for every later engine of the process.
    ZIVAnalytics::Environment facadeEnvironment;
    facadeEnvironment.clock = clock_;
    facadeEnvironment.suiteName = "test.interop.suite";
    facadeEnvironment.consent = &consent_;
    facadeEnvironment.engine = std::make_shared<FakeAnalyticsEngine>();
    facadeEnvironment.classes = &classes_;
    facadeEnvironment.notificationCenter = &center_;
    facadeEnvironment.identity = [] { return std::shared_ptr<ZIVIdentity>(); };
    facadeEnvironment.identifiers = &identifiers_;
    facadeEnvironment.persistedConfig = [config = config_] { return config; };
    analytics_ = std::make_unique<ZIVAnalytics>(std::move(facadeEnvironment));
    DEVAzodavevu::Environment interfaceEnvironment;
    interfaceEnvironment.analytics = analytics_.get();
    interfaceEnvironment.isDefaultAppConfigured = [] { return true; };
    interfaceEnvironment.classes = &classes_;
    interfaceEnvironment.notificationCenter = &center_;
    interface_ = std::make_unique<DEVAzodavevu>(std::move(interfaceEnvironment));
    // Without this the connector constructor would fall back to the process's shared interface.
    environment.analytics = interface_.get();
    connector_ = DEVAzodavevuConnector::create(std::move(environment));
  }
  void TearDown() override {
    // Drained first so no controller work is still queued when the connector and engine are
    // released.
    Drain();
    connector_.reset();
    interface_.reset();
    // An empty synchronous block returns only once the facade's queue reaches it, so the facade
    // has finished its queued work before it is destroyed.
    if (analytics_) analytics_->queue()->sync([] {});
    analytics_.reset();
    AudienceTestBase::TearDown();
    // Nothing of this test stays installed for the engines of later tests in the process.
    EXPECT_EQ(InstalledComponentKinds(), installedBefore_);
  }
  void Drain() {
    // An empty synchronous block on the worker returns once the worker reaches it, so work queued
    // ahead of it has been done.
    engine_->worker->dispatchSyncOnWorkerQueueBlockID("test", [] {});
  }

  std::vector<std::string> installedBefore_;
  ZIVConsentSettingsUtil consent_;
  ZIVRuntimeClassRegistry classes_;
  fnd::NotificationCenter center_;
  ZIVIdentifiers identifiers_;
  std::unique_ptr<ZIVAnalytics> analytics_;
  std::unique_ptr<DEVAzodavevu> interface_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<ZIVConditionalUserPropertyController> controller_;
  std::shared_ptr<DEVAzodavevuConnector> connector_;
};

TEST_F(InteropConditionalUserPropertiesTest, SetQueryAndClearThroughTheConnector) {
  // With an empty triggerEventName the test expects the property to be active at once, its value
  // stored as the user attribute "promo", and triggeredEvent written as the only event.
  connector_->setConditionalUserProperty(fnd::Dictionary{
      {"name", "promo"},
      {"origin", "fcm"},
      {"value", "spring"},
      {"triggerEventName", ""},
      {"triggerTimeout", 60.0},
      {"timeToLive", 3600.0},
      {"triggeredEvent", fnd::Dictionary{{"origin", "fcm"}, {"name", "_cup_on"}}},
  });
  Drain();
  auto record = database_->conditionalUserPropertyWithName("promo");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->active);
  EXPECT_EQ(database_->userAttributeWithName("promo")->value()->stringValue(), "spring");
  ASSERT_EQ(engine_->written.size(), 1u);
  EXPECT_EQ(engine_->written[0].name, "_cup_on");

  // Origin "fcm" and prefix "pro" match "promo"; each entry carries only the name and the string
  // value.
  auto listed = connector_->conditionalUserProperties("fcm", "pro");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].get("name").asString(), "promo");
  EXPECT_EQ(listed[0].get("value").asString(), "spring");

  // The first argument is not used: the property cleared is "promo", the first key of the clear
  // event's parameters, and "_cup_off" becomes the second written event.
  connector_->clearConditionalUserProperty("ignored", "fcm", "_cup_off",
                                           fnd::Dictionary{{"promo", "spring"}});
  Drain();
  EXPECT_EQ(database_->conditionalUserPropertyWithName("promo"), nullptr);
  EXPECT_EQ(database_->userAttributeWithName("promo"), nullptr);
  ASSERT_EQ(engine_->written.size(), 2u);
  EXPECT_EQ(engine_->written[1].name, "_cup_off");
}

}  // namespace
