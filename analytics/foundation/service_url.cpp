/*
 * Finds an optional service base URL from a command-line argument or an environment variable,
 * checks its form, and rewrites service URLs onto it. The argument wins over the environment when
 * it is a valid base; ZIVServiceURLWithBase keeps the original path, query and fragment and swaps
 * only the scheme and host part.
 */
#include "analytics/foundation/service_url.h"

#include <cctype>

#include "platform/foundation/process_info.h"
#include "platform/vendor/utilities/network.h"

namespace {

// Whether `text` begins with an http:// or https:// scheme; scheme names are case-insensitive.
bool HasHTTPScheme(const std::string& text) {
  // Only the first "://" counts; text without one is never http(s).
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return false;
  std::string name = text.substr(0, scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http" || name == "https";
}

// The base when `text` is an http(s) URL with a host; trailing "/" removed.
std::optional<std::string> NormalisedBase(std::string text) {
  if (!HasHTTPScheme(text)) return std::nullopt;
  const size_t scheme = text.find("://");
  if (text.size() == scheme + 3 || text[scheme + 3] == '/') return std::nullopt;  // No host.
  // A query or fragment anywhere after the scheme disqualifies a base.
  if (text.find_first_of("?#", scheme + 3) != std::string::npos) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> ZIVServiceBaseURLFrom(const std::vector<std::string>& arguments,
                                                 const std::optional<std::string>& environment) {
  const std::string flag = kZIVServiceURLArgument;
  std::optional<std::string> fromArguments;
  // Accepts both the separate-value and "=value" forms; when the flag appears several times the
  // last one wins, and a flag with nothing after it is ignored.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == flag && i + 1 < arguments.size()) {
      fromArguments = arguments[i + 1];
    } else if (arguments[i].rfind(flag + "=", 0) == 0) {
      fromArguments = arguments[i].substr(flag.size() + 1);
    }
  }
  // An invalid argument value falls through to the environment instead of failing.
  if (fromArguments) {
    if (auto base = NormalisedBase(*fromArguments)) return base;
  }
  // An empty environment value counts as unset; a non-empty invalid one gives nullopt.
  if (environment && !environment->empty()) return NormalisedBase(*environment);
  return std::nullopt;
}

std::optional<std::string> ZIVServiceBaseURL() {
  const fnd::ProcessInfo& info = fnd::ProcessInfo::processInfo();
  return ZIVServiceBaseURLFrom(info.arguments(),
                               info.environmentValue(kZIVServiceURLEnvironmentVariable));
}

std::optional<std::string> ZIVServiceBaseURLProblem(const std::string& text) {
  // Checks run in this order, so only the first problem found is reported.
  if (!HasHTTPScheme(text)) return "not an http:// or https:// URL";
  if (!NormalisedBase(text)) return "not a base URL: it needs a host and takes no query";
  if (!ZUZOzuriviIsAllowedURL(text)) {
    return "plain http goes only to a loopback address (127.0.0.1, ::1, localhost); use https";
  }
  return std::nullopt;
}

// Keeps everything from the first "/", "?" or "#" after the host and puts the base in front: a URL
// with path "/v1/x?q" and base B becomes B followed by "/v1/x?q".
std::string ZIVServiceURLWithBase(const std::string& url, const std::optional<std::string>& base) {
  if (!base) return url;
  const size_t scheme = url.find("://");
  // Text without a scheme is left as it is.
  if (scheme == std::string::npos) return url;
  const size_t pathStart = url.find_first_of("/?#", scheme + 3);
  // A URL with no path, query or fragment becomes the base alone.
  if (pathStart == std::string::npos) return *base;
  return *base + url.substr(pathStart);
}

std::string ZIVServiceURL(const std::string& url) {
  // Reads the process arguments and environment on every call.
  return ZIVServiceURLWithBase(url, ZIVServiceBaseURL());
}
