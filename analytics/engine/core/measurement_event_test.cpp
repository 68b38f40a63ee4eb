// The event road on a real database: entry, default parameters, pipeline stages, daily caps and
// the raw event rows with their metadata.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/proto/field_accessors.h"
#include "analytics/proto/messages.h"
#include "analytics/script/script_test_support.h"
#include "platform/dispatch/semaphore.h"

namespace {

using measurement_test::EngineHarness;
using measurement_test::ErrorEventCapture;
using measurement_test::IncomingEvent;
using measurement_test::IntParameter;
using measurement_test::StringParameter;

// Raw events of one name.
std::vector<std::shared_ptr<ZIVRawEventData>> Named(EngineHarness& h, const std::string& name) {
  // Collects the harness's stored raw events whose name matches exactly, in the order RawEvents()
  // gives; an empty result means nothing was stored under that name.
  std::vector<std::shared_ptr<ZIVRawEventData>> out;
  for (const auto& raw : h.RawEvents()) {
    if (raw->rawEvent()->name() == name) out.push_back(raw);
  }
  return out;
}

TEST(MeasurementEventTest, StoredRowCarriesTheEventMessage) {
  EngineHarness h;
  h.Open();
  // Moving the test clock 2.5 s past the launch makes the stored timestamp kLaunchTime + 2.5,
  // which the millisecond check below depends on.
  h.clock().advance(2.5);
  // Clearing the log first leaves only this Log call's lines for ExpectLogged to search.
  h.log().clear();
  h.Log("level_up", {{"level", 7}, {"character", "mage"}, {"score", 2.5}});
  auto rows = Named(h, "level_up");
  ASSERT_EQ(rows.size(), 1u);
  const ZIVEvent& event = *rows[0]->rawEvent();
  EXPECT_EQ(event.origin(), "app");
  EXPECT_DOUBLE_EQ(event.timestamp(), measurement_test::kLaunchTime + 2.5);
  EXPECT_EQ(IntParameter(event, "level"), 7);
  EXPECT_EQ(StringParameter(event, "character"), "mage");
  // The origin is also stored as the parameter "_o", so the wire form carries four parameters
  // rather than three.
  EXPECT_EQ(StringParameter(event, "_o"), "app");
  // The wire form: timestamp in milliseconds, the parameters in name order.
  auto proto = event.protoEvent();
  // The same timestamp, kLaunchTime + 2.5 seconds, multiplied by 1000.
  EXPECT_EQ(NANOGetInt64(proto.get(), APMPBEvent::kTimestampMillis), 1699957232500);
  EXPECT_EQ(NANOGetString(proto.get(), APMPBEvent::kName), "level_up");
  auto params = NANOGetArray(proto.get(), APMPBEvent::kParams, &APMPBEventParam::messageClass());
  ASSERT_TRUE(params.has_value());
  std::vector<std::string> names;
  for (const auto& p : *params) {
    names.push_back(*NANOGetString(p.recordAs<NANOMessageBase>().get(), APMPBEventParam::kName));
  }
  // '_' sorts before lowercase letters, so "_o" comes first in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"_o", "character", "level", "score"}));
  ExpectLogged(h.log(), 7, 23072, "Event logged. Event name, event params");
  EXPECT_EQ(h.facade->notifiedNames().back(), "level_up");
}

TEST(MeasurementEventTest, DefaultParametersMergeAndClear) {
  EngineHarness h;
  auto engine = h.Open();
  // Each call sets the parameters, drains the worker so the write has landed, then reads back what
  // the persisted config holds, or an empty dictionary when it holds none.
  auto set = [&](std::optional<fnd::Dictionary> parameters) {
    engine->defaultEventParameters().setDefaultEventParameters(std::move(parameters));
    h.Drain();
    return h.config().defaultEventParameters().value_or(fnd::Dictionary{});
  };
  EXPECT_EQ(set(fnd::Dictionary{{"a", 1}}), (fnd::Dictionary{{"a", 1}}));
  // A new key merges into the stored ones instead of replacing them.
  EXPECT_EQ(set(fnd::Dictionary{{"b", 2}}), (fnd::Dictionary{{"a", 1}, {"b", 2}}));
  // A null value removes only that key.
  EXPECT_EQ(set(fnd::Dictionary{{"a", nullptr}}), (fnd::Dictionary{{"b", 2}}));
  // Nullopt clears the whole set.
  EXPECT_TRUE(set(std::nullopt).empty());
}

TEST(MeasurementEventTest, DefaultParametersRefuseBadKeysAndValues) {
  EngineHarness h;
  auto engine = h.Open();
  ErrorEventCapture errors;
  fnd::Dictionary given;
  // Four entries: a non-string key, an array value, a valid pair, and a key with a leading
  // underscore; only "ok" survives.
  given.set(5, "five");
  given.set("list", fnd::Array{1, 2});
  given.set("ok", "yes");
  given.set("_internal", 1);
  engine->defaultEventParameters().setDefaultEventParameters(given);
  h.Drain();
  EXPECT_EQ(h.config().defaultEventParameters(), (fnd::Dictionary{{"ok", "yes"}}));
  // Codes 23212 and 23213 share one message text, so each is checked by its code.
  ExpectLogged(h.log(), 4, 23212, "Invalid key in default event parameters. Parameter ignored.");
  ExpectLogged(h.log(), 4, 23213, "Invalid key in default event parameters. Parameter ignored.");
  EXPECT_EQ(h.log().withCode(23214).size(), 2u);  // The key 5 and "_internal".
  // Several refused entries still raise just one error event, code 27.
  EXPECT_EQ(errors.codes(), std::vector<int64_t>{27});
}

TEST(MeasurementEventTest, DefaultParametersAreCappedAtTheServerMaximum) {
  EngineHarness h;
  auto engine = h.Open();
  ErrorEventCapture errors;
  fnd::Dictionary given;
  // 120 parameters named p0 to p119, which is 20 more than the 100 the stored size shows.
  for (int i = 0; i < 120; ++i) given.set("p" + std::to_string(i), i);
  engine->defaultEventParameters().setDefaultEventParameters(given);
  h.Drain();
  EXPECT_EQ(h.config().defaultEventParameters()->size(), 100u);
  ExpectLogged(h.log(), 4, 23215,
               "Too many default event parameters set. Discarding beyond event parameter limit");
  EXPECT_EQ(errors.codes(), std::vector<int64_t>{26});
}

TEST(MeasurementEventTest, EventValuesWinOverDefaultsAndErrorEventsGetNone) {
  EngineHarness h;
  auto engine = h.Open();
  engine->defaultEventParameters().setDefaultEventParameters(fnd::Dictionary{{"a", 1}, {"b", 1}});
  h.Drain();
  h.Log("tap", {{"a", 2}});
  auto tap = Named(h, "tap");
  ASSERT_EQ(tap.size(), 1u);
  // The event's own value 2 beats the default 1 for "a", while "b" comes from the defaults.
  EXPECT_EQ(IntParameter(*tap[0]->rawEvent(), "a"), 2);
  EXPECT_EQ(IntParameter(*tap[0]->rawEvent(), "b"), 1);
  // An "_err" event logged with origin "auto" and the last flag false gets none of the defaults.
  h.Log("_err", {{"_err", 3}}, "auto", false);
  auto err = Named(h, "_err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_FALSE(IntParameter(*err[0]->rawEvent(), "a").has_value());
}

// Defaults set before the app logged anything of its own reach the automatic events stored
// since start, but not events stored before.
TEST(MeasurementEventTest, DefaultsBackfillAutomaticEventsOfThisRun) {
  EngineHarness h;
  auto engine = h.Open();
  // Open() has already stored the first open "_f", so the defaults set next have an automatic
  // event of this run to backfill.
  ASSERT_FALSE(Named(h, "_f").empty());
  engine->defaultEventParameters().setDefaultEventParameters(fnd::Dictionary{{"tier", "gold"}});
  h.Drain();
  EXPECT_EQ(StringParameter(*Named(h, "_f")[0]->rawEvent(), "tier"), "gold");
  ExpectLogged(h.log(), 7, 23272, "Updating default event parameters with backfill. Parameters");

  // Once the app has logged an event of its own, later defaults no longer reach "_f".
  h.Log("tap");
  engine->defaultEventParameters().setDefaultEventParameters(fnd::Dictionary{{"later", 1}});
  h.Drain();
  EXPECT_FALSE(IntParameter(*Named(h, "_f")[0]->rawEvent(), "later").has_value());
}

TEST(MeasurementEventTest, InterceptorTakesPublicEventsAndIgnoreInterceptorStoresThem) {
  EngineHarness h;
  auto engine = h.Open();
  engine->defaultEventParameters().setDefaultEventParameters(fnd::Dictionary{{"d", 1}});
  h.Drain();
  std::vector<fnd::Dictionary> intercepted;
  // Records only the parameter dictionary the interceptor is handed.
  auto interceptor = [&](const std::string&, const std::string&, const fnd::Dictionary& p, double) {
    intercepted.push_back(p);
  };
  fnd::Dictionary screen{{"_sn", "home"}, {"_si", 5}};
  ZIVIncomingEvent tap = IncomingEvent("app", true, "tap", {{"x", 1}}, h.Now());
  tap.interceptor = interceptor;
  tap.addedScreenParameters = screen;
  engine->logEventWithOrigin(tap);
  h.Drain();
  ASSERT_EQ(intercepted.size(), 1u);
  // The interceptor sees the defaults, the event's parameters and the added screen parameters
  // merged into one dictionary, and an intercepted event is not stored.
  EXPECT_EQ(intercepted[0], (fnd::Dictionary{{"d", 1}, {"x", 1}, {"_sn", "home"}, {"_si", 5}}));
  EXPECT_TRUE(Named(h, "tap").empty());

  ZIVIncomingEvent again = IncomingEvent("app", true, "tap", {{"x", 1}}, h.Now());
  // ignoreInterceptor bypasses the interceptor even though one is set, so the call count stays at
  // 1 and the event is stored.
  again.ignoreInterceptor = true;
  again.interceptor = interceptor;
  engine->logEventWithOrigin(again);
  h.Drain();
  EXPECT_EQ(intercepted.size(), 1u);
  auto stored = Named(h, "tap");
  ASSERT_EQ(stored.size(), 1u);
  // The event stored this way lacks the default "d", which the intercepted one was given.
  EXPECT_FALSE(IntParameter(*stored[0]->rawEvent(), "d").has_value());
}

// A run handed over in one piece is handled in order, then `handled` runs; an event whose handling
// throws (here its interceptor) is logged as a failed worker block and the rest of the run goes on.
TEST(MeasurementEventTest, ARunOfEventsIsHandledInOrderAndAFailingEventFailsAlone) {
  EngineHarness h;
  auto engine = h.Open();
  h.log().clear();
  std::vector<ZIVIncomingEvent> run;
  run.push_back(IncomingEvent("app", true, "first", {}, h.Now()));
  ZIVIncomingEvent failing = IncomingEvent("app", true, "failing", {}, h.Now());
  // Throwing from the interceptor makes only this event's handling fail.
  failing.interceptor = [](auto&&...) { throw std::runtime_error("interceptor failed"); };
  run.push_back(failing);
  run.push_back(IncomingEvent("app", true, "last", {}, h.Now()));
  std::vector<std::string> notifiedWhenHandled;
  // The handled callback snapshots the notified names when it runs, after the whole run.
  engine->logEventsWithOrigin(std::move(run),
                              [&] { notifiedWhenHandled = h.facade->notifiedNames(); });
  h.Drain();
  // The run's last two notifications are "first" and "last": "failing" was not notified, and its
  // failure did not stop the event after it.
  ASSERT_GE(notifiedWhenHandled.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(notifiedWhenHandled.end() - 2, notifiedWhenHandled.end()),
            (std::vector<std::string>{"first", "last"}));
  // Of the three events, only the two that did not throw are stored.
  EXPECT_EQ(Named(h, "first").size(), 1u);
  EXPECT_EQ(Named(h, "last").size(), 1u);
  EXPECT_TRUE(Named(h, "failing").empty());
  ASSERT_EQ(h.log().withCode(30000).size(), 1u);
  EXPECT_EQ(h.log().withCode(30000)[0].message,
            "Exception on worker queue. Block ID=ZIVMeasurement:2536. Exception");
}

// Runs handed over while the previous run's block still waits on the busy worker join that block,
// as long as nothing else was queued behind it and it has room; a block queued in between, or a
// run whose block has started, makes the next run a block of its own. Every order holds: the
// stored rows, the `handled` calls and the other blocks.
TEST(MeasurementEventTest, RunsJoinTheWaitingBlockOnlyWhileNothingIsQueuedBehindIt) {
  // Each step drives the engine or the worker from the test thread; every case combines steps and
  // states the blocks, log lines and stored names they must produce.
  enum class Step {
    kRun,           // A run of the named events; its `handled` logs "handled <first name>".
    kRunThatWaits,  // A run of one event whose interceptor holds the worker until kResume.
    kOtherBlock,    // Another worker block; it logs the names stored when it runs.
    kStartWorker,   // Lets the worker go and waits until kRunThatWaits's event is being handled.
    kResume,
  };
  struct Action {
    Step step;
    std::vector<std::string> names = {};
  };
  struct Case {
    const char* name;
    std::vector<Action> actions;
    uint64_t blocks;  // Worker blocks queued by the actions.
    std::vector<std::string> log;
    std::vector<std::string> stored;
  };
  // A run of exactly kMaxEventsPerRun events fills a block, so the next run cannot join it.
  const std::vector<std::string> full(ZIVEventPipeline::kMaxEventsPerRun, "full");
  std::vector<std::string> fullThenNext = full;
  fullThenNext.push_back("next");
  // In order: three runs share one block; a block queued between runs gives three blocks (a, the
  // other block, then b joined by c); a full run and the next one make two; a run whose block has
  // started and the two runs after it make two, and "waits" is not stored because its interceptor
  // took it.
  const Case cases[] = {
      {"runs join the waiting block",
       {{Step::kRun, {"a"}}, {Step::kRun, {"b", "c"}}, {Step::kRun, {"d"}}},
       1,
       {"handled a", "handled b", "handled d"},
       {"a", "b", "c", "d"}},
      {"a block queued in between starts a new run",
       {{Step::kRun, {"a"}}, {Step::kOtherBlock}, {Step::kRun, {"b"}}, {Step::kRun, {"c"}}},
       3,
       {"handled a", "other saw a", "handled b", "handled c"},
       {"a", "b", "c"}},
      {"a full run takes no more",
       {{Step::kRun, full}, {Step::kRun, {"next"}}},
       2,
       {"handled full", "handled next"},
       fullThenNext},
      {"a started run takes no more",
       {{Step::kRunThatWaits, {"waits"}},
        {Step::kStartWorker},
        {Step::kRun, {"b"}},
        {Step::kRun, {"c"}},
        {Step::kResume}},
       2,
       {"intercepted waits", "handled waits", "handled b", "handled c"},
       {"b", "c"}},
  };
  // Each case gets a fresh harness and engine, so counts and stored rows do not carry over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    auto engine = h.Open();
    ASSERT_NE(engine, nullptr);
    std::mutex mu;
    std::vector<std::string> log;  // Guarded by mu.
    // Callbacks write lines on the worker while the test thread reads the log after Drain, so
    // every line goes through mu.
    auto note = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(line);
    };
    dispatch::Semaphore hold, started, resume;
    const std::shared_ptr<dispatch::Queue>& worker = engine->scheduler()->workerQueue();
    // The hold block occupies the worker before submissionCount is read, so the runs queue behind
    // it and the hold block is not counted in c.blocks.
    engine->scheduler()->scheduleOnWorkerQueueBlockID("hold", [&] { (void)hold.wait(); });
    bool holding = true;
    const uint64_t before = worker->submissionCount();
    for (const Action& action : c.actions) {
      switch (action.step) {
        case Step::kRun:
        case Step::kRunThatWaits: {
          std::vector<ZIVIncomingEvent> events;
          for (const std::string& name : action.names) {
            events.push_back(IncomingEvent("app", true, name, {}, h.Now()));
          }
          // Only the run's last event waits: it signals started, then blocks the worker until
          // kResume signals resume.
          if (action.step == Step::kRunThatWaits) {
            events.back().interceptor = [&](const std::string&, const std::string& name,
                                            auto&&...) {
              note("intercepted " + name);
              started.signal();
              (void)resume.wait();
            };
          }
          // handled writes its line under the run's first name, copied into the callback.
          engine->logEventsWithOrigin(
              std::move(events), [&, first = action.names.front()] { note("handled " + first); });
          break;
        }
        case Step::kOtherBlock:
          engine->scheduler()->scheduleOnWorkerQueueBlockID("other", [&] {
            std::string seen = "other saw";
            // The other block reads the database on the worker, so it sees exactly the rows stored
            // by blocks that ran before it; names starting with '_' are the engine's own and are
            // skipped.
            auto rows = engine->database()->allRawEventsWithError();
            ASSERT_TRUE(rows.has_value());
            for (const auto& raw : *rows) {
              if (raw->rawEvent()->name()[0] != '_') seen += " " + raw->rawEvent()->name();
            }
            note(seen);
          });
          break;
        case Step::kStartWorker:
          // Releasing hold lets the worker start, and waiting on started makes sure the waiting
          // run's block is running before later runs are handed over, so they cannot join it.
          hold.signal();
          holding = false;
          ASSERT_EQ(started.wait(), dispatch::WaitResult::kSuccess);
          break;
        case Step::kResume:
          resume.signal();
          break;
      }
    }
    // Only blocks the actions queued are counted, since the hold block was submitted before the
    // baseline.
    EXPECT_EQ(worker->submissionCount() - before, c.blocks);
    // A case without kStartWorker still has the worker held; it must be released, or Drain could
    // not finish.
    if (holding) hold.signal();
    h.Drain();
    EXPECT_EQ(log, c.log);
    // Names starting with '_' are the engine's own events, such as the launch's, and are left out
    // of the comparison.
    std::vector<std::string> stored;  // Without the engine's own events.
    for (const std::string& name : h.RawEventNames()) {
      if (name[0] != '_') stored.push_back(name);
    }
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(MeasurementEventTest, AdMeasurementEventsReachNeitherInterceptorNorListeners) {
  EngineHarness h;
  auto engine = h.Open();
  int calls = 0;
  // Both names are logged with origin "auto" and an interceptor that counts its calls.
  for (const char* name : {"_xa", "_xu"}) {
    ZIVIncomingEvent event = IncomingEvent("auto", false, name, {}, h.Now());
    event.interceptor = [&](auto&&...) { ++calls; };
    engine->logEventWithOrigin(event);
  }
  h.Drain();
  // Neither the interceptor nor the facade's listeners saw either event; whether the events were
  // stored is not checked here.
  EXPECT_EQ(calls, 0);
  for (const auto& name : h.facade->notifiedNames()) {
    EXPECT_NE(name, "_xa");
    EXPECT_NE(name, "_xu");
  }
}

TEST(MeasurementEventTest, CollectionOffStoresAndCountsNothing) {
  EngineHarness h;
  auto engine = h.Open();
  // Collection is switched off and drained before the baseline is taken, so the counts below show
  // only the tap's effect.
  engine->setEnabled(false);
  h.Drain();
  const size_t before = h.RawEvents().size();
  const int32_t counted = h.DailyCounts().allEventsCount();
  h.Log("tap");
  EXPECT_EQ(h.RawEvents().size(), before);
  EXPECT_EQ(h.DailyCounts().allEventsCount(), counted);
  EXPECT_EQ(h.log().withCode(23049).size(), 1u);
}

TEST(MeasurementEventTest, SafelistLetsOnlyListedEventsThrough) {
  EngineHarness h;
  // Opened with "purchase" as the only listed event, so even the first launch's automatic events
  // are held back.
  h.Open(true, false, {"purchase"});
  // The automatic events of the first launch were dropped.
  EXPECT_TRUE(Named(h, "_s").empty());
  EXPECT_FALSE(h.log().withCode(23174).empty());
  h.Log("purchase", {{"value", 1.5}, {"currency", "EUR"}});
  auto purchases = Named(h, "purchase");
  ASSERT_EQ(purchases.size(), 1u);
  // A listed event is stored with "ra_safelisted" set to 1.
  EXPECT_EQ(IntParameter(*purchases[0]->rawEvent(), "ra_safelisted"), 1);
}

TEST(MeasurementEventTest, SubscriptionDuplicatesAreDropped) {
  EngineHarness h;
  h.Open();
  fnd::Dictionary sub{{"subscription", 1},
                      {"_did", fnd::Value::Int64(42)},
                      {"product_id", "gold"},
                      {"value", 1.0},
                      {"currency", "EUR"}};
  h.Log("_iap", sub, "auto", false);
  h.Log("_iap", sub, "auto", false);
  EXPECT_EQ(Named(h, "_iap").size(), 1u);
  ExpectLogged(h.log(), 4, 23182,
               "Event dropped. Reason: Subscription purchase is a duplicate. Product ID");
  // With "subscription" 0, the same values are not treated as duplicates, so both are stored and
  // the count goes from 1 to 3.
  fnd::Dictionary once = sub;
  once.set("subscription", 0);
  h.Log("_iap", once, "auto", false);
  h.Log("_iap", once, "auto", false);
  EXPECT_EQ(Named(h, "_iap").size(), 3u);
}

// A failure to trim old subscription ids is logged; the new purchase is kept.
TEST(MeasurementEventTest, FailedSubscriptionTrimKeepsTheNewPurchase) {
  EngineHarness h;
  h.Open();
  // Dropping the subscriptions table on the worker makes the trim of old subscription ids fail.
  h.OnWorker([&] {
    ASSERT_TRUE(h.engine->database()->sqliteStore()->executeSQL("DROP TABLE subscriptions"));
  });
  h.Log("_iap",
        {{"subscription", 1}, {"_did", fnd::Value::Int64(7)}, {"value", 1.0}, {"currency", "EUR"}},
        "auto", false);
  EXPECT_EQ(h.log().withCode(23183).size(), 1u);
  // The failure logs 23183 at level 5, and the purchase is still stored.
  EXPECT_EQ(h.log().withCode(23183)[0].level, 5);
  EXPECT_EQ(Named(h, "_iap").size(), 1u);
}

TEST(MeasurementEventTest, DuplicateRolloutSessionStartsAreDropped) {
  EngineHarness h;
  h.Open();
  // The first "_ssr" stores its "_ffr" value in the persisted config.
  h.Log("_ssr", {{"_ffr", "x"}}, "auto", false);
  EXPECT_EQ(h.config().zudiroruFeatureRollouts(), std::optional<std::string>("x"));
  h.Log("_ssr", {{"_ffr", "x"}}, "auto", false);
  ExpectLogged(h.log(), 8, 23191, "Feature rollouts value is a duplicate, dropping event");
  // An "_ssr" without "_ffr" clears the stored value and is stored itself, so two of the three are
  // kept.
  h.Log("_ssr", {}, "auto", false);
  EXPECT_EQ(h.config().zudiroruFeatureRollouts(), std::nullopt);
  EXPECT_EQ(Named(h, "_ssr").size(), 2u);
}

// Stored feature rollouts survive a start only where the remote configuration library's class is
// found: through the engine's own lookup, or by default in the process's class registry.
TEST(MeasurementEventTest, StoredFeatureRolloutsAreKeptOnlyWithTheRemoteConfigLibrary) {
  struct RegisteredClass : ZIVRuntimeClass {
    std::string className() const override { return "DEVRemoteConfig"; }
  };
  struct Case {
    const char* name;
    bool ownLookup;  // The engine is given a lookup of its own (else the shared registry).
    bool present;    // The lookup finds "DEVRemoteConfig".
  };
  const Case cases[] = {
      {"own lookup, present", true, true},
      {"own lookup, absent", true, false},
      {"shared registry, present", false, true},
      {"shared registry, absent", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIVRuntimeClassRegistry& shared = ZIVRuntimeClassRegistry::sharedRegistry();
    // Removes the class from the process-wide registry when the case ends, even after an ASSERT
    // failure, so one case's registration does not reach the next.
    struct Unregister {
      ~Unregister() { ZIVRuntimeClassRegistry::sharedRegistry().removeClass("DEVRemoteConfig"); }
    } unregister;
    EngineHarness h;
    // beforeOpen puts "x" into the persisted config before the engine starts.
    h.beforeOpen = [](ZIVPersistedConfig& config) { config.setZudiroruFeatureRollouts("x"); };
    if (c.ownLookup) {
      const bool present = c.present;
      h.classExists = [present](const std::string& name) {
        return present && name == "DEVRemoteConfig";
      };
    } else {
      // A null lookup makes ZIVMeasurementContext::classExists fall back to the shared registry,
      // so presence then depends on the registration below.
      h.classExists = nullptr;
      if (c.present) shared.registerClass(std::make_shared<RegisteredClass>());
    }
    h.Open();
    // Only where the class was found does "x" survive the start.
    EXPECT_EQ(h.config().zudiroruFeatureRollouts(),
              c.present ? std::optional<std::string>("x") : std::nullopt);
  }
}

TEST(MeasurementEventTest, AllEventsCapDropsAndCountsAndLogsOnMultiplesOf1000) {
  EngineHarness h;
  h.Open();
  // A daily cap of 0 puts every new event over it.
  h.SetServerSettings({{"measurement.upload.max_events_per_day", "0"}});
  const int32_t before = h.DailyCounts().allEventsCount();
  ASSERT_GT(before, 0);  // The first launch's events.
  h.log().clear();
  h.Log("tap");
  h.Log("tap");
  EXPECT_TRUE(Named(h, "tap").empty());
  // Both taps are dropped, yet each still adds 1 to the all-events count.
  EXPECT_EQ(h.DailyCounts().allEventsCount(), before + 2);
  // Only the excess that is a multiple of 1000 logs; with the limit at 0 that excess is the
  // counter itself.
  EXPECT_EQ(h.log().withCode(23055).size(), 0u);
}

TEST(MeasurementEventTest, AllEventsCapLogsWhenTheExcessIsAMultipleOf1000) {
  EngineHarness h;
  h.Open();
  const int32_t stored = h.DailyCounts().allEventsCount();
  // The cap is set to the count already stored, so the next tap is the first event over it.
  h.SetServerSettings({{"measurement.upload.max_events_per_day", std::to_string(stored)}});
  h.log().clear();
  h.Log("tap");
  // The first tap over the cap logs 23055 once; the second tap, one event further over, adds no
  // line.
  ExpectLogged(h.log(), 1, 23055, "Data loss. Too many events logged. Name, limit");
  h.Log("tap");
  EXPECT_EQ(h.log().withCode(23055).size(), 1u);
}

TEST(MeasurementEventTest, PublicCapDropsWithErrorEvent16AndNestedItemsCount) {
  EngineHarness h;
  h.Open();
  ErrorEventCapture errors;
  h.SetServerSettings({{"measurement.upload.max_public_events_per_day", "1"}});
  // An event with three items counts 4 in both daily counts, one for the event and one per item,
  // as the checks below show.
  fnd::Array items{fnd::Dictionary{{"item_id", "a"}}, fnd::Dictionary{{"item_id", "b"}},
                   fnd::Dictionary{{"item_id", "c"}}};
  const ZIVDailyCounts start = h.DailyCounts();
  h.Log("view_item_list", {{"items", items}});
  ZIVDailyCounts afterFirst = h.DailyCounts();
  EXPECT_EQ(afterFirst.allEventsCount(), start.allEventsCount() + 4);
  EXPECT_EQ(afterFirst.publicEventsCount(), start.publicEventsCount() + 4);
  // The public count is already past its cap of 1, so the tap is dropped: it adds 1 to the public
  // count, nothing to the all-events count, and raises error event 16.
  h.Log("tap");
  ZIVDailyCounts afterSecond = h.DailyCounts();
  EXPECT_TRUE(Named(h, "tap").empty());
  EXPECT_EQ(afterSecond.allEventsCount(), afterFirst.allEventsCount());
  EXPECT_EQ(afterSecond.publicEventsCount(), afterFirst.publicEventsCount() + 1);
  EXPECT_EQ(errors.codes(), std::vector<int64_t>{16});
}

TEST(MeasurementEventTest, ConversionsLoseRealTimeOnlyWhenSubjectToTheCap) {
  EngineHarness h;
  h.Open();
  h.OnWorker([&] {
    // The stored daily counts are rewritten, keeping the day and both event counts, with 10 in the
    // sixth field and zeros elsewhere.
    auto counts = h.engine->database()->dailyCounts();
    ZIVDailyCounts full(counts->day(), 0, counts->allEventsCount(), counts->publicEventsCount(), 0,
                        10, 0);
    ASSERT_TRUE(h.engine->database()->updateDailyCounts(full));
  });
  h.Log("purchase", {{"value", 1.0}, {"currency", "EUR"}});
  h.Log("_iap", {{"value", 1.0}, {"currency", "EUR"}}, "auto", false);
  bool purchaseSeen = false, iapSeen = false;
  h.OnWorker([&] {
    auto rows = h.engine->database()->sqliteStore()->recordsForQuery(
        "SELECT name, is_realtime FROM raw_events WHERE name IN ('purchase', '_iap')", {});
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows) {
      const std::string name = row.get(fnd::Value("name")).asString();
      const int64_t realtime = row.get(fnd::Value("is_realtime")).asInt();
      // The app's "purchase" is stored with is_realtime 0 and the automatic "_iap" with 1, and the
      // purchase still counts as a conversion.
      if (name == "purchase") {
        purchaseSeen = true;
        EXPECT_EQ(realtime, 0);
      } else {
        iapSeen = true;
        EXPECT_EQ(realtime, 1);
      }
    }
  });
  EXPECT_TRUE(purchaseSeen);
  EXPECT_TRUE(iapSeen);
  auto purchase = Named(h, "purchase");
  ASSERT_EQ(purchase.size(), 1u);
  EXPECT_TRUE(purchase[0]->rawEvent()->isConversion());
}

TEST(MeasurementEventTest, TheDistinctPublicNameAfterTheLimitIsRefused) {
  EngineHarness h;
  h.Open();
  ErrorEventCapture errors;
  h.OnWorker([&] {
    ZIVDatabase& db = *h.engine->database();
    ASSERT_TRUE(db.performTransaction([&] {
      // Adds 1999 distinct names, e0 to e1998, with zero counts in one transaction; a false return
      // aborts it and fails the assertion.
      for (int i = 0; i < 1999; ++i) {
        auto aggregates = ZIVEventAggregates::initWithName("e" + std::to_string(i), 0, 0, 0, 0);
        if (!db.updateEventAggregates(*aggregates)) return false;
      }
      return true;
    }));
  });
  h.Log("name_2000");
  EXPECT_EQ(Named(h, "name_2000").size(), 1u);
  h.Log("name_2001");
  EXPECT_TRUE(Named(h, "name_2001").empty());
  ExpectLogged(h.log(), 1, 23065, "Cannot set event. Reached limit on set events. Name");
  EXPECT_EQ(errors.codes(), std::vector<int64_t>{8});
  // A new name starting with '_' and logged by "auto" falls outside the limit and is stored.
  h.Log("_new_internal", {}, "auto", false);
  EXPECT_EQ(Named(h, "_new_internal").size(), 1u);
}

TEST(MeasurementEventTest, EventsShareMetadataUntilAUserPropertyChanges) {
  EngineHarness h;
  h.Open();
  // Events logged while the user properties stay the same share one metadata fingerprint.
  h.Log("a");
  h.Log("b");
  h.SetUserProperty("app", "color", ZIVValue::initWithString(std::string("red")));
  h.Log("c");
  const auto a = Named(h, "a")[0]->metadataFingerprint();
  const auto b = Named(h, "b")[0]->metadataFingerprint();
  const auto c = Named(h, "c")[0]->metadataFingerprint();
  EXPECT_EQ(a, b);
  EXPECT_NE(b, c);
  // The row under c's fingerprint is read back on the worker and must hold the new "color"
  // property next to the device and app fields.
  h.OnWorker([&] {
    auto metadata = h.engine->database()->queryRawEventsMetadataWithFingerprint(c);
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kPlatform), "macos");
    EXPECT_EQ(NANOGetInt32(metadata.get(), APMPBMeasurementBundle::kFormatVersion), 1);
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kAppStore), "manual_install");
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kAppVersion), "2.0");
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kOsVersion), "14.1");
    EXPECT_EQ(NANOGetInt64(metadata.get(), APMPBMeasurementBundle::kLibraryVersion), 120500);
    auto properties = NANOGetArray(metadata.get(), APMPBMeasurementBundle::kUserAttributes,
                                   &APMPBUserAttribute::messageClass());
    ASSERT_TRUE(properties.has_value());
    bool color = false;
    for (const auto& p : *properties) {
      if (NANOGetString(p.recordAs<NANOMessageBase>().get(), APMPBUserAttribute::kName) ==
          "color") {
        color = true;
      }
    }
    EXPECT_TRUE(color);
  });
  // Metadata like the last event's is stored all the same: after its row is gone, the next event
  // writes it again.
  h.OnWorker(
      [&] { ASSERT_TRUE(h.engine->database()->deleteRawEventMetadataWithMetadataFingerprint(c)); });
  // After c's row is deleted, logging d with unchanged properties gives it the same fingerprint
  // and writes the row again.
  h.Log("d");
  EXPECT_EQ(Named(h, "d")[0]->metadataFingerprint(), c);
  h.OnWorker(
      [&] { EXPECT_NE(h.engine->database()->queryRawEventsMetadataWithFingerprint(c), nullptr); });
  // Every change of a property makes other metadata.
  h.SetUserProperty("app", "color", ZIVValue::initWithString(std::string("blue")));
  h.Log("e");
  const auto e = Named(h, "e")[0]->metadataFingerprint();
  // Blue differs from both the red state and the state before any color was set, so e matches
  // neither c nor a.
  EXPECT_NE(e, c);
  EXPECT_NE(e, a);
}

TEST(MeasurementEventTest, StorageLimitKeepsTheNewestRows) {
  EngineHarness h;
  h.Open();
  // A store limit of 3 rows in total, the engine's own events included.
  h.SetServerSettings({{"measurement.store.max_stored_events_per_app", "3"}});
  h.Log("one");
  h.Log("two");
  h.Log("three");
  h.log().clear();
  h.Log("four");
  EXPECT_EQ(h.RawEventNames(), (std::vector<std::string>{"two", "three", "four"}));
  ExpectLogged(h.log(), 4, 23070, "Data loss. Too many events stored on disk. Deleted count");
}

TEST(MeasurementEventTest, FirstOpenCountStartsFromZeroForNonsense) {
  EngineHarness h;
  h.beforeOpen = [](ZIVPersistedConfig& config) {
    // A negative stored count is not carried over.
    config.setPreviousFirstOpenCount(fnd::Value::Int64(-5));
  };
  h.Open();
  // After this launch's first open the count reads "1", as if counting had started from zero.
  EXPECT_EQ(h.engine->rawEvents().previousFirstOpenCount(), std::optional<std::string>("1"));
}

TEST(MeasurementEventTest, FirstOpenConsentedEventOnceTheAdvertisingIDCanBeSent) {
  // The first open is stored without an advertising identifier; the first event stored with one
  // brings one real-time "_fx" at its own time.
  struct Case {
    const char* what;
    bool identifierAtFirstOpen;
    bool adStorageDeniedAtFirstOpen;
  } cases[] = {{"the identifier arrives later", false, false},
               {"ad storage is granted later", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    const std::string idfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
    // In the first case there is no identifier at open; in the second there is one, but ad storage
    // is denied with consent source 30. Either way the first open cannot send it.
    if (c.identifierAtFirstOpen) h.support->setIdentifier(idfa);
    if (c.adStorageDeniedAtFirstOpen) {
      h.consent.setConsentSettings(fnd::Dictionary{{"ad_storage", "denied"}});
      h.consent.setConsentSource(30);
    }
    h.Open();
    ASSERT_EQ(Named(h, "_f").size(), 1u);
    // In both cases the first open is marked as unmatched.
    EXPECT_EQ(h.config().unmatchedFirstOpenWithoutIDFA(), 1);
    h.Log("before");  // Still no identifier: nothing matched.
    EXPECT_TRUE(Named(h, "_fx").empty());

    // The identifier and granted ad storage are set together, and advancing 60 s moves past the
    // identifier cache so the next event sees them.
    h.support->setIdentifier(idfa);
    h.consent.setConsentSettings(fnd::Dictionary{{"ad_storage", "granted"}});
    h.clock().advance(60);  // Past the identifier cache.
    h.Log("after");
    // Two events are logged, but only the first one stored with the identifier may bring "_fx".
    h.Log("later");
    auto fx = Named(h, "_fx");
    ASSERT_EQ(fx.size(), 1u);
    const ZIVEvent& event = *fx[0]->rawEvent();
    EXPECT_EQ(event.origin(), "auto");
    // The "_fx" takes the timestamp of "after", the event that matched, is real-time, and clears
    // the unmatched mark.
    EXPECT_DOUBLE_EQ(event.timestamp(), Named(h, "after")[0]->rawEvent()->timestamp());
    EXPECT_TRUE(event.isRealtime());
    EXPECT_EQ(IntParameter(event, "_pfo"), 0);
    EXPECT_EQ(IntParameter(event, "_uwa"), 1);  // "_fi" is 0: not installed from the store.
    EXPECT_EQ(h.config().unmatchedFirstOpenWithoutIDFA(), 0);
    // The metadata of the matched event carries the identifier.
    std::shared_ptr<APMPBMeasurementBundle> metadata;
    // Metadata made on the worker now carries the identifier and the consent signals in force.
    h.OnWorker(
        [&] { metadata = h.engine->rawEvents().createRawEventMetadataWithUserAttributes({}); });
    ASSERT_TRUE(metadata);
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kResettableDeviceId), idfa);
    EXPECT_EQ(NANOGetString(metadata.get(), APMPBMeasurementBundle::kConsentSignals),
              h.consent.consentSignals());
  }
}

TEST(MeasurementEventTest, DebugModeMarksEventsDebugAndRealTime) {
  EngineHarness h;
  h.Open();
  h.Log("quiet");
  // Debug mode is on only while "loud" is logged, and off again before the rows are read.
  h.monitor().get()->setDebugModeEnabled(true);
  h.log().clear();
  h.Log("loud");
  h.monitor().get()->setDebugModeEnabled(false);
  // The rows are held while their events are read.
  const auto quietRows = Named(h, "quiet");
  const ZIVEvent& quiet = *quietRows[0]->rawEvent();
  EXPECT_FALSE(quiet.isDebug());
  EXPECT_FALSE(quiet.isRealtime());
  const auto loudRows = Named(h, "loud");
  const ZIVEvent& loud = *loudRows[0]->rawEvent();
  EXPECT_TRUE(loud.isDebug());
  EXPECT_TRUE(loud.isRealtime());
  // The debug and real-time marks are also stored as the parameters "_dbg" and "_r".
  EXPECT_EQ(IntParameter(loud, "_dbg"), 1);
  EXPECT_EQ(IntParameter(loud, "_r"), 1);
  ExpectLogged(h.log(), 7, 23073,
               "Debug mode is enabled. Marking event as debug and real-time. Event name, "
               "parameters");
}

// Installs a configuration with `settings` whose program is `statements` in the test notation.
void InstallProgram(EngineHarness& h, const std::string& statements,
                    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
  // The parsed entities are wrapped in one APMPBProgram, placed in a configuration built for the
  // harness's app ID with the given settings, and applied on the worker; an empty parse fails the
  // test before anything is installed.
  auto entities = script_test::Program(statements);
  ASSERT_FALSE(entities.empty());
  auto message = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array items;
  for (const auto& entity : entities) items.emplace_back(std::shared_ptr<fnd::Record>(entity));
  NANOSetArray(message.get(), APMPBProgram::kEntities, &items);
  auto config = rc_test::Config(h.appID, settings);
  fnd::Array programs{fnd::Value(std::shared_ptr<fnd::Record>(message))};
  NANOSetArray(config.get(), APMPBMeasurementConfig::kPrograms, &programs);
  // updateMeasurementConfig is applied on the worker and must succeed.
  h.OnWorker(
      [&] { ASSERT_TRUE(h.engine->remoteConfigInstance()->updateMeasurementConfig(config)); });
}

// A program whose edit callback runs `edit` on the event "e", and whose create callback logs
// "made" for every event.
std::string EditingProgram(const std::string& edit) {
  // The edit callback runs `edit` and then returns 0; the create callback logs one "made" event
  // with "from_program" 1 for each event handled.
  return "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
         "(Var \"log\") (Assign \"log\" (@require \"internal.eventLogger\")) "
         "(@reg 0 (Fn \"ed\" (CreateArray \"e\") " +
         edit +
         " (Return 0)) (CreateObject \"type\" \"edit\")) "
         "(@reg 0 (Fn \"mk\" (CreateArray \"e\") "
         "(@log \"made\" 1700000000000 (CreateObject \"from_program\" 1))) "
         "(CreateObject \"type\" \"create\"))";
}

std::string EventCall(const std::string& method, const std::string& arguments) {
  // Builds a call of `method` on the event "e", with `arguments` as its argument array, in the
  // test notation.
  return "(Apply (Get \"e\") \"" + method + "\" (CreateArray " + arguments + "))";
}

// An edit stands as the event's constructor normalises it, as it would the same parameters from
// the app: what it refuses is dropped, cut or trimmed and marked with "_err". Every program here
// first removes the e-mail the app logged, which never comes back: a rename the constructor
// refuses keeps the logged name with the edited parameters (and logs a failed edit). The events
// the program made are stored as well.
TEST(MeasurementEventTest, AnEditIsStoredAsTheConstructorNormalisesIt) {
  // Starting from "x" and doubling it 9 times gives a 512-character value, which the "_custom"
  // case shows is over an internal event's value length.
  const std::string kLongText =
      "(Var \"t\") (Assign \"t\" \"x\") (Var \"i\") (Assign \"i\" 0) "
      "(While (LessThan (Get \"i\") 9) (Assign \"i\" (Add (Get \"i\") 1)) false "
      "(Quote (Assign \"t\" (Add (Get \"t\") (Get \"t\"))))) ";
  // A 41-letter parameter name, which the edit's check refuses with error 3.
  const std::string kLongName(41, 'a');
  struct Case {
    const char* what;
    std::string edit;
    const char* storedName;
    std::optional<int64_t> error;  // The "_err" code the event carries.
    const char* dropped;           // A parameter the edit set that is not stored.
    bool failedEdit;               // Whether 23223 is logged.
  };
  // The refused rename keeps "level_up" and logs a failed edit; 200 set parameters give error 5
  // with 100 public ones kept; the long name gives error 3; a map value is dropped without an
  // error; items give error 21; the long value under "_custom" gives error 4.
  const Case cases[] = {
      {"a refused name", EventCall("setEventName", "\"bad name\""), "level_up", std::nullopt,
       nullptr, true},
      {"200 parameters",
       "(Var \"i\") (Assign \"i\" 0) (While (LessThan (Get \"i\") 200) "
       "(Assign \"i\" (Add (Get \"i\") 1)) false (Quote " +
           EventCall("setParamValue", "(Add \"p\" (Get \"i\")) 1") + "))",
       "level_up", 5, nullptr, false},
      {"a parameter name of 41 letters", EventCall("setParamValue", "\"" + kLongName + "\" 1"),
       "level_up", 3, kLongName.c_str(), false},
      {"a map value", EventCall("setParamValue", "\"p\" (CreateObject \"a\" 1)"), "level_up",
       std::nullopt, "p", false},
      {"items on an event that may not carry them",
       EventCall("setParamValue", "\"items\" (CreateArray (CreateObject \"item_id\" \"x\"))"),
       "level_up", 21, "items", false},
      {"an internal name with a value over its length",
       kLongText + EventCall("setEventName", "\"_custom\"") + " " +
           EventCall("setParamValue", "\"p\" (Get \"t\")"),
       "_custom", 4, "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    h.Open();
    // The e-mail removal runs first in every program, before each case's own edit.
    InstallProgram(h,
                   EditingProgram(EventCall("setParamValue", "\"email\" (Null)") + " " + c.edit));
    h.log().clear();
    h.Log("level_up", {{"level", 3}, {"email", "someone@example.com"}});
    auto kept = Named(h, c.storedName);
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(h.RawEventNames());
    const ZIVEvent& stored = *kept[0]->rawEvent();
    EXPECT_FALSE(stored.hasParameter("email"));
    EXPECT_EQ(IntParameter(stored, "_err"), c.error);
    if (c.dropped) {
      EXPECT_FALSE(stored.hasParameter(c.dropped));
    }
    // For error 5 only the number of public parameters, 100, is checked, not "level".
    if (c.error != 5) {
      EXPECT_EQ(IntParameter(stored, "level"), 3);
    } else {
      size_t publicCount = 0;
      for (const auto& [name, value] : stored.parameters()) publicCount += name[0] != '_';
      EXPECT_EQ(publicCount, 100u);
    }
    // A rename that took effect leaves no row under the logged name.
    if (std::string(c.storedName) != "level_up") {
      EXPECT_TRUE(Named(h, "level_up").empty());
    }
    EXPECT_EQ(h.log().withCode(23223).size(), c.failedEdit ? 1u : 0u);
    // The create callback's event is stored in every case, once for the one logged event.
    EXPECT_EQ(Named(h, "made").size(), 1u);
  }
}

// handleEvent() answers false both when the program failed and when it left the event as it was
// and made none; only the first is a failure. Either way the logged event is stored as logged;
// only a failure logs 23223 and skips the upload schedule's update.
TEST(MeasurementEventTest, AProgramThatFailsOrChangesNothingStoresTheLoggedEvent) {
  struct Case {
    const char* what;
    std::string body;  // The edit callback's statements before it returns 0.
    bool failure;
  };
  const Case cases[] = {
      {"a program that fails", EventCall("noSuchMethod", ""), true},
      {"a program that changes nothing", EventCall("getParamValue", "\"level\""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    h.Open();
    InstallProgram(h,
                   "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
                   "(@reg 0 (Fn \"ed\" (CreateArray \"e\") " +
                       c.body + " (Return 0)) (CreateObject \"type\" \"edit\"))");
    h.log().clear();
    // Upload schedule updates are counted from here on, after the program is installed.
    const int updatesBefore = h.uploader->updates.load();
    h.Log("level_up", {{"level", 3}});
    auto kept = Named(h, "level_up");
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(h.RawEventNames());
    EXPECT_EQ(IntParameter(*kept[0]->rawEvent(), "level"), 3);
    EXPECT_EQ(h.log().withCode(23223).size(), c.failure ? 1u : 0u);
    // A program that changes nothing still updates the upload schedule once; a failing one does
    // not.
    EXPECT_EQ(h.uploader->updates.load() - updatesBefore, c.failure ? 0 : 1);
  }
}

// A program that renames an event to a new public name while the stored events hold as many
// distinct public names as allowed, and removes its e-mail: the new name could not be stored, so
// the event keeps the logged name, with the edited parameters.
TEST(MeasurementEventTest, AnEditToANameOverTheNameLimitKeepsTheEditUnderTheLoggedName) {
  EngineHarness h;
  h.Open();
  // The program renames the event to "fresh_name", removes the e-mail and sets "stage"; the
  // installed setting allows 500 distinct event names.
  InstallProgram(h,
                 EditingProgram(EventCall("setEventName", "\"fresh_name\"") + " " +
                                EventCall("setParamValue", "\"email\" (Null)") + " " +
                                EventCall("setParamValue", "\"stage\" 2")),
                 {{"measurement.upload.max_event_name_cardinality", "500"}});
  h.OnWorker([&] {
    auto db = h.engine->database();
    ASSERT_TRUE(db->performTransaction([&] {
      // 499 known names plus "level_up" fill all 500, so "fresh_name" would be the 501st.
      for (int i = 0; i < 499; ++i) {
        const std::string name = "known_" + std::to_string(i);
        if (!db->updateEventAggregates(*ZIVEventAggregates::initWithName(name, 0, 0, 0, 0))) {
          return false;
        }
      }
      return db->updateEventAggregates(*ZIVEventAggregates::initWithName("level_up", 0, 0, 0, 0));
    }));
  });
  h.log().clear();
  h.Log("level_up", {{"level", 3}, {"email", "someone@example.com"}});
  auto kept = Named(h, "level_up");
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(h.RawEventNames());
  EXPECT_FALSE(kept[0]->rawEvent()->hasParameter("email"));
  EXPECT_TRUE(kept[0]->rawEvent()->hasParameter("stage"));
  EXPECT_EQ(IntParameter(*kept[0]->rawEvent(), "level"), 3);
  EXPECT_TRUE(Named(h, "fresh_name").empty());
  // Only the rename fails, logged as 23223 at level 1, while the edited parameters are kept under
  // "level_up".
  ExpectLogged(h.log(), 1, 23223, "Event editing failed. Event name");
}

TEST(MeasurementEventTest, ServerProgramsEditEventsAndCreateNewOnes) {
  EngineHarness h;
  h.Open();
  // Renames every event and adds a parameter; logs one more event for each.
  const std::string program =
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
      "(Var \"log\") (Assign \"log\" (@require \"internal.eventLogger\")) "
      "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(Apply (Get \"e\") \"setEventName\" (CreateArray \"edited\")) "
      "(Apply (Get \"e\") \"setParamValue\" (CreateArray \"stage\" 2)) (Return 0)) "
      "(CreateObject \"type\" \"edit\")) "
      "(@reg 0 (Fn \"mk\" (CreateArray \"e\") "
      "(@log \"made\" 1700000000000 (CreateObject \"from_program\" 1))) "
      "(CreateObject \"type\" \"create\"))";
  // Installed the same way InstallProgram does it, with no extra settings.
  auto entities = script_test::Program(program);
  ASSERT_FALSE(entities.empty());
  auto message = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array items;
  for (const auto& entity : entities) items.emplace_back(std::shared_ptr<fnd::Record>(entity));
  NANOSetArray(message.get(), APMPBProgram::kEntities, &items);
  auto config = rc_test::Config(h.appID);
  fnd::Array programs{fnd::Value(std::shared_ptr<fnd::Record>(message))};
  NANOSetArray(config.get(), APMPBMeasurementConfig::kPrograms, &programs);
  h.OnWorker(
      [&] { ASSERT_TRUE(h.engine->remoteConfigInstance()->updateMeasurementConfig(config)); });

  h.Log("level_up", {{"level", 3}});
  auto edited = Named(h, "edited");
  ASSERT_EQ(edited.size(), 1u) << ::testing::PrintToString(h.RawEventNames());
  EXPECT_TRUE(Named(h, "level_up").empty());
  EXPECT_EQ(IntParameter(*edited[0]->rawEvent(), "level"), 3);
  // Numbers a program makes are doubles unless the input event had the name as an integer.
  auto number = [](const ZIVEvent& event, const std::string& name) -> std::optional<double> {
    auto it = event.parameters().find(name);
    if (it == event.parameters().end() || !it->second || !it->second->isDouble()) {
      return std::nullopt;
    }
    return it->second->doubleValue();
  };
  EXPECT_EQ(number(*edited[0]->rawEvent(), "stage"), 2.0);
  auto made = Named(h, "made");
  ASSERT_EQ(made.size(), 1u);
  // An event the program made is stored with origin "app" and its number as a double.
  EXPECT_EQ(made[0]->rawEvent()->origin(), "app");
  EXPECT_EQ(number(*made[0]->rawEvent(), "from_program"), 1.0);
}

}  // namespace
