#include "analytics/foundation/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "platform/foundation/flush_at_exit.h"

ZIVScheduler::ZIVScheduler(std::string workerQueueLabel, std::shared_ptr<ZIVMonitor> monitor,
                           std::shared_ptr<dispatch::Clock> clock)
    : monitor_(monitor ? std::move(monitor) : ZIVMonitor::sharedMonitor()),
      workerQueue_(dispatch::Queue::create(std::move(workerQueueLabel), dispatch::Qos::kUtility,
                                           std::move(clock))),
      pendingBlocks_(std::make_shared<std::atomic<size_t>>(0)) {
  // When the process ends on purpose, the blocks already handed to the worker (events on their
  // way to the database among them) finish first.
  std::weak_ptr<dispatch::Queue> weakQueue = workerQueue_;
  fnd::DrainAtExit(
      workerQueue_, workerQueue_->label(),
      [weakQueue, pending = pendingBlocks_](fnd::DrainDeadline deadline) -> size_t {
        auto queue = weakQueue.lock();
        if (!queue) return 0;
        const double seconds =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (queue->waitUntilSubmittedBlocksFinish(seconds)) return 0;
        // Blocks whose callers count their items are reported by those callers.
        return pending->load();
      });
}

namespace {

// Runs the block, catching and logging what it throws. Returns true when it returned normally.
bool RunGuarded(ZIVMonitor& monitor, const std::string& blockID, const ZIVScheduler::Block& block,
                bool synchronous) {
  try {
    block();
    return true;
  } catch (...) {
    if (synchronous) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 30003,
                           "Exception on worker queue when processing sync block. Block ID=" +
                               blockID + ". Exception",
                           ZIVCurrentExceptionContext());
    } else {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 30000,
                           "Exception on worker queue. Block ID=" + blockID + ". Exception",
                           ZIVCurrentExceptionContext());
    }
    return false;
  }
}

}  // namespace

void ZIVScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, Block block,
                                                bool countedByCaller) {
  if (!block) {
    monitor_->logWithLevel(
        ZIVLogLevel::kMonitoredError, 30005,
        "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  // The block owns what it needs: it may run after the scheduler is gone.
  const size_t counted = countedByCaller ? 0 : 1;
  pendingBlocks_->fetch_add(counted);
  workerQueue_->async(
      [monitor = monitor_, pending = pendingBlocks_, counted, blockID, block = std::move(block)] {
        RunGuarded(*monitor, blockID, block, false);
        pending->fetch_sub(counted);
      });
}

void ZIVScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID,
                                                    const Block& block) {
  if (!block) {
    monitor_->logWithLevel(
        ZIVLogLevel::kMonitoredError, 30002,
        "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  bool completed = false;
  if (workerQueue_->isCurrent()) {
    // Waiting for the queue from inside it would never end: run the block where we are.
    monitor_->logWithLevel(
        ZIVLogLevel::kMonitoredWarning, 30006,
        "Synchronous block dispatched from the worker queue itself; running it inline. Block ID=" +
            blockID);
    completed = RunGuarded(*monitor_, blockID, block, true);
  } else {
    workerQueue_->sync([&] { completed = RunGuarded(*monitor_, blockID, block, true); });
  }
  if (!completed) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredWarning, 30004,
                           "Synchronous task failed. Block ID=" + blockID);
  }
}

bool ZIVScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  if (!dispatch::isMainThread()) return true;
  ZIVMonitor::sharedMonitor()->logWithLevel(
      ZIVLogLevel::kMonitoredError, 30001,
      "Method " + (methodName.empty() ? std::string("<empty method name>") : methodName) +
          " should execute on background thread");
  return false;
}
