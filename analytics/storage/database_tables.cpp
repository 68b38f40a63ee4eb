// ZIVDatabase: event aggregates, user attributes, audience filters and results, de-duplication
// sets and on-device measurement values.

#include <array>
#include <limits>

#include "analytics/event_model/event.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/storage/database.h"
#include "analytics/storage/database_schema.h"
#include "analytics/storage/storage_log.h"

namespace {

// Each of these names must match a table in ZIVDatabaseTables(). createEventsSnapshotTable() finds
// the events description through ZIVDatabaseTableNamed(kEventsTable) and uses it without checking
// for null.
constexpr const char* kEventsTable = "events";
// The snapshot table is not in the schema list. createEventsSnapshotTable() creates it when needed
// from the events description, so it always has the columns of events.
constexpr const char* kEventsSnapshotTable = "events_snapshot";
constexpr const char* kUserAttributesTable = "user_attributes";
constexpr const char* kEventFiltersTable = "event_filters";
constexpr const char* kPropertyFiltersTable = "property_filters";
constexpr const char* kFilterValuesTable = "audience_filter_values";
constexpr const char* kODMValuesTable = "odm_values";

// The aggregates of the first-open event, which survive a restore from an older snapshot.
constexpr const char* kFirstOpenEventName = "_f";

// compare() looks at no more than the first prefix.size() characters of text. A text shorter than
// the prefix compares unequal: "ra" does not have the prefix "ra_", but "ra_x" does.
bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Names that the engine keeps for itself: internal ones and those with a reserved prefix.
bool IsInternalUserAttributeName(const std::string& name) {
  // Every name that starts with an underscore counts as internal, whatever follows, so "_ltv_a" is
  // internal. userAttributesIncludingInternal(false) leaves these names out.
  return HasPrefix(name, "_") || HasPrefix(name, "zudiroru_") || HasPrefix(name, "rivado_") ||
         HasPrefix(name, "ra_");
}

// A value that is not a number gives the fallback; a column the record lacks arrives here as a
// null value. A number is cast to int32_t, so a stored value outside the int32 range does not keep
// its value.
int32_t Int32Value(const fnd::Value& value, int32_t fallback = 0) {
  return value.isNumber() ? static_cast<int32_t>(value.asInt()) : fallback;
}

// Reads a column by name. A missing or non-numeric column gives the fallback, which is 0 unless
// the caller passes another.
int32_t Int32Column(const fnd::Dictionary& row, const char* column, int32_t fallback = 0) {
  return Int32Value(row.get(column), fallback);
}

// A column that is not a blob (NULL, text or number) reads as empty Data. So a NULL
// previous_results comes back the same as one that was never set.
fnd::Data DataColumn(const fnd::Dictionary& row, const char* column) {
  const fnd::Value value = row.get(column);
  return value.isData() ? *value.data() : fnd::Data();
}

// The columns of an aggregates row that are read, in the order of kAggregateColumns.
enum AggregateColumn : size_t {
  kAggregateName,
  kAggregateLifetimeCount,
  kAggregateCurrentBundleCount,
  kAggregateCurrentSessionCount,
  kAggregateLastFireTimestamp,
  kAggregateLastBundledTimestamp,
  kAggregateLastSampledComplexEventID,
  kAggregateLastSamplingRate,
  kAggregateLastExemptFromSampling,
  kAggregateLastBundledDay,
  // The count stays last. It sizes kAggregateColumns and every ColumnValues row, so a new column
  // goes before it, at the same index as its name in kAggregateColumns.
  kAggregateColumnCount
};
// ReadStatements copies these names into eventAggregatesColumns. Their order therefore decides
// which array slot ReadColumns() fills with each result column.
constexpr const char* kAggregateColumns[kAggregateColumnCount] = {"name",
                                                                  "lifetime_count",
                                                                  "current_bundle_count",
                                                                  "current_session_count",
                                                                  "last_fire_timestamp",
                                                                  "last_bundled_timestamp",
                                                                  "last_sampled_complex_event_id",
                                                                  "last_sampling_rate",
                                                                  "last_exempt_from_sampling",
                                                                  "last_bundled_day"};

// One row -> aggregates; `column(c)` is the value of column c as a record of the row holds it
// (null when the record has none). Null when the row makes no aggregates.
template <typename Column>
std::shared_ptr<ZIVEventAggregates> AggregatesFrom(const Column& column) {
  // A row whose name is not text, for example NULL, makes no aggregates and gives null.
  const fnd::Value& name = column(kAggregateName);
  if (!name.isString()) return nullptr;
  // initWithName() can refuse the values and return null. RebuiltAggregates() relies on this: it
  // resets negative counts and tries again.
  auto aggregates =
      ZIVEventAggregates::initWithName(name.asString(), Int32Value(column(kAggregateLifetimeCount)),
                                       Int32Value(column(kAggregateCurrentBundleCount)),
                                       Int32Value(column(kAggregateCurrentSessionCount)),
                                       column(kAggregateLastFireTimestamp).asDouble(0));
  if (!aggregates) return nullptr;
  // last_bundled_timestamp is an add-on column, so a row from a file created before it existed
  // reads 0 here.
  aggregates->setLastBundledTimestamp(column(kAggregateLastBundledTimestamp).asDouble(0));
  const fnd::Value& complexID = column(kAggregateLastSampledComplexEventID);
  // A NULL or non-numeric id leaves the aggregates without one. RowFromAggregates() writes an
  // explicit null in that case, so an unset id survives a round trip.
  if (complexID.isNumber()) aggregates->setLastSampledComplexEventID(complexID.asInt());
  // A rate of 0 means "never sampled" to no reader; an older row without one has the start rate.
  const int32_t rate = Int32Value(column(kAggregateLastSamplingRate), 1);
  // Worked cases: a stored 0 or -3 becomes 1, a NULL column falls back to 1, and a stored 10 stays
  // 10.
  aggregates->setLastSamplingRate(rate > 0 ? rate : 1);
  // Any nonzero stored value counts as exempt. A missing column reads 0, which means not exempt.
  aggregates->setLastExemptFromSampling(Int32Value(column(kAggregateLastExemptFromSampling)) != 0);
  aggregates->setLastBundledDay(Int32Value(column(kAggregateLastBundledDay)));
  return aggregates;
}

// Copies the named columns out of a dictionary record into a fixed array. This lets the record
// path and the ReadColumns() path share one converter that reads columns by position.
std::shared_ptr<ZIVEventAggregates> AggregatesFromRow(const fnd::Dictionary& row) {
  std::array<fnd::Value, kAggregateColumnCount> values;
  // row.get() of a column the record lacks gives the null value, which every reader in
  // AggregatesFrom() treats as its fallback.
  for (size_t c = 0; c < kAggregateColumnCount; ++c) values[c] = row.get(kAggregateColumns[c]);
  return AggregatesFrom([&](size_t c) -> const fnd::Value& { return values[c]; });
}

// The columns of a user attribute row that are read, in the order of kUserAttributeColumns.
enum UserAttributeColumn : size_t {
  kUserAttributeName,
  kUserAttributeValue,
  kUserAttributeOrigin,
  kUserAttributeSetTimestamp,
  // The count stays last and sizes kUserAttributeColumns and the ColumnValues rows, as
  // kAggregateColumnCount does for aggregates.
  kUserAttributeColumnCount
};
// These names are copied into both userAttributeByNameColumns and allUserAttributesColumns, in
// this order.
constexpr const char* kUserAttributeColumns[kUserAttributeColumnCount] = {"name", "value", "origin",
                                                                          "set_timestamp"};

// One row -> a user attribute, as AggregatesFrom() reads its columns. Null when the row makes
// none.
template <typename Column>
std::shared_ptr<ZIVUserAttribute> UserAttributeFrom(const Column& column) {
  // Both values are read before the name check, but a row with a non-text name gives null either
  // way.
  const fnd::Value& name = column(kUserAttributeName);
  const fnd::Value& stored = column(kUserAttributeValue);
  if (!name.isString()) return nullptr;
  ZIVValuePtr value;
  // The stored type picks the value type: text gives a string, an integer gives int64, and a real
  // gives a double. Text is tested first.
  if (stored.isString()) {
    value = ZIVValue::initWithString(stored.asString());
  } else if (stored.isInt()) {
    value = ZIVValue::initWithInt64(stored.asInt());
  } else if (stored.isDouble()) {
    value = ZIVValue::initWithDouble(stored.asDouble());
  } else {
    // A BLOB or NULL value makes no attribute, and so does a row without the column.
    return nullptr;
  }
  const fnd::Value& origin = column(kUserAttributeOrigin);
  // origin is an add-on column, so rows in files made before it have NULL here. Such rows read as
  // an empty origin, which updateUserAttribute() would refuse on a later write.
  return ZIVUserAttribute::initWithOrigin(origin.isString() ? origin.asString() : std::string(),
                                          name.asString(), value,
                                          column(kUserAttributeSetTimestamp).asDouble(0));
}

// The named columns of one row, each as a record of the row holds it (null when it has none).
template <size_t N>
using ColumnValues = std::array<fnd::Value, N>;

// Runs a prepared read and keeps, of every row in order, the columns at `positions` as
// recordsForQuery() would put them into the row's record. The rows are converted only after the
// walk, as the general path converts its records, so that log lines come in the same order.
template <size_t N>
std::optional<std::vector<ColumnValues<N>>> ReadColumns(
    ZIVSqliteStatement& statement, ZIVSqliteColumnPositions& positions,
    std::initializer_list<ZIVSqliteBinding> values, fnd::Error* error) {
  // Every row gets a slot, even one none of whose columns are found; its entries then stay null
  // and the converter rejects it.
  std::vector<ColumnValues<N>> rows;
  const bool read = statement.visitRows(
      values, "query records", error, [&](size_t index, const ZIVSqliteRow& row) {
        // All rows of one run share the statement's result layout, so positions are looked up by
        // name only on the first row. A negative position means the result has no column of that
        // name.
        if (index == 0) positions.update(row);
        ColumnValues<N>& out = rows.emplace_back();
        for (size_t c = 0; c < N; ++c) {
          const int position = positions[c];
          // A missing column leaves the slot as the default value, which the converters read as
          // absent.
          if (position < 0) continue;
          // If row.value() gives nothing for a position, the slot stays null, as it does for a
          // record without the column.
          if (std::optional<fnd::Value> value = row.value(position)) out[c] = std::move(*value);
        }
        // Returning true keeps the walk going, so every row is read.
        return true;
      });
  // visitRows() has filled *error in this case. No partial list is returned.
  if (!read) return std::nullopt;
  return rows;
}

// Writes every column that AggregatesFrom() reads except the name's own handling. Booleans are
// stored as 0 or 1 so that AggregatesFrom()'s nonzero test reads them back.
fnd::Dictionary RowFromAggregates(const ZIVEventAggregates& aggregates) {
  fnd::Dictionary row;
  row.set("name", aggregates.name());
  row.set("lifetime_count", aggregates.lifetimeCount());
  row.set("current_bundle_count", aggregates.currentBundleCount());
  row.set("current_session_count", aggregates.currentSessionCount());
  row.set("last_fire_timestamp", aggregates.lastFireTimestamp());
  row.set("last_bundled_timestamp", aggregates.lastBundledTimestamp());
  row.set("last_sampling_rate", aggregates.lastSamplingRate());
  row.set("last_exempt_from_sampling", aggregates.lastExemptFromSampling() ? 1 : 0);
  row.set("last_bundled_day", aggregates.lastBundledDay());
  if (aggregates.lastSampledComplexEventID()) {
    row.set("last_sampled_complex_event_id",
            fnd::Value::Int64(*aggregates.lastSampledComplexEventID()));
  } else {
    // The explicit null keeps the column in the row when no complex event was sampled, and
    // AggregatesFrom() reads it back as unset.
    row.set("last_sampled_complex_event_id", nullptr);
  }
  return row;
}

// "?,?,?" for `count` parameters.
std::string Placeholders(size_t count) {
  // For example, 3 gives "?,?,?" and 0 gives an empty string. deleteFilterResults() refuses an
  // empty list before it calls this.
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

}  // namespace

// ---- Event aggregates.

std::optional<std::vector<std::shared_ptr<ZIVEventAggregates>>> ZIVDatabase::allEventAggregates(
    fnd::Error* error) {
  // Rows come in rowid order. A row that makes no aggregates is skipped silently here, whereas
  // eventAggregatesWithName() rebuilds such a row.
  auto rows = rowsForQuery("SELECT rowid, * FROM events ORDER BY rowid", {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVEventAggregates>> result;
  for (const Row& row : *rows) {
    if (auto aggregates = AggregatesFromRow(row)) result.push_back(std::move(aggregates));
  }
  return result;
}

namespace {

// The aggregates of a stored row that makes none (see AggregatesFrom()), written back. A count
// that is not a count (negative, or wrapped past the int32 range) would refuse every later event
// of the name at its write: it starts again from zero, and the rest of the row is kept. Null, with
// *error, when the row cannot be rebuilt (a name that is not an event name) or not written.
std::shared_ptr<ZIVEventAggregates> RebuiltAggregates(
    ZIVDatabase& database, const ColumnValues<kAggregateColumnCount>& row, fnd::Error* error) {
  // Works on a copy, so the caller's row stays as it was read.
  ColumnValues<kAggregateColumnCount> repaired = row;
  for (size_t c :
       {kAggregateLifetimeCount, kAggregateCurrentBundleCount, kAggregateCurrentSessionCount}) {
    // Only counts that Int32Value() reads as negative are reset. That covers a stored -5 and a
    // stored value past the int32 range that the cast turns negative. A non-numeric count already
    // reads as 0 and is left alone.
    if (Int32Value(repaired[c]) < 0) repaired[c] = fnd::Value::Int64(0);
  }
  // This is the second attempt. If it still gives null, either the name is not text or
  // initWithName() refuses the row for another reason.
  auto aggregates = AggregatesFrom([&](size_t c) -> const fnd::Value& { return repaired[c]; });
  if (!aggregates) {
    ZIVSetError(error, 1, "Failed to initialize data types from dictionaries");
    return nullptr;
  }
  // The repaired row is written back, so the next read of the name finds usable counts. If the
  // write fails, the result is null, with the store's error.
  if (!database.updateEventAggregates(*aggregates, error)) return nullptr;
  // The warning is logged only after the write has succeeded.
  ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12064,
                "Event counts that could not be used were rebuilt. Name",
                {fnd::Value(aggregates->name())});
  return aggregates;
}

}  // namespace

std::shared_ptr<ZIVEventAggregates> ZIVDatabase::eventAggregatesWithName(const std::string& name,
                                                                         fnd::Error* error) {
  // The first row's aggregates; a row that makes none is rebuilt (RebuiltAggregates()).
  ReadStatements* reads = readStatements("Query records", error);
  if (!reads) return nullptr;
  // Uses the cached prepared statement with the name bound as text. The positions object keeps the
  // column lookup between calls.
  auto rows = ReadColumns<kAggregateColumnCount>(*reads->eventAggregatesByName,
                                                 reads->eventAggregatesColumns,
                                                 {ZIVSqliteBinding::Text(name)}, error);
  if (!rows) return nullptr;
  // name is the primary key of events, so at most one row is expected. Every row is still
  // converted, and a row that cannot be rebuilt fails the whole call.
  std::shared_ptr<ZIVEventAggregates> first;
  for (const auto& row : *rows) {
    auto aggregates = AggregatesFrom([&](size_t c) -> const fnd::Value& { return row[c]; });
    if (!aggregates) aggregates = RebuiltAggregates(*this, row, error);
    if (!aggregates) return nullptr;
    if (!first) first = std::move(aggregates);
  }
  // When no row matches, the result is null and *error is left untouched.
  // restoreFromEventsSnapshotTable() tells absence from failure by looking at the error code.
  return first;
}

std::shared_ptr<ZIVEventAggregates> ZIVDatabase::eventAggregatesSnapshotWithName(
    const std::string& name, fnd::Error* error) {
  // Reads the snapshot through the general record path, so a snapshot row that makes no aggregates
  // is not rebuilt here.
  auto items = dataTypesFromTableWithName<ZIVEventAggregates>(
      kEventsSnapshotTable, "name", fnd::Value(name), error, AggregatesFromRow);
  // A failed read and a missing row both give null; only *error tells them apart.
  if (!items || items->empty()) return nullptr;
  return items->front();
}

bool ZIVDatabase::updateEventAggregates(const ZIVEventAggregates& aggregates, fnd::Error* error) {
  // The row is keyed by name, so a second update of the same event replaces its row instead of
  // adding a new one.
  return upsertDataType(RowFromAggregates(aggregates), kEventsTable, "name",
                        fnd::Value(aggregates.name()), -1, error);
}

// Sets current_session_count to 0 on every row and leaves the lifetime and bundle counts
// unchanged.
bool ZIVDatabase::clearCurrentSessionCounts(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update record failed. Database not open.");
  return sqliteStore_->updateAllRecordsInTableWithName(kEventsTable, "current_session_count",
                                                       fnd::Value(0), error);
}

// Only the live events table is emptied; a snapshot, if there is one, stays.
bool ZIVDatabase::deleteAllEventAggregates(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete all records failed. Database not open.");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kEventsTable, error);
}

bool ZIVDatabase::deleteAllEventAggregatesInSnapshot(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete all records failed. Database not open.");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, error);
}

std::optional<int64_t> ZIVDatabase::publicEventCount(fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  auto count = sqliteStore_->numberForQuery(
      "SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
  if (!count) return std::nullopt;
  return count->asInt();
}

bool ZIVDatabase::createEventsSnapshotTable(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Ensure table failed. Database not open.");
  // The snapshot is given the same elementary, add-on and modify columns as events, so that the
  // copies in both directions find their shared columns.
  const ZIVDatabaseTableDescription* events = ZIVDatabaseTableNamed(kEventsTable);
  // The drop, the creation and the copy run inside one savepoint, so that they stand or fall
  // together.
  return sqliteStore_->performSavepointWithError(error, [&]() {
    // Dropping first makes sure a snapshot left by an earlier call is replaced, not added to.
    if (!sqliteStore_->executeSQL(std::string("DROP TABLE IF EXISTS ") + kEventsSnapshotTable,
                                  error)) {
      return false;
    }
    // The ensure error is kept in a local first so it can be logged with its context before it is
    // passed to the caller.
    fnd::Error ensureError;
    if (!sqliteStore_->ensureTableWithName(kEventsSnapshotTable, events->elementary, events->addOn,
                                           events->modify, &ensureError)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12058, "Failed to ensure event snapshot table",
                    {ZIVErrorContext(ensureError)});
      return fnd::SetError(error, ensureError);
    }
    // Only the columns both tables have are copied, so events columns the snapshot lacks are not
    // carried over.
    return sqliteStore_->copySharedColumnsFromTable(kEventsTable, kEventsSnapshotTable, error);
  });
}

bool ZIVDatabase::restoreFromEventsSnapshotTable(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Table exists failed. Database not open.");
  // When the table is missing, or (below) has no rows, there is nothing to restore. The call
  // reports success and leaves events untouched.
  std::optional<bool> exists = sqliteStore_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  if (!*exists) return true;
  std::optional<int64_t> count =
      sqliteStore_->rowCountForTableWithName(kEventsSnapshotTable, error);
  if (!count) return false;
  if (*count == 0) return true;
  return sqliteStore_->performSavepointWithError(error, [&]() {
    fnd::Error lookupError;
    // The live first-open aggregates are read before events is replaced, because the copy below
    // overwrites them.
    std::shared_ptr<ZIVEventAggregates> currentFirstOpen =
        eventAggregatesWithName(kFirstOpenEventName, &lookupError);
    // Null with error code 0 means the event has no row, which is not a failure.
    if (!currentFirstOpen && lookupError.code() != 0) return fnd::SetError(error, lookupError);
    // This reuses lookupError, which can only still have code 0 at this point.
    std::shared_ptr<ZIVEventAggregates> snapshotFirstOpen =
        eventAggregatesSnapshotWithName(kFirstOpenEventName, &lookupError);
    if (!snapshotFirstOpen && lookupError.code() != 0) return fnd::SetError(error, lookupError);

    // events is emptied and then refilled from the snapshot's shared columns, so every aggregate
    // goes back to its snapshot value.
    if (!sqliteStore_->deleteAllRecordsFromTableWithName(kEventsTable, error) ||
        !sqliteStore_->copySharedColumnsFromTable(kEventsSnapshotTable, kEventsTable, error)) {
      return false;
    }
    // A first open counted after the snapshot was taken must not be counted again.
    if (currentFirstOpen && (!snapshotFirstOpen || snapshotFirstOpen->lifetimeCount() == 0) &&
        !updateEventAggregates(*currentFirstOpen, error)) {
      return false;
    }
    // The snapshot rows are deleted but the table stays. A later call finds zero rows and returns
    // at once.
    return sqliteStore_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, error);
  });
}

// ---- User attributes.

std::shared_ptr<ZIVUserAttribute> ZIVDatabase::userAttributeFromRow(const Row& row) {
  // Copies the named columns from the record into an array, as AggregatesFromRow() does, so the
  // record path and the ReadColumns() path share UserAttributeFrom().
  std::array<fnd::Value, kUserAttributeColumnCount> values;
  for (size_t c = 0; c < kUserAttributeColumnCount; ++c) {
    values[c] = row.get(kUserAttributeColumns[c]);
  }
  return UserAttributeFrom([&](size_t c) -> const fnd::Value& { return values[c]; });
}

std::shared_ptr<ZIVUserAttribute> ZIVDatabase::userAttributeWithName(const std::string& name,
                                                                     fnd::Error* error) {
  // What dataTypesFromTableWithName() answers for the name: the first row's attribute, and a
  // failure when any row makes none.
  ReadStatements* reads = readStatements("Query records", error);
  if (!reads) return nullptr;
  // The prepared statement is bound to the name. The schema makes name the primary key, so at most
  // one row is expected.
  auto rows = ReadColumns<kUserAttributeColumnCount>(*reads->userAttributeByName,
                                                     reads->userAttributeByNameColumns,
                                                     {ZIVSqliteBinding::Text(name)}, error);
  if (!rows) return nullptr;
  std::shared_ptr<ZIVUserAttribute> first;
  for (const auto& row : *rows) {
    auto attribute = UserAttributeFrom([&](size_t c) -> const fnd::Value& { return row[c]; });
    // Unlike allLifetimeValueUserAttributes(), a row that makes no attribute fails the whole call
    // here with code 1, rather than being skipped.
    if (!attribute) {
      ZIVSetError(error, 1, "Failed to initialize data types from dictionaries");
      return nullptr;
    }
    if (!first) first = std::move(attribute);
  }
  // Null with *error untouched means no attribute of this name is stored.
  return first;
}

std::optional<bool> ZIVDatabase::containsUserAttributeWithName(const std::string& name,
                                                               fnd::Error* error) {
  // An empty name is refused before the database is touched.
  if (name.empty()) {
    ZIVSetError(error, 1, "Received empty user property name");
    return std::nullopt;
  }
  ReadStatements* reads = readStatements("Query numeric result", error);
  if (!reads) return std::nullopt;
  // A one-element array, because the query has one result column and firstRowIntegers() fills one
  // entry per column.
  std::optional<int64_t> exists[1];
  std::optional<bool> found = reads->containsUserAttribute->firstRowIntegers(
      {ZIVSqliteBinding::Text(name)}, exists, "query numeric result", error);
  if (!found) return std::nullopt;
  // EXISTS answers one row with 0 or 1; anything else fails as numberForQuery() fails it.
  if (!*found) {
    // found is false when no row came back. The store's current database error is reported in that
    // case.
    sqliteStore_->setDatabaseError(error, "query numeric result");
    return std::nullopt;
  }
  // The column was not an integer, for example NULL.
  if (!exists[0]) {
    ZIVSetError(error, 1, "Found result that was not numeric");
    return std::nullopt;
  }
  // For example, a result of 1 gives true and 0 gives false.
  return *exists[0] != 0;
}

std::optional<int64_t> ZIVDatabase::userAttributeCountForOrigin(const std::string& origin,
                                                                fnd::Error* error) {
  // An empty origin is refused before the open check, so it gives code 1 even when the database is
  // closed.
  if (origin.empty()) {
    ZIVSetError(error, 1, "Received empty user property origin");
    return std::nullopt;
  }
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  // The origin is bound as a parameter rather than written into the SQL text.
  auto count = sqliteStore_->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?",
                                            {fnd::Value(origin)}, error);
  if (!count) return std::nullopt;
  return count->asInt();
}

std::optional<int64_t> ZIVDatabase::publicUserAttributeCount(fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  auto count = sqliteStore_->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
  if (!count) return std::nullopt;
  return count->asInt();
}

std::optional<std::vector<std::shared_ptr<ZIVUserAttribute>>>
ZIVDatabase::allLifetimeValueUserAttributes(fnd::Error* error) {
  // '!_ltv!_%' matches names that begin with the literal text "_ltv_". The rows come newest first
  // by set_timestamp, and rows that make no attribute are skipped.
  auto rows = rowsForQuery(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp "
      "DESC",
      {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVUserAttribute>> result;
  for (const Row& row : *rows) {
    if (auto attribute = userAttributeFromRow(row)) result.push_back(std::move(attribute));
  }
  return result;
}

std::optional<std::vector<std::shared_ptr<ZIVUserAttribute>>>
ZIVDatabase::userAttributesIncludingInternal(bool includingInternal, fnd::Error* error) {
  // What allDataTypesFromTableWithName() answers: the rows in rowid order, those that make no
  // attribute left out.
  ReadStatements* reads = readStatements("Query records", error);
  if (!reads) return std::nullopt;
  // The prepared statement has ZIVDatabaseAllUserAttributeMaxCount as its LIMIT, so at most that
  // many rows come back, lowest rowid first.
  auto rows = ReadColumns<kUserAttributeColumnCount>(*reads->allUserAttributes,
                                                     reads->allUserAttributesColumns, {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVUserAttribute>> result;
  // The row count is an upper bound on the result, since rows can only be dropped below.
  result.reserve(rows->size());
  for (const auto& row : *rows) {
    auto attribute = UserAttributeFrom([&](size_t c) -> const fnd::Value& { return row[c]; });
    if (!attribute) continue;
    // Internal names are filtered out after the query. They therefore still take places within the
    // LIMIT, and fewer public attributes than the limit may come back.
    if (!includingInternal && IsInternalUserAttributeName(attribute->name())) continue;
    result.push_back(std::move(attribute));
  }
  return result;
}

bool ZIVDatabase::updateUserAttribute(const std::shared_ptr<ZIVUserAttribute>& attribute,
                                      fnd::Error* error) {
  // The inputs are checked in this order: null attribute, empty origin, empty name, missing or
  // array value, empty string value. The first check that fails gives code 1 and nothing is
  // written.
  if (!attribute) return ZIVSetError(error, 1, "Received nil user property");
  if (attribute->origin().empty()) {
    return ZIVSetError(error, 1, "Received empty origin for user property");
  }
  if (attribute->name().empty())
    return ZIVSetError(error, 1, "Received empty name for user property");
  const ZIVValuePtr& value = attribute->value();
  // Only scalar values can be stored, because UserAttributeFrom() reads back only text, integer
  // and real columns.
  if (!value || value->isArray()) {
    return ZIVSetError(error, 1, "Received unsupported value for user property");
  }
  if (value->isString() && value->stringValue()->empty()) {
    return ZIVSetError(error, 1, "Received empty string value for user property");
  }
  Row row;
  row.set("origin", attribute->origin());
  row.set("name", attribute->name());
  // The value is stored in its own type, which decides which branch UserAttributeFrom() takes when
  // it reads it back.
  row.set("value", value->object());
  row.set("set_timestamp", attribute->lastSetTimestamp());
  // The row is keyed by name, so setting an attribute again replaces its row. The limit passed is
  // the same one as the LIMIT of the allUserAttributes statement.
  return upsertDataType(row, kUserAttributesTable, "name", fnd::Value(attribute->name()),
                        ZIVDatabaseAllUserAttributeMaxCount, error);
}

bool ZIVDatabase::deleteUserAttributeWithName(const std::string& name, fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete record failed. Database not open.");
  return sqliteStore_->deleteRecordFromTableWithName(kUserAttributesTable, "name", fnd::Value(name),
                                                     error);
}

// ---- Audience filters and results.

bool ZIVDatabase::updateEventFilters(const std::vector<ZIVEventFilter>& filters,
                                     fnd::Error* error) {
  // An empty list is refused before the savepoint is opened.
  if (filters.empty()) return ZIVSetError(error, 1, "Received empty event filters");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  // All filters are written inside one savepoint, so an invalid filter partway through fails the
  // call for the whole list.
  return sqliteStore_->performSavepointWithError(error, [&]() {
    for (const ZIVEventFilter& filter : filters) {
      // For example, a filter that has an event name but empty data is refused.
      if (filter.eventName.empty() || filter.data.empty()) {
        return ZIVSetError(error, 1, "Received invalid event filter");
      }
      Row row;
      row.set("audience_id", filter.audienceID);
      row.set("filter_id", filter.filterID);
      row.set("event_name", filter.eventName);
      row.set("data", fnd::Value(filter.data));
      // The flag is stored as 0 or 1 so that the session_scoped = 1 test in
      // allSessionScopedFilters() finds it.
      row.set("session_scoped", filter.sessionScoped ? 1 : 0);
      // The schema gives this table the primary key (audience_id, filter_id), so sending a filter
      // with the same IDs again replaces its row.
      if (!sqliteStore_->upsertRecord(row, kEventFiltersTable, error)) return false;
    }
    return true;
  });
}

bool ZIVDatabase::updatePropertyFilters(const std::vector<ZIVPropertyFilter>& filters,
                                        fnd::Error* error) {
  if (filters.empty()) return ZIVSetError(error, 1, "Received empty property filters");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  return sqliteStore_->performSavepointWithError(error, [&]() {
    for (const ZIVPropertyFilter& filter : filters) {
      if (filter.propertyName.empty() || filter.data.empty()) {
        return ZIVSetError(error, 1, "Received invalid property filter");
      }
      Row row;
      row.set("audience_id", filter.audienceID);
      row.set("filter_id", filter.filterID);
      row.set("property_name", filter.propertyName);
      row.set("data", fnd::Value(filter.data));
      row.set("session_scoped", filter.sessionScoped ? 1 : 0);
      // Property filters share the (audience_id, filter_id) primary key layout with event filters.
      if (!sqliteStore_->upsertRecord(row, kPropertyFiltersTable, error)) return false;
    }
    return true;
  });
}

namespace {

template <typename Filter>
std::string FilterKeyCondition(const std::vector<Filter>& filters) {
  // Example: filters (3,1) and (3,2) give "(audience_id=3 AND filter_id=1) OR (audience_id=3 AND
  // filter_id=2)". The IDs are integers written with to_string, so no binding is needed. An empty
  // list gives an empty string; the callers refuse empty lists first.
  std::string condition;
  for (const Filter& filter : filters) {
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter.audienceID) +
                 " AND filter_id=" + std::to_string(filter.filterID) + ")";
  }
  return condition;
}

}  // namespace

bool ZIVDatabase::deleteEventFilters(const std::vector<ZIVEventFilter>& filters,
                                     fnd::Error* error) {
  if (filters.empty()) return ZIVSetError(error, 1, "Received empty event filters");
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  // The call returns an optional, and only whether it holds a value is used; the result itself is
  // dropped.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kEventFiltersTable, FilterKeyCondition(filters), {}, error)
      .has_value();
}

bool ZIVDatabase::deletePropertyFilters(const std::vector<ZIVPropertyFilter>& filters,
                                        fnd::Error* error) {
  if (filters.empty()) return ZIVSetError(error, 1, "Received empty property filters");
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kPropertyFiltersTable, FilterKeyCondition(filters), {},
                                       error)
      .has_value();
}

bool ZIVDatabase::deleteAllEventFilters(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete all records failed. Database not open.");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kEventFiltersTable, error);
}

bool ZIVDatabase::deleteAllPropertyFilters(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete all records failed. Database not open.");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kPropertyFiltersTable, error);
}

namespace {

// Whether a stored filter row's IDs are those a served audience may hold: integers, the audience
// ID not negative, the filter ID within [0, ZIVDatabaseFilterIDLimit).
bool HasServedFilterIDs(const fnd::Dictionary& row) {
  // Worked cases: audience 5 with filter 0 passes. Audience -1 fails, and so does audience
  // 2147483648. A filter ID equal to ZIVDatabaseFilterIDLimit fails. An ID stored as a real number
  // fails the isInt() test.
  const fnd::Value audienceID = row.get("audience_id");
  const fnd::Value filterID = row.get("filter_id");
  return audienceID.isInt() && filterID.isInt() && audienceID.asInt() >= 0 &&
         audienceID.asInt() <= std::numeric_limits<int32_t>::max() && filterID.asInt() >= 0 &&
         filterID.asInt() < ZIVDatabaseFilterIDLimit;
}

}  // namespace

template <typename Filter>
std::optional<std::vector<Filter>> ZIVDatabase::filtersOfName(
    const char* table, const char* column, const std::string& name, fnd::Error* error,
    const std::function<std::optional<Filter>(const Row&)>& filterFromRow) {
  // table and column are put into the SQL text, so only the constant names from the two callers
  // below belong there. The name is bound as a parameter. rowid is selected so that a bad row can
  // be deleted.
  auto rows =
      rowsForQuery(std::string("SELECT rowid, * FROM ") + table + " WHERE " + column + " = ?",
                   {fnd::Value(name)}, error);
  if (!rows) return std::nullopt;
  std::vector<Filter> result;
  for (const Row& row : *rows) {
    // The IDs are checked before decoding, so a row with an out-of-range ID is never handed to
    // filterFromRow.
    const bool servable = HasServedFilterIDs(row);
    if (servable) {
      if (std::optional<Filter> filter = filterFromRow(row)) {
        result.push_back(std::move(*filter));
        continue;
      }
    }
    // A server configuration that could not be read, or a row damaged on disk: it is never read
    // again, and the other filters still count.
    if (!sqliteStore_) {
      ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
      return std::nullopt;
    }
    // The row is deleted by its rowid. If the delete fails, the read ends with no result, even
    // though earlier filters had been read.
    if (!sqliteStore_->deleteRecordsFromTableWithName(table, "rowid = ?", {row.get("rowid")},
                                                      error)) {
      return std::nullopt;
    }
    // The IDs as the row holds them: one out of range is the reason the row goes.
    const fnd::Array context = {fnd::Value(table), row.get("audience_id"), row.get("filter_id")};
    // Two log codes tell the cases apart: the row's data could not be decoded, or its IDs were out
    // of range.
    if (servable) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12065,
                    "Audience filter that cannot be decoded deleted. Table, audience ID, filter ID",
                    context);
    } else {
      ZIVStorageLog(
          ZIVLogLevel::kMonitoredError, 12068,
          "Audience filter with an ID out of range deleted. Table, audience ID, filter ID",
          context);
    }
  }
  return result;
}

std::optional<std::vector<ZIVEventFilter>> ZIVDatabase::eventFiltersForEventName(
    const std::string& eventName, fnd::Error* error) {
  // An empty name is refused before any query runs.
  if (eventName.empty()) {
    ZIVSetError(error, 1, "Received empty event name for event filters");
    return std::nullopt;
  }
  return filtersOfName<ZIVEventFilter>(
      kEventFiltersTable, "event_name", eventName, error,
      [](const Row& row) -> std::optional<ZIVEventFilter> {
        ZIVEventFilter filter;
        // filtersOfName() has already checked that both IDs fit int32, so the conversion keeps
        // their values.
        filter.audienceID = Int32Column(row, "audience_id");
        filter.filterID = Int32Column(row, "filter_id");
        filter.eventName = row.get("event_name").asString();
        filter.data = DataColumn(row, "data");
        // The flags are decoded from the data blob. If decoding fails, the result is nullopt, and
        // filtersOfName() then deletes the row.
        if (!ZIVEventFilterFlagsFromData(filter.data, &filter.sessionScoped, &filter.dynamic,
                                         &filter.sequence)) {
          return std::nullopt;
        }
        return filter;
      });
}

std::optional<std::vector<ZIVPropertyFilter>> ZIVDatabase::propertyFiltersForPropertyName(
    const std::string& propertyName, fnd::Error* error) {
  if (propertyName.empty()) {
    ZIVSetError(error, 1, "Received empty property name for property filters");
    return std::nullopt;
  }
  return filtersOfName<ZIVPropertyFilter>(
      kPropertyFiltersTable, "property_name", propertyName, error,
      [](const Row& row) -> std::optional<ZIVPropertyFilter> {
        ZIVPropertyFilter filter;
        // Decoding works as in eventFiltersForEventName(), with the property flags decoder.
        filter.audienceID = Int32Column(row, "audience_id");
        filter.filterID = Int32Column(row, "filter_id");
        filter.propertyName = row.get("property_name").asString();
        filter.data = DataColumn(row, "data");
        if (!ZIVPropertyFilterFlagsFromData(filter.data, &filter.sessionScoped, &filter.dynamic,
                                            &filter.sequence)) {
          return std::nullopt;
        }
        return filter;
      });
}

std::optional<std::set<int32_t>> ZIVDatabase::allAudienceIDs(fnd::Error* error) {
  // UNION drops duplicates, and the std::set keeps the IDs sorted and unique in any case.
  auto rows = rowsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {},
      error);
  if (!rows) return std::nullopt;
  std::set<int32_t> ids;
  for (const Row& row : *rows) {
    // A negative or wider audience ID is no audience's: its rows are deleted when next read.
    const fnd::Value id = row.get("audience_id");
    // Rows skipped here are the ones filtersOfName() deletes when their name is next read.
    if (!id.isInt() || id.asInt() < 0 || id.asInt() > std::numeric_limits<int32_t>::max()) {
      continue;
    }
    ids.insert(static_cast<int32_t>(id.asInt()));
  }
  return ids;
}

std::optional<std::map<int32_t, std::set<int32_t>>> ZIVDatabase::allSessionScopedFilters(
    fnd::Error* error) {
  // Only rows with session_scoped = 1 are selected; rows where the add-on column is NULL are not.
  auto rows = rowsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT "
      "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::set<int32_t>> filters;
  for (const Row& row : *rows) {
    // Rows whose IDs no served filter may have are left out, as the filter readers leave them.
    if (!HasServedFilterIDs(row)) continue;
    // Example: rows (4,1), (4,2) and (7,0) give {4: {1, 2}, 7: {0}}.
    filters[Int32Column(row, "audience_id")].insert(Int32Column(row, "filter_id"));
  }
  return filters;
}

bool ZIVDatabase::updateFilterResults(const std::vector<ZIVFilterResult>& results,
                                      fnd::Error* error) {
  // An empty list, or a result with empty current results, is refused. An empty previous result is
  // stored as NULL, and DataColumn() reads that back as empty Data.
  if (results.empty()) return ZIVSetError(error, 1, "Received empty audience filter results");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  return sqliteStore_->performSavepointWithError(error, [&]() {
    for (const ZIVFilterResult& result : results) {
      if (result.currentResults.empty()) {
        return ZIVSetError(error, 1, "Received empty current audience filter results");
      }
      Row row;
      row.set("audience_id", result.audienceID);
      row.set("current_results", fnd::Value(result.currentResults));
      row.set("previous_results",
              result.previousResults.empty() ? fnd::Value() : fnd::Value(result.previousResults));
      // audience_id is the table's primary key, so each audience keeps one row, which is replaced
      // on update.
      if (!sqliteStore_->upsertRecord(row, kFilterValuesTable, error)) return false;
    }
    return true;
  });
}

namespace {

ZIVFilterResult FilterResultFromRow(const fnd::Dictionary& row) {
  // The fields are filled in order: audience ID, current results, previous results. A non-integer
  // audience ID reads as 0.
  return ZIVFilterResult{Int32Column(row, "audience_id"), DataColumn(row, "current_results"),
                         DataColumn(row, "previous_results")};
}

}  // namespace

std::optional<std::map<int32_t, ZIVFilterResult>> ZIVDatabase::allFilterResults(fnd::Error* error) {
  // The map is keyed by audience ID, so the result is ordered by audience, not by rowid.
  auto rows = rowsForQuery("SELECT rowid, * FROM audience_filter_values", {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, ZIVFilterResult> results;
  for (const Row& row : *rows) {
    ZIVFilterResult result = FilterResultFromRow(row);
    results[result.audienceID] = std::move(result);
  }
  return results;
}

std::optional<ZIVFilterResult> ZIVDatabase::filterResultForAudienceID(int32_t audienceID,
                                                                      fnd::Error* error) {
  auto rows = rowsForQuery("SELECT rowid, * FROM audience_filter_values WHERE audience_id = ?",
                           {fnd::Value(audienceID)}, error);
  // A failed read and a missing audience both give nullopt; only *error tells them apart.
  if (!rows || rows->empty()) return std::nullopt;
  return FilterResultFromRow(rows->front());
}

bool ZIVDatabase::deleteFilterResults(const std::vector<ZIVFilterResult>& results,
                                      fnd::Error* error) {
  if (results.empty()) return ZIVSetError(error, 1, "Received empty audience filter results");
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  fnd::Array ids;
  // Example: results for audiences 2 and 9 give "audience_id IN (?,?)" bound to [2, 9]. Only the
  // audience IDs are used.
  for (const ZIVFilterResult& result : results) ids.push_back(fnd::Value(result.audienceID));
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kFilterValuesTable, "audience_id IN (" + Placeholders(ids.size()) + ")", ids, error)
      .has_value();
}

// ---- De-duplication sets.

std::optional<bool> ZIVDatabase::insertIfNotDuplicate(const std::string& table,
                                                      const std::string& column,
                                                      const std::string& value, fnd::Error* error) {
  // An empty value gives false (nothing inserted) with no error, not nullopt.
  if (value.empty()) return false;
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Upsert record failed. Database not open.");
    return std::nullopt;
  }
  std::optional<bool> inserted;
  // The existence check and the insert run in one savepoint, so they are applied together.
  bool done = sqliteStore_->performSavepointWithError(error, [&]() {
    // table and column are put into the SQL text and come only from the constant names the two
    // wrappers pass.
    std::optional<bool> exists =
        boolForQuery("SELECT EXISTS (SELECT 1 FROM " + table + " WHERE " + column + " = ? LIMIT 1)",
                     {fnd::Value(value)}, error);
    if (!exists) return false;
    // A value that is already stored gives false and writes nothing.
    if (*exists) {
      inserted = false;
      return true;
    }
    Row row;
    row.set(column, value);
    if (!sqliteStore_->upsertRecord(row, table, error)) return false;
    // Both sets are trimmed to ZIVDatabasePurchaseTransactionsMaxCount after each insert. A failed
    // trim fails the whole savepoint.
    if (!trimTable(table, ZIVDatabasePurchaseTransactionsMaxCount, error)) return false;
    inserted = true;
    return true;
  });
  // Failure gives nullopt. Otherwise inserted holds the answer the savepoint set: true when the
  // value was added, false when it was already there.
  if (!done) return std::nullopt;
  return inserted;
}

std::optional<bool> ZIVDatabase::insertIfNotDuplicatePurchaseFingerprint(
    const std::string& fingerprint, fnd::Error* error) {
  return insertIfNotDuplicate("purchase_transactions", "fingerprint", fingerprint, error);
}

std::optional<bool> ZIVDatabase::insertIfNotDuplicateSubscriptionID(
    const std::string& subscriptionID, fnd::Error* error) {
  return insertIfNotDuplicate("subscriptions", "subscription_id", subscriptionID, error);
}

std::optional<int64_t> ZIVDatabase::deleteSubscriptionsOverLimit(fnd::Error* error) {
  // Trims subscriptions on its own, with the same limit that insertIfNotDuplicate() applies after
  // each insert.
  return trimTable("subscriptions", ZIVDatabasePurchaseTransactionsMaxCount, error);
}

// ---- On-device measurement values.

std::optional<ZIVDatabase::Row> ZIVDatabase::ODMValueWithName(const std::string& name,
                                                              fnd::Error* error) {
  // An empty name is refused before the open check.
  if (name.empty()) {
    ZIVSetError(error, 1, "Received empty on-device measurement value name");
    return std::nullopt;
  }
  // The record of the first row, as rowsForQuery() makes it.
  ReadStatements* reads = readStatements("Query records", error);
  if (!reads) return std::nullopt;
  std::optional<Row> first;
  // Only the first row's record is kept; any later rows are visited but ignored. The statement
  // selects only set_timestamp and value, so the record has no name column.
  const bool read =
      reads->odmValueByName->visitRows({ZIVSqliteBinding::Text(name)}, "query records", error,
                                       [&first](size_t, const ZIVSqliteRow& row) {
                                         if (!first) first = row.record();
                                         return true;
                                       });
  // A failed read and a missing name both give nullopt; only *error tells them apart.
  if (!read) return std::nullopt;
  return first;
}

// ---- The reads of every stored event.

ZIVDatabase::ReadStatements::ReadStatements(ZIVSqliteStore& store)
    : storeSerial(store.serial()),
      eventAggregatesByName(store.preparedStatement("SELECT rowid, * FROM events WHERE name = ?")),
      eventAggregatesColumns(
          std::vector<std::string>(std::begin(kAggregateColumns), std::end(kAggregateColumns))),
      userAttributeByName(
          store.preparedStatement("SELECT rowid, * FROM user_attributes WHERE name = ?")),
      userAttributeByNameColumns(
          {std::begin(kUserAttributeColumns), std::end(kUserAttributeColumns)}),
      allUserAttributes(
          store.preparedStatement("SELECT rowid, * FROM user_attributes ORDER BY rowid LIMIT " +
                                  std::to_string(ZIVDatabaseAllUserAttributeMaxCount))),
      allUserAttributesColumns(
          {std::begin(kUserAttributeColumns), std::end(kUserAttributeColumns)}),
      containsUserAttribute(store.preparedStatement(
          "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)")),
      odmValueByName(
          store.preparedStatement("SELECT set_timestamp, value FROM odm_values WHERE name = ?")) {}

ZIVDatabase::ReadStatements* ZIVDatabase::readStatements(const char* operation, fnd::Error* error) {
  // The check is for an open store, not only a present one, because statements are prepared on it
  // below.
  if (!sqliteStore_ || !sqliteStore_->isOpen()) {
    ZIVSetError(error, 2, std::string(operation) + " failed. Database not open.");
    return nullptr;
  }
  // Statements made on an earlier store went with it.
  if (!readStatements_ || readStatements_->storeSerial != sqliteStore_->serial()) {
    // Rebuilding also renews the column positions, so the first row of the next read looks the
    // columns up again.
    readStatements_ = std::make_unique<ReadStatements>(*sqliteStore_);
  }
  return readStatements_.get();
}

bool ZIVDatabase::updateODMValue(const std::string& value, const std::string& name,
                                 double setTimestamp, fnd::Error* error) {
  // Both inputs are checked before the row is built. An empty name or value gives code 1 and
  // writes nothing.
  if (name.empty()) return ZIVSetError(error, 1, "Received empty on-device measurement value name");
  if (value.empty()) return ZIVSetError(error, 1, "Received empty on-device measurement value");
  Row row;
  row.set("name", name);
  row.set("value", value);
  row.set("set_timestamp", setTimestamp);
  // The row is keyed by name, and the table is held to ZIVDatabaseODMValuesMaxCount rows.
  return upsertDataType(row, kODMValuesTable, "name", fnd::Value(name),
                        ZIVDatabaseODMValuesMaxCount, error);
}

bool ZIVDatabase::deleteODMValueWithName(const std::string& name, fnd::Error* error) {
  // The input check comes before the open check, so an empty name gives code 1 even when the
  // database is closed.
  if (name.empty()) return ZIVSetError(error, 1, "Received empty on-device measurement value name");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete record failed. Database not open.");
  return sqliteStore_->deleteRecordFromTableWithName(kODMValuesTable, "name", fnd::Value(name),
                                                     error);
}
