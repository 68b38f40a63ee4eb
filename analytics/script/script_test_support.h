// Test support for the scripting runtime: program trees written in a compact notation, a
// readable rendering of values, and hostile programs loaded into an event editing and run on
// events. Not for production code.
//
// Notation: a program is a sequence of forms. A form is
//   "text"            a string entity (escapes: \" and \\)
//   12, -1.5, 1e21    a number entity
//   nan               a number entity without a value (NaN)
//   true, false       boolean entities
//   (Name args...)    a statement whose code is the command Name (Add, Assign, Get, ...)
//   (@code args...)   a statement with that literal code ("11", "myFunction")
// Example: (Var "x") (Assign "x" (Add (Get "x") 1))
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/proto/field_accessors.h"
#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/script/commands/array_command_evaluator.h"
#include "analytics/script/commands/command_registrar.h"
#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/string_command_evaluator.h"
#include "analytics/script/cpu_budget.h"
#include "analytics/script/event_editing/editing_error.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_entity_converter.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/map_value.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace script_test {

using Entity = std::shared_ptr<APMPBRuntimeEntity>;

inline const std::map<std::string, std::u16string_view>& CommandNames() {
  static const std::map<std::string, std::u16string_view> names = {
      {"Add", APMPCommandAdd},
      {"And", APMPCommandAnd},
      {"Apply", APMPCommandApply},
      {"Assign", APMPCommandAssign},
      {"Break", APMPCommandBreak},
      {"Case", APMPCommandCase},
      {"Continue", APMPCommandContinue},
      {"CreateArray", APMPCommandCreateArray},
      {"CreateObject", APMPCommandCreateObject},
      {"Default", APMPCommandDefault},
      {"Divide", APMPCommandDivide},
      {"Equals", APMPCommandEquals},
      {"ExpressionList", APMPCommandExpressionList},
      {"Get", APMPCommandGet},
      {"GetIndex", APMPCommandGetIndex},
      {"GetProperty", APMPCommandGetProperty},
      {"GreaterThan", APMPCommandGreaterThan},
      {"GreaterThanEquals", APMPCommandGreaterThanEquals},
      {"IdentityEquals", APMPCommandIdentityEquals},
      {"IdentityNotEquals", APMPCommandIdentityNotEquals},
      {"If", APMPCommandIf},
      {"LessThan", APMPCommandLessThan},
      {"LessThanEquals", APMPCommandLessThanEquals},
      {"Modulus", APMPCommandModulus},
      {"Multiply", APMPCommandMultiply},
      {"Negate", APMPCommandNegate},
      {"Not", APMPCommandNot},
      {"NotEquals", APMPCommandNotEquals},
      {"Or", APMPCommandOr},
      {"PostDecrement", APMPCommandPostDecrement},
      {"PostIncrement", APMPCommandPostIncrement},
      {"PreDecrement", APMPCommandPreDecrement},
      {"PreIncrement", APMPCommandPreIncrement},
      {"Return", APMPCommandReturn},
      {"Subtract", APMPCommandSubtract},
      {"Switch", APMPCommandSwitch},
      {"Ternary", APMPCommandTernary},
      {"Typeof", APMPCommandTypeof},
      {"Var", APMPCommandVar},
      {"While", APMPCommandWhile},
      {"SetProperty", APMPCommandSetProperty},
      {"Undefined", APMPCommandUndefined},
      {"Null", APMPCommandNull},
      {"Quote", APMPCommandQuote},
      {"ForIn", APMPCommandForIn},
      {"DefineFunction", APMPCommandDefineFunction},
      {"Fn", APMPCommandFn},
      {"Const", APMPCommandConst},
      {"Block", APMPCommandBlock},
      {"ForInConst", APMPCommandForInConst},
      {"ForInLet", APMPCommandForInLet},
      {"BitwiseAnd", APMPCommandBitwiseAnd},
      {"BitwiseLeftShift", APMPCommandBitwiseLeftShift},
      {"BitwiseNot", APMPCommandBitwiseNot},
      {"BitwiseOr", APMPCommandBitwiseOr},
      {"BitwiseRightShift", APMPCommandBitwiseRightShift},
      {"BitwiseUnsignedRightShift", APMPCommandBitwiseUnsignedRightShift},
      {"BitwiseXor", APMPCommandBitwiseXor},
      {"ForLet", APMPCommandForLet},
      {"ForOf", APMPCommandForOf},
      {"ForOfConst", APMPCommandForOfConst},
      {"ForOfLet", APMPCommandForOfLet},
  };
  return names;
}

// Entity builders.
inline Entity NewEntity(int32_t type) {
  Entity entity = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  if (type != 0) NANOSetInt32(entity.get(), APMPBRuntimeEntity::kType, type);
  return entity;
}
inline Entity StringEntity(const std::string& text) {
  Entity entity = NewEntity(1);
  NANOSetString(entity.get(), APMPBRuntimeEntity::kTag4String, fnd::Value(text));
  return entity;
}
inline Entity NumberEntity(double value) {
  Entity entity = NewEntity(2);
  NANOSetDouble(entity.get(), APMPBRuntimeEntity::kNumberValue, value);
  return entity;
}
inline Entity BooleanEntity(bool value) {
  Entity entity = NewEntity(3);
  NANOSetBool(entity.get(), APMPBRuntimeEntity::kBoolValue, value ? 1 : 0);
  return entity;
}
inline Entity StatementEntity(const std::string& code, const std::vector<Entity>& arguments) {
  Entity entity = NewEntity(4);
  NANOSetString(entity.get(), APMPBRuntimeEntity::kStringValue, fnd::Value(code));
  fnd::Array children;
  for (const auto& argument : arguments) {
    children.emplace_back(std::shared_ptr<fnd::Record>(argument));
  }
  NANOSetArray(entity.get(), APMPBRuntimeEntity::kChildren, &children);
  return entity;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<Entity> parseProgram() {
    std::vector<Entity> forms;
    skipSpace();
    while (pos_ < text_.size()) {
      forms.push_back(parseForm());
      skipSpace();
    }
    return forms;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " at " + std::to_string(pos_) + " in " + std::string(text_));
  }
  std::string word() {
    size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
           text_[pos_] != '(' && text_[pos_] != ')') {
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }
  Entity parseForm() {
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      std::string name = word();
      std::string code;
      if (!name.empty() && name[0] == '@') {
        code = name.substr(1);
      } else {
        auto it = CommandNames().find(name);
        if (it == CommandNames().end()) fail("unknown command " + name);
        code = fnd::FromUTF16(it->second);
      }
      std::vector<Entity> arguments;
      skipSpace();
      while (pos_ < text_.size() && text_[pos_] != ')') {
        arguments.push_back(parseForm());
        skipSpace();
      }
      if (pos_ >= text_.size()) fail("missing )");
      ++pos_;
      return StatementEntity(code, arguments);
    }
    if (c == '"') {
      ++pos_;
      std::string out;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
        out += text_[pos_++];
      }
      if (pos_ >= text_.size()) fail("unterminated string");
      ++pos_;
      return StringEntity(out);
    }
    std::string w = word();
    if (w == "true") return BooleanEntity(true);
    if (w == "false") return BooleanEntity(false);
    if (w == "nan") return NewEntity(2);
    if (w == "inf") return NumberEntity(std::numeric_limits<double>::infinity());
    if (w == "-inf") return NumberEntity(-std::numeric_limits<double>::infinity());
    try {
      size_t used = 0;
      double value = std::stod(w, &used);
      if (used != w.size()) fail("bad number " + w);
      return NumberEntity(value);
    } catch (const std::logic_error&) {
      fail("bad token " + w);
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The entities of a program in the notation above.
inline std::vector<Entity> Program(std::string_view text) { return Parser(text).parseProgram(); }

// The runtime values of a program's forms (converted without a runtime).
inline APMPValueList Statements(std::string_view text) {
  APMPValueList values;
  for (const auto& entity : Program(text)) {
    APMPError error;
    values.push_back(APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, &error));
    if (error) throw std::runtime_error("conversion failed: " + error->description());
  }
  return values;
}

// A readable rendering: undefined, null, true, 1.5, 'text', [1,'a',<hole>], {a:1},
// function f, <return 5>, <break>, <statement 3>.
inline std::string Show(const APMPValueRef& value, int depth = 0) {
  if (!value) return "<null pointer>";
  if (depth > 8) return "...";
  APMPError error;
  switch (value->kind()) {
    case APMPRuntimeValue::Kind::kHole:
      return "<hole>";
    case APMPRuntimeValue::Kind::kString:
      return "'" + static_cast<const APMPStringValue&>(*value).utf8Value() + "'";
    case APMPRuntimeValue::Kind::kArray: {
      std::string out = "[";
      const auto& elements = static_cast<const APMPArrayValue&>(*value).elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ",";
        out += Show(elements[i], depth + 1);
      }
      return out + "]";
    }
    case APMPRuntimeValue::Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, v] :
           static_cast<const APMPMapValue&>(*value).propertyMap().entries()) {
        if (!first) out += ",";
        first = false;
        out += fnd::FromUTF16(name) + ":" + Show(v, depth + 1);
      }
      return out + "}";
    }
    case APMPRuntimeValue::Kind::kFunction:
      return "function " +
             fnd::FromUTF16(static_cast<const APMPFunctionValue&>(*value).functionName());
    case APMPRuntimeValue::Kind::kStatement:
      return "<statement " +
             fnd::FromUTF16(static_cast<const APMPStatementValue&>(*value).functionName()) + ">";
    case APMPRuntimeValue::Kind::kControl: {
      const auto& control = static_cast<const APMPControlValue&>(*value);
      std::string out = "<" + fnd::FromUTF16(std::u16string(control.typeName()));
      if (control.isReturn()) out += " " + Show(control.data(), depth + 1);
      return out + ">";
    }
    default:
      return fnd::FromUTF16(value->stringValueOrError(&error));
  }
}

// "error N" for a runtime error, else the rendering of the value.
inline std::string Outcome(const APMPValueRef& value, const APMPError& error) {
  if (error) {
    if (error->domain() == APMPErrorDomain) return "error " + std::to_string(error->code());
    return "error " + error->domain() + " " + std::to_string(error->code());
  }
  return Show(value);
}

// Runs a program at the top level of `runtime` and renders its outcome.
inline std::string Run(APMPRuntime& runtime, std::string_view program) {
  APMPError error;
  APMPValueRef value = runtime.executeStatements(Program(program), &error);
  return Outcome(value, error);
}

// Runs a program in a fresh runtime.
inline std::string Run(std::string_view program) {
  APMPRuntime runtime;
  return Run(runtime, program);
}

// Statements that make `name` a string of 2^doublings copies of `unit`.
inline std::string Doubled(const std::string& name, const std::string& unit, int doublings) {
  return "(Var \"" + name + "\") (Assign \"" + name + "\" \"" + unit +
         "\") (Var \"i\") (Assign \"i\" 0) (While (LessThan (Get \"i\") " +
         std::to_string(doublings) +
         ") (Assign \"i\" (Add (Get \"i\") 1)) false (Quote (Assign \"" + name + "\" (Add (Get \"" +
         name + "\") (Get \"" + name + "\")))))";
}

// A call of the edited event's method `method` with the argument expressions `arguments`.
inline std::string EventCall(const std::string& method, const std::string& arguments) {
  return "(Apply (Get \"e\") \"" + method + "\" (CreateArray " + arguments + "))";
}

// Hostile steps generated from the command set and the method tables: every command and every
// method of texts, arrays and maps called with the longest operands a program can make, as
// receiver, argument, key or separator. The operands are variables that each step's setup makes:
//   s   a text of 2^22 units
//   d   a text of 2^22 digits
//   a   an array of 2^16 one-unit texts
//   m   a map of 32,768 keys
//   f   a function of 16,384 parameters, whose names are fs
//   cb  a function of one parameter that returns 1
// Setups of hostile programs that the tests and the benchmark share. "p": a case-insensitive
// pattern of six classes of the whole code range.
inline std::string CaseInsensitiveClassesSetup() {
  std::string setup = "(Var \"p\") (Assign \"p\" \"(?i)";
  for (int i = 0; i < 6; ++i) setup += "[\\\\x{0}-\\\\x{10FFFF}]";
  return setup + "\")";
}
// `body` repeated `times` times by a loop over the counter variable `counter` (declared by it),
// which runs from 1 to `times` inside the body.
inline std::string CountedLoop(const std::string& counter, int times, const std::string& body) {
  const std::string get = "(Get \"" + counter + "\")";
  return "(Var \"" + counter + "\") (Assign \"" + counter + "\" 0) (While (LessThan " + get + " " +
         std::to_string(times) + ") (Assign \"" + counter + "\" (Add " + get +
         " 1)) false (Quote " + body + "))";
}

// "m": a map of 32 names of 2^17 units.
inline std::string LongNamesSetup() {
  return Doubled("s", "x", 17) + " (Var \"m\") (Assign \"m\" (CreateObject)) " +
         CountedLoop("k", 32, "(SetProperty (Get \"m\") (Add (Get \"k\") (Get \"s\")) 1)");
}
// "y": a^(2^22), and "q": a^(units - 1) b, a needle that nearly matches at every position of y.
inline std::string PeriodicNeedleSetup(int units = 63) {
  return Doubled("y", "a", 22) + " (Var \"q\") (Assign \"q\" \"" +
         std::string(static_cast<size_t>(units - 1), 'a') + "b\")";
}
// "y": 2^12 runs of a^1023 b, and "q": a^62 b, found at the end of every run after nearly
// matching at each of its positions: a split makes a part of 961 units for each run.
inline std::string PeriodicPartsSetup() {
  return Doubled("y", std::string(1023, 'a') + "b", 12) + " (Var \"q\") (Assign \"q\" \"" +
         std::string(62, 'a') + "b\")";
}
// "refs": 64 references to a text of 2^14 composed letters.
inline std::string ComposedRefsSetup() {
  return Doubled("big", "\xC3\xA9", 14) + " (Var \"refs\") (Assign \"refs\" (CreateArray)) " +
         CountedLoop("k", 64, "(Apply (Get \"refs\") \"push\" (CreateArray (Get \"big\")))");
}

// "c": 4,096 references to "s", a text of 2^22 units, and "t": a text of that length that differs
// from it in its last unit only, so that comparing the two reads both in full.
inline std::string LongTextReferencesSetup() {
  return Doubled("s", "x", 22) +
         " (Var \"t\") (Assign \"t\" (Add (Apply (Get \"s\") \"slice\" (CreateArray 1)) \"y\")) "
         "(Var \"c\") (Assign \"c\" (CreateArray (Get \"s\"))) " +
         CountedLoop("j", 12,
                     "(Assign \"c\" (Apply (Get \"c\") \"concat\" (CreateArray (Get \"c\"))))");
}
// "a": an array without elements and with 16 names of 2^17 units.
inline std::string ArrayLongNamesSetup() {
  return Doubled("s", "x", 17) + " (Var \"a\") (Assign \"a\" (CreateArray)) " +
         CountedLoop("k", 16, "(SetProperty (Get \"a\") (Add (Get \"k\") (Get \"s\")) 1)");
}

// "gn": a global's name of 2^14 + 1 units, declared; "bn": a name of the same length that differs
// from it in its last unit only, so that comparing the two reads both in full.
inline std::string LongGlobalNameSetup() {
  return Doubled("ln", "x", 14) +
         " (Var \"gn\") (Assign \"gn\" (Add (Get \"ln\") \"g\")) (Var \"bn\") (Assign \"bn\" "
         "(Add (Get \"ln\") \"b\")) (Var (Get \"gn\")) (Assign (Get \"gn\") 1)";
}
// Blocks nested `depth` deep, each declaring the variable named bn, and the global named gn read
// in the innermost: the read looks for the long name in every block on its way out.
inline std::string DeepBlocksGlobalRead(int depth) {
  std::string step = "(Get (Get \"gn\"))";
  for (int i = 0; i < depth; ++i) step = "(Block (Var (Get \"bn\")) " + step + ")";
  return step;
}
// Blocks nested `depth` deep, the innermost making a closure and calling it: each step leaves a
// cycle of the closure and its chain of scopes for the collection to free.
inline std::string ClosuresInDeepBlocks(int depth) {
  std::string step = "(Var \"f\") (Assign \"f\" (Fn \"f\" (CreateArray) (Return 1))) (@f)";
  for (int i = 0; i < depth; ++i) step = "(Block " + step + ")";
  return step;
}
// Near the deepest that a program tree may nest inside a callback's loop (APMPMaximumNestingDepth).
inline constexpr int kDeepBlocks = 180;

// A name of 255 units, one short of the length from which names are charged, ending in `last`:
// two of them share all but their last unit, so that comparing them reads both in full.
inline std::string NearlyChargedName(char last) { return std::string(254, 'x') + last; }
// "(Var NAME)" of `names` names of NearlyChargedName() ('a', 'b', ...) in each of `depth` nested
// blocks, the innermost running `inner` `times` times: whatever `inner` looks up by a name of the
// same length is compared with every name of every block on its way out.
inline std::string BlocksOfNearlyChargedNames(int depth, int names, const std::string& inner,
                                              int times) {
  std::string declarations;
  for (int i = 0; i < names; ++i) {
    declarations += "(Var \"" + NearlyChargedName(static_cast<char>('a' + i)) + "\") ";
  }
  std::string step;
  for (int i = 0; i < times; ++i) step += inner + " ";
  for (int i = 0; i < depth; ++i) step = "(Block " + declarations + step + ")";
  return step;
}
// Declares the global NearlyChargedName('z') (a name no block declares), set to 1.
inline std::string NearlyChargedGlobalSetup() {
  const std::string name = NearlyChargedName('z');
  return "(Var \"" + name + "\") (Assign \"" + name + "\" 1)";
}
// The hostile reads and writes of that global through kDeepBlocks blocks of `names` names just
// short of the charge: `inner` (NearlyChargedGlobalRead(), ...) `times` times in the innermost
// block.
inline constexpr int kNearlyChargedSearches = 128;
inline std::string ThroughNearlyChargedBlocks(int names, const std::string& inner,
                                              int times = kNearlyChargedSearches) {
  return BlocksOfNearlyChargedNames(kDeepBlocks, names, inner, times);
}
// 20 names, a scope with an index (from 12 names): each search there hashes the name under the
// process's key and compares it with about one name, where an unkeyed index of this size compared
// it with every one. 8 searches, so that one step stays far within the budget.
inline constexpr int kMostNamesComparedInFull = 20;
inline constexpr int kSearchesThroughHashedBlocks = 8;
// A write searches twice.
inline constexpr int kNearlyChargedWrites = kNearlyChargedSearches / 2;
inline std::string NearlyChargedGlobalRead() { return "(Get \"" + NearlyChargedName('z') + "\")"; }
// A global that no scope declares ('y').
inline std::string NearlyChargedMissingRead() { return "(Get \"" + NearlyChargedName('y') + "\")"; }
inline std::string NearlyChargedGlobalWrite() {
  return "(Assign \"" + NearlyChargedName('z') + "\" 1)";
}

struct GeneratedStep {
  std::string family;  // "command", "text method", "array method", "map" or "function".
  std::string name;    // What is called and with which operands, e.g. "split(s, s) of s".
  std::string setup;
  std::string step;
};

inline std::string GeneratedOperandSetup(const std::string& operand) {
  if (operand == "s") return Doubled("s", "x", 22);
  if (operand == "d") return Doubled("d", "1", 22);
  // The worst shapes of texts for particular work: a run that a needle (q: a^62 b) nearly matches
  // at every position, blanks beyond ASCII, composed letters (brought into NFD), a number padded
  // with blanks, and a pattern with a back-reference.
  if (operand == "y") return Doubled("y", "a", 22);
  if (operand == "q") return "(Var \"q\") (Assign \"q\" \"" + std::string(62, 'a') + "b\")";
  if (operand == "w") return Doubled("w", "\xE3\x80\x80", 20);
  if (operand == "n") return Doubled("n", "\xC3\xA9", 16);
  if (operand == "pd") {
    return Doubled("pd", " ", 22) + " (Assign \"pd\" (Add (Get \"pd\") \"1\"))";
  }
  if (operand == "r") return "(Var \"r\") (Assign \"r\" \"(x+)\\\\1y\")";
  // Patterns of the costliest constructs, each at its worst within the bounds: 128 named
  // characters; look-aheads that read the rest of the subject, repeated; an atomic group of a
  // property (over "u", 2^21 astral letters); a case-insensitive quoted literal of 256 units;
  // nested classes and named classes closed over case.
  if (operand == "rn") {
    std::string pattern;
    for (int i = 0; i < 128; ++i) pattern += "\\\\N{CANCEL TAG}";
    return "(Var \"rn\") (Assign \"rn\" \"" + pattern + "\")";
  }
  if (operand == "rl") return "(Var \"rl\") (Assign \"rl\" \"x(?:(?=.*)){100}y\")";
  if (operand == "ra") return "(Var \"ra\") (Assign \"ra\" \"(?>\\\\p{L}*)q\")";
  if (operand == "u") return Doubled("u", "\xF0\x9D\x90\x80", 21);
  if (operand == "rq") {
    return "(Var \"rq\") (Assign \"rq\" \"(?i)\\\\Q" + std::string(256, 'x') + "\\\\E\")";
  }
  if (operand == "rc") {
    return "(Var \"rc\") (Assign \"rc\" \"(?i)[[a][\\\\p{L}]][[x]\\\\w][[:age=3.2:]]\")";
  }
  if (operand == "a") {
    return Doubled("as", "x", 16) +
           " (Var \"a\") (Assign \"a\" (Apply (Get \"as\") \"split\" (CreateArray \"\")))";
  }
  auto countTo = [](int n) {
    return "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") " + std::to_string(n) +
           ") (Assign \"k\" (Add (Get \"k\") 1)) false (Quote ";
  };
  const std::string count = countTo(32768);
  if (operand == "m") {
    return "(Var \"m\") (Assign \"m\" (CreateObject)) " + count +
           "(SetProperty (Get \"m\") (Get \"k\") 1)))";
  }
  if (operand == "f") {
    return "(Var \"fs\") (Assign \"fs\" (CreateArray)) " + countTo(16384) +
           "(Apply (Get \"fs\") \"push\" (CreateArray (Add \"p\" (Get \"k\")))))) (Var \"f\") "
           "(Assign \"f\" (Fn \"f\" (Get \"fs\") (Return 1)))";
  }
  if (operand == "cb") {
    return "(Var \"cb\") (Assign \"cb\" (Fn \"cb\" (CreateArray \"x\") (Return 1)))";
  }
  return "";
}

inline std::vector<GeneratedStep> GeneratedHostileSteps() {
  std::vector<GeneratedStep> steps;
  // `receiver` and `arguments` name operands, or are literal expressions (quoted or in brackets).
  auto add = [&](const std::string& family, const std::string& name,
                 const std::vector<std::string>& operands, const std::string& step) {
    std::string setup;
    std::vector<std::string> made;
    for (const auto& operand : operands) {
      if (std::find(made.begin(), made.end(), operand) != made.end()) continue;
      made.push_back(operand);
      const std::string part = GeneratedOperandSetup(operand);
      if (!part.empty()) setup += part + " ";
    }
    steps.push_back({family, name, setup, step});
  };
  auto expression = [](const std::string& operand) {
    return GeneratedOperandSetup(operand).empty() ? operand : "(Get \"" + operand + "\")";
  };
  auto list = [&](const std::vector<std::string>& operands) {
    std::string text;
    for (const auto& operand : operands) text += (text.empty() ? "" : ", ") + operand;
    return text;
  };
  auto apply = [&](const std::string& family, const std::string& method,
                   const std::string& receiver, const std::vector<std::string>& arguments) {
    std::string step = "(Apply " + expression(receiver) + " \"" + method + "\" (CreateArray";
    for (const auto& argument : arguments) step += " " + expression(argument);
    step += ")";
    std::vector<std::string> operands = arguments;
    operands.insert(operands.begin(), receiver);
    add(family, method + "(" + list(arguments) + ") of " + receiver, operands, step + ")");
  };

  // Commands, each code with the long operands as its arguments. Break and Return end the loop
  // that repeats them.
  for (const auto& code : APMPCommandRegistrar::sharedInstance().allCommands()) {
    if (code == APMPCommandBreak || code == APMPCommandReturn) continue;
    const std::string name = fnd::FromUTF16(code);
    for (const std::vector<std::string>& operands :
         std::vector<std::vector<std::string>>{{"s", "s"}, {"d", "d"}, {"a", "m"}, {"pd", "pd"}}) {
      add("command", name + "(" + list(operands) + ")", operands,
          "(@" + name + " " + expression(operands[0]) + " " + expression(operands[1]) + ")");
    }
  }
  // Text methods: a long receiver, long arguments, a short receiver with long arguments.
  for (const auto& method : APMPStringCommandEvaluator::sharedInstance().methodNames()) {
    const std::string name = fnd::FromUTF16(method);
    for (const auto& [receiver, arguments] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"s", {}},
                                                                       {"s", {"s"}},
                                                                       {"s", {"s", "s"}},
                                                                       {"s", {"d", "d"}},
                                                                       {"\"ab\"", {"s"}},
                                                                       {"\"ab\"", {"s", "s"}},
                                                                       {"\"ab\"", {"d", "d"}},
                                                                       {"y", {"q"}},
                                                                       {"w", {}},
                                                                       {"n", {"n"}},
                                                                       {"s", {"r"}},
                                                                       {"s", {"rl"}},
                                                                       {"u", {"ra"}},
                                                                       {"s", {"rq"}},
                                                                       {"\"ab\"", {"rn"}},
                                                                       {"\"ab\"", {"rc"}}}) {
      apply("text method", name, receiver, arguments);
    }
  }
  // Array methods: a long array with long texts, long digit texts, itself or a callback.
  for (const auto& method : APMPArrayCommandEvaluator::sharedInstance().methodNames()) {
    const std::string name = fnd::FromUTF16(method);
    for (const auto& [receiver, arguments] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a", {}},
             {"a", {"s"}},
             {"a", {"d", "d"}},
             {"a", {"a"}},
             {"a", {"cb"}},
             {"(CreateArray 1 2)", {"s"}}}) {
      apply("array method", name, receiver, arguments);
    }
  }
  // Maps of many keys read, written and asked with long keys.
  apply("map", "hasOwnProperty", "m", {"s"});
  apply("map", "hasOwnProperty", "m", {"d"});
  add("map", "m[s]", {"m", "s"}, "(GetProperty (Get \"m\") (Get \"s\"))");
  add("map", "m[s] = 1", {"m", "s"}, "(SetProperty (Get \"m\") (Get \"s\") 1)");
  add("map", "for in m", {"m"}, "(ForIn \"k\" (Get \"m\") (Quote))");
  // Functions of many parameters made and called.
  add("function", "f()", {"f"}, "(@f)");
  add("function", "f(s)", {"f", "s"}, "(@f (Get \"s\"))");
  add("function", "function of fs", {"f"}, "(Fn \"g\" (Get \"fs\") (Return 1))");
  return steps;
}

// Event editing: programs sent as real wire bytes (the program message encoded, decoded and
// loaded) and the events they edit.

// The program message of top-level statements in the test notation, through the wire.
inline std::shared_ptr<APMPBProgram> WireProgram(const std::string& statements) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array entities;
  for (const auto& entity : Program(statements)) {
    entities.emplace_back(std::shared_ptr<fnd::Record>(entity));
  }
  NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
  std::optional<fnd::Data> bytes = program->protoBuffer();
  if (!bytes) return nullptr;
  return APMPBProgram::initWithBuffer(*bytes);
}

// One edit callback: on the event "once" it runs `step` once, on "hostile" it repeats `step`
// forever; on every event it then renames the event to "normal" and keeps the edit.
inline std::string HostileProgram(const std::string& setup, const std::string& step) {
  return "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
         "(Var \"log\") (Assign \"log\" (@require \"internal.eventLogger\")) " +
         setup +
         " (@reg 0 (Fn \"cb\" (CreateArray \"e\") "
         "(Var \"n\") (Assign \"n\" " +
         EventCall("getEventName", "") +
         ") "
         "(If (IdentityEquals (Get \"n\") \"once\") (Quote " +
         step +
         ")) "
         "(If (IdentityEquals (Get \"n\") \"hostile\") (Quote (While true 0 false (Quote " +
         step + ")))) " + EventCall("setEventName", "\"normal\"") +
         " (Return 0)) (CreateObject \"type\" \"edit\"))";
}

struct EventOutcome {
  std::string error;  // "", "runtime N" or "editing N".
  std::string name;
  int32_t instructions = 0;
  int64_t cpuNanos = 0;  // The thread's CPU time of the whole call, as seen from outside.
};

// An event of that name with `parameters` parameters "p0", "p1", ... holding their index.
inline EventOutcome HandleNamed(APMPEventEditing& editing, const std::string& name,
                                int parameters = 0) {
  fnd::Dictionary values;
  for (int i = 0; i < parameters; ++i) {
    values.set(fnd::Value("p" + std::to_string(i)), fnd::Value(static_cast<int64_t>(i)));
  }
  fnd::Error error;
  APMPEvent event(name, 100, std::move(values));
  const int64_t started = APMPThreadCpuNanos();
  editing.handleEvent(event, &error);
  EventOutcome outcome;
  outcome.cpuNanos = APMPThreadCpuNanos() - started;
  if (!error.domain().empty()) {
    outcome.error = (error.domain() == APMPEErrorDomain ? "editing " : "runtime ") +
                    std::to_string(error.code());
  }
  outcome.name = editing.eventContext().outputEvent().name();
  outcome.instructions = editing.runtime().getInstructionCount();
  return outcome;
}

// How many times the backstop is widened for work that a test does not hold to it (a program's
// load, the instruction limit's own results): a copy into fresh pages that its charge puts at half
// a budget took up to 32 budgets of the plain loop's timing on a machine whose other cores built,
// so the whole budget of such work fits in 1,000 budgets, and the instruction limit decides.
inline constexpr int kWidenedBackstop = 20;

// An event editing with `program` loaded (a failure to load fails the test).
// The program's load is the premise of a test, not its subject: it runs with the backstop widened
// (APMPCpuBackstopWidening), so that a machine slower than the process's timing of the plain loop
// does not end a setup that its instructions allow.
inline std::unique_ptr<APMPEventEditing> Load(const std::string& program) {
  const APMPCpuBackstopWidening widened(kWidenedBackstop);
  auto editing = std::make_unique<APMPEventEditing>();
  auto wire = WireProgram(program);
  EXPECT_TRUE(wire);
  if (!wire) return editing;
  fnd::Error error;
  EXPECT_TRUE(editing->loadProgram(*wire, &error)) << error.description();
  return editing;
}

// The CPU backstop of one event (cpu_budget.h), and where the watcher stops the event before it.
inline int64_t EventCpuLimit() { return APMPCpuBudgetMultiple * APMPPlainLoopBudgetNanos(); }
inline int64_t EventCpuStop() {
  return (APMPCpuBudgetMultiple - APMPCpuStopMarginBudgets) * APMPPlainLoopBudgetNanos();
}
// How many times slower than the process measured it the plain loop runs now, 1 at least: one event
// of it (`while (true) 0` to the instruction limit) in a runtime of its own, in the calling
// thread's CPU time. A loaded machine (a compile on the other hardware thread of the core, caches
// and memory bandwidth shared) makes every step cost more CPU time than that measurement says.
inline double PlainLoopSlowdownNow() {
  APMPRuntime runtime;
  const std::vector<Entity> loop = Program("(While true 0 false (Quote 0))");
  runtime.resetInstructionCount();
  APMPError error;
  const int64_t started = APMPThreadCpuNanos();
  runtime.executeStatements(loop, &error);
  const double nanos = static_cast<double>(APMPThreadCpuNanos() - started);
  return std::max(1.0, nanos / static_cast<double>(APMPPlainLoopBudgetNanos()));
}
// CPU nanoseconds that the slowest piece of a copy of the longest text (APMPMaximumStringLength
// units) into fresh pages costs now, copied as the runtime copies long texts (a buffer of
// APMPNewTextBuffer(), a piece of fnd::kUnitsCopiedBetweenStopChecks units between two checks of
// the stop point): the longest step of such a copy that may be running when an event reaches its
// stop point. The kernel zeroes (and, on a machine short of memory, reclaims) the pages in the
// faulting thread's CPU time, so a busy machine raises it far more than the plain loop's cost.
inline int64_t FreshCopyPieceNanosNow() {
  static const std::u16string longest(APMPMaximumStringLength, u'x');
  std::u16string copy = APMPNewTextBuffer(longest.size());
  int64_t slowest = 0;
  for (size_t at = 0; at < longest.size(); at += fnd::kUnitsCopiedBetweenStopChecks) {
    const int64_t started = APMPThreadCpuNanos();
    copy.append(std::u16string_view(longest).substr(at, fnd::kUnitsCopiedBetweenStopChecks));
    slowest = std::max(slowest, APMPThreadCpuNanos() - started);
  }
  return slowest;
}
// What an event that the backstop ends may cost, for an event that took `measured` CPU
// nanoseconds: the stop point, the margin after it for the step that runs at that moment, and one
// clock check of the watcher. The work after the stop point is work like any other, which a loaded
// machine slows: the margin is taken at the speed the plain loop runs now, timed right after the
// event (on an idle machine: the backstop and one clock check). An event past that may have been
// in a piece of a copy into fresh pages at its stop point, whose cost the plain loop does not
// follow: it is held to the stop point, the margin and four such pieces at the cost of the
// slowest piece of a fresh copy now. Call it outside any event.
inline int64_t MostEventCpu(int64_t measured) {
  const double margin = static_cast<double>(APMPCpuStopMarginBudgets * APMPPlainLoopBudgetNanos()) *
                        PlainLoopSlowdownNow();
  const int64_t most = EventCpuStop() + static_cast<int64_t>(margin) + APMPCpuWatchNanos;
  if (measured <= most) return most;
  return most + 4 * FreshCopyPieceNanosNow();
}

// A thread's CPU clock in this virtual machine counts more than the thread's work: the hypervisor
// reports no stolen time and interrupts are not accounted apart, so the time in which the virtual
// CPU was held back or served an interrupt is charged to the thread that was running on it. With
// every core busy, two consecutive reads of the clock in a loop that did nothing else were up to
// 6.7 ms apart (about one a second above 1 ms), and an event of a run on an oversubscribed machine
// was charged 22 ms past its stop point, where the same program's work after its stop point takes
// 0.05 to 0.2 ms here and faults in no page. Such time falls anywhere and seldom twice; work that
// runs on past the stop point does so in most runs of the same program. So a run whose CPU times
// pass their allowance is made again, from the start, up to twice: the bound fails when one of
// those runs passes it too (two runs of three), and holds when both stay within it.
inline constexpr int kCpuRuns = 3;

// "" when `cpu` is within MostEventCpu(cpu); otherwise a line saying what passed it and by how
// much.
inline std::string CpuOverAllowance(const std::string& what, int64_t cpu) {
  const int64_t most = MostEventCpu(cpu);
  if (cpu <= most) return "";
  return what + ": CPU " + std::to_string(cpu / 1000) + " us, allowed " +
         std::to_string(most / 1000) + " us, backstop " + std::to_string(EventCpuLimit() / 1000) +
         " us\n";
}

// Calls `run` (one whole run from a fresh start: the program loaded, its events handled, every
// check but the CPU bounds asserted as usual; it answers a line for each bound on CPU time that did
// not hold: the CpuOverAllowance() lines of its events, or a premise such as work spent to a
// quarter of a budget before the stop point that ended past it). When the run passes its allowance,
// it is made again, up to kCpuRuns runs in all, until a second run passes it (a failure, with both
// runs' lines) or every later run stays within it (said on standard output, with the first run's
// lines).
template <typename Run>
void ExpectWithinCpuAllowance(Run&& run) {
  const std::string first = run();
  if (first.empty()) return;
  for (int i = 2; i <= kCpuRuns; ++i) {
    const std::string again = run();
    if (!again.empty()) {
      ADD_FAILURE() << "CPU over the allowance in run 1:\n"
                    << first << "and in run " << i << ":\n"
                    << again;
      return;
    }
  }
  std::printf("CPU over the allowance in run 1 only of %d:\n%s", kCpuRuns, first.c_str());
}

// A host function that works without any charge, as a native path that was missed would: each
// call spins on the thread's CPU clock for a two-hundredth of the plain loop's budget.
class UnchargedWork final : public APMPFunctionValue {
 public:
  explicit UnchargedWork(int* calls) : APMPFunctionValue(u"uncharged"), calls_(calls) {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    ++*calls_;
    const int64_t until = APMPThreadCpuNanos() + APMPPlainLoopBudgetNanos() / 200;
    while (APMPThreadCpuNanos() < until) {
    }
    return APMPUndefined();
  }

 private:
  int* calls_;
};

// A program with the uncharged host function of UnchargedWork as "work", whose step is `step`.
inline std::unique_ptr<APMPEventEditing> LoadWithUnchargedWork(int* calls,
                                                               const std::string& step) {
  auto editing = std::make_unique<APMPEventEditing>();
  editing->setModuleCreator([calls] { return APMPMakeRef<UnchargedWork>(calls); },
                            "test.uncharged");
  auto wire = WireProgram(
      HostileProgram("(Var \"work\") (Assign \"work\" (@require \"test.uncharged\"))", step));
  EXPECT_TRUE(wire);
  fnd::Error error;
  EXPECT_TRUE(wire && editing->loadProgram(*wire, &error)) << error.description();
  return editing;
}

}  // namespace script_test
