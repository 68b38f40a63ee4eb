/*
 * Implements Value, a variant holding null, bool, integer, double, string, data, typed numeric
 * arrays, arrays, dictionaries, dates and records, together with its equality, hashing,
 * conversions and text description. Short strings are stored inline. Larger payloads sit behind
 * shared pointers from a block-cache allocator and are copied before the mutable accessors hand
 * them out. Equality and hashing are kept in agreement: NaN equals NaN, 0.0 and -0.0 hash alike,
 * and dictionary hashes ignore entry order. Dictionary keeps insertion-ordered entries and, once
 * it has kIndexThreshold entries, an open-addressing index. The index uses hashes_ (parallel to
 * entries_) and slots_ (1-based entry numbers, 0 for empty); erasing rebuilds both.
 */
#include "platform/foundation/value.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/foundation/block_cache.h"
#include "platform/foundation/keyed_hash.h"

namespace fnd {

namespace {

// Shared storage comes from the per-thread block cache: values are made and dropped in bulk.
template <typename T, typename... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  // std::allocate_shared places the control block and the object in a single allocation taken from
  // the given allocator.
  return std::allocate_shared<T>(BlockCacheAllocator<T>(), std::forward<Args>(args)...);
}

// asString returns this object by reference for values that are not strings, so it must outlive
// every caller; a namespace-scope object meets that.
const std::string kEmptyString;

// Folds v into seed. The hash helpers apply it element by element, so their results depend on
// element order.
size_t mix(size_t seed, size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Strings of at most 16 bytes (dictionary keys, mostly) are hashed inline: the two overlapping
// 8-byte halves (or smaller pieces) folded by one 128-bit multiplication. Longer text goes to the
// library's hash. Either way the hash is a function of the content alone.
size_t hashText(const std::string& text) {
  const size_t n = text.size();
  if (n > 16) return std::hash<std::string>()(text);
  const char* p = text.data();
  uint64_t a = 0;
  uint64_t b = 0;
  // For 8 to 16 bytes the two reads overlap whenever n is below 16, so every byte contributes. For
  // example, n = 10 reads bytes 0-7 and bytes 2-9.
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ 0xa0761d6478bd642fULL ^ n) * (b ^ 0xe7037ed1a0b428dbULL);
  // The low and high 64-bit halves of the 128-bit product are xored, so bits from the whole
  // product reach the result.
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
}

size_t hashDouble(double d) {
  if (d == 0) return 0;  // 0.0 and -0.0 are equal.
  // Every NaN payload hashes to one value, which matches doubleEqual treating all NaNs as equal.
  if (std::isnan(d)) return 0x7ff8;
  return std::hash<double>()(d);
}

bool doubleEqual(double a, double b) {
  // NaN equals NaN so that a value is always equal to itself and hashing agrees.
  return a == b || (std::isnan(a) && std::isnan(b));
}

template <typename T>
size_t hashVector(const std::vector<T>& v) {
  // The element count is the starting seed. Floating-point elements go through hashDouble so that
  // the hash stays consistent with vectorEqual.
  size_t h = v.size();
  for (const T& x : v) {
    if constexpr (std::is_floating_point_v<T>) {
      h = mix(h, hashDouble(x));
    } else {
      h = mix(h, std::hash<T>()(x));
    }
  }
  return h;
}

template <typename T>
bool vectorEqual(const std::vector<T>& a, const std::vector<T>& b) {
  // Floating-point elements are compared with doubleEqual, so NaN elements match and 0.0 equals
  // -0.0. Other element types use plain !=.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!doubleEqual(a[i], b[i])) return false;
    } else {
      if (a[i] != b[i]) return false;
    }
  }
  return true;
}

// Precisions 1 to 16 are tried in order, and the first that reads back exactly is kept; otherwise
// the %.17g text is used. For example, 0.1 gives "0.1", 3 gives "3" and then "3.0", and 1e20 gives
// "1e+20", which already has an 'e' and so gets no ".0". NaN never reads back equal, so it keeps
// the %.17g text.
std::string formatDouble(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Prefer the shortest text that reads back to the same number.
  for (int precision = 1; precision < 17; ++precision) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
    if (std::strtod(shorter, nullptr) == d) {
      std::strcpy(buf, shorter);
      break;
    }
  }
  std::string s = buf;
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <typename T>
void describeVector(std::string& out, const char* name, const std::vector<T>& v) {
  out += name;
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_floating_point_v<T>) {
      out += formatDouble(v[i]);
    } else {
      out += std::to_string(v[i]);
    }
  }
  out += ']';
}

void describe(std::string& out, const Value& v);

}  // namespace

// The default text is the record's type name in angle brackets.
std::string Record::description() const { return "<" + typeName() + ">"; }

// A null pointer is read as empty text instead of being dereferenced.
Value::Value(const char* s) : Value(std::string_view(s ? s : "")) {}
Value::Value(std::string_view s) : storage_(stringStorage(s)) {}
// Text no longer than kShortStringCapacity is stored inline; longer text is moved into shared
// storage. stringStorage below applies the same rule, so equal texts always end up in the same
// alternative.
Value::Value(std::string s) {
  if (s.size() <= kShortStringCapacity) {
    storage_.emplace<kShortStringIndex>(std::move(s));
  } else {
    storage_ = makeShared<std::string>(std::move(s));
  }
}

Value::Storage Value::stringStorage(std::string_view s) {
  if (s.size() <= kShortStringCapacity) return Storage(std::in_place_index<kShortStringIndex>, s);
  return Storage(std::in_place_type<std::shared_ptr<std::string>>, makeShared<std::string>(s));
}
Value::Value(Data d) : storage_(makeShared<Data>(std::move(d))) {}
Value::Value(std::vector<int32_t> v) : storage_(makeShared<std::vector<int32_t>>(std::move(v))) {}
Value::Value(std::vector<int64_t> v) : storage_(makeShared<std::vector<int64_t>>(std::move(v))) {}
Value::Value(std::vector<float> v) : storage_(makeShared<std::vector<float>>(std::move(v))) {}
Value::Value(std::vector<double> v) : storage_(makeShared<std::vector<double>>(std::move(v))) {}
Value::Value(Array a) : storage_(makeShared<Array>(std::move(a))) {}
Value::Value(Dictionary d) : storage_(makeShared<Dictionary>(std::move(d))) {}
// A null record pointer leaves storage_ default-constructed, so the value is not a record.
Value::Value(std::shared_ptr<Record> r) {
  if (r) storage_ = std::move(r);
}

// True only for integers flagged is64; doubles, bools and other kinds give false.
bool Value::isInt64() const {
  auto i = std::get_if<Int>(&storage_);
  return i && i->is64;
}

// Numbers are true when they are non-zero. NaN compares unequal to 0, so a NaN double gives true.
// Strings are not parsed here and give the fallback.
bool Value::asBool(bool fallback) const {
  switch (kind()) {
    case Kind::kBool:
      return std::get<bool>(storage_);
    case Kind::kInt:
      return std::get<Int>(storage_).value != 0;
    case Kind::kDouble:
      return std::get<double>(storage_) != 0;
    default:
      return fallback;
  }
}

// Doubles are truncated toward zero, NaN gives 0, and out-of-range values saturate. For example,
// 2.9 gives 2, -2.9 gives -2, and 1e19 gives INT64_MAX. Strings and other kinds give the fallback.
int64_t Value::asInt(int64_t fallback) const {
  switch (kind()) {
    case Kind::kBool:
      return std::get<bool>(storage_) ? 1 : 0;
    case Kind::kInt:
      return std::get<Int>(storage_).value;
    case Kind::kDouble: {
      double d = std::get<double>(storage_);
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default:
      return fallback;
  }
}

// Integers with magnitude above 2^53 may round when converted to double.
double Value::asDouble(double fallback) const {
  switch (kind()) {
    case Kind::kBool:
      return std::get<bool>(storage_) ? 1 : 0;
    case Kind::kInt:
      return static_cast<double>(std::get<Int>(storage_).value);
    case Kind::kDouble:
      return std::get<double>(storage_);
    default:
      return fallback;
  }
}

// Non-strings yield a reference to the shared empty string, so the returned reference stays valid
// after this Value is gone.
const std::string& Value::asString() const {
  auto s = string();
  return s ? *s : kEmptyString;
}

// Each expansion defines one read accessor for a shared-pointer payload. It returns the raw
// pointer, or nullptr when storage_ holds a different alternative.
#define FND_VALUE_GETTER(Type, name, member)                \
  const Type* Value::name() const {                         \
    auto p = std::get_if<std::shared_ptr<Type>>(&storage_); \
    return p ? p->get() : nullptr;                          \
  }
// Inline storage is checked before shared storage; either way the caller sees a plain string
// pointer.
const std::string* Value::string() const {
  if (auto p = std::get_if<kShortStringIndex>(&storage_)) return p;
  auto p = std::get_if<std::shared_ptr<std::string>>(&storage_);
  return p ? p->get() : nullptr;
}
FND_VALUE_GETTER(Data, data, )
FND_VALUE_GETTER(std::vector<int32_t>, int32Array, )
FND_VALUE_GETTER(std::vector<int64_t>, int64Array, )
FND_VALUE_GETTER(std::vector<float>, float32Array, )
FND_VALUE_GETTER(std::vector<double>, float64Array, )
FND_VALUE_GETTER(Array, array, )
FND_VALUE_GETTER(Dictionary, dictionary, )
#undef FND_VALUE_GETTER

const Date* Value::date() const { return std::get_if<Date>(&storage_); }

// Returns a pointer to the stored shared_ptr itself, or nullptr when the value is not a record.
const std::shared_ptr<Record>* Value::record() const {
  return std::get_if<std::shared_ptr<Record>>(&storage_);
}

namespace {
template <typename T>
T* detach(std::shared_ptr<T>* p) {
  if (!p) return nullptr;
  if (p->use_count() > 1) *p = makeShared<T>(**p);
  return p->get();
}
}  // namespace

Array* Value::mutableArray() { return detach(std::get_if<std::shared_ptr<Array>>(&storage_)); }
Dictionary* Value::mutableDictionary() {
  return detach(std::get_if<std::shared_ptr<Dictionary>>(&storage_));
}
Data* Value::mutableData() { return detach(std::get_if<std::shared_ptr<Data>>(&storage_)); }

bool operator==(const Value& a, const Value& b) {
  // Short strings first: they are the usual dictionary keys.
  if (a.storage_.index() == Value::kShortStringIndex &&
      b.storage_.index() == Value::kShortStringIndex) {
    return *std::get_if<Value::kShortStringIndex>(&a.storage_) ==
           *std::get_if<Value::kShortStringIndex>(&b.storage_);
  }
  // Values of different kinds are never equal, so int 1, double 1.0 and bool true are three
  // distinct dictionary keys. A short and a long string are both kString and compare by text
  // below.
  if (a.kind() != b.kind()) return false;
  using Kind = Value::Kind;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
    case Kind::kInt:
      return std::get<Value::Int>(a.storage_).value == std::get<Value::Int>(b.storage_).value;
    case Kind::kDouble:
      return doubleEqual(std::get<double>(a.storage_), std::get<double>(b.storage_));
    case Kind::kString:
      return *a.string() == *b.string();
    case Kind::kData:
      return *a.data() == *b.data();
    case Kind::kInt32Array:
      return *a.int32Array() == *b.int32Array();
    case Kind::kInt64Array:
      return *a.int64Array() == *b.int64Array();
    case Kind::kFloat32Array:
      return vectorEqual(*a.float32Array(), *b.float32Array());
    case Kind::kFloat64Array:
      return vectorEqual(*a.float64Array(), *b.float64Array());
    case Kind::kArray: {
      const Array& x = *a.array();
      const Array& y = *b.array();
      // Two values sharing one array payload are equal without an element-by-element comparison.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) return false;
      }
      return true;
    }
    case Kind::kDictionary:
      // A shared payload compares equal by pointer; otherwise the order-independent Dictionary
      // equality is used.
      return a.dictionary() == b.dictionary() || *a.dictionary() == *b.dictionary();
    case Kind::kDate:
      return doubleEqual(a.date()->secondsSince1970, b.date()->secondsSince1970);
    case Kind::kRecord: {
      const auto& x = *a.record();
      const auto& y = *b.record();
      // Records are equal when they are the same object, or when the first one's isEqual accepts
      // the second.
      return x == y || x->isEqual(*y);
    }
  }
  return false;
}

size_t Value::hash() const {
  // The kind is mixed into the start value, so equal payloads of different kinds, such as int 0
  // and bool false, usually hash differently.
  size_t h = static_cast<size_t>(kind()) * 0x100000001b3ULL;
  switch (kind()) {
    case Kind::kNull:
      return h;
    case Kind::kBool:
      return mix(h, std::get<bool>(storage_));
    case Kind::kInt:
      return mix(h, std::hash<int64_t>()(std::get<Int>(storage_).value));
    case Kind::kDouble:
      return mix(h, hashDouble(std::get<double>(storage_)));
    case Kind::kString:
      // Inline and shared strings both hash by their text alone, matching operator==, which
      // compares them by text.
      return mix(h, hashText(*string()));
    case Kind::kData:
      return mix(h, std::hash<std::string_view>()(std::string_view(
                        reinterpret_cast<const char*>(data()->data()), data()->size())));
    case Kind::kInt32Array:
      return mix(h, hashVector(*int32Array()));
    case Kind::kInt64Array:
      return mix(h, hashVector(*int64Array()));
    case Kind::kFloat32Array:
      return mix(h, hashVector(*float32Array()));
    case Kind::kFloat64Array:
      return mix(h, hashVector(*float64Array()));
    case Kind::kArray: {
      // Elements are mixed in order, so [1, 2] and [2, 1] usually hash differently; this agrees
      // with the element-order comparison in operator==.
      for (const Value& v : *array()) h = mix(h, v.hash());
      return h;
    }
    case Kind::kDictionary:
      // Dictionary::hash ignores entry order, which matches Dictionary equality ignoring it too.
      return mix(h, dictionary()->hash());
    case Kind::kDate:
      return mix(h, hashDouble(date()->secondsSince1970));
    case Kind::kRecord:
      return mix(h, (*record())->hash());
  }
  return h;
}

// "?" is returned only for a kind value outside the listed enumerators.
const char* Value::kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kData:
      return "data";
    case Kind::kInt32Array:
      return "int32[]";
    case Kind::kInt64Array:
      return "int64[]";
    case Kind::kFloat32Array:
      return "float32[]";
    case Kind::kFloat64Array:
      return "float64[]";
    case Kind::kArray:
      return "array";
    case Kind::kDictionary:
      return "dictionary";
    case Kind::kDate:
      return "date";
    case Kind::kRecord:
      return "record";
  }
  return "?";
}

namespace {

// Produces text such as {"a": 1, "b": [2.5, null]}. Integers flagged 64-bit get an L suffix, as in
// 7L, and data is shown as lowercase hex in angle brackets, so bytes 0x01 0xff give <01ff>.
// Dictionary entries appear in insertion order, and keys are described like any other value.
void describe(std::string& out, const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(v.asInt());
      if (v.isInt64()) out += 'L';
      return;
    case Kind::kDouble:
      out += formatDouble(v.asDouble());
      return;
    case Kind::kString:
      quote(out, *v.string());
      return;
    case Kind::kData: {
      out += "<";
      static const char* kHex = "0123456789abcdef";
      for (uint8_t b : *v.data()) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += ">";
      return;
    }
    case Kind::kInt32Array:
      describeVector(out, "int32", *v.int32Array());
      return;
    case Kind::kInt64Array:
      describeVector(out, "int64", *v.int64Array());
      return;
    case Kind::kFloat32Array:
      describeVector(out, "float32", *v.float32Array());
      return;
    case Kind::kFloat64Array:
      describeVector(out, "float64", *v.float64Array());
      return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.array()) {
        if (!first) out += ", ";
        first = false;
        describe(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kDictionary: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *v.dictionary()) {
        if (!first) out += ", ";
        first = false;
        describe(out, key);
        out += ": ";
        describe(out, value);
      }
      out += '}';
      return;
    }
    case Kind::kDate:
      out += "date(" + formatDouble(v.date()->secondsSince1970) + ")";
      return;
    case Kind::kRecord:
      out += (*v.record())->description();
      return;
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  describe(out, *this);
  return out;
}

// Dictionary

// The index's hash of a key: its text under the process's keyed hash, so that the keys a served
// program or a peer chooses cannot be made to share a run of slots; any other key's own hash,
// hashed again under the same key. The hash decides slots only, never an order anyone sees.
namespace {
// Equal strings have equal text and so equal index hashes, which keeps the index consistent with
// operator==. Non-string keys reuse Value::hash, which agrees with equality in the same way.
size_t IndexHash(const Value& key) {
  if (const std::string* text = key.string()) return ProcessKeyedHash(text->data(), text->size());
  const uint64_t own = key.hash();
  return ProcessKeyedHash(&own, sizeof own);
}
}  // namespace

// Every entry goes through set, so a repeated key keeps its first position and takes the later
// value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

// For example, [(a,1), (b,2), (a,3)] becomes [(a,3), (b,2)]. Below kIndexThreshold, settled
// entries are searched linearly and slots_ and hashes_ stay empty.
Dictionary::Dictionary(std::vector<Entry>&& entries) : entries_(std::move(entries)) {
  // Entries are compacted in place: `kept` of them are settled, each with its key's last value.
  const size_t count = entries_.size();
  size_t kept = 0;
  if (count < kIndexThreshold) {
    for (size_t j = 0; j < count; ++j) {
      size_t i = 0;
      while (i < kept && !(entries_[i].first == entries_[j].first)) ++i;
      if (i < kept) {
        entries_[i].second = std::move(entries_[j].second);
        continue;
      }
      if (kept != j) entries_[kept] = std::move(entries_[j]);
      ++kept;
    }
  } else {
    // The hashes first, then the slots in one pass, each fetched a few entries ahead: the lookups
    // of distinct keys do not wait on each other.
    hashes_.resize(count);
    for (size_t j = 0; j < count; ++j) hashes_[j] = IndexHash(entries_[j].first);
    // Sizing for count entries keeps the table at most half full, even before duplicates are
    // removed.
    slots_.assign(indexCapacity(count), 0);
    const size_t mask = slots_.size() - 1;
    constexpr size_t kAhead = 8;
    for (size_t j = 0; j < count; ++j) {
      // The prefetch is only a hint; the slots and entries come out the same without it.
      if (j + kAhead < count) __builtin_prefetch(&slots_[hashes_[j + kAhead] & mask]);
      const size_t hash = hashes_[j];
      const size_t slot = slotFor(entries_[j].first, hash);
      // A repeated key only overwrites the value of its kept entry. The moved-from entry stays
      // behind and is erased at the end.
      if (slots_[slot] != 0) {
        entries_[slots_[slot] - 1].second = std::move(entries_[j].second);
        continue;
      }
      if (kept != j) {
        entries_[kept] = std::move(entries_[j]);
        hashes_[kept] = hash;
      }
      // Slot values are 1-based entry numbers, leaving 0 to mean an empty slot.
      slots_[slot] = static_cast<uint32_t>(++kept);
    }
    // After trimming, hashes_ again has exactly one hash per kept entry, in entry order.
    hashes_.resize(kept);
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

// Only the entries are copied; hashes_ and slots_ are recomputed from them by rebuildIndex.
Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) { rebuildIndex(); }

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    entries_ = other.entries_;
    rebuildIndex();
  }
  return *this;
}

// Below the threshold there is no index and lookups scan linearly. hashes_ reserves
// entries_.capacity() so that later appends up to that size do not reallocate it.
void Dictionary::rebuildIndex() {
  slots_.clear();
  hashes_.clear();
  if (entries_.size() < kIndexThreshold) return;
  hashes_.reserve(entries_.capacity());
  for (const auto& e : entries_) hashes_.push_back(IndexHash(e.first));
  growIndex(entries_.size());
}

// Doubling from 2 * kIndexThreshold until the capacity reaches 2 * count keeps the load at or
// below one half.
size_t Dictionary::indexCapacity(size_t count) {
  size_t capacity = 2 * kIndexThreshold;
  while (capacity < 2 * count) capacity *= 2;
  return capacity;
}

// REQUIRES: hashes_ holds the hash of every entry's key.
void Dictionary::growIndex(size_t count) {
  const size_t capacity = indexCapacity(count);
  if (capacity <= slots_.size()) return;
  slots_.assign(capacity, 0);
  for (size_t i = 0; i < entries_.size(); ++i) indexEntry(i);
}

// Linear probing returns either the key's slot or the first empty slot on its path. The stored
// hash is checked before calling Value equality, to skip most mismatches. The loop ends because a
// table at most half full always has an empty slot.
size_t Dictionary::slotFor(const Value& key, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = slots_[slot];
    if (entry == 0) return slot;
    if (hashes_[entry - 1] == hash && entries_[entry - 1].first == key) return slot;
  }
}

// REQUIRES: hashes_[entry] is the hash of the entry's key, which is not in the table yet, and the
// table has a free slot.
void Dictionary::indexEntry(size_t entry) {
  slots_[slotFor(entries_[entry].first, hashes_[entry])] = static_cast<uint32_t>(entry + 1);
}

// At or above the threshold the index is built early, even with fewer entries, so later set calls
// take the hashed path without rebuilding on the way up.
void Dictionary::reserve(size_t count) {
  entries_.reserve(count);
  if (count < kIndexThreshold) return;
  if (slots_.empty()) {
    rebuildIndex();
    if (slots_.empty()) {  // Fewer entries than the threshold: index them now all the same.
      for (const auto& e : entries_) hashes_.push_back(IndexHash(e.first));
    }
  }
  hashes_.reserve(count);
  growIndex(count);
}

// With an index, one probe sequence decides the lookup; without one, entries are scanned in
// insertion order and the first match is returned.
const Value* Dictionary::find(const Value& key) const {
  if (!slots_.empty()) {
    const uint32_t entry = slots_[slotFor(key, IndexHash(key))];
    return entry == 0 ? nullptr : &entries_[entry - 1].second;
  }
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// Removing const is sound here because this Dictionary itself is non-const.
Value* Dictionary::find(const Value& key) {
  return const_cast<Value*>(static_cast<const Dictionary*>(this)->find(key));
}

// A missing key gives a default-constructed Value; a present one is returned as a copy.
Value Dictionary::get(const Value& key) const {
  const Value* v = find(key);
  return v ? *v : Value();
}

bool Dictionary::set(const Value& key, const Value& value) { return set(Value(key), Value(value)); }

// Returns true when a new key is appended, and false when an existing key's value is replaced in
// place, keeping its position. On the linear path, reaching the threshold builds the index.
bool Dictionary::set(Value&& key, Value&& value) {
  if (slots_.empty()) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return false;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() >= kIndexThreshold) rebuildIndex();
    return true;
  }
  const size_t hash = IndexHash(key);
  const size_t slot = slotFor(key, hash);
  if (slots_[slot] != 0) {
    entries_[slots_[slot] - 1].second = std::move(value);
    return false;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  hashes_.push_back(hash);
  // When growIndex runs it reinserts every entry, including the new one, so the slot found earlier
  // is not reused. Otherwise that slot is still the empty one this key probed to.
  if (2 * entries_.size() > slots_.size()) {
    growIndex(2 * entries_.size());
  } else {
    slots_[slot] = static_cast<uint32_t>(entries_.size());
  }
  return true;
}

// A missing key is inserted with a default Value. set appends new entries, so the inserted value
// is entries_.back(). The returned reference may be invalidated by later insertions.
Value& Dictionary::operator[](const Value& key) {
  if (Value* existing = find(key)) return *existing;
  set(key, Value());
  return entries_.back().second;
}

// Erasing shifts later entries down by one, keeping their order. The whole index is rebuilt
// because every later entry number changes.
bool Dictionary::erase(const Value& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      rebuildIndex();
      return true;
    }
  }
  return false;
}

void Dictionary::clear() {
  entries_.clear();
  slots_.clear();
  hashes_.clear();
}

// Keys are returned in insertion order.
Array Dictionary::keys() const {
  Array keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

// Keys are unique, so equal sizes plus every key of a being found in b with an equal value is
// enough. Entry order is ignored.
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || *other != value) return false;
  }
  return true;
}

size_t Dictionary::hash() const {
  // Order-independent: a sum of per-entry hashes.
  size_t h = entries_.size();
  // Each term mixes a key with its own value, so swapping values between keys usually changes the
  // hash, while reordering entries never does.
  for (const auto& [key, value] : entries_) h += mix(key.hash(), value.hash());
  return h;
}

}  // namespace fnd
