/*
 * Tests for ZIVEvent and ZIVEventAggregates: construction checks on origin and name, copies and
 * how they stay apart from their originals, the real-time, debug and conversion flags, screen
 * parameters, and conversion to and from the proto message, the event-editing form and stored
 * bytes. Most tests build an event through ZIVEvent::initWithOrigin and compare what it answers
 * with a second road that should agree, often by rendering both with Describe or
 * ZIVParametersAsDictionary. Tests on the EventTest fixture capture the shared monitor's log lines
 * for their whole run, so expected log codes can be counted. ScopedValueLimit installs test-chosen
 * settings through ZIVSetCurrentEventSettings, so the value-length rules read its limits while it
 * lives.
 */
#include "analytics/event_model/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/event_model/event_settings.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/test_support.h"
#include "analytics/proto/messages.h"
#include "analytics/script/event_editing/event.h"

namespace {

// Wraps an already-typed ZIVValue as a record inside a fnd::Value, so a dictionary can carry a
// typed value next to raw ones. ScreenParameters uses it for "_sc", and
// ParamValuesThatAreNotTypedAreSkipped uses it for the one entry that survives.
fnd::Value Typed(ZIVValuePtr value) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(value));
}

// Answers nullopt both when the parameter is missing and when it holds something other than an
// int64. An expectation of nullopt for "_err" therefore covers either case.
std::optional<int64_t> IntParam(const ZIVEvent& event, const std::string& name) {
  auto it = event.parameters().find(name);
  if (it == event.parameters().end() || !it->second->isInt64()) return std::nullopt;
  return it->second->int64Value();
}

// The capture is built from the shared monitor when the fixture is built, so it sees every line
// logged during the test body, including those from construction.
class EventTest : public ::testing::Test {
 protected:
  // Tests that need a clean slate call log_.clear() before the step they count.
  EventTest() : log_(ZIVMonitor::sharedMonitor()) {}
  ZIVLogCapture log_;
};

TEST_F(EventTest, ConstructionChecksOriginAndName) {
  struct Case {
    const char* origin;
    bool isPublic;
    std::string name;
    bool made;
  };
  // Each row gives an origin, whether the name is public, the name, and whether an event is
  // expected. The empty and "a-b" origins are refused, and so is a 41-letter name even on the
  // internal rule. A public "session_start" is refused, yet an internal one is accepted.
  const std::vector<Case> cases = {
      {"app", true, "level_up", true},
      {"app+gtm", true, "level_up", true},
      {"", false, "e", false},
      {"a-b", false, "e", false},
      {"app", true, "session_start", false},  // Reserved public name.
      {"app", false, "session_start", true},  // The internal rule alone.
      {"app", true, "ad_impression", true},   // Publicly loggable reserved name.
      {"app", true, "_s", false},             // Public names start with a letter.
      {"auto", false, "_s", true},
      {"app", false, std::string(41, 'e'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Timestamp 10 with previous timestamp 0 and no parameters, so the only parameter a made event
    // holds is the one derived from its origin.
    auto event = ZIVEvent::initWithOrigin(c.origin, c.isPublic, c.name, 10, 0, fnd::Dictionary());
    EXPECT_EQ(event != nullptr, c.made);
    if (event) {
      // Every event that is made carries its origin as the "_o" string parameter, whatever origin
      // string was accepted.
      EXPECT_EQ(event->parameters().at("_o")->stringValue(), c.origin);
    }
  }
}

TEST_F(EventTest, PreviousTimestampAfterTimestampIsLoggedOnly) {
  // Previous timestamp 11 is after timestamp 10, yet the event is still made; the mismatch only
  // shows up in the log.
  auto event = ZIVEvent::initWithOrigin("app", false, "e", 10, 11, fnd::Dictionary());
  ASSERT_NE(event, nullptr);
  ExpectLogged(log_, 5, 16002, "Event created with previous timestamp after current timestamp");
}

TEST_F(EventTest, CopiesAreNormalisedAsNotPublic) {
  // The public event is given its own "_o", which is refused as a public parameter name.
  auto event = ZIVEvent::initWithOrigin(
      "app", true, "level_up", 10, 0,
      fnd::Dictionary{{fnd::Value("_o"), fnd::Value("x")}, {fnd::Value("a"), fnd::Value(1)}});
  ASSERT_NE(event, nullptr);
  // "_o" is refused as a public parameter name, and then written from the origin.
  EXPECT_EQ(event->parameters().at("_o")->stringValue(), "app");
  // The refused "_o" leaves an "_err" of 3 on the original.
  EXPECT_EQ(IntParam(*event, "_err"), 3);

  // The copy is given an internal "_internal" and another "_o", and its parameters come from this
  // dictionary.
  auto copy = event->copyWithParameters(fnd::Dictionary{{fnd::Value("_internal"), fnd::Value(2)},
                                                        {fnd::Value("_o"), fnd::Value("y")}});
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(IntParam(*copy, "_internal"), 2);  // Kept: the copy is not public.
  // The given "y" does not replace the origin: "_o" is still derived from "app".
  EXPECT_EQ(copy->parameters().at("_o")->stringValue(), "app");
  // No "_err" on the copy, although the original holds 3.
  EXPECT_EQ(IntParam(*copy, "_err"), std::nullopt);

  // The previous-timestamp copy keeps the original's parameters, as the size check below shows.
  auto later = event->copyWithPreviousTimestamp(5);
  EXPECT_EQ(later->previousTimestamp(), 5);
  EXPECT_EQ(later->parameters().size(), event->parameters().size());
  // A plain copy keeps the timestamp of 10.
  EXPECT_EQ(event->copy()->timestamp(), 10);
}

// Settings a test chooses, installed while the guard lives.
class ScopedValueLimit : public ZIVEventSettings {
 public:
  // Installs a non-owning shared_ptr to this object, made with the aliasing constructor and an
  // empty owner. Nothing deletes the stack object when the pointer is dropped, so the guard must
  // outlive every read of the current settings.
  ScopedValueLimit() {
    ZIVSetCurrentEventSettings(
        std::shared_ptr<const ZIVEventSettings>(std::shared_ptr<const ZIVEventSettings>(), this));
  }
  // Null puts the built-in defaults back, so later tests read 100, 27, 500 and 500 again.
  ~ScopedValueLimit() override { ZIVSetCurrentEventSettings(nullptr); }
  int32_t maxPublicEventParams() const override { return 100; }
  int32_t maxItemScopedCustomParameters() const override { return 27; }
  // Reads the field at every call, so a test can move the limit mid-test and the next rule check
  // sees it.
  int32_t maxPublicEventParameterValueLength() const override { return publicValue; }
  int32_t maxInternalEventParameterValueLength() const override {
    // Follows the rule the settings header states for the internal limit. For example, publicValue
    // 100 gives 256, and 500 gives 500.
    return std::max<int32_t>(publicValue, 256);
  }
  int32_t publicValue = 500;
};

// A copy skips the normalisation check only for parameters that passed it under the limits of
// now and have not changed since: otherwise it comes out as a fresh construction would.
TEST_F(EventTest, CopiesAreNormalisedAgainWhenLimitsOrParametersChange) {
  // Starts at publicValue 500, so the internal limit is also 500.
  ScopedValueLimit limits;
  // Typed parameters that pass the check, as stored events and copies hold them.
  const ZIVEvent::Parameters parameters{{"text", ZIVValue::initWithString(std::string(400, 'x'))}};
  // The 400-character text fits the internal limit of 500, so construction keeps it whole.
  auto event = ZIVEvent::initWithOrigin("auto", false, "_e", 10, 0, parameters);
  ASSERT_NE(event, nullptr);
  // Compares parameters as dictionaries, so both name and typed value must match.
  auto sameParameters = [](const ZIVEvent& a, const ZIVEvent& b) {
    return ZIVParametersAsDictionary(a.parameters()) == ZIVParametersAsDictionary(b.parameters());
  };
  // Rebuilds the source through the dictionary road with previous timestamp 5. That road
  // normalises every time, so it is the reference a copy must match.
  auto fresh = [&](const ZIVEvent& source) {
    return ZIVEvent::initWithOrigin(source.origin(), false, source.name(), source.timestamp(), 5,
                                    ZIVParametersAsDictionary(source.parameters()));
  };
  // Limits unchanged since construction: the copy's parameters equal the original's.
  EXPECT_TRUE(sameParameters(*event->copyWithPreviousTimestamp(5), *event));
  limits.publicValue = 100;  // The internal value limit drops to 256: the text no longer fits.
  // The 400-character text is now over the limit of 256, so the copy may not reuse the earlier
  // check.
  auto copy = event->copyWithPreviousTimestamp(5);
  EXPECT_FALSE(sameParameters(*copy, *event));
  // The copy matches a fresh construction under the new limits, whatever that does to the long
  // text.
  EXPECT_TRUE(sameParameters(*copy, *fresh(*event)));
  EXPECT_EQ(copy->previousTimestamp(), 5);
  // A copy of a copy changes nothing further, since its parameters already passed under the
  // current limits.
  EXPECT_TRUE(sameParameters(*copy->copy(), *copy));
  // Parameters changed by a flag are checked again too.
  limits.publicValue = 500;
  // Made under the limit of 500, then changed by setRealtime before the limit drops to 256.
  auto flagged = ZIVEvent::initWithOrigin("auto", false, "_e", 10, 0, parameters);
  flagged->setRealtime(true);
  limits.publicValue = 100;
  auto flaggedCopy = flagged->copyWithPreviousTimestamp(5);
  // Changing the parameters by a flag must not let the copy skip the check, so it matches the
  // fresh event and still carries "_r" as 1.
  EXPECT_TRUE(sameParameters(*flaggedCopy, *fresh(*flagged)));
  EXPECT_FALSE(sameParameters(*flaggedCopy, *flagged));
  EXPECT_EQ(IntParam(*flaggedCopy, "_r"), 1);
}

// A copy holds the parameters of its original until either changes them: a change on one side
// is never seen on the other, whichever side changes first.
TEST_F(EventTest, ChangesToACopyAndItsOriginalStayApart) {
  // An integer screen id with a name and no class. Adding it is expected to succeed on an event
  // without "_sc".
  const fnd::Dictionary screen{{fnd::Value("_si"), fnd::Value(int64_t{7})},
                               {fnd::Value("_sn"), fnd::Value("home")}};
  // Each entry names the parameter its change is expected to add, and the loop checks that
  // parameter on both sides.
  const std::vector<std::pair<const char*, std::function<void(ZIVEvent&)>>> changes = {
      {"_r", [](ZIVEvent& e) { e.setRealtime(true); }},
      {"_dbg", [](ZIVEvent& e) { e.setDebug(true); }},
      {"_c", [](ZIVEvent& e) { e.setConversion(true); }},
      {"_si", [&](ZIVEvent& e) { EXPECT_TRUE(e.addScreenParameters(screen)); }},
      {"extra",
       [](ZIVEvent& e) {
         e.applyParameters({{fnd::Value("extra"), fnd::Value(1)}}, false);
       }},
  };
  // Each change is made first to a copy and then to the original. Isolation is checked in both
  // directions, whichever side changes first.
  for (const auto& [parameter, change] : changes) {
    SCOPED_TRACE(parameter);
    auto original =
        ZIVEvent::initWithOrigin("app", false, "e", 10, 0, {{fnd::Value("p"), fnd::Value(1)}});
    ASSERT_NE(original, nullptr);
    // The copy is taken before any change, so both start from the same parameters.
    auto copy = original->copyWithPreviousTimestamp(5);
    change(*copy);
    EXPECT_TRUE(copy->parameters().contains(parameter));
    EXPECT_FALSE(original->parameters().contains(parameter));
    // A second copy is taken before the original changes; it must keep only what the original held
    // then.
    auto second = original->copy();
    change(*original);
    EXPECT_TRUE(original->parameters().contains(parameter));
    EXPECT_FALSE(second->parameters().contains(parameter));
    // The shared parameter "p" is still readable on the untouched copy.
    EXPECT_EQ(IntParam(*second, "p"), 1);
  }
  // Removing a flag from a copy leaves the original's.
  auto flagged = ZIVEvent::initWithOrigin("app", false, "e", 10, 0, fnd::Dictionary());
  // The flag is set before the copy is taken, so the copy starts with "_r".
  flagged->setRealtime(true);
  auto unflagged = flagged->copy();
  // Clearing the flag on the copy must leave the original's "_r" in place.
  unflagged->setRealtime(false);
  EXPECT_TRUE(flagged->isRealtime());
  EXPECT_FALSE(unflagged->isRealtime());
}

TEST_F(EventTest, Flags) {
  auto event = ZIVEvent::initWithOrigin("app", false, "e", 10, 0, fnd::Dictionary());
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  // Clearing real-time removes "_r" altogether rather than storing a zero, as the count check
  // shows.
  event->setRealtime(false);
  EXPECT_FALSE(event->isRealtime());
  EXPECT_EQ(event->parameters().count("_r"), 0u);

  // Drops the lines logged so far, so the count below covers only the next construction.
  log_.clear();
  // "_r" given as the text "1" does not make the event real-time, and exactly one line with code
  // 16006 is logged.
  auto text = ZIVEvent::initWithOrigin("app", false, "e", 10, 0,
                                       fnd::Dictionary{{fnd::Value("_r"), fnd::Value("1")}});
  EXPECT_FALSE(text->isRealtime());
  EXPECT_EQ(log_.withCode(16006).size(), 1u);
  log_.clear();
  // An integer "_r" of 2 is not read as real-time either, but it is accepted without any log line.
  auto two = ZIVEvent::initWithOrigin("app", false, "e", 10, 0,
                                      fnd::Dictionary{{fnd::Value("_r"), fnd::Value(2)}});
  EXPECT_FALSE(two->isRealtime());
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(EventTest, ConversionFlagRecordsItsRemoval) {
  auto event = ZIVEvent::initWithOrigin("app", false, "e", 10, 0, fnd::Dictionary());
  // Clearing a flag that was never set leaves only "_o", so the size stays 1.
  event->setConversion(false);  // No "_c": nothing changes.
  EXPECT_EQ(event->parameters().size(), 1u);
  event->setConversion(true);
  EXPECT_TRUE(event->isConversion());
  // Removing a conversion flag that was set records "_err" 10.
  event->setConversion(false);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(IntParam(*event, "_err"), 10);
  // Setting the flag again takes back the "_err" 10 it recorded.
  event->setConversion(true);
  EXPECT_EQ(IntParam(*event, "_err"), std::nullopt);

  // "_err" already holds 4 before any toggling.
  auto failed = ZIVEvent::initWithOrigin(
      "app", false, "e", 10, 0,
      fnd::Dictionary{{fnd::Value("_err"), fnd::Value(4)}, {fnd::Value("_c"), fnd::Value(1)}});
  failed->setConversion(false);
  failed->setConversion(true);
  // The clear and set cycle leaves the existing error of 4 in place instead of removing it.
  EXPECT_EQ(IntParam(*failed, "_err"), 4);  // Another error stays.

  // A conversion whose value has no currency loses the value and the flag when made.
  auto bad = ZIVEvent::initWithOrigin(
      "app", false, "purchase", 10, 0,
      fnd::Dictionary{{fnd::Value("value"), fnd::Value(3.5)}, {fnd::Value("_c"), fnd::Value(1)}});
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(bad->isConversion());
  EXPECT_EQ(bad->parameters().count("value"), 0u);
  // Construction drops the value and the flag and records "_err" 19.
  EXPECT_EQ(IntParam(*bad, "_err"), 19);
  // The app's own in-app purchase needs a value.
  auto iap = ZIVEvent::initWithOrigin("app", true, "in_app_purchase", 10, 0, fnd::Dictionary());
  EXPECT_TRUE(iap->shouldRequireValueParam());
  // Marking it as a conversion without a value is refused: the flag stays off and "_err" becomes
  // 18.
  iap->setConversion(true);
  EXPECT_FALSE(iap->isConversion());
  EXPECT_EQ(IntParam(*iap, "_err"), 18);
}

TEST_F(EventTest, ApplyParametersKeepsTheEventsOwnValues) {
  auto event = ZIVEvent::initWithOrigin("app", false, "e", 10, 0,
                                        fnd::Dictionary{{fnd::Value("a"), fnd::Value(1)}});
  // With true, the event's existing "a" of 1 wins over the given 2, while the new key "b" is
  // added.
  event->applyParameters(
      fnd::Dictionary{{fnd::Value("a"), fnd::Value(2)}, {fnd::Value("b"), fnd::Value("x")}}, true);
  EXPECT_EQ(IntParam(*event, "a"), 1);
  EXPECT_EQ(event->parameters().at("b")->stringValue(), "x");
}

TEST_F(EventTest, ScreenParameters) {
  // "_sc" is a typed value and "_si" an explicit Int64 of 42. These are the values an added screen
  // must show.
  const fnd::Dictionary screen{
      {fnd::Value("_sn"), fnd::Value("Home")},
      {fnd::Value("_sc"), Typed(ZIVValue::initWithString(std::string("HomeView")))},
      {fnd::Value("_si"), fnd::Value::Int64(42)}};
  struct Case {
    const char* name;
    fnd::Dictionary eventParameters;
    fnd::Dictionary screen;
    bool added;
    int64_t logCode;
  };
  // Rows give a label, the event's own parameters, the screen dictionary, whether it is added, and
  // an expected log code (0 means no line). A screen is refused when the event already has "_sc",
  // when "_si" is missing or text, when the class is empty (16003), and when the 501-character
  // name is over the default limit of 500 (16004).
  const std::vector<Case> cases = {
      {"added", {}, screen, true, 0},
      {"event has a screen class", {{fnd::Value("_sc"), fnd::Value("C")}}, screen, false, 0},
      {"no id", {}, {{fnd::Value("_sn"), fnd::Value("Home")}}, false, 0},
      {"empty class",
       {},
       {{fnd::Value("_sc"), fnd::Value("")}, {fnd::Value("_si"), fnd::Value(1)}},
       false,
       16003},
      {"long name",
       {},
       {{fnd::Value("_sn"), fnd::Value(std::string(501, 'n'))}, {fnd::Value("_si"), fnd::Value(1)}},
       false,
       16004},
      {"text id", {}, {{fnd::Value("_si"), fnd::Value("1")}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is made before the capture is cleared, so construction lines do not count.
    auto event = ZIVEvent::initWithOrigin("app", false, "e", 10, 0, c.eventParameters);
    log_.clear();
    EXPECT_EQ(event->addScreenParameters(c.screen), c.added);
    // With code 0 the check expects no line of that code, so rows without a code only assert that
    // nothing matched.
    EXPECT_EQ(log_.withCode(c.logCode).size(), c.logCode ? 1u : 0u);
    if (c.added) {
      // An added screen keeps all three values as given.
      EXPECT_EQ(IntParam(*event, "_si"), 42);
      EXPECT_EQ(event->parameters().at("_sc")->stringValue(), "HomeView");
      EXPECT_EQ(event->parameters().at("_sn")->stringValue(), "Home");
    }
  }
}

// One item with an id and a quantity of 2, plus a value of 1.25 with its currency. This is the set
// the conversion rules accept for "purchase".
fnd::Dictionary Items() {
  fnd::Dictionary item{{fnd::Value("item_id"), fnd::Value("sku")},
                       {fnd::Value("quantity"), fnd::Value(2)}};
  return fnd::Dictionary{{fnd::Value("items"), fnd::Value(fnd::Array{fnd::Value(item)})},
                         {fnd::Value("value"), fnd::Value(1.25)},
                         {fnd::Value("currency"), fnd::Value("EUR")}};
}

TEST_F(EventTest, ProtoRoundTripKeepsItems) {
  // Timestamp 1.2345 seconds is sent as whole milliseconds.
  auto event = ZIVEvent::initWithOrigin("app", true, "purchase", 1.2345, 0, Items());
  ASSERT_NE(event, nullptr);
  auto proto = event->protoEvent();
  // 1.2345 s becomes 1234 ms; the fraction is dropped, not rounded.
  EXPECT_EQ(NANOGetInt64(proto.get(), APMPBEvent::kTimestampMillis), 1234);
  // A previous timestamp of 0 leaves the field out of the message.
  EXPECT_FALSE(NANOHasField(proto.get(), APMPBEvent::kPreviousTimestampMillis));
  // Decodes the message's own bytes, so the round trip passes through the wire form.
  auto back = ZIVEvent::initWithEventProto(*APMPBEvent::initWithBuffer(*proto->protoBuffer()));
  ASSERT_NE(back, nullptr);
  auto items = back->parameters().at("items");
  ASSERT_TRUE(items->isArray());
  ASSERT_EQ(items->arrayValue()->size(), 1u);
  // The item comes back as a dictionary whose entries are records of typed ZIVValue.
  const fnd::Dictionary& item = *(*items->arrayValue())[0].dictionary();
  EXPECT_EQ(item.get(fnd::Value("item_id")).recordAs<ZIVValue>()->stringValue(), "sku");
  EXPECT_EQ(back->parameters().at("currency")->stringValue(), "EUR");
  // Nothing is added or lost on the way back.
  EXPECT_EQ(back->parameters().size(), event->parameters().size());
}

// The short roads (direct bytes, and the message decoded from them) against the message set field
// by field.
TEST_F(EventTest, DirectEncodingIsTheMessagesEncoding) {
  struct Case {
    const char* what;
    std::shared_ptr<ZIVEvent> event;
  };
  // Longer than 256 characters, so the string has to be counted correctly at a size past one small
  // length.
  const std::string longText(300, 'x');
  // More parameters than the encoder keeps measured sizes for, each a different length.
  ZIVEvent::Parameters many;
  // Even indexes hold strings of i*7 characters and odd ones hold 1<<i. For example, p0 is empty,
  // p1 is 2 and p38 has 266 characters.
  for (int i = 0; i < 40; ++i) {
    const std::string key = "p" + std::to_string(i);
    if (i % 2 == 0) {
      many[key] = ZIVValue::initWithString(std::string(static_cast<size_t>(i) * 7, 'y'));
    } else {
      many[key] = ZIVValue::initWithInt64(int64_t{1} << i);
    }
  }
  // The cases cover no parameters, every plain value kind including -0.0 and INT64_MAX, forty
  // parameters, a negative timestamp, and a purchase with items.
  const std::vector<Case> cases = {
      {"origin only",
       ZIVEvent::initWithOrigin("app", false, "level_up", 1700000000.5, 0, fnd::Dictionary{})},
      {"every plain kind, a previous time",
       ZIVEvent::initWithOrigin(
           "app", false, "level_up", 1700000000.123, 1690000000.25,
           ZIVEvent::Parameters{{"level", ZIVValue::initWithInt64(-7)},
                                {"big", ZIVValue::initWithInt64(INT64_MAX)},
                                {"character", ZIVValue::initWithString(std::string("h\xC3\xA9ro"))},
                                {"empty", ZIVValue::initWithString(std::string())},
                                {"long", ZIVValue::initWithString(longText)},
                                {"score", ZIVValue::initWithDouble(-0.0)},
                                {"ratio", ZIVValue::initWithDouble(12.5)}})},
      {"forty parameters",
       ZIVEvent::initWithOrigin("app", false, "level_up", 1700000000.0, 0, many)},
      {"before 1970", ZIVEvent::initWithOrigin("auto", false, "_e", -12.5, 0, fnd::Dictionary{})},
      {"item lists take the message's road",
       ZIVEvent::initWithOrigin("app", true, "purchase", 1.2345, 0, Items())},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.event, nullptr) << c.what;
    // The message built field by field is the reference every other road is compared with.
    auto proto = c.event->builtProtoEvent();
    // The direct bytes with the name must equal the message's own encoding byte for byte.
    EXPECT_EQ(c.event->encodedProtoEvent(true), proto->protoBuffer()) << c.what;
    // The counted size is the written one, with the name and without.
    EXPECT_EQ(c.event->encodedProtoEventSize(true), proto->protoBuffer()->size()) << c.what;
    // The size without the name must match the bytes actually written without it.
    EXPECT_EQ(c.event->encodedProtoEventSize(false), c.event->encodedProtoEvent(false)->size())
        << c.what;
    // The event's usual message must encode to the same bytes as the reference.
    auto shortRoad = c.event->protoEvent();
    ASSERT_NE(shortRoad, nullptr) << c.what;
    EXPECT_EQ(shortRoad->protoBuffer(), proto->protoBuffer()) << c.what;
    // Compares the parameter counts of the two messages as well as their bytes.
    EXPECT_EQ(
        NANOGetArray(shortRoad.get(), APMPBEvent::kParams, &APMPBEventParam::messageClass())
            ->size(),
        NANOGetArray(proto.get(), APMPBEvent::kParams, &APMPBEventParam::messageClass())->size())
        << c.what;
    // With the name cleared from the reference, its bytes must equal encodedProtoEvent(false), so
    // false is the encoding without the name.
    NANOClearField(proto.get(), APMPBEvent::kName);
    EXPECT_EQ(c.event->encodedProtoEvent(false), proto->protoBuffer()) << c.what;
  }
}

TEST_F(EventTest, NestedArraysAreDroppedOnConversion) {
  // The item holds an empty array under "deep" next to a string "id", so the array sits one level
  // too deep.
  fnd::Dictionary inner{
      {fnd::Value("deep"), Typed(ZIVValue::initWithArray(fnd::Value(fnd::Array{})))},
      {fnd::Value("id"), Typed(ZIVValue::initWithString(std::string("a")))}};
  // Typed parameters go straight in, bypassing the dictionary road.
  ZIVEvent::Parameters parameters{
      {"items", ZIVValue::initWithArray(fnd::Value(fnd::Array{fnd::Value(inner)}))}};
  auto event = ZIVEvent::initWithOrigin("app", false, "purchase", 1, 0, parameters);
  ASSERT_NE(event, nullptr);
  auto proto = event->protoEvent();
  // Building the message logs one line with code 16007.
  EXPECT_EQ(log_.withCode(16007).size(), 1u);

  APMPEvent edit = event->editEvent();
  const fnd::Value* items = edit.parameterForName("items");
  ASSERT_TRUE(items && items->isArray());
  // The edit form's item drops "deep" and keeps "id" as a plain value.
  const fnd::Dictionary& item = *(*items->array())[0].dictionary();
  EXPECT_FALSE(item.contains(fnd::Value("deep")));
  EXPECT_EQ(item.get(fnd::Value("id")), fnd::Value("a"));
}

TEST_F(EventTest, EventEditingConversionMapsNames) {
  auto event = ZIVEvent::initWithOrigin(
      "auto", false, "_vs", 7.5, 0,
      fnd::Dictionary{{fnd::Value("n"), fnd::Value(2)}, {fnd::Value("d"), fnd::Value(0.5)}});
  // The internal name "_vs" appears as "screen_view" in the editing form, with the timestamp and
  // parameters carried over and the origin exposed as "_o".
  APMPEvent edit = event->editEvent();
  EXPECT_EQ(edit.name(), "screen_view");
  EXPECT_EQ(edit.timestamp(), 7.5);
  EXPECT_EQ(*edit.parameterForName("n"), fnd::Value::Int64(2));
  EXPECT_EQ(*edit.parameterForName("d"), fnd::Value(0.5));
  EXPECT_EQ(*edit.parameterForName("_o"), fnd::Value("auto"));

  // The same edit event is given as both the edited and the logged event, so nothing counts as
  // changed.
  auto back = ZIVEvent::eventFromEditEvent(edit, edit);
  ASSERT_NE(back, nullptr);
  // Mapped back to "_vs", with origin "auto" taken from "_o" and no previous timestamp.
  EXPECT_EQ(back->name(), "_vs");
  EXPECT_EQ(back->origin(), "auto");
  EXPECT_EQ(back->previousTimestamp(), 0);
  EXPECT_EQ(IntParam(*back, "n"), 2);

  // "_o" here is the integer 1, not a string.
  const APMPEvent levelUp("level_up", 3, fnd::Dictionary{{fnd::Value("_o"), fnd::Value(1)}});
  auto app = ZIVEvent::eventFromEditEvent(levelUp, levelUp);
  ASSERT_NE(app, nullptr);
  // The rebuilt event still ends up with origin "app" and a string "_o" of "app".
  EXPECT_EQ(app->origin(), "app");
  EXPECT_EQ(app->parameters().at("_o")->stringValue(), "app");
  // A name with a space yields no event.
  EXPECT_EQ(ZIVEvent::eventFromEditEvent(APMPEvent("bad name", 3, {}), levelUp), nullptr);
}

// What a served editing program brings into an event of a public name passes every check the
// app's own event passes, with the same marks: the edited event (and one the program makes) holds
// what the app's event of the same name and parameters holds.
TEST_F(EventTest, EditedParametersAreCheckedAsTheAppsOwn) {
  // Each case sets publicValue before building its events, so the rules read that case's limits.
  ScopedValueLimit limits;
  auto text = [](size_t units) { return fnd::Value(std::string(units, 'x')); };
  auto dictionary = [](std::vector<std::pair<std::string, fnd::Value>> entries) {
    fnd::Dictionary result;
    for (auto& [key, value] : entries) result.set(fnd::Value(key), value);
    return result;
  };
  fnd::Dictionary many;
  // 101 integer parameters keyed p1000 to p1100, one more than the 100 that maxPublicEventParams
  // answers.
  for (int i = 0; i < 101; ++i) many.set(fnd::Value("p" + std::to_string(1000 + i)), fnd::Value(i));
  struct Case {
    const char* what;
    int32_t publicValueLimit;
    std::string name;
    fnd::Dictionary parameters;
    std::optional<int64_t> error;  // "_err" of the event, written out apart from the code.
    // "_el" of the event: the length that was over its limit, where the case records one.
    std::optional<int64_t> errorLength;
  };
  // Each row pairs a case with the "_err" and "_el" the app's own event gets. For example, a
  // 200-character text under a public limit of 100 gives 4 and 200, although the internal limit
  // would be 256. An item's 600-character text gives no error at all.
  const std::vector<Case> cases = {
      {"a text over the value limit", 500, "level_up", dictionary({{"text", text(5000)}}), 4, 5000},
      {"a text far over it", 500, "level_up", dictionary({{"text", text(100000)}}), 4, 100000},
      {"a text at the limit", 500, "level_up", dictionary({{"text", text(500)}}), std::nullopt,
       std::nullopt},
      {"a text over a served public limit under the internal one", 100, "level_up",
       dictionary({{"text", text(200)}}), 4, 200},
      {"a reserved prefix", 500, "level_up", dictionary({{"ra_x", fnd::Value(1)}}), 14,
       std::nullopt},
      {"a name starting with a digit", 500, "level_up", dictionary({{"1x", fnd::Value(1)}}), 3,
       std::nullopt},
      {"a name of 41 letters", 500, "level_up", dictionary({{std::string(41, 'n'), fnd::Value(1)}}),
       3, 41},
      {"more parameters than an event may hold", 500, "level_up", many, 5, std::nullopt},
      {"items on an event that may not carry them", 500, "level_up",
       dictionary({{"items", fnd::Value(fnd::Array{fnd::Value(dictionary({}))})}}), 21,
       std::nullopt},
      {"an item's text over the limit", 500, "purchase",
       dictionary(
           {{"items", fnd::Value(fnd::Array{fnd::Value(dictionary({{"item_name", text(600)}}))})}}),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    limits.publicValue = c.publicValueLimit;
    // The app's own public event built from the same parameters is the reference.
    auto app = ZIVEvent::initWithOrigin("app", true, c.name, 10, 0, c.parameters);
    ASSERT_NE(app, nullptr);
    const std::string loggedName = c.name;
    // An edited event: the program's parameters checked against an empty logged dictionary, under
    // the logged name.
    auto edited =
        ZIVEvent::initWithEdit("app", c.name, 10, 0, c.parameters, &loggedName, fnd::Dictionary());
    // An event the program makes: no logged name and nothing logged.
    auto made = ZIVEvent::initWithEdit("app", c.name, 10, 0, c.parameters, nullptr, {});
    // Both must hold what the app's event holds, including its "_err" and "_el".
    for (const auto& event : {edited, made}) {
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(ZIVParametersAsDictionary(event->parameters()),
                ZIVParametersAsDictionary(app->parameters()));
      EXPECT_EQ(IntParam(*event, "_err"), c.error);
      EXPECT_EQ(IntParam(*event, "_el"), c.errorLength);
    }
  }
}

// The program's edits are checked; what the logged event held already passed its checks (the
// engine's own public names among them) and stays; a rename takes the app's event name rule.
TEST_F(EventTest, AnEditChecksWhatTheProgramBroughtIn) {
  // The logged event holds a parameter with the prefix that the reserved-prefix case refused with
  // 14.
  const fnd::Dictionary logged{{fnd::Value("ra_safelisted"), fnd::Value::Int64(1)},
                               {fnd::Value("_o"), fnd::Value("app")}};
  const APMPEvent input("level_up", 10, logged);
  // Unchanged from what was logged, so the parameter is kept and no "_err" is recorded.
  auto kept = ZIVEvent::eventFromEditEvent(input, input);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(IntParam(*kept, "ra_safelisted"), 1);
  EXPECT_EQ(IntParam(*kept, "_err"), std::nullopt);

  APMPEvent changed = input;
  // Changing its value turns it into something the program brought in.
  changed.setParameter(fnd::Value::Int64(2), "ra_safelisted");
  auto refused = ZIVEvent::eventFromEditEvent(changed, input);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->hasParameter("ra_safelisted"));
  // The changed parameter is refused the way the app's own would be, with "_err" 14.
  EXPECT_EQ(IntParam(*refused, "_err"), 14);
  // A rename that cannot be stored keeps the logged name; the edited parameters are checked
  // against what was logged all the same.
  auto loggedEvent = ZIVEvent::initWithOrigin("app", true, "level_up", 10, 0, logged);
  ASSERT_NE(loggedEvent, nullptr);
  // Edited parameters are checked against the logged ones, and the copy keeps the logged name.
  auto keptName = loggedEvent->copyWithEditedParameters(changed.parameters(), input.parameters());
  ASSERT_NE(keptName, nullptr);
  EXPECT_EQ(keptName->name(), "level_up");
  EXPECT_FALSE(keptName->hasParameter("ra_safelisted"));
  EXPECT_EQ(IntParam(*keptName, "_err"), 14);

  // Only "session_start" yields an event through eventFromEditEvent. initWithEdit refuses all
  // three names.
  for (const char* name : {"ra_level", "1level", "session_start"}) {
    SCOPED_TRACE(name);
    APMPEvent renamed = input;
    renamed.setName(name);
    // "session_start" maps back to the engine's own "_s"; the others are refused as the app's.
    auto event = ZIVEvent::eventFromEditEvent(renamed, input);
    EXPECT_EQ(event != nullptr, std::string(name) == "session_start");
    EXPECT_EQ(ZIVEvent::initWithEdit("app", name, 10, 0, {}, nullptr, {}), nullptr);
  }
}

TEST_F(EventTest, ProtoParametersThatCannotBeRead) {
  // A message built by hand: a string "_o" and a parameter with an integer value but no name.
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(proto.get(), APMPBEvent::kName, fnd::Value("e"));
  auto origin = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(origin.get(), APMPBEventParam::kName, fnd::Value("_o"));
  NANOSetString(origin.get(), APMPBEventParam::kStringValue, fnd::Value("app"));
  auto unnamed = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetInt64(unnamed.get(), APMPBEventParam::kIntValue, 1);
  fnd::Array params{fnd::Value(std::static_pointer_cast<fnd::Record>(origin)),
                    fnd::Value(std::static_pointer_cast<fnd::Record>(unnamed))};
  NANOSetArray(proto.get(), APMPBEvent::kParams, &params);
  auto event = ZIVEvent::initWithEventProto(*proto);
  ASSERT_NE(event, nullptr);
  // The unnamed parameter is skipped, leaving only "_o", and one line with code 15000 is logged.
  EXPECT_EQ(event->parameters().size(), 1u);
  EXPECT_EQ(log_.withCode(15000).size(), 1u);

  // The lookup finds "_o" in the raw array and logs one line with code 23156.
  EXPECT_TRUE(ZIVHasProtoParameter(params, "_o"));
  EXPECT_EQ(log_.withCode(23156).size(), 1u);
  EXPECT_FALSE(ZIVHasProtoParameter(params, "x"));
}

TEST_F(EventTest, ParamValuesThatAreNotTypedAreSkipped) {
  // The raw integer under "raw" is not a typed value, so it is skipped with code 16005; only "ok"
  // becomes a proto parameter.
  fnd::Array params = ZIVEventParamProtoFromDictionary(
      fnd::Dictionary{{fnd::Value("raw"), fnd::Value(1)},
                      {fnd::Value("ok"), Typed(ZIVValue::initWithInt64(1))}},
      "e", false);
  EXPECT_EQ(params.size(), 1u);
  EXPECT_EQ(log_.withCode(16005).size(), 1u);
}

TEST(ZIVEventTest, ProtoRoundTripKeepsNameTimesOriginAndParameters) {
  // The typed "_o" of "ignored" is replaced by the origin "app" when the event is made.
  auto event = ZIVEvent::initWithOrigin("app", false, "level_up", 1.2345, 0,
                                        {{"level", ZIVValue::initWithInt64(3)},
                                         {"score", ZIVValue::initWithDouble(0.5)},
                                         {"who", ZIVValue::initWithString(std::string("me"))},
                                         {"_o", ZIVValue::initWithString(std::string("ignored"))}});
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->parameters().at("_o")->stringValue(), "app");
  auto proto = event->protoEvent();
  // 1.2345 s is stored as 1234 ms.
  EXPECT_EQ(NANOGetInt64(proto.get(), APMPBEvent::kTimestampMillis), 1234);
  EXPECT_FALSE(NANOHasField(proto.get(), APMPBEvent::kPreviousTimestampMillis));
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes.has_value());
  auto back = ZIVEvent::initWithEventProto(*APMPBEvent::initWithBuffer(*bytes));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->name(), "level_up");
  // Reading 1234 ms back gives 1.234 s, not the 1.2345 the event was made with.
  EXPECT_DOUBLE_EQ(back->timestamp(), 1.234);
  // level, score, who and "_o" come back, four in all.
  ASSERT_EQ(back->parameters().size(), 4u);
  EXPECT_TRUE(back->parameters().at("level")->isEqual(*ZIVValue::initWithInt64(3)));
  EXPECT_TRUE(back->parameters().at("score")->isEqual(*ZIVValue::initWithDouble(0.5)));
}

TEST(ZIVEventTest, EventProtoWithoutAStringOriginIsRefused) {
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(proto.get(), APMPBEvent::kName, fnd::Value("e"));
  auto origin = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(origin.get(), APMPBEventParam::kName, fnd::Value("_o"));
  // The origin parameter holds an integer, so there is no string origin to read.
  NANOSetInt64(origin.get(), APMPBEventParam::kIntValue, 1);
  // Given a name and nothing else.
  auto floatOnly = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(floatOnly.get(), APMPBEventParam::kName, fnd::Value("f"));
  fnd::Array params{fnd::Value(std::static_pointer_cast<fnd::Record>(floatOnly)),
                    fnd::Value(std::static_pointer_cast<fnd::Record>(origin))};
  NANOSetArray(proto.get(), APMPBEvent::kParams, &params);
  ZIVLogCapture logs(ZIVMonitor::sharedMonitor());
  // The event is refused; one line with code 15001 is logged for the origin.
  EXPECT_EQ(ZIVEvent::initWithEventProto(*proto), nullptr);
  EXPECT_EQ(logs.withCode(15001).size(), 1u);
  EXPECT_EQ(logs.withCode(15002).size(), 1u);  // The parameter without a value is skipped.

  auto empty = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(empty.get(), APMPBEvent::kName, fnd::Value("e"));
  // A message with a name but no parameters has no origin either, and is refused the same way.
  EXPECT_EQ(ZIVEvent::initWithEventProto(*empty), nullptr);  // No origin at all.
}

// Everything an event answers: origin, name, both times and the parameters with their types.
std::string Describe(const std::shared_ptr<ZIVEvent>& event) {
  // Null events render as "(null)", so a refused event on both roads still compares equal.
  if (!event) return "(null)";
  std::string text = event->origin() + "|" + event->name() + "|" +
                     std::to_string(event->timestamp()) + "|" +
                     std::to_string(event->previousTimestamp()) + "|";
  // Each parameter is written as name, description and numeric value type. A typed int and a
  // double of the same number therefore render differently.
  for (const auto& [name, value] : event->parameters()) {
    text += name + "=" + (value ? value->description() : "(null)") + ":" +
            (value ? std::to_string(value->valueType()) : "-") + ";";
  }
  return text;
}

TEST(ZIVEventTest, TypedParametersAreNormalisedExactlyAsTheDictionaryRoad) {
  // Copies and stored events skip normalising when it would change nothing: every case must make
  // the same event with the same log lines as the dictionary road, which always normalises.
  auto big = [](size_t count) {
    ZIVEvent::Parameters parameters;
    for (size_t i = 0; i < count; ++i) {
      parameters["p" + std::to_string(i)] = ZIVValue::initWithInt64(static_cast<int64_t>(i));
    }
    return parameters;
  };
  struct Case {
    const char* label;
    std::string name;
    ZIVEvent::Parameters parameters;
  };
  const std::string longText(600, 'x');
  // Every case is built with typed parameters and through the dictionary road, then compared. The
  // cases cover a bad key, a 41-letter key, a null value, a 600-character "_ev", a 500-character
  // "_ev" ending in "...", a 600-character value on an internal and a public name, 100 and 101
  // parameters, a conversion without currency, and a given "_o".
  const std::vector<Case> cases = {
      {"plain",
       "level_up",
       {{"a", ZIVValue::initWithInt64(-5)},
        {"b", ZIVValue::initWithString(std::string("text"))},
        {"c", ZIVValue::initWithDouble(0.25)}}},
      {"none", "level_up", {}},
      {"invalid key", "level_up", {{"bad key", ZIVValue::initWithInt64(1)}}},
      {"long key", "level_up", {{std::string(41, 'k'), ZIVValue::initWithInt64(1)}}},
      {"null value", "level_up", {{"a", nullptr}}},
      {"long error value", "level_up", {{"_ev", ZIVValue::initWithString(longText)}}},
      {"cut error value",
       "level_up",
       {{"_ev", ZIVValue::initWithString(std::string(500, 'x') + "...")}}},
      {"long value, internal event", "_e", {{"v", ZIVValue::initWithString(longText)}}},
      {"long value, other event", "level_up", {{"v", ZIVValue::initWithString(longText)}}},
      {"at the parameter limit", "level_up", big(100)},
      {"over the parameter limit", "level_up", big(101)},
      {"conversion without currency",
       "purchase",
       {{"_c", ZIVValue::initWithInt64(1)}, {"value", ZIVValue::initWithDouble(3)}}},
      {"origin given", "level_up", {{"_o", ZIVValue::initWithString(std::string("other"))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture per case, so the two code lists hold only this case's lines.
    ZIVLogCapture logs(ZIVMonitor::sharedMonitor());
    auto typed = ZIVEvent::initWithOrigin("app", false, c.name, 20, 10, c.parameters);
    // Snapshotted before clearing, so the dictionary road's codes are compared in the same order.
    const std::vector<int64_t> typedCodes = logs.codes();
    logs.clear();
    auto dictionary = ZIVEvent::initWithOrigin("app", false, c.name, 20, 10,
                                               ZIVParametersAsDictionary(c.parameters));
    EXPECT_EQ(Describe(typed), Describe(dictionary));
    EXPECT_EQ(typedCodes, logs.codes());
    ASSERT_NE(typed, nullptr);
    // A copy goes through the same road.
    EXPECT_EQ(Describe(typed->copyWithPreviousTimestamp(15)),
              Describe(ZIVEvent::initWithOrigin("app", false, c.name, 20, 15,
                                                ZIVParametersAsDictionary(typed->parameters()))));
  }
}

// The event that the message road makes of stored bytes: decode, set the name, rebuild.
std::shared_ptr<ZIVEvent> ThroughTheMessage(const fnd::Data& bytes, const std::string& name,
                                            std::optional<double> timestamp) {
  // Null when the bytes do not decode as a message.
  auto proto = APMPBEvent::initWithBuffer(bytes);
  if (!proto) return nullptr;
  // The bytes come from encodedProtoEvent(false), which leaves the name out, so it is set here
  // before rebuilding.
  NANOSetString(proto.get(), APMPBEvent::kName, fnd::Value(name));
  // The second argument is used only when the caller supplies a timestamp.
  return timestamp ? ZIVEvent::initWithEventProto(*proto, *timestamp)
                   : ZIVEvent::initWithEventProto(*proto);
}

TEST(ZIVEventTest, StoredBytesReadDirectlyMakeTheMessageRoadsEvent) {
  struct Case {
    const char* label;
    const char* origin;
    std::string name;
    double timestamp;
    double previous;
    fnd::Dictionary parameters;
  };
  const std::vector<Case> cases = {
      {"plain", "app", "level_up", 1700000000.123, 0,
       fnd::Dictionary{{fnd::Value("s"), fnd::Value("text")},
                       {fnd::Value("i"), fnd::Value::Int64(7)},
                       {fnd::Value("d"), fnd::Value(0.5)}}},
      {"negative and huge numbers", "auto", "_e", 1700000000, 1699999999.5,
       fnd::Dictionary{{fnd::Value("_et"), fnd::Value::Int64(-1)},
                       {fnd::Value("max"), fnd::Value::Int64(INT64_MAX)},
                       {fnd::Value("min"), fnd::Value::Int64(INT64_MIN)},
                       {fnd::Value("big"), fnd::Value(-1.5e300)}}},
      {"no parameters", "app+gtm", "e", 12.5, 0, fnd::Dictionary()},
      {"unicode", "app", "level_up", 1, 0,
       fnd::Dictionary{{fnd::Value("u"), fnd::Value("caf\xc3\xa9 \xf0\x9f\x98\x80")},
                       {fnd::Value("empty"), fnd::Value("")}}},
      {"conversion", "app", "purchase", 100, 50,
       fnd::Dictionary{{fnd::Value("_c"), fnd::Value::Int64(1)},
                       {fnd::Value("value"), fnd::Value(2.5)},
                       {fnd::Value("currency"), fnd::Value("EUR")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event =
        ZIVEvent::initWithOrigin(c.origin, false, c.name, c.timestamp, c.previous, c.parameters);
    ASSERT_NE(event, nullptr);
    auto bytes = event->encodedProtoEvent(false);
    ASSERT_TRUE(bytes.has_value());
    // Once with a timestamp 0.4 ms past the stored one, and once with none so the stored time is
    // used.
    for (std::optional<double> timestamp :
         {std::optional<double>(c.timestamp + 0.0004), std::optional<double>()}) {
      auto direct = ZIVEvent::initWithEncodedEvent(*bytes, c.name, timestamp);
      // A value here means the direct reader took these bytes itself.
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(Describe(*direct), Describe(ThroughTheMessage(*bytes, c.name, timestamp)));
    }
    // A name the constructor refuses: both roads answer no event.
    auto refused = ZIVEvent::initWithEncodedEvent(*bytes, "bad name", c.timestamp);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, nullptr);
  }
}

TEST(ZIVEventTest, StoredBytesOutsideThePlainFormTakeTheMessageRoad) {
  // The same origin prefix every case below starts from.
  const fnd::Data origin = {0x0a, 0x09, 0x0a, 0x02, '_', 'o', 0x12, 0x03, 'a', 'p', 'p'};
  auto with = [&](std::initializer_list<uint8_t> more) {
    fnd::Data bytes = origin;
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  struct Case {
    const char* label;
    fnd::Data bytes;
    std::string name;
  };
  // Each row is labelled with the form it stands for. Every one must make the direct reader answer
  // nullopt, so the caller falls back to the message road.
  const std::vector<Case> cases = {
      {"no origin", {0x18, 0x01}, "e"},
      {"integer origin", {0x0a, 0x06, 0x0a, 0x02, '_', 'o', 0x18, 0x01}, "e"},
      {"float value", with({0x0a, 0x08, 0x0a, 0x01, 'f', 0x25, 0, 0, 0x80, 0x3f}), "e"},
      {"nested items", with({0x0a, 0x07, 0x0a, 0x01, 'i', 0x32, 0x02, 0x0a, 0x00}), "e"},
      {"two values", with({0x0a, 0x07, 0x0a, 0x01, 'v', 0x18, 0x01, 0x18, 0x02}), "e"},
      {"no value", with({0x0a, 0x03, 0x0a, 0x01, 'v'}), "e"},
      {"no parameter name", with({0x0a, 0x02, 0x18, 0x01}), "e"},
      {"invalid UTF-8 value", with({0x0a, 0x06, 0x0a, 0x01, 's', 0x12, 0x01, 0xff}), "e"},
      {"name in the bytes", with({0x12, 0x01, 'e'}), "e"},
      {"timestamp twice", with({0x18, 0x01, 0x18, 0x02}), "e"},
      {"unknown field", with({0x28, 0x01}), "e"},
      {"truncated varint", with({0x18, 0x80}), "e"},
      {"varint overflow", with({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "e"},
      {"length past the end", with({0x0a, 0x7f}), "e"},
      {"invalid UTF-8 name", origin, "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The timestamp argument is given, so the fallback is not caused by a missing time.
    EXPECT_FALSE(ZIVEvent::initWithEncodedEvent(c.bytes, c.name, 1).has_value());
  }
  // The same bytes with the plain form read directly.
  auto plain = ZIVEvent::initWithEncodedEvent(with({0x18, 0xe8, 0x07}), "e", std::nullopt);
  ASSERT_TRUE(plain.has_value());
  ASSERT_NE(*plain, nullptr);
  EXPECT_EQ((*plain)->timestamp(), 1.0);
  EXPECT_EQ((*plain)->origin(), "app");
}

TEST(ZIVEventTest, AnEventKeepingItsStoredBytesActsAsTheDecodedEvent) {
  // Whatever is done to an event read from stored bytes, it answers and encodes as the event the
  // message road decodes from the same bytes and treats the same way.
  auto stored = [](const fnd::Dictionary& parameters) {
    // Bytes written by the event itself without the name, which the plain-form reader accepts.
    return *ZIVEvent::initWithOrigin("app", false, "level_up", 100, 0, parameters)
                ->encodedProtoEvent(false);
  };
  const fnd::Dictionary plain{{fnd::Value("a"), fnd::Value("x")},
                              {fnd::Value("n"), fnd::Value::Int64(5)},
                              {fnd::Value("d"), fnd::Value(0.25)},
                              {fnd::Value("_r"), fnd::Value::Int64(1)}};
  const fnd::Data origin = {0x0a, 0x09, 0x0a, 0x02, '_', 'o', 0x12, 0x03, 'a', 'p', 'p'};
  // Puts the given bytes before the origin and appends the rest after it.
  auto with = [&](fnd::Data before, std::initializer_list<uint8_t> after) {
    before.insert(before.end(), origin.begin(), origin.end());
    before.insert(before.end(), after);
    return before;
  };
  struct Bytes {
    const char* label;
    fnd::Data bytes;
  };
  // Inputs range from the event's own encoding to byte orders and paddings the tests label, each
  // expected to be read directly.
  const std::vector<Bytes> inputs = {
      {"as written", stored(plain)},
      {"no parameters but the origin", stored(fnd::Dictionary())},
      {"names out of order",
       with({0x0a, 0x05, 0x0a, 0x01, 'b', 0x18, 0x02, 0x0a, 0x05, 0x0a, 0x01, 'a', 0x18, 0x01},
            {0x18, 0xe8, 0x07})},
      {"a padded number", with({}, {0x0a, 0x06, 0x0a, 0x01, 'v', 0x18, 0x81, 0x00, 0x18, 0x01})},
      {"value before name", with({}, {0x0a, 0x05, 0x18, 0x01, 0x0a, 0x01, 'v', 0x18, 0x01})},
      {"padded timestamp", with({}, {0x18, 0x81, 0x00})},
  };
  using Change = std::function<std::shared_ptr<ZIVEvent>(const std::shared_ptr<ZIVEvent>&)>;
  struct Step {
    const char* label;
    Change change;
  };
  // Most steps change the given event and return it; the two copy steps return a new event
  // instead.
  const std::vector<Step> steps = {
      {"unchanged", [](const auto& e) { return e; }},
      {"marked real-time",
       [](const auto& e) {
         e->setRealtime(true);
         return e;
       }},
      {"real-time removed",
       [](const auto& e) {
         e->setRealtime(false);
         return e;
       }},
      {"marked conversion",
       [](const auto& e) {
         e->setConversion(true);
         return e;
       }},
      {"copied with a previous time",
       [](const auto& e) { return e->copyWithPreviousTimestamp(50); }},
      {"copied, then marked",
       [](const auto& e) {
         auto copy = e->copy();
         copy->setRealtime(true);
         return copy;
       }},
      {"parameters added",
       [](const auto& e) {
         e->applyParameters(fnd::Dictionary{{fnd::Value("added"), fnd::Value("y")}}, false);
         return e;
       }},
  };
  for (const Bytes& input : inputs) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(input.label) + ", " + step.label);
      // Both events are rebuilt for every step, since a step changes the event it is given.
      auto direct = ZIVEvent::initWithEncodedEvent(input.bytes, "level_up", std::nullopt);
      ASSERT_TRUE(direct.has_value());
      ASSERT_NE(*direct, nullptr);
      auto reference = ThroughTheMessage(input.bytes, "level_up", std::nullopt);
      ASSERT_NE(reference, nullptr);
      auto ours = step.change(*direct);
      auto theirs = step.change(reference);
      ASSERT_NE(ours, nullptr);
      ASSERT_NE(theirs, nullptr);
      // Single parameters first: answered before anything decodes the parameters.
      for (const char* name : {"", "_o", "_r", "a", "b", "d", "n", "v", "added", "zz"}) {
        EXPECT_EQ(ours->hasParameter(name), theirs->hasParameter(name)) << name;
        const ZIVValuePtr a = ours->parameter(name);
        const ZIVValuePtr b = theirs->parameter(name);
        EXPECT_EQ(a ? a->description() : "-", b ? b->description() : "-") << name;
      }
      EXPECT_EQ(ours->isRealtime(), theirs->isRealtime());
      EXPECT_EQ(ours->isConversion(), theirs->isConversion());
      // Sizes and bytes, with and without the name, must match the decoded event after every step.
      EXPECT_EQ(ours->encodedProtoEventSize(true), theirs->encodedProtoEventSize(true));
      EXPECT_EQ(ours->encodedProtoEvent(true), theirs->encodedProtoEvent(true));
      EXPECT_EQ(ours->encodedProtoEvent(false), theirs->encodedProtoEvent(false));
      EXPECT_EQ(Describe(ours), Describe(theirs));
    }
  }
}

TEST(ZIVEventTest, AggregatesWrapAtTheTopAndRefuseNegativeCounts) {
  // A negative count is refused, and so is a name with a space.
  EXPECT_EQ(ZIVEventAggregates::initWithName("e", -1, 0, 0, 0), nullptr);
  EXPECT_EQ(ZIVEventAggregates::initWithName("bad name", 0, 0, 0, 0), nullptr);
  // A lifetime count at 2147483647, the largest int32_t.
  auto aggregates = ZIVEventAggregates::initWithName("e", 2147483647, 0, 0, 0);
  ASSERT_NE(aggregates, nullptr);
  // The sampling rate reads 1 after being built with these arguments.
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  ZIVLogCapture logs(ZIVMonitor::sharedMonitor());
  // One more count wraps to 0 instead of overflowing, and one line with code 17001 is logged.
  aggregates->incrementLifetimeCount();
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  EXPECT_EQ(logs.withCode(17001).size(), 1u);
}

}  // namespace
