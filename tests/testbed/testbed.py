"""Two hosts in network namespaces joined by one link whose delay and loss can be set.

    host A (nfa-ID) eth0 10.77.0.1 ── va ─ bra ─ ta1 ═ vde hub ═ wirefilter ═ ta2 ─ br0 ─ vb ── eth0 10.77.0.2 (nfb-ID) host B
                                    └──────────────── network namespace nfn-ID ────────────────┘

This kernel has no netem, so the delay comes from wirefilter between a VDE hub on one tap and a
second tap on the network's bridge (it delays both directions); loss and cuts are nftables rules
on each host's eth0 input. Every name carries a prefix (nf, or TESTBED_NS_PREFIX: a few letters)
and this run's id, so runs and other users of the machine do not collide. Everything made is
undone by close(), also after a failure.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

ADDR_A = "10.77.0.1"
ADDR_B = "10.77.0.2"


def run(*argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {r.returncode}: {r.stdout.strip()}")
    return r.stdout


def missing_tools():
    return [t for t in ("ip", "nft", "vde_switch", "wirefilter") if shutil.which(t) is None]


def ns_prefix():
    """The prefix of this run's names: TESTBED_NS_PREFIX if it is 1 to 6 lower-case letters, else nf."""
    p = os.environ.get("TESTBED_NS_PREFIX", "")
    return p if 1 <= len(p) <= 6 and p.isalpha() and p.islower() else "nf"


def sweep_stale(prefix):
    """Deletes the namespaces of earlier runs of this prefix that were killed before they could
    clean up: those named PREFIX{a,b,n}-ID whose run (process ID) is gone and that hold no process."""
    for line in run("ip", "netns", "list", check=False).splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) != 2 or parts[0] not in (prefix + "a", prefix + "b", prefix + "n") or not parts[1].isdigit():
            continue
        if os.path.exists(f"/proc/{parts[1]}") or run("ip", "netns", "pids", name, check=False).strip():
            continue
        run("ip", "netns", "delete", name, check=False)


class TestBed:
    def __init__(self, delay_ms=0):
        prefix = ns_prefix()
        sweep_stale(prefix)
        self.id = f"{os.getpid()}"
        self.ns_a, self.ns_b, self.ns_net = f"{prefix}a-{self.id}", f"{prefix}b-{self.id}", f"{prefix}n-{self.id}"
        self.dir = tempfile.mkdtemp(prefix="nftestbed-")
        self.pids = []          # vde_switch and wirefilter, ended by pid
        self.delay_ms = None
        try:
            self._build()
            self.set_delay(delay_ms)
        except Exception:
            self.close()
            raise

    # --- set-up --------------------------------------------------------------------------

    def _build(self):
        for ns in (self.ns_a, self.ns_b, self.ns_net):
            run("ip", "netns", "add", ns)
            self.net(ns, "ip", "link", "set", "lo", "up")
        n = self.ns_net
        for host, peer, addr in ((self.ns_a, "va", ADDR_A), (self.ns_b, "vb", ADDR_B)):
            self.net(n, "ip", "link", "add", peer, "type", "veth", "peer", "name", "eth0", "netns", host)
            self.net(host, "ip", "addr", "add", addr + "/24", "dev", "eth0")
            self.net(host, "ip", "link", "set", "eth0", "up")
            self.net(n, "ip", "link", "set", peer, "up")
        for br in ("br0", "bra"):
            self.net(n, "ip", "link", "add", br, "type", "bridge")
            self.net(n, "ip", "link", "set", br, "up")
        for tap, br in (("ta1", "bra"), ("ta2", "br0")):
            self.net(n, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
            self.net(n, "ip", "link", "set", tap, "master", br)
            self.net(n, "ip", "link", "set", tap, "up")
        self.net(n, "ip", "link", "set", "va", "master", "bra")
        self.net(n, "ip", "link", "set", "vb", "master", "br0")
        # static neighbours: no ARP to lose or to delay
        mac_a = self._mac(self.ns_a)
        mac_b = self._mac(self.ns_b)
        self.net(self.ns_a, "ip", "neigh", "replace", ADDR_B, "lladdr", mac_b, "dev", "eth0", "nud", "permanent")
        self.net(self.ns_b, "ip", "neigh", "replace", ADDR_A, "lladdr", mac_a, "dev", "eth0", "nud", "permanent")
        for host in (self.ns_a, self.ns_b):
            self.net(host, "nft", "add table inet nflink; add chain inet nflink input "
                              "{ type filter hook input priority 0; }")

    def _mac(self, ns):
        out = self.net(ns, "cat", "/sys/class/net/eth0/address")
        return out.strip()

    def net(self, ns, *argv, check=True):
        return run("ip", "netns", "exec", ns, *argv, check=check)

    def exec_prefix(self, host):
        """argv prefix that runs a program on host 'a' or 'b' (the program keeps our pid)."""
        return ["ip", "netns", "exec", self.ns_a if host == "a" else self.ns_b]

    # --- the link ------------------------------------------------------------------------

    def _spawn(self, argv, log):
        # stdin is a pipe we keep open: both programs read commands there and end at its EOF
        with open(os.path.join(self.dir, log), "ab") as out:
            p = subprocess.Popen(["ip", "netns", "exec", self.ns_net, *argv], stdin=subprocess.PIPE,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.pids.append(p)
        return p

    def _stop_link(self):
        for p in reversed(self.pids):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdin:
                p.stdin.close()
        self.pids = []

    def set_delay(self, ms):
        """Delay of each direction (the round trip gets twice this). Restarts the hub and the
        filter, so the link is gone for a moment."""
        self._stop_link()
        sock = os.path.join(self.dir, "hub")
        shutil.rmtree(sock, ignore_errors=True)
        hub = self._spawn(["vde_switch", "--hub", "--tap", "ta1", "--sock", sock], "vde_switch.log")
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            if hub.poll() is not None:
                raise RuntimeError("vde_switch ended: " + open(os.path.join(self.dir, "vde_switch.log")).read())
            time.sleep(0.05)
        argv = ["wirefilter", "-v", f"{sock}:tap://ta2"]
        if ms:
            argv += ["-d", str(ms)]
        self._spawn(argv, "wirefilter.log")
        self.delay_ms = ms
        if not self.wait_link():
            raise RuntimeError("the link does not carry packets:\n" + self.logs())

    def wait_link(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(self.exec_prefix("b") + ["ping", "-c", "1", "-W", "1", ADDR_A],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if shutil.which("ping") \
                else None
            if r is None:
                return self._tcp_probe()
            if r.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def _tcp_probe(self):
        """Without ping: a connect from B to a closed port on A gets a reset once the link works."""
        code = ("import socket,sys\ns=socket.socket();s.settimeout(1)\n"
                "try:\n s.connect((sys.argv[1],9));sys.exit(0)\n"
                "except ConnectionRefusedError: sys.exit(0)\nexcept OSError: sys.exit(1)\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if subprocess.run(self.exec_prefix("b") + ["python3", "-c", code, ADDR_A]).returncode == 0:
                return True
        return False

    def _rules(self, rule):
        for host in (self.ns_a, self.ns_b):
            self.net(host, "nft", "flush chain inet nflink input")
            if rule:
                self.net(host, "nft", f"add rule inet nflink input iifname eth0 {rule}")

    def set_loss(self, percent):
        """Each direction loses this share of its packets (0 for none); tenths of a percent."""
        per_mille = int(round(percent * 10))
        self._rules(f"numgen random mod 1000 < {per_mille} counter drop" if per_mille else None)

    def set_small_loss_to_b(self, percent, below):
        """Host B loses this share of the datagrams from A's port 6363 shorter than `below` bytes
        (announcements, probes and small Data; not the fragments of full segments), nothing else."""
        self.net(self.ns_a, "nft", "flush chain inet nflink input")
        self.net(self.ns_b, "nft", "flush chain inet nflink input")
        self.net(self.ns_b, "nft", f"add rule inet nflink input iifname eth0 udp sport 6363 meta length < {below} "
                                   f"numgen random mod 100 < {percent} counter drop")

    def dropped(self):
        """Packets the loss or cut rules dropped on both hosts since they were last set."""
        total = 0
        for host in (self.ns_a, self.ns_b):
            out = self.net(host, "nft", "list chain inet nflink input")
            total += sum(int(m) for m in re.findall(r"counter packets (\d+)", out))
        return total

    def cut(self):
        self._rules("counter drop")

    def restore(self, loss_percent=0):
        self.set_loss(loss_percent)

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            path = os.path.join(self.dir, name)
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    out.append(f"--- {name}\n{f.read()[-2000:]}")
        return "\n".join(out)

    # --- tear-down -----------------------------------------------------------------------

    def close(self):
        self._stop_link()
        for ns in (self.ns_a, self.ns_b, self.ns_net):
            run("ip", "netns", "delete", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
