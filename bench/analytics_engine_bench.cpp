// The road of a logged event to its committed raw-event row, next to plain SQLite doing the same
// write into a table of the same layout and indexes, with the same journal mode and sync setting,
// measured in the same run:
//   - BM_LogEventToRowPaired/{disk,ram}: rounds of 200 events from the public entry
//     DEVAzodavevu::logEventWithName() through the facade and the engine's pipeline to committed
//     rows (the events the facade hands over together in one run share one transaction, as the
//     pipeline writes them), interleaved with rounds of 200 plain INSERTs, each its own
//     transaction, the order alternating; prints the median, lowest and highest of the per-round
//     ratios engine / plain, in wall time and in process CPU time (goal >= 0.85); beside them,
//     the ratios to the same 200 rows inserted in one plain transaction, which is what SQLite
//     alone costs for a run as the pipeline commits it (no goal: the engine's own work per event).
//   - BM_ReplyToCommit/{disk,ram}: 10,000 events logged at a steady pace (200 a second on disk, a
//     pace a synced commit per event can follow, and 500 a second on the RAM disk); for each,
//     the time from the public call's return (where the channel handler sends its reply to Dart)
//     to the engine having committed its row, next to the same time for a plain INSERT handed to a
//     writer thread at the same pace (goal: median under 5 ms, 99th percentile under 50 ms).
// "disk" homes live under TMPDIR (or /tmp), "ram" homes under /dev/shm. Every run uses a fresh
// home. QUELLMARK_BENCH_ROUNDS, QUELLMARK_BENCH_LATENCY_EVENTS and QUELLMARK_BENCH_PACE change the
// number of rounds (9), of paced events and their pace (events a second).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event.h"
#include "analytics/foundation/alarm.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/interface/analytics_facade.h"
#include "analytics/interface/azodavevu.h"
#include "analytics/interface/facade_link.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "bench/bench_main.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/test_home.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRoundEvents = 200;
constexpr const char* kLatencyEventName = "level_up";

int EnvironmentCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Where a medium's homes are made.
std::string MediumFolder(bool ram) {
  if (ram) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

const fnd::Dictionary& Parameters() {
  static const fnd::Dictionary parameters{{"level", 7}, {"character", "hero"}, {"score", 12.5}};
  return parameters;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

// Notes when each event of the measured name has been handled on the worker queue, which is after
// its row was committed: the engine hands a copy to the listeners right after the pipeline, and
// after the commit of the run the event was stored in.
class CommitRecorder : public ZIVAbsentMeasurementFacade {
 public:
  void notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) override {
    if (!event || event->name() != kLatencyEventName) return;
    std::lock_guard<std::mutex> lock(mu_);
    commits_.push_back(SteadyClock::now());
  }
  std::vector<SteadyClock::time_point> commits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commits_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    commits_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<SteadyClock::time_point> commits_;
};

// What the plain baseline copies of the engine's store.
struct StoreLayout {
  std::string journal = "delete";
  int64_t synchronous = 2;
  std::vector<std::string> schema;  // The raw-event table, then its indexes.
};

// The public interface over its own facade and engine, in the current home.
struct Engine {
  explicit Engine(std::shared_ptr<ZIVMeasurementFacade> facade = nullptr)
      : preferences("bench.application") {
    config = ZIVPersistedConfig::create("bench.measurement", nullptr, &preferences);
    ZIVIdentityEnvironment identityEnvironment;
    identityEnvironment.consent = &consent;
    identityEnvironment.isFromAppStore = [] { return false; };
    identity = ZIVIdentity::create(config, identityEnvironment);
    ZIVMeasurement::Environment environment;
    environment.identity = [this] { return identity; };
    environment.consent = &consent;
    environment.notificationCenter = &center;
    environment.userDefaults = &preferences;
    environment.components.facade = std::move(facade);
    auto scheduler = std::make_shared<ZIVScheduler>("bench.measurement.worker");
    auto alarm = std::make_shared<ZIVAlarm>(scheduler->workerQueue(), ZIVMeasurementTimerName);
    engine =
        ZIVMeasurement::initWithDatabaseName(ZIVMeasurementDatabaseName, config, nullptr, scheduler,
                                             alarm, kAppID, true, false, {}, nullptr, environment);
    if (!engine) return;
    ZIVAnalytics::Environment facadeEnvironment;
    facadeEnvironment.suiteName = "bench.analytics.suite";
    facadeEnvironment.consent = &consent;
    facadeEnvironment.engine = std::make_shared<ZIVMeasurementAnalyticsEngine>(engine);
    facadeEnvironment.classes = &classes;
    facadeEnvironment.notificationCenter = &center;
    facadeEnvironment.identity = [this] { return identity; };
    facadeEnvironment.identifiers = &identifiers;
    facadeEnvironment.persistedConfig = [this] { return config; };
    facadeEnvironment.paymentQueue = &paymentQueue;
    analytics = std::make_unique<ZIVAnalytics>(std::move(facadeEnvironment));
    DEVAzodavevu::Environment apiEnvironment;
    apiEnvironment.analytics = analytics.get();
    apiEnvironment.isDefaultAppConfigured = [] { return true; };
    apiEnvironment.classes = &classes;
    apiEnvironment.notificationCenter = &center;
    apiEnvironment.installationID = [](DEVInstallationIDCompletion c) {
      c(std::nullopt, std::nullopt);
    };
    apiEnvironment.setZudiroruInstallationID = [](const std::optional<std::string>&) {};
    api = std::make_unique<DEVAzodavevu>(std::move(apiEnvironment));
    analytics->startWithAppID(kAppID, "fa", {});
    Drain();
  }
  ~Engine() {
    if (engine) Drain();
    api.reset();
    analytics.reset();
    engine.reset();
    identity.reset();
    config->synchronizeToDisk();
  }
  bool ok() const { return engine && engine->database() && api; }
  // Every call made so far has passed the facade and is committed.
  void Drain() {
    if (analytics) {
      std::promise<void> done;
      analytics->queueOperationWithBlock([&done] { done.set_value(); });
      done.get_future().wait();
      analytics->queue()->sync([] {});
    }
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
  }
  // The engine's journal mode, sync setting and raw-event table with its indexes, which the plain
  // baseline copies.
  StoreLayout StoreSettings() {
    StoreLayout layout;
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      ZIVSqliteStore& store = *engine->database()->sqliteStore();
      auto journal = store.recordsForQuery("SELECT journal_mode FROM pragma_journal_mode", {});
      if (journal && !journal->empty()) {
        layout.journal = journal->front().get("journal_mode").asString();
      }
      auto synchronous = store.numberForQuery("SELECT synchronous FROM pragma_synchronous", {});
      if (synchronous) layout.synchronous = synchronous->asInt();
      auto schema = store.recordsForQuery(
          "SELECT sql FROM sqlite_master WHERE tbl_name = 'raw_events' AND sql IS NOT NULL "
          "ORDER BY type = 'index'",
          {});
      if (schema) {
        for (const auto& row : *schema) layout.schema.push_back(row.get("sql").asString());
      }
    });
    return layout;
  }

  static constexpr const char* kAppID = "1:1234:ios:abcd";

  ZIVUserDefaults preferences;
  ZIVConsentSettingsUtil consent;
  fnd::NotificationCenter center;
  std::shared_ptr<ZIVPersistedConfig> config;
  std::shared_ptr<ZIVIdentity> identity;
  std::shared_ptr<ZIVMeasurement> engine;
  ZIVRuntimeClassRegistry classes;
  ZIVIdentifiers identifiers;
  SKPaymentQueue paymentQueue;
  std::unique_ptr<ZIVAnalytics> analytics;
  std::unique_ptr<DEVAzodavevu> api;
};

// Plain SQLite: the same row into the engine's raw-event table and indexes, one transaction per
// row.
class PlainInserts {
 public:
  explicit PlainInserts(const StoreLayout& layout) {
    const std::string path = ZIVFilePathForDatabaseName("bench-baseline.sql");
    (void)fnd::CreateDirectories(std::filesystem::path(path).parent_path().string());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK || layout.schema.empty()) return;
    sqlite3_exec(db_, ("PRAGMA journal_mode=" + layout.journal).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db_, ("PRAGMA synchronous=" + std::to_string(layout.synchronous)).c_str(), nullptr,
                 nullptr, nullptr);
    for (const std::string& sql : layout.schema) {
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
    }
    auto event = ZIVEvent::initWithOrigin("app", true, "level_up", 1700000000.0, 0, Parameters());
    auto proto = event->protoEvent();
    NANOClearField(proto.get(), APMPBEvent::kName);
    data_ = proto->protoBuffer().value_or(fnd::Data{});
    sqlite3_prepare_v2(db_,
                       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                       "is_realtime) VALUES (?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
  }
  ~PlainInserts() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool ok() const { return insert_ != nullptr; }
  bool Insert(int i) {
    sqlite3_bind_text(insert_, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_, 2, 1700000000.0 + i);
    sqlite3_bind_int64(insert_, 3, 12345);
    sqlite3_bind_blob(insert_, 4, data_.data(), static_cast<int>(data_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, 0);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }
  // `count` rows in one transaction.
  bool InsertInOneTransaction(int first, int count) {
    bool done = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; done && i < count; ++i) done = Insert(first + i);
    return sqlite3_exec(db_, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  fnd::Data data_;
};

// One side of a round: wall and process CPU seconds.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <typename Work>
Timing Time(Work work) {
  const auto start = SteadyClock::now();
  const double cpu = ProcessCpuSeconds();
  work();
  return Timing{Seconds(start), ProcessCpuSeconds() - cpu};
}

std::vector<std::string>& Summary() {
  static std::vector<std::string> lines;
  return lines;
}

// Adds "min / median / max" of the per-round ratios to the summary printed at the end.
void AddRatios(const char* label, const std::vector<double>& ratios,
               const char* baseline = "plain SQLite") {
  if (ratios.empty()) return;
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  char line[200];
  std::snprintf(line, sizeof line,
                "  %-4s engine / %s: %.2f / %.2f / %.2f (min / median / max of %zu rounds)", label,
                baseline, sorted.front(), Percentile(sorted, 0.5), sorted.back(), sorted.size());
  Summary().push_back(line);
}

void BM_LogEventToRowPaired(benchmark::State& state) {
  const bool ram = state.range(0) != 0;
  const int rounds = EnvironmentCount("QUELLMARK_BENCH_ROUNDS", 9);
  for (auto _ : state) {
    fnd::ScopedTestHome home(MediumFolder(ram));
    Engine e;
    if (!e.ok()) {
      state.SkipWithError("the engine did not start");
      return;
    }
    const StoreLayout layout = e.StoreSettings();
    PlainInserts plain(layout);
    if (!plain.ok()) {
      state.SkipWithError("could not open the baseline database");
      return;
    }
    std::vector<double> wallRatios, cpuRatios, batchedWallRatios, batchedCpuRatios;
    int row = 0;
    for (int r = 0; r < rounds; ++r) {
      auto engineRound = [&] {
        return Time([&] {
          for (int i = 0; i < kRoundEvents; ++i) e.api->logEventWithName("level_up", Parameters());
          e.Drain();
        });
      };
      auto plainRound = [&] {
        return Time([&] {
          for (int i = 0; i < kRoundEvents; ++i) (void)plain.Insert(row++);
        });
      };
      // The same rows in one transaction: what SQLite alone costs for a run as the pipeline
      // commits it, so that the engine's own work per event shows.
      auto batchedRound = [&] {
        return Time([&] {
          (void)plain.InsertInOneTransaction(row, kRoundEvents);
          row += kRoundEvents;
        });
      };
      // The order alternates, so that neither side always runs on a warmer cache.
      Timing engine, base, batched;
      if (r % 2 == 0) {
        engine = engineRound();
        base = plainRound();
        batched = batchedRound();
      } else {
        batched = batchedRound();
        base = plainRound();
        engine = engineRound();
      }
      wallRatios.push_back(base.wall / engine.wall);
      batchedWallRatios.push_back(batched.wall / engine.wall);
      if (engine.cpu > 0) {
        cpuRatios.push_back(base.cpu / engine.cpu);
        batchedCpuRatios.push_back(batched.cpu / engine.cpu);
      }
    }
    const double wall = Percentile(wallRatios, 0.5);
    state.counters["wall_ratio"] = wall;
    state.counters["cpu_ratio"] = Percentile(cpuRatios, 0.5);
    char line[160];
    std::snprintf(line, sizeof line,
                  "logEvent to a committed row, %s (journal_mode=%s synchronous=%lld), goal >= "
                  "0.85:",
                  ram ? "RAM disk" : "disk", layout.journal.c_str(),
                  static_cast<long long>(layout.synchronous));
    Summary().push_back(line);
    AddRatios("wall", wallRatios);
    AddRatios("cpu", cpuRatios);
    AddRatios("wall", batchedWallRatios, "the same rows in one plain transaction (no goal)");
    AddRatios("cpu", batchedCpuRatios, "the same rows in one plain transaction (no goal)");
  }
}
BENCHMARK(BM_LogEventToRowPaired)
    ->ArgName("ram")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Hands rows to a writer thread that inserts each as it comes; answers, per row, the time from
// the hand-over to its commit.
std::vector<double> PlainReplyToCommit(PlainInserts& plain, int count, double interval) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, SteadyClock::time_point>> waiting;
  bool finished = false;
  std::vector<double> latencies;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return finished || !waiting.empty(); });
      if (waiting.empty()) return;
      auto [i, handed] = waiting.front();
      waiting.pop_front();
      lock.unlock();
      (void)plain.Insert(i);
      latencies.push_back(Seconds(handed));
    }
  });
  const auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(i * interval));
    {
      std::lock_guard<std::mutex> lock(mu);
      waiting.emplace_back(i, SteadyClock::now());
    }
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_one();
  writer.join();
  return latencies;
}

void BM_ReplyToCommit(benchmark::State& state) {
  const bool ram = state.range(0) != 0;
  const int count = EnvironmentCount("QUELLMARK_BENCH_LATENCY_EVENTS", 10000);
  const int pace = EnvironmentCount("QUELLMARK_BENCH_PACE", ram ? 500 : 200);
  const double interval = 1.0 / pace;
  for (auto _ : state) {
    fnd::ScopedTestHome home(MediumFolder(ram));
    auto recorder = std::make_shared<CommitRecorder>();
    Engine e(recorder);
    if (!e.ok()) {
      state.SkipWithError("the engine did not start");
      return;
    }
    const StoreLayout layout = e.StoreSettings();
    // The engine's start-up events are behind us; only the paced events count.
    recorder->clear();
    std::vector<SteadyClock::time_point> replies;
    replies.reserve(count);
    const auto start = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(i * interval));
      e.api->logEventWithName(kLatencyEventName, Parameters());
      replies.push_back(SteadyClock::now());  // The channel handler replies here.
    }
    e.Drain();
    const std::vector<SteadyClock::time_point> commits = recorder->commits();
    if (commits.size() != replies.size()) {
      state.SkipWithError("not every event was committed");
      return;
    }
    std::vector<double> latencies;
    for (size_t i = 0; i < replies.size(); ++i) {
      latencies.push_back(std::chrono::duration<double>(commits[i] - replies[i]).count());
    }
    PlainInserts plain(layout);
    std::vector<double> baseline = PlainReplyToCommit(plain, count, interval);
    const double median = Percentile(latencies, 0.5) * 1e3;
    const double p99 = Percentile(latencies, 0.99) * 1e3;
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    char line[240];
    std::snprintf(line, sizeof line,
                  "reply to committed row, %s, %d events at %d/s: median %.2f ms, p99 %.2f ms "
                  "(goal < 5 / < 50); plain INSERT via a writer thread: median %.2f ms, p99 %.2f "
                  "ms",
                  ram ? "RAM disk" : "disk", count, pace, median, p99,
                  Percentile(baseline, 0.5) * 1e3, Percentile(baseline, 0.99) * 1e3);
    Summary().push_back(line);
  }
}
BENCHMARK(BM_ReplyToCommit)
    ->ArgName("ram")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(&argc, argv)) return 1;
  for (const std::string& line : Summary()) std::printf("%s\n", line.c_str());
  return 0;
}
