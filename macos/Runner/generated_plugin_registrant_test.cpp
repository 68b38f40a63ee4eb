#include "macos/Runner/generated_plugin_registrant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/engine_messenger.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/test_home.h"
#include "platform/vendor/core/davodu.h"
#include "plugins/zudiroru_core/core_host_api.h"
#include "plugins/zudiroru_core/pigeon.h"

namespace {

// Hands out the engine's registrars and remembers the keys asked for, in order.
class RecordingRegistry : public flutter::FlutterPluginRegistry {
 public:
  explicit RecordingRegistry(flutter::FlutterEngine& engine) : engine_(engine) {}

  std::shared_ptr<flutter::FlutterPluginRegistrar> registrarForPlugin(
      const std::string& pluginKey) override {
    keys.push_back(pluginKey);
    return engine_.registrarForPlugin(pluginKey);
  }
  bool hasPlugin(const std::string& pluginKey) const override {
    return engine_.hasPlugin(pluginKey);
  }
  fnd::Value valuePublishedByPlugin(const std::string& pluginKey) const override {
    return engine_.valuePublishedByPlugin(pluginKey);
  }

  std::vector<std::string> keys;

 private:
  flutter::FlutterEngine& engine_;
};

TEST(RegisterGeneratedPluginsTest, RegistersTheEighteenPluginsInOrder) {
  fnd::ScopedTestHome home;
  std::string bundle = home.path() + "/Bundle";
  ::mkdir(bundle.c_str(), 0755);
  fnd::Bundle::setMainBundlePath(bundle);
  DAVOdu::resetForTesting();
  fnd::ScopedRestore restore([] {
    fnd::Bundle::setMainBundlePath("");
    DAVOdu::resetForTesting();
  });
  flutter::FlutterEngine engine;
  RecordingRegistry registry(engine);

  RegisterGeneratedPlugins(registry);

  const std::vector<std::string> expected = {
      "AudioSessionPlugin",
      "FLTZudiroruVireldaPlugin",
      "ZudiroruAnalyticsPlugin",
      "FLTZudiroruAuthPlugin",
      "FLTZudiroruCorePlugin",
      "FLTZudiroruCrashkeepPlugin",
      "FLTZudiroruMessagingPlugin",
      "ZudiroruRemoteConfigPlugin",
      "FlutterLocalNotificationsPlugin",
      "FLTRivadoSignInPlugin",
      "JustAudioPlugin",
      "FPPPackageInfoPlusPlugin",
      "PathProviderPlugin",
      "PurchasesFlutterPlugin",
      "SharePlusMacosPlugin",
      "SharedPreferencesPlugin",
      "SignInWithApplePlugin",
      "UrlLauncherPlugin",
  };
  EXPECT_EQ(registry.keys, expected);

  // The external stand-ins record themselves; the others publish nothing.
  for (const char* external :
       {"AudioSessionPlugin", "FlutterLocalNotificationsPlugin", "JustAudioPlugin",
        "FPPPackageInfoPlusPlugin", "PathProviderPlugin", "SharePlusMacosPlugin",
        "SharedPreferencesPlugin", "SignInWithApplePlugin", "UrlLauncherPlugin"}) {
    EXPECT_EQ(registry.valuePublishedByPlugin(external), fnd::Value(external));
  }

  // The core plugin answers on its channels.
  auto reply = engine.dart().sendMessage(
      zudiroru::PigeonChannelName(kZudiroruCoreOptionsFromResourceChannel), fnd::Value(),
      ZudiroruCoreGetCodec());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(reply->message(ZudiroruCoreGetCodec()), fnd::Value(fnd::Array{fnd::Value()}));

  engine.shutDownEngine();
  dispatch::RunLoop::main().runUntilIdle();
}

// A request that cannot be decoded gets the same answer on every generated ("Pigeon") channel of
// every plugin: the error envelope ["decode-error", what was wrong with the offset, null], never
// the empty reply (which Dart reads as a broken channel).
TEST(RegisterGeneratedPluginsTest, EveryPigeonChannelAnswersUndecodableBytesWithADecodeError) {
  fnd::ScopedTestHome home;
  std::string bundle = home.path() + "/Bundle";
  ::mkdir(bundle.c_str(), 0755);
  fnd::Bundle::setMainBundlePath(bundle);
  DAVOdu::resetForTesting();
  fnd::ScopedRestore restore([] {
    fnd::Bundle::setMainBundlePath("");
    DAVOdu::resetForTesting();
  });
  flutter::FlutterEngine engine;
  RegisterGeneratedPlugins(engine);
  dispatch::RunLoop::main().runUntilIdle();

  struct Case {
    const char* what;
    fnd::Data bytes;
    const char* says;
  };
  const Case cases[] = {
      // A list of one string of five bytes, cut after the first.
      {"truncated", {0x0c, 0x01, 0x07, 0x05, 'a'}, "truncated"},
      // A list of one value of type 127, which no codec knows.
      {"unknown type byte", {0x0c, 0x01, 0x7f}, "offset 2"},
  };
  size_t pigeonChannels = 0;
  std::set<std::string> interfaces;
  for (const std::string& channel : engine.engineMessenger()->messageHandlerChannels()) {
    if (channel.rfind(zudiroru::kPigeonChannelPrefix, 0) != 0) continue;
    ++pigeonChannels;
    interfaces.insert(channel.substr(0, channel.rfind('.')));
    for (const Case& c : cases) {
      auto reply = engine.dart().send(channel, c.bytes);
      dispatch::RunLoop::main().runUntilIdle();
      ASSERT_TRUE(reply->received()) << channel;
      auto envelope = flutter::FlutterStandardMessageCodec::sharedInstance()->decode(reply->data());
      ASSERT_TRUE(envelope && envelope->array() && envelope->array()->size() == 3)
          << channel << " " << c.what;
      const fnd::Array& list = *envelope->array();
      EXPECT_EQ(list[0], fnd::Value("decode-error")) << channel << " " << c.what;
      EXPECT_NE(list[1].isString() ? list[1].asString().find(c.says) : std::string::npos,
                std::string::npos)
          << channel << " " << c.what << ": " << list[1].description();
      EXPECT_TRUE(list[2].isNull()) << channel;
    }
  }
  // Core, apps, analytics, auth (six interfaces), remote configuration, sign-in and Virelda.
  EXPECT_GE(interfaces.size(), 12u) << pigeonChannels;

  engine.shutDownEngine();
  dispatch::RunLoop::main().runUntilIdle();
}

}  // namespace
