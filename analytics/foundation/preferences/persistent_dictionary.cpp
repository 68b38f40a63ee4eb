/*
 * Keeps a string-keyed dictionary in memory behind mu_ and mirrors it to an XML property-list file
 * with mode 0600. A change sets pendingWrite_ and, unless a write is already armed, arms one on a
 * utility queue one second later, so later changes join that write instead of postponing it.
 * persistToDisk copies the contents under mu_ and writes them outside it, with writeMu_ keeping
 * writers one at a time. A failed write stays pending and retries with a doubling back-off. The
 * destructor and an exit handler make a final attempt that does not retry.
 */
#include "analytics/foundation/preferences/persistent_dictionary.h"

#include <algorithm>
#include <utility>

#include "analytics/foundation/log_sinks/console_log.h"
#include "analytics/foundation/preferences/file_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/property_list.h"

namespace {

constexpr const char* kQueueLabel = "ZIVPersistentDictionary";
constexpr double kWriteDelay = 1.0;
// The back-off of a failed write: the first try again after this, each next one after twice the
// wait before it, up to the longest.
constexpr double kFirstRetryDelay = 1.0;
constexpr double kLongestRetryDelay = 8.0;

// Booleans pass as numbers, so true is accepted wherever a number is.
bool IsNumber(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

}  // namespace

bool ZIVWriteDictionaryToURL(const fnd::Dictionary& dictionary, const std::string& path) {
  // Mode 0600 leaves the file readable and writable by its owner only. On failure the error is
  // logged as 43000 and the caller receives false.
  if (!fnd::PropertyList::WriteFile(fnd::Value(dictionary), path, fnd::PropertyListFormat::kXML,
                                    0600)) {
    ZIVStoreLogError(43000, "Cannot persist configs to disk");
    return false;
  }
  return true;
}

std::shared_ptr<ZIVPersistentDictionary> ZIVPersistentDictionary::create(
    const std::string& fileName, std::shared_ptr<dispatch::Clock> clock) {
  // Returns nullptr for an empty name, for a name with no path, or when the folder cannot be made.
  if (fileName.empty()) return nullptr;
  std::string path = ZIVFilePathForPersistentDictionaryName(fileName);
  if (path.empty()) return nullptr;
  if (!fnd::CreateDirectories(fnd::DirectoryName(path))) {
    ZIVStoreLogError(43004, "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  fnd::Dictionary contents;
  // An unreadable file or a non-dictionary root is only a warning: the dictionary starts empty,
  // and its first write replaces that file.
  if (fnd::FileExists(path)) {
    fnd::Error error;
    std::optional<fnd::Value> loaded = fnd::PropertyList::ReadFile(path, &error);
    if (loaded && loaded->isDictionary()) {
      contents = *loaded->dictionary();
    } else {
      ZIVStoreLogWarning(
          43005, "Cannot read config plist file; starting with empty configs. Error " +
                     (loaded ? std::string("root is not a dictionary") : error.description()));
    }
  }
  std::shared_ptr<ZIVPersistentDictionary> dictionary(
      new ZIVPersistentDictionary(std::move(path), std::move(contents), std::move(clock)));
  // A change made less than a second before the process ends is written by the exit handler.
  std::weak_ptr<ZIVPersistentDictionary> weak = dictionary;
  // The handler holds a weak pointer so it does not keep the dictionary alive. It gives up on
  // failure because no retry could run once the process is ending.
  fnd::FlushAtExit(dictionary, [weak] {
    if (auto self = weak.lock()) self->persistToDisk(OnFailure::kGiveUp);
  });
  return dictionary;
}

ZIVPersistentDictionary::ZIVPersistentDictionary(std::string path, fnd::Dictionary contents,
                                                 std::shared_ptr<dispatch::Clock> clock)
    : path_(std::move(path)),
      queue_(dispatch::Queue::create(kQueueLabel, dispatch::Qos::kUtility, std::move(clock))),
      contents_(std::move(contents)),
      retryDelay_(kFirstRetryDelay) {}

// Writes anything still pending. kGiveUp is used because an armed retry could no longer find the
// object.
ZIVPersistentDictionary::~ZIVPersistentDictionary() { persistToDisk(OnFailure::kGiveUp); }

bool ZIVPersistentDictionary::isAcceptedValue(const fnd::Value& value) {
  const bool acceptedKind = value.isString() || IsNumber(value) || value.isArray() ||
                            value.isDictionary() || value.isDate() || value.isData();
  // Both checks must pass: the kind test looks at the outer value only, while IsValid is applied
  // to the whole value, including anything it contains.
  return acceptedKind && fnd::PropertyList::IsValid(value);
}

std::optional<fnd::Value> ZIVPersistentDictionary::objectForKey(const std::string& key) const {
  if (key.empty()) {
    ZIVStoreLogWarning(43001, "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  dispatch::MutexLock lock(mu_);
  const fnd::Value* value = contents_.find(fnd::Value(key));
  if (!value) return std::nullopt;
  return *value;
}

bool ZIVPersistentDictionary::setObject(const fnd::Value& value, const std::string& key) {
  if (key.empty()) {
    ZIVStoreLogWarning(43002, "Cannot set object for invalid config key.");
    return false;
  }
  // A null value means removal, so it skips the kind check.
  if (!value.isNull() && !isAcceptedValue(value)) {
    ZIVStoreLogWarning(43003,
                       "Cannot set invalid object to config. Must be a string, number, array, "
                       "dictionary, date, or data. Value " +
                           value.description());
    return false;
  }
  dispatch::MutexLock lock(mu_);
  const fnd::Value* stored = contents_.find(fnd::Value(key));
  if (value.isNull()) {
    // Removing an absent key, or storing an equal value, returns true without scheduling a write.
    if (!stored) return true;
    contents_.erase(fnd::Value(key));
  } else {
    // Kinds are compared too: 1, 1.0 and true are different values in the file.
    if (stored && *stored == value) return true;
    contents_.set(fnd::Value(key), value);
  }
  scheduleWriteLocked();
  return true;
}

void ZIVPersistentDictionary::clearAllData() {
  dispatch::MutexLock lock(mu_);
  // An already-empty dictionary arms no write.
  if (contents_.empty()) return;
  contents_.clear();
  scheduleWriteLocked();
}

fnd::Dictionary ZIVPersistentDictionary::contents() const {
  dispatch::MutexLock lock(mu_);
  return contents_;
}

void ZIVPersistentDictionary::replaceContents(fnd::Dictionary contents) {
  dispatch::MutexLock lock(mu_);
  // Identical contents arm no write.
  if (contents_ == contents) return;
  contents_ = std::move(contents);
  scheduleWriteLocked();
}

bool ZIVPersistentDictionary::synchronize() { return persistToDisk(OnFailure::kRetry); }

bool ZIVPersistentDictionary::hasPendingWrite() const {
  dispatch::MutexLock lock(mu_);
  return pendingWrite_;
}

uint64_t ZIVPersistentDictionary::writeCount() const {
  dispatch::MutexLock lock(mu_);
  return writeCount_;
}

void ZIVPersistentDictionary::scheduleWriteLocked() {
  // pendingWrite_ records that memory differs from the file. The timer is armed only if none is
  // running, so changes at t = 0 and t = 0.5 are both written at t = 1.
  pendingWrite_ = true;
  armWriteLocked(kWriteDelay);
}

void ZIVPersistentDictionary::armWriteLocked(double delay) {
  // An armed write or retry already covers this change, because it copies the contents when it
  // runs.
  if (writeArmed_) return;
  writeArmed_ = true;
  std::weak_ptr<ZIVPersistentDictionary> weak = weak_from_this();
  queue_->after(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->mu_);
      // Cleared before the write, so a change made during the write arms a new timer, and a
      // failure may arm a retry.
      self->writeArmed_ = false;
    }
    self->persistToDisk(OnFailure::kRetry);
  });
}

bool ZIVPersistentDictionary::persistToDisk(OnFailure onFailure) {
  // writeMu_ keeps two writers from writing the file at the same time. mu_ is held only for the
  // copy, so setObject does not wait on the disk.
  dispatch::MutexLock writeLock(writeMu_);
  fnd::Dictionary copy;
  {
    dispatch::MutexLock lock(mu_);
    // With nothing pending the file is left alone and the call reports success.
    if (!pendingWrite_) return true;
    copy = contents_;
    // Cleared before writing, so a change during the write sets it again and is written later.
    pendingWrite_ = false;
  }
  const bool written = ZIVWriteDictionaryToURL(copy, path_);
  dispatch::MutexLock lock(mu_);
  if (written) {
    ++writeCount_;
    // A success resets the back-off to its first step.
    retryDelay_ = kFirstRetryDelay;
    return true;
  }
  // The failed contents stay pending, so a later write or the exit handler can still save them.
  pendingWrite_ = true;
  if (onFailure == OnFailure::kRetry && !writeArmed_) {
    // Trace: with every write failing, the retries wait 1, 2, 4, 8 and then 8 seconds, since
    // min(16, 8) gives 8. A retry is skipped when a write is already armed.
    armWriteLocked(retryDelay_);
    retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
  }
  return false;
}
