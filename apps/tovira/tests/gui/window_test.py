"""The tovira executable's window as the desktop sees it: its size, a second launch handing over,
the run without a session bus, and the close button's confirmation dialogs.

    session.sh /usr/bin/python3 window_test.py --tovira build/dev/apps/tovira/tovira [-k Close]
"""

import os
import subprocess
import unittest

from guilib import (DEADLINE, ProgramTest, active_window, is_viewable, parse_program_argument,
                    press_button, run, shown_and_active, wait_for_window, wait_until,
                    window_position, window_size, windows_named, wm_state)

TOVIRA = None
CONFIRM = "Confirm Exit"
CONFIRM_TEXT = "Are you sure you want to close Tovira? This will stop all running services."
SHUTDOWN_LINE = "Graceful shutdown initiated: user confirmation"


def request_close(wid):
    """What the window's close button does: the window manager sends WM_DELETE_WINDOW."""
    run("wmctrl", "-i", "-c", hex(wid))


class WindowTest(ProgramTest):
    def launch(self, env=None):
        """Starts tovira and returns it with its window's id."""
        app = self.start([TOVIRA], env=env)
        (wid,) = wait_for_window("Tovira")
        return app, wid

    def test_one_window_titled_tovira_of_1000_by_700(self):
        _, wid = self.launch()
        self.assertEqual(window_size(wid), (1000, 700))
        self.assertEqual(windows_named("Tovira"), [wid])

    def test_second_launch_exits_and_brings_the_window_back(self):
        app, wid = self.launch()
        wait_until(lambda: active_window() == wid, "the new window to be active")
        # Each way of putting the window away, then a second launch on the same first instance.
        ways = [
            ("minimised", ["xdotool", "windowminimize", str(wid)],
             lambda: "_NET_WM_STATE_HIDDEN" in wm_state(wid)),
            ("hidden", ["xdotool", "windowunmap", str(wid)], lambda: not is_viewable(wid)),
        ]
        for name, put_away, is_away in ways:
            with self.subTest(name):
                run(*put_away)
                wait_until(is_away, f"the window to be {name}")
                second = subprocess.run([TOVIRA], stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=DEADLINE)
                self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
                wait_until(lambda: shown_and_active(wid), "the first window to be shown and active")
                self.assertTrue(app.running())
                self.assertEqual(windows_named("Tovira"), [wid])

    def test_runs_without_a_session_bus(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        app, wid = self.launch(env=env)
        self.assertTrue(is_viewable(wid))
        self.assertTrue(app.running())

    def test_close_asks_for_each_request_and_only_yes_ends_the_program(self):
        app, wid = self.launch()
        request_close(wid)
        request_close(wid)
        wait_for_window(CONFIRM, count=2)
        self.assertTrue(is_viewable(wid), "a close request must not close the window")

        press_button(CONFIRM_TEXT, "No", count=2)
        wait_for_window(CONFIRM, count=1)
        self.assertTrue(app.running())
        self.assertTrue(is_viewable(wid))
        self.assertNotIn(SHUTDOWN_LINE, app.lines)

        press_button(CONFIRM_TEXT, "Yes", count=1)
        self.assertEqual(app.wait_for_exit(), 0)
        self.assertIn(SHUTDOWN_LINE, app.lines)

    def test_resizing_and_moving_open_no_dialog(self):
        app, wid = self.launch()
        run("xdotool", "windowsize", str(wid), "800", "600")
        wait_until(lambda: window_size(wid) == (800, 600), "the window to take 800x600")
        x, y = window_position(wid)
        run("xdotool", "windowmove", str(wid), str(x + 50), str(y + 40))
        wait_until(lambda: window_position(wid) != (x, y), "the window to move")
        # The close request comes after the resize and the move, so a dialog of theirs would be
        # on the screen by the time the close request's own is.
        request_close(wid)
        wait_for_window(CONFIRM, count=1)
        self.assertEqual(len(windows_named(CONFIRM)), 1)
        self.assertTrue(app.running())


if __name__ == "__main__":
    TOVIRA = parse_program_argument("--tovira")
    unittest.main(verbosity=2)
