/*
 * Exercises the Virelda SDK through its public calls and the DEVVireldaTesting hooks. Covered
 * areas are instance lookup per app and database, path checks, writes with sentinels and merges,
 * queries and their nesting limits, timestamp conversion, batches, aggregates, injected faults,
 * snapshot listeners, bundle loading, and how stored references relate to terminated instances.
 * The fixture resets the app registry and the test backend around every test and holds one
 * instance for the default app and the "(default)" database. Its helpers turn callback APIs into
 * blocking calls by pumping the main run loop until a flag flips. Tests seed data with Put and
 * read stored data back with documentData, bypassing the SDK, so assertions see what was actually
 * stored.
 */
#include "platform/vendor/virelda/virelda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/test_home.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// Shared setup for every test below. virelda_ is the instance under test, and home_ outlives it
// because members are destroyed in reverse order of declaration.
class VireldaSdkTest : public ::testing::Test {
 protected:
  // Both registries are reset before configuring so that instances, listeners, scripts or faults
  // left by an earlier test cannot leak in. An ASSERT failing here skips the test body.
  void SetUp() override {
    DAVOdu::resetForTesting();
    DEVVireldaTesting::resetForTesting();
    DEVOptions options("1:1:ios:1", "sender");
    ASSERT_TRUE(DAVOdu::configureWithOptions(options));
    // Every helper and direct backend call in this file addresses the "(default)" database, so
    // this instance sees what Put writes.
    virelda_ = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)");
    ASSERT_NE(virelda_, nullptr);
  }
  // Queued callbacks are drained first, while the fixture and test locals they capture still
  // exist. The resets then run in the reverse of SetUp's order.
  void TearDown() override {
    dispatch::RunLoop::main().runUntilIdle();
    DEVVireldaTesting::resetForTesting();
    DAVOdu::resetForTesting();
  }

  // Runs an operation and waits for its completion on the main queue (the default callback
  // queue).
  std::optional<fnd::Error> Wait(std::function<void(DEVVoidCompletion)> op) {
    // done and outcome are captured by reference, so the completion has to run inside runUntil
    // before this frame returns. An empty optional means the operation succeeded.
    bool done = false;
    std::optional<fnd::Error> outcome;
    op([&](const std::optional<fnd::Error>& e) {
      outcome = e;
      done = true;
    });
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));
    return outcome;
  }
  // Collects document paths in snapshot order, so callers also compare ordering. Source 0 is the
  // default read source. On an error the expectation fails and the list stays empty.
  std::vector<std::string> Paths(const std::shared_ptr<DEVQuery>& q, int64_t source = 0) {
    bool done = false;
    std::vector<std::string> paths;
    q->getDocumentsWithSource(source, [&](auto snapshot, const auto& e) {
      // gtest evaluates the streamed message only when the expectation fails, so e->description()
      // is never reached when e is empty.
      EXPECT_FALSE(e) << e->description();
      if (snapshot) {
        for (const auto& d : snapshot->documents()) paths.push_back(d->reference()->path());
      }
      done = true;
    });
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));
    return paths;
  }
  // Seeds the backend directly under the default app name. There is no completion to wait for, so
  // tests can query right after.
  void Put(const std::string& path, Dictionary data) {
    DEVVireldaTesting::putDocument(DAVOdu::kDefaultAppName, "(default)", path, std::move(data));
  }
  // Wraps one name as a one-segment field path.
  static std::shared_ptr<DEVFieldPath> Field(const char* name) {
    return DEVFieldPath::initWithFields({name});
  }
  // Field-value sentinels travel inside Value as records, so they are upcast to fnd::Record before
  // being placed in a Dictionary.
  static Value Sentinel(std::shared_ptr<DEVFieldValue> v) {
    return Value(std::shared_ptr<fnd::Record>(std::move(v)));
  }

  fnd::ScopedTestHome home_;
  std::shared_ptr<DEVVirelda> virelda_;
};

// Lookups with the same app and database return one shared instance, and another database name
// gives a different one. A null app yields nullptr and sets InvalidArgument in the out-parameter.
TEST_F(VireldaSdkTest, InstancesArePerAppAndDatabaseUntilTerminated) {
  EXPECT_EQ(DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)"), virelda_);
  EXPECT_NE(DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "other"), virelda_);
  fnd::Error error;
  EXPECT_EQ(DEVVirelda::vireldaForApp(nullptr, "(default)", &error), nullptr);
  EXPECT_EQ(error.code(), DEVVireldaErrorCodeInvalidArgument);

  // A falsy outcome means termination succeeded. After it, a lookup creates a new instance, and
  // calls made through the ended one fail with FailedPrecondition.
  EXPECT_FALSE(Wait([&](auto c) { virelda_->terminateWithCompletion(c); }));
  auto fresh = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)");
  EXPECT_NE(fresh, virelda_);
  auto after =
      Wait([&](auto c) { virelda_->documentWithPath("a/b")->deleteDocumentWithCompletion(c); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code(), DEVVireldaErrorCodeFailedPrecondition);
}

// Even segment counts name documents and odd counts name collections. For example,
// "users/ada/posts" has three segments, so it is only a collection. Empty paths, empty segments
// and a leading slash are refused for both kinds.
TEST_F(VireldaSdkTest, PathsAreChecked) {
  struct Case {
    const char* path;
    bool document;
    bool collection;
  } cases[] = {{"users/ada", true, false},       {"users", false, true},
               {"users/ada/posts", false, true}, {"", false, false},
               {"users//ada", false, false},     {"/users", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(virelda_->documentWithPath(c.path) != nullptr, c.document) << c.path;
    EXPECT_EQ(virelda_->collectionWithPath(c.path) != nullptr, c.collection) << c.path;
  }
  // A collection group ID holding a slash is refused.
  EXPECT_EQ(virelda_->collectionGroupWithID("a/b"), nullptr);
}

TEST_F(VireldaSdkTest, WritesResolveSentinelsAndMerge) {
  // Fixes the server time so the server-timestamp sentinel resolves predictably: 1700000000.5
  // becomes 1700000000 seconds and 500000000 nanoseconds.
  DEVVireldaTesting::setServerTime(1700000000.5);
  auto ref = virelda_->documentWithPath("c/d");
  ASSERT_FALSE(Wait([&](auto c) {
    // The Date 2.25 is stored as a timestamp of 2 seconds and 250000000 nanoseconds, as the
    // read-back below checks.
    ref->setData(Dictionary{{"n", 1},
                            {"tags", Array{"a"}},
                            {"m", Dictionary{{"x", 1}, {"y", 2}}},
                            {"when", fnd::Date{2.25}}},
                 c);
  }));
  ASSERT_FALSE(Wait([&](auto c) {
    // n goes from 1 to 5 and is stored as a 64-bit integer. The array union adds only "b" because
    // "a" is already present. The dotted key "m.x" is taken as a nested path, so only x leaves m.
    // "at" receives the server time.
    ref->updateData(
        Dictionary{{"n", Sentinel(DEVFieldValue::fieldValueForIntegerIncrement(4))},
                   {"tags", Sentinel(DEVFieldValue::fieldValueForArrayUnion({"a", "b"}))},
                   {"m.x", Sentinel(DEVFieldValue::fieldValueForDelete())},
                   {"at", Sentinel(DEVFieldValue::fieldValueForServerTimestamp())}},
        c);
  }));
  auto data = DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/d");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->get("n"), Value::Int64(5));
  EXPECT_EQ(data->get("tags"), Value(Array{"a", "b"}));
  EXPECT_EQ(data->get("m"), Value(Dictionary{{"y", 2}}));
  EXPECT_EQ(
      data->get("at"),
      Value(std::shared_ptr<fnd::Record>(DEVTimestamp::initWithSeconds(1700000000, 500000000))));
  EXPECT_EQ(data->get("when"),
            Value(std::shared_ptr<fnd::Record>(DEVTimestamp::initWithSeconds(2, 250000000))));

  // Merge keeps untouched fields; merge fields write only the listed ones.
  ASSERT_FALSE(Wait([&](auto c) {
    // With merge set to true, the nested map is merged as well, so m keeps y and gains z.
    ref->setData(Dictionary{{"m", Dictionary{{"z", 3}}}}, true, c);
  }));
  ASSERT_FALSE(Wait([&](auto c) {
    // Only the listed field n is written; q is dropped even though the data carries it.
    ref->setData(Dictionary{{"n", 9}, {"q", 1}}, {Field("n")}, c);
  }));
  data = DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/d");
  EXPECT_EQ(data->get("m"), Value(Dictionary{{"y", 2}, {"z", 3}}));
  EXPECT_EQ(data->get("n"), Value(9));
  EXPECT_FALSE(data->contains("q"));

  // A plain set refuses the delete sentinel; an update needs an existing document.
  auto e = Wait([&](auto c) {
    // A plain set without merge refuses the delete sentinel with InvalidArgument.
    ref->setData(Dictionary{{"n", Sentinel(DEVFieldValue::fieldValueForDelete())}}, c);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), DEVVireldaErrorCodeInvalidArgument);
  e = Wait([&](auto c) {
    // updateData needs the document to exist, so a missing one fails with NotFound.
    virelda_->documentWithPath("c/none")->updateData(Dictionary{{"a", 1}}, c);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), DEVVireldaErrorCodeNotFound);
}

TEST_F(VireldaSdkTest, QueriesFilterOrderBoundAndLimit) {
  // c/d has no n field. The two documents under "sub" collections lie outside c and are reached
  // only by the collection-group case.
  Put("c/a", {{"n", 1}, {"tags", Array{"x"}}});
  Put("c/b", {{"n", 2}, {"tags", Array{"y"}}});
  Put("c/c", {{"n", 3}, {"tags", Array{"x", "y"}}});
  Put("c/d", {{"other", true}});
  Put("c/a/sub/e", {{"n", 10}});
  Put("d/sub/sub/f", {{"n", 11}});
  auto base = virelda_->collectionWithPath("c");
  // The false argument asks for ascending order. Cursors and limits below are built on this
  // ordering.
  auto ordered = base->queryOrderedByFieldPath(Field("n"), false);
  struct Case {
    const char* name;
    std::shared_ptr<DEVQuery> query;
    std::vector<std::string> paths;
  } cases[] = {
      {"all", base, {"c/a", "c/b", "c/c", "c/d"}},
      {"==", base->queryWhereFieldPath(Field("n"), "==", 2), {"c/b"}},
      {"!= skips missing", base->queryWhereFieldPath(Field("n"), "!=", 2), {"c/a", "c/c"}},
      {">=", base->queryWhereFieldPath(Field("n"), ">=", 2.0), {"c/b", "c/c"}},
      {"array-contains",
       base->queryWhereFieldPath(Field("tags"), "array-contains", "x"),
       {"c/a", "c/c"}},
      {"in", base->queryWhereFieldPath(Field("n"), "in", Array{1, 3}), {"c/a", "c/c"}},
      {"not-in", base->queryWhereFieldPath(Field("n"), "not-in", Array{1, 3}), {"c/b"}},
      {"doc id", base->queryWhereFieldPath(DEVFieldPath::documentID(), "==", "b"), {"c/b"}},
      {"or",
       base->queryWhereFilter(DEVFilter::orFilterWithFilters(
           {DEVFilter::filterWhereFieldPath(Field("n"), "==", 1),
            DEVFilter::filterWhereFieldPath(Field("other"), "==", true)})),
       {"c/a", "c/d"}},
      {"descending", base->queryOrderedByFieldPath(Field("n"), true), {"c/c", "c/b", "c/a"}},
      {"start after", ordered->queryStartingAfterValues({1}), {"c/b", "c/c"}},
      {"end before", ordered->queryEndingBeforeValues({3}), {"c/a", "c/b"}},
      {"limit", ordered->queryLimitedTo(2), {"c/a", "c/b"}},
      {"limit to last", ordered->queryLimitedToLast(2), {"c/b", "c/c"}},
      {"group", virelda_->collectionGroupWithID("sub"), {"c/a/sub/e", "d/sub/sub/f"}},
  };
  // The ASSERT stops the loop at a refused query before Paths would dereference nullptr.
  for (const auto& c : cases) {
    ASSERT_NE(c.query, nullptr) << c.name;
    EXPECT_EQ(Paths(c.query), c.paths) << c.name;
  }
  fnd::Error error;
  // The operator is matched by case, so "IN" is refused. An empty "in" list is refused. A cursor
  // on a query without an ordering has no field to bind its value to and is refused.
  EXPECT_EQ(base->queryWhereFieldPath(Field("n"), "in", Array{}, &error), nullptr);
  EXPECT_EQ(base->queryWhereFieldPath(Field("n"), "IN", Array{1}, &error), nullptr);
  EXPECT_EQ(base->queryStartingAtValues({1}, &error), nullptr);
}

// A query's values, filter tree and field paths are walked once per level: deeper than a
// document may nest is refused when the query is built, at the exact edge.
TEST_F(VireldaSdkTest, QueriesNestingDeeperThanADocumentAreRefused) {
  // Every case is built at the limit and one past it, so it checks the exact edge.
  const int max = kDEVVireldaMaxDepth;
  auto base = virelda_->collectionWithPath("c");
  auto ordered = base->queryOrderedByFieldPath(Field("n"), false);
  // Wraps 1 in depth arrays; for example, nested(2) is [[1]].
  auto nested = [](int depth) {
    Value v = 1;
    for (int i = 0; i < depth; ++i) v = Array{v};
    return v;
  };
  // The leaf filter counts as one level and each "and" adds one, so chain(3) is and(and(leaf)).
  auto chain = [](int depth) {
    auto f = DEVFilter::filterWhereFieldPath(Field("n"), "==", 1);
    for (int i = 1; i < depth; ++i) f = DEVFilter::andFilterWithFilters({f});
    return f;
  };
  // Builds a field path of that many "s" segments.
  auto path = [](int segments) {
    return DEVFieldPath::initWithFields(Array(static_cast<size_t>(segments), Value("s")));
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<DEVQuery>(int depth)> build;
  } cases[] = {
      {"filter value",
       [&](int d) { return base->queryWhereFieldPath(Field("n"), "==", nested(d)); }},
      {"filter tree", [&](int d) { return base->queryWhereFilter(chain(d)); }},
      {"filter path", [&](int d) { return base->queryWhereFieldPath(path(d), "==", 1); }},
      {"ordering path", [&](int d) { return base->queryOrderedByFieldPath(path(d), false); }},
      {"cursor value", [&](int d) { return ordered->queryStartingAtValues({nested(d)}); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.build(max), nullptr) << c.name;
    EXPECT_EQ(c.build(max + 1), nullptr) << c.name;
  }
  fnd::Error error;
  // A path of 30000 segments, far past the limit, is refused and the out-parameter carries
  // InvalidArgument.
  EXPECT_EQ(base->queryWhereFieldPath(path(30000), "==", 1, &error), nullptr);
  EXPECT_EQ(error.code(), DEVVireldaErrorCodeInvalidArgument);
}

// A date written to a document becomes a timestamp; one past what 64-bit seconds hold stops at
// the limit instead of an undefined conversion.
TEST_F(VireldaSdkTest, DatesBecomeTimestampsWithinTheirRange) {
  // Seconds are floored and nanoseconds stay non-negative. For example, -0.25 becomes -1 seconds
  // plus 750000000 nanoseconds. Out-of-range values clamp to the int64 limits with zero
  // nanoseconds, and NaN gives 0 and 0.
  struct Case {
    double date;
    int64_t seconds;
    int32_t nanoseconds;
  } cases[] = {
      {1.5, 1, 500000000},    {-0.25, -1, 750000000}, {1e300, INT64_MAX, 0},
      {-1e300, INT64_MIN, 0}, {std::nan(""), 0, 0},
  };
  for (const auto& c : cases) {
    auto t = DEVTimestamp::timestampWithDate(c.date);
    EXPECT_EQ(t->seconds(), c.seconds) << c.date;
    EXPECT_EQ(t->nanoseconds(), c.nanoseconds) << c.date;
  }
}

// Reading a nested field once freed the map it was reading from (found by AddressSanitizer).
TEST_F(VireldaSdkTest, NestedFieldsAreReadSafely) {
  // The three-segment path m.x.y has to read through two nested maps to reach y.
  Put("c/a", {{"m", Dictionary{{"x", Dictionary{{"y", 1}}}}}});
  auto q = virelda_->collectionWithPath("c")->queryWhereFieldPath(
      DEVFieldPath::initWithFields({"m", "x", "y"}), "==", 1);
  EXPECT_EQ(Paths(q), std::vector<std::string>{"c/a"});
}

TEST_F(VireldaSdkTest, BatchesApplyAllOrNothing) {
  Put("c/a", {{"n", 1}});
  auto batch = virelda_->batch();
  // The set of c/b is queued before the failing update. Because the commit is all-or-nothing, c/b
  // must still be absent afterwards.
  batch->setData(Dictionary{{"n", 2}}, virelda_->documentWithPath("c/b"));
  batch->updateData(Dictionary{{"n", 5}}, virelda_->documentWithPath("c/missing"));
  auto e = Wait([&](auto c) { batch->commitWithCompletion(c); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), DEVVireldaErrorCodeNotFound);
  EXPECT_FALSE(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/b"));
}

TEST_F(VireldaSdkTest, AggregatesAndFaults) {
  Put("c/a", {{"n", 1}});
  Put("c/b", {{"n", 2.5}});
  // The expected values are a count of 2, a sum of 1 + 2.5 = 3.5 returned as a double, and a null
  // average because no document has the field "missing".
  auto count = DEVAggregateField::aggregateFieldForCount();
  auto sum = DEVAggregateField::aggregateFieldForSumOfField("n");
  auto avg = DEVAggregateField::aggregateFieldForAverageOfField("missing");
  bool done = false;
  virelda_->collectionWithPath("c")
      ->aggregate({count, sum, avg})
      ->aggregationWithSource(0, [&](auto snapshot, const auto& error) {
        // An ASSERT inside the callback returns only from the lambda, leaving done false, so the
        // outer runUntil check then fails the test.
        ASSERT_FALSE(error);
        EXPECT_EQ(snapshot->count(), 2);
        EXPECT_EQ(snapshot->valueForAggregateField(*sum), Value(3.5));
        EXPECT_TRUE(snapshot->valueForAggregateField(*avg).isNull());
        done = true;
      });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));

  DEVVireldaTesting::setFault([](std::string_view op, std::string_view path) {
    return op == "delete" && path == "c/a" ? std::optional<fnd::Error>(DEVVireldaError(7, "denied"))
                                           : std::nullopt;
  });
  auto e =
      Wait([&](auto c) { virelda_->documentWithPath("c/a")->deleteDocumentWithCompletion(c); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 7);
  EXPECT_TRUE(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/a"));
}

TEST_F(VireldaSdkTest, SnapshotListenersGetSnapshotsErrorsAndSyncUntilRemoved) {
  const std::string app = DAVOdu::kDefaultAppName;
  Put("c/a", Dictionary{{"n", 1}});
  std::vector<std::string> seen;
  // Read with source 1, the first snapshot is marked as coming from the cache.
  auto document = virelda_->documentWithPath("c/a")->addSnapshotListenerWithOptions(
      std::make_shared<DEVSnapshotListenOptions>()->optionsWithSource(1),
      [&](auto snapshot, const auto& e) {
        if (e) return seen.push_back("doc error " + std::to_string(e->code()));
        seen.push_back(std::string("doc ") + (snapshot->exists() ? "exists" : "missing") +
                       (snapshot->metadata()->isFromCache() ? " cache" : ""));
      });
  // Null options are recorded as source 0, as listeners[1] shows. Each output line lists the
  // result count followed by the type of every change.
  auto query = virelda_->collectionWithPath("c")->addSnapshotListenerWithOptions(
      nullptr, [&](auto snapshot, const auto& e) {
        if (e) return seen.push_back("query error " + std::to_string(e->code()));
        std::string line = "query " + std::to_string(snapshot->count());
        for (const auto& c : snapshot->documentChanges()) line += " " + std::to_string(c->type());
        seen.push_back(line);
      });
  auto sync = virelda_->addSnapshotsInSyncListener([&] { seen.push_back("sync"); });
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"doc exists cache", "query 1 0"}));

  // The testing registry lists listeners in registration order.
  auto listeners = DEVVireldaTesting::snapshotListeners(app, "(default)");
  ASSERT_EQ(listeners.size(), 3u);
  EXPECT_EQ(listeners[0].source, 1);
  EXPECT_EQ(listeners[1].source, 0);
  EXPECT_EQ(listeners[2].kind, DEVVireldaTesting::Listener::Kind::kSnapshotsInSync);

  seen.clear();
  // c/b is seeded directly and c/a deleted through the SDK. The query listener then reports one
  // result, with c/a removed and c/b added.
  Put("c/b", Dictionary{{"n", 2}});
  ASSERT_FALSE(Wait(
      [&](auto done) { virelda_->documentWithPath("c/a")->deleteDocumentWithCompletion(done); }));
  // Delivers a scripted PermissionDenied error to the listeners on c/a; the document listener
  // reports it as code 7.
  DEVVireldaTesting::failSnapshotListeners(
      app, "(default)", "c/a", DEVVireldaError(DEVVireldaErrorCodePermissionDenied, "no"));
  DEVVireldaTesting::notifySnapshotListeners(app, "(default)");
  dispatch::RunLoop::main().runUntilIdle();
  // The delete reaches the listeners, before its completion: removed (2) then added (0), and
  // the sync call after them. The scripted error follows; the round after it finds nothing new
  // to send but still ends in a sync call.
  EXPECT_EQ(seen, (std::vector<std::string>{"doc missing cache", "query 1 2 0", "sync",
                                            "doc error 7", "sync"}));

  seen.clear();
  // Removing the same registration twice is accepted.
  document->remove();
  document->remove();
  query->remove();
  sync->remove();
  EXPECT_TRUE(document->isRemoved());
  // Removed listeners receive nothing from a later notification, and the registry ends up empty.
  DEVVireldaTesting::notifySnapshotListeners(app, "(default)");
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(DEVVireldaTesting::snapshotListeners(app, "(default)").empty());
}

TEST_F(VireldaSdkTest, BundleLoadsReportProgressToObserversThenComplete) {
  struct Case {
    const char* name;
    std::optional<DEVVireldaTesting::BundleScript> script;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Unscripted, the bytes are read as a bundle, and these four are none.
      {"unscripted", std::nullopt, {"progress 0 0/4", "error 3"}},
      {"failing",
       DEVVireldaTesting::BundleScript{
           {DEVLoadBundleTaskProgress(0, 1, 0, 4, 1), DEVLoadBundleTaskProgress(0, 1, 0, 4, 0)},
           DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "bad")},
       {"progress 1 0/4", "progress 0 0/4", "error 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = c.script;
    // A script replaces real parsing with fixed progress steps and a final error. nullptr restores
    // parsing of the actual bytes. The script is copied into the lambda so the stored function
    // owns it.
    DEVVireldaTesting::setBundleScript(
        script ? std::function<DEVVireldaTesting::BundleScript(const fnd::Data&)>(
                     [script](const fnd::Data&) { return *script; })
               : nullptr);
    DEVVireldaTesting::holdBundleLoads(true);
    std::vector<std::string> seen;
    auto task = virelda_->loadBundle(fnd::Data{1, 2, 3, 4}, [&](auto progress, const auto& e) {
      if (e) return seen.push_back("error " + std::to_string(e->code()));
      seen.push_back("done " + std::to_string(progress->state()));
    });
    task->addObserver([&](auto p) {
      seen.push_back("progress " + std::to_string(p->state()) + " " +
                     std::to_string(p->bytesLoaded()) + "/" + std::to_string(p->totalBytes()));
    });
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen.empty());
    DEVVireldaTesting::runPendingBundleLoads();
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_EQ(seen, c.expected);
  }
  // Observers removed before the load runs hear nothing; the completion still runs.
  std::vector<std::string> seen;
  // Loads are still held and the failing script from the last case is still set. The completion
  // ignores the error and only records that it ran.
  auto task =
      virelda_->loadBundle(fnd::Data{1}, [&](auto, const auto&) { seen.push_back("done"); });
  task->addObserver([&](auto) { seen.push_back("progress"); });
  task->removeAllObservers();
  DEVVireldaTesting::runPendingBundleLoads();
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(seen, std::vector<std::string>{"done"});
}

// The stored references must come back bound to the instance that reads them, not to the one that
// wrote them.
TEST_F(VireldaSdkTest, ReferencesReadBackBelongToTheReadingInstance) {
  auto target = virelda_->documentWithPath("c/target");
  ASSERT_FALSE(Wait([&](auto c) {
    virelda_->documentWithPath("c/holder")
        ->setData(Dictionary{{"ref", Value(std::shared_ptr<fnd::Record>(target))},
                             {"refs", Array{Value(std::shared_ptr<fnd::Record>(target))}}},
                  c);
  }));
  ASSERT_FALSE(Wait([&](auto c) { virelda_->terminateWithCompletion(c); }));
  auto fresh = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)");
  ASSERT_NE(fresh, virelda_);

  // Checks both a top-level reference and one inside an array.
  auto expectFresh = [&](const std::optional<Dictionary>& data) {
    ASSERT_TRUE(data);
    auto ref = data->get("ref").recordAs<DEVDocumentReference>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->virelda(), fresh);
    EXPECT_EQ(ref->path(), "c/target");
    auto inList = data->get("refs").array()->at(0).recordAs<DEVDocumentReference>();
    ASSERT_NE(inList, nullptr);
    EXPECT_EQ(inList->virelda(), fresh);
  };
  bool done = false;
  fresh->documentWithPath("c/holder")->getDocumentWithSource(0, [&](auto snapshot, const auto& e) {
    EXPECT_FALSE(e);
    if (snapshot) expectFresh(snapshot->data());
    done = true;
  });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));

  // Queries read them the same way, and match them by path whichever instance asks.
  fnd::Error error;
  // A reference taken from the fresh instance matches the stored one by path.
  auto query = fresh->collectionWithPath("c")->queryWhereFieldPath(
      Field("ref"), "==", Value(std::shared_ptr<fnd::Record>(fresh->documentWithPath("c/target"))),
      &error);
  ASSERT_NE(query, nullptr);
  // Evaluates the query synchronously, without a callback.
  auto documents = query->evaluate(false, &error);
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  expectFresh((*documents)[0]->data());
}

TEST_F(VireldaSdkTest, AReferenceToAnotherDatabaseIsRefused) {
  auto other = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "other");
  // A reference into the "other" database is refused with InvalidArgument, and nothing is written.
  auto outcome = Wait([&](auto c) {
    virelda_->documentWithPath("c/holder")
        ->setData(
            Dictionary{
                {"ref", Value(std::shared_ptr<fnd::Record>(other->documentWithPath("c/target")))}},
            c);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code(), DEVVireldaErrorCodeInvalidArgument);
  EXPECT_FALSE(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/holder"));
}

// A bundle of these elements (JSON texts), after a metadata element that counts them.
fnd::Data MakeBundle(const std::vector<std::string>& elements, const char* id = "b1") {
  std::string body;
  int documents = 0;
  for (const auto& e : elements) {
    body += std::to_string(e.size()) + e;
    // rfind with position 0 tests for a prefix.
    if (e.rfind("{\"document\"", 0) == 0) ++documents;
  }
  // The metadata names the whole size, its own element included: grow it until it holds.
  size_t total = body.size();
  std::string head;
  for (int i = 0; i < 4; ++i) {
    std::string meta = "{\"metadata\":{\"id\":\"" + std::string(id) +
                       "\",\"version\":1,\"totalDocuments\":" + std::to_string(documents) +
                       ",\"totalBytes\":" + std::to_string(total) + "}}";
    head = std::to_string(meta.size()) + meta;
    total = head.size() + body.size();
  }
  std::string all = head + body;
  return fnd::Data(all.begin(), all.end());
}

TEST_F(VireldaSdkTest, BundlesLoadDocumentsAndNamedQueries) {
  // The missing element deletes c/gone. c/kept is absent from the bundle and has to stay.
  Put("c/gone", Dictionary{{"n", 9}});
  Put("c/kept", Dictionary{{"n", 0}});
  fnd::Data bundle = MakeBundle({
      R"({"document":{"name":"c/a","fields":{"n":{"integer":"1"},"s":{"string":"x"},)"
      R"("at":{"timestamp":{"seconds":5,"nanos":6}},"raw":{"bytes":"AQI="},)"
      R"("ref":{"reference":"c/b"},"list":{"array":[{"double":"NaN"},{"null":null}]},)"
      R"("m":{"map":{"ok":{"boolean":true}}}}}})",
      R"({"document":{"name":"c/b","fields":{"n":{"integer":2}}}})",
      R"({"document":{"name":"c/gone","missing":true}})",
      R"({"namedQuery":{"name":"top","parent":"c","where":[["n",">=",{"integer":1}]],)"
      R"("orderBy":[["n","desc"]],"limit":1}})",
  });
  std::vector<std::string> seen;
  bool done = false;
  // totalDocuments is 3 because c/gone is counted. One progress report arrives per document, then
  // one final report, and loaded bytes never decrease, ending at the bundle's full size.
  auto task = virelda_->loadBundle(bundle, [&](auto progress, const auto& e) {
    EXPECT_FALSE(e);
    if (progress) seen.push_back("done " + std::to_string(progress->documentsLoaded()));
    done = true;
  });
  std::vector<int64_t> bytes;
  task->addObserver([&](auto p) {
    seen.push_back("progress " + std::to_string(p->state()) + " " +
                   std::to_string(p->documentsLoaded()) + "/" +
                   std::to_string(p->totalDocuments()));
    bytes.push_back(p->bytesLoaded());
  });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"progress 1 0/3", "progress 1 1/3", "progress 1 2/3",
                                            "progress 1 3/3", "progress 2 3/3", "done 3"}));
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  EXPECT_EQ(bytes.back(), static_cast<int64_t>(bundle.size()));

  auto a = DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("n"), Value::Int64(1));
  EXPECT_EQ(a->get("s"), Value("x"));
  // Integers are accepted both as JSON strings ("1") and as numbers (2).
  EXPECT_EQ(a->get("at"), Value(std::shared_ptr<fnd::Record>(DEVTimestamp::initWithSeconds(5, 6))));
  EXPECT_EQ(a->get("raw"), Value(fnd::Data{1, 2}));
  EXPECT_EQ(a->get("m"), Value(Dictionary{{"ok", true}}));
  EXPECT_TRUE(std::isnan(a->get("list").array()->at(0).asDouble()));
  auto ref = a->get("ref").recordAs<DEVDocumentReference>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->path(), "c/b");
  EXPECT_FALSE(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/gone"));
  EXPECT_TRUE(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/kept"));

  // The named query is the bundle's, on whichever instance asks, also after a restart.
  ASSERT_FALSE(Wait([&](auto c) { virelda_->terminateWithCompletion(c); }));
  auto fresh = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)");
  std::shared_ptr<DEVQuery> top, none;
  int answers = 0;
  // Both lookups are counted so the wait covers both answers. An unknown name answers nullptr.
  fresh->getQueryNamed("top", [&](auto q) {
    top = q;
    ++answers;
  });
  fresh->getQueryNamed("nope", [&](auto q) {
    none = q;
    ++answers;
  });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return answers == 2; }));
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->virelda(), fresh);
  EXPECT_EQ(Paths(top), std::vector<std::string>{"c/b"});
}

TEST_F(VireldaSdkTest, AReferenceInTheStoreDoesNotKeepAnEndedInstanceAlive) {
  // The instance owns the store, so what the store holds must not own the instance: once the
  // instance has ended and a fresh one took its place, nothing but the caller keeps it.
  struct Case {
    const char* name;
    std::function<void()> store;  // Puts a reference into the store.
    const char* collection;       // Where the document that holds it lies, alone.
    const char* holder;
    const char* query;  // The named query that holds it, if any.
  };
  const Case cases[] = {
      {"a written document",
       [this] {
         auto target = virelda_->documentWithPath("w/target");
         ASSERT_FALSE(Wait([&](auto c) {
           virelda_->documentWithPath("w/holder")
               ->setData(Dictionary{{"ref", Value(std::shared_ptr<fnd::Record>(target))},
                                    {"refs", Array{Value(std::shared_ptr<fnd::Record>(target))}}},
                         c);
         }));
       },
       "w", "w/holder", nullptr},
      {"a loaded document and named query",
       [this] {
         fnd::Data bundle = MakeBundle({
             R"({"document":{"name":"b/holder","fields":{"ref":{"reference":"b/target"}}}})",
             R"({"namedQuery":{"name":"byRef","parent":"b",)"
             R"("where":[["ref","==",{"reference":"b/target"}]]}})",
         });
         bool done = false;
         virelda_->loadBundle(bundle, [&](auto, const auto& e) {
           EXPECT_FALSE(e);
           done = true;
         });
         ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));
       },
       "b", "b/holder", "byRef"},
  };
  // virelda_ is replaced in every round, so the second case runs on the instance created by the
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.store();
    ASSERT_FALSE(Wait([&](auto done) { virelda_->terminateWithCompletion(done); }));
    // Only this handle is weak. After virelda_ is reassigned and queued work drains, expiry shows
    // the store held no owning pointer to the ended instance.
    std::weak_ptr<DEVVirelda> ended = virelda_;
    virelda_ = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "(default)");
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(ended.expired());

    // What the ended instance stored still reads back, as references of the fresh one.
    fnd::Error error;
    // The case's collection holds only the holder document, so exactly one result is expected.
    auto holder = virelda_->collectionWithPath(c.collection)->evaluate(false, &error);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->size(), 1u);
    auto data = (*holder)[0]->data();
    ASSERT_TRUE(data);
    auto ref = data->get("ref").recordAs<DEVDocumentReference>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->virelda(), virelda_);
    if (c.query == nullptr) continue;
    std::shared_ptr<DEVQuery> query;
    bool answered = false;
    virelda_->getQueryNamed(c.query, [&](auto q) {
      query = q;
      answered = true;
    });
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return answered; }));
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(Paths(query), std::vector<std::string>{c.holder});
  }
}

TEST_F(VireldaSdkTest, BytesThatAreNoBundleLoadNothingAndFail) {
  Put("c/a", Dictionary{{"n", 1}});
  const std::string doc = R"({"document":{"name":"c/a","fields":{"n":{"integer":"2"}}}})";
  auto withLength = [](const std::string& json) { return std::to_string(json.size()) + json; };
  auto bytes = [](const std::string& text) { return fnd::Data(text.begin(), text.end()); };
  fnd::Data good = MakeBundle({doc});
  // Dropping the last three bytes leaves the final element short of its declared length.
  fnd::Data truncated(good.begin(), good.end() - 3);
  fnd::Data trailing = good;
  // The appended '7' follows the last element with nothing after it.
  trailing.push_back('7');
  struct Case {
    const char* what;
    fnd::Data bundle;
  } cases[] = {
      {"empty", {}},
      {"not a bundle", bytes("hello")},
      {"truncated", truncated},
      {"bytes after the last element", trailing},
      {"no metadata first", bytes(withLength(doc))},
      {"bad JSON", MakeBundle({R"({"document":{"name":"c/a",}})"})},
      {"an unknown element", MakeBundle({R"({"mystery":{}})"})},
      {"a collection path as a document", MakeBundle({R"({"document":{"name":"c","fields":{}}})"})},
      {"an unknown value kind",
       MakeBundle({R"({"document":{"name":"c/a","fields":{"n":{"complex":1}}}})"})},
      {"bad base64", MakeBundle({R"({"document":{"name":"c/a","fields":{"b":{"bytes":"A"}}}})"})},
      {"a document twice", MakeBundle({doc, doc})},
      {"a query the SDK refuses",
       MakeBundle(
           {R"({"namedQuery":{"name":"q","parent":"c","where":[["n","~",{"null":null}]]}})"})},
      {"deep nesting", MakeBundle({"{\"document\":{\"name\":\"c/a\",\"fields\":{\"n\":" +
                                   std::string(80, '[') + std::string(80, ']') + "}}}"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> states;
    std::optional<fnd::Error> outcome;
    bool done = false;
    auto task = virelda_->loadBundle(c.bundle, [&](auto progress, const auto& e) {
      // Failed loads pass no progress to the completion. The error message starts with the shown
      // prefix.
      EXPECT_EQ(progress, nullptr);
      outcome = e;
      done = true;
    });
    task->addObserver([&](auto p) { states.push_back(p->state()); });
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code(), DEVVireldaErrorCodeInvalidArgument);
    EXPECT_EQ(outcome->localizedDescription().rfind("The bundle is malformed: ", 0), 0u)
        << outcome->localizedDescription();
    // The observer hears exactly one report, with state 0.
    EXPECT_EQ(states, std::vector<int64_t>{0});
    // c/a keeps {n: 1} in every case, including "a document twice" where the first copy is valid,
    // so nothing is partly applied.
    EXPECT_EQ(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "c/a"),
              (Dictionary{{"n", 1}}));
  }
}

}  // namespace
