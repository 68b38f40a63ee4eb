// The engine's application lifecycle, the wipe-out of stored data and the reset with a new app
// instance ID.
#include "analytics/engine/core/measurement_lifecycle.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/tcf_client.h"
#include "analytics/engine/core/event_pipeline.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/startup_events.h"
#include "analytics/engine/core/upload_scheduling.h"
#include "analytics/engine/identity/identifiers.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/unstored_calls.h"
#include "analytics/storage/database.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"

ZIVMeasurementLifecycle::ZIVMeasurementLifecycle(ZIVMeasurementContext& context,
                                                 ZIVStartupEvents& startupEvents,
                                                 ZIVUploadScheduling& uploads,
                                                 ZIVEventPipeline& pipeline)
    : context_(context), startupEvents_(startupEvents), uploads_(uploads), pipeline_(pipeline) {}

ZIVMeasurementLifecycle::~ZIVMeasurementLifecycle() {
  for (auto& observer : observers_) observer.remove();
}

void ZIVMeasurementLifecycle::subscribeForAppForegroundBackgroundNotifications() {
  fnd::NotificationCenter& center = context_.environment().notificationCenter
                                        ? *context_.environment().notificationCenter
                                        : fnd::NotificationCenter::defaultCenter();
  std::weak_ptr<const void> owner = context_.owner();
  observers_.push_back(center.addObserver(ZIVApplicationDidBecomeActiveNotification(), nullptr,
                                          [this, owner](const fnd::Notification& n) {
                                            if (auto alive = owner.lock())
                                              handleAppDidBecomeActiveEvent(n);
                                          }));
  observers_.push_back(center.addObserver(ZIVApplicationWillResignActiveNotification(), nullptr,
                                          [this, owner](const fnd::Notification& n) {
                                            if (auto alive = owner.lock())
                                              handleAppWillResignActiveEvent(n);
                                          }));
}

void ZIVMeasurementLifecycle::handleAppDidBecomeActiveEvent(
    const fnd::Notification& /*notification*/) {
  uploads_.refreshSettingsIfBlocklistStale();
}

void ZIVMeasurementLifecycle::handleAppWillResignActiveEvent(
    const fnd::Notification& /*notification*/) {
  terminateBackgroundTask();
  context_.log()->logWithLevel(ZIVLogLevel::kVerbose, 23144,
                               "App will resign active state. Scheduling data upload");
  uploads_.uploadBehindEarlierCalls();
}

void ZIVMeasurementLifecycle::terminateBackgroundTask() {
  context_.persistedConfig()->synchronizeToDisk();
}

bool ZIVMeasurementLifecycle::wipeoutAnalyticsDataAndResetComponents(
    const std::function<void()>& settle) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("wipeoutAnalyticsDataAndResetComponents");
  context_.log()->logWithLevel(ZIVLogLevel::kNotice, 23171, "Resetting App Measurement data");
  ZIVMeasurementComponents parts = context_.components();
  const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
  std::shared_ptr<ZIVIdentity> id = context_.identity();

  // The settings go first, as the wipe-out leaves them, and reach the disk before anything is
  // deleted: the data is never gone while the old app instance ID is what a process started now
  // would read. When they cannot be written, or the database cannot be deleted after them, they
  // are put back as they were and nothing else changes: the engine goes on with the old data and
  // the old app instance ID (the caller keeps the reset to be retried).
  const fnd::Dictionary settingsBefore = persisted->values();
  const std::optional<std::string> previousZUZAppIDBefore = context_.started().previousZUZAppID();
  auto putSettingsBack = [&] {
    persisted->restoreValues(settingsBefore);
    context_.started().setPreviousZUZAppID(previousZUZAppIDBefore);
  };
  context_.started().setPreviousZUZAppID(persisted->appIDFromZUZ());
  // The wipe-out throws away analytics data, never a choice the user made: the consent in force
  // (every type, its defaults and delegations) stays as it is, as the consent kept in the
  // facade's suite does, and so does the app's choice on personalised ads, which "_npa" follows.
  // The installation reports its first open under the same choices as before, in this run and
  // after a relaunch alike.
  const std::optional<fnd::Value> allowPersonalizedAds = persisted->allowPersonalizedAds();
  persisted->clearValues();
  if (allowPersonalizedAds) persisted->setAllowPersonalizedAds(allowPersonalizedAds);
  // A new app instance ID (unless analytics storage is denied), which `settle` may replace.
  if (id) id->updateIdentifiersAndWait();
  if (settle) settle();
  if (!persisted->writeToDiskNow() && !resetSettingsAlreadyOnDisk()) {
    putSettingsBack();
    return false;
  }

  std::shared_ptr<ZIVDatabase> db = context_.database();
  const std::optional<int64_t> lostEvents = countEventsLostToWipeout(db);

  // The database: a reset it refuses (another process holding the file past the lock wait, a full
  // disk) or a file that cannot be deleted (a read-only folder, an immutable file) deletes nothing.
  bool deleted = true;
  if (db) {
    fnd::Error error;
    deleted = db->reset(&error);
    if (!deleted) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23209, "Failed to reset database",
                                   ZIVErrorContext(error));
    }
  } else {
    deleted = deleteUnopenedDatabaseFiles();
  }
  if (!deleted) {
    putSettingsBack();
    // Ignored on purpose: a failed write is tried again on its own, and until then the retry count
    // the caller keeps makes the next start-up wipe out before the settings on disk are used.
    (void)persisted->writeToDiskNow();
    return false;
  }
  // Done: the reset's own record says so before anything else can be stored. A process that ends
  // from here on leaves the new data and ID in use, and the next start-up wipes nothing.
  parts.facade->setResetRetryCount(0);
  if (lostEvents && *lostEvents > 0) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, ZIVUnstoredCalls::kDataLossCode,
                                 ZIVUnstoredCalls::kDataLossMessage,
                                 fnd::Value::Int64(*lostEvents));
  }

  parts.attribution->resetOnDeviceConversionContexts();
  context_.log()->clearMonitoringData();
  if (db) {
    if (auto settings = context_.remoteConfigInstance()) settings->reset();
    auto reporter = parts.sessions->makeSessionReporter(context_.persistedConfig());
    if (reporter) reporter->setReportingEnabled(context_.isEnabled());
    context_.started().setSessionReporter(std::move(reporter));
  }
  if (id) {
    id->resetEphemeralAppInstanceID();
    id->resetSessionStitchingToken();
  }
  // Whatever was logged before the wipe-out and still waits for a write or for the database would
  // otherwise be written, and sent, under the next app instance ID.
  pipeline_.discardWaitingOnWorkerQueue();
  return true;
}

std::optional<int64_t> ZIVMeasurementLifecycle::countEventsLostToWipeout(
    const std::shared_ptr<ZIVDatabase>& db) {
  // The facade counts a reset (or a start-up's wipe-out) before it runs and clears the count once
  // it is done: above one, one before this wipe-out failed, and the events logged since were kept
  // as far as the app knows.
  if (context_.components().facade->resetRetryCount() <= 1) return std::nullopt;
  // The events waiting for a write or for the database to open go with the stored ones.
  const auto waiting = static_cast<int64_t>(pipeline_.waitingEventsOnWorkerQueue());
  fnd::Error error;
  std::optional<int64_t> count =
      db ? db->storedEventCount(&error)
         : ZIVDatabase::storedEventCountInFile(ZIVFilePathForDatabaseName(context_.databaseName()),
                                               &error);
  if (!count) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23361,
                                 "Failed to count the stored events a wipe-out deletes. Error",
                                 ZIVErrorContext(error));
    return waiting > 0 ? std::optional<int64_t>(waiting) : std::nullopt;
  }
  return *count + waiting;
}

bool ZIVMeasurementLifecycle::resetSettingsAlreadyOnDisk() {
  // Only a reset's own ID counts: the file holds it only once the reset's wipe-out wrote it there
  // with the cleared settings (a failed one puts the old ones back, and forgets the ID).
  const std::optional<std::string> resetID =
      context_.components().facade->appInstanceIDAfterReset();
  if (!resetID || resetID->empty()) return false;
  const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
  return persisted->appInstanceID() == resetID && persisted->appInstanceIDOnDisk() == resetID;
}

namespace {

// The folder beside the database into which a wipe-out moves the files of a database that has not
// opened before it deletes them.
constexpr const char* kSetAsideSuffix = ".deleting";

bool IsNothingThere(const fnd::Error& error) {
  return error.domain() == fnd::kPOSIXErrorDomain &&
         (error.code() == ENOENT || error.code() == ENOTDIR);
}

}  // namespace

bool ZIVMeasurementLifecycle::deleteUnopenedDatabaseFiles() {
  // The file and its journal and WAL side files go together or not at all: a side file left
  // behind would be rolled back or replayed into the new file of the same name, bringing old data
  // back, and a file deleted before another one failed would lose the data the failed reset
  // keeps in use. So every one is first moved into a folder of its own beside them (a rename in
  // the same folder, which deletes nothing); one that cannot be moved (a read-only folder, an
  // immutable file) brings back those moved before it and fails the wipe-out. Only once all are
  // aside is that folder deleted.
  const std::string path = ZIVFilePathForDatabaseName(context_.databaseName());
  const std::string aside = path + kSetAsideSuffix;
  const auto& moveFile = context_.environment().moveFile;
  auto move = [&moveFile](const std::string& from, const std::string& to, fnd::Error* error) {
    return moveFile ? moveFile(from, to, error) : fnd::MoveItem(from, to, error);
  };
  auto fail = [this](const fnd::Error& error) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23014,
                                 "Failed to delete old database file. Error",
                                 ZIVErrorContext(error));
    return false;
  };

  fnd::Error error;
  // What a wipe-out cut short (the process ended) left aside was on its way out already.
  if (!ZIVDeleteFile(aside, &error) && !IsNothingThere(error)) return fail(error);
  if (!fnd::CreateDirectories(aside, &error)) return fail(error);
  std::vector<std::pair<std::string, std::string>> moved;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    const std::string to = fnd::JoinPath(aside, fnd::BaseName(from));
    fnd::Error moveError;
    if (move(from, to, &moveError)) {
      moved.emplace_back(from, to);
      continue;
    }
    if (IsNothingThere(moveError)) continue;
    // Back in place, last moved first. One that cannot come back stays in the folder aside,
    // which is then kept, not deleted.
    bool restored = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      fnd::Error backError;
      if (!move(it->second, it->first, &backError)) {
        restored = false;
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23014,
                                     "Failed to delete old database file. Error",
                                     ZIVErrorContext(backError));
      }
    }
    if (restored) (void)ZIVDeleteFile(aside);  // Empty again; a leftover goes with the next one.
    return fail(moveError);
  }
  // Every file is aside: the database is gone from its path. A folder that cannot be deleted now
  // is deleted by the next wipe-out.
  if (!ZIVDeleteFile(aside, &error)) (void)fail(error);
  return true;
}

bool ZIVMeasurementLifecycle::resetAnalyticsDataWithAppInstanceID(
    const std::optional<std::string>& appInstanceID) {
  if (!appInstanceID || appInstanceID->empty()) {
    if (!context_.consent().isAnalyticsStorageDenied()) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23167,
                                   "Cannot reset with an empty app instance ID");
      return false;
    }
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23218,
                                 "Resetting with an empty app instance ID");
  }
  ZIVMeasurementComponents parts = context_.components();
  const double loadTimestamp = parts.facade->loadTimestamp().value_or(context_.now());
  bool result = false;
  // A caller already on the worker queue runs the block inline (the scheduler does not wait for
  // itself), so a reset from the worker queue cannot hang.
  context_.scheduler()->dispatchSyncOnWorkerQueueBlockID("ZIVMeasurement:3496", [&] {
    // The new app instance ID and the load time reach the disk with the cleared settings, before
    // anything is deleted: the caller clears the retry count on this answer, so the reset is done
    // only with its new ID durable, and a failure leaves the old ID and the old data in use.
    const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
    const bool wiped = wipeoutAnalyticsDataAndResetComponents([&] {
      persisted->setAppInstanceID(appInstanceID);
      updatePersistedAppIDFromZUZ();
      persisted->setLoadTimestampValue(fnd::Value(loadTimestamp));
    });
    if (!wiped) return;
    context_.log()->logWithLevel(ZIVLogLevel::kNotice, 23168, "Analytics data has been reset");
    if (!context_.isAnalyticsCollectionDeactivated() &&
        !parts.facade->deferredAnalyticsCollection()) {
      parts.facade->setDeferredAnalyticsCollection(fnd::Value(context_.isEnabled() ? 0 : 1));
    }
    context_.setInitTimestamp(loadTimestamp);
    if (context_.isEnabled()) {
      startupEvents_.setPersonalizedAdsUserPropertyOnWorkerQueue();
      startupEvents_.reportFirstOpenOnWorkerQueue();
    }
    // What the first open stored follows at once where it can; a failed write is tried again on
    // its own. The reset itself is done: its new ID is on disk.
    (void)persisted->writeToDiskNow();
    result = true;
  });
  return result;
}

bool ZIVMeasurementLifecycle::shouldWipeDataWithAppID(
    const std::string& /*appID*/, const std::optional<std::string>& appIDFromZUZ,
    const std::optional<std::string>& persistedAppIDFromZUZ) {
  const int64_t retries = context_.components().facade->resetRetryCount();
  if (retries >= 1 && retries <= 9) return true;
  if (appIDFromZUZ && !appIDFromZUZ->empty() && persistedAppIDFromZUZ &&
      !persistedAppIDFromZUZ->empty() && *appIDFromZUZ != *persistedAppIDFromZUZ) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23294,
                                 "Analytics data will reset due to change in Rivado App ID. "
                                 "Original ID, new ID",
                                 fnd::Value(*persistedAppIDFromZUZ), fnd::Value(*appIDFromZUZ));
    return true;
  }
  return false;
}

void ZIVMeasurementLifecycle::updatePersistedAppIDFromZUZ() {
  std::shared_ptr<ZIVIdentity> id = context_.identity();
  std::optional<std::string> value = id ? id->appIDFromZUZ() : std::nullopt;
  if (ZIVIdentifiers::sharedInstance().origin() == "fa") value = context_.appID();
  const std::shared_ptr<ZIVPersistedConfig>& persisted = context_.persistedConfig();
  if (value != persisted->appIDFromZUZ()) persisted->setAppIDFromZUZ(value);
  persisted->setAppIDFromVaZuv(std::nullopt);
}

void ZIVMeasurementLifecycle::tcfClientSetConsentFromData() {
  if (std::shared_ptr<APMTCFClient> tcf = context_.started().tcfClient())
    tcf->setConsentFromTCFData();
}

bool ZIVMeasurementLifecycle::isZudiroruRemoteConfigSDKPresent() {
  return context_.classExists("DEVRemoteConfig");
}

namespace {

// The network object logs at the vendor logger's levels (error 3, warning 4, notice 5, info 6,
// debug 7).
ZIVLogLevel MonitorLevelFromNetworkLevel(int64_t level) {
  switch (level) {
    case 3:
      return ZIVLogLevel::kMonitoredError;
    case 4:
      return ZIVLogLevel::kMonitoredWarning;
    case 5:
      return ZIVLogLevel::kWarning;
    case 6:
      return ZIVLogLevel::kNotice;
    case 7:
      return ZIVLogLevel::kDebug;
    default:
      return ZIVLogLevel::kWarning;
  }
}

}  // namespace

void ZIVMeasurementLifecycle::ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode,
                                                      const std::string& message) {
  ZUZOzurivi_logWithLevel(level, messageCode, message, fnd::Array{});
}

void ZIVMeasurementLifecycle::ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode,
                                                      const std::string& message,
                                                      const fnd::Value& context) {
  ZUZOzurivi_logWithLevel(level, messageCode, message, fnd::Array{context});
}

void ZIVMeasurementLifecycle::ZUZOzurivi_logWithLevel(int64_t level, int64_t messageCode,
                                                      const std::string& message,
                                                      const fnd::Array& contexts) {
  context_.log()->logWithLevel(MonitorLevelFromNetworkLevel(level), messageCode, message, contexts);
}
