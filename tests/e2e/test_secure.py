#!/usr/bin/env python3
"""The keyed rendezvous end to end: the real forwarder, server and client in each pairing of
their --secure modes (and with --require-secure), curl downloads and uploads byte-exact, and
the trace lines that say how each connection is protected. Usage:
  test_secure.py --forwarder PATH --server PATH --client PATH [unittest args]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_procs as tp  # noqa: E402
from tunnel_procs import sha256_file, write_random  # noqa: E402

BINS = {}
MB = 1 << 20
CURL_MAX = 120


def curl(port, url, *args):
    cmd = ["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy", f"socks5://127.0.0.1:{port}", *args, url]
    return subprocess.run(cmd, capture_output=True, env=tp.clean_env(), timeout=CURL_MAX + 30)


AUTH_ENC = "connection authenticated (encrypted)"
AUTH_PLAIN = "connection authenticated (not encrypted)"
CLIENT_UNAUTH = "connection not authenticated: the server does not answer the keyed rendezvous"
SERVER_UNAUTH = "connection not authenticated: the client sent no keyed hello"

# (client args, server args, what the client traces, what the server's connection traces)
WORKING = [
    (["--secure", "encrypt"], ["--secure", "encrypt"], AUTH_ENC, AUTH_ENC),
    ([], [], AUTH_ENC, AUTH_ENC),                                    # the defaults
    (["--secure", "auth"], ["--secure", "encrypt"], AUTH_PLAIN, AUTH_PLAIN),
    (["--secure", "encrypt"], ["--secure", "auth"], AUTH_PLAIN, AUTH_PLAIN),
    (["--secure", "off"], [], None, SERVER_UNAUTH),                  # a client without keys
    (["--secure", "encrypt"], ["--secure", "off"], CLIENT_UNAUTH, None),  # a server without them
]


class SecureModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-secure-", dir="/tmp")
        cls.targets = tp.Targets(cls.work)
        cls.digest = write_random(os.path.join(cls.targets.files, "f"), 3 * MB + 123)
        cls.upload_path = os.path.join(cls.work, "upload.bin")
        cls.upload_digest = write_random(cls.upload_path, 2 * MB + 7)

    @classmethod
    def tearDownClass(cls):
        cls.targets.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_tunnel(self, client_args, server_args, check):
        work = tempfile.mkdtemp(dir=self.work)
        tunnel = tp.Tunnel(BINS, work, client_args=client_args, server_args=server_args)
        try:
            check(tunnel, work)
        finally:
            left = tunnel.stop()
            reports = tunnel.sanitizer_reports()
            self.assertEqual(left, [], "connection processes left")
            self.assertEqual(reports, [], "sanitizer reports")

    def both_directions(self, tunnel, work):
        out = os.path.join(work, "out")
        r = curl(tunnel.client.port, self.targets.url("/files/f"), "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.digest)
        r = curl(tunnel.client.port, self.targets.url("/upload"), "-H", "Expect:",
                 "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + self.upload_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), self.upload_digest)

    def test_every_pairing_of_modes_carries_both_directions_byte_exact(self):
        # Each way of starting a connection: its rendezvous sent when its application comes, or
        # paired ahead (the default), where the server also has the processes of the client's
        # next connections waiting, each of which answered with its keys already.
        for ahead in (False, True):
            for client_args, server_args, client_says, server_says in WORKING:
                with self.subTest(client=client_args, server=server_args, ahead=ahead):
                    self.check_pairing(client_args + ([] if ahead else ["--no-rendezvous-ahead"]), server_args,
                                       client_says, server_says, ahead)

    def check_pairing(self, client_args, server_args, client_says, server_says, ahead):
        def check(tunnel, work):
            self.both_directions(tunnel, work)
            clog = tunnel.client.log()
            # At the server, one line per process that answered a rendezvous: the two
            # connections' and, paired ahead, the two the client holds ready for its next ones.
            answered = "new server ndnsocket's daddr :"
            processes = 4 if ahead else 2
            tp.wait_until(lambda: tunnel.server.log().count(answered) == processes and
                          (not server_says or tunnel.server.log().count(server_says) == processes), 10)
            slog = tunnel.server.log()
            self.assertEqual(slog.count(answered), processes, slog[-3000:])
            # At the client, one line per connection.
            for line, log, who, n in ((client_says, clog, "client", 2), (server_says, slog, "server", processes)):
                if line:
                    self.assertEqual(log.count(line), n, f"{who} log:\n{log[-3000:]}")
            # Whoever ran without keys says nothing of them.
            if client_says is None:
                self.assertNotIn("connection authenticated", clog)
            if server_says is None:
                self.assertNotIn("connection authenticated", slog)
            if client_says in (AUTH_ENC, AUTH_PLAIN):
                self.assertIn("fingerprint ", clog)
                self.assertNotIn("fails the connection's key check", clog + slog)
        self.run_tunnel(client_args, server_args, check)

    def test_required_keys_refuse_a_peer_without_them(self):
        def client_requires(tunnel, work):
            r = curl(tunnel.client.port, self.targets.url("/files/f"), "-o", os.path.join(work, "out"))
            self.assertNotEqual(r.returncode, 0)
            tunnel.client.wait_for_log(r"connection refused: the server does not answer the keyed rendezvous "
                                       r"\(--require-secure\)")
        self.run_tunnel(["--secure", "encrypt", "--require-secure"], ["--secure", "off"], client_requires)

        def server_requires(tunnel, work):
            r = curl(tunnel.client.port, self.targets.url("/files/f"), "-o", os.path.join(work, "out"))
            self.assertNotEqual(r.returncode, 0)
            tunnel.server.wait_for_log(r"Refused a rendezvous from .*: no keyed hello \(--require-secure\)")
            self.assertNotIn("child process beginning", tunnel.server.log())
            # A keyed client of the same server is served.
            keyed = tunnel.start_client("keyed", ["--secure", "auth"])
            out = os.path.join(work, "out2")
            r = curl(keyed.port, self.targets.url("/files/f"), "-o", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sha256_file(out), self.digest)
        self.run_tunnel(["--secure", "off"], ["--require-secure"], server_requires)


def main():
    rest = tp.parse_bins(BINS, ("forwarder", "server", "client"))
    tp.run_suite(rest)


if __name__ == "__main__":
    main()
