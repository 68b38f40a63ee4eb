// Hostile programs that no table names: the long operands and the steps of the hostile tables
// combined at random, nested in each other (a long operation on the result of another, a callback
// of a method that does another long operation, a step inside a chain of blocks, a recursion, a
// closure or a loop). Each program is made from a fixed seed, so that a failure replays, and runs
// on a freshly loaded runtime: its first event and a second one repeat the step forever, and each
// must end (with the limit's error or the program's own) within the CPU backstop and one read of
// the clock, be kept as it was logged, and leave the next event to run normally (or the program
// given up for what it keeps). A run over the CPU bound is made again, and fails the test when a
// second run of three is over it too (script_test::kCpuRuns: the time a busy host charges to a
// thread without its work seldom falls on two runs).
//
// QUELLMARK_HOSTILE_SEED_BASE=N shifts the seeds, to try other programs than the ones kept here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime_error.h"
#include "analytics/script/script_test_support.h"

namespace {

using script_test::CpuOverAllowance;
using script_test::Doubled;
using script_test::EventOutcome;
using script_test::HandleNamed;

enum class Kind { kText, kArray, kMap, kPattern, kFunction };

// An operand a program's setup makes, and roughly what keeping it costs the program between
// events (megabytes) and in the load's instructions (thousands), so that a program's operands stay
// within what a runtime may keep and a load may spend.
struct Operand {
  const char* name;
  Kind kind;
  int megabytes;
  int kiloInstructions;
  std::string setup;
  std::vector<std::string> texts = {};  // Texts that the setup makes as well.
};

std::string CountTo(int n, const std::string& body) {
  return "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") " + std::to_string(n) +
         ") (Assign \"k\" (Add (Get \"k\") 1)) false (Quote " + body + "))";
}

const std::vector<Operand>& Operands() {
  using script_test::GeneratedOperandSetup;
  static const std::vector<Operand> operands = {
      {"s", Kind::kText, 8, 340, GeneratedOperandSetup("s")},
      {"d", Kind::kText, 8, 340, GeneratedOperandSetup("d")},
      {"y", Kind::kText, 8, 340, GeneratedOperandSetup("y") + " " + GeneratedOperandSetup("q")},
      {"w", Kind::kText, 2, 142, GeneratedOperandSetup("w")},
      {"n", Kind::kText, 1, 1, GeneratedOperandSetup("n")},
      {"pd", Kind::kText, 8, 470, GeneratedOperandSetup("pd")},
      {"gn", Kind::kText, 1, 1, script_test::LongGlobalNameSetup()},
      {"a", Kind::kArray, 7, 34, GeneratedOperandSetup("a")},
      {"refs", Kind::kArray, 1, 2, script_test::ComposedRefsSetup()},
      {"nums", Kind::kArray, 1, 82,
       "(Var \"nums\") (Assign \"nums\" (CreateArray)) " +
           CountTo(4096,
                   "(Apply (Get \"nums\") \"push\" (CreateArray (Multiply (Get \"k\") 1.1)))")},
      // 16,384 references to a text of 2^21 units, and a text of that length that differs from
      // it in its last unit.
      {"lr",
       Kind::kArray,
       10,
       430,
       Doubled("lt", "x", 21) +
           " (Var \"ly\") (Assign \"ly\" (Add (Apply (Get \"lt\") \"slice\" (CreateArray 1)) "
           "\"y\")) (Var \"lr\") (Assign \"lr\" (CreateArray (Get \"lt\"))) " +
           CountTo(14,
                   "(Assign \"lr\" (Apply (Get \"lr\") \"concat\" (CreateArray (Get \"lr\"))))"),
       {"lt", "ly"}},
      // 2^17 references to one number.
      {"ca", Kind::kArray, 14, 300,
       "(Var \"ca\") (Assign \"ca\" (CreateArray 1.5)) " +
           CountTo(17,
                   "(Assign \"ca\" (Apply (Get \"ca\") \"concat\" (CreateArray (Get \"ca\"))))")},
      // An array without elements and 8 names of 2^17 units.
      {"na", Kind::kArray, 3, 460,
       Doubled("ns", "x", 17) + " (Var \"na\") (Assign \"na\" (CreateArray)) " +
           CountTo(8, "(SetProperty (Get \"na\") (Add (Get \"k\") (Get \"ns\")) 1)")},
      {"m", Kind::kMap, 7, 525, GeneratedOperandSetup("m")},
      // 16 names of 2^17 units, and a map of one short name.
      {"lm", Kind::kMap, 8, 380,
       Doubled("ls", "x", 17) + " (Var \"lm\") (Assign \"lm\" (CreateObject)) " +
           CountTo(16, "(SetProperty (Get \"lm\") (Add (Get \"k\") (Get \"ls\")) 1)")},
      {"sm", Kind::kMap, 0, 0, "(Var \"sm\") (Assign \"sm\" (CreateObject \"a\" 1))"},
      {"p", Kind::kPattern, 1, 1, script_test::CaseInsensitiveClassesSetup()},
      // A pattern of 1,024 groups.
      {"gp", Kind::kPattern, 1, 1, Doubled("gp", "(a)", 10)},
      {"f", Kind::kFunction, 5, 411, GeneratedOperandSetup("f")},
  };
  return operands;
}

// Patterns written out: back-references, nested and alternating repetitions, classes of the
// whole range, properties, a long case-insensitive literal.
const std::vector<std::string>& PatternLiterals() {
  static const std::vector<std::string> patterns = {
      "\"(x+)\\\\1y\"",
      "\"(?i)(x+)\\\\1y\"",
      "\"(a|aa)*b\"",
      "\"(.*)*z\"",
      "\"(a+)+$\"",
      "\"[\\\\x{0}-\\\\x{10FFFF}]+z\"",
      "\"(?i)[\\\\x{0}-\\\\x{10FFFF}]{3}q\"",
      "\"\\\\p{L}+\\\\d\"",
      "\"(?i)" + std::string(200, 'a') + "\"",
      "\"(?i)([\\\\x{0}-\\\\x{10FFFF}]*)\\\\1\\\\1z\"",
      "\"(\\\\s*)*\\\\S$\"",
  };
  return patterns;
}

struct Generated {
  std::string name;  // The seed and the operands.
  std::string setup;
  std::string step;
};

// Makes one program from a seed: picks operands within what a runtime may keep, then a step that
// combines them.
class ProgramMaker {
 public:
  explicit ProgramMaker(uint32_t seed) : random_(seed), seed_(seed) { choosePalette(); }

  Generated make() {
    std::string step = wrap(this->step(2 + pick(2)));
    Generated generated;
    generated.name = "seed " + std::to_string(seed_) + ", operands";
    for (const Operand* operand : palette_) {
      generated.name += std::string(" ") + operand->name;
      generated.setup += operand->setup + " ";
    }
    generated.step = step;
    return generated;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  const T& oneOf(const std::vector<T>& items) {
    return items[static_cast<size_t>(pick(static_cast<int>(items.size())))];
  }

  bool has(const char* name) const {
    return std::any_of(palette_.begin(), palette_.end(),
                       [&](const Operand* o) { return std::string(o->name) == name; });
  }
  std::string operand(Kind kind) {
    std::vector<std::string> names;
    for (const Operand* o : palette_) {
      if (o->kind == kind) names.push_back(o->name);
      if (kind == Kind::kText) names.insert(names.end(), o->texts.begin(), o->texts.end());
    }
    if (kind == Kind::kText) names.insert(names.end(), locals_.begin(), locals_.end());
    const std::string& name = oneOf(names);
    if (name == "x") return "(Add \"\" (Get \"x\"))";  // A callback's element, as text.
    return "(Get \"" + name + "\")";
  }

  // One operand of each kind at least, and up to three more, while they fit: at most 30 MB kept
  // and 950,000 instructions of setup (a runtime keeps at most 32 MB; a load has the budget of an
  // event).
  void choosePalette() {
    std::vector<const Operand*> all;
    std::vector<const Operand*> byKind[5];
    for (const Operand& o : Operands()) {
      all.push_back(&o);
      byKind[static_cast<int>(o.kind)].push_back(&o);
    }
    int megabytes = 0, kilo = 0;
    // One that fits, from `candidates`.
    auto take = [&](const std::vector<const Operand*>& candidates) {
      std::vector<const Operand*> fitting;
      for (const Operand* o : candidates) {
        if (std::find(palette_.begin(), palette_.end(), o) == palette_.end() &&
            megabytes + o->megabytes <= 30 && kilo + o->kiloInstructions <= 950) {
          fitting.push_back(o);
        }
      }
      if (fitting.empty()) return;
      const Operand* o = oneOf(fitting);
      palette_.push_back(o);
      megabytes += o->megabytes;
      kilo += o->kiloInstructions;
    };
    for (Kind kind : {Kind::kMap, Kind::kText, Kind::kArray, Kind::kPattern}) {
      take(byKind[static_cast<int>(kind)]);
    }
    const int more = pick(4);
    for (int i = 0; i < more; ++i) take(all);
  }

  std::string shortText() {
    return oneOf(std::vector<std::string>{"\"x\"", "\"a\"", "\"ab\"", "\"\""});
  }

  std::string text(int depth) {
    if (depth <= 0 || chance(35)) return operand(Kind::kText);
    const int d = depth - 1;
    switch (pick(12)) {
      case 0:
        return "(Add " + text(d) + " \"z\")";
      case 1:
        return "(Add " + text(d) + " " + text(d) + ")";
      case 2:
        return "(Apply " + text(d) + " \"" + oneOf(std::vector<std::string>{"slice", "substring"}) +
               "\" (CreateArray 1))";
      case 3:
        return "(Apply " + text(d) + " \"" +
               oneOf(std::vector<std::string>{"toUpperCase", "toLowerCase", "toLocaleLowerCase",
                                              "trim", "toString"}) +
               "\" (CreateArray))";
      case 4:
        return "(Apply " + text(d) + " \"replace\" (CreateArray " + shortText() + " \"z\"))";
      case 5:
        return "(Apply " + text(d) + " \"replace\" (CreateArray " + shortText() + " " +
               callback(d) + "))";
      case 6:
        return "(Apply " + text(d) + " \"concat\" (CreateArray " + text(d) + "))";
      case 7:
        return "(Apply " + array(d) + " \"join\" (CreateArray " +
               (chance(50) ? shortText() : text(d)) + "))";
      case 8:
        return "(Add \"\" " + array(d) + ")";
      case 9:
        return "(GetIndex " + array(d) + " " + std::to_string(pick(3)) + ")";
      case 10:
        return "(Add " + text(d) + " " + operand(Kind::kPattern) + ")";
      default:
        return "(Apply " + text(d) + " \"charAt\" (CreateArray " + text(d) + "))";
    }
  }

  std::string array(int depth) {
    if (depth <= 0 || chance(35)) return operand(Kind::kArray);
    const int d = depth - 1;
    switch (pick(9)) {
      case 0: {
        std::string separator = chance(50) ? shortText() : text(d);
        if (has("y") && chance(30)) separator = "(Get \"q\")";
        return "(Apply " + text(d) + " \"split\" (CreateArray " + separator + "))";
      }
      case 1:
        return "(Apply " + text(d) + " \"match\" (CreateArray " + pattern(d) + "))";
      case 2:
        return "(Apply " + array(d) + " \"" + oneOf(std::vector<std::string>{"map", "filter"}) +
               "\" (CreateArray " + callback(d) + "))";
      case 3:
        return "(Apply " + array(d) + " \"slice\" (CreateArray 1))";
      case 4:
        return "(Apply " + array(d) + " \"concat\" (CreateArray " + array(d) + "))";
      case 5:
        return "(Apply " + array(d) + " \"sort\" (CreateArray" +
               (chance(60) ? " " + callback(d) : "") + "))";
      case 6:
        return "(Apply " + array(d) + " \"reverse\" (CreateArray))";
      case 7:
        return "(CreateArray " + text(d) + " " + text(d) + " " + array(d) + ")";
      default:
        return "(Apply " + array(d) + " \"splice\" (CreateArray 1 1))";
    }
  }

  std::string pattern(int depth) {
    switch (pick(4)) {
      case 0:
        return operand(Kind::kPattern);
      case 1: {  // A new pattern at every step, compiled anew.
        const std::string name = oneOf(patternNames());
        return "(Assign \"" + name + "\" (Add (Get \"" + name + "\") \"a\"))";
      }
      case 2:
        return depth > 0 ? text(depth - 1) : oneOf(PatternLiterals());
      default:
        return oneOf(PatternLiterals());
    }
  }
  std::vector<const char*> patternNames() {
    std::vector<const char*> names;
    for (const Operand* o : palette_) {
      if (o->kind == Kind::kPattern) names.push_back(o->name);
    }
    return names;
  }

  // A function of an element x (as text) and an index y that does a long operation.
  std::string callback(int depth) {
    locals_.push_back("x");
    std::string body = step(std::max(depth, 0));
    locals_.pop_back();
    return "(Fn \"cb\" (CreateArray \"x\" \"y\") (Return " + body + "))";
  }

  std::string step(int depth) {
    const int d = std::max(depth - 1, 0);
    switch (pick(depth > 0 ? 19 : 8)) {
      case 0:
        return "(Apply " + text(d) + " \"" +
               oneOf(std::vector<std::string>{"indexOf", "lastIndexOf"}) + "\" (CreateArray " +
               (has("y") && chance(40) ? "(Get \"q\")" : text(d)) + "))";
      case 1:
        return "(Apply " + text(d) + " \"" + oneOf(std::vector<std::string>{"search", "match"}) +
               "\" (CreateArray " + pattern(d) + "))";
      case 2:
        return "(" +
               oneOf(std::vector<std::string>{"LessThan", "Equals", "IdentityEquals", "NotEquals",
                                              "GreaterThanEquals"}) +
               " " + text(d) + " " + text(d) + ")";
      case 3:
        return "(" + oneOf(std::vector<std::string>{"Multiply", "Subtract", "BitwiseOr"}) + " " +
               text(d) + " 1)";
      case 4:
        return "(GetProperty " + operand(Kind::kMap) + " " + text(d) + ")";
      case 5:
        return "(Apply " + operand(Kind::kMap) + " \"hasOwnProperty\" (CreateArray " + text(d) +
               "))";
      case 6:
        return "(Apply " + array(d) + " \"" +
               oneOf(std::vector<std::string>{"indexOf", "lastIndexOf", "join"}) +
               "\" (CreateArray " + text(d) + "))";
      case 7:
        return "(Switch " + text(d) + " (Quote " + text(d) + " " + text(d) + ") (Quote))";
      case 8:
        return "(ForIn \"k\" " + operand(Kind::kMap) + " (Quote " + (chance(50) ? step(d) : "") +
               "))";
      case 9:
        return "(ForOf \"c\" " + (chance(50) ? text(d) : array(d)) + " (Quote " +
               (chance(50) ? step(d) : "") + "))";
      case 10:
        return "(Apply " + array(d) + " \"" +
               oneOf(std::vector<std::string>{"forEach", "every", "some", "map", "filter"}) +
               "\" (CreateArray " + callback(d) + "))";
      case 11:
        return "(Apply " + array(d) + " \"" +
               oneOf(std::vector<std::string>{"reduce", "reduceRight"}) + "\" (CreateArray " +
               callback(d) + " 0))";
      case 12:
        return "(Apply " + array(d) + " \"sort\" (CreateArray " + callback(d) + "))";
      case 13:
        return "(SetProperty " + operand(Kind::kMap) + " " + text(d) + " 1)";
      case 14:
        if (has("f")) return "(@f " + text(d) + " " + text(d) + ")";
        return text(depth);
      case 15:
        if (has("f")) return "(Fn \"g\" (Get \"fs\") (Return " + text(d) + "))";
        return array(depth);
      case 16:
        return "(Apply " + text(d) + " \"split\" (CreateArray " + text(d) + "))";
      case 17:
        return "(ExpressionList " + step(d) + " " + step(d) + ")";
      default:
        return "(Apply " + text(d) + " \"replace\" (CreateArray " + text(d) + " " + callback(d) +
               "))";
    }
  }

  // Puts the step in one or two of: a chain of blocks (declaring the long name where the
  // program has it), a recursion, a closure over a local text, a loop of its own.
  std::string wrap(std::string step) {
    const int wrappers = pick(3);
    for (int i = 0; i < wrappers; ++i) {
      switch (pick(4)) {
        case 0: {
          // All chains together leave room under the deepest tree a program may send for the
          // step and the other wrappers.
          const int depth = std::max(std::min(1 + pick(100), kMostWrappingBlocks - blocks_), 0);
          blocks_ += depth;
          const bool names = has("gn");
          if (names && chance(50)) step = "(ExpressionList " + step + " (Get (Get \"gn\")))";
          for (int b = 0; b < depth; ++b) {
            step = "(Block " + std::string(names ? "(Var (Get \"bn\")) " : "") + step + ")";
          }
          break;
        }
        case 1:
          step =
              "(Var \"rec\") (Assign \"rec\" (Fn \"rec\" (CreateArray \"r\") (If (GreaterThan "
              "(Get \"r\") 0) (Quote (Return (@rec (Subtract (Get \"r\") 1))))) " +
              step + " (Return 0))) (@rec " + std::to_string(1 + pick(60)) + ")";
          break;
        case 2: {
          locals_.push_back("cv");
          const std::string inner = this->step(2);
          locals_.pop_back();
          step = "(Var \"cv\") (Assign \"cv\" " + text(1) +
                 ") (Var \"cl\") (Assign \"cl\" (Fn \"cl\" (CreateArray) " + inner + " " + step +
                 " (Return 0))) (@cl)";
          break;
        }
        default:
          step = "(Var \"i2\") (Assign \"i2\" 0) (While (LessThan (Get \"i2\") " +
                 std::to_string(2 + pick(1000)) +
                 ") (Assign \"i2\" (Add (Get \"i2\") 1)) false (Quote " + step + "))";
          break;
      }
    }
    return step;
  }

  std::mt19937 random_;
  const uint32_t seed_;
  std::vector<const Operand*> palette_;
  std::vector<std::string> locals_;  // Names of texts in reach of the step being made.
  int blocks_ = 0;                   // Of the chains of blocks wrapped around the step.
  static constexpr int kMostWrappingBlocks = 120;
};

// The step for a trace: each run of a nested block, and of closing brackets, written once with
// its count.
std::string Compact(std::string step) {
  for (const std::string run : {"(Block (Var (Get \"bn\")) ", "(Block ", ")"}) {
    std::string out;
    for (size_t i = 0; i < step.size();) {
      size_t n = 0;
      while (step.compare(i + n * run.size(), run.size(), run) == 0) ++n;
      if (n > 2) {
        out += run + "x" + std::to_string(n) + " ";
        i += n * run.size();
      } else {
        out += step[i++];
      }
    }
    step = out;
  }
  return step;
}

uint32_t SeedBase() {
  const char* base = std::getenv("QUELLMARK_HOSTILE_SEED_BASE");
  return base ? static_cast<uint32_t>(std::strtoul(base, nullptr, 10)) : 0;
}

class HostileCombinationsTest : public testing::TestWithParam<int> {};

// Loads a generated program. The setup of the largest spends most of a load's budget (up to
// 950,000 instructions and 30 MB of fresh pages), so on a machine busy enough its CPU time can pass
// the backstop. The setup is this test's fixture, not what it tests: it is loaded with the backstop
// widened (script_test::Load()), so that its instructions decide, and any failure fails the test.
std::unique_ptr<APMPEventEditing> LoadGenerated(const std::string& program) {
  auto wire = script_test::WireProgram(program);
  if (!wire) {
    ADD_FAILURE() << "the program does not encode";
    return nullptr;
  }
  const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
  auto editing = std::make_unique<APMPEventEditing>();
  fnd::Error error;
  if (editing->loadProgram(*wire, &error)) return editing;
  ADD_FAILURE() << "load failed: " << error.description();
  return nullptr;
}

TEST_P(HostileCombinationsTest, EveryEventEndsWithinTheBackstop) {
  const uint32_t seed = SeedBase() + static_cast<uint32_t>(GetParam());
  const Generated generated = ProgramMaker(seed).make();
  SCOPED_TRACE(generated.name + ", step " + Compact(generated.step));
  // One run from the load: the events' CPU times over their allowance.
  auto run = [&]() -> std::string {
    auto editing = LoadGenerated(script_test::HostileProgram(generated.setup, generated.step));
    if (editing == nullptr) return "";  // The load failed the test.
    const APMPMemoryAccount& account = *editing->runtime().memoryAccount();
    std::string over;
    for (const char* which : {"first event", "second event"}) {
      SCOPED_TRACE(which);
      EventOutcome hostile = HandleNamed(*editing, "hostile");
      // The step repeats forever: only an error ends it, and the event is kept as it was logged.
      EXPECT_NE(hostile.error, "");
      EXPECT_EQ(hostile.name, "hostile");
      // Within the backstop and one clock check, by the budget's own count and from outside (the
      // whole call, what the event leaves to release included).
      const std::string event = std::string(which) + " (" + hostile.error + ")";
      over += CpuOverAllowance(event + ", budget's count", account.cpuBudget().usedNanos());
      over += CpuOverAllowance(event + ", whole call", hostile.cpuNanos);
    }
    EventOutcome next = HandleNamed(*editing, "next");
    if (next.error.empty()) {
      EXPECT_EQ(next.name, "normal");
    } else {
      // The program kept more than its bound across events: it was given up and its memory freed.
      EXPECT_EQ(next.error, "runtime 18");
      EXPECT_LT(account.liveBytes(), int64_t{1} << 20);
    }
    return over;
  };
  script_test::ExpectWithinCpuAllowance(run);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileCombinationsTest, testing::Range(0, 100));

}  // namespace
