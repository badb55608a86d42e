"""Starts and stops the real processes of the tunnel (forwarder, server, client) and the
targets, each by pid, and reads what the tests need from /proc."""
import argparse
import ctypes
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def become_subreaper():
    """Orphans of our processes (e.g. a connection process whose server died) become our
    children, so that the suite can see and reap every process it caused."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_strays(rounds=20):
    """Kills and reaps every child of this (subreaper) process, also those that become ours
    while their parents die. Returns what was found."""
    found = []
    for _ in range(rounds):
        kids = children(os.getpid())
        if not kids:
            break
        found += kids
        for pid, _ in kids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        time.sleep(0.1)
    return found


def proc_stat(pid):
    """(state, ppid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text.rsplit(")", 1)[1].split()
    return rest[0], int(rest[1])


def children(pid):
    """Pids whose parent is pid, with their states."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = proc_stat(int(name))
        if st and st[1] == pid:
            out.append((int(name), st[0]))
    return out


def cmdline(pid):
    """The command line bytes of a process (b"" once it is gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def settled_cmdline(pid, timeout=2.0):
    """The command line of a live process, read again while it is empty: in the middle of an
    exec (the new image mapped, its arguments not yet) it reads empty for a moment. None once
    the process is gone; b"" for a process that ended (a zombie) or kept none."""
    deadline = time.monotonic() + timeout
    while True:
        line = cmdline(pid)
        st = proc_stat(pid)
        if st is None:
            return None
        if line or st[0] == "Z" or time.monotonic() > deadline:
            return line
        time.sleep(0.005)


def comm(pid):
    """The kernel's name of a process (its zombie too), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.find("(") + 1:text.rfind(")")]


def reap_server_orphans(timeout=10):
    """The processes of servers that ended (a spare, one paired ahead, one the server was just
    starting) become ours (subreaper) and end by themselves, as the server is gone: each is
    reaped. Returns those that had not ended within timeout, killed (each one a leak)."""
    def orphans():
        return [(pid, st) for pid, st in children(os.getpid())
                if pid not in Proc.started and (comm(pid) or "").startswith("server")]
    wait_until(lambda: all(st == "Z" for _, st in orphans()), timeout)
    leaked = []
    for pid, st in orphans():
        if st != "Z":
            leaked.append((pid, st))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    return leaked


def end_spares(proc):
    """Ends the spare connection processes of a running server (they wait for clients that will
    not come) while it can still reap them, so that none outlives it."""
    if not proc.alive():
        return
    spares = [pid for pid, _ in children(proc.pid) if (settled_cmdline(pid) or b"").startswith(b"server: spare connection ")]
    for pid in spares:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not [c for c, _ in children(proc.pid) if c in spares], 10)


def status_field(pid, field):
    """An integer field of /proc/PID/status (Threads, VmRSS in kB, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


def clean_env(**extra):
    """Environment without proxy variables (curl would honour no_proxy for 127.0.0.1)."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


MB = 1 << 20


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MB), b""):
            h.update(chunk)
    return h.hexdigest()


def write_random(path, size):
    """Fills path with size random bytes; returns their sha256 hex digest."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MB))
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"connection ended after {len(buf)} of {n} bytes: {buf!r}")
        buf += chunk
    return buf


def recv_all(s):
    """Everything until the peer's end of stream."""
    parts = []
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            return b"".join(parts)
        parts.append(chunk)


class Proc:
    """One started program; stdout and stderr go to a log file."""

    started = set()   # the pids of every Proc: programs of ours, never a server's orphan

    def __init__(self, name, argv, env, logdir):
        self.name = name
        self.argv = list(argv)
        self.log_path = os.path.join(logdir, name + ".log")
        self._log = open(self.log_path, "wb")
        self.popen = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=env)
        self.pid = self.popen.pid
        Proc.started.add(self.pid)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_log(self, pattern, timeout=20):
        rx = re.compile(pattern, re.M)
        def found():
            if self.popen.poll() is not None:
                return rx.search(self.log()) or "exited"
            return rx.search(self.log())
        m = wait_until(found, timeout)
        if not m or m == "exited":
            raise RuntimeError(f"{self.name}: no /{pattern}/ in its output "
                               f"({'exited ' + str(self.popen.returncode) if m else 'timeout'}):\n"
                               + self.log()[-3000:])
        return m

    def alive(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM, grace=5):
        if self.popen.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
        self._log.close()
        return self.popen.returncode


class Targets:
    """The HTTP and digest servers of targets.py, serving files from a directory."""

    def __init__(self, workdir, wrap=(), ipv6=False):
        """wrap: words put before the program (e.g. ip netns exec NAME)."""
        self.files = os.path.join(workdir, "files")
        os.makedirs(self.files, exist_ok=True)
        self.proc = Proc("targets", [*wrap, sys.executable, os.path.join(HERE, "targets.py"),
                                     "--dir", self.files, *(["--ipv6"] if ipv6 else [])],
                         clean_env(), workdir)
        self.http_port = int(self.proc.wait_for_log(r"^http (\d+)$").group(1))
        self.digest_port = int(self.proc.wait_for_log(r"^digest (\d+)$").group(1))
        if ipv6:
            self.http6_port = int(self.proc.wait_for_log(r"^http6 (\d+)$").group(1))

    def url(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"

    def stop(self):
        self.proc.stop()


def can_connect_unix(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Tunnel:
    """Forwarder on a private socket, server and client, all on loopback in one temp dir."""

    def __init__(self, bins, workdir, prefix="/e2e/server", client_args=(), server_args=(),
                 server_wrap=(), forwarder_args=()):
        """server_wrap: words put before the server (e.g. ip netns exec NAME)."""
        self.bins = bins
        self.dir = workdir
        self.prefix = prefix
        self.sock_path = os.path.join(workdir, "nfd.sock")
        # HOME: the key chain looks for the user's key there; a fresh one signs with digests.
        self.env = clean_env(NDN_CLIENT_TRANSPORT="unix://" + self.sock_path, HOME=workdir)
        self.procs = []
        try:
            self.forwarder = self._start("forwarder", [bins["forwarder"], "--socket", self.sock_path,
                                                        *forwarder_args])
            if not wait_until(lambda: can_connect_unix(self.sock_path) or not self.forwarder.alive(), 20) \
                    or not self.forwarder.alive():
                raise RuntimeError("forwarder did not start:\n" + self.forwarder.log())
            self.server = self._start("server", [*server_wrap, bins["server"], "-s", prefix, *server_args])
            self.server.wait_for_log(r"^Waitting connection")
            self.client = self.start_client("client", client_args)
        except Exception:
            for p in reversed(self.procs):
                p.stop()
            raise

    def _start(self, name, argv):
        p = Proc(name, argv, self.env, self.dir)
        self.procs.append(p)
        return p

    def start_client(self, name, extra=()):
        c = self._start(name, [self.bins["client"], "-s", self.prefix, "-l", "127.0.0.1:0", *extra])
        c.port = int(c.wait_for_log(r"^listen on : 127\.0\.0\.1:(\d+)$").group(1))
        return c

    # Sanitizer findings in any program's output. A connection process ends by exiting while its
    # socket's face thread still runs, which TSan calls a thread leak; that one is by design.
    SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                                  r"WARNING: ThreadSanitizer: (?!thread leak)")

    def sanitizer_reports(self):
        out = []
        for p in self.procs:
            for line in p.log().splitlines():
                if self.SANITIZER_REPORT.search(line):
                    out.append(f"{p.name}: {line}")
        return out

    def server_children(self):
        """The server's connection processes, zombies included: not a spare that still waits for
        its client (command line "server: spare connection N"), nor a child not yet in its own
        image (it still has the server's command line)."""
        own = cmdline(self.server.pid)
        out = []
        for pid, state in children(self.server.pid):
            line = settled_cmdline(pid) if state != "Z" else b""
            if state == "Z" or (line is not None and not (line.startswith(b"server: spare connection ") or line == own)):
                out.append((pid, state))
        return out

    def stop(self, linger=60):
        """Stops everything by pid, after giving the connection processes `linger` seconds to
        end. Returns those that were still there."""
        if self.server.alive():
            wait_until(lambda: not self.server_children(), linger)
        left = self.server_children() if self.server.alive() else []
        for pid, _ in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # The clients first: one that pairs its next connections ahead could otherwise have the
        # server start a process after the spares were ended, which would outlive the server.
        clients = [p for p in self.procs if self.bins["client"] in p.argv]
        for p in reversed(clients):
            p.stop()
        for p in self.procs:
            end_spares(p)
        for p in reversed(self.procs):
            if p not in clients:
                p.stop()
        for pid, _ in left:
            try:
                os.waitpid(pid, 0)   # reparented to us (subreaper) once the server is gone
            except ChildProcessError:
                pass
        return left + reap_server_orphans()


def parse_bins(bins, names):
    """Fills bins from the suite's --NAME options (program paths); returns the other arguments."""
    ap = argparse.ArgumentParser()
    for name in names:
        ap.add_argument("--" + name, required=True)
    args, rest = ap.parse_known_args()
    bins.update({name: getattr(args, name) for name in names})
    return rest


def run_suite(rest):
    """Runs the tests of the calling script; the suite fails when anything the tunnel started is
    left after it, not even a zombie."""
    become_subreaper()
    prog = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    time.sleep(0.5)
    stray = reap_strays()
    if stray:
        print(f"stray processes after the suite: {stray}", file=sys.stderr)
    sys.exit(0 if prog.result.wasSuccessful() and not stray else 1)
