// A failing disk on the whole road: 50 events are logged through the engine, bundled and
// uploaded, while one file write, sync or read of the database fails. Every one of them, in turn,
// is the one that fails. Afterwards every event is stored once or delivered once (the one batch
// in flight when the failure struck may be delivered twice), the file passes its integrity check
// and the next event is stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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
    pending_.push_back({std::move(request), std::move(done)});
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

}  // namespace
