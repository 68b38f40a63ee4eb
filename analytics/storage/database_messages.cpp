// ZIVDatabase: the table families whose rows hold wire messages: raw events and their metadata,
// the upload queue, the measurement configuration, conditional user properties, complex events
// and the flags of stored audience filters.

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <span>
#include <type_traits>

#include "analytics/event_model/event.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/proto/messages.h"
#include "analytics/proto/nano_codec.h"
#include "analytics/storage/database.h"
#include "analytics/storage/storage_log.h"
#include "analytics/storage/table_statements.h"
#include "platform/security/gzip.h"

namespace {

// These names are passed to the store's generic helpers, while the SQL strings below spell the
// same tables out literally ("raw_events", "queue" and so on), so a rename has to change both.
constexpr const char* kRawEventsTable = "raw_events";
constexpr const char* kRawEventsMetadataTable = "raw_events_metadata";
constexpr const char* kQueueTable = "queue";
constexpr const char* kConditionalPropertiesTable = "conditional_properties";
constexpr const char* kMainEventParamsTable = "main_event_params";

// The cap on a queue row's retry count. Increments stop once a row reaches it, and a stored count
// is clamped to it when copied into the bundle's 32-bit retry field.
constexpr int32_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

// Builds the bound-parameter list for an IN clause: a count of 3 gives "?,?,?" and a count of 0
// gives an empty string. Every caller in this file either guards against an empty id list or skips
// the clause when the list is empty.
std::string Placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// The ids become bound values in the same order as the "?" marks that Placeholders() writes for
// them.
fnd::Array RowIDValues(const std::vector<int64_t>& rowIDs) {
  fnd::Array values;
  for (int64_t id : rowIDs) values.push_back(fnd::Value::Int64(id));
  return values;
}

// The encoded event as the conditional-property and complex-event rows store it.
std::optional<fnd::Data> EncodedEvent(const ZIVEvent& event) {
  // Answers nullopt when the event has no message form, so callers can report an encoding failure
  // rather than store empty bytes.
  auto proto = event.protoEvent();
  if (!proto) return std::nullopt;
  return proto->protoBuffer();
}

// A null or non-blob column (an optional event column left empty) gives a null event. So do bytes
// that do not decode, which is why callers must treat null as "no event" and not as an error on
// its own.
std::shared_ptr<ZIVEvent> DecodedEvent(const fnd::Value& stored) {
  if (!stored.isData()) return nullptr;
  auto proto = APMPBEvent::initWithBuffer(*stored.data());
  if (!proto) return nullptr;
  return ZIVEvent::initWithEventProto(*proto);
}

// The encoded event as "raw_events"."data" stores it: the name lives in its own column.
std::optional<fnd::Data> EncodedRawEvent(const ZIVEvent& event) {
  // The bytes are stored next to a separate name column. Reads put the name back from that column,
  // in RawEventFromColumns and EventFromStoredMessage.
  return event.encodedProtoEvent(false);
}

}  // namespace

// ---- Raw event metadata.

bool ZIVDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                                    fnd::Error* error) {
  // The fingerprint comes from the encoded bytes themselves, so identical metadata always maps to
  // the same fingerprint and therefore to a single row.
  std::optional<fnd::Data> data = metadata.protoBuffer();
  if (!data) return ZIVSetError(error, 1, "Failed to encode raw event metadata");
  return insertIfNotExistsRawEventMetadata(*data, static_cast<int64_t>(ziv_64LSBMD5(*data)), error);
}

bool ZIVDatabase::insertIfNotExistsRawEventMetadata(const fnd::Data& encoded, int64_t fingerprint,
                                                    fnd::Error* error) {
  // The store is checked here because the row count below is the first thing that touches it.
  if (!sqliteStore_) return ZIVSetError(error, 2, "Row count failed. Database not open.");
  // The existence check comes before the write. A row already stored under this fingerprint is
  // left as it is and the call succeeds, so a second insert of the same metadata never rewrites
  // it.
  std::optional<int64_t> existing = sqliteStore_->rowCountForTableWithName(
      kRawEventsMetadataTable, "metadata_fingerprint", fnd::Value::Int64(fingerprint), error);
  // A failed count leaves *error as the store set it, and nothing is written.
  if (!existing) return false;
  if (*existing > 0) return true;
  Row row;
  row.set("metadata_fingerprint", fnd::Value::Int64(fingerprint));
  row.set("metadata", fnd::Value(encoded));
  // The upsert is keyed on the fingerprint, and the table's maximum row count is passed along with
  // the new row.
  return upsertDataType(row, kRawEventsMetadataTable, "metadata_fingerprint",
                        fnd::Value::Int64(fingerprint), ZIVDatabaseRawEventsMetadataMaxCount,
                        error);
}

std::optional<fnd::Data> ZIVDatabase::queryRawEventsMetadataDataWithFingerprint(int64_t fingerprint,
                                                                                fnd::Error* error,
                                                                                bool* unusable) {
  // The flag starts false so that a caller can tell a failed query (false, nothing learned) from a
  // row that is present but can never be used (true).
  if (unusable) *unusable = false;
  auto rows =
      rowsForQuery("SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                   {fnd::Value::Int64(fingerprint)}, error);
  // A query failure returns with *unusable still false, so a later attempt may yet succeed.
  if (!rows) return std::nullopt;
  // A missing row is read as a null value, so a fingerprint with no metadata row is also reported
  // as unusable.
  const fnd::Value metadata = rows->empty() ? fnd::Value() : rows->front().get("metadata");
  if (!metadata.isData() || metadata.data()->empty()) {
    if (unusable) *unusable = true;
    ZIVSetError(error, 3, "Event metadata should not be empty for getting measurement bundle");
    return std::nullopt;
  }
  // Every bundle of it would be refused by the queue: the engine never writes one this large.
  if (metadata.data()->size() > ZIVDatabaseMaxBundleSize) {
    if (unusable) *unusable = true;
    ZIVSetError(error, 3, "Event metadata larger than a bundle may be");
    return std::nullopt;
  }
  // The answer is a copy of the stored bytes, already checked to be non-empty and within the
  // bundle size limit.
  return *metadata.data();
}

// Decoding wrapper over queryRawEventsMetadataDataWithFingerprint(): the size and emptiness checks
// happen there, and only the message decode is added here.
std::shared_ptr<APMPBMeasurementBundle> ZIVDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, fnd::Error* error, bool* unusable) {
  std::optional<fnd::Data> data =
      queryRawEventsMetadataDataWithFingerprint(fingerprint, error, unusable);
  // The inner call has already set *error and *unusable as needed.
  if (!data) return nullptr;
  auto bundle = APMPBMeasurementBundle::initWithBuffer(*data);
  // Bytes that pass the size checks but do not decode are just as unusable, so the flag is raised
  // for them too.
  if (!bundle) {
    if (unusable) *unusable = true;
    ZIVSetError(error, 3, ZIVRawEventsMetadataDecodeFailure);
  }
  return bundle;
}

// Success means the delete statement ran, even when no row had this fingerprint, because only the
// presence of a deleted count is tested.
bool ZIVDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint,
                                                                fnd::Error* error) {
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kRawEventsMetadataTable, "metadata_fingerprint == ?",
                                       {fnd::Value::Int64(fingerprint)}, error)
      .has_value();
}

// Only the metadata column is updated. The fingerprint key stays as it was, even when the new
// bytes would hash to a different value.
bool ZIVDatabase::replaceRawEventMetadataWithFingerprint(int64_t fingerprint,
                                                         const fnd::Data& encoded,
                                                         fnd::Error* error) {
  // Empty bytes are refused before the store is touched, since a row with empty metadata is read
  // back as unusable.
  if (encoded.empty()) return ZIVSetError(error, 1, "Received empty raw event metadata");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update record failed. Database not open.");
  Row row;
  row.set("metadata", fnd::Value(encoded));
  return sqliteStore_->updateRecord(row, kRawEventsMetadataTable, "metadata_fingerprint",
                                    fnd::Value::Int64(fingerprint), error);
}

// Removes every metadata row that no raw_events row refers to by fingerprint. It belongs after raw
// events are deleted, or the rows still in use would keep their metadata anyway.
bool ZIVDatabase::deleteUnusedRawEventsMetadata(fnd::Error* error) {
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kRawEventsMetadataTable,
          "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {},
          error)
      .has_value();
}

// ---- Raw events.

bool ZIVDatabase::insertRawEvent(const std::shared_ptr<ZIVEvent>& event, int64_t fingerprint,
                                 bool isRealtime, fnd::Error* error) {
  // The checks run in a fixed order: a null event, then a failed encode (both code 1), then a
  // closed store (code 2). That lets callers tell a bad event from an unavailable database.
  if (!event) return ZIVSetError(error, 1, "Received nil raw event");
  std::optional<fnd::Data> data = EncodedRawEvent(*event);
  if (!data) return ZIVSetError(error, 1, "Failed to encode raw event");
  // The store must also be open here, not just present, because the insert goes through a
  // statement that is prepared on the open connection.
  if (!sqliteStore_ || !sqliteStore_->isOpen()) {
    return ZIVSetError(error, 2, "Upsert record failed. Database not open.");
  }
  // Bound straight from the event into the statement prepared once: no row is built.
  return tableStatements(kRawEventsTable)
      .insert({ZIVSqliteBinding::Text(event->name()), ZIVSqliteBinding::Real(event->timestamp()),
               ZIVSqliteBinding::Integer(fingerprint), ZIVSqliteBinding::Blob(*data),
               ZIVSqliteBinding::Integer(isRealtime ? 1 : 0)},
              error);
}

// Rewrites every column of the row whose rowid the raw event carries. The realtime flag comes from
// the event itself, not from a parameter.
bool ZIVDatabase::updateRawEvent(const ZIVRawEventData& rawEvent, fnd::Error* error) {
  if (!rawEvent.rawEvent()) return ZIVSetError(error, 1, "Received nil raw event");
  std::optional<fnd::Data> data = EncodedRawEvent(*rawEvent.rawEvent());
  if (!data) return ZIVSetError(error, 1, "Failed to encode raw event");
  Row row;
  row.set("name", rawEvent.rawEvent()->name());
  row.set("timestamp", rawEvent.rawEvent()->timestamp());
  row.set("metadata_fingerprint", fnd::Value::Int64(rawEvent.metadataFingerprint()));
  row.set("data", fnd::Value(std::move(*data)));
  // Stored as 1 or 0, so the EXISTS queries on is_realtime = 1 find realtime rows.
  row.set("is_realtime", rawEvent.rawEvent()->isRealtime() ? 1 : 0);
  return updateDataType(row, kRawEventsTable, "rowid", fnd::Value::Int64(rawEvent.rowID()), error);
}

// Relies on SQLite's rule that a bare column beside MIN() is taken from the row holding that
// minimum. The fingerprint is therefore the one on the lowest rowid, which is the oldest stored
// event.
std::optional<int64_t> ZIVDatabase::nextMetadataFingerprintToProcess(
    fnd::Error* error, std::optional<int64_t>* unusableRowID) {
  auto rows = rowsForQuery("SELECT metadata_fingerprint, MIN(rowid) AS first_row FROM raw_events",
                           {}, error);
  // The aggregate always yields one row, even for an empty table, so the empty check only guards a
  // store that answered no rows at all.
  if (!rows || rows->empty()) return std::nullopt;
  const fnd::Value fingerprint = rows->front().get("metadata_fingerprint");
  // On an empty table both columns are null, so this branch returns without setting
  // *unusableRowID.
  if (!fingerprint.isInt()) {
    // No rows at all reads as a null row id; a row's fingerprint that is text or a fraction
    // belongs to no metadata and would be met first by every pass.
    const fnd::Value rowID = rows->front().get("first_row");
    // The caller gets the id of the row that blocks the queue and can delete it, so that later
    // passes move past it.
    if (unusableRowID && rowID.isInt()) *unusableRowID = rowID.asInt();
    return std::nullopt;
  }
  return fingerprint.asInt();
}

namespace {

// The event of a stored row through its decoded message; sets *error and answers null when the
// bytes do not decode or lack a string origin.
std::shared_ptr<ZIVEvent> EventFromStoredMessage(const fnd::Data& data, const fnd::Value& name,
                                                 std::optional<double> rowTimestamp, bool* refused,
                                                 fnd::Error* error) {
  // The bytes are decoded as a full event message; a failure stops here with its own specific
  // message.
  auto proto = APMPBEvent::initWithBuffer(data);
  if (!proto) {
    ZIVSetError(error, 3, "Cannot create an event from database. Unable to parse event data");
    return nullptr;
  }
  // The origin must be there, as a string.
  bool hasOrigin = false;
  // Every "_o" parameter has to carry a string value, and at least one must be present. A single
  // non-string "_o" refuses the whole row.
  auto params = NANOGetArray(proto.get(), APMPBEvent::kParams, &APMPBEventParam::messageClass());
  for (const fnd::Value& item : params.value_or(fnd::Array())) {
    auto param = item.recordAs<APMPBEventParam>();
    if (!param || NANOGetString(param.get(), APMPBEventParam::kName) != "_o") continue;
    if (!NANOGetString(param.get(), APMPBEventParam::kStringValue)) {
      ZIVSetError(error, 3,
                  "Cannot create an event from database. Origin parameter is not a string");
      return nullptr;
    }
    hasOrigin = true;
  }
  if (!hasOrigin) {
    ZIVSetError(error, 3, "Cannot create an event from database. Missing origin parameter");
    return nullptr;
  }
  // The stored message has no name of its own, so the row's name column is written into it before
  // the event is built.
  NANOSetString(proto.get(), APMPBEvent::kName, name);
  *refused = true;  // From here on, a null event is one the constructor refused.
  // The row's timestamp is the event's, to the full precision of its column.
  return rowTimestamp ? ZIVEvent::initWithEventProto(*proto, *rowTimestamp)
                      : ZIVEvent::initWithEventProto(*proto);
}

}  // namespace

namespace {

// A raw event row -> its raw event, from the row's columns: `data` present as bytes, `name` and
// the fingerprint as the row holds them (null when absent), `timestamp` when it is a number.
std::shared_ptr<ZIVRawEventData> RawEventFromColumns(std::span<const uint8_t> data,
                                                     const fnd::Value& name,
                                                     std::optional<double> timestamp, int64_t rowID,
                                                     std::optional<int64_t> fingerprint,
                                                     fnd::Error* error) {
  // A row this large was not written by the engine, and no bundle could carry it.
  if (data.size() > ZIVDatabaseMaxRawEventSize) {
    // The size is checked before either decoder runs, so an oversized blob is never parsed.
    ZIVSetError(error, 3, "Cannot create an event from database. Event too large");
    return nullptr;
  }
  // The rows this program writes hold the plain form that is read without building the message;
  // anything else takes the message's road.
  std::optional<std::shared_ptr<ZIVEvent>> direct;
  // Only a string name allows the direct decode. An engaged optional means the direct decoder took
  // these bytes, even if it answered a null event; a disengaged one sends the bytes down the
  // message road.
  if (name.isString()) direct = ZIVEvent::initWithEncodedEvent(data, name.asString(), timestamp);
  // Starts true only for the direct road. EventFromStoredMessage turns it true itself once its own
  // checks have passed, so "refused" always means that an event constructor said no.
  bool refused = direct.has_value();
  std::shared_ptr<ZIVEvent> event =
      direct ? *direct
             : EventFromStoredMessage(fnd::Data(data.begin(), data.end()), name, timestamp,
                                      &refused, error);
  if (!event) {
    // When nothing was refused, EventFromStoredMessage has already written a more specific error,
    // and it is kept.
    if (refused) ZIVSetError(error, 3, "Cannot create an event from database. Invalid event");
    return nullptr;
  }
  // A missing fingerprint makes initWithRawEvent log and answer null, which is reported as an
  // invalid event.
  auto rawEvent = ZIVRawEventData::initWithRawEvent(event, rowID, fingerprint);
  if (!rawEvent) ZIVSetError(error, 3, "Cannot create an event from database. Invalid event");
  return rawEvent;
}

// Shared by the record path and the streaming path, so both report a missing blob with identical
// text.
void SetMissingEventDataError(fnd::Error* error) {
  ZIVSetError(error, 3, "Cannot create an event from database. Missing event data");
}

}  // namespace

// Converts a fetched record into a raw event. Only blob data is accepted, a timestamp counts only
// when it is a number, a fingerprint only when it is an integer, and a missing rowid reads as 0.
std::shared_ptr<ZIVRawEventData> ZIVDatabase::rawEventDataFromDictionary(const Row& row,
                                                                         fnd::Error* error) {
  const fnd::Value data = row.get("data");
  if (!data.isData()) {
    SetMissingEventDataError(error);
    return nullptr;
  }
  const fnd::Value rowTimestamp = row.get("timestamp");
  const fnd::Value fingerprint = row.get("metadata_fingerprint");
  return RawEventFromColumns(
      *data.data(), row.get("name"),
      rowTimestamp.isNumber() ? std::optional<double>(rowTimestamp.asDouble()) : std::nullopt,
      row.get("rowid").asInt(0),
      fingerprint.isInt() ? std::optional<int64_t>(fingerprint.asInt()) : std::nullopt, error);
}

namespace {

// Oldest first by rowid. The row limit is a bound parameter, so both readers below share the one
// SQL text.
constexpr const char* kRawEventsOfFingerprintQuery =
    "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?";

}  // namespace

std::optional<std::vector<std::shared_ptr<ZIVRawEventData>>>
ZIVDatabase::rawEventsWithMetadataFingerprint(int64_t fingerprint, fnd::Error* error,
                                              const ZIVSqliteStore::RecordFilter& eventFilter) {
  // A missing store is reported with code 2, like the store's other "not open" failures.
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // An empty filter is replaced by one that keeps every row, so the store always receives a
  // callable.
  auto rows = sqliteStore_->recordsForQuery(
      kRawEventsOfFingerprintQuery,
      {fnd::Value::Int64(fingerprint), fnd::Value::Int64(ZIVDatabaseRawEventsSelectLimit)}, error,
      eventFilter ? eventFilter : [](size_t, const Row&) { return true; });
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVRawEventData>> events;
  // Holds only the latest conversion failure; earlier ones are overwritten.
  fnd::Error conversionError;
  // Rows that do not convert are skipped, so one bad row does not hide the good rows around it.
  for (const Row& row : *rows) {
    if (auto event = rawEventDataFromDictionary(row, &conversionError)) {
      events.push_back(std::move(event));
    }
  }
  // The call fails only when rows were read and none of them converted, and it reports the last
  // conversion error. An empty result, or a mix of good and bad rows, is a success.
  if (!rows->empty() && events.empty()) {
    fnd::SetError(error, conversionError);
    return std::nullopt;
  }
  return events;
}

// Streams rows to the visitor without building a record for each one. The visitor also sees rows
// that failed, as a null event together with their conversion error, and its answer decides
// whether the walk goes on.
bool ZIVDatabase::visitRawEventsWithMetadataFingerprint(int64_t fingerprint, size_t rowLimit,
                                                        fnd::Error* error,
                                                        const RawEventVisitor& visitor) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Query records failed. Database not open.");
  // Column positions by name, found in the first row: the table's columns may come in any order.
  struct Columns {
    // -1 marks a column the result does not have; valueOf() then reads it as a null value.
    int rowID = -1, name = -1, timestamp = -1, fingerprint = -1, data = -1;
  };
  // The column positions are filled from the first row only, then reused for every later row of
  // the same statement.
  std::optional<Columns> columns;
  return sqliteStore_->visitRowsForQuery(
      kRawEventsOfFingerprintQuery,
      {fnd::Value::Int64(fingerprint), fnd::Value::Int64(ZIVDatabaseRawEventsSelectLimit)}, error,
      [&](size_t index, const ZIVSqliteRow& row) {
        // Returning false ends the walk. With a rowLimit of 0 the first row stops it, and the
        // visitor is never called.
        if (index >= rowLimit) return false;
        // Column names are looked up once, since every row of one statement has the same columns.
        if (!columns) {
          columns.emplace();
          // A later column of the same name wins, as it does in a record.
          for (int column = 0; column < row.columnCount(); ++column) {
            const char* name = row.name(column);
            if (!name) continue;
            const std::string_view text(name);
            if (text == "rowid") columns->rowID = column;
            if (text == "name") columns->name = column;
            if (text == "timestamp") columns->timestamp = column;
            if (text == "metadata_fingerprint") columns->fingerprint = column;
            if (text == "data") columns->data = column;
          }
        }
        // Each column as its record value would read: see rawEventDataFromDictionary().
        auto valueOf = [&](int column) {
          // An absent column, or a value the row cannot give, reads as null, just as a missing key
          // does in a record.
          return column < 0 ? fnd::Value() : row.value(column).value_or(fnd::Value());
        };
        // An integer rowid is read directly; any other type falls back to the value conversion
        // with a default of 0, as rawEventDataFromDictionary() does.
        const int64_t rowID =
            columns->rowID >= 0 && row.type(columns->rowID) == ZIVSqliteColumnType::kInteger
                ? row.integer(columns->rowID)
                : valueOf(columns->rowID).asInt(0);
        fnd::Error conversionError;
        std::shared_ptr<ZIVRawEventData> rawEvent;
        // Only a blob counts as event data. Text, null, or an absent column gives an empty span,
        // which is reported as missing data.
        const std::span<const uint8_t> data =
            columns->data >= 0 && row.type(columns->data) == ZIVSqliteColumnType::kBlob
                ? row.blob(columns->data)
                : std::span<const uint8_t>();
        // The visitor still receives this row, with a null event and the missing-data error.
        if (data.empty()) {
          SetMissingEventDataError(&conversionError);
        } else {
          std::optional<double> timestamp;
          const std::optional<ZIVSqliteColumnType> timestampType =
              columns->timestamp >= 0 ? std::optional(row.type(columns->timestamp)) : std::nullopt;
          // An integer timestamp is widened to double. Text or null leaves it unset, so the event
          // uses the time its message carries.
          if (timestampType == ZIVSqliteColumnType::kInteger) {
            timestamp = static_cast<double>(row.integer(columns->timestamp));
          } else if (timestampType == ZIVSqliteColumnType::kFloat) {
            timestamp = row.real(columns->timestamp);
          }
          // Matches the record path: only an integer fingerprint counts, and anything else reaches
          // RawEventFromColumns as nullopt, where the event is refused.
          const bool hasFingerprint =
              columns->fingerprint >= 0 &&
              row.type(columns->fingerprint) == ZIVSqliteColumnType::kInteger;
          rawEvent = RawEventFromColumns(
              data, valueOf(columns->name), timestamp, rowID,
              hasFingerprint ? std::optional<int64_t>(row.integer(columns->fingerprint))
                             : std::nullopt,
              &conversionError);
        }
        // The visitor's answer is the walk's answer, so it can stop early. The method itself
        // answers whatever visitRowsForQuery reports.
        return visitor(index, rowID, std::move(rawEvent), conversionError);
      });
}

// Reads at most maxEventsStored() rows, oldest first. Rows that do not convert are dropped without
// any error being raised.
std::optional<std::vector<std::shared_ptr<ZIVRawEventData>>> ZIVDatabase::allRawEventsWithError(
    fnd::Error* error) {
  auto rows = rowsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid LIMIT ?",
                           {fnd::Value::Int64(settings_->maxEventsStored())}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVRawEventData>> events;
  for (const Row& row : *rows) {
    if (auto event = rawEventDataFromDictionary(row)) events.push_back(std::move(event));
  }
  return events;
}

namespace {

// Passes on the absence of a number; any value that is present is read as a double.
std::optional<double> OptionalDouble(const std::optional<fnd::Value>& value) {
  if (!value) return std::nullopt;
  return value->asDouble();
}

}  // namespace

std::optional<double> ZIVDatabase::queryLatestRawEventTime(fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  return OptionalDouble(
      sqliteStore_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error));
}

// EXISTS yields 0 or 1, which boolForQuery turns into a bool; LIMIT 1 lets the inner scan stop at
// the first match.
std::optional<bool> ZIVDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                         fnd::Error* error) {
  return boolForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
      {fnd::Value::Int64(fingerprint)}, error);
}

std::optional<bool> ZIVDatabase::containsRealtimeRawEventsWithError(fnd::Error* error) {
  return boolForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                      error);
}

// Phrased with NOT EXISTS, so that true means the table is empty.
std::optional<bool> ZIVDatabase::isRawEventsTableEmpty(fnd::Error* error) {
  return boolForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

// The bound is inclusive: every raw event up to and including this rowid is deleted.
bool ZIVDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, fnd::Error* error) {
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kRawEventsTable, "rowid <= ?", {fnd::Value::Int64(rowID)},
                                       error)
      .has_value();
}

// Trims raw_events through trimTable(), using one less than maxEventsStored() as the limit.
std::optional<int64_t> ZIVDatabase::deleteRawEventsOverAbsoluteLimit(fnd::Error* error) {
  return trimTable(kRawEventsTable, settings_->maxEventsStored() - 1, error);
}

std::optional<int64_t> ZIVDatabase::deleteRawEventsOutsideAge(
    double maxAge, fnd::Error* error, std::optional<int64_t> sparedThroughRowID) {
  // A negative age would make the two ranges overlap and match every row, so it is refused.
  if (maxAge < 0) {
    ZIVSetError(error, 1, "Cannot delete stale raw events given negative time period");
    return std::nullopt;
  }
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  // Farther than the age from now on either side, written as two ranges so that the time index
  // finds them instead of a scan of every stored event.
  const double current = now();
  // The cast makes both sides compare as REAL numbers, whatever type the bound value carries.
  std::string condition = "(timestamp < cast(? as REAL) OR timestamp > cast(? as REAL))";
  fnd::Array values{fnd::Value(current - maxAge), fnd::Value(current + maxAge)};
  // Rows up to and including this rowid survive whatever their age, so events already placed in a
  // bundle being stored are not deleted.
  if (sparedThroughRowID) {
    condition += " AND rowid > ?";
    values.push_back(fnd::Value::Int64(*sparedThroughRowID));
  }
  // Answers the number of rows deleted, or nullopt when the delete failed.
  return sqliteStore_->deleteRecordsFromTableWithName(kRawEventsTable, condition, values, error);
}

namespace {

// Events an upload no longer takes (or whose time is far ahead of the clock) are lost: counted.
void LogStaleRawEventsDeleted(int64_t deleted) {
  // Nothing is logged when nothing was lost.
  if (deleted <= 0) return;
  ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12066,
                "Data loss. Raw events outside the upload time span deleted. Count",
                {fnd::Value::Int64(deleted)});
}

}  // namespace

// Deletes raw events older or newer than maxAge with no rowid spared. The loss count is logged
// only after the enclosing transaction commits.
bool ZIVDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, fnd::Error* error) {
  const std::optional<int64_t> deleted = deleteRawEventsOutsideAge(maxAge, error);
  if (!deleted) return false;
  // Counted once the deletion stands: a caller's transaction rolled back has lost nothing.
  sqliteStore_->runAfterCommit([deleted = *deleted] { LogStaleRawEventsDeleted(deleted); });
  return true;
}

// ---- Upload queue.

namespace {

// ZIVIsBundleRefusal() matches on these exact texts. Changing a message without changing its check
// would make that error stop counting as a refusal.
constexpr const char* kNilBundleMessage = "Failed to insert nil bundle";
constexpr const char* kOversizedBundleMessage =
    "Failed to insert bundle larger than an upload can carry";
constexpr const char* kBundleWithoutTimestampMessage =
    "Failed to insert bundle without valid timestamp";

}  // namespace

// A refusal is the domain, code 1, and one of the three texts above. Other code-1 errors, such as
// the missing App ID, do not count as refusals.
bool ZIVIsBundleRefusal(const fnd::Error& error) {
  if (error.domain() != kZIVErrorDomain || error.code() != 1) return false;
  const std::string description = error.localizedDescription();
  return description == kNilBundleMessage || description == kOversizedBundleMessage ||
         description == kBundleWithoutTimestampMessage;
}

bool ZIVDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime,
                               fnd::Error* error,
                               std::optional<int64_t> bundledRawEventsThroughRowID) {
  // A bundle that cannot be encoded is reported with the same text as a nil one.
  std::optional<fnd::Data> data = bundle.protoBuffer();
  if (!data) return ZIVSetError(error, 1, kNilBundleMessage);
  return insertBundle(bundle, *data, isRealtime, error, bundledRawEventsThroughRowID);
}

bool ZIVDatabase::insertBundle(const APMPBMeasurementBundle& bundle, const fnd::Data& encoded,
                               bool isRealtime, fnd::Error* error,
                               std::optional<int64_t> bundledRawEventsThroughRowID) {
  // The encoded bytes are taken as given. The caller is relied on to pass the encoding of this
  // bundle, since the App ID and end time are read from the message.
  const fnd::Data* data = &encoded;
  // An empty encoding is refused with the nil-bundle text, so it counts as a refusal.
  if (data->empty()) return ZIVSetError(error, 1, kNilBundleMessage);
  // No upload could carry it, and the row would be refused when read back.
  if (data->size() > ZIVDatabaseMaxBundleSize) {
    return ZIVSetError(error, 1, kOversizedBundleMessage);
  }
  std::optional<std::string> appID = NANOGetString(&bundle, APMPBMeasurementBundle::kAppId);
  // An empty App ID is refused like a missing one, but with text that ZIVIsBundleRefusal() does
  // not match.
  if (!appID || appID->empty()) {
    return ZIVSetError(error, 1, "Failed to insert bundle without App ID");
  }
  const int64_t endMillis = NANOGetInt64(&bundle, APMPBMeasurementBundle::kEndTimestampMillis);
  // Zero or negative end times are refused, so every stored row has a positive
  // bundle_end_timestamp for the stale sweep to measure.
  if (endMillis <= 0) return ZIVSetError(error, 1, kBundleWithoutTimestampMessage);

  // A failed sweep leaves stale rows for the next one; the bundle is stored all the same. The
  // bundle's own raw events go with it: deleted here they would be sent and counted lost at once.
  (void)maybeDeleteStaleData(nullptr, bundledRawEventsThroughRowID);
  // Milliseconds become seconds: an end time of 5000 ms is stored as 5.0, the unit that now() and
  // maxQueueTime() are compared in.
  const double endTimestamp = static_cast<double>(endMillis) / 1000.0;
  // Only a warning: the late bundle is still stored, and a later sweep may delete it.
  if (now() - endTimestamp > settings_->maxQueueTime()) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 12016,
                  "Storing bundle outside of the max uploading time span", {});
  }
  // A queue row is inflated before upload and never leaves the device as it is: the fastest level
  // keeps the bundling pass short, and rows of any level stay readable.
  fnd::Data compressed = security::Gzip(*data, security::kBestSpeed);
  // An empty result means compression failed, and nothing is inserted.
  if (compressed.empty()) return ZIVSetError(error, 2, "Failed to compress bundle");
  ZIVStorageLog(ZIVLogLevel::kDebug, 12018, "Saving bundle. size (bytes)",
                {fnd::Value::Int64(static_cast<int64_t>(compressed.size()))});
  Row row;
  row.set("data", fnd::Value(std::move(compressed)));
  row.set("bundle_end_timestamp", endTimestamp);
  row.set("is_realtime", isRealtime ? 1 : 0);
  // The bundle's own retry count is carried into the row, so a bundle re-queued after a failed
  // upload keeps its count.
  row.set("retry_count", NANOGetInt32(&bundle, APMPBMeasurementBundle::kRetryCount));
  return insertDataType(row, kQueueTable, error);
}

namespace {

// The most bytes a queue row may inflate to: ZIVDatabaseMaxBundleSize, or less when the row is a
// gzip stream whose trailer declares less (the size of the last member, modulo 2^32: every row the
// engine writes is one member). nullopt when the declared size is past the bound, so that such a
// row is refused without being inflated.
std::optional<size_t> InflationBound(std::span<const uint8_t> data) {
  // A gzip member has a 10-byte header and an 8-byte trailer: CRC-32 and size, little-endian.
  if (!security::IsGzipped(data) || data.size() < 18) return ZIVDatabaseMaxBundleSize;
  // The last four bytes of a gzip member are the input size, little-endian: bytes 10 27 00 00
  // (hex) declare 10000.
  const uint8_t* size = data.data() + data.size() - 4;
  const size_t declared = static_cast<size_t>(size[0]) | static_cast<size_t>(size[1]) << 8 |
                          static_cast<size_t>(size[2]) << 16 | static_cast<size_t>(size[3]) << 24;
  // A declared size past the limit refuses the row before any inflation, so an oversized row costs
  // no decompression.
  if (declared > ZIVDatabaseMaxBundleSize) return std::nullopt;
  // The declared size bounds the inflation, so a stream that inflates to more than it declared is
  // cut short and fails.
  return declared;
}

// The bytes a queue row inflates to; nullopt when the row cannot be read.
std::optional<fnd::Data> InflatedQueueRow(const fnd::Dictionary& row) {
  const fnd::Value data = row.get("data");
  // A row with no data, or empty data, cannot be read.
  if (!data.isData() || data.data()->empty()) return std::nullopt;
  std::optional<size_t> bound = InflationBound(*data.data());
  if (!bound) return std::nullopt;
  fnd::Data inflated;
  // Inflation is bounded, so a row can never expand past ZIVDatabaseMaxBundleSize bytes in memory.
  if (!security::Gunzip(*data.data(), *bound, &inflated)) return std::nullopt;
  return inflated;
}

// The row's retry count, stored into the bundle read from it.
void SetRetryCount(const fnd::Dictionary& row, APMPBMeasurementBundle* bundle) {
  // A null or zero count leaves the field unset; a count above the cap is clamped so it fits the
  // int32 field.
  const int64_t retryCount = row.get("retry_count").asInt(0);
  if (retryCount > 0) {
    NANOSetInt32(bundle, APMPBMeasurementBundle::kRetryCount,
                 static_cast<int32_t>(std::min<int64_t>(retryCount, kMaxRetryCount)));
  }
}

// One queue row -> its bundle with the row's retry count; null when the row cannot be read.
std::shared_ptr<APMPBMeasurementBundle> BundleFromQueueRow(const fnd::Dictionary& row,
                                                           size_t* encodedSize) {
  // Returns null when the row does not inflate or does not decode; the caller decides what to do
  // with that row.
  std::optional<fnd::Data> inflated = InflatedQueueRow(row);
  if (!inflated) return nullptr;
  auto bundle = APMPBMeasurementBundle::initWithBuffer(*inflated);
  if (!bundle) return nullptr;
  SetRetryCount(row, bundle.get());
  *encodedSize = inflated->size();
  return bundle;
}

// One queue row -> the bundle read for upload; nullopt for exactly the rows BundleFromQueueRow
// refuses, with the same log lines (the bytes that are not kept undecoded take its full decode).
std::optional<ZIVQueuedBundle> QueuedBundleFromQueueRow(const fnd::Dictionary& row,
                                                        size_t* encodedSize) {
  // The same inflation step as BundleFromQueueRow, so both readers refuse exactly the same rows.
  std::optional<fnd::Data> inflated = InflatedQueueRow(row);
  if (!inflated) return std::nullopt;
  ZIVQueuedBundle queued;
  std::vector<fnd::Data> kept;
  // The events and audience results are kept as undecoded bytes, and kept[0] and kept[1] follow
  // the order of the field list given here.
  queued.bundle = APMPBMeasurementBundle::initWithBufferKeepingElements(
      *inflated,
      {APMPBMeasurementBundle::kEvents, APMPBMeasurementBundle::kAudienceEvaluationResults}, &kept);
  if (queued.bundle) {
    queued.events = std::move(kept[0]);
    queued.audienceResults = std::move(kept[1]);
  } else {
    // When the partial decode fails, a full decode is tried. A bundle read this way has no kept
    // bytes, and protoBuffer() then encodes it whole.
    queued.bundle = APMPBMeasurementBundle::initWithBuffer(*inflated);
    if (!queued.bundle) return std::nullopt;
  }
  SetRetryCount(row, queued.bundle.get());
  queued.rowID = row.get("rowid").asInt();
  // A null batch_limit reads as 0, and a negative one is clamped to 0.
  queued.batchLimit = std::max<int64_t>(row.get("batch_limit").asInt(0), 0);
  *encodedSize = inflated->size();
  return queued;
}

// Queue rows in row order, each read by `read` (which refuses a row by answering nullopt), until
// `countLimit` bundles are read: the first read bundle always, later ones while the running sum of
// encoded sizes stays within `sizeLimit`. The ids of refused rows are added to *unreadable when
// given; they do not count towards the limit, so that rows that can never be read hide none after
// them.
template <typename Read>
auto WalkQueue(ZIVSqliteStore* store, int64_t countLimit, int64_t sizeLimit, fnd::Error* error,
               std::vector<int64_t>* unreadable, const std::vector<int64_t>& excluded, Read read)
    -> std::optional<std::vector<
        typename std::invoke_result_t<Read, const fnd::Dictionary&, size_t*>::value_type>> {
  using Item = typename std::invoke_result_t<Read, const fnd::Dictionary&, size_t*>::value_type;
  // Shared by both queue readers. `read` decides how a row becomes an item, and the walk applies
  // the count and size limits to whatever items it produces.
  if (!store) {
    ZIVSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  std::vector<Item> bundles;
  int64_t totalSize = 0;
  // The rows are taken one at a time and the walk ends at the first bundle over the size limit,
  // or once the count is reached: the rows after it are never read.
  const int64_t count = std::max<int64_t>(countLimit, 0);
  // A count of zero or less answers an empty list without touching the store.
  if (count == 0) return std::vector<Item>();
  // Rows already handed out can be left out; their ids are bound to the placeholders in the same
  // order.
  const std::string condition =
      excluded.empty() ? "" : " WHERE rowid NOT IN (" + Placeholders(excluded.size()) + ")";
  // The bundles are gathered inside the row filter. The rows the query returns are used only to
  // tell whether it succeeded.
  auto rows = store->recordsForQuery(
      "SELECT rowid, data, retry_count, batch_limit FROM queue" + condition + " ORDER BY rowid ASC",
      RowIDValues(excluded), error, [&](size_t, const fnd::Dictionary& row) {
        size_t size = 0;
        std::optional<Item> bundle = read(row, &size);
        if (!bundle) {
          // An unreadable row is recorded and skipped. Returning true keeps the walk going, and
          // the row does not count towards countLimit.
          if (unreadable) unreadable->push_back(row.get("rowid").asInt());
          return true;
        }
        // The size check runs before the bundle is added, and never for the first one. Example:
        // with a sizeLimit of 100 and sizes 60, 30 and 50, the first two are taken (90) and the
        // third stops the walk at 140.
        if (!bundles.empty() && totalSize + static_cast<int64_t>(size) > sizeLimit) return false;
        totalSize += static_cast<int64_t>(size);
        bundles.push_back(std::move(*bundle));
        // The walk stops once countLimit bundles are held; with a countLimit of 1 it stops after
        // the first readable row.
        return static_cast<int64_t>(bundles.size()) < count;
      });
  // Only a store failure fails the walk. Refused rows and limits that cut it short still give a
  // result.
  if (!rows) return std::nullopt;
  return bundles;
}

}  // namespace

// Encodes the partly decoded bundle with its kept events and audience results put back as the
// original bytes, so they are never decoded and re-encoded.
std::optional<fnd::Data> ZIVQueuedBundle::protoBuffer() const {
  if (!bundle) return std::nullopt;
  // A bundle that was fully decoded (no kept events) is encoded directly.
  if (!events) return bundle->protoBuffer();
  // Audience results are added only when the row had them.
  APMPBMessage::FieldElements kept{{APMPBMeasurementBundle::kEvents, &*events}};
  if (audienceResults) {
    kept.emplace_back(APMPBMeasurementBundle::kAudienceEvaluationResults, &*audienceResults);
  }
  return bundle->protoBufferWithElements(kept);
}

// Gives a fully decoded message: the kept bytes are folded back in, then the result is decoded
// again. Null means that re-encode or decode failed.
std::shared_ptr<APMPBMeasurementBundle> ZIVQueuedBundle::wholeBundle() const {
  if (!events) return bundle;
  std::optional<fnd::Data> bytes = protoBuffer();
  return bytes ? APMPBMeasurementBundle::initWithBuffer(*bytes) : nullptr;
}

std::optional<std::vector<ZIVDatabase::BundleAndRowID>> ZIVDatabase::queryBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, fnd::Error* error,
    std::vector<int64_t>* unreadableRowIDs) {
  // No rowids are excluded here; every row is decoded in full through BundleFromQueueRow.
  return WalkQueue(sqliteStore_.get(), countLimit, sizeLimit, error, unreadableRowIDs, {},
                   [](const Row& row, size_t* size) -> std::optional<BundleAndRowID> {
                     auto bundle = BundleFromQueueRow(row, size);
                     if (!bundle) return std::nullopt;
                     return BundleAndRowID(std::move(bundle), row.get("rowid").asInt());
                   });
}

std::optional<std::vector<ZIVQueuedBundle>> ZIVDatabase::queryQueuedBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, fnd::Error* error,
    std::vector<int64_t>* unreadableRowIDs, const std::vector<int64_t>& excludedRowIDs) {
  // The partial decode keeps the event bytes undecoded, and excludedRowIDs leaves out rows the
  // caller already holds.
  return WalkQueue(sqliteStore_.get(), countLimit, sizeLimit, error, unreadableRowIDs,
                   excludedRowIDs, &QueuedBundleFromQueueRow);
}

std::optional<std::vector<ZIVDatabase::BundleAndRowID>> ZIVDatabase::queryBundlesWithRowIDs(
    const std::vector<int64_t>& rowIDs, fnd::Error* error) {
  // An empty list answers an empty result without a query.
  if (rowIDs.empty()) return std::vector<BundleAndRowID>();
  // No ORDER BY and no limits: rows come back in whatever order SQLite gives, and rows that do not
  // read are left out without any error.
  auto rows = rowsForQuery("SELECT rowid, data, retry_count FROM queue WHERE rowid IN (" +
                               Placeholders(rowIDs.size()) + ")",
                           RowIDValues(rowIDs), error);
  if (!rows) return std::nullopt;
  std::vector<BundleAndRowID> bundles;
  for (const Row& row : *rows) {
    size_t size = 0;
    if (auto bundle = BundleFromQueueRow(row, &size)) {
      bundles.emplace_back(std::move(bundle), row.get("rowid").asInt());
    }
  }
  return bundles;
}

bool ZIVDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs,
                                                         fnd::Error* error) {
  // An empty id list is refused, because the IN clause would have no placeholders.
  if (rowIDs.empty()) return ZIVSetError(error, 1, "Received empty bundle row ids");
  // Checked only to log that some queue row has reached the cap. Such rows are held by the
  // "retry_count < ?" condition below and stay unchanged.
  std::optional<bool> atLimit =
      boolForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                   {fnd::Value(kMaxRetryCount)}, error);
  if (!atLimit) return false;
  if (*atLimit) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12054,
                  "The number of upload retries exceeds the limit. Will remain unchanged.", {});
  }
  const std::string rowCondition = "rowid IN (" + Placeholders(rowIDs.size()) + ")";
  fnd::Array parameters = RowIDValues(rowIDs);
  // Both updates run in one savepoint, so the null-to-zero step and the increment either both land
  // or neither does.
  return sqliteStore_->performSavepointWithError(error, [&]() {
    // Rows of older files have no count yet; NULL + 1 would stay NULL for ever.
    if (!sqliteStore_->executeSQL(
            "UPDATE queue SET retry_count = 0 WHERE retry_count IS NULL AND " + rowCondition,
            parameters, error)) {
      return false;
    }
    // The cap is bound after the ids, matching where its "?" comes in the condition text.
    fnd::Array withLimit = parameters;
    withLimit.push_back(fnd::Value(kMaxRetryCount));
    return sqliteStore_->increaseColumn("retry_count", 1, kQueueTable,
                                        rowCondition + " AND retry_count < ?", withLimit, error);
  });
}

std::optional<std::vector<int64_t>> ZIVDatabase::heldApartBundleRowIDs(fnd::Error* error) {
  // Held-apart rows come back in the order they were held apart, with rowid breaking ties.
  auto rows = rowsForQuery(
      "SELECT rowid FROM queue WHERE held_apart IS NOT NULL ORDER BY held_apart ASC, rowid ASC", {},
      error);
  if (!rows) return std::nullopt;
  std::vector<int64_t> rowIDs;
  for (const Row& row : *rows) rowIDs.push_back(row.get("rowid").asInt());
  return rowIDs;
}

bool ZIVDatabase::holdBundleApart(int64_t rowID, fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update records failed. Database not open.");
  // Takes the next number after the highest held_apart in the queue: with rows held at 1 and 2
  // this row gets 3, and with none it gets 1. It also clears the row's batch limit.
  return sqliteStore_->executeSQL(
      "UPDATE queue SET batch_limit = NULL, held_apart = (SELECT COALESCE(MAX(held_apart), 0) + 1 "
      "FROM queue) WHERE rowid = ?",
      {fnd::Value::Int64(rowID)}, error);
}

bool ZIVDatabase::releaseBundlesHeldApart(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update records failed. Database not open.");
  // Releases every held row at once; their batch limits stay cleared.
  return sqliteStore_->executeSQL("UPDATE queue SET held_apart = NULL WHERE held_apart IS NOT NULL",
                                  error);
}

bool ZIVDatabase::limitBatchesOfBundlesWithIDs(const std::vector<int64_t>& rowIDs, int64_t limit,
                                               fnd::Error* error) {
  if (rowIDs.empty()) return ZIVSetError(error, 1, "Received empty bundle row ids");
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update records failed. Database not open.");
  // The limit is raised to at least 1, so a limit of 0 or less can never block a row for good.
  fnd::Array parameters{fnd::Value::Int64(std::max<int64_t>(limit, 1))};
  for (const fnd::Value& id : RowIDValues(rowIDs)) parameters.push_back(id);
  // The bound values follow the "?" marks in order: limit, ids, limit. For ids 5 and 9 and a limit
  // of 0 they are 1, 5, 9, 1.
  parameters.push_back(parameters.front());
  // Only lowers limits. A row already limited to the same value or less is left alone, and a row
  // with no limit takes this one.
  return sqliteStore_->executeSQL("UPDATE queue SET batch_limit = ? WHERE rowid IN (" +
                                      Placeholders(rowIDs.size()) +
                                      ") AND (batch_limit IS NULL OR batch_limit > ?)",
                                  parameters, error);
}

bool ZIVDatabase::setLimitOfLimitedBundles(int64_t limit, fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update records failed. Database not open.");
  // Changes only rows that already have a limit, to at least 1; rows without a limit stay
  // unlimited.
  return sqliteStore_->executeSQL("UPDATE queue SET batch_limit = ? WHERE batch_limit IS NOT NULL",
                                  {fnd::Value::Int64(std::max<int64_t>(limit, 1))}, error);
}

bool ZIVDatabase::removeBatchLimits(fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Update records failed. Database not open.");
  return sqliteStore_->executeSQL(
      "UPDATE queue SET batch_limit = NULL WHERE batch_limit IS NOT NULL", error);
}

bool ZIVDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, fnd::Error* error) {
  // An empty id list is refused, because the IN clause would have no placeholders.
  if (rowIDs.empty()) return ZIVSetError(error, 1, "Received empty bundle row ids");
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  // Success means the delete ran, even when some ids no longer had rows.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kQueueTable, "rowid IN (" + Placeholders(rowIDs.size()) + ")", RowIDValues(rowIDs), error)
      .has_value();
}

// Answers false when too little time has passed since the last sweep, true after a sweep, and
// nullopt when the store is missing or a deletion failed.
std::optional<bool> ZIVDatabase::maybeDeleteStaleData(
    fnd::Error* error, std::optional<int64_t> sparedRawEventsThroughRowID) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  const double current = now();
  // Without a persisted config the last sweep reads as time 0, so in practice every call sweeps.
  const double lastSweep =
      persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  // A clock set back must not hold the sweep off until it has caught up again.
  if (std::fabs(current - lastSweep) <= settings_->databaseDeleteStaleBundlesInterval()) {
    return false;
  }
  const double maxAge = settings_->maxQueueTime();
  std::optional<int64_t> events;
  std::optional<int64_t> bundles;
  // Raw events and bundles are swept in one savepoint, so a failure in either step keeps both
  // tables as they were.
  bool swept = sqliteStore_->performSavepointWithError(error, [&]() {
    events = deleteRawEventsOutsideAge(maxAge, error, sparedRawEventsThroughRowID);
    if (!events) return false;
    // abs() also removes bundles whose end time lies more than maxAge ahead of the clock.
    bundles = sqliteStore_->deleteRecordsFromTableWithName(
        kQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
        {fnd::Value(current), fnd::Value(maxAge)}, error);
    return bundles.has_value();
  });
  // On failure the stored sweep time is left unchanged, so the next call tries again.
  if (!swept) return std::nullopt;
  // Logged, and the sweep's time kept, once the deletions are committed: the sweep may run inside
  // a caller's transaction (the bundling pass), and one rolled back has lost nothing and swept
  // nothing, so the next pass sweeps and counts the same rows once.
  sqliteStore_->runAfterCommit(
      [events = *events, bundles = *bundles, current, config = persistedConfig_] {
        LogStaleRawEventsDeleted(events);
        if (bundles > 0) {
          ZIVStorageLog(ZIVLogLevel::kMonitoredError, 12067,
                        "Data loss. Queued bundles outside the upload time span deleted. Count",
                        {fnd::Value::Int64(bundles)});
        }
        // The interval is measured from the time this sweep started, not from when it committed.
        if (config) config->setLastDeleteStaleBundlesTimestamp(current);
      });
  return true;
}

std::optional<double> ZIVDatabase::queryLatestBundleTime(fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  return OptionalDouble(
      sqliteStore_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error));
}

// EXISTS yields 0 or 1, and boolForQuery reads it as a bool.
std::optional<bool> ZIVDatabase::containsRealtimeBundlesWithError(fnd::Error* error) {
  return boolForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {},
                      error);
}

// Phrased with NOT EXISTS, so that true means the queue is empty.
std::optional<bool> ZIVDatabase::isQueuedBundleTableEmpty(fnd::Error* error) {
  return boolForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

namespace {

// Shared with storedEventCountInFile(), which runs the same SQL text on a connection of its own.
constexpr const char* kRawEventCountQuery = "SELECT COUNT(*) AS n FROM raw_events";
constexpr const char* kQueueDataQuery = "SELECT data FROM queue";

// The events a queue row holds: those of its bundle, or one when the row cannot be read.
int64_t EventsInQueueRow(const fnd::Dictionary& row) {
  // Counts the events of one queue row. A row that cannot be read, or a bundle without an events
  // list, counts as one event rather than none.
  size_t size = 0;
  std::shared_ptr<APMPBMeasurementBundle> bundle = BundleFromQueueRow(row, &size);
  if (!bundle) return 1;
  std::optional<fnd::Array> events =
      NANOGetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass());
  return events ? static_cast<int64_t>(events->size()) : 1;
}

}  // namespace

std::optional<int64_t> ZIVDatabase::storedEventCount(fnd::Error* error) {
  // Raw events are counted first, then each queue row's events are added to that total.
  auto raw = rowsForQuery(kRawEventCountQuery, {}, error);
  if (!raw) return std::nullopt;
  int64_t count = raw->empty() ? 0 : raw->front().get("n").asInt(0);
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // The running total is added to inside the row filter; the rows returned are only used to detect
  // failure.
  auto rows = sqliteStore_->recordsForQuery(kQueueDataQuery, {}, error,
                                            [&count](size_t, const fnd::Dictionary& row) {
                                              count += EventsInQueueRow(row);
                                              return true;
                                            });
  if (!rows) return std::nullopt;
  return count;
}

// Counts the events stored in another database file through its own read-only connection. A file
// that does not exist counts 0, but only when the existence check itself raised no error.
std::optional<int64_t> ZIVDatabase::storedEventCountInFile(const std::string& path,
                                                           fnd::Error* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return 0;
  sqlite3* db = nullptr;
  // Every failure after opening closes the connection here; before a connection exists, db is
  // null, and sqlite3_close(NULL) does nothing.
  auto fail = [&](const char* what) -> std::optional<int64_t> {
    ZIVSetError(error, 3,
                std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "cannot open the file"));
    sqlite3_close(db);
    return std::nullopt;
  };
  // Read-only and without a mutex: the connection is used only on this thread and closed before
  // the function returns.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return fail("Failed to open the database to count its events");
  }
  // Waits up to 5000 ms for another connection's lock instead of failing at once with busy.
  sqlite3_busy_timeout(db, 5000);
  int64_t count = 0;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kRawEventCountQuery, -1, &statement, nullptr) != SQLITE_OK) {
    return fail("Failed to count the raw events");
  }
  int step = sqlite3_step(statement);
  // COUNT(*) always gives one row, so anything other than SQLITE_ROW means the query failed.
  if (step == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  // The statement is finalized before the step result is checked, so no failure path leaves it
  // open.
  sqlite3_finalize(statement);
  if (step != SQLITE_ROW) return fail("Failed to count the raw events");
  if (sqlite3_prepare_v2(db, kQueueDataQuery, -1, &statement, nullptr) != SQLITE_OK) {
    return fail("Failed to count the queued events");
  }
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
    const int size = sqlite3_column_bytes(statement, 0);
    fnd::Dictionary row;
    // A null or empty blob leaves the row without data, and EventsInQueueRow counts such a row as
    // one event.
    if (bytes && size > 0) row.set("data", fnd::Value(fnd::Data(bytes, bytes + size)));
    count += EventsInQueueRow(row);
  }
  sqlite3_finalize(statement);
  // The loop stops at the first result that is not a row; only SQLITE_DONE means every row was
  // read.
  if (step != SQLITE_DONE) return fail("Failed to count the queued events");
  sqlite3_close(db);
  return count;
}

// ---- Measurement configuration.

namespace {

// Applies the same bound on served bytes to stored config, with its own error code so callers can
// tell it from a decode failure.
bool ConfigWithinBound(const fnd::Data& data, fnd::Error* error) {
  if (nano_served_within_bound(APMPBMeasurementConfig::descriptor(), data.data(), data.size())) {
    return true;
  }
  return ZIVSetError(
      error, ZIVDatabase::kConfigOverFieldBound,
      "Measurement config data is over its field bound: " + nano_served_refusal_text(data.size()));
}

}  // namespace

bool ZIVDatabase::updateRemoteConfig(const fnd::Data& data, fnd::Error* error) {
  // The same bound as every decode of served bytes: what is stored here is read back at each
  // start-up.
  if (!ConfigWithinBound(data, error)) return false;
  // Empty bytes give no config and are refused as invalid.
  auto config = data.empty() ? nullptr : APMPBMeasurementConfig::initWithBuffer(data);
  if (!config) return ZIVSetError(error, 1, "Invalid measurement config data");
  std::optional<std::string> appID = NANOGetString(config.get(), APMPBMeasurementConfig::kAppId);
  // A missing or empty App ID is refused, so the stored config always names its app.
  if (!appID || appID->empty()) {
    return ZIVSetError(error, 1, "Missing Rivado app ID in measurement configuration");
  }
  Row row;
  row.set("remote_config_data", fnd::Value(data));
  row.set("remote_config_timestamp", now());
  // The single app_metadata row is addressed by rowid 1, and the fetch time is recorded together
  // with the data.
  return updateDataType(row, "app_metadata", "rowid", fnd::Value("1"), error);
}

// Only the timestamp changes; the stored config bytes stay as they are.
bool ZIVDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, fnd::Error* error) {
  Row row;
  row.set("remote_config_timestamp", timestamp);
  return updateDataType(row, "app_metadata", "rowid", fnd::Value("1"), error);
}

std::shared_ptr<APMPBMeasurementConfig> ZIVDatabase::queryMeasurementConfigWithError(
    fnd::Error* error) {
  auto rows = rowsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  // A failed query, an empty table, or a null column all give a null config; only the two checks
  // below set an error.
  if (!rows || rows->empty()) return nullptr;
  const fnd::Value data = rows->front().get("remote_config_data");
  if (!data.isData()) return nullptr;
  // Bytes an earlier build stored without the bound are refused unread, and stay stored.
  if (!ConfigWithinBound(*data.data(), error)) return nullptr;
  auto config = APMPBMeasurementConfig::initWithBuffer(*data.data());
  // Bytes within the bound that still fail to decode are reported as corrupted.
  if (!config) ZIVSetError(error, 3, "Remote config data is corrupted");
  return config;
}

std::optional<double> ZIVDatabase::lastRemoteConfigUpdateTimestamp(fnd::Error* error) {
  if (!sqliteStore_) {
    ZIVSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  return OptionalDouble(sqliteStore_->numberForQuery(
      "SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error));
}

// ---- Conditional user properties.

bool ZIVDatabase::updateConditionalUserProperty(const ZIVConditionalUserProperty& property,
                                                fnd::Error* error) {
  if (property.name.empty()) {
    return ZIVSetError(error, 1, "Received empty conditional user property name");
  }
  if (property.origin.empty()) {
    return ZIVSetError(error, 1, "Received empty conditional user property origin");
  }
  // An array value is refused along with a missing one, since the row's value column has no form
  // for it.
  if (!property.value || property.value->isArray()) {
    return ZIVSetError(error, 1, "Received conditional user property without value");
  }
  Row row;
  row.set("name", property.name);
  row.set("origin", property.origin);
  row.set("value", property.value->object());
  row.set("creation_timestamp", property.creationTimestamp);
  row.set("active", property.active ? 1 : 0);
  row.set("trigger_timeout", property.triggerTimeout);
  row.set("triggered_timestamp", property.triggeredTimestamp);
  row.set("time_to_live", property.timeToLive);
  row.set("trigger_event_name", property.triggerEventName);
  // The three optional event columns are each filled from their event, or left null when the event
  // is absent or does not encode.
  const std::pair<const char*, const std::shared_ptr<ZIVEvent>*> events[] = {
      {"timed_out_event", &property.timedOutEvent},
      {"triggered_event", &property.triggeredEvent},
      {"expired_event", &property.expiredEvent}};
  for (const auto& [column, event] : events) {
    std::optional<fnd::Data> data = *event ? EncodedEvent(**event) : std::nullopt;
    row.set(column, data ? fnd::Value(std::move(*data)) : fnd::Value());
  }
  // Upserted by name, so a property of the same name replaces the stored one, with the table's
  // maximum row count passed along.
  return upsertDataType(row, kConditionalPropertiesTable, "name", fnd::Value(property.name),
                        ZIVDatabaseConditionalUserPropertyMaxCount, error);
}

std::shared_ptr<ZIVConditionalUserProperty> ZIVDatabase::conditionalUserPropertyFromRow(
    const Row& row) {
  auto property = std::make_shared<ZIVConditionalUserProperty>();
  property->name = row.get("name").asString();
  property->origin = row.get("origin").asString();
  const fnd::Value value = row.get("value");
  // Only string, integer and double values are rebuilt; any other stored type leaves the property
  // without a value.
  if (value.isString()) {
    property->value = ZIVValue::initWithString(value.asString());
  } else if (value.isInt()) {
    property->value = ZIVValue::initWithInt64(value.asInt());
  } else if (value.isDouble()) {
    property->value = ZIVValue::initWithDouble(value.asDouble());
  }
  // Missing numeric columns read as 0, and a missing active flag reads as inactive.
  property->creationTimestamp = row.get("creation_timestamp").asDouble(0);
  property->active = row.get("active").asInt(0) != 0;
  property->triggerTimeout = row.get("trigger_timeout").asDouble(0);
  property->triggeredTimestamp = row.get("triggered_timestamp").asDouble(0);
  property->timeToLive = row.get("time_to_live").asDouble(0);
  property->triggerEventName = row.get("trigger_event_name").asString();
  // Event columns that are null or do not decode leave the matching event null.
  property->timedOutEvent = DecodedEvent(row.get("timed_out_event"));
  property->triggeredEvent = DecodedEvent(row.get("triggered_event"));
  property->expiredEvent = DecodedEvent(row.get("expired_event"));
  return property;
}

std::shared_ptr<ZIVConditionalUserProperty> ZIVDatabase::conditionalUserPropertyWithName(
    const std::string& name, fnd::Error* error) {
  auto items = dataTypesFromTableWithName<ZIVConditionalUserProperty>(
      kConditionalPropertiesTable, "name", fnd::Value(name), error,
      [this](const Row& row) { return conditionalUserPropertyFromRow(row); });
  // A failed query and a missing property both answer null.
  if (!items || items->empty()) return nullptr;
  return items->front();
}

bool ZIVDatabase::deleteConditionalUserPropertyWithName(const std::string& name,
                                                        fnd::Error* error) {
  if (!sqliteStore_) return ZIVSetError(error, 2, "Delete record failed. Database not open.");
  return sqliteStore_->deleteRecordFromTableWithName(kConditionalPropertiesTable, "name",
                                                     fnd::Value(name), error);
}

// The condition text is spliced into the SQL, while values are bound. Every caller here passes
// fixed text with "?" placeholders for the values.
std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
ZIVDatabase::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                    const fnd::Array& parameterValues,
                                                    fnd::Error* error) {
  auto rows = rowsForQuery(
      std::string("SELECT rowid, * FROM ") + kConditionalPropertiesTable + " WHERE " + condition,
      parameterValues, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<ZIVConditionalUserProperty>> properties;
  for (const Row& row : *rows) properties.push_back(conditionalUserPropertyFromRow(row));
  return properties;
}

std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
ZIVDatabase::timedOutConditionalUserPropertiesWithError(fnd::Error* error) {
  // Inactive properties whose creation lies further from now than their trigger timeout, on either
  // side. Example: created at 100 with a timeout of 50, at time 200 the gap is 100 and the
  // property has timed out.
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {fnd::Value(now())}, error);
}

std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
ZIVDatabase::expiredConditionalUserPropertiesWithError(fnd::Error* error) {
  // Active properties whose triggered time lies further from now than their time to live; abs()
  // also catches a clock that has been set back.
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {fnd::Value(now())}, error);
}

std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
ZIVDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                             fnd::Error* error) {
  // An empty event name is refused rather than matched against rows that have no trigger event.
  if (eventName.empty()) {
    ZIVSetError(error, 1, "Received empty trigger event name");
    return std::nullopt;
  }
  // The opposite of the timed-out check: still inactive, named for this event, and within the
  // trigger timeout.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {fnd::Value(eventName), fnd::Value(now())}, error);
}

std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
ZIVDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                 const std::string& origin, fnd::Error* error) {
  std::vector<std::string> conditions;
  fnd::Array parameters;
  if (!prefix.empty()) {
    // The prefix is matched with LIKE, which in SQLite ignores ASCII case by default.
    conditions.push_back("name LIKE ? || '%'");
    parameters.push_back(fnd::Value(prefix));
  }
  if (!origin.empty()) {
    conditions.push_back("origin LIKE ?");
    parameters.push_back(fnd::Value(origin));
  }
  std::string condition;
  for (const std::string& part : conditions) {
    if (!condition.empty()) condition += " AND ";
    condition += part;
  }
  // With neither filter given, "1 == 1" selects every property.
  return conditionalUserPropertiesWithCondition(condition.empty() ? "1 == 1" : condition,
                                                parameters, error);
}

// ---- Complex events.

bool ZIVDatabase::updateComplexEventForAudienceEvaluationWithEventID(
    int64_t eventID, int64_t childEventCount, const std::shared_ptr<ZIVEvent>& mainEvent,
    fnd::Error* error) {
  // A null event or a failed encode is refused before anything is written.
  if (!mainEvent) return ZIVSetError(error, 1, "Received nil main event");
  std::optional<fnd::Data> data = EncodedEvent(*mainEvent);
  if (!data) return ZIVSetError(error, 1, "Failed to encode main event");
  Row row;
  row.set("event_id", fnd::Value::Int64(eventID));
  row.set("children_to_process", fnd::Value::Int64(childEventCount));
  row.set("main_event", fnd::Value(std::move(*data)));
  // Upserted by event_id, with -1 passed as the maximum row count.
  return upsertDataType(row, kMainEventParamsTable, "event_id", fnd::Value::Int64(eventID), -1,
                        error);
}

std::optional<std::pair<std::shared_ptr<ZIVEvent>, int64_t>>
ZIVDatabase::mainEventAndChildCountPairWithEventID(int64_t eventID, fnd::Error* error) {
  auto rows = rowsForQuery(
      std::string("SELECT * FROM ") + kMainEventParamsTable + " WHERE event_id=? LIMIT 1",
      {fnd::Value::Int64(eventID)}, error);
  // A failed query or a missing event id gives nullopt without an error of its own.
  if (!rows || rows->empty()) return std::nullopt;
  auto event = DecodedEvent(rows->front().get("main_event"));
  if (!event) {
    ZIVSetError(error, 3, "Unable to parse main event of complex event");
    return std::nullopt;
  }
  // A missing child count reads as 0.
  return std::make_pair(event, rows->front().get("children_to_process").asInt(0));
}

bool ZIVDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID,
                                                                     fnd::Error* error) {
  if (!sqliteStore_) {
    return ZIVSetError(error, 2, "Delete records with condition failed. Database not open.");
  }
  // Success means the delete ran, even when no row had this event id.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kMainEventParamsTable, "event_id=?",
                                       {fnd::Value::Int64(eventID)}, error)
      .has_value();
}

// ---- Stored filter flags.

bool ZIVEventFilterFlagsFromData(const fnd::Data& data, bool* sessionScoped, bool* dynamic,
                                 bool* sequence) {
  // Stored from a served configuration: decoded only within the bound on served bytes.
  if (!nano_served_within_bound(APMPBEventFilter::descriptor(), data.data(), data.size())) {
    // Stored filters came from served configuration, so the same bound as every served decode
    // applies; bytes past it answer false and the outputs stay as they were.
    return false;
  }
  auto filter = APMPBEventFilter::initWithBuffer(data);
  // A decode failure answers false without writing the outputs.
  if (!filter) return false;
  *dynamic = NANOGetBool(filter.get(), APMPBEventFilter::kTag6Flag);
  *sequence = NANOGetBool(filter.get(), APMPBEventFilter::kTag7Flag);
  *sessionScoped = NANOGetBool(filter.get(), APMPBEventFilter::kTag8Flag);
  return true;
}

bool ZIVPropertyFilterFlagsFromData(const fnd::Data& data, bool* sessionScoped, bool* dynamic,
                                    bool* sequence) {
  // The same steps as ZIVEventFilterFlagsFromData(), with the property filter's own fields.
  if (!nano_served_within_bound(APMPBPropertyFilter::descriptor(), data.data(), data.size())) {
    return false;
  }
  auto filter = APMPBPropertyFilter::initWithBuffer(data);
  if (!filter) return false;
  *dynamic = NANOGetBool(filter.get(), APMPBPropertyFilter::kTag4Flag);
  *sequence = NANOGetBool(filter.get(), APMPBPropertyFilter::kTag5Flag);
  *sessionScoped = NANOGetBool(filter.get(), APMPBPropertyFilter::kTag6Flag);
  return true;
}

// ---- ZIVRawEventData.

std::shared_ptr<ZIVRawEventData> ZIVRawEventData::initWithRawEvent(
    std::shared_ptr<ZIVEvent> rawEvent, int64_t rowID, std::optional<int64_t> fingerprint) {
  // Both a missing event and a missing fingerprint are logged and answer null, so a raw event
  // always has an integer fingerprint.
  if (!rawEvent) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 28000,
                  "Failed to create raw event data. Raw event is nil", {});
    return nullptr;
  }
  if (!fingerprint) {
    ZIVStorageLog(ZIVLogLevel::kMonitoredWarning, 28001,
                  "Failed to create raw event data. Metadata fingerprint is nil", {});
    return nullptr;
  }
  // The fingerprint is unwrapped here, so the stored object always holds one.
  return std::make_shared<ZIVRawEventData>(std::move(rawEvent), rowID, *fingerprint);
}
