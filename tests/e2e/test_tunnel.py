#!/usr/bin/env python3
"""End-to-end tests of the tunnel: the real forwarder, server and client, curl and local
targets, all on loopback. Usage:
  test_tunnel.py --forwarder PATH --server PATH --client PATH [unittest args]
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_procs as tp  # noqa: E402
from tunnel_procs import sha256_file, write_random, recv_exact, recv_all  # noqa: E402

BINS = {}
MB = 1 << 20
CURL_MAX = 120          # every curl carries this --max-time; exit 28 means it hung
CURLE_PROXY = 97        # curl's code for a failed SOCKS handshake
CURLE_PARTIAL_FILE = 18 # the connection ended before Content-Length bytes
QUIESCE = 60            # how long connections get to wind down after a test


def curl(port, url, *args, scheme="socks5", max_time=CURL_MAX):
    cmd = ["curl", "-sS", "--max-time", str(max_time), "--proxy", f"{scheme}://127.0.0.1:{port}",
           *args, url]
    return subprocess.run(cmd, capture_output=True, env=tp.clean_env(), timeout=max_time + 30)


def socks_open(port, dst, dport, timeout=30):
    """SOCKS5 greeting and CONNECT by hand; dst is an IPv4 text or a domain name.
    Returns (socket, 10-byte reply)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    method = recv_exact(s, 2)
    if method != b"\x05\x00":
        raise AssertionError(f"method reply {method!r}")
    try:
        addr = b"\x01" + socket.inet_aton(dst)
    except OSError:
        addr = b"\x03" + bytes([len(dst)]) + dst.encode()
    s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", dport))
    return s, recv_exact(s, 10)


def connect_and_get(s, dport, path):
    """On a socket whose greeting is done: CONNECT to 127.0.0.1:dport, then an HTTP GET of path.
    Returns (10-byte reply, everything the target sent)."""
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dport))
    reply = recv_exact(s, 10)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
    return reply, recv_all(s)


def free_port():
    """A loopback port with nobody listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TunnelCase(unittest.TestCase):
    """Each class gets its own targets and tunnel, stopped by pid at the end."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-e2e-", dir="/tmp")
        cls.targets = tp.Targets(cls.work)
        cls.tunnel = None
        try:
            cls.tunnel = tp.Tunnel(BINS, cls.work)
            cls.client = cls.tunnel.client
            # One connection first: runtimes (TSan's) may keep a thread of their own after the
            # first thread ends, and that is the idle state every later check compares with.
            probe = socket.create_connection(("127.0.0.1", cls.client.port), timeout=30)
            probe.close()
            cls.client.wait_for_log(r"^\[0\] connection closed", timeout=60)
            time.sleep(0.2)
            cls.idle_threads = tp.status_field(cls.client.pid, "Threads")
            cls.idle_fds = tp.open_fds(cls.client.pid)
        except Exception:
            # tearDownClass does not run after a failed setUpClass
            if cls.tunnel:
                cls.tunnel.stop(linger=0)
            cls.targets.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        left = cls.tunnel.stop()
        reports = cls.tunnel.sanitizer_reports()
        cls.targets.stop()
        if os.environ.get("E2E_KEEP_LOGS"):
            # keep the programs' traces for a look, drop the bulk data
            shutil.rmtree(cls.targets.files, ignore_errors=True)
            for name in os.listdir(cls.work):
                if not name.endswith(".log"):
                    path = os.path.join(cls.work, name)
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
            print(f"\nlogs of {cls.__name__}: {cls.work}", file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)
        if left:
            raise AssertionError(f"connection processes still running at the end: {left}")
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports))

    def assert_quiescent(self, client=None):
        """Every connection has wound down: the server has no connection process left (and no
        zombie: it reaps them), the client is back to its idle threads and descriptors."""
        client = client or self.client
        ok = tp.wait_until(lambda: not self.tunnel.server_children(), QUIESCE)
        self.assertTrue(ok, f"connection processes left: {self.tunnel.server_children()}")
        ok = tp.wait_until(lambda: tp.status_field(client.pid, "Threads") == self.idle_threads
                           and tp.open_fds(client.pid) == self.idle_fds, QUIESCE)
        self.assertTrue(ok, f"client threads {tp.status_field(client.pid, 'Threads')} "
                            f"(idle {self.idle_threads}), fds {tp.open_fds(client.pid)} "
                            f"(idle {self.idle_fds})")
        self.assertTrue(self.tunnel.server.alive() and client.alive() and
                        self.tunnel.forwarder.alive())


class EveryCsPolicy(unittest.TestCase):
    """The same byte-exact 100 MB download on each content-store policy of the forwarder: each
    end answers the fetches for its own segments, so none of them relies on the store."""
    POLICIES = ["admit-local", "drop-all"]

    def test_download_byte_exact_on_each_policy(self):
        work = tempfile.mkdtemp(prefix="ndnsocks-e2e-policy-", dir="/tmp")
        targets = tp.Targets(work)
        try:
            digest = write_random(os.path.join(targets.files, "big"), 100 * MB)
            for policy in self.POLICIES:
                with self.subTest(policy=policy):
                    tdir = os.path.join(work, policy)
                    os.mkdir(tdir)
                    tunnel = tp.Tunnel(BINS, tdir, forwarder_args=["--cs-policy", policy])
                    try:
                        out = os.path.join(tdir, "out")
                        r = curl(tunnel.client.port, targets.url("/files/big"), "-o", out)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(sha256_file(out), digest)
                        os.unlink(out)
                    finally:
                        left = tunnel.stop()
                        reports = tunnel.sanitizer_reports()
                    self.assertEqual(left, [])
                    self.assertEqual(reports, [])
        finally:
            targets.stop()
            shutil.rmtree(work, ignore_errors=True)


class Transfers(TunnelCase):
    SIZES = [0, 1, MB, 100 * MB]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.digests = {n: write_random(os.path.join(cls.targets.files, f"f{n}"), n) for n in cls.SIZES}
        cls.upload_path = os.path.join(cls.work, "upload.bin")
        cls.upload_digest = write_random(cls.upload_path, 10 * MB)

    def test_downloads_are_byte_exact(self):
        for n in self.SIZES:
            with self.subTest(size=n):
                out = os.path.join(self.work, f"out{n}")
                r = curl(self.client.port, self.targets.url(f"/files/f{n}"), "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.path.getsize(out), n)
                self.assertEqual(sha256_file(out), self.digests[n])
                os.unlink(out)
        self.assert_quiescent()

    def test_upload_arrives_byte_exact(self):
        r = curl(self.client.port, self.targets.url("/upload"), "-H", "Expect:",
                 "-H", "Content-Type: application/octet-stream",
                 "--data-binary", "@" + self.upload_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), self.upload_digest)
        self.assert_quiescent()

    def test_response_ended_by_close(self):
        # HTTP/1.0 without Content-Length: only the target's close ends the body, so curl
        # finishes only if that close travels back through the tunnel.
        out = os.path.join(self.work, "close.out")
        hdr = os.path.join(self.work, "close.hdr")
        r = curl(self.client.port, self.targets.url(f"/close/f{MB}"), "-o", out, "-D", hdr)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(hdr) as f:
            self.assertNotIn("content-length", f.read().lower())
        self.assertEqual(sha256_file(out), self.digests[MB])
        self.assert_quiescent()

    def test_half_close_in_both_directions(self):
        # The application ends its sending side and then reads the answer: the digest target
        # answers only after our end of stream, and we see its close as the end of the answer.
        payload = os.urandom(3 * MB + 17)
        s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.digest_port)
        with s:
            self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
            for i in range(0, len(payload), 100000):
                s.sendall(payload[i:i + 100000])
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(s).decode(), hashlib.sha256(payload).hexdigest())
        self.assert_quiescent()

    def test_fifty_curls_at_once(self):
        outs = [os.path.join(self.work, f"par{i}") for i in range(50)]
        cmds = [["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy",
                 f"socks5://127.0.0.1:{self.client.port}", "-o", o, self.targets.url(f"/files/f{MB}")]
                for o in outs]
        procs = [subprocess.Popen(c, stderr=subprocess.PIPE, env=tp.clean_env()) for c in cmds]
        results = [(p.wait(CURL_MAX + 30), p.stderr.read()) for p in procs]
        for p in procs:
            p.stderr.close()
        for i, (rc, err) in enumerate(results):
            with self.subTest(curl=i):
                self.assertEqual(rc, 0, err)
                self.assertEqual(sha256_file(outs[i]), self.digests[MB])
        self.assert_quiescent()

    def test_failed_connects_end_at_once(self):
        # (what curl is given, the SOCKS reply code the server sends before its end of stream)
        refused = free_port()
        cases = [
            ("socks5", f"http://127.0.0.1:{refused}/", "127.0.0.1", refused, 5),
            ("socks5h", f"http://localhost:{refused}/", "localhost", refused, 5),
        ]
        for scheme, url, dst, dport, code in cases:
            with self.subTest(scheme=scheme, url=url):
                r = curl(self.client.port, url, scheme=scheme, max_time=30)
                self.assertEqual(r.returncode, CURLE_PROXY, r.stderr)
                self.assertIn(f"({code})", r.stderr.decode())
                s, reply = socks_open(self.client.port, dst, dport)
                with s:
                    self.assertEqual(reply[:2], bytes([5, code]))
                    self.assertEqual(recv_all(s), b"")   # closed after the reply, no hang
        self.assert_quiescent()

    def test_application_reset_mid_transfer(self):
        try:
            s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.http_port)
            self.assertEqual(reply[1], 0)
            s.sendall(b"GET /slow/reset HTTP/1.0\r\n\r\n")
            recv_exact(s, 256 * 1024)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()   # RST
            # The client drops the connection at once; the server's process lasts until its
            # target ends, which the client cannot make it do.
            ok = tp.wait_until(lambda: tp.status_field(self.client.pid, "Threads") == self.idle_threads,
                               QUIESCE)
            self.assertTrue(ok, "client kept the connection's threads")
        finally:
            urlopen_direct(self.targets.url("/stop/reset"))
        self.assert_quiescent()
        r = curl(self.client.port, self.targets.url(f"/files/f1"), "-o", "/dev/null")
        self.assertEqual(r.returncode, 0, r.stderr)


class IdleConnections(TunnelCase):
    COUNT = 20

    def test_idle_connections_cost_little_memory(self):
        with open(f"/proc/{self.client.pid}/maps") as f:
            if "libtsan" in f.read():
                self.skipTest("TSan keeps shadow memory for every thread and allocation")
        rss0 = tp.status_field(self.client.pid, "VmRSS")
        conns = []
        try:
            for _ in range(self.COUNT):
                s, reply = socks_open(self.client.port, "127.0.0.1", self.targets.digest_port)
                conns.append(s)
                self.assertEqual(reply[1], 0)
            per_conn_kb = (tp.status_field(self.client.pid, "VmRSS") - rss0) / self.COUNT
            # Each connection owns an 8 MB ring and two 7 MB relay buffers; untouched they
            # must not become resident.
            self.assertLess(per_conn_kb, 2048, f"{per_conn_kb:.0f} kB resident per idle connection")
            for i, s in enumerate(conns):
                s.sendall(b"x" * i)
                s.shutdown(socket.SHUT_WR)
            for i, s in enumerate(conns):
                self.assertEqual(recv_all(s).decode(), hashlib.sha256(b"x" * i).hexdigest())
        finally:
            for s in conns:
                s.close()
        self.assert_quiescent()


class ClientKilled(TunnelCase):
    def test_killed_client_harms_nothing_else(self):
        out = os.path.join(self.work, "slow.out")
        victim = self.tunnel.start_client("victim")
        try:
            with open(out, "wb") as f:
                c = subprocess.Popen(["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy",
                                      f"socks5://127.0.0.1:{victim.port}", self.targets.url("/slow/kill")],
                                     stdout=f, stderr=subprocess.PIPE, env=tp.clean_env())
            self.assertTrue(tp.wait_until(lambda: os.path.getsize(out) > 512 * 1024, 60),
                            "the transfer did not start")
            self.assertTrue(self.tunnel.server_children(), "no connection process while transferring")
            victim.stop(signal.SIGKILL)
            rc = c.wait(CURL_MAX + 30)
            c.stderr.close()
            self.assertEqual(rc, CURLE_PARTIAL_FILE, "curl must see the cut at once when its proxy dies")
        finally:
            urlopen_direct(self.targets.url("/stop/kill"))
        # The connection process ends once its target closed; the server, the forwarder and the
        # other client go on serving.
        self.assert_quiescent()
        r = curl(self.client.port, self.targets.url("/files/none"), "-o", "/dev/null",
                 "-w", "%{http_code}")
        self.assertEqual((r.returncode, r.stdout), (0, b"404"), r.stderr)
        fresh = self.tunnel.start_client("fresh")
        r = curl(fresh.port, self.targets.url("/stop/any"))
        self.assertEqual((r.returncode, r.stdout), (0, b"stopped\n"), r.stderr)
        self.assert_quiescent()


class ClientOptions(TunnelCase):
    def test_prefix_quiet_and_ipv6_listen(self):
        with open(os.path.join(self.targets.files, "small"), "wb") as f:
            f.write(b"through [::1]\n")
        c = self.tunnel._start("custom", [BINS["client"], "-s", self.tunnel.prefix, "-q",
                                          "-p", "/custom/peer/", "-l", "[::1]:0"])
        port = int(c.wait_for_log(r"^listen on : \[::1\]:(\d+)$").group(1))
        for _ in range(2):
            r = subprocess.run(["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy",
                                f"socks5://[::1]:{port}", self.targets.url("/files/small")],
                               capture_output=True, env=tp.clean_env(), timeout=CURL_MAX + 30)
            self.assertEqual((r.returncode, r.stdout), (0, b"through [::1]\n"), r.stderr)
        # -q keeps the start-up lines only; each connection got its own name under the prefix,
        # numbered and ending in 64 random bits.
        self.assertFalse([l for l in c.log().splitlines() if l.startswith("[")], c.log())
        fwd = self.tunnel.forwarder.log()
        nonces = set()
        for n in range(2):
            m = re.search(rf"rib register /custom/peer/{c.pid}/{n}-([0-9a-f]{{16}}) ", fwd)
            self.assertTrue(m, fwd)
            nonces.add(m.group(1))
        self.assertEqual(len(nonces), 2, fwd)
        self.assert_quiescent()


    def test_ready_sockets_keep_numbers_and_prefixes(self):
        """Sockets made ahead (--ready) are registered before their connections come, under the
        prefix rule of sockets made on demand; every connection, one after another or at once,
        gets the next number and one prefix of its own, the one its rendezvous names."""
        with open(os.path.join(self.targets.files, "ahead"), "wb") as f:
            f.write(b"made ahead\n")
        fwd = self.tunnel.forwarder
        for ready in (2, 0):
            with self.subTest(ready=ready):
                c = self.tunnel._start(f"ready{ready}", [BINS["client"], "-s", self.tunnel.prefix,
                                                         "-p", f"/ready/{ready}", "-l", "127.0.0.1:0",
                                                         "--ready", str(ready)])
                port = int(c.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
                reg = rf"rib register /ready/{ready}/{c.pid}/(\d+)-([0-9a-f]{{16}}) "
                if ready:
                    # Before any application came, the first `ready` numbers are registered.
                    self.assertTrue(tp.wait_until(lambda: len(re.findall(reg, fwd.log())) >= ready, 30),
                                    fwd.log())
                else:
                    time.sleep(0.5)
                ahead = re.findall(reg, fwd.log())
                self.assertEqual(sorted(int(n) for n, _ in ahead), list(range(ready)), ahead)
                for _ in range(3):
                    r = curl(port, self.targets.url("/files/ahead"))
                    self.assertEqual((r.returncode, r.stdout), (0, b"made ahead\n"), r.stderr)
                procs = [subprocess.Popen(["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy",
                                           f"socks5://127.0.0.1:{port}", self.targets.url("/files/ahead")],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tp.clean_env())
                         for _ in range(6)]
                for p in procs:
                    out, err = p.communicate(timeout=CURL_MAX + 30)
                    self.assertEqual((p.returncode, out), (0, b"made ahead\n"), err)
                for n in range(9):
                    c.wait_for_log(rf"^\[{n}\] connection closed", timeout=60)
                log = c.log()
                used = re.findall(rf"^\[(\d+)\] client prefix : /ready/{ready}/{c.pid}/(\d+)-([0-9a-f]{{16}})$",
                                  log, re.M)
                # Numbers 0..8, each once, and the prefix of each carries its own number.
                self.assertEqual(sorted(int(n) for n, _, _ in used), list(range(9)), log)
                self.assertTrue(all(n == m for n, m, _ in used), used)
                self.assertEqual(len({h for _, _, h in used}), 9, used)
                registered = {(n, h) for n, h in re.findall(reg, fwd.log())}
                server = self.tunnel.server.log()
                for n, _, h in used:
                    # The prefix in use is the one registered, and the server was given it.
                    self.assertIn((n, h), registered)
                    self.assertIn(f"client_prefix : /ready/{ready}/{c.pid}/{n}-{h}", server)
                # One registration per number: none made twice, none beyond what was made ahead.
                self.assertEqual(len(registered), len(re.findall(reg, fwd.log())))
                self.assertLessEqual(len(registered), 9 + ready)
        self.assert_quiescent()

    def paired_ahead(self, client):
        """The server's processes that answered a rendezvous of client (-p /ahead) and still wait
        as spares for their application."""
        numbers = re.findall(rf"^new server ndnsocket's daddr :/ahead/{client.pid}/\d+-[0-9a-f]{{16}}\n"
                             rf"new_prefix: {re.escape(self.tunnel.prefix)}(\d+)$", self.tunnel.server.log(), re.M)
        names = {f"server: spare connection {n}".encode() for n in numbers}
        return {pid for pid, _ in tp.children(self.tunnel.server.pid) if tp.cmdline(pid).split(b"\0")[0] in names}

    def test_rendezvous_ahead_pairs_the_next_connections_before_their_applications(self):
        """Paired ahead (the default, asked for here as --rendezvous-ahead), the ready sockets'
        rendezvous reach the server before any application comes: their processes wait as spares
        (no connection is counted), each connection then carries its bytes as before, an
        application's greeting is answered as the server would, a connection whose application
        sends nothing is a connection all the same, and the processes paired ahead end with their
        client."""
        with open(os.path.join(self.targets.files, "paired"), "wb") as f:
            f.write(b"paired ahead\n")
        self.assertTrue(tp.wait_until(lambda: not self.tunnel.server_children(), QUIESCE))
        c = self.tunnel._start("ahead", [BINS["client"], "-s", self.tunnel.prefix, "-p", "/ahead",
                                         "-l", "127.0.0.1:0", "--rendezvous-ahead"])
        port = int(c.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        server = self.tunnel.server
        for n in (0, 1):
            server.wait_for_log(rf"^client_prefix : /ahead/{c.pid}/{n}-[0-9a-f]{{16}}$")
        # Both are served by processes of their own, named as spares, none counted as a connection.
        self.assertTrue(tp.wait_until(lambda: len(self.paired_ahead(c)) == 2, 30), server.log()[-3000:])
        self.assertEqual(self.tunnel.server_children(), [])
        for i in range(3):
            r = curl(port, self.targets.url("/files/paired"))
            self.assertEqual((r.returncode, r.stdout), (0, b"paired ahead\n"), r.stderr)
            c.wait_for_log(rf"^\[{i}\] connection closed \(")
        cases = [
            ("no method 0", b"\x05\x02\x01\x02", b"\x05\xff"),
            ("no method at all", b"\x05\x00", b"\x05\xff"),
            ("not SOCKS5", b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", b""),
        ]
        for what, greeting, reply in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    s.sendall(greeting)
                    self.assertEqual(recv_all(s), reply)
        # An application that sends nothing still has a connection process of its own.
        before = {pid for pid, _ in self.tunnel.server_children()}
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            self.assertTrue(tp.wait_until(
                lambda: [p for p, _ in self.tunnel.server_children() if p not in before], 20),
                "no connection process for an application that sent nothing")
        self.assertTrue(tp.wait_until(lambda: not self.tunnel.server_children(), QUIESCE),
                        self.tunnel.server_children())
        ahead = set()
        self.assertTrue(tp.wait_until(lambda: len(ahead.update(self.paired_ahead(c)) or ahead) == 2, 30),
                        server.log()[-3000:])
        c.stop(signal.SIGKILL)
        # The client is gone: what it paired ahead notices and ends.
        self.assertTrue(tp.wait_until(lambda: not any(tp.proc_stat(p) for p in ahead), 30), ahead)
        self.assert_quiescent()

    def test_server_greeting_goes_with_the_request_or_alone_when_the_application_waits(self):
        """Paired ahead, the client answers the application's greeting itself and gives the
        server its own greeting together with the application's request; an application that
        greets and then keeps quiet still gets a connection process of its own (the greeting then
        goes alone), and the request it makes later is carried as usual."""
        with open(os.path.join(self.targets.files, "held"), "wb") as f:
            f.write(b"held greeting\n")
        self.assertTrue(tp.wait_until(lambda: not self.tunnel.server_children(), QUIESCE))
        c = self.tunnel._start("held", [BINS["client"], "-s", self.tunnel.prefix, "-p", "/held",
                                        "-l", "127.0.0.1:0"])
        port = int(c.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        for n in (0, 1):
            self.tunnel.server.wait_for_log(rf"^client_prefix : /held/{c.pid}/{n}-[0-9a-f]{{16}}$")
        r = curl(port, self.targets.url("/files/held"))
        self.assertEqual((r.returncode, r.stdout), (0, b"held greeting\n"), r.stderr)
        before = {pid for pid, _ in self.tunnel.server_children()}
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
            self.assertTrue(tp.wait_until(
                lambda: [p for p, _ in self.tunnel.server_children() if p not in before], 20),
                "no connection process for an application that greeted and then waited")
            reply, body = connect_and_get(s, self.targets.http_port, "/files/held")
            self.assertEqual(reply[:2], b"\x05\x00")
            self.assertTrue(body.endswith(b"held greeting\n"))
        c.stop()
        self.assert_quiescent()

    def test_greeting_offering_no_authentication_is_answered_by_the_client(self):
        """A greeting that offers method 0 is answered by the client before the server is
        reached (here there is no server at all); any other greeting goes to the server, which
        answers it; either way the request that follows is carried as before."""
        with open(os.path.join(self.targets.files, "greeted"), "wb") as f:
            f.write(b"answered here\n")
        lone = self.tunnel._start("lone", [BINS["client"], "-s", "/nobody/answers", "-l", "127.0.0.1:0"])
        port = int(lone.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"\x05\x03\x02\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        lone.stop()
        cases = [
            ("no method 0: the server refuses", b"\x05\x02\x01\x02", b"\x05\xff", False),
            ("method 0 among others", b"\x05\x03\x02\x01\x00", b"\x05\x00", True),
            ("greeting in two pieces", (b"\x05\x02", b"\x02\x00"), b"\x05\x00", True),
        ]
        for what, greeting, reply, connects in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", self.client.port), timeout=30) as s:
                    for piece in (greeting if isinstance(greeting, tuple) else (greeting,)):
                        s.sendall(piece)
                        time.sleep(0.05)
                    self.assertEqual(recv_exact(s, 2), reply)
                    if not connects:
                        self.assertEqual(recv_all(s), b"")
                        continue
                    reply, body = connect_and_get(s, self.targets.http_port, "/files/greeted")
                    self.assertEqual(reply[:2], b"\x05\x00")
                    self.assertTrue(body.endswith(b"answered here\n"))
        self.assert_quiescent()

    def test_timestamps(self):
        """-t starts every line with the UTC time; the rest of each line is what the default
        client prints (the connection's number in brackets first)."""
        with open(os.path.join(self.targets.files, "stamped"), "wb") as f:
            f.write(b"stamped\n")
        c = self.tunnel._start("stamped", [BINS["client"], "-s", self.tunnel.prefix, "-t",
                                           "-l", "127.0.0.1:0"])
        stamp = r"20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{6}Z "
        port = int(c.wait_for_log("^" + stamp + r"listen on : 127\.0\.0\.1:(\d+)$").group(1))
        r = curl(port, self.targets.url("/files/stamped"))
        self.assertEqual((r.returncode, r.stdout), (0, b"stamped\n"), r.stderr)
        c.wait_for_log("^" + stamp + r"\[0\] connection closed ")
        lines = c.log().splitlines()
        self.assertTrue(all(re.match(stamp, l) for l in lines), c.log())
        rest = [re.sub("^" + stamp, "", l) for l in lines]
        self.assertTrue(any(l.startswith("[0] accepted connection from 127.0.0.1:") for l in rest), rest)
        # The stream socket's own lines too: a client of a server that is not there has its
        # rendezvous Nacked, which the socket says.
        lone = self.tunnel._start("stamped-alone", [BINS["client"], "-s", "/e2e/nobody", "-t",
                                                    "-l", "127.0.0.1:0"])
        port = int(lone.wait_for_log("^" + stamp + r"listen on : 127\.0\.0\.1:(\d+)$").group(1))
        r = curl(port, self.targets.url("/files/stamped"))
        self.assertNotEqual(r.returncode, 0)
        lone.wait_for_log("^" + stamp + r"\[0\] connection closed")
        lines = lone.log().splitlines()
        self.assertTrue(all(re.match(stamp, l) for l in lines), lone.log())
        self.assertTrue(any(re.match(stamp + "pre Nack : /e2e/nobody_base/", l) for l in lines), lone.log())
        self.assert_quiescent()


class CommandLine(unittest.TestCase):
    def run_client(self, args, env=None):
        return subprocess.run([BINS["client"], *args], capture_output=True, timeout=30,
                              env=env or tp.clean_env(NDN_CLIENT_TRANSPORT="unix:///nonexistent/nfd.sock"))

    def test_bad_command_lines_print_usage(self):
        cases = [[], ["-s"], ["-x", "/a"], ["/a"], ["-s", "a"], ["-s", "/"], ["-s", "/a", "extra"],
                 ["-s", "/a", "-p"], ["-s", "/a", "-p", "rel"], ["-s", "/a", "-l", "127.0.0.1"],
                 ["-s", "/a", "-l", "127.0.0.1:65536"], ["-s", "/a", "-l", "localhost:1080"],
                 ["-s", "/a", "-l", ":1080"], ["-s", "/a", "-l", "127.0.0.1:-1"],
                 ["-s", "/a", "--ready"], ["-s", "/a", "--ready", "-1"], ["-s", "/a", "--ready", "100"]]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_client(args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"Usage : ./client -s SERVER_PREFIX", r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_unreachable_forwarder_is_an_error(self):
        r = self.run_client(["-s", "/a", "-l", "127.0.0.1:0"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"cannot reach the NDN forwarder", r.stderr)
        self.assertIn(b"/nonexistent/nfd.sock", r.stderr)

    def test_busy_listen_address_is_an_error(self):
        work = tempfile.mkdtemp(prefix="ndnsocks-e2e-", dir="/tmp")
        tunnel = tp.Tunnel(BINS, work)
        try:
            r = self.run_client(["-s", "/a", "-l", f"127.0.0.1:{tunnel.client.port}"], env=tunnel.env)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"cannot listen on", r.stderr)
        finally:
            tunnel.stop()
            shutil.rmtree(work, ignore_errors=True)


def urlopen_direct(url):
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=30) as r:
        return r.read()


def main():
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
