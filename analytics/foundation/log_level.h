// The analytics monitor's log levels (ZIVMonitor::logWithLevel).
#pragma once

#include <cstdint>

// The monitor's levels. Each has a console level; "monitored" entries count towards the health
// record; "silent" ones are never written to the console. A level above kVerbose is silent and
// monitored, without a name.
enum class ZIVLogLevel : int64_t {
  kError = 0,
  kMonitoredError = 1,
  kSilentMonitoredError = 2,
  kWarning = 3,
  kMonitoredWarning = 4,
  kSilentMonitoredWarning = 5,
  kNotice = 6,
  kDebug = 7,
  kVerbose = 8,
};
