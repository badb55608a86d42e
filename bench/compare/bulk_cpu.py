#!/usr/bin/env python3
"""CPU of each of the tunnel's programs for one bulk download and one upload, with Dante next to it.

Where bench_proxies.py gives the whole tunnel's CPU per GiB, this one splits it by program
(forwarder, server with its connection processes, client), so that a change at one end shows
there. Each round downloads through Dante and then through the tunnel, then uploads through each;
printed are the speeds, the tunnel's ratio to Dante and CPU seconds per GiB moved; with --threads
also each program's busiest threads (CPU seconds per GiB each: a saturated thread shows as about
the transfer's seconds per GiB, 1024 / its MiB/s). With --perf
DIR every tunnel program is recorded (perf record -g) during the tunnel's transfers, one file per
program and direction, for perf report -i.

Given --bin more than once, each round moves the same bytes through every build's tunnel in turn
(after Dante), and the medians of each build's figures close the run: two builds compared within
one run, on a machine whose load changes from minute to minute.

Usage (from the checkout, a Release build in build/release):
  bench/compare/bulk_cpu.py [--bin DIR]... [--size MiB] [--upload MiB] [--rounds N] [--secure off|auth|encrypt]
                            [--perf DIR [--call-graph dwarf,8192]] [--threads] [--no-dante]
Only loopback is used.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_proxies as bp  # noqa: E402

tp = bp.tp
MiB = bp.MiB


def program_cpu(tunnel):
    """CPU seconds so far of each program with what it started (the server's connections)."""
    return {p.name: sum(bp.cpu_seconds(q) for q in bp.descendants(p.pid)) for p in tunnel.t.procs}


def thread_cpu(tunnel):
    """{(program, pid, tid, thread name): CPU seconds so far} of every thread of every program."""
    ticks = bp.thread_ticks([(p.name, p.pid) for p in tunnel.t.procs], group=False)
    return {(prog, pid, tid, name): t / bp.CLK_TCK for (pid, tid), (prog, name, t) in ticks.items()}


class ThreadWatch:
    """thread_cpu sampled every quarter second while a transfer runs, so that the threads of a
    connection that ends with it are seen too (as of their last sample)."""

    def __init__(self, tunnel):
        import threading
        self.tunnel, self.first, self.last = tunnel, thread_cpu(tunnel), {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(0.25):
            self.last.update(thread_cpu(self.tunnel))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.last.update(thread_cpu(self.tunnel))
        return self.first, self.last


def busiest_threads(t0, t1, gib, secs, top=3):
    """Lines of each program's busiest threads over a transfer: CPU s/GiB and share of the wall time."""
    by_program = {}
    for k, v in t1.items():
        by_program.setdefault(k[0], []).append((v - t0.get(k, 0.0), k))
    lines = []
    for name, rows in by_program.items():
        rows.sort(reverse=True)
        parts = [f"{k[3]}[{k[2]}] {d / gib:.2f} ({100 * d / secs:.0f}%)" for d, k in rows[:top] if d > 0]
        lines.append(f"      {name:>9} threads: " + ", ".join(parts))
    return lines


def program_pids(tunnel):
    return {p.name: sorted(bp.descendants(p.pid)) for p in tunnel.t.procs}


class Recording:
    """perf record -g of every tunnel program while a transfer runs."""

    def __init__(self, tunnel, outdir, tag, call_graph="fp"):
        self.procs = []
        if not outdir:
            return
        os.makedirs(outdir, exist_ok=True)
        for name, pids in program_pids(tunnel).items():
            out = os.path.join(outdir, f"{tag}-{name}.data")
            self.procs.append(subprocess.Popen(
                ["perf", "record", "--call-graph", call_graph, "-F", "999", "-o", out,
                 "-p", ",".join(map(str, pids))],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)   # perf attaches

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGINT)
        for p in self.procs:
            p.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", action="append",
                    help="a build's folder (default build/release); again for another build to compare")
    ap.add_argument("--size", type=int, default=1024, help="download size, MiB")
    ap.add_argument("--upload", type=int, default=256, help="upload size, MiB")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--secure", default=None, help="--secure of both ends (default: theirs)")
    ap.add_argument("--perf", help="folder for perf record files of the tunnel's programs")
    ap.add_argument("--call-graph", default="fp",
                    help="perf's --call-graph (fp; dwarf,8192 unwinds a build without frame pointers)")
    ap.add_argument("--threads", action="store_true",
                    help="also each program's busiest threads (sampled every quarter second: a short\n"
                         "transfer's threads that end with it may not be seen)")
    ap.add_argument("--no-dante", action="store_true")
    args = ap.parse_args()
    bins = args.bin or ["build/release"]

    work, files = bp.make_work("ndnsocks-bulk-")
    started = []
    try:
        bp.make_file(os.path.join(files, "big"), args.size * MiB)
        bp.make_file(os.path.join(files, "tiny"), 100)
        up_path = os.path.join(work, "up")
        bp.make_file(up_path, args.upload * MiB)
        web = bp.Nginx(work, files)
        started.append(web)
        sink = bp.Sink(work)
        started.append(sink)
        dante = None
        if not args.no_dante:
            dante = bp.Dante(work)
            started.append(dante)
        extra = ["--secure", args.secure] if args.secure else []
        tunnels = []
        for i, b in enumerate(bins):
            tunnels.append(bp.TunnelProxy(os.path.join(work, f"build{i}") if len(bins) > 1 else work,
                                          os.path.abspath(b), extra, extra))
            started.append(tunnels[-1])
        figures = {b: {} for b in bins}   # build -> figure -> values of the rounds
        for p in [x for x in [dante] + tunnels if x]:
            bp.curl(web.url("tiny"), p)   # the tunnel has its spare connections now
        time.sleep(1.0)
        print(f"{args.size} MiB down, {args.upload} MiB up, {args.rounds} rounds, "
              f"secure {args.secure or 'default'}; {os.cpu_count()} cores", flush=True)
        for r in range(args.rounds):
            for what, size in (("down", args.size), ("up", args.upload)):
                def move(p):
                    if what == "down":
                        return bp.download(web.url("big"), size * MiB, p)
                    return bp.upload(up_path, size * MiB, sink, p)
                gib = size / 1024
                dsecs = None
                head = f"  round {r + 1} {what:>4}:"
                if dante:
                    c0 = bp.tree_cpu(dante.roots)
                    dsecs = move(dante)
                    dcpu = bp.tree_cpu(dante.roots) - c0
                    head += f" dante {size / dsecs:7.1f} MiB/s {dcpu / gib:5.2f} CPU s/GiB |"
                for b, tunnel in zip(bins, tunnels):
                    line = head if b == bins[0] else " " * len(head)
                    rec = Recording(tunnel, args.perf if r == 0 else None,
                                    what if len(bins) == 1 else f"{what}{bins.index(b)}", args.call_graph)
                    c0 = program_cpu(tunnel)
                    watch = ThreadWatch(tunnel) if args.threads else None
                    tsecs = move(tunnel)
                    c1 = program_cpu(tunnel)
                    rec.stop()
                    per = {n: (c1.get(n, 0) - c0.get(n, 0)) / gib for n in c1}
                    if len(bins) > 1:
                        line += f" [{b}]"
                    line += f" tunnel {size / tsecs:7.1f} MiB/s"
                    f = figures[b]
                    f.setdefault(f"{what} MiB/s", []).append(size / tsecs)
                    if dsecs:
                        line += f" ({dsecs / tsecs:.2f}x dante)"
                        f.setdefault(f"{what} x dante", []).append(dsecs / tsecs)
                    line += " CPU s/GiB " + " ".join(f"{n} {v:.2f}" for n, v in per.items())
                    line += f" total {sum(per.values()):.2f}"
                    for n, v in per.items():
                        f.setdefault(f"{what} {n} CPU s/GiB", []).append(v)
                    if dante:
                        line += f" ({sum(per.values()) / max(dcpu / gib, 1e-9):.1f}x dante)"
                    print(line, flush=True)
                    if watch:
                        print("\n".join(busiest_threads(*watch.stop(), gib, tsecs)), flush=True)
        if len(bins) > 1:
            print("medians of the rounds:", flush=True)
            names = list(figures[bins[0]])
            width = max(len(n) for n in names)
            print(" " * (width + 2) + "".join(f"{b[-24:]:>26}" for b in bins))
            for n in names:
                print(f"  {n:<{width}}" + "".join(f"{statistics.median(figures[b].get(n, [0])):26.2f}" for b in bins))
    finally:
        bp.stop_all(started, work)


if __name__ == "__main__":
    main()
