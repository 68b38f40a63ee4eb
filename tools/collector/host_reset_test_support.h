// A reset of the analytics data as the tests of the real program watch it: the app instance IDs
// the console answered, the outcome of a reset, and the app events the collector received with the
// identity of their bundles.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/host_road_test_support.h"

namespace {

// The answers the console has given to getAppInstanceId so far ("" for a null answer).
inline std::vector<std::string> AppInstanceIDs(const Host& host) {
  std::vector<std::string> ids;
  for (const Json& line : host.Output()) {
    if (line.value("channel", "") != std::string(kAnalytics) + "getAppInstanceId") continue;
    ids.push_back(line["reply"][0].is_string() ? line["reply"][0].get<std::string>() : "");
  }
  return ids;
}

// Asks the program for its app instance ID and waits (bounded) for the answer.
inline std::string AskAppInstanceID(Host& host) {
  const size_t before = AppInstanceIDs(host).size();
  host.Send(Analytics("getAppInstanceId", nullptr));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (AppInstanceIDs(host).size() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> ids = AppInstanceIDs(host);
  return ids.size() > before ? ids.back() : "(no answer)";
}

// Waits (bounded) until the program has said how a reset ended, one way or the other.
inline bool WaitForResetOutcome(Host& host) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = host.Log();
    if (log.find("Failed to reset Analytics data") != std::string::npos ||
        log.find("Analytics data has been reset") != std::string::npos) {
      return true;
    }
    host.Send(R"({"wait": 100})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The engine's settings file in the program's home.
inline std::string SettingsFile(const std::string& home) {
  return home + "/Application Support/Rivado/Measurement/com.rivado.measurement.plist";
}

// The app instance ID the settings file holds ("" without one or without a readable file).
inline std::string AppInstanceIDInSettingsFile(const std::string& home) {
  auto values = fnd::PropertyList::ReadFile(SettingsFile(home));
  if (!values || !values->dictionary()) return "";
  const fnd::Value* id =
      values->dictionary()->find(fnd::Value("/rivado/measurement/app_instance_id"));
  return id && id->isString() ? id->asString() : "";
}

// A file that cannot be written for as long as this object lives, for root as for a user: a
// folder takes its place (no file is renamed over a folder, and the program writes by renaming a
// new copy over the old one). The file, when there is one, is swapped with the folder in one step
// and back again, so it stays as it was meanwhile and nothing written in between is lost.
class UnwritableFile {
 public:
  explicit UnwritableFile(std::string path) : path_(std::move(path)), folder_(path_ + ".obstacle") {
    if (!fs::create_directory(folder_)) return;
    hadFile_ = fs::exists(path_);
    made_ = hadFile_ ? ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, path_.c_str(),
                                   RENAME_EXCHANGE) == 0
                     : ::rename(folder_.c_str(), path_.c_str()) == 0;
  }
  ~UnwritableFile() { Clear(); }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;
  bool made() const { return made_; }
  // Writable again: the file back in its place, or its place empty.
  void Clear() {
    if (made_) {
      if (hadFile_) {
        ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE);
      } else {
        fs::remove(path_);
      }
    }
    made_ = false;
    std::error_code ignored;
    fs::remove(folder_, ignored);
  }

 private:
  const std::string path_;
  const std::string folder_;
  bool hadFile_ = false;
  bool made_ = false;
};

// A file that nobody may delete, move or change, root included (the immutable attribute), for as
// long as this object lives. Setting it takes the power to do so and a filesystem that has the
// attribute; without them made() is false.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) { made_ = Set(true); }
  ~ImmutableFile() { Restore(); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool made() const { return made_; }
  void Restore() {
    if (made_) Set(false);
    made_ = false;
  }

 private:
  bool Set(bool immutable) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
  }

  std::string path_;
  bool made_ = false;
};

// One app event as the collector received it, with what its bundle said of the user.
struct SentEvent {
  std::string name;
  std::string appInstanceID;
  std::string userID;  // The bundle's "_id" user property, "" without one.
};

inline std::vector<SentEvent> SentEvents(const std::vector<Json>& lines) {
  std::vector<SentEvent> sent;
  for (const Json& line : lines) {
    if (line["request"] != "upload") continue;
    for (const Json& bundle : line["batch"]["bundles"]) {
      std::string userID;
      for (const Json& property : bundle["user_properties"]) {
        if (property["name"] == "_id" && property["value"].is_string()) userID = property["value"];
      }
      for (const Json& event : bundle["events"]) {
        const std::string name = event["name"];
        if (name.rfind("_", 0) == 0) continue;
        sent.push_back({name, bundle.value("app_instance_id", std::string()), userID});
      }
    }
  }
  return sent;
}

}  // namespace
