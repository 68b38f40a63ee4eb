// APMPMeasurePattern(): what a regular expression's pattern asks of the regular-expression
// library, worked out from its text before the library sees it, so that a pattern whose compile or
// match steps could run past the CPU backstop is refused before it starts (the prices, the bounds
// and their reasons are in runtime_limits.h).
//
// The scan reads the pattern as it writes it back, and the library compiles only what it wrote.
// The writer reads the pattern as the library's reader does and writes every construct in one
// spelling that the scan and the library read alike: what the free-spacing flag (`x`) skips is
// dropped, where the library skips it (its blanks, its `#` comments to any of the library's line
// ends, in classes and between the parts of a construct too), with the text of `(?#...)` comments,
// and the flag is taken out of its flag groups; every character the library reads as quoted (in
// `\Q...\E`, or escaped by its code: `\x41`, `\u0041`, `\0101`, `\cA`, `\t`, ...) is written,
// outside classes and names, in one `\Q...\E` for each run of them (the form the library reads
// fastest; a backslash, which could end it, is written `\x{5C}`), and elsewhere `\x{HEX}`, which
// the library reads as the same quoted character; a surrogate escaped alone is written `\x{HEX}`,
// kept apart from a trail surrogate written right after it, which the library would join to it, and
// one that the pattern holds as it stands is written U+FFFD (what the library is given for it); a
// `]` that the library reads as a class's first character is written `\]`; and the name of a
// `\p{...}` or
// `\N{...}` is written with its escaped characters spelled out. Everything else is copied
// unchanged, so the written pattern matches as the pattern does. The scan then prices the written
// pattern, in which free spacing is never on and a quote holds no backslash and stands outside
// classes: an unescaped `]` always ends a class, and a construct that the writer never writes (the
// `x` flag, a comment with text, `\Q` in a class or holding a backslash, an escape by code in
// another spelling, a class that starts with `]`) is refused, so nothing the scan skipped or read
// its own way reaches the library. A class or a group the library never ends, and a `)` that ends
// no group, are refused as well.
//
// The scan knows the whole syntax of the library's patterns as a closed list: literal characters
// and their escapes, named characters (`\N{...}`), properties (`\p{...}`, `\P{...}`,
// `[:...:]`), class escapes, bracket classes with their ranges, nested classes and operations,
// anchors, groups (capturing, named, non-capturing, atomic, look-arounds, comments, flag groups),
// back-references and every form of repetition. Each is priced from a measurement of the library
// (building a class's set by the library's work on its list of ranges: what it moves and merges,
// which depends on the members' order and on every nested set merged in; see runtime_limits.h); a
// construct that is not on the list (an escape, a group or a flag the scan does not know) makes the
// pattern refused, so that a feature of the syntax that nobody priced is never run unbounded. Where
// the price depends on what the scan does not work out, it counts the most expensive case.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct APMPPatternCost {
  // A construct the scan does not price, or a part it cannot read with certainty (a literal); the
  // pattern is then refused.
  const char* refusal = nullptr;
  size_t classes = 0;             // Bracket classes, nested ones and `[:...:]` included.
  size_t propertyClasses = 0;     // Lookups in the Unicode tables: properties, named classes and
                                  // characters, `\h` and `\d`, in a class or not.
  size_t stringProperties = 0;    // Properties of strings (`\p{RGI_Emoji}` and its kind).
  size_t operators = 0;           // Groups, look-arounds and repetitions.
  size_t lookBehinds = 0;         // (?<=...) and (?<!...).
  size_t captures = 0;            // Capturing groups, named ones included.
  uint64_t caseClosedPoints = 0;  // Code points closed over case (0 unless caseInsensitive).
  size_t longestLiteral = 0;      // Longest run of literal characters, in code units.
  // Elements of the lists of ranges of the library's sets of characters (classes, and the set of
  // characters that may start a match) that building them merges (copies whole) or moves (to
  // insert a character below others), at most.
  uint64_t mergedSetElements = 0;
  uint64_t movedSetElements = 0;
  bool caseInsensitive = false;  // Some flag group turns on (or names) the `i` flag.
  bool backReferences = false;   // \1 to \9 or \k<name>.
  // An unbounded repetition whose backtracking the engine drops (inside a look-around or an atomic
  // group, or possessive): one operation of the engine may read the rest of the subject, at every
  // start it tries, so a step may read the subject thousands of times.
  bool droppedScans = false;

  // True when the pattern's compile stays within the bounds; otherwise false with a short
  // reason (a literal).
  bool withinBounds(const char** reason) const;
  // The most units of a subject that a match may read (SIZE_MAX for any).
  size_t maximumSubjectUnits() const;
  // The estimated cost of compiling a pattern of `units` code units, in instructions of the plain
  // loop (runtime_limits.h).
  double compileInstructions(size_t units) const;
  // The part of it that building the sets of characters costs.
  double setInstructions() const;
  // The estimated cost of the longest step of a match over a subject of `subjectUnits` (within
  // maximumSubjectUnits()), in instructions of the plain loop.
  double stepInstructions(size_t subjectUnits) const;
};

// *written is the pattern to compile (when the cost is within its bounds); it is empty when the
// pattern is refused before it is written (an escape the library does not read either).
APMPPatternCost APMPMeasurePattern(std::u16string_view pattern, std::u16string* written);
