// ZIVSqliteStore: the one wrapper through which the analytics database and the experiments
// database reach SQLite. It owns one connection to one file, opens and validates it (integrity
// check, one delete-and-recreate), keeps tables in step with a column description (create, add
// columns, rebuild on changed types), builds the insert, update, upsert, delete and count
// statements from records, runs queries into records, caches prepared statements and runs
// exclusive transactions. It has no schema of its own: callers describe tables and the store
// makes the file match.
//
// Values crossing the store are fnd::Value. A record is a dictionary from column name (string)
// to value. Values bind as follows (parameters are numbered from 1 in list order):
//   data                 -> blob (copied by SQLite; an empty one is a zero-length blob, not NULL)
//   double               -> double
//   int or bool          -> 64-bit integer
//   string               -> UTF-8 text (copied by SQLite)
//   null                 -> SQL NULL
//   anything else        -> binding fails
// Values read back, by storage class: INTEGER -> int (64-bit), FLOAT -> double, TEXT -> string,
// BLOB -> data (absent for an empty blob), NULL -> null.
//
// Errors are fnd::Error values in the engine's error domain with code 1 (bad argument), 2 (the
// database is not open, or a table is in a bad state) or 3 (a SQLite call failed).
//
// Locks are not damage. Every connection waits up to ZIVSqliteBusyTimeoutMilliseconds for a lock
// that another connection holds (another process reading the file, a backup tool) before a call
// fails as busy, and a file is deleted and recreated only when it is damaged (its integrity check
// fails, or SQLite finds it is no database), never because it was locked or could not be read
// for a moment. Callers that may try again later ask failuresThatMayPass().
//
// Thread safety: none. The store takes no lock; its statement cache and the bind-step-reset
// sequences must not interleave, so each owner uses its store from one serial queue only. The
// connection is opened in SQLite's serialized mode all the same.
//
// SQLite's own types stay out of this header: the connection, its prepared statements and the
// statement-level calls live in ZIVSqliteConnection, and the kept row counts with their hooks in
// ZIVSqliteRowCounts (both in sqlite_store_internal.h), which only the store and its tests inside
// analytics/storage see. Statements that run for every stored row are ZIVSqliteStatements
// (sqlite_statement.h): prepared once per connection, their values bound directly; upsertRecord()
// runs one of those per shape of record (its columns in order).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/storage/sqlite_statement.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// How long every connection of the store waits for a lock held by another connection before a
// call fails with SQLite's busy answer.
inline constexpr int ZIVSqliteBusyTimeoutMilliseconds = 5000;

// Whether a SQLite call that failed with `resultCode` (primary or extended) may work when tried
// again later: the file was locked, the disk full, the folder read-only, an I/O error, no memory,
// or the file could not be opened for now.
bool ZIVSqliteResultMayPass(int resultCode);

class ZIVSqliteConnection;
class ZIVSqliteRowCounts;
struct ZIVSqliteRowSource;

// The storage class of a column's value in a row.
enum class ZIVSqliteColumnType { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// One result row of ZIVSqliteStore::visitRowsForQuery(), read in place from the running
// statement: valid only during the visit that hands it out. Columns are numbered from 0.
class ZIVSqliteRow {
 public:
  int columnCount() const;
  // The column's name as SQLite names it; null on failure.
  const char* name(int column) const;
  ZIVSqliteColumnType type(int column) const;
  int64_t integer(int column) const;
  double real(int column) const;
  // A TEXT column's bytes, or a BLOB column's; empty when SQLite holds none (an empty blob).
  std::string_view text(int column) const;
  std::span<const uint8_t> blob(int column) const;
  // The value that recordsForQuery() puts in its record, or nullopt when it leaves it out.
  std::optional<fnd::Value> value(int column) const;
  // The record that recordsForQuery() makes of the row.
  fnd::Dictionary record() const;

 private:
  friend class ZIVSqliteConnection;
  friend class ZIVSqliteStatement;
  friend class ZIVSqliteStore;
  explicit ZIVSqliteRow(const ZIVSqliteRowSource* source) : source_(source) {}
  const ZIVSqliteRowSource* const source_;
};

class ZIVSqliteStore {
 public:
  using Record = fnd::Dictionary;
  // Ordered (name, definition) pairs. An entry named "PRIMARY KEY" is a table constraint whose
  // definition is the parenthesised column list; it is written into the create statement but is
  // not a column.
  using ElementaryColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Ordered (name, type) pairs of columns that older files may lack.
  using AddOnColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Column name -> new full definition.
  using ModifyColumnInfo = std::map<std::string, std::string>;
  // Column name -> the complete SQL statement that adds it.
  using AddOnColumns = std::vector<std::pair<std::string, std::string>>;
  // Called with the zero-based row index and the row; false ends the walk without that row.
  using RecordFilter = std::function<bool(size_t index, const Record& record)>;
  // Called with the zero-based row index and the row read in place; false ends the walk.
  using RowVisitor = std::function<bool(size_t index, const ZIVSqliteRow& row)>;

  // Opens (creating when missing) the database at `path` and validates it with an integrity
  // check. A damaged file (the check fails, or SQLite finds no database in it) is deleted,
  // together with its journal and WAL side files, and opened once more (34010). A failure that
  // may pass (a lock held past the wait, an I/O error, a path SQLite cannot open) deletes
  // nothing: it returns null with the error (34024). Returns null and fills *error when the path
  // is empty or the second attempt fails.
  static std::unique_ptr<ZIVSqliteStore> initWithDatabasePath(const std::string& path,
                                                              fnd::Error* error = nullptr);

  // Closes the connection.
  ~ZIVSqliteStore();

  ZIVSqliteStore(const ZIVSqliteStore&) = delete;
  ZIVSqliteStore& operator=(const ZIVSqliteStore&) = delete;

  // Finalizes every cached statement and closes the connection. Does nothing when closed.
  void closeDatabase();
  // Closes, then removes the database file and its "-journal", "-wal" and "-shm" side files.
  // A missing file counts as success; a failed removal is logged and answers false.
  bool closeAndDeleteDatabase();

  const std::string& databasePath() const { return databasePath_; }
  // Whether the connection is open.
  bool isOpen() const;

  // ---- Schema.

  // Creates the table when missing, adds missing add-on columns, validates the result and, when
  // `modify` is not empty, rebuilds the table when a declared type differs from the description
  // corrected by `modify`.
  [[nodiscard]] bool ensureTableWithName(const std::string& name,
                                         const ElementaryColumnInfo& elementary,
                                         const AddOnColumnInfo& addOn,
                                         const ModifyColumnInfo& modify,
                                         fnd::Error* error = nullptr);
  [[nodiscard]] bool ensureTableWithName(const std::string& name,
                                         const ElementaryColumnInfo& elementary,
                                         const AddOnColumnInfo& addOn, fnd::Error* error = nullptr);
  [[nodiscard]] bool ensureTableWithName(const std::string& name, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const AddOnColumns& addOnColumns,
                                         fnd::Error* error = nullptr);
  // Rebuilds the table inside one exclusive transaction when the declared types of its columns
  // differ from the description. Rows are carried over by the names of the columns that the old
  // and the new table share.
  [[nodiscard]] bool ensureSchemaOfTableWithName(const std::string& name,
                                                 const ElementaryColumnInfo& elementary,
                                                 const AddOnColumnInfo& addOn,
                                                 fnd::Error* error = nullptr);
  // true: every required column exists, add-on columns were added where missing and no unknown
  // NOT NULL column exists. false: the table is in a bad state (error filled). nullopt: the table
  // has no columns or they could not be read.
  std::optional<bool> validateTableWithName(const std::string& name,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const AddOnColumns& addOnColumns,
                                            fnd::Error* error = nullptr);

  std::optional<bool> tableExists(const std::string& name, fnd::Error* error = nullptr);
  [[nodiscard]] bool dropTableWithName(const std::string& name, fnd::Error* error = nullptr);
  [[nodiscard]] bool renameTable(const std::string& oldName, const std::string& newName,
                                 fnd::Error* error = nullptr);
  // "INSERT INTO destination SELECT * FROM source": copies by column position.
  [[nodiscard]] bool copyContentsFromTable(const std::string& source,
                                           const std::string& destination,
                                           fnd::Error* error = nullptr);
  // Copies every row by column name, for the columns that both tables have.
  [[nodiscard]] bool copySharedColumnsFromTable(const std::string& source,
                                                const std::string& destination,
                                                fnd::Error* error = nullptr);
  [[nodiscard]] bool createEmptyTable(const std::string& newName, const std::string& source,
                                      fnd::Error* error = nullptr);
  // Column names in declaration order; empty for an absent table; nullopt on failure.
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& name,
                                                                  fnd::Error* error = nullptr);
  // Column name -> declared type; empty for an absent table; nullopt on failure.
  std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(
      const std::string& name, fnd::Error* error = nullptr);

  // ---- Records.

  // INSERT OR REPLACE with the record's columns in its order.
  [[nodiscard]] bool upsertRecord(const Record& record, const std::string& table,
                                  fnd::Error* error = nullptr);
  // UPDATE table SET <record> WHERE column = value.
  [[nodiscard]] bool updateRecord(const Record& record, const std::string& table,
                                  const std::string& column,
                                  const std::optional<fnd::Value>& columnValue,
                                  fnd::Error* error = nullptr);
  // UPDATE table SET column = value (every row).
  [[nodiscard]] bool updateAllRecordsInTableWithName(const std::string& table,
                                                     const std::string& column,
                                                     const std::optional<fnd::Value>& columnValue,
                                                     fnd::Error* error = nullptr);
  // UPDATE table SET column = column + amount WHERE condition. The column must be declared
  // INTEGER.
  [[nodiscard]] bool increaseColumn(const std::string& column, int64_t amount,
                                    const std::string& table, const std::string& condition,
                                    const fnd::Array& parameterValues, fnd::Error* error = nullptr);
  [[nodiscard]] bool deleteRecordFromTableWithName(const std::string& table,
                                                   const std::string& column,
                                                   const std::optional<fnd::Value>& columnValue,
                                                   fnd::Error* error = nullptr);
  // DELETE FROM table WHERE condition. Returns the number of rows removed (0 included).
  std::optional<int64_t> deleteRecordsFromTableWithName(const std::string& table,
                                                        const std::string& condition,
                                                        const fnd::Array& parameterValues,
                                                        fnd::Error* error = nullptr);
  [[nodiscard]] bool deleteAllRecordsFromTableWithName(const std::string& table,
                                                       fnd::Error* error = nullptr);
  std::optional<int64_t> rowCountForTableWithName(const std::string& table,
                                                  fnd::Error* error = nullptr);
  // Counts rows whose column equals the value; every row when the value is nullopt or the column
  // name is empty.
  std::optional<int64_t> rowCountForTableWithName(const std::string& table,
                                                  const std::string& column,
                                                  const std::optional<fnd::Value>& columnValue,
                                                  fnd::Error* error = nullptr);

  // The number of rows in `table`, counted once and then kept in memory in step with this
  // store's own inserts (upsertRecord of a record that names no rowid) and deletes
  // (deleteRecordsFromTableWithName), so that a caller checking a large table's size before each
  // insert does not walk the table every time. Whatever else may change the table makes the next
  // call count again: any other change to it on this connection, a rollback (of a transaction, a
  // savepoint or a failed statement), a commit by another connection (PRAGMA data_version), a
  // schema change (PRAGMA schema_version), or a change the update hook did not see (a delete of
  // every row, noticed because sqlite3_total_changes() moved further than the hook saw). A table
  // with a primary key or a unique index, where an insert may replace rows unseen, is counted on
  // every call.
  std::optional<int64_t> trackedRowCountForTableWithName(const std::string& table,
                                                         fnd::Error* error = nullptr);

  // ---- Queries.

  // Runs a SELECT and returns one record per row, columns named as SQLite names them. A column
  // whose value reads as absent (an empty blob) is left out of its record.
  std::optional<std::vector<Record>> recordsForQuery(const std::string& sql,
                                                     const fnd::Array& parameterValues,
                                                     fnd::Error* error = nullptr);
  // As above; the filter sees each row in turn and its first false ends the walk.
  std::optional<std::vector<Record>> recordsForQuery(const std::string& sql,
                                                     const fnd::Array& parameterValues,
                                                     fnd::Error* error, const RecordFilter& filter);
  // The walk of recordsForQuery() with a filter, without building records: the visitor reads each
  // row where it lies, for queries that run over many rows. The same checks, failures and log
  // lines (a column left out of a record is logged as there; a first row refused logs that all
  // rows were filtered out). False with an error when the query fails.
  [[nodiscard]] bool visitRowsForQuery(const std::string& sql, const fnd::Array& parameterValues,
                                       fnd::Error* error, const RowVisitor& visitor);
  // The first row of a SELECT as integers, one per column (nullopt for a column that is NULL or
  // not an integer), without building records: for checks that run on every event. An empty row
  // when the query has none; nullopt with an error when it fails.
  std::optional<std::vector<std::optional<int64_t>>> integersForQuery(
      const std::string& sql, const fnd::Array& parameterValues, fnd::Error* error = nullptr);
  // The first column of the first row: an int or a double. nullopt with an error when there is
  // no row or the value is not a number; nullopt without an error when it is SQL NULL.
  std::optional<fnd::Value> numberForQuery(const std::string& sql,
                                           const fnd::Array& parameterValues,
                                           fnd::Error* error = nullptr);

  // ---- Transactions.

  // BEGIN EXCLUSIVE; runs the block; commits when it returns true, rolls back otherwise. An
  // exception from the block rolls back and is thrown again. Transactions do not nest; inside a
  // run (below) the block runs in a savepoint of the run's transaction instead, and fails without
  // running when SQLite has already rolled the run back.
  [[nodiscard]] bool performTransactionWithError(fnd::Error* error,
                                                 const std::function<bool()>& block);
  // Runs the block inside a savepoint, which works both inside and outside a transaction: true
  // releases it, false (or an exception) rolls its changes back. For operations of several steps
  // that callers may or may not already run inside performTransactionWithError().
  [[nodiscard]] bool performSavepointWithError(fnd::Error* error,
                                               const std::function<bool()>& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  // Runs `block` once the changes made so far stand: at once when no transaction is open, else
  // right after the open transaction (or run) commits. A rollback of that transaction, or of a
  // savepoint of performSavepointWithError() that was open when the block was given, drops the
  // block unrun. For state kept outside the database (log lines that count deletions, times of
  // the last sweep) that must follow the committed changes only.
  void runAfterCommit(std::function<void()> block);

  // A run: one transaction around many units of work that would each commit on their own. While
  // a run is open, performTransactionWithError() runs its block in a savepoint of the run's
  // transaction (false or an exception rolls back that block alone), and the run commits once.
  // beginRunWithError() is BEGIN EXCLUSIVE (false with an error when it fails, the failure
  // counted as any other); a run does not nest and no run is open while a transaction is.
  [[nodiscard]] bool beginRunWithError(fnd::Error* error);
  // Commits the run's transaction. When the commit fails (counted as any failure), or SQLite
  // already rolled the transaction back, everything done in the run is rolled back and the
  // answer is false with an error. The run is closed either way.
  [[nodiscard]] bool commitRunWithError(fnd::Error* error);
  // Rolls back everything done in the run and closes it.
  void abandonRun();
  // Whether a run is open and its transaction still holds its work (SQLite rolls the whole
  // transaction back by itself after some failures, a full disk among them).
  bool runIsOpen() const;
  // Whether a transaction is open on the connection (SQLite rolls one back by itself after some
  // failures, a full disk among them).
  bool transactionIsOpen() const;

  // ---- Statements.

  // A statement of fixed text, prepared on its first run (and again on a connection opened
  // anew) and then run with its values bound directly. Owned by the store and valid as long as
  // it lives; each call makes a new statement, so callers make theirs once and keep them.
  ZIVSqliteStatement* preparedStatement(const std::string& sql,
                                        const ZIVSqliteCountedChange& counted = {});
  // A number that no other store of this process has had: tells a caller holding prepared
  // statements whether the store it made them on is still the one it uses.
  uint64_t serial() const { return serial_; }

  // Prepares exactly one statement, steps it once and finalizes it; success when the step is done.
  [[nodiscard]] bool executeSQL(const std::string& sql, fnd::Error* error = nullptr);
  // The same with the parameters bound.
  [[nodiscard]] bool executeSQL(const std::string& sql, const fnd::Array& parameterValues,
                                fnd::Error* error = nullptr);

  // ---- Failure reporting.

  // SQLite's last error message, or nullopt while closed (logged).
  std::optional<std::string> lastErrorMessage();
  // "Database operation "OP" failed with sqlite code N and error message "M"", or nullopt while
  // closed.
  std::optional<std::string> errorDescriptionForDatabaseOperation(const std::string& operation);
  // "OP,CODE,A" (A when the file is writable, NA otherwise).
  std::string monitorContextForDatabaseOperation(const std::string& operation);
  // Fills *error with the kind-3 error for a failed SQLite call named `operation`. This is the one
  // place where SQLite's result codes become errors. Returns false.
  bool setDatabaseError(fnd::Error* error, const std::string& operation);

  // Number of statements held in the cache (for tests and diagnostics).
  size_t cachedStatementCount() const;

  // SQLite calls of this store that failed for a reason that may pass (ZIVSqliteResultMayPass)
  // since it was made: a caller compares the count before and after an operation to learn
  // whether trying again later may work.
  int64_t failuresThatMayPass() const { return failuresThatMayPass_; }
  // The primary result code of the last failed SQLite call, or 0 (SQLite's OK).
  int lastFailureCode() const { return lastFailureCode_; }

 private:
  friend class ZIVSqliteConnection;
  friend class ZIVSqliteRowCounts;
  friend class ZIVSqliteStatement;
  friend ZIVSqliteConnection& ZIVSqliteConnectionOf(ZIVSqliteStore& store);

  explicit ZIVSqliteStore(std::string path);

  bool openAndValidate(fnd::Error* error);
  // Records the failure of the SQLite call that just returned. REQUIRES: the database is open.
  void noteFailure();
  // The INSERT OR REPLACE statement for the record's columns in the record's order, made on the
  // first record of those columns.
  ZIVSqliteStatement* upsertStatementForRecord(const Record& record, const std::string& table);
  bool validateDatabase(fnd::Error* error);
  bool ensureTableInternal(const std::string& name, const ElementaryColumnInfo& elementary,
                           const AddOnColumnInfo& addOn, fnd::Error* error);

  // Constant after construction.
  const std::string databasePath_;
  const uint64_t serial_;
  // The label of the queue current at creation; kept for diagnostics only.
  std::string creationQueueLabel_;

  // Owned by the caller's serial queue: the connection (null handle while closed) and its
  // statement cache.
  const std::unique_ptr<ZIVSqliteConnection> connection_;
  // The row counts of trackedRowCountForTableWithName().
  const std::unique_ptr<ZIVSqliteRowCounts> rowCounts_;
  // Every prepared statement handed out, in the order of their slots on the connection.
  std::vector<std::unique_ptr<ZIVSqliteStatement>> statements_;
  // One shape of upsert: the record's columns in order and the statement written for them.
  struct UpsertShape {
    std::vector<std::string> columns;
    ZIVSqliteStatement* statement = nullptr;
  };
  std::unordered_map<std::string, std::vector<UpsertShape>> upsertShapes_;  // By table.
  int64_t failuresThatMayPass_ = 0;
  int lastFailureCode_ = 0;
  // The opening and the release of performSavepointWithError()'s savepoint, made on first use.
  ZIVSqliteStatement* savepointBegin_ = nullptr;
  ZIVSqliteStatement* savepointRelease_ = nullptr;
  // Whether beginRunWithError() opened a run that is not yet committed or abandoned.
  bool runOpen_ = false;
  // How many savepoints of performSavepointWithError() are open, and the blocks waiting for the
  // commit, each with the depth it was given at.
  size_t savepointDepth_ = 0;
  std::vector<std::pair<size_t, std::function<void()>>> afterCommit_;
  // Runs the waiting blocks, in the order they were given; or drops them.
  void runWaitingBlocks();
  void dropWaitingBlocks(size_t fromDepth = 0);
  // Whether the last failed open-and-validate found the file damaged (not merely unavailable).
  bool openFoundDamage_ = false;
};
