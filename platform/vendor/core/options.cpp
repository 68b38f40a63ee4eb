/*
 * Builds DEVOptions from a property-list dictionary, from a property-list file, or from the
 * options resource in the main bundle; each path ends in optionsWithDictionary. Only the app id is
 * required, and other fields are copied when they hold strings and left empty otherwise. The whole
 * dictionary is kept so the two analytics flags can be read later, with the main bundle's
 * Info.plist taking precedence on every call.
 */
#include "platform/vendor/core/options.h"

#include <cstdio>

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/text.h"

namespace {

constexpr const char* kErrorDomain = "com.zudiroru.core";
constexpr int64_t kMissingAppIDError = 1;
constexpr int64_t kNotADictionaryError = 2;

// Returns nullopt for an absent key or a value of any other kind, so a number stored under a
// string key is ignored.
std::optional<std::string> StringFor(const fnd::Dictionary& d, const char* key) {
  const fnd::Value* v = d.find(fnd::Value(key));
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

// Accepts booleans and numbers and converts them with asBool. Any other kind, or a null pointer,
// gives nullopt so the caller falls through to the next source.
std::optional<bool> FlagFor(const fnd::Value* v) {
  if (v && (v->isBool() || v->isNumber())) return v->asBool();
  return std::nullopt;
}

}  // namespace

DEVOptions::DEVOptions(std::optional<std::string> rivadoAppID,
                       std::optional<std::string> RCMSenderID)
    : rivadoAppID_(std::move(rivadoAppID)), RCMSenderID_(std::move(RCMSenderID)) {}

std::shared_ptr<DEVOptions> DEVOptions::optionsWithDictionary(const fnd::Dictionary& dictionary,
                                                              fnd::Error* error) {
  auto appID = StringFor(dictionary, kDEVRivadoAppIDKey);
  // An empty id is refused like a missing one, and no options are returned.
  if (!appID || appID->empty()) {
    fnd::SetError(error, fnd::Error::withDescription(
                             kErrorDomain, kMissingAppIDError,
                             std::string("The options have no ") + kDEVRivadoAppIDKey + "."));
    return nullptr;
  }
  auto options = std::make_shared<DEVOptions>(appID, StringFor(dictionary, kDEVRCMSenderIDKey));
  options->APIKey_ = StringFor(dictionary, kDEVAPIKeyKey);
  options->projectID_ = StringFor(dictionary, kDEVProjectIDKey);
  options->bundleID_ = StringFor(dictionary, kDEVBundleIDKey);
  options->clientID_ = StringFor(dictionary, kDEVClientIDKey);
  options->databaseURL_ = StringFor(dictionary, kDEVDatabaseURLKey);
  options->storageBucket_ = StringFor(dictionary, kDEVStorageBucketKey);
  options->appGroupID_ = StringFor(dictionary, kDEVAppGroupIDKey);
  options->trackingID_ = StringFor(dictionary, kDEVTrackingIDKey);
  // Kept for the analytics flags, which are not copied into fields.
  options->dictionary_ = dictionary;
  return options;
}

std::shared_ptr<DEVOptions> DEVOptions::optionsWithContentsOfFile(const std::string& path,
                                                                  fnd::Error* error) {
  auto plist = fnd::PropertyList::ReadFile(path, error);
  // Returns null right away when ReadFile yields nothing; any error comes from ReadFile through
  // the same error slot.
  if (!plist) return nullptr;
  if (!plist->isDictionary()) {
    fnd::SetError(
        error, fnd::Error::withDescription(kErrorDomain, kNotADictionaryError,
                                           "The options file " + path + " is not a dictionary."));
    return nullptr;
  }
  return optionsWithDictionary(*plist->dictionary(), error);
}

std::shared_ptr<DEVOptions> DEVOptions::defaultOptions() {
  auto path = fnd::Bundle::mainBundle().pathForResource(kDEVOptionsFileName, kDEVOptionsFileType);
  // A missing resource is not an error: null is returned without a message.
  if (!path) return nullptr;
  fnd::Error error;
  auto options = optionsWithContentsOfFile(*path, &error);
  // An unusable file is logged with control characters escaped and then treated the same as a
  // missing one.
  if (!options) {
    std::fprintf(stderr, "[DAVOdu] Ignoring the options file %s: %s\n",
                 fnd::EscapeControlCharacters(*path).c_str(),
                 fnd::EscapeControlCharacters(error.localizedDescription()).c_str());
  }
  return options;
}

// Checks Info.plist, then the options dictionary, and otherwise defaults to enabled. For example,
// options saying false with Info.plist saying true give true.
bool DEVOptions::isAnalyticsCollectionEnabled() const {
  auto info =
      fnd::Bundle::mainBundle().objectForInfoDictionaryKey(kDEVInfoAnalyticsCollectionEnabledKey);
  if (auto flag = FlagFor(info ? &*info : nullptr)) return *flag;
  if (auto flag = FlagFor(dictionary_.find(fnd::Value(kDEVIsAnalyticsEnabledKey)))) return *flag;
  return true;
}

// Uses the same order as isAnalyticsCollectionEnabled, but with nothing set the result is false.
bool DEVOptions::isAnalyticsCollectionDeactivated() const {
  auto info = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(
      kDEVInfoAnalyticsCollectionDeactivatedKey);
  if (auto flag = FlagFor(info ? &*info : nullptr)) return *flag;
  if (auto flag = FlagFor(dictionary_.find(fnd::Value(kDEVIsAnalyticsCollectionDeactivatedKey)))) {
    return *flag;
  }
  return false;
}
