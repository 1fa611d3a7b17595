#!/bin/sh
# Runs a Windows executable of the project under Wine in the project's prefix.
# Used by ctest as the cross-compiling emulator.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || "$here/wine-prefix.sh" start >&2
# Wine's own service processes (explorer, services, ...) outlive the program
# and inherit its output: handed our caller's pipe, they would keep ctest
# waiting for its end long after the test has finished. They get a file.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
