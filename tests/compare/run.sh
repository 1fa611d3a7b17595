#!/bin/bash
# Compares what two builds of Update.exe do: records both with record.sh in
# the same fixed scenarios, then `diff -r` of the two recordings.
#
# Usage: tests/compare/run.sh [--tools BUILD] [--keep DIR] BASE NEW
#   BASE, NEW     an Update.exe, or a folder that record.sh has recorded
#                 (a baseline kept from an earlier run)
#   --tools BUILD the MinGW build with the e2e tools, one for both
#                 recordings (default: NEW's build tree when it has them,
#                 else build/mingw of this checkout)
#   --keep DIR    the recordings go to DIR/base and DIR/new and stay
# Prints "identical" (status 0) or the differences (status 1); status 2
# when a recording could not be made. Ports, Wine prefix and Xvfb: see
# record.sh (COMPARE_PORT_BASE, UPDATE_COMPARE_WINE_ROOT).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
usage() { echo "usage: $0 [--tools BUILD] [--keep DIR] BASE NEW" >&2; exit 64; }
tools="" keep=""
while [ $# -gt 0 ]; do
    case "$1" in
    --tools) [ $# -ge 2 ] || usage; tools=$2; shift 2 ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || usage

# The build tree of an Update.exe at TREE/src/driver/Update.exe.
tree_of() { (cd "$(dirname "$1")/../.." 2>/dev/null && pwd); }
if [ -z "$tools" ]; then
    for exe in "$2" "$1"; do
        [ -f "$exe" ] || continue
        t=$(tree_of "$exe")
        if [ -n "$t" ] && [ -f "$t/tests/e2e/e2e_launch.exe" ]; then tools=$t; break; fi
    done
    [ -n "$tools" ] || tools=$root/build/mingw
fi

if [ -n "$keep" ]; then
    work=$keep
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/compare-run.XXXXXX") || exit 2
    trap 'rm -rf "$work"' EXIT
fi

start=$(date +%s)
# record WHAT NAME: the recording of WHAT (an exe, or a recording as it is).
record() {
    if [ -d "$1" ]; then
        rm -rf "${work:?}/$2"
        cp -a "$1" "$work/$2"
    elif [ -f "$1" ]; then
        "$here/record.sh" "$1" "$tools" "$work/$2" || { echo "compare: recording $1 failed" >&2; exit 2; }
    else
        echo "compare: no $1" >&2
        exit 2
    fi
}
record "$1" base
record "$2" new

if diff -r "$work/base" "$work/new"; then
    echo "identical ($(($(date +%s) - start)) s)"
    exit 0
fi
echo "the recordings differ ($(($(date +%s) - start)) s)${keep:+; kept in $keep}"
exit 1
