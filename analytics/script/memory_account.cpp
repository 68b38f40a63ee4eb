/*
 * Tracks which memory account is active on each thread and enforces its limit. An Activation
 * installs an account for its lifetime, restores the one before it, and runs the account's CPU
 * budget meanwhile. Refusing a reservation drives the limit scope's instruction count to the hard
 * limit.
 */
#include "analytics/script/memory_account.h"

#include "analytics/script/commands/evaluator.h"
#include "analytics/script/scope.h"

namespace {

thread_local std::shared_ptr<APMPMemoryAccount> active;

}  // namespace

bool APMPMemoryAccount::reserve(int64_t bytes, APMPError* error) {
  // Non-positive requests always pass; with 900 live and limit 1000, 100 fits and 101 fails.
  if (bytes <= 0 || live_ + bytes <= limit_) return true;
  exhaust();
  return APMPSetError(error, APMPErrorCodeInstructionLimit);
}

void APMPMemoryAccount::exhaust() {
  overrun_ = true;
  if (limitScope_) limitScope_->setInstructionCount(APMPInstructionCountHardLimit);
}

const std::shared_ptr<APMPMemoryAccount>& APMPMemoryAccount::current() { return active; }

APMPMemoryAccount::Activation::Activation(std::shared_ptr<APMPMemoryAccount> account)
    : previous_(std::move(active)), account_(account.get()) {
  if (account_) account_->cpu_.activate();
  active = std::move(account);
}

APMPMemoryAccount::Activation::~Activation() {
  if (account_) account_->cpu_.deactivate();
  active = std::move(previous_);
}

bool APMPReserveMemory(int64_t bytes, APMPError* error) {
  const auto& account = APMPMemoryAccount::current();
  // Without an active account nothing is refused.
  return !account || account->reserve(bytes, error);
}
