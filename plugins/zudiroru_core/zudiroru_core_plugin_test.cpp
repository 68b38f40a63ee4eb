/*
 * Tests the core plugin end to end through a real engine and its Dart side: each test resets the
 * app registry, may write an options file into a temporary main bundle, starts the plugin, then
 * sends Pigeon messages and checks the decoded replies or the raw reply bytes. Replies are posted
 * to the main run loop, so every send drains that loop before the reply is read. SlowBridge stands
 * in for a second registered plugin whose reinitialisation finishes only when a test runs its
 * stored completion, which is how the hot-restart wait is observed.
 */
#include "plugins/zudiroru_core/zudiroru_core_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"
#include "plugins/zudiroru_core/core_messages.h"
#include "plugins/zudiroru_core/pigeon.h"

namespace {

using fnd::Array;
using fnd::Value;

// The registry's key for the core plugin, under which its (empty) constants reach Dart.
constexpr const char* kCoreChannel = "dev.flutter.pigeon.ZudiroruCoreHostApi.initializeApp";

// A bridge whose reinitialisation answers only when the test says so.
class SlowBridge : public FLTZudiroruPlugin {
 public:
  // The completion is stored and never run here, so the core's reply stays pending until the test
  // calls it, from the main thread or from another thread.
  void didReinitializeZudiroruCore(std::function<void()> completion) override {
    pending.push_back(std::move(completion));
  }
  fnd::Dictionary pluginConstantsForDAVOdu(const DAVOdu&) override { return {{"slow", true}}; }
  std::string zudiroruLibraryName() const override { return "slow-bridge"; }
  std::string zudiroruLibraryVersion() const override { return "1.0"; }
  std::string flutterChannelName() const override { return "plugins.flutter.io/slow"; }

  // Completions in the order the core asked for them; a test indexes them by call count.
  std::vector<std::function<void()>> pending;
};

class CorePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears every configured app, so no test sees apps left over from another.
    DAVOdu::resetForTesting();
    // The bundle sits under the scoped test home, so the options file written into it goes away
    // with the home.
    bundle_ = home_.path() + "/Bundle";
    ::mkdir(bundle_.c_str(), 0755);
    // Points the main bundle at the empty directory; the core looks for the options file only
    // there, and no file means no default app.
    fnd::Bundle::setMainBundlePath(bundle_);
  }
  void TearDown() override {
    // A test may leave the engine running or may already have shut it down; draining the run loop
    // afterwards lets queued replies and callbacks finish before the registry is reset.
    if (engine_) engine_->shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    // Restores the main bundle path so the temporary directory is not used after the home is
    // removed.
    fnd::Bundle::setMainBundlePath("");
    DAVOdu::resetForTesting();
  }

  // Writes the options that the default app is built from; the first test checks each of these
  // values in the returned options list, with null where a key is not written here.
  void WriteOptionsFile() {
    ASSERT_TRUE(
        fnd::PropertyList::WriteFile(Value(fnd::Dictionary{{"RIVADO_APP_ID", "1:448:ios:abc"},
                                                           {"RCM_SENDER_ID", "448"},
                                                           {"API_KEY", "key-default"},
                                                           {"PROJECT_ID", "proj"},
                                                           {"BUNDLE_ID", "com.example.app"},
                                                           {"CLIENT_ID", "client-default"},
                                                           {"STORAGE_BUCKET", "bucket"},
                                                           {"DATABASE_URL", "https://db.example"}}),
                                     bundle_ + "/RivadoService-Info.plist"));
  }

  // Makes the plugin the way the shared instance is made, and installs its channels.
  void StartPlugin() {
    // Each call makes a fresh engine and replaces the previous one, so a test that starts twice
    // shuts the first engine down beforehand.
    engine_ = std::make_unique<flutter::FlutterEngine>();
    plugin_ = FLTZudiroruCorePlugin::createRegisteredWith(registry_);
    FLTZudiroruCorePlugin::registerWithRegistrar(
        *engine_->registrarForPlugin("FLTZudiroruCorePlugin"), plugin_);
  }

  // Turns a channel constant into the full Pigeon channel name with no suffix.
  static std::string Channel(const char* name) { return zudiroru::PigeonChannelName(name); }

  // Sends a message the way Dart does and returns the host's decoded reply.
  std::shared_ptr<flutter::FlutterDartReply> SendAsync(const char* name, const Value& message) {
    fnd::Error error;
    auto reply =
        engine_->dart().sendMessage(Channel(name), message, ZudiroruCoreGetCodec(), &error);
    EXPECT_NE(reply, nullptr) << error.description();
    // Draining the loop delivers any reply that was answered at once; a reply that waits on a
    // bridge is still unreceived when this returns.
    dispatch::RunLoop::main().runUntilIdle();
    return reply;
  }
  Value Send(const char* name, const Value& message) {
    auto reply = SendAsync(name, message);
    EXPECT_TRUE(reply->received());
    fnd::Error error;
    auto value = reply->message(ZudiroruCoreGetCodec(), &error);
    EXPECT_TRUE(value) << error.description();
    // An unreadable reply becomes a plain string, so the caller's comparison fails instead of the
    // test crashing.
    return value.value_or(Value("no reply"));
  }
  // The single result of a success envelope.
  static Value Result(const Value& reply) {
    EXPECT_TRUE(reply.isArray() && reply.array()->size() == 1) << reply.description();
    return GetNullableObjectAtIndex(reply, 0);
  }
  static std::shared_ptr<CoreInitializeResponse> Response(const Value& v) {
    auto r = v.recordAs<CoreInitializeResponse>();
    EXPECT_NE(r, nullptr) << v.description();
    // On a mismatch an empty response comes back, so later field checks fail rather than
    // dereferencing null.
    return r ? r : std::make_shared<CoreInitializeResponse>();
  }
  // Fills all fourteen option fields; a null appId makes the vendor core refuse the app, and
  // authDomain is the only source of the custom domain.
  static Value Options(const char* appId, const char* authDomain = nullptr) {
    auto o = CoreZudiroruOptions::make(
        "key-2", appId ? std::optional<std::string>(appId) : std::nullopt, "sender-2", "proj-2",
        authDomain ? std::optional<std::string>(authDomain) : std::nullopt, "https://db2.example",
        "bucket-2", "G-MEASURE", "UA-TRACK", "scheme", "android-client", "ios-client-2",
        "com.example.two", "group.two");
    return Value(std::shared_ptr<fnd::Record>(o));
  }

  // Gives the test its own home directory for the bundle.
  fnd::ScopedTestHome home_;
  std::string bundle_;
  // Owned by the fixture and handed to the plugin, so tests can register further bridges on it
  // after the plugin has started.
  FLTZudiroruPluginRegistry registry_;
  std::unique_ptr<flutter::FlutterEngine> engine_;
  std::shared_ptr<FLTZudiroruCorePlugin> plugin_;
};

TEST_F(CorePluginTest, FirstInitializeCoreDescribesTheDefaultAppFromTheOptionsFile) {
  WriteOptionsFile();
  StartPlugin();
  // The library name and version are put into the user agent when the plugin is created, before
  // any message is sent.
  EXPECT_NE(DAVOdu::zudiroruUserAgent().find("flutter-dero-core/4.3.0"), std::string::npos);

  // The first initializeCore answers with one response per configured app; only the default app
  // exists here, so there is exactly one.
  Value result = Result(Send(kZudiroruCoreInitializeCoreChannel, Value()));
  ASSERT_TRUE(result.isArray());
  ASSERT_EQ(result.array()->size(), 1u);
  auto response = Response(result.array()->at(0));
  EXPECT_EQ(response->name, "[DEFAULT]");
  EXPECT_EQ(response->isAutomaticDataCollectionEnabled, true);
  // Only the core itself is registered, so the constants hold a single empty entry under its key.
  EXPECT_EQ(response->pluginConstants, (fnd::Dictionary{{kCoreChannel, fnd::Dictionary{}}}));
  ASSERT_NE(response->options, nullptr);
  EXPECT_EQ(
      response->options->toList(),
      (Array{"key-default", "1:448:ios:abc", "448", "proj", Value(), "https://db.example", "bucket",
             Value(), Value(), Value(), Value(), "client-default", "com.example.app", Value()}));
}

TEST_F(CorePluginTest, AnExistingDefaultAppIsKeptAndNoOptionsFileMeansNoApp) {
  StartPlugin();
  // With no options file no app is created, and initializeCore answers an empty list inside the
  // success envelope.
  EXPECT_EQ(Result(Send(kZudiroruCoreInitializeCoreChannel, Value())), Value(Array{}));
  engine_->shutDownEngine();

  WriteOptionsFile();
  // The default app configured before the plugin starts is kept, so the options file written just
  // above does not replace it.
  ASSERT_TRUE(DAVOdu::configureWithOptions(DEVOptions("1:already:there", "1")));
  StartPlugin();
  EXPECT_EQ(DAVOdu::defaultApp()->options().rivadoAppID(), "1:already:there");
}

TEST_F(CorePluginTest, InitializeAppConfiguresANewAppFromDartOptions) {
  StartPlugin();
  Value reply = Send(kZudiroruCoreInitializeAppChannel,
                     Value(Array{"second", Options("1:2:ios:two", "two.auth.example")}));
  auto response = Response(Result(reply));
  EXPECT_EQ(response->name, "second");
  // What the vendor core keeps: deepLinkURLScheme, authDomain, measurementId, trackingId and
  // androidClientId do not come back.
  EXPECT_EQ(response->options->toList(),
            (Array{"key-2", "1:2:ios:two", "sender-2", "proj-2", Value(), "https://db2.example",
                   "bucket-2", Value(), Value(), Value(), Value(), "ios-client-2",
                   "com.example.two", "group.two"}));
  // The auth domain is kept per app name and can be read back only for names that were configured.
  EXPECT_EQ(FLTZudiroruCorePlugin::getCustomDomain("second"), "two.auth.example");
  EXPECT_EQ(FLTZudiroruCorePlugin::getCustomDomain("unknown"), std::nullopt);
  // An app that could not be configured leaves no domain behind.
  Send(kZudiroruCoreInitializeAppChannel, Value(Array{"refused", Options(nullptr, "x.example")}));
  EXPECT_EQ(FLTZudiroruCorePlugin::getCustomDomain("refused"), std::nullopt);

  // The same name again answers the existing app and ignores what was sent.
  Value again =
      Send(kZudiroruCoreInitializeAppChannel, Value(Array{"second", Options("1:9:ios:other")}));
  // The answer carries the first configuration's appId, not the new one that was sent.
  EXPECT_EQ(Response(Result(again))->options->appId, "1:2:ios:two");
}

TEST_F(CorePluginTest, InitializeAppForDefaultMapsTheDartName) {
  WriteOptionsFile();
  StartPlugin();
  // "[DEFAULT]" is mapped to the vendor's default name, which already exists from the options
  // file, so the sent appId is ignored.
  Value reply =
      Send(kZudiroruCoreInitializeAppChannel, Value(Array{"[DEFAULT]", Options("1:ignored")}));
  auto response = Response(Result(reply));
  EXPECT_EQ(response->name, "[DEFAULT]");
  EXPECT_EQ(response->options->appId, "1:448:ios:abc");
}

TEST_F(CorePluginTest, InitializeAppThatTheVendorCoreRefusesAnswersAnError) {
  StartPlugin();
  struct Case {
    const char* what;
    Value message;
  } cases[] = {
      {"options without an app id", Value(Array{"noid", Options(nullptr)})},
      {"no options at all", Value(Array{"noopts"})},
      {"an empty list", Value(Array{})},
  };
  // Each form must produce the same error triple, and its details must carry the native error
  // code, so the vendor's failure reaches Dart.
  for (const Case& c : cases) {
    Value reply = Send(kZudiroruCoreInitializeAppChannel, c.message);
    ASSERT_TRUE(reply.isArray()) << c.what;
    ASSERT_EQ(reply.array()->size(), 3u) << c.what;
    EXPECT_EQ(reply.array()->at(0), Value("initialize-app-failed")) << c.what;
    EXPECT_EQ(reply.array()->at(1), Value("Failed to initialize a Zudiroru app instance."));
    const fnd::Dictionary* details = reply.array()->at(2).dictionary();
    ASSERT_NE(details, nullptr) << c.what;
    EXPECT_TRUE(details->contains("nativeErrorCode")) << c.what;
  }
  // None of the three requests may leave an app behind.
  EXPECT_TRUE(DAVOdu::allApps().empty());
}

// An app name of 50 MB in a refused request: the error reply echoes a few hundred bytes of it,
// marked as cut, and stays small.
TEST_F(CorePluginTest, AnErrorEchoesOnlyTheStartOfAHugeAppName) {
  StartPlugin();
  // 50u << 20 is 52,428,800 bytes, the same count that the expected message reports after the
  // first 300 characters.
  const std::string name(50u << 20, 'n');
  auto reply = SendAsync(kZudiroruCoreInitializeAppChannel, Value(Array{name, Options(nullptr)}));
  ASSERT_TRUE(reply->received());
  // The whole encoded reply, far smaller than the name it refers to, stays under 4096 bytes.
  EXPECT_LT(reply->data().size(), 4096u);
  Value error = reply->message(ZudiroruCoreGetCodec()).value_or(Value());
  ASSERT_TRUE(error.isArray() && error.array()->size() == 3u) << reply->data().size();
  EXPECT_EQ(error.array()->at(0), Value("initialize-app-failed"));
  const fnd::Dictionary* details = error.array()->at(2).dictionary();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->get(Value("nativeErrorMessage")).asString(),
            "The options of app " + std::string(300, 'n') +
                "... [cut, 52428800 bytes in all] have no app id.");
  EXPECT_TRUE(DAVOdu::allApps().empty());
}

TEST_F(CorePluginTest, LaterInitializeCoreWaitsForEveryBridge) {
  WriteOptionsFile();
  StartPlugin();
  auto slow = std::make_shared<SlowBridge>();
  // Registered after the plugin has started; the core asks every registered bridge on each
  // initializeCore after the first.
  registry_.registerZudiroruPlugin(slow);

  // The first call answers at once and asks no bridge.
  auto first = SendAsync(kZudiroruCoreInitializeCoreChannel, Value());
  EXPECT_TRUE(first->received());
  EXPECT_TRUE(slow->pending.empty());

  // A hot restart: the answer waits for the slow bridge.
  auto second = SendAsync(kZudiroruCoreInitializeCoreChannel, Value());
  ASSERT_EQ(slow->pending.size(), 1u);
  EXPECT_FALSE(second->received());
  slow->pending[0]();
  dispatch::RunLoop::main().runUntilIdle();
  ASSERT_TRUE(second->received());
  auto response = Response(Result(*second->message(ZudiroruCoreGetCodec())).array()->at(0));
  // Every bridge's constants appear under its flutterChannelName next to the core's own empty
  // entry.
  EXPECT_EQ(response->pluginConstants,
            (fnd::Dictionary{{kCoreChannel, fnd::Dictionary{}},
                             {"plugins.flutter.io/slow", fnd::Dictionary{{"slow", true}}}}));

  // A bridge answering from another thread.
  auto third = SendAsync(kZudiroruCoreInitializeCoreChannel, Value());
  ASSERT_EQ(slow->pending.size(), 2u);
  // The completion runs on another thread; the reply still has to be delivered through the main
  // run loop, so the test waits on the loop rather than checking right away.
  std::thread answer(slow->pending[1]);
  answer.join();
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return third->received(); }));
  EXPECT_EQ(Result(*third->message(ZudiroruCoreGetCodec())).array()->size(), 1u);
}

TEST_F(CorePluginTest, DataCollectionSwitch) {
  WriteOptionsFile();
  StartPlugin();
  struct Case {
    Value message;
    bool expected;
  } cases[] = {
      {Value(Array{"[DEFAULT]", false}), false},
      {Value(Array{"[DEFAULT]", true}), true},
      {Value(Array{"[DEFAULT]"}), false},  // A missing boolean reads as NO.
      {Value(Array{"unknown", true}), false},
  };
  for (const Case& c : cases) {
    // Every call answers [null], whether or not an app was found.
    EXPECT_EQ(Send(kZudiroruAppSetAutomaticDataCollectionEnabledChannel, c.message),
              Value(Array{Value()}));
    EXPECT_EQ(DAVOdu::defaultApp()->isDataCollectionDefaultEnabled(), c.expected)
        << c.message.description();
  }
  // initializeCore reports the state the cases left behind, false.
  Value cores = Result(Send(kZudiroruCoreInitializeCoreChannel, Value()));
  EXPECT_EQ(Response(cores.array()->at(0))->isAutomaticDataCollectionEnabled, false);
}

TEST_F(CorePluginTest, ResourceManagementAndOptionsFromResourceAnswerNull) {
  StartPlugin();
  EXPECT_EQ(Send(kZudiroruAppSetAutomaticResourceManagementEnabledChannel,
                 Value(Array{"[DEFAULT]", true})),
            Value(Array{Value()}));
  EXPECT_EQ(Send(kZudiroruCoreOptionsFromResourceChannel, Value()), Value(Array{Value()}));
}

TEST_F(CorePluginTest, DeleteAnswersOnTheWire) {
  StartPlugin();
  ASSERT_TRUE(DAVOdu::configureWithName("doomed", DEVOptions("1:d", "1")));
  ASSERT_TRUE(DAVOdu::configureWithName("stuck", DEVOptions("1:s", "1")));
  // Makes deleting "stuck" fail with an error while every other name deletes normally.
  DAVOdu::setDeleteAppFault([](const DAVOdu& app) -> std::optional<fnd::Error> {
    if (app.name() != "stuck") return std::nullopt;
    return fnd::Error::withDescription("test", 1, "refused");
  });
  // [null] and the error triple, byte for byte.
  const fnd::Data success = {12, 1, 0};
  fnd::Data failure = {12, 3, 7, 13};
  for (char ch : std::string("delete-failed")) failure.push_back(ch);
  failure.insert(failure.end(), {7, 41});
  for (char ch : std::string("Failed to delete a Zudiroru app instance.")) failure.push_back(ch);
  failure.push_back(0);

  struct Case {
    const char* name;
    fnd::Data expected;
    bool remains;
  } cases[] = {
      {"doomed", success, false},
      {"doomed", success, false},  // Already gone: success.
      {"never-was", success, false},
      {"stuck", failure, true},
  };
  for (const Case& c : cases) {
    // The message is written by hand with the name's length as one byte ahead of its characters,
    // so the raw reply bytes can be compared with the expected ones.
    fnd::Data message = {12, 1, 7, static_cast<uint8_t>(std::string(c.name).size())};
    for (char ch : std::string(c.name)) message.push_back(ch);
    auto reply = engine_->dart().send(Channel(kZudiroruAppDeleteChannel), message);
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_EQ(reply->data(), c.expected) << c.name;
    EXPECT_EQ(DAVOdu::appNamed(c.name) != nullptr, c.remains) << c.name;
  }
}

TEST_F(CorePluginTest, MalformedMessagesGetAnAnswerAndDoNotCrash) {
  WriteOptionsFile();
  StartPlugin();
  // Not a list: the app name reads as absent, which names no app.
  EXPECT_EQ(Send(kZudiroruAppDeleteChannel, Value("[DEFAULT]")), Value(Array{Value()}));
  EXPECT_NE(DAVOdu::defaultApp(), nullptr);
  // Bytes that do not decode get the decode-error envelope saying what was wrong.
  auto reply = engine_->dart().send(Channel(kZudiroruAppDeleteChannel), fnd::Data{12, 5, 7});
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(reply->received());
  auto envelope = reply->message(ZudiroruCoreGetCodec());
  ASSERT_TRUE(envelope && envelope->isArray() && envelope->array()->size() == 3u);
  EXPECT_EQ(envelope->array()->at(0), Value("decode-error"));
  EXPECT_NE(envelope->array()->at(1).asString().find("offset"), std::string::npos)
      << envelope->description();
}

TEST_F(CorePluginTest, ChannelsCanBeClearedAndSuffixed) {
  StartPlugin();
  auto messenger = engine_->binaryMessenger();
  // Passing a null handler removes the delete channel's handler, so a message sent to it gets an
  // empty reply.
  SetUpZudiroruAppHostApi(messenger, nullptr);
  auto cleared = engine_->dart().sendMessage(Channel(kZudiroruAppDeleteChannel), Value(Array{"x"}),
                                             ZudiroruCoreGetCodec());
  // The suffix makes a second set of channels with distinct names next to the unsuffixed ones.
  SetUpZudiroruCoreHostApiWithSuffix(messenger, plugin_, "second");
  auto suffixed = engine_->dart().sendMessage(
      zudiroru::PigeonChannelName(kZudiroruCoreOptionsFromResourceChannel, "second"), Value(),
      ZudiroruCoreGetCodec());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(cleared->data().empty());
  EXPECT_EQ(suffixed->message(ZudiroruCoreGetCodec()), Value(Array{Value()}));
}

}  // namespace
