// ZIVEventPipeline: the way of one event from its entry to its row. The entry builds the event
// (default parameters, screen parameters) and hands it to the interceptor or to the pipeline; the
// pipeline drops what the safelist refuses, reports sessions of background events, drops duplicate
// subscriptions and rollout session starts, runs the server's event editing, asks audiences for
// further events, checks the blocklist and the daily caps, records lifetime value and finally has
// the raw event writer store the event, all in one transaction (a savepoint of the run's
// transaction for the events of one run, which commits once). An event whose write failed for a
// reason that may pass (the database locked past the store's wait, a full disk) is held; later
// events join it without a transaction of their own (not even their conditional user
// properties', which would wait for the same lock), and the held events are written again, in
// order, every retry interval and once more when the process ends on purpose (at most one attempt
// per retry interval, none that could outlast the end's deadline). While the engine's database has
// not opened yet for a reason that may pass, every event handled, and every user property set or
// removed, waits for it in call order under the same bounds, and the opening is tried again on the
// same timer. What is still waiting when the process ends is counted on the data-loss line
// (23318); a quit does not wait for what nothing can write any more (collection switched off while
// the database has not opened). A reset drops everything logged before it that still waits.
//
// Thread safety: logEventWithOrigin(), logEventsWithOrigin(), logEvent() and logInternalEvent()
// may be called from any thread and queue their work on the worker queue under the block
// identifiers they name; every other method runs on the worker queue (the "OnWorkerQueue" ones log
// 30001 on the main thread). The count of waiting events is also read by the drain and the flush at
// exit, from another thread.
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

  // ---- A database that has not opened yet. Worker queue.

  // The engine's database could not be opened for a reason that may pass. Until
  // storeOpenedOnWorkerQueue(), every event handled waits for it, oldest first, under the held
  // events' bounds; `openStore` is called every retry interval and once when the process ends, and
  // answers whether the database is open now. Calling again replaces `openStore`.
  void waitForStoreOnWorkerQueue(std::function<bool()> openStore);
  // The database is open: the events that waited for it go through the pipeline, and the user
  // properties that waited are written, in the order they came.
  void storeOpenedOnWorkerQueue();
  // A user property set or removed before the database opened: `write` (its set or its removal in
  // the database) runs when it opens, in order with the events that wait; past the maximum it is
  // counted lost (23317). `name` is the property's, for the log.
  void waitForStoreWithUserPropertyOnWorkerQueue(const std::string& name,
                                                 std::function<void()> write);
  // A reset: the events held and the events and user properties waiting for the database were
  // all logged before it and are dropped; the count of those lost earlier is logged (23318).
  void discardWaitingOnWorkerQueue();
  // Events held or waiting for the database, and user properties waiting for it, for tests and the
  // drain at exit.
  size_t waitingEventCount() const { return exit_->waiting.load(); }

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

  // Keeps an event whose write may work later (or counts it lost past the maximum).
  // `beforeConditionalProperties`: the event has not been through the conditional user
  // properties yet (writeEventOnWorkerQueue()); otherwise only its transaction is left.
  void holdEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event,
                              bool beforeConditionalProperties = false);
  // The conditional user properties of `event`, then its write and the writes of the events they
  // make. False, with nothing written, when the properties could not be processed for a reason
  // that may pass (the file locked past the store's wait, a full disk).
  bool processConditionalPropertiesAndWrite(const std::shared_ptr<ZIVEvent>& event);
  // Keeps an event that arrived before the database opened (or counts it lost past the maximum).
  void waitForStoreWithEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event);
  // Whether one more event or user property may wait; past the maximum it is counted lost and
  // logged (23317) under its formatted `name`.
  bool hasRoomForWaiting(const fnd::Value& name);
  // Whether nothing can write what waits for the database: collection is off, so the start-up is
  // not tried again, and nothing is held that a retry could write.
  bool nothingCanBeWrittenOnWorkerQueue() const;
  // Tries to open the database while it has not opened, then writes the held events in order, up
  // to the first one that still fails for a reason that may pass.
  void retryHeldEventsOnWorkerQueue();
  // Once nothing is held or waiting, logs the events lost meanwhile (23318) and clears the count.
  void reportLostEventsOnceNoneWait();
  void scheduleHeldEventsRetry();
  // Registers (once) the drain and the flush at exit that care for the waiting events.
  void registerAtExitOnWorkerQueue();
  void updateWaitingCount();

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
    std::vector<std::shared_ptr<ZIVEvent>> stored;  // In the order they were stored.
  };
  std::optional<Run> run_;
  // While a run's block is on: the events the listeners hear of when it ends.
  std::optional<std::vector<std::shared_ptr<ZIVEvent>>> pendingNotifications_;
  struct HeldEvent {
    std::shared_ptr<ZIVEvent> event;
    bool beforeConditionalProperties = false;
  };
  std::deque<HeldEvent> heldEvents_;  // Oldest first.
  // While retryHeldEventsOnWorkerQueue() runs: the entries it has not written yet.
  size_t retryingCount_ = 0;
  bool retrying_ = false;
  // What came before the database opened, in order: an event not yet through the pipeline, or a
  // user property's write.
  struct WaitingForStore {
    std::shared_ptr<ZIVEvent> event;
    std::function<void()> userProperty;  // Set when `event` is null.
  };
  std::deque<WaitingForStore> waitingForStore_;  // Oldest first.
  // Set while the database has not opened for a reason that may pass.
  std::function<bool()> openStore_;
  int64_t lostHeldEvents_ = 0;
  bool heldRetryScheduled_ = false;
  bool atExitRegistered_ = false;

  // What the drain and the flush at exit share with the worker queue; atomics, since they run on
  // other threads.
  struct AtExit {
    // heldEvents_.size() + waitingForStore_.size().
    std::atomic<size_t> waiting{0};
    // Events logEventsWithOrigin() accepted whose block has not finished with them yet.
    std::atomic<size_t> queued{0};
    // lostHeldEvents_.
    std::atomic<int64_t> lost{0};
    // Set by the drain: from then on the drain alone makes the attempts.
    std::atomic<bool> ending{false};
    // steady_clock time of the drain's last attempt, in its ticks; 0 before the first.
    std::atomic<int64_t> lastAttempt{0};
    // Whether the data-loss line at exit was logged.
    std::atomic<bool> reported{false};
    // Whether nothing can write what waits (collection off before the database opened), as the
    // worker queue last answered the drain.
    std::atomic<bool> nothingCanBeWritten{false};
  };
  const std::shared_ptr<AtExit> exit_ = std::make_shared<AtExit>();
  // Registers the count an immediate end writes, at the first logEventsWithOrigin().
  std::once_flag immediateExitCountOnce_;
};
