// The scripting runtime's speed, each program encoded as a program message, decoded and run as the
// engine runs it (within the per-event instruction budget, the budget reset before each run):
//   loop    a counting loop of 50,000 iterations;
//   fib     recursive fib(20), 21,891 calls;
//   calls   a loop of 50,000 calls of a one-line function;
//   concat  s = s + i for 5,000 numbers;
//   join    20,000 numbers pushed onto an array, then joined;
//   sort    100,000 numbers made, then sorted (by their text, as both JavaScript runtimes do; Lua
//           compares the numbers);
//   match   5,000 matches of a regular expression.
// When Duktape and Lua 5.4 are installed, the same programs run in them in the same process, each
// engine's state made and its program compiled once outside the timed loop, as ours is; the
// program prints our rate divided by theirs for each (goal: at least 1.0 against Duktape, and at
// least 1/3 of Lua's on the first three). The runtime's figures are timed in a process with
// threads (the CPU watcher's, as in the engine, which runs scripts on a worker queue besides its
// callers' threads); the program says so after the ratios. (The runtime's own references count
// in plain instructions however many threads there are; shared pointers of the C++ library lock
// once a process has a second thread.) scripts/bench_against.sh runs the loop, recursion and call
// programs of this build and of an earlier commit's in alternate runs on one core, and pairs
// their figures against Lua, as built and with a second thread in both.
//
// Hostile programs: each step of the hostile-program table (analytics/script/
// hostile_programs_test.cpp) repeated by an event callback until the per-event budget ends it.
// In paired rounds, the first and the second event of a freshly loaded program are each timed
// right after an event that spends the budget on a plain loop, and the ratio of each pair is
// printed per row as the median of the rounds, with the least and the most (goal: at most 10,
// first event included). The summary gives the worst single event, first and second, over every
// round of every row, and the costliest event's CPU time against the CPU backstop itself (each row
// with an event past it is named).

#include <benchmark/benchmark.h>
#include <sys/single_threaded.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analytics/proto/field_accessors.h"
#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/script/commands/commands.h"
#include "analytics/script/cpu_budget.h"
#include "analytics/script/event_editing/event.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/runtime_value.h"
#include "bench/bench_main.h"
#include "bench/bench_ratio.h"
#include "platform/foundation/text.h"

#if QUELLMARK_HAVE_DUKTAPE
#include <duktape.h>
#endif
#if QUELLMARK_HAVE_LUA54
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

using script_test::Doubled;
using script_test::EventCall;

using Entity = std::shared_ptr<APMPBRuntimeEntity>;

// Program trees, built as the server's compiler would emit them.
Entity Make(int32_t type) {
  Entity entity = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  NANOSetInt32(entity.get(), APMPBRuntimeEntity::kType, type);
  return entity;
}
Entity S(const std::string& text) {
  Entity entity = Make(1);
  NANOSetString(entity.get(), APMPBRuntimeEntity::kTag4String, fnd::Value(text));
  return entity;
}
Entity N(double value) {
  Entity entity = Make(2);
  NANOSetDouble(entity.get(), APMPBRuntimeEntity::kNumberValue, value);
  return entity;
}
Entity B(bool value) {
  Entity entity = Make(3);
  NANOSetBool(entity.get(), APMPBRuntimeEntity::kBoolValue, value ? 1 : 0);
  return entity;
}
Entity C(std::u16string_view code, const std::vector<Entity>& arguments) {
  Entity entity = Make(4);
  NANOSetString(entity.get(), APMPBRuntimeEntity::kStringValue,
                fnd::Value(fnd::FromUTF16(std::u16string(code))));
  fnd::Array children;
  for (const auto& argument : arguments)
    children.emplace_back(std::shared_ptr<fnd::Record>(argument));
  NANOSetArray(entity.get(), APMPBRuntimeEntity::kChildren, &children);
  return entity;
}
Entity Get(const std::string& name) { return C(APMPCommandGet, {S(name)}); }
Entity Assign(const std::string& name, Entity value) {
  return C(APMPCommandAssign, {S(name), std::move(value)});
}
Entity Var(const std::string& name) { return C(APMPCommandVar, {S(name)}); }
Entity Call(const std::string& name, const std::vector<Entity>& arguments) {
  return C(fnd::ToUTF16(name), arguments);
}

// The statements through the wire: encoded as a program message and decoded again.
std::vector<Entity> Wire(const std::vector<Entity>& statements) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array entities;
  for (const auto& statement : statements)
    entities.emplace_back(std::shared_ptr<fnd::Record>(statement));
  NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
  auto decoded = APMPBProgram::initWithBuffer(*program->protoBuffer());
  std::vector<Entity> result;
  for (const auto& item :
       NANOGetArray(decoded.get(), APMPBProgram::kEntities, &APMPBRuntimeEntity::messageClass())
           .value_or(fnd::Array())) {
    result.push_back(item.recordAs<APMPBRuntimeEntity>());
  }
  return result;
}

constexpr int kLoop = 50000;
constexpr int kFib = 20;
constexpr int kFibCalls = 21891;
constexpr int kCalls = 50000;

// while (i < n) { i = i + 1; }
std::vector<Entity> LoopProgram() {
  return {Var("i"), Assign("i", N(0)),
          C(APMPCommandWhile,
            {C(APMPCommandLessThan, {Get("i"), N(kLoop)}),
             Assign("i", C(APMPCommandAdd, {Get("i"), N(1)})), B(false), C(APMPCommandQuote, {})})};
}

// function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } fib(20)
std::vector<Entity> FibProgram() {
  Entity body = C(APMPCommandIf, {C(APMPCommandLessThan, {Get("n"), N(2)}),
                                  C(APMPCommandQuote, {C(APMPCommandReturn, {Get("n")})})});
  Entity result = C(APMPCommandReturn,
                    {C(APMPCommandAdd, {Call("fib", {C(APMPCommandSubtract, {Get("n"), N(1)})}),
                                        Call("fib", {C(APMPCommandSubtract, {Get("n"), N(2)})})})});
  return {
      C(APMPCommandDefineFunction, {S("fib"), C(APMPCommandCreateArray, {S("n")}), body, result}),
      Call("fib", {N(kFib)})};
}

// function f(x) { return x; } while (i < n) { f(i); i = i + 1; }
std::vector<Entity> CallProgram() {
  return {C(APMPCommandDefineFunction,
            {S("f"), C(APMPCommandCreateArray, {S("x")}), C(APMPCommandReturn, {Get("x")})}),
          Var("i"), Assign("i", N(0)),
          C(APMPCommandWhile, {C(APMPCommandLessThan, {Get("i"), N(kCalls)}),
                               Assign("i", C(APMPCommandAdd, {Get("i"), N(1)})), B(false),
                               C(APMPCommandQuote, {Call("f", {Get("i")})})})};
}

// var t = "aaaa...b"; while (i < n) { t.match("a+b"); i = i + 1; }
constexpr int kMatches = 5000;
std::vector<Entity> MatchProgram() {
  return {
      Var("t"), Assign("t", S(std::string(64, 'a') + "b")), Var("i"), Assign("i", N(0)),
      C(APMPCommandWhile,
        {C(APMPCommandLessThan, {Get("i"), N(kMatches)}),
         Assign("i", C(APMPCommandAdd, {Get("i"), N(1)})), B(false),
         C(APMPCommandQuote,
           {C(APMPCommandApply, {Get("t"), S("match"), C(APMPCommandCreateArray, {S("a+b")})})})})};
}

constexpr int kConcat = 5000;
constexpr int kJoin = 20000;
constexpr int kSort = 100000;
const std::string kN = "(Var \"i\") (Assign \"i\" 0) ";
std::string CountTo(int n, const std::string& body) {
  return kN + "(While (LessThan (Get \"i\") " + std::to_string(n) +
         ") (Assign \"i\" (Add (Get \"i\") 1)) false (Quote " + body + "))";
}
// var s = ""; while (i < n) { s = s + i; i = i + 1; }
std::vector<Entity> ConcatProgram() {
  return script_test::Program("(Var \"s\") (Assign \"s\" \"\") " +
                              CountTo(kConcat, "(Assign \"s\" (Add (Get \"s\") (Get \"i\")))"));
}
// var a = []; while (i < n) { a.push(i); i = i + 1; } a.join("")
std::vector<Entity> JoinProgram() {
  return script_test::Program(
      "(Var \"a\") (Assign \"a\" (CreateArray)) " +
      CountTo(kJoin, "(Apply (Get \"a\") \"push\" (CreateArray (Get \"i\")))") +
      " (Apply (Get \"a\") \"join\" (CreateArray \"\"))");
}
// var a = []; while (i < n) { a.push((i * 7919) % 100003); i = i + 1; }   then   a.sort()
// Made in parts of 10,000, each within a budget of its own.
std::vector<std::vector<Entity>> SortSetup() {
  constexpr int kPart = 10000;
  const std::string part =
      kN + "(While (LessThan (Get \"i\") " + std::to_string(kPart) +
      ") (Assign \"i\" (Add (Get \"i\") 1)) false (Quote (Apply (Get \"a\") \"push\" "
      "(CreateArray (Modulus (Multiply (Get \"j\") 7919) 100003))) (Assign \"j\" (Add (Get "
      "\"j\") 1))))";
  std::vector<std::vector<Entity>> setup = {script_test::Program(
      "(Var \"a\") (Assign \"a\" (CreateArray)) (Var \"j\") (Assign \"j\" 0)")};
  for (int i = 0; i < kSort / kPart; ++i) setup.push_back(script_test::Program(part));
  return setup;
}
std::vector<Entity> SortProgram() {
  return script_test::Program("(Apply (Get \"a\") \"sort\" (CreateArray))");
}

// Work per second of each benchmark, measured in the thread's CPU time around its timed loop (the
// ratios stay meaningful on a machine that other work keeps busy). Google Benchmark first runs a
// benchmark with growing iteration counts to find how many it needs; only the runs with the final
// count are measured ones, and with --benchmark_repetitions the ratio uses their median rate.
struct Run {
  benchmark::IterationCount iterations;
  double rate;
};
std::map<std::string, std::vector<Run>> g_runs;
// Whether any of our timed runs ended in a process of one thread (shared reference counts then
// plain instructions, a case the engine never runs in).
bool g_singleThreaded = false;

double MeasuredRate(const std::string& key) {
  auto it = g_runs.find(key);
  if (it == g_runs.end() || it->second.empty()) return 0;
  benchmark::IterationCount final = 0;
  for (const Run& run : it->second) final = std::max(final, run.iterations);
  std::vector<double> rates;
  for (const Run& run : it->second) {
    if (run.iterations == final) rates.push_back(run.rate);
  }
  std::sort(rates.begin(), rates.end());
  const size_t n = rates.size();
  return n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
}

class RateTimer {
 public:
  RateTimer() : start_(bench::ThreadCpuSeconds()) {}
  void record(benchmark::State& state, double work, const char* key) const {
    const double seconds = bench::ThreadCpuSeconds() - start_;
    const double done = static_cast<double>(state.iterations()) * work;
    state.counters["per_second"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
    if (seconds > 0) g_runs[key].push_back(Run{state.iterations(), done / seconds});
    if (std::string(key).rfind("ours ", 0) == 0 && __libc_single_threaded) g_singleThreaded = true;
  }

 private:
  double start_;
};

// One runtime for all runs, as the engine keeps one; the `setup` programs run first in each run,
// each with a budget of its own (they make the data that `program` works on).
void RunOurs(benchmark::State& state, const std::vector<std::vector<Entity>>& setup,
             const std::vector<Entity>& program, double work, const char* key) {
  std::vector<std::vector<Entity>> wiredSetup;
  for (const auto& part : setup) wiredSetup.push_back(Wire(part));
  const std::vector<Entity> wired = Wire(program);
  APMPRuntime runtime;
  RateTimer timer;
  for (auto _ : state) {
    APMPError error;
    for (const auto& part : wiredSetup) {
      runtime.resetInstructionCount();
      if (!error) runtime.executeStatements(part, &error);
    }
    runtime.resetInstructionCount();
    APMPValueRef result = error ? APMPUndefined() : runtime.executeStatements(wired, &error);
    if (error) {
      state.SkipWithError(("script failed: " + error->description()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result.get());
  }
  timer.record(state, work, key);
}
void RunOurs(benchmark::State& state, const std::vector<Entity>& program, double work,
             const char* key) {
  RunOurs(state, {}, program, work, key);
}

void BM_ScriptLoop(benchmark::State& state) { RunOurs(state, LoopProgram(), kLoop, "ours loop"); }
void BM_ScriptFib(benchmark::State& state) { RunOurs(state, FibProgram(), kFibCalls, "ours fib"); }
void BM_ScriptCalls(benchmark::State& state) {
  RunOurs(state, CallProgram(), kCalls, "ours calls");
}
void BM_ScriptMatch(benchmark::State& state) {
  RunOurs(state, MatchProgram(), kMatches, "ours match");
}
void BM_ScriptConcat(benchmark::State& state) {
  RunOurs(state, ConcatProgram(), kConcat, "ours concat");
}
void BM_ScriptJoin(benchmark::State& state) { RunOurs(state, JoinProgram(), kJoin, "ours join"); }
void BM_ScriptSort(benchmark::State& state) {
  RunOurs(state, SortSetup(), SortProgram(), kSort, "ours sort");
}
BENCHMARK(BM_ScriptConcat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptFib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptMatch)->Unit(benchmark::kMillisecond);

const std::string kJsLoop = "var i = 0; while (i < " + std::to_string(kLoop) + ") { i = i + 1; }";
const std::string kJsFib =
    "function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } fib(" +
    std::to_string(kFib) + ");";
const std::string kJsCalls = "function f(x) { return x; } var i = 0; while (i < " +
                             std::to_string(kCalls) + ") { f(i); i = i + 1; }";
const std::string kLuaLoop = "local i = 0 while i < " + std::to_string(kLoop) + " do i = i + 1 end";
const std::string kLuaFib =
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end "
    "fib(" +
    std::to_string(kFib) + ")";
const std::string kLuaCalls = "local function f(x) return x end local i = 0 while i < " +
                              std::to_string(kCalls) + " do f(i) i = i + 1 end";

const std::string kJsConcat =
    "var s = ''; var i = 0; while (i < " + std::to_string(kConcat) + ") { s = s + i; i = i + 1; }";
const std::string kJsJoin = "var a = []; var i = 0; while (i < " + std::to_string(kJoin) +
                            ") { a.push(i); i = i + 1; } a.join('');";
const std::string kJsSort = "var a = []; var i = 0; while (i < " + std::to_string(kSort) +
                            ") { a.push((i * 7919) % 100003); i = i + 1; } a.sort();";
const std::string kJsMatch = "var t = '" + std::string(64, 'a') + "b'; var i = 0; while (i < " +
                             std::to_string(kMatches) + ") { t.match(/a+b/); i = i + 1; }";
const std::string kLuaConcat = "local s = '' local i = 0 while i < " + std::to_string(kConcat) +
                               " do s = s .. i i = i + 1 end";
const std::string kLuaJoin = "local a = {} local i = 0 while i < " + std::to_string(kJoin) +
                             " do a[#a + 1] = i i = i + 1 end local t = table.concat(a, '')";
const std::string kLuaSort = "local a = {} local i = 0 while i < " + std::to_string(kSort) +
                             " do a[#a + 1] = (i * 7919) % 100003 i = i + 1 end table.sort(a)";
// Lua's patterns have no alternation but "a+b" reads the same.
const std::string kLuaMatch = "local t = '" + std::string(64, 'a') + "b' local i = 0 while i < " +
                              std::to_string(kMatches) + " do string.match(t, 'a+b') i = i + 1 end";

#if QUELLMARK_HAVE_DUKTAPE
void RunDuktape(benchmark::State& state, const std::string& source, double work, const char* key) {
  // The heap and the compiled program are made once; each run calls the program.
  duk_context* context = duk_create_heap_default();
  if (duk_pcompile_string(context, 0, source.c_str()) != 0) {
    state.SkipWithError("duktape failed to compile");
    duk_destroy_heap(context);
    return;
  }
  RateTimer timer;
  for (auto _ : state) {
    duk_dup(context, -1);
    if (duk_pcall(context, 0) != 0) {
      state.SkipWithError("duktape failed");
      break;
    }
    duk_pop(context);
  }
  timer.record(state, work, key);
  duk_destroy_heap(context);
}
void BM_DuktapeLoop(benchmark::State& state) { RunDuktape(state, kJsLoop, kLoop, "duktape loop"); }
void BM_DuktapeFib(benchmark::State& state) { RunDuktape(state, kJsFib, kFibCalls, "duktape fib"); }
void BM_DuktapeCalls(benchmark::State& state) {
  RunDuktape(state, kJsCalls, kCalls, "duktape calls");
}
void BM_DuktapeConcat(benchmark::State& state) {
  RunDuktape(state, kJsConcat, kConcat, "duktape concat");
}
void BM_DuktapeJoin(benchmark::State& state) { RunDuktape(state, kJsJoin, kJoin, "duktape join"); }
void BM_DuktapeSort(benchmark::State& state) { RunDuktape(state, kJsSort, kSort, "duktape sort"); }
void BM_DuktapeMatch(benchmark::State& state) {
  RunDuktape(state, kJsMatch, kMatches, "duktape match");
}
BENCHMARK(BM_DuktapeConcat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeFib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuktapeCalls)->Unit(benchmark::kMillisecond);
#endif

#if QUELLMARK_HAVE_LUA54
void RunLua(benchmark::State& state, const std::string& source, double work, const char* key) {
  // The state and the compiled chunk are made once; each run calls the chunk.
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_loadstring(lua, source.c_str()) != 0) {
    state.SkipWithError("lua failed to compile");
    lua_close(lua);
    return;
  }
  RateTimer timer;
  for (auto _ : state) {
    lua_pushvalue(lua, -1);
    if (lua_pcall(lua, 0, 0, 0) != 0) {
      state.SkipWithError("lua failed");
      break;
    }
  }
  timer.record(state, work, key);
  lua_close(lua);
}
void BM_LuaLoop(benchmark::State& state) { RunLua(state, kLuaLoop, kLoop, "lua loop"); }
void BM_LuaFib(benchmark::State& state) { RunLua(state, kLuaFib, kFibCalls, "lua fib"); }
void BM_LuaCalls(benchmark::State& state) { RunLua(state, kLuaCalls, kCalls, "lua calls"); }
void BM_LuaConcat(benchmark::State& state) { RunLua(state, kLuaConcat, kConcat, "lua concat"); }
void BM_LuaJoin(benchmark::State& state) { RunLua(state, kLuaJoin, kJoin, "lua join"); }
void BM_LuaSort(benchmark::State& state) { RunLua(state, kLuaSort, kSort, "lua sort"); }
void BM_LuaMatch(benchmark::State& state) { RunLua(state, kLuaMatch, kMatches, "lua match"); }
BENCHMARK(BM_LuaConcat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaFib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaCalls)->Unit(benchmark::kMillisecond);
#endif

// Hostile programs, as the hostile-program table test sends them.

// The program message of top-level statements in the test notation, through the wire.
std::shared_ptr<APMPBProgram> WireProgram(const std::string& statements) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array entities;
  for (const auto& entity : script_test::Program(statements)) {
    entities.emplace_back(std::shared_ptr<fnd::Record>(entity));
  }
  NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
  return APMPBProgram::initWithBuffer(*program->protoBuffer());
}

// An edit callback that repeats `step` until the budget ends it.
std::string HostileProgram(const std::string& setup, const std::string& step) {
  return "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
         "(Var \"log\") (Assign \"log\" (@require \"internal.eventLogger\")) " +
         setup + " (@reg 0 (Fn \"cb\" (CreateArray \"e\") (While true 0 false (Quote " + step +
         ")) (Return 0)) (CreateObject \"type\" \"edit\"))";
}

struct HostileCase {
  std::string name;
  std::string setup;
  std::string step;
  int parameters = 0;  // Parameters of the event.
};

const std::string kLongText = Doubled("s", "x", 22) + " ";
const std::string kLongDigits = Doubled("d", "1", 22) + " ";
const std::string kMap = "(Var \"m\") (Assign \"m\" (CreateObject \"a\" 1)) ";

const std::string kArray = "(Var \"a\") (Assign \"a\" (CreateArray)) ";
const std::string kNumbers =
    kArray +
    "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") 32768) (Assign \"k\" (Add (Get "
    "\"k\") 1)) false (Quote (Apply (Get \"a\") \"push\" (CreateArray (Multiply (Get \"k\") "
    "1.1)))))";
// c = [1.5], then `doublings` times c = c.concat(c): an array of 2^doublings numbers.
std::string ConcatArrays(int doublings) {
  return "(Var \"c\") (Assign \"c\" (CreateArray 1.5)) (Var \"j\") (Assign \"j\" 0) (While "
         "(LessThan (Get \"j\") " +
         std::to_string(doublings) +
         ") (Assign \"j\" (Add (Get \"j\") 1)) false (Quote (Assign \"c\" (Apply (Get \"c\") "
         "\"concat\" (CreateArray (Get \"c\"))))))";
}

// Every step keeps `value` in an array of the callback's own scope (gone after the event).
std::string KeptPerEvent(const std::string& value) {
  return "(If (IdentityEquals (Typeof (Get \"kept\")) \"undefined\") (Quote (Var \"kept\") "
         "(Assign \"kept\" (CreateArray)))) (Apply (Get \"kept\") \"push\" (CreateArray " +
         value + "))";
}

std::vector<HostileCase> HostileCases() {
  const std::string longArray = kArray + "(SetProperty (Get \"a\") \"length\" 262144) ";
  const std::string sortRefs =
      Doubled("big", "x", 12) +
      " (Assign \"big\" (Apply (Get \"big\") \"split\" (CreateArray \"\"))) "
      "(Var \"refs\") (Assign \"refs\" (CreateArray)) (Var \"k\") (Assign \"k\" 0) "
      "(While (LessThan (Get \"k\") 64) (Assign \"k\" (Add (Get \"k\") 1)) false "
      "(Quote (Apply (Get \"refs\") \"push\" (CreateArray (Get \"big\")))))";
  const std::string dag =
      kArray +
      "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") 40) (Assign \"k\" (Add (Get "
      "\"k\") 1)) false (Quote (Assign \"a\" (CreateArray (Get \"a\") (Get \"a\")))))";
  const std::string twoTexts =
      Doubled("s", "x", 22) + " (Var \"u\") (Assign \"u\" (Add (Get \"s\") \"\"))";
  // The families of work that no count saw, as the hostile-program table has them.
  const std::string caseInsensitiveClasses = script_test::CaseInsensitiveClassesSetup();
  // "p": `unit` repeated `times` times.
  auto repeatedPattern = [](const std::string& unit, int times) {
    std::string pattern;
    for (int i = 0; i < times; ++i) pattern += unit;
    return "(Var \"p\") (Assign \"p\" \"" + pattern + "\")";
  };
  const std::string longNames = script_test::LongNamesSetup();
  const std::string periodic = script_test::PeriodicNeedleSetup();
  const std::string composedRefs = script_test::ComposedRefsSetup();
  // 65,536 groups, compiled by the setup (a search of a one-unit text, which the pattern's first
  // unit rules out at once).
  const std::string manyGroups = Doubled("p", "(a)", 16) + " " + Doubled("t", "a", 16) +
                                 " (Apply \"b\" \"search\" (CreateArray (Get \"p\")))";
  return {
      {"plain loop", "", "0"},
      {"array length", kArray,
       "(SetProperty (Get \"a\") \"length\" 1048576) (SetProperty (Get \"a\") \"length\" 0)"},
      {"high index", kArray,
       "(SetProperty (Get \"a\") 1048575 1) (SetProperty (Get \"a\") \"length\" 0)"},
      {"indexOf", longArray, "(Apply (Get \"a\") \"indexOf\" (CreateArray 5))"},
      {"lastIndexOf", longArray, "(Apply (Get \"a\") \"lastIndexOf\" (CreateArray 5))"},
      {"sort shared", sortRefs, "(Apply (Get \"refs\") \"sort\" (CreateArray))"},
      {"setParamValue", Doubled("s", "x", 19), EventCall("setParamValue", "\"p\" (Get \"s\")")},
      {"setEventName", Doubled("s", "x", 19), EventCall("setEventName", "(Get \"s\")")},
      {"logEvent", Doubled("s", "x", 19), "(@log \"c\" 1 (CreateObject \"p\" (Get \"s\")))"},
      {"host DAG", dag, EventCall("setParamValue", "\"p\" (Get \"a\")")},
      {"regex backtracking", Doubled("t", "a", 4) + " (Assign \"t\" (Add (Get \"t\") \"aaaa\"))",
       "(Apply (Get \"t\") \"match\" (CreateArray \"(a|aa)*b\"))"},
      {"search in composed text", Doubled("t", "\xC3\xA9", 16),
       "(Apply (Get \"t\") \"indexOf\" (CreateArray \"\xC3\xA9x\"))"},
      {"concatenation", Doubled("s", "x", 23),
       "(Var \"t\") (Assign \"t\" (Add (Get \"s\") (Get \"s\")))"},
      {"upper-case ASCII", Doubled("s", "x", 22),
       "(Apply (Get \"s\") \"toUpperCase\" (CreateArray))"},
      {"upper-case accented", Doubled("s", "\xC3\xA9", 20),
       "(Apply (Get \"s\") \"toUpperCase\" (CreateArray))"},
      {"lower-case locale", Doubled("s", "\xC3\x89", 20),
       "(Apply (Get \"s\") \"toLocaleLowerCase\" (CreateArray))"},
      {"compare ASCII",
       Doubled("s", "x", 22) + " (Var \"t\") (Assign \"t\" (Add (Get \"s\") \"y\"))",
       "(LessThan (Get \"s\") (Get \"t\"))"},
      {"compare combining marks",
       Doubled("s", "e\xCC\x81", 18) + " " + Doubled("t", "\xC3\xA9", 18),
       "(LessThan (Get \"s\") (Get \"t\"))"},
      {"loose equality", twoTexts, "(Equals (Get \"s\") (Get \"u\"))"},
      {"strict equality", twoTexts, "(IdentityEquals (Get \"s\") (Get \"u\"))"},
      {"join numbers", kNumbers, "(Apply (Get \"a\") \"join\" (CreateArray))"},
      {"sort numbers", kNumbers, "(Apply (Get \"a\") \"sort\" (CreateArray))"},
      {"join shared arrays", dag, "(Add \"\" (Get \"a\"))"},
      {"long pattern", Doubled("p", "(a)", 15) + " (Var \"t\") (Assign \"t\" \"aaab\")",
       "(Apply (Get \"t\") \"match\" (CreateArray (Get \"p\")))"},
      {"long patterns, new each", Doubled("p", "(a)", 15) + " (Var \"t\") (Assign \"t\" \"aaab\")",
       "(Apply (Get \"t\") \"match\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"a\"))))"},
      {"many groups matched", manyGroups,
       "(Apply (Get \"t\") \"match\" (CreateArray (Get \"p\")))"},
      {"split at separators", Doubled("s", ",", 23),
       "(Apply (Get \"s\") \"split\" (CreateArray \",\"))"},
      {"split into short texts", Doubled("s", "ab,", 20),
       "(Apply (Get \"s\") \"split\" (CreateArray \",\"))"},
      {"split into units", Doubled("s", "x", 22),
       "(Apply (Get \"s\") \"split\" (CreateArray \"\"))"},
      {"indexOf in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"indexOf\" (CreateArray \"xy\"))"},
      {"lastIndexOf in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"lastIndexOf\" (CreateArray \"yx\"))"},
      {"replace in text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"replace\" (CreateArray \"xy\" \"z\"))"},
      {"concat arrays", "", ConcatArrays(20)},
      {"join numbers made by concat", "",
       ConcatArrays(18) + " (Apply (Get \"c\") \"join\" (CreateArray))"},
      {"sort numbers made by concat", "",
       ConcatArrays(18) + " (Apply (Get \"c\") \"sort\" (CreateArray))"},
      {"kept closures", "", KeptPerEvent("(Fn \"f\" (CreateArray) (Return 1))")},
      {"kept texts to the memory cap", Doubled("s", "x", 19),
       KeptPerEvent("(Add (Get \"s\") \"y\")")},
      {"getParams", "", EventCall("getParams", ""), 10000},
      {"getParamValue", "", EventCall("getParamValue", "\"p5000\""), 10000},
      {"map read with a long key", kLongText + kMap, "(GetProperty (Get \"m\") (Get \"s\"))"},
      {"text read with a long key", kLongText, "(GetProperty \"ab\" (Get \"s\"))"},
      {"array read with a long digit key", kLongDigits + kArray,
       "(GetIndex (Get \"a\") (Get \"d\"))"},
      {"hasOwnProperty with a long key", kLongText + kMap,
       "(Apply (Get \"m\") \"hasOwnProperty\" (CreateArray (Get \"s\")))"},
      {"property write with a long key", kLongText + kMap,
       "(SetProperty (Get \"m\") (Get \"s\") 1)"},
      {"charAt of a long digit text", kLongDigits,
       "(Apply \"ab\" \"charAt\" (CreateArray (Get \"d\")))"},
      {"require of a long name", kLongText, "(@require (Get \"s\"))"},
      {"switch over long texts",
       kLongText + " (Var \"u\") (Assign \"u\" (Add (Get \"s\") \"a\")) (Var \"v\") (Assign \"v\" "
                   "(Add (Get \"s\") \"b\"))",
       "(Switch (Get \"u\") (Quote (Get \"v\") (Get \"v\") (Get \"v\") (Get \"v\")) (Quote))"},
      {"function of 2^18 parameter names",
       Doubled("pn", "x", 18) +
           " (Var \"names\") (Assign \"names\" (Apply (Get \"pn\") \"split\" (CreateArray "
           "\"\")))",
       "(Fn \"g\" (Get \"names\") (Return 1))"},
      {"call of a function of 16,384 parameters", script_test::GeneratedOperandSetup("f"), "(@f)"},
      {"for-of over a long text", kLongText, "(ForOf \"c\" (Get \"s\") (Quote))"},
      {"for-in over 32,768 keys", script_test::GeneratedOperandSetup("m"),
       "(ForIn \"k\" (Get \"m\") (Quote))"},
      {"indexOf of a long text", kLongText, "(Apply \"ab\" \"indexOf\" (CreateArray (Get \"s\")))"},
      {"split at a long separator", kLongText,
       "(Apply \"ab\" \"split\" (CreateArray (Get \"s\")))"},
      {"join with a long separator", kLongText,
       "(Apply (CreateArray 1 2) \"join\" (CreateArray (Get \"s\")))"},
      {"product of a long digit text", kLongDigits, "(Multiply (Get \"d\") 1)"},
      {"loose equality of a long digit text", kLongDigits, "(Equals (Get \"d\") 1)"},
      {"split into 2^20 units", Doubled("s", "x", 20),
       "(Apply (Get \"s\") \"split\" (CreateArray \"\"))"},
      {"slice of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"slice\" (CreateArray 1))"},
      {"substring of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"substring\" (CreateArray 1))"},
      {"concat of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"concat\" (CreateArray \"y\"))"},
      {"trim of a long text", Doubled("s", "x", 23) + " (Assign \"s\" (Add \" \" (Get \"s\")))",
       "(Apply (Get \"s\") \"trim\" (CreateArray))"},
      {"toString of a long text", Doubled("s", "x", 23),
       "(Apply (Get \"s\") \"toString\" (CreateArray))"},
      {"concatenation, long operand second", Doubled("s", "x", 23),
       "(Var \"t\") (Assign \"t\" (Add \"y\" (Get \"s\")))"},
      {"many groups failing at every start",
       Doubled("p", "(a)", 10) + " (Assign \"p\" (Add (Get \"p\") \"b\")) " + Doubled("t", "a", 12),
       "(Apply (Get \"t\") \"search\" (CreateArray (Get \"p\")))"},
      {"new case-insensitive patterns", caseInsensitiveClasses,
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))"},
      {"back-references", Doubled("t", "x", 13),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(x+)\\\\1y\"))"},
      // The costliest constructs of patterns, each at its worst within the bounds: compiled anew
      // at every step, or matched over the longest subject they may read.
      {"new patterns of named characters", repeatedPattern("\\\\N{CANCEL TAG}", 128),
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))"},
      {"new patterns of named classes", repeatedPattern("[[:age=3.2:]]", 128),
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))"},
      {"new patterns of properties of strings", repeatedPattern("\\\\p{RGI_Emoji}", 2),
       "(Apply \"ab\" \"search\" (CreateArray (Assign \"p\" (Add (Get \"p\") \"|a\"))))"},
      {"repeated look-aheads", Doubled("t", "x", 10),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?:x(?=.*))*y\"))"},
      {"atomic groups over astral letters", Doubled("t", "\xF0\x9D\x90\x80", 9),
       "(Apply (Get \"t\") \"search\" (CreateArray \"(?:\\\\x{1D400}(?>\\\\p{L}*))*q\"))"},
      {"for-in over long names", longNames, "(ForIn \"n\" (Get \"m\") (Quote))"},
      {"indexOf of a periodic needle", periodic,
       "(Apply (Get \"y\") \"indexOf\" (CreateArray (Get \"q\")))"},
      {"lastIndexOf of a periodic needle", periodic,
       "(Apply (Get \"y\") \"lastIndexOf\" (CreateArray (Get \"q\")))"},
      {"split at a periodic needle", periodic,
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))"},
      {"split at a periodic needle of 255 units", script_test::PeriodicNeedleSetup(255),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))"},
      {"split into many parts at a periodic needle", script_test::PeriodicPartsSetup(),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\")))"},
      {"split into many parts at a periodic needle, with a limit",
       script_test::PeriodicPartsSetup(),
       "(Apply (Get \"y\") \"split\" (CreateArray (Get \"q\") 1000))"},
      {"sort of long non-ASCII texts", composedRefs,
       "(Apply (Get \"refs\") \"sort\" (CreateArray))"},
      {"trim of ideographic spaces", Doubled("w", "\xE3\x80\x80", 20),
       "(Apply (Get \"w\") \"trim\" (CreateArray))"},
      {"global read through deep blocks with long names", script_test::LongGlobalNameSetup(),
       script_test::DeepBlocksGlobalRead(script_test::kDeepBlocks)},
      {"global reads through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedGlobalRead())},
      {"reads of a missing global through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedMissingRead())},
      {"global writes through deep blocks of names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(11, script_test::NearlyChargedGlobalWrite(),
                                               script_test::kNearlyChargedWrites)},
      {"global reads through deep blocks of twenty names just short of the charge",
       script_test::NearlyChargedGlobalSetup(),
       script_test::ThroughNearlyChargedBlocks(script_test::kMostNamesComparedInFull,
                                               script_test::NearlyChargedGlobalRead(),
                                               script_test::kSearchesThroughHashedBlocks)},
      {"texts just short of the charge as numbers",
       Doubled("d", "1", 8) + " (Assign \"d\" (Apply (Get \"d\") \"slice\" (CreateArray 1)))",
       "(Multiply (Get \"d\") 1)"},
      {"indexOf of a text in references to a long text", script_test::LongTextReferencesSetup(),
       "(Apply (Get \"c\") \"indexOf\" (CreateArray (Get \"t\")))"},
      {"for-in over an array's long names", script_test::ArrayLongNamesSetup(),
       "(ForIn \"n\" (Get \"a\") (Quote))"},
  };
}

// The generated rows (script_test::GeneratedHostileSteps()), after the plain loop.
std::vector<HostileCase> GeneratedCases() {
  std::vector<HostileCase> cases = {HostileCases().front()};
  for (const auto& step : script_test::GeneratedHostileSteps()) {
    cases.push_back({step.family + " " + step.name, step.setup, step.step});
  }
  return cases;
}

// One loaded program and the event it is sent.
struct HostileRunner {
  APMPEventEditing editing;
  std::optional<APMPEvent> event;
  std::string failure;  // Why the program did not load.

  explicit HostileRunner(const HostileCase& c) {
    fnd::Error error;
    auto wire = WireProgram(HostileProgram(c.setup, c.step));
    if (!editing.loadProgram(*wire, &error)) {
      failure = error.description();
      return;
    }
    fnd::Dictionary parameters;
    for (int i = 0; i < c.parameters; ++i) {
      parameters.set(fnd::Value("p" + std::to_string(i)), fnd::Value(static_cast<int64_t>(i)));
    }
    event.emplace("hostile", 100, parameters);
  }

  // The thread's CPU seconds of one event.
  double timedEvent() {
    fnd::Error failure;
    const double start = bench::ThreadCpuSeconds();
    editing.handleEvent(*event, &failure);
    return bench::ThreadCpuSeconds() - start;
  }
};

struct HostileRatios {
  std::vector<double> first;  // The first event after the program's load.
  std::vector<double> later;  // The second.
  double worstSeconds = 0;    // The CPU time of its costliest event, first or second.
  int32_t instructions = 0;   // Of the last event.
};
std::map<std::string, HostileRatios> g_hostile;
std::vector<double> g_plainSeconds;  // Every plain-loop event timed as a pair's base.
std::vector<std::string> g_hostileOrder;

// Each round, for every hostile program: a freshly loaded runtime (the load untimed) takes its
// first event and then a second one, each paired with an event of the plain loop's runtime timed
// just before it, so that a busy spell of the machine slows both sides of a pair. The ratio of
// each pair is kept; the median, least and most across rounds are printed.
// QUELLMARK_HOSTILE_ROWS, when set, is an extended regular expression that keeps only the rows
// whose name it finds (for quick experiments; the figures come from all the rows).
void RunHostileRows(benchmark::State& state, std::vector<HostileCase> cases) {
  if (const char* rows = std::getenv("QUELLMARK_HOSTILE_ROWS"); rows && *rows) {
    const std::regex kept(rows, std::regex::extended);
    cases.erase(
        std::remove_if(cases.begin() + 1, cases.end(),
                       [&](const HostileCase& c) { return !std::regex_search(c.name, kept); }),
        cases.end());
  }
  HostileRunner plain(cases.front());
  if (!plain.event) {
    state.SkipWithError(("load failed: " + plain.failure).c_str());
    return;
  }
  plain.timedEvent();  // Its runtime warmed.
  for (auto _ : state) {
    for (int64_t round = 0; round < state.range(0); ++round) {
      for (size_t i = 1; i < cases.size(); ++i) {
        const HostileCase& c = cases[i];
        auto runner = std::make_unique<HostileRunner>(c);
        if (!runner->event) {
          state.SkipWithError((c.name + ": load failed: " + runner->failure).c_str());
          return;
        }
        HostileRatios& ratios = g_hostile[c.name];
        if (round == 0) g_hostileOrder.push_back(c.name);
        double base = plain.timedEvent();
        double seconds = runner->timedEvent();
        ratios.first.push_back(seconds / base);
        ratios.worstSeconds = std::max(ratios.worstSeconds, seconds);
        g_plainSeconds.push_back(base);
        base = plain.timedEvent();
        seconds = runner->timedEvent();
        ratios.later.push_back(seconds / base);
        ratios.worstSeconds = std::max(ratios.worstSeconds, seconds);
        g_plainSeconds.push_back(base);
        ratios.instructions = runner->editing.runtime().getInstructionCount();
      }
    }
  }
}
void BM_HostileTable(benchmark::State& state) { RunHostileRows(state, HostileCases()); }
void BM_HostileGenerated(benchmark::State& state) { RunHostileRows(state, GeneratedCases()); }
BENCHMARK(BM_HostileTable)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileGenerated)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(&argc, argv)) return 1;
  auto rate = [](const std::string& key) { return MeasuredRate(key); };
  for (const char* program : {"loop", "fib", "calls", "concat", "join", "sort", "match"}) {
    const double ours = rate(std::string("ours ") + program);
    for (const char* other : {"duktape", "lua"}) {
      const double theirs = rate(std::string(other) + " " + program);
      if (ours > 0 && theirs > 0) {
        const bool first = std::string(program) == "loop" || std::string(program) == "fib" ||
                           std::string(program) == "calls";
        std::printf("%s: ours / %s = %.3f%s\n", program, other, ours / theirs,
                    std::string(other) == "duktape" ? " (goal: at least 1.0)"
                                                    : (first ? " (goal: at least 0.333)" : ""));
      }
    }
  }
  if (!g_runs.empty()) {
    std::printf("%s\n", g_singleThreaded
                            ? "timed in a process of one thread at least once, which the engine "
                              "never runs with"
                            : "timed in a process with threads, as the engine runs");
  }
  for (const std::string& name : g_hostileOrder) {
    const HostileRatios& r = g_hostile[name];
    auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf(
        "hostile %s: CPU / plain loop's, first event %.2f (%.2f-%.2f), next %.2f (%.2f-%.2f); "
        "%d instructions (goal: at most 10)\n",
        name.c_str(), bench::Median(r.first), least(r.first), most(r.first), bench::Median(r.later),
        least(r.later), most(r.later), r.instructions);
  }
  // The worst single events, first and second, of every round and row (the generated ones
  // included), the rows whose median passes the goal, and the event that came closest to the
  // backstop or went furthest past it: its CPU time over the backstop itself
  // (APMPCpuBudgetMultiple times the plain loop's budget as the process measured it), which an
  // event may pass by the watcher's interval and one uninterruptible step at most.
  double worstFirst = 0;
  double worstLater = 0;
  double worstSeconds = 0;
  std::string worstFirstName;
  std::string worstLaterName;
  std::string worstSecondsName;
  int over = 0;
  for (const std::string& name : g_hostileOrder) {
    const HostileRatios& r = g_hostile[name];
    const double first = *std::max_element(r.first.begin(), r.first.end());
    const double later = *std::max_element(r.later.begin(), r.later.end());
    if (first > worstFirst) worstFirst = first, worstFirstName = name;
    if (later > worstLater) worstLater = later, worstLaterName = name;
    if (r.worstSeconds > worstSeconds) worstSeconds = r.worstSeconds, worstSecondsName = name;
    if (bench::Median(r.first) > 10 || bench::Median(r.later) > 10) ++over;
  }
  if (!g_hostileOrder.empty()) {
    const double backstop =
        static_cast<double>(APMPCpuBudgetMultiple * APMPPlainLoopBudgetNanos()) / 1e9;
    int pastBackstop = 0;
    for (const std::string& name : g_hostileOrder) {
      const HostileRatios& r = g_hostile[name];
      if (r.worstSeconds > backstop + static_cast<double>(APMPCpuWatchNanos) / 1e9) {
        ++pastBackstop;
        std::printf("past the backstop: %s, %.1f ms\n", name.c_str(), r.worstSeconds * 1e3);
      }
    }
    std::printf(
        "hostile rows: %zu; worst first event %.2f (%s), worst second event %.2f (%s); %d over 10 "
        "(median); plain-loop event %.2f ms (median)\n",
        g_hostileOrder.size(), worstFirst, worstFirstName.c_str(), worstLater,
        worstLaterName.c_str(), over, bench::Median(g_plainSeconds) * 1e3);
    std::printf(
        "backstop %.1f ms (%lld budgets of %.2f ms); costliest event %.1f ms (%s), %.3f of the "
        "backstop; %d rows with an event past it and the watcher's interval\n",
        backstop * 1e3, static_cast<long long>(APMPCpuBudgetMultiple),
        static_cast<double>(APMPPlainLoopBudgetNanos()) / 1e6, worstSeconds * 1e3,
        worstSecondsName.c_str(), worstSeconds / backstop, pastBackstop);
  }
#if !QUELLMARK_HAVE_DUKTAPE || !QUELLMARK_HAVE_LUA54
  std::printf("Duktape or Lua 5.4 not installed at configure time: their comparison is skipped.\n");
#endif
  return 0;
}
