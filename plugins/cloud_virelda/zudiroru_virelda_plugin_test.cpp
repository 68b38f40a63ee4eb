/*
 * Drives the plugin's host API end to end the way Dart does. Each test builds Pigeon argument
 * lists and encodes them with a codec that can also write the Dart-only types. It sends them over
 * the engine's message channels, then checks the decoded reply, the documents in the SDK's testing
 * store, the captured log and the events on the event channels. VireldaPluginTest owns the engine,
 * registers the plugin and resets the SDK, utils and app state around every test.
 * VireldaStreamTest adds listening, cancelling and waiting for events, and VireldaTransactionTest
 * adds creating, reading and answering transactions. Replies and events only arrive while the main
 * run loop spins, so every helper runs that loop until its condition holds.
 */
#include "plugins/cloud_virelda/zudiroru_virelda_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/dispatch/manual_clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/semaphore.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/test_home.h"
#include "platform/foundation/uuid.h"
#include "platform/vendor/virelda/transaction.h"
#include "plugins/cloud_virelda/snapshot_stream_handlers.h"
#include "plugins/cloud_virelda/virelda_log.h"
#include "plugins/cloud_virelda/virelda_utils.h"
#include "plugins/zudiroru_core/pigeon.h"

namespace {

using fnd::Array;
using fnd::Data;
using fnd::Dictionary;
using fnd::Value;

// Database sent by every App() unless a case passes another. It is also the database under which
// Stored and putDocument reach the testing store.
constexpr const char* kDb = "(default)";
// App name under which the testing store and the instance cache key their entries. Requests say
// "[DEFAULT]" while reads use this name, so the plugin must resolve the one to the other for
// Stored to see plugin writes.
constexpr const char* kNative = "__DAVODU_DEFAULT";

Value Rec(std::shared_ptr<fnd::Record> r) { return Value(std::move(r)); }
// Builds a field path record from its segments; Path({"n"}) names the top-level field n.
// DartWriter sends it as the field-path type byte, the segment count and then each segment as a
// string.
Value Path(std::initializer_list<const char*> segments) {
  Array fields;
  for (auto s : segments) fields.emplace_back(s);
  return Rec(DEVFieldPath::initWithFields(fields));
}
// Wraps a write sentinel so DartWriter can pick its type byte from the sentinel's kind and, where
// it has one, append its operand.
Value Sentinel(std::shared_ptr<DEVFieldValue> v) { return Rec(std::move(v)); }

// Bytes that Dart writes as they stand, for the values the host never writes back: an instance
// (196), settings (198) and a query (197).
class RawBytes : public fnd::Record {
 public:
  explicit RawBytes(Data bytes) : bytes(std::move(bytes)) {}
  std::string typeName() const override { return "RawBytes"; }
  // Written verbatim by DartWriter with no type byte added, so these bytes must already form one
  // complete encoded value, type byte included.
  const Data bytes;
};

// Appends the parts in the order given, so callers lay out a message field by field.
Data Concat(std::initializer_list<Data> parts) {
  Data out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Encodes a short string as the standard codec does: type byte 7, one size byte, then the
// characters. The size is cast to a single byte, so this only fits strings under 254 bytes, which
// every string used here is.
Data StringBytes(const std::string& s) {
  return Concat({Data{7, static_cast<uint8_t>(s.size())}, Data(s.begin(), s.end())});
}
// The settings type byte followed by an empty map: 13 is the standard codec's map type and 0 its
// entry count.
Data SettingsBytes() { return Data{198, 13, 0}; }
// An instance as Dart writes it: its type byte, the app name, the database name and then the
// settings value, with no count before them.
Data InstanceBytes() {
  return Concat({Data{196}, StringBytes("[DEFAULT]"), StringBytes("(default)"), SettingsBytes()});
}
// A query value: its type byte, then a map of four entries. They are virelda (an instance), path
// "c", isCollectionGroup false (standard byte 2) and parameters null (standard byte 0).
Data QueryBytes() {
  return Concat({Data{197, 13, 4}, StringBytes("virelda"), InstanceBytes(), StringBytes("path"),
                 StringBytes("c"), StringBytes("isCollectionGroup"), Data{2},
                 StringBytes("parameters"), Data{0}});
}
// Wraps encoded bytes so they can sit anywhere a Value goes, as a field value, a map key or an
// array union operand.
Value Raw(Data bytes) { return Value(std::make_shared<RawBytes>(std::move(bytes))); }

// Writes what only Dart sends: field paths (191, 192), write sentinels (184 to 190) and raw bytes.
class DartWriter : public ZudiroruVireldaHostApiCodecWriter {
 public:
  using ZudiroruVireldaHostApiCodecWriter::ZudiroruVireldaHostApiCodecWriter;
  // Handles the Dart-only records first and falls through to the host writer for everything else,
  // so standard values and Pigeon classes still encode exactly as the host expects. Nested values,
  // such as path segments and sentinel operands, recurse through this same override, so raw bytes
  // or paths inside them are also written the Dart way.
  void writeValue(const Value& value) override {
    if (auto raw = value.recordAs<RawBytes>()) return writeData(raw->bytes);
    if (auto path = value.recordAs<DEVFieldPath>()) {
      // A document-id path is a single type byte with no segment count or segments after it.
      if (path->isDocumentID()) return writeByte(kFLTVireldaDocumentId);
      writeByte(kFLTVireldaFieldPath);
      // The count precedes the segments so the reader knows how many string values belong to this
      // path.
      writeSize(static_cast<uint32_t>(path->fields().size()));
      for (const auto& f : path->fields()) writeValue(f);
      return;
    }
    if (auto sentinel = value.recordAs<DEVFieldValue>()) {
      // Delete and server timestamp carry no operand and return at once. The other four kinds
      // write their type byte and then break out to write the operand below.
      switch (sentinel->kind()) {
        case DEVFieldValue::Kind::kDelete:
          return writeByte(kFLTVireldaDelete);
        case DEVFieldValue::Kind::kServerTimestamp:
          return writeByte(kFLTVireldaServerTimestamp);
        case DEVFieldValue::Kind::kArrayUnion:
          writeByte(kFLTVireldaArrayUnion);
          break;
        case DEVFieldValue::Kind::kArrayRemove:
          writeByte(kFLTVireldaArrayRemove);
          break;
        case DEVFieldValue::Kind::kDoubleIncrement:
          writeByte(kFLTVireldaIncrementDouble);
          break;
        case DEVFieldValue::Kind::kIntegerIncrement:
          writeByte(kFLTVireldaIncrementInteger);
          break;
      }
      // The operand goes through this override too, so an array union holding a field path or raw
      // bytes reaches the host as Dart would send it.
      return writeValue(sentinel->operand());
    }
    ZudiroruVireldaHostApiCodecWriter::writeValue(value);
  }
};

// Keeps the host codec's reading side but hands out DartWriter for writing. Requests can then
// carry types that the host itself never encodes.
class DartReaderWriter : public ZudiroruVireldaHostApiCodecReaderWriter {
 public:
  std::unique_ptr<flutter::FlutterStandardWriter> writerWithData(Data* data) const override {
    return std::make_unique<DartWriter>(data);
  }
};

// The codec the Dart side encodes its requests with.
std::shared_ptr<const flutter::FlutterStandardMessageCodec> DartCodec() {
  // Built once on first use and kept for the life of the process, so every call in every test
  // shares one codec and none is destroyed while a reply is still pending.
  static auto* codec = new std::shared_ptr<const flutter::FlutterStandardMessageCodec>(
      flutter::FlutterStandardMessageCodec::codecWithReaderWriter(
          std::make_shared<DartReaderWriter>()));
  return *codec;
}

// Fixture shared by every test here. It owns the engine, the captured log lines and the helpers
// that send host calls and decode their replies.
class VireldaPluginTest : public ::testing::Test {
 protected:
  // Resets the SDK, utils and app state before configuring the default app, so no test sees
  // instances, named queries or injected errors left by another. The configure step is asserted
  // because every later call depends on the default app existing.
  void SetUp() override {
    DAVOdu::resetForTesting();
    DEVVireldaTesting::resetForTesting();
    FLTZudiroruVireldaUtils::resetForTesting();
    ASSERT_TRUE(DAVOdu::configureWithOptions(DEVOptions("1:1:ios:1", "sender")));
    // Log lines are appended under logMu_ because the plugin may log from its callback queue while
    // the test thread copies the list.
    FLTVireldaSetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu_);
      log_.push_back(line);
    });
    // The plugin registers on a fresh engine each time, so its channel handlers and cache start
    // empty.
    engine_ = std::make_unique<flutter::FlutterEngine>();
    FLTZudiroruVireldaPlugin::registerWithRegistrar(
        *engine_->registrarForPlugin("FLTZudiroruVireldaPlugin"));
  }
  // Runs in a fixed order. First the engine shuts down, cancelling every stream and transaction,
  // and the main loop delivers what that queued. Then the transactions' SDK jobs are awaited and a
  // marker on the callback queue proves it is empty. Only then is the log sink removed, since it
  // captures this fixture, and the static state reset.
  void TearDown() override {
    engine_->shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    // Shutting down cancelled every transaction; their SDK jobs end now.
    EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(60));
    // Let the callback queue finish before the SDK state goes.
    std::atomic<bool> drained{false};
    FLTZudiroruVireldaReader::getVireldaQueue()->async([&] { drained = true; });
    dispatch::RunLoop::main().runUntil([&] { return drained.load(); });
    FLTVireldaSetLogSink(nullptr);
    FLTZudiroruVireldaUtils::resetForTesting();
    DEVVireldaTesting::resetForTesting();
    DAVOdu::resetForTesting();
  }

  // Builds the app description that every host method takes first. The defaults give the default
  // app and database with no settings; callers pass settings, an unknown name or another database
  // to reach other instances.
  static Value App(std::shared_ptr<PigeonZudiroruSettings> settings = nullptr,
                   const char* name = "[DEFAULT]", const char* db = kDb) {
    return Rec(VireldaPigeonZudiroruApp::makeWithAppName(name, std::move(settings), db));
  }
  // A document request with optional data and set option. The source and server-timestamp
  // behaviour are left empty, so the plugin's defaults apply.
  static Value Request(const char* path, std::optional<Dictionary> data = std::nullopt,
                       std::shared_ptr<PigeonDocumentOption> option = nullptr) {
    return Rec(DocumentReferenceRequest::makeWithPath(path, std::move(data), std::move(option),
                                                      std::nullopt, std::nullopt));
  }
  // Empty query parameters, optionally filled by a callback, so each case sets only the fields it
  // exercises.
  static Value Params(std::function<void(PigeonQueryParameters&)> fill = nullptr) {
    auto p = std::make_shared<PigeonQueryParameters>();
    if (fill) fill(*p);
    return Rec(p);
  }
  // Default get options: no source and no server-timestamp behaviour given.
  static Value Options() { return Rec(std::make_shared<PigeonGetOptions>()); }

  // Sends the argument list to a host method as Dart does and returns the decoded reply.
  Value Call(const std::string& method, const Array& args) {
    // The channel name is the host API prefix plus the method, as Pigeon composes it, and the
    // arguments are encoded with the Dart-side codec.
    auto reply = engine_->dart().sendMessage(
        zudiroru::PigeonChannelName(std::string(kZudiroruVireldaHostApiName) + method), Value(args),
        DartCodec());
    EXPECT_NE(reply, nullptr);
    if (!reply) return Value();
    // The reply is posted on the main run loop, so it only arrives while that loop spins.
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }));
    auto value = reply->message(ZudiroruVireldaHostApiGetCodec());
    EXPECT_TRUE(value);
    // An undecodable reply becomes the string "no reply", which then fails Ok or Code with a
    // readable description instead of crashing the test.
    return value.value_or(Value("no reply"));
  }
  // Sends bytes as they stand, skipping any codec, to reach the host's decoding path with input no
  // codec would produce. The reply is still decoded with the host codec.
  Value SendBytes(const std::string& method, Data bytes) {
    auto reply = engine_->dart().send(
        zudiroru::PigeonChannelName(std::string(kZudiroruVireldaHostApiName) + method),
        std::move(bytes));
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }));
    return reply->message(ZudiroruVireldaHostApiGetCodec()).value_or(Value("no reply"));
  }
  // The result of a success reply.
  static Value Ok(const Value& reply) {
    // A success reply is a one-element list holding the result, which is null for methods that
    // return nothing.
    EXPECT_TRUE(reply.isArray() && reply.array()->size() == 1) << reply.description();
    return GetNullableObjectAtIndex(reply, 0);
  }
  // The code of an error reply.
  static std::string Code(const Value& reply) {
    // An error reply is a three-element list of code, message and details. Only the code is
    // returned here; callers read the other two with GetNullableObjectAtIndex.
    EXPECT_TRUE(reply.isArray() && reply.array()->size() == 3) << reply.description();
    return GetNullableObjectAtIndex(reply, 0).asString();
  }
  static std::optional<Dictionary> Stored(const char* path) {
    // Reads the testing store directly, bypassing the plugin. An empty optional means there is no
    // document at that path.
    return DEVVireldaTesting::documentData(kNative, kDb, path);
  }
  std::vector<std::string> Log() {
    // Returns a copy taken under the lock, so the caller can inspect it while the plugin keeps
    // logging.
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }
  // Runs queryGet with default get options and returns the documents' paths in reply order. A
  // missing snapshot records a failure and yields an empty list, so the comparing expectation
  // fails as well.
  std::vector<std::string> QueryPaths(const Value& params, const char* path = "c",
                                      bool group = false) {
    auto snapshot = Ok(Call("queryGet", {App(), path, group, params, Options()}))
                        .recordAs<PigeonQuerySnapshot>();
    std::vector<std::string> paths;
    if (!snapshot) {
      ADD_FAILURE() << "no snapshot";
      return paths;
    }
    for (const auto& d : *snapshot->documents) paths.push_back(*d->path);
    return paths;
  }

  fnd::ScopedTestHome home_;
  // Created in SetUp and shut down in TearDown. Every call, listen and event read goes through its
  // Dart side.
  std::unique_ptr<flutter::FlutterEngine> engine_;
  // Guards log_, which the log sink installed in SetUp writes and Log reads.
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(VireldaPluginTest, SetGetUpdateAndDeleteThroughChannels) {
  // Server time 100 is what the server-timestamp sentinel resolves to, so "at" reads back as 100
  // seconds. The increment of 2 on n = 1 gives 3, and the delete sentinel removes "raw".
  DEVVireldaTesting::setServerTime(100);
  Dictionary data{{"name", "Ada"},
                  {"born", Rec(DEVTimestamp::initWithSeconds(-4915, 0))},
                  {"where", Rec(DEVGeoPoint::initWithLatitude(51.5, -0.1))},
                  {"raw", Data{1, 2}},
                  {"n", 1}};
  EXPECT_TRUE(Ok(Call("documentReferenceSet", {App(), Request("people/ada", data)})).isNull());
  // A set stores every supported kind unchanged: text, a negative-seconds timestamp, a geo point,
  // bytes and an integer.
  EXPECT_EQ(Stored("people/ada"), data);

  EXPECT_TRUE(
      Ok(Call("documentReferenceUpdate",
              {App(),
               Request(
                   "people/ada",
                   Dictionary{{"n", Sentinel(DEVFieldValue::fieldValueForIntegerIncrement(2))},
                              {"raw", Sentinel(DEVFieldValue::fieldValueForDelete())},
                              {"at", Sentinel(DEVFieldValue::fieldValueForServerTimestamp())}})}))
          .isNull());

  auto snapshot = Ok(Call("documentReferenceGet", {App(), Request("people/ada")}))
                      .recordAs<PigeonDocumentSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->path, "people/ada");
  ASSERT_TRUE(snapshot->data);
  EXPECT_EQ(snapshot->data->get("n"), Value::Int64(3));
  EXPECT_FALSE(snapshot->data->contains("raw"));
  EXPECT_EQ(snapshot->data->get("at"), Rec(DEVTimestamp::initWithSeconds(100, 0)));
  EXPECT_EQ(snapshot->data->get("where"), data.get("where"));
  ASSERT_NE(snapshot->metadata, nullptr);
  // A read with default options goes to the server and so reports not-from-cache.
  EXPECT_EQ(snapshot->metadata->isFromCache, false);

  EXPECT_TRUE(Ok(Call("documentReferenceDelete", {App(), Request("people/ada")})).isNull());
  snapshot = Ok(Call("documentReferenceGet", {App(), Request("people/ada")}))
                 .recordAs<PigeonDocumentSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  // Reading a deleted document still answers with a snapshot, but it carries no data.
  EXPECT_FALSE(snapshot->data);
}

TEST_F(VireldaPluginTest, SetOptionsChooseMergeMergeFieldsOrPlain) {
  // Each case starts from {a:1, b:2, c:3} and sets {a:9}. A plain set replaces the whole document,
  // and merge keeps b and c. Merge false with merge fields ["a"] still follows the field list and
  // writes only a, and merge fields naming b, which the data lacks, are refused.
  struct Case {
    const char* name;
    std::shared_ptr<PigeonDocumentOption> option;
    Dictionary expected;
  } cases[] = {
      {"plain", nullptr, {{"a", 9}}},
      {"merge",
       PigeonDocumentOption::makeWithMerge(true, std::nullopt),
       {{"a", 9}, {"b", 2}, {"c", 3}}},
      {"merge false with fields uses the fields",
       PigeonDocumentOption::makeWithMerge(false, Array{Value(Array{"a"})}),
       {{"a", 9}, {"b", 2}, {"c", 3}}},
      {"merge fields write only the listed ones",
       PigeonDocumentOption::makeWithMerge(std::nullopt, Array{Value(Array{"b"})}),
       {{"a", 1}, {"b", 2}, {"c", 3}}},
  };
  for (const auto& c : cases) {
    // The document is restored before every case, so each expectation sees only that case's write.
    DEVVireldaTesting::putDocument(kNative, kDb, "c/d", {{"a", 1}, {"b", 2}, {"c", 3}});
    Value reply =
        Call("documentReferenceSet", {App(), Request("c/d", Dictionary{{"a", 9}}, c.option)});
    // The refused case is picked out by its field list. Its expected dictionary is therefore never
    // compared, because the mask is refused before anything is written.
    if (c.option && c.option->mergeFields && c.option->mergeFields->at(0) == Value(Array{"b"})) {
      // "b" is not in the data: the SDK refuses the mask.
      EXPECT_EQ(Code(reply), "invalid-argument") << c.name;
      continue;
    }
    EXPECT_TRUE(Ok(reply).isNull()) << c.name;
    EXPECT_EQ(Stored("c/d"), c.expected) << c.name;
  }
}

TEST_F(VireldaPluginTest, QueriesApplyWhereOrderLimitsAndCursors) {
  // Four documents d1 to d4, with n = i and even true for 2 and 4. A fifth document in a
  // subcollection is seen only by the collection-group query.
  for (int i = 1; i <= 4; ++i) {
    DEVVireldaTesting::putDocument(kNative, kDb, "c/d" + std::to_string(i),
                                   {{"n", i}, {"even", i % 2 == 0}});
  }
  DEVVireldaTesting::putDocument(kNative, kDb, "c/d1/c/deep", {{"n", 10}});
  Value n = Path({"n"});
  struct Case {
    const char* name;
    Value params;
    std::vector<std::string> paths;
  } cases[] = {
      {"everything", Params(), {"c/d1", "c/d2", "c/d3", "c/d4"}},
      {"where",
       Params([&](auto& p) {
         // Each where clause is [field, operator, value]; n > 2 keeps d3 and d4.
         p.where = Array{Value(Array{n, ">", 2})};
       }),
       {"c/d3", "c/d4"}},
      {"unknown where operator is skipped",
       Params([&](auto& p) {
         // "IN" in capitals is not a known operator, so that clause is logged and dropped, and
         // only n < 3 applies, leaving d1 and d2.
         p.where = Array{Array{n, "IN", Array{Value(1)}}, Array{n, "<", 3}};
       }),
       {"c/d1", "c/d2"}},
      {"filter tree",
       Params([&](auto& p) {
         // A composite filter, n == 1 OR even == true, which matches d1, d2 and d4.
         p.filters = Dictionary{
             {"op", "OR"},
             {"queries",
              Array{Dictionary{{"fieldPath", n}, {"op", "=="}, {"value", 1}},
                    Dictionary{{"fieldPath", Path({"even"})}, {"op", "=="}, {"value", true}}}}};
       }),
       {"c/d1", "c/d2", "c/d4"}},
      {"order, limit and limit to last (the last one wins in the SDK)",
       Params([&](auto& p) {
         // The second element, true, sorts descending: d4, d3, d2, d1. limitToLast 2 replaces
         // limit 3 and keeps the last two of that order, d2 then d1.
         p.orderBy = Array{Value(Array{n, true})};
         p.limit = 3;
         p.limitToLast = 2;
       }),
       {"c/d2", "c/d1"}},
      {"cursors need an ordering",
       Params([&](auto& p) { p.startAt = Array{Value(3)}; }),
       {"c/d1", "c/d2", "c/d3", "c/d4"}},
      {"cursors with an ordering",
       Params([&](auto& p) {
         // Ascending by n, starting after 1 and ending at 3 inclusive, which leaves d2 and d3.
         p.orderBy = Array{Value(Array{n, false})};
         p.startAfter = Array{Value(1)};
         p.endAt = Array{Value(3)};
       }),
       {"c/d2", "c/d3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryPaths(c.params), c.paths) << c.name;
  // The collection-group query over "c" also finds c/d1/c/deep. Results sort by full path, so it
  // lands right after c/d1.
  std::vector<std::string> group{"c/d1", "c/d1/c/deep", "c/d2", "c/d3", "c/d4"};
  EXPECT_EQ(QueryPaths(Params(), "c", true), group);

  auto log = Log();
  // The dropped "IN" clause is the first line logged in this test, so the front of the log is its
  // message.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "FLTZudiroruVirelda: An invalid query operator IN was received but not handled.");

  // An operator that fits no list answers "error-parsing"; a limit to last without an ordering
  // is refused by the SDK when the documents are read.
  Value badFilter = Params([&](auto& p) {
    // A leaf filter whose operator is the composite "AND" fits neither the field operators nor the
    // composite ones.
    p.filters = Dictionary{{"fieldPath", n}, {"op", "AND"}, {"value", 1}};
  });
  Value badComposite = Params([&](auto& p) {
    // "XOR" fits no composite operator, even with an empty list of queries.
    p.filters = Dictionary{{"op", "XOR"}, {"queries", Array{}}};
  });
  // limitToLast with no orderBy parses fine but is refused when the documents are read.
  Value badLimit = Params([&](auto& p) { p.limitToLast = 1; });
  for (const auto& params : {badFilter, badComposite}) {
    Value reply = Call("queryGet", {App(), "c", false, params, Options()});
    EXPECT_EQ(Code(reply), "error-parsing");
    // Parsing errors carry a fixed message and null details, so Dart gets the same reply whichever
    // part failed.
    EXPECT_EQ(GetNullableObjectAtIndex(reply, 1), Value(kFLTVireldaErrorParsingMessage));
    EXPECT_TRUE(GetNullableObjectAtIndex(reply, 2).isNull());
  }
  EXPECT_EQ(Code(Call("queryGet", {App(), "c", false, badLimit, Options()})), "invalid-argument");
}

TEST_F(VireldaPluginTest, QuerySnapshotsCarryChangesWithNotFoundOldIndex) {
  // The first read of a collection reports every document as added. Its old index is -1 because it
  // had no earlier position.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", {{"n", 1}});
  auto snapshot = Ok(Call("queryGet", {App(), "c", false, Params(), Options()}))
                      .recordAs<PigeonQuerySnapshot>();
  ASSERT_NE(snapshot, nullptr);
  ASSERT_EQ(snapshot->documentChanges->size(), 1u);
  const auto& change = (*snapshot->documentChanges)[0];
  EXPECT_EQ(change->type, DocumentChangeTypeAdded);
  EXPECT_EQ(change->oldIndex, -1);
  EXPECT_EQ(change->index, 0);
  // A cache-only read is marked as coming from the cache; source 3 is refused.
  auto cached =
      Ok(Call("queryGet",
              {App(), "c", false, Params(),
               Rec(PigeonGetOptions::makeWithSource(SourceCache, ServerTimestampBehaviorNone))}))
          .recordAs<PigeonQuerySnapshot>();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->metadata->isFromCache, true);
  EXPECT_EQ(Code(Call("queryGet", {App(), "c", false, Params(),
                                   Rec(PigeonGetOptions::makeWithSource(
                                       static_cast<Source>(3), ServerTimestampBehaviorNone))})),
            "invalid-argument");
}

TEST_F(VireldaPluginTest, AggregatesAnswerInRequestOrder) {
  // The count of two documents is 2, and the sum of n over 1 and 4 is 5. The entry of type 7
  // matches no aggregate and is dropped, so three responses come back. The average of a field that
  // no document has comes back with no value.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", {{"n", 1}});
  DEVVireldaTesting::putDocument(kNative, kDb, "c/b", {{"n", 4}});
  Array queries{Rec(AggregateQuery::makeWithType(AggregateTypeCount, std::nullopt)),
                Rec(AggregateQuery::makeWithType(AggregateTypeSum, "n")),
                Rec(AggregateQuery::makeWithType(static_cast<AggregateType>(7), "n")),
                Rec(AggregateQuery::makeWithType(AggregateTypeAverage, "missing"))};
  // Whatever source arrives, the server is asked (the SDK refuses any other).
  Value result = Ok(Call("aggregateQuery", {App(), "c", Params(), 5, queries, false}));
  ASSERT_TRUE(result.isArray());
  ASSERT_EQ(result.array()->size(), 3u);
  // Reads the i-th response in request order, with the dropped entry no longer counted.
  auto at = [&](size_t i) { return (*result.array())[i].recordAs<AggregateQueryResponse>(); };
  EXPECT_EQ(at(0)->type, AggregateTypeCount);
  // A count names no field, so its field stays empty.
  EXPECT_FALSE(at(0)->field);
  EXPECT_EQ(at(0)->value, 2.0);
  EXPECT_EQ(at(1)->field, "n");
  EXPECT_EQ(at(1)->value, 5.0);
  EXPECT_EQ(at(2)->type, AggregateTypeAverage);
  EXPECT_FALSE(at(2)->value);
}

TEST_F(VireldaPluginTest, WriteBatchesApplyKnownCommandsInOrder) {
  // The batch commits its commands in order: c/new is set and then updated to add b, c/old is
  // deleted, and the command of type 0 is skipped without failing the batch.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/old", {{"n", 1}});
  Array writes{
      Rec(PigeonTransactionCommand::makeWithType(PigeonTransactionTypeSet, "c/new",
                                                 Dictionary{{"a", 1}}, nullptr)),
      Rec(PigeonTransactionCommand::makeWithType(static_cast<PigeonTransactionType>(0), "c/skip",
                                                 Dictionary{{"a", 1}}, nullptr)),
      Rec(PigeonTransactionCommand::makeWithType(PigeonTransactionTypeUpdate, "c/new",
                                                 Dictionary{{"b", 2}}, nullptr)),
      Rec(PigeonTransactionCommand::makeWithType(PigeonTransactionTypeDeleteType, "c/old",
                                                 std::nullopt, nullptr)),
  };
  EXPECT_TRUE(Ok(Call("writeBatchCommit", {App(), writes})).isNull());
  EXPECT_EQ(Stored("c/new"), (Dictionary{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(Stored("c/skip"));
  EXPECT_FALSE(Stored("c/old"));
  // An empty batch commits and succeeds with a null result.
  EXPECT_TRUE(Ok(Call("writeBatchCommit", {App(), Array{}})).isNull());
}

TEST_F(VireldaPluginTest, ValuesThatOnlyNameThingsAreRefusedAndNothingIsWritten) {
  // Each of five kinds of value, which only name a field, an instance, settings or a query, is
  // tried in nine write shapes. Every combination must be refused with invalid-argument and leave
  // both c/doc and c/ok untouched.
  const Dictionary original{{"keep", 1}};
  auto set = [&](Dictionary data, std::shared_ptr<PigeonDocumentOption> option = nullptr) {
    return Call("documentReferenceSet", {App(), Request("c/doc", std::move(data), option)});
  };
  auto update = [&](Dictionary data) {
    return Call("documentReferenceUpdate", {App(), Request("c/doc", std::move(data))});
  };
  auto command = [](const char* path, Dictionary data) {
    return Rec(PigeonTransactionCommand::makeWithType(PigeonTransactionTypeSet, path,
                                                      std::move(data), nullptr));
  };
  struct Kind {
    const char* name;
    Value value;
  } kinds[] = {
      {"field path", Path({"a"})},        {"document id", Rec(DEVFieldPath::documentID())},
      {"instance", Raw(InstanceBytes())}, {"settings", Raw(SettingsBytes())},
      {"query", Raw(QueryBytes())},
  };
  for (const auto& kind : kinds) {
    const Value& x = kind.value;
    Dictionary keyed;
    // A map keyed by the value itself, so keys are checked as well as values.
    keyed.set(x, 1);
    struct Shape {
      const char* name;
      std::function<Value()> send;
    } shapes[] = {
        {"set",
         [&] {
           return set({{"f", x}});
         }},
        {"in a list in a map",
         [&] {
           return set({{"f", Dictionary{{"m", Array{1, x}}}}});
         }},
        {"as a key of a field's map",
         [&] {
           return set({{"f", keyed}});
         }},
        {"as a key of the document", [&] { return set(keyed); }},
        {"merging set",
         [&] {
           return set({{"f", x}}, PigeonDocumentOption::makeWithMerge(true, std::nullopt));
         }},
        {"set of merge fields",
         [&] {
           return set({{"f", x}},
                      PigeonDocumentOption::makeWithMerge(std::nullopt, Array{Value(Array{"f"})}));
         }},
        {"update",
         [&] {
           return update({{"f", x}});
         }},
        {"array union",
         [&] {
           return update({{"f", Sentinel(DEVFieldValue::fieldValueForArrayUnion({x}))}});
         }},
        {"batch",
         [&] {
           // The batch's valid first command must not be written either, because a refused batch
           // commits nothing.
           return Call("writeBatchCommit",
                       {App(), Array{command("c/ok", {{"v", 1}}), command("c/doc", {{"f", x}})}});
         }},
    };
    for (const auto& shape : shapes) {
      // c/doc is restored before each shape, so a shape that wrote anything shows up in the
      // comparison below.
      DEVVireldaTesting::putDocument(kNative, kDb, "c/doc", original);
      EXPECT_EQ(Code(shape.send()), "invalid-argument") << kind.name << " " << shape.name;
      EXPECT_EQ(Stored("c/doc"), original) << kind.name << " " << shape.name;
      // c/ok only matters for the batch shape, but checking it always also catches a stray write
      // by another shape.
      EXPECT_FALSE(Stored("c/ok")) << kind.name << " " << shape.name;
    }
  }
  // The document and its collection still read.
  auto snapshot = Ok(Call("documentReferenceGet", {App(), Request("c/doc")}))
                      .recordAs<PigeonDocumentSnapshot>();
  // The plain document still reads and the collection still queries after all those refusals.
  ASSERT_TRUE(snapshot && snapshot->data);
  EXPECT_EQ(*snapshot->data, original);
  EXPECT_EQ(QueryPaths(Params()), std::vector<std::string>{"c/doc"});
}

// A document nested as deep as the SDK keeps is read back through every reply that carries
// documents; one level more, by a value or by a field path of any length, is refused whole.
TEST_F(VireldaPluginTest, DocumentsDeeperThanTheSdkKeepsAreRefusedAndTheDeepestReadBack) {
  const Dictionary original{{"keep", 1}};
  // A value of `depth` nested maps around 1.
  auto nested = [](int depth) {
    Value v = 1;
    for (int i = 0; i < depth; ++i) v = Dictionary{{"m", v}};
    return v;
  };
  // n copies of "s" as field path segments, so segments(3) names s.s.s.
  auto segments = [](size_t n) {
    Array fields;
    for (size_t i = 0; i < n; ++i) fields.emplace_back("s");
    return fields;
  };
  // dotted(3) is "s.s.s", a text key that the update splits at its dots into three segments, as
  // the refusal of 200 parts shows.
  auto dotted = [](size_t n) {
    std::string key = "s";
    for (size_t i = 1; i < n; ++i) key += ".s";
    return key;
  };
  // Sends an update with a single key, which may be a field path record or dotted text.
  auto updateAt = [&](Value key, Value value) {
    Dictionary data;
    data.set(std::move(key), std::move(value));
    return Call("documentReferenceUpdate", {App(), Request("c/doc", std::move(data))});
  };
  // A path of n segments puts its value at map level n: the document plus n - 1 inner maps. So max
  // segments holding 1 stay within max levels. dotted(max - 1) holding nested(2) reaches max + 1,
  // and is refused.
  const size_t max = kDEVVireldaMaxDepth;
  struct Case {
    const char* name;
    std::function<Value()> send;
    bool stored;
  } cases[] = {
      // The document's own map is the first level.
      {"a value that makes the deepest document",
       [&] {
         // The document map is level 1 and nested(max - 1) adds max - 1 more, so the innermost map
         // sits exactly at level max.
         return Call("documentReferenceSet",
                     {App(), Request("c/doc", Dictionary{{"f", nested(max - 1)}})});
       },
       true},
      {"a value one level deeper",
       [&] {
         // One more map than the deepest case, which gives max + 1 levels.
         return Call("documentReferenceSet",
                     {App(), Request("c/doc", Dictionary{{"f", nested(max)}})});
       },
       false},
      {"a list one level deeper",
       [&] {
         // The list counts as a level: the document (1), f's map (2) and the list (3), plus max -
         // 2 maps, give max + 1.
         return Call(
             "documentReferenceSet",
             {App(),
              Request("c/doc", Dictionary{{"f", Dictionary{{"l", Array{nested(max - 2)}}}}})});
       },
       false},
      {"the longest field path",
       [&] { return updateAt(Rec(DEVFieldPath::initWithFields(segments(max))), 1); }, true},
      {"a field path one segment longer",
       [&] { return updateAt(Rec(DEVFieldPath::initWithFields(segments(max + 1))), 1); }, false},
      {"a field path of 200 segments",
       [&] { return updateAt(Rec(DEVFieldPath::initWithFields(segments(200))), 1); }, false},
      {"a dotted key of 200 parts", [&] { return updateAt(dotted(200), 1); }, false},
      {"a field path of 30,000 segments",
       [&] { return updateAt(Rec(DEVFieldPath::initWithFields(segments(30000))), 1); }, false},
      {"a dotted key of 30,000 parts", [&] { return updateAt(dotted(30000), 1); }, false},
      {"a long field path with a map", [&] { return updateAt(dotted(max - 1), nested(2)); }, false},
      {"merge fields of 30,000 segments",
       [&] {
         // A merge field path of 30,000 segments is refused, even though the data holds only the
         // top-level field s.
         return Call("documentReferenceSet",
                     {App(), Request("c/doc", Dictionary{{"s", 1}},
                                     PigeonDocumentOption::makeWithMerge(
                                         std::nullopt, Array{Value(segments(30000))}))});
       },
       false},
      {"a batch with one deep write",
       [&] {
         // The batch's first write is valid, but the deep update makes the whole commit refused,
         // which is why c/ok is checked too.
         return Call(
             "writeBatchCommit",
             {App(), Array{Rec(PigeonTransactionCommand::makeWithType(
                               PigeonTransactionTypeSet, "c/ok", Dictionary{{"v", 1}}, nullptr)),
                           Rec(PigeonTransactionCommand::makeWithType(
                               PigeonTransactionTypeUpdate, "c/doc", Dictionary{{dotted(200), 1}},
                               nullptr))}});
       },
       false},
  };
  for (const auto& c : cases) {
    // The document is restored before each case, so each one starts from the single field keep.
    DEVVireldaTesting::putDocument(kNative, kDb, "c/doc", original);
    Value reply = c.send();
    if (c.stored) {
      EXPECT_TRUE(Ok(reply).isNull()) << c.name;
      // A kept write must have changed the document, so a write that was accepted but ignored
      // would fail here.
      EXPECT_NE(Stored("c/doc"), original) << c.name;
    } else {
      EXPECT_EQ(Code(reply), "invalid-argument") << c.name;
      EXPECT_EQ(Stored("c/doc"), original) << c.name;
      EXPECT_FALSE(Stored("c/ok")) << c.name;
    }
    // Whatever was kept reads back: alone, in its collection, and as a change of a query.
    auto snapshot = Ok(Call("documentReferenceGet", {App(), Request("c/doc")}))
                        .recordAs<PigeonDocumentSnapshot>();
    // Whatever depth was stored must also be encoded back to Dart, both as a direct read and below
    // as a query's document change.
    ASSERT_TRUE(snapshot && snapshot->data) << c.name;
    EXPECT_EQ(*snapshot->data, *Stored("c/doc")) << c.name;
    auto query = Ok(Call("queryGet", {App(), "c", false, Params(), Options()}))
                     .recordAs<PigeonQuerySnapshot>();
    ASSERT_TRUE(query) << c.name;
    ASSERT_EQ(query->documentChanges->size(), 1u) << c.name;
    EXPECT_EQ(*(*query->documentChanges)[0]->document->data, *Stored("c/doc")) << c.name;
  }
}

TEST_F(VireldaPluginTest, IntegerIncrementsAndSumsStopAtTheLimitsInsteadOfWrapping) {
  // quarter is 2^62. 2^62 + 2^62 would overflow, so it stops at INT64_MAX. -2^62 + (-2^62 - 1)
  // stops at INT64_MIN. min + max is exactly -1 and max - 1 needs no clamp.
  const int64_t max = INT64_MAX, min = INT64_MIN, quarter = int64_t{1} << 62;
  struct Case {
    int64_t base, by, expected;
  } cases[] = {
      {5, 3, 8},
      {quarter, quarter, max},
      {max, 1, max},
      {max, max, max},
      {max, -1, max - 1},
      {min, -1, min},
      {-quarter, -quarter - 1, min},
      {min, max, -1},
  };
  for (const auto& c : cases) {
    // Value::Int64 keeps the stored value an integer, so the increment takes the integer path
    // rather than floating point.
    DEVVireldaTesting::putDocument(kNative, kDb, "c/n", {{"n", Value::Int64(c.base)}});
    Dictionary data{{"n", Sentinel(DEVFieldValue::fieldValueForIntegerIncrement(c.by))}};
    EXPECT_TRUE(Ok(Call("documentReferenceUpdate", {App(), Request("c/n", data)})).isNull());
    auto snapshot = Ok(Call("documentReferenceGet", {App(), Request("c/n")}))
                        .recordAs<PigeonDocumentSnapshot>();
    ASSERT_TRUE(snapshot && snapshot->data);
    EXPECT_EQ(snapshot->data->get("n"), Value::Int64(c.expected)) << c.base << " + " << c.by;
  }
  // A sum of integers past the limit is the floating-point sum, not a wrapped one.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/n", {{"n", Value::Int64(max)}});
  DEVVireldaTesting::putDocument(kNative, kDb, "c/m", {{"n", Value::Int64(1)}});
  // The sum of INT64_MAX and 1 is 2^63, which a double holds exactly, whereas a wrapping int64 sum
  // would give INT64_MIN.
  Value sum = Ok(Call("aggregateQuery",
                      {App(), "c", Params(), int64_t{0},
                       Array{Rec(AggregateQuery::makeWithType(AggregateTypeSum, "n"))}, false}));
  ASSERT_TRUE(sum.isArray() && sum.array()->size() == 1) << sum.description();
  auto response = (*sum.array())[0].recordAs<AggregateQueryResponse>();
  ASSERT_TRUE(response && response->value);
  EXPECT_EQ(*response->value, 9223372036854775808.0);
}

// Text for the document id, in cursors as in filters: an id of the collection or a path.
TEST_F(VireldaPluginTest, PagingByDocumentIdWithTextCursorsReturnsEachDocumentOnce) {
  for (const char* id : {"1", "2", "3"}) {
    DEVVireldaTesting::putDocument(kNative, kDb, std::string("c/") + id, {{"n", 1}});
  }
  // The document-id field path, sorted ascending because the second element of each ordering is
  // false.
  Value name = Rec(DEVFieldPath::documentID());
  Value byName = Array{Value(Array{name, false})};
  std::vector<std::string> pages;
  std::optional<std::string> last;
  // Pages through up to five pages of one document each. Every page starts after the last page's
  // id, and the loop stops at the first empty page. Three documents therefore make three pages,
  // and the expectation proves none repeats.
  for (int page = 0; page < 5; ++page) {
    auto paths = QueryPaths(Params([&](auto& p) {
      p.orderBy = *byName.array();
      p.limit = 1;
      // Strips "c/" from the path, so the cursor is given as a bare id.
      if (last) p.startAfter = Array{Value(last->substr(2))};
    }));
    if (paths.empty()) break;
    pages.insert(pages.end(), paths.begin(), paths.end());
    last = paths.back();
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"c/1", "c/2", "c/3"}));

  struct Case {
    const char* name;
    std::function<void(PigeonQueryParameters&)> fill;
    std::vector<std::string> paths;
  } cases[] = {
      {"start after an id",
       [&](auto& p) {
         p.orderBy = *byName.array();
         p.startAfter = Array{"1"};
       },
       {"c/2", "c/3"}},
      {"start after a path",
       [&](auto& p) {
         p.orderBy = *byName.array();
         p.startAfter = Array{"c/1"};
       },
       {"c/2", "c/3"}},
      {"start at",
       [&](auto& p) {
         p.orderBy = *byName.array();
         p.startAt = Array{"2"};
       },
       {"c/2", "c/3"}},
      {"end before",
       [&](auto& p) {
         p.orderBy = *byName.array();
         p.endBefore = Array{"3"};
       },
       {"c/1", "c/2"}},
      {"end at a path",
       [&](auto& p) {
         p.orderBy = *byName.array();
         p.endAt = Array{"c/2"};
       },
       {"c/1", "c/2"}},
      {"after a document (its field, then its path)",
       [&](auto& p) {
         // Two orderings need two cursor values. n = 1 ties all three documents, so the path "c/1"
         // decides, and the query starts after c/1.
         p.orderBy = Array{Value(Array{Path({"n"}), false}), Value(Array{name, false})};
         p.startAfter = Array{1, "c/1"};
       },
       {"c/2", "c/3"}},
      {"equal to a path",
       [&](auto& p) {
         p.where = Array{Value(Array{name, "==", "c/2"})};
       },
       {"c/2"}},
      {"equal to an id",
       [&](auto& p) {
         p.where = Array{Value(Array{name, "==", "2"})};
       },
       {"c/2"}},
      {"in ids and paths",
       [&](auto& p) {
         // One in-list may mix a full path and a bare id.
         p.where = Array{Value(Array{name, "in", Array{"c/1", "3"}})};
       },
       {"c/1", "c/3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryPaths(Params(c.fill)), c.paths) << c.name;

  // Text that names no document (a collection's path, nothing), in a cursor and in a filter, and
  // a plain id in a collection group, which spans collections.
  for (const char* text : {"c/1/x", ""}) {
    const struct {
      const char* name;
      std::function<void(PigeonQueryParameters&)> fill;
    } refused[] = {
        {"cursor",
         [&](auto& p) {
           p.orderBy = *byName.array();
           p.startAfter = Array{text};
         }},
        {"equal to",
         [&](auto& p) {
           p.where = Array{Value(Array{name, "==", text})};
         }},
        {"in",
         [&](auto& p) {
           p.where = Array{Value(Array{name, "in", Array{"c/1", text}})};
         }},
    };
    for (const auto& r : refused) {
      EXPECT_EQ(Code(Call("queryGet", {App(), "c", false, Params(r.fill), Options()})),
                "error-parsing")
          << r.name << " \"" << text << "\"";
    }
  }
  // In a collection group a bare id is refused, even though it works for a plain collection above.
  Value group = Params([&](auto& p) {
    p.orderBy = *byName.array();
    p.startAfter = Array{"1"};
  });
  EXPECT_EQ(Code(Call("queryGet", {App(), "c", true, group, Options()})), "error-parsing");
}

TEST_F(VireldaPluginTest, SdkErrorsBecomeChannelErrors) {
  // The hook makes every set fail with code 7. The reply shows it as permission-denied, with the
  // fixed message and a details map repeating both.
  DEVVireldaTesting::setFault([](std::string_view op, std::string_view) {
    return op == "set" ? std::optional<fnd::Error>(DEVVireldaError(7, "nope")) : std::nullopt;
  });
  Value reply = Call("documentReferenceSet", {App(), Request("c/d", Dictionary{})});
  EXPECT_EQ(reply,
            Value(Array{"permission-denied",
                        "The caller does not have permission to execute the specified operation.",
                        Dictionary{{"code", "permission-denied"},
                                   {"message",
                                    "The caller does not have permission to execute the "
                                    "specified operation."}}}));
  // An update of a missing document is the SDK's not-found.
  EXPECT_EQ(Code(Call("documentReferenceUpdate", {App(), Request("c/none", Dictionary{{"a", 1}})})),
            "not-found");
}

TEST_F(VireldaPluginTest, ErrorTable) {
  // Maps SDK error codes to channel codes and messages. Code 9 keeps the SDK's text only when it
  // is exactly the index message, and otherwise gets the fixed console hint. Codes 0 and 17 fall
  // outside the table and become unknown.
  struct Case {
    int64_t code;
    const char* description;
    const char* channelCode;
    const char* message;
  } cases[] = {
      {1, "", "cancelled", "The operation was cancelled (typically by the caller)."},
      {5, "", "not-found", "Some requested document was not found."},
      {9, "The query requires an index.", "failed-precondition", "The query requires an index."},
      {9, "other", "failed-precondition",
       "Operation was rejected because the system is not in a state required for the operation's "
       "execution. If performing a query, ensure it has been indexed via the Zudiroru console."},
      {16, "", "unauthenticated",
       "The request does not have valid authentication credentials for the operation."},
      {0, "", "unknown", "An unknown error occurred."},
      {17, "", "unknown", "An unknown error occurred."},
  };
  for (const auto& c : cases) {
    fnd::Error error = DEVVireldaError(c.code, c.description);
    auto [code, message] = FLTZudiroruVireldaUtils::ErrorCodeAndMessageFromNSError(&error);
    EXPECT_EQ(code, c.channelCode) << c.code;
    EXPECT_EQ(message, c.message) << c.code;
  }
  // A null error gives "unknown" with the message worded "has occurred", which differs from the
  // "occurred" of an unknown code.
  auto none = FLTZudiroruVireldaUtils::ErrorCodeAndMessageFromNSError(nullptr);
  EXPECT_EQ(none,
            std::make_pair(std::string("unknown"), std::string("An unknown error has occurred.")));
}

TEST_F(VireldaPluginTest, InstanceLookupCachesTheFirstSettings) {
  // Two calls for the default database with different settings. The first, persistent with size
  // -1, creates and caches the instance, and the second reuses it. So one entry remains, with an
  // unlimited cache and the default host instead of "h".
  auto persistent = PigeonZudiroruSettings::makeWithPersistenceEnabled(
      true, std::nullopt, std::nullopt, -1, std::nullopt);
  auto memory =
      PigeonZudiroruSettings::makeWithPersistenceEnabled(false, "h", false, 1048576, std::nullopt);
  EXPECT_TRUE(Ok(Call("enableNetwork", {App(persistent)})).isNull());
  EXPECT_TRUE(Ok(Call("enableNetwork", {App(memory)})).isNull());
  auto instance = FLTZudiroruVireldaUtils::getVireldaInstanceByName(kNative, kDb);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 1u);
  auto settings = instance->settings();
  auto cache = dynamic_cast<const DEVPersistentCacheSettings*>(settings->cacheSettings().get());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->sizeBytes(), kDEVVireldaCacheSizeUnlimited);
  EXPECT_EQ(settings->host(), kDEVVireldaDefaultHost);

  // A persistent cache has an index manager; a memory cache logs and still answers success.
  EXPECT_TRUE(Ok(Call("persistenceCacheIndexManagerRequest", {App(), 0})).isNull());
  // Request 0 on the persistent instance turned automatic index creation on.
  EXPECT_TRUE(instance->persistentCacheIndexManager()->isAutoCreationEnabled());
  // The "mem" database is new, so its memory-cache settings apply and there is no index manager to
  // act on, yet the reply is still success.
  EXPECT_TRUE(Ok(Call("persistenceCacheIndexManagerRequest", {App(memory, "[DEFAULT]", "mem"), 2}))
                  .isNull());
  EXPECT_EQ(Log().back(), "FLTZudiroruVirelda: `PersistentCacheIndexManager` is not available.");
}

TEST_F(VireldaPluginTest, TerminateRemovesTheCacheEntry) {
  // Never used before: made, terminated and removed again.
  EXPECT_TRUE(Ok(Call("terminate", {App(nullptr, "[DEFAULT]", "fresh")})).isNull());
  EXPECT_EQ(FLTZudiroruVireldaUtils::getVireldaInstanceByName(kNative, "fresh"), nullptr);
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 0u);

  DEVVireldaTesting::setFault([](std::string_view op, std::string_view) {
    // Every terminate now fails with code 14, which maps to unavailable. A failed terminate keeps
    // the default database's instance cached, hence a count of 1.
    return op == "terminate" ? std::optional<fnd::Error>(DEVVireldaError(14, "down"))
                             : std::nullopt;
  });
  EXPECT_EQ(Code(Call("terminate", {App()})), "unavailable");
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 1u);
}

TEST_F(VireldaPluginTest, InstanceControlsAndLogging) {
  // With the network disabled, a read of a missing document comes from the cache and says so.
  EXPECT_TRUE(Ok(Call("disableNetwork", {App()})).isNull());
  auto snapshot =
      Ok(Call("documentReferenceGet", {App(), Request("c/d")})).recordAs<PigeonDocumentSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->metadata->isFromCache, true);
  EXPECT_TRUE(Ok(Call("enableNetwork", {App()})).isNull());
  EXPECT_TRUE(Ok(Call("waitForPendingWrites", {App()})).isNull());
  EXPECT_TRUE(Ok(Call("clearPersistence", {App()})).isNull());
  // The configuration must be JSON text; anything else is the invalid-argument below.
  EXPECT_TRUE(Ok(Call("setIndexConfiguration", {App(), "{\"indexes\": []}"})).isNull());
  EXPECT_EQ(Code(Call("setIndexConfiguration", {App(), "not json"})), "invalid-argument");
  // Turning logging on through the channel reaches the SDK's own flag.
  EXPECT_TRUE(Ok(Call("setLoggingEnabled", {true})).isNull());
  EXPECT_TRUE(DEVVirelda::isLoggingEnabled());
}

TEST_F(VireldaPluginTest, NamedQueries) {
  // An unknown name answers the fixed named-query error with null details.
  Value reply = Call("namedQueryGet", {App(), "latest", Options()});
  EXPECT_EQ(reply, Value(Array{"non-existent-named-query", kFLTVireldaNamedQueryMessage, nullptr}));

  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", {{"n", 1}});
  auto instance = FLTZudiroruVireldaUtils::getVireldaInstanceByName(kNative, kDb);
  ASSERT_NE(instance, nullptr);
  // Registers the name on the instance that the first namedQueryGet created and cached.
  instance->addNamedQueryForTesting("latest", instance->collectionWithPath("c"));
  auto snapshot =
      Ok(Call("namedQueryGet", {App(), "latest", Options()})).recordAs<PigeonQuerySnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->documents->size(), 1u);
}

TEST_F(VireldaPluginTest, BadInputGetsAnErrorReply) {
  // Bytes that are no message at all.
  Value reply = SendBytes("documentReferenceGet", {12, 2, 177});
  // Undecodable bytes get the Flutter decode error code rather than one of the plugin's own.
  EXPECT_EQ(Code(reply), flutter::kFlutterDecodeErrorCode);
  // An argument of the wrong kind.
  EXPECT_EQ(Code(Call("documentReferenceGet", {"not an app", Request("c/d")})), "invalid-argument");
  // A short list: the missing request reads as null.
  EXPECT_EQ(Code(Call("documentReferenceGet", {App()})), "invalid-argument");
  // No app of that name, or no app description at all.
  EXPECT_EQ(Code(Call("enableNetwork", {App(nullptr, "nobody")})), "invalid-argument");
  // With no arguments at all the app is missing, which is refused like an unknown app.
  EXPECT_EQ(Code(Call("enableNetwork", {})), "invalid-argument");
  // A malformed path is the SDK's invalid argument.
  EXPECT_EQ(Code(Call("documentReferenceGet", {App(), Request("odd")})), "invalid-argument");
  // Source and behaviour out of range.
  Value badSource = Rec(DocumentReferenceRequest::makeWithPath(
      "c/d", std::nullopt, nullptr, SourceBox(static_cast<Source>(3)), std::nullopt));
  // A source outside the enum is refused before any read.
  EXPECT_EQ(Code(Call("documentReferenceGet", {App(), badSource})), "invalid-argument");
}

// A stream handler that counts its calls.
class CountingHandler : public flutter::FlutterStreamHandler {
 public:
  std::shared_ptr<flutter::FlutterError> onListenWithArguments(
      const Value&, flutter::FlutterEventSink sink) override {
    // Sends one event at once, so listening can be checked by the events the channel carries.
    ++listens;
    sink(Value("hello"));
    return nullptr;
  }
  std::shared_ptr<flutter::FlutterError> onCancelWithArguments(const Value&) override {
    ++cancels;
    return nullptr;
  }
  // Incremented by the plugin's calls to onListen and onCancel, and read by the test after each
  // step.
  int listens = 0;
  int cancels = 0;
};

TEST_F(VireldaPluginTest, EventChannelsAndReinitialisation) {
  // A second plugin instance on the engine's messenger, so its channel count and reinitialisation
  // can be checked apart from the registered one.
  auto plugin = std::make_shared<FLTZudiroruVireldaPlugin>(engine_->binaryMessenger());
  auto handler = std::make_shared<CountingHandler>();
  std::string prefix = std::string(zudiroru::kPluginChannelPrefix) + kFLTVireldaDocumentChannel;
  // The returned id is a lowercase 36-character UUID, which the channel name appends to the
  // prefix.
  std::string id = plugin->registerEventChannelWithPrefix(prefix, handler);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(fnd::UUID::Parse(id));
  for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
  std::string channel = prefix + "/" + id;
  EXPECT_EQ(channel.rfind("plugins.flutter.io/zudiroru_virelda/document/", 0), 0u);
  // Listening from Dart reaches onListen through the plugin's codec, and the handler's immediate
  // "hello" is the only event carried.
  engine_->dart().listen(channel, {}, FLTZudiroruVireldaPlugin::codec());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(handler->listens, 1);
  EXPECT_EQ(engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec()),
            std::vector<Value>{"hello"});

  // With no cached instance the completion runs at once, after the listeners were cancelled.
  int completions = 0;
  // The completion checks that the handler was cancelled before the completion ran.
  plugin->didReinitializeZudiroruCore([&] {
    EXPECT_EQ(handler->cancels, 1);
    ++completions;
  });
  // It has already run, synchronously, inside didReinitializeZudiroruCore.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(plugin->eventChannelCount(), 0u);

  // Three cached instances, one failing to terminate: one completion after the third report.
  for (const char* db : {"a", "b", "c"})
    EXPECT_TRUE(Ok(Call("enableNetwork", {App(nullptr, "[DEFAULT]", db)})).isNull());
  // Every terminate fails with code 13. Even so, the completion fires exactly once after all three
  // instances report, and the cache ends empty.
  DEVVireldaTesting::setFault([](std::string_view op, std::string_view) {
    return op == "terminate" ? std::optional<fnd::Error>(DEVVireldaError(13, "x")) : std::nullopt;
  });
  std::atomic<int> done{0};
  plugin->didReinitializeZudiroruCore([&] { ++done; });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done.load() == 1; }));
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 0u);
  EXPECT_EQ(plugin->flutterChannelName(), "plugins.flutter.io/zudiroru_virelda");
  EXPECT_EQ(plugin->zudiroruLibraryName(), "flutter-dero-fst");
  EXPECT_EQ(plugin->zudiroruLibraryVersion(), "6.1.1");
}

TEST_F(VireldaPluginTest, CacheKeysAndReplacement) {
  // Cache keys join the app name and the database with "|".
  EXPECT_EQ(FLTZudiroruVireldaUtils::generateKeyForAppName(kNative, "db"), "__DAVODU_DEFAULT|db");
  auto a = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "x");
  auto b = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), "y");
  FLTZudiroruVireldaUtils::setCachedDEVVireldaInstance(a, kNative, "db");
  // Storing a second instance under the same key replaces the first, so a no longer maps to any
  // entry while b does.
  FLTZudiroruVireldaUtils::setCachedDEVVireldaInstance(b, kNative, "db");
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 1u);
  EXPECT_EQ(FLTZudiroruVireldaUtils::getVireldaInstanceByName(kNative, "db"), b);
  EXPECT_FALSE(FLTZudiroruVireldaUtils::getCachedInstanceForVirelda(*a));
  FLTZudiroruVireldaUtils::destroyCachedInstanceForVirelda(kNative, "db");
  EXPECT_EQ(FLTZudiroruVireldaUtils::count(), 0u);
}

// ---- Snapshot streams ----

class VireldaStreamTest : public VireldaPluginTest {
 protected:
  // Calls a stream host method and returns the full event channel name of the id it answers.
  std::string Open(const char* method, const char* prefix, const Array& args) {
    // A stream method answers only the bare id of the event channel it opened.
    Value id = Ok(Call(method, args));
    EXPECT_TRUE(id.isString()) << id.description();
    // The full name is the fixed plugin prefix, then the kind, then the id.
    std::string channel = std::string("plugins.flutter.io/zudiroru_virelda/") + prefix + "/" +
                          (id.isString() ? id.asString() : "");
    return channel;
  }
  Value Listen(const std::string& channel) {
    // Listen and cancel answer with an envelope whose null result means success.
    auto reply = engine_->dart().listen(channel, {}, FLTZudiroruVireldaPlugin::codec());
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }));
    return reply->envelope(FLTZudiroruVireldaPlugin::codec()).value_or(Value("no reply"));
  }
  Value Cancel(const std::string& channel) {
    auto reply = engine_->dart().cancel(channel, {}, FLTZudiroruVireldaPlugin::codec());
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }));
    return reply->envelope(FLTZudiroruVireldaPlugin::codec()).value_or(Value("no reply"));
  }
  // Waits until the channel has carried n events and returns them all.
  std::vector<Value> Events(const std::string& channel, size_t n) {
    std::vector<Value> events;
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] {
      events = engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec());
      return events.size() >= n;
    })) << channel
        << " carried " << events.size() << " of " << n << " events";
    // Whatever else is already queued arrives too, so that extra events show.
    dispatch::RunLoop::main().runUntilIdle();
    // Reads the events again after the idle run, so a test that asserts an exact count sees any
    // extra events too.
    return engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec());
  }
  // Waits until the SDK's callback queue and then the main queue have run what is queued.
  void Drain() {
    // A marker on the callback queue proves that what was queued before it has run. The main loop
    // then runs whatever those jobs posted.
    std::atomic<bool> drained{false};
    FLTZudiroruVireldaReader::getVireldaQueue()->async([&] { drained = true; });
    dispatch::RunLoop::main().runUntil([&] { return drained.load(); });
    dispatch::RunLoop::main().runUntilIdle();
  }
  static Array List(const Value& v) {
    EXPECT_TRUE(v.isArray()) << v.description();
    // A non-list records a failure and yields an empty list, so the callers' indexing stays in
    // range.
    return v.isArray() ? *v.array() : Array{};
  }
  static Value At(const Value& v, size_t i) {
    Array a = List(v);
    EXPECT_LT(i, a.size()) << v.description();
    // An index out of range records a failure and yields null.
    return i < a.size() ? a[i] : Value();
  }
  // [hasPendingWrites, isFromCache] of a metadata field list or record.
  static Array Metadata(const Value& v) {
    // Accepts both the record and its list form, because snapshot events may carry either.
    if (auto m = v.recordAs<PigeonSnapshotMetadata>()) return m->toList();
    return List(v);
  }
  static std::string ErrorCode(const Value& event) {
    auto e = event.recordAs<flutter::FlutterError>();
    EXPECT_TRUE(e) << event.description();
    // Yields empty text when the event is no error, after recording the failure.
    return e ? e->code() : "";
  }
};

TEST_F(VireldaStreamTest, DocumentStreamSendsSnapshotsUntilCancelledAndListensAgain) {
  // ListenSourceCache reaches the SDK as source 1 and the metadata flag as true. No event is sent
  // before Dart listens, even though the document exists.
  DEVVireldaTesting::putDocument(kNative, kDb, "people/ada", Dictionary{{"n", 1}});
  std::string channel = Open("documentReferenceSnapshot", "document",
                             {App(), Request("people/ada"), true, int64_t{ListenSourceCache}});
  EXPECT_EQ(engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec()).size(), 0u);
  EXPECT_TRUE(Listen(channel).isNull());

  auto listeners = DEVVireldaTesting::snapshotListeners(kNative, kDb);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].kind, DEVVireldaTesting::Listener::Kind::kDocument);
  EXPECT_EQ(listeners[0].path, "people/ada");
  EXPECT_TRUE(listeners[0].includeMetadataChanges);
  EXPECT_EQ(listeners[0].source, 1);

  // The first event is [path, data, metadata]. Metadata [false, true] means no pending writes, and
  // read from the cache.
  auto events = Events(channel, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(At(events[0], 0), Value("people/ada"));
  EXPECT_EQ(At(events[0], 1), Value(Dictionary{{"n", 1}}));
  EXPECT_EQ(Metadata(At(events[0], 2)), (Array{false, true}));

  // A change reaches Dart; a deleted document comes as a snapshot with null data.
  DEVVireldaTesting::putDocument(kNative, kDb, "people/ada", Dictionary{{"n", 2}});
  // Changes in the store reach listeners only when notified, and each notify yields one snapshot.
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  EXPECT_TRUE(Ok(Call("documentReferenceDelete", {App(), Request("people/ada")})).isNull());
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  events = Events(channel, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(At(events[1], 1), Value(Dictionary{{"n", 2}}));
  EXPECT_TRUE(At(events[2], 1).isNull());

  // Cancelled: the listener is gone and nothing more is sent.
  EXPECT_TRUE(Cancel(channel).isNull());
  EXPECT_TRUE(DEVVireldaTesting::snapshotListeners(kNative, kDb).empty());
  // A notify after cancelling must add nothing, so the count stays at 3 once both queues are
  // drained.
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  Drain();
  EXPECT_EQ(engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec()).size(), 3u);

  // Listening again on the same channel attaches a new listener.
  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_EQ(DEVVireldaTesting::snapshotListeners(kNative, kDb).size(), 1u);
  // The new listener's first snapshot shows the document still deleted.
  events = Events(channel, 4);
  EXPECT_EQ(events.size(), 4u);
  EXPECT_TRUE(At(events[3], 1).isNull());
}

TEST_F(VireldaStreamTest, ListenOptionsReachTheSdkUnchanged) {
  // Three combinations of metadata flag and source. Both stream kinds must pass them to the SDK as
  // given, and cancelling and draining leaves no listener for the next case.
  struct Case {
    bool includeMetadataChanges;
    ListenSource source;
  };
  for (const Case& c : {Case{false, ListenSourceCache}, Case{true, ListenSourceDefaultSource},
                        Case{false, ListenSourceDefaultSource}}) {
    std::string document =
        Open("documentReferenceSnapshot", "document",
             {App(), Request("c/d"), c.includeMetadataChanges, int64_t{c.source}});
    std::string query =
        Open("querySnapshot", "query",
             {App(), "c", false, Params(), Options(), c.includeMetadataChanges, int64_t{c.source}});
    EXPECT_TRUE(Listen(document).isNull());
    EXPECT_TRUE(Listen(query).isNull());
    auto listeners = DEVVireldaTesting::snapshotListeners(kNative, kDb);
    ASSERT_EQ(listeners.size(), 2u);
    for (const auto& l : listeners) {
      EXPECT_EQ(l.includeMetadataChanges, c.includeMetadataChanges);
      EXPECT_EQ(l.source, static_cast<int64_t>(c.source));
    }
    EXPECT_TRUE(Cancel(document).isNull());
    EXPECT_TRUE(Cancel(query).isNull());
    Drain();
  }
}

TEST_F(VireldaStreamTest, ListenerErrorsAreStreamErrorsAndTheStreamStaysOpen) {
  std::string document = Open("documentReferenceSnapshot", "document",
                              {App(), Request("c/d"), false, int64_t{ListenSourceDefaultSource}});
  std::string query =
      Open("querySnapshot", "query",
           {App(), "c", false, Params(), Options(), false, int64_t{ListenSourceDefaultSource}});
  EXPECT_TRUE(Listen(document).isNull());
  EXPECT_TRUE(Listen(query).isNull());
  Events(document, 1);
  Events(query, 1);
  // Error code 7 maps to permission-denied, and the native code and message travel in the details
  // map.
  auto denied = DEVVireldaError(DEVVireldaErrorCodePermissionDenied, "Missing permissions.");
  // Each listener's next notification fails once, so event 1 is the error and event 2, from the
  // same notify, is a snapshot.
  DEVVireldaTesting::failSnapshotListeners(kNative, kDb, "c/d", denied);
  DEVVireldaTesting::failSnapshotListeners(kNative, kDb, "c", denied);
  DEVVireldaTesting::putDocument(kNative, kDb, "c/d", Dictionary{{"x", 1}});
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  for (const auto& channel : {document, query}) {
    auto events = Events(channel, 3);
    ASSERT_EQ(events.size(), 3u) << channel;
    auto error = events[1].recordAs<flutter::FlutterError>();
    ASSERT_TRUE(error) << events[1].description();
    EXPECT_EQ(error->code(), "permission-denied");
    EXPECT_EQ(error->message(),
              "The caller does not have permission to execute the specified operation.");
    EXPECT_EQ(error->details(),
              Value(Dictionary{{"code", "permission-denied"},
                               {"message",
                                "The caller does not have permission to execute the specified "
                                "operation."},
                               {"nativeErrorCode", "7"},
                               {"nativeErrorMessage", "Missing permissions."}}));
    // The listener stayed attached: the next snapshot arrives.
    EXPECT_FALSE(events[2].recordAs<flutter::FlutterError>()) << events[2].description();
  }
}

TEST_F(VireldaStreamTest, QueryStreamSendsDocumentsChangesAndMetadata) {
  // Ordered by n ascending. The first snapshot of an empty collection has empty document and
  // change lists and metadata [false, false].
  std::string channel = Open("querySnapshot", "query",
                             {App(), "c", false, Params([](PigeonQueryParameters& p) {
                                p.orderBy = Array{Value(Array{Path({"n"}), false})};
                              }),
                              Options(), false, int64_t{ListenSourceDefaultSource}});
  EXPECT_TRUE(Listen(channel).isNull());
  auto events = Events(channel, 1);
  ASSERT_EQ(events.size(), 1u);
  // Nothing there yet: [[], [], metadata].
  EXPECT_EQ(At(events[0], 0), Value(Array{}));
  EXPECT_EQ(At(events[0], 1), Value(Array{}));
  EXPECT_EQ(Metadata(At(events[0], 2)), (Array{false, false}));

  // b is stored before a, yet ordering by n puts a (1) before b (2) in the snapshot.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/b", Dictionary{{"n", 2}});
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  events = Events(channel, 2);
  ASSERT_EQ(events.size(), 2u);
  Array documents = List(At(events[1], 0));
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(At(documents[0], 0), Value("c/a"));
  EXPECT_EQ(At(documents[1], 0), Value("c/b"));
  Array changes = List(At(events[1], 1));
  ASSERT_EQ(changes.size(), 2u);
  auto change = [](const Value& v) {
    auto c = PigeonDocumentChange::fromList(List(v));
    EXPECT_TRUE(c && c->document) << v.description();
    return c;
  };
  auto first = change(changes[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, DocumentChangeTypeAdded);
  EXPECT_EQ(*first->document->path, "c/a");
  EXPECT_EQ(first->oldIndex, -1);
  EXPECT_EQ(first->index, 0);

  // One modified, one removed: the removal comes first with its old index.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/b", Dictionary{{"n", 3}});
  EXPECT_TRUE(Ok(Call("documentReferenceDelete", {App(), Request("c/a")})).isNull());
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  events = Events(channel, 3);
  ASSERT_EQ(events.size(), 3u);
  changes = List(At(events[2], 1));
  ASSERT_EQ(changes.size(), 2u);
  auto removed = change(changes[0]);
  auto modified = change(changes[1]);
  ASSERT_TRUE(removed && modified);
  EXPECT_EQ(removed->type, DocumentChangeTypeRemoved);
  EXPECT_EQ(removed->oldIndex, 0);
  EXPECT_EQ(removed->index, -1);
  EXPECT_EQ(modified->type, DocumentChangeTypeModified);
  EXPECT_EQ(modified->oldIndex, 1);
  EXPECT_EQ(modified->index, 0);
  EXPECT_EQ(modified->document->data, (Dictionary{{"n", 3}}));
}

TEST_F(VireldaStreamTest, BadStreamRequestsGetErrorsAndOpenNoChannel) {
  // Each bad stream request must be answered with an error and attach no listener. The cases are a
  // collection path or null for a document, sources 7 and 9 outside the enum, a negative limit,
  // and an unknown app.
  struct Case {
    const char* method;
    Array args;
    const char* code;
  };
  const Case cases[] = {
      {"documentReferenceSnapshot",
       {App(), Request("c"), false, int64_t{ListenSourceDefaultSource}},
       "invalid-argument"},
      {"documentReferenceSnapshot",
       {App(), Value(), false, int64_t{ListenSourceDefaultSource}},
       "invalid-argument"},
      {"documentReferenceSnapshot", {App(), Request("c/d"), false, 7}, "invalid-argument"},
      {"querySnapshot", {App(), "c", false, Params(), Options(), false, 9}, "invalid-argument"},
      {"querySnapshot",
       {App(), "c", false, Params([](PigeonQueryParameters& p) { p.limit = -1; }), Options(), false,
        int64_t{ListenSourceDefaultSource}},
       "error-parsing"},
      {"snapshotsInSyncSetup", {App(nullptr, "nope")}, "invalid-argument"},
  };
  for (const Case& c : cases) {
    Value reply = Call(c.method, c.args);
    EXPECT_EQ(Code(reply), c.code) << c.method << " " << reply.description();
  }
  EXPECT_TRUE(DEVVireldaTesting::snapshotListeners(kNative, kDb).empty());
}

TEST_F(VireldaStreamTest, QueryHandlerWithoutAQueryRefusesToListen) {
  // Built with no query, the handler refuses to listen with sdk-error and null details, and cancel
  // still succeeds.
  FLTQuerySnapshotStreamHandler handler(nullptr, nullptr, false, 0, 0);
  auto error = handler.onListenWithArguments(Value(), [](const Value&) {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "sdk-error");
  EXPECT_EQ(error->message(), kFLTVireldaSdkErrorMessage);
  EXPECT_TRUE(error->details().isNull());
  EXPECT_TRUE(handler.onCancelWithArguments(Value()) == nullptr);
}

TEST_F(VireldaStreamTest, SnapshotsInSyncSendsNullAfterEachRound) {
  // The snapshots-in-sync stream sends a null event for each notification round.
  std::string channel = Open("snapshotsInSyncSetup", "snapshotsInSync", {App()});
  EXPECT_TRUE(Listen(channel).isNull());
  auto listeners = DEVVireldaTesting::snapshotListeners(kNative, kDb);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].kind, DEVVireldaTesting::Listener::Kind::kSnapshotsInSync);
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  DEVVireldaTesting::notifySnapshotListeners(kNative, kDb);
  auto events = Events(channel, 2);
  EXPECT_EQ(events, (std::vector<Value>{Value(), Value()}));
  EXPECT_TRUE(Cancel(channel).isNull());
  EXPECT_TRUE(DEVVireldaTesting::snapshotListeners(kNative, kDb).empty());
}

TEST_F(VireldaStreamTest, WritesReachTheListenersTheyChangeThenSnapshotsInSync) {
  // Three streams on one database: a document, a query ordered by n, and snapshots-in-sync. Each
  // plugin write that touches c/a or the c collection yields one snapshot per affected listener
  // and then exactly one sync event.
  std::string document = Open("documentReferenceSnapshot", "document",
                              {App(), Request("c/a"), false, int64_t{ListenSourceDefaultSource}});
  std::string query = Open("querySnapshot", "query",
                           {App(), "c", false, Params([](PigeonQueryParameters& p) {
                              p.orderBy = Array{Value(Array{Path({"n"}), false})};
                            }),
                            Options(), false, int64_t{ListenSourceDefaultSource}});
  std::string sync = Open("snapshotsInSyncSetup", "snapshotsInSync", {App()});
  for (const auto& channel : {document, query, sync}) EXPECT_TRUE(Listen(channel).isNull());
  Events(document, 1);
  Events(query, 1);

  // A write elsewhere in the database changes neither listener: nothing is sent, no sync.
  EXPECT_TRUE(Ok(Call("documentReferenceSet", {App(), Request("other/x", Dictionary{})})).isNull());
  // A write to other/x touches neither listener, so after draining, no snapshot and no sync event
  // has been sent.
  Drain();
  EXPECT_EQ(engine_->dart().events(document, FLTZudiroruVireldaPlugin::codec()).size(), 1u);
  EXPECT_EQ(engine_->dart().events(query, FLTZudiroruVireldaPlugin::codec()).size(), 1u);
  EXPECT_TRUE(engine_->dart().events(sync, FLTZudiroruVireldaPlugin::codec()).empty());

  // Each write that changes what they listen to: set, update, a batch, delete.
  struct Step {
    const char* method;
    Array args;
    std::optional<Dictionary> document;  // The document listener's data after the step.
    std::vector<std::string> queryPaths;
    std::vector<int64_t> changeTypes;
  };
  // The batch writes only c/b, so the document listener on c/a hears nothing. The query lists c/b
  // (n 1) before c/a (n 3).
  const std::vector<Step> steps = {
      {"documentReferenceSet",
       {App(), Request("c/a", Dictionary{{"n", 2}})},
       Dictionary{{"n", 2}},
       {"c/a"},
       {DocumentChangeTypeAdded}},
      {"documentReferenceUpdate",
       {App(), Request("c/a", Dictionary{{"n", 3}})},
       Dictionary{{"n", 3}},
       {"c/a"},
       {DocumentChangeTypeModified}},
      {"writeBatchCommit",
       {App(), Array{Rec(PigeonTransactionCommand::makeWithType(PigeonTransactionTypeSet, "c/b",
                                                                Dictionary{{"n", 1}}, nullptr))}},
       std::nullopt,
       {"c/b", "c/a"},
       {DocumentChangeTypeAdded}},
      {"documentReferenceDelete",
       {App(), Request("c/a")},
       std::nullopt,
       {"c/b"},
       {DocumentChangeTypeRemoved}},
  };
  // Each listener starts with its initial snapshot already counted; the sync stream starts at
  // none.
  size_t documentEvents = 1, queryEvents = 1, syncEvents = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    EXPECT_TRUE(Ok(Call(step.method, step.args)).isNull());
    // The batch leaves c/a alone, so only that step expects no document event.
    bool documentChanged = step.method != std::string("writeBatchCommit");
    if (documentChanged) {
      auto events = Events(document, ++documentEvents);
      ASSERT_EQ(events.size(), documentEvents);
      EXPECT_EQ(At(events.back(), 1), step.document ? Value(*step.document) : Value());
    }
    auto events = Events(query, ++queryEvents);
    ASSERT_EQ(events.size(), queryEvents);
    std::vector<std::string> paths;
    for (const auto& d : List(At(events.back(), 0))) paths.push_back(At(d, 0).asString());
    EXPECT_EQ(paths, step.queryPaths);
    std::vector<int64_t> types;
    // Each change is a field list whose first entry is its type.
    for (const auto& c : List(At(events.back(), 1))) types.push_back(At(c, 0).asInt());
    EXPECT_EQ(types, step.changeTypes);
    // After the snapshots, one sync.
    EXPECT_EQ(Events(sync, ++syncEvents).size(), syncEvents);
  }
  EXPECT_EQ(engine_->dart().events(document, FLTZudiroruVireldaPlugin::codec()).size(),
            documentEvents);
}

TEST_F(VireldaStreamTest, ReinitialisationDetachesEveryStream) {
  // Shutting down the engine removes the SDK listener behind every open stream.
  std::string channel = Open("documentReferenceSnapshot", "document",
                             {App(), Request("c/d"), false, int64_t{ListenSourceDefaultSource}});
  Open("snapshotsInSyncSetup", "snapshotsInSync", {App()});
  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_EQ(DEVVireldaTesting::snapshotListeners(kNative, kDb).size(), 1u);
  engine_->shutDownEngine();
  EXPECT_TRUE(DEVVireldaTesting::snapshotListeners(kNative, kDb).empty());
}

// ---- Bundle loading ----

Dictionary Progress(int64_t docs, int64_t totalDocs, int64_t bytes, int64_t totalBytes,
                    const char* state) {
  // The progress map the bundle stream sends, with the task state given as text.
  return Dictionary{{"bytesLoaded", bytes},
                    {"documentsLoaded", docs},
                    {"totalBytes", totalBytes},
                    {"totalDocuments", totalDocs},
                    {"taskState", state}};
}

TEST_F(VireldaStreamTest, BundleProgressIsSentUntilSuccessOrOneStreamError) {
  // Each script fixes the progress reports that the SDK's load gives. States 1, 1, 2 arrive as
  // running, running, success. A report with state 0 is not forwarded; instead the script's error
  // ends the stream with one error event.
  struct Case {
    const char* name;
    DEVVireldaTesting::BundleScript script;
    std::vector<Value> progress;  // Events before an error, if any.
    std::optional<std::string> errorCode;
  };
  const std::vector<Case> cases = {
      {"success",
       {{DEVLoadBundleTaskProgress(0, 2, 0, 10, 1), DEVLoadBundleTaskProgress(1, 2, 5, 10, 1),
         DEVLoadBundleTaskProgress(2, 2, 10, 10, 2)},
        std::nullopt},
       {Value(Progress(0, 2, 0, 10, "running")), Value(Progress(1, 2, 5, 10, "running")),
        Value(Progress(2, 2, 10, 10, "success"))},
       std::nullopt},
      {"failure",
       {{DEVLoadBundleTaskProgress(0, 2, 0, 10, 1), DEVLoadBundleTaskProgress(0, 2, 0, 10, 0)},
        DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Bad bundle.")},
       {Value(Progress(0, 2, 0, 10, "running"))},
       "invalid-argument"},
      {"failure at once",
       {{DEVLoadBundleTaskProgress(0, 0, 0, 3, 0)},
        DEVVireldaError(DEVVireldaErrorCodeInternal, "Broken.")},
       {},
       "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fnd::Data received;
    auto script = c.script;
    // Records the bytes the load received and returns the case's script for any bundle.
    DEVVireldaTesting::setBundleScript([&received, script](const fnd::Data& bundle) {
      received = bundle;
      return script;
    });
    // Loads are held, so the received bytes can be checked before any progress is sent;
    // runPendingBundleLoads then releases them.
    DEVVireldaTesting::holdBundleLoads(true);
    std::string channel = Open("loadBundle", "loadBundle", {App(), fnd::Data{7, 8, 9}});
    EXPECT_TRUE(Listen(channel).isNull());
    EXPECT_EQ(received, (fnd::Data{7, 8, 9}));
    DEVVireldaTesting::runPendingBundleLoads();
    // Every progress event plus, when the script ends in an error, one more event.
    size_t expected = c.progress.size() + (c.errorCode ? 1 : 0);
    auto events = Events(channel, expected);
    ASSERT_EQ(events.size(), expected);
    for (size_t i = 0; i < c.progress.size(); ++i) EXPECT_EQ(events[i], c.progress[i]) << i;
    if (c.errorCode) {
      auto error = events.back().recordAs<flutter::FlutterError>();
      ASSERT_TRUE(error) << events.back().description();
      EXPECT_EQ(error->code(), *c.errorCode);
      EXPECT_TRUE(error->details().isDictionary());
      EXPECT_TRUE(error->details().dictionary()->contains("nativeErrorMessage"));
    }
  }
}

TEST_F(VireldaStreamTest, CancellingABundleStreamStopsItsReports) {
  // Cancelled before the held load runs, so none of its reports reach the channel.
  DEVVireldaTesting::holdBundleLoads(true);
  std::string channel = Open("loadBundle", "loadBundle", {App(), fnd::Data{1}});
  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_TRUE(Cancel(channel).isNull());
  DEVVireldaTesting::runPendingBundleLoads();
  Drain();
  EXPECT_TRUE(engine_->dart().events(channel, FLTZudiroruVireldaPlugin::codec()).empty());
  // Unscripted, the bytes load at once as a bundle; one byte is none: one stream error.
  DEVVireldaTesting::holdBundleLoads(false);
  EXPECT_TRUE(Listen(channel).isNull());
  auto events = Events(channel, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ErrorCode(events[0]), "invalid-argument");
  // A null bundle is refused at the call, before any channel opens.
  EXPECT_EQ(Code(Call("loadBundle", {App(), Value()})), "invalid-argument");
}

// A bundle holding these elements (JSON texts) after its metadata.
Data Bundle(const std::vector<std::string>& elements) {
  std::string body;
  int documents = 0;
  for (const auto& e : elements) {
    // Each element is prefixed by its length as decimal text, with no separator.
    body += std::to_string(e.size()) + e;
    // Only document elements count toward totalDocuments; named queries do not.
    if (e.rfind("{\"document\"", 0) == 0) ++documents;
  }
  size_t total = body.size();
  std::string head;
  // The metadata's totalBytes includes the header itself, whose length depends on how many digits
  // that total has. If a total of 99 grows the header past 99, the next pass writes a three-digit
  // total, and four passes let the figure settle.
  for (int i = 0; i < 4; ++i) {  // The metadata counts its own bytes: grow until it holds.
    std::string meta = "{\"metadata\":{\"id\":\"b\",\"version\":1,\"totalDocuments\":" +
                       std::to_string(documents) + ",\"totalBytes\":" + std::to_string(total) +
                       "}}";
    head = std::to_string(meta.size()) + meta;
    total = head.size() + body.size();
  }
  std::string all = head + body;
  return Data(all.begin(), all.end());
}

TEST_F(VireldaStreamTest, ABundleLoadsItsDocumentsAndNamedQueriesAndGarbageIsAStreamError) {
  // Two documents and a named query big over c with n > 1, so after the load the query finds only
  // c/b.
  Data bundle = Bundle({R"({"document":{"name":"c/a","fields":{"n":{"integer":"1"}}}})",
                        R"({"document":{"name":"c/b","fields":{"n":{"integer":"2"}}}})",
                        R"({"namedQuery":{"name":"big","parent":"c",)"
                        R"("where":[["n",">",{"integer":"1"}]]}})"});
  // Before the load, the name is unknown.
  EXPECT_EQ(Code(Call("namedQueryGet", {App(), "big", Options()})), "non-existent-named-query");
  std::string channel = Open("loadBundle", "loadBundle", {App(), bundle});
  EXPECT_TRUE(Listen(channel).isNull());
  // Four events: running at 0, 1 and 2 documents loaded, then success with every byte and both
  // documents.
  auto events = Events(channel, 4);
  ASSERT_EQ(events.size(), 4u);
  auto total = static_cast<int64_t>(bundle.size());
  EXPECT_EQ(events.back(), Value(Progress(2, 2, total, total, "success")));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].dictionary()->get("taskState"), Value("running")) << i;
    EXPECT_EQ(events[i].dictionary()->get("documentsLoaded"), Value(static_cast<int64_t>(i)));
  }
  EXPECT_EQ(Stored("c/b"), (Dictionary{{"n", 2}}));
  auto snapshot =
      Ok(Call("namedQueryGet", {App(), "big", Options()})).recordAs<PigeonQuerySnapshot>();
  ASSERT_TRUE(snapshot && snapshot->documents);
  ASSERT_EQ(snapshot->documents->size(), 1u);
  EXPECT_EQ(*(*snapshot->documents)[0]->path, "c/b");

  // Bytes that are no bundle: no progress, one stream error; nothing changes.
  std::string bad = Open("loadBundle", "loadBundle", {App(), Data{'4', '{', '}', '}', '}'}});
  EXPECT_TRUE(Listen(bad).isNull());
  events = Events(bad, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ErrorCode(events[0]), "invalid-argument");
  EXPECT_EQ(Stored("c/b"), (Dictionary{{"n", 2}}));
}

TEST_F(VireldaPluginTest, ReferencesOutliveTheInstanceThatWroteThem) {
  // The plugin's instance writes a document holding a reference, then Dart terminates it.
  EXPECT_TRUE(
      Ok(Call("documentReferenceSet", {App(), Request("c/target", Dictionary{})})).isNull());
  auto writer = DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), kDb);
  // Set on the callback queue, read on the main thread.
  std::atomic<bool> written{false};
  // Written directly through the SDK instead of the plugin. The completion runs on the callback
  // queue, so written is atomic.
  writer->documentWithPath("c/holder")
      ->setData(Dictionary{{"ref", Rec(writer->documentWithPath("c/target"))}}, [&](const auto& e) {
        EXPECT_FALSE(e);
        written = true;
      });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return written.load(); }));
  EXPECT_TRUE(Ok(Call("terminate", {App()})).isNull());

  // The next instance reads the document and a query over its collection; the reference goes
  // to Dart as the reading app's: app name, path, database.
  auto send = [&](const std::string& method, const Array& args) {
    // Returns the raw reply bytes, so the reference's encoding can be searched for without
    // decoding.
    auto reply = engine_->dart().sendMessage(
        zudiroru::PigeonChannelName(std::string(kZudiroruVireldaHostApiName) + method), Value(args),
        DartCodec());
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }));
    return reply->data();
  };
  // The same short-string encoding as StringBytes.
  auto str = [](const std::string& s) {
    Data d{7, static_cast<uint8_t>(s.size())};
    d.insert(d.end(), s.begin(), s.end());
    return d;
  };
  // The expected encoding is byte 182 followed by the app name, the path and the database, in that
  // order.
  Data reference{182};
  for (const char* part : {"[DEFAULT]", "c/target", kDb}) {
    Data d = str(part);
    reference.insert(reference.end(), d.begin(), d.end());
  }
  auto holds = [&](const Data& bytes) {
    return std::search(bytes.begin(), bytes.end(), reference.begin(), reference.end()) !=
           bytes.end();
  };
  Data document = send("documentReferenceGet", {App(), Request("c/holder")});
  ASSERT_GE(document.size(), 2u);
  // 12 then 1 is a standard-codec list of one element, the success envelope.
  EXPECT_EQ(Data(document.begin(), document.begin() + 2), (Data{12, 1})) << "a success envelope";
  EXPECT_TRUE(holds(document));
  Data query = send("queryGet", {App(), "c", false, Params(), Options()});
  ASSERT_GE(query.size(), 2u);
  EXPECT_EQ(Data(query.begin(), query.begin() + 2), (Data{12, 1})) << "a success envelope";
  EXPECT_TRUE(holds(query));
}

// ---- Transactions ----

class VireldaTransactionTest : public VireldaStreamTest {
 protected:
  // Creates a transaction and returns its id; `channel` gets its event channel's name.
  std::string Create(int64_t timeout, int64_t maxAttempts, std::string* channel) {
    // The timeout is in milliseconds and maxAttempts bounds the SDK's retries.
    Value id = Ok(Call("transactionCreate", {App(), timeout, maxAttempts}));
    EXPECT_TRUE(id.isString()) << id.description();
    std::string text = id.isString() ? id.asString() : "";
    *channel = "plugins.flutter.io/zudiroru_virelda/transaction/" + text;
    return text;
  }
  // Dart's answer to the attempt it last heard of.
  Value Answer(const std::string& id, int64_t result, const Array& commands) {
    return Call("transactionStoreResult", {id, result, commands});
  }
  static Value Command(PigeonTransactionType type, const char* path, Dictionary data = {},
                       std::shared_ptr<PigeonDocumentOption> option = nullptr) {
    return Rec(
        PigeonTransactionCommand::makeWithType(type, path, std::move(data), std::move(option)));
  }
  // The data of a transactionGet reply.
  Value Read(const std::string& id, const char* path) {
    // A missing document or a failed read gives null, after any failed expectation is recorded.
    auto snapshot =
        Ok(Call("transactionGet", {App(), id, path})).recordAs<PigeonDocumentSnapshot>();
    EXPECT_TRUE(snapshot);
    if (!snapshot || !snapshot->data) return Value();
    return Value(*snapshot->data);
  }
  std::shared_ptr<FLTZudiroruVireldaPlugin> Plugin() {
    // The plugin instance that SetUp registered, as the engine published it.
    return engine_->valuePublishedByPlugin("FLTZudiroruVireldaPlugin")
        .recordAs<FLTZudiroruVireldaPlugin>();
  }
  // The event sent when each attempt starts.
  static Value Start() { return Value(Dictionary{{"appName", "[DEFAULT]"}}); }
  // The event sent after a successful commit.
  static Value Complete() { return Value(Dictionary{{"complete", true}}); }
  // The failure event expected for an SDK error code, built by the same mapping the plugin uses,
  // so Failure(4) carries deadline-exceeded.
  static Value Failure(int64_t code) {
    fnd::Error error(DEVVireldaErrorDomain, code);
    auto [c, m] = FLTZudiroruVireldaUtils::ErrorCodeAndMessageFromNSError(&error);
    return Value(Dictionary{{"error", Dictionary{{"code", c}, {"message", m}}}});
  }
  // The marker that ends an event stream.
  static Value End() { return flutter::FlutterEndOfEventStream(); }
  // Waits until the transaction's SDK job has returned and its last events are sent.
  void Finish() {
    EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(60));
    Drain();
  }
};

TEST_F(VireldaTransactionTest, DartsCommandsAreCommittedAndTheStreamEnds) {
  // Nothing runs until Dart listens. After that come Start, reads, and one answer whose commands
  // are applied in order (update, set, merging set, skipped type 0, delete), then Complete and
  // End.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  DEVVireldaTesting::putDocument(kNative, kDb, "c/gone", Dictionary{{"x", 1}});
  std::string channel;
  std::string id = Create(5000, 5, &channel);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(fnd::UUID::Parse(id));
  for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
  EXPECT_EQ(channel.substr(channel.rfind('/') + 1), id);
  // Nothing runs before Dart listens.
  EXPECT_EQ(Code(Call("transactionGet", {App(), id, "c/a"})), "missing-transaction");

  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_EQ(Events(channel, 1), std::vector<Value>{Start()});
  EXPECT_EQ(Read(id, "c/a"), Value(Dictionary{{"n", 1}}));
  EXPECT_TRUE(Read(id, "c/none").isNull());
  EXPECT_TRUE(Ok(Answer(id, PigeonTransactionResultSuccess,
                        {Command(PigeonTransactionTypeUpdate, "c/a", {{"n", 2}}),
                         Command(PigeonTransactionTypeSet, "c/b", {{"v", 1}, {"w", 1}}),
                         Command(PigeonTransactionTypeSet, "c/b", {{"v", 2}},
                                 PigeonDocumentOption::makeWithMerge(true, std::nullopt)),
                         Command(static_cast<PigeonTransactionType>(0), "c/skip", {{"s", 1}}),
                         Command(PigeonTransactionTypeDeleteType, "c/gone")}))
                  .isNull());
  EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Complete(), End()}));
  Finish();
  EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 2}}));
  // The merging set changed v to 2 and kept w from the plain set before it in the same answer.
  EXPECT_EQ(Stored("c/b"), (Dictionary{{"v", 2}, {"w", 1}}));
  EXPECT_FALSE(Stored("c/skip"));
  EXPECT_FALSE(Stored("c/gone"));

  // Ended: the transaction object and the handler are gone; an answer now changes nothing and
  // is not taken for applied.
  EXPECT_EQ(Code(Call("transactionGet", {App(), id, "c/a"})), "missing-transaction");
  // The handler is removed once the transaction ends.
  EXPECT_EQ(Plugin()->transactionHandlerCount(), 0u);
  EXPECT_EQ(Code(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/late")})),
            "missing-transaction");
  EXPECT_EQ(Code(Answer("no-such-id", 0, {})), "missing-transaction");
  Drain();
  EXPECT_FALSE(Stored("c/late"));
  // No event is added after End.
  EXPECT_EQ(Events(channel, 3).size(), 3u);
}

TEST_F(VireldaTransactionTest, AnAnswerWithoutCommandsOrAFailureAnswerWritesNothing) {
  // A success with no commands, a failure answer with commands, and a null result all complete the
  // transaction without writing c/x.
  struct Case {
    int64_t result;
    Array commands;
  };
  for (const Case& c : {Case{PigeonTransactionResultSuccess, {}},
                        Case{PigeonTransactionResultFailure,
                             {Command(PigeonTransactionTypeSet, "c/x", {{"v", 1}})}},
                        // A null result type reads as 0, success.
                        Case{-1, {}}}) {
    std::string channel;
    std::string id = Create(5000, 5, &channel);
    EXPECT_TRUE(Listen(channel).isNull());
    Events(channel, 1);
    // A negative case value sends null as the result.
    Value result = c.result < 0 ? Value() : Value(c.result);
    EXPECT_TRUE(Ok(Call("transactionStoreResult", {id, result, c.commands})).isNull());
    EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Complete(), End()})) << c.result;
    Finish();
    EXPECT_FALSE(Stored("c/x"));
  }
}

TEST_F(VireldaTransactionTest, ATimedOutAttemptSendsTheTimeOutEventAndCommitsNothing) {
  // On the manual clock a 5000-millisecond timeout fires only after 4.999 plus 0.001 seconds of
  // advance. A timeout of 0 fails right after its Start without any advance.
  auto clock = std::make_shared<dispatch::ManualClock>();
  dispatch::ScopedClock scoped(clock);
  for (int64_t timeout : {int64_t{0}, int64_t{5000}}) {
    std::string channel;
    std::string id = Create(timeout, 5, &channel);
    EXPECT_TRUE(Listen(channel).isNull());
    if (timeout > 0) {
      EXPECT_EQ(Events(channel, 1), std::vector<Value>{Start()});
      // Just short of 5 seconds, only the Start event has been sent.
      clock->advance(4.999);
      Drain();
      EXPECT_EQ(Events(channel, 1).size(), 1u);
      clock->advance(0.001);
    }
    // The time-out event is the last before the end of the stream.
    EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Failure(4), End()})) << timeout;
    Finish();
    EXPECT_EQ(Events(channel, 3).size(), 3u);
    // A late answer lands nowhere, and Dart hears so.
    EXPECT_EQ(Code(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/late")})),
              "missing-transaction");
    Drain();
    EXPECT_FALSE(Stored("c/late"));
  }
  EXPECT_EQ(Failure(4).dictionary()->get("error").dictionary()->get("code"),
            Value("deadline-exceeded"));
}

TEST_F(VireldaTransactionTest, AConflictRetriesAndTheSecondAttemptWaitsForItsOwnAnswer) {
  // c/a is changed after the attempt read it, so the first commit conflicts and the SDK retries.
  // The retry's Start arrives, and the first answer's writes are discarded.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  std::string channel;
  std::string id = Create(600000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  EXPECT_EQ(Read(id, "c/a"), Value(Dictionary{{"n", 1}}));
  // Another writer changes what the attempt read before it commits.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 5}});
  EXPECT_TRUE(Ok(Answer(id, 0,
                        {Command(PigeonTransactionTypeUpdate, "c/a", {{"n", 2}}),
                         Command(PigeonTransactionTypeSet, "c/first", {{"v", 1}})}))
                  .isNull());

  // The second attempt announces itself and waits: nothing of the first answer is written.
  EXPECT_EQ(Events(channel, 2), (std::vector<Value>{Start(), Start()}));
  Drain();
  EXPECT_EQ(Events(channel, 2).size(), 2u);
  EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 5}}));
  EXPECT_FALSE(Stored("c/first"));
  // One transaction job is still running, waiting for the retry's answer.
  EXPECT_EQ(DEVVireldaTransactionTesting::runningTransactions(), 1);

  EXPECT_EQ(Read(id, "c/a"), Value(Dictionary{{"n", 5}}));
  EXPECT_TRUE(
      Ok(Answer(id, 0, {Command(PigeonTransactionTypeUpdate, "c/a", {{"n", 6}})})).isNull());
  EXPECT_EQ(Events(channel, 4), (std::vector<Value>{Start(), Start(), Complete(), End()}));
  Finish();
  EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 6}}));
  EXPECT_FALSE(Stored("c/first"));
}

TEST_F(VireldaTransactionTest, AnAnswerHandledBeforeDartHearsOfTheNextAttemptIsNotItsAnswer) {
  std::string channel;
  std::string id = Create(600000, 5, &channel);
  // The first commit conflicts; while it does, a second answer for the first attempt is on its
  // way (Dart answered twice), handled before the second attempt's start event reaches Dart.
  std::atomic<int> commits{0};
  DEVVireldaTesting::setFault(
      [&](std::string_view op, std::string_view) -> std::optional<fnd::Error> {
        // Only the first commit injects the extra answer and fails as aborted; later commits pass.
        if (op != "transactionCommit" || commits.fetch_add(1) > 0) return std::nullopt;
        engine_->dart().sendMessage(
            zudiroru::PigeonChannelName(std::string(kZudiroruVireldaHostApiName) +
                                        "transactionStoreResult"),
            Value(Array{id, int64_t{0}, Array{Command(PigeonTransactionTypeSet, "c/late")}}),
            DartCodec());
        return DEVVireldaError(DEVVireldaErrorCodeAborted, "conflict");
      });
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/first")})).isNull());
  EXPECT_EQ(Events(channel, 2), (std::vector<Value>{Start(), Start()}));
  Drain();
  // The second attempt still waits: the late answer was the first attempt's.
  EXPECT_EQ(Events(channel, 2).size(), 2u);
  EXPECT_FALSE(Stored("c/late"));
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/own")})).isNull());
  EXPECT_EQ(Events(channel, 4), (std::vector<Value>{Start(), Start(), Complete(), End()}));
  Finish();
  EXPECT_TRUE(Stored("c/own"));
  EXPECT_FALSE(Stored("c/late"));
  EXPECT_FALSE(Stored("c/first"));
  // Two commits happen: the injected conflict and the final one.
  EXPECT_EQ(commits.load(), 2);
}

TEST_F(VireldaTransactionTest, ATimeOutInTheSecondAttemptWritesNothingOfTheFirstAnswer) {
  // Timeout 5000 on the manual clock. The retry starts after the conflict, and advancing 5 seconds
  // times it out, leaving c/a at the other writer's 5.
  auto clock = std::make_shared<dispatch::ManualClock>();
  dispatch::ScopedClock scoped(clock);
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  std::string channel;
  std::string id = Create(5000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  Read(id, "c/a");
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 5}});
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/first")})).isNull());
  Events(channel, 2);
  clock->advance(5);
  EXPECT_EQ(Events(channel, 4), (std::vector<Value>{Start(), Start(), Failure(4), End()}));
  Finish();
  EXPECT_FALSE(Stored("c/first"));
  EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 5}}));
}

TEST_F(VireldaTransactionTest, CancellingAbortsTheWaitingAttempt) {
  // Cancelled during the retry's wait, the job ends without committing, the handler goes, and
  // transactionGet no longer finds the transaction.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  std::string channel;
  std::string id = Create(600000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  Read(id, "c/a");
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 5}});
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/first")})).isNull());
  Events(channel, 2);
  EXPECT_TRUE(Cancel(channel).isNull());
  // The waiting attempt ends at once and nothing is committed; a cancelled stream sends nothing.
  EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(30));
  Drain();
  EXPECT_FALSE(Stored("c/first"));
  EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 5}}));
  EXPECT_EQ(Events(channel, 2).size(), 2u);
  EXPECT_EQ(Plugin()->transactionHandlerCount(), 0u);
  EXPECT_EQ(Code(Call("transactionGet", {App(), id, "c/a"})), "missing-transaction");
  // A transaction runs once: listening again starts nothing and hears how it ended.
  EXPECT_TRUE(Listen(channel).isNull());
  // The recorded ending, Failure(1) (cancelled), is replayed with End to the new listener after
  // the earlier events.
  EXPECT_EQ(Events(channel, 4), (std::vector<Value>{Start(), Start(), Failure(1), End()}));
  EXPECT_EQ(DEVVireldaTransactionTesting::runningTransactions(), 0);
  EXPECT_FALSE(Stored("c/first"));
}

// Dart's event channel listens again by cancelling first: the running transaction ends, and the
// new listener hears how, then the end of its stream; an answer now is refused.
TEST_F(VireldaTransactionTest, ASecondListenHearsHowTheTransactionEndedAndItsAnswerIsRefused) {
  std::string channel;
  std::string id = Create(600000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_EQ(Events(channel, 1), std::vector<Value>{Start()});
  // A second listen cancels the first, which ends the running attempt.
  EXPECT_TRUE(Listen(channel).isNull());
  EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Failure(1), End()}));
  EXPECT_EQ(Code(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/late")})),
            "missing-transaction");
  Finish();
  EXPECT_EQ(DEVVireldaTransactionTesting::runningTransactions(), 0);
  EXPECT_FALSE(Stored("c/late"));
  EXPECT_EQ(Events(channel, 3).size(), 3u);

  // An attempt takes one answer; a second one for it is refused.
  id = Create(600000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  // The first answer is taken, so the attempt waits for no other.
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/once")})).isNull());
  EXPECT_EQ(Code(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/twice")})),
            "missing-transaction");
  EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Complete(), End()}));
  Finish();
  EXPECT_TRUE(Stored("c/once"));
  EXPECT_FALSE(Stored("c/twice"));
}

// An attempt that has taken its answer waits for none: a second answer handled while that attempt
// commits (Dart answered twice, the second after the first was taken) is refused.
TEST_F(VireldaTransactionTest, AnAnswerAfterTheAttemptTookItsOwnIsRefused) {
  std::string channel;
  std::string id = Create(600000, 5, &channel);
  // The commit holds until the second answer has been handled (bounded, and shared, so that a
  // failed test never leaves the SDK's thread waiting on what is gone).
  auto committing = std::make_shared<dispatch::Semaphore>();
  auto answered = std::make_shared<dispatch::Semaphore>();
  DEVVireldaTesting::setFault(
      [committing, answered](std::string_view op, std::string_view) -> std::optional<fnd::Error> {
        if (op == "transactionCommit") {
          committing->signal();
          (void)answered->wait(60);
        }
        return std::nullopt;
      });
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/once")})).isNull());
  // The attempt took the answer and its writes are being committed.
  EXPECT_EQ(committing->wait(60), dispatch::WaitResult::kSuccess);
  EXPECT_EQ(Code(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/twice")})),
            "missing-transaction");
  answered->signal();
  EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Complete(), End()}));
  Finish();
  EXPECT_TRUE(Stored("c/once"));
  EXPECT_FALSE(Stored("c/twice"));
}

TEST_F(VireldaTransactionTest, AWriteOfAValueThatOnlyNamesAFieldFailsTheTransaction) {
  // An update setting a field to a field path or a document id fails the whole commit, so the set
  // of c/ok in the same answer is not written either.
  DEVVireldaTesting::putDocument(kNative, kDb, "c/a", Dictionary{{"n", 1}});
  for (const Value& x : {Path({"n"}), Rec(DEVFieldPath::documentID())}) {
    std::string channel;
    std::string id = Create(5000, 5, &channel);
    EXPECT_TRUE(Listen(channel).isNull());
    Events(channel, 1);
    EXPECT_TRUE(Ok(Answer(id, 0,
                          {Command(PigeonTransactionTypeSet, "c/ok", {{"v", 1}}),
                           Command(PigeonTransactionTypeUpdate, "c/a", {{"n", x}})}))
                    .isNull());
    EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Failure(3), End()}));
    Finish();
    EXPECT_FALSE(Stored("c/ok"));
    EXPECT_EQ(Stored("c/a"), (Dictionary{{"n", 1}}));
  }
}

TEST_F(VireldaTransactionTest, CleanUpAbortsRunningTransactionsAndForgetsTheirHandlers) {
  // Two transactions. The done one finishes and drops its handler by itself, and
  // cleanupEventListeners then drops the open one's handler and object and ends its job.
  std::string first, second;
  std::string done = Create(600000, 5, &first);
  std::string open = Create(600000, 5, &second);
  EXPECT_EQ(Plugin()->transactionHandlerCount(), 2u);
  EXPECT_TRUE(Listen(first).isNull());
  EXPECT_TRUE(Listen(second).isNull());
  Events(first, 1);
  Events(second, 1);
  EXPECT_TRUE(Ok(Answer(done, 0, {})).isNull());
  Events(first, 3);
  ASSERT_TRUE(
      dispatch::RunLoop::main().runUntil([&] { return Plugin()->transactionHandlerCount() == 1; }));
  EXPECT_TRUE(Plugin()->hasTransactionObject(open));
  EXPECT_FALSE(Plugin()->hasTransactionObject(done));

  Plugin()->cleanupEventListeners();
  EXPECT_EQ(Plugin()->transactionHandlerCount(), 0u);
  EXPECT_FALSE(Plugin()->hasTransactionObject(open));
  EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(30));
  EXPECT_EQ(Code(Answer(open, 0, {Command(PigeonTransactionTypeSet, "c/after")})),
            "missing-transaction");
  Drain();
  EXPECT_FALSE(Stored("c/after"));
}

TEST_F(VireldaTransactionTest, SdkErrorsEndTheTransactionWithAFailureEvent) {
  // A commit the SDK refuses.
  DEVVireldaTesting::setFault([](std::string_view op, std::string_view path) {
    if (op == "transactionCommit") return std::optional<fnd::Error>(DEVVireldaError(7, "no"));
    if (op == "transactionGet" && path == "c/secret") {
      return std::optional<fnd::Error>(DEVVireldaError(7, "no"));
    }
    return std::optional<fnd::Error>();
  });
  std::string channel;
  std::string id = Create(5000, 5, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  Value denied = Call("transactionGet", {App(), id, "c/secret"});
  EXPECT_EQ(Code(denied), "permission-denied");
  // A collection path cannot be read as a document inside a transaction.
  EXPECT_EQ(Code(Call("transactionGet", {App(), id, "c"})), "invalid-argument");
  EXPECT_TRUE(Ok(Answer(id, 0, {Command(PigeonTransactionTypeSet, "c/x")})).isNull());
  EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Failure(7), End()}));
  Finish();
  EXPECT_FALSE(Stored("c/x"));

  // Conflicts in every attempt: aborted after the last.
  DEVVireldaTesting::setFault([](std::string_view op, std::string_view) {
    return op == "transactionCommit" ? std::optional<fnd::Error>(DEVVireldaError(10, "conflict"))
                                     : std::nullopt;
  });
  // maxAttempts 2 with every commit conflicting gives two Starts, then the conflict's failure.
  id = Create(5000, 2, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  Events(channel, 1);
  EXPECT_TRUE(Ok(Answer(id, 0, {})).isNull());
  Events(channel, 2);
  EXPECT_TRUE(Ok(Answer(id, 0, {})).isNull());
  EXPECT_EQ(Events(channel, 4), (std::vector<Value>{Start(), Start(), Failure(10), End()}));
  Finish();
  DEVVireldaTesting::setFault(nullptr);

  // No attempt at all, and a command without a usable path.
  id = Create(5000, 0, &channel);
  EXPECT_TRUE(Listen(channel).isNull());
  // Zero attempts start nothing: a failure and the end, with no Start.
  EXPECT_EQ(Events(channel, 2), (std::vector<Value>{Failure(3), End()}));
  // A collection path and a path with an empty segment each fail the commit, and the valid c/ok in
  // the same answer is not written.
  for (const char* path : {"c", "c//d"}) {
    id = Create(5000, 5, &channel);
    EXPECT_TRUE(Listen(channel).isNull());
    Events(channel, 1);
    EXPECT_TRUE(Ok(Answer(id, 0,
                          {Command(PigeonTransactionTypeSet, "c/ok"),
                           Command(PigeonTransactionTypeSet, path)}))
                    .isNull());
    EXPECT_EQ(Events(channel, 3), (std::vector<Value>{Start(), Failure(3), End()})) << path;
    Finish();
    EXPECT_FALSE(Stored("c/ok"));
  }
  // An app that does not exist.
  EXPECT_EQ(Code(Call("transactionCreate", {App(nullptr, "nope"), int64_t{5000}, int64_t{5}})),
            "invalid-argument");
  // An unknown id is missing-transaction, the same as an ended one.
  EXPECT_EQ(Code(Call("transactionGet", {App(), "no-such-id", "c/a"})), "missing-transaction");
}

}  // namespace
