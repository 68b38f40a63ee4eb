// Compiled alone by the tests of the thread-safety build (platform/dispatch/CMakeLists.txt), not
// part of any library: without a define it locks soundly and must compile; with one of the
// BREACH_ defines it breaks one rule and must fail to compile with the analysis's message.
#include "platform/dispatch/annotated_mutex.h"

class Counter {
 public:
  void add(int n) {
    dispatch::MutexLock lock(mu_);
    addLocked(n);
  }
  int value() {
#if defined(BREACH_READ)
    return value_;  // Read without the mutex.
#else
    dispatch::MutexLock lock(mu_);
    return value_;
#endif
  }
  void reset() {
#if defined(BREACH_CALL)
    addLocked(-value());  // Called without the mutex the method requires.
#else
    dispatch::MutexLock lock(mu_);
    value_ = 0;
#endif
  }
  bool tryAdd(int n) {
    if (!mu_.try_lock()) return false;
    addLocked(n);
#if !defined(BREACH_UNLOCK)
    mu_.unlock();  // Without it the function returns holding the mutex.
#endif
    return true;
  }

 private:
  void addLocked(int n) REQUIRES(mu_) { value_ += n; }

  dispatch::Mutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter counter;
  counter.add(2);
  counter.reset();
  return counter.tryAdd(1) && counter.value() == 1 ? 0 : 1;
}
