#include "platform/foundation/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numberformatter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/foundation/stop_flag.h"

namespace fnd {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// ICU counts in 32-bit lengths; text past 2 GiB is cut there.
int32_t ClampedLength(size_t size) {
  return size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

// Eight code units at a time, as one vector register (SSE2 or NEON); g++ and clang++ both take
// the vector extension.
using Units8 = uint16_t __attribute__((vector_size(16)));
constexpr size_t kLanes = 8;

Units8 LoadUnits(const char16_t* p) {
  Units8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Vector>
bool AnyLane(Vector v) {
  uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The length of the ASCII start of the text.
size_t ASCIIPrefix(std::u16string_view text) {
  const char16_t* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  const Units8 high = {0xFF80, 0xFF80, 0xFF80, 0xFF80, 0xFF80, 0xFF80, 0xFF80, 0xFF80};
  // Four registers a round: the loop is bound by the memory it reads.
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    const Units8 any = (LoadUnits(p + i) | LoadUnits(p + i + kLanes) |
                        LoadUnits(p + i + 2 * kLanes) | LoadUnits(p + i + 3 * kLanes)) &
                       high;
    if (AnyLane(any)) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Units a search reads between two checks of the thread's stop point (StopDue(), stop_flag.h): a
// stopped search answers "not found", which its caller, checking the flag itself, does not use.
constexpr size_t kUnitsBetweenStopChecks = size_t{1} << 16;

// FindUnits() in time linear in the two lengths, whatever they hold (Knuth-Morris-Pratt; for
// `backwards`, over both texts read from their ends).
size_t FindUnitsLinear(std::u16string_view text, std::u16string_view needle, bool backwards) {
  const size_t n = text.size();
  const size_t m = needle.size();
  auto unit = [backwards](std::u16string_view s, size_t i) {
    return backwards ? s[s.size() - 1 - i] : s[i];
  };
  // fail[i]: the length of the longest proper border of the needle's first i + 1 units.
  std::vector<uint32_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && unit(needle, i) != unit(needle, k)) k = fail[k - 1];
    if (unit(needle, i) == unit(needle, k)) ++k;
    fail[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = 0, k = 0; i < n; ++i) {
    if (i % kUnitsBetweenStopChecks == 0 && StopDue()) return std::u16string_view::npos;
    const char16_t c = unit(text, i);
    while (k > 0 && c != unit(needle, k)) k = fail[k - 1];
    if (c == unit(needle, k)) ++k;
    if (k == m) return backwards ? n - 1 - i : i + 1 - m;
  }
  return std::u16string_view::npos;
}

// The first (or, `backwards`, the last) position of `needle` (not empty) in `text`, comparing
// code units; npos when there is none. Candidates are found eight positions at a time by the
// needle's first two units, then checked in full. A needle that keeps nearly matching (a
// periodic one, as a^62 b in a run of a) would cost its length at every position: once the checks
// have read a few times the text, the search goes on in linear time instead.
size_t FindUnits(std::u16string_view text, std::u16string_view needle, bool backwards) {
  const size_t n = text.size();
  const size_t m = needle.size();
  if (m > n) return std::u16string_view::npos;
  const size_t last = n - m;  // The last position a match may start at.
  const char16_t* p = text.data();
  const char16_t first = needle[0];
  const char16_t second = m > 1 ? needle[1] : 0;
  size_t checkBudget = 4 * n + 64 * m;  // Units the full checks may read before the switch.
  size_t uncheckedUnits = 0;            // Read by the full checks since the last stop check.
  bool linear = false;
  bool stopped = false;
  auto matchesAt = [&](size_t at) {
    if (m > checkBudget) {
      linear = true;
      return true;  // Ends the scan; the answer comes from FindUnitsLinear().
    }
    checkBudget -= m;
    uncheckedUnits += m;
    if (uncheckedUnits >= kUnitsBetweenStopChecks) {
      uncheckedUnits = 0;
      if (StopDue()) return stopped = true;  // Ends the scan: not found.
    }
    return std::memcmp(p + at, needle.data(), m * sizeof(char16_t)) == 0;
  };
  // The block scans check the stop point once for every kUnitsBetweenStopChecks positions.
  auto stopAt = [&](size_t at) {
    return at % kUnitsBetweenStopChecks == 0 && StopDue() && (stopped = true);
  };
  const size_t found = [&]() -> size_t {
    // The lanes of the block at `at` where the needle's first two units start.
    const Units8 firsts = {first, first, first, first, first, first, first, first};
    const Units8 seconds = {second, second, second, second, second, second, second, second};
    auto candidates = [&](size_t at) {
      auto hits = LoadUnits(p + at) == firsts;
      if (m > 1) hits &= LoadUnits(p + at + 1) == seconds;
      return hits;
    };

    // Whole blocks of positions that may all start a match (the second units then lie in the text).
    const size_t blocks = (last + 1) / kLanes;
    if (!backwards) {
      size_t at = 0;
      for (; at < blocks * kLanes; at += kLanes) {
        if (stopAt(at)) return std::u16string_view::npos;
        const auto hits = candidates(at);
        if (!AnyLane(hits)) continue;
        for (size_t lane = 0; lane < kLanes; ++lane) {
          if (hits[lane] && matchesAt(at + lane)) return at + lane;
        }
      }
      for (; at <= last; ++at) {
        if (p[at] == first && matchesAt(at)) return at;
      }
      return std::u16string_view::npos;
    }
    // Backwards: the positions after the whole blocks first, then the blocks from the end.
    for (size_t at = last + 1; at-- > blocks * kLanes;) {
      if (p[at] == first && matchesAt(at)) return at;
    }
    for (size_t block = blocks; block-- > 0;) {
      const size_t at = block * kLanes;
      if (stopAt(at)) return std::u16string_view::npos;
      const auto hits = candidates(at);
      if (!AnyLane(hits)) continue;
      for (size_t lane = kLanes; lane-- > 0;) {
        if (hits[lane] && matchesAt(at + lane)) return at + lane;
      }
    }
    return std::u16string_view::npos;
  }();
  if (stopped) return std::u16string_view::npos;
  return linear ? FindUnitsLinear(text, needle, backwards) : found;
}

// Calls f(codePoint) for each code point; an ill-formed sequence (its maximal subpart) is one
// U+FFFD, the same policy ICU's UTF-8 conversion uses.
template <typename F>
void ForEachCodePoint(std::string_view text, F&& f) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = ClampedLength(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = kReplacementCharacter;
    if (!f(static_cast<char32_t>(c))) return;
  }
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  (void)error;  // Cannot fail: c is a valid scalar value and the buffer holds 4 bytes.
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

icu::UnicodeString ToUnicode(std::string_view text) {
  // Larger texts than 2 GiB are not text this program handles; ICU lengths are 32-bit.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), ClampedLength(text.size())));
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString Normalize(const icu::UnicodeString& s, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = composed ? icu::Normalizer2::getNFCInstance(status)
                                       : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return s;
  icu::UnicodeString out = n->normalize(s, status);
  return U_SUCCESS(status) ? out : s;
}

// Units brought into NFD by one call into the tables, between two checks of the thread's stop
// flag: the tables reorder a run of combining marks in a time that grows with the square of the
// run, and a stretch of up to twice this many units takes them at most a few milliseconds even
// when it is all marks to reorder (longer runs are ordered here, in linear time).
constexpr int32_t kNormalizedUnitsBetweenStopChecks = int32_t{1} << 10;

// Appends the NFD of s[at, end) to `out` as the normaliser `nfd` makes it, for a long stretch with
// no boundary inside (a run of combining marks, or of code points that decompose into them), which
// the normaliser would reorder in one call whose time grows with the square of the run: each code
// point is decomposed, and the marks between two starters are put in the order of their combining
// classes by counting (stably, as the canonical ordering requires), with the thread's stop flag
// checked as it goes. False once the flag is set.
bool AppendMarkRunNFDUnlessStopped(const icu::Normalizer2& nfd, const icu::UnicodeString& s,
                                   int32_t at, int32_t end, std::u16string* out) {
  auto append = [out](UChar32 c) {
    if (c <= 0xFFFF) {
      out->push_back(static_cast<char16_t>(c));
    } else {
      out->push_back(U16_LEAD(c));
      out->push_back(U16_TRAIL(c));
    }
  };
  // The marks since the last starter, in text order: the class in the top byte, the code point
  // below it.
  std::vector<uint32_t> marks;
  // Writes the marks into `out` class by class; false once the stop flag is set.
  auto flush = [&] {
    size_t starts[257] = {};  // Units of each class, then where each class starts.
    for (uint32_t mark : marks) starts[(mark >> 24) + 1] += U16_LENGTH(mark & 0xFFFFFF);
    for (size_t i = 1; i < 257; ++i) starts[i] += starts[i - 1];
    const size_t base = out->size();
    out->resize(base + starts[256]);
    for (size_t i = 0; i < marks.size(); ++i) {
      if (i % kNormalizedUnitsBetweenStopChecks == kNormalizedUnitsBetweenStopChecks - 1 &&
          StopDue()) {
        return false;
      }
      const UChar32 c = static_cast<UChar32>(marks[i] & 0xFFFFFF);
      size_t& to = starts[marks[i] >> 24];
      if (c <= 0xFFFF) {
        (*out)[base + to++] = static_cast<char16_t>(c);
      } else {
        (*out)[base + to++] = U16_LEAD(c);
        (*out)[base + to++] = U16_TRAIL(c);
      }
    }
    marks.clear();
    return true;
  };
  // False once the stop flag is set.
  auto add = [&](UChar32 c) {
    const uint8_t ccc = nfd.getCombiningClass(c);
    if (ccc != 0) {
      marks.push_back(uint32_t{ccc} << 24 | static_cast<uint32_t>(c));
      return true;
    }
    if (!marks.empty() && !flush()) return false;
    append(c);
    return true;
  };
  icu::UnicodeString decomposition;
  size_t seen = 0;
  for (int32_t i = at; i < end; i = s.moveIndex32(i, 1)) {
    if (++seen % kNormalizedUnitsBetweenStopChecks == 0 && StopDue()) return false;
    const UChar32 c = s.char32At(i);
    if (!nfd.getDecomposition(c, decomposition)) {
      if (!add(c)) return false;
      continue;
    }
    for (int32_t j = 0; j < decomposition.length(); j = decomposition.moveIndex32(j, 1)) {
      if (!add(decomposition.char32At(j))) return false;
    }
  }
  return marks.empty() || flush();
}

// Appends the NFD of `s` to `out` as Normalize(s, false) makes it, in stretches that end where the
// normaliser has a boundary (so that the NFD of each is that part of the whole's), with the
// thread's stop flag checked before each stretch and along a long run that has no boundary.
// False once the flag is set: `out` is then unfinished and must not be used.
bool AppendNFDUnlessStopped(const icu::UnicodeString& s, std::u16string* out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  const int32_t length = s.length();
  const char16_t* units = s.getBuffer();
  if (U_FAILURE(status) || n == nullptr) {
    out->append(units, static_cast<size_t>(length));
    return true;
  }
  const size_t before = out->size();
  icu::UnicodeString part;
  for (int32_t at = 0; at < length;) {
    if (StopDue()) return false;
    int32_t end = std::min(length, at + kNormalizedUnitsBetweenStopChecks);
    if (end < length && U16_IS_TRAIL(units[end]) && U16_IS_LEAD(units[end - 1])) ++end;
    for (int32_t scanned = 1; end < length && !n->hasBoundaryBefore(s.char32At(end)); ++scanned) {
      if (scanned % kNormalizedUnitsBetweenStopChecks == 0 && StopDue()) return false;
      end = s.moveIndex32(end, 1);
    }
    if (end - at > 2 * kNormalizedUnitsBetweenStopChecks) {
      if (!AppendMarkRunNFDUnlessStopped(*n, s, at, end, out)) return false;
      at = end;
      continue;
    }
    n->normalize(icu::UnicodeString(false, units + at, end - at), part, status);
    if (U_FAILURE(status)) {
      // As Normalize(): the text as it is.
      out->resize(before);
      out->append(units, static_cast<size_t>(length));
      return true;
    }
    out->append(part.getBuffer(), static_cast<size_t>(part.length()));
    at = end;
  }
  return true;
}

int Sign(int8_t c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

bool IsValidUTF8(std::string_view text) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = ClampedLength(text.size());
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

size_t UTF16Length(std::string_view text) {
  size_t n = 0;
  ForEachCodePoint(text, [&](char32_t c) {
    n += c > 0xFFFF ? 2 : 1;
    return true;
  });
  return n;
}

size_t CodePointLength(std::string_view text) {
  size_t n = 0;
  ForEachCodePoint(text, [&](char32_t) {
    ++n;
    return true;
  });
  return n;
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t c) {
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    return true;
  });
  return out;
}

std::u32string ToUTF32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(c, text[i + 1]);
      ++i;
    }
    AppendUTF8(out, c);  // A lone surrogate becomes U+FFFD there.
  }
  return out;
}

std::string FromUTF32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AppendUTF8(out, c);
  return out;
}

std::string SubstringUTF16(std::string_view text, size_t start, size_t length) {
  const size_t end = length > SIZE_MAX - start ? SIZE_MAX : start + length;
  std::string out;
  size_t unit = 0;
  ForEachCodePoint(text, [&](char32_t c) {
    const size_t width = c > 0xFFFF ? 2 : 1;
    if (unit >= end || unit + width > end) return false;
    if (unit >= start) AppendUTF8(out, c);
    unit += width;
    return true;
  });
  return out;
}

std::string SubstringCodePoints(std::string_view text, size_t start, size_t length) {
  const size_t end = length > SIZE_MAX - start ? SIZE_MAX : start + length;
  std::string out;
  size_t index = 0;
  ForEachCodePoint(text, [&](char32_t c) {
    if (index >= end) return false;
    if (index >= start) AppendUTF8(out, c);
    ++index;
    return true;
  });
  return out;
}

std::string ToUpper(std::string_view text, std::string_view locale) {
  icu::UnicodeString s = ToUnicode(text);
  if (locale.empty()) {
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toUpper(icu::Locale(std::string(locale).c_str()));
  }
  return ToUTF8(s);
}

std::string ToLower(std::string_view text, std::string_view locale) {
  icu::UnicodeString s = ToUnicode(text);
  if (locale.empty()) {
    s.toLower(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale(std::string(locale).c_str()));
  }
  return ToUTF8(s);
}

bool AppendUnlessStopped(std::u16string& out, std::u16string_view units) {
  if (units.size() <= kUnitsCopiedBetweenStopChecks) {
    out.append(units);
    return true;
  }
  // Grown as the text grows itself (at least twice its size), so that many long appends to the
  // same text do not copy it each time.
  if (out.size() + units.size() > out.capacity()) {
    out.reserve(std::max(out.size() + units.size(), 2 * out.size()));
  }
  for (size_t at = 0; at < units.size(); at += kUnitsCopiedBetweenStopChecks) {
    if (StopDue()) return false;
    out.append(units.substr(at, kUnitsCopiedBetweenStopChecks));
  }
  return true;
}

bool ResizeUnlessStopped(std::u16string& out, size_t size, char16_t fill) {
  if (size <= out.size() + kUnitsCopiedBetweenStopChecks) {
    out.resize(size, fill);
    return true;
  }
  if (size > out.capacity()) out.reserve(std::max(size, 2 * out.size()));
  while (out.size() < size) {
    if (StopDue()) return false;
    out.resize(std::min(size, out.size() + kUnitsCopiedBetweenStopChecks), fill);
  }
  return true;
}

bool IsASCII(std::u16string_view text) { return ASCIIPrefix(text) == text.size(); }

namespace {

std::u16string MapCase(std::u16string_view text, std::string_view locale, bool upper) {
  const std::string id(locale);
  const bool asciiRules = id.rfind("tr", 0) == 0 || id.rfind("az", 0) == 0;
  if (!asciiRules && IsASCII(text)) {
    // Mapped a piece at a time as it is copied, so that a long text stops at the stop point.
    std::u16string out;
    out.reserve(text.size());
    const char16_t from = upper ? u'a' : u'A';
    for (size_t at = 0; at < text.size(); at += kUnitsCopiedBetweenStopChecks) {
      if (at > 0 && StopDue()) return out;
      const size_t start = out.size();
      out.append(text.substr(at, kUnitsCopiedBetweenStopChecks));
      for (size_t i = start; i < out.size(); ++i) {
        if (static_cast<char16_t>(out[i] - from) < 26) out[i] ^= 0x20;
      }
    }
    return out;
  }
  // Full mapping may lengthen the text (a character can become three); ICU answers the length
  // it needs when the first buffer is too short. The buffer is written before ICU is called, so
  // that its fresh pages are taken a piece at a time.
  std::u16string out;
  if (!ResizeUnlessStopped(out, text.size())) return out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        upper ? u_strToUpper(reinterpret_cast<UChar*>(out.data()), ClampedLength(out.size()),
                             reinterpret_cast<const UChar*>(text.data()),
                             ClampedLength(text.size()), id.c_str(), &status)
              : u_strToLower(reinterpret_cast<UChar*>(out.data()), ClampedLength(out.size()),
                             reinterpret_cast<const UChar*>(text.data()),
                             ClampedLength(text.size()), id.c_str(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out = std::u16string();
      if (!ResizeUnlessStopped(out, static_cast<size_t>(length))) return out;
      continue;
    }
    if (U_FAILURE(status)) {
      out.clear();
      (void)AppendUnlessStopped(out, text);  // Stopped or not, it answers what it has.
      return out;
    }
    out.resize(static_cast<size_t>(length));
    return out;
  }
  out.clear();
  (void)AppendUnlessStopped(out, text);
  return out;
}

}  // namespace

std::u16string ToUpper(std::u16string_view text, std::string_view locale) {
  return MapCase(text, locale, true);
}

std::u16string ToLower(std::u16string_view text, std::string_view locale) {
  return MapCase(text, locale, false);
}

std::string FoldCase(std::string_view text) {
  icu::UnicodeString s = ToUnicode(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return ToUTF8(s);
}

bool IsInClass(char32_t codePoint, CharacterClass cls) {
  const UChar32 c = static_cast<UChar32>(codePoint);
  if (codePoint > 0x10FFFF) return false;
  const uint32_t mask = U_GET_GC_MASK(c);
  switch (cls) {
    case CharacterClass::kLetter:
      return (mask & U_GC_L_MASK) != 0;
    case CharacterClass::kLetterOrMark:
      return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    case CharacterClass::kDecimalDigit:
      return (mask & U_GC_ND_MASK) != 0;
    case CharacterClass::kAlphanumeric:
      return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    case CharacterClass::kWhitespace:
      return (mask & U_GC_ZS_MASK) != 0 || c == 0x09;
    case CharacterClass::kWhitespaceAndNewline:
      return (mask & U_GC_Z_MASK) != 0 || (c >= 0x09 && c <= 0x0D) || c == 0x85;
    case CharacterClass::kNameCharacter:
      return (mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0 || c == '_';
  }
  return false;
}

bool ConsistsOnlyOf(std::string_view text, CharacterClass cls) {
  if (cls == CharacterClass::kNameCharacter) {
    // Names are checked for every event parameter and are mostly ASCII, where the class is the
    // letters, the digits and "_"; the first other byte hands the rest to the general walk.
    size_t ascii = 0;
    for (; ascii < text.size(); ++ascii) {
      const unsigned char c = static_cast<unsigned char>(text[ascii]);
      if (c >= 0x80) break;
      const bool in =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!in) return false;
    }
    text.remove_prefix(ascii);
  }
  bool all = true;
  ForEachCodePoint(text, [&](char32_t c) {
    all = IsInClass(c, cls);
    return all;
  });
  return all;
}

std::string Trim(std::string_view text, CharacterClass cls) {
  std::u32string cps = ToUTF32(text);
  size_t b = 0, e = cps.size();
  while (b < e && IsInClass(cps[b], cls)) ++b;
  while (e > b && IsInClass(cps[e - 1], cls)) --e;
  return FromUTF32(std::u32string_view(cps).substr(b, e - b));
}

int CanonicalCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  icu::UnicodeString x = Normalize(ToUnicode(a), false);
  icu::UnicodeString y = Normalize(ToUnicode(b), false);
  return Sign(x.compare(y));
}

int CanonicalCompare(std::u16string_view a, std::u16string_view b) {
  // Without a cost, only the thread's stop point ends the comparison early (then any answer).
  return CanonicalCompare(a, b, nullptr).value_or(Sign(a.compare(b)));
}

namespace {

// True when the NFD of `text` is the NFD of the units before `i` followed by the NFD of the rest:
// the code point starting at `i` interacts with nothing before it.
bool IsNFDBoundary(const icu::Normalizer2& nfd, std::u16string_view text, size_t i) {
  if (i == 0 || i >= text.size()) return true;
  if (U16_IS_TRAIL(text[i]) && U16_IS_LEAD(text[i - 1])) return false;
  UChar32 c = text[i];
  if (U16_IS_LEAD(text[i]) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
    c = U16_GET_SUPPLEMENTARY(text[i], text[i + 1]);
  }
  return nfd.hasBoundaryBefore(c);
}

// The length of the longest common start, compared in blocks with memcmp (vectorised) first.
size_t CommonPrefix(std::u16string_view a, std::u16string_view b) {
  constexpr size_t kBlock = 64;
  const size_t shorter = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + kBlock <= shorter && std::memcmp(a.data() + i, b.data() + i, kBlock * 2) == 0) {
    i += kBlock;
  }
  while (i < shorter && a[i] == b[i]) ++i;
  return i;
}

// The first boundary at or after `i`.
size_t NextNFDBoundary(const icu::Normalizer2& nfd, std::u16string_view text, size_t i) {
  while (!IsNFDBoundary(nfd, text, i)) ++i;
  return i;
}

// The NFD of `text`, in `storage` unless it is already in NFD; nullopt once the thread's stop point
// is reached while a long text is brought into NFD (AppendNFDUnlessStopped()).
std::optional<std::u16string_view> NFD(const icu::Normalizer2& nfd, std::u16string_view text,
                                       std::u16string* storage) {
  const icu::UnicodeString input(false, text.data(), ClampedLength(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Text already in NFD (all ASCII is) is used in place.
  const int32_t span = nfd.spanQuickCheckYes(input, status);
  if (U_SUCCESS(status) && span == input.length()) return text;
  storage->clear();
  if (!AppendNFDUnlessStopped(input, storage)) return std::nullopt;
  return std::u16string_view(*storage);
}

}  // namespace

std::optional<int> CanonicalCompare(
    std::u16string_view a, std::u16string_view b,
    const std::function<bool(size_t compared, size_t normalized)>& cost) {
  const size_t common = CommonPrefix(a, b);
  if (cost && !cost(common, 0)) return std::nullopt;
  if (common == a.size() && common == b.size()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) return Sign(a.compare(b));
  // From a boundary of both texts at or before the first difference, the NFD of each is the
  // shared NFD of the common part followed by the NFD of its rest, so only the rests matter.
  size_t start = common;
  while (!IsNFDBoundary(*nfd, a, start) || !IsNFDBoundary(*nfd, b, start)) --start;
  a.remove_prefix(start);
  b.remove_prefix(start);
  // Normalise a window of each rest, ended at a boundary, so that each normalised window is the
  // start of the rest's NFD. A difference within both windows decides; otherwise the windows grow
  // fourfold (the total work stays within a small multiple of the whole texts').
  for (size_t window = 16;; window *= 4) {
    const size_t endA = NextNFDBoundary(*nfd, a, std::min(window, a.size()));
    const size_t endB = NextNFDBoundary(*nfd, b, std::min(window, b.size()));
    if (cost && !cost(0, endA + endB)) return std::nullopt;
    std::u16string storageA, storageB;
    const std::optional<std::u16string_view> windowA = NFD(*nfd, a.substr(0, endA), &storageA);
    const std::optional<std::u16string_view> windowB =
        windowA ? NFD(*nfd, b.substr(0, endB), &storageB) : std::nullopt;
    if (!windowB) return std::nullopt;  // Stopped.
    const std::u16string_view x = *windowA;
    const std::u16string_view y = *windowB;
    const size_t shorter = std::min(x.size(), y.size());
    const size_t differs = static_cast<size_t>(
        std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(shorter), y.begin())
            .first -
        x.begin());
    if (differs < shorter) return x[differs] < y[differs] ? -1 : 1;
    const bool wholeA = endA == a.size();
    const bool wholeB = endB == b.size();
    // One window is a prefix of the other's: a whole text that is no longer is decided (a
    // non-empty rest of the other adds units, since NFD of a non-empty text is non-empty).
    if (wholeA && wholeB) return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    if (wholeA && x.size() <= y.size()) return -1;
    if (wholeB && y.size() <= x.size()) return 1;
  }
}

bool CanonicalEquals(std::string_view a, std::string_view b) { return CanonicalCompare(a, b) == 0; }

int CaseInsensitiveCompare(std::string_view a, std::string_view b) {
  auto key = [](std::string_view t) {
    icu::UnicodeString s = Normalize(ToUnicode(t), false);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return Normalize(s, false);
  };
  return Sign(key(a).compare(key(b)));
}

namespace {

// The NFD of `s`; a long text in stretches (AppendNFDUnlessStopped()), so that a long run of marks
// is ordered in linear time and the thread's stop point is checked as it goes. Once the stop point
// is reached the answer is unfinished: the caller's own check of the stop flag must discard it.
icu::UnicodeString KeyNFD(const icu::UnicodeString& s) {
  if (s.length() <= 2 * kNormalizedUnitsBetweenStopChecks) return Normalize(s, false);
  std::u16string out;
  AppendNFDUnlessStopped(s, &out);
  return icu::UnicodeString(out.data(), static_cast<int32_t>(out.size()));
}

// The comparison key of a stretch of text: NFD, then (when asked) case folded and NFD again.
icu::UnicodeString SearchKey(const icu::UnicodeString& s, bool caseInsensitive) {
  icu::UnicodeString key = KeyNFD(s);
  if (caseInsensitive) {
    key.foldCase(U_FOLD_CASE_DEFAULT);
    key = KeyNFD(key);
  }
  return key;
}

bool IsCombining(UChar32 c) { return u_getCombiningClass(c) != 0; }

bool IsNFD(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return false;
  const bool normalized = n->isNormalized(s, status);
  return U_SUCCESS(status) && normalized;
}

// The text searched by FindString and the range of it, with the options.
struct SearchRange {
  std::u16string_view haystack;
  const icu::UnicodeString& hay;
  std::u16string_view needle;
  FindOptions options;
  size_t from;
  size_t end;
  int32_t rangeStart;
  int32_t rangeEnd;
};

// Literal and case-sensitive: code-unit equality.
TextRange FindLiteral(const SearchRange& r) {
  const FindOptions& options = r.options;
  const std::u16string_view needle = r.needle;
  const size_t from = r.from;
  const std::u16string_view window = r.haystack.substr(from, r.end - from);
  size_t at = FindUnits(window, needle, options.backwards);
  if (at == std::u16string_view::npos) return {};
  if (options.anchored && at != (options.backwards ? window.size() - needle.size() : 0)) {
    return {};
  }
  return {from + at, needle.size()};
}

// Text already in NFD (as all ASCII text is) needs no normalising: canonical equivalence is then
// code-unit equality, with the combining-mark rule at both ends.
TextRange FindInNFD(const SearchRange& r, const icu::UnicodeString& needleText) {
  const FindOptions& options = r.options;
  const std::u16string_view needle = r.needle;
  const icu::UnicodeString& hay = r.hay;
  const size_t from = r.from;
  const int32_t rangeEnd = r.rangeEnd;
  const std::u16string_view window = r.haystack.substr(from, r.end - from);
  const bool needleStartsWithMark = IsCombining(needleText.char32At(0));
  auto acceptable = [&](size_t at) {
    const int32_t b = static_cast<int32_t>(from + at);
    const int32_t e = b + static_cast<int32_t>(needle.size());
    if (IsCombining(hay.char32At(b)) && !needleStartsWithMark) return false;
    return !(e < rangeEnd && IsCombining(hay.char32At(e)));
  };
  constexpr size_t npos = std::u16string_view::npos;
  // The next occurrence at or after `at`, and the last one that starts before `end`.
  const auto next = [&](size_t at) {
    const size_t found = FindUnits(window.substr(at), needle, false);
    return found == npos ? npos : at + found;
  };
  const auto previous = [&](size_t end) {
    if (end == 0) return npos;
    return FindUnits(window.substr(0, std::min(window.size(), end - 1 + needle.size())), needle,
                     true);
  };
  // Each occurrence the marks rule out is searched past: the stop point is checked at every one.
  if (!options.backwards) {
    for (size_t at = next(0); at != npos && !StopDue(); at = next(at + 1)) {
      if (options.anchored && at != 0) break;
      if (acceptable(at)) return {from + at, needle.size()};
    }
    return {};
  }
  for (size_t at = previous(window.size()); at != npos && !StopDue(); at = previous(at)) {
    if (options.anchored && at + needle.size() != window.size()) break;
    if (acceptable(at)) return {from + at, needle.size()};
  }
  return {};
}

// Canonical search in text that is not in NFD. The NFD of a stretch is as long as the sum of
// the full decompositions of its code points (reordering only permutes them), so each start
// has at most one end whose stretch can equal the needle's NFD: the one where those lengths add
// up to the needle's. The lengths are summed once for the whole range, and a stretch is
// normalised only where its length fits and its first decomposed code point is the needle's
// (when that is a starter, which reordering never moves), instead of at every position.
// Nullopt when the normaliser is missing.
std::optional<TextRange> FindCanonical(const SearchRange& r) {
  const FindOptions& options = r.options;
  const std::u16string_view needle = r.needle;
  const icu::UnicodeString& hay = r.hay;
  const int32_t rangeStart = r.rangeStart;
  const int32_t rangeEnd = r.rangeEnd;
  // The needle and every candidate stretch (as long as the needle's NFD) are normalised with the
  // stop flag checked as they go: a long needle costs its length at each candidate.
  std::u16string wantedUnits;
  if (!AppendNFDUnlessStopped(
          icu::UnicodeString(false, needle.data(), ClampedLength(needle.size())), &wantedUnits)) {
    return TextRange{};
  }
  const icu::UnicodeString wanted(false, wantedUnits.data(), ClampedLength(wantedUnits.size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) return std::nullopt;
  const UChar32 first = wanted.char32At(0);
  const bool firstIsStarter = !IsCombining(first);
  std::vector<int32_t> starts;   // Code point starts in the range, then rangeEnd.
  std::vector<int64_t> lengths;  // lengths[i]: decomposed units before starts[i].
  std::vector<UChar32> heads;    // First decomposed code point of the code point at starts[i].
  icu::UnicodeString decomposition;
  int64_t total = 0;
  for (int32_t b = rangeStart; b < rangeEnd; b = hay.moveIndex32(b, 1)) {
    if (starts.size() % kUnitsBetweenStopChecks == 0 && StopDue()) return TextRange{};
    const UChar32 c = hay.char32At(b);
    starts.push_back(b);
    lengths.push_back(total);
    if (c >= 0xC0 && nfd->getDecomposition(c, decomposition)) {  // Nothing below decomposes.
      total += decomposition.length();
      heads.push_back(decomposition.char32At(0));
    } else {
      total += U16_LENGTH(c);
      heads.push_back(c);
    }
  }
  starts.push_back(rangeEnd);
  lengths.push_back(total);
  const size_t count = heads.size();
  // The end of the stretch from code point i whose decomposition is as long as the needle's,
  // as an index into starts, or -1; -2 once the stop flag is set.
  std::u16string stretch;
  auto matchFrom = [&](size_t i) -> int32_t {
    const int32_t b = starts[i];
    if (firstIsStarter && (heads[i] != first || IsCombining(hay.char32At(b)))) return -1;
    // The lengths grow with the index: the end is found by halving, not by a walk as long as
    // the needle from every candidate.
    const int64_t target = lengths[i] + wanted.length();
    const size_t j =
        static_cast<size_t>(std::lower_bound(lengths.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                             lengths.end(), target) -
                            lengths.begin());
    if (j == lengths.size() || lengths[j] != target) return -1;
    const int32_t e = starts[j];
    stretch.clear();
    if (!AppendNFDUnlessStopped(icu::UnicodeString(false, hay.getBuffer() + b, e - b), &stretch)) {
      return -2;
    }
    if (stretch != wantedUnits) return -1;
    if (e < rangeEnd && IsCombining(hay.char32At(e))) return -1;
    return e;
  };
  auto stopAt = [&](size_t i) { return i % kUnitsBetweenStopChecks == 0 && StopDue(); };
  if (!options.backwards) {
    for (size_t i = 0; i < count; ++i) {
      if (stopAt(i)) return TextRange{};
      if (int32_t e = matchFrom(i); e == -2) {
        return TextRange{};
      } else if (e >= 0) {
        return TextRange{static_cast<size_t>(starts[i]), static_cast<size_t>(e - starts[i])};
      }
      if (options.anchored) break;
    }
    return TextRange{};
  }
  for (size_t i = count; i-- > 0;) {
    if (stopAt(i)) return TextRange{};
    if (int32_t e = matchFrom(i); e == -2) {
      return TextRange{};
    } else if (e >= 0) {
      if (options.anchored && e != rangeEnd) continue;
      return TextRange{static_cast<size_t>(starts[i]), static_cast<size_t>(e - starts[i])};
    }
  }
  return TextRange{};
}

// Case-insensitive, or in text the faster searches do not take: compares the search keys of
// stretches of the text.
TextRange FindByKeys(const SearchRange& r) {
  const FindOptions& options = r.options;
  const std::u16string_view needle = r.needle;
  const icu::UnicodeString& hay = r.hay;
  const int32_t rangeStart = r.rangeStart;
  const int32_t rangeEnd = r.rangeEnd;
  const icu::UnicodeString key =
      SearchKey(icu::UnicodeString(needle.data(), static_cast<int32_t>(needle.size())),
                options.caseInsensitive);
  // Literal but case-insensitive: fold only, no normalisation.
  auto keyOf = [&](int32_t b, int32_t e) {
    icu::UnicodeString part(hay, b, e - b);
    if (options.literal) {
      part.foldCase(U_FOLD_CASE_DEFAULT);
      return part;
    }
    return SearchKey(part, options.caseInsensitive);
  };
  const icu::UnicodeString literalKey = [&] {
    icu::UnicodeString k(needle.data(), static_cast<int32_t>(needle.size()));
    k.foldCase(U_FOLD_CASE_DEFAULT);
    return k;
  }();
  const icu::UnicodeString& wanted = options.literal ? literalKey : key;
  const bool checkMarks = !options.literal;

  // Tries every start; for each, grows the end one code point at a time while the key of the
  // stretch can still equal the needle's key.
  auto matchAt = [&](int32_t b) -> int32_t {
    if (checkMarks && IsCombining(hay.char32At(b)) && !IsCombining(wanted.char32At(0))) {
      return -1;
    }
    for (int32_t e = hay.moveIndex32(b, 1); e <= rangeEnd; e = hay.moveIndex32(e, 1)) {
      // Each stretch is normalised anew: the stop point is checked at every one.
      if (StopDue()) return -1;
      icu::UnicodeString k = keyOf(b, e);
      if (k == wanted) {
        if (checkMarks && e < rangeEnd && IsCombining(hay.char32At(e))) return -1;
        return e;
      }
      // Appending text never shortens the key, so once longer than the needle's it cannot match.
      if (k.length() > wanted.length()) return -1;
      if (e == rangeEnd) break;
    }
    return -1;
  };

  if (!options.backwards) {
    for (int32_t b = rangeStart; b < rangeEnd && !StopDue(); b = hay.moveIndex32(b, 1)) {
      if (int32_t e = matchAt(b); e >= 0) {
        return {static_cast<size_t>(b), static_cast<size_t>(e - b)};
      }
      if (options.anchored) break;
    }
    return {};
  }
  for (int32_t b = rangeEnd; b > rangeStart && !StopDue();) {
    b = hay.moveIndex32(b, -1);
    if (b < rangeStart) break;
    if (int32_t e = matchAt(b); e >= 0) {
      if (options.anchored && e != rangeEnd) continue;
      return {static_cast<size_t>(b), static_cast<size_t>(e - b)};
    }
  }
  return {};
}

}  // namespace

TextRange FindString(std::u16string_view haystack, std::u16string_view needle, FindOptions options,
                     size_t from, size_t length) {
  const size_t total = haystack.size();
  if (needle.empty() || from > total) return {};
  const size_t end = length > total - from ? total : from + length;
  // A read-only alias of the caller's units: the text is searched in place.
  const icu::UnicodeString hay(false, haystack.data(), ClampedLength(haystack.size()));
  const SearchRange range{haystack,
                          hay,
                          needle,
                          options,
                          from,
                          end,
                          static_cast<int32_t>(from),
                          static_cast<int32_t>(end)};
  if (options.literal && !options.caseInsensitive) return FindLiteral(range);
  const icu::UnicodeString needleText(false, needle.data(), ClampedLength(needle.size()));
  if (!options.caseInsensitive && (options.inNFD || (IsNFD(haystack) && IsNFD(needle)))) {
    return FindInNFD(range, needleText);
  }
  if (!options.caseInsensitive && !options.literal) {
    if (std::optional<TextRange> found = FindCanonical(range)) return *found;
  }
  return FindByKeys(range);
}

size_t FindCodeUnits(std::u16string_view haystack, std::u16string_view needle, size_t from) {
  if (needle.empty() || from > haystack.size()) return TextRange::kNotFound;
  const size_t at = FindUnits(haystack.substr(from), needle, false);
  return at == std::u16string_view::npos ? TextRange::kNotFound : from + at;
}

TextRange FindString(std::string_view haystack, std::string_view needle, FindOptions options,
                     size_t from, size_t length) {
  return FindString(std::u16string_view(ToUTF16(haystack)), std::u16string_view(ToUTF16(needle)),
                    options, from, length);
}

bool HasPrefix(std::string_view text, std::string_view prefix, bool caseInsensitive) {
  FindOptions o;
  o.caseInsensitive = caseInsensitive;
  o.anchored = true;
  return FindString(text, prefix, o).found();
}

bool HasSuffix(std::string_view text, std::string_view suffix, bool caseInsensitive) {
  FindOptions o;
  o.caseInsensitive = caseInsensitive;
  o.anchored = true;
  o.backwards = true;
  return FindString(text, suffix, o).found();
}

std::string NormalizeNFC(std::string_view text) { return ToUTF8(Normalize(ToUnicode(text), true)); }

std::string NormalizeNFD(std::string_view text) {
  return ToUTF8(Normalize(ToUnicode(text), false));
}

bool IsNFD(std::u16string_view text) {
  // ASCII is in NFD, and its units end any reordering, so only the rest needs the tables.
  text.remove_prefix(ASCIIPrefix(text));
  // Text is in NFD when no code point of it decomposes and no two adjacent marks are out of
  // order, so it is checked a stretch at a time (each cut between two code points, the pair at
  // the cut compared by hand), with a check of the stop point between stretches.
  while (text.size() > kUnitsBetweenStopChecks) {
    if (StopDue()) return false;
    size_t cut = kUnitsBetweenStopChecks;
    if (U16_IS_TRAIL(text[cut]) && U16_IS_LEAD(text[cut - 1])) --cut;
    const std::u16string_view head = text.substr(0, cut);
    if (!IsNFD(icu::UnicodeString(false, head.data(), static_cast<int32_t>(head.size())))) {
      return false;
    }
    UChar32 before;
    UChar32 after;
    size_t at = cut;
    U16_PREV(text.data(), 0, at, before);
    at = cut;
    U16_NEXT(text.data(), at, text.size(), after);
    const uint8_t afterClass = u_getCombiningClass(after);
    if (afterClass != 0 && u_getCombiningClass(before) > afterClass) return false;
    text.remove_prefix(cut);
  }
  if (text.empty()) return true;
  return IsNFD(icu::UnicodeString(false, text.data(), ClampedLength(text.size())));
}

std::u16string NormalizeNFD(std::u16string_view text) {
  const icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  const icu::UnicodeString output = Normalize(input, false);
  return std::u16string(output.getBuffer(), static_cast<size_t>(output.length()));
}

std::optional<std::u16string> NormalizeNFDUnlessStopped(std::u16string_view text) {
  std::u16string output;
  output.reserve(text.size());
  if (!AppendNFDUnlessStopped(icu::UnicodeString(false, text.data(), ClampedLength(text.size())),
                              &output)) {
    return std::nullopt;
  }
  return output;
}

// ---- Numbers as text.

namespace {

const icu::number::LocalizedNumberFormatter& Decimal17Formatter() {
  static const icu::number::LocalizedNumberFormatter formatter =
      icu::number::NumberFormatter::withLocale(icu::Locale("en_US"))
          .precision(icu::number::Precision::minMaxSignificantDigits(1, 17))
          .roundingMode(UNUM_ROUND_HALFUP);
  return formatter;
}

const icu::number::LocalizedNumberFormatter& ScientificShortestFormatter() {
  static const icu::number::LocalizedNumberFormatter formatter =
      icu::number::NumberFormatter::withLocale(icu::Locale("en_US"))
          .notation(icu::number::Notation::scientific())
          .precision(icu::number::Precision::unlimited())
          .roundingMode(UNUM_ROUND_HALFUP);
  return formatter;
}

// The exact decimal value of a finite double (glibc prints every digit exactly), so that the
// formatter rounds the true value half-up rather than the shortest text that reads back.
std::string ExactDecimal(double value) {
  char buffer[800];
  int length = std::snprintf(buffer, sizeof buffer, "%.767e", value);
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return std::to_string(value);
  return std::string(buffer, static_cast<size_t>(length));
}

std::optional<std::string> FormattedText(const icu::number::FormattedNumber& formatted,
                                         UErrorCode& status) {
  icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> FormatDecimal17(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  return FormattedText(Decimal17Formatter().formatDecimal(ExactDecimal(value), status), status);
}

std::optional<std::string> FormatScientificShortest(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  return FormattedText(ScientificShortestFormatter().formatDouble(value, status), status);
}

std::string EscapeControlCharacters(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](const char* prefix, unsigned char byte) {
    out += prefix;
    out += hex[byte >> 4];
    out += hex[byte & 15];
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = ClampedLength(text.size());
  for (int32_t i = 0; i < n;) {
    const uint8_t byte = bytes[i];
    if (byte >= 0x80) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, n, c);
      if (c < 0) {  // Not UTF-8: one byte at a time.
        escape("\\x", byte);
        i = start + 1;
      } else if (c < 0xA0) {  // A C1 control (U+0080 to U+009F): some terminals act on it.
        escape("\\u00", static_cast<unsigned char>(c));
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escape("\\x", byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  // Beyond what ICU can count (2^31 - 1 bytes): kept as one more text would be, escaped likewise.
  if (text.size() > static_cast<size_t>(n)) out += EscapeControlCharacters(text.substr(n));
  return out;
}

std::string CutEcho(std::string_view input, size_t limit) {
  if (input.size() <= limit) return std::string(input);
  size_t end = limit;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "... [cut, " + std::to_string(input.size()) +
         " bytes in all]";
}

}  // namespace fnd
