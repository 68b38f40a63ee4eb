// User properties on the worker queue: set and remove with their limits, the three internal
// properties kept consistent ("_id", "_lair", "_npa"), the queries and the session ID.
#include "analytics/engine/core/user_properties.h"

#include <cctype>
#include <utility>

#include "analytics/config/consent_settings_util.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/core/event_pipeline.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/value.h"
#include "analytics/storage/database.h"
#include "analytics/storage/sqlite_store.h"
#include "platform/dispatch/queue.h"

namespace {

// An error counts as set only when its domain is non-empty; callers use this to tell a lookup that
// found nothing from one that failed.
bool HasError(const fnd::Error& error) { return !error.domain().empty(); }

// Wraps the name in the engine's formatting for user property names, for use as a log argument.
fnd::Value FormattedName(const std::string& name) {
  return fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(name)));
}

// Whether a failed database call of this request may pass (a lock held past the store's wait, a
// full disk): the request then waits for a later attempt instead of being dropped, and its own
// failure lines are left out (the wait logs 23319 once).
class MayPassWatch {
 public:
  // Takes the store and its count of failures that may pass at construction, so a watch must be
  // made before the database calls it judges; with no database or no store the count starts at 0.
  explicit MayPassWatch(const std::shared_ptr<ZIVDatabase>& db)
      : db_(db),
        store_(db ? db->sqliteStore() : nullptr),
        before_(store_ ? store_->failuresThatMayPass() : 0) {}
  // True only when the same store is still in place and its count has moved since construction; a
  // replaced store or a missing database gives false, so the failure is then logged as a normal
  // one.
  bool failedForNow() const {
    ZIVSqliteStore* after = db_ ? db_->sqliteStore() : nullptr;
    return after && after == store_ && after->failuresThatMayPass() != before_;
  }

 private:
  std::shared_ptr<ZIVDatabase> db_;
  ZIVSqliteStore* store_;
  int64_t before_;
};

// A property without a value logs an empty value instead of nothing.
fnd::Value ValueObject(const ZIVUserAttribute& attribute) {
  return attribute.value() ? attribute.value()->object() : fnd::Value();
}

// The text of a value for comparing user IDs.
std::string ValueText(const ZIVValuePtr& value) {
  // A missing value compares as empty text, and a non-string value compares by its description.
  if (!value) return {};
  if (std::optional<std::string> text = value->stringValue()) return *text;
  return value->description();
}

}  // namespace

ZIVUserProperties::ZIVUserProperties(ZIVMeasurementContext& context, ZIVEventPipeline& pipeline)
    : context_(context), pipeline_(pipeline) {}

// ---- Queued entry points.

void ZIVUserProperties::setUserAttribute(const std::shared_ptr<ZIVUserAttribute>& attribute) {
  // A null property is refused on the caller's thread: nothing is scheduled and no unstored call
  // is counted.
  if (!attribute) {
    context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23079,
                                 "Attempted to set nil user property");
    return;
  }
  scheduleCallerRequest("ZIVMeasurement:3101",
                        [this, attribute] { setUserAttributeOnWorkerQueue(attribute); });
}

// Same shape as setUserAttribute: a null is refused before scheduling, and the removal runs
// through the caller-request path.
void ZIVUserProperties::removeUserAttribute(const std::shared_ptr<ZIVUserAttribute>& attribute) {
  if (!attribute) {
    context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23074,
                                 "Attempted to remove nil user property");
    return;
  }
  scheduleCallerRequest("ZIVMeasurement:3056",
                        [this, attribute] { removeUserAttributeOnWorkerQueue(attribute); });
}

void ZIVUserProperties::removeUserAttributes(
    const std::vector<std::shared_ptr<ZIVUserAttribute>>& attributes) {
  // One null anywhere refuses the whole list, and this check runs before the empty check, so
  // nothing of the list is scheduled.
  for (const auto& attribute : attributes) {
    if (!attribute) {
      context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23074,
                                   "Attempted to remove nil user property");
      return;
    }
  }
  // An empty list schedules nothing and logs nothing.
  if (attributes.empty()) return;
  scheduleCallerRequest("ZIVMeasurement:3056",
                        [this, attributes] { removeUserAttributesOnWorkerQueue(attributes); });
}

// The call is counted as unstored before it is queued, so the count covers its wait in the queue,
// and it leaves the count only after apply() returns; callerRequest_ is true only while apply()
// runs, so worker-queue methods reached from it hand that flag to the pipeline, and internal
// writes made outside such a block see false.
void ZIVUserProperties::scheduleCallerRequest(const std::string& blockID,
                                              std::function<void()> apply) {
  pipeline_.unstoredCalls().acceptAtEngine(1);
  context_.schedule(
      blockID,
      [this, apply = std::move(apply)] {
        callerRequest_ = true;
        apply();
        callerRequest_ = false;
        pipeline_.unstoredCalls().leaveEngine(1);
      },
      /*countedByCaller=*/true);
}

// The callback always runs on the global queue, with null when there is no database, no such
// property or a failed read; only a read that sets an error is logged, so plain absence is silent.
void ZIVUserProperties::userAttributeWithName(
    const std::string& name, std::function<void(std::shared_ptr<ZIVUserAttribute>)> callback) {
  if (!callback) {
    context_.log()->logWithLevel(ZIVLogLevel::kError, 23088,
                                 "userAttributeWithName callback is nil");
    return;
  }
  context_.schedule("ZIVMeasurement:3242", [this, name, callback] {
    std::shared_ptr<ZIVUserAttribute> attribute;
    if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
      fnd::Error error;
      attribute = db->userAttributeWithName(name, &error);
      if (!attribute && HasError(error)) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23089,
                                     "Unable to get user attribute by name. Name",
                                     FormattedName(name));
      }
    }
    dispatch::Queue::global()->async([callback, attribute] { callback(attribute); });
  });
}

// A failed read or a missing database still delivers an empty dictionary; entries without a name
// or value are skipped with a warning, and values that are neither string, double nor int64 are
// left out silently, e.g. a stored int 5 becomes Int64(5) under its name.
void ZIVUserProperties::userPropertiesIncludingInternal(
    bool includingInternal, std::function<void(fnd::Dictionary)> callback) {
  if (!callback) {
    context_.log()->logWithLevel(ZIVLogLevel::kError, 23090,
                                 "Unable to retrieve user properties. Callback is nil");
    return;
  }
  context_.schedule("ZIVMeasurement:3297", [this, includingInternal, callback] {
    fnd::Dictionary result;
    std::optional<std::vector<std::shared_ptr<ZIVUserAttribute>>> attributes;
    if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
      fnd::Error error;
      attributes = db->userAttributesIncludingInternal(includingInternal, &error);
      if (!attributes) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23091,
                                     "Unable to retrieve user properties. Error",
                                     ZIVErrorContext(error));
      }
    }
    for (const auto& attribute :
         attributes.value_or(std::vector<std::shared_ptr<ZIVUserAttribute>>{})) {
      if (!attribute || attribute->name().empty() || !attribute->value()) {
        context_.log()->logWithLevel(ZIVLogLevel::kWarning, 23092,
                                     "Cannot add invalid public user property name or value.");
        continue;
      }
      const ZIVValuePtr& value = attribute->value();
      if (value->isString()) {
        result.set(attribute->name(), value->stringValue().value_or(""));
      } else if (value->isDouble()) {
        result.set(attribute->name(), value->doubleValue());
      } else if (value->isInt64()) {
        result.set(attribute->name(), fnd::Value::Int64(value->int64Value()));
      }
    }
    dispatch::Queue::global()->async([callback, result] { callback(result); });
  });
}

// Unlike the other queries, the completion runs on the worker queue itself; the checks go in
// order: engine alive, enabled, session not expired, then a numeric stored session ID, and each
// failure returns 0 with an error of ZIVSessionIDErrorCode.
void ZIVUserProperties::sessionIDWithCompletion(
    std::function<void(int64_t sessionID, std::optional<fnd::Error> error)> completion) {
  if (!completion) return;
  auto fail = [](const char* description) {
    return std::optional<fnd::Error>(ziv_errorWithCode(ZIVSessionIDErrorCode, description));
  };
  // A weak owner keeps the queued block from holding the engine alive; if it is gone by then, the
  // completion reports deallocation.
  std::weak_ptr<const void> owner = context_.owner();
  context_.scheduler()->scheduleOnWorkerQueueBlockID("ZIVMeasurement:3450", [this, owner,
                                                                             completion, fail] {
    std::shared_ptr<const void> alive = owner.lock();
    if (!alive) {
      completion(0, fail(ZIVErrorDescriptionAnalyticsDeallocated));
      return;
    }
    if (!context_.isEnabled()) {
      completion(0, fail(ZIVErrorDescriptionAnalyticsDisabled));
      return;
    }
    // Without a session reporter the expiry check is skipped and the stored ID is still returned.
    std::shared_ptr<ZIVMeasurementSessionReporter> reporter = context_.started().sessionReporter();
    if (reporter && reporter->isSessionExpired()) {
      completion(0, fail(ZIVErrorDescriptionSessionExpired));
      return;
    }
    std::shared_ptr<ZIVDatabase> db = context_.database();
    std::shared_ptr<ZIVUserAttribute> sid =
        db ? db->userAttributeWithName(kZIVUserPropertySessionID) : nullptr;
    // A double value is also accepted and is handed back through int64Value().
    if (sid && sid->value() && (sid->value()->isInt64() || sid->value()->isDouble())) {
      completion(sid->value()->int64Value(), std::nullopt);
      return;
    }
    completion(0, fail(ZIVErrorDescriptionSessionIDNotFound));
  });
}

// Only a non-empty origin and a callback are checked; the answer is the same per-origin maximum
// for any origin, delivered on the global queue without touching the database.
void ZIVUserProperties::maxUserPropertiesForOrigin(const std::string& origin,
                                                   std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    context_.log()->logWithLevel(ZIVLogLevel::kError, 23093,
                                 "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    context_.log()->logWithLevel(ZIVLogLevel::kError, 23094,
                                 "MaxUserProperties callback cannot be nil. Origin",
                                 fnd::Value(origin));
    return;
  }
  dispatch::Queue::global()->async(
      [callback] { callback(ZIVDatabaseUserAttributePerOriginMaxCount); });
}

// Sources in order of precedence: the persisted allowPersonalizedAds, then consent settings that
// name ad_personalization, then the Info.plist key, then the default settings' string; nullopt
// means no source decides.
std::optional<bool> ZIVUserProperties::shouldDisableAdPersonalization() {
  if (std::optional<fnd::Value> allow = context_.persistedConfig()->allowPersonalizedAds()) {
    return !allow->asBool();
  }
  ZIVConsentSettingsUtil& state = context_.consent();
  if (std::optional<fnd::Dictionary> settings = state.consentSettings();
      settings && settings->contains("ad_personalization")) {
    std::optional<int64_t> personalization = state.adPersonalization();
    // Disables unless the stored value is present and non-zero, e.g. 1 gives false, while 0 or no
    // value gives true.
    return !(personalization && *personalization != 0);
  }
  // The key's presence alone claims this step: without a readable flag the answer is false rather
  // than falling through to the defaults; with one, the flag is remembered for the digit chosen in
  // updateAdPersonalizationConsentFromNPAValue().
  if (context_.infoDictionaryValue(ZIVAllowAdPersonalizationSignalsPlistKey)) {
    if (std::optional<int64_t> npa = context_.nonPersonalizedAdsOfPlistFlag()) {
      foundAdPersonalizationPlistFlag_.store(true);
      return *npa != 0;
    }
    return false;
  }
  if (std::optional<fnd::Dictionary> defaults = state.defaultSettings()) {
    const fnd::Value* value = defaults->find(fnd::Value("ad_personalization"));
    if (value && value->isString()) {
      std::string lower = value->asString();
      // Lowercased so that "DENIED" or "Granted" match too; any other text falls through to
      // nullopt.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "denied") return true;
      if (lower == "granted") return false;
    }
  }
  return std::nullopt;
}

// Only a number or bool in Info.plist decides; a missing key or a value of any other type, such as
// a string, allows registration.
bool ZIVUserProperties::shouldAllowAdNetworkRegistration() {
  std::optional<fnd::Value> value =
      context_.infoDictionaryValue("RIVADO_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED");
  if (value && (value->isNumber() || value->isBool())) return value->asBool();
  return true;
}

std::optional<int64_t> ZIVUserProperties::applicableNPAValue(
    const std::optional<int64_t>& npaValue) {
  // The choice in force decides, in either direction: a late value of an older grant never undoes
  // a denial, nor a late value of an older denial a grant made since.
  if (!npaValue) return npaValue;
  // A decision of disable gives 1 and of allow gives 0, e.g. a requested 0 while ad
  // personalisation is denied becomes 1; with no deciding source the requested value stays.
  if (std::optional<bool> disable = shouldDisableAdPersonalization()) return *disable ? 1 : 0;
  return npaValue;
}

void ZIVUserProperties::updateAdPersonalizationConsentFromNPAValue(
    const std::optional<int64_t>& given) {
  // Runs before the digit is chosen: the plist flag it may set through
  // shouldDisableAdPersonalization() is then seen by the check below.
  const std::optional<int64_t> npaValue = applicableNPAValue(given);
  std::optional<int64_t> digit;
  // The digit records the source: 3 for the Info.plist flag, 1 for default settings naming
  // ad_personalization, none otherwise, and 5 below when the app's setting is present.
  if (foundAdPersonalizationPlistFlag()) {
    digit = 3;
  } else if (std::optional<fnd::Dictionary> defaults = context_.consent().defaultSettings();
             defaults && defaults->contains("ad_personalization")) {
    digit = 1;
  }
  // The app's setting on personalised ads decides the value whenever it is there. It is read again
  // in the step that compares and changes the consent: a consent call of ad personalisation writes
  // the setting in the step that records its choice, so a value worked out here before that call
  // never overwrites it.
  std::shared_ptr<ZIVPersistedConfig> persisted = context_.persistedConfig();
  context_.consent().updateAdPersonalizationFromNPA([persisted, npaValue, digit] {
    ZIVConsentSettingsUtil::NPAUpdate update{npaValue, digit};
    if (std::optional<fnd::Value> allow = persisted->allowPersonalizedAds()) {
      // A missing npaValue stays missing even when the app's setting is present; only the digit
      // changes, e.g. allow true turns a present value into 0 with digit 5.
      if (update.npaValue) update.npaValue = allow->asBool() ? 0 : 1;
      update.digit = 5;
    }
    return update;
  });
}

// ---- Worker queue.

void ZIVUserProperties::setUserAttributeOnWorkerQueue(
    const std::shared_ptr<ZIVUserAttribute>& attribute) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  // With analytics disabled the pipeline is never reached, so the property is neither stored nor
  // retried.
  if (!context_.isEnabled()) {
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23081,
                                 "Analytics is disabled. User property not set");
    return;
  }
  // The pipeline receives the name and a closure whose false result means the write did not
  // happen, together with whether a caller asked for it.
  pipeline_.applyUserPropertyOnWorkerQueue(
      attribute->name(),
      [this, attribute] { return setUserPropertyInDatabaseOnWorkerQueue(attribute); },
      callerRequest_);
}

bool ZIVUserProperties::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<ZIVUserAttribute>& requested) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db || !requested) return false;
  std::shared_ptr<ZIVUserAttribute> attribute = requested;
  // The rewritten property keeps the requested origin and last-set timestamp; only its value
  // changes, e.g. 0 to 1 under a denial.
  if (attribute->name() == kZIVUserPropertyNonPersonalizedAds && attribute->value()) {
    // Stored as it may apply now: a value decided before a denial made since gives way to it.
    const int64_t asked = attribute->value()->int64Value();
    const int64_t applicable = applicableNPAValue(asked).value_or(asked);
    if (applicable != asked) {
      attribute = ZIVUserAttribute::initWithOrigin(attribute->origin(), attribute->name(),
                                                   ZIVValue::initWithInt64(applicable),
                                                   attribute->lastSetTimestamp());
      if (!attribute) return false;
    }
  }
  const std::string& name = attribute->name();
  // Made before the existence query, so every database failure of this write, up to
  // updateUserAttribute(), is judged against one starting count.
  const MayPassWatch watch(db);
  fnd::Error error;
  std::optional<bool> exists = db->containsUserAttributeWithName(name, &error);
  // A nullopt answer means the query failed, not that the name is absent.
  if (!exists) {
    if (watch.failedForNow()) return false;
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23082,
                                 "Unable to query existence of user property. Name, error",
                                 FormattedName(name), ZIVErrorContext(error));
    return false;
  }
  // Only a change of an already stored user ID resets the stitching token and drops the
  // advertising-ID-reset marker; a first set, or the same text again, leaves both.
  if (name == kZIVUserPropertyUserID && *exists) {
    std::shared_ptr<ZIVUserAttribute> stored = db->userAttributeWithName(kZIVUserPropertyUserID);
    if (stored && ValueText(stored->value()) != ValueText(attribute->value())) {
      if (std::shared_ptr<ZIVIdentity> id = context_.identity()) id->resetSessionStitchingToken();
      // A stale marker is only left behind when this fails.
      (void)db->deleteUserAttributeWithName(kZIVUserPropertyLastAdvertisingIDReset);
    }
  }
  // Runs before the limit check and the write, so the consent follows this value even when the row
  // is then refused or not written.
  if (name == kZIVUserPropertyNonPersonalizedAds && attribute->value()) {
    updateAdPersonalizationConsentFromNPAValue(attribute->value()->int64Value());
  }
  // Limits apply only to a name not yet stored: overwriting an existing property is never counted
  // against them.
  if (!*exists) {
    std::optional<int64_t> count;
    int64_t limit = 0;
    fnd::Error countError;
    if (attribute->isPublic()) {
      count = db->publicUserAttributeCount(&countError);
      limit = context_.settingsOrDefaults()->maxPublicUserProperties();
    } else {
      count = db->userAttributeCountForOrigin(attribute->origin(), &countError);
      limit = ZIVDatabaseUserAttributePerOriginMaxCount;
    }
    // A may-pass failure returns silently, a failure with an error logs 23083; a count that failed
    // without an error falls through with the reached limit to warning 23084 and error event 9,
    // e.g. a limit of 10 with 10 stored refuses an eleventh new name.
    if (!count || *count >= limit) {
      if (!count && watch.failedForNow()) return false;
      if (!count && HasError(countError)) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23083,
                                     "Unable to query user property count. Origin, error",
                                     fnd::Value(attribute->origin()), ZIVErrorContext(countError));
        return false;
      }
      context_.log()->logWithLevel(
          ZIVLogLevel::kWarning, 23084,
          "Unable to set user property. Reached limit on set user properties "
          "for origin. Origin, name, value",
          fnd::Value(attribute->origin()), FormattedName(name), ValueObject(*attribute));
      ZIVLogErrorEventWithCode(9);
      return false;
    }
  }
  // A may-pass failure returns false without a log line, so the pipeline can try the request again
  // later.
  if (!db->updateUserAttribute(attribute, &error)) {
    if (watch.failedForNow()) return false;
    context_.log()->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23085, "Unable to set user property. Name, value, error",
        fnd::Array{FormattedName(name), ValueObject(*attribute), ZIVErrorContext(error)});
    return false;
  }
  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23087, "User property set. Name, value",
                               FormattedName(name), ValueObject(*attribute));
  return true;
}

void ZIVUserProperties::removeUserAttributeOnWorkerQueue(
    const std::shared_ptr<ZIVUserAttribute>& attribute) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  // A single removal is handed to the batch path as a list of one.
  if (!attribute) return;
  removeUserAttributesOnWorkerQueue({attribute});
}

void ZIVUserProperties::removeUserAttributesOnWorkerQueue(
    const std::vector<std::shared_ptr<ZIVUserAttribute>>& attributes) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributesOnWorkerQueue:");
  // Null entries are dropped; a list of only nulls does nothing, not even the disabled check.
  std::vector<std::string> names;
  for (const auto& attribute : attributes) {
    if (attribute) names.push_back(attribute->name());
  }
  if (names.empty()) return;
  if (!context_.isEnabled()) {
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23076,
                                 "Analytics is disabled. User property not removed");
    return;
  }
  // The stitching token is reset once for each occurrence of the user ID name, before the removal
  // runs and whatever its result.
  for (const std::string& name : names) {
    if (name != kZIVUserPropertyUserID) continue;
    if (std::shared_ptr<ZIVIdentity> id = context_.identity()) id->resetSessionStitchingToken();
  }
  // One write for all of them. A removal that meets a lock stops it (the lock would hold the
  // others too) and the whole call waits; it is then made again from the first removal, which
  // changes nothing for a row already gone.
  pipeline_.applyUserPropertyOnWorkerQueue(
      names.front(),
      [this, names] {
        bool removed = true;
        for (const std::string& name : names) {
          // A fresh watch per name, so only this removal's own failures decide whether to stop; an
          // ordinary failure marks the batch failed but the remaining names are still removed.
          const MayPassWatch watch(context_.database());
          if (deleteUserAttributeOnWorkerQueue(name)) continue;
          removed = false;
          if (watch.failedForNow()) break;
        }
        return removed;
      },
      callerRequest_);
}

bool ZIVUserProperties::deleteUserAttributeOnWorkerQueue(const std::string& name) {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return false;
  const MayPassWatch watch(db);
  fnd::Error error;
  if (!db->deleteUserAttributeWithName(name, &error)) {
    if (watch.failedForNow()) return false;
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23077,
                                 "Unable to remove user property. Name, error", FormattedName(name),
                                 ZIVErrorContext(error));
    return false;
  }
  context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23078, "User property removed. Name",
                               FormattedName(name));
  return true;
}

// Sets the marker only when a user ID is stored and the marker is not; any failed query returns
// early and leaves the identity's flag as it is.
void ZIVUserProperties::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return;
  std::optional<bool> hasUserID = db->containsUserAttributeWithName(kZIVUserPropertyUserID);
  std::optional<bool> hasMarker =
      db->containsUserAttributeWithName(kZIVUserPropertyLastAdvertisingIDReset);
  if (!hasUserID || !hasMarker || !*hasUserID || *hasMarker) return;
  // Goes through the normal set path, so the disabled check, the limits and the pipeline apply,
  // with callerRequest_ as it is at this moment.
  setUserAttributeOnWorkerQueue(ZIVUserAttribute::initWithOrigin(
      "auto", kZIVUserPropertyLastAdvertisingIDReset, ZIVValue::initWithInt64(1), context_.now()));
  // The identity's flag is cleared once the set has been attempted, whether or not the write went
  // through.
  if (std::shared_ptr<ZIVIdentity> id = context_.identity()) {
    id->setShouldSetLastAdvertisingIDResetUserProperty(false);
  }
}

bool ZIVUserProperties::hasUserPropertyUserIDOnWorkerQueue() {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName("hasUserPropertyUserIDOnWorkerQueue");
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return false;
  // A failed query counts as no user ID.
  std::optional<bool> exists = db->containsUserAttributeWithName(kZIVUserPropertyUserID);
  return exists && *exists;
}
