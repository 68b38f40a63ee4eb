/*
 * Turns completed store purchases into internal events, doing all its work on one serial queue.
 * Payment-queue batches are trimmed to purchased transactions that have a product identifier. They
 * are reported once any products missing from the product cache have been fetched. Each StoreKit 2
 * transaction is first merged into the receipt's purchase items, then reported. Both paths end in
 * reportTransactionWithProduct, which builds parameters from the product, the transaction fields
 * and allPurchaseItems_, picks the event name and passes it to logInternalEvent. allPurchaseItems_
 * is reloaded from the receipt at the start of each report and cleared after each payment-queue
 * batch.
 */
#include "analytics/attribution/purchases/in_app_purchase_transaction_reporter.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "analytics/attribution/purchases/purchase_parameters.h"
#include "analytics/attribution/purchases/receipt_parser.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_components.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/text.h"

namespace {

// Fills each empty member with the process-wide default and leaves injected ones untouched, so
// tests can replace any single dependency.
ZIVInAppPurchaseTransactionReporterEnvironment Complete(
    ZIVInAppPurchaseTransactionReporterEnvironment environment) {
  if (!environment.monitor) environment.monitor = ZIVMonitor::sharedMonitor();
  if (!environment.productCache)
    environment.productCache = ZIVInAppPurchaseProductCache::sharedInstance();
  // The default reader yields nullopt when APMAEU gives no path. Otherwise it returns whatever the
  // file read returns.
  if (!environment.receiptData) {
    environment.receiptData = []() -> std::optional<fnd::Data> {
      std::optional<std::string> path = APMAEU::appStoreRURL();
      if (!path) return std::nullopt;
      return fnd::ReadFileData(*path);
    };
  }
  if (!environment.isSandboxReceipt) environment.isSandboxReceipt = [] { return APMAEU::isASRS(); };
  if (!environment.receiptValidates) environment.receiptValidates = [] { return ZIVParseData(); };
  if (!environment.logInternalEvent) {
    environment.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
      // The facade queues the event behind earlier public calls; without one nothing is logged.
      (void)ZIVMeasurementInstalledComponents().facade->logInternalEvent(origin, name, parameters);
    };
  }
  return environment;
}

// True only when the key is present, its value is non-null, holds an int64 and equals 1. A string
// "1" or an int64 2 both give false.
bool IsOne(const ZIVEvent::Parameters& parameters, const char* key) {
  auto found = parameters.find(key);
  return found != parameters.end() && found->second && found->second->isInt64() &&
         found->second->int64Value() == 1;
}

}  // namespace

// environment_ is completed before queue_ exists, so every task on queue_ sees a full environment.
ZIVInAppPurchaseTransactionReporter::ZIVInAppPurchaseTransactionReporter(Environment environment)
    : environment_(Complete(std::move(environment))),
      queue_(dispatch::Queue::create("ZIVInAppPurchaseTransactionReporter")) {}

const std::shared_ptr<ZIVInAppPurchaseTransactionReporter>&
ZIVInAppPurchaseTransactionReporter::sharedInstance() {
  // The heap-allocated shared_ptr is never deleted, so the reference stays valid during process
  // teardown.
  static const auto* shared = new std::shared_ptr<ZIVInAppPurchaseTransactionReporter>(create());
  return *shared;
}

// Construction goes only through create, so every reporter is owned by a shared_ptr and
// shared_from_this works in the entry points.
std::shared_ptr<ZIVInAppPurchaseTransactionReporter> ZIVInAppPurchaseTransactionReporter::create(
    Environment environment) {
  return std::shared_ptr<ZIVInAppPurchaseTransactionReporter>(
      new ZIVInAppPurchaseTransactionReporter(std::move(environment)));
}

// Checks run in a fixed order, and each failure returns nullopt. A null transaction, a missing
// identifier, an empty identifier and an identifier of only zeroes and dashes are each logged
// under their own code. A transaction in any state other than purchased is rejected silently.
std::optional<std::string> ZIVInAppPurchaseTransactionReporter::transactionFingerprint(
    const SKPaymentTransactionPtr& transaction) {
  ZIVMonitor& monitor = *ZIVMonitor::sharedMonitor();
  if (!transaction) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (transaction->transactionState != SKPaymentTransactionState::kPurchased) return std::nullopt;
  // The transaction's error code, if any, goes into the log lines below; otherwise an empty value
  // is logged.
  const fnd::Value code =
      transaction->error ? fnd::Value::Int64(transaction->error->code()) : fnd::Value();
  if (!transaction->transactionIdentifier) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 21015,
                         "Transaction identifier is nil. Code", code);
    return std::nullopt;
  }
  const std::string& identifier = *transaction->transactionIdentifier;
  if (identifier.empty()) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 21016,
                         "Transaction identifier is empty. Code", code);
    return std::nullopt;
  }
  // Any character other than '0' or '-' passes: "0-00-0" is rejected, while "0-01" is hashed.
  if (identifier.find_first_not_of("0-") == std::string::npos) {
    monitor.logWithLevel(ZIVLogLevel::kSilentMonitoredError, 21017,
                         "Transaction identifier is only zeroes. Code", code);
    return std::nullopt;
  }
  return ziv_MD5String(identifier);
}

void ZIVInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  // kept preserves batch order. missing is a set, so several transactions for one uncached product
  // cause a single request for it.
  std::vector<SKPaymentTransactionPtr> kept;
  std::set<std::string> missing;
  for (const auto& transaction : transactions) {
    if (!transaction || transaction->transactionState != SKPaymentTransactionState::kPurchased) {
      continue;
    }
    const std::string identifier = transaction->payment.productIdentifier;
    if (identifier.empty()) continue;
    kept.push_back(transaction);
    if (!environment_.productCache->cachedProductForProductIdentifier(identifier)) {
      missing.insert(identifier);
    }
  }
  if (kept.empty()) return;
  // Tasks capture only a weak reference; if the reporter is gone by the time they run, they do
  // nothing.
  std::weak_ptr<ZIVInAppPurchaseTransactionReporter> weakSelf = shared_from_this();
  if (missing.empty()) {
    // Even with every product cached, the report is queued, so it runs on queue_ as
    // reportTransactionsFromArray requires.
    queue_->async([weakSelf, kept] {
      if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
    });
    return;
  }
  // Passing queue_ makes the cache deliver the answer on the reporter's queue.
  environment_.productCache->requestProductsWithProductIdentifiers(
      missing, queue_,
      [weakSelf, kept](const ZIVProductsDictionary& products, const std::set<std::string>&,
                       const std::optional<fnd::Error>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The whole batch is reported when there is no error or when at least some products came
        // back. A transaction whose product is still not cached yields no parameters and so no
        // event.
        if (!error || !products.empty()) {
          self->reportTransactionsFromArray(kept);
        } else {
          self->environment_.monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 21027,
                                                   "Cannot request product information. Error",
                                                   ZIVErrorContext(*error));
        }
      });
}

void ZIVInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  // Loaded once for the whole batch, so every transaction in it is matched against the same
  // receipt items.
  parsePurchasedItemsFromReceipt();
  for (const auto& transaction : transactions) {
    SKProductPtr product = environment_.productCache->cachedProductForProductIdentifier(
        transaction->payment.productIdentifier);
    const std::optional<std::string> originalID =
        transaction->originalTransaction ? transaction->originalTransaction->transactionIdentifier
                                         : std::nullopt;
    // verifyReceipt is true here, so the event name depends on receiptValidates. A negative
    // quantity is clamped to 0.
    reportTransactionWithProduct(
        product, static_cast<uint64_t>(std::max<int64_t>(0, transaction->payment.quantity)),
        transaction->transactionIdentifier, originalID, transaction->transactionDate, true,
        std::nullopt, ZIVStoreKitVersion1);
  }
  // Cleared so the next batch, or a StoreKit 2 report, rereads the receipt rather than reusing
  // these items.
  allPurchaseItems_.reset();
}

void ZIVInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  std::optional<fnd::Data> receipt = environment_.receiptData();
  // A missing or empty receipt leaves allPurchaseItems_ as it was, including items a StoreKit 2
  // report added earlier.
  if (!receipt || receipt->empty()) return;
  allPurchaseItems_ = ZIVParsePurchaseItems(*receipt);
  environment_.monitor->logWithLevel(ZIVLogLevel::kDebug, 21028,
                                     "Parsed purchase items from receipt");
}

std::optional<std::string> ZIVInAppPurchaseTransactionReporter::ia5StringFromDate(
    const std::optional<double>& date) {
  // NaN and infinite times are treated as absent, just like nullopt.
  if (!date || !std::isfinite(*date)) return std::nullopt;
  return ZIVIAPStringFromDate(*date);
}

void ZIVInAppPurchaseTransactionReporter::reportTransaction(const ZIVStoreKit2Transaction& t) {
  std::weak_ptr<ZIVInAppPurchaseTransactionReporter> weakSelf = shared_from_this();
  queue_->async([weakSelf, t] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->parsePurchasedItemsFromReceipt();
    bool known = false;
    // A transaction already present in the receipt is not added a second time.
    if (self->allPurchaseItems_) {
      for (const auto& item : *self->allPurchaseItems_) {
        if (item && item->transactionID == t.transactionID) known = true;
      }
    }
    // Only verified transactions that the receipt lacks are added, so the parameter builder can
    // see them alongside the receipt's own items.
    if (t.isVerified && !known) {
      auto item = std::make_shared<ZIVInAppPurchaseItem>();
      item->freeTrial = t.isFreeTrial;
      item->introductoryOffer = t.isIntroductoryOffer;
      item->subscriptionExpirationDateIA5String = ia5StringFromDate(t.subscriptionExpirationDate);
      item->originalPurchaseDateIA5String = ia5StringFromDate(t.originalPurchaseDate);
      item->purchaseDateIA5String = ia5StringFromDate(t.purchaseDate);
      item->cancellationDateIA5String = ia5StringFromDate(t.cancellationDate);
      item->productID = t.productID;
      item->originalTransactionID = t.originalTransactionID;
      item->transactionID = t.transactionID;
      if (t.webOrderLineItemID) {
        // The integer value of the text, as far as it reads; 0 leaves no number.
        const std::string& text = *t.webOrderLineItemID;
        uint64_t value = 0;
        for (char c : text) {
          if (c < '0' || c > '9') break;
          // Reading stops at the first non-digit: "55" gives 55 and "12a3" gives 12. Once another
          // digit could overflow, the value saturates at UINT64_MAX.
          value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX
                                                : value * 10 + static_cast<uint64_t>(c - '0');
        }
        item->webOrderLineItemID = value;
      }
      item->purchaseType = t.productType;
      // The new item goes in front, ahead of the receipt's items.
      std::vector<ZIVInAppPurchaseItemPtr> items{item};
      if (self->allPurchaseItems_) {
        items.insert(items.end(), self->allPurchaseItems_->begin(), self->allPurchaseItems_->end());
      }
      self->allPurchaseItems_ = std::move(items);
    }
    // Whole seconds, as the receipt writes them.
    const std::optional<double> transactionDate =
        ZIVIAPDateFromString(ia5StringFromDate(t.purchaseDate));
    // A verified transaction is reported with verifyReceipt false, so receiptValidates is not
    // consulted; an unverified one goes through the receipt check.
    auto continuation = [weakSelf, t, transactionDate](const SKProductPtr& product) {
      if (auto self = weakSelf.lock()) {
        self->reportTransactionWithProduct(
            product, static_cast<uint64_t>(std::max<int64_t>(0, t.paymentQuantity)),
            t.transactionID, t.originalTransactionID, transactionDate, !t.isVerified, t.environment,
            ZIVStoreKitVersion2);
      }
    };
    // A cached product is reported immediately, still on queue_.
    if (SKProductPtr product =
            self->environment_.productCache->cachedProductForProductIdentifier(t.productID)) {
      continuation(product);
      return;
    }
    self->environment_.productCache->requestProductsWithProductIdentifiers(
        {t.productID}, self->queue_,
        [weakSelf, continuation](const ZIVProductsDictionary& products,
                                 const std::set<std::string>&,
                                 const std::optional<fnd::Error>& error) {
          auto self = weakSelf.lock();
          if (!self) return;
          // Only one identifier was requested, so the first product returned is the one needed.
          if (!products.empty()) {
            continuation(products.begin()->second);
            return;
          }
          // Any empty answer is logged, with the error context if there is one or an empty value
          // otherwise, and no event is sent.
          self->environment_.monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 21027,
                                                   "Cannot request product information. Error",
                                                   error ? ZIVErrorContext(*error) : fnd::Value());
        });
  });
}

void ZIVInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const SKProductPtr& product, uint64_t quantity, const std::optional<std::string>& transactionID,
    const std::optional<std::string>& originalTransactionID,
    const std::optional<double>& transactionDate, bool verifyReceipt,
    const std::optional<std::string>& environment, const std::string& storeKitVersion) {
  std::optional<ZIVEvent::Parameters> built =
      ZIVInAppPurchaseEventParametersFromProductAndTransactionFields(
          product, quantity, transactionID, originalTransactionID, transactionDate,
          allPurchaseItems_);
  // No parameters means nothing to report; for example, a null product gives no event.
  if (!built || built->empty()) return;
  const std::string lowered = environment ? fnd::ToLower(*environment) : std::string();
  // Lower-casing makes "SandBox" match "sandbox". isSandboxReceipt is only asked when the
  // environment text does not already match.
  const bool sandbox =
      lowered == "sandbox" || lowered == "xcode" || environment_.isSandboxReceipt();
  ZIVEvent::Parameters parameters = *built;
  const bool invalid = IsOne(parameters, kZIVParameterInAppPurchaseInvalid);
  std::string name;
  auto one = ZIVValue::initWithInt64(1);
  // With verifyReceipt, a valid purchase needs both a validating receipt and no invalid flag.
  // Otherwise a verified transaction is trusted unless it is flagged invalid. Every unconfirmed
  // event drops the invalid flag and carries "sandbox" when it applies. Only verified-and-valid
  // events get "validated".
  if (verifyReceipt) {
    if (environment_.receiptValidates() && !invalid) {
      name = kZIVEventInAppPurchase;
    } else {
      if (sandbox) parameters["sandbox"] = one;
      parameters.erase(kZIVParameterInAppPurchaseInvalid);
      name = kZIVEventInAppPurchaseUnconfirmed;
    }
  } else if (!invalid) {
    parameters["validated"] = one;
    if (sandbox) parameters["sandbox"] = one;
    name = kZIVEventInAppPurchase;
  } else {
    if (sandbox) parameters["sandbox"] = one;
    parameters.erase(kZIVParameterInAppPurchaseInvalid);
    name = kZIVEventInAppPurchaseUnconfirmed;
  }
  // The renewal and conversion flags override the name chosen above, and conversion is checked
  // last. So a parameter set carrying both flags goes out as a conversion, and both flags are
  // removed.
  if (IsOne(parameters, kZIVParameterIsSubscriptionRenewal)) {
    parameters.erase(kZIVParameterIsSubscriptionRenewal);
    name = kZIVEventSubscriptionRenew;
  }
  if (IsOne(parameters, kZIVParameterIsSubscriptionConversion)) {
    parameters.erase(kZIVParameterIsSubscriptionConversion);
    name = kZIVEventSubscriptionConvert;
  }
  parameters[kZIVParameterStoreKitVersion] = ZIVValue::initWithString(storeKitVersion);
  environment_.logInternalEvent("auto", name, ZIVParametersAsDictionary(parameters));
}

void ZIVInAppPurchaseTransactionReporter::flush() {
  // queue_ is serial, so this returns once every earlier task has run. Tasks queued later by
  // product-request callbacks are not waited for.
  queue_->sync([] {});
}

std::optional<std::vector<ZIVInAppPurchaseItemPtr>>
ZIVInAppPurchaseTransactionReporter::allPurchaseItems() {
  std::optional<std::vector<ZIVInAppPurchaseItemPtr>> copy;
  // The copy is taken on queue_, so it never overlaps a report that is replacing or extending the
  // items.
  queue_->sync([&] { copy = allPurchaseItems_; });
  return copy;
}
