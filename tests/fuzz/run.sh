#!/bin/sh
# Runs every fuzz target for a bounded time and prints executions and crashes.
# Usage: tests/fuzz/run.sh [--ci | SECONDS]   (--ci: 15 s per target)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=15
case "${1:-}" in --ci|"") ;; *) secs=$1 ;; esac
"$root/scripts/build.sh" fuzz >/dev/null || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    [ -f "$src" ] || continue
    name=$(basename "$src" .cpp)
    bin="$root/build/fuzz/tests/fuzz/$name"
    [ -x "$bin" ] || { echo "$name: not built"; status=1; continue; }
    mkdir -p "$work/$name"
    seeds="$root/tests/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$work/$name/" \
        "$work/$name" $seeds >"$work/$name.log" 2>&1
    rc=$?
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')
    crashes=$(ls "$work/$name" 2>/dev/null | grep -c -E '^(crash|leak|timeout|oom)-' || true)
    echo "$name: ${secs}s, ${execs:-0} executions, $crashes crashes (exit $rc)"
    if [ "$rc" -ne 0 ]; then
        status=1
        tail -30 "$work/$name.log"
        mkdir -p "$root/build/fuzz-artifacts" && cp "$work/$name"/crash-* "$work/$name"/leak-* "$root/build/fuzz-artifacts/" 2>/dev/null
    fi
done
exit $status
