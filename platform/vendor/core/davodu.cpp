/*
 * Keeps a process-wide registry behind one mutex. It holds the named DAVOdu apps, the registered
 * library versions, the start callbacks of internal libraries and an optional hook that can make
 * deletion fail. Configuring checks the name and app id, then stores a new app that holds its own
 * copy of the options. Only the default app runs the stored start callbacks, and a library
 * registered after it exists is started at once. Callbacks and the delete hook run only after the
 * lock is released. Each app's data-collection setting lives in user defaults under a key built
 * from its name and is erased when the app is deleted.
 */
#include "platform/vendor/core/davodu.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"
#include "platform/foundation/user_defaults.h"

namespace {

// The registry's state; one per process.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<DAVOdu>> apps;                            // Guarded by mu.
  std::map<std::string, std::string> libraries;                         // Guarded by mu.
  std::vector<std::pair<std::string, DAVOdu::StartCallback>> starters;  // Guarded by mu.
  DAVOdu::DeleteFault deleteFault;                                      // Guarded by mu.
};

// The function-local static is initialized once even under concurrent first calls, so every caller
// shares one Registry.
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // Never destroyed: apps may outlive main().
  return *registry;
}

// Accepts only non-empty text made of ASCII letters, digits, '-', '_' and '.'. Reading each char
// as unsigned char makes any byte above 127 fail, so "bad name" (space) and "" are refused.
bool IsValidLibraryText(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string DataCollectionKey(const std::string& appName) {
  return kDAVOduDataCollectionDefaultsKeyPrefix + appName;
}

}  // namespace

DAVOdu::DAVOdu(std::string name, DEVOptions options)
    : name_(std::move(name)), options_(std::move(options)) {}

bool DAVOdu::configure(fnd::Error* error) {
  auto options = DEVOptions::defaultOptions();
  if (!options) {
    return fnd::SetError(
        error, fnd::Error::withDescription(
                   kDAVOduErrorDomain, kDAVOduErrorNoDefaultOptions,
                   std::string("Could not find a valid ") + kDEVOptionsFileName + ".plist."));
  }
  return configureWithOptions(*options, error);
}

bool DAVOdu::configureWithOptions(const DEVOptions& options, fnd::Error* error) {
  return configureWithName(kDefaultAppName, options, error);
}

bool DAVOdu::configureWithName(const std::string& name, const DEVOptions& options,
                               fnd::Error* error) {
  if (name.empty()) {
    return fnd::SetError(error,
                         fnd::Error::withDescription(kDAVOduErrorDomain, kDAVOduErrorInvalidAppName,
                                                     "The app name must not be empty."));
  }
  // A missing id and an empty one both fail. This check runs before the duplicate-name check, so a
  // taken name with no app id reports the missing id.
  if (!options.rivadoAppID() || options.rivadoAppID()->empty()) {
    return fnd::SetError(error,
                         fnd::Error::withDescription(
                             kDAVOduErrorDomain, kDAVOduErrorMissingAppID,
                             "The options of app " + fnd::CutEcho(name) + " have no app id."));
  }
  Registry& r = TheRegistry();
  // Callbacks are copied out under the lock and invoked after it is released. Calling them while
  // holding the non-recursive mutex would block any callback that calls appNamed or registers a
  // library.
  std::vector<StartCallback> toStart;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& app : r.apps) {
      if (app->name() == name) {
        return fnd::SetError(error,
                             fnd::Error::withDescription(
                                 kDAVOduErrorDomain, kDAVOduErrorAppAlreadyConfigured,
                                 "App " + fnd::CutEcho(name) + " has already been configured."));
      }
    }
    // Apps keep insertion order, which is the order allApps returns.
    r.apps.push_back(std::shared_ptr<DAVOdu>(new DAVOdu(name, options)));
    if (name == kDefaultAppName) {
      for (const auto& [library, start] : r.starters) toStart.push_back(start);
    }
  }
  for (const auto& start : toStart) start(options);
  return true;
}

std::shared_ptr<DAVOdu> DAVOdu::defaultApp() { return appNamed(kDefaultAppName); }

std::shared_ptr<DAVOdu> DAVOdu::appNamed(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& app : r.apps) {
    if (app->name() == name) return app;
  }
  return nullptr;
}

std::vector<std::shared_ptr<DAVOdu>> DAVOdu::allApps() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Returns a copy of the vector, so the caller can iterate it after the lock is released while
  // other threads configure or delete apps.
  return r.apps;
}

bool DAVOdu::isDefaultAppConfigured() { return defaultApp() != nullptr; }

void DAVOdu::registerLibrary(const std::string& name, const std::string& version) {
  if (!IsValidLibraryText(name) || !IsValidLibraryText(version)) {
    std::fprintf(stderr, "[DAVOdu] Refused library name \"%s\" or version \"%s\".\n",
                 fnd::EscapeControlCharacters(fnd::CutEcho(name)).c_str(),
                 fnd::EscapeControlCharacters(fnd::CutEcho(version)).c_str());
    return;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // The map is keyed by name, so a repeat registration replaces the earlier version and libraries
  // stay sorted by name.
  r.libraries[name] = version;
}

void DAVOdu::registerInternalLibrary(const std::string& name, const std::string& version,
                                     StartCallback start) {
  registerLibrary(name, version);
  // The library is registered even without a callback; only the starter list depends on start.
  if (!start) return;
  std::optional<DEVOptions> defaultOptions;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.starters.emplace_back(name, start);
    for (const auto& app : r.apps) {
      // The options are copied under the lock so the callback can run unlocked against a stable
      // value.
      if (app->name() == kDefaultAppName) defaultOptions = app->options();
    }
  }
  if (defaultOptions) start(*defaultOptions);
}

std::vector<std::pair<std::string, std::string>> DAVOdu::registeredLibraries() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  return {r.libraries.begin(), r.libraries.end()};
}

std::string DAVOdu::zudiroruUserAgent() {
  std::string agent;
  // Joins name/version pairs with single spaces in name order. For example, core 4.3.1 and auth
  // 6.1.3 give "flutter-dero-auth/6.1.3 flutter-dero-core/4.3.1", and no libraries give an empty
  // string.
  for (const auto& [name, version] : registeredLibraries()) {
    if (!agent.empty()) agent += ' ';
    agent += name + "/" + version;
  }
  return agent;
}

void DAVOdu::setDeleteAppFault(DeleteFault fault) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.deleteFault = std::move(fault);
}

// Clears the registry only; values written to user defaults stay.
void DAVOdu::resetForTesting() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.apps.clear();
  r.libraries.clear();
  r.starters.clear();
  r.deleteFault = nullptr;
}

bool DAVOdu::isDataCollectionDefaultEnabled() const {
  // Looks first at the stored per-app value, then at the main bundle's Info.plist entry, and
  // otherwise returns true. Values of any other kind are skipped as if absent, and numbers count
  // as booleans.
  auto stored = fnd::UserDefaults::standardUserDefaults().objectForKey(DataCollectionKey(name_));
  if (stored && (stored->isBool() || stored->isNumber())) return stored->asBool();
  auto info = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(
      kDAVOduDataCollectionDefaultEnabledInfoKey);
  if (info && (info->isBool() || info->isNumber())) return info->asBool();
  return true;
}

void DAVOdu::setDataCollectionDefaultEnabled(bool enabled) {
  fnd::UserDefaults::standardUserDefaults().setBool(DataCollectionKey(name_), enabled);
}

void DAVOdu::deleteApp(std::function<void(bool success)> completion) {
  Registry& r = TheRegistry();
  bool deleted = false;
  DeleteFault fault;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // The hook is copied so that setDeleteAppFault on another thread cannot replace it while it
    // runs.
    fault = r.deleteFault;
  }
  // The hook runs outside the lock so that it may look at the registry.
  std::optional<fnd::Error> failure = fault ? fault(*this) : std::nullopt;
  if (!failure) {
    std::lock_guard<std::mutex> lock(r.mu);
    // Matches by pointer rather than by name. An old handle whose name has since been configured
    // again finds nothing and leaves the new app in place.
    auto it =
        std::find_if(r.apps.begin(), r.apps.end(),
                     [this](const std::shared_ptr<DAVOdu>& app) { return app.get() == this; });
    if (it != r.apps.end()) {
      r.apps.erase(it);
      deleted = true;
    }
  }
  if (failure) {
    std::fprintf(stderr, "[DAVOdu] Could not delete app %s: %s\n",
                 fnd::EscapeControlCharacters(name_).c_str(),
                 fnd::EscapeControlCharacters(failure->localizedDescription()).c_str());
  }
  // The defaults key is removed only on success, so a later app with the same name starts from the
  // Info.plist value or true.
  if (deleted)
    fnd::UserDefaults::standardUserDefaults().removeObjectForKey(DataCollectionKey(name_));
  // The completion receives false both when the hook refused and when the app was no longer
  // registered.
  if (completion) completion(deleted);
}
