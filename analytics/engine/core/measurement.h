// ZIVMeasurement: the measurement engine's face. One process-wide instance owns the analytics
// database, the server settings, the worker queue, the upload timer, the network object and the
// reporters, and runs every piece of engine work on its serial worker queue. The facade
// ZIVAnalytics creates the instance when analytics starts; every other engine class reaches it
// through sharedInstance(), logs through monitor() and reads server settings through
// remoteConfig().
//
// The engine is the owner and the wiring of its parts, each with its own header and state:
// ZIVMeasurementContext (what they share), ZIVEventPipeline (entry to transaction),
// ZIVDefaultEventParameters (defaults and backfill), ZIVRawEventWriter (the row and its metadata),
// ZIVStartupEvents (first open, updates, campaign, sessions, "_npa"), ZIVUserProperties,
// ZIVMeasurementLifecycle (activity, reset, wipe-out) and ZIVUploadScheduling. The engine itself
// keeps the shared instance, creation, the collection switch and the component start-up
// (ZIVMeasurementStartUp).
//
// Life of the instance: created (enabled decided, setEnabled() queued) -> on the worker queue
// enabled and started, or disabled. The component start-up (identity, consent, app-ID check,
// database, settings, audiences, sessions, first-open and update events, campaign, search ads,
// TCF, notifications) runs until it succeeds once; later enablings only refresh "_npa", report a
// first open owed after a reset and re-plan the upload. Disabling keeps every component and all
// data. There is no teardown.
//
// Thread safety: methods without "OnWorkerQueue" in their name may be called from any thread and
// queue their work on the worker queue with a block identifier ("ZIVMeasurement:618"). Methods
// ending in "OnWorkerQueue" must run on the worker queue; they log 30001 when called on the main
// thread and go on. A queued block runs only while the engine exists, and holds it meanwhile. The
// shared-instance functions take one class-wide mutex, which is never held while an instance is
// being made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/core/default_event_parameters.h"
#include "analytics/engine/core/event_pipeline.h"
#include "analytics/engine/core/incoming_event.h"
#include "analytics/engine/core/measurement_components.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/core/measurement_lifecycle.h"
#include "analytics/engine/core/raw_event_writer.h"
#include "analytics/engine/core/startup_events.h"
#include "analytics/engine/core/upload_scheduling.h"
#include "analytics/engine/core/user_properties.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class APMEManager;
class APMPBMeasurementBundle;
class APMTCFClient;
class ZIVAlarm;
class ZIVConsentSettingsUtil;
class ZIVDailyCounts;
class ZIVDatabase;
class ZIVDatabaseSettings;
class ZIVEnvironmentInfo;
class ZIVEvent;
class ZIVIdentity;
class ZIVIdentitySupport;
class ZIVMeasurementDatabaseSettings;
class ZIVMonitor;
class ZIVPersistedConfig;
class ZIVRawEventData;
class ZIVRemoteConfig;
class ZIVRemoteConfigServices;
class ZIVScheduler;
class ZIVUserAttribute;
class ZIVUserDefaults;
class ZIVValue;
class ZUZOzurivi;
struct SKPaymentTransaction;

// Constants of the engine.
inline constexpr const char* ZIVMeasurementDatabaseName = "rivado-duv-udiredururo.sql";
inline constexpr const char* ZIVMeasurementPlatform = "macos";
inline constexpr int32_t ZIVMeasurementProtocolVersion = 1;
inline constexpr const char* ZIVMeasurementManualInstall = "manual_install";
inline constexpr const char* ZIVMeasurementWorkerQueueLabel = "com.rivado.measurement.worker";
inline constexpr const char* ZIVMeasurementTimerName = "Measurement timer";
inline constexpr double ZIVRemoteConfigRefreshBlocklistTimeInterval = 604800;
// Events whose write failed for a reason that may pass (the database locked past the store's
// wait, a full disk, a read-only folder, an I/O error) wait on the worker queue for the next
// attempt, in order: before the next event's write, and every retry interval. Past the maximum
// count an event is lost, counted and logged.
inline constexpr size_t ZIVMeasurementHeldEventsMaxCount = 1000;
inline constexpr double ZIVMeasurementHeldEventsRetryInterval = 5;

// Code and descriptions of the session-ID query errors.
inline constexpr int64_t ZIVSessionIDErrorCode = 13;
inline constexpr const char* ZIVErrorDescriptionAnalyticsDeallocated = "Analytics deallocated";
inline constexpr const char* ZIVErrorDescriptionAnalyticsDisabled = "Analytics disabled";
inline constexpr const char* ZIVErrorDescriptionSessionExpired = "Session expired";
inline constexpr const char* ZIVErrorDescriptionSessionIDNotFound = "Session ID not found";

// Application notifications the engine follows.
const char* ZIVApplicationDidFinishLaunchingNotification();
const char* ZIVApplicationDidBecomeActiveNotification();
const char* ZIVApplicationWillResignActiveNotification();
const char* ZIVApplicationWindowDidResignKeyNotification();

// True for events that never reach the interceptor or the listeners: origin "am", names "_xa"
// and "_xu".
bool ZIVShouldEventSkipInterceptorAndListeners(const ZIVEvent& event);

// The services the server settings read of the engine's shared instance (whether it exists and is
// enabled, its preview headers and app version, the event name table), with the app data consent
// status that `identitySupport` reports (0 without one). The shared instance installs them, over
// ZIVDefaultIdentitySupport::sharedInstance(), when it is made.
std::shared_ptr<const ZIVRemoteConfigServices> ZIVMeasurementRemoteConfigServices(
    std::shared_ptr<ZIVIdentitySupport> identitySupport);

// `timestampMillisRoundedUpToNextHour:`: (ms / 3600000) * 3600000 + 3600000, always the next full
// hour, also for a value already on the hour.
int64_t ZIVTimestampMillisRoundedUpToNextHour(int64_t milliseconds);

// What the engine reads from its surroundings; each member left empty takes the process's own.
struct ZIVMeasurementEnvironment {
  // Time [dispatch::Clock::current() at each use].
  std::shared_ptr<dispatch::Clock> clock;
  // Log sink [ZIVMeasurement::monitor()].
  std::shared_ptr<ZIVMonitor> monitor;
  // Identity [ZIVIdentity::sharedInstance(), taken at start-up].
  std::function<std::shared_ptr<ZIVIdentity>()> identity;
  // Consent state [ZIVConsentSettingsUtil::sharedInstance()]; must outlive the engine.
  ZIVConsentSettingsUtil* consent = nullptr;
  // Info.plist values [the main bundle's].
  std::function<std::optional<fnd::Value>(const std::string& key)> infoDictionaryValue;
  // Launch arguments [the process's].
  std::function<std::vector<std::string>()> launchArguments;
  // Whether a class of this name exists in the process ("DEVRemoteConfig") [the process's runtime
  // class registry has it].
  std::function<bool(const std::string& className)> classExists;
  // Notification centre of the application notifications [fnd::NotificationCenter's default].
  fnd::NotificationCenter* notificationCenter = nullptr;
  // Whether the application is active, when no screen reporter answers [the application object's
  // state, true without one].
  std::function<bool()> isAppActive;
  // Opens the database with the engine's limits `settings` (fault injection)
  // [ZIVDatabase::initWithDatabaseName with those settings and the clock].
  std::function<std::shared_ptr<ZIVDatabase>(
      const std::string& name, const std::shared_ptr<ZIVPersistedConfig>& config,
      const std::shared_ptr<const ZIVDatabaseSettings>& settings, fnd::Error* error)>
      openDatabase;
  // Moves a file of the database that has not opened aside, or back, for a wipe-out (fault
  // injection) [fnd::MoveItem].
  std::function<bool(const std::string& from, const std::string& to, fnd::Error* error)> moveFile;
  // The folder excluded from backup ["Rivado/Measurement" of Application Support].
  std::string backupExcludedFolder;
  // The shared preference store of the stored campaign [ZIVUserDefaults::sharedUserDefaults()].
  ZIVUserDefaults* userDefaults = nullptr;
  // Advertising identity support [ZIVDefaultIdentitySupport::sharedInstance()].
  std::shared_ptr<ZIVIdentitySupport> identitySupport;
  // Device facts [ZIVEnvironmentInfo::sharedInstance()].
  ZIVEnvironmentInfo* environmentInfo = nullptr;
  // Environment handed to the server settings (monitor and clock are filled in from above).
  std::function<std::optional<fnd::Value>(const std::string& key)> remoteConfigInfoValue;
  // Whether this engine's server settings become the process's event rules (the shared instance's
  // do; a test engine's do not unless asked).
  bool installsProcessEventSettings = false;
  // Components for this engine; non-null members take precedence over the installed ones.
  ZIVMeasurementComponents components;
  // Makes this engine's own components over it at creation (between `components` and the
  // installed ones) [none; the shared instance takes the installed makers].
  ZIVMeasurementComponentMaker componentMaker;
};

class ZIVMeasurement : public std::enable_shared_from_this<ZIVMeasurement> {
 public:
  using Environment = ZIVMeasurementEnvironment;
  using Interceptor = ZIVLogEventInterceptor;

  // ---- Shared instance. Any thread.

  // Acts only on the first call ever: marks initialisation requested and, for a non-empty app ID,
  // creates the shared instance. A first call with an empty app ID leaves the engine absent for
  // the life of the process. The class mutex is not held while the instance is made.
  static void initializeSharedInstanceWithAppID(const std::string& appID,
                                                bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::vector<std::string>& safelistedEvents);
  // True only when the instance exists and initialisation was requested.
  static bool hasSharedInstance();
  // The instance or null. Before any initialisation request, with the public interface present,
  // warns once through the unified log (23147).
  static std::shared_ptr<ZIVMeasurement> sharedInstance();
  // The process-wide monitor, made once with the library version. Never null.
  static const std::shared_ptr<ZIVMonitor>& monitor();
  // The library version the monitor and the uploads carry (120500 for version 12.5.0).
  static int64_t libraryVersion();
  // The instance's server settings, or the built-in defaults while there are none.
  static std::shared_ptr<ZIVRemoteConfig> remoteConfig();
  // The server-side tagging preview headers a debug-mode link set for the process, or nullopt;
  // the settings and the upload read them. Any thread.
  static std::optional<fnd::Dictionary> SGTMPreviewHeaders();
  static void setSGTMPreviewHeaders(std::optional<fnd::Dictionary> headers);
  // Subscribes the class to did-finish-launching (done once, at the first call).
  static void subscribeForAppDidFinishLaunchingNotifications(
      fnd::NotificationCenter* center = nullptr);
  static void handleAppDidFinishLaunching(const fnd::Notification& notification);

  // ---- Creation. Tests make their own instances; the process's is made by the facade.

  // Convenience: null (23170) for an empty app ID; logs the version and logging hints, makes the
  // network object, the scheduler and the alarm, then the designated form.
  static std::shared_ptr<ZIVMeasurement> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents,
      std::shared_ptr<APMEManager> experimentManager, Environment environment = {});
  // Designated: stores the arguments, fixes the init timestamp, decides `enabled` and queues
  // setEnabled() with it. `network` may be null (as after 23010): the engine then has no network,
  // and stores events but sends and fetches nothing.
  static std::shared_ptr<ZIVMeasurement> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<ZIVPersistedConfig> persistedConfig,
      std::shared_ptr<ZUZOzurivi> network, std::shared_ptr<ZIVScheduler> scheduler,
      std::shared_ptr<ZIVAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents,
      std::shared_ptr<APMEManager> experimentManager, Environment environment = {});
  ~ZIVMeasurement();
  ZIVMeasurement(const ZIVMeasurement&) = delete;
  ZIVMeasurement& operator=(const ZIVMeasurement&) = delete;

  // ---- Collection switch and start-up.

  bool shouldEnableMeasurement();
  // Any thread: queues setEnabledOnWorkerQueue() ("ZIVMeasurement:618").
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  // Component start-up (once) and the steps of every enabling; false when start-up failed. When it
  // failed at a database that may open later (a lock held past the store's wait, a path that
  // cannot be opened for now), collection stays on: events wait for the database, and the
  // start-up runs again every held-events retry interval and once at quit (see ZIVEventPipeline).
  bool startMeasurementOnWorkerQueue();
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  void setDidInitializeComponents(bool value) { didInitializeComponents_.store(value); }

  // ---- Event entry. Any thread: queues logEventOnWorkerQueueWithOrigin() ("ZIVMeasurement:2536").

  void logEventWithOrigin(ZIVIncomingEvent event);
  // A run of events in one block, in order, then `handled` (see ZIVEventPipeline).
  void logEventsWithOrigin(std::vector<ZIVIncomingEvent> events, std::function<void()> handled);
  void logEventOnWorkerQueueWithOrigin(const ZIVIncomingEvent& event);

  // ---- Opened URLs, on-device conversion user data and store purchases.

  // Any thread but the worker queue: hands an URL opened while running to campaign attribution.
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                  const std::optional<std::string>& referrerURL);
  // Any thread: queues the user data for on-device conversion ("ZIVMeasurement:3457").
  void setUserData(const fnd::Dictionary& userData);
  // Any thread: keeps the purchased transactions whose fingerprint is new (or cannot be checked),
  // in arrival order, on the worker queue ("ZIVMeasurement:3935"); the callback then runs on a
  // global queue. Nothing runs when the engine is gone first.
  using PurchaseCandidates = std::vector<std::shared_ptr<const SKPaymentTransaction>>;
  void filterPurchaseTransactions(PurchaseCandidates transactions,
                                  std::function<void(PurchaseCandidates)> callback);

  // ---- The engine's parts; each header says which queue its methods run on.

  // What the parts share: arguments, environment, components, flags and services.
  ZIVMeasurementContext& context() { return context_; }
  const ZIVMeasurementContext& context() const { return context_; }
  ZIVEventPipeline& pipeline() { return pipeline_; }
  ZIVDefaultEventParameters& defaultEventParameters() { return defaultEventParameters_; }
  ZIVRawEventWriter& rawEvents() { return rawEvents_; }
  ZIVStartupEvents& startupEvents() { return startupEvents_; }
  ZIVUserProperties& userProperties() { return userProperties_; }
  ZIVMeasurementLifecycle& lifecycle() { return lifecycle_; }
  ZIVUploadScheduling& uploads() { return uploads_; }

  // ---- What nearly every caller reads; the rest is in context().

  const std::string& appID() const;
  const std::shared_ptr<ZIVPersistedConfig>& persistedConfig() const;
  const std::shared_ptr<ZIVScheduler>& scheduler() const;
  const std::shared_ptr<ZIVMonitor>& log() const;
  bool isEnabled() const;
  std::shared_ptr<ZIVDatabase> database() const;
  std::shared_ptr<ZIVIdentity> identity() const;
  std::shared_ptr<ZIVRemoteConfig> remoteConfigInstance() const;
  // This engine's server settings, or the built-in defaults while it has none.
  std::shared_ptr<ZIVRemoteConfig> settingsOrDefaults() const;
  // The components in force for this engine (never null members).
  ZIVMeasurementComponents components() const;
  std::shared_ptr<dispatch::Clock> clock() const;
  // Now, seconds since 1970, from the engine's clock.
  double now() const;

 private:
  ZIVMeasurement(ZIVMeasurementContext::Arguments arguments,
                 const std::vector<std::string>& safelistedEvents, Environment environment);

  // On the worker queue, with the start-up lock held: runs the start-up steps in order.
  bool initializeComponentsOnWorkerQueue() REQUIRES(initializeComponentsLock_);
  // Worker queue: runs the start-up again while collection is on; whether it has run.
  bool retryStartOnWorkerQueue();

  // Constant after construction; the parts below refer to it.
  const Environment environment_;
  // The parts, each with its own state, wired to one another at construction.
  ZIVMeasurementContext context_;
  ZIVUploadScheduling uploads_;
  ZIVUserProperties userProperties_;
  ZIVDefaultEventParameters defaultEventParameters_;
  ZIVEventPipeline pipeline_;
  ZIVRawEventWriter rawEvents_;
  ZIVStartupEvents startupEvents_;
  ZIVMeasurementLifecycle lifecycle_;

  std::atomic<bool> didInitializeComponents_{false};
  // Whether the last start-up stopped at a database that may open later.
  std::atomic<bool> databaseMayOpenLater_{false};
  // Serialises the component start-up; held for its whole run.
  dispatch::Mutex initializeComponentsLock_;
};
