#include "analytics/foundation/log_sinks/console_log.h"

#include <gtest/gtest.h>

#include "analytics/foundation/log_sinks/asl_logger.h"

namespace {

TEST(ConsoleLogTest, StandardErrorGetsOneLinePerMessage) {
  ZIVConsoleLog console;
  testing::internal::CaptureStderr();
  console.logMessage(kZIVConsoleLevelWarning, "DuvUdiredururo", 41001, "two\nlines");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "<Warning> [com.rivado.measurement:DuvUdiredururo][I-ACS041001] two\\nlines\n");
}

// Outside text in any field of a line (a served program's message, an event name from the app, a
// tag) reaches standard error with its control characters escaped as the program's own messages
// escape them: one line, no byte a terminal acts on. Plain text, UTF-8 beyond ASCII included, is
// kept.
TEST(ConsoleLogTest, ControlCharactersOfEveryFieldAreEscaped) {
  struct Case {
    std::string category, message;
    std::string shown;  // What follows the level in the line.
  } cases[] = {
      {"c", "\x1b]0;owned\x07\x1b[2J",
       "[com.rivado.measurement:c][I-ACS041001] \\e]0;owned\\x07\\e[2J"},
      {"c", std::string("\x01\x01\0x", 4),
       "[com.rivado.measurement:c][I-ACS041001] \\x01\\x01\\x00x"},
      {"c", "a\nb\rc\td\x7f", "[com.rivado.measurement:c][I-ACS041001] a\\nb\\rc\\td\\x7f"},
      {"c",
       "\xc2\x9b"
       "31m \xff\xc3 back\\slash",
       "[com.rivado.measurement:c][I-ACS041001] \\u009b31m \\xff\\xc3 back\\\\slash"},
      {"t\x1b[1m", "\xc3\xa9v\xc3\xa9nement \xe2\x82\xac",
       "[com.rivado.measurement:t\\e[1m][I-ACS041001] \xc3\xa9v\xc3\xa9nement \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ZIVConsoleLog console;
    testing::internal::CaptureStderr();
    console.logMessage(kZIVConsoleLevelWarning, c.category, 41001, c.message);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "<Warning> " + c.shown + "\n");
    EXPECT_EQ(ZIVConsoleLog::LineText(ZIVConsoleLine{kZIVConsoleLevelWarning, kZIVLogSubsystem,
                                                     c.category, "I-ACS041001", c.message}) +
                  "\n",
              out);
  }
  // The monitor's writer, and a line written where the monitor cannot run, are written alike.
  APMASLLogger logger(std::make_shared<ZIVConsoleLog>());
  EXPECT_EQ(logger.lineText("name \x1b[31mred\x1b[0m", "<Tag>", 2002, 0),
            "<Error> [com.rivado.measurement:<Tag>][I-ACS002002] name \\e[31mred\\e[0m");
}

TEST(ConsoleLogTest, LevelAndForceDecideWhatIsWritten) {
  auto console = std::make_shared<ZIVConsoleLog>();
  ZIVScopedConsoleCapture capture(console);
  EXPECT_EQ(console->level(), kZIVConsoleLevelNotice);
  console->logMessage(kZIVConsoleLevelNotice, "c", 1, "notice");
  console->logMessage(kZIVConsoleLevelInfo, "c", 2, "info is above notice");
  console->logBasic(kZIVConsoleLevelDebug, "s", "c", /*force=*/true, "I-ACS000003", "forced");
  console->logBasic(kZIVConsoleLevelDebug, "s", "c", /*force=*/false, "I-ACS000004", "dropped");
  console->setLevel(kZIVConsoleLevelDebug);
  console->logMessage(kZIVConsoleLevelDebug, "c", 5, "debug");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].code, "I-ACS000001");
  EXPECT_EQ(lines[1].message, "forced");
  EXPECT_EQ(lines[2].code, "I-ACS000005");
}

TEST(ConsoleLogTest, TheWriterDoublesPercentSignsAndTheConsoleRendersThemOnce) {
  auto console = std::make_shared<ZIVConsoleLog>();
  ZIVScopedConsoleCapture capture(console);
  APMASLLogger logger(console);
  logger.logMessage("50% of %@ and %%d", "<Tag>", 2002, 0);
  console->logBasic(kZIVConsoleLevelError, "s", "c", false, "x", "100%% and a lone % sign");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "50% of %@ and %%d");
  EXPECT_EQ(lines[0].code, "I-ACS002002");
  EXPECT_EQ(lines[0].category, "<Tag>");
  EXPECT_EQ(lines[0].level, kZIVConsoleLevelError);
  EXPECT_EQ(lines[1].message, "100% and a lone % sign");
  EXPECT_EQ(ZIVConsoleLog::MessageCodeString(-5), "I-ACS-00005");
}

}  // namespace
