// ZIVTableStatements: the statements that run for every row of one table without keys (the raw
// events, the purchase de-duplication sets): the insert of a fixed list of columns and the trim
// that keeps the newest rows, each prepared once on the store's connection and run with its
// values bound directly. The insert and the trim's delete move the store's kept row count of the
// table, which the trim reads.
//
// The statements belong to the store they were made on (ZIVSqliteStore::serial()); a caller that
// may open another store keeps one set per store and makes a new one when the store changes.
//
// Thread safety: that of its store (one serial queue).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "analytics/storage/sqlite_store.h"
#include "platform/foundation/error.h"

class ZIVTableStatements {
 public:
  // The statements of `table` on `store`; `insertColumns` names the insert's columns in the
  // order its values are given (none: no insert).
  ZIVTableStatements(ZIVSqliteStore& store, const std::string& table,
                     const std::vector<std::string>& insertColumns = {});

  uint64_t storeSerial() const { return storeSerial_; }
  const std::string& table() const { return table_; }

  // Inserts one row, the values in the order of the insert's columns.
  [[nodiscard]] bool insert(std::initializer_list<ZIVSqliteBinding> values,
                            fnd::Error* error = nullptr);
  // Deletes all but the newest `keep` rows (every row for a negative `keep`) and answers the
  // number deleted. Neither the usual answer (nothing to delete) nor that of a full table (delete
  // the oldest row) walks the table.
  std::optional<int64_t> trimToNewest(int64_t keep, fnd::Error* error = nullptr);

 private:
  ZIVSqliteStore& store_;
  const uint64_t storeSerial_;
  const std::string table_;
  ZIVSqliteStatement* insert_ = nullptr;
  ZIVSqliteStatement* ends_;
  ZIVSqliteStatement* boundary_;
  ZIVSqliteStatement* deleteThrough_;
};
