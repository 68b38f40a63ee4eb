/*
 * Keeps document databases in memory, one store per app name and database name, all held in a
 * process-wide registry. It carries out the SDK's calls against these stores: building paths and
 * queries with validation, evaluating filters, orderings, cursors and limits, checking and
 * resolving writes, transactions, aggregates, snapshot listeners and bundle loads. A store
 * outlives its instances, so a later instance for the same key sees the same documents. References
 * inside documents are kept in a stored form and are rebound to whichever instance reads them.
 * Completions run as jobs queued through deliver, and test hooks can inject faults, a server time,
 * bundle scripts and listener rounds.
 */
#include "platform/vendor/virelda/virelda.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/vendor/virelda/bundle.h"

namespace {

// Process-wide state of the SDK stand-in.
struct Registry {
  std::mutex mu;
  // bundleScript, holdBundles and pendingBundles are also touched only under mu. A script replaces
  // parsing in loadBundle, and while holdBundles is set, loads wait in pendingBundles until
  // runPendingBundleLoads.
  std::function<DEVVireldaTesting::BundleScript(const fnd::Data&)> bundleScript;
  bool holdBundles = false;
  std::vector<std::function<void()>> pendingBundles;
  // Guarded by mu.
  std::map<std::string, std::shared_ptr<DEVVirelda::Store>> stores;
  // Both maps are keyed by StoreKey. stores keeps data across terminate, and live points at the
  // latest instance created for each key.
  std::map<std::string, std::shared_ptr<DEVVirelda>> live;
  // Counts the instances vireldaForApp has created since the last reset.
  size_t made = 0;
  // When set, the fault is asked before operations run, and any error it returns is given instead
  // of a result.
  DEVVireldaTesting::Fault fault;
  std::optional<double> serverTime;
  bool logging = false;
};

Registry& registry() {
  // The registry is allocated once and never deleted, so it stays usable by code that runs during
  // static destruction. Initialising a function-local static is thread-safe.
  static Registry* r = new Registry();
  return *r;
}

std::string StoreKey(const std::string& app, const std::string& database) {
  // For example, app "main" with database "db" gives "main|db".
  return app + "|" + database;
}

// For example, "a/b" gives ["a","b"], "" gives [""] and "a/" gives ["a",""]. The empty segments
// are what SegmentCount looks for.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Number of segments when every segment is non-empty, else 0.
size_t SegmentCount(const std::string& path) {
  if (path.empty()) return 0;
  auto parts = SplitPath(path);
  for (const auto& p : parts) {
    if (p.empty()) return 0;
  }
  // For example, "users/alice" gives 2, while "users/" and "/users" give 0.
  return parts.size();
}

std::string ParentPath(const std::string& path) {
  // For example, "a/b/c" gives "a/b", and a path with no slash gives empty text.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastSegment(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The time set by the tests wins over the wall clock, so stored server timestamps can be
// predicted.
double ServerNow() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.serverTime) return *r.serverTime;
  return dispatch::Clock::current()->wallTime();
}

// Canonical order of values of different kinds, as the database sorts them.
int TypeOrder(const fnd::Value& v) {
  // Ints and doubles share rank 2 so that they compare as numbers. Dates and DEVTimestamp records
  // share rank 3 and compare by time. Records of any other class rank 11, and every other kind
  // ranks 12.
  switch (v.kind()) {
    case fnd::Value::Kind::kNull:
      return 0;
    case fnd::Value::Kind::kBool:
      return 1;
    case fnd::Value::Kind::kInt:
    case fnd::Value::Kind::kDouble:
      return 2;
    case fnd::Value::Kind::kDate:
      return 3;
    case fnd::Value::Kind::kString:
      return 4;
    case fnd::Value::Kind::kData:
      return 5;
    case fnd::Value::Kind::kArray:
      return 8;
    case fnd::Value::Kind::kDictionary:
      return 10;
    case fnd::Value::Kind::kRecord:
      if (v.recordAs<DEVTimestamp>()) return 3;
      if (v.recordAs<DEVDocumentReference>()) return 6;
      if (v.recordAs<DEVGeoPoint>()) return 7;
      if (v.recordAs<DEVVectorValue>()) return 9;
      return 11;
    default:
      return 12;
  }
}

template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Declared ahead of its definition because CompareArrays and CompareValues call each other.
int CompareValues(const fnd::Value& a, const fnd::Value& b);

int CompareArrays(const fnd::Array& a, const fnd::Array& b) {
  // Lexicographic: the first differing element decides, and otherwise the shorter array sorts
  // first. For example, [1,2] < [1,2,0] and [1,3] > [1,2,9].
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = CompareValues(a[i], b[i]);
    if (c) return c;
  }
  return Cmp(a.size(), b.size());
}

// Brings a date and a timestamp onto one scale, seconds since 1970, so the two can compare with
// each other.
double TimeOf(const fnd::Value& v) {
  if (auto d = v.date()) return d->secondsSince1970;
  if (auto t = v.recordAs<DEVTimestamp>()) return t->dateValue();
  return 0;
}

// Total order of field values: by kind, then by content. NaN sorts before every other number.
int CompareValues(const fnd::Value& a, const fnd::Value& b) {
  // Values of different ranks order by rank alone, so every number sorts before every text
  // whatever their contents.
  int ta = TypeOrder(a), tb = TypeOrder(b);
  if (ta != tb) return Cmp(ta, tb);
  switch (ta) {
    case 1:
      return Cmp(a.asBool(), b.asBool());
    case 2: {
      // Two integers compare exactly. Converting them to double could make distinct large values
      // tie, such as 2^53 and 2^53+1.
      if (a.isInt() && b.isInt()) return Cmp(a.asInt(), b.asInt());
      double x = a.asDouble(), y = b.asDouble();
      // The compared flags are "is not NaN". NaN against 3 gives Cmp(false, true) = -1, and two
      // NaNs give 0.
      if (std::isnan(x) || std::isnan(y)) return Cmp(!std::isnan(x), !std::isnan(y));
      return Cmp(x, y);
    }
    case 3:
      return Cmp(TimeOf(a), TimeOf(b));
    case 4:
      return Cmp(a.asString(), b.asString());
    case 5:
      return Cmp(*a.data(), *b.data());
    case 6:
      return Cmp(a.recordAs<DEVDocumentReference>()->path(),
                 b.recordAs<DEVDocumentReference>()->path());
    case 7: {
      auto x = a.recordAs<DEVGeoPoint>(), y = b.recordAs<DEVGeoPoint>();
      int c = Cmp(x->latitude(), y->latitude());
      return c ? c : Cmp(x->longitude(), y->longitude());
    }
    case 8:
      return CompareArrays(*a.array(), *b.array());
    case 9: {
      auto& x = a.recordAs<DEVVectorValue>()->array();
      auto& y = b.recordAs<DEVVectorValue>()->array();
      // Vectors order by length first, unlike arrays. For example, [9] sorts before [1,1].
      return x.size() != y.size() ? Cmp(x.size(), y.size()) : CompareArrays(x, y);
    }
    case 10: {
      auto& x = a.dictionary()->entries();
      auto& y = b.dictionary()->entries();
      // Maps compare entry by entry in the order entries() gives: first the key, then the value.
      // When one map is a prefix of the other, the shorter one sorts first.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        int c = CompareValues(x[i].first, y[i].first);
        if (!c) c = CompareValues(x[i].second, y[i].second);
        if (c) return c;
      }
      return Cmp(x.size(), y.size());
    }
    default:
      // Other records that are not == are ordered by their description text, which gives some
      // fixed order between them.
      return a == b ? 0 : Cmp(a.description(), b.description());
  }
}

bool ValuesEqual(const fnd::Value& a, const fnd::Value& b) {
  // Numbers of different kinds can be equal: int 1 equals double 1.0. NaN never equals anything,
  // not even NaN, because of the isnan check.
  if (a.isNumber() && b.isNumber()) return CompareValues(a, b) == 0 && !std::isnan(a.asDouble());
  return TypeOrder(a) == TypeOrder(b) && CompareValues(a, b) == 0;
}

bool ArrayContains(const fnd::Array& array, const fnd::Value& v) {
  return std::any_of(array.begin(), array.end(),
                     [&](const fnd::Value& e) { return ValuesEqual(e, v); });
}

// The value at a field path in a document, or nullopt when the field is missing.
std::optional<fnd::Value> FieldValue(const DEVDocumentSnapshot& doc, const DEVFieldPath& path) {
  // The id path yields the document's reference itself, so filters and orderings on it compare
  // references, and CompareValues orders references by path.
  if (path.isDocumentID()) return fnd::Value(std::shared_ptr<fnd::Record>(doc.reference()));
  auto segments = path.segments();
  auto data = doc.data();
  // An invalid path, or a snapshot with no data (a missing document), has no value.
  if (!segments || !data) return std::nullopt;
  fnd::Value current(*data);
  // Only maps are descended into, so a segment can never index into an array.
  for (const auto& s : *segments) {
    auto dict = current.dictionary();
    if (!dict) return std::nullopt;
    auto next = dict->find(fnd::Value(s));
    if (!next) return std::nullopt;
    fnd::Value value = *next;  // next points into current: copy before replacing it.
    current = std::move(value);
  }
  return current;
}

bool MatchesField(const DEVFilter& f, const DEVDocumentSnapshot& doc) {
  auto value = FieldValue(doc, *f.fieldPath());
  // A missing field fails every operator, including "!=" and "not-in".
  if (!value) return false;
  fnd::Value v = *value;
  const fnd::Value& operand = f.value();
  // For the id path, v holds the document's reference.
  if (f.fieldPath()->isDocumentID()) {
    auto ref = v.recordAs<DEVDocumentReference>();
    // Text compares with the document's path when it is a path, else with its id.
    auto asOperand = [&](const fnd::Value& o) {
      // An operand that is not text is compared with the reference itself.
      if (!o.isString()) return v;
      return fnd::Value(o.asString().find('/') != std::string::npos ? ref->path()
                                                                    : ref->documentID());
    };
    // Each list element is converted on its own, because one list may mix ids and paths.
    if (f.op() == "in" || f.op() == "not-in") {
      const auto* list = operand.array();
      if (!list) return false;
      bool found = std::any_of(list->begin(), list->end(),
                               [&](const fnd::Value& o) { return ValuesEqual(asOperand(o), o); });
      return f.op() == "in" ? found : !found;
    }
    // With a text operand, v becomes text too, so "==" and the ranges compare strings. For doc
    // "users/alice", the operand "alice" turns v into "alice", and "users/bob" turns v into
    // "users/alice".
    v = asOperand(operand);
  }
  const std::string& op = f.op();
  if (op == "==") return ValuesEqual(v, operand);
  // A null field never matches "!=".
  if (op == "!=") return !v.isNull() && !ValuesEqual(v, operand);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    // A range only matches values of the same rank, so 3 < "a" and 3 > "a" are both false.
    if (TypeOrder(v) != TypeOrder(operand)) return false;
    if ((v.isNumber() && std::isnan(v.asDouble())) ||
        (operand.isNumber() && std::isnan(operand.asDouble())))
      return false;
    int c = CompareValues(v, operand);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }
  // Uses ValuesEqual, so an element 1 matches an operand of 1.0, and a NaN element matches
  // nothing.
  if (op == "array-contains") return v.array() && ArrayContains(*v.array(), operand);
  if (op == "array-contains-any") {
    if (!v.array() || !operand.array()) return false;
    for (const auto& o : *operand.array()) {
      if (ArrayContains(*v.array(), o)) return true;
    }
    return false;
  }
  if (op == "in") return operand.array() && ArrayContains(*operand.array(), v);
  // Like "!=", "not-in" leaves out fields that hold null.
  if (op == "not-in") return !v.isNull() && operand.array() && !ArrayContains(*operand.array(), v);
  // An unknown operator matches nothing. Query building has already rejected it through
  // IsKnownOperator.
  return false;
}

bool Matches(const DEVFilter& f, const DEVDocumentSnapshot& doc) {
  if (!f.isComposite()) return MatchesField(f, doc);
  if (f.isOr()) {
    // An OR of no filters matches nothing, while an AND of no filters matches every document.
    return std::any_of(f.filters().begin(), f.filters().end(),
                       [&](const auto& c) { return Matches(*c, doc); });
  }
  return std::all_of(f.filters().begin(), f.filters().end(),
                     [&](const auto& c) { return Matches(*c, doc); });
}

bool IsKnownOperator(const std::string& op) {
  static const char* const kOps[] = {
      "==", "!=", "<", "<=", ">", ">=", "array-contains", "array-contains-any", "in", "not-in"};
  return std::any_of(std::begin(kOps), std::end(kOps), [&](const char* o) { return op == o; });
}

bool TooDeep(fnd::Error* error) {
  return fnd::SetError(error,
                       DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                       "Invalid data. Maps, arrays and field paths nest "
                                       "more than " +
                                           std::to_string(kDEVVireldaMaxDepth) + " levels deep."));
}

// The nesting of a value (0 for a scalar, one more for each map, array or vector around the
// deepest one), counted without recursion; stops at limit + 1.
int ValueDepth(const fnd::Value& root, int limit) {
  // For example, {"a":[1,{"b":2}]} gives 3: the outer map, the array and the inner map. Keys are
  // walked too, so a container used as a key counts.
  int deepest = 0;
  std::vector<std::pair<const fnd::Value*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, above] = pending.back();
    pending.pop_back();
    const fnd::Array* array = value->array();
    if (auto vector = value->recordAs<DEVVectorValue>()) array = &vector->array();
    const fnd::Dictionary* map = value->dictionary();
    if (!array && !map) continue;
    const int level = above + 1;
    deepest = std::max(deepest, level);
    // Stopping once past the limit caps the work spent on very deep or very wide input.
    if (deepest > limit) return deepest;
    if (array) {
      for (const auto& e : *array) pending.emplace_back(&e, level);
    } else {
      for (const auto& [k, v] : *map) {
        pending.emplace_back(&k, level);
        pending.emplace_back(&v, level);
      }
    }
  }
  return deepest;
}

// A field path a query may name: the document id, or at most kDEVVireldaMaxDepth segments.
bool IsQueryFieldPath(const DEVFieldPath* path) {
  if (!path) return false;
  if (path->isDocumentID()) return true;
  auto segments = path->segments();
  return segments && segments->size() <= static_cast<size_t>(kDEVVireldaMaxDepth);
}

constexpr const char* kDocumentIdTextError =
    "Invalid query. A document id given as text must be a document id or a document path.";

// Text that names a document: an id (no slash) or a document path.
bool IsDocumentIdText(const std::string& text) {
  // For example, "alice" and "users/alice" are accepted, while "", "users/alice/posts" (odd count)
  // and "users//alice" (empty segment) are not.
  if (text.empty()) return false;
  if (text.find('/') == std::string::npos) return true;
  size_t n = SegmentCount(text);
  return n > 0 && n % 2 == 0;
}

// Checks one field condition the way the SDK does when the query is built.
bool ValidateFieldFilter(const DEVFieldPath* path, const std::string& op, const fnd::Value& value,
                         fnd::Error* error) {
  // The checks run in a fixed order: path, value depth, id text, operator, then list operand. The
  // first failure decides which error the caller sees.
  if (!IsQueryFieldPath(path)) {
    return fnd::SetError(
        error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid field path."));
  }
  if (ValueDepth(value, kDEVVireldaMaxDepth) > kDEVVireldaMaxDepth) return TooDeep(error);
  if (path->isDocumentID()) {
    // Text given for the document id is a document id or a document path.
    const fnd::Array single{value};
    // Wrapping a single value as a one-element array lets one loop check both a scalar operand and
    // the elements of a list operand.
    for (const auto& v : value.array() ? *value.array() : single) {
      if (v.isString() && !IsDocumentIdText(v.asString())) {
        return fnd::SetError(
            error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, kDocumentIdTextError));
      }
    }
  }
  if (!IsKnownOperator(op)) {
    return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                                "Invalid query operator '" + op + "'."));
  }
  if (op == "in" || op == "not-in" || op == "array-contains-any") {
    // An empty list is refused as well as a value that is not an array, so these operators always
    // have something to test against.
    if (!value.array() || value.array()->empty()) {
      return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                                  "Invalid Query. A non-empty array is required "
                                                  "for '" +
                                                      op + "' filters."));
    }
  }
  return true;
}

// The nesting of a filter tree (a field filter is 1), counted without recursion; stops at
// limit + 1.
int FilterDepth(const DEVFilter& root, int limit) {
  int deepest = 0;
  std::vector<std::pair<const DEVFilter*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [filter, level] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, level);
    if (deepest > limit) return deepest;
    for (const auto& c : filter->filters()) {
      // Null children are skipped here. ValidateFilter reports them as "Invalid filter."
      if (c) pending.emplace_back(c.get(), level + 1);
    }
  }
  return deepest;
}

// REQUIRES: the tree nests at most kDEVVireldaMaxDepth deep (FilterDepth).
bool ValidateFilter(const DEVFilter& f, fnd::Error* error) {
  // Recursion stays shallow because queryWhereFilter has already bounded the depth with
  // FilterDepth.
  if (!f.isComposite()) return ValidateFieldFilter(f.fieldPath().get(), f.op(), f.value(), error);
  for (const auto& c : f.filters()) {
    // A failing child keeps whatever error it set. Only a null child gets the generic message
    // here.
    if (!c || !ValidateFilter(*c, error)) {
      if (!c) {
        fnd::SetError(error,
                      DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid filter."));
      }
      return false;
    }
  }
  return true;
}

// An integer sum that stops at the 64-bit limits instead of wrapping around.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // Overflow needs both operands to have the same sign, so the sign of b gives the direction. For
  // example, INT64_MAX + 1 gives INT64_MAX.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

fnd::Value ToNumber(double d, bool integral, int64_t i) {
  return integral ? fnd::Value::Int64(i) : fnd::Value(d);
}

// Resolves one value being written: sentinels against the previous value, dates to timestamps,
// nested maps and arrays recursively. Returns nullopt for a delete sentinel (the field goes).
std::optional<fnd::Value> ResolveValue(const fnd::Value& value,
                                       const std::optional<fnd::Value>& old, bool allowDelete,
                                       fnd::Error* error, bool* failed) {
  if (auto fv = value.recordAs<DEVFieldValue>()) {
    switch (fv->kind()) {
      case DEVFieldValue::Kind::kDelete:
        // Delete gives nullopt whether it is allowed or not. Callers tell the two cases apart
        // through *failed.
        if (!allowDelete) {
          *failed = true;
          fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                               "FieldValue.delete() can only be used with update() "
                                               "and set() with merge."));
        }
        return std::nullopt;
      case DEVFieldValue::Kind::kServerTimestamp:
        // Resolved when the write is applied, so the document stores a plain timestamp taken from
        // ServerNow.
        return fnd::Value(
            std::shared_ptr<fnd::Record>(DEVTimestamp::timestampWithDate(ServerNow())));
      case DEVFieldValue::Kind::kArrayUnion: {
        // Starts from the old array, or from [] when the field is missing or not an array. It then
        // appends each operand element not already present by ValuesEqual. For example, [1,2] with
        // union [2,3] gives [1,2,3], and a union of [4,4] adds only one 4.
        fnd::Array result = old && old->array() ? *old->array() : fnd::Array{};
        for (const auto& e : *fv->operand().array()) {
          if (!ArrayContains(result, e)) result.push_back(e);
        }
        return fnd::Value(std::move(result));
      }
      case DEVFieldValue::Kind::kArrayRemove: {
        fnd::Array result;
        // Keeps the old elements that are not in the operand, in order. For example, [1,2,1]
        // remove [1] gives [2]. A missing or non-array field becomes [].
        if (old && old->array()) {
          for (const auto& e : *old->array()) {
            if (!ArrayContains(*fv->operand().array(), e)) result.push_back(e);
          }
        }
        return fnd::Value(std::move(result));
      }
      case DEVFieldValue::Kind::kDoubleIncrement:
      case DEVFieldValue::Kind::kIntegerIncrement: {
        const fnd::Value& by = fv->operand();
        // A missing or non-numeric field counts as the integer 0. The result is an integer only
        // when both sides are integers. For example, 5 by 2 gives 7, 5 by 0.5 gives 5.5, and
        // INT64_MAX by 1 gives INT64_MAX.
        fnd::Value base = old && old->isNumber() ? *old : fnd::Value::Int64(0);
        bool integral = base.isInt() && by.isInt();
        return ToNumber(base.asDouble() + by.asDouble(), integral,
                        SaturatingAdd(base.asInt(), by.asInt()));
      }
    }
  }
  // Dates are stored as DEVTimestamp records.
  if (auto d = value.date()) {
    return fnd::Value(
        std::shared_ptr<fnd::Record>(DEVTimestamp::timestampWithDate(d->secondsSince1970)));
  }
  if (auto dict = value.dictionary()) {
    fnd::Dictionary out;
    // Each nested value resolves against the old value under the same key, so a sentinel deep
    // inside a merged map sees what it replaces.
    const fnd::Dictionary* oldDict = old && old->dictionary() ? old->dictionary() : nullptr;
    for (const auto& [k, v] : *dict) {
      std::optional<fnd::Value> prev;
      if (oldDict) {
        if (auto p = oldDict->find(k)) prev = *p;
      }
      auto r = ResolveValue(v, prev, allowDelete, error, failed);
      // The first failure stops the walk; its error is already set.
      if (*failed) return std::nullopt;
      // A delete result leaves its key out of the map.
      if (r) out.set(k, *r);
    }
    return fnd::Value(std::move(out));
  }
  if (auto array = value.array()) {
    fnd::Array out;
    for (const auto& e : *array) {
      // Elements have no previous value and may not delete, so a delete nested in a map inside an
      // array fails.
      if (e.recordAs<DEVFieldValue>()) {
        *failed = true;
        fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                             "FieldValue sentinels are not supported in arrays."));
        return std::nullopt;
      }
      auto r = ResolveValue(e, std::nullopt, false, error, failed);
      if (*failed) return std::nullopt;
      out.push_back(r ? *r : fnd::Value());
    }
    return fnd::Value(std::move(out));
  }
  // Every other value is stored as given.
  return value;
}

// Writes value (not yet resolved) at segments inside doc, creating maps on the way. Walks down
// and back up without recursion: a path may have as many segments as a caller sends.
bool SetAtPath(fnd::Dictionary& doc, const std::vector<std::string>& segments,
               const fnd::Value& value, fnd::Error* error) {
  // An empty segment list names no field.
  if (segments.empty()) {
    return fnd::SetError(
        error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid field path."));
  }
  // Copies of the maps below doc along the path; maps[i] is held under segments[i]. Reserved
  // whole, so that no push moves the parent being read.
  std::vector<fnd::Dictionary> maps;
  maps.reserve(segments.size() - 1);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const fnd::Dictionary& parent = i == 0 ? doc : maps.back();
    const fnd::Value* old = parent.find(fnd::Value(segments[i]));
    // A missing or non-map value on the way becomes an empty map. For example, writing a.b where a
    // holds 5 turns a into {b: ...}.
    maps.push_back(old && old->dictionary() ? *old->dictionary() : fnd::Dictionary{});
  }
  fnd::Dictionary& holder = maps.empty() ? doc : maps.back();
  fnd::Value key(segments.back());
  std::optional<fnd::Value> old;
  if (auto p = holder.find(key)) old = *p;
  bool failed = false;
  // The sentinel resolves against the leaf's current value, and delete is allowed here.
  auto resolved = ResolveValue(value, old, true, error, &failed);
  if (failed) return false;
  if (resolved) {
    holder.set(key, *resolved);
  } else {
    holder.erase(key);
  }
  // The copies are written back from the bottom up. For a.b.c: maps[1] goes under "b" in maps[0],
  // and then maps[0] goes under "a" in doc.
  for (size_t i = maps.size(); i > 0; --i) {
    fnd::Dictionary& parent = i == 1 ? doc : maps[i - 2];
    parent.set(fnd::Value(segments[i - 1]), fnd::Value(std::move(maps[i - 1])));
  }
  return true;
}

// The value at segments inside data, or nullopt.
std::optional<fnd::Value> GetAtPath(const fnd::Dictionary& data,
                                    const std::vector<std::string>& segments) {
  fnd::Value current(data);
  for (const auto& s : segments) {
    auto dict = current.dictionary();
    if (!dict) return std::nullopt;
    auto next = dict->find(fnd::Value(s));
    if (!next) return std::nullopt;
    fnd::Value value = *next;  // next points into current: copy before replacing it.
    current = std::move(value);
  }
  return current;
}

// Deep-merges data into doc: maps merge key by key, everything else replaces.
bool MergeInto(fnd::Dictionary& doc, const fnd::Dictionary& data, fnd::Error* error) {
  for (const auto& [k, v] : data) {
    if (!k.isString()) {
      return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                                  "Document field names must be strings."));
    }
    if (auto dict = v.dictionary()) {
      auto existing = doc.find(k);
      // A map value merges into the existing map at that key, or into an empty one when the
      // existing value is not a map, which replaces that value.
      fnd::Dictionary child =
          existing && existing->dictionary() ? *existing->dictionary() : fnd::Dictionary{};
      // The recursion is bounded, since CheckWrite has already limited how deep the data nests.
      if (!MergeInto(child, *dict, error)) return false;
      doc.set(k, fnd::Value(std::move(child)));
      continue;
    }
    // A non-map value is written through SetAtPath as a one-segment path, so a sentinel resolves
    // against the existing value and a delete removes the key.
    if (!SetAtPath(doc, {k.asString()}, v, error)) return false;
  }
  return true;
}

// Checks a field value that a write stores in a map of the given level (the document's own map is
// level 1), before anything of the write is resolved or stored: the value must be one the
// database can hold and give back (no field path, instance, query, settings or other record of an
// argument), map keys are field names, sentinels stand only where a field is written (not inside
// an array or an array union or removal), every document reference names a document of `app` and
// `database`, and the document does not nest deeper than kDEVVireldaMaxDepth. Walks without
// recursion, so that no input can exhaust the stack.
bool CheckFieldValue(const fnd::Value& root, int holderLevel, const std::string& app,
                     const std::string& database, fnd::Error* error) {
  struct Pending {
    const fnd::Value* value;
    int holderLevel;  // The level of the map or array that holds the value.
    bool inArray;     // Inside an array, or the elements of a union or removal.
  };
  auto invalid = [&](std::string description) {
    return fnd::SetError(
        error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, std::move(description)));
  };
  std::vector<Pending> pending{{&root, holderLevel, false}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const fnd::Value& value = *next.value;
    // For example, a set field "a" has holderLevel 1, so a map stored in it is level 2. An update
    // of "x.y" has holderLevel 2, so a map stored there is level 3.
    const int level = next.holderLevel + 1;  // The level of the value, were it a container.
    if (const fnd::Dictionary* map = value.dictionary()) {
      if (level > kDEVVireldaMaxDepth) return TooDeep(error);
      for (const auto& [k, v] : *map) {
        if (!k.isString()) return invalid("Document field names must be strings.");
        // inArray carries down, so a sentinel in a map inside an array is still refused.
        pending.push_back({&v, level, next.inArray});
      }
      continue;
    }
    if (const fnd::Array* array = value.array()) {
      if (level > kDEVVireldaMaxDepth) return TooDeep(error);
      for (const auto& e : *array) pending.push_back({&e, level, true});
      continue;
    }
    // Scalars need no further check.
    if (value.kind() != fnd::Value::Kind::kRecord) continue;
    if (auto ref = value.recordAs<DEVDocumentReference>()) {
      const auto& owner = ref->virelda();
      std::string refApp = owner && owner->app() ? owner->app()->name() : std::string();
      std::string refDatabase = owner ? owner->databaseID() : std::string();
      // A reference whose owner is missing gets empty app and database names, so it matches only
      // when those are empty too.
      if (refApp == app && refDatabase == database) continue;
      return invalid("Document reference is for database " + refApp + "/" + refDatabase +
                     " but should be for database " + app + "/" + database);
    }
    if (auto vector = value.recordAs<DEVVectorValue>()) {
      // A vector counts as a level, as ValueDepth counts it.
      if (level > kDEVVireldaMaxDepth) return TooDeep(error);
      for (const auto& e : vector->array()) {
        if (!e.isNumber()) return invalid("A vector holds numbers only.");
      }
      continue;
    }
    if (auto sentinel = value.recordAs<DEVFieldValue>()) {
      if (next.inArray) return invalid("FieldValue sentinels are not supported in arrays.");
      switch (sentinel->kind()) {
        case DEVFieldValue::Kind::kArrayUnion:
        case DEVFieldValue::Kind::kArrayRemove:
          // The elements land in an array at this field's place.
          if (!sentinel->operand().array()) {
            return invalid("Array union and removal take an array of elements.");
          }
          // The operand is queued as the array standing at the field's place, at the field's own
          // holder level, so its depth counts as if stored there. Because it is marked inArray, a
          // sentinel among its elements fails.
          pending.push_back({&sentinel->operand(), next.holderLevel, true});
          break;
        case DEVFieldValue::Kind::kDoubleIncrement:
        case DEVFieldValue::Kind::kIntegerIncrement:
          if (!sentinel->operand().isNumber()) return invalid("An increment takes a number.");
          break;
        case DEVFieldValue::Kind::kDelete:
        case DEVFieldValue::Kind::kServerTimestamp:
          break;
      }
      continue;
    }
    // Timestamps and geo points are stored as they are.
    if (value.recordAs<DEVTimestamp>() || value.recordAs<DEVGeoPoint>()) continue;
    // Field paths, instances, queries, settings: arguments of calls, with no stored form.
    return invalid("Unsupported field value: " + (*value.record())->typeName() + ".");
  }
  return true;
}

// The segments of a field path that a write names, or nullopt with *error set when it names no
// field or goes deeper than a document may.
std::optional<std::vector<std::string>> WriteFieldPath(const DEVFieldPath* path,
                                                       fnd::Error* error) {
  // A null path, the id path and paths with empty or non-text fields all end here.
  auto segments = path ? path->segments() : std::nullopt;
  if (!segments) {
    fnd::SetError(error,
                  DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid field path."));
    return std::nullopt;
  }
  // One segment per map level, so a path longer than the depth limit would nest too deep.
  if (segments->size() > static_cast<size_t>(kDEVVireldaMaxDepth)) {
    TooDeep(error);
    return std::nullopt;
  }
  return segments;
}

// The field path of an update's key: a dotted field path string or a field path.
std::shared_ptr<DEVFieldPath> UpdateFieldPath(const fnd::Value& key) {
  // "__name__" parses to the id path, which WriteFieldPath then refuses. A key that is neither
  // text nor a field path gives null, which is also refused.
  if (key.isString()) return DEVFieldPath::pathWithDotSeparatedString(key.asString());
  return key.recordAs<DEVFieldPath>();
}

// Checks everything a write would store before any of it is applied (see CheckFieldValue).
bool CheckWrite(const DEVWriteBatch::Write& write, const std::string& app,
                const std::string& database, fnd::Error* error) {
  using Kind = DEVWriteBatch::Write::Kind;
  // The mask paths are checked before the data, so a bad mask fails even when the data is valid.
  if (write.kind == Kind::kMergeFields) {
    for (const auto& field : write.mergeFields) {
      if (!WriteFieldPath(field.get(), error)) return false;
    }
  }
  for (const auto& [k, v] : write.data) {
    int holderLevel = 1;  // A field of the document's own map.
    if (write.kind == Kind::kUpdate) {
      auto segments = WriteFieldPath(UpdateFieldPath(k).get(), error);
      if (!segments) return false;
      // The leaf value sits in the map reached by all the segments, so its holder is at a level
      // equal to their count.
      holderLevel = static_cast<int>(segments->size());
    } else if (!k.isString()) {
      return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                                  "Document field names must be strings."));
    }
    // The first failing value ends the check, and nothing has been written yet.
    if (!CheckFieldValue(v, holderLevel, app, database, error)) return false;
  }
  return true;
}

}  // namespace

// One attached snapshot listener of a store.
struct DEVSnapshotListener {
  // Constant after attachment.
  DEVVireldaTesting::Listener info;
  // A strong pointer: the listener keeps its instance, and through it the store, alive.
  // resetForTesting relies on this when it breaks the cycle.
  std::shared_ptr<DEVVirelda> virelda;
  std::shared_ptr<const DEVQuery> query;
  DEVDocumentReference::SnapshotCompletion onDocument;
  DEVQuery::Completion onQuery;
  std::function<void()> onSync;

  // Atomic because queued delivery jobs read it on the queue's thread without taking a lock.
  std::atomic<bool> removed{false};
  // Guarded by mu: what the listener was last sent, to tell whether a write changed it: a
  // query's documents (also for the next snapshot's changes), a document's data.
  std::mutex mu;
  // Stays false until the first send, so the first snapshot is always sent, even with
  // onlyIfChanged.
  bool delivered = false;
  std::vector<std::shared_ptr<DEVDocumentSnapshot>> previous;
  std::optional<fnd::Dictionary> previousData;
};

struct DEVVirelda::Store {
  std::mutex mu;
  // Guarded by mu: document path -> data, in path order.
  std::map<std::string, fnd::Dictionary> documents;
  // Guarded by mu: the queries that loaded bundles named, by name (the last load wins).
  std::map<std::string, DEVBundle::NamedQuery> namedQueries;

  // Guarded by listenerMu, which is never held while taking mu: listeners by attachment number.
  std::mutex listenerMu;
  // Incremented before use, so attachment numbers start at 1 and are never reused in a store.
  uint64_t nextListener = 0;
  std::map<uint64_t, std::shared_ptr<DEVSnapshotListener>> listeners;
};

namespace {

std::shared_ptr<DEVListenerRegistration> AttachListener(
    const std::shared_ptr<DEVVirelda::Store>& store,
    std::shared_ptr<DEVSnapshotListener> listener) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(store->listenerMu);
    // The number is taken under listenerMu, so concurrent attachments get distinct ids.
    id = ++store->nextListener;
    store->listeners[id] = listener;
  }
  // Weak, so a registration never keeps the store alive. After the store is gone, removal only
  // marks the listener.
  std::weak_ptr<DEVVirelda::Store> weak = store;
  return std::make_shared<DEVListenerRegistration>([weak, id, listener] {
    // Marked before it is erased, so deliveries already queued see removed and drop their
    // snapshot.
    listener->removed = true;
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->listenerMu);
      s->listeners.erase(id);
    }
  });
}

bool ListenerFromCache(const DEVSnapshotListener& listener) {
  // fromCache is true when the listener's source option is 1 or when the instance's network is
  // off.
  return listener.info.source == 1 || !listener.virelda->isNetworkEnabled();
}

void SendListenerError(const std::shared_ptr<DEVSnapshotListener>& listener,
                       const fnd::Error& error) {
  // Goes to whichever callback the listener has. removed is read when the job runs, not when it is
  // queued.
  listener->virelda->deliver([listener, error] {
    if (listener->removed) return;
    if (listener->onDocument) listener->onDocument(nullptr, error);
    if (listener->onQuery) listener->onQuery(nullptr, error);
  });
}

// Reads the listener's document now and delivers its snapshot; with `onlyIfChanged`, only when
// the document differs from the last snapshot the listener was sent. True when something (a
// snapshot or an error) was delivered.
bool SendDocumentSnapshot(const std::shared_ptr<DEVSnapshotListener>& listener,
                          bool onlyIfChanged) {
  const auto& virelda = listener->virelda;
  if (auto e = virelda->checkOperation("listen", listener->info.path)) {
    SendListenerError(listener, *e);
    return true;
  }
  std::optional<fnd::Dictionary> data;
  {
    // The store lock is released before the listener lock is taken, so the two are never held
    // together.
    std::lock_guard<std::mutex> lock(virelda->store()->mu);
    data = virelda->readLocked(listener->info.path);
  }
  {
    std::lock_guard<std::mutex> lock(listener->mu);
    // Two nullopts are equal, so a document that stays missing is not sent again.
    if (onlyIfChanged && listener->delivered && listener->previousData == data) return false;
    listener->delivered = true;
    listener->previousData = data;
  }
  auto snapshot = std::make_shared<DEVDocumentSnapshot>(
      virelda->documentWithPath(listener->info.path), std::move(data),
      std::make_shared<DEVSnapshotMetadata>(false, ListenerFromCache(*listener)));
  virelda->deliver([listener, snapshot] {
    if (!listener->removed) listener->onDocument(snapshot, std::nullopt);
  });
  return true;
}

// Runs the listener's query now and delivers its snapshot. Changes against the previous
// snapshot: removals in their old order, then additions and modifications in the new order;
// each index is the document's position in the old or the new result.
// With `onlyIfChanged`, nothing is sent when there are no changes. True when something was
// delivered.
bool SendQuerySnapshot(const std::shared_ptr<DEVSnapshotListener>& listener, bool onlyIfChanged) {
  const auto& virelda = listener->virelda;
  if (auto e = virelda->checkOperation("listen", listener->info.path)) {
    SendListenerError(listener, *e);
    return true;
  }
  fnd::Error error;
  // evaluate takes the store lock itself, so it is called before the listener lock is taken.
  auto documents = listener->query->evaluate(ListenerFromCache(*listener), &error);
  if (!documents) {
    SendListenerError(listener, error);
    return true;
  }
  std::vector<std::shared_ptr<DEVDocumentChange>> changes;
  {
    std::lock_guard<std::mutex> lock(listener->mu);
    const auto& before = listener->previous;
    // Finds a document by path, so the same document matches across snapshots even as a new
    // snapshot object.
    auto indexIn = [](const std::vector<std::shared_ptr<DEVDocumentSnapshot>>& list,
                      const std::string& path) -> uint64_t {
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->reference()->path() == path) return i;
      }
      return DEVNotFound;
    };
    // Removals are listed first, each with its index in the old result.
    for (size_t i = 0; i < before.size(); ++i) {
      if (indexIn(*documents, before[i]->reference()->path()) == DEVNotFound) {
        changes.push_back(std::make_shared<DEVDocumentChange>(DEVDocumentChangeTypeRemoved,
                                                              before[i], i, DEVNotFound));
      }
    }
    for (size_t i = 0; i < documents->size(); ++i) {
      const auto& doc = (*documents)[i];
      uint64_t old = indexIn(before, doc->reference()->path());
      if (old == DEVNotFound) {
        changes.push_back(
            std::make_shared<DEVDocumentChange>(DEVDocumentChangeTypeAdded, doc, DEVNotFound, i));
      } else if (!(before[old]->data() == doc->data())) {
        changes.push_back(
            std::make_shared<DEVDocumentChange>(DEVDocumentChangeTypeModified, doc, old, i));
      }
    }
    // When nothing changed, the stored state stays as it was.
    if (onlyIfChanged && listener->delivered && changes.empty()) return false;
    listener->delivered = true;
    listener->previous = *documents;
  }
  auto snapshot = std::make_shared<DEVQuerySnapshot>(
      std::move(*documents), std::move(changes),
      std::make_shared<DEVSnapshotMetadata>(false, ListenerFromCache(*listener)));
  virelda->deliver([listener, snapshot] {
    if (!listener->removed) listener->onQuery(snapshot, std::nullopt);
  });
  return true;
}

}  // namespace

void DEVListenerRegistration::remove() {
  std::function<void()> onRemove;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call finds removed_ set and returns, so the removal callback runs at most once.
    if (removed_) return;
    removed_ = true;
    onRemove.swap(onRemove_);
  }
  // The callback runs outside mu_, so it may take store locks or call back into the registration.
  if (onRemove) onRemove();
}

bool DEVListenerRegistration::isRemoved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}

std::shared_ptr<DEVSnapshotListenOptions>
DEVSnapshotListenOptions::optionsWithIncludeMetadataChanges(bool include) const {
  // Copies first, so the options this was called on stay unchanged.
  auto options = std::make_shared<DEVSnapshotListenOptions>(*this);
  options->includeMetadataChanges_ = include;
  return options;
}

std::shared_ptr<DEVSnapshotListenOptions> DEVSnapshotListenOptions::optionsWithSource(
    int64_t source) const {
  auto options = std::make_shared<DEVSnapshotListenOptions>(*this);
  options->source_ = source;
  return options;
}

fnd::Error DEVVireldaError(int64_t code, std::string description) {
  return fnd::Error::withDescription(DEVVireldaErrorDomain, code, std::move(description));
}

// ---- Snapshots and aggregates ----

std::optional<fnd::Dictionary> DEVDocumentSnapshot::dataWithServerTimestampBehavior(
    int64_t behavior) const {
  (void)behavior;  // Server timestamps are resolved when written.
  return data_;
}

fnd::Value DEVAggregateQuerySnapshot::valueForAggregateField(const DEVAggregateField& field) const {
  // A linear search. A field that was not requested gives a null Value.
  for (const auto& [f, v] : values_) {
    if (f == field) return v;
  }
  return fnd::Value();
}

std::shared_ptr<DEVAggregateField> DEVAggregateField::aggregateFieldForCount() {
  return std::shared_ptr<DEVAggregateField>(new DEVAggregateField(Kind::kCount, ""));
}
std::shared_ptr<DEVAggregateField> DEVAggregateField::aggregateFieldForSumOfField(
    std::string field) {
  return std::shared_ptr<DEVAggregateField>(new DEVAggregateField(Kind::kSum, std::move(field)));
}
std::shared_ptr<DEVAggregateField> DEVAggregateField::aggregateFieldForAverageOfField(
    std::string field) {
  return std::shared_ptr<DEVAggregateField>(
      new DEVAggregateField(Kind::kAverage, std::move(field)));
}

void DEVAggregateQuery::aggregationWithSource(int64_t source, Completion completion) const {
  auto virelda = query_->virelda();
  auto fail = [&](fnd::Error e) {
    virelda->deliver([completion, e] {
      if (completion) completion(nullptr, e);
    });
  };
  if (auto e = virelda->checkOperation("aggregate", query_->path())) return fail(*e);
  // Only the default source is accepted, and an offline client fails.
  if (source != DEVVireldaSourceDefault) {
    return fail(DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                "Aggregate queries are answered by the server only."));
  }
  if (!virelda->isNetworkEnabled()) {
    return fail(DEVVireldaError(DEVVireldaErrorCodeUnavailable,
                                "Failed to get aggregate result: the client is offline."));
  }
  fnd::Error error;
  // Passing false marks the snapshots as not from cache.
  auto docs = query_->evaluate(false, &error);
  if (!docs) return fail(error);
  std::vector<std::pair<DEVAggregateField, fnd::Value>> values;
  for (const auto& field : fields_) {
    if (field->kind() == DEVAggregateField::Kind::kCount) {
      // Counts every matching document, including those that lack the summed field.
      values.emplace_back(*field, fnd::Value::Int64(static_cast<int64_t>(docs->size())));
      continue;
    }
    // The field name is dotted text, so "a.b" sums a nested field.
    auto path = DEVFieldPath::pathWithDotSeparatedString(field->field());
    double sum = 0;
    int64_t intSum = 0;
    bool allInt = true;
    size_t n = 0;
    for (const auto& d : *docs) {
      auto v = FieldValue(*d, *path);
      // Missing and non-numeric values are skipped by both sum and average.
      if (!v || !v->isNumber()) continue;
      sum += v->asDouble();
      // A sum of integers past the 64-bit range is given as the floating-point sum.
      allInt = allInt && v->isInt() && !__builtin_add_overflow(intSum, v->asInt(), &intSum);
      ++n;
    }
    if (field->kind() == DEVAggregateField::Kind::kSum) {
      // Integers summing within range give an Int64, and any double or overflow gives the double
      // sum. For example, 2 and 3 give 5, while 2 and 0.5 give 2.5.
      values.emplace_back(*field, allInt ? fnd::Value::Int64(intSum) : fnd::Value(sum));
    } else {
      // The average is always a double, and it is null when no document had a number. For example,
      // 1 and 2 give 1.5.
      values.emplace_back(*field, n ? fnd::Value(sum / n) : fnd::Value());
    }
  }
  auto snapshot =
      std::make_shared<DEVAggregateQuerySnapshot>(static_cast<int64_t>(docs->size()), values);
  virelda->deliver([completion, snapshot] {
    if (completion) completion(snapshot, std::nullopt);
  });
}

// ---- Filters ----

std::shared_ptr<DEVFilter> DEVFilter::filterWhereFieldPath(std::shared_ptr<DEVFieldPath> path,
                                                           std::string op, fnd::Value value) {
  auto f = std::make_shared<DEVFilter>();
  f->path_ = std::move(path);
  f->op_ = std::move(op);
  f->value_ = std::move(value);
  // A null path becomes an empty field path, which IsQueryFieldPath refuses when the query is
  // built.
  if (!f->path_) f->path_ = DEVFieldPath::initWithFields({});
  return f;
}

std::shared_ptr<DEVFilter> DEVFilter::orFilterWithFilters(
    std::vector<std::shared_ptr<DEVFilter>> filters) {
  auto f = std::make_shared<DEVFilter>();
  f->isOr_ = true;
  f->filters_ = std::move(filters);
  return f;
}

std::shared_ptr<DEVFilter> DEVFilter::andFilterWithFilters(
    std::vector<std::shared_ptr<DEVFilter>> filters) {
  auto f = std::make_shared<DEVFilter>();
  f->filters_ = std::move(filters);
  return f;
}

// ---- Queries ----

std::shared_ptr<DEVQuery> DEVQuery::copy() const {
  return std::shared_ptr<DEVQuery>(new DEVQuery(*this));
}

std::shared_ptr<DEVQuery> DEVQuery::queryWhereFilter(std::shared_ptr<DEVFilter> filter,
                                                     fnd::Error* error) const {
  if (!filter) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid filter."));
    return nullptr;
  }
  if (FilterDepth(*filter, kDEVVireldaMaxDepth) > kDEVVireldaMaxDepth) {
    TooDeep(error);
    return nullptr;
  }
  if (!ValidateFilter(*filter, error)) return nullptr;
  auto q = copy();
  // Each builder returns a changed copy and leaves this query as it was.
  q->filters_.push_back(std::move(filter));
  return q;
}

std::shared_ptr<DEVQuery> DEVQuery::queryWhereFieldPath(std::shared_ptr<DEVFieldPath> path,
                                                        const std::string& op, fnd::Value value,
                                                        fnd::Error* error) const {
  if (!ValidateFieldFilter(path.get(), op, value, error)) return nullptr;
  auto q = copy();
  q->filters_.push_back(DEVFilter::filterWhereFieldPath(std::move(path), op, std::move(value)));
  return q;
}

std::shared_ptr<DEVQuery> DEVQuery::queryLimitedTo(int64_t limit, fnd::Error* error) const {
  if (limit <= 0) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid Query. Query limit must be positive."));
    return nullptr;
  }
  auto q = copy();
  // Clears limitToLast_, so a later plain limit undoes an earlier limitToLast.
  q->limit_ = limit;
  q->limitToLast_ = false;
  return q;
}

std::shared_ptr<DEVQuery> DEVQuery::queryLimitedToLast(int64_t limit, fnd::Error* error) const {
  auto q = queryLimitedTo(limit, error);
  if (q) q->limitToLast_ = true;
  return q;
}

std::shared_ptr<DEVQuery> DEVQuery::queryOrderedByFieldPath(std::shared_ptr<DEVFieldPath> path,
                                                            bool descending,
                                                            fnd::Error* error) const {
  if (!IsQueryFieldPath(path.get())) {
    fnd::SetError(error,
                  DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "Invalid field path."));
    return nullptr;
  }
  if (start_ || end_) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid query. You must not specify an ordering after "
                                         "a starting or ending point."));
    return nullptr;
  }
  auto q = copy();
  q->orderings_.push_back({std::move(path), descending});
  return q;
}

std::shared_ptr<DEVQuery> DEVQuery::withBound(fnd::Array values, bool start, bool inclusive,
                                              fnd::Error* error) const {
  // Each bound value pairs with the ordering at the same index.
  if (values.size() > orderings_.size()) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid query. You are trying to start or end a query "
                                         "using more values than were specified in the order "
                                         "by."));
    return nullptr;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (ValueDepth(values[i], kDEVVireldaMaxDepth) > kDEVVireldaMaxDepth) {
      TooDeep(error);
      return nullptr;
    }
    // A cursor on the document id takes text as filters do: a document id of this collection
    // or a document path, each made the reference that the ordering compares.
    if (orderings_[i].path->isDocumentID() && values[i].isString()) {
      auto reference = documentIdReference(values[i].asString(), error);
      if (!reference) return nullptr;
      values[i] = fnd::Value(std::shared_ptr<fnd::Record>(std::move(reference)));
    }
  }
  auto q = copy();
  (start ? q->start_ : q->end_) = Bound{std::move(values), inclusive};
  return q;
}

std::shared_ptr<DEVDocumentReference> DEVQuery::documentIdReference(const std::string& text,
                                                                    fnd::Error* error) const {
  // Text with a slash is a full document path. Otherwise it is an id inside this collection:
  // "alice" in collection "users" becomes "users/alice".
  const bool isPath = text.find('/') != std::string::npos;
  // A collection group spans collections: only a path names one document in it.
  if (!IsDocumentIdText(text) || (collectionGroup_ && !isPath)) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, kDocumentIdTextError));
    return nullptr;
  }
  return virelda_->documentWithPath(isPath ? text : path_ + "/" + text, error);
}

std::shared_ptr<DEVQuery> DEVQuery::queryStartingAtValues(fnd::Array values,
                                                          fnd::Error* error) const {
  return withBound(std::move(values), true, true, error);
}
std::shared_ptr<DEVQuery> DEVQuery::queryStartingAfterValues(fnd::Array values,
                                                             fnd::Error* error) const {
  return withBound(std::move(values), true, false, error);
}
std::shared_ptr<DEVQuery> DEVQuery::queryEndingAtValues(fnd::Array values,
                                                        fnd::Error* error) const {
  return withBound(std::move(values), false, true, error);
}
std::shared_ptr<DEVQuery> DEVQuery::queryEndingBeforeValues(fnd::Array values,
                                                            fnd::Error* error) const {
  return withBound(std::move(values), false, false, error);
}

std::optional<std::vector<std::shared_ptr<DEVDocumentSnapshot>>> DEVQuery::evaluate(
    bool fromCache, fnd::Error* error) const {
  // Checked when the query runs, not when it is built, so a limitToLast query without orderBy only
  // fails on get or listen.
  if (limitToLast_ && orderings_.empty()) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid query. You must specify at least one orderBy "
                                         "clause for limitToLast queries."));
    return std::nullopt;
  }
  std::vector<std::pair<std::string, fnd::Dictionary>> rows;
  {
    std::lock_guard<std::mutex> lock(virelda_->store()->mu);
    for (const auto& [path, data] : virelda_->store()->documents) {
      std::string parent = ParentPath(path);
      // For a group "users", a document "a/1/users/2" is inside, because the last segment of its
      // parent is "users". A plain collection needs the exact parent path.
      bool inside = collectionGroup_ ? LastSegment(parent) == path_ : parent == path_;
      // Rebound while the store is locked, so the rows are copies that later writes cannot change.
      if (inside) rows.emplace_back(path, virelda_->referencesRebound(data));
    }
  }
  auto metadata = std::make_shared<DEVSnapshotMetadata>(false, fromCache);
  std::vector<std::shared_ptr<DEVDocumentSnapshot>> docs;
  for (auto& [path, data] : rows) {
    auto ref = virelda_->documentWithPath(path);
    auto doc = std::make_shared<DEVDocumentSnapshot>(ref, std::move(data), metadata);
    bool ok = std::all_of(filters_.begin(), filters_.end(),
                          [&](const auto& f) { return Matches(*f, *doc); });
    // A document lacking an ordered field is left out.
    for (const auto& o : orderings_) ok = ok && FieldValue(*doc, *o.path).has_value();
    // Filters run before sorting and bounds, on every document of the collection.
    if (ok) docs.push_back(std::move(doc));
  }
  // Ties between equal keys break by document path in the direction of the last ordering.
  bool lastDescending = !orderings_.empty() && orderings_.back().descending;
  auto key = [&](const DEVDocumentSnapshot& d) {
    fnd::Array k;
    // The dereference relies on documents lacking an ordered field having been dropped above.
    for (const auto& o : orderings_) k.push_back(*FieldValue(d, *o.path));
    return k;
  };
  auto compareKeys = [&](const fnd::Array& a, const fnd::Array& b, size_t n) {
    for (size_t i = 0; i < n && i < a.size() && i < b.size(); ++i) {
      int c = CompareValues(a[i], b[i]);
      // Each ordering may run its own direction.
      if (orderings_[i].descending) c = -c;
      if (c) return c;
    }
    return 0;
  };
  std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
    int c = compareKeys(key(*a), key(*b), orderings_.size());
    if (c) return c < 0;
    // For example, with a single ascending ordering, two documents with equal keys keep path
    // order, so "c/x" comes before "c/y".
    c = Cmp(a->reference()->path(), b->reference()->path());
    return lastDescending ? c > 0 : c < 0;
  });
  auto within = [&](const DEVDocumentSnapshot& d) {
    fnd::Array k = key(d);
    if (start_) {
      // A bound compares only its own number of leading keys. With orderings [a,b] and start [1]
      // inclusive, every document with a = 1 stays in.
      int c = compareKeys(k, start_->values, start_->values.size());
      if (c < 0 || (c == 0 && !start_->inclusive)) return false;
    }
    if (end_) {
      int c = compareKeys(k, end_->values, end_->values.size());
      if (c > 0 || (c == 0 && !end_->inclusive)) return false;
    }
    return true;
  };
  docs.erase(std::remove_if(docs.begin(), docs.end(), [&](const auto& d) { return !within(*d); }),
             docs.end());
  if (limit_ && docs.size() > static_cast<size_t>(*limit_)) {
    if (limitToLast_) {
      // After sorting, keeps the tail. For example, 5 documents with limit 2 keep the last 2, in
      // sorted order.
      docs.erase(docs.begin(), docs.end() - *limit_);
    } else {
      docs.resize(static_cast<size_t>(*limit_));
    }
  }
  return docs;
}

void DEVQuery::getDocumentsWithSource(int64_t source, Completion completion) const {
  auto virelda = virelda_;
  auto fail = [&](fnd::Error e) {
    virelda->deliver([completion, e] {
      if (completion) completion(nullptr, e);
    });
  };
  if (auto e = virelda->checkOperation("query", path_)) return fail(*e);
  bool offline = !virelda->isNetworkEnabled();
  if (source == DEVVireldaSourceServer && offline) {
    return fail(DEVVireldaError(DEVVireldaErrorCodeUnavailable,
                                "Failed to get documents from server. (The client is offline.)"));
  }
  fnd::Error error;
  // Offline, a default get still succeeds, served from local data and marked as from cache.
  auto docs = evaluate(source == DEVVireldaSourceCache || offline, &error);
  if (!docs) return fail(error);
  std::vector<std::shared_ptr<DEVDocumentChange>> changes;
  for (size_t i = 0; i < docs->size(); ++i) {
    // A one-off get has no earlier snapshot, so every document is reported as added, at its index.
    changes.push_back(std::make_shared<DEVDocumentChange>(DEVDocumentChangeTypeAdded, (*docs)[i],
                                                          DEVNotFound, i));
  }
  auto metadata =
      std::make_shared<DEVSnapshotMetadata>(false, source == DEVVireldaSourceCache || offline);
  auto snapshot = std::make_shared<DEVQuerySnapshot>(*docs, std::move(changes), metadata);
  virelda->deliver([completion, snapshot] {
    if (completion) completion(snapshot, std::nullopt);
  });
}

std::shared_ptr<DEVAggregateQuery> DEVQuery::aggregate(
    std::vector<std::shared_ptr<DEVAggregateField>> fields) const {
  return std::make_shared<DEVAggregateQuery>(shared_from_this(), std::move(fields));
}

std::string DEVQuery::description() const {
  return std::string("DEVQuery(") + (collectionGroup_ ? "group " : "") + path_ + ")";
}

// ---- Document references ----

std::string DEVDocumentReference::documentID() const { return LastSegment(path_); }

bool DEVDocumentReference::isEqual(const fnd::Record& other) const {
  auto o = dynamic_cast<const DEVDocumentReference*>(&other);
  // Equal only within one instance. hash uses just the path, which still agrees with this
  // equality.
  return o && o->virelda_ == virelda_ && o->path_ == path_;
}

size_t DEVDocumentReference::hash() const { return std::hash<std::string>()(path_); }

void DEVDocumentReference::getDocumentWithSource(int64_t source,
                                                 SnapshotCompletion completion) const {
  auto virelda = virelda_;
  if (auto e = virelda->checkOperation("get", path_)) {
    return virelda->deliver([completion, e] {
      if (completion) completion(nullptr, e);
    });
  }
  // Only the server source fails offline; default and cache read local data.
  bool offline = !virelda->isNetworkEnabled();
  if (source == DEVVireldaSourceServer && offline) {
    auto e = DEVVireldaError(DEVVireldaErrorCodeUnavailable,
                             "Failed to get document from server. (The client is offline.)");
    return virelda->deliver([completion, e] {
      if (completion) completion(nullptr, e);
    });
  }
  std::optional<fnd::Dictionary> data;
  {
    std::lock_guard<std::mutex> lock(virelda->store()->mu);
    data = virelda->readLocked(path_);
  }
  auto self = virelda->documentWithPath(path_);
  auto snapshot = std::make_shared<DEVDocumentSnapshot>(
      self, std::move(data),
      std::make_shared<DEVSnapshotMetadata>(false, source == DEVVireldaSourceCache || offline));
  virelda->deliver([completion, snapshot] {
    if (completion) completion(snapshot, std::nullopt);
  });
}

namespace {

// Applies one write through the instance's store and delivers the outcome.
void RunWrite(const std::shared_ptr<DEVVirelda>& virelda, const char* operation,
              DEVWriteBatch::Write write, DEVVoidCompletion completion) {
  std::optional<fnd::Error> outcome = virelda->checkOperation(operation, write.path);
  // The store lock covers only the apply. Notifying comes after it is released, since each
  // listener round takes the store lock again and std::mutex is not recursive.
  if (!outcome) {
    std::lock_guard<std::mutex> lock(virelda->store()->mu);
    fnd::Error error;
    if (!virelda->applyWriteLocked(write, &error)) outcome = error;
  }
  // Listeners hear of the write before its completion runs.
  if (!outcome) virelda->notifyListenersOfWrite();
  virelda->deliver([completion, outcome] {
    if (completion) completion(outcome);
  });
}

}  // namespace

void DEVDocumentReference::setData(const fnd::Dictionary& data,
                                   DEVVoidCompletion completion) const {
  RunWrite(virelda_, "set", {DEVWriteBatch::Write::Kind::kSet, path_, data, {}},
           std::move(completion));
}

void DEVDocumentReference::setData(const fnd::Dictionary& data, bool merge,
                                   DEVVoidCompletion completion) const {
  RunWrite(virelda_, "set",
           {merge ? DEVWriteBatch::Write::Kind::kMerge : DEVWriteBatch::Write::Kind::kSet,
            path_,
            data,
            {}},
           std::move(completion));
}

void DEVDocumentReference::setData(const fnd::Dictionary& data,
                                   const std::vector<std::shared_ptr<DEVFieldPath>>& mergeFields,
                                   DEVVoidCompletion completion) const {
  RunWrite(virelda_, "set", {DEVWriteBatch::Write::Kind::kMergeFields, path_, data, mergeFields},
           std::move(completion));
}

void DEVDocumentReference::updateData(const fnd::Dictionary& fields,
                                      DEVVoidCompletion completion) const {
  RunWrite(virelda_, "update", {DEVWriteBatch::Write::Kind::kUpdate, path_, fields, {}},
           std::move(completion));
}

void DEVDocumentReference::deleteDocumentWithCompletion(DEVVoidCompletion completion) const {
  RunWrite(virelda_, "delete", {DEVWriteBatch::Write::Kind::kDelete, path_, {}, {}},
           std::move(completion));
}

// ---- Write batches ----

void DEVWriteBatch::setData(const fnd::Dictionary& data,
                            std::shared_ptr<DEVDocumentReference> document) {
  std::lock_guard<std::mutex> lock(mu_);
  // A batch only records the write. Every check happens at commit, in applyWriteLocked.
  writes_.push_back({Write::Kind::kSet, document->path(), data, {}});
}

void DEVWriteBatch::setData(const fnd::Dictionary& data,
                            std::shared_ptr<DEVDocumentReference> document, bool merge) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.push_back({merge ? Write::Kind::kMerge : Write::Kind::kSet, document->path(), data, {}});
}

void DEVWriteBatch::setData(const fnd::Dictionary& data,
                            std::shared_ptr<DEVDocumentReference> document,
                            const std::vector<std::shared_ptr<DEVFieldPath>>& mergeFields) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.push_back({Write::Kind::kMergeFields, document->path(), data, mergeFields});
}

void DEVWriteBatch::updateData(const fnd::Dictionary& fields,
                               std::shared_ptr<DEVDocumentReference> document) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.push_back({Write::Kind::kUpdate, document->path(), fields, {}});
}

void DEVWriteBatch::deleteDocument(std::shared_ptr<DEVDocumentReference> document) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.push_back({Write::Kind::kDelete, document->path(), {}, {}});
}

void DEVWriteBatch::commitWithCompletion(DEVVoidCompletion completion) {
  std::vector<Write> writes;
  std::optional<fnd::Error> outcome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second commit fails, and committed_ stays set.
    if (committed_) {
      outcome = DEVVireldaError(DEVVireldaErrorCodeFailedPrecondition,
                                "This batch has already been committed.");
    }
    committed_ = true;
    // Copied under mu_, so writes added during the commit do not join it.
    writes = writes_;
  }
  if (!outcome) outcome = virelda_->checkOperation("commit", "");
  if (!outcome) {
    auto& store = *virelda_->store();
    std::lock_guard<std::mutex> lock(store.mu);
    // The batch is all or nothing: if the second of three writes fails, the copy restores the
    // store, undoing the first.
    auto before = store.documents;
    for (const auto& w : writes) {
      fnd::Error error;
      if (!virelda_->applyWriteLocked(w, &error)) {
        outcome = error;
        store.documents = std::move(before);
        break;
      }
    }
  }
  if (!outcome) virelda_->notifyListenersOfWrite();
  virelda_->deliver([completion, outcome] {
    if (completion) completion(outcome);
  });
}

// ---- Index manager ----

void DEVPersistentCacheIndexManager::enableIndexAutoCreation() {
  std::lock_guard<std::mutex> lock(mu_);
  autoCreation_ = true;
}
void DEVPersistentCacheIndexManager::disableIndexAutoCreation() {
  std::lock_guard<std::mutex> lock(mu_);
  autoCreation_ = false;
}
void DEVPersistentCacheIndexManager::deleteAllIndexes() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only counts the calls, which deleteCount reports.
  ++deletes_;
}
bool DEVPersistentCacheIndexManager::isAutoCreationEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return autoCreation_;
}
int DEVPersistentCacheIndexManager::deleteCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deletes_;
}

// ---- Instances ----

DEVVirelda::DEVVirelda(std::shared_ptr<DAVOdu> app, std::string database,
                       std::shared_ptr<Store> store)
    : app_(std::move(app)),
      database_(std::move(database)),
      store_(std::move(store)),
      settings_(std::make_shared<DEVVireldaSettings>()),
      indexManager_(std::make_shared<DEVPersistentCacheIndexManager>()) {}

std::shared_ptr<DEVVirelda> DEVVirelda::vireldaForApp(std::shared_ptr<DAVOdu> app,
                                                      const std::string& database,
                                                      fnd::Error* error) {
  if (!app) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "A configured app is required."));
    return nullptr;
  }
  if (database.empty()) {
    fnd::SetError(
        error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument, "A database name is required."));
    return nullptr;
  }
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string key = StoreKey(app->name(), database);
  auto live = r.live.find(key);
  // A live instance is reused until it is terminated. After that, a new instance is made on the
  // same store, so the documents survive.
  if (live != r.live.end() && !live->second->isTerminated()) return live->second;
  auto& store = r.stores[key];
  // Creates the store for a new key.
  if (!store) store = std::make_shared<Store>();
  auto instance = std::shared_ptr<DEVVirelda>(new DEVVirelda(app, database, store));
  r.live[key] = instance;
  ++r.made;
  return instance;
}

void DEVVirelda::enableLogging(bool enabled) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.logging = enabled;
}

bool DEVVirelda::isLoggingEnabled() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.logging;
}

std::shared_ptr<DEVVireldaSettings> DEVVirelda::settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers cannot change the shared settings without setSettings.
  return std::make_shared<DEVVireldaSettings>(*settings_);
}

void DEVVirelda::setSettings(const DEVVireldaSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::make_shared<DEVVireldaSettings>(settings);
}

std::shared_ptr<DEVDocumentReference> DEVVirelda::documentWithPath(const std::string& path,
                                                                   fnd::Error* error) {
  size_t n = SegmentCount(path);
  // For example, "users/alice" is a document. "users" (odd) and "users//alice" (empty segment) are
  // refused.
  if (n == 0 || n % 2 != 0) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid document path \"" + path +
                                             "\": a document path has an even number of "
                                             "non-empty segments."));
    return nullptr;
  }
  return std::shared_ptr<DEVDocumentReference>(new DEVDocumentReference(shared_from_this(), path));
}

std::shared_ptr<DEVQuery> DEVVirelda::collectionWithPath(const std::string& path,
                                                         fnd::Error* error) {
  size_t n = SegmentCount(path);
  // For example, "users" and "users/alice/posts" are collections, while "users/alice" is not.
  if (n == 0 || n % 2 != 1) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid collection path \"" + path +
                                             "\": a collection path has an odd number of "
                                             "non-empty segments."));
    return nullptr;
  }
  return std::shared_ptr<DEVQuery>(new DEVQuery(shared_from_this(), path, false));
}

std::shared_ptr<DEVQuery> DEVVirelda::collectionGroupWithID(const std::string& collectionID,
                                                            fnd::Error* error) {
  // Exactly one non-empty segment, so "users" is accepted and "a/users" and "" are refused.
  if (SegmentCount(collectionID) != 1) {
    fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                         "Invalid collection ID \"" + collectionID +
                                             "\": it must not be empty or contain \"/\"."));
    return nullptr;
  }
  return std::shared_ptr<DEVQuery>(new DEVQuery(shared_from_this(), collectionID, true));
}

std::shared_ptr<DEVWriteBatch> DEVVirelda::batch() {
  return std::make_shared<DEVWriteBatch>(shared_from_this());
}

namespace {

void Finish(const DEVVirelda& virelda, std::optional<fnd::Error> outcome,
            DEVVoidCompletion completion) {
  virelda.deliver([completion, outcome] {
    if (completion) completion(outcome);
  });
}

}  // namespace

void DEVVirelda::clearPersistenceWithCompletion(DEVVoidCompletion completion) {
  Finish(*this, checkOperation("clearPersistence", ""), std::move(completion));
}

void DEVVirelda::disableNetworkWithCompletion(DEVVoidCompletion completion) {
  auto outcome = checkOperation("disableNetwork", "");
  if (!outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    networkEnabled_ = false;
  }
  Finish(*this, outcome, std::move(completion));
}

void DEVVirelda::enableNetworkWithCompletion(DEVVoidCompletion completion) {
  auto outcome = checkOperation("enableNetwork", "");
  if (!outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    networkEnabled_ = true;
  }
  Finish(*this, outcome, std::move(completion));
}

void DEVVirelda::waitForPendingWritesWithCompletion(DEVVoidCompletion completion) {
  Finish(*this, checkOperation("waitForPendingWrites", ""), std::move(completion));
}

void DEVVirelda::setIndexConfigurationFromJSON(const std::string& json,
                                               DEVVoidCompletion completion) {
  auto outcome = checkOperation("setIndexConfiguration", "");
  size_t first = json.find_first_not_of(" \t\r\n");
  size_t last = json.find_last_not_of(" \t\r\n");
  // Only the first and last non-blank characters are looked at. "{ }" passes, while "[]" and blank
  // text fail.
  if (!outcome && (first == std::string::npos || json[first] != '{' || json[last] != '}')) {
    outcome = DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                              "The index configuration is not a JSON object.");
  }
  Finish(*this, outcome, std::move(completion));
}

void DEVVirelda::terminateWithCompletion(DEVVoidCompletion completion) {
  auto& r = registry();
  std::optional<fnd::Error> outcome;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Asks the fault hook directly rather than checkOperation, so terminating an instance that is
    // already terminated still succeeds.
    if (r.fault) outcome = r.fault("terminate", "");
  }
  if (!outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    terminated_ = true;
  }
  Finish(*this, outcome, std::move(completion));
}

bool DEVVirelda::isTerminated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return terminated_;
}

bool DEVVirelda::isNetworkEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return networkEnabled_;
}

std::shared_ptr<DEVPersistentCacheIndexManager> DEVVirelda::persistentCacheIndexManager() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index manager exists only when the cache settings are persistent ones.
  if (!dynamic_cast<const DEVPersistentCacheSettings*>(settings_->cacheSettings().get())) {
    return nullptr;
  }
  return indexManager_;
}

std::shared_ptr<DEVQuery> DEVVirelda::queryFromBundle(const DEVBundle::NamedQuery& named,
                                                      fnd::Error* error) {
  // Built through the public builders, so a bundle's query passes the same validation as a
  // caller's. The first failure yields null with its error.
  std::shared_ptr<DEVQuery> query = named.collectionGroup
                                        ? collectionGroupWithID(named.parent, error)
                                        : collectionWithPath(named.parent, error);
  for (const auto& [field, op, value] : named.where) {
    if (!query) return nullptr;
    // Values are rebound, so references in the filters belong to this instance.
    query = query->queryWhereFieldPath(DEVFieldPath::pathWithDotSeparatedString(field), op,
                                       referencesRebound(value), error);
  }
  for (const auto& [field, descending] : named.orderBy) {
    if (!query) return nullptr;
    query = query->queryOrderedByFieldPath(DEVFieldPath::pathWithDotSeparatedString(field),
                                           descending, error);
  }
  if (query && named.limit) {
    query = named.limitToLast ? query->queryLimitedToLast(*named.limit, error)
                              : query->queryLimitedTo(*named.limit, error);
  }
  return query;
}

void DEVVirelda::getQueryNamed(const std::string& name,
                               std::function<void(std::shared_ptr<DEVQuery>)> completion) {
  std::shared_ptr<DEVQuery> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [n, q] : namedQueries_) {
      // There is no break, so when a name was added twice the later query wins.
      if (n == name) found = q;
    }
  }
  if (!found) {
    std::optional<DEVBundle::NamedQuery> named;
    {
      std::lock_guard<std::mutex> lock(store_->mu);
      auto it = store_->namedQueries.find(name);
      // Falls back to the queries that loaded bundles named in the shared store.
      if (it != store_->namedQueries.end()) named = it->second;
    }
    // Built on this instance: the query belongs to whoever asks for it.
    if (named) found = queryFromBundle(*named, nullptr);
  }
  deliver([completion, found] {
    if (completion) completion(found);
  });
}

void DEVVirelda::addNamedQueryForTesting(const std::string& name, std::shared_ptr<DEVQuery> query) {
  std::lock_guard<std::mutex> lock(mu_);
  namedQueries_.emplace_back(name, std::move(query));
}

std::string DEVVirelda::description() const {
  return "DEVVirelda(" + (app_ ? app_->name() : std::string()) + ", " + database_ + ")";
}

std::optional<fnd::Error> DEVVirelda::checkOperation(std::string_view operation,
                                                     std::string_view path) const {
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // The fault hook runs first, so its error wins over the terminated check.
    if (r.fault) {
      if (auto e = r.fault(operation, path)) return e;
    }
  }
  if (isTerminated()) {
    return DEVVireldaError(DEVVireldaErrorCodeFailedPrecondition,
                           "The client has already been terminated.");
  }
  return std::nullopt;
}

void DEVVirelda::deliver(std::function<void()> block) const {
  std::shared_ptr<dispatch::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The queue is read under mu_, and the job is queued after the lock is released.
    queue = settings_->dispatchQueue();
  }
  (queue ? queue : dispatch::Queue::main())->async(std::move(block));
}

std::optional<fnd::Dictionary> DEVVirelda::readLocked(const std::string& path) const {
  // The caller must hold the store's mu, which the Locked suffix marks.
  auto it = store_->documents.find(path);
  if (it == store_->documents.end()) return std::nullopt;
  return referencesRebound(it->second);
}

void DEVVirelda::readForTransaction(const std::string& path, std::optional<fnd::Dictionary>* stored,
                                    std::optional<fnd::Dictionary>* data) const {
  std::lock_guard<std::mutex> lock(store_->mu);
  auto it = store_->documents.find(path);
  if (it == store_->documents.end()) {
    stored->reset();
    data->reset();
    return;
  }
  *stored = it->second;
  *data = referencesRebound(it->second);
}

DEVVirelda::TransactionCommit DEVVirelda::commitTransaction(
    const std::map<std::string, std::optional<fnd::Dictionary>>& reads,
    const std::vector<DEVWriteBatch::Write>& writes, fnd::Error* error) {
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    for (const auto& [path, read] : reads) {
      auto it = store_->documents.find(path);
      std::optional<fnd::Dictionary> now;
      if (it != store_->documents.end()) now = it->second;
      // Compared in stored form: a document changed, created or deleted since it was read gives a
      // conflict, and nothing is written.
      if (now != read) return TransactionCommit::kConflict;
    }
    // All writes or none: a failing write restores this copy.
    auto before = store_->documents;
    for (const auto& w : writes) {
      if (!applyWriteLocked(w, error)) {
        store_->documents = std::move(before);
        return TransactionCommit::kFailed;
      }
    }
  }
  // A commit of reads alone notifies no listeners.
  if (!writes.empty()) notifyListenersOfWrite();
  return TransactionCommit::kCommitted;
}

fnd::Value DEVVirelda::referencesRebound(const fnd::Value& value) const {
  if (auto ref = value.recordAs<DEVDocumentReference>()) {
    // A reference already bound to this instance is returned as is. Any other is rebuilt for this
    // instance with the same path.
    if (ref->virelda_.get() == this) return value;
    auto self = std::const_pointer_cast<DEVVirelda>(shared_from_this());
    return fnd::Value(std::shared_ptr<fnd::Record>(
        std::shared_ptr<DEVDocumentReference>(new DEVDocumentReference(self, ref->path()))));
  }
  if (auto dict = value.dictionary()) return fnd::Value(referencesRebound(*dict));
  if (auto array = value.array()) {
    fnd::Array out;
    out.reserve(array->size());
    for (const auto& e : *array) out.push_back(referencesRebound(e));
    return fnd::Value(std::move(out));
  }
  return value;
}

fnd::Dictionary DEVVirelda::referencesRebound(const fnd::Dictionary& data) const {
  fnd::Dictionary out;
  for (const auto& [k, v] : data) out.set(k, referencesRebound(v));
  return out;
}

fnd::Value DEVVirelda::referencesStored(const fnd::Value& value) {
  if (auto ref = value.recordAs<DEVDocumentReference>()) {
    // A reference with no instance is kept as it is. Any other is rebuilt around a weak_ptr to its
    // instance.
    if (!ref->virelda_) return value;
    return fnd::Value(std::shared_ptr<fnd::Record>(std::shared_ptr<DEVDocumentReference>(
        new DEVDocumentReference(std::weak_ptr<DEVVirelda>(ref->virelda_), ref->path()))));
  }
  if (auto dict = value.dictionary()) return fnd::Value(referencesStored(*dict));
  if (auto array = value.array()) {
    fnd::Array out;
    out.reserve(array->size());
    for (const auto& e : *array) out.push_back(referencesStored(e));
    return fnd::Value(std::move(out));
  }
  return value;
}

fnd::Dictionary DEVVirelda::referencesStored(const fnd::Dictionary& data) {
  fnd::Dictionary out;
  for (const auto& [k, v] : data) out.set(k, referencesStored(v));
  return out;
}

bool DEVVirelda::applyWriteLocked(const DEVWriteBatch::Write& write, fnd::Error* error) {
  using Kind = DEVWriteBatch::Write::Kind;
  // CheckWrite runs before anything changes, so an invalid write leaves the store as it was.
  if (!CheckWrite(write, app_ ? app_->name() : std::string(), database_, error)) return false;
  auto& docs = store_->documents;
  auto existing = docs.find(write.path);
  switch (write.kind) {
    case Kind::kDelete:
      // Deleting a missing document succeeds.
      if (existing != docs.end()) docs.erase(existing);
      return true;
    case Kind::kSet: {
      bool failed = false;
      // A set has no previous values and may not delete. The input is a map, so the resolved value
      // is a map too.
      auto resolved = ResolveValue(fnd::Value(write.data), std::nullopt, false, error, &failed);
      if (failed) return false;
      docs[write.path] = referencesStored(*resolved->dictionary());
      return true;
    }
    case Kind::kMerge: {
      // A merge builds on the existing document, or on an empty one, so it can create the
      // document.
      fnd::Dictionary doc = existing != docs.end() ? existing->second : fnd::Dictionary{};
      if (!MergeInto(doc, write.data, error)) return false;
      docs[write.path] = referencesStored(doc);
      return true;
    }
    case Kind::kMergeFields: {
      fnd::Dictionary doc = existing != docs.end() ? existing->second : fnd::Dictionary{};
      for (const auto& field : write.mergeFields) {
        auto segments = WriteFieldPath(field.get(), error);
        if (!segments) return false;
        auto value = GetAtPath(write.data, *segments);
        // Every mask path must name a value in the input data.
        if (!value) {
          return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                                      "A field of the field mask is missing from "
                                                      "the input data."));
        }
        if (!SetAtPath(doc, *segments, *value, error)) return false;
      }
      docs[write.path] = referencesStored(doc);
      return true;
    }
    case Kind::kUpdate: {
      // An update needs the document to exist, unlike set and merge.
      if (existing == docs.end()) {
        return fnd::SetError(error, DEVVireldaError(DEVVireldaErrorCodeNotFound,
                                                    "No document to update: " + write.path));
      }
      // The edits go to a copy, so a key that fails leaves the stored document untouched.
      fnd::Dictionary doc = existing->second;
      for (const auto& [k, v] : write.data) {
        auto segments = WriteFieldPath(UpdateFieldPath(k).get(), error);
        if (!segments) return false;
        if (!SetAtPath(doc, *segments, v, error)) return false;
      }
      existing->second = referencesStored(doc);
      return true;
    }
  }
  return true;
}

// ---- Test hooks ----

void DEVVireldaTesting::setFault(Fault fault) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.fault = std::move(fault);
}

void DEVVireldaTesting::setServerTime(std::optional<double> secondsSince1970) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.serverTime = secondsSince1970;
}

void DEVVireldaTesting::resetForTesting() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Listeners hold their instance, which holds the store: drop them to break the cycle.
  for (auto& [key, store] : r.stores) {
    std::lock_guard<std::mutex> listenerLock(store->listenerMu);
    // Marked removed as well, so deliveries already queued are dropped.
    for (auto& [id, l] : store->listeners) l->removed = true;
    store->listeners.clear();
  }
  // A named query of an instance holds the instance: drop them too.
  for (auto& [key, instance] : r.live) {
    std::lock_guard<std::mutex> instanceLock(instance->mu_);
    instance->namedQueries_.clear();
  }
  // Instances not held elsewhere are freed here, and the next vireldaForApp starts from an empty
  // store.
  r.stores.clear();
  r.live.clear();
  r.made = 0;
  r.fault = nullptr;
  r.bundleScript = nullptr;
  r.holdBundles = false;
  r.pendingBundles.clear();
  r.serverTime.reset();
  r.logging = false;
}

std::optional<fnd::Dictionary> DEVVireldaTesting::documentData(const std::string& appName,
                                                               const std::string& database,
                                                               const std::string& path) {
  std::shared_ptr<DEVVirelda::Store> store;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.stores.find(StoreKey(appName, database));
    if (it == r.stores.end()) return std::nullopt;
    store = it->second;
  }
  std::lock_guard<std::mutex> lock(store->mu);
  auto it = store->documents.find(path);
  if (it == store->documents.end()) return std::nullopt;
  // Gives the raw stored form, not rebound to any instance.
  return it->second;
}

void DEVVireldaTesting::putDocument(const std::string& appName, const std::string& database,
                                    const std::string& path, fnd::Dictionary data) {
  std::shared_ptr<DEVVirelda::Store> store;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& s = r.stores[StoreKey(appName, database)];
    if (!s) s = std::make_shared<DEVVirelda::Store>();
    store = s;
  }
  std::lock_guard<std::mutex> lock(store->mu);
  // Writes directly, without checks, sentinel resolution or listener notification.
  store->documents[path] = DEVVirelda::referencesStored(data);
}

// ---- Snapshot listeners ----

std::shared_ptr<DEVListenerRegistration> DEVDocumentReference::addSnapshotListenerWithOptions(
    std::shared_ptr<DEVSnapshotListenOptions> options, SnapshotCompletion listener) const {
  if (!options) options = std::make_shared<DEVSnapshotListenOptions>();
  auto l = std::make_shared<DEVSnapshotListener>();
  l->info = {DEVVireldaTesting::Listener::Kind::kDocument, path_, options->includeMetadataChanges(),
             options->source()};
  l->virelda = virelda_;
  // A null callback becomes a no-op, so deliveries can call it without checking.
  l->onDocument = listener ? std::move(listener) : [](auto, const auto&) {};
  // Attached before the first snapshot, so a write that lands in between still reaches the
  // listener in the next round.
  auto registration = AttachListener(virelda_->store(), l);
  // The first snapshot is always sent, even for a missing document.
  SendDocumentSnapshot(l, /*onlyIfChanged=*/false);
  return registration;
}

std::shared_ptr<DEVListenerRegistration> DEVQuery::addSnapshotListenerWithOptions(
    std::shared_ptr<DEVSnapshotListenOptions> options, Completion listener) const {
  if (!options) options = std::make_shared<DEVSnapshotListenOptions>();
  auto l = std::make_shared<DEVSnapshotListener>();
  l->info = {DEVVireldaTesting::Listener::Kind::kQuery, path_, options->includeMetadataChanges(),
             options->source()};
  l->virelda = virelda_;
  l->query = shared_from_this();
  l->onQuery = listener ? std::move(listener) : [](auto, const auto&) {};
  auto registration = AttachListener(virelda_->store(), l);
  SendQuerySnapshot(l, /*onlyIfChanged=*/false);
  return registration;
}

std::shared_ptr<DEVListenerRegistration> DEVVirelda::addSnapshotsInSyncListener(
    std::function<void()> listener) {
  auto l = std::make_shared<DEVSnapshotListener>();
  // Has no path and gets no first call; it runs only in listener rounds.
  l->info = {DEVVireldaTesting::Listener::Kind::kSnapshotsInSync, "", false, 0};
  l->virelda = shared_from_this();
  l->onSync = listener ? std::move(listener) : [] {};
  return AttachListener(store_, l);
}

namespace {

std::shared_ptr<DEVVirelda::Store> FindStore(const std::string& appName,
                                             const std::string& database) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.stores.find(StoreKey(appName, database));
  return it == r.stores.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<DEVSnapshotListener>> ListenersOf(
    const std::shared_ptr<DEVVirelda::Store>& store) {
  std::vector<std::shared_ptr<DEVSnapshotListener>> listeners;
  if (!store) return listeners;
  std::lock_guard<std::mutex> lock(store->listenerMu);
  // Copied, so rounds deliver without holding listenerMu, which remove() also takes.
  for (const auto& [id, l] : store->listeners) listeners.push_back(l);
  return listeners;
}

// One round of snapshots: every document and query listener of the store whose result changed
// since its last snapshot gets a new one (after a write, listeners of terminated instances are
// passed over); then the snapshots-in-sync listeners are called, after a write only when some
// listener was sent something. Takes neither lock of the store while delivering.
void RunListenerRound(const std::shared_ptr<DEVVirelda::Store>& store, bool afterWrite) {
  using Kind = DEVVireldaTesting::Listener::Kind;
  auto listeners = ListenersOf(store);
  bool delivered = false;
  for (const auto& l : listeners) {
    if (l->removed || (afterWrite && l->virelda->isTerminated())) continue;
    if (l->info.kind == Kind::kDocument) delivered |= SendDocumentSnapshot(l, true);
    if (l->info.kind == Kind::kQuery) delivered |= SendQuerySnapshot(l, true);
  }
  if (afterWrite && !delivered) return;
  for (const auto& l : listeners) {
    if (l->info.kind != Kind::kSnapshotsInSync) continue;
    if (afterWrite && l->virelda->isTerminated()) continue;
    l->virelda->deliver([l] {
      if (!l->removed) l->onSync();
    });
  }
}

}  // namespace

std::vector<DEVVireldaTesting::Listener> DEVVireldaTesting::snapshotListeners(
    const std::string& appName, const std::string& database) {
  std::vector<Listener> result;
  for (const auto& l : ListenersOf(FindStore(appName, database))) result.push_back(l->info);
  return result;
}

void DEVVireldaTesting::notifySnapshotListeners(const std::string& appName,
                                                const std::string& database) {
  RunListenerRound(FindStore(appName, database), /*afterWrite=*/false);
}

void DEVVirelda::notifyListenersOfWrite() const { RunListenerRound(store_, /*afterWrite=*/true); }

void DEVVireldaTesting::failSnapshotListeners(const std::string& appName,
                                              const std::string& database, const std::string& path,
                                              const fnd::Error& error) {
  for (const auto& l : ListenersOf(FindStore(appName, database))) {
    // Matched by path, so for query listeners the collection path is what must match.
    if (l->info.kind != Listener::Kind::kSnapshotsInSync && l->info.path == path) {
      SendListenerError(l, error);
    }
  }
}

// ---- Bundles ----

int64_t DEVLoadBundleTask::addObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Handles start at 1 and are never reused within a task.
  observers_.emplace_back(++nextHandle_, std::move(observer));
  return nextHandle_;
}

void DEVLoadBundleTask::removeAllObservers() {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.clear();
}

std::vector<DEVLoadBundleTask::Observer> DEVLoadBundleTask::observers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Observer> result;
  // Copied, so observers are called without mu_ held.
  for (const auto& [handle, o] : observers_) result.push_back(o);
  return result;
}

std::shared_ptr<DEVLoadBundleTask> DEVVirelda::loadBundle(
    const fnd::Data& bundle, std::function<void(std::shared_ptr<DEVLoadBundleTaskProgress>,
                                                const std::optional<fnd::Error>&)>
                                 completion) {
  auto task = std::make_shared<DEVLoadBundleTask>();
  std::function<DEVVireldaTesting::BundleScript(const fnd::Data&)> script;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    script = r.bundleScript;
  }
  auto self = shared_from_this();
  const auto size = static_cast<int64_t>(bundle.size());
  DEVVireldaTesting::BundleScript plan;
  // What a successful load changes, applied when the load runs.
  std::optional<DEVBundle> parsed;
  if (auto e = checkOperation("loadBundle", "")) {
    // A failed check skips parsing: a single progress report of nothing loaded, plus the error.
    plan.progress = {DEVLoadBundleTaskProgress(0, 0, 0, size, 0)};
    plan.error = e;
  } else if (script) {
    plan = script(bundle);
  } else {
    fnd::Error error;
    std::weak_ptr<DEVVirelda> weak = self;
    // References in the bundle are made on this instance. The resolver holds only a weak pointer
    // to it.
    parsed = DEVBundle::parse(
        bundle,
        [weak](const std::string& path) {
          auto instance = weak.lock();
          return instance
                     ? fnd::Value(std::shared_ptr<fnd::Record>(instance->documentWithPath(path)))
                     : fnd::Value();
        },
        &error);
    // Every named query must make a query of this SDK.
    for (size_t i = 0; parsed && i < parsed->namedQueries.size(); ++i) {
      fnd::Error queryError;
      // The first query that fails resets parsed, which ends the loop, and its message replaces
      // any parse error.
      if (!queryFromBundle(parsed->namedQueries[i], &queryError)) {
        error = DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                "The bundle is malformed: query \"" + parsed->namedQueries[i].name +
                                    "\": " + queryError.localizedDescription());
        parsed.reset();
      }
    }
    if (!parsed) {
      plan.progress = {DEVLoadBundleTaskProgress(0, 0, 0, size, 0)};
      plan.error = error;
    } else {
      int64_t total = parsed->totalDocuments;
      // One report after the metadata, one per document, then a final one. For example, a bundle
      // of 2 documents gives 4 reports.
      plan.progress.emplace_back(0, total, parsed->metadataEndOffset, size, 1);
      for (size_t i = 0; i < parsed->documents.size(); ++i) {
        plan.progress.emplace_back(static_cast<int64_t>(i + 1), total,
                                   parsed->documents[i].endOffset, size, 1);
      }
      plan.progress.emplace_back(total, total, size, size, 2);
    }
  }
  auto run = [self, task, plan, parsed, completion] {
    // The bundle changes the store only when the load runs, so a held load leaves the store
    // untouched until runPendingBundleLoads.
    if (parsed) self->applyBundle(*parsed);
    // Each report is its own job, so that observers and completion see them in order.
    std::shared_ptr<DEVLoadBundleTaskProgress> last;
    for (const auto& p : plan.progress) {
      last = std::make_shared<DEVLoadBundleTaskProgress>(p);
      self->deliver([task, last] {
        for (const auto& o : task->observers()) o(last);
      });
    }
    self->deliver([last, plan, completion] {
      // On error the completion gets no progress, only the error.
      if (completion) completion(plan.error ? nullptr : last, plan.error);
    });
  };
  bool hold;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    hold = r.holdBundles;
    // A held load is queued here and started later by runPendingBundleLoads.
    if (hold) r.pendingBundles.push_back(run);
  }
  // The load starts from a main-queue job, so that observers added in the caller's turn hear
  // every report.
  if (!hold) dispatch::Queue::main()->async(run);
  return task;
}

void DEVVirelda::applyBundle(const DEVBundle& bundle) {
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    for (const auto& document : bundle.documents) {
      // A document without data is removed from the store.
      if (document.data) {
        store_->documents[document.path] = referencesStored(*document.data);
      } else {
        store_->documents.erase(document.path);
      }
    }
    for (DEVBundle::NamedQuery query : bundle.namedQueries) {
      // Values are kept in stored form, and a later bundle replaces a query of the same name.
      for (auto& [field, op, value] : query.where) value = referencesStored(value);
      store_->namedQueries[query.name] = std::move(query);
    }
  }
  // Notifies after the store lock is released, as listener rounds take it again.
  notifyListenersOfWrite();
}

void DEVVireldaTesting::setBundleScript(
    std::function<BundleScript(const fnd::Data& bundle)> script) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.bundleScript = std::move(script);
}

void DEVVireldaTesting::holdBundleLoads(bool hold) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.holdBundles = hold;
}

void DEVVireldaTesting::runPendingBundleLoads() {
  std::vector<std::function<void()>> pending;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    pending.swap(r.pendingBundles);
  }
  // The list is taken out under the lock and run after it is released, on the caller's thread,
  // leaving the registry's list empty for new held loads.
  for (const auto& run : pending) run();
}
