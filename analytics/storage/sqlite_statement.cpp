/*
 * Runs fixed-text statements by slot. The store gives each ZIVSqliteStatement the next index in
 * statements_, and the connection keeps one prepared sqlite3_stmt per slot. It prepares the
 * statement on first use, so a reopened connection prepares it anew. Each run binds every
 * parameter, steps the statement and resets it with Finish(). A statement with a counted table
 * brackets its step with the row counts' beginChangeOfLowercase() and endChange(). visitRows()
 * hands each row to the visitor in place through a ZIVSqliteRowSource, and
 * ZIVSqliteColumnPositions maps wanted names to column indexes, finding them again when the column
 * names change.
 */
#include "analytics/storage/sqlite_statement.h"

#include <sqlite3.h>

#include <algorithm>

#include "analytics/foundation/errors.h"
#include "analytics/storage/sqlite_store.h"
#include "analytics/storage/sqlite_store_internal.h"
#include "analytics/storage/storage_log.h"

namespace {

// Binds one value. Text and blobs are bound without a copy: every run binds all of its values
// again, so SQLite never reads them after the call.
int Bind(sqlite3_stmt* statement, int index, const ZIVSqliteBinding& value) {
  switch (value.kind()) {
    case ZIVSqliteBinding::Kind::kInteger:
      return sqlite3_bind_int64(statement, index, value.integer());
    case ZIVSqliteBinding::Kind::kReal:
      return sqlite3_bind_double(statement, index, value.real());
    case ZIVSqliteBinding::Kind::kText:
      // SQLITE_STATIC lets SQLite read the caller's bytes where they lie. The size is given in
      // bytes, so the text needs no terminating NUL.
      return sqlite3_bind_text64(statement, index, static_cast<const char*>(value.bytes()),
                                 value.size(), SQLITE_STATIC, SQLITE_UTF8);
    case ZIVSqliteBinding::Kind::kBlob:
      // SQLite binds a null pointer as NULL; an empty blob must stay a (zero-length) blob.
      return value.size() == 0 ? sqlite3_bind_zeroblob(statement, index, 0)
                               : sqlite3_bind_blob64(statement, index, value.bytes(), value.size(),
                                                     SQLITE_STATIC);
    case ZIVSqliteBinding::Kind::kNull:
      return sqlite3_bind_null(statement, index);
  }
  // Reached only for a kind outside the enum; the callers report a non-OK answer as a failed bind.
  return SQLITE_MISMATCH;
}

int Bind(sqlite3_stmt* statement, int index, const fnd::Value& value) {
  switch (value.kind()) {
    case fnd::Value::Kind::kData: {
      const fnd::Data& data = *value.data();
      return Bind(statement, index, ZIVSqliteBinding::Blob(data));
    }
    case fnd::Value::Kind::kDouble:
      return sqlite3_bind_double(statement, index, value.asDouble());
    case fnd::Value::Kind::kInt:
    case fnd::Value::Kind::kBool:
      return sqlite3_bind_int64(statement, index, value.asInt());
    case fnd::Value::Kind::kString:
      return Bind(statement, index, ZIVSqliteBinding::Text(value.asString()));
    case fnd::Value::Kind::kNull:
      return sqlite3_bind_null(statement, index);
    // Other value kinds cannot be bound and are reported by the callers as a failed bind.
    default:
      return SQLITE_MISMATCH;
  }
}

// Leaves the statement ready for its next run. The values stay bound, pointing at memory of the
// run that bound them, but no step reads them: every run binds each parameter again first.
void Finish(sqlite3_stmt* statement) { sqlite3_reset(statement); }

// Whether the values fill every parameter of the statement, so that no value of an earlier run
// is read again.
bool FillsEveryParameter(sqlite3_stmt* statement, size_t count) {
  // Example: "INSERT INTO t VALUES (?, ?)" with three values gives 2 != 3 and is refused; SQLite
  // counts parameters by their highest index.
  return static_cast<size_t>(sqlite3_bind_parameter_count(statement)) == count;
}

}  // namespace

sqlite3_stmt* ZIVSqliteConnection::preparedStatementAt(size_t slot, const std::string& sql,
                                                       fnd::Error* error) {
  // db_ is null while the store is closed, so every run fails as "not open".
  if (!db_) {
    ZIVSetError(error, 2, "Statement for query failed. Database not open.");
    return nullptr;
  }
  // Example: slot 5 in an empty vector makes six null entries; each slot is prepared on its first
  // use.
  if (slot >= prepared_.size()) prepared_.resize(slot + 1, nullptr);
  // A failed prepare leaves the slot null, so the next call tries again.
  if (!prepared_[slot]) prepared_[slot] = prepareSQL(sql, error);
  return prepared_[slot];
}

ZIVSqliteStatement* ZIVSqliteStore::preparedStatement(const std::string& sql,
                                                      const ZIVSqliteCountedChange& counted) {
  std::string table;
  table.reserve(counted.table.size());
  for (char c : counted.table) {
    // Folded to lower case once here, because the row counts key their tables in lower case and
    // beginChangeOfLowercase() does not fold.
    table += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The slot is the size before the append, so it equals the statement's index in statements_. A
  // sign of 0 for an empty table makes stepBound() skip counting.
  statements_.emplace_back(new ZIVSqliteStatement(*this, statements_.size(), sql, std::move(table),
                                                  counted.table.empty() ? 0 : counted.sign));
  return statements_.back().get();
}

sqlite3_stmt* ZIVSqliteConnection::boundStatementAt(size_t slot, const std::string& sql,
                                                    std::initializer_list<ZIVSqliteBinding> values,
                                                    fnd::Error* error) {
  sqlite3_stmt* statement = preparedStatementAt(slot, sql, error);
  if (!statement) return nullptr;
  // Checked before any bind, so a mismatch leaves the previous run's bindings as they were.
  if (!FillsEveryParameter(statement, values.size())) {
    ZIVSetError(error, 1, "Received a value for each of a different number of parameters");
    return nullptr;
  }
  int index = 0;
  for (const ZIVSqliteBinding& value : values) {
    // Pre-increment numbers parameters from 1 in list order. The first failed value ends the
    // binding.
    if (Bind(statement, ++index, value) != SQLITE_OK) {
      store_.setDatabaseError(error, "bind values");
      // Reset so the statement is ready for its next run.
      Finish(statement);
      return nullptr;
    }
  }
  return statement;
}

bool ZIVSqliteStatement::run(std::initializer_list<ZIVSqliteBinding> values, const char* operation,
                             fnd::Error* error) {
  sqlite3_stmt* statement = store_.connection_->boundStatementAt(slot_, sql_, values, error);
  if (!statement) return false;
  return stepBound(operation, error);
}

bool ZIVSqliteStatement::runRecord(const fnd::Dictionary& record, const char* operation,
                                   fnd::Error* error) {
  sqlite3_stmt* statement = store_.connection_->preparedStatementAt(slot_, sql_, error);
  if (!statement) return false;
  // The record's values are bound in the dictionary's iteration order, one per parameter.
  if (!FillsEveryParameter(statement, record.size())) {
    return ZIVSetError(error, 1, "Received a value for each of a different number of parameters");
  }
  // Every value is bound even after one fails, as the store's other binds do.
  bool bound = true;
  int index = 0;
  for (const auto& [key, value] : record) {
    if (Bind(statement, ++index, value) != SQLITE_OK) {
      store_.setDatabaseError(error, "bind values");
      bound = false;
    }
  }
  if (!bound) {
    Finish(statement);
    return false;
  }
  return stepBound(operation, error);
}

bool ZIVSqliteStatement::stepBound(const char* operation, fnd::Error* error) {
  // Looked up by slot again; the callers have already prepared and bound this slot.
  sqlite3_stmt* statement = store_.connection_->preparedStatementAt(slot_, sql_, error);
  // Does nothing when the store keeps no row counts.
  if (countedSign_ != 0) store_.rowCounts_->beginChangeOfLowercase(countedTable_, countedSign_);
  // Any answer other than SQLITE_DONE is a failure, including SQLITE_ROW from a statement that
  // returns rows.
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) store_.setDatabaseError(error, operation);
  Finish(statement);
  // endChange() adds the rows the update hook saw only when the step succeeded and their number
  // equals sqlite3_changes64(); otherwise it drops the table's kept count.
  if (countedSign_ != 0) store_.rowCounts_->endChange(done);
  return done;
}

std::optional<bool> ZIVSqliteStatement::firstRowIntegers(
    std::initializer_list<ZIVSqliteBinding> values, std::span<std::optional<int64_t>> columns,
    const char* operation, fnd::Error* error) {
  // Cleared first, so columns that are not filled read nullopt, on failure as well.
  for (auto& column : columns) column.reset();
  sqlite3_stmt* statement = store_.connection_->boundStatementAt(slot_, sql_, values, error);
  if (!statement) return std::nullopt;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const int count = sqlite3_column_count(statement);
    // Stops at the smaller of the statement's column count and the span's size.
    for (int column = 0; column < count && static_cast<size_t>(column) < columns.size(); ++column) {
      // NULL, real, text and blob columns stay nullopt.
      if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
        columns[static_cast<size_t>(column)] = sqlite3_column_int64(statement, column);
      }
    }
  } else if (rc != SQLITE_DONE) {
    store_.setDatabaseError(error, operation);
  }
  Finish(statement);
  // SQLITE_ROW gives true, SQLITE_DONE false, and anything else nullopt. Only the first row is
  // stepped; the reset discards the rest.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  return rc == SQLITE_ROW;
}

bool ZIVSqliteStatement::visitRows(
    std::initializer_list<ZIVSqliteBinding> values, const char* operation, fnd::Error* error,
    const std::function<bool(size_t, const ZIVSqliteRow&)>& visitor) {
  sqlite3_stmt* statement = store_.connection_->boundStatementAt(slot_, sql_, values, error);
  if (!statement) return false;
  // The column names are read once for the run, the storage classes once for each row.
  ZIVSqliteRowSource source{statement};
  // The row reads through source, whose name and type pointers are filled once the first row
  // arrives.
  const ZIVSqliteRow row(&source);
  size_t rows = 0;
  size_t accepted = 0;
  bool failed = false;
  while (true) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      store_.setDatabaseError(error, operation);
      failed = true;
      break;
    }
    const int count = sqlite3_column_count(statement);
    if (rows == 0) {
      columnNames_.resize(static_cast<size_t>(count));
      for (int column = 0; column < count; ++column) {
        columnNames_[static_cast<size_t>(column)] = sqlite3_column_name(statement, column);
      }
      columnTypes_.resize(static_cast<size_t>(count));
      // Set once per walk: the vectors are not resized again during it, so data() stays valid for
      // every row.
      source.names = columnNames_.data();
      source.types = columnTypes_.data();
    }
    for (int column = 0; column < count; ++column) {
      columnTypes_[static_cast<size_t>(column)] = sqlite3_column_type(statement, column);
    }
    ZIVSqliteConnection::logColumnsLeftOut(statement, source.names, source.types, count);
    // rows counts each visit, and accepted counts the visits answered with true; a false ends the
    // walk without being counted as accepted.
    const bool keep = visitor(rows, row);
    ++rows;
    if (!keep) break;
    ++accepted;
  }
  Finish(statement);
  if (failed) return false;
  // Since a refusal ends the walk, this holds only when the first row was refused. Example: the
  // first visit returns false, giving rows 1 and accepted 0, which logs 34005.
  if (rows > 0 && accepted == 0) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 34005,
                  "Database contains records that were all filtered out", {});
  }
  return true;
}

int64_t ZIVSqliteStatement::changes() const {
  // Answers 0 while there is no connection handle.
  sqlite3* db = store_.connection_->handleForStore();
  return db ? static_cast<int64_t>(sqlite3_changes64(db)) : 0;
}

ZIVSqliteColumnPositions::ZIVSqliteColumnPositions(std::vector<std::string> names)
    : names_(std::move(names)), positions_(names_.size(), -1) {}

void ZIVSqliteColumnPositions::update(const ZIVSqliteRow& row) {
  const int count = row.columnCount();
  // Fast path: the same number of columns with the same names as last seen keeps the positions.
  bool same = valid_ && seen_.size() == static_cast<size_t>(count);
  for (int column = 0; same && column < count; ++column) {
    const char* name = row.name(column);
    same = name != nullptr && seen_[static_cast<size_t>(column)] == name;
  }
  if (same) return;
  valid_ = true;
  // Otherwise every name is looked up again from scratch.
  seen_.assign(static_cast<size_t>(count), std::string());
  std::fill(positions_.begin(), positions_.end(), -1);
  for (int column = 0; column < count; ++column) {
    const char* name = row.name(column);
    if (!name) {
      valid_ = false;  // Looked at again next time.
      continue;
    }
    seen_[static_cast<size_t>(column)] = name;
    for (size_t i = 0; i < names_.size(); ++i) {
      // Example: names {"id", "ts"} against columns (ts, id, payload) give positions {1, 0}; a
      // name that appears twice keeps its later column.
      if (names_[i] == name) positions_[i] = column;
    }
  }
}
