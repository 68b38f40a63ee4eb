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

// Regular expressions. A pattern's compile is one call into the library that nothing can stop, and
// one step of a match (about 10,000 of the engine's backtracking states, between two reports to
// its progress callback) can compare long runs of text, so what a pattern may ask of either is
// bounded before it runs (APMPMeasurePattern(), pattern_cost.h): a pattern past a bound is refused
// with the pattern error, as one that does not compile, and a match whose steps could run long is
// not started (code 18). Measured here (ICU 74, one core), the compile costs about 0.1 ms for each
// property class (`\p{L}`, or a class that holds one), about 10 µs for a class of the whole code
// range, and, where the pattern may turn on case-insensitive matching, about 3.4 ns for every code
// point of a class closed over case (3.7 ms for the whole range; a class of properties,
// complements or nested classes, whose size the scan does not work out, up to 7 ms). The bounds
// keep a compile to about 60 ms and a match's step to about 10 ms, a fraction of the backstop
// (cpu_budget.h, about 275 ms here), while no ordinary pattern comes near them.
inline constexpr size_t APMPMaximumPatternPropertyClasses = 128;  // 13 ms
inline constexpr size_t APMPMaximumPatternClasses = 2048;         // 20 ms
// Code points of classes closed over case (a class the scan cannot size counts as twice the whole
// range; a property outside a class as half of it): 6 times the whole range, about 22 ms.
inline constexpr uint64_t APMPMaximumCaseClosedCodePoints = uint64_t{6} * 0x110000;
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
// What a compile is estimated to cost, in instructions of the plain loop (about 5.6 ns each where
// the figures above were measured), from the same scan: before the library compiles a pattern,
// twice the estimate must fit in what is left of the event's CPU budget (cpu_budget.h), since the
// compile cannot be stopped once it has begun.
inline constexpr double APMPCompileInstructionsPerPropertyClass = 20000;    // 0.1 ms
inline constexpr double APMPCompileInstructionsPerClass = 2000;             // 10 µs
inline constexpr double APMPCompileInstructionsPerCaseClosedPoint = 0.625;  // 3.4 ns
inline constexpr double APMPCompileInstructionsPerPatternUnit = 4;
