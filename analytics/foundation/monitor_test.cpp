/*
 * Tests the analytics monitor: which log levels reach the test console and at which console level,
 * how a line's code, tag and message are built from context values, and the encoding that hides
 * values in health records. Most tests then follow the persisted health record, a sample line with
 * a population count and first timestamp that is stored in the "test.monitor" suite, written to
 * its file on a throttle, dispatched once older than a sample period, and moved from the
 * application domain. Launch arguments, stored flags and store builds decide the debug and verbose
 * switches, and those switches set the log level. Tests age records and intervals by advancing the
 * fixture's shared clock_.
 */
#include "analytics/foundation/monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "analytics/foundation/errors.h"
#include "analytics/foundation/test_support.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"

namespace {

class MonitorTest : public ZIVFoundationTest {};

// The numeric code of each console line, in order. The first five characters of the code are
// dropped and the rest is parsed, so "I-ACS002002" gives 2002; std::stoll throws on a code whose
// rest is not numeric.
std::vector<int64_t> Codes(const std::vector<ZIVConsoleLine>& lines) {
  std::vector<int64_t> codes;
  for (const auto& line : lines) codes.push_back(std::stoll(line.code.substr(5)));
  return codes;
}

TEST_F(MonitorTest, LevelsDecideWhatIsPrintedAndWhatIsSampled) {
  // Verbose logging puts the console at debug, so only silence and the level-8 rule filter.
  ZIVTestMonitor monitor(clock_, {"quellmark", "-ZIVAnalyticsVerboseLoggingEnabled"});
  ASSERT_TRUE(monitor->isVerboseLoggingEnabled());
  for (int64_t level = -1; level <= 9; ++level)
    monitor->logWithLevel(static_cast<ZIVLogLevel>(level), 100 + level, "m");
  // Levels 2 and 5 are the silent ones and are not printed, and -1 and 9 lie outside the level
  // table, so only levels 0, 1, 3, 4, 6, 7 and 8 reach the console.
  EXPECT_EQ(Codes(monitor.lines()), (std::vector<int64_t>{100, 101, 103, 104, 106, 107, 108}));

  struct Case {
    int64_t code;
    int consoleLevel;
  };
  // Each printed code with the console level it was written at: levels 0 and 1 map to 3, levels 3
  // and 4 to 4, level 6 to 5, and levels 7 and 8 to 7.
  const Case expected[] = {{100, 3}, {101, 3}, {103, 4}, {104, 4}, {106, 5}, {107, 7}, {108, 7}};
  for (const Case& c : expected) {
    auto lines = monitor.linesWithCode(c.code);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.consoleLevel) << c.code;
  }
  // Levels 1, 2, 4 and 5 are sampled, and so are the levels outside the table (-1 and 9).
  clock_->advance(100);
  // The clock was advanced by 100, which is past the period of 10, so the sampled record is old
  // enough to be dispatched; the text before the first colon is the population.
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(10, 0);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->substr(0, 2), "6:") << *data;  // -1, 1, 2, 4, 5, 9
}

TEST_F(MonitorTest, DefaultConsoleLevelHidesDebugAndVerboseLevels) {
  ZIVTestMonitor monitor(clock_);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  // Neither debug nor verbose is on, so the log level is 6 and the console hides levels 7 and 8 as
  // well as the silent levels 2 and 5.
  EXPECT_EQ(monitor->logLevel(), 6);
  for (int64_t level = 0; level <= 8; ++level)
    monitor->logWithLevel(static_cast<ZIVLogLevel>(level), 200 + level, "m");
  EXPECT_EQ(Codes(monitor.lines()), (std::vector<int64_t>{200, 201, 203, 204, 206}));

  monitor->setDebugModeEnabled(true);
  // Lines are cleared so that the check below sees only the lines logged after debug mode was
  // turned on.
  monitor.clearLines();
  for (int64_t level = 6; level <= 8; ++level)
    monitor->logWithLevel(static_cast<ZIVLogLevel>(level), 300 + level, "m");
  EXPECT_EQ(Codes(monitor.lines()), (std::vector<int64_t>{306, 307}))
      << "level 8 needs verbose logging even with the console at debug";
}

TEST_F(MonitorTest, LineCarriesCodeTagAndLiteralText) {
  ZIVTestMonitor monitor(clock_);
  monitor->logWithLevel(ZIVLogLevel::kError, 2002, "100% sure, 5%d %@ %%");
  auto lines = monitor.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The code is "I-ACS" followed by the number padded to six digits, 2002 giving "002002"; the
  // category is the monitor's current tag.
  EXPECT_EQ(lines[0].code, "I-ACS002002");
  EXPECT_EQ(lines[0].category, "<DuvUdiredururo>");
  EXPECT_EQ(lines[0].subsystem, kZIVLogSubsystem);
  // The message is kept as literal text and is not treated as a format string, so "%d", "%@" and
  // "%%" appear unchanged.
  EXPECT_EQ(lines[0].message, "100% sure, 5%d %@ %%");

  monitor->setLogTag("<Other>");
  monitor->logWithLevel(ZIVLogLevel::kError, 1234567, "x");
  lines = monitor.linesWithCode(1234567);
  ASSERT_EQ(lines.size(), 1u);
  // A code longer than six digits is written whole, without padding or truncation.
  EXPECT_EQ(lines[0].code, "I-ACS1234567");
  // setLogTag applies to every line logged after it.
  EXPECT_EQ(lines[0].category, "<Other>");
}

TEST_F(MonitorTest, LineDescribesEachKindOfContext) {
  struct Case {
    fnd::Value context;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {fnd::Value("text"), "m: text"},
      {fnd::Value(42), "m: 42"},
      {fnd::Value(2.5), "m: 2.5"},
      {fnd::Value(true), "m: 1"},
      {fnd::Value(), "m: (nil)"},
      {ZIVErrorContext(fnd::Error("dom", 4)), "m: " + fnd::Error("dom", 4).description()},
      {ZIVExceptionContext("std::runtime_error", "boom"), "m: std::runtime_error: boom"},
      {ZIVExceptionContext(
           "E", "boom",
           {"0 a 0x1 main + 1", "1 a 0x2 start + 2", "2 quellmark 0x3 -[ZIVDatabase open] + 12"}),
       "m: -[ZIVDatabase open]: boom"},
  };
  for (const Case& c : cases) {
    // The form is the message, ": " and then the contexts joined by ", ". A bool prints as 1, a
    // null value as "(nil)", an error as its description, and an exception as "name: reason"; when
    // the exception has a stack, the engine symbol found in it replaces the name.
    EXPECT_EQ(ZIVMonitor::stringWithLogMessage("m", 0, {c.context}, false), c.expected);
  }
  // An empty message with no contexts is replaced by a fixed placeholder.
  EXPECT_EQ(ZIVMonitor::stringWithLogMessage("", 0, {}, false), "(Message was empty)");
  EXPECT_EQ(ZIVMonitor::stringWithLogMessage("m", 0, {fnd::Value("a"), fnd::Value(7)}, false),
            "m: a, 7");
  // A last argument of true switches the contexts to the encoded form, so "a" becomes "-" and 123
  // becomes "100...999".
  EXPECT_EQ(ZIVMonitor::stringWithLogMessage("m", 0, {fnd::Value("a"), fnd::Value(123)}, true),
            "m: -, 100...999");

  ZIVTestMonitor monitor(clock_);
  // Contexts passed to logWithLevel after the message are described in order, a null value
  // included.
  monitor->logWithLevel(ZIVLogLevel::kError, 5, "three", fnd::Value("a"), fnd::Value(),
                        fnd::Value(3));
  ASSERT_EQ(monitor.lines().size(), 1u);
  EXPECT_EQ(monitor.lines()[0].message, "three: a, (nil), 3");
}

TEST(MonitorEncodingTest, ContextObjectsEncodeWithoutRevealingValues) {
  struct Case {
    fnd::Value context;
    std::string expected;
  };
  // Null encodes as "" and a string as "-". An integer with a magnitude below 100 is kept; any
  // other integer becomes the range of numbers with the same digit count and sign, so 12345 gives
  // "10000...99999" and -123 gives "-999...-100". A double is cut to its integer first, so 12.7
  // gives "12" and 1500.25 gives "1000...9999". Errors give their domain and exceptions their
  // name, with "-" when that is empty. Data and arrays give "?".
  const std::vector<Case> cases = {
      {fnd::Value(), ""},
      {fnd::Value("secret"), "-"},
      {fnd::Value(-5), "-5"},
      {fnd::Value(99), "99"},
      {fnd::Value(-99), "-99"},
      {fnd::Value(100), "100...999"},
      {fnd::Value(12345), "10000...99999"},
      {fnd::Value(-123), "-999...-100"},
      {fnd::Value::Int64(INT64_MAX), "1000000000000000000...9999999999999999999"},
      {fnd::Value::Int64(INT64_MIN), "-9999999999999999999...-1000000000000000000"},
      {fnd::Value(12.7), "12"},
      {fnd::Value(1500.25), "1000...9999"},
      {ZIVErrorContext(fnd::Error("some.domain", 1)), "some.domain"},
      {ZIVErrorContext(fnd::Error("", 1)), "-"},
      {ZIVExceptionContext("Name", "reason"), "Name"},
      {ZIVExceptionContext("", "reason"), "-"},
      {fnd::Value(fnd::Data{1, 2}), "?"},
      {fnd::Value(fnd::Array{}), "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVMonitor::encodedStringWithContextObject(c.context), c.expected)
        << c.context.description();
  }
  fnd::Array contexts = {fnd::Value("s"), fnd::Value(12345), fnd::Value()};
  // Passing true joins with ", " and passing false joins with ","; the null value encodes as empty
  // and leaves a trailing separator.
  EXPECT_EQ(ZIVMonitor::encodedStringWithContextArray(contexts, true), "-, 10000...99999, ");
  EXPECT_EQ(ZIVMonitor::encodedStringWithContextArray(contexts, false), "-,10000...99999,");
  EXPECT_EQ(ZIVMonitor::encodedStringWithContextArray({}, true), "");
}

TEST(MonitorEncodingTest, LastEngineSymbolComesFromTheThirdFrameOn) {
  struct Case {
    std::vector<std::string> stack;
    std::string expected;
  };
  // The symbol is the text between the frame's address and " + offset". Only frames from index 2
  // on are searched, and a frame whose symbol is an engine symbol such as "-[ZIVScheduler run]" or
  // "ziv_helper" is taken. When there is no such frame, when the stack is shorter than three
  // frames, or when a frame is too short to hold a symbol, the exception name is returned.
  const std::vector<Case> cases = {
      {{}, "Name"},
      {{"0 q 0x1 -[ZIVA b] + 1", "1 q 0x2 -[ZIVC d] + 2"}, "Name"},
      // Frames 0 and 1 are skipped even when they name an engine symbol.
      {{"0 q 0x1 -[ZIVA b] + 1", "1 q 0x2 x + 2", "2 q 0x3 -[Other m] + 3",
        "3 q 0x4 -[ZIVScheduler run] + 4"},
       "-[ZIVScheduler run]"},
      {{"0 a", "1 b", "2 q 0x3 ziv_helper + 9"}, "ziv_helper"},
      {{"0 a", "1 b", "2 too short", "3 q 0x3 main + 9"}, "Name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIVMonitor::lastZIVSymbolFromException(ZIVExceptionRecord("Name", "r", c.stack)),
              c.expected);
  }
}

TEST(MonitorEncodingTest, LevelTablesAndHealthKeys) {
  // Levels 0 to 2 read ERROR, 3 to 5 WARNING, 6 NOTICE, 7 DEBUG, and 8 or anything beyond reads
  // empty.
  const char* names[] = {"ERROR",   "ERROR",  "ERROR", "WARNING", "WARNING",
                         "WARNING", "NOTICE", "DEBUG", ""};
  for (int64_t level = 0; level <= 8; ++level) {
    EXPECT_EQ(ZIVMonitor::logLevelDescriptionFromLogLevel(level), names[level]);
  }
  EXPECT_EQ(ZIVMonitor::logLevelDescriptionFromLogLevel(9), "");
  // The key is "1", a letter from the level (E for error levels, W for warning levels, ?
  // otherwise), "_", the third argument, ":" and the message.
  EXPECT_EQ(ZIVMonitor::monitoringDataKeyWithMessage("x", 1, 123), "1E_123:x");
  EXPECT_EQ(ZIVMonitor::monitoringDataKeyWithMessage("x", 5, 123), "1W_123:x");
  EXPECT_EQ(ZIVMonitor::monitoringDataKeyWithMessage("x", 9, 123), "1?_123:x");
  EXPECT_EQ(APMASLLogger::RVLLoggerLevelFromLogLevel(9), kZIVConsoleLevelWarning);
}

TEST_F(MonitorTest, HealthRecordCountsAPeriodAndKeepsItsFirstTimestamp) {
  ZIVTestMonitor monitor(clock_);
  const double start = clock_->wallTime();
  // This first line becomes the sample. Its two contexts are encoded and joined by "," into the
  // stored context string seen below.
  monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 10, "first", fnd::Value(12345),
                        ZIVErrorContext(ziv_errorWithCode(3, "failed", "db_open")));
  clock_->advance(5);
  monitor.setNextDraw(1);  // Keep the first sample.
  monitor->logWithLevel(ZIVLogLevel::kMonitoredWarning, 11, "second", fnd::Value("s"));
  monitor->flush();

  ZIVUserDefaults suite("test.monitor");
  auto stored = suite.arrayForKey(ZIVUserDefaultsHealthMonitorKey);
  ASSERT_TRUE(stored.has_value());
  // The stored array holds four elements: the encoded context of the sample, the population, the
  // sample's key, and the date of the first entry.
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0], fnd::Value("10000...99999,com.rivado.measurement.ErrorDomain,db_open"));
  EXPECT_EQ((*stored)[1].asInt(), 2);
  EXPECT_EQ((*stored)[2], fnd::Value("1E_123:first"));
  // The date stays at the first entry's time even though a second line was counted five seconds
  // later.
  EXPECT_EQ((*stored)[3], fnd::Value(fnd::Date{start}));

  // Young: nothing yet. Older than the period: dispatched once and dropped.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0), std::nullopt);
  clock_->advance(60);
  // The record is now 65 seconds old, past the period of 60, so it is sent as
  // "population:key:context" and removed from the suite.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0),
            "2:1E_123:first:10000...99999,com.rivado.measurement.ErrorDomain,db_open");
  EXPECT_FALSE(suite.objectForKey(ZIVUserDefaultsHealthMonitorKey).has_value());
  // Without an entry: "0:" only when the last sampling lies more than a period away.
  const double now = clock_->wallTime();
  // A last-sampling time of 0 yields nothing, and so does one only 30 seconds back; 61 seconds
  // back, which is more than the period, yields an empty "0:".
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, now - 30), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, now - 61), "0:");
}

TEST_F(MonitorTest, ADrawOfZeroReplacesTheSampleAndAnEmptyContextIsLeftOut) {
  ZIVTestMonitor monitor(clock_);
  monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 10, "first", fnd::Value("x"));
  // A draw of 0 makes the next line replace the sample while the population still grows.
  monitor.setNextDraw(0);
  monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredWarning, 11, "second");
  clock_->advance(11);
  // The new sample has no context, so the dispatch text ends at the key without a trailing ":".
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), "2:1W_123:second");
  EXPECT_EQ(Codes(monitor.lines()), std::vector<int64_t>{10}) << "level 5 is silent";
}

// The population stored in the monitor suite's file on disk (not the store's cache), or -1.
int64_t PopulationInSuiteFile() {
  // The file is read directly, so the result shows what has reached disk. Any missing file, a root
  // that is not a dictionary, a missing entry, or an array of any length other than four gives -1.
  auto root = fnd::PropertyList::ReadFile(fnd::PreferencesFilePath("test.monitor"));
  if (!root || !root->isDictionary()) return -1;
  const fnd::Value* entry = root->dictionary()->find(ZIVUserDefaultsHealthMonitorKey);
  if (!entry || !entry->isArray() || entry->array()->size() != 4) return -1;
  return (*entry->array())[1].asInt();
}

TEST_F(MonitorTest, HealthRecordFileIsWrittenAtOnceThenOncePerIntervalAndAtFlush) {
  ZIVTestMonitor monitor(clock_);
  ZIVUserDefaults suite("test.monitor");
  // A dispatch of a young record waits for the monitor queue and writes nothing.
  auto drain = [&] {
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1e9, 0), std::nullopt);
  };
  monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 10, "first");
  drain();
  // The first entry of a record is written to the file without waiting for the interval.
  EXPECT_EQ(PopulationInSuiteFile(), 1) << "the first entry is written at once";

  for (int i = 0; i < 50; ++i) monitor->logWithLevel(ZIVLogLevel::kMonitoredWarning, 11, "burst");
  drain();
  EXPECT_EQ(PopulationInSuiteFile(), 1) << "a burst within the interval is not written per line";
  // The store's cache counts the first line plus the 50 lines of the burst, even though the file
  // still holds 1.
  EXPECT_EQ(suite.arrayForKey(ZIVUserDefaultsHealthMonitorKey)->at(1).asInt(), 51)
      << "readers of the suite see every update";

  clock_->advance(kZIVMonitorHealthWriteInterval);
  drain();
  // Advancing by exactly kZIVMonitorHealthWriteInterval is enough to let the delayed write
  // through.
  EXPECT_EQ(PopulationInSuiteFile(), 51) << "the put-off write is done when the interval ends";

  for (int i = 0; i < 9; ++i)
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 12, "later");
  drain();
  EXPECT_EQ(PopulationInSuiteFile(), 51);
  monitor->flush();
  // The nine silent errors fall inside a new interval and stay in the cache until flush writes 60.
  EXPECT_EQ(PopulationInSuiteFile(), 60) << "flush, run at exit, writes what was put off";

  // After a quiet interval the next line is written at once again.
  clock_->advance(kZIVMonitorHealthWriteInterval);
  monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 13, "quiet");
  drain();
  // Before this line a whole interval passed without a write, so it goes to disk at once.
  EXPECT_EQ(PopulationInSuiteFile(), 61);
}

TEST_F(MonitorTest, HealthRecordSurvivesANewMonitorAndBadEntriesLoadAsNone) {
  {
    ZIVTestMonitor monitor(clock_);
    // The monitor is destroyed at the end of this scope, and its record has to be read back by the
    // next one.
    monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 10, "kept");
  }
  {
    ZIVTestMonitor monitor(clock_);
    clock_->advance(20);
    // A fresh monitor loads the stored record; after 20 seconds it is older than the period of 10
    // and is sent.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), "1:1E_123:kept");
  }
  // The bad entries are a value that is not an array, an array of three, a count stored as a
  // string, and a date stored as a double; each of them loads as no record.
  const fnd::Value bad[] = {
      fnd::Value("not an array"),
      fnd::Value(fnd::Array{fnd::Value("c"), fnd::Value(1), fnd::Value("k")}),
      fnd::Value(
          fnd::Array{fnd::Value("c"), fnd::Value("1"), fnd::Value("k"), fnd::Value(fnd::Date{1})}),
      fnd::Value(fnd::Array{fnd::Value("c"), fnd::Value(1), fnd::Value("k"), fnd::Value(1.0)}),
  };
  for (const fnd::Value& entry : bad) {
    ZIVUserDefaults suite("test.monitor");
    // The bad entry is stored before the monitor is built, because a monitor reads the record when
    // it is constructed.
    suite.setObject(entry, ZIVUserDefaultsHealthMonitorKey);
    ZIVTestMonitor monitor(clock_);
    clock_->advance(20);
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), std::nullopt)
        << entry.description();
  }
}

TEST_F(MonitorTest, HealthRecordMovesFromTheApplicationDomainOnce) {
  fnd::Array old = {fnd::Value("ctx"), fnd::Value(3), fnd::Value("1E_1:old"),
                    fnd::Value(fnd::Date{clock_->wallTime() - 100})};
  ZIVUserDefaults app("test.application");
  app.setObject(fnd::Value(old), ZIVUserDefaultsHealthMonitorKey);

  // Building the monitor moves the array from the application domain to the suite and marks the
  // migration complete.
  ZIVTestMonitor monitor(clock_);
  ZIVUserDefaults suite("test.monitor");
  EXPECT_FALSE(app.objectForKey(ZIVUserDefaultsHealthMonitorKey).has_value());
  EXPECT_EQ(suite.integerForKey(ZIVUserDefaultsMonitorMigrationStateKey),
            ZIVMonitorMigrationStateComplete);
  // The moved record carries a date 100 seconds in the past, so it is already older than the
  // period of 10 and dispatches with its count of 3.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), "3:1E_1:old:ctx");

  // Once complete, a health array that shows up again in the application domain stays there.
  app.setObject(fnd::Value(old), ZIVUserDefaultsHealthMonitorKey);
  // Another monitor sees the complete state and leaves the application domain alone.
  ZIVTestMonitor again(clock_);
  EXPECT_TRUE(app.objectForKey(ZIVUserDefaultsHealthMonitorKey).has_value());
}

TEST_F(MonitorTest, LaunchArgumentsAndStoredFlagsSwitchDebugAndVerbose) {
  struct Case {
    std::vector<std::string> arguments;
    bool storedDebug;
    bool storedVerbose;
    bool storeBuild;
    bool debug;
    bool verbose;
    int64_t level;
  };
  // Debug is turned on by any of three enabling arguments or by the stored flag, and verbose by
  // its arguments or its stored flag. A "-no" prefix or a "Disabled" form turns the switch off
  // over the stored flag, and in the seventh case a disabling argument wins over an enabling one
  // in the same list. The level is 8 with verbose on, 7 with only debug on, and 6 otherwise.
  const Case cases[] = {
      {{}, false, false, false, false, false, 6},
      {{"-ZIVAnalyticsDebugEnabled"}, false, false, false, true, false, 7},
      {{"-DEVAzodavevuDebugEnabled"}, false, false, false, true, false, 7},
      {{"-DEVDebugEnabled"}, false, false, false, true, false, 7},
      {{}, true, false, false, true, false, 7},
      {{"-noZIVAnalyticsDebugEnabled"}, true, false, false, false, false, 6},
      {{"-noDEVAzodavevuDebugEnabled", "-ZIVAnalyticsDebugEnabled"},
       false,
       false,
       false,
       false,
       false,
       6},
      {{"-DEVDebugDisabled"}, true, false, false, false, false, 6},
      {{"-ZIVAnalyticsVerboseLoggingEnabled"}, false, false, false, false, true, 8},
      {{"-DEVAzodavevuVerboseLoggingEnabled"}, false, false, false, false, true, 8},
      {{}, false, true, false, false, true, 8},
      {{"-ZIVAnalyticsVerboseLoggingDisabled"}, false, true, false, false, false, 6},
      {{"-DEVAzodavevuVerboseLoggingDisabled", "-ZIVAnalyticsDebugEnabled"},
       false,
       true,
       false,
       true,
       false,
       7},
      // A store build ignores arguments and stored flags alike.
      {{"-ZIVAnalyticsDebugEnabled", "-ZIVAnalyticsVerboseLoggingEnabled"},
       true,
       true,
       true,
       false,
       false,
       6},
  };
  for (const Case& c : cases) {
    fnd::ScopedTestHome home;
    ZIVUserDefaults app("test.application");
    if (c.storedDebug) app.setBool(true, ZIVPersistedConfigDebugModeKey);
    if (c.storedVerbose) app.setBool(true, ZIVPersistedConfigVerboseLoggingKey);
    std::vector<std::string> arguments = {"quellmark"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ZIVTestMonitor monitor(clock_, arguments, c.storeBuild);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(monitor->isDebugModeAllowed(), !c.storeBuild);
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->logLevel(), c.level);
    // The console runs at debug for levels 7 and 8 and at notice otherwise.
    EXPECT_EQ(monitor.console().level(),
              c.level >= 7 ? kZIVConsoleLevelDebug : kZIVConsoleLevelNotice);
    // Outside store builds the flags that were worked out are written back, so an enabling
    // argument persists and a disabling one clears the stored flag.
    if (!c.storeBuild) {
      EXPECT_EQ(app.boolForKey(ZIVPersistedConfigDebugModeKey), c.debug);
      EXPECT_EQ(app.boolForKey(ZIVPersistedConfigVerboseLoggingKey), c.verbose);
    }
  }
}

TEST_F(MonitorTest, SwitchesSetLevelsAndPersistTheirFlags) {
  ZIVTestMonitor monitor(clock_);
  ZIVUserDefaults& app = monitor.appDefaults();
  monitor->setDebugModeEnabled(true);
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_EQ(monitor->logLevel(), 8);
  EXPECT_TRUE(app.boolForKey(ZIVPersistedConfigVerboseLoggingKey));
  monitor->setVerboseLoggingEnabled(false);
  // Verbose mode outranks debug mode, so switching verbose off drops the level to debug's 7 rather
  // than to 6.
  EXPECT_EQ(monitor->logLevel(), 7) << "debug mode is still on";
  EXPECT_EQ(monitor.console().level(), kZIVConsoleLevelDebug);
  // Switching a flag off removes its key instead of storing false.
  EXPECT_FALSE(app.objectForKey(ZIVPersistedConfigVerboseLoggingKey).has_value());
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_EQ(monitor.console().level(), kZIVConsoleLevelNotice);
  EXPECT_FALSE(app.objectForKey(ZIVPersistedConfigDebugModeKey).has_value());

  ZIVTestMonitor store(clock_, {}, /*storeBuild=*/true);
  store->setDebugModeEnabled(true);
  store->setVerboseLoggingEnabled(true);
  EXPECT_FALSE(store->isDebugModeEnabled());
  EXPECT_FALSE(store->isVerboseLoggingEnabled());
  // A store build ignores both setters and stays at level 6.
  EXPECT_EQ(store->logLevel(), 6);
}

TEST_F(MonitorTest, SGTMDebugModeIsNeitherCheckedNorPersisted) {
  ZIVTestMonitor monitor(clock_, {}, /*storeBuild=*/true);
  ZIVLogCapture log(monitor.get());
  // Unlike setDebugModeEnabled, this works in a store build, which does not allow debug mode.
  monitor->setSGTMDebugModeEnabled(true);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  // The announcement 24006 is logged at level 7 after the console is already at debug, so it is
  // printed.
  ExpectLogged(log, 7, 24006, "SGTM debug mode is on");
  ASSERT_EQ(monitor.linesWithCode(24006).size(), 1u) << "the console is at debug now";
  EXPECT_FALSE(monitor.appDefaults().objectForKey(ZIVPersistedConfigDebugModeKey).has_value());

  monitor->setSGTMDebugModeEnabled(false);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  ExpectLogged(log, 7, 24007, "SGTM debug mode is off");
  EXPECT_TRUE(monitor.linesWithCode(24007).empty()) << "the console is back at notice";
}

TEST_F(MonitorTest, ClearMonitoringDataRemovesFlagAndHealthEverywhere) {
  ZIVTestMonitor monitor(clock_);
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(ZIVLogLevel::kMonitoredError, 10, "x");
  monitor->clearMonitoringData();
  ZIVUserDefaults suite("test.monitor");
  EXPECT_FALSE(monitor.appDefaults().objectForKey(ZIVPersistedConfigDebugModeKey).has_value());
  EXPECT_FALSE(suite.objectForKey(ZIVUserDefaultsHealthMonitorKey).has_value());
  clock_->advance(100);
  // Without a record, and with a last-sampling time of 0, the dispatch yields nothing even after
  // the record would have aged.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), std::nullopt);
}

TEST_F(MonitorTest, LoggingFromManyThreadsLosesNoLine) {
  ZIVTestMonitor monitor(clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < 50; ++i) monitor->logWithLevel(ZIVLogLevel::kError, 1000 + t, "line");
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads each log 50 lines, so 200 lines are expected.
  EXPECT_EQ(monitor.lines().size(), 200u);
}

}  // namespace
