/*
 * Tests of the scripting runtime, mostly run through script_test::Run, which evaluates program
 * text in the given runtime and gives back the shown result or "error N". One runtime lives
 * through each test, so the globals, cached modules and instruction count that one Run leaves are
 * seen by the next. The host modules (remote settings, app metadata, logger) are installed with
 * setModuleCreator under their module names and reached through @require. RecordingLogger takes
 * the logger's place where a test must read back each line and each count of dropped lines. The
 * later tests use scopes, property maps and the collector directly, without running programs.
 */
#include "analytics/script/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "analytics/foundation/test_support.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/pixie_logger.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/map_value.h"
#include "analytics/script/work_meter.h"

namespace {

// Records every line a script logs.
class RecordingLogger : public APMPLoggerDelegate {
 public:
  // One logged call as the delegate received it, kept whole so that each case can compare every
  // field.
  struct Line {
    int64_t level;
    std::string message;
    std::vector<std::string> context;
    bool silent, monitored;
  };
  void logWithLevel(int64_t level, const std::string& message,
                    const std::vector<std::string>& context, bool silent, bool monitored) override {
    lines.push_back({level, message, context, silent, monitored});
  }
  // Called with the number of lines an event dropped; each call is kept, so the text test expects
  // exactly {1} after endEvent.
  void logDroppedLines(int64_t count) override { dropped.push_back(count); }
  std::vector<Line> lines;
  std::vector<int64_t> dropped;  // The count of every line that counted dropped lines.
};

// The global scope outlives each Run, so a variable declared in one run is read by the next; a
// top-level Return does not end the program, since "(Return 1) (Get x)" still answers x.
TEST(RuntimeTest, TopLevelProgramsKeepTheirDeclarations) {
  APMPRuntime runtime;
  EXPECT_EQ(script_test::Run(runtime, "(Var \"x\") (Assign \"x\" 4)"), "4");
  EXPECT_EQ(script_test::Run(runtime, "(Get \"x\")"), "4");
  EXPECT_EQ(script_test::Run(runtime, "(Return 1) (Get \"x\")"), "4");
  // Get with a number fails with code 10 and ends the run, so the Assign of 9 after it never
  // happens and x is still 4.
  EXPECT_EQ(script_test::Run(runtime, "1 (Get 2) (Assign \"x\" 9)"), "error 10");
  EXPECT_EQ(script_test::Run(runtime, "(Get \"x\")"), "4");
  EXPECT_EQ(script_test::Run(runtime, ""), "undefined");

  // A conversion failure stops the run before the failing statement.
  APMPError error;
  auto entities = script_test::Program("(Assign \"x\" 5)");
  // The bare entity from NewEntity(0) is what fails to convert, so the list is statement, bad
  // entry, statement.
  entities.push_back(script_test::NewEntity(0));
  entities.push_back(script_test::Program("(Assign \"x\" 6)")[0]);
  EXPECT_TRUE(runtime.executeStatements(entities, &error)->isUndefined());
  EXPECT_TRUE(APMPErrorHasCode(error, 12));
  // 5 and not 6: the statement before the bad entry ran, and the one after it never did.
  EXPECT_EQ(script_test::Run(runtime, "(Get \"x\")"), "5");
  runtime.executeStatements(entities, nullptr);  // A null error is accepted.
}

// Each getRunScope() call makes a new scope under the global scope; the chain is run scope,
// global, initial, and the initial scope has no parent.
TEST(RuntimeTest, RunScopesAreFreshChildrenOfTheGlobalScope) {
  APMPRuntime runtime;
  APMPScopeRef a = runtime.getRunScope();
  APMPScopeRef b = runtime.getRunScope();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->parentScope(), runtime.globalScope());
  EXPECT_EQ(runtime.globalScope()->parentScope(), runtime.initialScope());
  EXPECT_EQ(runtime.initialScope()->parentScope(), nullptr);
  a->addValue(APMPNumberValue::numberWithDouble(1), u"local");
  EXPECT_FALSE(b->hasName(u"local"));
  // require is not declared in b itself; it is found by walking up to the runtime's own scopes.
  EXPECT_TRUE(b->hasName(u"require"));
  EXPECT_EQ(a->objectManager().get(), &runtime.objectManager());
  EXPECT_EQ(APMPRuntime::runtimeVersion(), 0);
}

TEST(RuntimeTest, InstructionCount) {
  APMPRuntime runtime;
  EXPECT_EQ(runtime.getInstructionCount(), 0);
  script_test::Run(runtime, "(Var \"x\")");
  EXPECT_EQ(runtime.getInstructionCount(), 2);  // The statement and its argument.
  // resetInstructionCount() puts the count back to zero; the later text test relies on it to
  // measure one call at a time.
  runtime.resetInstructionCount();
  EXPECT_EQ(runtime.getInstructionCount(), 0);
}

// A creator's value is cached under its name after the first require, so "m" is built once; a
// creator that returns null fails that require with code 15 and caches nothing, so it runs again
// on the next require.
TEST(RequireTest, ModulesAreCreatedOnceAndCached) {
  APMPRuntime runtime;
  int created = 0;
  runtime.setModuleCreator(
      [&]() -> APMPValueRef {
        ++created;
        return APMPStringValue::stringWithUTF8("module");
      },
      "m");
  int failed = 0;
  runtime.setModuleCreator(
      [&]() -> APMPValueRef {
        ++failed;
        return nullptr;
      },
      "broken");
  EXPECT_EQ(script_test::Run(runtime, "(@require \"m\")"), "'module'");
  EXPECT_EQ(script_test::Run(runtime, "(@require \"m\")"), "'module'");
  EXPECT_EQ(created, 1);
  EXPECT_EQ(script_test::Run(runtime, "(@require \"broken\")"), "error 15");
  EXPECT_EQ(script_test::Run(runtime, "(@require \"broken\")"), "error 15");
  EXPECT_EQ(failed, 2);  // Nothing was cached.
  // A name with no creator answers undefined, and that undefined is cached too: the creator
  // registered next for "unknown" is never called.
  EXPECT_EQ(script_test::Run(runtime, "(@require \"unknown\")"), "undefined");
  runtime.setModuleCreator([] { return APMPStringValue::stringWithUTF8("late"); }, "unknown");
  EXPECT_EQ(script_test::Run(runtime, "(@require \"unknown\")"),
            "undefined");  // The cached undefined.
  // require takes exactly one argument (none or two give code 9), a Break argument gives code 5,
  // and an argument that fails passes its own code 10 through.
  EXPECT_EQ(script_test::Run(runtime, "(@require)"), "error 9");
  EXPECT_EQ(script_test::Run(runtime, "(@require \"m\" \"m\")"), "error 9");
  EXPECT_EQ(script_test::Run(runtime, "(@require (Break))"), "error 5");
  EXPECT_EQ(script_test::Run(runtime, "(@require (Get 1))"), "error 10");
}

// The platform module is a function value shown as "function internal.platform"; its getVersion
// answers 0 even with extra arguments, and calling the module itself answers undefined.
TEST(RequireTest, PlatformModule) {
  APMPRuntime runtime;
  EXPECT_EQ(script_test::Run(runtime, "(@require \"internal.platform\")"),
            "function internal.platform");
  EXPECT_EQ(
      script_test::Run(runtime,
                       "(Apply (@require \"internal.platform\") \"getVersion\" (CreateArray 1 2))"),
      "0");
  EXPECT_EQ(
      script_test::Run(runtime, "(Var \"p\") (Assign \"p\" (@require \"internal.platform\")) (@p)"),
      "undefined");
}

TEST(HostModulesTest, KeyValueStore) {
  APMPRuntime runtime;
  std::vector<std::string> keys;
  runtime.setModuleCreator(
      [&] {
        return APMPMakeRef<APMPKeyValueStore>(
            u"internal.remoteConfig", [&](const std::string& key) -> std::optional<std::string> {
              keys.push_back(key);
              if (key == "known") return "value";
              return std::nullopt;
            });
      },
      APMPEModuleRemoteConfig);
  auto call = [&](const std::string& arguments) {
    return script_test::Run(
        runtime, "(Apply (@require \"internal.remoteConfig\") \"getValue\" (CreateArray " +
                     arguments + "))");
  };
  // getValue(key, default) answers the found text, or the default when the host has nothing; the
  // key 12 reaches the host as the text "12".
  EXPECT_EQ(call("\"known\" 5"), "'value'");
  EXPECT_EQ(call("\"missing\" 5"), "5");
  EXPECT_EQ(call("12 (Null)"), "null");
  EXPECT_EQ(call("\"known\""), "error 9");
  EXPECT_EQ(call("(Break) 1"), "error 5");
  // Only the three calls that got past the argument checks reached the host, so the wrong count
  // (code 9) and the Break (code 5) fail before any lookup.
  EXPECT_EQ(keys, (std::vector<std::string>{"known", "missing", "12"}));
  EXPECT_EQ(
      script_test::Run(
          runtime, "(Var \"s\") (Assign \"s\" (@require \"internal.remoteConfig\")) (@s (Get 1))"),
      "error 10");  // Calling the module evaluates its arguments.
  // s was assigned by the previous Run before its last statement failed, so it is still set;
  // called with a plain argument the module answers undefined.
  EXPECT_EQ(script_test::Run(runtime, "(@s 1)"), "undefined");
}

// Each call of the provider runs the host function again and converts the dictionary it returns
// into a map value, ignoring any arguments.
TEST(HostModulesTest, ObjectProviderBuildsANewMapEachCall) {
  APMPRuntime runtime;
  int calls = 0;
  runtime.setModuleCreator(
      [&] {
        return APMPMakeRef<APMPObjectProvider>(u"internal.appMetadata", [&] {
          ++calls;
          fnd::Dictionary metadata;
          metadata.set(fnd::Value("platform"), fnd::Value("macos"));
          metadata.set(fnd::Value("zuz_version"), fnd::Value::Int64(120500));
          return fnd::Value(metadata);
        });
      },
      APMPEModuleAppMetadata);
  EXPECT_EQ(script_test::Run(
                runtime, "(Var \"m\") (Assign \"m\" (@require \"internal.appMetadata\")) (@m 1 2)"),
            "{platform:'macos',zuz_version:120500}");
  APMPError error;
  // The module kept in the global m is a function value, so it can be invoked here with no
  // arguments and a fresh run scope.
  auto provider = APMPCast<APMPFunctionValue>(runtime.globalScope()->valueForName(u"m"));
  ASSERT_TRUE(provider);
  APMPValueRef first = provider->invokeWithArguments({}, runtime.getRunScope(), &error);
  APMPValueRef second = provider->invokeWithArguments({}, runtime.getRunScope(), &error);
  EXPECT_NE(first, second);
  // Three calls: one from the script and the two direct invocations, whose distinct results show
  // nothing is reused between calls.
  EXPECT_EQ(calls, 3);
  runtime.setModuleCreator(
      [] { return APMPMakeRef<APMPObjectProvider>(u"nothing", [] { return fnd::Value(); }); },
      "nothing");
  // A provider that returns an empty Foundation value gives the script null.
  EXPECT_EQ(script_test::Run(runtime, "(Var \"n\") (Assign \"n\" (@require \"nothing\")) (@n)"),
            "null");
}

// Each case is one log call: a lone text is a message at level 4; a numeric first argument is the
// level (6.9 gives 6), the next text is the message and the rest is context converted to text, of
// which only three entries are kept ("d" is dropped).
TEST(HostModulesTest, LoggerFunctions) {
  APMPRuntime runtime;
  auto logger = std::make_shared<RecordingLogger>();
  runtime.setModuleCreator([&] { return APMPMakeRef<APMPMessageLogger>(logger); },
                           APMPEModuleLogger);
  script_test::Run(runtime, "(Var \"l\") (Assign \"l\" (@require \"internal.logger\"))");
  struct Case {
    const char* call;
    const char* outcome;
    int64_t level;
    const char* message;
    std::vector<std::string> context;
    bool silent, monitored;
  } cases[] = {
      {"(Apply (Get \"l\") \"log\" (CreateArray \"hello\"))",
       "undefined",
       4,
       "hello",
       {},
       false,
       true},
      {"(Apply (Get \"l\") \"log\" (CreateArray 6.9 \"m\" \"a\" 2 true \"d\"))",
       "undefined",
       6,
       "m",
       {"a", "2", "true"},
       false,
       true},
      {"(Apply (GetProperty (Get \"l\") \"silent\") \"log\" (CreateArray 6 \"s\"))",
       "undefined",
       6,
       "s",
       {},
       true,
       true},
      {"(Apply (GetProperty (Get \"l\") \"unmonitored\") \"log\" (CreateArray 5 \"u\"))",
       "undefined",
       5,
       "u",
       {},
       false,
       false},
      {"(Apply (Get \"l\") \"log\" (CreateArray \"x\" \"m\"))",
       "undefined",
       0,  // A level without a number is level 0.
       "m",
       {},
       false,
       true},
  };
  // The lines are cleared before each case, so exactly one line must come from each call.
  for (const auto& c : cases) {
    logger->lines.clear();
    EXPECT_EQ(script_test::Run(runtime, c.call), c.outcome) << c.call;
    ASSERT_EQ(logger->lines.size(), 1u) << c.call;
    const auto& line = logger->lines[0];
    EXPECT_EQ(line.level, c.level) << c.call;
    EXPECT_EQ(line.message, c.message) << c.call;
    EXPECT_EQ(line.context, c.context) << c.call;
    EXPECT_EQ(line.silent, c.silent) << c.call;
    EXPECT_EQ(line.monitored, c.monitored) << c.call;
  }
  logger->lines.clear();
  // log with no arguments fails with code 9 and a Break argument with code 5; neither logs a line.
  EXPECT_EQ(script_test::Run(runtime, "(Apply (Get \"l\") \"log\" (CreateArray))"), "error 9");
  EXPECT_EQ(script_test::Run(runtime, "(Apply (Get \"l\") \"log\" (CreateArray 1 (Break)))"),
            "error 5");
  // Calling the logger object itself logs nothing and answers undefined.
  EXPECT_EQ(script_test::Run(runtime, "(@l)"), "undefined");
  EXPECT_TRUE(logger->lines.empty());
  // The silent property is itself a function value, shown by its name.
  EXPECT_EQ(script_test::Run(
                runtime, "(Var \"s\") (Assign \"s\" (GetProperty (Get \"l\") \"silent\")) (@s)"),
            "function silent");
}

// The texts a program logs, and the key it asks the server settings for, go to the host as UTF-8:
// each is charged by its code units as it is converted, reserved against the event's memory, and
// a long one is converted a piece at a time without splitting a character. (A line of a megabyte is
// longer than an event may write: converted and charged, then dropped and counted.)
TEST(HostModulesTest, TextsForTheHostAreChargedAndReservedAsTheyAreConverted) {
  APMPRuntime runtime;
  auto logger = std::make_shared<RecordingLogger>();
  std::vector<std::string> keys;
  runtime.setModuleCreator([&] { return APMPMakeRef<APMPMessageLogger>(logger); },
                           APMPEModuleLogger);
  runtime.setModuleCreator(
      [&] {
        return APMPMakeRef<APMPKeyValueStore>(std::u16string(u"internal.remoteConfig"),
                                              [&](const std::string& key) {
                                                keys.push_back(key);
                                                return std::optional<std::string>();
                                              });
      },
      APMPEModuleRemoteConfig);
  // "s": 2^20 units; "t": 65,535 units, an astral character across the end of the first piece
  // of a long conversion, and 65,535 units again.
  ASSERT_EQ(script_test::Run(runtime,
                             "(Var \"l\") (Assign \"l\" (@require \"internal.logger\")) "
                             "(Var \"r\") (Assign \"r\" (@require \"internal.remoteConfig\")) " +
                                 script_test::Doubled("s", "x", 20) + " " +
                                 script_test::Doubled("t", "x", 16) +
                                 " (Assign \"t\" (Apply (Get \"t\") \"slice\" (CreateArray 1))) "
                                 "(Assign \"t\" (Add (Add (Get \"t\") \"\xF0\x9F\x98\x80\") "
                                 "(Get \"t\"))) 0"),
            "0");
  const std::string log = "(Apply (Get \"l\") \"log\" (CreateArray ";
  // What the settings key must become: s is all ASCII, so each of its 2^20 units is one byte of
  // UTF-8.
  const std::string kLong(1 << 20, 'x');
  struct Case {
    const char* what;
    std::string call;
    bool log;  // A log call (else the settings' lookup).
  } cases[] = {
      {"message alone", log + "(Get \"s\")))", true},
      {"message after a level", log + "5 (Get \"s\")))", true},
      {"context", log + "5 \"m\" 1 2 (Get \"s\")))", true},
      {"settings key", "(Apply (Get \"r\") \"getValue\" (CreateArray (Get \"s\") 0))", false},
  };
  // The conversion to UTF-8 on top of the copy of the argument.
  constexpr int32_t kLeastCharge = (1 << 20) / static_cast<int32_t>(APMPHostUnitsPerInstruction);
  // Each case sends the 2^20-unit s to the host once, from a different argument position or
  // module.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger->lines.clear();
    logger->dropped.clear();
    keys.clear();
    runtime.resetInstructionCount();
    // A log call answers undefined; getValue answers its default 0, since the lookup returns
    // nothing.
    EXPECT_EQ(script_test::Run(runtime, c.call), c.log ? "undefined" : "0");
    EXPECT_GE(runtime.getInstructionCount(), kLeastCharge);
    // The megabyte line is past APMPMaximumLogBytesPerEvent, so no line reaches the logger;
    // endEvent then reports the one dropped line.
    EXPECT_TRUE(logger->lines.empty());
    runtime.endEvent();
    if (c.log) {
      EXPECT_EQ(logger->dropped, std::vector<int64_t>{1});
    } else {
      ASSERT_EQ(keys.size(), 1u);
      // Compared whole, not printed: a failure would print a megabyte.
      EXPECT_TRUE(keys[0] == kLong);
    }

    // Near the limit: the call ends with code 18 before the host sees anything.
    logger->lines.clear();
    keys.clear();
    runtime.resetInstructionCount();
    // Starting half the least charge below the hard limit, the conversion's charge must cross it;
    // the count is left exactly at the limit and neither host function is called.
    runtime.initialScope()->setInstructionCount(APMPInstructionCountHardLimit - kLeastCharge / 2);
    EXPECT_EQ(script_test::Run(runtime, c.call), "error 18");
    EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit);
    EXPECT_TRUE(logger->lines.empty());
    EXPECT_TRUE(keys.empty());

    // An allowance that the UTF-8 does not fit in: code 18 the same way.
    runtime.resetInstructionCount();
    // Only the memory budget is short here (the instruction count was reset), and the call fails
    // the same way before the host sees the text.
    runtime.memoryAccount()->startBudget(int64_t{1} << 20);
    EXPECT_EQ(script_test::Run(runtime, c.call), "error 18");
    EXPECT_TRUE(logger->lines.empty());
    EXPECT_TRUE(keys.empty());
  }

  // Converted a piece at a time, a character across two pieces is kept whole.
  runtime.resetInstructionCount();
  keys.clear();
  // t is long enough to be converted in pieces, with the astral character placed across the end of
  // the first one.
  EXPECT_EQ(
      script_test::Run(runtime, "(Apply (Get \"r\") \"getValue\" (CreateArray (Get \"t\") 0))"),
      "0");
  ASSERT_EQ(keys.size(), 1u);
  // t's halves are 65,535 ASCII units each, so each is that many 'x' bytes in UTF-8.
  const std::string half((1 << 16) - 1, 'x');
  const std::string& message = keys[0];
  // On failure the length and where the character landed are printed instead of the text itself.
  EXPECT_TRUE(message == half + "\xF0\x9F\x98\x80" + half)
      << message.size() << " bytes, the character at "
      << static_cast<int64_t>(message.find("\xF0\x9F\x98\x80"));
}

// Each case gives a script level and the silent and monitored flags, and the monitor level
// expected; levels 2, 3 and 4 ignore the flags, 0 maps as 4 does, and for 5 and 6 each flag
// changes the result, a silent line of 6 mapping alike whether monitored or not.
TEST(PixieLoggerTest, MapsScriptLevelsToMonitorLevels) {
  struct Case {
    int64_t level;
    bool silent, monitored;
    int64_t monitorLevel;
  } cases[] = {
      {2, false, true, 8}, {3, false, true, 7}, {4, false, true, 6},  {0, false, true, 6},
      {7, true, false, 6}, {5, true, true, 5},  {5, false, true, 4},  {5, false, false, 3},
      {6, true, true, 2},  {6, false, true, 1}, {6, false, false, 0}, {6, true, false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int64_t>(
                  ZIVPixieLogger::monitorLevelForScriptLevel(c.level, c.silent, c.monitored)),
              c.monitorLevel)
        << c.level << c.silent << c.monitored;
  }
}

TEST(PixieLoggerTest, ScriptLinesReachTheEngineMonitor) {
  // The test home and the log capture are scoped so the runtime and capture end before the flush.
  fnd::ScopedTestHome home;
  {
    // The capture records entries the shared monitor receives while it lives, read back by their
    // code.
    ZIVLogCapture capture(ZIVMonitor::sharedMonitor());
    APMPRuntime runtime;
    runtime.setModuleCreator(
        [] { return APMPMakeRef<APMPMessageLogger>(std::make_shared<ZIVPixieLogger>()); },
        APMPEModuleLogger);
    script_test::Run(
        runtime,
        "(Var \"l\") (Assign \"l\" (@require \"internal.logger\")) "
        "(Apply (Get \"l\") \"log\" (CreateArray \"only a message\")) "
        "(Apply (Get \"l\") \"log\" (CreateArray 6 \"failed\" \"a\" \"b\" \"c\" \"d\")) "
        "(Apply (GetProperty (Get \"l\") \"silent\") \"log\" (CreateArray 6 \"quiet\"))");
    auto entries = capture.withCode(24005);
    // All three lines, the silent one included, reach the monitor under the same code.
    ASSERT_EQ(entries.size(), 3u);
    // The levels match the mapping table: a lone message is level 4 (6), level 6 gives 1, and
    // silent level 6 gives 2.
    EXPECT_EQ(entries[0].level, 6);
    EXPECT_EQ(entries[0].message, "only a message");
    EXPECT_TRUE(entries[0].contexts.empty());
    EXPECT_EQ(entries[1].level, 1);
    EXPECT_EQ(entries[1].message, "failed");
    // Only the first three context values arrive, as with the recording logger.
    EXPECT_EQ(entries[1].contexts, (fnd::Array{fnd::Value("a"), fnd::Value("b"), fnd::Value("c")}));
    EXPECT_EQ(entries[2].level, 2);
  }
  ZIVMonitor::sharedMonitor()->flush();
}

// setValue writes to the nearest scope that holds the name, or declares it where it was called
// when no scope up the chain holds it.
TEST(ScopeTest, DeclarationAssignmentAndImmutability) {
  APMPScopeRef root = APMPScope::create();
  APMPScopeRef child = root->createChildScope();
  APMPScopeRef grandchild = child->createChildScope();
  auto number = [](double v) { return APMPNumberValue::numberWithDouble(v); };

  grandchild->setValue(number(1), u"fresh");  // Declared where it was assigned.
  EXPECT_TRUE(grandchild->contents().hasName(u"fresh"));
  EXPECT_FALSE(child->hasName(u"fresh"));

  root->addValue(number(1), u"x");
  grandchild->setValue(number(2), u"x");  // The ancestor that holds it takes the write.
  EXPECT_EQ(script_test::Show(root->valueForName(u"x")), "2");
  EXPECT_FALSE(grandchild->contents().hasName(u"x"));

  // x now exists in child and root; the write from grandchild stops at child, the nearer holder,
  // and root keeps 2.
  child->addValue(number(3), u"x");  // Shadows.
  grandchild->setValue(number(4), u"x");
  EXPECT_EQ(script_test::Show(child->valueForName(u"x")), "4");
  EXPECT_EQ(script_test::Show(root->valueForName(u"x")), "2");

  // An immutable value ignores both a write from a descendant and a second addValue of the same
  // name.
  root->addImmutableValue(number(5), u"c");
  child->setValue(number(6), u"c");
  EXPECT_EQ(script_test::Show(child->valueForName(u"c")), "5");
  root->addValue(number(7), u"c");
  EXPECT_EQ(script_test::Show(root->valueForName(u"c")), "5");

  // Once child is immutable it takes no new names, and writes that reach it through its
  // descendants are dropped rather than passed further up.
  child->makeImmutable();
  child->addValue(number(8), u"y");
  grandchild->setValue(number(9), u"x");  // Held by the immutable child: ignored.
  EXPECT_FALSE(child->hasName(u"y"));
  EXPECT_EQ(script_test::Show(child->valueForName(u"x")), "4");
  EXPECT_TRUE(child->isImmutable());
  // A name held nowhere on the chain reads as undefined.
  EXPECT_EQ(script_test::Show(grandchild->valueForName(u"nothing")), "undefined");
}

TEST(ScopeTest, ANameFoundBeyondTheRememberedDepthsLeavesNothingStale) {
  // One read of a program (one cache) runs in two chains of scopes: in the first a block just
  // above declares the name; in the second the block declares another name instead, and the name
  // lives further up than the cache remembers. Every read must answer the name's own value.
  auto number = [](double v) { return APMPNumberValue::numberWithDouble(v); };
  // With `levels` scopes between start and root, x sits that many parents above start in the
  // second chain, while the first chain had it one parent up.
  for (int levels : {3, 4, 5, 8}) {
    SCOPED_TRACE(levels);
    APMPScope::NameCache cache;

    APMPScopeRef first = APMPScope::create();
    APMPScopeRef block = first->createChildScope();
    block->addValue(number(1), u"x");
    APMPScopeRef start = block->createChildScope();
    EXPECT_EQ(script_test::Show(*start->find(u"x", &cache)), "1");

    APMPScopeRef root = APMPScope::create();
    root->addValue(number(2), u"x");
    APMPScopeRef scope = root;
    for (int i = 1; i < levels; ++i) scope = scope->createChildScope();
    scope->addValue(number(3), u"y");  // Where the first chain's block had "x".
    start = scope->createChildScope();
    // The same cache is used for three reads, so a stale entry left by the first chain or by an
    // earlier read would show as 1 or a miss.
    for (int read = 0; read < 3; ++read) {
      const APMPValueRef* value = start->find(u"x", &cache);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(script_test::Show(*value), "2");
    }
  }
}

// An immutable name survives both a later setValue and a removal; names keep the order they were
// first set in, so after b is removed the order is a, c.
TEST(PropertyMapTest, GuardsAndOrder) {
  APMPPropertyMap map;
  map.setValue(APMPNull(), u"b");
  map.setImmutableValue(APMPNull(), u"a");
  map.setValue(APMPUndefined(), u"a");
  map.removeValueForName(u"a");
  EXPECT_TRUE(map.hasName(u"a"));
  map.setValue(APMPNumberValue::numberWithDouble(1), u"c");
  map.removeValueForName(u"b");
  EXPECT_EQ(map.allNames(), (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(script_test::Show(map.valueForName(u"c")), "1");
  // After makeImmutable the map ignores new names and removals, so it still holds two entries.
  map.makeImmutable();
  map.setValue(APMPNull(), u"d");
  map.removeValueForName(u"c");
  EXPECT_EQ(map.count(), 2u);
  EXPECT_TRUE(map.isImmutable());
}

TEST(PropertyMapTest, OnlyAnUnchangedParameterMapIsKeptForAnotherCall) {
  // A call's parameters (setValues()) may be emptied for the next call only while the map holds
  // exactly those names, writable; the next call's values then replace them.
  const std::vector<std::u16string> names{u"a", u"b"};
  const APMPValueRef one = APMPNumberValue::numberWithDouble(1);
  const APMPValueRef* values[] = {&one, &one};
  const std::pair<const char*, void (*)(APMPPropertyMap&)> changes[] = {
      {"a local added", [](APMPPropertyMap& map) { map.setValue(APMPNull(), u"c"); }},
      {"a name removed and added again",
       [](APMPPropertyMap& map) {
         map.removeValueForName(u"a");
         map.setValue(APMPNull(), u"a");
       }},
      {"a name made immutable",
       [](APMPPropertyMap& map) { map.setImmutableValue(APMPNull(), u"b"); }},
      {"the map made immutable", [](APMPPropertyMap& map) { map.makeImmutable(); }},
  };
  // Each change leaves the map holding something other than the call's own writable names, so it
  // must not be emptied for reuse.
  for (const auto& [what, change] : changes) {
    APMPPropertyMap map;
    map.setValues(names, values, 2);
    change(map);
    EXPECT_FALSE(map.dropValuesIfHolding(names)) << what;
  }
  APMPPropertyMap map;
  map.setValues(names, values, 2);
  // Assigning a new value to a parameter keeps the same writable name in place, so the map still
  // qualifies.
  map.setValue(APMPNull(), u"a");  // A parameter assigned in the body.
  ASSERT_TRUE(map.dropValuesIfHolding(names));
  // Dropping keeps the names and their order but clears each value to null.
  EXPECT_EQ(map.entries()[0].second, nullptr);
  // Refilled with one value, a gets 1 and b, given none, reads undefined.
  map.refillValues(values, 1);
  EXPECT_EQ(script_test::Show(map.valueForName(u"a")), "1");
  EXPECT_EQ(script_test::Show(map.valueForName(u"b")), "undefined");
  EXPECT_EQ(map.allNames(), names);
  // More parameters than a map holds uncharged are never kept.
  const std::vector<std::u16string> many{u"a", u"b", u"c", u"d", u"e"};
  APMPPropertyMap large;
  large.setValues(many, values, 0);
  EXPECT_FALSE(large.dropValuesIfHolding(many));
}

// Maps made through the object manager are tracked by the collector; one made by APMPMakeRef is
// not and is never touched.
TEST(CollectorTest, UnreachableContainersAreEmptied) {
  APMPRuntime runtime;
  APMPScopeRef scope = runtime.getRunScope();
  auto lost = APMPObjectManager::mapValueWithScope(scope);
  lost->setValue(lost, u"self");
  auto kept = APMPObjectManager::mapValueWithScope(scope);
  kept->setValue(kept, u"self");
  runtime.globalScope()->addValue(kept, u"kept");
  auto untracked = APMPMakeRef<APMPMapValue>();
  untracked->setValue(APMPNumberValue::numberWithDouble(1), u"a");

  runtime.collectGarbage();
  // lost is reachable only through its own self-reference, so the collector empties it, breaking
  // the cycle; kept is reachable from the global scope and keeps its entry.
  EXPECT_EQ(lost->propertyMap().count(), 0u);
  EXPECT_EQ(kept->propertyMap().count(), 1u);
  // The mark a collection sets on a reached value is cleared again by its end.
  EXPECT_FALSE(kept->isMarked());
  EXPECT_EQ(untracked->propertyMap().count(), 1u);
  // The tracked list forgets values once they are freed.
  APMPWeakRef<APMPMapValue> weakLost = lost;
  lost.reset();
  EXPECT_TRUE(weakLost.expired());
  runtime.collectGarbage();
  // The next collection leaves only kept in the tracked list.
  EXPECT_EQ(runtime.objectManager().trackedObjects().size(), 1u);
}

// The closure g keeps its defining call's scope, and with it inner, through repeated collections;
// a property hung on the cached platform module survives too.
TEST(CollectorTest, ReachabilityThroughFunctionsScopesAndNatives) {
  APMPRuntime runtime;
  // A closure keeps its defining scope's values; a value hung on a native module stays too.
  EXPECT_EQ(
      script_test::Run(runtime,
                       "(DefineFunction \"mk\" (CreateArray) (Var \"inner\") (Assign \"inner\" "
                       "(CreateObject \"v\" 1)) (Return (Fn \"g\" (CreateArray) (Return (Get "
                       "\"inner\"))))) (Var \"g\") (Assign \"g\" (@mk)) "
                       "(SetProperty (@require \"internal.platform\") \"keep\" (CreateArray 5))"),
      "[5]");
  // Three passes, so survival is not only due to state left from the first collection.
  for (int pass = 0; pass < 3; ++pass) {
    runtime.collectGarbage();
    EXPECT_EQ(script_test::Run(runtime, "(@g)"), "{v:1}");
    EXPECT_EQ(script_test::Run(runtime, "(GetProperty (@require \"internal.platform\") \"keep\")"),
              "[5]");
  }
  // An extra root keeps what it reaches.
  auto rooted = APMPObjectManager::arrayValueWithScope(runtime.getRunScope());
  // The map is reachable only through the rooted array, which is not a variable of any scope.
  rooted->appendElements({APMPObjectManager::mapValueWithScope(runtime.getRunScope())}, nullptr);
  runtime.addGarbageCollectionRoot(rooted);
  runtime.collectGarbage();
  EXPECT_EQ(rooted->count(), 1u);
  // Three roots in all, counting the one just added.
  EXPECT_EQ(runtime.objectManager().roots().size(), 3u);
}

// f and the global scope form a cycle, as does m with its own "me" property; destroying the
// runtime must free both, which the expired weak references show.
TEST(CollectorTest, CyclesAreFreedWithTheRuntime) {
  APMPWeakRef<APMPRuntimeValue> function;
  APMPWeakRef<APMPScope> scope;
  {
    APMPRuntime runtime;
    script_test::Run(runtime,
                     "(DefineFunction \"f\" (CreateArray) (Return 1)) (Var \"m\") (Assign \"m\" "
                     "(CreateObject)) (SetProperty (Get \"m\") \"me\" (Get \"m\"))");
    function = runtime.globalScope()->valueForName(u"f");
    scope = runtime.globalScope();
  }
  EXPECT_TRUE(function.expired());
  EXPECT_TRUE(scope.expired());
}

// A release that recursed once per link would go 300,000 arrays or 100,000 scopes deep as these
// chains are dropped at the end of the block.
TEST(CollectorTest, LongChainsAreReleasedWithoutRecursion) {
  APMPWeakRef<APMPArrayValue> head;
  {
    auto chain = APMPMakeRef<APMPArrayValue>();
    head = chain;
    for (int i = 0; i < 300000; ++i) {
      chain = APMPMakeRef<APMPArrayValue>(APMPValueList{chain});
    }
    APMPScopeRef scope = APMPScope::create();
    for (int i = 0; i < 100000; ++i) scope = scope->createChildScope();
  }
  EXPECT_TRUE(head.expired());
}

}  // namespace

namespace {

TEST(RuntimeTest, RuntimesOnSeparateThreadsShareOnlyImmutableValues) {
  // Each thread owns its runtime; the shared values (undefined, booleans, break, continue, the
  // hole) are read by both at once, including by their collectors.
  auto work = [] {
    APMPRuntime runtime;
    // Setting index 9 of a four-element array leaves holes at 4 to 8, so the shared hole value is
    // in b as well.
    script_test::Run(runtime,
                     "(Var \"b\") (Assign \"b\" (CreateArray (Break) (Continue) true (Undefined))) "
                     "(SetProperty (Get \"b\") 9 1)");
    // Both copy and drop the small numbers, null and the booleans in every step, into variables
    // and an array's slot: references to them must count nothing another thread could race on.
    const std::string copies =
        "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") 300) (Assign \"k\" (Add "
        "(Get \"k\") 1)) false (Quote (Assign \"s\" (Get \"k\")) (Assign \"t\" (Null)) "
        "(Assign \"u\" (LessThan (Get \"k\") 500)) (SetProperty (Get \"b\") 5 (Get \"s\")))) "
        "(GetProperty (Get \"b\") 5)";
    // Each round collects, checks the stored Break is still shown as <break>, and resets the count
    // so the 300-step loop starts from zero.
    for (int i = 0; i < 50; ++i) {
      runtime.collectGarbage();
      EXPECT_EQ(script_test::Run(runtime, "(GetProperty (Get \"b\") 0)"), "<break>");
      runtime.resetInstructionCount();
      // The loop's last step stores 299 in b's slot 5, which is the value read back.
      EXPECT_EQ(script_test::Run(runtime, "(Var \"s\") (Var \"t\") (Var \"u\") " + copies), "299");
    }
  };
  // Both threads run the same work at the same time, each on its own runtime.
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
}

}  // namespace
