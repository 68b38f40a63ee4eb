/*
 * Implements the array methods as plain handler functions and returns them from
 * APMPArrayMethodHandlers() as a table keyed by method name. Most handlers check their argument
 * count first and turn index arguments into whole numbers through IntegerArgument, RelativeIndex
 * and Clamp. They charge the scope's instruction budget for the work ahead, then either change the
 * receiver in place or build a new array through APMPObjectManager. The five callback walks share
 * ForEachHelper and both reductions share ReduceHelper. A text search is charged and compared in
 * one pass by SearchText, while other search values are charged by ChargeSearch and then passed to
 * the array's own search. Failures go out through the APMPError pointer, and the handler then
 * returns undefined.
 */
#include "analytics/script/values/array_methods.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/work_meter.h"

namespace {

using ArrayRef = APMPRef<APMPArrayValue>;

// Sets the error code and returns undefined, so a handler can report a failure and return in one
// statement.
APMPValueRef Fail(APMPError* error, int64_t code) {
  APMPSetError(error, code);
  return APMPUndefined();
}

// Wraps a double as a script number; indexes, counts and search results are returned this way.
APMPValueRef Number(double value) { return APMPNumberValue::numberWithDouble(value); }

// Charges `count` elements of work on the receiver.
bool ChargeElements(const APMPScopeRef& scope, size_t count, APMPError* error) {
  // A false result means the budget ran out and the error is set; every caller returns at once.
  return APMPChargeWork(scope, count, APMPElementsPerInstruction, error);
}

// APMPToInteger of the value's number form. NaN with the error on failure.
double IntegerArgument(const APMPValueRef& value, APMPError* error) {
  double number = value->doubleValueOrError(error);
  // Callers test *error, not the NaN, to detect failure.
  if (*error) return std::nan("");
  return APMPToInteger(number);
}

// A whole number (possibly infinite) brought into [low, high].
int64_t Clamp(double value, int64_t low, int64_t high) {
  // Comparing as doubles before the cast keeps infinities and out-of-range values away from the
  // integer conversion, and the negated test sends NaN to `low`. For example, Clamp(-inf, 0, 3) is
  // 0, Clamp(inf, 0, 3) is 3 and Clamp(2, 0, 3) is 2.
  if (!(value > static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<int64_t>(value);
}

// An index argument: negative counts from the end; then kept within [0, length].
int64_t RelativeIndex(double index, int64_t length) {
  // With length 3: an index of -1 becomes 2, -5 becomes -2 and then clamps to 0, and 7 clamps to
  // 3.
  if (index < 0) index += static_cast<double>(length);
  return Clamp(index, 0, length);
}

// Charges a strict-equality search from `from` to `to` (exclusive): every element, and for a
// string search value the texts of the same length that it may have to compare unit by unit.
bool ChargeSearch(const APMPArrayValue& array, const APMPValueRef& search, size_t from, size_t to,
                  const APMPScopeRef& scope, APMPError* error) {
  // The range must satisfy from <= to; callers pass bounds within [0, count].
  if (!APMPChargeWork(scope, to - from, APMPElementsPerInstruction, error)) return false;
  if (!search->isString()) return true;
  const size_t length = static_cast<const APMPStringValue&>(*search).value().size();
  // An empty search text needs no unit comparisons, so only the element charge applies.
  if (length == 0) return true;
  // Read through the references, without taking one (each would write to its value's count).
  size_t units = 0;
  const APMPValueList& elements = array.elements();
  // Only texts of exactly the search length can need a unit-by-unit comparison. Searching "ab"
  // over ["ab", "ba", "abc"] charges 2 + 2 = 4 units.
  for (size_t i = from; i < to; ++i) {
    const APMPRuntimeValue& element = *elements[i];
    if (element.isString() &&
        static_cast<const APMPStringValue&>(element).value().size() == length) {
      units += length;
    }
  }
  return APMPChargeWork(scope, units, APMPCodeUnitsPerInstruction, error);
}

// A strict-equality search for a text over [from, to) (exclusive), forwards or backwards, charged
// as ChargeSearch() and the search itself charge: every element of the range, the units of its
// texts of the same length, and the long texts compared before the match. The elements are read
// once, for the charge and the comparison together, in place (strict equality runs no script
// code); each long text is charged before it is compared, since a list of references to one long
// text would compare it in full at every element. The index found, or -1; -2 with the error when
// the budget ends first.
int64_t SearchText(const APMPArrayValue& array, const APMPStringValue& search, size_t from,
                   size_t to, bool backwards, const APMPScopeRef& scope, APMPError* error) {
  const std::u16string& text = search.value();
  const size_t length = text.size();
  const APMPValueList& elements = array.elements();
  int64_t found = -1;
  size_t units = 0;
  for (size_t n = from; n < to; ++n) {
    // Backwards, n = from maps to to - 1 and n = to - 1 maps to from. With from 0 and to 3, the
    // order is 2, 1, 0.
    const size_t i = backwards ? to - 1 - (n - from) : n;
    const APMPRuntimeValue& element = *elements[i];
    if (!element.isString()) continue;
    const std::u16string& value = static_cast<const APMPStringValue&>(element).value();
    // Units are counted over the whole range, even after a match, so the charge equals what
    // ChargeSearch would charge.
    if (value.size() == length) units += length;
    // After a match, the loop only goes on counting units. It neither compares further texts nor
    // charges for them.
    if (found >= 0) continue;
    // What comparing a long text charges (APMPStrictEqualityCompare's charge).
    if (value.size() >= APMPFreeUnits &&
        !APMPChargeActiveRuntime(static_cast<int64_t>(value.size() / APMPCodeUnitsPerInstruction),
                                 error)) {
      // -2 tells the caller the budget ran out; the error is already set.
      return -2;
    }
    // The length test comes first, so texts of another length are never compared.
    if (value.size() == length && APMPStringEquals(value, text)) found = static_cast<int64_t>(i);
  }
  // The element and unit charges come after the loop, so a search whose match was already found
  // still fails with -2 when they exceed the budget.
  if (!APMPChargeWork(scope, to - from, APMPElementsPerInstruction, error) ||
      !APMPChargeWork(scope, units, APMPCodeUnitsPerInstruction, error)) {
    return -2;
  }
  return found;
}

// True when index i is below the current count and holds no hole.
bool IsPresent(const APMPArrayValue& array, size_t i) {
  // The walks take the length once, so a callback that shortens the array leaves indexes past the
  // new count. The first test treats those indexes as holes and keeps the read in bounds.
  return i < array.count() && !array.elements()[i]->isHole();
}

// Callback walks: every, filter, forEach, map, some.

enum class Walk { kEvery, kFilter, kForEach, kMap, kSome };

// Runs one loop for all five walks, and `walk` decides how each callback result is used. every and
// some return at the first deciding result, filter collects the elements whose result is truthy,
// map stores each result at its index, and forEach discards the result.
APMPValueRef ForEachHelper(const ArrayRef& receiver, const APMPValueList& arguments,
                           const APMPScopeRef& scope, APMPError* error, Walk walk) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  auto function = APMPCast<APMPFunctionValue>(arguments[0]);
  if (!function) return Fail(error, APMPErrorCodeArgumentKind);
  const size_t n = receiver->count();
  // The meter charges only skipped holes; a call to the callback counts its own instructions.
  APMPWorkMeter meter(scope, APMPElementsPerInstruction);
  // every starts true and some starts false. The flag is returned unchanged when no result
  // decides, and !flag is returned when one does.
  bool flag = walk == Walk::kEvery;
  APMPValueList kept;  // filter
  ArrayRef mapped;     // map
  // Results go in at their own index, so a skipped hole stays a hole in the result. A trailing
  // hole is never written, so [1,2,<hole>] maps to a two-element array.
  if (walk == Walk::kMap) mapped = APMPObjectManager::arrayValueWithScope(scope);
  for (size_t i = 0; i < n; ++i) {
    // A call counts its own instructions; a skipped hole is charged.
    if (!IsPresent(*receiver, i)) {
      if (!meter.add(1, error)) return APMPUndefined();
      continue;
    }
    APMPValueRef element = receiver->elements()[i];
    APMPValueRef index = Number(static_cast<double>(i));
    // The callback receives (element, index, array).
    APMPValueRef result = function->invokeWithArguments({element, index, receiver}, scope, error);
    if (*error) return APMPUndefined();
    switch (walk) {
      case Walk::kForEach:
        break;
      case Walk::kEvery:
      case Walk::kSome:
      case Walk::kFilter: {
        bool truth = result->booleanValueOrError(error);
        if (*error) return APMPUndefined();
        if (walk == Walk::kFilter) {
          if (truth) kept.push_back(element);
        } else if (truth != (walk == Walk::kEvery)) {
          return APMPBooleanValue::booleanValueWithBool(!flag);
        }
        break;
      }
      case Walk::kMap:
        // Writing through setValue with the index value extends the result as needed.
        mapped->setValue(result, index, error);
        if (*error) return APMPUndefined();
        break;
    }
  }
  switch (walk) {
    case Walk::kEvery:
    case Walk::kSome:
      return APMPBooleanValue::booleanValueWithBool(flag);
    case Walk::kFilter:
      return APMPObjectManager::arrayValueWithArray(std::move(kept), scope);
    case Walk::kMap:
      return mapped;
    case Walk::kForEach:
      break;
  }
  return APMPUndefined();
}

APMPValueRef Every(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s, APMPError* e) {
  return ForEachHelper(r, a, s, e, Walk::kEvery);
}
APMPValueRef Filter(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s,
                    APMPError* e) {
  return ForEachHelper(r, a, s, e, Walk::kFilter);
}
APMPValueRef ForEach(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s,
                     APMPError* e) {
  return ForEachHelper(r, a, s, e, Walk::kForEach);
}
APMPValueRef Map(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s, APMPError* e) {
  return ForEachHelper(r, a, s, e, Walk::kMap);
}
APMPValueRef Some(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s, APMPError* e) {
  return ForEachHelper(r, a, s, e, Walk::kSome);
}

// reduce (ascending) and reduceRight (descending).
APMPValueRef ReduceHelper(const ArrayRef& receiver, const APMPValueList& arguments,
                          const APMPScopeRef& scope, APMPError* error, bool ascending) {
  // Accepts the function and at most one initial value.
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error) ||
      !APMPAssertArgumentsAtMost(arguments, 2, error)) {
    return APMPUndefined();
  }
  auto function = APMPCast<APMPFunctionValue>(arguments[0]);
  if (!function) return Fail(error, APMPErrorCodeArgumentKind);
  const bool hasInitial = arguments.size() == 2;
  // A control value (such as the result of Break) as the initial value fails as a wrong argument
  // kind.
  if (hasInitial && arguments[1]->isControl()) return Fail(error, APMPErrorCodeArgumentKind);
  // The count is signed so that the descending walk can step to -1 and stop. With n = 3
  // descending, i runs 2, 1, 0.
  const int64_t n = static_cast<int64_t>(receiver->count());
  const int64_t step = ascending ? 1 : -1;
  int64_t i = ascending ? 0 : n - 1;
  auto inWalk = [&](int64_t k) { return ascending ? k < n : k >= 0; };
  APMPWorkMeter meter(scope, APMPElementsPerInstruction);
  APMPValueRef accumulator;
  if (hasInitial) {
    accumulator = arguments[1];
  } else {
    // Without an initial value, the first present element in walk order seeds the accumulator, and
    // the holes before it are charged. For [<hole>,5], the seed is 5 at index 1 and the callback
    // is never called.
    while (inWalk(i) && !IsPresent(*receiver, static_cast<size_t>(i))) {
      if (!meter.add(1, error)) return APMPUndefined();
      i += step;
    }
    // An empty array, or one holding only holes, has no seed and fails with the reduce-of-empty
    // error.
    if (!inWalk(i)) return Fail(error, APMPErrorCodeReduceOfEmptyArray);
    accumulator = receiver->elements()[static_cast<size_t>(i)];
    i += step;
  }
  for (; inWalk(i); i += step) {
    if (!IsPresent(*receiver, static_cast<size_t>(i))) {
      if (!meter.add(1, error)) return APMPUndefined();
      continue;
    }
    APMPValueRef element = receiver->elements()[static_cast<size_t>(i)];
    // The callback receives (accumulator, element, index, array), and its result becomes the next
    // accumulator.
    accumulator = function->invokeWithArguments(
        {accumulator, element, Number(static_cast<double>(i)), receiver}, scope, error);
    if (*error) return APMPUndefined();
  }
  return accumulator;
}

APMPValueRef Reduce(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s,
                    APMPError* e) {
  return ReduceHelper(r, a, s, e, true);
}
APMPValueRef ReduceRight(const ArrayRef& r, const APMPValueList& a, const APMPScopeRef& s,
                         APMPError* e) {
  return ReduceHelper(r, a, s, e, false);
}

APMPValueRef Concat(const ArrayRef& receiver, const APMPValueList& arguments,
                    const APMPScopeRef& scope, APMPError* error) {
  // Each array argument adds its count and any other value adds 1. [1,2,3].concat(4, [5,[6]], "x")
  // charges 3 + 1 + 2 + 1 = 7.
  size_t work = receiver->count();
  for (const auto& argument : arguments) {
    work += argument->isArray() ? static_cast<const APMPArrayValue&>(*argument).count() : 1;
  }
  if (!ChargeElements(scope, work, error)) return APMPUndefined();
  ArrayRef result = APMPObjectManager::arrayValueWithScope(scope);
  result->reserveElements(work);  // The list is made once, at its final size.
  // The receiver is copied first and each argument after it. The self-concat test shows each copy
  // reading the array as it was, holes included.
  result->concat(receiver, error);
  if (*error) return APMPUndefined();
  for (const auto& argument : arguments) {
    result->concat(argument, error);
    if (*error) return APMPUndefined();
  }
  return result;
}

APMPValueRef HasOwnProperty(const ArrayRef& receiver, const APMPValueList& arguments,
                            const APMPScopeRef&, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return APMPUndefined();
  std::u16string key = arguments[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // "length" is always reported as an own property.
  if (key == APMPLengthPropertyName) return APMPBooleanValue::booleanValueWithBool(true);
  // The original argument, not the converted key, goes to hasProperty.
  bool has = receiver->hasProperty(arguments[0], error);
  if (*error) return APMPUndefined();
  return APMPBooleanValue::booleanValueWithBool(has);
}

APMPValueRef IndexOf(const ArrayRef& receiver, const APMPValueList& arguments,
                     const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  APMPValueRef search = arguments.empty() ? APMPUndefined() : arguments[0];
  const int64_t length = static_cast<int64_t>(receiver->count());
  double start = 0;
  if (arguments.size() == 2) {
    start = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
  }
  // A start at or past the end answers -1 without charging anything.
  if (start >= static_cast<double>(length)) return Number(-1);
  // With length 3, a start of -1 gives from = 2.
  int64_t from = RelativeIndex(start, length);
  // A text search value takes the combined charge-and-compare path; other values are charged first
  // and then searched by the array.
  if (search->isString()) {
    const int64_t found =
        SearchText(*receiver, static_cast<const APMPStringValue&>(*search),
                   static_cast<size_t>(from), static_cast<size_t>(length), false, scope, error);
    return *error ? APMPUndefined() : Number(static_cast<double>(found));
  }
  if (!ChargeSearch(*receiver, search, static_cast<size_t>(from), static_cast<size_t>(length),
                    scope, error)) {
    return APMPUndefined();
  }
  int64_t found = receiver->indexOfValue(search, from, error);
  if (*error) return APMPUndefined();
  return Number(static_cast<double>(found));
}

APMPValueRef LastIndexOf(const ArrayRef& receiver, const APMPValueList& arguments,
                         const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  APMPValueRef search = arguments.empty() ? APMPUndefined() : arguments[0];
  const int64_t length = static_cast<int64_t>(receiver->count());
  // The default start is the last index. For an empty array this is -1, which answers -1 below.
  double start = static_cast<double>(length - 1);
  if (arguments.size() == 2) {
    double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // A NaN start keeps the default, so the search begins at the end.
    if (!std::isnan(number)) {
      start = APMPToInteger(number);
      // With length 3, a start of -2 becomes 1.
      if (start < 0) start += static_cast<double>(length);
    }
  }
  if (start < 0) return Number(-1);
  // The start is clamped into [0, length - 1], and the max keeps the upper bound at 0 for an empty
  // array. A start of inf with length 2 gives 1.
  int64_t from = Clamp(start, 0, std::max<int64_t>(length - 1, 0));
  // For an empty array, from + 1 would be 1, past the end, so both charged paths are skipped when
  // the length is 0.
  if (length > 0 && search->isString()) {
    const int64_t found = SearchText(*receiver, static_cast<const APMPStringValue&>(*search), 0,
                                     static_cast<size_t>(from) + 1, true, scope, error);
    return *error ? APMPUndefined() : Number(static_cast<double>(found));
  }
  if (length > 0 &&
      !ChargeSearch(*receiver, search, 0, static_cast<size_t>(from) + 1, scope, error)) {
    return APMPUndefined();
  }
  int64_t found = receiver->lastIndexOfValue(search, from, error);
  if (*error) return APMPUndefined();
  return Number(static_cast<double>(found));
}

// The receiver's elements joined by `separator`, as a new string value. The joined text is
// charged like elements, since arrays nested in the receiver are joined too.
APMPValueRef JoinWith(const ArrayRef& receiver, std::u16string_view separator,
                      const APMPScopeRef& scope, APMPError* error) {
  // Each element is charged once before joining; the joined text is charged after it is made.
  if (!ChargeElements(scope, receiver->count(), error)) return APMPUndefined();
  std::u16string text = receiver->stringValueWithSeparator(separator, error);
  if (*error) return APMPUndefined();
  // A long joined text also lands in fresh pages, as every new text does.
  if (!APMPChargeWork(scope, text.size(), APMPElementsPerInstruction, error) ||
      (text.size() > APMPFreshPagesTextUnits &&
       !APMPChargeWork(scope, text.size(), APMPFreshPageUnitsPerInstruction, error))) {
    return APMPUndefined();
  }
  return APMPMakeString(std::move(text), error);
}

APMPValueRef Join(const ArrayRef& receiver, const APMPValueList& arguments,
                  const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  // With no argument the separator is a comma, as in toString.
  if (arguments.empty()) return JoinWith(receiver, u",", scope, error);
  const APMPValueRef& argument = arguments[0];
  if (argument->isNull() || argument->isUndefined()) return JoinWith(receiver, u"", scope, error);
  if (argument->isString()) {
    // A text separator is read where it is, not copied for the join; it is charged as every
    // text argument of a native method is.
    const std::u16string& separator = static_cast<const APMPStringValue&>(*argument).value();
    if (!APMPChargeTextCopy(separator.size(), error)) return APMPUndefined();
    return JoinWith(receiver, separator, scope, error);
  }
  // Any other separator goes through its text form; for example, 0 joins [1,<hole>,2] as "1002".
  const std::u16string separator = argument->stringValueOrError(error);
  if (*error) return APMPUndefined();
  return JoinWith(receiver, separator, scope, error);
}

APMPValueRef ToString(const ArrayRef& receiver, const APMPValueList& arguments,
                      const APMPScopeRef& scope, APMPError* error) {
  // toString takes no arguments and always joins with a comma.
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  return JoinWith(receiver, u",", scope, error);
}

APMPValueRef Pop(const ArrayRef& receiver, const APMPValueList& arguments, const APMPScopeRef&,
                 APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  return receiver->removeLastElement();
}

APMPValueRef Shift(const ArrayRef& receiver, const APMPValueList& arguments,
                   const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  // Every remaining element moves down by one.
  if (!ChargeElements(scope, receiver->count(), error)) return APMPUndefined();
  return receiver->removeFirstElement();
}

APMPValueRef Push(const ArrayRef& receiver, const APMPValueList& arguments,
                  const APMPScopeRef& scope, APMPError* error) {
  // Only the pushed values are charged, since the existing elements stay where they are.
  if (!ChargeElements(scope, arguments.size(), error)) return APMPUndefined();
  size_t count = receiver->appendElements(arguments, error);
  if (*error) return APMPUndefined();
  return Number(static_cast<double>(count));
}

APMPValueRef Unshift(const ArrayRef& receiver, const APMPValueList& arguments,
                     const APMPScopeRef& scope, APMPError* error) {
  // Every element moves up.
  if (!ChargeElements(scope, receiver->count() + arguments.size(), error)) {
    return APMPUndefined();
  }
  // The result is the new count reported by prependElements.
  size_t count = receiver->prependElements(arguments, error);
  if (*error) return APMPUndefined();
  return Number(static_cast<double>(count));
}

APMPValueRef Reverse(const ArrayRef& receiver, const APMPValueList& arguments,
                     const APMPScopeRef& scope, APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return APMPUndefined();
  if (!ChargeElements(scope, receiver->count(), error)) return APMPUndefined();
  // Reverses in place and returns the receiver itself.
  receiver->reverse();
  return receiver;
}

APMPValueRef Slice(const ArrayRef& receiver, const APMPValueList& arguments,
                   const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 2, error)) return APMPUndefined();
  const int64_t length = static_cast<int64_t>(receiver->count());
  int64_t start = 0;
  int64_t end = length;
  if (!arguments.empty()) {
    double number = IntegerArgument(arguments[0], error);
    if (*error) return APMPUndefined();
    // The start goes through RelativeIndex, so a negative start counts from the end.
    start = RelativeIndex(number, length);
  }
  if (arguments.size() == 2) {
    double number = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
    if (number < 0) number += static_cast<double>(length);
    // The end is clamped into [start, length], so end - start is never negative. On three
    // elements, slice(2, 1) gives start 2 and end Clamp(1, 2, 3) = 2, which is an empty slice.
    end = Clamp(number, start, length);
  }
  if (!ChargeElements(scope, static_cast<size_t>(end - start), error)) return APMPUndefined();
  APMPValueRef sliced = APMPObjectManager::subarrayWithArray(*receiver, start, end - start, scope);
  // A long copy stopped at the event's stop point left the list empty: it is not used.
  if (APMPCpuBudgetSpent()) {
    (void)APMPStopAtCpuBudget(error);
    return APMPUndefined();
  }
  return sliced;
}

APMPValueRef Splice(const ArrayRef& receiver, const APMPValueList& arguments,
                    const APMPScopeRef& scope, APMPError* error) {
  // With no arguments, nothing is removed and a new empty array is returned.
  if (arguments.empty()) return APMPObjectManager::arrayValueWithScope(scope);
  const int64_t length = static_cast<int64_t>(receiver->count());
  double number = IntegerArgument(arguments[0], error);
  if (*error) return APMPUndefined();
  const int64_t start = RelativeIndex(number, length);
  // By default everything from the start to the end is removed.
  int64_t deleteCount = length - start;
  if (arguments.size() >= 2) {
    double count = IntegerArgument(arguments[1], error);
    if (*error) return APMPUndefined();
    // The delete count is clamped into [0, length - start]. splice(1, -5, 9) on [1,2,3] removes
    // nothing and inserts 9, giving [1,9,2,3].
    deleteCount = Clamp(count, 0, length - start);
  }
  // The inserted items are the arguments after the first two; the min keeps the start within the
  // list when only one argument is given.
  APMPValueList items(arguments.begin() + std::min<size_t>(arguments.size(), 2), arguments.end());
  // The elements after the removed range move.
  if (!ChargeElements(scope, static_cast<size_t>(length) + items.size(), error)) {
    return APMPUndefined();
  }
  APMPValueList removed = receiver->spliceFrom(start, deleteCount, items, error);
  if (*error) return APMPUndefined();
  // The removed elements come back as a new array.
  return APMPObjectManager::arrayValueWithArray(std::move(removed), scope);
}

APMPValueRef Sort(const ArrayRef& receiver, const APMPValueList& arguments,
                  const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return APMPUndefined();
  const size_t n = receiver->count();
  // Arrays with fewer than two elements return before the argument is checked, so sort(7) on [5]
  // succeeds.
  if (n < 2) return receiver;
  APMPRef<APMPFunctionValue> function;
  if (!arguments.empty()) {
    function = APMPCast<APMPFunctionValue>(arguments[0]);
    if (!function) return Fail(error, APMPErrorCodeArgumentKind);
  }
  // The sort charges its conversions and comparisons as it makes them.
  receiver->sortUsingFunctionValue(function, scope, error);
  return receiver;
}

// Copies the view into an owned string for use as a map key.
std::u16string Name(std::u16string_view name) { return std::u16string(name); }

}  // namespace

// Builds a new map on every call; the keys are the APMPArrayCommand... names and the values are
// the handlers above.
std::unordered_map<std::u16string, APMPArrayCommandEvaluator::Handler> APMPArrayMethodHandlers() {
  return {
      {Name(APMPArrayCommandConcat), Concat},
      {Name(APMPArrayCommandEvery), Every},
      {Name(APMPArrayCommandFilter), Filter},
      {Name(APMPArrayCommandForEach), ForEach},
      {Name(APMPArrayCommandHasOwnProperty), HasOwnProperty},
      {Name(APMPArrayCommandIndexOf), IndexOf},
      {Name(APMPArrayCommandJoin), Join},
      {Name(APMPArrayCommandLastIndexOf), LastIndexOf},
      {Name(APMPArrayCommandMap), Map},
      {Name(APMPArrayCommandPop), Pop},
      {Name(APMPArrayCommandPush), Push},
      {Name(APMPArrayCommandReduce), Reduce},
      {Name(APMPArrayCommandReduceRight), ReduceRight},
      {Name(APMPArrayCommandReverse), Reverse},
      {Name(APMPArrayCommandShift), Shift},
      {Name(APMPArrayCommandSlice), Slice},
      {Name(APMPArrayCommandSome), Some},
      {Name(APMPArrayCommandSort), Sort},
      {Name(APMPArrayCommandSplice), Splice},
      {Name(APMPArrayCommandToString), ToString},
      {Name(APMPArrayCommandUnshift), Unshift},
  };
}
