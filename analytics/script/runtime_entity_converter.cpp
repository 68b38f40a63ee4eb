#include "analytics/script/runtime_entity_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "analytics/proto/field_accessors.h"
#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/proto/message_info.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/object_manager.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/map_value.h"
#include "analytics/script/work_meter.h"
#include "platform/foundation/text.h"

// Every tree this converter takes decodes: statements nested up to the nesting limit, and a leaf
// value under the deepest one.
static_assert(kNanoMaxProgramNestingDepth == APMPMaximumNestingDepth + 1,
              "the codecs must decode program trees exactly as deep as the runtime converts them");

// A conversion for the host that reaches more values than its cap fails with the resource limit,
// within the instructions of an event.
static_assert(APMPMaximumHostConversionValues * APMPInstructionsPerConvertedEntry <
                  static_cast<size_t>(APMPInstructionCountHardLimit),
              "the cap of a host conversion must come before the instruction limit");

namespace {

enum EntityType : int32_t {
  kEntityString = 1,
  kEntityNumber = 2,
  kEntityBoolean = 3,
  kEntityStatement = 4,
};

APMPValueRef Fail(APMPError* error, int64_t code) {
  APMPSetError(error, code);
  return APMPUndefined();
}

// What converting a tree made: entries and code units. With a scope they are charged to the
// loading program as they are made (entries as element work, texts as code units), so that a
// large tree stops where its load's budget or its stop point is reached.
class TreeCost {
 public:
  TreeCost() = default;
  explicit TreeCost(const APMPScopeRef& scope) {
    entries_.emplace(scope, APMPElementsPerInstruction);
    units_.emplace(scope, APMPCodeUnitsPerInstruction);
  }
  [[nodiscard]] bool addEntry(APMPError* error) { return !entries_ || entries_->add(1, error); }
  [[nodiscard]] bool addUnits(size_t units, APMPError* error) {
    return !units_ || units_->add(units, error);
  }

 private:
  std::optional<APMPWorkMeter> entries_;
  std::optional<APMPWorkMeter> units_;
};

// The fields of an entity record, read in place: a tree is converted in one pass over the
// decoded records, without copying any subtree.
const NanoField* FieldOf(const NanoMessageInfo& info, int32_t position) {
  return info.hasSlots() ? info.field(position) : nullptr;
}

// The text of a string field, as the accessors read it: absent for no field, no bytes or bytes
// that are not UTF-8.
std::optional<std::string> TextOf(const NanoMessageInfo& info, int32_t position) {
  const NanoField* field = FieldOf(info, position);
  const NanoString* string = field ? field->string() : nullptr;
  if (!string || !string->bytes || !fnd::IsValidUTF8(*string->bytes)) return std::nullopt;
  return *string->bytes;
}

const uint64_t* CellOf(const NanoMessageInfo& info, int32_t position) {
  const NanoField* field = FieldOf(info, position);
  return field ? field->cell() : nullptr;
}

APMPValueRef ValueFromRecord(const NanoMessageInfo& info, int depth, TreeCost* cost,
                             APMPError* error);

APMPValueRef StatementFromRecord(const NanoMessageInfo& info, int depth, TreeCost* cost,
                                 APMPError* error) {
  std::optional<std::string> code = TextOf(info, APMPBRuntimeEntity::kStringValue);
  if (!code) return Fail(error, APMPErrorCodeMissingCommandCode);
  if (depth >= APMPMaximumNestingDepth) return Fail(error, APMPErrorCodeResourceLimit);
  if (!cost->addUnits(code->size(), error)) return APMPUndefined();
  APMPValueList arguments;
  const NanoField* children = FieldOf(info, APMPBRuntimeEntity::kChildren);
  const NanoArray* array = children ? children->array() : nullptr;
  if (array && array->items) {
    arguments.reserve(array->items->size());
    for (const auto& item : *array->items) {
      const NanoMessageInfo* child = item ? item->message() : nullptr;
      if (!child) continue;  // The accessors skip an item they cannot read.
      arguments.push_back(ValueFromRecord(*child, depth + 1, cost, error));
      if (*error) return APMPUndefined();
    }
  }
  return APMPMakeRef<APMPStatementValue>(fnd::ToUTF16(*code), std::move(arguments));
}

APMPValueRef ValueFromRecord(const NanoMessageInfo& info, int depth, TreeCost* cost,
                             APMPError* error) {
  if (!cost->addEntry(error)) return APMPUndefined();
  const uint64_t* type = CellOf(info, APMPBRuntimeEntity::kType);
  switch (type ? static_cast<int32_t>(static_cast<uint32_t>(*type)) : 0) {
    case kEntityString: {
      std::string text = TextOf(info, APMPBRuntimeEntity::kTag4String).value_or(std::string());
      if (!cost->addUnits(text.size(), error)) return APMPUndefined();
      return APMPStringValue::stringWithUTF8(text);
    }
    case kEntityNumber: {
      double number = std::numeric_limits<double>::quiet_NaN();
      if (const uint64_t* cell = CellOf(info, APMPBRuntimeEntity::kNumberValue)) {
        std::memcpy(&number, cell, sizeof(number));
      }
      return APMPNumberValue::numberWithDouble(number);
    }
    case kEntityBoolean: {
      const uint64_t* cell = CellOf(info, APMPBRuntimeEntity::kBoolValue);
      return APMPBooleanValue::booleanValueWithBool(cell && (*cell & 0xFF) == 1);
    }
    case kEntityStatement:
      return StatementFromRecord(info, depth, cost, error);
    default:
      return Fail(error, APMPErrorCodeUnknownEntityType);
  }
}

// The record of an entity message, or an empty record when it has none.
const NanoMessageInfo& RecordOf(const APMPBRuntimeEntity& entity) {
  static const NanoMessageInfo* empty = new NanoMessageInfo();
  const NanoMessageInfo* info = entity.messageInfo();
  return info ? *info : *empty;
}

std::u16string KeyDescription(const fnd::Value& key) {
  if (const std::string* text = key.string()) return fnd::ToUTF16(*text);
  if (key.isInt()) return fnd::ToUTF16(std::to_string(key.asInt()));
  if (key.isDouble()) return APMPNumberToString(key.asDouble());
  if (key.isBool()) return key.asBool() ? u"1" : u"0";
  return fnd::ToUTF16(key.description());
}

// The work of one conversion between a program's values and the engine's objects, either way:
// every entry of a container, at any depth, is charged APMPInstructionsPerConvertedEntry as it is
// made, and every text its code units (APMPHostUnitsPerInstruction), to the instruction count of
// `scope` (without one, to the runtime active on the thread, if any). The charges check the
// event's stop point (the count polls it every APMPCpuPollInstructions), and one that finds the
// count at the limit stops the conversion with code 18: so does one after the values made have
// passed the event's memory allowance (memory_account.h puts the count at the limit then).
// Towards the host, every value reached also counts one (a value reached again through another
// reference counts again) and every text its code units, capped at APMPMaximumHostConversionSize
// and APMPMaximumHostConversionValues; what the objects made hold is estimated in bytes().
class ConversionBudget {
 public:
  explicit ConversionBudget(const APMPScopeRef& scope) : scope_(scope) {}

  // An entry of a container is about to be converted.
  [[nodiscard]] bool addEntry(APMPError* error) {
    return charge(APMPInstructionsPerConvertedEntry, error);
  }
  // A text of `units` code units is about to be converted.
  [[nodiscard]] bool addUnits(size_t units, APMPError* error) {
    pendingUnits_ += units;
    if (pendingUnits_ < APMPHostUnitsPerInstruction) return true;
    const size_t instructions = pendingUnits_ / APMPHostUnitsPerInstruction;
    pendingUnits_ %= APMPHostUnitsPerInstruction;
    // More than the whole limit fails the same way as the limit plus one.
    return charge(static_cast<int64_t>(std::min<size_t>(
                      instructions, static_cast<size_t>(APMPInstructionCountHardLimit) + 1)),
                  error);
  }
  // A value reached on the way to the host.
  [[nodiscard]] bool addHostValue(APMPError* error) {
    bytes_ += kHostValueBytes;
    if (++valuesReached_ > APMPMaximumHostConversionValues) {
      return APMPSetError(error, APMPErrorCodeResourceLimit);
    }
    return addHostSize(1, error);
  }
  // A text of `units` code units made for the host.
  [[nodiscard]] bool addHostText(size_t units, APMPError* error) {
    bytes_ += kHostValueBytes + static_cast<int64_t>(units) * kHostBytesPerUnit;
    return addHostSize(units, error) && addUnits(units, error);
  }
  // Values and code units counted towards the host's cap.
  size_t used() const { return used_; }
  // What the host's objects made hold, about.
  int64_t bytes() const { return bytes_; }

 private:
  // A host value (an entry's pair of values, the index of a dictionary, a text's own block) and a
  // code unit as UTF-8 (at most three bytes).
  static constexpr int64_t kHostValueBytes = 64;
  static constexpr int64_t kHostBytesPerUnit = 3;

  bool addHostSize(size_t amount, APMPError* error) {
    used_ += amount;
    if (used_ > APMPMaximumHostConversionSize) {
      return APMPSetError(error, APMPErrorCodeResourceLimit);
    }
    return true;
  }
  bool charge(int64_t instructions, APMPError* error) {
    return scope_ ? APMPChargeInstructions(scope_, instructions, error)
                  : APMPChargeActiveRuntime(instructions, error);
  }

  const APMPScopeRef scope_;
  size_t pendingUnits_ = 0;
  size_t used_ = 0;
  size_t valuesReached_ = 0;
  int64_t bytes_ = 0;
};

// A text of the host as a string value: charged by its length, and its memory reserved first.
APMPValueRef StringFromHost(const std::string& text, ConversionBudget& budget, APMPError* error) {
  // UTF-8 has at least one byte for every UTF-16 unit it makes.
  if (!budget.addUnits(text.size(), error)) return APMPUndefined();
  if (text.size() >= APMPFreeUnits &&
      !APMPReserveMemory(static_cast<int64_t>(text.size() * sizeof(char16_t)), error)) {
    return APMPUndefined();
  }
  return APMPStringValue::stringWithUTF8(text);
}

APMPValueRef ValueFromObject(const fnd::Value& object, const APMPScopeRef& scope, int depth,
                             ConversionBudget& budget, APMPError* error) {
  switch (object.kind()) {
    case fnd::Value::Kind::kNull:
      return APMPNull();
    case fnd::Value::Kind::kString:
      return StringFromHost(object.asString(), budget, error);
    case fnd::Value::Kind::kBool:
      return APMPBooleanValue::booleanValueWithBool(object.asBool());
    case fnd::Value::Kind::kInt:
    case fnd::Value::Kind::kDouble:
      return APMPNumberValue::numberWithDouble(object.asDouble());
    case fnd::Value::Kind::kDictionary: {
      if (depth >= APMPMaximumNestingDepth) return Fail(error, APMPErrorCodeResourceLimit);
      auto map = APMPObjectManager::mapValueWithScope(scope);
      for (const auto& [key, value] : *object.dictionary()) {
        if (!budget.addEntry(error)) return APMPUndefined();
        std::u16string name = KeyDescription(key);
        if (!budget.addUnits(name.size(), error)) return APMPUndefined();
        APMPValueRef converted = ValueFromObject(value, scope, depth + 1, budget, error);
        if (*error) return APMPUndefined();
        map->setValue(std::move(converted), name);
      }
      return map;
    }
    case fnd::Value::Kind::kArray: {
      if (depth >= APMPMaximumNestingDepth) return Fail(error, APMPErrorCodeResourceLimit);
      const fnd::Array& array = *object.array();
      if (array.size() > APMPMaximumArrayLength) return Fail(error, APMPErrorCodeResourceLimit);
      if (!APMPReserveMemory(static_cast<int64_t>(array.size()) * APMPMemoryPerElement, error)) {
        return APMPUndefined();
      }
      APMPValueList elements;
      elements.reserve(array.size());
      for (const auto& element : array) {
        if (!budget.addEntry(error)) return APMPUndefined();
        elements.push_back(ValueFromObject(element, scope, depth + 1, budget, error));
        if (*error) return APMPUndefined();
      }
      return APMPObjectManager::arrayValueWithArray(std::move(elements), scope);
    }
    default:
      return Fail(error, APMPErrorCodeNoScriptForm);
  }
}

std::optional<fnd::Value> ObjectFromValue(const APMPValueRef& value, int depth,
                                          ConversionBudget& budget, APMPError* error);

fnd::Dictionary DictionaryFromMap(const APMPMapValue& map, int depth, ConversionBudget& budget,
                                  APMPError* error) {
  fnd::Dictionary dictionary;
  if (depth >= APMPMaximumNestingDepth) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return dictionary;
  }
  for (const auto& [name, value] : map.propertyMap().entries()) {
    if (!budget.addEntry(error) || !budget.addHostText(name.size(), error)) return dictionary;
    std::optional<fnd::Value> converted = ObjectFromValue(value, depth + 1, budget, error);
    if (*error) return dictionary;
    if (converted) dictionary.set(fnd::Value(fnd::FromUTF16(name)), std::move(*converted));
  }
  return dictionary;
}

std::optional<fnd::Value> ObjectFromValue(const APMPValueRef& value, int depth,
                                          ConversionBudget& budget, APMPError* error) {
  if (!budget.addHostValue(error)) return std::nullopt;
  switch (value->kind()) {
    case APMPRuntimeValue::Kind::kNull:
      return std::nullopt;
    case APMPRuntimeValue::Kind::kUndefined:
      return fnd::Value("");
    case APMPRuntimeValue::Kind::kMap:
      return fnd::Value(
          DictionaryFromMap(static_cast<const APMPMapValue&>(*value), depth, budget, error));
    case APMPRuntimeValue::Kind::kArray: {
      fnd::Array array;
      if (depth >= APMPMaximumNestingDepth) {
        APMPSetError(error, APMPErrorCodeResourceLimit);
        return fnd::Value(std::move(array));
      }
      const auto& source = static_cast<const APMPArrayValue&>(*value);
      for (size_t i = 0; i < source.count(); ++i) {
        if (!budget.addEntry(error)) break;
        std::optional<fnd::Value> converted =
            ObjectFromValue(source.elementAtIndex(i), depth + 1, budget, error);
        if (*error) break;
        if (converted) array.push_back(std::move(*converted));
      }
      return fnd::Value(std::move(array));
    }
    case APMPRuntimeValue::Kind::kString: {
      const std::u16string& text = static_cast<const APMPStringValue&>(*value).value();
      if (!budget.addHostText(text.size(), error)) return std::nullopt;
      double number = APMPStringToNumber(text, error);
      if (*error) return std::nullopt;
      if (!std::isnan(number)) return fnd::Value(number);
      return fnd::Value(fnd::FromUTF16(text));
    }
    default: {
      APMPError numberError;
      double number = value->doubleValueOrError(&numberError);
      if (!numberError && !std::isnan(number)) return fnd::Value(number);
      std::u16string text = value->stringValueOrError(error);
      if (*error) return std::nullopt;
      if (!budget.addHostText(text.size(), error)) return std::nullopt;
      return fnd::Value(fnd::FromUTF16(text));
    }
  }
}

}  // namespace

APMPValueRef APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity, APMPError* error) {
  TreeCost cost;
  return ValueFromRecord(RecordOf(entity), 0, &cost, error);
}

APMPValueRef APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity, const APMPScopeRef& scope, APMPError* error) {
  TreeCost cost(scope);
  APMPValueRef value = ValueFromRecord(RecordOf(entity), 0, &cost, error);
  if (*error) return APMPUndefined();
  return value;
}

APMPValueRef APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity, APMPError* error) {
  TreeCost cost;
  return StatementFromRecord(RecordOf(entity), 0, &cost, error);
}

APMPValueRef APMPRuntimeEntityConverter::runtimeValueFromNSObject(const fnd::Value& object,
                                                                  const APMPScopeRef& scope,
                                                                  APMPError* error) {
  ConversionBudget budget(scope);
  return ValueFromObject(object, scope, 0, budget, error);
}

std::optional<fnd::Value> APMPRuntimeEntityConverter::objectFromRuntimeValue(
    const APMPValueRef& value, APMPError* error) {
  ConversionBudget budget(nullptr);
  return ObjectFromValue(value, 0, budget, error);
}

std::optional<fnd::Value> APMPRuntimeEntityConverter::objectFromRuntimeValue(
    const APMPValueRef& value, const APMPScopeRef& scope, APMPError* error, size_t* size,
    int64_t* bytes) {
  ConversionBudget budget(scope);
  std::optional<fnd::Value> object = ObjectFromValue(value, 0, budget, error);
  if (size) *size = budget.used();
  if (bytes) *bytes = budget.bytes();
  return object;
}

fnd::Dictionary APMPRuntimeEntityConverter::dictionaryFromMapValue(const APMPMapValue& map,
                                                                   APMPError* error) {
  ConversionBudget budget(nullptr);
  return DictionaryFromMap(map, 0, budget, error);
}
