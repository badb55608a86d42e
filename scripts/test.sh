#!/usr/bin/env bash
# Runs every test: the ASan+UBSan build runs the whole suite, the TSan build the threaded tests.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$ROOT/build/asan" address Debug
"$ROOT/scripts/build.sh" "$ROOT/build/tsan" thread Debug
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Tests start real processes and time out Interests: no more jobs than cores.
JOBS=$(nproc); [ "$JOBS" -gt 4 ] && JOBS=4
rc=0
echo "== ASan+UBSan build: all tests"
(cd "$ROOT/build/asan" && ctest --output-on-failure -j"$JOBS" --timeout 900) || rc=1
echo "== TSan build: threaded tests"
(cd "$ROOT/build/tsan" && ctest --output-on-failure -L threaded -j"$(( JOBS < 2 ? JOBS : 2 ))" --timeout 900) || rc=1
exit $rc
