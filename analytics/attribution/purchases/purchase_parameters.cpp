/*
 * Turns a store product and the fields of one transaction into purchase-event parameters, checked
 * against the purchase items of the receipt. The entry function fills product ID, price and value
 * in micros, quantity, currency and title. Classify then matches receipt items by product, oldest
 * first, and adds the invalid, subscription, trial, discount, renewal or conversion markers and a
 * dedupe ID. A free trial or introductory price finally rewrites price and value. Amounts are
 * scaled in exact decimals and converted once to int64, held at the bounds; parameters come back
 * only when price, value, currency and product ID all remain.
 */
#include "analytics/attribution/purchases/purchase_parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "platform/foundation/date.h"

namespace {

void Log(int64_t code, const std::string& message) {
  ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kVerbose, code, message);
}
void Log(int64_t code, const std::string& message, const fnd::Value& context) {
  ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kVerbose, code, message, context);
}

// A missing string and an empty one are treated alike throughout.
bool NonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

void SetInt(ZIVEvent::Parameters& parameters, const char* key, int64_t value) {
  parameters[key] = ZIVValue::initWithInt64(value);
}

// True only for an int64 equal to 1; a missing key, a null value or another type counts as not
// set.
bool IsOne(const ZIVEvent::Parameters& parameters, const char* key) {
  auto found = parameters.find(key);
  return found != parameters.end() && found->second && found->second->isInt64() &&
         found->second->int64Value() == 1;
}

// Caps a count beyond the int64 range: a quantity of 2^63 becomes INT64_MAX.
int64_t QuantityAsInt64(uint64_t quantity) {
  return quantity > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(quantity);
}

// "original_price" <- "price" (when there is one), then the discounted price.
void ApplyFreeTrial(ZIVEvent::Parameters& r) {
  // The price is copied out before it is zeroed; in the other order original_price would read 0. A
  // 9.99 product ends with original_price 9990000 and price and value 0.
  auto price = r.find(kZIVParameterPrice);
  if (price != r.end()) r[kZIVParameterOriginalPrice] = price->second;
  SetInt(r, kZIVParameterPriceIsDiscounted, 1);
  SetInt(r, kZIVParameterPrice, 0);
  SetInt(r, kZIVParameterValue, 0);
}

// A consumable or non-consumable item: reported with its dedupe ID when the receipt's latest
// item is its own original, else reported as consumable.
void ClassifyOneTimePurchase(ZIVEvent::Parameters& r, const ZIVInAppPurchaseItem& latest) {
  const std::optional<int64_t> type = latest.purchaseType;
  // A mismatch returns before any dedupe ID is set and without the invalid marker, so the purchase
  // goes out without "_did".
  if (latest.transactionID != latest.originalTransactionID) {
    Log(40007,
        "Transaction with mismatched transaction ID and original transaction ID will be reported "
        "as consumable");
    return;
  }
  // A type that is neither, such as a missing one, logs nothing here but still gets a dedupe ID.
  if (type == ZIVInAppPurchaseTypeConsumable) {
    Log(40021, "Transaction of consumable item will be reported");
  } else if (type == ZIVInAppPurchaseTypeNonConsumable) {
    Log(40022, "Transaction of non-consumable item will be reported");
  }
  // No web order line item ID takes part, so one-time purchases with the same original ID and
  // product share one ID.
  SetInt(r, kZIVParameterDedupeID,
         ZIVTransactionDedupeID(latest.originalTransactionID, std::nullopt, latest.productID));
}

// A subscription: the one receipt item dated at the transaction decides (none or several make
// it invalid).
void ClassifySubscription(ZIVEvent::Parameters& r, const std::string& productID,
                          const std::optional<std::string>& transactionID,
                          const std::optional<std::string>& originalTransactionID,
                          const std::optional<double>& transactionDate,
                          const ZIVPurchaseItems& productItems) {
  // Items are kept only when their receipt date equals the transaction date exactly; with no
  // transaction date, or an unreadable item date, nothing is kept.
  ZIVPurchaseItems dated;
  for (const auto& item : productItems) {
    std::optional<double> date = ZIVIAPDateFromString(item->purchaseDateIA5String);
    if (date && transactionDate && *date == *transactionDate) dated.push_back(item);
  }
  if (dated.empty()) {
    Log(40023, "Subscription transaction missing in receipt will be reported as invalid",
        fnd::Value(productID));
    SetInt(r, kZIVParameterInAppPurchaseInvalid, 1);
    SetInt(r, kZIVParameterSubscription, 1);
    return;
  }
  if (dated.size() >= 2) {
    ZIVMonitor::sharedMonitor()->logWithLevel(
        ZIVLogLevel::kVerbose, 40024,
        "Subscription transaction with duplicate transaction date will be reported as invalid",
        fnd::Value(productID), fnd::Value::Int64(static_cast<int64_t>(dated.size())));
    SetInt(r, kZIVParameterInAppPurchaseInvalid, 1);
    SetInt(r, kZIVParameterSubscription, 1);
    return;
  }
  const ZIVInAppPurchaseItemPtr& item = dated.front();
  // A non-renewing subscription is always marked as one, deduped without a line item ID, and never
  // gets renewal markers.
  if (item->purchaseType == ZIVInAppPurchaseTypeNonRenewingSubscription) {
    SetInt(r, kZIVParameterSubscription, 1);
    SetInt(r, kZIVParameterDedupeID,
           ZIVTransactionDedupeID(item->originalTransactionID, std::nullopt, item->productID));
    Log(40025, "Transaction of non-renewing subscription will be reported");
    return;
  }
  // Only a first purchase, where both IDs agree, is marked "subscription"; a renewal is told apart
  // by the renewal markers instead.
  if (item->originalTransactionID == item->transactionID) SetInt(r, kZIVParameterSubscription, 1);
  // The web order line item ID joins the dedupe text here, so each period of one subscription gets
  // its own ID.
  SetInt(r, kZIVParameterDedupeID,
         ZIVTransactionDedupeID(item->originalTransactionID, item->webOrderLineItemID,
                                item->productID));
  if (item->isFreeTrial() || item->isIntroductoryOffer()) {
    if (item->isFreeTrial()) {
      SetInt(r, kZIVParameterFreeTrial, 1);
      // A trial under a transaction ID other than its original is a repurchase: it keeps
      // "free_trial" but is marked invalid and returns before any introductory-offer handling.
      if (NonEmpty(transactionID) && NonEmpty(originalTransactionID) &&
          *transactionID != *originalTransactionID) {
        Log(40011,
            "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
        SetInt(r, kZIVParameterInAppPurchaseInvalid, 1);
        return;
      }
      Log(40009, "Transaction of free-trial auto-renewable subscription will be reported");
    }
    // An item may be both trial and introductory offer; then both markers are set.
    if (item->isIntroductoryOffer()) {
      SetInt(r, kZIVParameterPriceIsDiscounted, 1);
      ZIVMaybeAddSubscriptionParameters(r, productItems, item);
      Log(40018, "Transaction of introductory offer will be reported");
    }
    Log(40010, "Transaction of auto-renewable subscription renewal will be reported");
    return;
  }
  Log(40008, "Transaction of auto-renewable subscription will be reported");
  ZIVMaybeAddSubscriptionParameters(r, productItems, item);
}

// The receipt's view of the transaction (step 3 of the build), added to `p`.
ZIVEvent::Parameters Classify(const ZIVEvent::Parameters& p, const std::string& productID,
                              const std::optional<std::string>& transactionID,
                              const std::optional<std::string>& originalTransactionID,
                              const std::optional<double>& transactionDate,
                              const std::optional<ZIVPurchaseItems>& items) {
  ZIVEvent::Parameters r = p;
  // Only logged: classification goes on, though the ID comparisons below then never fire.
  if (!NonEmpty(transactionID)) Log(40003, "Transaction ID cannot be nil or empty.");
  // Filtered by product alone and sorted oldest first, so back() is the newest item.
  std::optional<ZIVPurchaseItems> productItems =
      ZIVMatchingInAppPurchaseItems(items, productID, std::nullopt);
  // Without a receipt item the transaction is invalid, with no subscription marker or dedupe ID.
  if (!productItems || productItems->empty()) {
    Log(40020, "Transaction missing in receipt will be reported as invalid", fnd::Value(productID));
    SetInt(r, kZIVParameterInAppPurchaseInvalid, 1);
    return r;
  }
  const ZIVInAppPurchaseItemPtr latest = productItems->back();
  const std::optional<int64_t> type = latest->purchaseType;
  // A restore shows as a non-consumable bought under a new transaction ID; both IDs must be
  // present and differ.
  if (type == ZIVInAppPurchaseTypeNonConsumable && NonEmpty(transactionID) &&
      NonEmpty(originalTransactionID) && *transactionID != *originalTransactionID) {
    Log(40005, "Restore/repurchase of non-consumable item will be reported as invalid");
    SetInt(r, kZIVParameterInAppPurchaseInvalid, 1);
    return r;
  }
  // A web order line item ID alone is enough to treat the item as a subscription, even with no
  // type.
  const bool isSubscription = type == ZIVInAppPurchaseTypeAutoRenewableSubscription ||
                              type == ZIVInAppPurchaseTypeNonRenewingSubscription ||
                              latest->webOrderLineItemID.has_value();
  if (!isSubscription) {
    ClassifyOneTimePurchase(r, *latest);
    return r;
  }
  ClassifySubscription(r, productID, transactionID, originalTransactionID, transactionDate,
                       *productItems);
  return r;
}

}  // namespace

// The scaling by 10^6 is done in the decimal type, then converted once; the conversion drops the
// fraction toward zero: 0.0000019 gives 1, -0.0000019 gives -1, and about 1e20 units gives
// INT64_MAX.
int64_t ZIVValueInMicros(const SKDecimalNumber& amount) {
  return ZIVSaturatingInt64FromDouble(amount.multiplyingByPowerOf10(6).doubleValue());
}

int64_t ZIVValueInMicrosFromPriceAndQuantity(const SKDecimalNumber& price, int64_t quantity) {
  // The multiplication is decimal too, so 1.1 x 3 gives 3300000, and 9.99 x INT64_MAX holds at
  // INT64_MAX.
  return ZIVValueInMicros(SKDecimalNumber::fromInt64(quantity).multiplying(price));
}

int64_t ZIVTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                               const std::optional<uint64_t>& webOrderLineItemID,
                               const std::optional<std::string>& productID) {
  if (!NonEmpty(originalTransactionID) || !NonEmpty(productID)) return -1;
  std::string text = *originalTransactionID;
  // The parts are joined without a separator, so original "10" with line item 0 hashes the same
  // text as "100" alone.
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += *productID;
  return static_cast<int64_t>(ziv_64LSBMD5(fnd::Data(text.begin(), text.end())));
}

std::optional<double> ZIVIAPDateFromString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // The receipt form has whole seconds and a zone: "2024-03-05T07:08:09Z" or "...+01:00".
  if (text->size() < 20 || (*text)[10] != 'T' || (*text)[19] == '.') return std::nullopt;
  return fnd::ParseISO8601(*text);
}

std::string ZIVIAPStringFromDate(double secondsSince1970) {
  // Fractional seconds are dropped before formatting, so adding 0.75 s gives the same string.
  return fnd::FormatISO8601(std::floor(secondsSince1970));
}

std::optional<ZIVPurchaseItems> ZIVMatchingInAppPurchaseItems(
    const std::optional<ZIVPurchaseItems>& items, const std::optional<std::string>& productID,
    const std::optional<double>& purchaseDate) {
  // Nullopt, not an empty list, for no items or no filter; an empty product ID counts as no
  // filter. A filter that matches nothing gives an empty list.
  if (!items || items->empty()) return std::nullopt;
  const bool byProduct = NonEmpty(productID);
  if (!purchaseDate && !byProduct) return std::nullopt;
  // Each item is paired with its parsed date, so the sort reads dates without parsing again; the
  // stable sort keeps receipt order for equal dates.
  std::vector<std::pair<std::optional<double>, ZIVInAppPurchaseItemPtr>> kept;
  for (const auto& item : *items) {
    if (!item) continue;
    std::optional<double> date = ZIVIAPDateFromString(item->purchaseDateIA5String);
    if (byProduct && item->productID != productID) continue;
    // Under a date filter an item whose date cannot be read is dropped.
    if (purchaseDate && (!date || *date != *purchaseDate)) continue;
    kept.emplace_back(date, item);
  }
  // Oldest first; an item without a readable date sorts before every dated one.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (!a.first) return b.first.has_value();
    return b.first && *a.first < *b.first;
  });
  ZIVPurchaseItems result;
  for (auto& entry : kept) result.push_back(std::move(entry.second));
  return result;
}

void ZIVMaybeAddSubscriptionParameters(ZIVEvent::Parameters& parameters,
                                       const ZIVPurchaseItems& productItems,
                                       const ZIVInAppPurchaseItemPtr& item) {
  if (productItems.empty() || !item) return;
  // A first purchase, with both IDs equal, gets neither marker.
  if (item->originalTransactionID == item->transactionID) return;
  // The item is found by pointer, so it must be one of the listed items; if it is first or absent
  // there is no previous item and the result is "sub_renew".
  auto position = std::find(productItems.begin(), productItems.end(), item);
  ZIVInAppPurchaseItemPtr previous;
  if (position != productItems.end() && position != productItems.begin()) {
    previous = *(position - 1);
  }
  if (previous && previous->isFreeTrial()) {
    SetInt(parameters, kZIVParameterIsSubscriptionConversion, 1);
  } else {
    SetInt(parameters, kZIVParameterIsSubscriptionRenewal, 1);
  }
}

std::optional<ZIVEvent::Parameters> ZIVInAppPurchaseEventParametersFromProductAndTransactionFields(
    const SKProductPtr& product, uint64_t quantity, const std::optional<std::string>& transactionID,
    const std::optional<std::string>& originalTransactionID,
    const std::optional<double>& transactionDate, const std::optional<ZIVPurchaseItems>& items) {
  if (!product) {
    Log(40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    Log(40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  const int64_t count = QuantityAsInt64(quantity);
  ZIVEvent::Parameters p;
  p[kZIVParameterProductID] = ZIVValue::initWithString(product->productIdentifier);
  // Without a product price neither price nor value is set. A quantity of 0 sets price but no
  // value or quantity. Either way the final check returns nullopt.
  if (product->price) {
    SetInt(p, kZIVParameterPrice, ZIVValueInMicros(*product->price));
    if (quantity != 0) {
      SetInt(p, kZIVParameterValue, ZIVValueInMicrosFromPriceAndQuantity(*product->price, count));
      SetInt(p, kZIVParameterQuantity, count);
    }
  }
  if (product->currencyCode) {
    p[kZIVParameterCurrency] = ZIVValue::initWithString(*product->currencyCode);
  }
  if (product->localizedTitle) {
    p[kZIVParameterProductName] = ZIVValue::initWithString(*product->localizedTitle);
  }

  // An invalid transaction still comes back with parameters; the "invalid" marker is for the
  // reporter.
  ZIVEvent::Parameters r = Classify(p, product->productIdentifier, transactionID,
                                    originalTransactionID, transactionDate, items);

  // A trial from the receipt zeroes price and value whatever the product's introductory price
  // says.
  if (IsOne(r, kZIVParameterFreeTrial)) {
    ApplyFreeTrial(r);
  } else if (IsOne(r, kZIVParameterPriceIsDiscounted) && product->introductoryPrice) {
    const SKProductDiscount& discount = *product->introductoryPrice;
    if (discount.paymentMode == SKProductDiscountPaymentMode::kFreeTrial) {
      ApplyFreeTrial(r);
    } else if (discount.price) {
      auto price = r.find(kZIVParameterPrice);
      if (price != r.end()) r[kZIVParameterOriginalPrice] = price->second;
      SetInt(r, kZIVParameterPrice, ZIVValueInMicros(*discount.price));
      if (quantity != 0) {
        SetInt(r, kZIVParameterValue, ZIVValueInMicrosFromPriceAndQuantity(*discount.price, count));
      }
    }
  }
  // Checked last, after every rewrite above, so a missing price, value or currency from any path
  // ends in nullopt.
  for (const char* required :
       {kZIVParameterPrice, kZIVParameterValue, kZIVParameterCurrency, kZIVParameterProductID}) {
    if (r.find(required) == r.end()) return std::nullopt;
  }
  return r;
}
