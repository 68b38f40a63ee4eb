// ZIVSqliteConnection: the SQLite side of one ZIVSqliteStore, kept out of the store's public
// header so that SQLite's types reach no caller of the store. It holds the connection handle and
// the cache of prepared statements, and runs the statement-level calls that the store's
// operations are built from. Only the store and the tests of analytics/storage include this
// header; everyone else works with the store's named operations.
//
// A statement handed out by statementForQuery() goes back through cleanUpStatement() with the
// same SQL text; one from prepareSQL() or updateStatementForRecord() is finalized by its caller
// (executeSQLStatement() does so). Errors are filled as the store describes them; SQLite's result
// codes become errors only in ZIVSqliteStore::setDatabaseError().
//
// Thread safety: that of its store (one serial queue).
#pragma once

#include <sqlite3.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/storage/sqlite_statement.h"
#include "analytics/storage/sqlite_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// What a ZIVSqliteRow reads from: the statement on its current row and, when a walk has read them
// already, every column's name (fixed for the statement's run) and the row's storage classes
// (read before any value of the row, so before SQLite could convert one).
struct ZIVSqliteRowSource {
  sqlite3_stmt* statement = nullptr;
  const char* const* names = nullptr;
  const int* types = nullptr;
};

class ZIVSqliteConnection {
 public:
  explicit ZIVSqliteConnection(ZIVSqliteStore& store) : store_(store) {}

  ZIVSqliteConnection(const ZIVSqliteConnection&) = delete;
  ZIVSqliteConnection& operator=(const ZIVSqliteConnection&) = delete;

  // The connection, or null while closed. Owned by the store, and so are its update, rollback and
  // trace hooks, which keep the row counts of trackedRowCountForTableWithName(): a caller that
  // sets them (or runs ROLLBACK TO while another trace hook is set) leaves those counts stale
  // until the next call puts the hooks back.
  // Handing the handle out makes the store put its hooks back at its next count check.
  sqlite3* handle() const {
    hooksMayBeReplaced_ = true;
    return db_;
  }

  // A prepared statement for the SQL, from the cache when it is there, with the parameters bound
  // when given. Hand it back with cleanUpStatement() and the same SQL text. Statements whose SQL
  // holds a "?" or no "WHERE" are cached; others are finalized by cleanUpStatement().
  sqlite3_stmt* statementForQuery(const std::string& sql, fnd::Error* error = nullptr);
  sqlite3_stmt* statementForQuery(const std::string& sql, const fnd::Array* parameterValues,
                                  fnd::Error* error = nullptr);
  void cleanUpStatement(sqlite3_stmt* statement, const std::string& sql);
  // A select query's statement once the store is open and the text is a select (the failures
  // named "Query records"), or nullptr with the error set.
  sqlite3_stmt* selectStatement(const std::string& sql, const fnd::Array& parameterValues,
                                fnd::Error* error);
  // Prepares exactly one statement (never cached); the caller finalizes it.
  sqlite3_stmt* prepareSQL(const std::string& sql, fnd::Error* error = nullptr);
  // Steps once and finalizes the statement, in success and failure alike.
  [[nodiscard]] bool executeSQLStatement(sqlite3_stmt* statement, fnd::Error* error = nullptr);
  // Clears the statement's bindings and binds every value. A value that cannot be bound makes the
  // answer false; the others are still bound.
  [[nodiscard]] bool bindValues(const fnd::Array& values, sqlite3_stmt* statement,
                                fnd::Error* error = nullptr);
  // The handle for the store's own use (its hooks stay its own).
  sqlite3* handleForStore() const { return db_; }
  // The prepared statement of a ZIVSqliteStatement's slot, prepared when it is not yet; null with
  // the error while closed or when preparing fails.
  sqlite3_stmt* preparedStatementAt(size_t slot, const std::string& sql, fnd::Error* error);
  // That statement with `values` bound to all of its parameters; null with the error while
  // closed, when preparing fails, when the count of values differs or when one cannot be bound.
  sqlite3_stmt* boundStatementAt(size_t slot, const std::string& sql,
                                 std::initializer_list<ZIVSqliteBinding> values, fnd::Error* error);
  // The value of a result column, or nullopt when it reads as absent.
  std::optional<fnd::Value> valueAtColumn(int column, sqlite3_stmt* statement);
  // Logs, for the statement's current row, each column without a name (34003) and each column
  // that a record of the row leaves out (34004): the lines every walk over rows writes.
  static void logColumnsLeftOut(sqlite3_stmt* statement);
  // The same for a row whose column names and storage classes were read already.
  static void logColumnsLeftOut(sqlite3_stmt* statement, const char* const* names, const int* types,
                                int count);
  // A prepared and bound statement for an update; null on failure. The caller runs it with
  // executeSQLStatement().
  sqlite3_stmt* updateStatementForRecord(const ZIVSqliteStore::Record& record,
                                         const std::string& table, const std::string& column,
                                         const fnd::Value& columnValue,
                                         fnd::Error* error = nullptr);
  // Steps a statement from statementForQuery() to its end and hands it back; a failure fills
  // the error for `operation`.
  bool stepStatementToDone(sqlite3_stmt* statement, const std::string& sql,
                           const std::string& operation, fnd::Error* error);

 private:
  friend class ZIVSqliteStore;
  friend class ZIVSqliteRowCounts;

  ZIVSqliteStore& store_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statementCache_;
  // The statements of the store's ZIVSqliteStatements by slot; null until prepared.
  std::vector<sqlite3_stmt*> prepared_;
  // Whether code outside the store may have set hooks of its own since the store last set its.
  mutable bool hooksMayBeReplaced_ = false;
};

// The row counts that ZIVSqliteStore::trackedRowCountForTableWithName() keeps in memory, in step
// with the store's own inserts and deletes. SQLite's update, rollback and trace hooks, set with
// this object as their context, run inside the store's calls on its owner's queue; a check before
// each answer drops whatever may have gone stale.
class ZIVSqliteRowCounts {
 public:
  explicit ZIVSqliteRowCounts(ZIVSqliteStore& store) : store_(store) {}

  // Sets the hooks on a connection just opened.
  void installHooks(sqlite3* db);
  // Forgets every count: the connection closed.
  void reset();
  // The count of `table`, kept or counted now. REQUIRES: the store is open.
  std::optional<int64_t> count(const std::string& table, fnd::Error* error);
  // Brackets one statement of the store that inserts into or deletes from `table` and whose
  // every changed row the update hook reports; `sign` is +1 for an insert, -1 for a delete.
  // endChange() applies the change to a kept count, or drops it when the statement failed or
  // changed other rows than SQLite reports.
  void beginChange(const std::string& table, int sign);
  // The same with the table's name in lower case already.
  void beginChangeOfLowercase(const std::string& table, int sign);
  void endChange(bool succeeded);

 private:
  static void updateHook(void* counts, int operation, const char* database, const char* table,
                         sqlite3_int64 rowid);
  static void rollbackHook(void* counts);
  static int traceHook(unsigned type, void* counts, void* statement, void* sql);

  void dropTrackedCounts() { trackedCounts_.clear(); }
  // Drops the kept counts when the file or the schema changed behind them, or when a change
  // escaped the update hook. REQUIRES: the store is open.
  bool checkTrackedCounts(fnd::Error* error);

  ZIVSqliteStore& store_;
  ZIVSqliteStatement* versionsStatement_ = nullptr;         // Read by checkTrackedCounts().
  std::unordered_map<std::string, int64_t> trackedCounts_;  // Table -> rows, while known.
  std::unordered_map<std::string, bool> trackable_;         // Table -> no key that may replace.
  std::string countingTable_;  // The table of the counted statement running, or empty.
  int countingSign_ = 0;
  int64_t countedRows_ = 0;  // Rows of countingTable_ the hook saw that statement change.
  int64_t hookChanges_ = 0;  // Rows the update hook saw changed since the last check.
  int64_t totalChangesAtCheck_ = 0;
  int64_t dataVersion_ = -1;
  int64_t schemaVersion_ = -1;
};

// The connection of a store, for code inside analytics/storage that needs SQLite itself.
ZIVSqliteConnection& ZIVSqliteConnectionOf(ZIVSqliteStore& store);
