// ZIVRawEventWriter: the last step of the event pipeline. One event becomes a raw event row, with
// its aggregates record (a new public name counted against the distinct-name limit) and its
// metadata (identity, consent, device, user properties, on-device conversion values, linked
// clients) stored once per content under a 64-bit fingerprint. It also keeps the count of stored
// first opens and logs the first open matched later by an advertising identifier ("_fx").
//
// Thread safety: worker queue only; writeEvent() runs inside the pipeline's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class APMPBMeasurementBundle;
class ZIVDatabase;
class ZIVEvent;
class ZIVEventPipeline;
struct ZIVLoggingState;
class ZIVMeasurementContext;
class ZIVUserAttribute;
class ZIVUserProperties;

class ZIVRawEventWriter {
 public:
  // The matched first open is written through `pipeline`; the advertising-ID reset marker is set
  // through `userProperties`. Both belong to the same engine.
  ZIVRawEventWriter(ZIVMeasurementContext& context, ZIVUserProperties& userProperties,
                    ZIVEventPipeline& pipeline);
  ZIVRawEventWriter(const ZIVRawEventWriter&) = delete;
  ZIVRawEventWriter& operator=(const ZIVRawEventWriter&) = delete;

  // False (logged) when a query or a write failed or a limit refused the event. Its metadata
  // carries the consent of `loggedUnder`, the state the event was logged in (the current one when
  // null).
  bool writeEvent(const std::shared_ptr<ZIVEvent>& event, bool isPublicEvent, bool isRealtime,
                  const ZIVLoggingState* loggedUnder = nullptr);
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<ZIVUserAttribute>>& userAttributes,
      const ZIVLoggingState* loggedUnder = nullptr);
  // Queues the "_fx" event after the current transaction ("ZIVMeasurement:1025").
  void logFirstOpenConsentedEvent(double timestamp);
  fnd::Dictionary firstOpenConsentedEventParams();
  fnd::Dictionary paramsWithAddedFirstOpenConsentedEventParams(const fnd::Dictionary& parameters);
  std::optional<std::string> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);

 private:
  // The steps of writeEvent(), in the order they run; false stops the write (logged).
  bool ensureEventAggregates(ZIVDatabase& db, const ZIVEvent& event, bool isPublicEvent);
  void addOnDeviceConversionValues(ZIVDatabase& db, APMPBMeasurementBundle& metadata);
  void addLinkedClients(APMPBMeasurementBundle& metadata);
  void matchFirstOpenWithoutAdvertisingID(const ZIVEvent& event,
                                          const APMPBMeasurementBundle& metadata);
  void deleteRawEventsOverLimit(ZIVDatabase& db);
  void countStoredFirstOpen();

  ZIVMeasurementContext& context_;
  ZIVUserProperties& userProperties_;
  ZIVEventPipeline& pipeline_;

  // Owned by the worker queue: the metadata encoded last (never changed once here), its bytes and
  // their fingerprint. Null until a metadata record encodes, and after one does not.
  std::shared_ptr<const APMPBMeasurementBundle> lastMetadata_;
  fnd::Data lastEncodedMetadata_;
  int64_t lastMetadataFingerprint_ = 0;
};
