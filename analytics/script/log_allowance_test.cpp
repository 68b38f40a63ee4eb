// What a program may write through its logger module, run as programs are (sent as wire bytes,
// loaded, and run on events): the lines and bytes of one event and of the program's life at their
// exact edges, the line that counts what was dropped, and the charge of a line written.

#include "analytics/script/log_allowance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/script/host_modules.h"
#include "analytics/script/runtime.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/work_meter.h"

namespace {

using script_test::CountedLoop;
using script_test::EventOutcome;
using script_test::HandleNamed;
using script_test::HostileProgram;
using script_test::WireProgram;

// Counts what reaches the log: lines and the bytes of their texts, and the counts of dropped ones.
class TallyLogger final : public APMPLoggerDelegate {
 public:
  void logWithLevel(int64_t, const std::string& message, const std::vector<std::string>& context,
                    bool, bool) override {
    ++lines;
    bytes += static_cast<int64_t>(message.size());
    for (const auto& item : context) bytes += static_cast<int64_t>(item.size());
  }
  void logDroppedLines(int64_t count) override { dropped.push_back(count); }
  void clear() {
    lines = 0;
    bytes = 0;
    dropped.clear();
  }
  int64_t lines = 0;
  int64_t bytes = 0;
  std::vector<int64_t> dropped;
};

// "t": a text of `units` ASCII units.
std::string Text(const std::string& name, size_t units) {
  return "(Var \"" + name + "\") (Assign \"" + name + "\" \"" + std::string(units, 'x') + "\")";
}

// `times` calls of log(t) with the text "t".
std::string Logs(int times) {
  return CountedLoop("j", times, "(Apply (Get \"l\") \"log\" (CreateArray (Get \"t\")))");
}

const std::string kLogger = "(Var \"l\") (Assign \"l\" (@require \"internal.logger\")) ";

// An event editing with the tally as its logger and `program` loaded.
std::unique_ptr<APMPEventEditing> LoadWith(const std::shared_ptr<TallyLogger>& tally,
                                           const std::string& program) {
  auto editing = std::make_unique<APMPEventEditing>();
  editing->setModuleCreator([tally] { return APMPMakeRef<APMPMessageLogger>(tally); },
                            APMPEModuleLogger);
  const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
  auto wire = WireProgram(program);
  EXPECT_TRUE(wire);
  fnd::Error error;
  EXPECT_TRUE(wire && editing->loadProgram(*wire, &error)) << error.description();
  return editing;
}

// One event's lines at the edges of its allowance: what is written, the one count of what was
// dropped, and the next event, whose allowance starts afresh.
TEST(LogAllowanceTest, AnEventWritesItsLinesAndBytesAndCountsTheRest) {
  constexpr int64_t kLines = APMPMaximumLogLinesPerEvent;
  constexpr int64_t kBytes = APMPMaximumLogBytesPerEvent;
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int64_t lines;    // Written by the event.
    int64_t dropped;  // Counted at its end (0: no count line).
  } cases[] = {
      {"as many short lines as an event may write", Text("t", 1), Logs(kLines), kLines, 0},
      {"one line more", Text("t", 1), Logs(kLines + 1), kLines, 1},
      {"many more", Text("t", 1), Logs(1000), kLines, 1000 - kLines},
      {"lines of as many bytes as an event may write", Text("t", kBytes / 4), Logs(4), 4, 0},
      {"a byte more", Text("t", kBytes / 4) + " " + Text("u", 1),
       Logs(4) + " (Apply (Get \"l\") \"log\" (CreateArray (Get \"u\")))", 4, 1},
      {"a line of as many bytes as an event may write", Text("t", kBytes), Logs(1), 1, 0},
      {"a line longer than an event may write", Text("t", kBytes + 1), Logs(3), 0, 3},
      // The message and three contexts make a line; further arguments are not written.
      {"contexts count", Text("t", kBytes / 4) + " " + Text("u", kBytes / 4 + 1),
       "(Apply (GetProperty (Get \"l\") \"silent\") \"log\" (CreateArray 6 (Get \"t\") (Get \"t\") "
       "(Get \"t\") (Get \"u\") (Get \"u\")))",
       0, 1},
      {"further arguments do not", Text("t", kBytes / 4) + " " + Text("u", kBytes),
       "(Apply (GetProperty (Get \"l\") \"unmonitored\") \"log\" (CreateArray 6 (Get \"t\") (Get "
       "\"t\") (Get \"t\") (Get \"t\") (Get \"u\")))",
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tally = std::make_shared<TallyLogger>();
    auto editing = LoadWith(tally, HostileProgram(kLogger + c.setup, c.step));
    const std::vector<int64_t> counted =
        c.dropped > 0 ? std::vector<int64_t>{c.dropped} : std::vector<int64_t>{};
    for (int event = 0; event < 2; ++event) {
      SCOPED_TRACE("event " + std::to_string(event));
      tally->clear();
      EventOutcome once = HandleNamed(*editing, "once");
      EXPECT_EQ(once.error, "");
      EXPECT_EQ(tally->lines, c.lines);
      EXPECT_LE(tally->bytes, kBytes);
      EXPECT_EQ(tally->dropped, counted);
      // Each line written is charged for its writing; the lines dropped are not.
      EXPECT_GE(once.instructions, c.lines * APMPInstructionsPerLogLine + tally->bytes);
      EXPECT_LT(once.instructions,
                (c.lines + 1) * APMPInstructionsPerLogLine + tally->bytes + 40000);
    }
  }
}

// A program's load is an event of its own: its lines beyond the allowance are counted as it ends.
TEST(LogAllowanceTest, TheLoadIsAnEvent) {
  auto tally = std::make_shared<TallyLogger>();
  auto editing = LoadWith(
      tally,
      HostileProgram(kLogger + Text("t", 1) + " " + Logs(APMPMaximumLogLinesPerEvent + 5), ""));
  EXPECT_EQ(tally->lines, APMPMaximumLogLinesPerEvent);
  EXPECT_EQ(tally->dropped, std::vector<int64_t>{5});
}

// Events that write up to a program's lines or bytes: the count of the event that found the
// program's allowance spent is its last line, and nothing is written for it afterwards.
TEST(LogAllowanceTest, AProgramWritesItsLinesAndBytesThenFallsSilent) {
  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int64_t lines;   // Written in all, the counts of dropped lines apart.
    int64_t events;  // That wrote lines.
  } cases[] = {
      // 127 events of 64 lines, and 63 in the 128th, whose last line is its count.
      {"short lines", Text("t", 1), Logs(APMPMaximumLogLinesPerEvent),
       APMPMaximumLogLinesPerProgram - 1, 128},
      {"long lines", Text("t", APMPMaximumLogBytesPerEvent), Logs(1),
       APMPMaximumLogBytesPerProgram / APMPMaximumLogBytesPerEvent,
       APMPMaximumLogBytesPerProgram / APMPMaximumLogBytesPerEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tally = std::make_shared<TallyLogger>();
    auto editing = LoadWith(tally, HostileProgram(kLogger + c.setup, c.step));
    int64_t events = 0;
    std::vector<int64_t> counts;
    int64_t lines = 0;
    int64_t bytes = 0;
    for (int event = 0; event < c.events + 10; ++event) {
      tally->clear();
      EventOutcome once = HandleNamed(*editing, "once");
      ASSERT_EQ(once.error, "");
      if (tally->lines > 0) ++events;
      lines += tally->lines;
      bytes += tally->bytes;
      counts.insert(counts.end(), tally->dropped.begin(), tally->dropped.end());
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(lines, c.lines);
    EXPECT_LE(bytes, APMPMaximumLogBytesPerProgram);
    // One count, of the line that the event which found the allowance spent dropped.
    EXPECT_EQ(counts, std::vector<int64_t>{1});
    EXPECT_LE(lines + static_cast<int64_t>(counts.size()), APMPMaximumLogLinesPerProgram);
  }
}

}  // namespace
