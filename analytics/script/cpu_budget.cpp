#include "analytics/script/cpu_budget.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
#include "analytics/script/scope.h"

namespace {

std::atomic<int64_t> plainLoopNanos{0};
thread_local bool measuring = false;

// One event of `while (true) 0` from APMPCpuCalibrationInstructions below the limit to it, in a
// runtime of its own; the fastest of three.
int64_t MeasurePlainLoop() {
  APMPRuntime runtime;
  APMPValueList body = {APMPNumberValue::numberWithDouble(0)};
  auto quote = std::make_shared<APMPStatementValue>(std::u16string(APMPCommandQuote), body);
  auto loop = std::make_shared<APMPStatementValue>(
      std::u16string(APMPCommandWhile),
      APMPValueList{APMPBooleanValue::booleanValueWithBool(true),
                    APMPNumberValue::numberWithDouble(0),
                    APMPBooleanValue::booleanValueWithBool(false), quote});
  int64_t fastest = INT64_MAX;
  for (int round = 0; round < 3; ++round) {
    APMPMemoryAccount::Activation activation(runtime.memoryAccount());
    runtime.resetInstructionCount();
    APMPScopeRef scope = runtime.getRunScope();
    scope->instructionCounterScope()->setInstructionCount(APMPInstructionCountHardLimit -
                                                          APMPCpuCalibrationInstructions);
    APMPError error;
    const int64_t begin = APMPThreadCpuNanos();
    APMPEvaluator::evaluateStatement(loop, scope, &error);
    fastest = std::min(fastest, APMPThreadCpuNanos() - begin);
  }
  const int64_t scale = APMPInstructionCountHardLimit / APMPCpuCalibrationInstructions;
  return std::max<int64_t>(fastest, 1) * scale;
}

// The monotonic clock for within(): at the scheduler's tick where there is such a clock.
int64_t CoarseMonotonicNanos() {
#ifdef CLOCK_MONOTONIC_COARSE
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }
#endif
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t APMPThreadCpuNanos() {
  struct timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t APMPPlainLoopBudgetNanos() {
  int64_t nanos = plainLoopNanos.load(std::memory_order_acquire);
  if (nanos > 0 || measuring) return nanos;
  // Two threads measuring at once both store a measurement; either is right.
  measuring = true;
  nanos = MeasurePlainLoop();
  measuring = false;
  plainLoopNanos.store(nanos, std::memory_order_release);
  return nanos;
}

void APMPCpuBudget::start() {
  limit_ = APMPPlainLoopBudgetNanos() * APMPCpuBudgetMultiple;
  used_ = 0;
  lastRead_ = 0;
  exceeded_ = false;
  if (depth_ > 0) activeSince_ = APMPThreadCpuNanos();
}

void APMPCpuBudget::activate() {
  if (depth_++ == 0) activeSince_ = APMPThreadCpuNanos();
}

void APMPCpuBudget::deactivate() {
  if (depth_ > 0 && --depth_ == 0) used_ += APMPThreadCpuNanos() - activeSince_;
}

int64_t APMPCpuBudget::usedNanos() const {
  return used_ + (depth_ > 0 ? APMPThreadCpuNanos() - activeSince_ : 0);
}

bool APMPCpuBudget::within() {
  if (exceeded_) return false;
  if (limit_ <= 0) return true;
  const int64_t now = CoarseMonotonicNanos();
  if (now - lastRead_ < APMPCpuReadIntervalNanos) return true;
  lastRead_ = now;
  if (usedNanos() > limit_) exceeded_ = true;
  return !exceeded_;
}

void APMPCheckCpuBudget() {
  if (const auto& account = APMPMemoryAccount::current()) account->checkCpuBudget();
}
