// The real program's launch, as a user meets it: a command line or a home folder it cannot use
// ends the launch before anything runs, with a message that says why and a status of its kind;
// --help and --version answer without a home.

#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/bundle.h"
#include "tools/collector/host_road_test_support.h"

namespace {

using HostLaunchTest = HostRoadTest;

std::string Resources() { return SourceDir() + "/macos/Runner/Resources"; }

TEST_F(HostLaunchTest, ABadArgumentEndsTheLaunchWithItsMessageAndStatus) {
  const std::string file = home_.path() + "/plain-file";
  const std::string folder = home_.path() + "/a-folder";
  std::ofstream(file) << "{\"quit\": true}\n";
  fs::create_directories(folder);
  struct Case {
    std::vector<std::string> arguments;  // After the program's name.
    std::vector<std::string> environment;
    int status;
    const char* message;
  } cases[] = {
      {{"--bundle", home_.path() + "/missing"}, {}, 1, "does not exist"},
      {{"--bundle", file}, {}, 1, "is not a folder"},
      {{"--bundle", Resources(), "--dart", folder}, {}, 1, "is a folder, not a file"},
      {{"--bundle", Resources(), "--dart", home_.path() + "/missing.jsonl"},
       {},
       1,
       "cannot open the console script"},
      {{"--service-url", "collector.quellmark.example"}, {}, 2, "not an http:// or https:// URL"},
      {{"--service-url", "ftp://127.0.0.1/"}, {}, 2, "not an http:// or https:// URL"},
      {{"--service-url", "https://collector.quellmark.example/?a=1"}, {}, 2, "not a base URL"},
      {{"--service-url", "http://collector.quellmark.example"}, {}, 2, "loopback"},
      {{"--bundle", Resources()},
       {"QUELLMARK_SERVICE_URL=http://collector.quellmark.example:8080"},
       2,
       "QUELLMARK_SERVICE_URL"},
      {{"--nope"}, {}, 2, "unknown argument"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const std::string home = home_.path() + "/home-" + std::to_string(++run);
    std::vector<std::string> arguments = {QUELLMARK_HOST_PATH};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Ended ended = RunToEnd(arguments, ChildEnvironment(home, c.environment),
                                 home_.path() + "/out-" + std::to_string(run));
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.rfind("quellmark: ", 0), 0u) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_FALSE(fs::exists(home)) << "the launch ran";
  }
}

// The help and the version need no home: they answer even when the home cannot be used.
TEST_F(HostLaunchTest, HelpAndVersionAnswerWithoutAHome) {
  const std::string file = home_.path() + "/plain-file";
  std::ofstream(file) << "kept\n";
  const fnd::Bundle bundle(Resources());
  const std::string version =
      "quellmark " + bundle.shortVersionString() + " (" + bundle.bundleVersion() + ")\n";
  ASSERT_NE(bundle.shortVersionString(), "");
  struct Case {
    std::vector<std::string> arguments;
    std::string start;  // What standard output begins with.
  } cases[] = {
      {{"--help"}, "usage: quellmark "},
      {{"-h"}, "usage: quellmark "},
      {{"--bundle", Resources(), "-h", "--nope"}, "usage: quellmark "},
      {{"--version"}, version},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = {QUELLMARK_HOST_PATH};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Ended ended =
        RunToEnd(arguments, ChildEnvironment(file), home_.path() + "/out-" + std::to_string(++run));
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind(c.start, 0), 0u) << ended.out;
    EXPECT_EQ(ended.err, "");
  }
  EXPECT_EQ(FileText(file), "kept\n");
}

// A home folder the program cannot keep anything in ends the launch before anything runs.
TEST_F(HostLaunchTest, AnUnusableHomeEndsTheLaunchBeforeAnythingRuns) {
  const std::string file = home_.path() + "/plain-file";
  std::ofstream(file) << "kept\n";
  std::vector<std::pair<std::string, const char*>> homes = {
      {file, "it is not a folder"},
      {"/proc/quellmark-nowhere/home", "it cannot be opened"},
      // A folder that exists and can be locked, but in which nothing can be written.
      {"/proc/self", "nothing can be written in it"},
  };
  const std::string readOnly = home_.path() + "/read-only";
  if (geteuid() != 0) {  // A read-only folder is still writable for root.
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    homes.emplace_back(readOnly, "nothing can be written in it");
  }
  int run = 0;
  for (const auto& [home, why] : homes) {
    SCOPED_TRACE(home);
    const Ended ended =
        RunToEnd({QUELLMARK_HOST_PATH, "--bundle", Resources(), "--dart", "-"},
                 ChildEnvironment(home), home_.path() + "/out-" + std::to_string(++run));
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find("quellmark: cannot use the home folder " + home + ": " + why),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.out, "");
  }
  EXPECT_EQ(FileText(file), "kept\n");
  if (fs::exists(readOnly)) {
    EXPECT_TRUE(fs::is_empty(readOnly));
    ::chmod(readOnly.c_str(), 0755);  // So that the test's home can be removed.
  }
}

}  // namespace
