#!/bin/sh
# Screenshots of the wizard's six pages (and the welcome page of a mandatory
# update) on the project's Xvfb, saved as PNG files in BUILD/screenshots.
# Usage: tests/e2e/wizard_shots.sh [BUILD]   (default build/ui-mingw)
# Every wait has a time-out.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/ui-mingw}
test_root=$root
. "$root/tests/lib/common.sh"

test_build mingw "$build" wizard_shot >/dev/null
tool="$build/tests/unit/ui/wizard_shot.exe"
out="$build/screenshots"
mkdir -p "$out"

test_display_start
test_wine_start

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shot_ready() { [ -f "$1" ] || test_ended "$2"; }
shot() { # PAGE NAME [mandatory]
    ready="$work/ready$1$2"
    done="$work/done$1$2"
    wine "$tool" "$1" "$(winepath -w "$ready")" "$(winepath -w "$done")" ${3:-} >"$work/log" 2>&1 &
    pid=$!
    test_poll 300 shot_ready "$ready" "$pid" || true
    if [ ! -f "$ready" ]; then
        echo "wizard_shots: page $1 did not come up" >&2
        cat "$work/log" >&2
        kill $pid 2>/dev/null || true
        exit 1
    fi
    import -display "$DISPLAY" -window root "$out/$2.png"
    : >"$done"
    wait $pid
    echo "$out/$2.png"
}

shot 0 page0-welcome
shot 1 page1-agreement
shot 2 page2-notes
shot 3 page3-files
shot 4 page4-progress
shot 5 page5-finish
shot 0 page0-mandatory mandatory
