#include "macos/Runner/quellmark_main.h"

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "analytics/engine/core/measurement.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/service_url.h"
#include "analytics/interface/interop_connector.h"
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/dart_console.h"
#include "macos/Runner/launch_options.h"
#include "macos/Runner/main_flutter_window.h"
#include "platform/dispatch/queue.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/text.h"

namespace runner {

namespace {

// The remote configuration library is linked into the program, so its class is there to be found
// by name (the analytics engine keeps the stored feature rollouts only when it is).
class RemoteConfigRuntimeClass : public ZIVRuntimeClass {
 public:
  std::string className() const override { return "DEVRemoteConfig"; }
};

// The engine shown by the first window whose content is a Flutter view controller, or null.
std::shared_ptr<flutter::FlutterEngine> MainEngine(appkit::Application& application) {
  for (const auto& window : application.windows()) {
    auto controller =
        std::dynamic_pointer_cast<flutter::FlutterViewController>(window->contentViewController());
    if (controller) return controller->engine();
  }
  return nullptr;
}

// What runs once the application has launched: the console, if any, then the main window closes.
void AfterLaunch(appkit::Application& application, std::istream* script, std::ostream& out,
                 std::ostream& err) {
  if (script) {
    if (auto engine = MainEngine(application)) {
      DartConsole console(engine->dart(), out);
      console.setApplicationHandler(
          [&application](const std::string& change, const std::string& url) {
            if (change == "activate") {
              application.activate();
            } else if (change == "resignActive") {
              application.resignActive();
            } else if (change == kOpenURLChange) {
              application.openURLs({url});
            } else {
              return false;
            }
            return true;
          });
      console.run(*script);
    } else {
      err << "quellmark: no Flutter engine to run the console on\n";
    }
  }
  // Closing the main window ends the application (AppDelegate says so). Copy: closing edits it.
  std::vector<std::shared_ptr<appkit::Window>> windows = application.windows();
  for (const auto& window : windows) window->close();
  if (windows.empty()) application.terminate();
}

// The macOS version every gate and every reported field follows: the launch argument, else the
// bundle's Info.plist, else the default.
void ApplyOperatingSystemVersion(const LaunchOptions& options, std::ostream& err) {
  fnd::ProcessInfo& info = fnd::ProcessInfo::processInfo();
  if (options.osVersion) {
    info.setOperatingSystemVersionText(*options.osVersion);  // Checked by the parser.
    return;
  }
  std::optional<fnd::Value> plist =
      fnd::Bundle::mainBundle().objectForInfoDictionaryKey(kOSVersionInfoKey);
  if (!plist) return;
  if (!plist->isString() || !info.setOperatingSystemVersionText(plist->asString())) {
    err << "quellmark: ignoring Info.plist " << kOSVersionInfoKey << ": not a version\n";
  }
}

// A path or value from the command line as a message quotes it.
std::string Quoted(const std::string& text) { return QuotedForMessage(text); }

// What is wrong with the files the options name, or nullopt.
std::optional<std::string> FileProblem(const LaunchOptions& options) {
  std::error_code error;
  if (options.bundlePath && !std::filesystem::is_directory(*options.bundlePath, error)) {
    return std::filesystem::exists(*options.bundlePath, error)
               ? "the bundle " + Quoted(*options.bundlePath) + " is not a folder"
               : "the bundle folder " + Quoted(*options.bundlePath) + " does not exist";
  }
  if (options.dartScript && *options.dartScript != "-") {
    if (std::filesystem::is_directory(*options.dartScript, error)) {
      return "the console script " + Quoted(*options.dartScript) + " is a folder, not a file";
    }
    if (!std::ifstream(*options.dartScript)) {
      return "cannot open the console script " + Quoted(*options.dartScript);
    }
  }
  return std::nullopt;
}

// What is wrong with the service URL in force (the argument's, else the environment's), or
// nullopt.
std::optional<std::string> ServiceURLProblem(const LaunchOptions& options) {
  std::optional<std::string> url = options.serviceURL;
  std::string source = kZIVServiceURLArgument;
  if (!url) {
    url = fnd::ProcessInfo::processInfo().environmentValue(kZIVServiceURLEnvironmentVariable);
    source = kZIVServiceURLEnvironmentVariable;
    if (url && url->empty()) url.reset();  // Set but empty counts as unset.
  }
  if (!url) return std::nullopt;
  std::optional<std::string> problem = ZIVServiceBaseURLProblem(*url);
  if (!problem) return std::nullopt;
  return source + " " + Quoted(WithoutUserInfo(*url, URLText::kIsURL)) +
         " cannot be used: " + *problem;
}

// "quellmark VERSION (BUILD)" of the bundle at `bundlePath`, else of the application's own bundle
// as it was built (its version is part of the program, which may run far from its source tree);
// nullopt when the Info.plist names neither.
std::optional<std::string> VersionLine(const std::optional<std::string>& bundlePath) {
  std::string version = QUELLMARK_BUNDLE_SHORT_VERSION;
  std::string build = QUELLMARK_BUNDLE_VERSION;
  if (bundlePath) {
    fnd::Bundle bundle(*bundlePath);
    version = bundle.shortVersionString();
    build = bundle.bundleVersion();
  }
  if (version.empty() && build.empty()) return std::nullopt;
  std::string line = "quellmark " + (version.empty() ? build : version);
  if (!version.empty() && !build.empty()) line += " (" + build + ")";
  return line;
}

}  // namespace

CommandLine ReadCommandLine(int argc, const char* const* argv, std::ostream& out,
                            std::ostream& err) {
  std::vector<std::string> arguments;
  if (argv && argc > 0) arguments.assign(argv, argv + argc);
  std::string error;
  std::optional<LaunchOptions> options = ParseLaunchOptions(arguments, &error);
  if (!options) {
    err << "quellmark: " << error << "\n" << kUsage << "\n";
    return {std::nullopt, kBadCommandLineStatus};
  }
  if (options->help) {
    out << kUsage << "\n" << kHelp << "\n";
    return {std::nullopt, 0};
  }
  if (options->version) {
    if (std::optional<std::string> problem = FileProblem(*options)) {
      err << "quellmark: " << *problem << "\n";
      return {std::nullopt, kMissingFileStatus};
    }
    std::optional<std::string> line = VersionLine(options->bundlePath);
    if (!line) {
      err << "quellmark: the bundle's Info.plist names no version\n";
      return {std::nullopt, kMissingFileStatus};
    }
    out << *line << "\n";
    return {std::nullopt, 0};
  }
  if (std::optional<std::string> problem = ServiceURLProblem(*options)) {
    err << "quellmark: " << *problem << "\n" << kUsage << "\n";
    return {std::nullopt, kBadCommandLineStatus};
  }
  if (std::optional<std::string> problem = FileProblem(*options)) {
    err << "quellmark: " << *problem << "\n";
    return {std::nullopt, kMissingFileStatus};
  }
  return {std::move(options), 0};
}

appkit::MainInterface QuellmarkMainInterface() {
  appkit::MainInterface interface;
  interface.makeDelegate = [] { return std::make_shared<AppDelegate>(); };
  interface.makeWindows.push_back([] {
    auto window = std::make_shared<MainFlutterWindow>(kMainWindowFrame);
    window->setTitle(kMainWindowTitle);
    return window;
  });
  return interface;
}

int QuellmarkMain(const LaunchOptions& launchOptions, int argc, const char* const* argv,
                  std::istream& in, std::ostream& out, std::ostream& err,
                  appkit::Application* application) {
  // The process's arguments are known from its first instruction, as they are to everything
  // that starts before the application's main loop (the analytics library reads its launch
  // switches as it loads).
  if (argv && argc > 0) fnd::ProcessInfo::processInfo().setArguments(argc, argv);
  const LaunchOptions* options = &launchOptions;
  std::ifstream file;
  std::istream* script = nullptr;
  if (options->dartScript) {
    if (*options->dartScript == "-") {
      script = &in;
    } else {
      file.open(*options->dartScript);
      if (!file) {
        err << "quellmark: cannot open the console script " << Quoted(*options->dartScript) << "\n";
        return kMissingFileStatus;
      }
      script = &file;
    }
  }
  if (options->bundlePath) fnd::Bundle::setMainBundlePath(*options->bundlePath);
  ApplyOperatingSystemVersion(*options, err);
  // What the platform runs at image load: the linked libraries' classes become known, and the
  // analytics library registers with the vendor core, which starts the engine when it configures
  // the default app.
  ZIVRuntimeClassRegistry::sharedRegistry().registerClass(
      std::make_shared<RemoteConfigRuntimeClass>());
  DEVAzodavevuConnector::load();

  appkit::Application& app = application ? *application : appkit::Application::sharedApplication();
  // And the engine's class follows the launch (a link the application was opened with).
  ZIVMeasurement::subscribeForAppDidFinishLaunchingNotifications(&app.notificationCenter());
  fnd::NotificationCenter::Observer launched = app.notificationCenter().addObserver(
      appkit::kApplicationDidFinishLaunchingNotification, &app,
      [&app, script, &out, &err](const fnd::Notification&) {
        dispatch::Queue::main()->async(
            [&app, script, &out, &err] { AfterLaunch(app, script, out, err); });
      });
  appkit::MainInterface interface = QuellmarkMainInterface();
  // The URL the application was launched to open travels in the launch notifications, as the
  // system hands it over at launch.
  if (options->openURL) {
    interface.launchOptions.set(appkit::kApplicationLaunchURLKey, *options->openURL);
  }
  return appkit::ApplicationMain(argc, argv, interface, &app);
}

}  // namespace runner
