#!/usr/bin/env python3
"""Load on the real forwarder, server and client: many connections at once, rapid open and
close, and a long run of connections one after the other. Caps hold, every connection succeeds
or is refused clearly, and everything returns to idle with no growth. The sizes are those of the
issue (1000 at once, 2000 rapid, 1000 in a row) for an unsanitized build; a sanitizer build,
whose every process is ten times larger and slower, runs a fifth of them (NDNSOCKS_LOAD_SCALE
overrides the fraction). Usage:
  test_load.py --forwarder PATH --server PATH --client PATH [unittest args]
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_procs as tp  # noqa: E402
from test_tunnel import recv_all, socks_open  # noqa: E402

BINS = {}
SCALE = 1.0
SANITIZED = False
IDLE_WAIT = 60


def sanitized(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


def digest_roundtrip(port, digest_port, payload):
    s, reply = socks_open(port, "127.0.0.1", digest_port, timeout=120)
    with s:
        if reply[1] != 0:
            return f"reply {reply[1]}"
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = recv_all(s).decode(errors="replace")
        return "" if got == hashlib.sha256(payload).hexdigest() else f"digest {got!r}"


class Sampler:
    """Largest count of the server's connection processes and of the client's threads seen."""

    def __init__(self, tunnel):
        self.tunnel = tunnel
        self.most_children = 0
        self.most_threads = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            self.most_children = max(self.most_children, len(self.tunnel.server_children()))
            try:
                self.most_threads = max(self.most_threads, tp.status_field(self.tunnel.client.pid, "Threads"))
            except (OSError, KeyError):
                pass

    def finish(self):
        self.stop.set()
        self.thread.join()


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.n = max(20, int(1000 * SCALE))
        cls.cap = cls.n + 10          # every one of n connections held open at once fits
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-load-", dir="/tmp")
        cls.targets = tp.Targets(cls.work)
        # No ASan quarantine (it holds freed memory up to its size): growth then means growth.
        os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                      ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
        try:
            cls.tunnel = tp.Tunnel(BINS, cls.work, prefix="/load/server",
                                   server_args=("--max-connections", str(cls.cap)),
                                   client_args=("-q", "-m", str(cls.cap)))
        except Exception:
            cls.targets.stop()
            raise
        cls.client = cls.tunnel.client
        err = digest_roundtrip(cls.client.port, cls.targets.digest_port, b"warm")
        if err:
            raise AssertionError("first connection failed: " + err)
        cls.wait_idle_children()
        cls.idle_threads, cls.idle_fds = cls.settled_client()

    @classmethod
    def settled_client(cls, quiet=2.0, timeout=30):
        """The client's threads and descriptors once they have not changed for `quiet` seconds:
        the warm-up tunnel's threads may still be ending (a baseline taken while they were left
        the idle check waiting for a count the client had already gone below)."""
        def sample():
            return tp.status_field(cls.client.pid, "Threads"), tp.open_fds(cls.client.pid)
        last, since, deadline = sample(), time.monotonic(), time.monotonic() + timeout
        while time.monotonic() < deadline and time.monotonic() - since < quiet:
            time.sleep(0.1)
            now = sample()
            if now != last:
                last, since = now, time.monotonic()
        return last

    @classmethod
    def tearDownClass(cls):
        left = cls.tunnel.stop(linger=10)
        reports = cls.tunnel.sanitizer_reports()
        cls.targets.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        if left:
            raise AssertionError(f"connection processes still running at the end: {left}")
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports[:20]))

    @classmethod
    def wait_idle_children(cls):
        return tp.wait_until(lambda: not cls.tunnel.server_children(), IDLE_WAIT, step=0.2)

    def assert_idle(self):
        self.assertTrue(self.wait_idle_children(), f"{len(self.tunnel.server_children())} connection processes left")
        ok = tp.wait_until(lambda: tp.status_field(self.client.pid, "Threads") == self.idle_threads
                           and tp.open_fds(self.client.pid) == self.idle_fds, IDLE_WAIT, step=0.2)
        self.assertTrue(ok, f"client threads {tp.status_field(self.client.pid, 'Threads')} (idle "
                            f"{self.idle_threads}), fds {tp.open_fds(self.client.pid)} (idle {self.idle_fds})")
        self.assertTrue(self.tunnel.server.alive() and self.client.alive() and self.tunnel.forwarder.alive())

    def test_connections_at_once(self):
        n = self.n
        sampler = Sampler(self.tunnel)
        opened = []
        try:
            def open_one(i):
                s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.digest_port, timeout=180)
                return s, reply
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(64) as pool:
                for s, reply in pool.map(open_one, range(n)):
                    opened.append(s)
                    self.assertEqual(reply[1], 0)
            took = time.monotonic() - t0
            # All n are open at once now; each one carries its own bytes.
            self.assertGreaterEqual(len(self.tunnel.server_children()), n)
            for i, s in enumerate(opened):
                s.sendall(b"c%d" % i)
                s.shutdown(socket.SHUT_WR)
            for i, s in enumerate(opened):
                s.settimeout(120)
                self.assertEqual(recv_all(s).decode(), hashlib.sha256(b"c%d" % i).hexdigest(), f"connection {i}")
        finally:
            for s in opened:
                s.close()
        self.assert_idle()
        sampler.finish()
        self.assertLessEqual(sampler.most_children, self.cap)
        print(f"\n{n} connections open at once after {took:.1f} s; at most {sampler.most_children} "
              f"connection processes", file=sys.stderr)
        self.assertNotIn("Failed to register prefix", self.tunnel.server.log() + self.client.log())

    def test_rapid_open_and_close(self):
        n = 2 * self.n
        sampler = Sampler(self.tunnel)
        t0 = time.monotonic()
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", self.client.port), timeout=30)
            if i % 2:
                s.sendall(b"\x05\x01\x00")
            s.close()
        took = time.monotonic() - t0
        self.assert_idle()
        sampler.finish()
        self.assertLessEqual(sampler.most_children, self.cap)
        # Each tunnel has three threads (its own, the reader, its socket's face thread): the cap
        # bounds them.
        self.assertLessEqual(sampler.most_threads, self.idle_threads + 3 * self.cap + 4)
        err = digest_roundtrip(self.client.port, self.targets.digest_port, b"after")
        self.assertEqual(err, "")
        print(f"\n{n} opened and closed in {took:.1f} s; at most {sampler.most_children} connection "
              f"processes and {sampler.most_threads} client threads", file=sys.stderr)
        self.assert_idle()

    def test_connections_one_after_another_leave_no_growth(self):
        m = self.n
        progs = {"client": self.client.pid, "server": self.tunnel.server.pid, "forwarder": self.tunnel.forwarder.pid}

        def measure():
            return {k: (tp.open_fds(p), tp.status_field(p, "Threads"), tp.status_field(p, "VmRSS"))
                    for k, p in progs.items()}
        warm = max(10, m // 10)
        for i in range(warm):
            self.assertEqual(digest_roundtrip(self.client.port, self.targets.digest_port, b"w"), "")
        self.assert_idle()
        before = measure()
        t0 = time.monotonic()
        for i in range(m):
            self.assertEqual(digest_roundtrip(self.client.port, self.targets.digest_port, b"s%d" % i), "", f"#{i}")
        took = time.monotonic() - t0
        self.assert_idle()
        # Allocator noise aside, nothing kept per connection: under 2 kB each. ASan keeps
        # bookkeeping of its own that grows with what ran, whatever the program frees: the
        # context of every thread that ever ran (0.24-0.40 kB each in a bare loop of threads; a
        # tunnel runs three) and every distinct allocation stack it has seen (2831 new ones,
        # 1 MB, in the client over 400 connections after a warm-up, fewer the longer it runs),
        # while the client's own chunks in use stayed at 12670-12685. Measured: 5-11 kB per
        # connection over 200-400 in a row; the unsanitized build is the measure.
        per = 2 if not SANITIZED else 12
        bound = 4096 + per * m

        def grown():
            now = measure()
            return [k for k in progs if now[k][2] - before[k][2] >= bound]
        # What the forwarder keeps for a while on purpose (Data in its store for its idle
        # lifetime, 10 s; the dead nonces) leaves within that time: it is not kept per connection.
        tp.wait_until(lambda: not grown(), 15, step=0.5)
        after = measure()
        for k in progs:
            fds0, th0, rss0 = before[k]
            fds1, th1, rss1 = after[k]
            self.assertEqual(fds1, fds0, f"{k}: descriptors {fds0} -> {fds1}")
            self.assertEqual(th1, th0, f"{k}: threads {th0} -> {th1}")
            self.assertLess(rss1 - rss0, bound, f"{k}: {rss0} kB -> {rss1} kB after {m} connections")
        print(f"\n{m} connections one after another in {took:.1f} s; kB RSS before/after: " +
              ", ".join(f"{k} {before[k][2]}/{after[k][2]}" for k in progs), file=sys.stderr)


def main():
    global SCALE, SANITIZED
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client"))
    SANITIZED = sanitized(BINS["server"])
    SCALE = float(os.environ.get("NDNSOCKS_LOAD_SCALE", "0.2" if SANITIZED else "1"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
