/*
 * Runs the session reporter inside the rig's real engine, facade and screen reporter, driving it
 * with notifications, screen views and a manual clock, and checks the stored raw events. Each test
 * opens a fresh rig, so session numbers start at 1 and the persisted settings start empty. Most
 * tests pass kNoTimerDuringTest so that engagement is reported only on resigning or a screen
 * change. The checks are on "_s", "_e" and the "_sid"/"_sno"/"_lte" user properties as the
 * database stores them, not on the reporter's return values.
 */
#include "analytics/engine/sessions/session_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "analytics/engine/sessions/sessions_test_support.h"
#include "analytics/engine/upload/bundler.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"

namespace {

using sessions_test::IntParameter;
using sessions_test::SessionsRig;

// An engagement interval (milliseconds, as the server sends it) long enough that the timer never
// fires within a test.
const std::pair<std::string, std::string> kNoTimerDuringTest{
    "measurement.session.event_user_engagement_interval", "86400000"};

// Gives -1 for an "_e" without "_et", so a missing parameter cannot pass as a real 0.
std::vector<int64_t> EngagementTimes(SessionsRig& rig) {
  std::vector<int64_t> out;
  for (const auto& e : rig.Events("_e")) out.push_back(IntParameter(*e, "_et").value_or(-1));
  return out;
}

// The cap is 3600 s: after 7200 s active the single "_e" logged on resigning carries 3600 × 1000 =
// 3600000 ms, and resigning leaves no timer armed.
TEST(SessionReporterTest, TwoHoursOfEngagementReportAnHour) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  const size_t before = rig.Events("_e").size();
  rig.Advance(7200);
  rig.ResignActive();
  std::vector<int64_t> times = EngagementTimes(rig);
  ASSERT_EQ(times.size(), before + 1);
  EXPECT_EQ(times.back(), 3600000);
  EXPECT_FALSE(rig.sessionReporter()->hasActiveEngagementTimer());
}

// The timeout counts from the last activity: the engagement reported when the application resigns
// moves it, so a long active stretch followed by a short absence keeps the session.
TEST(SessionReporterTest, ReturningAfterTheTimeoutStartsANewSession) {
  // With the default timeout these cases show the comparison is strict: away 1800 keeps the
  // session, 1801 starts one. In the 2000-then-60 case the total gap exceeds the timeout, but the
  // engagement reported on resigning set the last activity.
  struct Case {
    double active;  // Seconds active before resigning.
    double away;
    bool newSession;
  };
  for (const Case& c : {Case{0, 1801, true}, Case{0, 1799, false}, Case{0, 1800, false},
                        Case{2000, 60, false}, Case{2000, 1801, true}}) {
    // Each case builds its own rig, so the first "_s" is always session 1.
    SCOPED_TRACE(std::to_string(c.active) + " then away " + std::to_string(c.away));
    SessionsRig rig;
    rig.Open({kNoTimerDuringTest});
    rig.Activate();
    auto starts = rig.Events("_s");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(IntParameter(*starts[0], "_sno"), 1);
    // "_sid" is the start time in whole seconds, so it must equal the truncated clock time.
    EXPECT_EQ(IntParameter(*starts[0], "_sid"), static_cast<int64_t>(rig.h.Now()));

    rig.Advance(c.active);
    rig.ResignActive();
    rig.Advance(c.away);
    rig.Activate();
    starts = rig.Events("_s");
    if (!c.newSession) {
      EXPECT_EQ(starts.size(), 1u);
      EXPECT_EQ(rig.h.UserProperty("_sno")->value()->int64Value(), 1);
      continue;
    }
    ASSERT_EQ(starts.size(), 2u);
    const int64_t now = static_cast<int64_t>(rig.h.Now());
    EXPECT_EQ(IntParameter(*starts[1], "_sno"), 2);
    EXPECT_EQ(IntParameter(*starts[1], "_sid"), now);
    EXPECT_EQ(rig.h.UserProperty("_sno")->value()->int64Value(), 2);
    EXPECT_EQ(rig.h.UserProperty("_sid")->value()->int64Value(), now);
    EXPECT_EQ(rig.h.config().sessionNumber(), 2);
  }
}

// A timeout of 0 makes any gap above 0 expire the session, so 1 s away is enough for a second
// "_s".
TEST(SessionReporterTest, NegativeTimeoutIsLoggedAndEveryReturnStartsASession) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  // The facade refuses negative timeouts itself (25060); the engine passes them on.
  rig.h.engine->startupEvents().setSessionTimeoutInterval(-5);
  rig.Drain();
  ExpectLogged(rig.h.log(), 3, 33001,
               "Received negative timeout session duration. Setting to 0.0 instead.");
  EXPECT_EQ(rig.sessionReporter()->timeoutSessionInterval(), 0);
  // Not a number is refused the same way instead of disabling every timeout test.
  rig.h.engine->startupEvents().setSessionTimeoutInterval(std::nan(""));
  rig.Drain();
  // Each refused value logs 33001 once, so two refusals give two lines.
  EXPECT_EQ(rig.h.log().withCode(33001).size(), 2u);
  EXPECT_EQ(rig.sessionReporter()->timeoutSessionInterval(), 0);
  rig.ResignActive();
  rig.Advance(1);
  rig.Activate();
  EXPECT_EQ(rig.Events("_s").size(), 2u);
}

// 50000 s exceeds the timeout, so shouldStartNewSession is true, yet isSessionExpired answers
// false for an active application and leaves the last activity time above 0.
TEST(SessionReporterTest, AnActiveApplicationNeverExpiresItsSession) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  rig.Advance(50000);
  EXPECT_TRUE(rig.sessionReporter()->shouldStartNewSession());
  EXPECT_FALSE(rig.sessionReporter()->isSessionExpired());
  EXPECT_GT(rig.h.config().lastSessionActivityClockTime(), 0);
}

// 60000 ms is a 60 s interval: each Advance(60) fires the timer once, logs an "_e" of 60000 ms and
// re-arms it, so two advances give two events, two notifications and a timer still armed.
TEST(SessionReporterTest, EngagementTimerReportsPeriodicallyAndAnnouncesItself) {
  SessionsRig rig;
  rig.Open({{"measurement.session.event_user_engagement_interval", "60000"}});
  int announced = 0;
  fnd::NotificationCenter::Observer observer =
      rig.h.center.addObserver(kZIVSessionReporterEngagementTimerDidFire, nullptr,
                               [&](const fnd::Notification&) { ++announced; });
  rig.Activate();
  const size_t before = rig.Events("_e").size();
  rig.Advance(60);
  rig.Advance(60);
  std::vector<int64_t> times = EngagementTimes(rig);
  ASSERT_EQ(times.size(), before + 2);
  EXPECT_EQ(times[before], 60000);
  EXPECT_EQ(times[before + 1], 60000);
  EXPECT_EQ(announced, 2);
  EXPECT_TRUE(rig.sessionReporter()->hasActiveEngagementTimer());
}

// An interval of 0 (a value the server may send) must not become a timer that re-arms itself at
// once and floods "_e". Such a timer would keep the main queue busy for ever: the first time it
// fires, the application goes to the background, which ends the re-arming (an inactive
// application reports no engagement), so that the test fails instead of hanging.
TEST(SessionReporterTest, ZeroEngagementIntervalArmsNoTimer) {
  // Without a timer the 3 s of engagement are reported only on resigning, as 3000 ms.
  SessionsRig rig;
  rig.Open({{"measurement.session.event_user_engagement_interval", "0"}});
  int fired = 0;
  fnd::NotificationCenter::Observer observer = rig.h.center.addObserver(
      kZIVSessionReporterEngagementTimerDidFire, nullptr, [&](const fnd::Notification&) {
        if (++fired == 1) rig.screen->handleApplicationDidEnterBackground(fnd::Notification{});
      });
  rig.Activate();
  EXPECT_FALSE(rig.sessionReporter()->hasActiveEngagementTimer());
  const size_t before = rig.Events("_e").size();
  rig.Advance(3);
  ASSERT_EQ(fired, 0) << "the engagement timer fired";
  EXPECT_EQ(rig.Events("_e").size(), before);
  // runUntilIdle must run nothing, meaning no self-arming work is queued on the main queue.
  EXPECT_EQ(dispatch::RunLoop::main().runUntilIdle(), 0u);
  // Engagement is still reported when the application resigns.
  rig.ResignActive();
  std::vector<int64_t> times = EngagementTimes(rig);
  ASSERT_EQ(times.size(), before + 1);
  EXPECT_EQ(times.back(), 3000);
}

// Time on a screen under a second is not reported but carried: Home's 0.5 s adds to Cart's 2 s, so
// the "_e" logged when leaving Cart carries 2500 ms and Cart's parameters. The fixed random value
// makes Cart, the second screen, take instance ID 100 + 2.
TEST(SessionReporterTest, ScreenChangeReportsEngagementOfTheScreenLeftAfterASecond) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  rig.ScreenView({{"screen_name", "Home"}, {"screen_class", "HomeView"}});
  const size_t before = rig.Events("_e").size();
  rig.Advance(0.5);
  rig.ScreenView({{"screen_name", "Cart"}, {"screen_class", "CartView"}});
  EXPECT_EQ(rig.Events("_e").size(), before);
  rig.Advance(2);
  rig.ScreenView({{"screen_name", "Pay"}, {"screen_class", "PayView"}});
  auto engagements = rig.Events("_e");
  ASSERT_EQ(engagements.size(), before + 1);
  const ZIVEvent& e = *engagements.back();
  EXPECT_EQ(IntParameter(e, "_et"), 2500);
  EXPECT_EQ(sessions_test::StringParameter(e, "_sn"), "Cart");
  EXPECT_EQ(sessions_test::StringParameter(e, "_sc"), "CartView");
  EXPECT_EQ(IntParameter(e, "_si"), sessions_test::kFirstInstanceID + 2);
}

// With efficient reporting the engagement of the screen left is marked as already reported ("_fr");
// with redundant removal on as well, nothing is logged for it at all.
TEST(SessionReporterTest, ScreenChangeEngagementFollowsEfficientAndRedundantReporting) {
  // Redundant removal only drops the event when efficient reporting is also on; on its own it
  // changes nothing, and "_vs" is logged twice in all four cases.
  struct Case {
    const char* name;
    bool efficient, redundantRemoval;
    bool logged;
    std::optional<int64_t> alreadyReported;  // "_fr".
  };
  const Case cases[] = {
      {"plain", false, false, true, std::nullopt},
      {"efficient", true, false, true, 1},
      {"efficient, redundant removal", true, true, false, std::nullopt},
      {"redundant removal alone", false, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionsRig rig;
    rig.Open(
        {kNoTimerDuringTest,
         {"measurement.collection.efficient_engagement_reporting_enabled", c.efficient ? "1" : "0"},
         {"measurement.collection.redundant_engagement_removal_enabled",
          c.redundantRemoval ? "1" : "0"}});
    rig.Activate();
    rig.ScreenView({{"screen_name", "Home"}, {"screen_class", "HomeView"}});
    const size_t before = rig.Events("_e").size();
    rig.Advance(2);
    rig.ScreenView({{"screen_name", "Cart"}, {"screen_class", "CartView"}});
    auto engagements = rig.Events("_e");
    ASSERT_EQ(engagements.size(), before + (c.logged ? 1 : 0));
    EXPECT_EQ(rig.Events("_vs").size(), 2u);
    if (!c.logged) continue;
    EXPECT_EQ(sessions_test::StringParameter(*engagements.back(), "_sn"), "Home");
    EXPECT_EQ(IntParameter(*engagements.back(), "_fr"), c.alreadyReported);
  }
}

// An uptime of -1 lies below the engagement start, so the incurred time is negative and is clamped
// to 0 with log 33004.
TEST(SessionReporterTest, UnreadableBootTimeClampsEngagementToZero) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  rig.uptimeOverride = -1;
  EXPECT_EQ(rig.sessionReporter()->incurredEngagementTime(), 0);
  ExpectLogged(rig.h.log(), 4, 33004,
               "Incurred engagement time is negative. Setting to 0.0 instead");
}

// With reporting off before activation no "_s" is stored and the explicit engagement call returns
// 0; the last stored "_e" is one logged before reporting was turned off.
TEST(SessionReporterTest, ReportingOffLogsNoEventsAndNoSessions) {
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.sessionReporter()->setReportingEnabled(false);
  rig.Activate();
  rig.Advance(10);
  EXPECT_EQ(rig.sessionReporter()->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  rig.Drain();
  EXPECT_TRUE(rig.Events("_s").empty());
  EXPECT_EQ(IntParameter(*rig.Events("_e").back(), "_et"), 1);  // Only the first open's.
}

TEST(SessionReporterTest, StoredTimeoutIsTakenOnceAndCleared) {
  struct Case {
    double stored;
    double timeout;
  };
  // A stored 120 is taken as is; a stored -3 becomes 0 and logs 33001. Either way the stored value
  // is removed.
  for (const Case& c : {Case{120, 120}, Case{-3, 0}}) {
    SCOPED_TRACE(c.stored);
    SessionsRig rig;
    rig.h.beforeOpen = [&](ZIVPersistedConfig& config) {
      config.setSessionTimeoutValue(fnd::Value(c.stored));
    };
    rig.Open({kNoTimerDuringTest});
    EXPECT_EQ(rig.sessionReporter()->timeoutSessionInterval(), c.timeout);
    EXPECT_FALSE(rig.h.config().sessionTimeoutValue().has_value());
    EXPECT_EQ(rig.h.log().withCode(33001).empty(), c.stored >= 0);
  }
}

TEST(SessionReporterTest, SessionStartEventCarriesTheScreenUnlessInBackground) {
  const fnd::Dictionary screen{{"_si", fnd::Value::Int64(7)}, {"_sn", "Home"}};
  // The fractional timestamp checks that "_sid" is truncated to whole seconds: 1700000000.5 gives
  // 1700000000.
  auto foreground = ZIVCreateSessionStartEvent(3, false, 1700000000.5, screen);
  ASSERT_NE(foreground, nullptr);
  EXPECT_EQ(foreground->origin(), "auto");
  EXPECT_EQ(IntParameter(*foreground, "_sid"), 1700000000);
  EXPECT_EQ(IntParameter(*foreground, "_sno"), 3);
  EXPECT_EQ(IntParameter(*foreground, "_si"), 7);
  EXPECT_FALSE(IntParameter(*foreground, "_aib"));
  // In the background the screen's "_si" is dropped and "_aib" = 1 is added instead.
  auto background = ZIVCreateSessionStartEvent(3, true, 1700000000.5, screen);
  EXPECT_EQ(IntParameter(*background, "_aib"), 1);
  EXPECT_FALSE(IntParameter(*background, "_si"));
}

// The events of a session leave the raw events table in an upload bundle, and their "_et" values
// become the lifetime engagement "_lte".
TEST(SessionReporterTest, SessionEventsAreBundledForUpload) {
  // 90 s active gives at least 90000 ms of "_et" in total, which must equal "_lte".
  SessionsRig rig;
  rig.Open({kNoTimerDuringTest});
  rig.Activate();
  rig.ScreenView({{"screen_name", "Home"}, {"screen_class", "HomeView"}});
  rig.Advance(90);
  rig.ResignActive();
  int64_t engagement = 0;
  for (int64_t et : EngagementTimes(rig)) engagement += et;

  std::vector<std::string> bundled;
  rig.h.OnWorker([&] {
    ZIVBundlerEnvironment environment;
    environment.database = rig.h.engine->database();
    environment.settings = rig.h.engine->settingsOrDefaults();
    environment.persistedConfig = rig.h.sharedConfig();
    environment.monitor = rig.h.monitor().get();
    environment.clock = rig.h.sharedClock();
    environment.consent = &rig.h.consent;
    environment.appID = [&] { return rig.h.appID; };
    ZIVBundler bundler(environment);
    // Each call bundles a batch of raw events; looping until it returns false empties the raw
    // events table.
    while (bundler.bundleRawEvents()) {
    }
    // Limits of 100 bundles and 1 << 30 bytes are far above what one test stores, so every bundle
    // is read back.
    auto rows = environment.database->queryBundlesWithCountLimit(100, 1 << 30);
    ASSERT_TRUE(rows);
    for (const auto& [bundle, rowID] : *rows) {
      (void)rowID;
      auto events =
          NANOGetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass());
      for (const fnd::Value& item : events.value_or(fnd::Array())) {
        bundled.push_back(
            NANOGetString(item.recordAs<APMPBEvent>().get(), APMPBEvent::kName).value_or(""));
      }
    }
  });
  for (const char* name : {"_s", "_vs", "_e"}) {
    EXPECT_NE(std::find(bundled.begin(), bundled.end(), name), bundled.end()) << name;
  }
  // An empty raw events table shows that every session event left it for a bundle.
  EXPECT_TRUE(rig.h.RawEvents().empty());
  ASSERT_NE(rig.h.UserProperty("_lte"), nullptr);
  EXPECT_EQ(rig.h.UserProperty("_lte")->value()->int64Value(), engagement);
  EXPECT_GE(engagement, 90000);
}

}  // namespace
