/*
 * Builds ZIVValue records, each an fnd::Value tagged as string, double, int64 or array.
 * valueFromObject picks the tag from the object's kind, and the typed initialisers check that
 * kind. Every refusal logs an error with its code through the shared monitor and returns null.
 * Readers answer a neutral value when the tag does not match. Copies, equality, hash and
 * description let a ZIVValue serve as an fnd::Record.
 */
#include "analytics/foundation/value.h"

#include <charconv>
#include <typeinfo>

#include "analytics/foundation/monitor.h"

namespace {

// With a context, the log's context array holds only that object; without one the array is empty.
void LogRefusal(int64_t code, const std::string& message, const fnd::Value* context) {
  fnd::Array contexts;
  if (context) contexts.push_back(*context);
  ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kError, code, message, contexts);
}

// The shortest text that reads back as the same double, as the platform prints numbers.
std::string DoubleDescription(double value) {
  char buffer[64];
  // std::to_chars with no format gives the shortest round-trip form, and result.ptr marks its end:
  // 1.0 gives "1", 0.1 gives "0.1".
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

}  // namespace

ZIVValue::ZIVValue(int64_t valueType, fnd::Value value)
    : valueType_(valueType), value_(std::move(value)) {}

ZIVValuePtr ZIVValue::valueFromObject(const fnd::Value& object) {
  // This form never accepts an array.
  return valueFromObject(object, false);
}

ZIVValuePtr ZIVValue::valueFromObject(const fnd::Value& object, bool allowArray) {
  if (object.isNull()) {
    LogRefusal(35000, "Cannot create Value type with nil value", nullptr);
    return nullptr;
  }
  // An object that already holds a ZIVValue record is returned as that same pointer, not copied.
  if (auto value = object.recordAs<ZIVValue>()) return value;
  if (object.isString()) return std::make_shared<ZIVValue>(kString, object);
  if (object.isDouble()) return std::make_shared<ZIVValue>(kDouble, object);
  // Booleans become int64: true gives 1, false gives 0.
  if (object.isInt() || object.isBool()) {
    return std::make_shared<ZIVValue>(kInt64, fnd::Value::Int64(object.asInt()));
  }
  // An array that is not allowed falls through to refusal 35001, with the array as the context.
  if (object.isArray() && allowArray) return initWithArray(object);
  LogRefusal(35001,
             "Cannot create Value type with unsupported value. The Value has to be NSNumber, "
             "NSString or NSArray (if supported). Value",
             &object);
  return nullptr;
}

ZIVValuePtr ZIVValue::initWithDouble(double value) {
  return std::make_shared<ZIVValue>(kDouble, fnd::Value(value));
}

ZIVValuePtr ZIVValue::initWithInt64(int64_t value) {
  return std::make_shared<ZIVValue>(kInt64, fnd::Value::Int64(value));
}

ZIVValuePtr ZIVValue::initWithString(const std::string& value) {
  return std::make_shared<ZIVValue>(kString, fnd::Value(value));
}

ZIVValuePtr ZIVValue::initWithString(const fnd::Value& object) {
  if (object.isNull()) {
    LogRefusal(35002, "Cannot create String value with nil", nullptr);
    return nullptr;
  }
  if (!object.isString()) {
    LogRefusal(35003, "Cannot create String value with non-string value. Value", &object);
    return nullptr;
  }
  return std::make_shared<ZIVValue>(kString, object);
}

ZIVValuePtr ZIVValue::initWithArray(const fnd::Value& object) {
  if (object.isNull()) {
    LogRefusal(35004, "Cannot create Array value with nil", nullptr);
    return nullptr;
  }
  if (!object.isArray()) {
    LogRefusal(35005, "Cannot create Array value with non-array value. Value", &object);
    return nullptr;
  }
  // A new array of the items; fnd::Value copies are independent of the caller's array.
  return std::make_shared<ZIVValue>(kArray, fnd::Value(fnd::Array(*object.array())));
}

// Readers do not convert: an int64 1 reads 0.0 as a double, and a double reads 0 as an int64.
double ZIVValue::doubleValue() const { return valueType_ == kDouble ? value_.asDouble() : 0.0; }

int64_t ZIVValue::int64Value() const { return valueType_ == kInt64 ? value_.asInt() : 0; }

std::optional<std::string> ZIVValue::stringValue() const {
  if (valueType_ != kString || !value_.isString()) return std::nullopt;
  return value_.asString();
}

const fnd::Array* ZIVValue::arrayValue() const {
  return valueType_ == kArray ? value_.array() : nullptr;
}

ZIVValuePtr ZIVValue::copy() const { return std::make_shared<ZIVValue>(valueType_, value_); }

// The object wraps a fresh copy, so its record is not this one.
fnd::Value ZIVValue::asObject() const {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(copy()));
}

bool ZIVValue::isEqual(const fnd::Record& other) const {
  // The exact type must match, so an object of any class derived from ZIVValue compares unequal.
  if (typeid(other) != typeid(ZIVValue)) return false;
  const auto& value = static_cast<const ZIVValue&>(other);
  // The tag counts too: int64 1 and double 1.0 differ.
  return valueType_ == value.valueType_ && value_ == value.value_;
}

size_t ZIVValue::hash() const {
  // Equal tag and value give equal hashes, as isEqual requires.
  return static_cast<size_t>(static_cast<uint64_t>(valueType_) * 31u) ^ value_.hash();
}

std::string ZIVValue::description() const {
  // The switch follows the stored value's kind, not the tag. Strings come out raw, without quotes.
  switch (value_.kind()) {
    case fnd::Value::Kind::kString:
      return value_.asString();
    case fnd::Value::Kind::kInt:
      return std::to_string(value_.asInt());
    case fnd::Value::Kind::kDouble:
      return DoubleDescription(value_.asDouble());
    default:
      return value_.description();
  }
}
