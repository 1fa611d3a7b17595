#!/bin/sh
# Runs every fuzz target for SECONDS each, two at a time (two cores), and
# prints executions and crashes per target. Crash inputs are kept in
# build/fuzz-artifacts/. Usage: tests/fuzz/long.sh SECONDS
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
test_root=$root
. "$root/tests/lib/common.sh"
secs=${1:?usage: tests/fuzz/long.sh SECONDS}
"$root/scripts/build.sh" fuzz >/dev/null || exit 1
test_work update-fuzz-long
work=$test_work

# -rss_limit_mb and -timeout: a slow or hungry input is a finding too.
run_one() { test_fuzz "$1" "$secs" "$work" -timeout=10 -rss_limit_mb=2048; }

names=$(test_fuzz_targets)
# shellcheck disable=SC2086  # one name a word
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
    test_fuzz_report "$name" "$secs" "$work" || status=1
done
exit $status
