#!/bin/sh
# Runs every fuzz target for SECONDS each, two at a time (two cores), and
# prints executions and crashes per target. Crash inputs are kept in
# build/fuzz-artifacts/. Usage: tests/fuzz/long.sh SECONDS
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:?usage: tests/fuzz/long.sh SECONDS}
"$root/scripts/build.sh" fuzz >/dev/null || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/update-fuzz-long.XXXXXX")
trap 'rm -rf "$work"' EXIT

run_one() { # name
    name=$1
    bin="$root/build/fuzz/tests/fuzz/$name"
    mkdir -p "$work/$name"
    seeds="$root/tests/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    # -rss_limit_mb and -timeout: a slow or hungry input is a finding too.
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$name/" "$work/$name" $seeds >"$work/$name.log" 2>&1
    echo $? >"$work/$name.rc"
}

names=""
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    names="$names $(basename "$src" .cpp)"
done
set -- $names
while [ $# -gt 0 ]; do
    run_one "$1" &
    a=$!
    b=""
    if [ $# -gt 1 ]; then run_one "$2" & b=$!; fi
    wait "$a"
    [ -n "$b" ] && wait "$b"
    shift; [ $# -gt 0 ] && shift
done

status=0
for name in $names; do
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')
    crashes=$(ls "$work/$name" 2>/dev/null | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
    cov=$(grep -o 'cov: [0-9]*' "$work/$name.log" | tail -1 | grep -o '[0-9]*')
    rc=$(cat "$work/$name.rc" 2>/dev/null || echo none)
    echo "$name: ${secs}s, ${execs:-0} executions, coverage ${cov:-?}, $crashes crashes (exit $rc)"
    if [ "$rc" != 0 ]; then
        status=1
        grep -E 'ERROR|SUMMARY|==[0-9]+==' "$work/$name.log" | head -10
        mkdir -p "$root/build/fuzz-artifacts"
        cp "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-* \
            "$root/build/fuzz-artifacts/" 2>/dev/null
    fi
done
exit $status
