#include "platform/foundation/flush_at_exit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(FlushAtExitTest, FlushesRunNewestFirstAndSkipDestroyedOwners) {
  std::vector<int> order;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  auto gone = std::make_shared<int>(3);
  fnd::FlushAtExit(first, [&order] { order.push_back(1); });
  fnd::FlushAtExit(gone, [&order] { order.push_back(3); });
  fnd::FlushAtExit(second, [&order] { order.push_back(2); });
  gone.reset();
  fnd::RunFlushes();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(FlushAtExitTest, AThrowingFlushDoesNotStopTheOthers) {
  std::vector<int> order;
  auto owner = std::make_shared<int>(0);
  fnd::FlushAtExit(owner, [&order] { order.push_back(1); });
  fnd::FlushAtExit(owner, [] { throw std::runtime_error("disk gone"); });
  fnd::RunFlushes();
  EXPECT_EQ(order, (std::vector<int>{1}));
}

// Drains run oldest first, in rounds: work one drain hands to an earlier one is waited for too;
// a drain that never empties is reported with what it holds once the bound has passed.
TEST(DrainAtExitTest, RoundsCoverWorkHandedBackAndTheBoundReportsWhatIsLeft) {
  auto owner = std::make_shared<int>(0);
  int first = 0;   // Items the first drain holds.
  int second = 1;  // The second drain's one item, which hands the first one an item.
  std::vector<std::string> calls;
  fnd::DrainAtExit(owner, "first", [&](fnd::DrainDeadline) -> size_t {
    calls.push_back("first");
    const size_t held = static_cast<size_t>(first);
    first = 0;
    return held;
  });
  fnd::DrainAtExit(owner, "second", [&](fnd::DrainDeadline) -> size_t {
    calls.push_back("second");
    if (second > 0) {
      second = 0;
      first = 1;
    }
    return 0;
  });
  EXPECT_TRUE(fnd::RunDrains(5).empty());
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "first");
  EXPECT_EQ(calls[1], "second");
  EXPECT_EQ(first, 0);

  auto stuck = std::make_shared<int>(0);
  fnd::DrainAtExit(stuck, "stuck", [](fnd::DrainDeadline) -> size_t { return 7; });
  const std::vector<fnd::DrainLeft> left = fnd::RunDrains(0.01);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].what, "stuck");
  EXPECT_EQ(left[0].items, 7u);
  stuck.reset();  // A destroyed owner's drain is not run again.
  EXPECT_TRUE(fnd::RunDrains(5).empty());
}

// An end at once writes each live owner's count above 0 on its own line, as the count stands then.
TEST(CountAtImmediateExitTest, LiveCountsAboveZeroAreWrittenAsTheyStandAtTheEnd) {
  auto owner = std::make_shared<int>(0);
  auto gone = std::make_shared<int>(0);
  auto waiting = std::make_shared<std::atomic<int64_t>>(3);
  fnd::CountAtImmediateExit(owner, "[events] lost: ", [waiting] { return waiting->load(); });
  fnd::CountAtImmediateExit(owner, "[none] lost: ", [] { return int64_t{0}; });
  fnd::CountAtImmediateExit(gone, "[gone] lost: ", [] { return int64_t{5}; });
  fnd::CountAtImmediateExit(owner, "[big] lost: ", [] { return int64_t{9007199254740993}; });
  gone.reset();
  waiting->store(120);  // Read when the end comes, not when registered.

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fnd::WriteImmediateExitCounts(fds[1]);
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  EXPECT_EQ(text, "[events] lost: 120\n[big] lost: 9007199254740993\n");
}

// Each line goes out in one write: other threads may be logging to the same file as the process
// ends, and a line of theirs must not come between a text and its number. (A datagram socket
// keeps every write apart.)
TEST(CountAtImmediateExitTest, EachLineIsWrittenWhole) {
  auto owner = std::make_shared<int>(0);
  fnd::CountAtImmediateExit(owner, "[events] lost: ", [] { return int64_t{42}; });
  const std::string longLine(1100, 'x');  // Past the one-write buffer: still written in full.
  fnd::CountAtImmediateExit(owner, longLine, [] { return int64_t{7}; });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  fnd::WriteImmediateExitCounts(fds[1]);
  ::close(fds[1]);
  std::vector<std::string> writes;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) writes.emplace_back(buffer, n);
  ::close(fds[0]);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0], "[events] lost: 42\n");
  std::string rest;
  for (size_t i = 1; i < writes.size(); ++i) rest += writes[i];
  EXPECT_EQ(rest, longLine + "7\n");
}

}  // namespace
