// ZIVEventPipeline: the way of one event from its entry to its row. The entry builds the event
// (default parameters, screen parameters) and hands it to the interceptor or to the pipeline; the
// pipeline drops what the safelist refuses, reports sessions of background events, drops duplicate
// subscriptions and rollout session starts, runs the server's event editing, asks audiences for
// further events, checks the blocklist and the daily caps, records lifetime value and finally has
// the raw event writer store the event, all in one transaction (a savepoint of the run's
// transaction for the events of one run, which commits once).
//
// Waiting is one thing. A call that cannot be applied now waits in one queue, in call order: an
// event (before the pipeline while the database has not opened, or before its conditional user
// properties or its transaction once a write failed for a reason that may pass: the database
// locked past the store's wait, a full disk), or a user property's set or removal (the user ID
// among them) that met an unopened, busy or locked database. While anything waits, what comes
// next waits behind it, without a write of its own. Each event carries the consent state it was
// logged under (ZIVLoggingState) and is written under it. The queue is written again, in order,
// every retry interval (the unopened database tried first) and when the process ends on purpose
// (at most one attempt per retry interval, none that could outlast the end's deadline). At most
// ZIVMeasurementHeldEventsMaxCount calls wait; further ones are counted lost (23317). A reset drops
// everything logged before it that still waits.
//
// Every call acknowledged and not stored is in one count (ZIVUnstoredCalls), shared with the
// facade: the calls on their way through the worker queue, the waiting queue and the lost ones.
// The quit's report, its data-loss line (23318) and the count of a second signal read it. A quit
// does not wait for what nothing can write any more (collection switched off while the database
// has not opened).
//
// Thread safety: logEventWithOrigin(), logEventsWithOrigin(), logEvent() and logInternalEvent()
// may be called from any thread and queue their work on the worker queue under the block
// identifiers they name; every other method runs on the worker queue (the "OnWorkerQueue" ones log
// 30001 on the main thread), except countCallsIn(), which the engine calls once while it is made.
// The counts are also read by the drains and the flushes at exit, from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/engine/core/incoming_event.h"
#include "analytics/engine/core/logging_state.h"
#include "analytics/foundation/unstored_calls.h"
#include "platform/foundation/value.h"

class APMPEventEditing;
class ZIVDailyCounts;
class ZIVDatabase;
class ZIVDefaultEventParameters;
class ZIVEvent;
class ZIVMeasurementContext;
class ZIVRawEventWriter;
class ZIVSqliteStore;
class ZIVStartupEvents;
class ZIVUploadScheduling;

class ZIVEventPipeline {
 public:
  // The parts it hands work to; all belong to the same engine.
  struct Parts {
    ZIVDefaultEventParameters& defaults;
    ZIVRawEventWriter& rawEvents;
    ZIVStartupEvents& startupEvents;
    ZIVUploadScheduling& uploads;
  };

  ZIVEventPipeline(ZIVMeasurementContext& context, const std::vector<std::string>& safelistedEvents,
                   Parts parts);
  ZIVEventPipeline(const ZIVEventPipeline&) = delete;
  ZIVEventPipeline& operator=(const ZIVEventPipeline&) = delete;

  // ---- Entry.

  // Any thread: queues logEventOnWorkerQueueWithOrigin() ("ZIVMeasurement:2536").
  void logEventWithOrigin(ZIVIncomingEvent event);
  // Any thread: queues one block ("ZIVMeasurement:2536") that runs
  // logEventOnWorkerQueueWithOrigin() for each event in order (one that throws is logged with
  // 30000 and the next goes on), then `handled`. Nothing runs when the engine is gone first.
  // While the block of the previous call still waits on the worker queue with nothing queued
  // behind it, the events join that block's run instead (up to kMaxEventsPerRun events), and
  // `handled` runs after the earlier calls' ones: no other block is overtaken.
  void logEventsWithOrigin(std::vector<ZIVIncomingEvent> events, std::function<void()> handled);
  void logEventOnWorkerQueueWithOrigin(const ZIVIncomingEvent& event);
  void logEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event, bool notifyEventListeners);
  // Any thread: queues handleEventOnWorkerQueue() ("ZIVMeasurement:2642"); null logs 23048.
  void logEvent(const std::shared_ptr<ZIVEvent>& event);
  // Any thread: an internal event through the facade, or through logEventWithOrigin() at the
  // current time without one.
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const fnd::Dictionary& parameters);

  // ---- Pipeline. Worker queue.

  void handleInternalEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  void handleEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  void writeEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  const std::set<std::string>& safelistedEvents() const { return safelistedEvents_; }

  // ---- Waiting. Worker queue.

  // The engine's database could not be opened for a reason that may pass. Until
  // storeOpenedOnWorkerQueue(), every event handled waits for it, oldest first; `openStore` is
  // called every retry interval and once when the process ends, and answers whether the database
  // is open now. Calling again replaces `openStore`.
  void waitForStoreOnWorkerQueue(std::function<bool()> openStore);
  // The database is open: what waited for it is written, in the order it came, up to the first
  // call that still cannot be applied.
  void storeOpenedOnWorkerQueue();
  // A user property's set or removal: `write` (false when it failed, logged unless the failure
  // may pass) runs now, or, while the database has not opened, or when it fails for a reason that
  // may pass, or (`inCallOrder`: a caller's request) while anything waits, it waits in call order
  // with the events (past the maximum it is counted lost, 23317). `name` is the property's, for
  // the log.
  void applyUserPropertyOnWorkerQueue(const std::string& name, std::function<bool()> write,
                                      bool inCallOrder);
  // A reset: everything waiting was logged before it and is dropped; the count of what was lost
  // earlier is logged (23318).
  void discardWaitingOnWorkerQueue();
  // The events (not the user property calls) waiting now, for the count of a wipe-out.
  size_t waitingEventsOnWorkerQueue() const;
  // Events and user property calls waiting, for tests and the drain at exit.
  size_t waitingEventCount() const { return static_cast<size_t>(unstored_->waiting()); }

  // ---- The count of unstored calls.

  // Called once while the engine is made, before any of its work: counts in `calls` (the
  // facade's, which reports it at exit), or, when null, in a count of the pipeline's own that it
  // reports itself. Registers the drains that let the calls on their way and the waiting ones
  // finish when the process ends on purpose.
  void countCallsIn(std::shared_ptr<ZIVUnstoredCalls> calls);
  ZIVUnstoredCalls& unstoredCalls() const { return *unstored_; }

  // What became of one attempt to store an event.
  enum class StoreOutcome { kStored, kDropped, kMayPass };

  // The most events one worker block of logEventsWithOrigin() takes when calls join it.
  static constexpr size_t kMaxEventsPerRun = 256;

 private:
  // The stages of handleEventOnWorkerQueue(), in the order they run.
  std::shared_ptr<ZIVEvent> eventAfterSafelistingEvent(const std::shared_ptr<ZIVEvent>& event);
  void processSessionFromEvent(const ZIVEvent& event);
  bool dedupeSubscriptionEvent(const ZIVEvent& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const ZIVEvent& event);
  std::shared_ptr<ZIVEvent> appExceptionEventWithZudiroruFeatureRollouts(
      const std::shared_ptr<ZIVEvent>& event);
  void writeSessionStartEventOnWorkerQueue(const ZIVEvent& event);
  // Runs the server's event editing on `event` and writes the result and the events it made;
  // false only when the editing reported an error (the event is then written as it was logged).
  // The result is the edited event as the event's constructor normalises it; a rename that cannot
  // be stored (a refused name, a new name past the limit on distinct names) keeps the logged name
  // with the edited parameters, never the logged ones.
  // A program that leaves the event unchanged and makes none is no failure: handleEvent() answers
  // false for it too, without an error.
  bool writeEditedEventOnWorkerQueue(APMPEventEditing& editing, std::shared_ptr<ZIVEvent> event);
  // Whether the write would refuse `event` for a public name that no stored event has while the
  // distinct public names are at maxEventNameCardinality.
  bool isOverEventNameCardinality(const ZIVEvent& event);

  // The event's transaction: daily counts, caps, lifetime value and the raw event row.
  StoreOutcome storeFilteredEventOnWorkerQueue(const std::shared_ptr<ZIVDatabase>& db,
                                               const std::shared_ptr<ZIVEvent>& event);
  bool updateLifetimeValueWithEvent(const ZIVEvent& event);
  bool shouldProcessEvent(const ZIVEvent& event, ZIVDailyCounts& dailyCounts, bool isPublicEvent);
  bool isRealtimeEvent(ZIVEvent& event, ZIVDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(ZIVEvent& event);

  // The run of logEventsWithOrigin(): its events are stored in one transaction of the store, each
  // in a savepoint of its own, and the run commits once. A run begins only while no event is held.
  void beginRun(const std::shared_ptr<ZIVDatabase>& db);
  // Commits the run. When the commit fails, or SQLite rolled the run back before, the events
  // stored in it are held in order (a failure that may pass) or written again one by one.
  void finishRun();
  // Ends the run at once when SQLite rolled its transaction back.
  void finishRunIfLost();
  // Listeners hear of an event after its run commits, in the order they would have.
  void notifyListeners(const std::shared_ptr<ZIVEvent>& event);

  // What a waiting entry still needs.
  enum class WaitingStep {
    kPipeline,               // An event not yet through the pipeline (the database not open).
    kConditionalProperties,  // An event before its conditional user properties and its write.
    kTransaction,            // An event before its transaction.
    kUserProperty,           // A user property's set or removal.
  };
  // Puts an event or a user property call at the end of the waiting queue, under `state` (the
  // current one when null). False, with the call counted lost (23317), past the maximum; the first
  // call to wait logs `code` (23316 for an event, 23319 for a user property) under `name`.
  bool enqueueWaitingOnWorkerQueue(WaitingStep step, const std::shared_ptr<ZIVEvent>& event,
                                   std::function<bool()> userProperty, const fnd::Value& name);
  // Keeps an event whose write may work later. `beforeConditionalProperties`: the event has not
  // been through the conditional user properties yet (writeEventOnWorkerQueue()); otherwise only
  // its transaction is left.
  void holdEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event,
                              bool beforeConditionalProperties = false);
  // The conditional user properties of `event`, then its write and the writes of the events they
  // make. False, with nothing written, when the properties could not be processed for a reason
  // that may pass (the file locked past the store's wait, a full disk).
  bool processConditionalPropertiesAndWrite(const std::shared_ptr<ZIVEvent>& event);
  // Keeps an event that arrived before the database opened, before the pipeline.
  void waitForStoreWithEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  // Runs `write` against the database: kMayPass when it failed for a reason that may pass.
  StoreOutcome writeToStoreOnWorkerQueue(const std::function<bool()>& write);
  // Whether one more call may wait; past the maximum it is counted lost and logged (23317) under
  // its formatted `name`.
  bool hasRoomForWaiting(const fnd::Value& name);
  // Whether nothing can write what waits for the database: collection is off, so the start-up is
  // not tried again, and no event waits for a write that a retry could make.
  bool nothingCanBeWrittenOnWorkerQueue() const;
  // Tries to open the database while it has not opened, then writes what waits, in order, up to
  // the first call that still cannot be applied.
  void retryHeldEventsOnWorkerQueue();
  void writeWaitingOnWorkerQueue();
  // Once nothing waits, logs the calls lost meanwhile (23318) and clears the count.
  void reportLostEventsOnceNoneWait();
  void scheduleHeldEventsRetry();
  // Registers the drains at exit that care for the calls on their way and the waiting ones.
  void registerAtExit();
  void updateWaitingCount();
  // The state the event in hand was logged under; set for the time of its handling.
  class StateScope;

  // Events handed over by logEventsWithOrigin() calls for one worker block, and the calls'
  // `handled` blocks in call order.
  struct QueuedRun {
    std::vector<ZIVIncomingEvent> events;
    std::vector<std::function<void()>> handled;
  };
  // The worker block of logEventsWithOrigin(): takes its run and handles it.
  void handleQueuedRun(const std::shared_ptr<QueuedRun>& queued);

  // Constant after construction.
  ZIVMeasurementContext& context_;
  const std::set<std::string> safelistedEvents_;
  const Parts parts_;

  std::mutex joinMu_;
  // The run whose block waits on the worker queue, while later calls may still join it; the
  // block clears it when it starts. Guarded by joinMu_.
  std::shared_ptr<QueuedRun> openRun_;
  // The worker queue's submission count right after openRun_'s block was put in line. Guarded by
  // joinMu_.
  uint64_t openRunSubmissions_ = 0;

  // Owned by the worker queue.
  struct Run {
    std::shared_ptr<ZIVDatabase> db;
    ZIVSqliteStore* store = nullptr;
    uint64_t storeSerial = 0;
    int64_t failuresThatMayPassAtStart = 0;
    // In the order they were stored, with the state each was logged under.
    std::vector<std::pair<std::shared_ptr<ZIVEvent>, std::shared_ptr<const ZIVLoggingState>>>
        stored;
  };
  std::optional<Run> run_;
  // While a run's block is on: the events the listeners hear of when it ends.
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> pendingNotifications_;
  // What waits, oldest first, and how many of its entries wait before the pipeline.
  struct Waiting {
    WaitingStep step = WaitingStep::kPipeline;
    std::shared_ptr<ZIVEvent> event;
    std::shared_ptr<const ZIVLoggingState> state;
    std::function<bool()> userProperty;  // For kUserProperty.
  };
  std::deque<Waiting> waiting_;
  size_t waitingBeforePipeline_ = 0;
  // While writeWaitingOnWorkerQueue() runs: the entries it has not written yet, and whether the
  // entry it is writing is still counted as its own (until it is stored, dropped or waits again).
  size_t retryingCount_ = 0;
  bool inHand_ = false;
  bool retrying_ = false;
  // The logging state of the event being handled (null outside one: the current state applies).
  std::shared_ptr<const ZIVLoggingState> handlingState_;
  // Set while the database has not opened for a reason that may pass.
  std::function<bool()> openStore_;
  int64_t lostHeldEvents_ = 0;
  bool heldRetryScheduled_ = false;

  // What the drains at exit share with the worker queue; atomics, since they run on other
  // threads.
  struct AtExit {
    // Set by the waiting calls' drain: from then on the drain alone makes the attempts.
    std::atomic<bool> ending{false};
    // Set by the drain of the calls on their way: each event then commits on its own, so that
    // what the worker finishes before the end is kept.
    std::atomic<bool> draining{false};
    // steady_clock time of the drain's last attempt, in its ticks; 0 before the first.
    std::atomic<int64_t> lastAttempt{0};
    // Whether nothing can write what waits (collection off before the database opened), as the
    // worker queue last answered the drain.
    std::atomic<bool> nothingCanBeWritten{false};
  };
  const std::shared_ptr<AtExit> exit_ = std::make_shared<AtExit>();
  // The one count of unstored calls; set before any work (countCallsIn()), constant after.
  std::shared_ptr<ZIVUnstoredCalls> unstored_ = std::make_shared<ZIVUnstoredCalls>();
};
