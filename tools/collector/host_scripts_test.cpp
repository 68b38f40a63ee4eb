// What a person runs first, through the real program: the example console scripts, and
// scripts/run.sh (the README's "build and run" command).

#include <sys/stat.h>

#include "tools/collector/host_road_test_support.h"

namespace {

using HostScriptsTest = HostRoadTest;

std::string Resources() { return SourceDir() + "/macos/Runner/Resources"; }

// The output's lines, each parsed (a line that is not JSON fails the test).
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// Each example does what it shows without an error line or an error reply: the session ID is
// asked for once the analytics have started, and it is a number.
TEST_F(HostScriptsTest, TheExamplesRunWithoutErrorsAndGetASessionId) {
  const RefusingPort refusing;  // No request leaves the machine.
  struct Case {
    const char* name;
    size_t sessionIds;  // getSessionId replies expected.
  } cases[] = {{"console", 1}, {"analytics", 1}, {"auth", 0}, {"virelda", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = RunToEnd(
        {QUELLMARK_HOST_PATH, "--bundle", Resources(), "--service-url", refusing.url(), "--dart",
         SourceDir() + "/examples/" + c.name + ".jsonl"},
        ChildEnvironment(home_.path() + "/" + c.name), home_.path() + "/" + c.name + ".out");
    EXPECT_EQ(ended.status, 0) << ended.err;
    size_t sessionIds = 0;
    for (const Json& line : JsonLines(ended.out)) {
      EXPECT_FALSE(line.contains("error")) << line.dump();
      const std::string channel = line.value("channel", "");
      if (channel.size() < 13 || channel.substr(channel.size() - 13) != ".getSessionId") continue;
      ++sessionIds;
      const Json& reply = line["reply"];
      ASSERT_TRUE(reply.is_array() && reply.size() == 1) << line.dump();
      EXPECT_TRUE(reply[0].is_number_integer() || reply[0].contains("$int64")) << line.dump();
    }
    EXPECT_EQ(sessionIds, c.sessionIds);
    EXPECT_EQ(ended.out.find("Stacktrace"), std::string::npos);
  }
}

// scripts/run.sh with the build as it is: stand-ins for cmake, dpkg-query, apt-get and sudo on
// the PATH answer as on a machine where one package is missing and the build has nothing to do,
// each saying so on standard output as the real ones do.
class RunScriptTest : public HostRoadTest {
 protected:
  RunScriptTest() {
    bin_ = home_.path() + "/bin";
    tmp_ = home_.path() + "/tmp";
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    Tool("cmake", "case \"$1\" in --build) echo 'ninja: no work to do.' ;; esac");
    Tool("dpkg-query",
         "for p; do :; done; [ \"$p\" = duktape-dev ] || printf 'install ok installed'");
    Tool("apt-get", "echo 'Reading package lists... Done'");
    Tool("sudo", "exec \"$@\"");
  }

  void Tool(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Runs scripts/run.sh with `arguments`, its temporary folder tmp_, and the build of this test.
  Ended Run(const std::vector<std::string>& arguments, const std::string& serviceURL) {
    const std::string build =
        fs::path(QUELLMARK_HOST_PATH).parent_path().parent_path().parent_path();
    std::vector<std::string> environment;
    for (const std::string& entry : ChildEnvironment(home_.path() + "/unused")) {
      if (entry.rfind("QUELLMARK_HOME=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
          entry.rfind("PATH=", 0) == 0 || entry.rfind("QUELLMARK_BUILD_DIR=", 0) == 0) {
        continue;
      }
      environment.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    environment.push_back("PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    environment.push_back("TMPDIR=" + tmp_);
    environment.push_back("QUELLMARK_BUILD_DIR=" + build);
    // The first run of the script takes its service URL from the environment: nothing leaves.
    environment.push_back("QUELLMARK_SERVICE_URL=" + serviceURL);
    std::vector<std::string> command = {"/bin/bash", SourceDir() + "/scripts/run.sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunToEnd(command, environment, home_.path() + "/run-" + std::to_string(++runs_));
  }

  std::string bin_, tmp_;
};

// Standard output holds only the program's and the collector's JSON lines, the script ends with
// the program's status, and it leaves no temporary folder behind.
TEST_F(RunScriptTest, OutputHoldsOnlyJsonLinesAndNothingIsLeftBehind) {
  const RefusingPort refusing;
  const std::string script = home_.path() + "/core.jsonl";
  std::ofstream(script) << R"({"send": "dev.flutter.pigeon.zudiroru_core_platform_interface.)"
                        << R"(ZudiroruCoreHostApi.initializeCore", "message": null})"
                        << "\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    bool anOutput;       // Whether standard output holds lines.
    bool fromCollector;  // Whether they include the collector's record of a request.
  } cases[] = {
      {"a console script", {"--dart", script}, 0, true, false},
      {"a console script that is missing", {"--dart", home_.path() + "/missing"}, 1, false, false},
      {"the road of events", {}, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = Run(c.arguments, refusing.url());
    EXPECT_EQ(ended.status, c.status) << ended.err;
    const std::vector<Json> lines = JsonLines(ended.out);
    EXPECT_EQ(!lines.empty(), c.anOutput) << ended.out;
    bool request = false;
    for (const Json& line : lines) request = request || line.contains("request");
    EXPECT_EQ(request, c.fromCollector) << ended.out;
    EXPECT_NE(ended.err.find("ninja: no work to do."), std::string::npos) << ended.err;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "left behind in the temporary folder";
  }
}

}  // namespace
