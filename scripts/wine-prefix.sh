#!/bin/sh
# Creates the project's Wine prefix once and keeps its server running.
# Usage: scripts/wine-prefix.sh [start|stop]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
case "${1:-start}" in
start)
    mkdir -p "$UPDATE_WINE_ROOT" "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine-prefix: creating $WINEPREFIX" >&2
        wineserver -p </dev/null >/dev/null 2>&1
        wineboot -i </dev/null >/dev/null 2>&1 || true
        # Chinese texts need a font with CJK glyphs.
        for f in SimSun NSimSun '宋体'; do
            wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$f" /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1 || true
        done
        # The server above is persistent: end it, which also writes the
        # registry to disk, rather than wait for it.
        wineserver -k 2>/dev/null || true
        wineserver -w || true
    fi
    # Status 2: a server already runs for this prefix (a second start). The
    # server outlives this script: it must not hold our caller's output open.
    wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
    ;;
stop)
    wineserver -k 2>/dev/null || true
    # Bounded: a server restarted meanwhile by someone else must not hold us.
    timeout 30 wineserver -w 2>/dev/null || true
    ;;
esac
