// ZIVUnstoredCalls: the one count of what the analytics library has acknowledged to its callers
// and not yet stored: logged events and user property sets and removals (the user ID among them),
// from the moment the facade accepts them, through its queues and the engine's worker queue, to
// the events and properties that wait for a later write. The quit's report, the data-loss line
// (23318) of an ending process and the count a second signal writes all read this one count.
//
// Each holder counts a call while it holds it: the facade from its acceptance until it has handed
// the call to the engine, the engine from there until the call is stored, dropped by a rule, or
// in its waiting queue (which counts itself, as waiting()). A hand-over counts the call on the new
// side before the old side lets go, so a call is never uncounted on its way. What a full waiting
// queue could not take is lost: counted here until the data-loss line has said it.
//
// Thread safety: every method may be called from any thread; the counts are atomics, so that the
// count at an immediate end may read them while any other thread holds any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class ZIVMonitor;

class ZIVUnstoredCalls {
 public:
  // The data-loss line of calls that could not be kept.
  static constexpr int64_t kDataLossCode = 23318;
  static constexpr const char* kDataLossMessage =
      "Data loss. Events lost while writes failed. Count";

  // The facade's share: accepted, not yet handed to the engine.
  void acceptAtFacade(int64_t n) { atFacade_.fetch_add(n); }
  void leaveFacade(int64_t n) { atFacade_.fetch_sub(n); }
  // The engine's share: handed over, not yet stored, dropped or waiting.
  void acceptAtEngine(int64_t n) { atEngine_.fetch_add(n); }
  void leaveEngine(int64_t n) { atEngine_.fetch_sub(n); }
  // The engine's waiting queue: its length as it stands.
  void setWaiting(int64_t n) { waiting_.store(n); }
  // Lost calls not yet on a data-loss line.
  void setLost(int64_t n) { lost_.store(n); }

  int64_t atFacade() const { return atFacade_.load(); }
  int64_t atEngine() const { return atEngine_.load(); }
  int64_t waiting() const { return waiting_.load(); }
  int64_t lost() const { return lost_.load(); }
  // Everything acknowledged and not stored: in the queues, waiting, or lost and not yet said.
  int64_t total() const { return atFacade() + atEngine() + waiting() + lost(); }

  // Registers, for as long as `self` lives, the data-loss line of what is left when the process
  // ends on purpose (after the drains, logged through `monitor`) and the count an immediate end
  // writes (a second signal). Each is said once.
  static void reportAtExit(const std::shared_ptr<ZIVUnstoredCalls>& self,
                           const std::shared_ptr<ZIVMonitor>& monitor);

 private:
  std::atomic<int64_t> atFacade_{0};
  std::atomic<int64_t> atEngine_{0};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> lost_{0};
  // Whether the count of the end has been said (on the data-loss line or by an immediate end).
  std::atomic<bool> reported_{false};
};
