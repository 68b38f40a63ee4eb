// A failing disk on the whole road: 50 events are logged through the engine, bundled and
// uploaded, while one file write, sync or read of the database fails. Every one of them, in turn,
// is the one that fails. Afterwards every event is stored once or delivered once (the one batch
// in flight when the failure struck may be delivered twice), the file passes its integrity check
// and the next event is stored. A process killed at any write of the road, and the next launch
// killed again, likewise send no event again but those of the batch in flight at a kill.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/engine/upload/measurement_upload.h"
#include "analytics/engine/upload/uploader.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/sqlite_fault_injection.h"
#include "platform/security/gzip.h"
#include "platform/vendor/utilities/network.h"

namespace {

using measurement_test::EngineHarness;
using measurement_test::IncomingEvent;
using Call = ZIVSqliteFaultInjection::Call;

constexpr int kEvents = 50;

// Keeps every request until the test answers them all: uploads with 204, fetches with 304.
class AnsweringTransport : public ZUZOzuriviTransport {
 public:
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (request.method == "POST") ++received_;
    pending_.push_back({std::move(request), std::move(done)});
  }
  // Uploads that have reached the server so far (answered or not).
  size_t received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Answers what is pending; answers whether there was anything.
  bool answerAll() {
    std::deque<std::pair<ZUZOzuriviRequest, Done>> answering;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answering.swap(pending_);
    }
    for (auto& [request, done] : answering) {
      const bool upload = request.method == "POST";
      if (upload) {
        std::lock_guard<std::mutex> lock(mu_);
        uploads_.push_back(request.body);
      }
      ZUZOzuriviTransportResult result;
      result.response = ZUZOzuriviHTTPResponse{upload ? 204 : 304, request.url, {}};
      done(std::move(result));
    }
    return !answering.empty();
  }
  // The "i" of every "road" event of run `run` delivered, batch by batch; forgets the uploads.
  std::vector<std::vector<int64_t>> takeDelivered(int64_t run) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::vector<int64_t>> batches;
    for (const fnd::Data& body : uploads_) {
      std::vector<int64_t>& counts = batches.emplace_back();
      fnd::Data inflated;
      EXPECT_TRUE(security::Gunzip(body, 1 << 24, &inflated));
      auto batch = APMPBMeasurementBatch::initWithBuffer(inflated);
      auto bundles = NANOGetArray(batch.get(), APMPBMeasurementBatch::kBundles,
                                  &APMPBMeasurementBundle::messageClass());
      for (const fnd::Value& item : bundles.value_or(fnd::Array())) {
        auto bundle = item.recordAs<APMPBMeasurementBundle>();
        auto events = NANOGetArray(bundle.get(), APMPBMeasurementBundle::kEvents,
                                   &APMPBEvent::messageClass());
        for (const fnd::Value& eventItem : events.value_or(fnd::Array())) {
          auto event = eventItem.recordAs<APMPBEvent>();
          if (NANOGetString(event.get(), APMPBEvent::kName).value_or("") != "road") continue;
          std::map<std::string, int64_t> values;
          auto params =
              NANOGetArray(event.get(), APMPBEvent::kParams, &APMPBEventParam::messageClass());
          for (const fnd::Value& paramItem : params.value_or(fnd::Array())) {
            auto param = paramItem.recordAs<APMPBEventParam>();
            values[NANOGetString(param.get(), APMPBEventParam::kName).value_or("")] =
                NANOGetInt64(param.get(), APMPBEventParam::kIntValue);
          }
          if (values["run"] == run) counts.push_back(values["i"]);
        }
      }
    }
    uploads_.clear();
    return batches;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<ZUZOzuriviRequest, Done>> pending_;
  std::vector<fnd::Data> uploads_;
  size_t received_ = 0;
};

// One engine with the upload component over a transport of the test's.
struct Road {
  Road() {
    transport = std::make_shared<AnsweringTransport>();
    harness.network = std::make_shared<ZUZOzurivi>("measurement.quellmark.example", transport);
    harness.componentMaker = [](const std::shared_ptr<ZIVMeasurement>&) {
      ZIVMeasurementComponents components;
      components.uploader = std::make_shared<ZIVMeasurementUploadComponent>();
      return components;
    };
  }
  bool Open() {
    if (!harness.Open()) return false;
    harness.SetServerSettings({});
    return true;
  }
  void Log(int64_t run, int i) {
    harness.engine->logEventWithOrigin(
        IncomingEvent("app", true, "road", {{"run", fnd::Value::Int64(run)}, {"i", fnd::Value(i)}},
                      harness.Now()));
  }
  void Upload() {
    harness.engine->scheduler()->scheduleOnWorkerQueueBlockID("test.upload", [this] {
      harness.engine->components().uploader->uploadData(*harness.engine);
    });
    harness.Drain();
    while (transport->answerAll()) harness.Drain();
  }
  // How often each "i" of run `run` is stored.
  std::map<int64_t, int> stored(int64_t run) {
    std::map<int64_t, int> counts;
    for (const auto& raw : harness.RawEvents()) {
      const ZIVEvent& event = *raw->rawEvent();
      if (event.name() != "road" || measurement_test::IntParameter(event, "run") != run) continue;
      ++counts[measurement_test::IntParameter(event, "i").value_or(-1)];
    }
    return counts;
  }
  // Later attempts: the held events' retry, and the next uploads.
  void Recover() {
    harness.clock().advance(ZIVMeasurementHeldEventsRetryInterval);
    harness.Drain();
    for (int attempt = 0; attempt < 3; ++attempt) {
      harness.clock().advance(3600);
      Upload();
    }
  }

  EngineHarness harness;
  std::shared_ptr<AnsweringTransport> transport;
};

// Logs the 50 events of run `run` and bundles and uploads them (the road under test).
void Travel(Road& road, int64_t run) {
  for (int i = 0; i < kEvents; ++i) road.Log(run, i);
  road.harness.Drain();
  road.Upload();
}

// The database file and its side files, as a process killed at this moment leaves them.
constexpr const char* kSideSuffixes[] = {"", "-journal", "-wal", "-shm"};
void CopyDatabaseFiles(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* suffix : kSideSuffixes) {
    std::error_code ec;
    fs::remove(to + suffix, ec);
    if (fs::exists(from + suffix, ec)) fs::copy_file(from + suffix, to + suffix, ec);
    EXPECT_FALSE(ec) << from + suffix << ": " << ec.message();
  }
}

std::string IntegrityCheck(EngineHarness& harness) {
  std::string result = "<failed>";
  harness.OnWorker([&] {
    auto rows = harness.engine->database()->sqliteStore()->recordsForQuery(
        "SELECT integrity_check AS v FROM pragma_integrity_check", {});
    if (rows && !rows->empty()) result = rows->front().get("v").asString();
  });
  return result;
}

TEST(RoadFaultTest, AnyOneFailedWriteSyncOrReadLosesNoEventAndDuplicatesAtMostOneBatch) {
  struct Kind {
    Call call;
    int code;
    const char* name;
  };
  const Kind kinds[] = {{Call::kWrite, SQLITE_FULL, "write"},
                        {Call::kSync, SQLITE_IOERR, "sync"},
                        {Call::kRead, SQLITE_IOERR, "read"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // One engine for all the runs of a kind; each run starts with nothing stored or queued.
    ZIVSqliteFaultInjection faults;
    faults.setSyncsReachDisk(false);
    Road road;
    ASSERT_TRUE(road.Open());
    // A dry run counts the calls the road makes.
    faults.clear();
    Travel(road, 0);
    const int64_t calls = faults.count(kind.call);
    ASSERT_GT(calls, 0);
    size_t count = 0;
    for (const auto& batch : road.transport->takeDelivered(0)) count += batch.size();
    ASSERT_EQ(count, static_cast<size_t>(kEvents));
    int fired = 0;
    for (int64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
      faults.failNth(kind.call, n, kind.code);
      Travel(road, n);
      const bool failed = faults.fired();
      faults.clear();
      road.Recover();
      if (failed) ++fired;

      const std::vector<std::vector<int64_t>> batches = road.transport->takeDelivered(n);
      std::map<int64_t, int> copies = road.stored(n);
      for (const auto& batch : batches) {
        for (int64_t i : batch) ++copies[i];
      }
      std::set<int64_t> twice;
      for (int i = 0; i < kEvents; ++i) {
        EXPECT_GE(copies[i], 1) << "event " << i << " was lost";
        EXPECT_LE(copies[i], 2) << "event " << i;
        if (copies[i] == 2) twice.insert(i);
      }
      // Only the batch in flight when the failure struck may travel (or stay) twice: every event
      // held twice belongs to one delivered batch.
      if (!twice.empty()) {
        bool inOneBatch = false;
        for (const auto& batch : batches) {
          const std::set<int64_t> members(batch.begin(), batch.end());
          inOneBatch = inOneBatch ||
                       std::includes(members.begin(), members.end(), twice.begin(), twice.end());
        }
        EXPECT_TRUE(inOneBatch) << twice.size() << " events twice, not of one batch";
      }
      EXPECT_EQ(IntegrityCheck(road.harness), "ok");
      // The next event is stored; an upload then leaves nothing behind for the next run.
      road.harness.Log("next");
      const std::vector<std::string> names = road.harness.RawEventNames();
      EXPECT_NE(std::find(names.begin(), names.end(), "next"), names.end());
      road.Upload();
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(fired, 0);
  }
}

// A process killed for real: the files stay as they are at that moment, and what the server had
// received stays received. Every write of the road (logging, bundling, the upload and the
// deletion of what was sent) is, in turn, the moment of the kill; the next launch (a new engine
// over the files the kill left) is itself killed at one of its writes (a different one for each
// first kill), and the launch after it sends what is left. Only the last batch that reached the
// server before a kill may arrive once more (it may have been in flight); every other event
// arrives once. A kill after every event was stored loses none of them.
TEST(RoadFaultTest, AKillAtAnyWriteSendsAgainAtMostTheBatchInFlight) {
  constexpr int kRoadEvents = 12;
  ZIVSqliteFaultInjection faults;
  faults.setSyncsReachDisk(false);
  Road road;
  ASSERT_TRUE(road.Open());
  const std::string path = road.harness.engine->database()->sqliteStore()->databasePath();
  const std::string saved = path + ".killed";
  // Kills the process before its `n`th write from now while `life` runs; true when it died. Then
  // *sent holds the uploads of run `run` that reached the server before the kill (all of them
  // when it lived), and the next launch starts over the files the kill left.
  auto liveAndMaybeDie = [&](int64_t run, int64_t n, const std::function<void()>& life,
                             std::vector<std::vector<int64_t>>* sent) {
    faults.clear();
    bool killed = false;
    size_t receivedAtKill = 0;
    const size_t receivedBefore = road.transport->received();
    faults.beforeNthWrite(n, [&] {
      CopyDatabaseFiles(path, saved);
      receivedAtKill = road.transport->received() - receivedBefore;
      killed = true;
    });
    life();
    faults.beforeNthWrite(0, nullptr);
    *sent = road.transport->takeDelivered(run);
    if (!killed) return false;
    sent->resize(std::min(sent->size(), receivedAtKill));
    road.harness.Close();
    CopyDatabaseFiles(saved, path);
    EXPECT_TRUE(road.Open());
    return true;
  };

  faults.clear();
  for (int i = 0; i < kRoadEvents; ++i) road.Log(0, i);
  road.harness.Drain();
  const int64_t logWrites = faults.count(Call::kWrite);
  road.Upload();
  const int64_t writes = faults.count(Call::kWrite);
  ASSERT_GT(logWrites, 0);
  (void)road.transport->takeDelivered(0);
  int kills = 0;
  for (int64_t n = 1; n <= writes; ++n) {
    const int64_t second = 1 + (n * 7) % 41;
    SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes) +
                 ", then before write " + std::to_string(second) + " of the next launch");
    std::vector<std::vector<int64_t>> first;
    std::vector<std::vector<int64_t>> next;
    std::vector<std::vector<int64_t>> last;
    const bool died = liveAndMaybeDie(
        n, n,
        [&] {
          for (int i = 0; i < kRoadEvents; ++i) road.Log(n, i);
          road.harness.Drain();
          road.Upload();
        },
        &first);
    if (!died) continue;  // This run made fewer writes.
    ++kills;
    if (liveAndMaybeDie(
            n, second, [&] { road.Recover(); }, &next))
      road.Recover();
    last = road.transport->takeDelivered(n);

    std::map<int64_t, int> copies = road.stored(n);
    std::map<int64_t, int> allowed;
    for (const auto* sent : {&first, &next, &last}) {
      for (const auto& batch : *sent) {
        for (int64_t i : batch) ++copies[i];
      }
    }
    for (const auto* sent : {&first, &next}) {
      if (sent->empty()) continue;
      for (int64_t i : sent->back()) ++allowed[i];
    }
    for (int i = 0; i < kRoadEvents; ++i) {
      if (n > logWrites) {
        EXPECT_GE(copies[i], 1) << "event " << i << " was lost";
      }
      EXPECT_LE(copies[i], 1 + allowed[i]) << "event " << i << " arrived more often than the "
                                           << "batches in flight at the kills can explain";
    }
    EXPECT_EQ(IntegrityCheck(road.harness), "ok");
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 0);
}

}  // namespace
