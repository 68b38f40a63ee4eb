// ZIVMeasurementStartUp: the engine's one-time component start-up as a table of named steps, run
// in order on the worker queue until one fails. The steps share what the earlier ones made (the
// components, the identity, the database and the server settings); each new component is handed
// to the engine's shared context as soon as it exists, so that later steps (and the
// calls they make into the engine) see it.
#pragma once

#include <memory>
#include <span>

#include "analytics/engine/core/measurement_components.h"
#include "platform/foundation/error.h"

class ZIVDatabase;
class ZIVIdentity;
class ZIVMeasurement;
class ZIVMeasurementContext;
class ZIVRemoteConfig;

class ZIVMeasurementStartUp {
 public:
  struct Step {
    const char* name;
    // False stops the start-up; it is tried again at the next enabling.
    bool (ZIVMeasurementStartUp::*run)();
  };

  explicit ZIVMeasurementStartUp(ZIVMeasurement& engine);

  // The steps in the order they run.
  static std::span<const Step> steps();

  // Runs every step in order; false when one of them failed (the later ones are not run).
  bool run();
  // After a failed run(): whether it stopped at a database that could not be opened for a reason
  // that may pass (a lock held past the store's wait, an I/O error, a path that cannot be opened
  // for now), which is worth trying again later.
  bool databaseMayOpenLater() const { return databaseMayOpenLater_; }

 private:
  bool identity();
  bool prospectiveConsent();
  bool wipeOnChangedAppID();
  bool identifiers();
  bool persistedAppID();
  bool database();
  bool serverSettings();
  bool audiences();
  bool sessions();
  bool backupExclusion();
  bool ready();
  bool staleData();
  bool serverConsentDefaults();
  bool onDeviceConversion();
  bool gbraidMigration();
  bool npaSessionNumberAndFirstOpen();
  bool campaignOrDeferredDeepLink();
  bool appAndOSUpdates();
  bool groupIDProtocol();
  bool searchAdAttribution();
  bool tcf();
  bool featureRollouts();
  bool foregroundBackgroundNotifications();

  std::shared_ptr<ZIVDatabase> openDatabase(fnd::Error* error);

  ZIVMeasurement& engine_;
  ZIVMeasurementContext& context_;
  ZIVMeasurementComponents parts_;
  // Made by the steps of the same names.
  std::shared_ptr<ZIVIdentity> identity_;
  std::shared_ptr<ZIVDatabase> database_;
  std::shared_ptr<ZIVRemoteConfig> settings_;
  bool databaseMayOpenLater_ = false;
  // A consent platform's choice stored since the last launch waits for the TCF step.
  bool platformChoicePending_ = false;
};
