#!/bin/sh
# Runs every benchmark (tests/bench/<name>_bench.cpp) from the release build,
# configuring and building it first when needed. Each prints its own figures
# against a peer measured in the same run.
# Usage: tests/bench/run.sh [NAME...]   (default: every benchmark)
# farlink: silent updates over a simulated distant link (farlink_bench.sh).
# forms: an update of a real release pair by patches over that link
# (forms_bench.sh; named only, as it needs the pair in FORMS_PAIR).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
test_root=$root
. "$root/tests/lib/common.sh"
if [ $# -eq 0 ]; then
    for src in "$root"/tests/bench/*_bench.cpp; do
        [ -f "$src" ] && set -- "$@" "$(basename "$src" .cpp)"
    done
    set -- "$@" farlink
fi
[ $# -gt 0 ] || { echo "bench: no benchmarks"; exit 0; }
# Only the benchmarks and what they need: the rest of the tree may be mid-change.
# farlink runs the native updater of transfer_bench.
targets=""
for name; do
    case $name in
    farlink) targets="$targets transfer_bench" ;;
    forms) targets="$targets update-publish" ;;
    *) targets="$targets $name" ;;
    esac
done
# shellcheck disable=SC2086  # target names hold no blanks
test_build release "$build" $targets || exit 1
# publish_bench: update-publish against md5sum over a release folder that it
# generates in the temporary folder (PUBLISH_BENCH_MIB MiB, 2048 by default;
# PUBLISH_BENCH_DIR for another place) and removes afterwards. Its target
# builds update-publish too.
if [ -n "${PUBLISH_BENCH_DIR:-}" ]; then
    export TMPDIR="$PUBLISH_BENCH_DIR"
fi
status=0
for name in "$@"; do
    echo "=== $name"
    # net_bench: the client against curl directly, through SOCKS 5 and
    # through CONNECT; net_peers.sh starts its servers and a 1 GiB file
    # (NET_BENCH_MIB), and adds the Windows build under Wine.
    if [ "$name" = net_bench ]; then
        "$root/tests/bench/net_peers.sh" "$build/tests/bench/$name" || { echo "=== $name: FAILED"; status=1; }
        continue
    fi
    # transfer_bench: silent updates (natively and Update.exe under Wine)
    # against curl, set up and timed by transfer_peers.sh.
    if [ "$name" = transfer_bench ]; then
        "$root/tests/bench/transfer_peers.sh" "$build/tests/bench/$name" || { echo "=== $name: FAILED"; status=1; }
        continue
    fi
    # zstd_bench: the zstd sink against zstd -d on a real release pair that
    # zstd_peers.sh takes from Debian's packages.
    if [ "$name" = zstd_bench ]; then
        "$root/tests/bench/zstd_peers.sh" "$build/tests/bench/$name" || { echo "=== $name: FAILED"; status=1; }
        continue
    fi
    # farlink: the same over the relay of farlink.py, through dante and
    # tinyproxy too, with the relay checked against itself and the file
    # operations per file counted.
    if [ "$name" = farlink ]; then
        "$root/tests/bench/farlink_bench.sh" "$build/tests/bench/transfer_bench" || { echo "=== $name: FAILED"; status=1; }
        continue
    fi
    if [ "$name" = forms ]; then
        "$root/tests/bench/forms_bench.sh" "$build/tools/update-publish" || { echo "=== $name: FAILED"; status=1; }
        continue
    fi
    "$build/tests/bench/$name" || { echo "=== $name: FAILED"; status=1; }
done
exit $status
