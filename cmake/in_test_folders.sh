#!/bin/sh
# in_test_folders.sh FOLDERS PROGRAM [ARGUMENT...]
# Runs PROGRAM with XDG_DATA_HOME and TMPDIR pointing at FOLDERS/data and FOLDERS/tmp (made when
# missing), the folders every test runs with (cmake/test_folders.cmake). CTest runs each test
# executable through it, including the runs that only list an executable's tests, which happen
# before any test and outside the tests' own environment.
folders="$1"
shift
mkdir -p "$folders/data" "$folders/tmp" || exit 1
XDG_DATA_HOME="$folders/data" TMPDIR="$folders/tmp" exec "$@"
