#!/bin/sh
# Starts (or stops) the project's Xvfb display; its number is written to
# $UPDATE_WINE_ROOT/display.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
mkdir -p "$UPDATE_WINE_ROOT"
pidf="$UPDATE_WINE_ROOT/xvfb.pid"
case "${1:-start}" in
start)
    if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then exit 0; fi
    n=77
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$UPDATE_WINE_ROOT/xvfb.log" 2>&1 &
    echo $! >"$pidf"
    echo ":$n" >"$UPDATE_WINE_ROOT/display"
    i=0
    while [ ! -e "/tmp/.X11-unix/X$n" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    ;;
stop)
    if [ -f "$pidf" ]; then kill "$(cat "$pidf")" 2>/dev/null || true; rm -f "$pidf"; fi
    ;;
esac
