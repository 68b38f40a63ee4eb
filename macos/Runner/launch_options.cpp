#include "macos/Runner/launch_options.h"

#include <cctype>

#include "platform/foundation/process_info.h"
#include "platform/foundation/text.h"

namespace runner {

namespace {

// The first --bundle of the line, skipping flags' values; nullopt without one.
std::optional<std::string> FirstBundle(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--bundle") {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
    if (argument.rfind("--bundle=", 0) == 0) return argument.substr(9);
    if (argument == "--dart" || argument == "--os-version" || argument == "--service-url") ++i;
  }
  return std::nullopt;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeCharacter(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of `c` at `i` of `text`, written as itself or percent-encoded once or more ("@" as
// "%40", "%2540", ...), or 0.
size_t MarkLength(std::string_view text, size_t i, char c) {
  if (text[i] == c) return 1;
  if (text[i] != '%') return 0;
  size_t j = i + 1;
  while (text.substr(j, 2) == "25") j += 2;
  if (j + 2 > text.size()) return 0;
  static const char* hex = "0123456789ABCDEF";
  const auto code = static_cast<unsigned char>(c);
  const auto upper = [](char d) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
  };
  return upper(text[j]) == hex[code >> 4] && upper(text[j + 1]) == hex[code & 15] ? j + 2 - i : 0;
}

// Where the scheme and colon at `start` of `text` end ("http:"), or npos when none begins there.
size_t SchemeEnd(std::string_view text, size_t start) {
  if (start >= text.size() || !IsLetter(text[start])) return std::string_view::npos;
  size_t i = start + 1;
  while (i < text.size() && IsSchemeCharacter(text[i])) ++i;
  return i < text.size() && text[i] == ':' ? i + 1 : std::string_view::npos;
}

}  // namespace

std::string WithoutUserInfo(std::string_view text, URLText kind) {
  // The user info is taken as wide as it may be, up to the last "@" of the whole text, whatever
  // lies before it (a "/", "?", "#", "@", blank or another URL: a password may hold any of them).
  // In any text, a password needs a colon before that "@", and the part masked starts where the
  // word of the first colon does (after a blank or an "="); a text meant as a URL is masked from
  // its start. A scheme with slashes at that start ("http://", "http:/", "http:\\") is kept:
  // without slashes it may be the user's name ("bob:pw@host"). Masking too much only shortens a
  // message; masking too little shows a password.
  size_t at = std::string_view::npos;
  for (size_t i = text.size(); i > 0; --i) {
    if (MarkLength(text, i - 1, '@') > 0) {
      at = i - 1;
      break;
    }
  }
  if (at == std::string_view::npos) return std::string(text);
  size_t start = 0;
  if (kind == URLText::kMayHoldURLs) {
    size_t colon = 0;
    while (colon < at && MarkLength(text, colon, ':') == 0) ++colon;
    if (colon == at) return std::string(text);  // A name at most, no password.
    start = colon;
    while (start > 0 && static_cast<unsigned char>(text[start - 1]) > ' ' &&
           text[start - 1] != '=') {
      --start;
    }
  }
  if (size_t scheme = SchemeEnd(text, start); scheme != std::string_view::npos) {
    size_t authority = scheme;
    while (authority < at && (text[authority] == '/' || text[authority] == '\\')) ++authority;
    if (authority > scheme) start = authority;
  }
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

std::string EscapedForMessage(std::string_view input) {
  // The user info goes before the cut, so that a cut cannot leave a password without its "@".
  return fnd::EscapeControlCharacters(fnd::CutEcho(WithoutUserInfo(input)));
}

std::string QuotedForMessage(std::string_view text) {
  std::string quoted = "\"";
  for (char c : EscapedForMessage(text)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool IsLaunchURL(const std::string& argument) {
  return SchemeEnd(argument, 0) != std::string_view::npos;
}

std::optional<LaunchOptions> ParseLaunchOptions(const std::vector<std::string>& arguments,
                                                std::string* error) {
  auto fail = [error](std::string message) -> std::optional<LaunchOptions> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  LaunchOptions options;
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    if (flag == "--help" || flag == "-h" || flag == "--version") {
      LaunchOptions asked;
      (flag == "--version" ? asked.version : asked.help) = true;
      if (asked.version) asked.bundlePath = FirstBundle(arguments);
      return asked;
    }
    if (flag.size() > 1 && flag[0] == '-' && flag[1] != '-') continue;  // The platform's own.
    if (IsLaunchURL(flag)) {
      if (options.openURL) return fail("only one URL can be opened at launch");
      options.openURL = flag;
      continue;
    }
    std::optional<std::string> value;
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    std::optional<std::string>* target = nullptr;
    if (flag == "--bundle") {
      target = &options.bundlePath;
    } else if (flag == "--dart") {
      target = &options.dartScript;
    } else if (flag == "--os-version") {
      target = &options.osVersion;
    } else if (flag == "--service-url") {
      target = &options.serviceURL;
    } else {
      return fail("unknown argument " + QuotedForMessage(arguments[i]));
    }
    if (*target) return fail(flag + " given twice");
    if (!value) {
      if (i + 1 >= arguments.size()) return fail(flag + " needs a value");
      value = arguments[++i];
    }
    if (value->empty()) return fail(flag + " needs a non-empty value");
    if (target == &options.osVersion && fnd::ProcessInfo::ParseVersion(*value).majorVersion <= 0) {
      return fail("--os-version needs a version such as 14.2, not " + QuotedForMessage(*value));
    }
    *target = std::move(value);
  }
  return options;
}

}  // namespace runner
