#include "analytics/storage/table_statements.h"

#include <algorithm>

#include "analytics/foundation/errors.h"

ZIVTableStatements::ZIVTableStatements(ZIVSqliteStore& store, const std::string& table,
                                       const std::vector<std::string>& insertColumns)
    : store_(store),
      storeSerial_(store.serial()),
      table_(table),
      // Rowids are distinct integers, so max - min + 1 bounds the row count from above; both ends
      // come from the rowid tree in O(log n), each in a query of its own (SQLite reads an end of
      // the tree only for a lone min() or max(); both in one query scan the table).
      ends_(store.preparedStatement("SELECT (SELECT min(rowid) FROM " + table +
                                    ") AS low, (SELECT max(rowid) FROM " + table + ") AS high")),
      boundary_(store.preparedStatement("SELECT rowid AS boundary FROM " + table +
                                        " ORDER BY rowid ASC LIMIT 1 OFFSET ?")),
      deleteThrough_(
          store.preparedStatement("DELETE FROM " + table + " WHERE rowid <= ?", {table, -1})) {
  if (insertColumns.empty()) return;
  std::string columns;
  std::string placeholders;
  for (const std::string& column : insertColumns) {
    columns += (columns.empty() ? "" : ", ") + column;
    placeholders += placeholders.empty() ? "?" : ", ?";
  }
  insert_ = store.preparedStatement(
      "INSERT OR REPLACE INTO " + table + " (" + columns + ") VALUES (" + placeholders + ");",
      {table, +1});
}

bool ZIVTableStatements::insert(std::initializer_list<ZIVSqliteBinding> values, fnd::Error* error) {
  if (!insert_) return ZIVSetError(error, 1, "Received no columns to insert");
  return insert_->run(values, "execute statement", error);
}

std::optional<int64_t> ZIVTableStatements::trimToNewest(int64_t keep, fnd::Error* error) {
  std::optional<int64_t> ends[2];
  std::optional<bool> read = ends_->firstRowIntegers({}, ends, "query records", error);
  if (!read) return std::nullopt;
  if (!*read || !ends[0] || !ends[1]) return 0;  // An empty table.
  const __int128 bound = static_cast<__int128>(*ends[1]) - *ends[0] + 1;
  if (keep >= 0 && bound <= keep) return 0;
  // Only a bound over `keep` looks further, at the row count the store keeps in memory.
  std::optional<int64_t> rows = store_.trackedRowCountForTableWithName(table_, error);
  if (!rows) return std::nullopt;
  const int64_t excess = *rows - std::max<int64_t>(keep, 0);
  if (excess <= 0) return 0;
  // All but the newest `keep` go: the oldest `excess` rows, up to the last of them, found by
  // walking that many rows from the old end of the rowid tree.
  std::optional<int64_t> boundary[1];
  read = boundary_->firstRowIntegers({ZIVSqliteBinding::Integer(excess - 1)}, boundary,
                                     "query records", error);
  if (!read) return std::nullopt;
  if (!*read) return 0;
  if (!deleteThrough_->run({ZIVSqliteBinding::Integer(boundary[0].value_or(0))},
                           "delete records with condition", error)) {
    return std::nullopt;
  }
  return deleteThrough_->changes();
}
