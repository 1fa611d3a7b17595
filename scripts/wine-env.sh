# Sourced: the Wine environment of this project's runs (a 32-bit prefix of its
# own, Chinese locale for code page 936, no Mono/Gecko prompts).
: "${UPDATE_WINE_ROOT:=${TMPDIR:-/tmp}/update-wine}"
export WINEPREFIX="${WINEPREFIX:-$UPDATE_WINE_ROOT/prefix}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=zh_CN.UTF-8
export LC_ALL=zh_CN.UTF-8
