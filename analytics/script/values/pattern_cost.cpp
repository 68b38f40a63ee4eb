#include "analytics/script/values/pattern_cost.h"

#include <cstdint>

#include "analytics/script/runtime_limits.h"

namespace {

constexpr uint64_t kWholeRange = 0x110000;
constexpr int64_t kNoLiteral = -2;
constexpr int64_t kUnknownValue = -1;  // A literal whose code point the scan does not work out.

bool IsHexDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
         (unit >= u'A' && unit <= u'F');
}

int HexValue(char16_t unit) {
  if (unit <= u'9') return unit - u'0';
  return (unit | 0x20) - u'a' + 10;
}

// Index just past the closing unit of a braced part starting at `open` (or the end).
size_t PastClosing(std::u16string_view p, size_t open, char16_t closing) {
  for (size_t i = open; i < p.size(); ++i) {
    if (p[i] == closing) return i + 1;
  }
  return p.size();
}

// The escape at p[i] == '\\' taken as a literal character: its code point (kUnknownValue when the
// scan does not work it out) and the index past it.
int64_t EscapedLiteral(std::u16string_view p, size_t i, size_t* next) {
  const size_t n = p.size();
  if (i + 1 >= n) {
    *next = n;
    return kUnknownValue;
  }
  const char16_t c = p[i + 1];
  auto hex = [&](size_t from, size_t most, size_t end) {
    int64_t value = 0;
    size_t j = from;
    for (; j < end && j < n && j - from < most && IsHexDigit(p[j]); ++j) {
      value = value * 16 + HexValue(p[j]);
    }
    *next = j;
    return j == from || value > 0x10FFFF ? kUnknownValue : value;
  };
  switch (c) {
    case u'x':
      if (i + 2 < n && p[i + 2] == u'{') {
        const size_t end = PastClosing(p, i + 3, u'}');
        const int64_t value = hex(i + 3, 8, end - 1);
        *next = end;
        return value;
      }
      return hex(i + 2, 2, n);
    case u'u':
      return hex(i + 2, 4, n);
    case u'U':
      return hex(i + 2, 8, n);
    case u'N':
      *next = i + 2 < n && p[i + 2] == u'{' ? PastClosing(p, i + 3, u'}') : i + 2;
      return kUnknownValue;
    default:
      *next = i + 2;
      // Punctuation stands for itself; a letter or digit escape (a tab, a control, an octal
      // number) for something the scan does not need to size.
      return (c < 0x80 && !((c | 0x20) >= u'a' && (c | 0x20) <= u'z') && !(c >= u'0' && c <= u'9'))
                 ? c
                 : kUnknownValue;
  }
}

bool IsClassEscape(char16_t c) {
  switch (c) {
    case u'w':
    case u'W':
    case u'd':
    case u'D':
    case u's':
    case u'S':
    case u'h':
    case u'H':
    case u'v':
    case u'V':
    case u'X':
    case u'R':
      return true;
    default:
      return false;
  }
}

// A bracket class being read: what its outermost brackets hold.
struct OpenClass {
  int depth = 0;
  bool complex = false;  // Nested classes, properties, class escapes, operators, strings.
  uint64_t points = 0;
  int64_t last = kNoLiteral;  // The literal that may start a range.
  bool range = false;         // A '-' after `last`.
  bool atStart = false;       // Just after '[' or "[^": a ']' is a literal.

  void literal(int64_t value) {
    if (range) {
      if (last < 0 || value < 0) {
        complex = true;
      } else {
        points += static_cast<uint64_t>(value >= last ? value - last : last - value) + 1;
      }
      range = false;
      last = kNoLiteral;
      return;
    }
    if (last != kNoLiteral) ++points;
    last = value;
  }
  uint64_t closedPoints() {
    if (last != kNoLiteral) ++points;
    if (range) ++points;
    return complex ? 2 * kWholeRange : points;
  }
};

}  // namespace

APMPPatternCost APMPMeasurePattern(std::u16string_view p) {
  APMPPatternCost cost;
  uint64_t classPoints = 0;
  size_t looseProperties = 0;  // Outside any class.
  size_t run = 0;
  auto literalUnits = [&](size_t units) {
    run += units;
    if (run > cost.longestLiteral) cost.longestLiteral = run;
  };
  OpenClass open;
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char16_t c = p[i];
    if (open.depth > 0) {
      const bool atStart = open.atStart;
      open.atStart = false;
      if (c == u'\\' && i + 1 < n) {
        const char16_t e = p[i + 1];
        if (e == u'p' || e == u'P') {
          ++cost.propertyClasses;
          open.complex = true;
          i = i + 2 < n && p[i + 2] == u'{' ? PastClosing(p, i + 3, u'}') : i + 3;
        } else if (e == u'Q' || IsClassEscape(e)) {
          open.complex = true;
          i = e == u'Q' ? p.find(u"\\E", i + 2) : i + 2;
          if (i == std::u16string_view::npos) i = n;
        } else {
          size_t next = i + 2;
          open.literal(EscapedLiteral(p, i, &next));
          i = next;
        }
        continue;
      }
      if (c == u'[') {
        ++cost.classes;
        ++open.depth;
        open.complex = true;
        open.atStart = true;
        ++i;
        if (i < n && p[i] == u'^') ++i;
        continue;
      }
      if (c == u']' && !atStart) {
        if (--open.depth == 0) classPoints += open.closedPoints();
        ++i;
        continue;
      }
      if ((c == u'-' && i + 1 < n && (p[i + 1] == u'-' || p[i + 1] == u'[')) ||
          (c == u'&' && i + 1 < n && p[i + 1] == u'&')) {
        open.complex = true;  // A set operation.
        i += 2;
        continue;
      }
      if (c == u'-' && open.last != kNoLiteral && !open.range && i + 1 < n && p[i + 1] != u']') {
        open.range = true;
        ++i;
        continue;
      }
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
        open.literal(0x10000 + ((int64_t{c} - 0xD800) << 10) + (p[i + 1] - 0xDC00));
        i += 2;
        continue;
      }
      open.literal(c);
      ++i;
      continue;
    }
    if (c == u'\\' && i + 1 < n) {
      const char16_t e = p[i + 1];
      if (e == u'Q') {
        size_t end = p.find(u"\\E", i + 2);
        if (end == std::u16string_view::npos) end = n;
        literalUnits(end - (i + 2));
        i = end == n ? n : end + 2;
      } else if (e == u'p' || e == u'P') {
        ++cost.propertyClasses;
        ++looseProperties;
        run = 0;
        i = i + 2 < n && p[i + 2] == u'{' ? PastClosing(p, i + 3, u'}') : i + 3;
      } else if ((e >= u'1' && e <= u'9') || (e == u'k' && i + 2 < n && p[i + 2] == u'<')) {
        cost.backReferences = true;
        run = 0;
        i = e == u'k' ? PastClosing(p, i + 3, u'>') : i + 2;
      } else if (IsClassEscape(e) || e == u'b' || e == u'B' || e == u'A' || e == u'Z' ||
                 e == u'z' || e == u'G' || e == u'E') {
        run = 0;
        i += 2;
      } else {
        size_t next = i + 2;
        const int64_t value = EscapedLiteral(p, i, &next);
        literalUnits(value > 0xFFFF ? 2 : 1);
        i = next;
      }
      continue;
    }
    switch (c) {
      case u'[':
        ++cost.classes;
        open = OpenClass();
        open.depth = 1;
        open.atStart = true;
        run = 0;
        ++i;
        if (i < n && p[i] == u'^') ++i;
        continue;
      case u'(':
        run = 0;
        ++i;
        if (i < n && p[i] == u'?') {
          // Flags, as in "(?i)", "(?ix-s:" or "(?-i)": any `i` counts.
          for (size_t j = i + 1; j < n; ++j) {
            const char16_t f = p[j];
            if (f == u'i') cost.caseInsensitive = true;
            if (!((f >= u'a' && f <= u'z') || f == u'-')) break;
          }
        }
        continue;
      case u')':
      case u'|':
      case u'*':
      case u'+':
      case u'?':
      case u'{':
      case u'}':
      case u'.':
      case u'^':
      case u'$':
        run = 0;
        ++i;
        continue;
      default:
        literalUnits(1);
        ++i;
        continue;
    }
  }
  if (open.depth > 0) classPoints += open.closedPoints();
  if (cost.caseInsensitive) {
    cost.caseClosedPoints = classPoints + looseProperties * (kWholeRange / 2);
  }
  return cost;
}

bool APMPPatternCost::withinBounds(const char** reason) const {
  const char* why = nullptr;
  if (classes > APMPMaximumPatternClasses) {
    why = "too many classes";
  } else if (propertyClasses > APMPMaximumPatternPropertyClasses) {
    why = "too many property classes";
  } else if (caseClosedPoints > APMPMaximumCaseClosedCodePoints) {
    why = "case-insensitive classes too large";
  } else if (longestLiteral >
             (caseInsensitive ? APMPMaximumCaseInsensitiveLiteralUnits : APMPMaximumLiteralUnits)) {
    why = "literal text too long";
  }
  if (why && reason) *reason = why;
  return !why;
}

size_t APMPPatternCost::maximumSubjectUnits() const {
  if (!backReferences) return SIZE_MAX;
  return caseInsensitive ? APMPMaximumCaseInsensitiveBackReferenceSubjectUnits
                         : APMPMaximumBackReferenceSubjectUnits;
}

double APMPPatternCost::compileInstructions(size_t units) const {
  return static_cast<double>(propertyClasses) * APMPCompileInstructionsPerPropertyClass +
         static_cast<double>(classes) * APMPCompileInstructionsPerClass +
         static_cast<double>(caseClosedPoints) * APMPCompileInstructionsPerCaseClosedPoint +
         static_cast<double>(units) * APMPCompileInstructionsPerPatternUnit;
}
