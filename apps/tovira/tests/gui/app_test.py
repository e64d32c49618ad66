"""The whole application as a user meets it: tovira_system_app (the tovira executable with a web
interface built for a manifest host on 127.0.0.1) sets itself up on its first start from this
test's manifest server, whose manifest names the example's greeter and static site served by the
example's archive server; the window then shows the dashboard with both services. On it a
service's JSON is copied to the clipboard and the static site is opened through the desktop's
handler of http links, a fake one of this test's that writes down the URL it was given. Then,
a first start while the manifest host is down: the reason, and the way through the settings to
another manifest URL and the dashboard. Then,
in external mode against a real kelvane (--kelvane), a stopped service and its return; a
`kelvane run` on port 7333 without an installed service, used as the external one; last,
the tray's installation as a service with the fake systemctl, ending in external mode.

The page is read and clicked as an assistive technology and a user would: its texts through
WebKit's accessibility tree over AT-SPI, its buttons by real clicks (xdotool) at the places
AT-SPI gives, since the page's menus open on pointer events rather than on AT-SPI's "click".
A screenshot of the screen at each step goes to --artifacts.

    session.sh /usr/bin/python3 app_test.py --app build/dev/apps/tovira/tovira_system_app \\
        --kelvane build/dev/services/kelvane/kelvane \\
        --archives build/dev/services/kelvane/example --manifest-port 7391 \\
        --artifacts build/dev/test-artifacts/gui-app [-k DashboardTest]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree: leave no __pycache__ there

from guilib import (DEADLINE, Program, _descendants, _pyatspi, press_button, run,  # noqa: E402
                    wait_for_window, wait_until)
from servicelib import StatusHandler, api_answers, serve  # noqa: E402

ARGS = None
# Setting up pulls two archives and starts both services under AddressSanitizer: allow for it.
SETUP_DEADLINE = 120.0
STATUS_GIVES_UP = 10 * 10 + 9 * 0.5  # the page's tries of the status request, and their pauses


def parse_arguments():
    parser = argparse.ArgumentParser(add_help=False)
    for flag in ("--app", "--archives", "--artifacts"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--kelvane")
    parser.add_argument("--manifest-port", type=int, required=True)
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return known


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def example_manifest(host):
    """The example's two services (services/kelvane/example/manifest.yaml) on free ports, their
    archives under `host`."""
    greeter_port, site_port = free_port(), free_port()
    return {"version": "1", "services": {
        "greeter": {
            "type": "binary", "label": "Greeter",
            "description": "A tiny HTTP program that says hello.",
            "source": f"{host}/archives/greeter.tar.gz", "binary": "bin/greeter",
            "port": greeter_port, "args": ["{{ServicePort}}"],
            "health_check": {"method": "http", "endpoint": "/health",
                             "expected_status": [200], "interval": "10s", "timeout": "3s"},
            "shutdown_timeout": "5s"},
        "site": {
            "type": "static", "label": "Example site",
            "description": "A one-page static site.",
            "source": f"{host}/archives/site.tar.gz", "port": site_port,
            "runtime_config": {"greeter_url": f"http://127.0.0.1:{greeter_port}/"},
            "health_check": {"method": "tcp", "interval": "30s"}},
    }}


def read_if_there(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return None


def screenshot(name):
    """The whole screen as PNG under --artifacts (GDK's copy of the root window: no other tool
    is needed)."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    os.makedirs(ARGS.artifacts, exist_ok=True)
    pixbuf.savev(os.path.join(ARGS.artifacts, f"{name}.png"), "png", [], [])


# --- the page over AT-SPI ------------------------------------------------------------------------

def page_document(pid):
    """The web document of the application whose process is `pid`."""
    pyatspi = _pyatspi()
    for application in pyatspi.Registry.getDesktop(0):
        try:
            if application is None or application.get_process_id() != pid:
                continue
        except Exception:
            continue
        documents = _descendants(application, pyatspi.ROLE_DOCUMENT_WEB)
        if documents:
            # The client keeps what it read of the tree, and nothing here listens for the
            # events that would tell it of new nodes: an element the page adds later (the
            # dashboard's error banner) stays unseen unless that is dropped first.
            documents[0].clear_cache()
            return documents[0]
    return None


def find(pid, role, name):
    """The page's elements of `role` named `name`, in document order."""
    document = page_document(pid)
    if document is None:
        return []
    return list(reversed(_descendants(document, getattr(_pyatspi(), role), name)))


def texts(pid):
    """Every name and text in the page, for a failure message."""
    document = page_document(pid)
    if document is None:
        return "(no page)"
    found = []
    stack = [document]
    while stack:
        node = stack.pop()
        try:
            if node_text(node).strip():
                found.append(f"{node.getRoleName()}: {node_text(node).strip()}")
            stack.extend(child for child in node if child is not None)
        except Exception:
            continue
    return "\n".join(found)


def node_text(node):
    """The node's name and, where it has one, its text."""
    words = node.name or ""
    try:
        content = node.queryText()
        words += " " + content.getText(0, content.characterCount)
    except Exception:  # no text of its own
        pass
    return words


def find_text(pid, text):
    """Whether any element's name or text in the page contains `text`."""
    document = page_document(pid)
    if document is None:
        return False
    stack = [document]
    while stack:
        node = stack.pop()
        try:
            stack.extend(child for child in node if child is not None)
        except Exception:  # a node that went away while we walked: not what we look for
            continue
        if text in node_text(node):
            return True
    return False


def wait_for(pid, role, name, timeout=DEADLINE):
    try:
        return wait_until(lambda: find(pid, role, name), f"a {role} named {name!r} in the page",
                          timeout)
    except AssertionError as failed:
        raise AssertionError(f"{failed}; the page shows:\n{texts(pid)}") from None


def centre(node):
    """Where the middle of `node` is on screen."""
    extents = node.queryComponent().getExtents(_pyatspi().DESKTOP_COORDS)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def left_centre(node):
    """Where the left end of `node` is on screen, half-way down."""
    extents = node.queryComponent().getExtents(_pyatspi().DESKTOP_COORDS)
    return extents.x, extents.y + extents.height // 2


def settled_centre(node):
    """The middle of `node` once it stays put: sheets and dialogs slide in, and a click at where
    a button was a moment ago misses it."""
    previous = centre(node)
    for _ in range(25):
        time.sleep(0.2)
        now = centre(node)
        if now == previous:
            return now
        previous = now
    return previous


def click(node):
    """A real click at the middle of `node`."""
    x, y = settled_centre(node)
    run("xdotool", "mousemove", str(x), str(y), "click", "1")


SHARED = None  # what setUpModule made: the manifest host's folder and its manifest
PROGRAMS = []


def start(command, env=None):
    """A program that runs until the module's tests end (or its own test's cleanup stops it)."""
    program = Program(command, env=env)
    PROGRAMS.append(program)
    return program


def tearDownModule():
    for program in reversed(PROGRAMS):
        program.stop()


def setUpModule():
    """The manifest host (the example's archive server over a folder that has the default
    manifest where the interface asks for it, and the archives beside it) and the desktop's
    handler of http links (a desktop file of ours, the default in mimeapps.list, whose command
    appends the URL it is given to a file)."""
    global SHARED
    work = tempfile.mkdtemp(prefix="app-test-", dir=os.environ["TOVIRA_SESSION_DIR"])
    host = f"http://127.0.0.1:{ARGS.manifest_port}"
    served = os.path.join(work, "served")
    os.makedirs(os.path.join(served, "kelvane", "manifests"))
    shutil.copytree(os.path.join(ARGS.archives, "archives"), os.path.join(served, "archives"))
    manifest = example_manifest(host)
    with open(os.path.join(served, "kelvane", "manifests", "tovira.json"), "w") as out:
        json.dump(manifest, out)
    SHARED = argparse.Namespace(work=work, manifest=manifest, served=served, host=None)
    manifest_host(True)

    opened = os.path.join(work, "opened")
    handler = os.path.join(work, "fake-browser")
    with open(handler, "w") as out:
        out.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >>"{opened}"\n')
    os.chmod(handler, 0o755)
    applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "fake-browser.desktop"), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                  f"Exec={handler} %u\nMimeType=x-scheme-handler/http;"
                  "x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
        out.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                  "x-scheme-handler/https=fake-browser.desktop\n")
    SHARED.opened = opened


def archive_server(folder, port=None):
    """The example's archive server over `folder` (on `port` while it is free), and the URL it
    serves on."""
    server = start([os.path.join(ARGS.archives, "archive-server"), folder]
                   + ([str(port)] if port else []))
    return server, server.wait_for_line(lambda line: line.startswith("http://"), "the archive URL")


def manifest_host(up):
    """Starts or stops the manifest host the interface was built for (the offline start needs
    it gone)."""
    if up and SHARED.host is None:
        SHARED.host, url = archive_server(SHARED.served, ARGS.manifest_port)
        if url != f"http://127.0.0.1:{ARGS.manifest_port}":
            raise AssertionError(f"port {ARGS.manifest_port} is taken: the archive server serves "
                                 f"on {url}, and the interface asks for that port")
    elif not up and SHARED.host is not None:
        SHARED.host.stop()
        SHARED.host = None


def wait_for_dashboard(pid):
    for service in SHARED.manifest["services"].values():
        wait_for(pid, "ROLE_HEADING", service["label"], SETUP_DEADLINE)
    try:
        wait_until(lambda: len(find(pid, "ROLE_COMBO_BOX", "Service actions")) == 2,
                   "both cards' menus", SETUP_DEADLINE)
    except AssertionError as failed:
        raise AssertionError(f"{failed}; the page shows:\n{texts(pid)}") from None


def clipboard_json():
    """The clipboard's text when it holds a JSON object, else None."""
    text = run("xclip", "-o", "-selection", "clipboard", check=False)
    try:
        return text if isinstance(json.loads(text), dict) else None
    except ValueError:
        return None


class DashboardTest(unittest.TestCase):
    """One first start, embedded mode; the tests follow one another on its window."""

    @classmethod
    def setUpClass(cls):
        manifest_host(True)
        cls.manifest = SHARED.manifest
        cls.opened = SHARED.opened
        cls.app = Program([ARGS.app])
        cls.addClassCleanup(cls.app.stop)
        wait_for_window("Tovira")
        cls.pid = cls.app.process.pid

    def card_title(self, label):
        return wait_for(self.pid, "ROLE_HEADING", label, SETUP_DEADLINE)[0]

    def test_1_first_start_reaches_the_dashboard_with_the_manifest_services(self):
        # The services' names are in no manifest but the one the manifest host serves.
        try:
            wait_for_dashboard(self.pid)
        finally:
            screenshot("1-dashboard")
        self.assertTrue(api_answers())

    def test_2_copy_json_puts_the_service_on_the_clipboard(self):
        # The card's menu is at the right end of its title's row: the first one right of where
        # the title begins.
        title = left_centre(self.card_title("Greeter"))
        menus = [centre(menu) for menu in find(self.pid, "ROLE_COMBO_BOX", "Service actions")]
        x, y = min((menu for menu in menus if menu[0] > title[0] and abs(menu[1] - title[1]) < 60),
                   key=lambda menu: menu[0])
        run("xdotool", "mousemove", str(x), str(y), "click", "1")
        click(wait_for(self.pid, "ROLE_MENU_ITEM", "View JSON")[0])
        wait_for(self.pid, "ROLE_HEADING", "Service JSON - Greeter")
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", "Copy")[0])
        # The button reads "Copied" for two seconds only, and one walk of the page's
        # accessibility tree can take longer on a loaded machine: what the copy put on the
        # clipboard is the proof.
        copied = json.loads(wait_until(clipboard_json, "the service's JSON on the clipboard"))
        screenshot("2-json-copied")
        self.assertEqual(copied["label"], "Greeter")
        self.assertIn("status", copied)
        self.assertEqual(copied["port"], self.manifest["services"]["greeter"]["port"])
        run("xdotool", "key", "Escape")
        wait_until(lambda: not find(self.pid, "ROLE_HEADING", "Service JSON - Greeter"),
                   "the JSON sheet to close")

    def test_3_open_network_hands_the_site_to_the_desktop_handler(self):
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", "Example site", SETUP_DEADLINE)[0])
        wait_for(self.pid, "ROLE_HEADING", "Open Example site")
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", "Open Network")[0])
        opened = wait_until(lambda: read_if_there(self.opened), "the handler of http links to run")
        screenshot("3-opened")
        port = self.manifest["services"]["site"]["port"]
        self.assertRegex(opened, rf"^http://[^/]+:{port}/?\n$")


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
UNIT = "com.rbq.kelvane.service"


class OfflineStartTest(unittest.TestCase):
    """A first start while the default manifest host is out of reach: the window shows why and
    leads to the settings, where the orchestrator is stopped, a manifest URL on another loopback
    server is given, and the orchestrator started again; the window then shows that manifest's
    services."""

    def setUp(self):
        manifest_host(False)
        self.addCleanup(manifest_host, True)
        other = os.path.join(SHARED.work, "other-host")
        os.makedirs(os.path.join(other, "kelvane", "manifests"))
        shutil.copytree(os.path.join(SHARED.served, "archives"), os.path.join(other, "archives"))
        server, self.host = archive_server(other)
        self.addCleanup(server.stop)
        with open(os.path.join(other, "kelvane", "manifests", "tovira.json"), "w") as out:
            json.dump(example_manifest(self.host), out)
        # A data folder of its own: the embedded run before this one stored a manifest.
        data = tempfile.mkdtemp(prefix="offline-data-", dir=SHARED.work)
        self.app = Program([ARGS.app], env=dict(os.environ, XDG_DATA_HOME=data,
                                                XDG_CACHE_HOME=os.path.join(data, "cache")))
        self.addCleanup(self.app.stop)
        wait_for_window("Tovira")
        self.pid = self.app.process.pid

    def confirm(self, button):
        """Presses `button` on the page, then the one of the same name in its confirmation "{button}?"
        (while that is open, the page behind it is hidden from assistive technologies)."""
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", button)[0])
        wait_for(self.pid, "ROLE_HEADING", f"{button}?")
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", button)[-1])
        wait_until(lambda: not find(self.pid, "ROLE_HEADING", f"{button}?"),
                   f"the confirmation of {button!r} to close")

    def test_the_reason_and_the_settings_lead_to_the_dashboard(self):
        try:
            wait_until(lambda: find_text(self.pid, "Setup failed:"), "the set-up's failure",
                       SETUP_DEADLINE)
            wait_until(lambda: find_text(self.pid, "Failed to set manifest from URL: Network error"),
                       "the reason")
        except AssertionError as failed:
            raise AssertionError(f"{failed}; the page shows:\n{texts(self.pid)}") from None
        finally:
            time.sleep(3)  # the accessibility tree can be well ahead of what is painted
            screenshot("offline-start")
        self.assertTrue(find_text(self.pid, "Initializing Tovira"))
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", "Open Settings")[0])
        wait_for(self.pid, "ROLE_HEADING", "Settings")

        self.confirm("Stop Orchestrator")
        wait_for(self.pid, "ROLE_PUSH_BUTTON", "Start Orchestrator")
        url = f"{self.host}/kelvane/manifests/tovira.json"
        click(wait_for(self.pid, "ROLE_ENTRY", "Manifest URL")[0])
        run("xdotool", "key", "ctrl+a", "BackSpace")
        run("xdotool", "type", "--delay", "20", url)
        self.confirm("Update Manifest")
        wait_until(lambda: find_text(self.pid, "Manifest updated successfully"),
                   "the manifest to be stored")
        self.confirm("Start Orchestrator")
        click(wait_for(self.pid, "ROLE_PUSH_BUTTON", "Back to Dashboard")[0])
        try:
            wait_for_dashboard(self.pid)
        finally:
            screenshot("offline-start-then-settings")


class ExternalServiceTest(unittest.TestCase):
    """The installed service (the fake systemctl says it is installed and active; a real
    kelvane serves the API on 127.0.0.1:7333, with a data folder of its own, so that the page
    sets it up from the manifest host too) stopped with SIGSTOP and let go with SIGCONT."""

    def setUp(self):
        if not ARGS.kelvane:
            self.skipTest("needs --kelvane")
        manifest_host(True)
        state = os.path.join(SHARED.work, "systemctl-state")
        os.makedirs(state)
        open(os.path.join(state, "active"), "w").close()
        unit = os.path.join(os.environ["XDG_CONFIG_HOME"], "systemd", "user", UNIT)
        os.makedirs(os.path.dirname(unit), exist_ok=True)
        with open(unit, "w") as out:
            out.write("[Service]\nExecStart=/bin/false\n")
        self.addCleanup(os.remove, unit)
        # The service's data apart from what the embedded run left.
        data = os.path.join(SHARED.work, "service-data")
        self.service = Program([ARGS.kelvane, "run", "--api-enabled",
                                "--api-port", "7333"],
                               env=dict(os.environ, XDG_DATA_HOME=data,
                                        XDG_CACHE_HOME=os.path.join(data, "cache")))
        self.addCleanup(self.service.stop)
        wait_until(api_answers, "the service's API to answer")
        env = dict(os.environ, FAKE_SYSTEMCTL_STATE=state,
                   PATH=os.path.abspath(FIXTURES) + ":" + os.environ["PATH"])
        self.app = Program([ARGS.app], env=env)
        self.addCleanup(self.app.stop)

    def test_a_stopped_service_is_reported_and_its_return_clears_the_report(self):
        self.app.wait_for_line(lambda line: line == "📍 Service mode: external",
                               "the external mode")
        pid = self.app.process.pid
        wait_for_window("Tovira")
        wait_for_dashboard(pid)
        # A stopped process still has its socket: connections are taken and never answered, so
        # the page's requests time out. It reports that over the dashboard; the reconnection
        # screen ("Attempt 1 of 5") is for a service that cannot be reached at all. The status
        # request is tried ten times, each given 10 s, before the time-out is reported.
        self.service.process.send_signal(signal.SIGSTOP)
        self.addCleanup(self.service.process.send_signal, signal.SIGCONT)
        try:
            wait_until(lambda: find_text(pid, "Request timeout"), "the time-out's report",
                       STATUS_GIVES_UP + SETUP_DEADLINE)
        except AssertionError as failed:
            raise AssertionError(f"{failed}; the page shows:\n{texts(pid)}") from None
        finally:
            screenshot("4-service-stopped")
        self.service.process.send_signal(signal.SIGCONT)
        try:
            wait_until(lambda: not find_text(pid, "Request timeout"),
                       "the report to go once the service answers again", SETUP_DEADLINE)
            wait_for_dashboard(pid)
        finally:
            screenshot("5-service-back")


class PortTakenTest(unittest.TestCase):
    """`kelvane run` holds port 7333 and no system service is installed (the fake systemctl says
    so): the application takes that Kelvane as its external one instead of starting its own
    beside it, and the window shows its services (set up from the manifest host)."""

    def setUp(self):
        if not ARGS.kelvane:
            self.skipTest("needs --kelvane")
        manifest_host(True)
        data = tempfile.mkdtemp(prefix="kelvane-run-", dir=SHARED.work)
        self.service = Program([ARGS.kelvane, "run", "--api-enabled", "--api-port", "7333"],
                               env=dict(os.environ, XDG_DATA_HOME=data,
                                        XDG_CACHE_HOME=os.path.join(data, "cache")))
        self.addCleanup(self.service.stop)
        wait_until(api_answers, "kelvane run's API to answer")
        state = tempfile.mkdtemp(prefix="systemctl-", dir=SHARED.work)
        self.app = Program([ARGS.app], env=dict(
            os.environ, FAKE_SYSTEMCTL_STATE=state,
            PATH=os.path.abspath(FIXTURES) + ":" + os.environ["PATH"]))
        self.addCleanup(self.app.stop)

    def test_the_window_shows_the_kelvane_that_holds_the_port(self):
        self.app.wait_for_line(
            lambda line: line == "📡 Another Kelvane answers on port 7333: using it as the "
                                 "external service", "the other Kelvane taken as external")
        self.app.wait_for_line(lambda line: line == "✅ External Kelvane is healthy",
                               "the external mode's ready line")
        wait_for_window("Tovira")
        try:
            wait_for_dashboard(self.app.process.pid)
        finally:
            time.sleep(3)  # the accessibility tree can be well ahead of what is painted
            screenshot("port-taken")
        self.assertFalse([line for line in self.app.errors if line.startswith("API server error")])
        self.assertNotIn("💻 Using embedded Kelvane mode", self.app.lines)


class TrayInstallTest(unittest.TestCase):
    """"Install as Service" from the tray of an embedded run, confirmed: the service manager is
    the fake systemctl, and once it has been told to start the service, a stand-in for the
    installed service answers on 127.0.0.1:7333 (which the embedded API has let go by then).
    The application says the installation is complete and comes back in external mode."""

    def test_install_ends_complete_and_the_restarted_app_is_external(self):
        manifest_host(True)
        from tray_test import FakeWatcher, click as click_row, menu_rows
        watcher = FakeWatcher()
        self.addCleanup(watcher.stop)
        state = tempfile.mkdtemp(prefix="systemctl-", dir=SHARED.work)
        unit = os.path.join(os.environ["XDG_CONFIG_HOME"], "systemd", "user", UNIT)
        self.addCleanup(lambda: os.path.exists(unit) and os.remove(unit))
        env = dict(os.environ, FAKE_SYSTEMCTL_STATE=state,
                   PATH=os.path.abspath(FIXTURES) + ":" + os.environ["PATH"])
        app = Program([ARGS.app], env=env)
        self.addCleanup(app.stop)
        app.wait_for_line(lambda line: line == "📍 Service mode: embedded", "the embedded mode")
        item = wait_until(lambda: (watcher.registered() or [None])[0], "the tray item")

        def menu_when_built():
            try:
                menu, rows = menu_rows(item)
            except Exception:
                return None
            return (menu, {label: row for row, label, _ in rows}) if rows else None

        menu, rows = wait_until(menu_when_built, "the tray menu")
        click_row(item, menu, rows["Install as Service"])
        press_button("Install Kelvane as a system service?\n\nThis will allow Kelvane to run "
                     "automatically at login and continue running even when this app is "
                     "closed.", "Yes", count=1)
        wait_until(lambda: os.path.exists(os.path.join(state, "active")),
                   "the service manager to be told to start the service")
        stand_in = serve(StatusHandler, 7333)
        self.addCleanup(stand_in.server_close)
        self.addCleanup(stand_in.shutdown)
        try:
            press_button("Kelvane service installed and started successfully!\n\nThe "
                         "application will now restart to switch to external service mode.",
                         "OK", count=1)
        finally:
            screenshot("6-installed")
        with open(unit) as written:
            self.assertIn("run --api-enabled --api-port 7333", written.read())
        # The same process, executed afresh: its second start-up follows the first one's lines.
        app.wait_for_line(lambda line: line == "📍 Service mode: external",
                          "the restarted application's external mode", timeout=SETUP_DEADLINE)
        self.assertEqual(app.process.poll(), None)


if __name__ == "__main__":
    ARGS = parse_arguments()
    ARGS.app = os.path.abspath(ARGS.app)
    if ARGS.kelvane:
        ARGS.kelvane = os.path.abspath(ARGS.kelvane)
    unittest.main(verbosity=2)
