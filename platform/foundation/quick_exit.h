// QuickExit: ends the process at once, without exit handlers or the destruction of static
// objects, for a process whose worker threads may still be running when it ends (destroying a
// shared table under them would crash the exit).
//
// std::_Exit alone also skips the checks that a sanitizer build runs at a normal exit, so such a
// process could never fail on what they find. In a sanitizer build QuickExit runs them first:
//   - AddressSanitizer (LeakSanitizer): the leak check. A leak is reported and the process ends
//     at once with the sanitizer's exit code (1 unless ASAN_OPTIONS sets exitcode).
//   - ThreadSanitizer: when the process made a report (a race, a lock-order inversion, ...), the
//     status becomes 66, the status the sanitizer itself gives a process that made one, unless
//     `status` already says the process failed. Reports are counted as the sanitizer finishes
//     each one, so its `print_summary` option must stay on (the default); the summary line of
//     each report then goes to standard error, also when `log_path` sends the reports to files.
// UndefinedBehaviorSanitizer needs nothing here: the build makes its first report end the
// process.
//
// Thread safety: call from any thread, once; it does not return.
#pragma once

namespace fnd {

// The status a process ends with when ThreadSanitizer reported and the process itself did not fail.
inline constexpr int kThreadSanitizerReportStatus = 66;

// Flushes nothing itself: the caller writes what it must (fnd::RunFlushes, std::fflush) first.
[[noreturn]] void QuickExit(int status);

// Whether ThreadSanitizer has made a report in this process (false in other builds).
bool ThreadSanitizerReported();

}  // namespace fnd
