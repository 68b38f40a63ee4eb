#include "analytics/script/release_queue.h"

#include <cstddef>
#include <iterator>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/memory_account.h"

namespace {

struct ReleaseQueue {
  bool draining = false;
  bool now = false;  // An APMPReleasesNow lives on this thread.
  std::vector<APMPRef<void>> pending;
};

thread_local ReleaseQueue queue;

// Destroys what is pending, the children each destruction hands over included, until nothing is
// left or the running event's budget is spent: the rest then goes to `account` (when there is one).
void Drain(APMPMemoryAccount* account) {
  queue.draining = true;
  for (size_t released = 0; !queue.pending.empty(); ++released) {
    // The flag at every release; the thread's own clock (a coarse read) every 32, so that the
    // many short releases of ordinary evaluation cost no more than a load.
    if (account && !queue.now &&
        (released % 32 == 31 ? APMPCpuBudgetDue() : APMPCpuBudgetSpent())) {
      std::vector<APMPRef<void>>& later = account->deferredReleases();
      later.insert(later.end(), std::make_move_iterator(queue.pending.begin()),
                   std::make_move_iterator(queue.pending.end()));
      queue.pending.clear();
      break;
    }
    APMPRef<void> next = std::move(queue.pending.back());
    queue.pending.pop_back();
    next.reset();  // May push the object's children.
  }
  queue.draining = false;
}

}  // namespace

void APMPReleaseLater(APMPRef<void> object) {
  if (!object) return;
  if (object.use_count() > 1) return;  // Not the last reference: dropping it destroys nothing.
  queue.pending.push_back(std::move(object));
  if (!queue.draining) Drain(APMPMemoryAccount::current().get());
}

bool APMPReleaseDeferred(APMPMemoryAccount& account) {
  std::vector<APMPRef<void>>& later = account.deferredReleases();
  if (later.empty()) return true;
  if (!queue.now && APMPCpuBudgetDue()) return false;
  std::vector<APMPRef<void>> taken = std::move(later);
  later.clear();
  // Destroyed last first, as they would have been.
  queue.pending.insert(queue.pending.begin(), std::make_move_iterator(taken.begin()),
                       std::make_move_iterator(taken.end()));
  if (!queue.draining) Drain(&account);
  return later.empty();
}

APMPReleasesNow::APMPReleasesNow() : previous_(queue.now) { queue.now = true; }

APMPReleasesNow::~APMPReleasesNow() { queue.now = previous_; }
