/*
 * Exercises the ad exposure reporter through a sessions rig whose clock the tests move by hand
 * with Advance. Each test starts with the app active and the "Home"/"HomeView" screen viewed. It
 * then drives begins, ends, screen views, timer posts and resigns, and calls Drain so queued work
 * finishes before events are read back by name and log lines by code. Events accumulate across a
 * test, so counts are compared against earlier counts or indexed in order.
 */
#include "analytics/engine/sessions/ad_exposure_reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "analytics/engine/sessions/sessions_test_support.h"

namespace {

using sessions_test::IntParameter;
using sessions_test::kFirstInstanceID;
using sessions_test::SessionsRig;
using sessions_test::StringParameter;

// Sets the engagement interval to a day in milliseconds, so the timer is not expected to fire by
// itself in a test; tests post its notification themselves when they need a tick.
const std::pair<std::string, std::string> kNoTimerDuringTest{
    "measurement.session.event_user_engagement_interval", "86400000"};

class AdExposureReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.Open({kNoTimerDuringTest});
    rig_.Activate();
    rig_.ScreenView({{"screen_name", "Home"}, {"screen_class", "HomeView"}});
  }
  SessionsRig rig_;
};

TEST_F(AdExposureReporterTest, ExposureOfASecondOrMoreIsReported) {
  struct Case {
    double seconds;
    std::optional<int64_t> reported;
  };
  // 0.999 s is under the one-second floor, so nothing is reported; 1.0 s gives "_xt" 1000; 2.5 s
  // gives 2500. Each case also reports the overall exposure, because its one unit is the last to
  // end.
  for (const Case& c : {Case{0.999, std::nullopt}, Case{1.0, 1000}, Case{2.5, 2500}}) {
    SCOPED_TRACE(c.seconds);
    // Events from earlier cases stay recorded, so each case checks the growth from these counts.
    const size_t units = rig_.Events("_xu").size();
    const size_t overall = rig_.Events("_xa").size();
    // Clearing the log lets the 1009/1006 checks see only this case's lines.
    rig_.h.log().clear();
    rig_.ads->beginAdUnitExposure("banner");
    rig_.Advance(c.seconds);
    rig_.ads->endAdUnitExposure("banner");
    rig_.Drain();
    auto unitEvents = rig_.Events("_xu");
    auto overallEvents = rig_.Events("_xa");
    if (!c.reported) {
      EXPECT_EQ(unitEvents.size(), units);
      EXPECT_EQ(overallEvents.size(), overall);
      ExpectLogged(rig_.h.log(), 8, 1009,
                   "Ad unit exposure not logged. Exposure time was less than 1 sec");
      ExpectLogged(rig_.h.log(), 8, 1006,
                   "Ad exposure not logged. Exposure time was less than 1 sec");
      continue;
    }
    ASSERT_EQ(unitEvents.size(), units + 1);
    ASSERT_EQ(overallEvents.size(), overall + 1);
    const ZIVEvent& unit = *unitEvents.back();
    EXPECT_EQ(unit.origin(), "am");
    EXPECT_EQ(StringParameter(unit, "_ai"), "banner");
    EXPECT_EQ(IntParameter(unit, "_xt"), *c.reported);
    EXPECT_EQ(StringParameter(unit, "_sn"), "Home");
    // The Home screen from SetUp carries kFirstInstanceID + 1.
    EXPECT_EQ(IntParameter(unit, "_si"), kFirstInstanceID + 1);
    const ZIVEvent& all = *overallEvents.back();
    EXPECT_EQ(all.origin(), "am");
    EXPECT_EQ(IntParameter(all, "_xt"), *c.reported);
    // The overall event names no unit but carries the same screen parameters as the unit event.
    EXPECT_EQ(all.parameters().count("_ai"), 0u);
    EXPECT_EQ(StringParameter(all, "_sc"), "HomeView");
  }
}

// Two begins need two ends. The first end only lowers the count to 1 and reports nothing. The
// second end reports the whole 2 s span, because no time passes between the two ends.
TEST_F(AdExposureReporterTest, AUnitStaysOpenUntilAsManyEndsAsBegins) {
  rig_.ads->beginAdUnitExposure("A");
  rig_.ads->beginAdUnitExposure("A");
  rig_.Advance(2);
  rig_.ads->endAdUnitExposure("A");
  rig_.Drain();
  EXPECT_EQ(rig_.ads->adUnitCount("A"), 1);
  EXPECT_TRUE(rig_.Events("_xu").empty());
  rig_.ads->endAdUnitExposure("A");
  rig_.Drain();
  EXPECT_EQ(rig_.ads->adUnitCount("A"), 0);
  ASSERT_EQ(rig_.Events("_xu").size(), 1u);
  EXPECT_EQ(IntParameter(*rig_.Events("_xu")[0], "_xt"), 2000);
  EXPECT_EQ(rig_.Events("_xa").size(), 1u);
}

// At the limit only a new ID is refused; another begin of an open ID still counts, so its ends
// balance.
TEST_F(AdExposureReporterTest, LimitRefusesOnlyNewIDs) {
  // Fills the table to its limit of 100 distinct IDs.
  for (int i = 0; i < 100; ++i) rig_.ads->beginAdUnitExposure("unit" + std::to_string(i));
  rig_.ads->beginAdUnitExposure("unit100");
  rig_.ads->beginAdUnitExposure("unit7");
  EXPECT_EQ(rig_.ads->openAdUnitCount(), 100u);
  EXPECT_EQ(rig_.ads->adUnitCount("unit100"), 0);
  EXPECT_EQ(rig_.ads->adUnitCount("unit7"), 2);
  // Only the begin of "unit100" is refused. The begin of "unit7" goes to an open ID.
  auto refused = rig_.h.log().withCode(1002);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, "Reached limit on ad units. Ignoring ad unit with ID");
  rig_.Advance(1);
  // One end against two begins leaves "unit7" open, so no "_xu" appears even though a second has
  // passed.
  rig_.ads->endAdUnitExposure("unit7");
  rig_.Drain();
  EXPECT_EQ(rig_.ads->adUnitCount("unit7"), 1);
  EXPECT_TRUE(rig_.Events("_xu").empty());
}

// Each misuse is logged at level 5 and changes nothing. An end for an ID never begun logs 1004,
// and empty IDs log 1000 for a begin and 1003 for an end.
TEST_F(AdExposureReporterTest, UnknownOrEmptyIDsAreLogged) {
  rig_.ads->endAdUnitExposure("never-begun");
  rig_.ads->beginAdUnitExposure("");
  rig_.ads->endAdUnitExposure("");
  ExpectLogged(rig_.h.log(), 5, 1004, "Unknown ad unit. Ignoring ad unit with ID");
  ExpectLogged(rig_.h.log(), 5, 1000,
               "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
  ExpectLogged(rig_.h.log(), 5, 1003,
               "Ignoring call to end ad unit exposure. Received empty ad unit ID");
}

// The screen change cuts the open piece at 2 s and reports it with the screen left ("Home"),
// together with an overall "_xa". The piece then restarts, so the later end reports only the 3 s
// spent on "Cart".
TEST_F(AdExposureReporterTest, ScreenChangeReportsOpenUnitsWithTheScreenLeftAndRestarts) {
  rig_.ads->beginAdUnitExposure("banner");
  rig_.Advance(2);
  rig_.ScreenView({{"screen_name", "Cart"}, {"screen_class", "CartView"}});
  auto units = rig_.Events("_xu");
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(IntParameter(*units[0], "_xt"), 2000);
  EXPECT_EQ(StringParameter(*units[0], "_sn"), "Home");
  EXPECT_EQ(rig_.Events("_xa").size(), 1u);
  rig_.Advance(3);
  rig_.ads->endAdUnitExposure("banner");
  rig_.Drain();
  units = rig_.Events("_xu");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(IntParameter(*units[1], "_xt"), 3000);
  EXPECT_EQ(StringParameter(*units[1], "_sn"), "Cart");
}

// Screen changes (the screen reporter's queue calling into the ad reporter) racing with engagement
// timer ticks (the ad reporter reading the current screen) while units are open must all finish.
TEST_F(AdExposureReporterTest, ScreenChangesWithOpenUnitsCompleteWhileTimerTicks) {
  // Completion is shown by join and Drain returning. The last screen wins, and both units stay
  // open because cutting pieces never ends a unit.
  rig_.ads->beginAdUnitExposure("banner");
  rig_.ads->beginAdUnitExposure("video");
  std::thread ticks([&] {
    for (int i = 0; i < 50; ++i) rig_.h.center.post(kZIVSessionReporterEngagementTimerDidFire);
  });
  for (int i = 0; i < 50; ++i) {
    rig_.analytics->logEventWithName(
        "screen_view",
        fnd::Dictionary{{"screen_name", "S" + std::to_string(i)}, {"screen_class", "View"}});
  }
  ticks.join();
  rig_.Drain();
  EXPECT_EQ(rig_.screen->currentScreen()->name(), "S49");
  EXPECT_EQ(rig_.ads->openAdUnitCount(), 2u);
}

// The timer tick reports 4 s and restarts the piece. The resign then reports only the 1.5 s since
// the tick.
TEST_F(AdExposureReporterTest, EngagementTimerAndResignReportOpenExposures) {
  rig_.ads->beginAdUnitExposure("banner");
  rig_.Advance(4);
  rig_.h.center.post(kZIVSessionReporterEngagementTimerDidFire);
  rig_.Drain();
  ASSERT_EQ(rig_.Events("_xu").size(), 1u);
  EXPECT_EQ(IntParameter(*rig_.Events("_xu")[0], "_xt"), 4000);
  EXPECT_EQ(StringParameter(*rig_.Events("_xu")[0], "_sn"), "Home");
  rig_.Advance(1.5);
  rig_.ResignActive();
  ASSERT_EQ(rig_.Events("_xu").size(), 2u);
  EXPECT_EQ(IntParameter(*rig_.Events("_xu")[1], "_xt"), 1500);
  // Becoming active again restarts the pieces at the activation.
  rig_.Advance(100);
  // The 100 s spent inactive are not counted: activation restarts the piece, so the end 2 s later
  // reports 2000.
  rig_.Activate();
  rig_.Advance(2);
  rig_.ads->endAdUnitExposure("banner");
  rig_.Drain();
  ASSERT_EQ(rig_.Events("_xu").size(), 3u);
  EXPECT_EQ(IntParameter(*rig_.Events("_xu")[2], "_xt"), 2000);
}

// With reporting off, begins and ends still balance the count to 0. Only the reports are dropped,
// with 1007 for the unit and 1005 for the overall exposure.
TEST_F(AdExposureReporterTest, DisabledReportingStillCountsBeginsAndEnds) {
  rig_.ads->setReportingEnabled(false);
  rig_.ads->beginAdUnitExposure("banner");
  rig_.Advance(5);
  rig_.ads->endAdUnitExposure("banner");
  rig_.Drain();
  EXPECT_TRUE(rig_.Events("_xu").empty());
  EXPECT_TRUE(rig_.Events("_xa").empty());
  EXPECT_EQ(rig_.ads->openAdUnitCount(), 0u);
  ExpectLogged(rig_.h.log(), 5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
  ExpectLogged(rig_.h.log(), 5, 1005, "Ad exposure not logged. Reporting is disabled.");
}

}  // namespace
