#!/usr/bin/env bash
# build.sh DIR [SANITIZE] [BUILD_TYPE] [extra cmake args...]: configures and builds into DIR.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build/release}"; SAN="${2:-}"; TYPE="${3:-RelWithDebInfo}"
shift $(( $# < 3 ? $# : 3 ))
cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE="$TYPE" -DSANITIZE="$SAN" "$@" >/dev/null
cmake --build "$DIR" -j"${JOBS:-$(nproc)}"
