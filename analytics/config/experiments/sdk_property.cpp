/*
 * Keeps an SDK's self-description behind one mutex and builds the ClientProperty message from it
 * on demand. Each getter and setter takes the lock briefly and copies its field. proto() reads the
 * fields one at a time through those getters, so each field is as of its own read, not one joint
 * snapshot. The identity's diversion key comes from a process-wide provider slot that any thread
 * may replace.
 */
#include "analytics/config/experiments/sdk_property.h"

#include "analytics/config/experiments/experiments_monitor.h"
#include "platform/dispatch/annotated_mutex.h"

namespace {

dispatch::Guarded<std::function<std::string()>>& Provider() {
  // Never freed, so the slot stays usable during static destruction. The Guarded wrapper
  // serializes set() and get() across threads.
  static auto* slot = new dispatch::Guarded<std::function<std::string()>>;
  return *slot;
}

// The identity's diversion key, or nullopt when no identity is present.
std::optional<std::string> IdentityDiversionKey() {
  // The local copy keeps the provider alive for the call even if another thread replaces or clears
  // the slot meanwhile.
  const std::function<std::string()> provider = Provider().get();
  if (!provider) return std::nullopt;
  return provider();
}

fnd::Value MessageValue(const std::shared_ptr<NANOMessageBase>& message) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
}

}  // namespace

void APMESetIdentityDiversionKeyProvider(std::function<std::string()> provider) {
  Provider().set(std::move(provider));
}

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(const fnd::Value& name) {
  if (!name.isString()) {
    APMELog(ZIVLogLevel::kMonitoredError, 860000, "Cannot init SDK property with invalid name",
            {name});
    return nullptr;
  }
  return std::shared_ptr<APMESDKProperty>(new APMESDKProperty(name.asString()));
}

int64_t APMESDKProperty::version() const {
  dispatch::MutexLock lock(mu_);
  return version_;
}

void APMESDKProperty::setVersion(int64_t version) {
  dispatch::MutexLock lock(mu_);
  version_ = version;
}

std::string APMESDKProperty::appID() const {
  dispatch::MutexLock lock(mu_);
  return appID_;
}

void APMESDKProperty::setAppID(std::string appID) {
  dispatch::MutexLock lock(mu_);
  appID_ = std::move(appID);
}

std::string APMESDKProperty::diversionKey() const {
  dispatch::MutexLock lock(mu_);
  return diversionKey_;
}

void APMESDKProperty::setDiversionKey(std::string diversionKey) {
  dispatch::MutexLock lock(mu_);
  diversionKey_ = std::move(diversionKey);
}

APMECustomProperties APMESDKProperty::customProperties() const {
  dispatch::MutexLock lock(mu_);
  return customProperties_;
}

void APMESDKProperty::setCustomProperties(APMECustomProperties customProperties) {
  dispatch::MutexLock lock(mu_);
  customProperties_ = std::move(customProperties);
}

std::shared_ptr<APMESDKPropertyDelegate> APMESDKProperty::delegate() const {
  dispatch::MutexLock lock(mu_);
  return delegate_.lock();
}

void APMESDKProperty::setDelegate(const std::shared_ptr<APMESDKPropertyDelegate>& delegate) {
  dispatch::MutexLock lock(mu_);
  delegate_ = delegate;
}

std::shared_ptr<APMPBClientProperty> APMESDKProperty::proto() const {
  std::string key = diversionKey();
  // The SDK's own key wins. Only an empty one falls back to the identity's key, and a missing
  // provider counts as empty.
  if (key.empty()) key = IdentityDiversionKey().value_or(std::string());
  if (key.empty()) {
    APMELog(ZIVLogLevel::kMonitoredError, 860001, "Diversion key is empty");
    return nullptr;
  }
  auto proto = APMPBClientProperty::initWithBuffer(nullptr);
  if (!proto) return nullptr;
  // The diversion ID is the key and the SDK name joined by "-". For example, key "abc" and name
  // "zuz" give "abc-zuz".
  NANOSetString(proto.get(), APMPBClientProperty::kDiversionId, fnd::Value(key + "-" + name_));
  NANOSetString(proto.get(), APMPBClientProperty::kSdkName, fnd::Value(name_));
  NANOSetString(proto.get(), APMPBClientProperty::kAppId, fnd::Value(appID()));
  NANOSetInt64(proto.get(), APMPBClientProperty::kSdkVersion, version());

  APMECustomProperties properties = customProperties();
  if (auto delegate = this->delegate()) {
    if (std::optional<APMECustomProperties> dynamic =
            delegate->dynamicCustomPropertiesForSDKProperty(*this)) {
      // Dynamic properties overwrite static ones that share a key. The delegate runs without mu_
      // held, because delegate() unlocks before returning.
      for (auto& [key, value] : *dynamic) properties[key] = value;
    }
  }
  if (!properties.empty()) {
    fnd::Array items;
    for (const auto& [key, value] : properties) {
      auto item = APMPBCustomProperty::initWithBuffer(nullptr);
      // An item whose message cannot be made is skipped, so the list may be shorter than the
      // merged map.
      if (!item) continue;
      NANOSetString(item.get(), APMPBCustomProperty::kKey, fnd::Value(key));
      NANOSetString(item.get(), APMPBCustomProperty::kValue, fnd::Value(value));
      items.push_back(MessageValue(item));
    }
    // The field is set only when at least one property exists; an empty map leaves it unset.
    NANOSetArray(proto.get(), APMPBClientProperty::kCustomProperties, &items);
  }
  return proto;
}
