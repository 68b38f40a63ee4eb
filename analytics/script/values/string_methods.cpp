#include "analytics/script/values/string_methods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/pattern_cost.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/regex.h"
#include "platform/foundation/text.h"

namespace {

using Text = std::u16string;

APMPValueRef Number(double value) { return APMPNumberValue::numberWithDouble(value); }
APMPValueRef String(Text text) { return APMPStringValue::stringWithString(std::move(text)); }

// Charges a scan or copy of `units` code units.
bool ChargeText(const APMPScopeRef& scope, size_t units, APMPError* error) {
  return APMPChargeWork(scope, units, APMPCodeUnitsPerInstruction, error);
}

// A new string value of `units`, charged and built as every new text is (work_meter.h).
APMPValueRef NewText(const APMPScopeRef& scope, std::u16string_view units, APMPError* error) {
  if (!APMPChargeNewText(scope, units.size(), error)) return APMPUndefined();
  std::optional<Text> text = APMPCopyText(units, error);
  if (!text) return APMPUndefined();
  return APMPMakeString(std::move(*text), error);
}

// Charges a plain search for `search` in `text`: a scan of the text, and more for a long search
// text, since a search may compare it again at every position. `options` is set to search in
// place when both texts are in NFD.
bool ChargeSearch(const APMPScopeRef& scope, const Text& text, const Text& search,
                  fnd::FindOptions* options, APMPError* error) {
  const size_t factor = std::max<size_t>(1, search.size() / 32);
  const size_t most = APMPMaximumStringLength * APMPCodeUnitsPerInstruction;
  size_t units = text.size() > most / factor ? most : text.size() * factor;
  if (!ChargeText(scope, units, error)) return false;
  // Text that is not in NFD is searched for canonical equivalents: every position is matched
  // through the decomposition tables.
  if (search.empty()) return true;
  options->inNFD = fnd::IsNFD(search) && fnd::IsNFD(text);
  if (options->inNFD) return true;
  // A candidate whose decomposition is as long as the needle's is brought into NFD whole, so a
  // long needle costs its length at every such position: that is bounded by the event's CPU time,
  // which the search checks before each (the caller then fails: SearchStopped()).
  return APMPChargeWork(scope, text.size(), APMPCanonicalSearchUnitsPerInstruction, error);
}

// APMPToInteger of the value's number form. NaN with the error on failure.
double IntegerArgument(const APMPValueRef& value, APMPError* error) {
  double number = value->doubleValueOrError(error);
  if (*error) return std::nan("");
  return APMPToInteger(number);
}

// A whole number (possibly infinite) brought into [low, high].
size_t Clamp(double value, size_t low, size_t high) {
  if (!(value > static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<size_t>(value);
}

// The first argument's string form, or "undefined" without arguments.
Text SearchText(const APMPValueList& arguments, APMPError* error) {
  if (arguments.empty()) return Text(APMPTypeNameUndefined);
  return arguments[0]->stringValueOrError(error);
}

APMPValueRef CharAt(const Text& text, const APMPValueList& arguments, const APMPScopeRef&,
                    APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  double position = 0;
  if (!arguments.empty()) {
    position = IntegerArgument(arguments[0], error);
    if (*error) return APMPUndefined();
  }
  if (position < 0 || position >= static_cast<double>(text.size())) return String(Text());
  return String(text.substr(static_cast<size_t>(position), 1));
}

APMPValueRef Concat(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                    APMPError* error) {
  // The parts are read first (a text in place, anything else converted), so that the result is
  // charged and made once at its full size.
  std::vector<Text> converted;
  converted.reserve(arguments.size());
  std::vector<const Text*> parts;
  size_t size = text.size();
  for (const auto& argument : arguments) {
    if (auto string = APMPCast<APMPStringValue>(argument)) {
      parts.push_back(&string->value());
    } else {
      converted.push_back(argument->stringValueOrError(error));
      if (*error) return APMPUndefined();
      parts.push_back(&converted.back());
    }
    size += parts.back()->size();
    if (size > APMPMaximumStringLength) {
      APMPSetError(error, APMPErrorCodeResourceLimit);
      return APMPUndefined();
    }
  }
  if (!APMPChargeNewText(scope, size, error)) return APMPUndefined();
  Text result = APMPNewTextBuffer(size);
  if (!APMPAppendText(result, text, error)) return APMPUndefined();
  for (const Text* part : parts) {
    if (!APMPAppendText(result, *part, error)) return APMPUndefined();
  }
  return APMPMakeString(std::move(result), error);
}

APMPValueRef HasOwnProperty(const Text& text, const APMPValueList& arguments, const APMPScopeRef&,
                            APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  Text key = arguments[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  if (key == APMPLengthPropertyName) return APMPBooleanValue::booleanValueWithBool(true);
  double index = arguments[0]->doubleValueOrError(error);
  if (*error) return APMPUndefined();
  bool has = index >= 0 && index == std::trunc(index) && index < static_cast<double>(text.size());
  return APMPBooleanValue::booleanValueWithBool(has);
}

// True, with code 18 and the count at the limit, when the event's CPU budget ran out during a
// search: the search then stopped and answered "not found" without having read all, an answer that
// must not be used.
bool SearchStopped(APMPError* error) {
  if (!APMPCpuBudgetSpent()) return false;
  (void)APMPStopAtCpuBudget(error);
  return true;
}

APMPValueRef IndexOf(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                     APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  Text search = SearchText(arguments, error);
  if (*error) return APMPUndefined();
  size_t from = 0;
  if (arguments.size() == 2) {
    double position = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
    from = Clamp(position, 0, text.size());
  }
  if (search.empty()) return Number(-1);
  fnd::FindOptions options;
  if (!ChargeSearch(scope, text, search, &options, error)) return APMPUndefined();
  fnd::TextRange range = fnd::FindString(text, search, options, from);
  if (SearchStopped(error)) return APMPUndefined();
  return Number(range.found() ? static_cast<double>(range.location) : -1);
}

APMPValueRef LastIndexOf(const Text& text, const APMPValueList& arguments,
                         const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  Text search = SearchText(arguments, error);
  if (*error) return APMPUndefined();
  double position = INFINITY;
  if (arguments.size() == 2) {
    double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    if (!std::isnan(number)) position = APMPToInteger(number);
  }
  if (search.empty()) return Number(-1);
  const size_t p = Clamp(position, 0, text.size());
  // An occurrence must start at or before p, so it lies within the first p + |search| units.
  const size_t window = std::min(text.size(), p + search.size());
  fnd::FindOptions options;
  if (!ChargeSearch(scope, text, search, &options, error)) return APMPUndefined();
  options.backwards = true;
  fnd::TextRange range = fnd::FindString(text, search, options, 0, window);
  if (SearchStopped(error)) return APMPUndefined();
  return Number(range.found() ? static_cast<double>(range.location) : -1);
}

// Compiled patterns of this thread, most recently used first: a program that matches in a loop
// compiles its pattern once, however long it is. At most kCachedPatterns patterns and
// kCachedPatternUnits code units of pattern text are kept, except that the most recent pattern is
// always kept, even when it alone is longer.
constexpr size_t kCachedPatterns = 32;
constexpr size_t kCachedPatternUnits = size_t{1} << 20;

struct CachedPattern {
  Text pattern;
  std::shared_ptr<const fnd::Regex> regex;
  APMPPatternCost cost;
};

// The compiled pattern, or null with the regular-expression engine's error (or code 18). A
// compilation is charged by the pattern's length before it is made, and a pattern with a construct
// the scan does not price, or whose compile could run long (pattern_cost.h), is refused with the
// engine's pattern error before it starts. *cost is what the scan found, for its matches.
std::shared_ptr<const fnd::Regex> CompiledPattern(const Text& pattern, const APMPScopeRef& scope,
                                                  APMPPatternCost* cost, APMPError* error) {
  thread_local std::vector<CachedPattern> cache;
  thread_local size_t cachedUnits = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].pattern == pattern) {
      std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(i),
                  cache.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      *cost = cache.front().cost;
      return cache.front().regex;
    }
  }
  if (!APMPChargeInstructions(
          scope, static_cast<int64_t>(pattern.size()) * APMPInstructionsPerCompiledPatternUnit,
          error)) {
    return nullptr;
  }
  // The library compiles the pattern as the scan wrote it back: nothing reaches it that the scan
  // did not read and price.
  std::u16string written;
  *cost = APMPMeasurePattern(pattern, &written);
  const char* reason = nullptr;
  if (!cost->withinBounds(&reason)) {
    *error = fnd::Regex::InvalidPatternError(fnd::FromUTF16(pattern), reason);
    return nullptr;
  }
  // The compile cannot be stopped: it starts only when twice its estimated cost ends within the
  // event's CPU budget.
  if (!APMPCpuBudgetReserve(APMPPlainLoopNanos(2 * cost->compileInstructions(written.size())))) {
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return nullptr;
  }
  fnd::Error failure;
  std::optional<fnd::Regex> regex = fnd::Regex::Compile(fnd::FromUTF16(written), 0, &failure);
  if (!regex) {
    // The error names the pattern the program gave.
    *error = written == pattern ? std::move(failure)
                                : fnd::Regex::InvalidPatternError(
                                      fnd::FromUTF16(pattern),
                                      failure.userInfo().get(fnd::kUnderlyingErrorKey).asString());
    return nullptr;
  }
  auto compiled = std::make_shared<const fnd::Regex>(std::move(*regex));
  while (!cache.empty() &&
         (cache.size() >= kCachedPatterns || cachedUnits + pattern.size() > kCachedPatternUnits)) {
    cachedUnits -= cache.back().pattern.size();
    cache.pop_back();
  }
  cache.insert(cache.begin(), CachedPattern{pattern, compiled, *cost});
  cachedUnits += pattern.size();
  return compiled;
}

// Finds the first match of a pattern (no options) in the text, charged by the work the engine
// does as it does it: its steps (APMPInstructionsPerRegexStep each), and the match state it sets
// up for the pattern's groups at the first start position and clears at every later one it tries
// (APMPRegexSetUpSlotsPerInstruction, APMPRegexStateSlotsPerInstruction, or
// APMPLargeRegexStateSlotsPerInstruction past APMPFreeUnits slots), which its steps do not count.
// So a backtracking pattern, or one with many groups tried at many starts, stops with code 18
// once the budget is spent. nullopt with the engine's error when the pattern does not compile
// or the match runs past its own work limit; a result without groups when there is no match.
std::optional<fnd::RegexMatch> FirstMatch(const Text& pattern, const Text& text,
                                          const APMPScopeRef& scope, APMPError* error) {
  APMPPatternCost cost;
  std::shared_ptr<const fnd::Regex> regex = CompiledPattern(pattern, scope, &cost, error);
  if (!regex) return std::nullopt;
  // A match whose every step may read the whole subject many times (back-references, scans whose
  // backtracking the engine drops) is not started on a subject that would make one step run long:
  // the budget could not stop it in time.
  if (text.size() > cost.maximumSubjectUnits()) {
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return std::nullopt;
  }
  // The first step runs before the engine reports at all: it starts only when a step as long as
  // the pattern's longest ends within the budget, and every later step is reserved as much.
  const int64_t stepNanos = APMPPlainLoopNanos(cost.stepInstructions(text.size()));
  if (!APMPCpuBudgetReserve(stepNanos)) {
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return std::nullopt;
  }
  const size_t slots = regex->stateSlots();
  // The first start is tried before the engine reports any.
  if (!APMPChargeWork(scope, slots, APMPRegexSetUpSlotsPerInstruction, error)) return std::nullopt;
  APMPWorkMeter state(scope, slots > APMPFreeUnits ? APMPLargeRegexStateSlotsPerInstruction
                                                   : APMPRegexStateSlotsPerInstruction);
  APMPError chargeError;
  int64_t charged = 0;
  // A step of the engine cannot be stopped once begun: the next one is taken only while one as long
  // as the longest so far (and the estimate) ends within the CPU budget.
  APMPCpuSteps cpuSteps(stepNanos);
  fnd::Regex::Progress progress = [&](int64_t steps) {
    const int64_t instructions = (steps - charged) * APMPInstructionsPerRegexStep;
    charged = steps;
    // When the next step might not end within the budget, the budget is spent and the charge fails.
    cpuSteps.next();
    return APMPChargeInstructions(scope, instructions, &chargeError);
  };
  fnd::Regex::StartProgress starts = [&](int64_t) { return state.add(slots, &chargeError); };
  fnd::Error failure;
  std::optional<fnd::RegexMatch> match =
      regex->firstMatch(std::u16string_view(text), 0, &failure, progress, starts);
  if (chargeError) {
    *error = std::move(chargeError);
    return std::nullopt;
  }
  if (match) return match;
  if (!failure.domain().empty()) {
    *error = std::move(failure);
    return std::nullopt;
  }
  return fnd::RegexMatch{};
}

APMPValueRef Match(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                   APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  Text pattern;
  if (!arguments.empty()) {
    pattern = arguments[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
  }
  if (pattern.empty()) return APMPObjectManager::arrayValueWithArray({String(Text())}, scope);
  if (!ChargeText(scope, text.size() + pattern.size(), error)) return APMPUndefined();
  std::optional<fnd::RegexMatch> match = FirstMatch(pattern, text, scope, error);
  if (!match) return APMPUndefined();
  if (!match->range().found()) return APMPNull();
  const fnd::Range range = match->range();
  return APMPObjectManager::arrayValueWithArray({String(text.substr(range.location, range.length))},
                                                scope);
}

APMPValueRef Search(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                    APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  Text pattern = SearchText(arguments, error);
  if (*error) return APMPUndefined();
  if (pattern.empty()) return Number(0);
  if (!ChargeText(scope, text.size() + pattern.size(), error)) return APMPUndefined();
  std::optional<fnd::RegexMatch> match = FirstMatch(pattern, text, scope, error);
  if (!match) return APMPUndefined();
  const fnd::Range range = match->range();
  return Number(range.found() ? static_cast<double>(range.location) : -1);
}

APMPValueRef Replace(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                     APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  Text search = SearchText(arguments, error);
  if (*error) return APMPUndefined();
  fnd::FindOptions options;
  if (!ChargeSearch(scope, text, search, &options, error)) return APMPUndefined();
  // The empty search text matches at the start, with length 0.
  fnd::TextRange range{0, 0};
  if (!search.empty()) {
    range = fnd::FindString(text, search, options);
    if (SearchStopped(error)) return APMPUndefined();
    if (!range.found()) {
      return NewText(scope, text, error);
    }
  }
  Text replacement(APMPTypeNameUndefined);
  if (arguments.size() == 2) {
    APMPValueRef value = arguments[1];
    if (auto function = APMPCast<APMPFunctionValue>(value)) {
      // The callback is given the whole text: a new text, charged as every one is.
      APMPValueRef whole = NewText(scope, text, error);
      if (*error) return APMPUndefined();
      value = function->invokeWithArguments(
          {String(search), Number(static_cast<double>(range.location)), std::move(whole)}, scope,
          error);
      if (*error) return APMPUndefined();
    }
    replacement = value->stringValueOrError(error);
    if (*error) return APMPUndefined();
  }
  const size_t size = text.size() - range.length + replacement.size();
  if (size > APMPMaximumStringLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return APMPUndefined();
  }
  if (!APMPChargeNewText(scope, size, error)) return APMPUndefined();
  Text result = APMPNewTextBuffer(size);
  const std::u16string_view units(text);
  if (!APMPAppendText(result, units.substr(0, range.location), error) ||
      !APMPAppendText(result, replacement, error) ||
      !APMPAppendText(result, units.substr(range.location + range.length), error)) {
    return APMPUndefined();
  }
  return APMPMakeString(std::move(result), error);
}

// A bound of slice: negative counts from the end; then kept within [0, length].
size_t SliceBound(double value, size_t length) {
  if (value < 0) value += static_cast<double>(length);
  return Clamp(value, 0, length);
}

APMPValueRef Slice(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                   APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  size_t start = 0;
  size_t end = text.size();
  if (!arguments.empty()) {
    double value = IntegerArgument(arguments[0], error);
    if (*error) return APMPUndefined();
    start = SliceBound(value, text.size());
  }
  if (arguments.size() == 2) {
    double value = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
    end = SliceBound(value, text.size());
  }
  if (end <= start) return String(Text());
  return NewText(scope, std::u16string_view(text).substr(start, end - start), error);
}

APMPValueRef Substring(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                       APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  size_t start = 0;
  size_t end = text.size();
  if (!arguments.empty()) {
    double value = IntegerArgument(arguments[0], error);
    if (*error) return APMPUndefined();
    start = Clamp(value, 0, text.size());
  }
  if (arguments.size() == 2) {
    double value = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
    end = Clamp(value, 0, text.size());
  }
  if (end < start) std::swap(start, end);
  return NewText(scope, std::u16string_view(text).substr(start, end - start), error);
}

// The parts of one split. Strings are immutable, so parts with the same text may share one value:
// the empty part and the parts of one ASCII unit are made once each, and every other part is a
// new value, charged as one (APMPInstructionsPerNewString) on top of its place in the array.
//
// The parts are counted before they are made, so that the list is allocated once at its final
// size rather than grown; a split that would pass the array's maximum keeps no list at all: it
// makes and charges its parts exactly as a kept one would (its new values stay alive until it
// fails, as they would in the list) and fails at the same part.
class SplitParts {
 public:
  // `listed`: the split makes its array, of `count` parts.
  SplitParts(const APMPScopeRef& scope, size_t count, bool listed)
      : scope_(scope), places_(scope, APMPElementsPerInstruction), kept_(listed) {
    parts_.reserve(count);
  }

  bool add(std::u16string_view text, APMPError* error) {
    // A place holds a reference to its value: past the first APMPFreeUnits parts, half an
    // instruction each (a split into millions of shared parts is repeated otherwise).
    if (!places_.add(count_ < APMPFreeUnits ? 1 : APMPElementsPerInstruction / 2, error)) {
      return false;
    }
    APMPValueRef* shared = nullptr;
    if (text.empty()) {
      shared = &empty_;
    } else if (text.size() == 1 && text[0] < ascii_.size()) {
      shared = &ascii_[text[0]];
    }
    if (shared && *shared) return place(*shared, true, error);
    if (!APMPChargeInstructions(scope_, APMPInstructionsPerNewString, error)) return false;
    // A long part (the text up to a far separator) is copied as every long text is.
    std::optional<Text> copy = APMPCopyText(text, error);
    if (!copy) return false;
    APMPValueRef part = String(std::move(*copy));
    if (shared) *shared = part;
    return place(std::move(part), shared != nullptr, error);
  }
  APMPValueList take() { return std::move(parts_); }
  size_t size() const { return count_; }

 private:
  // Counts a part and keeps it in the list; without a list, only a value that nothing else holds
  // is kept. False with APMPErrorCodeResourceLimit past the array maximum.
  bool place(APMPValueRef part, bool shared, APMPError* error) {
    if (count_ >= APMPMaximumArrayLength) return APMPSetError(error, APMPErrorCodeResourceLimit);
    ++count_;
    if (kept_ || !shared) parts_.push_back(std::move(part));
    return true;
  }

  const APMPScopeRef& scope_;
  APMPWorkMeter places_;
  const bool kept_;
  size_t count_ = 0;
  APMPValueList parts_;
  APMPValueRef empty_;
  std::array<APMPValueRef, 128> ascii_;
};

APMPValueRef Split(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                   APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  if (text.empty() || arguments.empty()) {
    // The whole text, copied into a new value.
    APMPValueRef whole = NewText(scope, text, error);
    if (*error) return APMPUndefined();
    return APMPObjectManager::arrayValueWithArray({std::move(whole)}, scope);
  }
  Text separator = arguments[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  uint64_t limit = UINT64_MAX;
  if (arguments.size() == 2) {
    double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    limit = APMPToUInt32(number);
  }
  fnd::FindOptions searched;
  if (limit > 0 && !ChargeSearch(scope, text, separator, &searched, error)) return APMPUndefined();
  // The separator is found unit for unit (a split does not match canonical equivalents).
  const std::u16string_view units(text);
  // The parts, counted up to one past the most an array holds, or until what they are charged
  // at least (their places and the new values that are not one unit) passes the whole budget:
  // such a split fails before its list is done, so it keeps no list either.
  const uint64_t most = std::min<uint64_t>(limit, APMPMaximumArrayLength + 1);
  constexpr uint64_t kBudget =
      static_cast<uint64_t>(APMPInstructionCountHardLimit) * APMPElementsPerInstruction;
  uint64_t charged = 0;  // In 1/APMPElementsPerInstruction of an instruction.
  size_t count = 0;
  // Counts a part; false once the parts are charged more than the budget.
  auto counted = [&](std::u16string_view part) {
    charged += count < APMPFreeUnits ? 1 : APMPElementsPerInstruction / 2;
    if (part.size() > 1 || (part.size() == 1 && part[0] >= 0x80)) {
      charged += APMPInstructionsPerNewString * APMPElementsPerInstruction;
    }
    ++count;
    return charged <= kBudget;
  };
  bool listed = true;
  if (separator.empty()) {
    while (count < std::min<uint64_t>(units.size(), most) && listed) {
      listed = counted(units.substr(count, 1));
    }
  } else {
    for (size_t start = 0; count < most && listed;) {
      const size_t at = fnd::FindCodeUnits(units, separator, start);
      if (SearchStopped(error)) return APMPUndefined();
      const size_t end = at == fnd::TextRange::kNotFound ? units.size() : at;
      listed = counted(units.substr(start, end - start));
      if (at == fnd::TextRange::kNotFound) break;
      start = at + separator.size();
    }
  }
  listed = listed && count <= APMPMaximumArrayLength;
  SplitParts parts(scope, listed ? count : 0, listed);
  if (limit > 0) {
    if (separator.empty()) {
      for (size_t i = 0; i < units.size() && parts.size() < limit; ++i) {
        if (!parts.add(units.substr(i, 1), error)) return APMPUndefined();
      }
    } else {
      size_t start = 0;
      while (parts.size() < limit) {
        const size_t at = fnd::FindCodeUnits(units, separator, start);
        if (SearchStopped(error)) return APMPUndefined();
        const size_t end = at == fnd::TextRange::kNotFound ? units.size() : at;
        if (!parts.add(units.substr(start, end - start), error)) return APMPUndefined();
        if (at == fnd::TextRange::kNotFound) break;
        start = at + separator.size();
      }
    }
  }
  return APMPObjectManager::arrayValueWithArray(parts.take(), scope);
}

// Case mapping of the UTF-16 text; `localized` applies the current locale's rules. ASCII text is
// mapped directly and charged as a new text; other text goes through the Unicode tables, charged by
// its length at their rate before it is mapped. The result may be longer than the text (up to
// three units for one), so its memory is reserved at the text's size first and checked after.
APMPValueRef MapCase(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                     APMPError* error, bool upper, bool localized) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  const bool ascii = fnd::IsASCII(text);
  if (!APMPChargeWork(
          scope, text.size(),
          ascii ? APMPCaseMappedASCIIUnitsPerInstruction : APMPCaseMappedUnitsPerInstruction,
          error) ||
      !APMPReserveMemory(static_cast<int64_t>(text.size() * sizeof(char16_t)), error)) {
    return APMPUndefined();
  }
  const std::string locale = localized ? fnd::CurrentLocaleIdentifier() : std::string();
  Text mapped = upper ? fnd::ToUpper(text, locale) : fnd::ToLower(text, locale);
  // A long text is mapped into fresh pages a piece at a time: stopped at the event's stop point,
  // what it answered is not used.
  if (APMPCpuBudgetSpent()) {
    (void)APMPStopAtCpuBudget(error);
    return APMPUndefined();
  }
  return APMPMakeString(std::move(mapped), error);
}

APMPValueRef ToLowerCase(const Text& t, const APMPValueList& a, const APMPScopeRef& s,
                         APMPError* e) {
  return MapCase(t, a, s, e, false, false);
}
APMPValueRef ToUpperCase(const Text& t, const APMPValueList& a, const APMPScopeRef& s,
                         APMPError* e) {
  return MapCase(t, a, s, e, true, false);
}
APMPValueRef ToLocaleLowerCase(const Text& t, const APMPValueList& a, const APMPScopeRef& s,
                               APMPError* e) {
  return MapCase(t, a, s, e, false, true);
}
APMPValueRef ToLocaleUpperCase(const Text& t, const APMPValueList& a, const APMPScopeRef& s,
                               APMPError* e) {
  return MapCase(t, a, s, e, true, true);
}

APMPValueRef ToString(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                      APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  return NewText(scope, text, error);
}

// The code point that starts at `i` (a lone surrogate stands for itself) and its unit count.
char32_t CodePointAt(const Text& text, size_t i, size_t* units) {
  char16_t c = text[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    *units = 2;
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  *units = 1;
  return c;
}

// The code point that ends just before `end` and its unit count.
char32_t CodePointBefore(const Text& text, size_t end, size_t* units) {
  char16_t c = text[end - 1];
  if (c >= 0xDC00 && c <= 0xDFFF && end >= 2 && text[end - 2] >= 0xD800 &&
      text[end - 2] <= 0xDBFF) {
    *units = 2;
    return 0x10000 + ((static_cast<char32_t>(text[end - 2]) - 0xD800) << 10) + (c - 0xDC00);
  }
  *units = 1;
  return c;
}

// Trims general category Z, U+0009 to U+000D and U+0085 from both ends, on the code units
// themselves so that the rest of the text (lone surrogates included) stays as it is.
APMPValueRef Trim(const Text& text, const APMPValueList& arguments, const APMPScopeRef& scope,
                  APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  // Charged as a new text of the whole length: the scan, and the copy of what it keeps.
  if (!APMPChargeNewText(scope, text.size(), error)) return APMPUndefined();
  constexpr fnd::CharacterClass kSpace = fnd::CharacterClass::kWhitespaceAndNewline;
  size_t start = 0;
  size_t end = text.size();
  size_t units = 0;
  // Blanks beyond ASCII are looked up in the Unicode tables, which costs several times a copy:
  // the scan is within the evaluation that asked for it, and a long run of them is bounded by the
  // event's CPU time, checked as it goes.
  constexpr size_t kCheckEvery = 4096;
  size_t looked = 0;  // Blanks beyond ASCII.
  // True when the scan goes on; false with code 18 once the budget is spent (a charge of nothing
  // fails then).
  auto next = [&](size_t at, size_t units) {
    if (text[at] < 0x80) return true;
    looked += units;
    return looked % kCheckEvery >= units || APMPChargeInstructions(scope, 0, error);
  };
  while (start < end && fnd::IsInClass(CodePointAt(text, start, &units), kSpace)) {
    if (!next(start, units)) return APMPUndefined();
    start += units;
  }
  while (end > start && fnd::IsInClass(CodePointBefore(text, end, &units), kSpace)) {
    if (!next(end - units, units)) return APMPUndefined();
    end -= units;
  }
  std::optional<Text> trimmed =
      APMPCopyText(std::u16string_view(text).substr(start, end - start), error);
  if (!trimmed) return APMPUndefined();
  return String(std::move(*trimmed));
}

std::u16string Name(std::u16string_view name) { return std::u16string(name); }

}  // namespace

std::unordered_map<std::u16string, APMPStringCommandEvaluator::Handler> APMPStringMethodHandlers() {
  return {
      {Name(APMPStringCommandCharAt), CharAt},
      {Name(APMPStringCommandConcat), Concat},
      {Name(APMPStringCommandHasOwnProperty), HasOwnProperty},
      {Name(APMPStringCommandIndexOf), IndexOf},
      {Name(APMPStringCommandLastIndexOf), LastIndexOf},
      {Name(APMPStringCommandMatch), Match},
      {Name(APMPStringCommandReplace), Replace},
      {Name(APMPStringCommandSearch), Search},
      {Name(APMPStringCommandSlice), Slice},
      {Name(APMPStringCommandSplit), Split},
      {Name(APMPStringCommandSubstring), Substring},
      {Name(APMPStringCommandToLowerCase), ToLowerCase},
      {Name(APMPStringCommandToLocaleLowerCase), ToLocaleLowerCase},
      {Name(APMPStringCommandToString), ToString},
      {Name(APMPStringCommandToUpperCase), ToUpperCase},
      {Name(APMPStringCommandToLocaleUpperCase), ToLocaleUpperCase},
      {Name(APMPStringCommandTrim), Trim},
  };
}
