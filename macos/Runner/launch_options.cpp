#include "macos/Runner/launch_options.h"

#include "platform/foundation/process_info.h"
#include "platform/foundation/text.h"

namespace runner {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 0;
  if (length == 0 || length > text.size()) return 0;
  return fnd::IsValidUTF8(text.substr(0, length)) ? length : 0;
}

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

bool IsSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the "@" that ends a user info at `i`: 1 for "@", 3 or more for "@" written as
// "%40" (also encoded again: "%2540", ...), or 0.
size_t AtSignLength(std::string_view text, size_t i) {
  if (text[i] == '@') return 1;
  if (text[i] != '%') return 0;
  size_t j = i + 1;
  while (text.substr(j, 2) == "25") j += 2;
  return text.substr(j, 2) == "40" ? j + 2 - i : 0;
}

// Where the scheme of the first "scheme:" in `text` begins (its first letter), or npos. The run of
// scheme characters before a colon must hold a letter ("127.0.0.1:9" is no scheme).
size_t FirstSchemeStart(std::string_view text) {
  for (size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    size_t run = colon;
    while (run > 0 && IsSchemeCharacter(text[run - 1])) --run;
    for (size_t i = run; i < colon; ++i) {
      if (IsLetter(text[i])) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string WithoutUserInfo(std::string_view text, URLText kind) {
  // The user info is taken as wide as it may be: from just after the scheme's colon and slashes
  // to the last "@" of the whole text, whatever lies between (a "/", "?", "#", "@", blank or
  // another URL: a password may hold any of them). Without slashes after the colon ("bob:pw@host",
  // "http:bob:pw@host") the scheme may itself be the user's name, so it goes too, with whatever is
  // written against it before (up to a blank or an "="). Masking too much only shortens a
  // message; masking too little shows a password.
  size_t scheme = FirstSchemeStart(text);
  size_t start = 0;  // Where the part that may be user info begins.
  if (scheme == std::string_view::npos) {
    if (kind == URLText::kMayHoldURLs) return std::string(text);
  } else {
    start = scheme;
    if (kind == URLText::kIsURL) {
      start = 0;
    } else {
      while (start > 0 && static_cast<unsigned char>(text[start - 1]) > ' ' &&
             text[start - 1] != '=') {
        --start;
      }
    }
    size_t afterColon = text.find(':', scheme) + 1;
    size_t authority = afterColon;
    while (authority < text.size() && (text[authority] == '/' || text[authority] == '\\')) {
      ++authority;
    }
    if (start == scheme && authority > afterColon) start = authority;
  }
  size_t at = std::string_view::npos;
  for (size_t i = text.size(); i > start; --i) {
    if (AtSignLength(text, i - 1) > 0) {
      at = i - 1;
      break;
    }
  }
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

std::string EscapedForMessage(std::string_view input) {
  // The user info goes before the cut, so that a cut cannot leave a password without its "@".
  const std::string text = fnd::CutEcho(WithoutUserInfo(input));
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = std::string_view(text).substr(i);
    const size_t length = SequenceLength(rest);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 0) {  // Not UTF-8.
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
      ++i;
      continue;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A C1 control (U+0080 to U+009F): some terminals act on it.
      const auto low = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += hex[low >> 4];
      out += hex[low & 15];
    } else if (length > 1) {
      out.append(rest.substr(0, length));
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == 0x1B) {
      out += "\\e";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
    i += length;
  }
  return out;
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
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (argument.empty() || !isAlpha(argument[0])) return false;
  for (size_t i = 1; i < argument.size(); ++i) {
    const char c = argument[i];
    if (c == ':') return true;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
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
