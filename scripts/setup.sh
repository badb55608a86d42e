#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run need (only those missing).
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config libboost-dev libboost-system-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev curl python3 procps psmisc iproute2)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
