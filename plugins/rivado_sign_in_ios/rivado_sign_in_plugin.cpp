/*
 * Connects the Dart sign-in API to the RVISignIn SDK. Registration wraps the borrowed registrar in
 * a RetainedRegistrar, builds the plugin with the SDK's shared instance and any options read from
 * the app bundle, adds it as application delegate and binds the API on the messenger. The
 * configuration and the requested scopes are kept under mu_ and shared between Dart calls and SDK
 * callbacks. initializeSignInWithParameters sets both; if it never yields a configuration,
 * interactive sign-in builds one from the options file. Each asynchronous call answers through its
 * completion: SDK errors go through getFlutterError, and exceptions thrown while a call is being
 * started go through ExceptionError.
 */
#include "plugins/rivado_sign_in_ios/rivado_sign_in_plugin.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <utility>

#include "platform/appkit/window.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/flutter/log.h"
#include "platform/flutter/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"

namespace {

using ErrorPtr = FSIRivadoSignInApi::ErrorPtr;

constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

ErrorPtr MakeError(std::string code, std::optional<std::string> message, fnd::Value details) {
  return std::make_shared<flutter::FlutterError>(std::move(code), std::move(message),
                                                 std::move(details));
}

// The answer to an exception of the SDK raised while `code`'s operation was being started.
ErrorPtr ExceptionError(const char* code) {
  // `throw;` rethrows the exception now being handled, so this may only be called from inside a
  // catch block; with no active exception the language calls std::terminate.
  try {
    throw;
  } catch (const RVIException& e) {
    // For SDK exceptions, the reason becomes the message and the exception name becomes the
    // details.
    return MakeError(code, e.reason(), fnd::Value(e.name()));
  } catch (const std::exception& e) {
    return MakeError(code, std::string(e.what()), fnd::Value("std::exception"));
  } catch (...) {
    return MakeError(code, std::string("Unknown exception."), fnd::Value("unknown"));
  }
}

// The registrar that the registration entry point lends only for the call: what the plugin
// needs of it later (the messenger and the view) is kept here.
class RetainedRegistrar : public flutter::FlutterPluginRegistrar {
 public:
  // The messenger is kept strongly but the view controller only weakly, so the plugin does not
  // keep the view alive and viewController() returns null once it is gone.
  explicit RetainedRegistrar(flutter::FlutterPluginRegistrar& registrar)
      : messenger_(registrar.messenger()), viewController_(registrar.viewController()) {}

  std::shared_ptr<flutter::FlutterBinaryMessenger> messenger() const override { return messenger_; }
  std::shared_ptr<flutter::FlutterViewController> viewController() const override {
    return viewController_.lock();
  }
  // The real registrar receives the delegate in registerWithRegistrar, so this copy only logs
  // later attempts.
  void addApplicationDelegate(std::shared_ptr<flutter::FlutterAppLifecycleDelegate>) override {
    flutter::FlutterLog("FLTRivadoSignInPlugin adds its application delegate at registration");
  }
  void publish(fnd::Value) override {
    flutter::FlutterLog("FLTRivadoSignInPlugin publishes nothing after registration");
  }

 private:
  const std::shared_ptr<flutter::FlutterBinaryMessenger> messenger_;
  const std::weak_ptr<flutter::FlutterViewController> viewController_;
};

// Returns nullopt when the resource is missing, unreadable, or not a dictionary at its top level;
// the client id must then come from Dart.
std::optional<fnd::Dictionary> ReadOptionsFile() {
  auto path = fnd::Bundle::mainBundle().pathForResource(FLTRivadoSignInPlugin::kOptionsFileName,
                                                        FLTRivadoSignInPlugin::kOptionsFileType);
  if (!path) return std::nullopt;
  std::optional<fnd::Value> plist = fnd::PropertyList::ReadFile(*path);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  return *plist->dictionary();
}

}  // namespace

// The plugin is built on the retained copy, while the delegate and the API binding use the live
// registrar during this call.
void FLTRivadoSignInPlugin::registerWithRegistrar(flutter::FlutterPluginRegistrar& registrar) {
  registerWithRegistrar(registrar,
                        initWithRegistrar(std::make_shared<RetainedRegistrar>(registrar)));
}

void FLTRivadoSignInPlugin::registerWithRegistrar(
    flutter::FlutterPluginRegistrar& registrar,
    const std::shared_ptr<FLTRivadoSignInPlugin>& plugin) {
  registrar.addApplicationDelegate(plugin);
  // Binds the generated API handlers on the messenger so that Dart calls reach this plugin.
  FSIRivadoSignInApiSetup(registrar.messenger(), plugin);
}

std::shared_ptr<FLTRivadoSignInPlugin> FLTRivadoSignInPlugin::initWithRegistrar(
    std::shared_ptr<flutter::FlutterPluginRegistrar> registrar) {
  return initWithSignIn(RVISignIn::sharedInstance(), std::move(registrar));
}

std::shared_ptr<FLTRivadoSignInPlugin> FLTRivadoSignInPlugin::initWithSignIn(
    std::shared_ptr<RVISignIn> signIn, std::shared_ptr<flutter::FlutterPluginRegistrar> registrar) {
  return initWithSignIn(std::move(signIn), std::move(registrar), ReadOptionsFile());
}

std::shared_ptr<FLTRivadoSignInPlugin> FLTRivadoSignInPlugin::initWithSignIn(
    std::shared_ptr<RVISignIn> signIn, std::shared_ptr<flutter::FlutterPluginRegistrar> registrar,
    std::optional<fnd::Dictionary> rivadoServiceProperties) {
  // requestScopes calls shared_from_this, which needs the plugin to be owned by a shared_ptr, so
  // construction goes through make_shared.
  return std::make_shared<FLTRivadoSignInPlugin>(std::move(signIn), std::move(registrar),
                                                 std::move(rivadoServiceProperties));
}

FLTRivadoSignInPlugin::FLTRivadoSignInPlugin(
    std::shared_ptr<RVISignIn> signIn, std::shared_ptr<flutter::FlutterPluginRegistrar> registrar,
    std::optional<fnd::Dictionary> rivadoServiceProperties)
    : rivadoServiceProperties_(std::move(rivadoServiceProperties)),
      registrar_(std::move(registrar)),
      signIn_(std::move(signIn)) {
  // Token requests write to sockets whose peer may be gone; that must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

std::optional<RVIConfiguration> FLTRivadoSignInPlugin::configuration() const {
  // The value is copied out under mu_, so readers never see it half-assigned by a concurrent
  // setter.
  dispatch::MutexLock lock(mu_);
  return configuration_;
}

void FLTRivadoSignInPlugin::setConfiguration(std::optional<RVIConfiguration> configuration) {
  dispatch::MutexLock lock(mu_);
  configuration_ = std::move(configuration);
}

std::set<std::string> FLTRivadoSignInPlugin::requestedScopes() const {
  dispatch::MutexLock lock(mu_);
  return requestedScopes_;
}

void FLTRivadoSignInPlugin::setRequestedScopes(std::set<std::string> scopes) {
  dispatch::MutexLock lock(mu_);
  requestedScopes_ = std::move(scopes);
}

void FLTRivadoSignInPlugin::initializeSignInWithParameters(const FSIInitParams& params,
                                                           ErrorPtr* /*error: never set*/) {
  // This runs before the lock; it reads only the options dictionary, which is fixed after
  // construction.
  std::optional<RVIConfiguration> configuration = configurationWithClientIdentifier(
      params.clientId, params.serverClientId, params.hostedDomain);
  dispatch::MutexLock lock(mu_);
  // Scopes are replaced wholesale, and duplicates collapse in the set.
  requestedScopes_ = std::set<std::string>(params.scopes.begin(), params.scopes.end());
  // If no client id comes from the parameters or the options, the earlier configuration stays as
  // it was.
  if (configuration) configuration_ = std::move(configuration);
}

void FLTRivadoSignInPlugin::signInSilentlyWithCompletion(UserDataCompletion completion) {
  try {
    signIn_->restorePreviousSignInWithCompletion(
        [completion](const std::shared_ptr<RVIRivadoUser>& user,
                     const std::optional<fnd::Error>& error) {
          // A user that arrives together with an error still counts as a failure.
          if (user && !error) {
            didSignInForUser(*user, std::nullopt, completion);
          } else {
            // A missing error becomes the SDK's unknown code, which getFlutterError maps to
            // "sign_in_failed".
            completion(nullptr, getFlutterError(error.value_or(fnd::Error(
                                    kRVISignInErrorDomain, kRVISignInErrorCodeUnknown))));
          }
        });
  } catch (...) {
    completion(nullptr, ExceptionError("sign_in_failed"));
  }
}

void FLTRivadoSignInPlugin::signInWithCompletion(UserDataCompletion completion) {
  try {
    std::optional<RVIConfiguration> configuration = this->configuration();
    // The fallback runs only when nothing is configured yet and an options file exists, and its
    // result is stored so later calls reuse it.
    if (!configuration && rivadoServiceProperties_) {
      configuration = configurationWithClientIdentifier(std::nullopt, std::nullopt, std::nullopt);
      if (configuration) setConfiguration(configuration);
    }
    // Without a configuration the SDK is left with whatever it already had.
    if (configuration) signIn_->setConfiguration(configuration);
    std::set<std::string> scopes = requestedScopes();
    // The set is passed as a vector, sorted and free of duplicates; the window may be null when
    // there is no registrar or view.
    signIn_->signInWithPresentingWindow(
        presentingWindow(), std::nullopt, std::vector<std::string>(scopes.begin(), scopes.end()),
        [completion](const std::optional<RVISignInResult>& result,
                     const std::optional<fnd::Error>& error) {
          if (!error && result && result->user) {
            // Only interactive sign-in passes a server auth code; silent restore passes nullopt.
            didSignInForUser(*result->user, result->serverAuthCode, completion);
          } else {
            completion(nullptr, getFlutterError(error.value_or(fnd::Error(
                                    kRVISignInErrorDomain, kRVISignInErrorCodeUnknown))));
          }
        });
  } catch (...) {
    completion(nullptr, ExceptionError("rivado_sign_in"));
  }
}

void FLTRivadoSignInPlugin::didSignInForUser(const RVIRivadoUser& user,
                                             const std::optional<std::string>& serverAuthCode,
                                             const UserDataCompletion& completion) {
  std::shared_ptr<const RVIProfileData> profile = user.profile();
  std::optional<std::string> photoUrl;
  // A photo URL is produced only when the profile reports an image. The name and email are null
  // when there is no profile at all.
  if (profile && profile->hasImage()) photoUrl = profile->imageURLWithDimension(kPhotoDimension);
  std::optional<RVIToken> idToken = user.idToken();
  completion(FSIUserData::makeWithDisplayName(
                 profile ? std::optional<std::string>(profile->name()) : std::nullopt,
                 profile ? std::optional<std::string>(profile->email()) : std::nullopt,
                 user.userID(), std::move(photoUrl), serverAuthCode,
                 idToken ? std::optional<std::string>(idToken->tokenString()) : std::nullopt),
             nullptr);
}

void FLTRivadoSignInPlugin::getAccessTokenWithCompletion(TokenDataCompletion completion) {
  std::shared_ptr<RVIRivadoUser> user = signIn_->currentUser();
  // This is checked outside the try, so the missing-user answer never goes through ExceptionError.
  if (!user) {
    // Without a user there is nothing to refresh; Dart must still get an answer.
    completion(nullptr, MakeError("sign_in_required", std::string("No account to get tokens for."),
                                  fnd::Value()));
    return;
  }
  try {
    user->refreshTokensIfNeededWithCompletion([completion](
                                                  const std::shared_ptr<RVIRivadoUser>& refreshed,
                                                  const std::optional<fnd::Error>& error) {
      if (error || !refreshed) {
        completion(nullptr, getFlutterError(error.value_or(
                                fnd::Error(kRVISignInErrorDomain, kRVISignInErrorCodeUnknown))));
        return;
      }
      std::optional<RVIToken> idToken = refreshed->idToken();
      // The id token may be absent, but the access token string is always read from the refreshed
      // user.
      completion(FSITokenData::makeWithIdToken(
                     idToken ? std::optional<std::string>(idToken->tokenString()) : std::nullopt,
                     refreshed->accessToken().tokenString()),
                 nullptr);
    });
  } catch (...) {
    completion(nullptr, ExceptionError("sign_in_failed"));
  }
}

void FLTRivadoSignInPlugin::signOutWithError(ErrorPtr* /*error: never set*/) { signIn_->signOut(); }

void FLTRivadoSignInPlugin::disconnectWithCompletion(ErrorCompletion completion) {
  try {
    // Dart is told the account is gone whatever the server said.
    signIn_->disconnectWithCompletion(
        [completion](const std::optional<fnd::Error>& /*ignored*/) { completion(nullptr); });
  } catch (...) {
    completion(ExceptionError("sign_in_failed"));
  }
}

std::optional<bool> FLTRivadoSignInPlugin::isSignedInWithError(ErrorPtr* /*error: never set*/) {
  // The answer comes from the SDK's record of a previous sign-in, not from whether currentUser is
  // set.
  return signIn_->hasPreviousSignIn();
}

void FLTRivadoSignInPlugin::requestScopes(const std::vector<std::string>& scopes,
                                          BoolCompletion completion) {
  std::set<std::string> requested;
  {
    dispatch::MutexLock lock(mu_);
    // Unlike initializeSignInWithParameters, this merges into the stored set and requests the
    // merged set. For example, stored {a} plus a request for [b] asks the SDK for {a, b}.
    requestedScopes_.insert(scopes.begin(), scopes.end());
    requested = requestedScopes_;
  }
  try {
    std::shared_ptr<RVIRivadoUser> user = signIn_->currentUser();
    if (!user) {
      completion(std::nullopt, MakeError("sign_in_required",
                                         std::string("No account to grant scopes."), fnd::Value()));
      return;
    }
    // Capturing self keeps the plugin alive until the SDK calls back, and lets the callback read
    // the current scopes.
    auto self = shared_from_this();
    user->addScopes(
        std::vector<std::string>(requested.begin(), requested.end()), presentingWindow(),
        [self, completion](const std::optional<RVISignInResult>& result,
                           const std::optional<fnd::Error>& error) {
          // Only these two SDK-domain codes get special answers; every other error falls through
          // to the result checks below.
          if (error && error->domain() == kRVISignInErrorDomain) {
            if (error->code() == kRVISignInErrorCodeMismatchWithCurrentUser) {
              completion(std::nullopt,
                         MakeError("mismatch_user",
                                   std::string("There is an operation on a previous user. Try "
                                               "signing in again."),
                                   fnd::Value()));
              return;
            }
            if (error->code() == kRVISignInErrorCodeScopesAlreadyGranted) {
              completion(true, nullptr);
              return;
            }
          }
          if (result && result->user) {
            std::vector<std::string> granted = result->user->grantedScopes();
            // The scopes are re-read at callback time, so scopes added meanwhile by another
            // request must also be granted. For example, wanted {a, b} and granted [a] gives
            // false.
            std::set<std::string> wanted = self->requestedScopes();
            bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& s) {
              return std::find(granted.begin(), granted.end(), s) != granted.end();
            });
            completion(all, nullptr);
            return;
          }
          // With no user in the result, the answer is false with no error, even when the SDK
          // reported one.
          completion(false, nullptr);
        });
  } catch (...) {
    completion(std::nullopt, ExceptionError("request_scopes"));
  }
}

bool FLTRivadoSignInPlugin::handleOpenURLs(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    // Stops at the first URL the SDK accepts; an empty list returns false.
    if (signIn_->handleURL(url)) return true;
  }
  return false;
}

ErrorPtr FLTRivadoSignInPlugin::getFlutterError(const fnd::Error& error) {
  const char* code = "sign_in_failed";
  // The first two checks compare only the code, not the domain, so they win over the URL-domain
  // check for any error that carries those code values.
  if (error.code() == kRVISignInErrorCodeHasNoAuthInKeychain) {
    code = "sign_in_required";
  } else if (error.code() == kRVISignInErrorCodeCanceled) {
    code = "sign_in_canceled";
  } else if (error.domain() == kURLErrorDomain) {
    code = "network_error";
  }
  // The error domain becomes the message and the localized description becomes the details.
  return MakeError(code, error.domain(), fnd::Value(error.localizedDescription()));
}

std::optional<RVIConfiguration> FLTRivadoSignInPlugin::configurationWithClientIdentifier(
    const std::optional<std::string>& clientId, const std::optional<std::string>& serverClientId,
    const std::optional<std::string>& hostedDomain) const {
  // Dart's client id takes precedence over the options file; with neither, there is no
  // configuration. The server client id falls back the same way, independently of the client id.
  std::optional<std::string> client = clientId ? clientId : optionsString(kClientIdKey);
  if (!client) return std::nullopt;
  std::optional<std::string> server =
      serverClientId ? serverClientId : optionsString(kServerClientIdKey);
  // The hosted domain comes only from the caller, never from the options file.
  return RVIConfiguration(*client, server, hostedDomain, std::nullopt);
}

std::optional<std::string> FLTRivadoSignInPlugin::optionsString(const char* key) const {
  if (!rivadoServiceProperties_) return std::nullopt;
  const fnd::Value* value = rivadoServiceProperties_->find(fnd::Value(key));
  // A key whose value is not a string is treated as absent.
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

std::shared_ptr<appkit::Window> FLTRivadoSignInPlugin::presentingWindow() const {
  if (!registrar_) return nullptr;
  std::shared_ptr<flutter::FlutterViewController> view = registrar_->viewController();
  // Null when there is no registrar or the weakly held view controller is already gone.
  return view ? view->window() : nullptr;
}
