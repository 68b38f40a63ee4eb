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
  // Nothing runs before the command line and the home folder are known to be usable.
  const runner::CommandLine commandLine = runner::ReadCommandLine(argc, argv, std::cout, std::cerr);
  if (!commandLine.options) return commandLine.status;
  std::string lockError;
  switch (runner::LockHomeFolder(fnd::HomeDirectory(), &lockError)) {
    case runner::HomeLock::kHeld:
      break;
    case runner::HomeLock::kHeldElsewhere:
      std::cerr << "quellmark: " << lockError << "; this launch changes nothing and ends\n";
      return runner::kAlreadyRunningStatus;
    case runner::HomeLock::kUnusable:
      std::cerr << "quellmark: " << lockError << "; nothing runs (QUELLMARK_HOME names the "
                << "folder the program keeps its data in)\n";
      return runner::kUnusableHomeStatus;
  }
  const int status =
      runner::QuellmarkMain(*commandLine.options, argc, argv, std::cin, std::cout, std::cerr);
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
