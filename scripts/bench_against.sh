#!/usr/bin/env bash
# Runs the script runtime's loop, recursion and call programs against Lua 5.4 with this tree's
# benchmark and with the benchmark of an earlier commit, in paired runs on one core: each pair runs
# the earlier build, then this one (A B A B ...), so that a busy spell of the machine slows both
# sides of a pair. Prints each run's speed against Lua and, per program, the median of each side.
#
#   scripts/bench_against.sh REV [PAIRS] [CORE]     (defaults: 6 pairs, core 0)
#
# Two rounds of pairs: the programs as built, then both with one more idle thread started before
# main() (bench/second_thread_preload.c, preloaded). The C++ library's shared pointers count
# references with plain instructions while a process has one thread and with locked ones once it
# has more; the engine always runs with threads (its worker queue besides the callers'), and since
# the CPU watcher (a thread of its own) this tree's benchmark does too, while a build before it ran
# single-threaded. The script runtime's references count in plain instructions either way since
# they stopped being the library's (analytics/script/script_ref.h), but an earlier build's may
# not: the second round compares the two builds as the engine runs them.
#
# The earlier commit's sources are exported (git archive) to build-bench-REV/src and its benchmark
# built once in build-bench-REV/build, optimised as scripts/bench.sh builds this tree's
# (build-bench/). Both programs run in a temporary home that is removed afterwards. It needs the
# benchmark's engines (scripts/bench.sh installs them), taskset and a C compiler.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: $0 REV [PAIRS] [CORE]" >&2
  exit 2
fi
rev="$(git -C "$root" rev-parse --short "$1")"
pairs="${2:-6}"
core="${3:-0}"
base="$root/build-bench-$rev"

export QUELLMARK_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DQUELLMARK_TESTS=OFF ${QUELLMARK_CMAKE_ARGS:-}"
# The earlier commit's program is built once (its sources do not change).
if [ ! -x "$base/build/bench/analytics_script_bench" ]; then
  if [ ! -d "$base/src" ]; then
    mkdir -p "$base/src"
    git -C "$root" archive "$rev" | tar -x -C "$base/src"
  fi
  QUELLMARK_BUILD_DIR="$base/build" "$base/src/scripts/build.sh" analytics_script_bench >/dev/null
fi
QUELLMARK_BUILD_DIR="$root/build-bench" "$root/scripts/build.sh" analytics_script_bench >/dev/null

home="$(mktemp -d "${TMPDIR:-/tmp}/quellmark-bench.XXXXXX")"
trap 'rm -rf "$home"' EXIT
cc -O2 -shared -fPIC -o "$home/second_thread.so" "$root/bench/second_thread_preload.c" -lpthread

for round in "as built" "with a second thread"; do
  preload=""
  [ "$round" = "as built" ] || preload="$home/second_thread.so"
  echo "== $round"
  results="$home/results"
  : >"$results"
  for ((pair = 1; pair <= pairs; ++pair)); do
    for side in "$rev" this; do
      program="$root/build-bench/bench/analytics_script_bench"
      [ "$side" = this ] || program="$base/build/bench/analytics_script_bench"
      line="$(LD_PRELOAD="$preload" QUELLMARK_HOME="$home/q" XDG_DATA_HOME="$home/xdg" \
        HOME="$home" taskset -c "$core" "$program" \
        --benchmark_filter='^BM_(Script|Lua)(Loop|Fib|Calls)$' --benchmark_min_time=0.5 \
        2>/dev/null | awk '/ours \/ lua/ {printf "%s %s ", $1, $6}')"
      echo "pair $pair $side: $line"
      echo "$side $line" >>"$results"
    done
  done
  for side in "$rev" this; do
    for program in loop fib calls; do
      grep "^$side " "$results" |
        awk -v p="$program:" '{for (i = 2; i < NF; i += 2) if ($i == p) print $(i + 1)}' |
        sort -n |
        awk -v s="$side" -v p="$program" '{v[NR] = $1} END {
          m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s %s: median %.3f of Lua (%.3f-%.3f, %d runs)\n", s, p, m, v[1], v[NR], NR }'
    done
  done
done
