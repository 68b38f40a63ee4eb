// The CPU backstop in a child forked without exec: the parent's watcher thread does not exist
// there, so the child must start a watcher of its own, or its events would run until their
// instructions end them, far past the backstop.

#include "analytics/script/cpu_budget.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "analytics/script/memory_account.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/script_test_support.h"

namespace {

// ThreadSanitizer does not support starting a thread in a child forked from a process with
// threads, which is what this test asks of the child.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsAfterForkSupported = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadsAfterForkSupported = false;
#else
constexpr bool kThreadsAfterForkSupported = true;
#endif
#else
constexpr bool kThreadsAfterForkSupported = true;
#endif

// What the child tells the parent about its event.
struct ChildReport {
  bool ended = false;       // With the limit's error...
  bool keptLogged = false;  // ...and kept as it was logged.
  int64_t usedNanos = 0;    // By the budget's count.
  int64_t cpuNanos = 0;     // The whole call, from outside.
};

TEST(CpuBudgetTest, AChildForkedWithoutExecEndsItsEventsAtTheBackstop) {
  if (!kThreadsAfterForkSupported) GTEST_SKIP() << "no threads after a fork under this sanitizer";
  int calls = 0;
  auto editing = script_test::LoadWithUnchargedWork(&calls, "(@work)");
  // An event in the parent first, so that the parent's watcher thread runs as it forks.
  ASSERT_EQ(script_test::HandleNamed(*editing, "once").error, "");
  ASSERT_EQ(calls, 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // Never outlives the test.
    // Uncharged calls without end: only the CPU backstop ends them before the instruction limit
    // (about 1,600 budgets later).
    const script_test::EventOutcome hostile = script_test::HandleNamed(*editing, "hostile");
    ChildReport report;
    report.ended = hostile.error == "runtime 18";
    report.keptLogged = hostile.name == "hostile";
    report.usedNanos = editing->runtime().memoryAccount()->cpuBudget().usedNanos();
    report.cpuNanos = hostile.cpuNanos;
    const bool written = write(fds[1], &report, sizeof(report)) == sizeof(report);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);

  // The child's event ends in well under a second; 20 seconds means it did not stop.
  pollfd fd{fds[0], POLLIN, 0};
  const int ready = poll(&fd, 1, 20000);
  ChildReport report;
  const bool got = ready > 0 && read(fds[0], &report, sizeof(report)) == sizeof(report);
  close(fds[0]);
  if (ready <= 0) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(got) << "the child's event did not end within 20 seconds";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(report.ended);
  EXPECT_TRUE(report.keptLogged);
  EXPECT_GE(report.usedNanos, script_test::EventCpuStop());
  EXPECT_LE(report.usedNanos, script_test::MostEventCpu());
  EXPECT_LE(report.cpuNanos, script_test::MostEventCpu());

  // The parent's own watcher still ends the parent's events.
  const script_test::EventOutcome hostile = script_test::HandleNamed(*editing, "hostile");
  EXPECT_EQ(hostile.error, "runtime 18");
  EXPECT_LE(hostile.cpuNanos, script_test::MostEventCpu());
}

}  // namespace
