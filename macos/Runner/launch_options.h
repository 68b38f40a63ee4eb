// The command line of the quellmark executable:
//
//   quellmark [--bundle DIR] [--dart FILE|-] [--os-version VERSION] [--service-url URL] [-Name ...]
//             [URL]
//   quellmark --help | -h | --version
//
// --bundle points the main bundle at DIR (Info.plist and the default options file); --dart runs
// the Dart console (dart_console.h) on FILE, or on standard input for "-"; --os-version sets the
// macOS version the host reports ("14.2"), over the Info.plist key kOSVersionInfoKey;
// --service-url sends every analytics service request to URL (analytics/foundation/service_url.h
// reads it). Each flag may be given once; "--flag=value" is accepted too. Arguments with a single
// dash ("-Name", such as the analytics debug switch "-ZIVAnalyticsDebugEnabled") are the
// platform's own launch arguments, read by the libraries themselves; they pass untouched, all but
// "-h". --help (or -h) asks for the usage and --version for the version of the application's
// bundle (--bundle's when the line has one): either one wins over every other argument, and
// nothing is launched.
//
// URL is the link the application is launched to open, as a desktop entry that declares the URL
// schemes the application handles passes it: an argument that is not a flag's value, does not
// begin with "-" and begins with a scheme and a colon (a letter, then letters, digits, "+", "-"
// or ".", then ":"), such as "quellmark://open?utm_source=mail". At most one is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

struct LaunchOptions {
  std::optional<std::string> bundlePath;
  std::optional<std::string> dartScript;  // "-" for standard input.
  std::optional<std::string> osVersion;
  std::optional<std::string> serviceURL = std::nullopt;
  std::optional<std::string> openURL = std::nullopt;  // The URL to open at launch.
  bool help = false;     // --help or -h: print the usage, launch nothing.
  bool version = false;  // --version: print the version, launch nothing.
  bool operator==(const LaunchOptions&) const = default;
};

// The usage line printed on a bad command line (and first in the help).
inline constexpr const char* kUsage =
    "usage: quellmark [--bundle DIR] [--dart FILE|-] [--os-version VERSION] [--service-url URL] "
    "[URL]";

// What --help prints after the usage line.
inline constexpr const char* kHelp =
    "  --bundle DIR           the application bundle: Info.plist and the default options file\n"
    "  --dart FILE|-          play the Dart side from FILE (or standard input), one JSON request\n"
    "                         a line\n"
    "  --os-version VERSION   the macOS version the host reports, such as 14.2\n"
    "  --service-url URL      send every analytics service request to URL (https, or http to a\n"
    "                         loopback address); QUELLMARK_SERVICE_URL does the same\n"
    "  URL                    a link to open at launch, such as quellmark://open?utm_source=mail\n"
    "  -Name ...              launch arguments the libraries read themselves\n"
    "  -h, --help             print this help\n"
    "  --version              print the version\n"
    "The program keeps its data in QUELLMARK_HOME (default $XDG_DATA_HOME/quellmark, else\n"
    "~/.local/share/quellmark), one running program per folder.";

// The bundle's Info.plist key naming the macOS version the host reports.
inline constexpr const char* kOSVersionInfoKey = "QuellmarkSystemVersion";

// What a text that WithoutUserInfo() masks is: any text, which may hold URLs, or a text meant as
// one URL (a service URL).
enum class URLText { kMayHoldURLs, kIsURL };

// `text` with the user info of the URLs in it (a name and often a password, before "@") replaced
// by "***": from the word that holds the text's first colon (from the start of a kIsURL text) to
// the LAST "@" of the text, across any "/", "?", "#", "@" or blank a password may hold. A scheme
// followed by any number of "/" or "\\" at the start of that part stays ("http:/***@host");
// without slashes the scheme may be the user's name and is masked too ("bob:pw@host" becomes
// "***@host"). A colon or "@" may also be percent-encoded ("%3A", "%40", "%2540"). A text whose
// "@" has no colon before it holds no password and is kept, unless it is kIsURL. This may mask
// more than the user info (an "@" in a path); it never shows a part of it.
std::string WithoutUserInfo(std::string_view text, URLText kind = URLText::kMayHoldURLs);

// `text` (an argument, a path, a value from the environment) as a message may echo it: the user
// info of any URL in it masked (WithoutUserInfo()), cut to fnd::kEchoLimit bytes, its control
// characters escaped (fnd::EscapeControlCharacters(), as the engine's log lines are).
std::string EscapedForMessage(std::string_view text);

// EscapedForMessage(text) in double quotes, a double quote inside written as "\"".
std::string QuotedForMessage(std::string_view text);

// Whether `argument` is a URL to open: it begins with a scheme and a colon (see above).
bool IsLaunchURL(const std::string& argument);

// Parses the arguments (the program name first). nullopt, with a message naming the problem in
// *error when given, for an unknown argument, a flag without its value, a flag given twice, an
// --os-version that is not a version, or a second URL. The first --help, -h or --version that is
// no flag's value answers at once: options with only `help` set, or with `version` set and the
// first --bundle of the line (the bundle whose version is asked for) when there is one.
std::optional<LaunchOptions> ParseLaunchOptions(const std::vector<std::string>& arguments,
                                                std::string* error = nullptr);

}  // namespace runner
