// The row counts that ZIVSqliteStore::trackedRowCountForTableWithName() keeps in memory.

#include <sqlite3.h>

#include <algorithm>

#include "analytics/storage/sqlite_store.h"
#include "analytics/storage/sqlite_store_internal.h"

namespace {

std::string ToLowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether `text` equals `lowercase` (already in lower case) when ASCII letters are folded.
bool EqualsLowercaseASCII(const std::string& lowercase, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (i >= lowercase.size() || c != lowercase[i]) return false;
  }
  return i == lowercase.size();
}

}  // namespace

void ZIVSqliteRowCounts::installHooks(sqlite3* db) {
  ZIVSqliteConnectionOf(store_).hooksMayBeReplaced_ = false;
  sqlite3_update_hook(db, &ZIVSqliteRowCounts::updateHook, this);
  sqlite3_rollback_hook(db, &ZIVSqliteRowCounts::rollbackHook, this);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &ZIVSqliteRowCounts::traceHook, this);
  totalChangesAtCheck_ = sqlite3_total_changes64(db);
  hookChanges_ = 0;
}

void ZIVSqliteRowCounts::reset() {
  trackedCounts_.clear();
  trackable_.clear();
  countingTable_.clear();
  hookChanges_ = 0;
  totalChangesAtCheck_ = 0;
  dataVersion_ = -1;
  schemaVersion_ = -1;
}

void ZIVSqliteRowCounts::updateHook(void* context, int operation, const char* /*database*/,
                                    const char* table, sqlite3_int64 /*rowid*/) {
  auto* counts = static_cast<ZIVSqliteRowCounts*>(context);
  ++counts->hookChanges_;
  if (counts->trackedCounts_.empty() || !table) return;
  // Few tables are counted: compare names in place rather than build a key for every row.
  auto it =
      std::find_if(counts->trackedCounts_.begin(), counts->trackedCounts_.end(),
                   [&](const auto& entry) { return EqualsLowercaseASCII(entry.first, table); });
  if (it == counts->trackedCounts_.end()) return;
  const int sign = operation == SQLITE_INSERT ? +1 : operation == SQLITE_DELETE ? -1 : 0;
  if (it->first == counts->countingTable_ && sign != 0 && sign == counts->countingSign_) {
    ++counts->countedRows_;
  } else {
    counts->trackedCounts_.erase(it);  // A change the store does not account for.
  }
}

void ZIVSqliteRowCounts::rollbackHook(void* context) {
  static_cast<ZIVSqliteRowCounts*>(context)->dropTrackedCounts();
}

namespace {

// Whether the statement text starts with the keyword ROLLBACK (a whole transaction, or back to a
// savepoint), after blanks and comments.
bool StartsWithRollback(const char* sql) {
  const char* p = sql;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f') ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
      if (*p) p += 2;
    } else {
      break;
    }
  }
  static constexpr char kKeyword[] = "rollback";
  for (size_t i = 0; i + 1 < sizeof kKeyword; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKeyword[i]) return false;
  }
  const char next = p[sizeof kKeyword - 1];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
           (next >= '0' && next <= '9') || next == '_' || next == '$');
}

}  // namespace

int ZIVSqliteRowCounts::traceHook(unsigned type, void* context, void* /*statement*/, void* sql) {
  // A ROLLBACK TO a savepoint undoes changes without calling the rollback hook.
  auto* counts = static_cast<ZIVSqliteRowCounts*>(context);
  if (type == SQLITE_TRACE_STMT && sql && !counts->trackedCounts_.empty() &&
      StartsWithRollback(static_cast<const char*>(sql))) {
    counts->dropTrackedCounts();
  }
  return 0;
}

bool ZIVSqliteRowCounts::checkTrackedCounts(fnd::Error* error) {
  ZIVSqliteConnection& connection = ZIVSqliteConnectionOf(store_);
  // Hooks can only be replaced through the handle: once it was handed out, hooks that someone
  // else set may have missed changes; put them back.
  if (connection.hooksMayBeReplaced_) {
    connection.hooksMayBeReplaced_ = false;
    if (sqlite3_update_hook(connection.db_, &ZIVSqliteRowCounts::updateHook, this) != this ||
        sqlite3_rollback_hook(connection.db_, &ZIVSqliteRowCounts::rollbackHook, this) != this) {
      dropTrackedCounts();
    }
    sqlite3_trace_v2(connection.db_, SQLITE_TRACE_STMT, &ZIVSqliteRowCounts::traceHook, this);
  }
  // Every row change that SQLite counts passes the update hook, except a delete of all rows by
  // the truncate optimisation (and changes to tables without rowid, which nothing here keeps).
  const int64_t total = sqlite3_total_changes64(connection.db_);
  if (total - totalChangesAtCheck_ != hookChanges_) dropTrackedCounts();
  totalChangesAtCheck_ = total;
  hookChanges_ = 0;

  if (!versionsStatement_) {
    versionsStatement_ = store_.preparedStatement(
        "SELECT data_version, schema_version FROM pragma_data_version, pragma_schema_version");
  }
  std::optional<int64_t> versions[2];
  const std::optional<bool> read =
      versionsStatement_->firstRowIntegers({}, versions, "read data version", error);
  if (!read) {
    dropTrackedCounts();
    return false;
  }
  if (!*read || !versions[0] || !versions[1]) {
    store_.setDatabaseError(error, "read data version");
    dropTrackedCounts();
    return false;
  }
  const int64_t dataVersion = *versions[0];
  const int64_t schemaVersion = *versions[1];
  if (dataVersion != dataVersion_) dropTrackedCounts();  // Another connection committed.
  if (schemaVersion != schemaVersion_) {
    dropTrackedCounts();
    trackable_.clear();
  }
  dataVersion_ = dataVersion;
  schemaVersion_ = schemaVersion;
  return true;
}

void ZIVSqliteRowCounts::beginChange(const std::string& table, int sign) {
  if (trackedCounts_.empty()) return;
  beginChangeOfLowercase(ToLowerASCII(table), sign);
}

void ZIVSqliteRowCounts::beginChangeOfLowercase(const std::string& table, int sign) {
  if (trackedCounts_.empty()) return;
  countingTable_ = table;
  countingSign_ = sign;
  countedRows_ = 0;
}

void ZIVSqliteRowCounts::endChange(bool succeeded) {
  if (countingTable_.empty()) return;
  auto it = trackedCounts_.find(countingTable_);
  if (it != trackedCounts_.end()) {
    if (succeeded && countedRows_ == sqlite3_changes64(ZIVSqliteConnectionOf(store_).db_)) {
      it->second += countingSign_ * countedRows_;
    } else {
      trackedCounts_.erase(it);  // A failed statement may have been undone in part.
    }
  }
  countingTable_.clear();
}

std::optional<int64_t> ZIVSqliteRowCounts::count(const std::string& table, fnd::Error* error) {
  if (!checkTrackedCounts(error)) return std::nullopt;
  const std::string key = ToLowerASCII(table);
  if (auto it = trackedCounts_.find(key); it != trackedCounts_.end()) return it->second;
  auto trackable = trackable_.find(key);
  if (trackable == trackable_.end()) {
    // A primary key or a unique index lets INSERT OR REPLACE delete rows without the hook.
    std::optional<fnd::Value> keys = store_.numberForQuery(
        "SELECT (SELECT count(*) FROM pragma_table_info(?) WHERE pk > 0) + "
        "(SELECT count(*) FROM pragma_index_list(?) WHERE \"unique\")",
        {fnd::Value(table), fnd::Value(table)}, error);
    if (!keys) return std::nullopt;
    trackable = trackable_.emplace(key, keys->asInt() == 0).first;
  }
  std::optional<int64_t> count = store_.rowCountForTableWithName(table, error);
  if (count && trackable->second) trackedCounts_[key] = *count;
  return count;
}
