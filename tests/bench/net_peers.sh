#!/bin/sh
# The peers of net_bench: a local nginx serving a NET_BENCH_MIB MiB file
# (1024 by default, random bytes, in the temporary folder), a second nginx
# serving it over TLS with a certificate of a CA made for the run, dante as a
# SOCKS 5 proxy and tinyproxy for CONNECT, all on 127.0.0.1. Runs the given
# command with NET_BENCH_URL, NET_BENCH_HTTPS_URL, NET_BENCH_CA,
# NET_BENCH_SOCKS5 and NET_BENCH_CONNECT set, then the cross-built netget.exe
# under Wine next to curl when the MinGW build has it, over HTTP and over TLS
# (Wine trusting the CA inside a mount namespace only, as in
# tests/integration/run.sh), and stops everything (NET_MINGW_BUILD: another
# MinGW build directory).
# Usage: tests/bench/net_peers.sh COMMAND...
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
mib=${NET_BENCH_MIB:-1024}
test_root=$root
test_name=net_peers
. "$root/tests/lib/common.sh"
test_work net-bench
work=$test_work
mkdir -p "$work/www"

head -c $((mib * 1048576)) /dev/urandom >"$work/www/big.bin"
chmod a+r "$work/www/big.bin"
test_peers "$work/www" || exit 1
web=$test_web socks=$test_socks tiny=$test_connect
"$root/tests/support/tls-certs.sh" "$work/tls" >/dev/null || exit 1
chmod -R a+rX "$work/tls"
tls=$(test_free_port)
"$root/tests/support/nginx.sh" start "$work/nginx-tls" "$(test_free_port)" "$work/www" \
    "$tls:$work/tls/localhost.pem:$work/tls/localhost.key" || exit 1
test_at_exit() {
    "$root/tests/support/nginx.sh" stop "$work/nginx-tls" 2>/dev/null
    # Wine keeps the roots it read, the CA among them, until its server ends.
    [ -n "${WINEPREFIX:-}" ] && "$root/scripts/wine-prefix.sh" stop >/dev/null 2>&1
}

url="http://127.0.0.1:$web/big.bin"
https_url="https://localhost:$tls/big.bin"
NET_BENCH_URL=$url NET_BENCH_HTTPS_URL=$https_url NET_BENCH_CA=$work/tls/ca.pem NET_BENCH_SOCKS5=127.0.0.1:$socks NET_BENCH_CONNECT=127.0.0.1:$tiny "$@"
status=$?

# Under Wine: the cross-built client (netget.exe, which writes the file) next
# to curl writing the same file, the best of three each.
exe="${NET_MINGW_BUILD:-$root/build/mingw}/tests/integration/netget.exe"
if [ -f "$exe" ] && command -v wine >/dev/null 2>&1; then
    test_wine_start >/dev/null 2>&1
    cat /etc/ssl/certs/ca-certificates.crt "$work/tls/ca.pem" >"$work/tls/bundle.crt"
    printf '#!/bin/sh\nmount --bind "%s" /etc/ssl/certs/ca-certificates.crt && exec "$@"\n' \
        "$work/tls/bundle.crt" >"$work/trust.sh"
    chmod +x "$work/trust.sh"
    # A server that read the roots before would keep them without the CA.
    "$root/scripts/wine-prefix.sh" stop >/dev/null 2>&1
    test_wine_start >/dev/null 2>&1
    cp "$exe" "$work/netget.exe"
    # Wall time in ms and peak resident KiB of one run (the Wine process
    # itself included, whose own DLLs are most of it).
    measure() {
        t0=$(date +%s%N)
        if [ -x /usr/bin/time ]; then
            /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || return 1
        else
            "$@" >/dev/null 2>&1 || return 1
            echo 0 >"$work/rss"
        fi
        echo "$((($(date +%s%N) - t0) / 1000000)) $(tail -1 "$work/rss")"
    }
    best() { # command...: the best wall time (ms) of three runs, the highest peak (KiB), the slowest time
        b="" m=0 w=0
        for i in 1 2 3; do
            r=$(measure "$@") || { echo fail; return; }
            t=${r% *} k=${r#* }
            { [ -z "$b" ] || [ "$t" -lt "$b" ]; } && b=$t
            [ "$k" -gt "$m" ] && m=$k
            [ "$t" -gt "$w" ] && w=$t
        done
        echo "$b $m $w"
    }
    # Wine's start-up alone: the program run without arguments (it prints its
    # usage and ends).
    start_best="" start_worst=0
    for i in 1 2 3; do
        t0=$(date +%s%N)
        "$root/scripts/wine-run.sh" "$work/netget.exe" >/dev/null 2>&1
        t=$((($(date +%s%N) - t0) / 1000000))
        { [ -z "$start_best" ] || [ "$t" -lt "$start_best" ]; } && start_best=$t
        [ "$t" -gt "$start_worst" ] && start_worst=$t
    done
    # Over TLS: Schannel on GnuTLS in the Wine process, curl natively with
    # OpenSSL, both against the same server.
    tls_ours=$(best unshare -m "$work/trust.sh" "$root/scripts/wine-run.sh" "$work/netget.exe" "$https_url" \
        "$(test_winpath "$work/out.bin")")
    tls_curl=$(best curl -s -f --noproxy '*' --cacert "$work/tls/ca.pem" -o "$work/out.bin" "$https_url")
    ours=$(best "$root/scripts/wine-run.sh" "$work/netget.exe" "$url" "$(test_winpath "$work/out.bin")")
    curl=$(best curl -s -f --noproxy '*' -o "$work/out.bin" "$url")
    if [ "$ours" = fail ] || [ "$curl" = fail ]; then
        echo "wine     failed (ours $ours, curl $curl)"
        status=1
    else
        set -- $ours
        o=$1 k=$2 ow=$3
        set -- $curl
        awk -v o="$o" -v ow="$ow" -v k="$k" -v c="$1" -v cw="$3" -v s="$start_best" -v sw="$start_worst" -v mb="$((mib * 1048576))" 'BEGIN {
            printf "wine     ours %.0f MB/s, curl %.0f MB/s (both writing the file, Wine start included), ratio %.2f, peak RSS of the Wine process %.1f MiB\n",
                mb / 1e6 / (o / 1000), mb / 1e6 / (c / 1000), c / o, k / 1024
            printf "wine     start-up %d ms (slowest %d ms); without it: ratio %.2f; spread (slowest / best): ours %.2f, curl %.2f\n",
                s, sw, c / (o - s), ow / o, cw / c }'
    fi
    if [ "$tls_ours" = fail ] || [ "$tls_curl" = fail ]; then
        echo "wine     https failed (ours $tls_ours, curl $tls_curl)"
        status=1
    else
        set -- $tls_ours
        o=$1 k=$2
        set -- $tls_curl
        awk -v o="$o" -v k="$k" -v c="$1" -v s="$start_best" -v mb="$((mib * 1048576))" 'BEGIN {
            printf "wine     https: ours %.0f MB/s (Schannel on GnuTLS, TLS 1.2), curl %.0f MB/s (OpenSSL, native), ratio %.2f, without the start-up %.2f, peak RSS %.1f MiB\n",
                mb / 1e6 / (o / 1000), mb / 1e6 / (c / 1000), c / o, c / (o - s), k / 1024 }'
    fi
fi
exit $status
