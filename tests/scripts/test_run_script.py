#!/usr/bin/env python3
"""Tests of scripts/run.sh with the programs of a build: it stops everything it started on
Ctrl-C and SIGTERM (connection processes included, with its own forwarder and with one already
running), a second start works at once, it finds the forwarder as the programs do, it says
"ready" only once the client listens and fails with the reason otherwise, and it trusts its
per-user runtime folder only when that folder is the user's own. Usage:
  test_run_script.py --run-script PATH --build DIR [unittest args]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tunnel_procs as tp  # noqa: E402

ARGS = None
NOBODY = 65534
START = 60          # seconds a start of run.sh may take (the sanitizer builds start slowly)
STOP = 15           # seconds a stop may take: each group gets 5 s for SIGTERM, then SIGKILL


def descendants(pid):
    """Every process below pid (children, grandchildren, ...)."""
    out, todo = [], [pid]
    while todo:
        kids = [k for k, _ in tp.children(todo.pop())]
        out += kids
        todo += kids
    return out


def running(pid):
    st = tp.proc_stat(pid)
    return st is not None and st[0] != "Z"


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RunScript:
    """One run.sh, in a session of its own as from a terminal; its output goes to a log file."""

    def __init__(self, workdir, env, name="run", preexec=None):
        self.log_path = os.path.join(workdir, name + ".log")
        self._log = open(self.log_path, "wb")
        self.popen = subprocess.Popen(["bash", ARGS.run_script], stdout=self._log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=env, cwd=workdir, start_new_session=True,
                                      preexec_fn=preexec)
        self.pid = self.popen.pid

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_ready(self):
        """The proxy's port once run.sh says "ready"."""
        rx = re.compile(r"^run: ready: SOCKS5 proxy on 127\.0\.0\.1:(\d+)", re.M)
        m = tp.wait_until(lambda: rx.search(self.log()) or self.popen.poll() is not None, START)
        m = rx.search(self.log())
        if not m:
            raise AssertionError("run.sh did not get ready:\n" + self.log()[-4000:])
        return int(m.group(1))

    def wait_exit(self, timeout=START):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("run.sh did not end:\n" + self.log()[-4000:])

    def ctrl_c(self):
        # A terminal sends SIGINT to its foreground process group: run.sh's own.
        os.killpg(self.pid, signal.SIGINT)

    def kill_all(self):
        for p in [self.pid] + descendants(self.pid):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.popen.wait()

    def close(self):
        self._log.close()


class RunScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tp.become_subreaper()
        cls.work = tempfile.mkdtemp(prefix="ndnsocks-runsh-", dir="/tmp")
        os.chmod(cls.work, 0o755)
        cls.targets = tp.Targets(cls.work)
        with open(os.path.join(cls.targets.files, "hello.txt"), "w") as f:
            f.write("hello through NDN\n")

    @classmethod
    def tearDownClass(cls):
        cls.targets.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)
        os.chmod(self.dir, 0o755)
        self.runs = []
        self.forwarders = []

    def tearDown(self):
        for r in self.runs:
            if r.popen.poll() is None:
                r.kill_all()
            r.close()
        for f in self.forwarders:
            f.stop()
        # Orphans of a failed case came to us; the targets stay for the next case.
        for pid, _ in tp.children(os.getpid()):
            if pid != self.targets.proc.pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass

    # --- helpers ---

    def env(self, **extra):
        base = dict(HOME=self.dir, PREFIX="/runsh/server", LISTEN="127.0.0.1:0",
                    FORWARDER_LOG=os.path.join(self.dir, "ndn-forwarder.log"),
                    NDNSOCKS_BUILD=ARGS.build, START_TIMEOUT="40", TMPDIR=self.dir)
        base.update(extra)
        env = tp.clean_env(**base)
        env.pop("XDG_RUNTIME_DIR", None)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, env, **kw):
        r = RunScript(self.dir, env, name=f"run{len(self.runs)}", **kw)
        self.runs.append(r)
        return r

    def start_forwarder(self, sock):
        f = tp.Proc("forwarder", [os.path.join(ARGS.build, "forwarder", "ndn-forwarder"),
                                  "--socket", sock], tp.clean_env(), self.dir)
        self.forwarders.append(f)
        self.assertTrue(tp.wait_until(lambda: tp.can_connect_unix(sock), 20), f.log())
        return f

    def fetch(self, port, path="/files/hello.txt", max_time=30):
        r = subprocess.run(["curl", "-sS", "--max-time", str(max_time), "--socks5",
                            f"127.0.0.1:{port}", self.targets.url(path)],
                           capture_output=True, env=tp.clean_env(), timeout=max_time + 10)
        logs = self.runs[-1].log()[-3000:] if self.runs else ""
        self.assertEqual(r.returncode, 0, r.stderr.decode() + "\nrun.sh:\n" + logs)
        self.assertEqual(r.stdout, b"hello through NDN\n")

    def open_connection(self, port):
        """A download that stays open: the server has a connection process for it."""
        stream = f"/slow/runsh{time.monotonic_ns()}"
        curl = subprocess.Popen(["curl", "-sS", "--max-time", "120", "--socks5", f"127.0.0.1:{port}",
                                 "-o", "/dev/null", self.targets.url(stream)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=tp.clean_env())
        return curl

    def server_pid(self, run):
        for p in descendants(run.pid):
            if re.search(r"/server/server -s ", cmdline(p)):
                return p
        self.fail("no server below run.sh:\n" + run.log())

    def stop_and_check(self, run, how, expected_rc):
        """Stops run.sh as `how` says; nothing that it started may be left running."""
        started = descendants(run.pid)
        self.assertTrue(started)
        how(run)
        rc = run.wait_exit(STOP)
        self.assertEqual(rc, expected_rc, run.log()[-3000:])
        # Orphans come to this (subreaper) process: give the kernel a moment, reap them.
        tp.wait_until(lambda: not any(running(p) for p in started), 2)
        left = [f"{p} {cmdline(p)}" for p in started if running(p)]
        self.assertEqual(left, [], "processes left after run.sh stopped")
        return started

    # --- stop and restart ---

    def check_stop_and_restart(self, external, how, rc):
        sock = os.path.join(self.dir, "nfd.sock")
        fwd = self.start_forwarder(sock) if external else None
        env = self.env(NDN_CLIENT_TRANSPORT="unix://" + sock)
        run = self.start(env)
        port = run.wait_ready()
        self.assertIn("using the forwarder" if external else "starting ndn-forwarder", run.log())
        self.fetch(port)
        curl = self.open_connection(port)
        server = self.server_pid(run)
        # The open download's connection process (the one of the first fetch may be ending).
        self.assertTrue(tp.wait_until(lambda: tp.children(server), 30), "no connection process")
        conns = [p for p, _ in tp.children(server)]
        self.stop_and_check(run, how, rc)
        self.assertEqual([cmdline(p) for p in conns if running(p)], [], "connection processes left")
        curl.wait(30)
        if external:
            self.assertTrue(fwd.alive(), "run.sh stopped a forwarder it did not start")
        else:
            self.assertFalse(os.path.exists(sock), "the forwarder's socket is left")
        # A second start on the same prefix works at once: its connection 0 clashes with nothing.
        again = self.start(env)
        port = again.wait_ready()
        self.fetch(port, max_time=15)
        self.stop_and_check(again, RunScript.ctrl_c, 130)

    def test_ctrl_c_own_forwarder(self):
        self.check_stop_and_restart(False, RunScript.ctrl_c, 130)

    def test_ctrl_c_running_forwarder(self):
        self.check_stop_and_restart(True, RunScript.ctrl_c, 130)

    def test_sigterm_running_forwarder(self):
        self.check_stop_and_restart(True, lambda r: os.kill(r.pid, signal.SIGTERM), 143)

    def test_programs_do_not_ignore_sigint(self):
        run = self.start(self.env(NDN_CLIENT_TRANSPORT="unix://" + os.path.join(self.dir, "nfd.sock")))
        run.wait_ready()
        # The three programs themselves (by their program file; the server's connection processes
        # are in the server's group, which run.sh ends as a whole).
        seen = set()
        for p in descendants(run.pid):
            m = re.search(r"/(ndn-forwarder|server|client)$", cmdline(p).split(" ")[0])
            if m:
                seen.add(m.group(1))
                with open(f"/proc/{p}/status") as f:
                    ign = int(re.search(r"^SigIgn:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
                self.assertFalse(ign & (1 << (signal.SIGINT - 1)), cmdline(p))
                self.assertEqual(os.getpgid(p), p, "not in a process group of its own: " + cmdline(p))
        self.assertEqual(seen, {"ndn-forwarder", "server", "client"})
        self.stop_and_check(run, RunScript.ctrl_c, 130)

    # --- finding the forwarder; failing with the reason ---

    def test_client_conf_names_the_forwarder(self):
        sock = os.path.join(self.dir, "conf.sock")
        os.makedirs(os.path.join(self.dir, ".ndn"))
        with open(os.path.join(self.dir, ".ndn", "client.conf"), "w") as f:
            f.write("; the forwarder of this test\ntransport = unix://" + sock + "\n")
        run = self.start(self.env())
        port = run.wait_ready()
        self.assertIn(f"starting ndn-forwarder on unix://{sock}", run.log())
        self.fetch(port)
        self.stop_and_check(run, RunScript.ctrl_c, 130)

    def test_tcp_transport(self):
        """A tcp:// transport with nothing there: run.sh starts a forwarder listening on it (and
        makes no folder named "tcp:"), and the programs reach it over TCP."""
        uri = f"tcp://127.0.0.1:{free_port()}"
        run = self.start(self.env(NDN_CLIENT_TRANSPORT=uri))
        port = run.wait_ready()
        self.assertIn(f"starting ndn-forwarder on {uri}", run.log())
        self.fetch(port)
        self.stop_and_check(run, RunScript.ctrl_c, 130)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "tcp:")))

    def test_port_taken(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        run = self.start(self.env(NDN_CLIENT_TRANSPORT="unix://" + os.path.join(self.dir, "nfd.sock"),
                                  LISTEN=addr))
        tp.wait_until(lambda: descendants(run.pid), 10)
        started = set()
        while run.popen.poll() is None:
            started |= set(descendants(run.pid))
            time.sleep(0.05)
        taken.close()
        self.assertEqual(run.popen.returncode, 1, run.log())
        self.assertIn("the client exited with status 1 before it was ready", run.log())
        self.assertIn("cannot listen on " + addr, run.log())
        self.assertNotIn("ready:", run.log())
        tp.wait_until(lambda: not any(running(p) for p in started), 2)
        self.assertEqual([cmdline(p) for p in started if running(p)], [])

    # --- the per-user runtime folder ---

    def as_nobody(self):
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    def test_runtime_folder(self):
        """As an ordinary user with nothing configured, run.sh puts the forwarder's socket in
        $TMPDIR/ndnsocks-UID, which it makes with mode 0700 and uses only when it is the user's."""
        os.chown(self.dir, NOBODY, NOBODY)   # the user's HOME
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        os.chmod(tmp, 0o1777)
        rundir = os.path.join(tmp, f"ndnsocks-{NOBODY}")
        other = os.path.join(tmp, "elsewhere")
        log = os.path.join(self.dir, "ndn-forwarder.log")

        def owned_by_root():
            os.mkdir(rundir, 0o755)

        def open_to_all():
            os.mkdir(rundir)
            os.chmod(rundir, 0o777)
            os.chown(rundir, NOBODY, NOBODY)

        def a_link():
            os.mkdir(other, 0o700)
            os.chown(other, NOBODY, NOBODY)
            os.symlink(other, rundir)

        refused = [("owned by root", owned_by_root, f"{rundir} belongs to uid 0, not to you"),
                   ("mode 777", open_to_all, f"{rundir} has mode 777"),
                   ("a link", a_link, f"{rundir} is not a folder")]
        for what, make, message in refused:
            with self.subTest(what):
                make()
                run = self.start(self.env(TMPDIR=tmp, FORWARDER_LOG=log), preexec=self.as_nobody)
                self.assertEqual(run.wait_exit(), 1, run.log())
                self.assertIn(message, run.log())
                self.assertNotIn("starting ndn-forwarder", run.log())
                for name in ("nfd.sock",):
                    self.assertFalse(os.path.exists(os.path.join(other, name)))
                    self.assertFalse(os.path.lexists(os.path.join(rundir, name)))
                if os.path.islink(rundir):
                    os.unlink(rundir)
                else:
                    os.rmdir(rundir)
        with self.subTest("absent: made, 0700, used"):
            run = self.start(self.env(TMPDIR=tmp, FORWARDER_LOG=log), preexec=self.as_nobody)
            port = run.wait_ready()
            st = os.lstat(rundir)
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (NOBODY, 0o700))
            self.assertIn(f"starting ndn-forwarder on unix://{rundir}/nfd.sock", run.log())
            self.fetch(port)
            self.stop_and_check(run, RunScript.ctrl_c, 130)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-script", required=True)
    ap.add_argument("--build", required=True)
    ARGS, rest = ap.parse_known_args()
    prog = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    stray = tp.reap_strays()
    if stray:
        print("processes left behind:", stray, file=sys.stderr)
        sys.exit(1)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
