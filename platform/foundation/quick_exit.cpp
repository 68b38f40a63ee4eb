#include "platform/foundation/quick_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELLMARK_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define QUELLMARK_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUELLMARK_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUELLMARK_THREAD_SANITIZER 1
#endif

#if defined(QUELLMARK_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<int> gThreadSanitizerReports{0};

}  // namespace

#if defined(QUELLMARK_THREAD_SANITIZER)
// The sanitizer calls this once it has finished a report (it replaces the runtime's own, which
// only prints the line). Only async-signal-safe calls: a report may come from any thread at any
// point.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  gThreadSanitizerReports.fetch_add(1);
  if (summary == nullptr) return;
  // Ignored on purpose: nowhere to say that standard error is gone.
  (void)!::write(STDERR_FILENO, summary, std::strlen(summary));
  (void)!::write(STDERR_FILENO, "\n", 1);
}
#endif

namespace fnd {

bool ThreadSanitizerReported() { return gThreadSanitizerReports.load() > 0; }

void QuickExit(int status) {
#if defined(QUELLMARK_ADDRESS_SANITIZER)
  // Ends the process with the sanitizer's exit code when it finds a leak.
  __lsan_do_leak_check();
#endif
  if (status == 0 && ThreadSanitizerReported()) status = kThreadSanitizerReportStatus;
  std::_Exit(status);
}

}  // namespace fnd
