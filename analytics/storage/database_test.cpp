#include "analytics/storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "analytics/event_model/event.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/proto/messages.h"
#include "analytics/proto/test_support.h"
#include "analytics/storage/database_schema.h"
#include "analytics/storage/sqlite_fault_injection.h"
#include "analytics/storage/storage_test_support.h"
#include "platform/dispatch/manual_clock.h"
#include "platform/security/gzip.h"

namespace {

using ziv_storage_test::LogCapture;
using ziv_storage_test::TempHome;

constexpr const char* kName = "analytics-test.sql";
constexpr double kNow = 1700000000.0;

class TestSettings : public ZIVDatabaseSettings {
 public:
  int64_t maxEventsStored() const override { return maxEvents; }
  double maxQueueTime() const override { return queueTime; }
  double databaseDeleteStaleBundlesInterval() const override { return sweepInterval; }

  int64_t maxEvents = 100000;
  double queueTime = 2419200;
  double sweepInterval = 86400;
};

std::shared_ptr<ZIVEvent> MakeEvent(const std::string& name, double timestamp,
                                    ZIVEvent::Parameters parameters = {}) {
  return ZIVEvent::initWithOrigin("app", false, name, timestamp, 0, parameters);
}

std::shared_ptr<APMPBMeasurementBundle> MakeBundle(const std::string& appID, int64_t endMillis,
                                                   int events = 0) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  if (!appID.empty()) NANOSetString(bundle.get(), APMPBMeasurementBundle::kAppId, appID);
  if (endMillis) NANOSetInt64(bundle.get(), APMPBMeasurementBundle::kEndTimestampMillis, endMillis);
  fnd::Array list;
  for (int i = 0; i < events; ++i) {
    list.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(
        MakeEvent("e" + std::to_string(i), kNow)->protoEvent())));
  }
  NANOSetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &list);
  return bundle;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<dispatch::ManualClock>(kNow);
    settings_ = std::make_shared<TestSettings>();
    config_ = ZIVPersistedConfig::create("com.rivado.measurement.test", clock_);
    ASSERT_NE(config_, nullptr);
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }

  std::shared_ptr<ZIVDatabase> Open(fnd::Error* error = nullptr) {
    return ZIVDatabase::initWithDatabaseName(kName, config_, error, {settings_, clock_});
  }
  std::string Path() const { return ZIVFilePathForDatabaseName(kName); }
  ZIVSqliteStore& Store() { return *db_->sqliteStore(); }
  int64_t Count(const std::string& table) {
    return Store().rowCountForTableWithName(table).value_or(-1);
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(Store().executeSQL(sql)) << sql; }
  // Closes the database and leaves a file of an older version in its place, made of `statements`.
  void ReplaceWithOlderFile(const std::vector<std::string>& statements) {
    db_.reset();
    std::filesystem::remove(Path());
    auto store = ZIVSqliteStore::initWithDatabasePath(Path());
    ASSERT_NE(store, nullptr);
    for (const std::string& sql : statements) ASSERT_TRUE(store->executeSQL(sql)) << sql;
  }

  TempHome home_;
  LogCapture logs_;
  std::shared_ptr<dispatch::ManualClock> clock_;
  std::shared_ptr<TestSettings> settings_;
  std::shared_ptr<ZIVPersistedConfig> config_;
  std::shared_ptr<ZIVDatabase> db_;
};

// ---- Creation and schema.

TEST_F(DatabaseTest, OpenCreatesEveryTableAndOneAppMetadataRow) {
  for (const char* table :
       {"app_metadata", "raw_events_metadata", "raw_events", "events", "user_attributes", "queue",
        "event_filters", "property_filters", "audience_filter_values", "purchase_transactions",
        "subscriptions", "conditional_properties", "main_event_params", "odm_values"}) {
    EXPECT_EQ(Store().tableExists(table), std::optional<bool>(true)) << table;
  }
  EXPECT_EQ(Store().columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  db_.reset();
  db_ = Open();
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Count("app_metadata"), 1);
  auto metadata = db_->queryAppMetadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
}

TEST_F(DatabaseTest, EmptyNameIsRefused) {
  fnd::Error error;
  EXPECT_EQ(ZIVDatabase::initWithDatabaseName("", config_, &error), nullptr);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty database name in init");
}

// The raw-event table of an older version: INTEGER timestamps and none of the add-on columns.
constexpr const char* kOlderRawEventsTable =
    "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
    "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)";

// Scheduling asks for the latest event time and for a waiting real-time event after every logged
// event, and bundling sweeps stale events: none may scan the backlog, in a new file or in one whose
// table was rebuilt.
TEST_F(DatabaseTest, TheQueriesRunAfterEveryEventUseIndexes) {
  // The store runs only SELECTs, so the plans are read over a connection of the test's own.
  auto plans = [&] {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(Path().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(connection);
      return std::string("cannot open");
    }
    std::string all;
    for (const char* query :
         {"SELECT MAX(timestamp) FROM raw_events",
          "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)",
          "DELETE FROM raw_events WHERE timestamp < cast(? as REAL) OR timestamp > cast(? as "
          "REAL)"}) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = std::string("EXPLAIN QUERY PLAN ") + query;
      if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        all += std::string("no plan: ") + sqlite3_errmsg(connection) + "\n";
      }
      while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        all += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        all += "\n";
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return all;
  };
  for (bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "a rebuilt table" : "a new file");
    if (rebuilt) {
      ReplaceWithOlderFile({kOlderRawEventsTable});
      db_ = Open();
      ASSERT_NE(db_, nullptr);
      ASSERT_EQ(Store().columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
    }
    const std::string plan = plans();
    EXPECT_EQ(plan.find("SCAN raw_events\n"), std::string::npos) << plan;
    EXPECT_NE(plan.find("raw_events_timestamp"), std::string::npos) << plan;
    EXPECT_NE(plan.find("raw_events_realtime"), std::string::npos) << plan;
  }
}

TEST_F(DatabaseTest, OlderFilesAreMigrated) {
  ReplaceWithOlderFile(
      {kOlderRawEventsTable,
       "INSERT INTO raw_events VALUES ('a', 1700000000, 7, x'01'), ('b', 1700000001, 7, x'02')",
       "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
       "last_bundle_end_timestamp REAL NOT NULL)",
       "INSERT INTO app_metadata VALUES (41, 5.0)"});
  db_ = Open();
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Store().columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  auto rows = Store().recordsForQuery(
      "SELECT name, timestamp, is_realtime FROM raw_events "
      "ORDER BY rowid",
      {});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].get("name"), fnd::Value("b"));
  EXPECT_TRUE((*rows)[1].get("timestamp").isDouble());
  EXPECT_EQ((*rows)[1].get("timestamp").asDouble(), 1700000001.0);
  EXPECT_TRUE((*rows)[1].get("is_realtime").isNull());
  // The old app-metadata row is kept; its missing columns read as 0.
  EXPECT_EQ(Count("app_metadata"), 1);
  auto metadata = db_->queryAppMetadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->lastBundleIndex(), 41);
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  auto counts = db_->dailyCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->allEventsCount(), 0);
}

TEST_F(DatabaseTest, UnusableFilesAreRecreatedOnceAndLogged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    int64_t logCode;
    bool firstOpenFails;
  };
  const std::vector<Case> cases = {
      {"garbage bytes",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
       },
       34010, false},
      {"truncated file",
       [](const std::string& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
       },
       34010, false},
      {"unknown NOT NULL column",
       [](const std::string& path) {
         auto store = ZIVSqliteStore::initWithDatabasePath(path);
         ASSERT_TRUE(store->executeSQL("ALTER TABLE queue RENAME TO queue_gone"));
         ASSERT_TRUE(store->executeSQL(
             "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, "
             "owner TEXT NOT NULL)"));
       },
       12002, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    std::filesystem::remove(Path());
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->performTransaction([&] {
      for (int i = 0; i < 200; ++i) {
        if (!db_->insertRawEvent(MakeEvent("e", kNow), 1, false)) return false;
      }
      return true;
    }));
    db_.reset();
    c.spoil(Path());
    logs_.clear();
    fnd::Error error;
    db_ = Open(&error);
    if (c.firstOpenFails) {
      EXPECT_EQ(db_, nullptr);
      EXPECT_FALSE(std::filesystem::exists(Path()));
      db_ = Open(&error);  // The engine's second attempt.
    }
    ASSERT_NE(db_, nullptr) << error.description();
    auto lines = logs_.withCode(c.logCode);
    ASSERT_FALSE(lines.empty());
    if (c.logCode == 12002) {
      EXPECT_EQ(lines[0].message, "Failed to create or validate required database tables (Init)");
      EXPECT_TRUE(logs_.has(12047));
    }
    EXPECT_EQ(Count("raw_events"), 0);
    EXPECT_EQ(Count("app_metadata"), 1);
    EXPECT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
  }
}

// Every read, write and sync of an open failed in turn for a reason that may pass (the integrity
// check, the tables made or checked, the metadata row), and the open under another connection's
// exclusive lock held past the busy wait: none of them is damage. The open fails or succeeds,
// nothing is deleted (34010 never logs; 34024, 12002 or 12004 says why), and the next open finds
// every row.
TEST_F(DatabaseTest, AFailureThatMayPassAnywhereInTheOpenKeepsTheFile) {
  ASSERT_TRUE(db_->performTransaction([&] {
    for (int i = 0; i < 200; ++i) {
      if (!db_->insertRawEvent(MakeEvent("e", kNow), 1, false)) return false;
    }
    return true;
  }));
  // The open makes this table again, so that it writes as well as reads.
  const std::string remade = ZIVDatabaseTables().back().name;
  ASSERT_NE(remade, "raw_events");
  auto dropAndClose = [&] {
    Exec("DROP TABLE IF EXISTS " + remade);
    db_.reset();
  };
  auto expectKept = [&](const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(logs_.has(34010)) << "a failure that may pass was taken for damage";
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(Count("raw_events"), 200);
  };

  using Call = ZIVSqliteFaultInjection::Call;
  struct Kind {
    const char* name;
    Call call;
    int code;
  };
  for (const Kind& kind :
       {Kind{"read", Call::kRead, SQLITE_IOERR}, Kind{"write", Call::kWrite, SQLITE_FULL},
        Kind{"sync", Call::kSync, SQLITE_IOERR}}) {
    dropAndClose();
    int64_t calls = 0;
    {
      ZIVSqliteFaultInjection faults;
      db_ = Open();
      ASSERT_NE(db_, nullptr);
      calls = faults.count(kind.call);
    }
    ASSERT_GT(calls, 0) << kind.name;
    for (int64_t n = 1; n <= calls; ++n) {
      dropAndClose();
      logs_.clear();
      {
        ZIVSqliteFaultInjection faults;
        faults.failNth(kind.call, n, kind.code);
        fnd::Error error;
        db_ = Open(&error);
        if (!db_) {
          EXPECT_TRUE(logs_.has(34024) || logs_.has(12002) || logs_.has(12004))
              << kind.name << " " << n;
        }
        db_.reset();
      }
      expectKept(std::string(kind.name) + " " + std::to_string(n));
    }
  }

  // Another process holds the file exclusively (a backup tool writing it) past the busy wait.
  dropAndClose();
  logs_.clear();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  fnd::Error error;
  EXPECT_EQ(Open(&error), nullptr);
  EXPECT_TRUE(logs_.has(34024));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  expectKept("exclusive lock");
}

// A lock or a read that fails for now says nothing about the file: nothing is deleted, the open
// fails, and the next open finds every row. A folder standing where the file belongs is moved
// aside (with what it holds) and the database is created in its place.
TEST_F(DatabaseTest, AFileUnreadableForNowIsKeptAndAFolderInItsPlaceIsMovedAside) {
  ASSERT_TRUE(db_->performTransaction([&] {
    for (int i = 0; i < 200; ++i) {
      if (!db_->insertRawEvent(MakeEvent("e", kNow), 1, false)) return false;
    }
    return true;
  }));
  db_.reset();
  {
    ZIVSqliteFaultInjection faults;
    faults.failFrom(ZIVSqliteFaultInjection::Call::kRead, 1, SQLITE_IOERR);
    logs_.clear();
    fnd::Error error;
    EXPECT_EQ(Open(&error), nullptr);
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(logs_.has(34010)) << "an unreadable file was taken for a damaged one";
    EXPECT_TRUE(logs_.has(34024));
    EXPECT_NE(error.localizedDescription().find("sqlite code 10"), std::string::npos)
        << error.description();
  }
  db_ = Open();
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Count("raw_events"), 200);

  db_.reset();
  std::filesystem::remove(Path());
  std::filesystem::create_directories(Path() + "/inside");
  std::ofstream(Path() + "/inside/note.txt") << "kept";
  logs_.clear();
  fnd::Error error;
  db_ = Open(&error);
  ASSERT_NE(db_, nullptr) << error.description();
  EXPECT_FALSE(logs_.has(34019));
  EXPECT_TRUE(logs_.has(12060));
  EXPECT_TRUE(std::filesystem::is_regular_file(Path()));
  EXPECT_TRUE(std::filesystem::exists(Path() + ".damaged/inside/note.txt"));
  EXPECT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
  EXPECT_EQ(Count("raw_events"), 1);
}

// A valid SQLite file of another program where the database belongs: its "queue" table lacks the
// columns the engine needs. The file is not the engine's to delete: it is moved aside (beside a
// ".damaged" name already taken) with every row it held, and the next open starts afresh.
TEST_F(DatabaseTest, AnotherProgramsFileInItsPlaceIsMovedAsideWithItsRows) {
  db_.reset();
  std::filesystem::remove(Path());
  std::filesystem::create_directories(Path() + ".damaged");
  auto query = [](const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  };
  for (const char* sql :
       {"CREATE TABLE queue (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, payload BLOB)",
        "INSERT INTO queue (owner) VALUES ('printer')", "CREATE TABLE notes (body TEXT)",
        "INSERT INTO notes VALUES ('one'), ('two'), ('three')"}) {
    query(Path(), sql);
  }
  logs_.clear();
  fnd::Error error;
  EXPECT_EQ(Open(&error), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Path()));
  const std::string aside = Path() + ".damaged-2";
  ASSERT_TRUE(std::filesystem::is_regular_file(aside));
  EXPECT_TRUE(std::filesystem::is_directory(Path() + ".damaged"));
  auto moved = logs_.withCode(12062);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].message,
            "The database file's tables could not be made to match. Moved it "
            "aside to");
  EXPECT_FALSE(logs_.has(12003));
  EXPECT_EQ(query(aside, "SELECT owner FROM queue"), std::vector<std::string>{"printer"});
  EXPECT_EQ(query(aside, "SELECT body FROM notes ORDER BY rowid"),
            (std::vector<std::string>{"one", "two", "three"}));

  db_ = Open();  // The engine's second attempt.
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_EQ(Count("app_metadata"), 1);
  EXPECT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
}

// Another program keeps its file open in WAL mode, so that rows it committed are still in the
// "-wal" file beside it; an old rollback journal it left (persisted, so not hot) lies there too.
// All of them go aside with the file, under its new name: the rows stay readable there, and
// nothing of the other program is left beside the database that takes the name.
TEST_F(DatabaseTest, AnotherProgramsFileGoesAsideWithItsJournalAndWALFiles) {
  db_.reset();
  std::filesystem::remove(Path());
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(Path().c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close(db); }
  } closer{other};
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
        "CREATE TABLE queue (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, payload BLOB)",
        "INSERT INTO queue (owner) VALUES ('printer'), ('scanner')"}) {
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::ofstream(Path() + "-journal", std::ios::binary) << std::string(512, '\0');
  const std::vector<std::string> sides = {"-journal", "-wal", "-shm"};
  for (const std::string& side : sides) {
    ASSERT_TRUE(std::filesystem::is_regular_file(Path() + side)) << side;
  }

  logs_.clear();
  EXPECT_EQ(Open(), nullptr);
  ASSERT_TRUE(logs_.has(12062));
  const std::string aside = Path() + ".damaged";
  ASSERT_TRUE(std::filesystem::is_regular_file(aside));
  for (const std::string& side : sides) {
    EXPECT_FALSE(std::filesystem::exists(Path() + side)) << side << " left behind";
    EXPECT_TRUE(std::filesystem::is_regular_file(aside + side)) << side << " not moved";
  }
  // Read through a connection of its own while the other program's is still open: the rows
  // that only its WAL holds are found under the new name.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(aside.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> owners;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(reader, "SELECT owner FROM queue ORDER BY id", -1, &statement, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      owners.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(reader);
  EXPECT_EQ(owners, (std::vector<std::string>{"printer", "scanner"}));

  db_ = Open();  // The engine's second attempt starts afresh.
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Count("queue"), 0);
  EXPECT_EQ(Count("app_metadata"), 1);
  EXPECT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
}

// A stretch of the disk that cannot be read for now (a failing sector, a network share that went
// away) under the file's later pages: the integrity check reads the first pages, then answers with
// the pages it could not read ("unable to get the page. error code=10") instead of failing, and
// its second run answers the same. Such an answer says nothing about the file: it is kept, and
// the next open finds every row. Tried from each page boundary on.
TEST_F(DatabaseTest, AnIntegrityCheckThatCouldNotReadItsPagesIsNoDamage) {
  constexpr int kRows = 400;
  ASSERT_TRUE(db_->performTransaction([&] {
    for (int i = 0; i < kRows; ++i) {
      ZIVEvent::Parameters parameters{{"padding", ZIVValue::initWithString(std::string(200, 'p'))}};
      if (!db_->insertRawEvent(MakeEvent("e", kNow, parameters), 1, false)) return false;
    }
    return true;
  }));
  const int64_t pageSize = Store().numberForQuery("PRAGMA page_size", {})->asInt();
  db_.reset();
  const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(Path()));
  ASSERT_GT(fileSize / pageSize, 8);

  // The check's own answer, as a connection of its own sees it with the stretch unreadable.
  auto checkAnswer = [&]() {
    std::string answer;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(statement, 0);
          if (text) answer += reinterpret_cast<const char*>(text);
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
  };
  int namingAnswers = 0;
  for (int64_t offset = pageSize; offset < fileSize; offset += pageSize) {
    bool named = false;
    logs_.clear();
    {
      ZIVSqliteFaultInjection faults;
      faults.failReadsFromOffset(offset, SQLITE_IOERR);
      named = checkAnswer().find("error code=10") != std::string::npos;
      db_ = Open();
      db_.reset();
    }
    if (named) ++namingAnswers;
    SCOPED_TRACE("unreadable from page " + std::to_string(offset / pageSize + 1) +
                 (named ? ", named in the answer" : ""));
    EXPECT_FALSE(logs_.has(34010)) << "a read that may pass was taken for damage";
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(Count("raw_events"), kRows);
    db_.reset();
  }
  EXPECT_GT(namingAnswers, 0) << "no unreadable page showed in the check's answer";
  db_ = Open();
}

// A reset cut short leaves its new file beside the database. What lies under that name is
// removed before the next reset builds there: a damaged file is not opened (and taken for
// damage of the database), and a whole one does not bring its rows into the reset database.
TEST_F(DatabaseTest, ALeftoverResetFileIsRemovedBeforeAReset) {
  struct Case {
    const char* name;
    std::function<void(const std::string& beside)> plant;
  };
  const Case cases[] = {
      {"garbage",
       [](const std::string& beside) {
         std::ofstream(beside, std::ios::binary) << std::string(8192, '\x5a');
       }},
      {"a database with rows",
       [&](const std::string& beside) {
         std::filesystem::copy_file(Path(), beside,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"garbage with a journal",
       [](const std::string& beside) {
         std::ofstream(beside, std::ios::binary) << std::string(8192, '\x5a');
         std::ofstream(beside + "-journal", std::ios::binary) << std::string(4096, '\x33');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
    auto metadata = *db_->queryAppMetadata();
    metadata.increaseLastBundleIndex(5);
    ASSERT_TRUE(db_->updateAppMetadata(metadata));
    const std::string beside = Path() + ".reset";
    c.plant(beside);
    logs_.clear();
    fnd::Error error;
    ASSERT_TRUE(db_->reset(&error)) << error.description();
    EXPECT_FALSE(logs_.has(34010)) << "the leftover was opened";
    EXPECT_EQ(Count("raw_events"), 0);
    EXPECT_EQ(db_->queryAppMetadata()->lastBundleIndex(), 0);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(beside + suffix)) << suffix;
    }
    EXPECT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
  }
}

TEST_F(DatabaseTest, ResetLeavesAnEmptySchemaWithFreshMetadata) {
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
  auto metadata = *db_->queryAppMetadata();
  metadata.increaseLastBundleIndex(5);
  ASSERT_TRUE(db_->updateAppMetadata(metadata));
  ASSERT_TRUE(db_->reset());
  EXPECT_EQ(Count("raw_events"), 0);
  EXPECT_EQ(db_->queryAppMetadata()->lastBundleIndex(), 0);
}

// The raw events' insert and trim run through statements made on the store in use: a reset
// replaces the store, and both go on working on the new one, with its own row count.
TEST_F(DatabaseTest, RawEventsAreWrittenAndTrimmedOnTheStoreAResetOpens) {
  settings_->maxEvents = 3;
  auto writeFive = [&](const std::string& name) {
    return db_->performTransaction([&] {
      for (int i = 0; i < 5; ++i) {
        if (!db_->deleteRawEventsOverAbsoluteLimit()) return false;
        if (!db_->insertRawEvent(MakeEvent(name + std::to_string(i), kNow), 1, false)) {
          return false;
        }
      }
      return true;
    });
  };
  ASSERT_TRUE(writeFive("before"));
  EXPECT_EQ(Count("raw_events"), 3);
  ASSERT_TRUE(db_->reset());
  ASSERT_TRUE(writeFive("after"));
  auto rows = Store().recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {});
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.get("name").asString());
  EXPECT_EQ(names, (std::vector<std::string>{"after2", "after3", "after4"}));
}

TEST_F(DatabaseTest, UpsertWithATableLimit) {
  const ZIVDatabase::Row row{{"name", "a"}, {"set_timestamp", 1.0}, {"value", "v"}};
  struct Case {
    int64_t limit;
    int existingRows;
    const char* key;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {-1, 3, "new", true}, {3, 3, "new", false}, {3, 3, "k1", true},
      {4, 3, "new", true},  {0, 0, "new", false}, {0, 1, "k0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.existingRows) + "/" + c.key);
    ASSERT_TRUE(Store().deleteAllRecordsFromTableWithName("odm_values"));
    for (int i = 0; i < c.existingRows; ++i) {
      ZIVDatabase::Row existing = row;
      existing.set("name", "k" + std::to_string(i));
      ASSERT_TRUE(db_->upsertDataType(existing, "odm_values", "name", existing.get("name"), -1));
    }
    ZIVDatabase::Row write = row;
    write.set("name", c.key);
    write.set("value", "written");
    fnd::Error error;
    EXPECT_EQ(db_->upsertDataType(write, "odm_values", "name", fnd::Value(c.key), c.limit, &error),
              c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
    } else {
      EXPECT_EQ(db_->ODMValueWithName(c.key)->get("value"), fnd::Value("written"));
    }
  }
}

TEST_F(DatabaseTest, GenericOperationsCheckTheirArguments) {
  fnd::Error error;
  EXPECT_FALSE(db_->upsertDataType({}, "odm_values", "name", fnd::Value("a"), -1, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty data type to upsert");
  EXPECT_FALSE(db_->updateDataType(ZIVDatabase::Row{{"value", "v"}}, "odm_values", "name",
                                   fnd::Value("none"), &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
  EXPECT_FALSE(db_->insertDataType({}, "odm_values", &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert empty record");
  auto none = db_->allDataTypesFromTableWithName<int>("events", 10, &error, nullptr);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(error.localizedDescription(), "Received nil block to get all data types");
  EXPECT_FALSE(db_->performTransaction([] { return false; }));
  auto line = logs_.withCode(12056);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].message, "Transaction failed. Transaction failed");
}

// ---- App metadata.

TEST_F(DatabaseTest, BookkeepingIndicesWrap) {
  auto metadata = ZIVAppMetadata::initWithLastBundleIndex(2147483640, 2147483647, 1, 2);
  ASSERT_TRUE(metadata.has_value());
  metadata->increaseLastBundleIndex(5);
  EXPECT_EQ(metadata->lastBundleIndex(), 2147483645);
  metadata->increaseLastBundleIndex(10);
  EXPECT_EQ(metadata->lastBundleIndex(), 9);
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  EXPECT_TRUE(logs_.has(4001));
  EXPECT_TRUE(logs_.has(4002));
  EXPECT_FALSE(ZIVAppMetadata::initWithLastBundleIndex(-1, 0, 0, 0).has_value());
  EXPECT_TRUE(logs_.has(4000));
  ASSERT_TRUE(db_->updateAppMetadata(*metadata));
  auto stored = db_->queryAppMetadata();
  EXPECT_EQ(stored->lastBundleIndex(), 9);
  EXPECT_EQ(stored->lastBundleEndTimestamp(), 2.0);
}

// Counts written by another version (a fraction, NULL) read as the integers they stand for,
// and without the row neither the read nor the write makes one up.
TEST_F(DatabaseTest, DailyCountsOfAnOddRowReadAsNumbersAndAMissingRowIsAnError) {
  const auto today = static_cast<int32_t>(std::floor((kNow - config_->midnightOffset()) / 86400));
  Exec("UPDATE app_metadata SET day = " + std::to_string(today) +
       ", daily_conversions_count = 2.5, daily_events_count = 7, daily_public_events_count = "
       "NULL, daily_error_events_count = 1, daily_real_time_conversion_events_count = 0, "
       "daily_real_time_dcu_events_count = 0 WHERE rowid = 1");
  EXPECT_EQ(*db_->dailyCounts(), ZIVDailyCounts(today, 2, 7, 0, 1, 0, 0));

  Exec("DELETE FROM app_metadata");
  fnd::Error readError;
  EXPECT_FALSE(db_->dailyCounts(&readError).has_value());
  EXPECT_EQ(readError.localizedDescription(), "App metadata row is missing");
  fnd::Error writeError;
  EXPECT_FALSE(db_->updateDailyCounts(ZIVDailyCounts(today, 1, 1, 1, 0, 0, 0), &writeError));
  EXPECT_EQ(writeError.localizedDescription(), "Failed to update record. Item doesn't exist");
  EXPECT_EQ(*Store().rowCountForTableWithName("app_metadata"), 0);
}

TEST_F(DatabaseTest, DailyCountsBelongToToday) {
  const double offset = config_->midnightOffset();
  const auto today = static_cast<int32_t>(std::floor((kNow - offset) / 86400));
  auto counts = db_->dailyCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->day(), today);
  counts->incrementCountsForCurrentDay(today, true, true, 3);
  counts->incrementErrorEventsCountForCurrentDay(today);
  counts->incrementRealtimeCountsForCurrentDay(today);
  ASSERT_TRUE(db_->updateDailyCounts(*counts));
  EXPECT_EQ(*db_->dailyCounts(), ZIVDailyCounts(today, 1, 4, 3, 1, 1, 0));
  clock_->advance(86400);
  EXPECT_EQ(*db_->dailyCounts(), ZIVDailyCounts(today + 1, 0, 0, 0, 0, 0, 0));
  ZIVDailyCounts zero;
  zero.decrementAllEventsCount();
  EXPECT_EQ(zero.allEventsCount(), 0);
}

// ---- Raw events.

TEST_F(DatabaseTest, RawEventsRoundTripByFingerprint) {
  ASSERT_TRUE(db_->insertRawEvent(
      MakeEvent("level_up", kNow + 0.25, {{"level", ZIVValue::initWithInt64(7)}}), 11, true));
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("other", kNow + 1), 22, false));
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("third", kNow + 2), 11, false));
  EXPECT_EQ(db_->nextMetadataFingerprintToProcess(), std::optional<int64_t>(11));
  // An oldest row whose fingerprint is no integer is named, so that it can be set aside.
  for (const char* fingerprint : {"'abc'", "1.5"}) {
    Exec(std::string("UPDATE raw_events SET metadata_fingerprint = ") + fingerprint +
         " WHERE name = 'level_up'");
    std::optional<int64_t> unusable;
    fnd::Error error;
    EXPECT_EQ(db_->nextMetadataFingerprintToProcess(&error, &unusable), std::nullopt);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(unusable, std::optional<int64_t>(1)) << fingerprint;
  }
  Exec("UPDATE raw_events SET metadata_fingerprint = 11 WHERE name = 'level_up'");
  EXPECT_EQ(db_->queryLatestRawEventTime(), std::optional<double>(kNow + 2));
  EXPECT_EQ(db_->containsRealtimeRawEventsWithError(), std::optional<bool>(true));
  EXPECT_EQ(db_->containsRawEventWithMetadataFingerprint(22), std::optional<bool>(true));
  EXPECT_EQ(db_->isRawEventsTableEmpty(), std::optional<bool>(false));

  fnd::Error error;
  auto events = db_->rawEventsWithMetadataFingerprint(11, &error);
  ASSERT_TRUE(events.has_value()) << error.description();
  ASSERT_EQ(events->size(), 2u);
  const ZIVEvent& first = *(*events)[0]->rawEvent();
  EXPECT_EQ(first.name(), "level_up");
  EXPECT_EQ(first.origin(), "app");
  EXPECT_EQ(first.timestamp(), kNow + 0.25);
  EXPECT_TRUE(first.parameters().at("level")->isEqual(*ZIVValue::initWithInt64(7)));
  EXPECT_EQ((*events)[0]->metadataFingerprint(), 11);
  // The stored message does not repeat the name.
  auto data = Store().recordsForQuery("SELECT data FROM raw_events WHERE rowid = ?",
                                      {fnd::Value::Int64((*events)[0]->rowID())});
  auto stored = APMPBEvent::initWithBuffer(*(*data)[0].get("data").data());
  EXPECT_FALSE(NANOHasField(stored.get(), APMPBEvent::kName));

  auto filtered = db_->rawEventsWithMetadataFingerprint(
      11, nullptr, [](size_t index, const ZIVDatabase::Row&) { return index < 1; });
  EXPECT_EQ(filtered->size(), 1u);

  ZIVRawEventData changed((*events)[1]->rawEvent(), (*events)[1]->rowID(), 11);
  auto renamed = MakeEvent("renamed", kNow + 3);
  ASSERT_TRUE(db_->updateRawEvent(ZIVRawEventData(renamed, (*events)[1]->rowID(), 11)));
  EXPECT_EQ((*db_->rawEventsWithMetadataFingerprint(11, nullptr))[1]->rawEvent()->name(),
            "renamed");
  EXPECT_EQ(db_->allRawEventsWithError()->size(), 3u);
}

TEST_F(DatabaseTest, RawEventRowsWithoutAStringOriginDoNotConvert) {
  auto event = MakeEvent("e", kNow)->protoEvent();
  fnd::Array params;
  auto origin = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(origin.get(), APMPBEventParam::kName, fnd::Value("_o"));
  NANOSetInt64(origin.get(), APMPBEventParam::kIntValue, 4);
  params.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(origin)));
  struct Case {
    const char* name;
    std::optional<fnd::Data> data;
    const char* text;
  };
  auto withIntOrigin = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetArray(withIntOrigin.get(), APMPBEvent::kParams, &params);
  const std::vector<Case> cases = {
      {"no origin", APMPBEvent::initWithMessageInfo(nullptr)->protoBuffer(),
       "Cannot create an event from database. Missing origin parameter"},
      {"integer origin", withIntOrigin->protoBuffer(),
       "Cannot create an event from database. Origin parameter is not a string"},
      {"garbage", fnd::Data{0xff, 0xff, 0xff},
       "Cannot create an event from database. Unable to parse event data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fnd::Error error;
    ZIVDatabase::Row row{{"rowid", 1},
                         {"name", "e"},
                         {"timestamp", kNow},
                         {"metadata_fingerprint", 5},
                         {"data", fnd::Value(*c.data)}};
    EXPECT_EQ(db_->rawEventDataFromDictionary(row, &error), nullptr);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
  // A fingerprint whose only rows do not convert answers no events.
  ASSERT_TRUE(db_->insertDataType({{"name", "e"},
                                   {"timestamp", kNow},
                                   {"metadata_fingerprint", 9},
                                   {"data", fnd::Value(fnd::Data{0xff, 0xff})}},
                                  "raw_events"));
  fnd::Error error;
  EXPECT_FALSE(db_->rawEventsWithMetadataFingerprint(9, &error).has_value());
  EXPECT_EQ(error.code(), 3);
}

TEST_F(DatabaseTest, RawEventRowsReadTheSameOnBothRoads) {
  // The plain bytes the store writes are read directly; bytes with a parameter of another shape
  // (a float) take the message's road. Both give the same event, and the same refusal.
  auto plain = *MakeEvent("e", kNow, {{"n", ZIVValue::initWithInt64(3)}})->encodedProtoEvent(false);
  fnd::Data withFloat = plain;
  for (int byte : {0x0a, 0x08, 0x0a, 0x01, int{'f'}, 0x25, 0x00, 0x00, 0x80, 0x3f}) {
    withFloat.push_back(static_cast<uint8_t>(byte));
  }
  for (const fnd::Data& data : {plain, withFloat}) {
    SCOPED_TRACE(data.size());
    ZIVDatabase::Row row{{"rowid", 4},
                         {"name", "level_up"},
                         {"timestamp", kNow + 0.5},
                         {"metadata_fingerprint", 5},
                         {"data", fnd::Value(data)}};
    fnd::Error error;
    auto raw = db_->rawEventDataFromDictionary(row, &error);
    ASSERT_NE(raw, nullptr) << error.description();
    EXPECT_EQ(raw->rowID(), 4);
    EXPECT_EQ(raw->rawEvent()->name(), "level_up");
    EXPECT_EQ(raw->rawEvent()->timestamp(), kNow + 0.5);
    EXPECT_EQ(raw->rawEvent()->origin(), "app");
    EXPECT_TRUE(raw->rawEvent()->parameters().at("n")->isEqual(*ZIVValue::initWithInt64(3)));
    EXPECT_EQ(raw->rawEvent()->parameters().count("f"), 0u);  // A float is no event value.

    row.set("name", "bad name");
    error = fnd::Error();
    EXPECT_EQ(db_->rawEventDataFromDictionary(row, &error), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Cannot create an event from database. Invalid event");
  }
}

// The bundler's walk over the rows of a fingerprint converts each row as its record converts,
// whatever the row holds, and ends at the row limit without converting that row.
TEST_F(DatabaseTest, VisitedRawEventRowsConvertAsTheirRecords) {
  auto plain = *MakeEvent("e", kNow, {{"n", ZIVValue::initWithInt64(3)}})->encodedProtoEvent(false);
  fnd::Data withFloat = plain;
  for (int byte : {0x0a, 0x08, 0x0a, 0x01, int{'f'}, 0x25, 0x00, 0x00, 0x80, 0x3f}) {
    withFloat.push_back(static_cast<uint8_t>(byte));
  }
  const std::vector<ZIVDatabase::Row> rows = {
      {{"name", "plain"}, {"timestamp", kNow + 0.5}, {"data", fnd::Value(plain)}},
      {{"name", "float"}, {"timestamp", kNow}, {"data", fnd::Value(withFloat)}},
      {{"name", "whole"},
       {"timestamp", fnd::Value::Int64(1700000001)},
       {"data", fnd::Value(plain)}},
      {{"name", "text_time"}, {"timestamp", "later"}, {"data", fnd::Value(plain)}},
      {{"name", fnd::Value::Int64(5)}, {"timestamp", kNow}, {"data", fnd::Value(plain)}},
      {{"name", "bad name"}, {"timestamp", kNow}, {"data", fnd::Value(plain)}},
      {{"name", "garbage"}, {"timestamp", kNow}, {"data", fnd::Value(fnd::Data{0xff, 0xff})}},
      {{"name", "empty"}, {"timestamp", kNow}, {"data", fnd::Value(fnd::Data())}},
      {{"name", "text_data"}, {"timestamp", kNow}, {"data", "bytes"}},
  };
  for (ZIVDatabase::Row row : rows) {
    row.set("metadata_fingerprint", 31);
    ASSERT_TRUE(db_->insertDataType(row, "raw_events"));
  }
  auto records = Store().recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = 31 ORDER BY rowid", {});
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), rows.size());
  auto describe = [](const std::shared_ptr<ZIVRawEventData>& raw, const fnd::Error& error) {
    if (!raw) return "refused: " + error.localizedDescription();
    const ZIVEvent& event = *raw->rawEvent();
    auto bytes = event.encodedProtoEvent(true);
    return std::to_string(raw->rowID()) + " " + std::to_string(raw->metadataFingerprint()) + " " +
           event.name() + " " + std::to_string(event.timestamp()) + " " +
           std::to_string(bytes ? bytes->size() : 0) + " " +
           fnd::Value(bytes.value_or(fnd::Data())).description();
  };
  std::vector<std::string> visited;
  fnd::Error error;
  ASSERT_TRUE(db_->visitRawEventsWithMetadataFingerprint(
      31, rows.size(), &error,
      [&](size_t index, int64_t rowID, std::shared_ptr<ZIVRawEventData> raw,
          const fnd::Error& conversionError) {
        EXPECT_EQ(rowID, (*records)[index].get("rowid").asInt()) << index;
        visited.push_back(describe(raw, conversionError));
        return true;
      }))
      << error.description();
  ASSERT_EQ(visited.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    fnd::Error conversionError;
    auto raw = db_->rawEventDataFromDictionary((*records)[i], &conversionError);
    EXPECT_EQ(visited[i], describe(raw, conversionError)) << i;
  }
  EXPECT_NE(visited[0].rfind("refused", 0), 0u);
  EXPECT_EQ(visited[6].rfind("refused", 0), 0u);

  // The limit ends the walk at the row of its index, which is not converted.
  std::vector<size_t> seen;
  ASSERT_TRUE(db_->visitRawEventsWithMetadataFingerprint(
      31, 2, nullptr,
      [&](size_t index, int64_t, std::shared_ptr<ZIVRawEventData>, const fnd::Error&) {
        seen.push_back(index);
        return true;
      }));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
}

TEST_F(DatabaseTest, QueuedBundlesSkipUnreadableRowsAndStopAtTheSizeLimit) {
  // Rows: A, garbage, B, C. The garbage is skipped wherever it lies; the walk stops at the first
  // readable bundle over the size limit.
  std::vector<size_t> sizes;
  auto add = [&](int events) {
    auto bundle = MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), events);
    sizes.push_back(bundle->protoBuffer()->size());
    ASSERT_TRUE(db_->insertBundle(*bundle, false));
  };
  add(1);
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1, 2, 3})}, {"bundle_end_timestamp", kNow}}, "queue"));
  add(2);
  add(3);
  struct Case {
    int64_t count;
    int64_t size;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {10, static_cast<int64_t>(sizes[0]), 1},
      {10, static_cast<int64_t>(sizes[0] + sizes[1]), 2},
      {10, static_cast<int64_t>(sizes[0] + sizes[1] + sizes[2]), 3},
      // The garbage row takes no place in the count: no number of them hides a bundle.
      {2, 1 << 20, 2},
      {3, 1 << 20, 3},
  };
  for (const Case& c : cases) {
    auto bundles = db_->queryBundlesWithCountLimit(c.count, c.size);
    ASSERT_TRUE(bundles.has_value());
    EXPECT_EQ(bundles->size(), c.expected) << c.count << "/" << c.size;
  }
}

TEST_F(DatabaseTest, RawEventLimitsAndStaleData) {
  settings_->maxEvents = 4;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        db_->insertRawEvent(MakeEvent("e" + std::to_string(i), kNow - i * 1000.0), 1, false));
  }
  // The newest maxEventsStored - 1 rows stay, making room for one more.
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(), std::optional<int64_t>(3));
  auto names = Store().recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {});
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].get("name"), fnd::Value("e3"));
  fnd::Error error;
  EXPECT_FALSE(db_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Cannot delete stale raw events given negative time period");
  ASSERT_TRUE(db_->deleteStaleRawEventsDataOlderThanMaxAge(4500));
  EXPECT_EQ(Count("raw_events"), 2);
  ASSERT_TRUE(db_->deleteRawEventsWithMaxRowID(4));
  EXPECT_EQ(Count("raw_events"), 1);
}

// Stale means farther than the age from now on either side: a clock set back leaves events from
// the future, and those go too. An event exactly at the age stays.
TEST_F(DatabaseTest, StaleEventsAreThoseFartherThanTheAgeOnEitherSide) {
  const double age = 4500;
  const std::vector<std::pair<double, bool>> rows = {{kNow - age - 1, false},
                                                     {kNow - age, true},
                                                     {kNow, true},
                                                     {kNow + age, true},
                                                     {kNow + age + 1, false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e" + std::to_string(i), rows[i].first), 1, false));
  }
  logs_.clear();
  ASSERT_TRUE(db_->deleteStaleRawEventsDataOlderThanMaxAge(age));
  // The deleted events are counted on a data-loss line of their own.
  const auto lost = logs_.withCode(12066);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].contexts, fnd::Array{fnd::Value::Int64(2)});
  auto kept = Store().recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {});
  ASSERT_TRUE(kept.has_value());
  std::vector<std::string> expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].second) expected.push_back("e" + std::to_string(i));
  }
  std::vector<std::string> names;
  for (const auto& row : *kept) names.push_back(row.get("name").asString());
  EXPECT_EQ(names, expected);
}

TEST_F(DatabaseTest, TheRawEventTrimCountsRowsNotTheSpanOfTheirIds) {
  settings_->maxEvents = 4;  // Keeps the newest 3.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e" + std::to_string(i), kNow), 1, false));
  }
  // Rows 1, 4 and 8 are left: their ids span 8, but only 3 rows are there.
  Exec("DELETE FROM raw_events WHERE rowid NOT IN (1, 4, 8)");
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(), std::optional<int64_t>(0));
  EXPECT_EQ(Count("raw_events"), 3);
  // One more row: the oldest goes, whatever the gaps.
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e8", kNow), 1, false));
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(), std::optional<int64_t>(1));
  auto rows = Store().recordsForQuery("SELECT rowid AS id FROM raw_events ORDER BY rowid", {});
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].get("id").asInt(), 4);
  // An empty table and a limit of 0 or less.
  Exec("DELETE FROM raw_events");
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(), std::optional<int64_t>(0));
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e9", kNow), 1, false));
  settings_->maxEvents = 0;
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(), std::optional<int64_t>(1));
  EXPECT_EQ(Count("raw_events"), 0);
}

TEST_F(DatabaseTest, TheRawEventTrimDeletesWhatTheWholeTableStatementDeletes) {
  // Each fixture keeps the rowids listed; the trim must leave what
  // "DELETE ... WHERE rowid IN (SELECT rowid ... ORDER BY rowid DESC LIMIT -1 OFFSET limit - 1)"
  // leaves on the same rows.
  struct Fixture {
    const char* what;
    std::vector<int64_t> rowids;
  };
  const std::vector<Fixture> fixtures = {
      {"dense", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a gap at the old end", {1, 7, 8, 9, 10, 11, 12}},
      {"a gap at the new end", {1, 2, 3, 4, 5, 50}},
      {"gaps everywhere", {3, 9, 10, 27, 28, 29, 100, 1000, 1001}},
      {"one row", {42}},
      {"empty", {}},
  };
  for (const Fixture& f : fixtures) {
    for (int64_t limit : {-3, 0, 1, 2, 3, 5, 9, 10, 11, 20}) {
      Exec("DELETE FROM raw_events WHERE 1");
      for (int64_t rowid : f.rowids) {
        Exec(
            "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, "
            "is_realtime) VALUES (" +
            std::to_string(rowid) + ", 'e', 1, 1, x'00', 0)");
      }
      auto remaining = [&] {
        std::vector<int64_t> ids;
        auto rows =
            Store().recordsForQuery("SELECT rowid AS id FROM raw_events ORDER BY rowid", {});
        for (const auto& row : rows.value_or(std::vector<fnd::Dictionary>{})) {
          ids.push_back(row.get("id").asInt());
        }
        return ids;
      };
      Exec("SAVEPOINT old_statement");
      Exec(
          "DELETE FROM raw_events WHERE rowid IN (SELECT rowid FROM raw_events ORDER BY rowid "
          "DESC LIMIT -1 OFFSET " +
          std::to_string(limit - 1) + ")");
      const std::vector<int64_t> expected = remaining();
      Exec("ROLLBACK TO old_statement");
      Exec("RELEASE old_statement");
      settings_->maxEvents = limit;
      const std::optional<int64_t> deleted = db_->deleteRawEventsOverAbsoluteLimit();
      ASSERT_TRUE(deleted.has_value()) << f.what << ", limit " << limit;
      EXPECT_EQ(remaining(), expected) << f.what << ", limit " << limit;
      EXPECT_EQ(*deleted, static_cast<int64_t>(f.rowids.size() - expected.size()))
          << f.what << ", limit " << limit;
    }
  }
}

TEST_F(DatabaseTest, RawEventMetadataIsStoredOncePerFingerprint) {
  auto bundle = MakeBundle("1:app", 0);
  NANOSetString(bundle.get(), APMPBMeasurementBundle::kPlatform, fnd::Value("macos"));
  ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(*bundle));
  ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(*bundle));
  EXPECT_EQ(Count("raw_events_metadata"), 1);
  const auto fingerprint = static_cast<int64_t>(ziv_64LSBMD5(*bundle->protoBuffer()));
  auto stored = db_->queryRawEventsMetadataWithFingerprint(fingerprint);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(NANOGetString(stored.get(), APMPBMeasurementBundle::kPlatform), "macos");
  fnd::Error error;
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(fingerprint + 1, &error), nullptr);
  EXPECT_EQ(error.code(), 3);
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), fingerprint, false));
  ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(*MakeBundle("2:other", 0)));
  ASSERT_TRUE(db_->deleteUnusedRawEventsMetadata());
  EXPECT_EQ(Count("raw_events_metadata"), 1);
  ASSERT_TRUE(db_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint));
  EXPECT_EQ(Count("raw_events_metadata"), 0);
}

// Missing, undecodable and larger than a bundle may be are unusable rows; a store that cannot be
// read is not: the bundler deletes the rows of the first three and rolls back on the last.
TEST_F(DatabaseTest, RawEventMetadataReadTellsAStoreFailureFromAnUnusableRow) {
  auto bundle = MakeBundle("1:app", 0);
  ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(*bundle));
  const auto fingerprint = static_cast<int64_t>(ziv_64LSBMD5(*bundle->protoBuffer()));
  bool unusable = true;
  EXPECT_NE(db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr, &unusable), nullptr);
  EXPECT_FALSE(unusable);
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(fingerprint + 1, nullptr, &unusable),
            nullptr);
  EXPECT_TRUE(unusable);
  Exec("UPDATE raw_events_metadata SET metadata = x'ff'");
  unusable = false;
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr, &unusable), nullptr);
  EXPECT_TRUE(unusable);
  // One byte past the bound: no bundle of it could be stored.
  Exec("UPDATE raw_events_metadata SET metadata = zeroblob(" +
       std::to_string(ZIVDatabaseMaxBundleSize + 1) + ")");
  unusable = false;
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr, &unusable), nullptr);
  EXPECT_TRUE(unusable);
  Exec("ALTER TABLE raw_events_metadata RENAME TO raw_events_metadata_gone");
  fnd::Error error;
  unusable = true;
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(fingerprint, &error, &unusable), nullptr);
  EXPECT_FALSE(unusable);
  EXPECT_FALSE(error.description().empty());
}

// ---- Upload queue.

TEST_F(DatabaseTest, BundlesWithoutTheirKeyFieldsAreRefused) {
  struct Case {
    const char* text;
    std::shared_ptr<APMPBMeasurementBundle> bundle;
  };
  const std::vector<Case> cases = {
      {"Failed to insert nil bundle", APMPBMeasurementBundle::initWithMessageInfo(nullptr)},
      {"Failed to insert bundle without App ID", MakeBundle("", 5000)},
      {"Failed to insert bundle without valid timestamp", MakeBundle("1:app", 0)},
      {"Failed to insert bundle without valid timestamp", MakeBundle("1:app", -5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fnd::Error error;
    EXPECT_FALSE(db_->insertBundle(*c.bundle, false, &error));
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
  EXPECT_EQ(Count("queue"), 0);
}

TEST_F(DatabaseTest, QueuedBundlesAreCompressedAndReadWithinTheSizeLimit) {
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    auto bundle = MakeBundle("1:app", static_cast<int64_t>(kNow * 1000) + i, i + 1);
    sizes.push_back(bundle->protoBuffer()->size());
    ASSERT_TRUE(db_->insertBundle(*bundle, i == 2));
  }
  auto stored = Store().recordsForQuery("SELECT data, retry_count FROM queue LIMIT 1", {});
  EXPECT_TRUE(security::IsGzipped(*(*stored)[0].get("data").data()));
  EXPECT_EQ((*stored)[0].get("retry_count").asInt(), 0);
  EXPECT_EQ(db_->containsRealtimeBundlesWithError(), std::optional<bool>(true));
  EXPECT_NEAR(*db_->queryLatestBundleTime(), kNow + 0.003, 1e-6);

  struct Case {
    int64_t count;
    int64_t size;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {10, 0, 1},  // The first bundle is always taken.
      {10, static_cast<int64_t>(sizes[0] + sizes[1]), 2},
      {10, static_cast<int64_t>(sizes[0] + sizes[1] + sizes[2] - 1), 2},
      {3, 1 << 20, 3},
  };
  for (const Case& c : cases) {
    auto bundles = db_->queryBundlesWithCountLimit(c.count, c.size);
    ASSERT_TRUE(bundles.has_value());
    EXPECT_EQ(bundles->size(), c.expected) << c.count << "/" << c.size;
  }
  auto all = *db_->queryBundlesWithCountLimit(10, 1 << 20);
  EXPECT_EQ(NANOGetString(all[3].first.get(), APMPBMeasurementBundle::kAppId), "1:app");

  // A row that does not inflate is skipped, not fatal.
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1, 2, 3})}, {"bundle_end_timestamp", kNow}}, "queue"));
  EXPECT_EQ(db_->queryBundlesWithCountLimit(10, 1 << 20)->size(), 4u);

  ASSERT_TRUE(db_->deleteBundlesWithRowIDs({all[0].second, all[1].second}));
  auto byID = db_->queryBundlesWithRowIDs({all[2].second, all[3].second, all[0].second});
  EXPECT_EQ(byID->size(), 2u);
}

// The stored events a wipe-out deletes: the raw events and the events of the queued bundles, a
// row that cannot be read counting as one; the same from the open database and from its file
// once closed. No file holds none; a file that is not a database cannot be counted.
TEST_F(DatabaseTest, StoredEventsAreCountedFromTheDatabaseAndFromItsFile) {
  EXPECT_EQ(db_->storedEventCount(), std::optional<int64_t>(0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db_->insertRawEvent(MakeEvent("e", kNow), 1, false));
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), 3), false));
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), 4), false));
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1, 2, 3})}, {"bundle_end_timestamp", kNow}}, "queue"));
  EXPECT_EQ(db_->storedEventCount(), std::optional<int64_t>(2 + 3 + 4 + 1));
  db_.reset();
  EXPECT_EQ(ZIVDatabase::storedEventCountInFile(Path()), std::optional<int64_t>(2 + 3 + 4 + 1));

  const std::string missing = Path() + ".missing";
  EXPECT_EQ(ZIVDatabase::storedEventCountInFile(missing), std::optional<int64_t>(0));
  EXPECT_FALSE(std::filesystem::exists(missing)) << "counting creates nothing";
  const std::string notADatabase = Path() + ".text";
  std::ofstream(notADatabase) << "not a database, long enough to be read as one by mistake";
  fnd::Error error;
  EXPECT_EQ(ZIVDatabase::storedEventCountInFile(notADatabase, &error), std::nullopt);
  EXPECT_FALSE(error.description().empty());
  std::filesystem::remove(notADatabase);
}

// Rows that cannot be read are reported for deletion and take no place in the count, so that
// any number of them hides no bundle after them; one whose trailer declares more than a queue row
// may hold is one of them.
TEST_F(DatabaseTest, UnreadableQueueRowsAreReportedAndHideNoBundle) {
  auto bundle = MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), 1);
  fnd::Data declaredTooLarge = security::Gzip(*bundle->protoBuffer());
  const uint32_t declared = 70 * 1024 * 1024;
  for (int i = 0; i < 4; ++i) {
    declaredTooLarge[declaredTooLarge.size() - 4 + i] = static_cast<uint8_t>(declared >> (8 * i));
  }
  auto unreadable = [&](const fnd::Value& data) {
    ASSERT_TRUE(db_->insertDataType({{"data", data}, {"bundle_end_timestamp", kNow}}, "queue"));
  };
  unreadable(fnd::Value(fnd::Data{1, 2, 3}));                           // Row 1.
  unreadable(fnd::Value(declaredTooLarge));                             // Row 2.
  unreadable(fnd::Value(std::string("a text")));                        // Row 3.
  ASSERT_TRUE(db_->insertBundle(*bundle, false));                       // Row 4.
  unreadable(fnd::Value(security::Gzip(fnd::Data{0x12, 0x05, 0x0a})));  // Row 5.
  ASSERT_TRUE(db_->insertBundle(*bundle, false));                       // Row 6.

  std::vector<int64_t> rowIDs;
  auto first = db_->queryQueuedBundlesWithCountLimit(1, 1 << 20, nullptr, &rowIDs);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].rowID, 4);
  EXPECT_EQ(rowIDs, (std::vector<int64_t>{1, 2, 3}));
  rowIDs.clear();
  auto both = db_->queryBundlesWithCountLimit(2, 1 << 20, nullptr, &rowIDs);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].second, 6);
  EXPECT_EQ(rowIDs, (std::vector<int64_t>{1, 2, 3, 5}));
}

TEST_F(DatabaseTest, BundlesReadForUploadAreTheRowsOfTheFullDecode) {
  // Rows: a bundle as the encoder writes it; the same fields with the events after the rest (it
  // decodes to the same message but is not in the encoder's form); a bundle whose one event is
  // broken; garbage; a bundle without events as the encoder writes it.
  const int64_t end = static_cast<int64_t>(kNow * 1000);
  auto full = MakeBundle("1:app", end, 3);
  NANOSetString(full.get(), APMPBMeasurementBundle::kOsVersion, "14.1");
  // Audience results, which are kept apart with the events.
  fnd::Array leaves;
  for (int32_t id : {3, 8}) {
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, id);
    leaves.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(leaf)));
  }
  NANOSetArray(full.get(), APMPBMeasurementBundle::kAudienceEvaluationResults, &leaves);
  ASSERT_TRUE(db_->insertBundle(*full, false));
  auto rest = MakeBundle("1:app", end);
  NANOSetString(rest.get(), APMPBMeasurementBundle::kOsVersion, "14.1");
  fnd::Data reordered = *rest->protoBuffer();
  for (int i = 0; i < 3; ++i) {
    const fnd::Data event = *MakeEvent("e" + std::to_string(i), kNow)->protoEvent()->protoBuffer();
    reordered.push_back(0x12);
    APMPAppendVarint(&reordered, event.size());
    reordered.insert(reordered.end(), event.begin(), event.end());
  }
  ASSERT_TRUE(db_->insertBundle(*rest, reordered, false));
  fnd::Data broken = *rest->protoBuffer();
  for (int b : {0x12, 0x02, 0x0a, 0x05}) broken.push_back(static_cast<uint8_t>(b));
  ASSERT_TRUE(db_->insertBundle(*rest, broken, false));
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1, 2, 3})}, {"bundle_end_timestamp", kNow}}, "queue"));
  ASSERT_TRUE(db_->insertBundle(*rest, false));
  Exec("UPDATE queue SET retry_count = 2 WHERE rowid IN (1, 2)");

  struct Case {
    int64_t count;
    int64_t size;
  };
  const size_t size = full->protoBuffer()->size();
  for (const Case& c : std::vector<Case>{{10, 1 << 20},
                                         {10, static_cast<int64_t>(size)},
                                         {4, 1 << 20},
                                         {10, static_cast<int64_t>(2 * size)}}) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.size));
    NanoLogCapture fullLog;
    auto decoded = db_->queryBundlesWithCountLimit(c.count, c.size);
    const std::vector<std::string> fullLines = fullLog.lines();
    fullLog.clear();
    auto queued = db_->queryQueuedBundlesWithCountLimit(c.count, c.size);
    EXPECT_EQ(fullLog.lines(), fullLines);
    ASSERT_TRUE(decoded && queued);
    ASSERT_EQ(queued->size(), decoded->size());
    for (size_t i = 0; i < queued->size(); ++i) {
      const ZIVQueuedBundle& read = (*queued)[i];
      EXPECT_EQ(read.rowID, (*decoded)[i].second);
      // Only the bundles in the encoder's own form keep their events apart.
      EXPECT_EQ(read.events.has_value(), read.rowID == 1 || read.rowID == 5) << read.rowID;
      EXPECT_EQ(read.audienceResults.has_value(), read.events.has_value()) << read.rowID;
      const fnd::Data expected = *(*decoded)[i].first->protoBuffer();
      EXPECT_EQ(Hex(*read.protoBuffer()), Hex(expected)) << read.rowID;
      EXPECT_EQ(Hex(*read.wholeBundle()->protoBuffer()), Hex(expected)) << read.rowID;
    }
  }
  // The broken bundle is refused on both roads, with the decoder's lines.
  NanoLogCapture log;
  auto rows = *db_->queryQueuedBundlesWithCountLimit(10, 1 << 20);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].rowID, 5);
  EXPECT_FALSE(log.lines().empty());
  EXPECT_EQ(NANOGetInt32(rows[0].bundle.get(), APMPBMeasurementBundle::kRetryCount), 2);
}

TEST_F(DatabaseTest, RetryCountersGrowUpToTheLimit) {
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", static_cast<int64_t>(kNow * 1000)), false));
  // A row written before retry counts existed.
  ASSERT_TRUE(Store().executeSQL(
      "INSERT INTO queue (data, bundle_end_timestamp) SELECT data, bundle_end_timestamp FROM "
      "queue"));
  ASSERT_TRUE(
      Store().executeSQL("INSERT INTO queue (data, bundle_end_timestamp, retry_count) "
                         "SELECT data, bundle_end_timestamp, 2147483647 FROM queue "
                         "WHERE rowid = 1"));
  ASSERT_TRUE(db_->incrementRetryCounterForBundlesWithIDs({1, 2, 3}));
  ASSERT_TRUE(db_->incrementRetryCounterForBundlesWithIDs({1, 2}));
  auto rows = Store().recordsForQuery("SELECT retry_count FROM queue ORDER BY rowid", {});
  EXPECT_EQ((*rows)[0].get("retry_count").asInt(), 2);
  EXPECT_EQ((*rows)[1].get("retry_count").asInt(), 2);
  EXPECT_EQ((*rows)[2].get("retry_count").asInt(), 2147483647);
  auto line = logs_.withCode(12054);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line[0].level, 1);
  auto bundles = *db_->queryBundlesWithRowIDs({1});
  EXPECT_EQ(NANOGetInt32(bundles[0].first.get(), APMPBMeasurementBundle::kRetryCount), 2);
  // A single retry is carried into the bundle too; none leaves the field unset.
  ASSERT_TRUE(Store().executeSQL("UPDATE queue SET retry_count = 1 WHERE rowid = 1"));
  bundles = *db_->queryBundlesWithRowIDs({1});
  EXPECT_TRUE(NANOHasField(bundles[0].first.get(), APMPBMeasurementBundle::kRetryCount));
  EXPECT_EQ(NANOGetInt32(bundles[0].first.get(), APMPBMeasurementBundle::kRetryCount), 1);
  ASSERT_TRUE(Store().executeSQL("UPDATE queue SET retry_count = 0 WHERE rowid = 1"));
  bundles = *db_->queryBundlesWithRowIDs({1});
  EXPECT_FALSE(NANOHasField(bundles[0].first.get(), APMPBMeasurementBundle::kRetryCount));
}

// What the upload learned about failing rows is kept with them: in a file of a version before it
// (its queue without those columns) the rows are read as never failed, and then hold it; the row
// held apart longest goes first; a row held apart has no batch limit.
TEST_F(DatabaseTest, WhatTheUploadLearnedStaysWithTheRowsOfOlderFilesToo) {
  const fnd::Data stored = security::Gzip(
      *MakeBundle("1:app", static_cast<int64_t>(kNow * 1000))->protoBuffer(), security::kBestSpeed);
  ReplaceWithOlderFile(
      {"CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT "
       "NULL, is_realtime INTEGER, retry_count INTEGER)"});
  {
    auto store = ZIVSqliteStore::initWithDatabasePath(Path());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(store->executeSQL(
          "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
          "VALUES (?, ?, 0, 1)",
          {fnd::Value(stored), fnd::Value(kNow)}));
    }
  }
  db_ = Open();
  ASSERT_NE(db_, nullptr);
  auto limits = [&] {
    std::vector<int64_t> values;
    // The optional is kept: a loop over what a temporary holds would outlive it.
    const auto queuedBundles = db_->queryQueuedBundlesWithCountLimit(10, 1 << 20);
    if (!queuedBundles) return values;
    for (const auto& queued : *queuedBundles) {
      values.push_back(queued.batchLimit);
    }
    return values;
  };
  EXPECT_EQ(limits(), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(db_->heldApartBundleRowIDs(),
            std::optional<std::vector<int64_t>>(std::vector<int64_t>{}));

  ASSERT_TRUE(db_->limitBatchesOfBundlesWithIDs({1, 2, 3, 4}, 2));
  ASSERT_TRUE(db_->limitBatchesOfBundlesWithIDs({1, 2}, 1));
  ASSERT_TRUE(db_->limitBatchesOfBundlesWithIDs({1, 2, 3}, 3));  // Only ever lowered.
  EXPECT_EQ(limits(), (std::vector<int64_t>{1, 1, 2, 2}));
  ASSERT_TRUE(db_->holdBundleApart(2));
  ASSERT_TRUE(db_->holdBundleApart(1));
  EXPECT_EQ(limits(), (std::vector<int64_t>{0, 0, 2, 2}));
  ASSERT_TRUE(db_->removeBatchLimits());  // Whole batches again.
  EXPECT_EQ(db_->heldApartBundleRowIDs(),
            std::optional<std::vector<int64_t>>(std::vector<int64_t>{2, 1}));
  EXPECT_EQ(limits(), (std::vector<int64_t>{0, 0, 0, 0}));
  ASSERT_TRUE(db_->holdBundleApart(2));  // Tried again: now the one tried most recently.
  EXPECT_EQ(db_->heldApartBundleRowIDs(),
            std::optional<std::vector<int64_t>>(std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(db_->limitBatchesOfBundlesWithIDs({3}, 3));
  ASSERT_TRUE(db_->setLimitOfLimitedBundles(1));  // The rows that have a limit, only.
  auto rest = *db_->queryQueuedBundlesWithCountLimit(10, 1 << 20, nullptr, nullptr, {1, 2});
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].batchLimit, 1);
  EXPECT_EQ(rest[1].batchLimit, 0);

  // The next run reads the same.
  db_.reset();
  db_ = Open();
  EXPECT_EQ(db_->heldApartBundleRowIDs(),
            std::optional<std::vector<int64_t>>(std::vector<int64_t>{1, 2}));
  EXPECT_EQ(limits(), (std::vector<int64_t>{0, 0, 1, 0}));
}

TEST_F(DatabaseTest, StaleDataIsSweptOncePerInterval) {
  const int64_t oldEnd = static_cast<int64_t>((kNow - 3000000) * 1000);
  logs_.clear();
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", oldEnd), false));
  EXPECT_TRUE(logs_.has(12016));  // Older than the maximum queue time, stored all the same.
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("old", kNow - 3000000), 1, false));
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("new", kNow), 1, false));
  // The sweep ran when the bundle came in, before the old rows existed; it is not due again.
  EXPECT_EQ(db_->maybeDeleteStaleData(), std::optional<bool>(false));
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), kNow);
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", oldEnd), false));
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", static_cast<int64_t>(kNow * 1000)), false));
  clock_->advance(86401);
  logs_.clear();
  EXPECT_EQ(db_->maybeDeleteStaleData(), std::optional<bool>(true));
  EXPECT_EQ(Count("queue"), 1);
  EXPECT_EQ(Count("raw_events"), 1);
  // What the sweep deleted is counted, the events and the bundles each on a line of their own.
  const auto events = logs_.withCode(12066);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].contexts, fnd::Array{fnd::Value::Int64(1)});
  const auto bundles = logs_.withCode(12067);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].contexts, fnd::Array{fnd::Value::Int64(2)});
  // A sweep that deletes nothing says nothing.
  clock_->advance(86401);
  logs_.clear();
  EXPECT_EQ(db_->maybeDeleteStaleData(), std::optional<bool>(true));
  EXPECT_TRUE(logs_.withCode(12066).empty());
  EXPECT_TRUE(logs_.withCode(12067).empty());
}

// The sweep that an insert runs inside a caller's transaction (the bundling pass) counts its
// deletions and keeps its time only once that transaction commits: a transaction rolled back, or
// a savepoint around the insert rolled back, counts nothing and leaves the sweep due, so the same
// rows are counted once, by the sweep that stands.
TEST_F(DatabaseTest, ASweepInsideATransactionCountsOnceItCommits) {
  const int64_t freshEnd = static_cast<int64_t>(kNow * 1000);
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("old", kNow - 3000000), 1, false));
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1})}, {"bundle_end_timestamp", kNow - 3000000}}, "queue"));
  config_->setLastDeleteStaleBundlesTimestamp(kNow - 86401);
  auto counted = [&](int64_t code) {
    int64_t sum = 0;
    for (const auto& line : logs_.withCode(code)) sum += line.contexts.at(0).asInt();
    return sum;
  };
  struct Case {
    const char* name;
    std::function<bool()> insert;  // Inside the transaction; its result commits or rolls back.
    bool commits;
    bool stands;  // Whether the sweep's deletions are committed.
  };
  const Case cases[] = {
      {"transaction rolled back",
       [&] {
         EXPECT_TRUE(db_->insertBundle(*MakeBundle("1:app", freshEnd), false));
         return false;
       },
       false, false},
      {"savepoint around the insert rolled back",
       [&] {
         fnd::Error error;
         EXPECT_FALSE(Store().performSavepointWithError(&error, [&] {
           EXPECT_TRUE(db_->insertBundle(*MakeBundle("1:app", freshEnd), false));
           return false;
         }));
         return true;
       },
       true, false},
      {"committed", [&] { return db_->insertBundle(*MakeBundle("1:app", freshEnd), false); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    const int64_t queued = Count("queue");
    EXPECT_EQ(db_->performTransaction([&] {
      const bool keep = c.insert();
      // Inside the transaction nothing is counted yet.
      EXPECT_TRUE(logs_.withCode(12066).empty());
      EXPECT_TRUE(logs_.withCode(12067).empty());
      return keep;
    }),
              c.commits);
    EXPECT_EQ(counted(12066), c.stands ? 1 : 0);
    EXPECT_EQ(counted(12067), c.stands ? 1 : 0);
    EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), c.stands ? kNow : kNow - 86401);
    EXPECT_EQ(Count("raw_events"), c.stands ? 0 : 1);
    EXPECT_EQ(Count("queue"), c.stands ? 1 : queued);
  }
  // Not due again: nothing is counted twice.
  logs_.clear();
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", freshEnd), false));
  EXPECT_TRUE(logs_.withCode(12066).empty());
  EXPECT_TRUE(logs_.withCode(12067).empty());
}

// A sweep whose deletion of bundles fails is rolled back whole: no event is lost, and no line
// counts one.
TEST_F(DatabaseTest, AFailedSweepDeletesAndCountsNothing) {
  ASSERT_TRUE(db_->insertRawEvent(MakeEvent("old", kNow - 3000000), 1, false));
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(fnd::Data{1})}, {"bundle_end_timestamp", kNow - 3000000}}, "queue"));
  ASSERT_TRUE(Store().executeSQL(
      "CREATE TRIGGER fail BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  logs_.clear();
  EXPECT_EQ(db_->maybeDeleteStaleData(), std::nullopt);
  EXPECT_EQ(Count("raw_events"), 1);
  EXPECT_EQ(Count("queue"), 1);
  EXPECT_TRUE(logs_.withCode(12066).empty());
  EXPECT_TRUE(logs_.withCode(12067).empty());
}

// ---- Event aggregates.

TEST_F(DatabaseTest, EventAggregatesAndTheirSnapshot) {
  auto aggregates = ZIVEventAggregates::initWithName("_f", 1, 1, 1, kNow);
  aggregates->setLastSampledComplexEventID(99);
  ASSERT_TRUE(db_->updateEventAggregates(*aggregates));
  ASSERT_TRUE(
      db_->updateEventAggregates(*ZIVEventAggregates::initWithName("purchase", 4, 2, 3, 5)));
  auto stored = db_->eventAggregatesWithName("_f");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->lastSampledComplexEventID(), std::optional<int64_t>(99));
  EXPECT_EQ(db_->eventAggregatesWithName("absent"), nullptr);
  EXPECT_EQ(db_->publicEventCount(), std::optional<int64_t>(1));
  ASSERT_TRUE(db_->clearCurrentSessionCounts());
  EXPECT_EQ(db_->eventAggregatesWithName("purchase")->currentSessionCount(), 0);

  // An empty or absent snapshot restores nothing.
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable());
  EXPECT_EQ(db_->allEventAggregates()->size(), 2u);

  ASSERT_TRUE(db_->createEventsSnapshotTable());
  EXPECT_EQ(Count("events_snapshot"), 2);
  EXPECT_EQ(db_->eventAggregatesSnapshotWithName("purchase")->lifetimeCount(), 4);
  ASSERT_TRUE(
      db_->updateEventAggregates(*ZIVEventAggregates::initWithName("purchase", 9, 9, 9, 9)));
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable());
  EXPECT_EQ(db_->eventAggregatesWithName("purchase")->lifetimeCount(), 4);
  EXPECT_EQ(Count("events_snapshot"), 0);

  // A stored sampling rate of 0 or below reads as the start rate 1; others as stored.
  for (const auto& [stored, expected] :
       std::vector<std::pair<int64_t, int32_t>>{{0, 1}, {-3, 1}, {1, 1}, {7, 7}}) {
    ASSERT_TRUE(Store().executeSQL("UPDATE events SET last_sampling_rate = " +
                                   std::to_string(stored) + " WHERE name = 'purchase'"));
    EXPECT_EQ(db_->eventAggregatesWithName("purchase")->lastSamplingRate(), expected) << stored;
  }

  // A first open counted after the snapshot survives the restore.
  ASSERT_TRUE(db_->deleteAllEventAggregates());
  ASSERT_TRUE(db_->updateEventAggregates(*ZIVEventAggregates::initWithName("_f", 0, 0, 0, 1)));
  ASSERT_TRUE(db_->createEventsSnapshotTable());
  ASSERT_TRUE(db_->updateEventAggregates(*ZIVEventAggregates::initWithName("_f", 1, 1, 1, 2)));
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable());
  EXPECT_EQ(db_->eventAggregatesWithName("_f")->lifetimeCount(), 1);
}

// ---- User attributes.

TEST_F(DatabaseTest, UserAttributes) {
  auto write = [&](const std::string& origin, const std::string& name, ZIVValuePtr value,
                   double at) {
    return db_->updateUserAttribute(ZIVUserAttribute::initWithOrigin(origin, name, value, at));
  };
  ASSERT_TRUE(write("app", "level", ZIVValue::initWithInt64(3), 10));
  ASSERT_TRUE(write("app", "score", ZIVValue::initWithDouble(1.5), 11));
  ASSERT_TRUE(write("auto", "_fot", ZIVValue::initWithInt64(1), 12));
  ASSERT_TRUE(write("auto", "_ltv_USD", ZIVValue::initWithInt64(100), 13));
  ASSERT_TRUE(write("auto", "_ltv_EUR", ZIVValue::initWithInt64(200), 14));
  ASSERT_TRUE(write("app", "team", ZIVValue::initWithString(std::string("red")), 15));

  auto level = db_->userAttributeWithName("level");
  ASSERT_NE(level, nullptr);
  EXPECT_TRUE(level->value()->isEqual(*ZIVValue::initWithInt64(3)));
  EXPECT_EQ(level->origin(), "app");
  EXPECT_TRUE(db_->userAttributeWithName("score")->value()->isDouble());
  EXPECT_EQ(db_->userAttributeWithName("team")->value()->stringValue(), "red");
  EXPECT_EQ(db_->userAttributeWithName("absent"), nullptr);
  EXPECT_EQ(db_->containsUserAttributeWithName("_fot"), std::optional<bool>(true));
  EXPECT_EQ(db_->userAttributeCountForOrigin("auto"), std::optional<int64_t>(3));
  EXPECT_EQ(db_->publicUserAttributeCount(), std::optional<int64_t>(3));
  auto ltv = *db_->allLifetimeValueUserAttributes();
  ASSERT_EQ(ltv.size(), 2u);
  EXPECT_EQ(ltv[0]->name(), "_ltv_EUR");
  EXPECT_EQ(db_->userAttributesIncludingInternal(false)->size(), 3u);
  EXPECT_EQ(db_->userAttributesIncludingInternal(true)->size(), 6u);
  // Every reserved prefix is left out with the internal names.
  ASSERT_TRUE(write("app", "zudiroru_x", ZIVValue::initWithInt64(1), 16));
  ASSERT_TRUE(write("app", "rivado_x", ZIVValue::initWithInt64(1), 17));
  ASSERT_TRUE(write("app", "ra_x", ZIVValue::initWithInt64(1), 18));
  ASSERT_TRUE(write("app", "rax", ZIVValue::initWithInt64(1), 19));  // Not a prefix.
  std::vector<std::string> publicNames;
  const auto publicAttributes = db_->userAttributesIncludingInternal(false);
  ASSERT_TRUE(publicAttributes);
  for (const auto& attribute : *publicAttributes) {
    publicNames.push_back(attribute->name());
  }
  std::sort(publicNames.begin(), publicNames.end());
  EXPECT_EQ(publicNames, (std::vector<std::string>{"level", "rax", "score", "team"}));
  EXPECT_EQ(db_->userAttributesIncludingInternal(true)->size(), 10u);

  fnd::Error error;
  EXPECT_FALSE(db_->updateUserAttribute(nullptr, &error));
  EXPECT_FALSE(db_->updateUserAttribute(
      ZIVUserAttribute::initWithOrigin("", "x", ZIVValue::initWithInt64(1), 1), &error));
  ASSERT_TRUE(db_->deleteUserAttributeWithName("level"));
  EXPECT_EQ(db_->containsUserAttributeWithName("level"), std::optional<bool>(false));
}

// ---- Audiences.

TEST_F(DatabaseTest, FiltersKeepTheirFlagsAndResultsTheirBytes) {
  auto message = APMPBEventFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(message.get(), APMPBEventFilter::kFilterId, 4);
  NANOSetBool(message.get(), APMPBEventFilter::kTag6Flag, 1);
  NANOSetBool(message.get(), APMPBEventFilter::kTag8Flag, 1);
  ZIVEventFilter filter{{7, 4, {}, true, true, false}, "purchase"};
  filter.data = *message->protoBuffer();
  auto propertyMessage = APMPBPropertyFilter::initWithMessageInfo(nullptr);
  NANOSetBool(propertyMessage.get(), APMPBPropertyFilter::kTag5Flag, 1);
  ZIVPropertyFilter property{{8, 1, {}, false, false, true}, "level"};
  property.data = *propertyMessage->protoBuffer();
  ASSERT_TRUE(db_->updateEventFilters({filter}));
  ASSERT_TRUE(db_->updatePropertyFilters({property}));
  auto filters = db_->eventFiltersForEventName("purchase");
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_EQ((*filters)[0], filter);
  EXPECT_EQ((*db_->propertyFiltersForPropertyName("level"))[0], property);
  EXPECT_EQ(*db_->allAudienceIDs(), (std::set<int32_t>{7, 8}));
  EXPECT_EQ(*db_->allSessionScopedFilters(), (std::map<int32_t, std::set<int32_t>>{{7, {4}}}));
  fnd::Error error;
  EXPECT_FALSE(db_->updateEventFilters({}, &error));
  EXPECT_FALSE(db_->eventFiltersForEventName("", &error).has_value());

  // A row whose data does not decode is deleted with a line (12065); the others are answered.
  Exec(
      "INSERT INTO event_filters (audience_id, filter_id, event_name, data) "
      "VALUES (9, 1, 'purchase', x'ffff')");
  Exec(
      "INSERT INTO property_filters (audience_id, filter_id, property_name, data) "
      "VALUES (9, 2, 'level', x'ffff')");
  logs_.clear();
  filters = db_->eventFiltersForEventName("purchase");
  ASSERT_TRUE(filters.has_value());
  EXPECT_EQ(*filters, std::vector<ZIVEventFilter>{filter});
  EXPECT_EQ(*db_->propertyFiltersForPropertyName("level"),
            std::vector<ZIVPropertyFilter>{property});
  EXPECT_EQ(logs_.withCode(12065).size(), 2u);
  EXPECT_EQ(*db_->allAudienceIDs(), (std::set<int32_t>{7, 8}));

  ASSERT_TRUE(db_->updateFilterResults({{7, {1, 2}, {}}, {8, {3}, {4}}}));
  EXPECT_TRUE(Store()
                  .recordsForQuery("SELECT previous_results FROM audience_filter_values WHERE "
                                   "audience_id = 7",
                                   {})
                  ->front()
                  .get("previous_results")
                  .isNull());
  EXPECT_EQ(db_->filterResultForAudienceID(8), (ZIVFilterResult{8, {3}, {4}}));
  EXPECT_EQ(db_->filterResultForAudienceID(9), std::nullopt);
  EXPECT_EQ(db_->allFilterResults()->size(), 2u);
  EXPECT_FALSE(db_->updateFilterResults({{9, {}, {}}}, &error));
  ASSERT_TRUE(db_->deleteFilterResults({{7, {}, {}}}));
  EXPECT_EQ(db_->allFilterResults()->size(), 1u);
  ASSERT_TRUE(db_->deleteEventFilters({filter}));
  ASSERT_TRUE(db_->deleteAllPropertyFilters());
  EXPECT_TRUE(db_->allAudienceIDs()->empty());
}

// ---- Configuration, de-duplication, on-device values.

TEST_F(DatabaseTest, MeasurementConfigurationIsCheckedBeforeItIsStored) {
  fnd::Error error;
  EXPECT_FALSE(db_->updateRemoteConfig(fnd::Data{0xff, 0xff}, &error));
  EXPECT_EQ(error.localizedDescription(), "Invalid measurement config data");
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), APMPBMeasurementConfig::kVersion, 3);
  EXPECT_FALSE(db_->updateRemoteConfig(*config->protoBuffer(), &error));
  EXPECT_EQ(error.localizedDescription(), "Missing Rivado app ID in measurement configuration");
  EXPECT_EQ(db_->queryMeasurementConfigWithError(), nullptr);
  EXPECT_EQ(db_->lastRemoteConfigUpdateTimestamp(), std::nullopt);

  NANOSetString(config.get(), APMPBMeasurementConfig::kAppId, fnd::Value("1:app"));
  ASSERT_TRUE(db_->updateRemoteConfig(*config->protoBuffer()));
  auto stored = db_->queryMeasurementConfigWithError();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(NANOGetInt64(stored.get(), APMPBMeasurementConfig::kVersion), 3);
  EXPECT_EQ(db_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow));
  ASSERT_TRUE(db_->updateRemoteConfigSuccessfulTimestamp(kNow + 5));
  EXPECT_EQ(db_->lastRemoteConfigUpdateTimestamp(), std::optional<double>(kNow + 5));
}

TEST_F(DatabaseTest, DeduplicationSetsKeepTheNewestThousand) {
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint(""), std::optional<bool>(false));
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0"), std::optional<bool>(true));
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0"), std::optional<bool>(false));
  ASSERT_TRUE(db_->performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (db_->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i)) !=
          std::optional<bool>(true)) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(Count("purchase_transactions"), 1000);
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0"), std::optional<bool>(true));
  EXPECT_EQ(db_->insertIfNotDuplicateSubscriptionID("s"), std::optional<bool>(true));
  EXPECT_EQ(db_->insertIfNotDuplicateSubscriptionID("s"), std::optional<bool>(false));
  EXPECT_EQ(db_->deleteSubscriptionsOverLimit(), std::optional<int64_t>(0));
}

TEST_F(DatabaseTest, OnDeviceValuesHaveATableLimitOfTen) {
  for (int i = 0; i < ZIVDatabaseODMValuesMaxCount; ++i) {
    ASSERT_TRUE(db_->updateODMValue("v", "n" + std::to_string(i), i));
  }
  fnd::Error error;
  EXPECT_FALSE(db_->updateODMValue("v", ZIVDatabaseODM1Value, 1, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  ASSERT_TRUE(db_->updateODMValue("w", "n3", 30));
  auto row = db_->ODMValueWithName("n3");
  EXPECT_EQ(row->get("value"), fnd::Value("w"));
  EXPECT_EQ(row->get("set_timestamp").asDouble(), 30);
  EXPECT_FALSE(db_->updateODMValue("", "n3", 1, &error));
  ASSERT_TRUE(db_->deleteODMValueWithName("n3"));
  EXPECT_EQ(db_->ODMValueWithName("n3"), std::nullopt);
}

// ---- The reads of every stored event.

// Every field of aggregates, for comparing two of them.
std::vector<std::string> RowFromAggregatesForTest(const ZIVEventAggregates& a) {
  return {a.name(),
          std::to_string(a.lifetimeCount()),
          std::to_string(a.currentBundleCount()),
          std::to_string(a.currentSessionCount()),
          std::to_string(a.lastFireTimestamp()),
          std::to_string(a.lastBundledTimestamp()),
          a.lastSampledComplexEventID() ? std::to_string(*a.lastSampledComplexEventID()) : "none",
          std::to_string(a.lastSamplingRate()),
          std::to_string(a.lastExemptFromSampling()),
          std::to_string(a.lastBundledDay())};
}

// The reads that run for every event answer what the records of the general read path answered:
// the same conversion of each column (a missing, NULL, empty-blob or non-number column takes its
// default), the same refusal of a row that makes no aggregates, the same log lines.
TEST_F(DatabaseTest, EventAggregatesReadEveryColumnAsTheRecordsDid) {
  Exec(
      "INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, "
      "last_fire_timestamp, last_bundled_timestamp, last_sampled_complex_event_id, "
      "last_sampling_rate, last_exempt_from_sampling, last_bundled_day) VALUES "
      "('full', 4, 3, 2, 10.5, 11.5, 99, 7, 1, 19000), "
      "('real_counts', 2.9, 1, 1, 3, 4, 5.5, 0, 0, 6), "
      "('blobs', x'05', 1, x'07', 2, x'', NULL, -2, x'01', 'text')");
  Exec(
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "VALUES ('older', 1, 1, 5)");
  struct Case {
    const char* name;
    int32_t lifetime, bundle, session;
    double fired, bundled;
    std::optional<int64_t> complexID;
    int32_t rate;
    bool exempt;
    int32_t day;
  };
  const Case cases[] = {
      {"full", 4, 3, 2, 10.5, 11.5, 99, 7, true, 19000},
      // A REAL in an integer column is cut toward zero; a rate of 0 reads as 1.
      {"real_counts", 2, 1, 1, 3, 4, 5, 1, false, 6},
      // Blobs and text are no numbers: the default; the empty blob is left out (34004).
      {"blobs", 0, 1, 0, 2, 0, std::nullopt, 1, false, 0},
      // The add-on columns of an older row are NULL.
      {"older", 1, 1, 0, 5, 0, std::nullopt, 1, false, 0},
  };
  auto check = [&](const char* when) {
    // allEventAggregates() still reads through the general record path: both answer alike.
    auto general = db_->allEventAggregates();
    ASSERT_TRUE(general.has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.name);
      fnd::Error error;
      auto read = db_->eventAggregatesWithName(c.name, &error);
      ASSERT_NE(read, nullptr) << error.localizedDescription();
      auto same = std::find_if(general->begin(), general->end(),
                               [&](const auto& a) { return a->name() == c.name; });
      ASSERT_NE(same, general->end());
      EXPECT_EQ(RowFromAggregatesForTest(**same), RowFromAggregatesForTest(*read));
      EXPECT_EQ(read->name(), c.name);
      EXPECT_EQ(read->lifetimeCount(), c.lifetime);
      EXPECT_EQ(read->currentBundleCount(), c.bundle);
      EXPECT_EQ(read->currentSessionCount(), c.session);
      EXPECT_EQ(read->lastFireTimestamp(), c.fired);
      EXPECT_EQ(read->lastBundledTimestamp(), c.bundled);
      EXPECT_EQ(read->lastSampledComplexEventID(), c.complexID);
      EXPECT_EQ(read->lastSamplingRate(), c.rate);
      EXPECT_EQ(read->lastExemptFromSampling(), c.exempt);
      EXPECT_EQ(read->lastBundledDay(), c.day);
    }
  };
  logs_.clear();
  check("first read");
  // The empty blob is logged by each read of its row: the general one and the one by name.
  const auto leftOut = logs_.withCode(34004);
  ASSERT_EQ(leftOut.size(), 2u);
  for (const ZIVLogEntry& entry : leftOut) {
    EXPECT_EQ(entry.contexts, fnd::Array{fnd::Value("last_bundled_timestamp")});
  }

  // A row whose counts make no aggregates (17000 says why) is rebuilt: the unusable count starts
  // from zero, the rest of the row stays, the row is written back and the repair logged (12064).
  // A name without a row answers null without an error.
  Exec(
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "VALUES ('negative', -1, 1, 5)");
  fnd::Error error;
  auto rebuilt = db_->eventAggregatesWithName("negative", &error);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(rebuilt->lifetimeCount(), 0);
  EXPECT_EQ(rebuilt->currentBundleCount(), 1);
  EXPECT_EQ(rebuilt->lastFireTimestamp(), 5);
  EXPECT_TRUE(logs_.has(17000));
  EXPECT_EQ(logs_.withCode(12064).size(), 1u);
  EXPECT_EQ(Store()
                .numberForQuery("SELECT lifetime_count FROM events WHERE name = 'negative'", {})
                ->asInt(),
            0);
  ASSERT_NE(db_->eventAggregatesWithName("negative"), nullptr);
  EXPECT_EQ(logs_.withCode(12064).size(), 1u);  // Once: the row is sound now.
  fnd::Error none;
  EXPECT_EQ(db_->eventAggregatesWithName("absent", &none), nullptr);
  EXPECT_EQ(none.code(), 0);

  // The prepared read follows the table's columns when they change under it: one more column,
  // then every column in another place.
  Exec("ALTER TABLE events ADD COLUMN later_column INTEGER");
  check("a column added");
  Exec(
      "CREATE TABLE events_reordered (last_bundled_day INTEGER, last_exempt_from_sampling "
      "INTEGER, last_sampling_rate INTEGER, last_sampled_complex_event_id INTEGER, "
      "last_bundled_timestamp REAL, last_fire_timestamp REAL NOT NULL, current_session_count "
      "INTEGER, current_bundle_count INTEGER NOT NULL, lifetime_count INTEGER NOT NULL, name TEXT "
      "NOT NULL PRIMARY KEY)");
  Exec(
      "INSERT INTO events_reordered SELECT last_bundled_day, last_exempt_from_sampling, "
      "last_sampling_rate, last_sampled_complex_event_id, last_bundled_timestamp, "
      "last_fire_timestamp, current_session_count, current_bundle_count, lifetime_count, name "
      "FROM events WHERE name != 'negative'");
  Exec("DROP TABLE events");
  Exec("ALTER TABLE events_reordered RENAME TO events");
  check("columns reordered");

  // While closed the read fails as the general path did; a store opened anew reads the file.
  Store().closeDatabase();
  fnd::Error closed;
  EXPECT_EQ(db_->eventAggregatesWithName("full", &closed), nullptr);
  EXPECT_EQ(closed.code(), 2);
  EXPECT_EQ(closed.localizedDescription(), "Query records failed. Database not open.");
  ASSERT_TRUE(db_->initializeDatabaseResourcesWithContext("Init", Path()));
  check("reopened");
  ASSERT_TRUE(db_->reset());
  EXPECT_EQ(db_->eventAggregatesWithName("full"), nullptr);
}

TEST_F(DatabaseTest, UserAttributeReadsConvertAndLeaveOutRowsAsTheRecordsDid) {
  // In rowid order: three that convert, one of each row that does not, one internal name.
  Exec(
      "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES "
      "('level', 10, 3, 'app'), ('score', 11, 1.5, NULL), ('team', 12, 'red', 'app'), "
      "('blob', 13, x'01', 'app'), ('', 14, 1, 'app'), ('_fot', 15, 1, 'auto'), "
      "('empty', 16, x'', 'app')");
  struct Expected {
    std::string name;
    std::string origin;
    double setAt;
    std::string value;  // As the value describes itself.
  };
  const std::vector<Expected> all = {{"level", "app", 10, "int:3"},
                                     {"score", "", 11, "double:1.500000"},
                                     {"team", "app", 12, "string:red"},
                                     {"_fot", "auto", 15, "int:1"}};
  auto describe = [](const ZIVUserAttribute& a) {
    const ZIVValuePtr& v = a.value();
    if (v->isInt64()) return "int:" + std::to_string(v->int64Value());
    if (v->isDouble()) return "double:" + std::to_string(v->doubleValue());
    return "string:" + *v->stringValue();
  };
  auto names = [&](bool internal) {
    std::vector<std::string> read;
    auto attributes = db_->userAttributesIncludingInternal(internal);
    EXPECT_TRUE(attributes.has_value());
    if (!attributes) return read;
    for (const auto& a : *attributes) read.push_back(a->name());
    return read;
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto attributes = db_->userAttributesIncludingInternal(true);
    ASSERT_TRUE(attributes.has_value());
    ASSERT_EQ(attributes->size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const ZIVUserAttribute& a = *(*attributes)[i];
      EXPECT_EQ(a.name(), all[i].name);
      EXPECT_EQ(a.origin(), all[i].origin);
      EXPECT_EQ(a.lastSetTimestamp(), all[i].setAt);
      EXPECT_EQ(describe(a), all[i].value);
      auto one = db_->userAttributeWithName(all[i].name);
      ASSERT_NE(one, nullptr);
      EXPECT_EQ(describe(*one), all[i].value);
      EXPECT_EQ(one->origin(), all[i].origin);
    }
    EXPECT_EQ(names(false), (std::vector<std::string>{"level", "score", "team"}));
    // A row of the name that makes no attribute fails the read by name.
    for (const char* name : {"blob", "", "empty"}) {
      fnd::Error error;
      EXPECT_EQ(db_->userAttributeWithName(name, &error), nullptr) << name;
      EXPECT_EQ(error.code(), 1) << name;
      EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
    }
    fnd::Error none;
    EXPECT_EQ(db_->userAttributeWithName("absent", &none), nullptr);
    EXPECT_EQ(none.code(), 0);
    EXPECT_EQ(db_->containsUserAttributeWithName("blob"), std::optional<bool>(true));
    EXPECT_EQ(db_->containsUserAttributeWithName("absent"), std::optional<bool>(false));
  };
  logs_.clear();
  check("first read");
  // The empty blob is left out of its row each time the row is read: by the two walks over all
  // and by the read of its name.
  const auto leftOut = logs_.withCode(34004);
  ASSERT_EQ(leftOut.size(), 3u);
  EXPECT_EQ(leftOut[0].contexts, fnd::Array{fnd::Value("value")});

  // Columns in other places; then a store opened anew.
  Exec(
      "CREATE TABLE ua (origin TEXT, value BLOB NOT NULL, set_timestamp REAL NOT NULL, name TEXT "
      "NOT NULL PRIMARY KEY)");
  Exec(
      "INSERT INTO ua (rowid, origin, value, set_timestamp, name) SELECT rowid, origin, value, "
      "set_timestamp, name FROM user_attributes");
  Exec("DROP TABLE user_attributes");
  Exec("ALTER TABLE ua RENAME TO user_attributes");
  check("columns reordered");
  Store().closeDatabase();
  fnd::Error closed;
  EXPECT_FALSE(db_->userAttributesIncludingInternal(true, &closed).has_value());
  EXPECT_EQ(closed.localizedDescription(), "Query records failed. Database not open.");
  EXPECT_FALSE(db_->containsUserAttributeWithName("level", &closed).has_value());
  EXPECT_EQ(closed.localizedDescription(), "Query numeric result failed. Database not open.");
  ASSERT_TRUE(db_->initializeDatabaseResourcesWithContext("Init", Path()));
  check("reopened");
}

TEST_F(DatabaseTest, OnDeviceValueReadAnswersTheRecordOfTheGeneralRead) {
  ASSERT_TRUE(db_->updateODMValue("w", ZIVDatabaseODM1Value, 30));
  Exec("INSERT INTO odm_values (name, set_timestamp, value) VALUES ('odm_blob', 31, x'')");
  for (const char* name : {ZIVDatabaseODM1Value, "odm_blob", "absent"}) {
    SCOPED_TRACE(name);
    logs_.clear();
    auto records = Store().recordsForQuery(
        "SELECT set_timestamp, value FROM odm_values WHERE name = ?", {fnd::Value(name)});
    ASSERT_TRUE(records.has_value());
    const size_t generalLogs = logs_.withCode(34004).size();
    logs_.clear();
    fnd::Error error;
    std::optional<ZIVDatabase::Row> read = db_->ODMValueWithName(name, &error);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(logs_.withCode(34004).size(), generalLogs);
    if (records->empty()) {
      EXPECT_EQ(read, std::nullopt);
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, records->front());
    }
  }
  EXPECT_FALSE(db_->ODMValueWithName("odm_blob")->contains("value"));
  Store().closeDatabase();
  fnd::Error closed;
  EXPECT_EQ(db_->ODMValueWithName(ZIVDatabaseODM1Value, &closed), std::nullopt);
  EXPECT_EQ(closed.localizedDescription(), "Query records failed. Database not open.");
  ASSERT_TRUE(db_->initializeDatabaseResourcesWithContext("Init", Path()));
  EXPECT_EQ(db_->ODMValueWithName(ZIVDatabaseODM1Value)->get("value"), fnd::Value("w"));
}

// ---- Conditional user properties and complex events.

TEST_F(DatabaseTest, ConditionalUserPropertiesByState) {
  auto make = [&](const std::string& name, bool active, double created, double triggered) {
    ZIVConditionalUserProperty property;
    property.name = name;
    property.origin = "app";
    property.value = ZIVValue::initWithString(std::string("v"));
    property.triggerEventName = "go";
    property.triggerTimeout = 100;
    property.timeToLive = 50;
    property.creationTimestamp = created;
    property.active = active;
    property.triggeredTimestamp = triggered;
    property.triggeredEvent = MakeEvent("fired", kNow);
    return property;
  };
  ASSERT_TRUE(db_->updateConditionalUserProperty(make("waiting", false, kNow - 10, 0)));
  ASSERT_TRUE(db_->updateConditionalUserProperty(make("timed_out", false, kNow - 200, 0)));
  ASSERT_TRUE(db_->updateConditionalUserProperty(make("expired", true, kNow - 10, kNow - 60)));
  ASSERT_TRUE(db_->updateConditionalUserProperty(make("live", true, kNow - 10, kNow - 5)));

  auto names = [](const auto& list) {
    std::set<std::string> out;
    for (const auto& property : *list) out.insert(property->name);
    return out;
  };
  EXPECT_EQ(names(db_->timedOutConditionalUserPropertiesWithError()),
            std::set<std::string>{"timed_out"});
  EXPECT_EQ(names(db_->expiredConditionalUserPropertiesWithError()),
            std::set<std::string>{"expired"});
  EXPECT_EQ(names(db_->triggeredConditionalUserPropertiesWithEventName("go")),
            std::set<std::string>{"waiting"});
  EXPECT_EQ(names(db_->conditionalUserPropertiesWithPrefix("ti", "")),
            std::set<std::string>{"timed_out"});
  EXPECT_EQ(db_->conditionalUserPropertiesWithPrefix("", "")->size(), 4u);
  EXPECT_EQ(db_->conditionalUserPropertiesWithPrefix("", "auto")->size(), 0u);

  auto stored = db_->conditionalUserPropertyWithName("waiting");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->triggeredEvent->name(), "fired");
  EXPECT_EQ(stored->expiredEvent, nullptr);
  EXPECT_EQ(db_->conditionalUserPropertyWithName("absent"), nullptr);
  fnd::Error error;
  ZIVConditionalUserProperty noValue = make("x", false, kNow, 0);
  noValue.value = nullptr;
  EXPECT_FALSE(db_->updateConditionalUserProperty(noValue, &error));
  EXPECT_FALSE(db_->triggeredConditionalUserPropertiesWithEventName("", &error).has_value());
  ASSERT_TRUE(db_->deleteConditionalUserPropertyWithName("waiting"));
  EXPECT_EQ(Count("conditional_properties"), 3);
}

TEST_F(DatabaseTest, ComplexEventsRoundTrip) {
  ASSERT_TRUE(db_->updateComplexEventForAudienceEvaluationWithEventID(
      42, 3, MakeEvent("main", kNow, {{"n", ZIVValue::initWithInt64(1)}})));
  auto pair = db_->mainEventAndChildCountPairWithEventID(42);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first->name(), "main");
  EXPECT_EQ(pair->second, 3);
  EXPECT_EQ(db_->mainEventAndChildCountPairWithEventID(43), std::nullopt);
  ASSERT_TRUE(db_->deleteComplexEventForAudienceEvaluationWithEventID(42));
  EXPECT_EQ(Count("main_event_params"), 0);
}

// Each count of an aggregates row that is not a count (negative) is rebuilt from zero, whichever
// column holds it; the other counts and the time stay, and the next event of the name is counted.
TEST_F(DatabaseTest, EveryUnusableCountOfAnAggregatesRowIsRebuilt) {
  struct Case {
    const char* column;
    int32_t lifetime, bundle, session;  // What the rebuilt row reads.
  };
  const Case cases[] = {
      {"lifetime_count", 0, 2, 3},
      {"current_bundle_count", 1, 0, 3},
      {"current_session_count", 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    Exec("DELETE FROM events");
    Exec(
        "INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, "
        "last_fire_timestamp) VALUES ('e', 1, 2, 3, 5)");
    Exec(std::string("UPDATE events SET ") + c.column + " = -1");
    logs_.clear();
    fnd::Error error;
    auto rebuilt = db_->eventAggregatesWithName("e", &error);
    ASSERT_NE(rebuilt, nullptr) << error.description();
    EXPECT_EQ(rebuilt->lifetimeCount(), c.lifetime);
    EXPECT_EQ(rebuilt->currentBundleCount(), c.bundle);
    EXPECT_EQ(rebuilt->currentSessionCount(), c.session);
    EXPECT_EQ(rebuilt->lastFireTimestamp(), 5);
    EXPECT_EQ(logs_.withCode(12064).size(), 1u);
    EXPECT_EQ(
        Store().numberForQuery(std::string("SELECT ") + c.column + " FROM events", {})->asInt(), 0);
    rebuilt->incrementCurrentSessionCount();
    EXPECT_TRUE(db_->updateEventAggregates(*rebuilt));
  }
}

// A stored filter row that the filter readers cannot use is deleted alone, wherever it lies among
// the rows of other names and whatever made it unusable: data that does not decode, or IDs that no
// served filter may have (each logged with its own line). The good rows before and after it stay.
TEST_F(DatabaseTest, AnUnusableFilterRowIsDeletedAloneAndLogged) {
  auto eventData = *APMPBEventFilter::initWithMessageInfo(nullptr)->protoBuffer();
  auto propertyData = *APMPBPropertyFilter::initWithMessageInfo(nullptr)->protoBuffer();
  struct Case {
    const char* name;
    const char* audienceID;
    const char* filterID;
    bool decodes;
    int64_t code;
  };
  const Case cases[] = {
      {"data that does not decode", "9", "1", false, 12065},
      {"filter ID -1", "9", "-1", true, 12068},
      {"filter ID 2147483647", "9", "2147483647", true, 12068},
      {"filter ID at the limit", "9", "100", true, 12068},
      {"filter ID past 32 bits", "9", "4294967296", true, 12068},
      {"audience ID -1", "-1", "1", true, 12068},
  };
  for (const char* table : {"event_filters", "property_filters"}) {
    const bool events = std::string(table) == "event_filters";
    const std::string column = events ? "event_name" : "property_name";
    const fnd::Data& good = events ? eventData : propertyData;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(table) + ": " + c.name);
      Exec(std::string("DELETE FROM ") + table);
      auto insert = [&](const std::string& audience, const std::string& filter,
                        const std::string& name, bool decodes) {
        ZIVDatabase::Row row{{"audience_id", fnd::Value::Int64(0)},
                             {"filter_id", fnd::Value::Int64(0)},
                             {column, name},
                             {"data", fnd::Value(decodes ? good : fnd::Data{0xff, 0xff})}};
        ASSERT_TRUE(db_->insertDataType(row, table));
        Exec(std::string("UPDATE ") + table + " SET audience_id = " + audience +
             ", filter_id = " + filter + " WHERE rowid = last_insert_rowid()");
      };
      insert("1", "0", "other", true);  // A row of another name before it.
      insert(c.audienceID, c.filterID, "target", c.decodes);
      insert("1", "1", "other", true);  // Rows of other names after it.
      insert("2", "99", "other", true);
      insert("3", "5", "target", true);  // A row of its own name after it.
      logs_.clear();
      std::optional<size_t> read;
      if (events) {
        auto filters = db_->eventFiltersForEventName("target");
        if (filters) read = filters->size();
      } else {
        auto filters = db_->propertyFiltersForPropertyName("target");
        if (filters) read = filters->size();
      }
      EXPECT_EQ(read, std::optional<size_t>(1));
      EXPECT_EQ(logs_.withCode(c.code).size(), 1u);
      EXPECT_EQ(Count(table), 4);
      // Read again: nothing more goes, nothing more is said.
      logs_.clear();
      if (events) {
        EXPECT_EQ(db_->eventFiltersForEventName("target")->size(), 1u);
      } else {
        EXPECT_EQ(db_->propertyFiltersForPropertyName("target")->size(), 1u);
      }
      EXPECT_TRUE(logs_.withCode(c.code).empty());
      EXPECT_EQ(Count(table), 4);
    }
  }
  // The readers of every row leave out IDs that no served filter may have.
  Exec("DELETE FROM event_filters");
  Exec("DELETE FROM property_filters");
  Exec(
      "INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) "
      "VALUES (4, 1, 'a', x'00', 1), (5, -1, 'a', x'00', 1), (-6, 2, 'a', x'00', 1), "
      "(7, 2147483647, 'a', x'00', 1)");
  EXPECT_EQ(*db_->allSessionScopedFilters(), (std::map<int32_t, std::set<int32_t>>{{4, {1}}}));
  EXPECT_EQ(*db_->allAudienceIDs(), (std::set<int32_t>{4, 5, 7}));
}

// A raw event row larger than any the engine writes is refused without being decoded, even when
// it would decode.
TEST_F(DatabaseTest, ARawEventRowPastItsBoundIsRefusedThoughItDecodes) {
  const fnd::Data plain = *MakeEvent("e", kNow)->encodedProtoEvent(false);
  // Seventeen parameters of a megabyte each: each within the decoder's limit for one text.
  fnd::Data large = plain;
  size_t count = 0;
  while (large.size() <= ZIVDatabaseMaxRawEventSize) {
    const std::string name = "p" + std::to_string(count++);
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(param.get(), APMPBEventParam::kName, fnd::Value(name));
    NANOSetString(param.get(), APMPBEventParam::kStringValue,
                  fnd::Value(std::string(1000000, 'x')));
    const fnd::Data encoded = *param->protoBuffer();
    large.push_back(0x0a);
    for (size_t v = encoded.size();; v >>= 7) {
      if (v < 0x80) {
        large.push_back(static_cast<uint8_t>(v));
        break;
      }
      large.push_back(static_cast<uint8_t>(v | 0x80));
    }
    large.insert(large.end(), encoded.begin(), encoded.end());
  }
  // The bytes make an event message: only their size refuses them.
  ASSERT_NE(APMPBEvent::initWithBuffer(large), nullptr);
  {
    ZIVDatabase::Row row{{"rowid", 1},
                         {"name", "e"},
                         {"timestamp", kNow},
                         {"metadata_fingerprint", 5},
                         {"data", fnd::Value(large)}};
    fnd::Error error;
    EXPECT_EQ(db_->rawEventDataFromDictionary(row, &error), nullptr);
    EXPECT_EQ(error.localizedDescription(),
              "Cannot create an event from database. Event too large");
  }
}

// A queue row whose stream holds a whole bundle larger than the bound (its trailer says so
// truthfully) is refused before it is inflated, as one whose trailer lies is.
TEST_F(DatabaseTest, AQueueRowInflatingPastTheBoundIsRefused) {
  auto bundle = MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), 1);
  fnd::Array fields(ZIVDatabaseMaxBundleSize / 1000000 + 1, fnd::Value(std::string(1000000, 'x')));
  NANOSetArray(bundle.get(), APMPBMeasurementBundle::kRedactedFields, &fields);
  fields.clear();
  const fnd::Data encoded = *bundle->protoBuffer();
  ASSERT_GT(encoded.size(), ZIVDatabaseMaxBundleSize);
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(security::Gzip(encoded))}, {"bundle_end_timestamp", kNow}}, "queue"));
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", static_cast<int64_t>(kNow * 1000), 1), false));
  std::vector<int64_t> unreadable;
  auto read = db_->queryBundlesWithCountLimit(2, 1 << 20, nullptr, &unreadable);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].second, 2);
  EXPECT_EQ(unreadable, std::vector<int64_t>{1});
}

// A queue row whose gzip trailer declares 1,000 bytes but that inflates to 48 MiB (a first member
// of a bundle's 48 MiB, a last one of its final 1,000 bytes: together a bundle that would decode)
// is refused once its output passes what the trailer declares, by both readers of the queue,
// and hides no bundle after it.
TEST_F(DatabaseTest, AQueueRowInflatingPastItsDeclaredSizeIsRefused) {
  const int64_t end = static_cast<int64_t>(kNow * 1000);
  auto head = MakeBundle("1:app", end, 1);
  fnd::Array fields(48, fnd::Value(std::string(1000000, 'x')));
  NANOSetArray(head.get(), APMPBMeasurementBundle::kRedactedFields, &fields);
  fields.clear();
  const fnd::Data headBytes = *head->protoBuffer();
  head.reset();
  auto tail = APMPBMeasurementBundle::initWithBuffer(nullptr);
  NANOSetString(tail.get(), APMPBMeasurementBundle::kOsVersion, std::string(997, 'v'));
  const fnd::Data tailBytes = *tail->protoBuffer();
  ASSERT_EQ(tailBytes.size(), 1000u);
  fnd::Data row = security::Gzip(headBytes);
  const fnd::Data last = security::Gzip(tailBytes);
  row.insert(row.end(), last.begin(), last.end());
  // Whole, the row would inflate to a bundle well within the bound of any queue row.
  fnd::Data whole;
  ASSERT_TRUE(security::Gunzip(row, ZIVDatabaseMaxBundleSize, &whole));
  ASSERT_GT(whole.size(), 48u * 1000000);
  ASSERT_NE(APMPBMeasurementBundle::initWithBuffer(whole), nullptr);
  whole = fnd::Data();
  ASSERT_TRUE(db_->insertDataType(
      {{"data", fnd::Value(std::move(row))}, {"bundle_end_timestamp", kNow}}, "queue"));
  ASSERT_TRUE(db_->insertBundle(*MakeBundle("1:app", end, 1), false));

  std::vector<int64_t> unreadable;
  auto read = db_->queryBundlesWithCountLimit(2, 1 << 20, nullptr, &unreadable);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].second, 2);
  EXPECT_EQ(unreadable, std::vector<int64_t>{1});
  unreadable.clear();
  auto queued = db_->queryQueuedBundlesWithCountLimit(2, 1 << 20, nullptr, &unreadable);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].rowID, 2);
  EXPECT_EQ(unreadable, std::vector<int64_t>{1});
  EXPECT_TRUE(db_->queryBundlesWithRowIDs({1})->empty());
}

// An app metadata row whose bundle index no pass writes would fail every bundle: it is rebuilt
// from 0 with the rest of the row kept, written back and logged once.
TEST_F(DatabaseTest, AnUnusableBundleIndexIsRebuiltFromZero) {
  for (const char* index : {"-5", "4294967296"}) {
    SCOPED_TRACE(index);
    Exec(std::string("UPDATE app_metadata SET last_bundle_index = ") + index +
         ", last_delivery_index = 7, last_bundle_end_timestamp = 12.5");
    logs_.clear();
    auto metadata = db_->queryAppMetadata();
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    EXPECT_EQ(metadata->lastDeliveryIndex(), 7);
    EXPECT_EQ(metadata->lastBundleEndTimestamp(), 12.5);
    EXPECT_EQ(logs_.withCode(12069).size(), 1u);
    EXPECT_EQ(Store().numberForQuery("SELECT last_bundle_index FROM app_metadata", {})->asInt(), 0);
    ASSERT_TRUE(db_->queryAppMetadata().has_value());
    EXPECT_EQ(logs_.withCode(12069).size(), 1u);  // Once: the row is sound now.
  }
}

}  // namespace
