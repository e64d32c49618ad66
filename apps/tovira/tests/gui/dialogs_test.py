"""Dialogs awaited by concurrent tasks: the probe page asks for start_daemon_service_cmd, whose
double opens "Probe A" and "Probe B" from two runtime tasks; answered in the other order, each
answer reaches the task that asked, and a dialog put away without a button answers "closed".

    session.sh /usr/bin/python3 dialogs_test.py \
        --probe build/dev/apps/tovira/tests/gui/tovira_gui_probe
"""

import json
import os
import re
import unittest

from guilib import ProgramTest, parse_program_argument, press_button, run, wait_for_window

PROBE = None


class DialogsTest(ProgramTest):
    def open_dialogs(self):
        """Starts the probe in its dialog mode; returns it once both dialogs are on the screen."""
        probe = self.start([PROBE], env=dict(os.environ, TOVIRA_PROBE_DIALOGS="1"))
        line = probe.wait_for_line(lambda line: "PROBE dialogs " in line, "the command's result",
                                   errors=True)
        self.assertEqual(json.loads(re.search(r"PROBE dialogs (.*)$", line).group(1)),
                         {"result": None})
        wait_for_window("Probe A")
        wait_for_window("Probe B")
        return probe

    def test_two_dialogs_from_workers_answer_their_own_callers(self):
        probe = self.open_dialogs()

        press_button("Probe dialog B?", "No", count=1)
        probe.wait_for_line(lambda line: line == "dialog B: no", "dialog B's answer")
        wait_for_window("Probe B", count=0)
        self.assertEqual(len(wait_for_window("Probe A")), 1)
        self.assertFalse(any(line.startswith("dialog A:") for line in probe.lines))

        press_button("Probe dialog A?", "Yes", count=1)
        probe.wait_for_line(lambda line: line == "dialog A: yes", "dialog A's answer")
        self.assertTrue(probe.running())

    def test_a_dialog_put_away_without_a_button_answers_closed(self):
        probe = self.open_dialogs()
        (a,) = wait_for_window("Probe A")
        (b,) = wait_for_window("Probe B")
        # Typed into the focused window: GTK ignores keys sent to a window (xdotool --window).
        run("xdotool", "windowactivate", "--sync", str(a))
        run("xdotool", "key", "Escape")
        probe.wait_for_line(lambda line: line == "dialog A: closed", "dialog A's answer")
        run("wmctrl", "-i", "-c", hex(b))  # the window manager's close button
        probe.wait_for_line(lambda line: line == "dialog B: closed", "dialog B's answer")
        wait_for_window("Probe A", count=0)
        wait_for_window("Probe B", count=0)
        self.assertTrue(probe.running())


if __name__ == "__main__":
    PROBE = parse_program_argument("--probe")
    unittest.main(verbosity=2)
