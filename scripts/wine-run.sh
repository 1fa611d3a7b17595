#!/bin/sh
# Runs a Windows executable of the project under Wine in the project's prefix.
# Used by ctest as the cross-compiling emulator.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || "$here/wine-prefix.sh" start >&2
exec wine "$@"
