// One bad item on its way to the service, met by the real program against the loopback collector:
// a bundle the service always refuses (400, 500), which stays queued, one it turns away once as
// busy (429, 503),
// queue rows that cannot be read (more of them than one upload takes), a queue row that inflates
// far past what an upload carries, and a raw event too large for any bundle. Each is placed through
// its real road: a logged event and the collector's answer, or rows that another process writes
// into the database. The events logged after it are uploaded at their normal time (the upload
// timer of a service that wants data soon, not a switch away from the application), in the same
// run and after a relaunch; whatever is dropped is logged and counted on the data-loss line.

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "analytics/foundation/additions.h"
#include "platform/security/gzip.h"
#include "tools/collector/host_life_test_support.h"

namespace {

// Upload timing of a service that wants data soon: 15 s after the last success, 1 s after new
// data otherwise; retries 60 s apart.
const std::vector<std::pair<std::string, std::string>> kQuickUploads = {
    {"measurement.upload.interval", "15000"},
    {"measurement.upload.initial_upload_delay_time", "1000"},
    {"measurement.upload.retry_time", "60000"},
};

constexpr const char* kUnreadableLine = "I-ACS023336]";  // Queue rows that cannot be read.
constexpr const char* kRawEventLine = "I-ACS023096]";    // A raw event that cannot be read.

// Rows written by another process (a past version, a tool): one connection, one transaction per
// batch of statements, waiting for the program's own writes.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 20000);
  }
  ~Writer() { sqlite3_close(db_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One statement and its values (a blob, an integer or a text each), in the open transaction.
  struct Statement {
    std::string sql;
    std::vector<fnd::Value> values;
  };
  void Write(const std::vector<Statement>& statements) {
    ASSERT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    for (const Statement& statement : statements) {
      sqlite3_stmt* prepared = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db_, statement.sql.c_str(), -1, &prepared, nullptr), SQLITE_OK)
          << statement.sql << ": " << sqlite3_errmsg(db_);
      for (size_t i = 0; i < statement.values.size(); ++i) {
        const fnd::Value& value = statement.values[i];
        const int index = static_cast<int>(i) + 1;
        if (value.isData()) {
          sqlite3_bind_blob64(prepared, index, value.data()->data(), value.data()->size(),
                              SQLITE_TRANSIENT);
        } else if (value.isString()) {
          sqlite3_bind_text(prepared, index, value.asString().c_str(), -1, SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_int64(prepared, index, value.asInt());
        }
      }
      const int status = sqlite3_step(prepared);
      sqlite3_finalize(prepared);
      ASSERT_EQ(status, SQLITE_DONE) << statement.sql << ": " << sqlite3_errmsg(db_);
    }
    ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }

 private:
  sqlite3* db_ = nullptr;
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The sum of the counts on every data-loss line of `log`.
int64_t EventsCountedLostInAll(std::string log) {
  int64_t sum = 0;
  for (size_t line = log.find("I-ACS023318]"); line != std::string::npos;
       line = log.find("I-ACS023318]")) {
    const int64_t count = EventsCountedLost(log.substr(line));
    if (count > 0) sum += count;
    log = log.substr(line + 1);
  }
  return sum;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Whether an upload line carries the app event `name` (with the parameter n = `n` when given).
bool Carries(const Json& line, const std::string& name, std::optional<int64_t> n = std::nullopt) {
  if (line["request"] != "upload") return false;
  for (const Json& bundle : line["batch"]["bundles"]) {
    for (const Json& event : bundle["events"]) {
      if (event["name"] != name) continue;
      if (!n || event["params"].value("n", int64_t{-1}) == *n) return true;
    }
  }
  return false;
}
bool Accepted(const Json& line) {
  return line["request"] == "upload" && (line["status"] == 200 || line["status"] == 204) &&
         !line.contains("fault") && !line.contains("delay_ms");
}

// Undecodable queue rows: blobs that are no gzip stream, gzip streams of bytes that are no bundle,
// and text where bytes belong.
std::vector<Writer::Statement> UnreadableQueueRows(int count) {
  const fnd::Data garbage(64, 0xa5);
  const fnd::Data noBundle = security::Gzip(fnd::Data{0x12, 0x05, 0x0a});
  std::vector<Writer::Statement> rows;
  for (int i = 0; i < count; ++i) {
    fnd::Value data = i % 3 == 0   ? fnd::Value(garbage)
                      : i % 3 == 1 ? fnd::Value(noBundle)
                                   : fnd::Value(std::string("not a bundle"));
    rows.push_back(
        {"INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
         "VALUES (?, ?, 0, 0)",
         {data, fnd::Value::Int64(Now())}});
  }
  return rows;
}

// A queue row of 70 KB that inflates to 70 MiB.
std::vector<Writer::Statement> RowInflatingTooFar() {
  const fnd::Data zeros(70 * 1024 * 1024, 0);
  return {
      {"INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
       "VALUES (?, ?, 0, 0)",
       {fnd::Value(security::Gzip(zeros, security::kBestCompression)), fnd::Value::Int64(Now())}}};
}

// A raw event of 70 MB under a metadata bundle of the app, stored as a past version would have
// stored it.
std::vector<Writer::Statement> HugeRawEvent() {
  auto metadata = APMPBMeasurementBundle::initWithBuffer(nullptr);
  NANOSetString(metadata.get(), APMPBMeasurementBundle::kAppId, kAppID);
  NANOSetString(metadata.get(), APMPBMeasurementBundle::kPlatform, "macos");
  const fnd::Data metadataBytes = *metadata->protoBuffer();
  const auto fingerprint = static_cast<int64_t>(ziv_64LSBMD5(metadataBytes));
  auto param = [](const std::string& name, const std::string& value) {
    auto item = APMPBEventParam::initWithBuffer(nullptr);
    NANOSetString(item.get(), APMPBEventParam::kName, name);
    NANOSetString(item.get(), APMPBEventParam::kStringValue, value);
    return fnd::Value(std::static_pointer_cast<fnd::Record>(item));
  };
  auto event = APMPBEvent::initWithBuffer(nullptr);
  NANOSetInt64(event.get(), APMPBEvent::kTimestampMillis, Now() * 1000);
  // 70 parameters of 1 MB: each value as long as a stored string may be.
  fnd::Array params{param("_o", "app")};
  const std::string value(1000 * 1000, 'x');
  for (int i = 0; i < 70; ++i) params.push_back(param("text" + std::to_string(i), value));
  NANOSetArray(event.get(), APMPBEvent::kParams, &params);
  return {{"INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) "
           "VALUES (?, ?)",
           {fnd::Value::Int64(fingerprint), fnd::Value(metadataBytes)}},
          {"INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
           "VALUES ('huge', ?, ?, ?, 0)",
           {fnd::Value::Int64(Now()), fnd::Value::Int64(fingerprint),
            fnd::Value(*event->protoBuffer())}}};
}

enum class Poison {
  kRefusedEvent,    // An event whose bundle the collector always refuses.
  kBusyOnce,        // The collector turns the first upload away as busy.
  kUnreadableRows,  // 120 queue rows that cannot be read: more than one upload takes.
  kInflatesTooFar,  // A queue row that inflates to 70 MiB.
  kHugeRawEvent,    // A raw event of 70 MB.
};

struct Case {
  const char* name;
  Poison poison;
  const char* script;  // The collector's answers.
  int status;          // kRefusedEvent, kBusyOnce: the status of the refusal.
  // kRefusedEvent: a server error keeps the batch whole until its first bundle's third failure,
  // so the test asks for attempts by switching away from the application. A refused bundle is
  // never deleted: it is held apart and only the events after it go.
  bool drive;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostRefusedUploadTest : public HostRoadTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Waits (bounded) until the collector holds a line after `from` for which `done` holds;
  // switching the application away and back meanwhile only when `drive`.
  bool WaitForLine(Host& host, size_t from, const std::function<bool(const Json&)>& done,
                   bool drive) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Json> lines = Lines();
      for (size_t i = from; i < lines.size(); ++i) {
        if (done(lines[i])) return true;
      }
      if (drive) {
        host.Send(R"({"app": "resignActive"})");
        host.Send(R"({"app": "activate"})");
      } else {
        host.Send(R"({"wait": 100})");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  // Logs `name` and waits until the collector has accepted it at the normal time (or, when
  // `drive`, at the attempts the test asks for).
  void ExpectUploadedAtItsTime(Host& host, const std::string& name, bool drive = false) {
    const size_t from = LineCount();
    host.Send(LogEvent(name));
    EXPECT_TRUE(WaitForLine(
        host, from, [&](const Json& line) { return Accepted(line) && Carries(line, name); }, drive))
        << name << " was not uploaded\n"
        << host.Log();
  }
  void WriteRows(const std::vector<Writer::Statement>& rows) {
    const std::string db = Database();
    ASSERT_FALSE(db.empty());
    Writer writer(db);
    writer.Write(rows);
  }
  std::vector<Writer::Statement> PoisonRows(Poison poison) {
    switch (poison) {
      case Poison::kUnreadableRows:
        return UnreadableQueueRows(120);
      case Poison::kInflatesTooFar:
        return RowInflatingTooFar();
      case Poison::kHugeRawEvent:
        return HugeRawEvent();
      default:
        return {};
    }
  }
  // How many items one placing of the poison drops (each counted as at least one event).
  static int64_t DroppedPerPlacing(Poison poison) {
    return poison == Poison::kUnreadableRows ? 120 : 1;
  }
  // The poison's rows left in the database.
  int64_t PoisonLeft(Poison poison) {
    const std::string db = Database();
    if (poison != Poison::kHugeRawEvent) return Count(db, "queue", true);
    auto rows = Query(db, "SELECT COUNT(*) FROM raw_events WHERE name = 'huge'", true);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
};

TEST_P(HostRefusedUploadTest, LaterEventsGoAtTheirTimeAndWhatIsDroppedIsCounted) {
  const Case& c = GetParam();
  StartCollector(c.script, Config(kAppID, kQuickUploads));
  auto poisonLine = [&](int64_t n) {
    return [&, n](const Json& line) {
      return line["status"] == c.status && Carries(line, "poison", n);
    };
  };

  // ---- First run.
  auto host = Launch();
  if (c.poison == Poison::kRefusedEvent || c.poison == Poison::kBusyOnce) {
    host->Send(LogEvent("poison", {{"n", 1}}));
    ASSERT_TRUE(WaitForLine(*host, 0, poisonLine(1), true)) << host->Log();
  } else {
    ASSERT_TRUE(LogAndStore(*host, "first"));
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return Carries(line, "first"); }))
        << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  }
  if (c.poison == Poison::kRefusedEvent) {
    // The same run: the event logged after it goes (a server error: after the batch failed at
    // three attempts).
    ExpectUploadedAtItsTime(*host, "after_1", c.drive);
    // Another one, left stored for the relaunch.
    const size_t from = LineCount();
    host->Send(LogEvent("poison", {{"n", 2}}));
    ASSERT_TRUE(WaitForLine(*host, from, poisonLine(2), false)) << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::string firstLog = host->Log();
  if (c.poison != Poison::kRefusedEvent && c.poison != Poison::kBusyOnce) {
    WriteRows(PoisonRows(c.poison));
  }

  // ---- After a relaunch.
  host = Launch();
  if (c.poison == Poison::kBusyOnce) {
    // A back-off holds the timer for hours after 429 and 503: an upload asked for directly (a
    // switch away) goes, and carries the bundle turned away, retried.
    const size_t from = LineCount();
    host->Send(LogEvent("after_2"));
    ASSERT_TRUE(WaitForLine(
        *host, from, [](const Json& line) { return Accepted(line) && Carries(line, "after_2"); },
        true))
        << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    EXPECT_EQ(EventsNamed(Lines(), "poison"), 2u);  // Sent twice, accepted once.
    std::vector<Json> accepted;
    for (const Json& line : Lines()) {
      if (Accepted(line)) accepted.push_back(line);
    }
    EXPECT_EQ(EventsNamed(accepted, "poison"), 1u);
    for (const Json& bundle : BundlesWith(accepted, "poison")) {
      EXPECT_GE(bundle.value("retry_count", 0), 1) << bundle.dump();
    }
    EXPECT_EQ(EventsCountedLost(firstLog + host->Log()), -1);
    return;
  }
  ExpectUploadedAtItsTime(*host, "after_2", c.poison == Poison::kRefusedEvent && c.drive);
  if (c.poison == Poison::kRefusedEvent) {
    // A refusal deletes nothing: both refused bundles stay queued, nothing is counted lost.
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = firstLog + host->Log();
    for (const Json& line : Lines()) {
      EXPECT_FALSE(Accepted(line) && Carries(line, "poison")) << line.dump();
    }
    EXPECT_GE(PoisonLeft(c.poison), 2);
    EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
    return;
  }
  // The same run: written again while the program runs.
  WriteRows(PoisonRows(c.poison));
  ExpectUploadedAtItsTime(*host, "after_3");
  EXPECT_TRUE(WaitForStored(*host, [&](const std::string&) { return PoisonLeft(c.poison) == 0; }))
      << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = firstLog + host->Log();

  // Nothing of the poison was ever accepted; each drop is logged and counted.
  for (const Json& line : Lines()) {
    EXPECT_FALSE(Accepted(line) && Carries(line, "poison")) << line.dump();
  }
  EXPECT_EQ(PoisonLeft(c.poison), 0);
  switch (c.poison) {
    case Poison::kUnreadableRows:
    case Poison::kInflatesTooFar:
      EXPECT_GE(Occurrences(log, kUnreadableLine), 2u) << log;
      break;
    default:
      EXPECT_GE(Occurrences(log, kRawEventLine), 2u) << log;
      break;
  }
  EXPECT_GE(EventsCountedLostInAll(log), 2 * DroppedPerPlacing(c.poison)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Poisons, HostRefusedUploadTest,
    ::testing::Values(
        Case{"Refused400", Poison::kRefusedEvent, "upload=refuse:poison:400", 400, false},
        Case{"Refused500", Poison::kRefusedEvent, "upload=refuse:poison:500", 500, true},
        Case{"Busy429", Poison::kBusyOnce, "upload=429", 429, false},
        Case{"Busy503", Poison::kBusyOnce, "upload=503", 503, false},
        Case{"UnreadableRows", Poison::kUnreadableRows, "", 0, false},
        Case{"InflatesTooFar", Poison::kInflatesTooFar, "", 0, false},
        Case{"HugeRawEvent", Poison::kHugeRawEvent, "", 0, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A flaky path, whatever the request carries: a pool with one broken back end that refuses every
// other upload, a share of uploads refused at random, an uplink that gives no answer (or 408) to
// a large batch. Events are logged one at a time, each followed by an upload attempt (a switch
// away); every good event is delivered, none is deleted, nothing is counted lost.
struct FlakyCase {
  const char* name;
  const char* script;
  int events;
  // The events are queued first, in bundles of their own, by a run that reaches no service:
  // the first upload of this run carries all of them.
  bool queuedBefore = false;
};

void PrintTo(const FlakyCase& c, std::ostream* os) { *os << c.name; }

class HostFlakyPathTest : public HostRoadTest, public ::testing::WithParamInterface<FlakyCase> {
 protected:
  // Switches the application away and back (an upload attempt) and waits (bounded) until the
  // collector has met a request after `from`.
  void Attempt(Host& host) {
    const size_t from = LineCount();
    host.Send(R"({"app": "resignActive"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LineCount() == from && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    host.Send(R"({"app": "activate"})");
  }
  // The events g0.. whose upload the collector accepted.
  std::set<int64_t> Delivered() {
    std::set<int64_t> delivered;
    for (const Json& line : Lines()) {
      if (!Accepted(line)) continue;
      for (const Json& bundle : line["batch"]["bundles"]) {
        for (const Json& event : bundle["events"]) {
          if (event["name"] == "g") delivered.insert(event["params"].value("n", int64_t{-1}));
        }
      }
    }
    return delivered;
  }
};

TEST_P(HostFlakyPathTest, EveryGoodEventIsDeliveredAndNoneDeleted) {
  const FlakyCase& c = GetParam();
  if (c.queuedBefore) {
    // Each attempt bundles what was logged before it, and the service is busy: a bundle of its
    // own each, kept.
    StartCollector("upload=over:0:503", Config(kAppID, kQuickUploads));
    auto first = Launch();
    for (int i = 0; i < c.events; ++i) {
      first->Send(LogEvent("g", {{"n", i}}));
      Attempt(*first);
    }
    ASSERT_EQ(first->Quit(), 0);
    ASSERT_TRUE(Delivered().empty());
    // Busy answers at every attempt split the batch and set bundles apart; the rows are made to
    // wait whole, as a version that kept nothing of a split left them, so that the first upload of
    // this run carries all of them.
    (void)Query(Database(),
                "UPDATE queue SET batch_limit = NULL, held_apart = NULL, retry_count = 0");
  }
  StartCollector(c.script, Config(kAppID, kQuickUploads));
  const size_t from = LineCount();
  auto host = Launch();
  for (int i = 0; i < c.events && !c.queuedBefore; ++i) {
    host->Send(LogEvent("g", {{"n", i}}));
    Attempt(*host);
  }
  // A busy machine slows each attempt, so the wait is for progress: it ends when no further event
  // has been delivered for the usual patience, and in any case well within the test's limit.
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + kPatience;
  size_t delivered = Delivered().size();
  while (delivered < static_cast<size_t>(c.events) && std::chrono::steady_clock::now() < deadline) {
    Attempt(*host);
    const size_t now = Delivered().size();
    if (now > delivered)
      deadline = std::min(std::chrono::steady_clock::now() + kPatience, start + 3 * kPatience);
    delivered = now;
  }
  EXPECT_EQ(Delivered().size(), static_cast<size_t>(c.events)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
  // The service did refuse: the case met what it stands for.
  size_t refused = 0;
  const std::vector<Json> lines = Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].contains("standing")) ++refused;
  }
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HostFlakyPathTest,
    ::testing::Values(FlakyCase{"Alternate404", "upload=alternate:404", 6},
                      FlakyCase{"Alternate413", "upload=alternate:413", 6},
                      FlakyCase{"Alternate500", "upload=alternate:500", 6},
                      FlakyCase{"Random400", "upload=random:30:400:7", 15},
                      FlakyCase{"Random404", "upload=random:30:404:5", 15},
                      FlakyCase{"Random413", "upload=random:30:413:3", 15},
                      FlakyCase{"Random500", "upload=random:30:500:11", 15},
                      FlakyCase{"NoAnswerOverSize", "upload=over:2000:close", 8, true},
                      FlakyCase{"Status408OverSize", "upload=over:2000:408", 8, true}),
    [](const ::testing::TestParamInfo<FlakyCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A share of 70% of the uploads refused at random, whatever they carry: every good event is
// delivered, none is deleted.
INSTANTIATE_TEST_SUITE_P(
    Hard, HostFlakyPathTest,
    ::testing::Values(FlakyCase{"Random400At70", "upload=random:70:400:19", 30}),
    [](const ::testing::TestParamInfo<FlakyCase>& info) { return std::string(info.param.name); });

// Upload timing that leaves every attempt to the test: no planned upload comes within minutes.
const std::vector<std::pair<std::string, std::string>> kAttemptsAsked = {
    {"measurement.upload.interval", "3600000"},
    {"measurement.upload.initial_upload_delay_time", "600000"},
    {"measurement.upload.retry_time", "600000"},
};

constexpr const char* kUploadAnswered = "I-ACS023043]";  // A failed upload.
constexpr const char* kUploadAccepted = "I-ACS023044]";  // A successful one.

// What a refusal does across launches of the real program on one home, each run as short as an
// app's may be: a proxy that limits sizes below one bundle, a service that refuses everything for
// a long while and then accepts, a bundle that the service fails every time, a path that drops
// large bodies. No refusal deletes anything; what the road learned in one run goes on in the
// next; every good event is delivered and nothing is counted lost.
class HostShortRunsTest : public HostRoadTest {
 protected:
  // One upload attempt (the application switching away and back): waits (bounded) until the
  // program has taken an answer after it, and the answers it brought on at once.
  void Attempt(Host& host) {
    const std::string before = host.Log();
    const size_t answered = Answers(before);
    host.Send(R"({"app": "resignActive"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t now = answered;
    while ((now = Answers(host.Log())) == answered && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The requests that follow an answer at once: until no request is pending.
    for (size_t last = now;;) {
      host.Send(R"({"wait": 200})");
      const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
      while (std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const size_t next = Answers(host.Log());
      if (next == last || std::chrono::steady_clock::now() > deadline) break;
      last = next;
    }
    host.Send(R"({"app": "activate"})");
  }
  static size_t Answers(const std::string& log) {
    return Occurrences(log, kUploadAnswered) + Occurrences(log, kUploadAccepted);
  }
  // The collector answers with `script` from now on, on the same port.
  void AnswerFromNowOn(const std::string& script) {
    const int port = collector_->port();
    collector_->stop();
    collector::Options options;
    std::string error;
    auto parsed = collector::ParseScript(script, &error);
    ASSERT_TRUE(parsed) << error;
    options.script = std::move(*parsed);
    options.config = Config(kAppID, kAttemptsAsked);
    options.port = port;
    options.output = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(Json::parse(line));
      changed_.notify_all();
    };
    collector_ = std::make_unique<collector::Collector>(std::move(options));
    ASSERT_TRUE(collector_->start());
  }
  // How often each event named `name` (by its parameter n) was accepted.
  std::map<int64_t, int> Delivered(const std::string& name) {
    std::map<int64_t, int> delivered;
    for (const Json& line : Lines()) {
      if (!Accepted(line)) continue;
      for (const Json& bundle : line["batch"]["bundles"]) {
        for (const Json& event : bundle["events"]) {
          if (event["name"] == name) ++delivered[event["params"].value("n", int64_t{-1})];
        }
      }
    }
    return delivered;
  }
  // Whether every event g0 .. g(count - 1) was accepted, each once.
  bool AllDeliveredOnce(int count) {
    const std::map<int64_t, int> delivered = Delivered("g");
    if (delivered.size() != static_cast<size_t>(count)) return false;
    return std::all_of(delivered.begin(), delivered.end(),
                       [](const auto& entry) { return entry.second == 1; });
  }
  static std::string Describe(const std::map<int64_t, int>& delivered) {
    std::string text;
    for (const auto& [n, times] : delivered) {
      text += "g" + std::to_string(n) + "x" + std::to_string(times) + " ";
    }
    return text;
  }
  // An event far larger than the others: 30 parameters of 100 characters that do not compress.
  static std::string BigEvent() {
    Json parameters = Json::object();
    uint32_t state = 12345;
    for (int p = 0; p < 30; ++p) {
      std::string value;
      for (int c = 0; c < 100; ++c) {
        state = state * 1103515245u + 12345u;
        value +=
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(state >> 16) % 62];
      }
      parameters["text" + std::to_string(p)] = value;
    }
    return LogEvent("big", parameters);
  }
  // The largest body the collector met from an upload carrying `name`.
  int64_t LargestBodyWith(const std::string& name) {
    int64_t largest = 0;
    for (const Json& line : Lines()) {
      if (Carries(line, name)) largest = std::max<int64_t>(largest, line.value("body_size", 0));
    }
    return largest;
  }
};

// A proxy that answers 413 to every body over 1,500 bytes, with one bundle larger than that among
// small ones: the large bundle is held apart and tried alone on the retry plan, never deleted,
// however often the small ones are accepted alone between its refusals; the next launch, without
// the proxy, delivers it.
TEST_F(HostShortRunsTest, A413LimitBelowOneBundleDeletesNothing) {
  StartCollector("upload=over:1500:413", Config(kAppID, kAttemptsAsked));
  std::string log;
  {
    auto host = Launch();
    // In a bundle of its own: sent before anything else is logged.
    host->Send(BigEvent());
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return Carries(line, "big"); }))
        << host->Log();
    for (int i = 0; i < 8; ++i) {
      host->Send(LogEvent("g", {{"n", i}}));
      Attempt(*host);
    }
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  ASSERT_GT(LargestBodyWith("big"), 1500) << "the large event's bundle must not pass the proxy";
  EXPECT_TRUE(Delivered("big").empty());
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;

  StartCollector("", Config(kAppID, kAttemptsAsked));
  auto host = Launch();
  for (int i = 0; i < 5 && Delivered("big").empty(); ++i) Attempt(*host);
  ASSERT_EQ(host->Quit(), 0);
  log += host->Log();
  EXPECT_EQ(Delivered("big"), (std::map<int64_t, int>{{-1, 1}}));
  EXPECT_TRUE(AllDeliveredOnce(8)) << Describe(Delivered("g"));
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
}

// A service that answers 400 to every upload for a long while (two launches of six attempts, an
// event logged before each: the retry plan's attempts of an hour and more), then accepts: nothing
// is deleted, and once it accepts every event goes, each once.
TEST_F(HostShortRunsTest, AnHourOf400ThenAcceptanceDeletesNothing) {
  StartCollector("upload=over:0:400", Config(kAppID, kAttemptsAsked));
  std::string log;
  int events = 0;
  for (int run = 0; run < 2; ++run) {
    auto host = Launch();
    for (int i = 0; i < 6; ++i) {
      host->Send(LogEvent("g", {{"n", events++}}));
      Attempt(*host);
    }
    if (run == 0) {
      ASSERT_EQ(host->Quit(), 0);
      log += host->Log();
      continue;
    }
    EXPECT_TRUE(Delivered("g").empty()) << Describe(Delivered("g"));
    AnswerFromNowOn("");
    for (int i = 0; i < 30 && !AllDeliveredOnce(events); ++i) {
      if (i < 2) host->Send(LogEvent("g", {{"n", events++}}));
      Attempt(*host);
    }
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  EXPECT_TRUE(AllDeliveredOnce(events)) << Describe(Delivered("g"));
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
}

// A bundle the service fails every time, then short runs of the app, two upload attempts each
// with an event logged before each: the failing bundle is set apart within a few launches and
// every later event is delivered, each once; the failing one is kept. A server error (500) and a
// busy answer (503, 429: a proxy may answer so for one body it cannot pass) alike; the back-off
// of a busy answer holds back only the planned uploads, and these attempts are asked for (a switch
// away). No attempt pays for more than two requests that deliver nothing: its failing batch (or,
// once the others are delivered, the configuration fetch of the first run) and the bundle set
// apart, tried alone; every other request delivers what waits.
// The requests the collector met from line `from` on: their kind, status and app events.
std::string DescribeRequests(const std::vector<Json>& lines, size_t from) {
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    text += lines[i].value("request", "?") + " " + std::to_string(lines[i].value("status", 0));
    if (lines[i]["request"] == "upload") {
      for (const Json& bundle : lines[i]["batch"]["bundles"]) {
        for (const Json& event : bundle["events"]) {
          const std::string name = event["name"];
          if (name.rfind("_", 0) != 0) text += " " + name;
        }
      }
    }
    text += "\n";
  }
  return text;
}

// The requests from line `from` on that the program must pay for without delivering anything: the
// failed uploads and the configuration fetches.
size_t FailedUploadsAndFetches(const std::vector<Json>& lines, size_t from) {
  size_t count = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i]["request"] == "config" ||
        (lines[i]["request"] == "upload" && !Accepted(lines[i]))) {
      ++count;
    }
  }
  return count;
}

class HostFailingBundleTest : public HostShortRunsTest,
                              public ::testing::WithParamInterface<int> {};

TEST_P(HostFailingBundleTest, IsSetApartOverShortRuns) {
  const int status = GetParam();
  StartCollector("upload=refuse:bad:" + std::to_string(status), Config(kAppID, kAttemptsAsked));
  std::string log;
  int events = 0;
  int runs = 0;
  size_t mostRequests = 0;  // Failed uploads and fetches of one attempt.
  std::string busiest;      // The requests of the attempt that made the most.
  for (; runs < 8 && !(runs >= 2 && AllDeliveredOnce(events)); ++runs) {
    auto host = Launch();
    if (runs == 0) {
      // In a bundle of its own: sent before anything else is logged.
      host->Send(LogEvent("bad"));
      ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return Carries(line, "bad"); }))
          << host->Log();
    }
    for (int i = 0; i < 2; ++i) {
      host->Send(LogEvent("g", {{"n", events++}}));
      const size_t before = LineCount();
      Attempt(*host);
      const size_t requests = FailedUploadsAndFetches(Lines(), before);
      if (requests > mostRequests) {
        mostRequests = requests;
        busiest = DescribeRequests(Lines(), before);
      }
    }
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  EXPECT_TRUE(AllDeliveredOnce(events)) << Describe(Delivered("g"));
  EXPECT_TRUE(Delivered("bad").empty());
  EXPECT_GE(Count(Database(), "queue"), 1);
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
  EXPECT_LE(mostRequests, 2u) << busiest;
}

INSTANTIATE_TEST_SUITE_P(Statuses, HostFailingBundleTest, ::testing::Values(500, 503, 429),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

// The CPU time a process has used so far (user and system), in seconds; -1 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  // From the state (the 3rd field) on: user time is the 14th field, system time the 15th.
  std::istringstream fields(stat.substr(name + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return -1;
  return (std::stod(values[11]) + std::stod(values[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A bundle set apart never stands before the configuration fetch or the events logged after it.
// A bundle the service refuses for good (400: set apart at once; 500: still retried with the
// others), then a launch an hour after the last fetch (the configuration out of date): the
// configuration is fetched, and every event logged in that run is delivered, each once, at the
// attempts of that run, while the failing bundle stays stored and nothing is counted lost. No
// attempt pays for more than three requests that deliver nothing (the fetch, and the failing batch
// before and after it), and the whole run, its start included, uses at most 10 s of CPU time.
class HostSetApartTest : public HostShortRunsTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostSetApartTest, NeverStandsBeforeTheFetchOrLaterEvents) {
  const int status = GetParam();
  StartCollector("upload=refuse:bad:" + std::to_string(status), Config(kAppID, kAttemptsAsked));
  std::string log;
  {
    auto host = Launch();
    // In a bundle of its own: sent before anything else is logged.
    host->Send(LogEvent("bad"));
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return Carries(line, "bad"); }))
        << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  AgeStoredConfiguration();
  const size_t from = LineCount();
  auto host = Launch();
  constexpr int kEvents = 3;
  size_t mostRequests = 0;  // Failed uploads and fetches of one attempt.
  std::string busiest;      // The requests of the attempt that made the most.
  int attempts = 0;
  for (; attempts < 10 && !(attempts >= kEvents && AllDeliveredOnce(kEvents)); ++attempts) {
    if (attempts < kEvents) host->Send(LogEvent("g", {{"n", attempts}}));
    const size_t before = LineCount();
    Attempt(*host);
    const size_t requests = FailedUploadsAndFetches(Lines(), before);
    if (requests > mostRequests) {
      mostRequests = requests;
      busiest = DescribeRequests(Lines(), before);
    }
  }
  const double cpu = CpuSeconds(host->pid());
  ASSERT_EQ(host->Quit(), 0);
  log += host->Log();
  EXPECT_TRUE(AllDeliveredOnce(kEvents)) << Describe(Delivered("g")) << "\n" << log;
  size_t fetches = 0;
  const std::vector<Json> lines = Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i]["request"] == "config") ++fetches;
  }
  EXPECT_GE(fetches, 1u);
  EXPECT_TRUE(Delivered("bad").empty());
  EXPECT_EQ(Count(Database(), "queue"), 1);
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
  EXPECT_LE(mostRequests, 3u) << busiest;
  EXPECT_LE(cpu, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HostSetApartTest, ::testing::Values(400, 500),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

// Upload timing of a service that wants data soon (15 s after the last delivery, 1 s after new
// data otherwise), with the shortest back-off: an hour.
const std::vector<std::pair<std::string, std::string>> kQuickUploadsHourBackoff = {
    {"measurement.upload.interval", "15000"},
    {"measurement.upload.initial_upload_delay_time", "1000"},
    {"measurement.upload.retry_time", "60000"},
    {"measurement.upload.backoff_period", "3600000"},
};

// Whether the collector holds a line after `from` for which `done` holds: waits (bounded) for one,
// keeping the console busy, never switching the application away.
bool WaitForLineAfter(Host& host, size_t from, const std::function<std::vector<Json>()>& lines,
                      const std::function<bool(const Json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<Json> now = lines();
    for (size_t i = from; i < now.size(); ++i) {
      if (done(now[i])) return true;
    }
    host.Send(R"({"wait": 100})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A bundle the service answers busy every time (503, 429: a proxy may fail one body so) is held
// apart and then tried alone after every delivery. Its answer tells of that bundle, not of the
// service: it starts no back-off, so each event logged after it goes by the timer, at the upload
// interval after the last delivery, again after every delivery, with no switch away asking for it.
// The bundle stays stored; nothing is counted lost.
class HostHeldBusyBundleTest : public HostShortRunsTest,
                               public ::testing::WithParamInterface<int> {};

TEST_P(HostHeldBusyBundleTest, LeavesThePlannedUploadsTheirTime) {
  const int status = GetParam();
  StartCollector("upload=refuse:bad:" + std::to_string(status),
                 Config(kAppID, kQuickUploadsHourBackoff));
  auto host = Launch();
  // In a bundle of its own: sent before anything else is logged.
  host->Send(LogEvent("bad"));
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return Carries(line, "bad"); }))
      << host->Log();
  // Its batches' busy answers start the back-off; the attempts asked for go all the same, until
  // it is held apart.
  auto heldApart = [&] {
    auto rows = Query(Database(), "SELECT COUNT(*) FROM queue WHERE held_apart IS NOT NULL", true);
    return !rows.empty() && rows[0][0] == "1";
  };
  for (int i = 0; i < 8 && !heldApart(); ++i) Attempt(*host);
  ASSERT_TRUE(heldApart()) << host->Log();
  auto heldTry = [status](const Json& line) {
    return line["status"] == status && Carries(line, "bad") && line["batch"]["bundles"].size() == 1;
  };
  auto lines = [this] { return Lines(); };

  // An event delivered by an attempt asked for ends that back-off; the bundle held apart follows.
  size_t from = LineCount();
  host->Send(LogEvent("g", {{"n", 0}}));
  Attempt(*host);
  ASSERT_EQ(Delivered("g").count(0), 1u) << host->Log();
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(WaitForLineAfter(*host, from, lines, heldTry)) << host->Log();
    from = LineCount();
    host->Send(LogEvent("g", {{"n", n}}));
    EXPECT_TRUE(
        WaitForLineAfter(*host, from, lines,
                         [n](const Json& line) { return Accepted(line) && Carries(line, "g", n); }))
        << "g" << n << " was not uploaded at its planned time\n"
        << DescribeRequests(Lines(), 0) << host->Log();
  }
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_TRUE(Delivered("bad").empty());
  EXPECT_EQ(Count(Database(), "queue"), 1);
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
  const char* kBackoff = "/rivado/measurement/last_backoff";
  if (auto persisted = PersistedWith(kBackoff)) {
    EXPECT_EQ(persisted->get(fnd::Value(kBackoff)).asDouble(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, HostHeldBusyBundleTest, ::testing::Values(503, 429),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

// Bundles held apart by a passing spell (a service refusing every body for a while) are tried
// alone at every attempt of the next launch, whatever else is queued: while events refused for
// good with a busy answer (503, 429), logged one an attempt, keep the search among the others
// going, one request an attempt, every good bundle held apart is delivered, each once, within as
// many attempts as there are bundles held apart. A bundle held apart never goes back to the
// others' batches: once a refused bundle has failed alone for the third time (and is held apart),
// no later upload carries it with another. Nothing is deleted or counted lost.
class HostHeldApartTurnTest : public HostShortRunsTest,
                              public ::testing::WithParamInterface<int> {};

TEST_P(HostHeldApartTurnTest, ComesWhateverElseIsQueued) {
  const int status = GetParam();
  constexpr int kGood = 4;
  StartCollector("upload=over:0:400", Config(kAppID, kAttemptsAsked));
  std::string log;
  {
    auto host = Launch();
    for (int i = 0; i < kGood; ++i) {
      host->Send(LogEvent("g", {{"n", i}}));
      Attempt(*host);
    }
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  ASSERT_TRUE(Delivered("g").empty());
  auto held = Query(Database(), "SELECT COUNT(*) FROM queue WHERE held_apart IS NOT NULL");
  ASSERT_FALSE(held.empty());
  // A bundle each, unless the first attempt came before the configuration was fetched.
  const int64_t heldApart = std::stoll(held[0][0]);
  ASSERT_GE(heldApart, 2);

  StartCollector("upload=refuse:r:" + std::to_string(status), Config(kAppID, kAttemptsAsked));
  auto host = Launch();
  int attempts = 0;
  for (; attempts < heldApart && !AllDeliveredOnce(kGood); ++attempts) {
    host->Send(LogEvent("r", {{"n", attempts}}));
    Attempt(*host);
  }
  EXPECT_TRUE(AllDeliveredOnce(kGood)) << Describe(Delivered("g")) << "\n"
                                       << DescribeRequests(Lines(), 0);
  // The search goes on until the refused bundles are held apart too.
  for (int i = 0; i < 12; ++i) {
    if (i < 4) host->Send(LogEvent("r", {{"n", attempts + i}}));
    Attempt(*host);
  }
  ASSERT_EQ(host->Quit(), 0);
  log += host->Log();
  EXPECT_TRUE(AllDeliveredOnce(kGood)) << Describe(Delivered("g"));
  std::set<int64_t> heldRefused;  // The refused events whose bundle is held apart.
  for (const Json& line : Lines()) {
    if (line["request"] != "upload") continue;
    const Json& bundles = line["batch"]["bundles"];
    for (const Json& bundle : bundles) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] != "r") continue;
        const int64_t n = event["params"].value("n", int64_t{-1});
        EXPECT_FALSE(heldRefused.count(n) && bundles.size() > 1)
            << "r" << n << " went back to a batch\n"
            << line.dump();
        // Alone, refused after two failures: held apart from now on.
        if (bundles.size() == 1 && bundle.value("retry_count", 0) >= 2) heldRefused.insert(n);
      }
    }
  }
  EXPECT_FALSE(heldRefused.empty());
  EXPECT_TRUE(Delivered("r").empty());
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Statuses, HostHeldApartTurnTest, ::testing::Values(503, 429),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

// A path that closes the connection on every body over 2,000 bytes while each bundle alone
// passes, met by short runs of two attempts each: the batch is split, and goes on at the size
// that passed, across launches, until every event is delivered, each once.
TEST_F(HostShortRunsTest, APathDroppingLargeBodiesIsDrainedOverShortRuns) {
  constexpr int kEvents = 12;
  // A run that reaches a busy service queues the events, a bundle each.
  StartCollector("upload=over:0:503", Config(kAppID, kAttemptsAsked));
  {
    auto host = Launch();
    for (int i = 0; i < kEvents; ++i) {
      host->Send(LogEvent("g", {{"n", i}}));
      Attempt(*host);
    }
    ASSERT_EQ(host->Quit(), 0);
  }
  ASSERT_TRUE(Delivered("g").empty());
  StartCollector("upload=over:2000:close", Config(kAppID, kAttemptsAsked));
  std::string log;
  int runs = 0;
  for (; runs < 8 && !AllDeliveredOnce(kEvents); ++runs) {
    auto host = Launch();
    for (int i = 0; i < 2; ++i) Attempt(*host);
    ASSERT_EQ(host->Quit(), 0);
    log += host->Log();
  }
  EXPECT_TRUE(AllDeliveredOnce(kEvents)) << Describe(Delivered("g"));
  EXPECT_EQ(EventsCountedLostInAll(log), 0) << log;
}

}  // namespace
