#!/bin/sh
# Runs a Windows test executable under Wine on the project's Xvfb display
# (windows need one), starting it when it is not running.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
test_root=$root
. "$root/tests/lib/common.sh"
test_display_start
exec "$root/scripts/wine-run.sh" "$@"
