/*
 * Tests the numeric helpers. It covers which strings count as plain decimal numbers, exact decimal
 * comparison, and parsing into a value that keeps both a canonical text and a double. It also
 * checks the log entries written for each kind of parse failure and random integers taken from the
 * overridable secure source. Cases are tables run in loops, with the input streamed into each
 * failure message. Log checks read the fixture's sharedLog_, and ScopedRandomOverride pins the
 * random bytes for as long as it lives.
 */
#include "analytics/foundation/numbers/numeric_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "analytics/foundation/test_support.h"
#include "platform/security/random.h"

namespace {

class NumericUtilTest : public ZIVFoundationTest {};

TEST_F(NumericUtilTest, ValidNumericStrings) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid means an optional sign, digits with at most one dot, and at least one digit in all.
  // Exponents, spaces at either end, hex prefixes, non-ASCII digits, trailing letters, doubled
  // signs and a trailing newline are all refused.
  const Case cases[] = {
      {"5", true},     {"5.", true},   {".5", true},     {"-.5", true},  {"+12.25", true},
      {"007", true},   {"0.50", true}, {"", false},      {"+", false},   {"-", false},
      {".", false},    {"1e5", false}, {"1.2.3", false}, {" 1", false},  {"1 ", false},
      {"0x10", false}, {"١٢", false},  {"12a", false},   {"--1", false}, {"1\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ZIVIsValidNumericString(c.text), c.valid) << c.text;
}

TEST_F(NumericUtilTest, DecimalNumbersCompareExactly) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Trailing zeros and the sign of zero don't change the order. The last pair differs only in its
  // units digit, yet both round to 2^63 as doubles, so only an exact decimal comparison can order
  // them.
  const Case cases[] = {
      {"5", "5", 0},        {"5", "5.0", 0},
      {"-0", "0", 0},       {"5", "5.0000000001", -1},
      {"12", "1.2", 1},     {"1.2", "1.23", -1},
      {"-1", "1", -1},      {"-2", "-1", -1},
      {"0", "-0.001", 1},   {"0", "0.001", -1},
      {"100", "99.999", 1}, {"9223372036854775807", "9223372036854775806", 1},
  };
  for (const Case& c : cases) {
    auto a = ZIVDecimalNumber::FromString(c.a);
    auto b = ZIVDecimalNumber::FromString(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->compare(*b), c.order) << c.a << " vs " << c.b;
    // Each pair is checked both ways, so compare must give the exact negation when its arguments
    // swap.
    EXPECT_EQ(b->compare(*a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(NumericUtilTest, ParsedNumbersKeepTheirPlainText) {
  struct Case {
    const char* text;
    const char* plain;
    double value;
  };
  // The plain text drops a leading '+', leading and trailing zeros and a bare trailing dot, adds a
  // 0 before a leading dot, and writes -0 as 0. The 38-digit value keeps every digit in its text
  // while its double is rounded.
  const Case cases[] = {
      {"-.5", "-0.5", -0.5},
      {"0.50", "0.5", 0.5},
      {".5", "0.5", 0.5},
      {"+.25", "0.25", 0.25},
      {"5.", "5", 5},
      {"007", "7", 7},
      {"-0", "0", 0},
      {"100", "100", 100},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678",
       1.2345678901234568e37},
  };
  for (const Case& c : cases) {
    auto number = ZIVParseNumericValueFromString(c.text);
    ASSERT_TRUE(number.has_value()) << c.text;
    EXPECT_EQ(number->stringValue(), c.plain) << c.text;
    EXPECT_DOUBLE_EQ(number->doubleValue(), c.value) << c.text;
  }
  // Successful parses must leave the log empty.
  EXPECT_TRUE(sharedLog_.entries().empty());
}

TEST_F(NumericUtilTest, FailuresAreLoggedWithTheString) {
  // The exponent form is refused with code 26001 at level 2, with the input string as the only
  // context.
  EXPECT_EQ(ZIVParseNumericValueFromString("1e5"), std::nullopt);
  ExpectLogged(sharedLog_, 2, 26001, "String value does not represent a numeric value. Value");
  EXPECT_EQ(sharedLog_.withCode(26001)[0].contexts, fnd::Array{fnd::Value("1e5")});

  // More digits than the decimal type holds: the parsed number drops some.
  const std::string long_digits = "123456789012345678901234567890123456789012";
  EXPECT_EQ(ZIVParseNumericValueFromString(long_digits), std::nullopt);
  ExpectLogged(sharedLog_, 2, 26003,
               "Unable to create a NSDecimalNumber from string value: loss of precision. Value");
  EXPECT_EQ(sharedLog_.withCode(26003)[0].contexts, fnd::Array{fnd::Value(long_digits)});

  // Beyond the decimal type's exponent: no number at all.
  EXPECT_EQ(ZIVParseNumericValueFromString(std::string(200, '9')), std::nullopt);
  ExpectLogged(sharedLog_, 2, 26002, "Unable to create a NSDecimalNumber from string value. Value");
  // Level 2 is silent: nothing reaches the console.
  ZIVMonitor::sharedMonitor()->flush();
  EXPECT_TRUE(sharedConsole_.lines().empty());
}

TEST_F(NumericUtilTest, RandomIntegersComeFromTheSecureSource) {
  {
    // The eight override bytes copied into an int64 in native byte order give the expected value,
    // so randomInt64 returns the source's bytes unchanged.
    security::ScopedRandomOverride pattern(fnd::Data{1, 2, 3, 4, 5, 6, 7, 8});
    int64_t expected = 0;
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(&expected, bytes, sizeof(expected));
    EXPECT_EQ(ZIVNumericUtil::randomInt64(), expected);
    EXPECT_TRUE(sharedLog_.entries().empty());
  }
  {
    // An empty override makes the source fail. The call's result isn't checked, only the level-5
    // entry 26004 with a single string context.
    security::ScopedRandomOverride failing(fnd::Data{});
    errno = 0;
    ZIVNumericUtil::randomInt64();
    ExpectLogged(sharedLog_, 5, 26004, "Unable to generate random integer");
    ASSERT_EQ(sharedLog_.withCode(26004)[0].contexts.size(), 1u);
    EXPECT_TRUE(sharedLog_.withCode(26004)[0].contexts[0].isString());
  }
}

TEST_F(NumericUtilTest, UniformDrawsStayBelowTheBound) {
  // Bounds 0 and 1 both give 0.
  EXPECT_EQ(ZIVNumericUtil::randomUniform(0), 0u);
  EXPECT_EQ(ZIVNumericUtil::randomUniform(1), 0u);
  for (int i = 0; i < 200; ++i) EXPECT_LT(ZIVNumericUtil::randomUniform(7), 7u);
  security::ScopedRandomOverride pattern(fnd::Data{5, 0, 0, 0, 0, 0, 0, 0});
  // With the source pinned to these bytes, a draw under the bound used for the midnight offset
  // comes out as 5.
  EXPECT_EQ(ZIVNumericUtil::randomUniform(86400000), 5u);
}

}  // namespace
