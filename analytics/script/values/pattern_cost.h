// APMPMeasurePattern(): what a regular expression's pattern asks of the regular-expression
// library, worked out from its text before the library sees it, so that a pattern whose compile or
// match steps could run past the CPU backstop is refused before it starts (the bounds and their
// reasons are in runtime_limits.h). The scan over-counts rather than under-counts: a construct
// it does not understand counts as the most expensive of its kind.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct APMPPatternCost {
  size_t classes = 0;             // Bracket classes, nested ones included.
  size_t propertyClasses = 0;     // \p{...} and \P{...}, in a class or not.
  uint64_t caseClosedPoints = 0;  // Code points closed over case (0 unless caseInsensitive).
  size_t longestLiteral = 0;      // Longest run of literal characters, in code units.
  bool caseInsensitive = false;   // Some flag group turns on (or names) the `i` flag.
  bool backReferences = false;    // \1 to \9 or \k<name>.

  // True when the pattern's compile stays within the bounds; otherwise false with a short
  // reason (a literal).
  bool withinBounds(const char** reason) const;
  // The most units of a subject that a match may read (SIZE_MAX for any).
  size_t maximumSubjectUnits() const;
  // The estimated cost of compiling a pattern of `units` code units, in instructions of the plain
  // loop (runtime_limits.h).
  double compileInstructions(size_t units) const;
};

APMPPatternCost APMPMeasurePattern(std::u16string_view pattern);
