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

#include "platform/appkit/application.h"
#include "platform/foundation/flush_at_exit.h"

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
  std::_Exit(128 + signal);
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
    // A second request does not wait for the first one's work.
    if (sigwait(&signals, &signal) != 0) return;
    std::_Exit(128 + signal);
  }).detach();
}

bool TerminationRequested() { return gTerminationRequested.load(); }

void AwaitTheSignalsEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool LockHomeFolder(const std::string& home, std::string* error) {
  std::error_code ignored;  // A folder that cannot be made shows up as a lock file that cannot.
  std::filesystem::create_directories(home, ignored);
  const std::string path = (std::filesystem::path(home) / kHomeLockFileName).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot make the lock file " + path + ": " + std::strerror(errno);
    return true;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK) {
      if (error) *error = "already running on the home folder " + home;
      return false;
    }
    if (error) *error = "cannot lock " + path + ": " + std::strerror(lockError);
    return true;
  }
  // Held until the process ends: the descriptor is never closed.
  if (error) error->clear();
  return true;
}

}  // namespace runner
