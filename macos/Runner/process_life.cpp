#include "macos/Runner/process_life.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "macos/Runner/launch_options.h"
#include "platform/appkit/application.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/quick_exit.h"

namespace runner {

namespace {

std::atomic<bool> gTerminationRequested{false};

// Ends the process after a signal: the accepted work, then the flushes, then the exit status.
[[noreturn]] void EndAfterSignal(int signal) {
  appkit::FinishAcceptedWork();
  fnd::RunFlushes();
  // Only the output streams: the main thread may hold standard input's lock while it waits for
  // a line.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  fnd::QuickExit(128 + signal);  // A sanitizer build runs its checks first.
}

}  // namespace

void InstallTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    gTerminationRequested.store(true);
    std::thread([signal] { EndAfterSignal(signal); }).detach();
    // A second request does not wait for the first one's work, but still counts what it drops.
    if (sigwait(&signals, &signal) != 0) return;
    fnd::WriteImmediateExitCounts(STDERR_FILENO);
    std::_Exit(128 + signal);
  }).detach();
}

bool TerminationRequested() { return gTerminationRequested.load(); }

void AwaitTheSignalsEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// Takes `fd`'s lock without waiting: 0, or the errno of the failure.
int LockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

HomeLock LockHomeFolder(const std::string& home, std::string* error) {
  auto fail = [&](HomeLock outcome, const std::string& text) {
    if (error) *error = text;
    return outcome;
  };
  // The path as a message shows it: from the environment, so its control characters escaped.
  const std::string shown = EscapedForMessage(home);
  auto unusable = [&](const std::string& why, int code) {
    return fail(HomeLock::kUnusable,
                "cannot use the home folder " + shown + ": " + why + ": " + std::strerror(code));
  };
  if (home.empty()) return fail(HomeLock::kUnusable, "no home folder is named");
  std::error_code ignored;  // A folder that cannot be made shows up when it is opened.
  std::filesystem::create_directories(home, ignored);
  // Once the lock is held, never closed: the lock lasts as long as the process.
  const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const int code = errno;
    return unusable(code == ENOTDIR ? "it is not a folder" : "it cannot be opened", code);
  }
  if (const int code = LockNow(folder); code != 0) {
    ::close(folder);
    if (code == EWOULDBLOCK) {
      return fail(HomeLock::kHeldElsewhere, "already running on the home folder " + shown);
    }
    return unusable("it cannot be locked", code);
  }
  // The lock file of earlier builds: one of them running here holds it. One that cannot be made
  // (a folder in its place) changes nothing, the folder's lock stands.
  const std::string lockFile = (std::filesystem::path(home) / kHomeLockFileName).string();
  int file = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file >= 0) {
    const int code = LockNow(file);
    if (code == EWOULDBLOCK) {
      ::close(file);
      ::close(folder);
      return fail(HomeLock::kHeldElsewhere, "already running on the home folder " + shown);
    }
    if (code != 0) {
      ::close(file);
      file = -1;
    }
  }
  // Whether anything can be kept here: a read-only folder, or one under /proc, opens and locks.
  std::string probe = (std::filesystem::path(home) / ".quellmark-probe-XXXXXX").string();
  const int probeFd = ::mkstemp(probe.data());
  if (probeFd < 0) {
    const int code = errno;
    if (file >= 0) ::close(file);
    ::close(folder);
    return unusable("nothing can be written in it", code);
  }
  ::close(probeFd);
  ::unlink(probe.c_str());
  if (error) error->clear();
  return HomeLock::kHeld;
}

}  // namespace runner
