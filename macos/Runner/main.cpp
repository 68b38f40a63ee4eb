// The process entry: one program per home folder; hands the arguments to the application and
// exits with its status once the work it accepted has finished.
#include <cstdlib>
#include <iostream>
#include <string>

#include "macos/Runner/process_life.h"
#include "macos/Runner/quellmark_main.h"
#include "platform/appkit/application.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/quick_exit.h"

int main(int argc, char** argv) {
  runner::InstallTerminationSignals();  // Before any other thread starts.
  std::string lockError;
  if (!runner::LockHomeFolder(fnd::HomeDirectory(), &lockError)) {
    std::cerr << "quellmark: " << lockError << "; this launch changes nothing and ends\n";
    return runner::kAlreadyRunningStatus;
  }
  if (!lockError.empty()) std::cerr << "quellmark: " << lockError << "\n";
  const int status = runner::QuellmarkMain(argc, argv, std::cin, std::cout, std::cerr);
  // A signal made the console stop: the signal's ending owns the exit and its status.
  if (runner::TerminationRequested()) runner::AwaitTheSignalsEnd();
  // The engine's worker queues may still be running blocks that read shared tables; destroying
  // static objects under them would crash the exit. Let the accepted work finish (it already has
  // when the application terminated), write what is pending, then end without static
  // destruction.
  appkit::FinishAcceptedWork();
  fnd::RunFlushes();
  std::cout.flush();
  std::cerr.flush();
  fnd::QuickExit(status);
}
