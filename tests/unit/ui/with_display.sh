#!/bin/sh
# Runs a Windows test executable under Wine on the project's Xvfb display
# (windows need one), starting it when it is not running.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/scripts/wine-env.sh"
"$root/scripts/xvfb.sh" start
DISPLAY=$(cat "$UPDATE_WINE_ROOT/display")
export DISPLAY
exec "$root/scripts/wine-run.sh" "$@"
