/*
 * Charges native work against a script's instruction count. The free functions turn units of text,
 * elements or parameters into instructions. They pass them either to APMPChargeActiveRuntime(),
 * which finds the root scope of the runtime whose memory account is active on the thread, or to
 * APMPChargeInstructions(), which goes through a scope's chain. Both end at ChargeCounter() or the
 * counter variable, which set the count to the hard limit and fail with the limit's code once a
 * charge would pass it. APMPWorkMeter carries units below one instruction from one step to the
 * next. The text helpers build new texts in buffers advised onto huge pages and copy into them
 * with stop checks.
 */
#include "analytics/script/work_meter.h"

#include <sys/mman.h>

#include <algorithm>
#include <string>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/scope.h"
#include "platform/foundation/text.h"

namespace {

// Adds to the hidden count of a runtime's root scope.
bool ChargeCounter(APMPScope& owner, int64_t instructions, APMPError* error) {
  const int64_t count = owner.instructionCount();
  // A spent CPU budget fails even a charge of 0, which is how a zero charge that finds the budget
  // due ends the work.
  if (APMPCpuBudgetSpent() || count >= APMPInstructionCountHardLimit ||
      count + instructions > APMPInstructionCountHardLimit) {
    // With the count left at the limit, the next evaluation fails too.
    owner.setInstructionCount(APMPInstructionCountHardLimit);
    return APMPSetError(error, APMPErrorCodeInstructionLimit);
  }
  owner.setInstructionCount(static_cast<int32_t>(count + instructions));
  return true;
}

}  // namespace

bool APMPChargeInstructions(const APMPScopeRef& scope, int64_t instructions, APMPError* error) {
  // A charge of nothing is a loop's check of the stop point.
  if (instructions <= 0 && !APMPCpuBudgetDue()) return true;
  // The same counter as APMPIncrementInstructionCounter(): the hidden count of the runtime's
  // root scope, or the script variable for a chain outside any runtime.
  if (APMPScope* owner = scope->instructionCounterScope()) {
    return ChargeCounter(*owner, instructions, error);
  }
  const std::u16string name(APMPInstructionCounterVariableName);
  APMPError conversion;
  double number = scope->valueForName(name)->doubleValueOrError(&conversion);
  // A variable that cannot be read as a number stops the charge with its own conversion error and
  // is left unchanged.
  if (conversion) {
    if (error) *error = std::move(conversion);
    return false;
  }
  const int64_t count = APMPToInt32(number);
  auto store = [&](int64_t value) {
    scope->setValue(APMPNumberValue::numberWithDouble(static_cast<double>(value)), name);
  };
  const int64_t total = count + instructions;
  if (count >= APMPInstructionCountHardLimit || total > APMPInstructionCountHardLimit) {
    // A count already at or past the limit is not rewritten.
    if (count < APMPInstructionCountHardLimit) store(APMPInstructionCountHardLimit);
    return APMPSetError(error, APMPErrorCodeInstructionLimit);
  }
  store(total);
  return true;
}

bool APMPChargeActiveRuntime(int64_t instructions, APMPError* error) {
  if (instructions <= 0 && !APMPCpuBudgetDue()) return true;
  const auto& account = APMPMemoryAccount::current();
  APMPScope* owner = account ? account->limitScope() : nullptr;
  // Without an active account or limit scope, nothing is charged and the call succeeds.
  return !owner || ChargeCounter(*owner, instructions, error);
}

bool APMPStopAtCpuBudget(APMPError* error) {
  APMPCheckCpuBudget();
  return APMPSetError(error, APMPErrorCodeInstructionLimit);
}

bool APMPChargeTextCopy(size_t units, APMPError* error) {
  if (units < APMPFreeUnits) return true;
  size_t instructions = units / APMPCodeUnitsPerInstruction;
  // Example: 100,000 units cost 100000/256 = 390, plus 100000/32 = 3125 for the fresh pages past
  // 65,536, so 3515 in all.
  if (units > APMPFreshPagesTextUnits) instructions += units / APMPFreshPageUnitsPerInstruction;
  return APMPChargeActiveRuntime(static_cast<int64_t>(instructions), error);
}

bool APMPChargeElementCopies(size_t count, APMPError* error) {
  if (count < APMPFreeUnits) return true;
  size_t instructions = count / APMPElementsPerInstruction;
  // Example: 10,000 elements cost 10000/16 = 625, plus one each past 8,192, so 10,625 in all.
  if (count > APMPFreshPagesElements) instructions += count / APMPFreshPageElementsPerInstruction;
  return APMPChargeActiveRuntime(static_cast<int64_t>(instructions), error);
}

bool APMPChargeNewText(const APMPScopeRef& scope, size_t units, APMPError* error) {
  // Past APMPFreshPagesTextUnits the fresh pages cost more than the copy into them: they are
  // charged for both.
  const size_t perInstruction = units <= APMPFreshPagesTextUnits ? APMPCodeUnitsPerInstruction
                                : units < APMPSmallPagesTextUnits
                                    ? APMPSmallPageUnitsPerInstruction
                                    : APMPFreshPageUnitsPerInstruction;
  // Example: 2^17 units fall between the two bounds, at 14 per instruction, so they cost 9362. The
  // memory of two bytes a unit is reserved only once that charge succeeds.
  return APMPChargeWork(scope, units, perInstruction, error) &&
         APMPReserveMemory(static_cast<int64_t>(units * sizeof(char16_t)), error);
}

std::u16string APMPNewTextBuffer(size_t units) {
  std::u16string text;
  // Reserved first, so that the advice covers the buffer the text will keep.
  text.reserve(units);
  APMPAdviseHugePages(text.data(), units * sizeof(char16_t));
  return text;
}

bool APMPAppendText(std::u16string& text, std::u16string_view units, APMPError* error) {
  return fnd::AppendUnlessStopped(text, units) || APMPStopAtCpuBudget(error);
}

std::optional<std::u16string> APMPCopyText(std::u16string_view units, APMPError* error) {
  std::u16string copy = APMPNewTextBuffer(units.size());
  if (!APMPAppendText(copy, units, error)) return std::nullopt;
  return copy;
}

void APMPAdviseHugePages(const void* buffer, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const auto data = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t start = (data + kHugePage - 1) & ~(kHugePage - 1);
  // Example: data 0x1FF000 and 0x400000 bytes give start 0x200000 and end 0x400000, so exactly one
  // whole 2 MB page is advised.
  const uintptr_t end = (data + bytes) & ~(kHugePage - 1);
  // Only advice: a kernel without huge pages leaves the buffer as it is.
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

bool APMPChargeTextConversion(size_t units, APMPError* error) {
  if (units < APMPFreeUnits) return true;
  return APMPChargeActiveRuntime(static_cast<int64_t>(units / APMPHostUnitsPerInstruction), error);
}

bool APMPChargeParameters(size_t parameters, APMPError* error) {
  // Past the free ones, every parameter is charged: 17 cost 68.
  if (parameters <= APMPFreeParameters) return true;
  return APMPChargeActiveRuntime(
      static_cast<int64_t>(parameters) * APMPInstructionsPerParameterBound, error);
}

bool APMPWorkMeter::charge(size_t units, APMPError* error) {
  pending_ += units % unitsPerInstruction_;
  size_t instructions = units / unitsPerInstruction_ + pending_ / unitsPerInstruction_;
  // Example with 4 units per instruction, 3 pending, add(6): pending becomes 5, instructions 1 + 1
  // = 2, and 1 unit is left.
  pending_ %= unitsPerInstruction_;
  if (instructions == 0 && !APMPCpuBudgetSpent()) return true;
  // More than the whole limit fails the same way as the limit plus one.
  const size_t most = static_cast<size_t>(APMPInstructionCountHardLimit) + 1;
  // The clamp keeps a charge of SIZE_MAX from wrapping when it is cast to int64_t.
  return APMPChargeInstructions(scope_, static_cast<int64_t>(std::min(instructions, most)), error);
}

bool APMPChargeWork(const APMPScopeRef& scope, size_t units, size_t unitsPerInstruction,
                    APMPError* error) {
  // The meter ends after one add, so a remainder below one instruction is dropped: 7 units at 4
  // charge 1.
  APMPWorkMeter meter(scope, unitsPerInstruction);
  return meter.add(units, error);
}
