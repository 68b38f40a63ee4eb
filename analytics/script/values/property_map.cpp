#include "analytics/script/values/property_map.h"

#include <atomic>
#include <optional>
#include <string>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/release_queue.h"
#include "analytics/script/work_meter.h"

uint64_t APMPPropertyMap::NewLayout() {
  // Each thread counts in a range of its own: the top bits tell the threads apart, so that the
  // count needs no synchronisation.
  constexpr int kThreadShift = 40;
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t next = 0;
  if ((next & ((uint64_t{1} << kThreadShift) - 1)) == 0) {
    next = (threads.fetch_add(1, std::memory_order_relaxed) + 1) << kThreadShift;
  }
  return next++;
}

APMPPropertyMap::~APMPPropertyMap() { clear(); }

APMPValueRef APMPPropertyMap::valueForName(const std::u16string& name) const {
  const ptrdiff_t position = positionOf(name);
  return position < 0 ? APMPUndefined() : entries_[static_cast<size_t>(position)].second;
}

void APMPPropertyMap::setValue(APMPValueRef value, const std::u16string& name) {
  if (!writable(name)) return;
  if (!value) value = APMPUndefined();
  const ptrdiff_t position = positionOf(name);
  if (position >= 0) {
    APMPValueRef& slot = entries_[static_cast<size_t>(position)].second;
    APMPValueRef old = std::move(slot);
    slot = std::move(value);
    APMPReleaseValue(std::move(old));
    return;
  }
  // A new name is copied into its entry: a long one is charged as the copy it is (its search
  // above was charged by positionOf()).
  if (!APMPChargeTextCopy(name.size(), nullptr)) return;
  // A long name is copied a piece at a time (for the entry, and for the index when there is one),
  // both before the map changes: stopped at the event's stop point, the map stays as it was and
  // the count is at the limit.
  std::optional<std::u16string> entryName = APMPCopyText(name, nullptr);
  if (!entryName) return;
  std::optional<std::u16string> indexName;
  if (entries_.size() >= kIndexedFrom) {
    indexName = APMPCopyText(name, nullptr);
    if (!indexName) return;
  }
  entries_.emplace_back(std::move(*entryName), std::move(value));
  layout_ = NewLayout();
  shape_ = 0;
  if (entries_.size() == kIndexedFrom) {
    reindex();
  } else if (entries_.size() > kIndexedFrom) {
    index_->emplace(std::move(*indexName), entries_.size() - 1);
  }
  nameBytes_ += APMPTextBufferBytes(entries_.back().first);
  account();
}

bool APMPPropertyMap::assignIfPresent(APMPValueRef&& value, const std::u16string& name,
                                      bool write) {
  const ptrdiff_t position = positionOf(name);
  if (position < 0) return false;
  if (write && writable(name)) {
    APMPValueRef& slot = entries_[static_cast<size_t>(position)].second;
    APMPValueRef old = std::move(slot);
    slot = value ? std::move(value) : APMPUndefined();
    APMPReleaseValue(std::move(old));
  }
  return true;
}

void APMPPropertyMap::setValues(const std::vector<std::u16string>& names,
                                const APMPValueRef* const* values, size_t count, uint64_t shape) {
  auto valueAt = [&](size_t i) -> const APMPValueRef& {
    return i < count && *values[i] ? *values[i] : APMPUndefined();
  };
  // A fresh writable map (a call's scope) takes distinct names in one pass, as setValue() would.
  bool fresh =
      entries_.empty() && !immutable_ && !immutableProperties_ && names.size() < kIndexedFrom;
  for (size_t i = 1; fresh && i < names.size(); ++i) {
    for (size_t j = 0; j < i && fresh; ++j) fresh = names[i] != names[j];
  }
  if (!fresh) {
    if (entries_.empty() && !immutable_ && !immutableProperties_) {
      setManyValues(names, valueAt);
      return;
    }
    for (size_t i = 0; i < names.size(); ++i) setValue(valueAt(i), names[i]);
    return;
  }
  entries_.reserve(names.size());
  layout_ = NewLayout();
  shape_ = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    entries_.emplace_back(names[i], valueAt(i));
    nameBytes_ += APMPTextBufferBytes(entries_.back().first);
  }
  shape_ = shape;
  account();
}

template <typename ValueAt>
void APMPPropertyMap::setManyValues(const std::vector<std::u16string>& names,
                                    const ValueAt& valueAt) {
  // As setValue() of each name in turn (a repeated name keeps its first place and takes the last
  // value; the same charges), with the list and the index made at their final size and the map
  // accounted once.
  entries_.reserve(names.size());
  if (names.size() >= kIndexedFrom) {
    index_ = std::make_unique<Index>();
    index_->reserve(names.size());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    // Its search.
    if (name.size() >= kFreeNameUnits && !APMPChargeTextCopy(name.size(), nullptr)) break;
    ptrdiff_t position = -1;
    if (index_) {
      auto [it, added] = index_->try_emplace(name, entries_.size());
      if (!added) position = static_cast<ptrdiff_t>(it->second);
    } else {
      for (size_t j = 0; j < entries_.size() && position < 0; ++j) {
        if (entries_[j].first == name) position = static_cast<ptrdiff_t>(j);
      }
    }
    if (position >= 0) {
      APMPValueRef& slot = entries_[static_cast<size_t>(position)].second;
      APMPValueRef old = std::move(slot);
      slot = valueAt(i);
      APMPReleaseValue(std::move(old));
      continue;
    }
    std::optional<std::u16string> entryName;
    if (APMPChargeTextCopy(name.size(), nullptr)) entryName = APMPCopyText(name, nullptr);
    if (!entryName) {
      if (index_) index_->erase(name);  // Not made: its index entry would point past the end.
      break;
    }
    entries_.emplace_back(std::move(*entryName), valueAt(i));
    nameBytes_ += APMPTextBufferBytes(entries_.back().first);
  }
  if (entries_.size() < kIndexedFrom) index_.reset();
  layout_ = NewLayout();
  shape_ = 0;
  account();
}

void APMPPropertyMap::setImmutableValue(APMPValueRef value, const std::u16string& name) {
  if (!writable(name)) return;
  // Hashed and copied into the set.
  if (!APMPChargeTextCopy(name.size(), nullptr)) return;
  setValue(std::move(value), name);
  if (!immutableProperties_) {
    immutableProperties_ = std::make_unique<NameSet>();
  }
  immutableProperties_->insert(name);
}

void APMPPropertyMap::removeValueForName(const std::u16string& name) {
  if (!writable(name)) return;
  const ptrdiff_t found = positionOf(name);
  if (found < 0) return;
  const size_t position = static_cast<size_t>(found);
  shrunk_ = true;
  layout_ = NewLayout();
  shape_ = 0;
  APMPValueRef old = std::move(entries_[position].second);
  nameBytes_ -= APMPTextBufferBytes(entries_[position].first);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  if (entries_.size() + 1 >= kIndexedFrom) {
    if (entries_.size() < kIndexedFrom) {
      index_.reset();
    } else {
      index_->erase(name);
      for (size_t i = position; i < entries_.size(); ++i) (*index_)[entries_[i].first] = i;
    }
  }
  account();
  APMPReleaseLater(std::move(old));
}

std::vector<std::u16string> APMPPropertyMap::allNames() const {
  std::vector<std::u16string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) {
    // The copies are within the evaluation that asked for the names (a for-in charges each name
    // as an element); long ones are bounded by the event's CPU time, checked before each.
    if (APMPCpuBudgetDue()) break;
    names.push_back(entry.first);
  }
  return names;
}

void APMPPropertyMap::reindex() {
  index_.reset();
  if (entries_.size() < kIndexedFrom) return;
  index_ = std::make_unique<Index>();
  index_->reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
}

void APMPPropertyMap::clear() {
  if (entries_.empty() && !immutableProperties_) return;  // Nothing held, nothing charged.
  shrunk_ = true;
  layout_ = NewLayout();
  shape_ = 0;
  Entries entries = std::move(entries_);
  entries_.clear();
  APMPReleaseNodesInParts(std::move(index_));
  immutableProperties_.reset();
  nameBytes_ = 0;
  account();
  APMPReleaseInParts(std::move(entries),
                     [](Entry&& entry) { APMPReleaseValue(std::move(entry.second)); });
}
