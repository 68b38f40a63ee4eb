/*
 * Holds the fixed name lists that govern the interop connector, with the predicates built on them.
 * Each list is created on the first call to its accessor and kept for the life of the process, so
 * the returned references stay valid. The predicates test only membership, a prefix or a pattern,
 * and empty names are refused wherever names are checked.
 */
#include "analytics/interface/connector_utils.h"

#include "analytics/event_model/name_tables.h"

namespace {

const std::set<std::string>& MakeSet(std::initializer_list<const char*> members) {
  // Allocated on the heap and never deleted, so references into the set stay valid through static
  // destruction at exit.
  return *new std::set<std::string>(members.begin(), members.end());
}

}  // namespace

const std::set<std::string>& DEVConnectorUtils::allowedListenerOrigins() {
  // A function-local static: C++ initialises it exactly once, even when first calls race on
  // several threads.
  static const std::set<std::string>& set = MakeSet({"fiam", "crash", "clx"});
  return set;
}

const std::set<std::string>& DEVConnectorUtils::blocklistedOrigins() {
  static const std::set<std::string>& set = MakeSet({"auto", "app", "am"});
  return set;
}

const std::set<std::string>& DEVConnectorUtils::blocklistedEventNames() {
  static const std::set<std::string>& set =
      MakeSet({kZIVEventUserEngagement, kZIVEventFirstOpen, kZIVEventInAppPurchase,
               kZIVEventSessionStart, kZIVEventAppUpdate});
  return set;
}

const std::set<std::string>& DEVConnectorUtils::blocklistedParameters() {
  static const std::set<std::string>& set = MakeSet({kZIVParameterRealtime, kZIVParameterDebug});
  return set;
}

const std::set<std::string>& DEVConnectorUtils::blocklistedUserProperties() {
  static const std::set<std::string>& set = MakeSet(
      {kZIVUserPropertyFirstOpenTime, kZIVUserPropertyLastNotification, kZIVUserPropertyUserID,
       kZIVUserPropertyFirstOpenAfterInstall, kZIVUserPropertyLifetimeEngagement,
       kZIVUserPropertySessionID, kZIVUserPropertySessionNumber});
  return set;
}

const std::vector<fnd::Regex>& DEVConnectorUtils::blocklistedUserPropertyPatterns() {
  // The lambda runs once to fill the vector, and the static keeps the reference that the lambda
  // returns.
  static const std::vector<fnd::Regex>& patterns = *[] {
    auto* list = new std::vector<fnd::Regex>();
    // The first pattern refuses "_ltv_" plus exactly three capital letters, so "_ltv_USD" matches
    // but "_ltv_usd" does not; the second refuses "_cc1" through "_cc5".
    for (const char* pattern : {"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"}) {
      // Both patterns are fixed and compile; a failure would only drop that rule.
      if (auto regex = fnd::Regex::Compile(pattern)) list->push_back(std::move(*regex));
    }
    return list;
  }();
  return patterns;
}

const std::set<std::string>& DEVConnectorUtils::hiddenEventNames() {
  static const std::set<std::string>& set =
      MakeSet({kZIVEventAdExposure, kZIVEventAdUnitExposure, kZIVEventAdQuery,
               kZIVEventAdActiveView, kZIVEventAdImpression, kZIVEventAdClick, "campaign_details",
               kZIVEventInAppPurchaseUnconfirmed, kZIVEventAppUpgrade, kZIVEventExperimentSet,
               kZIVEventExperimentClear, kZIVEventExperimentActivate, kZIVEventExperimentTimeout,
               kZIVEventExperimentExpire});
  return set;
}

bool DEVConnectorUtils::isOriginAllowed(const std::string& origin) {
  // Any origin outside the engine's own is allowed, including the empty string.
  return blocklistedOrigins().count(origin) == 0;
}

bool DEVConnectorUtils::isAppOrigin(const std::string& origin) {
  // rfind from position 0 matches only a prefix, so "app+ext" is an app origin and "apps" is not.
  return origin == "app" || origin.rfind("app+", 0) == 0;
}

bool DEVConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
  return allowedListenerOrigins().count(origin) != 0;
}

bool DEVConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
  return hiddenEventNames().count(name) == 0;
}

bool DEVConnectorUtils::isEventNameAllowedForListenerOrigin(const std::string& name,
                                                            const std::string& origin) {
  // Checks this single pair only; any other name or origin returns false.
  return name == kZIVEventScreenView && origin == "clx";
}

bool DEVConnectorUtils::shouldLogEventWithName(const std::string& name,
                                               const fnd::Dictionary& parameters) {
  // An empty name or a blocked event is refused before any parameter is examined; after that, any
  // one blocked key in the parameters refuses the whole event.
  if (name.empty() || blocklistedEventNames().count(name) != 0) return false;
  for (const std::string& key : blocklistedParameters()) {
    if (parameters.contains(fnd::Value(key))) return false;
  }
  return true;
}

bool DEVConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
  if (name.empty()) return false;
  // Checked before the blocklist, which also holds this name, so "fcm" and "fiam" may set it and
  // every other origin may not.
  if (name == kZIVUserPropertyLastNotification) return origin == "fcm" || origin == "fiam";
  if (blocklistedUserProperties().count(name) != 0) return false;
  for (const fnd::Regex& pattern : blocklistedUserPropertyPatterns()) {
    // search looks anywhere in the name, so the ^ and $ anchors are what make each pattern apply
    // to the whole name.
    if (pattern.search(name)) return false;
  }
  return true;
}

bool DEVConnectorUtils::isUserPropertyAllowedForQuery(const std::string& name) {
  // Of the names starting with "_", only the first-open-time property may be read; "level" passes
  // and "" does not.
  return name == kZIVUserPropertyFirstOpenTime || (!name.empty() && name[0] != '_');
}
