/*
 * Checks the message wrapper's byte-level paths against its ordinary encoder: decoding from a
 * buffer, splicing pre-encoded items into a record's encoding (protoBufferWithItems), decoding
 * while setting a field's raw elements aside (initWithBufferKeepingElements), and splicing them
 * back (protoBufferWithElements). Each splice test builds the same message twice. One copy gets
 * the items set as records, the other gets their bytes, and the two encodings are compared as hex,
 * so any misplaced byte shows up as a readable diff. The case tables vary which fields sit before,
 * between and after the spliced ones. The field and element walkers, empty encoding, record
 * copying, class metadata and value equality are checked too.
 */
#include "analytics/proto/message_base.h"

#include <gtest/gtest.h>

#include "analytics/proto/messages.h"
#include "analytics/proto/test_support.h"

namespace {

// Each case decodes under its own log capture. A refused buffer must give null and log at least
// one line. An accepted one must log nothing and re-encode to exactly the input bytes, because
// every accepted input here is already in canonical order.
TEST(MessageBaseTest, BufferConstructor) {
  struct Case {
    const char* name;
    std::optional<fnd::Data> bytes;  // nullopt: no data at all.
    bool decodes;
  };
  // "truncated string" declares nine bytes of content after the tag but supplies one, so the
  // decoder must stop rather than read past the end.
  const Case cases[] = {
      {"no data", std::nullopt, true},
      {"zero bytes", fnd::Data(), true},
      {"a name", Bytes({0x12, 0x01, 'e'}), true},
      {"garbage", Bytes({0xff, 0xff, 0xff}), false},
      {"truncated string", Bytes({0x12, 0x09, 'e'}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is made inside the loop so that lines logged by one case cannot fail the
    // emptiness check of the next.
    NanoLogCapture log;
    // No data (a null pointer) and zero bytes are separate inputs; both must decode to an empty
    // message.
    auto event = APMPBEvent::initWithBuffer(c.bytes ? &*c.bytes : nullptr);
    if (!c.decodes) {
      EXPECT_EQ(event, nullptr);
      EXPECT_FALSE(log.lines().empty());
      continue;
    }
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(log.lines().empty());
    // An absent buffer is compared with empty data, since an empty message encodes to zero bytes.
    EXPECT_EQ(event->protoBuffer(), c.bytes.value_or(fnd::Data()));
  }
}

// NANOSetArray takes arrays of values, so a message is upcast to fnd::Record and wrapped in a
// value before it goes into an array.
fnd::Value Record(const std::shared_ptr<NANOMessageBase>& message) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
}

TEST(MessageBaseTest, ItemsSplicedIntoTheEncodingMatchSettingThem) {
  // Events of a few shapes, and their encodings.
  fnd::Array events;
  // encoded[i] is the standalone encoding of events[i], so the spliced bytes and the records set
  // later describe identical events.
  std::vector<fnd::Data> encoded;
  for (int i = 0; i < 3; ++i) {
    auto event = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetString(event.get(), APMPBEvent::kName, fnd::Value("e" + std::to_string(i)));
    // The timestamp and the param value depend on i, so every event encodes differently and a
    // splice that reorders or repeats items would change the bytes.
    NANOSetInt64(event.get(), APMPBEvent::kTimestampMillis, 1700000000000 + i);
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(param.get(), APMPBEventParam::kName, fnd::Value("p"));
    NANOSetInt64(param.get(), APMPBEventParam::kIntValue, -i);
    fnd::Array params{Record(param)};
    NANOSetArray(event.get(), APMPBEvent::kParams, &params);
    // Only the third event carries this extra field, so the items also differ in length.
    if (i == 2) NANOSetInt64(event.get(), APMPBEvent::kEventInt64_6, 7);
    events.push_back(Record(event));
    encoded.push_back(*event->protoBuffer());
  }
  auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(attribute.get(), APMPBUserAttribute::kName, fnd::Value("_lte"));
  NANOSetInt64(attribute.get(), APMPBUserAttribute::kIntValue, 5);
  fnd::Array attributes{Record(attribute)};

  struct Case {
    const char* name;
    bool formatVersion;  // Tag 1, the one field before the events.
    bool more;           // Fields after them: user properties, scalars, strings.
    size_t eventCount;
  };
  // The event counts take a prefix of the three events: 2 in "version only" uses e0 and e1, and 0
  // checks that splicing no items leaves the bundle's own fields in place.
  const Case cases[] = {
      {"empty bundle, no events", false, false, 0},
      {"empty bundle, events", false, false, 3},
      {"version only", true, false, 2},
      {"fields after only", false, true, 3},
      {"both sides", true, true, 1},
      {"both sides, no events", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    if (c.formatVersion) NANOSetInt32(bundle.get(), APMPBMeasurementBundle::kFormatVersion, 1);
    if (c.more) {
      NANOSetArray(bundle.get(), APMPBMeasurementBundle::kUserAttributes, &attributes);
      NANOSetInt64(bundle.get(), APMPBMeasurementBundle::kEndTimestampMillis, 1700000000999);
      NANOSetString(bundle.get(), APMPBMeasurementBundle::kAppId, fnd::Value("1:1:macos:a"));
    }
    // With eventCount 0 this is an empty vector; the splice must still succeed and equal the
    // bundle's plain encoding.
    const std::vector<fnd::Data> items(encoded.begin(), encoded.begin() + c.eventCount);
    // The splice is taken while kEvents is still empty. The order matters, because once the field
    // holds items the same call is refused (checked below).
    std::optional<fnd::Data> spliced =
        bundle->protoBufferWithItems(APMPBMeasurementBundle::kEvents, items);
    fnd::Array set(events.begin(), events.begin() + c.eventCount);
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &set);
    // Both sides are compared as hex strings so that a mismatch prints the two byte runs.
    ASSERT_TRUE(spliced.has_value());
    EXPECT_EQ(Hex(*spliced), Hex(*bundle->protoBuffer()));
    // The field holds items now: refused.
    if (c.eventCount > 0) {
      EXPECT_FALSE(bundle->protoBufferWithItems(APMPBMeasurementBundle::kEvents, items));
    }
    // A batch of such bundles, with a field after its bundles.
    auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
    // The upload subdomain is a field after kBundles, so the spliced bundles must land before a
    // field that is already set.
    NANOSetString(batch.get(), APMPBMeasurementBatch::kUploadSubdomain, fnd::Value("sub"));
    // The same bundle encoding is passed twice: items need not differ, and each is written as its
    // own length-delimited entry, just as the two records set below are.
    std::optional<fnd::Data> splicedBatch = batch->protoBufferWithItems(
        APMPBMeasurementBatch::kBundles, {*bundle->protoBuffer(), *bundle->protoBuffer()});
    fnd::Array bundles{Record(bundle), Record(bundle)};
    NANOSetArray(batch.get(), APMPBMeasurementBatch::kBundles, &bundles);
    ASSERT_TRUE(splicedBatch.has_value());
    EXPECT_EQ(Hex(*splicedBatch), Hex(*batch->protoBuffer()));
  }
  // Only a repeated message field takes items.
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  // kAppId is a string field, and -1 and 1000 are positions outside the bundle's range; each gives
  // no value.
  EXPECT_FALSE(bundle->protoBufferWithItems(APMPBMeasurementBundle::kAppId, encoded));
  EXPECT_FALSE(bundle->protoBufferWithItems(-1, encoded));
  EXPECT_FALSE(bundle->protoBufferWithItems(1000, encoded));
}

// initWithBufferKeepingElements decodes a full bundle but moves the named repeated field's raw
// bytes into `elements` instead of building records for them. protoBufferWithElements then puts
// those bytes back in the field's place. The test checks that this round trip reproduces the input
// and still follows later edits to the bundle's own fields.
TEST(MessageBaseTest, ItemsKeptAsTheirElementsSpliceBackToTheSameBytes) {
  fnd::Array events;
  for (int i = 0; i < 3; ++i) {
    auto event = APMPBEvent::initWithMessageInfo(nullptr);
    // Only the middle event has a different name, so the events are not interchangeable and their
    // order shows in the bytes.
    NANOSetString(event.get(), APMPBEvent::kName, fnd::Value(i == 1 ? "_f" : "e"));
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(param.get(), APMPBEventParam::kName, fnd::Value("p"));
    NANOSetInt64(param.get(), APMPBEventParam::kIntValue, -i);
    fnd::Array params{Record(param)};
    NANOSetArray(event.get(), APMPBEvent::kParams, &params);
    events.push_back(Record(event));
  }
  struct Case {
    const char* name;
    bool before;  // Tag 1, the one field before the events.
    bool after;   // Fields after them.
    size_t eventCount;
  };
  const Case cases[] = {
      {"empty", false, false, 0},      {"events only", false, false, 3},
      {"before only", true, false, 2}, {"after only", false, true, 3},
      {"both sides", true, true, 1},   {"both sides, no events", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    if (c.before) NANOSetInt32(whole.get(), APMPBMeasurementBundle::kFormatVersion, 1);
    if (c.after) {
      NANOSetString(whole.get(), APMPBMeasurementBundle::kAppId, fnd::Value("1:1:macos:a"));
      NANOSetInt64(whole.get(), APMPBMeasurementBundle::kBundleFingerprint, -3);
    }
    fnd::Array set(events.begin(), events.begin() + c.eventCount);
    NANOSetArray(whole.get(), APMPBMeasurementBundle::kEvents, &set);
    // The full encoding is the input to keep, and the reference its round trip must match.
    const fnd::Data bytes = *whole->protoBuffer();

    NanoLogCapture log;
    // `elements` starts non-empty, so the test also shows that the call replaces its content
    // rather than appending to it.
    fnd::Data elements = {1, 2, 3};
    auto kept = APMPBMeasurementBundle::initWithBufferKeepingElements(
        bytes, APMPBMeasurementBundle::kEvents, &elements);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(log.lines().empty());
    // The kept record holds no events: they live only in `elements`.
    EXPECT_EQ(NANOGetArray(kept.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass())
                  ->size(),
              0u);
    // The elements are the events' own bytes: alone, they decode as a bundle of those events.
    auto onlyEvents = APMPBMeasurementBundle::initWithBuffer(elements);
    ASSERT_NE(onlyEvents, nullptr);
    // The count must equal eventCount, which shows each event was kept whole, with its tag and
    // length, in the elements.
    EXPECT_EQ(
        NANOGetArray(onlyEvents.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass())
            ->size(),
        c.eventCount);
    // Splicing the elements back, with no other change, gives the input bytes exactly.
    EXPECT_EQ(Hex(*kept->protoBufferWithElements(APMPBMeasurementBundle::kEvents, elements)),
              Hex(bytes));
    // A changed field of the bundle's own lands where the full encode puts it.
    NANOSetInt64(kept.get(), APMPBMeasurementBundle::kUploadTimestampMillis, 1700000000001);
    // The full bundle gets the same change, so its plain encode is the reference for where the new
    // field lands among the kept events.
    NANOSetInt64(whole.get(), APMPBMeasurementBundle::kUploadTimestampMillis, 1700000000001);
    EXPECT_EQ(Hex(*kept->protoBufferWithElements(APMPBMeasurementBundle::kEvents, elements)),
              Hex(*whole->protoBuffer()));
  }
  // Bytes that do not encode back to themselves, or a field that is not a repeated message
  // field: nothing, and nothing logged.
  NanoLogCapture log;
  fnd::Data elements;
  const fnd::Data unordered = Bytes({0x72, 0x01, 'a', 0x12, 0x00});  // App id, then an event.
  // A plain decode accepts this order, so the refusal below comes only from the bytes not
  // re-encoding to themselves, not from a decode failure.
  EXPECT_NE(APMPBMeasurementBundle::initWithBuffer(unordered), nullptr);
  EXPECT_EQ(APMPBMeasurementBundle::initWithBufferKeepingElements(
                unordered, APMPBMeasurementBundle::kEvents, &elements),
            nullptr);
  // Here the single events item is two bytes whose own length prefix claims more content than
  // follows, so the kept elements could not be proved to be events.
  EXPECT_EQ(APMPBMeasurementBundle::initWithBufferKeepingElements(
                Bytes({0x12, 0x02, 0x0a, 0x05}), APMPBMeasurementBundle::kEvents, &elements),
            nullptr);
  // The bytes are a valid bundle, but kAppId is a string field, not a repeated message field, so
  // keeping is refused.
  EXPECT_EQ(APMPBMeasurementBundle::initWithBufferKeepingElements(
                Bytes({0x72, 0x01, 'a'}), APMPBMeasurementBundle::kAppId, &elements),
            nullptr);
  // Refusals from initWithBufferKeepingElements log nothing, unlike the failed initWithBuffer
  // calls in BufferConstructor.
  EXPECT_TRUE(log.lines().empty());
}

// A bundle with events, user properties between them and the audience results, audience results
// (each a leaf holding results of its own) and fields after them, as each case asks.
struct SeveralFields {
  // Records for setting on a bundle, index-aligned with their standalone encodings for splicing.
  fnd::Array events, results;
  std::vector<fnd::Data> encodedEvents, encodedResults;
};

// Event i is named "e<i>", and result i has audience id i + 7 and one bits word i + 1, so every
// item of either field encodes to different bytes. For example, result 0 has audience id 7 and
// word 1.
SeveralFields FieldsOfABundle(size_t eventCount, size_t resultCount) {
  SeveralFields fields;
  for (size_t i = 0; i < eventCount; ++i) {
    auto event = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetString(event.get(), APMPBEvent::kName, fnd::Value("e" + std::to_string(i)));
    fields.events.push_back(Record(event));
    fields.encodedEvents.push_back(*event->protoBuffer());
  }
  for (size_t i = 0; i < resultCount; ++i) {
    auto data = APMPBResultData::initWithMessageInfo(nullptr);
    fnd::Array bits{fnd::Value::Int64(static_cast<int64_t>(i) + 1)};
    NANOSetArray(data.get(), APMPBResultData::kTag1Bits, &bits);
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId,
                 static_cast<int32_t>(i) + 7);
    // The leaf's data field is singular, so each result has one nested level below it and the
    // splice must carry it unchanged.
    NANOSetMessage(leaf.get(), APMPBAudienceLeafFilterResult::kTag2Data, data.get());
    fields.results.push_back(Record(leaf));
    fields.encodedResults.push_back(*leaf->protoBuffer());
  }
  return fields;
}

// One shape of bundle, shared by the two several-field tests below: which surrounding fields are
// set, and how many items each spliced field gets.
struct SeveralFieldsCase {
  const char* name;
  bool before;   // Tag 1, before the events.
  bool between;  // User properties (tag 3), between the events and the audience results.
  bool after;    // Fields after the audience results (tags 30 and up).
  size_t events;
  size_t results;
};

// "nothing between" leaves the user properties unset, so the events and the audience results are
// adjacent in the encoding; "empty" sets nothing at all.
const SeveralFieldsCase kSeveralFieldsCases[] = {
    {"empty", false, false, false, 0, 0},
    {"events and results only", false, false, false, 2, 3},
    {"results only, fields around", true, true, true, 0, 2},
    {"events only, fields around", true, true, true, 3, 0},
    {"everything", true, true, true, 2, 2},
    {"nothing between", true, false, true, 1, 1},
};

// Only the fields around the two spliced ones are set here, so a caller can either splice the
// events and results or set them as records.
std::shared_ptr<APMPBMeasurementBundle> BundleAround(const SeveralFieldsCase& c) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  if (c.before) NANOSetInt32(bundle.get(), APMPBMeasurementBundle::kFormatVersion, 1);
  if (c.between) {
    auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
    NANOSetString(attribute.get(), APMPBUserAttribute::kName, fnd::Value("_lte"));
    fnd::Array attributes{Record(attribute)};
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kUserAttributes, &attributes);
  }
  if (c.after) {
    NANOSetString(bundle.get(), APMPBMeasurementBundle::kAppId, fnd::Value("1:1:macos:a"));
    NANOSetInt32(bundle.get(), APMPBMeasurementBundle::kRetryCount, 2);
  }
  return bundle;
}

// Splicing two repeated fields in one call must match setting both, whichever order FieldItems
// names them in and whichever side fields are present.
TEST(MessageBaseTest, ItemsOfSeveralFieldsSplicedAtOnceMatchSettingThem) {
  for (const SeveralFieldsCase& c : kSeveralFieldsCases) {
    SCOPED_TRACE(c.name);
    const SeveralFields fields = FieldsOfABundle(c.events, c.results);
    auto bundle = BundleAround(c);
    // Named in either order.
    std::optional<fnd::Data> spliced = bundle->protoBufferWithItems(APMPBMessage::FieldItems{
        {APMPBMeasurementBundle::kAudienceEvaluationResults, &fields.encodedResults},
        {APMPBMeasurementBundle::kEvents, &fields.encodedEvents}});
    // Naming the fields in declaration order must give the same bytes as the reversed naming
    // above, so the result does not depend on the order of FieldItems.
    std::optional<fnd::Data> inOrder = bundle->protoBufferWithItems(APMPBMessage::FieldItems{
        {APMPBMeasurementBundle::kEvents, &fields.encodedEvents},
        {APMPBMeasurementBundle::kAudienceEvaluationResults, &fields.encodedResults}});
    // Both splices ran on the bundle while its events and results were still unset; the records
    // are set only now to build the reference encoding.
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &fields.events);
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kAudienceEvaluationResults, &fields.results);
    ASSERT_TRUE(spliced.has_value());
    EXPECT_EQ(Hex(*spliced), Hex(*bundle->protoBuffer()));
    EXPECT_EQ(inOrder, spliced);
  }
  // A singular message field takes one item, set or not: none leaves it out.
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  fnd::Array bits{fnd::Value::Int64(3)};
  NANOSetArray(data.get(), APMPBResultData::kTag1Bits, &bits);
  // `one` is a single encoded ResultData and `none` is no items, which leaves a singular message
  // field absent.
  const std::vector<fnd::Data> one{*data->protoBuffer()};
  const std::vector<fnd::Data> none;
  auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
  NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, 4);
  NANOSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag, 1);
  // kTag3Data is spliced with one item and kTag2Data with none, so the result must hold the leaf's
  // own id and flag plus kTag3Data only.
  std::optional<fnd::Data> spliced = leaf->protoBufferWithItems(
      APMPBMessage::FieldItems{{APMPBAudienceLeafFilterResult::kTag3Data, &one},
                               {APMPBAudienceLeafFilterResult::kTag2Data, &none}});
  // `whole` is a copy of the leaf's record, so it keeps the id and flag, and then gets kTag3Data
  // set as a record to build the reference.
  auto whole = APMPBAudienceLeafFilterResult::initWithMessageInfo(leaf->messageInfo());
  NANOSetMessage(whole.get(), APMPBAudienceLeafFilterResult::kTag3Data, data.get());
  ASSERT_TRUE(spliced.has_value());
  EXPECT_EQ(Hex(*spliced), Hex(*whole->protoBuffer()));
  // Refused: two items for a singular field, a field the record sets, a field named twice.
  const std::vector<fnd::Data> two{one.front(), one.front()};
  // A singular field takes at most one item, so two are refused.
  EXPECT_FALSE(leaf->protoBufferWithItems(
      APMPBMessage::FieldItems{{APMPBAudienceLeafFilterResult::kTag2Data, &two}}));
  // `whole` already holds kTag3Data, so splicing into it is refused.
  EXPECT_FALSE(whole->protoBufferWithItems(
      APMPBMessage::FieldItems{{APMPBAudienceLeafFilterResult::kTag3Data, &one}}));
  // kTag2Data is named twice; this is refused even though the second entry carries no items.
  EXPECT_FALSE(leaf->protoBufferWithItems(
      APMPBMessage::FieldItems{{APMPBAudienceLeafFilterResult::kTag2Data, &one},
                               {APMPBAudienceLeafFilterResult::kTag2Data, &none}}));
}

// Keeping two repeated fields at once must give each field's raw items, in order and in the order
// the fields were named, and must splice back to the input bytes.
TEST(MessageBaseTest, SeveralFieldsKeptAsTheirElementsSpliceBackToTheSameBytes) {
  // The swap below reverses this list, which checks that the output follows the named order, not
  // the declaration order.
  const std::vector<int32_t> positions{APMPBMeasurementBundle::kEvents,
                                       APMPBMeasurementBundle::kAudienceEvaluationResults};
  for (const SeveralFieldsCase& c : kSeveralFieldsCases) {
    SCOPED_TRACE(c.name);
    const SeveralFields fields = FieldsOfABundle(c.events, c.results);
    auto whole = BundleAround(c);
    NANOSetArray(whole.get(), APMPBMeasurementBundle::kEvents, &fields.events);
    NANOSetArray(whole.get(), APMPBMeasurementBundle::kAudienceEvaluationResults, &fields.results);
    const fnd::Data bytes = *whole->protoBuffer();
    for (bool reversed : {false, true}) {
      std::vector<int32_t> named = positions;
      if (reversed) std::swap(named[0], named[1]);
      // `elements` starts with one stale entry; it must come back with exactly one entry per named
      // field.
      std::vector<fnd::Data> elements{{9}};
      auto kept = APMPBMeasurementBundle::initWithBufferKeepingElements(bytes, named, &elements);
      ASSERT_NE(kept, nullptr);
      ASSERT_EQ(elements.size(), 2u);
      // Entry k of `elements` belongs to named[k], so the indexes follow the reversal.
      const fnd::Data& events = elements[reversed ? 1 : 0];
      const fnd::Data& results = elements[reversed ? 0 : 1];
      // Each field's elements are its items' own bytes, in order.
      std::vector<fnd::Data> seen;
      auto collect = [&](const uint8_t* item, size_t size) {
        seen.emplace_back(item, item + size);
        return true;
      };
      // APMPForEachElement takes the wire tag, not the position: 2 for the events and 29 for the
      // audience results.
      EXPECT_TRUE(APMPForEachElement(events.data(), events.size(), 2, collect));
      EXPECT_EQ(seen, fields.encodedEvents);
      seen.clear();
      EXPECT_TRUE(APMPForEachElement(results.data(), results.size(), 29, collect));
      EXPECT_EQ(seen, fields.encodedResults);
      // The record keeps the rest; spliced back, the bytes are the same.
      EXPECT_TRUE(
          NANOGetArray(kept.get(), APMPBMeasurementBundle::kEvents, &APMPBEvent::messageClass())
              .value_or(fnd::Array())
              .empty());
      // FieldElements pairs each position with its kept bytes; together they must restore the
      // whole input.
      EXPECT_EQ(Hex(*kept->protoBufferWithElements(APMPBMessage::FieldElements{
                    {APMPBMeasurementBundle::kEvents, &events},
                    {APMPBMeasurementBundle::kAudienceEvaluationResults, &results}})),
                Hex(bytes));
    }
  }
  // A position named twice, or a field that is not a repeated message field: nothing.
  std::vector<fnd::Data> elements;
  // The "everything" shape, but with no events or results set, so the bundle has the side fields
  // only.
  const fnd::Data bytes = *BundleAround(kSeveralFieldsCases[4])->protoBuffer();
  // The same position named twice is refused.
  EXPECT_EQ(
      APMPBMeasurementBundle::initWithBufferKeepingElements(
          bytes, {APMPBMeasurementBundle::kEvents, APMPBMeasurementBundle::kEvents}, &elements),
      nullptr);
  // The second position names a string field, so the whole call is refused even though the events
  // are valid.
  EXPECT_EQ(
      APMPBMeasurementBundle::initWithBufferKeepingElements(
          bytes, {APMPBMeasurementBundle::kEvents, APMPBMeasurementBundle::kAppId}, &elements),
      nullptr);
}

// APMPForEachField walks the top-level fields in wire order. It reports a varint's decoded value
// with no content, and a delimited or fixed field's bytes with a value of 0.
TEST(MessageBaseTest, FieldsAreVisitedInOrderWithTheirValues) {
  // A varint of two bytes, a string, a fixed 64, a varint of ten bytes and a fixed 32.
  const fnd::Data bytes =
      Bytes({0x08, 0x96, 0x01, 0x12, 0x02, 'h',  'i',  0x19, 1,    2,    3,    4,    5, 6, 7, 8,
             0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x2d, 9, 9, 9, 9});
  struct Seen {
    uint32_t number, wireType;
    uint64_t value;
    std::string content;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // The visitor returns true to go on to the next field.
  auto collect = [&](const APMPField& field) {
    seen.push_back({field.number, field.wireType, field.value,
                    std::string(reinterpret_cast<const char*>(field.content), field.size)});
    return true;
  };
  EXPECT_TRUE(APMPForEachField(bytes.data(), bytes.size(), collect));
  const std::vector<Seen> expected = {
      {1, 0, 150, ""},
      {2, 2, 0, "hi"},
      {3, 1, 0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {4, 0, UINT64_MAX, ""},
      {5, 5, 0, std::string("\x09\x09\x09\x09", 4)},
  };
  EXPECT_EQ(seen, expected);
  // Stopped by the visitor after the first; cut inside the string.
  seen.clear();
  // Returning false stops the walk after the first field, and the walk still reports true:
  // stopping is not an error.
  EXPECT_TRUE(APMPForEachField(bytes.data(), bytes.size(), [&](const APMPField& field) {
    collect(field);
    return false;
  }));
  EXPECT_EQ(seen.size(), 1u);
  seen.clear();
  // Six bytes end inside "hi", whose length promises two bytes where only one is in range. The
  // walk fails after the first field has already been visited.
  EXPECT_FALSE(APMPForEachField(bytes.data(), 6, collect));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(MessageBaseTest, ElementsOfATagAreVisitedInOrder) {
  // Event: a param, the name, a timestamp, and another param.
  const fnd::Data bytes = Bytes({0x0a, 0x01, 'x', 0x12, 0x01, 'n', 0x18, 0x05, 0x0a, 0x00});
  std::vector<std::string> seen;
  auto collect = [&](const uint8_t* content, size_t size) {
    seen.emplace_back(reinterpret_cast<const char*>(content), size);
    return true;
  };
  // Only tag 1 items are visited, in wire order, including the second item of zero length. The tag
  // 2 name between them is skipped.
  EXPECT_TRUE(APMPForEachElement(bytes.data(), bytes.size(), 1, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"x", ""}));
  seen.clear();
  // A varint field has no delimited elements, so nothing is visited, and the call still succeeds.
  EXPECT_TRUE(APMPForEachElement(bytes.data(), bytes.size(), 3, collect));  // Not delimited.
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(APMPForEachElement(bytes.data(), 5, 2, collect));  // Cut inside the name.
}

// An empty message encodes to present, zero-length data, not to no value.
TEST(MessageBaseTest, EmptyMessageEncodesToEmptyData) {
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  ASSERT_NE(batch, nullptr);
  std::optional<fnd::Data> bytes = batch->protoBuffer();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
}

// A wrapper built from an initialised record of its own type holds a separate copy of it, so
// changes on either side do not reach the other.
TEST(MessageBaseTest, RecordConstructorCopiesARecordOfItsOwnType) {
  NanoMessageInfo record;
  ASSERT_TRUE(apmpb_init_event(&record));
  // The field is set through the raw slot routine, so the record already holds a field before any
  // wrapper exists.
  nano_set_uint64(&record.slots[APMPBEvent::kTimestampMillis], 1000);

  auto event = APMPBEvent::initWithMessageInfo(&record);
  ASSERT_NE(event, nullptr);
  // A different address shows the wrapper made its own record rather than adopting the caller's.
  EXPECT_NE(event->messageInfo(), &record);
  EXPECT_EQ(NANOGetInt64(event.get(), APMPBEvent::kTimestampMillis), 1000);

  // Changing the wrapper leaves the record as it was.
  NANOSetInt64(event.get(), APMPBEvent::kTimestampMillis, 2000);
  EXPECT_EQ(*record.field(APMPBEvent::kTimestampMillis)->cell(), 1000u);

  // A record of another type, or one never initialised, gives nothing.
  EXPECT_EQ(APMPBEventParam::initWithMessageInfo(&record), nullptr);
  NanoMessageInfo blank;
  // `blank` has no descriptor or slots, so it is not a message of any type.
  EXPECT_EQ(APMPBEvent::initWithMessageInfo(&blank), nullptr);
}

// The wrapper must expose the generated init, free and copy routines and the descriptor of its own
// message type, and its names must agree with the message id.
TEST(MessageBaseTest, ProtocolMembers) {
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  EXPECT_STREQ(event->messageID(), "Event");
  EXPECT_STREQ(APMPBEventMessageId, "Event");
  EXPECT_EQ(event->initMessageInfoFn(), &apmpb_init_event);
  EXPECT_EQ(event->deallocMessageFieldFn(), &apmpb_free_event_field);
  EXPECT_EQ(event->copyMessageInfoFn(), &apmpb_copy_event);
  EXPECT_EQ(event->messageInfo()->descriptor, &apmpb_event_descriptor);
  EXPECT_EQ(event->typeName(), "APMPBEvent");
  EXPECT_STREQ(APMPBEvent::messageClass().name, "APMPBEvent");
}

// Two values holding messages are equal, and hash equal, when their encodings match. A changed
// field breaks the equality, and so does a different message type with the same bytes.
TEST(MessageBaseTest, MessagesInValuesCompareByTheirBytes) {
  auto a = APMPBFlag::initWithMessageInfo(nullptr);
  auto b = APMPBFlag::initWithMessageInfo(nullptr);
  NANOSetString(a.get(), APMPBFlag::kName, "f");
  NANOSetString(b.get(), APMPBFlag::kName, "f");
  fnd::Value va{std::shared_ptr<fnd::Record>(a)};
  fnd::Value vb{std::shared_ptr<fnd::Record>(b)};
  EXPECT_EQ(va, vb);
  EXPECT_EQ(va.hash(), vb.hash());
  NANOSetInt64(b.get(), APMPBFlag::kIntValue, 1);
  EXPECT_NE(va, vb);
  // Same bytes, other message type: not equal.
  auto c = APMPBCustomProperty::initWithMessageInfo(nullptr);
  NANOSetString(c.get(), APMPBCustomProperty::kKey, "f");
  EXPECT_NE(va, fnd::Value(std::shared_ptr<fnd::Record>(c)));
}

}  // namespace
