/*
 * Implements APMESnapshot, the experiments of one SDK name kept in a dictionary keyed by
 * experiment ID. Every way of building one (typed lists, Snapshot messages, copy()) goes through
 * the Value-based initWithSDKName. That initializer checks the whole list before building
 * anything, then stores a copy of each experiment. addFlag routes flags into an existing or a new
 * experiment, and proto() writes the snapshot back into message form.
 */
#include "analytics/config/experiments/experiment_snapshot.h"

#include "analytics/config/experiments/experiments_monitor.h"
#include "platform/dispatch/clock.h"

namespace {

// A null experiment becomes a null value, which the Value-based initializer refuses with 840002,
// so a typed list holding a null fails as a whole.
fnd::Value ExperimentValue(const std::shared_ptr<APMEExperiment>& experiment) {
  if (!experiment) return fnd::Value();
  return fnd::Value(std::static_pointer_cast<fnd::Record>(experiment));
}

}  // namespace

APMESnapshot::APMESnapshot(std::string sdkName, double timestamp)
    : SDKName_(std::move(sdkName)), timestamp_(timestamp) {}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(const fnd::Value& sdkName,
                                                            const fnd::Value& experiments) {
  // An empty string is refused as well as a non-string, so a Snapshot message without a name,
  // passed on as null, yields no snapshot.
  if (!sdkName.isString() || sdkName.asString().empty()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 840000,
            "Cannot create snapshot with an invalid SDK name");
    return nullptr;
  }
  const fnd::Array* list = experiments.array();
  if (!list) {
    // Only an array is a list; anything else counts as no list at all.
    APMELog(ZIVLogLevel::kSilentMonitoredError, 840001,
            "Cannot create snapshot with an experiment list of nil");
    return nullptr;
  }
  // Every element is checked before anything is built, so one bad element refuses the whole list
  // and nothing is left half made.
  for (const fnd::Value& item : *list) {
    if (!item.recordAs<APMEExperiment>()) {
      APMELog(ZIVLogLevel::kSilentMonitoredError, 840002,
              "Cannot create snapshot with an invalid experiment");
      return nullptr;
    }
  }
  std::shared_ptr<APMESnapshot> snapshot(
      new APMESnapshot(sdkName.asString(), dispatch::Clock::current()->wallTime()));
  for (const fnd::Value& item : *list) {
    // Each experiment is copied, so later changes to the caller's objects do not reach the
    // snapshot; a later element with the same ID replaces an earlier one.
    std::shared_ptr<APMEExperiment> experiment = item.recordAs<APMEExperiment>()->copy();
    snapshot->experiments_.setObject(experiment, experiment->experimentID());
  }
  return snapshot;
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(
    const std::string& sdkName, const std::vector<std::shared_ptr<APMEExperiment>>& experiments) {
  fnd::Array list;
  for (const auto& experiment : experiments) list.push_back(ExperimentValue(experiment));
  return initWithSDKName(fnd::Value(sdkName), fnd::Value(std::move(list)));
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithProtobuf(const APMPBSnapshot& proto) {
  std::optional<std::string> name = NANOGetString(&proto, APMPBSnapshot::kSdkName);
  std::optional<fnd::Array> items =
      NANOGetArray(&proto, APMPBSnapshot::kExperiments, &APMPBExperiment::messageClass());
  fnd::Array experiments;
  // A missing experiments field reads as an empty list, which still makes a valid snapshot with no
  // experiments.
  for (const fnd::Value& item : items.value_or(fnd::Array())) {
    auto message = item.recordAs<APMPBExperiment>();
    if (!message) continue;
    // Failed experiments are skipped.
    if (auto experiment = APMEExperiment::initWithProtobuf(*message)) {
      experiments.push_back(ExperimentValue(experiment));
    }
  }
  return initWithSDKName(name ? fnd::Value(*name) : fnd::Value(),
                         fnd::Value(std::move(experiments)));
}

std::shared_ptr<APMESnapshot> APMESnapshot::copy() const {
  // Going through the initializer gives the copy a fresh timestamp from the current clock and
  // leaves manuallyActivated false.
  return initWithSDKName(SDKName_, experiments());
}

std::vector<std::shared_ptr<APMEExperiment>> APMESnapshot::experiments() const {
  return experiments_.allValues();
}

std::shared_ptr<APMPBFlag> APMESnapshot::flagByName(const std::string& name) const {
  // Experiments are visited in the dictionary's value order, so when two hold the same flag name
  // the first one met wins.
  for (const auto& experiment : experiments_.allValues()) {
    if (auto flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

void APMESnapshot::addFlag(const fnd::Value& flag, const fnd::Value& experimentID) {
  if (experimentID.isNull()) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 840003, "Cannot add flag into empty experiment ID");
    return;
  }
  auto message = flag.recordAs<APMPBFlag>();
  if (!message) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 840004,
            "Cannot add an invalid flag into a snapshot");
    return;
  }
  const int64_t id = experimentID.asInt();
  // An existing experiment of this ID takes the flag in place; only when none exists is a new one
  // made, holding just this flag.
  if (std::optional<std::shared_ptr<APMEExperiment>> experiment = experiments_.objectForKey(id)) {
    (*experiment)->addFlag(message);
    return;
  }
  // If the experiment cannot be made, nothing is stored and no further line is logged here.
  if (auto experiment = APMEExperiment::initWithExperimentID(experimentID, fnd::Array{flag})) {
    experiments_.setObject(experiment, experiment->experimentID());
  }
}

void APMESnapshot::addFlags(const fnd::Array& flags, const fnd::Value& experimentID) {
  // Each flag is handled on its own, so a bad flag is logged and skipped while the others are
  // still added.
  for (const fnd::Value& flag : flags) addFlag(flag, experimentID);
}

std::shared_ptr<APMPBSnapshot> APMESnapshot::proto() const {
  auto proto = APMPBSnapshot::initWithBuffer(nullptr);
  if (!proto) return nullptr;
  NANOSetString(proto.get(), APMPBSnapshot::kSdkName, fnd::Value(SDKName_));
  fnd::Array experiments;
  for (const auto& experiment : experiments_.allValues()) {
    // An experiment whose proto() is null is left out of the message.
    if (auto message = experiment->proto()) {
      experiments.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(message)));
    }
  }
  // The experiments field is set even when the list is empty.
  NANOSetArray(proto.get(), APMPBSnapshot::kExperiments, &experiments);
  return proto;
}
