#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the run use (only those missing).
# As root it installs them itself; otherwise it says what to run as root.
set -euo pipefail
PKGS=(
  # build
  build-essential cmake ninja-build libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  # the second compiler of CI and the fuzz targets
  clang libclang-rt-14-dev
  # run.sh and the tests: downloads through the tunnel, the test scripts, ss and ip, ps
  curl python3 iproute2 procps
  # nftables: the SOCKS tests' black-holed address, the two-host test bed's loss and cuts;
  # vde: the test bed's link delay (the kernel has no netem)
  nftables vde-switch vde-wirefilter
  # the package: its build, and the test that installs it in a fresh Debian root
  debhelper dpkg-dev fakeroot debootstrap systemd
)
# How long to wait for another apt or dpkg to finish before giving up.
LOCK_WAIT="${LOCK_WAIT:-600}"

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root, e.g.  su -c 'apt-get update && apt-get install -y ${missing[*]}'" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
# Another apt or dpkg (an unattended upgrade on a fresh machine) may hold the package database:
# wait for it, up to LOCK_WAIT seconds.
apt_get() {
  local deadline=$((SECONDS + LOCK_WAIT)) log rc
  log="$(mktemp)"
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 -y "$@" 2>&1 | tee "$log" || rc=$?
    [ "$rc" -ne 0 ] && grep -q "Could not get lock\|Unable to lock" "$log" && ((SECONDS < deadline)) || break
    echo "setup: the package database is busy; waiting" >&2
    sleep 5
  done
  rm -f "$log"
  return "$rc"
}
apt_get update
apt_get install --no-install-recommends "${missing[@]}"
