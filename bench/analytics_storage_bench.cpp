// The write the event pipeline makes for each event: in one exclusive transaction, the trim to the
// storage limit (deleteRawEventsOverAbsoluteLimit) and the insert of the raw event
// (insertRawEvent, which encodes the event), through the analytics database, next to plain SQLite
// running the same statements (the same min/max check; past it, the same check of the data and
// schema versions, a row count kept in memory, boundary select and delete; and the insert of an
// event encoded once beforehand) on a table of the same layout and indexes, in the same journal
// mode and sync setting.
//
// Every figure comes from paired, interleaved rounds: each round times a batch of writes through
// one side and then the same batch through the other (the order swapping every round), on stores
// filled beforehand and brought back to their starting size, untimed, after each batch. A disk
// sync or another program that slows the machine for a while thus slows both sides of a round.
// The program prints the median of the rounds' ratios of events per second, with their minimum
// and maximum, in wall time and in CPU time of the writing thread:
//   database / plain SQLite, into an empty table and into one holding 100,000 rows, one event per
//   transaction (as the pipeline writes; goal: at least 0.85) and 100 per transaction (goal: at
//   least 0.8), with the trim and without it; the storage limit is 1,000,000 rows, so the trim
//   only checks;
//   the same at the default limit of 100,000 rows, where every event deletes the oldest row;
//   the database against itself: trim and insert / insert alone, and trim and insert at 100,000
//   rows / into an empty table (goal: at least 0.9).
// The stores live in the current home (scripts/bench.sh makes one under $TMPDIR): run it once on
// the disk and once with TMPDIR on a RAM disk (/dev/shm), where the disk does not hide the code.

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/event_model/event.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "analytics/storage/sqlite_store.h"
#include "bench/bench_ratio.h"
#include "platform/foundation/test_home.h"

namespace {

constexpr int64_t kStoredRows = 100000;
constexpr int64_t kRoomyLimit = 1000000;
constexpr int64_t kDefaultLimit = 100000;
constexpr int kBatch = 100;
constexpr int kRounds = 31;
constexpr int64_t kFingerprint = 12345;

class Settings : public ZIVDatabaseSettings {
 public:
  explicit Settings(int64_t limit) : limit_(limit) {}
  int64_t maxEventsStored() const override { return limit_; }

 private:
  int64_t limit_;
};

std::shared_ptr<ZIVEvent> MakeEvent(int64_t i) {
  return ZIVEvent::initWithOrigin("app", false, "level_up", 1700000000.0 + i, 0,
                                  {{"level", ZIVValue::initWithInt64(i)},
                                   {"character", ZIVValue::initWithString(std::string("hero"))},
                                   {"score", ZIVValue::initWithDouble(12.5)}});
}

// The row's blob as insertRawEvent stores it: the event message without its name.
fnd::Data EncodedRow(const ZIVEvent& event) {
  auto proto = event.protoEvent();
  NANOClearField(proto.get(), APMPBEvent::kName);
  return proto->protoBuffer().value_or(fnd::Data{});
}

// One side of a comparison: a store of raw events that writes batches and goes back to its
// starting number of rows.
class Side {
 public:
  virtual ~Side() = default;
  virtual bool ok() const = 0;
  // Writes `transactions` transactions of `batch` events; false when one fails.
  virtual bool Write(int transactions, int batch, bool trim) = 0;
  // Back to the starting number of rows, keeping the newest.
  virtual bool Restore() = 0;

  // Seconds per event of one batch, or nullopt when a write fails.
  std::optional<bench::Timing> Time(int transactions, int batch, bool trim) {
    auto timing = bench::TimePerItem([&] {
      return Write(transactions, batch, trim) ? static_cast<double>(transactions) * batch : 0.0;
    });
    if (!timing || !Restore()) return std::nullopt;
    return timing;
  }
};

// The analytics database, filled with `rows` events.
class DatabaseSide : public Side {
 public:
  DatabaseSide(const std::string& name, int64_t limit, int64_t rows)
      : database_(ZIVDatabase::initWithDatabaseName(name, nullptr, nullptr,
                                                    {std::make_shared<Settings>(limit), nullptr})),
        event_(MakeEvent(1)),
        rows_(rows) {
    ok_ = database_ && database_->performTransaction([&] {
      for (int64_t i = 0; i < rows; ++i) {
        if (!database_->insertRawEvent(event_, kFingerprint, false)) return false;
      }
      return true;
    });
  }

  bool ok() const override { return ok_; }
  ZIVSqliteStore& store() { return *database_->sqliteStore(); }

  bool Write(int transactions, int batch, bool trim) override {
    for (int t = 0; t < transactions; ++t) {
      const bool written = database_->performTransaction([&] {
        for (int i = 0; i < batch; ++i) {
          if (trim && !database_->deleteRawEventsOverAbsoluteLimit()) return false;
          if (!database_->insertRawEvent(event_, kFingerprint, false)) return false;
        }
        return true;
      });
      if (!written) return false;
    }
    return true;
  }

  bool Restore() override {
    auto count = store().numberForQuery("SELECT count(1) FROM raw_events", {});
    if (!count) return false;
    const int64_t excess = count->asInt() - rows_;
    if (excess <= 0) return true;
    // Rowids run without gaps: rows are only ever deleted from the old end.
    auto low = store().numberForQuery("SELECT min(rowid) FROM raw_events", {});
    return low && database_->deleteRawEventsWithMaxRowID(low->asInt() + excess - 1);
  }

 private:
  std::shared_ptr<ZIVDatabase> database_;
  std::shared_ptr<ZIVEvent> event_;
  int64_t rows_;
  bool ok_ = false;
};

// Plain SQLite: the table's layout (its indexes included) and the connection's journal mode and
// sync setting taken from `layout`, the same statements prepared once, the event encoded once.
class PlainSide : public Side {
 public:
  PlainSide(DatabaseSide& layout, const std::string& path, int64_t limit, int64_t rows)
      : keep_(limit - 1), rows_(rows) {
    ZIVSqliteStore& store = layout.store();
    std::string journal = "delete";
    auto journalRows = store.recordsForQuery("SELECT journal_mode FROM pragma_journal_mode", {});
    if (journalRows && !journalRows->empty()) {
      journal = journalRows->front().get("journal_mode").asString();
    }
    auto synchronous = store.numberForQuery("SELECT synchronous FROM pragma_synchronous", {});
    // The table and its indexes, as the database made them: each insert updates the indexes too.
    auto create = store.recordsForQuery(
        "SELECT sql FROM sqlite_master WHERE tbl_name = 'raw_events' AND sql IS NOT NULL "
        "ORDER BY type = 'index'",
        {});
    if (!synchronous || !create || create->empty()) return;
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    label_ = "journal_mode=" + journal + " synchronous=" + std::to_string(synchronous->asInt());
    Exec("PRAGMA journal_mode=" + journal);
    Exec("PRAGMA synchronous=" + std::to_string(synchronous->asInt()));
    for (const auto& statement : *create) {
      if (!Exec(statement.get("sql").asString())) return;
    }
    data_ = EncodedRow(*MakeEvent(1));
    bool prepared = true;
    for (auto [statement, sql] : {
             std::pair{&insert_,
                       "INSERT OR REPLACE INTO raw_events (name, timestamp, metadata_fingerprint, "
                       "data, is_realtime) VALUES (?, ?, ?, ?, ?);"},
             std::pair{&ends_,
                       "SELECT (SELECT min(rowid) FROM raw_events) AS low, (SELECT max(rowid) "
                       "FROM raw_events) AS high"},
             std::pair{&boundary_,
                       "SELECT rowid AS boundary FROM raw_events ORDER BY rowid ASC LIMIT 1 "
                       "OFFSET ?"},
             std::pair{&remove_, "DELETE FROM raw_events WHERE rowid <= ?"},
             std::pair{&versions_,
                       "SELECT data_version, schema_version FROM pragma_data_version, "
                       "pragma_schema_version"},
             std::pair{&count_, "SELECT count(1) FROM raw_events"},
         }) {
      prepared = prepared && sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK;
    }
    ok_ = prepared && Exec("BEGIN EXCLUSIVE TRANSACTION");
    for (int64_t i = 0; ok_ && i < rows; ++i) ok_ = Insert();
    ok_ = ok_ && Exec("END TRANSACTION");
  }

  ~PlainSide() override {
    for (sqlite3_stmt* s : {insert_, ends_, boundary_, remove_, versions_, count_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  bool ok() const override { return ok_; }
  const std::string& label() const { return label_; }

  bool Write(int transactions, int batch, bool trim) override {
    for (int t = 0; t < transactions; ++t) {
      bool written = Exec("BEGIN EXCLUSIVE TRANSACTION");
      for (int i = 0; written && i < batch; ++i) written = (!trim || Trim()) && Insert();
      if (!(written && Exec("END TRANSACTION"))) return false;
    }
    return true;
  }

  bool Restore() override {
    sqlite3_stmt* low = nullptr;
    int64_t lowest = 0;
    if (sqlite3_prepare_v2(db_, "SELECT min(rowid), count(1) FROM raw_events", -1, &low, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(low) != SQLITE_ROW) {
      sqlite3_finalize(low);
      return false;
    }
    lowest = sqlite3_column_int64(low, 0);
    const int64_t excess = sqlite3_column_int64(low, 1) - rows_;
    sqlite3_finalize(low);
    if (excess <= 0) return true;
    sqlite3_bind_int64(remove_, 1, lowest + excess - 1);
    const bool done = sqlite3_step(remove_) == SQLITE_DONE;
    sqlite3_reset(remove_);
    rows_kept_ = -1;
    return done;
  }

 private:
  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  bool Insert() {
    sqlite3_bind_text(insert_, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_, 2, 1700000001.0);
    sqlite3_bind_int64(insert_, 3, kFingerprint);
    sqlite3_bind_blob(insert_, 4, data_.data(), static_cast<int>(data_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, 0);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    if (done && rows_kept_ >= 0) ++rows_kept_;
    return done;
  }

  // The row count kept in memory, as the database keeps it: counted once, then followed.
  bool Trim() {
    if (sqlite3_step(ends_) != SQLITE_ROW) return false;
    const bool empty = sqlite3_column_type(ends_, 0) != SQLITE_INTEGER;
    const int64_t low = sqlite3_column_int64(ends_, 0);
    const int64_t high = sqlite3_column_int64(ends_, 1);
    sqlite3_reset(ends_);
    if (empty || high - low + 1 <= keep_) return true;
    const bool checked = sqlite3_step(versions_) == SQLITE_ROW;
    sqlite3_reset(versions_);
    if (!checked) return false;
    if (rows_kept_ < 0) {
      if (sqlite3_step(count_) != SQLITE_ROW) return false;
      rows_kept_ = sqlite3_column_int64(count_, 0);
      sqlite3_reset(count_);
    }
    if (rows_kept_ <= keep_) return true;
    sqlite3_bind_int64(boundary_, 1, rows_kept_ - keep_ - 1);
    const int step = sqlite3_step(boundary_);
    const int64_t cut = sqlite3_column_int64(boundary_, 0);
    sqlite3_reset(boundary_);
    if (step != SQLITE_ROW) return step == SQLITE_DONE;
    sqlite3_bind_int64(remove_, 1, cut);
    const bool done = sqlite3_step(remove_) == SQLITE_DONE;
    sqlite3_reset(remove_);
    if (done) rows_kept_ -= sqlite3_changes64(db_);
    return done;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* ends_ = nullptr;
  sqlite3_stmt* boundary_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* versions_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  fnd::Data data_;
  std::string label_;
  const int64_t keep_;
  const int64_t rows_;
  int64_t rows_kept_ = -1;
  bool ok_ = false;
};

// Transactions per timed batch: as many as take about 20 ms (a disk's sync makes a transaction
// slower than a RAM disk's by a hundred times), at most 200 of one event and 20 of 100; 0 when
// the side cannot write.
int TransactionsPerBatch(Side& side, bool trim, int batch) {
  constexpr int kProbe = 5;
  std::optional<bench::Timing> probe = side.Time(kProbe, batch, trim);
  if (!probe) return 0;
  const double perTransaction = probe->wall * batch;
  const int most = batch == 1 ? 200 : 20;
  if (perTransaction <= 0) return most;
  return std::clamp(static_cast<int>(0.02 / perTransaction), kProbe, most);
}

// rate(a) / rate(b) over paired rounds of batches of `batch` events per transaction.
void Compare(const std::string& label, Side& a, bool trimA, Side& b, bool trimB, int batch,
             const char* goal) {
  const int transactions = TransactionsPerBatch(a, trimA, batch);
  if (transactions == 0) {
    std::printf("%-58s failed\n", label.c_str());
    return;
  }
  const bench::PairedResult result =
      bench::PairedRatio([&] { return a.Time(transactions, batch, trimA); },
                         [&] { return b.Time(transactions, batch, trimB); }, kRounds);
  bench::PrintPaired(label.c_str(), result, goal);
}

bool Run() {
  fnd::ScopedTestHome home;
  DatabaseSide roomy("roomy.sql", kRoomyLimit, kStoredRows);
  DatabaseSide empty("empty.sql", kRoomyLimit, 0);
  DatabaseSide full("full.sql", kDefaultLimit, kStoredRows);
  if (!roomy.ok() || !empty.ok() || !full.ok()) {
    std::printf("could not prepare the databases\n");
    return false;
  }
  const std::string folder = roomy.store().databasePath() + ".plain-";
  PlainSide plainRoomy(roomy, folder + "roomy", kRoomyLimit, kStoredRows);
  PlainSide plainEmpty(roomy, folder + "empty", kRoomyLimit, 0);
  PlainSide plainFull(roomy, folder + "full", kDefaultLimit, kStoredRows);
  if (!plainRoomy.ok() || !plainEmpty.ok() || !plainFull.ok()) {
    std::printf("could not prepare the plain SQLite baselines\n");
    return false;
  }
  const std::string rows = std::to_string(kStoredRows);
  std::printf(
      "Paired rounds, median (min-max) of the rounds' ratios of events per second; stores in %s, "
      "%s\n\n",
      home.path().c_str(), plainRoomy.label().c_str());
  std::printf("database / plain SQLite, the same statements, limit %lld\n",
              static_cast<long long>(kRoomyLimit));
  for (int batch : {1, kBatch}) {
    const char* goal = batch == 1 ? "goal >= 0.85" : "goal >= 0.8";
    const std::string mode = batch == 1 ? "1 event per transaction" : "100 per transaction";
    for (bool trim : {true, false}) {
      const std::string write = trim ? "trim+insert" : "insert";
      Compare(write + ", " + mode + ", 0 rows", empty, trim, plainEmpty, trim, batch, goal);
      Compare(write + ", " + mode + ", " + rows + " rows", roomy, trim, plainRoomy, trim, batch,
              goal);
    }
  }
  std::printf("\ndatabase / plain SQLite, full store (limit %lld: every event deletes one)\n",
              static_cast<long long>(kDefaultLimit));
  for (int batch : {1, kBatch}) {
    Compare(std::string("trim+insert, ") +
                (batch == 1 ? "1 event per transaction" : "100 per transaction"),
            full, true, plainFull, true, batch, "same statements");
  }
  std::printf("\nthe database against itself\n");
  for (int batch : {1, kBatch}) {
    const std::string mode = batch == 1 ? ", 1 per transaction" : ", 100 per transaction";
    Compare("trim+insert / insert alone at " + rows + " rows" + mode, roomy, true, roomy, false,
            batch, "goal >= 0.9");
    Compare("full store trim+insert / insert alone" + mode, full, true, full, false, batch,
            "goal >= 0.9");
    Compare("trim+insert at " + rows + " rows / empty" + mode, roomy, true, empty, true, batch,
            "goal >= 0.9");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Google Benchmark's flags, which scripts/bench.sh may hand every program, change nothing here.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 1;
    }
  }
  // Each line as soon as it is measured, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run() ? 0 : 1;
}
