/*
 * Builds user property records only through a validating factory and turns them into wire
 * messages. The factory checks the name, then the value against that name, and returns null on
 * either failure. The wire conversion picks the single value field from the value's kind and
 * converts the set time to milliseconds.
 */
#include "analytics/event_model/user_attribute.h"

#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event.h"
#include "analytics/proto/messages.h"

ZIVUserAttribute::ZIVUserAttribute(std::string origin, std::string name, ZIVValuePtr value,
                                   double lastSetTimestamp)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      value_(std::move(value)),
      lastSetTimestamp_(lastSetTimestamp) {}

std::shared_ptr<ZIVUserAttribute> ZIVUserAttribute::initWithOrigin(const std::string& origin,
                                                                   const std::string& name,
                                                                   ZIVValuePtr value,
                                                                   double lastSetTimestamp) {
  // The name is checked first because the value rules depend on the name, as with the longer
  // limits for some internal names.
  if (!ZIVDataTypeValidator::isValidInternalUserAttributeName(fnd::Value(name))) return nullptr;
  // A null value becomes an empty fnd::Value, so the validator judges it instead of dereferencing
  // a null pointer.
  const fnd::Value object =
      value ? fnd::Value(std::static_pointer_cast<fnd::Record>(value)) : fnd::Value();
  if (!ZIVDataTypeValidator::isValidInternalUserAttributeValue(object, name)) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<ZIVUserAttribute>(
      new ZIVUserAttribute(origin, name, std::move(value), lastSetTimestamp));
}

bool ZIVUserAttribute::isPublic() const { return !name_.empty() && name_[0] != '_'; }

std::shared_ptr<APMPBUserAttribute> ZIVUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::initWithMessageInfo(nullptr);
  if (!proto) return nullptr;
  NANOSetString(proto.get(), APMPBUserAttribute::kName, fnd::Value(name_));
  // Double is tested before int64 and string; a value of any other kind sets no value field.
  if (value_->isDouble()) {
    NANOSetDouble(proto.get(), APMPBUserAttribute::kDoubleValue, value_->doubleValue());
  } else if (value_->isInt64()) {
    NANOSetInt64(proto.get(), APMPBUserAttribute::kIntValue, value_->int64Value());
  } else if (auto text = value_->stringValue()) {
    NANOSetString(proto.get(), APMPBUserAttribute::kStringValue, fnd::Value(*text));
  }
  // A set time of 1.2345 seconds becomes 1234 milliseconds.
  NANOSetInt64(proto.get(), APMPBUserAttribute::kSetTimestampMillis,
               ZIVMillisecondsFromSeconds(lastSetTimestamp_));
  return proto;
}
