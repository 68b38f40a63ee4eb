// The desktop entry that makes the program the handler of the application's URL schemes
// (quellmark.desktop beside this file): it reads as a desktop entry and lists exactly the schemes
// the bundle's Info.plist declares; installed by scripts/install_desktop_entry.sh, it makes
// xdg-open launch the built program with a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

extern char** environ;

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("QUELLMARK_SOURCE_DIR");
  return dir ? dir : QUELLMARK_SOURCE_DIR;
}

// A desktop entry file: its groups in order, each a map of its keys. Comments and blank lines are
// skipped; a line that is none of these, or a key given twice in a group, fails the test.
using Groups = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
Groups ReadDesktopEntry(const std::string& path) {
  Groups groups;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      groups.emplace_back(line.substr(1, line.size() - 2), std::map<std::string, std::string>());
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || groups.empty()) {
      ADD_FAILURE_AT(path.c_str(), number) << "not a key line: " << line;
      continue;
    }
    const std::string key = line.substr(0, eq);
    for (char c : key) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << line;
    }
    EXPECT_TRUE(groups.back().second.emplace(key, line.substr(eq + 1)).second) << "twice: " << key;
  }
  return groups;
}

// The command a launcher that follows the desktop entry format runs for an Exec value and one
// URL, or why the value cannot run a program with it: a rule of the format broken, or no URL
// field code. The value is a string (escapes \s \n \t \r
// \\ undone first); arguments are separated by spaces and are either quoted whole in double
// quotes (where only \" \` \$ \\ may follow a backslash, and a bare ` or $ is not allowed) or
// hold none of the reserved characters; "%%" is a percent sign and "%" with a letter is a field
// code: the URL codes %u (one URL) and %U (a list, an argument of its own), the file codes %f
// and %F, which cannot carry a link, and %i %c %k and the deprecated %d %D %n %N %v %m, which
// carry no URL; at most one of %f %F %u %U, and none in a quoted argument.
struct Command {
  std::vector<std::string> argv;
  std::string broken;  // Why not; argv is empty then.
};
Command ExecCommand(const std::string& value, const std::string& url) {
  auto broken = [](std::string rule) { return Command{{}, std::move(rule)}; };
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    const char next = i + 1 < value.size() ? value[++i] : '\0';
    const std::string from = "sntr\\", to = " \n\t\r\\";
    const size_t k = next ? from.find(next) : std::string::npos;
    if (k == std::string::npos) return broken("a string escape other than \\s \\n \\t \\r \\\\");
    text += to[k];
  }
  struct Argument {
    std::string text;
    bool quoted = false;
  };
  std::vector<Argument> arguments;
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    Argument argument;
    if (text[i] == '"') {
      argument.quoted = true;
      for (++i;; ++i) {
        if (i >= text.size()) return broken("a quote that does not end");
        const char c = text[i];
        if (c == '"') break;
        if (c == '`' || c == '$') return broken("an unescaped ` or $ in quotes");
        if (c == '\\') {
          if (i + 1 >= text.size() ||
              std::string("\"`$\\").find(text[i + 1]) == std::string::npos) {
            return broken("a backslash in quotes before other than \" ` $ \\");
          }
          ++i;
        }
        argument.text += text[i];
      }
      ++i;
      if (i < text.size() && text[i] != ' ') return broken("an argument not quoted whole");
    } else {
      for (; i < text.size() && text[i] != ' '; ++i) {
        if (reserved.find(text[i]) != std::string::npos) {
          return broken(std::string("a reserved character unquoted: ") + text[i]);
        }
        argument.text += text[i];
      }
    }
    arguments.push_back(std::move(argument));
  }
  if (arguments.empty()) return broken("no program");
  Command command;
  int fileOrURLCodes = 0;
  for (size_t n = 0; n < arguments.size(); ++n) {
    const Argument& argument = arguments[n];
    std::string expanded;
    bool dropped = false;  // A code that expands to nothing here removes its argument.
    for (size_t i = 0; i < argument.text.size(); ++i) {
      const char c = argument.text[i];
      if (c != '%') {
        expanded += c;
        continue;
      }
      const char code = i + 1 < argument.text.size() ? argument.text[++i] : '\0';
      if (code == '%') {
        expanded += '%';
        continue;
      }
      if (argument.quoted) return broken("a field code in a quoted argument");
      if (n == 0) return broken("a field code in the program");
      if (std::string("fFuU").find(code) != std::string::npos && code) {
        if (++fileOrURLCodes > 1) return broken("more than one of %f %F %u %U");
        if ((code == 'F' || code == 'U') && argument.text.size() != 2) {
          return broken("%F or %U inside an argument");
        }
        if (code == 'f' || code == 'F') return broken("a file code, which cannot carry a link");
        expanded += url;
      } else if (std::string("ickdDnNvm").find(code) != std::string::npos && code) {
        dropped = dropped || argument.text.size() == 2;  // No icon; no location is needed.
      } else {
        return broken(std::string("an unknown field code %") + code);
      }
    }
    if (!dropped) command.argv.push_back(expanded);
  }
  if (fileOrURLCodes == 0) return broken("no %u: the link is not passed");
  return command;
}

// The reader above against Exec values whose reading the format decides, and values that cannot
// pass the link.
TEST(DesktopEntryTest, ExecValuesAreReadAsTheFormatDefinesThem) {
  using Argv = std::vector<std::string>;
  const std::string link = "quellmark://open?a=1&b=2";
  struct Case {
    const char* exec;
    Argv argv;  // Empty: the value breaks a rule.
  } cases[] = {
      {"quellmark %u", {"quellmark", link}},
      {"/opt/q/quellmark  --x %u", {"/opt/q/quellmark", "--x", link}},
      {"quellmark --url=%u", {"quellmark", "--url=" + link}},
      {"quellmark %U", {"quellmark", link}},
      {"\"/opt/my apps/quellmark\" %u", {"/opt/my apps/quellmark", link}},
      {"\"/opt/a\\\\\"b\" %u", {"/opt/a\"b", link}},
      {"\"/opt/a\\\\\\\\b\" %u", {"/opt/a\\b", link}},
      {"quellmark %i %u 100%%", {"quellmark", link, "100%"}},
      {"quellmark", {}},
      {"quellmark --dart -", {}},
      {"quellmark %u %u", {}},
      {"quellmark %u %U", {}},
      {"quellmark --x=%U", {}},
      {"quellmark %f", {}},
      {"quellmark \"%u\"", {}},
      {"quellmark %x %u", {}},
      {"quellmark %u %", {}},
      {"/opt/my apps/quellmark %u", {"/opt/my", "apps/quellmark", link}},
      {"/opt/q;rm/quellmark %u", {}},
      {"\"/opt/q/quellmark %u", {}},
      {"\"/opt/q\"x %u", {}},
      {"\"/opt/$q\" %u", {}},
      {"quellmark\\q %u", {}},
      {"%u", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const Command command = ExecCommand(c.exec, link);
    EXPECT_EQ(command.argv, c.argv) << c.exec << ": " << command.broken;
    EXPECT_EQ(command.broken.empty(), !c.argv.empty()) << c.exec;
  }
}

TEST(DesktopEntryTest, ItHandlesTheSchemesTheBundleDeclares) {
  const Groups groups = ReadDesktopEntry(SourceDir() + "/macos/Runner/quellmark.desktop");
  ASSERT_FALSE(groups.empty());
  ASSERT_EQ(groups[0].first, "Desktop Entry");
  const std::map<std::string, std::string>& entry = groups[0].second;
  EXPECT_EQ(entry.count("Name"), 1u);
  EXPECT_EQ(entry.count("Type") ? entry.at("Type") : "", "Application");
  // The program, given the one URL it is to open.
  EXPECT_EQ(entry.count("Exec") ? entry.at("Exec") : "", "quellmark %u");
  const Command command = ExecCommand(entry.count("Exec") ? entry.at("Exec") : "", "quellmark://x");
  EXPECT_EQ(command.argv, (std::vector<std::string>{"quellmark", "quellmark://x"}))
      << command.broken;

  std::set<std::string> listed;
  const std::string types = entry.count("MimeType") ? entry.at("MimeType") : "";
  EXPECT_EQ(types.back(), ';');
  for (size_t start = 0; start < types.size();) {
    const size_t end = types.find(';', start);
    listed.insert(types.substr(start, end - start));
    start = end == std::string::npos ? types.size() : end + 1;
  }

  std::set<std::string> declared;
  auto info = fnd::PropertyList::ReadFile(SourceDir() + "/macos/Runner/Resources/Info.plist");
  ASSERT_TRUE(info && info->dictionary());
  const fnd::Value* urlTypes = info->dictionary()->find(fnd::Value("CFBundleURLTypes"));
  ASSERT_TRUE(urlTypes && urlTypes->array());
  for (const fnd::Value& type : *urlTypes->array()) {
    ASSERT_TRUE(type.dictionary());
    const fnd::Value* schemes = type.dictionary()->find(fnd::Value("CFBundleURLSchemes"));
    ASSERT_TRUE(schemes && schemes->array());
    for (const fnd::Value& scheme : *schemes->array()) {
      std::string lowered = scheme.asString();  // Scheme names are case-insensitive.
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      declared.insert("x-scheme-handler/" + lowered);
    }
  }
  EXPECT_FALSE(declared.empty());
  EXPECT_EQ(listed, declared);
}

// How a program run by RunProgram() ended.
struct Ran {
  int status = -1;  // The exit status, 128 + the signal's number, or -1 when it did not end.
  std::string err;  // Standard output and standard error.
};

// Runs `arguments` (the program first, looked up in PATH) with exactly `environment` and an empty
// standard input, its output in `output`, until it ends (killed, with its process group, after a
// minute).
Ran RunProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
               const std::string& output) {
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // Its own group, to end it whole.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const bool spawned =
      posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  Ran ran;
  if (spawned) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done != pid) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else {
      ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  ran.err = text.str();
  return ran;
}

// Whether the database at `path` holds a campaign event ("_cmp") whose stored bytes hold `text`.
bool HoldsCampaignEvent(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM raw_events WHERE name = '_cmp'", -1, &statement,
                       nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      const std::string data(bytes ? bytes : "", sqlite3_column_bytes(statement, 0));
      found = found || data.find(text) != std::string::npos;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

// A user without a desktop session (no session variables, no display server: xdg-open's generic
// way) installs the entry with the script, and xdg-open launches the built program with the link:
// the program stores the link it was launched with as its campaign event. The entry is valid
// to desktop-file-validate. A build path the entry's Exec line cannot carry is refused.
TEST(DesktopEntryTest, XdgOpenLaunchesTheInstalledProgramWithTheLink) {
  fnd::ScopedTestHome home;
  const std::string root = home.path();
  for (const char* folder : {"/user", "/data", "/config", "/none", "/program-home"}) {
    std::filesystem::create_directories(root + folder);
  }
  const std::string token = "xdg_open_check";
  const std::string link = "quellmark://open?utm_source=" + token;
  // Only what the two tools read: a home, the XDG folders (none of the system's), a display name
  // that makes xdg-open look for a scheme handler (nothing connects to it), and the program's own.
  std::vector<std::string> environment = {
      "HOME=" + root + "/user",
      "XDG_DATA_HOME=" + root + "/data",
      "XDG_CONFIG_HOME=" + root + "/config",
      "XDG_DATA_DIRS=" + root + "/none",
      "XDG_CONFIG_DIRS=" + root + "/none",
      "DISPLAY=:quellmark-no-display",
      "QUELLMARK_HOME=" + root + "/program-home",
      "QUELLMARK_SERVICE_URL=http://127.0.0.1:9",
  };
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    for (const char* kept : {"PATH=", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=",
                             "TSAN_OPTIONS=", "TMPDIR="}) {
      if (text.rfind(kept, 0) == 0) environment.push_back(text);
    }
  }
  const std::string program = QUELLMARK_HOST_PATH;
  const std::string build =
      std::filesystem::path(program).parent_path().parent_path().parent_path().string();
  const std::string script = SourceDir() + "/scripts/install_desktop_entry.sh";
  const std::string installed = root + "/data/applications/quellmark.desktop";

  // A build folder whose path holds a space: refused, nothing installed.
  const std::string spaced = root + "/build with space";
  std::filesystem::create_directories(spaced + "/macos/Runner");
  std::filesystem::create_symlink(program, spaced + "/macos/Runner/quellmark");
  std::vector<std::string> withSpaced = environment;
  withSpaced.push_back("QUELLMARK_BUILD_DIR=" + spaced);
  const Ran refused = RunProgram({"bash", script}, withSpaced, root + "/refused.log");
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot be written in a desktop entry"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(installed));

  std::vector<std::string> withBuild = environment;
  withBuild.push_back("QUELLMARK_BUILD_DIR=" + build);
  const Ran install = RunProgram({"bash", script}, withBuild, root + "/install.log");
  ASSERT_EQ(install.status, 0) << install.err;
  ASSERT_TRUE(std::filesystem::exists(installed)) << install.err;
  const Ran valid =
      RunProgram({"desktop-file-validate", installed}, environment, root + "/validate.log");
  EXPECT_EQ(valid.status, 0) << valid.err;
  // A launcher that follows the entry's field codes runs the built program with the link (xdg-open
  // would append the link to a line without one).
  const Groups groups = ReadDesktopEntry(installed);
  ASSERT_FALSE(groups.empty());
  const std::map<std::string, std::string>& entry = groups[0].second;
  const Command command = ExecCommand(entry.count("Exec") ? entry.at("Exec") : "", link);
  EXPECT_EQ(command.argv, (std::vector<std::string>{program, link})) << command.broken;

  const Ran opened = RunProgram({"xdg-open", link}, environment, root + "/open.log");
  EXPECT_EQ(opened.status, 0) << opened.err;
  // The link became the launch's campaign event.
  bool kept = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/program-home")) {
    if (entry.path().extension() == ".sql") kept = kept || HoldsCampaignEvent(entry.path(), token);
  }
  EXPECT_TRUE(kept) << "the program did not run with the link\n" << opened.err;
}

}  // namespace
