"""What the GUI tests share: the program under test with its output read as it comes, and the X
and AT-SPI look-ups that the tests wait on. Runs inside session.sh's session (DISPLAY, a session
bus and a window manager are there). Every wait polls with a deadline; nothing sleeps blindly.

    app = Program([tovira])
    wid = wait_for_window("Tovira")
    app.wait_for_line(lambda line: line.startswith("ui-origin: "))
    press_button("Are you sure ...?", "Yes")
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time
import unittest

# How long any one thing the tests wait for may take: generous, since the programs run under
# AddressSanitizer on a shared machine; a wait that ends early costs nothing.
DEADLINE = 30.0
POLL = 0.05


def parse_program_argument(flag):
    """Takes `flag PATH` off the command line and leaves the rest to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument(flag, required=True)
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return os.path.abspath(getattr(known, flag.lstrip("-").replace("-", "_")))


def wait_until(condition, what, timeout=DEADLINE):
    """Polls `condition` until it returns something true, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(POLL)


def run(*command, check=True):
    """Runs a desktop tool and returns its standard output."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({done.returncode}): {done.stderr}")
    return done.stdout


class Program:
    """A started program whose output lines are collected as they come: `lines` from standard
    output, `errors` from standard error (which is also passed on to ours, so that a failing
    test shows it). WebKit writes the page's console messages on standard error."""

    def __init__(self, command, env=None):
        self.lines = []
        self.errors = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, errors="replace", env=env)
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines, None),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, self.errors,
                                                      sys.stderr), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into, echo):
        for line in stream:
            if echo:
                echo.write(line)
                echo.flush()
            with self._changed:
                into.append(line.rstrip("\n"))
                self._changed.notify_all()

    def _reading(self):
        return any(reader.is_alive() for reader in self._readers)

    def wait_for_line(self, matches, what, timeout=DEADLINE, errors=False):
        """The first line of standard output (of standard error with `errors`) for which
        `matches` holds; fails when the program's output ends first."""
        lines = self.errors if errors else self.lines
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in lines:
                    if matches(line):
                        return line
                if self.process.poll() is not None and not self._reading():
                    raise AssertionError(
                        f"the program ended ({self.process.returncode}) before {what}; "
                        f"its standard output:\n" + "\n".join(self.lines))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"timed out waiting for {what}; the standard output so far:\n"
                        + "\n".join(self.lines))
                self._changed.wait(min(left, 0.5))

    def wait_for_exit(self, timeout=DEADLINE):
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=DEADLINE)
        return status

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


class ProgramTest(unittest.TestCase):
    """A test case whose programs are stopped when it ends, whatever happened."""

    def start(self, command, env=None):
        program = Program(command, env=env)
        self.addCleanup(program.stop)
        return program


# --- X windows -----------------------------------------------------------------------------------

def windows_named(title):
    """The mapped windows whose title is exactly `title`."""
    out = run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$",
              check=False)
    return [int(w) for w in out.split()]


def wait_for_window(title, count=1):
    """The ids of the mapped windows titled `title`, once there are `count` of them."""
    ids = []

    def found():
        ids[:] = windows_named(title)
        return len(ids) == count

    wait_until(found, f"{count} window(s) titled {title!r}")
    return ids


def window_size(wid):
    """The window's client size in pixels (the area the program draws, without the frame)."""
    info = run("xwininfo", "-id", str(wid))
    width = int(re.search(r"^\s*Width: (\d+)", info, re.M).group(1))
    height = int(re.search(r"^\s*Height: (\d+)", info, re.M).group(1))
    return width, height


def window_position(wid):
    info = run("xwininfo", "-id", str(wid))
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    return x, y


def is_viewable(wid):
    return "Map State: IsViewable" in run("xwininfo", "-id", str(wid), check=False)


def wm_state(wid):
    """The atoms of the window's _NET_WM_STATE."""
    out = run("xprop", "-id", str(wid), "_NET_WM_STATE", check=False)
    return set(re.findall(r"_NET_WM_STATE_\w+", out))


def active_window():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW")
    found = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(found.group(1), 16) if found else 0


def shown_and_active(wid):
    """Mapped, not minimised, and the active window."""
    return is_viewable(wid) and "_NET_WM_STATE_HIDDEN" not in wm_state(wid) and \
        active_window() == wid


# --- AT-SPI --------------------------------------------------------------------------------------

def _pyatspi():
    import pyatspi  # Debian's python3-pyatspi (with python3-dogtail); only /usr/bin/python3 has it
    return pyatspi


def _descendants(node, role, name=None):
    found = []
    stack = [node]
    while stack:
        current = stack.pop()
        try:
            if current.getRole() == role and (name is None or current.name == name):
                found.append(current)
            stack.extend(child for child in current if child is not None)
        except Exception:  # a node that went away while we walked: not what we look for
            continue
    return found


def accessible_dialogs(message):
    """Every message dialog on the accessibility bus that shows `message`. GTK names a message
    dialog's accessible after its kind ("Warning"), not its title: the text is what tells them
    apart."""
    pyatspi = _pyatspi()
    dialogs = []
    for application in pyatspi.Registry.getDesktop(0):
        if application is None:
            continue
        for role in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
            dialogs.extend(dialog for dialog in _descendants(application, role)
                           if _descendants(dialog, pyatspi.ROLE_LABEL, message))
    return dialogs


def press_button(message, button, count=None):
    """Clicks the push button named `button` in one dialog that shows `message`, through its
    AT-SPI action as an assistive technology would. With `count`, first waits until that many
    such dialogs are on the bus."""
    pyatspi = _pyatspi()

    def dialogs_wanted():
        found = accessible_dialogs(message)
        return found if (count is None or len(found) == count) else None

    dialogs = wait_until(dialogs_wanted,
                         f"{count or 'a'} dialog(s) showing {message!r} over AT-SPI")
    buttons = _descendants(dialogs[0], pyatspi.ROLE_PUSH_BUTTON, button)
    if not buttons:
        raise AssertionError(f"the dialog showing {message!r} has no button {button!r}")
    action = buttons[0].queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("click") if "click" in names else 0)
