// Shared references to the script runtime's objects: its values, scopes and collector roots, and
// what the release queue holds. A runtime's objects are used by one thread at a time (the engine
// hands a runtime from one thread to another only through its queues), so their reference counts
// are plain integers: std::shared_ptr counts with locked instructions as soon as the process has
// a second thread, which the engine always has (its worker queue, the CPU watcher), and a call of
// a script function copies and drops several references. The objects that every thread shares
// (undefined, null, the booleans, the small numbers, break, continue, the array hole) count no
// references at all (APMPMakeImmortal() in runtime_value.h), so no thread writes to them.
//
// These are libstdc++'s shared pointers with the single-threaded lock policy: the same
// operations as std::shared_ptr (std::static_pointer_cast, std::dynamic_pointer_cast, comparisons
// and hashing included); the two kinds do not convert into each other.
#pragma once

#include <memory>
#include <utility>

template <typename T>
using APMPRef = std::__shared_ptr<T, __gnu_cxx::_S_single>;
template <typename T>
using APMPWeakRef = std::__weak_ptr<T, __gnu_cxx::_S_single>;
// The base that gives an object made by APMPMakeRef() its shared_from_this().
template <typename T>
using APMPSharedFromThis = std::__enable_shared_from_this<T, __gnu_cxx::_S_single>;

// std::make_shared and std::allocate_shared for APMPRef.
template <typename T, typename... Args>
APMPRef<T> APMPMakeRef(Args&&... args) {
  return std::__make_shared<T, __gnu_cxx::_S_single>(std::forward<Args>(args)...);
}
template <typename T, typename Allocator, typename... Args>
APMPRef<T> APMPAllocateRef(const Allocator& allocator, Args&&... args) {
  return std::__allocate_shared<T, __gnu_cxx::_S_single>(allocator, std::forward<Args>(args)...);
}
