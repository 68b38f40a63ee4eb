/*
 * Serves a folder's Info.plist as a dictionary and finds resource files inside that folder. The
 * main bundle is one process-wide object. Its path defaults to macos/Runner/Resources under the
 * build-time source directory, and setPath swaps it and drops the cached dictionary. Each reader
 * takes the mutex, and loadLocked then parses the plist once per path, keeping an empty dictionary
 * when the file is missing or unreadable. pathForResource only joins and checks names, refusing
 * absolute paths, NULs and ".." components before touching the disk.
 */
#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/text.h"

#ifndef QUELLMARK_SOURCE_DIR
// When the build defines no source directory, the default bundle path is relative and resolves
// against the working directory.
#define QUELLMARK_SOURCE_DIR "."
#endif

namespace fnd {

namespace {

constexpr const char* kInfoPlistName = "Info.plist";

// True for "" and for relative paths none of whose '/'-separated parts is "..". For example,
// "img/a.png" and "a//b" pass, while "img/../x", "/etc" and any path with a NUL fail.
bool IsSafeRelativePath(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // After a trailing '/', start equals the size and yields an empty final part, which passes.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view part =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Gives "" both when the key is missing and when its value is not a string.
std::string StringValue(const Dictionary& info, const char* key) {
  const Value* v = info.find(key);
  return v && v->isString() ? v->asString() : "";
}

}  // namespace

Bundle& Bundle::mainBundle() {
  // Built on the first call, with thread-safe static initialization, and never freed, so it
  // outlives static destructors.
  static Bundle* bundle = new Bundle(defaultMainBundlePath());  // Never destroyed.
  return *bundle;
}

void Bundle::setMainBundlePath(std::string path) {
  // An empty path returns to the default path rather than storing "".
  mainBundle().setPath(path.empty() ? defaultMainBundlePath() : std::move(path));
}

std::string Bundle::defaultMainBundlePath() {
  return JoinPath(QUELLMARK_SOURCE_DIR, "macos/Runner/Resources");
}

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

// Clearing loaded_ makes the next reader parse the new folder's Info.plist.
void Bundle::setPath(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  path_ = std::move(path);
  loaded_ = false;
  info_.clear();
}

std::string Bundle::bundlePath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

std::string Bundle::executablePath() const {
  char buf[PATH_MAX];
  // Reads the Linux /proc link. Its target is not NUL-terminated, so n sets the string's length,
  // and "" comes back when the link cannot be read.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The caller must hold mu_. loaded_ is set before reading, so a missing or broken file is tried
// once per path rather than on every call; a broken one is logged to stderr and info_ stays empty.
void Bundle::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  info_.clear();
  const std::string file = JoinPath(path_, kInfoPlistName);
  // A missing Info.plist is not logged; the dictionary is simply empty.
  if (!FileExists(file)) return;
  Error error;
  auto value = PropertyList::ReadFile(file, &error);
  if (value && value->isDictionary()) {
    info_ = *value->dictionary();
    return;
  }
  std::fprintf(
      stderr, "quellmark: bundle %s has an unreadable Info.plist: %s\n",
      EscapeControlCharacters(path_).c_str(),
      EscapeControlCharacters(value ? "its root is not a dictionary" : error.localizedDescription())
          .c_str());
}

// Returns a copy, which stays usable after the lock is released.
Dictionary Bundle::infoDictionary() const {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return info_;
}

std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  const Value* v = info_.find(std::string(key));
  return v ? std::optional<Value>(*v) : std::nullopt;
}

std::string Bundle::bundleIdentifier() const {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return StringValue(info_, kBundleIdentifierKey);
}

std::string Bundle::shortVersionString() const {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return StringValue(info_, kBundleShortVersionStringKey);
}

std::string Bundle::bundleVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return StringValue(info_, kBundleVersionKey);
}

// Gives name.type inside the subdirectory, adding a dot when type lacks one. For example, ("icon",
// "png", "img") gives <bundle>/img/icon.png. The result is nullopt for an unsafe part, a missing
// file or a folder, so type "/x" or name "../a" gives nullopt.
std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                   std::string_view subdirectory) const {
  if (name.empty() || !IsSafeRelativePath(name) || !IsSafeRelativePath(subdirectory) ||
      type.find('/') != std::string_view::npos || type.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string file(name);
  if (!type.empty()) {
    if (type.front() != '.') file += '.';
    file += type;
  }
  // bundlePath() takes the lock on its own; an empty subdirectory adds nothing, because JoinPath
  // returns the other side.
  std::string path = JoinPath(JoinPath(bundlePath(), subdirectory), file);
  if (!FileExists(path) || IsDirectory(path)) return std::nullopt;
  return path;
}

}  // namespace fnd
