/*
 * Stores experiment snapshots in a SQLite file, one row per SDK in each of the pending, activated
 * and launched tables, all built from the same four columns. Every operation first goes through
 * openStore, so after a failed open or closeAndDelete each call fails with code 2 until reset()
 * opens the file again. Rows are written by encoding a snapshot to its Snapshot message bytes.
 * They are read back by decoding those bytes and then restoring the row's timestamp and manual
 * mark. Activation moves a pending snapshot's experiments into the launched and activated rows and
 * then deletes the SDK's older pending rows.
 */
#include "analytics/config/experiments/experiment_database.h"

#include <filesystem>

#include "analytics/config/experiments/experiments_monitor.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/proto/nano_codec.h"

namespace {

// Column names shared by the schema, the records built in upsertSnapshot and the queries. The
// literal query in activatePendingSnapshotsAutomatically spells the pending table and the mark
// column out by hand, so a rename must change it as well.
constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotProtoColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";
// Upper bound on the rows read from one table per fetch; rows past it in rowid order are not
// returned.
constexpr int64_t kFetchLimit = 100000;

// Error codes, as the SQLite store uses them: 1 a bad argument, 2 no open database.
constexpr int64_t kBadArgument = 1;
constexpr int64_t kNotOpen = 2;

// Schema of all three tables. sdk_name is the primary key, which is what keeps one row per SDK and
// lets an upsert replace the earlier row. The mark is the only nullable column, and a NULL there
// leaves the decoded snapshot's own mark as it is.
const ZIVSqliteStore::ElementaryColumnInfo& SnapshotColumns() {
  static const ZIVSqliteStore::ElementaryColumnInfo columns = {
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotProtoColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return columns;
}

fnd::Value ErrorValue(const fnd::Error& error) { return ZIVErrorContext(error); }

}  // namespace

APMEDatabase::APMEDatabase(std::string path, std::shared_ptr<dispatch::Clock> clock)
    : databasePath_(std::move(path)), clock_(std::move(clock)) {}

APMEDatabase::~APMEDatabase() = default;

std::unique_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::string& path,
                                                         std::shared_ptr<dispatch::Clock> clock) {
  // An empty path is rejected before any object or file is created.
  if (path.empty()) {
    APMELog(ZIVLogLevel::kMonitoredError, 810000,
            "Cannot initialize the database with invalid path");
    return nullptr;
  }
  std::unique_ptr<APMEDatabase> database(new APMEDatabase(path, std::move(clock)));
  // A failed open or table check answers null, and the half-built database is destroyed here.
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

bool APMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  store_.reset();  // The old connection goes before a new one opens the file.
  fnd::Error error;
  store_ = ZIVSqliteStore::initWithDatabasePath(databasePath, &error);
  if (!store_) {
    APMELog(ZIVLogLevel::kMonitoredError, 810001, "Failed to open database (" + context + ")",
            {ErrorValue(error)});
    return false;
  }
  // A file whose tables cannot be created or checked is treated as unusable. It is closed, deleted
  // so the next open starts empty, and the store is dropped so that later calls fail with code 2.
  // A failed delete is only a warning; the method still answers false.
  if (!ensureAllTables()) {
    APMELog(ZIVLogLevel::kMonitoredError, 810002,
            "Failed to create or validate required database tables (" + context + ")");
    store_->closeDatabase();
    fnd::Error deleteError;
    if (!ZIVDeleteFile(databasePath, &deleteError)) {
      APMELog(ZIVLogLevel::kMonitoredWarning, 810003,
              "Failed to delete old database file after failed validation. Error (" +
                  deleteError.localizedDescription() + ")");
    }
    store_.reset();
    return false;
  }
  return true;
}

bool APMEDatabase::ensureAllTables() {
  if (!store_) return false;
  // Tables are ensured in the order pending, activated, launched, and the loop stops at the first
  // failure.
  for (const char* table :
       {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable}) {
    fnd::Error error;
    if (!store_->ensureTableWithName(table, SnapshotColumns(), {}, {}, &error)) {
      APMELog(ZIVLogLevel::kMonitoredError, 810004, "Failed to ensure table. Table, error",
              {fnd::Value(table), ErrorValue(error)});
      return false;
    }
  }
  return true;
}

void APMEDatabase::closeAndDelete() {
  // Either branch leaves store_ null, so every later operation fails in openStore until reset().
  if (store_) {
    if (!store_->closeAndDeleteDatabase())
      APMELog(ZIVLogLevel::kMonitoredWarning, 810005, "Failed to delete database data");
    store_.reset();
    return;
  }
  // No open store: the file may still be there from a failed open.
  std::error_code ignored;
  // exists() with an error_code does not throw; an error there reads as "not there", and nothing
  // is deleted.
  if (std::filesystem::exists(databasePath_, ignored) && !ZIVDeleteFile(databasePath_)) {
    APMELog(ZIVLogLevel::kMonitoredWarning, 810005, "Failed to delete database data");
  }
}

void APMEDatabase::reset() {
  const std::string path = databasePath_;
  closeAndDelete();
  // closeAndDelete runs first, so the reopened file is always empty, even when the old one was
  // readable.
  if (!initializeDatabaseResourcesWithContext("Reset", path)) {
    APMELog(ZIVLogLevel::kMonitoredError, 810006, "Cannot re-initialize the database");
  }
}

ZIVSqliteStore* APMEDatabase::openStore(fnd::Error* error) {
  // Callers return false or nullopt on a null store without touching the error again, so code 2 is
  // what they report.
  if (!store_) ZIVSetError(error, kNotOpen, "The experiments database is not open");
  return store_.get();
}

bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  fnd::Error error;
  ZIVSqliteStore* store = openStore(&error);
  // A closed store, a failing transaction and a block answering false all take this one path:
  // logged once as 810007 with the error text, answered false.
  if (store && store->performTransactionWithError(&error, block)) return true;
  APMELog(ZIVLogLevel::kMonitoredError, 810007, "Transaction failed. " + error.description());
  return false;
}

std::shared_ptr<APMESnapshot> APMEDatabase::snapshotFromRecord(const ZIVSqliteStore::Record& record,
                                                               const std::string& table) {
  const fnd::Value name = record.get(kSDKNameColumn);
  std::shared_ptr<APMESnapshot> snapshot;
  // Decoding happens only when the bytes column holds data within the size bound. A missing blob,
  // an over-bound blob and a failed decode all end in the same 810008 log and null, and the row
  // itself is never deleted here.
  const fnd::Data* bytes = record.get(kSnapshotProtoColumn).data();
  // A snapshot is served bytes kept: over the bound on them, it is refused unread (and stays).
  if (bytes &&
      nano_served_within_bound(APMPBSnapshot::descriptor(), bytes->data(), bytes->size())) {
    if (auto proto = APMPBSnapshot::initWithBuffer(bytes)) {
      snapshot = APMESnapshot::initWithProtobuf(*proto);
    }
  }
  if (!snapshot) {
    APMELog(ZIVLogLevel::kMonitoredError, 810008,
            "Cannot read a snapshot from the database. Table, SDK name", {fnd::Value(table), name});
    return nullptr;
  }
  // The row's timestamp is applied after decoding. Any nonzero number or a true value reads as
  // manually activated, while NULL skips the setter.
  snapshot->setTimestamp(record.get(kTimestampColumn).asDouble());
  const fnd::Value manual = record.get(kManuallyActivatedColumn);
  if (manual.isNumber() || manual.isBool()) snapshot->setManuallyActivated(manual.asInt() != 0);
  return snapshot;
}

std::optional<APMESnapshots> APMEDatabase::fetchAllSnapshotsFromTable(const std::string& table,
                                                                      fnd::Error* error) {
  ZIVSqliteStore* store = openStore(error);
  if (!store) return std::nullopt;
  // The table name is pasted into the SQL, so only the three table constants may be passed. Rows
  // come oldest write first; a replaced row gets a new rowid and moves to the end, as the
  // round-trip test shows.
  const std::string sql =
      "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(kFetchLimit);
  std::optional<std::vector<ZIVSqliteStore::Record>> rows = store->recordsForQuery(sql, {}, error);
  if (!rows) return std::nullopt;
  APMESnapshots snapshots;
  for (const auto& row : *rows) {
    // A row that fails to decode is only left out, so the list can be shorter than the table.
    if (auto snapshot = snapshotFromRecord(row, table)) snapshots.push_back(snapshot);
  }
  return snapshots;
}

std::optional<APMESnapshots> APMEDatabase::fetchAllActivatedSnapshots(fnd::Error* error) {
  return fetchAllSnapshotsFromTable(kAPMEActivatedSnapshotTable, error);
}

std::optional<APMESnapshots> APMEDatabase::fetchAllPendingSnapshots(fnd::Error* error) {
  return fetchAllSnapshotsFromTable(kAPMEPendingSnapshotTable, error);
}

std::optional<APMESnapshots> APMEDatabase::fetchAllLaunchedSnapshots(fnd::Error* error) {
  return fetchAllSnapshotsFromTable(kAPMELaunchedSnapshotTable, error);
}

bool APMEDatabase::upsertPendingExperimentSnapshots(const APMESnapshots& snapshots,
                                                    fnd::Error* error) {
  for (const auto& snapshot : snapshots) {
    // Every element is checked before the store is touched, so one null snapshot rejects the whole
    // batch with code 1 and nothing is written.
    if (!snapshot) return ZIVSetError(error, kBadArgument, "Received nil snapshot");
  }
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  // One reply is stored whole or not at all, and in one transaction: a sync per row made a
  // reply of many snapshots hold the worker queue for seconds.
  return store->performSavepointWithError(error, [&] {
    // When the block answers false, the savepoint is rolled back and rows already upserted in this
    // batch disappear too. In the test, 500 rows stay 500 when 'bad' is refused.
    for (const auto& snapshot : snapshots) {
      if (!upsertSnapshot(*snapshot, kAPMEPendingSnapshotTable, snapshot->timestamp(),
                          snapshot->manuallyActivated(), error)) {
        return false;
      }
    }
    return true;
  });
}

bool APMEDatabase::upsertSnapshot(const APMESnapshot& snapshot, const std::string& table,
                                  double timestamp, std::optional<bool> manuallyActivated,
                                  fnd::Error* error) {
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  // The snapshot is encoded through its message. If proto() or the encoding yields nothing, the
  // write fails with code 1.
  std::shared_ptr<APMPBSnapshot> proto = snapshot.proto();
  std::optional<fnd::Data> bytes = proto ? proto->protoBuffer() : std::nullopt;
  if (!bytes) return ZIVSetError(error, kBadArgument, "Cannot encode the snapshot");
  // The key column makes upsertRecord replace the SDK's earlier row in that table. The timestamp
  // comes from the argument, not from the snapshot, which lets activation stamp rows with the
  // activation time.
  ZIVSqliteStore::Record record{
      {kSDKNameColumn, fnd::Value(snapshot.SDKName())},
      {kTimestampColumn, fnd::Value(timestamp)},
      {kSnapshotProtoColumn, fnd::Value(std::move(*bytes))},
  };
  // The mark column is set only when a value is given; activation passes nullopt, so launched and
  // activated rows are written without one.
  if (manuallyActivated) {
    record.set(kManuallyActivatedColumn, fnd::Value(int64_t{*manuallyActivated ? 1 : 0}));
  }
  return store->upsertRecord(record, table, error);
}

bool APMEDatabase::activateSnapshot(const std::shared_ptr<APMESnapshot>& pendingSnapshot,
                                    double timestamp, fnd::Error* error) {
  if (!pendingSnapshot) return ZIVSetError(error, kBadArgument, "Received nil pending snapshot");
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  const std::string& sdkName = pendingSnapshot->SDKName();
  std::shared_ptr<APMEExperiment> launched;
  std::vector<std::shared_ptr<APMEExperiment>> others;
  // Experiments are split by ID: ID 0 goes to the launched row and every other ID to the activated
  // row. If several have ID 0, the loop keeps the last. Example: experiments 0, 7 and 9 give
  // launched [0] and activated [7, 9], as the activation test checks.
  for (const auto& experiment : pendingSnapshot->experiments()) {
    if (experiment->experimentID() == APMELaunchedExperimentID) {
      launched = experiment;
    } else {
      others.push_back(experiment);
    }
  }
  // Without an ID-0 experiment the launched table is left alone, so an earlier launched row of the
  // SDK remains.
  if (launched) {
    auto snapshot = APMESnapshot::initWithSDKName(sdkName, {launched});
    if (!snapshot ||
        !upsertSnapshot(*snapshot, kAPMELaunchedSnapshotTable, timestamp, std::nullopt, error)) {
      // A snapshot that could not be built is reported as code 1. An upsert failure has already
      // filled the error, so it is passed on as plain false.
      return snapshot ? false : ZIVSetError(error, kBadArgument, "Cannot build launched snapshot");
    }
  }
  // The activated row always follows the pending snapshot, also when it holds nothing but the
  // launched experiment: an older activated row would otherwise come back at the next start
  // although the manager no longer has it in force.
  auto activated = APMESnapshot::initWithSDKName(sdkName, others);
  if (!activated) return ZIVSetError(error, kBadArgument, "Cannot build activated snapshot");
  if (!upsertSnapshot(*activated, kAPMEActivatedSnapshotTable, timestamp, std::nullopt, error)) {
    return false;
  }
  // Only pending rows stamped at or before the activation time are deleted. With activation at t,
  // a row stamped t goes while one fetched at t+60 survives. Success of the delete decides the
  // result, not how many rows it removed.
  const std::string condition =
      std::string(kSDKNameColumn) + " = ? AND " + kTimestampColumn + " <= ?";
  return store
      ->deleteRecordsFromTableWithName(kAPMEPendingSnapshotTable, condition,
                                       {fnd::Value(sdkName), fnd::Value(timestamp)}, error)
      .has_value();
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(fnd::Error* error) {
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  // Selects pending rows whose mark is not 1, so manually marked snapshots wait for an explicit
  // activateSnapshot call.
  std::optional<std::vector<ZIVSqliteStore::Record>> rows = store->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
      {fnd::Value(int64_t{1})}, error);
  if (!rows) return false;
  for (const auto& row : *rows) {
    std::shared_ptr<APMESnapshot> snapshot = snapshotFromRecord(row, kAPMEPendingSnapshotTable);
    if (!snapshot) continue;  // Logged; a later fetch for the SDK replaces the row.
    // Each row is activated with its own timestamp, and then the SDK's pending row is removed by
    // name. The first failure stops the loop with false, which makes an enclosing
    // performTransaction answer false as well.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    if (!deletePendingExperimentsOfSDKName(snapshot->SDKName(), error)) return false;
  }
  return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(fnd::Error* error) {
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  // "Now" comes from the injected clock, or the current clock when none was given. Rows at or
  // before now minus the 3-day TTL are deleted. With now at 1,000,000 the cutoff is 740,800, so a
  // row stamped 740,800 goes and one at 740,801 stays.
  const double now = (clock_ ? clock_ : dispatch::Clock::current())->wallTime();
  return store
      ->deleteRecordsFromTableWithName(kAPMEActivatedSnapshotTable,
                                       std::string(kTimestampColumn) + " <= ?",
                                       {fnd::Value(now - APMEFlagTimeToLiveInSeconds)}, error)
      .has_value();
}

bool APMEDatabase::deleteRowOfSDKName(const std::string& table, const std::string& sdkName,
                                      fnd::Error* error) {
  // The empty-name check comes before the store check, so an empty name fails with code 1 even
  // when no store is open. The row is then deleted by its primary key.
  if (sdkName.empty()) return ZIVSetError(error, kBadArgument, "Received empty SDK Name");
  ZIVSqliteStore* store = openStore(error);
  if (!store) return false;
  return store->deleteRecordFromTableWithName(table, kSDKNameColumn, fnd::Value(sdkName), error);
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& sdkName,
                                                       fnd::Error* error) {
  return deleteRowOfSDKName(kAPMEActivatedSnapshotTable, sdkName, error);
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& sdkName,
                                                     fnd::Error* error) {
  return deleteRowOfSDKName(kAPMEPendingSnapshotTable, sdkName, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& sdkName, fnd::Error* error) {
  return deleteRowOfSDKName(kAPMELaunchedSnapshotTable, sdkName, error);
}
