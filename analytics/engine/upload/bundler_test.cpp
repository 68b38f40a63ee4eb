#include "analytics/engine/upload/bundler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audiences_test_support.h"
#include "analytics/config/experiments/experiments_manager.h"
#include "analytics/config/experiments/experiments_test_support.h"
#include "analytics/engine/upload/audience_bundling.h"
#include "analytics/engine/upload/bundling_hooks.h"
#include "analytics/engine/upload/event_sampler.h"
#include "analytics/engine/upload/upload_test_support.h"
#include "analytics/storage/sqlite_fault_injection.h"
#include "platform/foundation/file_system.h"

namespace {

using upload_test::kNow;
using Bundle = APMPBMeasurementBundle;

class BundlerTest : public upload_test::Fixture {
 protected:
  static fnd::Dictionary Params(std::initializer_list<fnd::Dictionary::Entry> entries) {
    return fnd::Dictionary(entries);
  }
};

// The hour of kNow began at 1699999200; kNow + 2800 is the next hour.
TEST_F(BundlerTest, RunsAreCutByHourFingerprintAndRowOrder) {
  const int64_t a = StoreMetadata("G111");
  const int64_t b = StoreMetadata("G111", "15.0");
  StoreEvent(Event("a", kNow), a);
  StoreEvent(Event("b", kNow + 10), a);
  StoreEvent(Event("c", kNow + 20), b);  // Another fingerprint between two rows of `a`.
  StoreEvent(Event("d", kNow + 30), a);
  StoreEvent(Event("e", kNow + 2800), a);  // Adjacent row, next clock hour.
  auto bundler = MakeBundler();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bundler->bundleRawEvents()) << i;
  EXPECT_FALSE(bundler->bundleRawEvents());

  auto queued = Queued();
  ASSERT_EQ(queued.size(), 4u);
  struct Expected {
    std::vector<std::string> names;
    int64_t startMs, endMs;
    int32_t bundleIndex, deliveryIndex;
    int64_t previousStartMs, previousEndMs;  // 0: absent.
    std::string osVersion;
  };
  const std::vector<Expected> expected = {
      {{"a", "b"}, 1700000000000, 1700000010000, 2, 1, 0, 0, "14.1"},
      {{"c"}, 1700000020000, 1700000020000, 3, 2, 1700000000000, 1700000010000, "15.0"},
      {{"d"}, 1700000030000, 1700000030000, 4, 3, 1700000020000, 1700000020000, "14.1"},
      {{"e"}, 1700002800000, 1700002800000, 5, 4, 1700000030000, 1700000030000, "14.1"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Bundle& bundle = *queued[i];
    const Expected& want = expected[i];
    EXPECT_EQ(Names(bundle), want.names) << i;
    EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kStartTimestampMillis), want.startMs) << i;
    EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kEndTimestampMillis), want.endMs) << i;
    EXPECT_EQ(NANOGetInt32(&bundle, Bundle::kBundleIndex), want.bundleIndex) << i;
    EXPECT_EQ(NANOGetInt32(&bundle, Bundle::kDeliveryIndex), want.deliveryIndex) << i;
    EXPECT_EQ(NANOHasField(&bundle, Bundle::kPreviousBundleStartTimestamp),
              want.previousStartMs != 0)
        << i;
    EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kPreviousBundleStartTimestamp), want.previousStartMs)
        << i;
    EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kPreviousBundleEndTimestamp), want.previousEndMs) << i;
    EXPECT_EQ(NANOGetString(&bundle, Bundle::kOsVersion), want.osVersion) << i;
    EXPECT_EQ(NANOGetString(&bundle, Bundle::kAppId), upload_test::kAppID) << i;
  }
  EXPECT_EQ(RawCount(), 0);
  EXPECT_EQ(Count("raw_events_metadata"), 0);
}

// Events of one name in one pass: each reads the aggregates the one before it wrote, so the
// previous times chain and the counts add up, starting from what was stored.
TEST_F(BundlerTest, AggregatesChainThroughEventsOfOneNameInAPass) {
  auto stored = ZIVEventAggregates::initWithName("a", 7, 2, 1, kNow - 100);
  ASSERT_TRUE(database_->updateEventAggregates(*stored));
  const int64_t m = StoreMetadata("G111");
  StoreEvent(Event("a", kNow), m);
  StoreEvent(Event("b", kNow + 1), m);
  StoreEvent(Event("a", kNow + 2), m);
  StoreEvent(Event("a", kNow + 3), m);
  StoreEvent(Event("b", kNow + 4), m);
  EXPECT_TRUE(MakeBundler()->bundleRawEvents());

  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  const int64_t ms = static_cast<int64_t>(kNow) * 1000;  // kNow in milliseconds.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"a", ms - 100000}, {"b", 0}, {"a", ms}, {"a", ms + 2000}, {"b", ms + 1000}};
  auto events = Events(*queued[0]);
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(NANOGetString(events[i].get(), APMPBEvent::kName), expected[i].first) << i;
    EXPECT_EQ(NANOGetInt64(events[i].get(), APMPBEvent::kPreviousTimestampMillis),
              expected[i].second)
        << i;
  }
  auto a = database_->eventAggregatesWithName("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->lifetimeCount(), 10);
  EXPECT_EQ(a->currentBundleCount(), 5);
  EXPECT_EQ(a->currentSessionCount(), 4);
  EXPECT_EQ(a->lastFireTimestamp(), kNow + 3);
  auto b = database_->eventAggregatesWithName("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->lifetimeCount(), 2);
  EXPECT_EQ(b->currentBundleCount(), 2);
  EXPECT_EQ(b->lastFireTimestamp(), kNow + 4);
  // Rows in the order of each name's last event, as writing after every event leaves them.
  auto order = database_->sqliteStore()->recordsForQuery(
      "SELECT group_concat(name) AS names FROM (SELECT name FROM events ORDER BY rowid)", {});
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->front().get("names").asString(), "a,b");
  ASSERT_EQ(StoreMetadata("G111"), m);  // The pass deleted the metadata with its last rows.
  StoreEvent(Event("b", kNow + 5), m);
  StoreEvent(Event("c", kNow + 6), m);
  StoreEvent(Event("a", kNow + 7), m);
  EXPECT_TRUE(MakeBundler()->bundleRawEvents());
  order = database_->sqliteStore()->recordsForQuery(
      "SELECT group_concat(name) AS names FROM (SELECT name FROM events ORDER BY rowid)", {});
  EXPECT_EQ(order->front().get("names").asString(), "b,c,a");
}

// The aggregates are written after the pass's last event: a failed write still fails the whole
// bundle, and nothing of the pass stays.
TEST_F(BundlerTest, AFailedAggregatesWriteRollsBackThePass) {
  const int64_t m = StoreMetadata("G111");
  StoreEvent(Event("a", kNow, Params({{"_c", fnd::Value::Int64(1)}})), m);
  StoreEvent(Event("b", kNow + 1), m);
  StoreEvent(Event("a", kNow + 2), m);
  Exec(
      "CREATE TRIGGER fail BEFORE INSERT ON events WHEN NEW.name = 'b' BEGIN "
      "SELECT RAISE(ABORT, 'injected'); END");
  auto bundler = MakeBundler();
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_EQ(logs_.withCode(23108).size(), 1u);
  EXPECT_EQ(RawCount(), 3);
  EXPECT_EQ(Count("events"), 0);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(database_->dailyCounts()->conversionsCount(), 0);

  Exec("DROP TRIGGER fail");
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_EQ(Count("events"), 2);
  EXPECT_EQ(database_->eventAggregatesWithName("a")->lifetimeCount(), 2);
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(BundlerTest, HoursAreSixtyFourBitPastTheYear2038) {
  const double year2100 = 4102444800.0;  // 2100-01-01 00:00:00 UTC, an hour boundary.
  clock_->setWallTime(year2100 + 3600);  // Otherwise the rows would be stale.
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("a", year2100 + 10), fp);
  StoreEvent(Event("b", year2100 + 3599), fp);
  StoreEvent(Event("c", year2100 + 3600), fp);
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_TRUE(bundler->bundleRawEvents());
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(*queued[1]), (std::vector<std::string>{"c"}));
}

TEST_F(BundlerTest, SizeAndCountLimitsCutRunsButTheFirstRowAlwaysGoes) {
  Configure({{"measurement.upload.max_batch_size", "20"}});
  const int64_t fp = StoreMetadata();
  const std::string longText(90, 'x');
  StoreEvent(Event("big", kNow, Params({{"text", fnd::Value(longText)}})), fp);
  StoreEvent(Event("small", kNow + 1), fp);
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_TRUE(bundler->bundleRawEvents());
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"big"}));
  EXPECT_EQ(Names(*queued[1]), (std::vector<std::string>{"small"}));

  Configure({{"measurement.upload.max_events_per_bundle", "2"}});
  const int64_t fp2 = StoreMetadata("G111", "14.2");
  for (int i = 0; i < 3; ++i) StoreEvent(Event("n", kNow + 2 + i), fp2);
  bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_EQ(Events(*Queued().back()).size(), 2u);
}

TEST_F(BundlerTest, AllRejectedRowsAreDeletedAndNothingIsQueued) {
  Configure({}, {{"blocked_one", true, {}, {}}, {"blocked_two", true, {}, {}}});
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("blocked_one", kNow), fp);
  StoreEvent(Event("blocked_two", kNow + 1), fp);
  auto bundler = MakeBundler();
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(RawCount(), 0);
  EXPECT_EQ(Count("raw_events_metadata"), 0);
  EXPECT_EQ(logs_.withCode(23099).size(), 2u);
  ExpectLogged(logs_, 4, 23100, "Rejected all events.");
}

// One bundler over passes: each pass follows the settings as they are when it starts, and every
// event of a listed name is rejected, not only the first of its name in a pass.
TEST_F(BundlerTest, EachPassReadsTheSettingsAgain) {
  Configure({});
  auto bundler = MakeBundler();
  struct Case {
    const char* name;
    std::vector<rc_test::EventRule> rules;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"listed", {{"level_up", true, {}, {}}}, false},
      {"no longer listed", {}, true},
      {"listed again", {{"level_up", true, {}, {}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fetched configuration replaces the rules of the settings the bundler holds.
    auto config = rc_test::Config(upload_test::kAppID, {});
    if (!c.rules.empty()) rc_test::SetEventRules(config.get(), c.rules);
    ASSERT_TRUE(settings_->updateMeasurementConfig(config, false));
    logs_.clear();
    const int64_t fp = StoreMetadata();
    StoreEvent(Event("level_up", kNow), fp);
    StoreEvent(Event("level_up", kNow + 1), fp);
    EXPECT_EQ(bundler->bundleRawEvents(), c.kept);
    EXPECT_EQ(Queued().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(RawCount(), 0);
    EXPECT_EQ(logs_.withCode(23099).size(), c.kept ? 0u : 2u);
    Exec("DELETE FROM queue");
  }
}

TEST_F(BundlerTest, EngagementTimeAccumulatesAndSaturates) {
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("_e", kNow, Params({{"_et", fnd::Value::Int64(1000)}}), "auto"), fp);
  StoreEvent(Event("_e", kNow + 1, Params({{"_et", fnd::Value::Int64(2500)}}), "auto"), fp);
  // Already reported: not counted again.
  StoreEvent(
      Event("_e", kNow + 2,
            Params({{"_et", fnd::Value::Int64(700)}, {"_fr", fnd::Value::Int64(1)}}), "auto"),
      fp);
  auto bundler = MakeBundler();
  ASSERT_TRUE(bundler->bundleRawEvents());
  auto bundle = Queued().back();
  for (const char* name : {"_lte", "_se"}) {
    auto property = Property(*bundle, name);
    ASSERT_NE(property, nullptr) << name;
    EXPECT_EQ(NANOGetInt64(property.get(), APMPBUserAttribute::kIntValue), 3500) << name;
    EXPECT_EQ(NANOGetInt64(property.get(), APMPBUserAttribute::kSetTimestampMillis), 1700000000000)
        << name;
  }
  EXPECT_EQ(database_->userAttributeWithName("_lte")->value()->int64Value(), 3500);

  // A run holding a session start drops the stored "_se" before its own engagement is added.
  const int64_t fpSession = StoreMetadata("G111", "14.3");
  StoreEvent(Event("_s", kNow + 5, {}, "auto"), fpSession);
  StoreEvent(Event("_e", kNow + 6, Params({{"_et", fnd::Value::Int64(40)}}), "auto"), fpSession);
  ASSERT_TRUE(bundler->bundleRawEvents());
  bundle = Queued().back();
  EXPECT_EQ(NANOGetInt64(Property(*bundle, "_se").get(), APMPBUserAttribute::kIntValue), 40);
  EXPECT_EQ(NANOGetInt64(Property(*bundle, "_lte").get(), APMPBUserAttribute::kIntValue), 3540);
  EXPECT_EQ(database_->userAttributeWithName("_se")->value()->int64Value(), 40);

  // A session start clears "_se"; the lifetime total goes on. Huge sums saturate.
  const int64_t fp2 = StoreMetadata("G111", "14.2");
  StoreEvent(Event("_s", kNow + 10, {}, "auto"), fp2);
  StoreEvent(
      Event("_e", kNow + 11,
            Params({{"_et", fnd::Value::Int64(std::numeric_limits<int64_t>::max())}}), "auto"),
      fp2);
  StoreEvent(Event("_e", kNow + 12, Params({{"_et", fnd::Value::Int64(5)}}), "auto"), fp2);
  ASSERT_TRUE(bundler->bundleRawEvents());
  bundle = Queued().back();
  EXPECT_EQ(NANOGetInt64(Property(*bundle, "_lte").get(), APMPBUserAttribute::kIntValue),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(NANOGetInt64(Property(*bundle, "_se").get(), APMPBUserAttribute::kIntValue),
            std::numeric_limits<int64_t>::max());
}

TEST_F(BundlerTest, ConversionAndRealtimeCapsPerDay) {
  Configure({{"measurement.upload.max_conversions_per_day", "1"},
             {"measurement.upload.max_realtime_events_per_day", "1"}});
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("signup", kNow, Params({{"_c", fnd::Value::Int64(1)}})), fp);
  StoreEvent(Event("signup", kNow + 1, Params({{"_c", fnd::Value::Int64(1)}})), fp);
  StoreEvent(Event("_vs", kNow + 2, Params({{"_r", fnd::Value::Int64(1)}}), "auto"), fp);
  // "_f" falls under no cap: marked real-time, counters unchanged.
  StoreEvent(Event("_f", kNow + 3, Params({{"_r", fnd::Value::Int64(1)}}), "auto"), fp);
  auto bundler = MakeBundler();
  ASSERT_TRUE(bundler->bundleRawEvents());
  auto events = Events(*Queued().back());
  ASSERT_EQ(events.size(), 4u);
  // First conversion: counted, marked conversion and (under the cap) real-time.
  EXPECT_EQ(IntParam(*events[0], "_c"), 1);
  EXPECT_EQ(IntParam(*events[0], "_r"), 1);
  // Second: over the conversion cap, loses the mark; no longer a real-time candidate.
  EXPECT_EQ(IntParam(*events[1], "_c"), std::nullopt);
  EXPECT_EQ(IntParam(*events[1], "_r"), std::nullopt);
  // Over the real-time cap (the first conversion used it).
  EXPECT_EQ(IntParam(*events[2], "_r"), std::nullopt);
  EXPECT_EQ(IntParam(*events[3], "_r"), 1);
  auto counts = database_->dailyCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->allEventsCount(), 0);  // A counted conversion does not raise all events.
  EXPECT_EQ(counts->realtimeCount(), 1);
  EXPECT_EQ(logs_.withCode(23102).size(), 1u);
  EXPECT_EQ(logs_.withCode(23104).size(), 1u);
  EXPECT_EQ(database_->containsRealtimeBundlesWithError(), std::optional<bool>(true));
}

// The rejection test: the block list by name or by internal name, the block-list settings for
// public and internal names (a public name that has an internal one stays while only internal
// names are blocked), and redundant engagement while its removal is on.
TEST_F(BundlerTest, RejectionFollowsTheBlockListSettingsAndRedundantEngagement) {
  enum class Outcome { kKept, kBlocked, kDroppedSilently };
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Settings internal = {{"measurement.upload.blacklist_internal", "1"}};
  const Settings publicNames = {{"measurement.upload.blacklist_public", "1"}};
  const Settings both = {{"measurement.upload.blacklist_internal", "1"},
                         {"measurement.upload.blacklist_public", "1"}};
  const Settings removal = {{"measurement.collection.redundant_engagement_removal_enabled", "1"}};
  const fnd::Dictionary redundant =
      Params({{"_et", fnd::Value::Int64(5)}, {"_fr", fnd::Value::Int64(1)}});
  const fnd::Dictionary reported = Params({{"_et", fnd::Value::Int64(5)}});
  struct Case {
    const char* name;
    Settings settings;
    std::vector<rc_test::EventRule> rules;
    std::string event;
    fnd::Dictionary parameters;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"nothing listed", {}, {}, "in_app_purchase", {}, Outcome::kKept},
      {"internal name listed",
       {},
       {{"_iap", true, {}, {}}},
       "in_app_purchase",
       {},
       Outcome::kBlocked},
      {"public name listed", {}, {{"level_up", true, {}, {}}}, "level_up", {}, Outcome::kBlocked},
      {"internal names blocked: internal", internal, {}, "_e", reported, Outcome::kBlocked},
      {"internal names blocked: public with an internal name",
       internal,
       {},
       "in_app_purchase",
       {},
       Outcome::kKept},
      {"internal names blocked: the listed internal name of a public one",
       internal,
       {{"_iap", true, {}, {}}},
       "in_app_purchase",
       {},
       Outcome::kKept},
      {"internal names blocked: public", internal, {}, "level_up", {}, Outcome::kKept},
      {"public names blocked: public", publicNames, {}, "level_up", {}, Outcome::kBlocked},
      {"public names blocked: public with an internal name",
       publicNames,
       {},
       "in_app_purchase",
       {},
       Outcome::kBlocked},
      {"public names blocked: internal", publicNames, {}, "_e", reported, Outcome::kKept},
      {"both blocked", both, {}, "in_app_purchase", {}, Outcome::kBlocked},
      {"redundant engagement, removal on", removal, {}, "_e", redundant, Outcome::kDroppedSilently},
      {"engagement not reported before, removal on", removal, {}, "_e", reported, Outcome::kKept},
      {"redundant engagement, removal off", {}, {}, "_e", redundant, Outcome::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings, c.rules);
    logs_.clear();
    const std::string origin = c.event[0] == '_' ? "auto" : "app";
    StoreEvent(Event(c.event, kNow, c.parameters, origin), StoreMetadata());
    const bool kept = c.outcome == Outcome::kKept;
    EXPECT_EQ(MakeBundler()->bundleRawEvents(), kept);
    EXPECT_EQ(Queued().size(), kept ? 1u : 0u);
    EXPECT_EQ(RawCount(), 0);
    EXPECT_EQ(logs_.withCode(23099).size(), c.outcome == Outcome::kBlocked ? 1u : 0u);
    Exec("DELETE FROM queue");
  }
}

// "_dcu" counts against a daily real-time cap of its own (1 unless the server says otherwise), not
// against the general one; in debug mode it is under no cap.
TEST_F(BundlerTest, DataControlEventsHaveARealtimeCapOfTheirOwn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool debug;
    std::vector<std::optional<int64_t>> realtime;  // "_r" of each of three "_dcu".
    int32_t dcuCount;
  };
  const std::optional<int64_t> none;
  const std::vector<Case> cases = {
      {"debug mode", {}, true, {1, 1, 1}, 0},
      {"default cap", {}, false, {1, none, none}, 1},
      {"cap of two",
       {{"measurement.dma.dcu_event_max_realtime_daily_count", "2"}},
       false,
       {1, 1, none},
       2},
      {"general cap used up",
       {{"measurement.upload.max_realtime_events_per_day", "0"}},
       false,
       {1, none, none},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(86400);  // A new day: fresh counters.
    const double now = clock_->wallTime();
    Configure(c.settings);
    monitor_->setDebugModeEnabled(c.debug);
    const int64_t fp = StoreMetadata();
    for (int i = 0; i < 3; ++i) {
      StoreEvent(Event("_dcu", now + i, Params({{"_r", fnd::Value::Int64(1)}}), "auto"), fp);
    }
    ASSERT_TRUE(MakeBundler()->bundleRawEvents());
    monitor_->setDebugModeEnabled(false);
    auto events = Events(*Queued().back());
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(IntParam(*events[i], "_r"), c.realtime[i]) << i;
    }
    auto counts = database_->dailyCounts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->dcuRealtimeCount(), c.dcuCount);
    EXPECT_EQ(counts->realtimeCount(), 0);
    Exec("DELETE FROM queue");
  }
}

// The run ends where its encoded events would reach the size limit: exactly at the limit is
// already too much.
TEST_F(BundlerTest, ARunExactlyAtTheSizeLimitIsCut) {
  const size_t first = *Event("p", kNow)->encodedProtoEventSize(true);
  const size_t second = *Event("q", kNow + 1)->encodedProtoEventSize(true);
  struct Case {
    size_t limit;
    size_t bundles;
  };
  for (const Case& c : {Case{first + second, 2}, Case{first + second + 1, 1}}) {
    SCOPED_TRACE(c.limit);
    Configure({{"measurement.upload.max_batch_size", std::to_string(c.limit)}});
    const int64_t fp = StoreMetadata();
    StoreEvent(Event("p", kNow), fp);
    StoreEvent(Event("q", kNow + 1), fp);
    auto bundler = MakeBundler();
    while (bundler->bundleRawEvents()) {
    }
    EXPECT_EQ(Queued().size(), c.bundles);
    EXPECT_EQ(RawCount(), 0);
    Exec("DELETE FROM queue");
  }
}

// The stored metadata's session-stitching token goes out only while the setting is on and
// analytics storage is granted when the bundle is made, whatever held when the event was written.
TEST_F(BundlerTest, TheStitchingTokenLeavesWhenTheSettingIsOffOrStorageIsDeniedAtBundling) {
  struct Case {
    const char* name;
    bool settingOn;
    bool deniedAfterTheWrite;
    bool kept;
  };
  const Case cases[] = {
      {"setting on, storage granted", true, false, true},
      {"setting on, storage denied after the write", true, true, false},
      {"setting off", false, false, false},
      {"setting off, storage denied after the write", false, true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(
        c.settingOn
            ? std::vector<std::pair<std::string,
                                    std::string>>{{"measurement.session_stitching_token_enabled",
                                                   "1"}}
            : std::vector<std::pair<std::string, std::string>>{});
    consent_.setConsentSettings(
        fnd::Dictionary{{fnd::Value("analytics_storage"), fnd::Value("granted")}});
    // Written while storage is granted: the metadata carries the token.
    auto metadata = APMPBMeasurementBundle::initWithBuffer(nullptr);
    NANOSetString(metadata.get(), Bundle::kAppId, upload_test::kAppID);
    NANOSetString(metadata.get(), Bundle::kConsentSignals, "G111");
    NANOSetString(metadata.get(), Bundle::kSessionStitchingToken, "token-" + std::to_string(round));
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata));
    StoreEvent(Event("e", kNow + round),
               static_cast<int64_t>(ziv_64LSBMD5(*metadata->protoBuffer())));
    if (c.deniedAfterTheWrite) {
      consent_.setConsentSettings(
          fnd::Dictionary{{fnd::Value("analytics_storage"), fnd::Value("denied")}});
    }
    ASSERT_TRUE(MakeBundler()->bundleRawEvents());
    auto queued = Queued();
    ASSERT_EQ(queued.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(NANOGetString(queued.back().get(), Bundle::kSessionStitchingToken),
              c.kept ? std::optional<std::string>("token-" + std::to_string(round)) : std::nullopt);
    ++round;
  }
}

TEST_F(BundlerTest, PurchasesGetMicrosQuantityAndCustomerType) {
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("in_app_purchase", kNow,
                   Params({{"price", fnd::Value(2.01)},
                           {"value", fnd::Value::Int64(3)},
                           {"currency", fnd::Value("EUR")}})),
             fp);
  StoreEvent(Event("_iap", kNow + 1, Params({{"validated", fnd::Value::Int64(1)}}), "auto"), fp);
  auto bundler = MakeBundler();
  ASSERT_TRUE(bundler->bundleRawEvents());
  auto events = Events(*Queued().back());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(NANOGetString(events[0].get(), APMPBEvent::kName), "_iap");
  EXPECT_EQ(IntParam(*events[0], "price"), 2010000);
  EXPECT_EQ(IntParam(*events[0], "value"), 3000000);
  EXPECT_EQ(IntParam(*events[0], "quantity"), 1);
  EXPECT_EQ(NANOGetString(Param(*events[0], "_ct").get(), APMPBEventParam::kStringValue), "new");
  EXPECT_EQ(IntParam(*events[1], "validated"), 1);  // Kept as logged.
  EXPECT_EQ(NANOGetString(Param(*events[1], "_ct").get(), APMPBEventParam::kStringValue),
            "returning");
}

TEST(SamplingDayTest, DayNumbersTruncateAndSaturate) {
  EXPECT_EQ(ZIVEventSampler::dayNumber(1700000000, 0), 19675);
  EXPECT_EQ(ZIVEventSampler::dayNumber(1700000000, -900), 19675);  // 22:13 - 15 h: same day.
  EXPECT_EQ(ZIVEventSampler::dayNumber(1699920000, -60), 19674);   // 00:00 - 1 h: day before.
  EXPECT_EQ(ZIVEventSampler::dayNumber(1e300, 0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ZIVEventSampler::dayNumber(-1e300, 0), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ZIVEventSampler::dayNumber(std::numeric_limits<double>::quiet_NaN(), 0), 0);
}

TEST(DecimalMicrosTest, DecimalTextTruncatesAndSaturates) {
  struct Case {
    fnd::Value value;
    std::optional<int64_t> micros;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {fnd::Value(2.01), 2010000},
      {fnd::Value(0.1), 100000},
      {fnd::Value(-1.5), -1500000},
      {fnd::Value(1.0000009), 1000000},
      {fnd::Value(1.5e-7), 0},
      {fnd::Value(1e300), max},
      {fnd::Value(-1e300), min},
      {fnd::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {fnd::Value::Int64(7), 7000000},
      {fnd::Value::Int64(max / 10), max},
      {fnd::Value("2.01"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVDecimalValueInMicros(c.value), c.micros) << c.value.description();
  }
}

TEST_F(BundlerTest, SamplingWithAScriptedRandomSource) {
  Configure({{"measurement.event_sampling_enabled", "1"}}, {{"sampled", {}, {}, 10}});
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("sampled", kNow), fp);      // Lost roll, new day: kept as exempt.
  StoreEvent(Event("sampled", kNow + 1), fp);  // Won roll.
  StoreEvent(Event("sampled", kNow + 2, Params({{"_eid", fnd::Value::Int64(77)}})),
             fp);                            // Lost roll, same day: dropped.
  StoreEvent(Event("other", kNow + 3), fp);  // No rate: never sampled.
  draws_ = {3, 0, 5};
  auto bundler = MakeBundler();
  ASSERT_TRUE(bundler->bundleRawEvents());
  auto events = Events(*Queued().back());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(IntParam(*events[0], "_sr"), 10);
  EXPECT_EQ(IntParam(*events[0], "_efs"), 1);
  EXPECT_EQ(IntParam(*events[1], "_sr"), 10);
  EXPECT_EQ(IntParam(*events[1], "_efs"), std::nullopt);
  EXPECT_EQ(NANOGetString(events[2].get(), APMPBEvent::kName), "other");
  EXPECT_EQ(IntParam(*events[2], "_sr"), std::nullopt);
  auto aggregates = database_->eventAggregatesWithName("sampled");
  ASSERT_NE(aggregates, nullptr);
  EXPECT_EQ(aggregates->lastSampledComplexEventID(), std::optional<int64_t>(77));
  EXPECT_EQ(aggregates->lastSamplingRate(), 10);
  EXPECT_TRUE(aggregates->lastExemptFromSampling());
  EXPECT_EQ(aggregates->lastBundledDay(), 19675);  // 1700000001 / 86400.
  EXPECT_EQ(aggregates->lastBundledTimestamp(), kNow + 1);
  EXPECT_EQ(database_->eventAggregatesWithName("other")->lastBundledDay(), 19675);
}

// A won roll forgets the complex-event ID that a dropped event left, whether the drop was in an
// earlier bundle or earlier in the same one.
TEST_F(BundlerTest, AWonRollClearsTheRememberedComplexEventID) {
  Configure({{"measurement.event_sampling_enabled", "1"}}, {{"sampled", {}, {}, 10}});
  // Each pass deletes the metadata it used with its rows, so each event stores it anew.
  auto store = [&](double timestamp, fnd::Dictionary parameters = {}) {
    StoreEvent(Event("sampled", timestamp, parameters), StoreMetadata());
  };
  auto withID = [&](int64_t id) { return Params({{"_eid", fnd::Value::Int64(id)}}); };
  auto remembered = [&] {
    auto aggregates = database_->eventAggregatesWithName("sampled");
    return aggregates ? aggregates->lastSampledComplexEventID() : std::optional<int64_t>(-1);
  };

  store(kNow);                  // Lost roll, new day: kept as exempt.
  store(kNow + 1, withID(77));  // Lost roll, same day: dropped, its ID remembered.
  draws_ = {3, 5};
  ASSERT_TRUE(MakeBundler()->bundleRawEvents());
  ASSERT_EQ(remembered(), std::optional<int64_t>(77));

  // In the next bundle.
  store(kNow + 2);  // Won roll.
  draws_ = {0};
  ASSERT_TRUE(MakeBundler()->bundleRawEvents());
  EXPECT_EQ(remembered(), std::nullopt);

  // In the same bundle.
  store(kNow + 3, withID(78));  // Lost roll, same day: dropped.
  store(kNow + 4);              // Won roll.
  draws_ = {5, 0};
  ASSERT_TRUE(MakeBundler()->bundleRawEvents());
  EXPECT_EQ(remembered(), std::nullopt);
  EXPECT_EQ(database_->eventAggregatesWithName("sampled")->lastBundledTimestamp(), kNow + 4);
  EXPECT_EQ(Queued().size(), 3u);
}

// Events of a sampled name whose rolls are lost on a day already seen: dropped, but not in debug
// mode, where nothing is sampled.
TEST_F(BundlerTest, NothingIsSampledInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    const std::string name = debug ? "debugged" : "quiet";
    Configure({{"measurement.event_sampling_enabled", "1"}},
              {{"quiet", {}, {}, 10}, {"debugged", {}, {}, 10}});
    monitor_->setDebugModeEnabled(debug);
    const int64_t fp = StoreMetadata();
    for (int i = 0; i < 2; ++i) {
      StoreEvent(
          ZIVEvent::initWithOrigin("app", false, name, kNow + i, kNow - 60, fnd::Dictionary()), fp);
    }
    draws_ = {4, 4};
    EXPECT_TRUE(MakeBundler()->bundleRawEvents());
    monitor_->setDebugModeEnabled(false);
    auto queued = Queued();
    ASSERT_EQ(queued.size(), debug ? 1u : 0u);
    if (!debug) continue;
    auto events = Events(*queued[0]);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) EXPECT_EQ(IntParam(*event, "_sr"), std::nullopt);
    Exec("DELETE FROM queue");
  }
}

// A rate of 1 or less, or one out of range (which reads as 1), samples nothing and says so.
TEST_F(BundlerTest, RatesOfOneOrLessAreNeverSampled) {
  struct Case {
    int32_t rate;
    bool sampled;
  };
  int n = 0;
  for (const Case& c : {Case{1, false}, Case{0, false}, Case{-3, false}, Case{65536, false},
                        Case{2, true}, Case{65535, true}}) {
    SCOPED_TRACE(c.rate);
    const std::string name = "rate_" + std::to_string(++n);
    Configure({{"measurement.event_sampling_enabled", "1"}}, {{name, {}, {}, c.rate}});
    logs_.clear();
    // The previous event was the same day: a lost roll would drop this one.
    StoreEvent(ZIVEvent::initWithOrigin("app", false, name, kNow, kNow - 60, fnd::Dictionary()),
               StoreMetadata());
    draws_ = {1};
    EXPECT_TRUE(MakeBundler()->bundleRawEvents());
    auto queued = Queued();
    EXPECT_EQ(queued.size(), c.sampled ? 0u : 1u);
    EXPECT_EQ(logs_.withCode(23154).size(), c.sampled ? 0u : 1u);
    if (!queued.empty()) {
      auto events = Events(*queued[0]);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(IntParam(*events[0], "_sr"), std::nullopt);
    }
    Exec("DELETE FROM queue");
  }
}

// The sampling day is the account's: at +2 h kNow (22:13 UTC) is already the next day, so a lost
// roll there is the day's first event of its name and is kept as exempt.
TEST_F(BundlerTest, TheSamplingDayIsTheAccountsDay) {
  struct Case {
    const char* offsetMinutes;
    bool kept;
    int32_t day;
  };
  for (const Case& c :
       {Case{"120", true, 19676}, Case{"0", false, 19675}, Case{"-120", false, 19675}}) {
    SCOPED_TRACE(c.offsetMinutes);
    const std::string name = std::string("tz_") + (c.offsetMinutes[0] == '-' ? "minus_" : "") +
                             (c.offsetMinutes + (c.offsetMinutes[0] == '-' ? 1 : 0));
    Configure({{"measurement.event_sampling_enabled", "1"},
               {"measurement.account.time_zone_offset_minutes", c.offsetMinutes}},
              {{name, {}, {}, 10}});
    const int64_t fp = StoreMetadata();
    StoreEvent(Event(name, kNow - 3 * 3600), fp);  // Won roll: 19:13 UTC, day 19675 everywhere.
    StoreEvent(Event(name, kNow), fp);             // Lost roll, another hour.
    draws_ = {0, 5};
    auto bundler = MakeBundler();
    ASSERT_TRUE(bundler->bundleRawEvents());
    ASSERT_TRUE(bundler->bundleRawEvents());
    auto queued = Queued();
    ASSERT_EQ(queued.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      auto events = Events(*queued.back());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(IntParam(*events[0], "_efs"), 1);
      EXPECT_EQ(IntParam(*events[0], "_sr"), 10);
    }
    EXPECT_EQ(database_->eventAggregatesWithName(name)->lastBundledDay(), c.day);
    Exec("DELETE FROM queue");
  }
}

TEST_F(BundlerTest, ABundleEmptiedBySamplingIsDroppedWithItsRows) {
  Configure({{"measurement.event_sampling_enabled", "1"}}, {{"sampled", {}, {}, 10}});
  const int64_t fp = StoreMetadata();
  // The previous timestamp is on the same day, so a lost roll drops even the first event.
  auto event =
      ZIVEvent::initWithOrigin("app", false, "sampled", kNow, kNow - 60, fnd::Dictionary());
  StoreEvent(event, fp);
  draws_ = {4};
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(RawCount(), 0);
  ExpectLogged(logs_, 5, 23159, "No events left after sampling. Dropping bundle");
}

TEST_F(BundlerTest, AFailedSamplingWriteRollsBackInsteadOfDroppingRows) {
  Configure({{"measurement.event_sampling_enabled", "1"}}, {{"sampled", {}, {}, 10}});
  const int64_t fp = StoreMetadata();
  StoreEvent(ZIVEvent::initWithOrigin("app", false, "sampled", kNow, kNow - 60, fnd::Dictionary()),
             fp);
  // Sampling stores rate 10 in the aggregates; that write fails.
  for (const char* when : {"INSERT", "UPDATE"}) {
    Exec(std::string("CREATE TRIGGER fail_") + when + " BEFORE " + when +
         " ON events WHEN NEW.last_sampling_rate = 10 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  draws_ = {4};
  auto bundler = MakeBundler();
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_EQ(RawCount(), 1);
  EXPECT_EQ(Count("events"), 0);  // The aggregates written before sampling are rolled back.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(BundlerTest, AnInjectedDatabaseErrorChangesNothing) {
  const int64_t fp = StoreMetadata("G100");  // Analytics storage denied in the bundle.
  StoreEvent(Event("a", kNow, Params({{"_c", fnd::Value::Int64(1)}})), fp);
  StoreEvent(Event("_e", kNow + 1, Params({{"_et", fnd::Value::Int64(10)}}), "auto"), fp);
  Exec("CREATE TRIGGER fail BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto metadataBefore = database_->queryAppMetadata();
  int afterCommit = 0;
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.afterCommit = [&] { ++afterCommit; };  // The engine's "_npa" refresh.
  auto bundler = std::make_unique<ZIVBundler>(environment);
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_EQ(afterCommit, 0);
  EXPECT_EQ(logs_.withCode(23115).size(), 1u);
  EXPECT_EQ(RawCount(), 2);
  EXPECT_EQ(Count("raw_events_metadata"), 1);
  EXPECT_EQ(Count("events"), 0);
  EXPECT_EQ(database_->userAttributeWithName("_lte"), nullptr);
  EXPECT_EQ(database_->dailyCounts()->conversionsCount(), 0);
  auto metadataAfter = database_->queryAppMetadata();
  EXPECT_EQ(metadataAfter->lastBundleIndex(), metadataBefore->lastBundleIndex());
  EXPECT_EQ(metadataAfter->lastDeliveryIndex(), metadataBefore->lastDeliveryIndex());
  // Kept outside the database, yet only after a commit.
  EXPECT_EQ(persisted_->previousBundledConsentSignals(), std::nullopt);

  Exec("DROP TRIGGER fail");
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_EQ(afterCommit, 1);
  EXPECT_EQ(persisted_->previousBundledConsentSignals(), std::optional<std::string>("G100"));
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(BundlerTest, UnusableRowsAreDeletedInsteadOfStallingBundling) {
  // A raw row whose metadata is missing.
  StoreEvent(Event("orphan", kNow), 12345);
  // An undecodable first row of a fingerprint with metadata.
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("victim", kNow + 1), fp);
  Exec("UPDATE raw_events SET data = x'ffff' WHERE name = 'victim'");
  StoreEvent(Event("good", kNow + 2), fp);
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());  // Orphan and its (absent) metadata gone.
  EXPECT_EQ(logs_.withCode(23098).size(), 1u);
  EXPECT_TRUE(bundler->bundleRawEvents());  // The undecodable row gone.
  EXPECT_TRUE(bundler->bundleRawEvents());  // The good row bundled.
  EXPECT_FALSE(bundler->bundleRawEvents());
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"good"}));
  EXPECT_EQ(RawCount(), 0);
}

// Rows whose metadata is missing or does not decode are each counted on the data-loss line.
TEST_F(BundlerTest, RowsOfUnusableMetadataAreCountedOneByOne) {
  StoreEvent(Event("a", kNow), 12345);
  StoreEvent(Event("b", kNow + 1), 12345);
  StoreEvent(Event("c", kNow + 2), 12345);
  EXPECT_TRUE(MakeBundler()->bundleRawEvents());
  EXPECT_EQ(RawCount(), 0);
  const auto lost = logs_.withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].contexts, fnd::Array{fnd::Value::Int64(3)});
}

// The sweep of stale rows that queuing a bundle runs belongs to the pass: a pass that rolls back
// after it (here its raw rows cannot be deleted) counts nothing and keeps no sweep time, and the
// pass that commits counts the stale rows once.
TEST_F(BundlerTest, TheSweepInsideAPassIsCountedOnceThePassCommits) {
  ZIVLogCapture storageLogs(ZIVMonitor::sharedMonitor());
  StoreEvent(Event("fresh", kNow), StoreMetadata());
  StoreEvent(Event("stale", kNow - 3000000), StoreMetadata("G100"));
  persisted_->setLastDeleteStaleBundlesTimestamp(kNow - 86401);
  // The sweep deletes the stale row; the pass's own delete of "fresh" fails.
  Exec(
      "CREATE TRIGGER fail BEFORE DELETE ON raw_events WHEN OLD.name = 'fresh' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto counted = [&] {
    int64_t sum = 0;
    for (const auto& line : storageLogs.withCode(12066)) sum += line.contexts.at(0).asInt();
    return sum;
  };
  auto bundler = MakeBundler();
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_EQ(counted(), 0);
  EXPECT_EQ(persisted_->lastDeleteStaleBundlesTimestamp(), kNow - 86401);
  EXPECT_EQ(RawCount(), 2);
  EXPECT_EQ(Count("queue"), 0);

  Exec("DROP TRIGGER fail");
  while (bundler->bundleRawEvents()) {
  }
  EXPECT_EQ(counted(), 1);
  EXPECT_EQ(persisted_->lastDeleteStaleBundlesTimestamp(), kNow);
  EXPECT_EQ(RawCount(), 0);
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Names(*Queued()[0]), std::vector<std::string>{"fresh"});
}

// The sweep that queuing a bundle runs spares the raw rows of that bundle: they leave with it,
// neither deleted nor counted lost, while a stale row behind them is deleted and counted once.
TEST_F(BundlerTest, TheSweepInsideAPassSparesTheRowsOfItsBundle) {
  ZIVLogCapture storageLogs(ZIVMonitor::sharedMonitor());
  const double old = kNow - 3000000;  // Past the longest a bundle may wait.
  const int64_t m = StoreMetadata();
  StoreEvent(Event("old", old), m);
  StoreEvent(Event("old", old + 1), m);
  StoreEvent(Event("behind", old + 2), StoreMetadata("G100"));
  persisted_->setLastDeleteStaleBundlesTimestamp(kNow - 86401);
  auto counted = [&] {
    int64_t sum = 0;
    for (const auto& line : storageLogs.withCode(12066)) sum += line.contexts.at(0).asInt();
    return sum;
  };
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_FALSE(bundler->bundleRawEvents());
  EXPECT_EQ(counted(), 1);
  EXPECT_EQ(persisted_->lastDeleteStaleBundlesTimestamp(), kNow);
  EXPECT_EQ(RawCount(), 0);
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"old", "old"}));
  EXPECT_TRUE(logs_.withCode(23318).empty());
}

// A store failure while the metadata is read deletes no row: every read of a pass fails in turn
// (another connection's write before each pass makes the pass read every page from the file).
TEST_F(BundlerTest, AFailedReadInAPassDeletesNoRow) {
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  fnd::Error error;
  // A connection made now reads through the faults.
  database_ =
      ZIVDatabase::initWithDatabaseName(ZIVDatabaseFileName, persisted_, &error, {nullptr, clock_});
  ASSERT_NE(database_, nullptr) << error.description();
  Configure({});
  const std::string path = database_->sqliteStore()->databasePath();
  auto touch = [&](int64_t n) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string sql = "PRAGMA user_version = " + std::to_string(n);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  auto bundler = MakeBundler();
  bool fired = true;
  for (int64_t n = 1; fired; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    Exec("DELETE FROM queue");
    const int64_t fp = StoreMetadata();
    for (int i = 0; i < 3; ++i) StoreEvent(Event("kept", kNow + i), fp);
    touch(n);
    faults.failNth(ZIVSqliteFaultInjection::Call::kRead, n);
    (void)bundler->bundleRawEvents();  // Fails or not: either way no row may go unsent.
    fired = faults.fired();
    faults.clear();
    int64_t queuedEvents = 0;
    for (const auto& bundle : Queued()) queuedEvents += static_cast<int64_t>(Names(*bundle).size());
    ASSERT_EQ(RawCount() + queuedEvents, 3) << "a good row was deleted";
    EXPECT_TRUE(logs_.withCode(23318).empty());
    while (bundler->bundleRawEvents()) {
    }
    ASSERT_EQ(RawCount(), 0);
  }
}

TEST_F(BundlerTest, UndecodableMetadataIsDeletedWithItsRows) {
  const int64_t fp = StoreMetadata();
  StoreEvent(Event("a", kNow), fp);
  Exec("UPDATE raw_events_metadata SET metadata = x'ff01'");
  auto bundler = MakeBundler();
  EXPECT_TRUE(bundler->bundleRawEvents());
  EXPECT_EQ(RawCount(), 0);
  EXPECT_EQ(Count("raw_events_metadata"), 0);
  EXPECT_FALSE(bundler->bundleRawEvents());
}

}  // namespace

namespace {

using Bundle = APMPBMeasurementBundle;
using upload_test::kNow;

using audience_test::Audience;
using audience_test::EventFilter;

class BundlerAudienceTest : public upload_test::Fixture {};

TEST_F(BundlerAudienceTest, BundlesCarryAudienceResultsUnlessAnalyticsStorageIsDenied) {
  auto audience = ZIVAudience::initWithDatabase(database_);
  ASSERT_NE(audience, nullptr);
  fnd::Array definitions{
      fnd::Value(std::static_pointer_cast<fnd::Record>(Audience(7, {EventFilter(1, "level_up")})))};
  ASSERT_TRUE(audience->updateAudiences(definitions));
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.audiences = std::make_shared<ZIVAudienceBundlingHooks>(audience);
  ZIVBundler bundler(environment);

  const int64_t fp = StoreMetadata();
  StoreEvent(Event("level_up", kNow), fp);
  ASSERT_TRUE(bundler.bundleRawEvents());
  auto results = NANOGetArray(Queued().back().get(), Bundle::kAudienceEvaluationResults,
                              &APMPBAudienceLeafFilterResult::messageClass());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  auto leaf = (*results)[0].recordAs<APMPBAudienceLeafFilterResult>();
  EXPECT_EQ(NANOGetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId), 7);

  // Denied analytics storage: no evaluation and no results, but aggregates still count.
  consent_.setConsentSettings(
      fnd::Dictionary{{fnd::Value("analytics_storage"), fnd::Value("denied")}});
  StoreEvent(Event("level_up", kNow + 1), StoreMetadata("G100"));
  ASSERT_TRUE(bundler.bundleRawEvents());
  EXPECT_FALSE(NANOHasField(Queued().back().get(), Bundle::kAudienceEvaluationResults) &&
               !NANOGetArray(Queued().back().get(), Bundle::kAudienceEvaluationResults,
                             &APMPBAudienceLeafFilterResult::messageClass())
                    ->empty());
  EXPECT_EQ(database_->eventAggregatesWithName("level_up")->lifetimeCount(), 2);
}

// One stored audience result of 35 MB current and 35 MB previous results (bits of filters no
// served audience may hold) would make every bundle too large to store: it is deleted and counted
// once, and every event is queued, with the other audience's results.
TEST_F(BundlerAudienceTest, AStoredAudienceResultNoFilterCouldMakeIsDeletedAndCounted) {
  auto audience = ZIVAudience::initWithDatabase(database_);
  ASSERT_NE(audience, nullptr);
  fnd::Array definitions{
      fnd::Value(std::static_pointer_cast<fnd::Record>(Audience(7, {EventFilter(1, "level_up")})))};
  ASSERT_TRUE(audience->updateAudiences(definitions));
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.audiences = std::make_shared<ZIVAudienceBundlingHooks>(audience);
  ZIVBundler bundler(environment);
  ZIVLogCapture audienceLogs(ZIVMonitor::sharedMonitor());
  // Packed bits (field 1): `words` words of ten bytes each, every bit set but the top one of the
  // last byte (`last` gives that byte, so that the two lists differ).
  auto bits = [](size_t words, uint8_t last) {
    const size_t length = words * 10;
    fnd::Data bytes{0x0a};
    for (size_t rest = length;; rest >>= 7) {
      bytes.push_back(static_cast<uint8_t>((rest & 0x7f) | (rest >= 0x80 ? 0x80 : 0)));
      if (rest < 0x80) break;
    }
    bytes.reserve(bytes.size() + length);
    for (size_t i = 0; i < words; ++i) {
      bytes.insert(bytes.end(), 9, 0xff);
      bytes.push_back(last);
    }
    return bytes;
  };
  ASSERT_TRUE(database_->updateFilterResults({{1, bits(3500000, 0x01), bits(3500000, 0x00)}}));

  const int64_t fp = StoreMetadata();
  for (int i = 0; i < 3; ++i) StoreEvent(Event("level_up", kNow + i), fp);
  ASSERT_TRUE(bundler.bundleRawEvents());
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(Names(*queued[0]).size(), 3u);
  auto results = NANOGetArray(queued[0].get(), Bundle::kAudienceEvaluationResults,
                              &APMPBAudienceLeafFilterResult::messageClass());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(NANOGetInt32((*results)[0].recordAs<APMPBAudienceLeafFilterResult>().get(),
                         APMPBAudienceLeafFilterResult::kAudienceId),
            7);
  EXPECT_FALSE(database_->filterResultForAudienceID(1).has_value());
  EXPECT_EQ(audienceLogs.withCode(6044).size(), 1u);
  EXPECT_TRUE(logs_.withCode(23340).empty());
  const auto lost = logs_.withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].contexts, fnd::Array{fnd::Value::Int64(1)});

  // The next bundle finds nothing more to drop.
  StoreEvent(Event("level_up", kNow + 10), StoreMetadata());
  ASSERT_TRUE(bundler.bundleRawEvents());
  EXPECT_EQ(Queued().size(), 2u);
  EXPECT_EQ(logs_.withCode(23318).size(), 1u);
}

// Audience results that are each sound yet together more than a bundle may carry (60 audiences
// whose results are each as large as a pass can make them) are bounded together: the bundle is
// built once, with as many as fit; the others are deleted and counted once, and the next bundle
// carries the rest without deleting more.
TEST_F(BundlerAudienceTest, AudienceResultsTooLargeTogetherAreBoundedTogether) {
  auto audience = ZIVAudience::initWithDatabase(database_);
  ASSERT_NE(audience, nullptr);
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.audiences = std::make_shared<ZIVAudienceBundlingHooks>(audience);
  ZIVBundler bundler(environment);
  ZIVLogCapture audienceLogs(ZIVMonitor::sharedMonitor());
  // 100 sequence filters of 1001 times each; the previous results differ in their bits.
  auto results = [](uint64_t bits) {
    auto data = APMPBResultData::initWithMessageInfo(nullptr);
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, {bits, bits});
    ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, {bits, bits});
    std::vector<uint64_t> times(1001);
    for (size_t i = 0; i < times.size(); ++i) times[i] = 1700000000 + i;
    std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> items;
    for (int32_t id = 0; id < 100; ++id) {
      auto item = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
      NANOSetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId, id);
      ZIVAudienceSetWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps,
                                 times);
      items.push_back(item);
    }
    ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kSequenceTimestamps, items);
    return data->protoBuffer().value();
  };
  const fnd::Data current = results(~uint64_t{0});
  const fnd::Data previous = results(1);
  std::vector<ZIVFilterResult> rows;
  for (int32_t id = 1; id <= 60; ++id) rows.push_back({id, current, previous});
  ASSERT_TRUE(database_->updateFilterResults(rows));
  ASSERT_GT(60 * (current.size() + previous.size()), ZIVDatabaseMaxBundleSize);

  const int64_t fp = StoreMetadata();
  for (int i = 0; i < 3; ++i) StoreEvent(Event("kept", kNow + i), fp);
  ASSERT_TRUE(bundler.bundleRawEvents());
  EXPECT_EQ(RawCount(), 0);
  EXPECT_EQ(audienceLogs.withCode(6046).size(), 1u);
  // Built once: never refused, never built again.
  EXPECT_TRUE(logs_.withCode(23115).empty());
  auto stored = database_->allFilterResults();
  ASSERT_TRUE(stored);
  const size_t carried = stored->size();
  const auto lost = logs_.withCode(23318);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].contexts, fnd::Array{fnd::Value::Int64(static_cast<int64_t>(60 - carried))});

  // The next bundle carries the same results and deletes nothing more.
  StoreEvent(Event("kept", kNow + 10), StoreMetadata());
  ASSERT_TRUE(bundler.bundleRawEvents());
  EXPECT_EQ(audienceLogs.withCode(6046).size(), 1u);
  EXPECT_EQ(logs_.withCode(23318).size(), 1u);
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"kept", "kept", "kept"}));
  EXPECT_EQ(Names(*queued[1]), (std::vector<std::string>{"kept"}));
  // As many as fit: one more would not.
  const size_t each = current.size() + previous.size();
  EXPECT_GT(carried, 0u);
  EXPECT_LE(carried * each, ZIVDatabaseMaxBundleSize);
  EXPECT_GT((carried + 1) * each, ZIVDatabaseMaxBundleSize);
  for (const auto& bundle : queued) {
    EXPECT_EQ(NANOGetArray(bundle.get(), Bundle::kAudienceEvaluationResults,
                           &APMPBAudienceLeafFilterResult::messageClass())
                  .value_or(fnd::Array())
                  .size(),
              carried);
  }
}

// Audience hooks whose results, at their first call, take all the room they are given but
// `slack` bytes (each result as sound as the evaluator's, about 1 MB), and at every later call
// none.
class FillingAudienceHooks : public ZIVAudienceHooks {
 public:
  explicit FillingAudienceHooks(size_t slack) : slack_(slack) {}
  std::shared_ptr<ZIVAudienceTimestampsCache> makeTimestampsCache() override { return nullptr; }
  void clearEvaluationResultsForSessionScopedFilters() override {}
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute&,
                                          const std::shared_ptr<ZIVAudienceTimestampsCache>&,
                                          std::optional<double>) override {
    return true;
  }
  bool evaluateFiltersForEvent(const ZIVEvent&, const ZIVEventAggregates&,
                               const std::shared_ptr<ZIVAudienceTimestampsCache>&) override {
    return true;
  }
  std::optional<std::vector<fnd::Data>> resultsForBundling(size_t room, int64_t* dropped,
                                                           size_t* used) override {
    *dropped = 0;
    *used = 0;
    std::vector<fnd::Data> results;
    if (calls_++ > 0) return results;
    EXPECT_GT(room, slack_ + 2000000);
    size_t left = room - slack_;
    for (int32_t id = 1; left > 0; ++id) {
      // Whole results of 1 MB of bits while more than two are left, then one of what is left.
      size_t bits = left > 2000000 ? 1000000 : left - 20;
      while (FieldSize(bits) < left && left <= 2000000) ++bits;
      EXPECT_LE(FieldSize(bits), left);
      results.push_back(Result(id, bits));
      left -= FieldSize(bits);
      *used += FieldSize(bits);
    }
    return results;
  }
  bool updateAudiences(const fnd::Array&) override { return true; }

 private:
  // An audience result (fewer than 128 of them) whose packed bits take `bits` bytes: words of ten
  // bytes, then words of one.
  static fnd::Data Result(int32_t id, size_t bits) {
    fnd::Data data = {0x0a};  // ResultData: tag1_bits.
    APMPAppendVarint(&data, bits);
    for (size_t i = 0; i + 10 <= bits; i += 10) {
      data.insert(data.end(), 9, 0xff);
      data.push_back(0x01);
    }
    data.resize(1 + APMPVarintSize(bits) + bits, 0x00);
    fnd::Data leaf = {0x08, static_cast<uint8_t>(id), 0x12};  // audience_id, tag2_data.
    APMPAppendVarint(&leaf, data.size());
    leaf.insert(leaf.end(), data.begin(), data.end());
    return leaf;
  }
  // What Result() takes in a bundle, as its field 29.
  static size_t FieldSize(size_t bits) {
    const size_t data = 1 + APMPVarintSize(bits) + bits;
    return APMPLengthDelimitedFieldSize(29, 3 + APMPVarintSize(data) + data);
  }

  const size_t slack_;
  int calls_ = 0;
};

// The ad campaign info and the experiment IDs every bundle shares go into one only within the room
// its events and audience results leave (an experiment ID counted at its widest, 12 bytes): a part
// that does not fit stays where it is kept, said once (23341), and goes with a later bundle, so the
// queue never refuses the bundle and the pass commits; a part that fits to the byte goes now.
TEST_F(BundlerAudienceTest, ASharedPartThatDoesNotFitWhatIsLeftGoesWithALaterBundle) {
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  NANOSetString(info.get(), APMPBAdCampaignInfo::kGclid, std::string(1000, 'g'));
  const fnd::Data infoBytes = *info->protoBuffer();
  const size_t infoSize = APMPLengthDelimitedFieldSize(79, infoBytes.size());
  // Two experiments served to the engine, each ID five bytes wide in a bundle.
  const std::vector<int64_t> ids = {2000000000, 2000000001};
  const size_t idsSize = 24;
  const auto clock = std::make_shared<dispatch::ManualClock>(kNow);
  const auto queue =
      dispatch::Queue::create("test.experiments.worker", dispatch::Qos::kUtility, clock);
  const auto builder = std::make_shared<APMEExperimentRequestBuilder>();
  const auto taskManager = APMETaskManager::initWithQueue(
      queue,
      std::make_shared<ZIVAlarm>(queue, "ZIVExperimentAlarm", ZIVMonitor::sharedMonitor(), clock),
      std::make_shared<ZUZOzurivi>("host", std::make_shared<apme_test::ScriptedTransport>()),
      std::make_shared<ZIVUserDefaults>("test.experiments"),
      fnd::HomeDirectory() + "/" + kAPMEDatabaseName, kNow, clock, builder, apme_test::kFetchURL);
  const auto manager = APMEManager::initWithTaskManager(taskManager, clock, builder);
  taskManager->startTaskManager();
  ZIVRemoteConfigEnvironment settingsEnvironment;
  settingsEnvironment.monitor = monitor_.get();
  settingsEnvironment.clock = clock_;
  settingsEnvironment.services = services_;
  const auto withExperiments = ZIVRemoteConfig::initWithAppID(
      upload_test::kAppID, database_, rc_test::Config(upload_test::kAppID, {}), persisted_, manager,
      settingsEnvironment);
  ASSERT_TRUE(withExperiments && withExperiments->experimentClient());
  auto settle = [&] {
    for (int i = 0; i < 4; ++i) {
      queue->sync([] {});
      manager->serialQueue()->sync([] {});
    }
  };
  settle();
  manager->taskManagerDidFinishFetchingExperimentSnapshots(
      *taskManager,
      {apme_test::Snapshot(
          "duv_udiredururo",
          {apme_test::Experiment(ids[0], {apme_test::Flag("customer_type_enabled", 1)}),
           apme_test::Experiment(ids[1], {apme_test::Flag("customer_type_enabled", 1)})})},
      {});
  settle();
  withExperiments->clientDidReceiveNewSnapshot(withExperiments->experimentClient());
  ASSERT_TRUE(withExperiments->activateNewSnapshot());
  ASSERT_EQ(withExperiments->experimentIDs(), ids);

  struct Case {
    const char* name;
    bool info, experiments;  // Which parts are there to share.
    size_t slack;            // What the audience results leave.
    bool infoNow, experimentsNow;
  } cases[] = {
      {"the ad campaign info, with a byte left", true, false, 1, false, false},
      {"the experiment IDs, with a byte left", false, true, 1, false, false},
      {"both, with room for the ad campaign info alone", true, true, infoSize + idsSize - 1, true,
       false},
      {"both, with room for both to the byte", true, true, infoSize + idsSize, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM queue");
    logs_.clear();
    persisted_->setAdCampaignInfoBuffer(c.info ? std::optional<fnd::Value>(fnd::Value(infoBytes))
                                               : std::nullopt);
    ZIVBundlerEnvironment environment = BundlerEnvironment();
    if (c.experiments) environment.settings = withExperiments;
    environment.audiences = std::make_shared<FillingAudienceHooks>(c.slack);
    ZIVBundler bundler(environment);
    StoreEvent(Event("kept", kNow), StoreMetadata());
    ASSERT_TRUE(bundler.bundleRawEvents());
    StoreEvent(Event("kept", kNow + 1), StoreMetadata());
    ASSERT_TRUE(bundler.bundleRawEvents());
    EXPECT_EQ(RawCount(), 0);
    EXPECT_TRUE(logs_.withCode(23115).empty());

    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    auto carriesInfo = [](const Bundle& bundle) {
      return NANOHasField(&bundle, Bundle::kAdCampaignInfo);
    };
    auto experimentIDs = [](const Bundle& bundle) {
      std::vector<int64_t> out;
      for (const fnd::Value& id :
           NANOGetArray(&bundle, Bundle::kExperimentIds, nullptr).value_or(fnd::Array())) {
        out.push_back(id.asInt());
      }
      return out;
    };
    // The first bundle, filled by its audience results, takes what fits; the next one the rest.
    EXPECT_EQ(carriesInfo(*queued[0]), c.info && c.infoNow);
    EXPECT_EQ(experimentIDs(*queued[0]), c.experimentsNow ? ids : std::vector<int64_t>());
    EXPECT_EQ(carriesInfo(*queued[1]), c.info);
    EXPECT_EQ(experimentIDs(*queued[1]), c.experiments ? ids : std::vector<int64_t>());
    std::vector<fnd::Array> said;
    for (const ZIVLogEntry& line : logs_.withCode(23341)) said.push_back(line.contexts);
    std::vector<fnd::Array> expected;
    size_t room = c.slack;
    if (c.info && !c.infoNow) {
      expected.push_back({fnd::Value::Int64(infoSize), fnd::Value::Int64(room)});
    }
    if (c.info && c.infoNow) room -= infoSize;
    if (c.experiments && !c.experimentsNow) {
      expected.push_back({fnd::Value::Int64(idsSize), fnd::Value::Int64(room)});
    }
    EXPECT_EQ(said, expected);
  }
}

// One bad item among good rows, on the road the engine wires (audience hooks included): each
// pass commits, the good events are queued, the item is set aside or repaired, and what was set
// aside is counted on the data-loss line (23318) once the pass that set it aside has committed.
TEST_F(BundlerAudienceTest, OneBadItemIsSetAsideAndTheRestIsBundled) {
  struct Case {
    const char* name;
    // A user property the metadata bundle of every row carries (none: null).
    std::shared_ptr<APMPBUserAttribute> property;
    // Spoils the stored rows ("bad" is the middle one of "before", "bad", "after").
    std::vector<std::string> sql;
    int64_t code;  // The bundler's line that names the item (0: none).
    bool badQueued;
    int64_t counted;  // The sum of the data-loss lines.
  };
  auto property = [](const std::string& name, std::optional<std::string> value) {
    auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
    NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
    NANOSetInt64(attribute.get(), APMPBUserAttribute::kSetTimestampMillis, 1690000000000);
    if (value) NANOSetString(attribute.get(), APMPBUserAttribute::kStringValue, *value);
    return attribute;
  };
  const Case cases[] = {
      {"time 0",
       nullptr,
       {"UPDATE raw_events SET timestamp = 0 WHERE name = 'bad'"},
       23330,
       false,
       1},
      {"time -5",
       nullptr,
       {"UPDATE raw_events SET timestamp = -5 WHERE name = 'bad'"},
       23330,
       false,
       1},
      {"fingerprint as text",
       nullptr,
       {"UPDATE raw_events SET metadata_fingerprint = 'abc' WHERE name = 'bad'"},
       23331,
       false,
       1},
      {"fingerprint as a fraction",
       nullptr,
       {"UPDATE raw_events SET metadata_fingerprint = 1.5 WHERE name = 'bad'"},
       23331,
       false,
       1},
      {"undecodable row",
       nullptr,
       {"UPDATE raw_events SET data = x'ffff' WHERE name = 'bad'"},
       23096,
       false,
       1},
      {"property without a value", property("qm_empty", std::nullopt), {}, 23342, true, 1},
      {"property of 100 characters",
       property("qm_long", std::string(100, 'x')),
       {},
       23342,
       true,
       1},
      {"event filter that does not decode",
       nullptr,
       {"INSERT INTO event_filters (audience_id, filter_id, event_name, data) "
        "VALUES (9, 1, 'bad', x'ffff')"},
       0,
       true,
       0},
      {"property filter that does not decode",
       property("qm_tier", "gold"),
       {"INSERT INTO property_filters (audience_id, filter_id, property_name, data) "
        "VALUES (9, 2, 'qm_tier', x'ffff')"},
       0,
       true,
       0},
      {"counts row with a lifetime count of -1",
       nullptr,
       {"INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, "
        "last_fire_timestamp) VALUES ('bad', -1, 0, 0, 1)"},
       0,
       true,
       0},
  };
  auto audience = ZIVAudience::initWithDatabase(database_);
  ASSERT_NE(audience, nullptr);
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.audiences = std::make_shared<ZIVAudienceBundlingHooks>(audience);
  ZIVBundler bundler(environment);
  // The daily sweep of rows past the upload time span has just run: the bundler meets them.
  persisted_->setLastDeleteStaleBundlesTimestamp(kNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM queue");
    Exec("DELETE FROM events");
    logs_.clear();
    auto metadata = APMPBMeasurementBundle::initWithBuffer(nullptr);
    NANOSetString(metadata.get(), Bundle::kAppId, upload_test::kAppID);
    if (c.property) {
      fnd::Array properties{fnd::Value(std::static_pointer_cast<fnd::Record>(c.property))};
      NANOSetArray(metadata.get(), Bundle::kUserAttributes, &properties);
    }
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata));
    const int64_t fp = static_cast<int64_t>(ziv_64LSBMD5(*metadata->protoBuffer()));
    for (const char* name : {"before", "bad", "after"}) StoreEvent(Event(name, kNow), fp);
    for (const std::string& sql : c.sql) Exec(sql);

    int passes = 0;
    while (bundler.bundleRawEvents() && ++passes < 10) {
    }
    EXPECT_EQ(RawCount(), 0);
    std::vector<std::string> queued;
    for (const auto& bundle : Queued()) {
      for (const std::string& name : Names(*bundle)) queued.push_back(name);
      for (const fnd::Value& item :
           NANOGetArray(bundle.get(), Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
               .value_or(fnd::Array())) {
        auto attribute = item.recordAs<APMPBUserAttribute>();
        const std::string name =
            NANOGetString(attribute.get(), APMPBUserAttribute::kName).value_or("");
        EXPECT_TRUE(name != "qm_empty" && name != "qm_long") << name;
      }
    }
    EXPECT_EQ(queued, c.badQueued ? (std::vector<std::string>{"before", "bad", "after"})
                                  : (std::vector<std::string>{"before", "after"}));
    if (c.code != 0) {
      // The item is named once, however many passes meet it.
      EXPECT_EQ(logs_.withCode(c.code).size(), 1u);
    }
    if (c.code == 23330) {
      EXPECT_TRUE(logs_.withCode(23096).empty());
    }
    int64_t counted = 0;
    for (const ZIVLogEntry& line : logs_.withCode(23318)) counted += line.contexts.at(0).asInt();
    EXPECT_EQ(counted, c.counted);
    EXPECT_TRUE(logs_.withCode(23115).empty());
  }
}
// A stored metadata row holding what no write of the engine makes (another process, a damaged
// file) never costs its events: that part is dropped from the row, logged once and counted once,
// and every event is queued with the rest of its metadata, over two bundles (two clock hours).
TEST_F(BundlerAudienceTest, WhatNoWriteMakesIsDroppedFromStoredMetadataAndCountedOnce) {
  auto property = [](const std::string& name, const std::string& value) {
    auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
    NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
    NANOSetInt64(attribute.get(), APMPBUserAttribute::kSetTimestampMillis, 1690000000000);
    NANOSetString(attribute.get(), APMPBUserAttribute::kStringValue, value);
    return fnd::Value(std::static_pointer_cast<fnd::Record>(attribute));
  };
  struct Case {
    const char* name;
    fnd::Array properties;
    // Fields no write puts into metadata, of these sizes; a size of 0 stands for fields that fill
    // the row up to 100 bytes short of what the queue stores.
    std::vector<size_t> redactedFields;
    size_t propertiesQueued;
    int64_t propertiesDropped;
    int64_t fieldsDropped;
    // A field the upload writes into a bundle without it (the core platform services unless
    // named) of this many bytes (0: none), and whether it is kept. Dropped, it is not lost.
    size_t servicesBytes = 0;
    bool servicesKept = true;
    int32_t servicesField = Bundle::kCorePlatformServices;
  };
  fnd::Array many;
  for (int i = 0; i < 100000; ++i) many.push_back(property("p" + std::to_string(i), "v"));
  fnd::Array doubled{property("qm_tier", "gold"), property("qm_tier", "silver")};
  // 100 public properties and 901 of the engine's: one past what the store holds in all.
  fnd::Array pastTheStore;
  for (int i = 0; i < 100; ++i) pastTheStore.push_back(property("p" + std::to_string(i), "v"));
  for (int i = 0; i < 901; ++i) pastTheStore.push_back(property("_q" + std::to_string(i), "v"));
  fnd::Array fillingTheStore(pastTheStore.begin(), pastTheStore.end() - 1);
  // The longest text a decode takes, as each served name may be.
  const size_t kLargestServices = kNanoMaxStringLength;
  const Case cases[] = {
      {"a property value of 35 MB",
       {property("qm_tier", "gold"), property("qm_big", std::string(35000000, 'x'))},
       {},
       1,
       1,
       0},
      {"100,000 properties", many, {}, 100, 99900, 0},
      {"a property name met before", doubled, {}, 1, 1, 0},
      {"a property of 37 characters", {property("qm_long", std::string(37, 'x'))}, {}, 0, 1, 0},
      {"a field of 4,097 bytes", {property("qm_tier", "gold")}, {4093}, 1, 0, 1},
      {"a field of 4,096 bytes", {property("qm_tier", "gold")}, {4092}, 1, 0, 0},
      // A field held by the sum of its occurrences.
      {"two fields of 2,049 bytes together", {property("qm_tier", "gold")}, {2045, 2045}, 1, 0, 1},
      {"two fields of 2,048 bytes together", {property("qm_tier", "gold")}, {2044, 2044}, 1, 0, 0},
      {"1,001 properties, 100 of them public", pastTheStore, {}, 100, 1, 0},
      {"1,000 properties, 100 of them public", fillingTheStore, {}, 100, 0, 0},
      // Written by the engine from the served configuration: bounded by what a fetch takes.
      {"core platform services of 6,000 bytes", {property("qm_tier", "gold")}, {}, 1, 0, 0, 6000},
      {"core platform services as long as a text may be",
       {property("qm_tier", "gold")},
       {},
       1,
       0,
       0,
       kLargestServices},
      {"core platform services longer than a text may be",
       {property("qm_tier", "gold")},
       {},
       1,
       0,
       1,
       kLargestServices + 1,
       false},
      {"consent diagnostics of 4,097 bytes",
       {property("qm_tier", "gold")},
       {},
       1,
       0,
       1,
       4093,
       false,
       Bundle::kConsentDiagnostics},
      {"metadata a bundle cannot take with its events",
       {property("qm_tier", "gold")},
       {0},
       1,
       0,
       1},
  };
  many.clear();
  auto audience = ZIVAudience::initWithDatabase(database_);
  ASSERT_NE(audience, nullptr);
  ZIVBundlerEnvironment environment = BundlerEnvironment();
  environment.audiences = std::make_shared<ZIVAudienceBundlingHooks>(audience);
  ZIVBundler bundler(environment);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM queue");
    logs_.clear();
    int64_t fp = 0;
    {
      auto metadata = APMPBMeasurementBundle::initWithBuffer(nullptr);
      NANOSetString(metadata.get(), Bundle::kAppId, upload_test::kAppID);
      NANOSetString(metadata.get(), Bundle::kConsentSignals, "G111");
      NANOSetArray(metadata.get(), Bundle::kUserAttributes, &c.properties);
      fnd::Array fields;
      for (size_t size : c.redactedFields) {
        if (size > 0) {
          fields.emplace_back(std::string(size, 'r'));
          continue;
        }
        // Each field: a 2-byte tag, a 3-byte length and its bytes.
        const size_t target = ZIVDatabaseMaxBundleSize - 100;
        const size_t base = metadata->protoBuffer()->size();
        const size_t full = (target - base - 20000) / 1000005;
        for (size_t i = 0; i < full; ++i) fields.emplace_back(std::string(1000000, 'r'));
        fields.emplace_back(std::string(target - base - full * 1000005 - 5, 'r'));
      }
      if (!fields.empty()) NANOSetArray(metadata.get(), Bundle::kRedactedFields, &fields);
      if (c.servicesBytes > 0) {
        NANOSetString(metadata.get(), c.servicesField, std::string(c.servicesBytes, 's'));
      }
      const fnd::Data bytes = *metadata->protoBuffer();
      ASSERT_LE(bytes.size(), ZIVDatabaseMaxBundleSize);
      fp = static_cast<int64_t>(ziv_64LSBMD5(bytes));
      ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fp));
    }
    // Two clock hours: two bundles of one metadata row.
    for (double time : {kNow, kNow + 1, kNow + 2800}) StoreEvent(Event("kept", time), fp);

    int passes = 0;
    while (bundler.bundleRawEvents() && ++passes < 10) {
    }
    EXPECT_EQ(RawCount(), 0);
    EXPECT_EQ(Count("raw_events_metadata"), 0);
    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(Names(*queued[0]), (std::vector<std::string>{"kept", "kept"}));
    EXPECT_EQ(Names(*queued[1]), (std::vector<std::string>{"kept"}));
    for (const auto& bundle : queued) {
      size_t properties = 0;
      for (const fnd::Value& item :
           NANOGetArray(bundle.get(), Bundle::kUserAttributes, &APMPBUserAttribute::messageClass())
               .value_or(fnd::Array())) {
        auto attribute = item.recordAs<APMPBUserAttribute>();
        const std::string name =
            NANOGetString(attribute.get(), APMPBUserAttribute::kName).value_or("");
        if (name.empty() || name[0] != '_') ++properties;
      }
      EXPECT_EQ(properties, c.propertiesQueued);
      EXPECT_EQ(NANOGetArray(bundle.get(), Bundle::kRedactedFields, nullptr)
                    .value_or(fnd::Array())
                    .size(),
                c.fieldsDropped == 0 || c.servicesBytes > 0 ? c.redactedFields.size() : 0u);
      EXPECT_EQ(NANOGetString(bundle.get(), c.servicesField).value_or("").size(),
                c.servicesKept ? c.servicesBytes : 0u);
    }
    const int64_t dropped = c.propertiesDropped + c.fieldsDropped;
    const int64_t lost = dropped - (c.servicesKept ? 0 : 1);
    const auto said = logs_.withCode(23342);
    if (dropped == 0) {
      EXPECT_TRUE(said.empty());
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].contexts,
                (fnd::Array{fnd::Value::Int64(fp), fnd::Value::Int64(c.propertiesDropped),
                            fnd::Value::Int64(c.fieldsDropped)}));
    }
    int64_t counted = 0;
    for (const ZIVLogEntry& line : logs_.withCode(23318)) counted += line.contexts.at(0).asInt();
    EXPECT_EQ(counted, lost);
    EXPECT_TRUE(logs_.withCode(23115).empty());
  }
}

}  // namespace
