/*
 * Drives the plugin through its channels the way Dart would: each test makes a plugin over a
 * scriptable RVISignIn, installs it on a Flutter view's registrar, sends encoded messages to the
 * per-method channels and runs the main run loop until the replies arrive. The SDK's testing hooks
 * (queued accounts, previous sign-ins, scripted failures and exceptions, scope consent) choose the
 * path the plugin takes. Assertions read the reply envelopes: a one-element list holds a result,
 * and a three-element list holds code, message and details. SetUp gives each test an empty main
 * bundle; Start must run before any Send.
 */
#include "plugins/rivado_sign_in_ios/rivado_sign_in_plugin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/window.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/standard_codec.h"
#include "platform/flutter/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// The channel suffixes of the eight API methods; the setup test walks them twice, once with the
// handlers installed and once after they are removed.
constexpr const char* kMethods[] = {"init",    "signInSilently", "signIn",     "getAccessToken",
                                    "signOut", "disconnect",     "isSignedIn", "requestScopes"};

// The account most tests queue or restore; replies are checked against its ID and display name,
// and the first sign-in test shows how its image URL is extended.
RVITestAccount Ada() {
  return RVITestAccount{
      "u-ada", "ada@quellmark.example", "Ada Lovelace", "https://img.example/ada", {}};
}

// Wraps the arguments as a one-element list holding an FSIInitParams record. makeWithScopes takes
// the hosted domain before the client IDs, unlike this helper's parameter order.
Value Params(std::vector<std::string> scopes, std::optional<std::string> clientId,
             std::optional<std::string> serverClientId = {},
             std::optional<std::string> hostedDomain = {}) {
  return Value(Array{Value(std::shared_ptr<fnd::Record>(
      FSIInitParams::makeWithScopes(std::move(scopes), hostedDomain, clientId, serverClientId)))});
}

class SignInPluginTest : public ::testing::Test {
 protected:
  // The view sits in a window so the plugin has somewhere to present. The main bundle points at a
  // new directory under the scoped test home, so there is no options file unless a test writes
  // one.
  void SetUp() override {
    window_->setContentViewController(view_);
    bundle_ = home_.path() + "/Bundle";
    ::mkdir(bundle_.c_str(), 0755);
    fnd::Bundle::setMainBundlePath(bundle_);
  }
  // Shutting the engine down and draining the main loop lets pending work finish before the
  // members are destroyed; the main bundle path set in SetUp is then reset.
  void TearDown() override {
    engine_->shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    fnd::Bundle::setMainBundlePath("");
  }

  // Makes the plugin over the test's SDK and installs its channels.
  void Start(std::optional<Dictionary> properties = std::nullopt) {
    // One registrar serves both the plugin, which takes its presenting window from it, and the
    // registration that installs the channels. The init test calls Start once per case and expects
    // each new plugin to answer the messages that follow.
    auto registrar = view_->registrarForPlugin("FLTRivadoSignInPlugin");
    plugin_ = FLTRivadoSignInPlugin::initWithSignIn(signIn_, registrar, std::move(properties));
    FLTRivadoSignInPlugin::registerWithRegistrar(*registrar, plugin_);
  }

  // Returns the pending reply without running the loop, so several messages can be in flight at
  // once, as the stale-user test needs.
  std::shared_ptr<flutter::FlutterDartReply> SendAsync(const std::string& method,
                                                       const Value& message = Value()) {
    fnd::Error error;
    auto reply = engine_->dart().sendMessage(
        zudiroru::PigeonChannelName(std::string(kFSIRivadoSignInApiChannelPrefix) + method),
        message, FSIRivadoSignInApiGetCodec(), &error);
    EXPECT_NE(reply, nullptr) << error.description();
    return reply;
  }
  // Sends the way Dart does, lets the host and the SDK finish, and decodes the reply.
  Value Send(const std::string& method, const Value& message = Value()) {
    // Running until idle both delivers the message and lets the SDK's completions send their
    // answers. A reply that does not decode becomes the string "no reply", so later comparisons
    // fail instead of crashing.
    auto reply = SendAsync(method, message);
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(reply->received()) << method;
    fnd::Error error;
    auto value = reply->message(FSIRivadoSignInApiGetCodec(), &error);
    EXPECT_TRUE(value) << error.description();
    return value.value_or(Value("no reply"));
  }
  // Checks for a success envelope and returns its only element.
  static Value Result(const Value& reply) {
    EXPECT_TRUE(reply.isArray() && reply.array()->size() == 1) << reply.description();
    return GetNullableObjectAtIndex(reply, 0);
  }
  // The ASSERT returns only from this helper, so the calling test goes on after a mismatch.
  static void ExpectError(const Value& reply, const Value& code, const Value& message,
                          const Value& details) {
    ASSERT_TRUE(reply.isArray() && reply.array()->size() == 3) << reply.description();
    EXPECT_EQ(reply.array()->at(0), code);
    EXPECT_EQ(reply.array()->at(1), message);
    EXPECT_EQ(reply.array()->at(2), details);
  }
  // Needs a queued account and a configuration from init or the options file; otherwise the reply
  // is an error envelope and the returned record is null.
  std::shared_ptr<FSIUserData> SignIn() {
    auto user = Result(Send("signIn")).recordAs<FSIUserData>();
    EXPECT_NE(user, nullptr);
    return user;
  }

  fnd::ScopedTestHome home_;
  std::string bundle_;
  // view_ is built over engine_, so engine_ must be declared first: members are initialized in
  // declaration order.
  std::shared_ptr<flutter::FlutterEngine> engine_ = std::make_shared<flutter::FlutterEngine>();
  std::shared_ptr<flutter::FlutterViewController> view_ =
      std::make_shared<flutter::FlutterViewController>(engine_);
  std::shared_ptr<appkit::Window> window_ = std::make_shared<appkit::Window>();
  // Each test gets its own SDK instance, so queued accounts and scripted failures stay within that
  // test. Only the entry-point test uses the shared instance.
  std::shared_ptr<RVISignIn> signIn_ = RVISignIn::create();
  std::shared_ptr<FLTRivadoSignInPlugin> plugin_;
};

// Params({}, {}) goes to every method, including ones that expect other arguments; a mismatch
// still yields an error envelope, and that is non-empty too. After removal, each channel answers
// with empty data.
TEST_F(SignInPluginTest, SetupInstallsEightChannelsAndClearsThem) {
  Start();
  for (const char* method : kMethods) {
    auto reply = SendAsync(method, Params({}, {}));
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(reply->received() && !reply->data().empty()) << method;
  }
  // Setup with a null API takes the handlers off all eight channels.
  FSIRivadoSignInApiSetup(engine_->binaryMessenger(), nullptr);
  for (const char* method : kMethods) {
    auto reply = SendAsync(method);
    dispatch::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(reply->received() && reply->data().empty()) << method;
  }
}

// The SIGPIPE disposition belongs to the whole process, so this only proves that it is set to
// ignore once Start has run.
TEST_F(SignInPluginTest, CreatingThePluginIgnoresSigpipe) {
  Start();
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// Without explicit properties, the factory reads the options file from the main bundle set in
// SetUp. A dictionary is kept; an array and a missing file both give no properties.
TEST_F(SignInPluginTest, TheOptionsFileIsReadFromTheMainBundle) {
  ASSERT_TRUE(fnd::PropertyList::WriteFile(
      Value(Dictionary{{"CLIENT_ID", "file-client"}, {"SERVER_CLIENT_ID", "file-server"}}),
      bundle_ + "/RivadoService-Info.plist"));
  // A null registrar is accepted; only the properties are examined here.
  auto withFile = FLTRivadoSignInPlugin::initWithSignIn(signIn_, nullptr);
  ASSERT_TRUE(withFile->rivadoServiceProperties());
  EXPECT_EQ(withFile->rivadoServiceProperties()->get("CLIENT_ID"), Value("file-client"));

  ASSERT_TRUE(fnd::PropertyList::WriteFile(Value(Array{"not", "a", "dictionary"}),
                                           bundle_ + "/RivadoService-Info.plist"));
  EXPECT_FALSE(FLTRivadoSignInPlugin::initWithSignIn(signIn_, nullptr)->rivadoServiceProperties());
  ::unlink((bundle_ + "/RivadoService-Info.plist").c_str());
  EXPECT_FALSE(FLTRivadoSignInPlugin::initWithSignIn(signIn_, nullptr)->rivadoServiceProperties());
}

// The cases show the fallback for each field. A client ID from Dart wins over the file's, a
// missing server client ID is taken from the file, and without a string client ID from either
// source there is no configuration at all, even when scopes are given.
TEST_F(SignInPluginTest, InitBuildsTheConfigurationFromDartAndTheOptionsFile) {
  struct Case {
    const char* what;
    std::optional<Dictionary> file;
    Value params;
    std::optional<RVIConfiguration> expected;
  } cases[] = {
      {"nothing anywhere", std::nullopt, Params({"x"}, {}), std::nullopt},
      {"Dart's ids", std::nullopt, Params({}, "dart-client", "dart-server", "corp.example"),
       RVIConfiguration("dart-client", "dart-server", "corp.example")},
      {"file fills what Dart leaves out",
       Dictionary{{"CLIENT_ID", "file-client"}, {"SERVER_CLIENT_ID", "file-server"}},
       Params({}, {}, {}, "corp.example"),
       RVIConfiguration("file-client", "file-server", "corp.example")},
      {"Dart wins over the file", Dictionary{{"CLIENT_ID", "file-client"}},
       Params({}, "dart-client"), RVIConfiguration("dart-client")},
      {"a client id that is not a string is absent", Dictionary{{"CLIENT_ID", 42}}, Params({}, {}),
       std::nullopt},
  };
  // signIn_ is shared by all the cases but never signs in, so its configuration stays empty; init
  // records the configuration on the plugin only.
  for (const Case& c : cases) {
    Start(c.file);
    // A successful void call answers with a list holding one null.
    EXPECT_EQ(Send("init", c.params), Value(Array{Value()})) << c.what;
    EXPECT_EQ(plugin_->configuration(), c.expected) << c.what;
    EXPECT_FALSE(signIn_->configuration()) << c.what << ": installed only at sign-in";
  }
}

// The second init brings no client ID and no options file exists, so the configuration from the
// first init survives while the scopes are replaced.
TEST_F(SignInPluginTest, InitReplacesScopesAndKeepsAnEarlierConfiguration) {
  Start();
  Send("init", Params({"a", "b"}, "client"));
  Send("init", Params({"c"}, {}));
  EXPECT_EQ(plugin_->requestedScopes(), (std::set<std::string>{"c"}));
  EXPECT_EQ(plugin_->configuration(), RVIConfiguration("client"));
  // A record made from four nulls has no scope list; the plugin treats that as an empty scope set.
  Send("init", Value(Array{Value(std::shared_ptr<fnd::Record>(
                   FSIInitParams::fromList(Array{Value(), Value(), Value(), Value()})))}));
  EXPECT_TRUE(plugin_->requestedScopes().empty());
}

// Without any init, sign-in builds the configuration from the options file, installs it on the SDK
// and keeps the same value on the plugin. Scopes set beforehand reach the SDK as additional
// scopes, and no hint is passed.
TEST_F(SignInPluginTest, FirstSignInBuildsItsConfigurationFromTheOptionsFile) {
  Start(Dictionary{{"CLIENT_ID", "file-client"}, {"SERVER_CLIENT_ID", "file-server"}});
  plugin_->setRequestedScopes({"drive"});
  signIn_->queueAccountForTesting(Ada());
  auto user = SignIn();
  EXPECT_EQ(signIn_->configuration(), RVIConfiguration("file-client", "file-server"));
  EXPECT_EQ(plugin_->configuration(), signIn_->configuration());
  EXPECT_EQ(signIn_->lastSignInRequest()->additionalScopes, std::vector<std::string>{"drive"});
  EXPECT_EQ(signIn_->lastSignInRequest()->hint, std::nullopt);
  auto current = signIn_->currentUser();
  ASSERT_TRUE(current);
  // The fields are in the order display name, email, ID, photo URL, server auth code, ID token.
  // The photo URL gains sz=1337, which is kPhotoDimension, and a server auth code is present
  // because the file supplied a server client ID.
  EXPECT_EQ(user->toList(), (Array{"Ada Lovelace", "ada@quellmark.example", "u-ada",
                                   "https://img.example/ada?sz=1337", "rvi-sac.u-ada.3",
                                   current->idToken()->tokenString()}));
}

// With a client ID but no server client ID, no server auth code comes back; an account without an
// image URL gives a null photo URL.
TEST_F(SignInPluginTest, AUserWithoutPictureHasNoPhotoUrlAndNoServerCodeWithoutServer) {
  Start();
  Send("init", Params({}, "client"));
  RVITestAccount plain = Ada();
  plain.imageURL.reset();
  signIn_->queueAccountForTesting(plain);
  auto user = SignIn();
  EXPECT_EQ(user->photoUrl, std::nullopt);
  EXPECT_EQ(user->serverAuthCode, std::nullopt);
  EXPECT_EQ(user->userId, "u-ada");
}

// Three ways an SDK exception reaches Dart as rivado_sign_in, with its reason as message and its
// name as details: signing in before any configuration exists, a scripted exception, and the loss
// of the presenting window.
TEST_F(SignInPluginTest, SignInExceptionsAnswerRivadoSignIn) {
  Start();
  ExpectError(Send("signIn"), "rivado_sign_in",
              "No active configuration. Make sure a client ID is set.",
              "NSInvalidArgumentException");

  Send("init", Params({}, "client"));
  signIn_->raiseNext(RVISignIn::Operation::kSignIn, RVIException("ScriptedException", "boom"));
  ExpectError(Send("signIn"), "rivado_sign_in", "boom", "ScriptedException");

  // No window to present in.
  window_->setContentViewController(nullptr);
  // With the view controller removed from the window, the registrar's view has no window, and the
  // SDK refuses to present.
  ExpectError(Send("signIn"), "rivado_sign_in", "presentingWindow must be set.",
              "NSInvalidArgumentException");
}

// The code is checked before the domain: -4 and -5 map to the same answers in either domain.
// network_error needs the URL domain with another code, here -1009, and anything else is
// sign_in_failed. In every case the message is the domain and the details are the description.
TEST_F(SignInPluginTest, VendorErrorsMapToUnderscoredCodes) {
  Start();
  Send("init", Params({}, "client"));
  struct Case {
    const char* domain;
    int64_t code;
    const char* expected;
  } cases[] = {
      {kRVISignInErrorDomain, -4, "sign_in_required"},
      {"NSURLErrorDomain", -4, "sign_in_required"},
      {kRVISignInErrorDomain, -5, "sign_in_canceled"},
      {"NSURLErrorDomain", -5, "sign_in_canceled"},
      {"NSURLErrorDomain", -1009, "network_error"},
      {kRVISignInErrorDomain, -1, "sign_in_failed"},
      {"SomeOtherDomain", 12, "sign_in_failed"},
  };
  for (const Case& c : cases) {
    signIn_->failNext(RVISignIn::Operation::kSignIn,
                      fnd::Error::withDescription(c.domain, c.code, "it went wrong"));
    ExpectError(Send("signIn"), c.expected, c.domain, "it went wrong");
  }
  // Nobody picks an account: the user closed the flow.
  Value canceled = Send("signIn");
  // With nothing scripted and no account queued, the SDK itself reports a cancel in its own
  // domain. Only the code and the message are checked.
  ASSERT_EQ(canceled.array()->size(), 3u);
  EXPECT_EQ(canceled.array()->at(0), Value("sign_in_canceled"));
  EXPECT_EQ(canceled.array()->at(1), Value(kRVISignInErrorDomain));
}

// Silent sign-in only restores a previous user. With none, the answer is sign_in_required. Even
// with an options file present, neither the plugin nor the SDK gets a configuration, and the
// restored user has no server auth code.
TEST_F(SignInPluginTest, SignInSilentlyRestoresWithoutInstallingAConfiguration) {
  Start(Dictionary{{"CLIENT_ID", "file-client"}});
  Value none = Send("signInSilently");
  ASSERT_EQ(none.array()->size(), 3u);
  EXPECT_EQ(none.array()->at(0), Value("sign_in_required"));

  signIn_->setPreviousSignInForTesting(Ada());
  auto user = Result(Send("signInSilently")).recordAs<FSIUserData>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "ada@quellmark.example");
  EXPECT_EQ(user->serverAuthCode, std::nullopt);
  EXPECT_FALSE(signIn_->configuration());
  EXPECT_FALSE(plugin_->configuration());
}

// With no current user, the error has null details. After a silent restore, the tokens are the
// current user's, and a failed refresh maps to a code the same way sign-in errors do.
TEST_F(SignInPluginTest, GetAccessTokenAnswersTheCurrentTokens) {
  Start();
  ExpectError(Send("getAccessToken"), "sign_in_required", "No account to get tokens for.", Value());

  signIn_->setPreviousSignInForTesting(Ada());
  Send("signInSilently");
  auto tokens = Result(Send("getAccessToken")).recordAs<FSITokenData>();
  ASSERT_TRUE(tokens);
  auto user = signIn_->currentUser();
  EXPECT_EQ(tokens->idToken, user->idToken()->tokenString());
  EXPECT_EQ(tokens->accessToken, user->accessToken().tokenString());

  // The refresh is scripted to fail; the URL domain with code -1009 gives network_error.
  signIn_->failNext(RVISignIn::Operation::kRefreshTokens,
                    fnd::Error::withDescription("NSURLErrorDomain", -1009, "offline"));
  ExpectError(Send("getAccessToken"), "network_error", "NSURLErrorDomain", "offline");
}

// signOut clears the restored user at once. disconnect answers success to Dart even when the SDK's
// revocation fails; only the second, successful disconnect clears the current user.
TEST_F(SignInPluginTest, SignOutDisconnectAndIsSignedIn) {
  Start();
  EXPECT_EQ(Send("isSignedIn"), Value(Array{false}));
  signIn_->setPreviousSignInForTesting(Ada());
  EXPECT_EQ(Send("isSignedIn"), Value(Array{true}));
  EXPECT_EQ(Send("signOut"), Value(Array{Value()}));
  EXPECT_EQ(Send("isSignedIn"), Value(Array{false}));

  signIn_->setPreviousSignInForTesting(Ada());
  Send("signInSilently");
  // This disconnect failure changes nothing in the reply, so the check on currentUser below is
  // what proves the failure reached the SDK.
  signIn_->failNext(RVISignIn::Operation::kDisconnect,
                    fnd::Error::withDescription(kRVISignInErrorDomain, -1, "revocation failed"));
  EXPECT_EQ(Send("disconnect"), Value(Array{Value()}));
  EXPECT_TRUE(signIn_->currentUser()) << "the failed disconnect changed nothing";
  EXPECT_EQ(Send("disconnect"), Value(Array{Value()}));
  EXPECT_FALSE(signIn_->currentUser());
  EXPECT_EQ(Send("isSignedIn"), Value(Array{false}));
}

// The scopes are added to the requested set before the sign_in_required answer, so they are part
// of what a later interactive sign-in asks for.
TEST_F(SignInPluginTest, RequestScopesWithoutAUserOnlyRemembersTheScopes) {
  Start();
  plugin_->setRequestedScopes({"a"});
  ExpectError(Send("requestScopes", Value(Array{Value(Array{"b"})})), "sign_in_required",
              "No account to grant scopes.", Value());
  EXPECT_EQ(plugin_->requestedScopes(), (std::set<std::string>{"a", "b"}));
}

// The answer is true only when every scope asked for ends up granted. Refused scopes and the
// scopes of failed requests still stay in the requested set, as the last expectation shows.
TEST_F(SignInPluginTest, RequestScopesAnswersWhetherEveryRequestedScopeIsGranted) {
  Start();
  Send("init", Params({}, "client"));
  signIn_->queueAccountForTesting(Ada());
  SignIn();

  // Already granted: the SDK's code -8 answers true.
  EXPECT_EQ(Send("requestScopes", Value(Array{Value(Array{"email"})})), Value(Array{true}));
  // drive is not granted yet, so the consent flow runs and appends it to the user's granted
  // scopes.
  EXPECT_EQ(Send("requestScopes", Value(Array{Value(Array{"drive"})})), Value(Array{true}));
  EXPECT_EQ(signIn_->currentUser()->grantedScopes().back(), "drive");

  // The consent function refuses contacts only, so a request for contacts and photos answers false
  // even though photos is granted.
  signIn_->setScopeConsentForTesting([](const std::string& s) { return s != "contacts"; });
  EXPECT_EQ(Send("requestScopes", Value(Array{Value(Array{"contacts", "photos"})})),
            Value(Array{false}));
  // Any other SDK error answers false.
  signIn_->failNext(RVISignIn::Operation::kAddScopes,
                    fnd::Error::withDescription(kRVISignInErrorDomain, -5, "closed"));
  // A scripted cancel during the scope request answers false, not an error envelope.
  EXPECT_EQ(Send("requestScopes", Value(Array{Value(Array{"calendar"})})), Value(Array{false}));

  // Every scope asked for so far goes to the consent flow.
  EXPECT_EQ(plugin_->requestedScopes(),
            (std::set<std::string>{"calendar", "contacts", "drive", "email", "photos"}));
}

TEST_F(SignInPluginTest, RequestScopesForAStaleUserAnswersMismatchUser) {
  Start();
  Send("init", Params({}, "client"));
  signIn_->queueAccountForTesting(Ada());
  SignIn();
  // The user signs out while the consent flow is open.
  auto scopes = SendAsync("requestScopes", Value(Array{Value(Array{"drive"})}));
  // Both messages are in flight before the loop runs, so the sign-out happens while the consent
  // flow for the earlier user is still open; when that flow completes, its user is no longer the
  // current one.
  auto signOut = SendAsync("signOut");
  dispatch::RunLoop::main().runUntilIdle();
  ExpectError(*scopes->message(FSIRivadoSignInApiGetCodec()), "mismatch_user",
              "There is an operation on a previous user. Try signing in again.", Value());
}

// Exceptions from the scope request answer request_scopes, unlike sign-in's rivado_sign_in, with
// the same message and details layout.
TEST_F(SignInPluginTest, RequestScopesExceptionsAnswerRequestScopes) {
  Start();
  Send("init", Params({}, "client"));
  signIn_->queueAccountForTesting(Ada());
  SignIn();
  signIn_->raiseNext(RVISignIn::Operation::kAddScopes, RVIException("ScriptedException", "nope"));
  ExpectError(Send("requestScopes", Value(Array{Value(Array{"drive"})})), "request_scopes", "nope",
              "ScriptedException");
  // Without a window, the SDK's own invalid-argument exception reaches Dart under request_scopes.
  window_->setContentViewController(nullptr);
  ExpectError(Send("requestScopes", Value(Array{Value(Array{"drive"})})), "request_scopes",
              "presentingWindow must be set.", "NSInvalidArgumentException");
}

// Each message has the wrong shape for its method: missing, empty, a number or a string where a
// record belongs, or a scope list holding a non-string or given as a bare string.
TEST_F(SignInPluginTest, UnusableArgumentsGetAClearError) {
  Start();
  struct Case {
    const char* method;
    Value message;
  } cases[] = {
      {"init", Value()},
      {"init", Value(Array{})},
      {"init", Value(Array{5})},
      {"init", Value("params")},
      {"requestScopes", Value()},
      {"requestScopes", Value(Array{Value(Array{"a", 1})})},
      {"requestScopes", Value(Array{"a"})},
  };
  // Every case must answer with a three-element envelope whose code is
  // kFSIInvalidArgumentsErrorCode.
  for (const Case& c : cases) {
    Value reply = Send(c.method, c.message);
    ASSERT_TRUE(reply.isArray() && reply.array()->size() == 3) << c.message.description();
    EXPECT_EQ(reply.array()->at(0), Value(kFSIInvalidArgumentsErrorCode));
  }
  // A record whose fields have the wrong kinds does not decode; the channel answers with the
  // decode-error envelope and the host goes on.
  fnd::Data bytes{12, 1, 128, 12, 4, 0, 0, 3, 7, 0, 0, 0, 0};
  // The bytes go out raw, bypassing the encoder, and the reply is read with the standard codec.
  auto reply = engine_->dart().send(
      zudiroru::PigeonChannelName(std::string(kFSIRivadoSignInApiChannelPrefix) + "init"), bytes);
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(reply->received());
  auto envelope = flutter::FlutterStandardMessageCodec::sharedInstance()->decode(reply->data());
  ASSERT_TRUE(envelope && envelope->isArray() && envelope->array()->size() == 3u);
  EXPECT_EQ(envelope->array()->at(0), Value("decode-error"));
  // The plugin still answers a normal call after the undecodable message.
  EXPECT_EQ(Send("isSignedIn"), Value(Array{false}));
}

// Before any configuration is installed, no URL is handled. Sign-in installs the configuration
// built from this client ID.
TEST_F(SignInPluginTest, OpenURLsAreOfferedToTheSDK) {
  Start();
  EXPECT_FALSE(plugin_->handleOpenURLs({"example.quellmark.apps.123:/redirect"}));
  Send("init", Params({}, "123.apps.quellmark.example"));
  signIn_->queueAccountForTesting(Ada());
  SignIn();  // Installs the configuration.
  // A list counts as handled if any of its URLs is, even when an unrelated one comes first; a list
  // of unrelated URLs alone is not handled.
  EXPECT_TRUE(plugin_->handleOpenURLs({"https://other.example/", "example.quellmark.apps.123:/r"}));
  EXPECT_FALSE(plugin_->handleOpenURLs({"https://other.example/"}));
}

// The one-argument entry point builds its own plugin over RVISignIn::sharedInstance(), so plugin_
// stays null and the test scripts the shared instance instead of signIn_.
TEST_F(SignInPluginTest, TheRegistrationEntryPointServesTheApplicationWindow) {
  // The shared SDK: script it through the plugin that the entry point made.
  FLTRivadoSignInPlugin::registerWithRegistrar(*view_->registrarForPlugin("FLTRivadoSignInPlugin"));
  EXPECT_EQ(Send("init", Params({}, "shared-client")), Value(Array{Value()}));
  // Signing out at the end leaves the shared instance with no signed-in user, as the isSignedIn
  // check confirms.
  RVISignIn::sharedInstance()->queueAccountForTesting(Ada());
  auto user = SignIn();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userId, "u-ada");
  EXPECT_EQ(Send("signOut"), Value(Array{Value()}));
  EXPECT_EQ(Send("isSignedIn"), Value(Array{false}));
}

}  // namespace
