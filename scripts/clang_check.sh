#!/usr/bin/env bash
# The second compiler's check, which the test command (and so CI) runs after the g++ build: one
# clang++ build, in build-clang/ (or $QUELLMARK_CLANG_BUILD_DIR), that is at once
#   - the thread-safety build: every lock annotation checked (-Wthread-safety, -Werror), and the
#     annotated_mutex tests that show the analysis on;
#   - the fuzz configuration (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, nanopb
#     compiled from its source package): every fuzz target built and run on its corpus for a few
#     seconds ($QUELLMARK_FUZZ_SMOKE_SECONDS, default 5), so that a decoder that no longer builds,
#     or that crashes at once, fails the check;
#   - a compile with clang++ without a warning of the libraries, the program and the collector,
#     and with --tests of the test sources too (compiled, not linked: the tests run in the g++
#     build). The test sources are half of the compile, so the test command leaves them out.
# Nothing more: no benchmarks, no test executables, optimised at -O1 without debug information
# (the warnings and the lock analysis are the compiler front end's, whatever the optimisation).
#   scripts/clang_check.sh [--tests]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUELLMARK_CLANG_BUILD_DIR:-$root/build-clang}"
seconds="${QUELLMARK_FUZZ_SMOKE_SECONDS:-5}"
tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

nanopb="$root/.cache/nanopb-source"
"$root/scripts/setup.sh" --nanopb-source "$nanopb"

# The options scripts/fuzz.sh configures with, and those of this check on top.
export QUELLMARK_FUZZ_BUILD_DIR="$build"
export QUELLMARK_FUZZ_CMAKE_ARGS="-DQUELLMARK_THREAD_SAFETY=ON -DQUELLMARK_TESTS=ON \
-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1"
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUELLMARK_FUZZ=ON \
  -DQUELLMARK_BENCH=OFF -DQUELLMARK_NANOPB_SOURCE="$nanopb/nanopb" $QUELLMARK_FUZZ_CMAKE_ARGS \
  >/dev/null

# Every library and executable but the test executables (and with --tests the object files of
# those).
targets="$(ninja -C "$build" -t targets all)"
mapfile -t outputs < <(awk -F': ' '$2 ~ /_LINKER__/ && $2 !~ /_test_[A-Za-z]*$/ {print $1}' \
  <<<"$targets")
test_objects=()
if [ "$tests" -eq 1 ]; then
  mapfile -t test_objects < <(sed -n 's/^\([^:]*_test\.dir\/[^:]*\.o\): .*/\1/p' <<<"$targets")
fi
echo "clang++: ${#outputs[@]} libraries and executables, and ${#test_objects[@]} test sources"
ninja -C "$build" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} "${outputs[@]}" \
  "${test_objects[@]}"

# The analysis is on and catches a breach of each kind (platform/dispatch/CMakeLists.txt).
(cd "$build" && ctest -R '^annotated_mutex_' --output-on-failure)

# Every fuzz target on its corpus: the build above is already the one scripts/fuzz.sh makes.
"$root/scripts/fuzz.sh" all "$seconds"
