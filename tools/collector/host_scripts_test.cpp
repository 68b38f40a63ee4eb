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

  // Runs scripts/`script` with `arguments`, its temporary folder tmp_, the build of this test and
  // the stand-ins first on the PATH.
  Ended RunScript(const std::string& script, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extra) {
    const std::string build =
        fs::path(QUELLMARK_HOST_PATH).parent_path().parent_path().parent_path();
    std::vector<std::string> environment;
    for (const std::string& entry : ChildEnvironment(home_.path() + "/unused", extra)) {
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
    std::vector<std::string> command = {"/bin/bash", SourceDir() + "/scripts/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunToEnd(command, environment, home_.path() + "/run-" + std::to_string(++runs_));
  }
  // scripts/run.sh; its first run of the program takes its service URL from the environment.
  Ended Run(const std::vector<std::string>& arguments, const std::string& serviceURL) {
    return RunScript("run.sh", arguments, {"QUELLMARK_SERVICE_URL=" + serviceURL});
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

// scripts/install_desktop_entry.sh writes the desktop entry with the built program in its Exec
// line to the user's applications folder and makes it the default for each scheme it lists.
TEST_F(RunScriptTest, TheDesktopEntryIsInstalledForEachOfItsSchemes) {
  const std::string log = home_.path() + "/calls.log";
  Tool("xdg-mime", "echo \"xdg-mime $*\" >>'" + log + "'");
  Tool("update-desktop-database", "echo \"update-desktop-database $*\" >>'" + log + "'");
  const std::string data = home_.path() + "/data";
  const Ended ended = RunScript("install_desktop_entry.sh", {}, {"XDG_DATA_HOME=" + data});
  ASSERT_EQ(ended.status, 0) << ended.err;

  // The shipped entry, but for the Exec line.
  const std::string shipped = FileText(SourceDir() + "/macos/Runner/quellmark.desktop");
  const std::string installed = FileText(data + "/applications/quellmark.desktop");
  std::string expected, types;
  std::istringstream lines(shipped);
  for (std::string line; std::getline(lines, line);) {
    // Unquoted: xdg-open without a desktop session does not find a quoted path.
    if (line.rfind("Exec=", 0) == 0) line = std::string("Exec=") + QUELLMARK_HOST_PATH + " %u";
    if (line.rfind("MimeType=", 0) == 0) types = line.substr(9);
    expected += line + "\n";
  }
  EXPECT_EQ(installed, expected);
  std::string calls;
  for (size_t start = 0; start < types.size();) {
    const size_t end = types.find(';', start);
    const std::string type = types.substr(start, end - start);
    if (!type.empty()) calls += "xdg-mime default quellmark.desktop " + type + "\n";
    start = end == std::string::npos ? types.size() : end + 1;
  }
  calls += "update-desktop-database " + data + "/applications\n";
  EXPECT_EQ(FileText(log), calls);
  EXPECT_NE(calls.find("x-scheme-handler/quellmark\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
