#include "analytics/storage/database_schema.h"

#include <iterator>

namespace {

// The text of the table constraint over two columns.
std::string PrimaryKeyOver(const std::string& first, const std::string& second) {
  return "(" + first + ", " + second + ")";
}

// The app-metadata row, the raw events and their metadata, event aggregates, user attributes and
// the upload queue.
std::vector<ZIVDatabaseTableDescription> EventTables() {
  return {
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}},
       // Scheduling reads the latest event time and whether a real-time event waits after every
       // logged event, and the stale-data sweep deletes by time: without these each is a scan of
       // the whole backlog. Real-time rows are rare, so their index covers only them.
       {"CREATE INDEX IF NOT EXISTS raw_events_timestamp ON raw_events (timestamp)",
        "CREATE INDEX IF NOT EXISTS raw_events_realtime ON raw_events (is_realtime) "
        "WHERE is_realtime = 1"}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       // What the upload learned about a row that failed (see ZIVDatabase): a row held apart
       // from the batches of the others, and the most bundles a row travels with.
       {{"is_realtime", "INTEGER"},
        {"retry_count", "INTEGER"},
        {"held_apart", "INTEGER"},
        {"batch_limit", "INTEGER"}},
       {},
       // Every upload asks for the rows held apart, which are few; the rows with a batch limit
       // are read and changed as a whole while a split batch is sent.
       {"CREATE INDEX IF NOT EXISTS queue_held_apart ON queue (held_apart) "
        "WHERE held_apart IS NOT NULL",
        "CREATE INDEX IF NOT EXISTS queue_batch_limit ON queue (batch_limit) "
        "WHERE batch_limit IS NOT NULL"}},
  };
}

// The stored audience filters and their results.
std::vector<ZIVDatabaseTableDescription> AudienceTables() {
  return {
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", PrimaryKeyOver("audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", PrimaryKeyOver("audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
  };
}

// The purchase de-duplication sets, conditional user properties, complex events under audience
// evaluation and on-device measurement values.
std::vector<ZIVDatabaseTableDescription> OtherTables() {
  return {
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {"main_event_params",
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
      {"odm_values",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "TEXT NOT NULL"}},
       {},
       {}},
  };
}

// Every table, in the order they are made.
std::vector<ZIVDatabaseTableDescription> BuildTables() {
  std::vector<ZIVDatabaseTableDescription> tables = EventTables();
  for (auto part : {AudienceTables(), OtherTables()}) {
    tables.insert(tables.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  return tables;
}

}  // namespace

const std::vector<ZIVDatabaseTableDescription>& ZIVDatabaseTables() {
  static const std::vector<ZIVDatabaseTableDescription> tables = BuildTables();
  return tables;
}

const ZIVDatabaseTableDescription* ZIVDatabaseTableNamed(const std::string& name) {
  for (const ZIVDatabaseTableDescription& table : ZIVDatabaseTables()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}
