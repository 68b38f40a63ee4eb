// ZIVUnstoredCalls: the one count of what the analytics library has acknowledged to its callers
// and not yet stored: logged events and user property sets and removals (the user ID among them),
// from the moment the facade accepts them, through its queues and the engine's worker queue, to
// the events and properties that wait for a later write. The quit's report, the data-loss line
// (23318) of an ending process and the count a second signal writes all read this one count.
//
// Each holder counts a call while it holds it: the facade from its acceptance until it has handed
// the call to the engine, the engine from there until the call is stored, dropped by a rule, or
// in its waiting queue (which counts itself, as waiting()). A hand-over counts the call on the new
// side before the old side lets go, so a call is never uncounted on its way; the facade's
// hand-over to the engine (HandOver) moves it in one step, so that the count never holds it twice
// either. What a full waiting queue could not take is lost: counted here until the data-loss line
// has said it.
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
  void acceptAtFacade(int64_t n) {
    atFacade_.fetch_add(n);
    queued_.fetch_add(n);
  }
  void leaveFacade(int64_t n) {
    atFacade_.fetch_sub(n);
    queued_.fetch_sub(n);
  }
  // The engine's share: handed over, not yet stored, dropped or waiting. Inside a HandOver of this
  // count on the calling thread, the calls accepted are taken from the facade's share (up to what
  // it hands over) instead of being counted anew.
  void acceptAtEngine(int64_t n);
  void leaveEngine(int64_t n) {
    atEngine_.fetch_sub(n);
    queued_.fetch_sub(n);
  }

  // The facade handing `n` calls of its share to the engine, on the calling thread, for as long as
  // this lives (around the call into the engine): what the engine accepts meanwhile on this thread
  // moves from one share to the other in one step; what it has not taken when this ends leaves the
  // facade (the engine did not count it: dropped, or no engine).
  class HandOver {
   public:
    HandOver(ZIVUnstoredCalls& calls, int64_t n);
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

   private:
    friend class ZIVUnstoredCalls;
    ZIVUnstoredCalls& calls_;
    int64_t left_;           // Handed over and not yet taken by the engine.
    HandOver* const outer_;  // The hand-over this one runs inside, on the same thread.
  };
  // The engine's waiting queue: its length as it stands.
  void setWaiting(int64_t n) { waiting_.store(n); }
  // Lost calls not yet on a data-loss line.
  void setLost(int64_t n) { lost_.store(n); }

  int64_t atFacade() const { return atFacade_.load(); }
  int64_t atEngine() const { return atEngine_.load(); }
  int64_t waiting() const { return waiting_.load(); }
  int64_t lost() const { return lost_.load(); }
  // Everything acknowledged and not stored: in the queues, waiting, or lost and not yet said.
  int64_t total() const { return queued_.load() + waiting() + lost(); }

  // Registers, for as long as `self` lives, the data-loss line of what is left when the process
  // ends on purpose (after the drains, logged through `monitor`) and the count an immediate end
  // writes (a second signal). Each is said once.
  static void reportAtExit(const std::shared_ptr<ZIVUnstoredCalls>& self,
                           const std::shared_ptr<ZIVMonitor>& monitor);

 private:
  std::atomic<int64_t> atFacade_{0};
  std::atomic<int64_t> atEngine_{0};
  // The two shares together, moved by their own single steps (a hand-over leaves it as it is), so
  // that total() reads them in one load.
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> lost_{0};
  // Whether the count of the end has been said (on the data-loss line or by an immediate end).
  std::atomic<bool> reported_{false};
};
