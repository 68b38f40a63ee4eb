// The upload road's promises, held as properties of random runs of the real program against the
// loopback collector on one home. A run draws its rules from its seed: events the service refuses
// for good (400, 413) or answers 429, 503, 500 or nothing every time; a path that refuses bodies
// over a size, a share of uploads refused at random, an outage answered with an HTML 400 page,
// configuration requests answered 503 or not at all (most of these ending after a number of
// requests); the stored configuration aged past its cache time now and then. It launches the
// program several times; each launch logs events (some after a user property was set or cleared,
// some after a consent change), switches away and back, and ends by a quit, a SIGTERM or a SIGKILL
// at a random point. Between launches one stored row is now and then damaged as another process
// could (a metadata row that the checks empty, an audience result no evaluation makes, a raw event
// that does not decode, a queue row that cannot be read). Then the path is healthy, but for the
// refusals for good, for a bounded number of attempts, and:
// - every event logged is delivered at least once, or counted on the data-loss line (23318), or,
//   only when the service refuses its bundle for good, still kept; never two of these;
// - nothing is lost but what a damaged row carried, and the data-loss line counts exactly what
//   was lost and the parts the damage cost;
// - every event not refused for good (nor bundled with one) and not carried by a damaged row is
//   delivered within those attempts;
// - the requests and the CPU time of each launch stay within a bound per attempt.
// An event logged within the last second before a SIGKILL may be lost uncounted (the reply to
// the app precedes the write); it may not be counted without being lost.
//
// QUELLMARK_ROAD_SEEDS=N runs N seeds (from QUELLMARK_ROAD_SEED_BASE, default 1000) instead of
// the few of every run; QUELLMARK_ROAD_SEED=S runs seed S alone. A failure names its seed. Give
// them to the executable itself: ctest runs the list it made when the executable was built.

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include "analytics/proto/messages.h"
#include "platform/security/gzip.h"
#include "tools/collector/host_life_test_support.h"
#include "tools/collector/host_program_test_support.h"

namespace {

// Upload timing that leaves every attempt to the test (a fetched configuration starts one too),
// and the shortest configuration cache time there is.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"measurement.upload.interval", "3600000"},
    {"measurement.upload.initial_upload_delay_time", "600000"},
    {"measurement.upload.retry_time", "600000"},
    {"measurement.config.cache_time", "60000"},
};

// What the test holds a launch to: at most this many requests per upload attempt (and a few for
// the start), and this much CPU time per attempt (and some for the start and the quit). A batch
// that is halved to find a refused bundle takes some requests; a loop that sends the same batch
// again and again, or a bundle built again and again, exceeds both.
constexpr int64_t kRequestsPerAttempt = 24;
constexpr int64_t kRequestsAtStart = 6;
constexpr double kCPUPerAttempt = 1.0;
constexpr double kCPUAtStart = 4.0;
// The healthy attempts at the end: launches of so many attempts each.
constexpr int kHealthyLaunches = 3;
constexpr int kHealthyAttemptsPerLaunch = 10;

constexpr const char* kDataLoss = "I-ACS023318]";

// The seeds of a run: those named by the environment, or the few every run of the suite takes.
std::vector<uint32_t> Seeds() {
  if (const char* one = std::getenv("QUELLMARK_ROAD_SEED")) {
    return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  if (const char* count = std::getenv("QUELLMARK_ROAD_SEEDS")) {
    const char* base = std::getenv("QUELLMARK_ROAD_SEED_BASE");
    const uint32_t first = base ? static_cast<uint32_t>(std::strtoul(base, nullptr, 10)) : 1000;
    std::vector<uint32_t> seeds;
    for (uint32_t i = 0; i < std::strtoul(count, nullptr, 10); ++i) seeds.push_back(first + i);
    return seeds;
  }
  // Each meets a fault the road once had: a bundle answered 429 every time (1); bundles answered
  // 503 and 500 every time (14); an emptied metadata row (20); a bundle refused with 400, held
  // apart, while the configuration is past its cache time (34).
  return {1, 14, 20, 34};
}

// The sum of the counts on every data-loss line of `log`.
int64_t CountedLost(const std::string& log) {
  int64_t total = 0;
  for (size_t at = log.find(kDataLoss); at != std::string::npos; at = log.find(kDataLoss, at + 1)) {
    total += std::max<int64_t>(EventsCountedLost(log.substr(at)), 0);
  }
  return total;
}

// The parameter "n" of a stored or sent event (-1 without one).
int64_t NumberOf(const APMPBEvent& event) {
  for (const fnd::Value& item :
       NANOGetArray(&event, APMPBEvent::kParams, &APMPBEventParam::messageClass())
           .value_or(fnd::Array())) {
    auto param = item.recordAs<APMPBEventParam>();
    if (param && NANOGetString(param.get(), APMPBEventParam::kName).value_or("") == "n") {
      return NANOGetInt64(param.get(), APMPBEventParam::kIntValue);
    }
  }
  return -1;
}

// Rows of a query with their blobs as bytes (NULL and other types as empty data).
std::vector<std::pair<int64_t, fnd::Data>> Blobs(const std::string& db, const std::string& sql) {
  std::vector<std::pair<int64_t, fnd::Data>> rows;
  sqlite3* handle = nullptr;
  // Read-write: a run that ended by SIGKILL may have left a journal to roll back.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_busy_timeout(handle, 10000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 1));
      rows.emplace_back(
          sqlite3_column_int64(statement, 0),
          bytes ? fnd::Data(bytes, bytes + sqlite3_column_bytes(statement, 1)) : fnd::Data());
    }
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

// Whether the database has its tables (a launch killed early may have left a file without).
bool HasTables(const std::string& db) {
  if (db.empty()) return false;
  const auto rows = Blobs(db,
                          "SELECT COUNT(*), NULL FROM sqlite_master WHERE name IN ('raw_events', "
                          "'raw_events_metadata', 'queue', 'audience_filter_values', "
                          "'app_metadata')");
  return !rows.empty() && rows[0].first == 5;
}

// The CPU time the process has used so far, in seconds (-1 when it cannot be read).
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state (3), ..., utime (14), stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The damage one launch may meet.
enum class Damage {
  kEmptiedMetadata,  // A metadata row holding only a user property the checks refuse.
  kAudienceResult,   // An audience result with bits of filters no configuration may have.
  kRawEvent,         // A raw event whose stored bytes do not decode.
  kQueueRow,         // A queue row that cannot be read.
};

const char* Name(Damage damage) {
  switch (damage) {
    case Damage::kEmptiedMetadata:
      return "an emptied metadata row";
    case Damage::kAudienceResult:
      return "an audience result no evaluation makes";
    case Damage::kRawEvent:
      return "a raw event that does not decode";
    case Damage::kQueueRow:
      return "a queue row that cannot be read";
  }
  return "";
}

// A damaged row: how to find it again, what it was when damaged, and what its loss is counted as
// besides the events it carried.
struct Damaged {
  Damage damage;
  std::string query;  // Its bytes, by rowid and blob.
  fnd::Data bytes;
  int64_t partsCounted;  // What the data-loss line owes it besides the app's events it carried.
  int64_t event = -1;    // The raw event that no longer decodes.
};

class HostRoadPropertyTest : public HostRoadTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  HostRoadPropertyTest() : random_(GetParam()) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // ---- The rules of the run.

  // Draws the collector's rules: the refusals for good (which stay for the healthy attempts) and
  // the path's troubles (which do not).
  void DrawRules() {
    for (const char* status : {"400", "413", "429", "503", "500", "close"}) {
      if (!Chance(0.22)) continue;
      const std::string name =
          std::string("r") + (std::string(status) == "close" ? "none" : status);
      refused_.push_back(name);
      refusals_ += "upload=refuse:" + name + ":" + status + ",";
    }
    auto maybeEnd = [&](int low, int high) {
      return Chance(0.5) ? "@" + std::to_string(Between(low, high)) : std::string();
    };
    if (Chance(0.3)) {
      path_ += "upload=page:400@" + std::to_string(Between(2, 12)) + ",";
    }
    if (Chance(0.3)) {
      const int bytes = Between(1200, 6000);
      path_ += "upload=over:" + std::to_string(bytes) + ":413" + maybeEnd(5, 30) + ",";
    }
    if (Chance(0.4)) {
      static const char* kStatuses[] = {"400", "413", "500", "503", "429", "404"};
      const int percent = Between(10, 60);
      const char* status = kStatuses[Between(0, 5)];
      const int seed = Between(1, 1000000);
      path_ += "upload=random:" + std::to_string(percent) + ":" + status + ":" +
               std::to_string(seed) + maybeEnd(5, 40) + ",";
    }
    if (Chance(0.35)) {
      const char* answer = Chance(0.5) ? "close" : "503";
      path_ += std::string("config=always:") + answer + maybeEnd(1, 6) + ",";
    }
    Note("rules: refusals for good \"" + refusals_ + "\", path \"" + path_ + "\"");
  }

  // ---- Launches.

  void Note(const std::string& text) { journal_ += text + "\n"; }

  // Waits (bounded) until the engine has started, and so hears of the application's switches.
  static bool WaitUntilStarted(Host& host) {
    return WaitForLog(host, "I-ACS023012]");  // "Analytics collection enabled".
  }

  // One upload attempt (the application switching away and back): waits (bounded) until the
  // requests it brought on have been answered and taken: nothing new at the collector and in the
  // program's answers for a moment.
  void Attempt(Host& host) {
    ++attempts_;
    const size_t firstLine = LineCount();
    host.Send(R"({"app": "resignActive"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto state = [&] {
      const std::string log = host.Log();
      size_t marks = 0;
      for (const char* mark : {"I-ACS023037]", "I-ACS023043]", "I-ACS023044]", "I-ACS023127]",
                               "I-ACS023040]", "I-ACS023034]", "I-ACS023033]"}) {
        marks += Occurrences(log, mark);
      }
      return std::pair{LineCount(), marks};
    };
    auto last = state();
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < deadline;) {
      host.Send(R"({"wait": 150})");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto now = state();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    host.Send(R"({"app": "activate"})");
    const int64_t requests = static_cast<int64_t>(LineCount() - firstLine);
    EXPECT_LE(requests, kRequestsPerAttempt) << "attempt " << attempts_;
    mostRequestsInAnAttempt_ = std::max(mostRequestsInAnAttempt_, requests);
  }
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  // Logs the event `name` with the next number; remembers it.
  void Log(Host& host, const std::string& name) {
    const int64_t n = next_++;
    host.Send(LogEvent(name, {{"n", n}}));
    launchEvents_.push_back(n);
    names_[n] = name;
  }

  // Before a signal: the events logged in this launch that the program may not have taken (no
  // reply yet) are not known to be logged; before a SIGKILL also those whose reply may have come
  // within the last second.
  void MarkUncertain(Host& host, bool kill) {
    replies_.emplace_back(std::chrono::steady_clock::now(), host.Replies("logEvent"));
    const auto cut = std::chrono::steady_clock::now() -
                     (kill ? std::chrono::seconds(1) : std::chrono::seconds(0));
    size_t replied = 0;
    for (const auto& [when, count] : replies_) {
      if (when <= cut) replied = count;
    }
    for (size_t i = replied; i < launchEvents_.size(); ++i) uncertain_.insert(launchEvents_[i]);
  }

  // After a signal: an event not known to be logged that was stored or delivered all the same
  // is as logged as any other.
  void KeepWhatSurvived() {
    const std::set<int64_t> stored = Stored(), delivered = Delivered();
    std::erase_if(uncertain_,
                  [&](int64_t n) { return stored.contains(n) || delivered.contains(n); });
  }

  // One step of a launch, drawn.
  void Step(Host& host) {
    replies_.emplace_back(std::chrono::steady_clock::now(), host.Replies("logEvent"));
    const int draw = Between(0, 99);
    if (draw < 45) {
      for (int i = Between(1, 3); i > 0; --i) Log(host, "g");
    } else if (draw < 55) {
      if (Chance(0.6)) {
        host.Send(Analytics("setUserProperty",
                            Json::array({"qm_tier", "t" + std::to_string(Between(0, 3))})));
      } else {
        host.Send(Analytics("setUserProperty", Json::array({"qm_tier", nullptr})));
      }
      Log(host, "g");
    } else if (draw < 63) {
      adGranted_ = !adGranted_;
      host.Send(Analytics("setConsent", Json::array({{{"analyticsStorageConsentGranted", true},
                                                      {"adStorageConsentGranted", adGranted_}}})));
      Log(host, "g");
    } else if (draw < 73 && !refused_.empty()) {
      // In a bundle of its own as far as the road allows: what was logged before goes first.
      Attempt(host);
      Log(host, refused_[Between(0, static_cast<int>(refused_.size()) - 1)]);
      Attempt(host);
    } else if (draw < 96) {
      Attempt(host);
    } else {
      AgeConfiguration();
    }
  }

  // Makes the stored configuration older than its cache time, as if an hour had passed.
  void AgeConfiguration() {
    const std::string db = Database();
    if (!HasTables(db)) return;
    Write(db, "UPDATE app_metadata SET remote_config_timestamp = remote_config_timestamp - 7200");
    Note("  the configuration aged");
  }

  // Damages one stored row, drawn among those there are.
  // The draws never depend on what the program did, so that a seed makes the same plan in every
  // run: a damage that finds nothing to damage falls back to a queue row.
  void DamageOneRow() {
    Damage damage = static_cast<Damage>(Between(0, 3));
    const int which = Between(0, 1 << 20);
    const std::string db = Database();
    if (!HasTables(db)) return;
    const auto raw = Blobs(db, "SELECT rowid, data FROM raw_events");
    if (raw.empty() && (damage == Damage::kEmptiedMetadata || damage == Damage::kRawEvent)) {
      damage = Damage::kQueueRow;
    }
    if (damage == Damage::kAudienceResult &&
        Query(db, "SELECT COUNT(*) FROM audience_filter_values WHERE audience_id = 1")[0][0] !=
            "0") {
      damage = Damage::kQueueRow;
    }
    Damaged damaged{damage, "", {}, 0};
    switch (damage) {
      case Damage::kEmptiedMetadata: {
        // One user property with a value of 5,000 letters, and nothing else.
        fnd::Data property = {0x08};  // Set time in milliseconds.
        APMPAppendVarint(&property, 1700000000000);
        const std::string name = "qm_tier", value(5000, 'x');
        const fnd::Data nameField = WithTag(0x12, fnd::Data(name.begin(), name.end()));
        const fnd::Data valueField = WithTag(0x1a, fnd::Data(value.begin(), value.end()));
        property.insert(property.end(), nameField.begin(), nameField.end());
        property.insert(property.end(), valueField.begin(), valueField.end());
        const fnd::Data bytes = WithTag(0x1a, property);  // The bundle's user properties.
        const int64_t fingerprint = 777000 + static_cast<int64_t>(damaged_.size());
        Write(db,
              "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (" +
                  std::to_string(fingerprint) + ", ?)",
              bytes);
        Write(db, "UPDATE raw_events SET metadata_fingerprint = " + std::to_string(fingerprint));
        for (const auto& [rowID, data] : raw) {
          if (auto event = APMPBEvent::initWithBuffer(data)) carried_.insert(NumberOf(*event));
        }
        damaged.query =
            "SELECT rowid, metadata FROM raw_events_metadata WHERE "
            "metadata_fingerprint = " +
            std::to_string(fingerprint);
        damaged.partsCounted = 1;  // The property.
        break;
      }
      case Damage::kAudienceResult: {
        // Three words of every bit: filters 0 to 191, of which no configuration has those past 99.
        fnd::Data bits = {0x0a, 30};
        for (int word = 0; word < 3; ++word) {
          bits.insert(bits.end(), 9, 0xff);
          bits.push_back(0x01);
        }
        Write(db, "INSERT INTO audience_filter_values (audience_id, current_results) VALUES (1, ?)",
              bits);
        damaged.query =
            "SELECT rowid, current_results FROM audience_filter_values WHERE "
            "audience_id = 1";
        damaged.partsCounted = 1;
        break;
      }
      case Damage::kRawEvent: {
        const auto& [rowID, data] = raw[static_cast<size_t>(which) % raw.size()];
        if (auto event = APMPBEvent::initWithBuffer(data)) damaged.event = NumberOf(*event);
        // One of the app's events is counted among the events lost; one of the engine's own
        // (a session start, say) is counted all the same.
        if (damaged.event >= 0) carried_.insert(damaged.event);
        damaged.partsCounted = damaged.event >= 0 ? 0 : 1;
        Write(db, "UPDATE raw_events SET data = X'00FF' WHERE rowid = " + std::to_string(rowID));
        damaged.query = "SELECT rowid, data FROM raw_events WHERE rowid = " + std::to_string(rowID);
        break;
      }
      case Damage::kQueueRow: {
        Write(db,
              "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
              "VALUES (?, strftime('%s', 'now'), 0, 0)",
              fnd::Data(64, 0xa5));
        const auto rows = Query(db, "SELECT MAX(rowid) FROM queue");
        damaged.query = "SELECT rowid, data FROM queue WHERE rowid = " + rows[0][0];
        damaged.partsCounted = 1;  // Counted as one event, the least a bundle holds.
        break;
      }
    }
    const auto rows = Blobs(db, damaged.query);
    ASSERT_EQ(rows.size(), 1u) << damaged.query;
    damaged.bytes = rows[0].second;
    damaged_.push_back(damaged);
    Note(std::string("  damaged: ") + Name(damage));
  }
  // Whether the damaged row is gone or rewritten (the program has met it).
  bool Met(const Damaged& damaged) {
    const auto rows = Blobs(Database(), damaged.query);
    return rows.empty() || rows[0].second != damaged.bytes;
  }
  bool AnyDamageWaits() {
    return std::any_of(damaged_.begin(), damaged_.end(),
                       [&](const Damaged& damaged) { return !Met(damaged); });
  }

  // One launch with troubles: drawn steps, then a drawn end.
  void TroubledLaunch(int index) {
    if (!Database().empty()) {
      if (Chance(0.3)) DamageOneRow();
      if (Chance(0.35)) AgeConfiguration();
    }
    // A SIGKILL may lose log lines not yet written: none while a damage waits to be met, whose
    // count the data-loss line must show.
    const bool mayKill = !AnyDamageWaits();
    launchEvents_.clear();
    replies_.clear();
    const size_t firstLine = LineCount();
    const int attemptsBefore = attempts_;
    auto host = Launch();
    ASSERT_TRUE(WaitUntilStarted(*host)) << host->Log();
    const int steps = Between(2, 7);
    for (int i = 0; i < steps; ++i) Step(*host);
    // The end comes right after the last step, or once the program has answered every event,
    // or some time after that.
    const int point = Between(0, 2);
    if (point >= 1) {
      EXPECT_TRUE(WaitForReplies(*host, launchEvents_.size()));
    }
    if (point == 2) std::this_thread::sleep_for(std::chrono::milliseconds(Between(0, 2000)));
    const double cpu = CPUSeconds(host->pid());
    const int end = Between(0, 9);
    std::string how;
    if (end < 4) {
      how = "quit";
      EXPECT_EQ(host->Quit(), 0);
    } else if (end < 7 || !mayKill) {
      how = "SIGTERM";
      MarkUncertain(*host, false);
      const HostExit status = host->Signal(SIGTERM);
      EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << PrintToString(status);
    } else {
      how = "SIGKILL";
      MarkUncertain(*host, true);
      host->Kill();
    }
    logs_ += host->Log();
    if (how != "quit") KeepWhatSurvived();
    CheckLaunch(index, firstLine, attempts_ - attemptsBefore, cpu);
    Note("launch " + std::to_string(index) + ": " + std::to_string(steps) + " steps, events " +
         (launchEvents_.empty() ? std::string("none")
                                : std::to_string(launchEvents_.front()) + " to " +
                                      std::to_string(launchEvents_.back())) +
         ", " + std::to_string(attempts_ - attemptsBefore) + " attempts, ended by " + how);
    NoteRequests(firstLine);
  }
  static std::string PrintToString(const HostExit& exit) {
    std::ostringstream text;
    PrintTo(exit, &text);
    return text.str();
  }

  // The requests the collector met since `firstLine`, one line each: the kind, the answer and
  // the events of each bundle (by number; the refused ones by name).
  void NoteRequests(size_t firstLine) {
    const std::vector<Json> lines = Lines();
    for (size_t i = firstLine; i < lines.size(); ++i) {
      const Json& line = lines[i];
      std::string text = "    " + line.value("request", std::string()) + " " +
                         std::to_string(line.value("status", 0));
      if (line.contains("fault")) text += " no answer";
      if (line.contains("standing")) text += " (" + line["standing"].get<std::string>() + ")";
      if (line.contains("refused_event")) {
        text += " (refuses " + line["refused_event"].get<std::string>() + ")";
      }
      if (line.contains("batch")) {
        for (const Json& bundle : line["batch"]["bundles"]) {
          text += " [";
          for (const Json& event : bundle["events"]) {
            const std::string name = event["name"];
            if (name.rfind("_", 0) == 0) continue;
            text += (text.back() == '[' ? "" : " ") +
                    (name == "g" ? std::to_string(event["params"].value("n", int64_t{-1}))
                                 : name + std::to_string(event["params"].value("n", int64_t{-1})));
          }
          text += "]";
        }
      }
      Note(text);
    }
  }

  // The requests and the CPU time of a launch stay within their bounds.
  void CheckLaunch(int index, size_t firstLine, int attempts, double cpu) {
    const std::vector<Json> lines = Lines();
    int64_t requests = 0;
    for (size_t i = firstLine; i < lines.size(); ++i) {
      if (lines[i]["request"] == "upload" || lines[i]["request"] == "config") ++requests;
    }
    EXPECT_LE(requests, kRequestsAtStart + kRequestsPerAttempt * attempts)
        << "launch " << index << ": " << requests << " requests in " << attempts << " attempts";
    EXPECT_LE(cpu, kCPUAtStart + kCPUPerAttempt * attempts)
        << "launch " << index << ": " << cpu << " s of CPU in " << attempts << " attempts";
    maxRequestsPerAttempt_ =
        std::max(maxRequestsPerAttempt_, static_cast<double>(requests) / std::max(attempts, 1));
    maxCPU_ = std::max(maxCPU_, cpu);
  }

  // ---- What the run ends with.

  // The events (by number) of accepted uploads.
  std::set<int64_t> Delivered() {
    std::set<int64_t> delivered;
    for (const Json& line : Lines()) {
      if (line["request"] != "upload" || (line["status"] != 200 && line["status"] != 204) ||
          line.contains("fault") || line.contains("delay_ms")) {
        continue;
      }
      for (const Json& bundle : line["batch"]["bundles"]) {
        for (const Json& event : bundle["events"]) {
          if (event["params"].contains("n")) delivered.insert(event["params"]["n"].get<int64_t>());
        }
      }
    }
    return delivered;
  }
  // The events (by number) sent in one bundle with an event the service refuses for good.
  std::set<int64_t> BoundToARefusal() {
    std::set<int64_t> bound;
    for (const Json& line : Lines()) {
      if (line["request"] != "upload" || !line.contains("batch")) continue;
      for (const Json& bundle : line["batch"]["bundles"]) {
        bool refused = false;
        for (const Json& event : bundle["events"]) {
          refused |= std::find(refused_.begin(), refused_.end(), event["name"]) != refused_.end();
        }
        if (!refused) continue;
        for (const Json& event : bundle["events"]) {
          if (event["params"].contains("n")) bound.insert(event["params"]["n"].get<int64_t>());
        }
      }
    }
    return bound;
  }
  // The events (by number) still stored: raw events and queued bundles.
  std::set<int64_t> Stored() {
    std::set<int64_t> stored;
    const std::string db = Database();
    if (!HasTables(db)) return stored;
    for (const auto& [rowID, data] : Blobs(db, "SELECT rowid, data FROM raw_events")) {
      if (auto event = APMPBEvent::initWithBuffer(data)) stored.insert(NumberOf(*event));
    }
    for (const auto& [rowID, data] : Blobs(db, "SELECT rowid, data FROM queue")) {
      fnd::Data inflated;
      if (!security::Gunzip(data, 64 << 20, &inflated)) continue;
      auto bundle = APMPBMeasurementBundle::initWithBuffer(inflated);
      if (!bundle) continue;
      for (const fnd::Value& item :
           NANOGetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass())
               .value_or(fnd::Array())) {
        if (auto event = item.recordAs<APMPBEvent>()) stored.insert(NumberOf(*event));
      }
    }
    // A raw event that no longer decodes, while it waits to be met.
    for (const Damaged& damaged : damaged_) {
      if (damaged.event >= 0 && !Met(damaged)) stored.insert(damaged.event);
    }
    stored.erase(-1);
    return stored;
  }
  // The events that must be delivered: logged certainly, not refused for good nor bundled with
  // such an event, not carried by a damaged row.
  std::set<int64_t> Due() {
    const std::set<int64_t> bound = BoundToARefusal();
    std::set<int64_t> due;
    for (const auto& [n, name] : names_) {
      if (std::find(refused_.begin(), refused_.end(), name) != refused_.end()) continue;
      if (bound.contains(n) || carried_.contains(n) || uncertain_.contains(n)) continue;
      due.insert(n);
    }
    return due;
  }
  static std::string List(const std::set<int64_t>& numbers) {
    std::string text;
    for (int64_t n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
  }

  // The path healthy but for the refusals for good: launches of attempts until every due event
  // is delivered, within the bound.
  void HealthyAttempts() {
    StartCollector(refusals_, Config(kAppID, kSettings));
    for (int launch = 0; launch < kHealthyLaunches; ++launch) {
      const size_t firstLine = LineCount();
      const int attemptsBefore = attempts_;
      auto host = Launch();
      ASSERT_TRUE(WaitUntilStarted(*host)) << host->Log();
      auto done = [&] {
        const std::set<int64_t> delivered = Delivered();
        const std::set<int64_t> due = Due();
        return std::includes(delivered.begin(), delivered.end(), due.begin(), due.end());
      };
      bool all = false;
      for (int i = 0; i < kHealthyAttemptsPerLaunch && !(all = done()); ++i) Attempt(*host);
      const double cpu = CPUSeconds(host->pid());
      EXPECT_EQ(host->Quit(), 0);
      logs_ += host->Log();
      CheckLaunch(100 + launch, firstLine, attempts_ - attemptsBefore, cpu);
      healthyAttempts_ += attempts_ - attemptsBefore;
      Note("healthy launch " + std::to_string(launch) + ": " +
           std::to_string(attempts_ - attemptsBefore) + " attempts");
      NoteRequests(firstLine);
      if (all) break;
    }
  }

  void CheckPromises() {
    const std::set<int64_t> delivered = Delivered();
    const std::set<int64_t> stored = Stored();
    const std::set<int64_t> bound = BoundToARefusal();
    std::set<int64_t> lost, lostUncertain, late, keptWithoutCause, lostWithoutCause;
    for (const auto& [n, name] : names_) {
      const bool refusedForGood =
          bound.contains(n) || std::find(refused_.begin(), refused_.end(), name) != refused_.end();
      if (!delivered.contains(n) && !stored.contains(n)) {
        (uncertain_.contains(n) ? lostUncertain : lost).insert(n);
        if (!uncertain_.contains(n) && !carried_.contains(n)) lostWithoutCause.insert(n);
      }
      if (!delivered.contains(n) && stored.contains(n) && !refusedForGood &&
          !carried_.contains(n)) {
        keptWithoutCause.insert(n);
      }
    }
    const std::set<int64_t> due = Due();
    std::set_difference(due.begin(), due.end(), delivered.begin(), delivered.end(),
                        std::inserter(late, late.end()));
    int64_t parts = 0;
    for (const Damaged& damaged : damaged_) {
      if (Met(damaged)) parts += damaged.partsCounted;
    }
    const int64_t counted = CountedLost(logs_);

    EXPECT_TRUE(late.empty()) << "not delivered within " << healthyAttempts_
                              << " healthy attempts: " << List(late);
    EXPECT_TRUE(lostWithoutCause.empty())
        << "lost, though no damaged row carried them: " << List(lostWithoutCause);
    EXPECT_TRUE(keptWithoutCause.empty())
        << "still stored, though not refused for good: " << List(keptWithoutCause);
    // Every loss counted once, nothing delivered or kept counted: the count is what was lost
    // (and may include what was lost uncounted to a SIGKILL) and the parts the damage cost.
    EXPECT_GE(counted, static_cast<int64_t>(lost.size()) + parts)
        << "lost: " << List(lost) << "; parts: " << parts;
    EXPECT_LE(counted, static_cast<int64_t>(lost.size() + lostUncertain.size()) + parts)
        << "lost: " << List(lost) << "; lost at a SIGKILL: " << List(lostUncertain)
        << "; parts: " << parts;
    summary_ = "events " + std::to_string(names_.size()) + ", delivered " +
               std::to_string(delivered.size()) + ", still stored " +
               std::to_string(stored.size()) + ", lost " + List(lost) + ", lost at a SIGKILL " +
               List(lostUncertain) + ", counted " + std::to_string(counted) + ", parts " +
               std::to_string(parts) + ", most requests per attempt " +
               std::to_string(maxRequestsPerAttempt_) + " (in one attempt " +
               std::to_string(mostRequestsInAnAttempt_) + "), most CPU of a launch " +
               std::to_string(maxCPU_) + " s\n";
    Note(summary_);
  }

  std::mt19937 random_;
  std::string refusals_;                  // The collector's refusals for good.
  std::string path_;                      // The path's troubles.
  std::vector<std::string> refused_;      // The names of the events refused for good.
  std::map<int64_t, std::string> names_;  // Every event logged, by number.
  std::set<int64_t> uncertain_;           // Logged within the last second before a SIGKILL.
  std::set<int64_t> carried_;             // Carried by a damaged row.
  std::vector<Damaged> damaged_;
  std::vector<int64_t> launchEvents_;  // This launch's events, in order.
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> replies_;
  int64_t next_ = 0;
  bool adGranted_ = true;
  int attempts_ = 0;
  int healthyAttempts_ = 0;
  double maxRequestsPerAttempt_ = 0;
  int64_t mostRequestsInAnAttempt_ = 0;
  double maxCPU_ = 0;
  std::string logs_;     // Every launch's log.
  std::string journal_;  // What the run did, for a failure's report.
  std::string summary_;  // Its figures.
};

TEST_P(HostRoadPropertyTest, TheRoadKeepsItsPromises) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUELLMARK_ROAD_SEED=" + std::to_string(seed) +
               " replays it)");
  DrawRules();
  StartCollector(refusals_ + path_, Config(kAppID, kSettings));
  const int launches = Between(3, 6);
  for (int i = 0; i < launches && !HasFatalFailure(); ++i) TroubledLaunch(i);
  if (!HasFatalFailure()) HealthyAttempts();
  if (!HasFatalFailure()) CheckPromises();
  if (HasFailure()) ADD_FAILURE() << "what seed " << seed << " did:\n" << journal_;
  std::cout << "seed " << seed << ": " << summary_ << std::flush;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostRoadPropertyTest, ::testing::ValuesIn(Seeds()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

}  // namespace
