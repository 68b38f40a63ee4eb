// FlushAtExit: work that must reach the disk or the console before the process ends. Shared
// instances (the preference domains, the analytics monitor, persisted configuration) are never
// destroyed, since threads still running at exit must not find them gone, so nothing would write
// their pending changes. A registered flush runs instead:
//   - at normal process exit (exit() or a return from main);
//   - when the application announces that it terminates (appkit's Application::terminate(), before
//     anything may end the process with _exit());
//   - when a test's home folder is about to be removed (test_home.h), so nothing lands after it.
// Flushes run newest registration first, so that what a later object logs while flushing still
// reaches a monitor registered before it. A flush may run more than once; each run writes what is
// pending then.
//
// Thread safety: register and run from any thread. RunFlushes() runs the flushes on the calling
// thread without holding the registry's lock, so a flush may register or log freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fnd {

// Runs `flush` at every flush point (see above) until `owner` has been destroyed. `flush` must not
// call exit(); an exception it throws is swallowed (an exit handler may not throw).
void FlushAtExit(std::weak_ptr<const void> owner, std::function<void()> flush);

// Runs every registered flush of a live owner now, newest first.
void RunFlushes();

// DrainAtExit: work the process has accepted and must finish before it ends (events handed to a
// queue, say), as opposed to state that only needs writing. When the process ends on purpose (the
// application terminates, or a signal asks it to) the drains run first, bounded in time, then the
// flushes. A drain waits until the work its owner had accepted is done, or until `deadline`, and
// answers how many items it still holds (0 when nothing is left); it must not wait past the
// deadline, and must not wait for the main run loop.
using DrainDeadline = std::chrono::steady_clock::time_point;
void DrainAtExit(std::weak_ptr<const void> owner, std::string what,
                 std::function<size_t(DrainDeadline deadline)> drain);

// What a drain still held when RunDrains() gave up.
struct DrainLeft {
  std::string what;
  size_t items = 0;
};

// Runs the drains of live owners, oldest registration first, in rounds until two rounds in a row
// find every drain empty (work one drain finishes may hand more to another) or `seconds` of real
// time have passed. Answers what was left, empty when everything finished. Safe to call more than
// once and from several threads; each call waits on its own.
std::vector<DrainLeft> RunDrains(double seconds);

// CountAtImmediateExit: what accepted work a process that ends at once (a second signal while it
// finishes its work: no drains, no flushes) still says it lost. `count` answers how many items of
// its owner's accepted work the end would lose; it runs on the thread that ends the process while
// any other thread may hold any lock, so it must only read atomics (no lock, no allocation, no
// logging). When it answers more than 0, WriteImmediateExitCounts() writes `line` followed by the
// number and a line break.
void CountAtImmediateExit(std::weak_ptr<const void> owner, std::string line,
                          std::function<int64_t()> count);

// Writes the line of every live owner's count above 0 on `fd` with write(2). Allocates nothing
// and waits for no lock (a registration in progress is waited for a moment only), so that it may
// run while the rest of the process is stuck; what it cannot write it drops.
void WriteImmediateExitCounts(int fd);

}  // namespace fnd
