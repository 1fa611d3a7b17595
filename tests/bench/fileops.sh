#!/bin/sh
# What a silent update costs per file in file operations, and where the time
# of a large one goes. Not a CI test: run it by hand before and after a
# change to the per-file work.
#
#   tests/bench/fileops.sh [TRANSFER_BENCH [UPDATE_EXE]]
# The file operations per chosen, downloaded and applied file, natively (the
# system calls of the native updater, strace -f) and under Wine (the requests
# Update.exe makes to the Wine server, from its protocol trace, wineserver
# -d1). Each case updates FILEOPS_FILES files of 4 KiB (200) below a
# directory of the program, once with all of them and once with half as
# many; the counts are the two runs' difference over the files between them,
# so that what a run does once (start-up, the list, the notes, the end)
# cancels out (tests/bench/farlink_fileops.py counts them).
#   new      no installed copies: download, then copy;
#   replace  an older copy of every file installed: download, backup, copy.
# TRANSFER_BENCH is the native updater (build/release/tests/bench/
# transfer_bench), UPDATE_EXE the Windows build (build/mingw/src/driver/
# Update.exe); the Wine rows are skipped without it or without Wine.
# FILEOPS_SHOW=1 also lists the native system calls on one file of the middle
# of the queue, in order.
#
#   tests/bench/fileops.sh --phases UPDATE_EXE...
# The phases of a silent update under Wine that replaces an installed file of
# FILEOPS_BIG_MIB MiB (512) with a new one of the same size, marked by the
# Wine server's own system calls (strace -f -ttt: under Wine the server opens
# and renames the files), with curl, md5sum and cp of the same file timed
# beside it; each build given (before and after a change) in turn,
# FILEOPS_ROUNDS rounds (2), a row per run:
#   start     Wine's start-up and the list, to the partial copy's creation
#   download  to the partial copy moved into Update\ (digested on the way)
#   apply     from there to the backup's temporary file (journal, pass start)
#   backup    from the backup's temporary file to its move into Backup\
#   between   from there to the copy's temporary file
#   copy      from the copy's temporary file to its move over the file
#   end       from there to the process's end
#
# Everything is served by nginx on 127.0.0.1. FILEOPS_WINE_ROOT: the Wine
# root (build/fileops-wine): a prefix of its own, whose server is restarted
# with tracing on.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
test_root=$root
test_name=fileops
. "$root/tests/lib/common.sh"
command -v strace >/dev/null 2>&1 || { echo "fileops: strace is needed (apt-get install strace)"; exit 1; }
mode=counts
if [ "${1:-}" = --phases ]; then
    mode=phases
    shift
    [ $# -ge 1 ] || { echo "usage: tests/bench/fileops.sh --phases UPDATE_EXE..."; exit 2; }
else
    native=${1:-$root/build/release/tests/bench/transfer_bench}
    exe=${2:-$root/build/mingw/src/driver/Update.exe}
    [ -x "$native" ] || { echo "fileops: no $native (scripts/build.sh --target transfer_bench release)"; exit 1; }
    native=$(cd "$(dirname "$native")" && pwd)/$(basename "$native")
fi
test_work fileops
work=$test_work
www="$work/www"
mkdir -p "$www"
printf 'notes\r\n' >"$www/Note.txt"
: >"$www/E.dat"
# A client pid that is surely gone, so that no run waits for a client.
gone=$(sh -c 'echo $$')

# serve: nginx on $www, at $url.
serve() {
    chmod -R a+rX "$www"
    port=$(test_free_port)
    "$root/tests/support/nginx.sh" start "$work/nginx" "$port" "$www" || exit 1
    url="http://127.0.0.1:$port/"
}
# program DIR EXE [OLD]: a fresh program directory running EXE (copied under
# its own name), with the files of the directory OLD installed.
program() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$2" "$1/"
    printf '[Config]\r\nDownUrl=%s\r\n' "$url" >"$1/Update.ini"
    [ -z "${3:-}" ] || cp -r "$3/." "$1/"
}
# update DIR LIST [WRAPPER...]: a silent update of LIST by the program of DIR.
update() {
    dir=$1 lst=$2
    shift 2
    if [ -f "$dir/Update.exe" ]; then set -- "$@" wine Update.exe; else set -- "$@" ./transfer_bench; fi
    (cd "$dir" && "$@" "$gone" "$lst" 0 "" "" 0 >"$dir.out" 2>&1 </dev/null)
}

# --- Wine: a prefix of our own whose server runs as told ------------------------
server_pid=""
started_xvfb=0
test_at_exit() {
    if [ -n "$server_pid" ]; then
        wineserver -k 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    [ "$started_xvfb" = 1 ] && "$root/scripts/xvfb.sh" stop >/dev/null 2>&1
}
wine_setup() {
    export UPDATE_WINE_ROOT="${FILEOPS_WINE_ROOT:-$root/build/fileops-wine}"
    test_wine_start >/dev/null 2>&1 || { echo "fileops: the Wine prefix did not start"; return 1; }
    if [ -z "${DISPLAY:-}" ]; then
        pidf="$UPDATE_WINE_ROOT/xvfb.pid"
        { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; } || started_xvfb=1
        test_display_start >/dev/null 2>&1 || { echo "fileops: no display for Wine"; return 1; }
    fi
}
# own_server LOG EXE COMMAND...: the prefix's server restarted as COMMAND,
# whose standard error (the trace) goes to LOG; Wine's services started by
# an untraced run of EXE, so that the traced ones end with the updater.
own_server() {
    log=$1 warm=$2
    shift 2
    timeout 60 "$root/scripts/wine-prefix.sh" stop >/dev/null 2>&1
    "$@" 2>"$log" &
    server_pid=$!
    test_poll 100 [ -s "$log" ]
    program "$work/warm" "$warm"
    update "$work/warm" E
}
stop_server() {
    wineserver -k 2>/dev/null
    wait "$server_pid"
    server_pid=""
}

# --- the phases of a large update ---------------------------------------------------
if [ "$mode" = phases ]; then
    mib=${FILEOPS_BIG_MIB:-512}
    rounds=${FILEOPS_ROUNDS:-2}
    mkdir -p "$work/old"
    head -c $((mib * 1048576)) /dev/urandom >"$www/big.bin"
    head -c $((mib * 1048576)) /dev/urandom >"$work/old/big.bin"
    { test_list_header 1; test_list_entry F1 big.bin "$www/big.bin"; } >"$www/B.dat"
    part=$(printf 'big.bin' | md5sum | cut -c1-32 | tr a-f A-F)
    serve
    wine_setup || exit 1
    own_server "$work/server.strace" "$1" strace -f -ttt -qq -e trace=openat,rename,renameat,renameat2 \
        wineserver -f -p
    echo "fileops: one file of $mib MiB replaced by a silent update under Wine (ms; Wine's start-up is in start)"
    printf '%-20s %7s %8s %7s %7s %7s %7s %7s %7s   %s\n' build start download apply backup between copy end total \
        "curl+md5sum+cp"
    status=0
    r=1
    while [ $r -le "$rounds" ]; do
        rm -rf "$work/dl" "$work/inst"
        mkdir -p "$work/dl" "$work/inst"
        sync
        t0=$(date +%s%N)
        curl -s -f --noproxy '*' -o "$work/dl/big.bin" "${url}big.bin" && md5sum "$work/dl/big.bin" >/dev/null &&
            cp "$work/dl/big.bin" "$work/inst/big.bin"
        peer=$((($(date +%s%N) - t0) / 1000000))
        for exe; do
            p="$work/p"
            program "$p" "$exe" "$work/old"
            sync
            mark=$(wc -l <"$work/server.strace")
            t0=$(date +%s.%N)
            update "$p" B
            t1=$(date +%s.%N)
            if ! cmp -s "$www/big.bin" "$p/big.bin" || ! cmp -s "$work/old/big.bin" "$p/Backup/big.bin"; then
                echo "fileops: $exe did not update big.bin: $(tail -3 "$p.out")"
                status=1
                continue
            fi
            tail -n "+$((mark + 1))" "$work/server.strace" | awk -v t0="$t0" -v t1="$t1" -v p="$p/" -v part="$part" \
                -v name="$(basename "$(dirname "$exe")")/$(basename "$exe")" -v peer="$peer" '
                function at(ts) { return (ts - t0) * 1000 }
                match($0, /[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]+\.[0-9]+/) { ts = substr($0, RSTART, RLENGTH) }
                !s && index($0, "Temp/" part ".part") && /O_CREAT/ { s = at(ts) }
                s && !d && /rename/ && index($0, p "Update/big.bin") { d = at(ts) }
                d && !b0 && index($0, p "Backup/") && /O_CREAT/ { b0 = at(ts) }
                b0 && !b1 && /rename/ && index($0, p "Backup/big.bin\"") { b1 = at(ts) }
                b1 && !c0 && /O_CREAT/ && index($0, p) && !index($0, p "Backup/") && !index($0, p "Temp/") && !index($0, p "Logs/") { c0 = at(ts) }
                c0 && !c1 && /rename/ && index($0, p "big.bin\"") { c1 = at(ts) }
                END {
                    total = (t1 - t0) * 1000
                    printf "%-20s %7d %8d %7d %7d %7d %7d %7d %7d   %d\n", name, s, d - s, b0 - d, b1 - b0, c0 - b1, c1 - c0, total - c1, total, peer
                }'
        done
        r=$((r + 1))
    done
    stop_server
    exit $status
fi

# --- the file operations per file ---------------------------------------------------
files=${FILEOPS_FILES:-200}
half=$((files / 2))
count="python3 $root/tests/bench/farlink_fileops.py"
# The release: D\f00000 ... (list A), its first half (list H); older copies.
mkdir -p "$www/D" "$work/old/D"
head -c $((files * 4096)) /dev/urandom | (cd "$www/D" && split -b 4096 -a 5 -d - f)
head -c $((files * 4096)) /dev/urandom | (cd "$work/old/D" && split -b 4096 -a 5 -d - f)
list() { # name count
    {
        test_list_header 1
        k=0
        for f in $( (cd "$www/D" && ls) | head -n "$2"); do
            k=$((k + 1))
            test_list_entry "F$k" "D\\$f" "$www/D/$f"
        done
    } >"$www/$1.dat"
}
list A "$files"
list H "$half"
first='D\f00000'
middle=f$(printf '%05d' $((half / 2)))
serve

# checked DIR LIST [WRAPPER...]: update, then every file of LIST installed.
checked() {
    dir=$1 lst=$2
    update "$@"
    tr -d '\r' <"$www/$lst.dat" | awk -F '\001' -v dir="$dir" 'NF >= 5 {
        gsub(/\\/, "/", $2); printf "%s  %s/%s\n", tolower($5), dir, $2 }' >"$work/expected.md5"
    md5sum -c --quiet --status "$work/expected.md5" 2>/dev/null && return 0
    echo "fileops: $lst in $dir: not every file installed: $(tail -3 "$dir.out")"
    status=1
}
# installed CASE: the directory of the installed copies of CASE.
installed() { [ "$1" = replace ] && echo "$work/old"; }

# show PROGRAM TRACE: the traced system calls on the file $middle, in
# order: each call that names it or its partial copy, with the calls that
# name no file of the queue just before it (the checks of its directories).
show() {
    for f in $( (cd "$www/D" && ls) | head -n "$files"); do
        printf '%s %s\n' "$(printf 'D\\%s' "$f" | md5sum | cut -c1-32 | tr a-f A-F)" "$f"
    done >"$work/parts"
    echo "  the system calls on D\\$middle (with those on directories just before each), in order:"
    # The updater's main thread: the one that moves the copies into place;
    # the log writer's lines are left out.
    pid=$(grep -m1 ' rename(' "$2" | cut -d' ' -f1)
    awk -v m="$middle" -v prog="$1/" -v pid="$pid" '
        NR == FNR { part[$1] = $2; next }
        $1 != pid || /Logs\// || /resumed>/ { next }
        index($0, prog) == 0 && $0 !~ /<(Temp|Update|Backup|D)[/>]/ { next }
        {
            f = ""
            if (match($0, /[<"][^<>"]*f[0-9][0-9][0-9][0-9][0-9]/)) f = substr($0, RSTART + RLENGTH - 6, 6)
            else if (match($0, /[0-9A-F]{32}\.part/)) f = part[substr($0, RSTART, 32)]
            if (f == "") { held[++n] = $0; next }
            if (f == m) for (i = 1; i <= n; i++) print "    " held[i]
            if (f == m) print "    " $0
            n = 0
        }' "$work/parts" "$2" | sed -e "s|AT_FDCWD<$1>, ||" -e "s|$1/||g" -e 's/^\(    \)[0-9]* /\1/' | cut -c1-160
}

status=0
echo "fileops: $files files of 4 KiB against $half (per file: the difference over $((files - half)) files)"
for case in new replace; do
    echo "case $case:"
    program "$work/na" "$native" "$(installed $case)"
    program "$work/nb" "$native" "$(installed $case)"
    checked "$work/na" A strace -f -y -qq -o "$work/na.strace"
    checked "$work/nb" H strace -f -y -qq -o "$work/nb.strace"
    $count strace --dir D --first "$first" --label "native, system calls" \
        "$work/na" "$work/na.strace" "$files" "$work/nb" "$work/nb.strace" "$half" || status=1
    if [ "${FILEOPS_SHOW:-}" = 1 ]; then
        show "$work/na" "$work/na.strace"
    fi
done

if [ ! -f "$exe" ] || ! command -v wine >/dev/null 2>&1; then
    echo "fileops: no $exe or no Wine: Wine rows skipped"
    exit $status
fi
wine_setup || exit 1
for case in new replace; do
    echo "case $case, under Wine:"
    own_server "$work/server.trace" "$exe" wineserver -f -p -d1
    program "$work/wa" "$exe" "$(installed $case)"
    program "$work/wb" "$exe" "$(installed $case)"
    checked "$work/wa" A
    checked "$work/wb" H
    stop_server
    $count server --dir D --first "$first" --label "Wine, requests to the Wine server" \
        "$work/wa" "$work/server.trace" "$files" "$work/wb" "$work/server.trace" "$half" || status=1
done
exit $status
