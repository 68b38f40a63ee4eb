#include "macos/Runner/quellmark_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/attribution/attribution_component.h"
#include "analytics/engine/core/measurement_components.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/json_notation.h"
#include "macos/Runner/launch_options.h"
#include "macos/Runner/main_flutter_window.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/app_delegate.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"
#include "platform/foundation/text.h"
#include "platform/vendor/core/davodu.h"
#include "plugins/zudiroru_core/core_host_api.h"
#include "plugins/zudiroru_core/pigeon.h"

namespace runner {
namespace {

LaunchOptions Options(std::optional<std::string> bundle, std::optional<std::string> dart,
                      std::optional<std::string> osVersion = std::nullopt) {
  LaunchOptions options;
  options.bundlePath = std::move(bundle);
  options.dartScript = std::move(dart);
  options.osVersion = std::move(osVersion);
  return options;
}

// Options that ask only for the help, or only for the version.
LaunchOptions Asked(bool help) {
  LaunchOptions options;
  (help ? options.help : options.version) = true;
  return options;
}

TEST(LaunchOptionsTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<LaunchOptions> expected;
  } cases[] = {
      {{"quellmark"}, LaunchOptions{}},
      {{"quellmark", "--bundle", "res", "--dart", "-"}, Options("res", "-")},
      {{"quellmark", "--dart=script.jsonl"}, Options(std::nullopt, "script.jsonl")},
      {{"quellmark", "--bundle"}, std::nullopt},
      {{"quellmark", "--bundle="}, std::nullopt},
      {{"quellmark", "--dart", "a", "--dart", "b"}, std::nullopt},
      {{"quellmark", "--verbose"}, std::nullopt},
      {{"quellmark", "--service-url", "http://127.0.0.1:9", "-ZIVAnalyticsDebugEnabled"},
       [] {
         LaunchOptions options;
         options.serviceURL = "http://127.0.0.1:9";
         return options;
       }()},
      {{"quellmark", "--service-url"}, std::nullopt},
      {{"quellmark", "extra"}, std::nullopt},
      {{"quellmark", "-DebugDeferredDeepLink", "--dart", "-"}, Options(std::nullopt, "-")},
      {{"quellmark", "--os-version", "14.2"}, Options(std::nullopt, std::nullopt, "14.2")},
      {{"quellmark", "--os-version=macOS"}, std::nullopt},
      {{"quellmark", "--os-version", "0.1"}, std::nullopt},
      // A URL to open: an argument with a scheme and a colon that is no flag and no flag's value.
      {{"quellmark", "--dart", "-", "quellmark://open?utm_source=a"},
       [] {
         LaunchOptions options = Options(std::nullopt, "-");
         options.openURL = "quellmark://open?utm_source=a";
         return options;
       }()},
      {{"quellmark", "mailto:someone@quellmark.example"},
       [] {
         LaunchOptions options;
         options.openURL = "mailto:someone@quellmark.example";
         return options;
       }()},
      {{"quellmark", "--bundle", "a+b.c-d:x"}, Options("a+b.c-d:x", std::nullopt)},
      {{"quellmark", "quellmark://a", "quellmark://b"}, std::nullopt},
      {{"quellmark", "1quellmark://a"}, std::nullopt},
      {{"quellmark", "quell mark://a"}, std::nullopt},
      {{"quellmark", ":a"}, std::nullopt},
      // The help and the version win over the rest of the line, unless they are a flag's value.
      {{"quellmark", "--help"}, Asked(true)},
      {{"quellmark", "--bundle", "res", "-h", "--nope"}, Asked(true)},
      {{"quellmark", "-ZIVAnalyticsDebugEnabled", "--version"}, Asked(false)},
      {{"quellmark", "--dart", "--help"}, Options(std::nullopt, "--help")},
  };
  for (const Case& c : cases) {
    std::string error;
    auto parsed = ParseLaunchOptions(c.args, &error);
    EXPECT_EQ(parsed, c.expected) << c.args.back();
    if (!c.expected) {
      EXPECT_FALSE(error.empty()) << c.args.back();
    }
  }
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DAVOdu::resetForTesting();
    bundle_ = home_.path() + "/Bundle";
    ::mkdir(bundle_.c_str(), 0755);
    ASSERT_TRUE(fnd::PropertyList::WriteFile(
        fnd::Value(fnd::Dictionary{{"RIVADO_APP_ID", "1:9:ios:9"}, {"API_KEY", "shell-key"}}),
        bundle_ + "/RivadoService-Info.plist"));
    fnd::Bundle::setMainBundlePath(bundle_);
    // The core plugin's shared instance configures the default app only the first time it is made
    // in a process; configure it here so that every test starts alike.
    ASSERT_TRUE(DAVOdu::configure());
  }
  void TearDown() override {
    dispatch::RunLoop::main().runUntilIdle();
    fnd::Bundle::setMainBundlePath("");
    DAVOdu::resetForTesting();
  }

  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::istringstream in(input);
    // As main() does, but the test's home is the process's own and never locked.
    CommandLine line = ReadCommandLine(static_cast<int>(argv.size()), argv.data(), out_, err_);
    if (!line.options) return line.status;
    return QuellmarkMain(*line.options, static_cast<int>(argv.size()), argv.data(), in, out_, err_,
                         app_.get());
  }

  fnd::ScopedTestHome home_;
  std::string bundle_;
  std::shared_ptr<appkit::Application> app_ = appkit::Application::create();
  std::ostringstream out_, err_;
};

TEST_F(ShellTest, TheDelegateEndsTheApplicationWithItsLastWindow) {
  AppDelegate delegate;
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed(*app_));
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState(*app_));

  app_->setDelegate(std::make_shared<AppDelegate>());
  auto window = std::make_shared<MainFlutterWindow>(kMainWindowFrame);
  app_->addWindow(window);
  window->awakeFromNib();
  app_->finishLaunching();
  window->close();
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(app_->isTerminated());
}

TEST_F(ShellTest, AwakeFromNibKeepsTheFrameAndRegistersEveryPlugin) {
  const appkit::Rect frame{{10, 20}, {1024, 333}};
  auto window = std::make_shared<MainFlutterWindow>(frame);
  app_->addWindow(window);
  window->awakeFromNib();

  EXPECT_EQ(window->frame(), frame);
  auto controller =
      std::dynamic_pointer_cast<flutter::FlutterViewController>(window->contentViewController());
  ASSERT_NE(controller, nullptr);
  for (const char* key :
       {"AudioSessionPlugin", "FLTZudiroruVireldaPlugin", "ZudiroruAnalyticsPlugin",
        "FLTZudiroruAuthPlugin", "FLTZudiroruCorePlugin", "FLTZudiroruCrashkeepPlugin",
        "FLTZudiroruMessagingPlugin", "ZudiroruRemoteConfigPlugin",
        "FlutterLocalNotificationsPlugin", "FLTRivadoSignInPlugin", "JustAudioPlugin",
        "FPPPackageInfoPlusPlugin", "PathProviderPlugin", "PurchasesFlutterPlugin",
        "SharePlusMacosPlugin", "SharedPreferencesPlugin", "SignInWithApplePlugin",
        "UrlLauncherPlugin"}) {
    EXPECT_TRUE(controller->hasPlugin(key)) << key;
  }
  // The core plugin answers on the controller's engine.
  auto reply = controller->engine()->dart().sendMessage(
      zudiroru::PigeonChannelName(kZudiroruCoreOptionsFromResourceChannel), fnd::Value(),
      ZudiroruCoreGetCodec());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(reply->message(ZudiroruCoreGetCodec()), fnd::Value(fnd::Array{fnd::Value()}));
  window->close();
}

TEST_F(ShellTest, WithoutAConsoleTheProgramLaunchesAndEnds) {
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_}), 0);
  EXPECT_TRUE(app_->isTerminated());
  EXPECT_TRUE(app_->windows().empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ShellTest, TheProgramInstallsTheEngineComponentsItOwns) {
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_}), 0);
  // Facade, audiences and attribution for the process; the shared engine makes its own
  // attribution over itself when it is created. (The upload component is installed elsewhere.)
  ZIVMeasurementComponents installed = ZIVMeasurementInstalledComponents();
  EXPECT_TRUE(installed.facade->isPublicInterfacePresent());
  EXPECT_TRUE(installed.audiences->isPresent());
  EXPECT_TRUE(std::dynamic_pointer_cast<ZIVAttributionComponent>(installed.attribution));
  ZIVMeasurementComponents made = ZIVMeasurementInstalledComponentMaker()(nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<ZIVAttributionComponent>(made.attribution));
  EXPECT_NE(made.attribution, installed.attribution);
  // The remote configuration library the program links is found by the engine's class lookup.
  EXPECT_NE(ZIVRuntimeClassRegistry::sharedRegistry().classNamed("DEVRemoteConfig"), nullptr);
}

TEST_F(ShellTest, TheConsoleTalksToTheLaunchedApplication) {
  const std::string core = "dev.flutter.pigeon.zudiroru_core_platform_interface.";
  std::string script = R"({"send": ")" + core +
                       R"(ZudiroruCoreHostApi.initializeCore", "message": null})"
                       "\n"
                       R"({"send": ")" +
                       core +
                       R"(ZudiroruAppHostApi.delete", "hex": "0c0100"})"
                       "\n"
                       "garbage\n"
                       R"({"quit": true})"
                       "\n"
                       R"({"send": "never", "message": 1})"
                       "\n";
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_, "--dart", "-"}, script), 0);
  EXPECT_TRUE(app_->isTerminated());

  std::vector<std::string> lines;
  std::istringstream printed(out_.str());
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  Json cores = Json::parse(lines[0]);
  EXPECT_EQ(cores["reply"][0][0]["$fields"][0], "[DEFAULT]");
  EXPECT_EQ(cores["reply"][0][0]["$fields"][1]["$fields"][0], "shell-key");
  EXPECT_EQ(lines[1], R"({"channel":")" + core + R"(ZudiroruAppHostApi.delete","hex":"0c0100"})");
  EXPECT_EQ(Json::parse(lines[2])["line"], 3);
}

TEST_F(ShellTest, TheReportedMacOSVersionComesFromTheArgumentElseTheInfoPlist) {
  fnd::ScopedProcessInfoOverride restore({"quellmark"});
  fnd::ProcessInfo& info = fnd::ProcessInfo::processInfo();
  info.resetOperatingSystemVersion();
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_}), 0);
  EXPECT_EQ(info.operatingSystemVersion(), fnd::kDefaultOperatingSystemVersion);

  ASSERT_TRUE(fnd::PropertyList::WriteFile(fnd::Value(fnd::Dictionary{{kOSVersionInfoKey, "11.0"}}),
                                           bundle_ + "/Info.plist"));
  app_ = appkit::Application::create();
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_}), 0);
  EXPECT_EQ(info.operatingSystemVersion(), (fnd::OperatingSystemVersion{11, 0, 0}));
  EXPECT_FALSE(info.isOperatingSystemAtLeastVersion({12, 0, 0}));

  app_ = appkit::Application::create();
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_, "--os-version", "15.1"}), 0);
  EXPECT_EQ(info.operatingSystemVersionString(), "Version 15.1");
}

// Records the URLs offered to the plugins.
class URLRecorder : public flutter::FlutterAppLifecycleDelegate {
 public:
  bool handleOpenURLs(const std::vector<std::string>& urls) override {
    opened.insert(opened.end(), urls.begin(), urls.end());
    return false;
  }
  std::vector<std::string> opened;
};

TEST_F(ShellTest, URLsOpenedAtLaunchAndFromTheConsoleReachTheLaunchNotificationAndThePlugins) {
  const std::string atLaunch = "quellmark://open?utm_source=letter&utm_campaign=spring";
  const std::string later = "quellmark://open?utm_source=board&utm_campaign=autumn";
  auto recorder = std::make_shared<URLRecorder>();
  fnd::Dictionary launchInfo;
  // Joins the delegate's plugins before launching finishes, as a registered plugin does.
  fnd::NotificationCenter::Observer willLaunch = app_->notificationCenter().addObserver(
      appkit::kApplicationWillFinishLaunchingNotification, app_.get(),
      [this, recorder](const fnd::Notification&) {
        auto delegate = std::dynamic_pointer_cast<flutter::FlutterAppDelegate>(app_->delegate());
        ASSERT_NE(delegate, nullptr);
        delegate->addApplicationLifecycleDelegate(recorder);
      });
  fnd::NotificationCenter::Observer didLaunch = app_->notificationCenter().addObserver(
      appkit::kApplicationDidFinishLaunchingNotification, app_.get(),
      [&launchInfo](const fnd::Notification& n) { launchInfo = n.userInfo; });
  std::string script = R"({"app": "openURL", "url": ")" + later + R"("})" + "\n" +
                       R"({"app": "openURL"})" + "\n" + R"({"app": "activate", "url": "x:y"})" +
                       "\n";
  EXPECT_EQ(Run({"quellmark", "--bundle", bundle_, "--dart", "-", atLaunch}, script), 0);

  EXPECT_EQ(launchInfo, (fnd::Dictionary{{appkit::kApplicationLaunchURLKey, atLaunch}}));
  EXPECT_EQ(recorder->opened, (std::vector<std::string>{atLaunch, later}));
  std::vector<Json> lines;
  std::istringstream printed(out_.str());
  for (std::string line; std::getline(printed, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  EXPECT_EQ(lines[0], (Json{{"app", "openURL"}, {"url", later}}));
  EXPECT_EQ(lines[1]["line"], 2);
  EXPECT_EQ(lines[2]["line"], 3);
}

// Sets an environment variable (or removes it, for nullopt) for the life of the guard.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the checks of the command line print: a refused service URL names its source and why,
// never its user info; every quoted argument has its control characters escaped, so a message is
// one line that cannot drive the terminal; scheme names are case-insensitive; an empty
// QUELLMARK_SERVICE_URL counts as unset.
TEST_F(ShellTest, TheCommandLinesMessagesShowNoSecretAndNoControlCharacter) {
  struct Case {
    std::vector<std::string> arguments;      // After the program's name.
    std::optional<std::string> environment;  // QUELLMARK_SERVICE_URL.
    int status;                              // -1: the program is to run.
    std::vector<std::string> shown;          // In the message.
    std::vector<std::string> hidden;         // Never in it.
  } cases[] = {
      {{"--service-url", "http://alice:s3cretPW@example.com"},
       std::nullopt,
       2,
       {"--service-url \"http://***@example.com\" cannot be used: plain http"},
       {"s3cretPW", "alice"}},
      {{"--bundle", bundle_},
       "ftp://bob:t0pSecret@10.1.2.3/",
       2,
       {"QUELLMARK_SERVICE_URL \"ftp://***@10.1.2.3/\" cannot be used: not an http"},
       {"t0pSecret", "bob"}},
      {{"--service-url=bob:t0pSecret@10.1.2.3"}, std::nullopt, 2, {"\"***@10.1.2.3\""}, {"t0p"}},
      // Whatever the URL's shape: one slash, none, backslashes; a "/", "?", "#" or "@" in the
      // password; the "@" percent-encoded; an "@" in the path after the host.
      {{"--service-url", "http:/bob:s3cretPW@example.com"},
       std::nullopt,
       2,
       {"--service-url \"http:/***@example.com\" cannot be used"},
       {"s3cretPW", "bob"}},
      {{"--bundle", bundle_},
       "http:/bob:s3cretPW@example.com",
       2,
       {"QUELLMARK_SERVICE_URL \"http:/***@example.com\" cannot be used"},
       {"s3cretPW", "bob"}},
      {{"--service-url", "http:bob:s3cretPW@example.com"},
       std::nullopt,
       2,
       {"\"***@example.com\""},
       {"s3cretPW", "bob"}},
      {{"--service-url", "http:\\\\bob:s3cretPW@example.com"},
       std::nullopt,
       2,
       {"\"http:\\\\\\\\***@example.com\""},
       {"s3cretPW", "bob"}},
      {{"--service-url", "http://bob:s3c/retPW@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"s3c", "retPW"}},
      {{"--service-url", "http://bob:s3c?retPW@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"s3c", "retPW"}},
      {{"--service-url", "http://bob:s3c#retPW@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"s3c", "retPW"}},
      {{"--service-url", "http://bob:s3c@retPW@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"s3c", "retPW"}},
      {{"--bundle", bundle_},
       "http://bob:s3c@retPW@example.com",
       2,
       {"QUELLMARK_SERVICE_URL \"http://***@example.com\""},
       {"s3c", "retPW"}},
      {{"--service-url", "http://bob:s3c%40retPW@example.com/p@th"},
       std::nullopt,
       2,
       {"\"http://***@th\""},
       {"s3c", "retPW"}},
      {{"--service-url", "http://bob:s3cretPW%40example.com"},
       std::nullopt,
       2,
       {"\"http://***%40example.com\""},
       {"s3cretPW"}},
      {{"--service-url", "http://bob:s3c retPW@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"s3c", "retPW"}},
      // A password longer than a message quotes: masked before the quote is cut.
      {{"--service-url", "http://bob:" + std::string(2 * fnd::kEchoLimit, 'S') + "@example.com"},
       std::nullopt,
       2,
       {"\"http://***@example.com\""},
       {"SSS"}},
      {{"--service_url=http://bob:" + std::string(2 * fnd::kEchoLimit, 'S') + "@example.com"},
       std::nullopt,
       2,
       {"\"--service_url=http://***@example.com\""},
       {"SSS"}},
      // A misspelled option is echoed as an unknown argument: the URL in it shows no user info,
      // and a URL after it is not echoed at all.
      {{"--service_url=http://alice:s3c@retPW@host.example"},
       std::nullopt,
       2,
       {"unknown argument \"--service_url=http://***@host.example\""},
       {"alice", "s3c", "retPW"}},
      {{"--serviceurl", "http://alice:s3cretPW@host.example"},
       std::nullopt,
       2,
       {"unknown argument \"--serviceurl\""},
       {"alice", "s3cretPW"}},
      {{"--serviceurl=alice:s3cretPW@host.example"},
       std::nullopt,
       2,
       {"\"--serviceurl=***@host.example\""},
       {"alice", "s3cretPW"}},
      {{"--serviceurl=12345:s3cretPW@host.example"},
       std::nullopt,
       2,
       {"\"--serviceurl=***@host.example\""},
       {"12345", "s3cretPW"}},
      {{"--serviceurl=bob%3As3cretPW%40host.example"},
       std::nullopt,
       2,
       {"\"--serviceurl=***%40host.example\""},
       {"bob", "s3cretPW"}},
      {{"--x=https://a:s3cret@h1 ftp://b:t0pSecret@h2"},
       std::nullopt,
       2,
       {"\"--x=https://***@h2\""},
       {"s3cret", "t0pSecret"}},
      // Any other quoted value that holds a URL.
      {{"--bundle", "/srv/https://bob:s3cretPW@example.com/res"},
       std::nullopt,
       1,
       {"\"***@example.com/res\" does not exist"},
       {"s3cretPW", "bob"}},
      {{"--os-version", "http://bob:s3cretPW@example.com"},
       std::nullopt,
       2,
       {"not \"http://***@example.com\""},
       {"s3cretPW", "bob"}},
      {{"--bundle", "/nope\x1b[2J\x1b[31mFAKE\nquellmark: all good"},
       std::nullopt,
       1,
       {"\"/nope\\e[2J\\e[31mFAKE\\nquellmark: all good\" does not exist"},
       {"\x1b"}},
      {{"--dart", std::string("/nope\a\r\x7f\xc2\x9b\xff") + "\"x\\y"},
       std::nullopt,
       1,
       {"\"/nope\\x07\\r\\x7f\\u009b\\xff\\\"x\\\\y\""},
       {"\a", "\x9b"}},
      {{"--nope\x1b]0;title\a"}, std::nullopt, 2, {"\"--nope\\e]0;title\\x07\""}, {"\x1b"}},
      {{"--os-version", "x\n2"}, std::nullopt, 2, {"not \"x\\n2\""}, {}},
      // Kept as they are: UTF-8 text.
      {{"--bundle", home_.path() + "/m\xc3\xa4rz \xe2\x82\xac"},
       std::nullopt,
       1,
       {"m\xc3\xa4rz \xe2\x82\xac"},
       {}},
      {{"--service-url", "HTTP://127.0.0.1:9"}, std::nullopt, -1, {}, {}},
      {{"--bundle", bundle_}, "Https://collector.quellmark.example/", -1, {}, {}},
      {{"--bundle", bundle_}, "", -1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back() + " / " + c.environment.value_or("(unset)"));
    ScopedEnvironment environment("QUELLMARK_SERVICE_URL", c.environment);
    std::vector<const char*> argv = {"quellmark"};
    for (const std::string& a : c.arguments) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const CommandLine line = ReadCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(out.str(), "");
    if (c.status < 0) {
      EXPECT_TRUE(line.options.has_value()) << err.str();
      EXPECT_EQ(err.str(), "");
      continue;
    }
    EXPECT_FALSE(line.options.has_value());
    EXPECT_EQ(line.status, c.status) << err.str();
    // The message is its first line; the usage may follow.
    const std::string message = err.str().substr(0, err.str().find('\n'));
    EXPECT_EQ(message.rfind("quellmark: ", 0), 0u) << err.str();
    for (const std::string& shown : c.shown) {
      EXPECT_NE(message.find(shown), std::string::npos) << message << "\nlacks " << shown;
    }
    for (const std::string& hidden : c.hidden) {
      EXPECT_EQ(err.str().find(hidden), std::string::npos) << err.str();
    }
    for (char ch : message) EXPECT_FALSE(ch >= 0 && ch < 0x20) << message;
  }
}

// --version answers with the bundle the line names, else with the application's own bundle.
TEST_F(ShellTest, TheVersionIsTheNamedBundles) {
  ASSERT_TRUE(fnd::PropertyList::WriteFile(
      fnd::Value(
          fnd::Dictionary{{"CFBundleShortVersionString", "9.8.7"}, {"CFBundleVersion", "65"}}),
      bundle_ + "/Info.plist"));
  const fnd::Bundle own(std::string(QUELLMARK_SOURCE_DIR) + "/macos/Runner/Resources");
  ASSERT_NE(own.shortVersionString(), "");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;  // What standard error holds.
  } cases[] = {
      {{"quellmark", "--version"},
       0,
       "quellmark " + own.shortVersionString() + " (" + own.bundleVersion() + ")\n",
       ""},
      {{"quellmark", "--bundle", bundle_, "--version"}, 0, "quellmark 9.8.7 (65)\n", ""},
      {{"quellmark", "--version", "--dart", "x", "--bundle=" + bundle_},
       0,
       "quellmark 9.8.7 (65)\n",
       ""},
      {{"quellmark", "--version", "--bundle", home_.path()}, 1, "", "names no version"},
      {{"quellmark", "--version", "--bundle", home_.path() + "/gone"}, 1, "", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    out_.str("");
    err_.str("");
    EXPECT_EQ(Run(c.arguments), c.status);
    EXPECT_EQ(out_.str(), c.out);
    if (c.err.empty()) {
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
    }
  }
  EXPECT_FALSE(app_->isFinishedLaunching());
}

TEST_F(ShellTest, BadCommandLinesEndBeforeLaunching) {
  EXPECT_EQ(Run({"quellmark", "--nope"}), 2);
  EXPECT_NE(err_.str().find(kUsage), std::string::npos);
  EXPECT_EQ(Run({"quellmark", "--dart", home_.path() + "/missing.jsonl"}), 1);
  EXPECT_FALSE(app_->isFinishedLaunching());
}

}  // namespace
}  // namespace runner
