/*
 * Tests Regex through its public calls: the shape of a compile error, UTF-16 ranges and start
 * offsets, capture groups that take no part, search against whole-text matching and the compile
 * options, replacement with the escaping helpers, time-outs on a backtracking pattern, and time
 * limits held separately by each copy.
 */
#include "platform/foundation/regex.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

#include "platform/foundation/text.h"

namespace fnd {
namespace {

TEST(RegexTest, CompileErrorHasThePlatformShape) {
  Error error;
  // An unclosed group does not compile.
  EXPECT_FALSE(Regex::Compile("(", Regex::kNone, &error));
  EXPECT_EQ(error.domain(), kCocoaErrorDomain);
  EXPECT_EQ(error.code(), 2048);
  EXPECT_EQ(error.userInfo().get("NSInvalidValue"), Value("("));
  EXPECT_EQ(error.localizedDescription(), "The value \u201c(\u201d is invalid.");
  EXPECT_FALSE(Regex::Compile("[a-", Regex::kNone, nullptr));  // No out-parameter: no crash.

  // A huge pattern is kept whole as the invalid value, but its message quotes only its start.
  const std::string huge = "(" + std::string(100000, 'a');
  EXPECT_FALSE(Regex::Compile(huge, Regex::kNone, &error));
  EXPECT_EQ(error.userInfo().get("NSInvalidValue"), Value(huge));
  // The 100 extra bytes allow for the fixed text that surrounds the quoted start of the pattern.
  EXPECT_LT(error.localizedDescription().size(), kEchoLimit + 100);
  // rfind with position 0 returning 0 is a starts-with test.
  EXPECT_EQ(error.localizedDescription().rfind("The value \u201c(aaa", 0), 0u);
}

TEST(RegexTest, FindsMatchesWithUTF16Ranges) {
  auto re = Regex::Compile("[0-9]+");
  ASSERT_TRUE(re);
  auto m = re->firstMatch("a1b22");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range(), (Range{1, 1}));
  EXPECT_EQ(m->texts[0], "1");
  // Ranges count UTF-16 units: the emoji before the digits takes two.
  m = re->firstMatch("\U0001F600x42");
  ASSERT_TRUE(m);
  // The emoji is four UTF-8 bytes but two UTF-16 units. With the 'x' after it, the digits start at
  // unit 3.
  EXPECT_EQ(m->range(), (Range{3, 2}));
  EXPECT_EQ(m->texts[0], "42");
  EXPECT_FALSE(re->firstMatch("abc"));
  // Starting at unit 1 skips the "1" at unit 0 and finds "22" at unit 2.
  m = re->firstMatch("1a22", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range(), (Range{2, 2}));
  EXPECT_FALSE(re->firstMatch("12", 3));  // Past the end.
  auto all = re->allMatches("1 22 333");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // In "1 22 333" the third run of digits starts at unit 5 and is three long.
  EXPECT_EQ((*all)[2].range(), (Range{5, 3}));
  m = re->firstMatch(std::u16string(u"ab7"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range(), (Range{2, 1}));
}

TEST(RegexTest, CaptureGroups) {
  auto re = Regex::Compile("(a)|(b)");
  ASSERT_TRUE(re);
  // The count is known after compiling, with no match run.
  EXPECT_EQ(re->numberOfCaptureGroups(), 2u);
  auto m = re->firstMatch("xb");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_FALSE(m->groups[1].found());  // Group 1 took no part.
  EXPECT_EQ(m->groups[2], (Range{1, 1}));
  EXPECT_EQ(m->texts[2], "b");
}

TEST(RegexTest, SearchVersusWholeMatchAndOptions) {
  auto b = Regex::Compile("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->search("abc"));  // Unanchored search.
  EXPECT_FALSE(b->matches("abc"));
  EXPECT_TRUE(b->matches("b"));
  auto ci = Regex::Compile("^ABC$", Regex::kCaseInsensitive);
  ASSERT_TRUE(ci);
  EXPECT_TRUE(ci->search("abc"));
  auto cs = Regex::Compile("^ABC$");
  ASSERT_TRUE(cs);
  EXPECT_FALSE(cs->search("abc"));
  // Without options "." stops at line ends and "^"/"$" anchor at the ends of the whole text.
  auto dot = Regex::Compile("a.b");
  // `dot` is used without an ASSERT, so a compile failure here would crash rather than fail the
  // test.
  EXPECT_FALSE(dot->search("a\nb"));
  EXPECT_TRUE(Regex::Compile("a.b", Regex::kDotMatchesLineSeparators)->search("a\nb"));
  EXPECT_FALSE(Regex::Compile("^b")->search("a\nb"));
  EXPECT_TRUE(Regex::Compile("^b", Regex::kAnchorsMatchLines)->search("a\nb"));
  EXPECT_TRUE(Regex::Compile("a.b", Regex::kIgnoreMetacharacters)->search("xa.by"));
  EXPECT_FALSE(Regex::Compile("a.b", Regex::kIgnoreMetacharacters)->search("axb"));
}

TEST(RegexTest, Replaces) {
  auto re = Regex::Compile("(\\w+)@(\\w+)");
  ASSERT_TRUE(re);
  // The template swaps the two groups of each match.
  EXPECT_EQ(re->replaceAll("a@b c@d", "$2 at $1"), "b at a d at c");
  EXPECT_EQ(re->replaceFirst("a@b c@d", "x"), "x c@d");
  EXPECT_EQ(re->replaceAll("none", "x"), "none");
  // The escaped template puts "$1\" back literally instead of expanding group 1.
  EXPECT_EQ(re->replaceAll("a@b", Regex::EscapedTemplate("$1\\")), "$1\\");
  Error error;
  EXPECT_FALSE(re->replaceAll("a@b", "$9", &error));  // No such group.
  EXPECT_EQ(error.domain(), kICUErrorDomain);
  // Every metacharacter in the text is quoted, so the compiled pattern matches exactly that text.
  auto literal = Regex::Compile(Regex::EscapedPattern("a.b*c(d)[e]{1}$^|\\+?"));
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches("a.b*c(d)[e]{1}$^|\\+?"));
  EXPECT_FALSE(literal->matches("axbbc"));
}

TEST(RegexTest, HostilePatternTimesOutWithAnError) {
  // The nested quantifiers backtrack exponentially on a run of 'a' that ends in '!', and a limit
  // of 1 step ends the work long before that.
  auto re = Regex::Compile("(a+)+$");
  ASSERT_TRUE(re);
  re->setTimeLimit(1);
  const std::string subject = std::string(64, 'a') + "!";
  Error error;
  EXPECT_FALSE(re->firstMatch(subject, 0, &error));
  EXPECT_EQ(error.domain(), kICUErrorDomain);
  EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
  // The error is reset before each call, so each check sees the code from its own call.
  error = Error();
  EXPECT_FALSE(re->allMatches(subject, &error));
  EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
  error = Error();
  EXPECT_FALSE(re->replaceAll(subject, "x", &error));
  EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
  error = Error();
  EXPECT_FALSE(re->matches(subject, &error));
  EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
}

TEST(RegexTest, SharedAcrossCopies) {
  auto re = Regex::Compile("x");
  ASSERT_TRUE(re);
  Regex copy = *re;
  copy.setTimeLimit(5);
  // The time limit is a field of each Regex, while the compiled pattern is shared between the
  // copies.
  EXPECT_EQ(re->timeLimit(), Regex::kDefaultTimeLimit);  // The limit belongs to each copy.
  EXPECT_EQ(copy.pattern(), "x");
  EXPECT_TRUE(copy.search("axb"));
}

}  // namespace
}  // namespace fnd
