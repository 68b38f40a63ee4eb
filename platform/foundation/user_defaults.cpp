/*
 * Reads and writes preference values for one application domain, and resolves a read through
 * layers in a fixed order: the application's stored value first, then each added search suite in
 * insertion order, then the in-memory registered defaults. Every typed getter goes through
 * objectForKey and then checks or converts the kind it finds. Every setter writes only to the
 * application domain through the preferences layer. A mutex guards the suite list and the
 * registered defaults, and preference-store calls are made without holding it.
 */
#include "platform/foundation/user_defaults.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/preferences.h"
#include "platform/foundation/text.h"

namespace fnd {

namespace {

// Only the leading part of the text must be a number, so "12abc" gives 12 and " 3.5" gives 3.5.
// Empty text, text with no number at its start, and a NaN result give nullopt. Infinities are
// accepted.
std::optional<double> ParseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || std::isnan(d)) return std::nullopt;
  return d;
}

}  // namespace

// Function-local static initialisation runs once even under concurrent first calls, so every
// caller gets the same instance. Its suite name is empty, so it uses the current application's
// domain.
UserDefaults& UserDefaults::standardUserDefaults() {
  static UserDefaults* defaults = new UserDefaults();  // Never destroyed.
  return *defaults;
}

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {}

// An empty suite name selects the current application's domain; any other suite name is itself the
// domain that is read and written.
std::string UserDefaults::applicationID() const {
  return suiteName_.empty() ? PreferencesCurrentApplicationID() : suiteName_;
}

// The suite list is copied under mu_ and searched after the lock is released, so the preference
// calls here run without mu_ held. Registered defaults are consulted last, only when no stored
// domain has the key.
std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
  if (auto v = PreferencesCopyAppValue(key, applicationID())) return v;
  std::vector<std::string> suites;
  {
    std::lock_guard<std::mutex> lock(mu_);
    suites = searchSuites_;
  }
  for (const auto& suite : suites) {
    if (auto v = PreferencesCopyAppValue(key, suite)) return v;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (const Value* v = registered_.find(std::string(key))) return *v;
  return std::nullopt;
}

void UserDefaults::addSuiteNamed(const std::string& suiteName) {
  // The application's own domain is always searched first, so adding it is ignored. A name already
  // in the list is not appended again, so suites keep their first-insertion order.
  if (suiteName.empty() || suiteName == applicationID()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(searchSuites_.begin(), searchSuites_.end(), suiteName) == searchSuites_.end()) {
    searchSuites_.push_back(suiteName);
  }
}

void UserDefaults::removeSuiteNamed(const std::string& suiteName) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every occurrence of the name is erased; removing a name that is not in the list does nothing.
  searchSuites_.erase(std::remove(searchSuites_.begin(), searchSuites_.end(), suiteName),
                      searchSuites_.end());
}

// This getter and the other object getters do no conversion: a missing key or a value of another
// kind gives nullopt. For example, a stored number read as a string gives nullopt.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->isArray()) return *v->array();
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->isDictionary()) return *v->dictionary();
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->isData()) return *v->data();
  return std::nullopt;
}

// Numbers and bools go through Value::asInt, which truncates doubles and saturates them. Text is
// parsed with ParseNumber. Any other kind, and unparsable text, give 0; for example "abc" gives 0
// and "1e30" gives INT64_MAX.
int64_t UserDefaults::integerForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->isNumber() || v->isBool()) return v->asInt();
  if (v->isString()) {
    if (auto d = ParseNumber(v->asString())) {
      // Out-of-range texts saturate rather than overflow.
      if (*d >= 9.2233720368547758e18) return INT64_MAX;
      if (*d <= -9.2233720368547758e18) return INT64_MIN;
      // Texts in range are truncated toward zero, so "-7.9" gives -7 and "42.9" gives 42.
      return static_cast<int64_t>(*d);
    }
  }
  return 0;
}

// Text is parsed, so "2.5" gives 2.5, "inf" gives infinity, and "abc" or a missing key gives 0.
double UserDefaults::doubleForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->isNumber() || v->isBool()) return v->asDouble();
  if (v->isString()) return ParseNumber(v->asString()).value_or(0);
  return 0;
}

// "yes" and "true" are accepted in any case. Other text counts as true only if it parses to a
// non-zero number, so "2" is true while "no", "0.0" and "abc" are false.
bool UserDefaults::boolForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (v->isNumber() || v->isBool()) return v->asBool();
  if (v->isString()) {
    const std::string& s = v->asString();
    if (strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "true") == 0) return true;
    if (auto d = ParseNumber(s)) return *d != 0;
  }
  return false;
}

// Only the application domain is written. Because that domain is read first, a value set here
// shadows any suite or registered value for the same key on the next read.
bool UserDefaults::setObject(std::string_view key, const Value& value, Error* error) {
  return PreferencesSetAppValue(key, value, applicationID(), error);
}

// Numbers and data are always property-list values, so these cannot be refused.
void UserDefaults::setString(std::string_view key, std::string value) {
  // Only this setter checks the result. A refusal is written to stderr with control characters
  // escaped in both the key and the message, so they cannot break the log line.
  Error error;
  if (!setObject(key, Value(std::move(value)), &error)) {
    std::fprintf(stderr, "quellmark: user default %s not set: %s\n",
                 EscapeControlCharacters(key).c_str(),
                 EscapeControlCharacters(error.localizedDescription()).c_str());
  }
}
void UserDefaults::setInteger(std::string_view key, int64_t value) {
  (void)setObject(key, Value(value));
}
void UserDefaults::setDouble(std::string_view key, double value) {
  (void)setObject(key, Value(value));
}
void UserDefaults::setBool(std::string_view key, bool value) { (void)setObject(key, Value(value)); }
void UserDefaults::setData(std::string_view key, Data value) {
  (void)setObject(key, Value(std::move(value)));
}

// Writing nullopt deletes the key from the application domain, so a suite value or a registered
// default for that key becomes visible again on the next read.
void UserDefaults::removeObjectForKey(std::string_view key) {
  // Removing cannot fail for a valid app id; an invalid one has nothing to remove.
  (void)PreferencesSetAppValue(key, std::nullopt, applicationID());
}

// The merge starts from a copy of the registered defaults, and each later set overwrites earlier
// ones. For example, a key present in both suite 0 and suite 1 ends with suite 0's value, and the
// application domain overrides both.
Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary out;
  std::vector<std::string> suites;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = registered_;
    suites = searchSuites_;
  }
  // Later layers win, so apply them from the lowest priority up.
  for (auto it = suites.rbegin(); it != suites.rend(); ++it) {
    for (const auto& [k, v] : PreferencesCopyDomain(*it)) out.set(k, v);
  }
  for (const auto& [k, v] : PreferencesCopyDomain(applicationID())) out.set(k, v);
  return out;
}

// Entries with non-string keys are skipped, and a key registered again replaces its earlier value.
// Registered defaults are kept in memory only and are not written to any domain.
void UserDefaults::registerDefaults(const Dictionary& defaults) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [k, v] : defaults) {
    if (k.isString()) registered_.set(k, v);
  }
}

// Only the application domain is synchronized; added suites are not passed to the preferences
// layer.
bool UserDefaults::synchronize(Error* error) {
  return PreferencesAppSynchronize(applicationID(), error);
}

}  // namespace fnd
