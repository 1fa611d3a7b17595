#!/bin/sh
# Silent updates timed against curl in the same run, over a local nginx,
# dante (SOCKS 5) and tinyproxy (CONNECT), all on 127.0.0.1:
#
#   many   TRANSFER_FILES new files of 4 KiB (2000), no installed copies: the
#          native run of the engine (transfer_bench) and Update.exe under Wine
#          against one curl process fetching every URL (reusing its
#          connection), then md5sum and cp of the files; directly, through
#          SOCKS 5 and through CONNECT.
#   big    one new file of TRANSFER_BIG_MIB MiB (512), the same peers, direct.
#   resume a TRANSFER_RESUME_MIB MiB file (256) that the project's test
#          server cuts at half on the first request; a second run finishes
#          it. Prints the body bytes the server sent in all over the size.
#
# Wine's start-up (a silent run of an empty list) is measured on its own and
# taken off the Wine rows; every time is the best of TRANSFER_ROUNDS (3), and
# the spread (slowest over best) is printed beside it.
# Usage: tests/bench/transfer_peers.sh TRANSFER_BENCH   (tests/bench/run.sh transfer_bench)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$1
files=${TRANSFER_FILES:-2000}
big_mib=${TRANSFER_BIG_MIB:-512}
resume_mib=${TRANSFER_RESUME_MIB:-256}
rounds=${TRANSFER_ROUNDS:-3}
exe="${NET_MINGW_BUILD:-$root/build/mingw}/src/driver/Update.exe"
test_root=$root
test_name=transfer_peers
. "$root/tests/lib/common.sh"
test_work transfer-bench
work=$test_work
started_xvfb=0
test_at_exit() { [ "$started_xvfb" = 1 ] && "$root/scripts/xvfb.sh" stop >/dev/null 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- the release: lists M1 (many), B1 (big), R1 (resume), E1 (empty) -------
www="$work/www"
mkdir -p "$www/many" "$work/dl"
head -c $((files * 4096)) /dev/urandom | (cd "$www/many" && split -b 4096 -a 5 -d - f)
head -c $((big_mib * 1048576)) /dev/urandom >"$www/big.bin"
head -c $((resume_mib * 1048576)) /dev/urandom >"$www/resume.bin"
printf 'notes\r\n' >"$www/Note.txt"
list() { # name kind < "path<TAB>relative" lines
    {
        test_list_header 1
        k=0
        while IFS='	' read -r path rel; do
            k=$((k + 1))
            test_list_entry "F$k" "$rel" "$path"
        done
    } >"$www/$1.dat"
}
(cd "$www/many" && ls) | sed "s|.*|$www/many/&	many\\\\&|" | list M1
printf '%s\tbig.bin\n' "$www/big.bin" | list B1
printf '%s\tresume.bin\n' "$www/resume.bin" | list R1
: | list E1
chmod -R a+rX "$www"

# --- the servers -------------------------------------------------------------
test_peers "$www" || exit 1
web=$test_web socks=$test_socks tiny=$test_connect
base="http://127.0.0.1:$web/"

with_wine=0
if [ -f "$exe" ] && command -v wine >/dev/null 2>&1; then
    test_wine_start >/dev/null 2>&1 && with_wine=1
    # The hidden windows of a silent run need a display: the checkout's Xvfb,
    # stopped at the end when this script started it.
    if [ -z "${DISPLAY:-}" ]; then
        pidf="$UPDATE_WINE_ROOT/xvfb.pid"
        { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; } || started_xvfb=1
        test_display_start >/dev/null 2>&1 || with_wine=0
    fi
fi
[ $with_wine -eq 1 ] || echo "transfer_peers: no $exe or no Wine: Wine rows skipped"

# A client pid that is surely gone, so that no run waits for a client.
sh -c : &
gone=$!
wait "$gone"

# --- one run of each contender -------------------------------------------------
# program DIR KIND URL PROXY: a fresh program directory (no installed copies)
# for KIND native or wine; PROXY none, socks5 or connect.
program() {
    rm -rf "$1"
    mkdir -p "$1"
    if [ "$2" = native ]; then cp "$native" "$1/transfer_bench"; else cp "$exe" "$1/Update.exe"; fi
    printf '[Config]\r\nDownUrl=%s\r\n' "$3" >"$1/Update.ini"
    case "$4" in
    socks5) printf '[SocksParam]\r\nUseSocks=1\r\nSocksType=2\r\nSocksHost=127.0.0.1\r\nSocksPort=%s\r\nSocksAuth=0\r\n' "$socks" >"$1/Proxy.ini" ;;
    connect) printf '[SocksParam]\r\nUseSocks=1\r\nSocksType=3\r\nSocksHost=127.0.0.1\r\nSocksPort=%s\r\nSocksAuth=0\r\n' "$tiny" >"$1/Proxy.ini" ;;
    esac
}
# update KIND MARKET DIR: a silent update; its time in ms, or "fail".
update() {
    t0=$(now_ms)
    if [ "$1" = native ]; then
        (cd "$3" && timeout 600 ./transfer_bench "$gone" "$2" 0 "" "" 0 >"$3.out" 2>&1 </dev/null)
    else
        (cd "$3" && timeout 600 wine Update.exe "$gone" "$2" 0 "" "" 0 >"$3.out" 2>&1 </dev/null)
    fi
    rc=$?
    t=$(($(now_ms) - t0))
    # A silent update ends with the module handle, 0x400000: status 0
    # natively, 0 or 1 from wine. The installed files are checked apart.
    case "$1.$rc" in native.0 | wine.0 | wine.1) echo "$t" ;; *) echo fail ;; esac
}
# installed DIR LIST: whether every file of the list is installed in DIR, whole.
installed() {
    tr -d '\r' <"$www/$2.dat" | awk -F '\001' -v dir="$1" 'NF >= 5 {
        gsub(/\\/, "/", $2); printf "%s  %s/%s\n", tolower($5), dir, $2 }' >"$work/expected.md5"
    md5sum -c --quiet --status "$work/expected.md5" 2>/dev/null
}
# curl_pipeline LIST PROXY: curl fetching every file of the list in one
# process, then md5sum and cp of them; its time in ms, or "fail".
curl_pipeline() {
    rm -rf "$work/dl" "$work/inst"
    mkdir -p "$work/dl" "$work/inst"
    tr -d '\r' <"$www/$1.dat" | awk -F '\001' -v base="$base" -v dl="$work/dl" 'NF >= 5 {
        gsub(/\\/, "/", $2); n = $2; gsub(/\//, "_", n)
        printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", base, $2, dl, n }' >"$work/curl.cfg"
    set -- -s -f --noproxy '*'
    case "$2" in
    socks5) set -- -s -f --socks5 "127.0.0.1:$socks" ;;
    connect) set -- -s -f --proxytunnel --proxy "http://127.0.0.1:$tiny" ;;
    esac
    t0=$(now_ms)
    curl "$@" -K "$work/curl.cfg" &&
        (cd "$work/dl" && find . -type f -print0 | xargs -0 md5sum >/dev/null) &&
        cp -r "$work/dl/." "$work/inst/" || { echo fail; return; }
    echo $(($(now_ms) - t0))
}
# best_of KIND...: "best worst" of $rounds runs of the command, or "fail".
best_of() {
    b="" w=0
    i=0
    while [ $i -lt "$rounds" ]; do
        t=$("$@")
        [ "$t" = fail ] && { echo fail; return; }
        { [ -z "$b" ] || [ "$t" -lt "$b" ]; } && b=$t
        [ "$t" -gt "$w" ] && w=$t
        i=$((i + 1))
    done
    echo "$b $w"
}
run_update() { # kind market proxy list: one checked run
    program "$work/p" "$1" "$base" "$3"
    t=$(update "$1" "$2" "$work/p")
    if [ "$t" != fail ] && [ -n "$4" ] && ! installed "$work/p" "$4"; then
        echo "transfer_peers: $1 $2 $3: not every file installed: $(tail -3 "$work/p.out")" >&2
        t=fail
    fi
    [ "$t" = fail ] && echo "transfer_peers: $1 $2 $3 failed: $(tail -3 "$work/p.out")" >&2
    echo "$t"
}

status=0
startup=0
if [ $with_wine -eq 1 ]; then
    # A first run after the prefix started pays Wine's own set-up (seconds):
    # not counted, or it would be taken off every Wine row.
    run_update wine E1 none "" >/dev/null
    r=$(best_of run_update wine E1 none "")
    if [ "$r" = fail ]; then status=1; else
        startup=${r% *}
        echo "wine start-up (silent run of an empty list): best ${startup} ms, slowest ${r#* } ms of $rounds"
    fi
fi

row() { # name list proxy
    c=$(best_of curl_pipeline "$2" "$3")
    n=$(best_of run_update native "$2" "$3" "$2")
    wn=fail
    [ $with_wine -eq 1 ] && wn=$(best_of run_update wine "$2" "$3" "$2")
    if [ "$c" = fail ] || [ "$n" = fail ]; then
        echo "$1: failed (curl $c, native $n)"
        status=1
        return
    fi
    awk -v name="$1" -v c="$c" -v n="$n" -v w="$wn" -v s="$startup" 'BEGIN {
        split(c, cc, " "); split(n, nn, " ")
        printf "%-16s curl+md5sum+cp %6d ms (spread %.2f)  native %6d ms (spread %.2f) = %.2fx curl",
            name, cc[1], cc[2] / cc[1], nn[1], nn[2] / nn[1], nn[1] / cc[1]
        if (w != "fail") {
            split(w, ww, " ")
            printf "  wine %6d ms (spread %.2f) = %.2fx curl, %.2fx without start-up",
                ww[1], ww[2] / ww[1], ww[1] / cc[1], (ww[1] - s) / cc[1]
        }
        printf "\n" }'
    [ $with_wine -eq 1 ] && [ "$wn" = fail ] && status=1
}

echo "transfer_bench: $files files of 4 KiB, $big_mib MiB, best of $rounds (times: lower is better; goal for the native many rows: at most 1.2x curl)"
if [ "${TRANSFER_ONLY:-}" = "" ] || [ "${TRANSFER_ONLY:-}" = many ]; then
    row "many direct" M1 none
    row "many socks5" M1 socks5
    row "many connect" M1 connect
    c=$(awk '$6 > 1' "$work/nginx/access.log" | wc -l)
    echo "  nginx served $(wc -l <"$work/nginx/access.log") requests, $c of them on a reused connection"
fi
if [ "${TRANSFER_ONLY:-}" = "" ] || [ "${TRANSFER_ONLY:-}" = big ]; then
    row "big direct" B1 none
fi

# --- resume --------------------------------------------------------------------
if [ "${TRANSFER_ONLY:-}" = "" ] || [ "${TRANSFER_ONLY:-}" = resume ]; then
    size=$(stat -c %s "$www/resume.bin")
    test_bg "$work/rserver.err" python3 "$root/tests/support/http_server.py" --root "$www" --port-file "$work/rport" \
        --log "$work/rlog" --rule "/resume.bin cut $((size / 2)) times=1"
    test_poll 100 [ -s "$work/rport" ]
    rurl="http://127.0.0.1:$(cat "$work/rport")/"
    program "$work/r" native "$rurl" none
    i=0
    # The first run breaks at half; the next one (as many as the engine
    # needs, at most three) finishes it.
    while [ $i -lt 4 ] && ! installed "$work/r" R1; do
        update native r1 "$work/r" >/dev/null
        i=$((i + 1))
    done
    sent=$(grep -F ' /resume.bin ' "$work/rlog" | sed -n 's/.* sent=\([0-9]*\) .*/\1/p' | awk '{s += $1} END {print s + 0}')
    # Only a run that asked for the rest of the file resumed it.
    ranged=$(grep -F ' /resume.bin ' "$work/rlog" | grep -c ' range=bytes=[1-9]')
    if ! installed "$work/r" R1; then
        echo "resume: not installed after $i runs: $(tail -3 "$work/r.out")"
        status=1
    elif [ "$ranged" -eq 0 ]; then
        awk -v s="$sent" -v z="$size" -v runs="$i" 'BEGIN {
            printf "resume           not measured: no run asked for the rest of the file (no Range request); the %d runs fetched %.3f x the file\n", runs, s / z }'
    else
        awk -v s="$sent" -v z="$size" -v runs="$i" 'BEGIN {
            printf "resume           %d MiB cut at half, finished in %d runs: the server sent %.3f x the file (goal: at most 1.05)\n", z / 1048576, runs, s / z }'
    fi
fi
exit $status
