/*
 * Drives ZudiroruAnalyticsPlugin end to end over its message channels: each test encodes arguments
 * as Dart would, sends them through a test Flutter engine, and runs the main run loop until the
 * reply arrives. It then checks the reply envelope and what the FacadeTest fixture's engine_,
 * consent_, log_ and persisted config recorded. The fixture builds a DEVAzodavevu over the
 * fixture's analytics and registers the plugin on it, so replies come from the real bridge and
 * codec. Engine state changes are read only after drain(), and a session id is only answered after
 * start().
 */
#include "plugins/zudiroru_analytics/zudiroru_analytics_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analytics/interface/facade_test_support.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/standard_codec.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// The method name is appended to the host interface's channel prefix and passed through
// PigeonChannelName, so each host method has its own channel.
std::string Channel(const std::string& method) {
  return zudiroru::PigeonChannelName(std::string(kZudiroruAnalyticsHostApiChannelPrefix) + method);
}

class AnalyticsPluginTest : public FacadeTest {
 protected:
  AnalyticsPluginTest() {
    // Every callback is filled in so the interface can be built without a real app: the default
    // app always counts as configured, and the installation id lookup answers at once with two
    // empty values.
    DEVAzodavevu::Environment env;
    env.analytics = &analytics();
    env.isDefaultAppConfigured = [] { return true; };
    env.classes = &classes_;
    env.notificationCenter = &center_;
    env.installationID = [](DEVInstallationIDCompletion c) { c(std::nullopt, std::nullopt); };
    env.setZudiroruInstallationID = [](const std::optional<std::string>&) {};
    api_ = std::make_unique<DEVAzodavevu>(std::move(env));
    ZudiroruAnalyticsPlugin::registerWith(
        *flutterEngine_.registrarForPlugin("ZudiroruAnalyticsPlugin"), *api_);
  }
  // The destructor body runs before any member is destroyed, so the Flutter engine is shut down
  // and its pending main-loop work is run while api_, which the plugin refers to, is still alive.
  ~AnalyticsPluginTest() override {
    flutterEngine_.shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
  }

  // Sends raw bytes on a method's channel the way Dart does and waits for the reply's bytes.
  fnd::Data SendBytes(const std::string& method, fnd::Data bytes) {
    auto reply = flutterEngine_.dart().send(Channel(method), std::move(bytes));
    // A reply that never arrives makes runUntil return false, which fails here with the method's
    // name instead of hanging.
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); })) << method;
    return reply->data();
  }
  // Sends an argument list encoded with the interface's codec and decodes the reply.
  Value Send(const std::string& method, Value arguments) {
    auto codec = ZudiroruAnalyticsMessagesPigeonCodec::shared();
    auto reply = flutterEngine_.dart().sendMessage(Channel(method), arguments, codec);
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return reply->received(); })) << method;
    // An undecodable reply becomes the string "malformed", which no expected value equals, so the
    // comparison fails instead of dereferencing an empty optional.
    return reply->message(codec).value_or(Value("malformed"));
  }
  // The success envelope is a one-element list holding the result, so Ok() is [null].
  static Value Ok(Value result = Value()) { return Value(Array{std::move(result)}); }
  // Whether a reply is the bridge's refusal of unusable arguments.
  static bool IsRefusal(const Value& reply) {
    // rfind with position 0 is a starts-with test on the message.
    const Array* list = reply.array();
    return list && list->size() == 3 && (*list)[0] == Value(kZudiroruAnalyticsErrorCode) &&
           (*list)[1].asString().rfind("Invalid arguments for ", 0) == 0;
  }

  flutter::FlutterEngine flutterEngine_;
  std::unique_ptr<DEVAzodavevu> api_;
};

TEST_F(AnalyticsPluginTest, EveryMethodAnswersThroughChannelBytes) {
  start();
  // Four logEvent calls are answered [null], but only two produce events: a missing eventName or
  // the integer 5 in its place yields no event, and parameters "x" yields "share" with empty
  // parameters, as the checks below show.
  EXPECT_EQ(
      Send("logEvent", Array{Dictionary{{"eventName", "select_content"},
                                        {"parameters", Dictionary{{"id", "a"}, {"n", Value()}}}}}),
      Ok());
  EXPECT_EQ(Send("logEvent", Array{Dictionary{{"parameters", Dictionary{{"id", "a"}}}}}), Ok());
  EXPECT_EQ(Send("logEvent", Array{Dictionary{{"eventName", 5}}}), Ok());
  EXPECT_EQ(Send("logEvent", Array{Dictionary{{"eventName", "share"}, {"parameters", "x"}}}), Ok());
  EXPECT_EQ(Send("setUserId", Array{"user-1"}), Ok());
  EXPECT_EQ(Send("setUserId", Array{Value()}), Ok());
  EXPECT_EQ(Send("setUserProperty", Array{"favourite_food", "pizza"}), Ok());
  EXPECT_EQ(Send("setAnalyticsCollectionEnabled", Array{false}), Ok());
  EXPECT_EQ(Send("setSessionTimeoutDuration", Array{Value::Int64(1800)}), Ok());
  EXPECT_EQ(Send("setDefaultEventParameters", Array{Dictionary{{"plan", "gold"}}}), Ok());
  EXPECT_EQ(Send("setDefaultEventParameters", Array{Value()}), Ok());
  drain();
  std::vector<ZIVIncomingEvent> events = engine_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "select_content");
  EXPECT_EQ(events[0].parameters, (Dictionary{{"id", "a"}, {"n", Value()}}));
  EXPECT_EQ(events[1].name, "share");
  EXPECT_TRUE(events[1].parameters.empty());
  // Calls are matched by presence only, so their order and repetitions do not matter.
  std::vector<std::string> calls = engine_->calls();
  auto has = [&calls](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has("setUserAttribute:_id"));
  EXPECT_TRUE(has("removeUserAttribute:_id"));
  EXPECT_TRUE(has("removeUserAttribute:_lair"));
  EXPECT_TRUE(has("setUserAttribute:favourite_food"));
  EXPECT_TRUE(has("setEnabled:0"));
  EXPECT_TRUE(has("setSessionTimeoutInterval:1800"));
  // The outer optional shows that default parameters were set at all; the inner one is empty
  // because the last call passed null.
  ASSERT_TRUE(engine_->defaultParameters);
  EXPECT_EQ(*engine_->defaultParameters, std::nullopt);
  // Turning collection off reaches the persisted configuration, not only the engine's call log.
  EXPECT_EQ(persistedConfig_->measurementEnabledState(), ZIVMeasurementEnabledStateDisabled);
}

TEST_F(AnalyticsPluginTest, SetConsentTakesFourKeys) {
  struct Case {
    const char* name;
    Dictionary given;
    Dictionary expected;  // The explicit settings afterwards.
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"unknown keys", {{"adStorage", true}, {"ad_storage", "granted"}}, {}},
      {"null leaves a type out", {{"adStorageConsentGranted", Value()}}, {}},
      {"all four",
       {{"adStorageConsentGranted", true},
        {"analyticsStorageConsentGranted", false},
        {"adPersonalizationSignalsConsentGranted", true},
        {"adUserDataConsentGranted", false}},
       {{"ad_storage", "granted"},
        {"analytics_storage", "denied"},
        {"ad_personalization", "granted"},
        {"ad_user_data", "denied"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and log are cleared for each case, so each case sees only what its own call left
    // behind.
    consent_->clearAllSettings();
    log_.clear();
    EXPECT_EQ(Send("setConsent", Array{c.given}), Ok());
    EXPECT_EQ(consent_->consentSettings().value_or(Dictionary()), c.expected);
    // An empty map still reaches the engine's consent call, which discards it.
    EXPECT_EQ(log_.withCode(25041).size(), c.expected.empty() ? 1u : 0u);
  }
  // This is checked only after the last case, so it is the source recorded by the latest
  // setConsent call.
  EXPECT_EQ(consent_->consentSource(), 10);
}

TEST_F(AnalyticsPluginTest, IdentifiersAndSession) {
  // With no instance id yet, the answer is [null], which equals Ok().
  EXPECT_EQ(Send("getAppInstanceId", Value()), Ok());  // None yet.
  analytics().setAppInstanceIDAfterReset(std::string("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(Send("getAppInstanceId", Value()), Ok("0123456789ABCDEF0123456789ABCDEF"));

  // Before the engine is ready the session id is the engine's error, as a foreign error.
  Value error = Send("getSessionId", Value());
  const Array* list = error.array();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_NE((*list)[0].asString().find("Analytics uninitialized"), std::string::npos);
  // The class of the error the engine raised.
  EXPECT_EQ((*list)[1], Value("NSError"));
  EXPECT_EQ((*list)[2].asString().rfind("Stacktrace: ", 0), 0u);

  start();
  drain();
  // Once started and drained, the engine has a session id, and the reply is the success envelope
  // around it.
  EXPECT_EQ(Send("getSessionId", Value()), Ok(Value::Int64(engine_->sessionID)));
}

TEST_F(AnalyticsPluginTest, OnDeviceConversionUserData) {
  start();
  drain();
  // Sixty-four 'a' characters reach the engine as 32 bytes of 0xaa, per the last check below.
  std::string digest(64, 'a');
  EXPECT_EQ(Send("initiateOnDeviceConversionMeasurement",
                 Array{Dictionary{{"hashedEmailAddress", digest},
                                  {"emailAddress", "a@quellmark.example"},
                                  {"phoneNumber", Value()},
                                  {"hashedPhoneNumber", 7}}}),
            Ok());
  // Each round flushes the analytics queue, advances the test clock by 0.5 and drains. After two
  // rounds, both user-data entries are recorded: the plain email first and the hashed one second,
  // while the null phone number and the integer hashed phone number produce nothing.
  for (int i = 0; i < 2; ++i) {
    analytics().queue()->sync([] {});
    clock_->advance(0.5);
    drain();
  }
  ASSERT_EQ(engine_->userData.size(), 2u);
  EXPECT_EQ(engine_->userData[0], (Dictionary{{"email_address", "a@quellmark.example"}}));
  EXPECT_EQ(engine_->userData[1], (Dictionary{{"hashed_email_address", fnd::Data(32, 0xaa)}}));
}

TEST_F(AnalyticsPluginTest, BadInputNeverCrashesAndStoresNothingInvalid) {
  start();
  drain();
  const fnd::Data garbage = {0x0c, 0x05, 0xff, 0xfe, 0x07};
  struct Case {
    const char* method;
    Value arguments;
  };
  Dictionary tooMany;
  // Ten thousand integer parameters, used both as event parameters and as default parameters.
  for (int i = 0; i < 10000; ++i) tooMany.set("p" + std::to_string(i), i);
  Value nested = Dictionary{{"leaf", 1}};
  // As deep as the codec carries: each level is one map and one list.
  for (int i = 0; i < flutter::kFlutterCodecMaxDepth / 2 - 4; ++i) {
    nested = Value(Dictionary{{"items", Array{nested}}});
  }
  // Each of these breaks the shape or types of the argument list itself, such as a double for the
  // int64 timeout or an integer map key, and the bridge refuses it. By contrast, logEvent with
  // eventName 5 above has the wrong type inside the event map and is answered [null].
  const Case refused[] = {
      {"logEvent", Value()},
      {"logEvent", Value("not a list")},
      {"logEvent", Array{"not a map"}},
      {"setUserProperty", Array{Value(), "v"}},
      {"setUserProperty", Array{"name", 5}},
      {"setUserId", Array{Value(Array{})}},
      {"setAnalyticsCollectionEnabled", Array{}},
      {"setAnalyticsCollectionEnabled", Array{"yes"}},
      {"setSessionTimeoutDuration", Array{"1800"}},
      {"setSessionTimeoutDuration", Array{1.5}},
      {"setConsent", Array{Value()}},
      {"setDefaultEventParameters", Array{Dictionary{{1, "x"}}}},
      {"initiateOnDeviceConversionMeasurement", Array{}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.arguments.description());
    EXPECT_TRUE(IsRefusal(Send(c.method, c.arguments)));
  }
  // Garbage bytes, and lists nested deeper than the codec reads, are not messages: the channel
  // answers with the decode-error envelope naming the offset, not a crash.
  fnd::Data tooDeep;
  // Each 0x0c 0x01 pair opens a one-element list, so the bytes nest ten lists past the codec's
  // maximum depth before the final 0x00.
  for (int i = 0; i < flutter::kFlutterCodecMaxDepth + 10; ++i) {
    tooDeep.push_back(0x0c);
    tooDeep.push_back(0x01);
  }
  tooDeep.push_back(0x00);
  for (const fnd::Data& bytes : {garbage, tooDeep}) {
    // The reply is decoded with the interface codec: its first element is the error code and its
    // second the message.
    auto envelope =
        ZudiroruAnalyticsMessagesPigeonCodec::shared()->decode(SendBytes("logEvent", bytes));
    ASSERT_TRUE(envelope && envelope->isArray() && envelope->array()->size() == 3u);
    EXPECT_EQ(envelope->array()->at(0), Value("decode-error"));
    EXPECT_NE(envelope->array()->at(1).asString().find("offset"), std::string::npos)
        << envelope->description();
  }
  // Oversized values reach the engine's rules; the bridge answers [null].
  const Case accepted[] = {
      {"logEvent", Array{Dictionary{{"eventName", "big"},
                                    {"parameters", Dictionary{{"v", std::string(1 << 20, 'x')}}}}}},
      {"logEvent", Array{Dictionary{{"eventName", "many"}, {"parameters", tooMany}}}},
      {"logEvent", Array{Dictionary{{"eventName", "purchase"},
                                    {"parameters", Dictionary{{"items", Array{nested}}}}}}},
      {"setDefaultEventParameters", Array{tooMany}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Send(c.method, c.arguments), Ok());
  }
  drain();
  // All three logEvent calls among the accepted cases produce events despite their size.
  EXPECT_EQ(engine_->events().size(), 3u);
}

}  // namespace
