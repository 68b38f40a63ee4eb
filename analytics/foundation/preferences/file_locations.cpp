/*
 * Builds the engine's file paths from the platform folders and wraps the few file operations it
 * needs. Path builders give "" for an empty name or a missing home folder, and callers treat "" as
 * no path. ZIVMigrateUserDefaultsToPersistentDictionary combines the preferences path and the
 * persistent-dictionary path to move an old preferences file into the engine's folder.
 */
#include "analytics/foundation/preferences/file_locations.h"

#include "analytics/foundation/errors.h"
#include "analytics/foundation/monitor.h"
#include "platform/foundation/file_system.h"

namespace {

// Subfolder of Application Support, joined as one relative path, under which database and
// persistent-dictionary files live.
constexpr const char* kEngineFolder = "Rivado/Measurement";

}  // namespace

std::string ZIVFilePathForPreferencesName(const std::string& name) {
  if (name.empty()) return "";
  // Only the home folder is checked; the Preferences folder is derived from it, so an empty home
  // means no usable path.
  if (fnd::HomeDirectory().empty()) {
    ZIVMonitor::sharedMonitor()->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 19000,
                                              "NSSearchPath for Library directory is empty");
    return "";
  }
  return fnd::JoinPath(fnd::PreferencesDirectory(), name + ".plist");
}

std::string ZIVFilePathForDatabaseName(const std::string& name) {
  if (name.empty()) return "";
  if (fnd::HomeDirectory().empty()) {
    ZIVMonitor::sharedMonitor()->logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 19001,
        "NSSearchPath for ApplicationSupport directory is empty");
    return "";
  }
  return fnd::JoinPath(fnd::JoinPath(fnd::ApplicationSupportDirectory(), kEngineFolder), name);
}

// The extension test looks at the last dot of the name's base name and needs it past the first
// character. So "n.plist" is kept as is, "n.plist.bak" becomes "n.plist.bak.plist", and ".plist"
// becomes ".plist.plist".
std::string ZIVFilePathForPersistentDictionaryName(const std::string& name) {
  std::string path = ZIVFilePathForDatabaseName(name);
  if (path.empty()) return path;
  const std::string base = fnd::BaseName(name);
  const size_t dot = base.rfind('.');
  const bool hasPlistExtension =
      dot != std::string::npos && dot > 0 && base.substr(dot) == ".plist";
  if (!hasPlistExtension) path += ".plist";
  return path;
}

bool ZIVExcludeFilePathFromBackup(const std::string& path, fnd::Error* error) {
  return fnd::SetExcludedFromBackup(path, true, error);
}

bool ZIVDeleteFile(const std::string& path, fnd::Error* error) {
  // Refused before any file-system call, with engine error code 1.
  if (path.empty()) return ZIVSetError(error, 1, "Received empty path for deleting file");
  return fnd::RemoveItem(path, error);
}

bool ZIVMigrateUserDefaultsToPersistentDictionary(const std::string& name) {
  if (name.empty()) return false;
  const std::string preferencesPath = ZIVFilePathForPreferencesName(name);
  const std::string dictionaryPath = ZIVFilePathForPersistentDictionaryName(name);
  if (preferencesPath.empty() || dictionaryPath.empty()) return false;
  // With no preferences file there is nothing to move, and the result is true.
  if (fnd::FileExists(preferencesPath)) {
    if (fnd::IsDirectory(preferencesPath)) return false;
    // An existing target wins: the old preferences file is deleted rather than moved over it.
    if (fnd::FileExists(dictionaryPath)) {
      if (fnd::IsDirectory(dictionaryPath)) return false;
      if (!fnd::RemoveItem(preferencesPath)) return false;
    } else {
      // The engine folder may not exist yet, so its parent folders are created before the move.
      if (!fnd::CreateDirectories(fnd::DirectoryName(dictionaryPath))) return false;
      if (!fnd::MoveItem(preferencesPath, dictionaryPath)) return false;
    }
  }
  // The platform preferences keep no search list of suites: each suite is read only through its
  // own application id, so there is nothing to remove here.
  return true;
}
