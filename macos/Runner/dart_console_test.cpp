/*
 * Tests drive a DartConsole against a fresh engine with the core plugin registered (and, per test,
 * the auth, analytics or Virelda plugins), feeding it JSON request lines and checking the lines it
 * prints. SetUp writes a bundle property list, makes the engine and plugin, then the console;
 * TearDown destroys the console before shutting the engine down and draining the main run loop.
 * Run feeds a whole script through the console's run() and returns only what was printed since the
 * previous call. TypedInput and WatchedOutput let a second thread type lines one at a time and
 * wait for expected output, as a person at the console would.
 */
#include "macos/Runner/dart_console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "macos/Runner/json_notation.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/channels.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"
#include "platform/vendor/auth/auth.h"
#include "platform/vendor/core/davodu.h"
#include "platform/vendor/virelda/transaction.h"
#include "platform/vendor/virelda/virelda.h"
#include "plugins/cloud_virelda/virelda_utils.h"
#include "plugins/cloud_virelda/zudiroru_virelda_plugin.h"
#include "plugins/zudiroru_analytics/zudiroru_analytics_plugin.h"
#include "plugins/zudiroru_auth/zudiroru_auth_plugin.h"
#include "plugins/zudiroru_core/zudiroru_core_plugin.h"

namespace runner {
namespace {

// The pigeon channel prefix of the core plugin; requests append the API and method names to it.
constexpr const char* kPrefix = "dev.flutter.pigeon.zudiroru_core_platform_interface.";

// Input that a person (or a program) types one line at a time: reads block until a line is given
// or the input is closed.
class TypedInput : public std::streambuf {
 public:
  // Callable from any thread: appends the line with its newline under the lock and wakes a reader
  // blocked in underflow.
  void type(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ += line + "\n";
    changed_.notify_all();
  }
  // After this, underflow returns eof once the pending text is used up, which ends the console's
  // run().
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 protected:
  // Called whenever the get area is used up: blocks until text is typed or the input is closed.
  // Closed with nothing pending gives eof; otherwise everything typed since the last call becomes
  // the new get area at once, so several lines typed together are read as one chunk.
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    // The swap moves the typed text into current_ without copying; pending_ then holds the
    // previous chunk, hence the clear.
    current_.swap(pending_);
    pending_.clear();
    // The get pointers point into current_'s buffer, so current_ must not change until the next
    // underflow.
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    // Returns the first character without consuming it, as underflow must; the get area begins at
    // it.
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string pending_;  // Guarded by mu_.
  bool closed_ = false;  // Guarded by mu_.
  // Backs the get area; only the reading thread touches it, so it needs no lock.
  std::string current_;  // Reader's thread only.
};

// Output that another thread can wait on.
class WatchedOutput : public std::streambuf {
 public:
  // Waits (at most `seconds`) until the output holds `text`.
  bool waitFor(const std::string& text, double seconds) {
    // The predicate is checked before the first wait and after every notify, so text printed
    // before the call counts too; false means the time ran out first.
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  // Every write from whichever thread appends under the lock and notifies, so a waiter on another
  // thread sees each piece as soon as it lands.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    changed_.notify_all();
    return n;
  }
  // No put area is ever set, so single characters the stream puts arrive here one at a time; eof
  // carries no character and is answered with not_eof to report success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;  // Guarded by mu_.
};

// A host with the core plugin on a fresh engine, and a console that talks to it.
class DartConsoleTest : public ::testing::Test {
 protected:
  // Clears the vendor app registry so no app from an earlier test remains.
  void SetUp() override {
    DAVOdu::resetForTesting();
    std::string bundle = home_.path() + "/Bundle";
    ::mkdir(bundle.c_str(), 0755);
    // The plist in the test home's bundle directory supplies the default app's options;
    // CoreChannelsInJson finds its API key "key" among them.
    ASSERT_TRUE(fnd::PropertyList::WriteFile(
        fnd::Value(fnd::Dictionary{{"RIVADO_APP_ID", "1:1:ios:1"}, {"API_KEY", "key"}}),
        bundle + "/RivadoService-Info.plist"));
    // Without this the plist would not be found through the main bundle.
    fnd::Bundle::setMainBundlePath(bundle);
    engine_ = std::make_unique<flutter::FlutterEngine>();
    plugin_ = FLTZudiroruCorePlugin::createRegisteredWith(registry_);
    FLTZudiroruCorePlugin::registerWithRegistrar(
        *engine_->registrarForPlugin("FLTZudiroruCorePlugin"), plugin_);
    // The console comes last, after the plugin has registered its channels on the engine.
    console_ = std::make_unique<DartConsole>(engine_->dart(), out_);
  }
  // Order matters: the console removes its handler while the endpoint still exists, then the
  // engine stops and the main run loop runs work still posted to it before the bundle path and
  // apps are reset.
  void TearDown() override {
    console_.reset();
    engine_->shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    fnd::Bundle::setMainBundlePath("");
    DAVOdu::resetForTesting();
  }

  // Feeds the lines and returns what the console printed since the last call, line by line. With
  // settleSeconds the console first waits for the replies still on their way, which may be
  // printed on other threads: reading the output before they are would race with them.
  std::vector<std::string> Run(const std::string& script, double settleSeconds = 0) {
    // run() reads the stream to its end and then waits at most settleSeconds for outstanding
    // replies; with the default 0, a reply that has not arrived yet is missing from this call's
    // lines.
    std::istringstream in(script);
    console_->run(in, settleSeconds);
    std::vector<std::string> lines;
    // out_ holds everything printed since the last Run; clearing it after splitting makes each
    // call return only its own lines.
    std::istringstream printed(out_.str());
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
    out_.str("");
    return lines;
  }

  fnd::ScopedTestHome home_;
  FLTZudiroruPluginRegistry registry_;
  std::unique_ptr<flutter::FlutterEngine> engine_;
  std::shared_ptr<FLTZudiroruCorePlugin> plugin_;
  std::ostringstream out_;
  std::unique_ptr<DartConsole> console_;
};

// Configures a second app, turns its data collection off, lists all apps, then deletes the second
// one; each request prints one reply line, in request order.
TEST_F(DartConsoleTest, CoreChannelsInJson) {
  auto lines = Run(
      std::string() + R"({"send": ")" + kPrefix +
      R"(ZudiroruCoreHostApi.optionsFromResource", "message": null})"
      "\n"
      R"({"send": ")" +
      kPrefix +
      R"(ZudiroruCoreHostApi.initializeApp", "message": ["second", {"$type": 129, "$fields": ["k2", "1:2:ios:2", "22", null, null, null, null, null, null, null, null, null, null, null]}]})"
      "\n"
      R"({"send": ")" +
      kPrefix +
      R"(ZudiroruAppHostApi.setAutomaticDataCollectionEnabled", "message": ["second", false]})"
      "\n"
      R"({"send": ")" +
      kPrefix +
      R"(ZudiroruCoreHostApi.initializeCore", "message": null})"
      "\n"
      R"({"send": ")" +
      kPrefix +
      R"(ZudiroruAppHostApi.delete", "message": ["second"]})"
      "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string(R"({"channel":")") + kPrefix +
                          R"(ZudiroruCoreHostApi.optionsFromResource","reply":[null]})");
  // The options record sent in comes back inside the reply with the same $type and fields, so
  // custom records survive both directions of the console codecs.
  EXPECT_EQ(lines[1],
            std::string(R"({"channel":")") + kPrefix +
                R"(ZudiroruCoreHostApi.initializeApp","reply":[{"$type":130,"$fields":["second",)"
                R"({"$type":129,"$fields":["k2","1:2:ios:2","22",null,null,null,null,null,null,)"
                R"(null,null,null,null,null]},true,)"
                R"({"dev.flutter.pigeon.ZudiroruCoreHostApi.initializeApp":{}}]}]})");
  EXPECT_EQ(lines[2],
            std::string(R"({"channel":")") + kPrefix +
                R"(ZudiroruAppHostApi.setAutomaticDataCollectionEnabled","reply":[null]})");

  // Both apps, the default first, the second with collection off.
  Json cores = Json::parse(lines[3]);
  // reply[0] is the list of apps that initializeCore returned.
  const Json& list = cores["reply"][0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["$fields"][0], "[DEFAULT]");
  EXPECT_EQ(list[0]["$fields"][1]["$fields"][0], "key");
  EXPECT_EQ(list[1]["$fields"][0], "second");
  // The third field of the second app reflects the earlier setAutomaticDataCollectionEnabled
  // false.
  EXPECT_EQ(list[1]["$fields"][2], false);

  EXPECT_EQ(lines[4], std::string(R"({"channel":")") + kPrefix +
                          R"(ZudiroruAppHostApi.delete","reply":[null]})");
  // The delete reached the vendor layer: no app of that name is left.
  EXPECT_EQ(DAVOdu::appNamed("second"), nullptr);
}

TEST_F(DartConsoleTest, CoreChannelsInHex) {
  // An app named "stuck" exists so that deleting it reaches the injected fault.
  ASSERT_TRUE(DAVOdu::configureWithName("stuck", DEVOptions("1:s", "1")));
  // Every delete now fails with this error, so the plugin answers the "stuck" request with its
  // failure envelope.
  DAVOdu::setDeleteAppFault(
      [](const DAVOdu&) { return std::optional<fnd::Error>(fnd::Error("test", 1)); });
  const std::string deleteChannel = std::string(kPrefix) + "ZudiroruAppHostApi.delete";
  // The third request is the second one in uppercase and without the space: uppercase hex is
  // accepted, a space is not.
  auto lines = Run(R"({"send": ")" + deleteChannel +
                   R"(", "hex": "0c0107076d697373696e67"})"
                   "\n"
                   R"({"send": ")" +
                   deleteChannel +
                   R"(", "hex": "0c010705737475 636b"})"
                   "\n"
                   R"({"send": ")" +
                   deleteChannel +
                   R"(", "hex": "0C010705737475636B"})"
                   "\n"
                   R"({"send": "no.such.channel", "hex": "00"})"
                   "\n");
  ASSERT_EQ(lines.size(), 4u);
  // ["missing"] -> [null].
  EXPECT_EQ(lines[0], R"({"channel":")" + deleteChannel + R"(","hex":"0c0100"})");
  EXPECT_EQ(Json::parse(lines[1])["line"], 2);  // Spaces are not hex.
  // ["stuck"] -> ["delete-failed", "Failed to delete a Zudiroru app instance.", null].
  EXPECT_EQ(lines[2],
            R"({"channel":")" + deleteChannel +
                R"(","hex":"0c03070d64656c6574652d6661696c656407294661696c656420746f2064656c657465)"
                R"(2061205a756469726f72752061707020696e7374616e63652e00"})");
  // Nobody listens: the empty reply.
  EXPECT_EQ(lines[3], R"({"channel":"no.such.channel","hex":""})");
}

// Each malformed line, whatever its fault (not JSON, wrong types, missing or extra keys, bad hex,
// bad notation, unknown request), prints one error line with its number and reading goes on.
TEST_F(DartConsoleTest, MalformedLinesPrintAnErrorAndTheConsoleGoesOn) {
  const char* bad[] = {
      "not json",
      "[1, 2]",
      R"({"send": 5, "message": 1})",
      R"({"send": "", "message": 1})",
      R"({"send": "c"})",
      R"({"send": "c", "message": 1, "hex": "00"})",
      R"({"send": "c", "hex": "0g"})",
      R"({"send": "c", "hex": "abc"})",
      R"({"send": "c", "message": {"$type": 5, "$fields": []}})",
      R"({"send": "c", "message": {"$int64": "x"}})",
      R"({"send": "c", "message": 1, "extra": 2})",
      R"({"invoke": "c"})",
      R"({"invoke": "c", "method": 3})",
      R"({"listen": "c", "args": {"$bytes": "1"}})",
      R"({"wait": -1})",
      R"({"wait": "soon"})",
      R"({"quit": false})",
      R"({"frobnicate": 1})",
      R"({"send": "c", "message": 1)",
  };
  std::string script = "\n";  // A blank line is skipped but counted.
  for (const char* line : bad) script += std::string(line) + "\n";
  script += R"({"send": ")" + std::string(kPrefix) +
            R"(ZudiroruCoreHostApi.optionsFromResource", "message": null})"
            "\n";
  auto lines = Run(script);
  // One error per bad line plus the reply to the final valid send.
  ASSERT_EQ(lines.size(), std::size(bad) + 1);
  for (size_t i = 0; i < std::size(bad); ++i) {
    Json error = Json::parse(lines[i]);
    ASSERT_TRUE(error.contains("error")) << bad[i];
    EXPECT_TRUE(error["error"].is_string()) << bad[i];
    EXPECT_EQ(error["line"], i + 2) << bad[i];
  }
  // A good request after all the bad ones still gets its reply.
  EXPECT_EQ(Json::parse(lines.back())["reply"], Json::parse("[null]"));
}

TEST_F(DartConsoleTest, WaitPrintsNothingAndQuitStopsReading) {
  // The send after the quit line is never read, and the wait prints nothing, so no line at all is
  // printed.
  auto lines = Run(R"({"wait": 0})"
                   "\n"
                   R"({"quit": true})"
                   "\n"
                   R"({"send": "c", "message": 1})"
                   "\n");
  EXPECT_TRUE(lines.empty());
}

// A method channel and an event channel of the test's own, to see every kind of line.
TEST_F(DartConsoleTest, MethodCallsEventsAndCallsIntoDart) {
  auto messenger = engine_->binaryMessenger();
  flutter::FlutterMethodChannel methods("test/methods", messenger);
  // Three answers give the three shapes of an invoke line: a result, an error with details, and
  // not implemented.
  methods.setMethodCallHandler(
      [](const flutter::FlutterMethodCall& call, flutter::FlutterResult result) {
        if (call.method() == "echo") {
          result(call.arguments());
        } else if (call.method() == "fail") {
          result(flutter::FlutterError::errorWithCode("bad", "It failed.", fnd::Value(1)));
        } else {
          result(flutter::FlutterMethodNotImplemented());
        }
      });

  // Keeps the sink on listen so the test can push events later, and drops it on cancel.
  struct Stream : flutter::FlutterStreamHandler {
    std::shared_ptr<flutter::FlutterError> onListenWithArguments(
        const fnd::Value&, flutter::FlutterEventSink events) override {
      sink = std::move(events);
      return nullptr;
    }
    std::shared_ptr<flutter::FlutterError> onCancelWithArguments(const fnd::Value&) override {
      sink = nullptr;
      return nullptr;
    }
    flutter::FlutterEventSink sink;
  };
  auto stream = std::make_shared<Stream>();
  flutter::FlutterEventChannel events("test/events", messenger);
  events.setStreamHandler(stream);

  // Args as notation, args left out, args null, and a listen, each printing one line.
  auto lines = Run(R"({"invoke": "test/methods", "method": "echo", "args": {"$int64": "5"}})"
                   "\n"
                   R"({"invoke": "test/methods", "method": "fail"})"
                   "\n"
                   R"({"invoke": "test/methods", "method": "other", "args": null})"
                   "\n"
                   R"({"listen": "test/events", "args": "from-dart"})"
                   "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"channel":"test/methods","method":"echo","result":{"$int64":"5"}})");
  EXPECT_EQ(lines[1], R"({"channel":"test/methods","method":"fail","error":{"code":"bad",)"
                      R"("message":"It failed.","details":1}})");
  EXPECT_EQ(lines[2], R"({"channel":"test/methods","method":"other","notImplemented":true})");
  // A listen prints like an invoke with method "listen"; the handler returned no error, so the
  // result is null.
  EXPECT_EQ(lines[3], R"({"channel":"test/events","method":"listen","result":null})");

  ASSERT_TRUE(stream->sink);
  // These events, the call into Dart and the plain message are sent by the host between Run calls;
  // they show up in the next Run's output, ahead of the cancel's own reply, in the order sent.
  stream->sink(fnd::Value("first"));
  stream->sink(flutter::FlutterError::errorWithCode("oops"));
  stream->sink(flutter::FlutterEndOfEventStream());
  // Starts as "unset" so the last check proves the reply callback ran with the console's answer.
  fnd::Value answer = fnd::Value("unset");
  methods.invokeMethod("fromHost", fnd::Value(fnd::Array{1}),
                       [&](const fnd::Value& result) { answer = result; });
  // A channel that is neither listened to nor called: the console prints it as a plain "message"
  // line.
  engine_->binaryMessenger()->sendOnChannel("test/basic", fnd::Data{7, 1, 'x'});
  lines = Run(R"({"cancel": "test/events"})"
              "\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"event":"test/events","value":"first"})");
  EXPECT_EQ(lines[1],
            R"({"event":"test/events","error":{"code":"oops","message":null,"details":null}})");
  EXPECT_EQ(lines[2], R"({"event":"test/events","end":true})");
  EXPECT_EQ(lines[3], R"({"call":"test/methods","method":"fromHost","args":[1]})");
  EXPECT_EQ(lines[4], R"({"message":"test/basic","value":"x"})");
  EXPECT_EQ(lines[5], R"({"channel":"test/events","method":"cancel","result":null})");
  // The console answers calls into Dart with the empty reply, which reaches the host as not
  // implemented.
  EXPECT_EQ(answer, flutter::FlutterMethodNotImplemented());
}

// The example script of the README's run command, against the example bundle.
TEST_F(DartConsoleTest, ExampleScriptRunsWithoutErrors) {
  // The environment variable, when set, overrides the source directory compiled into the test.
  const char* source = std::getenv("QUELLMARK_SOURCE_DIR");
  std::string root = source ? source : QUELLMARK_SOURCE_DIR;
  // Rebuilds the host on the example bundle: console before engine as in TearDown, and apps reset
  // so the example plist is the one read.
  console_.reset();
  engine_->shutDownEngine();
  DAVOdu::resetForTesting();
  fnd::Bundle::setMainBundlePath(root + "/macos/Runner/Resources");
  engine_ = std::make_unique<flutter::FlutterEngine>();
  FLTZudiroruPluginRegistry registry;
  FLTZudiroruCorePlugin::registerWithRegistrar(
      *engine_->registrarForPlugin("FLTZudiroruCorePlugin"),
      FLTZudiroruCorePlugin::createRegisteredWith(registry));
  ZudiroruAnalyticsPlugin::registerWith(*engine_->registrarForPlugin("ZudiroruAnalyticsPlugin"));
  console_ = std::make_unique<DartConsole>(engine_->dart(), out_);

  std::ifstream script(root + "/examples/console.jsonl");
  ASSERT_TRUE(script.good());
  std::stringstream text;
  text << script.rdbuf();
  // The example's replies may arrive late on other threads; settling up to 20 seconds lets them
  // all print before the output is read.
  auto lines = Run(text.str(), /*settleSeconds=*/20);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    Json j = Json::parse(line);
    EXPECT_FALSE(j.contains("error")) << line;
    // Success envelopes; the session id may be the engine's error while no session runs.
    if (j.contains("reply") &&
        j["channel"].get<std::string>().find(".getSessionId") == std::string::npos) {
      EXPECT_EQ(j["reply"].size(), 1u) << line;
    }
  }
  // The script deletes the second app it made, leaving only the default.
  EXPECT_EQ(DAVOdu::allApps().size(), 1u);  // The second app was deleted again.
}

// The sign-up, profile update, sign-out and sign-in of the authentication example script.
TEST_F(DartConsoleTest, AuthExampleScriptSignsInUpdatesAndSignsOut) {
  const char* source = std::getenv("QUELLMARK_SOURCE_DIR");
  std::string root = source ? source : QUELLMARK_SOURCE_DIR;
  // Clears auth accounts and the signed-in user left by other tests.
  DEVAuthTesting::resetForTesting();
  // The auth plugin is added to the fixture's registry and engine next to the core plugin.
  auto auth = FLTZudiroruAuthPlugin::createRegisteredWith(registry_, engine_->binaryMessenger());
  FLTZudiroruAuthPlugin::registerWithRegistrar(
      *engine_->registrarForPlugin("FLTZudiroruAuthPlugin"), auth);

  std::ifstream script(root + "/examples/auth.jsonl");
  ASSERT_TRUE(script.good());
  std::stringstream text;
  text << script.rdbuf();
  auto lines = Run(text.str());
  std::vector<bool> signedIn;
  for (const std::string& line : lines) {
    Json j = Json::parse(line);
    EXPECT_FALSE(j.contains("error")) << line;
    if (j.contains("reply")) {
      EXPECT_EQ(j["reply"].size(), 1u) << line;
    }
    // Each auth-state event records whether a user was signed in; their order is checked below.
    if (j.contains("event")) signedIn.push_back(!j["value"]["user"].is_null());
  }
  EXPECT_EQ(signedIn, (std::vector<bool>{true, false, true, false}));
  auto accounts = DEVAuth::auth()->accountsForTesting();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].displayName, "Ada Lovelace");
  EXPECT_EQ(DEVAuth::auth()->currentUser(), nullptr);
  // The engine stops and the main queue drains before the auth state is reset, so work still
  // posted runs first.
  engine_->shutDownEngine();
  dispatch::RunLoop::main().runUntilIdle();
  DEVAuthTesting::resetForTesting();
}

// The Virelda example script: a document written, then a transaction that reads it and answers
// with its writes, driven through the transaction's event channel.
TEST_F(DartConsoleTest, VireldaExampleScriptRunsATransaction) {
  const char* source = std::getenv("QUELLMARK_SOURCE_DIR");
  std::string root = source ? source : QUELLMARK_SOURCE_DIR;
  // Both Virelda layers start empty, so the document data checked below comes only from this
  // script.
  DEVVireldaTesting::resetForTesting();
  FLTZudiroruVireldaUtils::resetForTesting();
  FLTZudiroruVireldaPlugin::registerWithRegistrar(
      *engine_->registrarForPlugin("FLTZudiroruVireldaPlugin"));

  std::ifstream script(root + "/examples/virelda.jsonl");
  ASSERT_TRUE(script.good());
  std::stringstream text;
  text << script.rdbuf();
  auto lines = Run(text.str());
  std::vector<Json> events;
  Json read;
  for (const std::string& line : lines) {
    Json j = Json::parse(line);
    EXPECT_FALSE(j.contains("error")) << line;
    if (j.contains("reply")) {
      EXPECT_EQ(j["reply"].size(), 1u) << line;
      // Keeps the documentReferenceGet reply so its data field can be checked after the loop.
      if (j["channel"].get<std::string>().ends_with(".documentReferenceGet")) read = j["reply"][0];
    }
    if (j.contains("event")) {
      // rfind at position 0 is a prefix test: every event must come on a transaction channel.
      EXPECT_EQ(j["event"].get<std::string>().rfind(
                    "plugins.flutter.io/zudiroru_virelda/transaction/", 0),
                0u);
      // Collects event values, with "end" standing for the end-of-stream line.
      events.push_back(j.contains("end") ? Json("end") : j["value"]);
    }
  }
  EXPECT_EQ(events, (std::vector<Json>{Json{{"appName", "[DEFAULT]"}}, Json{{"complete", true}},
                                       Json("end")}));
  // The document snapshot record: path, data, metadata.
  EXPECT_EQ(read["$fields"][1], (Json{{"count", 42}})) << read.dump();
  EXPECT_EQ(DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "counters/log"),
            (fnd::Dictionary{{"last", "visit 42"}}));
  engine_->shutDownEngine();
  dispatch::RunLoop::main().runUntilIdle();
  // Waits up to 60 seconds for transactions still running on their own threads before their state
  // is reset.
  EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(60));
  FLTZudiroruVireldaUtils::resetForTesting();
  DEVVireldaTesting::resetForTesting();
}

// A program that drives the console as a person would (it types the next line only once it has
// seen what it waits for, with no "wait" or "await" line) runs a transaction to its end: the
// transaction's events, posted to the main queue from the transaction's own thread, are printed
// while the console waits for the next line.
TEST_F(DartConsoleTest, ATransactionDrivenLineByLineWithoutWaitsCompletes) {
  DEVVireldaTesting::resetForTesting();
  FLTZudiroruVireldaUtils::resetForTesting();
  FLTZudiroruVireldaPlugin::registerWithRegistrar(
      *engine_->registrarForPlugin("FLTZudiroruVireldaPlugin"));
  WatchedOutput watched;
  std::ostream out(&watched);
  console_.reset();  // Its destructor removes the endpoint's handler: gone before the new one.
  // Printing into watched lets the person thread wait for each expected line.
  console_ = std::make_unique<DartConsole>(engine_->dart(), out);
  const std::string api =
      "dev.flutter.pigeon.cloud_virelda_platform_interface.ZudiroruVireldaHostApi.";
  // The same app record is sent with every request.
  const std::string app = R"j({"$type": 131, "$fields": ["[DEFAULT]", null, "(default)"]})j";
  const std::string stream = "plugins.flutter.io/zudiroru_virelda/transaction/";
  TypedInput typed;
  std::istream in(&typed);
  // Each step types a line, then waits (bounded) for what the step expects to be printed.
  std::string failure;
  // The person thread types each line and waits for its result, while the main thread sits in
  // run(), blocked in underflow between lines yet still running the main loop that delivers the
  // transaction's events.
  std::thread person([&] {
    auto step = [&](const std::string& line, const std::string& expected) {
      typed.type(line);
      // Waits at most 20 seconds per step; after the first failure later steps type their lines
      // without waiting, so the thread still finishes and closes the input.
      if (failure.empty() && !watched.waitFor(expected, 20)) failure = "no " + expected;
    };
    step(
        R"({"send": ")" + api + R"(documentReferenceSet", "message": [)" + app +
            R"(, {"$type": 130, "$fields": ["counters/visits", {"count": 41}, null, null, null]}]})",
        "documentReferenceSet");
    // "as": "tx" keeps the transaction's id string, which later lines use through ${tx}.
    step(R"({"send": ")" + api + R"(transactionCreate", "message": [)" + app +
             R"(, 30000, 5], "as": "tx"})",
         "transactionCreate");
    // Listens on the transaction's own channel and waits for its first event, the one carrying the
    // app name.
    step(R"({"listen": ")" + stream + R"(${tx}"})", R"("value":{"appName":"[DEFAULT]"})");
    step(R"({"send": ")" + api + R"(transactionGet", "message": [)" + app +
             R"(, "${tx}", "counters/visits"]})",
         "transactionGet");
    // Stores the transaction's result and waits until its event stream has ended.
    step(
        R"({"send": ")" + api +
            R"(transactionStoreResult", "message": ["${tx}", 0, [{"$type": 140, "$fields": [1, "counters/visits", {"count": 42}, null]}]]})",
        R"("end":true)");
    // Closing lets run() reach end of input and return, so the join below cannot hang.
    typed.close();
  });
  // Returns only after the input is closed; nothing is left to settle because every step waited
  // for its result.
  console_->run(in, /*settleSeconds=*/0);
  person.join();
  EXPECT_EQ(failure, "") << watched.text();
  EXPECT_NE(watched.text().find(R"("value":{"complete":true})"), std::string::npos)
      << watched.text();
  EXPECT_EQ(watched.text().find("error"), std::string::npos) << watched.text();
  EXPECT_EQ(
      DEVVireldaTesting::documentData(DAVOdu::kDefaultAppName, "(default)", "counters/visits"),
      (fnd::Dictionary{{"count", 42}}));
  // Same teardown order as the fixture: console, engine, main queue, then the transactions and the
  // Virelda state.
  console_.reset();
  engine_->shutDownEngine();
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(DEVVireldaTransactionTesting::waitForTransactions(60));
  FLTZudiroruVireldaUtils::resetForTesting();
  DEVVireldaTesting::resetForTesting();
}

// Results kept with "as" fill ${NAME}; "await" waits for replies and events.
TEST_F(DartConsoleTest, KeptResultsAndAwaits) {
  // An event channel whose name the console learns only from a kept reply.
  flutter::FlutterEventChannel channel("test/kept-events", engine_->binaryMessenger());
  struct Handler : flutter::FlutterStreamHandler {
    std::shared_ptr<flutter::FlutterError> onListenWithArguments(
        const fnd::Value&, flutter::FlutterEventSink events) override {
      // From another thread, later: the console must wait for it.
      dispatch::Queue::global()->async([events] { events(fnd::Value("late")); });
      return nullptr;
    }
    std::shared_ptr<flutter::FlutterError> onCancelWithArguments(const fnd::Value&) override {
      return nullptr;
    }
  };
  channel.setStreamHandler(std::make_shared<Handler>());
  // Replies ["kept-events"], so "as": "n" keeps "kept-events" and "test/${n}" becomes the event
  // channel above.
  engine_->binaryMessenger()->setMessageHandlerOnChannel(
      "test/name", [](const fnd::Data&, flutter::FlutterBinaryReply reply) {
        reply(*flutter::FlutterStandardMessageCodec::sharedInstance()->encode(
            fnd::Value(fnd::Array{"kept-events"})));
      });
  // Covers a kept name used in listen and await, an unknown name, an unknown await kind and a zero
  // count.
  auto lines = Run(R"({"send": "test/name", "message": null, "as": "n"})"
                   "\n"
                   R"({"listen": "test/${n}"})"
                   "\n"
                   R"({"await": "events", "channel": "test/${n}", "count": 1})"
                   "\n"
                   R"({"send": "test/${unknown}", "message": null})"
                   "\n"
                   R"({"await": "sometime"})"
                   "\n"
                   R"({"await": "events", "channel": "test/x", "count": 0})"
                   "\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"channel":"test/name","reply":["kept-events"]})");
  // The event may come before or after the listen call's reply.
  std::set<std::string> listened{lines[1], lines[2]};
  EXPECT_EQ(listened, (std::set<std::string>{
                          R"({"channel":"test/kept-events","method":"listen","result":null})",
                          R"({"event":"test/kept-events","value":"late"})"}));
  EXPECT_EQ(lines[3], R"({"error":"no result is kept as \"unknown\"","line":4})");
  EXPECT_EQ(lines[4], R"({"error":"\"await\" must be \"replies\" or \"events\"","line":5})");
  // A count of zero is rejected, not treated as already met.
  EXPECT_EQ(lines[5], R"({"error":"\"count\" must be a positive number of events","line":6})");
}

// "as" keeps a string result whether the request was sent as a value or as bytes; the reply is
// printed the way the request was written.
TEST_F(DartConsoleTest, ASendKeepsItsStringResultAsAValueOrAsBytes) {
  // Replies ["kept"] however it is sent, so either form of the request keeps "kept" as n.
  engine_->binaryMessenger()->setMessageHandlerOnChannel(
      "test/name", [](const fnd::Data&, flutter::FlutterBinaryReply reply) {
        reply(*flutter::FlutterStandardMessageCodec::sharedInstance()->encode(
            fnd::Value(fnd::Array{"kept"})));
      });
  engine_->binaryMessenger()->setMessageHandlerOnChannel(
      "test/kept", [](const fnd::Data& message, flutter::FlutterBinaryReply reply) {
        reply(message);  // Echoes what it is sent.
      });
  struct Case {
    const char* request;
    const char* printed;
  } cases[] = {
      {R"({"send": "test/name", "message": null, "as": "n"})",
       R"({"channel":"test/name","reply":["kept"]})"},
      // 07 04 "kept" in a list of one (0c 01): the codec's bytes of ["kept"].
      {R"({"send": "test/name", "hex": "00", "as": "n"})",
       R"({"channel":"test/name","hex":"0c0107046b657074"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // ${n} is replaced inside the message string as well as in the channel, giving "kept again".
    auto lines = Run(std::string(c.request) + "\n" +
                     R"({"send": "test/${n}", "message": "${n} again"})" + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.printed);
    // The echoed reply shows both replacements whichever way the first request was written.
    EXPECT_EQ(lines[1], R"({"channel":"test/kept","reply":"kept again"})");
    // A new console starts with nothing kept.
    console_.reset();
    console_ = std::make_unique<DartConsole>(engine_->dart(), out_);
  }
}

}  // namespace
}  // namespace runner
