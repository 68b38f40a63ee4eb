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

// Text without a colon before its "@" holds no password and is kept unless it is meant as a URL;
// other text loses all from the word of its first colon (or from the slashes of a scheme that
// starts that word) to the last "@". Masking twice changes nothing more.
TEST(WithoutUserInfoTest, MasksFromTheSchemeToTheLastAtSign) {
  struct Case {
    const char* text;
    const char* inText;  // URLText::kMayHoldURLs
    const char* asURL;   // URLText::kIsURL
  };
  const Case cases[] = {
      {"/home/bob@corp/res", "/home/bob@corp/res", "***@corp/res"},
      {"alice@10.1.2.3", "alice@10.1.2.3", "***@10.1.2.3"},
      {"127.0.0.1:9@x", "***@x", "***@x"},
      {"alice@host:8080", "alice@host:8080", "***@host:8080"},
      {"12345:pw@h", "***@h", "***@h"},
      {":pw@h", "***@h", "***@h"},
      {"u=bob%3apw@h", "u=***@h", "***@h"},
      {"//bob:pw@h", "***@h", "***@h"},
      {"1http://u:p@h", "***@h", "***@h"},
      {"dXNlcg==:pw@h", "dXNlcg==***@h", "***@h"},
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

// Every shape of URL a user may write, with a password that holds any character a user info can
// carry: no quoted text shows a part of the password.
TEST(WithoutUserInfoTest, NoShapeShowsAPassword) {
  const char* shapes[] = {
      "http://bob:PW@host.example",   "http:/bob:PW@host.example",     "http:bob:PW@host.example",
      "http:\\\\bob:PW@host.example", "bob:PW@host.example",           "42:PW@host.example",
      "//bob:PW@host.example/p@th",   "--service_url=http://bob:PW@h", "--x=bob:PW@h/p@th",
      "a b http://bob:PW@h c",        "http://h/?u=https://bob:PW@x",  "bob%3APW%40host.example",
  };
  const char* passwords[] = {"S3C/R3T", "S3C?R3T",   "S3C#R3T",  "S3C@R3T", "S3C R3T",
                             "S3C:R3T", "S3C%40R3T", "S3C\\R3T", "S3C=R3T", "S3C%2540R3T"};
  for (std::string shape : shapes) {
    for (const char* password : passwords) {
      std::string text = shape;
      text.replace(text.find("PW"), 2, password);
      const std::string shown = QuotedForMessage(text);
      EXPECT_EQ(shown.find("S3C"), std::string::npos) << text << " -> " << shown;
      EXPECT_EQ(shown.find("R3T"), std::string::npos) << text << " -> " << shown;
      const std::string asURL = WithoutUserInfo(text, URLText::kIsURL);
      EXPECT_EQ(asURL.find("S3C"), std::string::npos) << text << " -> " << asURL;
      EXPECT_EQ(asURL.find("R3T"), std::string::npos) << text << " -> " << asURL;
    }
  }
}

}  // namespace
}  // namespace runner
