/*
 * Checks the script values against their stated rules: number-to-text and text-to-number
 * conversion, the three conversions of each plain value, the failures of values without
 * conversions, method calls, loose and strict equality, the value predicates, the shared immortal
 * instances, and the array and map containers. Each case builds its values through the small
 * helpers below and compares either raw results or the text that script_test::Show and
 * script_test::Outcome give. Failures are read from a fresh APMPError per case by code with
 * APMPErrorHasCode, and a case expected to succeed checks that the error stayed empty. Tests that
 * build cycles clear or sweep them at the end so the test's own references do not keep them alive.
 */
#include "analytics/script/values/runtime_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/map_value.h"
#include "platform/foundation/text.h"

namespace {

using script_test::Show;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Num goes through numberWithDouble, so 0 to 1023 give the shared instances; Bool always gives one
// of the two shared booleans; Hole is the array hole, a plain base instance whose conversions
// fail.
APMPValueRef Num(double value) { return APMPNumberValue::numberWithDouble(value); }
APMPValueRef Str(const std::string& text) { return APMPStringValue::stringWithUTF8(text); }
APMPValueRef Bool(bool value) { return APMPBooleanValue::booleanValueWithBool(value); }
const APMPValueRef& Hole() { return APMPArrayValue::emptyValue(); }

APMPRef<APMPArrayValue> Array(APMPValueList elements) {
  return APMPMakeRef<APMPArrayValue>(std::move(elements));
}

// Brings the string form back to UTF-8 so cases can be written as char literals; the caller's
// error collects any failure.
std::string Text(const APMPValueRef& value, APMPError* error) {
  return fnd::FromUTF16(value->stringValueOrError(error));
}

// The notation switches at |x| >= 1e21 and |x| < 1e-6, both bounds exact: 1e-6 is not below the
// bound, so it prints in decimal with 17 significant digits, while 1e21 and
// 999999999999999999999.0 (which reads as the same double) print in scientific form.
TEST(NumberToStringTest, FollowsTheFormatterRules) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {1.1, "1.1000000000000001"},
      {0.5, "0.5"},
      {1234567, "1234567"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e22, "-1.5e+22"},
      {1e-6, "0.00000099999999999999995"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {0.1, "0.10000000000000001"},
      // The exact binary value rounded to 17 digits, half away from zero (worked out with exact
      // decimal arithmetic): ties break upwards where a shortest or half-even print differs.
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
      {100000000000000.125, "100000000000000.13"},
      {-100000000000000.125, "-100000000000000.13"},
      {100000000000000.375, "100000000000000.38"},
      {1.5e-6, "0.0000015"},
      {0.000123, "0.00012300000000000001"},
      {1.0 / 3, "0.33333333333333331"},
      {4.35, "4.3499999999999996"},
      {-2.5, "-2.5"},
      {9.999999999999999e20, "999999999999999870000"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740994.0, "9007199254740994"},
      {1e16, "10000000000000000"},
      {1e17, "100000000000000000"},
      // Scientific: the fewest digits that read back as the same double.
      {5e-324, "5e-324"},
      {-1e-7, "-1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.2345e-10, "1.2345e-10"},
      {999999999999999999999.0, "1e+21"},
  };
  // Streaming c.value names the failing double in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(fnd::FromUTF16(APMPNumberToString(c.value)), c.text) << c.value;
  }
}

// Seed 29 is fixed so that a failing double can be reproduced.
TEST(NumberToStringTest, MatchesTheNumberFormatterOnRandomDoubles) {
  // The formatter's own rules (platform/foundation/text.h, slow but exact) as the reference, on
  // doubles of every magnitude and on short decimals, where ties and trailing zeros happen.
  std::mt19937_64 random(29);
  // The scientific branch rewrites the formatter's exponent marker: 'E' followed by '-' becomes
  // "e-" (the '-' is skipped), any other 'E' becomes "e+"; the decimal branch drops the grouping
  // commas the formatter writes.
  auto reference = [](double value) {
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e21 || magnitude < 1e-6) {
      std::string text = *fnd::FormatScientificShortest(value);
      std::string out;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != 'E') {
          out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '-') {
          out += "e-";
          ++i;
        } else {
          out += "e+";
        }
      }
      return out;
    }
    std::string text = *fnd::FormatDecimal17(value);
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return text;
  };
  // The generators take turns by i % 3; skipped iterations mean fewer than 20000 doubles are
  // compared.
  for (int i = 0; i < 20000; ++i) {
    double value = 0;
    switch (i % 3) {
      // Raw random bits as a double covers every exponent; infinities, NaNs and zeros are skipped.
      case 0: {  // Any finite double.
        const uint64_t bits = random();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value) || value == 0) continue;
        break;
      }
      // A mantissa of up to 53 bits (random() >> 11) scaled by 2^-100 to 2^39, since random() %
      // 140 - 100 spans -100 to 39.
      case 1:  // Magnitudes around the notation switches and the 17-digit integers.
        value =
            std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 140) - 100);
        break;
      // Integers below 2e15 divided by 2^0 to 2^7 are exact binary fractions, so many land on ties
      // at the 17th digit.
      default:  // Short decimals with fractions of a power of two (exact ties).
        value = static_cast<double>(random() % 2000000000000000) / (1 << (random() % 8));
        break;
    }
    // Zeros are left to the table above, which checks both signs.
    if (value == 0) continue;
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(fnd::FromUTF16(APMPNumberToString(value)), reference(value)) << value;
  }
}

// A sign, a bare leading or trailing point and an overflowing exponent ("1e400" gives infinity)
// are accepted; a hex prefix, a dangling exponent and lowercase "infinity" give NaN.
TEST(StringToNumberTest, ScansTheWholeTrimmedText) {
  struct Case {
    std::u16string text;
    double value;  // NaN expected when isnan.
  } cases[] = {
      {u" 12 ", 12},
      {u"\t\n12\n", 12},
      {u"", 0},
      {u"   ", 0},
      {u"12abc", kNaN},
      {u"Infinity", kInf},
      {u"-Infinity", -kInf},
      {u"NaN", kNaN},
      {u"infinity", kNaN},
      {u"-1.5e3", -1500},
      {u"+4", 4},
      {u".5", 0.5},
      {u"5.", 5},
      {u"1e", kNaN},
      {u"0x10", kNaN},
      {u"1e400", kInf},
      {u"\u00a012\u2003", 12},  // Unicode spaces are trimmed too.
      {u"\uff11", kNaN},        // Only ASCII digits.
  };
  for (const auto& c : cases) {
    double value = APMPStringToNumber(c.text);
    // NaN never compares equal, so NaN cases are checked with isnan.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(value)) << fnd::FromUTF16(c.text);
    } else {
      EXPECT_EQ(value, c.value) << fnd::FromUTF16(c.text);
    }
  }
}

// Arrays convert through their joined text: undefined and null join as empty ("1,,,2"), [" 7 "]
// joins to " 7 " whose trimmed number is 7, and [] joins to "" which gives 0. A function's string
// form here is its name. One error serves all three conversions and must stay empty.
TEST(RuntimeValueTest, ConversionsOfThePlainValues) {
  struct Case {
    APMPValueRef value;
    const char* string;
    double number;
    bool boolean;
  } cases[] = {
      {APMPUndefined(), "undefined", kNaN, false},
      {APMPNull(), "null", 0, false},
      {Bool(true), "true", 1, true},
      {Bool(false), "false", 0, false},
      {Num(0), "0", 0, false},
      {Num(-0.0), "0", 0, false},
      {Num(kNaN), "NaN", kNaN, false},
      {Num(2), "2", 2, true},
      {Str(""), "", 0, false},
      {Str("0"), "0", 0, true},
      {Str("x"), "x", kNaN, true},
      {APMPMakeRef<APMPMapValue>(), "[object Object]", kNaN, true},
      {Array({Num(1), APMPUndefined(), APMPNull(), Num(2)}), "1,,,2", kNaN, true},
      {Array({}), "", 0, true},
      {Array({Str(" 7 ")}), " 7 ", 7, true},
      {APMPMakeRef<APMPFunctionValue>(u"f"), "f", kNaN, true},
  };
  for (const auto& c : cases) {
    APMPError error;
    EXPECT_EQ(Text(c.value, &error), c.string);
    double number = c.value->doubleValueOrError(&error);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(number)) << c.string;
    } else {
      EXPECT_EQ(number, c.number) << c.string;
    }
    EXPECT_EQ(c.value->booleanValueOrError(&error), c.boolean) << c.string;
    EXPECT_FALSE(error) << c.string;
  }
}

// The hole, a statement and the control values keep the base conversions, which fail with codes 5,
// 4 and 3 and carry no user info.
TEST(RuntimeValueTest, ValuesWithoutConversionsFail) {
  APMPValueRef values[] = {
      Hole(),
      APMPMakeRef<APMPStatementValue>(u"3", APMPValueList{}),
      APMPControlValue::breakValue(),
      APMPControlValue::returnValueWithData(Num(1)),
  };
  for (const auto& value : values) {
    APMPError error;
    EXPECT_EQ(value->stringValueOrError(&error), u"");
    EXPECT_TRUE(APMPErrorHasCode(error, 5)) << Show(value);
    // Reset between conversions so each code check sees only the failure of the conversion just
    // made.
    error.reset();
    EXPECT_TRUE(std::isnan(value->doubleValueOrError(&error)));
    EXPECT_TRUE(APMPErrorHasCode(error, 4)) << Show(value);
    error.reset();
    EXPECT_FALSE(value->booleanValueOrError(&error));
    EXPECT_TRUE(APMPErrorHasCode(error, 3)) << Show(value);
    EXPECT_TRUE(error->userInfo().empty());
  }
  // An array containing such a value cannot be joined either.
  APMPError error;
  // Joining stops at an element without a string form and passes its code 5 on, returning "".
  EXPECT_EQ(Array({Num(1), APMPControlValue::breakValue()})->stringValueOrError(&error), u"");
  EXPECT_TRUE(APMPErrorHasCode(error, 5));
}

// Outcome gives a quoted string for a value or "error N" for a failure: an unknown method fails
// with 17, undefined and null fail every call with 7, and toString on break fails through its
// string form with 5.
TEST(RuntimeValueTest, MethodCallsOnPlainValues) {
  struct Case {
    APMPValueRef receiver;
    const char* method;
    const char* outcome;
  } cases[] = {
      {Num(1.5), "toString", "'1.5'"},     {Bool(true), "toString", "'true'"},
      {Num(1), "valueOf", "error 17"},     {APMPUndefined(), "toString", "error 7"},
      {APMPNull(), "anything", "error 7"}, {APMPControlValue::breakValue(), "toString", "error 5"},
  };
  for (const auto& c : cases) {
    APMPError error;
    // A fresh scope per call, since applyWithName takes the caller's scope.
    auto scope = APMPScope::create();
    APMPValueRef result = c.receiver->applyWithName(fnd::ToUTF16(c.method), {}, scope, &error);
    EXPECT_EQ(script_test::Outcome(result, error), c.outcome) << Show(c.receiver) << c.method;
  }
}

// Loose equality is structural where strict is not: two NaNs are loosely equal but strictly
// unequal, a second undefined instance and separate maps, arrays or return values with equal
// content are loosely equal but strictly compared by identity. Named functions with the same name
// compare equal; anonymous ones do not.
TEST(RuntimeValueTest, EqualityAndStrictEquality) {
  auto map1 = APMPMakeRef<APMPMapValue>();
  map1->setValue(Num(1), u"a");
  auto map2 = APMPMakeRef<APMPMapValue>();
  map2->setValue(Num(1), u"a");
  auto map3 = APMPMakeRef<APMPMapValue>();
  map3->setValue(Num(2), u"a");
  auto f = APMPMakeRef<APMPFunctionValue>(u"f");
  auto alsoF = APMPMakeRef<APMPFunctionValue>(u"f");
  auto anonymous1 = APMPMakeRef<APMPFunctionValue>(u"");
  auto anonymous2 = APMPMakeRef<APMPFunctionValue>(u"");
  struct Case {
    APMPValueRef a, b;
    bool equal, strict;
  } cases[] = {
      {Num(kNaN), Num(kNaN), true, false},
      {Num(0), Num(-0.0), true, true},
      {Num(1), Bool(true), false, false},
      {Bool(true), Bool(true), true, true},
      {Str("a"), Str("a"), true, true},
      {Str("1"), Num(1), false, false},
      {APMPNull(), APMPNull(), true, true},
      {APMPUndefined(), APMPMakeRef<APMPUndefinedValue>(), true, false},
      {APMPNull(), APMPUndefined(), false, false},
      {map1, map2, true, false},
      {map1, map3, false, false},
      {map1, map1, true, true},
      {Array({Num(1), Str("x")}), Array({Num(1), Str("x")}), true, false},
      {Array({Num(1)}), Array({Num(1), Num(2)}), false, false},
      {f, alsoF, true, false},
      {anonymous1, anonymous2, false, false},
      {APMPControlValue::returnValueWithData(Num(1)), APMPControlValue::returnValueWithData(Num(1)),
       true, false},
      {APMPControlValue::breakValue(), APMPControlValue::continueValue(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->isEqualToRuntimeValue(*c.b), c.equal) << Show(c.a) << " " << Show(c.b);
    APMPError error;
    EXPECT_EQ(APMPStrictEqualityCompare(c.a, c.b, &error), c.strict)
        << Show(c.a) << " " << Show(c.b);
    EXPECT_FALSE(error);
  }
}

// Each map holds itself under "self", so comparing the two recurses until the nesting limit and
// answers unequal, while a map compared with itself is expected equal.
TEST(RuntimeValueTest, EqualityOfCyclicContainersEnds) {
  auto a = APMPMakeRef<APMPMapValue>();
  auto b = APMPMakeRef<APMPMapValue>();
  a->setValue(a, u"self");
  b->setValue(b, u"self");
  EXPECT_FALSE(a->isEqualToRuntimeValue(*b));  // Gives up at the nesting limit.
  EXPECT_TRUE(a->isEqualToRuntimeValue(*a));
  // Clearing the properties drops the self references so both maps can be freed when the test
  // ends.
  a->mutablePropertyMap().clear();
  b->mutablePropertyMap().clear();
}

// Strings count as integers through their trimmed number form (" 2 "), infinity is not finite, and
// booleans are excluded although true's number form is 1.
TEST(RuntimeValueTest, ValueTests) {
  struct Case {
    APMPValueRef value;
    bool zeroOrPositiveInteger, objectOrString;
  } cases[] = {
      {Num(0), true, false},
      {Num(3), true, false},
      {Num(-1), false, false},
      {Num(1.5), false, false},
      {Num(kInf), false, false},
      {Str("2"), true, true},
      {Str(" 2 "), true, true},
      {Str("x"), false, true},
      {Bool(true), false, false},
      {APMPNull(), false, false},
      {Array({}), false, true},
      {APMPMakeRef<APMPMapValue>(), false, true},
      {APMPMakeRef<APMPFunctionValue>(u"f"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPIsZeroOrPositiveInteger(c.value), c.zeroOrPositiveInteger) << Show(c.value);
    EXPECT_EQ(APMPIsNonNullObjectOrString(c.value), c.objectOrString) << Show(c.value);
  }
}

// A use count of 0 marks an immortal reference: copying it changes no count and keeps the same
// pointer.
TEST(RuntimeValueTest, SharedInstancesCountNoReferences) {
  // Every runtime on every thread holds these: a count would be written by several threads at
  // once. Copies count nothing, and the instances stay what they are.
  const APMPValueRef shared[] = {APMPUndefined(),
                                 APMPNull(),
                                 Bool(true),
                                 Bool(false),
                                 Num(0),
                                 Num(1023),
                                 APMPControlValue::breakValue(),
                                 APMPControlValue::continueValue(),
                                 Hole()};
  for (const auto& value : shared) {
    const APMPValueRef copy = value;
    EXPECT_EQ(value.use_count(), 0) << Show(value);
    EXPECT_EQ(copy.get(), value.get());
  }
  // Every call for a small number returns the same shared object.
  EXPECT_EQ(Num(1023).get(), Num(1023).get());
  // A number just past them is a value of its own, counted.
  EXPECT_EQ(Num(1024).use_count(), 1);
  // The shared zero has use count 0, not 1, so OverwriteIfUnique refuses it.
  EXPECT_FALSE(APMPNumberValue::OverwriteIfUnique(shared[4], 5));
  // The refused overwrite left the shared zero as it was.
  EXPECT_EQ(Show(Num(0)), "0");
}

// Writing index 5 of an empty array fills indexes 0 to 4 with holes, giving length 6; a hole reads
// as undefined and hasProperty answers false for it, and the string "5" addresses the index.
TEST(ArrayValueTest, IndexesLengthAndNamedProperties) {
  auto array = Array({});
  APMPError error;
  array->setValue(Str("x"), Num(5), &error);
  EXPECT_EQ(Show(array), "[<hole>,<hole>,<hole>,<hole>,<hole>,'x']");
  EXPECT_EQ(Show(array->valueForProperty(Str("length"), &error)), "6");
  EXPECT_EQ(Show(array->valueForProperty(Num(2), &error)), "undefined");
  EXPECT_EQ(Show(array->valueForProperty(Num(9), &error)), "undefined");
  EXPECT_FALSE(array->hasProperty(Num(2), &error));
  EXPECT_TRUE(array->hasProperty(Str("5"), &error));

  array->setValue(Num(1), Str("p"), &error);
  // 1.5 is no integer index, so it becomes a named property "1.5".
  array->setValue(Num(2), Num(1.5), &error);  // Not an integer: a named property "1.5".
  EXPECT_TRUE(array->hasProperty(Str("p"), &error));
  EXPECT_EQ(Show(array->valueForProperty(Str("1.5"), &error)), "2");
  std::string names;
  for (const auto& name : array->allPropertyNames()) names += Show(name) + " ";
  // Named properties come first in the order they were set, then the indexes that hold values.
  EXPECT_EQ(names, "'p' '1.5' '5' ");

  // A smaller length drops the elements past it.
  array->setValue(Num(2), Str("length"), &error);
  EXPECT_EQ(Show(array), "[<hole>,<hole>]");
  // A negative or fractional length fails with code 11 and leaves the count at 2.
  array->setValue(Num(-1), Str("length"), &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 11));
  error.reset();
  array->setValue(Num(1.5), Str("length"), &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 11));
  error.reset();
  EXPECT_EQ(array->count(), 2u);

  // Removing an index leaves a hole in its place, so the count stays 2.
  array->setValue(Num(7), Num(0), &error);
  array->removeValueForProperty(Num(0), &error);
  EXPECT_EQ(array->count(), 2u);
  EXPECT_FALSE(array->hasProperty(Num(0), &error));
  array->removeValueForProperty(Str("p"), &error);
  EXPECT_FALSE(array->hasProperty(Str("p"), &error));
  EXPECT_FALSE(error);
  // allElements hands out holes as undefined.
  EXPECT_EQ(Show(Array({Hole(), Num(1)})->allElements()[0]), "undefined");
}

// An index of 1e9 is refused as a resource limit rather than filled with holes; a length of 1e300
// fails with code 11, and reading index 1e300 gives undefined. Appending APMPMaximumArrayLength
// elements to an array of one is refused as a whole, so the count stays 1.
TEST(ArrayValueTest, HugeIndexesAndLengthsAreRefused) {
  auto array = Array({Num(1)});
  APMPError error;
  array->setValue(Num(1), Num(1e9), &error);
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeResourceLimit));
  error.reset();
  array->setValue(Num(1e300), Str("length"), &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 11));
  error.reset();
  EXPECT_EQ(Show(array->valueForProperty(Num(1e300), &error)), "undefined");
  EXPECT_EQ(array->count(), 1u);
  EXPECT_FALSE(array->setLength(APMPMaximumArrayLength + 1));
  APMPValueList many(APMPMaximumArrayLength, Num(0));
  array->appendElements(many, &error);
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeResourceLimit));
  EXPECT_EQ(array->count(), 1u);
}

// Holes and null join as empty text, so "1---a"; a nested array joins with its own comma, not the
// outer separator.
TEST(ArrayValueTest, JoinsWithSeparatorsAndSurvivesCycles) {
  APMPError error;
  auto array = Array({Num(1), Hole(), APMPNull(), Str("a")});
  EXPECT_EQ(array->stringValueWithSeparator(u"-", &error), u"1---a");
  auto nested = Array({Num(1), Array({Num(2), Num(3)})});
  EXPECT_EQ(nested->stringValueWithSeparator(u";", &error), u"1;2,3");

  // An array holding itself joins the inner occurrence as empty, giving "1," without an error.
  auto cyclic = Array({Num(1)});
  APMPError ignored;
  cyclic->appendElements({cyclic}, &ignored);
  EXPECT_EQ(cyclic->stringValueOrError(&error), u"1,");
  EXPECT_FALSE(error);
  // sweep drops the contents, which breaks the cycle.
  cyclic->sweep();  // Break the cycle for the test's own memory.

  // Nesting past APMPMaximumNestingDepth fails the join with the resource limit.
  auto deep = Array({Num(1)});
  for (int i = 0; i < APMPMaximumNestingDepth + 5; ++i) deep = Array({deep});
  deep->stringValueOrError(&error);
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeResourceLimit));
}

// subarrayWithRange takes a start and a length: a negative start clamps to 0, a length past the
// end stops at the end, and a start past the end gives an empty array.
TEST(ArrayValueTest, RangesSplicesAndSearches) {
  APMPError error;
  auto array = Array({Num(1), Num(2), Num(3), Num(4)});
  EXPECT_EQ(Show(array->subarrayWithRange(1, 2)), "[2,3]");
  EXPECT_EQ(Show(array->subarrayWithRange(-5, 2)), "[1,2]");
  EXPECT_EQ(Show(array->subarrayWithRange(3, 100)), "[4]");
  EXPECT_EQ(Show(array->subarrayWithRange(9, 1)), "[]");

  // Removes the two elements from index 1, returns them, and inserts three in their place.
  APMPValueList removed = array->spliceFrom(1, 2, {Str("a"), Str("b"), Str("c")}, &error);
  EXPECT_EQ(Show(Array(removed)), "[2,3]");
  EXPECT_EQ(Show(array), "[1,'a','b','c',4]");
  // A start past the end removes nothing and appends the inserted element.
  removed = array->spliceFrom(10, 5, {Num(5)}, &error);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(Show(array), "[1,'a','b','c',4,5]");

  // Concatenating an array appends its elements, holes included; any other value, such as a
  // string, is appended as one element.
  array->concat(Array({Hole(), Num(6)}), &error);
  array->concat(Str("z"), &error);
  EXPECT_EQ(Show(array), "[1,'a','b','c',4,5,<hole>,6,'z']");
  // Concatenating the array with itself appends its nine elements as they were, giving 18.
  array->concat(array, &error);  // Itself: its elements as they were.
  EXPECT_EQ(array->count(), 18u);
  // A control value cannot be concatenated and fails with code 10.
  array->concat(APMPControlValue::breakValue(), &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 10));
  error.reset();

  // Searches use strict equality: the string "1" does not match the number 1, NaN matches nothing,
  // and a hole does not match undefined. lastIndexOfValue clamps a start past the end and searches
  // backwards from it; a start of -1 finds nothing.
  auto search = Array({Num(1), Str("1"), Hole(), Num(1), Num(kNaN)});
  EXPECT_EQ(search->indexOfValue(Str("1"), 0, &error), 1);
  EXPECT_EQ(search->indexOfValue(Num(1), 1, &error), 3);
  EXPECT_EQ(search->indexOfValue(Num(kNaN), 0, &error), -1);
  EXPECT_EQ(search->indexOfValue(APMPUndefined(), 0, &error), -1);  // Holes never match.
  EXPECT_EQ(search->lastIndexOfValue(Num(1), 10, &error), 3);
  EXPECT_EQ(search->lastIndexOfValue(Num(1), 2, &error), 0);
  EXPECT_EQ(search->lastIndexOfValue(Num(1), -1, &error), -1);

  // Removing a hole at the front gives undefined; prepend and append return the new count.
  auto ends = Array({Hole(), Num(1), Num(2)});
  EXPECT_EQ(Show(ends->removeFirstElement()), "undefined");
  EXPECT_EQ(Show(ends->removeLastElement()), "2");
  EXPECT_EQ(ends->prependElements({Num(0)}, &error), 2u);
  EXPECT_EQ(ends->appendElements({Num(9), Num(8)}, &error), 4u);
  ends->reverse();
  EXPECT_EQ(Show(ends), "[8,9,1,0]");
  EXPECT_EQ(Show(Array({})->removeFirstElement()), "undefined");
  EXPECT_FALSE(error);
}

// The default sort compares string forms, so "10" comes before "9"; undefined goes after every
// other value and holes after undefined.
TEST(ArrayValueTest, SortsHolesAndUndefinedLast) {
  APMPError error;
  auto scope = APMPScope::create();
  auto array = Array({Num(10), Hole(), APMPUndefined(), Num(9), Num(1)});
  array->sortUsingFunctionValue(nullptr, scope, &error);
  EXPECT_EQ(Show(array), "[1,10,9,undefined,<hole>]");

  // "é" precomposed and decomposed compare equal; the sort keeps their order.
  auto texts = Array({Str("b"), Str("\xc3\xa9"), Str("e\xcc\x81"), Str("B"), Str("a")});
  texts->sortUsingFunctionValue(nullptr, scope, &error);
  EXPECT_EQ(Show(texts), "['B','a','b','\xc3\xa9','e\xcc\x81']");

  // An element without a string form fails the sort with code 5, and no element is lost.
  auto broken = Array({Num(2), APMPControlValue::breakValue(), Num(1)});
  broken->sortUsingFunctionValue(nullptr, scope, &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 5));
  EXPECT_EQ(broken->count(), 3u);
}

// Setting "a" again replaces its value and keeps its first position, so Show gives {a:3,b:2}; a
// missing property reads as undefined. hasOwnProperty takes exactly one argument, else code 9, and
// a property that holds no function cannot be called (code 17).
TEST(MapValueTest, PropertiesAndMethodCalls) {
  auto scope = APMPScope::create();
  auto map = APMPMakeRef<APMPMapValue>();
  map->setValue(Num(1), u"a");
  map->setValue(Num(2), u"b");
  map->setValue(Num(3), u"a");
  EXPECT_EQ(Show(map), "{a:3,b:2}");
  EXPECT_EQ(Show(map->valueForProperty(u"zz")), "undefined");
  struct Case {
    const char* method;
    APMPValueList arguments;
    const char* outcome;
  } cases[] = {
      {"hasOwnProperty", {Str("a")}, "true"},
      {"hasOwnProperty", {Str("c")}, "false"},
      {"hasOwnProperty", {}, "error 9"},
      {"hasOwnProperty", {Str("a"), Str("b")}, "error 9"},
      {"toString", {}, "'[object Object]'"},
      {"a", {}, "error 17"},  // A property that is no function.
      {"nothing", {}, "error 17"},
  };
  for (const auto& c : cases) {
    APMPError error;
    APMPValueRef result = map->applyWithName(fnd::ToUTF16(c.method), c.arguments, scope, &error);
    EXPECT_EQ(script_test::Outcome(result, error), c.outcome) << c.method;
  }
  map->removeValueForProperty(u"a");
  EXPECT_EQ(Show(map), "{b:2}");
}

}  // namespace
