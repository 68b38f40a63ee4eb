#include "platform/foundation/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/stop_flag.h"

namespace fnd {
namespace {

int64_t ThreadCpuNanos() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes, a surrogate pair in UTF-16).
constexpr const char* kMixed = "a\u00e9\u20ac\U0001F600b";

TEST(TextTest, LengthsCountUnitsAndCodePoints) {
  struct Case {
    std::string text;
    size_t utf16;
    size_t codePoints;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {kMixed, 6, 5},
      {"\U0001F600\U0001F600", 4, 2},
      {"e\u0301", 2, 2},  // Combining marks are code points of their own.
      // Ill-formed input: each maximal bad subpart is one U+FFFD.
      {"a\xff"
       "b",
       3, 3},
      {"\xe2\x82", 1, 1},      // Truncated 3-byte sequence.
      {"\xed\xa0\x80", 3, 3},  // An encoded surrogate is three bad bytes.
      {"\xc0\xaf", 2, 2},      // Overlong.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UTF16Length(c.text), c.utf16);
    EXPECT_EQ(CodePointLength(c.text), c.codePoints);
    EXPECT_EQ(ToUTF16(c.text).size(), c.utf16);
    EXPECT_EQ(ToUTF32(c.text).size(), c.codePoints);
  }
}

TEST(TextTest, ValidatesUTF8) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8(kMixed));
  EXPECT_TRUE(IsValidUTF8(std::string("a\0b", 3)));
  for (const char* bad : {"\xff", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << bad;
  }
}

TEST(TextTest, ConvertsBetweenEncodings) {
  EXPECT_EQ(FromUTF16(ToUTF16(kMixed)), kMixed);
  EXPECT_EQ(FromUTF32(ToUTF32(kMixed)), kMixed);
  EXPECT_EQ(ToUTF16("\U0001F600"), (std::u16string{0xD83D, 0xDE00}));
  // Lone surrogates and out-of-range values become U+FFFD instead of invalid UTF-8.
  EXPECT_EQ(FromUTF16(std::u16string{u'a', 0xD83D}), "a\uFFFD");
  EXPECT_EQ(FromUTF16(std::u16string{0xDE00, u'b'}), "\uFFFDb");
  EXPECT_EQ(FromUTF32(std::u32string{0x110000, 0xD800}), "\uFFFD\uFFFD");
  EXPECT_EQ(ToUTF16("a\xff"), (std::u16string{u'a', 0xFFFD}));
}

TEST(TextTest, SubstringByUTF16NeverSplitsAPair) {
  struct Case {
    size_t start;
    size_t length;
    std::string expected;
  };
  // Units of kMixed: a=0 é=1 €=2 😀=3,4 b=5.
  const Case cases[] = {
      {0, 3, "a\u00e9\u20ac"},
      {2, 3, "\u20ac\U0001F600"},
      {3, 2, "\U0001F600"},
      {4, 2, "b"},       // Start inside the pair moves past it.
      {2, 2, "\u20ac"},  // End inside the pair moves before it.
      {3, 1, ""},
      {5, 100, "b"},
      {6, 1, ""},
      {100, 1, ""},
      {0, std::string::npos, kMixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length);
    EXPECT_EQ(SubstringUTF16(kMixed, c.start, c.length), c.expected);
  }
}

TEST(TextTest, SubstringByCodePoints) {
  EXPECT_EQ(SubstringCodePoints(kMixed, 3, 1), "\U0001F600");
  EXPECT_EQ(SubstringCodePoints(kMixed, 1), "\u00e9\u20ac\U0001F600b");
  EXPECT_EQ(SubstringCodePoints(kMixed, 0, 0), "");
  EXPECT_EQ(SubstringCodePoints(kMixed, 9, 2), "");
  // A forty-letter limit on letters that each take two UTF-16 units keeps all forty.
  std::string wide;
  for (int i = 0; i < 41; ++i) wide += "\U0001D400";
  EXPECT_EQ(CodePointLength(SubstringCodePoints(wide, 0, 40)), 40u);
  EXPECT_EQ(UTF16Length(SubstringCodePoints(wide, 0, 40)), 80u);
  // Ill-formed input comes out well-formed.
  EXPECT_EQ(SubstringCodePoints("a\xff"
                                "b",
                                1, 1),
            "\uFFFD");
}

TEST(TextTest, MapsCase) {
  EXPECT_EQ(ToUpper("stra\u00dfe"), "STRASSE");  // One character may become two.
  EXPECT_EQ(ToLower("\u0130"), "i\u0307");       // Without locale rules.
  EXPECT_EQ(ToLower("\u0130", "tr"), "i");       // With the Turkish rules.
  EXPECT_EQ(ToUpper("i", "tr"), "\u0130");
  EXPECT_EQ(ToUpper("usd"), "USD");
  EXPECT_EQ(ToLower("DeNiEd"), "denied");
  EXPECT_EQ(FoldCase("Stra\u00dfe"), "strasse");
}

TEST(TextTest, ClassifiesCharacters) {
  struct Case {
    char32_t c;
    CharacterClass cls;
    bool in;
  };
  const Case cases[] = {
      {U'a', CharacterClass::kLetter, true},
      {U'\u00e9', CharacterClass::kLetter, true},
      {U'\u4e2d', CharacterClass::kLetter, true},
      {U'\u0301', CharacterClass::kLetter, false},       // A combining mark is not a base letter...
      {U'\u0301', CharacterClass::kLetterOrMark, true},  // ...but is in the platform's letter set.
      {U'1', CharacterClass::kLetter, false},
      {U'\u0663', CharacterClass::kDecimalDigit, true},   // Arabic-Indic three.
      {U'\u00b2', CharacterClass::kDecimalDigit, false},  // Superscript two is No, not Nd.
      {U'\u00b2', CharacterClass::kAlphanumeric, true},
      {U'_', CharacterClass::kAlphanumeric, false},
      {U'_', CharacterClass::kNameCharacter, true},
      {U'-', CharacterClass::kNameCharacter, false},
      {U' ', CharacterClass::kWhitespace, true},
      {U'\t', CharacterClass::kWhitespace, true},
      {U'\n', CharacterClass::kWhitespace, false},
      {U'\n', CharacterClass::kWhitespaceAndNewline, true},
      {U'\u0085', CharacterClass::kWhitespaceAndNewline, true},
      {U'\u2028', CharacterClass::kWhitespaceAndNewline, true},
      {U'\u3000', CharacterClass::kWhitespace, true},
      {0x110000, CharacterClass::kLetter, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInClass(c.c, c.cls), c.in) << std::hex << static_cast<uint32_t>(c.c);
  }
  EXPECT_TRUE(ConsistsOnlyOf("", CharacterClass::kDecimalDigit));
  EXPECT_TRUE(ConsistsOnlyOf("0123\u0663", CharacterClass::kDecimalDigit));
  EXPECT_FALSE(ConsistsOnlyOf("12a", CharacterClass::kDecimalDigit));
  EXPECT_TRUE(ConsistsOnlyOf("event_name1", CharacterClass::kNameCharacter));
  EXPECT_FALSE(ConsistsOnlyOf("event-name", CharacterClass::kNameCharacter));
  // Names agree with the class code point by code point, ASCII or not.
  for (int c = 0; c < 0x80; ++c) {
    const std::string text(1, static_cast<char>(c));
    EXPECT_EQ(ConsistsOnlyOf("a" + text + "\u00e9", CharacterClass::kNameCharacter),
              IsInClass(static_cast<char32_t>(c), CharacterClass::kNameCharacter))
        << c;
  }
  EXPECT_TRUE(ConsistsOnlyOf("n\u00e9_\u0663", CharacterClass::kNameCharacter));
  EXPECT_FALSE(ConsistsOnlyOf("n\u00e9-", CharacterClass::kNameCharacter));
  EXPECT_FALSE(ConsistsOnlyOf("name\xff", CharacterClass::kNameCharacter));
  EXPECT_FALSE(ConsistsOnlyOf("ab\xff", CharacterClass::kLetter));
}

TEST(TextTest, Trims) {
  EXPECT_EQ(Trim(" \t\n\u3000 a b \u2029\r\u0085"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\nx\n", CharacterClass::kWhitespace), "\nx\n");
  EXPECT_EQ(Trim("007", CharacterClass::kDecimalDigit), "");
  EXPECT_EQ(Trim("__a__", CharacterClass::kNameCharacter), "");
}

TEST(TextTest, ComparesCanonically) {
  EXPECT_TRUE(CanonicalEquals("\u00e9", "e\u0301"));
  EXPECT_EQ(CanonicalCompare("\u00e9", "e\u0301"), 0);
  EXPECT_FALSE(CanonicalEquals("e", "E"));
  EXPECT_EQ(CanonicalCompare("a", "b"), -1);
  EXPECT_EQ(CanonicalCompare("b", "a"), 1);
  EXPECT_EQ(CanonicalCompare("a", "ab"), -1);
  // UTF-16 order, not code point order: U+FFFD sorts after a surrogate pair's lead unit.
  EXPECT_EQ(CanonicalCompare("\U0001F600", "\uFFFD"), -1);
  EXPECT_EQ(CaseInsensitiveCompare("HELLO", "hello"), 0);
  EXPECT_EQ(CaseInsensitiveCompare("STRASSE", "stra\u00dfe"), 0);
  EXPECT_EQ(CaseInsensitiveCompare("\u00c9", "e\u0301"), 0);
  EXPECT_EQ(CaseInsensitiveCompare("a", "B"), -1);
  EXPECT_EQ(NormalizeNFC("e\u0301"), "\u00e9");
  EXPECT_EQ(NormalizeNFD("\u00e9"), "e\u0301");
}

TEST(TextTest, FindsPlainText) {
  struct Case {
    std::string haystack;
    std::string needle;
    FindOptions options;
    TextRange expected;
  };
  const FindOptions none;
  const FindOptions ci{.caseInsensitive = true};
  const FindOptions back{.backwards = true};
  const FindOptions literal{.literal = true};
  const FindOptions prefix{.anchored = true};
  const FindOptions suffix{.backwards = true, .anchored = true};
  const Case cases[] = {
      {"abcabc", "c", none, {2, 1}},
      {"abcabc", "c", back, {5, 1}},
      {"abcabc", "", none, {}},  // The empty text is never found.
      {"abc", "x", none, {}},
      {"a.b.c", ".", none, {1, 1}},
      {"Hello", "hello", none, {}},
      {"Hello", "hELLO", ci, {0, 5}},
      {"STRASSE", "stra\u00dfe", ci, {0, 7}},
      // Canonically equivalent forms find each other, in UTF-16 units of the haystack.
      {"caf\u00e9!", "e\u0301", none, {3, 1}},
      {"cafe\u0301!", "\u00e9", none, {3, 2}},
      {"cafe\u0301!", "\u00e9", literal, {}},
      {"cafe\u0301", "e", none, {}},  // Not inside a combined character.
      {"cafe\u0301 e", "e", none, {6, 1}},
      {"cafe\u0301 e", "e", back, {6, 1}},
      {"e\u0301 cafe\u0301", "e\u0301", back, {6, 2}},
      {"abc", "\u0301", none, {}},
      {"\U0001F600ab", "ab", none, {2, 2}},
      {"abc", "ab", prefix, {0, 2}},
      {"xabc", "ab", prefix, {}},
      {"abc", "bc", suffix, {1, 2}},
      {"abcx", "bc", suffix, {}},
      // Text that is not in NFD: each start is tried once, at the one end whose decomposition
      // is as long as the needle's.
      {"caf\u00e9", "caf", none, {0, 3}},
      {"e\u0301\u00e9", "\u0301", none, {1, 1}},
      {"\u00e9\u00e9x", "e\u0301x", none, {1, 2}},
      {"\ud55c\uae00", "\u1112\u1161\u11ab", none, {0, 1}},
      {"\u00e9a\u00e9", "\u00e9", suffix, {2, 1}},
      {"\u00e9a\u00e9", "a\u00e9", prefix, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.haystack + " / " + c.needle);
    EXPECT_EQ(FindString(c.haystack, c.needle, c.options), c.expected);
  }
  // A search range limits where matches may lie.
  EXPECT_EQ(FindString("abcabc", "c", none, 3), (TextRange{5, 1}));
  EXPECT_EQ(FindString("abcabc", "c", back, 0, 4), (TextRange{2, 1}));
  EXPECT_EQ(FindString("abcabc", "c", none, 7), TextRange{});
  EXPECT_EQ(FindString(u"abcabc", u"bc", none), (TextRange{1, 2}));
  // A precomposed haystack takes the normalising path; ranges stay in its own units.
  EXPECT_EQ(FindString("\u00e9 cafe\u0301", "e\u0301", back), (TextRange{5, 2}));
  EXPECT_EQ(FindString("\u00e9 cafe\u0301", "e\u0301", none), (TextRange{0, 1}));
  EXPECT_TRUE(HasPrefix("Screen_view", "screen", true));
  EXPECT_FALSE(HasPrefix("Screen_view", "screen"));
  EXPECT_TRUE(HasSuffix("file.PLIST", ".plist", true));
  EXPECT_FALSE(HasSuffix("file.plist", ".plistx"));
}

// A search of a long text stops once the thread's stop point is reached, on every path (code units,
// canonical equivalents, search keys), answering "not found": when another thread has set the
// flag, and when the thread's own CPU time has passed the deadline while the flag is still clear
// (the search then sets it). Before the stop point, the same searches find the needle at the far
// end.
TEST(TextTest, LongSearchesStopAtTheThreadsStopPoint) {
  const std::u16string run(size_t{1} << 20, u'a');
  const std::u16string composed(size_t{1} << 18, u'\u00e9');
  const FindOptions none;
  const FindOptions back{.backwards = true};
  const FindOptions folded{.caseInsensitive = true};
  struct Case {
    const char* what;
    std::u16string haystack;
    std::u16string needle;
    FindOptions options;
  };
  const std::u16string periodic = std::u16string(62, u'a') + u"b";
  const Case cases[] = {
      {"units", run + u"xy", u"xy", none},
      {"units backwards", u"xy" + run, u"xy", back},
      {"periodic needle", run + u"b", periodic, none},
      {"periodic needle backwards", u"b" + run, u"b" + std::u16string(62, u'a'), back},
      {"canonical", composed + u"x", u"e\u0301x", none},
      {"canonical, long needle", composed.substr(0, 4096) + u"x", composed.substr(0, 1024) + u"x",
       none},
      {"search keys", std::u16string(size_t{1} << 12, u'A') + u"b", u"ab", folded},
  };
  // The thread's CPU time an hour from now, and one already passed.
  const int64_t later = ThreadCpuNanos() + 3600 * int64_t{1000000000};
  const int64_t passed = ThreadCpuNanos();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(FindString(c.haystack, c.needle, c.options).found());
    std::atomic<bool> clear{false};
    const StopPoint previous = SetThreadStop({&clear, later});
    EXPECT_TRUE(FindString(c.haystack, c.needle, c.options).found());
    EXPECT_FALSE(clear.load());
    for (const bool byClock : {false, true}) {
      SCOPED_TRACE(byClock ? "by the clock" : "by the flag");
      std::atomic<bool> stop{!byClock};
      const StopPoint outer = SetThreadStop({&stop, byClock ? passed : later});
      EXPECT_FALSE(FindString(c.haystack, c.needle, c.options).found());
      EXPECT_TRUE(stop.load());
      EXPECT_EQ(FindCodeUnits(c.haystack, u"xy"), TextRange::kNotFound);
      EXPECT_EQ(SetThreadStop(outer).flag, &stop);
    }
    EXPECT_EQ(SetThreadStop(previous).flag, &clear);
  }
  // The check of a long text for NFD before a search stops too (answering false).
  const std::u16string greek(size_t{1} << 20, u'\u03b1');
  EXPECT_TRUE(IsNFD(greek));
  std::atomic<bool> stop{false};
  const StopPoint previous = SetThreadStop({&stop, passed});
  EXPECT_FALSE(IsNFD(greek));
  EXPECT_TRUE(stop.load());
  SetThreadStop(previous);
  EXPECT_FALSE(StopRequested());
  EXPECT_FALSE(StopDue());
}

// A long text is checked for NFD a stretch at a time: what lies across a cut between stretches
// is judged as the whole text's normalisation judges it.
TEST(TextTest, LongTextsAreInNFDAsTheirNormalisationSays) {
  const std::u16string run((size_t{1} << 16) - 1, u'\u03b1');  // Ends just before the first cut.
  const struct {
    const char* what;
    std::u16string text;
  } cases[] = {
      {"marks out of order across the cut", run + u"\u0301\u0316"},
      {"marks in order across the cut", run + u"\u0316\u0301"},
      {"marks of one class across the cut", run + u"\u0301\u0301"},
      {"a mark after a starter at the cut", run + u"\u03b1\u0301"},
      {"a decomposable pair of surrogates across the cut", run + u"\U0001D15E"},
      {"a pair of surrogates across the cut", run + u"\U0001D157\U0001D165"},
      {"a decomposable letter three stretches on", run + run + run + u"\u00e9"},
      {"a letter and its mark three stretches on", run + run + run + u"e\u0301"},
      {"a lone surrogate at the cut", run + u"\xD834" + run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsNFD(c.text), NormalizeNFD(c.text) == c.text);
  }
}

// Long texts are brought into NFD a stretch at a time; a long run of combining marks (or of code
// points that decompose into them) is one stretch the tables would reorder in one call, and is put
// in canonical order stably by combining class. Each expected NFD is written out.
TEST(TextTest, NormalizesLongTextsAStretchAtATime) {
  auto times = [](std::u16string_view unit, size_t count) {
    std::u16string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  constexpr size_t kRun = 20000;  // Twice that is a run of units well past two stretches.
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string nfd;
  };
  const Case cases[] = {
      {"composed letters", times(u"\u00e9", 50001), times(u"e\u0301", 50001)},
      {"syllables and letters", times(u"\uac00x\u00c5", 20000),
       times(u"\u1100\u1161xA\u030a", 20000)},
      // Classes 230 and 220 in turn: all of class 220 first, each class in text order.
      {"alternating marks", u"e" + times(u"\u0301\u0323", kRun) + u"\u00e9",
       u"e" + times(u"\u0323", kRun) + times(u"\u0301", kRun) + u"e\u0301"},
      // A mark that decomposes into two of one class: their order is kept.
      {"decomposing marks", u"\u00c5" + times(u"\u0344", 2 * kRun),
       u"A\u030a" + times(u"\u0308\u0301", 2 * kRun)},
      // A starter that decomposes into marks of classes 129 and 130.
      {"decomposing starters", u"a" + times(u"\u0f73", 2 * kRun),
       u"a" + times(u"\u0f71", 2 * kRun) + times(u"\u0f72", 2 * kRun)},
      // A supplementary mark of class 216 among marks of class 230.
      {"supplementary marks", u"x" + times(u"\u0301\U0001D165", kRun),
       u"x" + times(u"\U0001D165", kRun) + times(u"\u0301", kRun)},
  };
  std::atomic<bool> stop{true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::u16string> nfd = NormalizeNFDUnlessStopped(c.text);
    ASSERT_TRUE(nfd.has_value());
    EXPECT_TRUE(*nfd == c.nfd);
    const StopPoint previous = SetThreadStop({&stop, kNoStopDeadline});
    EXPECT_FALSE(NormalizeNFDUnlessStopped(c.text).has_value());
    EXPECT_EQ(SetThreadStop(previous).flag, &stop);
  }
  // Short texts as the tables make them in one call, a lone surrogate kept.
  const std::u16string lone{u'a', static_cast<char16_t>(0xD800), u'b'};
  for (const std::u16string& text :
       {std::u16string(), std::u16string(u"\u00e9\u0323"), std::u16string(u"\u1e69\u0301"), lone}) {
    EXPECT_TRUE(NormalizeNFDUnlessStopped(text) == NormalizeNFD(text));
  }
}

TEST(TextTest, FindsCodeUnitsAtEveryPlaceOfALongText) {
  // Text in NFD (all ASCII, and with a decomposed mark) is searched unit by unit in blocks: every
  // placement of the needle, near each end of the text and of a block, found forwards and
  // backwards as the standard library finds it, within the search range.
  const FindOptions none;
  const FindOptions back{.backwards = true};
  const FindOptions literal{.literal = true};
  const FindOptions literalBack{.literal = true, .backwards = true};
  for (const std::u16string filler : {u"x", u"xe\u0301"}) {
    for (const std::u16string needle : {u"y", u"yz", u"yzy", u"yyyyyyyyyz"}) {
      for (size_t length = needle.size(); length <= 40; ++length) {
        for (size_t at = 0; at + needle.size() <= length; ++at) {
          std::u16string text;
          while (text.size() < length) text += filler;
          text.resize(length);
          // No combining mark right after the needle (it would not be found in NFD text).
          if (at + needle.size() < length && text[at + needle.size()] == u'\u0301') continue;
          text.replace(at, needle.size(), needle);
          SCOPED_TRACE(FromUTF16(text) + " / " + FromUTF16(needle));
          const std::u16string_view view(text);
          const TextRange first{view.find(needle), needle.size()};
          const TextRange last{view.rfind(needle), needle.size()};
          EXPECT_EQ(FindString(view, needle, none), first);
          EXPECT_EQ(FindString(view, needle, literal), first);
          EXPECT_EQ(FindString(view, needle, back), last);
          EXPECT_EQ(FindString(view, needle, literalBack), last);
          // A range that ends one unit before the needle's end leaves it out.
          EXPECT_EQ(FindString(view, needle, back, 0, at + needle.size() - 1).found(),
                    view.substr(0, at + needle.size() - 1).rfind(needle) != view.npos);
          EXPECT_EQ(FindString(view, needle, none, at + 1).found(),
                    view.find(needle, at + 1) != view.npos);
        }
      }
    }
  }
  EXPECT_TRUE(IsNFD(std::u16string(100, u'x') + u"e\u0301"));
  EXPECT_FALSE(IsNFD(std::u16string(100, u'x') + u"\u00e9"));
  EXPECT_FALSE(IsASCII(std::u16string(100, u'x') + u"\u00e9" + std::u16string(100, u'x')));
  EXPECT_TRUE(IsASCII(std::u16string(201, u'\u007f')));
}

TEST(TextTest, FindsNeedlesThatNearlyMatchEverywhere) {
  // Needles that nearly match at every position of a periodic text (once the checks have read a
  // few times the text, the search goes on in linear time): found forwards and backwards as the
  // standard library finds them, absent, at either end, or twice.
  const FindOptions none;
  const FindOptions back{.backwards = true};
  for (const std::u16string& needle :
       {std::u16string(62, u'a') + u"b", u"b" + std::u16string(62, u'a'),
        std::u16string(30, u'a') + u"b" + std::u16string(30, u'a')}) {
    for (size_t length : {size_t{70}, size_t{1000}, size_t{20000}}) {
      for (const std::vector<size_t>& places : {std::vector<size_t>{},
                                                {0},
                                                {length / 2},
                                                {length - needle.size()},
                                                {3, length - needle.size() - 5}}) {
        std::u16string text(length, u'a');
        for (size_t at : places) text.replace(at, needle.size(), needle);
        SCOPED_TRACE(std::to_string(length) + " units, needle of " + std::to_string(needle.size()) +
                     ", " + std::to_string(places.size()) + " placed");
        const std::u16string_view view(text);
        const size_t first = view.find(needle);
        const size_t last = view.rfind(needle);
        const TextRange firstRange =
            first == view.npos ? TextRange{} : TextRange{first, needle.size()};
        const TextRange lastRange =
            last == view.npos ? TextRange{} : TextRange{last, needle.size()};
        EXPECT_EQ(FindString(view, needle, none), firstRange);
        EXPECT_EQ(FindString(view, needle, back), lastRange);
      }
    }
  }
  // Composed letters searched backwards (each candidate's end found by halving).
  const std::u16string composed(3000, u'\u00e9');
  EXPECT_EQ(FindString(composed, composed, back), (TextRange{0, 3000}));
  EXPECT_EQ(FindString(composed, composed.substr(1), back), (TextRange{1, 2999}));
  EXPECT_EQ(FindString(composed, composed + u"\u00e9", back), TextRange{});
}

TEST(TextTest, FormatsNumbersAsEnglishText) {
  struct Case {
    double value;
    std::optional<std::string> decimal;
    std::optional<std::string> scientific;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1.1, "1.1000000000000001", "1.1E0"},
      {1234.5, "1,234.5", "1.2345E3"},
      {-0.5, "-0.5", "-5E-1"},
      {1e-7, "0.000000099999999999999995", "1E-7"},  // The double just below 1e-7.
      {-1.5e21, "-1,500,000,000,000,000,000,000", "-1.5E21"},
      {0.125, "0.125", "1.25E-1"},
      {inf, std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatDecimal17(c.value), c.decimal);
    EXPECT_EQ(FormatScientificShortest(c.value), c.scientific);
  }
}

TEST(TextTest, CutEchoKeepsShortInputAndCutsLongInputAtACharacter) {
  struct Case {
    std::string input;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [cut, 5 bytes in all]"},
      // "é" is two bytes: a cut inside it moves back to its start.
      {"abc\xC3\xA9z", 4, "abc... [cut, 6 bytes in all]"},
      {"abc\xC3\xA9z", 5, "abc\xC3\xA9... [cut, 6 bytes in all]"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutEcho(c.input, c.limit), c.expected) << c.input;
  const std::string huge(50u << 20, 'n');
  const std::string cut = CutEcho(huge);
  EXPECT_EQ(cut, std::string(kEchoLimit, 'n') + "... [cut, 52428800 bytes in all]");
}

}  // namespace
}  // namespace fnd
