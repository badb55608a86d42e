#!/usr/bin/env python3
"""The tunnel across two hosts: host A runs ndn-forwarder, the server and a web server, host B
runs ndn-forwarder and the client; the forwarders are linked by network faces over a link with
delay (20 ms round trip), loss and cuts (see testbed.py). curl on B downloads from A's web server
through the tunnel. Needs root (network namespaces). Usage:
  test_two_hosts.py --forwarder PATH --server PATH --client PATH --ndnctl PATH [--size-mb N] [unittest args]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import testbed  # noqa: E402
import tunnel_procs as tp  # noqa: E402
from tunnel_procs import sha256_file, write_random  # noqa: E402

BINS = {}
MB = 1 << 20
SIZE_MB = 100
SKIPPED = 77         # ctest's SKIP_RETURN_CODE
LOG_TAIL = int(os.environ.get("TB_LOG_TAIL", "3000"))  # how much of each log a failure shows
CURL_MAX = 240       # every curl carries this --max-time; exit 28 means the transfer hung
SERVER_PREFIX = "/tb/server"
CLIENT_PREFIX = "/tbc/client"


class Tunnel:
    """Forwarders on both hosts linked by faces of `scheme`, the server and targets on A, the
    client on B. The faces and routes come from the forwarders' start-up flags, or with
    `with_ndnctl` from the management tool once both forwarders listen."""

    def __init__(self, bed, workdir, scheme="tcp4", extra_fwd_args=(), with_ndnctl=False):
        self.bed = bed
        self.dir = workdir
        self.procs = []
        a_sock, b_sock = os.path.join(workdir, "a.sock"), os.path.join(workdir, "b.sock")
        self.env_a = tp.clean_env(NDN_CLIENT_TRANSPORT="unix://" + a_sock, HOME=workdir)
        self.env_b = tp.clean_env(NDN_CLIENT_TRANSPORT="unix://" + b_sock, HOME=workdir)
        uri_a = f"{scheme}://{testbed.ADDR_A}:6363"
        uri_b = f"{scheme}://{testbed.ADDR_B}:6363"
        try:
            routes_a = [] if with_ndnctl else ["--route", "/tbc=" + uri_b]
            routes_b = [] if with_ndnctl else ["--route", "/tb=" + uri_a]
            self.fwd_a = self._start("a", "fwd-a", [BINS["forwarder"], "--socket", a_sock, "--listen", uri_a,
                                                    *routes_a, *extra_fwd_args])
            self.fwd_b = self._start("b", "fwd-b", [BINS["forwarder"], "--socket", b_sock, "--listen", uri_b,
                                                    *routes_b, *extra_fwd_args])
            for f in (self.fwd_a, self.fwd_b):
                f.wait_for_log(r"ndn-forwarder listening on")
            if with_ndnctl:
                self.ndnctl("a", "face", "create", uri_b, "persistency", "permanent")
                self.ndnctl("a", "route", "add", "/tbc", uri_b)
                self.ndnctl("b", "face", "create", uri_a, "persistency", "permanent")
                self.ndnctl("b", "route", "add", "/tb", uri_a)
                self.face_list = self.ndnctl("b", "face", "list")
            elif scheme.startswith("tcp"):
                # a packet sent on a face that is still connecting is dropped, as on NFD
                for f in (self.fwd_a, self.fwd_b):
                    f.wait_for_log(r": connected \(local ")
            self.targets = self._start("a", "targets", [sys.executable, os.path.join(HERE, "..", "e2e", "targets.py"),
                                                        "--dir", os.path.join(workdir, "files")])
            self.http_port = int(self.targets.wait_for_log(r"^http (\d+)$").group(1))
            self.server = self._start("a", "server", [BINS["server"], "-s", SERVER_PREFIX])
            self.server.wait_for_log(r"^Waitting connection")
            self.client = self._start("b", "client", [BINS["client"], "-s", SERVER_PREFIX, "-p", CLIENT_PREFIX,
                                                      "-l", "127.0.0.1:0"])
            self.socks_port = int(self.client.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        except Exception:
            self.stop()
            raise

    def ndnctl(self, host, *args):
        env = self.env_a if host == "a" else self.env_b
        r = subprocess.run(self.bed.exec_prefix(host) + [BINS["ndnctl"], *args], capture_output=True, text=True,
                           env=env, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"ndnctl {' '.join(args)} on {host}: exit {r.returncode}: {r.stdout}{r.stderr}")
        return r.stdout

    def _start(self, host, name, argv):
        env = self.env_a if host == "a" else self.env_b
        p = tp.Proc(name, self.bed.exec_prefix(host) + argv, env, self.dir)
        self.procs.append(p)
        return p

    def curl_argv(self, path, out, max_time=CURL_MAX):
        return self.bed.exec_prefix("b") + [
            "curl", "-sS", "--max-time", str(max_time), "--proxy", f"socks5://127.0.0.1:{self.socks_port}",
            "-o", out, f"http://127.0.0.1:{self.http_port}{path}"]

    def download(self, path, out, max_time=CURL_MAX):
        t0 = time.monotonic()
        r = subprocess.run(self.curl_argv(path, out, max_time), capture_output=True, env=tp.clean_env(),
                           timeout=max_time + 30)
        return r, time.monotonic() - t0

    def logs(self):
        return "\n".join(f"--- {p.name}\n{p.log()[-LOG_TAIL:]}" for p in self.procs)

    def stop(self):
        # connection processes of the server first (children of the server), then the programs
        if getattr(self, "server", None) and self.server.alive():
            for pid, _ in tp.children(self.server.pid):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            p.stop()


class TwoHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nftwohosts-")
        os.makedirs(os.path.join(cls.dir, "files"))
        sizes = (("big", SIZE_MB * MB), ("long", SIZE_MB * MB * 5 // 2), ("medium", SIZE_MB * MB // 4),
                 ("udp", SIZE_MB * MB // 10), ("small", MB))
        cls.digests = {name: write_random(os.path.join(cls.dir, "files", name), size) for name, size in sizes}
        cls.digest = cls.digests["big"]
        cls.small_digest = cls.digests["small"]
        cls.bed = testbed.TestBed(delay_ms=10)

    @classmethod
    def tearDownClass(cls):
        cls.bed.close()
        # NF_TESTBED_KEEP=1 keeps the programs' logs for a look after a failure
        if os.environ.get("NF_TESTBED_KEEP"):
            print(f"test_two_hosts: logs kept in {cls.dir}", file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.bed.set_loss(0)
        self.tunnel = None

    def tearDown(self):
        if self.tunnel:
            self.tunnel.stop()

    def start(self, scheme="tcp4", extra=(), with_ndnctl=False):
        self.tunnel = Tunnel(self.bed, self.dir, scheme, extra, with_ndnctl)
        return self.tunnel

    def fetch(self, label, name="big"):
        out = os.path.join(self.dir, "out-" + label)
        r, secs = self.tunnel.download("/files/" + name, out)
        self.assertEqual(r.returncode, 0, f"curl: {r.stderr.decode(errors='replace')}\n{self.tunnel.logs()}")
        size = os.path.getsize(out)
        self.assertEqual(sha256_file(out), self.digests[name], "the bytes differ")
        os.unlink(out)
        print(f"\n  {label}: {size / MB:.0f} MB in {secs:.1f} s = {size * 8 / secs / 1e6:.1f} Mbit/s", file=sys.stderr)

    def fetch_big(self, label):
        self.fetch(label, "big")

    def test_tcp_faces_20ms_made_with_ndnctl(self):
        t = self.start("tcp4", with_ndnctl=True)
        self.assertIn(f"remote=tcp4://{testbed.ADDR_A}:6363", t.face_list)
        self.fetch_big("tcp faces made with ndnctl, rtt 20 ms")

    def test_tcp_faces_20ms_loss_1pct(self):
        self.start("tcp4")
        self.bed.set_loss(1)
        self.fetch_big("tcp faces, rtt 20 ms, 1% loss")

    def test_udp_faces_20ms(self):
        # 1452-byte datagrams: every 8 KB Data crosses the 1500-byte link in NDNLPv2 fragments
        self.start("udp4", ["--udp-mtu", "1452"])
        self.fetch("udp faces (mtu 1452), rtt 20 ms", "medium")

    def test_udp_faces_20ms_loss_1pct(self):
        # Over UDP faces nothing repairs a lost packet but the stream: a lost announcement (or its
        # answer) is sent again, and a lost segment is asked for again after about one round
        # trip, before its Interest's lifetime runs out, so few fetches ever time out.
        t = self.start("udp4", ["--udp-mtu", "1452"])
        self.bed.set_loss(1)
        self.fetch("udp faces (mtu 1452), rtt 20 ms, 1% loss", "udp")
        dropped = self.bed.dropped()
        timeouts = len(re.findall(r"^Time out ", t.client.log(), re.M))
        print(f"  {dropped} packets dropped, {timeouts} fetches of the client timed out", file=sys.stderr)
        self.assertGreater(dropped, 20, "the link lost too little to tell")
        self.assertLess(timeouts, dropped / 10, "lost segments waited out their lifetimes")

    def test_udp_faces_lost_announcements(self):
        # Over UDP faces only its writer repairs a lost announcement, by sending it again: also a
        # stream's first ones, before its reader has answered any (a connection's set-up), and
        # its last ones, which time out after the writer's socket closed behind the end of the
        # answer. B loses 30% of the short datagrams from A (announcements, probes, short Data):
        # every download arrives byte-exact, none ends short in a reset.
        t = self.start("udp4", ["--udp-mtu", "1452"])
        self.bed.set_small_loss_to_b(30, 600)
        for k in range(8):
            out = os.path.join(self.dir, "out-short-lost")
            r, secs = t.download("/files/small", out, max_time=90)
            self.assertEqual(r.returncode, 0, f"download {k}: curl: {r.stderr.decode(errors='replace')}\n{t.logs()}")
            self.assertEqual(sha256_file(out), self.small_digest, f"download {k}: the bytes differ")
            os.unlink(out)
        dropped = self.bed.dropped()
        print(f"\n  udp faces, 30% of the short datagrams to the client lost: 8 downloads byte-exact, "
              f"{dropped} datagrams dropped", file=sys.stderr)
        self.assertGreater(dropped, 8, "the link lost too little to tell")
        for p in (t.client, t.server):
            failed = re.findall(r"^(?:\[\d+\] )?stream (?:\S+ failed|with \S+ ended): .*$", p.log(), re.M)
            self.assertEqual(failed, [], f"{p.name}: a stream failed or was cut\n{t.logs()}")

    # Lossy and long links, one row each: faces, round trip (ms), loss (%), file. Every row must
    # arrive byte-exact with no stream failed at either end, and the lost segments must have been
    # asked for again before their lifetimes ran out (fewer fetch timeouts than a tenth of the
    # packets lost). At full speed over UDP faces a lost segment used to hold up the stream until
    # the 32 MB that reassembly keeps per stream had filled behind it, and the stream failed (the
    # long file: 250 MB; most such downloads failed).
    LOSSY_LINKS = [
        ("udp4", 0, 1, "long"),
        ("udp4", 10, 1, "long"),
        ("udp4", 50, 1, "udp"),
        ("tcp4", 50, 1, "udp"),
    ]

    def test_lossy_and_long_links(self):
        try:
            for scheme, rtt, loss, name in self.LOSSY_LINKS:
                with self.subTest(faces=scheme, rtt=rtt, loss=loss):
                    if self.tunnel:
                        self.tunnel.stop()
                        self.tunnel = None
                    self.bed.set_loss(0)
                    self.bed.set_delay(rtt // 2)
                    t = self.start(scheme, ["--udp-mtu", "1452"] if scheme == "udp4" else [])
                    self.bed.set_loss(loss)
                    self.fetch(f"{scheme} faces, rtt {rtt} ms, {loss}% loss", name)
                    dropped = self.bed.dropped()
                    timeouts = len(re.findall(r"^Time out ", t.client.log(), re.M))
                    print(f"  {dropped} packets dropped, {timeouts} fetches of the client timed out", file=sys.stderr)
                    for p in (t.client, t.server):
                        failed = re.findall(r"^(?:\[\d+\] )?stream \S+ failed: .*$", p.log(), re.M)
                        self.assertEqual(failed, [], f"{p.name}: a stream failed")
                    self.assertGreater(dropped, 20, "the link lost too little to tell")
                    self.assertLess(timeouts, dropped / 10, "lost segments waited out their lifetimes")
        finally:
            self.bed.set_loss(0)
            self.bed.set_delay(10)

    def test_link_cut_5s(self):
        t = self.start("tcp4")
        out = os.path.join(self.dir, "out-cut")
        curl = subprocess.Popen(t.curl_argv("/files/big", out), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=tp.clean_env())
        try:
            time.sleep(1)
            self.bed.cut()
            time.sleep(5)
            self.bed.restore()
            _, err = curl.communicate(timeout=CURL_MAX + 30)
        finally:
            if curl.poll() is None:
                curl.kill()
                curl.wait()
        # resumed (every byte right) or failed cleanly; exit 28 would be a transfer that hung
        self.assertNotEqual(curl.returncode, 28, "the transfer hung:\n" + t.logs())
        if curl.returncode == 0:
            self.assertEqual(sha256_file(out), self.digest, "resumed with different bytes")
            print("\n  link cut 5 s: the transfer resumed, every byte right", file=sys.stderr)
        else:
            print(f"\n  link cut 5 s: the transfer failed cleanly (curl {curl.returncode}: "
                  f"{err.decode(errors='replace').strip()})", file=sys.stderr)
        # the tunnel itself is fine afterwards
        small = os.path.join(self.dir, "out-after-cut")
        r, _ = t.download("/files/small", small, max_time=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + "\n" + t.logs())
        self.assertEqual(sha256_file(small), self.small_digest)
        for p in (t.fwd_a, t.fwd_b, t.server, t.client):
            self.assertTrue(p.alive(), p.name + " died:\n" + p.log()[-3000:])


def main():
    global SIZE_MB
    ap = argparse.ArgumentParser()
    ap.add_argument("--forwarder", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--ndnctl", required=True)
    ap.add_argument("--size-mb", type=int, default=SIZE_MB)
    args, rest = ap.parse_known_args()
    BINS.update(forwarder=args.forwarder, server=args.server, client=args.client, ndnctl=args.ndnctl)
    SIZE_MB = args.size_mb
    if os.geteuid() != 0:
        print("test_two_hosts: needs root for network namespaces; skipped")
        return SKIPPED
    missing = testbed.missing_tools()
    if missing:
        print("test_two_hosts: missing " + ", ".join(missing) + " (scripts/setup.sh installs them)")
        return 1
    tp.become_subreaper()
    r = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    # orphans of the server's connection processes (the link's hub and filter are gone by now)
    strays = tp.reap_strays()
    if strays:
        print(f"test_two_hosts: {len(strays)} stray process(es) killed: {strays}")
    return 0 if r.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
