/*
 * Keeps the engine's persisted settings in a ZIVPersistentDictionary opened for one suite, with
 * typed getters and setters bound to fixed keys. Reads and writes through objectForKey, setObject
 * and int64ForKey run as sync blocks on the private settingsQueue_, so calls from any thread are
 * serialized. Writes change the dictionary in memory and usually arm a delayed flush. Each new
 * flush cancels the pending one through a shared flag guarded by mu_, so a burst of writes ends in
 * one synchronize. The measurement-enabled state is the exception: it is kept in ZIVUserDefaults
 * and synchronized at once.
 */
#include "analytics/foundation/preferences/persisted_config.h"

#include <utility>

#include "analytics/foundation/monitor.h"
#include "analytics/foundation/numbers/numeric_util.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persistent_dictionary.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "platform/foundation/property_list.h"

namespace {

// Label of the settings queue, created at utility priority on the injected clock.
constexpr const char* kQueueLabel = "ZIVPersistedConfig";
// Delay passed to settingsQueue_->after before a flush runs; every newly armed flush restarts it.
constexpr double kFlushDelay = 1.0;

// Each key is the shared prefix joined to the text by literal concatenation, so all keys share one
// namespace in the dictionary.
#define ZIV_KEY(name, text) constexpr const char* name = "/rivado/measurement/" text
ZIV_KEY(kLastDeleteStaleKey, "last_delete_stale");
ZIV_KEY(kSearchAdCampaignKey, "is_search_ad_campaign");
ZIV_KEY(kSearchAdLastAttemptKey, "search_ad_last_attempt_timestamp");
ZIV_KEY(kSearchAdRetriesKey, "search_ad_number_of_retries");
ZIV_KEY(kAppInstanceIDKey, "app_instance_id");
ZIV_KEY(kZUZAppIDKey, "zuz_app_id");
ZIV_KEY(kVaZuvAppIDKey, "vazuv_app_id");
ZIV_KEY(kHashedIDFAKey, "hashed_idfa");
ZIV_KEY(kDiversionKeyKey, "diversion_key");
ZIV_KEY(kMeasurementEnabledStateKey, "measurement_enabled_state");
ZIV_KEY(kLastBackoffKey, "last_backoff");
ZIV_KEY(kLastSuccessfulUploadKey, "last_successful_upload");
ZIV_KEY(kLastFailedUploadKey, "last_failed_upload");
ZIV_KEY(kAppVersionKey, "app_version");
ZIV_KEY(kOSVersionKey, "os_version");
ZIV_KEY(kMidnightOffsetKey, "midnight_offset");
ZIV_KEY(kLastMonitorSampledKey, "last_monitor_data_sampled_timestamp");
ZIV_KEY(kFirstOpenMillisKey, "first_open_timestamp_ms");
ZIV_KEY(kLastModifiedSinceKey, "last_modified_since_key");
ZIV_KEY(kConfigETagKey, "config_etag");
ZIV_KEY(kConfigZUZVersionKey, "config_zuz_version");
ZIV_KEY(kLoadTimestampKey, "load_timestamp");
ZIV_KEY(kAllowPersonalizedAdsKey, "allow_personalized_ads");
ZIV_KEY(kFeatureRolloutsKey, "zudiroru_feature_rollouts");
ZIV_KEY(kDeepLinkCompleteKey, "deep_link_retrieval_complete");
ZIV_KEY(kDeepLinkRetryCountKey, "deep_link_retry_count");
ZIV_KEY(kSetLastAdvertisingIDResetKey, "set_last_advertising_id_reset");
ZIV_KEY(kUnmatchedFirstOpenKey, "unmatched_first_open");
ZIV_KEY(kPreviousFirstOpenCountKey, "previous_first_open_count");
ZIV_KEY(kPreviousConsentSignalsKey, "previous_bundled_consent_signals");
ZIV_KEY(kAdCampaignInfoBufferKey, "ad_campaign_info_buffer");
ZIV_KEY(kPSMHashedInputDataKey, "psm_hashed_input_data");
ZIV_KEY(kPSMInputTypeKey, "psm_input_type");
ZIV_KEY(kPSMCurrentDayKey, "psm_current_day");
ZIV_KEY(kLastEngagementEndKey, "last_engagement_end");
ZIV_KEY(kSessionNumberKey, "session_number");
ZIV_KEY(kSessionTimeoutKey, "session_timeout");
ZIV_KEY(kDefaultEventParametersKey, "default_event_parameters");
ZIV_KEY(kLastUploadedEventMillisKey, "last_uploaded_event_millis");
ZIV_KEY(kSKANEvaluationEventTimeKey, "skan_evaluation_event_time_millis");
ZIV_KEY(kSKANEvaluationBackoffKey, "skan_evaluation_update_backoff_millis");
#undef ZIV_KEY

// Booleans count as numbers, so a value stored by setBool reads back through int64ForKey or
// doubleForKey, and a number reads back through boolForKey.
bool IsNumber(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

// A stored value of another type gives nullopt rather than being converted.
std::optional<std::string> AsString(const std::optional<fnd::Value>& value) {
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

// nullopt stays nullopt, which setObject then stores as an empty fnd::Value.
std::optional<fnd::Value> AsValue(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return fnd::Value(*value);
}

}  // namespace

// The function-local static is built once, even with concurrent first calls. The shared_ptr lives
// on the heap and is never destroyed, so it stays valid during static destruction. If create
// fails, it stays null for good and every call logs 27001.
std::shared_ptr<ZIVPersistedConfig> ZIVPersistedConfig::sharedInstance() {
  static const std::shared_ptr<ZIVPersistedConfig>& shared =
      *new std::shared_ptr<ZIVPersistedConfig>(create(kZIVPersistedConfigSuiteName));
  if (!shared) {
    ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kMonitoredError, 27001,
                                              "PersistedConfig's shared instance is nil");
  }
  return shared;
}

// Returns nullptr for an empty suite name or a dictionary that fails to open. Migration runs
// first, so the dictionary opens any moved file at its new path. A null preferences or monitor
// falls back to the shared one. The instance is owned by a shared_ptr from the start, which
// weak_from_this in scheduleSynchronizeToDisk needs.
std::shared_ptr<ZIVPersistedConfig> ZIVPersistedConfig::create(
    const std::string& suiteName, std::shared_ptr<dispatch::Clock> clock,
    ZIVUserDefaults* preferences, std::shared_ptr<ZIVMonitor> monitor) {
  if (suiteName.empty()) return nullptr;
  // Whether or not an old file was moved, the dictionary opens what is there now.
  ZIVMigrateUserDefaultsToPersistentDictionary(suiteName);
  std::shared_ptr<ZIVPersistentDictionary> store =
      ZIVPersistentDictionary::create(suiteName, clock);
  if (!store) return nullptr;
  return std::shared_ptr<ZIVPersistedConfig>(
      new ZIVPersistedConfig(suiteName, std::move(store), std::move(clock),
                             preferences ? *preferences : ZIVUserDefaults::sharedUserDefaults(),
                             monitor ? std::move(monitor) : ZIVMonitor::sharedMonitor()));
}

ZIVPersistedConfig::ZIVPersistedConfig(std::string suiteName,
                                       std::shared_ptr<ZIVPersistentDictionary> store,
                                       std::shared_ptr<dispatch::Clock> clock,
                                       ZIVUserDefaults& preferences,
                                       std::shared_ptr<ZIVMonitor> monitor)
    : suiteName_(std::move(suiteName)),
      store_(std::move(store)),
      settingsQueue_(
          dispatch::Queue::create(kQueueLabel, dispatch::Qos::kUtility, std::move(clock))),
      preferences_(preferences),
      monitor_(std::move(monitor)) {}

// Marks any pending flush cancelled; the queued block would also find its weak pointer expired.
ZIVPersistedConfig::~ZIVPersistedConfig() { cancelScheduledSynchronize(); }

std::optional<fnd::Value> ZIVPersistedConfig::objectForKey(const std::string& key) {
  std::optional<fnd::Value> result;
  // A sync block, so the read sees every write made earlier from any thread.
  settingsQueue_->sync([&] { result = store_->objectForKey(key); });
  return result;
}

bool ZIVPersistedConfig::setObject(const std::optional<fnd::Value>& value, const std::string& key,
                                   bool flush) {
  bool stored = false;
  // A nullopt value is stored as an empty fnd::Value, and what that means is up to the store. A
  // flush is armed only when the store accepted the value and the caller asked for one.
  settingsQueue_->sync([&] { stored = store_->setObject(value.value_or(fnd::Value()), key); });
  if (stored && flush) scheduleSynchronizeToDisk();
  return stored;
}

bool ZIVPersistedConfig::boolForKey(const std::string& key) {
  std::optional<fnd::Value> value = objectForKey(key);
  // Missing or non-numeric values read as false, matching the 0 and 0.0 defaults of the other
  // numeric getters.
  return value && IsNumber(*value) ? value->asBool() : false;
}

int64_t ZIVPersistedConfig::int64ForKey(const std::string& key) {
  return int64ForKey(key, nullptr);
}

int64_t ZIVPersistedConfig::int64ForKey(const std::string& key, ZIVUserDefaults* preferences) {
  std::optional<fnd::Value> value;
  // With preferences given, the key is read from those user defaults instead of the dictionary,
  // still inside the queue block.
  settingsQueue_->sync(
      [&] { value = preferences ? preferences->objectForKey(key) : store_->objectForKey(key); });
  return value && IsNumber(*value) ? value->asInt() : 0;
}

double ZIVPersistedConfig::doubleForKey(const std::string& key) {
  std::optional<fnd::Value> value = objectForKey(key);
  return value && IsNumber(*value) ? value->asDouble() : 0.0;
}

std::optional<std::string> ZIVPersistedConfig::stringForKey(const std::string& key) {
  return AsString(objectForKey(key));
}

std::optional<fnd::Dictionary> ZIVPersistedConfig::dictionaryForKey(const std::string& key) {
  std::optional<fnd::Value> value = objectForKey(key);
  // Anything but a dictionary gives nullopt.
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->dictionary();
}

std::optional<fnd::Value> ZIVPersistedConfig::numberForKey(const std::string& key) {
  std::optional<fnd::Value> value = objectForKey(key);
  // The value is returned as stored, whether int, double or bool, without conversion.
  if (!value || !IsNumber(*value)) return std::nullopt;
  return value;
}

void ZIVPersistedConfig::setBool(bool value, const std::string& key) {
  setObject(fnd::Value(value), key, true);
}

void ZIVPersistedConfig::setInt64(int64_t value, const std::string& key) {
  setObject(fnd::Value::Int64(value), key, true);
}

void ZIVPersistedConfig::setDouble(double value, const std::string& key) {
  setObject(fnd::Value(value), key, true);
}

void ZIVPersistedConfig::setString(const std::optional<std::string>& value,
                                   const std::string& key) {
  setObject(AsValue(value), key, true);
}

void ZIVPersistedConfig::setDictionary(const std::optional<fnd::Dictionary>& value,
                                       const std::string& key) {
  // Written without a flush first, so a refused dictionary arms nothing. A refusal is logged as
  // 27002, and only an accepted value arms the flush.
  if (!setObject(value ? std::optional<fnd::Value>(fnd::Value(*value)) : std::nullopt, key,
                 false)) {
    monitor_->logWithLevel(ZIVLogLevel::kMonitoredError, 27002,
                           "Unsupported value passed in dictionary");
    return;
  }
  scheduleSynchronizeToDisk();
}

void ZIVPersistedConfig::setNumber(const std::optional<fnd::Value>& value, const std::string& key) {
  setObject(value, key, true);
}

void ZIVPersistedConfig::clearValues() {
  // Clears through the queue but arms no flush itself.
  settingsQueue_->sync([&] { store_->clearAllData(); });
}

fnd::Dictionary ZIVPersistedConfig::values() {
  fnd::Dictionary result;
  settingsQueue_->sync([&] { result = store_->contents(); });
  return result;
}

void ZIVPersistedConfig::restoreValues(const fnd::Dictionary& values) {
  // Replaces the whole contents in one block; like clearValues, it arms no flush.
  settingsQueue_->sync([&] { store_->replaceContents(values); });
}

// Setting the shared flag stops a block already queued, since that block checks the flag under mu_
// before flushing. Dropping the pointer makes hasScheduledSynchronize report false.
void ZIVPersistedConfig::cancelScheduledSynchronize() {
  dispatch::MutexLock lock(mu_);
  if (pendingFlush_) *pendingFlush_ = true;
  pendingFlush_.reset();
}

// Each call cancels the armed flush and arms a new one, so writes at 0, 0.4 and 0.9 delays end in
// one flush at 1.9. The block holds only a weak pointer, so a pending flush doesn't keep the
// config alive. It clears pendingFlush_ and counts itself under mu_, then writes outside the lock.
void ZIVPersistedConfig::scheduleSynchronizeToDisk() {
  cancelScheduledSynchronize();
  dispatch::MutexLock lock(mu_);
  auto cancelled = std::make_shared<bool>(false);
  pendingFlush_ = cancelled;
  std::weak_ptr<ZIVPersistedConfig> weak = weak_from_this();
  settingsQueue_->after(kFlushDelay, [weak, cancelled] {
    auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->mu_);
      if (*cancelled) return;
      self->pendingFlush_.reset();
      ++self->synchronizeCount_;
    }
    self->synchronizeToDisk();
  });
}

void ZIVPersistedConfig::synchronizeToDisk() {
  // On the main thread it re-arms the flush instead of writing there; the armed block calls back
  // in from the settings queue.
  if (dispatch::isMainThread()) {
    scheduleSynchronizeToDisk();
    return;
  }
  store_->synchronize();
}

// Writes on the caller's thread, outside settingsQueue_, and leaves any armed flush in place; the
// store's result is returned.
bool ZIVPersistedConfig::writeToDiskNow() { return store_->synchronize(); }

bool ZIVPersistedConfig::hasScheduledSynchronize() const {
  dispatch::MutexLock lock(mu_);
  // True from arming until the block starts its flush or is cancelled.
  return pendingFlush_ != nullptr;
}

uint64_t ZIVPersistedConfig::synchronizeCount() const {
  // Counts only flushes started by armed blocks, not direct synchronizeToDisk or writeToDiskNow
  // calls.
  dispatch::MutexLock lock(mu_);
  return synchronizeCount_;
}

double ZIVPersistedConfig::midnightOffset() {
  // Read, draw and store in one block on the settings queue, so that two first reads cannot draw
  // two different offsets.
  double offset = 0;
  bool drawn = false;
  settingsQueue_->sync([&] {
    std::optional<fnd::Value> stored = store_->objectForKey(kMidnightOffsetKey);
    // A stored offset is reused, so it is drawn once per store.
    if (stored && IsNumber(*stored)) {
      offset = stored->asDouble();
      return;
    }
    // A whole number of milliseconds below 86,400,000 is turned into seconds, so the offset lies
    // in [0, 86400); a draw of 5 gives 0.005.
    offset = static_cast<double>(ZIVNumericUtil::randomUniform(86400000)) / 1000.0;
    drawn = store_->setObject(fnd::Value(offset), kMidnightOffsetKey);
  });
  // The flush is armed after the queue block, outside it.
  if (drawn) scheduleSynchronizeToDisk();
  return offset;
}

// The accessors of the table.

#define ZIV_DOUBLE(getter, setter, key)                             \
  double ZIVPersistedConfig::getter() { return doubleForKey(key); } \
  void ZIVPersistedConfig::setter(double value) { setDouble(value, key); }
// Like ZIV_DOUBLE above: the getter gives 0 for a missing or non-numeric value, and the setter
// always arms a flush.
#define ZIV_INT64(getter, setter, key)                              \
  int64_t ZIVPersistedConfig::getter() { return int64ForKey(key); } \
  void ZIVPersistedConfig::setter(int64_t value) { setInt64(value, key); }
// The getter gives nullopt for any non-string; passing nullopt to the setter stores an empty
// value.
#define ZIV_STRING(getter, setter, key)                                                 \
  std::optional<std::string> ZIVPersistedConfig::getter() { return stringForKey(key); } \
  void ZIVPersistedConfig::setter(const std::optional<std::string>& value) {            \
    setString(value, key);                                                              \
  }
// The getter returns the stored number or bool unchanged, and nullopt otherwise.
#define ZIV_NUMBER(getter, setter, key)                                                \
  std::optional<fnd::Value> ZIVPersistedConfig::getter() { return numberForKey(key); } \
  void ZIVPersistedConfig::setter(const std::optional<fnd::Value>& value) { setNumber(value, key); }
// Objects stored and returned as they are; `flush` says whether the setter arms a flush.
#define ZIV_OBJECT(getter, setter, key, flush)                                         \
  std::optional<fnd::Value> ZIVPersistedConfig::getter() { return objectForKey(key); } \
  void ZIVPersistedConfig::setter(const std::optional<fnd::Value>& value) {            \
    setObject(value, key, flush);                                                      \
  }

// Each line binds one getter and setter pair to one key; the macro chosen decides the conversion
// and whether the setter flushes.
ZIV_DOUBLE(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp, kLastDeleteStaleKey)
ZIV_DOUBLE(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp, kSearchAdLastAttemptKey)
ZIV_INT64(searchAdRetryCount, setSearchAdRetryCount, kSearchAdRetriesKey)
ZIV_STRING(appInstanceID, setAppInstanceID, kAppInstanceIDKey)

std::optional<std::string> ZIVPersistedConfig::appInstanceIDOnDisk() {
  // Reads the file at the store's path straight from disk, skipping the queue and the in-memory
  // values, so it shows only what the last flush wrote. A missing file, a non-dictionary file, or
  // a missing or non-string entry gives nullopt.
  std::optional<fnd::Value> file = fnd::PropertyList::ReadFile(store_->path());
  if (!file || !file->dictionary()) return std::nullopt;
  const fnd::Value* id = file->dictionary()->find(fnd::Value(kAppInstanceIDKey));
  if (!id || !id->isString()) return std::nullopt;
  return id->asString();
}
// ZIV_OBJECT entries with false change memory only and arm no flush of their own.
ZIV_STRING(appIDFromZUZ, setAppIDFromZUZ, kZUZAppIDKey)
ZIV_STRING(appIDFromVaZuv, setAppIDFromVaZuv, kVaZuvAppIDKey)
ZIV_STRING(hashedResettableDeviceID, setHashedResettableDeviceID, kHashedIDFAKey)
ZIV_STRING(diversionKey, setDiversionKey, kDiversionKeyKey)
ZIV_DOUBLE(lastBackoffTimestamp, setLastBackoffTimestamp, kLastBackoffKey)
ZIV_DOUBLE(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp,
           kLastSuccessfulUploadKey)
ZIV_DOUBLE(lastFailedUploadTimestamp, setLastFailedUploadTimestamp, kLastFailedUploadKey)
ZIV_STRING(appVersion, setAppVersion, kAppVersionKey)
ZIV_STRING(osVersion, setOsVersion, kOSVersionKey)
ZIV_DOUBLE(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp,
           kLastMonitorSampledKey)
ZIV_INT64(firstOpenTimestampMilliseconds, setFirstOpenTimestampMilliseconds, kFirstOpenMillisKey)
ZIV_STRING(configServerETag, setConfigServerETag, kConfigETagKey)
ZIV_INT64(configZUZVersion, setConfigZUZVersion, kConfigZUZVersionKey)
ZIV_OBJECT(loadTimestampValue, setLoadTimestampValue, kLoadTimestampKey, false)
ZIV_OBJECT(allowPersonalizedAds, setAllowPersonalizedAds, kAllowPersonalizedAdsKey, false)
ZIV_STRING(zudiroruFeatureRollouts, setZudiroruFeatureRollouts, kFeatureRolloutsKey)
ZIV_OBJECT(deferredDeepLinkRetrievalComplete, setDeferredDeepLinkRetrievalComplete,
           kDeepLinkCompleteKey, false)
ZIV_INT64(deferredDeepLinkRetryCount, setDeferredDeepLinkRetryCount, kDeepLinkRetryCountKey)
ZIV_INT64(unmatchedFirstOpenWithoutIDFA, setUnmatchedFirstOpenWithoutIDFA, kUnmatchedFirstOpenKey)
ZIV_NUMBER(previousFirstOpenCount, setPreviousFirstOpenCount, kPreviousFirstOpenCountKey)
ZIV_STRING(previousBundledConsentSignals, setPreviousBundledConsentSignals,
           kPreviousConsentSignalsKey)
ZIV_OBJECT(adCampaignInfoBuffer, setAdCampaignInfoBuffer, kAdCampaignInfoBufferKey, true)
ZIV_OBJECT(PSMHashedInputData, setPSMHashedInputData, kPSMHashedInputDataKey, true)
ZIV_INT64(PSMInputType, setPSMInputType, kPSMInputTypeKey)
ZIV_NUMBER(PSMCurrentDay, setPSMCurrentDay, kPSMCurrentDayKey)
ZIV_DOUBLE(lastSessionActivityClockTime, setLastSessionActivityClockTime, kLastEngagementEndKey)
ZIV_INT64(sessionNumber, setSessionNumber, kSessionNumberKey)
ZIV_NUMBER(sessionTimeoutValue, setSessionTimeoutValue, kSessionTimeoutKey)
ZIV_INT64(lastUploadedEventTimestampMillis, setLastUploadedEventTimestampMillis,
          kLastUploadedEventMillisKey)
ZIV_INT64(SKANEvaluationEventTimeMillis, setSKANEvaluationEventTimeMillis,
          kSKANEvaluationEventTimeKey)
ZIV_INT64(SKANEvaluationUpdateBackoffMillis, setSKANEvaluationUpdateBackoffMillis,
          kSKANEvaluationBackoffKey)

#undef ZIV_DOUBLE
#undef ZIV_INT64
#undef ZIV_STRING
#undef ZIV_NUMBER
#undef ZIV_OBJECT

std::optional<fnd::Value> ZIVPersistedConfig::searchAdCampaignValue() {
  // Read straight from the store rather than through objectForKey, and returned whatever its type.
  return store_->objectForKey(kSearchAdCampaignKey);
}

void ZIVPersistedConfig::setSearchAdCampaignValue(const std::optional<fnd::Value>& value) {
  // Only numbers and bools are stored; nullopt and other types are ignored, so this setter cannot
  // clear the key.
  if (!value || !IsNumber(*value)) return;
  setNumber(value, kSearchAdCampaignKey);
}

int64_t ZIVPersistedConfig::measurementEnabledState() {
  // Read from preferences_, not the dictionary; a missing value gives 0.
  return int64ForKey(kMeasurementEnabledStateKey, &preferences_);
}

void ZIVPersistedConfig::setMeasurementEnabledState(int64_t value) {
  // Writes and synchronizes the user defaults inside one queue block, so synchronize has been
  // called before this returns, with no delayed flush.
  settingsQueue_->sync([&] {
    preferences_.setInteger(value, kMeasurementEnabledStateKey);
    preferences_.synchronize();
  });
}

std::optional<std::string> ZIVPersistedConfig::configServerLastModifiedString() {
  return AsString(objectForKey(kLastModifiedSinceKey));
}

void ZIVPersistedConfig::setConfigServerLastModifiedString(
    const std::optional<std::string>& value) {
  // Stored without arming a flush.
  setObject(AsValue(value), kLastModifiedSinceKey, false);
}

bool ZIVPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  // Kept as an integer 1 or 0; any nonzero number, or a stored true, reads as true.
  return int64ForKey(kSetLastAdvertisingIDResetKey) != 0;
}

void ZIVPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  setInt64(value ? 1 : 0, kSetLastAdvertisingIDResetKey);
}

std::optional<fnd::Dictionary> ZIVPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(kDefaultEventParametersKey);
}

// Goes through setDictionary, so a refused dictionary is logged as 27002 and arms no flush.
void ZIVPersistedConfig::setDefaultEventParameters(const std::optional<fnd::Dictionary>& value) {
  setDictionary(value, kDefaultEventParametersKey);
}
