#include "analytics/script/work_meter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"

namespace {

// The instructions `program` costs beyond `plain`, each counted on its own in `runtime`.
int32_t ExtraInstructions(APMPRuntime& runtime, const std::string& program,
                          const std::string& plain) {
  runtime.resetInstructionCount();
  script_test::Run(runtime, program);
  const int32_t charged = runtime.getInstructionCount();
  runtime.resetInstructionCount();
  script_test::Run(runtime, plain);
  return charged - runtime.getInstructionCount();
}

TEST(WorkMeterTest, ChargesAddToTheRuntimesInstructionCount) {
  APMPRuntime runtime;
  runtime.resetInstructionCount();
  APMPScopeRef scope = runtime.getRunScope();
  APMPError error;
  EXPECT_TRUE(APMPChargeInstructions(scope, 10, &error));
  EXPECT_TRUE(APMPChargeInstructions(scope, 0, &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(runtime.getInstructionCount(), 10);

  // A meter charges one instruction per full batch of units and carries the rest over.
  APMPWorkMeter meter(scope, 4);
  EXPECT_TRUE(meter.add(3, &error));
  EXPECT_EQ(runtime.getInstructionCount(), 10);
  EXPECT_TRUE(meter.add(6, &error));  // 9 units: two batches, one unit left
  EXPECT_EQ(runtime.getInstructionCount(), 12);
  EXPECT_TRUE(meter.add(3, &error));
  EXPECT_EQ(runtime.getInstructionCount(), 13);
  EXPECT_TRUE(APMPChargeWork(scope, 7, 4, &error));  // One charge on its own drops the rest.
  EXPECT_EQ(runtime.getInstructionCount(), 14);
  EXPECT_FALSE(error);
}

TEST(WorkMeterTest, ValuesMadeByOneEvaluationAreChargedBeyondIt) {
  // Each program against one that makes the same evaluations without making the values.
  struct Case {
    const char* what;
    std::string program;
    std::string plain;
    int32_t extra;  // Instructions the program costs beyond the plain one.
  };
  const Case cases[] = {
      {"a closure", R"((Fn "f" (CreateArray) 1))", R"((CreateArray (CreateArray)))",
       APMPInstructionsPerNewFunction},
      {"a defined function", R"((DefineFunction "f" (CreateArray) 1))",
       R"((CreateArray (CreateArray)))", APMPInstructionsPerNewFunction},
      // Four new parts (a, b, c and the first empty one): the later empty parts share its value.
      {"split parts", R"((Apply "a,b,,c,," "split" (CreateArray ",")))",
       R"((Apply "a,b,,c,," "indexOf" (CreateArray ",")))", 4 * APMPInstructionsPerNewString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMPRuntime runtime;
    EXPECT_EQ(ExtraInstructions(runtime, c.program, c.plain), c.extra);
  }
}

// The instructions of `step` in a runtime where `setup` ran first (uncounted).
int32_t InstructionsOf(const std::string& setup, const std::string& step) {
  APMPRuntime runtime;
  EXPECT_EQ(script_test::Run(runtime, setup + " 0"), "0");
  runtime.resetInstructionCount();
  script_test::Run(runtime, step);
  return runtime.getInstructionCount();
}

TEST(WorkMeterTest, LoopsWithoutABodyPayForEachItemPastTheFreeOnes) {
  // 256 items cost a sixteenth of an instruction each; every item after them costs
  // APMPInstructionsPerEmptyIteration, over a text's units and over its indexes alike.
  for (const char* loop : {"ForOf", "ForIn"}) {
    SCOPED_TRACE(loop);
    const std::string step = std::string("(") + loop + " \"c\" (Get \"s\") (Quote))";
    const int32_t free = InstructionsOf(script_test::Doubled("s", "x", 8), step);
    const int32_t charged = InstructionsOf(script_test::Doubled("s", "x", 10), step);
    EXPECT_EQ(charged - free, static_cast<int32_t>(768 * APMPInstructionsPerEmptyIteration));
    // A body's own evaluations bound the loop instead: no binding is charged.
    const std::string counted = std::string("(") + loop + " \"c\" (Get \"s\") (Quote 1))";
    EXPECT_EQ(InstructionsOf(script_test::Doubled("s", "x", 10), counted) -
                  InstructionsOf(script_test::Doubled("s", "x", 8), counted),
              768);
  }
}

TEST(WorkMeterTest, APatternOfManyGroupsPaysForEveryStartItTries) {
  // 100 groups and a unit that never matches: every start of the 1,024-unit text where the
  // pattern's 101 units still fit (924 of them) walks the groups' 303 slots of state.
  const std::string setup =
      script_test::Doubled("t", "a", 10) +
      " (Var \"q\") (Assign \"q\" \"\") (Var \"i\") (Assign \"i\" 0) (While "
      "(LessThan (Get \"i\") 100) (Assign \"i\" (Add (Get \"i\") 1)) false "
      "(Quote (Assign \"q\" (Add (Get \"q\") \"(a)\")))) (Assign \"q\" (Add "
      "(Get \"q\") \"b\")) (Apply \"b\" \"search\" (CreateArray (Get \"q\")))";
  const int32_t many =
      InstructionsOf(setup, "(Apply (Get \"t\") \"search\" (CreateArray (Get \"q\")))");
  EXPECT_GE(many, 303 * 900 / static_cast<int32_t>(APMPLargeRegexStateSlotsPerInstruction));
  // One group's state is cleared at every start for far less.
  const int32_t one =
      InstructionsOf(setup, "(Apply (Get \"t\") \"search\" (CreateArray \"(a)b\"))");
  EXPECT_LE(one, 6 * 1024 / static_cast<int32_t>(APMPRegexStateSlotsPerInstruction) + 64);
}

TEST(WorkMeterTest, EveryNewTextIsChargedItsCopyOrItsFreshPages) {
  // Each way of making a text from `t` against a call that reads the same operands without
  // making one: the new text costs the same whichever operation made it, by its length.
  struct Case {
    const char* what;
    const char* program;
    const char* plain;
  };
  const Case cases[] = {
      {"slice", R"((Apply (Get "t") "slice" (CreateArray 0)))",
       R"((Apply (Get "t") "charAt" (CreateArray 0)))"},
      {"substring", R"((Apply (Get "t") "substring" (CreateArray 0)))",
       R"((Apply (Get "t") "charAt" (CreateArray 0)))"},
      {"toString", R"((Apply (Get "t") "toString" (CreateArray)))",
       R"((Apply (Get "t") "charAt" (CreateArray)))"},
      {"trim", R"((Apply (Get "t") "trim" (CreateArray)))",
       R"((Apply (Get "t") "charAt" (CreateArray)))"},
      {"concat", R"((Apply (Get "t") "concat" (CreateArray "")))",
       R"((Apply (Get "t") "charAt" (CreateArray "")))"},
      {"split without a separator", R"((Apply (Get "t") "split" (CreateArray)))",
       R"((Apply (Get "t") "charAt" (CreateArray)))"},
      {"replace that finds nothing", R"((Apply (Get "t") "replace" (CreateArray "y" "z")))",
       R"((Apply (Get "t") "indexOf" (CreateArray "y" "z")))"},
      {"concatenation", R"((Add (Get "t") ""))", R"((IdentityEquals "" (Get "t")))"},
  };
  // Lengths: a short text (its copy only), one that lands in small pages, one that is mostly
  // huge pages.
  const struct {
    int doublings;
    int32_t charge;
  } lengths[] = {
      {8, 1},
      {17, (1 << 17) / static_cast<int32_t>(APMPSmallPageUnitsPerInstruction)},
      {22, (1 << 22) / static_cast<int32_t>(APMPFreshPageUnitsPerInstruction)},
  };
  for (const auto& length : lengths) {
    APMPRuntime runtime;
    script_test::Run(runtime, script_test::Doubled("t", "x", length.doublings));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of 2^" + std::to_string(length.doublings) + " units");
      EXPECT_EQ(ExtraInstructions(runtime, c.program, c.plain), length.charge);
    }
  }
}

TEST(WorkMeterTest, NativeArrayWorkIsChargedAsItWasWhateverPathDoesIt) {
  // Each step runs after the same setup, against a plain step of the same evaluations.
  // `a` holds 512 texts of 256 units ("x" each), `t` is one of them and `u` another text of the
  // same length.
  const std::string setup =
      script_test::Doubled("t", "x", 8) + " " + script_test::Doubled("u", "y", 8) +
      R"( (Var "a") (Assign "a" (CreateArray)) (Var "k") (Assign "k" 0) (While (LessThan (Get "k")
      512) (Assign "k" (Add (Get "k") 1)) false (Quote (Apply (Get "a") "push" (CreateArray
      (Get "t"))))) (Var "g") (Assign "g" (CreateArray)))";
  struct Case {
    const char* what;
    std::string step;
    std::string plain;
    int32_t extra;  // Instructions the step costs beyond the plain one.
  };
  const auto search = [](const char* method, const char* value) {
    return std::string(R"((Apply (Get "a") ")") + method + R"(" (CreateArray )" + value + "))";
  };
  const Case cases[] = {
      // A text search: the units of every text of its length, and each long text compared
      // before the match.
      {"indexOf, not found", search("indexOf", R"((Get "u"))"), search("indexOf", R"((Get "k"))"),
       512 + 512},
      {"indexOf, found first", search("indexOf", R"((Get "t"))"), search("indexOf", R"((Get "k"))"),
       512 + 1},
      {"lastIndexOf, found first", search("lastIndexOf", R"((Get "t"))"),
       search("lastIndexOf", R"((Get "k"))"), 512 + 1},
      {"lastIndexOf from the middle", search("lastIndexOf", R"((Get "u") 255)"),
       search("lastIndexOf", R"((Get "k") 255)"), 256 + 256},
      // A list grown to a length or an index: one instruction for every 4 slots filled, and past
      // 8,192 elements one more for every 2 (the fresh pages they fill).
      {"length 8192", R"((SetProperty (Get "g") "length" 8192))",
       R"((SetProperty (Get "g") "length" 0))", 8192 / 4},
      {"length 8194", R"((SetProperty (Get "g") "length" 8194))",
       R"((SetProperty (Get "g") "length" 0))", 8194 / 4 + 8194 / 2},
      {"index 8193", R"((SetProperty (Get "g") 8193 1))", R"((SetProperty (Get "g") 0 1))",
       8194 / 4 + 8194 / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InstructionsOf(setup, c.step) - InstructionsOf(setup, c.plain), c.extra);
  }
}

TEST(WorkMeterTest, ChargingPastTheLimitFailsAndStopsAtTheLimit) {
  APMPRuntime runtime;
  runtime.resetInstructionCount();
  APMPScopeRef scope = runtime.getRunScope();
  APMPError error;
  EXPECT_TRUE(APMPChargeInstructions(scope, APMPInstructionCountHardLimit - 1, &error));
  EXPECT_FALSE(APMPChargeInstructions(scope, 2, &error));
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeInstructionLimit));
  EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);

  // The next evaluation fails too, as after any instruction that reached the limit.
  APMPError next;
  APMPIncrementInstructionCounter(scope, &next);
  EXPECT_TRUE(APMPErrorHasCode(next, APMPErrorCodeInstructionLimit));

  // A charge larger than the whole limit cannot wrap around.
  APMPRuntime other;
  APMPError huge;
  APMPWorkMeter meter(other.getRunScope(), 1);
  EXPECT_FALSE(meter.add(static_cast<size_t>(-1), &huge));
  EXPECT_TRUE(APMPErrorHasCode(huge, APMPErrorCodeInstructionLimit));
}

TEST(WorkMeterTest, OutsideARuntimeTheCounterVariableIsCharged) {
  APMPScopeRef root = APMPScope::create();
  APMPScopeRef child = root->createChildScope();
  const std::u16string name(APMPInstructionCounterVariableName);
  root->addValue(APMPNumberValue::numberWithDouble(5), name);
  APMPError error;
  EXPECT_TRUE(APMPChargeInstructions(child, 3, &error));
  EXPECT_EQ(root->valueForName(name)->doubleValueOrError(&error), 8);
  EXPECT_FALSE(child->contents().hasName(name));
}

}  // namespace

namespace {

TEST(WorkMeterTest, ATextConvertedToANumberPaysForItsCopyAndItsNumber) {
  // Every unit is copied for the operator (APMPCodeUnitsPerInstruction); the conversion reads the
  // number without the blanks around it (APMPHostUnitsPerInstruction), which are trimmed within
  // the operator's evaluation.
  const std::string blanks = script_test::Doubled("b", " ", 16);
  struct Case {
    const char* what;
    std::string setup;  // Leaves the text in "t".
    size_t copied;
    size_t converted;
  };
  const Case cases[] = {
      {"digits", script_test::Doubled("t", "1", 17), size_t{1} << 17, size_t{1} << 17},
      {"a number padded with blanks",
       blanks + R"( (Var "t") (Assign "t" (Add (Add (Get "b") "7") (Get "b"))))",
       (size_t{1} << 17) + 1, 0},
      {"digits padded with blanks",
       blanks + " " + script_test::Doubled("d", "1", 10) +
           R"( (Var "t") (Assign "t" (Add (Add (Get "b") (Get "d")) (Get "b"))))",
       (size_t{1} << 17) + 1024, 1024},
      {"blanks only", blanks + R"( (Var "t") (Assign "t" (Add (Get "b") (Get "b"))))",
       size_t{1} << 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string setup = c.setup + R"( (Var "short") (Assign "short" "7"))";
    const int32_t extra = InstructionsOf(setup, R"((Multiply (Get "t") 1))") -
                          InstructionsOf(setup, R"((Multiply (Get "short") 1))");
    EXPECT_EQ(extra, static_cast<int32_t>(c.copied / APMPCodeUnitsPerInstruction +
                                          c.converted / APMPHostUnitsPerInstruction));
  }
}

}  // namespace

namespace {

TEST(WorkMeterTest, ProgramsWithLongOperandsCountWhatTheyAlwaysCounted) {
  // Programs that reach native work with operands of at least APMPFreeUnits units and finish
  // well within the budget. Their counts are what users' programs were written against: a program
  // near its limit must keep finishing, so each count is written out here as measured once, and
  // work that stopping must bound beyond them is bounded by the event's CPU time instead.
  const std::string blanks = script_test::Doubled("b", " ", 9);            // 512 spaces
  const std::string wide = script_test::Doubled("w", "\xE3\x80\x80", 11);  // 2048 U+3000
  const std::string composed = script_test::Doubled("n", "\xC3\xA9", 12);  // 4096 U+00E9
  const std::string needle = script_test::Doubled("q", "\xC3\xA9", 7);     // 128 of them
  const std::string name = script_test::Doubled("s", "x", 12);             // 4096 units
  const std::string longNames =
      name + " (Var \"m\") (Assign \"m\" (CreateObject)) " +
      script_test::CountedLoop("k", 8, "(SetProperty (Get \"m\") (Add (Get \"k\") (Get \"s\")) 1)");
  const std::string arrayNames =
      name + " (Var \"a\") (Assign \"a\" (CreateArray 1 2 3)) " +
      script_test::CountedLoop("k", 8, "(SetProperty (Get \"a\") (Add (Get \"k\") (Get \"s\")) 1)");
  const std::string functionNames =
      name + " (Var \"f\") (Assign \"f\" (Fn \"f\" (CreateArray) (Return 1))) " +
      script_test::CountedLoop("k", 8, "(SetProperty (Get \"f\") (Add (Get \"k\") (Get \"s\")) 1)");
  // 32 texts u, then t, then 31 texts u: each a long text of its own.
  const std::string texts =
      name + " (Var \"t\") (Assign \"t\" (Add (Get \"s\") \"t\")) (Var \"u\") (Assign \"u\" (Add " +
      "(Get \"s\") \"u\")) (Var \"a\") (Assign \"a\" (CreateArray)) " +
      script_test::CountedLoop("i", 32, "(Apply (Get \"a\") \"push\" (CreateArray (Get \"u\")))") +
      " (Apply (Get \"a\") \"push\" (CreateArray (Get \"t\"))) " +
      script_test::CountedLoop("j", 31, "(Apply (Get \"a\") \"push\" (CreateArray (Get \"u\")))");
  const std::string refs =
      composed + " (Var \"r\") (Assign \"r\" (CreateArray)) " +
      script_test::CountedLoop(
          "k", 8, "(Apply (Get \"r\") \"push\" (CreateArray (Add (Get \"n\") (Get \"k\"))))");
  const std::string padded = blanks + " (Var \"t\") (Assign \"t\" (Add (Add (Get \"b\") ";
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int32_t instructions;
  };
  const Case cases[] = {
      // Texts read as numbers: the blanks around a number are trimmed, not converted.
      {"a number padded with blanks", padded + "\"7\") (Get \"b\")))", "(Multiply (Get \"t\") 1)",
       8},
      {"255 digits padded with blanks",
       script_test::Doubled("d", "1", 8) + " (Assign \"d\" (Apply (Get \"d\") \"slice\" " +
           "(CreateArray 1))) " + padded + "(Get \"d\")) (Get \"b\")))",
       "(Multiply (Get \"t\") 1)", 8},
      {"NaN padded with blanks", padded + "\"NaN\") (Get \"b\")))", "(Multiply (Get \"t\") 1)", 8},
      {"blanks only", blanks, "(Multiply (Get \"b\") 1)", 6},
      {"a number padded with ideographic blanks",
       wide + " (Var \"t\") (Assign \"t\" (Add (Add (Get \"w\") \"-2.5\") (Get \"w\")))",
       "(Equals (Get \"t\") -2.5)", 20},
      {"a padded number in an array", padded + "\"7\") (Get \"b\")))",
       "(Multiply (CreateArray (Get \"t\")) 1)", 73},
      // For-in copies the names of a map, an array and a function.
      {"for-in over a map's long names", longNames, "(ForIn \"p\" (Get \"m\") (Quote))", 5},
      {"for-in with a body over a map's long names", longNames,
       "(ForIn \"p\" (Get \"m\") (Quote (Get \"p\")))", 21},
      {"for-in over an array's long names", arrayNames, "(ForIn \"p\" (Get \"a\") (Quote))", 5},
      {"for-in over a function's long names", functionNames, "(ForIn \"p\" (Get \"f\") (Quote))",
       5},
      // Searches of a long needle in text that is not in NFD.
      {"indexOf of a long composed needle", composed + " " + needle,
       "(Apply (Get \"n\") \"indexOf\" (CreateArray (Get \"q\")))", 4168},
      {"lastIndexOf of a long composed needle", composed + " " + needle,
       "(Apply (Get \"n\") \"lastIndexOf\" (CreateArray (Get \"q\")))", 4168},
      {"indexOf of a long composed needle not found", composed + " " + needle,
       "(Apply (Get \"n\") \"indexOf\" (CreateArray (Add \"x\" (Get \"q\"))))", 4170},
      {"replace of a long composed needle", composed + " " + needle,
       "(Apply (Get \"n\") \"replace\" (CreateArray (Get \"q\") \"z\"))", 4185},
      {"split at a long composed needle", composed + " " + needle,
       "(Apply (Get \"n\") \"split\" (CreateArray (Get \"q\")))", 4178},
      // Blanks beyond ASCII trimmed.
      {"trim of ideographic blanks",
       wide + " (Var \"t\") (Assign \"t\" (Add (Add (Get \"w\") \"x\") (Get \"w\")))",
       "(Apply (Get \"t\") \"trim\" (CreateArray))", 21},
      {"trim of ideographic blanks only", wide, "(Apply (Get \"w\") \"trim\" (CreateArray))", 13},
      // Long texts beyond ASCII sorted by their NFD: each key read, and brought into NFD through
      // the Unicode tables (APMPNormalizedUnitsPerInstruction), charged before it is.
      {"sort of long composed texts", refs, "(Apply (Get \"r\") \"sort\" (CreateArray))",
       520 + 8 * (1 << 12) / static_cast<int32_t>(APMPNormalizedUnitsPerInstruction)},
      // Long texts compared, searched as names or copied into a map.
      {"indexOf of a long text in an array", texts,
       "(Apply (Get \"a\") \"indexOf\" (CreateArray (Get \"t\")))", 1564},
      {"lastIndexOf of a long text in an array", texts,
       "(Apply (Get \"a\") \"lastIndexOf\" (CreateArray (Get \"t\") 40))", 812},
      {"strict equality of long texts", texts, "(IdentityEquals (Get \"t\") (Get \"u\"))", 21},
      {"a map read with a long name", longNames,
       "(GetProperty (Get \"m\") (Add \"3\" (Get \"s\")))", 55},
      {"a map written with a new long name", longNames,
       "(SetProperty (Get \"m\") (Add \"x\" (Get \"s\")) 1)", 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InstructionsOf(c.setup, c.step), c.instructions);
  }
}

// Every long copy into a new text or list is made a piece at a time, with the event's stop point
// checked between pieces: once the event's CPU time has reached its stop point (found by the
// thread's own clock, the watcher held), a copy of the longest text or list stops before it has
// written more than a piece and fails with code 18 (the fresh pages of a whole copy cost far more
// than the margin before the backstop on a busy machine). Outside an event it copies all.
TEST(WorkMeterTest, ALongCopyStopsAtTheStopPointWithinAPiece) {
  const std::u16string longest(APMPMaximumStringLength, u'x');
  const std::u16string accented(size_t{1} << 22, u'\u00E9');
  const APMPValueList many(APMPMaximumArrayLength, APMPUndefined());
  struct Case {
    const char* what;
    size_t whole;  // What the copy writes when it is not stopped.
    // Makes the copy: what it wrote, and the error when it tells one.
    std::function<size_t(APMPError*)> copy;
  };
  const Case cases[] = {
      {"a text appended", longest.size(),
       [&](APMPError* error) {
         std::u16string text = APMPNewTextBuffer(longest.size());
         (void)APMPAppendText(text, longest, error);
         return text.size();
       }},
      {"a text copied", longest.size(),
       [&](APMPError* error) {
         std::optional<std::u16string> copy = APMPCopyText(longest, error);
         return copy ? copy->size() : 0;
       }},
      {"an ASCII text upper-cased", longest.size(),
       [&](APMPError*) { return fnd::ToUpper(longest).size(); }},
      {"a text beyond ASCII upper-cased", accented.size(),
       [&](APMPError*) { return fnd::ToUpper(accented).size(); }},
      {"a list appended", many.size(),
       [&](APMPError* error) {
         APMPValueList list;
         (void)APMPAppendElements(list, many, 0, many.size(), error);
         return list.size();
       }},
      {"a list grown", many.size(),
       [&](APMPError* error) {
         APMPValueList list;
         (void)APMPGrowElements(list, many.size(), APMPUndefined(), error);
         return list.size();
       }},
  };
  const size_t piece =
      std::max(fnd::kUnitsCopiedBetweenStopChecks, APMPElementsCopiedBetweenStopChecks);
  const int64_t stop = script_test::EventCpuStop();
  auto account = std::make_shared<APMPMemoryAccount>();
  const APMPCpuBudget& budget = account->cpuBudget();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMPError error;
    EXPECT_EQ(c.copy(&error), c.whole);
    EXPECT_FALSE(error);

    const APMPCpuWatcherHold late;
    account->startBudget(APMPMaximumEventMemory);
    const APMPMemoryAccount::Activation active(account);
    while (budget.usedNanos() < stop) {
    }
    ASSERT_FALSE(APMPCpuBudgetSpent());
    EXPECT_LE(c.copy(&error), piece);
    EXPECT_TRUE(APMPCpuBudgetSpent());
    EXPECT_FALSE(budget.within());
    // The runtime's primitives fail with the limit's code; the foundation's case mapping answers
    // a text that its caller must not use (it checks the flag).
    const bool foundation = std::string(c.what).find("upper-cased") != std::string::npos;
    EXPECT_EQ(APMPErrorHasCode(error, APMPErrorCodeInstructionLimit), !foundation);
  }
}

}  // namespace
