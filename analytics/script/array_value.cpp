/*
 * Implements the script runtime's array value: a vector of element references plus a map of named
 * properties, read and written through property keys that resolve to "length", an integer index or
 * a string name, in that order. Growth goes through reserveGrowth, which reserves memory per added
 * element and, with a scope, charges work before the vector changes. Joining, string and number
 * conversion share one recursive appendJoin metered by JoinMeter, with a per-array joining_ flag
 * that cuts cycles. Sorting copies elements into ranked items, merge-sorts them and writes the
 * result back. mark and sweep hand the named values and elements to the collector.
 */
#include "analytics/script/array_value.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analytics/script/array_command_evaluator.h"
#include "analytics/script/function_value.h"
#include "analytics/script/map_value.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

// True only for a string key whose text equals APMPLengthPropertyName; numbers and other kinds
// never count as the length key.
bool IsLengthKey(const APMPValueRef& key) {
  return key->isString() &&
         static_cast<const APMPStringValue&>(*key).value() == APMPLengthPropertyName;
}

// Bounds value to [low, high]; callers pass ranges derived from the element count, so low never
// exceeds high.
int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  return std::max(low, std::min(value, high));
}

}  // namespace

// Returns -1 for any key that is not a zero-or-positive integer, so callers treat it as a named
// property instead.
int64_t APMPArrayIndexFromKey(const APMPValueRef& key) {
  if (!APMPIsZeroOrPositiveInteger(key)) return -1;
  APMPError error;
  // The error is not checked here, since the integer test has already accepted the key.
  double number = key->doubleValueOrError(&error);
  // Far beyond any possible length; still an index, not a name.
  if (number >= 9.0e15) return static_cast<int64_t>(9.0e15);
  return static_cast<int64_t>(number);
}

// Passes every remaining element to APMPReleaseAllLater rather than dropping them in place.
APMPArrayValue::~APMPArrayValue() { APMPReleaseAllLater(elements_); }

// One filler value, allocated once and shared by all arrays, used for slots that are grown into or
// removed.
const APMPValueRef& APMPArrayValue::emptyValue() {
  static const auto* instance = new APMPValueRef(std::make_shared<APMPRuntimeValue>());
  return *instance;
}

// Out-of-range indexes and hole slots both read as undefined.
APMPValueRef APMPArrayValue::elementAtIndex(size_t index) const {
  if (index >= elements_.size() || elements_[index]->isHole()) return APMPUndefined();
  return elements_[index];
}

// Same length as the array, with hole slots reported as undefined.
APMPValueList APMPArrayValue::allElements() const {
  APMPValueList result;
  result.reserve(elements_.size());
  for (const auto& element : elements_) {
    result.push_back(element->isHole() ? APMPUndefined() : element);
  }
  return result;
}

// "length" answers with the current count; an integer key reads an element, even far past the end;
// anything else is converted to a name, and a failed conversion yields undefined with the error
// set.
APMPValueRef APMPArrayValue::valueForProperty(const APMPValueRef& key, APMPError* error) const {
  if (IsLengthKey(key)) return APMPNumberValue::numberWithDouble(static_cast<double>(count()));
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) return elementAtIndex(static_cast<size_t>(index));
  std::u16string name = key->stringValueOrError(error);
  if (*error) return APMPUndefined();
  return propertyMap_.valueForName(name);
}

// Only growth beyond the current size is paid for: with 10 elements and count 14, memory is
// reserved for 4 elements and, when a scope is given, 4 elements of work are charged.
bool APMPArrayValue::reserveGrowth(size_t count, const APMPScopeRef& scope, APMPError* error) {
  if (count <= elements_.size()) return true;
  const size_t added = count - elements_.size();
  if (!APMPReserveMemory(static_cast<int64_t>(added) * APMPMemoryPerElement, error)) return false;
  return !scope || APMPChargeWork(scope, added, APMPElementsPerInstruction, error);
}

void APMPArrayValue::setValue(APMPValueRef value, const APMPValueRef& key,
                              const APMPScopeRef& scope, APMPError* error) {
  // A null value is stored as undefined, so slots never hold null references.
  if (!value) value = APMPUndefined();
  if (IsLengthKey(key)) {
    // A negative or fractional length is rejected before any conversion, which is why the
    // conversion error can be ignored.
    if (!APMPIsZeroOrPositiveInteger(value)) {
      APMPSetError(error, APMPErrorCodeInvalidArrayLength);
      return;
    }
    APMPError ignored;
    double length = value->doubleValueOrError(&ignored);
    if (length > static_cast<double>(APMPMaximumArrayLength)) {
      APMPSetError(error, APMPErrorCodeInvalidArrayLength);
      return;
    }
    // The cost of growing is reserved and charged before setLength changes the vector; a shrink
    // costs nothing here.
    if (!reserveGrowth(static_cast<size_t>(length), scope, error)) return;
    if (!setLength(static_cast<size_t>(length))) {
      APMPSetError(error, APMPErrorCodeInvalidArrayLength);
    }
    return;
  }
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) {
    // Indexes at or past the maximum length, including the 9.0e15 cap, fail as a resource limit
    // rather than as an invalid length.
    if (static_cast<uint64_t>(index) >= APMPMaximumArrayLength) {
      APMPSetError(error, APMPErrorCodeResourceLimit);
      return;
    }
    size_t position = static_cast<size_t>(index);
    // Writing past the end pads with emptyValue: setting index 5 on a 2-element array makes 6
    // slots, with 2 through 4 filled and 5 holding the value.
    if (position >= elements_.size()) {
      if (!reserveGrowth(position + 1, scope, error)) return;
      elements_.resize(position + 1, emptyValue());
      accountElements();
    }
    // The old element is moved out before the slot is overwritten and is then handed to
    // APMPReleaseLater.
    APMPValueRef old = std::move(elements_[position]);
    elements_[position] = std::move(value);
    APMPReleaseLater(std::move(old));
    return;
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return;
  propertyMap_.setValue(std::move(value), name);
}

// Removing an index leaves the length unchanged and puts emptyValue in the slot; indexes past the
// end are a no-op.
void APMPArrayValue::removeValueForProperty(const APMPValueRef& key, APMPError* error) {
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) {
    if (static_cast<uint64_t>(index) < elements_.size()) {
      APMPValueRef old = std::move(elements_[static_cast<size_t>(index)]);
      elements_[static_cast<size_t>(index)] = emptyValue();
      APMPReleaseLater(std::move(old));
    }
    return;
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return;
  propertyMap_.removeValueForName(name);
}

// A slot inside the bounds counts as present only when it is not a hole.
bool APMPArrayValue::hasProperty(const APMPValueRef& key, APMPError* error) const {
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) {
    return static_cast<uint64_t>(index) < elements_.size() &&
           !elements_[static_cast<size_t>(index)]->isHole();
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return false;
  return propertyMap_.hasName(name);
}

// Named properties come first, then the decimal text of each non-hole index in ascending order.
APMPValueList APMPArrayValue::allPropertyNames() const {
  APMPValueList names;
  for (const auto& entry : propertyMap_.entries()) {
    names.push_back(APMPStringValue::stringWithString(entry.first));
  }
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!elements_[i]->isHole()) {
      names.push_back(APMPStringValue::stringWithString(fnd::ToUTF16(std::to_string(i))));
    }
  }
  return names;
}

std::u16string APMPArrayValue::stringValueOrError(APMPError* error) const {
  return join(u",", error);
}

// Converts through the comma-joined text, so a one-element array [5] becomes "5" and then 5.
double APMPArrayValue::doubleValueOrError(APMPError* error) const {
  std::u16string text = stringValueOrError(error);
  if (*error) return std::nan("");
  return APMPStringToNumber(text);
}

// Every array is true, including an empty one.
bool APMPArrayValue::booleanValueOrError(APMPError*) const { return true; }

std::u16string APMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                        APMPError* error) const {
  return join(separator, error);
}

// The work of one join: elements reached and code units written, charged to the active runtime.
class APMPArrayValue::JoinMeter {
 public:
  // Counts accumulate across calls and charge nothing until one of the three reaches its
  // per-instruction size; then each count contributes its whole quotient and keeps its remainder.
  // With units_ at 2.5 times APMPCodeUnitsPerInstruction and the others below their sizes, two
  // instructions are charged and half a unit's worth carries over.
  bool add(size_t elements, size_t units, size_t numbers, APMPError* error) {
    elements_ += elements;
    units_ += units;
    numbers_ += numbers;
    if (elements_ < APMPJoinedElementsPerInstruction && units_ < APMPCodeUnitsPerInstruction &&
        numbers_ < APMPNumbersPerInstruction) {
      return true;
    }
    const int64_t instructions = static_cast<int64_t>(elements_ / APMPJoinedElementsPerInstruction +
                                                      units_ / APMPCodeUnitsPerInstruction +
                                                      numbers_ / APMPNumbersPerInstruction);
    elements_ %= APMPJoinedElementsPerInstruction;
    units_ %= APMPCodeUnitsPerInstruction;
    numbers_ %= APMPNumbersPerInstruction;
    return APMPChargeActiveRuntime(instructions, error);
  }

 private:
  size_t elements_ = 0;
  size_t units_ = 0;
  size_t numbers_ = 0;  // Printed numbers.
};

// On any failure the partial text is discarded and an empty string is returned with the error set.
std::u16string APMPArrayValue::join(std::u16string_view separator, APMPError* error) const {
  JoinMeter meter;
  std::u16string text;
  if (!appendJoin(text, separator, 0, meter, error)) return std::u16string();
  return text;
}

// Holes, undefined and null add nothing but still get separators, so [1, null, 2] with "," gives
// "1,,2". Nested arrays always use "," whatever separator the outer call was given, so [1, [2, 3]]
// joined with "-" gives "1-2,3".
bool APMPArrayValue::appendJoin(std::u16string& out, std::u16string_view separator, int depth,
                                JoinMeter& meter, APMPError* error) const {
  // An array that contains itself, a = [1, a], joins to "1,".
  if (joining_) return true;  // A cycle: the inner occurrence is empty.
  // The depth limit fails as a resource limit; the flag is not set yet, so it needs no reset on
  // this path.
  if (depth >= APMPMaximumNestingDepth) return APMPSetError(error, APMPErrorCodeResourceLimit);
  // Converting elements runs no script code, so the elements are read in place.
  joining_ = true;
  bool ok = true;
  const auto append = [&](std::u16string_view part) {
    // The length limit is checked before appending, so out never exceeds APMPMaximumStringLength.
    if (out.size() + part.size() > APMPMaximumStringLength) {
      return APMPSetError(error, APMPErrorCodeResourceLimit);
    }
    out += part;
    return meter.add(0, part.size(), 0, error);
  };
  for (size_t i = 0; ok && i < elements_.size(); ++i) {
    if (i > 0 && !append(separator)) ok = false;
    const APMPValueRef& element = elements_[i];
    // Each visited element is metered, and a number element also counts as one printed number,
    // before its text is produced.
    if (!ok || !meter.add(1, 0, element->isNumber() ? 1 : 0, error)) {
      ok = false;
    } else if (element->isHole() || element->isUndefined() || element->isNull()) {
      continue;
    } else if (element->isArray()) {
      ok = static_cast<const APMPArrayValue&>(*element).appendJoin(out, u",", depth + 1, meter,
                                                                   error);
    } else if (element->isString()) {
      ok = append(static_cast<const APMPStringValue&>(*element).value());
    } else {
      const std::u16string part = element->stringValueOrError(error);
      ok = !*error && append(part);
    }
  }
  // Cleared on every exit from the loop, including failures, so a later join of this array is not
  // mistaken for a cycle.
  joining_ = false;
  return ok;
}

// A named property with this name takes precedence over the built-in array commands; if it is not
// a function, the call fails with an unknown-method error instead of falling back to the commands.
APMPValueRef APMPArrayValue::applyWithName(const std::u16string& name,
                                           const APMPValueList& arguments,
                                           const APMPScopeRef& scope, APMPError* error) {
  auto self = std::static_pointer_cast<APMPArrayValue>(shared_from_this());
  if (propertyMap_.hasName(name)) {
    auto function = APMPCast<APMPFunctionValue>(propertyMap_.valueForName(name));
    if (!function) {
      APMPSetError(error, APMPErrorCodeUnknownMethod);
      return APMPUndefined();
    }
    return function->invokeWithArguments(arguments, scope, error);
  }
  return APMPArrayCommandEvaluator::sharedInstance().evaluateCommand(name, self, arguments, scope,
                                                                     error);
}

// Shrinking moves the tail out before resizing and hands it to APMPReleaseAllLater; growing
// reserves memory with no error out-parameter, so a refusal shows only as false, which setValue
// reports as an invalid length.
bool APMPArrayValue::setLength(size_t length) {
  if (length > APMPMaximumArrayLength) return false;
  if (length < elements_.size()) {
    APMPValueList tail(std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(length)),
                       std::make_move_iterator(elements_.end()));
    elements_.resize(length);
    APMPReleaseAllLater(tail);
  } else {
    if (!APMPReserveMemory(static_cast<int64_t>(length - elements_.size()) * APMPMemoryPerElement,
                           nullptr)) {
      return false;
    }
    elements_.resize(length, emptyValue());
  }
  accountElements();
  return true;
}

// Negative positions are clamped to 0, not counted from the end: with 5 elements, (3, 10) copies
// elements 3 and 4, and (-2, 1) copies element 0.
std::shared_ptr<APMPArrayValue> APMPArrayValue::subarrayWithRange(int64_t location,
                                                                  int64_t length) const {
  int64_t n = static_cast<int64_t>(elements_.size());
  int64_t start = Clamp(location, 0, n);
  int64_t size = Clamp(length, 0, n - start);
  return std::make_shared<APMPArrayValue>(
      APMPValueList(elements_.begin() + start, elements_.begin() + start + size));
}

// With 5 elements, start 1, deleteCount 2 and 3 new values, elements 1 and 2 are returned and the
// array grows to 6; the limit and reserveGrowth both check that final size before anything is
// erased.
APMPValueList APMPArrayValue::spliceFrom(int64_t start, int64_t deleteCount,
                                         const APMPValueList& values, APMPError* error) {
  int64_t n = static_cast<int64_t>(elements_.size());
  int64_t first = Clamp(start, 0, n);
  int64_t removed = Clamp(deleteCount, 0, n - first);
  if (static_cast<uint64_t>(n - removed) + values.size() > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return {};
  }
  if (!reserveGrowth(static_cast<size_t>(n - removed) + values.size(), nullptr, error)) return {};
  auto begin = elements_.begin() + first;
  APMPValueList result(begin, begin + removed);
  elements_.erase(begin, begin + removed);
  elements_.insert(elements_.begin() + first, values.begin(), values.end());
  accountElements();
  return result;
}

// Control values are rejected; an array argument is spread one level, and any other value is
// appended as a single element.
void APMPArrayValue::concat(const APMPValueRef& value, APMPError* error) {
  if (value->isControl()) {
    APMPSetError(error, APMPErrorCodeArgumentKind);
    return;
  }
  if (value->isArray()) {
    // Copy first: the argument may be this array.
    APMPValueList added = static_cast<const APMPArrayValue&>(*value).elements_;
    if (elements_.size() + added.size() > APMPMaximumArrayLength) {
      APMPSetError(error, APMPErrorCodeResourceLimit);
      return;
    }
    if (!reserveGrowth(elements_.size() + added.size(), nullptr, error)) return;
    elements_.insert(elements_.end(), added.begin(), added.end());
    accountElements();
    return;
  }
  appendElements({value}, error);
}

// The size does not change, so no element accounting is needed.
void APMPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

// Erasing the front shifts every remaining element; a removed hole is reported as undefined.
APMPValueRef APMPArrayValue::removeFirstElement() {
  if (elements_.empty()) return APMPUndefined();
  APMPValueRef first = std::move(elements_.front());
  elements_.erase(elements_.begin());
  accountElements();
  return first->isHole() ? APMPUndefined() : first;
}

APMPValueRef APMPArrayValue::removeLastElement() {
  if (elements_.empty()) return APMPUndefined();
  APMPValueRef last = std::move(elements_.back());
  elements_.pop_back();
  accountElements();
  return last->isHole() ? APMPUndefined() : last;
}

// Returns the new length; on a limit or reservation failure the array is untouched and its current
// length is returned with the error set.
size_t APMPArrayValue::appendElements(const APMPValueList& values, APMPError* error) {
  if (elements_.size() + values.size() > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return elements_.size();
  }
  if (!reserveGrowth(elements_.size() + values.size(), nullptr, error)) return elements_.size();
  elements_.insert(elements_.end(), values.begin(), values.end());
  accountElements();
  return elements_.size();
}

size_t APMPArrayValue::prependElements(const APMPValueList& values, APMPError* error) {
  if (elements_.size() + values.size() > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return elements_.size();
  }
  if (!reserveGrowth(elements_.size() + values.size(), nullptr, error)) return elements_.size();
  elements_.insert(elements_.begin(), values.begin(), values.end());
  accountElements();
  return elements_.size();
}

int64_t APMPArrayValue::indexOfValue(const APMPValueRef& value, int64_t fromIndex,
                                     APMPError* error) const {
  // Strict equality runs no script code, so the elements cannot change under the search: it
  // reads them in place.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(fromIndex, 0)); i < elements_.size(); ++i) {
    if (elements_[i]->isHole()) continue;
    bool equal = APMPStrictEqualityCompare(elements_[i], value, error);
    if (*error) return -1;
    if (equal) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPValueRef& value, int64_t fromIndex,
                                         APMPError* error) const {
  // A negative fromIndex finds nothing here rather than counting from the end, and a fromIndex
  // past the end starts at the last element.
  if (fromIndex < 0 || elements_.empty()) return -1;
  int64_t start = std::min<int64_t>(fromIndex, static_cast<int64_t>(elements_.size()) - 1);
  for (int64_t i = start; i >= 0; --i) {
    const APMPValueRef& element = elements_[static_cast<size_t>(i)];
    if (element->isHole()) continue;
    bool equal = APMPStrictEqualityCompare(element, value, error);
    if (*error) return -1;
    if (equal) return i;
  }
  return -1;
}

namespace {

// One element being sorted: its value, its rank (0 a defined value, 1 undefined, 2 a hole) and,
// without a compare function, its string form in canonical decomposition, made once.
struct SortItem {
  APMPValueRef value;
  int rank = 0;
  std::u16string key;
};

}  // namespace

// Defined values sort first, then undefined, then holes. Without a compare function, string forms
// are built once per defined element before sorting. After the first error, conversions stop and
// every comparison answers equal, yet the sort still completes and writes elements_ before the
// error is reported.
void APMPArrayValue::sortUsingFunctionValue(const std::shared_ptr<APMPFunctionValue>& function,
                                            const APMPScopeRef& scope, APMPError* error) {
  auto self = shared_from_this();
  APMPError firstError;
  // Every comparison is charged as one element of work, and a comparison of string forms also
  // by the code units it reads; a call of the compare function counts its own instructions.
  std::optional<APMPWorkMeter> comparisons;
  std::optional<APMPWorkMeter> units;
  if (scope) {
    comparisons.emplace(scope, APMPSortComparisonsPerInstruction);
    units.emplace(scope, APMPCodeUnitsPerInstruction);
  }
  std::vector<SortItem> items(elements_.size());
  for (size_t i = 0; i < elements_.size(); ++i) {
    const APMPValueRef& element = elements_[i];
    items[i].value = element;
    items[i].rank = element->isHole() ? 2 : (element->isUndefined() ? 1 : 0);
    // Items keep an empty key when a compare function is given, when they are not defined values,
    // or once an error has occurred.
    if (function || items[i].rank != 0 || firstError) continue;
    // The string form is charged by its length (an array's joined text like elements, as for
    // join); the first failure, a conversion's or the limit's, stops converting.
    if (element->isArray() && scope &&
        !APMPChargeWork(scope, static_cast<const APMPArrayValue&>(*element).count(),
                        APMPElementsPerInstruction, &firstError)) {
      continue;
    }
    // Printing a number costs like an instruction.
    if (element->isNumber() && scope &&
        !APMPChargeWork(scope, 1, APMPNumbersPerInstruction, &firstError)) {
      continue;
    }
    std::u16string text = element->stringValueOrError(&firstError);
    if (firstError) continue;
    if (scope && !APMPChargeWork(
                     scope, text.size(),
                     element->isArray() ? APMPElementsPerInstruction : APMPCodeUnitsPerInstruction,
                     &firstError)) {
      continue;
    }
    // ASCII text (every number's) is its own decomposition.
    items[i].key = fnd::IsASCII(text) ? std::move(text) : fnd::NormalizeNFD(text);
  }
  // -1 when a goes first, 1 when b goes first, 0 when equal.
  auto compare = [&](const SortItem& a, const SortItem& b) -> int {
    if (firstError) return 0;
    // Rank alone orders undefined and holes, so these comparisons are never charged and never call
    // the compare function.
    if (a.rank != 0 || b.rank != 0) return a.rank == b.rank ? 0 : (a.rank < b.rank ? -1 : 1);
    if (comparisons && !comparisons->add(1, &firstError)) return 0;
    if (!function) {
      // Code-unit order of the canonical decompositions.
      const size_t common = std::min(a.key.size(), b.key.size());
      size_t i = 0;
      while (i < common && a.key[i] == b.key[i]) ++i;
      // Charges the shared prefix plus the one unit that differs: "abcx" against "abdy" reads 3
      // units.
      if (units && !units->add(i + 1, &firstError)) return 0;
      if (i < common) return a.key[i] < b.key[i] ? -1 : 1;
      return a.key.size() == b.key.size() ? 0 : (a.key.size() < b.key.size() ? -1 : 1);
    }
    APMPError e;
    APMPValueRef r = function->invokeWithArguments({a.value, b.value}, scope, &e);
    // A failed call or conversion is kept as firstError, which turns every later comparison into 0
    // without calling the function again.
    double d = e ? 0 : r->doubleValueOrError(&e);
    if (e) {
      firstError = std::move(e);
      return 0;
    }
    // NaN and 0 mean equal; any negative result puts a first.
    return (std::isnan(d) || d == 0) ? 0 : (d < 0 ? -1 : 1);
  };
  // A merge sort on a copy: it stays within bounds whatever the compare function answers, and
  // the compare function may change the receiver without disturbing the sort.
  std::vector<SortItem> buffer(items.size());
  // Bottom-up passes merge runs of width 1, 2, 4 and so on; with 5 items that is three passes.
  // Ties take the left run's item, which keeps equal elements in their original order.
  for (size_t width = 1; width < items.size(); width *= 2) {
    for (size_t left = 0; left < items.size(); left += 2 * width) {
      size_t mid = std::min(left + width, items.size());
      size_t right = std::min(left + 2 * width, items.size());
      size_t i = left, j = mid, k = left;
      while (i < mid && j < right) {
        buffer[k++] = std::move(compare(items[j], items[i]) < 0 ? items[j++] : items[i++]);
      }
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < right) buffer[k++] = std::move(items[j++]);
    }
    // Every slot of buffer is filled on each pass, so swapping makes it the new items and leaves
    // the old vector as the next pass's buffer.
    items.swap(buffer);
  }
  APMPValueList sorted;
  sorted.reserve(items.size());
  for (auto& item : items) sorted.push_back(std::move(item.value));
  // Replaces whatever the compare function may have done to the array during the sort.
  elements_ = std::move(sorted);
  accountElements();
  if (firstError) *error = std::move(firstError);
}

// Marks named property values and then every element slot, holes included.
void APMPArrayValue::mark(APMPMarker& marker) {
  for (const auto& entry : propertyMap_.entries()) marker.markValue(entry.second);
  for (const auto& element : elements_) marker.markValue(element);
}

// A marked array survives and has its mark cleared for the next cycle; an unmarked one drops its
// properties and hands its elements to APMPReleaseAllLater.
void APMPArrayValue::sweep() {
  if (marked_) {
    marked_ = false;
    return;
  }
  propertyMap_.clear();
  APMPReleaseAllLater(elements_);
  accountElements();
}

// Arrays are equal when they are the same object or have the same length and each pair of elements
// is equal one level deeper; reaching the depth limit counts as unequal.
bool APMPArrayValue::isEqualAtDepth(const APMPRuntimeValue& other, int depth) const {
  if (this == &other) return true;
  if (!other.isArray() || depth >= APMPMaximumNestingDepth) return false;
  const auto& o = static_cast<const APMPArrayValue&>(other);
  if (o.elements_.size() != elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!EqualAtDepth(*elements_[i], *o.elements_[i], depth + 1)) return false;
  }
  return true;
}
