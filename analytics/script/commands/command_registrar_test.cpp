// The registrar runs the most frequent commands (literal reads, assignment, arithmetic and
// ordering of numbers, If with a quoted branch, calls of script functions, a function's own
// Return) without building argument lists. These tests pin what each of them must keep from the
// family handlers: the outcome, every instruction counted (one per evaluation, literals
// included), the order in which the count can run out, and the nesting limit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"

namespace {

using script_test::Outcome;
using script_test::Statements;

// Functions and variables the cases use, declared at the top level of each runtime.
constexpr const char* kSetup =
    "(Var \"i\") (Assign \"i\" 5) "
    "(DefineFunction \"f\" (CreateArray \"x\") (Return (Get \"x\"))) "
    "(DefineFunction \"g\" (CreateArray) (Get \"i\") (Return)) "
    "(DefineFunction \"h\" (CreateArray) (Return 1 2)) "
    "(DefineFunction \"k\" (CreateArray \"n\") "
    "  (If (LessThan (Get \"n\") 2) (Quote (Return (Get \"n\")))) (Return 9)) "
    "(DefineFunction \"b\" (CreateArray) (If true (Quote (Break))) (Return 1)) "
    "(DefineFunction \"m\" (CreateArray \"n\") "
    "  (If (Get \"n\") (Quote (If (Get \"n\") (Quote (Get \"n\") (Return (Add (Get \"n\") 1)))))) "
    "  (If (Get \"n\") 5 (CreateArray (Get \"n\") 7)) (If false 1) (If true (Quote 4))) "
    "(DefineFunction \"e\" (CreateArray \"n\") (If (Get \"n\") (Quote (Return (Add)))) (Return 2)) "
    "(DefineFunction \"two\" (CreateArray \"p\" \"q\") (Return (Subtract (Get \"p\") (Get "
    "\"q\"))))";

struct Case {
  const char* program;  // One statement.
  const char* outcome;
  int instructions;  // Evaluations it counts.
};

// A runtime set up with kSetup, its count at `startCount`.
std::unique_ptr<APMPRuntime> SetUpRuntime(int32_t startCount) {
  auto runtime = std::make_unique<APMPRuntime>();
  APMPError error;
  runtime->executeStatements(script_test::Program(kSetup), &error);
  EXPECT_FALSE(error) << Outcome(nullptr, error);
  runtime->initialScope()->setInstructionCount(startCount);
  return runtime;
}

// Evaluates one statement in the global scope of a fresh runtime set up with kSetup, starting
// from `startCount` instructions. Returns the outcome and stores the count reached. The
// statement has run once before in another runtime, so that this run takes the paths that the
// registrar resolved for its nodes.
std::string Evaluate(const char* program, int32_t startCount, int32_t* count) {
  APMPValueList statements = Statements(program);
  EXPECT_EQ(statements.size(), 1u) << program;
  APMPError warmUpError;
  APMPEvaluator::evaluateStatement(statements[0], SetUpRuntime(0)->globalScope(), &warmUpError);
  auto runtime = SetUpRuntime(startCount);
  APMPError error;
  APMPValueRef result =
      APMPEvaluator::evaluateStatement(statements[0], runtime->globalScope(), &error);
  *count = runtime->getInstructionCount();
  return Outcome(result, error);
}

// Runs `setup` in `runtime`, then evaluates the program's statements twice from `start` (the
// first run resolves and compiles, the second runs what was kept); answers the second run's
// outcome and the count it reached.
std::string SecondRunAfter(APMPRuntime& runtime, const std::string& setup,
                           const std::string& program, int32_t start) {
  APMPError setupError;
  runtime.executeStatements(script_test::Program(setup), &setupError);
  EXPECT_FALSE(setupError) << Outcome(nullptr, setupError);
  APMPValueList statements = Statements(program);
  std::string outcome;
  for (int pass = 0; pass < 2; ++pass) {
    runtime.initialScope()->setInstructionCount(start);
    APMPError error;
    APMPValueRef result = nullptr;
    for (const auto& statement : statements) {
      result = APMPEvaluator::evaluateStatement(statement, runtime.globalScope(), &error);
      if (error) break;
    }
    outcome = Outcome(result, error) + " / " + std::to_string(runtime.getInstructionCount());
  }
  return outcome;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Reads.
      {"(Get \"i\")", "5", 2},
      {"(Get \"nowhere\")", "undefined", 2},
      {"(Get 1)", "error 10", 2},
      {"(Get)", "error 9", 1},
      {"(Get (Get \"i\"))", "error 10", 3},
      // Assignment.
      {"(Assign \"i\" (Add (Get \"i\") 1))", "6", 6},
      {"(Assign \"undeclared\" 1)", "error 2", 3},
      {"(Assign 3 1)", "error 10", 3},
      {"(Assign \"i\")", "error 9", 2},
      // Arithmetic and ordering: numbers directly, anything else through the handlers.
      {"(Add (Get \"i\") 0.5)", "5.5", 4},
      {"(Add \"a\" 1)", "'a1'", 3},
      {"(Add true 1)", "2", 3},
      {"(Add 1)", "error 9", 2},
      {"(Subtract 1 3000.25)", "-2999.25", 3},
      {"(Multiply -0 5)", "0", 3},
      {"(Divide 1 0)", "Infinity", 3},
      {"(Modulus -7 2)", "-1", 3},
      {"(Modulus 7 0)", "NaN", 3},
      {"(LessThan 1 2)", "true", 3},
      {"(LessThan nan 2)", "false", 3},
      {"(LessThanEquals 2 2)", "true", 3},
      {"(GreaterThan 3 (Get \"i\"))", "false", 4},
      {"(GreaterThanEquals nan nan)", "false", 3},
      {"(GreaterThanEquals \"b\" \"a\")", "true", 3},
      {"(LessThan 1)", "error 9", 1},
      {"(LessThan 1 2 3)", "error 9", 1},
      // Branches: a quoted branch counts its Quote.
      {"(If true (Quote (Get \"i\")))", "5", 5},
      {"(If false (Quote 1))", "undefined", 2},
      {"(If false (Quote 1) (Quote 2 3))", "3", 5},
      {"(If true 7)", "7", 3},
      {"(If (Get \"undeclared\") 1 (CreateArray 8))", "8", 6},
      {"(If \"\" 1 (Quote (Return 4)))", "<return 4>", 5},
      {"(If)", "error 9", 1},
      {"(If true 1 2 3)", "error 9", 1},
      // Conditions that order two values: numbers directly, anything else through the handler.
      {"(If (LessThan (Get \"i\") 9) (Quote (Get \"i\")))", "5", 8},
      {"(If (GreaterThanEquals (Get \"i\") (Get \"i\")) 1)", "1", 7},
      {"(If (LessThanEquals 6 (Get \"i\")) 1 2)", "2", 6},
      {"(If (GreaterThan nan 1) 1 2)", "2", 5},
      {"(If (LessThan 1 (Assign \"i\" 0)) 1 (Get \"i\"))", "0", 8},
      {"(If (GreaterThan \"b\" \"a\") 1 2)", "1", 5},
      {"(If (LessThan (CreateArray) 1) 1 2)", "1", 5},
      {"(If (LessThan 1) 2)", "error 9", 2},
      {"(If (LessThan (Add) 1) 2)", "error 9", 3},
      {"(While (LessThan (Get \"i\") 8) (Assign \"i\" (Add (Get \"i\") 1)) false (Quote))",
       "undefined", 37},
      {"(While (LessThan (Get \"nowhere\") 1) 0 false (Quote))", "undefined", 7},
      {"(@k (Get \"nowhere\"))", "9", 10},
      {"(@k \"1\")", "'1'", 11},
      // Calls and a function's own Return.
      {"(@f 4)", "4", 5},
      {"(@f)", "undefined", 4},
      {"(@f 1 2 3 4 5 6)", "1", 10},
      {"(@f (Assign \"f\" 0))", "0", 7},
      {"(@g)", "undefined", 4},
      {"(@h)", "error 9", 2},
      {"(@k 1)", "1", 11},
      {"(@k 5)", "9", 9},
      {"(@b)", "<break>", 5},
      {"(@m 1)", "2", 17},
      {"(@m 0)", "4", 20},
      {"(@e 1)", "error 9", 8},
      {"(@e 0)", "2", 7},
      {"(@two 10 (Get \"i\"))", "5", 10},
      {"(@nothing (Get \"i\"))", "undefined", 1},
  };
  return cases;
}

TEST(CommandRegistrarTest, DirectPathsGiveTheHandlersOutcomeAndCount) {
  for (const Case& c : Cases()) {
    int32_t count = 0;
    EXPECT_EQ(Evaluate(c.program, 0, &count), c.outcome) << c.program;
    EXPECT_EQ(count, c.instructions) << c.program;
  }
}

TEST(CommandRegistrarTest, EveryInstructionOfADirectPathCountsAgainstTheLimit) {
  // With one instruction fewer than the statement needs, it fails with 18 and the count stops at
  // the limit; with exactly enough it succeeds.
  for (const Case& c : Cases()) {
    if (std::string(c.outcome).rfind("error", 0) == 0) continue;
    int32_t count = 0;
    EXPECT_EQ(Evaluate(c.program, APMPInstructionCountHardLimit - c.instructions + 1, &count),
              "error 18")
        << c.program;
    EXPECT_EQ(count, APMPInstructionCountHardLimit) << c.program;
    EXPECT_EQ(Evaluate(c.program, APMPInstructionCountHardLimit - c.instructions, &count),
              c.outcome)
        << c.program;
    EXPECT_EQ(count, APMPInstructionCountHardLimit) << c.program;
  }
}

TEST(CommandRegistrarTest, RecursionThroughDirectPathsStopsAtTheNestingLimit) {
  // Unbounded recursion through a call, a Return, an addition and a literal read fails with the
  // resource-limit error instead of exhausting the stack, and the runtime goes on working.
  APMPRuntime runtime;
  APMPError error;
  runtime.executeStatements(script_test::Program("(DefineFunction \"r\" (CreateArray \"n\") "
                                                 "  (Return (Add (@r (Add (Get \"n\") 1)) 1))) "
                                                 "(@r 0)"),
                            &error);
  EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeResourceLimit)) << Outcome(nullptr, error);
  runtime.resetInstructionCount();
  EXPECT_EQ(script_test::Run(runtime, "(Add (Get \"undefinedName\") 1) (@r)"), "error 19");
  EXPECT_EQ(script_test::Run(runtime, "(Var \"z\") (Assign \"z\" 3) (Multiply (Get \"z\") 2)"),
            "6");
}

TEST(CommandRegistrarTest, AQuotedBranchHoldsItsListsMemoryWhileItRuns) {
  // The list that a quoted branch runs is charged as the array the Quote makes would be, so the
  // same program reaches the memory limit at the same point. The second run takes the direct
  // path.
  APMPRuntime runtime;
  APMPMemoryAccount::Activation activation(runtime.memoryAccount());
  APMPValueList statements = Statements("(If true (Quote 1 2 3))");
  for (int run = 0; run < 2; ++run) {
    runtime.resetInstructionCount();
    const int64_t before = runtime.memoryAccount()->liveBytes();
    APMPError error;
    APMPValueRef result =
        APMPEvaluator::evaluateStatement(statements[0], runtime.globalScope(), &error);
    EXPECT_EQ(Outcome(result, error), "3");
    // As the array would be, with room for 3 or (grown by pushes) 4 elements.
    EXPECT_GE(runtime.memoryAccount()->peakBytes() - before, APMPArrayValue::chargedBytes(3, 3))
        << "run " << run;
    EXPECT_LE(runtime.memoryAccount()->peakBytes() - before, APMPArrayValue::chargedBytes(4, 3))
        << "run " << run;
    EXPECT_EQ(runtime.memoryAccount()->liveBytes(), before) << "run " << run;
  }
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, OutsideARuntimeReadsOfTheCounterVariableAreCopies) {
  // Without a runtime the count lives in a script variable that every evaluation rewrites, so a
  // value read from it must not change under the reader while the next operand is counted.
  APMPScopeRef scope = APMPScope::create();
  APMPValueList statements =
      Statements("(Subtract (Get \"runtime.counter\") (Get \"runtime.counter\"))");
  for (int run = 0; run < 2; ++run) {
    APMPError error;
    APMPValueRef result = APMPEvaluator::evaluateStatement(statements[0], scope, &error);
    EXPECT_EQ(Outcome(result, error), "-2") << "run " << run;
  }
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, EveryCallSeesAFreshScope) {
  // A function's scope is used again by a later call only when nothing from the earlier call can
  // show through: each program calls the same function more than once and reads what a reused
  // scope would have kept.
  const std::pair<const char*, const char*> cases[] = {
      // A local declared by one call is not there in the next (assigning it fails).
      {"(DefineFunction \"loc\" (CreateArray \"a\") (If (Get \"a\") (Quote (Var \"t\"))) "
       "(Assign \"t\" 1) (Return (Get \"t\"))) (@loc 1) (@loc 0)",
       "error 2"},
      // Missing arguments are undefined, not the previous call's.
      {"(DefineFunction \"p\" (CreateArray \"a\" \"b\") (Return (Get \"b\"))) (@p 1 2) (@p 1)",
       "undefined"},
      // A parameter assigned in the body starts from the argument again.
      {"(DefineFunction \"r\" (CreateArray \"x\") (Assign \"x\" (Add (Get \"x\") 1)) "
       "(Return (Get \"x\"))) (Add (@r 1) (Multiply 100 (@r 10)))",
       "1102"},
      // A parameter made constant in one call is writable in the next.
      {"(DefineFunction \"c\" (CreateArray \"a\") (If (Get \"a\") (Quote (Const \"a\" 1))) "
       "(Assign \"a\" 7) (Return (Get \"a\"))) (Add (@c 1) (Multiply 10 (@c 0)))",
       "71"},
      // Closures keep the scope of their own call.
      {"(DefineFunction \"mk\" (CreateArray \"v\") (Return (Fn \"in\" (CreateArray) "
       "(Return (Get \"v\"))))) (Var \"g\") (Assign \"g\" (@mk 7)) (Var \"h\") "
       "(Assign \"h\" (@mk 8)) (@mk 9) (Add (@g) (Multiply 10 (@h)))",
       "87"},
      // Recursion: each level has its own parameter.
      {"(DefineFunction \"fib\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
       "(Quote (Return (Get \"n\")))) (Return (Add (@fib (Subtract (Get \"n\") 1)) "
       "(@fib (Subtract (Get \"n\") 2))))) (@fib 15)",
       "610"},
      // Duplicate parameter names: the last argument wins, every call.
      {"(DefineFunction \"d\" (CreateArray \"a\" \"a\") (Return (Get \"a\"))) (@d 1 2) (@d 3 4)",
       "4"},
  };
  for (const auto& [program, outcome] : cases) {
    APMPRuntime runtime;
    EXPECT_EQ(script_test::Run(runtime, program), outcome) << program;
    // The same again after a collection, which drops what the functions kept.
    runtime.collectGarbage();
    runtime.resetInstructionCount();
    EXPECT_EQ(script_test::Run(runtime, program), outcome) << program;
  }
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, KeptCallScopesAreChargedUntilTheirFunctionIsSwept) {
  // A recursion 41 calls deep leaves the most scopes a function keeps (32), each charged as a
  // value with one entry; a collection that finds the function unreachable gives them back. A
  // first call two deep keeps two and compiles the body's arithmetic, which later calls reuse.
  APMPRuntime runtime;
  APMPMemoryAccount::Activation activation(runtime.memoryAccount());
  const int64_t before = runtime.memoryAccount()->liveBytes();
  EXPECT_EQ(script_test::Run(runtime,
                             "(Var \"g\") (Assign \"g\" (Fn \"r\" (CreateArray \"n\") "
                             "(If (Get \"n\") (Quote (@g (Subtract (Get \"n\") 1)))) (Return 0)))"),
            "function r");
  EXPECT_EQ(script_test::Run(runtime, "(@g 1)"), "0");
  const int64_t defined = runtime.memoryAccount()->liveBytes();
  EXPECT_EQ(script_test::Run(runtime, "(@g 40)"), "0");
  runtime.collectGarbage();
  EXPECT_EQ(runtime.memoryAccount()->liveBytes() - defined, 30 * APMPScope::chargedBytes(1));
  EXPECT_EQ(script_test::Run(runtime, "(Assign \"g\" 0)"), "0");
  runtime.collectGarbage();
  EXPECT_EQ(runtime.memoryAccount()->liveBytes(), before);
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, ACallInArithmeticGivesWhatItsValueGives) {
  // A call that an arithmetic or ordering operand makes hands a returned number back without a
  // value; anything else comes back as the value. Each call is evaluated once that way, as an
  // operand of Add, and once through a Ternary, whose handler evaluates it the usual way and
  // counts two more first (the Ternary and its condition): the outcome and the count reached
  // must be the same, from a count far from the limit and from every count near it.
  const std::string setup =
      std::string(kSetup) +
      " (DefineFunction \"s\" (CreateArray \"n\") (Return (Add \"t\" (Get \"n\")))) "
      "(DefineFunction \"fib\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
      "(Quote (Return (Get \"n\")))) (Return (Add (@fib (Subtract (Get \"n\") 1)) "
      "(@fib (Subtract (Get \"n\") 2))))) "
      "(DefineFunction \"deep\" (CreateArray \"n\") (If (Get \"n\") "
      "(Quote (Return (Multiply 2 (@deep (Subtract (Get \"n\") 1)))))) (Return 1)) "
      "(DefineFunction \"ran\" (CreateArray \"n\") (Add (Get \"n\") 1)) "
      "(DefineFunction \"nested\" (CreateArray \"n\") (If true (Quote (If (Get \"n\") "
      "(Quote (Return (Subtract (@f (Get \"n\")) 0.5)))))) (Return \"no\"))";
  const char* calls[] = {
      "(@f 4)",
      "(@f \"4\")",
      "(@f)",
      "(@f (Add (Get \"i\") 0.25))",
      "(@k 1)",
      "(@k 5)",
      "(@k \"1\")",
      "(@g)",
      "(@h)",
      "(@b)",
      "(@e 1)",
      "(@e 0)",
      "(@m 1)",
      "(@m 0)",
      "(@two 10 (Get \"i\"))",
      "(@s 3)",
      "(@fib 7)",
      "(@deep 5)",
      "(@ran 2)",
      "(@nested 3)",
      "(@nested 0)",
      "(@nothing 1)",
      "(@f 1 2 3 4 5 6)",
  };
  auto run = [&](const std::string& program, int32_t start) {
    APMPRuntime runtime;
    return SecondRunAfter(runtime, setup, program, start);
  };
  for (const char* call : calls) {
    const std::string direct = "(Add " + std::string(call) + " 0)";
    const std::string valued = "(Add (Ternary true " + std::string(call) + " 0) 0)";
    for (int32_t before = 1; before <= 40; ++before) {
      const int32_t start = before < 40 ? APMPInstructionCountHardLimit - before : 1000;
      EXPECT_EQ(run(direct, start), run(valued, start - 2)) << call << " from " << start;
    }
  }
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, ACallWhoseValueIsNotWantedDoesWhatItsValueDoes) {
  // A call in a loop's body or before the last statement of a function body is evaluated for its
  // effect (a returned number is not made into a value). Each case runs it so, and once through
  // a Ternary, whose handler evaluates it the usual way and counts two more first: the outcome
  // and the count reached must be the same, far from the limit and at every count near it.
  const std::string setup =
      std::string(kSetup) +
      " (Var \"hits\") (Assign \"hits\" 0) "
      "(DefineFunction \"bump\" (CreateArray \"n\") (Assign \"hits\" (Add (Get \"hits\") "
      "(Get \"n\"))) (Return (Get \"hits\"))) "
      "(DefineFunction \"cont\" (CreateArray) (If true (Quote (Continue))) (Return 1)) "
      "(DefineFunction \"back\" (CreateArray) (If true (Quote (Return (Fn \"x\" "
      "(CreateArray) (Return 5))))))";
  const char* calls[] = {
      "(@bump 2)",    "(@bump \"2\")", "(@f 4)", "(@f \"a\")", "(@k 1)",
      "(@k 5)",       "(@g)",          "(@h)",   "(@b)",       "(@cont)",
      "(@e 1)",       "(@e 0)",        "(@m 1)", "(@back)",    "(@two 10 (Get \"i\"))",
      "(@nothing 1)",
  };
  auto run = [&](const std::string& program, int32_t start) {
    APMPRuntime runtime;
    const std::string outcome = SecondRunAfter(runtime, setup, program, start);
    return outcome + " hits " + script_test::Run(runtime, "(Get \"hits\")");
  };
  for (const char* call : calls) {
    const std::string wanted = "(Ternary true " + std::string(call) + " 0)";
    // One iteration of a loop whose body starts with the call (a break or continue skips the
    // rest), then the count of iterations; and a function whose first statement is the call.
    auto loop = [](const std::string& first) {
      return "(Var \"j\") (Assign \"j\" 0) (While (LessThan (Get \"j\") 1) (Assign \"j\" (Add "
             "(Get \"j\") 1)) false (Quote " +
             first + " (Assign \"hits\" (Add (Get \"hits\") 100)))) (Get \"j\")";
    };
    auto function = [](const std::string& first) {
      return "(DefineFunction \"w\" (CreateArray) " + first + " (Return 3)) (@w)";
    };
    for (int32_t before = 1; before <= 40; ++before) {
      const int32_t start = before < 40 ? APMPInstructionCountHardLimit - before : 1000;
      EXPECT_EQ(run(loop(call), start), run(loop(wanted), start - 2)) << call << " from " << start;
      EXPECT_EQ(run(function(call), start), run(function(wanted), start - 2))
          << call << " from " << start;
    }
  }
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, AGuardedReturnGivesWhatEvaluationDoes) {
  // A body's "if (ordering) return variable;" runs in one step inside a runtime (its second run,
  // after it was compiled). Outside a runtime the count is a script variable and every node is
  // evaluated on its own: each call must give the same outcome and count both ways, from far
  // below the limit and from every count near it, and a recursion through the guard must stop
  // at the nesting limit at the same count.
  const std::string functions =
      "(DefineFunction \"fib\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
      "(Quote (Return (Get \"n\")))) (Return (Add (@fib (Subtract (Get \"n\") 1)) "
      "(@fib (Subtract (Get \"n\") 2))))) "
      // The guard as the last statement, and a guard whose read is not a number or is missing.
      "(DefineFunction \"last\" (CreateArray \"n\") (If (GreaterThanEquals (Get \"n\") 3) "
      "(Quote (Return (Get \"n\"))))) "
      "(DefineFunction \"text\" (CreateArray \"n\" \"t\") (If (LessThan (Get \"n\") 1) "
      "(Quote (Return (Get \"t\")))) (Return (Add (Get \"n\") 0.5))) "
      "(DefineFunction \"none\" (CreateArray \"n\") (If (LessThan (Get \"n\") 1) "
      "(Quote (Return (Get \"nowhere\")))) (Return 7)) "
      // A condition that reads something other than a number, and one over two variables.
      "(DefineFunction \"odd\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
      "(Quote (Return (Get \"n\")))) (Return 1)) "
      "(DefineFunction \"two\" (CreateArray \"a\" \"b\") (If (LessThanEquals (Add (Get \"a\") 1) "
      "(Get \"b\")) (Quote (Return (Get \"b\")))) (Return (Get \"a\"))) "
      "(DefineFunction \"deep\" (CreateArray \"n\") (If (LessThan (Get \"n\") 1) "
      "(Quote (Return (Get \"n\")))) (Return (@deep (Subtract (Get \"n\") 1))))";
  const char* calls[] = {
      "(@fib 6)",        "(@fib 1)",    "(@last 5)",  "(@last 2)",  "(@text 0 \"a\")",
      "(@text 4 \"a\")", "(@text 0)",   "(@none 0)",  "(@none 2)",  "(@odd \"1\")",
      "(@odd 5)",        "(@odd)",      "(@two 1 2)", "(@two 2 2)", "(@two \"1\" 2)",
      "(@deep 3)",       "(@deep 500)",
  };
  auto inRuntime = [&](const std::string& program, int32_t start) {
    APMPRuntime runtime;
    script_test::Run(runtime, functions);
    const APMPScopeRef& scope = runtime.globalScope();
    APMPValueList statements = Statements(program);
    APMPError error;
    APMPValueRef value;
    // Twice: the first run compiles, the second runs what was compiled.
    for (int pass = 0; pass < 2; ++pass) {
      scope->instructionCounterScope()->setInstructionCount(start);
      error.reset();
      value = APMPEvaluator::evaluateStatement(statements[0], scope, &error);
    }
    return Outcome(value, error) + " / " + std::to_string(runtime.getInstructionCount() - start);
  };
  auto nodeByNode = [&](const std::string& program, int32_t start) {
    APMPScopeRef scope = APMPScope::create();
    // The collector a runtime gives its scopes: the functions defined here keep this scope alive,
    // and it frees them when the helper ends.
    auto collector = std::make_shared<APMPObjectManager>();
    scope->setObjectManager(collector);
    APMPError error;
    for (const auto& statement : Statements(functions)) {
      APMPEvaluator::evaluateStatement(statement, scope, &error);
    }
    scope->addValue(APMPNumberValue::numberWithDouble(start), u"runtime.counter");
    APMPValueRef value = APMPEvaluator::evaluateStatement(Statements(program)[0], scope, &error);
    return Outcome(value, error) + " / " +
           std::to_string(
               APMPToInt32(scope->valueForName(u"runtime.counter")->doubleValueOrError(&error)) -
               start);
  };
  for (const char* call : calls) {
    for (int32_t before = 1; before <= 40; ++before) {
      const int32_t start = before < 40 ? APMPInstructionCountHardLimit - before : 0;
      EXPECT_EQ(inRuntime(call, start), nodeByNode(call, start)) << call << " from " << start;
    }
  }
  // The recursion reached the nesting limit.
  EXPECT_EQ(inRuntime("(@deep 500)", 0).rfind("error 19", 0), 0u);
}

}  // namespace

namespace {

TEST(CommandRegistrarTest, AGuardedReturnMeetsTheMemoryLimitWhereEvaluationDoes) {
  // The guard's quoted branch holds its list's memory while its Return runs, as the general path
  // does (a three-argument If, whose third argument is never reached here). With the memory
  // budget ending anywhere around that charge, both give the same outcome and count.
  const std::string functions =
      "(DefineFunction \"guarded\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
      "(Quote (Return (Get \"n\")))) (Return 9)) "
      "(DefineFunction \"general\" (CreateArray \"n\") (If (LessThan (Get \"n\") 2) "
      "(Quote (Return (Get \"n\"))) (Quote)) (Return 9))";
  auto run = [&](const char* program, int64_t allowance) {
    APMPRuntime runtime;
    script_test::Run(runtime, functions);
    APMPValueList statements = Statements(program);
    APMPMemoryAccount::Activation activation(runtime.memoryAccount());
    APMPError error;
    APMPValueRef value;
    // Three times: the first runs resolve and compile (and charge what they keep), the last runs
    // what was compiled.
    for (int pass = 0; pass < 3; ++pass) {
      runtime.resetInstructionCount();
      runtime.memoryAccount()->startBudget(pass < 2 ? int64_t{1} << 20 : allowance);
      error.reset();
      value = APMPEvaluator::evaluateStatement(statements[0], runtime.globalScope(), &error);
    }
    return Outcome(value, error) + " / " + std::to_string(runtime.getInstructionCount());
  };
  for (int64_t allowance = 0; allowance <= 512; allowance += 8) {
    EXPECT_EQ(run("(@guarded 1)", allowance), run("(@general 1)", allowance)) << allowance;
  }
  // Somewhere in that range the list's charge ends the budget.
  EXPECT_EQ(run("(@guarded 1)", 0), "error 18 / 1000000");
}

}  // namespace
