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

}  // namespace

std::string EscapedForMessage(std::string_view input) {
  const std::string text = fnd::CutEcho(input);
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
