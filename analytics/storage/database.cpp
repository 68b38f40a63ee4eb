// ZIVDatabase: schema, creation, limits, the generic row operations and the app-metadata row.

#include "analytics/storage/database.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/storage/database_schema.h"
#include "analytics/storage/storage_log.h"
#include "analytics/storage/table_statements.h"
#include "platform/dispatch/clock.h"

namespace {

constexpr const char* kAppMetadataTable = "app_metadata";
constexpr const char* kRawEventsTable = "raw_events";
// The new file of a reset, beside the database until it is whole.
constexpr const char* kResetSuffix = ".reset";

// Renames `path` to `path` + ".damaged" (or ".damaged-2", "-3", ... when that name is taken);
// answers the new name.
std::optional<std::string> MoveAside(const std::string& path, fnd::Error* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string aside = path + ".damaged";
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
    fs::rename(path, aside, ec);
    if (!ec) return aside;
    break;
  }
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  fnd::Dictionary info;
  info.set(fnd::kLocalizedDescriptionKey, ec.message());
  info.set(fnd::kFilePathErrorKey, path);
  fnd::SetError(error, fnd::Error(fnd::kPOSIXErrorDomain, ec.value(), std::move(info)));
  return std::nullopt;
}

// Moves the database file at `path` aside (see MoveAside) and its journal and WAL side files with
// it, each to the new name followed by its suffix: a journal left behind would be rolled back
// into the next file of the same name. Answers the file's new name.
std::optional<std::string> MoveDatabaseFileAside(const std::string& path, fnd::Error* error) {
  namespace fs = std::filesystem;
  std::optional<std::string> aside = MoveAside(path, error);
  if (!aside) return std::nullopt;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    if (fs::symlink_status(path + suffix, ec).type() == fs::file_type::not_found) continue;
    fs::rename(path + suffix, *aside + suffix, ec);
    if (ec) {
      fnd::Dictionary info;
      info.set(fnd::kLocalizedDescriptionKey, ec.message());
      info.set(fnd::kFilePathErrorKey, path + suffix);
      fnd::SetError(error, fnd::Error(fnd::kPOSIXErrorDomain, ec.value(), std::move(info)));
      return std::nullopt;
    }
  }
  return aside;
}

}  // namespace

ZIVDatabase::ZIVDatabase(std::shared_ptr<ZIVPersistedConfig> persistedConfig,
                         Environment environment)
    : persistedConfig_(std::move(persistedConfig)),
      settings_(environment.settings ? std::move(environment.settings)
                                     : std::make_shared<ZIVDatabaseSettings>()),
      clock_(std::move(environment.clock)) {}

ZIVDatabase::~ZIVDatabase() = default;

std::shared_ptr<ZIVDatabase> ZIVDatabase::initWithDatabaseName(
    const std::string& name, std::shared_ptr<ZIVPersistedConfig> persistedConfig, fnd::Error* error,
    Environment environment) {
  if (name.empty()) {
    ZIVSetError(error, 1, "Received empty database name in init");
    return nullptr;
  }
  std::shared_ptr<ZIVDatabase> database(
      new ZIVDatabase(std::move(persistedConfig), std::move(environment)));
  if (!database->initializeDatabaseResourcesWithContext("Init", ZIVFilePathForDatabaseName(name),
                                                        error)) {
    return nullptr;
  }
  return database;
}

double ZIVDatabase::now() const {
  return (clock_ ? clock_ : dispatch::Clock::current())->wallTime();
}

bool ZIVDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                         const std::string& databasePath,
                                                         fnd::Error* error) {
  // The old connection goes before the new one opens the same file.
  sqliteStore_.reset();
  // A folder where the file belongs can never be opened, and deleting it would take whatever it
  // holds: it is moved aside, and the database is created in its place.
  std::error_code ec;
  if (std::filesystem::is_directory(databasePath, ec)) {
    fnd::Error moveError;
    std::optional<std::string> aside = MoveAside(databasePath, &moveError);
    if (!aside) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12061,
                    "Failed to move aside the folder where the database belongs. Error",
                    {ZIVErrorContext(moveError)});
      return fnd::SetError(error, moveError);
    }
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12060,
                  "A folder stood where the database belongs. Moved it aside to",
                  {fnd::Value(*aside)});
  }
  std::unique_ptr<ZIVSqliteStore> store = ZIVSqliteStore::initWithDatabasePath(databasePath, error);
  if (!store || !prepareStore(store, context, error)) return false;
  sqliteStore_ = std::move(store);
  return true;
}

bool ZIVDatabase::prepareStore(std::unique_ptr<ZIVSqliteStore>& candidate,
                               const std::string& context, fnd::Error* error) {
  // The tables and the metadata row are made through sqliteStore_: it holds the candidate for the
  // time, and what it held before afterwards.
  std::swap(sqliteStore_, candidate);
  struct SwapBack {
    std::unique_ptr<ZIVSqliteStore>& a;
    std::unique_ptr<ZIVSqliteStore>& b;
    ~SwapBack() { std::swap(a, b); }
  } swapBack{sqliteStore_, candidate};
  ZIVSqliteStore& store = *sqliteStore_;

  const int64_t mayPassBefore = store.failuresThatMayPass();
  fnd::Error tableError;
  if (!ensureAllTables(&tableError)) {
    fnd::SetError(error, tableError);
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12002,
                  "Failed to create or validate required database tables (" + context + ")", {});
    if (store.failuresThatMayPass() != mayPassBefore) {
      // A lock held past the wait or an I/O error stopped the work, not the file's contents: it
      // stays as it is for the next attempt.
      store.closeDatabase();
      return false;
    }
    // A file that opens but whose tables cannot be made ours may be another program's: it is
    // moved aside with its side files, as a folder in its place is, never deleted. The
    // connection is closed first, so that the next open starts from an empty file.
    store.closeDatabase();
    fnd::Error moveError;
    std::optional<std::string> aside = MoveDatabaseFileAside(store.databasePath(), &moveError);
    if (aside) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12062,
                    "The database file's tables could not be made to match. Moved it aside to",
                    {fnd::Value(*aside)});
    } else {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12063,
                    "Failed to move aside the database file after failed validation. Error",
                    {ZIVErrorContext(moveError)});
    }
    return false;
  }
  if (!initializeAppMetadata(error)) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12004,
                  "Failed to initialize App Metadata table (" + context + ")", {});
    return false;
  }
  return true;
}

bool ZIVDatabase::ensureAllTables(fnd::Error* error) {
  for (const ZIVDatabaseTableDescription& table : ZIVDatabaseTables()) {
    fnd::Error tableError;
    if (!sqliteStore_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify,
                                           &tableError)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12047, "Failed to ensure table. Table, error",
                    {fnd::Value(table.name), ZIVErrorContext(tableError)});
      return fnd::SetError(error, tableError);
    }
    for (const std::string& index : table.indexes) {
      if (!sqliteStore_->executeSQL(index, &tableError)) {
        ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12047, "Failed to ensure table. Table, error",
                      {fnd::Value(table.name), ZIVErrorContext(tableError)});
        return fnd::SetError(error, tableError);
      }
    }
  }
  return true;
}

bool ZIVDatabase::initializeAppMetadata(fnd::Error* error) {
  fnd::Error stepError;
  bool done = sqliteStore_->performTransactionWithError(&stepError, [&]() {
    fnd::Error queryError;
    std::optional<ZIVAppMetadata> existing = queryAppMetadata(&queryError);
    if (existing) return true;
    if (queryError.code() != 0) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12005, "Failed to query app metadata",
                    {ZIVErrorContext(queryError)});
      stepError = queryError;
      return false;
    }
    Row row;
    row.set("last_bundle_index", 0);
    row.set("last_delivery_index", 0);
    row.set("last_bundle_start_timestamp", 0.0);
    row.set("last_bundle_end_timestamp", 0.0);
    fnd::Error upsertError;
    if (!upsertDataType(row, kAppMetadataTable, "rowid", fnd::Value("1"), 1, &upsertError)) {
      ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12006, "Unable to update the app metadata. Error",
                    {ZIVErrorContext(upsertError)});
      stepError = upsertError;
      return false;
    }
    return true;
  });
  if (!done) return fnd::SetError(error, stepError);
  return true;
}

bool ZIVDatabase::reset(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Failed to delete database data");
  namespace fs = std::filesystem;
  const std::string path = sqliteStore_->databasePath();
  const std::string beside = path + kResetSuffix;

  // The new database is built whole beside the old one (what a reset cut short left there goes
  // first), and the old one stays open and untouched until then.
  std::unique_ptr<ZIVSqliteStore> fresh(nullptr);
  auto discardFresh = [&fresh, &beside] {
    if (fresh) {
      (void)fresh->closeAndDeleteDatabase();
      return;
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(beside + suffix, ec);
    }
  };
  discardFresh();
  fresh = ZIVSqliteStore::initWithDatabasePath(beside, error);
  if (!fresh || !prepareStore(fresh, "Reset", error)) {
    discardFresh();
    return false;
  }
  fresh->closeDatabase();

  // No other connection may be inside the old file when it is replaced: its lock is taken,
  // waiting as for any lock. A reader that holds on past the wait makes the reset fail, and the
  // old database goes on as it was.
  if (!sqliteStore_->beginTransaction()) {
    sqliteStore_->setDatabaseError(error, "begin transaction");
    discardFresh();
    return false;
  }
  std::error_code ec;
  fs::rename(beside, path, ec);
  if (ec) {
    fnd::Dictionary info;
    info.set(fnd::kLocalizedDescriptionKey, ec.message());
    info.set(fnd::kFilePathErrorKey, path);
    fnd::SetError(error, fnd::Error(fnd::kPOSIXErrorDomain, ec.value(), std::move(info)));
    (void)sqliteStore_->rollbackTransaction();
    discardFresh();
    return false;
  }
  // The old connection now holds a file that no name leads to: it goes, and the new file opens.
  (void)sqliteStore_->rollbackTransaction();
  sqliteStore_.reset();
  fnd::Error openError;
  std::unique_ptr<ZIVSqliteStore> store = ZIVSqliteStore::initWithDatabasePath(path, &openError);
  if (!store) store = ZIVSqliteStore::initWithDatabasePath(path, &openError);
  if (!store) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12059,
                  "Failed to open the database after reset. Error", {ZIVErrorContext(openError)});
    return fnd::SetError(error, openError);
  }
  sqliteStore_ = std::move(store);
  return true;
}

bool ZIVDatabase::performTransaction(const std::function<bool()>& block) {
  fnd::Error error;
  bool done = sqliteStore_ && sqliteStore_->performTransactionWithError(&error, block);
  if (!done) {
    if (!sqliteStore_) ZIVSetError(&error, 2, "Database not open");
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12056,
                  "Transaction failed. " + error.localizedDescription(), {});
  }
  return done;
}

// ---- Generic row operations.

std::optional<std::vector<ZIVDatabase::Row>> ZIVDatabase::rowsForQuery(const std::string& sql,
                                                                       const fnd::Array& params,
                                                                       fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  return sqliteStore_->recordsForQuery(sql, params, error);
}

std::optional<bool> ZIVDatabase::boolForQuery(const std::string& sql, const fnd::Array& params,
                                              fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  std::optional<fnd::Value> number = sqliteStore_->numberForQuery(sql, params, error);
  if (!number) return std::nullopt;
  return number->asInt() != 0;
}

bool ZIVDatabase::insertDataType(const Row& row, const std::string& table, fnd::Error* error) {
  if (table.empty()) return ZIVSetError(error, 1, "Received empty table name for inserting");
  if (row.empty()) return ZIVSetError(error, 1, "Failed to insert empty record");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  return sqliteStore_->upsertRecord(row, table, error);
}

bool ZIVDatabase::upsertDataType(const Row& row, const std::string& table,
                                 const std::string& column, const fnd::Value& columnValue,
                                 int64_t tableLimit, fnd::Error* error) {
  if (row.empty()) return ZIVSetError(error, 1, "Received empty data type to upsert");
  if (table.empty()) return ZIVSetError(error, 1, "Received empty table name for checking upsert");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  std::optional<int64_t> matching =
      sqliteStore_->rowCountForTableWithName(table, column, columnValue, error);
  if (!matching) return false;
  std::optional<int64_t> total = sqliteStore_->rowCountForTableWithName(table, error);
  if (!total) return false;
  const bool allowed =
      tableLimit == -1 || *matching > 0 || (tableLimit >= 1 && *total < tableLimit);
  if (!allowed) return ZIVSetError(error, 2, "Failed to insert data type. Table is full");
  Row full = row;
  // A row addressed by its rowid keeps that rowid.
  if (column == "rowid" && !full.contains("rowid")) full.set("rowid", columnValue);
  return sqliteStore_->upsertRecord(full, table, error);
}

bool ZIVDatabase::updateDataType(const std::optional<Row>& row, const std::string& table,
                                 const std::string& column, const fnd::Value& columnValue,
                                 fnd::Error* error) {
  if (!row || row->empty()) return ZIVSetError(error, 1, "Received empty data type to update");
  if (table.empty()) return ZIVSetError(error, 1, "Received empty table name for updating");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update record failed. Database not open.");
  std::optional<int64_t> matching =
      sqliteStore_->rowCountForTableWithName(table, column, columnValue, error);
  if (!matching) return false;
  if (*matching == 0) return ZIVSetError(error, 2, "Failed to update record. Item doesn't exist");
  return sqliteStore_->updateRecord(*row, table, column, columnValue, error);
}

// ---- App metadata.

namespace {

int64_t IntColumn(const ZIVDatabase::Row& row, const char* column) {
  // Add-on columns of older rows read as NULL: 0.
  return row.get(column).asInt(0);
}

double DoubleColumn(const ZIVDatabase::Row& row, const char* column) {
  return row.get(column).asDouble(0);
}

}  // namespace

std::optional<ZIVAppMetadata> ZIVDatabase::queryAppMetadata(fnd::Error* error) {
  auto rows =
      rowsForQuery("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {fnd::Value("1")}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return std::nullopt;
  const Row& row = rows->front();
  const int64_t bundleIndex = IntColumn(row, "last_bundle_index");
  const int64_t deliveryIndex = IntColumn(row, "last_delivery_index");
  const double start = DoubleColumn(row, "last_bundle_start_timestamp");
  const double end = DoubleColumn(row, "last_bundle_end_timestamp");
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  if (bundleIndex >= 0 && bundleIndex <= kInt32Max) {
    return ZIVAppMetadata::initWithLastBundleIndex(static_cast<int32_t>(bundleIndex),
                                                   static_cast<int32_t>(deliveryIndex), start, end);
  }
  // A bundle index no pass writes (negative, or past 32 bits) would fail every bundle: it starts
  // again from 0, as it does when it wraps, and the rest of the row is kept.
  std::optional<ZIVAppMetadata> rebuilt =
      ZIVAppMetadata::initWithLastBundleIndex(0, static_cast<int32_t>(deliveryIndex), start, end);
  if (!rebuilt || !updateAppMetadata(*rebuilt, error)) return std::nullopt;
  ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12069,
                "App metadata that could not be used was rebuilt. Bundle index",
                {fnd::Value::Int64(bundleIndex)});
  return rebuilt;
}

bool ZIVDatabase::updateAppMetadata(const ZIVAppMetadata& appMetadata, fnd::Error* error) {
  Row row;
  row.set("last_bundle_index", appMetadata.lastBundleIndex());
  row.set("last_delivery_index", appMetadata.lastDeliveryIndex());
  row.set("last_bundle_start_timestamp", appMetadata.lastBundleStartTimestamp());
  row.set("last_bundle_end_timestamp", appMetadata.lastBundleEndTimestamp());
  return updateDataType(row, kAppMetadataTable, "rowid", fnd::Value("1"), error);
}

ZIVDatabase::DailyCountsStatements& ZIVDatabase::dailyCountsStatements() {
  DailyCountsStatements& statements = dailyCountsStatements_;
  if (!statements.read || statements.storeSerial != sqliteStore_->serial()) {
    statements.storeSerial = sqliteStore_->serial();
    statements.read = sqliteStore_->preparedStatement(
        "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
        "daily_error_events_count, daily_real_time_conversion_events_count, "
        "daily_real_time_dcu_events_count FROM app_metadata WHERE rowid = 1");
    statements.write = sqliteStore_->preparedStatement(
        "UPDATE app_metadata SET day = ?, daily_conversions_count = ?, daily_events_count = ?, "
        "daily_public_events_count = ?, daily_error_events_count = ?, "
        "daily_real_time_conversion_events_count = ?, daily_real_time_dcu_events_count = ? "
        "WHERE rowid = 1");
  }
  return statements;
}

std::optional<ZIVDailyCounts> ZIVDatabase::dailyCounts(fnd::Error* error) {
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  if (sqliteStore_) {
    // The usual row, every count an integer, is read where it lies; anything else (a missing
    // row, a count that is NULL or of another type, a failed read) takes the general read below.
    std::array<std::optional<int64_t>, 7> columns;
    std::optional<bool> found =
        dailyCountsStatements().read->firstRowIntegers({}, columns, "query daily counts");
    if (found && *found &&
        std::all_of(columns.begin(), columns.end(), [](const auto& c) { return c.has_value(); })) {
      auto at = [&](size_t i) { return static_cast<int32_t>(*columns[i]); };
      ZIVDailyCounts counts(at(0), at(1), at(2), at(3), at(4), at(5), at(6));
      const auto today = static_cast<int32_t>(std::floor((now() - offset) / 86400.0));
      if (counts.day() != today) counts.resetWithNewDay(today);
      return counts;
    }
  }
  auto rows =
      rowsForQuery("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {fnd::Value("1")}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) {
    ZIVSetError(error, 3, "App metadata row is missing");
    return std::nullopt;
  }
  const Row& row = rows->front();
  const auto today = static_cast<int32_t>(std::floor((now() - offset) / 86400.0));
  ZIVDailyCounts counts(
      static_cast<int32_t>(IntColumn(row, "day")),
      static_cast<int32_t>(IntColumn(row, "daily_conversions_count")),
      static_cast<int32_t>(IntColumn(row, "daily_events_count")),
      static_cast<int32_t>(IntColumn(row, "daily_public_events_count")),
      static_cast<int32_t>(IntColumn(row, "daily_error_events_count")),
      static_cast<int32_t>(IntColumn(row, "daily_real_time_conversion_events_count")),
      static_cast<int32_t>(IntColumn(row, "daily_real_time_dcu_events_count")));
  // Counters of an earlier day are not today's.
  if (counts.day() != today) counts.resetWithNewDay(today);
  return counts;
}

bool ZIVDatabase::updateDailyCounts(const ZIVDailyCounts& counts, fnd::Error* error) {
  if (sqliteStore_) {
    ZIVSqliteStatement& write = *dailyCountsStatements().write;
    if (!write.run({ZIVSqliteBinding::Integer(counts.day()),
                    ZIVSqliteBinding::Integer(counts.conversionsCount()),
                    ZIVSqliteBinding::Integer(counts.allEventsCount()),
                    ZIVSqliteBinding::Integer(counts.publicEventsCount()),
                    ZIVSqliteBinding::Integer(counts.errorEventsCount()),
                    ZIVSqliteBinding::Integer(counts.realtimeCount()),
                    ZIVSqliteBinding::Integer(counts.dcuRealtimeCount())},
                   "execute statement", error)) {
      return false;
    }
    if (write.changes() == 0) {
      return ZIVSetError(error, 2, "Failed to update record. Item doesn't exist");
    }
    return true;
  }
  Row row;
  row.set("day", counts.day());
  row.set("daily_conversions_count", counts.conversionsCount());
  row.set("daily_events_count", counts.allEventsCount());
  row.set("daily_public_events_count", counts.publicEventsCount());
  row.set("daily_error_events_count", counts.errorEventsCount());
  row.set("daily_real_time_conversion_events_count", counts.realtimeCount());
  row.set("daily_real_time_dcu_events_count", counts.dcuRealtimeCount());
  return updateDataType(row, kAppMetadataTable, "rowid", fnd::Value("1"), error);
}

std::optional<int64_t> ZIVDatabase::trimTable(const std::string& table, int64_t keep,
                                              fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  // This runs before every stored event: its statements are prepared once.
  return tableStatements(table).trimToNewest(keep, error);
}

ZIVTableStatements& ZIVDatabase::tableStatements(const std::string& table) {
  // The raw events' set serves every event: it is found without a lookup.
  const bool rawEvents = table == kRawEventsTable;
  if (rawEvents && rawEventStatements_ &&
      rawEventStatements_->storeSerial() == sqliteStore_->serial()) {
    return *rawEventStatements_;
  }
  std::unique_ptr<ZIVTableStatements>& statements = tableStatements_[table];
  // Statements made on an earlier store went with it.
  if (!statements || statements->storeSerial() != sqliteStore_->serial()) {
    statements = std::make_unique<ZIVTableStatements>(
        *sqliteStore_, table,
        rawEvents ? std::vector<std::string>{"name", "timestamp", "metadata_fingerprint", "data",
                                             "is_realtime"}
                  : std::vector<std::string>{});
  }
  if (rawEvents) rawEventStatements_ = statements.get();
  return *statements;
}
