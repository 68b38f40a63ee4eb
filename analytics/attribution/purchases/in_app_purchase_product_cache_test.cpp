/*
 * Checks the product cache against a store simulator that holds requests until told to answer:
 * products without an identifier, invalid identifiers, the 100-entry bound on both sides of the
 * limit, store errors and missing arguments.
 */
#include "analytics/attribution/purchases/in_app_purchase_product_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "analytics/foundation/test_support.h"

namespace {

SKProduct MakeProduct(const std::string& id) {
  SKProduct product;
  product.productIdentifier = id;
  product.price = SKDecimalNumber::fromString("1.99");
  product.currencyCode = "EUR";
  return product;
}

class ProductCacheTest : public ZIVFoundationTest {
 protected:
  // Requests and waits for the completion; returns (products, invalid, error).
  struct Answer {
    ZIVProductsDictionary products;
    std::set<std::string> invalid;
    std::optional<fnd::Error> error;
    int calls = 0;
  };
  // Each empty sync on queue_ returns only after work posted before it, and validProductCount()
  // waits on the cache's serial queue, so the hops from store to cache queue to queue_ have run
  // before `answer` is read.
  Answer Request(const std::set<std::string>& ids) {
    Answer answer;
    cache_->requestProductsWithProductIdentifiers(
        ids, queue_,
        [&answer](const ZIVProductsDictionary& p, const std::set<std::string>& i,
                  const std::optional<fnd::Error>& e) {
          answer.products = p;
          answer.invalid = i;
          answer.error = e;
          ++answer.calls;
        });
    store_->answerHeldRequests();
    for (int i = 0; i < 3; ++i) queue_->sync([] {});
    cache_->validProductCount();  // Waits for the merge.
    for (int i = 0; i < 3; ++i) queue_->sync([] {});
    return answer;
  }

  // Holding requests lets each test choose when the store answers.
  std::shared_ptr<SKStoreSimulator> store_ = [] {
    auto store = SKStoreSimulator::create();
    store->setHoldsRequests(true);
    return store;
  }();
  std::shared_ptr<ZIVInAppPurchaseProductCache> cache_ =
      ZIVInAppPurchaseProductCache::create(store_);
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("com.example.products");
};

TEST_F(ProductCacheTest, ProductsAndInvalidIdentifiers) {
  store_->addProduct(MakeProduct("a"));
  // This product matches the empty identifier but is dropped for having none, so it shows up
  // neither as a product nor as invalid.
  store_->addProduct(MakeProduct(""));
  Answer answer = Request({"a", "b", ""});
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.products.size(), 1u);  // The product without identifier is left out.
  EXPECT_EQ(answer.invalid, (std::set<std::string>{"b"}));
  EXPECT_TRUE(cache_->cachedProductForProductIdentifier("a"));
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("b"));
  // The store now calls "a" invalid: the cached product goes.
  store_->removeAllProducts();
  Request({"a"});
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("a"));
  // The invalid set now holds "b" from the first request and "a" from this one.
  EXPECT_EQ(cache_->invalidIdentifierCount(), 2u);
  EXPECT_EQ(cache_->validProductCount(), 0u);
}

TEST_F(ProductCacheTest, AMergeAbove100KeepsOnlyThatResponse) {
  std::set<std::string> first;
  for (int i = 0; i < 100; ++i) {
    store_->addProduct(MakeProduct("p" + std::to_string(i)));
    first.insert("p" + std::to_string(i));
  }
  Request(first);
  EXPECT_EQ(cache_->validProductCount(), 100u);
  // The merge would give 100 valid and 1 invalid, above the bound, so only this response stays.
  Request({"p0", "unknown"});  // 100 products + 1 invalid = 101.
  EXPECT_EQ(cache_->validProductCount(), 1u);
  EXPECT_EQ(cache_->invalidIdentifierCount(), 1u);
  EXPECT_TRUE(cache_->cachedProductForProductIdentifier("p0"));
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("p1"));
}

TEST_F(ProductCacheTest, AMergeOfExactly100KeepsEverything) {
  std::set<std::string> first;
  for (int i = 0; i < 100; ++i) {
    store_->addProduct(MakeProduct("p" + std::to_string(i)));
    if (i < 99) first.insert("p" + std::to_string(i));
  }
  Request(first);
  EXPECT_EQ(cache_->validProductCount(), 99u);
  // The bound is checked with "above", so a total of exactly 100 keeps the earlier products.
  Request({"p99"});  // 99 cached plus one new: 100, not above the limit.
  EXPECT_EQ(cache_->validProductCount(), 100u);
  EXPECT_TRUE(cache_->cachedProductForProductIdentifier("p0"));
  EXPECT_TRUE(cache_->cachedProductForProductIdentifier("p99"));
}

TEST_F(ProductCacheTest, FailuresAndMissingArguments) {
  store_->addProduct(MakeProduct("a"));
  // A failing store request reaches the caller with its own error and empty collections, and
  // caches nothing.
  store_->setRequestError(fnd::Error("SKErrorDomain", 2));
  Answer answer = Request({"a"});
  EXPECT_EQ(answer.calls, 1);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code(), 2);
  EXPECT_TRUE(answer.products.empty());
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("a"));

  std::atomic<int> calls{0};
  // A null queue and a null completion each return before any store request is made.
  cache_->requestProductsWithProductIdentifiers({"a"}, nullptr,
                                                [&](auto&, auto&, auto&) { ++calls; });
  cache_->requestProductsWithProductIdentifiers({"a"}, queue_, nullptr);
  // Neither call reached the store, so there is no held request to answer.
  EXPECT_EQ(store_->answerHeldRequests(), 0u);
  queue_->sync([] {});
  EXPECT_EQ(calls, 0);

  // An empty identifier set never makes a store request and answers with error 1.
  Answer none = Request({});
  EXPECT_EQ(none.calls, 1);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code(), 1);
}

}  // namespace
