/*
 * Builds experiments that hold protobuf flags indexed by their names, from loose values, typed
 * flag lists or an experiment protobuf, and writes them back out as protobuf. The value-based
 * factory checks the ID and every flag before building anything, logging a numbered error and
 * returning nullptr on the first failure. Both addFlag overloads log and skip bad input instead.
 * The typed factory wraps its flags as values and reuses the value-based checks, while proto()
 * turns the stored flags back into values for the protobuf array.
 */
#include "analytics/config/experiments/experiment.h"

#include "analytics/config/experiments/experiment_flag.h"
#include "analytics/config/experiments/experiments_monitor.h"

// A null pointer becomes a null value; otherwise the flag is stored as a record inside the value.
fnd::Value APMEFlagValue(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) return fnd::Value();
  return fnd::Value(std::static_pointer_cast<fnd::Record>(flag));
}

std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(const fnd::Value& experimentID,
                                                                     const fnd::Value& flags) {
  if (experimentID.isNull()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870000, "Cannot create an experiment without ID");
    return nullptr;
  }
  // Booleans are accepted alongside numbers and converted with asInt.
  if (!experimentID.isNumber() && !experimentID.isBool()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870001, "Experiment ID must be a number. ID",
            {experimentID});
    return nullptr;
  }
  const fnd::Array* list = flags.array();
  if (!list) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870002,
            "Cannot create an experiment with invalid flags");
    return nullptr;
  }
  // Every item is checked before any is added, so one bad item yields no experiment instead of a
  // partial one.
  for (const fnd::Value& item : *list) {
    if (!item.recordAs<APMPBFlag>()) {
      APMELog(ZIVLogLevel::kSilentMonitoredError, 870003,
              "Cannot add non-flag into the experiment. Flag", {item});
      return nullptr;
    }
  }
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(experimentID.asInt()));
  for (const fnd::Value& item : *list) experiment->addFlag(item.recordAs<APMPBFlag>());
  return experiment;
}

std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(
    int64_t experimentID, const std::vector<std::shared_ptr<APMPBFlag>>& flags) {
  fnd::Array list;
  for (const auto& flag : flags) list.push_back(APMEFlagValue(flag));
  return initWithExperimentID(fnd::Value(experimentID), fnd::Value(std::move(list)));
}

// Nothing is checked here. A missing flags field gives an empty experiment, and bad items are
// logged and skipped by addFlag.
std::shared_ptr<APMEExperiment> APMEExperiment::initWithProtobuf(const APMPBExperiment& proto) {
  const int64_t experimentID = NANOGetInt32(&proto, APMPBExperiment::kExperimentId);
  std::optional<fnd::Array> flags =
      NANOGetArray(&proto, APMPBExperiment::kFlags, &APMPBFlag::messageClass());
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(experimentID));
  for (const fnd::Value& item : flags.value_or(fnd::Array())) experiment->addFlag(item);
  return experiment;
}

// Builds a new experiment with the same ID and a copy of the name-to-flag table.
std::shared_ptr<APMEExperiment> APMEExperiment::copy() const {
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(experimentID_));
  experiment->flags_ = flags_;
  return experiment;
}

void APMEExperiment::addFlag(const fnd::Value& flag) {
  if (flag.isNull()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870004,
            "Cannot add empty flag into an experiment. ID", {fnd::Value(experimentID_)});
    return;
  }
  auto message = flag.recordAs<APMPBFlag>();
  if (!message) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870005,
            "Cannot add non-flag object into the experiment. Flag", {flag});
    return;
  }
  addFlag(message);
}

void APMEExperiment::addFlag(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870004,
            "Cannot add empty flag into an experiment. ID", {fnd::Value(experimentID_)});
    return;
  }
  // Flags are indexed by name, so a flag without a name cannot be stored.
  const std::string name = APMEFlagName(*flag);
  if (name.empty()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870006,
            "Cannot add a flag without name into an experiment. ID", {fnd::Value(experimentID_)});
    return;
  }
  flags_.setObject(flag, name);
}

std::shared_ptr<APMPBFlag> APMEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 870007,
            "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  // An unknown name gives nullptr.
  return flags_.objectForKey(name).value_or(nullptr);
}

std::vector<std::shared_ptr<APMPBFlag>> APMEExperiment::flags() const { return flags_.allValues(); }

fnd::Array APMEExperiment::flagValues() const {
  fnd::Array list;
  for (const auto& flag : flags_.allValues()) list.push_back(APMEFlagValue(flag));
  return list;
}

std::shared_ptr<APMPBExperiment> APMEExperiment::proto() const {
  auto proto = APMPBExperiment::initWithBuffer(nullptr);
  if (!proto) return nullptr;
  // The ID is narrowed to 32 bits, matching the 32-bit read in initWithProtobuf.
  NANOSetInt32(proto.get(), APMPBExperiment::kExperimentId, static_cast<int32_t>(experimentID_));
  fnd::Array flags = flagValues();
  NANOSetArray(proto.get(), APMPBExperiment::kFlags, &flags);
  return proto;
}
