#!/usr/bin/env python3
"""End-to-end tests of the SOCKS5 features: host names, IPv6, the connect timeout, target rules
and username/password on the client's front. The real forwarder, servers and clients, curl, and
targets on 127.0.0.1 and ::1.

The servers and the targets run in a network namespace of the test's own (sk<pid>): its
/etc/hosts (bound over the real one by `ip netns exec`) gives the test names, its resolver is
dns_target.py on its own loopback, an nftables rule drops everything sent to 127.0.0.2 (a black
hole), and no name lookup can leave it. The clients
and curl stay on the host's loopback; the forwarder's unix socket joins the two.
Usage:
  test_socks.py --forwarder PATH --server PATH --client PATH [unittest args]
"""
import argparse
import os
import shutil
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
from tunnel_procs import recv_exact, recv_all as recv_rest  # noqa: E402

BINS = {}
CURL_MAX = 30
CURLE_PROXY = 97
BODY = b"through the tunnel\n"
BLACK_HOLE = "127.0.0.2"
NS = f"sk{os.getpid()}"
NS_ETC = f"/etc/netns/{NS}"
WRAP = ["ip", "netns", "exec", NS]

# both.sk.test has ::1 first: a target that listens on 127.0.0.1 alone makes the server try the
# second address. www.blocked.sk.test resolves, so only a rule can refuse it.
HOSTS = """127.0.0.1 localhost
::1 localhost
127.0.0.1 v4.sk.test
::1 v6.sk.test
::1 both.sk.test
127.0.0.1 both.sk.test
127.0.0.2 blackhole.sk.test
127.0.0.1 www.blocked.sk.test
"""
# A name not in the file goes to dns_target.py on the namespace's loopback: "no such name", or
# no answer at all for names under slow.sk.test.
RESOLV = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def remove_stale_namespaces():
    """Namespaces of earlier runs that were killed before their clean-up (sk<pid> of a pid that
    is gone)."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith("sk") and name[2:].isdigit() and not os.path.exists(f"/proc/{name[2:]}"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def make_namespace():
    run("ip", "netns", "add", NS)
    run(*WRAP, "ip", "link", "set", "lo", "up")
    run(*WRAP, "nft", "add table inet sk")
    run(*WRAP, "nft", "add chain inet sk input { type filter hook input priority 0 ; }")
    run(*WRAP, "nft", f"add rule inet sk input ip daddr {BLACK_HOLE} drop")
    os.makedirs(NS_ETC, exist_ok=True)
    with open(os.path.join(NS_ETC, "hosts"), "w") as f:
        f.write(HOSTS)
    with open(os.path.join(NS_ETC, "resolv.conf"), "w") as f:
        f.write(RESOLV)


def remove_namespace():
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)
    shutil.rmtree(NS_ETC, ignore_errors=True)


def curl(port, url, scheme="socks5", user=None):
    proxy = f"{scheme}://{user + '@' if user else ''}127.0.0.1:{port}"
    cmd = ["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy", proxy, url]
    return subprocess.run(cmd, capture_output=True, env=tp.clean_env(), timeout=CURL_MAX + 30)


def socks_reply(s):
    """A CONNECT reply of any address type: (code, atyp, bound address bytes, port)."""
    head = recv_exact(s, 4)
    size = {1: 4, 4: 16}[head[3]]
    addr = recv_exact(s, size)
    port = struct.unpack(">H", recv_exact(s, 2))[0]
    return head[1], head[3], addr, port


def connect_request(atyp, addr, port):
    if atyp == 3:
        addr = bytes([len(addr)]) + addr.encode()
    return b"\x05\x01\x00" + bytes([atyp]) + addr + struct.pack(">H", port)


class SocksFeatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nft"):
            raise unittest.SkipTest("needs root, ip and nft for a network namespace")
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-e2e-socks-", dir="/tmp")
        cls.tunnel = None
        cls.targets = None
        cls.dns = None
        remove_stale_namespaces()
        remove_namespace()
        try:
            make_namespace()
            cls.targets = tp.Targets(cls.work, wrap=WRAP, ipv6=True)
            cls.dns = tp.Proc("dns", [*WRAP, sys.executable, os.path.join(tp.HERE, "dns_target.py")],
                              tp.clean_env(), cls.work)
            cls.dns.wait_for_log(r"^dns 53$")
            with open(os.path.join(cls.targets.files, "hello"), "wb") as f:
                f.write(BODY)
            cls.p4, cls.p6 = cls.targets.http_port, cls.targets.http6_port
            # The open server: no rules, a short connect timeout.
            cls.tunnel = tp.Tunnel(BINS, cls.work, prefix="/sk/open", server_wrap=WRAP,
                                   server_args=["--connect-timeout", "1"])
            cls.open_client = cls.tunnel.client
            cls.ruled = cls.start_server("ruled", "/sk/ruled", [
                "--deny", "*.blocked.sk.test",
                "--deny", "127.0.0.64/26",
                "--deny", f"127.0.0.0/8 {cls.targets.digest_port}",
                "--allow", "127.0.0.0/8",
                "--deny", f"::1 {cls.targets.http_port}",
                "--allow", "::1"])
            cls.ruled_client = cls.start_client("ruled-client", "/sk/ruled")
            users = os.path.join(cls.work, "users")
            with open(users, "w") as f:
                f.write("# one per line\nsecond:pass word\n")
            cls.auth_client = cls.start_client("auth-client", "/sk/open", ["-u", "user:secret", "-U", users])
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls, name, prefix, args):
        s = cls.tunnel._start(name, [*WRAP, BINS["server"], "-s", prefix, *args])
        s.wait_for_log(r"^Waitting connection")
        return s

    @classmethod
    def start_client(cls, name, prefix, args=(), listen="127.0.0.1:0", wrap=()):
        c = cls.tunnel._start(name, [*wrap, BINS["client"], "-s", prefix, "-l", listen, *args])
        c.port = int(c.wait_for_log(r"^listen on : [^ ]*:(\d+)$").group(1))
        return c

    @classmethod
    def tearDownClass(cls):
        left = cls.tunnel.stop() if cls.tunnel else []
        reports = cls.tunnel.sanitizer_reports() if cls.tunnel else []
        if cls.targets:
            cls.targets.stop()
        if cls.dns:
            cls.dns.stop()
        remove_namespace()
        if os.environ.get("E2E_KEEP_LOGS"):
            print(f"\nlogs of {cls.__name__}: {cls.work}", file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)
        if left:
            raise AssertionError(f"connection processes still running at the end: {left}")
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports))

    def assert_fetch(self, client, scheme, url, user=None):
        r = curl(client.port, url, scheme, user)
        self.assertEqual((r.returncode, r.stdout), (0, BODY), r.stderr)

    def assert_refused(self, client, scheme, url, code, user=None):
        r = curl(client.port, url, scheme, user)
        self.assertEqual(r.returncode, CURLE_PROXY, r.stderr)
        self.assertIn(f"({code})", r.stderr.decode())

    def wait_trace(self, proc, line):
        """The line appears in the program's output (whole line)."""
        ok = tp.wait_until(lambda: line in proc.log().splitlines(), 20)
        self.assertTrue(ok, f"no line {line!r} in {proc.name}:\n{proc.log()[-3000:]}")

    def test_connect_by_each_address_type(self):
        self.assertNotEqual(self.p4, self.p6)
        cases = [
            ("ATYP 1", "socks5", f"http://127.0.0.1:{self.p4}/files/hello"),
            ("ATYP 4", "socks5", f"http://[::1]:{self.p6}/files/hello"),
            ("ATYP 3, an IPv4 name", "socks5h", f"http://v4.sk.test:{self.p4}/files/hello"),
            ("ATYP 3, an IPv6 name", "socks5h", f"http://v6.sk.test:{self.p6}/files/hello"),
            ("ATYP 3, first address refused", "socks5h", f"http://both.sk.test:{self.p4}/files/hello"),
            ("ATYP 3, localhost", "socks5h", f"http://localhost:{self.p4}/files/hello"),
        ]
        for name, scheme, url in cases:
            with self.subTest(name):
                self.assert_fetch(self.open_client, scheme, url)
        # both.sk.test: ::1 was tried first, then 127.0.0.1.
        self.wait_trace(self.tunnel.server, f"resolved both.sk.test: [::1]:{self.p4} 127.0.0.1:{self.p4}")
        self.wait_trace(self.tunnel.server, f"connect to [::1]:{self.p4}: Connection refused")

    def test_bound_address_is_in_the_target_connections_family(self):
        cases = [
            ("IPv6 address", connect_request(4, socket.inet_pton(socket.AF_INET6, "::1"), self.p6), 4, "::1"),
            ("IPv6 name", connect_request(3, "v6.sk.test", self.p6), 4, "::1"),
            ("IPv4 name", connect_request(3, "v4.sk.test", self.p4), 1, "127.0.0.1"),
        ]
        for name, request, atyp, addr in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.open_client.port), timeout=30) as s:
                    s.sendall(b"\x05\x01\x00")
                    self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                    s.sendall(request)
                    code, got_atyp, bound, port = socks_reply(s)
                    self.assertEqual((code, got_atyp), (0, atyp))
                    family = socket.AF_INET6 if atyp == 4 else socket.AF_INET
                    self.assertEqual(socket.inet_ntop(family, bound), addr)
                    self.assertNotEqual(port, 0)
                    s.sendall(b"GET /files/hello HTTP/1.0\r\n\r\n")
                    self.assertTrue(recv_rest(s).endswith(BODY))

    def test_failed_connects_get_the_code_that_fits(self):
        cases = [
            ("name that does not resolve", "socks5h", f"http://nothing.sk.test:{self.p4}/", 4),
            ("black-holed address", "socks5", f"http://{BLACK_HOLE}:{self.p4}/", 6),
            ("black-holed name", "socks5h", f"http://blackhole.sk.test:{self.p4}/", 6),
            ("name whose lookup hangs", "socks5h", f"http://www.slow.sk.test:{self.p4}/", 6),
            ("refused IPv6 port", "socks5", f"http://[::1]:{self.p4}/", 5),
        ]
        for name, scheme, url, code in cases:
            with self.subTest(name):
                self.assert_refused(self.open_client, scheme, url, code)
        self.wait_trace(self.tunnel.server, f"connect to {BLACK_HOLE}:{self.p4}: no answer within 1000 ms")
        self.assertIn("cannot resolve nothing.sk.test: Name or service not known", self.tunnel.server.log())
        self.wait_trace(self.tunnel.server, "cannot resolve www.slow.sk.test: no answer within 1000 ms")

    def test_target_rules_first_match_wins(self):
        mapped = socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.65")
        cases = [
            ("allowed by range", "socks5", f"http://127.0.0.1:{self.p4}/files/hello", 0),
            ("allowed, by the address of a name", "socks5h", f"http://v4.sk.test:{self.p4}/files/hello", 0),
            ("allowed IPv6", "socks5", f"http://[::1]:{self.p6}/files/hello", 0),
            ("a name's first address denied, its second allowed", "socks5h",
             f"http://both.sk.test:{self.p4}/files/hello", 0),
            ("denied by range", "socks5", f"http://127.0.0.65:{self.p4}/", 2),
            ("denied by port", "socks5", f"http://127.0.0.1:{self.targets.digest_port}/", 2),
            ("denied by name", "socks5h", f"http://www.blocked.sk.test:{self.p4}/", 2),
            ("denied by name, written in capitals with a final dot", "socks5h",
             f"http://WWW.Blocked.SK.test.:{self.p4}/", 2),
            ("matched by no rule", "socks5", "http://10.9.9.9:80/", 2),
        ]
        for name, scheme, url, code in cases:
            with self.subTest(name):
                if code == 0:
                    self.assert_fetch(self.ruled_client, scheme, url)
                else:
                    self.assert_refused(self.ruled_client, scheme, url, code)
        with self.subTest("IPv4-mapped IPv6 address in a denied range"):
            with socket.create_connection(("127.0.0.1", self.ruled_client.port), timeout=30) as s:
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(connect_request(4, mapped, self.p4))
                self.assertEqual(socks_reply(s)[0], 2)
                self.assertEqual(recv_rest(s), b"")
        log = self.ruled.log().splitlines()
        self.assertIn("target not allowed: deny 127.0.0.64/26", log)
        self.assertIn(f"target not allowed: deny 127.0.0.0/8 {self.targets.digest_port}", log)
        self.assertIn("target not allowed: no rule allows it", log)
        self.assertIn(f"target not allowed: [::1]:{self.p4} (deny ::1 {self.p4})", log)
        # A name refused by a name rule ahead of every address rule is never looked up.
        self.assertIn("target not allowed: www.blocked.sk.test (deny *.blocked.sk.test)", log)
        self.assertIn("target not allowed: WWW.Blocked.SK.test. (deny *.blocked.sk.test)", log)
        self.assertNotIn("resolving www.blocked.sk.test...", log)
        self.assertNotIn("every destination is allowed", self.ruled.log())
        self.assertIn("every destination is allowed", self.tunnel.server.log())

    def test_username_and_password_on_the_front(self):
        url = f"http://127.0.0.1:{self.p4}/files/hello"
        with self.subTest("right password"):
            self.assert_fetch(self.auth_client, "socks5", url, user="user:secret")
        with self.subTest("user from the file, password with a blank"):
            self.assert_fetch(self.auth_client, "socks5h", f"http://v4.sk.test:{self.p4}/files/hello",
                              user="second:pass%20word")
        with self.subTest("wrong password"):
            r = curl(self.auth_client.port, url, user="user:wrong")
            self.assertEqual(r.returncode, CURLE_PROXY, r.stderr)
        with self.subTest("wrong password, by hand"):
            with socket.create_connection(("127.0.0.1", self.auth_client.port), timeout=30) as s:
                s.sendall(b"\x05\x02\x00\x02")
                self.assertEqual(recv_exact(s, 2), b"\x05\x02")
                s.sendall(b"\x01\x04user\x06secreT")
                self.assertEqual(recv_exact(s, 2), b"\x01\x01")
                self.assertEqual(recv_rest(s), b"")
        with self.subTest("no acceptable method offered"):
            with socket.create_connection(("127.0.0.1", self.auth_client.port), timeout=30) as s:
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\xff")
                self.assertEqual(recv_rest(s), b"")
            r = curl(self.auth_client.port, url)
            self.assertEqual(r.returncode, CURLE_PROXY, r.stderr)
        log = self.auth_client.log()
        self.assertIn('application authenticated as "user"', log)
        self.assertIn('application wrong user name or password (user "user")', log)
        self.assertIn("application offered no username/password method", log)

    def test_warning_when_listening_beyond_loopback_without_users(self):
        # In the namespace, where 0.0.0.0 reaches nothing but its own loopback.
        cases = [
            ("all addresses, no users", "0.0.0.0:0", [], True),
            ("all addresses, with users", "0.0.0.0:0", ["-u", "a:b"], False),
            ("loopback, no users", "127.0.0.1:0", [], False),
        ]
        for name, listen, args, warns in cases:
            with self.subTest(name):
                c = self.start_client("lan-" + name.replace(" ", "-").replace(",", ""), "/sk/open",
                                      args, listen=listen, wrap=WRAP)
                self.assertEqual("beyond loopback with no username/password" in c.log(), warns, c.log())
                c.stop()


def main():
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
