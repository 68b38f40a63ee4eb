/*
 * Drives the auth plugin end to end through the engine's binary messenger. Each test sends
 * Pigeon-encoded arguments on a channel as Dart would, runs the main run loop until the reply
 * arrives, then decodes it: one element means success, three mean an error of code, message and
 * details. The fixture resets the vendor SDK and the authorization testing hooks, configures a
 * default app and a "secondary" app, registers the plugin and records every line it logs. Helpers
 * build app and provider records and map each interface name to its codec and channel. A manual
 * clock fixes wall time so timestamps are predictable, and a subclass scripts the answers of the
 * Apple authorization sheet.
 */
#include "plugins/zudiroru_auth/zudiroru_auth_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authenticationservices/authorization_controller.h"
#include "platform/dispatch/manual_clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/test_home.h"
#include "platform/security/random.h"
#include "plugins/zudiroru_auth/pigeon_parser.h"
#include "plugins/zudiroru_core/pigeon.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// Interface names as they appear inside channel names. They also key the codec map in CodecOf,
// whose at() throws std::out_of_range for any name not listed there.
constexpr const char* kAuth = "ZudiroruAuthHostApi";
constexpr const char* kUser = "ZudiroruAuthUserHostApi";
constexpr const char* kMfaUser = "MultiFactorUserHostApi";
constexpr const char* kResolver = "MultiFactoResolverHostApi";
constexpr const char* kTotp = "MultiFactorTotpHostApi";
constexpr const char* kTotpSecret = "MultiFactorTotpSecretHostApi";

// A null record becomes the null Value rather than a Value holding an empty pointer, so an unset
// record travels as a null argument.
Value Rec(std::shared_ptr<fnd::Record> r) { return r ? Value(std::move(r)) : Value(); }

// The plugin's custom records only encode and decode correctly with their own interface's codec.
// The function-local static map is built once, on the first call, and reused after that.
std::shared_ptr<const flutter::FlutterStandardMessageCodec> CodecOf(const std::string& interface) {
  static const std::map<std::string, std::shared_ptr<const flutter::FlutterStandardMessageCodec>>
      codecs{{kAuth, ZudiroruAuthHostApiGetCodec()},
             {kUser, ZudiroruAuthUserHostApiGetCodec()},
             {kMfaUser, MultiFactorUserHostApiGetCodec()},
             {kResolver, MultiFactoResolverHostApiGetCodec()},
             {kTotp, MultiFactorTotpHostApiGetCodec()},
             {kTotpSecret, MultiFactorTotpSecretHostApiGetCodec()}};
  return codecs.at(interface);
}

// Joins the package, interface and method with dots and lets the shared Pigeon helper add its
// prefix. ChannelNamesTakeASuffixAfterADot pins the full form this produces for signOut.
std::string ChannelOf(const std::string& interface, const std::string& method) {
  return zudiroru::PigeonChannelName(std::string(kAuthPigeonPackage) + "." + interface + "." +
                                     method);
}

// Tenant and auth domain stay unset, which TheCallsTenantAndAuthDomainAreAppliedOnEveryCall relies
// on to show that they are cleared again.
Value App(const char* name = "[DEFAULT]") {
  return Rec(AuthPigeonZudiroruApp::makeWithAppName(name, std::nullopt, std::nullopt));
}

// Scopes are copied into a value array, and the record's third field is left unset.
Value Provider(const char* id, std::vector<std::string> scopes = {}) {
  Array list(scopes.begin(), scopes.end());
  return Rec(PigeonSignInProvider::makeWithProviderId(id, list, std::nullopt));
}

// Each test gets a fresh engine, plugin and SDK state. Helpers here hide message encoding and
// waiting on the run loop, so test bodies read as Dart calls.
class AuthPluginTest : public ::testing::Test {
 protected:
  // The three resets run before anything is configured, so a previous test's apps, users or
  // scripted answers cannot leak in. Both app configurations must succeed or the test stops here.
  // auth_ is fetched only after the plugin is registered and points at the default app's SDK.
  void SetUp() override {
    DAVOdu::resetForTesting();
    DEVAuthTesting::resetForTesting();
    ASAuthorizationTesting::resetForTesting();
    ASSERT_TRUE(DAVOdu::configureWithOptions(DEVOptions("1:1:ios:1", "sender")));
    ASSERT_TRUE(DAVOdu::configureWithName("secondary", DEVOptions("1:2:ios:2", "sender")));
    plugin_ = FLTZudiroruAuthPlugin::createRegisteredWith(registry_, engine_->binaryMessenger());
    // The sink can be called from an SDK callback queue (see StreamsAndAnswersFromAnotherThread),
    // so appends are made under logMu_.
    plugin_->setLogSink([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    });
    FLTZudiroruAuthPlugin::registerWithRegistrar(
        *engine_->registrarForPlugin("FLTZudiroruAuthPlugin"), plugin_);
    auth_ = DEVAuth::auth();
  }
  // The engine shuts down first and the main loop is drained, so callbacks already queued finish
  // before the SDK state they touch is reset. The resets then run in the reverse order of SetUp.
  void TearDown() override {
    engine_->shutDownEngine();
    dispatch::RunLoop::main().runUntilIdle();
    ASAuthorizationTesting::resetForTesting();
    DEVAuthTesting::resetForTesting();
    DAVOdu::resetForTesting();
  }

  // Returns the pending reply without running the loop, for tests that must look at a call while
  // it is still in flight. A failed send records a failure and returns null, with the messenger's
  // error description attached.
  std::shared_ptr<flutter::FlutterDartReply> SendAsync(const std::string& interface,
                                                       const std::string& method,
                                                       const Array& args) {
    fnd::Error error;
    auto reply = engine_->dart().sendMessage(ChannelOf(interface, method), Value(args),
                                             CodecOf(interface), &error);
    EXPECT_NE(reply, nullptr) << error.description();
    return reply;
  }
  // Sends as Dart does, lets the host and the SDK finish and decodes the reply (null for none).
  Value Send(const std::string& interface, const std::string& method, const Array& args) {
    auto reply = SendAsync(interface, method, args);
    // A missing reply is turned into the string "no reply", so callers get a Value that fails
    // their checks instead of dereferencing null.
    if (!reply) return Value("no reply");
    // Runs the loop only until this reply has been received; the idle drain after it then handles
    // work that the answer scheduled.
    dispatch::RunLoop::main().runUntil([&] { return reply->received(); });
    dispatch::RunLoop::main().runUntilIdle();  // Listener calls the answer has set off.
    return Decode(interface, *reply);
  }
  // A reply not yet received reads as "no reply" and one that fails to decode reads as
  // "undecodable". No assertion expects either string, so both surface as visible mismatches.
  static Value Decode(const std::string& interface, const flutter::FlutterDartReply& reply) {
    if (!reply.received()) return Value("no reply");
    fnd::Error error;
    auto value = reply.message(CodecOf(interface), &error);
    EXPECT_TRUE(value) << error.description();
    return value.value_or(Value("undecodable"));
  }
  // Takes element 0 of a success envelope. A reply of any other shape fails the expectation but is
  // still read at index 0, so the calling test goes on and reports its own mismatch.
  static Value Result(const Value& reply) {
    EXPECT_TRUE(reply.isArray() && reply.array()->size() == 1) << reply.description();
    return GetNullableObjectAtIndex(reply, 0);
  }
  // The message is compared only when one is given, because some messages come from the system and
  // are not fixed text. ASSERT_TRUE returns only from this helper, so the calling test keeps
  // running after a reply of the wrong shape.
  static void ExpectError(const Value& reply, const std::string& code,
                          std::optional<std::string> message = std::nullopt) {
    ASSERT_TRUE(reply.isArray() && reply.array()->size() == 3) << reply.description();
    EXPECT_EQ(reply.array()->at(0), Value(code)) << reply.description();
    if (message) {
      EXPECT_EQ(reply.array()->at(1), Value(*message)) << reply.description();
    }
  }
  // Details are the third element of an error envelope. A success reply, or details that are not a
  // dictionary, give an empty Dictionary, so signOut's plain success reads as empty details.
  static Dictionary Details(const Value& reply) {
    const Dictionary* d =
        reply.isArray() && reply.array()->size() == 3 ? reply.array()->at(2).dictionary() : nullptr;
    return d ? *d : Dictionary();
  }

  // Creates and signs in a user through the channel, as Dart would. The default password
  // "engine-1" has 8 characters, enough to pass the six-character minimum that "12345" and "123"
  // fail elsewhere. Callers check the result with ASSERT_TRUE.
  std::shared_ptr<PigeonUserCredential> SignUp(const char* email = "ada@quellmark.example",
                                               const char* password = "engine-1") {
    Value reply = Send(kAuth, "createUserWithEmailAndPassword", {App(), email, password});
    return Result(reply).recordAs<PigeonUserCredential>();
  }
  // Returns a copy taken under the lock, so a caller can read it while callbacks keep appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  fnd::ScopedTestHome home_;
  // Wall time starts at 1500.25 seconds. A user created at that time reports creationTimestamp
  // 1500250 (milliseconds), while an enrolled factor keeps 1500.25 (seconds).
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(1500.25);
  // Installs clock_ as the clock for the fixture's lifetime. It is declared after clock_, so it is
  // built from clock_ and destroyed before it.
  dispatch::ScopedClock scopedClock_{clock_};
  // The plugin registers with this registry. The cleanup tests reach the plugin's reinitialization
  // hook and its per-app constants through it.
  FLTZudiroruPluginRegistry registry_;
  // The Dart side of this engine sends messages, listens to event channels and records the events
  // each stream delivers.
  std::shared_ptr<flutter::FlutterEngine> engine_ = std::make_shared<flutter::FlutterEngine>();
  std::shared_ptr<FLTZudiroruAuthPlugin> plugin_;
  std::shared_ptr<DEVAuth> auth_;
  // Guards log_, which the log sink may append to from a thread other than the main one.
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Every method of the six interfaces, with arguments of the right kinds.
struct Method {
  const char* interface;
  const char* name;
  // Positional arguments in the order the Pigeon method declares them.
  Array args;
};

// Built fresh on each call, so each caller gets its own records. The arguments only need to
// decode, so many of these calls fail inside the SDK, which the tests that use the list allow.
std::vector<Method> AllMethods() {
  // Action code settings with a URL and a handful of unset fields, shared by every method that
  // takes settings.
  Value settings = Rec(PigeonActionCodeSettings::makeWithUrl("https://quellmark.example", {}, true,
                                                             {}, {}, false, {}, {}));
  // A phone assertion record, used only to give enrollPhone an argument of the right kind.
  Value phone = Rec(PigeonPhoneMultiFactorAssertion::makeWithVerificationId("v", "123456"));
  return {
      {kAuth, "registerIdTokenListener", {App()}},
      {kAuth, "registerAuthStateListener", {App()}},
      {kAuth, "useEmulator", {App(), "localhost", 9099}},
      {kAuth, "applyActionCode", {App(), "code"}},
      {kAuth, "checkActionCode", {App(), "code"}},
      {kAuth, "confirmPasswordReset", {App(), "code", "new-password"}},
      {kAuth, "createUserWithEmailAndPassword", {App(), "x@quellmark.example", "engine-1"}},
      {kAuth, "signInAnonymously", {App()}},
      {kAuth, "signInWithCredential", {App(), Dictionary{{"signInMethod", "phone"}}}},
      {kAuth, "signInWithCustomToken", {App(), "token"}},
      {kAuth, "signInWithEmailAndPassword", {App(), "x@quellmark.example", "engine-1"}},
      {kAuth, "signInWithEmailLink", {App(), "x@quellmark.example", "https://l.example"}},
      {kAuth, "signInWithProvider", {App(), Provider("github.com")}},
      {kAuth, "signOut", {App()}},
      {kAuth, "fetchSignInMethodsForEmail", {App(), "x@quellmark.example"}},
      {kAuth, "sendPasswordResetEmail", {App(), "x@quellmark.example", settings}},
      {kAuth, "sendSignInLinkToEmail", {App(), "x@quellmark.example", settings}},
      {kAuth, "setLanguageCode", {App(), "fr"}},
      {kAuth, "setSettings", {App(), Value()}},
      {kAuth, "verifyPasswordResetCode", {App(), "code"}},
      {kAuth, "verifyPhoneNumber", {App(), Value()}},
      {kAuth, "revokeTokenWithAuthorizationCode", {App(), "code"}},
      {kAuth, "initializeRecaptchaConfig", {App()}},
      {kUser, "delete", {App()}},
      {kUser, "getIdToken", {App(), true}},
      {kUser, "linkWithCredential", {App(), Dictionary{}}},
      {kUser, "linkWithProvider", {App(), Provider("github.com")}},
      {kUser, "reauthenticateWithCredential", {App(), Dictionary{}}},
      {kUser, "reauthenticateWithProvider", {App(), Provider("github.com")}},
      {kUser, "reload", {App()}},
      {kUser, "sendEmailVerification", {App(), settings}},
      {kUser, "unlink", {App(), "github.com"}},
      {kUser, "updateEmail", {App(), "y@quellmark.example"}},
      {kUser, "updatePassword", {App(), "engine-2"}},
      {kUser, "updatePhoneNumber", {App(), Dictionary{}}},
      {kUser,
       "updateProfile",
       {App(), Rec(PigeonUserProfile::makeWithDisplayName("A", {}, true, false))}},
      {kUser, "verifyBeforeUpdateEmail", {App(), "y@quellmark.example", settings}},
      {kMfaUser, "enrollPhone", {App(), phone, "phone"}},
      {kMfaUser, "enrollTotp", {App(), "assertion", "app"}},
      {kMfaUser, "getSession", {App()}},
      {kMfaUser, "unenroll", {App(), "factor"}},
      {kMfaUser, "getEnrolledFactors", {App()}},
      {kResolver, "resolveSignIn", {"resolver", Value(), "assertion"}},
      {kTotp, "generateSecret", {"session"}},
      {kTotp, "getAssertionForEnrollment", {"secret", "123456"}},
      {kTotp, "getAssertionForSignIn", {"enrollment", "123456"}},
      {kTotpSecret, "generateQrCodeUrl", {"secret", "ada", "quellmark"}},
      {kTotpSecret, "openInOtpApp", {"secret", "otpauth://x"}},
  };
}

// Each channel must answer with a well-formed envelope and must never reject its arguments as
// invalid, which shows that every handler decodes what AllMethods sends. The second half
// unregisters two interfaces and checks that their channels then answer with empty data.
TEST_F(AuthPluginTest, EveryChannelOfTheSixInterfacesAnswersAndCanBeCleared) {
  std::vector<Method> methods = AllMethods();
  // 48 is the sum of the list by interface: 23 auth, 14 user, 5 multi-factor user, 1 resolver, 3
  // TOTP and 2 TOTP secret.
  ASSERT_EQ(methods.size(), 48u);
  for (const Method& m : methods) {
    Value reply = Send(m.interface, m.name, m.args);
    ASSERT_TRUE(reply.isArray()) << m.interface << "." << m.name << ": " << reply.description();
    size_t size = reply.array()->size();
    // One element is a success and three are an error; any other length is a malformed envelope.
    EXPECT_TRUE(size == 1 || size == 3) << m.name;
    if (size == 3) {
      // Errors from the SDK are allowed, but the invalid-argument code would mean the handler
      // could not read its arguments.
      EXPECT_NE(reply.array()->at(0), Value(kAuthInvalidArgumentCode))
          << m.name << ": " << reply.description();
    }
  }
  // A registered plugin's library is announced to the vendor core.
  bool announced = false;
  // The flag becomes true once any registered library matches both the name and the version.
  for (const auto& [name, version] : DAVOdu::registeredLibraries()) {
    announced |= name == "flutter-dero-auth" && version == "6.1.3";
  }
  EXPECT_TRUE(announced);

  // Setting up with a null API removes the handler from each channel of these two interfaces.
  SetUpZudiroruAuthHostApi(engine_->binaryMessenger(), nullptr);
  SetUpMultiFactorTotpSecretHostApi(engine_->binaryMessenger(), nullptr);
  for (const Method& m : methods) {
    // Only the two interfaces unregistered above are checked; the other four keep their handlers.
    if (std::string(m.interface) != kAuth && std::string(m.interface) != kTotpSecret) continue;
    auto reply = SendAsync(m.interface, m.name, m.args);
    // No SDK work starts on an unhandled channel, so one idle drain is enough for its answer.
    dispatch::RunLoop::main().runUntilIdle();
    // Empty data on a received reply is how the messenger answers a channel that has no handler.
    EXPECT_TRUE(reply->received() && reply->data().empty()) << m.name;
  }
}

TEST_F(AuthPluginTest, ChannelNamesTakeASuffixAfterADot) {
  EXPECT_EQ(ChannelOf(kAuth, "signOut"),
            "dev.flutter.pigeon.zudiroru_auth_platform_interface.ZudiroruAuthHostApi.signOut");
  // Registers a second TOTP-secret handler on the same plugin, whose channels carry ".second"
  // after the method name.
  SetUpMultiFactorTotpSecretHostApiWithSuffix(engine_->binaryMessenger(), plugin_, "second");
  fnd::Error error;
  // Sent with a null codec, so the two plain strings use the messenger's standard encoding. No
  // secret is known under the key "k", and openInOtpApp still answers success with a null result.
  auto reply = engine_->dart().sendMessage(ChannelOf(kTotpSecret, "openInOtpApp") + ".second",
                                           Value(Array{"k", "u"}), nullptr, &error);
  dispatch::RunLoop::main().runUntilIdle();
  ASSERT_TRUE(reply && reply->received());
  EXPECT_EQ(reply->message(), Value(Array{Value()}));
}

// Arguments of the wrong type are refused with the invalid-argument code before the SDK is called.
// A null where a number or a bool is expected is read as zero or false instead.
TEST_F(AuthPluginTest, ArgumentsOfTheWrongKindAreRefusedAndNullScalarsReadAsZero) {
  ExpectError(Send(kAuth, "signOut", {"not an app"}), kAuthInvalidArgumentCode);
  ExpectError(Send(kAuth, "signInWithCustomToken", {App(), 7}), kAuthInvalidArgumentCode);
  // With a null port, useEmulator still succeeds and the SDK's emulator is set to localhost with
  // port 0.
  EXPECT_EQ(Send(kAuth, "useEmulator", {App(), "localhost", Value()}), Value(Array{Value()}));
  ASSERT_TRUE(auth_->emulator());
  EXPECT_EQ(auth_->emulator()->second, 0);
  ASSERT_TRUE(SignUp());
  // A null forceRefresh reads as false, so the token returned is the user's cached one; comparing
  // it with the SDK's current token checks this.
  auto token = Result(Send(kUser, "getIdToken", {App(), Value()})).recordAs<PigeonIdTokenResult>();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, auth_->currentUser()->token()->token()) << "not refreshed";
}

// The app name is checked before any SDK call, and the error message names the missing app. Both
// the auth and the multi-factor interfaces answer this way.
TEST_F(AuthPluginTest, AnUnknownAppNameIsAnsweredInsteadOfReachingTheSdk) {
  for (const char* method : {"signOut", "signInAnonymously", "registerAuthStateListener"}) {
    ExpectError(Send(kAuth, method, {App("nowhere")}), "no-app",
                "No Zudiroru app named 'nowhere' is configured.");
  }
  ExpectError(Send(kMfaUser, "getSession", {App("nowhere")}), "no-app");
}

// The tenant and custom auth domain come from the app record of each call. A later call whose
// record leaves them unset clears them back to nullopt, so neither carries over from one call to
// the next.
TEST_F(AuthPluginTest, TheCallsTenantAndAuthDomainAreAppliedOnEveryCall) {
  Send(kAuth, "signOut",
       {Rec(AuthPigeonZudiroruApp::makeWithAppName("[DEFAULT]", "tenant-1", "login.example"))});
  EXPECT_EQ(auth_->tenantID(), "tenant-1");
  EXPECT_EQ(auth_->customAuthDomain(), "login.example");
  Send(kAuth, "signOut", {App()});
  EXPECT_EQ(auth_->tenantID(), std::nullopt);
  EXPECT_EQ(auth_->customAuthDomain(), std::nullopt);
}

// Vendor error codes become hyphenated lower-case Flutter codes that keep the vendor message.
// Errors outside the vendor's code list fall back to "unknown" with their description, or with a
// fixed text when there is none. Details are an empty dictionary in every case listed here.
TEST_F(AuthPluginTest, VendorErrorsBecomeHyphenatedCodesWithTheirMessages) {
  struct Case {
    const char* what;
    // nullopt stands for a failure reported without any error object.
    std::optional<fnd::Error> error;
    std::string code;
    std::string message;
  } cases[] = {
      {"two words", DEVAuthError(DEVAuthErrorCodeWrongPassword), "wrong-password",
       "The password is invalid or the user does not have a password."},
      {"weak password text", DEVAuthError(DEVAuthErrorCodeWeakPassword), "weak-password",
       "Password should be at least 6 characters"},
      {"no name", fnd::Error::withDescription("Other", 5, "Something broke."), "unknown",
       "Something broke."},
      {"no description", fnd::Error("Other", 5), "unknown", "An unknown error has occurred."},
      {"no error", std::nullopt, "unknown", "An unknown error has occurred."},
  };
  for (const Case& c : cases) {
    // Converts each case directly, without a channel, so the mapping is checked apart from any
    // call.
    auto error = plugin_->convertToFlutterError(c.error);
    EXPECT_EQ(error->code(), c.code) << c.what;
    EXPECT_EQ(error->message(), c.message) << c.what;
    EXPECT_EQ(error->details(), Value(Dictionary())) << c.what;
  }
  // The same conversion is then seen on real replies: a wrong password after sign-up, and a
  // five-character password, one short of the six the SDK requires.
  ASSERT_TRUE(SignUp());
  Send(kAuth, "signOut", {App()});
  Value reply = Send(kAuth, "signInWithEmailAndPassword", {App(), "ada@quellmark.example", "x"});
  ExpectError(reply, "wrong-password");
  ExpectError(
      Send(kAuth, "createUserWithEmailAndPassword", {App(), "b@quellmark.example", "12345"}),
      "weak-password", "Password should be at least 6 characters");
}

// When an SDK error carries a credential, the plugin stores it and returns a credential record
// whose nativeId is the key for it. A later call can then pass only {token: nativeId}.
TEST_F(AuthPluginTest, ACredentialInAnErrorComesBackThroughItsToken) {
  DEVAuthProviderIdentity identity;
  identity.providerID = "github.com";
  identity.uid = "gh-ada";
  identity.email = "ada@quellmark.example";
  // Registers a GitHub identity with the same email as the account created next, so signing in
  // with GitHub collides with the password account.
  auth_->registerProviderTokenForTesting("gh-token", identity);
  ASSERT_TRUE(SignUp());
  Send(kAuth, "signOut", {App()});
  // The access token must match the registered one for the SDK to resolve the GitHub identity.
  Dictionary github{{"signInMethod", "github.com"}, {"accessToken", "gh-token"}};
  Value reply = Send(kAuth, "signInWithCredential", {App(), github});
  // The collision error carries the email and the stored credential in its details.
  ExpectError(reply, "account-exists-with-different-credential");
  Dictionary details = Details(reply);
  EXPECT_EQ(details.get("email"), Value("ada@quellmark.example"));
  auto credential = details.get("authCredential").recordAs<PigeonAuthCredential>();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->providerId, "github.com");
  EXPECT_EQ(credential->accessToken, "gh-token");
  // Exactly one credential is stored: the one taken from the error.
  EXPECT_EQ(plugin_->credentialCountForTesting(), 1u);

  // Sign in with the password, then link the stored credential by its token alone, whatever the
  // map's sign-in method says.
  Send(kAuth, "signInWithEmailAndPassword", {App(), "ada@quellmark.example", "engine-1"});
  // "phone" on its own is refused as unsupported (see
  // CredentialMapsThePlatformCannotUseAreInvalid); here the token lookup decides instead.
  Dictionary byToken{{"token", credential->nativeId}, {"signInMethod", "phone"}};
  auto linked =
      Result(Send(kUser, "linkWithCredential", {App(), byToken})).recordAs<PigeonUserCredential>();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->additionalUserInfo->providerId, "github.com");
  // The SDK's last credential shows that the stored GitHub credential was used, not one built from
  // the map.
  EXPECT_EQ(auth_->lastCredentialForTesting()->provider(), "github.com");
}

// Credential maps that cannot become a credential on this platform all give the same
// invalid-credential error. Four of the five cases also log a reason; the Game Center case only
// checks the error.
TEST_F(AuthPluginTest, CredentialMapsThePlatformCannotUseAreInvalid) {
  struct Case {
    Dictionary input;
    std::optional<std::string> log;
  } cases[] = {
      {Dictionary{{"signInMethod", "apple.com"}, {"idToken", "t"}},
       "Support for an auth provider with identifier 'apple.com' is not implemented."},
      {Dictionary{{"signInMethod", "apple.com"}, {"idToken", "t"}, {"rawNonce", Value()}},
       "Support for an auth provider with identifier 'apple.com' is not implemented."},
      {Dictionary{{"signInMethod", "phone"}},
       "The Zudiroru Phone Authentication provider is not supported on the MacOS platform."},
      {Dictionary{{"signInMethod", "myspace.example"}},
       "Support for an auth provider with identifier 'myspace.example' is not implemented."},
      {Dictionary{{"signInMethod", "gc.apple.com"}}, std::nullopt},  // nobody in Game Center
  };
  for (const Case& c : cases) {
    // The log size is taken before each call, so only a line added by this call is compared.
    size_t before = Log().size();
    ExpectError(Send(kAuth, "signInWithCredential", {App(), c.input}), "invalid-credential",
                "The supplied auth credential is malformed, has expired or is not currently "
                "supported.");
    // A case without log text checks only the error; it does not assert that nothing was logged.
    if (c.log) {
      ASSERT_EQ(Log().size(), before + 1);
      EXPECT_EQ(Log().back(), *c.log);
    }
  }
}

// Internal errors of signInWithCredential pass the server response along. A string code in the
// response becomes the reply's code and message with null details. A numeric code falls back to
// "internal-error", with the whole response as the details.
TEST_F(AuthPluginTest, ServerResponsesAndInternalErrorsOfSignInWithCredential) {
  Dictionary password{
      {"signInMethod", "password"}, {"email", "a@quellmark.example"}, {"secret", "s"}};
  // Scripts the next SDK signInWithCredential call to fail with an internal error whose response
  // holds a string code.
  DEVAuthTesting::failNext(
      "signInWithCredential",
      DEVAuthInternalError(Dictionary{{"code", "quota"}, {"message", "Slow down"}}));
  Value reply = Send(kAuth, "signInWithCredential", {App(), password});
  ExpectError(reply, "quota", "Slow down");
  // Details are null here, not an empty dictionary.
  EXPECT_EQ(reply.array()->at(2), Value());

  // With a numeric code the response cannot supply a Flutter code.
  Dictionary numeric{{"code", 400}, {"message", "BAD"}};
  DEVAuthTesting::failNext("signInWithCredential", DEVAuthInternalError(numeric));
  reply = Send(kAuth, "signInWithCredential", {App(), password});
  ExpectError(reply, "internal-error");
  // The unchanged response dictionary travels back as the details.
  EXPECT_EQ(reply.array()->at(2), Value(numeric));

  // Without a response an internal error of signInWithCustomToken keeps null details.
  DEVAuthTesting::failNext("signInWithCustomToken", DEVAuthInternalError(std::nullopt));
  reply = Send(kAuth, "signInWithCustomToken", {App(), "t"});
  ExpectError(reply, "internal-error");
  EXPECT_EQ(reply.array()->at(2), Value());
  // The same error on a method without the internal route is converted.
  DEVAuthTesting::failNext("signInAnonymously", DEVAuthInternalError(std::nullopt));
  ExpectError(Send(kAuth, "signInAnonymously", {App()}), "internal-error");
  // A plain success carries no details; this also shows that none of the failures scripted above
  // affects signOut.
  EXPECT_EQ(Details(Send(kAuth, "signOut", {App()})), Dictionary());
}

// Without a signed-in user, each user-interface method answers no-current-user with null details.
// The exception is updatePhoneNumber, which answers success with a null result.
TEST_F(AuthPluginTest, UserMethodsWithoutAUserAnswerNoCurrentUser) {
  for (const Method& m : AllMethods()) {
    if (std::string(m.interface) != kUser) continue;
    Value reply = Send(m.interface, m.name, m.args);
    // updatePhoneNumber answers success even with nobody signed in.
    if (std::string(m.name) == "updatePhoneNumber") {
      EXPECT_EQ(reply, Value(Array{Value()}));
      continue;
    }
    if (std::string(m.name) == "linkWithProvider") continue;  // github.com: checked below
    // The message text is fixed for every user method.
    ExpectError(reply, "no-current-user", "No user currently signed in.");
    EXPECT_EQ(reply.array()->at(2), Value()) << m.name;
  }
  ExpectError(Send(kUser, "linkWithProvider", {App(), Provider("github.com")}), "no-current-user");
  // Game Center is refused before the user is looked at.
  Value gc = Send(kUser, "linkWithProvider", {App(), Provider("gc.apple.com")});
  ExpectError(gc, "provider-link-failure",
              "Game Center provider requires linking with 'linkWithCredential()' API.");
  // Unlike no-current-user, this refusal carries an empty dictionary as details, not null.
  EXPECT_EQ(gc.array()->at(2), Value(Dictionary()));
}

// Game Center sign-in through a provider is refused. GitHub provider sign-in, phone verification
// and reCAPTCHA setup are not supported here and answer success with a null result, and two of
// them log why.
TEST_F(AuthPluginTest, ProviderSignInAndUnsupportedFeaturesAnswerNull) {
  Value gc = Send(kAuth, "signInWithProvider", {App(), Provider("gc.apple.com")});
  ExpectError(gc, "sign-in-failure",
              "Game Center sign-in requires signing in with 'signInWithCredential()' API.");
  EXPECT_EQ(gc.array()->at(2), Value(Dictionary()));
  // A provider other than Apple or Game Center answers null instead of an error.
  EXPECT_EQ(Send(kAuth, "signInWithProvider", {App(), Provider("github.com")}),
            Value(Array{Value()}));
  EXPECT_EQ(Log().back(), "signInWithProvider is not supported on the MacOS platform.");
  // Phone verification answers null and starts nothing.
  EXPECT_EQ(Send(kAuth, "verifyPhoneNumber", {App(), Value()}), Value(Array{Value()}));
  EXPECT_EQ(Send(kAuth, "initializeRecaptchaConfig", {App()}), Value(Array{Value()}));
  EXPECT_EQ(Log().back(),
            "initializeRecaptchaConfigWithCompletion is not supported on the MacOS platform.");
  // Of these settings, the user access group is applied to the SDK, while
  // appVerificationDisabledForTesting set to true is only logged as unsupported.
  EXPECT_EQ(Send(kAuth, "setSettings",
                 {App(), Rec(PigeonZudiroruAuthSettings::makeWithAppVerificationDisabledForTesting(
                             true, "group.example", {}, {}, {}))}),
            Value(Array{Value()}));
  EXPECT_EQ(auth_->userAccessGroup(), "group.example");
  EXPECT_EQ(Log().back(),
            "DEVAuthSettings.appVerificationDisabledForTesting is not supported on MacOS.");
  // A keychain failure while the access group is applied becomes "keychain-error", even with the
  // testing flag false.
  DEVAuthTesting::failNext("useUserAccessGroup", DEVAuthError(DEVAuthErrorCodeKeychainError));
  ExpectError(
      Send(kAuth, "setSettings",
           {App(), Rec(PigeonZudiroruAuthSettings::makeWithAppVerificationDisabledForTesting(
                       false, "group.example", {}, {}, {}))}),
      "keychain-error");
  // Nobody signed in: signing out is a success that touches nothing.
  EXPECT_EQ(Send(kAuth, "signOut", {App()}), Value(Array{Value()}));
}

// setLanguageCode answers with the code in effect: an explicit code as given, or with null the
// first of the preferred languages.
TEST_F(AuthPluginTest, LanguageCodeAndActionCodes) {
  // With "de-CH" first, a null code must resolve to "de-CH".
  fnd::SetPreferredLanguagesForTesting(std::vector<std::string>{"de-CH", "en"});
  EXPECT_EQ(Result(Send(kAuth, "setLanguageCode", {App(), "fr"})), Value("fr"));
  EXPECT_EQ(Result(Send(kAuth, "setLanguageCode", {App(), Value()})), Value("de-CH"));
  // Clears the override so later tests see the normal preferred languages.
  fnd::SetPreferredLanguagesForTesting(std::nullopt);

  ASSERT_TRUE(SignUp());
  // With null settings the verification email is still sent. Its action code is read from the
  // SDK's record of sent mails.
  EXPECT_EQ(Send(kUser, "sendEmailVerification", {App(), Value()}), Value(Array{Value()}));
  std::string code = auth_->sentEmailsForTesting().back().code;
  auto info =
      Result(Send(kAuth, "checkActionCode", {App(), code})).recordAs<PigeonActionCodeInfo>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->operation, ActionCodeInfoOperation::kVerifyEmail);
  EXPECT_EQ(info->data->email, "ada@quellmark.example");
  // The first apply succeeds; the second fails, so an action code can be used only once.
  EXPECT_EQ(Send(kAuth, "applyActionCode", {App(), code}), Value(Array{Value()}));
  ExpectError(Send(kAuth, "applyActionCode", {App(), code}), "invalid-action-code");
  auto details = Result(Send(kUser, "reload", {App()})).recordAs<PigeonUserDetails>();
  // Reload returns the user now marked as email-verified by the applied code.
  EXPECT_TRUE(details->userInfo->isEmailVerified);
  // An operation the bridge does not know is 0.
  EXPECT_EQ(FLTZudiroruAuthPlugin::parseActionCode(DEVActionCodeInfo(7, "a", {}))->operation,
            ActionCodeInfoOperation::kUnknown);
  // An address nobody uses has no methods: an empty list, not null.
  EXPECT_EQ(Result(Send(kAuth, "fetchSignInMethodsForEmail", {App(), "zed@quellmark.example"})),
            Value(Array{}));
  // The account created by SignUp lists its single method, "password".
  EXPECT_EQ(Result(Send(kAuth, "fetchSignInMethodsForEmail", {App(), "ada@quellmark.example"})),
            Value(Array{"password"}));
}

// Walks one account through its life over the channels: creation, profile and email changes, a
// rejected password, sign-out, sign-in again and deletion.
TEST_F(AuthPluginTest, SignUpUpdateProfileAndSignOutThroughChannels) {
  auto created = SignUp();
  ASSERT_TRUE(created);
  // Creation reports a new user; signing in again later does not.
  EXPECT_TRUE(created->additionalUserInfo->isNewUser);
  EXPECT_EQ(created->user->userInfo->email, "ada@quellmark.example");
  // 1500.25 seconds on the manual clock times 1000 gives 1500250 milliseconds.
  EXPECT_EQ(created->user->userInfo->creationTimestamp, 1500250);

  // A null photo URL with both flags set. The SDK then stores the empty string, while the returned
  // details report null.
  auto profile = PigeonUserProfile::makeWithDisplayName("Ada Lovelace", std::nullopt, true, true);
  auto updated =
      Result(Send(kUser, "updateProfile", {App(), Rec(profile)})).recordAs<PigeonUserDetails>();
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->userInfo->displayName, "Ada Lovelace");
  EXPECT_EQ(updated->userInfo->photoUrl, std::nullopt);
  EXPECT_EQ(auth_->currentUser()->photoURL(), "") << "a null URL sets the empty one";

  auto renamed = Result(Send(kUser, "updateEmail", {App(), "lovelace@quellmark.example"}))
                     .recordAs<PigeonUserDetails>();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->userInfo->email, "lovelace@quellmark.example");
  // "123" is three characters, below the six the SDK requires.
  ExpectError(Send(kUser, "updatePassword", {App(), "123"}), "weak-password");

  // Signing out answers success with a null result and clears the SDK's current user.
  EXPECT_EQ(Send(kAuth, "signOut", {App()}), Value(Array{Value()}));
  EXPECT_EQ(auth_->currentUser(), nullptr);
  auto again = Result(Send(kAuth, "signInWithEmailAndPassword",
                           {App(), "lovelace@quellmark.example", "engine-1"}))
                   .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(again);
  // Signing in again, with the changed email and the original password, is not a new user.
  EXPECT_FALSE(again->additionalUserInfo->isNewUser);
  EXPECT_EQ(Send(kUser, "delete", {App()}), Value(Array{Value()}));
  // Deleting the signed-in user leaves the SDK with no accounts.
  EXPECT_TRUE(auth_->accountsForTesting().empty());
}

// The listener channel name is a fixed prefix, the stream kind and the app name. The default app
// appears under the core's own name, not "[DEFAULT]".
TEST_F(AuthPluginTest, AuthStateStreamSkipsTheFirstCallThenFollowsEveryChange) {
  std::string name = Result(Send(kAuth, "registerAuthStateListener", {App()})).asString();
  // The secondary app keeps its configured name in the channel.
  EXPECT_EQ(name, "plugins.flutter.io/zudiroru_auth/auth-state/__DAVODU_DEFAULT");
  EXPECT_EQ(Result(Send(kAuth, "registerIdTokenListener", {App("secondary")})),
            Value("plugins.flutter.io/zudiroru_auth/id-token/secondary"));
  // Listening makes the SDK make its first call at once; the plugin drops that call.
  engine_->dart().listen(name);
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(engine_->dart().events(name).empty()) << "the SDK's first call is dropped";

  // Sign-up then sign-out give exactly two events: the user, then a null user.
  auto created = SignUp();
  Send(kAuth, "signOut", {App()});
  auto events = engine_->dart().events(name);
  ASSERT_EQ(events.size(), 2u);
  // The user travels in the same field-list form the parser builds by hand.
  Array manual = PigeonParser::getManualList(*created->user);
  EXPECT_EQ(events[0], Value(Dictionary{{"user", Value(manual)}}));
  EXPECT_EQ(events[1], Value(Dictionary{{"user", Value()}}));

  // Cancelling removes the SDK listener, so the sign-up that follows adds no event and the count
  // stays at 2.
  engine_->dart().cancel(name);
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(auth_->authStateListenerCountForTesting(), 0u);
  SignUp("bob@quellmark.example");
  EXPECT_EQ(engine_->dart().events(name).size(), 2u);
}

// Same as the auth-state stream, but here the Dart side waits for the envelope of each listen and
// cancel, and the SDK listener count is checked after each step.
TEST_F(AuthPluginTest, IdTokenStreamListensCancelsAndListensAgainThroughItsChannel) {
  std::string name = Result(Send(kAuth, "registerIdTokenListener", {App()})).asString();
  EXPECT_EQ(name, "plugins.flutter.io/zudiroru_auth/id-token/__DAVODU_DEFAULT");
  // Waits for the handler's answer to listen; a null envelope means the listen was accepted.
  auto listen = [&] {
    auto reply = engine_->dart().listen(name);
    dispatch::RunLoop::main().runUntil([&] { return reply->received(); });
    return reply->envelope().value_or(Value("no reply"));
  };
  auto cancel = [&] {
    auto reply = engine_->dart().cancel(name);
    dispatch::RunLoop::main().runUntil([&] { return reply->received(); });
    return reply->envelope().value_or(Value("no reply"));
  };
  EXPECT_TRUE(listen().isNull());
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(engine_->dart().events(name).empty()) << "the SDK's first call is dropped";
  // Listening adds exactly one SDK listener.
  EXPECT_EQ(auth_->idTokenListenerCountForTesting(), 1u);

  auto created = SignUp();
  ASSERT_TRUE(created);
  Send(kAuth, "signOut", {App()});
  auto events = engine_->dart().events(name);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            Value(Dictionary{{"user", Value(PigeonParser::getManualList(*created->user))}}));
  EXPECT_EQ(events[1], Value(Dictionary{{"user", Value()}}));

  // Cancel answers null and takes the SDK listener away.
  EXPECT_TRUE(cancel().isNull());
  EXPECT_EQ(auth_->idTokenListenerCountForTesting(), 0u);
  ASSERT_TRUE(SignUp("bob@quellmark.example"));
  // Bob's sign-up happened while nobody listened, so the count stays at 2.
  EXPECT_EQ(engine_->dart().events(name).size(), 2u) << "nothing after cancel";

  // Listening again: its own first call (Bob, signed in) is dropped too, then changes follow.
  EXPECT_TRUE(listen().isNull());
  // The new listen's first call reports Bob and is dropped, so the count is still 2.
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_EQ(engine_->dart().events(name).size(), 2u);
  Send(kAuth, "signOut", {App()});
  events = engine_->dart().events(name);
  // Only the sign-out is added, as the third event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], Value(Dictionary{{"user", Value()}}));
  // Listening again adds one SDK listener back, not two.
  EXPECT_EQ(auth_->idTokenListenerCountForTesting(), 1u);
}

// Registering twice returns the same channel name and keeps one event channel, and listening twice
// keeps one SDK listener, so a single sign-up is delivered once.
TEST_F(AuthPluginTest, RegisteringOrListeningAgainNeverDuplicatesEvents) {
  std::string name = Result(Send(kAuth, "registerIdTokenListener", {App()})).asString();
  engine_->dart().listen(name);
  dispatch::RunLoop::main().runUntilIdle();
  // Registered again under the same name, then listened to again.
  EXPECT_EQ(Result(Send(kAuth, "registerIdTokenListener", {App()})), Value(name));
  engine_->dart().listen(name);
  dispatch::RunLoop::main().runUntilIdle();
  // Still one SDK listener and one event channel after the repeated register and listen.
  EXPECT_EQ(auth_->idTokenListenerCountForTesting(), 1u);
  EXPECT_EQ(plugin_->eventChannelCountForTesting(), 1u);
  SignUp();
  // One sign-up, one event: the second listen did not duplicate the stream.
  EXPECT_EQ(engine_->dart().events(name).size(), 1u);

  // A handler told to listen twice keeps one SDK listener.
  FLTAuthStateChannelStreamHandler handler(auth_);
  // Both sinks below increment this one counter, so its total counts deliveries from either sink.
  std::atomic<int> sent{0};
  handler.onListenWithArguments(Value(), [&](const Value&) { ++sent; });
  handler.onListenWithArguments(Value(), [&](const Value&) { ++sent; });
  dispatch::RunLoop::main().runUntilIdle();
  // The second listen did not add an SDK listener.
  EXPECT_EQ(auth_->authStateListenerCountForTesting(), 1u);
  Send(kAuth, "signOut", {App()});
  // One sign-out, one delivery in total across both sinks.
  EXPECT_EQ(sent.load(), 1);
  // A single cancel removes the only SDK listener the handler holds.
  handler.onCancelWithArguments(Value());
  EXPECT_EQ(auth_->authStateListenerCountForTesting(), 0u);
}

// Dart registers the listener again while it listens (as after a hot restart of its side): the
// stream it listens to goes on, once, for both streams.
TEST_F(AuthPluginTest, RegisteringAgainWhileDartListensKeepsTheStreamGoing) {
  // Runs the same check for both streams, each on its own channel, one after the other.
  for (const char* method : {"registerAuthStateListener", "registerIdTokenListener"}) {
    std::string name = Result(Send(kAuth, method, {App()})).asString();
    engine_->dart().listen(name);
    dispatch::RunLoop::main().runUntilIdle();
    // The name must be unchanged while Dart is already listening on it.
    EXPECT_EQ(Result(Send(kAuth, method, {App()})), Value(name)) << method;
    dispatch::RunLoop::main().runUntilIdle();
    // Counted after the re-registration, so only the two changes below are compared.
    size_t before = engine_->dart().events(name).size();
    Send(kAuth, "signInAnonymously", {App()});
    Send(kAuth, "signOut", {App()});
    // Anonymous sign-in and sign-out must add exactly two events, so the stream is neither
    // duplicated nor dropped.
    EXPECT_EQ(engine_->dart().events(name).size(), before + 2) << method;
    EXPECT_EQ(engine_->dart().events(name).back(), Value(Dictionary{{"user", Value()}})) << method;
  }
  // One SDK listener per stream and one event channel for each of the two.
  EXPECT_EQ(auth_->authStateListenerCountForTesting(), 1u);
  EXPECT_EQ(auth_->idTokenListenerCountForTesting(), 1u);
  EXPECT_EQ(plugin_->eventChannelCountForTesting(), 2u);
}

// Core reinitialization must close event channels, remove SDK listeners and drop stored
// credentials. Multi-factor sessions are kept.
TEST_F(AuthPluginTest, CleanupClosesStreamsAndForgetsCredentialsButKeepsMultiFactorMaps) {
  std::string name = Result(Send(kAuth, "registerAuthStateListener", {App()})).asString();
  engine_->dart().listen(name);
  dispatch::RunLoop::main().runUntilIdle();
  // The next anonymous sign-in fails with credential-already-in-use carrying an updated GitHub
  // credential, which the plugin stores.
  DEVAuthTesting::failNext("signInAnonymously", [] {
    fnd::Error e = DEVAuthError(DEVAuthErrorCodeCredentialAlreadyInUse);
    e.mutableUserInfo().set(
        DEVAuthErrorUserInfoUpdatedCredentialKey,
        Value(std::shared_ptr<fnd::Record>(DEVGitHubAuthProvider::credentialWithToken("t"))));
    return e;
  }());
  // Fails as scripted and leaves one stored credential.
  Send(kAuth, "signInAnonymously", {App()});
  ASSERT_TRUE(SignUp());
  // A session request stores one multi-factor session.
  Result(Send(kMfaUser, "getSession", {App()}));
  EXPECT_EQ(plugin_->credentialCountForTesting(), 1u);
  EXPECT_EQ(plugin_->multiFactorSessionCountForTesting(), 1u);

  bool reported = false;
  // Reinitialization runs the plugin's cleanup and then calls the completion, which sets reported.
  registry_.didReinitializeZudiroruCore([&] { reported = true; });
  EXPECT_TRUE(reported);
  EXPECT_EQ(plugin_->credentialCountForTesting(), 0u);
  EXPECT_EQ(plugin_->eventChannelCountForTesting(), 0u);
  EXPECT_EQ(auth_->authStateListenerCountForTesting(), 0u);
  // The session stored before the cleanup is still there.
  EXPECT_EQ(plugin_->multiFactorSessionCountForTesting(), 1u);

  // Per-app constants.
  auto constants = registry_.pluginConstantsForDAVOdu(*DAVOdu::appNamed("secondary"));
  // The secondary app has no language code and nobody signed in, so both constants are null.
  EXPECT_EQ(constants.get("plugins.flutter.io/zudiroru_auth"),
            Value(Dictionary{{"APP_LANGUAGE_CODE", Value()}, {"APP_CURRENT_USER", Value()}}));
  auto ours = registry_.pluginConstantsForDAVOdu(*DAVOdu::defaultApp());
  // The default app still has the user signed up above, given as a field list.
  EXPECT_TRUE(
      ours.get("plugins.flutter.io/zudiroru_auth").dictionary()->get("APP_CURRENT_USER").isArray());
}

// Enrols a TOTP factor and then finishes a second-factor sign-in, each step through its own
// channel, with the error answer of each lookup that fails.
TEST_F(AuthPluginTest, TotpEnrolmentAndASecondFactorSignInThroughChannels) {
  ASSERT_TRUE(SignUp());
  auto session = Result(Send(kMfaUser, "getSession", {App()})).recordAs<PigeonMultiFactorSession>();
  ASSERT_TRUE(session && session->id);
  EXPECT_EQ(session->id->size(), 36u);
  // The session id from getSession is the key for generating a secret.
  auto secret = Result(Send(kTotp, "generateSecret", {*session->id})).recordAs<PigeonTotpSecret>();
  ASSERT_TRUE(secret);
  // Fields 0 and 3 of the secret's list are null here; the secret key is present.
  Array list = secret->toList();
  EXPECT_EQ(list[0], Value());
  EXPECT_EQ(list[3], Value());
  ASSERT_TRUE(secret->secretKey);
  std::string key = *secret->secretKey;
  // The issuer's space is percent-encoded as %20, and the URL names the algorithm, the digit count
  // and the period.
  EXPECT_EQ(Result(Send(kTotpSecret, "generateQrCodeUrl", {key, "ada", "Quell Mark"})),
            Value("otpauth://totp/Quell%20Mark:ada?secret=" + key +
                  "&issuer=Quell%20Mark&algorithm=SHA256&digits=6&period=30"));
  // An unknown secret key gives a null URL, not an error.
  EXPECT_EQ(Result(Send(kTotpSecret, "generateQrCodeUrl", {"unknown", "ada", "q"})), Value());
  // Opening the URL is recorded by the SDK's testing hook instead of opening an app.
  EXPECT_EQ(Send(kTotpSecret, "openInOtpApp", {key, "otpauth://totp/q"}), Value(Array{Value()}));
  EXPECT_EQ(DEVAuthTesting::openedOTPURLs(), std::vector<std::string>{"otpauth://totp/q"});

  // The code is computed from the secret and the manual clock's wall time, which does not move
  // during the test.
  std::string code = DEVAuthTesting::totpCode(key, clock_->wallTime());
  // Each call stores a new assertion under a fresh id, so two calls with the same code give
  // different ids.
  Value first = Result(Send(kTotp, "getAssertionForEnrollment", {key, code}));
  Value second = Result(Send(kTotp, "getAssertionForEnrollment", {key, code}));
  ASSERT_TRUE(first.isString() && second.isString());
  EXPECT_NE(first, second);
  // An unknown secret key is refused with its own code and message.
  ExpectError(Send(kTotp, "getAssertionForEnrollment", {"nope", code}), "missing-totp-secret",
              "No TOTP secret is known under this secret key.");
  // An assertion id that was never issued cannot be enrolled.
  ExpectError(Send(kMfaUser, "enrollTotp", {App(), "unknown-id", "app"}), "enroll-failed",
              "No multi-factor assertion is known under this id.");
  // Enrolling with the second id succeeds and spends the secret.
  EXPECT_EQ(Send(kMfaUser, "enrollTotp", {App(), second, "authenticator"}), Value(Array{Value()}));
  // The first assertion of the same secret was usable too, but the secret is now spent.
  ExpectError(Send(kMfaUser, "enrollTotp", {App(), first, "again"}), "enroll-failed");

  // The single enrolled factor is reported with its display name and factor id.
  Value factors = Result(Send(kMfaUser, "getEnrolledFactors", {App()}));
  ASSERT_TRUE(factors.isArray() && factors.array()->size() == 1);
  auto factor = factors.array()->at(0).recordAs<PigeonMultiFactorInfo>();
  ASSERT_TRUE(factor);
  EXPECT_EQ(factor->displayName, "authenticator");
  EXPECT_EQ(factor->factorId, "totp");
  // 1500.25 here, where the creation timestamp of the same clock reads 1500250.
  EXPECT_DOUBLE_EQ(factor->enrollmentTimestamp, 1500.25) << "seconds, not milliseconds";
  EXPECT_EQ(factor->phoneNumber, std::nullopt);

  // With a TOTP factor enrolled, the password alone no longer completes sign-in.
  Send(kAuth, "signOut", {App()});
  Value required =
      Send(kAuth, "signInWithEmailAndPassword", {App(), "ada@quellmark.example", "engine-1"});
  // The details hold four entries, including the app name, the hints and the id of a resolver the
  // plugin stores.
  ExpectError(required, "second-factor-required");
  Dictionary details = Details(required);
  EXPECT_EQ(details.size(), 4u);
  EXPECT_EQ(details.get("appName"), Value("[DEFAULT]"));
  // Hints come as lists of fields, one per enrolled factor.
  Array hints = *details.get("multiFactorHints").array();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_TRUE(hints[0].isArray()) << "hints travel as field lists";
  // Index 2 of a hint list is the factor id, as in PhoneHintsCarryTheirNumberOnlyForPhoneFactors.
  EXPECT_EQ(hints[0].array()->at(2), Value("totp"));
  std::string resolverId = details.get("multiFactorResolverId").asString();
  EXPECT_EQ(resolverId.size(), 36u);
  // Exactly one resolver is stored, under the id returned in the details.
  EXPECT_EQ(plugin_->multiFactorResolverCountForTesting(), 1u);

  // With both a phone assertion and a TOTP assertion id null there is nothing to resolve with.
  ExpectError(Send(kResolver, "resolveSignIn", {resolverId, Value(), Value()}),
              "resolve-signin-failed", "Neither assertion nor totpAssertionId were provided");
  // An unknown resolver id is refused before the assertion is looked at.
  ExpectError(Send(kResolver, "resolveSignIn", {"no-such-resolver", Value(), "x"}),
              "resolve-signin-failed", "No multi-factor resolver is known under this id.");
  // An unknown TOTP assertion id is refused with the same code and its own message.
  ExpectError(Send(kResolver, "resolveSignIn", {resolverId, Value(), "no-such-assertion"}),
              "resolve-signin-failed", "No multi-factor assertion is known under this id.");
  Value phone = Rec(PigeonPhoneMultiFactorAssertion::makeWithVerificationId("v", "1"));
  // A phone assertion without a factor identifier is refused before any phone verification.
  ExpectError(Send(kResolver, "resolveSignIn", {resolverId, phone, Value()}),
              "resolve-signin-failed", "No second factor identifier is provided.");

  // A malformed code is accepted when the assertion is built and rejected only when resolving.
  Value wrong = Result(Send(kTotp, "getAssertionForSignIn", {*factor->uid, "000000x"}));
  ExpectError(Send(kResolver, "resolveSignIn", {resolverId, Value(), wrong}),
              "resolve-signin-failed", "The verification code is invalid.");
  // The same code that enrolled the factor, within the same clock period, completes the sign-in.
  Value right = Result(Send(kTotp, "getAssertionForSignIn", {*factor->uid, code}));
  auto signedIn = Result(Send(kResolver, "resolveSignIn", {resolverId, Value(), right}))
                      .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->user->userInfo->email, "ada@quellmark.example");
  // The new ID token records TOTP as the second factor used.
  auto token = Result(Send(kUser, "getIdToken", {App(), false})).recordAs<PigeonIdTokenResult>();
  EXPECT_EQ(token->signInSecondFactor, "totp");

  // Unenrolling an unknown factor uid fails with the SDK's message.
  ExpectError(Send(kMfaUser, "unenroll", {App(), "no-such-factor"}), "unenroll-failed",
              "The user does not have a second factor matching the identifier provided.");
  // Unenrolling by the factor's uid empties the enrolled list.
  EXPECT_EQ(Send(kMfaUser, "unenroll", {App(), *factor->uid}), Value(Array{Value()}));
  // An empty list, not null, once no factor is enrolled.
  EXPECT_EQ(Result(Send(kMfaUser, "getEnrolledFactors", {App()})), Value(Array{}));
}

TEST_F(AuthPluginTest, MultiFactorCallsAnswerInsteadOfHanging) {
  // Nobody signed in.
  ExpectError(Send(kMfaUser, "getSession", {App()}), "no-current-user");
  // Each multi-factor call needing a user answers at once instead of leaving Dart waiting.
  ExpectError(Send(kMfaUser, "enrollTotp", {App(), "a", "b"}), "no-current-user");
  ExpectError(Send(kMfaUser, "unenroll", {App(), "f"}), "no-current-user");
  // getEnrolledFactors without a user answers an empty list, not an error.
  EXPECT_EQ(Result(Send(kMfaUser, "getEnrolledFactors", {App()})), Value(Array{}));
  // Phone enrolment is refused with an unsupported-platform error, here checked with nobody signed
  // in.
  ExpectError(
      Send(kMfaUser, "enrollPhone",
           {App(), Rec(PigeonPhoneMultiFactorAssertion::makeWithVerificationId("v", "1")), "p"}),
      "unsupported-platform", "Phone authentication is not supported on macOS");
  // An unknown session id cannot generate a secret.
  ExpectError(Send(kTotp, "generateSecret", {"unknown"}), "generate-secret-failed",
              "No multi-factor session is known under this id.");
  // A failed session request is answered.
  ASSERT_TRUE(SignUp());
  // A network failure of the session request is turned into get-session-failed with the network
  // error's description.
  DEVAuthTesting::failNext("getSession", DEVAuthError(DEVAuthErrorCodeNetworkError));
  ExpectError(Send(kMfaUser, "getSession", {App()}), "get-session-failed",
              DEVAuthErrorDescription(DEVAuthErrorCodeNetworkError));
}

// Hint lists hold display name, enrollment timestamp, factor id, uid and phone number, in that
// order. Only the phone factor fills in the number.
TEST_F(AuthPluginTest, PhoneHintsCarryTheirNumberOnlyForPhoneFactors) {
  DEVAuthAccount account;
  account.email = "pat@quellmark.example";
  account.password = "engine-1";
  // One phone factor with a display name and a number, and one TOTP factor with neither.
  account.factors = {
      DEVAuthAccountFactor{"f-phone", "phone", "work", 10.5, "+15550100", std::nullopt},
      DEVAuthAccountFactor{"f-totp", "totp", std::nullopt, 11, std::nullopt, "KEY"}};
  // Added straight to the SDK, so the factors exist without enrolling through the channels.
  auth_->addAccountForTesting(account);
  Value reply =
      Send(kAuth, "signInWithEmailAndPassword", {App(), "pat@quellmark.example", "engine-1"});
  ExpectError(reply, "second-factor-required");
  Array hints = *Details(reply).get("multiFactorHints").array();
  ASSERT_EQ(hints.size(), 2u);
  // Index 4 carries the phone number only for the phone factor.
  EXPECT_EQ(hints[0], Value(Array{"work", 10.5, "phone", "f-phone", "+15550100"}));
  // The integer timestamp 11 comes back as 11.0, and the missing display name and number as null.
  EXPECT_EQ(hints[1], Value(Array{Value(), 11.0, "totp", "f-totp", Value()}));
}

// Adds a scripted Apple authorization sheet on top of the auth fixture.
class AppleSignInTest : public AuthPluginTest {
 protected:
  // The user at the sheet signs in as `user`; the SDK accepts the identity token only with the
  // nonce the request carried.
  void AnswerWithAppleID(const std::string& user, std::optional<std::string> authorizationCode,
                         std::optional<fnd::PersonNameComponents> name = std::nullopt) {
    // auth_ is copied when the responder is set, so tests that point auth_ elsewhere first, as
    // ReauthenticationUsesTheAppOfTheCall does, register tokens on that SDK.
    auto auth = auth_;
    ASAuthorizationTesting::setResponder(
        [auth, user, authorizationCode, name](const ASAuthorizationAppleIDRequest& request,
                                              const std::shared_ptr<appkit::Window>&) {
          // The token depends only on the user, so each answer for the same user registers the
          // same token again, bound to that request's nonce.
          std::string token = "apple-id-token." + user;
          DEVAuthProviderIdentity identity;
          identity.providerID = "apple.com";
          identity.uid = user;
          // Binding the token to the request's nonce means the SDK accepts it only with the raw
          // nonce the plugin kept.
          auth->registerProviderTokenForTesting(token, identity, request.nonce());
          return ASAuthorizationTesting::Outcome(
              ASAuthorizationTesting::appleIDCredential(user, token, authorizationCode, name));
        });
  }
};

TEST_F(AppleSignInTest, NoncesComeFromTheAlphabetWithoutAnUpperCaseW) {
  // Replaces the system random source with these fixed bytes for this scope.
  security::ScopedRandomOverride random(
      fnd::Data{0, 9, 10, 32, 33, 34, 35, 36, 60, 61, 62, 63, 64, 200, 255, 100});
  // Thirty-two characters are asked for, so the source must be drawn from more than once.
  std::optional<std::string> nonce = FLTZudiroruAuthPlugin::randomNonce(32);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  // Twelve usable bytes per 16 drawn; bytes of 64 or more are skipped.
  EXPECT_EQ(nonce->substr(0, 12), "09AXYZabz-._");
  // No character of the nonce is an upper-case W.
  EXPECT_EQ(nonce->find('W'), std::string::npos);
  // A length of zero gives the empty string, not nullopt.
  EXPECT_EQ(FLTZudiroruAuthPlugin::randomNonce(0), "");
  // The expected value is the well-known SHA-256 digest of "abc", in lower-case hex.
  EXPECT_EQ(FLTZudiroruAuthPlugin::stringBySha256HashingString("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// When the random source fails or never yields a usable byte, nonce generation gives up. Apple
// sign-in then answers an error and shows no sheet.
TEST_F(AppleSignInTest, AFailedRandomSourceFailsTheCallInsteadOfAGuessableNonce) {
  {
    // An empty override makes the random source fail.
    security::ScopedRandomOverride broken(fnd::Data{});
    // No nonce is made from a failed source.
    EXPECT_EQ(FLTZudiroruAuthPlugin::randomNonce(32), std::nullopt);
    // Apple sign-in answers nonce-unavailable instead of starting a request.
    ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}),
                "nonce-unavailable");
  }
  {
    // A source that never yields a usable byte is given up too.
    security::ScopedRandomOverride useless(fnd::Data{255});
    // A source whose only byte is 255 never yields a usable byte, so generation gives up.
    EXPECT_EQ(FLTZudiroruAuthPlugin::randomNonce(32), std::nullopt);
  }
  // No request reached the sheet, and none is left pending.
  EXPECT_TRUE(ASAuthorizationTesting::performedRequests().empty());
  EXPECT_FALSE(plugin_->hasPendingAppleRequestForTesting());
}

// Flutter scopes map to Apple scopes: "name" to full name and "email" to email, in that order.
// "openid" and "profile" map to none.
TEST_F(AppleSignInTest, ScopesAndTheHashedNonceReachTheRequest) {
  struct Case {
    std::vector<std::string> scopes;
    std::vector<std::string> requested;
  } cases[] = {
      {{"email", "name"}, {ASAuthorizationScopeFullName, ASAuthorizationScopeEmail}},
      {{"email"}, {ASAuthorizationScopeEmail}},
      {{"openid", "profile"}, {}},
  };
  for (const Case& c : cases) {
    // With no responder set the sheet answers canceled, which is enough to inspect the request it
    // was given.
    ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com", c.scopes)}),
                "canceled", "The user canceled the authorization attempt.");
    auto request = ASAuthorizationTesting::performedRequests().back();
    EXPECT_EQ(request.requestedScopes(), c.requested);
    ASSERT_TRUE(request.nonce());
    // 64 lower-case hex characters is a SHA-256 digest, so the request carries the hashed nonce,
    // not the raw one.
    EXPECT_EQ(request.nonce()->size(), 64u);
    EXPECT_EQ(request.nonce()->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(AppleSignInTest, ASuccessfulSignInCarriesTheAuthorizationCode) {
  fnd::PersonNameComponents name;
  name.givenName = "Ada";
  name.familyName = "Lovelace";
  // The sheet answers as "apple-ada", with an authorization code and a name.
  AnswerWithAppleID("apple-ada", "auth-code-1", name);
  auto credential = Result(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}))
                        .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->additionalUserInfo->authorizationCode, "auth-code-1");
  EXPECT_EQ(credential->additionalUserInfo->providerId, "apple.com");
  // The given and family names are joined into the display name.
  EXPECT_EQ(credential->user->userInfo->displayName, "Ada Lovelace");
  // The raw nonce given to the SDK hashes to the request's nonce (the SDK checked it).
  auto oauth = std::dynamic_pointer_cast<DEVOAuthCredential>(auth_->lastCredentialForTesting());
  ASSERT_TRUE(oauth && oauth->rawNonce());
  // Hashing the raw nonce the SDK received must give the nonce that was sent on the request.
  EXPECT_EQ(FLTZudiroruAuthPlugin::stringBySha256HashingString(*oauth->rawNonce()),
            ASAuthorizationTesting::performedRequests().back().nonce());
  // The request is no longer pending once it is answered.
  EXPECT_FALSE(plugin_->hasPendingAppleRequestForTesting());
}

// Each sheet error code maps to its own Flutter code, with null details, and each logs a line with
// the same prefix.
TEST_F(AppleSignInTest, SheetErrorsMapToTheirCodes) {
  struct Case {
    int64_t code;
    std::string flutterCode;
    std::string message;
  } cases[] = {
      {ASAuthorizationErrorCanceled, "canceled", "The user canceled the authorization attempt."},
      {ASAuthorizationErrorInvalidResponse, "invalid-response",
       "The authorization request received an invalid response."},
      {ASAuthorizationErrorNotHandled, "not-handled",
       "The authorization request wasn\u2019t handled."},
      {ASAuthorizationErrorFailed, "failed", "The authorization attempt failed."},
      {ASAuthorizationErrorUnknown, "unknown",
       "The operation couldn\u2019t be completed. "
       "(ASAuthorizationErrorDomain error 1000.)"},
  };
  for (const Case& c : cases) {
    // Captures c by reference; each case sets its own responder before its call.
    ASAuthorizationTesting::setResponder(
        [&](const ASAuthorizationAppleIDRequest&, const std::shared_ptr<appkit::Window>&) {
          return ASAuthorizationTesting::Outcome(ASAuthorizationTesting::error(c.code));
        });
    Value reply = Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")});
    ExpectError(reply, c.flutterCode);
    // The unknown code's message is generic system text, so only the other cases compare message
    // and details.
    if (c.code != ASAuthorizationErrorUnknown) {
      EXPECT_EQ(reply.array()->at(1), Value(c.message));
      EXPECT_EQ(reply.array()->at(2), Value());
    }
    // rfind at position 0 checks that the last log line starts with this prefix.
    EXPECT_EQ(Log().back().rfind("Sign in with Apple errored: ", 0), 0u);
  }
}

// While one Apple request is pending, a second start is refused at once, and the first still
// finishes normally.
TEST_F(AppleSignInTest, ASecondStartWhilePendingIsRefusedAndTheFirstStillAnswers) {
  AnswerWithAppleID("apple-ada", "code-1");
  // Held requests keep the first sheet open, so the first call stays pending.
  ASAuthorizationTesting::holdRequests(true);
  auto first = SendAsync(kAuth, "signInWithProvider", {App(), Provider("apple.com")});
  dispatch::RunLoop::main().runUntilIdle();
  // The first call has no answer while its request is held.
  EXPECT_FALSE(first->received());
  // The second start answers with its error without waiting for the first.
  ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}),
              "operation-in-progress");
  // Releasing lets the scripted responder answer the held request.
  ASAuthorizationTesting::releaseHeldRequests();
  dispatch::RunLoop::main().runUntil([&] { return first->received(); });
  EXPECT_TRUE(Result(Decode(kAuth, *first)).recordAs<PigeonUserCredential>());
  // Only the first request ever reached the sheet.
  EXPECT_EQ(ASAuthorizationTesting::performedRequests().size(), 1u);
}

TEST_F(AppleSignInTest, MissingIdentityTokenOrAnotherCredentialAnswersAnError) {
  // An Apple ID credential without an identity token.
  ASAuthorizationTesting::setResponder(
      [](const ASAuthorizationAppleIDRequest&, const std::shared_ptr<appkit::Window>&) {
        return ASAuthorizationTesting::Outcome(
            ASAuthorizationTesting::appleIDCredential("apple-ada", std::nullopt, "code"));
      });
  // The plugin answers missing-identity-token and logs the same text.
  ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}),
              "missing-identity-token", "Unable to fetch identity token.");
  EXPECT_EQ(Log().back(), "Unable to fetch identity token.");

  ASAuthorizationTesting::setResponder([](const ASAuthorizationAppleIDRequest&,
                                          const std::shared_ptr<appkit::Window>&) {
    // A password credential in place of an Apple ID credential.
    return ASAuthorizationTesting::Outcome(std::make_shared<ASPasswordCredential>("ada", "secret"));
  });
  // Any credential other than an Apple ID credential is an invalid response.
  ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}),
              "invalid-response");

  // Token bytes that are not UTF-8 are logged and the SDK gets no token.
  ASAuthorizationTesting::setResponder(
      [](const ASAuthorizationAppleIDRequest&, const std::shared_ptr<appkit::Window>&) {
        // A credential built by hand, so that its identity token holds two bytes that are not
        // valid UTF-8.
        ASAuthorizationAppleIDCredential::Fields fields;
        fields.user = "apple-ada";
        fields.identityToken = fnd::Data{0xff, 0xfe};
        return ASAuthorizationTesting::Outcome(
            std::make_shared<ASAuthorizationAppleIDCredential>(fields));
      });
  ExpectError(Send(kAuth, "signInWithProvider", {App(), Provider("apple.com")}),
              "invalid-credential");
  // The log line shows the token's length and bytes as the system formats data.
  EXPECT_EQ(Log().back(), "Unable to serialize id token from data: {length = 2, bytes = 0xfffe}");
}

// Reauthentication must use the SDK of the app named in the call, not the default app's.
TEST_F(AppleSignInTest, ReauthenticationUsesTheAppOfTheCall) {
  // The SDK instance of the "secondary" app.
  auto secondary = DEVAuth::authWithApp(DAVOdu::appNamed("secondary"));
  auth_ = secondary;  // The responder registers the token on the secondary app's SDK.
  AnswerWithAppleID("apple-ada", "code-1");
  auto created =
      Result(Send(kAuth, "signInWithProvider", {App("secondary"), Provider("apple.com")}))
          .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(created);
  // Signing in on the secondary app leaves the default app untouched.
  EXPECT_EQ(DEVAuth::auth()->currentUser(), nullptr) << "the default app stays signed out";

  auto again =
      Result(Send(kUser, "reauthenticateWithProvider", {App("secondary"), Provider("apple.com")}))
          .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(again);
  // Reauthenticating with the same Apple user reaches the same account.
  EXPECT_EQ(again->user->userInfo->uid, created->user->userInfo->uid);
  // The new authorization code from the same scripted responder is passed through again.
  EXPECT_EQ(again->additionalUserInfo->authorizationCode, "code-1");
  EXPECT_FALSE(plugin_->hasPendingAppleRequestForTesting());
}

TEST_F(AppleSignInTest, LinkingAppleToTheSignedInUser) {
  // A password user must be signed in to link to.
  ASSERT_TRUE(SignUp());
  AnswerWithAppleID("apple-ada", "code-2");
  // The "email" scope is requested while linking.
  auto linked = Result(Send(kUser, "linkWithProvider", {App(), Provider("apple.com", {"email"})}))
                    .recordAs<PigeonUserCredential>();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->additionalUserInfo->authorizationCode, "code-2");
  // Two provider entries after linking: the password one from sign-up and Apple.
  ASSERT_EQ(linked->user->providerData->size(), 2u);
  // Linked once, the same identity cannot be linked again.
  ExpectError(Send(kUser, "linkWithProvider", {App(), Provider("apple.com")}),
              "provider-already-linked");
}

// Events and answers leave from a callback queue of their own while the main thread signs in
// and out: the plugin's maps and the stream handlers are shared across those threads.
TEST_F(AuthPluginTest, StreamsAndAnswersFromAnotherThread) {
  // SDK callbacks, including listener events and completions, run on this queue, off the main
  // thread.
  auto queue = dispatch::Queue::create("auth-sdk-callbacks");
  DEVAuthTesting::setCallbackQueue(queue);
  // Both streams are registered and listened to for the default app.
  std::string state = Result(Send(kAuth, "registerAuthStateListener", {App()})).asString();
  std::string token = Result(Send(kAuth, "registerIdTokenListener", {App()})).asString();
  engine_->dart().listen(state);
  engine_->dart().listen(token);
  // Wait until the SDK's first calls are through.
  std::atomic<bool> flushed{false};
  // Drains the main loop first, so the listen calls have reached the handlers.
  dispatch::RunLoop::main().runUntilIdle();
  // A block queued behind the SDK's first calls; once it runs, those calls are taken to be done.
  queue->async([&] { flushed = true; });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return flushed.load(); }));

  // 20 rounds of sign-up and sign-out give 2 × 20 = 40 events on each stream.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    std::string email = "u" + std::to_string(i) + "@quellmark.example";
    // The index is in each address so that each round creates a new account.
    ASSERT_TRUE(SignUp(email.c_str())) << i;
    Send(kAuth, "signOut", {App()});
  }
  // The two streams are delivered independently: wait for both.
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] {
    // runUntil returns false if the condition never holds, which fails the expectation instead of
    // hanging.
    return engine_->dart().events(state).size() >= 2 * kRounds &&
           engine_->dart().events(token).size() >= 2 * kRounds;
  }));
  // Exactly 40 on each stream, so no event was lost or sent twice across the threads.
  EXPECT_EQ(engine_->dart().events(state).size(), 2u * kRounds);
  EXPECT_EQ(engine_->dart().events(token).size(), 2u * kRounds);
  // Cleanup with a null completion still removes both SDK listeners.
  registry_.didReinitializeZudiroruCore(nullptr);
  EXPECT_EQ(auth_->authStateListenerCountForTesting() + auth_->idTokenListenerCountForTesting(),
            0u);
  // Drains the callback queue before teardown, so none of its blocks runs against a reset SDK.
  flushed = false;
  queue->async([&] { flushed = true; });
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return flushed.load(); }));
}

}  // namespace
