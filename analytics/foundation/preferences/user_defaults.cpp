/*
 * Implements ZIVUserDefaults over the platform preferences calls. Every call is keyed by
 * applicationID_, which holds the suite name, or the current-application constant when the name is
 * empty. Reads and writes go straight to the platform calls. synchronize() flushes them and then
 * marks the suite's preference file as excluded from backup, trying on each call until it succeeds
 * once. The flag that records this is the only state guarded by mu_.
 */
#include "analytics/foundation/preferences/user_defaults.h"

#include <utility>
#include <vector>

#include "analytics/foundation/log_sinks/console_log.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/preferences.h"

namespace {

bool IsNumber(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

}  // namespace

ZIVUserDefaults& ZIVUserDefaults::sharedUserDefaults() {
  // The instance is made once, which static initialisation keeps thread-safe, and it is never
  // deleted. Its flag starts true, so synchronize() never tries to mark a file for the application
  // domain.
  static ZIVUserDefaults* shared = [] {
    auto* defaults = new ZIVUserDefaults();
    defaults->setIsPreferenceFileExcluded(true);
    return defaults;
  }();
  return *shared;
}

ZIVUserDefaults::ZIVUserDefaults() : ZIVUserDefaults(std::string()) {}

ZIVUserDefaults::ZIVUserDefaults(std::string suiteName)
    : suiteName_(std::move(suiteName)),
      applicationID_(suiteName_.empty() ? std::string(fnd::kPreferencesCurrentApplication)
                                        : suiteName_) {}

bool ZIVUserDefaults::isAcceptedValue(const fnd::Value& value) {
  return value.isString() || IsNumber(value) || value.isArray() || value.isDictionary() ||
         value.isDate() || value.isData();
}

std::optional<fnd::Value> ZIVUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    ZIVStoreLogWarning(41001, "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  return fnd::PreferencesCopyAppValue(key, applicationID_);
}

void ZIVUserDefaults::setObject(const fnd::Value& value, const std::string& key) {
  if (key.empty()) {
    ZIVStoreLogWarning(41002, "Cannot set object for invalid user default key.");
    return;
  }
  auto logInvalidValue = [&value] {
    ZIVStoreLogWarning(
        41003,
        "Cannot set invalid object to user defaults. Must be a string or number or an "
        "array. Value " +
            value.description());
  };
  // A null value removes the key before the acceptance check, so removing an absent key logs
  // nothing.
  if (value.isNull()) {
    fnd::PreferencesSetAppValue(key, std::nullopt, applicationID_);
    return;
  }
  // A nested value that a property list cannot hold is refused by the store as a whole.
  if (!isAcceptedValue(value) || !fnd::PreferencesSetAppValue(key, value, applicationID_)) {
    logInvalidValue();
  }
}

void ZIVUserDefaults::clearAllData() {
  std::vector<std::string> keys = fnd::PreferencesCopyKeyList(applicationID_);
  // An empty domain needs no platform call.
  if (keys.empty()) return;
  // The key list was read just before this call, so the removal covers every key present at that
  // moment.
  fnd::PreferencesSetMultiple(fnd::Dictionary(), keys, applicationID_);
}

bool ZIVUserDefaults::synchronize() {
  // The flush result is kept and returned whatever the backup step does, so a failed mark never
  // turns a good write into false.
  const bool written = fnd::PreferencesAppSynchronize(applicationID_);
  if (!written) ZIVStoreLogError(41004, "Cannot synchronize user defaults to disk");
  dispatch::MutexLock lock(mu_);
  if (isPreferenceFileExcluded_) return written;
  const std::string path = ZIVFilePathForPreferencesName(suiteName_);
  // With no file yet there is nothing to mark; the flag stays false and the next call tries again.
  if (path.empty() || !fnd::FileExists(path)) return written;
  fnd::Error error;
  // Only a success sets the flag, so a failed mark is tried again at the next synchronize().
  if (ZIVExcludeFilePathFromBackup(path, &error)) {
    isPreferenceFileExcluded_ = true;
  } else {
    ZIVStoreLogWarning(
        41000, "Failed to exclude preferences file from backup. Error code " + error.description());
  }
  return written;
}

bool ZIVUserDefaults::isPreferenceFileExcluded() const {
  dispatch::MutexLock lock(mu_);
  return isPreferenceFileExcluded_;
}

void ZIVUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  dispatch::MutexLock lock(mu_);
  isPreferenceFileExcluded_ = excluded;
}
