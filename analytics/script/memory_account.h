// APMPMemoryAccount: the memory that the values of one runtime hold, so that no program can
// exhaust the process's memory, within one event or across events.
//
// Values that can grow (strings, array element lists, property maps) carry an APMPMemoryTicket
// that charges their approximate size to the account active on the thread when they were made
// (APMPMemoryAccount::Activation, set by the runtime around everything it runs) and gives it
// back when they are freed. The account never refuses an allocation that has already happened;
// when the live total passes the cap of the running event, it moves the runtime's instruction
// count to the hard limit, so the very next evaluation fails with code 18. Operations that are
// about to allocate a large block ask reserve() first and fail before allocating.
//
// The account also keeps the runtime's CPU budget (cpu_budget.h), whose time counts while the
// account is active, and what its program may still write to the log (log_allowance.h):
// startBudget() starts a new event's budget of all three.
//
// Thread safety: none; an account belongs to one runtime, used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/log_allowance.h"
#include "analytics/script/runtime_error.h"
#include "analytics/script/script_ref.h"

class APMPScope;

class APMPMemoryAccount {
 public:
  APMPMemoryAccount() = default;
  APMPMemoryAccount(const APMPMemoryAccount&) = delete;
  APMPMemoryAccount& operator=(const APMPMemoryAccount&) = delete;

  // Bytes held by live values made while this account was active.
  int64_t liveBytes() const { return live_; }
  // The live bytes may grow by at most `allowance` from now on (the runtime calls this before
  // each event and before each load), counted from at most `keptBound` bytes: what a runtime
  // keeps beyond that bound (which its owner gives up on) does not raise the limit.
  void startBudget(int64_t allowance, int64_t keptBound = INT64_MAX) {
    limit_ = std::min(live_, keptBound) + allowance;
    peak_ = live_;
    overrun_ = false;
    cpu_.start();
    log_.startEvent();
  }
  // The CPU time of the running event (cpu_budget.h).
  const APMPCpuBudget& cpuBudget() const { return cpu_; }
  // The log lines of the running event and of the program (log_allowance.h).
  APMPLogAllowance& logAllowance() { return log_; }
  const APMPLogAllowance& logAllowance() const { return log_; }
  // The most bytes live at once since the last startBudget().
  int64_t peakBytes() const { return peak_; }
  // The scope whose instruction count is driven to the limit on an overrun; null for none. The
  // owner clears it before the scope goes away.
  void setLimitScope(APMPScope* scope) { limitScope_ = scope; }
  APMPScope* limitScope() const { return limitScope_; }
  // True once the live bytes have passed the limit since the last startBudget().
  bool overrun() const { return overrun_; }

  // Adds (or, negative, removes) bytes.
  void charge(int64_t bytes) {
    live_ += bytes;
    if (live_ > peak_) peak_ = live_;
    if (bytes > 0 && live_ > limit_) exhaust();
  }
  // True when `bytes` more fit under the limit; otherwise false with code 18, and the
  // instruction count is at the limit.
  [[nodiscard]] bool reserve(int64_t bytes, APMPError* error);

  // What releases left to destroy when the budget of an event was spent (release_queue.h): values
  // of this account, still counted in liveBytes() until APMPReleaseDeferred() destroys them.
  std::vector<APMPRef<void>>& deferredReleases() { return deferredReleases_; }
  bool hasDeferredReleases() const { return !deferredReleases_.empty(); }

  // The account active on this thread, or null.
  static const std::shared_ptr<APMPMemoryAccount>& current();

  // Makes an account the active one of this thread for its lifetime (nests).
  class Activation {
   public:
    explicit Activation(std::shared_ptr<APMPMemoryAccount> account);
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

   private:
    std::shared_ptr<APMPMemoryAccount> previous_;
    APMPMemoryAccount* account_;
  };

 private:
  void exhaust();

  int64_t live_ = 0;
  int64_t peak_ = 0;
  int64_t limit_ = INT64_MAX;
  bool overrun_ = false;
  APMPScope* limitScope_ = nullptr;
  APMPCpuBudget cpu_;
  APMPLogAllowance log_;
  std::vector<APMPRef<void>> deferredReleases_;
};

// The share of one value in an account. set() charges the difference to the account that was
// active when the ticket first held bytes; the destructor gives everything back.
class APMPMemoryTicket {
 public:
  APMPMemoryTicket() = default;
  ~APMPMemoryTicket() {
    if (account_) account_->charge(-bytes_);
  }
  APMPMemoryTicket(const APMPMemoryTicket&) = delete;
  APMPMemoryTicket& operator=(const APMPMemoryTicket&) = delete;

  void set(int64_t bytes) {
    if (bytes == bytes_) return;
    if (!account_) {
      account_ = APMPMemoryAccount::current();
      if (!account_) return;
    }
    account_->charge(bytes - bytes_);
    bytes_ = bytes;
  }

 private:
  std::shared_ptr<APMPMemoryAccount> account_;
  int64_t bytes_ = 0;
};

// What values really cost, as the allocator hands it out (measured against the heap by
// memory_account_test.cpp): malloc rounds a block up to steps of 16 bytes after an 8-byte
// header, 32 bytes at least.
constexpr int64_t APMPHeapBlockBytes(size_t bytes) {
  if (bytes == 0) return 0;
  const size_t block = (bytes + 8 + 15) & ~size_t{15};
  return static_cast<int64_t>(block < 32 ? 32 : block);
}
// The one block of an object made by std::make_shared: the object after its two counts and the
// control block's table.
template <typename T>
constexpr int64_t APMPSharedBlockBytes() {
  return APMPHeapBlockBytes(sizeof(T) + 16);
}
// The buffer of a text beyond the short form kept inside the string object.
inline int64_t APMPTextBufferBytes(const std::u16string& text) {
  static const size_t inlineCapacity = std::u16string().capacity();
  return text.capacity() > inlineCapacity
             ? APMPHeapBlockBytes((text.capacity() + 1) * sizeof(char16_t))
             : 0;
}

// True when `bytes` more fit in the active account (always true without one); otherwise false
// with code 18.
[[nodiscard]] bool APMPReserveMemory(int64_t bytes, APMPError* error);
