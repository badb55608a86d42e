#!/usr/bin/env python3
"""Where the time of a tiny request through the tunnel goes, step by step.

Starts a forwarder, a server (--timestamps --connection-numbers) and a client (-t) on loopback,
fetches a 100-byte answer from a local target N times with curl, one after another, and reads
the times of each connection's steps from the two traces (both programs print the UTC time of
the same clock). Printed: the median and the 90th percentile of each step, from the client's
accept of the application's connection, and of the time between steps. The traces themselves
cost a little (a write per line), so the steps are slightly longer than in a quiet run; compare
modes with the same command, and the total with bench_proxies.py --only tiny.

Usage (from the checkout, a Release build first):
  bench/compare/setup_steps.py --bin build/release [-n 100] [--client-arg=--no-rendezvous-ahead]
      [--forwarder-arg=--threads --forwarder-arg=1] [--slow MS]
Only loopback is used.
"""
import argparse
import datetime
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True   # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import tunnel_procs as tp  # noqa: E402

STAMP = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z "

# (step, trace, pattern, which occurrence): the client's lines carry its connection number, the
# server's the connection process's number.
CLIENT_STEPS = [
    ("accepted", r"accepted connection from ", 0),
    ("rendezvous sent", r"rendezvous sent to : ", 0),
    ("connection prefix known", r"connection prefix : ", 0),
    ("request sent", r"send to ndn_socket len = ", 0),
    ("reply received", r"recv from ndn_socket datalen = ", 0),
    ("GET sent", r"send to ndn_socket len = ", 1),
    ("answer received", r"recv from ndn_socket datalen = ", 1),
]
SERVER_STEPS = [
    ("server: greeting read", r"version-nmethod: ", 0),
    ("server: request read", r"version-cmd-_-addressType: ", 0),
    ("server: target connected", r"connected ipv", 0),
    ("server: reply written", r"Data transmission is beginning\.", 0),
    ("server: GET read", r"\*+recv from ndn_socket datalen = ", 0),
    ("server: answer written", r"\*+send to ndn_socket len = ", 0),
]
ORDER = ["accepted", "rendezvous sent", "connection prefix known", "server: greeting read", "request sent",
         "server: request read", "server: target connected", "server: reply written", "reply received", "GET sent",
         "server: GET read", "server: answer written", "answer received"]


def serve_tiny(ls):
    """A target that answers every request with 100 bytes and closes."""
    while True:
        c, _ = ls.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        while b"\r\n\r\n" not in data:
            got = c.recv(4096)
            if not got:
                break
            data += got
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + b"x" * 100)
        c.close()


def seconds(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def step_times(log, steps):
    """{connection number: {step: time}} from one program's trace."""
    seen = {}
    out = {}
    for line in log.splitlines():
        m = re.match(STAMP + r"\[(\d+)\] (.*)$", line)
        if not m:
            continue
        when, n, rest = seconds(m.group(1)), int(m.group(2)), m.group(3)
        for pattern in {p for _, p, _ in steps}:
            if not re.match(pattern, rest):
                continue
            count = seen.get((n, pattern), 0)
            seen[(n, pattern)] = count + 1
            for name, p, nth in steps:
                if p == pattern and nth == count:
                    out.setdefault(n, {})[name] = when
    return out


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default="build/release", help="the tunnel's Release build folder")
    ap.add_argument("-n", type=int, default=100, help="requests")
    ap.add_argument("--server-arg", action="append", default=[], help="extra argument for server")
    ap.add_argument("--client-arg", action="append", default=[], help="extra argument for client")
    ap.add_argument("--forwarder-arg", action="append", default=[], help="extra argument for the forwarder")
    ap.add_argument("--slow", type=float, default=0,
                    help="also print the steps of each request slower than this many ms (curl's total)")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    bins = {"forwarder": os.path.join(bindir, "forwarder", "ndn-forwarder"),
            "server": os.path.join(bindir, "server", "server"),
            "client": os.path.join(bindir, "client", "client")}
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    threading.Thread(target=serve_tiny, args=(ls,), daemon=True).start()
    url = f"http://127.0.0.1:{ls.getsockname()[1]}/"
    # The programs' start-up lines carry the time first: the waits look past it.
    wait = tp.Proc.wait_for_log
    tp.Proc.wait_for_log = lambda self, pat, timeout=20: wait(self, pat.replace("^", r"^(?:\S+Z )?", 1),
                                                              timeout)
    tp.become_subreaper()
    work = tempfile.mkdtemp(prefix="ndnsocks-steps-")
    tunnel = tp.Tunnel(bins, work, client_args=("-t", *args.client_arg),
                       server_args=("--timestamps", "--connection-numbers", *args.server_arg),
                       forwarder_args=args.forwarder_arg)
    try:
        totals = []
        for _ in range(args.n):
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", "--proxy",
                                f"socks5://127.0.0.1:{tunnel.client.port}", url],
                               capture_output=True, env=tp.clean_env(), timeout=60)
            if r.returncode != 0:
                raise SystemExit(f"curl failed: {r.stderr.decode()}")
            totals.append(float(r.stdout) * 1000)
        time.sleep(1.0)   # the last lines of the traces
        client_log, server_log = tunnel.client.log(), tunnel.server.log()
    finally:
        tunnel.stop(linger=10)
        tp.reap_strays()
        shutil.rmtree(work, ignore_errors=True)

    client = step_times(client_log, CLIENT_STEPS)
    server = step_times(server_log, SERVER_STEPS)
    numbers = {}
    for line in client_log.splitlines():
        m = re.search(r"\[(\d+)\] connection prefix : \S*?(\d+)$", line)
        if m:
            numbers[int(m.group(1))] = int(m.group(2))
    rows = []
    for cid, steps in sorted(client.items()):
        merged = dict(steps)
        merged.update(server.get(numbers.get(cid, -1), {}))
        if all(s in merged for s in ORDER):
            rows.append({s: (merged[s] - merged["accepted"]) * 1000 for s in ORDER})
        # the client numbers its connections from 0 in the order curl made them
        if args.slow and cid < len(totals) and totals[cid] > args.slow:
            print(f"request {cid}: {totals[cid]:.2f} ms; " + ", ".join(
                f"{s} {(merged[s] - merged['accepted']) * 1000:.3f}" for s in ORDER if s in merged))
    if not rows:
        raise SystemExit("no connection had every step in the traces")
    print(f"{len(rows)} of {args.n} requests with every step; curl total p50 {percentile(totals, 0.5):.2f} ms, "
          f"p90 {percentile(totals, 0.9):.2f} ms; client args {' '.join(args.client_arg) or '(none)'}"
          + (f"; forwarder args {' '.join(args.forwarder_arg)}" if args.forwarder_arg else ""))
    print(f"{'step':<28}{'from accept p50':>16}{'p90':>8}{'step p50':>10}{'p90':>8}  (ms)")
    prev = None
    for s in ORDER:
        at = [r[s] for r in rows]
        gap = [r[s] - r[prev] for r in rows] if prev else [0.0]
        print(f"{s:<28}{percentile(at, 0.5):>16.3f}{percentile(at, 0.9):>8.3f}"
              f"{percentile(gap, 0.5):>10.3f}{percentile(gap, 0.9):>8.3f}")
        prev = s


if __name__ == "__main__":
    main()
