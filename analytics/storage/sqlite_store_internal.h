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

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/storage/sqlite_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// What a ZIVSqliteRow reads from: the statement on its current row.
struct ZIVSqliteRowSource {
  sqlite3_stmt* statement = nullptr;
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
  // The value of a result column, or nullopt when it reads as absent.
  std::optional<fnd::Value> valueAtColumn(int column, sqlite3_stmt* statement);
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

  // SQLite's hooks, installed with the store as their context.
  static void updateHook(void* store, int operation, const char* database, const char* table,
                         sqlite3_int64 rowid);
  static void rollbackHook(void* store);
  static int traceHook(unsigned type, void* store, void* statement, void* sql);

  ZIVSqliteStore& store_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statementCache_;
  // The statements of the store's ZIVSqliteStatements by slot; null until prepared.
  std::vector<sqlite3_stmt*> prepared_;
  // Whether code outside the store may have set hooks of its own since the store last set its.
  mutable bool hooksMayBeReplaced_ = false;
};

// The connection of a store, for code inside analytics/storage that needs SQLite itself.
ZIVSqliteConnection& ZIVSqliteConnectionOf(ZIVSqliteStore& store);
