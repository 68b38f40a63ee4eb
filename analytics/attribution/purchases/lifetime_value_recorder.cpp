/*
 * Adds the amount of each purchase or refund event, in micros, to a running total per currency,
 * kept as a user attribute in the database. The event must have a currency of three characters and
 * a numeric value. That value becomes signed micros, and the stored total for the prefix plus the
 * upper-cased code is read, raised with a saturating add and written back. When the currency is
 * new and the tracked count has reached the limit, one stored currency is deleted first. Bad
 * parameters return true after logging; amounts out of range and database errors return false.
 */
#include "analytics/attribution/purchases/lifetime_value_recorder.h"

#include <cmath>

#include "analytics/engine/core/measurement.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/additions.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/numbers/saturating_int.h"
#include "analytics/storage/database.h"
#include "platform/foundation/text.h"

namespace {

// A double, so the product of units and this multiplier is formed in floating point and rounded
// once: 9.99 gives 9990000.
constexpr double kMicrosMultiplier = 1000000;

// Null when the event has no parameter of that name, so every caller tests the pointer before
// reading it.
ZIVValuePtr Parameter(const ZIVEvent& event, const char* name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : found->second;
}

// An empty value for a missing parameter, so the logs below can pass a context either way.
fnd::Value Context(const ZIVValuePtr& value) { return value ? value->asObject() : fnd::Value(); }

}  // namespace

bool ZIVLifetimeValueRecorder::isEcommercePurchaseEvent(const ZIVEvent& event) {
  const std::string& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool ZIVLifetimeValueRecorder::isPurchaseEvent(const ZIVEvent& event) {
  return event.name() == kZIVEventInAppPurchase || event.name() == "in_app_purchase" ||
         isEcommercePurchaseEvent(event);
}

bool ZIVLifetimeValueRecorder::recordLifetimeValueToDatabase(
    ZIVDatabase& database, const ZIVEvent& event, int32_t maxTrackedCurrencies, double now,
    const std::shared_ptr<ZIVMonitor>& givenMonitor) {
  // Any other event, such as "level_up", changes nothing and logs nothing, yet counts as handled.
  if (!isPurchaseEvent(event)) return true;
  ZIVMonitor& monitor = givenMonitor ? *givenMonitor : *ZIVMonitor::sharedMonitor();

  ZIVValuePtr currency = Parameter(event, "currency");
  std::optional<std::string> code = currency ? currency->stringValue() : std::nullopt;
  // The length counts code points, not bytes: "US" and "USDX" are refused, as is a currency that
  // is missing or not a string. Case is not checked here.
  if (!code || ziv_UTF32Length(*code) != 3) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22000,
                         "Cannot record transaction with invalid currency code", Context(currency));
    return true;
  }
  ZIVValuePtr value = Parameter(event, "value");
  // A string such as "1.0" is refused; only a double or an int64 passes.
  if (!value || !(value->isDouble() || value->isInt64())) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22001,
                         "Cannot record transaction with invalid transaction value",
                         Context(value));
    return true;
  }

  int64_t amount = 0;
  // Only this event name carries a value already in micros, used without scaling: an int64 10 adds
  // 10. The literal "in_app_purchase" takes the scaling branch instead, so an int64 2 there adds
  // 2000000.
  if (event.name() == kZIVEventInAppPurchase) {
    if (value->isInt64()) {
      amount = value->int64Value();
    } else if (auto micros = ZIVCheckedInt64FromDouble(value->doubleValue())) {
      amount = *micros;
    } else {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22002,
                           "Cannot record transaction with value that is out of bounds");
      return false;
    }
  } else {
    const double units =
        value->isDouble() ? value->doubleValue() : static_cast<double>(value->int64Value());
    // std::round takes halves away from zero, so 0.0000005 units is 0.5 micros and becomes 1. 1e13
    // units gives 1e19 micros, past the int64 maximum of about 9.22e18, and is refused.
    std::optional<int64_t> micros =
        ZIVCheckedInt64FromDouble(std::round(units * kMicrosMultiplier));
    // Negating the smallest int64 would overflow: a refund of that size is out of bounds too.
    if (!micros || (event.name() == "refund" && *micros == INT64_MIN)) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22002,
                           "Cannot record transaction with value that is out of bounds");
      return false;
    }
    // A refund of 9.99 adds -9990000 to the total.
    amount = event.name() == "refund" ? -*micros : *micros;
  }

  // Codes "usd" and "USD" build the same name, so both share one total.
  const std::string name =
      std::string(ZIVMeasurementUserAttributeNamePrefixLifetimeValue) + fnd::ToUpper(*code);
  fnd::Error error;
  auto existing = database.allLifetimeValueUserAttributes(&error);
  if (!existing) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22003,
                         "Failed to query all Lifetime Value User properties. Error",
                         ZIVErrorContext(error));
    return false;
  }
  std::shared_ptr<ZIVUserAttribute> current;
  for (const auto& attribute : *existing) {
    if (attribute && attribute->name() == name) current = attribute;
  }
  std::shared_ptr<ZIVUserAttribute> updated;
  if (current) {
    // A stored attribute without a value starts from 0. The add holds at the int64 bounds: two
    // amounts of INT64_MAX - 5 give INT64_MAX, not a negative wrap.
    const int64_t total = current->value() ? current->value()->int64Value() : 0;
    updated = ZIVUserAttribute::initWithOrigin(
        "auto", name, ZIVValue::initWithInt64(ZIVSaturatingAdd(total, amount)), now);
  } else {
    updated = ZIVUserAttribute::initWithOrigin("auto", name, ZIVValue::initWithInt64(amount), now);
  }
  if (!updated) {
    // The validator refused the name made from the currency: treated as an invalid currency.
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22000,
                         "Cannot record transaction with invalid currency code", Context(currency));
    return true;
  }
  // Deletion runs only after the new attribute was built, so a name the validator refuses deletes
  // nothing. With a limit of 4 and four stored currencies, a fifth deletes the last attribute in
  // the database's list first, leaving four; the tests expect that to be the one set longest ago.
  // A limit of zero or less turns this off.
  if (!current && maxTrackedCurrencies > 0 &&
      static_cast<int64_t>(existing->size()) >= maxTrackedCurrencies && !existing->empty() &&
      existing->back()) {
    const std::string& oldest = existing->back()->name();
    fnd::Error deleteError;
    if (!database.deleteUserAttributeWithName(oldest, &deleteError)) {
      monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22004,
                           "Unable to delete Lifetime Value User property. Name, error",
                           fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(oldest))),
                           ZIVErrorContext(deleteError));
      return false;
    }
  }
  fnd::Error writeError;
  if (!database.updateUserAttribute(updated, &writeError) && !writeError.domain().empty()) {
    monitor.logWithLevel(ZIVLogLevel::kMonitoredError, 22005,
                         "Unable to upsert Lifetime Value User Attribute in database. Name, error",
                         fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(name))),
                         ZIVErrorContext(writeError));
    return false;
  }
  // The logged total is read back from the attribute just built, so it shows the value after
  // saturation.
  monitor.logWithLevel(ZIVLogLevel::kDebug, 22006, "Lifetime value has been updated in database",
                       fnd::Value(name + "=" + std::to_string(updated->value()->int64Value())));
  return true;
}
