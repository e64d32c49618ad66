"""The tovira executable's tray as a desktop's tray host sees it: this test owns the session
bus's status-notifier watcher, so the application registers its item there, and reads and
clicks the item's menu over D-Bus (com.canonical.dbusmenu), as a panel would.

    session.sh /usr/bin/python3 tray_test.py --tovira build/dev/apps/tovira/tovira [-k Quit]
"""

import os
import threading
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from guilib import (ProgramTest, is_viewable, parse_program_argument, press_button, run,  # noqa: E402
                    wait_for_window, wait_until)
from servicelib import (ArchiveHandler, alive, api, api_answers, keep_manifest,  # noqa: E402
                        running_pid, serve, service_archive)

TOVIRA = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


class FakeWatcher:
    """The tray host's half of the status-notifier protocol, on its own main loop."""

    def __init__(self):
        self.items = []  # (bus name, object path) of each registered item
        self._lock = threading.Lock()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise AssertionError("the fake status-notifier watcher did not start")

    def _run(self):
        self._context.push_thread_default()
        # A connection of its own, closed at the end: the name and the object go with it.
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self._bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self._bus.register_object("/StatusNotifierWatcher", info, self._call, self._property,
                                  None)
        Gio.bus_own_name_on_connection(self._bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: self._ready.set(), None)
        self._loop.run()
        self._bus.close_sync(None)

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = (sender, service) if service.startswith("/") else (service,
                                                                     "/StatusNotifierItem")
            with self._lock:
                self.items.append(item)
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", []),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def registered(self):
        with self._lock:
            return list(self.items)

    def stop(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
        self._thread.join(10)


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def item_property(item, name):
    reply = bus().call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                            GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def menu_rows(item):
    """The menu's rows as (id, label or "---", enabled), top to bottom."""
    menu = item_property(item, "Menu")
    reply = bus().call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                            5000, None)
    _, (_, _, children) = reply.unpack()
    rows = []
    for child_id, props, _ in children:
        separator = props.get("type") == "separator"
        rows.append((child_id, "---" if separator else props.get("label", ""),
                     props.get("enabled", True)))
    return menu, rows


def click(item, menu, row_id):
    bus().call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                    GLib.Variant("(isvu)", (row_id, "clicked", GLib.Variant("i", 0), 0)), None,
                    Gio.DBusCallFlags.NONE, 5000, None)


class TrayTest(ProgramTest):
    def setUp(self):
        self.watcher = FakeWatcher()
        self.addCleanup(self.watcher.stop)
        self.state = os.path.join(os.environ["HOME"], "systemctl-state")
        os.makedirs(self.state, exist_ok=True)
        self.env = dict(os.environ, FAKE_SYSTEMCTL_STATE=self.state,
                        PATH=os.path.abspath(FIXTURES) + ":" + os.environ["PATH"])

    def launch(self):
        app = self.start([TOVIRA], env=self.env)
        item = wait_until(lambda: (self.watcher.registered() or [None])[0],
                          "the application's tray item")
        menu, rows = wait_until(lambda: self.rows_when_built(item), "the tray menu")
        return app, item, menu, {label: row_id for row_id, label, _ in rows}, rows

    @staticmethod
    def rows_when_built(item):
        try:
            menu, rows = menu_rows(item)
        except GLib.Error:
            return None
        return (menu, rows) if rows else None

    def test_the_menu_and_title_of_embedded_mode(self):
        _, item, _, _, rows = self.launch()
        self.assertEqual([(label, enabled) for _, label, enabled in rows], [
            ("Mode: Embedded ⚡", False), ("---", True), ("Install as Service", True),
            ("---", True), ("Show Window", True), ("---", True), ("Quit", True)])
        self.assertEqual(item_property(item, "Title"), "Tovira - embedded mode")

    def test_install_declined_touches_nothing_and_show_window_brings_it_back(self):
        app, item, menu, ids, _ = self.launch()
        (wid,) = wait_for_window("Tovira")
        click(item, menu, ids["Install as Service"])
        press_button("Install Kelvane as a system service?\n\nThis will allow Kelvane to run "
                     "automatically at login and continue running even when this app is "
                     "closed.", "No", count=1)
        wait_until(lambda: len(wait_for_window("Tovira")) == 1, "the dialog to close")
        self.assertFalse(os.path.exists(os.path.join(self.state, "calls")),
                         "declining must not call the service manager")
        run("xdotool", "windowunmap", str(wid))
        wait_until(lambda: not is_viewable(wid), "the window to be hidden")
        click(item, menu, ids["Show Window"])
        wait_until(lambda: is_viewable(wid), "the window to be shown again")
        self.assertTrue(app.running())

    def test_quit_ends_at_once_and_leaves_the_services_running(self):
        archive_server = serve(ArchiveHandler, 0)
        self.addCleanup(archive_server.shutdown)
        ArchiveHandler.archive = service_archive()
        app, item, menu, ids, _ = self.launch()
        wait_until(api_answers, "the embedded API to answer")
        api("POST", "/api/manifest", keep_manifest(archive_server))
        pid = wait_until(lambda: running_pid("keep"), "the service to run")
        self.addCleanup(lambda: alive(pid) and os.kill(pid, 9))
        click(item, menu, ids["Quit"])
        self.assertEqual(app.wait_for_exit(), 0)
        self.assertFalse([line for line in app.lines if line.startswith("Graceful shutdown")])
        self.assertTrue(alive(pid), "Quit does not stop the orchestrator's services")


if __name__ == "__main__":
    TOVIRA = parse_program_argument("--tovira")
    unittest.main(verbosity=2)
