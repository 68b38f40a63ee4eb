#include "analytics/proto/nano_codec.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analytics/proto/generated/apmpb_messages.h"
#include "analytics/proto/nano_log.h"

// The packaged nanopb library is built with PB_ENABLE_MALLOC and with 16-bit field sizes (no
// PB_FIELD_32BIT); its structs must be laid out here exactly as there.
#ifndef PB_ENABLE_MALLOC
#error "PB_ENABLE_MALLOC must be defined to match the packaged nanopb library"
#endif
static_assert(sizeof(pb_size_t) == 2, "the packaged nanopb library uses 16-bit pb_size_t");

namespace {

// Nesting depth of the decode and of the encode running on this thread, the levels of program
// trees apart from the others. Both codecs recurse through nanopb callbacks, which carry no
// context of their own.
struct NestingDepth {
  // Levels of every message type except the program-entry type, checked against
  // kNanoMaxNestingDepth.
  int messages = 0;
  // Levels of the program-entry type alone, checked against their own limit, so program trees and
  // all other levels never use up each other's count.
  int programEntries = 0;
};
// Decode and encode keep separate counts, so levels of one never count against the other.
thread_local NestingDepth decode_depth;
thread_local NestingDepth encode_depth;

// Compares the descriptor's address, so only the one runtime-entity descriptor object counts as a
// program entry, never a copy of it.
bool IsProgramEntry(const ApmpbMessageDescriptor& d) {
  return &d == &apmpb_runtime_entity_descriptor;
}

// The deepest nesting that levels of type `d` may reach.
int MaxNestingDepth(const ApmpbMessageDescriptor& d) {
  return IsProgramEntry(d) ? kNanoMaxProgramNestingDepth : kNanoMaxNestingDepth;
}

// The sizes of the sub-messages of the encode running on this thread. The sizing pass records
// each sub-message's size in the order it meets them; the writing pass meets them in the same
// order and reads the sizes back, so that every sub-message is sized once instead of once per
// level above it.
struct EncodePlan {
  // One entry per sub-message, in the order the sizing pass reached it: the record it was sized
  // from, then its encoded size. The record pointer lets the writing pass confirm it has reached
  // the same sub-message before it trusts the size.
  std::vector<std::pair<const NanoMessageInfo*, size_t>> sizes;
  // Index of the next entry the writing pass will read; it advances by one for each sub-message
  // written.
  size_t cursor = 0;
};
// Null outside nano_message_encode. EncodeNested then falls back to pb_encode_submessage, which
// sizes each sub-message by itself.
thread_local EncodePlan* encode_plan = nullptr;

// Installs a fresh plan for one top-level encode and restores the previous one after it.
class EncodePlanScope {
 public:
  // Swaps the new plan in and keeps the old one, so a top-level encode started on this thread
  // while another runs gets its own plan, and the outer plan is back in place once it ends.
  EncodePlanScope() : previous_(std::exchange(encode_plan, &plan_)) {}
  ~EncodePlanScope() { encode_plan = previous_; }
  EncodePlanScope(const EncodePlanScope&) = delete;
  EncodePlanScope& operator=(const EncodePlanScope&) = delete;

 private:
  // Declared before previous_, so plan_ is already constructed when the constructor publishes its
  // address.
  EncodePlan plan_;
  EncodePlan* previous_;
};

// One level of type `d` for as long as it lives.
class DepthGuard {
 public:
  // Picks the thread-local counter for the type of `d`, raises it on entry and lowers it in the
  // destructor, so every return path, early ones included, gives the level back.
  DepthGuard(const ApmpbMessageDescriptor& d, NestingDepth& depth)
      : depth_(IsProgramEntry(d) ? depth.programEntries : depth.messages),
        limit_(MaxNestingDepth(d)) {
    // The count is raised even when the level is then refused; the destructor lowers it again, so
    // the counter stays balanced.
    ++depth_;
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // Checked after the increment: with a limit of 3, levels one to three pass and a fourth is
  // refused.
  bool tooDeep() const { return depth_ > limit_; }
  int limit() const { return limit_; }

 private:
  int& depth_;
  const int limit_;
};

// Zeroed, suitably aligned storage for one nanopb struct. Small structs stay on the stack.
class PbStruct {
 public:
  explicit PbStruct(const ApmpbMessageDescriptor& d) : size_(d.nanopb_struct_size) {
    if (size_ > sizeof(inline_)) {
      // Rounds the size up to whole units: 300 bytes with a 16-byte max_align_t gives (300 + 15) /
      // 16 = 19 units, which is 304 bytes.
      heap_.resize((size_ + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    }
    // nanopb reads the struct's presence flags and callback slots, so the struct starts zeroed: no
    // field present, no callback set.
    clear();
  }
  PbStruct(const PbStruct&) = delete;
  PbStruct& operator=(const PbStruct&) = delete;

  // Once heap storage is sized, it is the storage in use and the inline buffer stays idle.
  void* get() { return heap_.empty() ? static_cast<void*>(inline_) : heap_.data(); }
  // Also called between uses of one PbStruct, so flags and callbacks left by the previous record
  // do not carry over to the next.
  void clear() { std::memset(get(), 0, size_); }

 private:
  size_t size_;
  alignas(std::max_align_t) unsigned char inline_[256];
  std::vector<std::max_align_t> heap_;
};

// Kinds are bit sets and a field can carry several bits; a repeated string, for example, has both
// the repeated bit and the string bit.
bool IsRepeated(uint32_t kind) { return (kind & kNanoKindRepeated) != 0; }
bool IsStringLike(uint32_t kind) { return (kind & (kNanoKindString | kNanoKindBytes)) != 0; }
bool IsMessage(uint32_t kind) { return (kind & kNanoKindMessage) != 0; }
// A scalar is any kind with none of the repeated, string, bytes or message bits.
bool IsScalar(uint32_t kind) {
  return !IsRepeated(kind) && !IsStringLike(kind) && !IsMessage(kind);
}

// Lets the nanopb decode skip array allocation for types that have no repeated field.
bool HasRepeatedField(const ApmpbMessageDescriptor& d) {
  for (int32_t i = 0; i < d.field_count; ++i) {
    if (IsRepeated(d.fields_type[i])) return true;
  }
  return false;
}

// The message whose nanopb table is `fields`, for log lines.
const char* MessageNameFor(const pb_msgdesc_t* fields) {
  // A linear scan over every known descriptor, matched by table address. It also runs once for
  // each repeated message item on the second nanopb decode pass.
  for (const ApmpbMessageDescriptor* d : kAPMPBMessageDescriptors) {
    if (d->nanopb_fields == fields) return d->message_id;
  }
  return "(unknown)";
}

// Calls `visit(iter, position)` for every field of the nanopb struct `pb`. Answers false when a
// field's tag is not in the descriptor (tables out of step) or when `visit` answers false.
template <typename Visit>
bool ForEachField(const ApmpbMessageDescriptor& d, void* pb, Visit visit) {
  pb_field_iter_t iter;
  // A type with no fields yields no iterator; that counts as success, with nothing visited.
  if (!pb_field_iter_begin(&iter, d.nanopb_fields, pb)) return true;
  do {
    int32_t position = d.positionForTag(iter.tag);
    // A tag the descriptor cannot place means its table and the nanopb table disagree, so the walk
    // stops there.
    if (position < 0 || position >= d.field_count) return false;
    if (!visit(iter, position)) return false;
  } while (pb_field_iter_next(&iter));
  return true;
}

// Reads the field's storage by its width without assuming alignment. A 4-byte field is
// zero-extended, so an int32 of -1 reads as 0xFFFFFFFF, the same value the direct decoder stores.
// Any width other than 1, 4 or 8 reads as 0.
uint64_t ReadScalar(const pb_field_iter_t& iter) {
  switch (iter.data_size) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, iter.pData, 1);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, iter.pData, 4);
      return v;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, iter.pData, 8);
      return v;
    }
    default:
      return 0;
  }
}

// The inverse of ReadScalar: the cell is cut to the field's width, so 0x100000005 written to a
// 4-byte field stores 5. Fields of any other width are left untouched.
void WriteScalar(const pb_field_iter_t& iter, uint64_t cell) {
  switch (iter.data_size) {
    case 1: {
      uint8_t v = static_cast<uint8_t>(cell);
      std::memcpy(iter.pData, &v, 1);
      break;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(cell);
      std::memcpy(iter.pData, &v, 4);
      break;
    }
    case 8:
      std::memcpy(iter.pData, &cell, 8);
      break;
    default:
      break;
  }
}

// The bytes of the current length-delimited element, consumed from `stream`. A buffer stream is
// read in place; any other stream is copied into `copy`.
bool TakeElement(pb_istream_t* stream, const uint8_t** bytes, size_t* length, std::string* copy) {
  // The read function that nanopb gives every buffer stream, taken once from an empty one. A
  // stream that uses it has `state` pointing at its next unread byte.
  static const auto buffer_read = pb_istream_from_buffer(nullptr, 0).callback;
  *length = stream->bytes_left;
  // On a memory-backed stream the element is used in place and the stream is only advanced past
  // it; bytes_left of the element's substream is the element's length.
  if (stream->callback == buffer_read) {
    *bytes = static_cast<const uint8_t*>(stream->state);
    return pb_read(stream, nullptr, *length);
  }
  // Any other stream is read into `copy`, which must outlive every use of *bytes.
  copy->assign(*length, '\0');
  if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(copy->data()), *length)) return false;
  *bytes = reinterpret_cast<const uint8_t*>(copy->data());
  return true;
}

// Consumes whatever is left of the current element's substream.
bool SkipElement(pb_istream_t* stream) { return pb_read(stream, nullptr, stream->bytes_left); }

// Reads a whole string element, refusing one above the size limit.
bool ReadString(pb_istream_t* stream, std::string* out) {
  // The substream's bytes_left is the whole string's length, so the limit is checked before any
  // memory is reserved.
  size_t length = stream->bytes_left;
  if (length > kNanoMaxStringLength) {
    NanoLog("Unable to process proto stream. Buffer is too big. %zu > %d", length,
            static_cast<int>(kNanoMaxStringLength));
    return false;
  }
  out->assign(length, '\0');
  if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(out->data()), length)) {
    // A partial read leaves no half-filled string behind.
    out->clear();
    return false;
  }
  return true;
}

// Decoder callback of a singular sub-message field; `*arg` is the parent record. The first
// occurrence is decoded in pass 1 and kept; pass 2 and later occurrences skip it.
bool DecodeSubmessage(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  // pb_decode runs twice over the same bytes, so this callback meets each occurrence twice. The
  // parent record is passed rather than the slot, because the sub-message's type comes from the
  // parent's descriptor.
  auto* parent = arg ? static_cast<NanoMessageInfo*>(*arg) : nullptr;
  int32_t position =
      parent && parent->descriptor ? parent->descriptor->positionForTag(field->tag) : -1;
  if (position < 0) {
    NanoLog("<ERROR> %s decoder failed: Invalid arg parameter\n",
            MessageNameFor(field->descriptor));
    return false;
  }
  const ApmpbMessageDescriptor& pd = *parent->descriptor;
  const ApmpbMessageDescriptor* sub = pd.fields[position].message;
  std::unique_ptr<NanoField>& slot = parent->slots[static_cast<size_t>(position)];
  // A filled slot means either pass 1 or an earlier occurrence already stored this field; either
  // way the element is consumed without being decoded.
  if (slot) return SkipElement(stream);

  const uint8_t* bytes = nullptr;
  size_t length = 0;
  std::string copy;
  if (!TakeElement(stream, &bytes, &length, &copy)) {
    NanoLog("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", pd.message_id);
    return false;
  }
  // The sub-record is built on its own and put into the slot only after a full decode, so a
  // failure leaves the slot empty.
  auto record = std::make_unique<NanoMessageInfo>();
  if (!sub->init(record.get())) {
    NanoLog("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", pd.message_id);
    return false;
  }
  // The content is decoded through the sub-type's own decode entry, which can reach this callback
  // again one level down.
  if (!sub->decode(bytes, length, record.get())) {
    NanoLog("<ERROR> %s decoder failed: Unable to decode %s\n", pd.message_id, sub->message_id);
    return false;
  }
  slot = std::make_unique<NanoField>(std::move(record));
  return true;
}

// Writes `sub`, a record of type `d`, as the field's tag and a length-delimited sub-message.
// On a sizing stream the size is computed (once, then read from the plan); on a writing stream
// the sub-message is written straight into the stream after its planned size.
bool EncodeNested(pb_ostream_t* stream, const pb_field_t* field, const ApmpbMessageDescriptor& d,
                  const NanoMessageInfo* sub, PbStruct* pb) {
  // Every sub-message level counts against the encode depth, in the sizing pass and the writing
  // pass alike.
  DepthGuard guard(d, encode_depth);
  if (guard.tooDeep()) PB_RETURN_ERROR(stream, "messages nested too deeply");
  // One PbStruct serves every item of a repeated field; clearing it drops the previous item's
  // flags and callbacks before the next item's are set.
  pb->clear();
  if (!nano_message_set_encoders(d, sub, pb->get())) {
    PB_RETURN_ERROR(stream, "unable to set encoders");
  }
  EncodePlan* plan = encode_plan;
  // Without a plan, nanopb sizes the sub-message itself on each pass, and again for every level
  // above it.
  if (!plan) {
    if (!pb_encode_tag_for_field(stream, field)) return false;
    return pb_encode_submessage(stream, d.nanopb_fields, pb->get());
  }
  // nanopb's sizing stream has no write callback, and that is how the sizing pass is recognised.
  if (stream->callback == nullptr) {  // Sizing.
    // The entry is claimed before the sub-message is sized, because sizing it reaches its own
    // sub-messages, which append their entries after this one. The plan therefore lists a parent
    // before its children, the same order in which the writing pass meets them.
    size_t index = plan->sizes.size();
    plan->sizes.emplace_back(sub, 0);
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, d.nanopb_fields, pb->get())) {
      stream->errmsg = sizing.errmsg;
      return false;
    }
    plan->sizes[index].second = sizing.bytes_written;
    if (!pb_encode_tag_for_field(stream, field)) return false;
    if (!pb_encode_varint(stream, sizing.bytes_written)) return false;
    // On a sizing stream a null write only counts the bytes.
    return pb_write(stream, nullptr, sizing.bytes_written);
  }
  // The next entry must belong to this very record; a mismatch means the two passes walked the
  // record differently.
  if (plan->cursor >= plan->sizes.size() || plan->sizes[plan->cursor].first != sub) {
    PB_RETURN_ERROR(stream, "sub-message was not sized");
  }
  size_t size = plan->sizes[plan->cursor++].second;
  if (!pb_encode_tag_for_field(stream, field)) return false;
  if (!pb_encode_varint(stream, size)) return false;
  // Refuses before writing the content when the planned bytes would not fit in the parent stream.
  if (stream->bytes_written + size > stream->max_size) PB_RETURN_ERROR(stream, "stream full");
  // The substream writes through the parent's callback and state, but counts from zero and may
  // take at most the planned size, so a larger sub-message fails instead of running past its
  // frame.
  pb_ostream_t substream = PB_OSTREAM_SIZING;
  substream.callback = stream->callback;
  substream.state = stream->state;
  substream.max_size = size;
  bool ok = pb_encode(&substream, d.nanopb_fields, pb->get());
  stream->bytes_written += substream.bytes_written;
  // Buffer streams advance their state as they write; copying it back lets the parent continue
  // writing after the sub-message.
  stream->state = substream.state;
  if (!ok) {
    stream->errmsg = substream.errmsg;
    return false;
  }
  // The length already written must equal the content, or the framing of everything after it would
  // be wrong.
  if (substream.bytes_written != size) PB_RETURN_ERROR(stream, "submsg size changed");
  return true;
}

// Encoder callback of a present singular sub-message field; `*arg` is the sub-message record.
bool EncodeSubmessage(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  // Each present singular sub-message gets its own zeroed struct here; only the items of a
  // repeated field share one.
  const auto* sub = arg ? static_cast<const NanoMessageInfo*>(*arg) : nullptr;
  if (!sub || !sub->descriptor) PB_RETURN_ERROR(stream, "sub-message record is missing");
  PbStruct pb(*sub->descriptor);
  return EncodeNested(stream, field, *sub->descriptor, sub, &pb);
}

// Storage for the cell of a scalar: creates the field, or reuses a present cell.
uint64_t* CellFor(std::unique_ptr<NanoField>* slot) {
  // A missing field, or one holding a string, array or message, is replaced by a fresh zero cell;
  // a present cell is reused as it is.
  if (!*slot || !(*slot)->cell()) *slot = std::make_unique<NanoField>(uint64_t{0});
  return (*slot)->cell();
}

void SetCell(std::unique_ptr<NanoField>* slot, uint64_t value, const char* type) {
  // A null slot pointer is logged and the value is dropped.
  if (!slot) {
    NanoLog("<ERROR> Unable to set %s. Destination pointer is NULL", type);
    return;
  }
  *CellFor(slot) = value;
}

bool CopyField(const NanoField& source, std::unique_ptr<NanoField>* destination);

// A missing (null) item fails the copy.
bool CopyItem(const NanoField* source, std::unique_ptr<NanoField>* destination) {
  return source != nullptr && CopyField(*source, destination);
}

bool CopyField(const NanoField& source, std::unique_ptr<NanoField>* destination) {
  // Copies whichever value the field holds: a cell, a string, a nested record or an array.
  if (const uint64_t* cell = source.cell()) {
    *destination = std::make_unique<NanoField>(*cell);
    return true;
  }
  if (const NanoString* string = source.string()) {
    *destination = std::make_unique<NanoField>(*string);
    return true;
  }
  // Tested on the variant itself rather than through message(), because a message alternative may
  // hold a null record, and that fails the copy.
  if (std::holds_alternative<std::unique_ptr<NanoMessageInfo>>(source.value)) {
    const NanoMessageInfo* message = source.message();
    if (!message || !message->descriptor) return false;
    std::unique_ptr<NanoMessageInfo> copy;
    if (!message->descriptor->copy(&copy, message)) return false;
    *destination = std::make_unique<NanoField>(std::move(copy));
    return true;
  }
  const NanoArray* array = source.array();
  if (!array) return false;
  NanoArray* target = nullptr;
  // An array already in the destination is reused but emptied first; anything else there is
  // replaced.
  if (*destination && (*destination)->array()) {
    target = (*destination)->array();
  } else {
    *destination = std::make_unique<NanoField>(NanoArray());
    target = (*destination)->array();
  }
  nano_init_array_info(target);
  if (!array->items || array->item_count == 0) return true;
  // One empty entry per counted item, each then filled with a copy of the source item.
  target->items.emplace(array->item_count);
  target->item_count = array->item_count;
  for (uint32_t i = 0; i < array->item_count; ++i) {
    // A source array with fewer stored items than its count fails at the first missing one, and
    // the copies made before it stay in place.
    const NanoField* item = i < array->items->size() ? (*array->items)[i].get() : nullptr;
    if (!CopyItem(item, &(*target->items)[i])) return false;
  }
  return true;
}

// ---- Decoding

// Set while nano_message_decode_nanopb runs on this thread: every level, nested ones included,
// then decodes through pb_decode.
thread_local bool decode_through_nanopb = false;

// The two nanopb passes over one level: pass 1 decodes strings and singular sub-messages and
// counts the items of repeated fields, pass 2 stores the items.
bool DecodeThroughNanopb(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                         NanoMessageInfo* info) {
  // The struct lives through both passes; scalars decoded in pass 1 are decoded again, to the same
  // values, in pass 2.
  PbStruct pb(d);
  // Setting the decoders also empties every repeated field's array, so pass 1 counts from zero.
  if (!nano_message_set_decoders(d, pb.get(), info)) {
    NanoLog("<ERROR> %s decoder failed: Unable to set decoders\n", d.message_id);
    return false;
  }
  pb_istream_t first = pb_istream_from_buffer(bytes, length);
  // Pass 1: scalars land in the struct, strings and singular sub-messages go into their slots, and
  // each repeated field's items are counted.
  if (!pb_decode(&first, d.nanopb_fields, pb.get())) {
    NanoLog("<ERROR> %s decoder failed: %s\n", d.message_id, PB_GET_ERROR(&first));
    return false;
  }
  // Sizes each array to its count. A non-null items vector is what tells the repeated callbacks
  // they are in pass 2.
  if (HasRepeatedField(d) && !nano_message_alloc_arrays(d, info)) {
    NanoLog("<ERROR> %s decoder failed: Unable to allocate arrays\n", d.message_id);
    return false;
  }
  // Pass 2 reads the same bytes again: repeated callbacks now store their items, while singular
  // strings and sub-messages find their slots filled and skip.
  pb_istream_t second = pb_istream_from_buffer(bytes, length);
  if (!pb_decode(&second, d.nanopb_fields, pb.get())) {
    NanoLog("<ERROR> %s decoder failed: %s\n", d.message_id, PB_GET_ERROR(&second));
    return false;
  }
  // Copies the scalars that pb_decode marked present from the struct into cells.
  nano_message_populate_info(d, pb.get(), info);
  return true;
}

// The direct decoder reads the wire itself, straight into the record, with the same two passes
// per level, the same acceptance rules and the same error texts as pb_decode driving the
// callbacks above (nano_codec_test checks the two against each other on mutated input).

// Wire types.
constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWire64Bit = 1;
constexpr uint32_t kWireString = 2;
constexpr uint32_t kWire32Bit = 5;

// The unread bytes of one message level (or of one element), with the first error met.
struct Wire {
  // Next unread byte; it only moves forward and never past `end`.
  const uint8_t* p;
  const uint8_t* end;
  // Only the first failure is kept, as the single text reported for the level.
  const char* error = nullptr;

  size_t left() const { return static_cast<size_t>(end - p); }
  // Always answers false, so a failure can be written as `return w.fail(text)`.
  bool fail(const char* text) {
    if (!error) error = text;
    return false;
  }
};

// The bytes of one element: a length-delimited field's content, or the raw bytes of a varint or
// fixed-size value given for a field that nanopb hands to a callback.
struct Element {
  // Points into the level's bytes; an Element owns nothing and must not outlive the input.
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  bool raw = false;  // Not length-delimited: a failing callback then leaves no error text.
};

bool WireRead(Wire& w, size_t count, const uint8_t** bytes) {
  // Refuses to read past the end and does not move in that case.
  if (w.left() < count) return w.fail("end-of-stream");
  *bytes = w.p;
  w.p += count;
  return true;
}

// pb_decode_varint32: up to 32 bits, longer forms only as zero padding or sign extension.
bool WireVarint32(Wire& w, uint32_t* value) {
  // Fast paths for one- and two-byte varints: bytes 0x96 0x01 give 0x16 | (1 << 7) = 150.
  if (w.left() >= 1 && w.p[0] < 0x80) {
    *value = *w.p++;
    return true;
  }
  if (w.left() >= 2 && w.p[1] < 0x80) {
    *value = (w.p[0] & 0x7fu) | (static_cast<uint32_t>(w.p[1]) << 7);
    w.p += 2;
    return true;
  }
  // Longer or at the very end: nanopb's own routine, for its exact rules.
  pb_istream_t stream = pb_istream_from_buffer(w.p, w.left());
  const bool ok = pb_decode_varint32(&stream, value);
  // The cursor moves by however much nanopb consumed, whether it succeeded or failed.
  w.p = w.end - stream.bytes_left;
  if (!ok) return w.fail(PB_GET_ERROR(&stream));
  return true;
}

// pb_decode_varint: up to ten bytes, the tenth holding only the top bit.
bool WireVarint64(Wire& w, uint64_t* value) {
  // Each byte adds seven bits: nine bytes of 0xff followed by 0x01 give 2^64 - 1.
  uint64_t result = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    if (w.p == w.end) return w.fail("end-of-stream");
    byte = *w.p++;
    // At shift 63 only the lowest bit still fits in 64 bits; anything more, including a
    // continuation bit on a tenth byte, is refused.
    if (shift >= 63 && (byte & 0xfe) != 0) return w.fail("varint overflow");
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while (byte & 0x80);
  *value = result;
  return true;
}

// pb_skip_field.
bool WireSkip(Wire& w, uint32_t wire_type) {
  // A varint is skipped byte by byte up to its last byte; every other wire type skips a fixed or
  // stated number of bytes.
  const uint8_t* ignored;
  switch (wire_type) {
    case kWireVarint:
      do {
        if (w.p == w.end) return w.fail("end-of-stream");
      } while (*w.p++ & 0x80);
      return true;
    case kWire64Bit:
      return WireRead(w, 8, &ignored);
    case kWireString: {
      uint32_t length;
      if (!WireVarint32(w, &length)) return false;
      return WireRead(w, length, &ignored);
    }
    case kWire32Bit:
      return WireRead(w, 4, &ignored);
    default:
      return w.fail("invalid wire_type");
  }
}

// The element of a field that nanopb decodes through a callback: the content of a
// length-delimited field, or the raw bytes of any other (a varint of at most ten bytes).
bool WireElement(Wire& w, uint32_t wire_type, Element* element) {
  // Every wire type except a string gives a raw element, and a raw element's failures report no
  // text.
  element->raw = wire_type != kWireString;
  switch (wire_type) {
    case kWireString: {
      uint32_t length;
      if (!WireVarint32(w, &length)) return false;
      // The stated length must fit in what the level has left.
      if (w.left() < length) return w.fail("parent stream too short");
      element->bytes = w.p;
      element->length = length;
      w.p += length;
      return true;
    }
    case kWireVarint: {
      element->bytes = w.p;
      size_t size = 0;
      do {
        // An eleventh byte is refused, so a raw varint is at most ten bytes.
        if (++size > 10) return w.fail("varint overflow");
        if (w.p == w.end) return w.fail("end-of-stream");
      } while (*w.p++ & 0x80);
      element->length = size;
      return true;
    }
    case kWire64Bit:
      element->length = 8;
      return WireRead(w, 8, &element->bytes);
    case kWire32Bit:
      element->length = 4;
      return WireRead(w, 4, &element->bytes);
    default:
      return w.fail("invalid wire_type");
  }
}

// A singular scalar's cell, decoded as nanopb decodes the field's type.
bool WireScalar(Wire& w, uint32_t kind, uint32_t wire_type, uint64_t* cell) {
  const uint8_t* bytes;
  // Floats and doubles keep their raw bit patterns in the cell, copied as they lie in the wire
  // bytes.
  if (kind & kNanoKindFloat) {
    if (wire_type != kWire32Bit) return w.fail("wrong wire type");
    if (!WireRead(w, 4, &bytes)) return false;
    uint32_t bits;
    std::memcpy(&bits, bytes, 4);
    *cell = bits;
    return true;
  }
  if (kind & kNanoKindDouble) {
    if (wire_type != kWire64Bit) return w.fail("wrong wire type");
    if (!WireRead(w, 8, &bytes)) return false;
    std::memcpy(cell, bytes, 8);
    return true;
  }
  if (wire_type != kWireVarint) return w.fail("wrong wire type");
  // A bool is read as a 32-bit varint and stored as 0 or 1, so a value of 2 becomes 1.
  if (kind & kNanoKindBool) {
    uint32_t value;
    if (!WireVarint32(w, &value)) return false;
    *cell = value != 0 ? 1 : 0;
    return true;
  }
  uint64_t value;
  if (!WireVarint64(w, &value)) return false;
  // For example, -1, sent as ten bytes of sign extension, becomes 0xFFFFFFFF.
  if (kind & (kNanoKindInt32 | kNanoKindEnum)) {
    *cell = static_cast<uint32_t>(value);  // The low 32 bits, as an int32 field keeps them.
  } else if (kind & kNanoKindUInt32) {
    // A uint32 above 0xFFFFFFFF, such as 2^32, fails the level; every other kind keeps all 64
    // bits.
    if (value > std::numeric_limits<uint32_t>::max()) return w.fail("integer too large");
    *cell = value;
  } else {
    *cell = value;
  }
  return true;
}

// The error text that the level's pb_decode answers after a callback failed: the element's own
// error, or "callback failed"; none for a raw element.
const char* CallbackError(const Element& element, const char* inner = nullptr) {
  if (element.raw) return nullptr;
  return inner ? inner : "callback failed";
}

// Visits the repeated integers of one element: each varint of a packed run, or the one varint
// read from a raw value (whose further bytes are ignored). On failure *error is the text for
// the level.
template <typename Visit>
bool WireIntegers(const Element& element, const char** error, Visit visit) {
  Wire run{element.bytes, element.bytes + element.length};
  do {
    if (run.left() == 0) break;  // An empty packed run holds no items.
    uint64_t value;
    // Either a malformed varint or a refusal by `visit` fails the level; a raw element's failure
    // carries no text.
    if (!WireVarint64(run, &value) || !visit(value)) {
      *error = CallbackError(element, run.error);
      return false;
    }
  } while (!element.raw);
  return true;
}

bool LevelFailed(const ApmpbMessageDescriptor& d, const char* text) {
  // A failure that carries no text, as from a raw element, is logged as "(none)".
  NanoLog("<ERROR> %s decoder failed: %s\n", d.message_id, text ? text : "(none)");
  return false;
}

// Matches the 64 bits of the presence mask in DecodeDirect, one bit for each field position.
constexpr int32_t kMaxDirectFields = 64;

// Whether `info` is a freshly initialised record of type `d` that the direct decoder can fill
// (every other record goes through nanopb, which handles whatever it holds); empties its arrays
// as the nanopb set-up does.
bool PrepareDirectDecode(const ApmpbMessageDescriptor& d, NanoMessageInfo* info) {
  // A record qualifies when it is of this type, has one slot per field and at most 64 fields,
  // leaves every singular slot empty and holds an array in every repeated slot.
  if (info->descriptor != &d || d.field_count > kMaxDirectFields ||
      info->slots.size() != static_cast<size_t>(d.field_count)) {
    return false;
  }
  for (int32_t i = 0; i < d.field_count; ++i) {
    NanoField* field = info->slots[static_cast<size_t>(i)].get();
    // A leftover count or leftover items in an array are reset here rather than refused.
    if (IsRepeated(d.fields_type[i])) {
      NanoArray* array = field ? field->array() : nullptr;
      if (!array) return false;
      if (array->item_count != 0 || array->items) nano_init_array_info(array);
    } else if (field) {
      return false;
    }
  }
  return true;
}

// A new record of type `d` decoded from `element`, or null (the decode logged why).
std::unique_ptr<NanoMessageInfo> DecodeElement(const ApmpbMessageDescriptor& d,
                                               const Element& element) {
  auto record = std::make_unique<NanoMessageInfo>();
  // The record is initialised and decoded through the type's own entries; on failure the partly
  // built record is dropped.
  if (!d.init(record.get())) return nullptr;
  if (!d.decode(element.bytes, element.length, record.get())) return nullptr;
  return record;
}

// A string item or field decoded from `element`, or null (logged) when it is longer than the
// decoder takes.
std::unique_ptr<NanoField> DirectString(const Element& element) {
  // Uses the same limit and log text as ReadString, so both decoders refuse the same strings in
  // the same words.
  if (element.length > kNanoMaxStringLength) {
    NanoLog("Unable to process proto stream. Buffer is too big. %zu > %d", element.length,
            static_cast<int>(kNanoMaxStringLength));
    return nullptr;
  }
  NanoString string;
  // The bytes are copied, so the record does not depend on the input buffer.
  string.bytes.emplace(reinterpret_cast<const char*>(element.bytes), element.length);
  return std::make_unique<NanoField>(std::move(string));
}

// Pass 1 for an element of a repeated field: adds its items to the array's count. On failure
// *error is the text for the level.
bool CountDirectItems(uint32_t kind, const Element& element, NanoArray* array, const char** error) {
  // A string or message element is one item however long it is; integers count one per varint.
  if (IsMessage(kind) || IsStringLike(kind)) {
    // The count stops at 2^32 - 1, and one more item fails the level.
    if (array->item_count == std::numeric_limits<uint32_t>::max()) {
      *error = CallbackError(element);
      return false;
    }
    ++array->item_count;
    return true;
  }
  return WireIntegers(element, error, [&](uint64_t) {
    if (array->item_count == std::numeric_limits<uint32_t>::max()) return false;
    ++array->item_count;
    return true;
  });
}

// Pass 1 for a singular string or sub-message: the first occurrence fills the slot, later ones
// are read past.
bool DecodeDirectSingular(const ApmpbMessageDescriptor& d, int32_t position, uint32_t kind,
                          const Element& element, std::unique_ptr<NanoField>& slot) {
  // A filled slot means an earlier occurrence won; WireElement has already read past this one.
  if (slot) return true;
  if (IsStringLike(kind)) {
    slot = DirectString(element);
    // An over-long string fails the level, with no text when the element is raw.
    return slot ? true : LevelFailed(d, CallbackError(element));
  }
  const ApmpbMessageDescriptor* sub = d.fields[position].message;
  std::unique_ptr<NanoMessageInfo> record = DecodeElement(*sub, element);
  if (!record) {
    // A failure is logged twice: once naming the sub-type, once for the level.
    NanoLog("<ERROR> %s decoder failed: Unable to decode %s\n", d.message_id, sub->message_id);
    return LevelFailed(d, CallbackError(element));
  }
  slot = std::make_unique<NanoField>(std::move(record));
  return true;
}

// Gives every repeated field's array its exact size, as counted by pass 1.
void SizeDirectArrays(const ApmpbMessageDescriptor& d, NanoMessageInfo* info) {
  // Runs after pass 1 for every repeated field, including those with no items; their item vector
  // is dropped and their count stays zero.
  for (int32_t i = 0; i < d.field_count; ++i) {
    if (!IsRepeated(d.fields_type[i])) continue;
    // Never null here, because PrepareDirectDecode required an array in every repeated slot.
    NanoArray* array = info->slots[static_cast<size_t>(i)]->array();
    array->fill_index = 0;
    array->items.reset();
    // item_count null entries, which pass 2 fills in order at fill_index.
    if (array->item_count > 0) array->items.emplace(array->item_count);
  }
}

// Pass 2: the items of the repeated fields. Pass 1 accepted the level, so only an item can fail.
bool FillDirectItems(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                     NanoMessageInfo* info) {
  // Pass 1 read these same bytes to the end without error, so the reads below cannot fail and
  // their results go unchecked.
  Wire again{bytes, bytes + length};
  while (again.left() > 0) {
    uint32_t key;
    (void)WireVarint32(again, &key);
    const uint32_t wire_type = key & 7;
    const int32_t position = d.positionForTag(key >> 3);
    // Unknown and singular fields were fully handled in pass 1; here they are only skipped.
    if (position < 0 || !IsRepeated(d.fields_type[position])) {
      (void)WireSkip(again, wire_type);
      continue;
    }
    const uint32_t kind = d.fields_type[position];
    NanoArray* array = info->slots[static_cast<size_t>(position)]->array();
    Element element;
    (void)WireElement(again, wire_type, &element);
    // Pass 1 counted exactly the items met here, so fill_index stays below the vector's size.
    std::vector<std::unique_ptr<NanoField>>& items = *array->items;
    // Repeated messages and strings are decoded only now, so their failures can still fail the
    // level at this stage.
    if (IsMessage(kind)) {
      const ApmpbMessageDescriptor* item = d.fields[position].message;
      std::unique_ptr<NanoMessageInfo> record = DecodeElement(*item, element);
      if (!record) {
        NanoLog("<ERROR> %s decoder failed: Unable to decode repeated %s\n", d.message_id,
                item->message_id);
        return LevelFailed(d, CallbackError(element));
      }
      items[array->fill_index++] = std::make_unique<NanoField>(std::move(record));
    } else if (IsStringLike(kind)) {
      std::unique_ptr<NanoField> string = DirectString(element);
      if (!string) return LevelFailed(d, CallbackError(element));
      items[array->fill_index++] = std::move(string);
    } else {
      // These integers were already read without error in pass 1; here they are only stored.
      const char* ignored = nullptr;
      (void)WireIntegers(element, &ignored, [&](uint64_t value) {
        items[array->fill_index++] = std::make_unique<NanoField>(value);
        return true;
      });
    }
  }
  return true;
}

bool DecodeDirect(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                  NanoMessageInfo* info) {
  // Scalar values by field position. Only positions whose bit is set in `present` are ever read,
  // so the other entries are never used.
  uint64_t scalars[kMaxDirectFields];
  uint64_t present = 0;
  bool has_items = false;

  // Pass 1: scalars (the last occurrence wins), strings and singular sub-messages (the first
  // wins), and the item count of every repeated field.
  Wire w{bytes, bytes + length};
  // Each field starts with a key: the tag in the high bits and the wire type in the low three, so
  // 0x0a is tag 1 with wire type 2.
  while (w.left() > 0) {
    uint32_t key;
    if (!WireVarint32(w, &key)) return LevelFailed(d, w.error);
    const uint32_t tag = key >> 3;
    const uint32_t wire_type = key & 7;
    if (tag == 0) return LevelFailed(d, "zero tag");
    const int32_t position = d.positionForTag(tag);
    // Fields the descriptor does not know are skipped.
    if (position < 0) {
      if (!WireSkip(w, wire_type)) return LevelFailed(d, w.error);
      continue;
    }
    const uint32_t kind = d.fields_type[position];
    std::unique_ptr<NanoField>& slot = info->slots[static_cast<size_t>(position)];
    if (IsRepeated(kind) || IsStringLike(kind) || IsMessage(kind)) {
      Element element;
      if (!WireElement(w, wire_type, &element)) return LevelFailed(d, w.error);
      if (!IsRepeated(kind)) {
        if (!DecodeDirectSingular(d, position, kind, element, slot)) return false;
        continue;
      }
      // Never null, because PrepareDirectDecode required an array in every repeated slot.
      NanoArray* array = slot->array();
      const char* error = nullptr;
      if (!CountDirectItems(kind, element, array, &error)) return LevelFailed(d, error);
      // Pass 2 is needed only when some repeated field has at least one item.
      has_items = has_items || array->item_count > 0;
      continue;
    }
    if (!WireScalar(w, kind, wire_type, &scalars[position])) return LevelFailed(d, w.error);
    // The position is below 64 because PrepareDirectDecode capped the field count.
    present |= uint64_t{1} << position;
  }

  // Also resets every array's fill_index before pass 2.
  SizeDirectArrays(d, info);
  if (has_items && !FillDirectItems(d, bytes, length, info)) return false;
  // Scalar cells are written only after both passes succeed, so a failed decode leaves no scalar
  // cell, though strings and sub-messages from pass 1 may remain. The mask is walked from its
  // lowest bit: present = 0b101 writes positions 0 and 2.
  for (int32_t i = 0; present != 0; ++i, present >>= 1) {
    if (present & 1) *CellFor(&info->slots[static_cast<size_t>(i)]) = scalars[i];
  }
  return true;
}

// ---- Canonical form: the bytes that nano_message_encode writes.

// A varint in its shortest form: no redundant top zero byte, at most ten bytes, the tenth holding
// only the top bit.
bool CanonicalVarint(Wire& w, uint64_t* value) {
  // Accepts only the shortest form: 0x00 passes for 0, while 0x80 0x00 ends in a zero group and
  // fails.
  uint64_t result = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (w.p == w.end) return false;
    const uint8_t byte = *w.p++;
    // A tenth byte may only be exactly 1: the top bit of 64, with no continuation.
    if (shift == 63 && byte != 1) return false;
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) {
      if (byte == 0 && shift > 0) return false;
      *value = result;
      return true;
    }
  }
}

// A singular scalar of kind `kind` as the encoder writes its cell.
bool CanonicalScalar(Wire& w, uint32_t kind, uint32_t wire_type) {
  // Masking out the singular bit leaves the bare kind, which is compared against each kind
  // constant.
  const uint8_t* ignored;
  switch (kind & ~kNanoKindSingular) {
    case kNanoKindFloat:
      return wire_type == kWire32Bit && WireRead(w, 4, &ignored);
    case kNanoKindDouble:
      return wire_type == kWire64Bit && WireRead(w, 8, &ignored);
    default:
      break;
  }
  uint64_t value;
  // All remaining kinds are varints and must be in shortest form.
  if (wire_type != kWireVarint || !CanonicalVarint(w, &value)) return false;
  constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();
  switch (kind & ~kNanoKindSingular) {
    case kNanoKindBool:
      return value <= 1;
    case kNanoKindEnum:
      // Signed or unsigned in the nanopb table: both write a non-negative value as it is.
      return value <= kInt32Max;
    // So 0xFFFFFFFFFFFFFFFF (-1) passes, while 0x80000000, a positive value above int32's range,
    // fails.
    case kNanoKindInt32:
      // A negative value is written sign-extended to 64 bits.
      return value <= kInt32Max || value >= ~kInt32Max;
    case kNanoKindUInt32:
      return value <= std::numeric_limits<uint32_t>::max();
    case kNanoKindInt64:
    case kNanoKindUInt64:
      return true;
    // Any other kind is refused.
    default:
      return false;
  }
}

bool CanonicalLevel(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                    NestingDepth depth) {
  // `depth` is a copy, so each branch of the tree counts only its own ancestors.
  int& level = IsProgramEntry(d) ? depth.programEntries : depth.messages;
  // A level is refused once its count reaches the limit, so levels of a given kind are accepted
  // only up to MaxNestingDepth(d) - 1 deep.
  if (++level >= MaxNestingDepth(d)) return false;
  Wire w{bytes, bytes + length};
  uint32_t last_tag = 0;
  while (w.left() > 0) {
    uint64_t key;
    // A key above 32 bits, or a key not in shortest form, is refused.
    if (!CanonicalVarint(w, &key) || key > std::numeric_limits<uint32_t>::max()) return false;
    const uint32_t tag = static_cast<uint32_t>(key >> 3);
    const uint32_t wire_type = static_cast<uint32_t>(key & 7);
    const int32_t position = d.positionForTag(tag);
    // Tags must never go down and must belong to the type; 0 is never a tag.
    if (tag == 0 || tag < last_tag || position < 0 || position >= d.field_count) return false;
    const uint32_t kind = d.fields_type[position];
    // A tag may repeat only for a repeated field, whose items come one after another.
    if (tag == last_tag && !IsRepeated(kind)) return false;
    last_tag = tag;
    if (IsMessage(kind) || IsStringLike(kind)) {
      uint64_t size;
      // Strings and sub-messages must be length-delimited, with a length in shortest form that
      // fits in what is left.
      if (wire_type != kWireString || !CanonicalVarint(w, &size) || size > w.left()) return false;
      const uint8_t* content = w.p;
      w.p += size;
      if (IsMessage(kind)) {
        const ApmpbMessageDescriptor* sub = d.fields[position].message;
        if (!sub || !CanonicalLevel(*sub, content, static_cast<size_t>(size), depth)) {
          return false;
        }
      } else if (size > kNanoMaxStringLength) {
        return false;
      }
      continue;
    }
    // Repeated integers must come as one varint per key, as nano_encode_repeated_uint64 writes
    // them; a packed run is refused.
    if (IsRepeated(kind)) {  // Integers, one varint each.
      uint64_t value;
      if (wire_type != kWireVarint || !CanonicalVarint(w, &value)) return false;
      continue;
    }
    // Anything else is a singular scalar.
    if (!CanonicalScalar(w, kind, wire_type)) return false;
  }
  return true;
}

// ---- Cost of a decode, read from the bytes.

// Adds to *count the fields of one level and everything below them, stopping once *count passes
// `limit` or the bytes stop parsing (where the decode would fail).
void CountLevel(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                NestingDepth depth, uint64_t limit, uint64_t* count) {
  // `depth` is a copy, so each branch counts only its own ancestors.
  int& level = IsProgramEntry(d) ? depth.programEntries : depth.messages;
  if (++level > MaxNestingDepth(d)) return;  // The decode refuses deeper levels.
  Wire w{bytes, bytes + length};
  // Stops as soon as the count passes `limit`.
  while (w.left() > 0 && *count <= limit) {
    uint32_t key;
    if (!WireVarint32(w, &key)) return;
    const uint32_t wire_type = key & 7;
    const int32_t position = d.positionForTag(key >> 3);
    if (position >= 0 &&
        (IsRepeated(d.fields_type[position]) || IsStringLike(d.fields_type[position]) ||
         IsMessage(d.fields_type[position]))) {
      const uint32_t kind = d.fields_type[position];
      Element element;
      if (!WireElement(w, wire_type, &element)) return;
      // A sub-message counts once for itself and then for its own fields; a raw element has no
      // level to descend into.
      if (IsMessage(kind)) {
        ++*count;
        if (!element.raw) {
          CountLevel(*d.fields[position].message, element.bytes, element.length, depth, limit,
                     count);
        }
      } else if (IsStringLike(kind)) {
        ++*count;
      } else {
        // Each integer of a packed run counts once, and the visit ends the run as soon as the
        // count passes `limit`.
        const char* ignored = nullptr;
        (void)WireIntegers(element, &ignored, [&](uint64_t) { return ++*count <= limit; });
      }
      continue;
    }
    // A scalar, or a field the decode reads past: one field's work either way.
    if (!WireSkip(w, wire_type)) return;
    // One count per scalar or per skipped field.
    ++*count;
  }
}

}  // namespace

uint64_t nano_message_field_count(const ApmpbMessageDescriptor& d, const uint8_t* bytes,
                                  size_t length, uint64_t limit) {
  uint64_t count = 0;
  // Null bytes count nothing, whatever the length.
  if (bytes) CountLevel(d, bytes, length, NestingDepth{}, limit, &count);
  return count;
}

bool nano_served_within_bound(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                              uint64_t* fields) {
  // The limit follows the input's length. Counting stops soon after the limit is passed, so a
  // count above it is not the full count.
  const uint64_t limit = nano_served_max_fields(length);
  const uint64_t count = nano_message_field_count(d, bytes, length, limit);
  if (fields) *fields = count;
  return count <= limit;
}

// For a 40-byte input this reads "more than N fields in 40 bytes", where N is
// nano_served_max_fields(40).
std::string nano_served_refusal_text(size_t length) {
  return "more than " + std::to_string(nano_served_max_fields(length)) + " fields in " +
         std::to_string(length) + " bytes";
}

bool nano_message_is_canonical(const ApmpbMessageDescriptor& d, const uint8_t* bytes,
                               size_t length) {
  // Null bytes with a zero length are checked as an empty message.
  if (!bytes && length > 0) return false;
  return CanonicalLevel(d, bytes, length, NestingDepth{});
}

bool nano_split_field(const uint8_t* bytes, size_t length, uint32_t tag, fnd::Data* rest,
                      std::vector<fnd::Data>* taken) {
  // `rest` is cleared but `taken` is only appended to, so its earlier entries stay.
  if (!rest || !taken || (!bytes && length > 0)) return false;
  rest->clear();
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  while (stream.bytes_left > 0) {
    // The field's start, key included, so every kept field goes into rest byte for byte.
    const uint8_t* start = bytes + (length - stream.bytes_left);
    pb_wire_type_t wire_type;
    uint32_t field_tag = 0;
    bool eof = false;
    // A tag that cannot be read fails the split, leaving rest and taken partly filled.
    if (!pb_decode_tag(&stream, &wire_type, &field_tag, &eof) || eof) return false;
    // Every occurrence of `tag` must be length-delimited, and only its content is taken: splitting
    // tag 2 from 08 01 12 02 61 62 leaves 08 01 in rest and 61 62 in taken.
    if (field_tag == tag) {
      uint32_t size = 0;
      if (wire_type != PB_WT_STRING || !pb_decode_varint32(&stream, &size) ||
          size > stream.bytes_left) {
        return false;
      }
      const uint8_t* content = bytes + (length - stream.bytes_left);
      taken->emplace_back(content, content + size);
      if (!pb_read(&stream, nullptr, size)) return false;
      continue;
    }
    if (!pb_skip_field(&stream, wire_type)) return false;
    // Any other field is copied from its key to its end.
    rest->insert(rest->end(), start, bytes + (length - stream.bytes_left));
  }
  return true;
}

// ---- Message family

bool nano_message_init(const ApmpbMessageDescriptor& d, NanoMessageInfo* info) {
  // Any slots the record already held are dropped, together with their whole tree.
  if (!info) return false;
  info->descriptor = &d;
  info->slots.clear();
  info->slots.resize(static_cast<size_t>(d.field_count));
  for (int32_t i = 0; i < d.field_count; ++i) {
    // Repeated fields start as empty arrays and all others as empty slots; both decoders and
    // nano_message_set_encoders rely on the arrays being there.
    if (IsRepeated(d.fields_type[i])) {
      info->slots[static_cast<size_t>(i)] = std::make_unique<NanoField>(NanoArray());
    }
  }
  return true;
}

bool nano_message_alloc_arrays(const ApmpbMessageDescriptor& d, NanoMessageInfo* info) {
  // Works only on a record of this type.
  if (!info || info->descriptor != &d) return false;
  for (int32_t i = 0; i < d.field_count; ++i) {
    if (!IsRepeated(d.fields_type[i])) continue;
    NanoField* field = info->field(i);
    NanoArray* array = field ? field->array() : nullptr;
    if (!array) {
      NanoLog("<ERROR> Cannot allocate %s arrays. Missing params field (%s)\n", d.message_id,
              d.fields[i].name);
      return false;
    }
    array->fill_index = 0;
    array->items.reset();
    // One empty entry per counted item; a field counted at zero keeps no vector.
    if (array->item_count > 0) array->items.emplace(array->item_count);
  }
  return true;
}

void nano_message_populate_info(const ApmpbMessageDescriptor& d, const void* pb,
                                NanoMessageInfo* info) {
  // Only scalars marked present are copied; a false flag leaves the slot as it was.
  if (!pb || !info || info->descriptor != &d) return;
  // The iterator wants a mutable struct; it is only read here.
  ForEachField(d, const_cast<void*>(pb), [&](const pb_field_iter_t& iter, int32_t position) {
    uint32_t kind = d.fields_type[position];
    // A scalar with no presence flag in the struct is not copied.
    if (!IsScalar(kind) || iter.pSize == nullptr) return true;
    bool present;
    // The presence flag is copied out byte for byte rather than read through a cast.
    std::memcpy(&present, iter.pSize, sizeof(present));
    if (present) *CellFor(&info->slots[static_cast<size_t>(position)]) = ReadScalar(iter);
    return true;
  });
}

bool nano_message_free_field(const ApmpbMessageDescriptor& d, NanoMessageInfo* info,
                             int32_t position) {
  if (!info || info->descriptor != &d) return false;
  if (position < 0 || position >= d.field_count) {
    NanoLog("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", d.message_id, position);
    return false;
  }
  std::unique_ptr<NanoField>& slot = info->slots[static_cast<size_t>(position)];
  // A repeated field keeps its array, emptied, because the decoders and nano_message_set_encoders
  // expect one there; any other field's slot is emptied.
  if (IsRepeated(d.fields_type[position])) {
    if (slot && slot->array()) nano_init_array_info(slot->array());
    return true;
  }
  slot.reset();
  return true;
}

bool nano_message_free(const ApmpbMessageDescriptor& d, std::unique_ptr<NanoMessageInfo> info) {
  (void)d;
  // Answers false only for a null record.
  return info != nullptr;  // The record and its whole tree go with `info`.
}

bool nano_message_copy(const ApmpbMessageDescriptor& d,
                       std::unique_ptr<NanoMessageInfo>* destination,
                       const NanoMessageInfo* source) {
  if (!destination || !source || source->descriptor != &d) return false;
  // The old record is dropped first; if the copy then fails, *destination keeps the partly copied
  // record.
  destination->reset();
  *destination = std::make_unique<NanoMessageInfo>();
  NanoMessageInfo* target = destination->get();
  if (!nano_message_init(d, target)) return false;
  for (int32_t i = 0; i < d.field_count; ++i) {
    const NanoField* field = source->field(i);
    // Empty source slots stay empty; repeated slots copy into the arrays that init created.
    if (!field) continue;
    if (!CopyField(*field, &target->slots[static_cast<size_t>(i)])) return false;
  }
  return true;
}

namespace {

// Deeper than any record the codecs accept, every level counted alike.
constexpr int kMaxEqualityDepth = kNanoMaxNestingDepth + kNanoMaxProgramNestingDepth;

bool MessagesEqual(const NanoMessageInfo& a, const NanoMessageInfo& b, int depth);

bool FieldsEqual(const NanoField* a, const NanoField* b, int depth) {
  // Two missing fields are equal; a missing field never equals a present one.
  if (!a || !b) return a == b;
  // Fields holding different kinds of value differ; from here on both hold the same kind.
  if (a->value.index() != b->value.index()) return false;
  if (const uint64_t* cell = a->cell()) return *cell == *b->cell();
  if (const NanoString* string = a->string()) {
    const NanoString* other = b->string();
    // Both the bytes and `reserved` must match.
    return string->reserved == other->reserved && string->bytes == other->bytes;
  }
  if (const NanoArray* array = a->array()) {
    const NanoArray* other = b->array();
    // The counters are compared as well, so arrays with equal items but different fill positions
    // differ.
    if (array->fill_index != other->fill_index || array->item_count != other->item_count ||
        array->items.has_value() != other->items.has_value()) {
      return false;
    }
    if (!array->items) return true;
    if (array->items->size() != other->items->size()) return false;
    for (size_t i = 0; i < array->items->size(); ++i) {
      if (!FieldsEqual((*array->items)[i].get(), (*other->items)[i].get(), depth)) return false;
    }
    return true;
  }
  const NanoMessageInfo* message = a->message();
  const NanoMessageInfo* other = b->message();
  // Two null records are equal.
  if (!message || !other) return message == other;
  // Each nested record adds one level.
  return MessagesEqual(*message, *other, depth + 1);
}

bool MessagesEqual(const NanoMessageInfo& a, const NanoMessageInfo& b, int depth) {
  // Past a depth that no record the codecs accept can reach, records count as unequal.
  if (depth > kMaxEqualityDepth) return false;
  // Records of different types never compare equal, even when their slots match.
  if (a.descriptor != b.descriptor || a.slots.size() != b.slots.size()) return false;
  for (size_t i = 0; i < a.slots.size(); ++i) {
    if (!FieldsEqual(a.slots[i].get(), b.slots[i].get(), depth)) return false;
  }
  return true;
}

}  // namespace

bool nano_message_equal(const NanoMessageInfo& a, const NanoMessageInfo& b) {
  // The top record is level one.
  return MessagesEqual(a, b, 1);
}

bool nano_message_set_decoders(const ApmpbMessageDescriptor& d, void* pb, NanoMessageInfo* info) {
  // Fails for a record of another type, whose slots would not match the fields.
  if (!pb || !info || info->descriptor != &d) return false;
  return ForEachField(d, pb, [&](const pb_field_iter_t& iter, int32_t position) {
    uint32_t kind = d.fields_type[position];
    // Scalars need no callback, because pb_decode stores them in the struct.
    if (IsScalar(kind)) return true;
    auto* callback = static_cast<pb_callback_t*>(iter.pData);
    std::unique_ptr<NanoField>& slot = info->slots[static_cast<size_t>(position)];
    if (IsRepeated(kind)) {
      NanoArray* array = slot ? slot->array() : nullptr;
      // Emptied so pass 1 counts from zero; a missing array gives the callback a null argument,
      // which it refuses.
      if (array) nano_init_array_info(array);
      if (IsMessage(kind)) {
        callback->funcs.decode = d.fields[position].message->decode_repeated;
      } else if (IsStringLike(kind)) {
        callback->funcs.decode = &nano_decode_repeated_string;
      } else {
        callback->funcs.decode = &nano_decode_repeated_uint64;
      }
      callback->arg = array;
    } else if (IsStringLike(kind)) {
      callback->funcs.decode = &nano_decode_string;
      // The slot itself is passed, so the callback can create the string field in it.
      callback->arg = &slot;
    } else {
      callback->funcs.decode = &DecodeSubmessage;
      // The parent record is passed, because the sub-type comes from the parent's descriptor.
      callback->arg = info;
    }
    return true;
  });
}

bool nano_message_decode(const ApmpbMessageDescriptor& d, const uint8_t* bytes, size_t length,
                         NanoMessageInfo* info) {
  if (!info) {
    NanoLog("<ERROR> %s decoder failed: message_info is NULL\n", d.message_id);
    return false;
  }
  // The level counts before anything else is checked; the guard gives back a refused level.
  DepthGuard guard(d, decode_depth);
  if (guard.tooDeep()) {
    NanoLog("<ERROR> %s decoder failed: Messages are nested more than %d deep\n", d.message_id,
            guard.limit());
    return false;
  }
  // Null bytes are accepted with a zero length and decode as an empty message.
  if (!bytes && length > 0) {
    NanoLog("<ERROR> %s decoder failed: %s\n", d.message_id, "buffer is NULL");
    return false;
  }
  // The direct decoder takes only a record that PrepareDirectDecode accepts; any other goes
  // through nanopb.
  if (!decode_through_nanopb && PrepareDirectDecode(d, info)) {
    return DecodeDirect(d, bytes, length, info);
  }
  return DecodeThroughNanopb(d, bytes, length, info);
}

bool nano_message_decode_nanopb(const ApmpbMessageDescriptor& d, const uint8_t* bytes,
                                size_t length, NanoMessageInfo* info) {
  // The previous flag is put back afterwards, so a nested call leaves an outer call's setting in
  // place.
  const bool previous = std::exchange(decode_through_nanopb, true);
  const bool decoded = nano_message_decode(d, bytes, length, info);
  decode_through_nanopb = previous;
  return decoded;
}

bool nano_message_decode_repeated(const ApmpbMessageDescriptor& d, pb_istream_t* stream,
                                  const pb_field_t* field, void** arg) {
  // `arg` is the repeated field's array, as nano_message_set_decoders passes it.
  auto* array = arg ? static_cast<NanoArray*>(*arg) : nullptr;
  if (!array) {
    NanoLog("<ERROR> %s decoder failed: Invalid arg parameter\n", d.message_id);
    return false;
  }
  if (!array->items) {  // Pass 1: count.
    // The count stops at 2^32 - 1, and one more item fails the decode.
    if (array->item_count == std::numeric_limits<uint32_t>::max()) return false;
    ++array->item_count;
    return SkipElement(stream);
  }
  const char* parent = MessageNameFor(field->descriptor);
  // More items in pass 2 than pass 1 counted fails the decode.
  if (array->fill_index >= array->items->size()) {
    NanoLog("<ERROR> %s decoder failed: Unable to decode repeated %s\n", parent, d.message_id);
    return false;
  }
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  std::string copy;
  if (!TakeElement(stream, &bytes, &length, &copy)) {
    NanoLog("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", parent);
    return false;
  }
  // Built on its own and stored only after a full decode.
  auto item = std::make_unique<NanoMessageInfo>();
  if (!d.init(item.get())) {
    NanoLog("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", parent);
    return false;
  }
  if (!d.decode(bytes, length, item.get())) {
    NanoLog("<ERROR> %s decoder failed: Unable to decode repeated %s\n", parent, d.message_id);
    return false;
  }
  (*array->items)[array->fill_index++] = std::make_unique<NanoField>(std::move(item));
  return true;
}

bool nano_message_set_encoders(const ApmpbMessageDescriptor& d, const NanoMessageInfo* info,
                               void* pb) {
  if (!pb || !info || info->descriptor != &d) return false;
  return ForEachField(d, pb, [&](const pb_field_iter_t& iter, int32_t position) {
    uint32_t kind = d.fields_type[position];
    const NanoField* field = info->field(position);
    // Every repeated field needs its array, even an empty one, or the encode fails.
    if (IsRepeated(kind)) {
      const NanoArray* array = field ? field->array() : nullptr;
      if (!array) {
        NanoLog("<ERROR> %s Encoder: '%s' should have been allocated\n", d.message_id,
                d.fields[position].name);
        return false;
      }
      // An empty array leaves the callback unset, so the field is not written at all.
      if (array->item_count == 0) return true;
      auto* callback = static_cast<pb_callback_t*>(iter.pData);
      if (IsMessage(kind)) {
        callback->funcs.encode = d.fields[position].message->encode_repeated;
      } else if (IsStringLike(kind)) {
        callback->funcs.encode = &nano_encode_repeated_string;
      } else {
        callback->funcs.encode = &nano_encode_repeated_uint64;
      }
      // The callbacks only read; the casts fit nanopb's non-const argument.
      callback->arg = const_cast<NanoArray*>(array);
      return true;
    }
    // An empty singular slot is left out of the encoding.
    if (!field) return true;
    if (IsStringLike(kind)) {
      auto* callback = static_cast<pb_callback_t*>(iter.pData);
      callback->funcs.encode = &nano_encode_string;
      callback->arg = const_cast<NanoString*>(field->string());
    } else if (IsMessage(kind)) {
      auto* callback = static_cast<pb_callback_t*>(iter.pData);
      callback->funcs.encode = &EncodeSubmessage;
      callback->arg = const_cast<NanoMessageInfo*>(field->message());
    } else if (const uint64_t* cell = field->cell(); cell && iter.pSize) {
      bool present = true;
      std::memcpy(iter.pSize, &present, sizeof(present));
      WriteScalar(iter, *cell);
    }
    return true;
  });
}

int32_t nano_message_encode(const ApmpbMessageDescriptor& d, const NanoMessageInfo* info,
                            fnd::Data* output) {
  if (!output) return -1;
  if (!info) {
    NanoLog("<ERROR> %s encoder failed: message_info is NULL\n", d.message_id);
    output->clear();
    return -1;
  }
  // Guard, plan and struct are set up before the depth check, so they are released on every
  // return, in reverse order.
  DepthGuard guard(d, encode_depth);
  EncodePlanScope plan;
  PbStruct pb(d);
  if (guard.tooDeep()) {
    NanoLog("<ERROR> %s encoder failed: Messages are nested more than %d deep\n", d.message_id,
            guard.limit());
    output->clear();
    return -1;
  }
  // This log line is written only for a record of another type.
  if (!nano_message_set_encoders(d, info, pb.get())) {
    if (info->descriptor != &d) {
      NanoLog("<ERROR> %s Encoder: Unable to set encoders\n", d.message_id);
    }
    output->clear();
    return -1;
  }
  // The sizing pass fills the plan that the writing pass then reads.
  return nano_two_pass_encoding(d.nanopb_fields, pb.get(), output);
}

bool nano_message_encode_repeated(const ApmpbMessageDescriptor& d, pb_ostream_t* stream,
                                  const pb_field_t* field, void* const* arg) {
  // `arg` is the array that nano_message_set_encoders passes.
  const auto* array = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
  if (!array || !array->items) PB_RETURN_ERROR(stream, "repeated field is not allocated");
  // One struct serves every item; EncodeNested clears it before each one.
  PbStruct pb(d);
  for (uint32_t i = 0; i < array->item_count; ++i) {
    const NanoField* item = i < array->items->size() ? (*array->items)[i].get() : nullptr;
    const NanoMessageInfo* message = item ? item->message() : nullptr;
    // Each item must be a record of this very type.
    if (!message || message->descriptor != &d) PB_RETURN_ERROR(stream, "repeated item is missing");
    if (!EncodeNested(stream, field, d, message, &pb)) return false;
  }
  return true;
}

// ---- Shared routines

void nano_set_bool(std::unique_ptr<NanoField>* slot, bool value) {
  // Stored as 1 or 0.
  SetCell(slot, value ? 1 : 0, "bool");
}

void nano_set_uint32(std::unique_ptr<NanoField>* slot, uint32_t value) {
  SetCell(slot, value, "uint32");
}

void nano_set_uint64(std::unique_ptr<NanoField>* slot, uint64_t value) {
  SetCell(slot, value, "uint64");
}

// The cell keeps the float's bit pattern, so 1.0f is stored as 0x3F800000.
void nano_set_float(std::unique_ptr<NanoField>* slot, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  SetCell(slot, bits, "float");
}

// The cell keeps the double's full 64-bit pattern.
void nano_set_double(std::unique_ptr<NanoField>* slot, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  SetCell(slot, bits, "double");
}

void nano_set_string(std::unique_ptr<NanoField>* slot, const uint8_t* bytes, size_t length) {
  if (!slot) {
    NanoLog("<ERROR> Unable to set string. Destination array is NULL");
    return;
  }
  // Null bytes are accepted only with a zero length.
  if (bytes == nullptr && length > 0) {
    NanoLog("<ERROR> Unable to set string. Source bytes are NULL");
    return;
  }
  // Any non-string field in the slot is replaced; an existing string keeps `reserved` and only
  // gets new bytes.
  if (!*slot || !(*slot)->string()) *slot = std::make_unique<NanoField>(NanoString());
  (*slot)->string()->bytes.emplace(reinterpret_cast<const char*>(bytes), length);
}

void nano_free_string(NanoString* string) {
  if (!string) {
    NanoLog("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  // Only the bytes go; `reserved` is left as it is.
  string->bytes.reset();
}

void nano_init_array_info(NanoArray* array) {
  if (!array) {
    NanoLog("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  // Drops every item and resets both counters, which is the state pass 1 expects.
  array->items.reset();
  array->item_count = 0;
  array->fill_index = 0;
}

bool nano_decode_string(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* slot = arg ? static_cast<std::unique_ptr<NanoField>*>(*arg) : nullptr;
  if (!slot) {
    NanoLog("<ERROR> %s decoder failed: Invalid arg parameter\n",
            MessageNameFor(field->descriptor));
    return false;
  }
  // A string with bytes already in the slot means pass 1 or an earlier occurrence stored it, so
  // the element is consumed without being read.
  if (*slot) {
    const NanoString* string = (*slot)->string();
    if (string && string->bytes) return SkipElement(stream);
    NanoLog("<ERROR> String decoder failed: string data is NULL");
    return false;
  }
  std::string bytes;
  // Read into a local string first, so a failed read leaves the slot empty.
  if (!ReadString(stream, &bytes)) return false;
  NanoString string;
  string.bytes = std::move(bytes);
  *slot = std::make_unique<NanoField>(std::move(string));
  return true;
}

bool nano_decode_repeated_string(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* array = arg ? static_cast<NanoArray*>(*arg) : nullptr;
  if (!array) {
    NanoLog("<ERROR> %s decoder failed: Invalid arg parameter\n",
            MessageNameFor(field->descriptor));
    return false;
  }
  // With no items vector the callback is in pass 1, so it only counts the element and skips it.
  if (!array->items) {
    if (array->item_count == std::numeric_limits<uint32_t>::max()) return false;
    ++array->item_count;
    return SkipElement(stream);
  }
  // More items in pass 2 than pass 1 counted fails the decode.
  if (array->fill_index >= array->items->size()) return false;
  NanoString string;
  string.bytes.emplace();
  if (!ReadString(stream, &*string.bytes)) return false;
  (*array->items)[array->fill_index++] = std::make_unique<NanoField>(std::move(string));
  return true;
}

bool nano_decode_repeated_uint64(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* array = arg ? static_cast<NanoArray*>(*arg) : nullptr;
  if (!array) {
    NanoLog("<ERROR> %s decoder failed: Invalid arg parameter\n",
            MessageNameFor(field->descriptor));
    return false;
  }
  if (stream->bytes_left == 0) return true;  // An empty packed run holds no items.
  uint64_t value = 0;
  // Each call reads one varint, whether from a packed run or from a single value.
  if (!pb_decode_varint(stream, &value)) return false;
  // Pass 1 counts the value; pass 2 stores it at fill_index.
  if (!array->items) {
    if (array->item_count == std::numeric_limits<uint32_t>::max()) return false;
    ++array->item_count;
    return true;
  }
  if (array->fill_index >= array->items->size()) return false;
  (*array->items)[array->fill_index++] = std::make_unique<NanoField>(value);
  return true;
}

bool nano_encode_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* string = arg ? static_cast<const NanoString*>(*arg) : nullptr;
  // A string without bytes fails the encode rather than being written as empty.
  if (!string || !string->bytes) PB_RETURN_ERROR(stream, "string field has no bytes");
  if (!pb_encode_tag_for_field(stream, field)) return false;
  return pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(string->bytes->data()),
                          string->bytes->size());
}

bool nano_encode_repeated_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* array = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
  if (!array || !array->items) PB_RETURN_ERROR(stream, "repeated field is not allocated");
  // Each item is written under its own tag, as a separate length-delimited field.
  for (uint32_t i = 0; i < array->item_count; ++i) {
    const NanoField* item = i < array->items->size() ? (*array->items)[i].get() : nullptr;
    const NanoString* string = item ? item->string() : nullptr;
    if (!string || !string->bytes) PB_RETURN_ERROR(stream, "repeated item is missing");
    if (!pb_encode_tag_for_field(stream, field)) return false;
    if (!pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(string->bytes->data()),
                          string->bytes->size())) {
      return false;
    }
  }
  return true;
}

bool nano_encode_repeated_uint64(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* array = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
  if (!array || !array->items) PB_RETURN_ERROR(stream, "repeated field is not allocated");
  // Integers are written unpacked, a key and a varint per item, which is the form CanonicalLevel
  // expects.
  for (uint32_t i = 0; i < array->item_count; ++i) {
    const NanoField* item = i < array->items->size() ? (*array->items)[i].get() : nullptr;
    const uint64_t* cell = item ? item->cell() : nullptr;
    if (!cell) PB_RETURN_ERROR(stream, "repeated item is missing");
    if (!pb_encode_tag(stream, PB_WT_VARINT, field->tag)) return false;
    if (!pb_encode_varint(stream, *cell)) return false;
  }
  return true;
}

int32_t nano_two_pass_encoding(const pb_msgdesc_t* fields, const void* pb, fnd::Data* output) {
  if (!output) return -1;
  // The sizing pass learns the exact length, and fills the encode plan, before any buffer is
  // allocated.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!fields || !pb || !pb_encode(&sizing, fields, pb)) {
    NanoLog("<ERROR> Encoding failed: %s\n", PB_GET_ERROR(&sizing));
    output->clear();
    return -1;
  }
  // The length is returned as an int32, so a larger message is refused.
  if (sizing.bytes_written > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    NanoLog("<ERROR> Encoding failed: %zu bytes is too big\n", sizing.bytes_written);
    output->clear();
    return -1;
  }
  fnd::Data buffer;
  // An allocation failure is caught and reported as -1 instead of escaping.
  try {
    buffer.resize(sizing.bytes_written);
  } catch (const std::bad_alloc&) {
    NanoLog("<ERROR> Encoding failed: unable to allocate %zu bytes\n", sizing.bytes_written);
    output->clear();
    return -1;
  }
  pb_ostream_t stream = pb_ostream_from_buffer(buffer.data(), buffer.size());
  // Writes into a buffer of exactly the sized length. The caller's output is replaced only after
  // success and is cleared on every failure.
  if (!pb_encode(&stream, fields, pb)) {
    NanoLog("<ERROR> Encoding failed: %s\n", PB_GET_ERROR(&stream));
    output->clear();
    return -1;
  }
  *output = std::move(buffer);
  // Fits in int32 because of the check above.
  return static_cast<int32_t>(stream.bytes_written);
}
