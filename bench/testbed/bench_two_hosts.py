#!/usr/bin/env python3
"""Throughput of one download through the tunnel across two hosts (the test bed of
tests/testbed), over TCP faces and over UDP faces (1452-byte datagrams), at several round-trip
times and loss rates, next to a direct download of the same file over the same link measured in
the same run. For each point it prints the CPU share of the busiest program of the tunnel, which
names the limit: near 100% it is CPU, otherwise the window or the retransmissions. Needs root.
Usage:
  bench_two_hosts.py --bin BUILD_DIR [--size-mb 256] [--rtt 0,10,50] [--loss 0,0.1,1] [--faces tcp4,udp4]
                     [--runs N] [--quick]
With --runs N each point is measured N times (one download after another on the same tunnel) and
the table shows the median of those that passed and how many failed.
Not part of the tests.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "testbed"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import testbed  # noqa: E402
import test_two_hosts as th  # noqa: E402
import tunnel_procs as tp  # noqa: E402

MB = 1 << 20
CURL_MAX = 90
HTTP_PORT = 8080


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def tunnel_pids(t):
    pids = {"fwd-a": t.fwd_a.pid, "fwd-b": t.fwd_b.pid, "client": t.client.pid}
    for pid, _ in tp.children(t.server.pid):
        pids["server"] = pid   # the connection process does the work
    return pids


def timed_curl(argv):
    t0 = time.monotonic()
    r = subprocess.run(argv, capture_output=True, env=tp.clean_env(), timeout=CURL_MAX + 30)
    return r, time.monotonic() - t0


def measure(bed, t, size, out):
    """(direct Mbit/s or None, tunnel Mbit/s or None, busiest 'name NN%')"""
    url_direct = f"http://{testbed.ADDR_A}:{HTTP_PORT}/big"
    direct = bed.exec_prefix("b") + ["curl", "-sS", "--max-time", str(CURL_MAX), "-o", out, url_direct]
    r, secs = timed_curl(direct)
    d = size * 8 / secs / 1e6 if r.returncode == 0 and os.path.getsize(out) == size else None
    tunnel = bed.exec_prefix("b") + ["curl", "-sS", "--max-time", str(CURL_MAX), "--proxy",
                                     f"socks5://127.0.0.1:{t.socks_port}", "-o", out,
                                     f"http://127.0.0.1:{HTTP_PORT}/big"]
    before = {}
    proc = subprocess.Popen(tunnel, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=tp.clean_env())
    t0 = time.monotonic()
    time.sleep(0.3)
    pids = tunnel_pids(t)
    before = {n: cpu_seconds(p) for n, p in pids.items()}
    proc.wait(CURL_MAX + 30)
    secs = time.monotonic() - t0
    used = {n: cpu_seconds(p) - before[n] for n, p in pids.items()}
    busiest = max(used, key=used.get)
    ok = proc.returncode == 0 and os.path.exists(out) and os.path.getsize(out) == size
    tun = size * 8 / secs / 1e6 if ok else None
    if not ok:
        # why: the lines of the client and the server that are not per-message traces
        for p in (t.client, t.server):
            lines = [l for l in p.log().splitlines() if not re.search(r"(recv from|send to) |^Time out ", l)]
            print(f"  {p.name} (curl {proc.returncode}: {proc.stderr.read().decode(errors='replace').strip()}):\n    " +
                  "\n    ".join(lines[-12:]), flush=True)
    return d, tun, f"{busiest} {100 * used[busiest] / max(secs - 0.3, 0.01):.0f}%", proc.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="a Release build directory")
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--rtt", default="0,10,50")
    ap.add_argument("--loss", default="0,0.1,1")
    ap.add_argument("--faces", default="tcp4,udp4", help="the face kinds to measure")
    ap.add_argument("--runs", type=int, default=1, help="downloads per point")
    ap.add_argument("--quick", action="store_true", help="32 MB, RTT 10 ms, no loss")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("bench_two_hosts: needs root")
        return 1
    if args.quick:
        args.size_mb, args.rtt, args.loss = 32, "10", "0"
    b = os.path.abspath(args.bin)
    th.BINS.update(forwarder=f"{b}/forwarder/ndn-forwarder", server=f"{b}/server/server",
                   client=f"{b}/client/client", ndnctl=f"{b}/ndn/tools/ndnctl")
    tp.become_subreaper()
    work = tempfile.mkdtemp(prefix="nfbench-")
    files = os.path.join(work, "files")
    os.makedirs(files)
    size = args.size_mb * MB
    th.write_random(os.path.join(files, "big"), size)
    out = os.path.join(work, "out")
    bed = testbed.TestBed(delay_ms=0)
    web = subprocess.Popen(bed.exec_prefix("a") + [sys.executable, "-m", "http.server", "--bind", "0.0.0.0",
                                                   str(HTTP_PORT), "--directory", files],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = []
    try:
        time.sleep(0.5)
        for rtt in [float(x) for x in args.rtt.split(",")]:
            bed.set_delay(int(rtt / 2))
            for scheme in args.faces.split(","):
                extra = ["--udp-mtu", "1452"] if scheme == "udp4" else []
                bed.set_loss(0)
                t = th.Tunnel(bed, work, scheme, extra)
                try:
                    for loss in [float(x) for x in args.loss.split(",")]:
                        bed.set_loss(loss)
                        runs = [measure(bed, t, size, out) for _ in range(args.runs)]
                        passed = sorted((r for r in runs if r[1]), key=lambda r: r[1])
                        fails = len(runs) - len(passed)
                        med = passed[len(passed) // 2] if passed else runs[-1]
                        d, tun, busiest, rc = med
                        directs = sorted(r[0] for r in runs if r[0])
                        d = directs[len(directs) // 2] if directs else None
                        rows.append((rtt, loss, scheme, d, tun, busiest, rc, fails, len(runs)))
                        if args.runs > 1:
                            print(f"rtt {rtt:g} ms loss {loss:g}% {scheme} faces: runs " +
                                  ", ".join(f"{r[1]:.0f}" if r[1] else f"failed (curl {r[3]})" for r in runs),
                                  flush=True)
                        dtxt = f"{d:.0f}" if d else "failed"
                        ttxt = f"{tun:.0f}" if tun else f"failed (curl {rc})"
                        ratio = f"{tun / d:.2f}" if d and tun else "-"
                        print(f"rtt {rtt:g} ms loss {loss:g}% {scheme} faces: direct {dtxt} Mbit/s, tunnel {ttxt} "
                              f"Mbit/s, ratio {ratio}, busiest {busiest}", flush=True)
                finally:
                    bed.set_loss(0)
                    t.stop()
    finally:
        web.terminate()
        web.wait()
        bed.close()
        tp.reap_strays()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\n{args.size_mb} MB download, Mbit/s (tunnel / direct TCP over the same link)")
    print("| RTT ms | loss % | direct TCP | tunnel, TCP faces | tunnel, UDP faces | busiest (TCP / UDP) |")
    print("|---|---|---|---|---|---|")
    keyed = {(r[0], r[1], r[2]): r for r in rows}
    for rtt in sorted({r[0] for r in rows}):
        for loss in sorted({r[1] for r in rows}):
            tcp, udp = keyed.get((rtt, loss, "tcp4")), keyed.get((rtt, loss, "udp4"))
            def cell(r):
                if not r or not r[4]:
                    return "failed" if r else "-"
                txt = f"{r[4]:.0f} ({r[4] / r[3]:.2f})" if r[3] else f"{r[4]:.0f}"
                return txt + (f", {r[7]} of {r[8]} failed" if r[7] else "")
            direct = tcp[3] if tcp and tcp[3] else (udp[3] if udp else None)
            print(f"| {rtt:g} | {loss:g} | {direct:.0f} | {cell(tcp)} | {cell(udp)} | "
                  f"{tcp[5] if tcp else '-'} / {udp[5] if udp else '-'} |" if direct else
                  f"| {rtt:g} | {loss:g} | failed | {cell(tcp)} | {cell(udp)} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
