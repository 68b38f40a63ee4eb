/*
 * Wraps one message record and its descriptor so the message can be encoded, compared, hashed and
 * described. It can also splice pre-encoded items of repeated message fields into the encoding
 * without decoding them. ReadVarint and ReadField form a small wire-format reader that walks
 * top-level fields, and APMPForEachField and APMPForEachElement expose that walk to callers. The
 * protoBufferWithItems and protoBufferWithElements overloads build Splice entries;
 * spliceIntoFields checks them against the record and inserts them, in tag order, into
 * protoBuffer()'s output. RecordFromBufferKeepingElements goes the other way: it cuts each named
 * field's run of elements out of a canonical encoding and decodes the rest.
 */
#include "analytics/proto/message_base.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "analytics/proto/nano_codec.h"

APMPBMessage::APMPBMessage(const ApmpbMessageDescriptor& descriptor,
                           std::unique_ptr<NanoMessageInfo> info)
    : descriptor_(descriptor), info_(std::move(info)) {}

APMPBMessage::~APMPBMessage() {
  // The record is released through the descriptor's free function, and only when the object still
  // holds one.
  if (info_) descriptor_.free(std::move(info_));
}

std::optional<fnd::Data> APMPBMessage::protoBuffer() const {
  if (!info_) return std::nullopt;
  fnd::Data data;
  if (descriptor_.encode(info_.get(), &data) < 0) return std::nullopt;
  return data;
}

// Seven bits go out per byte, low bits first, and the cast keeps only the low byte. For example,
// 300 (0x12C) gives 0xAC (0x2C with the continuation bit), then 300 >> 7 = 2 gives 0x02.
void APMPAppendVarint(fnd::Data* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

namespace {

bool ReadVarint(const uint8_t* bytes, size_t size, size_t* at, uint64_t* value) {
  *value = 0;
  // At most ten bytes are read (shifts 0 through 63). Running out of bytes, or a tenth byte that
  // still has its continuation bit, answers false.
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (*at >= size) return false;
    const uint8_t byte = bytes[(*at)++];
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// One top-level field of an encoding: its key, where it starts, where its content (the value, or
// a length-delimited field's bytes) starts, and where it ends.
struct FieldSpan {
  uint64_t key = 0;
  size_t start = 0;
  size_t content = 0;
  size_t end = 0;
};

// Reads the field at *at and moves past it; false for bytes that do not parse.
bool ReadField(const uint8_t* bytes, size_t size, size_t* at, FieldSpan* field) {
  field->start = *at;
  if (!ReadVarint(bytes, size, at, &field->key)) return false;
  uint64_t length = 0;
  // Only wire types 0 (varint), 1 (8 bytes), 2 (length-delimited) and 5 (4 bytes) are accepted;
  // groups and types 6 and 7 fail the parse.
  switch (field->key & 7) {
    case 0:
      field->content = *at;
      if (!ReadVarint(bytes, size, at, &length)) return false;
      // The varint was consumed while being skipped, so nothing more is skipped; content..end then
      // spans the varint's own bytes.
      length = 0;
      break;
    case 1:
      length = 8;
      break;
    case 2:
      if (!ReadVarint(bytes, size, at, &length)) return false;
      break;
    case 5:
      length = 4;
      break;
    default:
      return false;
  }
  // For the other types the content starts after any length prefix, which is where *at stands now.
  if ((field->key & 7) != 0) field->content = *at;
  // Comparing against the bytes left, rather than adding length to *at, keeps a huge declared
  // length from overflowing.
  if (length > size - *at) return false;
  *at += static_cast<size_t>(length);
  field->end = *at;
  return true;
}

// The offset of the first top-level field whose number is above `tag` (the end when none is):
// where an encoder that writes fields in tag order puts that field's items. nullopt for bytes
// that do not parse.
std::optional<size_t> OffsetAfterTag(const fnd::Data& bytes, uint32_t tag) {
  size_t at = 0;
  FieldSpan field;
  while (at < bytes.size()) {
    size_t next = at;
    uint64_t key;
    if (!ReadVarint(bytes.data(), bytes.size(), &next, &key)) return std::nullopt;
    // The key is peeked through `next` so that `at` still marks the field's start when it is
    // returned. For example, with fields tagged 1, 2, 4 and tag 3, the answer is the offset of the
    // tag-4 field. Fields whose number equals `tag` are passed over.
    if ((key >> 3) > tag) return at;
    if (!ReadField(bytes.data(), bytes.size(), &at, &field)) return std::nullopt;
  }
  return at;
}

}  // namespace

bool APMPForEachField(const uint8_t* bytes, size_t length,
                      const std::function<bool(const APMPField&)>& visit) {
  // Null bytes with zero length are an empty walk that answers true.
  if (!bytes && length > 0) return false;
  size_t at = 0;
  FieldSpan span;
  while (at < length) {
    if (!ReadField(bytes, length, &at, &span)) return false;
    APMPField field;
    field.number = static_cast<uint32_t>(span.key >> 3);
    field.wireType = static_cast<uint32_t>(span.key & 7);
    if (field.wireType == 0) {
      size_t valueAt = span.content;
      (void)ReadVarint(bytes, length, &valueAt, &field.value);  // Read once by ReadField.
    } else {
      field.content = bytes + span.content;
      field.size = span.end - span.content;
    }
    // An early stop asked for by visit still answers true; false is kept for bytes that do not
    // parse.
    if (!visit(field)) return true;
  }
  return true;
}

bool APMPForEachElement(const uint8_t* bytes, size_t length, uint32_t tag,
                        const std::function<bool(const uint8_t*, size_t)>& visit) {
  if (!bytes && length > 0) return false;
  size_t at = 0;
  FieldSpan field;
  while (at < length) {
    if (!ReadField(bytes, length, &at, &field)) return false;
    // Fields with other numbers, and fields with this number but another wire type, are skipped.
    if ((field.key >> 3) != tag || (field.key & 7) != 2) continue;
    if (!visit(bytes + field.content, field.end - field.content)) return true;
  }
  return true;
}

namespace {

// Appends each item as an element of the length-delimited field numbered `tag`.
void AppendItems(uint32_t tag, const std::vector<fnd::Data>& items, fnd::Data* out) {
  for (const fnd::Data& item : items) {
    // The key is the tag shifted by three with wire type 2; tag 3, for example, gives 0x1A.
    APMPAppendVarint(out, (static_cast<uint64_t>(tag) << 3) | 2);
    APMPAppendVarint(out, item.size());
    out->insert(out->end(), item.begin(), item.end());
  }
}

size_t ItemsSize(const std::vector<fnd::Data>& items) {
  size_t size = 0;
  // A key of a 32-bit tag takes at most 5 bytes and a length at most 10, so 16 bounds the overhead
  // per item. The sum is used only to reserve space.
  for (const fnd::Data& item : items) size += item.size() + 16;
  return size;
}

}  // namespace

std::optional<fnd::Data> APMPBMessage::protoBufferWithItems(
    int32_t position, const std::vector<fnd::Data>& items) const {
  return protoBufferWithItems(FieldItems{{position, &items}});
}

std::optional<fnd::Data> APMPBMessage::protoBufferWithElements(int32_t position,
                                                               const fnd::Data& elements) const {
  return protoBufferWithElements(FieldElements{{position, &elements}});
}

std::optional<fnd::Data> APMPBMessage::protoBufferWithItems(const FieldItems& fields) const {
  std::vector<Splice> splices;
  for (const auto& [position, items] : fields) {
    // The position is checked here because fields_type is indexed on the next line.
    if (!items || position < 0 || position >= descriptor_.field_count) return std::nullopt;
    // A singular message field can take no more than one item.
    if (!(descriptor_.fields_type[position] & kNanoKindRepeated) && items->size() > 1) {
      return std::nullopt;
    }
    const uint32_t tag = descriptor_.fields[position].tag;
    // The lambda keeps the caller's vector pointer, so the vector must live until spliceIntoFields
    // returns.
    splices.push_back(Splice{position, ItemsSize(*items), [tag, items = items](fnd::Data* out) {
                               AppendItems(tag, *items, out);
                             }});
  }
  return spliceIntoFields(std::move(splices));
}

std::optional<fnd::Data> APMPBMessage::protoBufferWithElements(const FieldElements& fields) const {
  std::vector<Splice> splices;
  for (const auto& [position, elements] : fields) {
    if (!elements) return std::nullopt;
    // The elements are copied verbatim and not parsed; the position is checked in
    // spliceIntoFields.
    splices.push_back(Splice{position, elements->size(), [elements = elements](fnd::Data* out) {
                               out->insert(out->end(), elements->begin(), elements->end());
                             }});
  }
  return spliceIntoFields(std::move(splices));
}

std::optional<fnd::Data> APMPBMessage::spliceIntoFields(std::vector<Splice> splices) const {
  if (!info_) return std::nullopt;
  size_t size = 0;
  for (const Splice& splice : splices) {
    const int32_t position = splice.position;
    if (position < 0 || position >= descriptor_.field_count) return std::nullopt;
    const uint32_t kind = descriptor_.fields_type[position];
    // Only message fields can receive spliced items.
    if (!(kind & kNanoKindMessage)) return std::nullopt;
    const NanoField* field = info_->field(position);
    // A repeated field must have its array present and empty, and a singular field must be unset,
    // so that the splice never duplicates what the record encodes itself.
    if (kind & kNanoKindRepeated) {
      const NanoArray* array = field ? field->array() : nullptr;
      if (!array || array->item_count != 0) return std::nullopt;
    } else if (field) {
      return std::nullopt;
    }
    size += splice.size;
  }
  // Splices are written in tag order to match the encoder. Equal positions have equal tags, so
  // after sorting any duplicates sit side by side.
  std::sort(splices.begin(), splices.end(), [&](const Splice& a, const Splice& b) {
    return descriptor_.fields[a.position].tag < descriptor_.fields[b.position].tag;
  });
  for (size_t i = 1; i < splices.size(); ++i) {
    if (splices[i].position == splices[i - 1].position) return std::nullopt;
  }
  std::optional<fnd::Data> rest = protoBuffer();
  if (!rest) return std::nullopt;
  fnd::Data out;
  out.reserve(rest->size() + size);
  size_t copied = 0;
  for (const Splice& splice : splices) {
    // Each offset is searched from the start, and sorted tags give non-decreasing offsets. For
    // example, if rest has tags 1 and 4 and the splices are for tags 2 and 3, both get the offset
    // of the tag-4 field and are written there in order.
    std::optional<size_t> split = OffsetAfterTag(*rest, descriptor_.fields[splice.position].tag);
    if (!split || *split < copied) return std::nullopt;
    out.insert(out.end(), rest->begin() + static_cast<std::ptrdiff_t>(copied),
               rest->begin() + static_cast<std::ptrdiff_t>(*split));
    splice.write(&out);
    copied = *split;
  }
  // The fields after the last splice point are copied as the tail.
  out.insert(out.end(), rest->begin() + static_cast<std::ptrdiff_t>(copied), rest->end());
  return out;
}

bool APMPBMessage::isEqual(const fnd::Record& other) const {
  if (this == &other) return true;
  auto* message = dynamic_cast<const APMPBMessage*>(&other);
  // The descriptor must be the same object, not merely an equal one.
  if (!message || &message->descriptor_ != &descriptor_) return false;
  std::optional<fnd::Data> mine = protoBuffer();
  std::optional<fnd::Data> theirs = message->protoBuffer();
  // A message that does not encode is equal only to itself, through the identity check above.
  return mine && theirs && *mine == *theirs;
}

size_t APMPBMessage::hash() const {
  std::optional<fnd::Data> bytes = protoBuffer();
  // Without an encoding, the hash uses the address, which stays consistent with isEqual's identity
  // case.
  if (!bytes) return std::hash<const void*>()(this);
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string APMPBMessage::description() const { return descriptionOfEncoding(protoBuffer()); }

std::string APMPBMessage::descriptionOfEncoding(const std::optional<fnd::Data>& bytes) const {
  std::string text = "<";
  text += descriptor_.class_name;
  // The result reads, for example, "<Name: 12 bytes>" or "<Name: not encodable>".
  text += bytes ? ": " + std::to_string(bytes->size()) + " bytes>" : ": not encodable>";
  return text;
}

std::unique_ptr<NanoMessageInfo> APMPBMessage::RecordFromInfo(const ApmpbMessageDescriptor& d,
                                                              const NanoMessageInfo* info) {
  // Null info asks for a fresh record set up by the descriptor's init.
  if (!info) {
    auto record = std::make_unique<NanoMessageInfo>();
    if (!d.init(record.get())) return nullptr;
    return record;
  }
  const char* id = info->messageId();
  // A record with no id, or with another message's id, is refused.
  if (!id || std::strcmp(id, d.message_id) != 0) return nullptr;
  std::unique_ptr<NanoMessageInfo> copy;
  if (!d.copy(&copy, info)) return nullptr;
  return copy;
}

std::unique_ptr<NanoMessageInfo> APMPBMessage::RecordFromBufferKeepingElements(
    const ApmpbMessageDescriptor& d, const fnd::Data& data, const std::vector<int32_t>& positions,
    std::vector<fnd::Data>* elements) {
  // An empty list of positions is refused, as is a null output.
  if (!elements || positions.empty()) return nullptr;
  std::vector<uint32_t> tags;
  for (int32_t position : positions) {
    if (position < 0 || position >= d.field_count) return nullptr;
    const uint32_t kind = d.fields_type[position];
    if (!(kind & kNanoKindRepeated) || !(kind & kNanoKindMessage)) return nullptr;
    tags.push_back(d.fields[position].tag);
  }
  std::vector<uint32_t> sorted = tags;
  std::sort(sorted.begin(), sorted.end());
  // Positions that map to the same tag are refused; `tags` keeps the caller's order for the
  // output.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return nullptr;
  // Canonical bytes put fields in tag order, which the run search below relies on.
  if (!nano_message_is_canonical(d, data.data(), data.size())) return nullptr;
  // Fields come in tag order, so each field's elements are one run of the bytes: from its first
  // element to the first field of a larger tag.
  std::vector<std::pair<size_t, size_t>> runs(sorted.size(), {data.size(), data.size()});
  size_t at = 0;
  size_t next = 0;  // The first run whose end is not found yet.
  FieldSpan field;
  // The walk stops once every run is closed. A run still open at the end keeps data.size() as its
  // end.
  while (at < data.size() && next < sorted.size()) {
    if (!ReadField(data.data(), data.size(), &at, &field)) return nullptr;
    const uint64_t number = field.key >> 3;
    // A field with a larger number closes every pending run at its start. A run that never saw an
    // element becomes empty there. For example, with sorted tags {2,5} and fields 1,2,2,3,6, run 0
    // spans the two tag-2 fields and run 1 is empty at the tag-6 field.
    for (; next < sorted.size() && number > sorted[next]; ++next) {
      runs[next].second = field.start;
      runs[next].first = std::min(runs[next].first, field.start);
    }
    // Only the first element of a field sets its run's start.
    if (next < sorted.size() && number == sorted[next] && runs[next].first == data.size()) {
      runs[next].first = field.start;
    }
  }
  fnd::Data rest;
  rest.reserve(data.size());
  size_t copied = 0;
  // Runs are disjoint and increasing, so copying the gaps between them leaves the encoding without
  // those elements.
  for (const auto& [first, last] : runs) {
    rest.insert(rest.end(), data.begin() + static_cast<std::ptrdiff_t>(copied),
                data.begin() + static_cast<std::ptrdiff_t>(first));
    copied = last;
  }
  rest.insert(rest.end(), data.begin() + static_cast<std::ptrdiff_t>(copied), data.end());
  // The rest is canonical too, so it decodes, silently.
  std::unique_ptr<NanoMessageInfo> record = RecordFromBuffer(d, rest.data(), rest.size());
  if (!record) return nullptr;
  // *elements is replaced only after the decode succeeds; on any failure it is left as it was.
  elements->clear();
  for (uint32_t tag : tags) {
    // lower_bound maps the caller's tag to its run's index among the sorted tags.
    const size_t run =
        static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), tag) - sorted.begin());
    elements->emplace_back(data.begin() + static_cast<std::ptrdiff_t>(runs[run].first),
                           data.begin() + static_cast<std::ptrdiff_t>(runs[run].second));
  }
  return record;
}

std::unique_ptr<NanoMessageInfo> APMPBMessage::RecordFromBuffer(const ApmpbMessageDescriptor& d,
                                                                const uint8_t* bytes,
                                                                size_t length) {
  auto record = std::make_unique<NanoMessageInfo>();
  if (!d.init(record.get())) return nullptr;
  // A failed decode frees the partly filled record through the descriptor before answering null.
  if (!d.decode(bytes, length, record.get())) {
    d.free(std::move(record));
    return nullptr;
  }
  // The decoded record is fresh and unshared: it becomes the object's own record as is, which is
  // what a deep copy of it would give.
  return record;
}
