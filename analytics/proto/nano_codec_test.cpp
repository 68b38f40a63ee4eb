/*
 * Exercises the nano codec through the Event family and a few other generated messages. A fixture
 * gives each test a freshly initialised Event record and a capture of NanoLog lines. Tests fill
 * raw slots with nano_set_* or decode hand-written wire bytes, then check the record, the
 * re-encoded bytes and the exact log lines. Two tests at the end use no fixture: one checks that
 * nano_message_equal sees every difference the bytes show, the other how nano_message_field_count
 * counts and where it stops.
 */
#include "analytics/proto/nano_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/proto/field_accessors.h"
#include "analytics/proto/generated/measurement.pb.h"
#include "analytics/proto/messages.h"
#include "analytics/proto/test_support.h"

namespace {

// A fresh Event record; the codec family of Event stands for every message.
class NanoCodecTest : public ::testing::Test {
 protected:
  // ASSERT here ends the test at once if init fails, so every test body may rely on an initialised
  // Event whose params array record is in place.
  void SetUp() override { ASSERT_TRUE(apmpb_init_event(&event_)); }

  // Hands back the owning pointer itself, so a test can pass its address to the nano_set_*
  // routines or reset it to drop a field's record outright.
  std::unique_ptr<NanoField>& slot(int32_t position) {
    return event_.slots[static_cast<size_t>(position)];
  }

  // gtest builds a new fixture for each test, so these carry no state from one test into the next.
  NanoMessageInfo event_;
  NanoLogCapture log_;
};

TEST_F(NanoCodecTest, InitGivesOneSlotPerFieldAndAnArrayRecordPerRepeatedField) {
  EXPECT_STREQ(event_.messageId(), "Event");
  EXPECT_EQ(event_.fieldsType(), event_FIELDS_TYPE);
  // Seven slots. After init only params holds anything, an array record with no items, and
  // positions 1 to 6 are empty.
  ASSERT_EQ(event_.slots.size(), 7u);
  ASSERT_NE(event_.field(APMPBEvent::kParams), nullptr);
  EXPECT_EQ(event_.field(APMPBEvent::kParams)->array()->item_count, 0u);
  for (int32_t i = 1; i < 7; ++i) EXPECT_EQ(event_.field(i), nullptr);
  EXPECT_FALSE(apmpb_init_event(nullptr));
}

// The expected lines follow the call order. The string setter's wording says "array" where the
// scalar setters say "pointer".
TEST_F(NanoCodecTest, SettersOnANullSlotLog) {
  nano_set_bool(nullptr, true);
  nano_set_uint32(nullptr, 1);
  nano_set_uint64(nullptr, 1);
  nano_set_float(nullptr, 1);
  nano_set_double(nullptr, 1);
  nano_set_string(nullptr, reinterpret_cast<const uint8_t*>("a"), 1);
  nano_free_string(nullptr);
  nano_init_array_info(nullptr);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "<ERROR> Unable to set bool. Destination pointer is NULL",
                              "<ERROR> Unable to set uint32. Destination pointer is NULL",
                              "<ERROR> Unable to set uint64. Destination pointer is NULL",
                              "<ERROR> Unable to set float. Destination pointer is NULL",
                              "<ERROR> Unable to set double. Destination pointer is NULL",
                              "<ERROR> Unable to set string. Destination array is NULL",
                              "<ERROR> Unable to dealloc string field. String struct is NULL",
                              "<ERROR> Unable to initialize the array. Array pointer is NULL"}));
}

TEST_F(NanoCodecTest, SettersStoreCells) {
  // The uint32 setter stores all 32 bits, and the int32 field reads them back as a signed value,
  // as the comment at the encode explains.
  nano_set_uint32(&slot(APMPBEvent::kEventInt32_5), 0xFFFFFFFFu);
  EXPECT_EQ(*event_.field(APMPBEvent::kEventInt32_5)->cell(), 0xFFFFFFFFu);
  nano_set_string(&slot(APMPBEvent::kName), reinterpret_cast<const uint8_t*>("abc"), 3);
  // The second set replaces the bytes instead of appending to them, so the length drops from 3 to
  // 2.
  nano_set_string(&slot(APMPBEvent::kName), reinterpret_cast<const uint8_t*>("xy"), 2);
  EXPECT_EQ(event_.field(APMPBEvent::kName)->string()->bytes, "xy");
  EXPECT_EQ(event_.field(APMPBEvent::kName)->string()->length(), 2u);
  // Null bytes with a non-zero length are refused and leave "xy" in place.
  nano_set_string(&slot(APMPBEvent::kName), nullptr, 5);
  EXPECT_EQ(event_.field(APMPBEvent::kName)->string()->bytes, "xy");
  fnd::Data bytes;
  // The int32 field reads its cell's low 32 bits as -1, written in ten bytes.
  EXPECT_EQ(apmpb_encode_event(&event_, &bytes), 15);
  // 15 bytes: name tag and length (2), "xy" (2), int32 tag (1), and ten varint bytes for -1.
  EXPECT_EQ(Hex(bytes), "12 02 78 79 28 ff ff ff ff ff ff ff ff ff 01");
}

TEST_F(NanoCodecTest, StringWithoutBytesFailsTheEncode) {
  nano_set_string(&slot(APMPBEvent::kName), reinterpret_cast<const uint8_t*>("abc"), 3);
  // The record stays present without bytes, so the encoder meets a string field it cannot write.
  nano_free_string(slot(APMPBEvent::kName)->string());
  // Prefilled, so the test shows that a failed encode empties the output instead of leaving the
  // old bytes.
  fnd::Data bytes = {1, 2};
  EXPECT_EQ(apmpb_encode_event(&event_, &bytes), -1);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"<ERROR> Encoding failed: string field has no bytes"}));
}

TEST_F(NanoCodecTest, EncodeAndDecodeArgumentChecks) {
  // A null output fails without a log line. The four lines expected below come from the calls
  // after it.
  EXPECT_EQ(apmpb_encode_event(&event_, nullptr), -1);
  fnd::Data bytes;
  EXPECT_EQ(apmpb_encode_event(nullptr, &bytes), -1);
  EXPECT_FALSE(apmpb_decode_event(nullptr, 0, nullptr));
  NanoMessageInfo blank;
  // An uninitialised record fails when the decoders are set, before any byte is read. So does a
  // record of another type, two lines below.
  EXPECT_FALSE(apmpb_decode_event(nullptr, 0, &blank));
  EXPECT_FALSE(apmpb_decode_event_param(nullptr, 0, &event_));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "<ERROR> Event encoder failed: message_info is NULL",
                              "<ERROR> Event decoder failed: message_info is NULL",
                              "<ERROR> Event decoder failed: Unable to set decoders",
                              "<ERROR> EventParam decoder failed: Unable to set decoders"}));
}

TEST_F(NanoCodecTest, MissingArrayRecordFailsTheEncodeAndTheAllocation) {
  // Drops the params array record, which both the encoder setup and the array allocation require.
  slot(APMPBEvent::kParams).reset();
  fnd::Data bytes;
  EXPECT_EQ(apmpb_encode_event(&event_, &bytes), -1);
  EXPECT_FALSE(apmpb_alloc_event_arrays(&event_));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "<ERROR> Event Encoder: 'params' should have been allocated",
                "<ERROR> Cannot allocate Event arrays. Missing params field (params)"}));
}

TEST_F(NanoCodecTest, FreeField) {
  nano_set_uint64(&slot(APMPBEvent::kTimestampMillis), 5);
  // Two empty params occurrences give two items. event_ already holds a timestamp at this point.
  ASSERT_TRUE(apmpb_decode_event(Bytes({0x0a, 0x00, 0x0a, 0x00}).data(), 4, &event_));
  EXPECT_EQ(event_.field(APMPBEvent::kParams)->array()->item_count, 2u);

  EXPECT_TRUE(apmpb_free_event_field(&event_, APMPBEvent::kTimestampMillis));
  EXPECT_EQ(event_.field(APMPBEvent::kTimestampMillis), nullptr);
  EXPECT_TRUE(apmpb_free_event_field(&event_, APMPBEvent::kParams));
  const NanoArray* params = event_.field(APMPBEvent::kParams)->array();
  ASSERT_NE(params, nullptr);  // Emptied, never removed.
  EXPECT_EQ(params->item_count, 0u);
  EXPECT_FALSE(params->items.has_value());

  fnd::Data before;
  // With both fields freed nothing is present, and an empty message encodes to zero bytes.
  ASSERT_EQ(apmpb_encode_event(&event_, &before), 0);
  // 7 is one past the last of the seven slots and -1 is below the first. Both log and answer
  // false.
  EXPECT_FALSE(apmpb_free_event_field(&event_, 7));
  EXPECT_FALSE(apmpb_free_event_field(&event_, -1));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"<ERROR> Event: Cannot deallocate field 7: Unknown field",
                                      "<ERROR> Event: Cannot deallocate field -1: Unknown field"}));
  EXPECT_FALSE(apmpb_free_event(nullptr));
  // event_ is moved into the record being freed and is not used afterwards.
  EXPECT_TRUE(apmpb_free_event(std::make_unique<NanoMessageInfo>(std::move(event_))));
}

TEST_F(NanoCodecTest, CopyIsDeepAndReplacesTheDestination) {
  const fnd::Data bytes = Bytes({0x0a, 0x05, 0x0a, 0x01, 'p', 0x18, 0x07, 0x12, 0x01, 'e'});
  ASSERT_TRUE(apmpb_decode_event(bytes.data(), bytes.size(), &event_));

  auto destination = std::make_unique<NanoMessageInfo>();
  // Initialised as a UserAttribute, so the copy has to replace it with a fresh Event record and
  // cannot just fill it.
  ASSERT_TRUE(apmpb_init_user_attribute(destination.get()));
  ASSERT_TRUE(apmpb_copy_event(&destination, &event_));
  ASSERT_EQ(destination->descriptor, &apmpb_event_descriptor);
  fnd::Data copied;
  ASSERT_GT(apmpb_encode_event(destination.get(), &copied), 0);
  // Re-encoding the copy to the input bytes shows that every present field came across, nested
  // ones included.
  EXPECT_EQ(copied, bytes);

  // Nothing is shared: changing the source's nested parameter leaves the copy alone.
  NanoMessageInfo* param = (*event_.field(APMPBEvent::kParams)->array()->items)[0]->message();
  // Gives the source's first param an int_value. The copy must still encode to the old bytes.
  nano_set_uint64(&param->slots[APMPBEventParam::kIntValue], 8);
  ASSERT_GT(apmpb_encode_event(destination.get(), &copied), 0);
  EXPECT_EQ(copied, bytes);

  EXPECT_FALSE(apmpb_copy_event(nullptr, &event_));
  EXPECT_FALSE(apmpb_copy_event(&destination, nullptr));
  // event_ is an Event and not an EventParam, so the type check refuses it.
  EXPECT_FALSE(apmpb_copy_event_param(&destination, &event_));

  // A record whose item was never filled (a failed decode's leftover) cannot be copied.
  (*event_.field(APMPBEvent::kParams)->array()->items)[0].reset();
  EXPECT_FALSE(apmpb_copy_event(&destination, &event_));
  // The same null item also fails the encode.
  EXPECT_EQ(apmpb_encode_event(&event_, &copied), -1);
}

TEST_F(NanoCodecTest, DuplicateFieldsOnTheWire) {
  // Strings and sub-messages keep their first occurrence, scalars their last.
  const fnd::Data bytes = Bytes({0x12, 0x01, 'a', 0x18, 0x01, 0x12, 0x01, 'b', 0x18, 0x02});
  // Wire order is name "a", timestamp 1, name "b", timestamp 2, and the decode keeps "a" and 2.
  ASSERT_TRUE(apmpb_decode_event(bytes.data(), bytes.size(), &event_));
  EXPECT_EQ(event_.field(APMPBEvent::kName)->string()->bytes, "a");
  EXPECT_EQ(*event_.field(APMPBEvent::kTimestampMillis)->cell(), 2u);
}

TEST_F(NanoCodecTest, RepeatedSubMessagesDoNotShareFields) {
  // params {name "a", int_value 7} then params {name "b"}: nothing of the first item may appear
  // on the second.
  const fnd::Data bytes = Bytes({0x0a, 0x05, 0x0a, 0x01, 'a', 0x18, 0x07,  //
                                 0x0a, 0x03, 0x0a, 0x01, 'b'});
  ASSERT_TRUE(apmpb_decode_event(bytes.data(), bytes.size(), &event_));
  fnd::Data again;
  // Had the second item inherited int_value 7 from the first, the re-encoding would be two bytes
  // longer than the input.
  EXPECT_EQ(apmpb_encode_event(&event_, &again), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(again, bytes);
}

TEST_F(NanoCodecTest, ARepeatedSingleSubMessageKeepsItsFirstOccurrence) {
  // SdkResponse.snapshot (field 3) twice: {sdk_name "x"} then {sdk_name "y"}.
  const fnd::Data bytes = Bytes({0x1a, 0x03, 0x0a, 0x01, 'x', 0x1a, 0x03, 0x0a, 0x01, 'y'});
  auto response = APMPBSdkResponse::initWithBuffer(bytes);
  ASSERT_TRUE(response);
  auto snapshot = NANOGetMessage<APMPBSnapshot>(response.get(), APMPBSdkResponse::kSnapshot);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(NANOGetString(snapshot.get(), APMPBSnapshot::kSdkName), "x");
  // Only the first snapshot is kept, so the re-encoding is five bytes long.
  EXPECT_EQ(response->protoBuffer(), Bytes({0x1a, 0x03, 0x0a, 0x01, 'x'}));
}

TEST_F(NanoCodecTest, DecodeStringIntoARecordWithoutBytesFails) {
  nano_set_string(&slot(APMPBEvent::kName), reinterpret_cast<const uint8_t*>("a"), 1);
  nano_free_string(slot(APMPBEvent::kName)->string());
  EXPECT_FALSE(apmpb_decode_event(Bytes({0x12, 0x01, 'b'}).data(), 3, &event_));
  // Only the first line is pinned, since the decoder may log more after it.
  ASSERT_GE(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0], "<ERROR> String decoder failed: string data is NULL");
}

TEST_F(NanoCodecTest, TwoPassEncodingWithoutOutput) {
  // A null struct with a null output answers -1.
  EXPECT_EQ(nano_two_pass_encoding(apmpb_event_descriptor.nanopb_fields, nullptr, nullptr), -1);
}

}  // namespace

namespace {

TEST_F(NanoCodecTest, EncodersFilledByHandGiveTheSameBytes) {
  const fnd::Data bytes =
      Bytes({0x0a, 0x08, 0x0a, 0x01, 'p', 0x32, 0x03, 0x0a, 0x01, 'q', 0x12, 0x01, 'e'});
  ASSERT_TRUE(apmpb_decode_event(bytes.data(), bytes.size(), &event_));
  // The init_zero value gives the zeroed struct that set_event_encoders expects.
  duvudiredururo_Event pb = duvudiredururo_Event_init_zero;
  ASSERT_TRUE(apmpb_set_event_encoders(&event_, &pb));
  fnd::Data out;
  // Filling the encoders through the family entry point and running the two-pass encode reproduces
  // the decoded bytes exactly.
  EXPECT_EQ(nano_two_pass_encoding(duvudiredururo_Event_fields, &pb, &out),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(apmpb_set_event_encoders(nullptr, &pb));
}

}  // namespace

// Records equal field by field encode alike, so an encoding may be kept for an equal record; every
// difference that changes the bytes makes them unequal.
TEST(NanoMessageEqualTest, EqualRecordsEncodeAlikeAndEveryDifferenceIsSeen) {
  // Builds a UserAttribute with a name and an int value and wraps it as a fnd::Value, so it can
  // sit in a fnd::Array.
  auto attribute = [](const std::string& name, int64_t value) {
    auto proto = APMPBUserAttribute::initWithMessageInfo(nullptr);
    NANOSetString(proto.get(), APMPBUserAttribute::kName, fnd::Value(name));
    NANOSetInt64(proto.get(), APMPBUserAttribute::kIntValue, value);
    return fnd::Value(std::static_pointer_cast<fnd::Record>(proto));
  };
  // Every bundle starts from the same three fields and two attributes. change runs before the
  // array is stored, so edits to the list reach the record.
  auto bundle = [&](const std::function<void(APMPBMeasurementBundle*, fnd::Array*)>& change) {
    auto m = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), APMPBMeasurementBundle::kPlatform, fnd::Value("macos"));
    NANOSetInt32(m.get(), APMPBMeasurementBundle::kFormatVersion, 1);
    NANOSetString(m.get(), APMPBMeasurementBundle::kOsVersion, fnd::Value("14.1"));
    fnd::Array attributes = {attribute("level", 3), attribute("_fot", 1)};
    if (change) change(m.get(), &attributes);
    NANOSetArray(m.get(), APMPBMeasurementBundle::kUserAttributes, &attributes);
    return m;
  };
  const auto base = bundle(nullptr);
  // The base encoding is the reference that every case below is measured against.
  const std::optional<fnd::Data> baseBytes = base->protoBuffer();
  ASSERT_TRUE(baseBytes.has_value());
  const auto same = bundle(nullptr);
  EXPECT_TRUE(nano_message_equal(*base->messageInfo(), *same->messageInfo()));
  EXPECT_EQ(same->protoBuffer(), baseBytes);

  using M = APMPBMeasurementBundle;
  struct Case {
    const char* what;
    std::function<void(M*, fnd::Array*)> change;
  };
  // The empty-string case and the other-field case check that presence and slot decide equality,
  // not the content alone.
  const Case cases[] = {
      {"a scalar", [](M* m, fnd::Array*) { NANOSetInt32(m, M::kFormatVersion, 2); }},
      {"a string", [](M* m, fnd::Array*) { NANOSetString(m, M::kPlatform, fnd::Value("macoz")); }},
      {"an empty string where none was",
       [](M* m, fnd::Array*) { NANOSetString(m, M::kAppVersion, fnd::Value("")); }},
      {"the same bytes in another field",
       [](M* m, fnd::Array*) {
         NANOClearField(m, M::kOsVersion);
         NANOSetString(m, M::kAppVersion, fnd::Value("14.1"));
       }},
      {"a field of an item", [&](M*, fnd::Array* a) { (*a)[0] = attribute("level", 4); }},
      {"one more item", [&](M*, fnd::Array* a) { a->push_back(attribute("team", 1)); }},
      {"no items", [](M*, fnd::Array* a) { a->clear(); }},
      {"the items in another order", [](M*, fnd::Array* a) { std::swap((*a)[0], (*a)[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto changed = bundle(c.change);
    // Each case is first shown to change the bytes. An equal answer for it would let a kept
    // encoding stand for a record it does not match.
    EXPECT_NE(changed->protoBuffer(), baseBytes);  // The change is one the bytes show.
    EXPECT_FALSE(nano_message_equal(*base->messageInfo(), *changed->messageInfo()));
    // Both argument orders are checked, so neither side's extra or missing data goes unseen.
    EXPECT_FALSE(nano_message_equal(*changed->messageInfo(), *base->messageInfo()));
  }
  // A record of another type with no fields set is not an empty bundle.
  const auto emptyBundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  const auto emptyEvent = APMPBEvent::initWithMessageInfo(nullptr);
  // Here the type alone decides, since neither record has a field set.
  EXPECT_FALSE(nano_message_equal(*emptyBundle->messageInfo(), *emptyEvent->messageInfo()));
}

// The fields a decode would read, counted from the bytes of a MeasurementConfig (app ID tag 2,
// settings tag 4 with name tag 1 and value tag 2, packed uint32 tag 20), written out by hand.
TEST(NanoFieldCountTest, CountsEveryFieldAtEveryLevelAndStopsPastTheLimit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t limit;
    uint64_t expected;
  };
  // Worked counts: a setting with a name and a value gives 3, the setting plus its two strings.
  // The packed run after tag bytes a2 01 counts each of its three integers. 08 05 is a known
  // scalar and f8 07 01 a field the decode reads past, 2 in all. With a limit of 2, counting stops
  // at 3, the first count above it. In the cut-short bytes the second setting claims five bytes
  // where one is left, so only the first setting is counted.
  const Case cases[] = {
      {"nothing", {}, 10, 0},
      {"an app ID", {0x12, 0x01, 'a'}, 10, 1},
      {"three empty settings", {0x22, 0x00, 0x22, 0x00, 0x22, 0x00}, 10, 3},
      {"a setting with a name and a value", {0x22, 0x06, 0x0a, 0x01, 'n', 0x12, 0x01, 'v'}, 10, 3},
      {"three packed integers", {0xa2, 0x01, 0x03, 0x01, 0x02, 0x03}, 10, 3},
      {"a scalar and an unknown field", {0x08, 0x05, 0xf8, 0x07, 0x01}, 10, 2},
      {"past the limit", {0x22, 0x00, 0x22, 0x00, 0x22, 0x00, 0x22, 0x00}, 2, 3},
      {"bytes cut short inside a setting", {0x22, 0x00, 0x22, 0x05, 0x0a}, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nano_message_field_count(APMPBMeasurementConfig::descriptor(), c.bytes.data(),
                                       c.bytes.size(), c.limit),
              c.expected);
  }
}
