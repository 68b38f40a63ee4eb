// ZIVDefaultEventParameters: the parameters the app asks to add to every event it logs, kept in the
// persisted configuration, and the backfill that writes parameters into events already stored
// (the defaults into the events of this launch, a new session's ID into the events logged before
// the session started).
//
// Thread safety: setDefaultEventParameters() may be called from any thread and queues its work
// ("ZIVMeasurement:2650"); every other method runs on the worker queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/value.h"

class ZIVMeasurementContext;
class ZIVRawEventData;
class ZIVValue;

class ZIVDefaultEventParameters {
 public:
  using EventFilter = std::function<bool(const ZIVRawEventData& rawEvent)>;

  explicit ZIVDefaultEventParameters(ZIVMeasurementContext& context);
  ZIVDefaultEventParameters(const ZIVDefaultEventParameters&) = delete;
  ZIVDefaultEventParameters& operator=(const ZIVDefaultEventParameters&) = delete;

  // Any thread: queues the merge of the defaults; nullopt clears them.
  void setDefaultEventParameters(const std::optional<fnd::Dictionary>& parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(
      const std::optional<fnd::Dictionary>& parameters, bool backfillEvents);
  // True when events are stored and none of this launch came from the app.
  bool shouldBackfillEvents();
  // The defaults as a dictionary (empty when none).
  fnd::Dictionary storedDefaultEventParameters();
  fnd::Dictionary parametersWithAddedDefaultEventParameters(const fnd::Dictionary& parameters);
  void backfillEventsWithParameters(const fnd::Dictionary& parameters, bool isPublic,
                                    const EventFilter& eventFilter);
  void backfillSessionID(const std::shared_ptr<ZIVValue>& sessionID,
                         const std::shared_ptr<ZIVValue>& sessionNumber);
  double backfillStartTimestampForSessionID(const std::shared_ptr<ZIVValue>& sessionID);

 private:
  ZIVMeasurementContext& context_;
};
