// APMPWorkMeter: charges the work of native operations (array methods, string methods, loops,
// conversions of whole arrays) against the instruction counter of evaluator.h.
//
// The instruction limit counts statement evaluations, but one evaluation of a native method can
// walk a million elements or scan sixteen million code units, so a program that repeats such a
// call would keep the worker queue busy for hours within the limit. A meter adds one instruction
// for every `unitsPerInstruction` units of native work, so the limit bounds the time of every
// program. Operations on small values never reach one charge and count exactly as the
// evaluations they make.
//
// Thread safety: none; a meter lives on the stack of one operation on the script's thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/values/runtime_value.h"

// Units of native work that cost one instruction.
inline constexpr size_t APMPElementsPerInstruction = 16;    // Elements copied, moved or compared.
inline constexpr size_t APMPCodeUnitsPerInstruction = 256;  // UTF-16 units scanned or copied.
// UTF-16 units of the common start of two texts compared (read from both, each unit checked for
// whether the order needs the texts normalised).
inline constexpr size_t APMPComparedUnitsPerInstruction = 64;
// Slots an array grows by to reach a length or an index: each is filled with the hole (taking a
// reference), and growing a large list maps fresh pages.
inline constexpr size_t APMPFilledElementsPerInstruction = 4;
// A new text of more than APMPFreshPagesTextUnits units lands in freshly mapped pages, which the
// copy faults in and the release unmaps: it is charged these units per instruction on top of the
// copy.
inline constexpr size_t APMPFreshPagesTextUnits = size_t{1} << 16;
inline constexpr size_t APMPFreshPageUnitsPerInstruction = 32;
// A new text that a native operation builds (APMPNewTextBuffer()) has the whole 2 MB pages of its
// buffer advised onto huge pages, which fault once for every 2 MB. A text of less than
// APMPSmallPagesTextUnits units (4 MB) may have no such page: it faults for every 4 KB, which
// costs about as much as an instruction for every unit where page faults are slow (in a virtual
// machine), and is charged these units per instruction for its fresh pages instead. (Not more:
// a program may still build a text of 2^23 units by doubling one within its budget.)
inline constexpr size_t APMPSmallPagesTextUnits = size_t{1} << 21;
inline constexpr size_t APMPSmallPageUnitsPerInstruction = 14;
// UTF-16 units brought into canonical decomposition, or case-mapped beyond ASCII, through the
// Unicode tables.
inline constexpr size_t APMPNormalizedUnitsPerInstruction = 4;
inline constexpr size_t APMPCaseMappedUnitsPerInstruction = 4;
// UTF-16 units of text not in NFD searched for a canonical equivalent (each position matched
// through the decomposition tables).
inline constexpr size_t APMPCanonicalSearchUnitsPerInstruction = 1;
// ASCII units case-mapped (a copy into a new text, which the allocation dominates).
inline constexpr size_t APMPCaseMappedASCIIUnitsPerInstruction = 32;
// Comparisons made by a sort (each moves its elements through the merge as well).
inline constexpr size_t APMPSortComparisonsPerInstruction = 4;
// Elements reached by a join (nested arrays joined into the same text).
inline constexpr size_t APMPJoinedElementsPerInstruction = 4;
// Instructions for each pattern unit of a regular expression compiled (parsing the pattern and
// building its program and group tables cost more than a plain instruction per unit).
inline constexpr int64_t APMPInstructionsPerCompiledPatternUnit = 4;
// Slots of match state (three for each capture group) per instruction: for a match's first start
// position, where the engine sets the state up and every group takes its part in the match and
// its result (work its step count does not see), and for every later start it tries, where the
// state is cleared again.
inline constexpr size_t APMPRegexSetUpSlotsPerInstruction = 4;
inline constexpr size_t APMPRegexStateSlotsPerInstruction = 32;
// The same for every later start of a pattern of more than APMPFreeUnits slots: each such start
// walks the groups' state again and often matches through many of the groups before it fails,
// several times the work of clearing a few slots.
inline constexpr size_t APMPLargeRegexStateSlotsPerInstruction = 14;
// Instructions that turning a number into text costs in a native operation (a join or a sort of
// its array): a whole number below 10^17 is written digit by digit; any other goes through the
// shortest or the 17-digit decimal conversion, several times slower.
inline int64_t APMPNumberPrintInstructions(double value) {
  return std::fabs(value) < 1e17 && std::trunc(value) == value ? 1 : 6;
}
// Instructions for each event parameter converted into a script value by one call (getParams).
inline constexpr int64_t APMPInstructionsPerParameter = 8;
// Instructions for each entry of a container (a map's entry or an array's element, at any depth)
// converted between a program's values and the engine's objects, either way: a parameter read
// (getParams, getParamValue), a value stored in an event or given to a created one, a host
// module's object. Each is a value made and indexed on the other side, and released later (100 to
// 190 instructions' time for a map's entry with a short key, measured either way), charged as it
// is made, so that the limit ends a program that converts large containers over and over within
// about fifteen budgets of time. (Not more: a conversion for the host still meets its cap of
// values, APMPMaximumHostConversionValues, within the limit.)
inline constexpr int64_t APMPInstructionsPerConvertedEntry = 12;
// Parameters converted by one call (getParams) between two checks of the event's stop point.
inline constexpr size_t APMPParametersBetweenStopChecks = 64;
// Instructions that a call of a method of the edited event costs beyond evaluating its arguments:
// the method found by name, its text arguments converted for the host and its result back.
inline constexpr int64_t APMPInstructionsPerEventMethodCall = 8;
inline constexpr size_t APMPBindingsPerInstruction = 16;  // Variables bound by a loop.
// Instructions for an iteration of a key or item loop whose body evaluates nothing, past the first
// APMPFreeUnits: it makes a new value (a key, or a unit of a text as a string), binds it by name
// and releases the one before, about twice an instruction's time.
inline constexpr size_t APMPInstructionsPerEmptyIteration = 2;
// Instructions that making a function value costs beyond the evaluations of its definition.
inline constexpr int64_t APMPInstructionsPerNewFunction = 8;
// Instructions for each new string value made by one native operation (the parts of a split):
// each is an allocation, an entry in the memory account and, later, its release.
inline constexpr int64_t APMPInstructionsPerNewString = 8;
// Instructions that one step of the regular-expression engine costs (a step is a fixed batch of
// its operations, a few hundred microseconds of backtracking).
inline constexpr int64_t APMPInstructionsPerRegexStep = 16384;
// Code units converted for the host (to UTF-8, to a number, into an event, which checks and
// normalises them) per instruction.
inline constexpr size_t APMPHostUnitsPerInstruction = 4;
// What a line that a program's log call writes costs (host_modules.h, log_allowance.h), on its
// thread and on the monitor's queue: the line built from its texts, queued, then formatted for the
// console and written there, and a monitored one recorded in the health record. Measured here,
// from 800 to 7,500 instructions' time for a line of a few bytes (the most for a monitored line on
// a busy machine), and from 0.6 to 1.5 more for each byte of its texts up to the 16 KB an event may
// write (runtime_limits.h): APMPInstructionsPerLogLine for a line, and one for every byte.
inline constexpr int64_t APMPInstructionsPerLogLine = 4096;
inline constexpr int64_t APMPLogLineInstructions(int64_t bytes) {
  return APMPInstructionsPerLogLine + bytes;
}

// The charges of the primitives that every native path goes through (a text copied, a text
// converted to a number, to UTF-8 or into a key, a function made with its parameter names, the
// parameters bound by a call), so that a path added later is charged without a line of its own.
// They charge the runtime active on the thread before the work is done: when the budget is spent
// (the charge would pass the limit, or the event's CPU time has run out) the count goes to the
// limit and they answer false (with code 18 in *error when one is given), and the caller does
// not do the work. What a primitive does to fewer than APMPFreeUnits units (or parameters) is
// within the evaluation that asked for it and costs nothing more, so short texts and ordinary
// functions count exactly as their evaluations.
inline constexpr size_t APMPFreeUnits = 256;
// A text of `units` code units copied: APMPCodeUnitsPerInstruction, and past
// APMPFreshPagesTextUnits the fresh pages it lands in.
[[nodiscard]] bool APMPChargeTextCopy(size_t units, APMPError* error = nullptr);
// A new text of `units` code units built by a native operation in a buffer of
// APMPNewTextBuffer(): its copy (APMPCodeUnitsPerInstruction) or, past APMPFreshPagesTextUnits,
// the fresh pages it fills (APMPSmallPageUnitsPerInstruction, or APMPFreshPageUnitsPerInstruction
// from APMPSmallPagesTextUnits on), and its memory, charged and reserved before it is made. False
// with code 18 when the budget or the event's memory does not allow it.
[[nodiscard]] bool APMPChargeNewText(const APMPScopeRef& scope, size_t units, APMPError* error);
// An empty buffer with room for `units` code units, its whole 2 MB pages advised onto huge pages
// (where the kernel has them) before anything is written to it.
std::u16string APMPNewTextBuffer(size_t units);
// Appends `units` to a text being built (in a buffer of APMPNewTextBuffer()): a long copy is made
// a piece at a time (fnd::AppendUnlessStopped()), the event's stop point checked before each, so
// that no step of it lasts longer than a few fresh pages, however slowly a busy machine gives
// them. False with code 18 once the stop point is reached (as APMPStopAtCpuBudget()): the caller
// drops what it built. Every native path that copies a long text into a new one goes through it.
[[nodiscard]] bool APMPAppendText(std::u16string& text, std::u16string_view units,
                                  APMPError* error);
// A new text of `units`, copied as APMPAppendText() copies; nullopt with code 18 when it stopped.
[[nodiscard]] std::optional<std::u16string> APMPCopyText(std::u16string_view units,
                                                         APMPError* error);
// Advises the whole 2 MB pages of a buffer of `bytes` bytes at `data`, not yet written, onto huge
// pages (where the kernel has them), so that filling it faults once for every 2 MB instead of
// every 4 KB (a buffer of less than 4 MB may hold no whole one).
void APMPAdviseHugePages(const void* data, size_t bytes);
// Room for `count` elements in `list` (nothing when it has it), advised onto huge pages.
template <typename T>
void APMPReserveOnHugePages(std::vector<T>& list, size_t count) {
  if (count <= list.capacity()) return;
  list.reserve(count);
  APMPAdviseHugePages(list.data(), list.capacity() * sizeof(T));
}
// A text of `units` code units converted to a number or to UTF-8 (read, checked and written
// unit by unit): APMPHostUnitsPerInstruction.
[[nodiscard]] bool APMPChargeTextConversion(size_t units, APMPError* error = nullptr);
// References to `count` elements copied into a list (a slice, a concatenation, the arguments of
// a call): each is written into its value's count and written again when the list is released,
// which costs several times the element's place in the list (the operations charge that part):
// APMPElementsPerInstruction more from APMPFreeUnits elements on. A list of more than
// APMPFreshPagesElements (128 KB, where the allocator maps a block of its own) lands in fresh
// pages, which its copy faults in, about an instruction's time for every element's 16 bytes: one
// instruction for every APMPFreshPageElementsPerInstruction on top (a list that doubles, as
// repeated concatenations make it, never fits where the smaller ones were).
inline constexpr size_t APMPFreshPagesElements = size_t{1} << 13;
inline constexpr size_t APMPFreshPageElementsPerInstruction = 1;
// A list grown by its length or a high index past APMPFreshPagesElements fills fresh pages with
// holes, and is charged one instruction for every this many slots added on top of
// APMPFilledElementsPerInstruction (not more: a list of 2^20 holes still fits within a budget).
inline constexpr size_t APMPFreshPageFilledElements = 2;
[[nodiscard]] bool APMPChargeElementCopies(size_t count, APMPError* error = nullptr);
// Parameter names copied into a new function, or parameters bound by a call (each a variable
// declared in a scope that grows with them): APMPInstructionsPerParameterBound each when there are
// more than the free ones.
inline constexpr size_t APMPFreeParameters = 16;
inline constexpr int64_t APMPInstructionsPerParameterBound = 4;
[[nodiscard]] bool APMPChargeParameters(size_t parameters, APMPError* error = nullptr);

// Adds `instructions` to the instruction count that APMPIncrementInstructionCounter() keeps for
// the scope's chain (the runtime's hidden counter, or the script variable outside a runtime).
// When the sum would pass APMPInstructionCountHardLimit, or the event's CPU budget is spent
// (cpu_budget.h), the count is set to the limit and the call fails with code 18. A conversion error
// of the variable is passed on. Charging 0 adds nothing: it checks the event's stop point, by its
// flag and the thread's own CPU clock (APMPCpuBudgetDue()), a loop's check that needs no count.
[[nodiscard]] bool APMPChargeInstructions(const APMPScopeRef& scope, int64_t instructions,
                                          APMPError* error);

// Ends an operation whose native work found the event's CPU budget spent (cpu_budget.h) where no
// charge was due, as a charge that finds it spent ends one: the count of the runtime active on this
// thread goes to the limit and the call answers false with code 18 in *error (when given). What the
// work had made so far must not be used.
bool APMPStopAtCpuBudget(APMPError* error);

// Elements copied or filled into a list between two checks of the event's stop point (128 KB of
// references), as APMPAppendText() copies units.
inline constexpr size_t APMPElementsCopiedBetweenStopChecks = size_t{1} << 13;
// Appends `count` elements of `from` from `start` on to `list`, whose room is reserved first (so
// `from` may be `list` itself), a piece at a time with the event's stop point checked before each.
// False with code 18 once the stop point is reached (as APMPStopAtCpuBudget()): the list is then
// as it was.
template <typename T>
[[nodiscard]] bool APMPAppendElements(std::vector<T>& list, const std::vector<T>& from,
                                      size_t start, size_t count, APMPError* error) {
  const size_t before = list.size();
  // Grown as the list grows itself (at least twice its size), so that appends one at a time
  // do not copy it each time.
  if (before + count > list.capacity()) list.reserve(std::max(before + count, 2 * before));
  for (size_t i = 0; i < count; ++i) {
    if (i % APMPElementsCopiedBetweenStopChecks == 0 &&
        count > APMPElementsCopiedBetweenStopChecks && APMPCpuBudgetDue()) {
      list.resize(before);  // Copies only: what they refer to is held by `from` still.
      return APMPStopAtCpuBudget(error);
    }
    list.push_back(from[start + i]);
  }
  return true;
}
// Grows `list` to `size` elements of `fill` (its room reserved first) the same way: false with
// code 18, the list as it was, once the stop point is reached.
template <typename T>
[[nodiscard]] bool APMPGrowElements(std::vector<T>& list, size_t size, const T& fill,
                                    APMPError* error) {
  const size_t before = list.size();
  if (size <= before + APMPElementsCopiedBetweenStopChecks) {
    list.resize(std::max(before, size), fill);
    return true;
  }
  if (size > list.capacity()) list.reserve(std::max(size, 2 * before));
  while (list.size() < size) {
    if (APMPCpuBudgetDue()) {
      list.resize(before);
      return APMPStopAtCpuBudget(error);
    }
    list.resize(std::min(size, list.size() + APMPElementsCopiedBetweenStopChecks), fill);
  }
  return true;
}

// Charges `instructions` to the runtime whose memory account is active on this thread (the
// counter of its root scope), for work done where no scope is at hand (joining an array to
// text). Without an active runtime nothing is charged. Fails as APMPChargeInstructions() does.
[[nodiscard]] bool APMPChargeActiveRuntime(int64_t instructions, APMPError* error = nullptr);

class APMPWorkMeter {
 public:
  // `scope` is the scope whose chain holds the counter; the meter keeps it alive.
  APMPWorkMeter(const APMPScopeRef& scope, size_t unitsPerInstruction)
      : scope_(scope), unitsPerInstruction_(unitsPerInstruction == 0 ? 1 : unitsPerInstruction) {}
  APMPWorkMeter(const APMPWorkMeter&) = delete;
  APMPWorkMeter& operator=(const APMPWorkMeter&) = delete;

  // Adds `units` of work and charges one instruction for each full `unitsPerInstruction` units
  // gathered so far. False with code 18 when the limit is reached or the event's CPU budget is
  // spent (checked at every step, charged or not): the caller stops its work.
  [[nodiscard]] bool add(size_t units, APMPError* error) {
    // Most steps (a comparison, a short read) stay below one instruction: no division.
    if (units < unitsPerInstruction_ - pending_ && !APMPCpuBudgetSpent()) {
      pending_ += units;
      return true;
    }
    return charge(units, error);
  }

 private:
  bool charge(size_t units, APMPError* error);

  const APMPScopeRef scope_;
  const size_t unitsPerInstruction_;
  size_t pending_ = 0;  // Units not yet charged; always below unitsPerInstruction_.
};

// Charges the work of one step of `units` units at once (an APMPWorkMeter used a single time).
[[nodiscard]] bool APMPChargeWork(const APMPScopeRef& scope, size_t units,
                                  size_t unitsPerInstruction, APMPError* error);
