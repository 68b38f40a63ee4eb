/*
 * Wraps one SQLite database file as a store that opens it, checks its integrity and rebuilds it
 * from empty only when the file itself is found damaged, then serves schema upkeep, record writes,
 * queries and transactions. ZIVSqliteStore owns a ZIVSqliteConnection, which holds the sqlite3
 * handle, a statement cache keyed by SQL text and the prepared statements, and a
 * ZIVSqliteRowCounts whose hooks are installed on every new handle. Most calls check for an open
 * handle, build SQL, get a statement from statementForQuery, step it, and return it through
 * cleanUpStatement, which resets a cached statement and finalizes any other. SQLite failures go
 * through setDatabaseError, which records the result code in noteFailure and builds an error
 * carrying monitor context. Transactions, nested savepoints, long runs and after-commit blocks
 * share the savepoint depth and the list of waiting blocks, and every call expects openAndValidate
 * to have succeeded first.
 */
#include "analytics/storage/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/storage/sqlite_store_internal.h"
#include "analytics/storage/storage_log.h"
#include "platform/dispatch/queue.h"

namespace {

// Error codes of the store.
constexpr int64_t kBadArgument = 1;
// kBadArgument marks caller input refused before any SQL runs, and kBadState marks a store or
// table in the wrong shape for the call. SQLite's own failures and failed transactions are
// reported with code 3, through setDatabaseError and the transaction paths.
constexpr int64_t kBadState = 2;

// An elementary column entry under this name is a table constraint, not a column:
// ensureTableInternal writes it into CREATE TABLE, but every place that gathers real column names
// skips it.
constexpr const char* kPrimaryKey = "PRIMARY KEY";

// Only the bytes 'A' to 'Z' change, so UTF-8 bytes pass through untouched. The argument is taken
// by value, so the copy is the one changed and returned.
std::string ToLowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The upper-case twin of ToLowerASCII. increaseColumn uses it so that a declared type of "integer"
// matches "INTEGER".
std::string ToUpperASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Any '?' counts, even one inside a quoted literal. statementForQuery uses this to demand
// parameter values and to decide what it caches.
bool HasPlaceholder(const std::string& sql) { return sql.find('?') != std::string::npos; }

// This is a case-insensitive substring test, so "where" inside a table name or a literal also
// counts. Together with HasPlaceholder, it decides which statements statementForQuery keeps in its
// cache.
bool HasWhere(const std::string& sql) {
  return ToLowerASCII(sql).find("where") != std::string::npos;
}

// The first blank-separated word of a column definition ("INTEGER NOT NULL" -> "INTEGER").
std::string FirstWord(const std::string& definition) {
  // Leading blanks are skipped. For "  TEXT DEFAULT 0", start is 2 and end is 6, so substr(2, 4)
  // gives "TEXT". A definition made only of blanks gives an empty string, which
  // ensureSchemaOfTableWithName then skips.
  size_t start = definition.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  size_t end = definition.find(' ', start);
  return definition.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether a value can be written into a record column.
bool IsStorableValue(const fnd::Value& value) {
  return value.isString() || value.isInt() || value.isBool() || value.isDouble() ||
         value.isData() || value.isNull();
}

std::string NotOpenMessage(const std::string& operation) {
  return operation + " failed. Database not open.";
}

// Wraps a std::error_code as a POSIX-domain error carrying the system message and the path. For
// errno-based codes, code.value() is the errno number itself.
fnd::Error FileSystemError(const std::error_code& code, const std::string& path) {
  fnd::Dictionary info;
  info.set(fnd::kLocalizedDescriptionKey, code.message());
  info.set(fnd::kFilePathErrorKey, path);
  return fnd::Error(fnd::kPOSIXErrorDomain, code.value(), std::move(info));
}

// Removes one file; a missing file counts as removed.
bool RemoveFileIfPresent(const std::string& path, fnd::Error* error) {
  // The error_code overload does not throw. A missing file is treated as already removed, so
  // deleting a database twice succeeds; any other failure stops the caller.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fnd::SetError(error, FileSystemError(ec, path));
  }
  return true;
}

}  // namespace

bool ZIVSqliteResultMayPass(int resultCode) {
  // The low byte is the primary result code, so an extended code such as SQLITE_IOERR_READ (IOERR
  // plus 1<<8) maps to SQLITE_IOERR. The listed codes concern locks, memory, permissions, disk
  // space or I/O rather than file content, so a later attempt may succeed. Every other code,
  // CORRUPT and NOTADB included, returns false.
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// ---- Life cycle.

namespace {

// A process-wide counter that starts at 1. Relaxed order is enough because each caller needs only
// a distinct value, not ordering against other memory.
uint64_t NextStoreSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The connection and the row counts each receive a reference back to this store, which owns both
// through unique_ptr. Nothing is opened here; initWithDatabasePath calls openAndValidate
// afterwards.
ZIVSqliteStore::ZIVSqliteStore(std::string path)
    : databasePath_(std::move(path)),
      serial_(NextStoreSerial()),
      connection_(std::make_unique<ZIVSqliteConnection>(*this)),
      rowCounts_(std::make_unique<ZIVSqliteRowCounts>(*this)) {
  // The label of the dispatch queue the store was built on is recorded. When there is no current
  // queue, it stays empty.
  if (auto queue = dispatch::Queue::current()) creationQueueLabel_ = queue->label();
}

// closeDatabase finalizes every statement and closes the handle, so a run or transaction still
// open is rolled back by SQLite.
ZIVSqliteStore::~ZIVSqliteStore() { closeDatabase(); }

// There are at most two open attempts. If the first fails and no damage was found, the file is
// kept and the error returned. If damage was found, the file and its side files are deleted and
// one fresh open is tried. An empty path is refused before any file work.
std::unique_ptr<ZIVSqliteStore> ZIVSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     fnd::Error* error) {
  if (path.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty database path on init");
    return nullptr;
  }
  std::unique_ptr<ZIVSqliteStore> store(new ZIVSqliteStore(path));
  fnd::Error attemptError;
  // openAndValidate sets openFoundDamage_ only when SQLite reports NOTADB or CORRUPT, or when the
  // integrity check finds damage not caused by a passing read failure.
  if (store->openAndValidate(&attemptError)) return store;
  if (!store->openFoundDamage_) {
    // A lock held past the wait, a full disk or an I/O error is not damage: the file and its rows
    // stay for a later attempt.
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34024,
                  "Database could not be opened for now. It is kept. Error",
                  {ZIVErrorContext(attemptError)});
    fnd::SetError(error, attemptError);
    return nullptr;
  }
  // The file is damaged: start once more from an empty one. Its rows are lost, which the log line
  // says.
  ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34010,
                "Database could not be opened or failed validation. Recreating it. Error",
                {ZIVErrorContext(attemptError)});
  // If the delete fails, attemptError still holds the first attempt's error, so the caller learns
  // why the open failed. A second failed open is not retried.
  if (!store->closeAndDeleteDatabase() || !store->openAndValidate(&attemptError)) {
    fnd::SetError(error, attemptError);
    return nullptr;
  }
  return store;
}

// The steps run in this order: make an existing file writable or create the missing directories,
// open with the create flag, set the busy wait, install the row-count hooks, exclude the file from
// backup, then run the integrity check. Every failure after the open closes the handle again, so a
// failed call never leaves a half-open store.
bool ZIVSqliteStore::openAndValidate(fnd::Error* error) {
  namespace fs = std::filesystem;
  // This is reset so that a finding from the earlier attempt does not carry into this one.
  openFoundDamage_ = false;
  std::error_code ec;
  const fs::path path(databasePath_);
  // On an error, exists() returns false with ec set, and the code goes on as if the file were
  // absent.
  if (fs::exists(path, ec)) {
    // Linux has no per-file immutable flag that an unprivileged process could clear; a file that
    // cannot be written is made writable for its owner instead.
    struct stat st;
    if (::stat(databasePath_.c_str(), &st) != 0) {
      return fnd::SetError(
          error, FileSystemError(std::error_code(errno, std::generic_category()), databasePath_));
    }
    // Only the owner write bit is added and the other bits are kept: mode 0444 becomes 0644. A
    // file that is already writable is left alone.
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(databasePath_.c_str(), st.st_mode | S_IWUSR) != 0) {
      return fnd::SetError(
          error, FileSystemError(std::error_code(errno, std::generic_category()), databasePath_));
    }
  } else if (path.has_parent_path()) {
    // The call succeeds without change when the directories already exist.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fnd::SetError(error, FileSystemError(ec, path.parent_path().string()));
  }

  sqlite3* handle = nullptr;
  // With SQLITE_OPEN_FULLMUTEX, SQLite serializes every call on this handle with its own mutex.
  // SQLITE_OPEN_CREATE makes an empty database when the file is absent.
  int rc =
      sqlite3_open_v2(databasePath_.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  connection_->db_ = handle;  // SQLite hands back a handle even on failure, for its error message.
  if (rc != SQLITE_OK) {
    setDatabaseError(error, "initialize sqlite handle");
    // Only a file that is not a database, or is corrupt, counts as damage. A busy lock or a
    // permission error keeps the file for a later attempt.
    openFoundDamage_ = (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT;
    closeDatabase();
    return false;
  }
  // Another connection's lock (another process reading the file) is waited for, within bounds.
  sqlite3_busy_timeout(connection_->db_, ZIVSqliteBusyTimeoutMilliseconds);

  // closeDatabase resets the row counts, so the hooks are installed again on each new handle.
  rowCounts_->installHooks(connection_->db_);

  fnd::Error backupError;
  // A failed backup exclusion is only logged as a warning. The store still opens.
  if (!ZIVExcludeFilePathFromBackup(databasePath_, &backupError)) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34017,
                  "Failed to exclude database file from backup", {ZIVErrorContext(backupError)});
  }

  // validateDatabase may set openFoundDamage_, which initWithDatabasePath reads once this returns
  // false.
  if (!validateDatabase(error)) {
    closeDatabase();
    return false;
  }
  return true;
}

namespace {

// PRAGMA integrity_check's answer ("ok", or the lines of what it found), or nullopt when the check
// could not run (a lock held past the wait, an I/O error before it began).
std::optional<std::string> IntegrityCheckAnswer(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::string> answer;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_count(statement) == 1) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    answer = text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }
  sqlite3_finalize(statement);
  return answer;
}

// Whether the check's answer names a page it could not read for a reason that may pass: it
// reports such a read as "unable to get the page. error code=N" instead of failing.
bool AnswerNamesAReadThatMayPass(const std::string& answer) {
  static constexpr std::string_view kCode = "error code=";
  // Each occurrence of "error code=" is checked in turn. For "...error code=266", atoi reads 266
  // and stops at the first non-digit; 266 & 0xff is 10 (SQLITE_IOERR), so the result is true.
  for (size_t at = answer.find(kCode); at != std::string::npos;
       at = answer.find(kCode, at + kCode.size())) {
    const int code = std::atoi(answer.c_str() + at + kCode.size());
    if (ZIVSqliteResultMayPass(code)) return true;
  }
  return false;
}

}  // namespace

bool ZIVSqliteStore::validateDatabase(fnd::Error* error) {
  std::optional<std::string> answer = IntegrityCheckAnswer(connection_->db_);
  // A read that failed for a moment shows in the answer as if the file were damaged: one more
  // check tells the two apart.
  if (answer && *answer != "ok") answer = IntegrityCheckAnswer(connection_->db_);
  const bool valid = answer && *answer == "ok";
  if (!valid) {
    // Damage is a check that answered without naming a read that may pass, or SQLite finding the
    // file no database or corrupt; a lock or an I/O error that stopped the check, or kept it from
    // reading a page, says nothing about the file.
    const int code = sqlite3_errcode(connection_->db_) & 0xff;
    // An answer reporting a broken page with no error code counts as damage. A check stopped by
    // SQLITE_BUSY, with no answer, does not. An answer naming "error code=266" does not count
    // either, so the file is kept.
    openFoundDamage_ = (answer && !AnswerNamesAReadThatMayPass(*answer)) || code == SQLITE_NOTADB ||
                       code == SQLITE_CORRUPT;
    // The SQLite code recorded here is whatever the last check left on the handle.
    setDatabaseError(error, "validate database");
  }
  return valid;
}

void ZIVSqliteStore::closeDatabase() {
  // Clearing the run flag and the savepoint depth keeps the in-memory view in step with SQLite,
  // which rolls back any open transaction when the handle closes.
  runOpen_ = false;  // Closing rolls back what the run held.
  savepointDepth_ = 0;
  // Blocks waiting for a commit are dropped, because the transaction they wait on cannot commit
  // after the close.
  dropWaitingBlocks();
  if (!connection_->db_) return;
  // Statements are finalized before sqlite3_close because it returns an error while any statement
  // of the handle is still alive.
  for (auto& [sql, statement] : connection_->statementCache_) sqlite3_finalize(statement);
  connection_->statementCache_.clear();
  // Prepared statements are made again on the next connection.
  for (sqlite3_stmt*& statement : connection_->prepared_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  int rc = sqlite3_close(connection_->db_);
  if (rc != SQLITE_OK) {
    // Only the first rc is logged. The close_v2 below defers the real close rather than failing
    // again.
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34018, "Failed to close database. Got error code",
                  {fnd::Value(rc)});
    // A statement made outside the cache is still alive; let SQLite close once it is finalized.
    sqlite3_close_v2(connection_->db_);
  }
  connection_->db_ = nullptr;
  // Counts kept for this handle no longer hold once the handle is gone.
  rowCounts_->reset();
}

// The empty suffix is the main file. The loop stops at the first file that cannot be removed, and
// any files already removed stay gone.
bool ZIVSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  fnd::Error error;
  // The journal and WAL side files belong to the database: a journal left behind would be rolled
  // back into the next file of the same name.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (!RemoveFileIfPresent(databasePath_ + suffix, &error)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34019, "Failed to delete database. Error",
                    {ZIVErrorContext(error)});
      return false;
    }
  }
  return true;
}

// ---- Schema.

bool ZIVSqliteStore::ensureTableWithName(const std::string& name,
                                         const ElementaryColumnInfo& elementary,
                                         const AddOnColumnInfo& addOn,
                                         const ModifyColumnInfo& modify, fnd::Error* error) {
  // The table is created or checked as in the four-argument overload. Only when some definitions
  // are to change is the schema then compared and, if needed, rebuilt.
  if (!ensureTableWithName(name, elementary, addOn, error)) return false;
  if (modify.empty()) return true;
  // The lambda drops the PRIMARY KEY entry and swaps in the modified definition for each listed
  // column. For example, elementary {id: "INTEGER", name: "TEXT"} with modify {name: "BLOB"} gives
  // [(id, "INTEGER"), (name, "BLOB")]. Add-on columns go through the same substitution.
  auto correct = [&modify](const auto& columns) {
    std::vector<std::pair<std::string, std::string>> corrected;
    for (const auto& [column, definition] : columns) {
      if (column == kPrimaryKey) continue;
      auto it = modify.find(column);
      corrected.emplace_back(column, it == modify.end() ? definition : it->second);
    }
    return corrected;
  };
  return ensureSchemaOfTableWithName(name, correct(elementary), correct(addOn), error);
}

bool ZIVSqliteStore::ensureTableWithName(const std::string& name,
                                         const ElementaryColumnInfo& elementary,
                                         const AddOnColumnInfo& addOn, fnd::Error* error) {
  return ensureTableInternal(name, elementary, addOn, error);
}

// Builds the CREATE TABLE text and the ADD COLUMN statements from column info, then hands them to
// the SQL-based overload. For example, "events" with [(id, "INTEGER"), (ts, "REAL")] becomes
// "CREATE TABLE IF NOT EXISTS events ( id INTEGER, ts REAL);", and the required columns are [id,
// ts].
bool ZIVSqliteStore::ensureTableInternal(const std::string& name,
                                         const ElementaryColumnInfo& elementary,
                                         const AddOnColumnInfo& addOn, fnd::Error* error) {
  if (name.empty())
    return ZIVSetError(error, kBadArgument, "Received empty table name for ensure table");
  if (elementary.empty()) {
    return ZIVSetError(error, kBadArgument,
                       "Received empty elementary column info for ensure table");
  }
  std::string createSQL = "CREATE TABLE IF NOT EXISTS " + name + " ( ";
  std::vector<std::string> required;
  for (const auto& [column, definition] : elementary) {
    createSQL += column + " " + definition + ", ";
    // The PRIMARY KEY entry is written into the CREATE text but is not a column, so it is kept out
    // of the required names.
    if (column != kPrimaryKey) required.push_back(column);
  }
  // This replaces the trailing ", " left after the last column with ");". The earlier emptiness
  // check guarantees there are at least two characters to replace.
  createSQL.replace(createSQL.size() - 2, 2, ");");
  AddOnColumns addOnColumns;
  for (const auto& [column, type] : addOn) {
    // Each add-on column carries its own ALTER statement. validateTableWithName runs it only when
    // the column is absent.
    addOnColumns.emplace_back(column, "ALTER TABLE " + name + " ADD COLUMN " + column + " " + type);
  }
  return ensureTableWithName(name, createSQL, required, addOnColumns, error);
}

// CREATE runs only when sqlite_master has no table of this name. An existing table is then
// validated against the required columns, which may add missing add-on columns to it.
bool ZIVSqliteStore::ensureTableWithName(const std::string& name, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const AddOnColumns& addOnColumns, fnd::Error* error) {
  if (name.empty())
    return ZIVSetError(error, kBadArgument, "Received empty table name for ensure table");
  if (requiredColumnNames.empty()) {
    return ZIVSetError(error, kBadArgument, "Received no table columns for ensure table");
  }
  if (createSQL.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty create statement for ensure table");
  }
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Ensure table"));
  std::optional<bool> exists = tableExists(name, error);
  // A nullopt means the existence check itself failed, and error has already been set.
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  std::optional<bool> valid = validateTableWithName(name, requiredColumnNames, addOnColumns, error);
  // A nullopt from validation, meaning it could not tell, is treated as failure.
  return valid.value_or(false);
}

// Returns a three-way answer. True means the table fits. False means a required column is missing,
// an ALTER failed, or an unknown NOT NULL column is present. Nullopt means the columns could not
// be read.
std::optional<bool> ZIVSqliteStore::validateTableWithName(
    const std::string& name, const std::vector<std::string>& requiredColumnNames,
    const AddOnColumns& addOnColumns, fnd::Error* error) {
  if (name.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for validate table");
    return std::nullopt;
  }
  if (requiredColumnNames.empty()) {
    ZIVSetError(error, kBadArgument, "Received no table columns for validate table");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Validate table"));
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> columns = columnsForTableWithName(name, error);
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> existing(columns->begin(), columns->end());
  for (const std::string& required : requiredColumnNames) {
    if (!existing.count(required)) {
      ZIVSetError(error, kBadState, "Table is missing required columns");
      return false;
    }
  }
  // After this loop and the next, only columns that are neither required nor add-on remain. For
  // example, a table {id, ts, extra} with required [id, ts] and add-on (tag, ...) runs the ALTER
  // for tag and leaves {extra}.
  for (const std::string& required : requiredColumnNames) existing.erase(required);
  for (const auto& [column, statement] : addOnColumns) {
    if (existing.erase(column)) continue;
    if (!executeSQL(statement, error)) return false;
  }
  if (existing.empty()) return true;

  std::string sql = "PRAGMA table_info(" + name + ")";
  sqlite3_stmt* statement = connection_->statementForQuery(sql, nullptr, error);
  if (!statement) return std::nullopt;
  bool unknownRequired = false;
  int rc;
  // table_info gives the name in column 1, the declared type in 2 and the NOT NULL flag in 3. An
  // extra column that allows NULL is accepted, but one marked NOT NULL makes the table invalid.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(statement, 1);
    if (column && existing.count(reinterpret_cast<const char*>(column)) &&
        sqlite3_column_int(statement, 3) != 0) {
      unknownRequired = true;
      break;
    }
  }
  // The loop breaks on a row it found, so rc is still SQLITE_ROW in that case. Such a break counts
  // as a full walk.
  const bool walked = unknownRequired || rc == SQLITE_DONE;
  if (!walked) setDatabaseError(error, "execute statement");
  connection_->cleanUpStatement(statement, sql);
  if (!walked) return std::nullopt;
  if (unknownRequired) {
    ZIVSetError(error, kBadState, "Table contains unknown non-optional columns");
    return false;
  }
  return true;
}

// Compares the declared first word of each column against the table's declared types, and rebuilds
// the table when they differ. The comparison is exact over the whole column set: a current {id:
// INTEGER, ts: REAL} against an expected {id: INTEGER, ts: REAL, tag: TEXT} triggers a rebuild,
// and so does "integer" against "INTEGER".
bool ZIVSqliteStore::ensureSchemaOfTableWithName(const std::string& name,
                                                 const ElementaryColumnInfo& elementary,
                                                 const AddOnColumnInfo& addOn, fnd::Error* error) {
  if (name.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty table name for ensure table schema");
  }
  if (elementary.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty column info for ensure table schema");
  }
  std::optional<std::map<std::string, std::string>> current =
      columnInfoForTableWithName(name, error);
  if (!current) return false;
  // An empty map means table_info found no columns, so no table of this name exists.
  if (current->empty()) {
    return ZIVSetError(error, kBadState, "Table does not exist for ensure table schema");
  }
  std::map<std::string, std::string> expected;
  for (const auto& [column, definition] : elementary) {
    if (column == kPrimaryKey) continue;
    std::string type = FirstWord(definition);
    if (column.empty() || type.empty()) continue;
    expected[column] = type;
  }
  for (const auto& [column, type] : addOn) {
    if (column.empty() || type.empty()) continue;
    expected[column] = type;
  }
  if (expected == *current) return true;

  // The rebuild renames the table to name_old, creates the new one, copies the shared columns by
  // name and drops the old one. All of it runs in one transaction, so a failing step leaves the
  // original table as it was. A table already named name_old makes the rename fail and the rebuild
  // roll back.
  const std::string oldName = name + "_old";
  fnd::Error stepError;
  // When a run is open, performTransactionWithError makes this a savepoint inside the run.
  bool rebuilt = performTransactionWithError(&stepError, [&]() {
    return renameTable(name, oldName, &stepError) &&
           ensureTableInternal(name, elementary, addOn, &stepError) &&
           copySharedColumnsFromTable(oldName, name, &stepError) &&
           dropTableWithName(oldName, &stepError);
  });
  if (!rebuilt) {
    // The transaction's own "Transaction failed" hides the step that failed; report that step.
    return fnd::SetError(error, stepError);
  }
  return true;
}

// Copies every row, column by column name, for the columns that both tables have. Copying by
// position would shift values into the wrong columns whenever the two column orders differ.
bool ZIVSqliteStore::copySharedColumnsFromTable(const std::string& source,
                                                const std::string& destination, fnd::Error* error) {
  // Both lists are read first, so a missing table fails before any SQL is built. Names are
  // double-quoted so that a column named like a keyword still parses. For example, source [id, ts,
  // old] and destination [id, tag, ts] give the list "id", "ts", in source order.
  std::optional<std::vector<std::string>> sourceColumns = columnsForTableWithName(source, error);
  std::optional<std::vector<std::string>> destinationColumns =
      columnsForTableWithName(destination, error);
  if (!sourceColumns || !destinationColumns) return false;
  std::set<std::string> destinationSet(destinationColumns->begin(), destinationColumns->end());
  std::string list;
  for (const std::string& column : *sourceColumns) {
    if (!destinationSet.count(column)) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + column + "\"";
  }
  // With no shared column there is nothing to copy, and this counts as success.
  if (list.empty()) return true;
  return executeSQL(
      "INSERT INTO " + destination + " (" + list + ") SELECT " + list + " FROM " + source, error);
}

// Returns true or false from sqlite_master, or nullopt when the lookup failed. The name is bound
// as a parameter, and the statement is prepared and finalized on each call, outside the cache.
std::optional<bool> ZIVSqliteStore::tableExists(const std::string& name, fnd::Error* error) {
  if (name.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for table exists");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Table exists"));
    return std::nullopt;
  }
  sqlite3_stmt* statement = connection_->prepareSQL(
      "SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  if (!connection_->bindValues({fnd::Value(name)}, statement, error)) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  int rc = sqlite3_step(statement);
  std::optional<bool> result;
  if (rc == SQLITE_ROW) {
    result = true;
  } else if (rc == SQLITE_DONE) {
    result = false;
  } else {
    setDatabaseError(error, "execute statement");
  }
  sqlite3_finalize(statement);
  return result;
}

// DROP TABLE without IF EXISTS fails on a missing table, and the SQLite error is reported.
bool ZIVSqliteStore::dropTableWithName(const std::string& name, fnd::Error* error) {
  if (name.empty())
    return ZIVSetError(error, kBadArgument, "Received empty table name for drop table");
  return executeSQL("DROP TABLE " + name, error);
}

// Equal names are refused before SQL runs, so the call never asks SQLite to rename a table to
// itself.
bool ZIVSqliteStore::renameTable(const std::string& oldName, const std::string& newName,
                                 fnd::Error* error) {
  if (oldName.empty())
    return ZIVSetError(error, kBadArgument, "Received empty old name for rename table");
  if (newName.empty())
    return ZIVSetError(error, kBadArgument, "Received empty new name for rename table");
  if (oldName == newName) {
    return ZIVSetError(error, kBadArgument, "Received duplicate name for rename table");
  }
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + newName, error);
}

// SELECT * copies values by position, not by name. The destination must have the same number of
// columns, and values land in column order. copySharedColumnsFromTable is the by-name counterpart.
bool ZIVSqliteStore::copyContentsFromTable(const std::string& source,
                                           const std::string& destination, fnd::Error* error) {
  if (source.empty())
    return ZIVSetError(error, kBadArgument, "Received empty source name for copy table");
  if (destination.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty destination name for copy table");
  }
  if (source == destination) {
    return ZIVSetError(error, kBadArgument, "Received duplicate name for copy table");
  }
  return executeSQL("INSERT INTO " + destination + " SELECT * FROM " + source, error);
}

// WHERE false selects no rows, so CREATE TABLE AS takes only the column list from the source, and
// no rows. IF NOT EXISTS makes a repeat call leave an existing table as it is.
bool ZIVSqliteStore::createEmptyTable(const std::string& newName, const std::string& source,
                                      fnd::Error* error) {
  if (source.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty source name for create empty copy");
  }
  if (newName.empty()) {
    return ZIVSetError(error, kBadArgument,
                       "Received empty destination name for create empty copy");
  }
  if (source == newName) {
    return ZIVSetError(error, kBadArgument, "Received duplicate name for create empty copy");
  }
  return executeSQL(
      "CREATE TABLE IF NOT EXISTS " + newName + " AS SELECT * FROM " + source + " WHERE false",
      error);
}

std::optional<std::vector<std::string>> ZIVSqliteStore::columnsForTableWithName(
    const std::string& name, fnd::Error* error) {
  if (name.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for get columns");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Get table columns"));
    return std::nullopt;
  }
  std::string sql = "PRAGMA table_info(" + name + ")";
  sqlite3_stmt* statement = connection_->statementForQuery(sql, nullptr, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> columns;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(statement, 1);
    // Rows whose name is null or empty are skipped, so the list holds only named columns.
    if (column && *column) columns.emplace_back(reinterpret_cast<const char*>(column));
  }
  // A walk cut short (a lock held past the wait) must not read as a table missing columns.
  if (rc != SQLITE_DONE) setDatabaseError(error, "execute statement");
  connection_->cleanUpStatement(statement, sql);
  if (rc != SQLITE_DONE) return std::nullopt;
  return columns;
}

// Maps each column name to its declared type, using the same walk as columnsForTableWithName. A
// column declared without a type is left out: for "CREATE TABLE t (a INTEGER, b)", the map is {a:
// "INTEGER"}. A missing table gives an empty map, not nullopt.
std::optional<std::map<std::string, std::string>> ZIVSqliteStore::columnInfoForTableWithName(
    const std::string& name, fnd::Error* error) {
  if (name.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for column info");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Get table column info"));
    return std::nullopt;
  }
  std::string sql = "PRAGMA table_info(" + name + ")";
  sqlite3_stmt* statement = connection_->statementForQuery(sql, nullptr, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(statement, 1);
    const unsigned char* type = sqlite3_column_text(statement, 2);
    if (column && *column && type && *type) {
      info[reinterpret_cast<const char*>(column)] = reinterpret_cast<const char*>(type);
    }
  }
  if (rc != SQLITE_DONE) setDatabaseError(error, "execute statement");
  connection_->cleanUpStatement(statement, sql);
  if (rc != SQLITE_DONE) return std::nullopt;
  return info;
}

// ---- Records.

ZIVSqliteStatement* ZIVSqliteStore::upsertStatementForRecord(const Record& record,
                                                             const std::string& table) {
  // Shapes are kept per table. A shape matches only a record with the same number of keys and the
  // same key sequence in the record's iteration order. For example, a second record {id, ts} for
  // table t reuses the statement built for the first.
  std::vector<UpsertShape>& shapes = upsertShapes_[table];
  for (const UpsertShape& shape : shapes) {
    if (shape.columns.size() != record.size()) continue;
    size_t i = 0;
    for (const auto& [key, value] : record) {
      if (shape.columns[i] != key.asString()) break;
      ++i;
    }
    if (i == shape.columns.size()) return shape.statement;
  }
  UpsertShape shape;
  std::string keys = "INSERT OR REPLACE INTO " + table + " (";
  std::string placeholders;
  // A record that names no rowid adds one row to a table without keys, which a kept row count
  // follows; one that names it may replace a row unseen, and the hook then drops the count.
  bool namesRowid = false;
  for (const auto& [key, value] : record) {
    const std::string& column = key.asString();
    shape.columns.push_back(column);
    keys += column + ", ";
    placeholders += "?, ";
    const std::string lower = ToLowerASCII(column);
    namesRowid = namesRowid || lower == "rowid" || lower == "oid" || lower == "_rowid_";
  }
  // These replace the trailing ", " in both parts. For a record {a, b}, the result is "INSERT OR
  // REPLACE INTO t (a, b) VALUES (?, ?);". upsertRecord refuses empty records, so the replace
  // always has two characters to work on.
  keys.replace(keys.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  shape.statement =
      preparedStatement(keys + placeholders,
                        namesRowid ? ZIVSqliteCountedChange{} : ZIVSqliteCountedChange{table, +1});
  shapes.push_back(std::move(shape));
  return shapes.back().statement;
}

bool ZIVSqliteStore::upsertRecord(const Record& record, const std::string& table,
                                  fnd::Error* error) {
  // The checks run in order: empty record, empty table, closed handle, then every value's kind. A
  // rejected value stops the call before any statement is built or bound.
  if (record.empty()) return ZIVSetError(error, kBadArgument, "Received empty record for upsert");
  if (table.empty())
    return ZIVSetError(error, kBadArgument, "Received empty table name for upsert");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Upsert record"));
  for (const auto& [key, value] : record) {
    if (!IsStorableValue(value)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34020, "Record has value of unexpected type",
                    {key, value});
      return ZIVSetError(error, kBadArgument,
                         "Failed to bind parameter of unexpected type to upsert statement");
    }
  }
  // The same columns in the same order run the same statement, prepared once.
  return upsertStatementForRecord(record, table)->runRecord(record, "execute statement", error);
}

// Builds the UPDATE text and binds every value in record order, followed by the match value. For
// example, {a: 1, b: "x"} with column id and value 7 gives "UPDATE t SET a=?,b=? WHERE id=?" bound
// to [1, "x", 7]. The statement is not cached; its caller finalizes it.
sqlite3_stmt* ZIVSqliteConnection::updateStatementForRecord(const ZIVSqliteStore::Record& record,
                                                            const std::string& table,
                                                            const std::string& column,
                                                            const fnd::Value& columnValue,
                                                            fnd::Error* error) {
  std::string assignments;
  fnd::Array values;
  for (const auto& [key, value] : record) {
    if (!IsStorableValue(value)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34021,
                    "Record has value of unexpected type (update)", {key, value});
      ZIVSetError(error, kBadArgument,
                  "Failed to bind parameter of unexpected type to update statement");
      return nullptr;
    }
    assignments += key.asString() + "=?,";
    values.push_back(value);
  }
  // This drops the trailing comma. The caller has already refused an empty record, so there is one
  // to drop.
  assignments.pop_back();
  values.push_back(columnValue);
  std::string sql = "UPDATE " + table + " SET " + assignments + " WHERE " + column + "=?";
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return nullptr;
  if (!bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

bool ZIVSqliteStore::updateRecord(const Record& record, const std::string& table,
                                  const std::string& column,
                                  const std::optional<fnd::Value>& columnValue, fnd::Error* error) {
  if (record.empty()) return ZIVSetError(error, kBadArgument, "Empty record for update");
  if (table.empty()) return ZIVSetError(error, kBadArgument, "Empty table name for update");
  if (column.empty()) return ZIVSetError(error, kBadArgument, "Empty column name for update");
  // Only an absent optional is refused here. A value holding null passes, but "id=NULL" is never
  // true in SQL, so no row changes.
  if (!columnValue) return ZIVSetError(error, kBadArgument, "Nil column value for update");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Update record"));
  sqlite3_stmt* statement =
      connection_->updateStatementForRecord(record, table, column, *columnValue, error);
  if (!statement) return false;
  // executeSQLStatement steps once and finalizes the statement on every path.
  return connection_->executeSQLStatement(statement, error);
}

// Steps the statement only once. A statement that yields a row returns SQLITE_ROW, which counts as
// failure. The statement then goes back through cleanUpStatement, which resets it if cached and
// finalizes it if not.
bool ZIVSqliteConnection::stepStatementToDone(sqlite3_stmt* statement, const std::string& sql,
                                              const std::string& operation, fnd::Error* error) {
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) store_.setDatabaseError(error, operation);
  cleanUpStatement(statement, sql);
  return done;
}

bool ZIVSqliteStore::updateAllRecordsInTableWithName(const std::string& table,
                                                     const std::string& column,
                                                     const std::optional<fnd::Value>& columnValue,
                                                     fnd::Error* error) {
  if (table.empty()) return ZIVSetError(error, kBadArgument, "Empty table name for update");
  if (column.empty()) return ZIVSetError(error, kBadArgument, "Empty column name for update");
  if (!columnValue) return ZIVSetError(error, kBadArgument, "Nil column value for update");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Update record"));
  // The text contains '?', so statementForQuery caches it for each table and column pair.
  std::string sql = "UPDATE " + table + " SET " + column + "=?";
  fnd::Array parameters{*columnValue};
  sqlite3_stmt* statement = connection_->statementForQuery(sql, &parameters, error);
  if (!statement) return false;
  return connection_->stepStatementToDone(statement, sql, "update all records value", error);
}

bool ZIVSqliteStore::increaseColumn(const std::string& column, int64_t amount,
                                    const std::string& table, const std::string& condition,
                                    const fnd::Array& parameterValues, fnd::Error* error) {
  if (table.empty())
    return ZIVSetError(error, kBadArgument, "Empty table name for increase column");
  if (column.empty())
    return ZIVSetError(error, kBadArgument, "Empty column name for increase column");
  if (condition.empty())
    return ZIVSetError(error, kBadArgument, "Empty condition for increase column");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Increase column"));
  // Only a column whose declared type is exactly INTEGER, in any case, may be increased. "INT" or
  // "BIGINT" is refused, and so is a column missing from a table that does not exist.
  std::optional<std::map<std::string, std::string>> info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  auto it = info->find(column);
  if (it == info->end()) return ZIVSetError(error, kBadArgument, "Invalid column or table name");
  if (ToUpperASCII(it->second) != "INTEGER") {
    return ZIVSetError(error, kBadArgument, "Column type is not integer.");
  }
  // The amount is written into the text with its sign, so -3 gives "col = col + -3". A condition
  // that contains '?' but comes with no values is refused by statementForQuery before preparing.
  std::string sql = "UPDATE " + table + " SET " + column + " = " + column + " + " +
                    std::to_string(amount) + " WHERE " + condition;
  sqlite3_stmt* statement = connection_->statementForQuery(
      sql, parameterValues.empty() ? nullptr : &parameterValues, error);
  if (!statement) return false;
  return connection_->stepStatementToDone(statement, sql, "increase records value", error);
}

bool ZIVSqliteStore::deleteRecordFromTableWithName(const std::string& table,
                                                   const std::string& column,
                                                   const std::optional<fnd::Value>& columnValue,
                                                   fnd::Error* error) {
  if (table.empty())
    return ZIVSetError(error, kBadArgument, "Received empty table name for delete record");
  if (column.empty())
    return ZIVSetError(error, kBadArgument, "Received empty column for delete record");
  if (!columnValue) return ZIVSetError(error, kBadArgument, "Received nil value for delete record");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Delete record"));
  // This statement is prepared and finalized on every call, outside the statement cache.
  sqlite3_stmt* statement =
      connection_->prepareSQL("DELETE FROM " + table + " WHERE " + column + "=?", error);
  if (!statement) return false;
  if (!connection_->bindValues({*columnValue}, statement, error)) {
    sqlite3_finalize(statement);
    return false;
  }
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "delete record");
  sqlite3_finalize(statement);
  return done;
}

// Returns the number of rows this DELETE removed, or nullopt on failure.
std::optional<int64_t> ZIVSqliteStore::deleteRecordsFromTableWithName(
    const std::string& table, const std::string& condition, const fnd::Array& parameterValues,
    fnd::Error* error) {
  if (table.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for delete record");
    return std::nullopt;
  }
  if (condition.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty condition for delete record");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Delete records with condition"));
    return std::nullopt;
  }
  std::string sql = "DELETE FROM " + table + " WHERE " + condition;
  sqlite3_stmt* statement = connection_->statementForQuery(
      sql, parameterValues.empty() ? nullptr : &parameterValues, error);
  if (!statement) return std::nullopt;
  // The row counts are told that a deleting change is under way on this table before the step, and
  // endChange reports whether it finished.
  rowCounts_->beginChange(table, -1);
  const bool done =
      connection_->stepStatementToDone(statement, sql, "delete records with condition", error);
  rowCounts_->endChange(done);
  if (!done) return std::nullopt;
  // sqlite3_changes64 still reports this DELETE after the statement's reset, because a reset runs
  // no new statement.
  return static_cast<int64_t>(sqlite3_changes64(connection_->db_));
}

bool ZIVSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table,
                                                       fnd::Error* error) {
  if (table.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty table name for delete all records");
  }
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Delete all records"));
  // The text has no WHERE, so statementForQuery caches this statement for each table.
  std::string sql = "DELETE FROM " + table;
  sqlite3_stmt* statement = connection_->statementForQuery(sql, nullptr, error);
  if (!statement) return false;
  return connection_->stepStatementToDone(statement, sql, "delete all records", error);
}

std::optional<int64_t> ZIVSqliteStore::rowCountForTableWithName(const std::string& table,
                                                                fnd::Error* error) {
  return rowCountForTableWithName(table, std::string(), std::nullopt, error);
}

std::optional<int64_t> ZIVSqliteStore::rowCountForTableWithName(
    const std::string& table, const std::string& column,
    const std::optional<fnd::Value>& columnValue, fnd::Error* error) {
  if (table.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for row count");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Row count"));
    return std::nullopt;
  }
  // count(1) never yields NULL, so an empty table or no match gives 0. A WHERE clause is added
  // only when both a column and a value are given; otherwise the whole table is counted.
  std::string sql = "SELECT count(1) FROM " + table;
  fnd::Array parameters;
  if (columnValue && !column.empty()) {
    sql += " WHERE " + column + "=?";
    parameters.push_back(*columnValue);
  }
  std::optional<fnd::Value> count = numberForQuery(sql, parameters, error);
  if (!count) return std::nullopt;
  return count->asInt();
}

// ---- Row counts kept in memory.

std::optional<int64_t> ZIVSqliteStore::trackedRowCountForTableWithName(const std::string& table,
                                                                       fnd::Error* error) {
  if (table.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty table name for row count");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Row count"));
    return std::nullopt;
  }
  // The answer comes from rowCounts_, which the hooks installed at open keep up to date. No count
  // query runs here.
  return rowCounts_->count(table, error);
}

// ---- Queries.

std::optional<std::vector<ZIVSqliteStore::Record>> ZIVSqliteStore::recordsForQuery(
    const std::string& sql, const fnd::Array& parameterValues, fnd::Error* error) {
  // The filter accepts every row, so the walk collects all rows.
  return recordsForQuery(sql, parameterValues, error, [](size_t, const Record&) { return true; });
}

std::optional<std::vector<ZIVSqliteStore::Record>> ZIVSqliteStore::recordsForQuery(
    const std::string& sql, const fnd::Array& parameterValues, fnd::Error* error,
    const RecordFilter& filter) {
  // The walk logs the columns it leaves out; each row becomes a record of the others.
  std::vector<Record> records;
  RowVisitor collect;
  if (filter) {
    // When the filter refuses a row, the whole walk ends, not just that row. With a filter that
    // accepts index < 2, the first two records are kept and the walk stops at the third row. An
    // empty filter leaves collect empty, and visitRowsForQuery then refuses the call.
    collect = [&](size_t index, const ZIVSqliteRow& row) {
      Record record = row.record();
      if (!filter(index, record)) return false;
      records.push_back(std::move(record));
      return true;
    };
  }
  if (!visitRowsForQuery(sql, parameterValues, error, collect)) return std::nullopt;
  return records;
}

namespace {

// Whether recordsForQuery() leaves the column out of its record: text or a blob that SQLite
// hands out as a null pointer (an empty blob; out of memory).
bool ReadsAsAbsent(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT:
      return sqlite3_column_text(statement, column) == nullptr;
    case SQLITE_BLOB:
      return sqlite3_column_blob(statement, column) == nullptr;
    default:
      return false;
  }
}

}  // namespace

// This runs for every row that visitRowsForQuery walks, so a column that is absent on every row is
// logged once per row.
void ZIVSqliteConnection::logColumnsLeftOut(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  for (int column = 0; column < count; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    if (!name) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34003, "Failed to get column name", {});
    } else if (ReadsAsAbsent(statement, column)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34004, "Value is nil for column",
                    {fnd::Value(name)});
    }
  }
}

// This variant reads names and types from arrays the caller already holds. Both arrays must hold
// at least count entries.
void ZIVSqliteConnection::logColumnsLeftOut(sqlite3_stmt* statement, const char* const* names,
                                            const int* types, int count) {
  for (int column = 0; column < count; ++column) {
    const char* name = names[column];
    const int type = types[column];
    if (!name) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34003, "Failed to get column name", {});
    } else if ((type == SQLITE_TEXT && sqlite3_column_text(statement, column) == nullptr) ||
               (type == SQLITE_BLOB && sqlite3_column_blob(statement, column) == nullptr)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34004, "Value is nil for column",
                    {fnd::Value(name)});
    }
  }
}

// Steps the statement and hands each row to the visitor. The row reads the current step's values
// in place, so its text and blob views are valid only during that call. The statement is always
// returned through cleanUpStatement, including after a failed step.
bool ZIVSqliteStore::visitRowsForQuery(const std::string& sql, const fnd::Array& parameterValues,
                                       fnd::Error* error, const RowVisitor& visitor) {
  if (sql.empty()) {
    return ZIVSetError(error, kBadArgument, "Received empty query for records for query");
  }
  if (!visitor) {
    return ZIVSetError(error, kBadArgument, "Received empty filter for selecting records");
  }
  sqlite3_stmt* statement = connection_->selectStatement(sql, parameterValues, error);
  if (!statement) return false;

  // Without name or type arrays, the source makes ZIVSqliteRow ask the statement for each name and
  // type.
  const ZIVSqliteRowSource source{statement};
  const ZIVSqliteRow row(&source);
  size_t index = 0;
  size_t accepted = 0;
  bool failed = false;
  while (true) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      setDatabaseError(error, "query records");
      failed = true;
      break;
    }
    ZIVSqliteConnection::logColumnsLeftOut(statement);
    const bool keep = visitor(index, row);
    ++index;
    if (!keep) break;
    ++accepted;
  }
  connection_->cleanUpStatement(statement, sql);
  if (failed) return false;
  // A refusal ends the walk, so index > 0 with accepted == 0 means the very first row was refused.
  // For example, index 1 and accepted 0 is logged.
  if (index > 0 && accepted == 0) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34005,
                  "Database contains records that were all filtered out", {});
  }
  return true;
}

sqlite3_stmt* ZIVSqliteConnection::selectStatement(const std::string& sql,
                                                   const fnd::Array& parameterValues,
                                                   fnd::Error* error) {
  if (!db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Query records"));
    return nullptr;
  }
  // Only text that starts with the six letters "select", in any case, is accepted. Leading blanks
  // or a WITH clause are refused. A text shorter than six characters compares as itself and also
  // fails.
  if (ToLowerASCII(sql.substr(0, 6)) != "select") {
    ZIVSetError(error, kBadArgument, "Received invalid select query");
    return nullptr;
  }
  return statementForQuery(sql, parameterValues.empty() ? nullptr : &parameterValues, error);
}

// Reads only the first row. Each column gives its int64 value, or nullopt for any other storage
// type. A query with no row gives an empty vector, not nullopt. The reset in cleanUpStatement
// leaves any further rows unread.
std::optional<std::vector<std::optional<int64_t>>> ZIVSqliteStore::integersForQuery(
    const std::string& sql, const fnd::Array& parameterValues, fnd::Error* error) {
  // The same checks and failure texts as recordsForQuery.
  if (sql.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty query for records for query");
    return std::nullopt;
  }
  sqlite3_stmt* statement = connection_->selectStatement(sql, parameterValues, error);
  if (!statement) return std::nullopt;
  std::vector<std::optional<int64_t>> row;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const int count = sqlite3_column_count(statement);
    row.reserve(static_cast<size_t>(count));
    for (int column = 0; column < count; ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
        row.emplace_back(sqlite3_column_int64(statement, column));
      } else {
        row.emplace_back(std::nullopt);
      }
    }
  } else if (rc != SQLITE_DONE) {
    setDatabaseError(error, "query records");
  }
  connection_->cleanUpStatement(statement, sql);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  return row;
}

std::optional<fnd::Value> ZIVSqliteStore::numberForQuery(const std::string& sql,
                                                         const fnd::Array& parameterValues,
                                                         fnd::Error* error) {
  if (sql.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty query to get numeric result");
    return std::nullopt;
  }
  if (!connection_->db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Query numeric result"));
    return std::nullopt;
  }
  sqlite3_stmt* statement = connection_->statementForQuery(
      sql, parameterValues.empty() ? nullptr : &parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<fnd::Value> result;
  // No row, including a plain SQLITE_DONE, is reported as a database error.
  if (sqlite3_step(statement) != SQLITE_ROW) {
    setDatabaseError(error, "query numeric result");
  } else {
    std::optional<fnd::Value> value = connection_->valueAtColumn(0, statement);
    // Integer and float columns count as numbers. Text such as "5" is refused as not numeric, and
    // an absent text or blob (nullopt) is refused too.
    if (value && value->isNull()) {
      // SQL NULL: no number and no error.
    } else if (value && value->isNumber()) {
      result = std::move(value);
    } else {
      ZIVSetError(error, kBadArgument, "Found result that was not numeric");
    }
  }
  connection_->cleanUpStatement(statement, sql);
  return result;
}

// ---- Transactions.

bool ZIVSqliteStore::performTransactionWithError(fnd::Error* error,
                                                 const std::function<bool()>& block) {
  // Has two modes. Inside an open run, the block becomes a savepoint within the run's transaction.
  // Otherwise, BEGIN EXCLUSIVE wraps the block, and the transaction commits when the block returns
  // true and rolls back when it returns false or throws. An exception is always rethrown after the
  // rollback.
  if (!block) return ZIVSetError(error, kBadArgument, "Received nil transaction block");
  if (!connection_->db_) return ZIVSetError(error, kBadState, "Database not open");
  if (runOpen_) {
    // The run's transaction holds this block's work; what SQLite rolled back cannot take more.
    if (!transactionIsOpen()) return ZIVSetError(error, 3, "Transaction failed");
    fnd::Error stepError;
    if (performSavepointWithError(&stepError, block)) return true;
    // An empty domain means the savepoint failed without setting an error (the block returned
    // false), so the generic failure is reported instead.
    if (!stepError.domain().empty()) return fnd::SetError(error, stepError);
    return ZIVSetError(error, 3, "Transaction failed");
  }
  if (!beginTransaction()) {
    noteFailure();
    return ZIVSetErrorWithMonitorContext(error, 3, "Failed to begin transaction",
                                         monitorContextForDatabaseOperation("begin transaction"));
  }
  bool committed;
  try {
    // The block's own errors reach the caller through whatever error pointer it was handed. Here
    // only its true or false decides between commit and rollback.
    committed = block();
  } catch (...) {
    if (transactionIsOpen() && !rollbackTransaction()) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34009,
                    "Failed to rollback transaction after exception",
                    {ZIVCurrentExceptionContext()});
    }
    throw;
  }
  if (!committed) {
    ZIVSetError(error, 3, "Transaction failed");
    // A full disk or an I/O error may have made SQLite roll the whole transaction back already;
    // a ROLLBACK then would only fail.
    if (transactionIsOpen() && !rollbackTransaction()) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34011, "Failed to rollback transaction", {});
    }
    return false;
  }
  if (!endTransaction()) {
    noteFailure();
    ZIVSetErrorWithMonitorContext(error, 3, "Failed to end transaction",
                                  monitorContextForDatabaseOperation("end transaction"));
    // A commit that failed (a busy or full disk) leaves the transaction open, and every later
    // BEGIN would fail with it. Give the changes up instead.
    if (transactionIsOpen() && !rollbackTransaction()) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34011, "Failed to rollback transaction", {});
    }
    return false;
  }
  return true;
}

// Every level uses the same savepoint name, and SQLite applies ROLLBACK TO and RELEASE to the
// innermost savepoint of that name. savepointDepth_ tracks the nesting, and each after-commit
// block records the depth it was queued at. Outside a transaction, the savepoint starts and
// commits a transaction by itself.
bool ZIVSqliteStore::performSavepointWithError(fnd::Error* error,
                                               const std::function<bool()>& block) {
  if (!block) return ZIVSetError(error, kBadArgument, "Received nil transaction block");
  if (!connection_->db_) return ZIVSetError(error, kBadState, "Database not open");
  // Savepoints open and close around every stored event: those two statements are prepared once.
  if (!savepointBegin_) {
    savepointBegin_ = preparedStatement("SAVEPOINT ziv_step");
    savepointRelease_ = preparedStatement("RELEASE ziv_step");
  }
  // Outside a transaction the savepoint is the transaction: blocks left from one SQLite rolled
  // back by itself belong to nothing that can still commit.
  if (!transactionIsOpen()) dropWaitingBlocks();
  if (!savepointBegin_->run({}, "begin savepoint", error)) return false;
  // The depth is captured so that a nested rollBack restores its own level. It also drops only
  // blocks queued at this level or deeper.
  const size_t depth = ++savepointDepth_;
  auto rollBack = [this, depth]() {
    savepointDepth_ = depth - 1;
    // SQLite may have rolled the whole transaction back, savepoint and all, already.
    if (!transactionIsOpen()) {
      dropWaitingBlocks();
      return;
    }
    // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to pop it.
    // For example, with blocks queued at depths [0, 1] and depth 1, only the depth-0 block stays.
    dropWaitingBlocks(depth);
    if (sqlite3_exec(connection_->db_, "ROLLBACK TO ziv_step", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(connection_->db_, "RELEASE ziv_step", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34011, "Failed to rollback transaction", {});
    }
  };
  bool done;
  try {
    done = block();
  } catch (...) {
    rollBack();
    throw;
  }
  if (!done) {
    rollBack();
    return false;
  }
  if (!savepointRelease_->run({}, "release savepoint", error)) {
    rollBack();
    return false;
  }
  // For example, the depth goes from 0 to 1 when the savepoint begins, and a block queued inside
  // it records 1. On release, the depth returns to 0 and min(1, 0) moves the block to 0, so a
  // later rollBack of an outer savepoint or a ROLLBACK drops it. Without a transaction it runs at
  // once.
  savepointDepth_ = depth - 1;
  // What the savepoint's block left waiting now waits with the savepoint around it.
  for (auto& [given, block] : afterCommit_) given = std::min(given, savepointDepth_);
  // Released outside a transaction, the savepoint has committed.
  if (!transactionIsOpen()) runWaitingBlocks();
  return true;
}

// A run is one transaction held open across many calls, and performTransactionWithError turns each
// of those calls into a savepoint. A run is refused while any transaction is open, including one
// begun without a run.
bool ZIVSqliteStore::beginRunWithError(fnd::Error* error) {
  if (!connection_->db_) return ZIVSetError(error, kBadState, "Database not open");
  if (runOpen_ || transactionIsOpen()) {
    return ZIVSetError(error, kBadState, "Received a run inside a transaction");
  }
  if (!beginTransaction()) {
    noteFailure();
    return ZIVSetErrorWithMonitorContext(error, 3, "Failed to begin transaction",
                                         monitorContextForDatabaseOperation("begin transaction"));
  }
  runOpen_ = true;
  return true;
}

bool ZIVSqliteStore::commitRunWithError(fnd::Error* error) {
  if (!runOpen_) return ZIVSetError(error, kBadState, "No run is open");
  // The flag is cleared first, so even a failed commit ends the run. If SQLite has already rolled
  // the transaction back, the run reports failure without trying a commit.
  runOpen_ = false;
  if (!transactionIsOpen()) return ZIVSetError(error, 3, "Transaction failed");
  if (endTransaction()) return true;
  noteFailure();
  ZIVSetErrorWithMonitorContext(error, 3, "Failed to end transaction",
                                monitorContextForDatabaseOperation("end transaction"));
  // As for one transaction: a commit that failed leaves the transaction open.
  if (transactionIsOpen() && !rollbackTransaction()) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34011, "Failed to rollback transaction", {});
  }
  return false;
}

// Does nothing without a run. Otherwise, the run ends with a rollback, if SQLite still has a
// transaction open.
void ZIVSqliteStore::abandonRun() {
  if (!runOpen_) return;
  runOpen_ = false;
  if (transactionIsOpen() && !rollbackTransaction()) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34011, "Failed to rollback transaction", {});
  }
}

// Both conditions must hold, because SQLite can roll the run's transaction back on its own while
// runOpen_ stays set.
bool ZIVSqliteStore::runIsOpen() const { return runOpen_ && transactionIsOpen(); }

bool ZIVSqliteStore::beginTransaction() {
  // Blocks of a transaction that SQLite rolled back by itself never run.
  dropWaitingBlocks();
  // EXCLUSIVE takes the write lock at BEGIN, so the busy wait applies at that point rather than at
  // the first write. A result of 0 is SQLITE_OK.
  return connection_->db_ && sqlite3_exec(connection_->db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr,
                                          nullptr, nullptr) == 0;
}

bool ZIVSqliteStore::endTransaction() {
  // END TRANSACTION commits. The waiting blocks run only after a successful commit.
  const bool committed = connection_->db_ && sqlite3_exec(connection_->db_, "END TRANSACTION",
                                                          nullptr, nullptr, nullptr) == 0;
  if (committed) runWaitingBlocks();
  return committed;
}

// With no transaction open, the block runs at once. Otherwise it waits at the current savepoint
// depth, which is 0 at transaction level, until the commit.
void ZIVSqliteStore::runAfterCommit(std::function<void()> block) {
  if (!block) return;
  if (!transactionIsOpen()) {
    block();
    return;
  }
  afterCommit_.emplace_back(savepointDepth_, std::move(block));
}

void ZIVSqliteStore::runWaitingBlocks() {
  // A block may use the store again: the list is emptied first.
  std::vector<std::pair<size_t, std::function<void()>>> blocks;
  blocks.swap(afterCommit_);
  // Blocks run in the order they were queued. A block queued while these run goes into the fresh
  // afterCommit_, not into this loop.
  for (auto& [depth, block] : blocks) block();
}

void ZIVSqliteStore::dropWaitingBlocks(size_t fromDepth) {
  // Removes every entry queued at fromDepth or deeper. For example, with depths [0, 1, 2] and
  // fromDepth 1, only the depth-0 entry stays.
  std::erase_if(afterCommit_, [fromDepth](const auto& entry) { return entry.first >= fromDepth; });
}

bool ZIVSqliteStore::transactionIsOpen() const {
  // Autocommit is off while a BEGIN or a savepoint is active. SQLite turns it back on when it
  // rolls a transaction back by itself, which is how the callers detect such a rollback.
  return connection_->db_ && sqlite3_get_autocommit(connection_->db_) == 0;
}

bool ZIVSqliteStore::rollbackTransaction() {
  // The waiting blocks and the depth are cleared before ROLLBACK runs, so they are gone even when
  // the ROLLBACK fails.
  dropWaitingBlocks();
  savepointDepth_ = 0;
  return connection_->db_ &&
         sqlite3_exec(connection_->db_, "ROLLBACK", nullptr, nullptr, nullptr) == 0;
}

// ---- Statements.

sqlite3_stmt* ZIVSqliteConnection::statementForQuery(const std::string& sql, fnd::Error* error) {
  return statementForQuery(sql, nullptr, error);
}

// A cached statement is returned before the handle check, which holds because closeDatabase
// empties the cache. A statement is cached when it has placeholders or no WHERE. For example,
// "SELECT * FROM t WHERE id=?" and "SELECT * FROM t" are kept, while "SELECT * FROM t WHERE id=5"
// is prepared each time and finalized by cleanUpStatement.
sqlite3_stmt* ZIVSqliteConnection::statementForQuery(const std::string& sql,
                                                     const fnd::Array* parameterValues,
                                                     fnd::Error* error) {
  sqlite3_stmt* statement = nullptr;
  if (auto it = statementCache_.find(sql); it != statementCache_.end()) {
    statement = it->second;
  } else {
    if (!db_) {
      ZIVSetError(error, kBadState, NotOpenMessage("Statement for query"));
      return nullptr;
    }
    // This check applies only before first preparing. A cached statement called later without
    // values runs with the bindings cleanUpStatement cleared, which are NULL.
    if (HasPlaceholder(sql) && (!parameterValues || parameterValues->empty())) {
      ZIVSetError(error, kBadArgument, "Received empty parameters");
      return nullptr;
    }
    statement = prepareSQL(sql, error);
    if (!statement) return nullptr;
    if (HasPlaceholder(sql) || !HasWhere(sql)) statementCache_[sql] = statement;
  }
  if (parameterValues && !parameterValues->empty() &&
      !bindValues(*parameterValues, statement, error)) {
    // On a bind failure, a cached statement is reset for reuse and a new uncached one is
    // finalized, so the caller gets nothing to clean up.
    cleanUpStatement(statement, sql);
    return nullptr;
  }
  return statement;
}

// A statement is matched to the cache by its SQL text. A cached one is reset and its bindings
// cleared for the next caller. Any other statement is finalized, so the caller must not use it
// after this call.
void ZIVSqliteConnection::cleanUpStatement(sqlite3_stmt* statement, const std::string& sql) {
  if (!statement) return;
  auto it = statementCache_.find(sql);
  if (it == statementCache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  // When the texts match but the pointers differ, the statement passed in is still only reset, not
  // finalized.
  if (it->second != statement) {
    ZIVStorageLog(ZIVLogLevel::kSilentMonitoredWarning, 34016,
                  "Statement is not the same one in the cache", {});
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

// Accepts exactly one statement. For "DELETE FROM a; DELETE FROM b", the tail points at " DELETE
// FROM b" and the text is refused. A failed prepare leaves statement null, and finalizing null
// does nothing.
sqlite3_stmt* ZIVSqliteConnection::prepareSQL(const std::string& sql, fnd::Error* error) {
  if (sql.empty()) {
    ZIVSetError(error, kBadArgument, "Received empty SQL string to prepare");
    return nullptr;
  }
  if (!db_) {
    ZIVSetError(error, kBadState, NotOpenMessage("Prepare SQL"));
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, &tail) != SQLITE_OK) {
    store_.setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (tail && *tail) {
    ZIVSetError(error, kBadArgument, "Query contained more than one SQL statement.");
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (!statement) {
    // Text without any statement (only a comment) prepares to nothing.
    ZIVSetError(error, kBadArgument, "Received empty SQL string to prepare");
    return nullptr;
  }
  return statement;
}

// The statement is prepared on each call and never cached. executeSQLStatement steps it once,
// expects SQLITE_DONE and finalizes it.
bool ZIVSqliteStore::executeSQL(const std::string& sql, fnd::Error* error) {
  if (sql.empty()) return ZIVSetError(error, kBadArgument, "Received empty SQL string to execute");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Execute SQL"));
  sqlite3_stmt* statement = connection_->prepareSQL(sql, error);
  if (!statement) return false;
  return connection_->executeSQLStatement(statement, error);
}

bool ZIVSqliteStore::executeSQL(const std::string& sql, const fnd::Array& parameterValues,
                                fnd::Error* error) {
  if (sql.empty()) return ZIVSetError(error, kBadArgument, "Received empty SQL string to execute");
  if (!connection_->db_) return ZIVSetError(error, kBadState, NotOpenMessage("Execute SQL"));
  sqlite3_stmt* statement = connection_->prepareSQL(sql, error);
  if (!statement) return false;
  // A failed bind finalizes the statement here, because executeSQLStatement is never reached.
  if (!connection_->bindValues(parameterValues, statement, error)) {
    sqlite3_finalize(statement);
    return false;
  }
  return connection_->executeSQLStatement(statement, error);
}

// Takes ownership of the statement: it is finalized on every path except a null one.
bool ZIVSqliteConnection::executeSQLStatement(sqlite3_stmt* statement, fnd::Error* error) {
  if (!statement) {
    return ZIVSetError(error, kBadArgument, "Execute SQL statement failed. Statement is NULL.");
  }
  if (!db_) {
    sqlite3_finalize(statement);
    return ZIVSetError(error, kBadState, NotOpenMessage("Execute SQL statement"));
  }
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) store_.setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

// Parameters are 1-based, so values[0] binds to the first '?'. Earlier bindings are cleared first.
// After a failure the loop goes on, so error holds the last failure. A value beyond the
// statement's parameter count fails with SQLITE_RANGE.
bool ZIVSqliteConnection::bindValues(const fnd::Array& values, sqlite3_stmt* statement,
                                     fnd::Error* error) {
  if (!statement) return ZIVSetError(error, kBadArgument, "Failed to bind to NULL statement");
  sqlite3_clear_bindings(statement);
  bool allBound = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const fnd::Value& value = values[i];
    const int index = static_cast<int>(i + 1);
    int rc;
    switch (value.kind()) {
      case fnd::Value::Kind::kData: {
        const fnd::Data& data = *value.data();
        // SQLite binds a null pointer as NULL; an empty blob must stay a (zero-length) blob.
        rc = data.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                          : sqlite3_bind_blob64(statement, index, data.data(), data.size(),
                                                SQLITE_TRANSIENT);
        break;
      }
      case fnd::Value::Kind::kDouble:
        rc = sqlite3_bind_double(statement, index, value.asDouble());
        break;
      case fnd::Value::Kind::kInt:
      // A bool binds through asInt as an integer.
      case fnd::Value::Kind::kBool:
        rc = sqlite3_bind_int64(statement, index, value.asInt());
        break;
      case fnd::Value::Kind::kString:
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the Value may change or go away
        // after binding.
        rc = sqlite3_bind_text64(statement, index, value.asString().data(), value.asString().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case fnd::Value::Kind::kNull:
        rc = sqlite3_bind_null(statement, index);
        break;
      default:
        rc = SQLITE_MISMATCH;
        break;
    }
    if (rc != SQLITE_OK) {
      store_.setDatabaseError(error, "bind values");
      allBound = false;
    }
  }
  return allBound;
}

// No name or type arrays are given, so the row reads the column's type from the statement.
std::optional<fnd::Value> ZIVSqliteConnection::valueAtColumn(int column, sqlite3_stmt* statement) {
  const ZIVSqliteRowSource source{statement};
  return ZIVSqliteRow(&source).value(column);
}

// ---- Rows read in place.

int ZIVSqliteRow::columnCount() const { return sqlite3_column_count(source_->statement); }

const char* ZIVSqliteRow::name(int column) const {
  // A cached names array, when the source has one, avoids asking SQLite on each row. It must cover
  // every column index that callers pass.
  if (source_->names) return source_->names[column];
  return sqlite3_column_name(source_->statement, column);
}

// type() and value() cast SQLite's type codes straight to the enum. The build fails if any value
// differs.
static_assert(static_cast<int>(ZIVSqliteColumnType::kInteger) == SQLITE_INTEGER &&
              static_cast<int>(ZIVSqliteColumnType::kFloat) == SQLITE_FLOAT &&
              static_cast<int>(ZIVSqliteColumnType::kText) == SQLITE_TEXT &&
              static_cast<int>(ZIVSqliteColumnType::kBlob) == SQLITE_BLOB &&
              static_cast<int>(ZIVSqliteColumnType::kNull) == SQLITE_NULL);

ZIVSqliteColumnType ZIVSqliteRow::type(int column) const {
  // A cached types array stands in for the per-row type. It must describe the row actually
  // stepped.
  if (source_->types) return static_cast<ZIVSqliteColumnType>(source_->types[column]);
  return static_cast<ZIVSqliteColumnType>(sqlite3_column_type(source_->statement, column));
}

int64_t ZIVSqliteRow::integer(int column) const {
  return sqlite3_column_int64(source_->statement, column);
}

double ZIVSqliteRow::real(int column) const {
  return sqlite3_column_double(source_->statement, column);
}

std::string_view ZIVSqliteRow::text(int column) const {
  // The length is read after the text call, so it measures the UTF-8 form and keeps any embedded
  // NUL. The view points into SQLite's memory and is valid only until the next step, reset or
  // finalize of the statement.
  const unsigned char* text = sqlite3_column_text(source_->statement, column);
  if (!text) return {};
  const int length = sqlite3_column_bytes(source_->statement, column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::span<const uint8_t> ZIVSqliteRow::blob(int column) const {
  const void* blob = sqlite3_column_blob(source_->statement, column);
  // An empty blob comes back as a null pointer, so it reads as an empty span, the same as an
  // absent blob.
  if (!blob) return {};
  const int length = sqlite3_column_bytes(source_->statement, column);
  return std::span<const uint8_t>(static_cast<const uint8_t*>(blob), static_cast<size_t>(length));
}

// Returns nullopt only for text or a blob that SQLite hands out as a null pointer, which includes
// an empty blob. SQL NULL and any unknown type give an empty Value.
std::optional<fnd::Value> ZIVSqliteRow::value(int column) const {
  sqlite3_stmt* statement = source_->statement;
  switch (source_->types ? source_->types[column] : sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return fnd::Value::Int64(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return fnd::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (!text) return std::nullopt;
      int length = sqlite3_column_bytes(statement, column);
      return fnd::Value(std::string(reinterpret_cast<const char*>(text), length));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      if (!blob) return std::nullopt;
      int length = sqlite3_column_bytes(statement, column);
      const uint8_t* bytes = static_cast<const uint8_t*>(blob);
      return fnd::Value(fnd::Data(bytes, bytes + length));
    }
    case SQLITE_NULL:
    default:
      return fnd::Value();
  }
}

// Columns with no name, or whose value reads as absent, are left out of the record. A row of id=1,
// an empty blob, and note=NULL gives {id: 1, note: null}.
fnd::Dictionary ZIVSqliteRow::record() const {
  fnd::Dictionary record;
  const int count = columnCount();
  for (int column = 0; column < count; ++column) {
    const char* columnName = name(column);
    if (!columnName) continue;
    std::optional<fnd::Value> columnValue = value(column);
    if (columnValue) record.set(std::string(columnName), std::move(*columnValue));
  }
  return record;
}

// ---- Failure reporting.

bool ZIVSqliteStore::isOpen() const { return connection_->db_ != nullptr; }

// Counts the statements cached by SQL text. The prepared statements are held apart from the cache
// and are not counted here.
size_t ZIVSqliteStore::cachedStatementCount() const { return connection_->statementCache_.size(); }

// Hands out the connection the store owns. The reference is valid as long as the store exists.
ZIVSqliteConnection& ZIVSqliteConnectionOf(ZIVSqliteStore& store) { return *store.connection_; }

std::optional<std::string> ZIVSqliteStore::lastErrorMessage() {
  if (!connection_->db_) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 34022,
                  "Failed to get last error message. Database not open", {});
    return std::nullopt;
  }
  // The text is copied from SQLite's buffer, which changes with the next failing call on the
  // handle.
  return std::string(sqlite3_errmsg(connection_->db_));
}

std::optional<std::string> ZIVSqliteStore::errorDescriptionForDatabaseOperation(
    const std::string& operation) {
  // Returns nullopt without a handle. setDatabaseError then reports an empty description.
  if (!connection_->db_) return std::nullopt;
  // The full, extended code is written out. For example: Database operation "delete record" failed
  // with sqlite code 5 and error message "database is locked".
  return "Database operation \"" + operation + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(connection_->db_)) + " and error message \"" +
         sqlite3_errmsg(connection_->db_) + "\"";
}

// The format is "operation,code,A" or "operation,code,NA". A means access(W_OK) found the database
// path writable. For example, "begin transaction,5,A". The code is 0 when no handle is open.
std::string ZIVSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) {
  std::string context = operation.empty() ? std::string("Unknown operation") : operation;
  context += ",";
  context += std::to_string(connection_->db_ ? sqlite3_errcode(connection_->db_) : 0);
  context += ",";
  context += ::access(databasePath_.c_str(), W_OK) == 0 ? "A" : "NA";
  return context;
}

void ZIVSqliteStore::noteFailure() {
  if (!connection_->db_) return;
  // Only the primary code is kept. Failures that may pass are also counted, so a run of busy or
  // disk failures can be told apart from failures that do not pass.
  lastFailureCode_ = sqlite3_errcode(connection_->db_) & 0xff;
  if (ZIVSqliteResultMayPass(lastFailureCode_)) ++failuresThatMayPass_;
}

// Records the failure, then builds the error from the handle's code, its message and the monitor
// context. It returns whatever ZIVSetErrorWithMonitorContext returns.
bool ZIVSqliteStore::setDatabaseError(fnd::Error* error, const std::string& operation) {
  noteFailure();
  std::optional<std::string> description = errorDescriptionForDatabaseOperation(operation);
  return ZIVSetErrorWithMonitorContext(error, 3, description.value_or(std::string()),
                                       monitorContextForDatabaseOperation(operation));
}
