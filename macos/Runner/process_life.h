// The process's life around the application: one running program per home folder, and an end
// that finishes the work it accepted, whether the application quits or a signal asks it to.
//
// SIGTERM (what a desktop session sends at logout) and SIGINT (Ctrl-C) end the program as a quit
// does: the work already accepted finishes (appkit::FinishAcceptedWork, bounded), the pending
// writes are flushed, and the process exits with status 128 + the signal's number. A second
// SIGTERM or SIGINT during that ends the process at once, with the same status, after writing the
// counts of what it drops (fnd::WriteImmediateExitCounts: the analytics data-loss line). Once a
// signal has come, the console takes no further line (TerminationRequested()).
//
// Thread safety: InstallTerminationSignals() must run first in main(), before any other thread
// exists (every thread inherits the blocked signals). The rest may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace runner {

// The exit status of a launch that found the program already running on its home folder.
inline constexpr int kAlreadyRunningStatus = 3;

// Blocks SIGTERM and SIGINT in every thread and starts the thread that waits for them.
void InstallTerminationSignals();

// True once SIGTERM or SIGINT has come.
bool TerminationRequested();

// For the main thread once a signal has come: the signal's own ending (the accepted work, the
// flushes, status 128 + the signal's number) ends the process, so the main thread waits for it
// instead of ending with its own status at the same time.
[[noreturn]] void AwaitTheSignalsEnd();

// How a launch stands with its home folder.
enum class HomeLock {
  kHeld,           // This process holds the home folder until it ends.
  kHeldElsewhere,  // Another process runs on it: nothing of it has been touched.
  kUnusable,       // It is no folder, cannot be made, locked or written: nothing can be kept.
};

// Takes the home folder's lock for the life of the process, making the folder when it is missing.
// The lock is held on the folder itself (the one the path named at launch, wherever it is moved
// or renamed to), so a deleted or replaced lock file lets no second program in; a new folder made
// at the path after the old one was renamed or removed is another folder, and a launch on it runs.
// The lock file kHomeLockFileName is held too, for builds that knew only that one; it is no longer
// needed. Anything but kHeld comes with `error` saying why.
HomeLock LockHomeFolder(const std::string& home, std::string* error);

// The exit status of a launch whose home folder cannot be used.
inline constexpr int kUnusableHomeStatus = 1;

// The name of the lock file inside the home folder.
inline constexpr const char* kHomeLockFileName = ".quellmark.lock";

}  // namespace runner
