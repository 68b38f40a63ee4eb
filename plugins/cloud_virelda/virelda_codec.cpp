/*
 * Encodes and decodes the Virelda plugin's channel values. The reader maps extra type bytes to SDK
 * objects and passes every other type to the standard reader. The writer turns SDK objects either
 * into the same type bytes or into plain dictionaries that it writes again. Instances are looked
 * up or created under a shared lock and cached per app name and database URL, so the same app and
 * database always decode to the same SDK object. Errors go through the reader's fail state: once
 * it has failed, the helpers return null values and callers stop at failed().
 */
#include "plugins/cloud_virelda/virelda_codec.h"

#include <cmath>

#include "platform/dispatch/annotated_mutex.h"
#include "plugins/cloud_virelda/virelda_messages.h"
#include "plugins/cloud_virelda/virelda_pigeon_parser.h"
#include "plugins/cloud_virelda/virelda_utils.h"
#include "plugins/zudiroru_core/zudiroru_plugin.h"

// The containers a reply puts around a document's data at most: the reply's list, a query
// snapshot's fields, its list of changes, a change's fields and its document snapshot's fields.
// Every document the SDK keeps must then nest within the codec's limit, so that a write the SDK
// accepts can always be read back.
constexpr int kFLTVireldaDocumentEnvelopeDepth = 5;
static_assert(kDEVVireldaMaxDepth + kFLTVireldaDocumentEnvelopeDepth <=
                  flutter::kFlutterCodecMaxDepth,
              "a document the SDK keeps must fit in a reply");

namespace {

fnd::Value RecordValue(std::shared_ptr<fnd::Record> record) {
  return fnd::Value(std::move(record));
}

// A number under a key of a map read as an optional, with kind checks.
bool OptionalKey(const fnd::Dictionary& map, const char* key, fnd::Value::Kind kind,
                 std::optional<fnd::Value>* out) {
  // A missing or null entry is not an error: *out stays empty and the read goes on. kInt accepts
  // any number, so 3.5 passes as a cache size; kBool also accepts an integer; other kinds must
  // match exactly.
  fnd::Value v = map.get(key);
  if (v.isNull()) return true;
  bool ok = kind == fnd::Value::Kind::kInt    ? v.isNumber()
            : kind == fnd::Value::Kind::kBool ? (v.isBool() || v.isInt())
                                              : v.kind() == kind;
  if (!ok) return false;
  *out = v;
  return true;
}

}  // namespace

std::shared_ptr<::DEVVireldaSettings> FLTVireldaMakeSettings(
    const std::optional<bool>& persistenceEnabled, const std::optional<int64_t>& cacheSizeBytes,
    const std::optional<std::string>& host, const std::optional<bool>& sslEnabled) {
  auto settings = std::make_shared<::DEVVireldaSettings>();
  // Cache settings change only when persistenceEnabled is given: true picks a persistent cache,
  // false a memory cache with LRU collection, and absent leaves the SDK's default.
  if (persistenceEnabled) {
    int64_t size = kDEVVireldaCacheSizeUnlimited;
    // A given size replaces the unlimited default unless its value cast to 32 bits is -1.
    if (cacheSizeBytes && static_cast<int32_t>(*cacheSizeBytes) != -1) size = *cacheSizeBytes;
    if (*persistenceEnabled) {
      settings->setCacheSettings(std::make_shared<DEVPersistentCacheSettings>(size));
    } else {
      settings->setCacheSettings(
          std::make_shared<DEVMemoryCacheSettings>(DEVMemoryLRUGCSettings()));
    }
  }
  // sslEnabled applies only together with a host.
  if (host) {
    settings->setHost(*host);
    if (sslEnabled) settings->setSslEnabled(*sslEnabled);
  }
  // Every settings object gets the same callback queue.
  settings->setDispatchQueue(FLTZudiroruVireldaReader::getVireldaQueue());
  return settings;
}

std::shared_ptr<::DEVVirelda> FLTVireldaInstanceFor(
    const std::string& dartAppName, const std::string& databaseURL,
    const std::function<std::shared_ptr<::DEVVireldaSettings>()>& makeSettings, fnd::Error* error) {
  // The shared lookup lock spans both the cache check and the creation, so two callers for the
  // same app and database cannot both create an instance.
  dispatch::MutexLock lock(FLTZudiroruVireldaUtils::instanceLookupMutex());
  auto app = FLTZudiroruPlugin::zudiroruAppNamed(dartAppName);
  if (!app) {
    fnd::SetError(error,
                  DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                  "No Zudiroru app named \"" + dartAppName + "\" is configured."));
    return nullptr;
  }
  // The cache is keyed by the SDK app's name and the database URL; a cached instance is returned
  // with the settings it already has, and makeSettings is not called.
  if (auto cached = FLTZudiroruVireldaUtils::getVireldaInstanceByName(app->name(), databaseURL)) {
    return cached;
  }
  auto instance = ::DEVVirelda::vireldaForApp(app, databaseURL, error);
  if (!instance) return nullptr;
  // Settings are applied before the instance is cached and returned, so no other caller sees it
  // without them.
  instance->setSettings(*makeSettings());
  FLTZudiroruVireldaUtils::setCachedDEVVireldaInstance(instance, app->name(), databaseURL);
  return instance;
}

// ---- Reader ----

std::shared_ptr<dispatch::Queue> FLTZudiroruVireldaReader::getVireldaQueue() {
  // A function-local static, built once on the first call and never destroyed; every caller gets
  // the same queue.
  static std::shared_ptr<dispatch::Queue>* queue = new std::shared_ptr<dispatch::Queue>(
      dispatch::Queue::create("io.flutter.plugins.zudiroru.virelda.callbacks"));
  return *queue;
}

fnd::Value FLTZudiroruVireldaReader::invalid(const std::string& description) {
  // Records the codec's invalid-value error through fail and returns null, so decoders can return
  // its result directly.
  fail(fnd::Error::withDescription(flutter::kFlutterCodecErrorDomain,
                                   flutter::kFlutterCodecInvalidValue, description));
  return fnd::Value();
}

std::shared_ptr<::DEVVireldaSettings> FLTZudiroruVireldaReader::DEVVireldaSettings() {
  fnd::Value value = readValue();
  // Settings arrive as a map; any key may be missing, but a present key of the wrong kind fails
  // the whole read.
  if (failed()) return nullptr;
  if (!value.isDictionary()) {
    invalid("Virelda settings are not a map");
    return nullptr;
  }
  const fnd::Dictionary& map = *value.dictionary();
  std::optional<fnd::Value> persistence, size, host, ssl;
  if (!OptionalKey(map, "persistenceEnabled", fnd::Value::Kind::kBool, &persistence) ||
      !OptionalKey(map, "cacheSizeBytes", fnd::Value::Kind::kInt, &size) ||
      !OptionalKey(map, "host", fnd::Value::Kind::kString, &host) ||
      !OptionalKey(map, "sslEnabled", fnd::Value::Kind::kBool, &ssl)) {
    invalid("Virelda settings hold a value of the wrong kind");
    return nullptr;
  }
  return FLTVireldaMakeSettings(
      persistence ? std::optional<bool>(persistence->asBool()) : std::nullopt,
      size ? std::optional<int64_t>(size->asInt()) : std::nullopt,
      host ? std::optional<std::string>(host->asString()) : std::nullopt,
      ssl ? std::optional<bool>(ssl->asBool()) : std::nullopt);
}

std::shared_ptr<::DEVVirelda> FLTZudiroruVireldaReader::DEVVirelda() {
  // All three values are read before failed() is checked; the settings must already be a decoded
  // settings record, which a nested settings value yields.
  fnd::Value appName = readValue();
  fnd::Value databaseURL = readValue();
  fnd::Value settings = readValue();
  if (failed()) return nullptr;
  auto parsedSettings = settings.recordAs<::DEVVireldaSettings>();
  if (!appName.isString() || !databaseURL.isString() || !parsedSettings) {
    invalid("A Virelda instance is not an app name, a database name and settings");
    return nullptr;
  }
  fnd::Error error;
  auto instance = FLTVireldaInstanceFor(
      appName.asString(), databaseURL.asString(), [&] { return parsedSettings; }, &error);
  // Lookup failures, such as an unknown app or an SDK refusal, become the codec's invalid-value
  // error carrying the error's description.
  if (!instance) invalid(error.localizedDescription());
  return instance;
}

std::shared_ptr<DEVFilter> FLTZudiroruVireldaReader::filterFromJson(const fnd::Dictionary& map) {
  VireldaException exception;
  auto filter = VireldaPigeonParser::filterFromJson(map, &exception);
  // Parser exceptions become an invalid-value error of the form name: reason.
  if (!filter) invalid(exception.name + ": " + exception.reason);
  return filter;
}

std::shared_ptr<::DEVQuery> FLTZudiroruVireldaReader::DEVQuery() {
  fnd::Value value = readValue();
  if (failed()) return nullptr;
  const fnd::Dictionary* map = value.dictionary();
  auto instance = map ? map->get("virelda").recordAs<::DEVVirelda>() : nullptr;
  fnd::Value path = map ? map->get("path") : fnd::Value();
  fnd::Value group = map ? map->get("isCollectionGroup") : fnd::Value();
  fnd::Value parameters = map ? map->get("parameters") : fnd::Value();
  // group and parameters may be null; the instance must be a decoded instance record and the path
  // a string.
  if (!instance || !path.isString() || !(group.isNull() || group.isBool()) ||
      !(parameters.isNull() || parameters.isDictionary())) {
    invalid("A Virelda query is not a map of instance, path, group flag and parameters");
    return nullptr;
  }
  // The parameters map carries the fields of a query description under their names.
  const fnd::Dictionary p =
      parameters.isDictionary() ? *parameters.dictionary() : fnd::Dictionary{};
  fnd::Array fields;
  // These keys are in the field order fromList expects; a missing key adds null.
  for (const char* key : {"where", "orderBy", "limit", "limitToLast", "startAt", "startAfter",
                          "endAt", "endBefore", "filters"}) {
    fields.push_back(p.get(key));
  }
  auto description = PigeonQueryParameters::fromList(fields);
  if (!description) {
    invalid("Virelda query parameters hold a value of the wrong kind");
    return nullptr;
  }
  // The filter tree is parsed here only as a check; the parsed filter is dropped and the
  // description is passed on as it is.
  if (description->filters) {
    // An unknown operator in a filter tree stops decoding, as it names no query.
    if (!filterFromJson(*description->filters)) return nullptr;
  }
  auto query = VireldaPigeonParser::parseQueryWithParameters(*description, instance,
                                                             path.asString(), group.asBool());
  if (!query) invalid("The Virelda query cannot be built");
  return query;
}

fnd::Value FLTZudiroruVireldaReader::readValueOfType(uint8_t type) {
  switch (type) {
    case kFLTVireldaDateTime: {
      int64_t ms = readInt64();
      // Milliseconds since the epoch become seconds: 1500 gives 1.5.
      return fnd::Value(fnd::Date{static_cast<double>(ms) / 1000.0});
    }
    case kFLTVireldaGeoPoint: {
      // The two doubles start at an 8-byte boundary, matching the writer's padding.
      readAlignment(8);
      double latitude = readFloat64();
      double longitude = readFloat64();
      return RecordValue(DEVGeoPoint::initWithLatitude(latitude, longitude));
    }
    case kFLTVireldaDocumentReference: {
      // A reference is an instance value followed by a path; a path the SDK rejects yields its
      // description as the error.
      fnd::Value instance = readValue();
      fnd::Value path = readValue();
      if (failed()) return fnd::Value();
      auto virelda = instance.recordAs<::DEVVirelda>();
      if (!virelda || !path.isString()) {
        return invalid("A document reference is not a Virelda instance and a path");
      }
      fnd::Error error;
      auto reference = virelda->documentWithPath(path.asString(), &error);
      if (!reference) return invalid(error.localizedDescription());
      return RecordValue(reference);
    }
    case kFLTVireldaBlob: {
      uint32_t size = readSize();
      if (!require(size)) return fnd::Value();
      return fnd::Value(readData(size));
    }
    case kFLTVireldaTimestamp: {
      int64_t seconds = readInt64();
      int32_t nanoseconds = readInt32();
      if (failed()) return fnd::Value();
      // Nanoseconds must lie within one second, 0 to 999999999; seconds are not range-checked
      // here.
      if (nanoseconds < 0 || nanoseconds > 999999999) {
        return invalid("Timestamp nanoseconds out of range");
      }
      return RecordValue(DEVTimestamp::initWithSeconds(seconds, nanoseconds));
    }
    case kFLTVireldaNaN:
      return fnd::Value(static_cast<double>(std::nanf("")));
    // Infinities have type bytes of their own, matching how the writer sends them.
    case kFLTVireldaInfinity:
      return fnd::Value(static_cast<double>(HUGE_VALF));
    case kFLTVireldaNegativeInfinity:
      return fnd::Value(static_cast<double>(-HUGE_VALF));
    case kFLTVireldaInstance: {
      // A failed nested decode has already set the failure; only a null value is returned here.
      auto instance = DEVVirelda();
      return instance ? RecordValue(instance) : fnd::Value();
    }
    case kFLTVireldaQuery: {
      auto query = DEVQuery();
      return query ? RecordValue(query) : fnd::Value();
    }
    case kFLTVireldaSettings: {
      auto settings = DEVVireldaSettings();
      return settings ? RecordValue(settings) : fnd::Value();
    }
    default:
      // Field values are tried first; a type they do not know goes to the standard reader.
      if (std::optional<fnd::Value> value = readFieldValueOfType(type)) return *value;
      return flutter::FlutterStandardReader::readValueOfType(type);
  }
}

std::optional<fnd::Value> FLTZudiroruVireldaReader::readFieldValueOfType(uint8_t type) {
  switch (type) {
    case kFLTVireldaArrayUnion:
    case kFLTVireldaArrayRemove: {
      fnd::Value elements = readValue();
      // On failure a null value is still a present optional, so readValueOfType returns it instead
      // of passing the type byte to the standard reader.
      if (failed()) return fnd::Value();
      if (!elements.isArray()) return invalid("Array union and remove take a list");
      return RecordValue(type == kFLTVireldaArrayUnion
                             ? DEVFieldValue::fieldValueForArrayUnion(*elements.array())
                             : DEVFieldValue::fieldValueForArrayRemove(*elements.array()));
    }
    case kFLTVireldaDelete:
      return RecordValue(DEVFieldValue::fieldValueForDelete());
    case kFLTVireldaServerTimestamp:
      return RecordValue(DEVFieldValue::fieldValueForServerTimestamp());
    case kFLTVireldaIncrementDouble:
    case kFLTVireldaIncrementInteger: {
      fnd::Value by = readValue();
      if (failed()) return fnd::Value();
      if (!by.isNumber()) return invalid("An increment takes a number");
      // The whole integer is kept: cutting it to 32 bits would change the amount.
      return RecordValue(type == kFLTVireldaIncrementDouble
                             ? DEVFieldValue::fieldValueForDoubleIncrement(by.asDouble())
                             : DEVFieldValue::fieldValueForIntegerIncrement(by.asInt()));
    }
    case kFLTVireldaDocumentId:
      return RecordValue(DEVFieldPath::documentID());
    case kFLTVireldaFieldPath: {
      uint32_t count = readSize();
      if (!require(count)) return fnd::Value();
      fnd::Array segments;
      // Reading stops at the first failure, and the check after the loop then discards the partial
      // segments.
      for (uint32_t i = 0; i < count && !failed(); ++i) segments.push_back(readValue());
      if (failed()) return fnd::Value();
      return RecordValue(DEVFieldPath::initWithFields(std::move(segments)));
    }
    case kFLTVireldaVectorValue: {
      fnd::Value values = readValue();
      if (failed()) return fnd::Value();
      if (!values.isArray()) return invalid("A vector takes a list of numbers");
      // Every element must be a number; a single non-number anywhere fails the vector.
      for (const auto& v : *values.array()) {
        if (!v.isNumber()) return invalid("A vector takes a list of numbers");
      }
      return RecordValue(DEVVectorValue::initWithArray(*values.array()));
    }
    default:
      return std::nullopt;
  }
}

// ---- Writer ----

fnd::Dictionary FLTZudiroruVireldaWriter::DEVSnapshotMetadata(const ::DEVSnapshotMetadata& m) {
  return {{"hasPendingWrites", m.hasPendingWrites()}, {"isFromCache", m.isFromCache()}};
}

fnd::Dictionary FLTZudiroruVireldaWriter::DEVDocumentSnapshot(const ::DEVDocumentSnapshot& s) {
  // Data is null both when the document does not exist and when the SDK gives none.
  auto data = s.dataWithServerTimestampBehavior(DEVServerTimestampBehaviorNone);
  return {{"path", s.reference() ? fnd::Value(s.reference()->path()) : fnd::Value()},
          {"data", s.exists() && data ? fnd::Value(*data) : fnd::Value()},
          {"metadata", s.metadata() ? RecordValue(s.metadata()) : fnd::Value()}};
}

fnd::Dictionary FLTZudiroruVireldaWriter::DEVDocumentChange(const ::DEVDocumentChange& c) {
  static const char* const kTypes[] = {"DocumentChangeType.added", "DocumentChangeType.modified",
                                       "DocumentChangeType.removed"};
  // The SDK's change type indexes this table: 0 added, 1 modified, 2 removed; any other value
  // writes null.
  fnd::Value type = c.type() >= 0 && c.type() <= 2 ? fnd::Value(kTypes[c.type()]) : fnd::Value();
  const auto& doc = c.document();
  auto data =
      doc ? doc->dataWithServerTimestampBehavior(DEVServerTimestampBehaviorNone) : std::nullopt;
  return {{"type", type},
          {"data", data ? fnd::Value(*data) : fnd::Value()},
          {"path", doc && doc->reference() ? fnd::Value(doc->reference()->path()) : fnd::Value()},
          {"oldIndex", VireldaPigeonParser::toPigeonIndex(c.oldIndex())},
          {"newIndex", VireldaPigeonParser::toPigeonIndex(c.newIndex())},
          {"metadata", doc && doc->metadata() ? RecordValue(doc->metadata()) : fnd::Value()}};
}

fnd::Dictionary FLTZudiroruVireldaWriter::DEVQuerySnapshot(const ::DEVQuerySnapshot& s) {
  // The three arrays run in parallel: index i of paths, documents and metadatas describes the same
  // document, in the snapshot's order.
  fnd::Array paths, documents, metadatas, changes;
  for (const auto& d : s.documents()) {
    paths.push_back(d->reference() ? fnd::Value(d->reference()->path()) : fnd::Value());
    auto data = d->dataWithServerTimestampBehavior(DEVServerTimestampBehaviorNone);
    documents.push_back(data ? fnd::Value(*data) : fnd::Value());
    metadatas.push_back(d->metadata() ? RecordValue(d->metadata()) : fnd::Value());
  }
  // Changes stay records here; writing the map encodes each one through the change branch of
  // writeValue.
  for (const auto& c : s.documentChanges()) changes.push_back(RecordValue(c));
  return {{"paths", paths},
          {"documentChanges", changes},
          {"documents", documents},
          {"metadatas", metadatas},
          {"metadata", s.metadata() ? RecordValue(s.metadata()) : fnd::Value()}};
}

// Order matters: SDK records are matched first, and only doubles that are infinite or NaN get a
// byte of their own; finite doubles and everything else reach the standard writer after the blob
// check.
void FLTZudiroruVireldaWriter::writeValue(const fnd::Value& value) {
  if (auto date = value.date()) {
    writeByte(kFLTVireldaDateTime);
    // Seconds become whole milliseconds, truncated toward zero: 1.2345 s writes 1234.
    writeInt64(static_cast<int64_t>(std::trunc(date->secondsSince1970 * 1000.0)));
    return;
  }
  if (auto t = value.recordAs<DEVTimestamp>()) {
    writeByte(kFLTVireldaTimestamp);
    writeInt64(t->seconds());
    writeInt32(t->nanoseconds());
    return;
  }
  if (auto g = value.recordAs<DEVGeoPoint>()) {
    writeByte(kFLTVireldaGeoPoint);
    writeAlignment(8);
    writeFloat64(g->latitude());
    writeFloat64(g->longitude());
    return;
  }
  if (auto v = value.recordAs<DEVVectorValue>()) {
    writeByte(kFLTVireldaVectorValue);
    // The vector's elements are written as an ordinary list after the type byte.
    writeValue(fnd::Value(v->array()));
    return;
  }
  if (auto ref = value.recordAs<DEVDocumentReference>()) {
    // A reference can be written only if its instance is in the plugin's cache, which supplies the
    // database URL; otherwise the write fails with the codec's unsupported-value error.
    auto entry = ref->virelda()
                     ? FLTZudiroruVireldaUtils::getCachedInstanceForVirelda(*ref->virelda())
                     : std::nullopt;
    if (!entry) {
      fail(fnd::Error::withDescription(
          flutter::kFlutterCodecErrorDomain, flutter::kFlutterCodecUnsupportedValue,
          std::string(kFLTVireldaNoCachedInstance) + ": " + kFLTVireldaNoCachedInstanceReason));
      return;
    }
    const auto& app = ref->virelda()->app();
    // Three values follow the type byte: the Dart app name, the path and the database URL.
    writeByte(kFLTVireldaDocumentReference);
    writeValue(fnd::Value(
        FLTZudiroruPlugin::zudiroruAppNameFromIosName(app ? app->name() : std::string())));
    writeValue(fnd::Value(ref->path()));
    writeValue(fnd::Value(entry->databaseURL()));
    return;
  }
  if (auto s = value.recordAs<::DEVDocumentSnapshot>()) {
    // Snapshots, progress, changes and metadata become dictionaries and are written again, so
    // their nested records pass through this method too.
    return writeValue(fnd::Value(DEVDocumentSnapshot(*s)));
  }
  if (auto p = value.recordAs<::DEVLoadBundleTaskProgress>()) {
    return writeValue(fnd::Value(DEVLoadBundleTaskProgress(*p)));
  }
  if (auto s = value.recordAs<::DEVQuerySnapshot>()) {
    return writeValue(fnd::Value(DEVQuerySnapshot(*s)));
  }
  if (auto c = value.recordAs<::DEVDocumentChange>()) {
    return writeValue(fnd::Value(DEVDocumentChange(*c)));
  }
  if (auto m = value.recordAs<::DEVSnapshotMetadata>()) {
    return writeValue(fnd::Value(DEVSnapshotMetadata(*m)));
  }
  if (value.isDouble()) {
    double d = value.asDouble();
    if (std::isinf(d)) {
      writeByte(d > 0 ? kFLTVireldaInfinity : kFLTVireldaNegativeInfinity);
      return;
    }
    if (std::isnan(d)) {
      writeByte(kFLTVireldaNaN);
      return;
    }
  }
  if (auto data = value.data()) {
    writeByte(kFLTVireldaBlob);
    // The length goes first as a size, then the raw bytes, matching the reader's blob case.
    writeSize(static_cast<uint32_t>(data->size()));
    writeData(*data);
    return;
  }
  flutter::FlutterStandardWriter::writeValue(value);
}

// ---- Reader-writer ----

std::unique_ptr<flutter::FlutterStandardWriter> FLTZudiroruVireldaReaderWriter::writerWithData(
    fnd::Data* data) const {
  // The channel codec builds these subclasses through the reader-writer, so both directions use
  // the Virelda types.
  return std::make_unique<FLTZudiroruVireldaWriter>(data);
}

std::unique_ptr<flutter::FlutterStandardReader> FLTZudiroruVireldaReaderWriter::readerWithData(
    std::span<const uint8_t> data) const {
  return std::make_unique<FLTZudiroruVireldaReader>(data);
}

fnd::Dictionary FLTZudiroruVireldaWriter::DEVLoadBundleTaskProgress(
    const ::DEVLoadBundleTaskProgress& progress) {
  const char* state = "running";
  // State 0 maps to error, 2 to success, and any other value to running.
  if (progress.state() == 0) state = "error";
  if (progress.state() == 2) state = "success";
  return fnd::Dictionary{{"bytesLoaded", progress.bytesLoaded()},
                         {"documentsLoaded", progress.documentsLoaded()},
                         {"totalBytes", progress.totalBytes()},
                         {"totalDocuments", progress.totalDocuments()},
                         {"taskState", state}};
}
