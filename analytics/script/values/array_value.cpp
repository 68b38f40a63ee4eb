#include "analytics/script/values/array_value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "analytics/script/commands/array_command_evaluator.h"
#include "analytics/script/cpu_budget.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/values/function_value.h"
#include "analytics/script/values/map_value.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

bool IsLengthKey(const APMPValueRef& key) {
  return key->isString() &&
         static_cast<const APMPStringValue&>(*key).value() == APMPLengthPropertyName;
}

int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  return std::max(low, std::min(value, high));
}

}  // namespace

int64_t APMPArrayIndexFromKey(const APMPValueRef& key) {
  if (!APMPIsZeroOrPositiveInteger(key)) return -1;
  APMPError error;
  double number = key->doubleValueOrError(&error);
  // Far beyond any possible length; still an index, not a name.
  if (number >= 9.0e15) return static_cast<int64_t>(9.0e15);
  return static_cast<int64_t>(number);
}

APMPArrayValue::~APMPArrayValue() { APMPReleaseAllLater(elements_); }

const APMPValueRef& APMPArrayValue::emptyValue() {
  static const auto* instance = new APMPValueRef(APMPMakeImmortal<APMPRuntimeValue>());
  return *instance;
}

APMPValueRef APMPArrayValue::elementAtIndex(size_t index) const {
  if (index >= elements_.size() || elements_[index]->isHole()) return APMPUndefined();
  return elements_[index];
}

APMPValueList APMPArrayValue::allElements() const {
  APMPValueList result;
  // A budget that does not allow the copy leaves it empty, with the count at the limit: the next
  // evaluation fails with code 18.
  if (!APMPChargeElementCopies(elements_.size())) return result;
  APMPReserveOnHugePages(result, elements_.size());
  for (size_t i = 0; i < elements_.size(); ++i) {
    // A long list is copied a piece at a time: stopped at the event's stop point, it answers
    // nothing, as when the charge fails.
    if (i % APMPElementsCopiedBetweenStopChecks == 0 &&
        elements_.size() > APMPElementsCopiedBetweenStopChecks && APMPCpuBudgetDue()) {
      (void)APMPStopAtCpuBudget(nullptr);
      return APMPValueList();
    }
    const APMPValueRef& element = elements_[i];
    result.push_back(element->isHole() ? APMPUndefined() : element);
  }
  return result;
}

APMPValueRef APMPArrayValue::valueForProperty(const APMPValueRef& key, APMPError* error) const {
  if (IsLengthKey(key)) return APMPNumberValue::numberWithDouble(static_cast<double>(count()));
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) return elementAtIndex(static_cast<size_t>(index));
  std::u16string name = key->stringValueOrError(error);
  if (*error) return APMPUndefined();
  return propertyMap_.valueForName(name);
}

namespace {

// Room for the list grown to `length` elements, as the list would make it itself (the larger of
// the length and twice its size), advised onto huge pages before the fill writes it.
void GrowRoom(APMPValueList& elements, size_t length) {
  if (length > elements.capacity()) {
    APMPReserveOnHugePages(elements, std::max(length, 2 * elements.size()));
  }
}

}  // namespace

bool APMPArrayValue::reserveGrowth(size_t count, const APMPScopeRef& scope, APMPError* error) {
  if (count <= elements_.size()) return true;
  const size_t added = count - elements_.size();
  if (!APMPReserveMemory(static_cast<int64_t>(added) * APMPMemoryPerElement, error)) return false;
  if (!scope) return true;
  // A list grown past APMPFreshPagesElements lands in fresh pages, which the fill faults in.
  const size_t fresh = count > APMPFreshPagesElements ? added / APMPFreshPageFilledElements : 0;
  return APMPChargeWork(scope, added, APMPFilledElementsPerInstruction, error) &&
         APMPChargeInstructions(scope, static_cast<int64_t>(fresh), error);
}

void APMPArrayValue::setValue(APMPValueRef value, const APMPValueRef& key,
                              const APMPScopeRef& scope, APMPError* error) {
  if (!value) value = APMPUndefined();
  if (IsLengthKey(key)) {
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
    if (!reserveGrowth(static_cast<size_t>(length), scope, error)) return;
    if (!setLength(static_cast<size_t>(length))) {
      APMPSetError(error, APMPErrorCodeInvalidArrayLength);
    } else if (APMPCpuBudgetSpent()) {
      // The growth stopped at the event's stop point (the list left as it was).
      (void)APMPStopAtCpuBudget(error);
    }
    return;
  }
  int64_t index = APMPArrayIndexFromKey(key);
  if (index >= 0) {
    if (static_cast<uint64_t>(index) >= APMPMaximumArrayLength) {
      APMPSetError(error, APMPErrorCodeResourceLimit);
      return;
    }
    size_t position = static_cast<size_t>(index);
    if (position >= elements_.size()) {
      if (!reserveGrowth(position + 1, scope, error)) return;
      GrowRoom(elements_, position + 1);
      const bool grown = APMPGrowElements(elements_, position + 1, emptyValue(), error);
      accountElements();
      if (!grown) return;
    }
    APMPValueRef old = std::move(elements_[position]);
    elements_[position] = std::move(value);
    APMPReleaseLater(std::move(old));
    return;
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return;
  propertyMap_.setValue(std::move(value), name);
}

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

APMPValueList APMPArrayValue::allPropertyNames() const {
  APMPValueList names;
  // The names and the indexes, made one by one, stop at the event's CPU time (the list is then
  // not used: the caller's next charge fails).
  for (std::u16string& name : propertyMap_.allNames()) {
    names.push_back(APMPStringValue::stringWithString(std::move(name)));
  }
  for (size_t i = 0; i < elements_.size() && (i % 256 != 0 || !APMPCpuBudgetDue()); ++i) {
    if (!elements_[i]->isHole()) {
      names.push_back(APMPStringValue::stringWithString(fnd::ToUTF16(std::to_string(i))));
    }
  }
  return names;
}

std::u16string APMPArrayValue::stringValueOrError(APMPError* error) const {
  return join(u",", error);
}

double APMPArrayValue::doubleValueOrError(APMPError* error) const {
  std::u16string text = stringValueOrError(error);
  if (*error) return std::nan("");
  return APMPStringToNumber(text, error);
}

bool APMPArrayValue::booleanValueOrError(APMPError*) const { return true; }

std::u16string APMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                        APMPError* error) const {
  return join(separator, error);
}

// The work of one join: elements reached and code units written, charged to the active runtime.
class APMPArrayValue::JoinMeter {
 public:
  // `printing`: instructions of the numbers printed (APMPNumberPrintInstructions()).
  bool add(size_t elements, size_t units, int64_t printing, APMPError* error) {
    elements_ += elements;
    units_ += units;
    if (elements_ < APMPJoinedElementsPerInstruction && units_ < APMPCodeUnitsPerInstruction &&
        printing == 0) {
      return true;
    }
    const int64_t instructions = static_cast<int64_t>(elements_ / APMPJoinedElementsPerInstruction +
                                                      units_ / APMPCodeUnitsPerInstruction) +
                                 printing;
    elements_ %= APMPJoinedElementsPerInstruction;
    units_ %= APMPCodeUnitsPerInstruction;
    return APMPChargeActiveRuntime(instructions, error);
  }

 private:
  size_t elements_ = 0;
  size_t units_ = 0;
};

// The text a join writes: its length, and its units unless it only measures.
class APMPArrayValue::JoinText {
 public:
  // `text` null: nothing is written, only the length counted.
  explicit JoinText(std::u16string* text) : text_(text) {}
  size_t size() const { return size_; }
  // False once the event's stop point is reached in a long part's copy (APMPAppendText()).
  bool append(std::u16string_view part, APMPError* error) {
    size_ += part.size();
    return !text_ || APMPAppendText(*text_, part, error);
  }

 private:
  std::u16string* text_;
  size_t size_ = 0;
};

namespace {

// What a join of `elements` with `separator` writes at least (an element of another kind than
// those counted may write nothing), and at most more for its numbers.
struct JoinedLength {
  size_t least = 0;
  size_t numbers = 0;
};
JoinedLength JoinedLengthOf(const APMPValueList& elements, std::u16string_view separator) {
  JoinedLength length;
  if (!elements.empty()) length.least = (elements.size() - 1) * separator.size();
  for (const APMPValueRef& element : elements) {
    switch (element->kind()) {
      case APMPRuntimeValue::Kind::kString:
        length.least += static_cast<const APMPStringValue&>(*element).value().size();
        break;
      case APMPRuntimeValue::Kind::kNumber:
        length.least += 1;
        ++length.numbers;
        break;
      case APMPRuntimeValue::Kind::kBoolean:
        length.least += 4;
        break;
      default:
        break;
    }
  }
  return length;
}

}  // namespace

std::u16string APMPArrayValue::join(std::u16string_view separator, APMPError* error) const {
  JoinMeter meter;
  const JoinedLength length = JoinedLengthOf(elements_, separator);
  if (length.least > APMPMaximumStringLength && !joining_) {
    // The text cannot fit: the join is walked without writing it, so that it fails where it
    // would (a part past the maximum, an element that has no text, the limit) and is charged
    // as far as it goes.
    JoinText measured(nullptr);
    appendJoin(measured, separator, 0, meter, error);
    if (!*error) APMPSetError(error, APMPErrorCodeResourceLimit);
    return std::u16string();
  }
  // A long text is made at its final size when its parts are known (numbers written at most
  // a few units more each), instead of being copied again each time it grows.
  std::u16string text;
  if (length.least >= APMPFreeUnits) {
    const size_t extra = std::min(length.numbers * (APMPNumberTextCapacity - 1), length.least);
    text = APMPNewTextBuffer(std::min(length.least + extra, APMPMaximumStringLength));
  }
  JoinText out(&text);
  if (!appendJoin(out, separator, 0, meter, error)) return std::u16string();
  return text;
}

bool APMPArrayValue::appendJoin(JoinText& out, std::u16string_view separator, int depth,
                                JoinMeter& meter, APMPError* error) const {
  if (joining_) return true;  // A cycle: the inner occurrence is empty.
  if (depth >= APMPMaximumNestingDepth) return APMPSetError(error, APMPErrorCodeResourceLimit);
  // Converting elements runs no script code, so the elements are read in place.
  joining_ = true;
  bool ok = true;
  const auto append = [&](std::u16string_view part) {
    if (out.size() + part.size() > APMPMaximumStringLength) {
      return APMPSetError(error, APMPErrorCodeResourceLimit);
    }
    return out.append(part, error) && meter.add(0, part.size(), 0, error);
  };
  for (size_t i = 0; ok && i < elements_.size(); ++i) {
    if (i > 0 && !append(separator)) ok = false;
    const APMPValueRef& element = elements_[i];
    const int64_t printing =
        element->isNumber()
            ? APMPNumberPrintInstructions(static_cast<const APMPNumberValue&>(*element).value())
            : 0;
    if (!ok || !meter.add(1, 0, printing, error)) {
      ok = false;
    } else if (element->isHole() || element->isUndefined() || element->isNull()) {
      continue;
    } else if (element->isArray()) {
      ok = static_cast<const APMPArrayValue&>(*element).appendJoin(out, u",", depth + 1, meter,
                                                                   error);
    } else if (element->isString()) {
      ok = append(static_cast<const APMPStringValue&>(*element).value());
    } else if (element->isNumber()) {
      // Printed in place, without a text of its own.
      char printed[APMPNumberTextCapacity];
      const size_t length =
          APMPNumberToChars(static_cast<const APMPNumberValue&>(*element).value(), printed);
      char16_t units[APMPNumberTextCapacity];
      std::copy(printed, printed + length, units);
      ok = append(std::u16string_view(units, length));
    } else {
      const std::u16string part = element->stringValueOrError(error);
      ok = !*error && append(part);
    }
  }
  joining_ = false;
  return ok;
}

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

bool APMPArrayValue::setLength(size_t length) {
  if (length > APMPMaximumArrayLength) return false;
  if (length == 0) {
    // Emptied in place, without copying the list first; its room stays (and stays charged) for
    // the elements that come next.
    APMPReleaseAllLater(elements_);
  } else if (length < elements_.size()) {
    APMPValueList tail(std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(length)),
                       std::make_move_iterator(elements_.end()));
    elements_.resize(length);
    APMPReleaseAllLater(tail);
  } else {
    if (!APMPReserveMemory(static_cast<int64_t>(length - elements_.size()) * APMPMemoryPerElement,
                           nullptr)) {
      return false;
    }
    GrowRoom(elements_, length);
    // Stopped at the event's stop point, the list stays as it was (the caller checks the flag).
    (void)APMPGrowElements(elements_, length, emptyValue(), nullptr);
  }
  accountElements();
  return true;
}

APMPRef<APMPArrayValue> APMPArrayValue::subarrayWithRange(int64_t location, int64_t length) const {
  int64_t n = static_cast<int64_t>(elements_.size());
  int64_t start = Clamp(location, 0, n);
  int64_t size = Clamp(length, 0, n - start);
  // As allElements(): empty when the budget does not allow the copy.
  if (!APMPChargeElementCopies(static_cast<size_t>(size))) size = 0;
  APMPValueList copied;
  APMPReserveOnHugePages(copied, static_cast<size_t>(size));
  // Stopped at the event's stop point, it is empty as well, the count at the limit.
  (void)APMPAppendElements(copied, elements_, static_cast<size_t>(start), static_cast<size_t>(size),
                           nullptr);
  return APMPMakeRef<APMPArrayValue>(std::move(copied));
}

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
  if (!APMPChargeElementCopies(values.size(), error)) return {};
  // The removed elements move to the result; the inserted ones are copied.
  auto begin = elements_.begin() + first;
  APMPValueList result(std::make_move_iterator(begin), std::make_move_iterator(begin + removed));
  elements_.erase(begin, begin + removed);
  elements_.insert(elements_.begin() + first, values.begin(), values.end());
  accountElements();
  return result;
}

void APMPArrayValue::concat(const APMPValueRef& value, APMPError* error) {
  if (value->isControl()) {
    APMPSetError(error, APMPErrorCodeArgumentKind);
    return;
  }
  if (value->isArray()) {
    const APMPValueList& added = static_cast<const APMPArrayValue&>(*value).elements_;
    const size_t count = added.size();
    if (elements_.size() + count > APMPMaximumArrayLength) {
      APMPSetError(error, APMPErrorCodeResourceLimit);
      return;
    }
    if (!reserveGrowth(elements_.size() + count, nullptr, error)) return;
    if (!APMPChargeElementCopies(count, error)) return;
    // Each element copied once, by index (the argument may be this array).
    (void)APMPAppendElements(elements_, added, 0, count, error);
    accountElements();
    return;
  }
  // One value appended in place (no list made for it).
  if (elements_.size() + 1 > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return;
  }
  if (!reserveGrowth(elements_.size() + 1, nullptr, error)) return;
  elements_.push_back(value);
  accountElements();
}

void APMPArrayValue::reserveElements(size_t count) {
  if (count > elements_.size() && count <= APMPMaximumArrayLength) {
    APMPReserveOnHugePages(elements_, count);
  }
}

void APMPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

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

size_t APMPArrayValue::appendElements(const APMPValueList& values, APMPError* error) {
  if (elements_.size() + values.size() > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return elements_.size();
  }
  if (!reserveGrowth(elements_.size() + values.size(), nullptr, error)) return elements_.size();
  if (!APMPChargeElementCopies(values.size(), error)) return elements_.size();
  (void)APMPAppendElements(elements_, values, 0, values.size(), error);
  accountElements();
  return elements_.size();
}

size_t APMPArrayValue::prependElements(const APMPValueList& values, APMPError* error) {
  if (elements_.size() + values.size() > APMPMaximumArrayLength) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return elements_.size();
  }
  if (!reserveGrowth(elements_.size() + values.size(), nullptr, error)) return elements_.size();
  if (!APMPChargeElementCopies(values.size(), error)) return elements_.size();
  elements_.insert(elements_.begin(), values.begin(), values.end());
  accountElements();
  return elements_.size();
}

int64_t APMPArrayValue::indexOfValue(const APMPValueRef& value, int64_t fromIndex,
                                     APMPError* error) const {
  // Strict equality runs no script code, so the elements cannot change under the search: it
  // reads them in place. Values of another kind are never equal: only the kind is read.
  const Kind kind = value->kind();
  if (kind == Kind::kHole) return -1;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(fromIndex, 0)); i < elements_.size(); ++i) {
    if (elements_[i]->kind() != kind) continue;
    bool equal = APMPStrictEqualityCompare(elements_[i], value, error);
    if (*error) return -1;
    if (equal) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPValueRef& value, int64_t fromIndex,
                                         APMPError* error) const {
  if (fromIndex < 0 || elements_.empty()) return -1;
  int64_t start = std::min<int64_t>(fromIndex, static_cast<int64_t>(elements_.size()) - 1);
  const Kind kind = value->kind();
  if (kind == Kind::kHole) return -1;
  for (int64_t i = start; i >= 0; --i) {
    const APMPValueRef& element = elements_[static_cast<size_t>(i)];
    if (element->kind() != kind) continue;
    bool equal = APMPStrictEqualityCompare(element, value, error);
    if (*error) return -1;
    if (equal) return i;
  }
  return -1;
}

namespace {

// One element being sorted: its value, its rank (0 a defined value, 1 undefined, 2 a hole) and,
// without a compare function, its string form in canonical decomposition, made once: a string's
// own text when it is ASCII, else a text of `owned` or a stretch of `printed` (numbers).
struct SortItem {
  APMPValueRef value;
  int rank = 0;
  const char16_t* key = nullptr;
  size_t keyLength = 0;
};

// Merges runs of doubling width, `before(b, a)` telling whether b goes strictly before a (so
// equal elements keep their order). It stays within bounds whatever `before` answers.
// `stopped()` tells that `before` has begun to answer false for good (the sort failed): every
// later pass would then merge each pair of runs in the order they are, so none is made.
template <typename T, typename Stopped, typename Before>
void MergeSort(std::vector<T>& order, Stopped stopped, Before before) {
  const size_t count = order.size();
  if (count < 2 || stopped()) return;
  std::vector<T> buffer(count);
  for (size_t width = 1; width < count; width *= 2) {
    for (size_t left = 0; left < count; left += 2 * width) {
      const size_t mid = std::min(left + width, count);
      const size_t right = std::min(left + 2 * width, count);
      size_t i = left, j = mid, k = left;
      while (i < mid && j < right) {
        buffer[k++] = before(order[j], order[i]) ? order[j++] : order[i++];
      }
      while (i < mid) buffer[k++] = order[i++];
      while (j < right) buffer[k++] = order[j++];
    }
    order.swap(buffer);
    if (stopped()) return;
  }
}

// The positions of the items in code-unit order of their keys (undefined, then holes, last).
// Each defined item goes with its first four units packed, so most comparisons read no key.
std::vector<uint32_t> SortedByKeys(const std::vector<SortItem>& items,
                                   std::optional<APMPWorkMeter>& comparisons,
                                   std::optional<APMPWorkMeter>& units, APMPError& firstError) {
  struct Keyed {
    uint64_t prefix;
    uint32_t position;
  };
  std::vector<Keyed> keyed;
  std::vector<uint32_t> undefinedAt;
  std::vector<uint32_t> holesAt;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const SortItem& item = items[i];
    const auto position = static_cast<uint32_t>(i);
    if (item.rank == 1) {
      undefinedAt.push_back(position);
    } else if (item.rank == 2) {
      holesAt.push_back(position);
    } else {
      uint64_t prefix = 0;
      for (size_t u = 0; u < 4; ++u) {
        prefix = (prefix << 16) | (u < item.keyLength ? item.key[u] : 0);
      }
      keyed.push_back(Keyed{prefix, position});
    }
  }
  const auto failed = [&] { return static_cast<bool>(firstError); };
  MergeSort(keyed, failed, [&](const Keyed& b, const Keyed& a) {
    if (firstError) return false;
    if (comparisons && !comparisons->add(1, &firstError)) return false;
    if (a.prefix != b.prefix) return b.prefix < a.prefix;
    // The same first four units (or fewer, padded with zeros): the rest decides.
    const SortItem& x = items[b.position];
    const SortItem& y = items[a.position];
    const size_t common = std::min(x.keyLength, y.keyLength);
    size_t u = std::min<size_t>(4, common);
    while (u < common && x.key[u] == y.key[u]) ++u;
    if (units && !units->add(u + 1, &firstError)) return false;
    if (u < common) return x.key[u] < y.key[u];
    return x.keyLength < y.keyLength;
  });
  std::vector<uint32_t> order;
  order.reserve(items.size());
  for (const Keyed& k : keyed) order.push_back(k.position);
  order.insert(order.end(), undefinedAt.begin(), undefinedAt.end());
  order.insert(order.end(), holesAt.begin(), holesAt.end());
  return order;
}

// The positions of the items in the order of the compare function (undefined, then holes, last).
std::vector<uint32_t> SortedByFunction(const std::vector<SortItem>& items,
                                       const APMPRef<APMPFunctionValue>& function,
                                       const APMPScopeRef& scope,
                                       std::optional<APMPWorkMeter>& comparisons,
                                       APMPError& firstError) {
  std::vector<uint32_t> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto failed = [&] { return static_cast<bool>(firstError); };
  MergeSort(order, failed, [&](uint32_t bAt, uint32_t aAt) {
    const SortItem& a = items[aAt];
    const SortItem& b = items[bAt];
    if (firstError) return false;
    if (a.rank != 0 || b.rank != 0) return b.rank < a.rank;
    if (comparisons && !comparisons->add(1, &firstError)) return false;
    APMPError e;
    // The later element first: a negative answer moves it before the earlier one.
    APMPValueRef r = function->invokeWithArguments({b.value, a.value}, scope, &e);
    double d = e ? 0 : r->doubleValueOrError(&e);
    if (e) {
      firstError = std::move(e);
      return false;
    }
    return !std::isnan(d) && d < 0;
  });
  return order;
}

}  // namespace

void APMPArrayValue::sortUsingFunctionValue(const APMPRef<APMPFunctionValue>& function,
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
  const size_t count = elements_.size();
  std::vector<SortItem> items;
  APMPReserveOnHugePages(items, count);
  // The fresh lists of a long sort are filled a piece at a time: stopped at the event's stop
  // point, the sort fails with code 18 before it has changed anything.
  if (!APMPGrowElements(items, count, SortItem{}, error)) return;
  std::u16string printed;                              // The numbers' texts, one after another.
  std::vector<size_t> printedAt;                       // Where each number's text starts (by item).
  std::vector<std::unique_ptr<std::u16string>> owned;  // Other keys made for the sort.
  if (!function) {
    APMPReserveOnHugePages(printedAt, count);
    if (!APMPGrowElements(printedAt, count, SIZE_MAX, error)) return;
  }
  for (size_t i = 0; i < count; ++i) {
    const APMPValueRef& element = elements_[i];
    items[i].value = element;
    items[i].rank = element->isHole() ? 2 : (element->isUndefined() ? 1 : 0);
    if (function || items[i].rank != 0 || firstError) continue;
    if (element->isNumber()) {
      // Printing a number costs like an instruction; the text is ASCII, its own decomposition.
      const double number = static_cast<const APMPNumberValue&>(*element).value();
      if (scope &&
          !APMPChargeInstructions(scope, APMPNumberPrintInstructions(number), &firstError)) {
        continue;
      }
      char text[APMPNumberTextCapacity];
      const size_t length = APMPNumberToChars(number, text);
      printedAt[i] = printed.size();
      printed.append(text, text + length);
      items[i].keyLength = length;
      continue;
    }
    if (element->isString()) {
      // A string's own text, read once to see whether it is ASCII, serves as its key as it is.
      const std::u16string& text = static_cast<const APMPStringValue&>(*element).value();
      if (scope && !APMPChargeWork(scope, text.size(), APMPCodeUnitsPerInstruction, &firstError)) {
        continue;
      }
      if (fnd::IsASCII(text)) {
        items[i].key = text.data();
        items[i].keyLength = text.size();
        continue;
      }
      // Brought into NFD through the Unicode tables, which costs more than the read charged
      // above: charged before it starts, as a comparison charges what it normalises, and checked
      // against the event's stop point as it is normalised.
      if (scope &&
          !APMPChargeWork(scope, text.size(), APMPNormalizedUnitsPerInstruction, &firstError)) {
        continue;
      }
      std::optional<std::u16string> key = fnd::NormalizeNFDUnlessStopped(text);
      if (!key) {
        (void)APMPStopAtCpuBudget(&firstError);
        continue;
      }
      owned.push_back(std::make_unique<std::u16string>(std::move(*key)));
      items[i].key = owned.back()->data();
      items[i].keyLength = owned.back()->size();
      continue;
    }
    // The string form is charged by its length (an array's joined text like elements, as for
    // join); the first failure, a conversion's or the limit's, stops converting.
    if (element->isArray() && scope &&
        !APMPChargeWork(scope, static_cast<const APMPArrayValue&>(*element).count(),
                        APMPElementsPerInstruction, &firstError)) {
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
    if (!fnd::IsASCII(text)) {
      if (scope &&
          !APMPChargeWork(scope, text.size(), APMPNormalizedUnitsPerInstruction, &firstError)) {
        continue;
      }
      std::optional<std::u16string> key = fnd::NormalizeNFDUnlessStopped(text);
      if (!key) {
        (void)APMPStopAtCpuBudget(&firstError);
        continue;
      }
      text = std::move(*key);
    }
    owned.push_back(std::make_unique<std::u16string>(std::move(text)));
    items[i].key = owned.back()->data();
    items[i].keyLength = owned.back()->size();
  }
  // The printed numbers' keys, now that their text no longer moves.
  for (size_t i = 0; i < printedAt.size(); ++i) {
    if (printedAt[i] != SIZE_MAX) items[i].key = printed.data() + printedAt[i];
  }
  std::vector<uint32_t> order;
  if (!function) {
    order = SortedByKeys(items, comparisons, units, firstError);
  } else {
    order = SortedByFunction(items, function, scope, comparisons, firstError);
  }
  APMPValueList sorted;
  APMPReserveOnHugePages(sorted, count);
  for (uint32_t position : order) sorted.push_back(std::move(items[position].value));
  elements_ = std::move(sorted);
  accountElements();
  if (firstError) *error = std::move(firstError);
}

void APMPArrayValue::mark(APMPMarker& marker) {
  for (const auto& entry : propertyMap_.entries()) marker.markValue(entry.second);
  for (const auto& element : elements_) marker.markValue(element);
}

void APMPArrayValue::sweep() {
  if (marked_) {
    marked_ = false;
    return;
  }
  propertyMap_.clear();
  APMPReleaseAllLater(elements_);
  accountElements();
}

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
