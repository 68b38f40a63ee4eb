// The real program against the loopback collector, for tests: the host executable launched with
// a home of its own and driven through its console, what it stored read back from its files,
// and a fixture with a collector (see host_road_test.cpp for how the tests use it).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "analytics/config/remote_config_test_support.h"
#include "analytics/proto/messages.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"
#include "tools/collector/collector.h"

extern char** environ;

namespace {

using collector::Json;
namespace fs = std::filesystem;

// The app ID of the example bundle's options file.
constexpr const char* kAppID = "1:448613937025:ios:3f5c0a1d9e8b7c6a";
constexpr const char* kDatabaseName = "rivado-duv-udiredururo.sql";
constexpr const char* kAnalytics =
    "dev.flutter.pigeon.zudiroru_analytics_platform_interface.ZudiroruAnalyticsHostApi.";
constexpr auto kPatience = std::chrono::seconds(60);

std::string SourceDir() {
  const char* dir = std::getenv("QUELLMARK_SOURCE_DIR");
  return dir ? dir : QUELLMARK_SOURCE_DIR_DEFAULT;
}

// A console line that sends `message` to the analytics host method `method`.
std::string Analytics(const std::string& method, const Json& message) {
  return Json{{"send", std::string(kAnalytics) + method}, {"message", message}}.dump();
}

std::string LogEvent(const std::string& name, const Json& parameters = Json::object()) {
  return Analytics("logEvent", Json::array({{{"eventName", name}, {"parameters", parameters}}}));
}

// The environment of a host the test starts: this process's, with the child's home named
// explicitly (never the user's data folder), no service URL, and `extra` entries ("NAME=value").
inline std::vector<std::string> ChildEnvironment(const std::string& home,
                                                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("QUELLMARK_HOME=", 0) == 0 || text.rfind("QUELLMARK_SERVICE_URL=", 0) == 0 ||
        text.rfind("XDG_DATA_HOME=", 0) == 0) {
      continue;
    }
    environment.push_back(text);
  }
  environment.push_back("QUELLMARK_HOME=" + home);
  environment.push_back("XDG_DATA_HOME=" + home + "/xdg");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The file's whole text ("" when it cannot be read).
inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a run of a program that ends by itself went.
struct Ended {
  int status = -1;  // The exit status, 128 + the signal's number, or -1 when it did not end.
  std::string out;  // Standard output.
  std::string err;  // Standard error.
};

// Runs `arguments` (the program first) with `environment` and an empty standard input, its output
// in `output` and `output`.err, until it ends (killed after kPatience).
inline Ended RunToEnd(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, const std::string& output) {
  std::vector<std::string> args = arguments, env = environment;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  Ended ended;
  if (!spawned) return ended;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else {
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ended.out = FileText(output);
  ended.err = FileText(output + ".err");
  return ended;
}

// How a run of the host ended: its exit status, which compares as an int, and its standard error
// as it stood then. A failed comparison prints both (the error's end, where a sanitizer's report
// or the program's last word stands), so that a test failing on the status shows why.
struct HostExit {
  int status = -1;  // The exit status, 128 + the signal's number, or -1.
  std::string err;
  operator int() const { return status; }
};
inline void PrintTo(const HostExit& exit, std::ostream* os) {
  constexpr size_t kShown = 16000;
  *os << "status " << exit.status << "; the program's standard error";
  if (exit.err.size() > kShown) {
    *os << " (its last " << kShown << " of " << exit.err.size() << " bytes)";
  }
  *os << ":\n" << (exit.err.size() > kShown ? exit.err.substr(exit.err.size() - kShown) : exit.err);
}

// One run of the host executable.
class Host {
 public:
  // `extra` arguments follow the fixed ones (a URL to open at launch, for example). A `wrapper`
  // command (its program by full path) runs the program, which follows its own arguments. The
  // application bundle is the source tree's unless `bundle` names another folder.
  Host(const std::string& home, const std::string& serviceURL, const std::string& output,
       const std::vector<std::string>& extra = {}, const std::vector<std::string>& wrapper = {},
       const std::string& bundle = "") {
    // A host that has already ended (a second launch on a running home) must not end the test
    // with SIGPIPE when a line is written to it.
    signal(SIGPIPE, SIG_IGN);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> arguments = {
        QUELLMARK_HOST_PATH,
        "--bundle",
        bundle.empty() ? SourceDir() + "/macos/Runner/Resources" : bundle,
        "--service-url",
        serviceURL,
        "-ZIVAnalyticsVerboseLoggingEnabled",
        "--dart",
        "-"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.begin(), wrapper.begin(), wrapper.end());
    std::vector<std::string> environment = ChildEnvironment(home);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    input_ = pipeFds[1];
    output_ = output;
  }
  ~Host() {
    if (pid_ > 0) Kill();
    if (input_ >= 0) close(input_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = write(input_, text.data() + sent, text.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Asks the console to quit and waits for the exit; the exit status, or -1.
  HostExit Quit() {
    Send(R"({"quit": true})");
    close(input_);
    input_ = -1;
    return Wait();
  }
  // Sends `signal` without closing the console's input (a user's terminal stays open) and waits
  // for the exit; the exit status (128 + the signal for one that ended the process), or -1.
  HostExit Signal(int signal) {
    kill(pid_, signal);
    return Wait();
  }
  // Sends `signal` and returns at once.
  void Notify(int signal) { kill(pid_, signal); }
  // Sends `signal`, which the program blocks and waits for, and waits (bounded) until the program
  // has taken it: until then it stays pending (/proc/PID/status), and the same signal sent again
  // would merge with it instead of coming a second time. False when it was not taken in time.
  bool NotifyAndWaitUntilTaken(int signal) {
    kill(pid_, signal);
    const uint64_t bit = uint64_t{1} << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      if (!status) return true;  // Ended (and reaped): nothing is pending any more.
      uint64_t pending = 0;
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
          pending |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        }
      }
      if ((pending & bit) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Ends the console's input without a word and waits for the exit; the exit status, or -1.
  HostExit CloseInputAndWait() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    return Wait();
  }
  // Replies received so far on the analytics host method `method`.
  size_t Replies(const std::string& method) const {
    size_t count = 0;
    const std::string channel = std::string(kAnalytics) + method;
    for (const Json& line : Output()) {
      if (line.is_object() && line.value("channel", "") == channel && line.contains("reply")) {
        ++count;
      }
    }
    return count;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The console's output lines so far.
  std::vector<Json> Output() const {
    std::vector<Json> lines;
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
    }
    return lines;
  }
  // The process's peak resident memory so far (VmHWM), in bytes; -1 when it cannot be read.
  int64_t PeakResidentBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  }
  std::string Log() const {
    std::ifstream in(output_ + ".err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Waits for the exit.
  HostExit Wait() {
    HostExit exit;
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    exit.err = Log();
    return exit;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::string output_;
};

// Rows of a query on a database file, each column as text ("NULL" for null). A `live` query runs
// while the host may be writing: read-only and without taking any lock, so that it never makes a
// write of the host fail as busy (it may then see a state in the middle of a write, which the
// callers only poll).
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql,
                                            bool live = false) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  std::string name = path;
  int flags = SQLITE_OPEN_READWRITE;
  if (live) {
    name = "file:";
    for (char c : path) {
      if (c == ' ' || c == '%' || c == '?' || c == '#') {
        static const char* hex = "0123456789ABCDEF";
        name += '%';
        name += hex[static_cast<unsigned char>(c) >> 4];
        name += hex[c & 15];
      } else {
        name += c;
      }
    }
    name += "?nolock=1";
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  }
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    if (!live) ADD_FAILURE() << "cannot open " << path;
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);  // The host may be writing.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK && !live) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

int64_t Count(const std::string& path, const std::string& table, bool live = false) {
  auto rows = Query(path, "SELECT COUNT(*) FROM " + table, live);
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// Runs `sql` on the database file through a connection of its own, as another process would;
// `blob`, when given, is bound to the statement's one parameter.
inline void Write(const std::string& path, const std::string& sql,
                  const std::optional<fnd::Data>& blob = std::nullopt) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  sqlite3_busy_timeout(db, 20000);  // The program may be writing.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  if (blob) {
    sqlite3_bind_blob(statement, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// Waits until the host's log holds `text`, after `after` when given (bounded), keeping its
// console busy meanwhile.
bool WaitForLog(Host& host, const std::string& text, const std::string& after = "") {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = host.Log();
    const size_t start = after.empty() ? 0 : log.find(after);
    if (start != std::string::npos && log.find(text, start) != std::string::npos) return true;
    host.Send(R"({"wait": 100})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits (bounded) until the console has answered `count` calls of the analytics host method
// `method` (logged events unless named).
inline bool WaitForReplies(Host& host, size_t count, const std::string& method = "logEvent") {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (host.Replies(method) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return host.Replies(method) >= count;
}

// Another process holding the database exclusively (a backup tool writing its copy, sqlite3 in a
// write transaction): nobody else may even read it until it is destroyed. With `write`, it also
// changes the database inside its transaction, so that a journal holds the change until Release()
// rolls it back.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path, bool write = false) : write_(write) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    // A write of the program in progress is waited for, as sqlite3 waits for it.
    sqlite3_busy_timeout(db_, 10000);
    held_ = sqlite3_exec(db_,
                         write ? "BEGIN EXCLUSIVE; CREATE TABLE holder_mark(x)" : "BEGIN EXCLUSIVE",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ExclusiveHolder() { Release(); }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) sqlite3_exec(db_, write_ ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  const bool write_;
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A loopback port that refuses every connection for as long as this object lives: the socket is
// bound but never listens, so no other test's collector can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback port to refuse on";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

class HostRoadTest : public ::testing::Test {
 protected:
  HostRoadTest() {
    hostHome_ = home_.path() + "/host";
    fs::create_directories(hostHome_);
  }
  ~HostRoadTest() override {
    if (collector_) collector_->stop();
  }

  // A configuration for `appID` with the given settings.
  static fnd::Data Config(const std::string& appID,
                          std::vector<std::pair<std::string, std::string>> settings = {}) {
    return *rc_test::Config(appID, settings)->protoBuffer();
  }

  void StartCollector(const std::string& script = "",
                      std::optional<fnd::Data> config = std::nullopt,
                      std::optional<fnd::Data> experiments = std::nullopt) {
    if (collector_) collector_->stop();
    collector::Options options;
    std::string error;
    auto parsed = collector::ParseScript(script, &error);
    ASSERT_TRUE(parsed) << error;
    options.script = std::move(*parsed);
    options.config = std::move(config);
    options.experiments = std::move(experiments);
    options.output = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(Json::parse(line));
      changed_.notify_all();
    };
    collector_ = std::make_unique<collector::Collector>(std::move(options));
    ASSERT_TRUE(collector_->start());
    base_ = "http://127.0.0.1:" + std::to_string(collector_->port());
  }

  std::unique_ptr<Host> Launch(const std::string& serviceURL = "",
                               const std::vector<std::string>& extra = {}) {
    auto host = std::make_unique<Host>(hostHome_, serviceURL.empty() ? base_ : serviceURL,
                                       home_.path() + "/run" + std::to_string(++runs_) + ".jsonl",
                                       extra, wrapper_);
    EXPECT_TRUE(host->started());
    host->Send(
        R"({"send": "dev.flutter.pigeon.zudiroru_core_platform_interface.ZudiroruCoreHostApi.initializeCore", "message": null})");
    host->Send(Analytics("setConsent", Json::array({{{"analyticsStorageConsentGranted", true},
                                                     {"adStorageConsentGranted", true}}})));
    return host;
  }
  // Logs `names` as events with one parameter each.
  static void LogEvents(Host& host, const std::vector<std::string>& names) {
    for (const std::string& name : names) host.Send(LogEvent(name, {{"n", 1}}));
  }

  std::vector<Json> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  // Switches the host away and back until the collector holds a line for which `done` is true
  // (bounded). The engine hears of the switch only once it has started.
  // Only the collector's lines from `from` on are looked at (an earlier run's are not this one's).
  bool DriveUntil(Host& host, const std::function<bool(const Json&)>& done, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto found = [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (done(lines_[i])) return true;
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      host.Send(R"({"app": "resignActive"})");
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(500), found)) return true;
      }
      host.Send(R"({"app": "activate"})");
    }
    return false;
  }
  static bool IsUpload(const Json& line) { return line["request"] == "upload"; }
  // Waits (bounded) until `condition` holds for what the host stored (read with live queries),
  // checked first and then after each switch away and back (each one an upload attempt of the
  // engine).
  bool WaitForStored(Host& host, const std::function<bool(const std::string& db)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string db = Database();
      if (!db.empty() && condition(db)) return true;
      host.Send(R"({"app": "resignActive"})");
      host.Send(R"({"wait": 200})");
      host.Send(R"({"app": "activate"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // After a collector's 2xx: waits until the engine has deleted what it sent and has nothing
  // left to send.
  bool WaitForDelivery(Host& host) {
    return WaitForStored(host, [](const std::string& db) {
      return Count(db, "queue", true) == 0 && Count(db, "raw_events", true) == 0;
    });
  }
  // After a failed upload: waits until the engine has counted the retry on the kept bundles.
  // Without switching the app away and back: each switch starts an upload, and the next one,
  // answered at once, would take the bundles before the count is seen.
  bool WaitForRetryCounted(Host& host) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string db = Database();
      if (!db.empty()) {
        auto rows = Query(db, "SELECT MAX(retry_count) FROM queue", true);
        if (!rows.empty() && rows[0][0] != "NULL" && std::stoll(rows[0][0]) >= 1) return true;
      }
      host.Send(R"({"wait": 100})");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Logs the event and waits until it is stored: another event logged after it has been
  // written, so the first one's transaction has committed.
  static bool LogAndStore(Host& host, const std::string& name) {
    host.Send(LogEvent(name));
    host.Send(LogEvent("store_mark"));
    return WaitForLog(host, "Event logged. Event name, event params: store_mark");
  }
  // Names of the app's events ("_" names are the engine's own) in an upload line.
  static std::vector<std::string> AppEvents(const Json& line) {
    std::vector<std::string> names;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        const std::string name = event["name"];
        if (name.rfind("_", 0) != 0) names.push_back(name);
      }
    }
    return names;
  }
  // A later launch against a collector that answers every upload at once delivers each of
  // `names` exactly once and leaves nothing queued.
  void ExpectRelaunchDeliversEachOnce(const std::vector<std::string>& names) {
    const size_t before = LineCount();
    StartCollector("", Config(kAppID));
    auto host = Launch();
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
      return IsUpload(line) && line["status"] == 204 && !line.contains("fault") &&
             !line.contains("delay_ms");
    })) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    std::multiset<std::string> delivered;
    std::vector<Json> lines = Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (!IsUpload(lines[i]) || lines[i]["status"] != 204) continue;
      for (const std::string& name : AppEvents(lines[i])) delivered.insert(name);
    }
    for (const std::string& name : names) EXPECT_EQ(delivered.count(name), 1u) << name;
    EXPECT_EQ(Count(Database(), "queue"), 0);
  }
  // Runs the program once, storing `name`, so that the home holds a database; answers its path,
  // empty (with the failure recorded) when that run did not store or quit cleanly.
  std::string DatabaseOfAnEarlierRun(const std::string& serviceURL, const std::string& name) {
    auto first = Launch(serviceURL);
    const bool stored = LogAndStore(*first, name);
    const int status = first->Quit();
    if (!stored || status != 0) {
      ADD_FAILURE() << "the earlier run stored nothing or ended with " << status << "\n"
                    << first->Log();
      return "";
    }
    return Database();
  }
  std::string Database() const {
    for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
      if (entry.path().filename() == kDatabaseName) return entry.path().string();
    }
    return "";
  }
  // The engine's persisted settings (the plist holding `key`).
  std::optional<fnd::Dictionary> PersistedWith(const std::string& key) const {
    for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
      if (entry.path().extension() != ".plist") continue;
      auto value = fnd::PropertyList::ReadFile(entry.path().string());
      if (value && value->dictionary() && value->dictionary()->contains(fnd::Value(key))) {
        return *value->dictionary();
      }
    }
    return std::nullopt;
  }
  // Makes the stored configuration as old as if two hours had passed since it was fetched.
  void AgeStoredConfiguration() {
    (void)Query(Database(),
                "UPDATE app_metadata SET remote_config_timestamp = remote_config_timestamp - 7200");
  }

  fnd::ScopedTestHome home_;
  std::string hostHome_;
  // The command every later launch runs the program under (none: the program itself).
  std::vector<std::string> wrapper_;
  std::unique_ptr<collector::Collector> collector_;
  std::string base_;
  int runs_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
};

}  // namespace
