/*
 * Builds, copies, reads and encodes analytics events (ZIVEvent) and keeps per-name event counts
 * (ZIVEventAggregates). Events come from loose dictionaries, typed maps, decoded protos, edit
 * events or stored encoded bytes. Each of these roads checks origin and name, normalises the
 * parameters unless they are known to pass the current limits, and leaves "_o" holding the origin.
 * An event holds its parameters either as a typed map or as stored parameter bytes, decoded into
 * the map at most once on first need; mutableParameters() drops both the bytes and the recorded
 * limits before any change. Encoding writes message bytes directly when every value is a double,
 * integer or string, and otherwise builds the proto message field by field.
 */
#include "analytics/event_model/event.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/proto/messages.h"
#include "analytics/script/event_editing/event.h"
#include "platform/foundation/text.h"

namespace {

// The error code that marks a removed conversion flag.
constexpr int64_t kConversionRemovedError = 10;

// Sends one line to the shared monitor; contexts are extra values listed after the message.
void Log(ZIVLogLevel level, int64_t code, const std::string& message, fnd::Array contexts = {}) {
  ZIVMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts);
}

// Wraps a proto message as a record value so it can sit in an fnd::Array of params.
fnd::Value MessageValue(const std::shared_ptr<NANOMessageBase>& message) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
}

// A null ZIVValue becomes an empty fnd::Value rather than a record holding null.
fnd::Value Object(const ZIVValuePtr& value) {
  return value ? fnd::Value(std::static_pointer_cast<fnd::Record>(value)) : fnd::Value();
}

// A normalised dictionary (string keys, ZIVValue records) in the typed form.
ZIVEvent::Parameters TypedParameters(const fnd::Dictionary& dictionary) {
  ZIVEvent::Parameters parameters;
  for (const auto& [key, value] : dictionary) {
    auto typed = value.recordAs<ZIVValue>();
    // An entry with a non-string key, or a value that is not a ZIVValue record, is dropped without
    // a log line.
    if (key.isString() && typed) parameters[key.asString()] = typed;
  }
  return parameters;
}

// The text of a screen class or name given as a string or a string value.
std::optional<std::string> ScreenText(const fnd::Value& value) {
  // A plain string is taken as is, and a typed value gives whatever its stringValue() holds;
  // anything else has no text.
  if (value.isString()) return value.asString();
  if (auto typed = value.recordAs<ZIVValue>()) return typed->stringValue();
  return std::nullopt;
}

// Checks an optional screen class or name; false (with a log line for a bad text) when it is
// present but unusable.
bool CheckScreenText(const fnd::Dictionary& parameters, const char* key, int64_t code,
                     const char* message) {
  // An absent key passes: screen class and name are optional.
  const fnd::Value* value = parameters.find(fnd::Value(key));
  if (!value) return true;
  std::optional<std::string> text = ScreenText(*value);
  // A value with no text fails without a log line; only a text the screen check refuses is logged.
  if (!text) return false;
  if (!ZIVDataTypeValidator::isValidScreenParameterValue(fnd::Value(*text))) {
    Log(ZIVLogLevel::kWarning, code, message, {*value});
    return false;
  }
  return true;
}

// One EventParam's value, or null (with a log line) when it has none that an event can hold.
// Nested parameters become an array value of item dictionaries, one level deep.
ZIVValuePtr ValueFromParam(const APMPBEventParam& param, const std::string& paramName,
                           const std::string& eventName, bool nested) {
  // Value kinds are tried in a fixed order (string, integer, double, then nested params), so a
  // param carrying several keeps only the first one found.
  if (std::optional<std::string> text = NANOGetString(&param, APMPBEventParam::kStringValue)) {
    return ZIVValue::initWithString(*text);
  }
  if (NANOHasField(&param, APMPBEventParam::kIntValue)) {
    return ZIVValue::initWithInt64(NANOGetInt64(&param, APMPBEventParam::kIntValue));
  }
  if (NANOHasField(&param, APMPBEventParam::kDoubleValue)) {
    return ZIVValue::initWithDouble(NANOGetDouble(&param, APMPBEventParam::kDoubleValue));
  }
  std::optional<fnd::Array> items =
      NANOGetArray(&param, APMPBEventParam::kParams, &APMPBEventParam::messageClass());
  // Item lists are read only at the top level and only when non-empty. A nested call or an empty
  // list falls through to the unknown-type log and yields null.
  if (!nested && items && !items->empty()) {
    fnd::Array dictionaries;
    for (const fnd::Value& item : *items) {
      auto itemParam = item.recordAs<APMPBEventParam>();
      if (!itemParam) continue;
      fnd::Dictionary dictionary;
      std::optional<fnd::Array> inner =
          NANOGetArray(itemParam.get(), APMPBEventParam::kParams, &APMPBEventParam::messageClass());
      // Each item becomes a dictionary of its named inner params, each converted with nested=true,
      // so an item's own item list is logged and dropped.
      for (const fnd::Value& innerItem : inner.value_or(fnd::Array())) {
        auto innerParam = innerItem.recordAs<APMPBEventParam>();
        if (!innerParam) continue;
        std::optional<std::string> innerName =
            NANOGetString(innerParam.get(), APMPBEventParam::kName);
        if (!innerName) {
          Log(ZIVLogLevel::kSilentMonitoredError, 15000,
              "Ignoring parameter. Parameter name is nil. Event name", {fnd::Value(eventName)});
          continue;
        }
        if (ZIVValuePtr value = ValueFromParam(*innerParam, *innerName, eventName, true)) {
          dictionary.set(fnd::Value(*innerName), Object(value));
        }
      }
      // An item is kept even when none of its inner params survived, as an empty dictionary.
      dictionaries.emplace_back(std::move(dictionary));
    }
    return ZIVValue::initWithArray(fnd::Value(std::move(dictionaries)));
  }
  Log(ZIVLogLevel::kSilentMonitoredWarning, 15002,
      "Unknown event parameter type from converting an event proto into ZIVEvent instance. "
      "Event param name",
      {fnd::Value(ZIVFormattedParameterName(fnd::Value(paramName)))});
  return nullptr;
}

}  // namespace

// Example: 1.2345 s gives trunc(1234.5) = 1234 ms, and -1.2345 s gives -1234, since trunc rounds
// toward zero.
int64_t ZIVMillisecondsFromSeconds(double seconds) {
  const double millis = std::trunc(seconds * 1000.0);
  // Out of range (or not a number) cannot be stored as an integer: clamp instead of overflowing.
  if (std::isnan(millis)) return 0;
  // 9.2233720368547758e18 is the double at int64's maximum; converting values at or beyond either
  // bound would be undefined, so they saturate.
  if (millis >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (millis <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(millis);
}

// Turns the typed map into a dictionary keyed by string values; null entries become empty values.
fnd::Dictionary ZIVParametersAsDictionary(const ZIVEvent::Parameters& parameters) {
  fnd::Dictionary dictionary;
  for (const auto& [key, value] : parameters) dictionary.set(fnd::Value(key), Object(value));
  return dictionary;
}

// ---- ZIVEvent.

ZIVEvent::ZIVEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
                   std::shared_ptr<Parameters> parameters)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      timestamp_(timestamp),
      previousTimestamp_(previousTimestamp),
      parameters_(std::move(parameters)) {}

ZIVEvent::ZIVEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
                   std::shared_ptr<const fnd::Data> encodedParameters)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      timestamp_(timestamp),
      previousTimestamp_(previousTimestamp),
      encodedParameters_(std::move(encodedParameters)) {}

// Validates an event's origin and name, with the validators logging any refusal; a previous
// timestamp after the current one is only logged, never refused.
bool ZIVEvent::checkOriginAndName(const std::string& origin, bool isPublic, const std::string& name,
                                  double timestamp, double previousTimestamp) {
  using V = ZIVDataTypeValidator;
  const fnd::Value originValue(origin);
  uint64_t failure = 0;
  // The origin must pass the forwarded rule (e.g. "app+gtm"), or fail it only for lacking the
  // suffix and then pass the internal rule (e.g. "auto"). Any other failure, such as an empty
  // origin, refuses the event.
  if (!V::isValidForwardedEventOrigin(originValue, &failure) &&
      !(failure == kZIVDataTypeFailureNoGTMSuffix && V::isValidInternalEventOrigin(originValue))) {
    return false;
  }
  const fnd::Value nameValue(name);
  // A public name must pass both the public and the internal name rules.
  if (isPublic && !V::isValidPublicEventName(nameValue)) return false;
  if (!V::isValidInternalEventName(nameValue)) return false;
  if (previousTimestamp > timestamp) {
    Log(ZIVLogLevel::kSilentMonitoredWarning, 16002,
        "Event created with previous timestamp after current timestamp");
  }
  return true;
}

// Every typed-parameter road ends here. It makes "_o" match the origin, builds the event, and then
// either runs the conversion checks or records the limits the parameters are known to pass.
std::shared_ptr<ZIVEvent> ZIVEvent::makeWithNormalizedParameters(
    const std::string& origin, const std::string& name, double timestamp, double previousTimestamp,
    std::shared_ptr<Parameters> typed, const ZIVParameterLimits* checkedUnder) {
  // "_o" is the origin whatever the parameters said; a copy's already is.
  auto stored = typed->find(kZIVParameterOrigin);
  const std::string* storedOrigin =
      stored != typed->end() && stored->second && stored->second->isString()
          ? stored->second->object().string()
          : nullptr;
  if (!storedOrigin || *storedOrigin != origin) {
    // The map may be shared with another event, since copies hand over parameters_. It is copied
    // before "_o" is written so that event stays unchanged.
    if (typed.use_count() > 1) typed = std::make_shared<Parameters>(*typed);
    (*typed)[kZIVParameterOrigin] = ZIVValue::initWithString(origin);
  }
  std::shared_ptr<ZIVEvent> event(
      new ZIVEvent(origin, name, timestamp, previousTimestamp, std::move(typed)));
  if (event->shouldValidateParams()) {
    Parameters& parameters = event->mutableParameters();
    // Parameters failing the conversion checks keep the event but lose its conversion flag.
    // mutableParameters() has already cleared normalizedUnder_, so no limits are recorded for
    // these events.
    if (!ZIVValidateConversionEventParameters(&parameters, event->shouldRequireValueParam())) {
      parameters.erase(kZIVParameterConversion);
    }
  } else if (checkedUnder && ZIVOriginParameterIsNormalized(origin, name, *checkedUnder)) {
    // The checked parameters with "_o" set: they still pass under the same limits.
    event->normalizedUnder_ = *checkedUnder;
  }
  return event;
}

// Builds from a loose dictionary: checks origin and name, then normalises. A dictionary that
// normalises to nothing still yields an event holding only "_o".
std::shared_ptr<ZIVEvent> ZIVEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                   const std::string& name, double timestamp,
                                                   double previousTimestamp,
                                                   const fnd::Dictionary& parameters) {
  if (!checkOriginAndName(origin, isPublic, name, timestamp, previousTimestamp)) return nullptr;
  std::optional<fnd::Dictionary> normalized =
      ZIVNormalizedParametersForParametersAndEventName(parameters, name, isPublic, false);
  return makeWithNormalizedParameters(
      origin, name, timestamp, previousTimestamp,
      std::make_shared<Parameters>(normalized ? TypedParameters(*normalized) : Parameters()));
}

// Copies the caller's map so the event owns it, then lets initWithTypedParameters decide whether
// to normalise.
std::shared_ptr<ZIVEvent> ZIVEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                   const std::string& name, double timestamp,
                                                   double previousTimestamp,
                                                   const Parameters& parameters) {
  return initWithTypedParameters(origin, isPublic, name, timestamp, previousTimestamp,
                                 std::make_shared<Parameters>(parameters), std::nullopt);
}

std::shared_ptr<ZIVEvent> ZIVEvent::initWithTypedParameters(
    const std::string& origin, bool isPublic, const std::string& name, double timestamp,
    double previousTimestamp, std::shared_ptr<Parameters> parameters,
    const std::optional<ZIVParameterLimits>& checkedUnder) {
  // Copies and stored events mostly hold parameters that an earlier construction normalised
  // already: when normalising would hand them back unchanged, it is skipped. Parameters known to
  // pass under the limits of now are not checked again.
  const ZIVParameterLimits limits = ZIVCurrentParameterLimits();
  // Public events always take the dictionary road. Internal ones skip it when checkedUnder equals
  // the current limits or the map already passes ZIVParametersAreNormalized. When the limits
  // differ from those recorded, stored events go back through normalising.
  if (isPublic || !((checkedUnder && *checkedUnder == limits) ||
                    ZIVParametersAreNormalized(*parameters, name, limits))) {
    return initWithOrigin(origin, isPublic, name, timestamp, previousTimestamp,
                          ZIVParametersAsDictionary(*parameters));
  }
  if (!checkOriginAndName(origin, isPublic, name, timestamp, previousTimestamp)) return nullptr;
  // Passing &limits lets makeWithNormalizedParameters record these limits once "_o" is checked.
  return makeWithNormalizedParameters(origin, name, timestamp, previousTimestamp,
                                      std::move(parameters), &limits);
}

// An event holding stored bytes under still-current limits is copied sharing those bytes;
// otherwise the map is shared with the new event.
std::shared_ptr<ZIVEvent> ZIVEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  if (auto kept = copyKeepingStoredBytes(previousTimestamp)) return kept;
  (void)parameters();
  return initWithTypedParameters(origin_, false, name_, timestamp_, previousTimestamp, parameters_,
                                 normalizedUnder_);
}

// Replaces the parameters wholesale and renormalises them as internal, keeping this event's
// origin, name and timestamps.
std::shared_ptr<ZIVEvent> ZIVEvent::copyWithParameters(const fnd::Dictionary& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::shared_ptr<ZIVEvent> ZIVEvent::copyWithParameters(const Parameters& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::shared_ptr<ZIVEvent> ZIVEvent::copy() const {
  // Same two roads as copyWithPreviousTimestamp(), keeping this event's own previous timestamp.
  if (auto kept = copyKeepingStoredBytes(previousTimestamp_)) return kept;
  (void)parameters();
  return initWithTypedParameters(origin_, false, name_, timestamp_, previousTimestamp_, parameters_,
                                 normalizedUnder_);
}

std::shared_ptr<ZIVEvent> ZIVEvent::initWithEventProto(const APMPBEvent& proto) {
  // The proto stores milliseconds; e.g. 1500 becomes 1.5 seconds.
  return initWithEventProto(proto, NANOGetInt64(&proto, APMPBEvent::kTimestampMillis) / 1000.0);
}

// Rebuilds an event from a decoded proto with the given timestamp. "_o" becomes the origin and is
// kept out of the map, nameless params are logged and skipped, and the rest are converted by
// ValueFromParam.
std::shared_ptr<ZIVEvent> ZIVEvent::initWithEventProto(const APMPBEvent& proto, double timestamp) {
  const std::string name = NANOGetString(&proto, APMPBEvent::kName).value_or(std::string());
  const double previousTimestamp =
      NANOGetInt64(&proto, APMPBEvent::kPreviousTimestampMillis) / 1000.0;
  std::optional<std::string> origin;
  Parameters parameters;
  std::optional<fnd::Array> params =
      NANOGetArray(&proto, APMPBEvent::kParams, &APMPBEventParam::messageClass());
  for (const fnd::Value& item : params.value_or(fnd::Array())) {
    auto param = item.recordAs<APMPBEventParam>();
    if (!param) continue;
    std::optional<std::string> paramName = NANOGetString(param.get(), APMPBEventParam::kName);
    if (!paramName) {
      Log(ZIVLogLevel::kSilentMonitoredError, 15000,
          "Ignoring parameter. Parameter name is nil. Event name", {fnd::Value(name)});
      continue;
    }
    // A non-string "_o" refuses the whole event, unlike other bad params, which are only dropped.
    if (*paramName == kZIVParameterOrigin) {
      std::optional<std::string> text = NANOGetString(param.get(), APMPBEventParam::kStringValue);
      if (!text) {
        Log(ZIVLogLevel::kSilentMonitoredError, 15001,
            "Cannot create an event from event proto. Origin parameter is not a string. Event "
            "name",
            {fnd::Value(name)});
        return nullptr;
      }
      origin = *text;
      continue;
    }
    // A later param with the same name replaces an earlier one.
    if (ZIVValuePtr value = ValueFromParam(*param, *paramName, name, false)) {
      parameters[*paramName] = value;
    }
  }
  // Without "_o" the origin is empty, which the origin check refuses.
  return initWithTypedParameters(origin.value_or(std::string()), false, name, timestamp,
                                 previousTimestamp,
                                 std::make_shared<Parameters>(std::move(parameters)), std::nullopt);
}

// Builds from an edited event. The result must still pass the internal origin and name rules, and
// a public name the edit changed must also pass the public rule.
std::shared_ptr<ZIVEvent> ZIVEvent::initWithEdit(const std::string& origin, const std::string& name,
                                                 double timestamp, double previousTimestamp,
                                                 const fnd::Dictionary& parameters,
                                                 const std::string* loggedName,
                                                 const fnd::Dictionary& logged) {
  if (!checkOriginAndName(origin, false, name, timestamp, previousTimestamp)) return nullptr;
  // A public name the program gave takes the app's event name rule (reserved names and prefixes).
  if ((!loggedName || *loggedName != name) && ZIVEventUtilIsPublicName(fnd::Value(name)) &&
      !ZIVDataTypeValidator::isValidPublicEventName(fnd::Value(name))) {
    return nullptr;
  }
  std::optional<fnd::Dictionary> normalized =
      ZIVNormalizedEditedParameters(parameters, name, logged);
  return makeWithNormalizedParameters(
      origin, name, timestamp, previousTimestamp,
      std::make_shared<Parameters>(normalized ? TypedParameters(*normalized) : Parameters()));
}

std::shared_ptr<ZIVEvent> ZIVEvent::eventFromEditEvent(const APMPEvent& editEvent,
                                                       const APMPEvent& logged) {
  // Edit events carry public names; the table maps them back to internal ones, and names not in it
  // are used as given.
  const fnd::Value* internalName = ZIVInternalEventNames().find(fnd::Value(editEvent.name()));
  const std::string name = internalName ? internalName->asString() : editEvent.name();
  const fnd::Value* originValue = editEvent.parameterForName(kZIVParameterOrigin);
  // An edit without a string "_o" takes the origin "app".
  const std::string origin =
      originValue && originValue->isString() ? originValue->asString() : std::string("app");
  const fnd::Value* loggedInternal = ZIVInternalEventNames().find(fnd::Value(logged.name()));
  const std::string loggedName = loggedInternal ? loggedInternal->asString() : logged.name();
  // Edit events carry no previous timestamp, so 0 is passed.
  return initWithEdit(origin, name, editEvent.timestamp(), 0, editEvent.parameters(), &loggedName,
                      logged.parameters());
}

std::shared_ptr<ZIVEvent> ZIVEvent::copyWithEditedParameters(const fnd::Dictionary& parameters,
                                                             const fnd::Dictionary& logged) const {
  return initWithEdit(origin_, name_, timestamp_, previousTimestamp_, parameters, &name_, logged);
}

APMPEvent ZIVEvent::editEvent() const {
  // Reverse of eventFromEditEvent(): internal names are shown to edits under their public names.
  const fnd::Value* publicName = ZIVExternalEventNames().find(fnd::Value(name_));
  return APMPEvent(
      publicName ? publicName->asString() : name_, timestamp_,
      ZIVEventParamObjectFromDictionary(ZIVParametersAsDictionary(parameters()), false));
}

// Only an int64 exactly 1 counts as set; a double 1.0, a string "1" or the integer 2 do not.
bool ZIVEvent::flagIsSet(const char* parameter) const {
  const ZIVValuePtr value = this->parameter(parameter);
  return value && value->isInt64() && value->int64Value() == 1;
}

bool ZIVEvent::isConversion() const { return flagIsSet(kZIVParameterConversion); }

bool ZIVEvent::isRealtime() const {
  const ZIVValuePtr value = parameter(kZIVParameterRealtime);
  // A realtime value of another type is logged and reported unset; an absent one is simply unset.
  if (!(value && value->isInt64()) && hasParameter(kZIVParameterRealtime)) {
    Log(ZIVLogLevel::kSilentMonitoredError, 16006,
        "Realtime parameter must be an int64. Event name", {fnd::Value(name_)});
    return false;
  }
  return flagIsSet(kZIVParameterRealtime);
}

bool ZIVEvent::isDebug() const { return flagIsSet(kZIVParameterDebug); }

// The only road to a writable map shown here. It clears the recorded limits, since edits may break
// normalization. It decodes the stored bytes first and then drops them, as they would no longer
// match. It copies a map another event shares.
ZIVEvent::Parameters& ZIVEvent::mutableParameters() {
  normalizedUnder_.reset();
  (void)parameters();
  encodedParameters_.reset();
  if (parameters_.use_count() > 1) parameters_ = std::make_shared<Parameters>(*parameters_);
  return *parameters_;
}

bool ZIVEvent::eraseParameter(const char* parameter) {
  // Checking first avoids mutableParameters(), which would drop stored bytes and recorded limits
  // for nothing.
  if (!hasParameter(parameter)) return false;
  mutableParameters().erase(parameter);
  return true;
}

void ZIVEvent::setRealtime(bool realtime) {
  if (realtime) {
    mutableParameters()[kZIVParameterRealtime] = ZIVValue::initWithInt64(1);
  } else {
    eraseParameter(kZIVParameterRealtime);
  }
}

void ZIVEvent::setDebug(bool debug) {
  if (debug) {
    mutableParameters()[kZIVParameterDebug] = ZIVValue::initWithInt64(1);
  } else {
    eraseParameter(kZIVParameterDebug);
  }
}

// Setting runs the conversion checks first and leaves the flag unset when they fail. Clearing
// records kConversionRemovedError, and a later set removes that error again.
void ZIVEvent::setConversion(bool conversion) {
  if (conversion) {
    Parameters& parameters = mutableParameters();
    // mutableParameters() has already run here, so even a refused set drops the stored bytes and
    // recorded limits.
    if (!ZIVValidateConversionEventParameters(&parameters, shouldRequireValueParam())) return;
    parameters[kZIVParameterConversion] = ZIVValue::initWithInt64(1);
    auto error = parameters.find(kZIVParameterError);
    // Only the error this method adds is removed; an error parameter with another code stays.
    if (error != parameters.end() && error->second && error->second->isInt64() &&
        error->second->int64Value() == kConversionRemovedError) {
      parameters.erase(error);
    }
    return;
  }
  if (eraseParameter(kZIVParameterConversion)) {
    // The error is added only when there was a flag to remove.
    ZIVAddErrorParameter(&mutableParameters(), kConversionRemovedError);
  }
}

bool ZIVEvent::shouldValidateParams() const {
  // Both the literal and kZIVEventAdImpression are compared, so either form of the name triggers
  // the checks.
  return isConversion() || name_ == "ad_impression" || name_ == kZIVEventAdImpression;
}

bool ZIVEvent::shouldRequireValueParam() const {
  // A value parameter is required only for in-app purchases whose origin is "app".
  return (name_ == "in_app_purchase" || name_ == kZIVEventInAppPurchase) && origin_ == "app";
}

// Merges normalised extra parameters into the event; on a key clash the event's own value wins.
void ZIVEvent::applyParameters(const fnd::Dictionary& parameters, bool isPublic) {
  // Limits are cleared even when nothing is merged.
  normalizedUnder_.reset();
  if (parameters.empty()) return;
  std::optional<fnd::Dictionary> normalized =
      ZIVNormalizedParametersForParameters(parameters, isPublic);
  if (!normalized || normalized->empty()) return;
  Parameters merged = TypedParameters(*normalized);
  // Own parameters are written last so they override the new ones.
  for (const auto& [key, value] : this->parameters()) merged[key] = value;
  parameters_ = std::make_shared<Parameters>(std::move(merged));
  encodedParameters_.reset();
}

// Adds screen id, class and name at most once. It refuses when the event already has screen
// parameters or the input lacks an id, and writes nothing until every check passes.
bool ZIVEvent::addScreenParameters(const fnd::Dictionary& parameters) {
  normalizedUnder_.reset();
  if (parameters.empty() || ZIVHasScreenParameters(this->parameters()) ||
      !parameters.contains(fnd::Value(kZIVParameterScreenID))) {
    return false;
  }
  if (!CheckScreenText(parameters, kZIVParameterScreenClass, 16003,
                       "Received invalid screen class"))
    return false;
  const fnd::Value screenID = parameters.get(fnd::Value(kZIVParameterScreenID));
  auto typedID = screenID.recordAs<ZIVValue>();
  // The id must be an integer: a typed int64, a plain number or a bool.
  if (!(typedID && typedID->isInt64()) && !screenID.isNumber() && !screenID.isBool()) return false;
  if (!CheckScreenText(parameters, kZIVParameterScreenName, 16004, "Received invalid screen name"))
    return false;
  ZIVValuePtr idValue = ZIVValue::valueFromObject(screenID);
  if (!idValue) return false;
  Parameters& own = mutableParameters();
  own[kZIVParameterScreenID] = idValue;
  for (const char* key : {kZIVParameterScreenClass, kZIVParameterScreenName}) {
    if (const fnd::Value* value = parameters.find(fnd::Value(key))) {
      // CheckScreenText already passed for this key, so ScreenText() has a text here.
      own[key] = ZIVValue::initWithString(*ScreenText(*value));
    }
  }
  return true;
}

// ---- Conversions.

fnd::Array ZIVEventParamProtoFromDictionary(const fnd::Dictionary& parameters,
                                            const std::string& eventName, bool nested) {
  // Converts a typed dictionary into EventParam messages. Values that are not ZIVValue records are
  // logged and skipped, and at nested level an item list is refused to keep nesting to one level.
  fnd::Array params;
  for (const auto& [key, object] : parameters) {
    auto value = object.recordAs<ZIVValue>();
    if (!value) {
      Log(ZIVLogLevel::kSilentMonitoredError, 16005,
          "Invalid event param value. Event name, param name",
          {fnd::Value(ZIVFormattedEventName(fnd::Value(eventName))),
           fnd::Value(ZIVFormattedParameterName(key))});
      continue;
    }
    if (value->isArray() && nested) {
      Log(ZIVLogLevel::kSilentMonitoredError, 16007,
          "Nested params cannot have more than 1 level. Event name, param name",
          {fnd::Value(ZIVFormattedEventName(fnd::Value(eventName))),
           fnd::Value(ZIVFormattedParameterName(key))});
      continue;
    }
    // A failed allocation drops the param without a log line.
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    if (!param) continue;
    NANOSetString(param.get(), APMPBEventParam::kName, key);
    if (value->isDouble()) {
      NANOSetDouble(param.get(), APMPBEventParam::kDoubleValue, value->doubleValue());
    } else if (value->isInt64()) {
      NANOSetInt64(param.get(), APMPBEventParam::kIntValue, value->int64Value());
    } else if (value->isString()) {
      NANOSetString(param.get(), APMPBEventParam::kStringValue, fnd::Value(*value->stringValue()));
    } else if (value->isArray()) {
      fnd::Array items;
      for (const fnd::Value& item : *value->arrayValue()) {
        const fnd::Dictionary* dictionary = item.dictionary();
        if (!dictionary) continue;
        auto itemParam = APMPBEventParam::initWithMessageInfo(nullptr);
        if (!itemParam) continue;
        fnd::Array inner = ZIVEventParamProtoFromDictionary(*dictionary, eventName, true);
        NANOSetArray(itemParam.get(), APMPBEventParam::kParams, &inner);
        items.push_back(MessageValue(itemParam));
      }
      NANOSetArray(param.get(), APMPBEventParam::kParams, &items);
    }
    // A value of none of the four kinds still yields a param carrying only its name.
    params.push_back(MessageValue(param));
  }
  return params;
}

// Turns typed values into plain ones for edit events. Arrays become lists of plain dictionaries at
// the top level only; any other value, or an array when nested, is dropped.
fnd::Dictionary ZIVEventParamObjectFromDictionary(const fnd::Dictionary& parameters, bool nested) {
  fnd::Dictionary objects;
  for (const auto& [key, object] : parameters) {
    auto value = object.recordAs<ZIVValue>();
    if (!value) continue;
    if (value->isDouble()) {
      objects.set(key, fnd::Value(value->doubleValue()));
    } else if (value->isInt64()) {
      objects.set(key, fnd::Value::Int64(value->int64Value()));
    } else if (value->isString()) {
      objects.set(key, fnd::Value(*value->stringValue()));
    } else if (value->isArray() && !nested) {
      fnd::Array items;
      for (const fnd::Value& item : *value->arrayValue()) {
        if (const fnd::Dictionary* dictionary = item.dictionary()) {
          items.emplace_back(ZIVEventParamObjectFromDictionary(*dictionary, true));
        }
      }
      objects.set(key, fnd::Value(std::move(items)));
    }
  }
  return objects;
}

// Stops at the first param with that name, logging that it exists.
bool ZIVHasProtoParameter(const fnd::Array& parameters, const std::string& name) {
  for (const fnd::Value& item : parameters) {
    auto param = item.recordAs<APMPBEventParam>();
    if (!param || NANOGetString(param.get(), APMPBEventParam::kName) != name) continue;
    Log(ZIVLogLevel::kMonitoredWarning, 23156, "Event parameter already exists. Parameter name",
        {fnd::Value(ZIVFormattedParameterName(fnd::Value(name)))});
    return true;
  }
  return false;
}

namespace {

// Keys of the Event and EventParam fields, as nanopb writes them (field number << 3 | wire type).
constexpr uint8_t kEventParamsKey = 0x0a;     // 1, length-delimited
constexpr uint8_t kEventNameKey = 0x12;       // 2, length-delimited
constexpr uint8_t kEventTimestampKey = 0x18;  // 3, varint
constexpr uint8_t kEventPreviousKey = 0x20;   // 4, varint
constexpr uint8_t kParamNameKey = 0x0a;       // 1, length-delimited
constexpr uint8_t kParamStringKey = 0x12;     // 2, length-delimited
constexpr uint8_t kParamIntKey = 0x18;        // 3, varint
constexpr uint8_t kParamDoubleKey = 0x29;     // 5, 64-bit

// The bytes a varint of `value` takes.
size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The bytes of a length-delimited field of `length` bytes with a one-byte key.
size_t BytesFieldSize(size_t length) { return 1 + VarintSize(length) + length; }

// The size of the EventParam message of a parameter whose value is a plain double, integer or
// string; nullopt for any other value (item lists, or values that protoEvent() logs and leaves
// out).
std::optional<size_t> PlainParamSize(const std::string& key, const ZIVValuePtr& value) {
  // A null value cannot be written directly.
  if (!value) return std::nullopt;
  const size_t name = BytesFieldSize(key.size());
  if (value->isDouble()) return name + 1 + 8;
  // Example: key "ab" with the integer 300 gives a name field of 1+1+2 = 4, plus a key byte and 2
  // varint bytes, 7 in all; a double always adds 9.
  if (value->isInt64()) return name + 1 + VarintSize(static_cast<uint64_t>(value->int64Value()));
  // Both the value's kind and its underlying object must be strings, since the writer reads
  // object().asString().
  if (value->isString() && value->object().isString()) {
    return name + BytesFieldSize(value->object().asString().size());
  }
  return std::nullopt;
}

// Writes fields into a buffer sized for them beforehand.
class FieldWriter {
 public:
  // Nothing checks bounds, so each size function must match the bytes written here exactly.
  explicit FieldWriter(uint8_t* at) : p_(at) {}
  uint8_t* position() const { return p_; }

  void key(uint8_t key) { *p_++ = key; }
  // Low seven bits first, with the top bit set on each byte but the last; e.g. 300 is written as
  // 0xAC 0x02.
  void varint(uint64_t value) {
    while (value >= 0x80) {
      *p_++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p_++ = static_cast<uint8_t>(value);
  }
  void bytes(uint8_t key, std::string_view bytes) {
    *p_++ = key;
    varint(bytes.size());
    std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  void fixed64(uint8_t key, double number) {
    *p_++ = key;
    std::memcpy(p_, &number, sizeof number);
    p_ += sizeof number;
  }

 private:
  uint8_t* p_;
};

// Writes the EventParam message of a parameter PlainParamSize() measured as `size`.
void WritePlainParam(FieldWriter* writer, const std::string& key, const ZIVValue& value,
                     size_t size) {
  // The outer key and size frame the param as one element of the event's params field; size must
  // be the PlainParamSize() result.
  writer->key(kEventParamsKey);
  writer->varint(size);
  writer->bytes(kParamNameKey, key);
  if (value.isDouble()) {
    writer->fixed64(kParamDoubleKey, value.doubleValue());
  } else if (value.isInt64()) {
    writer->key(kParamIntKey);
    writer->varint(static_cast<uint64_t>(value.int64Value()));
  } else {
    writer->bytes(kParamStringKey, value.object().asString());
  }
}

}  // namespace

std::optional<fnd::Data> ZIVEvent::directProtoEvent(bool withName) const {
  // The message protoEvent() builds, written directly into a buffer of its exact size. nullopt
  // when a parameter's value is not a plain double, integer or string: those take the message's
  // own road. Stored bytes are that encoding already.
  if (encodedParameters_) {
    // Stored bytes already hold the params field elements, so only the event fields are appended
    // after them.
    fnd::Data out(encodedParameters_->size() + eventFieldsSize(withName));
    std::memcpy(out.data(), encodedParameters_->data(), encodedParameters_->size());
    writeEventFields(out.data() + encodedParameters_->size(), withName);
    return out;
  }
  // Each parameter's message size, measured once for the length prefix and the buffer's size.
  constexpr size_t kKeptSizes = 16;
  // The sizes of the first 16 params are kept to avoid measuring them twice; later ones are
  // measured again in the second pass.
  size_t keptSizes[kKeptSizes];
  size_t size = 0;
  size_t index = 0;
  for (const auto& [key, value] : *parameters_) {
    const std::optional<size_t> param = PlainParamSize(key, value);
    // One non-plain value sends the whole event to the message road.
    if (!param) return std::nullopt;
    if (index < kKeptSizes) keptSizes[index] = *param;
    ++index;
    // Each param adds its framing; e.g. a 7-byte param takes 1+1+7 = 9 bytes.
    size += BytesFieldSize(*param);
  }
  const size_t fields = eventFieldsSize(withName);
  fnd::Data out(size + fields);
  FieldWriter writer(out.data());
  index = 0;
  // The second pass iterates in the same order as the first, so index matches each kept size.
  for (const auto& [key, value] : *parameters_) {
    const size_t param = index < kKeptSizes ? keptSizes[index] : *PlainParamSize(key, value);
    ++index;
    WritePlainParam(&writer, key, *value, param);
  }
  // Event fields follow every param; eventFieldsSize() reserved exactly their room.
  writeEventFields(writer.position(), withName);
  return out;
}

// Writes the name when asked, the timestamp, and the previous timestamp only when it is above
// DBL_EPSILON; eventFieldsSize() must count the same bytes.
uint8_t* ZIVEvent::writeEventFields(uint8_t* at, bool withName) const {
  FieldWriter writer(at);
  if (withName) writer.bytes(kEventNameKey, name_);
  writer.key(kEventTimestampKey);
  // A negative timestamp casts to a large uint64 and takes 10 varint bytes, which
  // eventFieldsSize() counts the same way.
  writer.varint(static_cast<uint64_t>(ZIVMillisecondsFromSeconds(timestamp_)));
  if (previousTimestamp_ > DBL_EPSILON) {
    writer.key(kEventPreviousKey);
    writer.varint(static_cast<uint64_t>(ZIVMillisecondsFromSeconds(previousTimestamp_)));
  }
  return writer.position();
}

std::optional<size_t> ZIVEvent::directProtoEventSize(bool withName) const {
  // Counts what directProtoEvent() writes; nullopt where it answers nullopt.
  if (encodedParameters_) return encodedParameters_->size() + eventFieldsSize(withName);
  size_t size = 0;
  for (const auto& [key, value] : *parameters_) {
    const std::optional<size_t> param = PlainParamSize(key, value);
    if (!param) return std::nullopt;
    size += BytesFieldSize(*param);
  }
  return size + eventFieldsSize(withName);
}

// Mirror of writeEventFields(); both test DBL_EPSILON, so a zero or tiny previous timestamp is
// left out of both.
size_t ZIVEvent::eventFieldsSize(bool withName) const {
  size_t size = withName ? BytesFieldSize(name_.size()) : 0;
  size += 1 + VarintSize(static_cast<uint64_t>(ZIVMillisecondsFromSeconds(timestamp_)));
  if (previousTimestamp_ > DBL_EPSILON) {
    size += 1 + VarintSize(static_cast<uint64_t>(ZIVMillisecondsFromSeconds(previousTimestamp_)));
  }
  return size;
}

namespace {

// A cursor over the plain form of a stored Event message. Each read answers false for bytes
// outside that form; the caller then takes the message road, which decides what they mean.
struct PlainReader {
  const uint8_t* p;
  const uint8_t* end;

  bool done() const { return p == end; }
  // A one-byte key (tags below 16).
  bool key(uint8_t* out) {
    // A byte with the top bit set would begin a multi-byte key, which the plain form never uses.
    if (p == end || (*p & 0x80)) return false;
    *out = *p++;
    return true;
  }
  // As the decoder reads an int64: at most ten bytes, the tenth holding only the top bit.
  bool varint64(uint64_t* out) {
    uint64_t result = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      if (p == end) return false;
      byte = *p++;
      // After nine bytes the shift is 63, so the tenth byte may add only bit 63; anything more
      // would not fit in 64 bits.
      if (shift >= 63 && (byte & 0xfe) != 0) return false;
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    } while (byte & 0x80);
    *out = result;
    return true;
  }
  // A length-delimited field's content. Lengths of more than three varint bytes, and strings
  // beyond the decoder's limit, are left to the decoder.
  bool bytes(std::string_view* out) {
    uint32_t length = 0;
    for (int i = 0;; ++i) {
      // Three varint bytes carry at most 21 bits, so lengths reach at most 2,097,151.
      if (i == 3 || p == end) return false;
      const uint8_t byte = *p++;
      length |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) break;
    }
    // The length must also fit in the bytes left, so a field cannot run past end.
    if (length > kNanoMaxStringLength || static_cast<size_t>(end - p) < length) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p), length);
    p += length;
    return true;
  }
  bool fixed64(uint64_t* out) {
    if (end - p < 8) return false;
    std::memcpy(out, p, 8);
    p += 8;
    return true;
  }
};

// One EventParam of the plain form: a valid UTF-8 name and exactly one value, a valid UTF-8
// string, an integer or a double.
bool ReadPlainParam(std::string_view content, std::string* name, ZIVValuePtr* value) {
  // Fields are read in any order; a repeated name, a second value, an unknown key or malformed
  // UTF-8 rejects the whole param.
  PlainReader r{reinterpret_cast<const uint8_t*>(content.data()),
                reinterpret_cast<const uint8_t*>(content.data()) + content.size()};
  bool hasName = false;
  while (!r.done()) {
    uint8_t key;
    if (!r.key(&key)) return false;
    if (key == kParamNameKey) {
      std::string_view text;
      if (hasName || !r.bytes(&text) || !fnd::IsValidUTF8(text)) return false;
      name->assign(text);
      hasName = true;
      continue;
    }
    // A value already read means this key brings a second one, which the plain form does not
    // allow.
    if (*value) return false;
    if (key == kParamStringKey) {
      std::string_view text;
      if (!r.bytes(&text) || !fnd::IsValidUTF8(text)) return false;
      *value = ZIVValue::initWithString(std::string(text));
    } else if (key == kParamIntKey) {
      uint64_t number;
      // The raw 64 bits are taken as signed, so a ten-byte varint gives a negative int64.
      if (!r.varint64(&number)) return false;
      *value = ZIVValue::initWithInt64(static_cast<int64_t>(number));
    } else if (key == kParamDoubleKey) {
      uint64_t bits;
      if (!r.fixed64(&bits)) return false;
      double number;
      std::memcpy(&number, &bits, sizeof number);
      *value = ZIVValue::initWithDouble(number);
    } else {
      return false;
    }
  }
  // A param missing its name or its value is not plain.
  return hasName && *value;
}

}  // namespace

// Reads a stored Event message into an event with the caller's name. The stored-bytes road is
// tried first; otherwise a general reader takes fields in any order and rebuilds the map. nullopt
// means neither reader accepts the bytes.
std::optional<std::shared_ptr<ZIVEvent>> ZIVEvent::initWithEncodedEvent(
    std::span<const uint8_t> encoded, const std::string& name, std::optional<double> timestamp) {
  if (!fnd::IsValidUTF8(name)) return std::nullopt;
  // An optional holding a null event counts as true. So stored bytes whose origin or name fails
  // the rules return that refusal here instead of being read again.
  if (auto kept = initKeepingStoredBytes(encoded, name, timestamp)) return kept;
  PlainReader r{encoded.data(), encoded.data() + encoded.size()};
  std::optional<uint64_t> millis;
  std::optional<uint64_t> previousMillis;
  std::optional<std::string> origin;
  Parameters parameters;
  std::string paramName;
  while (!r.done()) {
    uint8_t key;
    if (!r.key(&key)) return std::nullopt;
    if (key == kEventParamsKey) {
      std::string_view content;
      ZIVValuePtr value;
      if (!r.bytes(&content) || !ReadPlainParam(content, &paramName, &value)) return std::nullopt;
      // "_o" becomes the origin and stays out of the map; a non-string origin makes the bytes
      // unreadable.
      if (paramName == kZIVParameterOrigin) {
        if (!value->isString()) return std::nullopt;
        origin = value->object().asString();
      } else {
        // A repeated param name keeps the later value.
        parameters[paramName] = std::move(value);
      }
    } else if (key == kEventTimestampKey && !millis) {
      millis.emplace();
      if (!r.varint64(&*millis)) return std::nullopt;
    } else if (key == kEventPreviousKey && !previousMillis) {
      previousMillis.emplace();
      if (!r.varint64(&*previousMillis)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!origin) return std::nullopt;
  // An explicit timestamp overrides the stored one; stored millis are read as signed, e.g. 1500
  // becomes 1.5.
  const double time = timestamp ? *timestamp : static_cast<int64_t>(millis.value_or(0)) / 1000.0;
  const double previous = static_cast<int64_t>(previousMillis.value_or(0)) / 1000.0;
  return initWithTypedParameters(*origin, false, name, time, previous,
                                 std::make_shared<Parameters>(std::move(parameters)), std::nullopt);
}

namespace {

// A length-delimited field's length as the encoder writes it: the fewest varint bytes, within the
// limits PlainReader::bytes() reads.
bool CanonicalLength(PlainReader& r, size_t* length) {
  // Rewinds r to the start of the content, so the caller reads the content itself after the
  // length.
  const uint8_t* start = r.p;
  std::string_view content;
  if (!r.bytes(&content)) return false;
  *length = content.size();
  r.p = reinterpret_cast<const uint8_t*>(content.data());
  // E.g. the length 5 written as the two bytes 0x85 0x00 reads correctly but is longer than
  // VarintSize(5) = 1, so it is rejected.
  return static_cast<size_t>(r.p - start) == VarintSize(content.size());
}

// A varint as the encoder writes it: the fewest bytes.
bool CanonicalVarint(PlainReader& r, uint64_t* value) {
  const uint8_t* start = r.p;
  // Likewise, a value padded with extra continuation bytes is refused.
  return r.varint64(value) && static_cast<size_t>(r.p - start) == VarintSize(*value);
}

// Calls f(name, content) for each EventParam of stored parameter bytes (the form
// initKeepingStoredBytes() accepted) until f answers false.
template <typename F>
void ForEachStoredParam(const fnd::Data& bytes, F&& f) {
  // Relies on each param starting with its name field, which initKeepingStoredBytes() checked
  // before keeping the bytes; the walk stops at the first field that does not read.
  PlainReader r{bytes.data(), bytes.data() + bytes.size()};
  while (!r.done()) {
    uint8_t key;
    std::string_view content;
    if (!r.key(&key) || !r.bytes(&content)) return;
    PlainReader c{reinterpret_cast<const uint8_t*>(content.data()),
                  reinterpret_cast<const uint8_t*>(content.data()) + content.size()};
    std::string_view name;
    if (!c.key(&key) || !c.bytes(&name)) return;
    if (!f(name, content)) return;
  }
}

}  // namespace

// Answers nullopt for bytes not in the plain stored form. It answers an optional holding null when
// the form is right but the origin or name fails their rules. Otherwise it returns an event that
// keeps the parameter bytes undecoded.
std::optional<std::shared_ptr<ZIVEvent>> ZIVEvent::initKeepingStoredBytes(
    std::span<const uint8_t> encoded, const std::string& name, std::optional<double> timestamp) {
  // The form encodedProtoEvent(false) writes: the parameters in name order, each its name and one
  // value, then the timestamp and the previous timestamp (when there is one), every length and
  // number in the fewest bytes. Re-encoding such parameters gives these bytes back.
  PlainReader r{encoded.data(), encoded.data() + encoded.size()};
  // Reused from call to call on each thread: reading a row allocates only the kept bytes.
  thread_local std::vector<ZIVParameterView> views;
  // The views point into encoded and are read only during this call.
  views.clear();
  std::optional<std::string_view> origin;
  bool conversion = false;
  // Params come first; the first byte that is not a params key ends them.
  while (!r.done() && *r.p == kEventParamsKey) {
    ++r.p;
    size_t length = 0;
    if (!CanonicalLength(r, &length)) return std::nullopt;
    PlainReader c{r.p, r.p + length};
    // c covers this param alone, and r jumps past it.
    r.p += length;
    uint8_t key;
    size_t nameLength = 0;
    if (!c.key(&key) || key != kParamNameKey || !CanonicalLength(c, &nameLength)) {
      return std::nullopt;
    }
    ZIVParameterView view{std::string_view(reinterpret_cast<const char*>(c.p), nameLength), {}};
    c.p += nameLength;
    if (!fnd::IsValidUTF8(view.name)) return std::nullopt;
    // Names must rise strictly, which also refuses a name given twice.
    if (!views.empty() && !(views.back().name < view.name)) return std::nullopt;
    if (!c.key(&key)) return std::nullopt;
    if (key == kParamStringKey) {
      size_t textLength = 0;
      if (!CanonicalLength(c, &textLength)) return std::nullopt;
      view.text = std::string_view(reinterpret_cast<const char*>(c.p), textLength);
      c.p += textLength;
      if (!fnd::IsValidUTF8(*view.text)) return std::nullopt;
    } else if (key == kParamIntKey) {
      uint64_t number = 0;
      if (!CanonicalVarint(c, &number)) return std::nullopt;
      // Only a conversion flag of exactly 1 counts, matching flagIsSet().
      if (view.name == kZIVParameterConversion && number == 1) conversion = true;
    } else if (key == kParamDoubleKey) {
      uint64_t bits = 0;
      if (!c.fixed64(&bits)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Bytes left after the value, such as a second value, are outside the form.
    if (!c.done()) return std::nullopt;
    if (view.name == kZIVParameterOrigin) {
      if (!view.text) return std::nullopt;
      origin = view.text;
    }
    views.push_back(view);
  }
  // The kept bytes end here: only the params are stored, and the event fields are rebuilt whenever
  // the event is written.
  const uint8_t* parametersEnd = r.p;
  uint8_t key;
  uint64_t millis = 0;
  uint64_t previousMillis = 0;
  // The timestamp is required; the previous timestamp is optional but must end the bytes.
  if (!r.key(&key) || key != kEventTimestampKey || !CanonicalVarint(r, &millis)) {
    return std::nullopt;
  }
  if (!r.done() && (!r.key(&key) || key != kEventPreviousKey ||
                    !CanonicalVarint(r, &previousMillis) || !r.done())) {
    return std::nullopt;
  }
  if (!origin) return std::nullopt;
  // A conversion's value check and normalising work on the typed parameters.
  if (conversion || name == "ad_impression" || name == kZIVEventAdImpression) return std::nullopt;
  const ZIVParameterLimits limits = ZIVCurrentParameterLimits();
  if (!ZIVParameterViewsAreNormalized(views, name, limits)) return std::nullopt;
  const double time = timestamp ? *timestamp : static_cast<int64_t>(millis) / 1000.0;
  const double previous = static_cast<int64_t>(previousMillis) / 1000.0;
  const std::string originText(*origin);
  if (!checkOriginAndName(originText, false, name, time, previous)) {
    // A null event inside the optional is a refusal, not a form the general reader should try.
    return std::shared_ptr<ZIVEvent>();
  }
  std::shared_ptr<ZIVEvent> event(
      new ZIVEvent(originText, name, time, previous,
                   std::make_shared<const fnd::Data>(encoded.data(), parametersEnd)));
  // Recording the limits lets copies reuse the bytes without normalising again.
  event->normalizedUnder_ = limits;
  return event;
}

// Copies keep sharing the same bytes; the new event changes only the previous timestamp.
std::shared_ptr<ZIVEvent> ZIVEvent::copyKeepingStoredBytes(double previousTimestamp) const {
  // Same origin and name as this event, which passed their rules; the parameters passed under
  // limits that still hold.
  if (!encodedParameters_ || !normalizedUnder_ || shouldValidateParams() ||
      *normalizedUnder_ != ZIVCurrentParameterLimits()) {
    return nullptr;
  }
  // Same log as checkOriginAndName(), since that check is skipped here.
  if (previousTimestamp > timestamp_) {
    Log(ZIVLogLevel::kSilentMonitoredWarning, 16002,
        "Event created with previous timestamp after current timestamp");
  }
  std::shared_ptr<ZIVEvent> event(
      new ZIVEvent(origin_, name_, timestamp_, previousTimestamp, encodedParameters_));
  event->normalizedUnder_ = normalizedUnder_;
  return event;
}

// Lazily decodes stored bytes into the map; std::call_once makes concurrent first calls decode
// only once. Params that fail to read are left out.
const ZIVEvent::Parameters& ZIVEvent::parameters() const {
  if (encodedParameters_) {
    std::call_once(decodeOnce_, [this] {
      // A map already present is kept.
      if (parameters_) return;
      auto decoded = std::make_shared<Parameters>();
      ForEachStoredParam(*encodedParameters_, [&](std::string_view, std::string_view content) {
        std::string name;
        ZIVValuePtr value;
        if (ReadPlainParam(content, &name, &value)) (*decoded)[name] = std::move(value);
        return true;
      });
      parameters_ = std::move(decoded);
    });
  }
  return *parameters_;
}

// When the event holds stored bytes, finds one parameter without decoding the whole map.
ZIVValuePtr ZIVEvent::parameter(std::string_view name) const {
  if (!encodedParameters_) {
    auto it = parameters_->find(std::string(name));
    return it == parameters_->end() ? nullptr : it->second;
  }
  ZIVValuePtr found;
  // The names are in order: the walk stops at the first one past `name`.
  ForEachStoredParam(*encodedParameters_, [&](std::string_view stored, std::string_view content) {
    // Names before the wanted one are skipped; the first name not before it ends the walk, found
    // or not.
    if (stored < name) return true;
    if (stored == name) {
      std::string ignored;
      (void)ReadPlainParam(content, &ignored, &found);
    }
    return false;
  });
  return found;
}

// found reflects the last name visited: the walk stops at the first name not before the wanted
// one, which is either that name or a later one.
bool ZIVEvent::hasParameter(std::string_view name) const {
  if (!encodedParameters_) return parameters_->count(std::string(name)) != 0;
  bool found = false;
  ForEachStoredParam(*encodedParameters_, [&](std::string_view stored, std::string_view) {
    found = stored == name;
    return stored < name;
  });
  return found;
}

// The direct writer is tried first; the built message is the fallback for item lists and other
// non-plain values.
std::optional<fnd::Data> ZIVEvent::encodedProtoEvent(bool withName) const {
  if (std::optional<fnd::Data> direct = directProtoEvent(withName)) return direct;
  auto proto = builtProtoEvent();
  if (!proto) return std::nullopt;
  if (!withName) NANOClearField(proto.get(), APMPBEvent::kName);
  return proto->protoBuffer();
}

std::optional<size_t> ZIVEvent::encodedProtoEventSize(bool withName) const {
  if (std::optional<size_t> direct = directProtoEventSize(withName)) return direct;
  // With no direct size, the message is fully encoded just to be measured.
  std::optional<fnd::Data> encoded = encodedProtoEvent(withName);
  if (!encoded) return std::nullopt;
  return encoded->size();
}

std::shared_ptr<APMPBEvent> ZIVEvent::protoEvent() const {
  // Decoding the direct bytes gives the message that builtProtoEvent() makes, field for field,
  // in a fraction of the time of setting each field through the accessors.
  if (std::optional<fnd::Data> direct = directProtoEvent(true)) {
    if (auto proto = APMPBEvent::initWithBuffer(*direct)) return proto;
  }
  return builtProtoEvent();
}

// Sets each field through the accessors. As in the direct writer, the previous timestamp is set
// only when above DBL_EPSILON.
std::shared_ptr<APMPBEvent> ZIVEvent::builtProtoEvent() const {
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  if (!proto) return nullptr;
  NANOSetString(proto.get(), APMPBEvent::kName, fnd::Value(name_));
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(proto.get(), APMPBEvent::kPreviousTimestampMillis,
                 ZIVMillisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(proto.get(), APMPBEvent::kTimestampMillis, ZIVMillisecondsFromSeconds(timestamp_));
  fnd::Array params =
      ZIVEventParamProtoFromDictionary(ZIVParametersAsDictionary(parameters()), name_, false);
  NANOSetArray(proto.get(), APMPBEvent::kParams, &params);
  return proto;
}

// ---- ZIVEventAggregates.

ZIVEventAggregates::ZIVEventAggregates(std::string name, int32_t lifetimeCount,
                                       int32_t currentBundleCount, int32_t currentSessionCount,
                                       double lastFireTimestamp)
    : name_(std::move(name)),
      lifetimeCount_(lifetimeCount),
      currentBundleCount_(currentBundleCount),
      currentSessionCount_(currentSessionCount),
      lastFireTimestamp_(lastFireTimestamp) {}

// Refuses an invalid internal name and any negative count; the last-fire timestamp is not checked.
std::shared_ptr<ZIVEventAggregates> ZIVEventAggregates::initWithName(const std::string& name,
                                                                     int32_t lifetimeCount,
                                                                     int32_t currentBundleCount,
                                                                     int32_t currentSessionCount,
                                                                     double lastFireTimestamp) {
  if (!ZIVDataTypeValidator::isValidInternalEventName(fnd::Value(name))) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    Log(ZIVLogLevel::kSilentMonitoredWarning, 17000,
        "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  return std::shared_ptr<ZIVEventAggregates>(new ZIVEventAggregates(
      name, lifetimeCount, currentBundleCount, currentSessionCount, lastFireTimestamp));
}

namespace {

void IncrementCount(int32_t* count, int64_t code, const char* message) {
  // A count at int32's maximum restarts at 0 with a log line instead of overflowing.
  if (*count == std::numeric_limits<int32_t>::max()) {
    Log(ZIVLogLevel::kSilentMonitoredWarning, code, message);
    *count = 0;
    return;
  }
  ++*count;
}

}  // namespace

void ZIVEventAggregates::incrementLifetimeCount() {
  IncrementCount(&lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void ZIVEventAggregates::incrementCurrentBundleCount() {
  IncrementCount(&currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void ZIVEventAggregates::incrementCurrentSessionCount() {
  IncrementCount(&currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}
