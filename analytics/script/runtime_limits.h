// Resource limits of the scripting runtime beyond the instruction count (evaluator.h). They keep
// a hostile or broken program from exhausting the stack or the memory of the process: reaching
// one fails the operation with APMPErrorCodeResourceLimit.
#pragma once

#include <cstddef>
#include <cstdint>

// Statement evaluations nested inside each other on one thread (argument evaluation, function
// calls, blocks, loops, method callbacks).
inline constexpr int APMPMaximumEvaluationDepth = 400;

// Nesting of program-tree entries converted to statements, and of containers converted to or
// from Foundation objects, joined to text or compared for equality.
inline constexpr int APMPMaximumNestingDepth = 200;

// Elements of one array value (its length, holes included).
inline constexpr size_t APMPMaximumArrayLength = 1u << 20;

// UTF-16 code units of one string value made by the runtime.
inline constexpr size_t APMPMaximumStringLength = 1u << 24;

// Memory (memory_account.h). One event may make values holding at most this many bytes more than
// were live when it started; the whole budget of instructions copying text could otherwise keep
// gigabytes alive. Reaching it fails with code 18, as the instruction limit does.
inline constexpr int64_t APMPMaximumEventMemory = int64_t{128} << 20;
// Bytes a runtime may keep alive between events (its globals, callbacks and what they hold).
// Past it after an event, the event fails with code 18 and the event editing gives up its
// program (every later event fails the same way), since what a program keeps only grows.
inline constexpr int64_t APMPMaximumRuntimeMemory = int64_t{32} << 20;
// What the account charges is each value's real allocation (memory_account.h and the
// APMPMemoryPer* sizes next to the values in runtime_value.h).

// Code units converted for the host by one call (setParamValue, setEventName, logEvent), and
// values reached by it: a value reached twice through shared references counts twice, so that a
// DAG of a few small arrays cannot expand into gigabytes. Past either the call fails with
// APMPErrorCodeResourceLimit. (Event parameters are short texts and small lists.)
inline constexpr size_t APMPMaximumHostConversionSize = 1u << 20;
inline constexpr size_t APMPMaximumHostConversionValues = 1u << 16;

// Events that the callbacks may create for one input event (each is stored like a logged event).
// The next logEvent fails with code 18.
inline constexpr size_t APMPMaximumCreatedEvents = 100;
// The parameters of all events created for one input event, counted as in a host conversion.
inline constexpr size_t APMPMaximumCreatedEventsSize = 1u << 21;

// Lines a program's log calls may write to the engine's log (log_allowance.h), and bytes of their
// texts (UTF-8, the message and its context): in one event (a program's load counts as one), and
// over the program's life. A line beyond either is dropped, and one line counts what the event
// dropped. Each line is built, formatted, queued and written on the monitor's own queue, and a
// monitored one recorded in the health record: measured here (both threads, a busy machine), 5 to
// 50 µs for a short line, 25 to 150 µs for one of 16 KB, but 8 ms for one of 64 KB (its copies land
// in fresh pages), so an event's lines cost the monitor's queue a few milliseconds at most, and a
// program's standard error grows by 1 MB of its texts at the most (1.6 MB with each line's prefix).
// Ordinary programs log a few short lines an event.
inline constexpr int64_t APMPMaximumLogLinesPerEvent = 64;
inline constexpr int64_t APMPMaximumLogBytesPerEvent = int64_t{16} << 10;
inline constexpr int64_t APMPMaximumLogLinesPerProgram = 8192;
inline constexpr int64_t APMPMaximumLogBytesPerProgram = int64_t{1} << 20;

// Regular expressions. A pattern's compile is one call into the library that nothing can stop, and
// one step of a match (about 10,000 of the engine's operations, between two reports to its progress
// callback) can compare long runs of text, so what a pattern may ask of either is bounded before it
// runs (APMPMeasurePattern(), pattern_cost.h): the scan knows every construct of the syntax and
// prices each from a measurement of the library, and refuses a pattern with a construct it does not
// know, or past a bound, with the pattern error, as one that does not compile; a match whose steps
// could run long is not started (code 18). Measured here (ICU 72, one core of a busy machine, the
// least of three compiles), the compile costs up to 0.15 ms for each lookup in the Unicode tables:
// a property class (`\p{L}` 0.04 ms, `\p{Lu}` 0.06 ms, `\p{Age=3.2}` and `[[:age=3.2:]]` 0.10 to
// 0.15 ms, the slowest of every property and value the library knows), a named character
// (`\N{CANCEL TAG}` 0.11 ms, looked up by name; `\p{name=...}` the same) and the sets of `\d` and
// `\h`; up to 12 ms for a property of strings (`\p{RGI_Emoji}`; its sequences 0.2 to 5 ms); about
// 10 µs for a class of the whole code range; about 0.6 µs for a group, a look-around or a
// repetition (1 µs a look-behind); about 26 ns a unit of pattern text; and, where the pattern may
// turn on case-insensitive matching, about 3.4 ns for every code point of a class closed over case
// (3.7 ms for the whole range; a class of properties, complements or nested classes, whose size the
// scan does not work out, up to 7 ms). The bounds keep a compile to about 60 ms and a match's step
// to about 15 ms, a fraction of the backstop (cpu_budget.h, about 250 ms here), while no ordinary
// pattern comes near them.
inline constexpr size_t APMPMaximumPatternPropertyClasses = 128;  // 19 ms
inline constexpr size_t APMPMaximumPatternClasses = 2048;         // 20 ms
// Properties of strings, each also a property class: 24 ms.
inline constexpr size_t APMPMaximumPatternStringProperties = 2;
// Units of the name of a property, a named class or a named character: the library's lookup grows
// with it (a name of 20,000 units took 1 to 4 ms), and no name of Unicode is longer than 90.
inline constexpr size_t APMPMaximumPatternNameUnits = 128;
// Code points of classes closed over case (a class the scan cannot size counts as twice the whole
// range; a property outside a class as half of it): 6 times the whole range, about 22 ms.
inline constexpr uint64_t APMPMaximumCaseClosedCodePoints = uint64_t{6} * 0x110000;
// Sets of characters. The library builds a class's set member by member in a sorted list of
// ranges: a character is moved in below those above it (at no cost when it comes above all), a
// range is merged into the whole list (in any order: one class of 44,000 ranges took 1.3 s lowest
// first and 1.6 s highest first), and a nested class, a property, a class escape or the operand of
// a set operation is merged with the whole set; each class is closed over case and complemented as
// a whole, nested ones included (90 nested classes of the whole range, case-insensitive, 0.6 s);
// and the set of characters that may start a match has every such class, property and character
// merged into it (50,000 alternatives of characters took 142 ms highest first, 31 ms lowest
// first). The scan counts the elements of the lists that are merged
// or moved, from the most ranges each set may hold: a property or class escape as the largest
// property (the library's largest, of 1,067 ranges, complemented), a class closed over case as
// three more ranges for each code point, up to every code point that has other cases (2,884).
inline constexpr uint64_t APMPMaximumPropertyRanges = 1068;
inline constexpr uint64_t APMPMaximumCaseVariantCodePoints = 2884;
// Merged, about 0.67 ns an element (a nested class merged into one of 20,000 characters 2,046
// times took 53 ms); moved, about 0.045 ns (the alternatives above). The work of building sets is
// bounded to about 20 ms.
inline constexpr double APMPMaximumPatternSetInstructions = 3600000;  // 20 ms
// Units of a run of literal characters: compared as one operation of a step, about 12 ns a unit
// case-insensitively (a step of 4,096-unit runs took 100 ms) and 0.4 ns otherwise.
inline constexpr size_t APMPMaximumCaseInsensitiveLiteralUnits = 256;
inline constexpr size_t APMPMaximumLiteralUnits = size_t{1} << 14;
// Units of a subject matched by a pattern with back-references: each compares a capture that may
// be as long as the subject, in every state of a step (a subject of 2^14 units took 27 to 30 ms a
// step, 2^15 106 ms: the cost grows with the square; case-insensitively, 2^12 took 43 ms, 2^10
// 3 ms).
inline constexpr size_t APMPMaximumBackReferenceSubjectUnits = size_t{1} << 13;
inline constexpr size_t APMPMaximumCaseInsensitiveBackReferenceSubjectUnits = size_t{1} << 10;
// Units of a subject matched by a pattern with an unbounded repetition inside a look-around or an
// atomic group, or a possessive one: the engine reads a repeated dot, class or property as one
// operation and drops its backtracking there, so each such operation may read the rest of the
// subject, at every start, however often the pattern repeats it (`x(?=.*)y`, `a(?:(?=.*)){100}q`,
// `(?>\p{L}*)`). The longest step measured at 1,024 units was 14 ms, for a repeated look-ahead of a
// property over astral letters (2 ms for a dot over ASCII); 2,048 units took 25 ms, 4,096 73 ms.
inline constexpr size_t APMPMaximumDroppedScanSubjectUnits = size_t{1} << 10;
// What a compile is estimated to cost, in instructions of the plain loop (about 5.6 ns each where
// the figures above were measured), from the same scan: before the library compiles a pattern,
// twice the estimate must fit in what is left of the event's CPU budget (cpu_budget.h), since the
// compile cannot be stopped once it has begun.
inline constexpr double APMPCompileInstructionsPerPropertyClass = 27000;     // 0.15 ms
inline constexpr double APMPCompileInstructionsPerStringProperty = 2200000;  // 12 ms
inline constexpr double APMPCompileInstructionsPerClass = 2000;              // 10 µs
inline constexpr double APMPCompileInstructionsPerCaseClosedPoint = 0.625;   // 3.4 ns
inline constexpr double APMPCompileInstructionsPerOperator = 110;            // 0.6 µs
inline constexpr double APMPCompileInstructionsPerLookBehind = 180;          // 1 µs
inline constexpr double APMPCompileInstructionsPerPatternUnit = 5;           // 28 ns
inline constexpr double APMPCompileInstructionsPerMergedSetElement = 0.2;    // 1.1 ns
inline constexpr double APMPCompileInstructionsPerMovedSetElement = 0.02;    // 0.11 ns
// What the longest step of a match is estimated to cost, in the same instructions: before a match
// starts, its first step (which runs before the engine first reports) must end within the budget,
// and every later step is reserved at least as much (cpu_budget.h, APMPCpuSteps). An ordinary step
// took at most 0.1 ms (1 ms counted); a run of literal text adds what one unit of it costs in every
// operation of a step (24 µs case-insensitively, 0.8 µs otherwise); back-references the square of
// the subject's length (30 ms at 2^14 units; case-insensitively 3 ms at 2^10, 43 ms at 2^12); a
// dropped scan 14 µs for each unit of the subject.
inline constexpr double APMPStepInstructions = 180000;                             // 1 ms
inline constexpr double APMPStepInstructionsPerCaseInsensitiveLiteralUnit = 4400;  // 24 µs
inline constexpr double APMPStepInstructionsPerLiteralUnit = 145;                  // 0.8 µs
inline constexpr double APMPStepInstructionsPerSquareBackReferenceUnit = 0.02;     // 30 ms at 2^14
// 3 ms at 2^10:
inline constexpr double APMPStepInstructionsPerSquareCaseInsensitiveBackReferenceUnit = 0.52;
inline constexpr double APMPStepInstructionsPerDroppedScanUnit = 2500;  // 14 µs
