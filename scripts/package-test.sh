#!/usr/bin/env bash
# The package test: builds the Debian package from the tree (dpkg-buildpackage), installs it with
# apt into a fresh Debian root (debootstrap), checks its systemd units, then runs the three
# services there as their units say (each as a user of its own, with its config file from
# /etc/ndnsocks) and downloads a file through the installed tunnel.
#   PACKAGE_TEST_DIR  work folder (default build/package-test); the pristine root (a minimal
#                     Debian with systemd) is kept there as base-systemd.tar and reused, the root itself is made anew from it every run
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="${PACKAGE_TEST_DIR:-$ROOT/build/package-test}"
SUITE=bookworm
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
say() { echo "package-test: $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

mkdir -p "$WORK"
CHROOT="$WORK/root"
NS_PID=""; TARGET_PID=""
cleanup() {
  [ -z "$NS_PID" ] || kill -KILL "$NS_PID" 2>/dev/null || true
  [ -z "$TARGET_PID" ] || kill "$TARGET_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$CHROOT" "$WORK/src"
}
trap cleanup EXIT

# --- the package, built from a copy of the tree ---------------------------------------------
say "building the package"
rm -rf "$WORK/src" && mkdir -p "$WORK/src/ndnsocks"
(cd "$ROOT" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$WORK/src/ndnsocks"
(cd "$WORK/src/ndnsocks" &&
  DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} nocheck" dpkg-buildpackage -b -uc -us >"$WORK/build.log" 2>&1) ||
  { tail -40 "$WORK/build.log"; fail "dpkg-buildpackage (log: $WORK/build.log)"; }
DEB="$(ls "$WORK"/src/ndnsocks_*.deb)"
cp "$DEB" "$WORK/"
DEB="$WORK/$(basename "$DEB")"
say "built $(basename "$DEB")"
dpkg-deb -c "$DEB" | awk '{print $6}' >"$WORK/contents"
for f in ./usr/bin/ndn-forwarder ./usr/bin/ndnsocks-server ./usr/bin/ndnsocks-client ./usr/bin/ndnctl \
         ./lib/systemd/system/ndn-forwarder.service ./lib/systemd/system/ndnsocks-server.service \
         ./lib/systemd/system/ndnsocks-client.service ./etc/ndnsocks/forwarder.conf \
         ./etc/ndnsocks/server.conf ./etc/ndnsocks/server-settings.conf ./etc/ndnsocks/client.conf; do
  grep -qx "$f" "$WORK/contents" || fail "the package lacks $f"
done

# --- a fresh Debian root with the package installed by apt ------------------------------------
if [ ! -s "$WORK/base-systemd.tar" ]; then
  say "making a $SUITE root with debootstrap from $MIRROR"
  rm -rf "$WORK/base"
  debootstrap --variant=minbase --include=systemd "$SUITE" "$WORK/base" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log"; fail "debootstrap"; }
  tar -C "$WORK/base" -cf "$WORK/base-systemd.tar.part" . && mv "$WORK/base-systemd.tar.part" "$WORK/base-systemd.tar"
  rm -rf "$WORK/base"
fi
rm -rf "$CHROOT" && mkdir -p "$CHROOT"
tar -C "$CHROOT" -xf "$WORK/base-systemd.tar"
cp /etc/resolv.conf "$CHROOT/etc/resolv.conf"
cp "$DEB" "$CHROOT/tmp/"
say "installing the package in a fresh $SUITE root"
# No daemon starts inside the root: there is no systemd there, and invoke-rc.d asks policy-rc.d.
printf '#!/bin/sh\nexit 101\n' >"$CHROOT/usr/sbin/policy-rc.d" && chmod +x "$CHROOT/usr/sbin/policy-rc.d"
chroot "$CHROOT" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends /tmp/$(basename "$DEB")" >"$WORK/install.log" 2>&1 ||
  { tail -30 "$WORK/install.log"; fail "apt-get install of the package"; }
chroot "$CHROOT" dpkg -s ndnsocks | grep -q '^Status: install ok installed' || fail "not installed"
for c in forwarder server server-settings client; do
  grep -qx "/etc/ndnsocks/$c.conf" "$CHROOT/var/lib/dpkg/info/ndnsocks.conffiles" ||
    fail "/etc/ndnsocks/$c.conf is not a conffile"
done
for p in ndn-forwarder ndnsocks-server ndnsocks-client; do
  chroot "$CHROOT" "/usr/bin/$p" --help >/dev/null || fail "$p --help"
done

say "checking the units"
for u in ndn-forwarder ndnsocks-server ndnsocks-client; do
  [ -L "$CHROOT/etc/systemd/system/multi-user.target.wants/$u.service" ] || fail "$u.service is not enabled"
done
systemd-analyze verify --root="$CHROOT" --man=no \
  ndn-forwarder.service ndnsocks-server.service ndnsocks-client.service >"$WORK/verify.log" 2>&1 ||
  { cat "$WORK/verify.log"; fail "systemd-analyze verify"; }
for u in ndn-forwarder ndnsocks-server ndnsocks-client; do
  for k in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes CapabilityBoundingSet= \
           "User=$u" "EnvironmentFile=/etc/ndnsocks/"; do
    grep -q "^$k" "$CHROOT/lib/systemd/system/$u.service" || fail "$u.service has no $k"
  done
done

# --- the services, run in the root as their units run them ------------------------------------
# A free port for the client (1080 may be taken on this host), set as an admin would.
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
sed -i "s/^LISTEN=.*/LISTEN=127.0.0.1:$PORT/" "$CHROOT/etc/ndnsocks/client.conf"
cat >"$CHROOT/tmp/services.sh" <<'EOF'
#!/bin/sh
# Starts each unit's ExecStart with its EnvironmentFile, as a user of its own (what DynamicUser
# gives it), with HOME=/ and its RuntimeDirectory, and waits.
set -eu
uid=61001
for unit in ndn-forwarder ndnsocks-server ndnsocks-client; do
  file=/lib/systemd/system/$unit.service
  envfile=$(sed -n 's/^EnvironmentFile=//p' "$file")
  exec_start=$(sed -n 's/^ExecStart=//p' "$file")
  rundir=$(sed -n 's/^RuntimeDirectory=//p' "$file")
  if [ -n "$rundir" ]; then mkdir -p "/run/$rundir"; chown "$uid:$uid" "/run/$rundir"; chmod 0755 "/run/$rundir"; fi
  # systemd's ${VAR} and $VAR: the values of the file, split at blanks where unbraced.
  cmd=$(set -a; . "$envfile"; eval "echo $exec_start")
  echo "services: $unit (uid $uid): $cmd"
  (umask 0077; exec env -i HOME=/ PATH=/usr/bin:/bin setpriv --reuid=$uid --regid=$uid --clear-groups \
     --no-new-privs $cmd >"/tmp/$unit.log" 2>&1) &
  echo "$unit $!" >>/tmp/service-pids
  uid=$((uid + 1))
  case $unit in
    ndn-forwarder) until [ -S /run/nfd/nfd.sock ]; do sleep 0.1; done ;;
    ndnsocks-server) until grep -q 'Waitting connection' /tmp/$unit.log; do sleep 0.1; done ;;
  esac
done
while read -r unit pid; do
  echo "services: $unit runs as uid $(awk '/^Uid:/ {print $2}' /proc/$pid/status)"
done </tmp/service-pids
echo "services: started"
wait
EOF
chmod +x "$CHROOT/tmp/services.sh"
say "starting the services in the root (client on 127.0.0.1:$PORT)"
unshare --kill-child --pid --fork --mount --mount-proc="$CHROOT/proc" chroot "$CHROOT" /tmp/services.sh \
  >"$WORK/services.log" 2>&1 &
NS_PID=$!

# A target on loopback, outside the root, and a download through the installed tunnel.
mkdir -p "$WORK/www"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$WORK/www/file"
(cd "$WORK/www" && exec python3 -u -m http.server 0 --bind 127.0.0.1 >"$WORK/target.log" 2>&1) &
TARGET_PID=$!
for _ in $(seq 100); do
  TPORT="$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$WORK/target.log" | head -n1)"
  [ -n "$TPORT" ] && grep -q 'services: started' "$WORK/services.log" && break
  kill -0 "$NS_PID" 2>/dev/null || break
  sleep 0.2
done
grep -q 'services: started' "$WORK/services.log" || { cat "$WORK/services.log"; fail "the services did not start"; }
[ -n "$TPORT" ] || fail "the target did not start"
for _ in $(seq 50); do
  grep -q "listen on : 127.0.0.1:$PORT" "$CHROOT/tmp/ndnsocks-client.log" && break
  sleep 0.1
done
say "downloading through the installed tunnel"
env -u http_proxy -u https_proxy -u all_proxy -u no_proxy \
  curl -sS --max-time 60 --socks5 "127.0.0.1:$PORT" -o "$WORK/got" "http://127.0.0.1:$TPORT/file" ||
  { tail -20 "$CHROOT"/tmp/*.log; fail "curl through the installed tunnel"; }
cmp "$WORK/www/file" "$WORK/got" || fail "the download differs"
# The services ran as users of their own, with the settings of their config files.
uids="$(sed -n 's/^services: .* runs as uid //p' "$WORK/services.log" | sort -u | grep -vx 0 | wc -l)"
[ "$uids" -eq 3 ] || { cat "$WORK/services.log"; fail "the services did not run as three users of their own"; }
for _ in $(seq 100); do
  grep -q '^20[0-9-]*T[0-9:.]*Z \[0\] child process exit()' "$CHROOT/tmp/ndnsocks-server.log" && break
  sleep 0.1
done
grep -q '^20[0-9-]*T[0-9:.]*Z \[0\] child process exit()' "$CHROOT/tmp/ndnsocks-server.log" ||
  { cat "$CHROOT/tmp/ndnsocks-server.log"; fail "the server's trace lacks the settings of server-settings.conf"; }
if grep -q 'recv from ndn_socket datalen = [1-9]' "$CHROOT/tmp/ndnsocks-server.log"; then
  fail "the server printed per-message lines although its settings say quiet"
fi
say "OK: installed, units verified, 3 MB downloaded through the installed services"
