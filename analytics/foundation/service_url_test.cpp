/*
 * Tests how the service base URL is chosen from launch arguments and the environment, what problem
 * text a base that cannot be used gets, and how a request URL takes the base's scheme and
 * authority while keeping its own path and query. The last test also runs the process-wide form
 * after setting this process's arguments.
 */
#include "analytics/foundation/service_url.h"

#include <gtest/gtest.h>

#include "platform/foundation/process_info.h"

namespace {

TEST(ServiceURLTest, TheArgumentWinsOverTheEnvironment) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> environment;
    std::optional<std::string> base;
  };
  // Traced cases: an empty environment value gives no base, and a trailing "/" is dropped. The
  // argument wins over the environment, but an ftp argument is not used, so the environment's base
  // applies. A query refuses the base, and an upper-case scheme is kept as written.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, "", std::nullopt},
      {{}, "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {{"q", "--service-url", "http://127.0.0.1:9"}, "http://127.0.0.1:8080", "http://127.0.0.1:9"},
      {{"q", "--service-url=https://collector.quellmark.example/base/"},
       std::nullopt,
       "https://collector.quellmark.example/base"},
      {{"q", "--service-url", "ftp://x"}, "http://localhost:1", "http://localhost:1"},
      {{}, "not a url", std::nullopt},
      {{}, "http://h/x?q=1", std::nullopt},
      {{}, "HTTP://127.0.0.1:9/", "HTTP://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    // A failing case is labelled by its environment value, or by "-" when there is none.
    EXPECT_EQ(ZIVServiceBaseURLFrom(c.arguments, c.environment), c.base)
        << c.environment.value_or("-");
  }
}

// What a base may be: http(s) with a host, no query, plain http only to a loopback host.
TEST(ServiceURLTest, ABaseThatCannotBeUsedSaysWhy) {
  struct Case {
    const char* text;
    const char* problem;  // The start of the problem; null when the base can be used.
  } cases[] = {
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"http://localhost:1/base", nullptr},
      {"http://[::1]:7", nullptr},
      {"https://collector.quellmark.example/base/", nullptr},
      {"not a url", "not an http"},
      {"ftp://127.0.0.1/", "not an http"},
      // Scheme names are case-insensitive.
      {"HTTP://127.0.0.1:9", nullptr},
      {"Https://collector.quellmark.example", nullptr},
      {"HTTP://collector.quellmark.example", "plain http"},
      {"FTP://127.0.0.1/", "not an http"},
      {"https://", "not a base URL"},
      {"https:///path", "not a base URL"},
      {"https://collector.quellmark.example/?a=1", "not a base URL"},
      {"http://collector.quellmark.example", "plain http"},
      {"http://127.0.0.1.quellmark.example", "plain http"},
      {"http://127.0.0.1@collector.quellmark.example", "plain http"},
      {"http://128.0.0.1", "plain http"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> problem = ZIVServiceBaseURLProblem(c.text);
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.text;
      // rfind with position 0 matches only at the start, so this checks that the problem text
      // begins with the expected words.
      EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << c.text << ": " << *problem;
      // The problem text must never contain the rejected input.
      EXPECT_EQ(problem->find(c.text), std::string::npos) << "echoes the input";
    }
  }
}

TEST(ServiceURLTest, PathAndQueryAreKept) {
  const std::optional<std::string> base = "http://127.0.0.1:5000";
  EXPECT_EQ(ZIVServiceURLWithBase("https://measurement.quellmark.example/a", base),
            "http://127.0.0.1:5000/a");
  EXPECT_EQ(ZIVServiceURLWithBase(
                "https://measurement.quellmark.example/config/app/1%3Aa?platform=macos", base),
            "http://127.0.0.1:5000/config/app/1%3Aa?platform=macos");
  // A URL without a path gives the base alone, with no trailing "/".
  EXPECT_EQ(ZIVServiceURLWithBase("https://h", base), "http://127.0.0.1:5000");
  EXPECT_EQ(ZIVServiceURLWithBase("https://h/a", std::nullopt), "https://h/a");

  // While this object lives, the process's arguments carry the base, so ZIVServiceURL reads it
  // from them. The base's trailing "/" is dropped, so the path joins with a single "/".
  fnd::ScopedProcessInfoOverride arguments({"quellmark", "--service-url", "http://[::1]:7/"});
  EXPECT_EQ(ZIVServiceURL("https://experiments.quellmark.example/sdk-exp"),
            "http://[::1]:7/sdk-exp");
}

}  // namespace
