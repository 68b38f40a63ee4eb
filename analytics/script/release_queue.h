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

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "analytics/script/script_ref.h"

class APMPMemoryAccount;

// Drops `object`. When this was its last reference, the object is destroyed now or, when a
// release is already running on this thread, right after the current destruction; once the
// running event's budget is spent, later (above).
void APMPReleaseLater(APMPRef<void> object);

// Elements of one part of a list released in parts (APMPReleaseInParts()).
inline constexpr size_t APMPReleasePartSize = 1024;

// Drops every element of `items` (a vector) through `release`, which takes an element as an
// rvalue (and hands what it refers to on to APMPReleaseLater()): a long list is released a part of
// APMPReleasePartSize elements at a time, each part one step of the queue, so that freeing a list
// of a million values stops between parts when the budget is spent, as freeing them one by one
// does.
template <typename List, typename Release>
void APMPReleaseInParts(List&& items, Release release) {
  using Held = std::remove_cvref_t<List>;
  if (items.size() <= APMPReleasePartSize) {
    for (auto& item : items) release(std::move(item));
    items.clear();
    return;
  }
  struct NextPart {
    Release release;
    void operator()(Held* held) const {
      const auto from =
          held->begin() + static_cast<std::ptrdiff_t>(std::max(held->size(), APMPReleasePartSize) -
                                                      APMPReleasePartSize);
      Held part(std::make_move_iterator(from), std::make_move_iterator(held->end()),
                held->get_allocator());
      held->erase(from, held->end());
      // The rest is queued before this part's elements, which are then freed first, their
      // children included, so that the queue holds about a part at a time.
      if (held->empty()) {
        delete held;
      } else {
        APMPReleaseLater(APMPRef<void>(held, *this));
      }
      for (auto& item : part) release(std::move(item));
    }
  };
  APMPReleaseLater(APMPRef<void>(new Held(std::move(items)), NextPart{std::move(release)}));
  items.clear();
}

// Lists of shared pointers shorter than this are released element by element in one step: each
// element goes through the queue on its own, so the budget can stop their release anyway, and only
// handing a list of more over to the queue is long enough to need parts.
inline constexpr size_t APMPReleaseAllInPartsFrom = size_t{1} << 16;

// Drops every element of a vector of shared pointers through APMPReleaseLater(), a long one in
// parts.
template <typename List>
void APMPReleaseAllLater(List& list) {
  if (list.size() < APMPReleaseAllInPartsFrom) {
    for (auto& item : list) APMPReleaseLater(std::move(item));
    list.clear();
    return;
  }
  APMPReleaseInParts(std::move(list),
                     [](typename List::value_type&& item) { APMPReleaseLater(std::move(item)); });
}

// Drops a node container (a hash map) erasing a part of APMPReleasePartSize nodes at a time, each
// part one step of the queue, as APMPReleaseInParts() does for lists.
template <typename Nodes>
void APMPReleaseNodesInParts(std::unique_ptr<Nodes> nodes) {
  if (!nodes || nodes->size() <= APMPReleasePartSize) return;
  struct NextPart {
    void operator()(Nodes* held) const {
      auto it = held->begin();
      for (size_t i = 0; i < APMPReleasePartSize && it != held->end(); ++i) it = held->erase(it);
      if (held->empty()) {
        delete held;
      } else {
        APMPReleaseLater(APMPRef<void>(held, *this));
      }
    }
  };
  APMPReleaseLater(APMPRef<void>(nodes.release(), NextPart{}));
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
