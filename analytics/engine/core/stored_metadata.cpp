#include "analytics/engine/core/stored_metadata.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "analytics/config/remote_config_table.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/user_attribute.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// A code point takes at most 4 bytes of UTF-8: a text of more bytes than this has more code points
// than any check accepts, and is refused without being counted (or logged whole).
constexpr size_t kMaxNameBytes = 4 * static_cast<size_t>(ZIVDataTypeUserAttributeMaxNameLength);
constexpr size_t kMaxValueBytes = 4 * static_cast<size_t>(ZIVDataTypePSMValueMaxValueLength);
constexpr size_t kMaxPublicProperties = static_cast<size_t>(kZIVConfigMaxPublicUserPropertiesMax);
constexpr size_t kMaxProperties = static_cast<size_t>(ZIVDatabaseAllUserAttributeMaxCount);
constexpr uint32_t kUserAttributesTag = 3;
constexpr uint32_t kConsentDiagnosticsTag = 71;
constexpr uint32_t kCorePlatformServicesTag = 73;

// The most bytes all occurrences of a field other than the user properties may take together.
size_t FieldMaxBytes(uint32_t tag) {
  return tag == kCorePlatformServicesTag ? ZIVMetadataCorePlatformServicesMaxBytes
                                         : ZIVMetadataFieldMaxBytes;
}

// Whether the upload writes the field into every bundle that lacks it (ZIVUpdateDMAConsentSignals):
// the consent diagnostics, the DMA region and the core platform services.
bool IsRewrittenAtUpload(uint32_t tag) {
  return tag >= kConsentDiagnosticsTag && tag <= kCorePlatformServicesTag;
}

// One top-level field occurrence of an encoding: its tag and where its bytes (key included) lie.
struct WireField {
  uint32_t tag;
  size_t begin;
  size_t end;
};

std::optional<uint64_t> ReadVarint(const fnd::Data& bytes, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const uint8_t byte = bytes[at++];
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

// The top-level fields of an encoding, in order; nullopt when the bytes are not a sequence of
// well-formed fields (an encoding of ours always is).
std::optional<std::vector<WireField>> TopLevelFields(const fnd::Data& bytes) {
  std::vector<WireField> fields;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t begin = at;
    const std::optional<uint64_t> key = ReadVarint(bytes, at);
    if (!key) return std::nullopt;
    size_t length = 0;
    switch (*key & 7) {
      case 0:
        if (!ReadVarint(bytes, at)) return std::nullopt;
        break;
      case 1:
        length = 8;
        break;
      case 2: {
        const std::optional<uint64_t> declared = ReadVarint(bytes, at);
        if (!declared || *declared > bytes.size() - at) return std::nullopt;
        length = static_cast<size_t>(*declared);
        break;
      }
      case 5:
        length = 4;
        break;
      default:
        return std::nullopt;
    }
    if (length > bytes.size() - at) return std::nullopt;
    at += length;
    fields.push_back({static_cast<uint32_t>(*key >> 3), begin, at});
  }
  return fields;
}

// The stored bytes without the user properties and the fields that encode to more than a write
// makes; nullopt when nothing is that large, or the bytes are not well-formed fields (they do
// not decode either).
std::optional<fnd::Data> WithoutOversizedFields(const fnd::Data& stored,
                                                ZIVDroppedMetadataParts* dropped) {
  const std::optional<std::vector<WireField>> fields = TopLevelFields(stored);
  if (!fields) return std::nullopt;
  std::map<uint32_t, size_t> sizes;
  for (const WireField& field : *fields) {
    if (field.tag != kUserAttributesTag) sizes[field.tag] += field.end - field.begin;
  }
  auto oversized = [&](const WireField& field) {
    if (field.tag == kUserAttributesTag) return field.end - field.begin > ZIVMetadataFieldMaxBytes;
    return sizes[field.tag] > FieldMaxBytes(field.tag);
  };
  std::set<uint32_t> droppedTags;
  fnd::Data kept;
  for (const WireField& field : *fields) {
    if (!oversized(field)) {
      kept.insert(kept.end(), stored.begin() + static_cast<std::ptrdiff_t>(field.begin),
                  stored.begin() + static_cast<std::ptrdiff_t>(field.end));
    } else if (field.tag == kUserAttributesTag) {
      ++dropped->userProperties;
    } else {
      droppedTags.insert(field.tag);
    }
  }
  if (kept.size() == stored.size()) return std::nullopt;
  dropped->fields += static_cast<int64_t>(droppedTags.size());
  dropped->rewrittenFields += static_cast<int64_t>(
      std::count_if(droppedTags.begin(), droppedTags.end(), IsRewrittenAtUpload));
  return kept;
}

// Whether a property's name and value pass the checks of a property being set.
bool IsWritableProperty(const APMPBUserAttribute& property, const std::string& name) {
  if (name.size() > kMaxNameBytes) return false;
  ZIVValuePtr value;
  if (NANOHasField(&property, APMPBUserAttribute::kStringValue)) {
    std::optional<std::string> text = NANOGetString(&property, APMPBUserAttribute::kStringValue);
    if (!text || text->size() > kMaxValueBytes) return false;
    value = ZIVValue::initWithString(std::move(*text));
  } else if (NANOHasField(&property, APMPBUserAttribute::kDoubleValue)) {
    value = ZIVValue::initWithDouble(NANOGetDouble(&property, APMPBUserAttribute::kDoubleValue));
  } else if (NANOHasField(&property, APMPBUserAttribute::kIntValue)) {
    value = ZIVValue::initWithInt64(NANOGetInt64(&property, APMPBUserAttribute::kIntValue));
  }
  return value && ZIVUserAttribute::initWithOrigin("", name, std::move(value), 0) != nullptr;
}

// Drops from the message's user properties those no write could have stored.
void KeepWritableUserProperties(Bundle& metadata, int64_t* dropped) {
  auto properties =
      NANOGetArray(&metadata, Bundle::kUserAttributes, &APMPBUserAttribute::messageClass());
  if (!properties) return;
  fnd::Array kept;
  std::set<std::string> names;
  size_t publicCount = 0;
  for (const fnd::Value& item : *properties) {
    auto property = item.recordAs<APMPBUserAttribute>();
    if (!property || kept.size() >= kMaxProperties) continue;
    std::string name = NANOGetString(property.get(), APMPBUserAttribute::kName).value_or("");
    const bool isPublic = !name.empty() && name[0] != '_';
    if (isPublic && publicCount >= kMaxPublicProperties) continue;
    if (names.count(name) || !IsWritableProperty(*property, name)) continue;
    names.insert(std::move(name));
    if (isPublic) ++publicCount;
    kept.push_back(item);
  }
  if (kept.size() == properties->size()) return;
  *dropped += static_cast<int64_t>(properties->size() - kept.size());
  NANOSetArray(&metadata, Bundle::kUserAttributes, &kept);
}

}  // namespace

ZIVCheckedMetadata ZIVMetadataWithinWrittenBounds(const fnd::Data& stored) {
  ZIVCheckedMetadata checked;
  std::optional<fnd::Data> kept = WithoutOversizedFields(stored, &checked.dropped);
  checked.metadata = Bundle::initWithBuffer(kept ? *kept : stored);
  if (!checked.metadata) return checked;
  KeepWritableUserProperties(*checked.metadata, &checked.dropped.userProperties);
  if (checked.dropped.total() > 0) checked.cutDown = checked.metadata->protoBuffer();
  return checked;
}
