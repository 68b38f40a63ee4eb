// Test support for the attribution tests: a fake engine over a real database, persisted
// configuration, server settings and worker queue in the test's own home with a manual clock; a
// network transport that answers with scripted replies and records what was sent.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/attribution/attribution_engine.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_test_support.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/test_support.h"
#include "analytics/storage/database.h"
#include "platform/vendor/utilities/network.h"

namespace attribution_test {

// Answers every request with the next scripted reply (an error when none is left).
class ScriptedTransport : public ZUZOzuriviTransport {
 public:
  // status and body are used only when transportError is false.
  struct Reply {
    int64_t status = 200;
    std::string body;
    bool transportError = false;
  };
  // The lock covers only the reply queue and the record, and done runs after it is released, on
  // the calling thread, so a completion may call add or requests without deadlock. Every request
  // is recorded, including those answered with an error.
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      if (replies_.empty()) {
        reply.transportError = true;
      } else {
        reply = replies_.front();
        replies_.pop_front();
      }
    }
    ZUZOzuriviTransportResult result;
    if (reply.transportError) {
      result.error = fnd::Error(kZUZOzuriviErrorDomain, kZUZOzuriviErrorTransport);
    } else {
      // The response echoes the request's URL with no headers, and the body string is copied byte
      // for byte.
      result.response = ZUZOzuriviHTTPResponse{reply.status, request.url, {}};
      result.body.assign(reply.body.begin(), reply.body.end());
    }
    done(std::move(result));
  }
  void add(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy so a test can inspect it while other requests are still arriving.
  std::vector<ZUZOzuriviRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<ZUZOzuriviRequest> requests_;
};

struct LoggedEvent {
  std::string origin;
  std::string name;
  fnd::Dictionary parameters;
};

class FakeEngine : public ZIVAttributionEngine {
 public:
  // Members initialize in declaration order, so clock_ exists before scheduler_ uses it and
  // transport_ before network_; persisted_, database_ and settings_ are made in the body because
  // each needs the one before.
  FakeEngine(std::shared_ptr<dispatch::ManualClock> clock,
             const std::vector<std::pair<std::string, std::string>>& settings)
      : clock_(std::move(clock)),
        scheduler_("com.example.attribution.worker", nullptr, clock_),
        transport_(std::make_shared<ScriptedTransport>()),
        network_(std::make_shared<ZUZOzurivi>("attribution.example", transport_)),
        userDefaults_("com.example.attribution.defaults") {
    persisted_ = ZIVPersistedConfig::create("com.example.attribution.test", clock_);
    fnd::Error error;
    // The database opens over the persisted config and the manual clock; the error filled in here
    // is not read afterwards.
    database_ =
        ZIVDatabase::initWithDatabaseName("attribution.sql", persisted_, &error, {nullptr, clock_});
    ZIVRemoteConfigEnvironment environment;
    environment.clock = clock_;
    environment.infoDictionaryValue = [](const std::string&) { return std::nullopt; };
    environment.bundleIdentifier = [] { return std::string("com.example.app"); };
    // The settings get a null database and manager, no info-dictionary values and a fixed bundle
    // identifier, so they depend only on the pairs the fixture passes.
    settings_ = ZIVRemoteConfig::initWithAppID(
        "1:123:ios:abc", std::shared_ptr<ZIVDatabase>(), rc_test::Config("1:123:ios:abc", settings),
        persisted_, std::shared_ptr<APMEManager>(), environment);
  }
  // Draining first lets blocks queued by the code under test finish before the members they use
  // are destroyed.
  ~FakeEngine() override { drain(); }

  // Runs everything queued on the worker queue so far.
  void drain() {
    // Waits for its own empty block, which for a queue that runs blocks in order means everything
    // enqueued before it has run.
    scheduler_.dispatchSyncOnWorkerQueueBlockID("drain", [] {});
  }
  // Runs the block on the worker queue and waits for it.
  void onWorker(const std::function<void()>& block) {
    scheduler_.dispatchSyncOnWorkerQueueBlockID("test", block);
  }

  // ZIVAttributionEngine.
  std::shared_ptr<dispatch::Clock> clock() const override { return clock_; }
  ZIVScheduler& scheduler() override { return scheduler_; }
  std::shared_ptr<ZIVDatabase> database() override { return database_; }
  std::shared_ptr<ZIVRemoteConfig> remoteConfig() override { return settings_; }
  std::shared_ptr<ZIVPersistedConfig> persistedConfig() override { return persisted_; }
  ZIVUserDefaults& userDefaults() override { return userDefaults_; }
  ZIVRuntimeClassRegistry& classRegistry() override { return registry_; }
  std::shared_ptr<ZUZOzurivi> network() override { return network_; }
  // Every call makes a fresh network object on the same transport, so its requests are scripted
  // and recorded in the same place as the engine's.
  std::shared_ptr<ZUZOzurivi> makeNetwork() override {
    return std::make_shared<ZUZOzurivi>("attribution.example", transport_);
  }
  // The network argument is ignored; one test flag answers for all of them.
  bool hasUploadInProgress(const ZUZOzurivi&) override { return uploadInProgress; }
  void setNetworkTimeout(double seconds) override { timeout_ = seconds; }
  double networkTimeout() const override { return timeout_; }
  // pendingHistory keeps every call, including repeats of the same value, so a test can check the
  // order of setting and clearing.
  void setIsNetworkRequestPending(bool pending) override {
    pending_ = pending;
    pendingHistory.push_back(pending);
  }
  void updateSchedule() override { ++updateScheduleCount; }
  bool isAdStorageDenied() override { return adStorageDenied; }
  bool isAdUserDataDenied() override { return adUserDataDenied; }
  std::optional<int64_t> adPersonalization() override { return adPersonalizationValue; }
  std::string consentSignals() override { return "G111"; }
  bool hasLimitedAdTracking() override { return knowsLimitedAdTracking; }
  bool limitedAdTracking() override { return limitedAdTrackingOn; }
  std::optional<std::string> resettableDeviceID() override { return deviceID; }
  std::optional<std::string> appID() override { return std::string("1:123:ios:abc"); }
  uint64_t appleConsentStatus() override { return consentStatus; }
  int64_t libraryVersion() override { return 120500; }
  double initializationTimestamp() override { return initTime; }
  bool isFromAppStore() override { return fromAppStore; }
  std::vector<std::string> launchArguments() override { return arguments; }
  // Keys not put in info answer nullopt, as a missing bundle key would.
  std::optional<fnd::Value> infoDictionaryValue(const std::string& key) override {
    auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    return found->second;
  }
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) override {
    internalEvents.push_back(event);
  }
  void notifyEventListeners(const std::shared_ptr<ZIVEvent>& event) override {
    listenerEvents.push_back(event);
  }
  void writeEventOnWorkerQueue(const std::shared_ptr<ZIVEvent>& event) override {
    writtenEvents.push_back(event);
  }
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<ZIVUserAttribute>& attribute) override {
    // A failed write marks the running test as failed but lets it continue.
    EXPECT_TRUE(database_->updateUserAttribute(attribute));
  }
  void removeUserAttributeOnWorkerQueue(const std::string& name) override {
    EXPECT_TRUE(database_->deleteUserAttributeWithName(name));
  }
  fnd::Dictionary paramsWithAddedFirstOpenConsentedEventParams(
      const fnd::Dictionary& parameters) override {
    fnd::Dictionary out = parameters;
    out.set("_fot_test", fnd::Value::Int64(1));
    return out;
  }
  // Logging can come from any thread, so only this record is kept under mu_; the public vectors
  // are appended without a lock and are meant for worker-queue calls.
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const fnd::Dictionary& parameters) override {
    std::lock_guard<std::mutex> lock(mu_);
    loggedEvents_.push_back({origin, name, parameters});
  }
  bool sendDeepLinkURLToAppDelegateOnMainThread(
      const std::string& url, const std::optional<fnd::Dictionary>& extraInfo) override {
    // Each delivery is recorded whatever the answer; appTakesDeepLinks defaults to false, matching
    // the default engine.
    deliveredLinks.push_back({url, extraInfo});
    return appTakesDeepLinks;
  }

  std::vector<LoggedEvent> loggedEvents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return loggedEvents_;
  }
  // Reads the database directly; nullopt when the attribute is absent or has no value.
  std::optional<int64_t> intAttribute(const std::string& name) {
    auto attribute = database_->userAttributeWithName(name);
    if (!attribute || !attribute->value()) return std::nullopt;
    return attribute->value()->int64Value();
  }

  ScriptedTransport& transport() { return *transport_; }
  // From now on the engine has no network object, as when it could not make one.
  void dropNetwork() { network_.reset(); }
  bool pending() const { return pending_; }

  // Scripted surroundings.
  bool adStorageDenied = false;
  bool adUserDataDenied = false;
  std::optional<int64_t> adPersonalizationValue;
  bool knowsLimitedAdTracking = true;
  bool limitedAdTrackingOn = false;
  // Set to nullopt to script a device without a resettable ID.
  std::optional<std::string> deviceID = std::string("AAAA-BBBB");
  uint64_t consentStatus = 0;
  double initTime = 1700000000.0;
  bool fromAppStore = false;
  bool uploadInProgress = false;
  bool appTakesDeepLinks = false;
  std::vector<std::string> arguments;
  std::map<std::string, fnd::Value> info;

  // What the engine was asked to do.
  std::vector<std::shared_ptr<ZIVEvent>> internalEvents;
  std::vector<std::shared_ptr<ZIVEvent>> listenerEvents;
  std::vector<std::shared_ptr<ZIVEvent>> writtenEvents;
  std::vector<bool> pendingHistory;
  int updateScheduleCount = 0;
  std::vector<std::pair<std::string, std::optional<fnd::Dictionary>>> deliveredLinks;

 private:
  std::shared_ptr<dispatch::ManualClock> clock_;
  ZIVScheduler scheduler_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<ZUZOzurivi> network_;
  ZIVUserDefaults userDefaults_;
  ZIVRuntimeClassRegistry registry_;
  std::shared_ptr<ZIVPersistedConfig> persisted_;
  std::shared_ptr<ZIVDatabase> database_;
  std::shared_ptr<ZIVRemoteConfig> settings_;
  double timeout_ = 60;
  bool pending_ = false;
  mutable std::mutex mu_;
  std::vector<LoggedEvent> loggedEvents_;
};

// A fixture with a fake engine; `Settings()` gives the server settings it starts with.
class AttributionTest : public ZIVFoundationTest {
 protected:
  // Settings() is virtual and called here rather than in a constructor, so a subclass's override
  // takes effect; the engine shares the fixture's clock_.
  void SetUp() override { engine_ = std::make_shared<FakeEngine>(clock_, Settings()); }
  // Drains before the engine is released so no queued block outlives the test.
  void TearDown() override { engine_->drain(); }
  virtual std::vector<std::pair<std::string, std::string>> Settings() { return {}; }

  std::shared_ptr<FakeEngine> engine_;
};

// nullopt when the parameter is missing or holds a null value.
inline std::optional<std::string> StringParameter(const ZIVEvent& event, const std::string& name) {
  auto found = event.parameters().find(name);
  if (found == event.parameters().end() || !found->second) return std::nullopt;
  return found->second->stringValue();
}
// Checks isInt64 before reading, so a parameter of another type gives nullopt instead of a
// conversion.
inline std::optional<int64_t> IntParameter(const ZIVEvent& event, const std::string& name) {
  auto found = event.parameters().find(name);
  if (found == event.parameters().end() || !found->second || !found->second->isInt64()) {
    return std::nullopt;
  }
  return found->second->int64Value();
}

}  // namespace attribution_test
