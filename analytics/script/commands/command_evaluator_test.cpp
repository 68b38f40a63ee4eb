/*
 * Checks the command families and the evaluator through script_test::Run(), which runs a program
 * in the test notation and returns its outcome as text. The outcome is a value, "error N" with the
 * failing code, or a control value such as <break>. The tests cover which family owns each code,
 * how each argument mode treats arguments, the control, variable and property commands, the
 * instruction counter and its limit, and integer conversions. The last test requires compiled
 * arithmetic to give the same outcome and count the same instructions as node-by-node evaluation.
 */
#include "analytics/script/commands/command_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>

#include "analytics/script/commands/command_registrar.h"
#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"

namespace {

// One program in the test notation and the outcome text that script_test::Run() must give for it.
struct Case {
  const char* program;
  const char* outcome;
};

// The program text is streamed into a failing expectation, so the report names the case that
// broke.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(script_test::Run(c.program), c.outcome) << c.program;
  }
}

TEST(CommandSetTest, EveryCodeBelongsToOneFamily) {
  const auto& registrar = APMPCommandRegistrar::sharedInstance();
  std::map<std::string, int> sizes;
  for (const auto& evaluator : std::vector<std::shared_ptr<APMPCommandEvaluator>>{
           std::make_shared<APMPBitwiseCommandEvaluator>(),
           std::make_shared<APMPComparisonCommandEvaluator>(),
           std::make_shared<APMPControlCommandEvaluator>(),
           std::make_shared<APMPLogicalCommandEvaluator>(),
           std::make_shared<APMPLoopCommandEvaluator>(),
           std::make_shared<APMPMathCommandEvaluator>(),
           std::make_shared<APMPVariableCommandEvaluator>()}) {
    const auto& object = *evaluator;  // typeid of a plain reference: no expression to evaluate.
    // Keyed by the dynamic type's name, so each family's count is found below under its own class.
    sizes[typeid(object).name()] = static_cast<int>(evaluator->allSupportedCommands().size());
  }
  EXPECT_EQ(sizes[typeid(APMPBitwiseCommandEvaluator).name()], 7);
  EXPECT_EQ(sizes[typeid(APMPComparisonCommandEvaluator).name()], 8);
  EXPECT_EQ(sizes[typeid(APMPControlCommandEvaluator).name()], 14);
  EXPECT_EQ(sizes[typeid(APMPLogicalCommandEvaluator).name()], 3);
  EXPECT_EQ(sizes[typeid(APMPLoopCommandEvaluator).name()], 8);
  EXPECT_EQ(sizes[typeid(APMPMathCommandEvaluator).name()], 10);
  EXPECT_EQ(sizes[typeid(APMPVariableCommandEvaluator).name()], 12);
  // The family sizes sum to 7 + 8 + 14 + 3 + 8 + 10 + 12 = 62, the number of codes the registrar
  // lists.
  EXPECT_EQ(registrar.allCommands().size(), 62u);
  // Codes that no family owns, numeric or not, have no evaluator; the next test shows what running
  // them does.
  for (const char16_t* unowned : {u"11", u"14", u"31", u"48", u"49", u"67", u"x"}) {
    EXPECT_EQ(registrar.evaluatorForCommand(unowned), nullptr);
  }
  // dynamic_cast identifies the owning family by type: Apply belongs to the control family and
  // Typeof to the variable family.
  EXPECT_NE(dynamic_cast<const APMPControlCommandEvaluator*>(
                registrar.evaluatorForCommand(std::u16string(APMPCommandApply))),
            nullptr);
  EXPECT_NE(dynamic_cast<const APMPVariableCommandEvaluator*>(
                registrar.evaluatorForCommand(std::u16string(APMPCommandTypeof))),
            nullptr);
}

TEST(CommandSetTest, CodesWithoutEvaluatorCallAFunctionOfThatName) {
  // The third case binds v to the number 3, which is not a function. It behaves as if no function
  // existed: the result is undefined and the failing Assign never runs.
  RunCases({
      // No function: undefined, and the arguments are never evaluated (the Assign would fail).
      {"(@11 (Assign \"q\" 1))", "undefined"},
      {"(@49)", "undefined"},
      {"(Var \"v\") (Assign \"v\" 3) (@v (Assign \"q\" 1))", "undefined"},
      // A function of that name is called with the arguments.
      {"(DefineFunction \"11\" (CreateArray \"a\") (Return (Get \"a\"))) (@11 \"x\")", "'x'"},
  });
}

TEST(CommandSetTest, ArgumentModes) {
  // In (Get "x" (Assign "x" 1)) the Assign runs and succeeds because x is declared, and only then
  // does Get reject the count with 9. In the If case, If receives four unevaluated nodes and
  // rejects the count first, so the undeclared Assign never runs and the code is 9, not 2.
  RunCases({
      // Evaluated families evaluate every argument before the handler checks the count.
      {"(Var \"x\") (Get \"x\" (Assign \"x\" 1))", "error 9"},
      {"(Var \"x\") (Get \"x\" (Assign \"x\" 1)) (Get \"x\")", "error 9"},
      // A failing argument gives its own code, not one of the command.
      {"(CreateArray 1 (Get 2))", "error 10"},
      {"(Typeof (Assign \"nope\" 1))", "error 2"},
      // Raw families decide themselves.
      {"(If (Assign \"nope\" 1) 1 2 3)", "error 9"},
  });
}

// Block opens a scope: a Var declared inside is gone afterwards, so the later Get gives undefined,
// while an assignment to an outer variable stays.
TEST(ControlCommandsTest, BranchesAndStatementLists) {
  // An empty string is falsy, so (If "" 1 2) gives 2, but an empty Quote is truthy. A Quote body
  // runs as statements and gives its last value, so the third body gives [3]. A Break used as a
  // condition fails with 3. Inside a body, a Break ends the list and becomes the result, and the
  // following Assign is never run.
  RunCases({
      {"(If true)", "undefined"},
      {"(If true 1)", "1"},
      {"(If false 1)", "undefined"},
      {"(If false 1 2)", "2"},
      {"(If \"\" 1 2)", "2"},
      {"(If (Quote) 1 2)", "1"},
      {"(If)", "error 9"},
      {"(If (Break) 1 2)", "error 3"},
      {"(If true (Quote 1 2 (CreateArray 3)))", "[3]"},
      {"(If true (Quote 1 (Break) (Assign \"nope\" 1)))", "<break>"},
      {"(If true (Quote))", "undefined"},
      {"(Ternary true (Quote 1) 2)", "[1]"},
      {"(Ternary 0 1 \"b\")", "'b'"},
      {"(Ternary true 1)", "error 9"},
      {"(Block)", "undefined"},
      {"(Block 1 2)", "2"},
      {"(Block (Var \"x\") (Assign \"x\" 1)) (Get \"x\")", "undefined"},
      {"(Var \"x\") (Block (Assign \"x\" 1)) (Get \"x\")", "1"},
      {"(Block (Block (Continue) 5) 6)", "<continue>"},
      {"(Break)", "<break>"},
      {"(Continue)", "<continue>"},
      {"(Break 1)", "error 9"},
      {"(Continue 1)", "error 9"},
      {"(ExpressionList 1 2 3)", "3"},
      {"(ExpressionList)", "error 9"},
      {"(ExpressionList 1 (Break))", "error 10"},
      {"(Quote (Get \"x\") 1)", "[<statement 15>,1]"},
      {"(Quote)", "[]"},
      {"(Return)", "<return undefined>"},
      {"(Return (CreateArray 1))", "<return [1]>"},
      {"(Return 1 2)", "error 9"},
      {"(Case (Quote 1 2))", "2"},
      {"(Default (Quote (Break) 2))", "<break>"},
      {"(Case 1)", "error 10"},
      {"(Case)", "error 9"},
      // A top-level return or break does not stop the program.
      {"(Return 1) 5", "5"},
  });
}

// Worked cases for repeated names: with parameters a, b, a, the call (@f 1 2) binds a to 1 and b
// to 2. The third parameter a then gets no argument and becomes undefined, giving [undefined,2].
// In the long list, a sits at places 1 and 13 and b at 2 and 15. With 15 arguments that gives
// a=13, b=15; with 13 arguments, b ends undefined.
TEST(ControlCommandsTest, Functions) {
  // Missing arguments read as undefined and extra ones are evaluated, then dropped. A Return ends
  // the body, so a later failing Assign never runs; a body without Return gives its last value.
  RunCases({
      {"(DefineFunction \"f\" (CreateArray \"a\" \"b\") (Return (Get \"b\"))) (@f 1 2)", "2"},
      {"(DefineFunction \"f\" (CreateArray \"a\" \"b\") (Return (Get \"b\"))) (@f 1)", "undefined"},
      {"(DefineFunction \"f\" (CreateArray \"a\") (Return (Get \"a\"))) (@f 1 (Assign \"n\" 1))",
       "error 2"},  // Extra arguments are still evaluated.
      {"(DefineFunction \"f\" (CreateArray) (Return 1) (Assign \"nope\" 2)) (@f)", "1"},
      // A repeated parameter name keeps its first place and takes the last of its arguments, in
      // a short list and in one long enough to be indexed.
      {"(DefineFunction \"f\" (CreateArray \"a\" \"b\" \"a\") (Return (CreateArray (Get \"a\") "
       "(Get \"b\")))) (CreateArray (@f 1 2 3) (@f 1 2))",
       "[[3,2],[undefined,2]]"},
      {"(DefineFunction \"f\" (CreateArray \"a\" \"b\" \"c\" \"d\" \"e\" \"g\" \"h\" \"i\" \"j\" "
       "\"k\" \"l\" \"m\" \"a\" \"n\" \"b\") (Return (CreateArray (Get \"a\") (Get \"b\") (Get "
       "\"m\") (Get \"n\")))) (CreateArray (@f 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15) (@f 1 2 3 4 "
       "5 6 7 8 9 10 11 12 13))",
       "[[13,15,12,14],[13,undefined,12,undefined]]"},
      {"(DefineFunction \"f\" (CreateArray) 7) (@f)", "7"},
      {"(DefineFunction \"f\" (CreateArray) (Break) 7) (@f)", "<break>"},
      {"(DefineFunction \"f\" (CreateArray))", "function f"},
      {"(Fn \"g\" (CreateArray)) (Get \"g\")", "undefined"},  // An expression binds nothing.
      {"(Fn \"g\")", "error 9"},
      {"(Fn \"g\" 1)", "error 10"},
      {"(Fn (Get \"x\") (CreateArray))", "error 5"},
      {"(Fn \"g\" (CreateArray (Break)))", "error 5"},
      // Closures see the scope in which the function was made.
      {"(DefineFunction \"mk\" (CreateArray \"v\") (Return (Fn \"in\" (CreateArray) (Return (Get "
       "\"v\"))))) (Var \"g\") (Assign \"g\" (@mk 7)) (@g)",
       "7"},
      // A returned variable stays where a closure or an outer scope still sees it (each
      // function called twice: the second call runs in the scope the first one left).
      {"(Var \"keep\") (DefineFunction \"mk\" (CreateArray \"v\") (Assign \"keep\" (Fn \"in\" "
       "(CreateArray) (Return (Get \"v\")))) (Return (Get \"v\"))) (CreateArray (@mk \"a\") "
       "(@keep) (@mk \"b\") (@keep))",
       "['a','a','b','b']"},
      {"(Var \"g\") (Assign \"g\" \"x\") (DefineFunction \"h\" (CreateArray \"p\") (Return "
       "(Get \"g\"))) (CreateArray (@h 1) (@h 2) (Get \"g\"))",
       "['x','x','x']"},
      {"(DefineFunction \"id\" (CreateArray \"p\") (Return (Get \"p\"))) (CreateArray (@id "
       "\"a\") (@id \"b\") (@id))",
       "['a','b',undefined]"},
      // A declaration replaces the binding of an enclosing scope.
      {"(Var \"f\") (Block (DefineFunction \"f\" (CreateArray) (Return 1))) (@f)", "1"},
      {"(Const \"f\" 1) (DefineFunction \"f\" (CreateArray)) (Get \"f\")", "1"},
      // Parameters shadow outer names without touching them.
      {"(Var \"a\") (Assign \"a\" 1) (DefineFunction \"f\" (CreateArray \"a\") (Assign \"a\" 2)) "
       "(@f 5) (Get \"a\")",
       "1"},
      // Unbounded recursion ends with an error instead of exhausting the stack.
      {"(DefineFunction \"f\" (CreateArray) (Return (@f))) (@f)", "error 19"},
  });
}

TEST(ControlCommandsTest, MethodCalls) {
  // A property holding something other than a function fails like an unknown method, with 17. A
  // null or undefined receiver fails with 7. A method name that is not a string, or an argument
  // list that is not an array, fails with 10. A function answers toString with its own name.
  RunCases({
      {"(Apply (CreateObject \"f\" (Fn \"f\" (CreateArray \"x\") (Return (Get \"x\")))) \"f\" "
       "(CreateArray 9))",
       "9"},
      {"(Apply (CreateObject \"a\" 1) \"hasOwnProperty\" (CreateArray \"a\"))", "true"},
      {"(Apply (CreateObject \"a\" 1) \"a\" (CreateArray))", "error 17"},
      {"(Apply 12 \"toString\" (CreateArray))", "'12'"},
      {"(Apply 12 \"nothing\" (CreateArray))", "error 17"},
      {"(Apply (Null) \"toString\" (CreateArray))", "error 7"},
      {"(Apply (Undefined) \"toString\" (CreateArray))", "error 7"},
      {"(Apply 1 2 (CreateArray))", "error 10"},
      {"(Apply 1 \"toString\" 3)", "error 10"},
      {"(Apply 1 \"toString\")", "error 9"},
      {"(Apply (Fn \"f\" (CreateArray)) \"toString\" (CreateArray))", "'f'"},
      {"(Var \"f\") (Assign \"f\" (Fn \"f\" (CreateArray))) (SetProperty (Get \"f\") \"g\" (Fn "
       "\"g\" (CreateArray) (Return 4))) (Apply (Get \"f\") \"g\" (CreateArray))",
       "4"},
  });
}

TEST(ControlCommandsTest, Switch) {
  // Each body records itself in the map "log"; d is the default body.
  auto body = [](const std::string& name, bool breaks) {
    // One Case whose body sets the property name in log and, when breaks is set, ends with a
    // Break.
    return "(Case (Quote (SetProperty (Get \"log\") \"" + name + "\" 1)" +
           (breaks ? " (Break)" : "") + "))";
  };
  // The switch's own result is stored in r and listed first, followed by the log of the bodies
  // that ran.
  auto program = [&](const std::string& discriminant, const std::string& tests,
                     const std::string& bodies) {
    return "(Var \"log\") (Assign \"log\" (CreateObject)) (Var \"r\") (Assign \"r\" (Switch " +
           discriminant + " (Quote " + tests + ") (Quote " + bodies +
           "))) (CreateArray (Get "
           "\"r\") (Get \"log\"))";
  };
  // No body breaks here, so a match at b2 runs b2, b3 and then the default, as the first case
  // expects.
  std::string fallThrough = body("b1", false) + body("b2", false) + body("b3", false) +
                            "(Default (Quote (SetProperty (Get \"log\") \"d\" 1)))";
  // Matching is by the first equal test: discriminant 1 against tests "1" and 1 skips the string
  // and matches the second test, so only b2 runs. With 9 nothing matches, so only the default
  // runs, or nothing when there is none.
  struct SwitchCase {
    std::string program;
    const char* outcome;
  } cases[] = {
      {program("2", "1 2 3", fallThrough), "[undefined,{b2:1,b3:1,d:1}]"},
      {program("2", "1 2 3", body("b1", false) + body("b2", true) + body("b3", false)),
       "[undefined,{b2:1}]"},
      {program("9", "1 2 3", fallThrough), "[undefined,{d:1}]"},
      {program("9", "1 2 3", body("b1", false) + body("b2", false) + body("b3", false)),
       "[undefined,{}]"},
      {program("1", "\"1\" 1", body("b1", false) + body("b2", false)), "[undefined,{b2:1}]"},
      // A body list shorter than the tests ends the switch at the missing body.
      {program("2", "1 2 3", body("b1", false)), "[undefined,{}]"},
      {program("1", "1 2", body("b1", false)), "[undefined,{b1:1}]"},
      {"(Switch 1 2 (Quote))", "error 9"},
      {"(Switch 1 (Quote) 2)", "error 9"},
      {"(Switch 1 (Quote))", "error 9"},
      {"(Switch 1 (Quote (Get 5)) (Quote))", "error 10"},
      // Continue and return leave the switch as its result.
      {"(Switch 1 (Quote 1) (Quote (Case (Quote (Continue)))))", "<continue>"},
      {"(Switch 1 (Quote 2) (Quote (Case (Quote 1)) (Default (Quote (Return 3)))))", "<return 3>"},
      {"(Switch 1 (Quote 2) (Quote (Case (Quote 1)) (Default (Quote (Break)))))", "undefined"},
      {"(DefineFunction \"f\" (CreateArray) (Switch 1 (Quote 1) (Quote (Case (Quote (Return 5))))) "
       "(Return 0)) (@f)",
       "5"},
  };
  // A Break ends the switch with undefined, as does running out of bodies. Continue and return
  // leave the switch as its result, so a Return inside a function's switch returns 5 from the
  // function before its Return 0 is reached.
  for (const auto& c : cases) EXPECT_EQ(script_test::Run(c.program), c.outcome) << c.program;
}

TEST(VariableCommandsTest, DeclarationsAndAssignment) {
  // Assign to an undeclared name fails with 2, yet Get of one gives undefined. A repeated Var
  // resets the value to undefined. Assign to a constant returns the assigned 2 but leaves the
  // binding at 1, and a later Var or Const of that name changes nothing. Const takes name/value
  // pairs. Null evaluates its arguments, so an undeclared Assign among them still fails with 2,
  // and then ignores them.
  RunCases({
      {"(Var \"x\") (Assign \"x\" 5) (Get \"x\")", "5"},
      {"(Var \"x\") (Assign \"x\" 5)", "5"},
      {"(Assign \"x\" 1)", "error 2"},
      {"(Get \"x\")", "undefined"},
      {"(Assign 1 2)", "error 10"},
      {"(Assign \"x\")", "error 9"},
      {"(Get)", "error 9"},
      {"(Get 1)", "error 10"},
      {"(Var)", "undefined"},
      {"(Var \"a\" 1)", "error 10"},
      {"(Var \"a\" 1) (Get \"a\")", "error 10"},
      {"(Var \"x\") (Assign \"x\" 5) (Var \"x\") (Get \"x\")", "undefined"},
      {"(Const \"x\" 1) (Assign \"x\" 2)", "2"},
      {"(Const \"x\" 1) (Assign \"x\" 2) (Get \"x\")", "1"},
      {"(Const \"x\" 1) (Var \"x\") (Get \"x\")", "1"},
      {"(Const \"x\" 1) (Const \"x\" 2) (Get \"x\")", "1"},
      {"(Const \"x\")", "error 9"},
      {"(Const 1 2)", "error 10"},
      {"(Const \"a\" 1 2 3) (Get \"a\")", "error 10"},
      {"(Const \"a\" 1 \"b\" 2) (CreateArray (Get \"a\") (Get \"b\"))", "[1,2]"},
      {"(Null (Assign \"y\" 1))", "error 2"},
      {"(Null 1 2)", "null"},
      {"(Undefined 1)", "undefined"},
  });
}

// A variable counting up keeps its own number, which changes in place only while nothing else
// holds it (numbers above 1023 are values of their own).
TEST(VariableCommandsTest, NumbersHeldElsewhereKeepTheirValue) {
  // start leaves i at 2001. Each case then holds that number somewhere else (an array, an
  // argument, another variable, the result of an Assign) before step moves i on.
  const std::string start = "(Var \"i\") (Assign \"i\" 2000) (Assign \"i\" (Add (Get \"i\") 1)) ";
  const std::string step = "(Assign \"i\" (Add (Get \"i\") 1))";
  // Worked reading of the third case: j takes the value 2002 that step gave, the next step moves i
  // to 2003, and j still reads 2002. In the Const case, Assign returns 2001 while c stays 2000.
  // The loop steps i from 2001 until it is no longer below 2500.
  RunCases({
      {(start + "(Var \"a\") (Assign \"a\" (CreateArray (Get \"i\"))) " + step +
        " (CreateArray (Get \"a\") (Get \"i\"))")
           .c_str(),
       "[[2001],2002]"},
      {(start + "(DefineFunction \"f\" (CreateArray \"x\") " + step +
        " (Return (Get \"x\"))) (CreateArray (@f (Get \"i\")) (Get \"i\"))")
           .c_str(),
       "[2001,2002]"},
      {(start + "(Var \"j\") (Assign \"j\" " + step + ") " + step +
        " (CreateArray (Get \"j\") (Get \"i\"))")
           .c_str(),
       "[2002,2003]"},
      {(start + "(Var \"k\") (Assign \"k\" (Get \"i\")) " + step +
        " (CreateArray (Get \"k\") (Get \"i\"))")
           .c_str(),
       "[2001,2002]"},
      {"(Const \"c\" 2000) (CreateArray (Assign \"c\" (Add (Get \"c\") 1)) (Get \"c\"))",
       "[2001,2000]"},
      {"(Assign \"u\" (Add 1 2))", "error 2"},
      {"(Var \"x\") (Assign \"x\" 1) (Block (Assign \"u\" (Add (Get \"x\") 1)) 2)", "error 2"},
      {"(Var \"s\") (Assign \"s\" \"a\") (Assign \"s\" (Add (Get \"s\") 1)) (Get \"s\")", "'a1'"},
      {(start + "(While (LessThan (Get \"i\") 2500) " + step + " false (Quote)) (Get \"i\")")
           .c_str(),
       "2500"},
  });
}

// A place of a program that reads or assigns a name remembers where it found it; a declaration
// in a nearer scope, or a name made constant, afterwards must still decide what it sees.
TEST(VariableCommandsTest, RepeatedReadsAndWritesFollowLaterDeclarations) {
  // First case: f reads the outer g and gives 1. The block then declares its own g as 2, and the
  // second call of f sees that g. Second case: set first writes the outer x as 1. After the block
  // declares x, set writes the block's x as 2, so the block gives 2 while the outer x stays 1. In
  // the constant case, two increments leave c at 2, Const makes it 10, and the third increment's
  // write does not change it.
  RunCases({
      // The function's scope is reused between calls; the block it was defined in declares the
      // name between them.
      {"(Var \"g\") (Assign \"g\" 1) (Block (DefineFunction \"f\" (CreateArray) (Return "
       "(Get \"g\"))) (Var \"r\") (Assign \"r\" (CreateArray (@f))) (Var \"g\") (Assign "
       "\"g\" 2) (Apply (Get \"r\") \"push\" (CreateArray (@f))) (Get \"r\"))",
       "[1,2]"},
      // The same for assignments, of numbers and of other values.
      {"(Var \"x\") (Assign \"x\" 0) (CreateArray (Block (DefineFunction \"set\" (CreateArray "
       "\"v\") (Assign \"x\" (Get \"v\"))) (@set 1) (Var \"x\") (@set 2) (Get \"x\")) (Get "
       "\"x\"))",
       "[2,1]"},
      {"(Var \"x\") (Assign \"x\" \"a\") (CreateArray (Block (DefineFunction \"set\" "
       "(CreateArray \"v\") (Assign \"x\" (Get \"v\"))) (@set \"b\") (Var \"x\") (@set "
       "\"c\") (Get \"x\")) (Get \"x\"))",
       "['c','b']"},
      // The call's own scope gains the name on the second call only.
      {"(Var \"g\") (Assign \"g\" 1) (DefineFunction \"f\" (CreateArray \"k\") (If (Get "
       "\"k\") (Quote (Var \"g\") (Assign \"g\" 2))) (Return (Get \"g\"))) (CreateArray "
       "(@f 0) (@f 1) (@f 0) (Get \"g\"))",
       "[1,2,1,1]"},
      // A name made constant after some writes keeps its value.
      {"(Var \"c\") (Assign \"c\" 0) (DefineFunction \"inc\" (CreateArray) (Assign \"c\" "
       "(Add (Get \"c\") 1))) (@inc) (@inc) (Const \"c\" 10) (@inc) (Get \"c\")",
       "10"},
      // Five scopes up from the call.
      {"(Var \"g\") (Assign \"g\" 0) (Block (Block (Block (Block (DefineFunction \"h\" "
       "(CreateArray) (Assign \"g\" (Add (Get \"g\") 1))) (@h) (@h) (@h))))) (Get \"g\")",
       "3"},
  });
}

// CreateObject takes key/value pairs. The number 1 and the string "1" are one key, so the later
// 'b' wins, and an odd count fails with 9. Typeof gives 'object' for null, arrays, objects and a
// Break value, and 'number' for nan. The run scope binds require to a function.
TEST(VariableCommandsTest, LiteralsAndTypes) {
  RunCases({
      {"(CreateArray)", "[]"},
      {"(CreateArray 1 \"a\" true (Null))", "[1,'a',true,null]"},
      {"(CreateObject)", "{}"},
      {"(CreateObject \"a\" 1 \"b\" (CreateArray))", "{a:1,b:[]}"},
      {"(CreateObject 1 \"a\" \"1\" \"b\")", "{1:'b'}"},
      {"(CreateObject 1)", "error 9"},
      {"(CreateObject (Break) 1)", "error 5"},
      {"(Typeof (Null))", "'object'"},
      {"(Typeof (CreateArray))", "'object'"},
      {"(Typeof (CreateObject))", "'object'"},
      {"(Typeof (Fn \"f\" (CreateArray)))", "'function'"},
      {"(Typeof (Get \"require\"))", "'function'"},
      {"(Typeof 1)", "'number'"},
      {"(Typeof nan)", "'number'"},
      {"(Typeof \"s\")", "'string'"},
      {"(Typeof false)", "'boolean'"},
      {"(Typeof (Undefined))", "'undefined'"},
      {"(Typeof (Break))", "'object'"},
      {"(Typeof)", "error 9"},
  });
}

TEST(VariableCommandsTest, PropertyAccess) {
  // GetProperty and GetIndex must give the same outcome for every case below.
  for (const char* get : {"GetProperty", "GetIndex"}) {
    std::string g = get;
    // Strings are indexed by UTF-16 unit, so the four UTF-8 bytes give length 2. Only a whole,
    // non-negative, in-range index, written as a number or a numeric string, gives a character.
    // Numbers, null and booleans have no properties and give undefined.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"(" + g + " \"abc\" \"length\")", "3"},
        {"(" + g + " \"abc\" 1)", "'b'"},
        {"(" + g + " \"abc\" \"1\")", "'b'"},
        {"(" + g + " \"abc\" 3)", "undefined"},
        {"(" + g + " \"abc\" -1)", "undefined"},
        {"(" + g + " \"abc\" 1.5)", "undefined"},
        {"(" + g + " \"abc\" \"x\")", "undefined"},
        {"(" + g + " \"\xf0\x9f\x98\x80\" \"length\")", "2"},
        {"(" + g + " 5 \"x\")", "undefined"},
        {"(" + g + " (Null) \"x\")", "undefined"},
        {"(" + g + " true \"x\")", "undefined"},
        {"(" + g + " (CreateArray 1 2) \"length\")", "2"},
        {"(" + g + " (CreateArray 1 2) 1)", "2"},
        {"(" + g + " (CreateArray 1 2) \"1\")", "2"},
        {"(" + g + " (CreateArray 1 2) 5)", "undefined"},
        {"(" + g + " (CreateObject \"a\" 1) \"a\")", "1"},
        {"(" + g + " (CreateObject \"1\" 1) 1)", "1"},
        {"(" + g + " (CreateObject \"a\" 1) \"b\")", "undefined"},
        {"(" + g + " (CreateObject \"a\" 1) (Break))", "error 5"},
        {"(" + g + " (CreateObject))", "error 9"},
    };
    for (const auto& [program, outcome] : cases)
      EXPECT_EQ(script_test::Run(program), outcome) << program;
  }
  // Setting a property on a string or a number returns the value and changes nothing; on null or
  // undefined it fails with 6. An array set past its end grows with holes. Setting length lower
  // truncates the array. A negative length fails with 11 and an index of 100000000 fails with 19.
  RunCases({
      {"(SetProperty \"abc\" \"x\" 1)", "1"},
      {"(Var \"s\") (Assign \"s\" \"abc\") (SetProperty (Get \"s\") 0 \"z\") (Get \"s\")", "'abc'"},
      {"(SetProperty (Null) \"x\" 1)", "error 6"},
      {"(SetProperty (Undefined) \"x\" 1)", "error 6"},
      {"(SetProperty 5 \"x\" 1)", "1"},
      {"(SetProperty (CreateObject) \"x\")", "error 9"},
      {"(Var \"m\") (Assign \"m\" (CreateObject)) (SetProperty (Get \"m\") 1 \"v\") (Get \"m\")",
       "{1:'v'}"},
      {"(SetProperty (CreateObject) (Break) 1)", "error 5"},
      {"(Var \"a\") (Assign \"a\" (CreateArray)) (SetProperty (Get \"a\") 2 \"v\") (Get \"a\")",
       "[<hole>,<hole>,'v']"},
      {"(Var \"a\") (Assign \"a\" (CreateArray 1 2 3)) (SetProperty (Get \"a\") \"length\" 1) "
       "(Get \"a\")",
       "[1]"},
      {"(SetProperty (CreateArray) \"length\" -1)", "error 11"},
      {"(SetProperty (CreateArray) 100000000 1)", "error 19"},
      {"(Var \"f\") (Assign \"f\" (Fn \"f\" (CreateArray))) (SetProperty (Get \"f\") \"p\" 2) "
       "(GetProperty (Get \"f\") \"p\")",
       "2"},
  });
}

TEST(EvaluatorTest, InstructionLimit) {
  APMPRuntime runtime;
  APMPScopeRef scope = runtime.getRunScope();
  APMPValueRef literal = APMPNumberValue::numberWithDouble(1);
  APMPError error;
  // Each evaluated literal costs one instruction, so exactly APMPInstructionCountHardLimit
  // evaluations succeed without an error.
  for (int i = 0; i < APMPInstructionCountHardLimit && !error; ++i) {
    APMPEvaluator::evaluateStatement(literal, scope, &error);
  }
  EXPECT_FALSE(error);
  EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
  // One more evaluation fails with 18 and yields undefined; the count stays at the limit instead
  // of passing it.
  APMPValueRef result = APMPEvaluator::evaluateStatement(literal, scope, &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 18));
  EXPECT_TRUE(result->isUndefined());
  EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
  runtime.resetInstructionCount();
  EXPECT_EQ(runtime.getInstructionCount(), 0);
}

TEST(EvaluatorTest, ProgramsCannotResetTheirCount) {
  APMPRuntime runtime;
  // Inside a runtime, runtime.counter is an ordinary name: the program assigns it 0 and passes 0
  // as a parameter of that name, and the real count still ends above 10.
  EXPECT_EQ(script_test::Run(runtime,
                             "(Var \"runtime.counter\") (Assign \"runtime.counter\" 0) "
                             "(DefineFunction \"f\" (CreateArray \"runtime.counter\") 1) (@f 0)"),
            "1");
  EXPECT_GT(runtime.getInstructionCount(), 10);
}

TEST(EvaluatorTest, CounterOutsideARuntimeIsAVariable) {
  APMPScopeRef root = APMPScope::create();
  APMPScopeRef child = root->createChildScope();
  APMPError error;
  // Outside a runtime the count is kept in a variable named runtime.counter. When none exists it
  // is declared in the scope passed in, here child, and counts 1, then 2.
  EXPECT_EQ(APMPIncrementInstructionCounter(child, &error), 1);
  EXPECT_EQ(APMPIncrementInstructionCounter(child, &error), 2);
  EXPECT_FALSE(root->hasName(u"runtime.counter"));  // Declared where the count was made.
  // A root counter already at the limit makes the next increment fail with 18, and the returned
  // count is the limit, not one past it.
  root->addValue(APMPNumberValue::numberWithDouble(APMPInstructionCountHardLimit),
                 u"runtime.counter");
  EXPECT_EQ(APMPIncrementInstructionCounter(root, &error), APMPInstructionCountHardLimit);
  EXPECT_TRUE(APMPErrorHasCode(error, 18));
  error.reset();
  // A counter that holds a control value instead of a number fails with 4.
  root->addValue(APMPControlValue::breakValue(), u"runtime.counter");
  APMPIncrementInstructionCounter(root, &error);
  EXPECT_TRUE(APMPErrorHasCode(error, 4));
}

// executeStatements gives the last value and stops at the first control value or error, so the
// Assign after Continue never runs. An empty list gives undefined.
TEST(EvaluatorTest, ExecuteStatementsStopsAtControlValuesAndErrors) {
  APMPRuntime runtime;
  APMPScopeRef scope = runtime.getRunScope();
  struct Case {
    const char* statements;
    const char* outcome;
  } cases[] = {
      {"", "undefined"},
      {"1 2", "2"},
      {"1 (Continue) (Assign \"nope\" 1)", "<continue>"},
      {"(Return 4) 5", "<return 4>"},
      {"1 (Get 5) 2", "error 10"},
  };
  for (const auto& c : cases) {
    APMPError error;
    APMPValueRef result =
        APMPEvaluator::executeStatements(script_test::Statements(c.statements), scope, &error);
    EXPECT_EQ(script_test::Outcome(result, error), c.outcome) << c.statements;
  }
  // APMPEvaluateArguments stops at the failing second statement and returns two entries, so the
  // third statement is never reached.
  APMPError error;
  APMPValueList results =
      APMPEvaluateArguments(script_test::Statements("1 (Get 5) 2"), scope, &error);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_TRUE(APMPErrorHasCode(error, 10));
}

TEST(EvaluatorTest, ArgumentCountChecks) {
  APMPValueList two(2, APMPUndefined());
  APMPError error;
  // Every check returns true for a matching count and leaves the error unset; each failure below
  // sets code 9 and returns false.
  EXPECT_TRUE(APMPHasExpectedArgumentLength(two, 2, &error));
  EXPECT_TRUE(APMPAssertArgumentsAtLeast(two, 2, &error));
  EXPECT_TRUE(APMPAssertArgumentsAtMost(two, 2, &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(APMPHasExpectedArgumentLength(two, 1, &error));
  EXPECT_TRUE(APMPErrorHasCode(error, 9));
  error.reset();
  EXPECT_FALSE(APMPAssertArgumentsAtLeast(two, 3, &error));
  EXPECT_TRUE(APMPErrorHasCode(error, 9));
  error.reset();
  EXPECT_FALSE(APMPAssertArgumentsAtMost(two, 1, &error));
  EXPECT_TRUE(APMPErrorHasCode(error, 9));
}

TEST(EvaluatorTest, IntegerConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    int32_t int32;
    uint32_t uint32;
  } cases[] = {
      {2147483648.0, -2147483647 - 1, 2147483648u},
      {4294967296.0, 0, 0},
      {-1.5, -1, 4294967295u},
      {-1, -1, 4294967295u},
      {nan, 0, 0},
      {inf, 0, 0},
      {-inf, 0, 0},
      {4294967297.9, 1, 1},
      {-4294967297.0, -1, 4294967295u},
      {1e300, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPToInt32(c.value), c.int32) << c.value;
    EXPECT_EQ(APMPToUInt32(c.value), c.uint32) << c.value;
  }
  // APMPToInteger truncates without wrapping: NaN gives 0, infinity stays infinite, and a negative
  // fraction or -0.0 keeps its sign as -0.
  EXPECT_EQ(APMPToInteger(nan), 0);
  EXPECT_EQ(APMPToInteger(-2.7), -2);
  EXPECT_EQ(APMPToInteger(2.7), 2);
  EXPECT_EQ(APMPToInteger(inf), inf);
  EXPECT_TRUE(std::signbit(APMPToInteger(-0.0)));
  EXPECT_TRUE(std::signbit(APMPToInteger(-0.5)));
}

}  // namespace

namespace {

// Arithmetic and orderings over variables are compiled on first use; a chain outside a runtime
// (counting in a variable) always evaluates node by node. Both must give the same outcome and
// count the same instructions, from a fresh count and from every count near the limit.
TEST(EvaluatorTest, CompiledArithmeticCountsAndGivesWhatEvaluationDoes) {
  // The values the expressions read: x is 7, s and t are strings, u is declared but never
  // assigned, n is NaN, r receives assignments, and f returns its argument.
  const std::string variables =
      "(Var \"x\") (Assign \"x\" 7) (Var \"s\") (Assign \"s\" \"a\") (Var \"t\") "
      "(Assign \"t\" \"b\") (Var \"u\") (Var \"n\") (Assign \"n\" nan) (Var \"r\") "
      "(DefineFunction \"f\" (CreateArray \"v\") (Return (Get \"v\")))";
  // Each expression reads these variables alongside literals. Modulus by 0 and comparisons with
  // NaN cover results that are NaN or false.
  const std::vector<std::string> expressions = {
      "(Add (Get \"x\") 1)",
      "(Subtract (Multiply (Get \"x\") 3) (Divide (Get \"x\") 2))",
      "(Modulus (Get \"x\") 4)",
      "(Modulus (Get \"x\") 0)",
      "(Multiply (Subtract 0 (Get \"x\")) 0)",
      "(LessThan (Get \"x\") 8)",
      "(LessThanEquals (Get \"x\") 7)",
      "(GreaterThan (Add (Get \"x\") 1) (Get \"x\"))",
      "(GreaterThanEquals 6 (Get \"x\"))",
      "(LessThan (Get \"n\") 1)",
      "(GreaterThanEquals (Get \"n\") (Get \"n\"))",
      // A variable and a number, each operation.
      "(Subtract (Get \"x\") 2)",
      "(Multiply (Get \"x\") 2)",
      "(GreaterThan (Get \"x\") 6)",
      "(GreaterThan (Get \"x\") 7)",
      "(GreaterThanEquals (Get \"x\") 7)",
      "(GreaterThanEquals (Get \"x\") 8)",
      "(LessThanEquals (Get \"n\") 1)",
      "(Multiply (Get \"s\") 2)",
      // Reads of anything but a number, and shapes the compiled form does not take.
      "(Add (Get \"s\") (Get \"x\"))",
      "(Add (Get \"x\") (Get \"u\"))",
      "(Add (Get \"missing\") 1)",
      "(LessThan (Get \"s\") (Get \"t\"))",
      "(Add (LessThan 1 2) (Get \"x\"))",
      "(Add (Get \"x\") true)",
      "(Add (Add (Add (Add (Get \"x\") 1) (Add (Get \"x\") 2)) (Add (Add (Get \"x\") 3) (Get "
      "\"x\"))) (Add (Add (Get \"x\") 4) (Get \"x\")))",
  };
  // What each wrapper gives and counts, as "outcome / count".
  auto inRuntime = [&](const std::string& program, int32_t start) {
    // Each call builds a fresh runtime and declares the variables again, so no compiled form or
    // count carries over between cases.
    APMPRuntime runtime;
    script_test::Run(runtime, variables);
    const APMPScopeRef& scope = runtime.globalScope();
    APMPValueList statements = script_test::Statements(program);
    // Sets the count directly, so an expression can start a few instructions short of the limit.
    scope->instructionCounterScope()->setInstructionCount(start);
    APMPError error;
    APMPValueRef value;
    // Twice: the first run compiles, the second runs what was compiled.
    for (int run = 0; run < 2 && !error; ++run) {
      // The count is reset to start before the second run, so the reported count covers only the
      // compiled run. If the first run fails, the loop stops and that failure is what gets
      // compared.
      if (run == 1) scope->instructionCounterScope()->setInstructionCount(start);
      value = APMPEvaluator::evaluateStatement(statements[0], scope, &error);
    }
    return script_test::Outcome(value, error) + " / " +
           std::to_string(runtime.getInstructionCount() - start);
  };
  // Outside a runtime nothing is compiled, and the count starts at start in the runtime.counter
  // variable, which is read back for the result.
  auto nodeByNode = [&](const std::string& program, int32_t start) {
    APMPScopeRef scope = APMPScope::create();
    // The collector a runtime gives its scopes: the functions defined here keep this scope alive,
    // and it frees them when the helper ends.
    auto collector = std::make_shared<APMPObjectManager>();
    scope->setObjectManager(collector);
    APMPError error;
    for (const auto& statement : script_test::Statements(variables)) {
      APMPEvaluator::evaluateStatement(statement, scope, &error);
    }
    // Added only after the setup statements, so counting starts from start exactly when the
    // expression begins.
    scope->addValue(APMPNumberValue::numberWithDouble(start), u"runtime.counter");
    APMPValueRef value =
        APMPEvaluator::evaluateStatement(script_test::Statements(program)[0], scope, &error);
    return script_test::Outcome(value, error) + " / " +
           std::to_string(
               APMPToInt32(scope->valueForName(u"runtime.counter")->doubleValueOrError(&error)) -
               start);
  };
  for (const auto& expression : expressions) {
    // The same expression as an assignment, as an If condition, as a call argument, and as an
    // assignment in a block that reads r back.
    for (const std::string& program :
         {"(Assign \"r\" " + expression + ")", "(If " + expression + " (Quote 1) (Quote 2))",
          "(@f " + expression + ")",
          // An assignment whose value nobody keeps.
          "(Block (Assign \"r\" " + expression + ") (Get \"r\"))"}) {
      // Starts a few instructions short of the limit make the limit fall inside each expression.
      // Both ways must then stop at the same instruction, with the same outcome and the same
      // count.
      for (int32_t start :
           {0, APMPInstructionCountHardLimit - 24, APMPInstructionCountHardLimit - 12,
            APMPInstructionCountHardLimit - 9, APMPInstructionCountHardLimit - 6,
            APMPInstructionCountHardLimit - 5, APMPInstructionCountHardLimit - 4,
            APMPInstructionCountHardLimit - 3, APMPInstructionCountHardLimit - 1}) {
        EXPECT_EQ(inRuntime(program, start), nodeByNode(program, start))
            << program << " from " << start;
      }
    }
  }
}

}  // namespace
