/*
 * Tests both directions of the converter: wire trees into values by entity type, deep trees
 * failing, host objects into values and values back into host objects, self-referencing maps, and
 * the charging of every conversion to the instruction count and the event's memory allowance. The
 * script_test helpers build entities and render each result as text, a shown value or "error N",
 * so the cases compare strings.
 */
#include "analytics/script/runtime_entity_converter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/map_value.h"
#include "analytics/script/work_meter.h"

namespace {

using script_test::Entity;
using script_test::NewEntity;
using script_test::Outcome;
using script_test::StatementEntity;
using script_test::StringEntity;

// Uses the overload without a scope, so the tree's entries and texts are not charged to any
// instruction count.
std::string Convert(const Entity& entity) {
  APMPError error;
  APMPValueRef value = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, &error);
  return Outcome(value, error);
}

TEST(RuntimeEntityConverterTest, EntitiesByType) {
  // Type 4 with a readable argument but no command code: the code is checked before the children
  // are read, so this fails with 14.
  Entity codeless = NewEntity(4);
  fnd::Array children = {fnd::Value(std::shared_ptr<fnd::Record>(StringEntity("a")))};
  NANOSetArray(codeless.get(), APMPBRuntimeEntity::kChildren, &children);
  // Type 2 with no number cell keeps the quiet NaN that ValueFromRecord starts from.
  Entity numberWithoutValue = NewEntity(2);
  struct Case {
    const char* name;
    Entity entity;
    const char* outcome;
  } cases[] = {
      {"string", StringEntity("x"), "'x'"},
      {"string without value", NewEntity(1), "''"},
      {"number", script_test::NumberEntity(-2.5), "-2.5"},
      {"number without value", numberWithoutValue, "NaN"},
      {"boolean", script_test::BooleanEntity(true), "true"},
      {"boolean without value", NewEntity(3), "false"},
      {"statement", StatementEntity("15", {StringEntity("x")}), "<statement 15>"},
      {"statement without code", codeless, "error 14"},
      {"type 0", NewEntity(0), "error 12"},
      {"type 5", NewEntity(5), "error 12"},
      {"bad argument", StatementEntity("7", {StringEntity("a"), NewEntity(9)}), "error 12"},
  };
  // "type 0" also covers an entity with no type cell, since ValueFromRecord reads a missing cell
  // as 0. In "bad argument" the second child has type 9, and its error stops the statement's loop,
  // so the whole statement is undefined.
  for (const auto& c : cases) EXPECT_EQ(Convert(c.entity), c.outcome) << c.name;

  // A statement built by the test program helper keeps its arguments in order: the nested call
  // comes out as a statement of code 15 and the literal as the number 3.
  APMPError error;
  auto statement =
      APMPCast<APMPStatementValue>(APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
          *script_test::Program("(Assign \"x\" (Get \"y\") 3)")[0], &error));
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->functionName(), u"3");
  ASSERT_EQ(statement->arguments().size(), 3u);
  EXPECT_EQ(script_test::Show(statement->arguments()[1]), "<statement 15>");
  EXPECT_EQ(script_test::Show(statement->arguments()[2]), "3");
}

// Statement checks are made at depths 0 to APMPMaximumNestingDepth here, and the deepest one fails
// with the resource-limit code, shown as 19, before its leaf is reached.
TEST(RuntimeEntityConverterTest, DeepTreesFailInsteadOfRecursingWithoutEnd) {
  Entity entity = StringEntity("leaf");
  for (int i = 0; i < APMPMaximumNestingDepth + 1; ++i) entity = StatementEntity("53", {entity});
  EXPECT_EQ(Convert(entity), "error 19");
  Entity shallow = StringEntity("leaf");
  // Fifty levels stay inside the limit, so the same shape converts whole.
  for (int i = 0; i < 50; ++i) shallow = StatementEntity("53", {shallow});
  EXPECT_EQ(Convert(shallow), "<statement 53>");
}

TEST(RuntimeEntityConverterTest, FoundationObjectsToValues) {
  APMPRuntime runtime;
  APMPScopeRef scope = runtime.getRunScope();
  // The keys cover KeyDescription's cases: a string is used as is, an integer and a double become
  // their number text ("5", "2.5"), and a null value becomes the null value.
  fnd::Dictionary nested;
  nested.set(fnd::Value("k"), fnd::Value(fnd::Array{fnd::Value(1), fnd::Value("two")}));
  nested.set(fnd::Value(5), fnd::Value(true));
  nested.set(fnd::Value(2.5), fnd::Value(nullptr));
  struct Case {
    fnd::Value object;
    const char* outcome;
  } cases[] = {
      {fnd::Value(), "null"},
      {fnd::Value("s"), "'s'"},
      {fnd::Value(true), "true"},
      {fnd::Value(int64_t{7}), "7"},
      {fnd::Value(1.5), "1.5"},
      {fnd::Value(nested), "{k:[1,'two'],5:true,2.5:null}"},
      {fnd::Value(fnd::Data{1, 2}), "error 13"},
      {fnd::Value(fnd::Date{1}), "error 13"},
      {fnd::Value(fnd::Array{fnd::Value(1), fnd::Value(fnd::Data{})}), "error 13"},
  };
  // A kind with no script form (data, date) fails with 13 even inside an array, and the array
  // built so far is dropped for undefined.
  for (const auto& c : cases) {
    APMPError error;
    APMPValueRef value =
        APMPRuntimeEntityConverter::runtimeValueFromNSObject(c.object, scope, &error);
    EXPECT_EQ(Outcome(value, error), c.outcome) << c.object.description();
  }
  // Containers are made through the collector.
  APMPError error;
  // Maps come from mapValueWithScope, so the object manager of the scope's runtime must list this
  // one.
  APMPValueRef map =
      APMPRuntimeEntityConverter::runtimeValueFromNSObject(fnd::Value(nested), scope, &error);
  bool tracked = false;
  for (const auto& object : runtime.objectManager().trackedObjects()) tracked |= object == map;
  EXPECT_TRUE(tracked);
}

TEST(RuntimeEntityConverterTest, ValuesToFoundationObjects) {
  // Null properties give no object and are left out, while undefined becomes "".
  auto map = APMPMakeRef<APMPMapValue>();
  map->setValue(APMPNull(), u"a");
  map->setValue(APMPNumberValue::numberWithDouble(1), u"b");
  map->setValue(APMPUndefined(), u"c");
  auto array = APMPMakeRef<APMPArrayValue>(APMPValueList{
      APMPStringValue::stringWithUTF8("12"), APMPNull(), APMPArrayValue::emptyValue(),
      APMPBooleanValue::booleanValueWithBool(true), APMPStringValue::stringWithUTF8("x")});
  // The control value under "bad" has no string form, so the dictionary stops there with error 5:
  // "first" is kept and "never" is not reached.
  auto failing = APMPMakeRef<APMPMapValue>();
  failing->setValue(APMPNumberValue::numberWithDouble(1), u"first");
  failing->setValue(APMPControlValue::breakValue(), u"bad");
  failing->setValue(APMPNumberValue::numberWithDouble(2), u"never");
  struct Case {
    APMPValueRef value;
    const char* object;  // Description, or "none".
    const char* error;
  } cases[] = {
      {APMPNull(), "none", ""},
      {APMPUndefined(), "\"\"", ""},
      {APMPBooleanValue::booleanValueWithBool(true), "1.0", ""},
      {APMPStringValue::stringWithUTF8("12"), "12.0", ""},
      {APMPStringValue::stringWithUTF8(""), "0.0", ""},
      {APMPStringValue::stringWithUTF8("abc"), "\"abc\"", ""},
      {APMPNumberValue::numberWithDouble(std::nan("")), "\"NaN\"", ""},
      {APMPMakeRef<APMPFunctionValue>(u"f"), "\"f\"", ""},
      {APMPMakeRef<APMPStatementValue>(u"1", APMPValueList{}), "none", "error 5"},
      {map, "{\"b\": 1.0, \"c\": \"\"}", ""},
      {array, "[12.0, \"\", 1.0, \"x\"]", ""},
      {failing, "{\"first\": 1.0}", "error 5"},
  };
  // Strings that read as numbers become doubles ("12" to 12.0, "" to 0.0), and a NaN number falls
  // through to its string form "NaN".
  for (const auto& c : cases) {
    APMPError error;
    std::optional<fnd::Value> object =
        APMPRuntimeEntityConverter::objectFromRuntimeValue(c.value, &error);
    EXPECT_EQ(object ? object->description() : "none", c.object) << script_test::Show(c.value);
    EXPECT_EQ(error ? Outcome(nullptr, error) : "", c.error) << script_test::Show(c.value);
  }
}

// Each pass through the map goes one level deeper, so the conversion ends at the nesting limit or
// the host cap with the resource-limit error rather than recursing without end.
TEST(RuntimeEntityConverterTest, CyclicValuesFailToConvert) {
  auto map = APMPMakeRef<APMPMapValue>();
  map->setValue(map, u"self");
  APMPError error;
  APMPRuntimeEntityConverter::objectFromRuntimeValue(map, &error);
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeResourceLimit));
  // Removes the self-reference so the test ends without a map that holds itself.
  map->mutablePropertyMap().clear();
}

// A host dictionary of `maps` maps of `entries` entries each ("k0": 0, ...) and a list of `entries`
// numbers inside a list of one.
fnd::Value NestedHostObject(int maps, int entries) {
  fnd::Dictionary outer;
  for (int m = 0; m < maps; ++m) {
    fnd::Dictionary inner;
    for (int i = 0; i < entries; ++i) {
      inner.set(fnd::Value("k" + std::to_string(i)), fnd::Value(static_cast<int64_t>(i)));
    }
    outer.set(fnd::Value("m" + std::to_string(m)), fnd::Value(std::move(inner)));
  }
  fnd::Array numbers;
  for (int i = 0; i < entries; ++i) numbers.emplace_back(static_cast<int64_t>(i));
  // The list nested in a list adds one outer entry and a second level for its 1,000 numbers.
  outer.set(fnd::Value("list"), fnd::Value(fnd::Array{fnd::Value(std::move(numbers))}));
  return fnd::Value(std::move(outer));
}

// Conversions between values and host objects, either way, charge every entry at every depth as
// it is made, stop at the limit where the count reaches it, and stop once the values made pass
// the event's memory allowance.
TEST(RuntimeEntityConverterTest, ConversionsAreChargedPerEntryAtEveryDepth) {
  APMPRuntime runtime;
  APMPMemoryAccount::Activation activation(runtime.memoryAccount());
  APMPScopeRef scope = runtime.getRunScope();
  const fnd::Value object = NestedHostObject(3, 1000);
  // 4 outer entries, 3,000 of the maps, the outer list's one element and the inner one's 1,000.
  const int64_t entries = 4 + 3000 + 1 + 1000;
  runtime.resetInstructionCount();
  APMPError error;
  APMPValueRef value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, &error);
  ASSERT_FALSE(error);
  const int32_t toValue = runtime.getInstructionCount();
  // At least, not equal: the code units of keys and texts are charged on top of the entries.
  EXPECT_GE(toValue, entries * APMPInstructionsPerConvertedEntry);

  runtime.resetInstructionCount();
  std::optional<fnd::Value> back =
      APMPRuntimeEntityConverter::objectFromRuntimeValue(value, scope, &error);
  ASSERT_FALSE(error);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->dictionary());
  EXPECT_EQ(back->dictionary()->size(), 4u);
  // The way back charges the same entries, plus each value reached and each key's code units as
  // host text.
  EXPECT_GE(runtime.getInstructionCount(), entries * APMPInstructionsPerConvertedEntry);
  // Without a scope, the runtime active on the thread is charged.
  runtime.resetInstructionCount();
  APMPRuntimeEntityConverter::objectFromRuntimeValue(value, &error);
  ASSERT_FALSE(error);
  EXPECT_GE(runtime.getInstructionCount(), entries * APMPInstructionsPerConvertedEntry);

  // Near the limit, either way: the conversion stops with code 18, the count at the limit.
  for (const bool toHost : {false, true}) {
    SCOPED_TRACE(toHost ? "to the host" : "from the host");
    runtime.resetInstructionCount();
    // Starting half a conversion's cost below the limit makes the charges reach it partway
    // through. The count is expected to end exactly at the limit, not past it.
    scope->instructionCounterScope()->setInstructionCount(APMPInstructionCountHardLimit -
                                                          toValue / 2);
    APMPError limited;
    if (toHost) {
      APMPRuntimeEntityConverter::objectFromRuntimeValue(value, scope, &limited);
    } else {
      APMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, &limited);
    }
    EXPECT_TRUE(APMPErrorHasCode(limited, APMPErrorCodeInstructionLimit));
    EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
  }

  // An allowance that a tenth of the values fills: the conversion stops soon after it is passed.
  value = nullptr;
  back.reset();
  runtime.collectGarbage();
  runtime.resetInstructionCount();
  APMPMemoryAccount& account = *runtime.memoryAccount();
  // 64 KiB, against 20,000 strings of 40 code units each plus their keys.
  const int64_t allowance = 64 << 10;
  account.startBudget(allowance);
  const int64_t before = account.liveBytes();
  fnd::Dictionary texts;
  for (int i = 0; i < 20000; ++i) {
    texts.set(fnd::Value("t" + std::to_string(i)), fnd::Value(std::string(40, 'x')));
  }
  APMPError overrun;
  EXPECT_TRUE(
      APMPRuntimeEntityConverter::runtimeValueFromNSObject(fnd::Value(texts), scope, &overrun)
          ->isUndefined());
  // Passing the memory allowance puts the count at the limit, so the failure shows as the
  // instruction limit rather than a separate memory code.
  EXPECT_TRUE(APMPErrorHasCode(overrun, APMPErrorCodeInstructionLimit));
  // The peak stays under twice the allowance, so the conversion stopped soon after passing it and
  // did not convert every text first.
  EXPECT_LT(account.peakBytes() - before, 2 * allowance);
}

}  // namespace
