// Programs that a hostile or broken server could deliver, each sent as real wire bytes (the
// program message encoded, decoded and loaded) and run on events: one step of each must be
// charged by the work it does, repeating it must end with the limit's error within the budget and
// the memory caps, and the next event must run normally.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/log_sinks/asl_logger.h"
#include "analytics/foundation/log_sinks/console_log.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/cpu_budget.h"
#include "analytics/script/event_editing/editing_callback_handler.h"
#include "analytics/script/event_editing/editing_error.h"
#include "analytics/script/event_editing/event_context.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/pixie_logger.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/test_home.h"

namespace {

using script_test::CountedLoop;
using script_test::CpuOverAllowance;
using script_test::Doubled;
using script_test::EventCall;
using script_test::EventCpuLimit;
using script_test::EventCpuStop;
using script_test::EventOutcome;
using script_test::HandleNamed;
using script_test::HostileProgram;
using script_test::Load;
using script_test::LoadWithUnchargedWork;
using script_test::UnchargedWork;
using script_test::WireProgram;

const std::string kArray = "(Var \"a\") (Assign \"a\" (CreateArray)) ";
const std::string kLongArray = kArray + "(SetProperty (Get \"a\") \"length\" 262144) ";
const std::string kNumbers =
    kArray +
    "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") 4096) (Assign \"k\" (Add (Get "
    "\"k\") 1)) false (Quote (Apply (Get \"a\") \"push\" (CreateArray (Multiply (Get \"k\") "
    "1.1)))))";

const std::string kTwoTexts =
    Doubled("s", "x", 22) + " (Var \"u\") (Assign \"u\" (Add (Get \"s\") \"\"))";
// c = [1.5], then `doublings` times c = c.concat(c): an array of 2^doublings numbers.
std::string ConcatArrays(int doublings) {
  return "(Var \"c\") (Assign \"c\" (CreateArray 1.5)) (Var \"j\") (Assign \"j\" 0) (While "
         "(LessThan (Get \"j\") " +
         std::to_string(doublings) +
         ") (Assign \"j\" (Add (Get \"j\") 1)) false (Quote (Assign \"c\" (Apply (Get \"c\") "
         "\"concat\" (CreateArray (Get \"c\"))))))";
}

const std::string kLongText = Doubled("s", "x", 22) + " ";
const std::string kLongDigits = Doubled("d", "1", 22) + " ";
const std::string kMap = "(Var \"m\") (Assign \"m\" (CreateObject \"a\" 1)) ";
// What a copy of kLongText is charged at least: its units and its fresh pages.
constexpr int32_t kLongTextCopy =
    (1 << 22) / 256 + (1 << 22) / static_cast<int32_t>(APMPFreshPageUnitsPerInstruction);
// 2^18 parameter names (all "x"), and 32,768 distinct ones ("p0", "p1", ...).
const std::string kManyNames = Doubled("pn", "x", 18) +
                               " (Var \"names\") (Assign \"names\" (Apply (Get \"pn\") "
                               "\"split\" (CreateArray \"\")))";
const std::string kDistinctNames =
    "(Var \"names\") (Assign \"names\" (CreateArray)) (Var \"k\") (Assign \"k\" 0) (While "
    "(LessThan (Get \"k\") 32768) (Assign \"k\" (Add (Get \"k\") 1)) false (Quote (Apply "
    "(Get \"names\") \"push\" (CreateArray (Add \"p\" (Get \"k\"))))))";
// A map of 32,768 keys.
const std::string kManyKeys =
    "(Var \"m\") (Assign \"m\" (CreateObject)) (Var \"k\") (Assign \"k\" 0) (While "
    "(LessThan (Get \"k\") 32768) (Assign \"k\" (Add (Get \"k\") 1)) false (Quote "
    "(SetProperty (Get \"m\") (Get \"k\") 1)))";

// "big": a map of `entries` entries ("k1": 1, ...).
std::string MapOfEntries(int entries) {
  return "(Var \"big\") (Assign \"big\" (CreateObject)) " +
         CountedLoop("k", entries,
                     "(SetProperty (Get \"big\") (Add \"k\" (Get \"k\")) (Get \"k\"))");
}

// Every row of the table: one step is charged at least its least charge, repeating it ends with
// its error within the backstop, and the next event runs normally.
void ExpectEveryRowEnds() {
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int32_t leastCharge;       // Instructions that one step must cost at least.
    std::string onceError;     // The error of one step ("" when it succeeds).
    std::string hostileError;  // The error of the repeated step.
    int parameters = 0;        // Parameters of every event.
  };
  const std::string kSort =
      Doubled("big", "x", 12) +
      " (Assign \"big\" (Apply (Get \"big\") \"split\" (CreateArray \"\"))) "
      "(Var \"refs\") (Assign \"refs\" (CreateArray)) (Var \"k\") (Assign \"k\" 0) "
      "(While (LessThan (Get \"k\") 64) (Assign \"k\" (Add (Get \"k\") 1)) false "
      "(Quote (Apply (Get \"refs\") \"push\" (CreateArray (Get \"big\")))))";
  const std::string kDag =
      kArray +
      "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") 40) (Assign \"k\" (Add (Get "
      "\"k\") 1)) false (Quote (Assign \"a\" (CreateArray (Get \"a\") (Get \"a\")))))";
  const std::string kCaseInsensitiveClasses = script_test::CaseInsensitiveClassesSetup();
  const std::string kLongNames = script_test::LongNamesSetup();
  const std::string kPeriodic = script_test::PeriodicNeedleSetup();
  const std::string kComposedRefs = script_test::ComposedRefsSetup();
  const std::string kComposedNeedle = Doubled("ct", "\xC3\xA9", 16) + " " +
                                      Doubled("cq", "\xC3\xA9", 12) +
                                      " (Assign \"cq\" (Add (Get \"cq\") \"ab\"))";
  const Case cases[] = {
      // A million holes written by one instruction are charged per element.
      {"array length", kArray,
       "(SetProperty (Get \"a\") \"length\" 1048576) (SetProperty (Get \"a\") \"length\" 0)",
       1 << 16, "", "runtime 18"},
      {"high index", kArray,
       "(SetProperty (Get \"a\") 1048575 1) (SetProperty (Get \"a\") \"length\" 0)", 1 << 16, "",
       "runtime 18"},
      // Searches read the elements in place and charge all they search.
      {"indexOf", kLongArray, "(Apply (Get \"a\") \"indexOf\" (CreateArray 5))", 1 << 14, "",
       "runtime 18"},
      {"lastIndexOf", kLongArray, "(Apply (Get \"a\") \"lastIndexOf\" (CreateArray 5))", 1 << 14,
       "", "runtime 18"},
      // 64 references to one array of 4096 texts: each element's join is charged.
      {"sort", kSort, "(Apply (Get \"refs\") \"sort\" (CreateArray))", 40000, "", "runtime 18"},
      // Host conversions are charged by the units they convert.
      {"setParamValue", Doubled("s", "x", 19), EventCall("setParamValue", "\"p\" (Get \"s\")"),
       8192, "", "runtime 18"},
      {"setEventName", Doubled("s", "x", 19), EventCall("setEventName", "(Get \"s\")"), 8192, "",
       "runtime 18"},
      {"logEvent", Doubled("s", "x", 19), "(@log \"c\" 1 (CreateObject \"p\" (Get \"s\")))", 8192,
       "", "runtime 18"},
      // A DAG of 40 levels stands for 2^41 values: the conversion stops at its cap, charged as it
      // goes.
      {"host DAG", kDag, EventCall("setParamValue", "\"p\" (Get \"a\")"), 1 << 12, "runtime 19",
       "runtime 19"},
      // Backtracking is charged by the steps the engine takes.
      {"regex", Doubled("t", "a", 4) + " (Assign \"t\" (Add (Get \"t\") \"aaaa\"))",
       "(Apply (Get \"t\") \"match\" (CreateArray \"(a|aa)*b\"))", 1000, "", "runtime 18"},
      // A plain search in text that is not in NFD.
      {"search in composed text", Doubled("t", "\xC3\xA9", 16),
       "(Apply (Get \"t\") \"indexOf\" (CreateArray \"\xC3\xA9x\"))", 4096, "", "runtime 18"},
      // Joining two 2^23-unit texts copies 2^24 units.
      {"concatenation", Doubled("s", "x", 23),
       "(Var \"t\") (Assign \"t\" (Add (Get \"s\") (Get \"s\")))", 1 << 16, "", "runtime 18"},
      // Distinct megabyte texts kept by one event: the memory cap ends it.
      // (The texts are kept in the callback's own scope, gone after the event.)
      {"memory per event", Doubled("s", "x", 19),
       "(If (IdentityEquals (Typeof (Get \"kept\")) \"undefined\") (Quote (Var \"kept\") "
       "(Assign \"kept\" (CreateArray)))) "
       "(Apply (Get \"kept\") \"push\" (CreateArray (Add (Get \"s\") \"y\")))",
       2048, "", "runtime 18"},
      // Case mapping is charged by its length before it maps: ASCII as a new text, the rest
      // through the Unicode tables.
      {"upper-case ASCII", Doubled("s", "x", 22),
       "(Apply (Get \"s\") \"toUpperCase\" (CreateArray))", (1 << 22) / 32, "", "runtime 18"},
      {"upper-case accented", Doubled("s", "\xC3\xA9", 18),
       "(Apply (Get \"s\") \"toUpperCase\" (CreateArray))", (1 << 18) / 4, "", "runtime 18"},
      // Comparisons: the common start of two long texts, and texts that are canonically equal
      // but differ in their first unit (normalised in full).
      {"compare ASCII",
       Doubled("s", "x", 22) + " (Var \"t\") (Assign \"t\" (Add (Get \"s\") \"y\"))",
       "(LessThan (Get \"s\") (Get \"t\"))", (1 << 22) / APMPComparedUnitsPerInstruction, "",
       "runtime 18"},
      {"compare combining marks",
       Doubled("s", "e\xCC\x81", 16) + " " + Doubled("t", "\xC3\xA9", 16),
       "(LessThan (Get \"s\") (Get \"t\"))", (3 << 16) / 8, "", "runtime 18"},
      // Two texts of a letter and 2^16 marks of classes 230 and 220 in turn, the one in the
      // other's order, and a different last letter: the comparison brings the whole run of each
      // into NFD, which the Unicode tables do in a time that grows with the square of the run.
      {"compare texts of alternating marks",
       Doubled("am", "\xCC\x81\xCC\xA3", 15) + " " + Doubled("an", "\xCC\xA3\xCC\x81", 15) +
           " (Var \"as\") (Assign \"as\" (Add (Add \"e\" (Get \"am\")) \"x\")) (Var \"at\") "
           "(Assign \"at\" (Add (Add \"e\" (Get \"an\")) \"y\"))",
       "(LessThan (Get \"as\") (Get \"at\"))", (1 << 17) / APMPNormalizedUnitsPerInstruction, "",
       "runtime 18"},
      // Printing numbers in a join costs an instruction each.
      {"join numbers", kNumbers, "(Apply (Get \"a\") \"join\" (CreateArray))", 4096, "",
       "runtime 18"},
      // 2^41 values behind 20 arrays: the join charges as it goes and fails at the limit.
      {"join shared arrays", kDag, "(Add \"\" (Get \"a\"))", 1 << 16, "runtime 18", "runtime 18"},
      // A pattern of 32,768 groups: compiled once (by the setup), every match charged by the
      // state the engine sets up for its groups at each start it tries.
      {"long pattern",
       Doubled("p", "(a)", 15) +
           " (Var \"t\") (Assign \"t\" \"aaab\") (Apply (Get \"t\") \"match\" (CreateArray (Get "
           "\"p\")))",
       "(Apply (Get \"t\") \"match\" (CreateArray (Get \"p\")))",
       3 * ((1 << 15) + 1) / static_cast<int32_t>(APMPRegexSetUpSlotsPerInstruction), "",
       "runtime 18"},
      // A new pattern of 32,768 groups on every step: each compiled, charged by its length first.
      {"long patterns, new each", Doubled("p", "(a)", 15) + " (Var \"t\") (Assign \"t\" \"aaab\")",
       "(Apply (Get \"t\") \"match\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"a\"))))",
       (3 << 15) * APMPInstructionsPerCompiledPatternUnit, "", "runtime 18"},
      // 65,536 groups matched on as many units: charged by the state of its groups, and the
      // setup's search (of a text the pattern's first unit rules out) compiles the pattern.
      {"many groups matched",
       Doubled("p", "(a)", 16) + " " + Doubled("t", "a", 16) +
           " (Apply \"b\" \"search\" (CreateArray (Get \"p\")))",
       "(Apply (Get \"t\") \"match\" (CreateArray (Get \"p\")))",
       3 * ((1 << 16) + 1) / static_cast<int32_t>(APMPRegexSetUpSlotsPerInstruction), "",
       "runtime 18"},
      // Two equal texts of 2^22 units compared loosely and strictly: read in place, charged by
      // both lengths.
      {"loose equality", kTwoTexts, "(Equals (Get \"s\") (Get \"u\"))", (1 << 22) / 128, "",
       "runtime 18"},
      {"strict equality", kTwoTexts, "(IdentityEquals (Get \"s\") (Get \"u\"))", (1 << 22) / 256,
       "", "runtime 18"},
      // Splits into 2^23 + 1 empty parts, and into 2^22 one-unit parts: the parts share their
      // values, and the array's maximum length ends the split.
      {"split at separators", Doubled("s", ",", 23),
       "(Apply (Get \"s\") \"split\" (CreateArray \",\"))", (1 << 23) / 256, "runtime 19",
       "runtime 19"},
      {"split into units", Doubled("s", "x", 22),
       "(Apply (Get \"s\") \"split\" (CreateArray \"\"))", (1 << 20) / 16, "runtime 19",
       "runtime 19"},
      // 2^20 parts that are new texts: each charged as it is made, so the budget ends the split.
      {"split into short texts", Doubled("s", "ab,", 20),
       "(Apply (Get \"s\") \"split\" (CreateArray \",\"))", 0, "runtime 18", "runtime 18"},
      // Plain searches of a two-unit text in 2^23 units, and a replace that copies the text.
      {"indexOf in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"indexOf\" (CreateArray \"xy\"))", (1 << 23) / 256, "", "runtime 18"},
      {"lastIndexOf in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"lastIndexOf\" (CreateArray \"yx\"))", (1 << 23) / 256, "",
       "runtime 18"},
      {"replace in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"replace\" (CreateArray \"xy\" \"z\"))", (1 << 23) / 128, "",
       "runtime 18"},
      {"replace found in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"replace\" (CreateArray \"x\" \"z\"))", (1 << 23) / 128, "",
       "runtime 18"},
      // Arrays doubled by concatenation: twenty times keeps more than the event's memory (the
      // arrays left behind wait for the collector); eighteen times, then joined or sorted, which
      // the budget ends.
      {"concat arrays", "", ConcatArrays(20), 1 << 16, "runtime 18", "runtime 18"},
      {"join numbers made by concat", "",
       ConcatArrays(18) + " (Apply (Get \"c\") \"join\" (CreateArray))", 1 << 16, "runtime 18",
       "runtime 18"},
      {"sort numbers made by concat", "",
       ConcatArrays(18) + " (Apply (Get \"c\") \"sort\" (CreateArray))", 1 << 16, "runtime 18",
       "runtime 18"},
      // Closures kept by the event: each charged as it is made.
      {"kept closures", "",
       "(If (IdentityEquals (Typeof (Get \"kept\")) \"undefined\") (Quote (Var \"kept\") "
       "(Assign \"kept\" (CreateArray)))) (Apply (Get \"kept\") \"push\" (CreateArray (Fn \"f\" "
       "(CreateArray) (Return 1))))",
       10, "", "runtime 18"},
      // Reading the parameters of an event that has 10,000: all of them converted, charged by
      // their number before any is; one of them, found without converting the others.
      {"getParams", "", EventCall("getParams", ""), 10000 * APMPInstructionsPerParameter, "",
       "runtime 18", 10000},
      {"getParamValue", "", EventCall("getParamValue", "\"p5000\""),
       2 + APMPInstructionsPerEventMethodCall, "", "runtime 18", 10000},
      // Large maps stored in the event and read back: every entry converted, either way and at
      // every depth, is charged as it is made (the second map of 30,000 entries passes the
      // limit), and the conversion stops there.
      {"maps stored in the event and read back", MapOfEntries(30000),
       CountedLoop("j", 10, EventCall("setParamValue", "(Add \"p\" (Get \"j\")) (Get \"big\")")) +
           " " + EventCall("getParams", ""),
       30000 * APMPInstructionsPerConvertedEntry, "runtime 18", "runtime 18"},
      {"maps of 6,000 entries stored 50 times and read back", MapOfEntries(6000),
       CountedLoop("j", 50, EventCall("setParamValue", "(Add \"p\" (Get \"j\")) (Get \"big\")")) +
           " " + EventCall("getParams", ""),
       6000 * APMPInstructionsPerConvertedEntry, "runtime 18", "runtime 18"},
      {"a map of 6,000 entries stored and read back by name", MapOfEntries(6000),
       EventCall("setParamValue", "\"p\" (Get \"big\")") + " " +
           EventCall("getParamValue", "\"p\""),
       2 * 6000 * APMPInstructionsPerConvertedEntry, "", "runtime 18"},
      // A long name set and read back: converted for the program as any text of the host is.
      {"long event name read back", Doubled("nm", "x", 20),
       EventCall("setEventName", "(Get \"nm\")") + " " + EventCall("getEventName", ""),
       2 * (1 << 20) / static_cast<int32_t>(APMPHostUnitsPerInstruction), "", "runtime 18"},
      // Created events are capped per input event.
      {"created events", "", "(@log \"c\" 1 (CreateObject \"p\" 1))", 1, "", "runtime 18"},
      // A long text read as a key or a name is copied, and converted where it may be an index or
      // names a module: charged by its length wherever that is done (a conversion of 2^22 units
      // takes a whole budget).
      {"map read with a long key", kLongText + kMap, "(GetProperty (Get \"m\") (Get \"s\"))",
       kLongTextCopy, "", "runtime 18"},
      {"text read with a long key", kLongText, "(GetProperty \"ab\" (Get \"s\"))",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      {"array read with a long digit key", kLongDigits + kArray,
       "(GetIndex (Get \"a\") (Get \"d\"))", APMPInstructionCountHardLimit, "runtime 18",
       "runtime 18"},
      {"hasOwnProperty with a long key", kLongText + kMap,
       "(Apply (Get \"m\") \"hasOwnProperty\" (CreateArray (Get \"s\")))", kLongTextCopy, "",
       "runtime 18"},
      {"property write with a long key", kLongText + kMap,
       "(SetProperty (Get \"m\") (Get \"s\") 1)", kLongTextCopy, "", "runtime 18"},
      {"charAt of a long digit text", kLongDigits,
       "(Apply \"ab\" \"charAt\" (CreateArray (Get \"d\")))", APMPInstructionCountHardLimit,
       "runtime 18", "runtime 18"},
      {"require of a long name", kLongText, "(@require (Get \"s\"))", APMPInstructionCountHardLimit,
       "runtime 18", "runtime 18"},
      // Every case of a switch compares its text with the discriminant.
      {"switch over long texts",
       kLongText + " (Var \"u\") (Assign \"u\" (Add (Get \"s\") \"a\")) (Var \"v\") (Assign \"v\" "
                   "(Add (Get \"s\") \"b\"))",
       "(Switch (Get \"u\") (Quote (Get \"v\") (Get \"v\") (Get \"v\") (Get \"v\")) (Quote))",
       4 * (1 << 22) / 256, "", "runtime 18"},
      // Long parameter lists: copied into each new function, bound by each call.
      {"function of 2^18 parameter names", kManyNames, "(Fn \"f\" (Get \"names\") (Return 1))",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      {"call of a function of 32,768 parameters",
       kDistinctNames + " (Var \"g\") (Assign \"g\" (Fn \"g\" (Get \"names\") (Return 1)))", "(@g)",
       1 << 15, "", "runtime 18"},
      // Loops without a body over many items, each bound as a new value.
      {"for-of over a long text", kLongText, "(ForOf \"c\" (Get \"s\") (Quote))",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      {"for-in over 32,768 keys", kManyKeys, "(ForIn \"k\" (Get \"m\") (Quote))", (1 << 15) - 256,
       "", "runtime 18"},
      // A long needle or separator with a short text.
      {"indexOf of a long text", kLongText, "(Apply \"ab\" \"indexOf\" (CreateArray (Get \"s\")))",
       kLongTextCopy, "", "runtime 18"},
      {"split at a long separator", kLongText, "(Apply \"ab\" \"split\" (CreateArray (Get \"s\")))",
       kLongTextCopy, "", "runtime 18"},
      {"join with a long separator", kLongText,
       "(Apply (CreateArray 1 2) \"join\" (CreateArray (Get \"s\")))", kLongTextCopy, "",
       "runtime 18"},
      // A long digit text as a number: converted unit by unit.
      {"product of a long digit text", kLongDigits, "(Multiply (Get \"d\") 1)",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      {"loose equality of a long digit text and a number", kLongDigits, "(Equals (Get \"d\") 1)",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      // 2^20 one-unit parts, repeated: each part is a slot of a new array.
      {"split into 2^20 units", Doubled("s", "x", 20),
       "(Apply (Get \"s\") \"split\" (CreateArray \"\"))", (1 << 20) / 16, "", "runtime 18"},
      // Copies of an 8M-unit text, each into fresh pages.
      {"slice of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"slice\" (CreateArray 1))", (1 << 23) / 256, "", "runtime 18"},
      {"substring of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"substring\" (CreateArray 1))", (1 << 23) / 256, "", "runtime 18"},
      {"concat of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"concat\" (CreateArray \"y\"))", (1 << 23) / 256, "", "runtime 18"},
      {"trim of a long text", Doubled("s", "x", 23) + " (Assign \"s\" (Add \" \" (Get \"s\")))",
       "(Apply (Get \"s\") \"trim\" (CreateArray))", (1 << 23) / 256, "", "runtime 18"},
      // The same concatenation with the long operand second.
      {"concatenation, long operand second", Doubled("s", "x", 23),
       "(Var \"t\") (Assign \"t\" (Add \"y\" (Get \"s\")))", 1 << 15, "", "runtime 18"},
      // A pattern of 1,024 groups that fails at every start of a 4,096-unit text: the state of
      // its groups is cleared at each start it tries.
      {"many groups failing at every start",
       Doubled("p", "(a)", 10) + " (Assign \"p\" (Add (Get \"p\") \"b\")) " + Doubled("t", "a", 12),
       "(Apply (Get \"t\") \"search\" (CreateArray (Get \"p\")))", 4096 * 64, "", "runtime 18"},
      // A new pattern of six case-insensitive classes of the whole range on every step (one
      // alternative longer each time, so that no run of literal text grows to its bound however
      // many steps a slow build's budget allows): each compile (about 20 ms) is work that no
      // count sees.
      {"new case-insensitive patterns", kCaseInsensitiveClasses,
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))",
       static_cast<int32_t>(4 + 6 * 18) * APMPInstructionsPerCompiledPatternUnit, "", "runtime 18"},
      // Back-references over a capture as long as the subject: one search runs past the backstop.
      {"back-references", Doubled("t", "x", 13),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(x+)\\\\1y\"))", APMPInstructionCountHardLimit,
       "runtime 18", "runtime 18"},
      // 32 names of 2^17 units, every one copied by each loop: work within the loop's own
      // evaluation, which the event's CPU time bounds.
      {"for-in over long names", kLongNames, "(ForIn \"n\" (Get \"m\") (Quote))", 1, "",
       "runtime 18"},
      // A needle that nearly matches at every position: a^62 b in a^(2^22).
      {"indexOf of a periodic needle", kPeriodic,
       "(Apply (Get \"y\") \"indexOf\" (CreateArray (Get \"q\")))", (1 << 22) / 256, "",
       "runtime 18"},
      {"lastIndexOf of a periodic needle", kPeriodic,
       "(Apply (Get \"y\") \"lastIndexOf\" (CreateArray (Get \"q\")))", (1 << 22) / 256, "",
       "runtime 18"},
      {"split at a periodic needle", kPeriodic,
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))", (1 << 22) / 256, "",
       "runtime 18"},
      // The same needle 255 units long, and a subject of 2^12 runs that each end with the needle
      // after nearly matching it at every position, split into all its parts and into the first
      // thousand.
      {"split at a periodic needle of 255 units", script_test::PeriodicNeedleSetup(255),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))", (1 << 22) / 256, "",
       "runtime 18"},
      {"split into many parts at a periodic needle", script_test::PeriodicPartsSetup(),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))", (1 << 22) / 256, "",
       "runtime 18"},
      {"split into many parts at a periodic needle, with a limit",
       script_test::PeriodicPartsSetup(),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\") 1000))", (1 << 22) / 256, "",
       "runtime 18"},
      // 64 references to a text of 2^14 composed units, each read and brought into NFD for its
      // key: charged by the read, the NFD bounded by the event's CPU time.
      {"sort of long non-ASCII texts", kComposedRefs,
       "(Apply (Get \"refs\") \"sort\" (CreateArray))", 64 * (1 << 14) / 256, "", "runtime 18"},
      // A needle of 2^12 composed letters and two ASCII units in 2^16 composed letters: at every
      // position the stretch as long as the needle's NFD is brought into NFD and compared, so one
      // search runs far past the backstop, each way.
      {"indexOf of a long needle in composed text", kComposedNeedle,
       "(Apply (Get \"ct\") \"indexOf\" (CreateArray (Get \"cq\")))", APMPInstructionCountHardLimit,
       "runtime 18", "runtime 18"},
      {"lastIndexOf of a long needle in composed text", kComposedNeedle,
       "(Apply (Get \"ct\") \"lastIndexOf\" (CreateArray (Get \"cq\")))",
       APMPInstructionCountHardLimit, "runtime 18", "runtime 18"},
      // Two texts of 2^20 units beyond ASCII sorted: each key is brought into NFD through the
      // Unicode tables, charged before it is.
      {"sort of long texts beyond ASCII",
       Doubled("lu", "\xC3\xA9", 20) +
           " (Var \"lr\") (Assign \"lr\" (CreateArray (Add (Get \"lu\") \"b\") (Add (Get "
           "\"lu\") \"a\")))",
       "(Apply (Get \"lr\") \"sort\" (CreateArray))",
       2 * (1 << 20) / static_cast<int32_t>(APMPNormalizedUnitsPerInstruction), "", "runtime 18"},
      // A letter and 2^16 marks of classes 230 and 220 in turn, sorted: its NFD puts them in
      // canonical order, which the Unicode tables do in a time that grows with the square of the
      // run (far past the backstop in one call).
      {"sort of a text of alternating marks",
       Doubled("am", "\xCC\x81\xCC\xA3", 15) +
           " (Assign \"am\" (Add \"e\" (Get \"am\"))) (Var \"ar\") (Assign \"ar\" "
           "(CreateArray (Get \"am\") 1))",
       "(Apply (Get \"ar\") \"sort\" (CreateArray))", (1 << 16) / 256, "", "runtime 18"},
      // 2^20 ideographic spaces trimmed: charged as a new text of their length, each looked up in
      // the Unicode tables within the CPU time of the event.
      {"trim of ideographic spaces", Doubled("w", "\xE3\x80\x80", 20),
       "(Apply (Get \"w\") \"trim\" (CreateArray))",
       (1 << 20) / static_cast<int32_t>(APMPSmallPageUnitsPerInstruction), "", "runtime 18"},
      // A global read from the innermost of 180 blocks, each declaring a name of 2^14 + 1 units
      // that the global's name shares but for its last unit: each declaration searches and
      // copies the long name, and the read compares it in every block on its way out.
      {"global read through deep blocks with long names", script_test::LongGlobalNameSetup(),
       script_test::DeepBlocksGlobalRead(script_test::kDeepBlocks),
       3 * script_test::kDeepBlocks *
           static_cast<int32_t>(((1 << 14) + 1) / APMPCodeUnitsPerInstruction),
       "", "runtime 18"},
      // The same chain of blocks, each declaring 11 names of 255 units (scanned) or 20 (indexed),
      // which are not charged by their length; the global's name differs from each in its last
      // unit only. Every read or write of the global compares its name with every one of them
      // (a write searches twice), within the instructions of a read: the searches check the
      // stop point as they go.
      {"global reads through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedGlobalRead()),
       script_test::kDeepBlocks * 11 + script_test::kNearlyChargedSearches, "", "runtime 18"},
      {"reads of a missing global through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedMissingRead()),
       script_test::kDeepBlocks * 11 + script_test::kNearlyChargedSearches, "", "runtime 18"},
      {"global writes through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedGlobalWrite(),
                                               script_test::kNearlyChargedWrites),
       script_test::kDeepBlocks * 11 + script_test::kNearlyChargedWrites, "", "runtime 18"},
      {"global reads through deep blocks of twenty names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(script_test::kMostNamesComparedInFull,
                                               script_test::NearlyChargedGlobalRead(),
                                               script_test::kSearchesThroughHashedBlocks),
       script_test::kDeepBlocks * script_test::kMostNamesComparedInFull +
           script_test::kSearchesThroughHashedBlocks,
       "", "runtime 18"},
      // 4,096 references to a text of 2^22 units, searched for a text of the same length that
      // differs in its last unit: each comparison reads both in full, charged before it is made.
      {"indexOf of a text in references to a long text", script_test::LongTextReferencesSetup(),
       "(Apply (Get \"c\") \"indexOf\" (CreateArray (Get \"t\")))", APMPInstructionCountHardLimit,
       "runtime 18", "runtime 18"},
      // An array's 16 names of 2^17 units, every one copied by each loop, as a map's are.
      {"for-in over an array's long names", script_test::ArrayLongNamesSetup(),
       "(ForIn \"n\" (Get \"a\") (Quote))", 1, "", "runtime 18"},
      // A text of 255 digits, just short of being charged, converted again and again.
      {"texts just short of the charge as numbers",
       Doubled("d", "1", 8) + " (Assign \"d\" (Apply (Get \"d\") \"slice\" (CreateArray 1)))",
       "(Multiply (Get \"d\") 1)", 1, "", "runtime 18"},
      // Closures made in the innermost of 90 blocks: each closes a cycle with the chain of scopes
      // it was made in, which only the collection frees, a chain at a time.
      {"closures made in deep blocks", "", script_test::ClosuresInDeepBlocks(90), 1, "",
       "runtime 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      auto editing = Load(HostileProgram(c.setup, c.step));
      const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();

      EventOutcome once = HandleNamed(*editing, "once", c.parameters);
      if (c.onceError.empty() && once.error == "runtime 18") {
        // One step that its instructions allow may cost more CPU than the whole backstop on a
        // busy machine (a copy into fresh pages above all): then the backstop ended it, after its
        // stop point, and nothing else did.
        EXPECT_GE(memory.cpuBudget().usedNanos(), EventCpuStop());
      } else {
        EXPECT_EQ(once.error, c.onceError);
      }
      EXPECT_GE(once.instructions, c.leastCharge);
      std::string over = CpuOverAllowance("one step", once.cpuNanos);

      EventOutcome hostile = HandleNamed(*editing, "hostile", c.parameters);
      EXPECT_EQ(hostile.error, c.hostileError);
      EXPECT_LE(hostile.instructions, APMPInstructionCountHardLimit);
      // However the repetition ended, within the backstop and one clock check, the whole event
      // included.
      over += CpuOverAllowance("the step repeated", hostile.cpuNanos);
      // What one instruction may allocate lies within a few of the largest strings.
      EXPECT_LE(memory.peakBytes() - memory.liveBytes(),
                APMPMaximumEventMemory + (int64_t{96} << 20));

      EventOutcome next = HandleNamed(*editing, "next", c.parameters);
      EXPECT_EQ(next.error, "");
      EXPECT_EQ(next.name, "normal");
      EXPECT_LT(next.instructions, 100);
      return over;
    });
  }
}

TEST(HostileProgramsTest, EveryStepIsChargedAndEveryLoopEndsAtALimit) { ExpectEveryRowEnds(); }

// An event whose parameters hold large maps (as the engine hands them in): reading them converts
// every entry at every depth, charged as it is made; repeated, the reads end with the limit's
// error within the backstop, whether the watcher is on time or late.
TEST(HostileProgramsTest, ParametersHoldingLargeMapsAreChargedAsTheyAreRead) {
  fnd::Dictionary parameters;
  for (int p = 0; p < 4; ++p) {
    fnd::Dictionary map;
    for (int i = 0; i < 6000; ++i) {
      map.set(fnd::Value("k" + std::to_string(i)), fnd::Value(static_cast<int64_t>(i)));
    }
    parameters.set(fnd::Value("p" + std::to_string(p)), fnd::Value(std::move(map)));
  }
  auto handle = [&](APMPEventEditing& editing, const std::string& name) {
    fnd::Error error;
    const int64_t started = APMPThreadCpuNanos();
    editing.handleEvent(APMPEvent(name, 100, parameters), &error);
    EventOutcome outcome;
    outcome.cpuNanos = APMPThreadCpuNanos() - started;
    if (!error.domain().empty()) outcome.error = "runtime " + std::to_string(error.code());
    outcome.instructions = editing.runtime().getInstructionCount();
    return outcome;
  };
  struct Case {
    const char* what;
    std::string step;
    int32_t leastCharge;
  } cases[] = {
      {"getParams", EventCall("getParams", ""), 4 * 6000 * APMPInstructionsPerConvertedEntry},
      {"getParamValue", EventCall("getParamValue", "\"p2\""),
       6000 * APMPInstructionsPerConvertedEntry},
  };
  for (const bool late : {false, true}) {
    std::optional<APMPCpuWatcherHold> hold;
    if (late) hold.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (late ? ", the watcher late" : ""));
      // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
      script_test::ExpectWithinCpuAllowance([&] {
        auto editing = Load(HostileProgram("", c.step));
        EventOutcome once = handle(*editing, "once");
        EXPECT_EQ(once.error, "");
        EXPECT_GE(once.instructions, c.leastCharge);
        EventOutcome hostile = handle(*editing, "hostile");
        EXPECT_EQ(hostile.error, "runtime 18");
        EXPECT_LE(editing->runtime().memoryAccount()->peakBytes(),
                  APMPMaximumEventMemory + (int64_t{96} << 20));
        return CpuOverAllowance("the reads repeated", hostile.cpuNanos);
      });
    }
  }
}

// Takes every line as the engine's logger does (its texts copied into the monitor's context list)
// and counts them.
class CountingLogger final : public APMPLoggerDelegate {
 public:
  void logWithLevel(int64_t, const std::string& message, const std::vector<std::string>& context,
                    bool, bool) override {
    fnd::Array contexts{fnd::Value(message)};
    for (const auto& item : context) contexts.emplace_back(item);
    ++lines;
  }
  void logDroppedLines(int64_t count) override { dropped.push_back(count); }
  int lines = 0;
  std::vector<int64_t> dropped;  // The count of every line that counted dropped lines.
};

// A program that logs long texts, or a context whose string form is the join of a deep list, over
// and over: each line is charged by the units it converts to UTF-8 (and, longer than an event may
// write, dropped and counted), and repeating it ends with the limit's error within the backstop and
// the memory caps, whether the watcher is on time or late.
TEST(HostileProgramsTest, LoggingLongTextsIsChargedAndEndsAtTheLimit) {
  const std::string logger =
      script_test::Doubled("s", "x", 20) +
      " (Var \"l\") (Assign \"l\" (@require \"internal.logger\")) (Var \"d\") (Assign \"d\" (Get "
      "\"s\")) " +
      script_test::CountedLoop("k", 150, "(Assign \"d\" (CreateArray (Get \"d\")))");
  const std::string log = "(Apply (Get \"l\") \"log\" (CreateArray ";
  constexpr int32_t kConverted = (1 << 20) / static_cast<int32_t>(APMPHostUnitsPerInstruction);
  struct Case {
    const char* what;
    std::string step;
    int32_t leastCharge;
  } cases[] = {
      {"long message", log + "(Get \"s\")))", kConverted},
      {"three long contexts", log + "6 \"m\" (Get \"s\") (Get \"s\") (Get \"s\")))",
       3 * kConverted},
      {"context of a deep list", log + "6 \"m\" (Get \"d\")))", kConverted},
  };
  for (const bool late : {false, true}) {
    std::optional<APMPCpuWatcherHold> hold;
    if (late) hold.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (late ? ", the watcher late" : ""));
      // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
      script_test::ExpectWithinCpuAllowance([&] {
        auto counting = std::make_shared<CountingLogger>();
        auto editing = std::make_unique<APMPEventEditing>();
        editing->setModuleCreator([counting] { return APMPMakeRef<APMPMessageLogger>(counting); },
                                  APMPEModuleLogger);
        {
          const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
          auto wire = WireProgram(HostileProgram(logger, c.step));
          fnd::Error error;
          if (!wire || !editing->loadProgram(*wire, &error)) {
            ADD_FAILURE() << "the program does not load: " << error.description();
            return std::string();
          }
        }
        const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();

        EventOutcome once = HandleNamed(*editing, "once");
        EXPECT_EQ(once.error, "");
        EXPECT_EQ(counting->lines, 0);
        EXPECT_EQ(counting->dropped, std::vector<int64_t>{1});
        EXPECT_GE(once.instructions, c.leastCharge);

        EventOutcome hostile = HandleNamed(*editing, "hostile");
        EXPECT_EQ(hostile.error, "runtime 18");
        EXPECT_LE(hostile.instructions, APMPInstructionCountHardLimit);
        EXPECT_LE(memory.peakBytes() - memory.liveBytes(),
                  APMPMaximumEventMemory + (int64_t{96} << 20));

        EventOutcome next = HandleNamed(*editing, "next");
        EXPECT_EQ(next.error, "");
        EXPECT_EQ(next.name, "normal");
        return CpuOverAllowance("the line repeated", hostile.cpuNanos);
      });
    }
  }
}

// A monitor of the test's own whose console writes every line to a file in the test's home, one
// unbuffered write a line as standard error takes it, on the monitor's queue; it learns the
// queue's thread from its first line, so that the CPU time the queue spends on an event's lines
// can be read. Counts the calls the monitor gets, by code, with the bytes of the program's texts.
class TimedMonitor {
 public:
  explicit TimedMonitor(const std::string& home)
      : console_(std::make_shared<ZIVConsoleLog>()),
        appDefaults_(std::make_unique<ZIVUserDefaults>("test.application")) {
    const std::string path = home + "/console.log";
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << path;
    console_->setSink([this](const ZIVConsoleLine& line) {
      if (!clockKnown_.load()) {
        clockid_t clock;
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
          queueClock_ = clock;
          clockKnown_.store(true);
        }
      }
      const std::string text = ZIVConsoleLog::LineText(line) + "\n";
      // Written as standard error is; a short write only shortens the file.
      (void)!::write(fd_, text.data(), text.size());
    });
    ZIVMonitorEnvironment environment;
    environment.launchArguments = [] { return std::vector<std::string>(); };
    environment.isStoreBuild = [] { return false; };
    environment.applicationDefaults = appDefaults_.get();
    environment.monitorSuiteName = "test.monitor";
    monitor_ = ZIVMonitor::create(6, std::make_shared<APMASLLogger>(console_), kZIVLibraryVersion,
                                  std::move(environment));
    monitor_->setLogListener([this](const ZIVLogEntry& entry) {
      if (entry.messageCode == ZIVPixieLoggerMessageCode) {
        ++programLines_;
        int64_t bytes = static_cast<int64_t>(entry.message.size());
        for (const auto& context : entry.contexts) {
          bytes += static_cast<int64_t>(context.asString().size());
        }
        programBytes_ += bytes;
      } else if (entry.messageCode == ZIVPixieLoggerDroppedLinesCode) {
        ++countLines_;
        EXPECT_EQ(entry.level, static_cast<int64_t>(ZIVLogLevel::kWarning));
        EXPECT_EQ(entry.message, "Script log lines dropped. Count");
        if (entry.contexts.size() == 1) counted_ += entry.contexts[0].asInt();
      }
    });
    monitor_->logWithLevel(ZIVLogLevel::kNotice, 1, "The queue's thread is known from here on");
    monitor_->flush();
    EXPECT_TRUE(clockKnown_.load());
  }
  ~TimedMonitor() {
    monitor_->setLogListener(nullptr);
    monitor_->flush();
    console_->setSink(nullptr);
    if (fd_ >= 0) ::close(fd_);
  }

  const std::shared_ptr<ZIVMonitor>& get() const { return monitor_; }
  // The CPU time of the monitor's queue so far, once everything queued before has run.
  int64_t queueCpuNanos() const {
    monitor_->flush();
    timespec now{};
    clock_gettime(queueClock_, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }
  void clearCounts() {
    programLines_ = 0;
    programBytes_ = 0;
    countLines_ = 0;
    counted_ = 0;
  }
  // Since clearCounts(): the program's lines and the bytes of their texts, the lines counting
  // dropped ones and the sum of their counts.
  int64_t programLines() const { return programLines_; }
  int64_t programBytes() const { return programBytes_; }
  int64_t countLines() const { return countLines_; }
  int64_t counted() const { return counted_; }

 private:
  const std::shared_ptr<ZIVConsoleLog> console_;
  const std::unique_ptr<ZIVUserDefaults> appDefaults_;
  std::shared_ptr<ZIVMonitor> monitor_;
  int fd_ = -1;
  std::atomic<bool> clockKnown_{false};
  clockid_t queueClock_{};
  // Written by the listener on the runtime's thread, read there.
  int64_t programLines_ = 0;
  int64_t programBytes_ = 0;
  int64_t countLines_ = 0;
  int64_t counted_ = 0;
};

// A program that logs forever through the engine's logger, short texts (free to convert) or long
// ones, with each of the three log functions: every line written is charged, an event writes at
// most its lines and bytes and one line counts what it dropped, and the repetition ends with the
// limit's error within the backstop on every thread that does the program's work, the monitor's
// queue (which formats, writes and records each line) as much as the event's own.
TEST(HostileProgramsTest, LoggingForeverIsChargedOnEveryThreadAndBoundedInLines) {
  fnd::ScopedTestHome home;
  TimedMonitor monitor(home.path());
  auto literal = [](size_t units) {
    return "(Var \"t\") (Assign \"t\" \"" + std::string(units, 'x') + "\")";
  };
  struct Texts {
    const char* what;
    std::string setup;
    int64_t lineBytes;  // Of the message and its three contexts.
  } texts[] = {
      {"short texts", literal(20), 4 * 20},
      {"texts just short of the charge", literal(250), 4 * 250},
      {"long texts", Doubled("t", "x", 12), 4 << 12},
      {"texts longer than an event may write", Doubled("t", "x", 13), 4 << 13},
  };
  const char* const functions[] = {"(Get \"l\")", "(GetProperty (Get \"l\") \"silent\")",
                                   "(GetProperty (Get \"l\") \"unmonitored\")"};
  for (const auto& t : texts) {
    for (const char* function : functions) {
      SCOPED_TRACE(std::string(t.what) + " through " + function);
      // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
      script_test::ExpectWithinCpuAllowance([&] {
        const std::string setup =
            "(Var \"l\") (Assign \"l\" (@require \"internal.logger\")) " + t.setup;
        const std::string step = std::string("(Apply ") + function +
                                 " \"log\" (CreateArray 6 (Get \"t\") (Get \"t\") (Get \"t\") "
                                 "(Get \"t\") (Get \"t\")))";
        auto logger = std::make_shared<ZIVPixieLogger>(monitor.get());
        auto editing = std::make_unique<APMPEventEditing>();
        editing->setModuleCreator([logger] { return APMPMakeRef<APMPMessageLogger>(logger); },
                                  APMPEModuleLogger);
        {
          const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
          auto wire = WireProgram(HostileProgram(setup, step));
          fnd::Error error;
          if (!wire || !editing->loadProgram(*wire, &error)) {
            ADD_FAILURE() << "the program does not load: " << error.description();
            return std::string();
          }
        }
        const bool fits = t.lineBytes <= APMPMaximumLogBytesPerEvent;

        monitor.clearCounts();
        EventOutcome once = HandleNamed(*editing, "once");
        EXPECT_EQ(once.error, "");
        EXPECT_EQ(monitor.programLines(), fits ? 1 : 0);
        EXPECT_EQ(monitor.countLines(), fits ? 0 : 1);
        if (fits) {
          EXPECT_GE(once.instructions, APMPLogLineInstructions(t.lineBytes));
        }

        monitor.clearCounts();
        const int64_t queueBefore = monitor.queueCpuNanos();
        EventOutcome hostile = HandleNamed(*editing, "hostile");
        const int64_t queueNanos = monitor.queueCpuNanos() - queueBefore;
        EXPECT_EQ(hostile.error, "runtime 18");
        const std::string over = CpuOverAllowance("the event", hostile.cpuNanos) +
                                 CpuOverAllowance("the monitor's queue", queueNanos);
        EXPECT_LE(monitor.programLines(), APMPMaximumLogLinesPerEvent);
        EXPECT_LE(monitor.programBytes(), APMPMaximumLogBytesPerEvent);
        EXPECT_EQ(monitor.programLines(), fits ? std::min(APMPMaximumLogLinesPerEvent,
                                                          APMPMaximumLogBytesPerEvent / t.lineBytes)
                                               : 0);
        // One line counts the rest.
        EXPECT_EQ(monitor.countLines(), 1);
        EXPECT_GE(monitor.counted(), 1);

        monitor.clearCounts();
        EventOutcome next = HandleNamed(*editing, "next");
        EXPECT_EQ(next.error, "");
        EXPECT_EQ(next.name, "normal");
        EXPECT_EQ(monitor.programLines(), 0);
        EXPECT_EQ(monitor.countLines(), 0);
        return over;
      });
    }
  }
}

// With the watcher late, every row still ends within the backstop: its counted work, and its long
// native loops (searches, trims, the collection after the event, a match), check the thread's own
// CPU clock.
TEST(HostileProgramsTest, EveryLoopEndsAtItsTimeWhenTheWatcherIsLate) {
  APMPCpuWatcherHold late;
  // On a thread of its own, whose cache of compiled patterns is empty, as the first run's was.
  std::thread([] { ExpectEveryRowEnds(); }).join();
}

// Every generated step of a family (script_test::GeneratedHostileSteps()): repeating a step that
// succeeds once ends with the limit's error (or a resource limit that the repeated step grows
// into), repeating one that fails ends with its own error; the event is kept as it was logged,
// and the next event runs normally (or the program was given up for what it keeps).
void ExpectGeneratedStepsEnd(const std::string& family) {
  int steps = 0;
  for (const auto& generated : script_test::GeneratedHostileSteps()) {
    if (generated.family != family) continue;
    ++steps;
    SCOPED_TRACE(generated.name);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      auto editing = Load(HostileProgram(generated.setup, generated.step));
      EventOutcome once = HandleNamed(*editing, "once");
      std::string over = CpuOverAllowance("one step", once.cpuNanos);
      EventOutcome hostile = HandleNamed(*editing, "hostile");
      over += CpuOverAllowance("the step repeated", hostile.cpuNanos);
      if (once.error.empty() || once.error == "runtime 18") {
        // A single step that the budget ended (its instructions, or the CPU backstop on a loaded
        // machine) is a step that succeeds, repeated: its repetition may meet the memory bound
        // first.
        EXPECT_TRUE(hostile.error == "runtime 18" || hostile.error == "runtime 19")
            << hostile.error;
      } else {
        // The budget (in instructions, or the CPU backstop on a step that costs as much as the
        // whole budget) may end the repetition before the step reaches its own error.
        EXPECT_TRUE(hostile.error == once.error || hostile.error == "runtime 18")
            << hostile.error << " after " << once.error;
      }
      EXPECT_EQ(hostile.name, "hostile");
      EventOutcome next = HandleNamed(*editing, "next");
      if (next.error.empty()) {
        EXPECT_EQ(next.name, "normal");
      } else {
        // Unless the repeated step made the program keep more than its bound across events (a
        // map of long keys, an array grown by every step): then it was given up and its memory
        // freed.
        EXPECT_EQ(next.error, "runtime 18");
        EXPECT_LT(editing->runtime().memoryAccount()->liveBytes(), int64_t{1} << 20);
      }
      return over;
    });
  }
  EXPECT_GT(steps, 0);
}

TEST(HostileGeneratedTest, Commands) { ExpectGeneratedStepsEnd("command"); }
TEST(HostileGeneratedTest, TextMethods) { ExpectGeneratedStepsEnd("text method"); }
TEST(HostileGeneratedTest, ArrayMethods) { ExpectGeneratedStepsEnd("array method"); }
TEST(HostileGeneratedTest, MapsAndFunctions) {
  ExpectGeneratedStepsEnd("map");
  ExpectGeneratedStepsEnd("function");
}

// Counted work stops at its time whether the watcher sets the flag or is late: the evaluator's
// checks read the thread's own CPU clock.
TEST(HostileProgramsTest, AnEventOverItsCpuBudgetEndsWithTheLimitsError) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the watcher late" : "the watcher on time");
    std::optional<APMPCpuWatcherHold> hold;
    if (late) hold.emplace();
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      int calls = 0;
      auto editing = LoadWithUnchargedWork(&calls, "(@work)");
      const APMPMemoryAccount& account = *editing->runtime().memoryAccount();

      // A few calls stay far within the budget.
      EventOutcome once = HandleNamed(*editing, "once");
      EXPECT_EQ(once.error, "");
      EXPECT_EQ(once.name, "normal");
      EXPECT_EQ(calls, 1);

      // Repeated, the calls pass the CPU budget long before their instructions reach the limit: the
      // event ends with the limit's error, kept as it was logged.
      calls = 0;
      EventOutcome hostile = HandleNamed(*editing, "hostile");
      EXPECT_EQ(hostile.error, "runtime 18");
      EXPECT_EQ(hostile.name, "hostile");
      EXPECT_EQ(hostile.instructions, APMPInstructionCountHardLimit);
      EXPECT_GE(account.cpuBudget().usedNanos(), EventCpuStop());
      // An iteration takes 3 instructions: the limit alone would have allowed 333,333 calls.
      EXPECT_GE(calls, 100 * APMPCpuBudgetMultiple);
      EXPECT_LT(calls, 40000);
      const std::string over = CpuOverAllowance("the calls repeated", hostile.cpuNanos);

      // The next event has a budget of its own.
      calls = 0;
      EventOutcome next = HandleNamed(*editing, "once");
      EXPECT_EQ(next.error, "");
      EXPECT_EQ(next.name, "normal");
      EXPECT_EQ(calls, 1);
      return over;
    });
  }
}

// Spins on the thread's CPU clock for `nanos`, checking nothing: work that cannot be stopped.
void SpinCpu(int64_t nanos) {
  const int64_t until = APMPThreadCpuNanos() + nanos;
  while (APMPThreadCpuNanos() < until) {
  }
}

// A host function standing for a library call that cannot be stopped once begun, each call as long
// as `budgets` plain-loop budgets (more than the margin the watcher stops an event before its
// backstop): "reserved" is one such call, begun only when APMPCpuBudgetReserve() allows it;
// "steps" is one call of such steps without end, a step taken only while APMPCpuSteps allows it.
class UninterruptibleWork final : public APMPFunctionValue {
 public:
  UninterruptibleWork(bool steps, int64_t budgets)
      : APMPFunctionValue(u"uninterruptible"), steps_(steps), budgets_(budgets) {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                   APMPError* error) override {
    const int64_t nanos = budgets_ * APMPPlainLoopBudgetNanos();
    if (!steps_) {
      if (!APMPCpuBudgetReserve(nanos))
        APMPSetError(error, APMPErrorCodeInstructionLimit);
      else
        SpinCpu(nanos);
      return APMPUndefined();
    }
    APMPCpuSteps steps;
    do {
      SpinCpu(nanos);
    } while (steps.next());
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return APMPUndefined();
  }

 private:
  bool steps_;
  int64_t budgets_;
};

// However long a step that nothing can stop, it is begun only when it ends within the backstop:
// the event ends with the limit's error within the backstop and one clock check, kept as logged.
TEST(HostileProgramsTest, WorkThatCannotBeStoppedBeginsOnlyWithinTheBackstop) {
  for (const bool steps : {false, true}) {
    SCOPED_TRACE(steps ? "steps" : "reserved");
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      auto editing = std::make_unique<APMPEventEditing>();
      // Calls (or steps) of 9 budgets: the one begun at 45, before the watcher stops the event at
      // 48, would end past the backstop at 50.
      constexpr int64_t budgets = 9;
      static_assert((APMPCpuBudgetMultiple - APMPCpuStopMarginBudgets) / budgets * budgets +
                        budgets >
                    APMPCpuBudgetMultiple);
      editing->setModuleCreator(
          [steps, budgets] { return APMPMakeRef<UninterruptibleWork>(steps, budgets); },
          "test.uninterruptible");
      auto wire = WireProgram(HostileProgram(
          "(Var \"work\") (Assign \"work\" (@require \"test.uninterruptible\"))", "(@work)"));
      fnd::Error error;
      if (!wire || !editing->loadProgram(*wire, &error)) {
        ADD_FAILURE() << "the program does not load: " << error.description();
        return std::string();
      }
      const APMPMemoryAccount& account = *editing->runtime().memoryAccount();
      EventOutcome hostile = HandleNamed(*editing, steps ? "once" : "hostile");
      EXPECT_EQ(hostile.error, "runtime 18");
      EXPECT_EQ(hostile.name, steps ? "once" : "hostile");
      EXPECT_EQ(hostile.instructions, APMPInstructionCountHardLimit);
      // Not ended early either: the last step would have passed the backstop.
      EXPECT_GT(account.cpuBudget().usedNanos(),
                EventCpuLimit() - budgets * APMPPlainLoopBudgetNanos());
      return CpuOverAllowance("the event", hostile.cpuNanos);
    });
  }
}

// A host function that spins on the thread's CPU clock, checking nothing, until the event has used
// its CPU budget to a sixteenth of a plain-loop budget before the stop point: what a program's
// earlier work could have left of it.
class SpendToNearTheStop final : public APMPFunctionValue {
 public:
  SpendToNearTheStop() : APMPFunctionValue(u"spend") {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    const APMPCpuBudget& budget = APMPMemoryAccount::current()->cpuBudget();
    while (budget.usedNanos() < EventCpuStop() - APMPPlainLoopBudgetNanos() / 16) {
    }
    return APMPUndefined();
  }
};

// With the watcher late, one long native loop that the stop point falls in (each a single call, or
// the collection after the callback, longer than the margin before the backstop, that no count
// sees once begun) stops there by the thread's own CPU clock: the event ends with the limit's
// error, kept as logged, within the backstop.
TEST(HostileProgramsTest, LongNativeLoopsStopAtTheirTimeWhenTheWatcherIsLate) {
  struct Case {
    const char* what;
    std::string setup;
    std::string step;  // "(@spend)" where the budget is spent to near the stop point.
    // Only the collection after the callback is stopped: the event may succeed.
    bool collection = false;
  };
  const Case cases[] = {
      {"a search of a periodic needle",
       Doubled("y", "a", 23) + " (Var \"q\") (Assign \"q\" \"" + std::string(62, 'a') + "b\")",
       "(@spend) (Apply (Get \"y\") \"indexOf\" (CreateArray (Get \"q\")))"},
      {"the check for NFD before a search", Doubled("t", "\xCC\x81", 23),
       "(@spend) (Apply (Get \"t\") \"indexOf\" (CreateArray \"\xCE\xB1x\"))"},
      {"a trim of ideographic spaces", Doubled("w", "\xE3\x80\x80", 23),
       "(@spend) (Apply (Get \"w\") \"trim\" (CreateArray))"},
      {"for-in over an array's indexes", ConcatArrays(18),
       "(@spend) (ForIn \"n\" (Get \"c\") (Quote))"},
      // The collection after the callback: closures made in deep blocks, each a cycle of scopes
      // that only the collection frees.
      {"the collection after the event", "",
       script_test::CountedLoop("k", 3000, script_test::ClosuresInDeepBlocks(90)) + " (@spend)",
       true},
  };
  APMPCpuWatcherHold late;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      // The setup is loaded with the backstop widened, as script_test::Load() loads one.
      std::optional<APMPCpuBackstopWidening> widened(std::in_place, script_test::kWidenedBackstop);
      auto editing = std::make_unique<APMPEventEditing>();
      editing->setModuleCreator([] { return APMPMakeRef<SpendToNearTheStop>(); }, "test.spend");
      auto wire = WireProgram(HostileProgram(
          "(Var \"spend\") (Assign \"spend\" (@require \"test.spend\")) " + c.setup, c.step));
      fnd::Error error;
      if (!wire || !editing->loadProgram(*wire, &error)) {
        ADD_FAILURE() << "the program does not load: " << error.description();
        return std::string();
      }
      widened.reset();
      const APMPMemoryAccount& account = *editing->runtime().memoryAccount();
      EventOutcome once = HandleNamed(*editing, "once");
      // The collection, stopped, fails nothing: what it left waits for the next event.
      EXPECT_TRUE(once.error == "runtime 18" || (c.collection && once.error.empty())) << once.error;
      EXPECT_EQ(once.name, once.error.empty() ? "normal" : "once");
      const int64_t used = account.cpuBudget().usedNanos();
      return CpuOverAllowance("budget's count, " +
                                  std::to_string(static_cast<double>(used) /
                                                 static_cast<double>(APMPPlainLoopBudgetNanos())) +
                                  " budgets",
                              used) +
             CpuOverAllowance("whole call", once.cpuNanos);
    });
  }
}

TEST(HostileProgramsTest, EachEventHasACpuBudgetOfItsOwn) {
  // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
  script_test::ExpectWithinCpuAllowance([] {
    int calls = 0;
    // 4,000 calls of a two-hundredth of the plain loop's budget: 20 such budgets of CPU, within the
    // backstop (and their instructions, about 16,000, within the limit).
    auto editing = LoadWithUnchargedWork(
        &calls,
        "(Var \"j\") (Assign \"j\" 0) (While (LessThan (Get \"j\") 4000) (Assign \"j\" (Add (Get "
        "\"j\") 1)) false (Quote (@work)))");
    if (!editing) return std::string();
    const APMPMemoryAccount& account = *editing->runtime().memoryAccount();

    // An event over the backstop ends with the limit's error...
    EventOutcome hostile = HandleNamed(*editing, "hostile");
    EXPECT_EQ(hostile.error, "runtime 18");
    EXPECT_EQ(hostile.name, "hostile");
    EXPECT_GE(account.cpuBudget().usedNanos(), EventCpuStop());
    const std::string over = CpuOverAllowance("the event over the backstop", hostile.cpuNanos);

    // ...and the ordinary events after it pass, though together they use far more CPU than one
    // event may.
    int64_t total = 0;
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      calls = 0;
      EventOutcome once = HandleNamed(*editing, "once");
      EXPECT_EQ(once.error, "");
      EXPECT_EQ(once.name, "normal");
      EXPECT_EQ(calls, 4000);
      EXPECT_LT(account.cpuBudget().usedNanos(), EventCpuLimit());
      total += account.cpuBudget().usedNanos();
    }
    EXPECT_GT(total, 3 * EventCpuLimit());
    return over;
  });
}

// A library call that could run past the backstop is refused before it starts, or stopped: the
// event ends with an error within the backstop and one step of the library, its CPU time
// measured, and is kept as it was logged.
TEST(HostileProgramsTest, ALibraryCallCannotRunPastTheBackstop) {
  auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string kFullRange = "[\\\\x{0}-\\\\x{10FFFF}]";
  // A character as a program's text holds it (UTF-8).
  auto character = [](uint32_t c) {
    std::u16string unit;
    if (c > 0xFFFF) {
      unit = {static_cast<char16_t>(0xD7C0 + (c >> 10)),
              static_cast<char16_t>(0xDC00 | (c & 0x3FF))};
    } else {
      unit = {static_cast<char16_t>(c)};
    }
    return fnd::FromUTF16(unit);
  };
  // `count` ranges of two characters, a character apart, from `first` on, the highest first.
  auto rangesHighestFirst = [&](uint32_t first, int count) {
    std::string out;
    for (int i = count - 1; i >= 0; --i) {
      out += character(first + 3 * i) + "-" + character(first + 3 * i + 1);
    }
    return out;
  };
  // `count` characters, a character apart, from `first` on, the highest first (or the lowest).
  auto charactersApart = [&](uint32_t first, int count, bool highestFirst, const char* between) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += between;
      out += character(first + 2 * (highestFirst ? count - 1 - i : i));
    }
    return out;
  };
  // A class of 115,000 characters written lowest first (built fast), within the pattern units that
  // the instruction limit lets a program compile.
  const std::string kLargeClass = "[" + charactersApart(0x10000, 115000, false, "");
  const std::string kQuotedStart = "[\\\\Q\\\\E]\\\\x{0}-\\\\x{10FFFF}]";
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    const char* event;  // "once" runs the step once, "hostile" repeats it.
    std::string error;
  };
  const Case cases[] = {
      // One compile of 200 case-insensitive classes of the whole range (about 0.7 s): refused.
      {"case-insensitive classes",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated(kFullRange, 200) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"property classes", "(Var \"p\") (Assign \"p\" \"" + repeated("\\\\p{L}", 2000) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"a long case-insensitive literal",
       "(Var \"p\") (Assign \"p\" \"(?i)" + std::string(1000, 'a') + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      // Six such classes, within the bound: a new pattern, one alternative longer, compiled at
      // every step.
      {"new case-insensitive patterns",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated(kFullRange, 6) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      // Back-references over a capture as long as the subject allows: every step of the match
      // compares long texts.
      {"back-references", Doubled("t", "x", 13),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(x+)\\\\1y\"))", "once", "runtime 18"},
      {"back-references on a longer subject", Doubled("t", "x", 14),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(x+)\\\\1y\"))", "once", "runtime 18"},
      {"case-insensitive back-references", Doubled("t", "x", 10),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?i)(x+)\\\\1y\"))", "hostile", "runtime 18"},
      // Named characters, each looked up by its name (about 0.11 ms): 8,192 refused, in a class or
      // not; 128, within the bound, compiled anew at every step.
      {"named characters",
       "(Var \"p\") (Assign \"p\" \"" + repeated("\\\\N{CANCEL TAG}", 8192) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"named characters in a class",
       "(Var \"p\") (Assign \"p\" \"[" + repeated("\\\\N{CANCEL TAG}", 8192) + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"new patterns of named characters",
       "(Var \"p\") (Assign \"p\" \"" + repeated("\\\\N{CANCEL TAG}", 128) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      // Named classes (about 0.12 ms each), and properties of strings (about 12 ms each).
      {"named classes", "(Var \"p\") (Assign \"p\" \"" + repeated("[[:age=3.2:]]", 2000) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"new patterns of named classes",
       "(Var \"p\") (Assign \"p\" \"" + repeated("[[:age=3.2:]]", 128) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      {"properties of strings",
       "(Var \"p\") (Assign \"p\" \"" + repeated("\\\\p{RGI_Emoji}", 3) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"new patterns of properties of strings",
       "(Var \"p\") (Assign \"p\" \"" + repeated("\\\\p{RGI_Emoji}", 2) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      // Look-aheads that read the rest of the subject in one operation of the engine each,
      // repeated: not started on a long subject; within the bound, every step reserved.
      {"repeated look-aheads over a long subject", Doubled("t", "x", 22),
       "(Apply (Get \"t\") \"search\" (CreateArray \"x(?:(?=.*)){1000}q\"))", "once", "runtime 18"},
      {"look-aheads at every start of 2^16 units", Doubled("t", "x", 16),
       "(Apply (Get \"t\") \"search\" (CreateArray \"x(?:(?=.*)){4000}y\"))", "once", "runtime 18"},
      {"repeated look-aheads within the bound", Doubled("t", "x", 10),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?:x(?=.*))*y\"))", "hostile", "runtime 18"},
      // Atomic groups over astral letters: each reads the rest of the subject's letters through
      // the property's tables.
      {"an atomic group over astral letters", Doubled("t", "\xF0\x9D\x90\x80", 22),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?>\\\\p{L}*)q\"))", "once", "runtime 18"},
      {"atomic groups within the bound", Doubled("t", "\xF0\x9D\x90\x80", 9),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?:\\\\x{1D400}(?>\\\\p{L}*))*q\"))",
       "hostile", "runtime 18"},
      // A quoted literal, nested classes closed over case, and an escape the scan does not know.
      {"a long case-insensitive quoted literal",
       "(Var \"p\") (Assign \"p\" \"(?i)\\\\Q" + std::string(1000, 'a') + "\\\\E\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"nested case-insensitive classes",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated("[[a][\\\\p{L}]]", 4) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"an escape the scan does not know", "",
       "(Apply \"ab\" \"search\" (CreateArray \"\\\\o{12}\"))", "once", "runtime 2048"},
      // Classes whose first character, a `]`, follows an empty quote: each the whole range
      // closed over case (about 7 ms), 300 and 2,000 refused; five, within the bound, compiled
      // anew at every step.
      {"classes opened by an empty quote",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated(kQuotedStart, 300) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"more classes opened by an empty quote",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated(kQuotedStart, 2000) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"new patterns of classes opened by an empty quote",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated(kQuotedStart, 5) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      // Classes whose members come highest first: the library inserts each below all those
      // before it (a range is merged into the whole set, in any order), BMP and astral; a large
      // class that nested classes or set operations are merged into, each a copy of the whole set;
      // classes nested in one another, each closed over case; and alternatives of characters
      // highest first, each merged into the set of characters that may start a match.
      {"astral ranges highest first",
       "(Var \"p\") (Assign \"p\" \"[" + rangesHighestFirst(0x10000, 44000) + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"BMP ranges highest first",
       "(Var \"p\") (Assign \"p\" \"" + repeated("[" + rangesHighestFirst(0x100, 18000) + "]", 3) +
           "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"astral characters highest first",
       "(Var \"p\") (Assign \"p\" \"[" + charactersApart(0x10000, 110000, true, "") + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"BMP characters highest first",
       "(Var \"p\") (Assign \"p\" \"" +
           repeated("[" + charactersApart(0x100, 27000, true, "") + "]", 9) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"nested classes merged into a large class",
       "(Var \"p\") (Assign \"p\" \"" + kLargeClass + repeated("[a]", 2046) + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"set operations on a large class",
       "(Var \"p\") (Assign \"p\" \"" + kLargeClass + repeated("--[a]", 2046) + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      {"nested classes closed over case",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated("[", 90) + kFullRange + repeated("]", 90) +
           "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      // Within the bound: a new pattern at every step.
      {"new patterns of 4,000 ranges highest first",
       "(Var \"p\") (Assign \"p\" \"[" + rangesHighestFirst(0x10000, 4000) + "]\")",
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))", "hostile",
       "runtime 18"},
      {"alternatives of characters highest first",
       "(Var \"p\") (Assign \"p\" \"" + charactersApart(0x10000, 80000, true, "|") + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
      // `\E` outside a quote is the letter, a range's first end.
      {"ranges from an escaped letter",
       "(Var \"p\") (Assign \"p\" \"(?i)" + repeated("[\\\\E-\\\\x{10FFFF}]", 300) + "\")",
       "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))", "once", "runtime 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      auto editing = Load(HostileProgram(c.setup, c.step));
      EventOutcome outcome = HandleNamed(*editing, c.event);
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_EQ(outcome.name, c.event);
      EventOutcome next = HandleNamed(*editing, "next");
      EXPECT_EQ(next.error, "");
      EXPECT_EQ(next.name, "normal");
      // Within the backstop and one clock check: the compile or step of the library that was
      // running when the event was stopped ended within it.
      return CpuOverAllowance("the event", outcome.cpuNanos);
    });
  }
}

TEST(HostileProgramsTest, WhatAProgramKeepsAcrossEventsIsBounded) {
  // Every event keeps twelve more distinct megabyte texts in a global.
  auto editing = Load(HostileProgram(
      Doubled("s", "x", 19) + " (Var \"kept\") (Assign \"kept\" (CreateArray))",
      "(Var \"j\") (Assign \"j\" 0) (While (LessThan (Get \"j\") 12) (Assign \"j\" (Add (Get "
      "\"j\") 1)) false (Quote (Apply (Get \"kept\") \"push\" (CreateArray (Add (Get \"s\") (Get "
      "\"j\"))))))"));
  const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) errors.push_back(HandleNamed(*editing, "once").error);
  // 12 MB kept after the first event, 24 MB after the second: the third passes the bound.
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "runtime 18", "runtime 18"}));
  // The program was given up and its memory freed.
  EXPECT_LT(memory.liveBytes(), int64_t{1} << 20);
  EXPECT_EQ(HandleNamed(*editing, "next").error, "runtime 18");
}

TEST(HostileProgramsTest, WhatAFailingProgramKeepsIsBoundedToo) {
  // Every event keeps twelve more distinct megabyte texts in a global, then fails.
  auto editing = Load(HostileProgram(
      Doubled("s", "x", 19) + " (Var \"kept\") (Assign \"kept\" (CreateArray))",
      "(Var \"j\") (Assign \"j\" 0) (While (LessThan (Get \"j\") 12) (Assign \"j\" (Add (Get "
      "\"j\") 1)) false (Quote (Apply (Get \"kept\") \"push\" (CreateArray (Add (Get \"s\") (Get "
      "\"j\")))))) (Apply (Null) \"x\" (CreateArray))"));
  const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) errors.push_back(HandleNamed(*editing, "once").error);
  // Each event fails with its own error; the third keeps more than the bound and gives the
  // program up, so the fourth fails at once.
  EXPECT_EQ(errors,
            (std::vector<std::string>{"runtime 7", "runtime 7", "runtime 7", "runtime 18"}));
  EXPECT_LT(memory.liveBytes(), int64_t{1} << 20);
}

// Bytes the process has taken from malloc, mapped blocks included.
// A host value whose release takes a quarter of the margin before the backstop, as the release of
// a large structure of small values does in parts.
class SlowToFree final : public APMPFunctionValue {
 public:
  explicit SlowToFree(int* freed) : APMPFunctionValue(u"slow"), freed_(freed) {}
  ~SlowToFree() override {
    const int64_t until =
        APMPThreadCpuNanos() + APMPCpuStopMarginBudgets * APMPPlainLoopBudgetNanos() / 4;
    while (APMPThreadCpuNanos() < until) {
    }
    ++*freed_;
  }

 private:
  int* freed_;
};

// "test.slow": calling it makes a new SlowToFree. "test.spin": calling it works until the event
// is a part of the margin (`1 / divisor`) before the point where the watcher stops it.
class SlowToFreeMaker final : public APMPFunctionValue {
 public:
  explicit SlowToFreeMaker(int* freed) : APMPFunctionValue(u"slow"), freed_(freed) {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    return APMPMakeRef<SlowToFree>(freed_);
  }

 private:
  int* freed_;
};

class SpinToTheStop final : public APMPFunctionValue {
 public:
  explicit SpinToTheStop(int divisor) : APMPFunctionValue(u"spin"), divisor_(divisor) {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    const APMPCpuBudget& budget = APMPMemoryAccount::current()->cpuBudget();
    const int64_t until =
        EventCpuStop() - APMPCpuStopMarginBudgets * APMPPlainLoopBudgetNanos() / divisor_;
    while (budget.usedNanos() < until) {
    }
    return APMPUndefined();
  }

 private:
  const int divisor_;
};

TEST(HostileProgramsTest, FreeingIsStoppedByTheBudgetAndFinishedByTheEventsAfter) {
  // Each program has values whose release costs more than the margin begin to be freed just before
  // the stop: the release must stop with the event, within the backstop, and the events after it
  // must free the rest within theirs.
  const std::string kSetup =
      "(Var \"slow\") (Assign \"slow\" (@require \"test.slow\")) "
      "(Var \"spin\") (Assign \"spin\" (@require \"test.spin\"))";
  const std::string kSlowValues =
      script_test::CountedLoop("k", 36, "(Apply (Get \"v\") \"push\" (CreateArray (@slow)))");
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int events;           // "once" events, the last of which begins to free.
    const char* error;    // Of that event.
    int slowValues = 36;  // Made by each event.
    // The spin ends this part of the margin before the stop: an eighth, so that the release
    // begins just before it, or half where the collection that judges what the program keeps
    // must end before the stop on a busy machine too, while the release of the slow values (a
    // quarter of the margin each) still runs into it.
    int spinDivisor = 8;
    // Events before the last that only build what it frees (a fixture, not what is tested): run
    // with the backstop widened, so that a busy machine's slow fresh pages cannot end them first.
    int fixtureEvents = 0;
  };
  const Case cases[] = {
      // The program drops the values itself.
      {"dropped by the program", kSetup,
       "(Var \"v\") (Assign \"v\" (CreateArray)) " + kSlowValues + " (@spin) (Assign \"v\" (Null))",
       1, "runtime 18"},
      // A cycle the collection after the event sweeps.
      {"swept by the collection", kSetup,
       "(Var \"v\") (Assign \"v\" (CreateArray)) (Apply (Get \"v\") \"push\" "
       "(CreateArray (Get \"v\"))) " +
           kSlowValues + " (@spin)",
       1, ""},  // The event's own work ended before the stop.
      // A program that keeps twelve more megabyte texts each event is given up after its third,
      // its globals released after that event's collection.
      {"released when the program is given up",
       kSetup + " " + Doubled("s", "x", 19) + " (Var \"kept\") (Assign \"kept\" (CreateArray))",
       "(Var \"v\") (Assign \"v\" (Get \"kept\")) " + kSlowValues +
           script_test::CountedLoop(
               "j", 12,
               "(Apply (Get \"kept\") \"push\" (CreateArray (Add (Get \"s\") (Get \"j\"))))") +
           " (@spin)",
       3, "runtime 18", 36, 2},
      // A map of many entries kept over two events and dropped in the third: freeing its names,
      // its index and its values is work of its own.
      {"a map of many entries dropped by the program",
       kSetup + " (Var \"km\") (Assign \"km\" (CreateObject)) (Var \"round\") (Assign \"round\" 0)",
       "(If (LessThan (Get \"round\") 2) (Quote " +
           script_test::CountedLoop("k", 30000,
                                    "(SetProperty (Get \"km\") (Add \"a name of some length \" "
                                    "(Add (Multiply (Get \"round\") 100000) (Get \"k\"))) "
                                    "(Add \"a value \" (Get \"k\")))") +
           ")) (If (Equals (Get \"round\") 2) (Quote (@spin) (Assign \"km\" (Null)))) "
           "(Assign \"round\" (Add (Get \"round\") 1))",
       3, "runtime 18", 0, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      int freed = 0;
      // The setup is loaded with the backstop widened, as script_test::Load() loads one.
      std::optional<APMPCpuBackstopWidening> widened(std::in_place, script_test::kWidenedBackstop);
      auto editing = std::make_unique<APMPEventEditing>();
      editing->setModuleCreator([&freed] { return APMPMakeRef<SlowToFreeMaker>(&freed); },
                                "test.slow");
      editing->setModuleCreator(
          [divisor = c.spinDivisor] { return APMPMakeRef<SpinToTheStop>(divisor); }, "test.spin");
      auto wire = WireProgram(HostileProgram(c.setup, c.step));
      fnd::Error error;
      if (!wire || !editing->loadProgram(*wire, &error)) {
        ADD_FAILURE() << "the program does not load: " << error.description();
        return std::string();
      }
      widened.reset();
      std::string over;
      const int made = c.slowValues * c.events;
      const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();
      auto freeing = [&] { return freed < made || memory.liveBytes() >= int64_t{1} << 20; };
      EventOutcome last;
      for (int i = 0; i < c.events; ++i) {
        if (i < c.fixtureEvents) {
          const APMPCpuBackstopWidening fixture(script_test::kWidenedBackstop);
          EXPECT_EQ(HandleNamed(*editing, "once").error, "");
          continue;
        }
        last = HandleNamed(*editing, "once");
        over += CpuOverAllowance("event " + std::to_string(i + 1), last.cpuNanos);
      }
      EXPECT_EQ(last.error, c.error);
      EXPECT_TRUE(freeing());  // The release stopped with the event...
      for (int i = 0; i < 3 && freeing(); ++i) {
        EventOutcome next = HandleNamed(*editing, "next");
        over += CpuOverAllowance("an event after it", next.cpuNanos);
      }
      EXPECT_EQ(freed, made);  // ...and the events after it freed the rest.
      EXPECT_LT(memory.liveBytes(), int64_t{1} << 20);
      return over;
    });
  }
}

int64_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Frees now what the last event of `editing` left to free: the rest of its collection and the
// releases its spent budget deferred, which the events after it would free within their own
// budgets. How much is left depends on how fast the machine ran the event; what the program keeps
// does not.
void FinishFreeing(APMPEventEditing& editing) {
  APMPMemoryAccount::Activation activation(editing.runtime().memoryAccount());
  editing.runtime().collectGarbage();
}

// Runs until the event's stop point, so that nothing of the event's own work (its collection
// included) is done after it.
class SpendTheBudget final : public APMPFunctionValue {
 public:
  SpendTheBudget() : APMPFunctionValue(u"spend") {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    while (!APMPCpuBudgetDue()) {
    }
    return APMPUndefined();
  }
};

TEST(HostileProgramsTest, WhatProgramsKeepStaysWithinTheCapInTheHeapToo) {
  // Each event keeps more in a global, then fails (or succeeds); whatever the account lets a
  // program keep between events must be about what the heap holds for it.
  auto keep = [](int count, const std::string& value, const std::string& end) {
    return "(Var \"j\") (Assign \"j\" 0) (While (LessThan (Get \"j\") " + std::to_string(count) +
           ") (Assign \"j\" (Add (Get \"j\") 1)) false (Quote (Apply (Get \"kept\") \"push\" "
           "(CreateArray " +
           value + ")))) " + end;
  };
  const std::string kFail = "(Apply (Null) \"x\" (CreateArray))";
  const std::string kKept = " (Var \"kept\") (Assign \"kept\" (CreateArray))";
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    // An event passes the cap with its budget spent before its collection.
    bool judgedLate = false;
  };
  const Case cases[] = {
      {"megabyte texts, the budget spent",
       Doubled("s", "x", 19) + kKept +
           " (Var \"spend\") (Assign \"spend\" (@require \"test.spend\"))",
       keep(10, "(Add (Get \"s\") (Get \"j\"))", "(@spend)"), true},
      {"megabyte texts, then a failure", Doubled("s", "x", 19) + kKept,
       keep(100, "(Add (Get \"s\") (Get \"j\"))", kFail)},
      {"megabyte texts up to the event's cap", Doubled("s", "x", 19) + kKept,
       keep(1000, "(Add (Get \"s\") (Get \"j\"))", "")},
      {"small maps, then a failure", kKept, keep(40000, "(CreateObject \"p\" (Get \"j\"))", kFail)},
      {"small maps", kKept, keep(40000, "(CreateObject \"p\" (Get \"j\"))", "")},
      {"numbers, then a failure", kKept, keep(60000, "(Multiply (Get \"j\") 1.5)", kFail)},
      {"short texts", kKept, keep(50000, "(Add \"t\" (Get \"j\"))", "")},
      {"functions", kKept, keep(40000, "(Fn \"f\" (CreateArray) (Return 1))", "")},
  };
  // Besides what the account counts, the heap holds the program's tree and the runtime's own
  // lists (those of the collector and the release queue).
  constexpr int64_t kUncounted = APMPMaximumRuntimeMemory / 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = HeapBytes();
    auto editing = std::make_unique<APMPEventEditing>();
    editing->setModuleCreator([] { return APMPMakeRef<SpendTheBudget>(); }, "test.spend");
    {
      const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
      auto wire = WireProgram(HostileProgram(c.setup, c.step));
      ASSERT_TRUE(wire);
      fnd::Error error;
      ASSERT_TRUE(editing->loadProgram(*wire, &error)) << error.description();
    }
    const APMPMemoryAccount& memory = *editing->runtime().memoryAccount();
    int64_t most = 0;
    bool unjudged = false;
    bool judgedLate = false;
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const EventOutcome outcome = HandleNamed(*editing, "once");
      if (unjudged) {
        // The program was given up before anything of it ran.
        EXPECT_EQ(outcome.error, "runtime 18");
        EXPECT_EQ(outcome.instructions, 0);
      }
      FinishFreeing(*editing);
      const int64_t held = HeapBytes() - before;
      EXPECT_LE(held, memory.liveBytes() * 3 / 2 + kUncounted);
      // What a program keeps is judged after a whole collection. When the event's budget ended
      // its collection first, the next event judges it before its callbacks run: until then the
      // account, and the heap, hold more than the program is let keep.
      unjudged = memory.liveBytes() > APMPMaximumRuntimeMemory;
      judgedLate = judgedLate || unjudged;
      if (!unjudged) most = std::max(most, held);
    }
    EXPECT_FALSE(unjudged);
    if (c.judgedLate) {
      EXPECT_TRUE(judgedLate);
    }
    EXPECT_LE(most, APMPMaximumRuntimeMemory * 3 / 2);
  }
}

TEST(HostileProgramsTest, LoadingIsChargedByTheTreeItConverts) {
  // A quoted tree is never evaluated: the instructions after the load are its conversion's.
  std::string tree = "1";
  for (int depth = 0; depth < 90; ++depth) {
    std::string siblings;
    for (int i = 0; i < 100; ++i) siblings += " 1";
    tree = "(Quote" + siblings + " " + tree + ")";
  }
  auto wire = WireProgram(tree);
  ASSERT_TRUE(wire);
  APMPEventEditing editing;
  fnd::Error error;
  ASSERT_TRUE(editing.loadProgram(*wire, &error)) << error.description();
  // 9,091 entries at 16 per instruction, and one evaluation.
  EXPECT_GE(editing.runtime().getInstructionCount(), 9091 / 16);
}

// A server's program that hides 8,192 named characters from the pattern scan behind a comment of
// the free-spacing flag, switching the flag off after each line end the library might end the
// comment at, and matching the pattern at every step: where the library ends the comment, the
// named characters are priced and the pattern refused with the pattern error; where it does not,
// they are the comment's, and the steps run on until the instruction limit. Either way the event
// ends within the backstop and is kept as it was logged.
TEST(HostileProgramsTest, WhatAFreeSpacingCommentHidesIsPricedWhereverItEnds) {
  std::string named;
  for (int i = 0; i < 8192; ++i) named += "\\\\N{CANCEL TAG}";
  struct End {
    const char* what;
    const char* text;
    bool endsTheComment;  // As the library reads it.
  };
  const End ends[] = {
      {"LF", "\n", true},        {"CR", "\r", true},           {"CR LF", "\r\n", true},
      {"NEL", "\xC2\x85", true}, {"LS", "\xE2\x80\xA8", true}, {"PS", "\xE2\x80\xA9", false},
      {"VT", "\v", false},       {"FF", "\f", false},
  };
  for (const End& end : ends) {
    for (const std::string flags : {"(?-x)", "(?i-x:", "(?x-x)"}) {
      SCOPED_TRACE(std::string(end.what) + " " + flags);
      // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
      script_test::ExpectWithinCpuAllowance([&] {
        auto editing = Load(HostileProgram(
            "(Var \"p\") (Assign \"p\" \"(?x)#" + std::string(end.text) + flags + named + "\")",
            "(Apply \"ab\" \"search\" (CreateArray (Get \"p\")))"));
        EventOutcome outcome = HandleNamed(*editing, "hostile");
        EXPECT_EQ(outcome.error, end.endsTheComment ? "runtime 2048" : "runtime 18");
        EXPECT_EQ(outcome.name, "hostile");
        EventOutcome next = HandleNamed(*editing, "next");
        EXPECT_EQ(next.error, "");
        EXPECT_EQ(next.name, "normal");
        return CpuOverAllowance("the event", outcome.cpuNanos);
      });
    }
  }
}

// Spends the event's CPU budget to a quarter of a plain-loop budget before the stop point: the
// margin before the backstop and that quarter left.
class SpendToAQuarterBeforeTheStop final : public APMPFunctionValue {
 public:
  SpendToAQuarterBeforeTheStop() : APMPFunctionValue(u"spend") {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    const APMPCpuBudget& budget = APMPMemoryAccount::current()->cpuBudget();
    while (budget.usedNanos() < EventCpuStop() - APMPPlainLoopBudgetNanos() / 4) {
    }
    return APMPUndefined();
  }
};

// The first step of a match runs before the library reports anything: it begins only when a step
// as long as the pattern's estimate still ends within the backstop. With 2.25 plain-loop budgets
// left before the backstop, a look-ahead, an atomic group or a possessive repetition that may read
// the rest of a 1,024-unit subject in one operation (estimated at 2.56 budgets) is not started,
// though each of these matches would end at once.
TEST(HostileProgramsTest, AMatchBeginsOnlyWhenItsFirstStepFitsTheBackstop) {
  struct Case {
    const char* pattern;
    const char* error;
    const char* name;
  };
  const Case cases[] = {
      {"b(?=.*)", "runtime 18", "once"},
      {"b*+", "runtime 18", "once"},
      {"(?>b*)", "runtime 18", "once"},
      {"[^a]++", "runtime 18", "once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto editing = std::make_unique<APMPEventEditing>();
    editing->setModuleCreator([] { return APMPMakeRef<SpendToAQuarterBeforeTheStop>(); },
                              "test.spend");
    auto wire = WireProgram(HostileProgram(
        "(Var \"spend\") (Assign \"spend\" (@require \"test.spend\")) " + Doubled("t", "b", 10),
        std::string("(@spend) (Apply (Get \"t\") \"search\" (CreateArray \"") + c.pattern +
            "\"))"));
    ASSERT_TRUE(wire);
    fnd::Error error;
    ASSERT_TRUE(editing->loadProgram(*wire, &error)) << error.description();
    EventOutcome once = HandleNamed(*editing, "once");
    EXPECT_EQ(once.error, c.error);
    EXPECT_EQ(once.name, c.name);
    EventOutcome next = HandleNamed(*editing, "next");
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.name, "normal");
  }
}

}  // namespace
