/*
 * Exercises APMEManager and APMEClient over a task manager built by the worker-test fixture,
 * driving the manager either through the real start and fetch path or by calling its task-manager
 * delegate methods directly. Each test registers SDKs, hands it snapshots, then reads flags and
 * checks the monitor log for expected codes and levels. Settle() drains the serial queue after
 * every queued change, because registration bookkeeping, activation writes and resets are
 * asynchronous. Make() followed by Register() and Start() acts as a restart, so values seen
 * afterwards must have come back from storage rather than memory.
 */
#include "analytics/config/experiments/experiments_manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "analytics/config/experiments/experiments_test_support.h"
#include "platform/security/gzip.h"

namespace {

using apme_test::Describe;
using apme_test::EncodedResponse;
using apme_test::Experiment;
using apme_test::Flag;
using apme_test::ScriptedTransport;
using apme_test::Snapshot;

// An SDK that observes its experiments: it is told about new snapshots on its own queue and about
// fetch errors, and may refuse fetches.
class Observer : public APMEExperimentObserverDelegate {
 public:
  // Answering true makes fetched snapshots wait for this observer instead of being activated at
  // the next start, which the restart part of ObserversDecideWhenFetchedSnapshotsActivate checks.
  bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& client) override {
    // The manager must run this on the queue returned by queue(), not on its serial queue or the
    // main queue.
    EXPECT_TRUE(queue_->isCurrent());
    lastClient = client;
    ++newSnapshots;
  }
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(const std::shared_ptr<APMEClient>& client,
                                  const fnd::Error& error) override {
    lastClient = client;
    errors.push_back(error.code());
  }
  std::optional<bool> shouldFetchExperimentsForClient(const APMEClient&) override {
    // Left as nullopt this reads as not implemented, so fetches go ahead; setting it to false
    // makes this observer refuse them.
    return shouldFetch;
  }
  std::shared_ptr<dispatch::Queue> queue() override { return queue_; }

  // A queue of its own lets the callback check isCurrent() and lets the test sync on it to wait
  // for delivery.
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("test.observer");
  std::shared_ptr<APMEClient> lastClient;
  // Atomic because it is incremented on the observer queue and read on the test thread.
  std::atomic<int> newSnapshots{0};
  std::vector<int64_t> errors;
  std::optional<bool> shouldFetch;
};

class ManagerTest : public apme_test::APMEWorkerTest {
 protected:
  void SetUp() override { Make(); }

  // A manager over a new task manager on the fixture's parts (a restart when one existed).
  void Make() {
    // Make is also the restart step: the new manager starts with no snapshots or clients in
    // memory, so anything it reports later was loaded by the task manager.
    manager_.reset();
    taskManager_ = MakeTaskManager();
    manager_ = APMEManager::initWithTaskManager(taskManager_, clock_, builder_);
  }
  void Start() {
    // Starting delivers the loaded snapshots to the manager, which queues its updates; Settle
    // waits for them.
    taskManager_->startTaskManager();
    Settle();
  }
  // Drains the serial queue so queued bookkeeping and database writes have finished before the
  // next check.
  void Settle() { Drain(manager_->serialQueue()); }
  std::shared_ptr<APMEClient> Register(const std::string& name, const fnd::Dictionary& defaults,
                                       const std::string& diversionKey = "") {
    auto property = APMESDKProperty::initWithName(fnd::Value(name));
    // An empty diversion key is the default; a non-empty one keeps the SDK's experiments out of
    // experimentIDs().
    property->setDiversionKey(diversionKey);
    auto client = manager_->registerSDKProperty(property, defaults);
    Settle();
    return client;
  }
  // Hands the manager fetched snapshots as the task manager does after a fetch.
  void Deliver(const APMESnapshots& snapshots, const APMESDKErrors& errors = {}) {
    // Calls the delegate method directly, skipping network and storage.
    manager_->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager_, snapshots, errors);
    Settle();
  }
  fnd::Value Value(const std::string& flag, const std::string& sdk = "sdk") {
    return manager_->flagValueForFlagName(fnd::Value(flag), fnd::Value(sdk));
  }

  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

// An int, a string and a double, so reads show each kind of value passing through unchanged.
const fnd::Dictionary kDefaults{{"a", 1}, {"b", "default"}, {"c", 2.5}};

TEST_F(ManagerTest, FlagsComeFromActivatedThenLaunchedThenDefaults) {
  Start();
  auto client = Register("sdk", kDefaults);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SDKName(), "sdk");
  EXPECT_EQ(client->defaultFlags().size(), 3u);
  EXPECT_EQ(client->valueForFlag("a"), fnd::Value(1));
  EXPECT_EQ(client->objectForKeyedSubscript(fnd::Value("c")), fnd::Value(2.5));
  // A flag in no snapshot and no default reads as null and logs 800014.
  EXPECT_TRUE(client->valueForFlag("missing").isNull());
  EXPECT_TRUE(Logged(800014));

  Deliver({Snapshot("sdk", {Experiment(0, {Flag("b", "launched"), Flag("a", 10)}),
                            Experiment(9, {Flag("x", 1)}), Experiment(7, {Flag("a", 70)})})});
  EXPECT_EQ(Value("a"), fnd::Value(1));  // Fetched, not yet in force.

  fnd::Error error;
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_TRUE(Logged(800028));
  // a is 10 in launched experiment 0 and 70 in experiment 7; the activated snapshot wins over the
  // launched one, giving 70.
  EXPECT_EQ(Value("a"), fnd::Value(70));
  // b appears only in experiment 0, so it falls back to the launched value; c is in neither and
  // reads its default.
  EXPECT_EQ(Value("b"), fnd::Value("launched"));
  EXPECT_EQ(Value("c"), fnd::Value(2.5));
  // Experiment 0 is the launched one and is not listed; 9 counts although no default names its
  // flag, and the IDs come back ascending as 7, 9.
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), 0);
  EXPECT_FALSE(client->hasStaleSnapshot());
  // Nothing is pending any more.
  log_.clear();
  // Activation emptied the pending slot, so a second one fails at level 3.
  EXPECT_FALSE(client->activateLatestSnapshot());
  ExpectLogged(log_, 3, 800023, "No pending snapshot to activate. SDK name");

  // After a restart the same values hold.
  Settle();
  // The earlier Settle let the queued database write of the activation finish, so this new manager
  // can load it.
  Make();
  Register("sdk", kDefaults);
  Start();
  EXPECT_EQ(Value("a"), fnd::Value(70));
  EXPECT_EQ(Value("b"), fnd::Value("launched"));

  // One second past APMEFlagTimeToLiveInSeconds crosses the staleness limit, turning status 0 into
  // 1.
  clock_->advance(APMEFlagTimeToLiveInSeconds + 1);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), 1);
  EXPECT_TRUE(manager_->clientForSDKName(fnd::Value("sdk"))->hasStaleSnapshot());
}

TEST_F(ManagerTest, LaunchedOnlySnapshotActivatesToAnEmptyActivatedOne) {
  Start();
  auto client = Register("sdk", kDefaults);
  // Registered but nothing activated gives -2, and hasStaleSnapshot stays false in that case.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), -2);
  EXPECT_FALSE(client->hasStaleSnapshot());
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("other"), -1);

  Deliver({Snapshot("sdk", {Experiment(0, {Flag("a", 5)})})});
  ASSERT_TRUE(client->activateLatestSnapshot());
  EXPECT_EQ(Value("a"), fnd::Value(5));
  // The only delivered experiment is the launched one, so no IDs are listed, yet status is 0:
  // activation produced an activated snapshot without experiments.
  EXPECT_TRUE(manager_->experimentIDs().empty());
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), 0);

  // An older activated experiment does not come back after a restart.
  Settle();
  Make();
  Register("sdk", kDefaults);
  Start();
  EXPECT_EQ(Value("a"), fnd::Value(5));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), 0);
}

TEST_F(ManagerTest, ExperimentIDsSkipSDKsWithTheirOwnDiversionKey) {
  Start();
  Register("analytics", {});
  Register("own", {}, "key");
  Deliver({Snapshot("analytics", {Experiment(12, {Flag("f", 1)}), Experiment(3, {Flag("g", 1)})}),
           Snapshot("own", {Experiment(5, {Flag("h", 1)})})});
  ASSERT_TRUE(manager_->activateSnapshotOfSDK(fnd::Value("analytics")));
  ASSERT_TRUE(manager_->activateSnapshotOfSDK(fnd::Value("own")));
  // own's experiment 5 is left out because its diversion key is non-empty; analytics' 12 and 3
  // come back ascending.
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<int64_t>{3, 12}));
}

TEST_F(ManagerTest, RegisteringAgainReplacesClientAndDefaults) {
  auto first = Register("sdk", kDefaults);
  auto second = Register("sdk", fnd::Dictionary{{"a", "replaced"}});
  EXPECT_NE(first, second);
  EXPECT_EQ(manager_->clientForSDKName(fnd::Value("sdk")), second);
  EXPECT_EQ(Value("a"), fnd::Value("replaced"));
  // b is null because the new defaults replace the old ones wholesale rather than being merged.
  EXPECT_TRUE(Value("b").isNull());
  ExpectLogged(log_, 3, 800003,
               "Registered an SDK that has already registered. Default flags will be "
               "overwritten. SDK name");
  // 800005 is logged once per registration, so twice here.
  EXPECT_EQ(log_.withCode(800005).size(), 2u);
  // The request builder received the registered properties and now holds a protobuf.
  EXPECT_EQ(builder_->request()->protoBuffer().has_value(), true);
}

TEST_F(ManagerTest, BadRegistrationsAreRefused) {
  EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
  EXPECT_FALSE(manager_->registerSDKProperty(APMESDKProperty::initWithName(fnd::Value("")), {}));
  auto property = APMESDKProperty::initWithName(fnd::Value("sdk"));
  EXPECT_FALSE(manager_->registerSDKProperty(property, {{"a", 1}, {"b", fnd::Array{}}}));
  EXPECT_FALSE(manager_->registerSDKProperty(property, {{7, 1}}));
  // Each bad default logs its own flag code before 800002: the array value gives 850002, the
  // number key 850001.
  EXPECT_EQ(log_.codes(), (std::vector<int64_t>{800000, 800001, 850002, 800002, 850001, 800002}));
  Settle();
  // None of the refused registrations queued anything, so no client exists after the queue drains.
  EXPECT_FALSE(manager_->clientForSDKName(fnd::Value("sdk")));
  EXPECT_FALSE(APMEClient::initWithSDKProperty(nullptr, std::vector<std::shared_ptr<APMPBFlag>>{},
                                               manager_));
  // nullopt defaults are refused, unlike the empty vector, which fails here only because of the
  // null property.
  EXPECT_FALSE(APMEClient::initWithSDKProperty(property, std::nullopt, manager_));
  EXPECT_TRUE(Logged(830000));
  EXPECT_TRUE(Logged(830001));
}

TEST_F(ManagerTest, BadArgumentsAreLoggedWithTheirCodes) {
  auto client = Register("sdk", kDefaults);
  struct Case {
    const char* what;
    std::function<void()> call;
    int64_t level;
    int64_t code;
  };
  fnd::Error error;
  const Case cases[] = {
      {"SDK name not a string",
       [&] {
         EXPECT_TRUE(manager_->flagValueForFlagName(fnd::Value("a"), fnd::Value(1)).isNull());
       },
       0, 800008},
      {"flag name not a string",
       [&] {
         EXPECT_TRUE(manager_->flagValueForFlagName(fnd::Value(), fnd::Value("sdk")).isNull());
       },
       0, 800009},
      {"empty SDK name", [&] { EXPECT_TRUE(Value("a", "").isNull()); }, 0, 800010},
      {"empty flag name", [&] { EXPECT_TRUE(Value("").isNull()); }, 0, 800011},
      {"unregistered SDK", [&] { EXPECT_TRUE(Value("a", "nobody").isNull()); }, 3, 800012},
      {"client for a number", [&] { EXPECT_FALSE(manager_->clientForSDKName(fnd::Value(3))); }, 0,
       800006},
      {"client for empty", [&] { EXPECT_FALSE(manager_->clientForSDKName(fnd::Value(""))); }, 0,
       800007},
      {"activate nil", [&] { EXPECT_FALSE(manager_->activateSnapshotOfSDK(fnd::Value(), &error)); },
       3, 800021},
      {"activate empty",
       [&] { EXPECT_FALSE(manager_->activateSnapshotOfSDK(fnd::Value(""), &error)); }, 3, 800022},
      {"status of empty", [&] { EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(""), -1); }, 0,
       800024},
      {"reset empty", [&] { manager_->resetToDefaultsOfSDKName(""); }, 0, 800025},
      {"reset without activated", [&] { manager_->resetToDefaultsOfSDKName("sdk"); }, 0, 800026},
      {"client empty flag", [&] { EXPECT_TRUE(client->valueForFlag("").isNull()); }, 0, 830002},
      {"client flag not a string",
       [&] { EXPECT_TRUE(client->objectForKeyedSubscript(fnd::Value(1)).isNull()); }, 0, 830003},
  };
  for (const Case& c : cases) {
    // Clearing before each call ensures the single entry with the code came from that call alone.
    log_.clear();
    c.call();
    auto entries = log_.withCode(c.code);
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].level, c.level) << c.what;
  }
  // error is overwritten by each failing call, so each description is checked right after its
  // call.
  manager_->activateSnapshotOfSDK(fnd::Value(), &error);
  EXPECT_EQ(error.localizedDescription(), "SDK name cannot be nil");
  manager_->activateSnapshotOfSDK(fnd::Value(""), &error);
  EXPECT_EQ(error.localizedDescription(), "SDK name cannot be empty");
}

TEST_F(ManagerTest, ObserversDecideWhenFetchedSnapshotsActivate) {
  auto observer = std::make_shared<Observer>();
  auto client = Register("sdk", kDefaults, "key");
  client->setDelegate(observer);
  Register("quiet", {}, "key");  // No delegate: it is not told.

  auto response = APMPBExperimentResponse::initWithBuffer(
      EncodedResponse({Snapshot("sdk", {Experiment(4, {Flag("a", 44)})}), Snapshot("quiet", {})}));
  auto failure = APMPBSdkResponse::initWithBuffer(nullptr);
  NANOSetString(failure.get(), APMPBSdkResponse::kSdkName, fnd::Value("sdk"));
  NANOSetInt32(failure.get(), APMPBSdkResponse::kStatus, 3);
  fnd::Array answers{apme_test::RecordValue(failure)};
  NANOSetArray(response.get(), APMPBExperimentResponse::kSdkResponses, &answers);
  transport_->push(ScriptedTransport::Answer(200, security::Gzip(*response->protoBuffer())));

  Start();
  Fire(manager_->serialQueue());
  Settle();
  // An empty sync on the observer queue waits for the notification posted there.
  observer->queue_->sync([] {});
  EXPECT_EQ(observer->newSnapshots, 1);
  EXPECT_EQ(observer->lastClient, client);
  // The status-3 SDK response reaches sdk's observer as one error with code -4.
  EXPECT_EQ(observer->errors, (std::vector<int64_t>{-4}));
  // Only observed snapshots come back from the store; one without an observer cannot be told.
  log_.clear();
  // A snapshot for quiet, which has no delegate, is handed in directly; it logs that it cannot be
  // notified and leaves sdk's flag at its default.
  manager_->taskManagerDidUpsertPendingSnapshots(*taskManager_, {Snapshot("quiet", {})});
  Settle();
  ExpectLogged(log_, 0, 800021,
               "Cannot notify new snapshot for SDK because the delegate does not implement "
               "-clientDidReceiveNewSnapshot:");
  EXPECT_EQ(Value("a"), fnd::Value(1));

  // The observed snapshot waits for its SDK even across a restart; the other one is activated.
  Settle();
  Make();
  client = Register("sdk", kDefaults, "key");
  Register("quiet", {}, "key");
  Start();
  // After the restart sdk's snapshot is still pending because its observer decides, while quiet's
  // was activated at start.
  EXPECT_EQ(Value("a"), fnd::Value(1));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("quiet"), 0);
  ASSERT_TRUE(client->activateLatestSnapshot());
  EXPECT_EQ(Value("a"), fnd::Value(44));

  // Every registered SDK refusing fetches postpones them.
  client->setDelegate(observer);
  manager_->clientForSDKName(fnd::Value("quiet"))->setDelegate(observer);
  // With every registered SDK answering false, no request is sent.
  observer->shouldFetch = false;
  const size_t sent = transport_->requests().size();
  Fire(manager_->serialQueue());
  EXPECT_EQ(transport_->requests().size(), sent);
  // A refused fetch still records the fetch success timestamp as the current wall time.
  EXPECT_EQ(Stored(kAPMEFetchSuccessTimestampKey), clock_->wallTime());
}

TEST_F(ManagerTest, ResetToDefaultsAndResetForgetSnapshots) {
  Start();
  auto client = Register("sdk", kDefaults);
  Deliver(
      {Snapshot("sdk", {Experiment(0, {Flag("b", "launched")}), Experiment(2, {Flag("a", 2)})})});
  ASSERT_TRUE(client->activateLatestSnapshot());
  // Only the activated snapshot is dropped: a returns to its default 1 while b still reads the
  // launched value.
  client->resetToDefaults();
  EXPECT_TRUE(Logged(800027));
  EXPECT_EQ(Value("a"), fnd::Value(1));
  EXPECT_EQ(Value("b"), fnd::Value("launched"));
  Settle();
  Make();
  Register("sdk", kDefaults);
  Start();
  EXPECT_EQ(Value("a"), fnd::Value(1));  // The activated row is gone from the file too.

  // reset forgets every snapshot, launched included, so b falls back to its default, while the
  // client stays registered.
  manager_->reset();
  Settle();
  EXPECT_EQ(Value("b"), fnd::Value("default"));
  EXPECT_TRUE(manager_->clientForSDKName(fnd::Value("sdk")));

  log_.clear();
  // Delivering no snapshots logs 800020 at level 3.
  Deliver({}, {});
  ExpectLogged(log_, 3, 800020, "No pending snapshots to notify the clients");
}

TEST(ManagerVersionTest, VersionDropsTheLastThreeCharacters) {
  // 10000000 without its last three characters is 10000.
  EXPECT_EQ(APMEManager::version(), 10000);
  // "123" is shorter than four characters; "1234" leaves "1"; "12a456" leaves "12a", which is not
  // a number, so 0.
  EXPECT_EQ(APMEManager::versionFromString("123"), 0);
  EXPECT_EQ(APMEManager::versionFromString("1234"), 1);
  EXPECT_EQ(APMEManager::versionFromString("12a456"), 0);
}

}  // namespace
