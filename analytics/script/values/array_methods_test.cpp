#include "analytics/script/values/array_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/cpu_budget.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/method_test_support.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

using script_test::Holey;

// A call: receiver program, method, argument forms, and the outcome "result | receiver after".
struct Case {
  std::string receiver;
  const char* method;
  std::string arguments;
  const char* expected;
};

// Callbacks, declared in every test runtime. "log" records the arguments of every call of the
// recording callbacks (without the receiver).
constexpr const char* kCallbacks = R"(
  (Var "log") (Assign "log" (CreateArray))
  (DefineFunction "record" (Quote "a" "b" "c")
    (SetProperty (Get "log") (GetProperty (Get "log") "length") (CreateArray (Get "a") (Get "b"))))
  (DefineFunction "double" (Quote "x") (@record (Get "x") (Get "x")) (Return (Multiply (Get "x") 2)))
  (DefineFunction "isOdd" (Quote "x") (@record (Get "x") (Get "x")) (Return (Modulus (Get "x") 2)))
  (DefineFunction "sum" (Quote "acc" "x" "i" "arr")
    (@record (Get "acc") (Get "x")) (Return (Add (Get "acc") (Get "x"))))
  (DefineFunction "descending" (Quote "a" "b") (Return (Subtract (Get "b") (Get "a"))))
  (DefineFunction "broken" (Quote "a" "b") (Return (Break)))
  (DefineFunction "fails" (Quote "x") (Return (Subtract (Quote (Break)) 1)))
)";

class ArrayMethodsTest : public ::testing::Test {
 protected:
  // What these tests check (results, errors and instruction counts) is the charges', never the
  // CPU backstop's: a busy machine that makes fresh pages slower than the process's timing of the
  // plain loop says must not end a case first.
  const APMPCpuBackstopWidening widened_{script_test::kWidenedBackstop};

  // Runs each case in a fresh runtime; when `log` is given, also checks the recorded calls.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      APMPRuntime runtime;
      script_test::Evaluate(runtime, kCallbacks);
      EXPECT_EQ(script_test::CallMethod(runtime, c.receiver, c.method, c.arguments, true),
                c.expected)
          << c.receiver << "." << c.method << "(" << c.arguments << ")";
    }
  }

  // The calls recorded by the callbacks during one method call.
  std::string Log(const std::string& receiver, const char* method, const std::string& arguments) {
    APMPRuntime runtime;
    script_test::Evaluate(runtime, kCallbacks);
    script_test::CallMethod(runtime, receiver, method, arguments);
    return script_test::Show(script_test::Evaluate(runtime, R"((Get "log"))"));
  }
};

const std::string k123 = "(CreateArray 1 2 3)";

TEST_F(ArrayMethodsTest, CallbackWalksSkipHolesAndTakeTheLengthOnce) {
  Check({
      {k123, "map", R"((Get "double"))", "[2,4,6] | [1,2,3]"},
      {Holey("1 _ 3"), "map", R"((Get "double"))", "[2,<hole>,6] | [1,<hole>,3]"},
      {Holey("1 2 _"), "map", R"((Get "double"))", "[2,4] | [1,2,<hole>]"},
      {k123, "filter", R"((Get "isOdd"))", "[1,3] | [1,2,3]"},
      {Holey("1 _ 3"), "forEach", R"((Get "record"))", "undefined | [1,<hole>,3]"},
      {k123, "every", R"((Get "isOdd"))", "false | [1,2,3]"},
      {"(CreateArray 1 3)", "every", R"((Get "isOdd"))", "true | [1,3]"},
      {"(CreateArray)", "every", R"((Get "isOdd"))", "true | []"},
      {k123, "some", R"((Get "isOdd"))", "true | [1,2,3]"},
      {"(CreateArray 2 4)", "some", R"((Get "isOdd"))", "false | [2,4]"},
      // Exactly one argument, which must be a function.
      {k123, "forEach", R"((Get "record") 1)", "error 9 | [1,2,3]"},
      {k123, "map", "", "error 9 | [1,2,3]"},
      {"(CreateArray 1)", "map", "5", "error 10 | [1]"},
      // An error in the callback stops the walk.
      {k123, "some", R"((Get "fails"))", "error 5 | [1,2,3]"},
  });
  EXPECT_EQ(Log(Holey("1 _ 3"), "map", R"((Get "double"))"), "[[1,1],[3,3]]");
  EXPECT_EQ(Log(Holey("1 _ 3"), "forEach", R"((Get "record"))"), "[[1,0],[3,2]]");
  // every and some stop at the first deciding result.
  EXPECT_EQ(Log(k123, "every", R"((Get "isOdd"))"), "[[1,1],[2,2]]");
  EXPECT_EQ(Log("(CreateArray 2 3 5)", "some", R"((Get "isOdd"))"), "[[2,2],[3,3]]");
}

TEST_F(ArrayMethodsTest, ElementsAddedOrRemovedByTheCallbackChangeNothingOutsideTheLength) {
  APMPRuntime runtime;
  script_test::Evaluate(runtime, kCallbacks);
  script_test::Evaluate(runtime, R"((Var "a") (Assign "a" (CreateArray 1 2 3))
      (DefineFunction "grow" (Quote "x" "i" "arr") (@record (Get "x") (Get "i"))
        (SetProperty (Get "arr") (GetProperty (Get "arr") "length") 0)))");
  EXPECT_EQ(script_test::CallMethod(runtime, R"((Get "a"))", "forEach", R"((Get "grow"))"),
            "undefined");
  EXPECT_EQ(script_test::Show(script_test::Evaluate(runtime, R"((Get "log"))")),
            "[[1,0],[2,1],[3,2]]");
  EXPECT_EQ(script_test::Show(script_test::Evaluate(runtime, R"((Get "a"))")), "[1,2,3,0,0,0]");
  // Shortening the array during the walk skips the indexes beyond the new length.
  script_test::Evaluate(runtime, R"((Assign "log" (CreateArray)) (Assign "a" (CreateArray 1 2 3))
      (DefineFunction "shrink" (Quote "x" "i" "arr") (@record (Get "x") (Get "i"))
        (SetProperty (Get "arr") "length" 1)))");
  EXPECT_EQ(script_test::CallMethod(runtime, R"((Get "a"))", "map", R"((Get "shrink"))", true),
            "[1] | [1]");
  EXPECT_EQ(script_test::Show(script_test::Evaluate(runtime, R"((Get "log"))")), "[[1,0]]");
}

TEST_F(ArrayMethodsTest, ReduceWalksPresentElementsWithAnAccumulator) {
  Check({
      {k123, "reduce", R"((Get "sum"))", "6 | [1,2,3]"},
      {k123, "reduce", R"((Get "sum") "")", "'123' | [1,2,3]"},
      {k123, "reduceRight", R"((Get "sum") "")", "'321' | [1,2,3]"},
      {"(CreateArray)", "reduce", R"((Get "sum"))", "error 8 | []"},
      {Holey("_ _"), "reduceRight", R"((Get "sum"))", "error 8 | [<hole>,<hole>]"},
      {"(CreateArray)", "reduce", R"((Get "sum") 0)", "0 | []"},
      {Holey("_ 5"), "reduce", R"((Get "sum"))", "5 | [<hole>,5]"},
      {k123, "reduce", "", "error 9 | [1,2,3]"},
      {k123, "reduce", R"((Get "sum") 0 1)", "error 9 | [1,2,3]"},
      {k123, "reduce", "1", "error 10 | [1,2,3]"},
      {k123, "reduce", R"((Get "sum") (Break))", "error 10 | [1,2,3]"},
  });
  // reduceRight calls f(3, 2, 1, arr) and then f(5, 1, 0, arr).
  EXPECT_EQ(Log(k123, "reduceRight", R"((Get "sum"))"), "[[3,2],[5,1]]");
  EXPECT_EQ(Log(Holey("_ 5"), "reduce", R"((Get "sum"))"), "[]");
}

TEST_F(ArrayMethodsTest, SearchesUseStrictEquality) {
  Check({
      {"(CreateArray nan)", "indexOf", "nan", "-1 | [NaN]"},
      {R"((CreateArray 1 "1"))", "indexOf", R"("1")", "1 | [1,'1']"},
      {"(CreateArray 1 2 1)", "lastIndexOf", "1", "2 | [1,2,1]"},
      {"(CreateArray 1 2 1)", "lastIndexOf", "1 -2", "0 | [1,2,1]"},
      {"(CreateArray 1 2 1)", "indexOf", "1 1", "2 | [1,2,1]"},
      {"(CreateArray 1 2 1)", "indexOf", "1 -1", "2 | [1,2,1]"},
      {"(CreateArray 1 2 1)", "indexOf", "1 -inf", "0 | [1,2,1]"},
      {"(CreateArray 1)", "indexOf", "1 5", "-1 | [1]"},
      {"(CreateArray 1 2)", "lastIndexOf", "2 nan", "1 | [1,2]"},
      {"(CreateArray 1 2)", "lastIndexOf", "2 -5", "-1 | [1,2]"},
      {"(CreateArray 1 2)", "lastIndexOf", "2 inf", "1 | [1,2]"},
      {"(CreateArray)", "lastIndexOf", "1", "-1 | []"},
      // Without arguments the search value is undefined; holes never match it.
      {Holey("_ (Undefined)"), "indexOf", "", "1 | [<hole>,undefined]"},
      {Holey("(Undefined) _"), "lastIndexOf", "", "0 | [undefined,<hole>]"},
      {k123, "indexOf", "1 2 3", "error 9 | [1,2,3]"},
      {k123, "indexOf", "1 (Break)", "error 4 | [1,2,3]"},
  });
}

// Texts are searched apart from other values: every duplicate placed so that the first and the
// last match differ inside each range, and a forward search that reads backwards (or a backward
// one that reads forwards, or either one that keeps going past its match) answers another index.
TEST_F(ArrayMethodsTest, TextSearchesFindTheNearestDuplicateInTheirDirection) {
  const std::string xabab = R"((CreateArray "x" "a" "b" "a" "b"))";
  const std::string shown = "['x','a','b','a','b']";
  const std::string mixed = R"((CreateArray "1" 1 "1" 1 "11"))";
  const std::string mixedShown = "['1',1,'1',1,'11']";
  // Texts from the length where comparing them is charged, differing only in their last unit.
  const std::string longA = std::string(APMPFreeUnits + 3, 'q') + "A";
  const std::string longB = std::string(APMPFreeUnits + 3, 'q') + "B";
  const std::string longs =
      "(CreateArray \"" + longA + "\" \"" + longB + "\" \"" + longA + "\" \"" + longB + "\")";
  struct Row {
    std::string receiver;
    const char* method;
    std::string arguments;
    std::string expected;
  } rows[] = {
      {xabab, "indexOf", R"("a")", "1 | " + shown},
      {xabab, "indexOf", R"("b")", "2 | " + shown},
      {xabab, "indexOf", R"("a" 1)", "1 | " + shown},
      {xabab, "indexOf", R"("a" 2)", "3 | " + shown},
      {xabab, "indexOf", R"("a" -2)", "3 | " + shown},
      {xabab, "indexOf", R"("a" -4)", "1 | " + shown},
      {xabab, "indexOf", R"("a" -inf)", "1 | " + shown},
      {xabab, "indexOf", R"("a" 4)", "-1 | " + shown},
      {xabab, "indexOf", R"("a" nan)", "1 | " + shown},
      {xabab, "indexOf", R"("c")", "-1 | " + shown},
      {xabab, "lastIndexOf", R"("a")", "3 | " + shown},
      {xabab, "lastIndexOf", R"("b")", "4 | " + shown},
      {xabab, "lastIndexOf", R"("a" 3)", "3 | " + shown},
      {xabab, "lastIndexOf", R"("a" 2)", "1 | " + shown},
      {xabab, "lastIndexOf", R"("b" 3)", "2 | " + shown},
      {xabab, "lastIndexOf", R"("a" -2)", "3 | " + shown},
      {xabab, "lastIndexOf", R"("a" -3)", "1 | " + shown},
      {xabab, "lastIndexOf", R"("a" 0)", "-1 | " + shown},
      {xabab, "lastIndexOf", R"("a" nan)", "3 | " + shown},
      {xabab, "lastIndexOf", R"("a" inf)", "3 | " + shown},
      {xabab, "lastIndexOf", R"("a" -inf)", "-1 | " + shown},
      {xabab, "lastIndexOf", R"("x")", "0 | " + shown},
      {xabab, "lastIndexOf", R"("c")", "-1 | " + shown},
      // A text never equals the number it spells, nor a longer text that starts with it.
      {mixed, "indexOf", R"("1" 1)", "2 | " + mixedShown},
      {mixed, "lastIndexOf", R"("1")", "2 | " + mixedShown},
      {mixed, "lastIndexOf", "1", "3 | " + mixedShown},
      {mixed, "lastIndexOf", R"("11")", "4 | " + mixedShown},
      // Texts of the same length, and the empty text.
      {R"((CreateArray "ab" "ba" "ab" "ba"))", "lastIndexOf", R"("ab")",
       "2 | ['ab','ba','ab','ba']"},
      {R"((CreateArray "ab" "ba" "ab" "ba"))", "indexOf", R"("ba")", "1 | ['ab','ba','ab','ba']"},
      {R"((CreateArray "" "a" ""))", "indexOf", R"("" 1)", "2 | ['','a','']"},
      {R"((CreateArray "" "a" ""))", "lastIndexOf", R"("")", "2 | ['','a','']"},
      {R"((CreateArray "" "a" ""))", "lastIndexOf", R"("" 1)", "0 | ['','a','']"},
      // Holes between the duplicates.
      {Holey(R"(_ "a" _ "a" _)"), "indexOf", R"("a")", "1 | [<hole>,'a',<hole>,'a',<hole>]"},
      {Holey(R"(_ "a" _ "a" _)"), "lastIndexOf", R"("a")", "3 | [<hole>,'a',<hole>,'a',<hole>]"},
      {Holey(R"(_ "a" _ "a" _)"), "lastIndexOf", R"("a" 2)", "1 | [<hole>,'a',<hole>,'a',<hole>]"},
  };
  for (const Row& row : rows) {
    APMPRuntime runtime;
    const std::string outcome =
        script_test::CallMethod(runtime, row.receiver, row.method, row.arguments, true);
    EXPECT_EQ(outcome, row.expected) << row.method << "(" << row.arguments << ")";
  }
  // Long texts: only the result is checked (the receiver would be shown in full).
  const struct {
    const char* method;
    const std::string& search;
    const char* from;
    const char* expected;
  } longCases[] = {
      {"indexOf", longA, "", "0"},       {"indexOf", longB, "", "1"},
      {"indexOf", longA, "1", "2"},      {"lastIndexOf", longA, "", "2"},
      {"lastIndexOf", longB, "", "3"},   {"lastIndexOf", longB, "2", "1"},
      {"lastIndexOf", longA, "-3", "0"},
  };
  for (const auto& c : longCases) {
    APMPRuntime runtime;
    const std::string arguments = "\"" + c.search + "\" " + c.from;
    EXPECT_EQ(script_test::CallMethod(runtime, longs, c.method, arguments), c.expected)
        << c.method << "(" << c.search.back() << " " << c.from << ")";
  }
}

TEST_F(ArrayMethodsTest, JoinAndToString) {
  Check({
      {"(CreateArray 1 2)", "join", "", "'1,2' | [1,2]"},
      {"(CreateArray 1 2)", "join", "(Undefined)", "'12' | [1,2]"},
      {"(CreateArray 1 2)", "join", "(Null)", "'12' | [1,2]"},
      {"(CreateArray (Null) (Undefined) 1)", "join", R"("-")", "'--1' | [null,undefined,1]"},
      {Holey("1 _ 2"), "join", "0", "'1002' | [1,<hole>,2]"},
      {"(CreateArray)", "join", R"("-")", "'' | []"},
      {"(CreateArray 1 (CreateArray 2 3))", "toString", "", "'1,2,3' | [1,[2,3]]"},
      {"(CreateArray (Quote (Break)))", "join", "", "error 5 | [[<statement 4>]]"},
      {"(CreateArray 1)", "join", R"("a" "b")", "error 9 | [1]"},
      {"(CreateArray 1)", "toString", "1", "error 9 | [1]"},
  });
}

TEST_F(ArrayMethodsTest, PushPopShiftUnshiftReverse) {
  Check({
      {"(CreateArray 3)", "push", "1 2", "3 | [3,1,2]"},
      {"(CreateArray 3)", "push", "", "1 | [3]"},
      {"(CreateArray 3)", "unshift", "1 2", "3 | [1,2,3]"},
      {k123, "pop", "", "3 | [1,2]"},
      {k123, "shift", "", "1 | [2,3]"},
      {"(CreateArray)", "pop", "", "undefined | []"},
      {"(CreateArray)", "shift", "", "undefined | []"},
      {Holey("_ 1"), "shift", "", "undefined | [1]"},
      {Holey("1 _"), "pop", "", "undefined | [1]"},
      {Holey("1 _ 3 4"), "reverse", "", "[4,3,<hole>,1] | [4,3,<hole>,1]"},
      {k123, "pop", "1", "error 9 | [1,2,3]"},
      {k123, "reverse", "1", "error 9 | [1,2,3]"},
  });
}

TEST_F(ArrayMethodsTest, SliceSpliceAndConcat) {
  Check({
      {k123, "slice", "-2", "[2,3] | [1,2,3]"},
      {k123, "slice", "2 1", "[] | [1,2,3]"},
      {k123, "slice", "inf", "[] | [1,2,3]"},
      {k123, "slice", "", "[1,2,3] | [1,2,3]"},
      {k123, "slice", "nan -1", "[1,2] | [1,2,3]"},
      {k123, "slice", "-inf 1.9", "[1] | [1,2,3]"},
      {Holey("1 _ 3"), "slice", "1", "[<hole>,3] | [1,<hole>,3]"},
      {k123, "slice", "0 1 2", "error 9 | [1,2,3]"},
      {k123, "splice", "1", "[2,3] | [1]"},
      {k123, "splice", R"(-1 1 "a" "b")", "[3] | [1,2,'a','b']"},
      {k123, "splice", "inf", "[] | [1,2,3]"},
      {k123, "splice", "-inf 1", "[1] | [2,3]"},
      {k123, "splice", "", "[] | [1,2,3]"},
      {k123, "splice", "1 -5 9", "[] | [1,9,2,3]"},
      {k123, "splice", "1 inf", "[2,3] | [1]"},
      {Holey("1 _ 3"), "splice", "0 2", "[1,<hole>] | [3]"},
      {k123, "concat", R"(4 (CreateArray 5 (CreateArray 6)) "x")", "[1,2,3,4,5,[6],'x'] | [1,2,3]"},
      {Holey("1 _"), "concat", Holey("_ 2"), "[1,<hole>,<hole>,2] | [1,<hole>]"},
      {k123, "concat", "(Break)", "error 10 | [1,2,3]"},
  });
}

TEST_F(ArrayMethodsTest, SortPutsUndefinedAndHolesLast) {
  Check({
      {"(CreateArray 10 9 1)", "sort", "", "[1,10,9] | [1,10,9]"},
      {Holey("3 (Undefined) _ 1"), "sort", "", "[1,3,undefined,<hole>] | [1,3,undefined,<hole>]"},
      {"(CreateArray 10 9 1)", "sort", R"((Get "descending"))", "[10,9,1] | [10,9,1]"},
      {"(CreateArray 2 1)", "sort", "(Undefined)", "error 10 | [2,1]"},
      {"(CreateArray 2 1)", "sort", "1 2", "error 9 | [2,1]"},
      {"(CreateArray 5)", "sort", "7", "[5] | [5]"},
      {"(CreateArray)", "sort", "", "[] | []"},
      // A comparison that fails is reported after the sort has run to its end.
      {"(CreateArray 2 1)", "sort", R"((Get "broken"))", "error 4 | [2,1]"},
  });
}

TEST_F(ArrayMethodsTest, HasOwnPropertyAndUnknownNames) {
  Check({
      {"(CreateArray 1)", "hasOwnProperty", R"("length")", "true | [1]"},
      {Holey("_ 1"), "hasOwnProperty", "0", "false | [<hole>,1]"},
      {Holey("_ 1"), "hasOwnProperty", R"("1")", "true | [<hole>,1]"},
      {Holey("_ 1"), "hasOwnProperty", "2", "false | [<hole>,1]"},
      {"(CreateArray 1)", "hasOwnProperty", R"("x")", "false | [1]"},
      {"(CreateArray 1)", "hasOwnProperty", "", "error 9 | [1]"},
      {"(CreateArray 1)", "flat", "", "error 17 | [1]"},
  });
}

TEST_F(ArrayMethodsTest, AnArrayConcatenatedWithItselfKeepsItsElements) {
  // The receiver is also every argument: each copy reads it as it was, holes included.
  EXPECT_EQ(script_test::Run(R"((Var "a") (Assign "a" (CreateArray 1 "x"))
      (SetProperty (Get "a") 3 4)
      (CreateArray (Apply (Get "a") "concat" (CreateArray (Get "a") (Get "a"))) (Get "a")))"),
            "[[1,'x',<hole>,4,1,'x',<hole>,4,1,'x',<hole>,4],[1,'x',<hole>,4]]");
}

// The calls that go through Apply, where the array's own named properties come first.
TEST_F(ArrayMethodsTest, ApplyReachesTheMethodsAfterTheArraysOwnProperties) {
  EXPECT_EQ(script_test::Run(R"((Apply (CreateArray 1 2 3) "slice" (CreateArray -2)))"), "[2,3]");
  EXPECT_EQ(script_test::Run(R"((Var "a") (Assign "a" (CreateArray))
      (SetProperty (Get "a") "push" (Fn "mine" (Quote) (Return "own")))
      (CreateArray (Apply (Get "a") "push" (CreateArray 1)) (GetProperty (Get "a") "length")))"),
            "['own',0]");
  EXPECT_EQ(script_test::Run(R"((Var "a") (Assign "a" (CreateArray))
      (SetProperty (Get "a") "push" 1) (Apply (Get "a") "push" (CreateArray 1)))"),
            "error 17");
}

TEST_F(ArrayMethodsTest, RepeatedWorkOnLargeArraysReachesTheInstructionLimit) {
  // Each indexOf scans 50000 elements: without charging, the limit would allow a quarter of a
  // million of them.
  APMPRuntime runtime;
  EXPECT_EQ(script_test::Run(runtime, R"((Var "a") (Assign "a" (CreateArray))
      (SetProperty (Get "a") "length" 50000)
      (While true (Undefined) false (Quote (Apply (Get "a") "indexOf" (CreateArray 1)))))"),
            "error 18");
  EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
}

TEST_F(ArrayMethodsTest, AJoinTooLongToMakeFailsWhereItWouldAndIsChargedAsFarAsItGoes) {
  // s: 2^22 units. Four separators of it pass the longest text.
  const std::string kLong = script_test::Doubled("s", "x", 22) + " ";
  struct Case {
    const char* what;
    std::string program;
    std::string outcome;
  };
  const Case cases[] = {
      {"texts",
       kLong + R"((Apply (CreateArray (Get "s") "a" "b" "c") "join" (CreateArray (Get "s"))))",
       "error 19"},
      {"numbers", kLong + R"((Apply (CreateArray 1 2 3 4 5) "join" (CreateArray (Get "s"))))",
       "error 19"},
      // An element without a text before the part that passes the longest: its own error.
      {"a statement first",
       kLong + R"((Apply (CreateArray 1 (Quote (Break)) 3 4 5) "join" (CreateArray (Get "s"))))",
       "error 5"},
      // Within the longest text, a long separator joins as any other.
      {"fitting",
       kLong + R"((Var "t") (Assign "t" (Apply (CreateArray 1 2) "join" (CreateArray (Get "s")))) )"
               R"((CreateArray (GetProperty (Get "t") "length") (Apply (Get "t") "charAt" )"
               R"((CreateArray 4194305))))",
       "[4194306,'2']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMPRuntime runtime;
    EXPECT_EQ(script_test::Run(runtime, c.program), c.outcome);
  }
  // The failing join is charged for the parts it would have written before the one that does
  // not fit (four times s, 2^24 units), though it writes none of them.
  APMPRuntime runtime;
  script_test::Run(runtime, kLong);
  runtime.resetInstructionCount();
  EXPECT_EQ(script_test::Run(runtime, R"((Apply (CreateArray (Get "s") (Get "s") (Get "s") )"
                                      R"((Get "s") "a") "join" (CreateArray "")))"),
            "error 19");
  EXPECT_GE(runtime.getInstructionCount(),
            (1 << 24) / static_cast<int32_t>(APMPCodeUnitsPerInstruction));
}

// The instructions that `step` costs on an array `a` of `length` holes (made before the count
// starts).
int32_t StepCost(int length, const std::string& step) {
  APMPRuntime runtime;
  script_test::Run(runtime,
                   R"((Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" )" +
                       std::to_string(length) + ")");
  runtime.resetInstructionCount();
  EXPECT_EQ(script_test::Run(runtime, step).rfind("error", 0), std::string::npos) << step;
  return runtime.getInstructionCount();
}

TEST_F(ArrayMethodsTest, ManyElementsCopiedAreChargedForTheReferencesTheyTake) {
  struct Case {
    const char* what;
    std::string step;
    int places;           // Places per element of `a` that the method charges itself.
    int copies;           // References per element of `a` that the step copies into new lists.
    int evaluations = 0;  // Per element of `a`.
  };
  const Case cases[] = {
      {"slice", R"((Apply (Get "a") "slice" (CreateArray)))", 1, 1},
      // The receiver and the argument, each copied into the result.
      {"concat", R"((Apply (Get "a") "concat" (CreateArray (Get "a"))))", 2, 2},
      // The elements as the arguments of the call (each evaluated), then pushed onto the array.
      {"push of every element", R"((Apply (Get "a") "push" (Get "a")))", 1, 2, 1},
  };
  const auto batches = [](int elements) {
    return elements / static_cast<int>(APMPElementsPerInstruction);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Past the free elements, each more costs its places and its references.
    EXPECT_EQ(StepCost(4096, c.step) - StepCost(2048, c.step),
              batches(2048) * (c.places + c.copies) + 2048 * c.evaluations);
    // Below them, its places alone, as any small array costs.
    EXPECT_EQ(StepCost(240, c.step) - StepCost(128, c.step),
              batches(240 - 128) * c.places + (240 - 128) * c.evaluations);
    // A list copied past APMPFreshPagesElements also pays for the fresh pages of all of it.
    constexpr int kFresh = static_cast<int>(APMPFreshPagesElements);
    constexpr int kPast = kFresh + kFresh / 2;
    EXPECT_EQ(StepCost(kPast, c.step) - StepCost(kFresh, c.step),
              batches(kPast - kFresh) * (c.places + c.copies) + (kPast - kFresh) * c.evaluations +
                  c.copies * kPast / static_cast<int>(APMPFreshPageElementsPerInstruction));
  }
}

}  // namespace

TEST(ArraySortTest, SortOrdersLoneSurrogatesByTheirCodeUnits) {
  // The halves of U+1F600 (D83D, DE00), given in reverse order: sorted by code units, the high
  // half comes first; read through UTF-8 both would be U+FFFD and keep their order.
  EXPECT_EQ(script_test::Run("(Var \"p\") (Assign \"p\" \"\xF0\x9F\x98\x80\") "
                             "(Var \"a\") (Assign \"a\" (CreateArray "
                             "(Apply (Get \"p\") \"charAt\" (CreateArray 1)) "
                             "(Apply (Get \"p\") \"charAt\" (CreateArray 0)))) "
                             "(Apply (Get \"a\") \"sort\" (CreateArray)) "
                             "(IdentityEquals (GetIndex (Get \"a\") 0) "
                             "(Apply (Get \"p\") \"charAt\" (CreateArray 0)))"),
            "true");
}

TEST(ArraySortTest, SortWithoutAFunctionMatchesAStableSortOfTheTexts) {
  // Values whose texts share starts of every length (shorter than the packed start, equal to it,
  // longer), hold U+0000, are canonically equal in two forms, or print as numbers, in a seeded
  // shuffle: the sort must give the stable order of (undefined and holes last) the canonical
  // decompositions of their texts.
  const std::vector<std::u16string> texts = {
      u"",    u"a",  u"ab",     u"abc",     u"abcd",     u"abcde", u"abcd\u0000",
      u"abd", u"b",  u"\u00e9", u"e\u0301", u"10",       u"9",     u"1",
      u"1.5", u"-1", u"NaN",    u"\u00e9x", u"e\u0301a", u"z",     u"\U0001F600"};
  const double numbers[] = {0,      1,
                            9,      10,
                            100,    1.5,
                            -1,     0.1,
                            1e21,   1e-7,
                            -0.5,   12345,
                            1234,   123,
                            1.1,    2.2,
                            1e300,  -1e-300,
                            65536,  10.25,
                            100003, 99999,
                            3.14,   1e17,
                            1e16,   123456789012345680};
  APMPRuntime runtime;
  APMPMemoryAccount::Activation activation(runtime.memoryAccount());
  std::mt19937 random(29);
  APMPValueList values;
  for (int i = 0; i < 3000; ++i) {
    switch (random() % 8) {
      case 0:
        values.push_back(APMPUndefined());
        break;
      case 1:
        values.push_back(APMPArrayValue::emptyValue());
        break;
      case 2:
      case 3:
      case 4:
        values.push_back(APMPStringValue::stringWithString(texts[random() % std::size(texts)]));
        break;
      default:
        values.push_back(APMPNumberValue::numberWithDouble(numbers[random() % std::size(numbers)]));
    }
  }
  // The reference: ranks and texts, stable-sorted.
  auto rank = [](const APMPValueRef& v) { return v->isHole() ? 2 : (v->isUndefined() ? 1 : 0); };
  auto key = [&](const APMPValueRef& v) {
    APMPError ignored;
    return rank(v) ? std::u16string() : fnd::NormalizeNFD(v->stringValueOrError(&ignored));
  };
  APMPValueList expected = values;
  std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return key(a) < key(b);
  });
  auto array = APMPMakeRef<APMPArrayValue>(values);
  runtime.resetInstructionCount();
  APMPError error;
  array->sortUsingFunctionValue(nullptr, runtime.globalScope(), &error);
  ASSERT_FALSE(error);
  ASSERT_EQ(array->count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(array->elements()[i].get(), expected[i].get()) << "at " << i;
  }
}

TEST(ArraySortTest, SortingAHundredThousandNumbersFitsOneEventAndIsChargedForIt) {
  // Made in parts, each within a budget of its own; then one sort, charged for printing every
  // number and for its comparisons, and still within one event's budget.
  APMPRuntime runtime;
  ASSERT_EQ(script_test::Run(runtime,
                             "(Var \"a\") (Assign \"a\" (CreateArray)) (Var \"j\") "
                             "(Assign \"j\" 0)"),
            "0");
  for (int part = 0; part < 10; ++part) {
    runtime.resetInstructionCount();
    ASSERT_EQ(script_test::Run(
                  runtime,
                  "(Var \"i\") (Assign \"i\" 0) (While (LessThan (Get \"i\") 10000) (Assign \"i\" "
                  "(Add (Get \"i\") 1)) false (Quote (Apply (Get \"a\") \"push\" (CreateArray "
                  "(Modulus (Multiply (Get \"j\") 7919) 100003))) (Assign \"j\" (Add (Get \"j\") "
                  "1))))"),
              "undefined");
  }
  runtime.resetInstructionCount();
  EXPECT_EQ(script_test::Run(runtime,
                             "(Apply (Get \"a\") \"sort\" (CreateArray)) "
                             "(Apply (Get \"a\") \"slice\" (CreateArray 0 4))"),
            "[0,1,10,100]");
  // 100,000 printed numbers and some 1.5 million comparisons.
  EXPECT_GE(runtime.getInstructionCount(), 100000 + 1500000 / 4);
  EXPECT_LT(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
}
