#!/usr/bin/env bash
# Runs a command inside a fresh desktop session of its own: a virtual X display (1280x800x24), a
# D-Bus session bus, the openbox window manager, and a home, configuration, data, cache and
# runtime folder in a temporary directory that is removed afterwards.
#
#   apps/tovira/tests/gui/session.sh /usr/bin/python3 window_test.py --tovira build/dev/.../tovira
#
# Exits with the command's status; 77 (CTest's skip) when the session cannot be built here.
set -euo pipefail

skip() {
  echo "session.sh: skipped: $*" >&2
  exit 77
}

# The inner half runs inside xvfb-run and dbus-run-session: start the window manager, wait
# until it has claimed the screen, run the command.
if [ "${1:-}" = "--inside" ]; then
  shift
  openbox --sm-disable >"$TOVIRA_SESSION_DIR/openbox.log" 2>&1 &
  openbox_pid=$!
  # wmctrl -m names the window manager once openbox has set _NET_SUPPORTING_WM_CHECK.
  deadline=$((SECONDS + 20))
  until wmctrl -m >/dev/null 2>&1; do
    if ! kill -0 "$openbox_pid" 2>/dev/null; then
      echo "session.sh: openbox ended before it managed the screen:" >&2
      cat "$TOVIRA_SESSION_DIR/openbox.log" >&2
      exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "session.sh: openbox did not manage the screen within 20 s" >&2
      exit 1
    fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$openbox_pid" 2>/dev/null || true
  wait "$openbox_pid" 2>/dev/null || true
  exit "$status"
fi

[ $# -gt 0 ] || {
  echo "usage: session.sh CMD [ARG...]" >&2
  exit 2
}
for tool in xvfb-run dbus-run-session openbox wmctrl xdotool xprop xwininfo; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/install-deps installs it)"
done

TOVIRA_SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tovira-gui.XXXXXX")
trap 'rm -rf "$TOVIRA_SESSION_DIR"' EXIT
mkdir -p "$TOVIRA_SESSION_DIR"/{home,config,data,cache,runtime}
chmod 700 "$TOVIRA_SESSION_DIR/runtime"

export TOVIRA_SESSION_DIR
export HOME="$TOVIRA_SESSION_DIR/home"
export XDG_CONFIG_HOME="$TOVIRA_SESSION_DIR/config"
export XDG_DATA_HOME="$TOVIRA_SESSION_DIR/data"
export XDG_CACHE_HOME="$TOVIRA_SESSION_DIR/cache"
export XDG_RUNTIME_DIR="$TOVIRA_SESSION_DIR/runtime"
export LANG=C.UTF-8
export LC_ALL=C.UTF-8
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS="print_stacktrace=1"
# Nothing from the caller's desktop: the session has its own display and bus.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE NO_AT_BRIDGE

# The status is the command's: xvfb-run and dbus-run-session both pass it on.
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session -- bash "$0" --inside "$@"
