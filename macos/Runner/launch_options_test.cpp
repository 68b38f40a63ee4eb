#include "macos/Runner/launch_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace runner {
namespace {

// A scheme is a letter, then letters, digits, "+", "-" or "."; a colon ends it.
TEST(LaunchURLTest, SchemesTakeDigitsPlusMinusAndDotAfterTheirFirstLetter) {
  struct Case {
    const char* argument;
    bool url;
  };
  const Case cases[] = {
      {"app2://x", true},
      {"x-y.z+w:", true},
      {"a:", true},
      {"Z9+-.:rest", true},
      {"quellmark://open?utm_source=a", true},
      {"2app://x", false},  // The first character is a letter.
      {"+app://x", false},
      {".app://x", false},
      {"a_b://x", false},  // Nothing else before the colon.
      {"a b://x", false},
      {"a/b:c", false},
      {"\xC3\xA9t\xC3\xA9:x", false},
      {"app", false},  // No colon.
      {":x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLaunchURL(c.argument), c.url) << c.argument;
    // The one URL argument of a command line is the link to open; any other argument is refused.
    std::string error;
    const auto parsed = ParseLaunchOptions({"quellmark", c.argument}, &error);
    if (c.url) {
      EXPECT_TRUE(parsed) << c.argument << ": " << error;
      if (parsed) {
        EXPECT_EQ(parsed->openURL, std::optional<std::string>(c.argument));
      }
    } else {
      EXPECT_FALSE(parsed && parsed->openURL) << c.argument;
    }
  }
}

// Text that holds no scheme keeps its "@" unless it is meant as a URL; text that does loses all
// from the scheme's slashes (or from the token holding the scheme, without them) to the last "@".
// Masking twice changes nothing more.
TEST(WithoutUserInfoTest, MasksFromTheSchemeToTheLastAtSign) {
  struct Case {
    const char* text;
    const char* inText;  // URLText::kMayHoldURLs
    const char* asURL;   // URLText::kIsURL
  };
  const Case cases[] = {
      {"/home/bob@corp/res", "/home/bob@corp/res", "***@corp/res"},
      {"alice@10.1.2.3", "alice@10.1.2.3", "***@10.1.2.3"},
      {"127.0.0.1:9@x", "127.0.0.1:9@x", "***@x"},
      {"https://example.com/path", "https://example.com/path", "https://example.com/path"},
      {"https://u:p@h", "https://***@h", "https://***@h"},
      {"HTTPS:///u:p@h", "HTTPS:///***@h", "HTTPS:///***@h"},
      {"x=alice:pw@h", "x=***@h", "***@h"},
      {"me@corp:pw@h", "***@h", "***@h"},
      {"say hi http://u:p@h", "say hi http://***@h", "***@h"},
      {"http://h/a@b", "http://***@b", "http://***@b"},
      {"http://u:p%2540h", "http://***%2540h", "http://***%2540h"},
      {"http://u:p%4h", "http://u:p%4h", "http://u:p%4h"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutUserInfo(c.text), c.inText) << c.text;
    EXPECT_EQ(WithoutUserInfo(c.text, URLText::kIsURL), c.asURL) << c.text;
    EXPECT_EQ(WithoutUserInfo(c.inText), c.inText) << c.text;
    EXPECT_EQ(WithoutUserInfo(c.asURL, URLText::kIsURL), c.asURL) << c.text;
  }
}

}  // namespace
}  // namespace runner
