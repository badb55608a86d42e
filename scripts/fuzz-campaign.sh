#!/usr/bin/env bash
# fuzz-campaign.sh TARGET RUNS [JOBS]: a long run of one libFuzzer target, RUNS executions in
# total over JOBS processes (default 1, one core each). The build (build/fuzz-campaign) is made
# for executions per second: UBSan and libFuzzer without ASan and without comparison tracing, so
# it finds crashes, aborts of the targets' checks and undefined behaviour, not silent overruns
# (scripts/fuzz.sh, the ASan build, replays what a campaign found). It starts from the tree's
# corpus fuzz/corpus/TARGET and build/fuzz/found/TARGET (read only; new finds go to
# build/fuzz-campaign/found/TARGET), logs to build/fuzz-campaign/TARGET-N.log and prints the
# executions, wall time and crashes at the end. A crash leaves its input as
# build/fuzz-campaign/TARGET-crash-* and a non-zero exit. FUZZ_ARGS adds libFuzzer flags.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TARGET="${1:?usage: fuzz-campaign.sh TARGET RUNS [JOBS]}"
RUNS="${2:?usage: fuzz-campaign.sh TARGET RUNS [JOBS]}"
JOBS_N="${3:-1}"
BUILD="$ROOT/build/fuzz-campaign"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=undefined \
  -DFUZZ=ON -DFUZZ_SANITIZE=undefined -DFUZZ_TRACE_CMP=OFF -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-4}" --target "$TARGET"
found="$BUILD/found/$TARGET"; mkdir -p "$found" "$ROOT/fuzz/corpus/$TARGET" "$ROOT/build/fuzz/found/$TARGET"
per_job=$(( (RUNS + JOBS_N - 1) / JOBS_N ))
start=$(date +%s)
pids=()
for ((j = 0; j < JOBS_N; ++j)); do
  (cd "$BUILD" && exec "$BUILD/fuzz/$TARGET" -runs="$per_job" -max_len=9000 -close_fd_mask=3 -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -seed=$((start + j)) -artifact_prefix="$BUILD/$TARGET-" ${FUZZ_ARGS:-} \
     "$found" "$ROOT/fuzz/corpus/$TARGET" "$ROOT/build/fuzz/found/$TARGET" >"$BUILD/$TARGET-$j.log" 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
end=$(date +%s)
total=0
for ((j = 0; j < JOBS_N; ++j)); do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/$TARGET-$j.log" | tail -n 1)
  total=$(( total + ${n:-0} ))
done
crashes=$(find "$BUILD" -maxdepth 1 -name "$TARGET-crash-*" -o -maxdepth 1 -name "$TARGET-timeout-*" -o -maxdepth 1 -name "$TARGET-oom-*" | wc -l)
echo "$TARGET: $total executions in $(( end - start )) s wall on $JOBS_N processes (UBSan+libFuzzer, no ASan, no trace-cmp, -O2; ${FUZZ_ARGS:-default flags}); $crashes crash/timeout/oom inputs; exit $status"
exit $status
