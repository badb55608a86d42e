#!/usr/bin/env bash
# The main job: builds the programs, starts the forwarder (when none is reachable), the server
# and the client, and keeps them in the foreground until Ctrl-C.
#   PREFIX  server prefix            (default /ndnsocks/server)
#   LISTEN  client's SOCKS5 address  (default 127.0.0.1:1080)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PREFIX="${PREFIX:-/ndnsocks/server}"
LISTEN="${LISTEN:-127.0.0.1:1080}"
BUILD="$ROOT/build/release"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$BUILD" "" Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF

# Where the forwarder listens: the configured transport, else the standard path when we may
# create it, else a per-user path (exported so the server and the client find it).
if [ -z "${NDN_CLIENT_TRANSPORT:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then SOCK=/run/nfd/nfd.sock
  else SOCK="${XDG_RUNTIME_DIR:-/tmp/ndnsocks-$(id -u)}/nfd.sock"; fi
  export NDN_CLIENT_TRANSPORT="unix://$SOCK"
else
  SOCK="${NDN_CLIENT_TRANSPORT#unix://}"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

reachable() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1" 2>/dev/null; }

if reachable "$SOCK"; then
  echo "run: using the forwarder at $SOCK"
else
  echo "run: starting ndn-forwarder on $SOCK (log: $BUILD/ndn-forwarder.log)"
  "$BUILD/forwarder/ndn-forwarder" --socket "$SOCK" 2>"$BUILD/ndn-forwarder.log" &
  pids+=($!)
  for _ in $(seq 50); do reachable "$SOCK" && break; sleep 0.1; done
  reachable "$SOCK" || { echo "run: the forwarder did not start" >&2; exit 1; }
fi

"$BUILD/server/server" -s "$PREFIX" &
pids+=($!)
sleep 0.5
"$BUILD/client/client" -s "$PREFIX" -l "$LISTEN" &
pids+=($!)
echo "run: SOCKS5 proxy on $LISTEN, e.g.  curl --socks5 $LISTEN http://example.host/"
wait -n "${pids[@]}"
