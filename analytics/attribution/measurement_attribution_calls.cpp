// The engine's entries for attribution and purchase measurement: URLs opened while the app runs,
// user data for on-device conversion and the de-duplication of store purchases by fingerprint.
#include <utility>

#include "analytics/attribution/purchases/in_app_purchase_transaction_reporter.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/storage/database.h"
#include "platform/dispatch/queue.h"
#include "platform/storekit/storekit.h"

// Runs synchronously on the caller's thread, unlike setUserData, which schedules its work.
void ZIVMeasurement::handleNonFirstOpenEventURL(const std::string& url,
                                                double eventTimestampInSeconds,
                                                const std::optional<std::string>& referrerURL) {
  components().attribution->handleNonFirstOpenEventURL(url, eventTimestampInSeconds, referrerURL);
}

void ZIVMeasurement::setUserData(const fnd::Dictionary& userData) {
  // The block captures this as a raw pointer and a copy of userData, so the measurement must
  // outlive the scheduled block.
  context().schedule("ZIVMeasurement:3457", [this, userData] {
    components().attribution->setUserDataOnWorkerQueue(userData);
  });
}

// On the worker queue, keeps purchased transactions, dropping null ones and any other state, and
// records each fingerprint so a repeat is dropped. For example, one restored, one already-seen and
// one new purchase give a single kept transaction.
void ZIVMeasurement::filterPurchaseTransactions(PurchaseCandidates transactions,
                                                std::function<void(PurchaseCandidates)> callback) {
  context().schedule("ZIVMeasurement:3935", [this, transactions = std::move(transactions),
                                             callback = std::move(callback)] {
    ZIVMeasurement& self = *this;
    std::shared_ptr<ZIVDatabase> database = self.database();
    PurchaseCandidates kept;
    for (const auto& transaction : transactions) {
      if (!transaction || transaction->transactionState != SKPaymentTransactionState::kPurchased) {
        continue;
      }
      const std::string& productID = transaction->payment.productIdentifier;
      // A transaction without a fingerprint turns into an empty string, which skips the duplicate
      // check below.
      const std::string fingerprint =
          ZIVInAppPurchaseTransactionReporter::transactionFingerprint(transaction).value_or("");
      if (fingerprint.empty()) {
        self.log()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 23139,
                                 "Purchase has nil or empty fingerprint. Purchase will not be "
                                 "checked for duplicates. Product ID",
                                 fnd::Value(productID));
        kept.push_back(transaction);
        continue;
      }
      fnd::Error error;
      // The insert reports true for a new fingerprint, false for one already stored and nullopt on
      // failure; a closed database is treated as a failure.
      std::optional<bool> isNew =
          database ? database->insertIfNotDuplicatePurchaseFingerprint(fingerprint, &error)
                   : std::nullopt;
      if (!isNew) {
        // Without an open database the fingerprint cannot be checked either: the purchase is
        // reported rather than lost.
        self.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23140,
                                 "Failed to save purchase fingerprint. Purchase will not be "
                                 "checked for duplicates. Product ID, error",
                                 fnd::Value(productID), fnd::Value(error.description()));
        kept.push_back(transaction);
      } else if (*isNew) {
        kept.push_back(transaction);
      } else {
        // Only this branch drops a transaction; every failure path keeps it.
        self.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23141,
                                 "Purchase is a duplicate and will not be reported. Product ID",
                                 fnd::Value(productID));
      }
    }
    // Without a callback the fingerprints are still stored; only the result is discarded.
    if (!callback) return;
    // The callback runs asynchronously on the global queue, not the worker queue, and receives the
    // kept list by move.
    dispatch::Queue::global()->async(
        [callback, kept = std::move(kept)]() mutable { callback(std::move(kept)); });
  });
}
