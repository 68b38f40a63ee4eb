// ZIVSqliteStatement: one statement of fixed text that a ZIVSqliteStore prepares once per
// connection and runs many times, with values bound as they lie (no text built, no cache looked
// up, no record made per run). For the statements that run once per stored row: the insert of
// an event, the trim of a table to its limit, the reads that every stored event makes (its rows
// read in place, ZIVSqliteColumnPositions finding their columns). The store owns every statement
// it hands out; a statement lives as long as its store. While the store is closed a run fails as
// "not open"; once it is open again the statement is prepared again on the new connection.
//
// A statement made with a counted table tells the store's kept row count of that table about the
// rows it inserts (+1) or deletes (-1), as the store's own upsertRecord and
// deleteRecordsFromTableWithName do.
//
// Thread safety: that of its store (one serial queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class ZIVSqliteRow;
class ZIVSqliteStore;

// One value to bind, read where it lies: text and blobs are copied by SQLite while binding, so
// they need to live only during the call that binds them.
class ZIVSqliteBinding {
 public:
  enum class Kind { kInteger, kReal, kText, kBlob, kNull };

  static ZIVSqliteBinding Integer(int64_t value) { return ZIVSqliteBinding(Kind::kInteger, value); }
  static ZIVSqliteBinding Real(double value) {
    ZIVSqliteBinding b(Kind::kReal, 0);
    b.real_ = value;
    return b;
  }
  static ZIVSqliteBinding Text(std::string_view text) {
    ZIVSqliteBinding b(Kind::kText, 0);
    b.bytes_ = text.data();
    b.size_ = text.size();
    return b;
  }
  // An empty blob is bound as a zero-length blob, not as NULL.
  static ZIVSqliteBinding Blob(std::span<const uint8_t> bytes) {
    ZIVSqliteBinding b(Kind::kBlob, 0);
    b.bytes_ = bytes.data();
    b.size_ = bytes.size();
    return b;
  }
  static ZIVSqliteBinding Null() { return ZIVSqliteBinding(Kind::kNull, 0); }

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  const void* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  ZIVSqliteBinding(Kind kind, int64_t integer) : kind_(kind), integer_(integer) {}
  Kind kind_;
  int64_t integer_ = 0;
  double real_ = 0;
  const void* bytes_ = nullptr;
  size_t size_ = 0;
};

// Which kept row count a prepared statement's changes move: the rows of `table` it inserts
// (sign +1) or deletes (sign -1). An empty table moves none.
struct ZIVSqliteCountedChange {
  std::string table;
  int sign = 0;
};

class ZIVSqliteStatement {
 public:
  ZIVSqliteStatement(const ZIVSqliteStatement&) = delete;
  ZIVSqliteStatement& operator=(const ZIVSqliteStatement&) = delete;

  const std::string& sql() const { return sql_; }

  // Binds the values (parameters numbered from 1 in list order), steps the statement to its end
  // and resets it: for statements that answer no rows. A failure fills the error for
  // `operation` as the store names its failed calls.
  [[nodiscard]] bool run(std::initializer_list<ZIVSqliteBinding> values, const char* operation,
                         fnd::Error* error = nullptr);
  // Binds the values and reads the first row's columns as integers into `columns` (nullopt for a
  // column that is NULL or not an integer; columns past the statement's own are left nullopt).
  // true when a row was read, false when there is none, nullopt with the error for `operation`
  // when the query fails.
  std::optional<bool> firstRowIntegers(std::initializer_list<ZIVSqliteBinding> values,
                                       std::span<std::optional<int64_t>> columns,
                                       const char* operation, fnd::Error* error = nullptr);
  // Binds the values and hands the result rows to the visitor in order, each read in place
  // (valid during its visit only), with the zero-based row index; false from the visitor ends
  // the walk. The walk checks and logs each row as ZIVSqliteStore::visitRowsForQuery() does
  // (34003, 34004; 34005 when the first row is refused). False with the error for `operation`
  // when binding or a step fails; the rows visited before stay visited.
  [[nodiscard]] bool visitRows(std::initializer_list<ZIVSqliteBinding> values,
                               const char* operation, fnd::Error* error,
                               const std::function<bool(size_t, const ZIVSqliteRow&)>& visitor);
  // The rows that the last run of a statement inserted, updated or deleted.
  int64_t changes() const;

 private:
  friend class ZIVSqliteStore;

  // run() with the record's values bound in the record's order (what upsertRecord() writes).
  [[nodiscard]] bool runRecord(const fnd::Dictionary& record, const char* operation,
                               fnd::Error* error);
  // Steps the statement, whose values are bound, to its end and resets it; follows a counted
  // table's changes.
  bool stepBound(const char* operation, fnd::Error* error);

  ZIVSqliteStatement(ZIVSqliteStore& store, size_t slot, std::string sql, std::string countedTable,
                     int countedSign)
      : store_(store),
        slot_(slot),
        sql_(std::move(sql)),
        countedTable_(std::move(countedTable)),
        countedSign_(countedSign) {}

  ZIVSqliteStore& store_;
  // The statement's place among the connection's prepared statements.
  const size_t slot_;
  const std::string sql_;
  // The table, in lower case, whose kept row count follows this statement's changes; or empty.
  const std::string countedTable_;
  const int countedSign_;
  // visitRows()'s column names and storage classes of the row being visited.
  std::vector<const char*> columnNames_;
  std::vector<int> columnTypes_;
};

// Where the columns of the given names lie in the rows of one statement, by the names SQLite gives
// its result columns (the keys of the records that recordsForQuery() makes). The positions are
// found again whenever the statement's columns are not those last seen, as after a schema change
// that made SQLite prepare the statement anew (a "SELECT *" then has other columns).
//
// A table has no two columns of one name (SQLite refuses them); of a "SELECT rowid, *" only the
// rowid column may repeat a table's column name, and "rowid" is not a name to look for here.
class ZIVSqliteColumnPositions {
 public:
  explicit ZIVSqliteColumnPositions(std::vector<std::string> names);

  // Makes the positions those of the statement that `row` reads from.
  void update(const ZIVSqliteRow& row);
  // The position of the `i`th name, or -1 when no column has that name.
  int operator[](size_t i) const { return positions_[i]; }

 private:
  const std::vector<std::string> names_;
  std::vector<int> positions_;
  // Every column's name as last seen; positions_ holds for a statement with exactly these.
  std::vector<std::string> seen_;
  bool valid_ = false;
};
