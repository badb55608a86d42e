#!/usr/bin/env python3
"""The tunnel next to Dante, microsocks and a direct download, all measured in one run.

nginx serves files from tmpfs on loopback; curl fetches them through each proxy in turn (paired
runs: every round measures every proxy once). Printed per proxy, with the tunnel's ratio to Dante:
bulk download and upload, tiny-request total time p50/p99, 32 and 128 parallel downloads, CPU
seconds of the proxy's processes per GiB moved, and the memory (PSS) of one idle connection;
for the tunnel also each program's resident size before the load and once it settled after it.

Build the tunnel in Release first. Needs Debian's nginx-light, dante-server and microsocks.
Usage (from the checkout):
  bench/compare/bench_proxies.py --bin build/release [--size MiB] [--rounds N] [--quick]
Only loopback is used.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True   # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import tunnel_procs as tp  # noqa: E402

MiB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- process trees: CPU and memory of a proxy and everything it started ----

def descendants(root, kids=None):
    """root and every live process below it (kids: a parent_map() to reuse)."""
    kids = parent_map() if kids is None else kids
    tree, frontier = {root}, [root]
    while frontier:
        for kid in kids.get(frontier.pop(), ()):
            if kid not in tree:
                tree.add(kid)
                frontier.append(kid)
    return tree


def parent_map():
    """{pid: [its children]} of every live process."""
    kids = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = tp.proc_stat(int(name))
            if st:
                kids.setdefault(st[1], []).append(int(name))
    return kids


def cpu_seconds(pid):
    """User+system CPU of a process and of its reaped children."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # fields 14-17 of stat: utime stime cutime cstime (rest[0] is field 3)
    return sum(int(x) for x in rest[11:15]) / CLK_TCK


def tree_cpu(roots):
    return sum(cpu_seconds(p) for r in roots for p in descendants(r))


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(roots):
    return sum(pss_kib(p) for r in roots for p in descendants(r))


def thread_ticks(progs, group=True):
    """{(pid, tid): (program, thread name, CPU ticks)} of every thread in the programs' trees
    (group: digits in a name become N, so that a connection process's threads share one name)."""
    out, kids = {}, parent_map()
    for prog, root in progs:
        for pid in descendants(root, kids):
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        text = f.read()
                except OSError:
                    continue
                name = text[text.index("(") + 1:text.rindex(")")]
                if group:   # "server:17" and "server:18" are one group: connection processes
                    name = re.sub(r"\d+", "N", name)
                rest = text.rsplit(")", 1)[1].split()
                out[(pid, int(tid))] = (prog, name, int(rest[11]) + int(rest[12]))
    return out


class ThreadSampler:
    """Snapshots of every thread's CPU while a stage runs; profile() reads the middle of it."""

    def __init__(self, progs, every=0.5):
        self.progs, self.every, self.snaps = progs, every, []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.snaps.append((time.monotonic(), thread_ticks(self.progs)))
            self.done.wait(self.every)

    def profile(self):
        """Cores per (program, thread name) between 20% and 80% of the stage, busiest first."""
        self.done.set()
        self.thread.join()
        if len(self.snaps) < 3:
            return []
        t_first, t_last = self.snaps[0][0], self.snaps[-1][0]
        span = t_last - t_first
        mid = [s for s in self.snaps if t_first + 0.2 * span <= s[0] <= t_first + 0.8 * span]
        if len(mid) < 2:
            mid = [self.snaps[0], self.snaps[-1]]
        (ta, a), (tb, b) = mid[0], mid[-1]
        groups = {}
        for key, (prog, name, ticks) in b.items():
            used = (ticks - a[key][2] if key in a else ticks) / CLK_TCK / (tb - ta)
            g = groups.setdefault((prog, name), [0.0, 0, 0.0])
            g[0] += used
            g[1] += 1
            g[2] = max(g[2], used)
        return sorted(((k, v) for k, v in groups.items()), key=lambda kv: -kv[1][0])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- the web server and the upload sink ----

class Nginx:
    def __init__(self, work, files):
        self.port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 2;
error_log {work}/nginx-error.log;
pid {work}/nginx.pid;
user root;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {files};
  }}
}}
""")
        self.proc = tp.Proc("nginx", ["nginx", "-c", conf, "-p", work], tp.clean_env(), work)
        if not tp.wait_until(lambda: can_connect(self.port) or not self.proc.alive(), 10) \
                or not self.proc.alive():
            raise RuntimeError("nginx did not start:\n" + self.proc.log())

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.proc.stop(signal.SIGQUIT)


def can_connect(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def run_sink(port_file):
    """An HTTP sink: reads a request with Content-Length, drops the body, answers 200."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    def serve(c):
        buf = bytearray(MiB)
        view = memoryview(buf)
        head = b""
        while b"\r\n\r\n" not in head:
            n = c.recv_into(view)
            if n == 0:
                return c.close()
            head += bytes(view[:n])
        hdr, body = head.split(b"\r\n\r\n", 1)
        length = 0
        for line in hdr.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        left = length - len(body)
        # splice through a pipe into /dev/null: the sink must not be what limits an upload
        r, w = os.pipe()
        fcntl.fcntl(w, 1031, MiB)   # F_SETPIPE_SZ
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            while left > 0:
                n = os.splice(c.fileno(), w, min(left, MiB))
                if n == 0:
                    break
                left -= n
                while n > 0:
                    n -= os.splice(r, null, n)
        finally:
            for fd in (r, w, null):
                os.close(fd)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
        c.close()

    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


class Sink:
    def __init__(self, work):
        pf = os.path.join(work, "sink.port")
        self.proc = tp.Proc("sink", [sys.executable, os.path.abspath(__file__), "--sink", pf],
                            tp.clean_env(), work)
        if not tp.wait_until(lambda: os.path.exists(pf), 10):
            raise RuntimeError("sink did not start:\n" + self.proc.log())
        with open(pf) as f:
            self.port = int(f.read())

    def url(self):
        return f"http://127.0.0.1:{self.port}/upload"

    def stop(self):
        self.proc.stop()


# ---- the proxies ----

class Direct:
    name = "direct"
    port = None
    roots = ()

    def stop(self):
        pass


class Dante:
    name = "dante"

    def __init__(self, work):
        self.port = free_port()
        conf = os.path.join(work, "danted.conf")
        with open(conf, "w") as f:
            f.write(f"""logoutput: {work}/danted-events.log
internal: 127.0.0.1 port = {self.port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }}
""")
        self.proc = tp.Proc("danted", ["danted", "-f", conf, "-p", os.path.join(work, "danted.pid")],
                            tp.clean_env(), work)
        if not tp.wait_until(lambda: can_connect(self.port) or not self.proc.alive(), 10) \
                or not self.proc.alive():
            raise RuntimeError("danted did not start:\n" + self.proc.log())
        self.roots = (self.proc.pid,)

    def stop(self):
        self.proc.stop()


class Microsocks:
    name = "microsocks"

    def __init__(self, work):
        self.port = free_port()
        self.proc = tp.Proc("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)],
                            tp.clean_env(), work)
        if not tp.wait_until(lambda: can_connect(self.port) or not self.proc.alive(), 10) \
                or not self.proc.alive():
            raise RuntimeError("microsocks did not start:\n" + self.proc.log())
        self.roots = (self.proc.pid,)

    def stop(self):
        self.proc.stop()


class TunnelProxy:
    name = "tunnel"

    def __init__(self, work, bindir, server_args, client_args, forwarder_args=()):
        bins = {"forwarder": os.path.join(bindir, "forwarder", "ndn-forwarder"),
                "server": os.path.join(bindir, "server", "server"),
                "client": os.path.join(bindir, "client", "client")}
        for b in bins.values():
            if not os.access(b, os.X_OK):
                raise RuntimeError(f"no program {b}: build Release into {bindir} first")
        tdir = os.path.join(work, "tunnel")
        os.makedirs(tdir)
        self.t = tp.Tunnel(bins, tdir, client_args=("-q", *client_args), server_args=server_args,
                           forwarder_args=tuple(forwarder_args))
        self.port = self.t.client.port
        self.roots = tuple(p.pid for p in self.t.procs)

    def state(self):
        """Whether each program still runs, and the end of its log: what a failure left."""
        out = []
        for p in self.t.procs:
            out.append(f"\n--- {p.name}: {'running' if p.alive() else 'gone'}; its log ends:\n"
                       + "\n".join(p.log().splitlines()[-15:]))
        return "".join(out)

    def programs(self):
        return tuple((p.name, p.pid) for p in self.t.procs)

    def stop(self):
        self.t.stop(linger=10)


# ---- measurements ----

def curl(url, proxy, extra=(), timeout=900):
    cmd = ["curl", "-sS", "--max-time", str(timeout), "-o", "/dev/null",
           "-w", "%{time_total} %{size_download} %{size_upload} %{http_code}", *extra]
    if proxy.port is not None:
        cmd += ["--proxy", f"socks5://127.0.0.1:{proxy.port}"]
    r = subprocess.run(cmd + [url], capture_output=True, env=tp.clean_env(), timeout=timeout + 60)
    if r.returncode != 0:
        raise RuntimeError(f"{proxy.name}: curl failed ({r.returncode}): {r.stderr.decode()}")
    secs, down, up, code = r.stdout.decode().split()
    return float(secs), int(down), int(float(up)), code


def download(url, size, proxy):
    secs, down, _, _ = curl(url, proxy)
    if down != size:
        raise RuntimeError(f"{proxy.name}: short download, {down} of {size} bytes")
    return secs


def upload(path, size, sink, proxy):
    secs, _, up, code = curl(sink.url(), proxy, extra=("-T", path, "-H", "Expect:"))
    if up != size or code != "200":
        raise RuntimeError(f"{proxy.name}: upload sent {up} of {size} bytes, status {code}")
    return secs


def parallel(url, size, n, proxy, profile=False):
    cmd = ["curl", "-sS", "--max-time", "900", "-o", "/dev/null", "-w", "%{size_download}"]
    if proxy.port is not None:
        cmd += ["--proxy", f"socks5://127.0.0.1:{proxy.port}"]
    sampler = ThreadSampler(proxy.programs()) if profile else None
    t0 = time.monotonic()
    ps = [subprocess.Popen(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=tp.clean_env()) for _ in range(n)]
    outs = [p.communicate(timeout=960) for p in ps]
    wall = time.monotonic() - t0
    if sampler:
        print_profile(f"{n} parallel {proxy.name}", sampler.profile())
    bad = [(p.returncode, o[1].decode().strip()) for p, o in zip(ps, outs)
           if p.returncode != 0 or int(o[0] or 0) != size]
    if bad:
        raise RuntimeError(f"{proxy.name}: {len(bad)} of {n} parallel downloads failed: {bad[:3]}"
                           + getattr(proxy, "state", lambda: "")())
    return n * size / MiB / wall


def print_profile(stage, groups):
    total = sum(v[0] for _, v in groups)
    print(f"  profile of {stage} (middle 60%): {total:.2f} cores in all", flush=True)
    for (prog, name), (cores, count, busiest) in groups:
        if cores >= 0.02:
            print(f"    {prog:>9} {name:<16} {count:4d} threads {cores:6.2f} cores"
                  f" (busiest {busiest:.2f})", flush=True)


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def median(xs):
    return percentile(xs, 0.5)


def socks_connect(port, dst_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dst_port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise RuntimeError("proxy closed during CONNECT")
        reply += chunk
    if reply[1] != 0:
        raise RuntimeError(f"CONNECT refused with reply {reply[1]}")
    return s


def settle_tree(roots, limit=30.0):
    """Waits until the trees stop losing processes (the connections of the stage before end:
    a tunnel's stay a few seconds for their reader's retries), at most limit seconds."""
    kids = parent_map()
    count, steady, waited = sum(len(descendants(r, kids)) for r in roots), 0, 0.0
    while steady < 2 and waited < limit:
        time.sleep(1.0)
        waited += 1.0
        kids = parent_map()
        now = sum(len(descendants(r, kids)) for r in roots)
        steady = steady + 1 if now >= count else 0
        count = now


def idle_memory(proxy, n):
    """PSS added per idle connection: n CONNECTs to a listener that never speaks."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(n + 16)
    held = []
    accepted = []
    stop = threading.Event()

    def acceptor():
        ls.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(ls.accept()[0])
            except OSError:
                pass
    th = threading.Thread(target=acceptor, daemon=True)
    th.start()
    try:
        time.sleep(0.5)
        settle_tree(proxy.roots)
        before = tree_pss(proxy.roots)
        for _ in range(n):
            held.append(socks_connect(proxy.port, ls.getsockname()[1]))
        time.sleep(1.0)   # let the proxy's side settle (threads, buffers)
        after = tree_pss(proxy.roots)
        return (after - before) / n
    finally:
        for s in held:
            s.close()
        stop.set()
        th.join()
        for s in accepted:
            s.close()
        ls.close()
        time.sleep(1.0)


def process_rss(proxy):
    """Resident KiB of each of the tunnel's programs with what it started (a server's connections)."""
    return {proc.name: sum(tp.status_field(q, "VmRSS") for q in descendants(proc.pid))
            for proc in proxy.t.procs}


def settle_rss(proxy, idle, limit):
    """Waits up to limit seconds for every program to be back within 2x its idle size; returns
    the sizes then and the seconds waited."""
    t0 = time.monotonic()
    while True:
        now = process_rss(proxy)
        waited = time.monotonic() - t0
        if all(now[w] <= 2 * idle[w] for w in idle) or waited >= limit:
            return now, waited
        time.sleep(0.5)


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n


def make_work(prefix):
    """A work folder in memory (tmpfs where there is one) with its www folder for nginx; this
    process becomes the subreaper of whatever the bench starts."""
    tp.become_subreaper()
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix=prefix, dir=shm)
    os.chmod(work, 0o755)
    files = os.path.join(work, "www")
    os.makedirs(files)
    return work, files


def stop_all(started, work):
    """Stops what the bench started, last first, whatever fails on the way, then its strays and
    the work folder."""
    for p in reversed(started):
        try:
            p.stop()
        except Exception as e:  # keep stopping the rest
            print(f"stop: {e}", file=sys.stderr)
    tp.reap_strays()
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--sink", help=argparse.SUPPRESS)
    ap.add_argument("--bin", default="build/release", help="the tunnel's Release build folder")
    ap.add_argument("--size", type=int, default=1024, help="bulk download size, MiB")
    ap.add_argument("--upload", type=int, default=256, help="upload size, MiB")
    ap.add_argument("--par-size", type=int, default=64, help="size of each parallel download, MiB")
    ap.add_argument("--tiny", type=int, default=200, help="tiny requests per proxy")
    ap.add_argument("--idle", type=int, default=50, help="idle connections for the memory figure")
    ap.add_argument("--rounds", type=int, default=3, help="paired rounds of the bulk figures")
    ap.add_argument("--quick", action="store_true", help="small sizes, one round (a smoke run)")
    ap.add_argument("--server-arg", action="append", default=[], help="extra argument for server")
    ap.add_argument("--client-arg", action="append", default=[], help="extra argument for client")
    ap.add_argument("--forwarder-arg", action="append", default=[], help="extra argument for ndn-forwarder")
    ap.add_argument("--only", default="direct,dante,microsocks,tunnel",
                    help="proxies (direct, dante, microsocks, tunnel) and figures (bulk, tiny, "
                         "parallel, idle) to measure; no proxy named: all, no figure named: all")
    ap.add_argument("--profile", action="store_true",
                    help="print the CPU of each of the tunnel's threads in the parallel stages")
    ap.add_argument("--settle", type=float, default=20,
                    help="seconds to wait for the tunnel's programs to shrink back after the load")
    args = ap.parse_args()
    if args.sink:
        return run_sink(args.sink)
    if args.quick:
        args.size, args.upload, args.par_size, args.tiny, args.idle, args.rounds = 64, 32, 4, 30, 10, 1

    missing = [p for p in ("nginx", "danted", "microsocks", "curl") if not shutil.which(p)]
    if missing:
        raise SystemExit(f"missing {' '.join(missing)}: apt-get install nginx-light dante-server "
                         "microsocks curl")
    work, files = make_work("ndnsocks-cmp-")
    started = []
    try:
        all_proxies = ["direct", "dante", "microsocks", "tunnel"]
        all_figures = ["bulk", "tiny", "parallel", "idle"]
        wanted = [w for w in args.only.split(",") if w]
        for w in wanted:
            if w not in all_proxies and w not in all_figures:
                raise SystemExit(f"unknown proxy or figure {w}")
        figures = [w for w in wanted if w in all_figures] or all_figures
        up_path = os.path.join(work, "up")
        if "bulk" in figures:
            make_file(os.path.join(files, "big"), args.size * MiB)
            make_file(up_path, args.upload * MiB)
        if "parallel" in figures:
            make_file(os.path.join(files, "part"), args.par_size * MiB)
        make_file(os.path.join(files, "tiny"), 100)
        web = Nginx(work, files)
        started.append(web)
        sink = Sink(work)
        started.append(sink)
        proxies = []
        for name in [w for w in wanted if w in all_proxies] or all_proxies:
            if name == "direct":
                p = Direct()
            elif name == "dante":
                p = Dante(work)
            elif name == "microsocks":
                p = Microsocks(work)
            elif name == "tunnel":
                p = TunnelProxy(work, os.path.abspath(args.bin), args.server_arg, args.client_arg,
                                args.forwarder_arg)
            started.append(p)
            proxies.append(p)
        res = {p.name: {} for p in proxies}

        for p in proxies:   # idle means a tunnel that has served one request
            curl(web.url("tiny"), p)
        time.sleep(1.0)
        idle_rss = {p.name: process_rss(p) for p in proxies if isinstance(p, TunnelProxy)}
        if "bulk" in figures:
            print(f"bulk {args.size} MiB down, {args.upload} MiB up, {args.rounds} paired rounds; "
                  f"nginx on tmpfs; {os.cpu_count()} cores", flush=True)
            down = {p.name: [] for p in proxies}
            up = {p.name: [] for p in proxies}
            cpu = {p.name: [0.0, 0] for p in proxies}
            for r in range(args.rounds):
                for p in proxies:
                    c0 = tree_cpu(p.roots)
                    down[p.name].append(args.size / download(web.url("big"), args.size * MiB, p))
                    up[p.name].append(args.upload / upload(up_path, args.upload * MiB, sink, p))
                    cpu[p.name][0] += tree_cpu(p.roots) - c0
                    cpu[p.name][1] += (args.size + args.upload) * MiB
                    print(f"  round {r + 1} {p.name:>10}: down {down[p.name][-1]:7.1f} MiB/s, "
                          f"up {up[p.name][-1]:7.1f} MiB/s", flush=True)
            for p in proxies:
                res[p.name]["download MiB/s"] = median(down[p.name])
                res[p.name]["upload MiB/s"] = median(up[p.name])
                if p.roots:
                    res[p.name]["CPU s per GiB"] = cpu[p.name][0] / (cpu[p.name][1] / (1 << 30))

        if "tiny" in figures:
            for p in proxies:
                times = [curl(web.url("tiny"), p)[0] * 1000 for _ in range(args.tiny)]
                res[p.name]["tiny p50 ms"] = percentile(times, 0.5)
                res[p.name]["tiny p99 ms"] = percentile(times, 0.99)
                print(f"  tiny {p.name:>10}: p50 {res[p.name]['tiny p50 ms']:.2f} ms, "
                      f"p99 {res[p.name]['tiny p99 ms']:.2f} ms", flush=True)

        if "parallel" in figures:
            for n in (32, 128):
                for p in proxies:
                    key = f"{n} x {args.par_size} MiB MiB/s"
                    res[p.name][key] = parallel(web.url("part"), args.par_size * MiB, n, p,
                                                profile=args.profile and isinstance(p, TunnelProxy))
                    print(f"  {n} parallel {p.name:>10}: {res[p.name][key]:7.1f} MiB/s", flush=True)

        if "idle" in figures:
            for p in proxies:
                if p.roots:
                    res[p.name]["idle conn KiB"] = idle_memory(p, args.idle)
                    print(f"  idle {p.name:>10}: {res[p.name]['idle conn KiB']:.0f} KiB per connection",
                          flush=True)
                if isinstance(p, TunnelProxy):
                    res[p.name]["RSS after load MiB"] = \
                        sum(tp.status_field(q, "VmRSS") for r in p.roots for q in descendants(r)) / 1024
                    settled, waited = settle_rss(p, idle_rss[p.name], args.settle)
                    for who, kib in idle_rss[p.name].items():
                        res[p.name][f"{who} RSS idle MiB"] = kib / 1024
                        res[p.name][f"{who} RSS settled MiB"] = settled[who] / 1024
                    print(f"  memory {p.name:>10}: after {waited:.1f} s, " + ", ".join(
                        f"{w} {settled[w] / 1024:.1f} MiB ({settled[w] / max(idle_rss[p.name][w], 1):.2f}x idle)"
                        for w in settled), flush=True)
        report(res, [p.name for p in proxies])
    finally:
        stop_all(started, work)


def report(res, names):
    keys = []
    for n in names:
        for k in res[n]:
            if k not in keys:
                keys.append(k)
    print()
    head = f"{'':<24}" + "".join(f"{n:>12}" for n in names)
    ratio = "tunnel" in names and "dante" in names
    print(head + (f"{'tunnel/dante':>14}" if ratio else ""))
    for k in keys:
        row = f"{k:<24}"
        for n in names:
            v = res[n].get(k)
            row += f"{v:>12.2f}" if v is not None else f"{'':>12}"
        if ratio and res["tunnel"].get(k) is not None and res["dante"].get(k):
            row += f"{res['tunnel'][k] / res['dante'][k]:>13.2f}x"
        print(row)


if __name__ == "__main__":
    main()
