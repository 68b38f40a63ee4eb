/*
 * Implements sign-in against scripted in-process state: queued test accounts, a stored previous
 * sign-in, and per-operation queues of errors and exceptions to inject. One mutex, mu_, guards all
 * of that state, along with the configuration, current user, revoked tokens and token counter.
 * Each operation with a completion first lets raiseInjected throw a scripted exception. It then
 * takes any scripted error and updates state under the lock, and finally hands the completion to
 * post, so the completion runs later on the callback queue. Users are built by makeUserLocked,
 * whose tokens come from a single counter.
 */
#include "platform/vendor/signin/sign_in.h"

#include <algorithm>
#include <utility>

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Adds each item not already present, keeping the existing order. Repeats inside items are added
// once, because each push is seen by the next Contains.
void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (!Contains(list, item)) list.push_back(item);
  }
}

// Every sign-in error shares kRVISignInErrorDomain; only the code and the text differ.
fnd::Error SignInError(int64_t code, std::string description) {
  return fnd::Error::withDescription(kRVISignInErrorDomain, code, std::move(description));
}

// The domain part of an e-mail address, lower-cased.
std::string EmailDomain(const std::string& email) {
  size_t at = email.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : email.substr(at + 1);
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return domain;
}

}  // namespace

// Built once, on the first call. These three are granted to every user and are skipped when they
// are asked for as additional scopes.
const std::vector<std::string>& RVISignIn::basicScopes() {
  static const std::vector<std::string> scopes = {"openid", "profile", "email"};
  return scopes;
}

std::shared_ptr<RVISignIn> RVISignIn::sharedInstance() {
  // The shared_ptr is allocated with new and never deleted, so the instance is never destroyed and
  // stays usable during static destruction.
  static const std::shared_ptr<RVISignIn>& instance = *new std::shared_ptr<RVISignIn>(create());
  return instance;
}

std::shared_ptr<RVISignIn> RVISignIn::create(std::shared_ptr<dispatch::Queue> callbackQueue,
                                             std::shared_ptr<dispatch::Clock> clock) {
  // Instances must be owned by a shared_ptr, because addScopes calls shared_from_this and
  // makeUserLocked calls weak_from_this.
  return std::make_shared<RVISignIn>(std::move(callbackQueue), std::move(clock));
}

// A null queue falls back to the main queue. A null clock is kept as it is and resolved on every
// call to now().
RVISignIn::RVISignIn(std::shared_ptr<dispatch::Queue> callbackQueue,
                     std::shared_ptr<dispatch::Clock> clock)
    : callbackQueue_(callbackQueue ? std::move(callbackQueue) : dispatch::Queue::main()),
      clock_(std::move(clock)) {}

std::optional<RVIConfiguration> RVISignIn::configuration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configuration_;
}

void RVISignIn::setConfiguration(std::optional<RVIConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(mu_);
  configuration_ = std::move(configuration);
}

std::shared_ptr<RVIRivadoUser> RVISignIn::currentUser() const {
  std::lock_guard<std::mutex> lock(mu_);
  return currentUser_;
}

bool RVISignIn::hasPreviousSignIn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return previousSignIn_.has_value();
}

// raiseInjected must run before mu_ is taken, because it locks mu_ itself. A scripted exception
// therefore leaves all state untouched.
void RVISignIn::restorePreviousSignInWithCompletion(UserCompletion completion) {
  raiseInjected(Operation::kRestore);
  std::shared_ptr<RVIRivadoUser> user;
  std::optional<fnd::Error> error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A scripted error takes precedence over the missing-sign-in check and leaves currentUser_
    // unchanged.
    error = takeFaultLocked(Operation::kRestore);
    if (!error && !previousSignIn_) {
      error = SignInError(kRVISignInErrorCodeHasNoAuthInKeychain,
                          "The user has never signed in before, or they have since signed out.");
    }
    if (!error) {
      // Each restore builds a new user object with fresh tokens from the stored account and
      // replaces any current user.
      user = makeUserLocked(*previousSignIn_);
      currentUser_ = user;
    }
  }
  // The completion is posted rather than called, so it never runs on the calling thread or while
  // mu_ is held.
  post([completion = std::move(completion), user, error] {
    if (completion) completion(user, error);
  });
}

void RVISignIn::signInWithPresentingWindow(const std::shared_ptr<appkit::Window>& presentingWindow,
                                           const std::optional<std::string>& hint,
                                           const std::vector<std::string>& additionalScopes,
                                           SignInCompletion completion) {
  // Read through the locking accessor. Both argument checks throw synchronously, before any
  // scripted exception or change of state.
  std::optional<RVIConfiguration> configuration = this->configuration();
  if (!configuration) {
    throw RVIException(kRVIInvalidArgumentException,
                       "No active configuration. Make sure a client ID is set.");
  }
  if (!presentingWindow) {
    throw RVIException(kRVIInvalidArgumentException, "presentingWindow must be set.");
  }
  raiseInjected(Operation::kSignIn);

  std::optional<RVISignInResult> result;
  std::optional<fnd::Error> error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded even when the sign-in then fails, so lastSignInRequest shows what was asked for.
    lastRequest_ = SignInRequest{*configuration, hint, additionalScopes};
    error = takeFaultLocked(Operation::kSignIn);
    if (!error && accounts_.empty()) {
      error = SignInError(kRVISignInErrorCodeCanceled, "The user canceled the sign-in flow.");
    }
    if (!error) {
      // Accounts are used first-in, first-out. The account is removed even when the hosted-domain
      // check then refuses it.
      RVITestAccount account = accounts_.front();
      accounts_.erase(accounts_.begin());
      const std::optional<std::string>& domain = configuration->hostedDomain();
      if (domain && EmailDomain(account.email) != EmailDomain("@" + *domain)) {
        error = SignInError(kRVISignInErrorCodeUnknown,
                            "The account does not belong to the hosted domain " + *domain + ".");
      } else {
        // Basic scopes and scopes the account already holds are skipped. The rest are granted
        // unless a consent callback is set and refuses them; a refusal does not fail the sign-in.
        for (const std::string& scope : additionalScopes) {
          if (Contains(basicScopes(), scope) || Contains(account.grantedScopes, scope)) continue;
          if (!consent_ || consent_(scope)) account.grantedScopes.push_back(scope);
        }
        // makeUserLocked mints two tokens here, so the server auth code takes the next counter
        // value. On a fresh instance the values are 1, 2 and 3.
        result = RVISignInResult{makeUserLocked(account), std::nullopt};
        if (configuration->serverClientID()) {
          result->serverAuthCode = newTokenLocked("rvi-sac", account.userID).tokenString();
        }
        currentUser_ = result->user;
        // The stored account includes the scopes just granted, so a later restore brings them
        // back.
        previousSignIn_ = account;
      }
    }
  }
  post([completion = std::move(completion), result, error] {
    if (completion) completion(result, error);
  });
}

// Runs synchronously and has no completion. Unlike disconnect, it takes no scripted error and
// records no revoked token.
void RVISignIn::signOut() {
  std::lock_guard<std::mutex> lock(mu_);
  currentUser_.reset();
  previousSignIn_.reset();
}

void RVISignIn::disconnectWithCompletion(ErrorCompletion completion) {
  raiseInjected(Operation::kDisconnect);
  std::optional<fnd::Error> error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    error = takeFaultLocked(Operation::kDisconnect);
    if (!error) {
      // Only the current user's access token is recorded. With no current user, the stored sign-in
      // is still cleared.
      if (currentUser_) revoked_.push_back(currentUser_->accessToken().tokenString());
      currentUser_.reset();
      previousSignIn_.reset();
    }
  }
  post([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

bool RVISignIn::handleURL(const std::string& url) {
  std::optional<RVIConfiguration> configuration = this->configuration();
  // An unconfigured instance, or one with an empty client ID, handles no URL.
  if (!configuration || configuration->clientID().empty()) return false;
  // "123-abc.apps.quellmark.example" redirects to "example.quellmark.apps.123-abc:/...".
  std::vector<std::string> parts;
  const std::string& id = configuration->clientID();
  // Splits on every dot and keeps empty pieces, so "a..b" gives "a", "" and "b".
  for (size_t start = 0;;) {
    size_t dot = id.find('.', start);
    parts.push_back(id.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string scheme;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!scheme.empty()) scheme += '.';
    scheme += *it;
  }
  // The URL's scheme is everything before its first colon. A URL with no colon is refused.
  size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string urlScheme = url.substr(0, colon);
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // Both sides are lower-cased, so a scheme written in upper case still matches.
  return lower(urlScheme) == lower(scheme);
}

void RVISignIn::refreshTokens(const std::shared_ptr<RVIRivadoUser>& user,
                              UserCompletion completion) {
  raiseInjected(Operation::kRefreshTokens);
  std::optional<fnd::Error> error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    error = takeFaultLocked(Operation::kRefreshTokens);
    // Tokens are replaced only when the access token expires within kTokenRefreshMargin of now().
    // The user object is changed in place while mu_ is held.
    if (!error && user->accessToken().expirationDate() - now() < kTokenRefreshMargin) {
      const std::string id = user->userID().value_or("");
      std::optional<RVIToken> idToken;
      // A new ID token is minted only if the user already had one. The access token is always
      // replaced.
      if (user->idToken()) idToken = newTokenLocked("rvi-id", id);
      user->setTokens(std::move(idToken), newTokenLocked("rvi-at", id));
    }
  }
  post([completion = std::move(completion), user, error] {
    // On error the completion receives a null user, not the unrefreshed one.
    if (completion) completion(error ? nullptr : user, error);
  });
}

void RVISignIn::addScopes(const std::shared_ptr<RVIRivadoUser>& user,
                          const std::vector<std::string>& scopes,
                          const std::shared_ptr<appkit::Window>& presentingWindow,
                          RVIRivadoUser::ResultCompletion completion) {
  if (!presentingWindow) {
    throw RVIException(kRVIInvalidArgumentException, "presentingWindow must be set.");
  }
  // The argument check and any scripted exception happen synchronously. A scripted error is taken
  // now but reported from the posted block.
  raiseInjected(Operation::kAddScopes);
  std::optional<fnd::Error> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = takeFaultLocked(Operation::kAddScopes);
  }
  // The consent flow ends later; whoever is current by then decides.
  post([self = shared_from_this(), user, scopes, fault, completion = std::move(completion)] {
    std::optional<RVISignInResult> result;
    std::optional<fnd::Error> error = fault;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Scopes already granted, and repeats within the request, are removed first, so {"drive",
      // "drive"} asks for "drive" once.
      std::vector<std::string> granted = user->grantedScopes();
      std::vector<std::string> fresh;
      for (const std::string& scope : scopes) {
        if (!Contains(granted, scope) && !Contains(fresh, scope)) fresh.push_back(scope);
      }
      // The users are compared by pointer. A user signed in again or restored is a different
      // object, so it fails this check.
      if (!error && self->currentUser_ != user) {
        error = SignInError(kRVISignInErrorCodeMismatchWithCurrentUser,
                            "The current user does not match the user who asked for scopes.");
      }
      // Checked after the user match, so a stale user gets the mismatch error even when nothing
      // new was asked for.
      if (!error && fresh.empty()) {
        error = SignInError(kRVISignInErrorCodeScopesAlreadyGranted,
                            "The requested scopes have already been granted to the current user.");
      }
      if (!error) {
        std::vector<std::string> accepted;
        for (const std::string& scope : fresh) {
          // Scopes the consent callback refuses are dropped. If it refuses all of them, the call
          // still succeeds and adds nothing.
          if (!self->consent_ || self->consent_(scope)) accepted.push_back(scope);
        }
        user->addGrantedScopes(accepted);
        // Keeps the stored sign-in in step, so a restore after this returns the added scopes too.
        if (self->previousSignIn_) AppendMissing(self->previousSignIn_->grantedScopes, accepted);
        result = RVISignInResult{user, std::nullopt};
      }
    }
    if (completion) completion(result, error);
  });
}

void RVISignIn::queueAccountForTesting(RVITestAccount account) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_.push_back(std::move(account));
}

void RVISignIn::setPreviousSignInForTesting(std::optional<RVITestAccount> account) {
  std::lock_guard<std::mutex> lock(mu_);
  previousSignIn_ = std::move(account);
}

void RVISignIn::failNext(Operation operation, fnd::Error error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Errors queue per operation and are used one per call, oldest first.
  faults_[operation].push_back(std::move(error));
}

void RVISignIn::raiseNext(Operation operation, RVIException exception) {
  std::lock_guard<std::mutex> lock(mu_);
  exceptions_[operation].push_back(std::move(exception));
}

void RVISignIn::setScopeConsentForTesting(std::function<bool(const std::string&)> accepts) {
  std::lock_guard<std::mutex> lock(mu_);
  consent_ = std::move(accepts);
}

std::optional<RVISignIn::SignInRequest> RVISignIn::lastSignInRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRequest_;
}

std::vector<std::string> RVISignIn::revokedTokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return revoked_;
}

// The exception is copied out and thrown only after the lock is released. Callers must not hold
// mu_.
void RVISignIn::raiseInjected(Operation operation) {
  std::optional<RVIException> exception;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = exceptions_.find(operation);
    if (it == exceptions_.end() || it->second.empty()) return;
    exception = it->second.front();
    it->second.erase(it->second.begin());
  }
  throw *exception;
}

// The caller holds mu_. Returns the oldest queued error for the operation and removes it.
std::optional<fnd::Error> RVISignIn::takeFaultLocked(Operation operation) {
  auto it = faults_.find(operation);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  fnd::Error error = it->second.front();
  it->second.erase(it->second.begin());
  return error;
}

std::shared_ptr<RVIRivadoUser> RVISignIn::makeUserLocked(const RVITestAccount& account) {
  // Basic scopes come first, then the account's own scopes without repeats. For example, granted
  // {"calendar", "email"} gives openid, profile, email, calendar.
  std::vector<std::string> scopes = basicScopes();
  AppendMissing(scopes, account.grantedScopes);
  auto profile = std::make_shared<RVIProfileData>(account.email, account.name, account.imageURL);
  // The user keeps only a weak reference back to this instance, so users do not keep it alive.
  return std::make_shared<RVIRivadoUser>(
      weak_from_this(), account.userID, std::move(profile), std::move(scopes),
      newTokenLocked("rvi-id", account.userID), newTokenLocked("rvi-at", account.userID));
}

RVIToken RVISignIn::newTokenLocked(const char* kind, const std::string& userID) {
  // The caller holds mu_. One counter serves every kind and user, so token strings never repeat
  // within an instance; a third token minted as a server auth code for "u-ada" reads
  // "rvi-sac.u-ada.3".
  ++tokenCounter_;
  return RVIToken(std::string(kind) + "." + userID + "." + std::to_string(tokenCounter_),
                  now() + kTokenLifetime);
}

double RVISignIn::now() const { return (clock_ ? clock_ : dispatch::Clock::current())->wallTime(); }

void RVISignIn::post(std::function<void()> block) { callbackQueue_->async(std::move(block)); }
