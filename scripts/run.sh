#!/usr/bin/env bash
# The main job: builds the programs, starts the forwarder (when none answers), the server and the
# client, says "ready" once the client accepts connections, and keeps them running until Ctrl-C
# or SIGTERM, which stop everything it started, connection processes included.
#   PREFIX         server prefix            (default /ndnsocks/server)
#   LISTEN         client's SOCKS5 address  (default 127.0.0.1:1080)
#   FORWARDER_LOG  where a forwarder started here writes its log (default build/release/ndn-forwarder.log)
#   NDNSOCKS_BUILD a build folder whose programs to run as they are (no set-up, no build)
# The forwarder is found as the programs find it: NDN_CLIENT_TRANSPORT, ~/.ndn/client.conf,
# /etc/ndn/client.conf, /run/nfd/nfd.sock.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PREFIX="${PREFIX:-/ndnsocks/server}"
LISTEN="${LISTEN:-127.0.0.1:1080}"
BUILD="${NDNSOCKS_BUILD:-$ROOT/build/release}"
FORWARDER_LOG="${FORWARDER_LOG:-$BUILD/ndn-forwarder.log}"
# Seconds each start may take before run gives up on it.
START_TIMEOUT="${START_TIMEOUT:-20}"

say() { echo "run: $*"; }
fail() { echo "run: $*" >&2; exit 1; }

if [ -z "${NDNSOCKS_BUILD:-}" ]; then
  "$ROOT/scripts/setup.sh"
  "$ROOT/scripts/build.sh" "$BUILD" "" Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF
fi
for p in forwarder/ndn-forwarder server/server client/client; do
  [ -x "$BUILD/$p" ] || fail "no program $BUILD/$p"
done

# --- Where the forwarder is ---------------------------------------------------------------------

# The transport the programs will use, in their order of lookup; empty when nothing is configured.
configured_transport() {
  if [ -n "${NDN_CLIENT_TRANSPORT+set}" ]; then
    echo "$NDN_CLIENT_TRANSPORT"
    return
  fi
  local f
  for f in ${HOME:+"$HOME/.ndn/client.conf"} /etc/ndn/client.conf; do
    [ -r "$f" ] || continue
    # The first file found decides, whether or not it names a transport.
    sed -n 's/^[[:space:]]*transport[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*$/\1/p' "$f" | head -n1
    return
  done
}

# Exit status 0 when something accepts a connection at the transport URI.
reachable() {
  python3 - "$1" <<'EOF' 2>/dev/null
import socket, sys
uri = sys.argv[1]
scheme, _, rest = uri.partition("://")
if scheme == "unix":
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    s.connect(rest or "/run/nfd/nfd.sock")
else:
    hostport = rest.split("/", 1)[0]
    if hostport.startswith("["):
        host, _, port = hostport[1:].partition("]")
        port = port.lstrip(":")
    else:
        host, _, port = hostport.rpartition(":") if ":" in hostport else (hostport, "", "")
    socket.create_connection((host, int(port or 6363)), timeout=2)
EOF
}

# A per-user folder for the forwarder's socket: created with mode 0700 and used only if it is a
# real folder of ours that nobody else can write to, since whoever controls it receives every
# registration and Data of the tunnel.
private_dir() {
  local dir="$1" uid owner mode
  uid="$(id -u)"
  mkdir -m 0700 "$dir" 2>/dev/null || true
  if [ -L "$dir" ] || [ ! -d "$dir" ]; then
    fail "$dir is not a folder (a link or a file is there); remove it or set NDN_CLIENT_TRANSPORT"
  fi
  owner="$(stat -c %u "$dir")"
  mode="$(stat -c %a "$dir")"
  if [ "$owner" != "$uid" ]; then
    fail "$dir belongs to uid $owner, not to you (uid $uid); someone else may have made it to" \
         "catch your tunnel: remove it or set NDN_CLIENT_TRANSPORT"
  fi
  if (( (8#$mode & 8#077) != 0 )); then
    fail "$dir has mode $mode: others may use it; check what is in it, then chmod 700 it"
  fi
}

# The forwarder's listener for a tcp:// transport: tcp4:// or tcp6:// as the forwarder takes them,
# with NFD's port when none is given.
listen_uri() {
  local rest="${1#*://}" scheme="${1%%://*}"
  rest="${rest%%/*}"
  case "$rest" in
    \[*\]:*) ;; \[*\]) rest="$rest:6363" ;; *:*) ;; *) rest="$rest:6363" ;;
  esac
  if [ "$scheme" = tcp ]; then
    case "$rest" in \[*) scheme=tcp6 ;; *) scheme=tcp4 ;; esac
  fi
  echo "$scheme://$rest"
}

# Run's own files (the flag of the server's start, the socket of a forwarder that listens on TCP).
STATE="$(mktemp -d "${TMPDIR:-/tmp}/ndnsocks-run.XXXXXX")"
trap 'rm -rf "$STATE"' EXIT

TRANSPORT="$(configured_transport)"
START_FORWARDER=()
if [ -n "$TRANSPORT" ]; then
  case "$TRANSPORT" in
    unix://*) START_FORWARDER=(--socket "${TRANSPORT#unix://}")
      [ -n "${TRANSPORT#unix://}" ] || START_FORWARDER=(--socket /run/nfd/nfd.sock) ;;
    tcp://*|tcp4://*|tcp6://*) START_FORWARDER=(--listen "$(listen_uri "$TRANSPORT")" --socket "$STATE/nfd.sock") ;;
    *) fail "unsupported transport \"$TRANSPORT\" (unix:///path or tcp://host:port)" ;;
  esac
elif reachable unix:///run/nfd/nfd.sock; then
  TRANSPORT=unix:///run/nfd/nfd.sock
elif [ "$(id -u)" -eq 0 ]; then
  TRANSPORT=unix:///run/nfd/nfd.sock
  START_FORWARDER=(--socket /run/nfd/nfd.sock)
else
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then RUNDIR="$XDG_RUNTIME_DIR/ndnsocks"
  else RUNDIR="${TMPDIR:-/tmp}/ndnsocks-$(id -u)"; fi
  [ -z "${XDG_RUNTIME_DIR:-}" ] || private_dir "$XDG_RUNTIME_DIR"
  private_dir "$RUNDIR"
  TRANSPORT="unix://$RUNDIR/nfd.sock"
  START_FORWARDER=(--socket "$RUNDIR/nfd.sock")
fi
export NDN_CLIENT_TRANSPORT="$TRANSPORT"

# --- Starting and stopping ----------------------------------------------------------------------

# Each program runs in a process group of its own (its connection processes with it), with the
# default action for SIGINT: without job control, bash would start it with SIGINT ignored.
FWD_PID=""; SERVER_PID=""; CLIENT_PID=""

# A group is gone once none of its processes runs; zombies wait only for their reaper.
group_runs() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'; }

stop_group() {
  local pgid="$1" i
  [ -n "$pgid" ] || return 0
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  for i in $(seq 50); do
    group_runs "$pgid" || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pgid" 2>/dev/null || true
}

cleanup() {
  trap '' INT TERM
  # The forwarder last: the others leave it their last packets and unregistrations.
  stop_group "$CLIENT_PID"
  stop_group "$SERVER_PID"
  stop_group "$FWD_PID"
  wait 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'say "stopping"; exit 130' INT
trap 'say "stopping"; exit 143' TERM

alive() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ]; }

# Waits until the command "$2..." succeeds; fails with the reason when the process $1 ends first.
wait_for() {
  local pid="$1" what="$2"; shift 2
  local deadline=$((SECONDS + START_TIMEOUT))
  local rc=0
  until "$@"; do
    if ! alive "$pid"; then
      wait "$pid" 2>/dev/null || rc=$?
      fail "$what exited with status $rc before it was ready (see its lines above)"
    fi
    (( SECONDS < deadline )) || fail "$what was not ready within $START_TIMEOUT s"
    sleep 0.1
  done
}

if reachable "$TRANSPORT"; then
  say "using the forwarder at $TRANSPORT"
elif [ ${#START_FORWARDER[@]} -eq 0 ]; then
  fail "no forwarder answers at $TRANSPORT, and ndn-forwarder cannot listen there; start one" \
       "there or choose a unix:// transport"
else
  say "starting ndn-forwarder on $TRANSPORT (log: $FORWARDER_LOG)"
  # Appended, never truncated: another forwarder may be writing the same file.
  set -m
  "$BUILD/forwarder/ndn-forwarder" "${START_FORWARDER[@]}" 2>>"$FORWARDER_LOG" &
  FWD_PID=$!
  set +m
  wait_for "$FWD_PID" "ndn-forwarder (log: $FORWARDER_LOG)" reachable "$TRANSPORT"
fi

# The server is ready once its base prefix is registered: then it waits for connections.
set -m
"$BUILD/server/server" -s "$PREFIX" \
  > >(tee -p >(grep -q -m1 '^Waitting connection' && : >"$STATE/server.ready")) &
SERVER_PID=$!
set +m
wait_for "$SERVER_PID" "the server" test -e "$STATE/server.ready"

listening() { ss -Hltnp 2>/dev/null | grep -q "pid=$CLIENT_PID,"; }
set -m
"$BUILD/client/client" -s "$PREFIX" -l "$LISTEN" &
CLIENT_PID=$!
set +m
wait_for "$CLIENT_PID" "the client" listening

ADDRESS="$(ss -Hltnp | grep "pid=$CLIENT_PID," | awk '{print $4; exit}')"
say "ready: SOCKS5 proxy on $ADDRESS, e.g.  curl --socks5 $ADDRESS http://example.host/"
say "Ctrl-C stops the client, the server with its connections${FWD_PID:+ and the forwarder}"

# Runs until a signal, or until one of the programs ends, which ends the rest too.
while :; do
  for p in "$FWD_PID" "$SERVER_PID" "$CLIENT_PID"; do
    [ -z "$p" ] || alive "$p" || {
      rc=0; wait "$p" 2>/dev/null || rc=$?
      name=forwarder; [ "$p" = "$SERVER_PID" ] && name=server; [ "$p" = "$CLIENT_PID" ] && name=client
      fail "the $name exited with status $rc; stopping the rest"
    }
  done
  sleep 1 &
  wait $! 2>/dev/null || true
done
