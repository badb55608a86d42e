#!/usr/bin/env python3
"""Keys and trust end to end: the real forwarder, server, client, ndn-keytool and curl.
The client pins the server's key (remembered on first use, the same key taken, a changed key
refused with nothing sent to the target, a key given on the command line, a server that drops
its keys refused), and a server that requires client keys serves the trusted one and drops the
untrusted and unsigned rendezvous without forking. Usage:
  test_trust.py --forwarder PATH --server PATH --client PATH --keytool PATH [unittest args]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_procs as tp  # noqa: E402
from tunnel_procs import sha256_file, write_random  # noqa: E402

BINS = {}
MB = 1 << 20
PREFIX = "/e2e/server"


def curl(port, url, *args, max_time=120):
    cmd = ["curl", "-sS", "--max-time", str(max_time), "--proxy", f"socks5://127.0.0.1:{port}", *args, url]
    return subprocess.run(cmd, capture_output=True, env=tp.clean_env(), timeout=max_time + 30)


def keytool(home, *args):
    r = subprocess.run([BINS["keytool"], *args], capture_output=True, text=True,
                       env=tp.clean_env(HOME=home), timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"ndn-keytool {args}: {r.stdout}{r.stderr}")
    return r.stdout


class CountingTarget:
    """A TCP target on loopback that counts connections and bytes; it answers nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.bytes = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.settimeout(0.5)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    self.bytes += len(data)
            except OSError:
                pass
            conn.close()

    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class Trust(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-trust-", dir="/tmp")
        cls.targets = tp.Targets(cls.work)
        cls.digest = write_random(os.path.join(cls.targets.files, "f"), 1 * MB + 17)
        cls.keys = os.path.join(cls.work, "keys")
        os.makedirs(cls.keys)
        cls.fp = {}
        for name in ("server1", "server2", "alice", "mallory"):
            path = os.path.join(cls.keys, name + ".pem")
            keytool(cls.keys, "generate", "--file", path, f"/{name}/KEY/1")
            cls.fp[name] = keytool(cls.keys, "export-pub", "--fingerprint", "--file", path).strip()
        # The server1 key as its PEM public key, as a user would copy it to the client.
        cls.server1_pub = os.path.join(cls.keys, "server1.pub")
        with open(cls.server1_pub, "w") as f:
            f.write(keytool(cls.keys, "export-pub", "--file", os.path.join(cls.keys, "server1.pem")))

    @classmethod
    def tearDownClass(cls):
        cls.targets.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def key(self, name):
        return os.path.join(self.keys, name + ".pem")

    def run_tunnel(self, server_args, client_args, check):
        work = tempfile.mkdtemp(dir=self.work)
        tunnel = tp.Tunnel(BINS, work, prefix=PREFIX, client_args=client_args, server_args=server_args)
        try:
            check(tunnel, work)
        finally:
            left = tunnel.stop()
            reports = tunnel.sanitizer_reports()
            self.assertEqual(left, [], "connection processes left")
            self.assertEqual(reports, [], "sanitizer reports")

    def download_ok(self, client, work):
        out = os.path.join(work, f"out-{client.name}-{time.monotonic_ns()}")
        r = curl(client.port, self.targets.url("/files/f"), "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr + client.log()[-2000:].encode())
        self.assertEqual(sha256_file(out), self.digest)

    def refused_before_target(self, client, target, who=None, says=None):
        """A request through client is refused; once `who` logged `says` (the refusal), the
        target has seen no connection and no byte."""
        r = curl(client.port, target.url(), max_time=8)
        self.assertNotEqual(r.returncode, 0, "a refused tunnel carried the request")
        m = None
        if says is not None:
            m = (who or client).wait_for_log(says)
            self.assertIsNotNone(m, (who or client).log()[-3000:])
        self.assertEqual(target.connections, 0, "the target was reached through a refused tunnel")
        self.assertEqual(target.bytes, 0)
        return m

    def test_client_pins_the_server_key(self):
        known = os.path.join(self.work, "home", ".ndn", "ndnsocks-known-servers")
        client_args = ["--known-servers", known]

        # First use: remembered; then the same key is taken.
        def first(tunnel, work):
            self.download_ok(tunnel.client, work)
            tunnel.client.wait_for_log(
                f"first connection to server {PREFIX}: its key {self.fp['server1']} is remembered at {known}:1")
            with open(known) as f:
                self.assertEqual(f.read(), f"{PREFIX} {self.fp['server1']}\n")
            self.assertEqual(stat.S_IMODE(os.stat(known).st_mode), 0o600)
            self.download_ok(tunnel.client, work)
            tunnel.client.wait_for_log(f"server key {self.fp['server1']} as pinned at {known}:1")
            self.assertNotIn("HAS CHANGED", tunnel.client.log())
        self.run_tunnel(["--key", self.key("server1")], client_args, first)

        # The server's key changed: refused, loudly, nothing reaches the target, the file stays.
        def changed(tunnel, work):
            target = CountingTarget()
            try:
                line = self.refused_before_target(tunnel.client, target,
                                                  says=r"WARNING: THE KEY OF SERVER .* HAS CHANGED.*").group(0)
            finally:
                target.stop()
            for part in (f"{known}:1", self.fp["server1"], self.fp["server2"], "delete line 1",
                         "--server-key " + self.fp["server2"]):
                self.assertIn(part, line)
            with open(known) as f:
                self.assertEqual(f.read(), f"{PREFIX} {self.fp['server1']}\n")
            self.assertNotIn("connection prefix : ", tunnel.client.log())

            # The key given on the command line: the new one by fingerprint is taken ...
            given = tunnel.start_client("given", ["--known-servers", known, "--server-key", self.fp["server2"]])
            self.download_ok(given, work)
            given.wait_for_log(f"server key {self.fp['server2']} as given with --server-key")
            # ... the old one, as a public key file, is not.
            old = tunnel.start_client("old", ["--server-key", self.server1_pub])
            target = CountingTarget()
            try:
                self.refused_before_target(old, target, says=f"SHOWS KEY {self.fp['server2']}, NOT THE KEY GIVEN WITH "
                                           rf"--server-key \({self.fp['server1']}\)")
            finally:
                target.stop()
        self.run_tunnel(["--key", self.key("server2")], client_args, changed)

        # A pinned server that answers without keys is refused, not carried unauthenticated.
        def stripped(tunnel, work):
            target = CountingTarget()
            try:
                self.refused_before_target(tunnel.client, target,
                                           says=f"server {PREFIX} answered without its key, but a key is pinned "
                                           rf"for it \({known}:1\)")
            finally:
                target.stop()
        self.run_tunnel(["--secure", "off"], client_args, stripped)

    def test_server_requires_trusted_client_keys(self):
        trusted = os.path.join(self.work, "trusted-clients")
        with open(trusted, "w") as f:
            f.write("# who may use this server\n")
            f.write(keytool(self.keys, "export-pub", "--file", self.key("alice")))

        def check(tunnel, work, ahead):
            alice = tunnel.start_client("alice", ["--key", self.key("alice")] + ([] if ahead else ["--no-rendezvous-ahead"]))
            self.download_ok(alice, work)
            alice.wait_for_log("connection authenticated")
            if ahead:
                # Alice's connection and the two she holds paired ahead: all hers.
                self.assertTrue(tp.wait_until(lambda: self.only_for(tunnel.server.log(), alice) == 3, 10),
                                tunnel.server.log()[-3000:])
            forks = tunnel.server.log().count("child process beginning")
            self.assertEqual(forks, 3 if ahead else 1, tunnel.server.log()[-3000:])

            refused = {
                "mallory": (["--key", self.key("mallory")],
                            f"untrusted client key /mallory/KEY/1 \\(fingerprint {self.fp['mallory']}\\)"),
                "unsigned": ([], r"unsigned rendezvous \(the server requires a trusted client key\)"),
                "nokeys": (["--secure", "off"], r"unsigned rendezvous: no keyed hello \(--trusted-clients\)"),
            }
            clients = {name: tunnel.start_client(name, args + ([] if ahead else ["--no-rendezvous-ahead"]))
                       for name, (args, _) in refused.items()}
            target = CountingTarget()
            rx = r"^Refused a rendezvous from /ndnsocks/client/\d+/\d+-\S+: "
            try:
                with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
                    list(pool.map(lambda n: self.refused_before_target(clients[n], target, tunnel.server,
                                                                       rx + refused[n][1]), clients))
            finally:
                target.stop()
            slog = tunnel.server.log()
            # Dropped in the rendezvous loop: no process was forked for any of them.
            self.assertEqual(slog.count("child process beginning"), forks, slog[-3000:])
            self.assertEqual(slog.count("Acceptted a connection"), forks, slog[-3000:])
            self.assertEqual(tunnel.server_children(), [])
            # The trusted client is still served after them, with the next connection number: the
            # refused ones took none.
            self.download_ok(alice, work)
            alice.wait_for_log(r"^\[1\] connection prefix : " + PREFIX + "1$")
            if not ahead:
                self.assertNotIn(PREFIX + "2", tunnel.server.log())
            else:
                # Numbered in the order admitted, each of alice's: 0 and 1 for her connections, 2
                # and 3 paired ahead for her next ones.
                def numbers():
                    return sorted(int(n) for n in re.findall(r"^new_prefix: " + PREFIX + r"(\d+)$", tunnel.server.log(), re.M))
                self.assertTrue(tp.wait_until(lambda: len(numbers()) >= 4, 10), tunnel.server.log()[-3000:])
                self.assertEqual(self.only_for(tunnel.server.log(), alice), 4, tunnel.server.log()[-3000:])
                self.assertEqual(numbers(), [0, 1, 2, 3], tunnel.server.log()[-3000:])
        # No spare processes: every process the server starts is for a client it admitted. The
        # clients send their rendezvous when their applications come, or paired ahead (the
        # default), which the server refuses the same way.
        for ahead in (False, True):
            with self.subTest(ahead=ahead):
                self.run_tunnel(["--key", self.key("server1"), "--trusted-clients", trusted, "--spare-connections", "0"],
                                ["--secure", "off"] + ([] if ahead else ["--no-rendezvous-ahead"]),
                                lambda tunnel, work: check(tunnel, work, ahead))

    @staticmethod
    def only_for(slog, client):
        """The processes the server forked, when every rendezvous it admitted is client's (each
        with a process of its own); -1 otherwise."""
        admitted = re.findall(r"^client_prefix : (\S+)$", slog, re.M)
        forks = slog.count("child process beginning")
        ours = all(p.startswith(f"/ndnsocks/client/{client.pid}/") for p in admitted)
        return forks if ours and forks == len(admitted) == slog.count("Acceptted a connection") else -1

    def test_bad_trust_settings_stop_at_start(self):
        bad = os.path.join(self.work, "bad-list")
        with open(bad, "w") as f:
            f.write("not-a-key\n")
        env = tp.clean_env(HOME=self.work, NDN_CLIENT_TRANSPORT="unix:///nonexistent")
        cases = [
            ([BINS["server"], "-s", PREFIX, "--trusted-clients", bad], f"{bad}:1: "),
            ([BINS["server"], "-s", PREFIX, "--key", bad], "no usable key file"),
            ([BINS["client"], "-s", PREFIX, "--server-key", "abc"], "--server-key needs a SHA-256 fingerprint"),
            ([BINS["client"], "-s", PREFIX, "--key", bad], "--key: no usable key file"),
            ([BINS["client"], "-s", PREFIX, "--secure", "off", "--server-key", self.fp["server1"]],
             "--server-key and --key need --secure"),
        ]
        for argv, says in cases:
            with self.subTest(argv=argv[1:]):
                r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
                self.assertIn(says, r.stdout + r.stderr)
                self.assertNotIn("Waitting connection", r.stdout)
                self.assertNotIn("listen on", r.stdout)


def main():
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client", "keytool"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
