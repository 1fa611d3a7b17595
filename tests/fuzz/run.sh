#!/bin/sh
# Runs every fuzz target for a bounded time and prints executions and crashes.
# Usage: tests/fuzz/run.sh [--ci | SECONDS]   (--ci: 15 s per target)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
test_root=$root
. "$root/tests/lib/common.sh"
secs=15
case "${1:-}" in --ci|"") ;; *) secs=$1 ;; esac
"$root/scripts/build.sh" fuzz >/dev/null || exit 1
test_work update-fuzz
work=$test_work
status=0
for name in $(test_fuzz_targets); do
    if [ ! -x "$root/build/fuzz/tests/fuzz/$name" ]; then
        echo "$name: not built"
        status=1
        continue
    fi
    test_fuzz "$name" "$secs" "$work"
    test_fuzz_report "$name" "$secs" "$work" || status=1
done
exit $status
