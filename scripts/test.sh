#!/usr/bin/env bash
# Runs every test: the ASan+UBSan build runs the whole suite, the TSan build the threaded tests;
# a Release build with clang and warnings as errors must compile and runs the load table at full
# size (a sanitizer build runs a fifth of it); each fuzz target runs for a short while; the
# Debian package is built, installed in a fresh Debian root and used.
#   FUZZ_SECONDS  how long each fuzz target runs (default 15)
#   SKIP_PACKAGE  set to 1 to leave out the package test
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
"$ROOT/scripts/setup.sh"
step() { echo "== $* ($(date +%T))"; }

step "builds: ASan+UBSan, TSan, Release with clang (warnings as errors)"
"$ROOT/scripts/build.sh" "$ROOT/build/asan" address Debug
"$ROOT/scripts/build.sh" "$ROOT/build/tsan" thread Debug
CC=clang CXX=clang++ "$ROOT/scripts/build.sh" "$ROOT/build/clang" "" Release \
  -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Tests start real processes and time out Interests: no more jobs than cores.
JOBS=$(nproc); [ "$JOBS" -gt 4 ] && JOBS=4
rc=0
step "ASan+UBSan build: all tests"
(cd "$ROOT/build/asan" && ctest --output-on-failure -j"$JOBS" --timeout 900) || rc=1
step "TSan build: threaded tests"
(cd "$ROOT/build/tsan" && ctest --output-on-failure -L threaded -j"$(( JOBS < 2 ? JOBS : 2 ))" --timeout 900) || rc=1
step "Release build (clang): the load table at full size"
(cd "$ROOT/build/clang" && ctest --output-on-failure -R '^e2e_load$' --timeout 900) || rc=1
step "fuzz targets: ${FUZZ_SECONDS} s each"
"$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" || rc=1
if [ "${SKIP_PACKAGE:-0}" != 1 ]; then
  step "the Debian package"
  "$ROOT/scripts/package-test.sh" || rc=1
fi
if [ $rc -ne 0 ]; then
  # what a log read from its end must still show: why each failed test failed
  step "failed tests, in short"
  python3 "$ROOT/scripts/failed_tests.py" "$ROOT/build/asan" "$ROOT/build/tsan" "$ROOT/build/clang" || true
fi
step "done: $([ $rc -eq 0 ] && echo all passed || echo FAILURES above)"
exit $rc
