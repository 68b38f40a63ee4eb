// ZIVUserProperties: the engine's user properties. Sets and removes them with their limits, keeps
// the three internal properties consistent ("_id" resets the session stitching token and the
// advertising-ID reset marker "_lair"; "_npa" and the ad personalisation consent follow each
// other), answers the queries of the public interface and the current session ID.
//
// Thread safety: methods without "OnWorkerQueue" in their name may be called from any thread;
// the queued ones run their work on the worker queue under the block identifiers they name, and
// their callbacks on a global queue. Methods ending in "OnWorkerQueue" and
// updateAdPersonalizationConsentFromNPAValue() run on the worker queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class ZIVEventPipeline;
class ZIVMeasurementContext;
class ZIVUserAttribute;

class ZIVUserProperties {
 public:
  // A property set or removed that cannot be applied now waits with the events in `pipeline`,
  // which belongs to the same engine.
  ZIVUserProperties(ZIVMeasurementContext& context, ZIVEventPipeline& pipeline);
  ZIVUserProperties(const ZIVUserProperties&) = delete;
  ZIVUserProperties& operator=(const ZIVUserProperties&) = delete;

  // ---- Any thread; queued ("ZIVMeasurement:3101", ":3056", ":3242", ":3297", ":3450").

  void setUserAttribute(const std::shared_ptr<ZIVUserAttribute>& attribute);
  void removeUserAttribute(const std::shared_ptr<ZIVUserAttribute>& attribute);
  // Removes the attributes in order as one request (":3056"): it is counted once and, when it
  // cannot be applied now, waits in one place, and is done only once every removal is.
  void removeUserAttributes(const std::vector<std::shared_ptr<ZIVUserAttribute>>& attributes);
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::shared_ptr<ZIVUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal,
                                       std::function<void(fnd::Dictionary)> callback);
  // The completion runs on the worker queue, also with the error of an engine already gone.
  void sessionIDWithCompletion(
      std::function<void(int64_t sessionID, std::optional<fnd::Error> error)> completion);
  // Not queued: the callback gets 25 on the global queue.
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);

  // ---- "_npa" and ad personalisation. Any thread.

  // The value for "_npa": a boolean number, or nullopt.
  std::optional<bool> shouldDisableAdPersonalization();
  bool shouldAllowAdNetworkRegistration();
  // Whether the Info.plist default of ad personalisation was found by the last answer above.
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_.load(); }
  // Worker queue: the ad personalisation consent that a "_npa" value gives, and its source. The
  // value is taken as applicableNPAValue() gives it.
  void updateAdPersonalizationConsentFromNPAValue(const std::optional<int64_t>& npaValue);
  // The "_npa" a write decided earlier may apply now: a "_npa" is decided on the facade's queue and
  // applied on the worker queue behind what waits there, so a choice can come between the two.
  // Where the choices in force decide ad personalisation, the value is theirs: a denial is never
  // undone by an older grant, nor a grant by an older denial; otherwise the value stays.
  std::optional<int64_t> applicableNPAValue(const std::optional<int64_t>& npaValue);

  // ---- Worker queue.

  // While collection is on, a set or a removal that cannot be applied now (the database not open,
  // locked or busy, or calls waiting before it) waits in order with the events (see
  // ZIVEventPipeline). setUserPropertyInDatabaseOnWorkerQueue() logs no failure that may pass.
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<ZIVUserAttribute>& attribute);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<ZIVUserAttribute>& attribute);
  void removeUserAttributesOnWorkerQueue(
      const std::vector<std::shared_ptr<ZIVUserAttribute>>& attributes);
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<ZIVUserAttribute>& attribute);
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();

 private:
  // The removal's row; worker queue. False when it failed (logged unless the failure may pass).
  bool deleteUserAttributeOnWorkerQueue(const std::string& name);
  // Queues `apply` as a caller's request under `blockID`: counted as unstored from now until it
  // has been applied, waits or is dropped by a rule.
  void scheduleCallerRequest(const std::string& blockID, std::function<void()> apply);

  ZIVMeasurementContext& context_;
  ZIVEventPipeline& pipeline_;
  // Owned by the worker queue: set while a request of the public entry points is applied, which
  // keeps its place in call order behind what waits. The engine's own sets and removals (start-up
  // and session properties, which it may read back at once) are written at once when they can be.
  bool callerRequest_ = false;
  // Written by shouldDisableAdPersonalization() on any thread.
  std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
};
