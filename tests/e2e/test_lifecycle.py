#!/usr/bin/env python3
"""How connections end, end to end: the real forwarder, server and client, local targets.
Each case of the table ends a connection one way and checks that both ends see the right kind
of ending (a reset, or the end of the stream) within the case's deadline, and that nothing is
left: no connection process, no route of the connection in the forwarder, the client's threads
and descriptors back to idle. Usage:
  test_lifecycle.py --forwarder PATH --server PATH --client PATH --ndnctl PATH [unittest args]
"""
import argparse
import hashlib
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_procs as tp  # noqa: E402
from test_tunnel import recv_all, recv_exact, socks_open, urlopen_direct  # noqa: E402

BINS = {}
QUIESCE = 20


def lowest_free_fd(pid):
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    return min(set(range(len(used) + 1)) - used)


def digest_through(port, digest_port, payload):
    """Sends payload to the digest target through the tunnel; the SOCKS5 reply code and the
    digest that came back."""
    s, reply = socks_open(port, "127.0.0.1", digest_port, timeout=20)
    with s:
        if reply[1] != 0:
            return reply[1], ""
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return 0, recv_all(s).decode(errors="replace")


def recv_until_end(s, timeout):
    """Reads until the connection ends: ("eof", n) or ("reset", n) with the bytes read, or
    ("hang", n) when nothing ended within timeout."""
    s.settimeout(timeout)
    n = 0
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 16)
            if not chunk:
                return "eof", n
            n += len(chunk)
        return "hang", n
    except ConnectionResetError:
        return "reset", n
    except socket.timeout:
        return "hang", n


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-life-", dir="/tmp")
        cls.targets = tp.Targets(cls.work)
        try:
            cls.tunnel = tp.Tunnel(BINS, cls.work, prefix="/life/server",
                                   server_args=("--handshake-timeout", "3"))
        except Exception:
            cls.targets.stop()
            raise
        cls.client = cls.tunnel.client
        probe = socket.create_connection(("127.0.0.1", cls.client.port), timeout=30)
        probe.close()
        cls.client.wait_for_log(r"^\[0\] connection closed", timeout=30)
        time.sleep(0.3)
        cls.idle_threads = tp.status_field(cls.client.pid, "Threads")
        cls.idle_fds = tp.open_fds(cls.client.pid)

    @classmethod
    def tearDownClass(cls):
        left = cls.tunnel.stop(linger=10)
        reports = cls.tunnel.sanitizer_reports()
        cls.targets.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        if left:
            raise AssertionError(f"connection processes still running at the end: {left}")
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports))

    def routes(self):
        r = subprocess.run([BINS["ndnctl"], "route", "list"], capture_output=True, timeout=30,
                           env=self.tunnel.env)
        return r.stdout.decode(errors="replace")

    def assert_nothing_left(self, gone_prefixes=()):
        ok = tp.wait_until(lambda: not self.tunnel.server_children(), QUIESCE)
        self.assertTrue(ok, f"connection processes left: {self.tunnel.server_children()}")
        ok = tp.wait_until(lambda: tp.status_field(self.client.pid, "Threads") == self.idle_threads
                           and tp.open_fds(self.client.pid) == self.idle_fds, QUIESCE)
        self.assertTrue(ok, f"client threads {tp.status_field(self.client.pid, 'Threads')} "
                            f"(idle {self.idle_threads}), fds {tp.open_fds(self.client.pid)} "
                            f"(idle {self.idle_fds})")
        for p in gone_prefixes:
            ok = tp.wait_until(lambda: p not in self.routes(), 5)
            self.assertTrue(ok, f"a route under {p} is left:\n{self.routes()}")
        self.assertTrue(self.tunnel.server.alive() and self.client.alive())

    def new_children(self, before, timeout=20):
        kids = tp.wait_until(lambda: [c for c, _ in self.tunnel.server_children() if c not in before], timeout)
        self.assertTrue(kids, "no connection process started")
        return kids

    # ---- the client's side goes away -------------------------------------------------------

    def client_killed(self, when):
        victim = self.tunnel.start_client(f"victim-{when}")
        before = {c for c, _ in self.tunnel.server_children()}
        key = "victim-" + when.replace(" ", "-")
        s = socket.create_connection(("127.0.0.1", victim.port), timeout=30)
        try:
            kids = self.new_children(before)
            if when in ("after CONNECT", "mid-download"):
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                          struct.pack(">H", self.targets.http_port))
                self.assertEqual(recv_exact(s, 10)[1], 0)
            if when == "mid-download":
                s.sendall(f"GET /slow/{key} HTTP/1.0\r\n\r\n".encode())
                recv_exact(s, 256 * 1024)
            t0 = time.monotonic()
            victim.stop(signal.SIGKILL)
            # The connection process notices that its client's prefix is no longer routed.
            ok = tp.wait_until(lambda: not any(tp.proc_stat(k) for k in kids), 10)
            self.assertTrue(ok, f"connection process {kids} still there "
                                f"{time.monotonic() - t0:.1f} s after its client was killed")
        finally:
            s.close()
            urlopen_direct(self.targets.url(f"/stop/{key}"))
        self.assert_nothing_left([f"/{victim.pid}/"])

    def test_client_killed_before_the_greeting(self):
        self.client_killed("before the greeting")

    def test_client_killed_after_connect(self):
        self.client_killed("after CONNECT")

    def test_client_killed_mid_download(self):
        self.client_killed("mid-download")

    # ---- the application's side ends early -------------------------------------------------

    def application_ends_early(self, abortive):
        key = f"early-{abortive}"
        before = {c for c, _ in self.tunnel.server_children()}
        s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.http_port)
        try:
            self.assertEqual(reply[1], 0)
            kids = self.new_children(before)
            s.sendall(f"GET /slow/{key} HTTP/1.0\r\n\r\n".encode())
            recv_exact(s, 1 << 20)
            if abortive:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            t0 = time.monotonic()
            # The server stops reading the target and closes it: its process ends.
            ok = tp.wait_until(lambda: not any(tp.proc_stat(k) for k in kids), 10)
            self.assertTrue(ok, f"connection process still there {time.monotonic() - t0:.1f} s after "
                                f"the application closed")
        finally:
            urlopen_direct(self.targets.url(f"/stop/{key}"))
        self.assert_nothing_left()

    def test_application_closes_early(self):
        self.application_ends_early(abortive=False)

    def test_application_resets(self):
        self.application_ends_early(abortive=True)

    # ---- the server's side goes away: the application sees a reset ------------------------

    def test_connection_process_killed_mid_download(self):
        key = "child-killed"
        before = {c for c, _ in self.tunnel.server_children()}
        s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.http_port)
        try:
            self.assertEqual(reply[1], 0)
            kids = self.new_children(before)
            s.sendall(f"GET /slow/{key} HTTP/1.0\r\n\r\n".encode())
            recv_exact(s, 256 * 1024)
            os.kill(kids[0], signal.SIGKILL)
            t0 = time.monotonic()
            kind, _ = recv_until_end(s, 10)
            self.assertEqual(kind, "reset", f"after {time.monotonic() - t0:.1f} s")
            self.assertLess(time.monotonic() - t0, 8)
        finally:
            s.close()
            urlopen_direct(self.targets.url(f"/stop/{key}"))
        self.assert_nothing_left()

    def test_target_resets(self):
        s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.http_port)
        with s:
            self.assertEqual(reply[1], 0)
            s.sendall(b"GET /reset/300000 HTTP/1.0\r\n\r\n")
            kind, n = recv_until_end(s, 10)
            self.assertEqual(kind, "reset")
            self.assertGreater(n, 300000)  # the bytes before the reset came first
        self.assert_nothing_left()

    # ---- the connection process has no descriptor left ------------------------------------

    def test_no_descriptor_for_the_target(self):
        # The connection process is at its descriptor limit when the CONNECT comes: socket()
        # fails, the application gets a general failure and the end of the stream.
        before = {c for c, _ in self.tunnel.server_children()}
        s = socket.create_connection(("127.0.0.1", self.client.port), timeout=30)
        with s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
            kids = self.new_children(before)
            self.assertEqual(len(kids), 1, (kids, self.tunnel.server.log()[-4000:]))
            limit = lowest_free_fd(kids[0])  # every number below it is taken: no new descriptor
            resource.prlimit(kids[0], resource.RLIMIT_NOFILE, (limit, limit))
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                      struct.pack(">H", self.targets.http_port))
            reply = recv_exact(s, 10)
            self.assertEqual(reply[:2], b"\x05\x01", f"reply {reply!r}")  # general failure
            kind, n = recv_until_end(s, 10)
            self.assertEqual((kind, n), ("eof", 0))
        self.assertIn(f"cannot open a socket for 127.0.0.1:{self.targets.http_port}: Too many open files",
                      self.tunnel.server.log())
        ok = tp.wait_until(lambda: not any(tp.proc_stat(k) for k in kids), 10)
        self.assertTrue(ok, f"connection process {kids} still there")
        self.assert_nothing_left()

    def test_handshake_deadline(self):
        # An application that connects and says nothing: the server's 3 s deadline passes.
        s = socket.create_connection(("127.0.0.1", self.client.port), timeout=30)
        with s:
            t0 = time.monotonic()
            kind, _ = recv_until_end(s, 10)
            took = time.monotonic() - t0
            self.assertEqual(kind, "reset", self.client.log()[-3000:])
            self.assertGreater(took, 2.5)
            self.assertLess(took, 6)
        self.assertIn("connection reset: the SOCKS5 handshake was not done within 3 s", self.tunnel.server.log())
        self.assert_nothing_left()

    def test_no_server_fails_a_new_connection_in_about_a_second(self):
        lost = self.tunnel._start("lost", [BINS["client"], "-s", "/life/nobody", "-l", "127.0.0.1:0"])
        lost.port = int(lost.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        s = socket.create_connection(("127.0.0.1", lost.port), timeout=30)
        with s:
            s.sendall(b"\x05\x01\x00")
            t0 = time.monotonic()
            kind, _ = recv_until_end(s, 10)
            took = time.monotonic() - t0
            self.assertIn(kind, ("eof", "reset"))
            self.assertLess(took, 3)
        self.assertIn("no server: peer gone", lost.log())


def thread_sanitized(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return "libtsan" in out


class ExecFails(unittest.TestCase):
    """The server's program file stops being executable under a running server (a broken
    upgrade): no connection process can start as a fresh image. The server says why in one line
    and serves the connection in the forked copy (with and without spare processes, whose
    replacements fail the same way); no connection hangs, nothing is left."""

    def setUp(self):
        if thread_sanitized(BINS["server"]):
            self.skipTest("TSan cannot follow a forked copy of a threaded process (it ends the copy)")

    def run_case(self, server_args, ahead=False):
        """ahead: the connections come through a client started after the program file broke, which
        pairs them ahead (its rendezvous reach the server before their applications)."""
        work = tempfile.mkdtemp(prefix="ndnsocks-life-", dir="/tmp")
        server = os.path.join(work, "server")
        shutil.copy(BINS["server"], server)
        bins = dict(BINS, server=server)
        targets = tp.Targets(work)
        tunnel = None
        try:
            tunnel = tp.Tunnel(bins, work, prefix="/life/noexec", server_args=server_args,
                               client_args=() if ahead else ("--no-rendezvous-ahead",))
            os.chmod(server, 0o644)
            client = tunnel.start_client("late") if ahead else tunnel.client
            for i in range(3):
                payload = os.urandom(200000 + i)
                # A hang ends in the socket's timeout (20 s), a failure as its reply code.
                code, got = digest_through(client.port, targets.digest_port, payload)
                self.assertEqual((code, got), (0, hashlib.sha256(payload).hexdigest()), f"connection {i}")
            self.assertIn("server: cannot start a fresh connection process (execve /proc/self/exe: "
                          "Permission denied); going on in the forked copy", tunnel.server.log())
            self.assertTrue(tunnel.server.alive())
        finally:
            left = tunnel.stop(linger=10) if tunnel else []
            reports = tunnel.sanitizer_reports() if tunnel else []
            targets.stop()
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(left, [])
        self.assertEqual(reports, [])

    def test_without_spares(self):
        self.run_case(("--spare-connections", "0"))

    def test_with_spares(self):
        self.run_case(())

    def test_paired_ahead_without_spares(self):
        self.run_case(("--spare-connections", "0"), ahead=True)


class ForwarderRestart(unittest.TestCase):
    """The forwarder goes away under a download: the application sees a reset at once, the server
    and its connection processes end, and the client serves again once a forwarder and a server
    are back."""

    def test_forwarder_restart_under_a_download(self):
        work = tempfile.mkdtemp(prefix="ndnsocks-life-", dir="/tmp")
        targets = tp.Targets(work)
        tunnel = tp.Tunnel(BINS, work, prefix="/life/restart")
        try:
            s, reply = socks_open(tunnel.client.port, "127.0.0.1", targets.http_port)
            with s:
                self.assertEqual(reply[1], 0)
                s.sendall(b"GET /slow/restart HTTP/1.0\r\n\r\n")
                recv_exact(s, 256 * 1024)
                kids = [c for c, _ in tunnel.server_children()]
                tunnel.forwarder.stop(signal.SIGKILL)
                t0 = time.monotonic()
                kind, _ = recv_until_end(s, 10)
                self.assertEqual(kind, "reset")
                self.assertLess(time.monotonic() - t0, 3)
            self.assertTrue(tp.wait_until(lambda: not tunnel.server.alive(), 10), "the server goes on")
            self.assertTrue(tp.wait_until(lambda: not any(tp.proc_stat(k) and tp.proc_stat(k)[0] != "Z"
                                                          for k in kids), 10),
                            "connection processes outlive their server")
            for k in kids:  # orphans of the server are ours (subreaper) to reap
                try:
                    os.waitpid(k, 0)
                except ChildProcessError:
                    pass
            self.assertTrue(tunnel.client.alive())
            tunnel.forwarder = tunnel._start("forwarder2", [BINS["forwarder"], "--socket", tunnel.sock_path])
            self.assertTrue(tp.wait_until(lambda: tp.can_connect_unix(tunnel.sock_path), 20))
            tunnel.server = tunnel._start("server2", [BINS["server"], "-s", tunnel.prefix])
            tunnel.server.wait_for_log(r"^Waitting connection")
            s, reply = socks_open(tunnel.client.port, "127.0.0.1", targets.http_port)
            with s:
                self.assertEqual(reply[1], 0)
                s.sendall(b"GET /stop/any HTTP/1.0\r\n\r\n")
                kind, n = recv_until_end(s, 20)
                self.assertEqual(kind, "eof")
                self.assertGreater(n, 0)
        finally:
            urlopen_direct(targets.url("/stop/restart"))
            tunnel.stop(linger=10)
            targets.stop()
            shutil.rmtree(work, ignore_errors=True)


def main():
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client", "ndnctl"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
