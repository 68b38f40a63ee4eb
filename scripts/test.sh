#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; builds with clang++ as well
# (scripts/clang_check.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUELLMARK_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# Every include keeps to the layer picture of ARCHITECTURE.md (and the checker to its own tests).
python3 "$root/scripts/check_layers_test.py" -q
python3 "$root/scripts/check_layers.py"
"$root/scripts/build.sh"
# The second compiler: clang++ builds the thread-safety and fuzz configuration and runs every fuzz
# target briefly (scripts/clang_check.sh). Its failure fails the run after the tests have run.
clang=0
"$root/scripts/clang_check.sh" || clang=$?
jobs="$(nproc)"
cd "$build"
ctest --output-on-failure -j "$jobs"
if [ "$clang" -ne 0 ]; then
  echo "scripts/clang_check.sh failed (status $clang): see its output above" >&2
  exit "$clang"
fi
