/*
 * Implements the engine's log sink: creation fills in the environment and queues the start-up work
 * (move the health record into the monitor's suite, load it, apply launch arguments and persisted
 * flags) as the first block on a new serial queue. logWithLevel() tests levels and builds the
 * console line and the health key and context on the caller's thread, then queues the console
 * write and the sample update. The sample is stored in the suite on every update, but the suite's
 * file is written at most once per interval through a single delayed block. Dispatch, clear and
 * flush run synchronously on the same queue, so each sees every update queued before it.
 */
#include "analytics/foundation/monitor.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

#include "analytics/foundation/aeu.h"
#include "analytics/foundation/errors.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/process_info.h"

namespace {

// The tag passed with every console line until setLogTag() replaces it.
constexpr const char* kDefaultLogTag = "<DuvUdiredururo>";
constexpr const char* kQueueLabel = "ZIVMonitorQueue";

// Launch arguments.
constexpr const char* kDebugOffArguments[] = {"-noZIVAnalyticsDebugEnabled",
                                              "-noDEVAzodavevuDebugEnabled", "-DEVDebugDisabled"};
// These count only when no argument of the matching "off" list is present, because
// processLaunchArgumentsOnQueue() tests the "off" list first.
constexpr const char* kDebugOnArguments[] = {"-ZIVAnalyticsDebugEnabled",
                                             "-DEVAzodavevuDebugEnabled", "-DEVDebugEnabled"};
constexpr const char* kVerboseOffArguments[] = {"-ZIVAnalyticsVerboseLoggingDisabled",
                                                "-DEVAzodavevuVerboseLoggingDisabled"};
constexpr const char* kVerboseOnArguments[] = {"-ZIVAnalyticsVerboseLoggingEnabled",
                                               "-DEVAzodavevuVerboseLoggingEnabled"};

// Exact, whole-argument matches only: "-DEVDebugEnabledX" matches nothing.
template <size_t N>
bool HasAny(const std::vector<std::string>& arguments, const char* const (&wanted)[N]) {
  for (const char* w : wanted) {
    if (std::find(arguments.begin(), arguments.end(), w) != arguments.end()) return true;
  }
  return false;
}

// Bounds of the level table: the name table below has exactly nine entries, indexed 0 to 8.
bool IsKnownLevel(int64_t level) { return level >= 0 && level <= 8; }

// std::to_chars writes the shortest text that reads back to the same double, so 0.1 gives "0.1"
// and not "0.100000"; 64 bytes hold any double.
std::string FormatDouble(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// How the platform describes an object in a log line.
std::string DescribeContext(const fnd::Value& context) {
  switch (context.kind()) {
    case fnd::Value::Kind::kNull:
      return "(nil)";
    case fnd::Value::Kind::kString:
      return context.asString();
    case fnd::Value::Kind::kBool:
      return context.asBool() ? "1" : "0";
    case fnd::Value::Kind::kInt:
      return std::to_string(context.asInt());
    case fnd::Value::Kind::kDouble:
      return FormatDouble(context.asDouble());
    // An exception is described by its engine symbol when one is found ("-[ZIVFoo bar]: reason").
    // Any other record uses its own description, or "<TypeName 0x…>" with its address when that
    // description is empty.
    case fnd::Value::Kind::kRecord: {
      const auto& record = *context.record();
      if (const ZIVExceptionRecord* exception = ZIVExceptionFromContext(context)) {
        const std::string symbol = ZIVMonitor::lastZIVSymbolFromException(*exception);
        if (symbol.empty()) return exception->description();
        return symbol + ": " + exception->description();
      }
      std::string description = record->description();
      if (!description.empty()) return description;
      char buffer[32];
      std::snprintf(buffer, sizeof(buffer), "%p", static_cast<const void*>(record.get()));
      return "<" + record->typeName() + " " + buffer + ">";
    }
    default:
      return context.description();
  }
}

// "%lld" of a number up to 99 in absolute value, else its decade range.
std::string EncodeInteger(int64_t value) {
  // Negating through -(value + 1) + 1 keeps INT64_MIN in range: -(INT64_MIN + 1) is INT64_MAX, and
  // adding 1 in unsigned arithmetic gives 2^63.
  const uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  if (magnitude <= 99) return std::to_string(value);
  // The loop stops at the largest power of ten not above magnitude: 12345 walks 1, 10, 100, 1000,
  // 10000 and gives "10000...99999". For -150 it stops at 100 and gives "-999...-100".
  uint64_t decade = 1;
  while (decade <= magnitude / 10) decade *= 10;
  const uint64_t top = decade * 10 - 1;  // At most 10^19 - 1, which fits.
  char buffer[64];
  if (value < 0) {
    std::snprintf(buffer, sizeof(buffer), "-%" PRIu64 "...-%" PRIu64, top, decade);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%" PRIu64 "...%" PRIu64, decade, top);
  }
  return buffer;
}

std::string EncodeDouble(double value) {
  if (!std::isfinite(value)) return "?";
  const double magnitude = std::fabs(value);
  if (magnitude <= 99) return std::to_string(static_cast<int64_t>(value));
  // Magnitudes from 9.2e18 up are not cast, since they can exceed int64_t. Their decade comes from
  // log10 instead: 1.5e20 gives "1e20...1e21" and -1.5e20 gives "-1e21...-1e20".
  if (magnitude >= 9.2e18) {
    const int exponent = static_cast<int>(std::floor(std::log10(magnitude)));
    char buffer[64];
    if (value < 0) {
      std::snprintf(buffer, sizeof(buffer), "-1e%d...-1e%d", exponent + 1, exponent);
    } else {
      std::snprintf(buffer, sizeof(buffer), "1e%d...1e%d", exponent, exponent + 1);
    }
    return buffer;
  }
  // In range of a 64-bit integer: the integer decade of the truncated value is the same.
  return EncodeInteger(static_cast<int64_t>(value));
}

// operator>> skips any run of spaces or tabs, so column padding in a stack line gives no empty
// tokens; an empty line gives an empty vector.
std::vector<std::string> SplitWhitespace(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream in(line);
  std::string token;
  while (in >> token) tokens.push_back(token);
  return tokens;
}

// A case-insensitive search for the three letters anywhere in the symbol. The bound i + 3 <= size
// also returns false for strings shorter than three, with no unsigned underflow.
bool ContainsZIV(const std::string& symbol) {
  for (size_t i = 0; i + 3 <= symbol.size(); ++i) {
    if ((symbol[i] == 'Z' || symbol[i] == 'z') && (symbol[i + 1] == 'I' || symbol[i + 1] == 'i') &&
        (symbol[i + 2] == 'V' || symbol[i + 2] == 'v')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The function-local static is set up once even when several threads call at the same time, and
// the heap shared_ptr it refers to is never freed, so no static destructor ever releases the
// monitor.
const std::shared_ptr<ZIVMonitor>& ZIVMonitor::sharedMonitor() {
  // Never destroyed: classes log through it while the process exits.
  static const std::shared_ptr<ZIVMonitor>& monitor =
      *new std::shared_ptr<ZIVMonitor>(create(kZIVLibraryVersion));
  return monitor;
}

// An empty environment: each member takes the process's own value in Complete().
std::shared_ptr<ZIVMonitor> ZIVMonitor::create(int64_t libraryVersion) {
  return create(6, std::make_shared<APMASLLogger>(), libraryVersion);
}

// The constructor is private, so the shared_ptr is built here; weak_from_this() in the logging
// paths needs the monitor to be owned by one.
std::shared_ptr<ZIVMonitor> ZIVMonitor::create(int64_t logLevel,
                                               std::shared_ptr<APMASLLogger> logger,
                                               int64_t libraryVersion, Environment environment) {
  std::shared_ptr<ZIVMonitor> monitor(
      new ZIVMonitor(logLevel, std::move(logger), libraryVersion, std::move(environment)));
  std::weak_ptr<ZIVMonitor> weak = monitor;
  // This is the first block on the new serial queue, so every log block queued after create()
  // returns runs after migration and the loading of the health record. A sample is therefore never
  // inserted into a record that has not been loaded yet.
  monitor->queue_->async([weak] {
    if (auto self = weak.lock()) self->startOnQueue();
  });
  // Lines still queued for the console when the process ends are written before it does.
  fnd::FlushAtExit(monitor, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
  return monitor;
}

namespace {

// randomBelow is passed through even when empty; ZIVMonitoringSampledData then picks its own
// default.
ZIVMonitor::Environment Complete(ZIVMonitor::Environment e) {
  if (!e.clock) e.clock = dispatch::Clock::current();
  if (!e.launchArguments) {
    e.launchArguments = [] { return fnd::ProcessInfo::processInfo().arguments(); };
  }
  if (!e.isStoreBuild) e.isStoreBuild = [] { return APMAEU::isFAS(); };
  if (!e.hasVendorConfiguration) e.hasVendorConfiguration = [] { return false; };
  if (!e.applicationDefaults) e.applicationDefaults = &ZIVUserDefaults::sharedUserDefaults();
  if (e.monitorSuiteName.empty()) e.monitorSuiteName = kZIVMonitorSuiteName;
  return e;
}

}  // namespace

// Members are initialised in declaration order, and environment_ comes before
// applicationDefaults_, monitorDefaults_, queue_ and sampledData_. Each of these reads the
// completed environment, so moving environment_ below them would read empty members. A null logger
// is replaced by a new one.
ZIVMonitor::ZIVMonitor(int64_t logLevel, std::shared_ptr<APMASLLogger> logger,
                       int64_t libraryVersion, Environment environment)
    : libraryVersion_(libraryVersion),
      logger_(logger ? std::move(logger) : std::make_shared<APMASLLogger>()),
      environment_(Complete(std::move(environment))),
      applicationDefaults_(*environment_.applicationDefaults),
      monitorDefaults_(std::make_unique<ZIVUserDefaults>(environment_.monitorSuiteName)),
      queue_(dispatch::Queue::create(kQueueLabel, dispatch::Qos::kUtility, environment_.clock)),
      logLevel_(logLevel),
      logTag_(kDefaultLogTag),
      sampledData_(environment_.randomBelow),
      lastSampleWrite_(-std::numeric_limits<double>::infinity()) {
  // Decided before the monitor is handed out, so that a switch made right after creation already
  // knows whether debug mode is allowed.
  debugModeAllowed_.store(!environment_.isStoreBuild());
}

ZIVMonitor::~ZIVMonitor() = default;

// Migration runs before the load, so a record still held in the application's preferences is
// copied into the suite before it is read.
void ZIVMonitor::startOnQueue() {
  migrateOnQueue();
  sampledData_.loadFromUserDefaults(*monitorDefaults_, ZIVUserDefaultsHealthMonitorKey);
  if (debugModeAllowed_.load()) processLaunchArgumentsOnQueue();
}

// Each step writes its state and synchronises before the next one. A process that ends after the
// copy starts at "Copied" next time and only retries the removal. "Complete" and any unknown state
// do nothing.
void ZIVMonitor::migrateOnQueue() {
  int64_t state = monitorDefaults_->integerForKey(ZIVUserDefaultsMonitorMigrationStateKey);
  if (state == ZIVMonitorMigrationStateNone) {
    std::optional<fnd::Array> old =
        applicationDefaults_.arrayForKey(ZIVUserDefaultsHealthMonitorKey);
    // The old record is copied only when the suite has none, so a record already in the suite is
    // never overwritten.
    if (old && !monitorDefaults_->objectForKey(ZIVUserDefaultsHealthMonitorKey)) {
      monitorDefaults_->setObject(fnd::Value(*old), ZIVUserDefaultsHealthMonitorKey);
    }
    monitorDefaults_->setInteger(ZIVMonitorMigrationStateCopied,
                                 ZIVUserDefaultsMonitorMigrationStateKey);
    monitorDefaults_->synchronize();
    state = ZIVMonitorMigrationStateCopied;
  }
  if (state == ZIVMonitorMigrationStateCopied) {
    applicationDefaults_.removeObjectForKey(ZIVUserDefaultsHealthMonitorKey);
    applicationDefaults_.synchronize();
    monitorDefaults_->setInteger(ZIVMonitorMigrationStateComplete,
                                 ZIVUserDefaultsMonitorMigrationStateKey);
    monitorDefaults_->synchronize();
  }
}

// firConfigurationControlsLogger_ is set before the switches below run, because setConsoleLevel()
// reads it. When it is true, those switches change logLevel_ and the persisted flags but not the
// console logger.
void ZIVMonitor::processLaunchArgumentsOnQueue() {
  const std::vector<std::string> arguments = environment_.launchArguments();
  static constexpr const char* kVendorDebugArguments[] = {"-DEVDebugDisabled", "-DEVDebugEnabled"};
  firConfigurationControlsLogger_.store(HasAny(arguments, kVendorDebugArguments) &&
                                        environment_.hasVendorConfiguration());

  // An "off" argument wins over both the persisted flag and an "on" argument, and also removes the
  // persisted flag. With none of the three, nothing is called and the level given at creation
  // stays.
  if (HasAny(arguments, kDebugOffArguments)) {
    setDebugModeEnabled(false);
  } else if (applicationDefaults_.boolForKey(ZIVPersistedConfigDebugModeKey) ||
             HasAny(arguments, kDebugOnArguments)) {
    setDebugModeEnabled(true);
  }

  // This runs after the debug block, so the "off" branch of setVerboseLoggingEnabled() sees the
  // debug state just set and picks 7 or 6.
  if (HasAny(arguments, kVerboseOffArguments)) {
    setVerboseLoggingEnabled(false);
  } else if (applicationDefaults_.boolForKey(ZIVPersistedConfigVerboseLoggingKey) ||
             HasAny(arguments, kVerboseOnArguments)) {
    setVerboseLoggingEnabled(true);
  }
}

void ZIVMonitor::setConsoleLevel(int level) {
  if (!firConfigurationControlsLogger_.load()) logger_->console().setLevel(level);
}

// The persisted flag is set or removed in the application's preferences but not synchronised here.
void ZIVMonitor::setDebugModeEnabled(bool enabled) {
  if (enabled && debugModeAllowed_.load()) {
    logLevel_.store(7);
    setConsoleLevel(kZIVConsoleLevelDebug);
    applicationDefaults_.setBool(true, ZIVPersistedConfigDebugModeKey);
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    setConsoleLevel(kZIVConsoleLevelNotice);
    applicationDefaults_.removeObjectForKey(ZIVPersistedConfigDebugModeKey);
    debugModeEnabled_.store(false);
  }
}

void ZIVMonitor::setSGTMDebugModeEnabled(bool enabled) {
  if (enabled) {
    logLevel_.store(7);
    setConsoleLevel(kZIVConsoleLevelDebug);
    logWithLevel(ZIVLogLevel::kDebug, 24006, "SGTM debug mode is on");
  } else {
    logLevel_.store(6);
    setConsoleLevel(kZIVConsoleLevelNotice);
    logWithLevel(ZIVLogLevel::kDebug, 24007, "SGTM debug mode is off");
  }
  debugModeEnabled_.store(enabled);
}

// When debug mode is on, turning verbose off gives level 7 and console debug (7); otherwise it
// gives level 6 and console notice (5), as the level table maps them.
void ZIVMonitor::setVerboseLoggingEnabled(bool enabled) {
  if (enabled && debugModeAllowed_.load()) {
    logLevel_.store(8);
    setConsoleLevel(kZIVConsoleLevelDebug);
    applicationDefaults_.setBool(true, ZIVPersistedConfigVerboseLoggingKey);
    verboseLoggingEnabled_.store(true);
  } else {
    const int64_t level = debugModeEnabled_.load() ? 7 : 6;
    logLevel_.store(level);
    setConsoleLevel(APMASLLogger::RVLLoggerLevelFromLogLevel(level));
    applicationDefaults_.removeObjectForKey(ZIVPersistedConfigVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

std::string ZIVMonitor::logTag() const {
  dispatch::MutexLock lock(mu_);
  return logTag_;
}

void ZIVMonitor::setLogTag(std::string tag) {
  dispatch::MutexLock lock(mu_);
  logTag_ = std::move(tag);
}

// The listener is held through a shared_ptr, so logWithLevel() can copy it under the lock and call
// it outside the lock. A listener replaced during that call stays alive until the call returns,
// and a listener may log or replace itself without deadlock.
void ZIVMonitor::setLogListener(std::function<void(const ZIVLogEntry&)> listener) {
  dispatch::MutexLock lock(mu_);
  listener_ = listener
                  ? std::make_shared<std::function<void(const ZIVLogEntry&)>>(std::move(listener))
                  : nullptr;
}

// An empty array means no ": " suffix in the printed line and an empty health context.
void ZIVMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message) {
  logWithLevel(level, messageCode, message, fnd::Array());
}

void ZIVMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                              const fnd::Value& context) {
  logWithLevel(level, messageCode, message, fnd::Array{context});
}

void ZIVMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                              const fnd::Value& context1, const fnd::Value& context2) {
  logWithLevel(level, messageCode, message, fnd::Array{context1, context2});
}

void ZIVMonitor::logWithLevel(ZIVLogLevel level, int64_t messageCode, const std::string& message,
                              const fnd::Value& context1, const fnd::Value& context2,
                              const fnd::Value& context3) {
  logWithLevel(level, messageCode, message, fnd::Array{context1, context2, context3});
}

void ZIVMonitor::logWithLevel(ZIVLogLevel logLevel, int64_t messageCode, const std::string& message,
                              const fnd::Array& contexts) {
  const auto level = static_cast<int64_t>(logLevel);
  std::shared_ptr<std::function<void(const ZIVLogEntry&)>> listener;
  std::string tag;
  {
    dispatch::MutexLock lock(mu_);
    listener = listener_;
    tag = logTag_;
  }
  // The listener sees every call, including those the tests below drop.
  if (listener) (*listener)(ZIVLogEntry{level, messageCode, message, contexts});

  // Level 5 is never printed, because it is silent, but it is still counted. Level 4 is printed
  // when the console lets warnings through and is counted as well.
  const bool loggable =
      logger_->console().isLoggableLevel(APMASLLogger::RVLLoggerLevelFromLogLevel(level)) &&
      !isSilentLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // This also drops every unknown level above 8 when verbose logging is off: level 9 is
  // monitorable but is neither printed nor counted. Unknown negative levels pass this test.
  if (!(level < 8 || verboseLoggingEnabled_.load())) return;

  std::weak_ptr<ZIVMonitor> weak = weak_from_this();
  if (loggable) {
    // The line is built here, from the contexts as they are at the call, so objects changed later
    // do not alter it.
    std::string line = stringWithLogMessage(message, level, contexts, encodeContexts_.load());
    queue_->async([weak, line = std::move(line), tag = std::move(tag), messageCode, level] {
      if (auto self = weak.lock()) self->logger_->logMessage(line, tag, messageCode, level);
    });
  }
  if (monitorable) {
    // For example, an integer 150 and a string give "100...999,-", and the monitor context string
    // follows after one more comma when it is non-empty.
    std::string context = encodedStringWithContextArray(contexts, false);
    const std::string monitorContext = ZIVMonitorContextString(contexts);
    if (!monitorContext.empty()) context += "," + monitorContext;
    // For example, level 4, version 120500 and message "Bad" give the key "1W_120500:Bad".
    std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
    // The event's time is taken now, not when the queue gets to it.
    const double now = environment_.clock->wallTime();
    queue_->async([weak, key = std::move(key), context = std::move(context), now] {
      auto self = weak.lock();
      if (!self) return;
      self->sampledData_.insertOrUpdate(key, context, now);
      self->persistSampleOnQueue();
    });
  }
}

// The suite gets the entry on every update; only the file write is throttled. The first call
// always writes, because lastSampleWrite_ starts at minus infinity. After a write at uptime 10.0,
// an update at 10.3 schedules one write 0.7 s later, and updates until then add nothing.
void ZIVMonitor::persistSampleOnQueue() {
  sampledData_.storeInUserDefaults(*monitorDefaults_, ZIVUserDefaultsHealthMonitorKey);
  const double now = environment_.clock->uptime();
  const double due = lastSampleWrite_ + kZIVMonitorHealthWriteInterval;
  if (now >= due) {
    writeSampleOnQueue();
    return;
  }
  // At most one delayed write is outstanding at a time.
  if (sampleWritePending_) return;
  sampleWritePending_ = true;
  std::weak_ptr<ZIVMonitor> weak = weak_from_this();
  queue_->after(due - now, [weak] {
    if (auto self = weak.lock()) self->writePendingSampleOnQueue();
  });
}

// Clearing the flag makes a delayed block that fires after an earlier immediate write do nothing.
// Timing uses uptime rather than wall time, so a change of the wall clock does not stretch or skip
// the interval.
void ZIVMonitor::writeSampleOnQueue() {
  monitorDefaults_->synchronize();
  sampleWritePending_ = false;
  lastSampleWrite_ = environment_.clock->uptime();
}

void ZIVMonitor::writePendingSampleOnQueue() {
  if (sampleWritePending_) writeSampleOnQueue();
}

// This blocks the caller until the queue has run every update queued before it. now is read on the
// queue as wall time, the clock of the record's timestamps.
std::optional<std::string> ZIVMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
  std::optional<std::string> result;
  queue_->sync([&] {
    result = sampledData_.dataForDispatch(samplePeriod, lastSampledTimestamp,
                                          environment_.clock->wallTime());
    if (result) {
      // A dispatch is rare and drops the entry: written at once.
      sampledData_.storeInUserDefaults(*monitorDefaults_, ZIVUserDefaultsHealthMonitorKey);
      writeSampleOnQueue();
    }
  });
  return result;
}

// The record is removed from both the application's preferences and the suite. The in-memory
// sample is then reloaded from the now-empty key, which leaves it with no entry.
void ZIVMonitor::clearMonitoringData() {
  queue_->sync([&] {
    applicationDefaults_.removeObjectForKey(ZIVPersistedConfigDebugModeKey);
    applicationDefaults_.removeObjectForKey(ZIVUserDefaultsHealthMonitorKey);
    monitorDefaults_->removeObjectForKey(ZIVUserDefaultsHealthMonitorKey);
    sampledData_.loadFromUserDefaults(*monitorDefaults_, ZIVUserDefaultsHealthMonitorKey);
    // Written at once: a wipe-out is done only when nothing it cleared can come back.
    applicationDefaults_.synchronize();
    monitorDefaults_->synchronize();
  });
}

// On the serial queue, this block runs only after every console write and update queued before it.
void ZIVMonitor::flush() {
  queue_->sync([this] { writePendingSampleOnQueue(); });
}

// Levels 0 to 2 are errors and 3 to 5 warnings; 8 has an empty name, the same as an unknown level.
std::string ZIVMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  static constexpr const char* kNames[] = {"ERROR",   "ERROR",  "ERROR", "WARNING", "WARNING",
                                           "WARNING", "NOTICE", "DEBUG", ""};
  return IsKnownLevel(level) ? kNames[level] : "";
}

bool ZIVMonitor::isSilentLevel(int64_t level) {
  return !IsKnownLevel(level) || level == 2 || level == 5;
}

bool ZIVMonitor::isMonitorableLevel(int64_t level) {
  return !IsKnownLevel(level) || level == 1 || level == 2 || level == 4 || level == 5;
}

// A string's text never enters the health record; only "-" marks its place.
std::string ZIVMonitor::encodedStringWithContextObject(const fnd::Value& context) {
  switch (context.kind()) {
    case fnd::Value::Kind::kNull:
      return "";
    case fnd::Value::Kind::kString:
      return "-";
    case fnd::Value::Kind::kBool:
      return context.asBool() ? "1" : "0";
    case fnd::Value::Kind::kInt:
      return EncodeInteger(context.asInt());
    case fnd::Value::Kind::kDouble:
      return EncodeDouble(context.asDouble());
    case fnd::Value::Kind::kRecord:
      if (const ZIVExceptionRecord* exception = ZIVExceptionFromContext(context)) {
        std::string symbol = lastZIVSymbolFromException(*exception);
        return symbol.empty() ? "-" : symbol;
      }
      if (const ZIVErrorRecord* error = ZIVErrorFromContext(context)) {
        return error->error().domain().empty() ? "-" : error->error().domain();
      }
      return "?";
    default:
      return "?";
  }
}

std::string ZIVMonitor::encodedStringWithContextArray(const fnd::Array& contexts,
                                                      bool insertSpaces) {
  std::string out;
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) out += insertSpaces ? ", " : ",";
    out += encodedStringWithContextObject(contexts[i]);
  }
  return out;
}

// No contexts and no encoding, with the current tag read under the lock, then formatted by the
// logger exactly as a queued line would be.
std::string ZIVMonitor::consoleLineWithLevel(ZIVLogLevel level, int64_t messageCode,
                                             const std::string& message) const {
  const auto value = static_cast<int64_t>(level);
  return logger_->lineText(stringWithLogMessage(message, value, fnd::Array(), false), logTag(),
                           messageCode, value);
}

// level is ignored. Message "Failed" with a null and an integer 5 gives "Failed: (nil), 5" when
// described and "Failed: , 5" when encoded.
std::string ZIVMonitor::stringWithLogMessage(const std::string& message, int64_t /*level*/,
                                             const fnd::Array& contexts, bool encodeContexts) {
  std::string line = message.empty() ? "(Message was empty)" : message;
  if (contexts.empty()) return line;
  line += ": ";
  if (encodeContexts) return line + encodedStringWithContextArray(contexts, true);
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) line += ", ";
    line += DescribeContext(contexts[i]);
  }
  return line;
}

// The first two frames are skipped, and fewer than three frames give the name. In a stack line the
// symbol starts at token 3. For "4 App 0x… ZIVThing + 12", token 4 is "+" and the result is
// "ZIVThing". For "3 App 0x… -[ZIVFoo bar] + 52" it is "-[ZIVFoo bar]". A symbol with more than
// two words keeps only its first two.
std::string ZIVMonitor::lastZIVSymbolFromException(const ZIVExceptionRecord& exception) {
  const std::vector<std::string>& stack = exception.callStackSymbols();
  if (stack.size() < 3) return exception.name();
  for (size_t i = 2; i < stack.size(); ++i) {
    std::vector<std::string> tokens = SplitWhitespace(stack[i]);
    if (tokens.size() <= 4) continue;
    std::string symbol = tokens[4] == "+" ? tokens[3] : tokens[3] + " " + tokens[4];
    if (ContainsZIV(symbol)) return symbol;
  }
  return exception.name();
}

// Negative and unknown levels get '?', so level 9 gives "1?_120500:…".
std::string ZIVMonitor::monitoringDataKeyWithMessage(const std::string& message, int64_t level,
                                                     int64_t libraryVersion) {
  char letter = '?';
  if (level >= 0 && level <= 2) {
    letter = 'E';
  } else if (level >= 3 && level <= 5) {
    letter = 'W';
  }
  return std::string("1") + letter + "_" + std::to_string(libraryVersion) + ":" + message;
}
