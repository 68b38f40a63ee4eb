/*
 * Supplies device facts from injected source functions, each unset one filled with the process's
 * own by WithDefaults. The device model is read once under a once-flag and cached, and it logs
 * 14000 with the errno text when it comes back empty. The OS version, language and time-zone
 * offset are read afresh on each call.
 */
#include "analytics/engine/identity/environment_info.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "analytics/engine/core/measurement.h"
#include "analytics/foundation/aeu.h"
#include "analytics/foundation/monitor.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/text.h"

namespace {

// Returns the sources with every empty member set, so sources_ can be called without null checks.
ZIVEnvironmentInfoSources WithDefaults(ZIVEnvironmentInfoSources sources) {
  if (!sources.deviceModel) sources.deviceModel = &APMAEU::deviceModel;
  if (!sources.systemVersion) sources.systemVersion = &APMAEU::systemVersion;
  if (!sources.preferredLanguages)
    sources.preferredLanguages = [] { return fnd::PreferredLanguages(); };
  if (!sources.timeZone) sources.timeZone = [] { return fnd::TimeZone::Local(); };
  if (!sources.clock) sources.clock = dispatch::Clock::current();
  if (!sources.monitor) sources.monitor = ZIVMeasurement::monitor();
  return sources;
}

}  // namespace

ZIVEnvironmentInfo& ZIVEnvironmentInfo::sharedInstance() {
  // Heap-allocated on first use and never deleted, so it is never destroyed.
  static ZIVEnvironmentInfo* instance = new ZIVEnvironmentInfo();
  return *instance;
}

ZIVEnvironmentInfo::ZIVEnvironmentInfo(Sources sources)
    : sources_(WithDefaults(std::move(sources))) {}

std::string ZIVEnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    // Cleared so that an errno left by earlier code is not reported as the source's failure.
    errno = 0;
    deviceModel_ = sources_.deviceModel();
    if (deviceModel_.empty()) {
      const int err = errno;
      sources_.monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 14000,
                                     "Failed to get device model",
                                     fnd::Value(std::string(std::strerror(err))));
    }
  });
  return deviceModel_;
}

std::string ZIVEnvironmentInfo::deviceOSVersion() { return sources_.systemVersion(); }

std::optional<std::string> ZIVEnvironmentInfo::userDefaultLanguage() {
  std::vector<std::string> languages = sources_.preferredLanguages();
  if (languages.empty()) {
    sources_.monitor->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 14001,
                                   "Failed to get preferred language");
    return std::nullopt;
  }
  return fnd::ToLower(languages.front());
}

int32_t ZIVEnvironmentInfo::timeZoneOffsetMinutes() {
  const int32_t seconds = sources_.timeZone().secondsFromGMT(sources_.clock->wallTime());
  // Example: -12600 seconds gives -210 minutes, and -90 seconds would give -1, not -2.
  return seconds / 60;  // Integer division truncates towards zero.
}
