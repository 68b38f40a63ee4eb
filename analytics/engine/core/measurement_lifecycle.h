// ZIVMeasurementLifecycle: the engine's life with the application and with its data. It follows
// the application's activity (a stale blocklist refreshed on becoming active, an upload and a
// write to disk on resigning active), wipes out the stored data when the app ID changed or a reset
// asks for it, resets with a new app instance ID, and hands the network object's log calls to the
// monitor.
//
// Thread safety: resetAnalyticsDataWithAppInstanceID() may be called from any thread and waits
// for the worker queue (from the worker queue itself it runs inline); the notification handlers
// run on the thread that posts and queue their work; wipeoutAnalyticsDataAndResetComponents(),
// updatePersistedAppIDFromZUZ() and tcfClientSetConsentFromData() run on the worker queue; the
// rest on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class ZIVDatabase;
class ZIVEventPipeline;
class ZIVMeasurementContext;
class ZIVStartupEvents;
class ZIVUploadScheduling;

class ZIVMeasurementLifecycle {
 public:
  // A reset reports the first open again through `startupEvents` and drops what waits in
  // `pipeline`; the application's activity schedules through `uploads`. All belong to the same
  // engine.
  ZIVMeasurementLifecycle(ZIVMeasurementContext& context, ZIVStartupEvents& startupEvents,
                          ZIVUploadScheduling& uploads, ZIVEventPipeline& pipeline);
  // Stops following the application's notifications.
  ~ZIVMeasurementLifecycle();
  ZIVMeasurementLifecycle(const ZIVMeasurementLifecycle&) = delete;
  ZIVMeasurementLifecycle& operator=(const ZIVMeasurementLifecycle&) = delete;

  // ---- The application's activity.

  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent(const fnd::Notification& notification);
  void handleAppWillResignActiveEvent(const fnd::Notification& notification);
  void terminateBackgroundTask();

  // ---- Reset and wipe-out.

  // Must not be called on the worker queue (from there it runs inline instead of waiting). All or
  // nothing: true once the new app instance ID is on disk with the cleared settings and the data
  // is gone; false when the wipe-out failed, and then nothing was deleted and the old data and the
  // old app instance ID stay in use.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID);
  // Worker queue. All or nothing. The settings go first: they are cleared, `settle` (when given)
  // adds what must reach the disk with them (a reset's new app instance ID), the identity draws an
  // app instance ID when none is there, and they are written to disk before anything is deleted.
  // False, with the settings put back as they were and nothing deleted, when that write fails
  // (43000) and a reset cut short has not left them on disk already, when the database refused
  // its reset, or, before the database has opened, when its
  // file cannot be deleted (a read-only folder, an immutable file: 23014). Before the database has
  // opened, its file (with its journal side files) is deleted, even while another process holds it
  // locked; the next opening makes a new one. Once it has succeeded, nothing logged before it is
  // kept: neither the stored data nor the events and user properties that wait for a write or for
  // the database to open. It never touches a consent choice: the consent state and the app's
  // setting on personalised ads stay as they are. When a reset or wipe-out before it failed (the
  // facade's retry count is above one), the app was told that what it logged since was kept: the
  // events stored then (raw events and the events of queued bundles, all of them, counted before
  // the deletion) and those waiting for a write or for the database are counted on the data-loss
  // line (23318) once the deletion is done; a count that cannot be made is logged (23361) and
  // changes nothing else. The facade's retry count is cleared the moment the deletion is done.
  bool wipeoutAnalyticsDataAndResetComponents(const std::function<void()>& settle = nullptr);
  bool shouldWipeDataWithAppID(const std::string& appID,
                               const std::optional<std::string>& appIDFromZUZ,
                               const std::optional<std::string>& persistedAppIDFromZUZ);
  void updatePersistedAppIDFromZUZ();
  void tcfClientSetConsentFromData();
  bool isZudiroruRemoteConfigSDKPresent();

  // ---- The network object's log calls: its levels 3, 4, 5, 6, 7 become 1, 4, 3, 6, 7; others 3.

  void ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode, const std::string& message);
  void ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const fnd::Value& context);
  void ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const fnd::Array& contexts);

 private:
  // Worker queue, before the database has opened: deletes its file and its side files, all or
  // none (each is moved aside first, and brought back when another cannot be); false (23014)
  // when one that exists cannot be moved, with the files as they were.
  bool deleteUnopenedDatabaseFiles();
  // Worker queue, before the deletion: the stored events a wipe-out after a failed one deletes,
  // from `db` or, when it has not opened, from its file; nullopt when none is to be counted or the
  // count failed (logged, 23361).
  std::optional<int64_t> countEventsLostToWipeout(const std::shared_ptr<ZIVDatabase>& db);
  // Whether the settings a wipe-out failed to write are on disk already: a reset's wipe-out cut
  // short (the process ended) after it wrote them left its new app instance ID there, and the
  // retry settles the same ID. The retry then does not depend on writing them again (the write
  // stays pending, tried again on its own).
  bool resetSettingsAlreadyOnDisk();

  ZIVMeasurementContext& context_;
  ZIVStartupEvents& startupEvents_;
  ZIVUploadScheduling& uploads_;
  ZIVEventPipeline& pipeline_;
  // Owned by the thread that subscribes (the worker queue, at start-up).
  std::vector<fnd::NotificationCenter::Observer> observers_;
};
