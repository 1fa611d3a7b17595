#!/bin/sh
# Screenshots of the wizard's six pages (and the welcome page of a mandatory
# update) on the project's Xvfb, saved as PNG files in BUILD/screenshots.
# Usage: tests/e2e/wizard_shots.sh [BUILD]   (default build/ui-mingw)
# Every wait has a time-out.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/ui-mingw}
. "$root/scripts/wine-env.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
fi
cmake --build "$build" -j2 --target wizard_shot >/dev/null
tool="$build/tests/unit/ui/wizard_shot.exe"
out="$build/screenshots"
mkdir -p "$out"

"$root/scripts/xvfb.sh" start
DISPLAY=$(cat "$UPDATE_WINE_ROOT/display")
export DISPLAY
timeout 300 "$root/scripts/wine-prefix.sh" start

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shot() { # PAGE NAME [mandatory]
    ready="$work/ready$1$2"
    done="$work/done$1$2"
    wine "$tool" "$1" "$(winepath -w "$ready")" "$(winepath -w "$done")" ${3:-} >"$work/log" 2>&1 &
    pid=$!
    i=0
    while [ ! -f "$ready" ] && [ $i -lt 300 ] && kill -0 $pid 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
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
