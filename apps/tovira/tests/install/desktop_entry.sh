#!/usr/bin/env bash
# `cmake --install` writes the desktop's menu entry and its icon under the prefix, naming both by
# their installed paths; desktop-file-validate must accept the entry also for a prefix whose
# path holds characters that an Exec line has to quote (a space, a double quote, a dollar, a percent).
#   desktop_entry.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for name in plain 'with space' 'odd "quote" $dollar %percent'; do
    prefix=$scratch/$name
    cmake --install "$build" --component desktop_entry --prefix "$prefix" >/dev/null
    entry=$prefix/share/applications/com.rbq.tovira.desktop
    icon=$prefix/share/icons/hicolor/scalable/apps/com.rbq.tovira.svg
    [ -f "$icon" ] || { echo "no icon at $icon" >&2; exit 1; }
    desktop-file-validate "$entry"
    # The Icon value, read back as a desktop-entry string, is the installed icon.
    read_icon=$(sed -n 's/^Icon=//p' "$entry" | sed 's/\\\\/\\/g')
    [ "$read_icon" = "$icon" ] || { echo "Icon=$read_icon, not $icon" >&2; exit 1; }
done
echo "desktop entry: valid for every prefix"
