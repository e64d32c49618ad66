#!/usr/bin/env bash
# The desktop's layers (docs/architecture.md, "The desktop's layers"): every quoted include of a
# folder of apps/tovira/src names a folder its row allows. Includes are rooted, at src/ here or at
# the library's src/, so the first part of the path is the layer; an unrooted one fails too.
#   includes.sh APPS_TOVIRA_SRC
set -euo pipefail
cd "$1"

# The library's toolkit, which every layer may use; only app/ embeds the orchestrator and its API.
toolkit="error base http utils manifest"
declare -A allowed=(
    [shell]="shell $toolkit"
    [updater]="updater shell $toolkit"
    [system_service]="system_service shell $toolkit"
    [app]="app system_service updater shell $toolkit reconciler orchestrator api daemon"
)

status=0
for entry in *; do
    if [ -d "$entry" ] && [ -z "${allowed[$entry]+set}" ]; then
        echo "src/$entry/: a folder with no row in the table of layers" >&2
        status=1
    elif [ -f "$entry" ] && [ "$entry" != main.cpp ]; then
        echo "src/$entry: only main.cpp lives beside the layers" >&2
        status=1
    fi
done
for folder in "${!allowed[@]}"; do
    [ -d "$folder" ] || continue
    while IFS=: read -r file line include; do
        if [[ " ${allowed[$folder]} " != *" ${include%%/*} "* ]]; then
            echo "src/$file:$line: $folder/ may not include \"$include\"" >&2
            status=1
        fi
    done < <(grep -rnoP '^\s*#\s*include\s+"\K[^"]+' "$folder")
done
[ "$status" = 0 ] && echo "desktop includes: every layer keeps to its row"
exit "$status"
