/*
 * Implements the file layer with POSIX calls: home-folder resolution, path string helpers, folder
 * creation and removal, whole-file reads, atomic writes and the backup-exclusion extended
 * attribute. The home is worked out afresh on each call, first from a mutex-guarded override and
 * then from the environment, so a test can redirect it at any time. A failing operation turns
 * errno into a kPOSIXErrorDomain Error through ErrorFromErrno and returns false or nullopt,
 * filling the error only when one was passed. WriteFileAtomically chains several helpers: a
 * randomly named sibling, copied user attributes, fsync, rename and a sync of the folder.
 */
#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace fnd {

namespace {

// The value "1" marks a file as excluded. Because the name starts with "user.", CopyUserAttributes
// carries it across atomic rewrites.
constexpr const char* kExcludeFromBackupAttribute = "user.quellmark.exclude_from_backup";

// The home set by SetHomeDirectoryOverride; read on every thread, hence the lock.
std::mutex& OverrideMutex() {
  // Heap-allocated and never destroyed, so calls made during static destruction still find it.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Read or written only while OverrideMutex() is held.
std::optional<std::string>& OverrideLocked() {
  static auto* home = new std::optional<std::string>();
  return *home;
}

// Always returns false, so callers can return its result directly.
bool Fail(Error* error, int err, std::string_view op, std::string_view path) {
  return SetError(error, ErrorFromErrno(err, op, path));
}

// CreateDirectories also makes the home itself when it is missing.
std::string EnsureSubdirectory(const char* name) {
  std::string path = JoinPath(HomeDirectory(), name);
  // A failure shows at the first file operation in the folder; the path is still the answer.
  (void)CreateDirectories(path);
  return path;
}

// Removes depth-first and stops at the first failure; entries removed before it stay removed. It
// uses lstat rather than stat, so a symlink to a folder is unlinked rather than followed, and its
// target is kept.
bool RemoveTree(const std::string& path, Error* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(error, errno, "remove", path);
  if (S_ISDIR(st.st_mode)) {
    auto names = ListDirectory(path, error);
    if (!names) return false;
    for (const auto& n : *names) {
      if (!RemoveTree(JoinPath(path, n), error)) return false;
    }
    if (rmdir(path.c_str()) != 0) return Fail(error, errno, "remove", path);
    return true;
  }
  if (unlink(path.c_str()) != 0) return Fail(error, errno, "remove", path);
  return true;
}

// Copies the user attributes (the backup-exclusion mark among them) of the file being replaced to
// its replacement, so that an atomic rewrite does not drop them.
void CopyUserAttributes(const std::string& from, int toFd) {
  // The first call only asks for the size of the NUL-separated name list.
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;  // No file, no attributes, or no attribute support: nothing to keep.
  std::string names(static_cast<size_t>(size), '\0');
  // If the list grew since the first call, the buffer is too small, this call fails with ERANGE
  // and nothing is copied.
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  // Walks the packed names: each c_str() read stops at the next NUL, and start then skips past it.
  // For example, "user.a\0trusted.b\0" yields "user.a" and then "trusted.b", which is skipped.
  for (size_t start = 0; start < names.size();) {
    std::string name = names.c_str() + start;
    start += name.size() + 1;
    // rfind at position 0 is a prefix test, so only the "user." namespace is copied.
    if (name.rfind("user.", 0) != 0) continue;
    // Each value is read the same way: size first, then the bytes.
    ssize_t length = getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) continue;
    std::string value(static_cast<size_t>(length), '\0');
    length = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) continue;
    // Best effort: the new file is still written when an attribute cannot be copied.
    (void)fsetxattr(toFd, name.c_str(), value.data(), static_cast<size_t>(length), 0);
  }
}

std::string TemporarySibling(const std::string& path) {
  // Each thread seeds its own generator once, so concurrent writers share no state. The pid plus
  // 64 random bits make name clashes unlikely, and O_EXCL in the caller refuses any clash that
  // does happen.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  // For example, pid 4242 gives "<path>.tmp.4242." followed by 16 hex digits.
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(rng()));
  return path + suffix;
}

}  // namespace

// For example, (ENOENT, "read", "/a") gives "read /a: No such file or directory" with NSFilePath
// "/a". With an empty path, both the path and its key are left out.
Error ErrorFromErrno(int err, std::string_view operation, std::string_view path) {
  Dictionary info;
  std::string text = std::string(operation);
  if (!path.empty()) text += " " + std::string(path);
  text += ": ";
  text += std::strerror(err);
  info.set(kLocalizedDescriptionKey, text);
  if (!path.empty()) info.set(kFilePathErrorKey, std::string(path));
  return Error(kPOSIXErrorDomain, err, std::move(info));
}

std::string HomeDirectory() {
  // The override wins; otherwise getenv feeds the same rule that tests drive with their own
  // lookup.
  if (std::optional<std::string> home = HomeDirectoryOverride()) return *home;
  return HomeDirectoryInEnvironment([](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  });
}

std::string HomeDirectoryInEnvironment(
    const std::function<std::string(const char* name)>& variable) {
  // Each variable counts only when non-empty. For example, XDG_DATA_HOME=/x gives /x/quellmark,
  // and with only HOME=/h set the result is /h/.local/share/quellmark.
  if (std::string home = variable("QUELLMARK_HOME"); !home.empty()) return home;
  if (std::string xdg = variable("XDG_DATA_HOME"); !xdg.empty()) {
    return JoinPath(xdg, "quellmark");
  }
  std::string user = variable("HOME");
  if (user.empty()) {
    // When HOME is unset or empty, the password database's home for the real user id is used, then
    // /tmp as a last resort.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) user = pw->pw_dir;
  }
  if (user.empty()) user = "/tmp";
  return JoinPath(user, ".local/share/quellmark");
}

void SetHomeDirectoryOverride(std::optional<std::string> home) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  OverrideLocked() = std::move(home);
}

std::optional<std::string> HomeDirectoryOverride() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  // Returns a copy taken under the lock.
  return OverrideLocked();
}

std::string ApplicationSupportDirectory() { return EnsureSubdirectory("Application Support"); }
std::string PreferencesDirectory() { return EnsureSubdirectory("Preferences"); }
std::string CachesDirectory() { return EnsureSubdirectory("Caches"); }

// Trims trailing slashes from a (keeping a lone "/") and leading slashes from b, then joins them
// with one slash. For example, ("/a/", "/b") gives "/a/b", ("/", "b") gives "/b", and an empty
// side returns the other unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

// Trailing slashes are ignored. For example, "/a/b/" gives "/a", "/a" gives "/", and "a" gives "".
std::string DirectoryName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// For example, "/a/b/" gives "b", "b" gives "b", and "///" trims to "/" and gives "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a dangling link counts as missing.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the parents first by recursing up through DirectoryName. The recursion ends at an existing
// folder (so "/" returns early) or at a bare name, whose parent is "".
bool CreateDirectories(const std::string& path, Error* error) {
  if (path.empty()) return Fail(error, ENOENT, "create folder", path);
  if (IsDirectory(path)) return true;
  std::string parent = DirectoryName(path);
  if (!parent.empty() && parent != path && !CreateDirectories(parent, error)) return false;
  // EEXIST counts as success only when a folder now stands there, for instance one made by another
  // thread meanwhile. A file in the way is reported as ENOTDIR.
  if (mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(path))) {
    return Fail(error, errno == EEXIST ? ENOTDIR : errno, "create folder", path);
  }
  return true;
}

bool RemoveItem(const std::string& path, Error* error) {
  if (path.empty()) return Fail(error, ENOENT, "remove", path);
  return RemoveTree(path, error);
}

bool MoveItem(const std::string& from, const std::string& to, Error* error) {
  struct stat st;
  // Uses lstat, so even a dangling symlink at the destination counts as existing. rename does not
  // cross filesystems and fails there with EXDEV.
  if (lstat(to.c_str(), &st) == 0) return Fail(error, EEXIST, "move to", to);
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(error, errno, "move", from);
  return true;
}

std::optional<std::vector<std::string>> ListDirectory(const std::string& path, Error* error) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    Fail(error, errno, "list", path);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(dir);
  // std::sort makes the order bytewise and independent of readdir's order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Data> ReadFileData(const std::string& path, Error* error) {
  // O_CLOEXEC keeps the descriptor out of child processes started meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, errno, "read", path);
    return std::nullopt;
  }
  Data out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; n == 0 below marks the end of the file.
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      Fail(error, err, "read", path);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         Error* error) {
  if (path.empty()) return Fail(error, ENOENT, "write", path);
  // Creating the file with O_EXCL below refuses an existing name, so a clash fails the write
  // instead of overwriting another file.
  const std::string tmp = TemporarySibling(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, errno, "write", path);
  // Closes, deletes the temporary file and reports err. The argument is evaluated before close
  // runs, so errno from the failing call is kept.
  auto abandon = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return Fail(error, err, "write", path);
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must have.
  if (fchmod(fd, mode) != 0) return abandon(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Done before fsync so that the attributes are synced with the data; a missing target has none
  // to copy.
  CopyUserAttributes(path, fd);
  if (fsync(fd) != 0) return abandon(errno);
  // close can report a deferred write error, so its failure also abandons the write. The
  // descriptor is already released, so only the file is removed.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(error, err, "write", path);
  }
  // rename replaces the target in one step: readers see the old file or the new one, never a
  // partial write.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(error, err, "write", path);
  }
  // The rename survives a power cut once the folder is synced, so that a write made after this
  // one returned cannot reach the disk without it. The file is in place either way: a folder
  // that cannot be synced does not fail the write.
  int dir = open(DirectoryName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

bool SetExcludedFromBackup(const std::string& path, bool excluded, Error* error) {
  if (path.empty()) return Fail(error, ENOENT, "exclude from backup", path);
  if (excluded) {
    // Flags 0 let setxattr create or replace the attribute.
    if (setxattr(path.c_str(), kExcludeFromBackupAttribute, "1", 1, 0) != 0) {
      return Fail(error, errno, "exclude from backup", path);
    }
    return true;
  }
  // Clearing a mark that is absent (ENODATA) counts as success.
  if (removexattr(path.c_str(), kExcludeFromBackupAttribute) != 0 && errno != ENODATA) {
    return Fail(error, errno, "include in backup", path);
  }
  return true;
}

std::optional<bool> IsExcludedFromBackup(const std::string& path, Error* error) {
  char value[8];
  // Any value starting with '1' counts as set. A value longer than 8 bytes makes getxattr fail
  // with ERANGE, which is reported as an error below.
  ssize_t n = getxattr(path.c_str(), kExcludeFromBackupAttribute, value, sizeof value);
  if (n >= 0) return n > 0 && value[0] == '1';
  // No attribute means not excluded; a missing file or a filesystem without attribute support
  // reaches the error below.
  if (errno == ENODATA) return false;
  Fail(error, errno, "read backup attribute of", path);
  return std::nullopt;
}

}  // namespace fnd
