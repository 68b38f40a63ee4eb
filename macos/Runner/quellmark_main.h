// The program around the application: the main interface (what the platform's main interface file
// describes) and the whole run of the executable, with the command line of launch_options.h.
//
// Main thread only.
#pragma once

#include <iosfwd>
#include <optional>

#include "macos/Runner/launch_options.h"
#include "platform/appkit/application.h"
#include "platform/appkit/application_main.h"

namespace runner {

// The main window's frame as the main interface gives it.
inline constexpr appkit::Rect kMainWindowFrame{{335, 390}, {800, 600}};
inline constexpr const char* kMainWindowTitle = "quellmark";

// An AppDelegate and one MainFlutterWindow (kMainWindowFrame, titled kMainWindowTitle).
appkit::MainInterface QuellmarkMainInterface();

// Exit statuses of a launch that ends before anything runs.
inline constexpr int kBadCommandLineStatus =
    2;                                        // The line cannot be parsed or a value is unusable.
inline constexpr int kMissingFileStatus = 1;  // A file or folder it names cannot be used.

// The command line read and checked: the options to launch with, or the status to end with.
struct CommandLine {
  std::optional<LaunchOptions> options;  // Set when the program is to run.
  int status = 0;                        // Else the exit status.
};

// Reads the command line and checks what it names, touching nothing. --help (-h) prints the usage
// and the options, --version the version of the bundle the line names with --bundle, else of the
// application's own bundle as built (CFBundleShortVersionString and CFBundleVersion), on `out`:
// status 0. A line that does not parse prints the problem and the usage on `err`, and so does a
// service URL that cannot be used (--service-url, else the environment's QUELLMARK_SERVICE_URL,
// which counts as unset when empty): kBadCommandLineStatus. A --bundle that is not a folder, or a
// console script that is a folder or cannot be opened, prints the problem on `err`:
// kMissingFileStatus. A message that quotes an argument or a value escapes its control characters
// and masks the user info of any URL in it (QuotedForMessage); a refused service URL is masked
// as a URL even without a scheme (WithoutUserInfo with URLText::kIsURL).
CommandLine ReadCommandLine(int argc, const char* const* argv, std::ostream& out,
                            std::ostream& err);

// Runs the executable with a checked command line (`argc` and `argv` as the process got them):
// points the main bundle at --bundle, then runs the application with QuellmarkMainInterface().
// Once launching has finished, a main-queue block runs the Dart console on the main window's
// engine when --dart was given (reading `in` for "-", printing on `out`), and then closes the main
// window, which ends the application. Returns the application's exit status (0), or
// kMissingFileStatus when the console script cannot be opened after all. `application` defaults
// to the shared application.
int QuellmarkMain(const LaunchOptions& options, int argc, const char* const* argv, std::istream& in,
                  std::ostream& out, std::ostream& err, appkit::Application* application = nullptr);

}  // namespace runner
