"""What the GUI tests need of Kelvane's side: a stand-in for the installed system service, an
archive server with one small service in it, and the embedded API on 127.0.0.1:7333."""

import http.server
import io
import json
import os
import tarfile
import threading
import urllib.request


class StatusHandler(http.server.BaseHTTPRequestHandler):
    """The installed system service as the desktop probes it."""

    def do_GET(self):
        body = json.dumps({"status": "running", "version": "0.1.0"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ArchiveHandler(http.server.BaseHTTPRequestHandler):
    """Serves one archive: a service that says it is ready and then waits."""

    archive = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.archive)))
        self.end_headers()
        self.wfile.write(self.archive)

    def log_message(self, *args):
        pass


def service_archive():
    script = b"#!/bin/sh\necho ready\nexec sleep 600\n"
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("bin/svc")
        info.size = len(script)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(script))
    return out.getvalue()


def serve(handler, port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def api(method, path, body=None):
    request = urllib.request.Request(
        "http://127.0.0.1:7333" + path, method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        text = response.read()
        return json.loads(text) if text else None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def keep_manifest(archive_server):
    """A manifest of one binary service, "keep", from `archive_server`'s archive."""
    url = f"http://127.0.0.1:{archive_server.server_address[1]}/svc.tar.gz"
    return {"version": "1", "services": {"keep": {
        "type": "binary", "label": "Keep", "source": url, "binary": "bin/svc",
        "health_check": {"method": "logpattern", "pattern": "^ready$"},
        "shutdown_timeout": "2s"}}}


def api_answers():
    try:
        return api("GET", "/api/orchestrator/status") is not None
    except OSError:
        return False


def running_pid(name):
    try:
        service = api("GET", f"/api/services/{name}")
    except OSError:
        return None
    status = service.get("status", {})
    return status.get("pid") if status.get("state") == "Running" else None
