#!/usr/bin/env python3
"""One 100 MB download through the tunnel next to the same download straight from the target,
in the same run, with the CPU time that the tunnel's processes (forwarder, server with its
connection processes, client) spent on it. Build with Release first. Usage:
  bench_tunnel.py --forwarder PATH --server PATH --client PATH [--size MB] [--runs N]
                  [--cs-policy POLICY] [--modes off,auth,encrypt]
With --modes, each run downloads once per client --secure mode (one client each, one server),
and the table gets one row per mode and run, with the ratios to the first mode.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import tunnel_procs as tp  # noqa: E402


def download(url, proxy_port=None):
    cmd = ["curl", "-sS", "--max-time", "600", "-o", "/dev/null", "-w", "%{time_total} %{size_download}"]
    if proxy_port is not None:
        cmd += ["--proxy", f"socks5://127.0.0.1:{proxy_port}"]
    r = subprocess.run(cmd + [url], capture_output=True, env=tp.clean_env(), timeout=700)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed ({r.returncode}): {r.stderr.decode()}")
    secs, size = r.stdout.decode().split()
    return float(secs), int(size)


def cpu_seconds(pid):
    """User + system time of a process and of its children that it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def tunnel_cpu(tunnel, client=None):
    # the connection processes count once the server has reaped them
    tp.wait_until(lambda: not tunnel.server_children(), 30)
    return sum(cpu_seconds(p.pid) for p in (tunnel.forwarder, tunnel.server, client or tunnel.client))


def median(values):
    return sorted(values)[len(values) // 2]


def bench_modes(tunnel, url, args, size):
    """One download per mode and run, interleaved so that the machine's load is shared alike."""
    modes = args.modes.split(",")
    clients = {m: tunnel.start_client("client-" + m, ("-q", "--secure", m)) for m in modes}
    gib = size / (1 << 30)
    print(f"{args.size} MiB download per mode, {args.runs} runs, client --secure MODE, "
          f"forwarder --cs-policy {args.cs_policy}; CPU: forwarder + server + that client")
    print(f"{'run':>4} {'mode':>8} {'tunnel s':>9} {'MB/s':>8} {'CPU s':>7} {'CPU s/GiB':>10}")
    rows = {m: [] for m in modes}
    for i in range(args.runs):
        for m in modes:
            c = clients[m]
            cpu0 = tunnel_cpu(tunnel, c)
            t, n = download(url, c.port)
            cpu = tunnel_cpu(tunnel, c) - cpu0
            if n != size:
                raise RuntimeError(f"short download in mode {m}: {n} of {size} bytes")
            rows[m].append((t, cpu))
            print(f"{i + 1:>4} {m:>8} {t:>9.3f} {args.size / t:>8.1f} {cpu:>7.2f} {cpu / gib:>10.2f}", flush=True)
    base_t = median([r[0] for r in rows[modes[0]]])
    base_c = median([r[1] for r in rows[modes[0]]])
    for m in modes:
        t = median([r[0] for r in rows[m]])
        c = median([r[1] for r in rows[m]])
        print(f"median {m:>8}: {args.size / t:.1f} MB/s, {c / gib:.2f} CPU s/GiB; "
              f"vs {modes[0]}: time x{t / base_t:.3f}, CPU x{c / base_c:.3f}")


def main():
    ap = argparse.ArgumentParser()
    for name in ("forwarder", "server", "client"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--size", type=int, default=100, help="MiB")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cs-policy", default="admit-local", help="the forwarder's --cs-policy")
    ap.add_argument("--modes", help="client --secure modes to compare, e.g. off,auth,encrypt")
    args = ap.parse_args()
    bins = {"forwarder": args.forwarder, "server": args.server, "client": args.client}
    size = args.size << 20

    tp.become_subreaper()
    work = tempfile.mkdtemp(prefix="ndnsocks-bench-", dir="/tmp")
    targets = tunnel = None
    try:
        targets = tp.Targets(work)
        with open(os.path.join(targets.files, "big"), "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(1 << 20))
        tunnel = tp.Tunnel(bins, work, client_args=("-q",), forwarder_args=("--cs-policy", args.cs_policy))
        url = targets.url("/files/big")
        if args.modes:
            bench_modes(tunnel, url, args, size)
            return
        print(f"{args.size} MiB download, {args.runs} runs each, curl -o /dev/null (MB/s here: MiB/s), "
              f"forwarder --cs-policy {args.cs_policy}")
        print(f"{'run':>4} {'direct s':>9} {'direct MB/s':>12} {'tunnel s':>9} {'tunnel MB/s':>12} {'tunnel CPU s':>13}")
        rows = []
        for i in range(args.runs):
            d, dn = download(url)
            cpu0 = tunnel_cpu(tunnel)
            t, tn = download(url, tunnel.client.port)
            cpu = tunnel_cpu(tunnel) - cpu0
            if dn != size or tn != size:
                raise RuntimeError(f"short download: direct {dn}, tunnel {tn} of {size} bytes")
            rows.append((d, t, cpu))
            print(f"{i + 1:>4} {d:>9.3f} {args.size / d:>12.1f} {t:>9.3f} {args.size / t:>12.1f} {cpu:>13.2f}",
                  flush=True)
        d = sorted(r[0] for r in rows)[len(rows) // 2]
        t = sorted(r[1] for r in rows)[len(rows) // 2]
        c = sorted(r[2] for r in rows)[len(rows) // 2]
        print(f"median: direct {d:.3f} s ({args.size / d:.1f} MB/s), "
              f"tunnel {t:.3f} s ({args.size / t:.1f} MB/s, {c:.2f} CPU s), tunnel/direct time x{t / d:.1f}")
    finally:
        if tunnel:
            tunnel.stop()
        if targets:
            targets.stop()
        tp.reap_strays()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
