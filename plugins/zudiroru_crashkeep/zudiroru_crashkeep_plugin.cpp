/*
 * Handles the crash-reporting method channel: each "Crashkeep#..." call is looked up in a static
 * table and carried out against one DEVCrashkeep instance, with recordError turning Dart error
 * reports into exception models. A test event channel passes each recorded reason text to the
 * current listener. The plugin also joins the shared plugin registry, which asks it for constants
 * and reinitialisation. The shared instance is made once, and registerWithRegistrar then installs
 * both channels on it.
 */
#include "plugins/zudiroru_crashkeep/zudiroru_crashkeep_plugin.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/text.h"

namespace {

// Set on the crash reporter each time a plugin is created.
constexpr const char* kDevelopmentPlatformName = "Flutter";
constexpr const char* kDevelopmentPlatformVersion = "-1";
// The name given to every exception model that recordError builds.
constexpr const char* kExceptionName = "FlutterError";
constexpr const char* kErrorReasonKey = "flutter_error_reason";
constexpr const char* kErrorExceptionKey = "flutter_error_exception";
// The same key is used in the reply of setCrashkeepCollectionEnabled and in the plugin constants.
constexpr const char* kCollectionEnabledKey = "isCrashkeepCollectionEnabled";
constexpr const char* kInvalidArgumentsCode = "invalid-arguments";

// What "%@" makes of an optional text.
std::string ObjectText(const std::optional<std::string>& text) {
  return DEVCrashkeepObjectText(text ? fnd::Value(*text) : fnd::Value());
}

// Wraps the error as a record value, so the result callback can carry it like any other value.
fnd::Value ErrorValue(const std::shared_ptr<flutter::FlutterError>& error) {
  return fnd::Value(std::shared_ptr<fnd::Record>(error));
}

// The test event channel's stream handler. The plugin keeps its channel, which keeps its stream
// handler: the handler reaches the plugin weakly, or the two would keep each other alive.
class TestEventStream : public flutter::FlutterStreamHandler {
 public:
  explicit TestEventStream(std::weak_ptr<FLTZudiroruCrashkeepPlugin> plugin)
      : plugin_(std::move(plugin)) {}

  std::shared_ptr<flutter::FlutterError> onListenWithArguments(
      const fnd::Value& arguments, flutter::FlutterEventSink events) override {
    // Once the plugin has gone, listen and cancel both report no error and do nothing.
    auto plugin = plugin_.lock();
    return plugin ? plugin->onListenWithArguments(arguments, std::move(events)) : nullptr;
  }
  std::shared_ptr<flutter::FlutterError> onCancelWithArguments(
      const fnd::Value& arguments) override {
    auto plugin = plugin_.lock();
    return plugin ? plugin->onCancelWithArguments(arguments) : nullptr;
  }

 private:
  const std::weak_ptr<FLTZudiroruCrashkeepPlugin> plugin_;
};

void DefaultTestCrash(const std::string& name, const std::string& reason) {
  // Control characters in the name and reason are written as escapes; the stream is flushed so the
  // line is out before abort ends the process.
  std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
               fnd::EscapeControlCharacters(name).c_str(),
               fnd::EscapeControlCharacters(reason).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::shared_ptr<FLTZudiroruCrashkeepPlugin> FLTZudiroruCrashkeepPlugin::sharedInstance() {
  // The heap-held pointer is never destroyed, so the instance survives static destruction; it is
  // built once, on the first call.
  static const std::shared_ptr<FLTZudiroruCrashkeepPlugin>& instance =
      *new std::shared_ptr<FLTZudiroruCrashkeepPlugin>(createRegisteredWith(
          FLTZudiroruPluginRegistry::sharedInstance(), DEVCrashkeep::crashkeep()));
  return instance;
}

std::shared_ptr<FLTZudiroruCrashkeepPlugin> FLTZudiroruCrashkeepPlugin::createRegisteredWith(
    FLTZudiroruPluginRegistry& registry, DEVCrashkeep& crashkeep,
    std::shared_ptr<dispatch::Clock> clock, TestCrashHandler crashHandler) {
  auto plugin = std::make_shared<FLTZudiroruCrashkeepPlugin>(crashkeep, std::move(clock),
                                                             std::move(crashHandler));
  // Registration lets the core include this plugin's constants and wait on it after a hot restart.
  registry.registerZudiroruPlugin(plugin);
  crashkeep.setDevelopmentPlatformName(kDevelopmentPlatformName);
  crashkeep.setDevelopmentPlatformVersion(kDevelopmentPlatformVersion);
  return plugin;
}

void FLTZudiroruCrashkeepPlugin::registerWithRegistrar(flutter::FlutterPluginRegistrar& registrar) {
  registerWithRegistrar(registrar, sharedInstance());
}

void FLTZudiroruCrashkeepPlugin::registerWithRegistrar(
    flutter::FlutterPluginRegistrar& registrar,
    const std::shared_ptr<FLTZudiroruCrashkeepPlugin>& plugin) {
  auto channel = flutter::FlutterMethodChannel::methodChannelWithName(
      kFLTZudiroruCrashkeepChannelName, registrar.messenger());
  registrar.addMethodCallDelegate(plugin, channel);
  plugin->testEventChannel_ = flutter::FlutterEventChannel::eventChannelWithName(
      kFLTZudiroruCrashkeepTestEventChannelName, registrar.messenger());
  // The plugin owns its event channel and, through it, the handler, which reaches the plugin only
  // by a weak pointer.
  plugin->testEventChannel_->setStreamHandler(std::make_shared<TestEventStream>(plugin));
}

FLTZudiroruCrashkeepPlugin::FLTZudiroruCrashkeepPlugin(DEVCrashkeep& crashkeep,
                                                       std::shared_ptr<dispatch::Clock> clock,
                                                       TestCrashHandler crashHandler)
    : crashkeep_(crashkeep),
      clock_(std::move(clock)),
      crashHandler_(crashHandler ? std::move(crashHandler) : DefaultTestCrash) {}

namespace {

using Result = std::shared_ptr<FLTZudiroruMethodCallResult>;
using Arguments = flutter::ChannelArguments;

// Answers a call whose arguments cannot be used; true when that happened.
bool Refused(const Arguments& args, const Result& result) {
  // The methods read all their arguments before calling this, so one check covers every read, and
  // a refused call touches the crash reporter not at all.
  if (args.ok()) return false;
  result->error()(kInvalidArgumentsCode, args.message(), std::nullopt, nullptr);
  return true;
}

}  // namespace

void FLTZudiroruCrashkeepPlugin::recordError(Arguments& args, const Result& result) {
  std::optional<std::string> reason = args.string("reason");
  std::optional<std::string> information = args.string("information");
  std::optional<std::string> exception = args.string("exception");
  std::vector<fnd::Dictionary> elements = args.dictionaries("stackTraceElements");
  bool fatal = args.boolean("fatal");
  std::vector<DEVStackFrame> frames;
  for (const fnd::Dictionary& element : elements) {
    // Each frame's symbol is "class.method", built from the "%@" text of each part, so a missing
    // part shows as that text of null; the line may also arrive as text.
    Arguments frame = args.nested(fnd::Value(element));
    std::optional<std::string> className = frame.string("class");
    std::optional<std::string> methodName = frame.string("method");
    std::optional<std::string> file = frame.string("file");
    int64_t line = frame.integerValue("line", /*text=*/true);
    frames.push_back(DEVStackFrame::stackFrameWithSymbol(
        ObjectText(className) + "." + ObjectText(methodName), file, line));
  }
  // Checked only after the frames have been read, so a malformed frame also refuses the whole
  // call.
  if (Refused(args, result)) return;

  // Logged as an argument of "%@", never as a format; an empty text is not logged.
  if (information && !information->empty()) crashkeep_.logWithFormat("%@", {*information});
  std::optional<std::string> exceptionReason;
  if (!reason) {
    // A missing reason counts as a null one: the exception text is the whole reason.
    exceptionReason = exception;
  } else {
    // With exception "Bad" and reason "in build", the sink and custom key get "thrown in build"
    // and the model reason becomes "Bad. Error thrown in build.".
    std::string reasonText = "thrown " + *reason;
    if (testEventSink_) testEventSink_(fnd::Value(reasonText));
    crashkeep_.setCustomValue(fnd::Value(reasonText), kErrorReasonKey);
    exceptionReason = ObjectText(exception) + ". Error thrown " + *reason + ".";
  }
  if (fatal) {
    // Wall time in seconds rounded to the nearest integer, 12.5 becoming 13, is stored as a custom
    // value before the fatal model is recorded.
    double now = (clock_ ? clock_ : dispatch::Clock::current())->wallTime();
    crashkeep_.setCustomValue(fnd::Value::Int64(std::llround(now)),
                              kDEVCrashkeepOnDemandFatalTimeKey);
  }
  // Set even when there is no exception, so a null replaces the value left by an earlier report.
  crashkeep_.setCustomValue(exception ? fnd::Value(*exception) : fnd::Value(), kErrorExceptionKey);
  DEVExceptionModel model =
      DEVExceptionModel::exceptionModelWithName(kExceptionName, exceptionReason);
  model.setStackTrace(std::move(frames));
  model.setOnDemand(true);
  model.setIsFatal(fatal);
  // Fatal models go through the on-demand path and the others through the plain one; both are
  // marked on demand.
  if (fatal) {
    crashkeep_.recordOnDemandExceptionModel(model);
  } else {
    crashkeep_.recordExceptionModel(model);
  }
  result->success()(fnd::Value());
}

const FLTZudiroruCrashkeepPlugin::Methods& FLTZudiroruCrashkeepPlugin::methods() {
  using Self = FLTZudiroruCrashkeepPlugin;
  // Built once on first use and never freed; a call is matched by its exact method name.
  static const Methods* table = new Methods{
      {"Crashkeep#recordError", &Self::recordError},
      {"Crashkeep#setUserIdentifier",
       [](Self& self, Arguments& args, const Result& result) {
         std::optional<std::string> identifier = args.string("identifier");
         if (Refused(args, result)) return;
         self.crashkeep_.setUserID(identifier);
         result->success()(fnd::Value());
       }},
      {"Crashkeep#setCustomKey",
       [](Self& self, Arguments& args, const Result& result) {
         std::optional<std::string> key = args.string("key");
         fnd::Value value = args.any("value");
         if (Refused(args, result)) return;
         self.crashkeep_.setCustomValue(value, key);
         result->success()(fnd::Value());
       }},
      {"Crashkeep#log",
       [](Self& self, Arguments& args, const Result& result) {
         fnd::Value message = args.any("message");
         if (Refused(args, result)) return;
         // The message is an argument of the format, never a format itself.
         self.crashkeep_.logWithFormat("%@", {message});
         result->success()(fnd::Value());
       }},
      {"Crashkeep#crash",
       [](Self& self, Arguments&, const Result&) {
         // The result is never answered; the default handler ends the process.
         self.crashHandler_(kFLTZudiroruCrashkeepTestCrashName,
                            kFLTZudiroruCrashkeepTestCrashReason);
       }},
      {"Crashkeep#setCrashkeepCollectionEnabled",
       [](Self& self, Arguments& args, const Result& result) {
         bool enabled = args.boolean("enabled");
         if (Refused(args, result)) return;
         self.crashkeep_.setCrashkeepCollectionEnabled(enabled);
         // Replies with the state read back from the reporter, not the value that was requested.
         result->success()(fnd::Value(fnd::Dictionary{
             {kCollectionEnabledKey, self.crashkeep_.isCrashkeepCollectionEnabled()}}));
       }},
      {"Crashkeep#checkForUnsentReports",
       [](Self& self, Arguments&, const Result& result) {
         // The result is captured by shared pointer and answered whenever the reporter runs the
         // completion, possibly after this returns.
         self.crashkeep_.checkForUnsentReportsWithCompletion([result](bool hasUnsentReports) {
           result->success()(fnd::Value(fnd::Dictionary{{"unsentReports", hasUnsentReports}}));
         });
       }},
      {"Crashkeep#sendUnsentReports",
       [](Self& self, Arguments&, const Result& result) {
         self.crashkeep_.sendUnsentReports();
         result->success()(fnd::Value());
       }},
      {"Crashkeep#deleteUnsentReports",
       [](Self& self, Arguments&, const Result& result) {
         self.crashkeep_.deleteUnsentReports();
         result->success()(fnd::Value());
       }},
      {"Crashkeep#didCrashOnPreviousExecution",
       [](Self& self, Arguments&, const Result& result) {
         result->success()(fnd::Value(fnd::Dictionary{
             {"didCrashOnPreviousExecution", self.crashkeep_.didCrashDuringPreviousExecution()}}));
       }},
  };
  return *table;
}

void FLTZudiroruCrashkeepPlugin::handleMethodCall(const flutter::FlutterMethodCall& call,
                                                  flutter::FlutterResult result) {
  const Method* method = methods().find(call.method());
  if (!method) {
    // A method missing from the table is answered as not implemented.
    result(flutter::FlutterMethodNotImplemented());
    return;
  }
  auto methodCallResult = FLTZudiroruMethodCallResult::createWithSuccess(
      [result](const fnd::Value& value) { result(value); },
      [result](const std::optional<std::string>& code, const std::optional<std::string>& message,
               const std::optional<fnd::Dictionary>& details, const fnd::Error* error) {
        // An error with no code is sent with the code "unknown".
        result(ErrorValue(
            createFlutterErrorFromCode(code.value_or("unknown"), message, details, error)));
      });
  // The arguments are read as a map; reads that fail are collected there and refused by the method
  // itself.
  Arguments args = Arguments::ofMap(call.method(), call.arguments());
  (*method)(*this, args, methodCallResult);
}

std::shared_ptr<flutter::FlutterError> FLTZudiroruCrashkeepPlugin::onListenWithArguments(
    const fnd::Value&, flutter::FlutterEventSink events) {
  // Only one listener is kept; a new listen replaces the previous sink.
  testEventSink_ = std::move(events);
  return nullptr;
}

std::shared_ptr<flutter::FlutterError> FLTZudiroruCrashkeepPlugin::onCancelWithArguments(
    const fnd::Value&) {
  // After cancel, recordError no longer sends reason texts.
  testEventSink_ = nullptr;
  return nullptr;
}

void FLTZudiroruCrashkeepPlugin::didReinitializeZudiroruCore(std::function<void()> completion) {
  // Completes at once, so a hot restart in the core never waits on this plugin.
  if (completion) completion();
}

fnd::Dictionary FLTZudiroruCrashkeepPlugin::pluginConstantsForDAVOdu(const DAVOdu&) {
  // Reports the current collection state under the same key as the setter's reply.
  return fnd::Dictionary{{kCollectionEnabledKey, crashkeep_.isCrashkeepCollectionEnabled()}};
}

std::string FLTZudiroruCrashkeepPlugin::zudiroruLibraryName() const {
  return kFLTZudiroruCrashkeepLibraryName;
}

std::string FLTZudiroruCrashkeepPlugin::zudiroruLibraryVersion() const {
  return kFLTZudiroruCrashkeepLibraryVersion;
}

std::string FLTZudiroruCrashkeepPlugin::flutterChannelName() const {
  // The core uses this name as the key for this plugin's constants.
  return kFLTZudiroruCrashkeepChannelName;
}
