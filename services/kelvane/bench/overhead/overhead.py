#!/usr/bin/env python3
"""What supervising costs: the same small services run by kelvane, by supervisord and by PM2,
one supervisor after the other in one run, each measured the same way.

  overhead.py [BUILD_DIR]        (default build/release; run by bench/run-all)

Every service is the example's greeter (BUILD_DIR/services/kelvane/example/greeter) listening on
its own loopback port, picked free at run time (never 7333-7336). kelvane fetches it as the
example's greeter.tar.gz from the example's archive server, one archive for all of them with the
port passed in the arguments; supervisord and PM2 run the built binary itself with the same
arguments. Each supervisor captures the services' output into log files, as it does by default,
and restarts a service that dies. kelvane runs with its API on (a free port), as the desktop
application runs it; supervisord with its control socket; PM2 with its daemon.

Per supervisor:
  start all  from launching the supervisor (kelvane run --manifest; supervisord -n; pm2 start)
             until every service's port accepts a connection;
  threads    of the supervisor's main process (kelvane's, supervisord's, PM2's God daemon), at
             the end of the idle window;
  RSS        the supervisor's own processes, not the services', at the end of the idle window:
             kelvane's process plus its kelvane-logrelay helpers (one per binary service; both
             parts are printed), supervisord's daemon, PM2's God daemon. A sum of RSS counts the
             pages that the helpers share (one program, the same libraries) once per helper, so
             PSS (each shared page split among its sharers) is printed beside it;
  idle CPU   utime+stime of the same processes (/proc/PID/stat) over an idle window that starts
             a settling time after start all, scaled to CPU seconds per minute;
  restart    SIGKILL to one service's process (the one that listens on its port), until its port
             accepts a connection again from a new process; the median over a few services.
Then every process is stopped (kelvane by SIGTERM, `supervisorctl shutdown`, `pm2 kill`) and a
service found still listening is reported and killed. Everything lives in one temporary
directory (PM2_HOME and kelvane's data and cache too), removed at the end.

Targets, printed but not asserted: kelvane's RSS at most a third of supervisord's and a tenth of
PM2's, and its idle CPU no higher than supervisord's.

What each supervisor does while idle differs: kelvane reconciles every 5 s, and each cycle
reads every instance marker, checks each recorded process and port against the process and
socket tables, probes each service's /health (an adopted instance's check is due every cycle,
whatever interval its manifest declares) and saves the verdict in its marker; supervisord and PM2
wait for their children to exit and probe nothing.

Environment: KV_BENCH_SERVICES (default 50), KV_BENCH_IDLE_SECONDS (default 30: PM2's daemon
works every 30 s and kelvane every 5 s, so a window of 30 s holds a whole period of each),
KV_BENCH_SETTLE_SECONDS (default 5), KV_BENCH_KILLS (default 3), KV_BENCH_SUPERVISORS (default
"kelvane supervisord pm2": which to run, in that order).

A baseline that is not installed (supervisord: Debian's supervisor; PM2: the repository's
node_modules, from npm ci) is reported as not run and the others still run. Exit status 1 only
when kelvane's side cannot be run (a build output missing) or kelvane does not bring the
services up; 0 otherwise, whatever the figures.
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

NAME = "overhead"
RESERVED_PORTS = range(7333, 7337)
START_TIMEOUT = 120.0
RESTART_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


def env_int(name, default):
    text = os.environ.get(name, "")
    try:
        value = int(text) if text else default
    except ValueError:
        sys.exit(f"{NAME}: {name}={text!r} is not a whole number")
    if value < 1:
        sys.exit(f"{NAME}: {name} must be at least 1")
    return value


class NotRun(Exception):
    """A supervisor that could not be run here; the message says why."""


# ---- processes and ports, read from /proc ----------------------------------------------------


def cpu_ticks(pid):
    """utime + stime of one process, in clock ticks; None once it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)


def memory_kib(pid):
    """(RSS, PSS) of one process in KiB; (0, 0) once it is gone."""
    rss = pss = 0
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key == "Rss":
                rss = int(rest.split()[0])
            elif key == "Pss":
                pss = int(rest.split()[0])
    except OSError:
        pass
    return rss, pss


def thread_count(pid):
    """The number of threads of one process; 0 once it is gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def children_running(parent, exe):
    """The children of `parent` whose executable is `exe`."""
    exe = os.path.realpath(exe)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
            if ppid == parent and os.readlink(f"/proc/{entry}/exe") == exe:
                found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def listening_inodes(ports):
    """{port: socket inode} of the loopback TCP listeners on `ports`."""
    wanted = set(ports)
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            port = int(fields[1].rsplit(":", 1)[1], 16)
            if fields[3] == "0A" and port in wanted:  # 0A: LISTEN
                found[port] = fields[9]
    return found


def listener_pids(ports):
    """{port: pid} of the processes that hold the listening sockets of `ports`."""
    by_inode = {inode: port for port, inode in listening_inodes(ports).items()}
    found = {}
    if not by_inode:
        return found
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{entry}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in by_inode:
                found[by_inode[target[8:-1]]] = int(entry)
    return found


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def wait_all_open(ports, deadline, process=None):
    """Waits until every port accepts a connection; False at the deadline or when `process`
    (the supervisor) ends first."""
    pending = set(ports)
    while pending:
        pending = {p for p in pending if not answers(p)}
        if not pending:
            return True
        if time.monotonic() > deadline or (process is not None and process.poll() is not None):
            return False
        time.sleep(0.02)
    return True


def free_ports(count):
    """`count` distinct loopback ports that were free a moment ago, none of 7333-7336."""
    holders, ports = [], []
    try:
        while len(ports) < count:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if port in RESERVED_PORTS:
                s.close()
                continue
            holders.append(s)
            ports.append(port)
    finally:
        for s in holders:
            s.close()
    return ports


def wait_exit(process, timeout):
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        return False


# ---- one supervisor --------------------------------------------------------------------------


class Supervisor:
    """One supervisor under test: `launch` starts it with every service configured, `own_pids`
    names its own processes, `stop` stops it and its services."""

    name = ""

    def __init__(self, bench, work):
        self.bench = bench
        self.work = work
        self.process = None  # the launched program, when it is our child
        self.ports = []

    def launch(self, ports):
        raise NotImplementedError

    def own_pids(self):
        raise NotImplementedError

    def parts(self):
        """[(label, pids)] when the own processes are worth telling apart."""
        return []

    def stop(self):
        raise NotImplementedError

    def log_tail(self):
        return ""


class Kelvane(Supervisor):
    name = "kelvane"

    def launch(self, ports):
        b = self.bench
        manifest = ['version: "1"', "services:"]
        for i, port in enumerate(ports):
            manifest += [
                f"  svc{i + 1:02d}:",
                "    type: binary",
                f"    label: Greeter {i + 1}",
                f'    source: "{b.archive_url}/greeter.tar.gz"',
                "    binary: bin/greeter",
                f"    port: {port}",
                '    args: ["{{ServicePort}}"]',
                "    health_check:",
                "      method: http",
                "      endpoint: /health",
                "      interval: 10s",
                "    restart:",
                "      mode: always",
                "      delay: 1s",
            ]
        path = self.work / "manifest.yaml"
        path.write_text("\n".join(manifest) + "\n")
        env = dict(os.environ, XDG_DATA_HOME=str(self.work / "data"),
                   XDG_CACHE_HOME=str(self.work / "cache"))
        self.log = open(self.work / "kelvane.log", "wb")
        self.process = subprocess.Popen(
            [b.kelvane, "run", "--api-enabled", "--api-port", "0", "--manifest", str(path)],
            env=env, cwd=self.work, stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)

    def relays(self):
        return children_running(self.process.pid, self.bench.logrelay)

    def own_pids(self):
        return [self.process.pid] + self.relays()

    def parts(self):
        relays = self.relays()
        return [("kelvane process", [self.process.pid]),
                (f"{len(relays)} kelvane-logrelay helpers", relays)]

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            if not wait_exit(self.process, STOP_TIMEOUT):
                self.process.kill()
                self.process.wait()
                print(f"{NAME}: kelvane did not stop within {STOP_TIMEOUT:.0f} s of SIGTERM; killed")
        self.log.close()

    def log_tail(self):
        # Its own failure lines ("kelvane: ...") and warnings tell more than the shutdown after.
        lines = (self.work / "kelvane.log").read_text(errors="replace").splitlines()
        return "\n".join([l for l in lines if not l.startswith("INFO ")][-20:])


class Supervisord(Supervisor):
    name = "supervisord"

    def launch(self, ports):
        b = self.bench
        logs = self.work / "logs"
        logs.mkdir()
        self.conf = self.work / "supervisord.conf"
        lines = [
            "[unix_http_server]", f"file={self.work}/supervisor.sock", "chmod=0700", "",
            "[supervisord]", f"logfile={self.work}/supervisord.log",
            f"pidfile={self.work}/supervisord.pid", f"childlogdir={logs}", "user=root", "",
            "[rpcinterface:supervisor]",
            "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface",
            "", "[supervisorctl]", f"serverurl=unix://{self.work}/supervisor.sock", ""]
        for i, port in enumerate(ports):
            lines += [f"[program:svc{i + 1:02d}]", f"command={b.greeter} {port}",
                      "autostart=true", "autorestart=true", ""]
        self.conf.write_text("\n".join(lines))
        self.out = open(self.work / "supervisord.out", "wb")
        self.process = subprocess.Popen(
            [b.supervisord, "-n", "-c", str(self.conf)], cwd=self.work,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)

    def own_pids(self):
        return [self.process.pid]

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                r = subprocess.run([self.bench.supervisorctl, "-c", str(self.conf), "shutdown"],
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=STOP_TIMEOUT)
                if r.returncode != 0:
                    print(f"{NAME}: supervisorctl shutdown failed: "
                          f"{r.stdout.decode()}{r.stderr.decode()}")
            except subprocess.TimeoutExpired:
                print(f"{NAME}: supervisorctl shutdown did not finish within {STOP_TIMEOUT:.0f} s")
            if not wait_exit(self.process, STOP_TIMEOUT):
                print(f"{NAME}: supervisord still runs after its shutdown; sent SIGTERM")
                self.process.send_signal(signal.SIGTERM)
                if not wait_exit(self.process, STOP_TIMEOUT):
                    self.process.kill()
                    self.process.wait()
        self.out.close()

    def log_tail(self):
        return tail(self.work / "supervisord.log")


class Pm2(Supervisor):
    name = "pm2"

    def env(self):
        # The touch file and PM2_DISABLE_VERSION_CHECK keep PM2 from asking its makers' server
        # for news: this run talks to loopback only.
        return dict(os.environ, PM2_HOME=str(self.work / "pm2"), PM2_DISABLE_VERSION_CHECK="1")

    def pm2(self, *args, timeout=STOP_TIMEOUT):
        return subprocess.run([self.bench.pm2, *args], env=self.env(), cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def launch(self, ports):
        home = self.work / "pm2"
        (home / "logs").mkdir(parents=True)
        (home / "touch").write_text("0")
        apps = [{"name": f"svc{i + 1:02d}", "script": str(self.bench.greeter),
                 "args": [str(port)], "interpreter": "none", "exec_mode": "fork",
                 "autorestart": True, "out_file": str(home / "logs" / f"svc{i + 1:02d}.out"),
                 "error_file": str(home / "logs" / f"svc{i + 1:02d}.err")}
                for i, port in enumerate(ports)]
        config = self.work / "ecosystem.json"
        config.write_text(json.dumps({"apps": apps}, indent=2))
        self.started = self.pm2("start", str(config), timeout=START_TIMEOUT)
        if self.started.returncode != 0:
            raise NotRun("pm2 start failed: " + self.started.stderr.decode()[-2000:])

    def daemon_pid(self):
        try:
            return int((self.work / "pm2" / "pm2.pid").read_text().strip())
        except (OSError, ValueError):
            return None

    def own_pids(self):
        pid = self.daemon_pid()
        return [pid] if pid else []

    def stop(self):
        pid = self.daemon_pid()
        try:
            r = self.pm2("kill")
            if r.returncode != 0:
                print(f"{NAME}: pm2 kill failed: {r.stderr.decode()[-2000:]}")
        except subprocess.TimeoutExpired:
            print(f"{NAME}: pm2 kill did not finish within {STOP_TIMEOUT:.0f} s")
        if pid is None:
            return
        # pm2 kill may answer before its daemon has gone.
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            ours = "PM2" in Path(f"/proc/{pid}/cmdline").read_text(errors="replace")
        except OSError:
            ours = False
        if ours and alive(pid):
            os.kill(pid, signal.SIGKILL)
            print(f"{NAME}: the PM2 daemon outlived pm2 kill by 10 s; killed")

    def log_tail(self):
        return tail(self.work / "pm2" / "pm2.log")


def tail(path, lines=20):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return f"({path} was not written)"


# ---- the measurements ------------------------------------------------------------------------


def measure(sup, count, idle, settle, kills):
    """Runs one supervisor through the measurements; a dict of figures, or raises NotRun."""
    ports = sup.ports = free_ports(count)
    t0 = time.monotonic()
    sup.launch(ports)
    if not wait_all_open(ports, t0 + START_TIMEOUT, sup.process):
        up = sum(answers(p) for p in ports)
        raise NotRun(f"{up} of {count} ports open after {time.monotonic() - t0:.1f} s; "
                     f"its log ends:\n{sup.log_tail()}")
    start_all = time.monotonic() - t0

    time.sleep(settle)
    pids = sup.own_pids()
    if not pids:
        raise NotRun("its own process could not be found")
    before = {pid: cpu_ticks(pid) for pid in pids}
    time.sleep(idle)
    ticks = 0
    for pid, t in before.items():
        now = cpu_ticks(pid)
        if t is None or now is None:
            raise NotRun(f"its process {pid} ended during the idle window")
        ticks += now - t
    cpu_per_min = ticks / CLK_TCK * 60.0 / idle
    threads = thread_count(pids[0])
    rss = sum(memory_kib(pid)[0] for pid in pids)
    pss = sum(memory_kib(pid)[1] for pid in pids)
    parts = [(label, sum(memory_kib(p)[0] for p in ps), sum(memory_kib(p)[1] for p in ps))
             for label, ps in sup.parts()]

    restarts = []
    step = max(1, count // kills)
    for port in ports[::step][:kills]:
        restarts.append(restart_time(port))
    return {"rss_kib": rss, "pss_kib": pss, "cpu_per_min": cpu_per_min, "start_all": start_all,
            "restarts": restarts, "parts": parts, "threads": threads}


def restart_time(port):
    """Seconds from SIGKILL to the service on `port` until a new process listens there; None
    when it did not come back within RESTART_TIMEOUT."""
    old = listener_pids([port]).get(port)
    if old is None:
        raise NotRun(f"no process listens on port {port}")
    t0 = time.monotonic()
    os.kill(old, signal.SIGKILL)
    # The old socket closes when the process is gone; until then a connect still succeeds.
    while alive(old) and time.monotonic() - t0 < RESTART_TIMEOUT:
        time.sleep(0.001)
    while time.monotonic() - t0 < RESTART_TIMEOUT:
        if answers(port):
            return time.monotonic() - t0
        time.sleep(0.005)
    return None


class Bench:
    def __init__(self, build):
        root = Path(__file__).resolve().parents[4]
        bin_dir = build / "services" / "kelvane"
        self.kelvane = bin_dir / "kelvane"
        self.logrelay = bin_dir / "kelvane-logrelay"
        self.greeter = bin_dir / "example" / "greeter"
        self.archive_server = bin_dir / "example" / "archive-server"
        self.archive = bin_dir / "example" / "archives" / "greeter.tar.gz"
        for f in (self.kelvane, self.logrelay, self.greeter, self.archive_server, self.archive):
            if not f.exists():
                sys.exit(f"{NAME}: {f} missing (build the release preset)")
        self.supervisord = shutil.which("supervisord")
        self.supervisorctl = shutil.which("supervisorctl")
        pm2 = root / "node_modules" / ".bin" / "pm2"
        self.pm2 = pm2 if pm2.exists() else None
        self.archive_url = None

    def start_archive_server(self, work):
        served = work / "archives"
        served.mkdir()
        shutil.copy(self.archive, served / "greeter.tar.gz")
        port = free_ports(1)[0]
        self.archives = subprocess.Popen(
            [self.archive_server, served, str(port)], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=open(work / "archive-server.log", "wb"), text=True)
        self.archive_url = self.archives.stdout.readline().strip()
        if not self.archive_url.startswith("http://127.0.0.1:"):
            sys.exit(f"{NAME}: the archive server did not start:\n{tail(work / 'archive-server.log')}")

    def stop_archive_server(self):
        if self.archives.poll() is None:
            self.archives.terminate()
            if not wait_exit(self.archives, STOP_TIMEOUT):
                self.archives.kill()
                self.archives.wait()


def run_one(cls, bench, top, count, idle, settle, kills):
    """Measures one supervisor in a directory of its own; the figures, or the reason it did not
    run. Whatever happens, it is stopped and no service of it is left listening."""
    work = top / cls.name
    work.mkdir()
    sup = cls(bench, work)
    try:
        return measure(sup, count, idle, settle, kills)
    except (NotRun, subprocess.TimeoutExpired, OSError) as e:
        return str(e)
    finally:
        stop_and_sweep(sup)


def stop_and_sweep(sup):
    try:
        sup.stop()
    except Exception as e:  # noqa: BLE001 - a failed stop must not leave services behind
        print(f"{NAME}: stopping {sup.name} failed: {e}")
    left = listener_pids(sup.ports) if sup.ports else {}
    for port, pid in left.items():
        print(f"{NAME}: {sup.name} left pid {pid} listening on port {port}; killed")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    # A stop from outside (Ctrl+C, a killed make) still stops every supervisor and service.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
    count = env_int("KV_BENCH_SERVICES", 50)
    idle = env_int("KV_BENCH_IDLE_SECONDS", 30)
    settle = env_int("KV_BENCH_SETTLE_SECONDS", 5)
    kills = min(env_int("KV_BENCH_KILLS", 3), count)
    known = {cls.name: cls for cls in (Kelvane, Supervisord, Pm2)}
    names = os.environ.get("KV_BENCH_SUPERVISORS", "kelvane supervisord pm2").split()
    if not names or any(n not in known for n in names):
        sys.exit(f"{NAME}: KV_BENCH_SUPERVISORS names some of: {' '.join(known)}")
    chosen = [known[n] for n in dict.fromkeys(names)]
    bench = Bench(build)

    top = Path(tempfile.mkdtemp(prefix="kv-overhead-"))
    results = {}
    try:
        bench.start_archive_server(top)
        missing = {
            "supervisord": None if bench.supervisord else
            "supervisord is not installed (Debian package supervisor)",
            "pm2": None if bench.pm2 else
            "node_modules/.bin/pm2 is missing (npm ci at the repository root)"}
        for cls in chosen:
            results[cls.name] = missing.get(cls.name) or run_one(cls, bench, top, count, idle,
                                                                 settle, kills)
    finally:
        bench.stop_archive_server()
        shutil.rmtree(top, ignore_errors=True)

    report(results, count, idle, settle, kills)
    return 1 if isinstance(results.get("kelvane", {}), str) else 0


def report(results, count, idle, settle, kills):
    print(f"{count} greeter services on loopback (kelvane probes each once per 5 s cycle); "
          f"idle window {idle} s after {settle} s of settling, CPU scaled to one minute; "
          f"restart: median of {kills} SIGKILLed services")
    print(f"{'':12} {'RSS MiB':>9} {'(PSS MiB)':>10} {'CPU s/idle min':>15} {'start all s':>12} "
          f"{'restart s':>10} {'threads':>8}")
    for name, r in results.items():
        if not isinstance(r, dict):
            print(f"{name:12} not run: {r}")
            continue
        done = [t for t in r["restarts"] if t is not None]
        restart = (f"{statistics.median(done):.3f}" if len(done) == len(r["restarts"])
                   else f"{len(r['restarts']) - len(done)} lost")
        print(f"{name:12} {r['rss_kib'] / 1024:9.1f} {r['pss_kib'] / 1024:10.1f} "
              f"{r['cpu_per_min']:15.3f} "
              f"{r['start_all']:12.3f} {restart:>10} {r['threads']:8d}")
    for name, r in results.items():
        if isinstance(r, dict) and r["parts"]:
            print(f"{name} RSS: " + "; ".join(
                f"{label} {rss / 1024:.1f} MiB (PSS {pss / 1024:.1f})"
                for label, rss, pss in r["parts"]))
        if isinstance(r, dict):
            print(f"{name} restarts s: " + " ".join(
                "lost" if t is None else f"{t:.3f}" for t in r["restarts"]))

    k = results.get("kelvane")
    if not isinstance(k, dict):
        return
    for name, share in (("supervisord", 1 / 3), ("pm2", 1 / 10)):
        other = results.get(name)
        if not isinstance(other, dict):
            continue
        ratio = k["rss_kib"] / other["rss_kib"]
        alone = k["parts"][0][1] / other["rss_kib"]
        by_pss = k["pss_kib"] / other["pss_kib"]
        verdict = "ok" if ratio <= share else "MISSED"
        print(f"RSS kelvane / {name}: {ratio:.3f} with its helpers, {alone:.3f} its process "
              f"alone; by PSS {by_pss:.3f} with its helpers (target at most {share:.3f}) {verdict}")
    s = results.get("supervisord")
    if isinstance(s, dict):
        verdict = "ok" if k["cpu_per_min"] <= s["cpu_per_min"] else "MISSED"
        print(f"idle CPU kelvane {k['cpu_per_min']:.3f} s/min, supervisord "
              f"{s['cpu_per_min']:.3f} s/min (target no higher) {verdict}")


if __name__ == "__main__":
    sys.exit(main())
