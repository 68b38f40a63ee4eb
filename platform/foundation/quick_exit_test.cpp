#include "platform/foundation/quick_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#if __has_feature(thread_sanitizer)
constexpr bool kRacesChecked = true;
#else
constexpr bool kRacesChecked = false;
#endif
#else
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kRacesChecked = true;
#else
constexpr bool kRacesChecked = false;
#endif
#endif

// Loses several blocks: their addresses die with this frame, below the caller's stack.
__attribute__((noinline)) void Leak() {
  for (int i = 0; i < 8; ++i) {
    volatile char* block = new char[64 + i];
    block[0] = 1;
  }
}

// Two threads write one plain variable without any order between them.
int gRacedOn = 0;
__attribute__((noinline)) int Race() {
  std::thread first([] { gRacedOn = 1; });
  std::thread second([] { gRacedOn = 2; });
  first.join();
  second.join();
  return gRacedOn;
}

enum class Fault { kNone, kLeak, kRace };

// A child that ends through QuickExit after the fault, with the exit code expected.
struct Case {
  const char* name;
  Fault fault;
  int status;
  bool detected;  // Whether this build's sanitizer must turn the fault into a failure.
};

void EndAfter(Fault fault, int status) {
  if (fault == Fault::kLeak) Leak();
  if (fault == Fault::kRace) (void)Race();
  fnd::QuickExit(status);
}

TEST(QuickExitTest, ASanitizerFindingFailsAProcessThatWouldHaveSucceeded) {
  // A child that starts as a fresh process, so that no thread of this one runs beside it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"clean", Fault::kNone, 0, false},
      {"clean, failed", Fault::kNone, 3, false},
      {"leak", Fault::kLeak, 0, kLeaksChecked},
      {"race", Fault::kRace, 0, kRacesChecked},
      // The process's own failure wins over the finding.
      {"race, failed", Fault::kRace, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.detected) {
      EXPECT_EXIT(EndAfter(c.fault, c.status), testing::ExitedWithCode(c.status), "");
    } else if (c.fault == Fault::kRace) {
      // The report's summary line goes to standard error even when the reports go to files.
      EXPECT_EXIT(EndAfter(c.fault, c.status),
                  testing::ExitedWithCode(fnd::kThreadSanitizerReportStatus), "data race");
    } else {
      // The sanitizer's own exit code, which its options may change.
      EXPECT_EXIT(
          EndAfter(c.fault, c.status),
          [](int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0; }, "");
    }
  }
}

}  // namespace
