#include "analytics/engine/upload/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/engine/upload/measurement_upload.h"
#include "analytics/engine/upload/upload_test_support.h"
#include "analytics/foundation/alarm.h"
#include "analytics/proto/nano_codec.h"
#include "analytics/proto/test_support.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/process_info.h"
#include "platform/security/digest.h"
#include "platform/security/gzip.h"

namespace {

using upload_test::kAppID;
using upload_test::kNow;
using Bundle = APMPBMeasurementBundle;

// Answers a request without a response (a closed connection, a time-out).
constexpr int64_t kNoAnswer = -1;

// Keeps every request until the test answers it.
class HeldTransport : public ZUZOzuriviTransport {
 public:
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back({std::move(request), std::move(done)});
    all_.push_back(pending_.back().first);
  }
  size_t pendingCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }
  std::vector<ZUZOzuriviRequest> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  // Answers the oldest request with a status (and headers and body).
  void answer(int64_t status, ZUZOzuriviHeaders headers = {}, fnd::Data body = {}) {
    std::pair<ZUZOzuriviRequest, Done> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ASSERT_FALSE(pending_.empty());
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    ZUZOzuriviTransportResult result;
    if (status == kNoAnswer) {
      result.error = fnd::Error("ZUZOzurivi", kZUZOzuriviErrorTransport, {});
    } else {
      result.response = ZUZOzuriviHTTPResponse{status, next.first.url, std::move(headers)};
    }
    result.body = std::move(body);
    next.second(std::move(result));
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<ZUZOzuriviRequest, Done>> pending_;
  std::vector<ZUZOzuriviRequest> all_;
};

class UploaderTest : public upload_test::Fixture {
 protected:
  UploaderTest() {
    transport_ = std::make_shared<HeldTransport>();
    network_ = std::make_shared<ZUZOzurivi>("measurement.quellmark.example", transport_);
    queue_ = dispatch::Queue::create("test.worker", dispatch::Qos::kUtility, clock_);
    Rebuild();
  }
  ~UploaderTest() override { Drain(); }

  void Rebuild() {
    Run([&] {
      ZIVUploaderEnvironment environment;
      environment.database = database_;
      environment.settings = settings_;
      environment.persistedConfig = persisted_;
      environment.network = network_;
      environment.workerQueue = queue_;
      environment.bundler = std::make_shared<ZIVBundler>(BundlerEnvironment());
      environment.monitor = monitor_.get();
      environment.clock = clock_;
      environment.consent = &consent_;
      environment.appID = [] { return std::string(kAppID); };
      environment.libraryVersion = 120500;
      environment.identity = identity_;
      environment.resetUnfinished = resetUnfinished_;
      uploader_ = ZIVUploader::create(environment);
    });
  }
  // Runs on the worker queue and waits.
  void Run(const std::function<void()>& block) { queue_->sync(block); }
  // Blocks queued from queued blocks (timer -> attempt) need more than one round.
  void Drain() {
    for (int i = 0; i < 4; ++i) queue_->sync([] {});
  }
  void Answer(int64_t status, ZUZOzuriviHeaders headers = {}, fnd::Data body = {}) {
    transport_->answer(status, std::move(headers), std::move(body));
    Drain();
  }
  void Advance(double seconds) {
    clock_->advance(seconds);
    Drain();
  }
  std::optional<double> Scheduled() { return uploader_->alarm()->scheduledTimestamp(); }
  double NextTime() {
    double next = 0;
    Run([&] { next = uploader_->nextUploadingTime(); });
    return next;
  }
  // One stored event at `time` under a metadata bundle for `appID`.
  void StoreAt(double time, const std::string& name = "e") {
    const int64_t fp = StoreMetadata();
    StoreEvent(Event(name, time), fp);
  }
  // The batch of a captured POST.
  static std::shared_ptr<APMPBMeasurementBatch> Batch(const ZUZOzuriviRequest& request) {
    fnd::Data inflated;
    EXPECT_TRUE(security::Gunzip(request.body, 1 << 24, &inflated));
    return APMPBMeasurementBatch::initWithBuffer(inflated);
  }
  static std::vector<std::shared_ptr<Bundle>> Bundles(const APMPBMeasurementBatch& batch) {
    std::vector<std::shared_ptr<Bundle>> bundles;
    auto items = NANOGetArray(&batch, APMPBMeasurementBatch::kBundles, &Bundle::messageClass());
    for (const auto& item : items.value_or(fnd::Array()))
      bundles.push_back(item.recordAs<Bundle>());
    return bundles;
  }
  int64_t RetryCount() {
    auto value = database_->sqliteStore()->numberForQuery("SELECT MAX(retry_count) FROM queue", {});
    return value ? value->asInt() : -1;
  }

  std::shared_ptr<HeldTransport> transport_;
  std::shared_ptr<ZUZOzurivi> network_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<ZIVUploader> uploader_;
  // The identity values stamped into bundles; empty: none known.
  std::function<ZIVBundleIdentityValues()> identity_;
  // Whether a reset is unfinished; empty: never.
  std::function<bool()> resetUnfinished_;
};

TEST_F(UploaderTest, NextUploadingTimeFollowsSuccessNewEventsAndTheDoublingRetryRule) {
  Configure({{"measurement.upload.realtime_upload_interval", "12000"},
             {"measurement.upload.debug_upload_interval", "3000"}});
  Rebuild();
  struct Case {
    const char* name;
    double lastSuccess, lastFailure, latestEvent;
    bool realtime;  // The latest event is a real-time one.
    bool debug;
    double expected;  // 0: none.
  };
  const Case cases[] = {
      {"success 10 minutes ago", kNow - 600, 0, kNow, false, false, kNow - 600 + 3600},
      {"success two hours ago", kNow - 7200, 0, kNow, false, false, kNow + 15},
      {"success exactly an hour ago", kNow - 3600, 0, kNow, false, false, kNow + 15},
      {"event ahead of the clock is mirrored", 0, 0, kNow + 100, false, false, kNow - 100 + 15},
      {"failure after the data: first retry", 0, kNow + 100, kNow, false, false, kNow + 15 + 1800},
      {"second retry", 0, kNow + 1815, kNow, false, false, kNow + 15 + 1800 + 3600},
      {"fifth retry", 0, kNow + 15 + 1800 * 31 - 1, kNow, false, false, kNow + 15 + 1800 * 31},
      {"sixth retry", 0, kNow + 15 + 1800 * 31, kNow, false, false, kNow + 15 + 1800 * 63},
      {"all six retries used", 0, kNow + 15 + 1800 * 63, kNow, false, false, 0},
      // Real-time data waits for the real-time interval (12 s here), not the hour.
      {"real-time data after a recent success", kNow - 5, 0, kNow, true, false, kNow + 7},
      {"real-time data, success long ago", kNow - 100, 0, kNow, true, false, kNow + 15},
      // Debug mode counts as real-time data and goes no later than the debug interval (3 s).
      {"debug mode caps the initial delay", kNow - 600, 0, kNow, false, true, kNow + 3},
      {"debug mode keeps an earlier plan", kNow - 11, 0, kNow, false, true, kNow + 1},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM raw_events");
    persisted_->setLastSuccessfulUploadTimestamp(c.lastSuccess);
    persisted_->setLastFailedUploadTimestamp(c.lastFailure);
    StoreEvent(Event("e", c.latestEvent), StoreMetadata(), c.realtime);
    monitor_->setDebugModeEnabled(c.debug);
    EXPECT_DOUBLE_EQ(NextTime(), c.expected) << c.name;
    monitor_->setDebugModeEnabled(false);
  }
  Exec("DELETE FROM raw_events");
  EXPECT_EQ(NextTime(), 0);  // No data.
}

// Whatever the stored times, stored data gets a plan: a time that is no time after 1970 (or not a
// number) counts as now; one far ahead of the clock as one upload interval ahead; a failure
// farther ahead than every retry could reach (recorded before the clock went back) as now.
TEST_F(UploaderTest, StoredDataIsPlannedForWhateverItsTimes) {
  struct Case {
    const char* name;
    const char* latestEvent;  // The stored raw event's timestamp column, as SQL.
    double lastFailure;
    double expected;
  };
  const Case cases[] = {
      {"event at 0", "0", 0, kNow + 15},
      {"event at -5", "-5", 0, kNow + 15},
      {"event time as text", "'abc'", 0, kNow + 15},
      {"event in 2096", "4000000000", 0, kNow - 3600 + 15},
      {"event at the largest time", "9.2e18", 0, kNow - 3600 + 15},
      {"event in 2096 after a failure", "4000000000", kNow - 10, kNow - 3600 + 15 + 1800 + 3600},
      {"failure recorded in 2096", "1700000000", 4000000000, kNow + 15 + 1800},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM raw_events");
    persisted_->setLastSuccessfulUploadTimestamp(0);
    persisted_->setLastFailedUploadTimestamp(c.lastFailure);
    StoreEvent(Event("e", kNow), StoreMetadata());
    Exec(std::string("UPDATE raw_events SET timestamp = ") + c.latestEvent);
    EXPECT_DOUBLE_EQ(NextTime(), c.expected) << c.name;
    Run([&] { uploader_->updateSchedule(); });
    EXPECT_TRUE(Scheduled().has_value()) << c.name;
  }
}

TEST_F(UploaderTest, ScheduleAfterSuccessAndAfterNewEvents) {
  StoreAt(kNow);
  Run([&] { uploader_->updateSchedule(); });
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 15));

  Advance(15);  // The timer fires and the attempt posts.
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kNow + 15);  // Recorded before sending.
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kNow + 15);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  // Planned after the success, while the sent bundle was still queued: success + 3600.
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 15 + 3600));

  clock_->advance(600);
  StoreAt(kNow + 615);
  Run([&] { uploader_->updateSchedule(); });  // Same plan: the timer stays (23027).
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 15 + 3600));
  // A later plan leaves the earlier timer in place.
  persisted_->setLastSuccessfulUploadTimestamp(0);
  Run([&] { uploader_->updateSchedule(); });
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 630));
  Run([&] { uploader_->updateSchedule(); });
  EXPECT_EQ(logs_.withCode(23027).size(), 2u);
}

TEST_F(UploaderTest, PastPlansAreClampedToTheSmallestDelay) {
  StoreAt(kNow - 100);  // Next time kNow - 85: already past.
  Run([&] { uploader_->updateSchedule(); });
  ASSERT_TRUE(Scheduled());
  EXPECT_NEAR(*Scheduled(), kNow + 0.001, 1e-6);
}

TEST_F(UploaderTest, Status500KeepsTheBundlesAndCountsARetry) {
  StoreAt(kNow);
  Run([&] { uploader_->uploadData(); });
  Answer(500);
  EXPECT_EQ(Count("queue"), 1);
  EXPECT_EQ(RetryCount(), 1);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kNow);
  EXPECT_TRUE(uploader_->uploadingBundleIDs().empty());
  // The bundle end (kNow) is not newer than the failure: first retry at kNow + 15 + 1800.
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 1815));
  Advance(1815);
  ASSERT_EQ(transport_->pendingCount(), 1u);
  Answer(200);
  EXPECT_EQ(Count("queue"), 0);
}

// 429 and 503 alike. The back-off holds the timer's plans back, that of a timer armed while the
// refused request was in flight included; an upload asked for directly (the application resigning
// active) and the configuration fetch go out, and a success ends the back-off.
class UploadBackoffTest : public UploaderTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(UploadBackoffTest, HoldsTheTimerBackForTheBackoffPeriod) {
  StoreAt(kNow);
  Run([&] { uploader_->uploadData(); });
  // A new event while the request is in flight arms the timer for 15 s later.
  clock_->advance(1);
  StoreAt(kNow + 1);
  Run([&] { uploader_->updateSchedule(); });
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 16));
  Answer(GetParam());
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), kNow + 1);

  // The timer armed before the back-off sends nothing; it plans again for the back-off's end.
  Advance(15);
  EXPECT_EQ(transport_->pendingCount(), 0u);
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 1 + 43200));
  Run([&] { uploader_->updateSchedule(); });
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 1 + 43200));
  Advance(43199 - 15);
  EXPECT_EQ(transport_->pendingCount(), 0u);
  Advance(1);
  ASSERT_EQ(transport_->pendingCount(), 1u);
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
}

TEST_P(UploadBackoffTest, ADirectUploadAndTheFetchGoOutAndASuccessEndsIt) {
  StoreAt(kNow);
  Run([&] { uploader_->uploadData(); });
  Answer(GetParam());
  ASSERT_EQ(persisted_->lastBackoffTimestamp(), kNow);
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 43200));

  // The application resigns active an hour later: the upload goes out and its success ends the
  // back-off.
  Advance(3600);
  StoreAt(kNow + 3600);
  Run([&] { uploader_->uploadData(); });
  ASSERT_EQ(transport_->pendingCount(), 1u);
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);

  // With nothing left to send, the success fetches the expired settings. Refused the same way,
  // the fetch starts a back-off again; the next fetch still goes out, and its answer ends it.
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(transport_->all().back().method, "GET");
  Answer(GetParam());
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), kNow + 3600);
  Run([&] { uploader_->fetchRemoteConfig(); });
  ASSERT_EQ(transport_->pendingCount(), 1u);
  Answer(304);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, UploadBackoffTest, ::testing::Values(429, 503));

TEST_F(UploaderTest, BundlesOfTwoAppIDsTravelSeparately) {
  StoreAt(kNow);
  Run([&] { ASSERT_TRUE(MakeBundler()->bundleRawEvents()); });
  Exec("DELETE FROM queue");
  // Two bundles, the first of another app.
  for (const char* appID : {"1:222:macos:bbb", kAppID}) {
    auto bundle = Bundle::initWithBuffer(nullptr);
    NANOSetString(bundle.get(), Bundle::kAppId, appID);
    NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, 1700000000000);
    ASSERT_TRUE(database_->insertBundle(*bundle, false));
  }
  Run([&] { uploader_->uploadData(); });
  auto batch = Batch(transport_->all().back());
  auto bundles = Bundles(*batch);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(NANOGetString(bundles[0].get(), Bundle::kAppId), "1:222:macos:bbb");
  Answer(204);  // Success with data left: the next attempt goes at once.
  ASSERT_EQ(transport_->pendingCount(), 1u);
  bundles = Bundles(*Batch(transport_->all().back()));
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(NANOGetString(bundles[0].get(), Bundle::kAppId), kAppID);
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
}

TEST_F(UploaderTest, EveryBundleCarriesTheUploadTimeVersionAndChecksum) {
  Configure({{"measurement.quality.checksum", "1"}});
  Rebuild();
  StoreAt(kNow);
  StoreAt(kNow + 4000);  // Another hour: a second bundle.
  clock_->advance(0.5);
  Run([&] { uploader_->uploadData(); });
  auto bundles = Bundles(*Batch(transport_->all().back()));
  ASSERT_EQ(bundles.size(), 2u);
  for (const auto& bundle : bundles) {
    EXPECT_EQ(NANOGetInt64(bundle.get(), Bundle::kUploadTimestampMillis), 1700000000500);
    EXPECT_EQ(NANOGetInt64(bundle.get(), Bundle::kUploadLibraryVersion), 120500);
    ASSERT_TRUE(NANOHasField(bundle.get(), Bundle::kBundleFingerprint));
    const int64_t checksum = NANOGetInt64(bundle.get(), Bundle::kBundleFingerprint);
    NANOClearField(bundle.get(), Bundle::kBundleFingerprint);
    const fnd::Data encoded = *bundle->protoBuffer();
    const fnd::Data digest = security::MD5(encoded);
    ASSERT_EQ(digest.size(), 16u);
    uint64_t expected = 0;
    for (size_t i = 8; i < 16; ++i) expected = (expected << 8) | digest[i];
    EXPECT_EQ(static_cast<uint64_t>(checksum), expected);
  }
  Answer(204);
}

TEST_F(UploaderTest, ARefusedInFlightListAbortsTheAttempt) {
  StoreAt(kNow);
  Run([&] { ASSERT_TRUE(uploader_->setUploadInProgressWithBundleIDs({999})); });
  Run([&] { uploader_->uploadData(); });
  EXPECT_EQ(transport_->all().size(), 0u);
  EXPECT_EQ(logs_.withCode(23047).size(), 1u);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(uploader_->uploadingBundleIDs(), std::vector<int64_t>{999});
  EXPECT_FALSE(uploader_->isNetworkRequestPending());
}

TEST_F(UploaderTest, ARequestThatCannotStartClearsThePendingState) {
  StoreAt(kNow);
  {
    // Plain http to a host that is not loopback is refused before anything is sent.
    fnd::ScopedProcessInfoOverride arguments({"quellmark", "--service-url", "http://10.9.8.7"});
    Run([&] { uploader_->uploadData(); });
  }
  EXPECT_EQ(logs_.withCode(23040).size(), 1u);
  EXPECT_FALSE(uploader_->isNetworkRequestPending());
  EXPECT_TRUE(uploader_->uploadingBundleIDs().empty());
  Drain();  // The refused request's late error answer changes nothing.
  EXPECT_EQ(RetryCount(), 0);
  // The next attempt goes out.
  Run([&] { uploader_->uploadData(); });
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(transport_->all().back().url, "https://measurement.quellmark.example/a");
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
}

TEST_F(UploaderTest, AFailedDeletionSuspendsUploadsForAnHour) {
  StoreAt(kNow);
  Run([&] { uploader_->uploadData(); });
  Exec("CREATE TRIGGER fail BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'injected'); END");
  Answer(204);
  EXPECT_EQ(uploader_->suspendedUploadTimestamp(), 1000);  // Seconds since boot.
  Exec("DROP TRIGGER fail");
  Run([&] { uploader_->uploadData(); });
  EXPECT_EQ(transport_->pendingCount(), 0u);
  EXPECT_EQ(logs_.withCode(23023).empty(), false);

  // The timer planned after the success (an hour on) finds the hour of boot time over: the
  // suspension ends and the bundles left behind go.
  Advance(3599);
  EXPECT_EQ(transport_->pendingCount(), 0u);
  Advance(1);
  Advance(1);
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(uploader_->suspendedUploadTimestamp(), 0);
  Answer(204);
  EXPECT_EQ(Count("queue"), 0);
}

// One attempt builds at most the configured number of bundles (a count sent through the interval
// lookup: 2000 is 2); the rest waits for the next attempt.
TEST_F(UploaderTest, AnAttemptBuildsAtMostTheConfiguredNumberOfBundles) {
  Configure({{"measurement.upload.max_bundles_created_per_iteration", "2000"}});
  Rebuild();
  for (int hour = 0; hour < 3; ++hour) StoreAt(kNow - 3600 * (3 - hour));  // Three hours.
  Run([&] { uploader_->uploadData(); });
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(Bundles(*Batch(transport_->all().back())).size(), 2u);
  EXPECT_EQ(RawCount(), 1);
  Answer(204);  // Data left: the next attempt goes at once.
  ASSERT_EQ(transport_->pendingCount(), 1u);
  EXPECT_EQ(Bundles(*Batch(transport_->all().back())).size(), 1u);
  Answer(204);
  EXPECT_EQ(RawCount(), 0);
  EXPECT_EQ(Count("queue"), 0);
}

// A bundle whose device ID differs from the batch's first one ends the batch, for the resettable
// and for the vendor device ID; a bundle without one goes along.
TEST_F(UploaderTest, BundlesOfAnotherDeviceTravelSeparately) {
  for (bool resettable : {true, false}) {
    SCOPED_TRACE(resettable ? "resettable" : "vendor");
    const int32_t field = resettable ? Bundle::kResettableDeviceId : Bundle::kVendorId;
    identity_ = [resettable] {
      ZIVBundleIdentityValues values;
      values.appleConsentStatus = 3;
      values.hasLimitedAdTracking = resettable;
      if (resettable) values.resettableDeviceID = "A";
      values.vendorDeviceID = "A";
      return values;
    };
    Rebuild();
    for (const char* device : {"A", "", "A", "B", "A"}) {
      auto bundle = Bundle::initWithBuffer(nullptr);
      NANOSetString(bundle.get(), Bundle::kAppId, kAppID);
      NANOSetString(bundle.get(), Bundle::kConsentSignals, "G111");
      NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, 1700000000000);
      if (*device) NANOSetString(bundle.get(), field, device);
      ASSERT_TRUE(database_->insertBundle(*bundle, false));
    }
    Run([&] { uploader_->uploadData(); });
    std::vector<std::string> devices;
    for (const auto& bundle : Bundles(*Batch(transport_->all().back()))) {
      devices.push_back(NANOGetString(bundle.get(), field).value_or(""));
    }
    // The bundle without a device ID took this device's.
    EXPECT_EQ(devices, (std::vector<std::string>{"A", "A", "A"}));
    Answer(204);  // The rest goes next: "B" and "A" apart again.
    ASSERT_EQ(transport_->pendingCount(), 1u);
    EXPECT_EQ(Bundles(*Batch(transport_->all().back())).size(), 1u);
    Answer(204);
    ASSERT_EQ(transport_->pendingCount(), 1u);
    Answer(204);
    EXPECT_EQ(Count("queue"), 0);
  }
}

// ---- Without a connection, and without a network object (an engine that could not make one).

// While a reset is unfinished (asked for, or cut short by the end of the process, and not done
// yet), what is stored may be what it deletes: an attempt bundles nothing and sends nothing, and
// the stored events stay as they are. Once it is done (or answered failed), the next attempt sends
// them.
TEST_F(UploaderTest, WhileAResetIsUnfinishedNothingIsBundledOrSent) {
  bool unfinished = true;
  resetUnfinished_ = [&unfinished] { return unfinished; };
  Rebuild();
  StoreAt(kNow);
  Run([&] { uploader_->uploadData(); });
  Drain();
  EXPECT_EQ(transport_->all().size(), 0u);
  EXPECT_EQ(Count("raw_events"), 1);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_FALSE(uploader_->isNetworkRequestPending());

  unfinished = false;
  Run([&] { uploader_->uploadData(); });
  Drain();
  ASSERT_EQ(transport_->all().size(), 1u);
  EXPECT_EQ(Count("raw_events"), 0);
}

TEST_F(UploaderTest, WithoutAConnectionOrANetworkObjectNothingIsScheduledOrSent) {
  struct Case {
    const char* name;
    bool hasNetwork;
  };
  for (const Case& c : {Case{"no network object", false}, Case{"not connected", true}}) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    network_ = c.hasNetwork
                   ? std::make_shared<ZUZOzurivi>("measurement.quellmark.example", transport_)
                   : nullptr;
    if (network_) network_->setNetworkConnected(false);
    Rebuild();
    Exec("DELETE FROM raw_events");
    StoreAt(kNow);

    Run([&] { uploader_->updateSchedule(); });
    ExpectLogged(logs_, 8, 23026, "No network. Upload task will not be scheduled");
    EXPECT_EQ(Scheduled(), std::nullopt);
    Run([&] { uploader_->uploadData(); });
    EXPECT_EQ(logs_.withCode(23035).size(), 1u);
    Run([&] { uploader_->uploadDataOrRegisterAlarm(); });
    EXPECT_EQ(logs_.withCode(23026).size(), 3u);
    bool ready = false;
    Run([&] { ready = uploader_->isNetworkReadyForRequest(); });
    EXPECT_TRUE(ready);
    if (!c.hasNetwork) {
      // A configuration fetch cannot start either, and leaves nothing pending.
      Run([&] { uploader_->fetchRemoteConfig(); });
      EXPECT_EQ(logs_.withCode(23040).size(), 1u);
    }
    EXPECT_EQ(Scheduled(), std::nullopt);
    EXPECT_EQ(transport_->all().size(), 0u);
    EXPECT_FALSE(uploader_->isNetworkRequestPending());
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(Count("raw_events"), 1);
  }
  // The uploader waits as the network object's reachability delegate: the connection coming
  // back plans the upload.
  ASSERT_TRUE(network_->hasReachabilityDelegate());
  network_->setNetworkConnected(true);
  Drain();
  EXPECT_EQ(Scheduled(), std::optional<double>(kNow + 15));
  EXPECT_FALSE(network_->hasReachabilityDelegate());
}

// ---- Bundles the service refuses.

class RefusedBundleTest : public UploaderTest {
 protected:
  // A configuration fetched now, which stays up to date for a day: a bundle held apart is tried
  // only under one.
  RefusedBundleTest() {
    Configure({{"measurement.config.cache_time", "86400000"}});
    EXPECT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(kNow));
    Rebuild();
  }
  // Queues one bundle per name, in order, each holding one event of that name.
  void QueueBundles(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      auto bundle = Bundle::initWithMessageInfo(nullptr);
      NANOSetString(bundle.get(), Bundle::kAppId, kAppID);
      NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, static_cast<int64_t>(kNow * 1000));
      fnd::Array events{
          fnd::Value(std::static_pointer_cast<fnd::Record>(Event(name, kNow)->protoEvent()))};
      NANOSetArray(bundle.get(), Bundle::kEvents, &events);
      ASSERT_TRUE(database_->insertBundle(*bundle, false));
    }
  }
  // Answers every request, the ones that answers bring on included, with `status` of the names
  // of its bundles (one event each); answers the batches sent, in order.
  std::vector<std::vector<std::string>> AnswerAll(
      const std::function<int64_t(const std::vector<std::string>&)>& status) {
    std::vector<std::vector<std::string>> batches;
    while (transport_->pendingCount() > 0 && batches.size() < 50) {
      const ZUZOzuriviRequest request = transport_->all()[answered_++];
      std::vector<std::string> names;
      for (const auto& bundle : Bundles(*Batch(request))) {
        for (const std::string& name : Names(*bundle)) names.push_back(name);
      }
      batches.push_back(names);
      Answer(status(names));
    }
    return batches;
  }
  static std::function<int64_t(const std::vector<std::string>&)> Refusing(const std::string& name,
                                                                          int64_t refusal) {
    return [name, refusal](const std::vector<std::string>& names) -> int64_t {
      return std::find(names.begin(), names.end(), name) != names.end() ? refusal : 204;
    };
  }
  // The events counted on the data-loss lines.
  int64_t CountedLost() {
    int64_t sum = 0;
    for (const auto& line : logs_.withCode(23318)) sum += line.contexts.at(0).asInt();
    return sum;
  }

  size_t answered_ = 0;
};

using Batches = std::vector<std::vector<std::string>>;

// The table, row by row: every status lands in the row the README names.
TEST(UploadAnswersTest, EveryStatusHasItsRow) {
  using Kind = ZIVUploadAnswerKind;
  const std::pair<std::optional<int64_t>, Kind> statuses[] = {
      {200, Kind::kAccepted},     {204, Kind::kAccepted},          {429, Kind::kBusy},
      {503, Kind::kBusy},         {std::nullopt, Kind::kNoAnswer}, {0, Kind::kNoAnswer},
      {408, Kind::kNoAnswer},     {500, Kind::kServiceFault},      {502, Kind::kServiceFault},
      {504, Kind::kServiceFault}, {201, Kind::kServiceFault},      {100, Kind::kServiceFault},
      {301, Kind::kPathFault},    {302, Kind::kPathFault},         {401, Kind::kPathFault},
      {403, Kind::kPathFault},    {404, Kind::kPathFault},         {405, Kind::kPathFault},
      {410, Kind::kPathFault},    {400, Kind::kBodyRefused},       {413, Kind::kBodyRefused},
      {415, Kind::kBodyRefused},  {422, Kind::kBodyRefused}};
  for (const auto& [status, kind] : statuses) {
    SCOPED_TRACE(status.value_or(-1));
    EXPECT_EQ(ZIVUploadAnswers::ruleFor(status).kind, kind);
  }
  // kind, delivered, raises the retry count, backs off, split, holds apart.
  struct Row {
    Kind kind;
    bool delivered, raises, backsOff;
    ZIVUploadSplit split;
    bool holdsApart;
  };
  const Row rows[] = {
      {Kind::kAccepted, true, false, false, ZIVUploadSplit::kNever, false},
      {Kind::kBusy, false, true, true, ZIVUploadSplit::kAfterSpacedFailures, true},
      {Kind::kNoAnswer, false, true, false, ZIVUploadSplit::kAfterSpacedFailures, true},
      {Kind::kServiceFault, false, true, false, ZIVUploadSplit::kAfterSpacedFailures, true},
      {Kind::kPathFault, false, true, false, ZIVUploadSplit::kAfterSpacedFailures, true},
      {Kind::kBodyRefused, false, true, false, ZIVUploadSplit::kAtOnce, true}};
  const auto& table = ZIVUploadAnswers::table();
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].statuses);
    EXPECT_EQ(table[i].kind, rows[i].kind);
    EXPECT_EQ(table[i].delivered, rows[i].delivered);
    EXPECT_EQ(table[i].raisesRetryCount, rows[i].raises);
    EXPECT_EQ(table[i].startsBackoff, rows[i].backsOff);
    // Answering a batch, as the row says; answering a bundle held apart, tried alone, never.
    EXPECT_EQ(ZIVUploadAnswers::startsBackoff(table[i], false), rows[i].backsOff);
    EXPECT_FALSE(ZIVUploadAnswers::startsBackoff(table[i], true));
    EXPECT_EQ(table[i].split, rows[i].split);
    EXPECT_EQ(table[i].holdsApart, rows[i].holdsApart);
    // The spaced failures split only at the third; a refused body at once; a delivery never.
    for (int32_t failures = 1; failures <= 4; ++failures) {
      const bool splits = rows[i].split == ZIVUploadSplit::kAtOnce ||
                          (rows[i].split == ZIVUploadSplit::kAfterSpacedFailures &&
                           failures >= ZIVUploadAnswers::kSpacedFailuresBeforeSplit);
      EXPECT_EQ(ZIVUploadAnswers::splitsNow(table[i], failures), splits) << failures;
    }
  }
}

// A refused batch is halved at once until the refused bundle goes alone and is held apart; the
// others go at once. It is never deleted, however the service takes the others between its
// refusals (each alone, or several together): while nothing else waits it is tried alone, once per
// attempt, and it is delivered once the service takes it. 400 and 413 alike.
TEST_F(RefusedBundleTest, ARefusedBodyIsFoundByHalvingAndHeldApartButNeverDeleted) {
  for (int64_t refusal : {400, 413}) {
    for (int others : {1, 3}) {
      SCOPED_TRACE(std::to_string(refusal) + ", others accepted " + std::to_string(others) +
                   " at a time");
      Exec("DELETE FROM queue");
      logs_.clear();
      answered_ = transport_->all().size();
      Rebuild();
      QueueBundles({"b1", "b2", "b3", "b4", "b5"});
      Run([&] { uploader_->uploadData(); });
      const Batches found = AnswerAll(Refusing("b4", refusal));
      // Found alone and held apart, it is not tried again in the attempt that found it.
      EXPECT_EQ(
          found,
          (Batches{
              {"b1", "b2", "b3", "b4", "b5"}, {"b1", "b2", "b3"}, {"b4", "b5"}, {"b4"}, {"b5"}}));
      EXPECT_EQ(Count("queue"), 1);
      for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> names;
        for (int i = 0; i < others; ++i) {
          names.push_back("c" + std::to_string(round) + "_" + std::to_string(i));
        }
        QueueBundles(names);
        Run([&] { uploader_->uploadData(); });
        EXPECT_EQ(AnswerAll(Refusing("b4", refusal)), (Batches{names, {"b4"}}));
        EXPECT_EQ(Count("queue"), 1);
      }
      EXPECT_TRUE(logs_.withCode(23318).empty());
      Run([&] { uploader_->uploadData(); });
      EXPECT_EQ(AnswerAll([](const auto&) { return 204; }), (Batches{{"b4"}}));
      EXPECT_EQ(Count("queue"), 0);
      EXPECT_TRUE(logs_.withCode(23318).empty());
    }
  }
}

// The sizes that pass while a refused bundle is searched for are halves of batches that held it:
// once it is set aside, the rest go in one batch again, not at the last size that passed (which
// here is one bundle a request). 400 and 413 alike.
TEST_F(RefusedBundleTest, TheRestGoWholeOnceTheRefusedBundleIsSetAside) {
  for (int64_t refusal : {400, 413}) {
    SCOPED_TRACE(refusal);
    Exec("DELETE FROM queue");
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"});
    Run([&] { uploader_->uploadData(); });
    EXPECT_EQ(AnswerAll(Refusing("b4", refusal)),
              (Batches{{"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"},
                       {"b1", "b2", "b3", "b4"},
                       {"b1", "b2"},
                       {"b3", "b4"},
                       {"b3"},
                       {"b4"},
                       {"b5", "b6", "b7", "b8"}}));
    EXPECT_EQ(Count("queue"), 1);
    EXPECT_EQ(Count("queue WHERE batch_limit IS NOT NULL"), 0);
  }
}

// What the upload learned survives a relaunch (a new uploader on the same database), however
// short the runs: two attempts each here. A bundle that fails every time (a server error, no
// answer) is held apart within three runs, and the later bundles go on; a path that takes no
// batch of more than two bundles gets the split batch at two bundles a request until it is
// drained, in the runs after the one that found the size too.
TEST_F(RefusedBundleTest, WhatTheUploadLearnedSurvivesARelaunch) {
  for (int64_t fault : {int64_t{500}, kNoAnswer}) {
    SCOPED_TRACE(fault);
    // One bundle that always fails, one new bundle logged before every attempt.
    Exec("DELETE FROM queue");
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"p"});
    int attempts = 0;
    std::set<std::string> delivered;
    for (int run = 0; run < 4; ++run) {
      Rebuild();
      for (int i = 0; i < 2; ++i) {
        QueueBundles({"g" + std::to_string(attempts++)});
        Run([&] { uploader_->uploadData(); });
        for (const auto& batch : AnswerAll(Refusing("p", fault))) {
          if (std::find(batch.begin(), batch.end(), "p") == batch.end()) {
            delivered.insert(batch.begin(), batch.end());
          }
        }
      }
    }
    EXPECT_EQ(delivered.size(), static_cast<size_t>(attempts));
    EXPECT_EQ(Count("queue"), 1);

    // A path that gives no answer to a batch of more than two bundles.
    Exec("DELETE FROM queue");
    answered_ = transport_->all().size();
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) names.push_back("s" + std::to_string(i));
    QueueBundles(names);
    auto sized = [&](const std::vector<std::string>& batch) {
      return batch.size() > 2 ? fault : int64_t{204};
    };
    std::vector<Batches> byAttempt;
    for (int run = 0; run < 4 && Count("queue") > 0; ++run) {
      Rebuild();
      for (int i = 0; i < 2 && Count("queue") > 0; ++i) {
        Run([&] { uploader_->uploadData(); });
        byAttempt.push_back(AnswerAll(sized));
      }
    }
    EXPECT_EQ(Count("queue"), 0);
    // Three failures whole, then halves (9, 5, 3, 2), then two at a time.
    ASSERT_EQ(byAttempt.size(), 6u);
    EXPECT_EQ(byAttempt[3].front().size(), 5u);
    EXPECT_EQ(byAttempt[4].front().size(), 3u);
    for (const auto& batch : byAttempt[5]) EXPECT_LE(batch.size(), 2u);
    EXPECT_EQ(byAttempt[5].size(), 5u);
  }
}

// A service that refuses every request deletes nothing however often it is asked. Once it
// accepts again every bundle goes.
TEST_F(RefusedBundleTest, AServiceRefusingEverythingDeletesNothing) {
  for (int64_t refusal : {400, 413}) {
    SCOPED_TRACE(refusal);
    Exec("DELETE FROM queue");
    logs_.clear();
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"b1", "b2", "b3", "b4"});
    Run([&] { uploader_->uploadData(); });
    // Once one is set aside, the others go whole again; a second set aside ends the search.
    EXPECT_EQ(AnswerAll([&](const auto&) { return refusal; }),
              (Batches{{"b1", "b2", "b3", "b4"},
                       {"b1", "b2"},
                       {"b1"},
                       {"b2", "b3", "b4"},
                       {"b2", "b3"},
                       {"b2"}}));
    // Every attempt sends the batch of the others, while any are left, and one bundle held apart
    // alone; every bundle held apart is tried again and again.
    for (int attempt = 0; attempt < 16; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      const size_t requests = AnswerAll([&](const auto&) { return refusal; }).size();
      EXPECT_EQ(requests, attempt < 3 ? 2u : 1u) << attempt;
    }
    EXPECT_EQ(Count("queue"), 4);
    EXPECT_TRUE(logs_.withCode(23334).empty());
    EXPECT_TRUE(logs_.withCode(23318).empty());

    // Once the service takes them, they go alone one after another, in one attempt.
    Run([&] { uploader_->uploadData(); });
    EXPECT_EQ(AnswerAll([](const auto&) { return 204; }).size(), 4u);
    EXPECT_EQ(Count("queue"), 0);
    EXPECT_TRUE(logs_.withCode(23318).empty());
  }
}

// A fault of the path or the service (404, 500), a busy answer (429, 503: a proxy may answer so for
// one body it cannot pass) and no answer at all (408, a closed connection) never delete. The batch
// is kept and retried at the next attempts, one request each, its retry count raised and carried
// in tag 39; at the third failure of the same kind it is sent in parts, one part per attempt. The
// bundle that fails alone is held apart; the others are delivered. A busy answer starts the
// back-off too (the attempts here are asked for directly, as a switch away asks).
TEST_F(RefusedBundleTest, FaultsOfThePathOrTheServiceOrNoAnswerNeverDelete) {
  for (int64_t fault :
       {int64_t{500}, int64_t{404}, int64_t{408}, kNoAnswer, int64_t{503}, int64_t{429}}) {
    SCOPED_TRACE(fault);
    Exec("DELETE FROM queue");
    persisted_->setLastBackoffTimestamp(0);
    logs_.clear();
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"p", "a"});
    std::vector<Batches> attempts;
    bool backedOffByTheBatch = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      attempts.push_back(AnswerAll(Refusing("p", fault)));
      if (attempt == 3) backedOffByTheBatch = persisted_->lastBackoffTimestamp() != 0;
    }
    EXPECT_EQ(attempts[0], (Batches{{"p", "a"}}));
    EXPECT_EQ(attempts[1], (Batches{{"p", "a"}}));
    EXPECT_EQ(attempts[2], (Batches{{"p", "a"}}));
    EXPECT_EQ(attempts[3], (Batches{{"p"}}));
    EXPECT_EQ(attempts[4], (Batches{{"a"}, {"p"}}));
    for (size_t i = 5; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], (Batches{{"p"}})) << i;
    EXPECT_EQ(Count("queue"), 1);
    EXPECT_TRUE(logs_.withCode(23334).empty());
    EXPECT_TRUE(logs_.withCode(23318).empty());
    // A busy answer to a batch starts the back-off; to the bundle held apart, tried alone (after
    // the delivery that ended it), never.
    EXPECT_EQ(backedOffByTheBatch, fault == 503 || fault == 429);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
    // The last post carried the failures before it.
    const auto bundles = Bundles(*Batch(transport_->all().back()));
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(NANOGetInt32(bundles[0].get(), Bundle::kRetryCount), 11);
    EXPECT_EQ(RetryCount(), 12);
  }
}

// The answer to a bundle held apart, tried alone, tells of that bundle, not of the service: a busy
// answer to it (503, 429) starts no back-off, and its failure stays recorded at the time of its
// request, so that what is stored after the request is planned as usual and the timer's attempt
// goes out. A busy answer to a batch of the others still starts the back-off.
TEST_F(RefusedBundleTest, ABusyAnswerToABundleHeldApartStartsNoBackoff) {
  for (int64_t busy : {int64_t{503}, int64_t{429}}) {
    SCOPED_TRACE(busy);
    Exec("DELETE FROM queue");
    persisted_->setLastBackoffTimestamp(0);
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"p"});
    // Kept three times (the back-off starts), then held apart.
    for (int attempt = 0; attempt < 3; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      ASSERT_EQ(AnswerAll(Refusing("p", busy)), (Batches{{"p"}}));
    }
    ASSERT_NE(persisted_->lastBackoffTimestamp(), 0);
    ASSERT_EQ(database_->heldApartBundleRowIDs()->size(), 1u);

    // A delivery ends the back-off; the bundle held apart follows it alone, and its busy answer,
    // five seconds after its request, starts none.
    const double sent = clock_->wallTime();
    QueueBundles({"a"});
    Run([&] { uploader_->uploadData(); });
    Answer(204);
    ASSERT_EQ(transport_->pendingCount(), 1u);
    clock_->advance(5);
    Answer(busy);
    answered_ = transport_->all().size();
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), sent);
    // An event stored after it goes at the upload interval after the delivery, by the timer.
    StoreAt(sent + 5, "e");
    Run([&] { uploader_->updateSchedule(); });
    EXPECT_EQ(Scheduled(), std::optional<double>(sent + 3600));
    Advance(3595);
    ASSERT_EQ(transport_->pendingCount(), 1u);
    EXPECT_EQ(AnswerAll(Refusing("p", busy)), (Batches{{"e"}, {"p"}}));
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);

    // A batch of the others answered busy starts it.
    QueueBundles({"q"});
    Run([&] { uploader_->uploadData(); });
    EXPECT_EQ(AnswerAll([&](const auto&) { return busy; }), (Batches{{"q"}, {"p"}}));
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), clock_->wallTime());
    EXPECT_EQ(Count("queue"), 2);
  }
}

// Every bundle held apart is tried alone at every attempt, after the batch of the others, whatever
// else is queued: while bundles refused for good with a busy answer (503, 429) are searched for
// among the others, one request an attempt, the bundles a passing spell held apart go, the one
// tried least recently first and the next ones while they are taken (the first that fails ends
// the attempt), all within as many attempts as there are bundles held apart. A bundle held apart
// never goes back to the others' batches, and no refusal deletes anything.
TEST_F(RefusedBundleTest, EveryBundleHeldApartIsTriedWhateverElseIsQueued) {
  for (int64_t busy : {int64_t{503}, int64_t{429}}) {
    SCOPED_TRACE(busy);
    Exec("DELETE FROM queue");
    logs_.clear();
    answered_ = transport_->all().size();
    Rebuild();
    // Held apart in this order, as two refusals for good and a passing spell left them, and three
    // more refused for good among the others.
    QueueBundles({"r1", "g1", "r2", "g2", "g3", "r3", "r4", "r5"});
    auto queued = database_->queryBundlesWithCountLimit(100, 1 << 24);
    ASSERT_TRUE(queued && queued->size() == 8u);
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(database_->holdBundleApart((*queued)[i].second));
    Rebuild();  // What was learned is stored: a relaunch goes on with it.
    auto refused = [busy](const std::vector<std::string>& names) -> int64_t {
      for (const std::string& name : names) {
        if (name[0] == 'r') return busy;
      }
      return 204;
    };
    std::vector<Batches> attempts;
    for (int attempt = 0; attempt < 15; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      attempts.push_back(AnswerAll(refused));
    }
    const std::vector<std::string> others{"r3", "r4", "r5"};
    EXPECT_EQ(attempts[0], (Batches{others, {"r1"}}));
    EXPECT_EQ(attempts[1], (Batches{others, {"g1"}, {"r2"}}));
    EXPECT_EQ(attempts[2], (Batches{others, {"g2"}, {"g3"}, {"r1"}}));
    for (const Batches& batches : attempts) {
      for (const auto& batch : batches) {
        if (batch.size() == 1) continue;
        for (const std::string& name : batch)
          EXPECT_TRUE(name == "r3" || name == "r4" || name == "r5") << name;
      }
    }
    // The search held the others apart one by one; nothing was deleted or counted lost.
    EXPECT_EQ(database_->heldApartBundleRowIDs()->size(), 5u);
    EXPECT_EQ(Count("queue"), 5);
    EXPECT_TRUE(logs_.withCode(23318).empty());
  }
}

// A service in an outage gets one batch per attempt, whatever it answers, and, once the search
// has held a bundle apart, that bundle alone; the retry count rises by one per failed answer and
// travels in tag 39: 500, 500, 204 delivers the batch whole at the third attempt with the retry
// count 2.
TEST_F(RefusedBundleTest, AnOutageGetsOneBatchPerAttempt) {
  for (int64_t fault : {int64_t{500}, int64_t{503}, int64_t{502}, int64_t{404}, kNoAnswer}) {
    SCOPED_TRACE(fault);
    Exec("DELETE FROM queue");
    persisted_->setLastBackoffTimestamp(0);
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"b1", "b2", "b3", "b4", "b5", "b6"});
    for (int attempt = 0; attempt < 8; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      const Batches batches = AnswerAll([&](const auto&) { return fault; });
      ASSERT_FALSE(batches.empty()) << attempt;
      EXPECT_LE(batches.size(), 2u) << attempt;
      if (batches.size() == 2) {
        EXPECT_EQ(batches[1], (std::vector<std::string>{"b1"})) << attempt;
      }
    }
    EXPECT_EQ(Count("queue"), 6);
    Exec("DELETE FROM queue");
    Rebuild();
    QueueBundles({"x", "y"});
    std::vector<int32_t> retryCounts;
    for (int64_t status : {fault, fault, int64_t{204}}) {
      Run([&] { uploader_->uploadData(); });
      const auto bundles = Bundles(*Batch(transport_->all().back()));
      ASSERT_EQ(bundles.size(), 2u);
      retryCounts.push_back(NANOGetInt32(bundles[0].get(), Bundle::kRetryCount));
      Answer(status);
      answered_ = transport_->all().size();
    }
    EXPECT_EQ(retryCounts, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(Count("queue"), 0);
  }
}

// A service that refuses every other request, or a share of 30% drawn at random, whatever the
// request carries: every bundle is delivered and none is deleted, for a refused body (400, 413),
// a path (404) and a server error (500) alike. Bundles come one per attempt, as events logged
// apart do, and the service accepts everything in the end.
TEST_F(RefusedBundleTest, AFlakyServiceGetsEveryBundleDelivered) {
  for (bool alternate : {true, false}) {
    for (int64_t refusal : {404, 413, 500, 400}) {
      SCOPED_TRACE(std::string(alternate ? "alternate " : "random ") + std::to_string(refusal));
      Exec("DELETE FROM queue");
      logs_.clear();
      answered_ = transport_->all().size();
      Rebuild();
      std::mt19937 draw(static_cast<uint32_t>(refusal));
      int64_t request = 0;
      auto flaky = [&](const std::vector<std::string>&) -> int64_t {
        const bool refused =
            alternate ? ++request % 2 == 1 : std::uniform_int_distribution<int>(0, 99)(draw) < 30;
        return refused ? refusal : 204;
      };
      auto attempt = [&](const std::function<int64_t(const std::vector<std::string>&)>& answer) {
        Run([&] { uploader_->uploadData(); });
        AnswerAll(answer);
      };
      for (int i = 0; i < 15; ++i) {
        QueueBundles({"e" + std::to_string(i)});
        attempt(flaky);
      }
      for (int i = 0; i < 30 && Count("queue") > 0; ++i) attempt(flaky);
      EXPECT_TRUE(logs_.withCode(23334).empty());
      EXPECT_TRUE(logs_.withCode(23318).empty());
      attempt([](const auto&) { return 204; });
      for (int i = 0; i < 8 && Count("queue") > 0; ++i) attempt([](const auto&) { return 204; });
      EXPECT_EQ(Count("queue"), 0);
      EXPECT_TRUE(logs_.withCode(23334).empty());
    }
  }
}

// Which answers split a batch at once: a refused body does; no answer, a fault of the path or the
// service, 429 and 503 keep it whole for the retry plan (and the back-off, for 429 and 503).
TEST_F(RefusedBundleTest, OnlyARefusedBodySplitsABatchAtOnce) {
  struct Case {
    int64_t status;
    bool splits;
    bool backsOff;
  };
  const Case cases[] = {{408, false, false}, {429, false, true},  {503, false, true},
                        {400, true, false},  {413, true, false},  {500, false, false},
                        {502, false, false}, {404, false, false}, {kNoAnswer, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Exec("DELETE FROM queue");
    persisted_->setLastBackoffTimestamp(0);
    Rebuild();
    QueueBundles({"x", "y"});
    Run([&] { uploader_->uploadData(); });
    Answer(c.status);
    EXPECT_EQ(Count("queue"), 2);
    EXPECT_EQ(RetryCount(), 1);
    EXPECT_EQ(persisted_->lastBackoffTimestamp() != 0, c.backsOff);
    ASSERT_EQ(transport_->pendingCount(), c.splits ? 1u : 0u);
    if (c.splits) {
      EXPECT_EQ(Bundles(*Batch(transport_->all().back())).size(), 1u);
    }
    while (transport_->pendingCount() > 0) Answer(204);
  }
}

// A configuration out of date is fetched whatever the queue holds: a bundle held apart (400, in an
// earlier attempt or in this one) is not tried before the fetch, and a batch that fails (500 or
// 503, before its bundle is held apart) does not end the attempt before it. The fetch's answer goes
// on with the attempt: the events logged meanwhile are bundled under the new configuration and sent
// (after the failing bundle, which carries another consent state here, they wait for it to be held
// apart).
TEST_F(RefusedBundleTest, AnOutOfDateConfigurationIsFetchedWhateverTheQueueHolds) {
  const fnd::Data configuration =
      *rc_test::Config(kAppID, {{"measurement.upload.retry_time", "60000"},
                                {"measurement.config.cache_time", "86400000"}})
           ->protoBuffer();
  struct Case {
    int64_t refusal;
    bool heldFirst;  // The refused bundle is held apart before the configuration is out of date.
    std::vector<std::string> requests;  // "GET", or the names a batch carries.
  };
  const Case cases[] = {
      {400, true, {"GET", "g", "p"}},
      {400, false, {"p", "GET", "g", "p"}},
      {500, false, {"p", "GET", "p"}},
      {503, false, {"p", "GET", "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Exec("DELETE FROM queue");
    persisted_->setLastBackoffTimestamp(0);
    ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(clock_->wallTime()));
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"p"});
    if (c.heldFirst) {
      Run([&] { uploader_->uploadData(); });
      ASSERT_EQ(AnswerAll(Refusing("p", c.refusal)), (Batches{{"p"}}));
      // A later launch, at whose first attempt it would be tried again.
      Rebuild();
    }
    ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(clock_->wallTime() - 86400 - 1));
    ASSERT_TRUE(settings_->isExpired());
    StoreAt(clock_->wallTime(), "g");
    Run([&] { uploader_->uploadData(); });
    std::vector<std::string> requests;
    while (transport_->pendingCount() > 0 && requests.size() < 10) {
      const ZUZOzuriviRequest request = transport_->all()[answered_++];
      if (request.method == "GET") {
        requests.push_back("GET");
        Answer(200, {}, configuration);
        continue;
      }
      std::string names;
      for (const auto& bundle : Bundles(*Batch(request))) {
        for (const std::string& name : Names(*bundle)) names += (names.empty() ? "" : " ") + name;
      }
      requests.push_back(names);
      Answer(names.find('p') != std::string::npos ? c.refusal : 204);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_FALSE(settings_->isExpired());
    EXPECT_EQ(RawCount(), 0);
    EXPECT_TRUE(logs_.withCode(23318).empty());
  }
}

// What a split learned that cannot be stored does not send the same batch again at once: one
// request per attempt, the bundles kept, the failed write logged each time (23338).
TEST_F(RefusedBundleTest, AnUnstoredSplitEndsTheAttempt) {
  for (int64_t refusal : {400, 422}) {
    SCOPED_TRACE(refusal);
    Exec("DELETE FROM queue");
    Exec("DROP TRIGGER IF EXISTS no_batch_limits");
    logs_.clear();
    answered_ = transport_->all().size();
    Rebuild();
    QueueBundles({"x", "y"});
    Exec(
        "CREATE TRIGGER no_batch_limits BEFORE UPDATE OF batch_limit ON queue "
        "BEGIN SELECT RAISE(ABORT, 'batch limits cannot be written'); END");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Run([&] { uploader_->uploadData(); });
      EXPECT_EQ(AnswerAll([&](const auto&) { return refusal; }), (Batches{{"x", "y"}}));
      EXPECT_EQ(logs_.withCode(23338).size(), static_cast<size_t>(attempt));
    }
    EXPECT_EQ(Count("queue"), 2);
    EXPECT_TRUE(logs_.withCode(23318).empty());
    Exec("DROP TRIGGER no_batch_limits");
  }
}

// ---- Bundles read for upload: events kept as stored.

class QueuedBundleUploadTest : public UploaderTest {
 protected:
  // Server settings with the checksum on or off and the given data controls.
  void ConfigureWith(bool checksum, const std::vector<std::string>& controls) {
    auto config = rc_test::Config(kAppID, {{"measurement.quality.checksum", checksum ? "1" : "0"}});
    rc_test::SetDataControls(config.get(), controls);
    Install(config);
    Rebuild();
  }
  // A bundle as the bundler stores it, with events (the first the first open "_f" when asked),
  // user properties and the fields that stamping and data controls change.
  static std::shared_ptr<Bundle> StoredBundle(bool firstOpen) {
    auto bundle = Bundle::initWithMessageInfo(nullptr);
    NANOSetInt32(bundle.get(), Bundle::kFormatVersion, 1);
    fnd::Array events;
    for (int e = 0; e < 4; ++e) {
      fnd::Dictionary parameters;
      parameters.set(fnd::Value("text"), fnd::Value("value " + std::to_string(e)));
      parameters.set(fnd::Value("number"), fnd::Value::Int64(-e));
      parameters.set(fnd::Value("real"), fnd::Value(e + 0.25));
      const std::string name = firstOpen && e == 0 ? "_f" : "level_" + std::to_string(e);
      events.emplace_back(std::static_pointer_cast<fnd::Record>(
          Event(name, kNow - 10 + e, parameters)->protoEvent()));
    }
    NANOSetArray(bundle.get(), Bundle::kEvents, &events);
    fnd::Array attributes;
    for (const char* name : {"_id", "_npa", "favourite"}) {
      auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
      NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
      NANOSetInt64(attribute.get(), APMPBUserAttribute::kIntValue, 0);
      attributes.emplace_back(std::static_pointer_cast<fnd::Record>(attribute));
    }
    NANOSetArray(bundle.get(), Bundle::kUserAttributes, &attributes);
    NANOSetInt64(bundle.get(), Bundle::kStartTimestampMillis, 1699999990000);
    NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, 1699999993000);
    NANOSetString(bundle.get(), Bundle::kOsVersion, "14.1.2");
    NANOSetString(bundle.get(), Bundle::kDeviceModel, "x86_64");
    NANOSetString(bundle.get(), Bundle::kAppId, kAppID);
    NANOSetString(bundle.get(), Bundle::kAppInstanceId, "0123456789abcdef");
    NANOSetString(bundle.get(), Bundle::kSessionStitchingToken, "token");
    NANOSetString(bundle.get(), Bundle::kConsentSignals, "G111");
    // Kept unless the bundle is a first open, which takes the current value.
    NANOSetString(bundle.get(), Bundle::kConsentDiagnostics, "stored");
    return bundle;
  }
  // The same fields with the events written after all the others: it decodes to the same message
  // but is not the encoder's form, so it is read by the full decode.
  static fnd::Data EventsLast(const Bundle& bundle) {
    auto rest = Bundle::initWithMessageInfo(bundle.messageInfo());
    fnd::Array none;
    NANOSetArray(rest.get(), Bundle::kEvents, &none);
    fnd::Data bytes = *rest->protoBuffer();
    for (const auto& event : Events(bundle)) {
      const fnd::Data encoded = *event->protoBuffer();
      bytes.push_back(0x12);
      APMPAppendVarint(&bytes, encoded.size());
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
  }
  // Uploads what is queued, answers 204 and returns the batch's bytes as sent (inflated).
  fnd::Data UploadOnce() {
    const size_t before = transport_->all().size();
    Run([&] { uploader_->uploadData(); });
    EXPECT_EQ(transport_->all().size(), before + 1);
    if (transport_->all().size() != before + 1) return {};
    fnd::Data inflated;
    EXPECT_TRUE(security::Gunzip(transport_->all().back().body, 1 << 24, &inflated));
    Answer(204);
    return inflated;
  }
};

TEST_F(QueuedBundleUploadTest, BatchBytesAreTheSameWhicheverWayABundleIsRead) {
  struct Case {
    const char* name;
    bool checksum;
    std::vector<std::string> controls;
    bool firstOpen;
  };
  const std::vector<Case> cases = {
      {"plain", false, {}, false},
      {"checksum", true, {}, false},
      {"data controls",
       false,
       {"app_instance_id", "user_id", "os_version", "device_model", "enhanced_user_id"},
       false},
      {"first open, checksum and data controls", true, {"user_id", "device_info"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureWith(c.checksum, c.controls);
    auto bundle = StoredBundle(c.firstOpen);
    std::vector<fnd::Data> bodies;
    for (bool encoderForm : {true, false}) {
      const fnd::Data stored = encoderForm ? *bundle->protoBuffer() : EventsLast(*bundle);
      ASSERT_TRUE(database_->insertBundle(*bundle, stored, false));
      auto queued = *database_->queryQueuedBundlesWithCountLimit(10, 1 << 20);
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].events.has_value(), encoderForm);
      bodies.push_back(UploadOnce());
      EXPECT_EQ(Count("queue"), 0);
    }
    ASSERT_FALSE(bodies[0].empty());
    EXPECT_EQ(Hex(bodies[0]), Hex(bodies[1]));
    // The stored events went out as they were, stamped as a first open or not.
    auto sent = Bundles(*APMPBMeasurementBatch::initWithBuffer(bodies[0]));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Names(*sent[0]), Names(*bundle));
    EXPECT_EQ(NANOGetString(sent[0].get(), Bundle::kConsentDiagnostics) == "stored", !c.firstOpen);
    EXPECT_EQ(NANOHasField(sent[0].get(), Bundle::kBundleFingerprint), c.checksum);
    EXPECT_EQ(NANOGetArray(sent[0].get(), Bundle::kRedactedFields, nullptr)->size(),
              c.controls.size());
  }
}

// A bundle keeps the consent its events were logged under: a first open sent before it, whose
// consent is replaced by the consent of now, does not take it along. Logged under a denial and
// granted since, it is sent with its denial and without the app instance ID, or waits for a
// request of its own (ZIVEventConsent() says how a denial of now narrows it).
TEST_F(QueuedBundleUploadTest, ABundleAfterAFirstOpenKeepsTheDenialItWasLoggedUnder) {
  ConfigureWith(false, {});
  consent_.setConsentSettings(
      fnd::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
  // Both logged under the same denial, so that they may travel in one request.
  auto firstOpen = StoredBundle(true);
  auto bundle = StoredBundle(false);
  for (Bundle* stored : {firstOpen.get(), bundle.get()}) {
    NANOSetString(stored, Bundle::kConsentSignals, "G100");
    NANOClearField(stored, Bundle::kAppInstanceId);
  }
  ASSERT_TRUE(database_->insertBundle(*firstOpen, false));
  ASSERT_TRUE(database_->insertBundle(*bundle, false));
  const auto sent = Bundles(*APMPBMeasurementBatch::initWithBuffer(UploadOnce()));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(NANOGetString(sent[0].get(), Bundle::kConsentSignals), "G111");
  bool sentWithIt = false;
  for (const auto& other : sent) {
    if (Names(*other) != Names(*bundle)) continue;
    sentWithIt = true;
    EXPECT_EQ(NANOGetString(other.get(), Bundle::kConsentSignals), "G100");
    EXPECT_FALSE(NANOHasField(other.get(), Bundle::kAppInstanceId));
  }
  if (!sentWithIt) {
    EXPECT_EQ(Count("queue"), 1);
  }
}

// A denial in force at the upload narrows what a bundle logged under its own consent carries and
// does nothing else: a storage denial of now joins the bundle's own (which no grant of now takes
// back), a denial of ad user data makes its core platform services "-", and a "_npa" of now that
// turns personalised ads off replaces one that allowed them; its consent diagnostics, its other
// denials and its "_npa" of 1 stay. Without a denial of now the bundle goes as it was stamped,
// and a first open takes the consent of now whole.
TEST_F(QueuedBundleUploadTest, ADenialAtUploadNarrowsABundleAndNothingElse) {
  struct Case {
    const char* name;
    bool firstOpen;
    const char* storedSignals;
    int64_t storedNPA;
    // The consent of the upload: ad storage, analytics storage and ad user data.
    const char* adStorage;
    const char* analyticsStorage;
    const char* adUserData;
    int64_t npaNow;
    // What the bundle is sent with.
    const char* signals;
    bool appInstanceID;
    bool ownDiagnostics;
    const char* corePlatformServices;
    int64_t npa;
  };
  const Case cases[] = {
      {"logged under a grant, analytics storage denied now", false, "G111", 1, "granted", "denied",
       "granted", 0, "G110", false, true, "ab", 1},
      {"logged under an ad storage denial, another denial now", false, "G101", 0, "granted",
       "denied", "denied", 1, "G100", false, true, "-", 1},
      {"logged under a denial, nothing denied now", false, "G101", 1, "granted", "granted",
       "granted", 0, "G101", true, true, "ab", 1},
      {"logged under a grant, ad personalisation alone denied now", false, "G111", 0, "granted",
       "granted", "granted", 1, "G111", true, true, "ab", 1},
      {"a first open takes the consent of now", true, "G101", 1, "granted", "denied", "granted", 0,
       "G110", false, false, "-", 0},
  };
  ConfigureWith(false, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consent_.setConsentSettings(fnd::Dictionary{{"ad_storage", c.adStorage},
                                                {"analytics_storage", c.analyticsStorage},
                                                {"ad_user_data", c.adUserData}});
    auto npaNow =
        ZIVUserAttribute::initWithOrigin("auto", "_npa", ZIVValue::initWithInt64(c.npaNow), kNow);
    ASSERT_TRUE(database_->updateUserAttribute(npaNow));
    auto bundle = StoredBundle(c.firstOpen);
    NANOSetString(bundle.get(), Bundle::kConsentSignals, c.storedSignals);
    NANOSetString(bundle.get(), Bundle::kCorePlatformServices, "ab");
    fnd::Array attributes;
    for (const char* name : {"_id", "_npa", "favourite"}) {
      auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
      NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
      NANOSetInt64(attribute.get(), APMPBUserAttribute::kIntValue,
                   std::string(name) == "_npa" ? c.storedNPA : 0);
      attributes.emplace_back(std::static_pointer_cast<fnd::Record>(attribute));
    }
    NANOSetArray(bundle.get(), Bundle::kUserAttributes, &attributes);
    ASSERT_EQ(
        NANOGetInt64(APMNPAUserPropertyFromBundle(*bundle).get(), APMPBUserAttribute::kIntValue),
        c.storedNPA);
    ASSERT_TRUE(database_->insertBundle(*bundle, false));
    const auto sent = Bundles(*APMPBMeasurementBatch::initWithBuffer(UploadOnce()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(NANOGetString(sent[0].get(), Bundle::kConsentSignals), c.signals);
    EXPECT_EQ(NANOHasField(sent[0].get(), Bundle::kAppInstanceId), c.appInstanceID);
    EXPECT_EQ(NANOGetString(sent[0].get(), Bundle::kConsentDiagnostics) == "stored",
              c.ownDiagnostics);
    EXPECT_EQ(NANOGetString(sent[0].get(), Bundle::kCorePlatformServices), c.corePlatformServices);
    auto npa = APMNPAUserPropertyFromBundle(*sent[0]);
    ASSERT_NE(npa, nullptr);
    EXPECT_EQ(NANOGetInt64(npa.get(), APMPBUserAttribute::kIntValue), c.npa);
    EXPECT_EQ(Count("queue"), 0);
  }
}

TEST_F(QueuedBundleUploadTest, ABundleWithABrokenEventIsDeletedAndCounted) {
  auto bundle = StoredBundle(false);
  fnd::Data broken = EventsLast(*bundle);
  // One more event, whose parameter claims five bytes and has none.
  for (int b : {0x12, 0x02, 0x0a, 0x05}) broken.push_back(static_cast<uint8_t>(b));
  fnd::Data canonicalBroken = *bundle->protoBuffer();
  canonicalBroken.insert(canonicalBroken.begin() + 2, {0x12, 0x02, 0x0a, 0x05});
  ASSERT_EQ(canonicalBroken[0], 0x08);  // Format version, then the events.
  std::vector<std::string> decoderLines;
  for (const fnd::Data& bytes : {broken, canonicalBroken}) {
    NanoLogCapture log;
    EXPECT_EQ(Bundle::initWithBuffer(bytes), nullptr);
    decoderLines.insert(decoderLines.end(), log.lines().begin(), log.lines().end());
  }
  ASSERT_FALSE(decoderLines.empty());
  ASSERT_TRUE(database_->insertBundle(*bundle, broken, false));
  ASSERT_TRUE(database_->insertBundle(*bundle, canonicalBroken, false));
  ASSERT_TRUE(database_->insertBundle(*bundle, false));
  {
    NanoLogCapture log;
    Run([&] { uploader_->uploadData(); });
    // Both broken rows are skipped with the decoder's own lines.
    EXPECT_EQ(log.lines(), decoderLines);
  }
  ASSERT_EQ(transport_->all().size(), 1u);
  fnd::Data body;
  ASSERT_TRUE(security::Gunzip(transport_->all().back().body, 1 << 24, &body));
  Answer(204);
  // The good one went out and is deleted; the broken ones were deleted when they were met, and
  // counted (one event each: their events cannot be counted).
  auto sent = Bundles(*APMPBMeasurementBatch::initWithBuffer(body));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Names(*sent[0]), Names(*bundle));
  EXPECT_EQ(Count("queue"), 0);
  ASSERT_EQ(logs_.withCode(23336).size(), 1u);
  EXPECT_EQ(logs_.withCode(23336)[0].contexts.at(0).asInt(), 2);
  ASSERT_EQ(logs_.withCode(23318).size(), 1u);
  EXPECT_EQ(logs_.withCode(23318)[0].contexts.at(0).asInt(), 2);
}

// ---- Configuration fetch.

class ConfigFetchTest : public UploaderTest {
 protected:
  static fnd::Data ConfigBody(const std::string& appID) {
    auto config = rc_test::Config(appID, {{"measurement.upload.interval", "60000"}});
    return *config->protoBuffer();
  }
};

TEST_F(ConfigFetchTest, SendsTheQueryAndConditionalHeadersAndStoresA200) {
  Run([&] { uploader_->fetchRemoteConfig(); });
  ASSERT_EQ(transport_->pendingCount(), 1u);
  ZUZOzuriviRequest request = transport_->all().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(
      request.url.rfind("https://measurement.quellmark.example/config/app/1:111:macos:aaa?", 0), 0u)
      << request.url;
  for (const char* part : {"platform=macos", "runtime_version=0", "zuz_version=120500"}) {
    EXPECT_NE(request.url.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(uploader_->isNetworkRequestPending());
  Answer(200, {{"Last-Modified", "Tue, 14 Nov 2023 22:00:00 GMT"}, {"ETag", "\"v1\""}},
         ConfigBody(kAppID));
  EXPECT_FALSE(uploader_->isNetworkRequestPending());
  EXPECT_EQ(settings_->uploadingInterval(), 60);
  EXPECT_EQ(persisted_->configServerETag(), std::optional<std::string>("\"v1\""));
  EXPECT_EQ(persisted_->configZUZVersion(), 120500);
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow));

  // The next fetch is conditional; a 304 records the time and clears failure and back-off.
  persisted_->setLastFailedUploadTimestamp(kNow - 5);
  clock_->advance(100);
  Run([&] { uploader_->fetchRemoteConfig(); });
  request = transport_->all().back();
  EXPECT_EQ(request.headers,
            (ZUZOzuriviHeaders{{"If-Modified-Since", "Tue, 14 Nov 2023 22:00:00 GMT"},
                               {"If-None-Match", "\"v1\""}}));
  Answer(304);
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow + 100));
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(settings_->uploadingInterval(), 60);

  // Another library version stored the headers: the fetch is unconditional.
  persisted_->setConfigZUZVersion(120400);
  persisted_->setLastFailedUploadTimestamp(kNow + 95);
  clock_->advance(100);
  Run([&] { uploader_->fetchRemoteConfig(); });
  EXPECT_TRUE(transport_->all().back().headers.empty());
  Answer(404);
  // Not found: the stored settings stay, and the time is recorded as for a 304.
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow + 200));
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(settings_->uploadingInterval(), 60);
}

TEST_F(ConfigFetchTest, AConfigurationForAnotherAppIsRefused) {
  Run([&] { uploader_->fetchRemoteConfig(); });
  Answer(200, {{"ETag", "\"other\""}}, ConfigBody("1:999:macos:zzz"));
  ExpectLogged(logs_, 2, 23136, "Configuration does not have valid Rivado App ID.");
  EXPECT_EQ(settings_->uploadingInterval(), 3600);
  EXPECT_EQ(persisted_->configServerETag(), std::nullopt);
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow));

  // Garbage is refused the same way.
  Run([&] { uploader_->fetchRemoteConfig(); });
  Answer(200, {}, fnd::Data{0xff, 0xff, 0xff});
  EXPECT_EQ(logs_.withCode(23135).size(), 1u);
}

// A served configuration may pack at most 16,384 fields and one more for every 16 bytes: past
// that it is refused before it is decoded, with a line, and the configuration kept from before
// stays stored and in use. A million empty settings (2 MB) are the hostile case; the edge is
// found apart from the program's rule, from the bytes' own count.
TEST_F(ConfigFetchTest, AConfigurationOverTheFieldBoundIsRefusedAndTheKeptOneStays) {
  Run([&] { uploader_->fetchRemoteConfig(); });
  Answer(200, {}, ConfigBody(kAppID));
  ASSERT_EQ(settings_->uploadingInterval(), 60);
  const fnd::Data kept = *database_->queryMeasurementConfigWithError()->protoBuffer();

  const fnd::Data base =
      *rc_test::Config(kAppID, {{"measurement.upload.interval", "120000"}})->protoBuffer();
  const uint64_t baseFields = nano_message_field_count(APMPBMeasurementConfig::descriptor(),
                                                       base.data(), base.size(), UINT64_MAX);
  auto withEmptySettings = [&](size_t count) {
    fnd::Data bytes = base;
    for (size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x22, 0x00});
    return bytes;
  };
  size_t atBound = 0;
  while (baseFields + atBound + 1 <= 16384 + (base.size() + 2 * (atBound + 1)) / 16) ++atBound;
  for (size_t count : {size_t{1000000}, atBound + 1}) {
    SCOPED_TRACE(count);
    logs_.clear();
    const fnd::Data body = withEmptySettings(count);
    Run([&] { uploader_->fetchRemoteConfig(); });
    Answer(200, {}, body);
    ASSERT_EQ(logs_.withCode(23135).size(), 1u);
    EXPECT_EQ(logs_.withCode(23135)[0].contexts.at(0).asString(),
              "more than " + std::to_string(16384 + body.size() / 16) + " fields in " +
                  std::to_string(body.size()) + " bytes");
    EXPECT_EQ(settings_->uploadingInterval(), 60);
    EXPECT_EQ(*database_->queryMeasurementConfigWithError()->protoBuffer(), kept);
  }
  logs_.clear();
  Run([&] { uploader_->fetchRemoteConfig(); });
  Answer(200, {}, withEmptySettings(atBound));
  EXPECT_TRUE(logs_.withCode(23135).empty());
  EXPECT_EQ(settings_->uploadingInterval(), 120);
}

// Every answer the fetch accepts clears failure and back-off, records the update time and lifts an
// upload suspension; a 404 and a 304 keep the settings there are (here the defaults).
TEST_F(ConfigFetchTest, AcceptedAnswersClearFailureAndBackoffAndRecordTheTime) {
  struct Case {
    int64_t status;
    bool body;
    double interval;  // The upload interval afterwards.
  };
  for (const Case& c : {Case{404, false, 3600}, Case{304, false, 3600}, Case{204, false, 3600},
                        Case{200, true, 60}}) {
    SCOPED_TRACE(c.status);
    clock_->advance(100);
    const double now = clock_->wallTime();
    persisted_->setLastFailedUploadTimestamp(now - 5);
    persisted_->setLastBackoffTimestamp(now - 43200);  // Over: the fetch may go.
    Run([&] { uploader_->setSuspendedUploadTimestamp(500); });
    Run([&] { uploader_->fetchRemoteConfig(); });
    ASSERT_EQ(transport_->pendingCount(), 1u);
    Answer(c.status, {}, c.body ? ConfigBody(kAppID) : fnd::Data());
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
    EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(now));
    EXPECT_EQ(uploader_->suspendedUploadTimestamp(), 0);
    EXPECT_EQ(settings_->uploadingInterval(), c.interval);
  }
}

// A failed fetch counts as a failed upload; 429 and 503 also start the back-off, while other
// failures do not. The back-off does not hold the next fetch back.
TEST_F(ConfigFetchTest, FailedFetchesBackOffOnlyAfter429And503) {
  struct Case {
    int64_t status;
    bool backoff;
  };
  for (const Case& c : {Case{429, true}, Case{503, true}, Case{500, false}, Case{403, false}}) {
    SCOPED_TRACE(c.status);
    clock_->advance(86400);  // Past any earlier back-off.
    const double now = clock_->wallTime();
    Run([&] { uploader_->fetchRemoteConfig(); });
    Answer(c.status);
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), now);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backoff ? now : 0);
    Run([&] { uploader_->fetchRemoteConfig(); });
    ASSERT_EQ(transport_->pendingCount(), 1u);
    Answer(404);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
  }
}

TEST_F(ConfigFetchTest, BackoffAfter503) {
  Run([&] { uploader_->fetchRemoteConfig(); });
  Answer(503);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), kNow);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kNow);
  Run([&] { uploader_->fetchRemoteConfig(); });
  EXPECT_EQ(transport_->pendingCount(), 1u);
  Answer(404);
}

TEST_F(UploaderTest, EveryUploadAndFetchCarriesTheNetworkTimeoutOfTheSettings) {
  struct Case {
    const char* setting;  // Milliseconds; null: not set.
    double expected;
  };
  const Case cases[] = {
      {nullptr, 60},     {"120000", 120}, {"30000", 30},
      {"3600000", 3600}, {"29999", 60},  // Below the least: the default.
      {"3600001", 60},                   // Above the most: the default.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.setting) settings.emplace_back("measurement.network.network_timeout", c.setting);
    Configure(settings);
    Rebuild();
    // Another user of the shared network object set its own time-out in between.
    network_->setTimeoutInterval(5);
    StoreAt(clock_->wallTime());
    Run([&] { uploader_->uploadData(); });
    ASSERT_EQ(transport_->pendingCount(), 1u);
    EXPECT_EQ(transport_->all().back().method, "POST");
    EXPECT_EQ(transport_->all().back().timeout, c.expected);
    Answer(204);
    network_->setTimeoutInterval(5);
    Run([&] { uploader_->fetchRemoteConfig(); });
    ASSERT_EQ(transport_->pendingCount(), 1u);
    EXPECT_EQ(transport_->all().back().method, "GET");
    EXPECT_EQ(transport_->all().back().timeout, c.expected);
    Answer(404);
    Exec("DELETE FROM raw_events");
  }
}

TEST_F(UploaderTest, PurchaseFingerprintsAreReportedOnce) {
  auto candidate = [](int64_t state, const char* fingerprint) {
    ZIVPurchaseCandidate c;
    c.state = state;
    c.productIdentifier = "gold";
    if (fingerprint) c.fingerprint = fingerprint;
    return c;
  };
  auto filter = [&](std::vector<ZIVPurchaseCandidate> input) {
    dispatch::Semaphore done{0, dispatch::Clock::real()};
    std::vector<ZIVPurchaseCandidate> kept;
    uploader_->filterPurchaseTransactions(std::move(input), [&](auto result) {
      kept = std::move(result);
      done.signal();
    });
    EXPECT_EQ(done.wait(), dispatch::WaitResult::kSuccess);
    return kept;
  };
  auto first = filter({candidate(1, "f1"), candidate(2, "f2"), candidate(1, nullptr)});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].fingerprint, std::optional<std::string>("f1"));
  EXPECT_FALSE(first[1].fingerprint);
  auto second = filter({candidate(1, "f1"), candidate(1, "f3")});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fingerprint, std::optional<std::string>("f3"));
  EXPECT_EQ(logs_.withCode(23141).size(), 1u);
}

// ---- The engine's own upload component.

TEST(MeasurementUploadComponentTest, AnEngineWithoutANetworkObjectStoresEventsAndPlansNoUpload) {
  measurement_test::EngineHarness h;  // Makes its engines without a network object.
  h.componentMaker = [](const std::shared_ptr<ZIVMeasurement>&) {
    ZIVMeasurementComponents components;
    components.uploader = std::make_shared<ZIVMeasurementUploadComponent>();
    return components;
  };
  ASSERT_TRUE(h.Open());
  ASSERT_EQ(h.engine->context().network(), nullptr);
  h.Log("level_up");
  const std::vector<std::string> names = h.RawEventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "level_up"), names.end());
  EXPECT_FALSE(h.log().withCode(23026).empty());
  EXPECT_EQ(h.engine->context().alarm()->scheduledTimestamp(), std::nullopt);
}

// Answers every request at once: a configuration fetch with 304 (nothing changed), anything else
// with 204.
class AnsweringTransport : public ZUZOzuriviTransport {
 public:
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    const bool fetch = request.url.find("/config/app/") != std::string::npos;
    {
      std::lock_guard<std::mutex> lock(mu_);
      (fetch ? fetches_ : uploads_) += 1;
    }
    ZUZOzuriviTransportResult result;
    result.response = ZUZOzuriviHTTPResponse{fetch ? 304 : 204, request.url, {}};
    done(std::move(result));
  }
  int fetches() {
    std::lock_guard<std::mutex> lock(mu_);
    return fetches_;
  }
  int uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }

 private:
  std::mutex mu_;
  int fetches_ = 0;
  int uploads_ = 0;
};

// Counts what the upload component asks of on-device conversion measurement.
class ConversionCounts : public measurement_test::FakeAttribution {
 public:
  void checkOnDeviceConversionDependencies() override { ++checks; }
  void updateAdsOnDeviceConversionMeasurement() override { ++updates; }
  bool retrievePostponedConversionRequest() override {
    ++postponedAsked;
    return false;
  }
  std::atomic<int> checks{0};
  std::atomic<int> updates{0};
  std::atomic<int> postponedAsked{0};
};

// After a configuration fetch (a 304 too) the conversion value is brought up to date, and the
// start-up checks are not made again; after an upload that leaves nothing to send, a matching
// request that waited for the network is asked for.
TEST(MeasurementUploadComponentTest, FetchesAndUploadsReachOnDeviceConversionMeasurement) {
  measurement_test::EngineHarness h;
  auto transport = std::make_shared<AnsweringTransport>();
  h.network = std::make_shared<ZUZOzurivi>("measurement.quellmark.example", transport);
  auto attribution = std::make_shared<ConversionCounts>();
  h.componentMaker = [attribution](const std::shared_ptr<ZIVMeasurement>&) {
    ZIVMeasurementComponents components;
    components.uploader = std::make_shared<ZIVMeasurementUploadComponent>();
    components.attribution = attribution;
    return components;
  };
  ASSERT_TRUE(h.Open());
  h.SetServerSettings({});
  h.Drain();
  const int checksAtStart = attribution->checks.load();
  EXPECT_EQ(checksAtStart, 1);

  h.OnWorker([&] { h.engine->components().uploader->fetchMeasurementConfig(*h.engine); });
  h.Drain();
  ASSERT_EQ(transport->fetches(), 1);
  EXPECT_EQ(attribution->updates.load(), 1);
  EXPECT_EQ(attribution->checks.load(), checksAtStart);

  const int askedBefore = attribution->postponedAsked.load();
  h.Log("level_up");
  h.OnWorker([&] { h.engine->components().uploader->uploadData(*h.engine); });
  h.Drain();
  ASSERT_GE(transport->uploads(), 1);
  EXPECT_GT(attribution->postponedAsked.load(), askedBefore);
}

}  // namespace
