#include "analytics/script/values/pattern_cost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/script/runtime_limits.h"
#include "platform/foundation/regex.h"
#include "platform/foundation/text.h"

namespace {

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A character escaped by its code.
std::string Code(uint32_t c) {
  char hex[16];
  snprintf(hex, sizeof hex, "\\x{%X}", c);
  return hex;
}

// `count` ranges of two characters (or characters), a character apart, from `first` on, lowest or
// highest first, each followed by `after`.
std::string Members(uint32_t first, int count, bool ranges, bool highestFirst,
                    const std::string& after = "") {
  std::string out;
  for (int k = 0; k < count; ++k) {
    const uint32_t c = first + 3 * static_cast<uint32_t>(highestFirst ? count - 1 - k : k);
    out += ranges ? Code(c) + "-" + Code(c + 1) : Code(c);
    out += after;
  }
  return out;
}

APMPPatternCost Measure(const std::string& pattern) {
  std::u16string written;
  return APMPMeasurePattern(fnd::ToUTF16(pattern), &written);
}

// The reason a pattern is refused, or "" when its compile is within the bounds.
std::string Refusal(const std::string& pattern) {
  const char* reason = nullptr;
  return Measure(pattern).withinBounds(&reason) ? "" : reason;
}

// Each construct at its worst operand: just past its bound refused, and at the bound (or in a
// shape the library prices lower) compiled. A construct whose price the scan drops lets the refused
// pattern through.
TEST(PatternCostTest, EveryConstructCountsTowardsItsBound) {
  const std::string kRange = "[\\x{0}-\\x{10FFFF}]";
  struct Case {
    std::string pattern;
    std::string refusal;
  };
  const Case cases[] = {
      // Named characters: each a lookup of its name, in a class or not.
      {Repeated("\\N{CANCEL TAG}", 128), ""},
      {Repeated("\\N{CANCEL TAG}", 129), "too many property classes"},
      {"[" + Repeated("\\N{CANCEL TAG}", 129) + "]", "too many property classes"},
      {"\\N{" + std::string(129, 'A') + "}", "property or character name too long"},
      // Properties and named classes, in every spelling.
      {Repeated("\\p{L}", 129), "too many property classes"},
      {Repeated("\\PL", 129), "too many property classes"},
      {Repeated("[[:age=3.2:]]", 129), "too many property classes"},
      {Repeated("[:age=3.2:]", 129), "too many property classes"},
      {"[" + Repeated("[:^alpha:]", 129) + "]", "too many property classes"},
      {Repeated("\\d\\h", 65), "too many property classes"},
      {"[" + Repeated("\\H", 129) + "]", "too many property classes"},
      {"\\p{" + std::string(129, 'L') + "}", "property or character name too long"},
      // Properties of strings, spelt loosely as the library matches them.
      {"\\p{RGI_Emoji}\\p{Basic_Emoji}", ""},
      {"\\p{RGI_Emoji}\\p{rgi emoji}[:RGI-Emoji-ZWJ-Sequence:]", "too many properties of strings"},
      {"[\\p{RGI_Emoji=Yes}\\P{rgiemoji}[:^Emoji_Keycap_Sequence:]]",
       "too many properties of strings"},
      // Classes, nested ones included.
      {Repeated("[a]", 2048), ""},
      {Repeated("[a]", 2049), "too many classes"},
      {"[" + Repeated("[a]", 2048) + "]", "too many classes"},
      // Classes closed over case: plain ranges by their points, the rest as twice the whole range.
      {"(?i)" + Repeated(kRange, 6), ""},
      {"(?i)" + Repeated(kRange, 7), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a-z]", 100), ""},
      {"(?i)" + Repeated("[[a]]", 4), ""},
      {"(?i)" + Repeated("[[a][^b]]", 4), "case-insensitive classes too large"},
      {"(?i)[[[[[[[[[[[" + kRange + "]]]]]]]]]]]", "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a\\p{L}]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a[:alpha:]]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a-z&&b]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a-z--b]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a\\w]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[a-\\N{CANCEL TAG}]", 4), "case-insensitive classes too large"},
      {"(?i)" + Repeated("\\p{L}", 13), "case-insensitive classes too large"},
      {"(?-i)" + Repeated(kRange, 7), "case-insensitive classes too large"},
      // Nested classes are closed over case each, as the characters they hold (or, holding a set
      // the
      // scan does not size, as twice the range).
      {"(?i)[[[[" + kRange + "]]]]", ""},
      {"(?i)[[[[[" + kRange + "]]]]]", "case-insensitive classes too large"},
      {"(?i)" + Repeated("[[" + kRange + "\\w]]", 2), "case-insensitive classes too large"},
      {"(?i)[a[b[c[d[e]]]]]", ""},
      // Building sets: ranges merged into the whole set as it stands, in any order; characters
      // moved in below those above them; nested classes and operands of set operations merged
      // with the whole set; and alternatives merged into the set of the characters that may
      // start a match.
      {"[" + Members(0x10000, 4000, true, false) + "]", ""},
      {"[" + Members(0x10000, 4500, true, false) + "]", "classes too large to build"},
      {"[" + Members(0x10000, 4500, true, true) + "]", "classes too large to build"},
      {"[" + Members(0x10000, 100000, false, false) + "]", ""},
      {"[" + Members(0x100, 13000, false, true) + "]", ""},
      {"[" + Members(0x100, 14000, false, true) + "]", "classes too large to build"},
      // Characters that rise again from below the highest before them move in below it, each
      // of them, as do those that follow a merged set, whose highest the scan does not know.
      {"[" + Members(0x20000, 7500, false, false) + Members(0x100, 7500, false, false) + "]", ""},
      {"[" + Members(0x20000, 8000, false, false) + Members(0x100, 8000, false, false) + "]",
       "classes too large to build"},
      {"[" + Members(0x100, 7500, false, false) + "[\\x{10FFFF}]" +
           Members(0x20000, 7500, false, false) + "]",
       ""},
      {"[" + Members(0x100, 8000, false, false) + "[\\x{10FFFF}]" +
           Members(0x20000, 8000, false, false) + "]",
       "classes too large to build"},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("[a]", 800) + "]", ""},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("[a]", 1000) + "]",
       "classes too large to build"},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("--[a]", 1000) + "]",
       "classes too large to build"},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("&&[\\x{0}-\\x{10FFFF}]", 1000) + "]",
       "classes too large to build"},
      {Members(0x100, 13000, false, true, "|") + "a", ""},
      {Members(0x100, 14000, false, true, "|") + "a", "classes too large to build"},
      // Only what may start a match is merged into that set: after a character, or a repetition
      // that takes its part at least once, nothing is.
      {"x(?:" + Members(0x100, 14000, false, true, "|") + "a)", ""},
      {"x+(?:" + Members(0x100, 14000, false, true, "|") + "a)", ""},
      {"x{1}(?:" + Members(0x100, 14000, false, true, "|") + "a)", ""},
      {"x{0}(?:" + Members(0x100, 14000, false, true, "|") + "a)", "classes too large to build"},
      {"x*(?:" + Members(0x100, 14000, false, true, "|") + "a)", "classes too large to build"},
      {"(?:x|)(?:" + Members(0x100, 14000, false, true, "|") + "a)", "classes too large to build"},
      {"(?=x)(?:" + Members(0x100, 14000, false, true, "|") + "a)", "classes too large to build"},
      {"\\b(?:" + Members(0x100, 14000, false, true, "|") + "a)", "classes too large to build"},
      // Free spacing: the blanks of a class are skipped, so its range is the whole range.
      {"(?ix)" + Repeated("[\\x{0} - \\x{10FFFF}]", 7), "case-insensitive classes too large"},
      {"(?x)(?i)" + Repeated("[\\x{0} - \\x{10FFFF}]", 7), "case-insensitive classes too large"},
      // `\Q...\E` in a class: each unit a literal of it.
      {"(?i)" + Repeated("[\\Q" + std::string(1, 'a') + "\\E-\\x{10FFFF}]", 7),
       "case-insensitive classes too large"},
      // A `]` first in a class, however it comes first, is one of its characters, and `\E` outside
      // a quote is the letter: each class below is the whole range (from `]` or `E`).
      {"(?i)" + Repeated("[\\Q\\E]\\x{0}-\\x{10FFFF}]", 5), ""},
      {"(?i)" + Repeated("[\\Q\\E]\\x{0}-\\x{10FFFF}]", 7), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[^\\Q\\E]\\x{0}-\\x{10FFFF}]", 7), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[\\Q\\E\\Q\\E]\\x{0}-\\x{10FFFF}]", 7),
       "case-insensitive classes too large"},
      {"(?i)" + Repeated("[]\\x{0}-\\x{10FFFF}]", 7), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[\\E-\\x{10FFFF}]", 7), "case-insensitive classes too large"},
      // Brackets that open with a colon are a named class only up to the first colon after the
      // name's first character, and only when a `]` follows it; otherwise a class with a range.
      {"(?i)" + Repeated("[:\x01-\xF4\x8F\xBF\xBF:x:]", 7), "case-insensitive classes too large"},
      {"(?i)" + Repeated("[\\Q\\E^\\Q\\E]\\x{0}-\\x{10FFFF}]", 7),
       "case-insensitive classes too large"},
      // Runs of literal text, however they are written.
      {"(?i)" + std::string(256, 'a'), ""},
      {"(?i)" + std::string(257, 'a'), "literal text too long"},
      {"(?i)\\Q" + std::string(257, 'a') + "\\E", "literal text too long"},
      {"(?i)\\Q" + std::string(257, 'a'), "literal text too long"},
      {"(?i)" + Repeated("\\x{41}", 257), "literal text too long"},
      {"(?i)" + Repeated("\\N{LATIN SMALL LETTER A}", 100) + std::string(57, 'a'),
       "literal text too long"},
      {"(?ix)" + Repeated("a ", 257), "literal text too long"},
      {"\\Q" + std::string(APMPMaximumLiteralUnits + 1, 'a') + "\\E", "literal text too long"},
      {std::string(APMPMaximumLiteralUnits, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 80));
    EXPECT_EQ(Refusal(c.pattern), c.refusal);
  }
}

// A construct the scan does not know is refused, whatever the library would make of it; the
// constructs of the list, in ordinary patterns, are not.
TEST(PatternCostTest, WhatTheScanDoesNotKnowIsRefused) {
  struct Case {
    std::string pattern;
    bool refused;
  };
  const Case cases[] = {
      {"\\j", true},
      {"\\o{12}", true},
      {"\\g1", true},
      {"\\K", true},
      {"[\\b]", true},
      {"[\\X]", true},
      {"(?u)a", true},
      {"(?P<n>a)", true},
      {"(?|a)", true},
      {"(?'n'a)", true},
      {"(?<>a)", true},
      {"a{,3}", true},
      {"{a}", true},
      {"\\p{L", true},
      {"\\N{CANCEL TAG", true},
      {"[:a]b:]", true},
      {"[:L}\\p{Lu:]", true},
      {"[:L}[a]\\p{L:]", true},
      {"[:L}a{:]", true},
      {"\\k", true},
      {"^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$", false},
      {"(?<year>\\d{4})-(?<month>\\d\\d)\\k<year>\\1", false},
      {"(?i)colou?r|\\bgr[ae]y\\b", false},
      {"(?x) a b # a comment [\\j\n c", false},
      {"(?#a comment [ \\j)x", false},
      {"[[:alpha:]]+[:digit:]*[]a][^]a][:]", false},
      {"\\x{1F600}\\u00e9\\U0001F600\\x41\\0101\\cA\\t\\e\\$\\.\\\u00e9", false},
      {"\\Qa.b\\E\\Q[\\j", false},
      {"(?<=ab)c(?<!d)(?=e)(?!f)(?>g)(?:h)(?ims-x:i)(?w)(?d)", false},
      {"a*b+c?d{2}e{2,}f{2,3}g*?h+?i??j{2}?k*+l++m?+n{2,3}+", false},
      {"[a-z&&[aeiou]][[a-z]--[aeiou]][a-z-[b]]\\p{Lu}\\P{L}\\pL[\\p{Greek}\\s\\S\\w\\W\\d]",
       false},
      {"\\X\\R\\v\\V\\h\\H\\A\\Z\\z\\G\\B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const char* reason = nullptr;
    EXPECT_EQ(!Measure(c.pattern).withinBounds(&reason), c.refused) << (reason ? reason : "");
  }
}

// A match whose one operation may read the rest of the subject at every start (a repetition whose
// backtracking is dropped), or whose every state compares a capture (back-references), may read
// only a short subject; a look-around or a repetition that reads a bounded stretch does not limit
// it.
TEST(PatternCostTest, ScansThatDropTheirBacktrackingBoundTheSubject) {
  constexpr size_t kAny = SIZE_MAX;
  struct Case {
    std::string pattern;
    size_t mostUnits;
  };
  const Case cases[] = {
      {"x(?=.*)y", APMPMaximumDroppedScanSubjectUnits},
      {"a(?:(?=.*)){100}q", APMPMaximumDroppedScanSubjectUnits},
      {"x(?!.+)y", APMPMaximumDroppedScanSubjectUnits},
      {"(?>\\p{L}*)q", APMPMaximumDroppedScanSubjectUnits},
      {"(?>(?:ab|c)+)q", APMPMaximumDroppedScanSubjectUnits},
      {"(?=a{2,})", APMPMaximumDroppedScanSubjectUnits},
      {"[^y]*+y", APMPMaximumDroppedScanSubjectUnits},
      {"a{2,}+", APMPMaximumDroppedScanSubjectUnits},
      {"(?<=a)(?=(x+)\\1)", APMPMaximumDroppedScanSubjectUnits},
      {"(x+)\\1y", APMPMaximumBackReferenceSubjectUnits},
      {"(?i)(x+)\\1y", APMPMaximumCaseInsensitiveBackReferenceSubjectUnits},
      {"(?<n>x+)\\k<n>", APMPMaximumBackReferenceSubjectUnits},
      {"x.*y[^y]+z", kAny},
      {"(?=ab)(?!c{0,9})(?<=d)(?>e?)", kAny},
      {"(?:a(?=b))*", kAny},
      {"(?=(a))b{2,3}+", kAny},
      {"\\(?=.*\\)", kAny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Measure(c.pattern).maximumSubjectUnits(), c.mostUnits);
  }
}

// The estimates against what the library took on the machine the prices were measured on (the
// fastest of three, ICU 72, one core; the plain loop ran at about 5.6 ns an instruction there):
// an estimate never below the measurement, so a construct whose price the scan drops, or under
// prices, fails here. Figures written from the measurement, not from the prices.
TEST(PatternCostTest, EstimatesCoverWhatTheLibraryTook) {
  constexpr double kNanosPerInstruction = 5.6;
  struct Case {
    std::string pattern;
    double compileMicros;  // The compile measured.
    size_t subjectUnits;
    double stepMicros;  // The longest step measured over that subject.
  };
  const Case cases[] = {
      {Repeated("\\N{CANCEL TAG}", 128), 128 * 110, 0, 0},
      {"[" + Repeated("\\N{CANCEL TAG}", 128) + "]", 128 * 110, 0, 0},
      {Repeated("[[:age=3.2:]]", 128), 128 * 125, 0, 0},
      {Repeated("\\p{Age=15.0}", 128), 128 * 150, 0, 0},
      {Repeated("\\p{Lu}", 128), 128 * 64, 0, 0},
      {"\\p{RGI_Emoji}\\p{RGI_Emoji}", 2 * 11900, 0, 0},
      {"[\\p{L}&&\\p{Lu}]", 98, 0, 0},
      {"(?i)" + Repeated("[\\x{0}-\\x{10FFFF}]", 6), 6 * 3450, 0, 0},
      {"(?i)" + Repeated("[\\p{Any}--\\p{Lu}]", 3), 3 * 6610, 0, 0},
      {"(?i)" + Repeated("[[:age=3.2:]]", 3), 3 * 2550, 0, 0},
      {std::string(16384, 'a'), 432, 0, 0},
      // Quoted, the literal is compiled as the scan writes it, as the quote it is (438 µs).
      {"\\Q" + std::string(16384, 'a') + "\\E", 438, 0, 0},
      // Sets built (measured on a later machine, where the rows above took 0.8 to 1.15 times
      // their figures): ranges highest first, nested classes and operations merged into a class
      // of 10,000 characters, alternatives of characters highest first and in one group, and
      // nested classes closed over case.
      {"[" + Members(0x10000, 3000, true, true) + "]", 5735, 0, 0},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("[a]", 200) + "]", 3905, 0, 0},
      {"[" + Members(0x10000, 10000, false, false) + Repeated("--[a]", 200) + "]", 3501, 0, 0},
      {Members(0x10000, 10000, false, true, "|") + "a", 8158, 0, 0},
      {"y(?:" + Repeated("a|", 20000) + "b)", 7707, 0, 0},
      {"(?i)[[[\\x{0}-\\x{10FFFF}]]]", 0, 0, 0},
      {Repeated("(a)", 200), 200 * 0.17, 0, 0},
      {Repeated("x*+", 200), 200 * 0.59, 0, 0},
      {Repeated("(?<=a{1,100})", 20), 20 * 0.95, 0, 0},
      // Steps: scans whose backtracking is dropped, at the longest subject they may read.
      {"(?:\\x{1D400}(?=\\p{L}*))*q", 0, 1024, 13920},
      {"x(?:(?=.*)){100}y", 0, 1024, 2800},
      {"(?:x(?=[^y]*))*+y", 0, 1024, 2090},
      // Back-references (2^13 units: about a quarter of the 27 to 30 ms at 2^14).
      {"(x+)\\1y", 0, 8192, 7000},
      {"(?i)(x+)\\1y", 0, 1024, 3000},
      // A case-insensitive literal of 256 units (a step of 4,096-unit runs took 100 ms).
      {"(?i)" + std::string(256, 'a'), 0, 4096, 6250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 80));
    std::u16string written;
    const APMPPatternCost cost = APMPMeasurePattern(fnd::ToUTF16(c.pattern), &written);
    ASSERT_TRUE(cost.withinBounds(nullptr));
    // The library compiles the written pattern, and the estimate is of that.
    const size_t units = written.size();
    EXPECT_GE(cost.compileInstructions(units) * kNanosPerInstruction, c.compileMicros * 1000);
    if (c.subjectUnits > 0) {
      EXPECT_LE(c.subjectUnits, cost.maximumSubjectUnits());
      EXPECT_GE(cost.stepInstructions(c.subjectUnits) * kNanosPerInstruction, c.stepMicros * 1000);
    }
  }
}

// The differential check of the written pattern against the library. For each pattern: the
// library compiles what the scan wrote back exactly when it compiles the pattern itself, with the
// same capturing groups (as many as the scan counted) and the same matches, groups included, over
// subjects made of what the patterns hold. A comment, blank or escape that the scan and the library
// end or read differently drops or keeps a group, a named character or a literal on one side only,
// and fails here.
class WrittenAgainstLibrary {
 public:
  explicit WrittenAgainstLibrary(std::vector<std::u16string> subjects)
      : subjects_(std::move(subjects)) {}

  // "" when the pattern passes, otherwise what differs.
  std::string check(const std::u16string& pattern) {
    ++checked_;
    std::u16string written;
    const APMPPatternCost cost = APMPMeasurePattern(pattern, &written);
    std::optional<fnd::Regex> original = fnd::Regex::Compile(fnd::FromUTF16(pattern));
    if (cost.refusal && written.empty()) {
      // Refused as it was read: an escape the library does not read either.
      ++refused_;
      return original ? std::string("refused as read: ") + cost.refusal : "";
    }
    std::optional<fnd::Regex> compiled = fnd::Regex::Compile(fnd::FromUTF16(written));
    if (original.has_value() != compiled.has_value()) {
      return original ? "the written pattern does not compile" : "only the written one compiles";
    }
    if (!compiled) return "";
    ++compiledBoth_;
    if (written != pattern) ++rewritten_;
    if (compiled->numberOfCaptureGroups() != original->numberOfCaptureGroups()) {
      return "groups differ";
    }
    // A construct off the scan's list is refused; the rest is read to its end.
    if (cost.refusal) {
      ++refused_;
    } else if (compiled->numberOfCaptureGroups() != cost.captures) {
      return "the scan counted other groups";
    }
    for (const std::u16string& subject : subjects_) {
      fnd::Error failure;
      std::optional<fnd::RegexMatch> a = original->firstMatch(subject, 0, &failure);
      std::optional<fnd::RegexMatch> b = compiled->firstMatch(subject, 0, &failure);
      if (a.has_value() != b.has_value() || (a && a->groups != b->groups)) {
        return "matches differ on \"" + fnd::FromUTF16(subject) + "\"";
      }
      if (a) ++matched_;
    }
    return "";
  }

  int checked_ = 0;
  int refused_ = 0;
  int compiledBoth_ = 0;
  int rewritten_ = 0;
  int matched_ = 0;

 private:
  std::vector<std::u16string> subjects_;
};

std::string Printable(const std::u16string& pattern) {
  std::string out;
  for (char16_t unit : pattern) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char hex[12];
      snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(unit));
      out += hex;
    }
  }
  return out;
}

// Patterns made of comments, flags switched on and off in groups, every line end and blank the
// library might take, escapes and class syntax, with a group, a named character or a literal after
// each: the written pattern is what the library reads.
TEST(PatternCostTest, TheLibraryCompilesWhatTheScanReadOfGeneratedPatterns) {
  // Line ends and blanks: those the library ends a comment at or skips, and those it does not.
  const std::vector<std::u16string> kEnds = {
      u"\n",     u"\r",     u"\r\n",   u"\v",     u"\f",     u"\u0085", u"\u2028", u"\u2029",
      u"\u001C", u"\u001E", u"\u00A0", u"\u3000", u" ",      u"\t",     u"\u200E", u"\u200F",
      u"\u1680", u"\u180E", u"\u2000", u"\u202F", u"\u205F", u"\uFEFF"};
  const std::vector<std::u16string> kParts = {
      // Flags on and off, for the rest of a group or for a group of their own.
      u"(?x)", u"(?-x)", u"(?ix)", u"(?x-i)", u"(?i-x)", u"(?x:", u"(?-x:", u"(?i)", u"(?xx)",
      u"(?x-x)", u"( ?x)", u"(? x )", u"(?x", u"(", u")", u"(?:", u"(?=", u"(?<n>", u"(?< n >",
      // Comments.
      u"#", u"# (q) ", u"#\\", u"(?#)", u"(?# (q) )", u"( ?#(q))", u"(?#\\))", u"(?#\\Q)\\E(q))",
      u"(?#\\x29(q))", u"(?# # ) ", u"(?#[)",
      // Escapes.
      u"\\ ", u"\\#", u"\\x23", u"\\x{20}", u"\\x{ 20}", u"\\x 20", u"\\u0020", u"\\0040", u"\\043",
      u"\\0", u"\\Q # (q)\\E", u"\\Q", u"\\E", u"\\c ", u"\\N{SPACE}", u"\\N{ SPACE }",
      u"\\N{LATIN SMALL LETTER Q}", u"\\p{ Zs }", u"\\p{Zs}", u"\\p{Zs\\}", u"\\p{Zs\\x7D",
      u"\\N{SPACE\\x{7D}", u"\\p{Zs\\Q}\\E", u"\\k<n>", u"\\1", u"\\d", u"\\(", u"\\)", u"\\",
      // Classes.
      u"[", u"]", u"[^", u"[ ^ ]", u"[]", u"[:alpha:]", u"[[:space:]]", u"[# ]", u"[(q]", u"-",
      u"&&", u"[a-c]", u"[\\]", u"[ ] ",
      // What may be read or skipped: groups, named characters, literals, repetitions.
      u"(q)", u"q", u"(?<m>q)", u"*", u"{2}", u"{1 0}", u"?", u"+", u"|", u"a", u" ", u"b",
      // Surrogates escaped alone, which blanks, comments and quotes may put side by side.
      u"\\uD83D", u"\\x{DE00}", u"\\uDE00", u"\\Q\U0001F600\\E"};
  std::mt19937 random(65);
  WrittenAgainstLibrary check({u"q", u"Q b", u"a q#q", u"qq x ab", u" #-]\u2028q\u0085q",
                               u"\t\n\r\v\f q(Q)", u"a\\b", u"q\U0001F600q",
                               std::u16string(u"\xD83Dq\xDE00\xDE00\xD83D", 5)});
  auto pick = [&](const std::vector<std::u16string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  for (int n = 0; n < 30000; ++n) {
    std::u16string pattern;
    const int parts = std::uniform_int_distribution<int>(1, 8)(random);
    for (int k = 0; k < parts; ++k) {
      pattern += std::uniform_int_distribution<int>(0, 3)(random) == 0 ? pick(kEnds) : pick(kParts);
    }
    const std::string differs = check.check(pattern);
    ASSERT_EQ(differs, "") << Printable(pattern);
  }
  // Not vacuous: most patterns compile on both sides, many of them rewritten, and they match.
  EXPECT_GT(check.compiledBoth_, 5000);
  EXPECT_GT(check.rewritten_, 2000);
  EXPECT_GT(check.matched_, 5000);
}

// Quoted text and characters escaped by their code are written in the one spelling the scan reads
// (`\x{HEX}`, which the library reads as the same quoted character), the quotes that hold them are
// left out, and a class's first `]` is written `\]`, so that nothing in the written pattern reads
// one way to the scan and another to the library. The expected texts are written out by hand.
TEST(PatternCostTest, QuotesAndEscapedCharactersAreWrittenInTheScansSpelling) {
  struct Case {
    std::u16string pattern;
    std::u16string written;  // Empty: refused as read.
    const char* refusal;     // nullptr: within the scan's list.
  };
  const Case cases[] = {
      {u"[\\Q\\E]a]", u"[\\]a]", nullptr},
      {u"[^\\Q\\E]a]", u"[^\\]a]", nullptr},
      {u"[\\Q]\\E]", u"[\\x{5D}]", nullptr},
      {u"[]a][^]a]", u"[\\]a][^\\]a]", nullptr},
      {u"[\\Q\\E^a]", u"[^a]", nullptr},
      {u"[\\Q^\\E]", u"[\\x{5E}]", nullptr},
      {u"[\\Q\\E:alpha:]", u"[:alpha:]", nullptr},
      // A named class whose first character is quoted: the library reads the character as it
      // stands; the scan does not read the escape in a name.
      {u"[:\\Q^\\Ealpha:]", u"[:\\x{5E}alpha:]", "unclear class"},
      {u"[:\\Q\\\\Ealpha:]", u"[:\\x{5C}alpha:]", "unclear class"},
      {u"[[\\Q\\E]]]", u"[[\\]]]", nullptr},
      {u"[\\Q\\\\E]", u"[\\x{5C}]", nullptr},
      {u"a\\Q.*\\E+", u"a\\Q.*\\E+", nullptr},
      {u"\\Qab", u"\\Qab\\E", nullptr},
      {u"\\Q\\E\\Q\\Ea", u"a", nullptr},
      {u"\\E[\\Q\\E\\E-G]", u"\\E[\\E-G]", nullptr},
      {u"\\x41\\u0042\\0103\\cD\\t\\x{1F600}", u"\\QABC\u0004\u0009\U0001F600\\E", nullptr},
      {u"\\Q\U0001F600\\E", u"\\Q\U0001F600\\E", nullptr},
      {u"\\p{\\Q\\EL}\\p{L\\Q}x\\E", u"\\p{L}\\p{L}\\Qx\\E", nullptr},
      {u"(?x) [ ] a ] \\Q ] \\E", u"(?-)[\\]a]\\Q ] \\E", nullptr},
      // A backslash is never quoted: it could end the quote.
      {u"\\Qa\\b\\E", u"\\Qa\\E\\x{5C}\\Qb\\E", nullptr},
      {u"\\Q\\\\E", u"\\x{5C}", nullptr},
      // A class the library never ends does not compile: the scan refuses it.
      {u"[a\\Q]", u"[a\\x{5D}", "unclosed class"},
      {u"[\\Q\\E]", u"[\\]", "unclosed class"},
      // Nor a group it never ends, or a `)` that ends none: the scan refuses them too, wherever
      // quotes, escapes and comments put the parentheses.
      {u"(a", u"(a", "unclosed group"},
      {u"a)", u"a)", "unmatched group end"},
      {u"(\\Q)\\E", u"(\\Q)\\E", "unclosed group"},
      {u"\\(\\x29)", u"\\(\\Q)\\E)", "unmatched group end"},
      {u"(?#\\))", u"(?#))", "unmatched group end"},
      {u"(?#\\Q)\\E)", u"(?#)", nullptr},
      {u"(?x)(# )\n)", u"(?-)()", nullptr},
      {u"(?x)(?=#\n)", u"(?-)(?=)", nullptr},
      // Escapes of a surrogate pair are one character; a surrogate alone is written by its code,
      // apart from a trail surrogate written next to it (which the library would join to it), by
      // an empty quote or, in a class, by the lead in a class of its own. One that the pattern
      // holds as it stands reaches the library as U+FFFD.
      {u"\\uD83D\\uDE00\\x{D83D}\\x{DE00}", u"\\Q\U0001F600\U0001F600\\E", nullptr},
      {u"\\uD800", u"\\x{D800}", nullptr},
      {u"\\x{D83D}a\\uDE00", u"\\x{D83D}a\\x{DE00}", nullptr},
      {u"(?x)\\uD83D \\uDE00", u"(?-)\\x{D83D}\\Q\\E\\x{DE00}", nullptr},
      {u"\\uD83D\\E\\uDE00", u"\\x{D83D}\\E\\x{DE00}", nullptr},
      {u"\\uD83D(?#)\\uDE00", u"\\x{D83D}(?#)\\x{DE00}", nullptr},
      {u"(?x)[\\uD83D \\uDE00]", u"(?-)[\\x{D83D}[\\x{D83D}]\\x{DE00}]", nullptr},
      {u"(?x)[\\uD800-\\uD83D \\uDE00]", u"(?-)[\\x{D800}-\\x{D83D}[\\x{D83D}]\\x{DE00}]", nullptr},
      {u"[\\uD800-\\uDFFF]", u"[\\x{D800}-\\x{DFFF}]", nullptr},
      {u"\\Q\xD800\\E", u"\\Q\uFFFD\\E", nullptr},
      // The highest lead surrogate is one too.
      {u"(?x)\\uDBFF \\uDFFF", u"(?-)\\x{DBFF}\\Q\\E\\x{DFFF}", nullptr},
      {u"(?x)[\\uDBFF \\uDC00]", u"(?-)[\\x{DBFF}[\\x{DBFF}]\\x{DC00}]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.pattern));
    std::u16string written;
    const APMPPatternCost cost = APMPMeasurePattern(c.pattern, &written);
    EXPECT_EQ(Printable(written), Printable(c.written));
    EXPECT_STREQ(cost.refusal, c.refusal);
    if (!c.refusal) {
      // Written again, the written pattern stays as it is.
      std::u16string again;
      APMPMeasurePattern(written, &again);
      EXPECT_EQ(Printable(again), Printable(written));
    }
  }
}

// Surrogates escaped by their code, alone, in pairs, in classes and ranges, and apart where free
// spacing or a class puts them side by side: the written pattern finds in every subject what the
// library finds with the pattern itself (compiled as given), and the results are those written
// out: a surrogate alone matches a surrogate alone, and two escapes of a pair match the pair.
TEST(PatternCostTest, EscapedSurrogatesMatchAsTheLibraryReadsThem) {
  const std::u16string lead(1, u'\xD83D');
  const std::u16string trail(1, u'\xDE00');
  // "x", the pair, the lead alone, the trail alone, the two the other way round, "a" lead "x".
  const std::vector<std::u16string> subjects = {u"x",  u"\U0001F600", lead,
                                                trail, trail + lead,  u"a" + lead + u"x"};
  struct Case {
    std::u16string pattern;
    std::vector<int> found;  // Where the first match starts in each subject, -1 for none.
  };
  const Case cases[] = {
      {u"\\uD83D", {-1, -1, 0, -1, 1, 1}},
      {u"\\x{D83D}", {-1, -1, 0, -1, 1, 1}},
      {u"\\uD83D\\uDE00|\\uD83D", {-1, 0, 0, -1, 1, 1}},
      {u"[\\uD800-\\uDFFF]", {-1, -1, 0, 0, 0, 1}},
      {u"[\\x{D800}-\\x{DFFF}]", {-1, -1, 0, 0, 0, 1}},
      {u"\\uD83D[\\uDE00-\\uDE4F]", {-1, -1, -1, -1, -1, -1}},
      {u"\\x{D83D}\\x{DE00}", {-1, 0, -1, -1, -1, -1}},
      {u"[\\uD83D\\uDE00]", {-1, 0, -1, -1, -1, -1}},
      {u"\\uD83D+x", {-1, -1, -1, -1, -1, 1}},
      // Apart in the pattern, side by side once free spacing is dropped.
      // Two literals alone side by side are compared unit by unit: they match the pair.
      {u"(?x)\\uD83D \\uDE00", {-1, 0, -1, -1, -1, -1}},
      {u"(?x)[\\uD83D \\uDE00]", {-1, -1, 0, 0, 0, 1}},
      {u"(?x)[\\uD800-\\uD83D \\uDE00]", {-1, -1, 0, 0, 0, 1}},
      {u"(?x)\\uD83D #\n\\uDE00|x", {0, 0, -1, -1, -1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.pattern));
    std::u16string written;
    const APMPPatternCost cost = APMPMeasurePattern(c.pattern, &written);
    ASSERT_TRUE(cost.withinBounds(nullptr)) << (cost.refusal ? cost.refusal : "");
    std::optional<fnd::Regex> given = fnd::Regex::Compile(fnd::FromUTF16(c.pattern));
    std::optional<fnd::Regex> compiled = fnd::Regex::Compile(fnd::FromUTF16(written));
    ASSERT_TRUE(given.has_value());
    ASSERT_TRUE(compiled.has_value()) << Printable(written);
    for (size_t k = 0; k < subjects.size(); ++k) {
      SCOPED_TRACE(Printable(subjects[k]));
      auto at = [&](const fnd::Regex& regex) {
        fnd::Error failure;
        const std::optional<fnd::RegexMatch> m = regex.firstMatch(subjects[k], 0, &failure);
        return m ? static_cast<int>(m->range().location) : -1;
      };
      EXPECT_EQ(at(*compiled), at(*given)) << Printable(written);
      EXPECT_EQ(at(*compiled), c.found[k]) << Printable(written);
    }
  }
}

// The library's reading of a pattern cut short: compiled, a class left open (the library's own
// error for it), or another error.
enum class LibraryReads { kCompiled, kClassOpen, kOtherError };
LibraryReads ReadByLibrary(const std::u16string& pattern) {
  fnd::Error failure;
  if (fnd::Regex::Compile(fnd::FromUTF16(pattern), 0, &failure)) return LibraryReads::kCompiled;
  const std::string reason = failure.userInfo().get(fnd::kUnderlyingErrorKey).asString();
  return reason.find("U_REGEX_MISSING_CLOSE_BRACKET") != std::string::npos
             ? LibraryReads::kClassOpen
             : LibraryReads::kOtherError;
}

// The judgement of one cut of a generated pattern: the bucket its end falls in (what is open or
// unmatched there, as both the scan and the library read it), -1 when it cannot be decided there,
// or a failure to report.
struct CutJudgement {
  int bucket = -1;
  std::string failure;
};

// What a cut-by-cut check saw: the cuts read, those decided, and for each part the cuts decided
// right after it, by bucket.
struct CutTally {
  int cuts = 0;
  int decided = 0;
  std::vector<std::vector<int>> after;  // [part][bucket]
};

// Joins 6,000 patterns of 1 to 7 parts drawn from `parts` with `seed`, holds each whole pattern to
// `check`, and cuts each after every unit: a cut the scan refuses as read is skipped, every other
// one is judged by `judge` (given prefix, written prefix, cost) and tallied. Stops at the first
// failure.
void CutGeneratedPatterns(
    const std::vector<std::u16string>& parts, uint32_t seed, size_t buckets,
    WrittenAgainstLibrary& check,
    const std::function<CutJudgement(const std::u16string&, const std::u16string&,
                                     const APMPPatternCost&)>& judge,
    CutTally* tally) {
  std::mt19937 random(seed);
  tally->after.assign(parts.size(), std::vector<int>(buckets));
  for (int n = 0; n < 6000; ++n) {
    std::u16string pattern;
    std::vector<std::pair<size_t, size_t>> ends;  // Where each part ends, and which it is.
    const int count = std::uniform_int_distribution<int>(1, 7)(random);
    for (int k = 0; k < count; ++k) {
      const size_t part = std::uniform_int_distribution<size_t>(0, parts.size() - 1)(random);
      pattern += parts[part];
      ends.emplace_back(pattern.size(), part);
    }
    const std::string differs = check.check(pattern);
    ASSERT_EQ(differs, "") << Printable(pattern);
    for (size_t cut = 1; cut <= pattern.size(); ++cut) {
      const std::u16string given = pattern.substr(0, cut);
      std::u16string written;
      const APMPPatternCost cost = APMPMeasurePattern(given, &written);
      if (written.empty() && cost.refusal) continue;  // Refused as read.
      ++tally->cuts;
      const CutJudgement judged = judge(given, written, cost);
      ASSERT_EQ(judged.failure, "");
      if (judged.bucket < 0) continue;
      ++tally->decided;
      for (const auto& [end, part] : ends) {
        if (end == cut) ++tally->after[part][judged.bucket];
      }
    }
  }
}

// Coverage of a cut-by-cut check: every part was decided at some cut right after it. Answers the
// cuts decided after a part, by bucket.
std::vector<int> CoverageOf(const std::vector<std::u16string>& parts, const CutTally& tally,
                            int* covered) {
  std::vector<int> byBucket(tally.after.empty() ? 0 : tally.after[0].size());
  *covered = 0;
  for (size_t part = 0; part < parts.size(); ++part) {
    int seen = 0;
    for (size_t b = 0; b < byBucket.size(); ++b) {
      byBucket[b] += tally.after[part][b];
      seen += tally.after[part][b];
    }
    if (seen > 0) {
      ++*covered;
    } else {
      ADD_FAILURE() << "never decided after " << Printable(parts[part]);
    }
  }
  return byBucket;
}

// The differential check of class ends. Patterns made of class starts, quotes (empty ones
// anywhere), escaped brackets, named classes, nested classes and their operations are cut after
// every unit; at each cut the scan reads the written prefix to its end and says whether a class is
// still open there ("unclosed class"), and the library, compiling the same written prefix, says
// whether it is (its missing-bracket error). Wherever the scan and the library disagree about where
// a class ends, some cut sees a class open to one and closed to the other. The library's reading
// of the written prefix is also held to its reading of the prefix as given. Every construct
// generated must be decided at some cut right after it, and many cuts each way, so that the check
// cannot pass by deciding nothing.
TEST(PatternCostTest, TheScanEndsEveryClassWhereTheLibraryDoes) {
  const std::vector<std::u16string> kParts = {
      // Class starts, and what may come first in a class.
      u"[", u"[^", u"]", u"^", u":", u"[[", u"]]", u"[]", u"[^]", u"[\\Q\\E]", u"[^\\Q\\E]",
      u"[\\Q]\\E]", u"[\\Q\\E^", u"[\\Q\\E\\Q\\E]", u"[\\Q^\\E", u"[\\E", u"[\\]",
      // Quotes: empty, holding brackets, backslashes or a colon, unended.
      u"\\Q\\E", u"\\Q", u"\\E", u"\\Q]\\E", u"\\Q[\\E", u"\\Q^\\E", u"\\Q:\\E", u"\\Q-\\E",
      u"\\Q\\\\E", u"\\Q\\E]", u"\\Q]", u"\\Q\U0001F600\\E",
      // Escaped brackets and characters, in every spelling the library reads.
      u"\\]", u"\\[", u"\\\\", u"\\x{5D}", u"\\x5D", u"\\u005D", u"\\0135", u"\\x5B", u"\\-",
      // Named classes, whole, negated, cut or holding brackets, braces and quotes.
      u"[:alpha:]", u"[:^alpha:]", u"[:", u":]", u"[:\\Q\\Ealpha:]", u"[::]", u"[:a:b:]", u"[:]:]",
      u"[:\\Q]\\E:]", u"[:L}\\p{Lu:]", u"[:L}[a]\\p{L:]", u"[:L}a{:]", u"[:\\Q^\\Ealpha:]",
      u"[:\\Q\\\\Ealpha:]",
      // Operations, ranges, properties and named characters.
      u"-", u"&&", u"--", u"a", u"a-z", u"\\p{L}", u"\\p{\\Q\\EL}", u"\\N{SPACE}", u"\\d",
      // Outside classes, and what free spacing skips.
      u"(", u")", u"(?x)", u"(?-x)", u"(?i)", u" ", u"#", u"\n", u"(?#[)", u"\\Q\\E(q)"};
  WrittenAgainstLibrary check({u"]", u"[", u"^", u":", u"E", u"Q", u"\\", u"-", u"a", u"a]", u"]a",
                               u"\U0001F600", u" ", u"q", u"x:"});
  enum { kOpen, kClosed };  // At the cut: a class open to both, or none.
  CutTally tally;
  CutGeneratedPatterns(
      kParts, 72, 2, check,
      [](const std::u16string& given, const std::u16string& written,
         const APMPPatternCost& cost) -> CutJudgement {
        const LibraryReads library = ReadByLibrary(written);
        const LibraryReads original = ReadByLibrary(given);
        if ((library == LibraryReads::kClassOpen) != (original == LibraryReads::kClassOpen)) {
          return {-1,
                  "the written prefix and the given one end a class apart: " + Printable(given)};
        }
        if ((library == LibraryReads::kCompiled) != (original == LibraryReads::kCompiled)) {
          return {-1, "the written prefix and the given one compile apart: " + Printable(given)};
        }
        const bool scanOpen = cost.refusal && std::string(cost.refusal) == "unclosed class";
        if (cost.refusal && !scanOpen) return {};  // The scan stopped before the end.
        if (library == LibraryReads::kOtherError) return {};
        if (scanOpen != (library == LibraryReads::kClassOpen)) {
          return {-1, std::string(scanOpen ? "only the scan" : "only the library") +
                          " reads a class open at the end of " + Printable(written) + " (given " +
                          Printable(given) + ")"};
        }
        return {scanOpen ? kOpen : kClosed, ""};
      },
      &tally);
  if (HasFatalFailure()) return;
  // Coverage: every construct generated was decided at a cut right after it, and many cuts with a
  // class open on both sides and many with none.
  int covered = 0;
  const std::vector<int> after = CoverageOf(kParts, tally, &covered);
  std::cout << "class ends: " << tally.decided << " of " << tally.cuts
            << " cuts decided; after a construct, " << after[kOpen] << " open and "
            << after[kClosed] << " closed; " << covered << " of " << kParts.size()
            << " constructs covered; " << check.compiledBoth_
            << " whole patterns compiled both ways, " << check.matched_ << " matches compared\n";
  EXPECT_EQ(covered, static_cast<int>(kParts.size()));
  EXPECT_GT(after[kOpen], 1000);
  EXPECT_GT(after[kClosed], 1000);
  EXPECT_GT(tally.decided, tally.cuts / 2);
}

// Whether the library reads a group left open or a `)` with no group (its mismatched-parenthesis
// error), for the check of group ends.
bool LibraryMismatchesParens(const std::u16string& pattern) {
  fnd::Error failure;
  if (fnd::Regex::Compile(fnd::FromUTF16(pattern), 0, &failure)) return false;
  const std::string reason = failure.userInfo().get(fnd::kUnderlyingErrorKey).asString();
  return reason.find("U_REGEX_MISMATCHED_PAREN") != std::string::npos;
}

// The differential check of group ends, made as that of class ends. Patterns made of group opens
// of every kind, `)`, comment groups (holding parentheses, escaped or quoted ones), flag groups
// that switch free spacing on and off (with its `#` comments and blanks, between the parts of a
// group's start too), named groups, quotes spanning a parenthesis and parentheses escaped in every
// spelling are cut after every unit; at each cut the scan reads the written prefix to its end and
// says whether a group is left open there ("unclosed group") or a `)` ends none ("unmatched group
// end"), and the library, compiling the same written prefix, says whether its parentheses are
// mismatched. A group the scan ends elsewhere than the library leaves, at some cut, a group open
// (or a `)` unmatched) to one of them only; where the scan ends a look-around or an atomic group
// decides which repetitions bound a match's subject. The library's reading of the written prefix
// is held to its reading of the prefix as given. Every construct must be decided right after it,
// with groups open, all closed and a `)` unmatched each seen many times.
TEST(PatternCostTest, TheScanEndsEveryGroupWhereTheLibraryDoes) {
  const std::vector<std::u16string> kParts = {
      // Group opens of every kind, and ends.
      u"(", u")", u"(?:", u"(?=", u"(?!", u"(?<=", u"(?<!", u"(?>", u"(?<n>", u"(?<m>", u"(?i:",
      u"(?-i:", u"(?ims-x:", u"(?x:", u"(?-x:", u"))",
      // Flags for the rest of the group, free spacing among them.
      u"(?i)", u"(?x)", u"(?-x)", u"(?ix)", u"(?x-i)", u"(?-)", u"(?",
      // What free spacing skips: blanks and `#` comments to a line end, inside a group's start too.
      u" ", u"\n", u"#", u"# ) ", u"#(", u"( ?:", u"(? =", u"(?< =", u"(?< n >", u"( ?#)", u"( ?x)",
      // Comment groups, holding parentheses, escaped or quoted.
      u"(?#)", u"(?#(q)", u"(?#\\))", u"(?#\\()", u"(?#\\Q)\\E)", u"(?#\\x29)", u"(?##)", u"(?#[)",
      u"(?#",
      // Quotes spanning a parenthesis, and parentheses escaped in every spelling.
      u"\\Q)\\E", u"\\Q(\\E", u"\\Q)", u"\\Q", u"\\E", u"\\)", u"\\(", u"\\\\", u"\\x29",
      u"\\x{28}", u"\\u0029", u"\\051", u"\\c)", u"\\c(", u"\\N{RIGHT PARENTHESIS}",
      // Parentheses in classes and names.
      u"[)]", u"[(]", u"[", u"]", u"[\\Q)\\E]", u"\\p{L}", u"\\k<n>",
      // What groups hold: literals, repetitions, alternatives.
      u"a", u"q", u".*", u"+", u"|",
      // Quoted or escaped characters where a group's start reads its kind, and flags the scan
      // does not price.
      u"(\\Q?\\E", u"(?\\Q:\\E", u"(?\\Q#\\E)", u"(?<\\Q=\\E", u"(?<=\\Q)\\E)", u"\\Q\\E)",
      u"(? #)", u"(? # ) )", u"(#\n?:", u"\\c", u"\\c\\", u"\\x2", u"\\x{2", u"\\ ", u"\\#",
      u"(?w)", u"(?d)", u"(?u)"};
  WrittenAgainstLibrary check(
      {u"q", u"a", u"(", u")", u"()", u"aq)", u"(q", u"#", u" ", u"\\", u"\n", u"i", u"I"});
  // At the cut: a group open to both, every group closed, or a `)` that ends none.
  enum { kOpen, kClosed, kUnmatched };
  CutTally tally;
  CutGeneratedPatterns(
      kParts, 29, 3, check,
      [](const std::u16string& given, const std::u16string& written,
         const APMPPatternCost& cost) -> CutJudgement {
        const bool library = LibraryMismatchesParens(written);
        if (library != LibraryMismatchesParens(given)) {
          return {-1,
                  "the written prefix and the given one end a group apart: " + Printable(given)};
        }
        const bool compiles = fnd::Regex::Compile(fnd::FromUTF16(written)).has_value();
        if (compiles != fnd::Regex::Compile(fnd::FromUTF16(given)).has_value()) {
          return {-1, "the written prefix and the given one compile apart: " + Printable(given)};
        }
        const std::string refusal = cost.refusal ? cost.refusal : "";
        const bool scanOpen = refusal == "unclosed group";
        const bool scanUnmatched = refusal == "unmatched group end";
        if (!refusal.empty() && !scanOpen && !scanUnmatched) return {};  // Stopped before the end.
        if (!library && !compiles) return {};                            // Another error.
        if ((scanOpen || scanUnmatched) != library) {
          return {-1, std::string(library ? "only the library" : "only the scan") +
                          " reads the parentheses mismatched in " + Printable(written) +
                          " (given " + Printable(given) +
                          "; the scan: " + (refusal.empty() ? "read" : refusal) + ")"};
        }
        return {scanOpen ? kOpen : scanUnmatched ? kUnmatched : kClosed, ""};
      },
      &tally);
  if (HasFatalFailure()) return;
  int covered = 0;
  const std::vector<int> after = CoverageOf(kParts, tally, &covered);
  std::cout << "group ends: " << tally.decided << " of " << tally.cuts
            << " cuts decided; after a construct, " << after[kOpen] << " open, " << after[kClosed]
            << " closed and " << after[kUnmatched] << " unmatched; " << covered << " of "
            << kParts.size() << " constructs covered; " << check.compiledBoth_
            << " whole patterns compiled both ways, " << check.matched_ << " matches compared\n";
  EXPECT_EQ(covered, static_cast<int>(kParts.size()));
  EXPECT_GT(after[kOpen], 1000);
  EXPECT_GT(after[kClosed], 1000);
  EXPECT_GT(after[kUnmatched], 300);
  EXPECT_GT(tally.decided, tally.cuts / 3);
}

// Every character after a comment's start, as a blank, in a class and after a backslash, under the
// free-spacing flag: the library and the written pattern agree on each.
TEST(PatternCostTest, TheLibraryCompilesWhatTheScanReadOfEveryCharacter) {
  WrittenAgainstLibrary check({u"q", u"aq"});
  int endsAComment = 0;
  int blank = 0;
  auto each = [&](char32_t c) {
    std::u16string unit;
    if (c > 0xFFFF) {
      unit = {static_cast<char16_t>(0xD7C0 + (c >> 10)),
              static_cast<char16_t>(0xDC00 | (c & 0x3FF))};
    } else {
      unit = {static_cast<char16_t>(c)};
    }
    for (const std::u16string& pattern : {u"(?x)#" + unit + u"(q)", u"(?x)a" + unit + u"(q)",
                                          u"(?x)[#" + unit + u"(q]", u"(?x)\\" + unit + u" (q)"}) {
      const std::string differs = check.check(pattern);
      ASSERT_EQ(differs, "") << Printable(pattern);
    }
    if (fnd::RegexCommentEnd(c)) ++endsAComment;
    if (fnd::RegexPatternBlank(c)) ++blank;
  };
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) each(c);
  }
  for (char32_t c = 0x10000; c < 0x110000; c += 0x101) each(c);
  EXPECT_EQ(endsAComment, 4);
  EXPECT_EQ(blank, 11);
  EXPECT_GT(check.compiledBoth_, 200000);
}

// The program of a server that hides what the library compiles behind a comment the scan ends
// elsewhere: 8,192 named characters after a comment that ends at a line end, with the free-spacing
// flag switched off, are refused as 8,192 named characters whatever the line end; after one the
// library does not end a comment at, they are the comment's and are not compiled at all.
TEST(PatternCostTest, NamedCharactersAfterACommentArePricedWhereverTheCommentEnds) {
  std::u16string named;
  for (int i = 0; i < 8192; ++i) named += u"\\N{CANCEL TAG}";
  for (const std::u16string end : {u"\n", u"\r", u"\u0085", u"\u2028", u"\u2029", u"\v", u"\f"}) {
    for (const std::u16string flags : {u"(?-x)", u"(?i-x)", u"(?-x:", u""}) {
      // A flag group that opens a group is closed after the named characters.
      const std::u16string close = flags.ends_with(u':') ? u")" : u"";
      const std::u16string pattern = u"(?x)#" + end + flags + named + close;
      SCOPED_TRACE(Printable(end + flags));
      std::u16string written;
      const APMPPatternCost cost = APMPMeasurePattern(pattern, &written);
      const char* reason = nullptr;
      if (fnd::RegexCommentEnd(end[0])) {
        EXPECT_FALSE(cost.withinBounds(&reason));
        EXPECT_STREQ(reason, "too many property classes");
      } else {
        EXPECT_TRUE(cost.withinBounds(&reason));
        EXPECT_EQ(written.find(u"\\N"), std::u16string::npos);
      }
    }
  }
}

}  // namespace
