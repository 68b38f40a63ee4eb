/*
 * Formats and writes console lines. logBasic() and logMessage() filter by the atomic level
 * (logBasic() may force), build a ZIVConsoleLine and hand it to write(), which under the mutex
 * sends it to the installed sink or prints LineText() to standard error. ZIVScopedConsoleCapture
 * installs a sink that appends to its own locked vector and removes it in its destructor. The
 * store helpers write warning and error lines to the shared console under the store category.
 */
#include "analytics/foundation/log_sinks/console_log.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/foundation/text.h"

const std::shared_ptr<ZIVConsoleLog>& ZIVConsoleLog::shared() {
  // The shared_ptr is heap-allocated and never freed, so the console outlives static destruction
  // and lines written while the process exits still find it.
  static const std::shared_ptr<ZIVConsoleLog>& console =
      *new std::shared_ptr<ZIVConsoleLog>(std::make_shared<ZIVConsoleLog>());
  return console;
}

ZIVConsoleLog::ZIVConsoleLog() : level_(kZIVConsoleLevelNotice) {}

std::string ZIVConsoleLog::MessageCodeString(int64_t messageCode) {
  char buffer[32];
  // The width of 6 counts the sign of a negative code: -5 gives I-ACS-00005.
  std::snprintf(buffer, sizeof(buffer), "I-ACS%06" PRId64, messageCode);
  return buffer;
}

void ZIVConsoleLog::logBasic(int level, const std::string& subsystem, const std::string& category,
                             bool force, const std::string& code, const std::string& format) {
  if (!force && !isLoggableLevel(level)) return;
  // The format has no arguments, so the only directive it can hold is "%%".
  std::string message;
  message.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    message += format[i];
    // Skipping the second '%' of a pair turns '100%%' into '100%', while a lone '%' with no
    // partner, or at the end, is kept as is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  write(ZIVConsoleLine{level, subsystem, category, code, std::move(message)});
}

void ZIVConsoleLog::logMessage(int level, const std::string& category, int64_t messageCode,
                               const std::string& message) {
  if (!isLoggableLevel(level)) return;
  write(ZIVConsoleLine{level, kZIVLogSubsystem, category, MessageCodeString(messageCode), message});
}

void ZIVConsoleLog::setSink(Sink sink) {
  dispatch::MutexLock lock(mu_);
  sink_ = std::move(sink);
}

namespace {

const char* LevelName(int level) {
  switch (level) {
    case kZIVConsoleLevelError:
      return "Error";
    case kZIVConsoleLevelWarning:
      return "Warning";
    case kZIVConsoleLevelNotice:
      return "Notice";
    case kZIVConsoleLevelInfo:
      return "Info";
    case kZIVConsoleLevelDebug:
      return "Debug";
    // Levels outside 3 to 7 show as Default.
    default:
      return "Default";
  }
}

}  // namespace

std::string ZIVConsoleLog::LineText(const ZIVConsoleLine& line) {
  // Every field may hold outside text (a served program's message, the app's event and parameter
  // names, a tag or subsystem the caller chose): written with its control characters escaped, one
  // message is one line that cannot move the terminal's cursor or send it a command. A line
  // break the engine means, inside a message, shows as "\n".
  return std::string("<") + LevelName(line.level) + "> [" +
         fnd::EscapeControlCharacters(line.subsystem) + ":" +
         fnd::EscapeControlCharacters(line.category) + "][" +
         fnd::EscapeControlCharacters(line.code) + "] " +
         fnd::EscapeControlCharacters(line.message);
}

void ZIVConsoleLog::write(ZIVConsoleLine line) {
  // The sink is called with mu_ held, so lines reach it one at a time, and setSink() waits until a
  // line being written is done.
  dispatch::MutexLock lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  // The line is passed as an argument to a fixed "%s\n" format, so any '%' in it is printed
  // literally.
  std::fprintf(stderr, "%s\n", LineText(line).c_str());
}

void ZIVStoreLogWarning(int64_t messageCode, const std::string& message) {
  // This goes through logMessage(), so the console level still filters; at the default notice
  // level, warnings and errors are written.
  ZIVConsoleLog::shared()->logMessage(kZIVConsoleLevelWarning, kZIVStoreConsoleCategory,
                                      messageCode, message);
}

void ZIVStoreLogError(int64_t messageCode, const std::string& message) {
  ZIVConsoleLog::shared()->logMessage(kZIVConsoleLevelError, kZIVStoreConsoleCategory, messageCode,
                                      message);
}

ZIVScopedConsoleCapture::ZIVScopedConsoleCapture(std::shared_ptr<ZIVConsoleLog> console)
    : console_(std::move(console)) {
  // The sink captures this, so the destructor must remove it before the capture's vector is
  // destroyed.
  console_->setSink([this](const ZIVConsoleLine& line) {
    dispatch::MutexLock lock(mu_);
    lines_.push_back(line);
  });
}

ZIVScopedConsoleCapture::~ZIVScopedConsoleCapture() { console_->setSink(nullptr); }

std::vector<ZIVConsoleLine> ZIVScopedConsoleCapture::lines() const {
  dispatch::MutexLock lock(mu_);
  return lines_;
}

std::vector<ZIVConsoleLine> ZIVScopedConsoleCapture::linesWithCode(int64_t messageCode) const {
  // Matching is on the code text, so the code string is built once before taking the lock.
  const std::string code = ZIVConsoleLog::MessageCodeString(messageCode);
  std::vector<ZIVConsoleLine> out;
  dispatch::MutexLock lock(mu_);
  for (const auto& line : lines_) {
    if (line.code == code) out.push_back(line);
  }
  return out;
}

void ZIVScopedConsoleCapture::clear() {
  dispatch::MutexLock lock(mu_);
  lines_.clear();
}
