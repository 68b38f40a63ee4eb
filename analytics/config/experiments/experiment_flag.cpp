/*
 * Converts between loosely typed values and Flag messages. APMEFlagWithName validates a name and a
 * value, then writes the value into the one field that matches its kind. APMEValueFromFlagProto
 * reads back the first value field present, and APMEFlagName reads the name. Bad input is logged
 * with its own code and answered with null.
 */
#include "analytics/config/experiments/experiment_flag.h"

#include "analytics/config/experiments/experiments_monitor.h"

std::shared_ptr<APMPBFlag> APMEFlagWithName(const fnd::Value& name, const fnd::Value& value) {
  if (name.isNull()) {
    APMELog(ZIVLogLevel::kMonitoredError, 850000, "Flag name must not be nil");
    return nullptr;
  }
  if (!name.isString()) {
    APMELog(ZIVLogLevel::kMonitoredError, 850001, "Flag name must be a string",
            {fnd::Value(APMEClassNameOfValue(name))});
    return nullptr;
  }
  // The checks run in order and each returns at once, so a null name given with a bad value logs
  // only 850000.
  if (!value.isString() && !value.isNumber() && !value.isBool()) {
    APMELog(ZIVLogLevel::kMonitoredError, 850002, "Flag value is invalid",
            {fnd::Value(APMEClassNameOfValue(value))});
    return nullptr;
  }
  auto flag = APMPBFlag::initWithBuffer(nullptr);
  if (!flag) return nullptr;
  NANOSetString(flag.get(), APMPBFlag::kName, name);
  // A bool passes the check above but is not a double, so it falls to the last branch: true is
  // written as int_value 1, and bool_value is never set here.
  if (value.isString()) {
    NANOSetString(flag.get(), APMPBFlag::kStringValue, value);
  } else if (value.isDouble()) {
    NANOSetDouble(flag.get(), APMPBFlag::kDoubleValue, value.asDouble());
  } else {
    NANOSetInt64(flag.get(), APMPBFlag::kIntValue, value.asInt());
  }
  return flag;
}

fnd::Value APMEValueFromFlagProto(const APMPBFlag* flag) {
  if (!flag) return fnd::Value();
  // Because int_value is read first, a message that has both int_value and string_value set reads
  // back as the int.
  if (NANOHasField(flag, APMPBFlag::kIntValue)) {
    return fnd::Value::Int64(NANOGetInt64(flag, APMPBFlag::kIntValue));
  }
  if (NANOHasField(flag, APMPBFlag::kDoubleValue)) {
    return fnd::Value(NANOGetDouble(flag, APMPBFlag::kDoubleValue));
  }
  if (NANOHasField(flag, APMPBFlag::kStringValue)) {
    // A present string field reads back empty when it has no bytes.
    return fnd::Value(NANOGetString(flag, APMPBFlag::kStringValue).value_or(std::string()));
  }
  if (NANOHasField(flag, APMPBFlag::kBoolValue)) {
    return fnd::Value(NANOGetBool(flag, APMPBFlag::kBoolValue));
  }
  return fnd::Value();
}

std::string APMEFlagName(const APMPBFlag& flag) {
  return NANOGetString(&flag, APMPBFlag::kName).value_or(std::string());
}
