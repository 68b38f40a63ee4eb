/*
 * Tests the crash-report bridge plugin by driving its method channel through a test engine the way
 * Dart would. Each test then checks what reached the crash-report SDK object and the test event
 * stream. A fixture builds one registered plugin per test over a fresh SDK object, registry and
 * manual clock. It also routes the plugin's test crash into a recorded list instead of ending the
 * process. Each call pumps the main run loop until the host answers, since answers arrive
 * asynchronously; the death and lifetime tests build their own objects so they can observe process
 * exit and freeing.
 */
#include "plugins/zudiroru_crashkeep/zudiroru_crashkeep_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/manual_clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/test_home.h"
#include "platform/vendor/core/davodu.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// Channel the plugin answers on; every Call in these tests goes to it.
constexpr const char* kChannel = "plugins.flutter.io/zudiroru_crashkeep";
// Event channel on which recordError reports its reason; tests listen on it to count those events.
constexpr const char* kStream = "plugins.flutter.io/zudiroru_crashkeep_test_stream";
constexpr const char* kFatalTimeKey = kDEVCrashkeepOnDemandFatalTimeKey;

// Builds one stack frame map as Dart sends it; values pass through untouched so tests can send
// wrong kinds on purpose.
Value Frame(Value className, Value method, Value file, Value line) {
  return Value(
      Dictionary{{"class", className}, {"method", method}, {"file", file}, {"line", line}});
}

class CrashkeepPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static SDK state is reset before and after each test so an app configured by one test cannot
    // leak into the next.
    DAVOdu::resetForTesting();
    // The crash callback appends "name: reason" to crashes_, so Crashkeep#crash can be observed
    // without ending the test process.
    plugin_ = FLTZudiroruCrashkeepPlugin::createRegisteredWith(
        registry_, crashkeep_, clock_, [this](const std::string& name, const std::string& reason) {
          crashes_.push_back(name + ": " + reason);
        });
    FLTZudiroruCrashkeepPlugin::registerWithRegistrar(
        *engine_.registrarForPlugin("FLTZudiroruCrashkeepPlugin"), plugin_);
  }
  void TearDown() override {
    // The engine is shut down first and the run loop drained after, so queued replies and teardown
    // tasks finish before the fixture's members are destroyed.
    engine_.shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    DAVOdu::resetForTesting();
  }

  // Calls a method the way Dart does and returns the decoded envelope once the host answered.
  Value Call(const std::string& method, const Value& arguments = Value()) {
    auto reply = engine_.dart().invokeMethod(kChannel, method, arguments);
    EXPECT_NE(reply, nullptr);
    // Waits for the answer, and if none arrives fails the test with the method name rather than
    // reading an empty reply.
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); }))
        << method << " got no answer";
    // The fallback value never equals an expected answer, so a reply that cannot be decoded makes
    // the caller's comparison fail visibly.
    return reply->envelope().value_or(Value("malformed envelope"));
  }

  // Checks the error envelope every argument refusal uses: code "invalid-arguments" and the exact
  // message, which names the method and the offending key.
  static void ExpectInvalid(const Value& answer, const std::string& message) {
    auto error = flutter::FlutterError::fromValue(answer);
    ASSERT_NE(error, nullptr) << answer.description();
    EXPECT_EQ(error->code(), "invalid-arguments");
    EXPECT_EQ(error->message(), message);
  }

  fnd::ScopedTestHome home_;
  // Starts half a second past a whole second, so the fatal time stamped on a report shows the
  // rounding: 1700000000.5 becomes 1700000001.
  std::shared_ptr<dispatch::ManualClock> clock_ =
      std::make_shared<dispatch::ManualClock>(1700000000.5);
  DEVCrashkeep crashkeep_;
  FLTZudiroruPluginRegistry registry_;
  flutter::FlutterEngine engine_;
  std::shared_ptr<FLTZudiroruCrashkeepPlugin> plugin_;
  std::vector<std::string> crashes_;
};

TEST_F(CrashkeepPluginTest, RegistrationAnnouncesTheBridgeAndItsConstants) {
  // Registration adds the bridge to the user agent and names Flutter as the development platform,
  // with "-1" as its version.
  EXPECT_NE(DAVOdu::zudiroruUserAgent().find("flutter-dero-cls/5.0.6"), std::string::npos);
  EXPECT_EQ(crashkeep_.developmentPlatformName(), "Flutter");
  EXPECT_EQ(crashkeep_.developmentPlatformVersion(), "-1");
  ASSERT_EQ(plugin_->testEventChannel()->name(), kStream);

  ASSERT_TRUE(DAVOdu::configureWithName("app", DEVOptions("1:a", "1")));
  auto app = DAVOdu::appNamed("app");
  // The constants follow the SDK's collection switch at the moment they are read, so toggling it
  // changes the next answer.
  EXPECT_EQ(registry_.pluginConstantsForDAVOdu(*app),
            (Dictionary{{kChannel, Dictionary{{"isCrashkeepCollectionEnabled", true}}}}));
  crashkeep_.setCrashkeepCollectionEnabled(false);
  EXPECT_EQ(registry_.pluginConstantsForDAVOdu(*app),
            (Dictionary{{kChannel, Dictionary{{"isCrashkeepCollectionEnabled", false}}}}));

  bool reinitialized = false;
  // The completion must run synchronously, because the flag is checked right after the call.
  registry_.didReinitializeZudiroruCore([&] { reinitialized = true; });
  EXPECT_TRUE(reinitialized);
}

TEST_F(CrashkeepPluginTest, RecordErrorWithAReasonTellsTheListenerAndBuildsTheModel) {
  // Listening first matters: the stream event is counted only for an active listener.
  engine_.dart().listen(kStream);
  dispatch::RunLoop::main().runUntilIdle();

  Value answer = Call(
      "Crashkeep#recordError",
      Dictionary{{"reason", "while building Foo"},
                 {"information", "The widget was Foo"},
                 {"exception", "StateError: bad state"},
                 {"fatal", false},
                 {"stackTraceElements",
                  Array{Frame("Foo", "build", "package:app/foo.dart", 12),
                        Frame("", "main", "main.dart", "7"), Frame("Bar", "run", Value(), 3.9)}}});
  EXPECT_EQ(answer, Value());
  // The listener gets "thrown " followed by the reason, the same text that is stored as
  // flutter_error_reason.
  EXPECT_EQ(engine_.dart().events(kStream), (std::vector<Value>{"thrown while building Foo"}));

  auto reports = crashkeep_.sentReports();
  ASSERT_EQ(reports.size(), 1u);
  const DEVCrashkeep::Report& report = reports[0];
  EXPECT_FALSE(report.onDemand);  // Not fatal: recorded as an ordinary exception.
  EXPECT_EQ(report.model.name(), "FlutterError");
  // The model reason joins the exception and the reason as exception + ". Error thrown " + reason
  // + ".".
  EXPECT_EQ(report.model.reason(), "StateError: bad state. Error thrown while building Foo.");
  // The model is marked on demand even for this non-fatal error, while the report's own onDemand
  // flag stays false.
  EXPECT_TRUE(report.model.onDemand());
  EXPECT_FALSE(report.model.isFatal());
  EXPECT_EQ(report.model.stackTrace(),
            (std::vector<DEVStackFrame>{
                DEVStackFrame::stackFrameWithSymbol("Foo.build", "package:app/foo.dart", 12),
                DEVStackFrame::stackFrameWithSymbol(".main", "main.dart", 7),
                DEVStackFrame::stackFrameWithSymbol("Bar.run", std::nullopt, 3)}));
  EXPECT_EQ(report.customValues,
            (Dictionary{{"flutter_error_reason", "thrown while building Foo"},
                        {"flutter_error_exception", "StateError: bad state"}}));
  // The information text becomes one log line; the variants test shows that an empty one adds
  // none.
  EXPECT_EQ(report.logs, (std::vector<std::string>{"The widget was Foo"}));
}

TEST_F(CrashkeepPluginTest, RecordErrorVariants) {
  // Each case gives the arguments and what the report should then show: model reason, fatal flag
  // and number of log lines.
  struct Case {
    const char* what;
    Dictionary arguments;
    std::optional<std::string> modelReason;
    bool fatal;
    size_t logs;
  } cases[] = {
      {"null reason, fatal",
       Dictionary{{"reason", Value()}, {"exception", "E1"}, {"fatal", true}, {"information", ""}},
       "E1", true, 0},
      {"missing reason and information", Dictionary{{"exception", "E2"}}, "E2", false, 0},
      {"fatal given as a number", Dictionary{{"reason", "r"}, {"exception", "E3"}, {"fatal", 1}},
       "E3. Error thrown r.", true, 0},
      {"no exception text", Dictionary{{"reason", "r"}, {"information", "i"}},
       "(null). Error thrown r.", false, 1},
      {"null arguments", Dictionary{}, std::nullopt, false, 0},
  };
  engine_.dart().listen(kStream);
  dispatch::RunLoop::main().runUntilIdle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DEVCrashkeep crashkeep;
    // Each case gets its own SDK object and plugin, registered under a registrar named after the
    // case, so reports from earlier cases are never counted.
    auto plugin = FLTZudiroruCrashkeepPlugin::createRegisteredWith(registry_, crashkeep, clock_);
    FLTZudiroruCrashkeepPlugin::registerWithRegistrar(*engine_.registrarForPlugin(c.what), plugin);
    // Old messages are cleared and the stream is listened to again so the event count below covers
    // this case alone.
    engine_.dart().clearMessages();
    engine_.dart().listen(kStream);
    dispatch::RunLoop::main().runUntilIdle();

    // An empty case dictionary stands for Dart sending null arguments, which must still produce a
    // report with no reason.
    Value arguments = c.arguments.empty() ? Value() : Value(c.arguments);
    EXPECT_EQ(Call("Crashkeep#recordError", arguments), Value());
    auto reports = crashkeep.sentReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].model.reason(), c.modelReason);
    EXPECT_EQ(reports[0].model.isFatal(), c.fatal);
    // A fatal error is sent as an on-demand report; "fatal" given as 1 counts the same as true.
    EXPECT_EQ(reports[0].onDemand, c.fatal);
    EXPECT_EQ(reports[0].logs.size(), c.logs);
    // The fatal time is set before the report is taken, rounded to whole seconds.
    const Value* fatalTime = reports[0].customValues.find(kFatalTimeKey);
    if (c.fatal) {
      ASSERT_NE(fatalTime, nullptr);
      EXPECT_EQ(*fatalTime, Value::Int64(1700000001));
    } else {
      EXPECT_EQ(fatalTime, nullptr);
    }
    // A reason key holding null counts as absent: no stream event and no flutter_error_reason
    // value.
    bool hasReason = c.arguments.find("reason") && !c.arguments.get("reason").isNull();
    EXPECT_EQ(engine_.dart().events(kStream).size(), hasReason ? 1u : 0u);
    EXPECT_EQ(reports[0].customValues.contains("flutter_error_reason"), hasReason);
  }
}

TEST_F(CrashkeepPluginTest, SimpleCallsReachTheSdk) {
  EXPECT_EQ(Call("Crashkeep#setUserIdentifier", Dictionary{{"identifier", "u-1"}}), Value());
  EXPECT_EQ(crashkeep_.userID(), "u-1");
  EXPECT_EQ(Call("Crashkeep#setUserIdentifier", Dictionary{}), Value());
  EXPECT_EQ(crashkeep_.userID(), std::nullopt);

  EXPECT_EQ(Call("Crashkeep#setCustomKey", Dictionary{{"key", "k"}, {"value", "v"}}), Value());
  EXPECT_EQ(Call("Crashkeep#setCustomKey", Dictionary{{"key", "n"}, {"value", 3}}), Value());
  EXPECT_EQ(crashkeep_.customValues(), (Dictionary{{"k", "v"}, {"n", 3}}));

  EXPECT_EQ(Call("Crashkeep#log", Dictionary{{"message", "%d items at 100%%"}}), Value());
  EXPECT_EQ(crashkeep_.logs(), (std::vector<std::string>{"%d items at 100%%"}));
}

TEST_F(CrashkeepPluginTest, CollectionAndUnsentReports) {
  // Turning collection off answers with the new state; with it off, recorded errors stay unsent
  // until they are sent or deleted.
  EXPECT_EQ(Call("Crashkeep#setCrashkeepCollectionEnabled", Dictionary{{"enabled", false}}),
            Value(Dictionary{{"isCrashkeepCollectionEnabled", false}}));
  Call("Crashkeep#recordError", Dictionary{{"exception", "E"}});
  // Answered from the SDK's queue, not the main thread.
  EXPECT_EQ(Call("Crashkeep#checkForUnsentReports"), Value(Dictionary{{"unsentReports", true}}));
  // Sending moves the queued report to sent, so the next check finds nothing unsent.
  EXPECT_EQ(Call("Crashkeep#sendUnsentReports"), Value());
  EXPECT_EQ(crashkeep_.sentReports().size(), 1u);
  EXPECT_EQ(Call("Crashkeep#checkForUnsentReports"), Value(Dictionary{{"unsentReports", false}}));

  Call("Crashkeep#recordError", Dictionary{{"exception", "E"}});
  // Deleting drops the queued report without sending it, so the sent count stays at one.
  EXPECT_EQ(Call("Crashkeep#deleteUnsentReports"), Value());
  EXPECT_TRUE(crashkeep_.unsentReports().empty());
  EXPECT_EQ(crashkeep_.sentReports().size(), 1u);

  EXPECT_EQ(Call("Crashkeep#didCrashOnPreviousExecution"),
            Value(Dictionary{{"didCrashOnPreviousExecution", false}}));
  crashkeep_.setDidCrashDuringPreviousExecution(true);
  EXPECT_EQ(Call("Crashkeep#didCrashOnPreviousExecution"),
            Value(Dictionary{{"didCrashOnPreviousExecution", true}}));
}

TEST_F(CrashkeepPluginTest, TheTestCrashNeverAnswers) {
  // Invoked directly rather than through Call, because the test crash leaves the call unanswered
  // and Call would wait for a reply.
  auto reply = engine_.dart().invokeMethod(kChannel, "Crashkeep#crash", Value());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(reply->received());
  EXPECT_EQ(crashes_, (std::vector<std::string>{
                          "ZudiroruCrashkeepTestCrash: This is a test crash caused by calling "
                          ".crash() in Dart."}));
}

TEST(CrashkeepPluginDeathTest, TheDefaultTestCrashEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process, so the engine and run
  // loop in the child start clean.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fnd::ScopedTestHome home;
  EXPECT_DEATH(
      {
        DEVCrashkeep crashkeep;
        FLTZudiroruPluginRegistry registry;
        flutter::FlutterEngine engine;
        auto plugin = FLTZudiroruCrashkeepPlugin::createRegisteredWith(registry, crashkeep);
        FLTZudiroruCrashkeepPlugin::registerWithRegistrar(*engine.registrarForPlugin("p"), plugin);
        engine.dart().invokeMethod(kChannel, "Crashkeep#crash", Value());
        dispatch::RunLoop::main().runUntilIdle();
      },
      "uncaught exception 'ZudiroruCrashkeepTestCrash', reason: 'This is a test crash");
}

TEST_F(CrashkeepPluginTest, UnknownMethodsAndUnusableArguments) {
  // Method names need the Crashkeep# prefix; anything else, including a bare "crash", is answered
  // as not implemented.
  EXPECT_EQ(Call("Crashkeep#unknown"), flutter::FlutterMethodNotImplemented());
  EXPECT_EQ(Call("crash"), flutter::FlutterMethodNotImplemented());

  struct Case {
    const char* method;
    Value arguments;
    const char* message;
  } cases[] = {
      {"Crashkeep#recordError", "not a map",
       "Invalid arguments for Crashkeep#recordError: the arguments must be a map."},
      {"Crashkeep#recordError", Dictionary{{"stackTraceElements", "x"}},
       "Invalid arguments for Crashkeep#recordError: \"stackTraceElements\" must be a list."},
      {"Crashkeep#recordError", Dictionary{{"stackTraceElements", Array{5}}},
       "Invalid arguments for Crashkeep#recordError: every element of \"stackTraceElements\" "
       "must be a map."},
      {"Crashkeep#recordError",
       Dictionary{{"stackTraceElements", Array{Frame("A", "b", "f", Array{})}}},
       "Invalid arguments for Crashkeep#recordError: \"line\" must be a number."},
      {"Crashkeep#recordError", Dictionary{{"reason", 5}},
       "Invalid arguments for Crashkeep#recordError: \"reason\" must be a string."},
      {"Crashkeep#setUserIdentifier", Dictionary{{"identifier", 5}},
       "Invalid arguments for Crashkeep#setUserIdentifier: \"identifier\" must be a string."},
      {"Crashkeep#setCrashkeepCollectionEnabled", Dictionary{{"enabled", "yes"}},
       "Invalid arguments for Crashkeep#setCrashkeepCollectionEnabled: \"enabled\" must be a "
       "boolean."},
      {"Crashkeep#log", Array{"message"},
       "Invalid arguments for Crashkeep#log: the arguments must be a map."},
  };
  engine_.dart().listen(kStream);
  // Each bad call is refused as a whole, and the checks below show that no part of any argument
  // reached the SDK or the listener.
  for (const Case& c : cases) ExpectInvalid(Call(c.method, c.arguments), c.message);
  // Nothing reached the SDK or the listener.
  EXPECT_TRUE(crashkeep_.sentReports().empty());
  EXPECT_TRUE(crashkeep_.logs().empty());
  EXPECT_EQ(crashkeep_.userID(), std::nullopt);
  EXPECT_TRUE(crashkeep_.isCrashkeepCollectionEnabled());
  EXPECT_TRUE(engine_.dart().events(kStream).empty());

  // Bytes that are no method call at all.
  auto reply = engine_.dart().send(kChannel, fnd::Data{0xff, 1});
  dispatch::RunLoop::main().runUntilIdle();
  // A message that cannot be decoded as a method call still gets an error envelope, carrying the
  // codec's decode error code.
  auto error = flutter::FlutterError::fromValue(reply->envelope().value_or(Value()));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), flutter::kFlutterDecodeErrorCode);
}

TEST_F(CrashkeepPluginTest, ACancelledListenerHearsNothing) {
  engine_.dart().listen(kStream);
  dispatch::RunLoop::main().runUntilIdle();
  // After cancelling, recordError still reports to the SDK but sends no event.
  engine_.dart().cancel(kStream);
  dispatch::RunLoop::main().runUntilIdle();
  Call("Crashkeep#recordError", Dictionary{{"reason", "r"}, {"exception", "E"}});
  EXPECT_TRUE(engine_.dart().events(kStream).empty());
  EXPECT_EQ(crashkeep_.sentReports().size(), 1u);
}

}  // namespace

namespace {

TEST(CrashkeepPluginLifeTest, ARegisteredPluginIsFreedWithItsEngineAndRegistry) {
  // The plugin keeps its test event channel, which keeps the channel's stream handler.
  DAVOdu::resetForTesting();
  DEVCrashkeep crashkeep;
  std::weak_ptr<FLTZudiroruCrashkeepPlugin> plugin;
  {
    // The registry and engine live only in this scope, so destroying them at its end must release
    // the last strong references to the plugin.
    FLTZudiroruPluginRegistry registry;
    flutter::FlutterEngine engine;
    auto registered = FLTZudiroruCrashkeepPlugin::createRegisteredWith(
        registry, crashkeep, nullptr, [](const std::string&, const std::string&) {});
    FLTZudiroruCrashkeepPlugin::registerWithRegistrar(
        *engine.registrarForPlugin("FLTZudiroruCrashkeepPlugin"), registered);
    plugin = registered;
    // A listening stream: the plugin holds the sink too.
    engine.dart().listen(kStream);
    dispatch::RunLoop::main().runUntilIdle();
    // While the engine runs, the registry and registrar keep the plugin alive even though this
    // test holds it only weakly.
    ASSERT_FALSE(plugin.expired());
    engine.shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
  }
  // Once the engine and registry are gone the plugin must be freed, so nothing it owns, channel
  // handler or sink, may hold it strongly.
  EXPECT_TRUE(plugin.expired());
  DAVOdu::resetForTesting();
}

}  // namespace
