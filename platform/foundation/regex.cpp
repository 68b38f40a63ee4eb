/*
 * Wraps ICU's regular-expression engine. Compile turns a UTF-8 pattern into a Compiled record
 * holding the ICU pattern and its group count, shared by every copy of the Regex. Each match call
 * converts the subject to UTF-16, makes a fresh matcher through MakeMatcher with that Regex's time
 * limit, and reads the results back with CurrentMatch. Because offsets come straight from ICU,
 * every range counts UTF-16 units. ICU failures go into the caller's Error through SetError, and
 * the call then answers nullopt. The free functions before the class answer questions about a
 * pattern's text as ICU itself reads it.
 */
#include "platform/foundation/regex.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <array>
#include <cctype>

#include "platform/foundation/icu_error.h"
#include "platform/foundation/text.h"

namespace fnd {

namespace {

constexpr int64_t kRegexPatternInvalidCode = 2048;  // The platform's formatting error.

// ICU counts in 32-bit lengths; subjects past 2 GiB are cut there.
int32_t ClampedLength(size_t size) {
  // A 3 GiB subject yields INT32_MAX here, so only its first 2^31-1 bytes or units are converted.
  return size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

// Each option bit is mapped on its own; any bit not listed here is dropped, so an unknown option
// is ignored rather than refused.
uint32_t ToICUFlags(uint32_t options) {
  uint32_t flags = 0;
  if (options & Regex::kCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & Regex::kAllowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  if (options & Regex::kIgnoreMetacharacters) flags |= UREGEX_LITERAL;
  if (options & Regex::kDotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options & Regex::kAnchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (options & Regex::kUseUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
  if (options & Regex::kUseUnicodeWordBoundaries) flags |= UREGEX_UWORD;
  return flags;
}

icu::UnicodeString FromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), ClampedLength(s.size())));
}

// This constructor copies the units. The progress overload of firstMatch uses the read-only alias
// form instead.
icu::UnicodeString FromUTF16View(std::u16string_view s) {
  return icu::UnicodeString(s.data(), ClampedLength(s.size()));
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

// The table is a function-local static, built once on the first call. Code points below 256 are
// answered from it, and all others ask ICU each time.
bool RegexPatternBlank(char32_t c) {
  // The first 256 from a table made once of the library's answers: a pattern's blanks are read
  // unit by unit.
  static const std::array<bool, 256> kLatin1 = [] {
    std::array<bool, 256> table{};
    for (UChar32 u = 0; u < 256; ++u) table[u] = u_hasBinaryProperty(u, UCHAR_PATTERN_WHITE_SPACE);
    return table;
  }();
  if (c < kLatin1.size()) return kLatin1[c];
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_PATTERN_WHITE_SPACE);
}

bool RegexCommentEnd(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028; }

// The ASCII test must come first: casting unit 0x161 to char leaves 0x61, 'a', which would wrongly
// be found in the list.
bool RegexUnescapedEscape(char16_t letter) {
  return letter < 0x80 &&
         std::string_view("acefnrtuUx").find(static_cast<char>(letter)) != std::string_view::npos;
}

// Gives nullopt when `letter` is past the end, or when the pattern is too long for ICU's 32-bit
// offsets. For u"\\x41" with letter 1, ICU reads "x41", moves offset to 4, and the answer is
// {0x41, 4}.
std::optional<RegexEscape> RegexUnescapeAt(std::u16string_view pattern, size_t letter) {
  if (letter >= pattern.size() || pattern.size() > INT32_MAX) return std::nullopt;
  // The lambda captures nothing, so it converts to the plain function pointer that ICU takes. The
  // view reaches it through the context pointer.
  auto unitAt = [](int32_t offset, void* context) -> UChar {
    return static_cast<UChar>((*static_cast<std::u16string_view*>(context))[offset]);
  };
  int32_t offset = static_cast<int32_t>(letter);
  const UChar32 c = u_unescapeAt(unitAt, &offset, static_cast<int32_t>(pattern.size()), &pattern);
  // An offset that did not move, or a negative character, means ICU read no escape at this
  // position.
  if (offset == static_cast<int32_t>(letter) || c < 0) return std::nullopt;
  return RegexEscape{static_cast<char32_t>(c), static_cast<size_t>(offset)};
}

// Reached only through shared_ptr<const>, so after Compile no copy of the Regex can change it.
struct Regex::Compiled {
  std::string pattern;
  uint32_t options = 0;
  std::unique_ptr<icu::RegexPattern> icu;
  size_t groups = 0;  // Capture groups.
};

Regex::~Regex() = default;

std::optional<Regex> Regex::Compile(std::string_view pattern, uint32_t options, Error* error) {
  auto compiled = std::make_shared<Compiled>();
  // The pattern is kept as given, for pattern() and error messages.
  compiled->pattern = std::string(pattern);
  compiled->options = options;
  UParseError parse{};
  UErrorCode status = U_ZERO_ERROR;
  compiled->icu.reset(
      icu::RegexPattern::compile(FromUTF8(pattern), ToICUFlags(options), parse, status));
  // Both tests are needed: a failed status and a null pattern are each treated as a compile
  // failure.
  if (U_FAILURE(status) || !compiled->icu) {
    Error underlying = ErrorFromICU(status, "compile regular expression");
    // The underlying reason joins ICU's description of the status with the offset ICU reported in
    // `parse`.
    SetError(error, InvalidPatternError(pattern, underlying.localizedDescription() + " at offset " +
                                                     std::to_string(parse.offset)));
    return std::nullopt;
  }
  // The count is on a matcher; a throwaway one over the empty text answers it.
  std::unique_ptr<icu::RegexMatcher> m(compiled->icu->matcher(status));
  // If the throwaway matcher cannot be made, groups stays 0 and Compile still succeeds.
  if (U_SUCCESS(status) && m) compiled->groups = static_cast<size_t>(m->groupCount());
  return Regex(std::move(compiled));
}

// The underlying error is stored as text only, so the caller's reason and ICU's description take
// the same form.
Error Regex::InvalidPatternError(std::string_view pattern, const std::string& reason) {
  Dictionary info;
  // The whole pattern is stored here, however long; only the message below is shortened.
  info.set("NSInvalidValue", std::string(pattern));
  // The message quotes at most the pattern's first kEchoLimit bytes: a pattern may be huge.
  info.set(kLocalizedDescriptionKey, "The value \u201c" + CutEcho(pattern) + "\u201d is invalid.");
  info.set(kUnderlyingErrorKey, reason);
  return Error(kCocoaErrorDomain, kRegexPatternInvalidCode, std::move(info));
}

const std::string& Regex::pattern() const { return compiled_->pattern; }
uint32_t Regex::options() const { return compiled_->options; }

size_t Regex::numberOfCaptureGroups() const { return compiled_->groups; }

namespace {

// Runs `body` with a matcher over `input` set up with the time limit. The matcher keeps a
// reference to the input, so the input must outlive it (it does: both live in the caller).
std::unique_ptr<icu::RegexMatcher> MakeMatcher(const icu::RegexPattern& pattern,
                                               const icu::UnicodeString& input, int32_t limit,
                                               Error* error) {
  // The time limit is set only on a matcher that was made, and a failed setTimeLimit fails the
  // whole call, so no matcher is returned without its limit.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
  if (U_SUCCESS(status) && m) m->setTimeLimit(limit, status);
  if (U_FAILURE(status) || !m) {
    SetError(error, ErrorFromICU(status, "create regular-expression matcher"));
    return nullptr;
  }
  return m;
}

// Reads groups 0 through groupCount, so groups[i] lines up with capture group i. A group that took
// no part reports start -1 and gets Range{} with empty text. The status is reset so the groups
// after it are still read. For "(a)|(b)" on "xb", group 1 is Range{} and group 2 is {1,1}.
RegexMatch CurrentMatch(icu::RegexMatcher& m) {
  RegexMatch match;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t groups = m.groupCount();
  for (int32_t g = 0; g <= groups; ++g) {
    int32_t start = m.start(g, status);
    int32_t end = m.end(g, status);
    if (U_FAILURE(status) || start < 0) {
      status = U_ZERO_ERROR;
      match.groups.push_back(Range{});
      match.texts.emplace_back();
      continue;
    }
    match.groups.push_back(Range{static_cast<size_t>(start), static_cast<size_t>(end - start)});
    match.texts.push_back(ToUTF8(m.group(g, status)));
  }
  return match;
}

std::optional<RegexMatch> First(const icu::RegexPattern& pattern, const icu::UnicodeString& input,
                                size_t from, int32_t limit, Error* error) {
  // `from` equal to the length is allowed, so an empty match at the end can still be found. A
  // larger `from` gives nullopt without setting any error.
  if (from > static_cast<size_t>(input.length())) return std::nullopt;
  auto m = MakeMatcher(pattern, input, limit, error);
  if (!m) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // find with a start index resets the matcher and searches from that UTF-16 index.
  bool found = m->find(static_cast<int64_t>(from), status);
  if (U_FAILURE(status)) {
    SetError(error, ErrorFromICU(status, "match regular expression"));
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  return CurrentMatch(*m);
}

// ICU hands back the context given at registration, which is the caller's std::function. Its
// answer false becomes 0, which stops the match.
UBool U_CALLCONV ProgressCallback(const void* context, int32_t steps) {
  return (*static_cast<const Regex::Progress*>(context))(steps) ? 1 : 0;
}

UBool U_CALLCONV StartProgressCallback(const void* context, int64_t position) {
  return (*static_cast<const Regex::StartProgress*>(context))(position) ? 1 : 0;
}

std::optional<std::vector<RegexMatch>> All(const icu::RegexPattern& pattern,
                                           const icu::UnicodeString& input, int32_t limit,
                                           Error* error) {
  auto m = MakeMatcher(pattern, input, limit, error);
  if (!m) return std::nullopt;
  std::vector<RegexMatch> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(CurrentMatch(*m));
  // A failure in mid-loop, such as a time-out, discards the matches already found.
  if (U_FAILURE(status)) {
    SetError(error, ErrorFromICU(status, "match regular expression"));
    return std::nullopt;
  }
  return out;
}

}  // namespace

// `from` counts UTF-16 units of the converted text, not bytes of `text`.
std::optional<RegexMatch> Regex::firstMatch(std::string_view text, size_t from,
                                            Error* error) const {
  return First(*compiled_->icu, FromUTF8(text), from, timeLimit_, error);
}

std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, size_t from,
                                            Error* error) const {
  return First(*compiled_->icu, FromUTF16View(text), from, timeLimit_, error);
}

std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, size_t from, Error* error,
                                            const Progress& progress,
                                            const StartProgress& starts) const {
  // A read-only alias of the caller's units: no copy of a long subject.
  const icu::UnicodeString input(false, text.data(), ClampedLength(text.size()));
  if (from > static_cast<size_t>(input.length())) return std::nullopt;
  auto m = MakeMatcher(*compiled_->icu, input, timeLimit_, error);
  if (!m) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The callbacks keep pointers to the caller's functions. These stay valid because the matcher is
  // destroyed before this call returns.
  if (progress) m->setMatchCallback(ProgressCallback, &progress, status);
  // The start callback is registered only if registering the step callback worked.
  if (starts && U_SUCCESS(status)) {
    m->setFindProgressCallback(StartProgressCallback, &starts, status);
  }
  // If setup failed, find is skipped and the failed status is reported below.
  bool found = U_SUCCESS(status) && m->find(static_cast<int64_t>(from), status);
  if (U_FAILURE(status)) {
    SetError(error, ErrorFromICU(status, "match regular expression"));
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  RegexMatch match;
  // Only group 0 is read, with no per-group texts, as the header promises.
  const int32_t start = m->start(status);
  const int32_t end = m->end(status);
  if (U_FAILURE(status)) {
    SetError(error, ErrorFromICU(status, "match regular expression"));
    return std::nullopt;
  }
  match.groups.push_back(Range{static_cast<size_t>(start), static_cast<size_t>(end - start)});
  match.texts.push_back(ToUTF8(m->group(status)));
  return match;
}

// A time-out also answers false here, so only *error tells it apart from no match.
bool Regex::search(std::string_view text, Error* error) const {
  return firstMatch(text, 0, error).has_value();
}

bool Regex::matches(std::string_view text, Error* error) const {
  icu::UnicodeString input = FromUTF8(text);
  auto m = MakeMatcher(*compiled_->icu, input, timeLimit_, error);
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  // matches() succeeds only when the pattern covers the whole input, unlike find.
  bool whole = m->matches(status);
  if (U_FAILURE(status)) return SetError(error, ErrorFromICU(status, "match regular expression"));
  return whole;
}

std::optional<std::vector<RegexMatch>> Regex::allMatches(std::string_view text,
                                                         Error* error) const {
  return All(*compiled_->icu, FromUTF8(text), timeLimit_, error);
}

std::optional<std::vector<RegexMatch>> Regex::allMatches(std::u16string_view text,
                                                         Error* error) const {
  return All(*compiled_->icu, FromUTF16View(text), timeLimit_, error);
}

namespace {

// ICU's own replaceAll() drops a time-out and answers the text unchanged, so the loop is ours.
std::optional<std::string> Replace(const icu::RegexPattern& pattern, std::string_view text,
                                   std::string_view replacement, bool all, int32_t limit,
                                   Error* error) {
  // The template is converted once and then used for every match.
  icu::UnicodeString input = FromUTF8(text);
  const icu::UnicodeString templ = FromUTF8(replacement);
  auto m = MakeMatcher(pattern, input, limit, error);
  if (!m) return std::nullopt;
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    // Appends the input between the previous match and this one, then the expanded template. A
    // reference to a missing group, such as "$9", fails the status here.
    m->appendReplacement(out, templ, status);
    // For replaceFirst the loop ends after the first replacement.
    if (U_FAILURE(status) || !all) break;
  }
  // Appends the input after the last match. With no match at all this is the whole input, so
  // "none" comes back unchanged.
  if (U_SUCCESS(status)) m->appendTail(out);
  if (U_FAILURE(status)) {
    SetError(error, ErrorFromICU(status, "replace with regular expression"));
    return std::nullopt;
  }
  return ToUTF8(out);
}

}  // namespace

std::optional<std::string> Regex::replaceAll(std::string_view text, std::string_view replacement,
                                             Error* error) const {
  return Replace(*compiled_->icu, text, replacement, true, timeLimit_, error);
}

std::optional<std::string> Regex::replaceFirst(std::string_view text, std::string_view replacement,
                                               Error* error) const {
  return Replace(*compiled_->icu, text, replacement, false, timeLimit_, error);
}

// The text `$1\` becomes `\$1\\`, which expands back to `$1\`.
std::string Regex::EscapedTemplate(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// Only ASCII punctuation is escaped: space, control bytes and bytes from 0x80 up (the parts of
// UTF-8 sequences) pass through unchanged. For example, "a.b" becomes "a\.b".
std::string Regex::EscapedPattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A backslash before any ASCII character that is not a letter or digit quotes it.
    if (u < 0x80 && !std::isalnum(u) && u > 0x20) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace fnd
