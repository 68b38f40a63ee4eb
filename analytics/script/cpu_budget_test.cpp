// The CPU backstop in a child forked without exec: the parent's watcher thread does not exist
// there, so the child must start a watcher of its own, or its events would run until their
// instructions end them, far past the backstop. And an event whose work is split over several
// activations of its runtime's account: each later one starts from what the earlier ones used.

#include "analytics/script/cpu_budget.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "analytics/script/memory_account.h"
#include "analytics/script/runtime.h"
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

  // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
  script_test::ExpectWithinCpuAllowance([&] {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "no pipe";
      return std::string();
    }
    const pid_t child = fork();
    if (child < 0) {
      ADD_FAILURE() << "no fork";
      return std::string();
    }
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
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (!got) {
      ADD_FAILURE() << "the child's event did not end within 20 seconds";
      return std::string();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(report.ended);
    EXPECT_TRUE(report.keptLogged);
    EXPECT_GE(report.usedNanos, script_test::EventCpuStop());
    std::string over =
        script_test::CpuOverAllowance("the child's event, budget's count", report.usedNanos) +
        script_test::CpuOverAllowance("the child's event, whole call", report.cpuNanos);

    // The parent's own watcher still ends the parent's events.
    const script_test::EventOutcome hostile = script_test::HandleNamed(*editing, "hostile");
    EXPECT_EQ(hostile.error, "runtime 18");
    over += script_test::CpuOverAllowance("the parent's event", hostile.cpuNanos);
    return over;
  });
}

// A host function that spins on the thread's CPU clock, checking nothing, until the event has used
// its budget to a quarter of a plain-loop budget before the stop point.
class SpendToNearTheStop final : public APMPFunctionValue {
 public:
  SpendToNearTheStop() : APMPFunctionValue(u"spend") {}
  APMPValueRef invokeWithArguments(const APMPValueList&, const APMPScopeRef&, APMPError*) override {
    const APMPCpuBudget& budget = APMPMemoryAccount::current()->cpuBudget();
    while (budget.usedNanos() < script_test::EventCpuStop() - APMPPlainLoopBudgetNanos() / 4) {
    }
    return APMPUndefined();
  }
};

APMPValueRef RunStatements(APMPRuntime& runtime, const std::string& statements, APMPError* error) {
  return runtime.executeStatements(script_test::Program(statements), error);
}

// The runtime activates its account around each call into it: an event whose program runs in two
// calls has the time of the first counted in the second. The first spends the budget to near the
// stop point; the second, a plain loop, then reaches the stop point within a quarter of a budget,
// long before its instructions run out (a whole budget): the budget is spent, whether the watcher
// or the thread's own clock finds it.
TEST(CpuBudgetTest, AnEventSplitOverActivationsStopsAtTheTimeTheyUsedTogether) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the watcher late" : "the watcher on time");
    std::optional<APMPCpuWatcherHold> hold;
    if (late) hold.emplace();
    // The spend must end before the stop point, a quarter of a budget of CPU time from it, which
    // time charged to the thread without its work can jump: a run whose spend ends past it is made
    // again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      APMPRuntime runtime;
      runtime.setModuleCreator([] { return APMPMakeRef<SpendToNearTheStop>(); }, "test.spend");
      APMPError error;
      RunStatements(runtime, "(Var \"spend\") (Assign \"spend\" (@require \"test.spend\"))",
                    &error);
      EXPECT_FALSE(error);
      const APMPCpuBudget& budget = runtime.memoryAccount()->cpuBudget();

      runtime.resetInstructionCount();
      RunStatements(runtime, "(@spend)", &error);
      EXPECT_FALSE(error);
      if (!budget.within()) {
        return "the spend ended past the stop point, at " +
               std::to_string(static_cast<double>(budget.usedNanos()) /
                              static_cast<double>(APMPPlainLoopBudgetNanos())) +
               " budgets\n";
      }
      RunStatements(runtime, "(While true 0 false (Quote 0))", &error);
      EXPECT_TRUE(APMPErrorHasCode(error, APMPErrorCodeInstructionLimit));
      EXPECT_FALSE(budget.within())
          << "ended by its instructions, after "
          << static_cast<double>(budget.usedNanos()) / APMPPlainLoopBudgetNanos() << " budgets";
      EXPECT_GE(budget.usedNanos(), script_test::EventCpuStop());
      return std::string();
    });
  }
}

// The same at the account: three activations of one event's budget, the last past the stop point
// in their sum. The thread's own check answers at once; the watcher, held while the thread spins
// past the stop point and then released, sets the flag while the thread waits: it owes it by the
// time already used, which no longer grows.
TEST(CpuBudgetTest, LaterActivationsOfAnEventKeepWhatTheEarlierOnesUsed) {
  const int64_t stop = script_test::EventCpuStop();
  const int64_t budgetNanos = APMPPlainLoopBudgetNanos();
  auto account = std::make_shared<APMPMemoryAccount>();
  const APMPCpuBudget& budget = account->cpuBudget();
  auto spendTo = [&](int64_t nanos) {
    while (budget.usedNanos() < nanos) {
    }
  };
  for (const bool ownClock : {true, false}) {
    SCOPED_TRACE(ownClock ? "the thread's own check" : "the watcher");
    // The second activation must end before the stop point, a quarter of a budget of CPU time
    // from it, which time charged to the thread without its work can jump: a run whose second
    // activation ends past it is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      std::optional<APMPCpuWatcherHold> hold(std::in_place);
      account->startBudget(APMPMaximumEventMemory);
      {
        APMPMemoryAccount::Activation first(account);
        spendTo(stop / 2);
        EXPECT_FALSE(APMPCpuBudgetDue());
      }
      {
        APMPMemoryAccount::Activation second(account);
        spendTo(stop - budgetNanos / 4);
        if (APMPCpuBudgetDue()) {
          return "the second activation ended past the stop point, at " +
                 std::to_string(static_cast<double>(budget.usedNanos()) /
                                static_cast<double>(budgetNanos)) +
                 " budgets\n";
        }
      }
      APMPMemoryAccount::Activation third(account);
      EXPECT_FALSE(APMPCpuBudgetSpent());
      spendTo(stop);
      if (ownClock) {
        EXPECT_TRUE(APMPCpuBudgetDue());
      } else {
        hold.reset();
        // Waits for the flag, not for a time: only a watcher that does not owe it lets 20 s pass.
        // The waits are long enough that their wake-ups add little CPU time: far less than a
        // budget that started afresh with this activation would need to run out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!APMPCpuBudgetSpent() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(APMPCpuBudgetSpent());
      }
      EXPECT_FALSE(budget.within());
      return std::string();
    });
  }
}

}  // namespace
