/*
 * Default purchase hooks. Amounts are turned into micros by way of a decimal number, so a double
 * keeps the value of its shortest text. The sandbox and receipt checks pass straight through to
 * APMAEU::isASRS and ZIVParseData.
 */
#include "analytics/engine/upload/bundling_hooks.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "analytics/attribution/purchases/purchase_parameters.h"
#include "analytics/attribution/purchases/receipt_parser.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/value.h"
#include "platform/storekit/decimal_number.h"

std::optional<int64_t> ZIVDecimalValueInMicros(const fnd::Value& number) {
  if (number.isInt()) return ZIVValueInMicros(SKDecimalNumber::fromInt64(number.asInt()));
  if (!number.isDouble()) return std::nullopt;
  const double value = number.asDouble();
  if (std::isnan(value)) return std::nullopt;
  // Infinities do not fail. They saturate at the int64 maximum or minimum by sign.
  if (std::isinf(value)) {
    return value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  char buffer[64];
  // Without a format, std::to_chars writes the shortest text that reads back as the same double.
  // So 2.01 stays "2.01" and the decimal number never sees 2.00999…; 64 chars holds any double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) return std::nullopt;
  std::optional<SKDecimalNumber> decimal =
      SKDecimalNumber::fromString(std::string_view(buffer, end - buffer));
  if (!decimal) return std::nullopt;
  return ZIVValueInMicros(*decimal);
}

std::optional<int64_t> ZIVPurchaseHooks::valueInMicros(const ZIVValue& value) {
  // Int64 values take the exact integer path, and doubles take the text path above.
  if (value.isInt64()) return ZIVDecimalValueInMicros(fnd::Value::Int64(value.int64Value()));
  if (value.isDouble()) return ZIVDecimalValueInMicros(fnd::Value(value.doubleValue()));
  return std::nullopt;
}

bool ZIVPurchaseHooks::isSandboxReceipt() { return APMAEU::isASRS(); }

bool ZIVPurchaseHooks::validateStoreReceipt() { return ZIVParseData(); }
