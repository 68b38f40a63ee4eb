/*
 * Exercises the SQLite-backed record store through its public calls and, via
 * ZIVSqliteConnectionOf, through its raw connection handle. The tests cover opening and replacing
 * damaged files, value round trips, argument and closed-state error codes, queries and filters,
 * statement caching, prepared statements, in-memory row counts, transactions, savepoints, runs and
 * schema upkeep. A fixture opens a fresh store in a temporary home for each test and offers
 * helpers that run raw SQL, read rows and record the SQL the connection executes. LogCapture
 * collects the store's log lines so tests can check message codes. Several tests are table-driven,
 * and each case is checked against an exact error code and text.
 */
#include "analytics/storage/sqlite_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "analytics/foundation/errors.h"
#include "analytics/storage/sqlite_store_internal.h"
#include "analytics/storage/storage_test_support.h"

namespace {

using ziv_storage_test::LogCapture;
using ziv_storage_test::TempHome;

// Tests compare this text with exact strings, so any change to the store's wording fails them.
std::string Description(const fnd::Error& error) { return error.localizedDescription(); }

// Binary mode with truncation replaces the whole file with exactly these bytes, embedded NULs and
// high bytes included; the tests use it to plant corrupt databases and stray side files.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets a store opened on db/store.sql inside a fresh TempHome. Members are destroyed in
// reverse order of declaration, so store_ is closed before logs_ stops capturing and before home_
// goes away.
class SqliteStoreTest : public ::testing::Test {
 protected:
  // ASSERT_NE here stops the test body from running with a null store_ and prints the open error's
  // description.
  void SetUp() override {
    path_ = home_.file("db/store.sql");
    fnd::Error error;
    store_ = ZIVSqliteStore::initWithDatabasePath(path_, &error);
    ASSERT_NE(store_, nullptr) << error.description();
  }

  // Runs SQL that must succeed.
  void Exec(const std::string& sql) {
    // This goes around the store's methods to the raw handle, so tests can set up tables and rows
    // or change them behind the store's back. sqlite3_exec fills message only on failure, and the
    // text is printed with the assertion.
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(ZIVSqliteConnectionOf(*store_).handle(), sql.c_str(), nullptr, nullptr,
                           &message),
              SQLITE_OK)
        << (message ? message : "");
  }

  // A failed query is reported as a non-fatal expectation and yields an empty vector, so a caller
  // that indexes [0] relies on the size check before it.
  std::vector<ZIVSqliteStore::Record> Rows(const std::string& sql) {
    fnd::Error error;
    auto rows = store_->recordsForQuery(sql, {}, &error);
    EXPECT_TRUE(rows.has_value()) << error.description();
    return rows.value_or(std::vector<ZIVSqliteStore::Record>());
  }

  // The SQL texts that the connection runs while `body` runs.
  std::vector<std::string> Trace(const std::function<void()>& body) {
    // Leftovers from an earlier Trace are dropped, so the result holds only what body ran.
    traced_.clear();
    // The callback lambda captures nothing, so it converts to the plain function pointer
    // sqlite3_trace_v2 takes, and the vector reaches it through the context pointer.
    // SQLITE_TRACE_STMT fires as each statement starts.
    sqlite3_trace_v2(
        ZIVSqliteConnectionOf(*store_).handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          auto* traced = static_cast<std::vector<std::string>*>(context);
          // sqlite3_sql can answer null, hence the empty-string fallback on the next line.
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
          traced->push_back(sql ? sql : "");
          return 0;
        },
        &traced_);
    body();
    // A mask of 0 with a null callback removes the trace, so statements run after body are not
    // appended to traced_.
    sqlite3_trace_v2(ZIVSqliteConnectionOf(*store_).handle(), 0, nullptr, nullptr);
    return traced_;
  }

  TempHome home_;
  // Tests clear it right before the calls whose log codes they check, so lines from setup are not
  // counted.
  LogCapture logs_;
  std::string path_;
  std::unique_ptr<ZIVSqliteStore> store_;
  // Written only by the trace callback through its context pointer while Trace runs.
  std::vector<std::string> traced_;
};

// ---- Opening.

TEST(SqliteStoreOpenTest, EmptyPathIsRefused) {
  TempHome home;
  fnd::Error error;
  // An empty path is refused before any file work, with domain kZIVErrorDomain, code 1 (the code
  // every argument check in this file expects) and a fixed text.
  EXPECT_EQ(ZIVSqliteStore::initWithDatabasePath("", &error), nullptr);
  EXPECT_EQ(error.domain(), kZIVErrorDomain);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(Description(error), "Received empty database path on init");
}

// Each case spoils a file in its own TempHome and plants a stale -journal beside it. Opening must
// still succeed with an empty database: t is absent, the journal is gone, and a new table can be
// created.
TEST(SqliteStoreOpenTest, UnusableFilesAreReplacedByAnEmptyDatabase) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"garbage bytes", [](const std::string& path) { WriteFile(path, std::string(4096, 'x')); }},
      {"truncated file",
       [](const std::string& path) {
         {
           // The inner block holds a real database of 200 rows of 100-byte text, written in one
           // transaction; leaving the block closes the store before the file is cut.
           auto store = ZIVSqliteStore::initWithDatabasePath(path);
           ASSERT_NE(store, nullptr);
           ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a TEXT NOT NULL)"));
           ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
             for (int i = 0; i < 200; ++i) {
               // 'a' + i % 26 cycles the filling character through 26 letters; for example, i = 27
               // gives 'b'.
               if (!store->upsertRecord({{"a", std::string(100, 'a' + i % 26)}}, "t")) {
                 return false;
               }
             }
             return true;
           }));
         }
         // Cutting to half the size plus 100 bytes keeps the header but loses later pages; a
         // 40960-byte file, for instance, would become 20580 bytes.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2 + 100);
       }},
      {"header only",
       [](const std::string& path) {
         // Sixteen bytes of header text followed by 84 bytes of 0xff make exactly a 100-byte
         // SQLite header with no pages after it.
         WriteFile(path, std::string("SQLite format 3\0", 16) + std::string(84, '\xff'));
       }},
      {"damaged page 2", [](const std::string& path) {
         // The file opens and its header is sound; only the integrity check finds the damage.
         {
           auto store = ZIVSqliteStore::initWithDatabasePath(path);
           ASSERT_NE(store, nullptr);
           ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a TEXT NOT NULL)"));
           ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
             // Three hundred rows make the file span well past page 2, so the overwrite below
             // lands on data and not past the end of the file.
             for (int i = 0; i < 300; ++i) {
               if (!store->upsertRecord({{"a", std::string(100, 'a' + i % 26)}}, "t")) {
                 return false;
               }
             }
             return true;
           }));
         }
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         // With 4096-byte pages, the write covers bytes 4104 to 6103, which all lie inside page 2
         // (bytes 4096 to 8191).
         file.seekp(4096 + 8);  // Page 2, past its page header's first bytes.
         const std::string noise(2000, '\x5a');
         file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string path = home.file("bad.sql");
    c.spoil(path);
    // The journal is written after spoiling, so every case also checks that a leftover journal is
    // gone once the store has opened.
    WriteFile(path + "-journal", "stale journal");
    fnd::Error error;
    auto store = ZIVSqliteStore::initWithDatabasePath(path, &error);
    ASSERT_NE(store, nullptr) << error.description();
    // An answer of false rather than nullopt means the query itself ran on a readable, fresh
    // database.
    EXPECT_EQ(store->tableExists("t"), std::optional<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // Creating a table shows that the replacement database is writable, not just readable.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE u (a INTEGER)"));
  }
}

// The first store is closed at the end of the inner block, before the path is reopened. A count of
// 1 then shows that the valid file was kept and not replaced by an empty one.
TEST(SqliteStoreOpenTest, CreatesMissingFoldersAndKeepsAValidFile) {
  TempHome home;
  const std::string path = home.file("a/b/c/kept.sql");
  {
    auto store = ZIVSqliteStore::initWithDatabasePath(path);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)"));
    ASSERT_TRUE(store->upsertRecord({{"a", 7}}, "t"));
  }
  auto store = ZIVSqliteStore::initWithDatabasePath(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->rowCountForTableWithName("t"), std::optional<int64_t>(1));
}

// All three SQLite side files are planted, so each suffix is checked for removal even when the
// store did not create it.
TEST_F(SqliteStoreTest, CloseAndDeleteRemovesTheFileAndItsSideFiles) {
  ASSERT_TRUE(store_->executeSQL("CREATE TABLE t (a INTEGER)"));
  WriteFile(path_ + "-journal", "j");
  WriteFile(path_ + "-wal", "w");
  WriteFile(path_ + "-shm", "s");
  // isOpen must be false after a close-and-delete, and the second call below expects true once
  // nothing is left to remove.
  EXPECT_TRUE(store_->closeAndDeleteDatabase());
  EXPECT_FALSE(store_->isOpen());
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path_ + suffix)) << suffix;
  }
  // Deleting what is already gone is a success.
  EXPECT_TRUE(store_->closeAndDeleteDatabase());
}

// ---- Values.

TEST_F(SqliteStoreTest, ValuesRoundTripByStorageClass) {
  // Column f receives a bool, which reads back as integer 1. Column b is NOT NULL, so the four
  // bytes must be bound as a blob and not as null.
  Exec("CREATE TABLE v (i INTEGER, d REAL, s TEXT, b BLOB NOT NULL, n TEXT, f INTEGER)");
  fnd::Data bytes{0, 1, 2, 255};
  // -(1 << 40) is -1099511627776, outside the 32-bit range, so this round trip only passes if the
  // value is bound as a 64-bit integer.
  ASSERT_TRUE(store_->upsertRecord({{"i", fnd::Value::Int64(-(int64_t{1} << 40))},
                                    {"d", 2.5},
                                    {"s", "h\xC3\xA9llo"},
                                    {"b", fnd::Value(bytes)},
                                    {"n", nullptr},
                                    {"f", true}},
                                   "v"));
  auto rows = Rows("SELECT * FROM v");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.get("i"), fnd::Value::Int64(-(int64_t{1} << 40)));
  // The REAL column must come back as a double Value, not converted to another kind.
  EXPECT_TRUE(row.get("d").isDouble());
  EXPECT_EQ(row.get("d").asDouble(), 2.5);
  EXPECT_EQ(row.get("s"), fnd::Value("h\xC3\xA9llo"));
  EXPECT_EQ(row.get("b"), fnd::Value(bytes));
  // A bound null comes back as a present key holding null; the empty blob in a later test is
  // instead left out of the record.
  ASSERT_TRUE(row.contains("n"));
  EXPECT_TRUE(row.get("n").isNull());
  EXPECT_EQ(row.get("f").asInt(), 1);
}

TEST_F(SqliteStoreTest, TextKeepsEmbeddedNulBytes) {
  Exec("CREATE TABLE v (s TEXT)");
  // The explicit length 3 keeps the NUL inside the string, so the round trip fails if any layer
  // measures the text up to its first NUL.
  const std::string text("a\0b", 3);
  ASSERT_TRUE(store_->upsertRecord({{"s", text}}, "v"));
  auto rows = Rows("SELECT s FROM v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("s").asString(), text);
}

TEST_F(SqliteStoreTest, EmptyBlobIsStoredAsZeroLengthBlobAndReadsAsAbsent) {
  Exec("CREATE TABLE v (k INTEGER, b BLOB NOT NULL)");
  fnd::Error error;
  ASSERT_TRUE(store_->upsertRecord({{"k", 1}, {"b", fnd::Value(fnd::Data())}}, "v", &error))
      << error.description();
  // One row of type blob shows that empty Data was bound as a zero-length blob; a NULL would have
  // been refused by the NOT NULL column.
  EXPECT_EQ(store_->numberForQuery("SELECT count(1) FROM v WHERE typeof(b) = 'blob'", {}),
            std::optional<fnd::Value>(fnd::Value::Int64(1)));
  // Cleared so that only the log lines of the read below are counted.
  logs_.clear();
  auto rows = Rows("SELECT k, b FROM v");
  ASSERT_EQ(rows.size(), 1u);
  // On read, the zero-length blob gives no value, so the record has no key b. Exactly one line is
  // logged, at level 4 with code 34004, naming the column as its context.
  EXPECT_FALSE(rows[0].contains("b"));
  auto nil = logs_.withCode(34004);
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].level, 4);
  EXPECT_EQ(nil[0].message, "Value is nil for column");
  EXPECT_EQ(nil[0].contexts, fnd::Array{fnd::Value("b")});
}

// A Date value cannot be bound. Upsert and update must each fail with code 1 and log their own
// code, 34020 and 34021, while the existing row's x stays 1.
TEST_F(SqliteStoreTest, RecordsWithUnsupportedValuesLeaveTheTableUntouched) {
  Exec("CREATE TABLE v (k TEXT PRIMARY KEY, x)");
  ASSERT_TRUE(store_->upsertRecord({{"k", "a"}, {"x", 1}}, "v"));
  const fnd::Value date(fnd::Date{100});
  fnd::Error error;
  EXPECT_FALSE(store_->upsertRecord({{"k", "b"}, {"x", date}}, "v", &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_TRUE(logs_.has(34020));
  // The update's description names the bind step, unlike the upsert, whose text is not checked
  // here.
  EXPECT_FALSE(store_->updateRecord({{"x", date}}, "v", "k", fnd::Value("a"), &error));
  EXPECT_EQ(Description(error), "Failed to bind parameter of unexpected type to update statement");
  ASSERT_EQ(logs_.withCode(34021).size(), 1u);
  EXPECT_EQ(logs_.withCode(34021)[0].message, "Record has value of unexpected type (update)");
  auto rows = Rows("SELECT k, x FROM v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("x").asInt(), 1);
}

// The first upsert lists columns out of table order, which shows values are matched by name. The
// second omits b and replaces the whole row, so b becomes null until the update sets it to y: the
// final row is a = 2, b = y.
TEST_F(SqliteStoreTest, UpsertAndUpdateWriteByColumnName) {
  Exec("CREATE TABLE v (k TEXT PRIMARY KEY, a INTEGER, b TEXT)");
  ASSERT_TRUE(store_->upsertRecord({{"b", "x"}, {"k", "one"}, {"a", 1}}, "v"));
  ASSERT_TRUE(store_->upsertRecord({{"k", "one"}, {"a", 2}}, "v"));  // Replaces the row.
  ASSERT_TRUE(store_->updateRecord({{"b", "y"}}, "v", "k", fnd::Value("one")));
  auto rows = Rows("SELECT * FROM v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("a").asInt(), 2);
  EXPECT_EQ(rows[0].get("b"), fnd::Value("y"));
  // This sets column a in every row; with one row in v, numberForQuery reads 9 back as an Int64.
  ASSERT_TRUE(store_->updateAllRecordsInTableWithName("v", "a", fnd::Value(9)));
  EXPECT_EQ(store_->numberForQuery("SELECT a FROM v", {}),
            std::optional<fnd::Value>(fnd::Value::Int64(9)));
}

// ---- Argument and state checks.

TEST_F(SqliteStoreTest, ArgumentChecksAnswerCodeOneWithTheirText) {
  // Table v exists, so each failure comes from an argument check and not from a missing table.
  Exec("CREATE TABLE v (k TEXT, a INTEGER, r REAL)");
  struct Case {
    const char* text;
    std::function<bool(fnd::Error*)> call;
  };
  ZIVSqliteStore& s = *store_;
  // Each case calls one entry point with an empty, missing, duplicate or malformed argument and
  // expects false or no result, domain kZIVErrorDomain, code 1 and the exact text.
  const std::vector<Case> cases = {
      {"Received empty table name for ensure table",
       [&](fnd::Error* e) {
         return s.ensureTableWithName("", {{"a", "TEXT"}}, {}, e);
       }},
      {"Received empty elementary column info for ensure table",
       [&](fnd::Error* e) { return s.ensureTableWithName("t", {}, {}, e); }},
      {"Received empty create statement for ensure table",
       [&](fnd::Error* e) { return s.ensureTableWithName("t", std::string(), {"a"}, {}, e); }},
      {"Received no table columns for ensure table",
       [&](fnd::Error* e) { return s.ensureTableWithName("t", "CREATE TABLE t (a)", {}, {}, e); }},
      {"Received empty table name for ensure table schema",
       [&](fnd::Error* e) {
         return s.ensureSchemaOfTableWithName("", {{"a", "TEXT"}}, {}, e);
       }},
      {"Received empty column info for ensure table schema",
       [&](fnd::Error* e) { return s.ensureSchemaOfTableWithName("t", {}, {}, e); }},
      {"Received empty table name for drop table",
       [&](fnd::Error* e) { return s.dropTableWithName("", e); }},
      {"Received duplicate name for rename table",
       [&](fnd::Error* e) { return s.renameTable("v", "v", e); }},
      {"Received empty new name for rename table",
       [&](fnd::Error* e) { return s.renameTable("v", "", e); }},
      {"Received duplicate name for copy table",
       [&](fnd::Error* e) { return s.copyContentsFromTable("v", "v", e); }},
      {"Received empty source name for create empty copy",
       [&](fnd::Error* e) { return s.createEmptyTable("w", "", e); }},
      {"Received empty record for upsert",
       [&](fnd::Error* e) { return s.upsertRecord({}, "v", e); }},
      {"Received empty table name for upsert",
       [&](fnd::Error* e) {
         return s.upsertRecord({{"a", 1}}, "", e);
       }},
      {"Nil column value for update",
       [&](fnd::Error* e) {
         // std::nullopt as the key value is refused before any SQL is built.
         return s.updateRecord({{"a", 1}}, "v", "k", std::nullopt, e);
       }},
      {"Empty column name for update",
       [&](fnd::Error* e) {
         return s.updateRecord({{"a", 1}}, "v", "", fnd::Value(1), e);
       }},
      {"Invalid column or table name",
       [&](fnd::Error* e) { return s.increaseColumn("zz", 1, "v", "1", {}, e); }},
      {"Column type is not integer.",
       [&](fnd::Error* e) { return s.increaseColumn("r", 1, "v", "1", {}, e); }},
      {"Received nil value for delete record",
       [&](fnd::Error* e) { return s.deleteRecordFromTableWithName("v", "k", std::nullopt, e); }},
      {"Received empty condition for delete record",
       [&](fnd::Error* e) { return s.deleteRecordsFromTableWithName("v", "", {}, e).has_value(); }},
      {"Received empty query for records for query",
       [&](fnd::Error* e) { return s.recordsForQuery("", {}, e).has_value(); }},
      {"Received empty filter for selecting records",
       [&](fnd::Error* e) { return s.recordsForQuery("SELECT 1", {}, e, nullptr).has_value(); }},
      {"Received invalid select query",
       [&](fnd::Error* e) { return s.recordsForQuery("  SELECT 1", {}, e).has_value(); }},
      {"Received invalid select query",
       [&](fnd::Error* e) {
         // This WITH query, like the SELECT with leading spaces above it, is refused with the same
         // text, although SQLite itself would run both.
         return s.recordsForQuery("WITH x AS (SELECT 1) SELECT * FROM x", {}, e).has_value();
       }},
      {"Received empty query for records for query",
       [&](fnd::Error* e) { return s.integersForQuery("", {}, e).has_value(); }},
      {"Received invalid select query",
       [&](fnd::Error* e) { return s.integersForQuery("DELETE FROM v", {}, e).has_value(); }},
      {"Received empty query to get numeric result",
       [&](fnd::Error* e) { return s.numberForQuery("", {}, e).has_value(); }},
      {"Found result that was not numeric",
       [&](fnd::Error* e) { return s.numberForQuery("SELECT 'text'", {}, e).has_value(); }},
      {"Received empty parameters",
       [&](fnd::Error* e) {
         // A query with a placeholder and a null parameter list is refused instead of running with
         // the placeholder unbound.
         return ZIVSqliteConnectionOf(s).statementForQuery("SELECT ? + 1", nullptr, e) != nullptr;
       }},
      {"Query contained more than one SQL statement.",
       [&](fnd::Error* e) {
         // Text after the first statement makes prepareSQL refuse the query.
         return ZIVSqliteConnectionOf(s).prepareSQL("SELECT 1; SELECT 2", e) != nullptr;
       }},
      {"Query contained more than one SQL statement.",
       [&](fnd::Error* e) {
         // Even bare whitespace after the semicolon counts as a second statement, while the single
         // trailing semicolon at the end of this test is accepted.
         return ZIVSqliteConnectionOf(s).prepareSQL("SELECT 1; ", e) != nullptr;
       }},
      {"Received empty SQL string to prepare",
       [&](fnd::Error* e) { return ZIVSqliteConnectionOf(s).prepareSQL("", e) != nullptr; }},
      {"Execute SQL statement failed. Statement is NULL.",
       [&](fnd::Error* e) { return ZIVSqliteConnectionOf(s).executeSQLStatement(nullptr, e); }},
      {"Failed to bind to NULL statement",
       [&](fnd::Error* e) {
         // Binding to a null statement is refused with its own text rather than reaching sqlite.
         return ZIVSqliteConnectionOf(s).bindValues({fnd::Value(1)}, nullptr, e);
       }},
      {"Received nil transaction block",
       [&](fnd::Error* e) { return s.performTransactionWithError(e, nullptr); }},
  };
  // error starts fresh for each case, so a text left by an earlier case cannot satisfy a later
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fnd::Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.domain(), kZIVErrorDomain);
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(Description(error), c.text);
  }
  // Exactly one statement, its semicolon included, is accepted.
  sqlite3_stmt* statement =
      ZIVSqliteConnectionOf(s).prepareSQL("INSERT OR REPLACE INTO v (a) VALUES (?);");
  // The raw statement from prepareSQL is finalized here by the test itself, so it is not left
  // alive when the fixture closes the store.
  EXPECT_NE(statement, nullptr);
  sqlite3_finalize(statement);
}

// After closeDatabase the object stays usable, and each operation must fail with code 2 and its
// own text. recordsForQuery and integersForQuery share one text, and the transaction's text has a
// different form from the rest.
TEST_F(SqliteStoreTest, ClosedStoreAnswersCodeTwoForEveryOperation) {
  store_->closeDatabase();
  ZIVSqliteStore& s = *store_;
  struct Case {
    const char* text;
    std::function<bool(fnd::Error*)> call;
  };
  const std::vector<Case> cases = {
      {"Ensure table failed. Database not open.",
       [&](fnd::Error* e) {
         return s.ensureTableWithName("t", {{"a", "TEXT"}}, {}, e);
       }},
      {"Validate table failed. Database not open.",
       [&](fnd::Error* e) { return s.validateTableWithName("t", {"a"}, {}, e).has_value(); }},
      {"Table exists failed. Database not open.",
       [&](fnd::Error* e) { return s.tableExists("t", e).has_value(); }},
      {"Get table columns failed. Database not open.",
       [&](fnd::Error* e) { return s.columnsForTableWithName("t", e).has_value(); }},
      {"Get table column info failed. Database not open.",
       [&](fnd::Error* e) { return s.columnInfoForTableWithName("t", e).has_value(); }},
      {"Row count failed. Database not open.",
       [&](fnd::Error* e) { return s.rowCountForTableWithName("t", e).has_value(); }},
      {"Upsert record failed. Database not open.",
       [&](fnd::Error* e) {
         return s.upsertRecord({{"a", 1}}, "t", e);
       }},
      {"Update record failed. Database not open.",
       [&](fnd::Error* e) {
         return s.updateRecord({{"a", 1}}, "t", "a", fnd::Value(1), e);
       }},
      {"Increase column failed. Database not open.",
       [&](fnd::Error* e) { return s.increaseColumn("a", 1, "t", "1", {}, e); }},
      {"Delete record failed. Database not open.",
       [&](fnd::Error* e) { return s.deleteRecordFromTableWithName("t", "a", fnd::Value(1), e); }},
      {"Delete records with condition failed. Database not open.",
       [&](fnd::Error* e) {
         return s.deleteRecordsFromTableWithName("t", "1", {}, e).has_value();
       }},
      {"Delete all records failed. Database not open.",
       [&](fnd::Error* e) { return s.deleteAllRecordsFromTableWithName("t", e); }},
      {"Query records failed. Database not open.",
       [&](fnd::Error* e) { return s.recordsForQuery("SELECT 1", {}, e).has_value(); }},
      {"Query records failed. Database not open.",
       [&](fnd::Error* e) { return s.integersForQuery("SELECT 1", {}, e).has_value(); }},
      {"Query numeric result failed. Database not open.",
       [&](fnd::Error* e) { return s.numberForQuery("SELECT 1", {}, e).has_value(); }},
      {"Statement for query failed. Database not open.",
       [&](fnd::Error* e) {
         return ZIVSqliteConnectionOf(s).statementForQuery("SELECT 1", e) != nullptr;
       }},
      {"Prepare SQL failed. Database not open.",
       [&](fnd::Error* e) {
         return ZIVSqliteConnectionOf(s).prepareSQL("SELECT 1", e) != nullptr;
       }},
      {"Execute SQL failed. Database not open.",
       [&](fnd::Error* e) { return s.executeSQL("SELECT 1", e); }},
      {"Database not open",
       [&](fnd::Error* e) { return s.performTransactionWithError(e, [] { return true; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fnd::Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(Description(error), c.text);
  }
  // Cleared so that only the lastErrorMessage call's lines are counted: it answers nullopt on a
  // closed store and logs code 34022 once, at level 1.
  logs_.clear();
  EXPECT_EQ(s.lastErrorMessage(), std::nullopt);
  ASSERT_EQ(logs_.withCode(34022).size(), 1u);
  EXPECT_EQ(logs_.withCode(34022)[0].level, 1);
}

TEST_F(SqliteStoreTest, SqliteFailuresCarryOperationCodeAndContext) {
  fnd::Error error;
  // A misspelled keyword fails at prepare, which maps to code 3.
  EXPECT_EQ(ZIVSqliteConnectionOf(*store_).prepareSQL("SELEC nonsense", &error), nullptr);
  EXPECT_EQ(error.code(), 3);
  // The description is built from the operation name, sqlite's result code 1 and sqlite's own
  // message.
  EXPECT_EQ(Description(error),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message "
            "\"near \"SELEC\": syntax error\"");
  // The monitor context joins the operation name, the sqlite code and a final field A with commas.
  EXPECT_EQ(error.userInfo().get(kZIVMonitorContextKey), fnd::Value("prepare statement,1,A"));
  // An empty operation name is replaced by Unknown operation, and the remaining fields stay the
  // same.
  EXPECT_EQ(store_->monitorContextForDatabaseOperation(""), "Unknown operation,1,A");
}

// ---- Queries.

TEST_F(SqliteStoreTest, FilterEndsTheWalkAtItsFirstNo) {
  Exec("CREATE TABLE v (a INTEGER)");
  // Inserting 0 to 5 in order makes each row's a equal to its zero-based index under ORDER BY a,
  // which the filter checks.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store_->upsertRecord({{"a", i}}, "v"));
  struct Case {
    size_t stopAt;
    size_t expected;
    bool logsAllFiltered;
  };
  // The filter returns false to stop, and the row it refuses is left out. A stop at 0 keeps
  // nothing and logs 34005; a stop at 3 keeps rows 0 to 2; a stop at 99 never triggers, so all 6
  // rows are kept.
  for (const Case& c : {Case{0, 0, true}, Case{3, 3, false}, Case{99, 6, false}}) {
    SCOPED_TRACE(c.stopAt);
    logs_.clear();
    std::vector<size_t> seen;
    auto rows =
        store_->recordsForQuery("SELECT a FROM v ORDER BY a", {}, nullptr,
                                [&](size_t index, const ZIVSqliteStore::Record& record) {
                                  seen.push_back(index);
                                  EXPECT_EQ(record.get("a").asInt(), static_cast<int64_t>(index));
                                  return index != c.stopAt;
                                });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), c.expected);
    // The filter sees one row past the last one kept; for example, a stop at 3 gives min(4, 6) = 4
    // calls.
    EXPECT_EQ(seen.size(), std::min<size_t>(c.stopAt + 1, 6));
    EXPECT_EQ(logs_.has(34005), c.logsAllFiltered);
  }
}

TEST_F(SqliteStoreTest, AStepErrorAfterTheFirstRowFailsTheQuery) {
  Exec("CREATE TABLE v (a INTEGER)");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store_->upsertRecord({{"a", i}}, "v"));
  // A function that fails on the second row.
  sqlite3_create_function(
      ZIVSqliteConnectionOf(*store_).handle(), "fail_on_two", 1, SQLITE_UTF8, nullptr,
      [](sqlite3_context* context, int, sqlite3_value** values) {
        // The error is raised only for input 2, so under ORDER BY a the first step succeeds and
        // the second fails partway through the walk.
        if (sqlite3_value_int(values[0]) == 2) {
          sqlite3_result_error(context, "second row", -1);
        } else {
          sqlite3_result_int(context, 1);
        }
      },
      nullptr, nullptr);
  fnd::Error error;
  // With rows 1, 2 and 3, the first row is read and the second raises the error. The whole query
  // then fails with code 3 instead of returning the partial row.
  auto rows = store_->recordsForQuery("SELECT fail_on_two(a) FROM v ORDER BY a", {}, &error);
  EXPECT_FALSE(rows.has_value());
  EXPECT_EQ(error.code(), 3);
  // The statement went back to the cache in a usable state.
  EXPECT_TRUE(store_->recordsForQuery("SELECT a FROM v", {}).has_value());
}

// Visiting rows in place reads what the records of the same query hold, ends the walk and fails
// as the filtered walk does, and logs the same lines.
TEST_F(SqliteStoreTest, VisitedRowsReadAsTheirRecordsAndLogAlike) {
  // The rows cover each storage class plus an empty blob (x''), a zero real, an empty text and
  // NULL; the third row's n is 3, so column n is not always null.
  Exec("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)");
  Exec(
      "INSERT INTO v VALUES (7, 2.5, 'text', x'0102', NULL), (-1, 0.0, '', x'', NULL), "
      "(8, 1e300, 'x', x'ff', 3)");
  // The bound -5 keeps all three rows. Selecting rowid first puts i at column 1, r at 2, t at 3
  // and b at 4, which the typed reads below rely on.
  const std::string sql = "SELECT rowid, * FROM v WHERE i > ? ORDER BY rowid";
  // A stop at 0 keeps nothing, a stop at 1 keeps only the first row, and a stop at 99 keeps all
  // three; both walks use the same filter and so stop at the same index.
  for (size_t stopAt : {size_t{0}, size_t{1}, size_t{99}}) {
    SCOPED_TRACE(stopAt);
    logs_.clear();
    auto filter = [&](size_t index, const auto&) { return index != stopAt; };
    auto records = store_->recordsForQuery(sql, {fnd::Value(-5)}, nullptr, filter);
    ASSERT_TRUE(records.has_value());
    // The log lines of the records walk are set aside so that the visitor walk's lines can be
    // compared with them one for one.
    const auto recordLogs = logs_.entries();
    logs_.clear();
    std::vector<ZIVSqliteStore::Record> visited;
    ASSERT_TRUE(store_->visitRowsForQuery(
        sql, {fnd::Value(-5)}, nullptr, [&](size_t index, const ZIVSqliteRow& row) {
          // Returning false from the visitor ends the walk, as a filter's no does in
          // recordsForQuery.
          if (!filter(index, row)) return false;
          ZIVSqliteStore::Record record;
          for (int column = 0; column < row.columnCount(); ++column) {
            // Only values the row reports are set, so a column without one, such as the empty
            // blob, is left out, just as in recordsForQuery's record.
            if (auto value = row.value(column)) record.set(std::string(row.name(column)), *value);
          }
          // The typed readers agree with the values.
          EXPECT_EQ(row.type(1), ZIVSqliteColumnType::kInteger);
          EXPECT_EQ(row.integer(1), record.get("i").asInt());
          EXPECT_EQ(row.real(2), record.get("r").asDouble());
          EXPECT_EQ(std::string(row.text(3)), record.get("t").asString());
          const fnd::Value blob = record.get("b");
          const auto bytes = row.blob(4);
          EXPECT_EQ(fnd::Data(bytes.begin(), bytes.end()),
                    blob.isData() ? *blob.data() : fnd::Data());
          visited.push_back(std::move(record));
          return true;
        }));
    EXPECT_EQ(visited, *records);
    const auto visitLogs = logs_.entries();
    // Both walks must log the same message codes in the same order, not merely the same number of
    // lines.
    ASSERT_EQ(visitLogs.size(), recordLogs.size());
    for (size_t i = 0; i < visitLogs.size(); ++i) {
      EXPECT_EQ(visitLogs[i].messageCode, recordLogs[i].messageCode) << i;
    }
  }
  // The empty blob is logged as a missing value; a refused first row as all rows filtered out.
  EXPECT_TRUE(logs_.has(34004));
  fnd::Error error;
  EXPECT_FALSE(
      store_->visitRowsForQuery("", {}, &error, [](size_t, const ZIVSqliteRow&) { return true; }));
  // An empty query is refused as an argument, with code 1.
  EXPECT_EQ(error.code(), 1);
  error = fnd::Error();
  EXPECT_FALSE(store_->visitRowsForQuery("DELETE FROM v", {}, &error,
                                         [](size_t, const ZIVSqliteRow&) { return true; }));
  // A statement that is not a SELECT is refused as an argument before anything runs.
  EXPECT_EQ(error.code(), 1);
  error = fnd::Error();
  // -9223372036854775807 - 1 is INT64_MIN, whose absolute value does not fit in 64 bits, so
  // SQLite's abs raises an error when the first row is stepped, and the test expects code 3.
  EXPECT_FALSE(store_->visitRowsForQuery("SELECT abs(-9223372036854775807 - 1) FROM v", {}, &error,
                                         [](size_t, const ZIVSqliteRow&) { return true; }));
  EXPECT_EQ(error.code(), 3);
}

// Only the first row is read, as one optional per column: integers give values, while NULL, real,
// text and blob give nullopt, and a query with no row gives an empty vector.
TEST_F(SqliteStoreTest, IntegersForQueryReadTheFirstRowColumnByColumn) {
  Exec("CREATE TABLE v (a INTEGER, b)");
  Exec("INSERT INTO v VALUES (7, NULL), (8, 'x')");
  using Row = std::vector<std::optional<int64_t>>;
  struct Case {
    const char* sql;
    fnd::Array parameters;
    Row expected;
  };
  // Under ORDER BY a, the second case reads (7, NULL, 2.5, 'text', x'00'), and the real 2.5
  // becomes nullopt rather than being cut to 2. Aggregates over no matching rows still return one
  // row of NULLs, so {nullopt, nullopt} differs from the empty answer for no row.
  const Case cases[] = {
      {"SELECT (SELECT min(rowid) FROM v), (SELECT max(a) FROM v)", {}, {1, 8}},
      {"SELECT a, b, 2.5, 'text', x'00' FROM v ORDER BY a",
       {},
       {7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"SELECT a FROM v WHERE a = ?", {fnd::Value(8)}, {8}},
      {"SELECT a FROM v WHERE a = ?", {fnd::Value(9)}, {}},  // No row.
      {"SELECT min(rowid), max(rowid) FROM v WHERE a > 100", {}, {std::nullopt, std::nullopt}},
      {"SELECT 9223372036854775807, -9223372036854775808", {}, {INT64_MAX, INT64_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    fnd::Error error;
    EXPECT_EQ(store_->integersForQuery(c.sql, c.parameters, &error),
              std::optional<Row>(c.expected));
    // The code stays 0 when nothing failed, the no-row case included.
    EXPECT_EQ(error.code(), 0);
  }
  // A failed step is a failed query, and the cached statement is ready for the next call.
  Exec("CREATE TABLE w (t TEXT)");
  Exec("INSERT INTO w VALUES ('a')");
  fnd::Error error;
  // The abs of INT64_MIN overflows when the single row of w is stepped, so the whole query fails
  // with code 3.
  EXPECT_EQ(
      store_->integersForQuery("SELECT abs(t) + abs(-9223372036854775807 - 1) FROM w", {}, &error),
      std::nullopt);
  EXPECT_EQ(error.code(), 3);
  // This repeats an earlier case's text, so the cached statement must have been reset after the
  // failure above and must answer 7 with the new value bound.
  EXPECT_EQ(store_->integersForQuery("SELECT a FROM v WHERE a = ?", {fnd::Value(7)}),
            std::optional<Row>(Row{7}));
}

TEST_F(SqliteStoreTest, NumberForQueryDistinguishesNoRowFromNull) {
  Exec("CREATE TABLE v (a INTEGER)");
  fnd::Error error;
  // Stepping a query that yields no row counts as a failure here, with code 3.
  EXPECT_EQ(store_->numberForQuery("SELECT a FROM v WHERE a = ?", {fnd::Value(1)}, &error),
            std::nullopt);
  EXPECT_EQ(error.code(), 3);
  fnd::Error none;
  // MAX over an empty table yields one row holding NULL, which is answered as nullopt while the
  // error code stays 0.
  EXPECT_EQ(store_->numberForQuery("SELECT MAX(a) FROM v", {}, &none), std::nullopt);
  EXPECT_EQ(none.code(), 0);
  // A real result comes back as a double Value.
  EXPECT_EQ(store_->numberForQuery("SELECT 1.5", {}), std::optional<fnd::Value>(fnd::Value(1.5)));
}

TEST_F(SqliteStoreTest, DeleteWithConditionAnswersTheCountAndIncreaseAddsToIntegers) {
  Exec("CREATE TABLE v (k TEXT, n INTEGER)");
  for (const char* k : {"a", "b", "c"})
    ASSERT_TRUE(store_->upsertRecord({{"k", k}, {"n", 1}}, "v"));
  // increaseColumn adds 41 to n where k = 'b', giving 1 + 41 = 42.
  ASSERT_TRUE(store_->increaseColumn("n", 41, "v", "k = ?", {fnd::Value("b")}));
  EXPECT_EQ(store_->numberForQuery("SELECT n FROM v WHERE k = ?", {fnd::Value("b")}),
            std::optional<fnd::Value>(fnd::Value::Int64(42)));
  // A condition that matches nothing answers 0 and not nullopt, so callers can tell no match from
  // a failure.
  EXPECT_EQ(store_->deleteRecordsFromTableWithName("v", "k = ?", {fnd::Value("zz")}),
            std::optional<int64_t>(0));
  // k <> 'b' removes a and c, so the answer is 2; the keyed delete then removes b, and the count
  // ends at 0.
  EXPECT_EQ(store_->deleteRecordsFromTableWithName("v", "k <> ?", {fnd::Value("b")}),
            std::optional<int64_t>(2));
  EXPECT_TRUE(store_->deleteRecordFromTableWithName("v", "k", fnd::Value("b")));
  EXPECT_EQ(store_->rowCountForTableWithName("v"), std::optional<int64_t>(0));
}

TEST_F(SqliteStoreTest, StatementsWithPlaceholdersOrNoConditionAreCached) {
  Exec("CREATE TABLE v (a INTEGER)");
  // Counts are compared with the value before the queries, so statements the store cached earlier
  // do not matter.
  const size_t before = store_->cachedStatementCount();
  ASSERT_TRUE(store_->recordsForQuery("SELECT a FROM v WHERE a = ?", {fnd::Value(1)}));
  ASSERT_TRUE(store_->recordsForQuery("SELECT a FROM v WHERE a = ?", {fnd::Value(2)}));
  // The same placeholder text run twice with different values is cached once.
  EXPECT_EQ(store_->cachedStatementCount(), before + 1);
  ASSERT_TRUE(store_->recordsForQuery("SELECT a FROM v", {}));
  // A query with no WHERE clause is cached as well.
  EXPECT_EQ(store_->cachedStatementCount(), before + 2);
  ASSERT_TRUE(store_->recordsForQuery("SELECT a FROM v WHERE a = 3", {}));
  // A condition with a literal value is not added to the cache, so the count stays at before + 2.
  EXPECT_EQ(store_->cachedStatementCount(), before + 2);
}

// ---- Statements prepared once.

TEST_F(SqliteStoreTest, UpsertsOfEachColumnOrderKeepEveryValueInItsColumn) {
  // Records of the same columns share one statement; a different order or set of columns must
  // not run another shape's statement.
  Exec("CREATE TABLE v (a INTEGER, b INTEGER)");
  // Six records in four shapes: {a,b}, {b,a}, {a} and {b}. The repeats of {a,b} and {b,a} come
  // after other shapes, so each must find its own shape's statement again.
  const std::vector<ZIVSqliteStore::Record> records = {
      {{"a", 1}, {"b", 2}}, {{"b", 3}, {"a", 4}}, {{"a", 5}},
      {{"b", 6}, {"a", 7}}, {{"a", 8}, {"b", 9}}, {{"b", 10}},
  };
  for (const auto& record : records) ASSERT_TRUE(store_->upsertRecord(record, "v"));
  std::vector<std::pair<int64_t, int64_t>> rows;
  // A null column is read back as -1, so rows that lack a value still compare by position.
  for (const auto& row : Rows("SELECT a, b FROM v ORDER BY rowid")) {
    rows.emplace_back(row.get("a").isNull() ? -1 : row.get("a").asInt(),
                      row.get("b").isNull() ? -1 : row.get("b").asInt());
  }
  // For example, {b:3, a:4} must land as a = 4, b = 3; running the {a,b} statement with the values
  // in record order would store (3, 4) instead.
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, int64_t>>{
                      {1, 2}, {4, 3}, {5, -1}, {7, 6}, {8, 9}, {-1, 10}}));
}

TEST_F(SqliteStoreTest, PreparedStatementsBindEveryKindAndRefuseWhatTheyCannotRun) {
  Exec("CREATE TABLE v (x)");
  // The store keeps the returned statement: the test never frees it and uses it again after
  // closeDatabase, where it must fail with code 2.
  ZIVSqliteStatement* insert = store_->preparedStatement("INSERT INTO v (x) VALUES (?)", {"V", +1});
  const uint8_t bytes[] = {0, 1, 2};
  struct Case {
    const char* what;
    ZIVSqliteBinding value;
    const char* type;
  };
  // Each kind is bound to x and read back with typeof; an empty blob must still read as blob, not
  // null.
  const std::vector<Case> cases = {
      {"integer", ZIVSqliteBinding::Integer(-7), "integer"},
      {"real", ZIVSqliteBinding::Real(2.5), "real"},
      {"text", ZIVSqliteBinding::Text("t\0u"), "text"},
      {"blob", ZIVSqliteBinding::Blob(bytes), "blob"},
      {"empty blob", ZIVSqliteBinding::Blob({}), "blob"},
      {"null", ZIVSqliteBinding::Null(), "null"},
  };
  // The kept count of the empty table is 0 before any prepared insert runs.
  ASSERT_EQ(store_->trackedRowCountForTableWithName("v"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing v before each case leaves exactly one row, so Rows(...)[0] is this case's value.
    Exec("DELETE FROM v WHERE rowid > 0");
    fnd::Error error;
    ASSERT_TRUE(insert->run({c.value}, "insert", &error)) << error.description();
    EXPECT_EQ(Rows("SELECT typeof(x) AS t FROM v")[0].get("t").asString(), c.type);
  }
  // Text is bound by its length, not up to a NUL.
  ASSERT_TRUE(insert->run({ZIVSqliteBinding::Text(std::string_view("t\0u", 3))}, "insert"));
  // Casting to BLOB measures bytes, so a length of 3 shows that the NUL and the u were both bound.
  EXPECT_EQ(Rows("SELECT length(CAST(x AS BLOB)) AS n FROM v WHERE typeof(x) = 'text'")[0]
                .get("n")
                .asInt(),
            3);
  // Rows inserted through the prepared statement must keep the store's count equal to a fresh
  // count(*).
  EXPECT_EQ(store_->trackedRowCountForTableWithName("v"), store_->rowCountForTableWithName("v"));

  // Refusals: too few or too many values (an earlier run's value must never be read again), a
  // text that does not prepare, and a closed store. None leaves a row.
  ZIVSqliteStatement* broken = store_->preparedStatement("INSERT INTO nowhere VALUES (?)");
  const int64_t before = *store_->rowCountForTableWithName("v");
  struct Refusal {
    const char* what;
    std::function<bool(fnd::Error*)> run;
    int64_t code;
  };
  // Wrong value counts are refused with code 1, while the missing table fails with code 3 from
  // sqlite; none of the three adds a row.
  const std::vector<Refusal> refusals = {
      {"no value", [&](fnd::Error* e) { return insert->run({}, "insert", e); }, 1},
      {"two values",
       [&](fnd::Error* e) {
         return insert->run({ZIVSqliteBinding::Integer(1), ZIVSqliteBinding::Integer(2)}, "insert",
                            e);
       },
       1},
      {"no such table",
       [&](fnd::Error* e) { return broken->run({ZIVSqliteBinding::Integer(1)}, "insert", e); }, 3},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    fnd::Error error;
    EXPECT_FALSE(r.run(&error));
    EXPECT_EQ(error.code(), r.code);
  }
  // The row count equal to the one taken before the refusals shows that no refused run inserted
  // anything.
  EXPECT_EQ(store_->rowCountForTableWithName("v"), before);

  // Closing finalizes the prepared statements (a close that found one alive would log 34018);
  // afterwards they fail as not open.
  store_->closeDatabase();
  // A close that left a prepared statement alive would log 34018, so its absence shows every one
  // was finalized.
  EXPECT_FALSE(logs_.has(34018));
  fnd::Error closed;
  EXPECT_FALSE(insert->run({ZIVSqliteBinding::Integer(1)}, "insert", &closed));
  EXPECT_EQ(closed.code(), 2);
  // One output slot for the single column of SELECT 1; the call on the closed store must answer
  // nullopt.
  std::optional<int64_t> column[1];
  EXPECT_EQ(store_->preparedStatement("SELECT 1")->firstRowIntegers({}, column, "read", &closed),
            std::nullopt);
}

// ---- Row counts kept in memory.

TEST_F(SqliteStoreTest, AKeptRowCountFollowsEveryWayTheTableChanges) {
  // Each case starts from five rows in t and a count kept by the store, changes the table one
  // way, and checks the kept count against a fresh count(*).
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Every change that goes through this helper takes the store's upsert path, not raw SQL.
  auto upsert = [&](int a) { return store_->upsertRecord({{"a", a}}, "t"); };
  const std::vector<Case> cases = {
      {"store insert", [&] { EXPECT_TRUE(upsert(6)); }},
      {"store delete",
       [&] {
         // Rows a = 3, 4 and 5 match a > 2, so 3 are deleted and 2 remain.
         EXPECT_EQ(store_->deleteRecordsFromTableWithName("t", "a > ?", {fnd::Value(2)}), 3);
       }},
      {"store delete of no row",
       [&] {
         EXPECT_EQ(store_->deleteRecordsFromTableWithName("t", "a > ?", {fnd::Value(9)}), 0);
       }},
      {"insert by other SQL", [&] { Exec("INSERT INTO t (a) VALUES (7), (8)"); }},
      {"delete of every row (no hook)", [&] { Exec("DELETE FROM t"); }},
      {"upsert naming the rowid replaces a row",
       [&] {
         // Naming rowid 1 makes the upsert replace row one, so the table keeps 5 rows.
         EXPECT_TRUE(store_->upsertRecord({{"rowid", 1}, {"a", 9}}, "t"));
       }},
      {"rolled back transaction",
       [&] {
         // Both the insert and the delete are undone by the rollback, so the kept count must
         // return to 5.
         EXPECT_FALSE(store_->performTransactionWithError(nullptr, [&] {
           EXPECT_TRUE(upsert(6));
           EXPECT_TRUE(store_->deleteRecordsFromTableWithName("t", "a < ?", {fnd::Value(3)}));
           return false;
         }));
       }},
      {"rolled back savepoint inside a kept transaction",
       [&] {
         EXPECT_TRUE(store_->performTransactionWithError(nullptr, [&] {
           EXPECT_TRUE(upsert(6));
           EXPECT_EQ(store_->trackedRowCountForTableWithName("t"), 6);
           // The count reads 6 inside the transaction and 7 inside the savepoint; after the
           // savepoint rolls back, the kept count must be 6 again.
           EXPECT_FALSE(store_->performSavepointWithError(nullptr, [&] {
             EXPECT_TRUE(upsert(7));
             EXPECT_EQ(store_->trackedRowCountForTableWithName("t"), 7);
             return false;
           }));
           EXPECT_EQ(store_->trackedRowCountForTableWithName("t"), 6);
           return true;
         }));
       }},
      {"ROLLBACK TO behind a comment",
       [&] {
         Exec("SAVEPOINT s");
         EXPECT_TRUE(upsert(6));
         EXPECT_EQ(store_->trackedRowCountForTableWithName("t"), 6);
         // The kept count must also match after a rollback written in lower case, with extra
         // spaces and behind a comment, run through the raw handle.
         Exec(" /* undo */ rollback  to s");
         Exec("RELEASE s");
       }},
      {"failed insert",
       [&] {
         // A null a violates NOT NULL, so the insert fails and the count must not move.
         EXPECT_FALSE(store_->upsertRecord({{"a", fnd::Value()}}, "t"));
       }},
      {"commit by another connection",
       [&] {
         // Update hooks belong to each connection, so a commit made by a second connection changes
         // the file without this store being told.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t (a) VALUES (10)", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(other);
       }},
      {"table dropped and made again",
       [&] {
         // After the drop and create, t has zero rows, while a count kept from before would still
         // say 5.
         Exec("DROP TABLE t");
         Exec("CREATE TABLE t (a INTEGER NOT NULL)");
       }},
      {"update hook replaced while rows went",
       [&] {
         // Clearing the update hook on the raw handle means the store hears nothing of the delete,
         // yet the kept count must still equal count(*).
         sqlite3_update_hook(ZIVSqliteConnectionOf(*store_).handle(), nullptr, nullptr);
         EXPECT_TRUE(store_->deleteRecordsFromTableWithName("t", "a = ?", {fnd::Value(1)}));
       }},
      {"closed and opened again",
       [&] {
         // Resetting the unique_ptr destroys the store. A row is then deleted by another
         // connection, so the new store on the same file must count 4.
         store_.reset();
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
         sqlite3_exec(other, "DELETE FROM t WHERE a = 2", nullptr, nullptr, nullptr);
         sqlite3_close(other);
         store_ = ZIVSqliteStore::initWithDatabasePath(path_);
         ASSERT_NE(store_, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds t and inserts five rows through the store, so the kept count starts at 5
    // whatever the previous case did.
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (a INTEGER NOT NULL)");
    for (int a = 1; a <= 5; ++a) ASSERT_TRUE(upsert(a));
    ASSERT_EQ(store_->trackedRowCountForTableWithName("t"), 5);
    c.change();
    fnd::Error error;
    EXPECT_EQ(store_->trackedRowCountForTableWithName("t", &error),
              store_->rowCountForTableWithName("t"))
        << error.description();
    // And once more, from what the first call kept.
    ASSERT_TRUE(upsert(11));
    EXPECT_EQ(store_->trackedRowCountForTableWithName("t"), store_->rowCountForTableWithName("t"));
  }
}

TEST_F(SqliteStoreTest, TablesWithKeysAreCountedOnEveryCall) {
  // INSERT OR REPLACE on a key deletes the old row without telling the update hook.
  Exec("CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT)");
  Exec("CREATE TABLE u (name TEXT UNIQUE, v TEXT)");
  for (const char* table : {"k", "u"}) {
    SCOPED_TRACE(table);
    // The INTEGER PRIMARY KEY table is keyed by id and the UNIQUE table by name, so both kinds of
    // replacement are covered.
    const char* key = std::string(table) == "k" ? "id" : "name";
    ASSERT_TRUE(store_->upsertRecord({{key, "1"}, {"v", "a"}}, table));
    ASSERT_TRUE(store_->upsertRecord({{key, "2"}, {"v", "b"}}, table));
    EXPECT_EQ(store_->trackedRowCountForTableWithName(table), 2);
    // Upserting key 1 again leaves two rows, and the kept count must say 2, not 3.
    ASSERT_TRUE(store_->upsertRecord({{key, "1"}, {"v", "c"}}, table));
    EXPECT_EQ(store_->trackedRowCountForTableWithName(table), 2);
  }
  fnd::Error error;
  // A missing table cannot be counted: the answer is nullopt with code 3.
  EXPECT_EQ(store_->trackedRowCountForTableWithName("missing", &error), std::nullopt);
  EXPECT_EQ(error.code(), 3);
}

// ---- Transactions.

TEST_F(SqliteStoreTest, TransactionsCommitRollBackAndDoNotNest) {
  Exec("CREATE TABLE v (a INTEGER)");
  fnd::Error error;
  EXPECT_TRUE(store_->performTransactionWithError(&error, [&] {
    return store_->upsertRecord({{"a", 1}}, "v");
  }));
  // A block that returns false rolls back the a = 2 row and is reported with code 3 and the text
  // Transaction failed.
  EXPECT_FALSE(store_->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store_->upsertRecord({{"a", 2}}, "v"));
    return false;
  }));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(Description(error), "Transaction failed");
  // An exception from the block propagates out of performTransactionWithError, and the a = 3 row
  // is not kept.
  EXPECT_THROW((void)store_->performTransactionWithError(
                   &error,
                   [&]() -> bool {
                     EXPECT_TRUE(store_->upsertRecord({{"a", 3}}, "v"));
                     throw std::runtime_error("boom");
                   }),
               std::runtime_error);
  fnd::Error nested;
  EXPECT_TRUE(store_->performTransactionWithError(&error, [&] {
    // Beginning a transaction inside another fails, and the outer one still commits.
    EXPECT_FALSE(store_->performTransactionWithError(&nested, [] { return true; }));
    return true;
  }));
  EXPECT_EQ(Description(nested), "Failed to begin transaction");
  // Only a = 1 remains: 2 was rolled back and 3 went with the exception.
  EXPECT_EQ(store_->numberForQuery("SELECT count(1) FROM v", {}),
            std::optional<fnd::Value>(fnd::Value::Int64(1)));
}

TEST_F(SqliteStoreTest, AFailedCommitLeavesNoTransactionOpen) {
  Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  // Foreign keys are switched on after the tables exist. The reference to p(id) = 5, which does
  // not exist, is deferred and so is checked only at COMMIT.
  Exec("CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  Exec("PRAGMA foreign_keys = ON");
  fnd::Error error;
  // The deferred foreign key fails at commit time.
  EXPECT_FALSE(store_->performTransactionWithError(&error, [&] {
    return store_->upsertRecord({{"p", 5}}, "c");
  }));
  EXPECT_EQ(Description(error), "Failed to end transaction");
  // A nonzero autocommit means no transaction was left open after the failed commit.
  EXPECT_NE(sqlite3_get_autocommit(ZIVSqliteConnectionOf(*store_).handle()), 0);
  // An empty transaction right after the failure must begin and commit normally.
  EXPECT_TRUE(store_->performTransactionWithError(&error, [] { return true; }));
  EXPECT_EQ(store_->rowCountForTableWithName("c"), std::optional<int64_t>(0));
}

// ---- Schema.

const ZIVSqliteStore::ElementaryColumnInfo kElementary = {
    {"name", "TEXT NOT NULL"}, {"count", "INTEGER NOT NULL"}, {"stamp", "INTEGER NOT NULL"}};
// Add-on columns are nullable and may be absent from older tables, which gain them filled with
// NULL.
const ZIVSqliteStore::AddOnColumnInfo kAddOn = {{"extra", "INTEGER"}, {"note", "TEXT"}};

TEST_F(SqliteStoreTest, EnsureCreatesAndReensuringChangesNothing) {
  // The fourth argument overrides stamp's declared type with REAL NOT NULL; the column info
  // reports only the type word, REAL.
  ASSERT_TRUE(store_->ensureTableWithName("t", kElementary, kAddOn, {{"stamp", "REAL NOT NULL"}}));
  auto info = store_->columnInfoForTableWithName("t");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("stamp"), "REAL");
  EXPECT_EQ(
      store_->columnsForTableWithName("t"),
      (std::optional<std::vector<std::string>>({{"name", "count", "stamp", "extra", "note"}})));
  // Ensuring the same description again is traced to show that an unchanged table gets no ALTER,
  // CREATE or INSERT.
  auto traced = Trace([&] {
    EXPECT_TRUE(
        store_->ensureTableWithName("t", kElementary, kAddOn, {{"stamp", "REAL NOT NULL"}}));
  });
  for (const std::string& sql : traced) {
    EXPECT_EQ(sql.find("ALTER"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("CREATE"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("INSERT"), std::string::npos) << sql;
  }
}

TEST_F(SqliteStoreTest, OldTablesGainAddOnColumnsWithNull) {
  Exec("CREATE TABLE t (name TEXT NOT NULL, count INTEGER NOT NULL, stamp INTEGER NOT NULL)");
  Exec("INSERT INTO t VALUES ('a', 1, 2)");
  // The old table has only the elementary columns; ensuring adds extra and note, and the existing
  // row reads NULL in both.
  ASSERT_TRUE(store_->ensureTableWithName("t", kElementary, kAddOn));
  auto rows = Rows("SELECT * FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].get("extra").isNull());
  EXPECT_TRUE(rows[0].contains("note"));
}

TEST_F(SqliteStoreTest, ValidationOfColumnsTheDescriptionDoesNotKnow) {
  struct Case {
    const char* create;
    bool ok;
    const char* text;
  };
  // An unknown nullable column is accepted, while an unknown NOT NULL column or a missing
  // elementary column fails with code 2 and the text shown.
  const std::vector<Case> cases = {
      {"CREATE TABLE t (name TEXT NOT NULL, count INTEGER NOT NULL, stamp INTEGER NOT NULL, "
       "spare TEXT)",
       true, ""},
      {"CREATE TABLE t (name TEXT NOT NULL, count INTEGER NOT NULL, stamp INTEGER NOT NULL, "
       "spare TEXT NOT NULL)",
       false, "Table contains unknown non-optional columns"},
      {"CREATE TABLE t (name TEXT NOT NULL, stamp INTEGER NOT NULL)", false,
       "Table is missing required columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    // Each case starts from its own CREATE, so an earlier case's table cannot affect the result.
    Exec("DROP TABLE IF EXISTS t");
    Exec(c.create);
    fnd::Error error;
    EXPECT_EQ(store_->ensureTableWithName("t", kElementary, kAddOn, &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(Description(error), c.text);
    }
  }
}

TEST_F(SqliteStoreTest, ChangedTypeRebuildsTheTableKeepingRowsByColumnName) {
  // The old file has the columns in another order than the description.
  Exec(
      "CREATE TABLE t (stamp INTEGER NOT NULL, extra INTEGER, name TEXT NOT NULL, "
      "count INTEGER NOT NULL)");
  // The old table has the columns in another order, so copying by position would put stamp's
  // values into name.
  Exec("INSERT INTO t VALUES (1700000000, 5, 'first', 3)");
  Exec("INSERT INTO t VALUES (1700000001, NULL, 'second', 4)");
  fnd::Error error;
  // Asking for stamp as REAL forces a rebuild. Rows must be copied by column name, stamp must now
  // read as a double, and no t_old table may remain.
  ASSERT_TRUE(
      store_->ensureTableWithName("t", kElementary, kAddOn, {{"stamp", "REAL NOT NULL"}}, &error))
      << error.description();
  EXPECT_EQ(store_->columnInfoForTableWithName("t")->at("stamp"), "REAL");
  EXPECT_EQ(store_->tableExists("t_old"), std::optional<bool>(false));
  auto rows = Rows("SELECT name, count, stamp, extra FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get("name"), fnd::Value("first"));
  EXPECT_EQ(rows[0].get("count").asInt(), 3);
  EXPECT_EQ(rows[0].get("stamp").asDouble(), 1700000000.0);
  EXPECT_TRUE(rows[0].get("stamp").isDouble());
  EXPECT_EQ(rows[0].get("extra").asInt(), 5);
  EXPECT_EQ(rows[1].get("name"), fnd::Value("second"));
}

TEST_F(SqliteStoreTest, ARebuildCopiesOnlyTheColumnsBothTablesHave) {
  // The old table has a column the description no longer knows.
  Exec("CREATE TABLE t (legacy TEXT, name TEXT NOT NULL, count INTEGER NOT NULL, stamp INTEGER)");
  Exec("INSERT INTO t VALUES ('old', 'first', 3, 1700000000)");
  Exec("INSERT INTO t VALUES (NULL, 'second', 4, 1700000001)");
  fnd::Error error;
  // The rebuild must succeed, carrying name, count and stamp over by name and leaving legacy
  // behind.
  ASSERT_TRUE(
      store_->ensureTableWithName("t", kElementary, kAddOn, {{"stamp", "REAL NOT NULL"}}, &error))
      << error.description();
  auto rows = Rows("SELECT name, count, stamp FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get("name"), fnd::Value("first"));
  EXPECT_EQ(rows[1].get("count").asInt(), 4);
}

TEST_F(SqliteStoreTest, AFailedSavepointBlockLeavesNothingAndTheNextTransactionWorks) {
  Exec("CREATE TABLE v (a INTEGER)");
  fnd::Error error;
  // Even outside any transaction, a failed savepoint block leaves no row behind.
  EXPECT_FALSE(store_->performSavepointWithError(&error, [&] {
    EXPECT_TRUE(store_->upsertRecord({{"a", 1}}, "v"));
    return false;
  }));
  EXPECT_EQ(store_->rowCountForTableWithName("v"), std::optional<int64_t>(0));
  // Inside a transaction, the failed savepoint's writes go and the transaction's stay.
  EXPECT_TRUE(store_->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store_->upsertRecord({{"a", 2}}, "v"));
    EXPECT_FALSE(store_->performSavepointWithError(nullptr, [&] {
      EXPECT_TRUE(store_->upsertRecord({{"a", 3}}, "v"));
      return false;
    }));
    return true;
  })) << error.description();
  // The sum is 2: the savepoint's 3 is gone and the transaction's 2 is kept.
  EXPECT_EQ(store_->numberForQuery("SELECT sum(a) FROM v", {}),
            std::optional<fnd::Value>(fnd::Value::Int64(2)));
}

// Inside a run each transaction is a savepoint: a failed one rolls back alone, the run commits
// once, an abandoned run leaves nothing, and a failed commit leaves nothing open.
TEST_F(SqliteStoreTest, ARunHoldsItsTransactionsUntilItCommits) {
  Exec("CREATE TABLE v (a INTEGER)");
  // SQLite's total() gives a number even for an empty table, so the dereference always has a
  // value.
  auto sum = [&] { return store_->numberForQuery("SELECT total(a) FROM v", {})->asInt(); };
  auto write = [&](int a, bool keep) {
    return store_->performTransactionWithError(nullptr, [&] {
      EXPECT_TRUE(store_->upsertRecord({{"a", a}}, "v"));
      return keep;
    });
  };
  fnd::Error error;
  ASSERT_TRUE(store_->beginRunWithError(&error)) << error.description();
  // A second begin is refused while a run is already open.
  EXPECT_FALSE(store_->beginRunWithError(&error));
  EXPECT_TRUE(write(1, true));
  // Inside a run this rolls back only its own savepoint: 1 and 100 are kept, so the commit leaves
  // a sum of 101.
  EXPECT_FALSE(write(10, false));
  EXPECT_TRUE(write(100, true));
  EXPECT_TRUE(store_->runIsOpen());
  ASSERT_TRUE(store_->commitRunWithError(&error)) << error.description();
  EXPECT_FALSE(store_->runIsOpen());
  EXPECT_EQ(sum(), 101);

  ASSERT_TRUE(store_->beginRunWithError(&error));
  EXPECT_TRUE(write(1000, true));
  // Abandoning the run drops the 1000, so the sum stays at 101.
  store_->abandonRun();
  EXPECT_EQ(sum(), 101);
  EXPECT_TRUE(write(2, true));  // Outside a run again: its own transaction.
  EXPECT_EQ(sum(), 103);

  Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  Exec("CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  Exec("PRAGMA foreign_keys = ON");
  // The run holds 5000 and a row whose deferred key has no parent row. The run's commit fails,
  // everything in the run is rolled back, the sum stays 103, and autocommit shows no transaction
  // left open.
  ASSERT_TRUE(store_->beginRunWithError(&error));
  EXPECT_TRUE(write(5000, true));
  // The deferred foreign key fails at the run's commit.
  EXPECT_TRUE(store_->performTransactionWithError(nullptr, [&] {
    return store_->upsertRecord({{"p", 5}}, "c");
  }));
  EXPECT_FALSE(store_->commitRunWithError(&error));
  EXPECT_EQ(Description(error), "Failed to end transaction");
  EXPECT_NE(sqlite3_get_autocommit(ZIVSqliteConnectionOf(*store_).handle()), 0);
  EXPECT_EQ(sum(), 103);
}

TEST_F(SqliteStoreTest, AFailedRebuildLeavesTheTableAsItWas) {
  Exec("CREATE TABLE t (name TEXT NOT NULL, count INTEGER NOT NULL, stamp INTEGER NOT NULL)");
  Exec("INSERT INTO t VALUES ('a', 1, 2)");
  // The new description asks for a NOT NULL column that the old rows cannot fill.
  ZIVSqliteStore::ElementaryColumnInfo elementary = kElementary;
  // owner TEXT NOT NULL has no value in the existing row, so copying into the rebuilt table fails.
  elementary.emplace_back("owner", "TEXT NOT NULL");
  fnd::Error error;
  // The test expects code 3, the original three columns, no leftover t_old and the one row still
  // present.
  EXPECT_FALSE(store_->ensureSchemaOfTableWithName("t", elementary, {}, &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(store_->columnsForTableWithName("t"),
            (std::optional<std::vector<std::string>>({{"name", "count", "stamp"}})));
  EXPECT_EQ(store_->tableExists("t_old"), std::optional<bool>(false));
  EXPECT_EQ(store_->rowCountForTableWithName("t"), std::optional<int64_t>(1));
}

TEST_F(SqliteStoreTest, TableOperations) {
  Exec("CREATE TABLE a (x INTEGER, y TEXT)");
  Exec("INSERT INTO a VALUES (1, 'one')");
  // createEmptyTable copies a's columns without its rows, so b starts with a count of 0.
  ASSERT_TRUE(store_->createEmptyTable("b", "a"));
  EXPECT_EQ(store_->rowCountForTableWithName("b"), std::optional<int64_t>(0));
  ASSERT_TRUE(store_->copyContentsFromTable("a", "b"));
  ASSERT_TRUE(store_->renameTable("b", "c"));
  // Copying then renaming gives c holding a's single row; this overload counts only the rows whose
  // y equals one.
  EXPECT_EQ(store_->rowCountForTableWithName("c", "y", fnd::Value("one")),
            std::optional<int64_t>(1));
  ASSERT_TRUE(store_->dropTableWithName("c"));
  EXPECT_EQ(store_->tableExists("c"), std::optional<bool>(false));
  // For a missing table, columnsForTableWithName answers an empty list and not nullopt.
  EXPECT_EQ(store_->columnsForTableWithName("missing"),
            std::optional<std::vector<std::string>>(std::vector<std::string>()));
}

}  // namespace
