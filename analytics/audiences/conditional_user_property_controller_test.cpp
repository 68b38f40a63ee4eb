/*
 * Exercises ZIVConditionalUserPropertyController end to end against the fixture's database and a
 * FakeEngine that feeds every event it writes back into the controller, as the pipeline's stage
 * does. SetUp builds the engine and a worker scheduler that share the base fixture's database and
 * clock. It then creates the controller with a provider returning that engine, and only then links
 * the engine back to it. Each test calls the controller or logs an event, waits for the worker
 * with Drain, and then reads records and user properties straight from the database. It also
 * compares the events the engine recorded, moving the shared clock forward to cross timeouts and
 * lifetimes.
 */
#include "analytics/audiences/conditional_user_property_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>

#include "analytics/audiences/audiences_test_support.h"
#include "analytics/audiences/conditional_user_property_validation.h"
#include "analytics/audiences/cup_test_support.h"
#include "analytics/event_model/event.h"
#include "analytics/foundation/scheduler.h"

namespace {

using audience_test::AudienceTestBase;
using audience_test::FakeEngine;

ZIVValuePtr Str(const char* text) { return ZIVValue::initWithString(std::string(text)); }

// The timestamp is fixed at 1, so the written entries of events logged by the test show 1 whatever
// the clock says. Events the controller writes carry its own origin and time instead.
std::shared_ptr<ZIVEvent> Event(const std::string& name, ZIVEvent::Parameters parameters = {}) {
  return ZIVEvent::initWithOrigin("app", false, name, 1, 0, parameters);
}

class ConditionalUserPropertyTest : public AudienceTestBase {
 protected:
  void SetUp() override {
    AudienceTestBase::SetUp();
    engine_ = std::make_shared<FakeEngine>();
    engine_->db = database_;
    // The worker runs on the same clock_ the controller is given, so clock_->advance moves the
    // time seen in every block it runs.
    engine_->worker = std::make_shared<ZIVScheduler>("cup.test.worker", nullptr, clock_);
    // The controller reaches the engine only through this provider; the lambda holds a strong
    // reference, so the engine lives at least as long as the controller.
    controller_ = ZIVConditionalUserPropertyController::create(
        {[engine = engine_] { return engine; }, clock_});
    // Set after create, since the controller must exist first; the weak pointer lets written
    // events go back to the controller without the engine keeping it alive.
    engine_->owner = controller_;
  }
  void TearDown() override {
    // Lets any block still queued on the worker run before the base fixture is torn down.
    Drain();
    AudienceTestBase::TearDown();
  }

  // The dispatch is synchronous, so this returns only after the block has finished, and assertions
  // inside the block report within the calling test.
  void OnWorker(const std::function<void()>& block) {
    engine_->worker->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  void Drain() {
    // An empty synchronous block: returning from it means the worker has reached it, which the
    // tests rely on after controller calls that finish on the worker before they read the
    // database.
    OnWorker([] {});
  }

  // A request as the interop connector makes it.
  std::shared_ptr<ZIVConditionalUserProperty> Request(const char* value, const std::string& trigger,
                                                      double timeout = 60, double ttl = 3600) {
    auto p = std::make_shared<ZIVConditionalUserProperty>();
    p->origin = "fcm";
    // A null value leaves value unset, which the controller treats as a removal.
    if (value) p->value = Str(value);
    p->triggerEventName = trigger;
    p->triggerTimeout = timeout;
    p->timeToLive = ttl;
    // These are the events the controller writes on triggering, timing out and expiring; the tests
    // see them under the record's origin and the current time.
    p->triggeredEvent = Event("_cup_triggered", {{"p", Str("1")}});
    p->timedOutEvent = Event("_cup_timed_out");
    p->expiredEvent = Event("_cup_expired");
    return p;
  }
  void Set(const std::shared_ptr<ZIVConditionalUserProperty>& p, const std::string& name) {
    controller_->setConditionalUserProperty(p, name);
    // Waits because the set is carried out on the worker.
    Drain();
  }
  // Logs an event through the pipeline's stage.
  void LogEvent(const std::string& name) {
    // Capturing name by reference works because the dispatch is synchronous; the engine records
    // the event, hands it to the controller and recursively writes whatever that returns.
    OnWorker([&] { engine_->writeEventOnWorkerQueue(Event(name)); });
  }
  std::shared_ptr<ZIVConditionalUserProperty> Record(const std::string& name) {
    // Reads the database directly, bypassing the controller, so assertions see exactly what was
    // stored.
    return database_->conditionalUserPropertyWithName(name);
  }
  std::shared_ptr<ZIVUserAttribute> Property(const std::string& name) {
    return database_->userAttributeWithName(name);
  }

  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<ZIVConditionalUserPropertyController> controller_;
};

using Written = FakeEngine::Written;

TEST_F(ConditionalUserPropertyTest, ValidityOfIntervals) {
  struct Case {
    double timeout;
    double ttl;
    bool valid;
    int64_t code;
  };
  // Each case sits on one side of a bound: 15552000 and 0.001 pass, while 15552000.5 and 0.0009
  // fail. Zero fails as a timeout, and NaN fails as a time to live because every comparison with
  // it is false. Only one interval is bad per case, so each failing case logs exactly one code.
  const Case cases[] = {
      {15552000, 0.001, true, 0}, {15552000.5, 1, false, 11000}, {0, 1, false, 11000},
      {0.0009, 1, false, 11000},  {1, 15552001, false, 11001},   {1, NAN, false, 11001},
  };
  for (const Case& c : cases) {
    // Cleared per case so the expected code is counted exactly once.
    sharedLog_.clear();
    auto p = Request("v", "", c.timeout, c.ttl);
    p->name = "prop";
    EXPECT_EQ(ZIVIsValidConditionalUserProperty(*p), c.valid) << c.timeout << " " << c.ttl;
    if (c.code) {
      EXPECT_EQ(sharedLog_.withCode(c.code).size(), 1u);
    }
  }
  // A timeout of 0 is refused even without a trigger event; no value is a valid removal.
  auto removal = Request(nullptr, "", 1, 1);
  removal->name = "prop";
  EXPECT_TRUE(ZIVIsValidConditionalUserProperty(*removal));
  auto badName = Request("v", "", 1, 1);
  // 27 characters; the name is checked before either interval, so the intervals play no part here.
  badName->name = "a_name_longer_than_24_chars";
  EXPECT_FALSE(ZIVIsValidConditionalUserProperty(*badName));
}

TEST_F(ConditionalUserPropertyTest, EmptyTriggerActivatesAtOnce) {
  Set(Request("gold", ""), "tier");
  auto record = Record("tier");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->active);
  EXPECT_EQ(record->creationTimestamp, kNow);
  EXPECT_EQ(record->triggeredTimestamp, kNow);
  auto property = Property("tier");
  ASSERT_NE(property, nullptr);
  EXPECT_EQ(property->value()->stringValue(), "gold");
  EXPECT_EQ(property->lastSetTimestamp(), kNow);
  EXPECT_EQ(property->origin(), "fcm");
  // The triggered event was built with origin "app" and timestamp 1 but is written unfiltered with
  // the record's origin "fcm" and the current time kNow.
  EXPECT_EQ(engine_->written, (std::vector<Written>{{"_cup_triggered", "fcm", kNow, false}}));

  // Setting it again keeps its trigger time and logs no second triggered event.
  clock_->advance(100);
  auto again = Request("platinum", "");
  Set(again, "tier");
  record = Record("tier");
  EXPECT_TRUE(record->active);
  EXPECT_EQ(record->triggeredTimestamp, kNow);
  EXPECT_EQ(record->creationTimestamp, kNow);
  // The new value replaces the stored one while both timestamps stay at kNow, although the clock
  // now reads kNow + 100.
  EXPECT_EQ(record->value->stringValue(), "platinum");
  EXPECT_EQ(engine_->written.size(), 1u);
}

TEST_F(ConditionalUserPropertyTest, TriggerWithinTimeoutActivatesAndItsEventIsProcessedToo) {
  Set(Request("a", "level_up"), "first");
  // This request waits for the name of the first request's triggered event, so the chain between
  // them can be checked.
  Set(Request("b", "_cup_triggered"), "second");
  EXPECT_FALSE(Record("first")->active);
  EXPECT_EQ(Property("first"), nullptr);
  clock_->advance(30);
  // 30 seconds after creation, inside the default 60-second timeout.
  LogEvent("level_up");
  EXPECT_TRUE(Record("first")->active);
  EXPECT_EQ(Record("first")->triggeredTimestamp, kNow + 30);
  EXPECT_EQ(Property("first")->value()->stringValue(), "a");
  // The triggered event of "first" triggered "second".
  EXPECT_TRUE(Record("second")->active);
  // The order follows the engine's recursion. level_up is recorded before it is processed, then
  // the first triggered event is recorded, which is itself processed and yields the second. Both
  // controller events carry kNow + 30.
  EXPECT_EQ(engine_->written, (std::vector<Written>{{"level_up", "app", 1, false},
                                                    {"_cup_triggered", "fcm", kNow + 30, false},
                                                    {"_cup_triggered", "fcm", kNow + 30, false}}));
}

TEST_F(ConditionalUserPropertyTest, LateTriggerWritesTheTimedOutEventInstead) {
  Set(Request("a", "level_up", 60), "prop");
  // 61 seconds after creation is one past the 60-second timeout, so the trigger below arrives
  // late.
  clock_->advance(61);
  LogEvent("level_up");
  EXPECT_EQ(Record("prop"), nullptr);
  EXPECT_EQ(Property("prop"), nullptr);
  EXPECT_EQ(engine_->written, (std::vector<Written>{{"level_up", "app", 1, false},
                                                    {"_cup_timed_out", "fcm", kNow + 61, true}}));
}

TEST_F(ConditionalUserPropertyTest, ActivePropertyExpiresAtTheNextEventAfterItsTimeToLive) {
  // Activated at once at kNow, with a 100-second time to live.
  Set(Request("a", "", 60, 100), "prop");
  clock_->advance(100);
  // At kNow + 100 the property survives, so it expires only once an event arrives after its
  // lifetime, not when the lifetime ends.
  LogEvent("tick");
  EXPECT_NE(Property("prop"), nullptr);
  clock_->advance(1);
  // At kNow + 101 this tick removes record and user property and writes the expired event as
  // filtered.
  LogEvent("tick");
  EXPECT_EQ(Record("prop"), nullptr);
  EXPECT_EQ(Property("prop"), nullptr);
  EXPECT_EQ(engine_->written.back(), (Written{"_cup_expired", "fcm", kNow + 101, true}));
}

TEST_F(ConditionalUserPropertyTest, PublicPurchaseNameTriggersTheInternalOne) {
  // Waits for the internal name while the test logs the public one.
  Set(Request("buyer", "_iap"), "prop");
  LogEvent("in_app_purchase");
  EXPECT_TRUE(Record("prop")->active);
  EXPECT_EQ(Property("prop")->value()->stringValue(), "buyer");
}

// A logged "in_app_purchase" triggers the properties waiting for that very name; only when none
// waits for it are those waiting for its internal name triggered.
TEST_F(ConditionalUserPropertyTest, APublicPurchaseTriggersItsOwnWaitersFirst) {
  Set(Request("public", "in_app_purchase"), "by_public");
  Set(Request("internal", "_iap"), "by_internal");
  LogEvent("in_app_purchase");
  EXPECT_TRUE(Record("by_public")->active);
  ASSERT_NE(Property("by_public"), nullptr);
  EXPECT_EQ(Property("by_public")->value()->stringValue(), "public");
  EXPECT_FALSE(Record("by_internal")->active);
  EXPECT_EQ(Property("by_internal"), nullptr);
  // The first purchase activated by_public, so none waits for the public name any more and this
  // one reaches the internal waiters.
  LogEvent("in_app_purchase");
  EXPECT_TRUE(Record("by_internal")->active);
  ASSERT_NE(Property("by_internal"), nullptr);
  EXPECT_EQ(Property("by_internal")->value()->stringValue(), "internal");
}

TEST_F(ConditionalUserPropertyTest, ClearRemovesPropertyAndWritesTheClearEvent) {
  Set(Request("a", ""), "prop");
  engine_->written.clear();
  // Built with origin "fiam" and timestamp 5; both are replaced when the event is written.
  auto clearEvent = ZIVEvent::initWithOrigin("fiam", false, "_cup_cleared", 5, 0,
                                             ZIVEvent::Parameters{{"prop", Str("a")}});
  clock_->advance(10);
  controller_->clearConditionalUserPropertyWithClearEvent(clearEvent, fnd::Value("prop"));
  Drain();
  EXPECT_EQ(Record("prop"), nullptr);
  EXPECT_EQ(Property("prop"), nullptr);
  // The event carries the stored record's origin and the time of the removal.
  EXPECT_EQ(engine_->written, (std::vector<Written>{{"_cup_cleared", "fcm", kNow + 10, false}}));

  // Clearing an unknown name logs and writes nothing.
  engine_->written.clear();
  sharedLog_.clear();
  controller_->clearConditionalUserPropertyWithClearEvent(clearEvent, fnd::Value("unknown"));
  Drain();
  ExpectLogged(sharedLog_, 4, 11018,
               "Cannot remove nonexistent conditional user property. Name, origin");
  EXPECT_TRUE(engine_->written.empty());
  // A set without a value is a removal too.
  Set(Request("a", ""), "other");
  Set(Request(nullptr, ""), "other");
  EXPECT_EQ(Record("other"), nullptr);
}

TEST_F(ConditionalUserPropertyTest, FailedStoreRollsBackTheUserProperty) {
  // Fill the table to its limit, so that the record of a new name cannot be stored.
  OnWorker([&] {
    // ASSERT_TRUE stops the test unless the transaction reports success, since the rest relies on
    // a full table.
    ASSERT_TRUE(database_->performTransaction([&] {
      for (int i = 0; i < ZIVDatabaseConditionalUserPropertyMaxCount; ++i) {
        auto p = Request("v", "never");
        p->name = "p" + std::to_string(i);
        if (!database_->updateConditionalUserProperty(*p)) return false;
      }
      return true;
    }));
  });
  // The record cannot be stored, so the set logs 11014, leaves no user property behind and writes
  // no triggered event.
  Set(Request("gold", ""), "tier");
  EXPECT_EQ(sharedLog_.withCode(11014).size(), 1u);
  EXPECT_EQ(Record("tier"), nullptr);
  EXPECT_EQ(Property("tier"), nullptr);
  EXPECT_TRUE(engine_->written.empty());
}

TEST_F(ConditionalUserPropertyTest, DisabledEngineDropsRequests) {
  // With the engine disabled, a set logs 11007 and stores nothing, and a query logs 11005 and
  // answers nullopt rather than an empty list.
  engine_->enabled = false;
  Set(Request("a", ""), "prop");
  EXPECT_EQ(Record("prop"), nullptr);
  EXPECT_EQ(sharedLog_.withCode(11007).size(), 1u);
  EXPECT_EQ(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value(), fnd::Value()),
            std::nullopt);
  EXPECT_EQ(sharedLog_.withCode(11005).size(), 1u);
}

TEST_F(ConditionalUserPropertyTest, QueriesByPrefixAndOrigin) {
  // All three wait for "x", which is never logged, so they stay stored and inactive.
  Set(Request("a", "x"), "promo_one");
  Set(Request("b", "x"), "promo_two");
  Set(Request("c", "x"), "other");
  // A nullopt answer becomes an empty set, so failed queries compare as empty.
  auto names =
      [](const std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>& r) {
        std::set<std::string> out;
        if (r) {
          for (const auto& p : *r) out.insert(p->name);
        }
        return out;
      };
  // Prefix and origin match regardless of case: "PROMO" and "FCM" select both promo names, whose
  // origin is "fcm".
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value("PROMO"),
                                                                       fnd::Value("FCM"))),
            (std::set<std::string>{"promo_one", "promo_two"}));
  // Empty values apply no filter and return all three.
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value(), fnd::Value())),
            (std::set<std::string>{"promo_one", "promo_two", "other"}));
  EXPECT_TRUE(
      names(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value(), fnd::Value("fiam")))
          .empty());
  // A prefix that is not a string fails the query with 11003; an origin that is not a string fails
  // it with 11004.
  EXPECT_EQ(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value(3), fnd::Value()),
            std::nullopt);
  EXPECT_EQ(sharedLog_.withCode(11003).size(), 1u);
  EXPECT_EQ(controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value(), fnd::Value(true)),
            std::nullopt);
  EXPECT_EQ(sharedLog_.withCode(11004).size(), 1u);

  // Made on the worker queue itself, the query answers at once instead of waiting it out.
  std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>> inline_;
  OnWorker([&] {
    inline_ =
        controller_->conditionalUserPropertiesWithNamePrefix(fnd::Value("other"), fnd::Value());
  });
  EXPECT_EQ(names(inline_), std::set<std::string>{"other"});
}

TEST_F(ConditionalUserPropertyTest, ProcessingFailureRollsBackAndWritesNothing) {
  // The record will have timed out, so processing level_up has to reach the table that is renamed
  // below.
  Set(Request("a", "level_up", 60), "prop");
  clock_->advance(61);
  engine_->written.clear();
  Exec("ALTER TABLE conditional_properties RENAME TO conditional_properties_gone");
  std::optional<ZIVConditionalUserPropertyController::Events> result;
  OnWorker([&] { result = controller_->processEventOnWorkerQueue(Event("level_up")); });
  // A failed pass answers nullopt, logs 10001 and writes none of the events it would have
  // produced.
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(sharedLog_.withCode(10001).size(), 1u);
  EXPECT_TRUE(engine_->written.empty());
  // A null event is refused with code 10000.
  OnWorker([&] { result = controller_->processEventOnWorkerQueue(nullptr); });
  EXPECT_EQ(sharedLog_.withCode(10000).size(), 1u);
}

}  // namespace
