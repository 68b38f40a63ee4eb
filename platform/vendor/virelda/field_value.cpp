/*
 * Value types stored in document fields and used to address or change them: timestamps, geo
 * points, vectors, field paths and write sentinels. Each type provides fnd::Record's equality,
 * hash and, for most of them, a description. Equality first checks the exact class with
 * dynamic_cast, so records of two different classes are never equal. Field paths are parsed from
 * dotted text, and the special "__name__" text becomes a document-id path. Sentinels are built
 * only through factory methods, each of which pairs a kind with an operand.
 */
#include "platform/vendor/virelda/field_value.h"

#include <cmath>
#include <cstdint>
#include <functional>

std::shared_ptr<DEVTimestamp> DEVTimestamp::timestampWithDate(double secondsSince1970) {
  // Dates past what 64-bit seconds hold stop at the limits (and NaN is the epoch), as a cast
  // outside the range is undefined.
  if (std::isnan(secondsSince1970)) secondsSince1970 = 0;
  if (secondsSince1970 >= 9223372036854775807.0)
    return std::make_shared<DEVTimestamp>(INT64_MAX, 0);
  if (secondsSince1970 < -9223372036854775808.0)
    return std::make_shared<DEVTimestamp>(INT64_MIN, 0);
  // Splitting with floor keeps the nanoseconds non-negative for dates before 1970. For example,
  // -1.5 gives whole -2 and 500000000 nanoseconds.
  double whole = std::floor(secondsSince1970);
  // Multiplying the fraction by 1e9 can round up to exactly 1e9 when the fraction lies just below
  // 1, so the next lines clamp the result into 0..999999999.
  auto nanos = static_cast<int32_t>(std::floor((secondsSince1970 - whole) * 1e9));
  if (nanos >= 1000000000) nanos = 999999999;
  if (nanos < 0) nanos = 0;
  return std::make_shared<DEVTimestamp>(static_cast<int64_t>(whole), nanos);
}

// Two timestamps are equal only when both their seconds and their nanoseconds match, so dates that
// differ by one nanosecond are unequal.
bool DEVTimestamp::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVTimestamp*>(&other);
  return o && o->seconds_ == seconds_ && o->nanoseconds_ == nanoseconds_;
}

size_t DEVTimestamp::hash() const {
  // Equal timestamps always hash alike, because the hash uses the same two fields that isEqual
  // compares.
  return std::hash<int64_t>()(seconds_) * 31 ^ std::hash<int32_t>()(nanoseconds_);
}

std::string DEVTimestamp::description() const {
  return "DEVTimestamp(seconds=" + std::to_string(seconds_) +
         ", nanoseconds=" + std::to_string(nanoseconds_) + ")";
}

bool DEVGeoPoint::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVGeoPoint*>(&other);
  return o && o->latitude_ == latitude_ && o->longitude_ == longitude_;
}

size_t DEVGeoPoint::hash() const {
  return std::hash<double>()(latitude_) * 31 ^ std::hash<double>()(longitude_);
}

std::string DEVGeoPoint::description() const {
  return "DEVGeoPoint(" + std::to_string(latitude_) + ", " + std::to_string(longitude_) + ")";
}

bool DEVVectorValue::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVVectorValue*>(&other);
  return o && o->array_ == array_;
}

// Hashes the array through fnd::Value, so two vectors that are equal by array_ also hash alike.
size_t DEVVectorValue::hash() const { return fnd::Value(array_).hash(); }

// A document-id path has no fields. Only the documentID_ flag tells it apart from an empty path,
// which is why isEqual and hash both include the flag.
std::shared_ptr<DEVFieldPath> DEVFieldPath::documentID() {
  auto path = std::make_shared<DEVFieldPath>(fnd::Array{});
  path->documentID_ = true;
  return path;
}

// For example, "a.b" gives ["a","b"] and "a..b" gives ["a","","b"], a path that segments() then
// refuses. An empty text gives [""].
std::shared_ptr<DEVFieldPath> DEVFieldPath::pathWithDotSeparatedString(const std::string& text) {
  if (text == "__name__") return documentID();
  fnd::Array fields;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // When no dot remains, the length passed is npos, and substr then takes the rest of the text.
    fields.emplace_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return initWithFields(std::move(fields));
}

std::optional<std::vector<std::string>> DEVFieldPath::segments() const {
  // Returns nullopt for a document-id path, for an empty path, and for any field that is not text
  // or is empty text. Callers treat nullopt as a path that names no field.
  if (documentID_ || fields_.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (!f.isString() || f.asString().empty()) return std::nullopt;
    out.push_back(f.asString());
  }
  return out;
}

// Fields that are not text are written with their description, so the result is readable even for
// paths that segments() refuses.
std::string DEVFieldPath::canonicalString() const {
  if (documentID_) return "__name__";
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ".";
    out += fields_[i].isString() ? fields_[i].asString() : fields_[i].description();
  }
  return out;
}

bool DEVFieldPath::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVFieldPath*>(&other);
  return o && o->documentID_ == documentID_ && o->fields_ == fields_;
}

// XOR with the flag separates the document-id path from a plain empty path.
size_t DEVFieldPath::hash() const { return fnd::Value(fields_).hash() ^ (documentID_ ? 1 : 0); }

// The delete and server-timestamp sentinels carry a null operand. Only the array and increment
// kinds use their operand.
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForDelete() {
  return std::make_shared<DEVFieldValue>(Kind::kDelete, fnd::Value());
}
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForServerTimestamp() {
  return std::make_shared<DEVFieldValue>(Kind::kServerTimestamp, fnd::Value());
}
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForArrayUnion(fnd::Array elements) {
  return std::make_shared<DEVFieldValue>(Kind::kArrayUnion, fnd::Value(std::move(elements)));
}
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForArrayRemove(fnd::Array elements) {
  return std::make_shared<DEVFieldValue>(Kind::kArrayRemove, fnd::Value(std::move(elements)));
}
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForDoubleIncrement(double by) {
  return std::make_shared<DEVFieldValue>(Kind::kDoubleIncrement, fnd::Value(by));
}
std::shared_ptr<DEVFieldValue> DEVFieldValue::fieldValueForIntegerIncrement(int64_t by) {
  // Stored as Int64 so that an integer increment of an integer field keeps the result an integer.
  return std::make_shared<DEVFieldValue>(Kind::kIntegerIncrement, fnd::Value::Int64(by));
}

bool DEVFieldValue::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVFieldValue*>(&other);
  return o && o->kind_ == kind_ && o->operand_ == operand_;
}

// The hash mixes the kind with the operand, matching isEqual, which compares both.
size_t DEVFieldValue::hash() const { return static_cast<size_t>(kind_) * 31 ^ operand_.hash(); }

std::string DEVFieldValue::description() const {
  // The names are indexed by the value of Kind, so they must stay in the same order as the enum's
  // members.
  static const char* const kNames[] = {"delete",      "serverTimestamp", "arrayUnion",
                                       "arrayRemove", "doubleIncrement", "integerIncrement"};
  return std::string("DEVFieldValue.") + kNames[static_cast<int>(kind_)] + "(" +
         operand_.description() + ")";
}
