// Helpers of the tests of the program's life on one home folder: other processes that hold its
// database the way a backup tool or sqlite3 does, the data-loss line, and what the uploads carry.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/host_road_test_support.h"

namespace {

// Another process reading the database (a backup tool, the user's sqlite3): it holds a read lock
// on the file from a transaction of its own until it is destroyed.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 10000);
    held_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM raw_events;", nullptr, nullptr,
                         nullptr) == SQLITE_OK &&
            sqlite3_get_autocommit(db_) == 0;
  }
  ~Reader() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// What a test holds a quit to: the program ends within 20 s and the writes of what is pending; the
// margin is one a busy machine cannot eat, while a bound gone or doubled still exceeds it.
constexpr double kQuitBoundSeconds = 30.0;

// How many times the host's log holds `text` so far.
inline size_t LogCount(const Host& host, const std::string& text) {
  const std::string log = host.Log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// Waits (bounded) until the host's log holds `text` at least `count` times. It says nothing to
// the console, so the host may be quitting meanwhile.
inline bool WaitForLogCount(const Host& host, const std::string& text, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (LogCount(host, text) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return LogCount(host, text) >= count;
}

// Waits (bounded) until the host waits for a lock another process holds on the database `db`:
// SQLite takes the write lock on the file's pending byte (offset 2^30) on its way to the exclusive
// lock a write needs, and keeps it while it waits for the readers to let go (/proc/locks).
inline bool WaitUntilTheHostWaitsForTheLock(const Host& host, const std::string& db) {
  constexpr uint64_t kPendingByte = uint64_t{1} << 30;
  struct stat file {};
  if (stat(db.c_str(), &file) != 0) return false;
  const std::string inode = ":" + std::to_string(file.st_ino);
  const std::string pid = std::to_string(host.pid());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      // "1: POSIX  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END"; a waiter's line has "->".
      std::istringstream fields(line);
      std::string number, kind, advisory, mode, owner, where, start, end;
      fields >> number >> kind >> advisory >> mode >> owner >> where >> start >> end;
      if (kind != "POSIX" || mode != "WRITE" || owner != pid || where.size() < inode.size() ||
          where.compare(where.size() - inode.size(), inode.size(), inode) != 0) {
        continue;
      }
      if (std::stoull(start) <= kPendingByte &&
          (end == "EOF" || std::stoull(end) >= kPendingByte)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The count on the data-loss line of events that could not be kept (23318), or -1 without one.
inline int64_t EventsCountedLost(const std::string& log) {
  const size_t line = log.find("I-ACS023318]");
  if (line == std::string::npos) return -1;
  const size_t end = log.find('\n', line);
  const std::string text = log.substr(line, end == std::string::npos ? end : end - line);
  const size_t digits = text.find_last_not_of("0123456789");
  if (digits == std::string::npos || digits + 1 >= text.size()) return -1;
  return std::stoll(text.substr(digits + 1));
}

// The bundles of upload lines that carry an app event named `name`.
inline std::vector<Json> BundlesWith(const std::vector<Json>& lines, const std::string& name) {
  std::vector<Json> bundles;
  for (const Json& line : lines) {
    if (line["request"] != "upload") continue;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == name) {
          bundles.push_back(bundle);
          break;
        }
      }
    }
  }
  return bundles;
}

// How many events named `name` the upload lines carry.
inline size_t EventsNamed(const std::vector<Json>& lines, const std::string& name) {
  size_t count = 0;
  for (const Json& bundle : BundlesWith(lines, name)) {
    for (const Json& event : bundle["events"]) count += event["name"] == name ? 1 : 0;
  }
  return count;
}

// The value of the user property `name` in a bundle (null when it has none).
inline Json UserProperty(const Json& bundle, const std::string& name) {
  for (const Json& property : bundle["user_properties"]) {
    if (property["name"] == name) return property["value"];
  }
  return nullptr;
}

}  // namespace
