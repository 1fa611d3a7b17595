#!/bin/sh
# A real release pair for zstd_bench: libcrypto.so.3 from the two newest
# revisions of Debian's libssl3 (a shared library of about 4.7 MB, one
# revision apart), taken from apt's cache when both are there, else fetched
# with `apt-get download` into the work folder. ZSTD_BENCH_OLD and
# ZSTD_BENCH_NEW name another pair.
# Usage: tests/bench/zstd_peers.sh ZSTD_BENCH   (tests/bench/run.sh zstd_bench)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=$1
test_root=$root
. "$root/tests/lib/common.sh"
if [ -n "${ZSTD_BENCH_OLD:-}" ] && [ -n "${ZSTD_BENCH_NEW:-}" ]; then
    exec "$bench" "$ZSTD_BENCH_OLD" "$ZSTD_BENCH_NEW"
fi
test_work zstd-bench
work=$test_work
arch=$(dpkg --print-architecture)

# The two newest revisions, by dpkg's order.
newest_two() { # version...
    a="" b=""
    for v; do
        if [ -z "$a" ] || dpkg --compare-versions "$v" gt "$a"; then
            b=$a a=$v
        elif [ -z "$b" ] || dpkg --compare-versions "$v" gt "$b"; then
            b=$v
        fi
    done
    [ -n "$b" ] && echo "$b $a"
}

cache=/var/cache/apt/archives
deb_name() { echo "libssl3_$(echo "$1" | sed 's/:/%3a/')_$arch.deb"; }
# shellcheck disable=SC2046  # versions hold no blanks
pair=$(newest_two $(ls "$cache" 2>/dev/null | sed -n "s/^libssl3_\(.*\)_$arch\.deb$/\1/p" | sed 's/%3a/:/'))
from=$cache
if [ -z "$pair" ]; then
    # shellcheck disable=SC2046
    pair=$(newest_two $(apt-cache madison libssl3 | awk -F'|' -v a="$arch" '$3 ~ a {gsub(/ /, "", $2); print $2}'))
    [ -n "$pair" ] || { echo "zstd_peers: fewer than two revisions of libssl3 known to apt"; exit 1; }
    for v in $pair; do
        (cd "$work" && apt-get download -q "libssl3=$v" >/dev/null) || exit 1
    done
    from=$work
fi
# shellcheck disable=SC2086
set -- $pair
echo "pair: libssl3 $1 -> $2"
n=0
for v in $pair; do
    n=$((n + 1))
    dpkg-deb -x "$from/$(deb_name "$v")" "$work/$n" || exit 1
done
old=$(find "$work/1" -name 'libcrypto.so.3' -type f | head -1)
new=$(find "$work/2" -name 'libcrypto.so.3' -type f | head -1)
[ -n "$old" ] && [ -n "$new" ] || { echo "zstd_peers: no libcrypto.so.3 in the packages"; exit 1; }
"$bench" "$old" "$new"
