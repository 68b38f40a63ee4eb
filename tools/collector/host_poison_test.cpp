// One bad item against the real program and the loopback collector: a created event with a time
// an upload refuses, a raw row written by another process, a damaged metadata bundle, an audience
// filter or an event-counts row that cannot be used. Each is placed through its real road (a
// served program, the channel, a second connection to the program's database); the events logged
// after it must still be uploaded by the engine's own timer (the app is not switched away), in
// the same run and after a relaunch, and what was set aside is said in the log.
//
// Each case runs on a home of its own: a first run against a port that refuses every connection
// stores a few events ("carrier" among them) and a user property, so that rows exist for the
// second connection to spoil; a second run fetches the configuration (with its served program),
// waits until everything stored was sent, places what is placed while it runs, logs "after" and
// "carrier" and waits for their upload; a third run logs "after_relaunch" and waits for it. Debug
// mode keeps the engine's timer at its shortest.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "analytics/proto/message_base.h"
#include "tools/collector/host_life_test_support.h"
#include "tools/collector/host_program_test_support.h"
#include "tools/collector/host_road_test_support.h"

namespace {

constexpr const char* kDebug = "-ZIVAnalyticsDebugEnabled";

// Adds `attribute` to every stored metadata bundle, each kept under its fingerprint.
void AddToEveryMetadataBundle(const std::string& path,
                              const std::shared_ptr<APMPBUserAttribute>& attribute) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::vector<std::pair<int64_t, fnd::Data>> rows;
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT rowid, metadata FROM raw_events_metadata", -1, &read, nullptr),
      SQLITE_OK);
  while (sqlite3_step(read) == SQLITE_ROW) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(read, 1));
    rows.emplace_back(sqlite3_column_int64(read, 0),
                      fnd::Data(bytes, bytes + sqlite3_column_bytes(read, 1)));
  }
  sqlite3_finalize(read);
  sqlite3_close(db);
  ASSERT_FALSE(rows.empty());
  for (const auto& [rowID, data] : rows) {
    auto bundle = APMPBMeasurementBundle::initWithBuffer(data);
    ASSERT_NE(bundle, nullptr);
    fnd::Array properties = NANOGetArray(bundle.get(), APMPBMeasurementBundle::kUserAttributes,
                                         &APMPBUserAttribute::messageClass())
                                .value_or(fnd::Array());
    properties.emplace_back(std::static_pointer_cast<fnd::Record>(attribute));
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kUserAttributes, &properties);
    Write(path,
          "UPDATE raw_events_metadata SET metadata = ? WHERE rowid = " + std::to_string(rowID),
          *bundle->protoBuffer());
  }
}

// A user attribute named `name`, set a second after 2023 began, with `value` as its string
// value when given (none otherwise).
std::shared_ptr<APMPBUserAttribute> Attribute(const std::string& name,
                                              const std::optional<std::string>& value) {
  auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(attribute.get(), APMPBUserAttribute::kName, name);
  NANOSetInt64(attribute.get(), APMPBUserAttribute::kSetTimestampMillis, 1672531201000);
  if (value) NANOSetString(attribute.get(), APMPBUserAttribute::kStringValue, *value);
  return attribute;
}

// A program whose create callback logs "made" at `time` (an expression) for the event "trigger".
std::string CreatingProgram(const std::string& time) {
  return "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
         "(Var \"log\") (Assign \"log\" (@require \"internal.eventLogger\")) "
         "(@reg 0 (Fn \"mk\" (CreateArray \"e\") "
         "(If (IdentityEquals (Apply (Get \"e\") \"getEventName\" (CreateArray)) \"trigger\") "
         "(Quote (@log \"made\" " +
         time +
         " (CreateObject \"from_program\" 1))))) "
         "(CreateObject \"type\" \"create\"))";
}

class HostPoisonRoad : public HostRoadTest {
 protected:
  // Waits (bounded by `patience`) for an upload that carries the app event `name`, without
  // switching the app away: only the engine's own timer sends. The console is kept busy meanwhile.
  bool WaitForTimedUploadOf(Host& host, const std::string& name,
                            std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto found = [&] {
      for (const Json& line : lines_) {
        if (!IsUpload(line) || line["status"] != 204) continue;
        const std::vector<std::string> names = AppEvents(line);
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(200), found)) return true;
      }
      host.Send(R"({"wait": 100})");
    }
    return false;
  }
  // Waits (bounded) until nothing is left to send, without switching the app away.
  bool WaitUntilAllSent(Host& host) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string db = Database();
      if (Count(db, "raw_events", true) == 0 && Count(db, "queue", true) == 0) return true;
      host.Send(R"({"wait": 100})");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

struct Poison {
  const char* name;
  // The time expression of the served program's created event; empty: no program.
  std::string createdAt;
  // Placed by a second connection between the first run and the second.
  std::function<void(const std::string& db)> beforeLaunch;
  // Placed by a second connection while the second run has nothing left to send.
  std::function<void(const std::string& db)> whileRunning;
  // A text the second run's log holds when the item was set aside or repaired ("" for none).
  const char* said;
  // Whether the item is counted on the data-loss line.
  bool counted;
};

// Names the case in a failure's report.
void PrintTo(const Poison& poison, std::ostream* os) { *os << poison.name; }

std::function<void(const std::string&)> Sql(const std::string& sql) {
  return [sql](const std::string& db) { Write(db, sql); };
}

// The cases: the bad items of each kind, and kinds that were already set aside or carried.
std::vector<Poison> Poisons() {
  const std::string kCarrier = "UPDATE raw_events SET ";
  const std::string kWhereCarrier = " WHERE name = 'carrier'";
  return {
      // Created events at times an upload refuses take the time of the event that made them.
      {"created at 0", "0", nullptr, nullptr, "Created event time cannot be uploaded", false},
      {"created at minus 5", "-5", nullptr, nullptr, "Created event time cannot be uploaded",
       false},
      {"created at minus infinity", "(Divide -1 0)", nullptr, nullptr,
       "Created event time cannot be uploaded", false},
      {"created at plus infinity", "(Divide 1 0)", nullptr, nullptr,
       "Created event time cannot be uploaded", false},
      // Uploaded as it is; the upload timer is armed all the same.
      {"created in 2096", "4000000000", nullptr, nullptr, "", false},
      {"stored raw event at 0", "", Sql(kCarrier + "timestamp = 0" + kWhereCarrier), nullptr,
       "Raw event with a time that cannot be uploaded", true},
      {"stored raw event at minus 5", "", Sql(kCarrier + "timestamp = -5" + kWhereCarrier), nullptr,
       "Raw event with a time that cannot be uploaded", true},
      {"fingerprint as text", "", Sql(kCarrier + "metadata_fingerprint = 'abc'" + kWhereCarrier),
       nullptr, "Raw event without a usable metadata fingerprint deleted", true},
      {"fingerprint as a fraction", "",
       Sql(kCarrier + "metadata_fingerprint = 1.5" + kWhereCarrier), nullptr,
       "Raw event without a usable metadata fingerprint deleted", true},
      {"metadata property without a value", "",
       [](const std::string& db) { AddToEveryMetadataBundle(db, Attribute("qm_empty", {})); },
       nullptr, "Parts of stored event metadata that no event could carry dropped", true},
      {"metadata property of 100 characters", "",
       [](const std::string& db) {
         AddToEveryMetadataBundle(db, Attribute("qm_long", std::string(100, 'x')));
       },
       nullptr, "Parts of stored event metadata that no event could carry dropped", true},
      {"event filter that does not decode", "", nullptr,
       Sql("INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) "
           "VALUES (9, 1, 'after', X'FFFF', 0)"),
       "Audience filter that cannot be decoded deleted", false},
      {"property filter that does not decode", "", nullptr,
       Sql("INSERT INTO property_filters (audience_id, filter_id, property_name, data, "
           "session_scoped) VALUES (9, 2, 'qm_tier', X'FFFF', 0)"),
       "Audience filter that cannot be decoded deleted", false},
      {"counts row with a lifetime count of minus 1", "",
       Sql("UPDATE events SET lifetime_count = -1 WHERE name = 'carrier'"), nullptr,
       "Event counts that could not be used were rebuilt", false},
      // Kinds that were already set aside or carried.
      {"undecodable raw event", "", Sql(kCarrier + "data = X'00FF'" + kWhereCarrier), nullptr,
       "Raw event that cannot be bundled deleted", true},
      {"stored raw event in 2096", "", Sql(kCarrier + "timestamp = 4000000000" + kWhereCarrier),
       nullptr, "", false},
  };
}

class HostPoisonTest : public HostPoisonRoad, public ::testing::WithParamInterface<Poison> {};

TEST_P(HostPoisonTest, OneBadItemHoldsBackNothingAfterIt) {
  const Poison& c = GetParam();
  {
    {
      RefusingPort refusing;
      auto first = Launch(refusing.url());
      first->Send(Analytics("setUserProperty", Json::array({"qm_tier", "gold"})));
      ASSERT_TRUE(LogAndStore(*first, "carrier")) << first->Log();
      ASSERT_EQ(first->Quit(), 0);
    }
    if (c.beforeLaunch) c.beforeLaunch(Database());

    fnd::Data config = Config(kAppID);
    if (!c.createdAt.empty()) {
      const fnd::Data field = WithTag(0x4a, ProgramBytes(CreatingProgram(c.createdAt)));
      config.insert(config.end(), field.begin(), field.end());  // programs, tag 9.
    }
    StartCollector("", config);
    {
      auto host = Launch("", {kDebug});
      ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
          << host->Log();
      host->Send(R"({"app": "activate"})");
      if (!c.createdAt.empty()) {
        ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs"))
            << host->Log();
      }
      ASSERT_TRUE(WaitUntilAllSent(*host)) << host->Log();
      if (!c.createdAt.empty()) host->Send(LogEvent("trigger"));
      if (c.whileRunning) c.whileRunning(Database());
      host->Send(LogEvent("after", {{"n", 1}}));
      host->Send(LogEvent("carrier", {{"n", 2}}));
      EXPECT_TRUE(WaitForTimedUploadOf(*host, "after")) << host->Log();
      EXPECT_TRUE(WaitForTimedUploadOf(*host, "carrier")) << host->Log();
      if (!c.createdAt.empty()) {
        EXPECT_TRUE(WaitForTimedUploadOf(*host, "made")) << host->Log();
      }
      ASSERT_EQ(host->Quit(), 0);
      const std::string log = host->Log();
      if (*c.said) {
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
      }
      EXPECT_EQ(EventsCountedLost(log) >= 1, c.counted) << log;
      EXPECT_EQ(log.find("Transaction failed"), std::string::npos) << log;
    }
    {
      auto host = Launch("", {kDebug});
      host->Send(LogEvent("after_relaunch"));
      EXPECT_TRUE(WaitForTimedUploadOf(*host, "after_relaunch")) << host->Log();
      ASSERT_EQ(host->Quit(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Items, HostPoisonTest, ::testing::ValuesIn(Poisons()),
                         [](const ::testing::TestParamInfo<Poison>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Items that would each make every bundle unstorable: a stored metadata bundle of 70 fields of a
// million bytes (each within the decoder's limit for one text, more than a bundle may be once
// together), which every stored raw row is moved onto; an audience filter of the logged event
// whose filter ID no served filter may have; a stored audience result of 35 MB current and 35 MB
// previous results, which every bundle would carry; a stored metadata bundle with a user property
// of 35 MB (past what a decode takes for one text) or with 100,000 user properties. The first
// run's rows are counted once when they are the bad item's (and only then), the filter row is
// deleted with one line, the audience result is deleted with one line and counted once, the
// metadata's properties no write could have made are dropped with one line and counted once, and
// every later event is uploaded, in the same run and after a relaunch.
struct Unstorable {
  const char* name;
  std::function<void(const std::string& db)> beforeLaunch;
  std::function<void(const std::string& db)> whileRunning;
  const char* said;
  bool rowsLost;
  // Stored parts (not events) that are deleted and counted.
  int64_t partsLost = 0;
  // The audience results the bundles of the second run's events carry (0: not checked).
  size_t audienceResults = 0;
};

void PrintTo(const Unstorable& item, std::ostream* os) { *os << item.name; }

// The sum of every data-loss line's count in `log`.
int64_t TotalCountedLost(const std::string& log) {
  int64_t total = 0;
  for (size_t at = log.find("I-ACS023318]"); at != std::string::npos;
       at = log.find("I-ACS023318]", at + 1)) {
    total += std::max<int64_t>(EventsCountedLost(log.substr(at)), 0);
  }
  return total;
}

size_t Occurrences(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The bytes of a stored metadata row.
fnd::Data StoredMetadata(const std::string& db) {
  const auto rows = Query(db, "SELECT hex(metadata) FROM raw_events_metadata LIMIT 1");
  fnd::Data bytes;
  if (rows.empty()) return bytes;
  const std::string& hex = rows[0][0];
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Every raw row moved onto a metadata bundle of 70 fields of 1,000,000 bytes.
void OntoOversizedMetadata(const std::string& db) {
  const fnd::Data bytes = StoredMetadata(db);
  ASSERT_FALSE(bytes.empty());
  auto bundle = APMPBMeasurementBundle::initWithBuffer(bytes);
  ASSERT_NE(bundle, nullptr);
  fnd::Array fields(70, fnd::Value(std::string(1000000, 'x')));
  NANOSetArray(bundle.get(), APMPBMeasurementBundle::kRedactedFields, &fields);
  Write(db, "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (777, ?)",
        *bundle->protoBuffer());
  Write(db, "UPDATE raw_events SET metadata_fingerprint = 777");
}

// Every raw row moved onto its metadata bundle with these user properties (name, value) added
// after the stored ones, as another process could have written them.
void OntoMetadataWithProperties(const std::string& db,
                                const std::vector<std::pair<std::string, std::string>>& added) {
  fnd::Data bytes = StoredMetadata(db);
  ASSERT_FALSE(bytes.empty());
  for (const auto& [name, value] : added) {
    fnd::Data property = {0x08};  // Set time in milliseconds.
    APMPAppendVarint(&property, 1700000000000);
    const fnd::Data nameField = WithTag(0x12, fnd::Data(name.begin(), name.end()));
    const fnd::Data valueField = WithTag(0x1a, fnd::Data(value.begin(), value.end()));
    property.insert(property.end(), nameField.begin(), nameField.end());
    property.insert(property.end(), valueField.begin(), valueField.end());
    const fnd::Data field = WithTag(0x1a, property);  // The bundle's user properties.
    bytes.insert(bytes.end(), field.begin(), field.end());
  }
  Write(db, "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (777, ?)",
        bytes);
  Write(db, "UPDATE raw_events SET metadata_fingerprint = 777");
}

// One user property of 35 MB among the stored ones.
void MetadataWithAPropertyOf35MB(const std::string& db) {
  OntoMetadataWithProperties(db, {{"qm_tier", "gold"}, {"qm_big", std::string(35000000, 'x')}});
}

// 100,000 user properties after the stored ones: the first 100 are what a store can hold.
void MetadataWith100000Properties(const std::string& db) {
  std::vector<std::pair<std::string, std::string>> added;
  for (int i = 0; i < 100000; ++i) added.emplace_back("qm_p" + std::to_string(i), "v");
  OntoMetadataWithProperties(db, added);
}

// Every raw row moved onto a metadata bundle that holds nothing but one user property (name,
// value), as another process could have written it: the checks leave nothing of it.
std::function<void(const std::string&)> OntoMetadataOfOnly(const std::string& name,
                                                           const std::string& value) {
  return [name, value](const std::string& db) {
    fnd::Data property = {0x08};  // Set time in milliseconds.
    APMPAppendVarint(&property, 1700000000000);
    const fnd::Data nameField = WithTag(0x12, fnd::Data(name.begin(), name.end()));
    const fnd::Data valueField = WithTag(0x1a, fnd::Data(value.begin(), value.end()));
    property.insert(property.end(), nameField.begin(), nameField.end());
    property.insert(property.end(), valueField.begin(), valueField.end());
    Write(db, "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (777, ?)",
          WithTag(0x1a, property));
    Write(db, "UPDATE raw_events SET metadata_fingerprint = 777");
  };
}

// Audience results each within what an evaluation writes (100 sequence filters of 1,001 times
// of nine bytes: about 1 MB, current and previous differing in their bits) for audiences 1 to
// 36: about 2 MB a bundle carries for each, 72 MB together, past what one bundle may carry.
void SoundAudienceResultsTooLargeTogether(const std::string& db) {
  auto results = [](uint64_t bits) {
    fnd::Data bytes = {0x08};  // The status and result bits, one word each.
    APMPAppendVarint(&bytes, bits);
    bytes.push_back(0x10);
    APMPAppendVarint(&bytes, bits);
    for (uint64_t id = 0; id < 100; ++id) {
      fnd::Data sequence = {0x08};
      APMPAppendVarint(&sequence, id);
      for (uint64_t i = 0; i < 1001; ++i) {
        sequence.push_back(0x10);
        APMPAppendVarint(&sequence, (uint64_t{1} << 62) + i);
      }
      const fnd::Data field = WithTag(0x22, sequence);
      bytes.insert(bytes.end(), field.begin(), field.end());
    }
    return bytes;
  };
  const fnd::Data current = results(3);
  const fnd::Data previous = results(1);
  for (int id = 1; id <= 36; ++id) {
    Write(db,
          "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results) "
          "VALUES (" +
              std::to_string(id) + ", ?)",
          current);
    Write(db,
          "UPDATE audience_filter_values SET previous_results = ? WHERE audience_id = " +
              std::to_string(id),
          previous);
  }
}

// An event filter of "after" whose ID (in its row and in its data) is `filterID`.
std::function<void(const std::string&)> FilterWithID(int32_t filterID) {
  return [filterID](const std::string& db) {
    auto filter = APMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(filter.get(), APMPBEventFilter::kFilterId, filterID);
    NANOSetString(filter.get(), APMPBEventFilter::kEventName, fnd::Value("after"));
    Write(db,
          "INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) "
          "VALUES (9, " +
              std::to_string(filterID) + ", 'after', ?, 0)",
          *filter->protoBuffer());
  };
}

// Audience 1's stored results: 35 MB of current and 35 MB of previous results, each a packed list
// of 3,500,000 words of every bit (the lists differ in their last byte, so both would be sent).
void HugeAudienceResult(const std::string& db) {
  auto bits = [](uint8_t last) {
    const size_t words = 3500000;
    const size_t length = words * 10;
    fnd::Data bytes{0x0a};  // Field 1, length-delimited.
    for (size_t rest = length;; rest >>= 7) {
      bytes.push_back(static_cast<uint8_t>((rest & 0x7f) | (rest >= 0x80 ? 0x80 : 0)));
      if (rest < 0x80) break;
    }
    bytes.reserve(bytes.size() + length);
    for (size_t i = 0; i < words; ++i) {
      bytes.insert(bytes.end(), 9, 0xff);
      bytes.push_back(last);
    }
    return bytes;
  };
  Write(
      db,
      "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results) VALUES (1, ?)",
      bits(0x01));
  Write(db, "UPDATE audience_filter_values SET previous_results = ? WHERE audience_id = 1",
        bits(0x00));
}

class HostUnstorableTest : public HostPoisonRoad,
                           public ::testing::WithParamInterface<Unstorable> {};

TEST_P(HostUnstorableTest, OneUnstorableItemHoldsBackNothingAfterIt) {
  const Unstorable& c = GetParam();
  {
    RefusingPort refusing;
    auto first = Launch(refusing.url());
    ASSERT_TRUE(LogAndStore(*first, "carrier")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  const int64_t stored = Count(Database(), "raw_events");
  ASSERT_GT(stored, 0);
  if (c.beforeLaunch) c.beforeLaunch(Database());
  StartCollector("", Config(kAppID));
  {
    auto host = Launch("", {kDebug});
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
        << host->Log();
    host->Send(R"({"app": "activate"})");
    ASSERT_TRUE(WaitUntilAllSent(*host)) << host->Log();
    if (c.whileRunning) c.whileRunning(Database());
    host->Send(LogEvent("after", {{"n", 1}}));
    host->Send(LogEvent("carrier", {{"n", 2}}));
    // Stored items of tens of megabytes are read and written again at each event on a machine that
    // may be busy: the wait for what follows them is longer than the usual one.
    EXPECT_TRUE(WaitForTimedUploadOf(*host, "after", 3 * kPatience)) << host->Log();
    EXPECT_TRUE(WaitForTimedUploadOf(*host, "carrier", 3 * kPatience)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    EXPECT_EQ(Occurrences(log, c.said), 1u) << log;
    // The bad item's rows (or parts) are counted exactly once; no other event is counted lost.
    EXPECT_EQ(TotalCountedLost(log), (c.rowsLost ? stored : 0) + c.partsLost) << log;
    EXPECT_EQ(log.find("I-ACS023340]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Transaction failed"), std::string::npos) << log;
  }
  {
    auto host = Launch("", {kDebug});
    host->Send(LogEvent("after_relaunch"));
    EXPECT_TRUE(WaitForTimedUploadOf(*host, "after_relaunch", 3 * kPatience)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    EXPECT_EQ(TotalCountedLost(host->Log()), 0) << host->Log();
  }
  // The first run's "carrier" was delivered too unless it was the bad item's.
  size_t carriers = 0;
  for (const Json& bundle : BundlesWith(Lines(), "carrier")) {
    for (const Json& event : bundle["events"]) carriers += event["name"] == "carrier" ? 1 : 0;
  }
  EXPECT_EQ(carriers, c.rowsLost ? 1u : 2u);
  if (c.audienceResults > 0) {
    const std::vector<Json> bundles = BundlesWith(Lines(), "after");
    EXPECT_FALSE(bundles.empty());
    for (const Json& bundle : bundles) {
      EXPECT_EQ(bundle.value("audience_results", size_t{0}), c.audienceResults) << bundle.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, HostUnstorableTest,
    ::testing::Values(
        Unstorable{"metadata of 70 fields of a million bytes", OntoOversizedMetadata, nullptr,
                   "Unable to fetch event metadata", true},
        Unstorable{"event filter ID minus 1", nullptr, FilterWithID(-1),
                   "Audience filter with an ID out of range deleted", false},
        Unstorable{"event filter ID 2147483647", nullptr, FilterWithID(2147483647),
                   "Audience filter with an ID out of range deleted", false},
        Unstorable{"audience result of 35 MB current and 35 MB previous results", nullptr,
                   HugeAudienceResult, "Audience result larger than its filters can make deleted",
                   false, 1},
        Unstorable{"metadata with a user property of 35 MB", MetadataWithAPropertyOf35MB, nullptr,
                   "Parts of stored event metadata that no event could carry dropped", false, 1},
        Unstorable{"metadata with 100,000 user properties", MetadataWith100000Properties, nullptr,
                   "Parts of stored event metadata that no event could carry dropped", false,
                   99900},
        // The check leaves nothing of the row: it is kept as what its bundles carry anyway.
        Unstorable{"metadata of only a user property of 5,000 bytes",
                   OntoMetadataOfOnly("qm_big", std::string(5000, 'x')), nullptr,
                   "Parts of stored event metadata that no event could carry dropped", false, 1},
        Unstorable{"metadata of only a user property named with 40 letters",
                   OntoMetadataOfOnly(std::string(40, 'q'), "v"), nullptr,
                   "Parts of stored event metadata that no event could carry dropped", false, 1},
        // Each sound, too large together: the largest are deleted until the rest fit (33 of 36).
        Unstorable{"36 audience results of 2 MB each", nullptr,
                   SoundAudienceResultsTooLargeTogether,
                   "Audience results that do not fit a bundle together deleted", false, 3, 33}),
    [](const ::testing::TestParamInfo<Unstorable>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A created event keeps the time of the event that made it when its own cannot be uploaded: the
// uploaded "made" carries the time of "trigger".
TEST_F(HostPoisonRoad, ACreatedEventAtARefusedTimeTakesTheTimeOfItsTrigger) {
  fnd::Data config = Config(kAppID);
  const fnd::Data field = WithTag(0x4a, ProgramBytes(CreatingProgram("0")));
  config.insert(config.end(), field.begin(), field.end());
  StartCollector("", config);
  auto host = Launch("", {kDebug});
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
      << host->Log();
  host->Send(R"({"app": "activate"})");
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  host->Send(LogEvent("trigger"));
  ASSERT_TRUE(WaitForTimedUploadOf(*host, "made")) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  std::map<std::string, Json> times;
  for (const Json& line : Lines()) {
    if (!IsUpload(line)) continue;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == "made" || event["name"] == "trigger") {
          times[event["name"]] = event["timestamp_millis"];
        }
      }
    }
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times["made"], times["trigger"]);
}

}  // namespace
