/*
 * Table-driven tests of ZIVDataTypeValidator's checks on user property names and values, event
 * origins and names, parameter values, currency codes and array parameters. Each test builds a
 * list of Case rows and hands them to RunCases. RunCases calls each row's check with a failure
 * slot and captures the shared monitor's log around that one call. It then compares the boolean
 * result, the failure code written and the single expected log line, or the absence of any line.
 * Lengths in the rows are counted in code points, so strings of four-byte UTF-8 letters test
 * limits that a UTF-16 unit count would break.
 */
#include "analytics/event_model/data_type_validator.h"

#include <gtest/gtest.h>

#include "analytics/foundation/monitor.h"
#include "analytics/foundation/test_support.h"
#include "analytics/foundation/value.h"

namespace {

// Wraps a ZIVValue as a record inside fnd::Value; the rows set Typed(...) against a plain
// fnd::Value to test how each validator treats the two.
fnd::Value Typed(ZIVValuePtr value) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(value));
}

// One expectation row: a named call, the failure code it must write, and the log line it must
// produce. A failure of 0 also means the call must return true.
struct Case {
  const char* name;
  // Receives the failure slot to hand to the validator and returns the validator's answer.
  std::function<bool(uint64_t*)> check;
  uint64_t failure;
  int64_t logCode;  // 0: no line
  // Compared with the captured entry's level as given; not read when logCode is 0.
  int64_t level;
  // Must equal the whole logged message, including any trailing context label such as ". value".
  const char* message;
};

// Runs every row in order; SCOPED_TRACE tags each failure with the row's name, so a failing table
// points to its row.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh on each pass, so only lines logged by this row's check are captured.
    ZIVLogCapture logs(ZIVMonitor::sharedMonitor());
    // Seeded with a value no row expects, so a validator that leaves the slot untouched fails the
    // next check, even on success where 0 is expected.
    uint64_t failure = 99;
    // A row passes only if the return value and the written failure agree: true exactly when the
    // expected failure is 0.
    EXPECT_EQ(c.check(&failure), c.failure == 0);
    EXPECT_EQ(failure, c.failure);
    auto entries = logs.entries();
    // Rows with logCode 0 require silence; level and message are then not read.
    if (c.logCode == 0) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    // ASSERT ends this row before entries[0] is indexed when the count differs.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].messageCode, c.logCode);
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].message, c.message);
  }
}

// Internal user property names: a leading underscore and a leading digit are both accepted, the
// limit is 24, and only letters, digits and underscores pass.
TEST(ZIVDataTypeValidatorTest, InternalUserAttributeNames) {
  using V = ZIVDataTypeValidator;
  // 24 letters outside the Basic Multilingual Plane: 48 UTF-16 units, 24 code points.
  std::string wide;
  for (int i = 0; i < 24; ++i) wide += "\xF0\x9D\x90\x80";  // U+1D400, a letter.
  // The wide string passes while 25 ASCII letters fail, so the 24 limit applies to code points,
  // not UTF-16 units.
  RunCases({
      {"valid",
       [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value("_fot"), f); }, 0, 0,
       0, ""},
      {"digit first",
       [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value("1st"), f); }, 0, 0,
       0, ""},
      {"24 code points",
       [&](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value(wide), f); }, 0, 0,
       0, ""},
      {"nil", [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value(), f); }, 1,
       13001, 0, "User property name is required and can't be nil"},
      {"number", [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value(5), f); },
       5, 13000, 0, "User property name must be of type NSString"},
      {"empty", [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value(""), f); },
       1, 13001, 0, "User property name is required and can't be empty"},
      {"too long",
       [](uint64_t* f) {
         // 25 ASCII characters is one past the limit the message names.
         return V::isValidInternalUserAttributeName(fnd::Value(std::string(25, 'a')), f);
       },
       2, 13000, 0, "User property name is too long. The maximum supported length is 24"},
      {"hyphen",
       [](uint64_t* f) { return V::isValidInternalUserAttributeName(fnd::Value("a-b"), f); }, 3,
       13002, 0, "User property name must contain only letters, numbers, or underscores"},
  });
}

// Internal user property values: numbers pass, and an empty string fails without a log line. A
// plain string that is not a typed value fails with failure 5, and the length limit depends on the
// property name given.
TEST(ZIVDataTypeValidatorTest, InternalUserAttributeValues) {
  using V = ZIVDataTypeValidator;
  RunCases({
      {"number",
       [](uint64_t* f) {
         return V::isValidInternalUserAttributeValue(Typed(ZIVValue::initWithInt64(1)), "n", f);
       },
       0, 0, 0, ""},
      {"empty string, silently",
       [](uint64_t* f) {
         // An empty typed string returns false with failure 1 but logs nothing, unlike the nil
         // row, which logs at level 3.
         return V::isValidInternalUserAttributeValue(Typed(ZIVValue::initWithString(std::string())),
                                                     "n", f);
       },
       1, 0, 0, ""},
      {"nil",
       [](uint64_t* f) { return V::isValidInternalUserAttributeValue(fnd::Value(), "n", f); }, 1,
       13004, 3, "User property value cannot be nil"},
      {"not a typed value",
       [](uint64_t* f) { return V::isValidInternalUserAttributeValue(fnd::Value("x"), "n", f); }, 5,
       13005, 3, "User property value must be a ZIVValue instance. value"},
      {"37 code points",
       [](uint64_t* f) {
         // Under the name "n" the limit is 36, so 37 characters fail.
         return V::isValidInternalUserAttributeValue(
             Typed(ZIVValue::initWithString(std::string(37, 'v'))), "n", f);
       },
       2, 13000, 3, "User property value is too long. The maximum supported length is 36"},
      {"512 for _psmvalue_gads",
       [](uint64_t* f) {
         // The same check under "_psmvalue_gads" accepts 512 characters, so that name carries a
         // larger limit than "n".
         return V::isValidInternalUserAttributeValue(
             Typed(ZIVValue::initWithString(std::string(512, 'v'))), "_psmvalue_gads", f);
       },
       0, 0, 0, ""},
  });
}

// Event origins and names. A forwarded origin needs the "+gtm" suffix: "app" fails silently with
// failure 6. The internal origin check accepts "auto" and caps length at 32. Internal event names
// accept 40 characters.
TEST(ZIVDataTypeValidatorTest, EventOrigins) {
  using V = ZIVDataTypeValidator;
  RunCases({
      {"forwarded",
       [](uint64_t* f) { return V::isValidForwardedEventOrigin(fnd::Value("app+gtm"), f); }, 0, 0,
       0, ""},
      {"no suffix",
       [](uint64_t* f) { return V::isValidForwardedEventOrigin(fnd::Value("app"), f); }, 6, 0, 0,
       ""},
      {"empty", [](uint64_t* f) { return V::isValidForwardedEventOrigin(fnd::Value(""), f); }, 1, 0,
       0, ""},
      {"internal", [](uint64_t* f) { return V::isValidInternalEventOrigin(fnd::Value("auto"), f); },
       0, 0, 0, ""},
      {"internal too long",
       [](uint64_t* f) {
         // 33 characters, one past the internal origin limit.
         return V::isValidInternalEventOrigin(fnd::Value(std::string(33, 'o')), f);
       },
       2, 13000, 0, "Event origin is too long. The maximum supported length is 32"},
      {"event name of 40",
       [](uint64_t* f) { return V::isValidInternalEventName(fnd::Value(std::string(40, 'e')), f); },
       0, 0, 0, ""},
  });
}

// Public names. Event names allow up to 40 code points, must start with a letter, may use only
// letters, digits and underscores, and must avoid reserved names and prefixes. Parameter and user
// property names carry their own reserved prefixes.
TEST(ZIVDataTypeValidatorTest, PublicNames) {
  using V = ZIVDataTypeValidator;
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xF0\x9D\x90\x80";  // 40 code points, 80 UTF-16 units.
  // "a\xFF" puts a malformed UTF-8 byte after a letter and is reported as a bad character, not as
  // a separate decoding failure. "screen_view" and "ad_impression" pass the public rule, while
  // "session_start" is reserved.
  RunCases({
      {"40 wide letters",
       [&](uint64_t* f) { return V::isValidPublicEventName(fnd::Value(wide), f); }, 0, 0, 0, ""},
      {"41 letters",
       [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value(std::string(41, 'e')), f); },
       2, 13000, 0, "Event name is too long. The maximum supported length is 40"},
      {"digit first", [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("1a"), f); }, 3,
       13003, 0, "Event name must start with a letter"},
      {"invalid UTF-8",
       [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("a\xFF"), f); }, 3, 13002, 0,
       "Event name must contain only letters, numbers, or underscores"},
      {"screen_view",
       [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("screen_view"), f); }, 0, 0, 0,
       ""},
      {"ad_impression",
       [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("ad_impression"), f); }, 0, 0,
       0, ""},
      {"session_start",
       [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("session_start"), f); }, 4,
       13006, 0, "Event name is reserved. Ignoring event"},
      {"ra_ prefix", [](uint64_t* f) { return V::isValidPublicEventName(fnd::Value("ra_x"), f); },
       4, 13007, 0, "Event name uses reserved prefix. Ignoring event"},
      {"parameter prefix",
       [](uint64_t* f) { return V::isValidPublicEventParameterName(fnd::Value("rivado_p"), f); }, 4,
       13008, 0, "Parameter name uses reserved prefix. Ignoring parameter"},
      {"user_id",
       [](uint64_t* f) { return V::isValidPublicUserAttributeName(fnd::Value("user_id"), f); }, 4,
       13009, 0, "User property name is reserved. Ignoring user property"},
      {"zudiroru_ property",
       [](uint64_t* f) { return V::isValidPublicUserAttributeName(fnd::Value("zudiroru_x"), f); },
       4, 13010, 0, "User property name uses reserved prefix. Ignoring user property"},
      {"25-point property",
       [](uint64_t* f) {
         // Public user property names share the 24-point limit of the internal rule.
         return V::isValidPublicUserAttributeName(fnd::Value(std::string(25, 'p')), f);
       },
       2, 13000, 0, "User property name is too long. The maximum supported length is 24"},
      {"conditional origin",
       [](uint64_t* f) { return V::isValidConditionalUserPropertyOrigin(fnd::Value(""), f); }, 1,
       13001, 0, "Conditional user property origin is required and can't be empty"},
  });
}

// Value checks for user properties, event parameters, screen parameters, conditional properties,
// numeric parameters and currency codes.
TEST(ZIVDataTypeValidatorTest, Values) {
  using V = ZIVDataTypeValidator;
  // Builds a typed string of n copies of one letter, so each row states only its length.
  auto text = [](size_t n) { return Typed(ZIVValue::initWithString(std::string(n, 'v'))); };
  // Public user property values stop at 36 characters and an empty one fails silently, while an
  // empty event parameter passes. Under "_id", 256 characters pass. A typed string is refused as a
  // screen value, which takes a plain string.
  RunCases({
      {"property of 36",
       [&](uint64_t* f) { return V::isValidPublicUserAttributeValue(text(36), f); }, 0, 0, 0, ""},
      {"property of 37",
       [&](uint64_t* f) { return V::isValidPublicUserAttributeValue(text(37), f); }, 2, 13000, 3,
       "User property value is too long. The maximum supported length is 36"},
      {"empty property",
       [&](uint64_t* f) { return V::isValidPublicUserAttributeValue(text(0), f); }, 1, 0, 0, ""},
      {"_id of 256",
       [&](uint64_t* f) { return V::isValidInternalUserAttributeValue(text(256), "_id", f); }, 0, 0,
       0, ""},
      {"public parameter of 501",
       [&](uint64_t* f) { return V::isValidPublicEventParameterValue(text(501), f); }, 2, 13000, 3,
       "Event parameter value is too long. The maximum supported length is 500"},
      {"empty parameter",
       [&](uint64_t* f) { return V::isValidPublicEventParameterValue(text(0), f); }, 0, 0, 0, ""},
      {"screen value is a plain string",
       [&](uint64_t* f) { return V::isValidScreenParameterValue(text(3), f); }, 5, 13000, 0,
       "Screen parameter value must be of type NSString"},
      {"conditional value",
       [&](uint64_t* f) { return V::isValidConditionalUserPropertyValue(text(37), f); }, 2, 13000,
       0, "Conditional user property value is too long. The maximum supported length is 36"},
      {"numeric int",
       [](uint64_t* f) { return V::isValidNumericValue(Typed(ZIVValue::initWithInt64(1)), f); }, 0,
       0, 0, ""},
      {"numeric text", [&](uint64_t* f) { return V::isValidNumericValue(text(1), f); }, 8, 13011, 3,
       "Event parameter value must be specified with a numeric type. value"},
      {"currency eur",
       [](uint64_t* f) {
         // Lowercase letters pass the currency check; a digit, as in "US1", does not.
         return V::isValidCurrencyCode(Typed(ZIVValue::initWithString(std::string("eur"))), f);
       },
       0, 0, 0, ""},
      {"currency with a digit",
       [](uint64_t* f) {
         return V::isValidCurrencyCode(Typed(ZIVValue::initWithString(std::string("US1"))), f);
       },
       9, 13012, 3, "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency of two units and a pair",
       [](uint64_t* f) {
         // "A" plus one four-byte letter makes three UTF-16 units but only two characters, and the
         // code is rejected.
         return V::isValidCurrencyCode(
             Typed(ZIVValue::initWithString(std::string("A\xF0\x9D\x90\x80"))), f);
       },
       9, 13012, 3, "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency number",
       [](uint64_t* f) { return V::isValidCurrencyCode(Typed(ZIVValue::initWithInt64(840)), f); },
       9, 13012, 3, "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency nil", [](uint64_t* f) { return V::isValidCurrencyCode(fnd::Value(), f); }, 1,
       13004, 3, "Event parameter value cannot be nil"},
  });
}

// Array parameters: only the "items" parameter of an ecommerce event such as "purchase" may be an
// array, with at most 200 items, and each item must be a dictionary.
TEST(ZIVDataTypeValidatorTest, ArrayParameters) {
  using V = ZIVDataTypeValidator;
  // The "nested first" row also breaks the event-name, parameter-name and size rules yet reports
  // the nested failure, so nesting is checked before them.
  RunCases({
      {"200 items",
       [](uint64_t* f) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, f); },
       0, 0, 0, ""},
      {"201 items",
       [](uint64_t* f) { return V::isValidArrayParamForEvent("purchase", "items", 201, false, f); },
       12, 13013, 0,
       "Array parameter has too many items. The maximum number of supported items is 200. "
       "Invalid array size"},
      {"not ecommerce",
       [](uint64_t* f) { return V::isValidArrayParamForEvent("level_up", "items", 1, false, f); },
       10, 13013, 0,
       "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name"},
      {"other name",
       [](uint64_t* f) { return V::isValidArrayParamForEvent("purchase", "things", 1, false, f); },
       11, 13013, 0,
       "Event parameter name is an invalid ecommerce items. The name of array parameters for "
       "ecommerce should be \"items\". Invalid parameter name"},
      {"nested first",
       [](uint64_t* f) { return V::isValidArrayParamForEvent("level_up", "x", 999, true, f); }, 13,
       13013, 0, "Nested array parameters are not allowed. Name"},
      {"item not a dictionary",
       [](uint64_t* f) { return V::isValidArrayParamItem(fnd::Value(1), f); }, 14, 13014, 0,
       "Array param must be a dictionary. Parameters"},
  });
}

}  // namespace
