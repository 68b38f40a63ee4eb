// ZIVStartupEvents: what the engine records about the installation when it starts and when it is
// enabled again: the first open with its user properties ("_fi", "_fot") and its engagement, app
// and OS updates, the campaign stored at launch, session starts and the end of an expired
// session's properties, "_npa" from the consent, the server's consent defaults, the prospective
// consent of the start-up, the GBRAID migration and the session-number backfill.
//
// Thread safety: every method runs on the worker queue, except setSessionTimeoutInterval(),
// setProspectiveConsentSettings() and the flag, which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class ZIVDatabase;
class ZIVEventPipeline;
struct ZIVMeasurementComponents;
class ZIVMeasurementFacade;
class ZIVMeasurementContext;
class ZIVRawEventWriter;
class ZIVRemoteConfig;
class ZIVUserProperties;

class ZIVStartupEvents {
 public:
  // Events go through `pipeline`, properties through `userProperties`, and the count of stored
  // first opens is read through `rawEvents`; all three belong to the same engine.
  ZIVStartupEvents(ZIVMeasurementContext& context, ZIVUserProperties& userProperties,
                   ZIVEventPipeline& pipeline, ZIVRawEventWriter& rawEvents);
  ZIVStartupEvents(const ZIVStartupEvents&) = delete;
  ZIVStartupEvents& operator=(const ZIVStartupEvents&) = delete;

  // The first open when "_fot" is not stored yet, else the session start of a normal launch.
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs);
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void removeSessionUserPropertiesOnWorkerQueue();
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  // The server's consent defaults; a changed ad personalisation asks for a new "_npa".
  void updateConsentSettingsUtilWithRemoteConfig();
  void updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  void removeLegacyGBRAIDUserProperty();
  void backfillSessionNumber();
  // The consent the start-up begins with: TCF, Info.plist, start-up or third-party settings.
  // It is chosen and applied under the facade's consent lock (ZIVMeasurementFacade::
  // withConsentLock()), so that a consent call made meanwhile is not overwritten. The first
  // attempt also records in the context what the kept consent says, without this launch's calls
  // (ZIVMeasurementContext::keptConsent()).
  void setProspectiveConsentSettings();
  // Any thread: queues the new timeout for the session reporter ("ZIVMeasurement:1625").
  void setSessionTimeoutInterval(double seconds);

  // Whether "_npa" is to be written again after the server's consent defaults changed it. Any
  // thread.
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_.load(); }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_.store(value); }

 private:
  // REQUIRES: the facade's consent lock. The choice of setProspectiveConsentSettings() and its
  // write.
  void chooseProspectiveConsentSettings(ZIVMeasurementFacade& facade);
  // A launch after the first open: the session start, or the end of an expired session.
  void reportNormalLaunch(const ZIVMeasurementComponents& parts, int64_t previousCount);
  // The steps of the first open, in the order they run; false stops it (logged).
  bool setFirstOpenUserProperties(ZIVDatabase& db, bool firstInstalled, int64_t firstOpenMs);
  fnd::Dictionary firstOpenParameters(const ZIVMeasurementComponents& parts, int64_t previousCount,
                                      bool firstInstalled, bool efficientEngagement);
  void logFirstOpenAndEngagement(const ZIVMeasurementComponents& parts,
                                 const fnd::Dictionary& parameters,
                                 const std::shared_ptr<ZIVRemoteConfig>& settings,
                                 bool efficientEngagement);

  ZIVMeasurementContext& context_;
  ZIVUserProperties& userProperties_;
  ZIVEventPipeline& pipeline_;
  ZIVRawEventWriter& rawEvents_;
  std::atomic<bool> shouldUpdateNPAUserProperty_{false};
};
