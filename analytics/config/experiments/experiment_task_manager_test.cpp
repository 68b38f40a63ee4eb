/*
 * Tests of the experiments task manager that drive it through the apme_test worker fixture: a
 * scripted transport answers its posts, Fire() sets off the pending alarm, Drain() waits for the
 * worker queue, and Stored() and Alarm() read the persisted fetch times and the next alarm.
 * RecordingDelegate captures every delegate call so the tests can check them after a drain.
 * Restarts are modelled by dropping the task manager, draining and calling Make() again over the
 * same storage and database path. This shows what survives between launches: pending snapshots,
 * fetch timestamps and back-off.
 */
#include "analytics/config/experiments/experiment_task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "analytics/config/experiments/experiments_test_support.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/security/gzip.h"

namespace {

using apme_test::APMETest;
using apme_test::Describe;
using apme_test::EncodedResponse;
using apme_test::Experiment;
using apme_test::Flag;
using apme_test::kFetchURL;
using apme_test::RecordValue;
using apme_test::ScriptedTransport;
using apme_test::Snapshot;

// Copies each delegate call into plain fields and answers the fetch question from shouldFetch.
class RecordingDelegate : public APMETaskManagerDelegate {
 public:
  void taskManagerDidStartWithActivatedSnapshots(APMETaskManager&, const APMESnapshots& activated,
                                                 const APMESnapshots& pending,
                                                 const APMESnapshots& launched) override {
    ++starts;
    this->activated = activated;
    this->pending = pending;
    this->launched = launched;
  }
  // With shouldFetch left as nullopt the delegate gives no opinion, so the task manager fetches.
  std::optional<bool> taskManagerShouldFetchExperiments(APMETaskManager&) override {
    return shouldFetch;
  }
  void taskManagerDidFinishFetchingExperimentSnapshots(APMETaskManager&,
                                                       const APMESnapshots& snapshots,
                                                       const APMESDKErrors& errors) override {
    ++finishes;
    fetched = snapshots;
    this->errors = errors;
  }
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager&,
                                            const APMESnapshots& snapshots) override {
    upserted = snapshots;
  }

  // Written on the worker queue, read by the test after draining it.
  int starts = 0;
  // Count the successful fetches reported; failed fetches never reach the delegate, so a count
  // that stays put shows a failure.
  int finishes = 0;
  APMESnapshots activated, pending, launched, fetched, upserted;
  APMESDKErrors errors;
  std::optional<bool> shouldFetch;
};

// Builds one per-SDK answer. An empty name, a nullopt status or a null snapshot leaves that field
// unset, so the tests can build answers that lack any one of them.
std::shared_ptr<APMPBSdkResponse> SdkAnswer(const std::string& name, std::optional<int32_t> status,
                                            std::shared_ptr<APMESnapshot> snapshot) {
  auto answer = APMPBSdkResponse::initWithBuffer(nullptr);
  if (!name.empty()) NANOSetString(answer.get(), APMPBSdkResponse::kSdkName, fnd::Value(name));
  if (status) NANOSetInt32(answer.get(), APMPBSdkResponse::kStatus, *status);
  if (snapshot) NANOSetMessage(answer.get(), APMPBSdkResponse::kSnapshot, snapshot->proto().get());
  return answer;
}

class TaskManagerTest : public apme_test::APMEWorkerTest {
 protected:
  // Registers one SDK property with diversion key "dk", so every request carries exactly one
  // client property, whose diversion id the fresh-install test checks.
  void SetUp() override {
    auto property = APMESDKProperty::initWithName(fnd::Value("duv_udiredururo"));
    property->setDiversionKey("dk");
    builder_->addSDKProperty(property);
    Make();
  }

  // A task manager over the fixture's parts (a restart when one existed before).
  void Make() {
    // Reuses the fixture's queue, storage and database path, so a second call acts as a new launch
    // over the same persisted state.
    taskManager_ = MakeTaskManager();
    taskManager_->setDelegate(delegate_);
  }
  void Start() {
    // The start runs asynchronously; draining makes the delegate fields and the alarm readable
    // afterwards.
    taskManager_->startTaskManager();
    Drain();
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<APMETaskManager> taskManager_;
};

// Each row gives the initial-fetch flag and the last success and failure times, plus the fetch
// time the scheduler should return. Retries land 1800, 5400, 12600, 27000, 55800 and 113400 s
// after the regular time: each gap doubles from 1800. For example, a failure at s+16200 after a
// success at s gives s+14400+1800+3600 = s+19800.
TEST_F(TaskManagerTest, NextFetchTimeFollowsSuccessesAndTheRetryLadder) {
  const double now = clock_->wallTime();
  const double init = now - 200000;
  struct Case {
    const char* what;
    bool initialMade;
    double success;
    double failure;
    double expected;
  };
  // A success 3600 s in the future gives the same time as one 3600 s in the past. A success 18000
  // s back at start is older than the 4 h interval, so the 10 s initial delay applies.
  const Case cases[] = {
      {"fresh install", false, 0, 0, now + 10},
      {"success 1 h ago at start", false, now - 3600, 0, now + 10800},
      {"success in the future counts as past", false, now + 3600, 0, now + 10800},
      {"success 5 h ago at start", false, now - 18000, 0, now + 10},
      {"regular rhythm", true, now - 100, 0, now - 100 + 14400},
      {"no success, no failure", true, 0, 0, 14400},
      {"first retry from construction", true, 0, init + 10, init + 1800},
      {"second retry", true, 0, init + 1800, init + 5400},
      {"sixth retry", true, 0, init + 55800, init + 113400},
      {"budget spent", true, 0, init + 113400, 0},
      {"retry after a success", true, now - 5000, now - 1000, now - 5000 + 14400 + 1800},
      {"second retry after a success", true, now - 20000, now - 20000 + 16200, now - 20000 + 19800},
  };
  taskManager_->setInitializationTimestamp(init);
  for (const Case& c : cases) {
    // The flag is set before every call because each call marks the initial fetch as made, as the
    // check below confirms.
    taskManager_->setHasMadeInitialFetch(c.initialMade);
    EXPECT_DOUBLE_EQ(taskManager_->fetchTimeFromLastSuccessfulTimestamp(c.success, c.failure),
                     c.expected)
        << c.what;
    EXPECT_TRUE(taskManager_->hasMadeInitialFetch());
  }
}

TEST_F(TaskManagerTest, FreshInstallFetchesAfterTenSecondsAndStoresTheAnswer) {
  auto snapshot = Snapshot("duv_udiredururo", {Experiment(5, {Flag("a", 1)})});
  // The transport answers with a gzip of the encoded response; the task manager must gunzip it
  // before decoding.
  transport_->push(ScriptedTransport::Answer(200, security::Gzip(EncodedResponse({snapshot}))));
  Start();
  EXPECT_EQ(delegate_->starts, 1);
  EXPECT_EQ(Alarm(), init_ + 10);
  // Start only arms the alarm at init_ + 10; nothing is posted until it fires.
  EXPECT_TRUE(transport_->requests().empty());

  Fire();
  ASSERT_EQ(transport_->requests().size(), 1u);
  const ZUZOzuriviRequest request = transport_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kFetchURL);
  fnd::Data body;
  // The body is sent gzipped; 1 << 20 caps the unzipped size for this check.
  ASSERT_TRUE(security::Gunzip(request.body, 1 << 20, &body));
  auto sent = APMPBExperimentRequest::initWithBuffer(body);
  ASSERT_TRUE(sent);
  auto clients = NANOGetArray(sent.get(), APMPBExperimentRequest::kClientProperties,
                              &APMPBClientProperty::messageClass());
  ASSERT_EQ(clients->size(), 1u);
  // The diversion id joins the property's diversion key and SDK name with a dash: "dk" and
  // "duv_udiredururo".
  EXPECT_EQ(NANOGetString((*clients)[0].recordAs<APMPBClientProperty>().get(),
                          APMPBClientProperty::kDiversionId),
            "dk-duv_udiredururo");

  EXPECT_EQ(delegate_->finishes, 1);
  ASSERT_EQ(delegate_->fetched.size(), 1u);
  EXPECT_EQ(Describe(*delegate_->fetched[0]), (std::vector<std::string>{"5:a=1"}));
  // The success time is the alarm time init_ + 10, and the next fetch comes 14400 s after it.
  EXPECT_EQ(Stored(kAPMEFetchSuccessTimestampKey), init_ + 10);
  EXPECT_EQ(Alarm(), init_ + 10 + 14400);

  // The answer was stored as pending: the next start activates it.
  taskManager_.reset();
  // Drains before the new task manager is built, so the old one's queued work finishes first.
  Drain();
  Make();
  Start();
  EXPECT_EQ(delegate_->starts, 2);
  ASSERT_EQ(delegate_->activated.size(), 1u);
  EXPECT_EQ(Describe(*delegate_->activated[0]), (std::vector<std::string>{"5:a=1"}));
  // The fetched snapshot was stored as pending, so the second start reports it as activated and
  // leaves no pending rows.
  EXPECT_TRUE(delegate_->pending.empty());
}

// When the process ends on purpose, what the worker was handed (a reply on its way to the
// database) finishes before the end goes on.
TEST_F(TaskManagerTest, TheEndOfTheProcessWaitsForTheWorker) {
  Start();
  std::atomic<bool> finished{false};
  // A 300 ms block on the worker queue stands in for a reply still being written.
  queue_->async([&finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished.store(true);
  });
  // Draining at process end must leave an empty result and must have waited for the block to
  // finish.
  EXPECT_TRUE(fnd::RunDrains(10).empty());
  EXPECT_TRUE(finished.load());
}

TEST_F(TaskManagerTest, FailuresFollowTheRetryLadderAndTheSeventhEndsScheduling) {
  // The fallback answers every request with 500, so each fetch fails.
  transport_->setFallback(ScriptedTransport::Answer(500));
  Start();
  Fire();  // The first fetch, 10 s after start, fails.
  EXPECT_EQ(Stored(kAPMEFetchFailureTimestampKey), init_ + 10);
  // Each failure arms the next rung of the ladder, counted from init_: 1800, 5400, 12600, 27000,
  // 55800, 113400.
  for (double offset : {1800.0, 5400.0, 12600.0, 27000.0, 55800.0, 113400.0}) {
    EXPECT_EQ(Alarm(), init_ + offset);
    Fire();
  }
  // The first fetch plus six retries gives seven requests. The seventh failure leaves no alarm and
  // logs 820024, and each failed fetch logs 820002 once.
  EXPECT_EQ(transport_->requests().size(), 7u);
  EXPECT_FALSE(Alarm());
  EXPECT_FALSE(Stored(kAPMEFetchSuccessTimestampKey));
  ExpectLogged(log_, 2, 820024, "Network attempted too many times. Will not schedule new network.");
  EXPECT_EQ(log_.withCode(820002).size(), 7u);
  EXPECT_EQ(delegate_->finishes, 0);
}

TEST_F(TaskManagerTest, ThrottlingHoldsFetchesOffForTwelveHours) {
  for (int64_t status :
       {kZUZOzuriviHTTPStatusCodeUnavailable, kZUZOzuriviHTTPStatusCodeCannotAcceptTraffic}) {
    transport_->push(ScriptedTransport::Answer(status));
    // Clearing the flag makes each round schedule through the initial-fetch path, so the alarm is
    // read back rather than computed.
    taskManager_->setHasMadeInitialFetch(false);
    Start();
    const double fetchTime = *Alarm();
    Fire();
    // The back-off timestamp is the time of the throttled fetch.
    EXPECT_EQ(Stored(kAPMEFetchBackoffTimestampKey), fetchTime) << status;
    // The retry ladder would fire sooner; the back-off wins.
    EXPECT_EQ(Alarm(), fetchTime + 43200) << status;
    // A success clears the back-off.
    Fire();
    EXPECT_FALSE(Stored(kAPMEFetchBackoffTimestampKey));
    EXPECT_FALSE(Stored(kAPMEFetchFailureTimestampKey));
    EXPECT_EQ(Alarm(), fetchTime + 43200 + 14400);
  }
}

TEST_F(TaskManagerTest, TheBackOffHoldsAcrossARestartAndNeverBeyondItsWindow) {
  struct Case {
    const char* what;
    double backoffOffset;  // From now.
    double alarmOffset;    // From now.
  };
  // Offsets are relative to the new launch's now. A stored back-off an hour in the future is
  // treated like one an hour past. One a year ahead does not hold fetches off; it falls back to
  // the 10 s initial delay.
  const Case cases[] = {
      {"an hour ago", -3600, 43200 - 3600},
      {"just now", 0, 43200},
      // A wall clock set back a year after a 429: not a year of silence.
      {"a year ahead", 365 * 86400.0, 10},
      {"an hour ahead", 3600, 43200 - 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->setDouble(clock_->wallTime() + c.backoffOffset, kAPMEFetchBackoffTimestampKey);
    taskManager_.reset();
    Drain();
    Make();  // A new launch reads the stored back-off.
    Start();
    ASSERT_TRUE(Alarm());
    EXPECT_DOUBLE_EQ(*Alarm() - clock_->wallTime(), c.alarmOffset);
    // Whatever is stored, the alarm is never more than 43200 s away.
    EXPECT_LE(*Alarm(), clock_->wallTime() + 43200);
  }
}

TEST_F(TaskManagerTest, ASpentRetryBudgetForgetsTheLastSuccess) {
  transport_->push(ScriptedTransport::Answer(200, security::Gzip(EncodedResponse({}))));
  transport_->setFallback(ScriptedTransport::Answer(500));
  Start();
  Fire();  // The first fetch succeeds; every later one fails.
  ASSERT_TRUE(Stored(kAPMEFetchSuccessTimestampKey));
  // The loop is bounded at ten fires, so the test ends even if scheduling never stopped.
  for (int i = 0; i < 10 && Alarm(); ++i) Fire();
  EXPECT_FALSE(Alarm());
  // Once the budget is spent, the old success time is removed along with the schedule.
  EXPECT_FALSE(Stored(kAPMEFetchSuccessTimestampKey));
  EXPECT_TRUE(Logged(820024));
}

TEST_F(TaskManagerTest, AnEarlierPendingFetchIsKept) {
  storage_->setDouble(clock_->wallTime() - 3600, kAPMEFetchSuccessTimestampKey);
  Start();
  // The success lies 3600 s back, so the first fetch comes 14400 − 3600 = 10800 s after start.
  const double at = init_ + 10800;
  EXPECT_EQ(Alarm(), at);
  log_.clear();
  clock_->advance(100);
  Start();  // Asks for the same time again: the pending alarm stays.
  EXPECT_EQ(Alarm(), at);
  ASSERT_EQ(log_.withCode(820017).size(), 1u);
  // The 820017 line carries the seconds left until the kept alarm: 10800 − 100 = 10700 after the
  // clock moved 100 s.
  EXPECT_EQ(log_.withCode(820017)[0].contexts, (fnd::Array{fnd::Value(10700.0)}));
}

TEST_F(TaskManagerTest, DelegateCanPostponeAFetch) {
  delegate_->shouldFetch = false;
  Start();
  Fire();
  EXPECT_TRUE(transport_->requests().empty());
  // A postponed fetch is recorded as a success at the alarm time, so the next alarm is 14400 s
  // later.
  EXPECT_EQ(Stored(kAPMEFetchSuccessTimestampKey), init_ + 10);
  EXPECT_EQ(Alarm(), init_ + 10 + 14400);
  delegate_->shouldFetch = true;
  Fire();
  EXPECT_EQ(transport_->requests().size(), 1u);
}

TEST_F(TaskManagerTest, ResponsesBecomeSnapshotsAndPerSDKErrors) {
  auto response = APMPBExperimentResponse::initWithBuffer(nullptr);
  // The answer named "y" carries a snapshot named "x". Answers e1 to e9 carry statuses but no
  // snapshot, and the last answer has a status but no name.
  fnd::Array answers{
      RecordValue(SdkAnswer("y", 0, Snapshot("x", {Experiment(1, {Flag("f", 1)})}))),
      RecordValue(SdkAnswer("", std::nullopt, Snapshot("z", {}))),
      RecordValue(SdkAnswer("e1", 1, nullptr)),
      RecordValue(SdkAnswer("e2", 2, nullptr)),
      RecordValue(SdkAnswer("e3", 3, nullptr)),
      RecordValue(SdkAnswer("e9", 9, nullptr)),
      RecordValue(SdkAnswer("", 2, nullptr)),  // No name: no error entry.
  };
  NANOSetArray(response.get(), APMPBExperimentResponse::kSdkResponses, &answers);
  auto snapshots = taskManager_->experimentSnapshotsFromExperimentResponse(response);
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 2u);
  // With no snapshot list, each per-SDK snapshot takes its answer's name ("x" becomes "y"). An
  // unnamed answer keeps the snapshot's own name ("z"). Answers without a snapshot add nothing.
  EXPECT_EQ((*snapshots)[0]->SDKName(), "y");
  EXPECT_EQ((*snapshots)[1]->SDKName(), "z");

  auto errors = APMETaskManager::errorsFromExperimentResponse(response);
  ASSERT_TRUE(errors);
  std::map<std::string, int64_t> codes;
  for (const auto& [name, error] : *errors) {
    EXPECT_EQ(error.domain(), kAPMEErrorDomain);
    EXPECT_TRUE(error.userInfo().empty());
    codes[name] = error.code();
  }
  // Statuses 1, 2 and 3 map to −2, −3 and −4, and any other non-zero status to −1. Status 0, a
  // missing status and a missing name give no entry.
  EXPECT_EQ(codes,
            (std::map<std::string, int64_t>{{"e1", -2}, {"e2", -3}, {"e3", -4}, {"e9", -1}}));

  // A snapshot list, when present, is used instead of the per-SDK snapshots.
  fnd::Array listed{RecordValue(Snapshot("listed", {})->proto())};
  NANOSetArray(response.get(), APMPBExperimentResponse::kSnapshots, &listed);
  snapshots = taskManager_->experimentSnapshotsFromExperimentResponse(response);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0]->SDKName(), "listed");

  // Both a null response and one with no per-SDK answers give nullopt rather than an empty map.
  EXPECT_FALSE(APMETaskManager::errorsFromExperimentResponse(nullptr));
  EXPECT_FALSE(APMETaskManager::errorsFromExperimentResponse(
      APMPBExperimentResponse::initWithBuffer(nullptr)));
  log_.clear();
  EXPECT_FALSE(taskManager_->experimentSnapshotsFromData({}));
  EXPECT_FALSE(taskManager_->experimentSnapshotsFromData({0x0a, 0xff, 0xff}));
  // Empty data logs 820025, and bytes that do not decode log 820015, in that order.
  EXPECT_EQ(log_.codes(), (std::vector<int64_t>{820025, 820015}));
}

TEST_F(TaskManagerTest, GarbageAnswersAreLoggedAndNothingBreaks) {
  fnd::Data corruptGzip = security::Gzip(fnd::Data(100, 'x'));
  // Flipping one byte in the middle of the stream makes the unzip fail.
  corruptGzip[corruptGzip.size() / 2] ^= 0xff;
  // The first reply is not gzipped and does not decode. The second is a broken gzip stream.
  transport_->push(ScriptedTransport::Answer(200, {0x0a, 0xff, 0xff, 0x01}));
  transport_->push(ScriptedTransport::Answer(200, corruptGzip));
  Start();
  Fire();
  EXPECT_TRUE(Logged(820015));
  EXPECT_EQ(delegate_->finishes, 1);
  EXPECT_TRUE(delegate_->fetched.empty());
  Fire();
  EXPECT_TRUE(Logged(820023));
  EXPECT_EQ(delegate_->finishes, 2);
  // Both replies still reach the delegate with an empty snapshot list, and both are scheduled as
  // successes: the next fetch comes 14400 s later.
  EXPECT_EQ(Alarm(), clock_->wallTime() + 14400);
}

// A reply that packs more fields than the bound on served bytes allows for its size (here a
// million empty snapshots, 2 MB) is refused unread, with a line, as a failed fetch: the snapshots
// kept from before stay, and the retry ladder asks again.
TEST_F(TaskManagerTest, AReplyOverTheFieldBoundIsRefusedAndTheKeptSnapshotsStay) {
  auto snapshot = Snapshot("duv_udiredururo", {Experiment(5, {Flag("a", 1)})});
  transport_->push(ScriptedTransport::Answer(200, security::Gzip(EncodedResponse({snapshot}))));
  fnd::Data hostile = EncodedResponse({});
  // Each two-byte pair adds one empty snapshot field, which makes a million fields in about 2 MB.
  for (int i = 0; i < 1000000; ++i) hostile.insert(hostile.end(), {0x0a, 0x00});
  transport_->push(ScriptedTransport::Answer(200, security::Gzip(hostile)));
  Start();
  Fire();
  ASSERT_EQ(delegate_->finishes, 1);
  const std::optional<double> success = Stored(kAPMEFetchSuccessTimestampKey);
  ASSERT_TRUE(success);

  ASSERT_EQ(Alarm(), *success + 14400);
  Fire();
  ASSERT_EQ(log_.withCode(820028).size(), 1u);
  // The bound is 16384 + size / 16 fields. For about 2,000,000 bytes that is about 141,384, far
  // below a million.
  EXPECT_EQ(log_.withCode(820028)[0].contexts.at(0).asString(),
            "more than " + std::to_string(16384 + hostile.size() / 16) + " fields in " +
                std::to_string(hostile.size()) + " bytes");
  EXPECT_EQ(delegate_->finishes, 1);
  EXPECT_EQ(Stored(kAPMEFetchSuccessTimestampKey), success);
  EXPECT_EQ(Stored(kAPMEFetchFailureTimestampKey), clock_->wallTime());
  ASSERT_TRUE(Alarm());
  // The refusal counts as a failure: the success time is unchanged, and the first retry comes 1800
  // s after the regular time.
  EXPECT_EQ(*Alarm(), *success + 14400 + 1800);

  // The same bytes handed in directly are refused the same way.
  EXPECT_FALSE(taskManager_->experimentSnapshotsFromData(hostile));
  EXPECT_EQ(log_.withCode(820028).size(), 2u);

  // What the accepted reply stored is still there: the next start activates it.
  taskManager_.reset();
  Drain();
  Make();
  Start();
  ASSERT_EQ(delegate_->activated.size(), 1u);
  EXPECT_EQ(Describe(*delegate_->activated[0]), (std::vector<std::string>{"5:a=1"}));
}

TEST_F(TaskManagerTest, ClearAndDeleteStopsEverythingAndResetStartsAgain) {
  Start();
  Fire();
  ASSERT_TRUE(Stored(kAPMEFetchSuccessTimestampKey));
  // Deletes the database file, removes the fetch timestamps and disarms the alarm.
  taskManager_->clearAndDelete();
  Drain();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(Stored(kAPMEFetchSuccessTimestampKey));
  EXPECT_FALSE(Alarm());

  taskManager_->reset();
  Drain();
  EXPECT_TRUE(std::filesystem::exists(path_));
  ASSERT_TRUE(Alarm());
  // After reset, the alarm is at or before now. The check only bounds it from above.
  EXPECT_LE(*Alarm(), clock_->wallTime() + 0.001);
}

TEST_F(TaskManagerTest, ADatabaseThatCannotOpenLeavesTheTaskManagerInert) {
  // A directory now sits at the database path, so the database cannot be opened there.
  std::filesystem::create_directories(path_ + "/inner");
  Start();
  // The open fails with 810001. No delegate call and no alarm follow.
  EXPECT_EQ(delegate_->starts, 0);
  EXPECT_FALSE(Alarm());
  EXPECT_TRUE(Logged(810001));
}

TEST_F(TaskManagerTest, SnapshotsGivenBackAreStoredAndReported) {
  Start();
  log_.clear();
  taskManager_->upsertPendingSnapshots({});
  // An empty list only logs 820020; the delegate is not called.
  ExpectLogged(log_, 2, 820020, "Cannot upsert empty pending snapshot list");
  auto snapshot = Snapshot("duv_udiredururo", {Experiment(2, {Flag("b", "v")})});
  snapshot->setManuallyActivated(true);
  taskManager_->upsertPendingSnapshots({snapshot});
  Drain();
  ASSERT_EQ(delegate_->upserted.size(), 1u);

  // A manually activated pending row is not activated at the next start.
  taskManager_.reset();
  Drain();
  Make();
  Start();
  // The manually activated row stays pending across the restart instead of being activated.
  EXPECT_TRUE(delegate_->activated.empty());
  ASSERT_EQ(delegate_->pending.size(), 1u);
  EXPECT_TRUE(delegate_->pending[0]->manuallyActivated());
}

}  // namespace
