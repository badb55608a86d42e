#!/usr/bin/env bash
# fuzz.sh SECONDS [TARGET...]: builds the libFuzzer targets with clang (ASan+UBSan) into
# build/fuzz and runs each (default: all fuzz/fuzz_*.cpp) for SECONDS, starting from its corpus
# fuzz/corpus/TARGET (read only; new finds go to build/fuzz/found/TARGET). A crash, leak or
# failed check stops with its reproducer under build/fuzz/ and a non-zero exit.
# FUZZ_JOBS=N runs N fuzzing processes per target (default 1).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_EACH="${1:?usage: fuzz.sh SECONDS [TARGET...]}"; shift
BUILD="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address \
  -DFUZZ=ON -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$BUILD" -j"${JOBS:-4}" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  found="$BUILD/found/$t"; mkdir -p "$found" "$ROOT/fuzz/corpus/$t"
  echo "== $t: ${SECONDS_EACH} s"
  jobs="${FUZZ_JOBS:-1}"
  args=(-max_total_time="$SECONDS_EACH" -max_len=9000 -close_fd_mask=3 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$BUILD/$t-")
  if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs" -ignore_crashes=0); fi
  if ! (cd "$BUILD" && "$BUILD/fuzz/$t" "${args[@]}" "$found" "$ROOT/fuzz/corpus/$t" 2>&1 | tail -n 25); then
    status=1
  fi
done
exit $status
