// Releases the last reference of script objects without recursion. A long chain of containers,
// scopes or statements (an array nested a million times, a closure chain) would otherwise be
// destroyed by destructors calling destructors until the stack runs out. Destructors of such
// objects hand their children to APMPReleaseLater(); the outermost call destroys them one after
// another.
//
// Freeing is work like any other: a program can drop a structure of millions of values at once,
// or leave it to the collector. Once the event running on the thread has spent its CPU budget
// (cpu_budget.h), what is left to destroy is handed to the memory account active on the thread
// instead, and destroyed by the next APMPReleaseDeferred() of that account, within a later
// budget. (The account keeps counting those values until then.)
//
// Thread safety: each thread has its own queue.
#pragma once

#include <memory>
#include <utility>

class APMPMemoryAccount;

// Drops `object`. When this was its last reference, the object is destroyed now or, when a
// release is already running on this thread, right after the current destruction; once the
// running event's budget is spent, later (above).
void APMPReleaseLater(std::shared_ptr<void> object);

// Drops every element of a container of shared pointers through APMPReleaseLater().
template <typename Container>
void APMPReleaseAllLater(Container& container) {
  for (auto& item : container) APMPReleaseLater(std::move(item));
  container.clear();
}

// Destroys what the releases of `account` left when a budget was spent: true once nothing is
// left, false when the budget of the event running on this thread is spent again first (the rest
// is left for the next call).
bool APMPReleaseDeferred(APMPMemoryAccount& account);

// While one lives, releases on this thread are made at once whatever the budget says: for the
// passes that must end with everything freed (a runtime going away).
class APMPReleasesNow {
 public:
  APMPReleasesNow();
  ~APMPReleasesNow();
  APMPReleasesNow(const APMPReleasesNow&) = delete;
  APMPReleasesNow& operator=(const APMPReleasesNow&) = delete;

 private:
  bool previous_;
};
