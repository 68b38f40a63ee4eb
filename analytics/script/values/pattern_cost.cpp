#include "analytics/script/values/pattern_cost.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analytics/script/runtime_limits.h"
#include "platform/foundation/regex.h"

namespace {

constexpr uint64_t kWholeRange = 0x110000;
constexpr int64_t kNoLiteral = -2;
constexpr int64_t kUnknownValue = -1;  // A literal whose code point the scan does not work out.
constexpr int64_t kAnyHighest = INT64_MAX;
// A character closed over case is at most four (θ ϑ Θ ϴ), in as many ranges.
constexpr uint64_t kCaseClosedCharacterRanges = 4;
constexpr size_t kNone = std::u16string_view::npos;

bool IsHexDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
         (unit >= u'A' && unit <= u'F');
}

int HexValue(char16_t unit) {
  if (unit <= u'9') return unit - u'0';
  return (unit | 0x20) - u'a' + 10;
}

bool IsAsciiLetterOrDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || ((unit | 0x20) >= u'a' && (unit | 0x20) <= u'z');
}

// A property whose set is one of strings (emoji sequences): building it costs the library about a
// hundred times an ordinary property (runtime_limits.h). Names are matched as the library matches
// them: without case, blanks, hyphens and underscores, the value of a `name=value` form aside.
bool IsStringProperty(std::u16string_view name) {
  std::string loose;
  for (char16_t unit : name) {
    if (unit == u'=') break;
    if (unit == u' ' || unit == u'_' || unit == u'-' || unit == u'^') continue;
    if (unit >= 0x80) return false;
    loose += static_cast<char>(unit >= u'A' && unit <= u'Z' ? unit | 0x20 : unit);
  }
  static constexpr std::string_view kNames[] = {"basicemoji",
                                                "emojikeycapsequence",
                                                "rgiemojimodifiersequence",
                                                "rgiemojiflagsequence",
                                                "rgiemojitagsequence",
                                                "rgiemojizwjsequence",
                                                "rgiemoji"};
  return std::find(std::begin(kNames), std::end(kNames), loose) != std::end(kNames);
}

// Writes a pattern back as the library reads it, for the scan to price and the library to compile:
// what the free-spacing flag (`x`) skips (its blanks and `#` comments, wherever the library skips
// them: in classes and between the parts of one construct too), and the text of `(?#...)`
// comments, are dropped, and the flag is taken out of its flag groups (`(?ix)` is written `(?i)`,
// `(?x)` and `(?-x)` `(?-)`), so the written pattern reads the same with no free spacing at all.
// A name in braces that holds escaped or quoted characters is written with the characters (the
// library ends it at the first `}`, however written). `\Q` and `\E` are dropped and each quoted
// character (in a quote or escaped by its code) is written in one quote for each run of them
// outside classes and names, `\x{HEX}` elsewhere (spell()); a `]` first in a class is written `\]`.
// Everything else is copied as it is. Blanks, comment ends and escapes are the library's own
// (platform/foundation/regex.h); the structure followed is the library's: groups, whose end
// restores the flag, flag groups, classes and named classes, and the names of `\p{...}` and
// `\N{...}`.
class Writer {
 public:
  explicit Writer(std::u16string_view p) : p_(p), n_(p.size()) {}

  // The written pattern, or nullptr with the reason the pattern is refused (a literal).
  const char* run(std::u16string* written) {
    written_ = written;
    written_->clear();
    written_->reserve(n_);
    Token t;
    while (!refusal_ && fetch(&t)) take(t);
    // A comment group the library does not see the end of does not compile.
    if (mode_ == Mode::kCommentGroup) refusal_ = "unclear comment";
    if (refusal_) {
      written_->clear();
      return refusal_;
    }
    applyPending();
    apply(n_, n_, {});
    closeQuote();
    separateLoneLeads();
    return nullptr;
  }

 private:
  // One character as the library's reader hands it on: the units it came from, its value, and
  // whether it is quoted (from `\Q...\E` or an escape of one character), so that it is never
  // syntax. A backslash that starts an escape the library reads further is a token of its own,
  // followed by the escaped character as it stands (`afterBackslash`).
  struct Token {
    size_t from = 0;
    size_t to = 0;
    char32_t value = 0;
    bool quoted = false;
    bool backslash = false;
    bool afterBackslash = false;
  };

  enum class Mode { kExpression, kClass, kName, kCommentGroup, kNamedClass };
  enum class ClassStart { kOpen, kAfterCaret, kIn };  // Where a ']' is a literal, and a '^' not.
  enum class Paren { kNone, kOpen, kQuestion, kFlags };

  // p_[from, to) is written as `with`, in the order of the text. The edits of a name in braces
  // wait for its end (it may be written anew then); the others are made at once.
  struct Edit {
    size_t from;
    size_t to;
    std::u16string with;
  };
  void replace(size_t from, size_t to, std::u16string_view with) {
    if (lookingAhead_ || (from >= to && with.empty())) return;
    if (mode_ == Mode::kName) {
      pending_.push_back({from, to, std::u16string(with)});
    } else {
      apply(from, to, with);
    }
  }
  void drop(size_t from, size_t to) { replace(from, to, {}); }
  void apply(size_t from, size_t to, std::u16string_view with) {
    if (from > copied_ || !with.empty()) closeQuote();
    if (from > copied_) written_->append(p_.substr(copied_, from - copied_));
    written_->append(with);
    copied_ = std::max(copied_, to);
  }
  // p_[from, to), the quoted character `value`, written into a quote of the written pattern (one
  // `\Q...\E` for each run of quoted characters, which the library reads fastest), outside
  // classes and names.
  void applyQuoted(size_t from, size_t to, char32_t value) {
    if (lookingAhead_) return;
    if (from > copied_) closeQuote();
    if (from > copied_) written_->append(p_.substr(copied_, from - copied_));
    if (!quoteOpen_) written_->append(u"\\Q");
    quoteOpen_ = true;
    if (value > 0xFFFF) {
      written_->push_back(static_cast<char16_t>(0xD7C0 + (value >> 10)));
      written_->push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
    } else {
      written_->push_back(static_cast<char16_t>(value));
    }
    copied_ = std::max(copied_, to);
  }
  void closeQuote() {
    if (!quoteOpen_) return;
    written_->append(u"\\E");
    quoteOpen_ = false;
  }
  // A lone lead surrogate written by its code is joined by the library to a trail surrogate
  // written right after it (by its code, or as it stands), which the pattern did not join: the
  // two are written apart, by an empty quote between them (the library then compares the two
  // literals unit by unit, as it does the pattern's), or in a class by the lead once more in a
  // class of its own (which adds nothing to the class it is in).
  void separateLoneLeads() {
    for (auto lead = loneLeads_.rbegin(); lead != loneLeads_.rend(); ++lead) {
      const std::optional<fnd::RegexEscape> read = fnd::RegexUnescapeAt(*written_, lead->at + 1);
      if (read && read->end == lead->end) continue;
      const std::u16string spelled = written_->substr(lead->at, lead->end - lead->at);
      written_->insert(lead->end, lead->inClass ? u"[" + spelled + u"]" : u"\\Q\\E");
    }
  }
  void applyPending() {
    for (const Edit& e : pending_) apply(e.from, e.to, e.with);
    pending_.clear();
  }

  // The next token, skipping (and dropping) what the free-spacing flag skips. False at the end.
  bool fetch(Token* t) {
    const bool comments = eolComments_;
    eolComments_ = true;
    for (;;) {
      if (i_ >= n_) return false;
      if (afterBackslash_) {
        afterBackslash_ = false;
        *t = Token{i_, i_ + 1, p_[i_], false, false, true};
        ++i_;
        return true;
      }
      if (quoting_) {
        if (p_[i_] == u'\\' && i_ + 1 < n_ && p_[i_ + 1] == u'E') {
          quoting_ = false;
          dropMarker();
          i_ += 2;
          continue;
        }
        // The library reads a quoted surrogate pair as one character.
        const size_t units = p_[i_] >= 0xD800 && p_[i_] < 0xDC00 && i_ + 1 < n_ &&
                                     p_[i_ + 1] >= 0xDC00 && p_[i_ + 1] < 0xE000
                                 ? 2
                                 : 1;
        const char32_t value =
            units == 2 ? 0x10000 + ((char32_t{p_[i_]} - 0xD800) << 10) + (p_[i_ + 1] - 0xDC00)
                       : p_[i_];
        *t = Token{i_, i_ + units, value, true};
        i_ += units;
        return true;
      }
      if (freeSpacing_) {
        size_t j = i_;
        while (j < n_) {
          if (p_[j] == u'#' && comments) {
            while (j < n_ && !fnd::RegexCommentEnd(p_[j])) ++j;
            if (j >= n_) break;
          }
          if (!fnd::RegexPatternBlank(p_[j])) break;
          ++j;
        }
        // Within a comment group or a run of flags, the edit at its end covers these.
        if (mode_ != Mode::kCommentGroup && paren_ != Paren::kFlags) drop(i_, j);
        i_ = j;
        if (i_ >= n_) return false;
      }
      if (p_[i_] != u'\\') {
        *t = Token{i_, i_ + 1, p_[i_]};
        ++i_;
        return true;
      }
      const char16_t letter = i_ + 1 < n_ ? p_[i_ + 1] : 0;
      if (fnd::RegexUnescapedEscape(letter)) {
        const std::optional<fnd::RegexEscape> e = fnd::RegexUnescapeAt(p_, i_ + 1);
        if (!e) {
          refusal_ = "unclear escape";
          return false;
        }
        *t = Token{i_, e->end, e->character, true};
        i_ = e->end;
        return true;
      }
      if (letter == u'0') {
        // Octal: one to three digits, the third only while the value stays within a byte.
        size_t j = i_ + 2;
        char32_t value = 0;
        for (; j < n_ && j < i_ + 5 && p_[j] >= u'0' && p_[j] <= u'7'; ++j) {
          if (value * 8 + (p_[j] - u'0') > 0xFF) break;
          value = value * 8 + (p_[j] - u'0');
        }
        if (j == i_ + 2) {
          refusal_ = "unclear escape";
          return false;
        }
        *t = Token{i_, j, value, true};
        i_ = j;
        return true;
      }
      if (letter == u'Q') {
        quoting_ = true;
        dropMarker();
        i_ += 2;
        continue;
      }
      afterBackslash_ = true;
      *t = Token{i_, i_ + 1, u'\\', false, true};
      ++i_;
      return true;
    }
  }

  // `\Q` or `\E` at i_: not written (what they quote is written as quoted characters, spell()).
  // Within a comment group or a run of flags, the edit at its end covers them.
  void dropMarker() {
    if (mode_ != Mode::kCommentGroup && paren_ != Paren::kFlags) drop(i_, i_ + 2);
  }

  // p_[from, to), which the library reads as the one quoted character `value`, written in a
  // spelling the scan reads: outside classes and names, in a quote (but a backslash, which could
  // end it); otherwise `\x{HEX}`, which the library reads as the same quoted character. A
  // surrogate alone that the pattern gives as it stands is given to the library as U+FFFD (as the
  // pattern's UTF-8 has it); one escaped by its code is written `\x{HEX}`, which the library reads
  // as the same surrogate, kept apart from a trail surrogate written next to it.
  void spell(size_t from, size_t to, char32_t value) {
    const bool surrogate = value >= 0xD800 && value < 0xE000;
    if (surrogate && to - from == 1 && p_[from] == value) value = 0xFFFD;
    if (mode_ == Mode::kExpression && value != u'\\' && !(value >= 0xD800 && value < 0xE000)) {
      return applyQuoted(from, to, value);
    }
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string spelled = u"\\x{";
    int shift = 20;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) spelled += kHex[(value >> shift) & 0xF];
    spelled += u'}';
    replace(from, to, spelled);
    if (value < 0xDC00 && value >= 0xD800 && !lookingAhead_ && mode_ != Mode::kName) {
      loneLeads_.push_back(
          {written_->size() - spelled.size(), written_->size(), mode_ != Mode::kExpression});
    }
  }

  void take(const Token& t) {
    switch (mode_) {
      case Mode::kCommentGroup:
        // The library ends it at the first `)` that is not quoted, an escaped one included.
        if (!t.quoted && t.value == u')') {
          drop(commentFrom_, t.from);
          mode_ = Mode::kExpression;
        }
        return;
      case Mode::kName:
        return nameToken(t);
      case Mode::kNamedClass:
        // The name is the library's whatever it holds: nothing in it is syntax. Only its first
        // character may be quoted.
        if (t.quoted) spell(t.from, t.to, t.value);
        if (t.to >= namedClassEnd_) mode_ = Mode::kClass;
        return;
      case Mode::kExpression:
      case Mode::kClass:
        break;
    }
    if (t.backslash) {
      paren_ = Paren::kNone;
      escape_ = true;
      return;
    }
    if (escape_) {
      escape_ = false;
      namePending_ = t.value == u'p' || t.value == u'P' || t.value == u'N';
      if (mode_ == Mode::kClass) classStart_ = ClassStart::kIn;
      return;
    }
    if (namePending_) {
      namePending_ = false;
      if (t.value == u'{') {
        nameOf_ = mode_;
        mode_ = Mode::kName;
        nameFrom_ = t.to;
        name_.clear();
        nameSpelled_ = false;
        return;
      }
    }
    if (t.quoted) spell(t.from, t.to, t.value);
    if (mode_ == Mode::kClass) return classToken(t);
    if (t.quoted) {
      paren_ = Paren::kNone;
      return;
    }
    switch (paren_) {
      case Paren::kOpen:
        paren_ = Paren::kNone;
        if (t.value == u'?') {
          paren_ = Paren::kQuestion;
          eolComments_ = false;  // `(?#` is a comment group whatever the flag.
          return;
        }
        break;
      case Paren::kQuestion:
        paren_ = Paren::kNone;
        if (t.value == u'#') {
          groups_.pop_back();
          commentFrom_ = t.to;
          mode_ = Mode::kCommentGroup;
          return;
        }
        if (IsFlag(t.value)) {
          paren_ = Paren::kFlags;
          flagsFrom_ = t.from;
          flags_.clear();
          flagsOn_ = true;
          flagsFreeSpacing_ = freeSpacing_;
          flag(t);
          return;
        }
        return;
      case Paren::kFlags:
        if (IsFlag(t.value)) {
          flag(t);
          return;
        }
        paren_ = Paren::kNone;
        if (t.value == u')' || t.value == u':') return flagGroup(t);
        return;
      case Paren::kNone:
        break;
    }
    switch (t.value) {
      case u'(':
        groups_.push_back(freeSpacing_);
        paren_ = Paren::kOpen;
        return;
      case u')':
        if (!groups_.empty()) {
          freeSpacing_ = groups_.back();
          groups_.pop_back();
        }
        return;
      case u'[':
        mode_ = Mode::kClass;
        classDepth_ = 1;
        classStart_ = ClassStart::kOpen;
        return;
      default:
        return;
    }
  }

  // A token of a name in braces. The library ends the name at the first `}`, however it is
  // written, and reads escaped characters as the characters; a name with any is written with the
  // characters themselves, so that its first `}` is the name's end for the scan too.
  void nameToken(const Token& t) {
    if (t.backslash) {
      // A backslash is part of no name: the library refuses the pattern too.
      refusal_ = "unclear property";
      return;
    }
    if (t.value == u'}') {
      // After a `}` of `\Q...\E`, the rest of the quote is written as escaped characters.
      mode_ = nameOf_;
      if (nameSpelled_ || t.quoted) {
        pending_.clear();
        apply(nameFrom_, t.to, name_ + u"}");
      } else {
        applyPending();
      }
      return;
    }
    if (name_.size() >= APMPMaximumPatternNameUnits) {
      refusal_ = "property or character name too long";
      return;
    }
    if (t.quoted || t.to - t.from != 1) nameSpelled_ = true;
    if (t.value > 0xFFFF) {
      name_ += static_cast<char16_t>(0xD7C0 + (t.value >> 10));
      name_ += static_cast<char16_t>(0xDC00 | (t.value & 0x3FF));
    } else {
      name_ += static_cast<char16_t>(t.value);
    }
  }

  static bool IsFlag(char32_t c) {
    return c == u'-' || c == u'i' || c == u'd' || c == u'm' || c == u's' || c == u'u' ||
           c == u'w' || c == u'x';
  }

  void flag(const Token& t) {
    if (t.value == u'x') {
      flagsFreeSpacing_ = flagsOn_;
      return;
    }
    if (t.value == u'-') flagsOn_ = false;
    flags_ += static_cast<char16_t>(t.value);
  }

  // The run of flags ends with `)` (they hold to the end of the enclosing group) or `:` (to the
  // end of the group they open). It is written without the `x`s and the blanks between them; a
  // group left without flags is written `(?-` (`(?)` does not compile).
  void flagGroup(const Token& end) {
    apply(flagsFrom_, end.from, flags_.empty() ? u"-" : flags_);
    if (end.value == u')') groups_.pop_back();  // Not a group: the enclosing one's end restores.
    freeSpacing_ = flagsFreeSpacing_;
  }

  // After `[` and `:`, whether the library reads a named class (`[:name:]`) and where its name
  // ends, read as the library reads it (the reader is put back after): an optional `^` (quoted or
  // not), the name's first character whatever it is, then characters to the first `:`, which ends
  // the name when a `]` follows it; a quoted character or the end of the pattern first means that
  // the brackets are a plain class. Brackets, braces and escapes in the name are the name's.
  bool namedClassAhead() {
    const size_t i = i_;
    const bool quoting = quoting_;
    const bool afterBackslash = afterBackslash_;
    const bool eolComments = eolComments_;
    lookingAhead_ = true;
    Token t;
    bool named = false;
    bool more = fetch(&t);
    if (more && t.value == u'^') more = fetch(&t);
    while (more) {
      more = fetch(&t);
      if (!more || t.quoted) break;
      if (t.value == u':') {
        namedClassEnd_ = t.to;
        named = fetch(&t) && t.value == u']';
        break;
      }
    }
    lookingAhead_ = false;
    i_ = i;
    quoting_ = quoting;
    afterBackslash_ = afterBackslash;
    eolComments_ = eolComments;
    return named;
  }

  void classToken(const Token& t) {
    const ClassStart start = classStart_;
    classStart_ = ClassStart::kIn;
    if (start == ClassStart::kOpen && !t.quoted && t.value == u':' && namedClassAhead()) {
      mode_ = Mode::kNamedClass;
      return;
    }
    if (t.quoted) return;
    if (start == ClassStart::kOpen && t.value == u'^') {
      classStart_ = ClassStart::kAfterCaret;
      return;
    }
    if (start != ClassStart::kIn && t.value == u']') {
      // A literal, written escaped, so that a `]` the scan reads unescaped always ends a class.
      // Escaped with a backslash, not spelled by its code: the library reads what follows `[:` as
      // a named class up to a `:]` across a backslash and a `]`, but not across a quoted
      // character.
      replace(t.from, t.to, u"\\]");
      return;
    }
    if (t.value == u'[') {
      ++classDepth_;
      classStart_ = ClassStart::kOpen;
    } else if (t.value == u']' && --classDepth_ == 0) {
      mode_ = Mode::kExpression;
    }
  }

  std::u16string_view p_;
  size_t n_;
  std::u16string* written_ = nullptr;
  size_t copied_ = 0;          // p_ up to here is written (or dropped).
  std::vector<Edit> pending_;  // The edits of a name in braces, at most one per unit of it.
  bool quoteOpen_ = false;     // The written pattern ends in a quote left open.
  // Lone lead surrogates written by their code: where, and whether in a class.
  struct LoneLead {
    size_t at;
    size_t end;
    bool inClass;
  };
  std::vector<LoneLead> loneLeads_;
  const char* refusal_ = nullptr;
  bool lookingAhead_ = false;  // Reading ahead: nothing is written.
  // The reader.
  size_t i_ = 0;
  bool quoting_ = false;         // In `\Q...\E`.
  bool afterBackslash_ = false;  // The next unit is a backslash's character.
  bool eolComments_ = true;      // A '#' starts a comment of the free-spacing flag.
  bool freeSpacing_ = false;
  // The structure.
  Mode mode_ = Mode::kExpression;
  Mode nameOf_ = Mode::kExpression;  // Where a name in braces returns to.
  bool escape_ = false;              // The last token was a backslash.
  bool namePending_ = false;         // After `\p`, `\P` or `\N`: a '{' starts a name.
  Paren paren_ = Paren::kNone;
  size_t flagsFrom_ = 0;
  std::u16string flags_;  // The flags read, but the `x`s.
  bool flagsOn_ = true;   // No '-' read yet.
  bool flagsFreeSpacing_ = false;
  size_t commentFrom_ = 0;
  size_t nameFrom_ = 0;       // Where the name in braces starts.
  std::u16string name_;       // Its characters so far.
  bool nameSpelled_ = false;  // Some of them escaped or quoted.
  int classDepth_ = 0;
  ClassStart classStart_ = ClassStart::kIn;
  size_t namedClassEnd_ = 0;  // Just past the `:` that ends a named class's name.
  std::vector<bool> groups_;  // For each open group, the free-spacing flag to restore at its end.
};

// The ranges of a set the library builds (`2 * ranges + 1` elements in its list).
uint64_t ListElements(uint64_t ranges) { return 2 * ranges + 1; }

// A bracket class being read (one for each open bracket, nested ones included): what its own
// brackets hold, and the set the library builds for it.
struct OpenClass {
  bool complex = false;  // Nested classes, properties, class escapes, operators.
  uint64_t points = 0;
  int64_t last = kNoLiteral;  // The literal that may start a range.
  bool range = false;         // A '-' after `last`.
  bool negated = false;       // `[^`.
  // At most this many ranges in the set as built so far, and its highest code point (kAnyHighest
  // once what was merged into it is not worked out).
  uint64_t ranges = 0;
  int64_t highest = -1;

  void literal(int64_t value) {
    if (range) {
      if (last < 0 || value < 0) {
        complex = true;
      } else {
        points += static_cast<uint64_t>(value >= last ? value - last : last - value) + 1;
      }
      range = false;
      last = kNoLiteral;
      return;
    }
    if (last != kNoLiteral) ++points;
    last = value;
  }
  // Something that is not a literal: a set, which ends a range as an operand would.
  void set() {
    complex = true;
    endMember();
  }
  // Before a nested class: it ends a range as an operand would.
  void endMember() {
    if (last != kNoLiteral) ++points;
    last = kNoLiteral;
    range = false;
  }
  uint64_t closedPoints() {
    if (last != kNoLiteral) ++points;
    if (range) ++points;
    return complex ? 2 * kWholeRange : points;
  }
};

// A group being read: whether the engine drops the backtracking of what it holds (a look-around or
// an atomic group), whether it matches no text of its own (a look-around), and, for the set of
// characters that may start a match, whether its start may be one, and whether an alternative
// before the current one may have ended with nothing matched since.
struct OpenGroup {
  bool dropsBacktracking = false;
  bool zeroWidth = false;
  bool startsAtOpen = false;
  bool alternativeMayBeEmpty = false;
};

class Scan {
 public:
  explicit Scan(std::u16string_view p) : p_(p), n_(p.size()) {}

  APMPPatternCost run() {
    while (i_ < n_ && !cost_.refusal) {
      if (!classes_.empty()) {
        classUnit();
      } else {
        unit();
      }
    }
    // The library does not compile a class without its end: refused as read, so that a test can
    // hold the scan's class ends against the library's at every cut of a pattern.
    if (!classes_.empty()) refuse("unclosed class");
    // Nor a group without its end: refused as read as well, for the same check of group ends.
    if (!groups_.empty()) refuse("unclosed group");
    if (cost_.caseInsensitive) {
      cost_.caseClosedPoints = classPoints_ + looseProperties_ * (kWholeRange / 2);
    }
    return cost_;
  }

 private:
  void refuse(const char* why) {
    if (!cost_.refusal) cost_.refusal = why;
    i_ = n_;
  }

  void literalUnits(size_t units) {
    run_ += units;
    cost_.longestLiteral = std::max(cost_.longestLiteral, run_);
  }

  // What the library does with the set of characters that may start a match, from an atom of the
  // pattern read where a match may start (nothing matched before it, as far as the scan can tell):
  // it merges the atom's set (of at most `ranges` ranges) into that set, or moves one character
  // into it. `mayBeEmpty`: the atom may match no text (a back-reference), so that what follows it
  // may start a match as well. Afterwards a match has read a character, unless a repetition that
  // may take the atom no times follows. (A set the library finds empty is read as one that
  // matches a character there too.)
  void atom(uint64_t ranges, bool oneCharacter, bool mayBeEmpty = false) {
    atomStarts_ = starts_;
    if (starts_) {
      if (oneCharacter) {
        cost_.movedSetElements += ListElements(startRanges_);
      } else {
        cost_.mergedSetElements += ListElements(startRanges_) + ListElements(ranges);
      }
      startRanges_ += ranges;
    }
    if (!mayBeEmpty) starts_ = false;
  }
  // A literal character outside classes; closed over case, at most four ranges.
  void literalAtom() {
    if (caseInsensitiveSoFar()) {
      atom(kCaseClosedCharacterRanges, false);
    } else {
      atom(1, true);
    }
  }
  // The `i` flag may be on here (a flag group before turned it on).
  bool caseInsensitiveSoFar() const { return cost_.caseInsensitive; }

  // A character added to the innermost open class (kUnknownValue when the scan does not work it
  // out), or the second end of a range: the library adds a character by moving those above it
  // (none when it is above all), and merges a range into the whole list (its first end was added
  // as a character), whatever their order.
  void classLiteral(int64_t value) {
    OpenClass& c = classes_.back();
    if (c.range) {
      cost_.mergedSetElements += ListElements(c.ranges) + 2;
    } else {
      cost_.movedSetElements += value >= 0 && value > c.highest ? 1 : ListElements(c.ranges);
      ++c.ranges;
    }
    c.highest = value < 0 ? kAnyHighest : std::max(c.highest, value);
    c.literal(value);
  }
  // A set of at most `ranges` ranges merged into the innermost open class: a property, a class
  // escape, a named class or a nested class (alone or the operand of a set operation). The whole
  // set is copied.
  void classMerge(uint64_t ranges) {
    OpenClass& c = classes_.back();
    cost_.mergedSetElements += ListElements(c.ranges) + ListElements(ranges);
    c.ranges += ranges;
    c.highest = kAnyHighest;
  }

  // Index of `what` at or after `from`, or kNone.
  size_t find(std::u16string_view what, size_t from) const {
    return from > n_ ? kNone : p_.find(what, from);
  }

  // A property, a named class or a named character whose name is p_[from, end): a lookup in the
  // Unicode tables, whose cost grows with the name's length.
  void lookup(size_t from, size_t end) {
    if (end - from > APMPMaximumPatternNameUnits)
      return refuse("property or character name too long");
    ++cost_.propertyClasses;
    if (IsStringProperty(p_.substr(from, end - from))) ++cost_.stringProperties;
  }

  // `\p` or `\P` at i_: a one-letter property or a braced one.
  void property() {
    if (i_ + 2 < n_ && p_[i_ + 2] == u'{') {
      const size_t end = find(u"}", i_ + 3);
      if (end == kNone) return refuse("unclear property");
      lookup(i_ + 3, end);
      i_ = end + 1;
    } else {
      if (i_ + 2 >= n_) return refuse("unclear property");
      lookup(i_ + 2, i_ + 3);
      i_ += 3;
    }
  }

  // `\N{...}` at i_: a named character.
  void namedCharacter() {
    const size_t end = i_ + 2 < n_ && p_[i_ + 2] == u'{' ? find(u"}", i_ + 3) : kNone;
    if (end == kNone) return refuse("unclear character name");
    lookup(i_ + 3, end);
    i_ = end + 1;
  }

  // `[:name:]` at i_ (also `[:^name:]`): a property. False (nothing read) when the brackets are
  // not one: a plain class that starts with a colon. As the library reads it: the name is the
  // character after `[:` (or `[:^`), whatever it is, and those up to the next `:`, and it is a
  // property only when a `]` follows that colon.
  bool namedClass() {
    if (i_ + 1 >= n_ || p_[i_ + 1] != u':') return false;
    size_t from = i_ + 2;
    if (from < n_ && p_[from] == u'^') ++from;
    if (from >= n_) return false;
    const size_t end = find(u":", from + 1);
    if (end == kNone || end + 1 >= n_ || p_[end + 1] != u']') return false;
    const std::u16string_view name = p_.substr(from, end - from);
    if (name.find_first_of(u"[]{}\\") != kNone) {
      // A name holding an escape, a bracket or a brace: the scan does not work out what the
      // library makes of it (it reads the name within a property's braces, so a `}` ends that
      // property and what follows is read as more of a class).
      refuse("unclear class");
      return true;
    }
    ++cost_.classes;
    lookup(from, end);
    i_ = end + 2;
    return true;
  }

  // A literal escape at i_ (p_[i_] == '\\'): its code point with i_ past it, or false (nothing
  // read) when the escape is not a literal. The written pattern spells every character the library
  // reads as quoted (`\x41`, `\u0041`, `\0101`, `\cA`, `\t`, `\Q...\E`, ...) as `\x{HEX}` or in a
  // quote of its own (Writer), so the scan reads those forms only.
  bool escapedLiteral(int64_t* value) {
    const char16_t e = i_ + 1 < n_ ? p_[i_ + 1] : 0;
    if (e == u'x') {
      if (i_ + 2 >= n_ || p_[i_ + 2] != u'{') return false;
      const size_t end = find(u"}", i_ + 3);
      if (end == kNone || end == i_ + 3 || end - (i_ + 3) > 6) return false;
      int64_t v = 0;
      for (size_t j = i_ + 3; j < end; ++j) {
        if (!IsHexDigit(p_[j])) return false;
        v = v * 16 + HexValue(p_[j]);
      }
      if (v > 0x10FFFF) return false;
      *value = v;
      i_ = end + 1;
      return true;
    }
    if (e == u'E') {
      // Outside a quote (the written pattern has none), the letter.
      *value = e;
      i_ += 2;
      return true;
    }
    if (e == 0 || IsAsciiLetterOrDigit(e)) return false;
    // Anything else escaped stands for itself.
    if (e >= 0xD800 && e < 0xDC00 && i_ + 2 < n_ && p_[i_ + 2] >= 0xDC00 && p_[i_ + 2] < 0xE000) {
      *value = 0x10000 + ((int64_t{e} - 0xD800) << 10) + (p_[i_ + 2] - 0xDC00);
      i_ += 3;
      return true;
    }
    *value = e;
    i_ += 2;
    return true;
  }

  // Outside classes.
  void unit() {
    const char16_t c = p_[i_];
    switch (c) {
      case u'\\':
        return escape();
      case u'[':
        run_ = 0;
        if (namedClass()) {
          ++looseProperties_;
          atom(APMPMaximumPropertyRanges, false);
          return;
        }
        return openClass();
      case u'(':
        run_ = 0;
        return group();
      case u')': {
        run_ = 0;
        // A `)` with no group open does not compile either.
        if (groups_.empty()) return refuse("unmatched group end");
        ++i_;
        const OpenGroup g = groups_.back();
        groups_.pop_back();
        if (g.dropsBacktracking) --dropping_;
        // A look-around matches no text; another group may have matched none by any alternative.
        starts_ = g.zeroWidth ? g.startsAtOpen : starts_ || g.alternativeMayBeEmpty;
        atomStarts_ = g.startsAtOpen;
        return;
      }
      case u'*':
      case u'+':
        ++i_;
        return repetition(true, c == u'*');
      case u'?':
        ++i_;
        return repetition(false, true);
      case u'{':
        return interval();
      case u'.':
        run_ = 0;
        ++i_;
        // Any character but the line ends: the complement of a set of them.
        atom(APMPMaximumPropertyRanges, false);
        return;
      case u'^':
      case u'$':
        run_ = 0;
        ++i_;
        return;
      case u'|':
        // An alternative: compiled as an operation of its own, it starts where the group (or the
        // pattern) starts.
        run_ = 0;
        ++i_;
        ++cost_.operators;
        if (groups_.empty()) {
          starts_ = true;
        } else {
          groups_.back().alternativeMayBeEmpty |= starts_;
          starts_ = groups_.back().startsAtOpen;
        }
        return;
      default:
        literalUnits(1);
        literalAtom();
        ++i_;
        return;
    }
  }

  // A repetition's operator has been read: its lazy or possessive mark follows. `optional`: it may
  // take what it repeats no times.
  void repetition(bool unbounded, bool optional) {
    run_ = 0;
    ++cost_.operators;
    bool possessive = false;
    if (i_ < n_ && (p_[i_] == u'?' || p_[i_] == u'+')) {
      possessive = p_[i_] == u'+';
      ++i_;
    }
    if (unbounded && (possessive || dropping_ > 0)) cost_.droppedScans = true;
    // What follows an optional repetition may start a match where the repeated part may.
    if (optional) starts_ = starts_ || atomStarts_;
  }

  // `{n}`, `{n,}` or `{n,m}` at i_.
  void interval() {
    size_t j = i_ + 1;
    auto digits = [&] {
      const size_t from = j;
      while (j < n_ && p_[j] >= u'0' && p_[j] <= u'9') ++j;
      return j > from;
    };
    const size_t least = j;
    if (!digits()) return refuse("unclear repetition");
    // At least once unless its least count is written as zeros only.
    bool optional = true;
    for (size_t k = least; k < j; ++k) optional = optional && p_[k] == u'0';
    bool unbounded = false;
    if (j < n_ && p_[j] == u',') {
      ++j;
      unbounded = !digits();
    }
    if (j >= n_ || p_[j] != u'}') return refuse("unclear repetition");
    i_ = j + 1;
    repetition(unbounded, optional);
  }

  // `(` at i_.
  void group() {
    auto open = [&](bool drops, bool zeroWidth = false) {
      ++cost_.operators;
      groups_.push_back({drops, zeroWidth, starts_, false});
      if (drops) ++dropping_;
    };
    if (i_ + 1 >= n_ || p_[i_ + 1] != u'?') {
      ++cost_.captures;
      open(false);
      ++i_;
      return;
    }
    const char16_t kind = i_ + 2 < n_ ? p_[i_ + 2] : 0;
    switch (kind) {
      case u':':
        open(false);
        i_ += 3;
        return;
      case u'=':
      case u'!':
        open(true, true);
        i_ += 3;
        return;
      case u'>':
        open(true);
        i_ += 3;
        return;
      case u'#':
        // A comment, written back without its text.
        if (i_ + 3 >= n_ || p_[i_ + 3] != u')') return refuse("unknown group");
        i_ += 4;
        return;
      case u'<':
        if (i_ + 3 < n_ && (p_[i_ + 3] == u'=' || p_[i_ + 3] == u'!')) {
          ++cost_.lookBehinds;
          open(true, true);
          i_ += 4;
          return;
        }
        {
          // A named group: (?<name>...
          size_t j = i_ + 3;
          while (j < n_ && IsAsciiLetterOrDigit(p_[j])) ++j;
          if (j == i_ + 3 || j >= n_ || p_[j] != u'>') return refuse("unknown group");
          ++cost_.captures;
          open(false);
          i_ = j + 1;
          return;
        }
      default:
        return flags();
    }
  }

  // `(?` at i_ followed by flags: "(?i)", "(?x-s:", ...
  void flags() {
    bool on = true;
    size_t j = i_ + 2;
    for (; j < n_; ++j) {
      const char16_t f = p_[j];
      if (f == u'-' && on) {
        on = false;
      } else if (f == u'i') {
        cost_.caseInsensitive = true;
      } else if (f == u'm' || f == u's' || f == u'w' || f == u'd') {
        // Multi-line anchors, dot matching line ends, word boundaries of Unicode, Unix line
        // ends: none changes what a compile or a step costs beyond their measured prices.
      } else {
        break;
      }
    }
    if (j >= n_ || (p_[j] != u')' && p_[j] != u':')) return refuse("unknown group or flag");
    if (p_[j] == u':') {
      ++cost_.operators;
      groups_.push_back({false, false, starts_, false});
    }
    i_ = j + 1;
  }

  // `\` at i_, outside classes.
  void escape() {
    if (i_ + 1 >= n_) return refuse("unclear escape");
    const char16_t e = p_[i_ + 1];
    switch (e) {
      case u'Q':
        return quote();
      case u'N':
        namedCharacter();
        literalUnits(2);
        literalAtom();
        return;
      case u'p':
      case u'P':
        run_ = 0;
        ++looseProperties_;
        atom(APMPMaximumPropertyRanges, false);
        return property();
      case u'k':
        if (i_ + 2 >= n_ || p_[i_ + 2] != u'<') return refuse("unknown escape");
        cost_.backReferences = true;
        run_ = 0;
        i_ = find(u">", i_ + 3);
        i_ = i_ == kNone ? n_ : i_ + 1;
        // May match nothing; where a match may start, any character may.
        atom(APMPMaximumPropertyRanges, false, true);
        return;
      case u'd':
      case u'D':
      case u'h':
      case u'H':
        // Sets built from the Unicode tables.
        ++cost_.propertyClasses;
        run_ = 0;
        i_ += 2;
        atom(APMPMaximumPropertyRanges, false);
        return;
      case u'w':
      case u'W':
      case u's':
      case u'S':
      case u'v':
      case u'V':
      case u'R':
      case u'X':
        run_ = 0;
        i_ += 2;
        atom(APMPMaximumPropertyRanges, false);
        return;
      case u'b':
      case u'B':
      case u'A':
      case u'Z':
      case u'z':
      case u'G':
        run_ = 0;
        i_ += 2;
        return;
      default:
        break;
    }
    if (e >= u'1' && e <= u'9') {
      cost_.backReferences = true;
      run_ = 0;
      i_ += 2;
      while (i_ < n_ && p_[i_] >= u'0' && p_[i_] <= u'9') ++i_;
      atom(APMPMaximumPropertyRanges, false, true);
      return;
    }
    int64_t value = 0;
    if (!escapedLiteral(&value)) return refuse("unknown escape");
    if (!cost_.refusal) {
      literalUnits(value > 0xFFFF ? 2 : 1);
      literalAtom();
    }
  }

  // `\Q` at i_, outside classes: quoted characters to the next `\E`, as the writer writes a run of
  // them (without a backslash, which could end the quote elsewhere for the library). A quote
  // left open or holding a backslash is refused.
  void quote() {
    const size_t end = find(u"\\E", i_ + 2);
    if (end == kNone) return refuse("unclear quote");
    for (size_t j = i_ + 2; j < end; ++j) {
      if (p_[j] == u'\\') return refuse("unclear quote");
      literalUnits(1);
      // A surrogate pair is one character.
      if (!(p_[j] >= 0xDC00 && p_[j] < 0xE000 && j > i_ + 2 && p_[j - 1] >= 0xD800 &&
            p_[j - 1] < 0xDC00)) {
        literalAtom();
      }
    }
    i_ = end + 2;
  }

  // `[` at i_ that opens a class (or one nested in the innermost open one), and its `^`. The
  // written pattern spells a `]` that the library would read as the class's first character escaped
  // (Writer), so the scan has no such rule of its own: a `]` here would be read by the library and
  // the scan differently, and the pattern is refused.
  void openClass() {
    ++cost_.classes;
    if (!classes_.empty()) classes_.back().endMember();
    classes_.emplace_back();
    ++i_;
    if (i_ < n_ && p_[i_] == u'^') {
      classes_.back().negated = true;
      ++i_;
    }
    if (i_ < n_ && p_[i_] == u']') refuse("unclear class");
  }

  // `]` at i_, the end of the innermost open class. The library closes every class over case
  // where the `i` flag is on, nested ones too (each costs its code points, and adds at most three
  // ranges for each of them, or as many as there are characters with other cases), complements a
  // negated one, and then merges it into the class around it, or (outermost) reads it once more
  // to compile it, and merges it into the set of characters that may start a match where one
  // may.
  void closeClass() {
    OpenClass c = classes_.back();
    classes_.pop_back();
    ++i_;
    const uint64_t points = c.closedPoints();
    classPoints_ += points;
    // Closed over case, a set of characters gains at most three for each.
    const uint64_t gained = caseInsensitiveSoFar()
                                ? std::min<uint64_t>(3 * points, APMPMaximumCaseVariantCodePoints)
                                : 0;
    c.ranges += gained;
    if (!classes_.empty()) {
      // A nested class of characters adds its characters (closed over case) to the class around
      // it; a negated one or one of sets, a set the scan does not size.
      OpenClass& around = classes_.back();
      if (c.negated || c.complex) {
        around.complex = true;
      } else {
        around.points += points + gained;
      }
    }
    if (c.negated) {
      cost_.mergedSetElements += ListElements(c.ranges);
      ++c.ranges;
    }
    if (!classes_.empty()) return classMerge(c.ranges);
    cost_.mergedSetElements += ListElements(c.ranges);
    atom(c.ranges, false);
  }

  // Inside a class.
  void classUnit() {
    const char16_t c = p_[i_];
    if (c == u'\\') return classEscape();
    OpenClass& open = classes_.back();
    if (c == u'[') {
      if (namedClass()) {
        open.set();
        classMerge(APMPMaximumPropertyRanges);
        return;
      }
      return openClass();
    }
    if (c == u']') return closeClass();
    if ((c == u'-' && i_ + 1 < n_ && p_[i_ + 1] == u'-') ||
        (c == u'&' && i_ + 1 < n_ && p_[i_ + 1] == u'&')) {
      open.set();  // A set operation: its operand is merged as it is read.
      i_ += 2;
      return;
    }
    if (c == u'-' && i_ + 1 < n_ && p_[i_ + 1] == u'[') {
      // A difference, or a `-` before a nested class: no range either way. The `[` opens the
      // nested class.
      open.set();
      ++i_;
      return;
    }
    if (c == u'-' && open.last != kNoLiteral && !open.range && i_ + 1 < n_ && p_[i_ + 1] != u']') {
      open.range = true;
      ++i_;
      return;
    }
    if (c >= 0xD800 && c < 0xDC00 && i_ + 1 < n_ && p_[i_ + 1] >= 0xDC00 && p_[i_ + 1] < 0xE000) {
      classLiteral(0x10000 + ((int64_t{c} - 0xD800) << 10) + (p_[i_ + 1] - 0xDC00));
      i_ += 2;
      return;
    }
    classLiteral(c);
    ++i_;
  }

  // `\` at i_, inside a class.
  void classEscape() {
    if (i_ + 1 >= n_) return refuse("unclear escape");
    const char16_t e = p_[i_ + 1];
    switch (e) {
      case u'p':
      case u'P':
        classes_.back().set();
        classMerge(APMPMaximumPropertyRanges);
        return property();
      case u'N':
        namedCharacter();
        classLiteral(kUnknownValue);
        return;
      case u'd':
      case u'D':
      case u'h':
      case u'H':
        ++cost_.propertyClasses;
        classes_.back().set();
        classMerge(APMPMaximumPropertyRanges);
        i_ += 2;
        return;
      case u'w':
      case u'W':
      case u's':
      case u'S':
      case u'v':
      case u'V':
        classes_.back().set();
        classMerge(APMPMaximumPropertyRanges);
        i_ += 2;
        return;
      default:
        break;
    }
    int64_t value = 0;
    if (!escapedLiteral(&value)) return refuse("unknown escape in a class");
    if (!cost_.refusal) classLiteral(value);
  }

  std::u16string_view p_;
  size_t n_;
  size_t i_ = 0;
  APMPPatternCost cost_;
  uint64_t classPoints_ = 0;
  size_t looseProperties_ = 0;  // Outside any class.
  size_t run_ = 0;
  std::vector<OpenClass> classes_;  // Open, the innermost last.
  std::vector<OpenGroup> groups_;
  // The set of characters that may start a match: at most this many ranges so far; whether what
  // is read next may start a match, and whether the last atom (or group) could.
  uint64_t startRanges_ = 0;
  bool starts_ = true;
  bool atomStarts_ = true;
  int dropping_ = 0;  // Open groups that drop backtracking.
};

}  // namespace

APMPPatternCost APMPMeasurePattern(std::u16string_view pattern, std::u16string* written) {
  APMPPatternCost cost;
  cost.refusal = Writer(pattern).run(written);
  return cost.refusal ? cost : Scan(*written).run();
}

bool APMPPatternCost::withinBounds(const char** reason) const {
  const char* why = refusal;
  if (why) {
    // A construct the scan does not price.
  } else if (classes > APMPMaximumPatternClasses) {
    why = "too many classes";
  } else if (propertyClasses > APMPMaximumPatternPropertyClasses) {
    why = "too many property classes";
  } else if (stringProperties > APMPMaximumPatternStringProperties) {
    why = "too many properties of strings";
  } else if (setInstructions() > APMPMaximumPatternSetInstructions) {
    why = "classes too large to build";
  } else if (caseClosedPoints > APMPMaximumCaseClosedCodePoints) {
    why = "case-insensitive classes too large";
  } else if (longestLiteral >
             (caseInsensitive ? APMPMaximumCaseInsensitiveLiteralUnits : APMPMaximumLiteralUnits)) {
    why = "literal text too long";
  }
  if (why && reason) *reason = why;
  return !why;
}

size_t APMPPatternCost::maximumSubjectUnits() const {
  size_t most = SIZE_MAX;
  if (backReferences) {
    most = caseInsensitive ? APMPMaximumCaseInsensitiveBackReferenceSubjectUnits
                           : APMPMaximumBackReferenceSubjectUnits;
  }
  if (droppedScans) most = std::min(most, APMPMaximumDroppedScanSubjectUnits);
  return most;
}

double APMPPatternCost::compileInstructions(size_t units) const {
  return static_cast<double>(propertyClasses) * APMPCompileInstructionsPerPropertyClass +
         static_cast<double>(stringProperties) * APMPCompileInstructionsPerStringProperty +
         static_cast<double>(classes) * APMPCompileInstructionsPerClass +
         static_cast<double>(caseClosedPoints) * APMPCompileInstructionsPerCaseClosedPoint +
         static_cast<double>(operators) * APMPCompileInstructionsPerOperator +
         static_cast<double>(lookBehinds) * APMPCompileInstructionsPerLookBehind +
         static_cast<double>(units) * APMPCompileInstructionsPerPatternUnit + setInstructions();
}

double APMPPatternCost::setInstructions() const {
  return static_cast<double>(mergedSetElements) * APMPCompileInstructionsPerMergedSetElement +
         static_cast<double>(movedSetElements) * APMPCompileInstructionsPerMovedSetElement;
}

double APMPPatternCost::stepInstructions(size_t subjectUnits) const {
  const double n = static_cast<double>(subjectUnits);
  double step = APMPStepInstructions;
  // A run of literal text compared at every operation of a step, as far as the subject reaches.
  step = std::max(step, static_cast<double>(std::min(longestLiteral, subjectUnits)) *
                            (caseInsensitive ? APMPStepInstructionsPerCaseInsensitiveLiteralUnit
                                             : APMPStepInstructionsPerLiteralUnit));
  if (backReferences) {
    // A capture as long as the subject compared in every state: the square of its length.
    step = std::max(
        step, n * n *
                  (caseInsensitive ? APMPStepInstructionsPerSquareCaseInsensitiveBackReferenceUnit
                                   : APMPStepInstructionsPerSquareBackReferenceUnit));
  }
  if (droppedScans) step = std::max(step, n * APMPStepInstructionsPerDroppedScanUnit);
  return step;
}
