#include "analytics/script/host_modules.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_entity_converter.h"
#include "analytics/script/scope.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

namespace {

// What a UTF-16 code unit may take as UTF-8, as the conversions for the host count it.
constexpr int64_t kUTF8BytesPerUnit = 3;

// The string form of a program's value as UTF-8 for the host, converted as every text for the host
// is: read as any argument is (its copy charged), then charged by its code units
// (APMPChargeTextConversion()) and its UTF-8 reserved against the event's memory before it is
// made, and a long one converted a piece at a time, the event's stop point checked before each
// piece. `reserved` holds what the texts of the same call converted before take, which this one
// adds to; `uncharged`, when given, adds the units of a text too short to be charged. Nullopt with
// the error (code 18 at the budget, the stop point or the memory allowance).
std::optional<std::string> HostUTF8(const APMPValueRef& value, int64_t* reserved, APMPError* error,
                                    size_t* uncharged = nullptr) {
  const std::u16string text = value->stringValueOrError(error);
  if (*error) return std::nullopt;
  if (!APMPChargeTextConversion(text.size(), error)) return std::nullopt;
  if (uncharged && text.size() < APMPFreeUnits) *uncharged += text.size();
  *reserved += static_cast<int64_t>(text.size()) * kUTF8BytesPerUnit;
  if (!APMPReserveMemory(*reserved, error)) return std::nullopt;
  constexpr size_t kPiece = fnd::kUnitsCopiedBetweenStopChecks;
  if (text.size() <= kPiece) return fnd::FromUTF16(text);
  std::string utf8;
  utf8.reserve(text.size());
  std::u16string_view rest(text);
  while (!rest.empty()) {
    if (APMPCpuBudgetDue()) {
      (void)APMPStopAtCpuBudget(error);
      return std::nullopt;
    }
    size_t units = std::min(kPiece, rest.size());
    // A surrogate pair is never split between two pieces.
    if (units < rest.size() && (rest[units - 1] & 0xFC00) == 0xD800) ++units;
    utf8 += fnd::FromUTF16(rest.substr(0, units));
    rest.remove_prefix(units);
  }
  return utf8;
}

}  // namespace

// Platform.

APMPRuntimePlatform::APMPRuntimePlatform() : APMPFunctionValue(u"internal.platform") {
  setValue(APMPMakeRef<APMPRuntimePlatformGetVersion>(), std::u16string(APMPFunctionGetVersion));
}

APMPValueRef APMPRuntimePlatform::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                      APMPError*) {
  return APMPUndefined();
}

APMPRuntimePlatformGetVersion::APMPRuntimePlatformGetVersion()
    : APMPFunctionValue(std::u16string(APMPFunctionGetVersion)) {}

APMPValueRef APMPRuntimePlatformGetVersion::invokeWithArguments(const APMPValueList&,
                                                                const APMPScopeRef&, APMPError*) {
  return APMPNumberValue::numberWithDouble(static_cast<double>(APMPRuntime::runtimeVersion()));
}

// Key-value store.

APMPKeyValueStore::APMPKeyValueStore(std::u16string functionName, APMPGetValueBlock getValueBlock)
    : APMPFunctionValue(std::move(functionName)) {
  setValue(APMPMakeRef<APMPKeyValueStoreGetValue>(std::move(getValueBlock)),
           std::u16string(APMPFunctionGetValue));
}

APMPValueRef APMPKeyValueStore::invokeWithArguments(const APMPValueList& arguments,
                                                    const APMPScopeRef& scope, APMPError* error) {
  APMPEvaluateArguments(arguments, scope, error);
  return APMPUndefined();
}

APMPKeyValueStoreGetValue::APMPKeyValueStoreGetValue(APMPGetValueBlock getValueBlock)
    : APMPFunctionValue(std::u16string(APMPFunctionGetValue)),
      getValueBlock_(std::move(getValueBlock)) {}

APMPValueRef APMPKeyValueStoreGetValue::invokeWithArguments(const APMPValueList& arguments,
                                                            const APMPScopeRef& scope,
                                                            APMPError* error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  int64_t reserved = 0;
  std::optional<std::string> key = HostUTF8(values[0], &reserved, error);
  if (!key) return APMPUndefined();
  std::optional<std::string> answer;
  if (getValueBlock_) answer = getValueBlock_(*key);
  if (!answer) return values[1];
  APMPValueRef value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(
      fnd::Value(std::move(*answer)), scope, error);
  if (*error) return APMPUndefined();
  return value;
}

// Object provider.

APMPObjectProvider::APMPObjectProvider(std::u16string name, std::function<fnd::Value()> block)
    : APMPFunctionValue(std::move(name)), objectProviderBlock_(std::move(block)) {}

APMPValueRef APMPObjectProvider::invokeWithArguments(const APMPValueList&,
                                                     const APMPScopeRef& scope, APMPError* error) {
  fnd::Value object = objectProviderBlock_ ? objectProviderBlock_() : fnd::Value();
  APMPValueRef result = APMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, error);
  if (*error) return APMPUndefined();
  return result;
}

// Logger.

APMPMessageLogger::APMPMessageLogger(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPFunctionValue(u"internal.logger") {
  setValue(APMPMakeRef<APMPFunctionLog>(logger, false, true), std::u16string(APMPFunctionLogName));
  auto silent = APMPMakeRef<APMPLoggerVariant>(std::u16string(APMPFunctionSilentName));
  silent->setValue(APMPMakeRef<APMPFunctionLog>(logger, true, true),
                   std::u16string(APMPFunctionLogName));
  setValue(silent, std::u16string(APMPFunctionSilentName));
  auto unmonitored = APMPMakeRef<APMPLoggerVariant>(std::u16string(APMPFunctionUnmonitoredName));
  unmonitored->setValue(APMPMakeRef<APMPFunctionLog>(logger, false, false),
                        std::u16string(APMPFunctionLogName));
  setValue(unmonitored, std::u16string(APMPFunctionUnmonitoredName));
}

APMPValueRef APMPMessageLogger::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                    APMPError*) {
  return APMPUndefined();
}

APMPValueRef APMPLoggerVariant::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                    APMPError*) {
  return shared_from_this();
}

APMPFunctionLog::APMPFunctionLog(std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                                 bool monitored)
    : APMPFunctionValue(std::u16string(APMPFunctionLogName)),
      logger_(std::move(logger)),
      silent_(silent),
      monitored_(monitored) {}

APMPValueRef APMPFunctionLog::invokeWithArguments(const APMPValueList& arguments,
                                                  const APMPScopeRef& scope, APMPError* error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error)) return APMPUndefined();
  APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  int64_t level = 4;
  // The message and the context go to the log as UTF-8, converted as every text for the host.
  int64_t reserved = 0;
  size_t uncharged = 0;
  std::optional<std::string> message;
  std::vector<std::string> context;
  if (values.size() == 1) {
    message = HostUTF8(values[0], &reserved, error, &uncharged);
    if (!message) return APMPUndefined();
  } else {
    double number = values[0]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    double integral = APMPToInteger(number);
    // Out-of-range levels are simply unknown levels.
    level = std::fabs(integral) < 1e18 ? static_cast<int64_t>(integral) : -1;
    message = HostUTF8(values[1], &reserved, error, &uncharged);
    if (!message) return APMPUndefined();
    for (size_t i = 2; i < values.size() && i < 5; ++i) {
      std::optional<std::string> item = HostUTF8(values[i], &reserved, error, &uncharged);
      if (!item) return APMPUndefined();
      context.push_back(std::move(*item));
    }
  }
  if (!logger_) return APMPUndefined();
  const std::shared_ptr<APMPMemoryAccount>& account = APMPMemoryAccount::current();
  if (!account) {
    // Outside any runtime no program runs: nothing to bound.
    logger_->logWithLevel(level, *message, context, silent_, monitored_);
    return APMPUndefined();
  }
  int64_t bytes = static_cast<int64_t>(message->size());
  for (const auto& item : context) bytes += static_cast<int64_t>(item.size());
  APMPLogAllowance& allowance = account->logAllowance();
  if (!allowance.fits(bytes)) {
    allowance.drop(bytes, logger_);
    // Its texts were converted all the same: those too short to be charged alone are charged
    // together, so that dropped lines cost what they did.
    (void)APMPChargeTextConversion(uncharged, error);  // At the budget: code 18 in *error.
    return APMPUndefined();
  }
  if (!APMPChargeActiveRuntime(APMPLogLineInstructions(bytes), error)) return APMPUndefined();
  allowance.take(bytes);
  logger_->logWithLevel(level, *message, context, silent_, monitored_);
  return APMPUndefined();
}
