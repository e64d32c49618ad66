#!/usr/bin/env python3
"""How soon a posted manifest runs: the real `kelvane run --api-enabled`, a manifest posted to
POST /api/manifest, and the time from its answer until the manifest's service accepts
connections on its port, with its archive already in Kelvane's cache.

  manifest_start.py [BUILD_DIR]        (default build/release)

One round posts a manifest without the greeter (only a service that never starts: its archive
does not exist), waits until the greeter's port is closed and its stop has ended, then posts the
manifest with the greeter again and times it. The first round downloads and unpacks the archive and is not
counted. The time includes the greeter's own start-up (a few milliseconds) and the first connect
that finds it listening; it is an upper bound of the time to the process's start.

Environment: KV_BENCH_ROUNDS (default 10). Target, printed but not asserted: a median of at most
200 ms.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import overhead  # noqa: E402  the archive server, ports and waits are the overhead bench's

NAME = "manifest_start"
TARGET = 0.200
TIMEOUT = 60.0


def post(api, manifest):
    request = urllib.request.Request(
        f"{api}/api/manifest", data=json.dumps(manifest).encode(), method="POST",
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        if answer.status not in (200, 201):
            sys.exit(f"{NAME}: POST /api/manifest answered {answer.status}")


def wait_for(check, what):
    t0 = time.monotonic()
    while time.monotonic() - t0 < TIMEOUT:
        if check():
            return time.monotonic()
        time.sleep(0.001)
    sys.exit(f"{NAME}: {what} within {TIMEOUT:.0f} s")


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
    rounds = overhead.env_int("KV_BENCH_ROUNDS", 10)
    bench = overhead.Bench(build)
    top = Path(tempfile.mkdtemp(prefix="kv-manifest-start-"))
    process = None
    try:
        bench.start_archive_server(top)
        api_port, port, other = overhead.free_ports(3)
        greeter = {"type": "binary", "label": "Greeter",
                   "source": f"{bench.archive_url}/greeter.tar.gz", "binary": "bin/greeter",
                   "port": port, "args": [str(port)], "restart": {"mode": "never"}}
        absent = {"type": "binary", "label": "Absent",
                  "source": f"{bench.archive_url}/absent.tar.gz", "binary": "bin/absent",
                  "port": other, "restart": {"mode": "never"}}
        with_greeter = {"version": "1", "services": {"greeter": greeter}}
        without = {"version": "2", "services": {"absent": absent}}
        env = dict(os.environ, XDG_DATA_HOME=str(top / "data"), XDG_CACHE_HOME=str(top / "cache"))
        log = open(top / "kelvane.log", "wb")
        process = subprocess.Popen(
            [bench.kelvane, "run", "--api-enabled", "--api-port", str(api_port),
             "--log-level", "warn"],
            env=env, cwd=top, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        api = f"http://127.0.0.1:{api_port}"
        wait_for(lambda: overhead.answers(api_port), "the API did not answer")
        times = []
        for i in range(rounds + 1):
            post(api, without)
            wait_for(lambda: not overhead.answers(port), "the greeter did not stop")
            # The stop goes on after the port closes (it confirms that the whole process group
            # is gone, polling every 500 ms), and the next cycle waits for it: a manifest posted
            # at once would time that wait, not the start.
            time.sleep(1.0)
            post(api, with_greeter)
            t0 = time.monotonic()
            t1 = wait_for(lambda: overhead.answers(port), "the greeter did not start")
            if i > 0:  # the first round downloads the archive
                times.append(t1 - t0)
        median = statistics.median(times)
        print(f"POST /api/manifest answered to the service listening, cached archive, {rounds} rounds:"
              f" median {median * 1000:.1f} ms, min {min(times) * 1000:.1f} ms,"
              f" max {max(times) * 1000:.1f} ms"
              f" (target {TARGET * 1000:.0f} ms: {'met' if median <= TARGET else 'MISSED'})")
    finally:
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            if not overhead.wait_exit(process, overhead.STOP_TIMEOUT):
                process.kill()
                process.wait()
        bench.stop_archive_server()
        subprocess.run(["rm", "-rf", str(top)], check=False)


if __name__ == "__main__":
    main()
