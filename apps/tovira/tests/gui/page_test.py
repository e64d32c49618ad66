"""What a page inside the shell gets: tovira_gui_probe runs the probe pages once, they report
each check as a console line "PROBE <name> <json>" (WebKit writes it on standard error), and
each test here judges one of them (or what the check left: a downloaded file, the clipboard, the
request our echo server saw).

    session.sh /usr/bin/python3 page_test.py \
        --probe build/dev/apps/tovira/tests/gui/tovira_gui_probe
"""

import http.server
import json
import os
import re
import threading
import unittest

from guilib import Program, parse_program_argument, run, wait_for_window, wait_until

PROBE = None
UI_ORIGIN = "tovira://localhost"
PROBE_LINE = re.compile(r"PROBE (\S+) (.*)$")
DOWNLOAD_NAME = "probe report.log"
DOWNLOAD_BYTES = "probe download\nsecond line \u00e9\n".encode()
SECOND_DOWNLOAD_BYTES = b"the second download\n"


def file_holds(path, data):
    try:
        with open(path, "rb") as f:
            return f.read() == data
    except FileNotFoundError:
        return False


class EchoServer(http.server.ThreadingHTTPServer):
    """Records the headers of every request and answers it, letting the page read the answer."""

    def __init__(self):
        self.requests = []
        super().__init__(("127.0.0.1", 0), EchoHandler)


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append({"path": self.path, "headers": dict(self.headers)})
        body = b"echo"
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin", "*"))
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageTest(unittest.TestCase):
    """One run of the probe for every test: its pages run all checks in one go."""

    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer()
        cls.stranger = EchoServer()  # a host the content policy does not name
        for server in (cls.echo, cls.stranger):
            threading.Thread(target=server.serve_forever, daemon=True).start()
            cls.addClassCleanup(server.shutdown)
        env = dict(os.environ, TOVIRA_PROBE_ECHO_PORT=str(cls.echo.server_address[1]),
                   TOVIRA_PROBE_BLOCKED_PORT=str(cls.stranger.server_address[1]))
        cls.probe = Program([PROBE], env=env)
        cls.addClassCleanup(cls.probe.stop)
        (cls.wid,) = wait_for_window("Tovira")
        # The clipboard and window.open need a user's click: the page's button fills the window.
        # The click also downloads the first download's name again, so that file must be there.
        cls.result("click-ready")
        wait_until(lambda: file_holds(cls.downloaded(DOWNLOAD_NAME), DOWNLOAD_BYTES),
                   "the first download")
        run("xdotool", "mousemove", "--window", str(cls.wid), "500", "350", "click", "1")
        cls.result("fallback")

    @classmethod
    def result(cls, name):
        """The JSON value of the probe line `name`, waited for."""
        line = cls.probe.wait_for_line(
            lambda line: (m := PROBE_LINE.search(line)) is not None and m.group(1) == name,
            f"the probe line {name!r}", errors=True)
        return json.loads(PROBE_LINE.search(line).group(2))

    @classmethod
    def printed_ui_origin(cls):
        line = cls.probe.wait_for_line(lambda line: line.startswith("ui-origin: "), "ui-origin")
        return line.removeprefix("ui-origin: ")

    def test_prints_the_api_ui_origin(self):
        self.assertEqual(self.printed_ui_origin(), UI_ORIGIN)

    def test_assets_carry_the_mime_type_of_their_extension(self):
        self.assertEqual(self.result("mime"), {
            "/index.html": "text/html",
            "/probe.js": "text/javascript",
            "/probe.css": "text/css",
            "/data.json": "application/json",
            "/icon.svg": "image/svg+xml",
            "/sample.unknownext": "application/octet-stream",
        })

    def test_a_client_side_route_is_served_the_index_page(self):
        self.assertEqual(self.result("fallback"),
                         {"pathname": "/settings", "title": "Tovira probe"})

    def test_an_event_emitted_by_a_command_reaches_the_listener(self):
        self.assertEqual(self.result("ping"), {
            "result": {"emitted": True},
            "event": {"event": "probe:ping", "payload": "pong"},
        })

    def test_an_unknown_command_is_rejected_with_its_name(self):
        self.assertEqual(self.result("unknown-command"),
                         {"type": "string", "error": "Unknown command: no_such_command"})

    def test_a_subframe_has_no_bridge_and_its_messages_are_refused(self):
        frame = self.result("subframe")
        self.assertEqual((frame["invoke"], frame["tovira"]), ("undefined", "undefined"))
        if frame["handler"] == "present":
            self.assertNotIn("rejected", frame)
            self.assertEqual(json.loads(frame["reply"]), {
                "error": "Refused: commands are accepted only from the application's main frame"})

    def test_external_urls_go_to_the_opener_and_the_page_stays(self):
        self.assertEqual(self.result("external-link"), {"clicked": "https://example.com/"})
        self.result("window-open")
        self.assertEqual(self.result("location")["href"].split("?")[0],
                         f"{UI_ORIGIN}/index.html")
        opened = [line for line in self.probe.lines if line.startswith("opener: ")]
        self.assertEqual(opened, ["opener: https://example.com/", "opener: https://example.org/"])

    @staticmethod
    def downloaded(name):
        return os.path.join(os.environ["HOME"], "Downloads", name)

    def test_blob_downloads_are_saved_in_the_downloads_folder_without_overwriting(self):
        self.assertEqual(self.result("download"), {"size": len(DOWNLOAD_BYTES)})
        self.assertEqual(self.result("second-download"), {"size": len(SECOND_DOWNLOAD_BYTES)})
        second = self.downloaded("probe report (1).log")
        wait_until(lambda: file_holds(second, SECOND_DOWNLOAD_BYTES), f"{second}")
        self.assertTrue(file_holds(self.downloaded(DOWNLOAD_NAME), DOWNLOAD_BYTES))

    def test_the_page_writes_the_clipboard(self):
        self.assertEqual(self.result("clipboard"), {"written": True})
        self.assertEqual(run("xclip", "-o", "-selection", "clipboard"), "probe clipboard")

    def test_a_fetch_to_an_allowed_host_carries_our_origin(self):
        self.assertEqual(self.result("echo"), {"status": 200, "body": "echo"})
        (request,) = [r for r in self.echo.requests if r["path"] == "/echo"]
        self.assertEqual(request["headers"].get("Origin"), self.printed_ui_origin())

    def test_a_fetch_to_a_host_the_policy_does_not_name_never_leaves(self):
        self.assertEqual(self.result("blocked"), {"outcome": "refused", "violated": "connect-src"})
        self.assertEqual(self.stranger.requests, [])


if __name__ == "__main__":
    PROBE = parse_program_argument("--probe")
    unittest.main(verbosity=2)
