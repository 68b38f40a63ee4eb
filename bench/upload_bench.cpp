// Upload throughput: the project's bundling and upload next to the same work written plainly,
// in interleaved rounds at 10,000, 100,000 and 1,000,000 stored raw events (10 parameters each).
//   BM_Bundling/N      the bundler's passes over the oldest 100,000 stored events (all of them
//                      at 10,000) on a queue of its own, then the uploader's attempts on its
//                      worker queue (read the queue back, stamp, encode the batch, gzip it as the
//                      network object does, delete the answered bundles) with a transport that
//                      answers every upload at once, until the queue is empty;
//   BM_PlainBundling/N the same work through plain SQLite and zlib in the same home: select the
//                      rows, splice the stored bytes into bundles with the same limits, gzip level
//                      1, insert into the queue, delete the rows, one transaction per bundle; then
//                      read the queue back, inflate each bundle, join them into batches with the
//                      same limits, gzip each batch at zlib's default level, delete the rows.
// The program prints, for each size, the median (and range) over the rounds of each round's
// ratio project / plain, in wall-clock time (which holds the disk syncs of one committed
// transaction per bundle) and in CPU time of the threads that do the work (the figure that
// compares across machines and loads). Beside them:
//   BM_PlainNanopbEncode / BM_OurEncode  100,000 events encoded from memory with plain nanopb code
//                      generated from the same .proto files, and with this project's encoder;
//   BM_DrainToCollector bundling and uploading 100,000 events to the loopback collector (no
//                      baseline: it measures the whole road, network included).
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/upload/bundler.h"
#include "analytics/engine/upload/uploader.h"
#include "analytics/event_model/event.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "analytics/storage/sqlite_store.h"
#include "bench/bench_main.h"
#include "bench/bench_ratio.h"
#include "measurement.pb.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/test_home.h"
#include "platform/vendor/utilities/network.h"
#include "tools/collector/collector.h"

namespace {

// Events encoded from memory, and drained to the collector.
constexpr int kEvents = 100000;
// Events bundled per measurement (all of them when fewer are stored).
constexpr int64_t kBundled = 100000;
// Events stored through the engine's own insert; larger stores repeat these rows.
constexpr int64_t kInserted = 100000;
constexpr int64_t kSizes[] = {10000, 100000, 1000000};
constexpr int kRounds = 3;
constexpr const char* kAppID = "1:111:macos:aaa";

double g_plainRate = 0;
double g_plainCpuRate = 0;
double g_oursRate = 0;
double g_oursCpuRate = 0;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Store {
  Store() {
    persisted = ZIVPersistedConfig::create("com.rivado.measurement.bench");
    database = ZIVDatabase::initWithDatabaseName(ZIVDatabaseFileName, persisted);
    auto config = APMPBMeasurementConfig::initWithBuffer(nullptr);
    NANOSetString(config.get(), APMPBMeasurementConfig::kAppId, kAppID);
    // The engine stores a configuration off the main thread (it logs when it is not).
    std::thread([&] {
      settings = ZIVRemoteConfig::initWithAppID(kAppID, database, config, persisted, nullptr);
    }).join();
  }
  ~Store() {
    // The settings hold the database too: release both before the file goes.
    settings.reset();
    database.reset();
    std::remove(ZIVFilePathForDatabaseName(ZIVDatabaseFileName).c_str());
  }
  // `count` events a tenth of a second apart, ending now; the first kInserted through the
  // engine's insert, the rest copies of those rows with later times. The events inserted are
  // kept in *events when it is given.
  bool Fill(int64_t count, std::vector<std::shared_ptr<ZIVEvent>>* events = nullptr) {
    auto metadata = APMPBMeasurementBundle::initWithBuffer(nullptr);
    NANOSetString(metadata.get(), APMPBMeasurementBundle::kAppId, kAppID);
    NANOSetString(metadata.get(), APMPBMeasurementBundle::kConsentSignals, "G111");
    (void)database->insertIfNotExistsRawEventMetadata(*metadata);
    const int64_t fingerprint = static_cast<int64_t>(ziv_64LSBMD5(*metadata->protoBuffer()));
    const double start = dispatch::Clock::real()->wallTime() - static_cast<double>(count) / 10.0;
    const int64_t inserted = std::min(count, kInserted);
    bool ok = database->performTransaction([&] {
      for (int64_t e = 0; e < inserted; ++e) {
        fnd::Dictionary parameters;
        for (int64_t p = 0; p < 10; ++p) {
          const std::string name = "param_" + std::to_string(p);
          if (p % 2 == 0) {
            parameters.set(fnd::Value(name), fnd::Value("value " + std::to_string(e + p)));
          } else {
            parameters.set(fnd::Value(name), fnd::Value::Int64(e * 10 + p));
          }
        }
        auto event = ZIVEvent::initWithOrigin("app", false, "screen_view_" + std::to_string(e % 17),
                                              start + static_cast<double>(e) / 10.0, 0, parameters);
        if (events) events->push_back(event);
        if (!database->insertRawEvent(event, fingerprint, false)) return false;
      }
      return true;
    });
    for (int64_t copied = inserted; ok && copied < count; copied += inserted) {
      ok = database->sqliteStore()->executeSQL(
          "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
          "SELECT name, timestamp + ?, metadata_fingerprint, data, is_realtime FROM raw_events "
          "WHERE rowid <= ? ORDER BY rowid",
          {fnd::Value(static_cast<double>(copied) / 10.0),
           fnd::Value::Int64(std::min(inserted, count - copied))});
    }
    return ok;
  }
  std::shared_ptr<ZIVBundler> Bundler() {
    ZIVBundlerEnvironment environment;
    environment.database = database;
    environment.settings = settings;
    environment.persistedConfig = persisted;
    environment.consent = &consent;
    environment.appID = [] { return std::string(kAppID); };
    return std::make_shared<ZIVBundler>(environment);
  }
  // The smallest raw event row id, or 0 when there is none.
  int64_t FirstRawRowID() {
    auto first = database->sqliteStore()->numberForQuery("SELECT min(rowid) FROM raw_events", {});
    return first ? first->asInt(0) : 0;
  }

  ZIVConsentSettingsUtil consent;
  std::shared_ptr<ZIVPersistedConfig> persisted;
  std::shared_ptr<ZIVDatabase> database;
  std::shared_ptr<ZIVRemoteConfig> settings;
};

// Runs `block` on `queue` and waits for it: the engine's work runs off the main thread, where a
// sync would run it.
void RunOn(dispatch::Queue& queue, const std::function<void()>& block) {
  dispatch::Semaphore done(0, dispatch::Clock::real());
  queue.async([&] {
    block();
    done.signal();
  });
  (void)done.wait();
}

// Waits until the uploader, whose successes with data left start the next attempt at once on
// `queue`, has nothing pending and `drained` answers true on the queue.
void WaitUntil(dispatch::Queue& queue, ZIVUploader& uploader,
               const std::function<bool()>& drained) {
  for (;;) {
    bool done = false;
    RunOn(queue, [&] { done = !uploader.isNetworkRequestPending() && drained(); });
    if (done) return;
    dispatch::Semaphore pause(0, dispatch::Clock::real());
    (void)pause.wait(0.002);
  }
}

// ---- Encoding from memory.

void BM_PlainNanopbEncode(benchmark::State& state) {
  fnd::ScopedTestHome home;
  std::vector<std::shared_ptr<ZIVEvent>> events;
  {
    Store store;
    if (!store.Fill(kEvents, &events)) {
      state.SkipWithError("could not store the events");
      return;
    }
  }
  // Plain structs filled from each event's encoding, untimed.
  std::vector<plainpb_Event> messages(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    messages[i] = plainpb_Event_init_zero;
    std::optional<fnd::Data> bytes = events[i]->protoEvent()->protoBuffer();
    pb_istream_t input =
        pb_istream_from_buffer(bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
    if (!bytes || !pb_decode(&input, plainpb_Event_fields, &messages[i])) {
      state.SkipWithError("plain decode failed");
      return;
    }
  }
  size_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::ThreadCpuSeconds();
    bytes = 0;
    bool ok = true;
    for (const plainpb_Event& message : messages) {
      size_t size = 0;
      if (!pb_get_encoded_size(&size, plainpb_Event_fields, &message)) ok = false;
      fnd::Data buffer(size);
      pb_ostream_t output = pb_ostream_from_buffer(buffer.data(), buffer.size());
      if (!pb_encode(&output, plainpb_Event_fields, &message)) ok = false;
      benchmark::DoNotOptimize(buffer.data());
      bytes += output.bytes_written;
    }
    benchmark::DoNotOptimize(bytes);
    cpu += bench::ThreadCpuSeconds() - cpuStart;
    seconds += Seconds(start);
    if (!ok) {
      state.SkipWithError("plain encode failed");
      break;
    }
  }
  for (plainpb_Event& message : messages) pb_release(plainpb_Event_fields, &message);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  // The rate itself: the counter above holds only the event count until the run ends.
  g_plainRate = static_cast<double>(state.iterations()) * kEvents / seconds;
  g_plainCpuRate = static_cast<double>(state.iterations()) * kEvents / cpu;
}

void BM_OurEncode(benchmark::State& state) {
  fnd::ScopedTestHome home;
  std::vector<std::shared_ptr<ZIVEvent>> events;
  {
    Store store;
    if (!store.Fill(kEvents, &events)) {
      state.SkipWithError("could not store the events");
      return;
    }
  }
  std::vector<std::shared_ptr<APMPBEvent>> messages;
  for (const auto& event : events) messages.push_back(event->protoEvent());
  size_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::ThreadCpuSeconds();
    bytes = 0;
    for (const auto& message : messages) bytes += message->protoBuffer()->size();
    benchmark::DoNotOptimize(bytes);
    cpu += bench::ThreadCpuSeconds() - cpuStart;
    seconds += Seconds(start);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  g_oursRate = static_cast<double>(state.iterations()) * kEvents / seconds;
  g_oursCpuRate = static_cast<double>(state.iterations()) * kEvents / cpu;
}

// ---- Bundling and upload.

// Answers every upload with 204 at once, on the calling thread, and counts what it was sent.
class AnsweringTransport : public ZUZOzuriviTransport {
 public:
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    if (request.method == "POST") {
      ++uploads;
      compressed += static_cast<int64_t>(request.body.size());
    } else {
      ++fetches;
    }
    ZUZOzuriviTransportResult result;
    // A fetch answers "not modified": the stored configuration stays.
    result.response = ZUZOzuriviHTTPResponse{request.method == "POST" ? 204 : 304, request.url, {}};
    done(std::move(result));
  }

  std::atomic<int64_t> uploads{0};
  std::atomic<int64_t> fetches{0};
  std::atomic<int64_t> compressed{0};
};

// What one run measured: wall and CPU seconds of bundling and of the upload, and the events.
struct Measured {
  double bundlingSeconds = 0;
  double bundlingCpu = 0;
  double uploadSeconds = 0;
  double uploadCpu = 0;
  int64_t events = 0;
};

// Rates by name ("bundling wall", ...), with the size and the round: the main pairs them.
std::map<std::string, Measured>& Results() {
  static std::map<std::string, Measured> results;
  return results;
}

std::string ResultName(const char* who, int64_t size, int round) {
  return std::string(who) + "/" + std::to_string(size) + "/" + std::to_string(round);
}

void Report(benchmark::State& state, const char* who, int64_t size, int round,
            const Measured& measured, int64_t bundles, int64_t batches, int64_t gzipBytes) {
  state.counters["events"] = static_cast<double>(measured.events);
  state.counters["bundles"] = static_cast<double>(bundles);
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["gzip_bytes"] = static_cast<double>(gzipBytes);
  state.counters["bundling_ev/s"] = static_cast<double>(measured.events) / measured.bundlingSeconds;
  state.counters["bundling_cpu_ev/s"] = static_cast<double>(measured.events) / measured.bundlingCpu;
  state.counters["upload_cpu_ev/s"] = static_cast<double>(measured.events) / measured.uploadCpu;
  Results()[ResultName(who, size, round)] = measured;
}

void Bundling(benchmark::State& state, int64_t size, int round) {
  fnd::ScopedTestHome home;
  // Bundling and upload each run on a worker queue of their own (one queue in the engine), so
  // that each thread's CPU time is one half's.
  auto bundlerQueue = dispatch::Queue::create("bench.bundler", dispatch::Qos::kUtility);
  auto queue = dispatch::Queue::create("bench.worker", dispatch::Qos::kUtility);
  auto transport = std::make_shared<AnsweringTransport>();
  Measured measured;
  int64_t bundles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    if (!store.Fill(size)) {
      state.SkipWithError("could not store the events");
      return;
    }
    const int64_t last = std::min(size, kBundled);
    auto bundler = store.Bundler();
    ZIVUploaderEnvironment environment;
    environment.database = store.database;
    environment.settings = store.settings;
    environment.persistedConfig = store.persisted;
    environment.network = std::make_shared<ZUZOzurivi>("measurement.quellmark.example", transport);
    environment.workerQueue = queue;
    environment.consent = &store.consent;
    environment.appID = [] { return std::string(kAppID); };
    // No bundler: bundling is timed on its own below, the upload takes only queued bundles.
    std::shared_ptr<ZIVUploader> uploader;
    RunOn(*queue, [&] { uploader = ZIVUploader::create(environment); });
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    RunOn(*bundlerQueue, [&] {
      const double cpuStart = bench::ThreadCpuSeconds();
      // Until the oldest `last` rows are gone: one cheap query between passes.
      while (bundler->bundleRawEvents()) {
        ++bundles;
        const int64_t first = store.FirstRawRowID();
        if (first == 0 || first > last) break;
      }
      measured.bundlingCpu += bench::ThreadCpuSeconds() - cpuStart;
    });
    measured.bundlingSeconds += Seconds(start);
    measured.events += last;
    // Each answered upload with data left starts the next attempt at once, on the queue; the
    // queue's thread is busy with nothing else, so its CPU time is the upload's.
    start = std::chrono::steady_clock::now();
    double uploadStart = 0;
    RunOn(*queue, [&] {
      uploadStart = bench::ThreadCpuSeconds();
      uploader->uploadData();
    });
    WaitUntil(*queue, *uploader,
              [&] { return store.database->isQueuedBundleTableEmpty().value_or(true); });
    RunOn(*queue, [&] { measured.uploadCpu += bench::ThreadCpuSeconds() - uploadStart; });
    measured.uploadSeconds += Seconds(start);
    state.PauseTiming();
    RunOn(*queue, [&] { uploader.reset(); });
    state.ResumeTiming();
  }
  Report(state, "project", size, round, measured, bundles, transport->uploads.load(),
         transport->compressed.load());
}

// ---- The plain version of the same work.

void AppendVarint(fnd::Data& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// `data` as one gzip member at `level`; empty on failure.
fnd::Data PlainGzip(const fnd::Data& data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  fnd::Data out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : fnd::Data();
}

// A gzip stream inflated; false on failure.
bool PlainGunzip(const void* data, size_t size, fnd::Data* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  out->resize(std::max<size_t>(size * 4, 256));
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(size);
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out->size()) out->resize(out->size() * 2);
    z.next_out = out->data() + z.total_out;
    z.avail_out = static_cast<uInt>(out->size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  out->resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

// The connection and statements of the plain version.
class Plain {
 public:
  Plain(const std::string& path, const std::string& journal, int64_t synchronous) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_exec(db_, ("PRAGMA journal_mode=" + journal).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db_, ("PRAGMA synchronous=" + std::to_string(synchronous)).c_str(), nullptr,
                 nullptr, nullptr);
    ok_ = Prepare(&next_, "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events") &&
          Prepare(&metadata_,
                  "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?") &&
          Prepare(&rows_,
                  "SELECT rowid, name, timestamp, data FROM raw_events WHERE "
                  "metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?") &&
          Prepare(&insert_,
                  "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
                  "VALUES (?, ?, 0, 0)") &&
          Prepare(&deleteRows_, "DELETE FROM raw_events WHERE rowid <= ?") &&
          Prepare(&queued_, "SELECT rowid, data FROM queue ORDER BY rowid ASC LIMIT ?") &&
          Prepare(&deleteQueued_, "DELETE FROM queue WHERE rowid = ?");
  }
  ~Plain() {
    for (sqlite3_stmt* statement :
         {next_, metadata_, rows_, insert_, deleteRows_, queued_, deleteQueued_}) {
      sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // One bundle in one transaction: answers the row id it consumed up to, 0 when there were no
  // rows, -1 on failure.
  int64_t BundleOnce() {
    if (!Exec("BEGIN EXCLUSIVE TRANSACTION")) return -1;
    const int64_t last = BundleInTransaction();
    if (last < 0) {
      Exec("ROLLBACK");
      return -1;
    }
    return Exec("COMMIT") ? last : -1;
  }

  // One batch: answers the number of bundles sent, 0 when the queue is empty, -1 on failure.
  // *gzipBytes grows by the size of the compressed batch.
  int64_t UploadOnce(int64_t* gzipBytes) {
    sqlite3_bind_int64(queued_, 1, kMaxBundles);
    std::vector<int64_t> rowIDs;
    fnd::Data batch;
    int64_t total = 0;
    fnd::Data inflated;
    bool ok = true;
    while (sqlite3_step(queued_) == SQLITE_ROW) {
      if (!PlainGunzip(sqlite3_column_blob(queued_, 1),
                       static_cast<size_t>(sqlite3_column_bytes(queued_, 1)), &inflated)) {
        ok = false;
        break;
      }
      const int64_t size = static_cast<int64_t>(inflated.size());
      if (!rowIDs.empty() && total + size > kMaxBytes) break;
      total += size;
      rowIDs.push_back(sqlite3_column_int64(queued_, 0));
      batch.push_back(0x0a);
      AppendVarint(batch, inflated.size());
      batch.insert(batch.end(), inflated.begin(), inflated.end());
    }
    sqlite3_reset(queued_);
    if (!ok) return -1;
    if (rowIDs.empty()) return 0;
    // The network object's compression.
    const fnd::Data body = PlainGzip(batch, Z_DEFAULT_COMPRESSION);
    if (body.empty()) return -1;
    *gzipBytes += static_cast<int64_t>(body.size());
    benchmark::DoNotOptimize(body.data());
    if (!Exec("BEGIN TRANSACTION")) return -1;
    for (int64_t rowID : rowIDs) {
      sqlite3_bind_int64(deleteQueued_, 1, rowID);
      ok = ok && sqlite3_step(deleteQueued_) == SQLITE_DONE;
      sqlite3_reset(deleteQueued_);
    }
    if (!ok) {
      Exec("ROLLBACK");
      return -1;
    }
    return Exec("COMMIT") ? static_cast<int64_t>(rowIDs.size()) : -1;
  }

 private:
  // The engine's default limits.
  static constexpr int64_t kMaxEvents = 1000;
  static constexpr int64_t kMaxBytes = 65536;
  static constexpr int64_t kMaxBundles = 100;

  bool Prepare(sqlite3_stmt** statement, const char* sql) {
    return sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK;
  }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }

  int64_t BundleInTransaction() {
    if (sqlite3_step(next_) != SQLITE_ROW) return -1;
    const bool empty = sqlite3_column_type(next_, 1) != SQLITE_INTEGER;
    const int64_t fingerprint = sqlite3_column_int64(next_, 0);
    sqlite3_reset(next_);
    if (empty) return 0;
    // The stored metadata bundle, then the events, then the bundle's times.
    fnd::Data bundle;
    sqlite3_bind_int64(metadata_, 1, fingerprint);
    if (sqlite3_step(metadata_) == SQLITE_ROW) {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(metadata_, 0));
      bundle.assign(bytes, bytes + sqlite3_column_bytes(metadata_, 0));
    }
    sqlite3_reset(metadata_);
    sqlite3_bind_int64(rows_, 1, fingerprint);
    sqlite3_bind_int64(rows_, 2, kMaxEvents);
    int64_t lastRowID = -1;
    int64_t firstHour = 0;
    int64_t total = 0;
    double start = 0;
    double end = 0;
    for (int64_t index = 0; sqlite3_step(rows_) == SQLITE_ROW; ++index) {
      const int64_t rowID = sqlite3_column_int64(rows_, 0);
      const auto* name = sqlite3_column_text(rows_, 1);
      const size_t nameSize = static_cast<size_t>(sqlite3_column_bytes(rows_, 1));
      const double timestamp = sqlite3_column_double(rows_, 2);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(rows_, 3));
      const size_t dataSize = static_cast<size_t>(sqlite3_column_bytes(rows_, 3));
      const int64_t hour = static_cast<int64_t>(timestamp) / 3600;
      // The event as the bundle carries it: its name, then the stored bytes.
      const size_t size = 1 + VarintSize(nameSize) + nameSize + dataSize;
      if (index == 0) {
        firstHour = hour;
        start = end = timestamp;
      } else if (hour != firstHour || rowID != lastRowID + 1 ||
                 static_cast<int64_t>(size) + total >= kMaxBytes) {
        break;
      }
      total += static_cast<int64_t>(size);
      lastRowID = rowID;
      start = std::min(start, timestamp);
      end = std::max(end, timestamp);
      bundle.push_back(0x12);
      AppendVarint(bundle, size);
      bundle.push_back(0x12);
      AppendVarint(bundle, nameSize);
      bundle.insert(bundle.end(), name, name + nameSize);
      bundle.insert(bundle.end(), data, data + dataSize);
    }
    sqlite3_reset(rows_);
    if (lastRowID < 0) return -1;
    bundle.push_back(0x28);
    AppendVarint(bundle, static_cast<uint64_t>(start * 1000));
    bundle.push_back(0x30);
    AppendVarint(bundle, static_cast<uint64_t>(end * 1000));
    const fnd::Data compressed = PlainGzip(bundle, 1);
    if (compressed.empty()) return -1;
    sqlite3_bind_blob(insert_, 1, compressed.data(), static_cast<int>(compressed.size()),
                      SQLITE_STATIC);
    sqlite3_bind_double(insert_, 2, end);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    sqlite3_bind_int64(deleteRows_, 1, lastRowID);
    ok = ok && sqlite3_step(deleteRows_) == SQLITE_DONE;
    sqlite3_reset(deleteRows_);
    return ok ? lastRowID : -1;
  }

  sqlite3* db_ = nullptr;
  bool ok_ = false;
  sqlite3_stmt* next_ = nullptr;
  sqlite3_stmt* metadata_ = nullptr;
  sqlite3_stmt* rows_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* deleteRows_ = nullptr;
  sqlite3_stmt* queued_ = nullptr;
  sqlite3_stmt* deleteQueued_ = nullptr;
};

void PlainBundling(benchmark::State& state, int64_t size, int round) {
  fnd::ScopedTestHome home;
  Measured measured;
  int64_t bundles = 0;
  int64_t batches = 0;
  int64_t gzipBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The same stored rows, and the connection's settings, from a database made the usual way;
    // that connection stays idle while the plain one works.
    Store store;
    if (!store.Fill(size)) {
      state.SkipWithError("could not store the events");
      return;
    }
    std::string journal = "delete";
    int64_t synchronous = 2;
    ZIVSqliteStore& sqlite = *store.database->sqliteStore();
    auto journalRows = sqlite.recordsForQuery("SELECT journal_mode FROM pragma_journal_mode", {});
    if (journalRows && !journalRows->empty()) {
      journal = journalRows->front().get("journal_mode").asString();
    }
    if (auto value = sqlite.numberForQuery("SELECT synchronous FROM pragma_synchronous", {})) {
      synchronous = value->asInt();
    }
    Plain plain(sqlite.databasePath(), journal, synchronous);
    if (!plain.ok()) {
      state.SkipWithError("could not open the plain connection");
      return;
    }
    const int64_t last = std::min(size, kBundled);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    double cpuStart = bench::ThreadCpuSeconds();
    for (;;) {
      const int64_t consumed = plain.BundleOnce();
      if (consumed < 0) {
        state.SkipWithError("plain bundling failed");
        return;
      }
      if (consumed == 0) break;
      ++bundles;
      if (consumed >= last) break;
    }
    measured.bundlingCpu += bench::ThreadCpuSeconds() - cpuStart;
    measured.bundlingSeconds += Seconds(start);
    measured.events += last;
    start = std::chrono::steady_clock::now();
    cpuStart = bench::ThreadCpuSeconds();
    for (;;) {
      const int64_t sent = plain.UploadOnce(&gzipBytes);
      if (sent < 0) {
        state.SkipWithError("plain upload failed");
        return;
      }
      if (sent == 0) break;
      ++batches;
    }
    measured.uploadCpu += bench::ThreadCpuSeconds() - cpuStart;
    measured.uploadSeconds += Seconds(start);
  }
  Report(state, "plain", size, round, measured, bundles, batches, gzipBytes);
}

void BM_DrainToCollector(benchmark::State& state) {
  fnd::ScopedTestHome home;
  collector::Options options;
  std::atomic<int64_t> requests{0};
  options.output = [&](const std::string&) { ++requests; };
  collector::Collector server(std::move(options));
  if (!server.start()) {
    state.SkipWithError("cannot listen");
    return;
  }
  fnd::ScopedProcessInfoOverride arguments(
      {"bench", "--service-url", "http://127.0.0.1:" + std::to_string(server.port())});
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    if (!store.Fill(kEvents)) {
      state.SkipWithError("could not store the events");
      return;
    }
    auto queue = dispatch::Queue::create("bench.worker", dispatch::Qos::kUtility);
    auto network = std::make_shared<ZUZOzurivi>("127.0.0.1");
    ZIVUploaderEnvironment environment;
    environment.database = store.database;
    environment.settings = store.settings;
    environment.persistedConfig = store.persisted;
    environment.network = network;
    environment.workerQueue = queue;
    environment.bundler = store.Bundler();
    environment.consent = &store.consent;
    environment.appID = [] { return std::string(kAppID); };
    std::shared_ptr<ZIVUploader> uploader;
    RunOn(*queue, [&] { uploader = ZIVUploader::create(environment); });
    state.ResumeTiming();
    // Each success with data left starts the next attempt at once; wait until nothing is left.
    RunOn(*queue, [&] { uploader->uploadData(); });
    WaitUntil(*queue, *uploader, [&] { return !uploader->hasDataToUpload(); });
    state.PauseTiming();
    RunOn(*queue, [&] { uploader.reset(); });
    state.ResumeTiming();
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
  server.stop();
  state.counters["requests"] =
      static_cast<double>(requests.load()) / static_cast<double>(state.iterations());
}

// Wall-clock rates: bundling waits on the disk and the drain on the network and other threads.
BENCHMARK(BM_PlainNanopbEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OurEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DrainToCollector)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Rounds of the two versions at every size, interleaved (the order of the pair alternates), so
// that a change in the machine's load falls on both.
void RegisterRounds() {
  for (int round = 0; round < kRounds; ++round) {
    for (int64_t size : kSizes) {
      auto project = [size, round](benchmark::State& state) { Bundling(state, size, round); };
      auto plain = [size, round](benchmark::State& state) { PlainBundling(state, size, round); };
      const std::string suffix = "/" + std::to_string(size) + "/round:" + std::to_string(round);
      auto add = [&](const std::string& name, auto function) {
        benchmark::RegisterBenchmark((name + suffix).c_str(), function)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
      };
      if (round % 2 == 0) {
        add("BM_Bundling", project);
        add("BM_PlainBundling", plain);
      } else {
        add("BM_PlainBundling", plain);
        add("BM_Bundling", project);
      }
    }
  }
}

// The median of `values`, with the smallest and largest.
void PrintSpread(const char* label, std::vector<double> values, const char* goal) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  std::printf("  %-44s median %5.2f  (min %5.2f, max %5.2f, %zu rounds)%s%s\n", label, median,
              values.front(), values.back(), n, goal[0] ? "  goal: " : "", goal);
}

void PrintRatios() {
  std::printf("\nproject / plain version of the same work, per round (higher is better)\n");
  for (int64_t size : kSizes) {
    std::vector<double> bundlingWall, bundlingCpu, uploadWall, uploadCpu, bothWall, bothCpu;
    for (int round = 0; round < kRounds; ++round) {
      auto ours = Results().find(ResultName("project", size, round));
      auto plain = Results().find(ResultName("plain", size, round));
      if (ours == Results().end() || plain == Results().end()) continue;
      const Measured& a = ours->second;
      const Measured& b = plain->second;
      if (a.events != b.events || a.bundlingSeconds <= 0 || a.uploadCpu <= 0) continue;
      // Equal event counts: the ratio of rates is the inverse ratio of times.
      bundlingWall.push_back(b.bundlingSeconds / a.bundlingSeconds);
      bundlingCpu.push_back(b.bundlingCpu / a.bundlingCpu);
      uploadWall.push_back(b.uploadSeconds / a.uploadSeconds);
      uploadCpu.push_back(b.uploadCpu / a.uploadCpu);
      bothWall.push_back((b.bundlingSeconds + b.uploadSeconds) /
                         (a.bundlingSeconds + a.uploadSeconds));
      bothCpu.push_back((b.bundlingCpu + b.uploadCpu) / (a.bundlingCpu + a.uploadCpu));
    }
    std::printf("%lld stored events, %lld bundled:\n", static_cast<long long>(size),
                static_cast<long long>(std::min(size, kBundled)));
    PrintSpread("bundling, encoding, gzip, queue (wall)", bundlingWall, "at least 0.5");
    PrintSpread("bundling, encoding, gzip, queue (CPU)", bundlingCpu, "at least 0.5");
    PrintSpread("upload: read, batch, gzip, delete (wall)", uploadWall, "");
    PrintSpread("upload: read, batch, gzip, delete (CPU)", uploadCpu, "");
    PrintSpread("both (wall)", bothWall, "");
    PrintSpread("both (CPU)", bothCpu, "");
  }
  if (g_plainRate > 0 && g_oursRate > 0 && g_plainCpuRate > 0 && g_oursCpuRate > 0) {
    std::printf(
        "our encoder / plain nanopb, 100,000 events from memory: %.2f wall, %.2f CPU "
        "(%.0f / %.0f events/s in CPU time)\n",
        g_oursRate / g_plainRate, g_oursCpuRate / g_plainCpuRate, g_oursCpuRate, g_plainCpuRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterRounds();
  if (!bench::RunBenchmarks(&argc, argv)) return 1;
  PrintRatios();
  return 0;
}
