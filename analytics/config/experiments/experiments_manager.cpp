/*
 * Serves experiment flag values for several SDKs: each SDK registers default values and gets an
 * APMEClient, and a lookup resolves through that SDK's activated snapshot, then its launched
 * snapshot, then its defaults. APMEManager keeps the per-SDK maps (clients, defaults, pending,
 * activated and launched snapshots) and touches them only inside blocks run on one serial queue.
 * Queries and activation run synchronously on it, while registration, reset and the task manager
 * callbacks enqueue work asynchronously. Fetched snapshots become pending until
 * activateSnapshotOfSDK splits them into activated and launched. Clients hold the manager weakly
 * and forward their calls to it.
 */
#include "analytics/config/experiments/experiments_manager.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>

#include "analytics/config/experiments/experiment_flag.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor_context.h"

namespace {

// The experiments SDK version text; the version number drops its last three characters.
constexpr const char* kAPMESDKVersionString = "10000000";

// A short description of a snapshot for log contexts, or null.
fnd::Value SnapshotContext(const std::shared_ptr<APMESnapshot>& snapshot) {
  // Gives for example "sdk (2 experiments, 12.500000)", since std::to_string prints a double with
  // six decimals. A null snapshot yields a null value, so the log context still has its entry.
  if (!snapshot) return fnd::Value();
  return fnd::Value(snapshot->SDKName() + " (" + std::to_string(snapshot->experiments().size()) +
                    " experiments, " + std::to_string(snapshot->timestamp()) + ")");
}

// Passes the flag itself as a record so the log context shows its fields. A null flag becomes a
// null value.
fnd::Value FlagContext(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) return fnd::Value();
  return fnd::Value(std::static_pointer_cast<fnd::Record>(flag));
}

}  // namespace

// ---- APMEClient

APMEClient::APMEClient(std::shared_ptr<APMESDKProperty> property,
                       std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
                       std::weak_ptr<APMEManager> manager)
    : SDKProperty_(std::move(property)),
      defaultFlags_(std::move(defaultFlags)),
      manager_(std::move(manager)) {}

// Refuses a null property (830000) or absent default flags (830001). An empty but present vector
// is accepted. The client keeps the manager only weakly.
std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property,
    const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& defaultFlags,
    const std::shared_ptr<APMEManager>& manager) {
  if (!property) {
    APMELog(ZIVLogLevel::kError, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  if (!defaultFlags) {
    APMELog(ZIVLogLevel::kError, 830001, "Cannot initialize the client with nil default flags");
    return nullptr;
  }
  return std::shared_ptr<APMEClient>(new APMEClient(property, *defaultFlags, manager));
}

// Empty names are refused before reaching the manager. Once the manager is gone, every lookup
// yields null, defaults included, because the defaults live in the manager.
fnd::Value APMEClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    APMELog(ZIVLogLevel::kError, 830002, "Cannot get value for empty flag name");
    return fnd::Value();
  }
  auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(fnd::Value(flagName), fnd::Value(SDKName()))
                 : fnd::Value();
}

// Non-string keys log 830003 and give null. String keys go through valueForFlag, including its
// empty-name check.
fnd::Value APMEClient::objectForKeyedSubscript(const fnd::Value& key) const {
  if (!key.isString()) {
    APMELog(ZIVLogLevel::kError, 830003, "Cannot get flag value of an invalid flag name");
    return fnd::Value();
  }
  return valueForFlag(key.asString());
}

// Without a live manager, the error gets code 1 and ZIVSetError's result is returned. Otherwise
// activation runs synchronously on the manager's serial queue.
bool APMEClient::activateLatestSnapshot(fnd::Error* error) const {
  auto manager = manager_.lock();
  if (!manager) return ZIVSetError(error, 1, "The experiments manager is gone");
  return manager->activateSnapshotOfSDK(fnd::Value(SDKName()), error);
}

// True only for status 1, an activated snapshot whose age exceeds the time to live. Unregistered
// (-1) and missing (-2) both read as not stale.
bool APMEClient::hasStaleSnapshot() const {
  auto manager = manager_.lock();
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void APMEClient::resetToDefaults() const {
  if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  // mu_ guards delegate_ because the manager reads it on its serial queue while another thread may
  // set it. The delegate is weak, so a released observer reads back as null.
  dispatch::MutexLock lock(mu_);
  return delegate_.lock();
}

void APMEClient::setDelegate(const std::shared_ptr<APMEExperimentObserverDelegate>& delegate) {
  dispatch::MutexLock lock(mu_);
  delegate_ = delegate;
}

// ---- APMEManager

const std::shared_ptr<APMEManager>& APMEManager::sharedInstance() {
  // The shared_ptr is allocated with new and never deleted, so the shared manager is never
  // destroyed at exit. The lambda runs once and starts the task manager before any caller receives
  // the manager.
  static const std::shared_ptr<APMEManager>& manager = *new std::shared_ptr<APMEManager>([] {
    std::shared_ptr<APMEManager> made = initWithTaskManager(APMETaskManager::init());
    made->taskManager()->startTaskManager();
    return made;
  }());
  return manager;
}

// A null task manager yields null. The delegate hookup happens here, after the shared_ptr exists,
// because shared ownership of the manager is not available inside its constructor.
std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(
    std::shared_ptr<APMETaskManager> taskManager, std::shared_ptr<dispatch::Clock> clock,
    std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder) {
  if (!taskManager) return nullptr;
  std::shared_ptr<APMEManager> manager(
      new APMEManager(std::move(taskManager), std::move(clock), std::move(requestBuilder)));
  manager->taskManager_->setDelegate(manager);
  return manager;
}

// Without an injected request builder the shared one is used. A null clock is allowed and is
// resolved on each call in now().
APMEManager::APMEManager(std::shared_ptr<APMETaskManager> taskManager,
                         std::shared_ptr<dispatch::Clock> clock,
                         std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder)
    : taskManager_(std::move(taskManager)),
      serialQueue_(dispatch::Queue::create("APMEExperimentSerialQueue", dispatch::Qos::kUtility)),
      clock_(std::move(clock)),
      requestBuilder_(requestBuilder ? std::move(requestBuilder)
                                     : APMEExperimentRequestBuilder::sharedInstance()) {}

APMEManager::~APMEManager() = default;

const std::shared_ptr<APMEMonitor>& APMEManager::monitor() { return APMEMonitor::sharedMonitor(); }

int64_t APMEManager::version() { return versionFromString(kAPMESDKVersionString); }

// Drops the last three characters and parses the rest as decimal, for example "12345" gives "12"
// and then 12. Texts under four characters, any non-digit, or a value that might overflow on the
// next digit all give 0.
int64_t APMEManager::versionFromString(const std::string& text) {
  if (text.size() < 4) return 0;
  const std::string head = text.substr(0, text.size() - 3);
  int64_t value = 0;
  for (char c : head) {
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

double APMEManager::now() const {
  return (clock_ ? clock_ : dispatch::Clock::current())->wallTime();
}

// The block is moved into the queued task. Exceptions are caught and logged as 800017 so they do
// not escape into the queue.
void APMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  serialQueue_->async([block = std::move(block)] {
    try {
      if (block) block();
    } catch (...) {
      APMELog(ZIVLogLevel::kMonitoredError, 800017,
              "Exception on async Experimentation serial queue", {ZIVCurrentExceptionContext()});
    }
  });
}

// Waits for the block, which is why capturing it by reference is fine here. An exception is logged
// as 800018 and swallowed, so callers see whatever their output variables held before, such as a
// null value or -1.
void APMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
  serialQueue_->sync([&block] {
    try {
      if (block) block();
    } catch (...) {
      APMELog(ZIVLogLevel::kMonitoredError, 800018,
              "Exception on sync Experimentation serial queue", {ZIVCurrentExceptionContext()});
    }
  });
}

// Every default must convert through APMEFlagWithName; one bad entry (800002) aborts the whole
// registration. The client is returned at once, but the maps only change when the async block runs
// on the serial queue.
std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property, const fnd::Dictionary& defaultFlags) {
  if (!property) {
    APMELog(ZIVLogLevel::kError, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string sdkName = property->name();
  if (sdkName.empty()) {
    APMELog(ZIVLogLevel::kError, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  std::map<std::string, std::shared_ptr<APMPBFlag>> flagsByName;
  for (const auto& [name, value] : defaultFlags) {
    std::shared_ptr<APMPBFlag> flag = APMEFlagWithName(name, value);
    if (!flag) {
      APMELog(ZIVLogLevel::kError, 800002,
              "Cannot register experiment client invalid flags. Flag name, value", {name, value});
      return nullptr;
    }
    flags.push_back(flag);
    flagsByName[name.asString()] = flag;
  }
  std::shared_ptr<APMEClient> client =
      APMEClient::initWithSDKProperty(property, flags, shared_from_this());
  if (!client) {
    APMELog(ZIVLogLevel::kMonitoredError, 800004, "Cannot register client. SDK name",
            {fnd::Value(sdkName)});
    return nullptr;
  }
  // The weak capture lets the manager be destroyed while the block is still queued; the block then
  // does nothing.
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, client, property, sdkName, flagsByName] {
    auto self = weak.lock();
    if (!self) return;
    // Registering the same SDK name again replaces both its client and its whole default map, with
    // a warning.
    if (self->registeredClientsBySDKName_.count(sdkName)) {
      APMELog(ZIVLogLevel::kWarning, 800003,
              "Registered an SDK that has already registered. Default flags will be "
              "overwritten. SDK name",
              {fnd::Value(sdkName)});
    }
    self->registeredClientsBySDKName_[sdkName] = client;
    self->defaultFlagsBySDKName_[sdkName] = flagsByName;
    self->requestBuilder_->addSDKProperty(property);
    APMELog(ZIVLogLevel::kVerbose, 800005, "Registered client", {fnd::Value(sdkName)});
  });
  return client;
}

// Non-string (800006) and empty (800007) names give null. Otherwise the map is read synchronously
// on the serial queue, and an unregistered name gives null.
std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const fnd::Value& sdkName) {
  if (!sdkName.isString()) {
    APMELog(ZIVLogLevel::kError, 800006, "Cannot find the client for invalid SDK name");
    return nullptr;
  }
  if (sdkName.asString().empty()) {
    APMELog(ZIVLogLevel::kError, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<APMEClient> client;
  dispatchSyncOnSerialQueue([&] {
    auto it = registeredClientsBySDKName_.find(sdkName.asString());
    if (it != registeredClientsBySDKName_.end()) client = it->second;
  });
  return client;
}

// Checks, in order, the SDK name type, the flag name type, an empty SDK name and an empty flag
// name, each under its own code. It then resolves the value synchronously on the serial queue.
fnd::Value APMEManager::flagValueForFlagName(const fnd::Value& flagName,
                                             const fnd::Value& sdkName) {
  if (!sdkName.isString()) {
    APMELog(ZIVLogLevel::kError, 800008, "Cannot get flag value for an invalid SDK name");
    return fnd::Value();
  }
  if (!flagName.isString()) {
    APMELog(ZIVLogLevel::kError, 800009,
            "Cannot get flag value for invalid flag name. SDK name, flag name",
            {sdkName, flagName});
    return fnd::Value();
  }
  if (sdkName.asString().empty()) {
    APMELog(ZIVLogLevel::kError, 800010, "Cannot retrieve flag value for empty SDK name");
    return fnd::Value();
  }
  if (flagName.asString().empty()) {
    APMELog(ZIVLogLevel::kError, 800011, "Cannot retrieve flag value for empty flag name");
    return fnd::Value();
  }
  fnd::Value value;
  dispatchSyncOnSerialQueue(
      [&] { value = flagValueOnSerialQueue(flagName.asString(), sdkName.asString()); });
  return value;
}

// Must run on the serial queue. A null value at one level falls through to the next. For example,
// if "a" is absent from the activated snapshot, 2 in the launched one and defaulted to 1, the
// result is 2. An unregistered SDK, or a flag with no value at any level, gives null.
fnd::Value APMEManager::flagValueOnSerialQueue(const std::string& flagName,
                                               const std::string& sdkName) {
  assert(serialQueue_->isCurrent());
  const fnd::Value sdk(sdkName);
  const fnd::Value flag(flagName);
  if (!registeredClientsBySDKName_.count(sdkName)) {
    APMELog(ZIVLogLevel::kWarning, 800012, "SDK is not registered yet");
    return fnd::Value();
  }
  auto defaults = defaultFlagsBySDKName_.find(sdkName);
  if (defaults == defaultFlagsBySDKName_.end()) {
    APMELog(ZIVLogLevel::kWarning, 800013,
            "Cannot get flag for unregistered SDK. SDK name, flag name", {sdk, flag});
    return fnd::Value();
  }
  std::shared_ptr<APMESnapshot> activated =
      activatedSnapshotsBySDKName_.objectForKey(sdkName).value_or(nullptr);
  APMELog(ZIVLogLevel::kVerbose, 800015,
          "Looking for activated flag. SDK name, flag name, activated snapshot",
          {sdk, flag, SnapshotContext(activated)});
  if (activated) {
    fnd::Value value = APMEValueFromFlagProto(activated->flagByName(flagName).get());
    if (!value.isNull()) return value;
  }
  std::shared_ptr<APMESnapshot> launched =
      launchedSnapshotsBySDKName_.objectForKey(sdkName).value_or(nullptr);
  APMELog(ZIVLogLevel::kVerbose, 800016,
          "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched "
          "flag",
          {sdk, flag, SnapshotContext(launched)});
  if (launched) {
    fnd::Value value = APMEValueFromFlagProto(launched->flagByName(flagName).get());
    if (!value.isNull()) return value;
  }
  auto entry = defaults->second.find(flagName);
  if (entry == defaults->second.end()) {
    APMELog(ZIVLogLevel::kVerbose, 800014, "No default flag value. SDK name, flag name",
            {sdk, flag});
    return fnd::Value();
  }
  APMELog(ZIVLogLevel::kVerbose, 800019,
          "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
          "default flag",
          {sdk, flag, FlagContext(entry->second)});
  return APMEValueFromFlagProto(entry->second.get());
}

// Only clients with an empty diversion key contribute IDs from their activated snapshot. The
// result is sorted ascending and keeps duplicates when several SDKs carry the same ID.
std::vector<int64_t> APMEManager::experimentIDs() {
  std::vector<int64_t> ids;
  dispatchSyncOnSerialQueue([&] {
    for (const auto& [sdkName, client] : registeredClientsBySDKName_) {
      if (!client->SDKProperty()->diversionKey().empty()) continue;
      auto activated = activatedSnapshotsBySDKName_.objectForKey(sdkName).value_or(nullptr);
      if (!activated) continue;
      for (const auto& experiment : activated->experiments()) {
        ids.push_back(experiment->experimentID());
      }
    }
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each failed check fills error through ZIVAssertTrue and also logs a warning under the same code.
bool APMEManager::activateSnapshotOfSDK(const fnd::Value& sdkName, fnd::Error* error) {
  if (!ZIVAssertTrue(sdkName.isString(), error, 800021, "SDK name cannot be nil")) {
    APMELog(ZIVLogLevel::kWarning, 800021, "Cannot activate a pending snapshot for a nil SDK name");
    return false;
  }
  const std::string name = sdkName.asString();
  if (!ZIVAssertTrue(!name.empty(), error, 800022, "SDK name cannot be empty")) {
    APMELog(ZIVLogLevel::kWarning, 800022,
            "Cannot activate a pending snapshot for an empty SDK name");
    return false;
  }
  bool activated = false;
  dispatchSyncOnSerialQueue([&] { activated = activateSnapshotOnSerialQueue(name); });
  if (activated)
    APMELog(ZIVLogLevel::kVerbose, 800028, "Successfully activated a snapshot of SDK", {sdkName});
  return activated;
}

// Must run on the serial queue. An experiment with APMELaunchedExperimentID becomes a
// one-experiment launched snapshot that replaces the old one; if there are several, the last wins,
// and if there is none, the old launched snapshot stays. All other flags go into a fresh activated
// snapshot that replaces the previous one, so earlier activated flags do not carry over. The
// pending entry is then removed.
bool APMEManager::activateSnapshotOnSerialQueue(const std::string& sdkName) {
  assert(serialQueue_->isCurrent());
  std::shared_ptr<APMESnapshot> pending =
      pendingSnapshotsBySDKName_.objectForKey(sdkName).value_or(nullptr);
  if (!pending) {
    APMELog(ZIVLogLevel::kWarning, 800023, "No pending snapshot to activate. SDK name",
            {fnd::Value(sdkName)});
    return false;
  }
  // One timestamp is shared by the activated snapshot and the task manager call, so both record
  // the same activation time.
  const double current = now();
  std::shared_ptr<APMESnapshot> activated = APMESnapshot::initWithSDKName(sdkName, {});
  if (!activated) return false;
  activated->setTimestamp(current);
  for (const auto& experiment : pending->experiments()) {
    if (experiment->experimentID() == APMELaunchedExperimentID) {
      if (auto launched = APMESnapshot::initWithSDKName(sdkName, {experiment})) {
        launchedSnapshotsBySDKName_.setObject(launched, sdkName);
      }
    } else {
      activated->addFlags(experiment->flagValues(), fnd::Value(experiment->experimentID()));
    }
  }
  activatedSnapshotsBySDKName_.setObject(activated, sdkName);
  pendingSnapshotsBySDKName_.removeObjectForKey(sdkName);
  taskManager_->activatePendingSnapshot(pending, current);
  return true;
}

// Returns -1 for an empty or unregistered name and -2 when there is no activated snapshot or its
// timestamp is effectively zero. It returns 1 when the timestamp differs from now by more than
// APMEFlagTimeToLiveInSeconds in either direction, and 0 otherwise. If the limit were 100, a
// snapshot stamped 1000 would read 0 at 1050 and 1 at 1101.
int64_t APMEManager::activatedSnapshotStatusOfSDKName(const std::string& sdkName) {
  if (sdkName.empty()) {
    APMELog(ZIVLogLevel::kError, 800024, "Cannot check activated snapshot for empty SDK Name");
    return -1;
  }
  int64_t status = -1;
  dispatchSyncOnSerialQueue([&] {
    if (!registeredClientsBySDKName_.count(sdkName)) return;
    auto activated = activatedSnapshotsBySDKName_.objectForKey(sdkName).value_or(nullptr);
    if (!activated || activated->timestamp() <= DBL_EPSILON) {
      status = -2;
      return;
    }
    status = std::fabs(activated->timestamp() - now()) > APMEFlagTimeToLiveInSeconds ? 1 : 0;
  });
  return status;
}

// Only the activated snapshot is dropped, so later lookups fall back to the launched snapshot and
// then to the defaults. Without an activated snapshot it logs 800026 and leaves the task manager
// untouched.
void APMEManager::resetToDefaultsOfSDKName(const std::string& sdkName) {
  if (sdkName.empty()) {
    APMELog(ZIVLogLevel::kError, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    if (!activatedSnapshotsBySDKName_.objectForKey(sdkName)) {
      APMELog(ZIVLogLevel::kError, 800026, "Cannot reset to defaults for unregistered SDK name");
      return;
    }
    activatedSnapshotsBySDKName_.removeObjectForKey(sdkName);
    taskManager_->resetToDefaultsForSDKName(sdkName);
    APMELog(ZIVLogLevel::kVerbose, 800027, "Reset all experiments to default. SDK name",
            {fnd::Value(sdkName)});
  });
}

// Resets the task manager and then empties all three snapshot maps. Registered clients and their
// defaults remain, so lookups still answer with default values.
void APMEManager::reset() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->taskManager_->reset();
    self->activatedSnapshotsBySDKName_.removeAllObjects();
    self->pendingSnapshotsBySDKName_.removeAllObjects();
    self->launchedSnapshotsBySDKName_.removeAllObjects();
  });
}

// Clears the same maps as reset, but calls clearAndDelete on the task manager instead.
void APMEManager::clearAndDelete() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->taskManager_->clearAndDelete();
    self->activatedSnapshotsBySDKName_.removeAllObjects();
    self->pendingSnapshotsBySDKName_.removeAllObjects();
    self->launchedSnapshotsBySDKName_.removeAllObjects();
  });
}

// ---- APMETaskManagerDelegate

void APMEManager::taskManagerDidStartWithActivatedSnapshots(APMETaskManager& taskManager,
                                                            const APMESnapshots& activated,
                                                            const APMESnapshots& pending,
                                                            const APMESnapshots& launched) {
  (void)taskManager;
  // Fills the maps by each snapshot's SDK name, so if two snapshots in one list share a name, the
  // later one wins. This happens asynchronously, and lookups that run on the queue before it find
  // none of these snapshots.
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& s : activated) self->activatedSnapshotsBySDKName_.setObject(s, s->SDKName());
    for (const auto& s : pending) self->pendingSnapshotsBySDKName_.setObject(s, s->SDKName());
    for (const auto& s : launched) self->launchedSnapshotsBySDKName_.setObject(s, s->SDKName());
  });
}

// Fetching is wanted as soon as any registered client has no delegate, or its delegate answers
// true or gives no answer. Only an explicit false from every delegate, or no clients at all, gives
// false. The returned optional always holds a value.
std::optional<bool> APMEManager::taskManagerShouldFetchExperiments(APMETaskManager& taskManager) {
  (void)taskManager;
  bool shouldFetch = false;
  dispatchSyncOnSerialQueue([&] {
    for (const auto& [sdkName, client] : registeredClientsBySDKName_) {
      std::shared_ptr<APMEExperimentObserverDelegate> delegate = client->delegate();
      std::optional<bool> answer =
          delegate ? delegate->shouldFetchExperimentsForClient(*client) : std::nullopt;
      if (!answer.has_value() || *answer) {
        shouldFetch = true;
        return;
      }
    }
  });
  return shouldFetch;
}

// Copies of fetched snapshots are stored as pending for every SDK, registered or not. For
// registered SDKs whose delegate handles new snapshots, the copy is marked manually activated and
// handed back through upsertPendingSnapshots. Fetch errors reach a delegate only if it handles
// them, and that call runs on the serial queue. With neither snapshots nor errors, only 800020 is
// logged.
void APMEManager::taskManagerDidFinishFetchingExperimentSnapshots(APMETaskManager& taskManager,
                                                                  const APMESnapshots& snapshots,
                                                                  const APMESDKErrors& errors) {
  (void)taskManager;
  if (snapshots.empty() && errors.empty()) {
    APMELog(ZIVLogLevel::kWarning, 800020, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
    auto self = weak.lock();
    if (!self) return;
    APMESnapshots observed;
    for (const auto& snapshot : snapshots) {
      std::shared_ptr<APMESnapshot> copy = snapshot->copy();
      if (!copy) continue;
      self->pendingSnapshotsBySDKName_.setObject(copy, copy->SDKName());
      auto client = self->registeredClientsBySDKName_.find(copy->SDKName());
      if (client == self->registeredClientsBySDKName_.end()) continue;
      auto delegate = client->second->delegate();
      if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
        copy->setManuallyActivated(true);
        observed.push_back(copy);
      }
    }
    for (const auto& [sdkName, error] : errors) {
      auto client = self->registeredClientsBySDKName_.find(sdkName);
      if (client == self->registeredClientsBySDKName_.end()) continue;
      auto delegate = client->second->delegate();
      if (delegate && delegate->respondsToClientDidReceiveFetchError()) {
        delegate->clientDidReceiveFetchError(client->second, error);
      }
    }
    // Snapshots nobody observes are already stored as fetched; only the observed ones change.
    if (!observed.empty()) self->taskManager_->upsertPendingSnapshots(observed);
  });
}

// Notifies each snapshot's client delegate on the delegate's own queue, or on the main queue if it
// gives none. Snapshots of unregistered SDKs, or whose delegate lacks the new-snapshot handler,
// are logged and skipped.
void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                                       const APMESnapshots& snapshots) {
  (void)taskManager;
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& snapshot : snapshots) {
      auto entry = self->registeredClientsBySDKName_.find(snapshot->SDKName());
      std::shared_ptr<APMEClient> client =
          entry == self->registeredClientsBySDKName_.end() ? nullptr : entry->second;
      std::shared_ptr<APMEExperimentObserverDelegate> delegate =
          client ? client->delegate() : nullptr;
      if (!delegate || !delegate->respondsToClientDidReceiveNewSnapshot()) {
        APMELog(ZIVLogLevel::kError, 800021,
                "Cannot notify new snapshot for SDK because the delegate does not implement "
                "-clientDidReceiveNewSnapshot:",
                {fnd::Value(snapshot->SDKName())});
        continue;
      }
      std::shared_ptr<dispatch::Queue> queue = delegate->queue();
      if (!queue) queue = dispatch::Queue::main();
      queue->async([delegate, client] { delegate->clientDidReceiveNewSnapshot(client); });
    }
  });
}
