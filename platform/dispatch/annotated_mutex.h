// A mutex the compiler checks. `dispatch::Mutex` is a std::mutex that clang's thread-safety
// analysis knows as a capability: a field marked GUARDED_BY(mu_) may be read or written only
// while mu_ is held, and a method marked REQUIRES(mu_) may be called only while it is held.
// `dispatch::MutexLock` holds the mutex for a scope. With -Wthread-safety (the CMake option
// QUELLMARK_THREAD_SAFETY) a breach is a compile error; with other compilers the macros are
// empty and the types are a plain std::mutex and lock guard.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <mutex>
#include <utility>

#if defined(__clang__)
#define QUELLMARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELLMARK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock, named `x` in the compiler's messages.
#define CAPABILITY(x) QUELLMARK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QUELLMARK_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) QUELLMARK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) QUELLMARK_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the lock(s) held.
#define REQUIRES(...) QUELLMARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the lock(s) held (it takes them itself).
#define EXCLUDES(...) QUELLMARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock(s) and returns holding them.
#define ACQUIRE(...) QUELLMARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that returns having given the lock(s) up.
#define RELEASE(...) QUELLMARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) QUELLMARK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks (at run time, or by contract) that the lock is held.
#define ASSERT_CAPABILITY(x) QUELLMARK_THREAD_ANNOTATION(assert_capability(x))
// A function returning a reference to the lock `x`.
#define RETURN_CAPABILITY(x) QUELLMARK_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis does not look into: used where the locking is sound but beyond what
// the analysis can follow. Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS QUELLMARK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dispatch {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex, where it cannot see the lock
  // taken (a callback run under a lock its caller took). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A value that one call installs and any thread reads, under a mutex of its own: the
// process-wide pieces that a layer is handed by the one above it. A read returns a copy; the
// value a set replaces is released after the lock.
template <typename T>
class Guarded {
 public:
  T get() const {
    MutexLock lock(mu_);
    return value_;
  }
  void set(T value) {
    {
      MutexLock lock(mu_);
      std::swap(value_, value);
    }
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_);
};

}  // namespace dispatch
