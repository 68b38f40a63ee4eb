/*
 * Implements the instance cache as a lazily created map from "appName|databaseURL" keys to entries
 * that hold an instance and its database URL, all guarded by one mutex. It also implements the
 * table that turns SDK error codes into channel codes and messages. Lookups, stores and removals
 * each hold the lock only for their single map operation. Cleanup copies the entries out under the
 * lock, then terminates each instance without the lock and removes its entry when the SDK reports
 * back. The instance lookup mutex is a separate lock that is only handed out here.
 */
#include "plugins/cloud_virelda/virelda_utils.h"

#include <atomic>
#include <map>
#include <vector>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/queue.h"

namespace {

// The map stays null until it is first touched. Removal and count treat a null map as empty
// without creating it.
struct Cache {
  dispatch::Mutex mu;
  // Null until first used.
  std::unique_ptr<std::map<std::string, std::shared_ptr<FLTZudiroruVireldaExtension>>> entries
      GUARDED_BY(mu);
};

Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

// Callers must hold cache.mu, which the thread-safety annotation checks. The map is created here
// on first use, so callers always get a usable map.
std::map<std::string, std::shared_ptr<FLTZudiroruVireldaExtension>>& EntriesLocked(Cache& cache)
    REQUIRES(cache.mu) {
  if (!cache.entries) {
    cache.entries =
        std::make_unique<std::map<std::string, std::shared_ptr<FLTZudiroruVireldaExtension>>>();
  }
  return *cache.entries;
}

}  // namespace

std::string FLTZudiroruVireldaUtils::generateKeyForAppName(const std::string& appName,
                                                           const std::string& databaseURL) {
  // Example: app "one" with database URL "db" gives the key "one|db".
  return appName + "|" + databaseURL;
}

std::shared_ptr<DEVVirelda> FLTZudiroruVireldaUtils::getVireldaInstanceByName(
    const std::string& appName, const std::string& databaseURL) {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  auto& entries = EntriesLocked(cache);
  auto it = entries.find(generateKeyForAppName(appName, databaseURL));
  // Returns the entry's instance rather than the entry itself; null when the key is absent.
  return it == entries.end() ? nullptr : it->second->instance();
}

void FLTZudiroruVireldaUtils::setCachedDEVVireldaInstance(std::shared_ptr<DEVVirelda> instance,
                                                          const std::string& appName,
                                                          const std::string& databaseURL) {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  // A new entry replaces any earlier one with the same key. The old entry is released here, but
  // its instance lives on wherever else it is still held.
  EntriesLocked(cache)[generateKeyForAppName(appName, databaseURL)] =
      std::make_shared<FLTZudiroruVireldaExtension>(std::move(instance), databaseURL);
}

void FLTZudiroruVireldaUtils::destroyCachedInstanceForVirelda(const std::string& appName,
                                                              const std::string& databaseURL) {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  // A map that was never created has nothing to erase; returning early avoids creating it just for
  // a removal.
  if (!cache.entries) return;
  cache.entries->erase(generateKeyForAppName(appName, databaseURL));
}

std::optional<FLTZudiroruVireldaExtension> FLTZudiroruVireldaUtils::getCachedInstanceForVirelda(
    const DEVVirelda& instance) {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  // Matches by pointer identity, so a different instance with equal settings is not found. The
  // search is linear in the number of cached instances.
  for (const auto& [key, entry] : EntriesLocked(cache)) {
    // Returns a copy of the entry so the caller can use it after the lock is released.
    if (entry->instance().get() == &instance) return *entry;
  }
  return std::nullopt;
}

size_t FLTZudiroruVireldaUtils::count() {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  return cache.entries ? cache.entries->size() : 0;
}

void FLTZudiroruVireldaUtils::cleanupVireldaInstances(std::function<void()> completion) {
  // The entries are copied under the lock so that the terminations, and the removals they trigger,
  // run without holding it.
  std::vector<std::shared_ptr<FLTZudiroruVireldaExtension>> entries;
  {
    auto& cache = TheCache();
    dispatch::MutexLock lock(cache.mu);
    for (const auto& [key, entry] : EntriesLocked(cache)) entries.push_back(entry);
  }
  // When total is 0, no callback ever fires and completion never runs; the plugin checks count()
  // first for that case.
  const size_t total = entries.size();
  auto counter = std::make_shared<std::atomic<size_t>>(0);
  // The counter is shared by every callback. Example with 3 entries: the third report sees
  // fetch_add return 2, and 2 + 1 == 3, so completion runs exactly once whatever order the reports
  // arrive in.
  auto counted = [counter, total, completion](const std::optional<fnd::Error>&) {
    // The error is ignored on purpose: a failed termination still counts.
    if (counter->fetch_add(1) + 1 == total && completion) completion();
  };
  for (const auto& entry : entries) {
    dispatch::Queue::global(dispatch::Qos::kUserInitiated)->async([entry, counted] {
      // entry is captured so the instance and its stored URL stay alive until the termination
      // callback has run.
      entry->instance()->terminateWithCompletion([entry,
                                                  counted](const std::optional<fnd::Error>& error) {
        const auto& app = entry->instance()->app();
        // The key is rebuilt from the app's name (empty when the instance has no app) and the
        // entry's stored URL. The removal takes the cache lock itself, which is not held at this
        // point.
        destroyCachedInstanceForVirelda(app ? app->name() : std::string(), entry->databaseURL());
        counted(error);
      });
    });
  }
}

std::pair<std::string, std::string> FLTZudiroruVireldaUtils::ErrorCodeAndMessageFromNSError(
    const fnd::Error* error) {
  // A null error maps to the generic unknown code.
  if (!error) return {"unknown", "An unknown error has occurred."};
  switch (error->code()) {
    case 1:
      return {"cancelled", "The operation was cancelled (typically by the caller)."};
    case 2:
      return {"unknown", "Unknown error or an error from a different error domain."};
    case 3:
      return {"invalid-argument",
              "Client specified an invalid argument. Note that this differs from "
              "failed-precondition. invalid-argument indicates arguments that are problematic "
              "regardless of the state of the system (e.g., an invalid field name)."};
    case 4:
      return {"deadline-exceeded",
              "Deadline expired before operation could complete. For operations that change the "
              "state of the system, this error may be returned even if the operation has "
              "completed successfully. For example, a successful response from a server could "
              "have been delayed long enough for the deadline to expire."};
    case 5:
      return {"not-found", "Some requested document was not found."};
    case 6:
      return {"already-exists", "Some document that we attempted to create already exists."};
    case 7:
      return {"permission-denied",
              "The caller does not have permission to execute the specified operation."};
    case 8:
      return {"resource-exhausted",
              "Some resource has been exhausted, perhaps a per-user quota, or perhaps the entire "
              "file system is out of space."};
    case 9: {
      // For this code only, an SDK description that contains "index" is passed through unchanged;
      // any other description is replaced by the fixed message.
      std::string description = error->localizedDescription();
      if (description.find("index") != std::string::npos) {
        return {"failed-precondition", description};
      }
      return {"failed-precondition",
              "Operation was rejected because the system is not in a state required for the "
              "operation's execution. If performing a query, ensure it has been indexed via the "
              "Zudiroru console."};
    }
    case 10:
      return {"aborted",
              "The operation was aborted, typically due to a concurrency issue like transaction "
              "aborts, etc."};
    case 11:
      return {"out-of-range", "Operation was attempted past the valid range."};
    case 12:
      return {"unimplemented", "Operation is not implemented or not supported/enabled."};
    case 13:
      return {"internal",
              "Internal errors. Means some invariants expected by underlying system has been "
              "broken. If you see one of these errors, something is very broken."};
    case 14:
      return {"unavailable",
              "The service is currently unavailable. This is a most likely a transient condition "
              "and may be corrected by retrying with a backoff."};
    case 15:
      return {"data-loss", "Unrecoverable data loss or corruption."};
    case 16:
      return {"unauthenticated",
              "The request does not have valid authentication credentials for the operation."};
    // Codes outside the table also map to "unknown", with a message slightly different from the
    // one for code 2.
    default:
      return {"unknown", "An unknown error occurred."};
  }
}

dispatch::Mutex& FLTZudiroruVireldaUtils::instanceLookupMutex() {
  // Allocated once and never freed. It is a separate lock from the cache's own mutex and is held
  // by callers around a lookup-and-create.
  static dispatch::Mutex* mu = new dispatch::Mutex();
  return *mu;
}

void FLTZudiroruVireldaUtils::resetForTesting() {
  auto& cache = TheCache();
  dispatch::MutexLock lock(cache.mu);
  // Drops the map itself; the next access recreates it empty.
  cache.entries.reset();
}
