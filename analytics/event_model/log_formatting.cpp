/*
 * Turns event names, parameter names, user property names and parameter dictionaries into log
 * text. A ZIVLogFormattingMode, read from the monitor's debug flag and the runtime class registry,
 * decides how much formatting is done. Outside debug mode, values fall back to their plain
 * description, and an internal name gets its table key shown only when debug mode is on and
 * DEVAzodavevu is registered. Each formatter has an overload that reads the current mode afresh.
 * Arrays of items go to the array formatter, which calls back into the dictionary formatter one
 * indentation level deeper.
 */
#include "analytics/event_model/log_formatting.h"

#include <algorithm>
#include <vector>

#include "analytics/event_model/event_util.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/runtime_classes/runtime_class_registry.h"
#include "analytics/foundation/value.h"
#include "platform/foundation/text.h"

namespace {

constexpr const char* kNestedIndentation = "    ";

// The plain text of an object: a string as it is, anything else its description.
std::string Describe(const fnd::Value& object) {
  return object.isString() ? object.asString() : object.description();
}

// Looks up the code in the error code name table, so 28 becomes
// "ItemScopedCustomParameterLimitReached (28)", while a code without a name, such as 26, stays
// "26".
std::string ErrorCodeText(const ZIVValue& value) {
  const fnd::Value* name = ZIVErrorEventCodeNames().find(fnd::Value::Int64(value.int64Value()));
  const std::string code = std::to_string(value.int64Value());
  return name ? name->asString() + " (" + code + ")" : code;
}

// Arrays, plain or typed, go to the nested formatter. An int64 under the _err key gets its code
// name in debug mode. Other typed values use their own description, and anything else uses
// Describe.
std::string ValueText(const fnd::Value& key, const fnd::Value& value,
                      const ZIVLogFormattingMode& mode) {
  if (value.isArray()) return ZIVFormattedNestedParametersDescription(value, mode);
  if (auto typed = value.recordAs<ZIVValue>()) {
    if (typed->isArray()) {
      return ZIVFormattedNestedParametersDescription(fnd::Value(*typed->arrayValue()), mode);
    }
    if (key.isString() && key.asString() == kZIVParameterError && mode.debugMode &&
        typed->isInt64()) {
      return ErrorCodeText(*typed);
    }
    return typed->description();
  }
  return Describe(value);
}

}  // namespace

ZIVLogFormattingMode ZIVLogFormattingMode::current() {
  ZIVLogFormattingMode mode;
  mode.debugMode = ZIVMonitor::sharedMonitor()->isDebugModeEnabled();
  mode.publicInterfacePresent =
      ZIVRuntimeClassRegistry::sharedRegistry().classNamed("DEVAzodavevu") != nullptr;
  return mode;
}

// Returns the name unchanged when it is empty, public, or has nothing to look up. Otherwise it
// searches the table for a key whose value equals the name and returns it as "key (name)".
std::string ZIVFormattedName(const fnd::Value& name, const fnd::Dictionary& table,
                             const ZIVLogFormattingMode& mode) {
  if (!name.isString()) return Describe(name);
  const std::string& text = name.asString();
  if (text.empty() || table.empty() || ZIVEventUtilIsPublicName(name)) return text;
  if (!mode.debugMode || !mode.publicInterfacePresent) return text;
  const fnd::Value* found = nullptr;
  for (const auto& [key, value] : table) {
    if (value != name) continue;
    found = &key;
    // A key with this prefix is remembered, but the search goes on, so a later key without the
    // prefix replaces it. If only prefixed keys match, the last one seen is used.
    if (!fnd::HasPrefix(key.asString(), "zudiroru_")) break;
  }
  return found ? Describe(*found) + " (" + text + ")" : text;
}

std::string ZIVFormattedName(const fnd::Value& name, const fnd::Dictionary& table) {
  return ZIVFormattedName(name, table, ZIVLogFormattingMode::current());
}

std::string ZIVFormattedEventName(const fnd::Value& name, const ZIVLogFormattingMode& mode) {
  return ZIVFormattedName(name, ZIVInternalEventNames(), mode);
}
std::string ZIVFormattedEventName(const fnd::Value& name) {
  return ZIVFormattedEventName(name, ZIVLogFormattingMode::current());
}

std::string ZIVFormattedParameterName(const fnd::Value& name, const ZIVLogFormattingMode& mode) {
  return ZIVFormattedName(name, ZIVInternalParameterNames(), mode);
}
std::string ZIVFormattedParameterName(const fnd::Value& name) {
  return ZIVFormattedParameterName(name, ZIVLogFormattingMode::current());
}

std::string ZIVFormattedUserPropertyName(const fnd::Value& name, const ZIVLogFormattingMode& mode) {
  // Names starting with the experiment prefix are shown as experiment_id in every mode, before any
  // table lookup.
  if (name.isString() && name.asString().rfind(kZIVEventExperimentPrefix, 0) == 0) {
    return "experiment_id (" + name.asString() + ")";
  }
  return ZIVFormattedName(name, ZIVInternalUserPropertyNames(), mode);
}
std::string ZIVFormattedUserPropertyName(const fnd::Value& name) {
  return ZIVFormattedUserPropertyName(name, ZIVLogFormattingMode::current());
}

std::string ZIVFormattedParametersDescriptionWithIndentation(const fnd::Value& parameters,
                                                             const std::string& indentation,
                                                             const ZIVLogFormattingMode& mode) {
  // Outside debug mode, or for anything but a dictionary, the plain description is returned.
  if (!mode.debugMode || !parameters.isDictionary()) return Describe(parameters);
  std::vector<std::string> lines;
  for (const auto& [key, value] : *parameters.dictionary()) {
    lines.push_back(indentation + kNestedIndentation + ZIVFormattedParameterName(key, mode) +
                    " = " + ValueText(key, value, mode) + ";\n");
  }
  // Every line begins with the same indentation, so sorting whole lines orders them by displayed
  // name without regard to case. stable_sort keeps lines that compare equal in dictionary order.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return fnd::CaseInsensitiveCompare(a, b) < 0;
  });
  std::string text = indentation + "{\n";
  for (const std::string& line : lines) text += line;
  return text + indentation + "}";
}

std::string ZIVFormattedParametersDescriptionWithIndentation(const fnd::Value& parameters,
                                                             const std::string& indentation) {
  return ZIVFormattedParametersDescriptionWithIndentation(parameters, indentation,
                                                          ZIVLogFormattingMode::current());
}

std::string ZIVFormattedParametersDescription(const fnd::Value& parameters,
                                              const ZIVLogFormattingMode& mode) {
  return ZIVFormattedParametersDescriptionWithIndentation(parameters, std::string(), mode);
}
std::string ZIVFormattedParametersDescription(const fnd::Value& parameters) {
  return ZIVFormattedParametersDescription(parameters, ZIVLogFormattingMode::current());
}

std::string ZIVFormattedNestedParametersDescription(const fnd::Value& array,
                                                    const ZIVLogFormattingMode& mode) {
  // Each element is formatted with one level of indentation and separated by a comma and newline;
  // the closing bracket gets the same indentation.
  if (!mode.debugMode || !array.isArray()) return Describe(array);
  std::string text = "[\n";
  bool first = true;
  for (const fnd::Value& element : *array.array()) {
    if (!first) text += ",\n";
    first = false;
    text += ZIVFormattedParametersDescriptionWithIndentation(element, kNestedIndentation, mode);
  }
  return text + "\n" + kNestedIndentation + "]";
}
std::string ZIVFormattedNestedParametersDescription(const fnd::Value& array) {
  return ZIVFormattedNestedParametersDescription(array, ZIVLogFormattingMode::current());
}
