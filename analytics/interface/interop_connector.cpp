/*
 * Passes another library's requests on to the analytics interface and to a conditional user
 * property control. Events and user properties are first filtered by DEVConnectorUtils;
 * conditional user properties arrive as dictionaries, are turned into records through a table of
 * per-field setters, and go to the control picked by control(): the environment's, else the one
 * installed for the process, else one over the shared controller. Listeners are kept per origin
 * and share a single log event listener on the interface, added with the first registration and
 * removed with the last or in the destructor. Logged events are copied, simplified on queue_ and
 * delivered on listenerQueue_; mu_ guards listeners_ and logEventListener_.
 */
#include "analytics/interface/interop_connector.h"

#include <utility>

#include "analytics/audiences/conditional_user_property_controller.h"
#include "analytics/engine/core/measurement.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/value.h"
#include "analytics/interface/azodavevu.h"
#include "analytics/interface/connector_utils.h"
#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/semaphore.h"
#include "platform/vendor/core/davodu.h"
#include "platform/vendor/core/options.h"

namespace {

// Label of queue_, which receives the interface's answers and simplifies listener parameters.
constexpr const char* kConnectorQueueLabel = "com.rivado.analytics.connector";
// How long maxUserProperties() waits for the engine's answer, in seconds.
constexpr double kMaxUserPropertiesTimeout = 10;

// The process-wide slot for the installed control is allocated once and never freed, so it stays
// usable while static objects are destroyed at exit.
dispatch::Guarded<std::shared_ptr<DEVConditionalUserPropertyControl>>& InstalledControl() {
  static auto* slot = new dispatch::Guarded<std::shared_ptr<DEVConditionalUserPropertyControl>>;
  return *slot;
}

// Booleans count as numbers here, so numeric fields and "active" accept true and false as well as
// numbers.
bool IsNumber(const fnd::Value& value) { return value.isNumber() || value.isBool(); }

// Setting one field of a conditional user property from a dictionary value: false when the value
// is of a kind the field cannot take.
using PropertySetter = bool (*)(const DEVAzodavevuConnector& connector,
                                ZIVConditionalUserProperty& record, const fnd::Value& value);

// Each member pointer instantiates its own setter, so every entry in kPropertyFields is a plain
// function pointer of the one PropertySetter type.
template <std::string ZIVConditionalUserProperty::*kField>
bool SetPropertyString(const DEVAzodavevuConnector&, ZIVConditionalUserProperty& r,
                       const fnd::Value& v) {
  if (!v.isString()) return false;
  r.*kField = v.asString();
  return true;
}

template <double ZIVConditionalUserProperty::*kField>
bool SetPropertyNumber(const DEVAzodavevuConnector&, ZIVConditionalUserProperty& r,
                       const fnd::Value& v) {
  if (!IsNumber(v)) return false;
  r.*kField = v.asDouble();
  return true;
}

bool SetPropertyActive(const DEVAzodavevuConnector&, ZIVConditionalUserProperty& r,
                       const fnd::Value& v) {
  if (!IsNumber(v)) return false;
  r.active = v.asBool();
  return true;
}

// A string, or a typed value as it is.
bool SetPropertyValue(const DEVAzodavevuConnector&, ZIVConditionalUserProperty& r,
                      const fnd::Value& v) {
  if (v.isString()) {
    // Any other kind of value, a number for example, is refused.
    r.value = ZIVValue::initWithString(v.asString());
  } else if (auto typed = v.recordAs<ZIVValue>()) {
    r.value = typed;
  } else {
    return false;
  }
  return true;
}

// An event dictionary, refused when the event cannot be made from it.
template <std::shared_ptr<ZIVEvent> ZIVConditionalUserProperty::*kField>
bool SetPropertyEvent(const DEVAzodavevuConnector& connector, ZIVConditionalUserProperty& r,
                      const fnd::Value& v) {
  if (!v.isDictionary()) return false;
  // The field is set even when the event cannot be made, so it is left null and the caller logs
  // the key as invalid.
  r.*kField = connector.eventFromDictionary(*v.dictionary());
  return r.*kField != nullptr;
}

struct PropertyField {
  const char* key;
  PropertySetter set;
};

using Property = ZIVConditionalUserProperty;
// Keys not in this table are logged and skipped; matching is by exact string comparison.
constexpr PropertyField kPropertyFields[] = {
    {"name", SetPropertyString<&Property::name>},
    {"origin", SetPropertyString<&Property::origin>},
    {"value", SetPropertyValue},
    {"triggerEventName", SetPropertyString<&Property::triggerEventName>},
    {"triggerTimeout", SetPropertyNumber<&Property::triggerTimeout>},
    {"timeToLive", SetPropertyNumber<&Property::timeToLive>},
    {"creationTimestamp", SetPropertyNumber<&Property::creationTimestamp>},
    {"triggeredTimestamp", SetPropertyNumber<&Property::triggeredTimestamp>},
    {"active", SetPropertyActive},
    {"triggeredEvent", SetPropertyEvent<&Property::triggeredEvent>},
    {"timedOutEvent", SetPropertyEvent<&Property::timedOutEvent>},
    {"expiredEvent", SetPropertyEvent<&Property::expiredEvent>},
};

// The process's conditional user property controller.
class SharedControllerControl : public DEVConditionalUserPropertyControl {
 public:
  void setConditionalUserProperty(const std::shared_ptr<ZIVConditionalUserProperty>& p,
                                  const std::string& name) override {
    // The shared controller is looked up on every call rather than held.
    ZIVConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(p, name);
  }
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<ZIVEvent>& clearEvent,
                                                  const std::string& name) override {
    ZIVConditionalUserPropertyController::sharedInstance()
        ->clearConditionalUserPropertyWithClearEvent(clearEvent, fnd::Value(name));
  }
  std::optional<std::vector<std::shared_ptr<ZIVConditionalUserProperty>>>
  conditionalUserPropertiesWithNamePrefix(const fnd::Value& namePrefix,
                                          const fnd::Value& origin) override {
    return ZIVConditionalUserPropertyController::sharedInstance()
        ->conditionalUserPropertiesWithNamePrefix(namePrefix, origin);
  }
};

}  // namespace

// control() reads this slot on every call, so a newly installed control is used by every connector
// whose environment gave none, including connectors that already exist.
void DEVAzodavevuConnectorSetConditionalUserPropertyControl(
    std::shared_ptr<DEVConditionalUserPropertyControl> control) {
  InstalledControl().set(std::move(control));
}

void DEVAzodavevuConnector::load() {
  // The facade's load time is the time the library is loaded into the process.
  ZIVAnalytics::sharedInstance();
  // Registration happens at most once per process: an already registered library name ends the
  // call.
  for (const auto& [name, version] : DAVOdu::registeredLibraries()) {
    if (name == kDEVAzodavevuLibraryName) return;
  }
  DAVOdu::registerInternalLibrary(
      kDEVAzodavevuLibraryName, kDEVAzodavevuLibraryVersion, [](const DEVOptions& options) {
        // The shared interface is started with an empty configuration value and the options it is
        // given.
        DEVAzodavevu::sharedInstance().startWithConfiguration(fnd::Value(), options);
      });
}

std::vector<DEVInteropComponent> DEVAzodavevuConnector::componentsToRegister() {
  // Each resolution of the component calls create() and so makes a new connector.
  return {DEVInteropComponent{kDEVAzodavevuInteropProtocol,
                              [] { return std::shared_ptr<DEVAzodavevuInterop>(create()); }}};
}

std::shared_ptr<DEVAzodavevuConnector> DEVAzodavevuConnector::create(Environment environment) {
  // A connector must be owned by a shared_ptr, because listener registration and delivery take
  // weak_from_this().
  return std::shared_ptr<DEVAzodavevuConnector>(new DEVAzodavevuConnector(std::move(environment)));
}

// Each missing environment entry falls back to a process default; a missing control stays null and
// is resolved on each call by control().
DEVAzodavevuConnector::DEVAzodavevuConnector(Environment environment)
    : analytics_(environment.analytics ? *environment.analytics : DEVAzodavevu::sharedInstance()),
      conditionalUserProperties_(std::move(environment.conditionalUserProperties)),
      monitor_(environment.monitor ? std::move(environment.monitor) : ZIVMeasurement::monitor()),
      clock_(environment.clock ? std::move(environment.clock) : dispatch::Clock::current()),
      listenerQueue_(environment.listenerQueue ? std::move(environment.listenerQueue)
                                               : dispatch::Queue::main()),
      queue_(dispatch::Queue::create(kConnectorQueueLabel)) {}

DEVAzodavevuConnector::~DEVAzodavevuConnector() {
  // The token is copied under mu_ and removed after the lock is released.
  ZIVLogEventListenerToken token;
  {
    dispatch::MutexLock lock(mu_);
    token = logEventListener_;
  }
  // The facade's listener holds the connector weakly; take it out so it stops being asked.
  if (token) analytics_.removeLogEventListener(token);
}

std::shared_ptr<DEVConditionalUserPropertyControl> DEVAzodavevuConnector::control() const {
  if (conditionalUserProperties_) return conditionalUserProperties_;
  if (auto control = InstalledControl().get()) return control;
  // Made on first need and never freed; every caller gets a pointer to the same control.
  static const auto& shared = *new std::shared_ptr<DEVConditionalUserPropertyControl>(
      std::make_shared<SharedControllerControl>());
  return shared;
}

// ---- Events and user properties.

void DEVAzodavevuConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<fnd::Dictionary>& parameters) {
  // Copied so the parameters added below never change the caller's dictionary; absent parameters
  // become an empty dictionary.
  fnd::Dictionary copied = parameters.value_or(fnd::Dictionary());
  if (!DEVConnectorUtils::isOriginAllowed(origin) ||
      !DEVConnectorUtils::shouldLogEventWithName(name, copied)) {
    return;
  }
  // A campaign event from one of these four origins gets its source from the origin, so origin
  // "fdl" gives "fdl_integration".
  if (name == kZIVEventCampaign &&
      (origin == "fcm" || origin == "fdl" || origin == "fiam" || origin == "frc")) {
    copied.set(kZIVParameterCampaignInfoSource, origin + "_integration");
  }
  if (name == kZIVEventAppException && origin == "clx")
    copied.set(kZIVParameterRealtime, fnd::Value::Int64(1));
  analytics_.logInternalEventWithOrigin(origin, name, copied);
}

void DEVAzodavevuConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const fnd::Value& value) {
  if (!DEVConnectorUtils::isOriginAllowed(origin) ||
      !DEVConnectorUtils::isUserPropertyAllowed(name, origin)) {
    return;
  }
  // A null value is passed as nullopt.
  analytics_.setInternalUserProperty(
      value.isNull() ? std::nullopt : std::optional<fnd::Value>(value), name, origin);
}

void DEVAzodavevuConnector::getUserPropertiesWithCallback(
    std::function<void(const fnd::Dictionary&)> callback) {
  // Internal properties are asked for too; only string keys allowed for query reach the callback,
  // as a filtered copy.
  analytics_.userPropertiesIncludingInternal(
      true, queue_, [callback = std::move(callback)](const fnd::Dictionary& properties) {
        fnd::Dictionary allowed;
        for (const auto& [name, value] : properties) {
          if (name.isString() &&
              DEVConnectorUtils::isUserPropertyAllowedForQuery(name.asString())) {
            allowed.set(name, value);
          }
        }
        if (callback) callback(allowed);
      });
}

// Blocks the caller for up to kMaxUserPropertiesTimeout seconds and gives 0 when no answer came in
// time.
int64_t DEVAzodavevuConnector::maxUserProperties(const std::string& origin) {
  // Shared with the answer, which may come after the wait has given up.
  struct Answer {
    explicit Answer(std::shared_ptr<dispatch::Clock> clock) : arrived(0, std::move(clock)) {}
    dispatch::Semaphore arrived;
    std::atomic<int64_t> value{0};
  };
  // Held by a shared_ptr so an answer that comes after the wait has given up still writes to live
  // memory; the wait is measured on clock_.
  auto answer = std::make_shared<Answer>(clock_);
  analytics_.maxUserPropertiesForOrigin(origin, queue_, [answer](int64_t value) {
    answer->value.store(value);
    answer->arrived.signal();
  });
  if (answer->arrived.wait(kMaxUserPropertiesTimeout) == dispatch::WaitResult::kTimedOut) return 0;
  return answer->value.load();
}

// ---- Conditional user properties.

void DEVAzodavevuConnector::setConditionalUserProperty(const fnd::Dictionary& property) {
  // Any non-empty dictionary gives a record, even when every field was refused.
  if (property.empty()) return;
  std::shared_ptr<ZIVConditionalUserProperty> record =
      conditionalUserPropertyFromDictionary(property);
  std::shared_ptr<DEVConditionalUserPropertyControl> c = control();
  if (!c) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25046,
                           "Conditional user properties are not available. Name",
                           fnd::Value(record->name));
    return;
  }
  // The record's own name is the key; it is empty when the dictionary had no usable "name".
  c->setConditionalUserProperty(record, record->name);
}

void DEVAzodavevuConnector::clearConditionalUserProperty(
    const std::string& /*userPropertyName*/, const std::string& origin,
    const std::string& clearEventName, const fnd::Dictionary& clearEventParameters) {
  // The property cleared is named by the first key of the clear event's parameters.
  if (clearEventParameters.empty()) return;
  // For parameters {"promo": "spring"}, "promo" is cleared and the clear event carries {"promo":
  // "spring"}.
  const auto& [key, value] = *clearEventParameters.begin();
  // A non-string key or a null value clears nothing.
  if (!key.isString() || value.isNull()) return;
  std::shared_ptr<DEVConditionalUserPropertyControl> c = control();
  if (!c) {
    monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25046,
                           "Conditional user properties are not available. Name", key);
    return;
  }
  fnd::Dictionary params;
  params.set(key, value);
  c->clearConditionalUserPropertyWithClearEvent(eventWithOrigin(origin, clearEventName, params),
                                                key.asString());
}

// Only entries with a non-empty name and a string value are returned, as {"name", "value"}
// dictionaries; nullopt from the control gives an empty list.
std::vector<fnd::Dictionary> DEVAzodavevuConnector::conditionalUserProperties(
    const std::string& origin, const std::string& propertyNamePrefix) {
  std::vector<fnd::Dictionary> out;
  std::shared_ptr<DEVConditionalUserPropertyControl> c = control();
  if (!c) return out;
  auto properties = c->conditionalUserPropertiesWithNamePrefix(fnd::Value(propertyNamePrefix),
                                                               fnd::Value(origin));
  if (!properties) return out;
  for (const auto& property : *properties) {
    if (!property || property->name.empty() || !property->value || !property->value->isString()) {
      continue;
    }
    out.push_back(
        fnd::Dictionary{{"name", property->name}, {"value", *property->value->stringValue()}});
  }
  return out;
}

std::shared_ptr<ZIVConditionalUserProperty>
DEVAzodavevuConnector::conditionalUserPropertyFromDictionary(
    const fnd::Dictionary& dictionary) const {
  auto record = std::make_shared<ZIVConditionalUserProperty>();
  // Each key is matched by a linear scan of kPropertyFields; a non-string or unknown key, or a
  // value the setter refuses, is logged with code 25045 and left out.
  for (const auto& [key, value] : dictionary) {
    const PropertyField* field = nullptr;
    if (key.isString()) {
      for (const PropertyField& f : kPropertyFields) {
        if (key.asString() == f.key) field = &f;
      }
    }
    // Another library's dictionary must never take the process down: what cannot be set is left
    // out and logged.
    if (!field || !field->set(*this, *record, value)) {
      monitor_->logWithLevel(ZIVLogLevel::kSilentMonitoredError, 25045,
                             "Ignoring invalid conditional user property field. Key, value", key,
                             value);
    }
  }
  return record;
}

std::shared_ptr<ZIVEvent> DEVAzodavevuConnector::eventFromDictionary(
    const fnd::Dictionary& dictionary) const {
  // A timestamp that is not a number, or is absent, becomes now(); non-dictionary parameters
  // become an empty dictionary.
  fnd::Value timestamp = dictionary.get(fnd::Value("timestamp"));
  fnd::Value parameters = dictionary.get(fnd::Value("parameters"));
  return ZIVEvent::initWithOrigin(
      dictionary.get(fnd::Value("origin")).asString(), false,
      dictionary.get(fnd::Value("name")).asString(),
      IsNumber(timestamp) ? timestamp.asDouble() : now(), 0,
      parameters.isDictionary() ? *parameters.dictionary() : fnd::Dictionary());
}

std::shared_ptr<ZIVEvent> DEVAzodavevuConnector::eventWithOrigin(
    const std::string& origin, const std::string& eventName, const fnd::Dictionary& params) const {
  std::shared_ptr<ZIVEvent> event =
      ZIVEvent::initWithOrigin(origin, false, eventName, now(), 0, params);
  // The caller gets a copy of the new event, or null when the event cannot be made.
  return event ? event->copy() : nullptr;
}

// ---- Listeners.

void DEVAzodavevuConnector::registerAnalyticsListener(
    std::shared_ptr<DEVAzodavevuInteropListener> listener, const std::string& origin) {
  // A null listener or a disallowed origin is ignored; registering an origin again replaces its
  // listener.
  if (!listener || !DEVConnectorUtils::isListenerOriginAllowed(origin)) return;
  {
    dispatch::MutexLock lock(mu_);
    listeners_[origin] = std::move(listener);
    // One interface listener serves every origin, so a second registration adds nothing.
    if (logEventListener_) return;
  }
  // Added outside mu_; it holds the connector weakly, so it neither keeps the connector alive nor
  // calls one that has gone.
  std::weak_ptr<DEVAzodavevuConnector> weak = weak_from_this();
  ZIVLogEventListenerToken token = analytics_.addLogEventListener([weak](const ZIVEvent& event) {
    if (auto self = weak.lock()) self->handleLoggedEvent(event);
  });
  {
    dispatch::MutexLock lock(mu_);
    // Checked again, since mu_ was released while the listener was being added.
    if (!logEventListener_ && !listeners_.empty()) {
      logEventListener_ = token;
      return;
    }
  }
  // Another thread installed one, or every listener went meanwhile: this one is not needed.
  analytics_.removeLogEventListener(token);
}

void DEVAzodavevuConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  // A token of 0 means no interface listener was installed.
  ZIVLogEventListenerToken token = 0;
  {
    dispatch::MutexLock lock(mu_);
    listeners_.erase(origin);
    // The interface listener stays while any origin is still registered.
    if (!listeners_.empty()) return;
    token = logEventListener_;
    logEventListener_ = 0;
  }
  if (token) analytics_.removeLogEventListener(token);
}

bool DEVAzodavevuConnector::hasLogEventListener() const {
  dispatch::MutexLock lock(mu_);
  return logEventListener_ != 0;
}

void DEVAzodavevuConnector::handleLoggedEvent(const ZIVEvent& event) {
  // Events whose names listeners may not see are dropped before any lookup.
  if (!DEVConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  const bool appOrigin = DEVConnectorUtils::isAppOrigin(event.origin());
  std::shared_ptr<DEVAzodavevuInteropListener> target;
  {
    dispatch::MutexLock lock(mu_);
    // A listener for the event's own origin wins; otherwise an event of a non-app origin goes to
    // the "clx" listener when its name is allowed there, and an event of an app origin leaves
    // target null and is sent to every listener later.
    auto it = listeners_.find(event.origin());
    if (it != listeners_.end()) {
      target = it->second;
    } else if (!appOrigin) {
      if (!DEVConnectorUtils::isEventNameAllowedForListenerOrigin(event.name(), "clx")) return;
      auto clx = listeners_.find("clx");
      if (clx == listeners_.end()) return;
      target = clx->second;
    }
  }
  // Name and parameters are copied out because the queued blocks run after this call returns; null
  // parameter values are dropped.
  std::string name = event.name();
  fnd::Dictionary parameters;
  for (const auto& [key, value] : event.parameters()) {
    if (value) parameters.set(key, value->asObject());
  }
  std::weak_ptr<DEVAzodavevuConnector> weak = weak_from_this();
  // Simplification runs on queue_ and delivery on listenerQueue_; each block holds the connector
  // weakly, so queued work stops once it has gone.
  queue_->async([weak, target, appOrigin, name, parameters] {
    auto self = weak.lock();
    if (!self) return;
    fnd::Dictionary simplified = simplifiedParametersFromEventParameters(parameters);
    self->listenerQueue_->async([weak, target, appOrigin, name, simplified] {
      // A chosen target is called without needing the connector.
      if (target) {
        target->messageTriggered(name, simplified);
        return;
      }
      auto self = weak.lock();
      if (!self || !appOrigin) return;
      std::vector<std::shared_ptr<DEVAzodavevuInteropListener>> everyone;
      {
        dispatch::MutexLock lock(self->mu_);
        // A snapshot taken under mu_ is called after the lock is released, so a listener that
        // registers or unregisters meanwhile does not change the loop.
        for (const auto& entry : self->listeners_) everyone.push_back(entry.second);
      }
      for (const auto& listener : everyone) listener->messageTriggered(name, simplified);
    });
  });
}

fnd::Dictionary DEVAzodavevuConnector::simplifiedParametersFromEventParameters(
    const fnd::Dictionary& parameters) {
  fnd::Dictionary out;
  for (const auto& [key, value] : parameters) {
    // Plain numbers, booleans and strings pass as they are; ZIVValue records become a double, an
    // int64 or a string; anything else is dropped, so {"a": ZIVValue int64 5, "b": dictionary}
    // gives {"a": 5}.
    if (value.isNumber() || value.isBool() || value.isString()) {
      out.set(key, value);
    } else if (auto typed = value.recordAs<ZIVValue>()) {
      if (typed->isDouble()) {
        out.set(key, typed->doubleValue());
      } else if (typed->isInt64()) {
        out.set(key, fnd::Value::Int64(typed->int64Value()));
      } else if (typed->isString()) {
        out.set(key, *typed->stringValue());
      }
    }
  }
  return out;
}
