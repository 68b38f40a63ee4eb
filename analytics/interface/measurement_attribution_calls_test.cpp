// The engine with its real attribution component, driven through the facade: a scripted StoreKit
// purchase ends as a stored purchase row with its lifetime value, duplicates are dropped, nothing
// is reported while collection is off, and opened links become stored campaign events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/attribution/measurement_attribution_engine.h"
#include "analytics/attribution/measurement_url.h"
#include "analytics/attribution/purchases/in_app_purchase_product_cache.h"
#include "analytics/attribution/purchases/in_app_purchase_transaction_reporter.h"
#include "analytics/attribution/purchases/purchase_parameters.h"
#include "analytics/attribution/purchases/receipt_test_support.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_test_support.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/interface/analytics_facade.h"
#include "analytics/interface/facade_link.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/test_home.h"

namespace {

using measurement_test::EngineHarness;
using measurement_test::IntParameter;
using measurement_test::StringParameter;

// The one product identifier, used both for the simulated store's product and for every receipt
// purchase and transaction.
constexpr const char* kCoins = "com.example.coins";
// 2026-03-05 07:08:09 and 08:08:09 UTC.
constexpr double kFirstPurchase = 1772694489;
constexpr double kSecondPurchase = 1772698089;

// Builds a transaction already in the purchased state for the given quantity. Its date is in
// wall-clock seconds, like the constants above.
SKPaymentTransactionPtr Purchased(const std::string& id, double date, int64_t quantity) {
  auto t = std::make_shared<SKPaymentTransaction>();
  t->payment = {kCoins, quantity};
  t->transactionState = SKPaymentTransactionState::kPurchased;
  t->transactionIdentifier = id;
  t->transactionDate = date;
  return t;
}

// Builds a receipt purchase whose original transaction id is the id itself, for the same product.
receipt_test::Purchase Bought(const std::string& id, const std::string& date) {
  receipt_test::Purchase p;
  p.productID = kCoins;
  p.transactionID = id;
  p.originalTransactionID = id;
  p.purchaseDate = date;
  p.purchaseType = receipt_test::Bytes{1};
  return p;
}

class EngineAttributionTest : public ::testing::Test {
 protected:
  EngineAttributionTest() {
    harness_.componentMaker = ZIVAttributionMakeComponents;
    harness_.Open();

    // The simulated store holds product requests until answerHeldRequests, so each test decides
    // when product details arrive.
    store_->setHoldsRequests(true);
    SKProduct coins;
    coins.productIdentifier = kCoins;
    coins.price = SKDecimalNumber::fromString("4.99");
    coins.currencyCode = "USD";
    coins.localizedTitle = "Coins";
    store_->addProduct(coins);
    SetReceipt({Bought("1001", "2026-03-05T07:08:09Z")});

    ZIVAnalytics::Environment env;
    // The harness owns the clock, so the shared pointer gets a deleter that does nothing.
    env.clock = std::shared_ptr<dispatch::Clock>(&harness_.clock(), [](dispatch::Clock*) {});
    env.suiteName = "test.attribution.suite";
    env.consent = &harness_.consent;
    env.engine = std::make_shared<ZIVMeasurementAnalyticsEngine>(harness_.engine);
    env.classes = &classes_;
    env.notificationCenter = &center_;
    env.identity = [this] { return harness_.identity(); };
    env.identifiers = &identifiers_;
    env.persistedConfig = [this] { return harness_.sharedConfig(); };
    env.paymentQueue = &paymentQueue_;
    // Stands between the facade's transaction filter and the reporter. It forwards what the filter
    // kept, then counts the batch under mu_ and wakes Announce.
    env.reportFilteredTransactions = [this](const std::vector<SKPaymentTransactionPtr>& kept) {
      reporter_->paymentQueueUpdatedFilteredTransactions(kept);
      std::lock_guard<std::mutex> lock(mu_);
      ++batchesReported_;
      cv_.notify_all();
    };
    analytics_ = std::make_unique<ZIVAnalytics>(std::move(env));

    ZIVInAppPurchaseTransactionReporter::Environment reporterEnv;
    reporterEnv.productCache = cache_;
    // Read under mu_ because SetReceipt may replace the receipt from the test thread.
    reporterEnv.receiptData = [this]() -> std::optional<fnd::Data> {
      std::lock_guard<std::mutex> lock(mu_);
      return receipt_;
    };
    // The receipt counts as a validated production receipt, so receipt checks never hold a
    // purchase back.
    reporterEnv.isSandboxReceipt = [] { return false; };
    reporterEnv.receiptValidates = [] { return true; };
    reporterEnv.logInternalEvent = [this](const std::string& origin, const std::string& name,
                                          const fnd::Dictionary& parameters) {
      analytics_->logInternalEventWithOrigin(origin, name, parameters);
    };
    reporter_ = ZIVInAppPurchaseTransactionReporter::create(reporterEnv);

    analytics_->startWithAppID(harness_.appID, "fa", {});
    dispatch::RunLoop::main().runUntilIdle();  // The observer is added on the main queue.
  }
  ~EngineAttributionTest() override {
    // Skipped when a test has already destroyed the facade. Queued facade work is settled before
    // the engine drains and the reporter flushes.
    if (analytics_) SettleFacade();
    harness_.Drain();
    reporter_->flush();
    analytics_.reset();
    dispatch::RunLoop::main().runUntilIdle();
  }

  // The receipt the store holds from now on.
  void SetReceipt(const std::vector<receipt_test::Purchase>& purchases) {
    receipt_test::Receipt receipt;
    receipt.purchases = purchases;
    std::lock_guard<std::mutex> lock(mu_);
    receipt_ = receipt_test::ReceiptPayload(receipt);
  }
  // Everything queued on the facade so far has reached the engine's worker queue and run there.
  void SettleFacade() {
    std::promise<void> done;
    // The block runs only after everything queued before it. A sync on the facade's queue and a
    // harness drain then carry that work through the engine's worker queue.
    analytics_->queueOperationWithBlock([&done] { done.set_value(); });
    done.get_future().wait();
    analytics_->queue()->sync([] {});
    harness_.Drain();
  }
  // Announces a batch and waits until `reported` batches have passed the engine's filter, their
  // products are known and their events are stored.
  void Announce(const std::vector<SKPaymentTransactionPtr>& batch, int reported) {
    // Delivering the batch to the observer starts the filter. Settling first makes sure the facade
    // has seen it before the wait begins.
    paymentQueue_.updateTransactions(batch);
    SettleFacade();
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait is bounded in real time, so a filter that never reports fails the test instead of
      // hanging it.
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return batchesReported_ >= reported; }));
    }
    // Three rounds let work begun in one round finish in a later one: product answers, the reports
    // they allow and the events those reports store.
    for (int i = 0; i < 3; ++i) {
      store_->answerHeldRequests();
      reporter_->flush();
      (void)cache_->validProductCount();
      SettleFacade();
    }
  }
  // Collects stored raw events with the given name, in the order the harness returns them.
  std::vector<std::shared_ptr<ZIVEvent>> Stored(const std::string& name) {
    std::vector<std::shared_ptr<ZIVEvent>> out;
    for (const auto& raw : harness_.RawEvents()) {
      if (raw->rawEvent()->name() == name) out.push_back(raw->rawEvent());
    }
    return out;
  }
  // Nullopt when the lifetime-value property is absent, has no value or does not hold a 64-bit
  // integer.
  std::optional<int64_t> LifetimeValue() {
    auto attribute = harness_.UserProperty("_ltv_USD");
    if (!attribute || !attribute->value() || !attribute->value()->isInt64()) return std::nullopt;
    return attribute->value()->int64Value();
  }

  EngineHarness harness_;
  ZIVRuntimeClassRegistry classes_;
  fnd::NotificationCenter center_;
  ZIVIdentifiers identifiers_;
  SKPaymentQueue paymentQueue_;
  std::shared_ptr<SKStoreSimulator> store_ = SKStoreSimulator::create();
  std::shared_ptr<ZIVInAppPurchaseProductCache> cache_ =
      ZIVInAppPurchaseProductCache::create(store_);
  std::optional<fnd::Data> receipt_;
  std::shared_ptr<ZIVInAppPurchaseTransactionReporter> reporter_;
  std::unique_ptr<ZIVAnalytics> analytics_;
  std::mutex mu_;
  std::condition_variable cv_;
  int batchesReported_ = 0;  // Guarded by mu_.
};

TEST_F(EngineAttributionTest, ScriptedPurchaseIsStoredOnceWithItsParametersAndLifetimeValue) {
  // Starting the facade registered exactly one payment-queue observer.
  EXPECT_EQ(paymentQueue_.observerCount(), 1u);
  // The first batch counts as the one reported batch.
  Announce({Purchased("1001", kFirstPurchase, 2)}, 1);

  auto purchases = Stored("_iap");
  ASSERT_EQ(purchases.size(), 1u);
  const ZIVEvent& p = *purchases[0];
  EXPECT_EQ(p.origin(), "auto");
  EXPECT_EQ(StringParameter(p, "product_id"), kCoins);
  EXPECT_EQ(StringParameter(p, "product_name"), "Coins");
  // The price 4.99 appears as 4990000, a factor of one million. The value is that price times the
  // quantity 2: 9980000.
  EXPECT_EQ(IntParameter(p, "price"), 4990000);
  EXPECT_EQ(IntParameter(p, "value"), 9980000);
  EXPECT_EQ(IntParameter(p, "quantity"), 2);
  EXPECT_EQ(StringParameter(p, "currency"), "USD");
  EXPECT_EQ(StringParameter(p, "_skv"), "1");
  // The dedupe id comes from the transaction id, no original id, and the product.
  EXPECT_EQ(IntParameter(p, "_did"),
            ZIVTransactionDedupeID(std::string("1001"), std::nullopt, std::string(kCoins)));
  EXPECT_FALSE(p.parameters().count("invalid"));
  EXPECT_EQ(LifetimeValue(), 9980000);

  // The same transaction again, next to a new one: only the new one is reported and counted.
  SetReceipt({Bought("1001", "2026-03-05T07:08:09Z"), Bought("1002", "2026-03-05T08:08:09Z")});
  Announce({Purchased("1001", kFirstPurchase, 2), Purchased("1002", kSecondPurchase, 1)}, 2);
  purchases = Stored("_iap");
  ASSERT_EQ(purchases.size(), 2u);
  EXPECT_EQ(IntParameter(*purchases[1], "value"), 4990000);
  EXPECT_EQ(IntParameter(*purchases[1], "_did"),
            ZIVTransactionDedupeID(std::string("1002"), std::nullopt, std::string(kCoins)));
  // Only the new purchase is added: 9980000 plus 4990000 gives 14970000.
  EXPECT_EQ(LifetimeValue(), 14970000);
  ExpectLogged(harness_.log(), 4, 23141,
               "Purchase is a duplicate and will not be reported. Product ID");

  // Another launch keeps the total and the fingerprints.
  harness_.Close();
  harness_.Open();
  EXPECT_EQ(LifetimeValue(), 14970000);
}

TEST_F(EngineAttributionTest, NothingIsReportedWhileCollectionIsOffAndNothingAfterDestruction) {
  // With collection off, the filter must never report a batch, and no purchase row or lifetime
  // value may appear.
  analytics_->setAnalyticsEnabled(false);
  SettleFacade();
  paymentQueue_.updateTransactions({Purchased("1001", kFirstPurchase, 1)});
  SettleFacade();
  store_->answerHeldRequests();
  reporter_->flush();
  SettleFacade();
  EXPECT_TRUE(Stored("_iap").empty());
  EXPECT_EQ(LifetimeValue(), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(batchesReported_, 0);
  }
  // The facade stops observing when it goes.
  SettleFacade();
  // Destroying the facade removes its observer, so a later transaction reaches nothing.
  analytics_.reset();
  EXPECT_EQ(paymentQueue_.observerCount(), 0u);
  paymentQueue_.updateTransactions({Purchased("1002", kSecondPurchase, 1)});
  harness_.Drain();
  EXPECT_TRUE(Stored("_iap").empty());
}

TEST_F(EngineAttributionTest, OpenedLinksAndUserActivitiesBecomeStoredCampaignEvents) {
  // The clock is moved 60 seconds past launch, so campaign events can be checked against that
  // time.
  harness_.clock().setWallTime(measurement_test::kLaunchTime + 60);
  analytics_->handleOpenURL(
      "quellmark://open?utm_source=newsletter&utm_medium=email&utm_campaign=spring&utm_term=x");
  // A browsing-web activity with gclid and a utm_source becomes a campaign event with the gs
  // origin, unlike the opened link's auto origin.
  analytics_->handleUserActivity(ZIVUserActivity(kZIVUserActivityTypeBrowsingWeb,
                                                 std::string("https://quellmark.example/p?gclid=G1"
                                                             "&utm_source=ads"),
                                                 std::string("https://www.rivado.com/search")));
  // Not a campaign link, and not a browsing-web activity: no event.
  analytics_->handleOpenURL("quellmark://open?utm_content=banner");
  analytics_->handleUserActivity(
      ZIVUserActivity("com.example.handoff", std::string("https://quellmark.example/?utm_id=1")));
  // Link handling runs on the facade's queue, so it is synced before the engine drains.
  analytics_->queue()->sync([] {});
  harness_.Drain();

  auto campaigns = Stored("_cmp");
  ASSERT_EQ(campaigns.size(), 2u);
  const ZIVEvent& link = *campaigns[0];
  EXPECT_EQ(link.origin(), "auto");
  EXPECT_EQ(StringParameter(link, "source"), "newsletter");
  EXPECT_EQ(StringParameter(link, "medium"), "email");
  EXPECT_EQ(StringParameter(link, "campaign"), "spring");
  EXPECT_EQ(StringParameter(link, "term"), "x");
  EXPECT_DOUBLE_EQ(link.timestamp(), measurement_test::kLaunchTime + 60);
  const ZIVEvent& activity = *campaigns[1];
  EXPECT_EQ(activity.origin(), "gs");
  EXPECT_EQ(StringParameter(activity, "source"), "ads");
  // The utm_content-only link is rejected with this logged line. The handoff activity type
  // produces no event and no line.
  ExpectLogged(harness_.log(), 3, 23001,
               "Deep Link does not contain valid required params. URL "
               "params");
  // A link can switch the server-side tag manager's preview on for the process, and off.
  analytics_->handleOpenURL("quellmark://open?sgtm_debug_enable=1&sgtm_preview_key=KEY");
  EXPECT_EQ(ZIVMeasurementURL::SGTMPreviewHeaders(),
            (fnd::Dictionary{{ZIVMeasurementSGTMPreviewHTTPHeaderName, "KEY"}}));
  analytics_->handleOpenURL("quellmark://open?sgtm_debug_enable=0");
  EXPECT_EQ(ZIVMeasurementURL::SGTMPreviewHeaders(), std::nullopt);
}

// What a link switches on reaches what the settings and the upload read: the services the
// process's engine installs for its settings answer the same preview headers. The shared engine
// lives for the process, so this runs in a child.
TEST(EngineServicesDeathTest, TheSettingsReadThePreviewHeadersALinkSet) {
  // The threadsafe style re-executes the test binary for the child, which suits a process that
  // already runs worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child flushes the worker queue and the monitor before _exit. _exit skips static
  // destructors, so the process-lifetime engine is never torn down, and the exit code reports both
  // checks.
  EXPECT_EXIT(
      {
        fnd::ScopedTestHome home;
        ZIVMeasurement::initializeSharedInstanceWithAppID("1:1:ios:1", false, false, {});
        ZIVMeasurementURL::handleSGTMDebugModeWithURL(
            "quellmark://open?sgtm_debug_enable=1&sgtm_preview_key=KEY");
        const bool on = (ZIVRemoteConfigCurrentServices()->SGTMPreviewHeaders() ==
                         fnd::Dictionary{{ZIVMeasurementSGTMPreviewHTTPHeaderName, "KEY"}});
        ZIVMeasurementURL::handleSGTMDebugModeWithURL("quellmark://open?sgtm_debug_enable=0");
        const bool off = !ZIVRemoteConfigCurrentServices()->SGTMPreviewHeaders();
        ZIVMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("t", [] {});
        ZIVMeasurement::monitor()->flush();
        _exit(on && off ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
