// APMPPropertyMap: the named properties of a map, array or function value, and the variables of
// a scope. Names keep the order in which they were first written. A map can be made immutable as
// a whole, and single names can be made immutable; a write or removal they block is silently
// ignored.
//
// Thread safety: none; used by the script's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analytics/script/memory_account.h"
#include "analytics/script/pool_allocator.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/values/runtime_value.h"
#include "platform/foundation/keyed_hash.h"

// work_meter.h: the charge of a text copy to the runtime active on the thread, made before the
// copy; false when the budget is spent (the count is then at the limit, so the next evaluation
// fails with code 18). A map whose charge fails leaves its entries as they were: a search finds
// nothing, a write is not made, a name counts as immutable.
[[nodiscard]] bool APMPChargeTextCopy(size_t units, APMPError* error);

class APMPPropertyMap {
 public:
  // A scope's first entries come and go with every call, so they come from the thread's pool.
  using Entry = std::pair<std::u16string, APMPValueRef>;
  using Entries = std::vector<Entry, APMPPoolAllocator<Entry>>;
  // The index of a larger map (name to position) and the set of immutable names: hashed under
  // the process's key, so that the names a program chooses land in buckets it cannot predict.
  using Index = std::unordered_map<std::u16string, size_t, fnd::KeyedTextHash>;
  using NameSet = std::unordered_set<std::u16string, fnd::KeyedTextHash>;

  // A scope's variables: a map of a few entries is not charged (its holder's charge covers it).
  APMPPropertyMap() = default;
  // The properties of a value whose own block and collector entry take `holderBytes`: charged
  // whole from the start, holder included.
  explicit APMPPropertyMap(int64_t holderBytes) : holderBytes_(holderBytes) { account(); }
  ~APMPPropertyMap();
  APMPPropertyMap(const APMPPropertyMap&) = delete;
  APMPPropertyMap& operator=(const APMPPropertyMap&) = delete;

  bool hasName(const std::u16string& name) const { return positionOf(name) >= 0; }
  // Changes whenever a name is added or removed; no two maps ever share a value, and a map never
  // returns to an earlier one. A caller that found a name at a position may keep the position for
  // as long as layout() is the value it saw then.
  uint64_t layout() const { return layout_; }
  // Non-zero while the map holds exactly the names that setValues() was given with this shape,
  // in that order (a call's parameters): every map of one shape finds a name at the same
  // position. Zero once a name is added or removed.
  uint64_t shape() const { return shape_; }
  // The position of the name among entries(), or -1.
  ptrdiff_t position(const std::u16string& name) const { return positionOf(name); }
  // The code units that a search of a name of `units` units may read here: the name compared
  // with each entry, up to kSearchedInFull of them. So the scan reads. A larger map's index
  // hashes the name under the process's key (Index) and walks one bucket, comparing each name
  // there whose full hash is the name's own: a bucket holds one name on average (the index is at
  // most one name a bucket), and a program cannot choose names that share one, since it cannot
  // know the key. A search then reads the name once to hash it and compares it with about one
  // entry; that a bucket holds more than kSearchedInFull names has a chance below 1/32! (about
  // 4e-36) for any names a program chooses, so the bound holds for the index too.
  size_t searchUnits(size_t units) const {
    return (units + 1) * std::min(entries_.size(), kSearchedInFull);
  }
  // The value at a position that position() gave under the current layout().
  const APMPValueRef& valueAt(size_t position) const { return entries_[position].second; }
  // The value stored under the name, or null when absent (no reference-count change).
  const APMPValueRef* lookup(const std::u16string& name) const {
    const ptrdiff_t position = positionOf(name);
    return position < 0 ? nullptr : &entries_[static_cast<size_t>(position)].second;
  }
  // The value, or undefined when the name is absent.
  APMPValueRef valueForName(const std::u16string& name) const;
  // Writes unless the map or the name is immutable.
  void setValue(APMPValueRef value, const std::u16string& name);
  // When the name has an entry: writes `value` there as setValue() would (when `write` is true)
  // and gives true. False, with nothing written, when the name has none.
  bool assignIfPresent(APMPValueRef&& value, const std::u16string& name, bool write);
  // assignIfPresent() of a number: the number the entry holds is overwritten in place when no one
  // else holds it, else the entry takes `boxed` (the number as a value) or a new value. *written
  // gets the entry when it was written, null otherwise.
  bool assignNumberIfPresent(double number, APMPValueRef&& boxed, const std::u16string& name,
                             bool write, const APMPValueRef** written) {
    const ptrdiff_t position = positionOf(name);
    if (position < 0) return false;
    assignNumberAt(static_cast<size_t>(position), number, std::move(boxed), name, write, written);
    return true;
  }
  // assignNumberIfPresent() of the name found at a position of the current layout().
  __attribute__((always_inline)) void assignNumberAt(size_t position, double number,
                                                     APMPValueRef&& boxed,
                                                     const std::u16string& name, bool write,
                                                     const APMPValueRef** written) {
    *written = nullptr;
    if (write && writable(name)) {
      APMPValueRef& slot = entries_[position].second;
      if (!APMPNumberValue::OverwriteIfUnique(slot, number)) {
        APMPValueRef old = std::move(slot);
        slot = boxed ? std::move(boxed) : APMPNumberValue::numberWithDouble(number);
        APMPReleaseValue(std::move(old));
      }
      *written = &slot;
    }
  }
  // assignIfPresent() of the name found at a position of the current layout().
  void assignAt(size_t position, APMPValueRef&& value, const std::u16string& name, bool write) {
    if (!write || !writable(name)) return;
    APMPValueRef& slot = entries_[position].second;
    APMPValueRef old = std::move(slot);
    slot = value ? std::move(value) : APMPUndefined();
    APMPReleaseValue(std::move(old));
  }
  // Writes like setValue(), then makes the name immutable.
  void setImmutableValue(APMPValueRef value, const std::u16string& name);
  // Removes under the same guard as setValue().
  void removeValueForName(const std::u16string& name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  bool isImmutableName(const std::u16string& name) const {
    if (!immutableProperties_) return false;
    // Hashed in full.
    if (name.size() >= kFreeNameUnits && !APMPChargeTextCopy(name.size(), nullptr)) return true;
    return immutableProperties_->count(name) != 0;
  }
  // The names, in first-write order. Once the event's CPU budget is spent (cpu_budget.h) the list
  // ends early: the caller must not use it, and fails with code 18 at its next charge.
  std::vector<std::u16string> allNames() const;
  size_t count() const { return entries_.size(); }
  // The values, in the order of allNames().
  const Entries& entries() const { return entries_; }

  // setValue() of each of `names`, the i-th with the i-th of the `count` values or undefined
  // beyond them (a call's parameters).
  // `shape` (non-zero, and only ever given with the same names) marks a fresh map that took the
  // names as they are.
  void setValues(const std::vector<std::u16string>& names, const APMPValueRef* const* values,
                 size_t count, uint64_t shape = 0);
  // A value never given by NewLayout() before, for a shape.
  static uint64_t NewShape() { return NewLayout(); }
  // Drops every entry (and the immutable names); used by the collector's sweep.
  void clear();

  // For a call scope kept for the next call of its function: when the map is writable, holds
  // exactly `names` in that order (it was filled by setValues() with them and has lost no entry
  // since) and no more than the entries that are never charged, drops every value (the entries
  // then hold nothing until refilled) and gives true; otherwise changes nothing and gives false.
  __attribute__((always_inline)) bool dropValuesIfHolding(
      const std::vector<std::u16string>& names) {
    // Entries are only ever appended unless one was removed, so the same count means the same
    // names.
    if (immutable_ || immutableProperties_ || shrunk_ || entries_.size() != names.size() ||
        entries_.size() > kUnchargedEntries) {
      return false;
    }
    for (auto& entry : entries_) APMPReleaseValue(std::move(entry.second));
    return true;
  }
  // The values of a map emptied by dropValuesIfHolding(): the i-th entry gets the i-th of the
  // `count` values, or undefined beyond them (a call's parameters, as setValues() gives them).
  void refillValues(const APMPValueRef* const* values, size_t count) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].second = i < count && *values[i] ? *values[i] : APMPUndefined();
    }
  }
  // refillValues() that takes the values (the i-th of the `count` at `values`) instead of copying.
  void refillValuesTaking(APMPValueRef* values, size_t count) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i < count && values[i]) {
        entries_[i].second = std::move(values[i]);
      } else {
        entries_[i].second = APMPUndefined();
      }
    }
  }

 private:
  bool writable(const std::u16string& name) const { return !immutable_ && !isImmutableName(name); }

  // Charges the entries to the memory account: the list's room, what each entry holds, the names'
  // texts (twice once the index keeps a copy) and the index's nodes and buckets. A scope of a few
  // entries (a call's parameters) is covered by its holder's own charge.
  static constexpr size_t kUnchargedEntries = 4;
  // A node holds its name's hash beside the entry (KeyedTextHash).
  static constexpr int64_t kIndexBytesPerEntry =
      APMPHeapBlockBytes(2 * sizeof(void*) + sizeof(std::pair<const std::u16string, size_t>)) +
      2 * static_cast<int64_t>(sizeof(void*));
  void account() {
    if (holderBytes_ == 0 && entries_.size() <= kUnchargedEntries) {
      ticket_.set(0);
      return;
    }
    const auto count = static_cast<int64_t>(entries_.size());
    ticket_.set(holderBytes_ + APMPHeapBlockBytes(entries_.capacity() * sizeof(Entry)) +
                count * APMPMemoryPerHeldValue +
                (index_ ? 2 * nameBytes_ + count * kIndexBytesPerEntry : nameBytes_));
  }

  // The position of the name in entries_, or -1. Small maps (a call's parameters, most scopes
  // and objects) are scanned, which is faster than hashing the name; larger ones keep an index
  // (searchUnits() says what a search of either reads).
  static constexpr size_t kIndexedFrom = 12;
  static constexpr size_t kSearchedInFull = 32;  // More than the library's small maps hold.
  static constexpr size_t kFreeNameUnits = 256;  // APMPFreeUnits of work_meter.h.
  ptrdiff_t positionOf(const std::u16string& name) const {
    // A long name is hashed or compared in full, as a copy reads it (work_meter.h).
    if (name.size() >= kFreeNameUnits && !APMPChargeTextCopy(name.size(), nullptr)) return -1;
    if (entries_.size() < kIndexedFrom) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == name) return static_cast<ptrdiff_t>(i);
      }
      return -1;
    }
    auto it = index_->find(name);
    return it == index_->end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  // Rebuilds the index from entries_ (or drops it when the map is small again).
  void reindex();
  // setValues() into an empty writable map: `valueAt(i)` is the i-th name's value.
  template <typename ValueAt>
  void setManyValues(const std::vector<std::u16string>& names, const ValueAt& valueAt);

  // A layout value never given before (on this thread, and no other thread's are alike).
  static uint64_t NewLayout();

  Entries entries_;
  uint64_t layout_ = NewLayout();
  uint64_t shape_ = 0;
  // Made only when needed, so that a small map (a call's scope) is cheap to make and drop.
  std::unique_ptr<Index> index_;  // From kIndexedFrom on.
  std::unique_ptr<NameSet> immutableProperties_;
  bool immutable_ = false;
  bool shrunk_ = false;  // An entry was removed since the map was made.
  int64_t holderBytes_ = 0;
  int64_t nameBytes_ = 0;  // The names' texts beyond their inline form.
  APMPMemoryTicket ticket_;
};
