/*
 * Bridges Dart authentication calls onto the native auth SDK on macOS. Each host API method
 * resolves an auth instance from the Dart app description, calls the SDK, and turns the result or
 * error into bridge records through PigeonParser and the error routes. State shared between calls
 * sits behind mu_: credentials kept from errors under their hash; multi-factor sessions,
 * resolvers, assertions and TOTP secrets under generated ids or secret keys; per-app event
 * channels with their listener handlers; and the single pending Sign in with Apple request.
 * Features the platform lacks are logged and answered with empty results or fixed error codes.
 */
#include "plugins/zudiroru_auth/zudiroru_auth_plugin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/foundation/text.h"
#include "platform/foundation/uuid.h"
#include "platform/security/digest.h"
#include "platform/security/hex.h"
#include "platform/security/random.h"
#include "plugins/zudiroru_auth/pigeon_parser.h"
#include "plugins/zudiroru_core/pigeon.h"
#include "plugins/zudiroru_core/zudiroru_core_plugin.h"

namespace {

using ErrorPtr = FLTZudiroruAuthPlugin::ErrorPtr;

// Codes and messages the bridge answers with itself.
constexpr const char* kUnknownCode = "unknown";
// Default message, used whenever neither the SDK error nor its absence supplies text.
constexpr const char* kUnknownMessage = "An unknown error has occurred.";
// Exact SDK wording for a too-short password; convertToFlutterError swaps it for
// kWeakPasswordMessage by string equality.
constexpr const char* kWeakPasswordVendorMessage =
    "The password must be 6 characters long or more.";
constexpr const char* kWeakPasswordMessage = "Password should be at least 6 characters";
constexpr const char* kNoAppCode = "no-app";
constexpr const char* kNoCurrentUserCode = "no-current-user";
constexpr const char* kNoCurrentUserMessage = "No user currently signed in.";
constexpr const char* kInvalidCredentialCode = "invalid-credential";
constexpr const char* kInvalidCredentialMessage =
    "The supplied auth credential is malformed, has expired or is not currently supported.";
constexpr const char* kInternalErrorCode = "internal-error";
constexpr const char* kSecondFactorRequiredCode = "second-factor-required";
constexpr const char* kSignInFailureCode = "sign-in-failure";
constexpr const char* kGameCenterSignInMessage =
    "Game Center sign-in requires signing in with 'signInWithCredential()' API.";
constexpr const char* kProviderLinkFailureCode = "provider-link-failure";
constexpr const char* kGameCenterLinkMessage =
    "Game Center provider requires linking with 'linkWithCredential()' API.";
constexpr const char* kUnsupportedPlatformCode = "unsupported-platform";
constexpr const char* kPhoneEnrollMessage = "Phone authentication is not supported on macOS";
constexpr const char* kEnrollFailedCode = "enroll-failed";
constexpr const char* kUnenrollFailedCode = "unenroll-failed";
constexpr const char* kResolveSignInFailedCode = "resolve-signin-failed";
constexpr const char* kNoAssertionMessage = "Neither assertion nor totpAssertionId were provided";
constexpr const char* kGenerateSecretFailedCode = "generate-secret-failed";
constexpr const char* kGetSessionFailedCode = "get-session-failed";
// Answered when Dart sends a resolver, session or assertion id that the plugin's maps do not hold.
constexpr const char* kUnknownResolverMessage = "No multi-factor resolver is known under this id.";
constexpr const char* kUnknownSessionMessage = "No multi-factor session is known under this id.";
constexpr const char* kUnknownAssertionMessage =
    "No multi-factor assertion is known under this id.";
constexpr const char* kMissingSecretCode = "missing-totp-secret";
constexpr const char* kUnknownSecretMessage = "No TOTP secret is known under this secret key.";
constexpr const char* kAppleInProgressCode = "operation-in-progress";
constexpr const char* kAppleInProgressMessage =
    "A Sign in with Apple request is already in progress.";
constexpr const char* kNonceUnavailableCode = "nonce-unavailable";
constexpr const char* kNonceUnavailableMessage =
    "A secure random nonce for Sign in with Apple could not be generated.";
constexpr const char* kMissingIdentityTokenCode = "missing-identity-token";
constexpr const char* kMissingIdentityTokenMessage = "Unable to fetch identity token.";

// Log lines of features this platform does not offer.
constexpr const char* kPhoneNotSupported =
    "The Zudiroru Phone Authentication provider is not supported on the MacOS platform.";
constexpr const char* kRecaptchaNotSupported =
    "initializeRecaptchaConfigWithCompletion is not supported on the MacOS platform.";
constexpr const char* kUpdatePhoneNotSupported =
    "Updating a users phone number via Zudiroru Authentication is only supported on the iOS "
    "platform.";
constexpr const char* kSettingsNotSupported =
    "DEVAuthSettings.appVerificationDisabledForTesting is not supported on MacOS.";

// The characters of a Sign in with Apple nonce (there is no upper-case W).
constexpr char kNonceAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._";
// Count of usable characters, leaving out the terminating null. The assert pins it at 64, so
// randomNonce's single comparison accepts exactly 64 of the 256 byte values.
constexpr size_t kNonceAlphabetLength = sizeof(kNonceAlphabet) - 1;
static_assert(kNonceAlphabetLength == 64);
// Length of the raw nonce; the Apple request carries only its SHA-256 hex digest.
constexpr int kAppleNonceLength = 32;
// Rounds of 16 random bytes after which a nonce is given up: a source that keeps answering
// bytes outside the alphabet must not keep the main thread forever.
constexpr int kMaxNonceRounds = 1024;

// Every error this bridge answers with is built here. Details default to a null value, so callers
// that want an empty map must pass one explicitly.
ErrorPtr MakeError(std::string code, std::optional<std::string> message,
                   fnd::Value details = fnd::Value()) {
  return std::make_shared<flutter::FlutterError>(std::move(code), std::move(message),
                                                 std::move(details));
}

// Shared by every user-level call that finds nobody signed in.
ErrorPtr NoCurrentUser() { return MakeError(kNoCurrentUserCode, kNoCurrentUserMessage); }

template <typename T>
fnd::Value RecordValue(const std::shared_ptr<T>& record) {
  // A null pointer becomes a null value, not a value holding an empty record pointer, so Dart sees
  // null.
  return record ? fnd::Value(std::shared_ptr<fnd::Record>(record)) : fnd::Value();
}

// "ERROR_WRONG_PASSWORD" -> "wrong-password".
std::string CodeFromVendorName(std::string name) {
  static const std::string kPrefix = "ERROR_";
  // Removes every occurrence of the prefix, not only a leading one. Searching again from the same
  // position catches prefixes that an erase brings together: ERROR_ERROR_X loses the first at 0
  // and then another at 0, leaving X.
  for (size_t at = name.find(kPrefix); at != std::string::npos; at = name.find(kPrefix, at)) {
    name.erase(at, kPrefix.size());
  }
  for (char& c : name) {
    // Underscores become hyphens and every other byte is lower-cased through unsigned char, so
    // bytes above 127 never reach tolower as negative values.
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

std::optional<std::string> TextOf(const fnd::Value& value) {
  // Only a string value yields text; a number, null, array or dictionary gives nullopt.
  if (const std::string* s = value.string()) return *s;
  return std::nullopt;
}

// The text of UTF-8 bytes, or nullopt when they are not well formed.
std::optional<std::string> Utf8Text(const fnd::Data& bytes) {
  std::string text(bytes.begin(), bytes.end());
  // Bytes that are not well-formed UTF-8 give nullopt rather than a string with broken characters.
  if (!fnd::IsValidUTF8(text)) return std::nullopt;
  return text;
}

std::string DataDescription(const fnd::Data& bytes) {
  // Log form of bytes that could not be read as text: their count and a hex dump, e.g. three bytes
  // appear as {length = 3, bytes = 0x...}.
  return "{length = " + std::to_string(bytes.size()) + ", bytes = 0x" + security::HexString(bytes) +
         "}";
}

std::optional<std::string> StringEntry(const fnd::Dictionary& map, const char* key) {
  return TextOf(map.get(key));
}

// A map entry that counts as absent when it holds null.
std::optional<std::string> NonNullString(const fnd::Dictionary& map, const char* key) {
  // Performs the same lookup as StringEntry. A null entry already comes back as nullopt because
  // TextOf accepts only strings.
  return StringEntry(map, key);
}

std::shared_ptr<PigeonMultiFactorInfo> FactorInfo(const DEVMultiFactorInfo& info) {
  std::optional<std::string> phoneNumber;
  // typeid matches only the exact type, so a factor whose dynamic type is not exactly
  // DEVPhoneMultiFactorInfo, subclasses included, reports no phone number.
  if (typeid(info) == typeid(DEVPhoneMultiFactorInfo)) {
    phoneNumber = static_cast<const DEVPhoneMultiFactorInfo&>(info).phoneNumber();
  }
  return PigeonMultiFactorInfo::makeWithDisplayName(info.displayName(), info.enrollmentDate(),
                                                    info.factorID(), info.uid(), phoneNumber);
}

fnd::Value UserEvent(const std::shared_ptr<DEVUser>& user) {
  fnd::Dictionary event;
  // The payload of both listener channels is a map whose user key holds the manual list of the
  // user's details, or null when signed out.
  event.set("user",
            user ? fnd::Value(PigeonParser::getManualList(*PigeonParser::getPigeonDetails(*user)))
                 : fnd::Value());
  return fnd::Value(std::move(event));
}

}  // namespace

// ---- Stream handlers ----

FLTAuthListenerStreamHandler::~FLTAuthListenerStreamHandler() {
  // Takes mu_ because removal reads and clears listener_, which listen and cancel also change.
  dispatch::MutexLock lock(mu_);
  removeListenerLocked();
}

// The caller must hold mu_. idToken_ picks which SDK listener list listener_ was added to,
// mirroring onListenWithArguments. listener_ is then cleared, so a second call does nothing.
void FLTAuthListenerStreamHandler::removeListenerLocked() {
  if (!listener_) return;
  if (idToken_) {
    auth_->removeIDTokenDidChangeListener(listener_);
  } else {
    auth_->removeAuthStateDidChangeListener(listener_);
  }
  listener_ = nullptr;
}

std::shared_ptr<flutter::FlutterError> FLTAuthListenerStreamHandler::onListenWithArguments(
    const fnd::Value& /*arguments*/, flutter::FlutterEventSink events) {
  dispatch::MutexLock lock(mu_);
  // A second listen must not leave the first SDK listener behind, or every event would go out
  // twice.
  removeListenerLocked();
  // Flag created fresh for each listen and shared with the closure. The atomic exchange lets only
  // the very first callback return early, even if callbacks arrive on different threads.
  auto first = std::make_shared<std::atomic<bool>>(true);
  DEVAuth::Listener listener = [events, first](std::shared_ptr<DEVAuth> auth,
                                               std::shared_ptr<DEVUser> user) {
    // The SDK's first call only tells who is signed in at the moment of listening.
    if (first->exchange(false)) return;
    // Sends the auth instance's current user rather than the user passed in; a null user or null
    // auth sends a null user.
    events(UserEvent(user && auth ? auth->currentUser() : nullptr));
  };
  // idToken_ picks the SDK list; removeListenerLocked later uses the same flag to take the
  // listener off the same list.
  listener_ = idToken_ ? auth_->addIDTokenDidChangeListener(std::move(listener))
                       : auth_->addAuthStateDidChangeListener(std::move(listener));
  return nullptr;
}

std::shared_ptr<flutter::FlutterError> FLTAuthListenerStreamHandler::onCancelWithArguments(
    const fnd::Value& /*arguments*/) {
  dispatch::MutexLock lock(mu_);
  removeListenerLocked();
  return nullptr;
}

bool FLTAuthListenerStreamHandler::isListening() const {
  dispatch::MutexLock lock(mu_);
  // True between a listen and the next cancel or destruction.
  return listener_ != nullptr;
}

// ---- Registration ----

void FLTZudiroruAuthPlugin::registerWithRegistrar(flutter::FlutterPluginRegistrar& registrar) {
  // Creates the plugin, registers it with the shared core plugin registry, then connects it to
  // this registrar.
  registerWithRegistrar(registrar, createRegisteredWith(FLTZudiroruPluginRegistry::sharedInstance(),
                                                        registrar.messenger()));
}

void FLTZudiroruAuthPlugin::registerWithRegistrar(
    flutter::FlutterPluginRegistrar& registrar,
    const std::shared_ptr<FLTZudiroruAuthPlugin>& plugin) {
  // Hooks the plugin to its method channel, publishes it, adds it as application delegate, and
  // installs it as the handler of all six host APIs on the registrar's messenger.
  auto channel =
      flutter::FlutterMethodChannel::methodChannelWithName(channelName(), registrar.messenger());
  registrar.addMethodCallDelegate(plugin, channel);
  registrar.publish(fnd::Value(std::shared_ptr<fnd::Record>(plugin)));
  registrar.addApplicationDelegate(plugin);
  auto messenger = registrar.messenger();
  SetUpZudiroruAuthHostApi(messenger, plugin);
  SetUpZudiroruAuthUserHostApi(messenger, plugin);
  SetUpMultiFactorUserHostApi(messenger, plugin);
  SetUpMultiFactoResolverHostApi(messenger, plugin);
  SetUpMultiFactorTotpHostApi(messenger, plugin);
  SetUpMultiFactorTotpSecretHostApi(messenger, plugin);
}

std::shared_ptr<FLTZudiroruAuthPlugin> FLTZudiroruAuthPlugin::createRegisteredWith(
    FLTZudiroruPluginRegistry& registry,
    std::shared_ptr<flutter::FlutterBinaryMessenger> messenger) {
  auto plugin = std::make_shared<FLTZudiroruAuthPlugin>(std::move(messenger));
  registry.registerZudiroruPlugin(plugin);
  return plugin;
}

FLTZudiroruAuthPlugin::FLTZudiroruAuthPlugin(
    std::shared_ptr<flutter::FlutterBinaryMessenger> messenger)
    : binaryMessenger_(std::move(messenger)) {}

std::string FLTZudiroruAuthPlugin::channelName() {
  // Channel name derived from the package; listener channel names are built on top of it.
  return zudiroru::PluginChannelName(kFLTZudiroruAuthPackage);
}

void FLTZudiroruAuthPlugin::setLogSink(LogSink sink) {
  // The sink is swapped under mu_ because log may read it from another thread at the same time.
  dispatch::MutexLock lock(mu_);
  logSink_ = std::move(sink);
}

void FLTZudiroruAuthPlugin::log(const std::string& line) const {
  // The sink is copied under mu_ and called after release, so it runs with no lock held. Without a
  // sink the line goes to stderr with control characters escaped.
  LogSink sink;
  {
    dispatch::MutexLock lock(mu_);
    sink = logSink_;
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", fnd::EscapeControlCharacters(line).c_str());
  }
}

// Random UUID string used as a key for sessions, resolvers and assertions handed to Dart, so ids
// from different calls do not collide.
std::string FLTZudiroruAuthPlugin::newIdentifier() { return fnd::UUID::Random().uuidString(); }

// ---- FLTZudiroruPlugin ----

void FLTZudiroruAuthPlugin::didReinitializeZudiroruCore(std::function<void()> completion) {
  // Reinitialising the core drops everything the plugin holds for the old instances before
  // completion runs.
  cleanupWithCompletion(std::move(completion));
}

void FLTZudiroruAuthPlugin::detachFromEngineForRegistrar(
    flutter::FlutterPluginRegistrar& /*registrar*/) {
  // Detaching runs the same cleanup with nothing to call afterwards.
  cleanupWithCompletion(nullptr);
}

fnd::Dictionary FLTZudiroruAuthPlugin::pluginConstantsForDAVOdu(const DAVOdu& app) {
  // Looks the app up again by name, so the auth instance is the one registered for that name.
  std::shared_ptr<DEVAuth> auth = DEVAuth::authWithApp(DAVOdu::appNamed(app.name()));
  std::optional<std::string> language = auth ? auth->languageCode() : std::nullopt;
  std::shared_ptr<DEVUser> user = auth ? auth->currentUser() : nullptr;
  fnd::Dictionary constants;
  // Language code and current user are each null when the auth instance or the value is missing; a
  // missing auth gives both null.
  constants.set(kFLTZudiroruAuthAppLanguageCodeKey,
                language ? fnd::Value(*language) : fnd::Value());
  constants.set(
      kFLTZudiroruAuthAppCurrentUserKey,
      user ? fnd::Value(PigeonParser::getManualList(*PigeonParser::getPigeonDetails(*user)))
           : fnd::Value());
  return constants;
}

void FLTZudiroruAuthPlugin::cleanupWithCompletion(std::function<void()> completion) {
  // Under mu_ the credentials are dropped and both channel maps are swapped into locals. Channels
  // are detached and handlers cancelled only after the lock is released, so their SDK listener
  // removal runs without mu_ held. Completion, if given, runs last.
  std::map<std::string, std::shared_ptr<flutter::FlutterEventChannel>> channels;
  std::map<std::string, std::shared_ptr<FLTAuthListenerStreamHandler>> handlers;
  {
    dispatch::MutexLock lock(mu_);
    credentialsMap_.clear();
    channels.swap(eventChannels_);
    handlers.swap(streamHandlers_);
  }
  for (auto& [name, channel] : channels) channel->setStreamHandler(nullptr);
  for (auto& [name, handler] : handlers) handler->onCancelWithArguments(fnd::Value());
  if (completion) completion();
}

// ---- Instances and errors ----

std::shared_ptr<DEVAuth> FLTZudiroruAuthPlugin::getDEVAuthFromAppNameFromPigeon(const App& app,
                                                                                ErrorPtr* error) {
  // A null app or missing name resolves the app named by the empty string, and the error message
  // then shows empty quotes.
  std::string dartName = app && app->appName ? *app->appName : "";
  std::shared_ptr<DAVOdu> zudiroruApp = zudiroruAppNamed(dartName);
  std::shared_ptr<DEVAuth> auth = DEVAuth::authWithApp(zudiroruApp);
  if (!auth) {
    // error is optional; with a null pointer the caller learns of the failure only from the null
    // result.
    if (error) {
      *error = MakeError(kNoAppCode, "No Zudiroru app named '" + dartName + "' is configured.");
    }
    return nullptr;
  }
  // Applied on every resolve. The core plugin's custom domain is set first, and the domain Dart
  // sent replaces it only when present.
  auth->setTenantID(app->tenantId);
  auth->setCustomAuthDomain(FLTZudiroruCorePlugin::getCustomDomain(zudiroruApp->name()));
  if (app->customAuthDomain) auth->setCustomAuthDomain(app->customAuthDomain);
  return auth;
}

std::shared_ptr<DEVMultiFactor> FLTZudiroruAuthPlugin::getAppMultiFactorFromPigeon(
    const App& app, ErrorPtr* error) {
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, error);
  if (!auth) return nullptr;
  std::shared_ptr<DEVUser> user = auth->currentUser();
  return user ? user->multiFactor() : nullptr;
}

std::optional<uint64_t> FLTZudiroruAuthPlugin::storeAuthCredentialIfPresent(
    const fnd::Error& error) {
  // Keeps the updated credential attached to an SDK error under its hash, so a later Dart call can
  // send that number as token and get the same object back. A credential with an equal hash
  // replaces the earlier entry.
  auto credential =
      error.userInfo().get(DEVAuthErrorUserInfoUpdatedCredentialKey).recordAs<DEVAuthCredential>();
  if (!credential) return std::nullopt;
  auto key = static_cast<uint64_t>(credential->hash());
  dispatch::MutexLock lock(mu_);
  credentialsMap_[key] = credential;
  return key;
}

ErrorPtr FLTZudiroruAuthPlugin::convertToFlutterError(const std::optional<fnd::Error>& error) {
  // Even a missing error is answered, as unknown with an empty details map.
  if (!error) return MakeError(kUnknownCode, kUnknownMessage, fnd::Value(fnd::Dictionary()));
  const fnd::Dictionary& info = error->userInfo();
  std::optional<std::string> name = TextOf(info.get(DEVAuthErrorUserInfoNameKey));
  // The vendor error name becomes the code, e.g. ERROR_EMAIL_ALREADY_IN_USE gives
  // email-already-in-use; without a name the code is unknown.
  std::string code = name ? CodeFromVendorName(*name) : kUnknownCode;
  std::string message = TextOf(info.get(fnd::kLocalizedDescriptionKey)).value_or(kUnknownMessage);
  if (message == kWeakPasswordVendorMessage) message = kWeakPasswordMessage;
  fnd::Dictionary details;
  if (auto email = TextOf(info.get(DEVAuthErrorUserInfoEmailKey))) details.set("email", *email);
  // The credential is stored before being described, so its record carries the key that Dart must
  // send back in a token field.
  std::optional<uint64_t> key = storeAuthCredentialIfPresent(*error);
  if (auto credential =
          info.get(DEVAuthErrorUserInfoUpdatedCredentialKey).recordAs<DEVAuthCredential>()) {
    details.set("authCredential",
                RecordValue(PigeonParser::getPigeonAuthCredential(credential, key)));
  }
  return MakeError(std::move(code), std::move(message), fnd::Value(std::move(details)));
}

ErrorPtr FLTZudiroruAuthPlugin::handleInternalError(const fnd::Error& error) {
  // Details hold the server's deserialized response taken from the underlying error, or null when
  // there is none; the message is the full error description.
  fnd::Value details;
  if (auto underlying = DEVAuthUnderlyingErrorOf(error)) {
    details = underlying->userInfo().get(DEVAuthErrorUserInfoDeserializedResponseKey);
  }
  return MakeError(kInternalErrorCode, error.description(), std::move(details));
}

ErrorPtr FLTZudiroruAuthPlugin::handleMultiFactorError(const App& app, const fnd::Error& error) {
  // The SDK attaches a resolver to a second-factor error; Dart continues the sign-in through the
  // ids created below.
  auto resolver = error.userInfo()
                      .get(DEVAuthErrorUserInfoMultiFactorResolverKey)
                      .recordAs<DEVMultiFactorResolver>();
  // Without a resolver there is nothing to continue with; answer the error as it is.
  if (!resolver) return convertToFlutterError(error);
  // Two fresh ids: the session one serves generateSecretSessionId and the resolver one serves
  // resolveSignInResolverId. Both are stored before Dart sees them, so a quick follow-up call
  // finds them.
  std::string sessionId = newIdentifier();
  std::string resolverId = newIdentifier();
  {
    dispatch::MutexLock lock(mu_);
    multiFactorSessionMap_[sessionId] = resolver->session();
    multiFactorResolverMap_[resolverId] = resolver;
  }
  fnd::Array hints;
  // Null hints are skipped, so the list can be shorter than the resolver's hint list.
  for (const auto& hint : resolver->hints()) {
    if (hint) hints.push_back(fnd::Value(FactorInfo(*hint)->toList()));
  }
  fnd::Dictionary details;
  details.set("appName", app && app->appName ? fnd::Value(*app->appName) : fnd::Value());
  details.set("multiFactorHints", std::move(hints));
  details.set("multiFactorSessionId", sessionId);
  details.set("multiFactorResolverId", resolverId);
  // Dart receives the ids and hints in details, under the second-factor-required code, with the
  // SDK error's description as the message.
  return MakeError(kSecondFactorRequiredCode, error.description(), fnd::Value(std::move(details)));
}

ErrorPtr FLTZudiroruAuthPlugin::errorByRoute(ErrorRoute route, const App& app,
                                             const fnd::Error& error) {
  // The deserialized-response route first looks for a server message in the underlying error
  // before any code checks.
  if (route == ErrorRoute::kDeserializedResponse) {
    std::optional<fnd::Error> underlying = DEVAuthUnderlyingErrorOf(error);
    fnd::Value response =
        underlying ? underlying->userInfo().get(DEVAuthErrorUserInfoDeserializedResponseKey)
                   : fnd::Value();
    // A server map with a message decides the answer. A numeric code means an internal error.
    // Otherwise its string code (or unknown) and message are sent as they are. E.g. {code: 400,
    // message: m} goes to handleInternalError, while {code: "x", message: m} answers code x.
    if (const fnd::Dictionary* map = response.dictionary(); map && map->contains("message")) {
      if (map->get("code").isNumber()) return handleInternalError(error);
      return MakeError(TextOf(map->get("code")).value_or(kUnknownCode),
                       TextOf(map->get("message")));
    }
    // Nothing usable in the response: fall back to recognising both second-factor and internal
    // errors.
    route = ErrorRoute::kMultiFactorOrInternal;
  }
  // The route decides which SDK codes get special handling. kMultiFactor checks only second
  // factor, kInternal only internal, kMultiFactorOrInternal both, and any other route goes
  // straight to convertToFlutterError.
  bool multiFactor =
      route == ErrorRoute::kMultiFactor || route == ErrorRoute::kMultiFactorOrInternal;
  bool internal = route == ErrorRoute::kInternal || route == ErrorRoute::kMultiFactorOrInternal;
  if (multiFactor && error.code() == kFLTZudiroruAuthSecondFactorRequired) {
    return handleMultiFactorError(app, error);
  }
  if (internal && error.code() == kFLTZudiroruAuthInternalError) return handleInternalError(error);
  return convertToFlutterError(error);
}

DEVAuthDataResultCallback FLTZudiroruAuthPlugin::userCredentialAnswer(
    ErrorRoute route, App app, UserCredentialCompletion completion) {
  // The closure holds a strong reference, so the plugin stays alive until the SDK calls back.
  auto self = shared_from_this();
  return [self, route, app = std::move(app), completion = std::move(completion)](
             std::shared_ptr<DEVAuthDataResult> result, const std::optional<fnd::Error>& error) {
    if (error) return completion(nullptr, self->errorByRoute(route, app, *error));
    // An SDK answer with neither error nor result is sent to Dart as unknown rather than as an
    // empty success.
    if (!result) return completion(nullptr, self->convertToFlutterError(std::nullopt));
    completion(PigeonParser::getPigeonUserCredentialFromAuthResult(*result, std::nullopt), nullptr);
  };
}

DEVAuthVoidCallback FLTZudiroruAuthPlugin::voidAnswer(ErrorRoute route, App app,
                                                      VoidCompletion completion) {
  auto self = shared_from_this();
  return [self, route, app = std::move(app),
          completion = std::move(completion)](const std::optional<fnd::Error>& error) {
    // No error means success with nothing to return; any error goes through the same route as the
    // credential answers.
    completion(error ? self->errorByRoute(route, app, *error) : nullptr);
  };
}

std::shared_ptr<DEVUser> FLTZudiroruAuthPlugin::currentUserOrAnswer(
    const App& app, std::shared_ptr<DEVAuth>* auth, const std::function<void(ErrorPtr)>& fail) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> instance = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!instance) {
    fail(error);
    return nullptr;
  }
  std::shared_ptr<DEVUser> user = instance->currentUser();
  if (!user) {
    fail(NoCurrentUser());
    return nullptr;
  }
  if (auth) *auth = instance;
  return user;
}

// ---- Credentials from Dart ----

void FLTZudiroruAuthPlugin::getDEVAuthCredentialFromArguments(
    const fnd::Dictionary& arguments,
    std::function<void(std::shared_ptr<DEVAuthCredential>, std::optional<fnd::Error>)> completion) {
  fnd::Value token = arguments.get("token");
  // A numeric token refers to a credential kept by storeAuthCredentialIfPresent. An unknown number
  // falls through to building a credential from the other fields.
  if (token.isNumber()) {
    std::shared_ptr<DEVAuthCredential> stored;
    {
      dispatch::MutexLock lock(mu_);
      auto it = credentialsMap_.find(static_cast<uint64_t>(token.asInt()));
      if (it != credentialsMap_.end()) stored = it->second;
    }
    if (stored) return completion(stored, std::nullopt);
  }
  // A missing method becomes the empty string and so ends in the unsupported-provider log below.
  std::string method = StringEntry(arguments, "signInMethod").value_or("");
  std::optional<std::string> secret = NonNullString(arguments, "secret");
  std::optional<std::string> idToken = NonNullString(arguments, "idToken");
  std::optional<std::string> accessToken = NonNullString(arguments, "accessToken");
  std::optional<std::string> rawNonce = NonNullString(arguments, "rawNonce");
  std::optional<std::string> email = StringEntry(arguments, "email");
  // Game Center credentials arrive asynchronously from the SDK; every other branch answers
  // synchronously at the end.
  if (method == DEVGameCenterAuthProviderID) {
    DEVGameCenterAuthProvider::getCredentialWithCompletion(
        [completion](std::shared_ptr<DEVAuthCredential> credential,
                     const std::optional<fnd::Error>& error) {
          if (error) return completion(nullptr, error);
          completion(credential, std::nullopt);
        });
    return;
  }
  std::shared_ptr<DEVAuthCredential> credential;
  if (method == DEVEmailAuthProviderID) {
    credential = DEVEmailAuthProvider::credentialWithEmail(email.value_or(""), secret.value_or(""));
  } else if (method == DEVEmailLinkAuthSignInMethod) {
    credential = DEVEmailAuthProvider::credentialWithEmailLink(
        email.value_or(""), StringEntry(arguments, "emailLink").value_or(""));
  } else if (method == DEVFacebookAuthProviderID) {
    credential = DEVFacebookAuthProvider::credentialWithAccessToken(accessToken.value_or(""));
  } else if (method == DEVRivadoAuthProviderID) {
    credential = DEVRivadoAuthProvider::credentialWithIDToken(idToken.value_or(""),
                                                              accessToken.value_or(""));
  } else if (method == DEVTwitterAuthProviderID) {
    credential =
        DEVTwitterAuthProvider::credentialWithToken(accessToken.value_or(""), secret.value_or(""));
  } else if (method == DEVGitHubAuthProviderID) {
    credential = DEVGitHubAuthProvider::credentialWithToken(accessToken.value_or(""));
  } else if (method == DEVPhoneAuthProviderID) {
    // Phone credentials cannot be built here. The call is logged and answered with a null
    // credential, like an unknown method.
    log(kPhoneNotSupported);
  } else if (method == DEVAppleAuthProviderID && idToken && rawNonce) {
    fnd::PersonNameComponents name;
    // Each name part left out or sent as null stays empty in the components.
    name.givenName = NonNullString(arguments, "givenName");
    name.familyName = NonNullString(arguments, "familyName");
    name.nickname = NonNullString(arguments, "nickname");
    name.namePrefix = NonNullString(arguments, "namePrefix");
    name.nameSuffix = NonNullString(arguments, "nameSuffix");
    name.middleName = NonNullString(arguments, "middleName");
    credential = DEVOAuthProvider::appleCredentialWithIDToken(idToken, rawNonce, name);
  } else if (method == "oauth") {
    // A generic OAuth credential passes optional tokens and nonce through, with an empty provider
    // id when none is sent.
    credential = DEVOAuthProvider::credentialWithProviderID(
        StringEntry(arguments, "providerId").value_or(""), idToken, rawNonce, accessToken);
  } else {
    log("Support for an auth provider with identifier '" + method + "' is not implemented.");
  }
  // Any null credential reaching this point is turned into invalid-credential by withCredential.
  completion(credential, std::nullopt);
}

void FLTZudiroruAuthPlugin::withCredential(
    const std::optional<fnd::Dictionary>& input, std::function<void(ErrorPtr)> fail,
    std::function<void(std::shared_ptr<DEVAuthCredential>)> use) {
  // Missing input is treated as an empty map, which builds no credential and so fails with
  // invalid-credential.
  getDEVAuthCredentialFromArguments(
      input.value_or(fnd::Dictionary()),
      [fail = std::move(fail), use = std::move(use)](std::shared_ptr<DEVAuthCredential> credential,
                                                     std::optional<fnd::Error> /*ignored*/) {
        // A Game Center error counts as no credential at all.
        if (!credential) return fail(MakeError(kInvalidCredentialCode, kInvalidCredentialMessage));
        use(std::move(credential));
      });
}

void FLTZudiroruAuthPlugin::reloadAndAnswer(std::shared_ptr<DEVAuth> auth,
                                            std::shared_ptr<DEVUser> user,
                                            UserDetailsCompletion completion) {
  auto self = shared_from_this();
  // Reloads first, so the details reflect the server state after the preceding change.
  user->reloadWithCompletion(
      [self, auth, user, completion](const std::optional<fnd::Error>& error) {
        if (error) return completion(nullptr, self->convertToFlutterError(error));
        std::shared_ptr<DEVUser> current = auth->currentUser();
        // Answers with the auth instance's current user when there is one, otherwise with the user
        // object that was reloaded.
        completion(PigeonParser::getPigeonDetails(current ? *current : *user), nullptr);
      });
}

// ---- ZudiroruAuthHostApi ----

void FLTZudiroruAuthPlugin::registerListenerChannel(const App& app, bool idToken,
                                                    StringCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(std::nullopt, error);
  // One channel per kind and app, e.g. the plugin channel name followed by /auth-state/ and the
  // app name.
  std::string name =
      channelName() + (idToken ? "/id-token/" : "/auth-state/") + auth->app()->name();
  {
    // Registered before for this auth: the channel and its handler stay as they are, not
    // cancelled, so that a stream Dart listens to goes on (a new handler on the channel would
    // leave that stream without a sender).
    dispatch::MutexLock lock(mu_);
    auto it = streamHandlers_.find(name);
    // Reuse applies only when a handler for the same auth instance is registered and its channel
    // still exists.
    if (it != streamHandlers_.end() && it->second->auth() == auth &&
        eventChannels_.count(name) > 0) {
      return completion(name, nullptr);
    }
  }
  // Built outside the lock; only the map updates below need mu_.
  std::shared_ptr<FLTAuthListenerStreamHandler> handler;
  if (idToken) {
    handler = std::make_shared<FLTIdTokenChannelStreamHandler>(auth);
  } else {
    handler = std::make_shared<FLTAuthStateChannelStreamHandler>(auth);
  }
  std::shared_ptr<flutter::FlutterEventChannel> oldChannel;
  std::shared_ptr<FLTAuthListenerStreamHandler> oldHandler;
  {
    dispatch::MutexLock lock(mu_);
    if (auto it = eventChannels_.find(name); it != eventChannels_.end()) oldChannel = it->second;
    if (auto it = streamHandlers_.find(name); it != streamHandlers_.end()) oldHandler = it->second;
  }
  // A pair registered under this name for another auth instance is retired and its SDK listener
  // removed before the new one takes over, so no event goes out twice.
  if (oldChannel) oldChannel->setStreamHandler(nullptr);
  if (oldHandler) oldHandler->onCancelWithArguments(fnd::Value());
  // The new channel is created and given its handler before being stored, so every stored channel
  // has a handler.
  auto channel = flutter::FlutterEventChannel::eventChannelWithName(name, binaryMessenger_);
  channel->setStreamHandler(handler);
  {
    dispatch::MutexLock lock(mu_);
    eventChannels_[name] = channel;
    // Any earlier pair under this name is overwritten here, after it was retired above.
    streamHandlers_[name] = handler;
  }
  completion(name, nullptr);
}

void FLTZudiroruAuthPlugin::registerIdTokenListenerApp(App app, StringCompletion completion) {
  // Both listener kinds share registerListenerChannel and differ only in the id-token flag.
  registerListenerChannel(app, true, std::move(completion));
}

void FLTZudiroruAuthPlugin::registerAuthStateListenerApp(App app, StringCompletion completion) {
  registerListenerChannel(app, false, std::move(completion));
}

void FLTZudiroruAuthPlugin::useEmulatorApp(App app, std::optional<std::string> host, int64_t port,
                                           VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // An absent host is passed as the empty string; the port goes through unchanged.
  auth->useEmulatorWithHost(host.value_or(""), port);
  completion(nullptr);
}

void FLTZudiroruAuthPlugin::applyActionCodeApp(App app, std::optional<std::string> code,
                                               VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Plain conversion route: SDK errors get no second-factor or internal handling here.
  auth->applyActionCode(code.value_or(""), voidAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::checkActionCodeApp(App app, std::optional<std::string> code,
                                               RecordCompletion<PigeonActionCodeInfo> completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  auto self = shared_from_this();
  auth->checkActionCode(code.value_or(""),
                        [self, completion](std::shared_ptr<DEVActionCodeInfo> info,
                                           const std::optional<fnd::Error>& error) {
                          // A missing info with no error is also answered as unknown, through
                          // convertToFlutterError with no error.
                          if (error || !info)
                            return completion(nullptr, self->convertToFlutterError(error));
                          completion(parseActionCode(*info), nullptr);
                        });
}

std::shared_ptr<PigeonActionCodeInfo> FLTZudiroruAuthPlugin::parseActionCode(
    const DEVActionCodeInfo& info) {
  int64_t operation = info.operation();
  // Values outside 1 to 6 are sent as 0; e.g. 9 reaches Dart as 0.
  if (operation < 1 || operation > 6) operation = 0;
  return PigeonActionCodeInfo::makeWithOperation(
      static_cast<ActionCodeInfoOperation>(operation),
      PigeonActionCodeInfoData::makeWithEmail(info.email(), info.previousEmail()));
}

void FLTZudiroruAuthPlugin::confirmPasswordResetApp(App app, std::optional<std::string> code,
                                                    std::optional<std::string> newPassword,
                                                    VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Absent code or password is sent as the empty string, leaving rejection to the SDK.
  auth->confirmPasswordResetWithCode(code.value_or(""), newPassword.value_or(""),
                                     voidAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::createUserWithEmailAndPasswordApp(App app,
                                                              std::optional<std::string> email,
                                                              std::optional<std::string> password,
                                                              UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  // Plain conversion route, so a second-factor error on creation is answered as a normal error.
  auth->createUserWithEmail(email.value_or(""), password.value_or(""),
                            userCredentialAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::signInAnonymouslyApp(App app, UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  auth->signInAnonymouslyWithCompletion(
      userCredentialAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::signInWithCredentialApp(App app, std::optional<fnd::Dictionary> input,
                                                    UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  auto self = shared_from_this();
  // Credential errors go straight to completion; only a built credential reaches the SDK, with the
  // deserialized-response route.
  withCredential(
      input, [completion](ErrorPtr error) { completion(nullptr, error); },
      [self, auth, app, completion](std::shared_ptr<DEVAuthCredential> credential) {
        auth->signInWithCredential(
            credential,
            self->userCredentialAnswer(ErrorRoute::kDeserializedResponse, app, completion));
      });
}

void FLTZudiroruAuthPlugin::signInWithCustomTokenApp(App app, std::optional<std::string> token,
                                                     UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  // Custom token, email and email-link sign-ins use the route that recognises second-factor and
  // internal errors.
  auth->signInWithCustomToken(
      token.value_or(""),
      userCredentialAnswer(ErrorRoute::kMultiFactorOrInternal, app, completion));
}

void FLTZudiroruAuthPlugin::signInWithEmailAndPasswordApp(App app, std::optional<std::string> email,
                                                          std::optional<std::string> password,
                                                          UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  auth->signInWithEmail(email.value_or(""), password.value_or(""),
                        userCredentialAnswer(ErrorRoute::kMultiFactorOrInternal, app, completion));
}

void FLTZudiroruAuthPlugin::signInWithEmailLinkApp(App app, std::optional<std::string> email,
                                                   std::optional<std::string> emailLink,
                                                   UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  auth->signInWithEmailLink(
      email.value_or(""), emailLink.value_or(""),
      userCredentialAnswer(ErrorRoute::kMultiFactorOrInternal, app, completion));
}

void FLTZudiroruAuthPlugin::signInWithProviderApp(
    App app, std::shared_ptr<PigeonSignInProvider> signInProvider,
    UserCredentialCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(nullptr, error);
  // A missing provider or provider id becomes the empty string and so falls to the unsupported log
  // below.
  std::string provider =
      signInProvider && signInProvider->providerId ? *signInProvider->providerId : std::string();
  if (provider == DEVGameCenterAuthProviderID) {
    // Game Center cannot be reached through provider sign-in; the error carries an empty details
    // map.
    return completion(nullptr, MakeError(kSignInFailureCode, kGameCenterSignInMessage,
                                         fnd::Value(fnd::Dictionary())));
  }
  if (provider == DEVAppleAuthProviderID) {
    // Setting only auth selects plain sign-in on the app Dart named once the Apple controller
    // answers.
    AppleMode mode;
    mode.auth = auth;
    return launchAppleSignInRequest(app, signInProvider, std::move(mode), std::move(completion));
  }
  log("signInWithProvider is not supported on the MacOS platform.");
  // Unsupported providers are logged and answered with neither a credential nor an error.
  completion(nullptr, nullptr);
}

void FLTZudiroruAuthPlugin::signOutApp(App app, VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Nobody signed in: answered as success without calling signOut.
  if (!auth->currentUser()) return completion(nullptr);
  fnd::Error signOutError;
  // signOut reports failure through its out-parameter, which is then converted like any SDK error.
  if (!auth->signOut(&signOutError)) return completion(convertToFlutterError(signOutError));
  completion(nullptr);
}

void FLTZudiroruAuthPlugin::fetchSignInMethodsForEmailApp(App app, std::optional<std::string> email,
                                                          StringsCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(std::nullopt, error);
  auto self = shared_from_this();
  auth->fetchSignInMethodsForEmail(
      email.value_or(""), [self, completion](std::optional<std::vector<std::string>> providers,
                                             const std::optional<fnd::Error>& error) {
        if (error) return completion(std::nullopt, self->convertToFlutterError(error));
        completion(providers.value_or(std::vector<std::string>()), nullptr);
      });
}

void FLTZudiroruAuthPlugin::sendPasswordResetEmailApp(
    App app, std::optional<std::string> email,
    std::shared_ptr<PigeonActionCodeSettings> actionCodeSettings, VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Without settings the SDK overload that takes none is used, rather than passing a null settings
  // object.
  if (actionCodeSettings) {
    auth->sendPasswordResetWithEmail(email.value_or(""),
                                     PigeonParser::parseActionCodeSettings(actionCodeSettings),
                                     voidAnswer(ErrorRoute::kConvert, app, completion));
  } else {
    auth->sendPasswordResetWithEmail(email.value_or(""),
                                     voidAnswer(ErrorRoute::kConvert, app, completion));
  }
}

void FLTZudiroruAuthPlugin::sendSignInLinkToEmailApp(
    App app, std::optional<std::string> email,
    std::shared_ptr<PigeonActionCodeSettings> actionCodeSettings, VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Here settings go through even when null, since parseActionCodeSettings maps null to null.
  // Errors take the internal route.
  auth->sendSignInLinkToEmail(email.value_or(""),
                              PigeonParser::parseActionCodeSettings(actionCodeSettings),
                              voidAnswer(ErrorRoute::kInternal, app, completion));
}

void FLTZudiroruAuthPlugin::setLanguageCodeApp(App app, std::optional<std::string> languageCode,
                                               StringCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(std::nullopt, error);
  // A given code is set; none switches the auth to the app language. Either way the answer is the
  // code the auth ends up with.
  if (languageCode) {
    auth->setLanguageCode(languageCode);
  } else {
    auth->useAppLanguage();
  }
  completion(auth->languageCode(), nullptr);
}

void FLTZudiroruAuthPlugin::setSettingsApp(App app,
                                           std::shared_ptr<PigeonZudiroruAuthSettings> settings,
                                           VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  // Only the access group reaches the SDK; a failure there is answered at once and skips the log.
  if (settings && settings->userAccessGroup) {
    fnd::Error groupError;
    if (!auth->useUserAccessGroup(settings->userAccessGroup, &groupError)) {
      return completion(convertToFlutterError(groupError));
    }
  }
  // Logged on every successful call, whatever the settings held.
  log(kSettingsNotSupported);
  completion(nullptr);
}

void FLTZudiroruAuthPlugin::verifyPasswordResetCodeApp(App app, std::optional<std::string> code,
                                                       StringCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(std::nullopt, error);
  auto self = shared_from_this();
  auth->verifyPasswordResetCode(
      code.value_or(""),
      [self, completion](std::optional<std::string> email, const std::optional<fnd::Error>& error) {
        if (error) return completion(std::nullopt, self->convertToFlutterError(error));
        completion(email, nullptr);
      });
}

void FLTZudiroruAuthPlugin::verifyPhoneNumberApp(
    App /*app*/, std::shared_ptr<PigeonVerifyPhoneNumberRequest> /*request*/,
    StringCompletion completion) {
  // Answered with no id and no error, so Dart gets an empty result rather than a failure.
  log(kPhoneNotSupported);
  completion(std::nullopt, nullptr);
}

void FLTZudiroruAuthPlugin::revokeTokenWithAuthorizationCodeApp(
    App app, std::optional<std::string> authorizationCode, VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVAuth> auth = getDEVAuthFromAppNameFromPigeon(app, &error);
  if (!auth) return completion(error);
  auth->revokeTokenWithAuthorizationCode(authorizationCode.value_or(""),
                                         voidAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::initializeRecaptchaConfigApp(App /*app*/, VoidCompletion completion) {
  // Logged and answered as success without contacting the SDK.
  log(kRecaptchaNotSupported);
  completion(nullptr);
}

// ---- ZudiroruAuthUserHostApi ----

void FLTZudiroruAuthPlugin::deleteApp(App app, VoidCompletion completion) {
  // The void completion itself serves as fail, since both take a single error.
  auto user = currentUserOrAnswer(app, nullptr, completion);
  if (!user) return;
  user->deleteWithCompletion(voidAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::getIdTokenApp(App app, bool forceRefresh,
                                          RecordCompletion<PigeonIdTokenResult> completion) {
  auto user =
      currentUserOrAnswer(app, nullptr, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  auto self = shared_from_this();
  user->getIDTokenResultForcingRefresh(
      forceRefresh, [self, completion](std::shared_ptr<DEVAuthTokenResult> result,
                                       const std::optional<fnd::Error>& error) {
        // A null result with no error is answered as unknown.
        if (error || !result) return completion(nullptr, self->convertToFlutterError(error));
        completion(PigeonParser::parseIdTokenResult(*result), nullptr);
      });
}

void FLTZudiroruAuthPlugin::linkWithCredentialApp(App app, std::optional<fnd::Dictionary> input,
                                                  UserCredentialCompletion completion) {
  // One fail callback serves both the user lookup and credential building, so either failure
  // answers without a result.
  auto fail = [completion](ErrorPtr e) { completion(nullptr, e); };
  auto user = currentUserOrAnswer(app, nullptr, fail);
  if (!user) return;
  auto self = shared_from_this();
  withCredential(
      input, fail, [self, user, app, completion](std::shared_ptr<DEVAuthCredential> credential) {
        // Linking recognises only second-factor errors; internal errors are answered as normal
        // errors.
        user->linkWithCredential(
            credential, self->userCredentialAnswer(ErrorRoute::kMultiFactor, app, completion));
      });
}

void FLTZudiroruAuthPlugin::linkWithProviderApp(
    App app, std::shared_ptr<PigeonSignInProvider> signInProvider,
    UserCredentialCompletion completion) {
  std::string provider =
      signInProvider && signInProvider->providerId ? *signInProvider->providerId : std::string();
  if (provider == DEVGameCenterAuthProviderID) {
    ErrorPtr error;
    // The instance is resolved (tenant and domain applied) even though the answer is fixed.
    getDEVAuthFromAppNameFromPigeon(app, &error);
    return completion(nullptr, MakeError(kProviderLinkFailureCode, kGameCenterLinkMessage,
                                         fnd::Value(fnd::Dictionary())));
  }
  auto user =
      currentUserOrAnswer(app, nullptr, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  // The link mode carries the signed-in user, so the controller callback links the Apple
  // credential to that user.
  if (provider == DEVAppleAuthProviderID) {
    AppleMode mode;
    mode.linkUser = user;
    return launchAppleSignInRequest(app, signInProvider, std::move(mode), std::move(completion));
  }
  // Other providers are logged and answered with neither a credential nor an error.
  log("linkWithProvider is not supported on the MacOS platform.");
  completion(nullptr, nullptr);
}

void FLTZudiroruAuthPlugin::reauthenticateWithCredentialApp(App app,
                                                            std::optional<fnd::Dictionary> input,
                                                            UserCredentialCompletion completion) {
  auto fail = [completion](ErrorPtr e) { completion(nullptr, e); };
  auto user = currentUserOrAnswer(app, nullptr, fail);
  if (!user) return;
  auto self = shared_from_this();
  withCredential(
      input, fail, [self, user, app, completion](std::shared_ptr<DEVAuthCredential> credential) {
        user->reauthenticateWithCredential(
            credential, self->userCredentialAnswer(ErrorRoute::kMultiFactor, app, completion));
      });
}

void FLTZudiroruAuthPlugin::reauthenticateWithProviderApp(
    App app, std::shared_ptr<PigeonSignInProvider> signInProvider,
    UserCredentialCompletion completion) {
  std::shared_ptr<DEVAuth> auth;
  // auth is filled by the lookup so the Apple callback can find the current user of the app named
  // here.
  auto user = currentUserOrAnswer(app, &auth, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  // Only Apple can reauthenticate with a provider here. The mode carries the resolved auth so the
  // callback reaches the app named in this call.
  if (signInProvider && signInProvider->providerId == DEVAppleAuthProviderID) {
    AppleMode mode;
    mode.reauthenticate = true;
    mode.auth = auth;
    return launchAppleSignInRequest(app, signInProvider, std::move(mode), std::move(completion));
  }
  log("reauthenticateWithProvider is not supported on the MacOS platform.");
  completion(nullptr, nullptr);
}

void FLTZudiroruAuthPlugin::reloadApp(App app, UserDetailsCompletion completion) {
  std::shared_ptr<DEVAuth> auth;
  auto user = currentUserOrAnswer(app, &auth, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  // Reload answers with full user details, or with the converted reload error.
  reloadAndAnswer(auth, user, std::move(completion));
}

void FLTZudiroruAuthPlugin::sendEmailVerificationApp(
    App app, std::shared_ptr<PigeonActionCodeSettings> actionCodeSettings,
    VoidCompletion completion) {
  auto user = currentUserOrAnswer(app, nullptr, completion);
  if (!user) return;
  // Settings are passed even when null; parseActionCodeSettings maps null to null.
  user->sendEmailVerificationWithActionCodeSettings(
      PigeonParser::parseActionCodeSettings(actionCodeSettings),
      voidAnswer(ErrorRoute::kConvert, app, completion));
}

void FLTZudiroruAuthPlugin::unlinkApp(App app, std::optional<std::string> providerId,
                                      UserCredentialCompletion completion) {
  auto user =
      currentUserOrAnswer(app, nullptr, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  auto self = shared_from_this();
  user->unlinkFromProvider(
      providerId.value_or(""), [self, completion](std::shared_ptr<DEVUser> unlinked,
                                                  const std::optional<fnd::Error>& error) {
        // A missing user with no error is answered as unknown.
        if (error || !unlinked) return completion(nullptr, self->convertToFlutterError(error));
        // The answer is built from the unlinked user itself, since the SDK returns no auth result
        // here.
        completion(PigeonParser::getPigeonUserCredentialFromDEVUser(*unlinked), nullptr);
      });
}

void FLTZudiroruAuthPlugin::updateEmailApp(App app, std::optional<std::string> newEmail,
                                           UserDetailsCompletion completion) {
  std::shared_ptr<DEVAuth> auth;
  auto user = currentUserOrAnswer(app, &auth, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  auto self = shared_from_this();
  user->updateEmail(newEmail.value_or(""),
                    [self, auth, user, completion](const std::optional<fnd::Error>& error) {
                      if (error) return completion(nullptr, self->convertToFlutterError(error));
                      // On success the user is reloaded so the answer shows the new email.
                      self->reloadAndAnswer(auth, user, completion);
                    });
}

void FLTZudiroruAuthPlugin::updatePasswordApp(App app, std::optional<std::string> newPassword,
                                              UserDetailsCompletion completion) {
  std::shared_ptr<DEVAuth> auth;
  auto user = currentUserOrAnswer(app, &auth, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  auto self = shared_from_this();
  user->updatePassword(newPassword.value_or(""),
                       [self, auth, user, completion](const std::optional<fnd::Error>& error) {
                         if (error) return completion(nullptr, self->convertToFlutterError(error));
                         // On success the user is reloaded before answering, as for email and
                         // profile changes.
                         self->reloadAndAnswer(auth, user, completion);
                       });
}

void FLTZudiroruAuthPlugin::updatePhoneNumberApp(App /*app*/,
                                                 std::optional<fnd::Dictionary> /*input*/,
                                                 UserDetailsCompletion completion) {
  log(kUpdatePhoneNotSupported);
  // Answered with no details and no error.
  completion(nullptr, nullptr);
}

void FLTZudiroruAuthPlugin::updateProfileApp(App app, std::shared_ptr<PigeonUserProfile> profile,
                                             UserDetailsCompletion completion) {
  std::shared_ptr<DEVAuth> auth;
  auto user = currentUserOrAnswer(app, &auth, [completion](ErrorPtr e) { completion(nullptr, e); });
  if (!user) return;
  std::shared_ptr<DEVUserProfileChangeRequest> request = user->profileChangeRequest();
  // Only fields flagged as changed are set. A changed photo with no URL is sent as the empty
  // string, while a changed name goes through as it is.
  if (profile && profile->displayNameChanged) request->setDisplayName(profile->displayName);
  if (profile && profile->photoUrlChanged) request->setPhotoURL(profile->photoUrl.value_or(""));
  auto self = shared_from_this();
  request->commitChangesWithCompletion(
      [self, auth, user, completion](const std::optional<fnd::Error>& error) {
        if (error) return completion(nullptr, self->convertToFlutterError(error));
        self->reloadAndAnswer(auth, user, completion);
      });
}

void FLTZudiroruAuthPlugin::verifyBeforeUpdateEmailApp(
    App app, std::optional<std::string> newEmail,
    std::shared_ptr<PigeonActionCodeSettings> actionCodeSettings, VoidCompletion completion) {
  auto user = currentUserOrAnswer(app, nullptr, completion);
  if (!user) return;
  user->sendEmailVerificationBeforeUpdatingEmail(
      newEmail.value_or(""), PigeonParser::parseActionCodeSettings(actionCodeSettings),
      voidAnswer(ErrorRoute::kConvert, app, completion));
}

// ---- Multi-factor ----

void FLTZudiroruAuthPlugin::enrollPhoneApp(
    App /*app*/, std::shared_ptr<PigeonPhoneMultiFactorAssertion> /*assertion*/,
    std::optional<std::string> /*displayName*/, VoidCompletion completion) {
  // Fails at once without resolving the app or user.
  completion(MakeError(kUnsupportedPlatformCode, kPhoneEnrollMessage));
}

void FLTZudiroruAuthPlugin::enrollTotpApp(App app, std::optional<std::string> assertionId,
                                          std::optional<std::string> displayName,
                                          VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVMultiFactor> multiFactor = getAppMultiFactorFromPigeon(app, &error);
  // An error means no auth instance; null with no error means nobody is signed in.
  if (error) return completion(error);
  if (!multiFactor) return completion(NoCurrentUser());
  std::shared_ptr<DEVMultiFactorAssertion> assertion;
  {
    dispatch::MutexLock lock(mu_);
    // Assertion ids come from the two getAssertionFor methods. A missing id is looked up as the
    // empty string, which is never generated.
    if (auto it = multiFactorAssertionMap_.find(assertionId.value_or(""));
        it != multiFactorAssertionMap_.end()) {
      assertion = it->second;
    }
  }
  if (!assertion) return completion(MakeError(kEnrollFailedCode, kUnknownAssertionMessage));
  multiFactor->enrollWithAssertion(
      assertion, displayName, [completion](const std::optional<fnd::Error>& error) {
        // SDK errors become enroll-failed with their localized text, and the vendor code is not
        // passed on.
        completion(error ? MakeError(kEnrollFailedCode, error->localizedDescription()) : nullptr);
      });
}

void FLTZudiroruAuthPlugin::getSessionApp(App app,
                                          RecordCompletion<PigeonMultiFactorSession> completion) {
  ErrorPtr error;
  std::shared_ptr<DEVMultiFactor> multiFactor = getAppMultiFactorFromPigeon(app, &error);
  if (error) return completion(nullptr, error);
  if (!multiFactor) return completion(nullptr, NoCurrentUser());
  auto self = shared_from_this();
  multiFactor->getSessionWithCompletion(
      [self, completion](std::shared_ptr<DEVMultiFactorSession> session,
                         const std::optional<fnd::Error>& error) {
        // Failures are reported with get-session-failed and the localized text, or the unknown
        // message when the SDK gave neither session nor error.
        if (error || !session) {
          return completion(nullptr,
                            MakeError(kGetSessionFailedCode, error ? error->localizedDescription()
                                                                   : std::string(kUnknownMessage)));
        }
        // The session is kept under a fresh id, which Dart later passes to
        // generateSecretSessionId.
        std::string id = newIdentifier();
        {
          dispatch::MutexLock lock(self->mu_);
          self->multiFactorSessionMap_[id] = session;
        }
        completion(PigeonMultiFactorSession::makeWithId(id), nullptr);
      });
}

void FLTZudiroruAuthPlugin::unenrollApp(App app, std::optional<std::string> factorUid,
                                        VoidCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVMultiFactor> multiFactor = getAppMultiFactorFromPigeon(app, &error);
  if (error) return completion(error);
  if (!multiFactor) return completion(NoCurrentUser());
  multiFactor->unenrollWithFactorUID(
      factorUid.value_or(""), [completion](const std::optional<fnd::Error>& error) {
        // SDK errors become unenroll-failed with their localized text.
        completion(error ? MakeError(kUnenrollFailedCode, error->localizedDescription()) : nullptr);
      });
}

void FLTZudiroruAuthPlugin::getEnrolledFactorsApp(App app, FactorsCompletion completion) {
  ErrorPtr error;
  std::shared_ptr<DEVMultiFactor> multiFactor = getAppMultiFactorFromPigeon(app, &error);
  // A signed-out user gets an empty list, not an error; only a failed auth lookup is an error.
  if (error) return completion(std::nullopt, error);
  std::vector<std::shared_ptr<PigeonMultiFactorInfo>> factors;
  if (multiFactor) {
    for (const auto& info : multiFactor->enrolledFactors()) {
      // Null factors are skipped, so the list can be shorter than the SDK's.
      if (info) factors.push_back(FactorInfo(*info));
    }
  }
  completion(std::move(factors), nullptr);
}

void FLTZudiroruAuthPlugin::resolveSignInResolverId(
    std::optional<std::string> resolverId,
    std::shared_ptr<PigeonPhoneMultiFactorAssertion> assertion,
    std::optional<std::string> totpAssertionId, UserCredentialCompletion completion) {
  std::shared_ptr<DEVMultiFactorResolver> resolver;
  std::shared_ptr<DEVMultiFactorAssertion> vendorAssertion;
  bool knownAssertion = false;
  {
    dispatch::MutexLock lock(mu_);
    if (auto it = multiFactorResolverMap_.find(resolverId.value_or(""));
        it != multiFactorResolverMap_.end()) {
      resolver = it->second;
    }
    // The TOTP assertion id is looked up only when no phone assertion was given; knownAssertion
    // records whether the id exists.
    if (!assertion && totpAssertionId) {
      auto it = multiFactorAssertionMap_.find(*totpAssertionId);
      knownAssertion = it != multiFactorAssertionMap_.end();
      if (knownAssertion) vendorAssertion = it->second;
    }
  }
  // Checks run in order: unknown resolver, then no assertion of either kind, then an unknown TOTP
  // id.
  if (!resolver)
    return completion(nullptr, MakeError(kResolveSignInFailedCode, kUnknownResolverMessage));
  if (!assertion && !totpAssertionId) {
    return completion(nullptr, MakeError(kResolveSignInFailedCode, kNoAssertionMessage));
  }
  if (!assertion && !knownAssertion) {
    return completion(nullptr, MakeError(kResolveSignInFailedCode, kUnknownAssertionMessage));
  }
  // A phone assertion cannot be built on this platform: the resolver gets none and says so.
  resolver->resolveSignInWithAssertion(
      vendorAssertion, [completion](std::shared_ptr<DEVAuthDataResult> result,
                                    const std::optional<fnd::Error>& error) {
        // Failures become resolve-signin-failed with the localized text, or the unknown message
        // when neither result nor error came back.
        if (error || !result) {
          return completion(
              nullptr, MakeError(kResolveSignInFailedCode, error ? error->localizedDescription()
                                                                 : std::string(kUnknownMessage)));
        }
        completion(PigeonParser::getPigeonUserCredentialFromAuthResult(*result, std::nullopt),
                   nullptr);
      });
}

void FLTZudiroruAuthPlugin::generateSecretSessionId(std::optional<std::string> sessionId,
                                                    RecordCompletion<PigeonTotpSecret> completion) {
  std::shared_ptr<DEVMultiFactorSession> session;
  {
    dispatch::MutexLock lock(mu_);
    if (auto it = multiFactorSessionMap_.find(sessionId.value_or(""));
        it != multiFactorSessionMap_.end()) {
      session = it->second;
    }
  }
  // Only sessions created by getSessionApp or by a second-factor error can be used.
  if (!session)
    return completion(nullptr, MakeError(kGenerateSecretFailedCode, kUnknownSessionMessage));
  auto self = shared_from_this();
  DEVTOTPMultiFactorGenerator::generateSecretWithMultiFactorSession(
      session, [self, completion](std::shared_ptr<DEVTOTPSecret> secret,
                                  const std::optional<fnd::Error>& error) {
        if (error || !secret) {
          return completion(
              nullptr, MakeError(kGenerateSecretFailedCode, error ? error->localizedDescription()
                                                                  : std::string(kUnknownMessage)));
        }
        {
          dispatch::MutexLock lock(self->mu_);
          // The secret is keyed by its shared secret key, which Dart later sends to the enrollment
          // assertion, QR code and OTP app calls. An equal key replaces an earlier secret.
          self->multiFactorTotpSecretMap_[secret->sharedSecretKey()] = secret;
        }
        completion(PigeonParser::getPigeonTotpSecret(*secret), nullptr);
      });
}

void FLTZudiroruAuthPlugin::getAssertionForEnrollmentSecretKey(
    std::optional<std::string> secretKey, std::optional<std::string> oneTimePassword,
    StringCompletion completion) {
  // The id is made before locking. It is cleared to mark an unknown secret so the error can be
  // answered after the lock is released.
  std::string id = newIdentifier();
  {
    dispatch::MutexLock lock(mu_);
    auto it = multiFactorTotpSecretMap_.find(secretKey.value_or(""));
    if (it != multiFactorTotpSecretMap_.end()) {
      multiFactorAssertionMap_[id] = DEVTOTPMultiFactorGenerator::assertionForEnrollmentWithSecret(
          it->second, oneTimePassword.value_or(""));
    } else {
      id.clear();
    }
  }
  if (id.empty()) {
    return completion(std::nullopt, MakeError(kMissingSecretCode, kUnknownSecretMessage));
  }
  completion(id, nullptr);
}

void FLTZudiroruAuthPlugin::getAssertionForSignInEnrollmentId(
    std::optional<std::string> enrollmentId, std::optional<std::string> oneTimePassword,
    StringCompletion completion) {
  std::string id = newIdentifier();
  {
    dispatch::MutexLock lock(mu_);
    // No lookup is done: the SDK builds the assertion straight from the enrollment id, so this
    // always answers with a new id.
    multiFactorAssertionMap_[id] = DEVTOTPMultiFactorGenerator::assertionForSignInWithEnrollmentID(
        enrollmentId.value_or(""), oneTimePassword.value_or(""));
  }
  completion(id, nullptr);
}

void FLTZudiroruAuthPlugin::generateQrCodeUrlSecretKey(std::optional<std::string> secretKey,
                                                       std::optional<std::string> accountName,
                                                       std::optional<std::string> issuer,
                                                       StringCompletion completion) {
  std::shared_ptr<DEVTOTPSecret> secret;
  {
    dispatch::MutexLock lock(mu_);
    if (auto it = multiFactorTotpSecretMap_.find(secretKey.value_or(""));
        it != multiFactorTotpSecretMap_.end()) {
      secret = it->second;
    }
  }
  // An unknown secret answers with no URL and no error.
  if (!secret) return completion(std::nullopt, nullptr);
  completion(
      secret->generateQRCodeURLWithAccountName(accountName.value_or(""), issuer.value_or("")),
      nullptr);
}

void FLTZudiroruAuthPlugin::openInOtpAppSecretKey(std::optional<std::string> secretKey,
                                                  std::optional<std::string> qrCodeUrl,
                                                  VoidCompletion completion) {
  std::shared_ptr<DEVTOTPSecret> secret;
  {
    dispatch::MutexLock lock(mu_);
    if (auto it = multiFactorTotpSecretMap_.find(secretKey.value_or(""));
        it != multiFactorTotpSecretMap_.end()) {
      secret = it->second;
    }
  }
  // An unknown secret is ignored and the call still answers success.
  if (secret) secret->openInOTPAppWithQRCodeURL(qrCodeUrl.value_or(""));
  completion(nullptr);
}

// ---- Sign in with Apple ----

std::optional<std::string> FLTZudiroruAuthPlugin::randomNonce(int length) {
  // Rejection sampling. Bytes below 64 index the alphabet and bytes 64 to 255 are dropped, so
  // every character is equally likely: byte 10 adds A, byte 200 is skipped. About a quarter of the
  // bytes survive, so 32 characters take about 8 rounds of 16. If kMaxNonceRounds rounds pass
  // without finishing, the result is nullopt.
  std::string nonce;
  int remaining = length;
  for (int round = 0; remaining > 0; ++round) {
    if (round == kMaxNonceRounds) return std::nullopt;
    uint8_t bytes[16];
    for (uint8_t& byte : bytes) {
      // A failed draw leaves the byte unknown; a nonce made of it could be guessed.
      if (security::SecRandomCopyBytes(security::kSecRandomDefault, 1, &byte) !=
          security::errSecSuccess) {
        return std::nullopt;
      }
    }
    for (uint8_t byte : bytes) {
      // Stops taking bytes once the nonce is full, so a round's leftover bytes are thrown away.
      if (remaining == 0) break;
      if (byte < kNonceAlphabetLength) {
        nonce += kNonceAlphabet[byte];
        --remaining;
      }
    }
  }
  return nonce;
}

std::string FLTZudiroruAuthPlugin::stringBySha256HashingString(const std::string& text) {
  // Lower-level SHA-256 digest of the text's bytes, written as hex characters.
  return security::HexString(security::SHA256(text));
}

void FLTZudiroruAuthPlugin::launchAppleSignInRequest(
    const App& app, const std::shared_ptr<PigeonSignInProvider>& provider, AppleMode mode,
    UserCredentialCompletion completion) {
  // Drawn before taking mu_, so random generation never runs under the lock. A busy check still
  // comes first, so a second request is refused even when the draw failed.
  std::optional<std::string> nonce = randomNonce(kAppleNonceLength);
  {
    dispatch::MutexLock lock(mu_);
    if (appleCompletion_) {
      // Taking over the pending request would leave its caller without an answer for ever.
      return completion(nullptr, MakeError(kAppleInProgressCode, kAppleInProgressMessage));
    }
    if (!nonce)
      return completion(nullptr, MakeError(kNonceUnavailableCode, kNonceUnavailableMessage));
    // Saved for the controller callbacks: which mode to run, the raw nonce for the credential, and
    // the completion and app for answering and error routing.
    isReauthenticatingWithApple_ = mode.reauthenticate;
    linkWithAppleUser_ = std::move(mode.linkUser);
    signInWithAppleAuth_ = std::move(mode.auth);
    currentNonce_ = *nonce;
    appleCompletion_ = std::move(completion);
    appleArguments_ = app;
  }
  std::shared_ptr<ASAuthorizationAppleIDRequest> request =
      ASAuthorizationAppleIDProvider().createRequest();
  std::vector<std::string> scopes;
  // Only name and email are mapped; other scope strings from Dart are ignored, and no scopes means
  // none are requested.
  if (provider && provider->scopes) {
    auto has = [&](const char* scope) {
      return std::find(provider->scopes->begin(), provider->scopes->end(), fnd::Value(scope)) !=
             provider->scopes->end();
    };
    if (has("name")) scopes.push_back(ASAuthorizationScopeFullName);
    if (has("email")) scopes.push_back(ASAuthorizationScopeEmail);
  }
  request->setRequestedScopes(std::move(scopes));
  // The request carries only the digest, while the raw nonce stays in currentNonce_ for building
  // the credential afterwards.
  request->setNonce(stringBySha256HashingString(*nonce));
  auto controller = ASAuthorizationController::initWithAuthorizationRequests({request});
  auto self = shared_from_this();
  // The plugin is both delegate and presentation provider, so the controller calls back into the
  // methods below.
  controller->setDelegate(std::static_pointer_cast<ASAuthorizationControllerDelegate>(self));
  controller->setPresentationContextProvider(
      std::static_pointer_cast<ASAuthorizationControllerPresentationContextProviding>(self));
  controller->performRequests();
}

FLTZudiroruAuthPlugin::UserCredentialCompletion FLTZudiroruAuthPlugin::takeAppleCompletion(
    App* app) {
  dispatch::MutexLock lock(mu_);
  UserCredentialCompletion completion = std::move(appleCompletion_);
  appleCompletion_ = nullptr;
  if (app) *app = appleArguments_;
  appleArguments_ = nullptr;
  isReauthenticatingWithApple_ = false;
  linkWithAppleUser_ = nullptr;
  signInWithAppleAuth_ = nullptr;
  currentNonce_.clear();
  return completion;
}

void FLTZudiroruAuthPlugin::authorizationControllerDidCompleteWithAuthorization(
    ASAuthorizationController& /*controller*/, const ASAuthorization& authorization) {
  // Only an Apple ID credential is usable; any other credential type gives null here.
  auto apple =
      std::dynamic_pointer_cast<ASAuthorizationAppleIDCredential>(authorization.credential());
  if (!apple) {
    // Only an Apple ID answers this request; anything else must still end the pending call.
    if (auto completion = takeAppleCompletion(nullptr)) {
      completion(nullptr, MakeError("invalid-response",
                                    "The authorization request received an invalid response."));
    }
    return;
  }
  // Without an identity token the pending call ends with missing-identity-token, after a log line.
  if (!apple->identityToken()) {
    log(kMissingIdentityTokenMessage);
    if (auto completion = takeAppleCompletion(nullptr)) {
      completion(nullptr, MakeError(kMissingIdentityTokenCode, kMissingIdentityTokenMessage));
    }
    return;
  }
  // A token that is not UTF-8 is logged with its hex dump, and the credential is then built with
  // no id token.
  std::optional<std::string> idToken = Utf8Text(*apple->identityToken());
  if (!idToken) {
    log("Unable to serialize id token from data: " + DataDescription(*apple->identityToken()));
  }
  // The authorization code is read the same way and travels only to the final user credential
  // record.
  std::optional<std::string> authorizationCode =
      apple->authorizationCode() ? Utf8Text(*apple->authorizationCode()) : std::nullopt;

  std::string nonce;
  bool reauthenticate = false;
  std::shared_ptr<DEVUser> linkUser;
  std::shared_ptr<DEVAuth> auth;
  {
    dispatch::MutexLock lock(mu_);
    if (!appleCompletion_) return;  // Nobody waits for this answer any more.
    // State is read here without taking the completion; handleSignInWithApple takes it once the
    // SDK answers. Only the reauthenticate flag is reset now.
    nonce = currentNonce_;
    reauthenticate = isReauthenticatingWithApple_;
    isReauthenticatingWithApple_ = false;
    linkUser = linkWithAppleUser_;
    auth = signInWithAppleAuth_;
  }
  std::shared_ptr<DEVAuthCredential> credential =
      DEVOAuthProvider::appleCredentialWithIDToken(idToken, nonce, apple->fullName());
  auto self = shared_from_this();
  auto handle = [self, authorizationCode](std::shared_ptr<DEVAuthDataResult> result,
                                          const std::optional<fnd::Error>& error) {
    self->handleSignInWithApple(std::move(result), authorizationCode, error);
  };
  // Modes are tried in order: reauthenticate, then link to the stored user, then plain sign-in.
  if (reauthenticate) {
    // The user of the app the call named, not of the default app.
    std::shared_ptr<DEVUser> user = auth ? auth->currentUser() : nullptr;
    if (!user) {
      if (auto completion = takeAppleCompletion(nullptr)) completion(nullptr, NoCurrentUser());
      return;
    }
    user->reauthenticateWithCredential(credential, handle);
  } else if (linkUser) {
    linkUser->linkWithCredential(credential, handle);
  } else {
    // A plain sign-in without a stored auth uses the default app's instance.
    if (!auth) auth = DEVAuth::auth();
    if (!auth) {
      if (auto completion = takeAppleCompletion(nullptr)) {
        completion(nullptr, MakeError(kNoAppCode, "No default Zudiroru app is configured."));
      }
      return;
    }
    auth->signInWithCredential(credential, handle);
  }
}

void FLTZudiroruAuthPlugin::handleSignInWithApple(
    std::shared_ptr<DEVAuthDataResult> result, const std::optional<std::string>& authorizationCode,
    const std::optional<fnd::Error>& error) {
  App app;
  // The completion is taken first, so the answer goes out only once; the stored app routes a
  // second-factor error to its resolver ids.
  UserCredentialCompletion completion = takeAppleCompletion(&app);
  if (!completion) return;
  if (error) {
    // Only the second-factor case is special here; every other SDK error takes the plain
    // conversion.
    if (error->code() == kFLTZudiroruAuthSecondFactorRequired) {
      return completion(nullptr, handleMultiFactorError(app, *error));
    }
    return completion(nullptr, convertToFlutterError(error));
  }
  // A missing result with no error is answered as unknown.
  if (!result) return completion(nullptr, convertToFlutterError(std::nullopt));
  // The Apple authorization code is added to the credential record, which the other sign-in paths
  // pass as absent.
  completion(PigeonParser::getPigeonUserCredentialFromAuthResult(*result, authorizationCode),
             nullptr);
}

void FLTZudiroruAuthPlugin::authorizationControllerDidCompleteWithError(
    ASAuthorizationController& /*controller*/, const fnd::Error& error) {
  log("Sign in with Apple errored: " + error.description());
  // The error is always logged; it is answered only if a request is still pending.
  UserCredentialCompletion completion = takeAppleCompletion(nullptr);
  if (!completion) return;
  const char* code = nullptr;
  const char* message = nullptr;
  // Only four codes of the authorization error domain get their own code and message. Any other
  // code or domain goes through convertToFlutterError.
  if (error.domain() == ASAuthorizationErrorDomain) {
    switch (error.code()) {
      case ASAuthorizationErrorCanceled:
        code = "canceled";
        message = "The user canceled the authorization attempt.";
        break;
      case ASAuthorizationErrorInvalidResponse:
        code = "invalid-response";
        message = "The authorization request received an invalid response.";
        break;
      case ASAuthorizationErrorNotHandled:
        code = "not-handled";
        message = "The authorization request wasn\u2019t handled.";
        break;
      case ASAuthorizationErrorFailed:
        code = "failed";
        message = "The authorization attempt failed.";
        break;
      default:
        break;
    }
  }
  if (!code) return completion(nullptr, convertToFlutterError(error));
  completion(nullptr, MakeError(code, message));
}

std::shared_ptr<appkit::Window> FLTZudiroruAuthPlugin::presentationAnchorForAuthorizationController(
    ASAuthorizationController& /*controller*/) {
  // The Apple sheet is shown over the application's current key window.
  return appkit::Application::sharedApplication().keyWindow();
}

// ---- Test support ----

size_t FLTZudiroruAuthPlugin::credentialCountForTesting() const {
  // Test hooks read the shared state under mu_, like the methods that change it.
  dispatch::MutexLock lock(mu_);
  return credentialsMap_.size();
}

size_t FLTZudiroruAuthPlugin::eventChannelCountForTesting() const {
  dispatch::MutexLock lock(mu_);
  return eventChannels_.size();
}

size_t FLTZudiroruAuthPlugin::multiFactorSessionCountForTesting() const {
  dispatch::MutexLock lock(mu_);
  return multiFactorSessionMap_.size();
}

size_t FLTZudiroruAuthPlugin::multiFactorResolverCountForTesting() const {
  dispatch::MutexLock lock(mu_);
  return multiFactorResolverMap_.size();
}

bool FLTZudiroruAuthPlugin::hasPendingAppleRequestForTesting() const {
  // True from launchAppleSignInRequest until takeAppleCompletion hands the completion out.
  dispatch::MutexLock lock(mu_);
  return appleCompletion_ != nullptr;
}
