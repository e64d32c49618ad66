"""The tovira executable's start-up and shutdown as printed: which mode it picks for what the
service manager and port 7333 say, its lines in order, and how SIGINT, SIGTERM, a failed start
and a confirmed close end it. The service manager is the fake systemctl of tests/fixtures, the
system service a small HTTP server of this test's on 127.0.0.1:7333.

    session.sh /usr/bin/python3 startup_test.py --tovira build/dev/apps/tovira/tovira [-k Signal]
"""

import os
import signal
import socket
import unittest

from guilib import ProgramTest, parse_program_argument, press_button, wait_for_window, wait_until
from servicelib import (ArchiveHandler, StatusHandler, alive, api, api_answers, keep_manifest,
                        running_pid, serve, service_archive)

TOVIRA = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
UNIT = "com.rbq.kelvane.service"

DETECTING = ["🚀 Detecting Kelvane service mode...", "🔍 Detecting service mode..."]
EMBEDDED_START = [
    "💻 Using embedded Kelvane mode",
    "📍 Service mode: embedded",
    "Starting embedded Kelvane orchestrator...",
    "✅ Embedded Kelvane orchestrator started successfully",
    "✅ API server started on port 7333",
]
NOTHING_INSTALLED = DETECTING + ["❌ No external service installation found"] + EMBEDDED_START
INSTALLED_AND_SILENT = DETECTING + [
    "✅ External service found in system service manager",
    "🏥 External service health check: not healthy",
    "⚠️  External service installed but not healthy, will use embedded mode",
] + EMBEDDED_START
INSTALLED_AND_HEALTHY = DETECTING + [
    "✅ External service found in system service manager",
    "🏥 External service health check: healthy",
    "📡 Using external Kelvane service",
    "📍 Service mode: external",
    "Using external Kelvane service",
    "✅ External Kelvane is healthy",
]


class StartupTest(ProgramTest):
    def setUp(self):
        home = os.environ["HOME"]
        self.state = os.path.join(home, "systemctl-state")
        os.makedirs(self.state, exist_ok=True)
        self.unit = os.path.join(os.environ["XDG_CONFIG_HOME"], "systemd", "user", UNIT)
        self.env = dict(os.environ, FAKE_SYSTEMCTL_STATE=self.state,
                        PATH=os.path.abspath(FIXTURES) + ":" + os.environ["PATH"])

    def tearDown(self):
        for path in (self.unit, os.path.join(self.state, "active")):
            if os.path.exists(path):
                os.remove(path)

    def install_unit(self):
        os.makedirs(os.path.dirname(self.unit), exist_ok=True)
        with open(self.unit, "w") as f:
            f.write("[Service]\nExecStart=/bin/false\n")

    def launch(self, env=None):
        return self.start([TOVIRA], env=env or self.env)

    def wait_for_lines(self, app, expected):
        wait_until(lambda: len(self.startup_lines(app)) >= len(expected),
                   f"{len(expected)} start-up lines")
        self.assertEqual(self.startup_lines(app)[:len(expected)], expected)

    @staticmethod
    def startup_lines(app):
        # The development inspector's banner comes first in debug builds; it is not the shell's.
        return [line for line in app.lines if not line.startswith("Development inspector:")]

    def test_nothing_installed_runs_embedded_and_a_signal_stops_its_services(self):
        archive_server = serve(ArchiveHandler, 0)
        self.addCleanup(archive_server.shutdown)
        ArchiveHandler.archive = service_archive()
        for sig, line in ((signal.SIGTERM, "Received terminate signal"),
                          (signal.SIGINT, "Received Ctrl+C signal")):
            with self.subTest(signal=line):
                app = self.launch()
                self.addCleanup(app.stop)  # before the next round's launch, were this one to fail
                self.wait_for_lines(app, NOTHING_INSTALLED)
                wait_until(lambda: api_answers(), "the embedded API to answer")
                api("POST", "/api/manifest", keep_manifest(archive_server))
                pid = wait_until(lambda: running_pid("keep"), "the service to run")
                app.process.send_signal(sig)
                self.assertEqual(app.wait_for_exit(), 0)
                self.assertEqual(self.startup_lines(app)[len(NOTHING_INSTALLED):], [
                    line, "Graceful shutdown initiated: system signal",
                    "Stopping embedded Kelvane orchestrator...",
                    "API server shutdown signal sent"])
                self.assertFalse(alive(pid), "the orchestrator's service must be stopped")

    def test_installed_but_silent_runs_embedded(self):
        self.install_unit()
        app = self.launch()
        self.wait_for_lines(app, INSTALLED_AND_SILENT)

    def test_installed_and_healthy_runs_nothing_itself_and_a_confirmed_close_ends_it(self):
        self.install_unit()
        open(os.path.join(self.state, "active"), "w").close()
        status_server = serve(StatusHandler, 7333)
        self.addCleanup(status_server.server_close)
        self.addCleanup(status_server.shutdown)
        app = self.launch()
        self.wait_for_lines(app, INSTALLED_AND_HEALTHY)
        (wid,) = wait_for_window("Tovira")
        os.system(f"wmctrl -i -c {hex(wid)}")
        press_button("Are you sure you want to close Tovira? This will stop all running "
                     "services.", "Yes", count=1)
        self.assertEqual(app.wait_for_exit(), 0)
        self.assertEqual(self.startup_lines(app)[len(INSTALLED_AND_HEALTHY):],
                         ["Graceful shutdown initiated: user confirmation"])

    def test_a_kelvane_on_the_port_without_an_installed_service_is_used_as_external(self):
        # `kelvane run` (here a stand-in answering its status request) holds the port.
        status_server = serve(StatusHandler, 7333)
        self.addCleanup(status_server.server_close)
        self.addCleanup(status_server.shutdown)
        app = self.launch()
        self.wait_for_lines(app, DETECTING + [
            "❌ No external service installation found",
            "📡 Another Kelvane answers on port 7333: using it as the external service",
            "📍 Service mode: external",
            "Using external Kelvane service",
            "✅ External Kelvane is healthy",
        ])
        self.assertFalse(any(line.startswith("API server error: ") for line in app.errors))
        self.assertFalse(any("embedded" in line for line in app.lines))

    def test_port_taken_leaves_the_orchestrator_without_an_api(self):
        taken = socket.socket()
        # Another program's listener, which does not answer as Kelvane (the probe gives up after
        # its time-out); the earlier tests' connections may still be in TIME_WAIT.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 7333))
        taken.listen()
        self.addCleanup(taken.close)
        app = self.launch()
        self.wait_for_lines(app, NOTHING_INSTALLED)
        line = app.wait_for_line(lambda l: l.startswith("API server error: "),
                                 "the bind failure", errors=True)
        self.assertIn("in use", line)
        self.assertTrue(app.running())

    def test_an_orchestrator_that_cannot_be_built_ends_after_its_dialog(self):
        data_file = os.path.join(os.environ["HOME"], "data-is-a-file")
        open(data_file, "w").close()
        app = self.launch(env=dict(self.env, XDG_DATA_HOME=data_file))
        prefix = "❌ Failed to create embedded Kelvane: "
        line = app.wait_for_line(lambda l: l.startswith(prefix), "the failure line", errors=True)
        wait_for_window("Orchestrator Initialization Failed")
        press_button("Failed to initialize Tovira orchestrator.\n\nError: " + line[len(prefix):]
                     + "\n\nThe application will now exit. Please restart to try again.",
                     "OK", count=1)
        self.assertEqual(app.wait_for_exit(), 0)
        self.assertEqual(self.startup_lines(app)[-1],
                         "Graceful shutdown initiated: orchestrator initialization failed")


if __name__ == "__main__":
    TOVIRA = parse_program_argument("--tovira")
    unittest.main(verbosity=2)
