#!/bin/sh
# Silent updates timed against curl in the same run, over a simulated distant
# link (tests/bench/farlink.py: FARLINK_RATE Mbit/s each way, 20, and
# FARLINK_DELAY ms one way, 25) and on loopback, all on 127.0.0.1:
#
#   relay    the relay checked against itself: one curl of a 10 MB file,
#            50 small requests over one kept connection, and 4 curls of
#            2.5 MB at once (sharing the rate), each against what the link's
#            rate and round trip allow.
#   far      FARLINK_FILES new files of 4 KiB (500), no installed copies,
#            through the relay: the native run of the engine (transfer_bench)
#            and Update.exe under Wine against one curl process fetching
#            every URL over one kept connection; directly, through dante
#            (SOCKS 5) and through tinyproxy (CONNECT), the relay between
#            the proxy and nginx.
#   many     FARLINK_MANY new files of 4 KiB (2000), loopback, against curl,
#            then md5sum and cp of the files.
#   big      one new file of FARLINK_BIG_MIB MiB (512), loopback, against
#            curl, md5sum and cp.
#   fileops  the far update's file operations per chosen, downloaded and
#            applied file (tests/bench/farlink_fileops.py, from a run of
#            FARLINK_FILES files and one of half as many): natively the
#            system calls (strace -f); under Wine the requests to the Wine
#            server (a server of the prefix's own, restarted with -d1 to
#            trace its protocol), the Wine process's own system calls and
#            the server's (strace -f). On loopback: the link changes no
#            file operation.
# FARLINK_ONLY: the sections to run (blank-separated), all by default.
#
# Every contender runs once per round, in turn, FARLINK_ROUNDS rounds (3);
# each row prints the median time of each contender with its spread (slowest
# over fastest) and the median of the per-round ratios with their range.
# Wine's start-up (a silent run of an empty list, directly to nginx, in the
# same round) is taken off each Wine time of its round; natively nothing is.
# Usage: tests/bench/farlink_bench.sh TRANSFER_BENCH   (tests/bench/run.sh farlink)
# NET_MINGW_BUILD: another MinGW build directory (its src/driver/Update.exe).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:?usage: farlink_bench.sh TRANSFER_BENCH}
far_files=${FARLINK_FILES:-500}
many_files=${FARLINK_MANY:-2000}
big_mib=${FARLINK_BIG_MIB:-512}
rounds=${FARLINK_ROUNDS:-3}
rate=${FARLINK_RATE:-20}
delay=${FARLINK_DELAY:-25}
only=${FARLINK_ONLY:-relay far many big fileops}
exe="${NET_MINGW_BUILD:-$root/build/mingw}/src/driver/Update.exe"
test_root=$root
test_name=farlink_bench
. "$root/tests/lib/common.sh"
test_work farlink-bench
work=$test_work
started_xvfb=0
test_at_exit() { [ "$started_xvfb" = 1 ] && "$root/scripts/xvfb.sh" stop >/dev/null 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wanted() { case " $only " in *" $1 "*) return 0 ;; esac; return 1; }
[ -x "$native" ] || { echo "farlink_bench: no $native"; exit 1; }

# --- the release: lists F1 (far), M1 (many), B1 (big), E1 (empty) -------------
www="$work/www"
mkdir -p "$www"
files_of() { # dir count: COUNT random files of 4 KiB in WWW/DIR
    mkdir -p "$www/$1"
    head -c $(($2 * 4096)) /dev/urandom | (cd "$www/$1" && split -b 4096 -a 5 -d - f)
}
list() { # name < "path<TAB>relative" lines
    {
        test_list_header 1
        k=0
        while IFS='	' read -r path rel; do
            k=$((k + 1))
            test_list_entry "F$k" "$rel" "$path"
        done
    } >"$www/$1.dat"
}
list_dir() { # name dir
    (cd "$www/$2" && ls) | sed "s|.*|$www/$2/&	$2\\\\&|" | list "$1"
}
files_of far "$far_files"
list_dir F1 far
if wanted many; then
    files_of many "$many_files"
    list_dir M1 many
fi
if wanted big; then
    head -c $((big_mib * 1048576)) /dev/urandom >"$www/big.bin"
    printf '%s\tbig.bin\n' "$www/big.bin" | list B1
fi
: | list E1
printf 'notes\r\n' >"$www/Note.txt"
if wanted relay; then
    head -c 10000000 /dev/urandom >"$www/ten.bin"
    head -c 2500000 /dev/urandom >"$www/quarter.bin"
    head -c 100 /dev/urandom >"$www/small.bin"
fi
chmod -R a+rX "$www"

# --- the servers: nginx, dante, tinyproxy, and the relay in front of nginx -----
test_peers "$www" || exit 1
web=$test_web socks=$test_socks tiny=$test_connect
access="$work/nginx/access.log"
test_bg "$work/farlink.log" python3 "$root/tests/bench/farlink.py" --listen 0 --to "$web" \
    --rate "$rate" --delay "$delay" --port-file "$work/farlink.port"
relay_pid=${test_pids##* }
test_poll 100 [ -s "$work/farlink.port" ] || { echo "farlink_bench: the relay did not start: $(cat "$work/farlink.log")"; exit 1; }
link=$(cat "$work/farlink.port")
near="http://127.0.0.1:$web/"
far="http://127.0.0.1:$link/"
# How late the relay's deliveries were so far (its SIGUSR1 line).
relay_lateness() {
    n=$(grep -c '^farlink:' "$work/farlink.log")
    kill -USR1 "$relay_pid"
    test_poll 50 [ "$(grep -c '^farlink:' "$work/farlink.log")" -gt "$n" ]
    grep '^farlink:' "$work/farlink.log" | tail -1 | sed 's/^farlink: /  relay: /'
}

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
[ $with_wine -eq 1 ] || echo "farlink_bench: no $exe or no Wine: Wine rows skipped"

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
# The command line of a silent update of MARKET by KIND (after cd to its
# program directory), with any wrapper (strace) before it.
update_command() { # kind market [wrapper...]
    kind=$1 market=$2
    shift 2
    if [ "$kind" = native ]; then
        "$@" ./transfer_bench "$gone" "$market" 0 "" "" 0
    else
        "$@" wine Update.exe "$gone" "$market" 0 "" "" 0
    fi
}
# update KIND MARKET DIR: a silent update; its time in ms, or "fail".
update() {
    t0=$(now_ms)
    (cd "$3" && update_command "$1" "$2" timeout 900 >"$3.out" 2>&1 </dev/null)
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
# run_update KIND MARKET URL PROXY LIST: one checked run in a fresh
# directory; its time in ms, or "fail".
run_update() {
    program "$work/p" "$1" "$3" "$4"
    t=$(update "$1" "$2" "$work/p")
    if [ "$t" != fail ] && [ -n "$5" ] && ! installed "$work/p" "$5"; then
        echo "farlink_bench: $1 $2 $4: not every file installed: $(tail -3 "$work/p.out")" >&2
        t=fail
    fi
    [ "$t" = fail ] && echo "farlink_bench: $1 $2 $4 failed: $(tail -3 "$work/p.out")" >&2
    echo "$t"
}
# curl_files LIST URL PROXY CHECK: one curl process fetching every file of the
# list in turn (one kept connection: no --parallel), then with CHECK=yes
# md5sum and cp of them; its time in ms, or "fail".
curl_files() {
    rm -rf "$work/dl" "$work/inst"
    mkdir -p "$work/dl" "$work/inst"
    tr -d '\r' <"$www/$1.dat" | awk -F '\001' -v base="$2" -v dl="$work/dl" 'NF >= 5 {
        gsub(/\\/, "/", $2); n = $2; gsub(/\//, "_", n)
        printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", base, $2, dl, n }' >"$work/curl.cfg"
    check=$4
    case "$3" in
    socks5) set -- --socks5 "127.0.0.1:$socks" ;;
    connect) set -- --proxytunnel --proxy "http://127.0.0.1:$tiny" ;;
    *) set -- --noproxy '*' ;;
    esac
    t0=$(now_ms)
    curl -s -f "$@" -K "$work/curl.cfg" || { echo fail; return; }
    if [ "$check" = yes ]; then
        if ! (cd "$work/dl" && find . -type f -print0 | xargs -0 md5sum >/dev/null) ||
            ! cp -r "$work/dl/." "$work/inst/"; then
            echo fail
            return
        fi
    fi
    echo $(($(now_ms) - t0))
}
# connections FROM: "R requests over C connections" logged by nginx after
# line FROM of its access log.
connections() {
    tail -n "+$(($1 + 1))" "$access" | awk '{ n++; c[$5] = 1 } END { k = 0; for (i in c) k++; printf "%d requests over %d connection%s", n, k, k == 1 ? "" : "s" }'
}
log_lines() { wc -l <"$access"; }

status=0
# row NAME LIST URL PROXY CHECK: the contenders in turn, $rounds rounds; the
# times go to $work/NAME.times as "contender round ms".
row() {
    name=$1 lst=$2 url=$3 proxy=$4 check=$5
    times="$work/$(echo "$name" | tr ' ' _).times"
    : >"$times"
    r=1
    while [ $r -le "$rounds" ]; do
        mark=$(log_lines)
        t=$(curl_files "$lst" "$url" "$proxy" "$check")
        [ $r -eq 1 ] && curl_conns=$(connections "$mark")
        echo "curl $r $t" >>"$times"
        mark=$(log_lines)
        t=$(run_update native "$lst" "$url" "$proxy" "$lst")
        [ $r -eq 1 ] && native_conns=$(connections "$mark")
        echo "native $r $t" >>"$times"
        if [ $with_wine -eq 1 ]; then
            echo "startup $r $(run_update wine E1 "$near" none "")" >>"$times"
            mark=$(log_lines)
            t=$(run_update wine "$lst" "$url" "$proxy" "$lst")
            [ $r -eq 1 ] && wine_conns=$(connections "$mark")
            echo "wine $r $t" >>"$times"
        fi
        r=$((r + 1))
    done
    if grep -q ' fail$' "$times"; then
        echo "$name: failed ($(grep ' fail$' "$times" | cut -d' ' -f1 | sort -u | tr '\n' ' '))"
        status=1
        return
    fi
    peer="curl"
    [ "$check" = yes ] && peer="curl+md5sum+cp"
    awk -v name="$name" -v peer="$peer" '
        function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
        function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
        function summary(who,   a, i) {
            for (i = 1; i <= rounds; i++) a[i] = t[who, i]
            sort(a, rounds)
            return sprintf("%d ms (spread %.2f)", median(a, rounds), a[rounds] / a[1])
        }
        function ratio(who, off,   a, i) {
            for (i = 1; i <= rounds; i++) a[i] = (t[who, i] - (off ? t["startup", i] : 0)) / t["curl", i]
            return sprintf("%.2fx (%.2f-%.2f)", median(a, rounds), a[1], a[rounds])
        }
        { t[$1, $2] = $3; if ($2 > rounds) rounds = $2; have[$1] = 1 }
        END {
            printf "%-12s %s %s; native %s = %s", name, peer, summary("curl"), summary("native"), ratio("native", 0)
            if (have["wine"])
                printf "; wine %s, start-up %s: %s without start-up", summary("wine"), summary("startup"), ratio("wine", 1)
            printf "\n" }' "$times"
    echo "  connections: curl $curl_conns; native $native_conns${wine_conns:+; wine $wine_conns}"
}

if [ $with_wine -eq 1 ]; then
    # A first run after the prefix started pays Wine's own set-up (seconds):
    # not counted, or the first round's start-up would take it off.
    run_update wine E1 "$near" none "" >/dev/null
fi

if wanted relay; then
    echo "relay: $rate Mbit/s each way, $delay ms one way (the ideal: the bytes at the rate plus the round trips)"
    rtt=$((2 * delay))
    # time_total of each transfer, in s.
    one=$(curl -s -f --noproxy '*' -o /dev/null -w '%{time_total}' "${far}ten.bin") || one=fail
    awk -v t="$one" -v rate="$rate" -v rtt="$rtt" 'BEGIN {
        ideal = 10e6 * 8 / (rate * 1e6) + 2 * rtt / 1000
        printf "  one curl of 10 MB:                 %.3f s, ideal %.3f s (set-up and request: 2 round trips) = %.3fx\n", t, ideal, t / ideal }'
    : >"$work/small.cfg"
    i=0
    while [ $i -lt 50 ]; do printf 'url = "%ssmall.bin"\noutput = "/dev/null"\n' "$far" >>"$work/small.cfg"; i=$((i + 1)); done
    mark=$(log_lines)
    t0=$(now_ms)
    curl -s -f --noproxy '*' -K "$work/small.cfg" || echo "  the 50 small requests failed"
    t=$(($(now_ms) - t0))
    awk -v t="$t" -v rtt="$rtt" -v c="$(connections "$mark")" 'BEGIN {
        printf "  50 small requests, one connection: %.3f s, ideal %.3f s (51 round trips) = %.3fx (%s)\n", t / 1000, 51 * rtt / 1000, t / (51 * rtt), c }'
    pids=""
    t0=$(now_ms)
    for i in 1 2 3 4; do
        curl -s -f --noproxy '*' -o /dev/null -w '%{time_total}\n' "${far}quarter.bin" >"$work/quarter.$i" &
        pids="$pids $!"
    done
    for p in $pids; do wait "$p"; done
    all=$(($(now_ms) - t0))
    awk -v rate="$rate" -v rtt="$rtt" -v all="$all" 'BEGIN { ideal = 4 * 2.5e6 * 8 / (rate * 1e6) + 2 * rtt / 1000 }
        { t[NR] = $1 } END {
        printf "  4 curls of 2.5 MB at once:         %.3f %.3f %.3f %.3f s each, %.3f s for all, ideal for the 10 MB at the shared rate %.3f s = %.3fx\n",
            t[1], t[2], t[3], t[4], all / 1000, ideal, all / 1000 / ideal }' \
        "$work/quarter.1" "$work/quarter.2" "$work/quarter.3" "$work/quarter.4"
    relay_lateness
fi

if wanted far; then
    echo "far: $far_files new files of 4 KiB through the relay, $rounds rounds (median; times: lower is better)"
    row "far direct" F1 "$far" none no
    row "far socks5" F1 "$far" socks5 no
    row "far connect" F1 "$far" connect no
    # tinyproxy passes a response on in pieces of 2 KiB without TCP_NODELAY:
    # the last, short piece waits for the client's delayed acknowledgement.
    # What that costs curl without the relay:
    t=$(curl_files F1 "$near" connect no)
    awk -v t="$t" -v n="$far_files" 'BEGIN {
        printf "  curl through tinyproxy on loopback (no relay): %d ms for the same files, %.1f ms a file\n", t, t / n }'
    relay_lateness
fi
if wanted many; then
    echo "many: $many_files new files of 4 KiB on loopback, $rounds rounds"
    row "many direct" M1 "$near" none yes
fi
if wanted big; then
    echo "big: one new file of $big_mib MiB on loopback, $rounds rounds"
    row "big direct" B1 "$near" none yes
fi

# --- file operations ------------------------------------------------------------
if wanted fileops; then
    count="python3 $root/tests/bench/farlink_fileops.py"
    half=$((far_files / 2))
    head -n $((3 + half)) "$www/F1.dat" >"$www/FH.dat"
    first=$(tr -d '\r' <"$www/F1.dat" | awk -F '\001' 'NF >= 5 { print $2; exit }')
    echo "fileops: the update of $far_files files against one of $half, on loopback (each figure: the runs' difference over $((far_files - half)) files)"
    # traced KIND LIST DIR [WRAPPER...]: a checked run of LIST in a fresh DIR.
    traced() {
        program "$3" "$1" "$near" none
        kind=$1 lst=$2 dir=$3
        shift 3
        (cd "$dir" && update_command "$kind" "$lst" "$@" >"$dir.out" 2>&1 </dev/null)
        installed "$dir" "$lst" || { echo "  $kind $lst: not every file installed: $(tail -3 "$dir.out")"; status=1; }
    }
    traced native F1 "$work/na" strace -f -y -qq -o "$work/na.strace"
    traced native FH "$work/nb" strace -f -y -qq -o "$work/nb.strace"
    $count strace --dir far --first "$first" --label "native, the updater's system calls" \
        "$work/na" "$work/na.strace" "$far_files" "$work/nb" "$work/nb.strace" "$half" || status=1
    if [ $with_wine -eq 1 ]; then
        # A Wine server of our own that traces its protocol (-d1), under
        # strace; Wine's services started by an untraced run, so that the
        # traced ones end with the updater.
        timeout 60 "$root/scripts/wine-prefix.sh" stop >/dev/null 2>&1
        strace -f -y -qq -o "$work/server.strace" wineserver -f -p -d1 2>"$work/server.trace" &
        server_pid=$!
        test_poll 100 [ -s "$work/server.trace" ]
        run_update wine E1 "$near" none "" >/dev/null
        traced wine F1 "$work/wa" strace -f -y -qq -o "$work/wa.strace"
        traced wine FH "$work/wb" strace -f -y -qq -o "$work/wb.strace"
        wineserver -k 2>/dev/null
        wait "$server_pid"
        test_wine_start >/dev/null 2>&1
        set -- --dir far --first "$first"
        $count server "$@" --label "Wine, the updater's wineserver requests" \
            "$work/wa" "$work/server.trace" "$far_files" "$work/wb" "$work/server.trace" "$half" || status=1
        $count strace "$@" --label "Wine, the updater's own system calls" \
            "$work/wa" "$work/wa.strace" "$far_files" "$work/wb" "$work/wb.strace" "$half" || status=1
        $count strace "$@" --label "Wine, the wineserver's system calls" \
            "$work/wa" "$work/server.strace" "$far_files" "$work/wb" "$work/server.strace" "$half" || status=1
    fi
fi
exit $status
