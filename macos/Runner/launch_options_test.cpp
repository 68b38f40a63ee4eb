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

}  // namespace
}  // namespace runner
