/*
 * Turns one store product request into a single completion on a queue the caller names, and keeps
 * a bounded cache of the products and invalid identifiers those requests return. A
 * ZIVProductsRequest stores its completion and queue, starts the store request as its delegate,
 * and on either callback posts work to that queue that runs the completion once and then clears
 * the request. The cache passes its own serial lockQueue_ as that queue, so merging into its two
 * collections happens there, and then forwards the answer to the caller's queue.
 */
#include "analytics/attribution/purchases/in_app_purchase_product_cache.h"

#include "analytics/foundation/errors.h"

// ---- ZIVProductsRequest

ZIVProductsRequest::ZIVProductsRequest(std::shared_ptr<SKProductsRequest> request)
    : productsRequest_(std::move(request)) {}

// An empty identifier set returns null without asking the store; the caller turns that into error
// 1.
std::shared_ptr<ZIVProductsRequest> ZIVProductsRequest::initWithProductIdentifiers(
    const std::set<std::string>& identifiers, std::shared_ptr<SKStoreSimulator> store) {
  if (identifiers.empty()) return nullptr;
  auto request = SKProductsRequest::initWithProductIdentifiers(identifiers, std::move(store));
  if (!request) return nullptr;
  return std::shared_ptr<ZIVProductsRequest>(new ZIVProductsRequest(std::move(request)));
}

void ZIVProductsRequest::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, std::shared_ptr<dispatch::Queue> queue,
    ZIVProductsCompletion completion, std::shared_ptr<SKStoreSimulator> store) {
  // Without a queue or a completion there is nowhere to answer, so no store request is made at
  // all.
  if (!queue || !completion) return;
  auto request = initWithProductIdentifiers(identifiers, std::move(store));
  if (!request) {
    // The error is posted rather than called directly, so the completion runs on `queue` and never
    // inside this call.
    queue->async(
        [completion] { completion({}, {}, ziv_errorWithCode(1, "Invalid product identifiers")); });
    return;
  }
  // The completion holds the request, which keeps it alive until it has answered.
  request->requestWithQueue(
      std::move(queue),
      [request, completion](
          const ZIVProductsDictionary& products, const std::set<std::string>& invalid,
          const std::optional<fnd::Error>& error) { completion(products, invalid, error); });
}

void ZIVProductsRequest::requestWithQueue(std::shared_ptr<dispatch::Queue> queue,
                                          ZIVProductsCompletion completion) {
  std::shared_ptr<SKProductsRequest> request;
  {
    dispatch::MutexLock lock(mu_);
    // The completion and queue are stored before start(), so a response that arrives at once
    // already finds them.
    completionHandler_ = std::move(completion);
    queue_ = std::move(queue);
    request = productsRequest_;
  }
  if (!request) return;
  // The delegate is weak; what keeps this object alive is the completion that captured it.
  request->setDelegate(weak_from_this());
  request->start();
}

void ZIVProductsRequest::clearInstance() {
  std::shared_ptr<SKProductsRequest> request;
  ZIVProductsCompletion completion;
  {
    dispatch::MutexLock lock(mu_);
    // Everything is swapped out under the lock and cancelled afterwards, so a second call finds
    // nulls and does nothing.
    request.swap(productsRequest_);
    completion.swap(completionHandler_);
    queue_.reset();
  }
  if (request) request->cancel();
  // `completion` (which may hold this object) is released here, outside the lock.
}

void ZIVProductsRequest::productsRequestDidReceiveResponse(SKProductsRequest& /*request*/,
                                                           const SKProductsResponse& response) {
  ZIVProductsDictionary products;
  for (const auto& product : response.products) {
    // Null products and products with an empty identifier are dropped; for a repeated identifier
    // the later product wins.
    if (product && !product->productIdentifier.empty()) {
      products[product->productIdentifier] = product;
    }
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(),
                                response.invalidProductIdentifiers.end());
  finish(std::move(products), std::move(invalid), std::nullopt);
}

void ZIVProductsRequest::requestDidFailWithError(SKProductsRequest& /*request*/,
                                                 const fnd::Error& error) {
  finish({}, {}, error);
}

void ZIVProductsRequest::finish(ZIVProductsDictionary products, std::set<std::string> invalid,
                                std::optional<fnd::Error> error) {
  std::shared_ptr<dispatch::Queue> queue;
  {
    dispatch::MutexLock lock(mu_);
    queue = queue_;
  }
  // A null queue means clearInstance already ran, so late callbacks are ignored.
  if (!queue) return;
  std::weak_ptr<ZIVProductsRequest> weakSelf = weak_from_this();
  queue->async([weakSelf, products = std::move(products), invalid = std::move(invalid),
                error = std::move(error)] {
    auto self = weakSelf.lock();
    if (!self) return;
    ZIVProductsCompletion completion;
    {
      dispatch::MutexLock lock(self->mu_);
      completion = self->completionHandler_;
    }
    // A missing completion means the request was already answered or cleared, which keeps the
    // completion to a single run.
    if (!completion) return;
    completion(products, invalid, error);
    // Clearing after the call releases the completion and, with it, the request it captured.
    self->clearInstance();
  });
}

// ---- ZIVInAppPurchaseProductCache

ZIVInAppPurchaseProductCache::ZIVInAppPurchaseProductCache(std::shared_ptr<SKStoreSimulator> store)
    : store_(std::move(store)),
      lockQueue_(dispatch::Queue::create("com.rivado.measurement.InAppPurchaseProductCache")) {}

const std::shared_ptr<ZIVInAppPurchaseProductCache>&
ZIVInAppPurchaseProductCache::sharedInstance() {
  // The pointer is allocated and never deleted, so the shared cache is never destroyed at exit.
  static const auto* shared = new std::shared_ptr<ZIVInAppPurchaseProductCache>(create());
  return *shared;
}

std::shared_ptr<ZIVInAppPurchaseProductCache> ZIVInAppPurchaseProductCache::create(
    std::shared_ptr<SKStoreSimulator> store) {
  return std::shared_ptr<ZIVInAppPurchaseProductCache>(
      new ZIVInAppPurchaseProductCache(std::move(store)));
}

SKProductPtr ZIVInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& identifier) {
  SKProductPtr product;
  // Reads go through sync on the serial lockQueue_, the only place the collections are touched.
  lockQueue_->sync([&] {
    auto found = validProducts_.find(identifier);
    if (found != validProducts_.end()) product = found->second;
  });
  return product;
}

size_t ZIVInAppPurchaseProductCache::validProductCount() {
  size_t count = 0;
  lockQueue_->sync([&] { count = validProducts_.size(); });
  return count;
}

size_t ZIVInAppPurchaseProductCache::invalidIdentifierCount() {
  size_t count = 0;
  lockQueue_->sync([&] { count = invalidProductIdentifiers_.size(); });
  return count;
}

void ZIVInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, std::shared_ptr<dispatch::Queue> queue,
    ZIVProductsCompletion completion) {
  if (!queue || !completion) return;
  std::weak_ptr<ZIVInAppPurchaseProductCache> weakSelf = shared_from_this();
  // lockQueue_ is the request's queue, so the merge below runs serially with every read.
  ZIVProductsRequest::requestProductsWithProductIdentifiers(
      identifiers, lockQueue_,
      [weakSelf, queue, completion](const ZIVProductsDictionary& products,
                                    const std::set<std::string>& invalid,
                                    const std::optional<fnd::Error>& error) {
        // If the cache is gone, the merge is skipped but the caller still gets its answer.
        if (auto self = weakSelf.lock()) {
          for (const auto& [identifier, product] : products)
            self->validProducts_[identifier] = product;
          // An identifier now called invalid leaves the valid products, and one now returned as a
          // product leaves the invalid set, so no identifier is in both.
          for (const auto& identifier : invalid) self->validProducts_.erase(identifier);
          self->invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
          for (const auto& entry : products) self->invalidProductIdentifiers_.erase(entry.first);
          // Example: 100 cached products plus one new invalid identifier make 101, so only this
          // response is kept; exactly 100 keeps everything. A failed request brings empty
          // collections and changes nothing.
          if (self->validProducts_.size() + self->invalidProductIdentifiers_.size() >
              kZIVProductCacheMaxEntries) {
            self->validProducts_ = products;
            self->invalidProductIdentifiers_ = invalid;
          }
        }
        // The caller gets the store's answer as given, not the merged cache.
        queue->async(
            [completion, products, invalid, error] { completion(products, invalid, error); });
      },
      store_);
}
