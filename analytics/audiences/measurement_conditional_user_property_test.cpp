// Conditional user properties over a running engine: the controller reaches the engine through
// its adapter, the engine's pipeline hands each event to the controller, and a trigger event sets
// the property and stores the triggered event.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "analytics/audiences/conditional_user_property_controller.h"
#include "analytics/audiences/measurement_audiences.h"
#include "analytics/engine/core/measurement_test_support.h"

namespace {

using measurement_test::EngineHarness;

TEST(MeasurementConditionalUserPropertyTest, ATriggerEventSetsThePropertyThroughTheEngine) {
  EngineHarness h;
  std::shared_ptr<ZIVConditionalUserPropertyEngine> adapter;
  std::shared_ptr<ZIVConditionalUserPropertyController> controller;
  // The maker runs when the harness opens its engine, so adapter, controller and component are all
  // built around that engine and written to the locals captured by reference.
  h.componentMaker = [&](const std::shared_ptr<ZIVMeasurement>& engine) {
    adapter = ZIVConditionalUserPropertyEngineForMeasurement(engine);
    ZIVConditionalUserPropertyController::Environment environment;
    // The provider reads `adapter` at each call, so the controller always sees the adapter
    // assigned just above.
    environment.engine = [&adapter] { return adapter; };
    // The no-op deleter lets the controller share the harness's clock without owning it, so
    // advancing h.clock() also moves the controller's time.
    environment.clock = std::shared_ptr<dispatch::Clock>(&h.clock(), [](dispatch::Clock*) {});
    controller = ZIVConditionalUserPropertyController::create(environment);
    ZIVMeasurementComponents components;
    components.audiences = std::make_shared<ZIVAudiencesMeasurementComponent>(
        [weak = std::weak_ptr<ZIVMeasurement>(engine)] {
          auto e = weak.lock();
          return e ? e->settingsOrDefaults() : nullptr;
        },
        controller);
    return components;
  };
  h.Open();
  ASSERT_TRUE(controller);

  auto property = std::make_shared<ZIVConditionalUserProperty>();
  property->origin = "fiam";
  property->value = ZIVValue::initWithString(std::string("spring"));
  property->triggerEventName = "purchase";
  property->triggerTimeout = 3600;
  property->timeToLive = 86400;
  property->triggeredEvent =
      ZIVEvent::initWithOrigin("fiam", false, "_cup_t", h.Now(), 0, fnd::Dictionary{});
  controller->setConditionalUserProperty(property, "campaign");
  h.Drain();
  // Drain runs the queued work first, so the absence is checked after the controller has handled
  // the property.
  EXPECT_EQ(h.UserProperty("campaign"), nullptr);  // Waits for its trigger.

  // Sixty seconds is well inside the 3600-second trigger timeout, so the property is still waiting
  // for its trigger.
  h.clock().advance(60);
  // An event whose name differs from triggerEventName leaves the property unset.
  h.Log("level_up");
  EXPECT_EQ(h.UserProperty("campaign"), nullptr);
  // The purchase matches triggerEventName. It sets the property with the given origin and value,
  // and it writes both itself and the triggered event "_cup_t" to the raw events.
  h.Log("purchase", {{"currency", "EUR"}, {"value", 2.5}});
  auto set = h.UserProperty("campaign");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->origin(), "fiam");
  EXPECT_EQ(set->value()->stringValue(), "spring");
  auto names = h.RawEventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "_cup_t"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "purchase"), names.end());
}

}  // namespace
