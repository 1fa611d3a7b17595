#!/bin/sh
# Faults survived by a silent update of Update.exe (Windows build, Wine):
# the server cuts a transfer once (the retry asks for the rest and the file
# arrives byte for byte); the server dies mid-transfer and stays gone (the
# bounded retries, then the error box; the next run resumes the kept copy);
# the server stalls (the client's 60 s read time-out fires, the one retry
# after a time-out stalls too: the two long waits of this script); the SOCKS
# proxy refuses; the list is replaced on the server between two runs; the
# disk runs out of space during a download (a small tmpfs as the program
# directory); an installed file is held open without sharing by another
# Windows process during the copy and after. Each: the stated box or log
# line, no hang, no corrupted installed file; a file that stays locked is
# tried on three starts, then dropped, and a listed file changed by hand is
# left alone. Usage: tests/reliability/faults.sh [--ci]
set -u
rel_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$rel_root/tests/reliability/lib.sh"
test_work update-faults
rel_work=$test_work
started_xvfb=0 server_pid="" socks_pid="" locker_pid="" mounted=""
test_at_exit() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$socks_pid" ] && kill "$socks_pid" 2>/dev/null
    [ -n "$locker_pid" ] && { touch "$rel_work/locker.stop"; sleep 0.5; kill "$locker_pid" 2>/dev/null; }
    [ -n "$mounted" ] && { umount "$mounted" 2>/dev/null || umount -l "$mounted"; }
    [ "$started_xvfb" = 1 ] && "$rel_root/scripts/xvfb.sh" stop
}

rel_prepare || exit 1
i686-w64-mingw32-gcc -O2 -o "$rel_work/locker.exe" "$rel_root/tests/reliability/locker.c" || exit 1
# Boxes need a display: the caller's, or the project's Xvfb.
if [ -z "${DISPLAY:-}" ]; then
    test_display_start || exit 1
    started_xvfb=1
fi

# Releases: version A and B of two files, with their lists.
make_release() { # dir tag big_size
    mkdir -p "$1"
    rel_file_bytes "$2:a" 3000 >"$1/a.txt"
    rel_file_bytes "$2:big" "$3" >"$1/big.dat"
    printf 'Release %s\r\n' "$2" >"$1/Note.txt"
    rel_make_list "$1"
}
make_release "$rel_work/www/rel" A 2000000
make_release "$rel_work/relB" B 1500000
make_release "$rel_work/old" old 1000000
rm -f "$rel_work/old/M1.dat" "$rel_work/old/Note.txt"

program() { # dir url: an installation of the old release
    rel_make_program "$1" "$2"
    cp "$rel_work/old/a.txt" "$rel_work/old/big.dat" "$1/"
}
same() { cmp -s "$1" "$2"; }
# check_old DIR: both installed files hold their old content.
check_old() {
    same "$1/a.txt" "$rel_work/old/a.txt" || test_fail "a.txt is not the old content"
    same "$1/big.dat" "$rel_work/old/big.dat" || test_fail "big.dat is not the old content ($(stat -c %s "$1/big.dat" 2>/dev/null) bytes)"
}
# wait_log DIR TEXT SECONDS: the log of DIR gets a line holding TEXT.
wait_log() { test_poll $(($3 * 10)) logged "$1" "$2"; }
logged() { rel_log_text "$1" | grep -qF -- "$2"; }
# box_then_end TOKEN: after its error line the process waits for its box
# "错误" to be answered (it ends on its own only after the click); the box's
# caption and text are checked by the end-to-end tests, here only that the
# process waits instead of going on. It is then ended, as the click would.
box_then_end() {
    sleep 1
    case "$("$rel_work/killer" "$1" - 0 3000)" in
    result=killed*) ;;
    *) test_fail "the process did not wait for its box" ;;
    esac
}
line_of() { rel_log_text "$1" | grep -F -- "$2" | head -1 | cut -c14-; }

start_fault_server() { # path rule (see tests/support/http_server.py)
    rm -f "$rel_work/port"
    python3 "$rel_root/tests/support/http_server.py" --root "$rel_work/www" --port-file "$rel_work/port" \
        --log "$rel_work/server.log" --rule "$1 $2" 2>"$rel_work/server.err" &
    server_pid=$!
    test_poll 100 [ -s "$rel_work/port" ]
    fault_url="http://127.0.0.1:$(cat "$rel_work/port")/rel/"
}
stop_fault_server() { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""; }

big_size=$(stat -c %s "$rel_work/www/rel/big.dat")
big_etag() { python3 -c 'import os, sys; st = os.stat(sys.argv[1]); print("\"%x-%x\"" % (st.st_size, st.st_mtime_ns))' \
    "$rel_work/www/rel/big.dat"; }
# requests_of PATH: the fault server's log lines of PATH.
requests_of() { grep -F " $1 " "$rel_work/server.log" 2>/dev/null; }
asked() { [ -n "$(requests_of "$1")" ]; }
partial_of() { printf '%s/Temp/%s.part' "$1" "$(printf '%s' "$2" | md5sum | cut -c1-32 | tr a-f A-F)"; }
no_partials() { [ -z "$(find "$1/Temp" -name '*.part*' 2>/dev/null)" ]; }

# 1. The server cuts the transfer of big.dat once: the retry asks for the
# rest (Range from the cut, If-Range with the ETag) and appends it.
: >"$rel_work/server.log"
start_fault_server /rel/big.dat "cut $((big_size / 2)) times=1"
p="$rel_work/cut-once"; program "$p" "$fault_url"
rel_run "$p" "fault-cut-once-$$" 60
[ "$rel_status" -ne 124 ] || test_fail "the run did not end"
same "$p/big.dat" "$rel_work/www/rel/big.dat" || test_fail "big.dat is not the new content byte for byte"
same "$p/a.txt" "$rel_work/www/rel/a.txt" || test_fail "a.txt was not updated"
requests_of /rel/big.dat | sed -n 2p | grep -qF "range=bytes=$((big_size / 2))- if-range=$(big_etag) status=206" ||
    test_fail "the retry did not ask for the rest: $(requests_of /rel/big.dat | tr '\n' ' ')"
[ "$(requests_of /rel/big.dat | wc -l)" -eq 2 ] || test_fail "big.dat was asked for $(requests_of /rel/big.dat | wc -l) times"
logged "$p" "下载文件[big.dat]失败,1秒后第1次重试,原因:" || test_fail "the retry is not logged"
logged "$p" "下载文件[big.dat]自第$((big_size / 2))字节续传" || test_fail "the resume is not logged"
no_partials "$p" || test_fail "partial copies left: $(find "$p/Temp" -name '*.part*')"
printf '  log: %s\n' "$(line_of "$p" "下载文件[big.dat]失败,1秒后")"
test_result "server cuts a transfer once: resumed by the retry, big.dat byte for byte, nothing left in Temp"
stop_fault_server

# 2. The server dies in the middle of big.dat (killed while it holds the
# transfer) and stays gone: three retries (1, 2, 4 s), then the error box.
: >"$rel_work/server.log"
start_fault_server /rel/big.dat "stall $((big_size / 2)) 60"
p="$rel_work/cut"; program "$p" "$fault_url"
t0=$(date +%s)
rel_run_bg "$p" "fault-cut-$$" 60
test_poll 300 asked /rel/big.dat || test_fail "big.dat was not asked for"
kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null; server_pid=""
wait_log "$p" "下载文件[big.dat]失败,升级被中断!原因:" 30 || test_fail "no log line for the transfer of the server gone"
printf '  error after %s s\n' "$(( $(date +%s) - t0 ))"
box_then_end "fault-cut-$$"; wait "$rel_bg"
check_old "$p"
for n in 1 2 3; do
    logged "$p" "秒后第${n}次重试,原因:" || test_fail "retry $n is not logged"
done
logged "$p" "秒后第4次重试" && test_fail "a fourth retry"
printf '  log: %s\n' "$(line_of "$p" "下载文件[big.dat]失败,升级被中断")"
[ "$(stat -c %s "$(partial_of "$p" big.dat)" 2>/dev/null)" = $((big_size / 2)) ] ||
    test_fail "the partial copy of big.dat was not kept with the $((big_size / 2)) bytes that came"
test_result "server dies mid-transfer and stays gone: three retries, then waits on its error box, installed files untouched, the partial copy kept"

# 2b. The next run, the server back: big.dat resumes from the kept copy.
: >"$rel_work/server.log"
start_fault_server /rel/none "status 404"
printf '[Config]\r\nDownUrl=%s\r\n' "$fault_url" >"$p/Update.ini"
rel_run "$p" "fault-cut-next-$$" 60
same "$p/big.dat" "$rel_work/www/rel/big.dat" || test_fail "big.dat is not the new content byte for byte"
requests_of /rel/big.dat | grep -qF "range=bytes=$((big_size / 2))- if-range=$(big_etag) status=206" ||
    test_fail "the next run did not ask for the rest: $(requests_of /rel/big.dat | tr '\n' ' ')"
no_partials "$p" || test_fail "partial copies left: $(find "$p/Temp" -name '*.part*')"
test_result "the next run resumes the kept copy: big.dat byte for byte, nothing left in Temp"
stop_fault_server

# 3. The server stalls mid-transfer: the read time-out (60 s) fires; the one
# retry after a time-out asks for the rest, gets a quarter more, and stalls
# again: its time-out ends the file.
: >"$rel_work/server.log"
start_fault_server /rel/big.dat "stall $((big_size / 4)) 300"
p="$rel_work/stall"; program "$p" "$fault_url"
t0=$(date +%s)
rel_run_bg "$p" "fault-stall-$$" 250
if wait_log "$p" "下载文件[big.dat]失败,升级被中断!原因:" 200; then
    printf '  time-outs fired, the last after %s s: %s\n' "$(( $(date +%s) - t0 ))" "$(line_of "$p" "下载文件[big.dat]失败,升级被中断")"
else
    test_fail "no time-out within 200 s"
fi
box_then_end "fault-stall-$$"; wait "$rel_bg"
check_old "$p"
[ "$(requests_of /rel/big.dat | wc -l)" -eq 2 ] || test_fail "big.dat was asked for $(requests_of /rel/big.dat | wc -l) times, not twice"
requests_of /rel/big.dat | sed -n 2p | grep -qF "range=bytes=$((big_size / 4))-" ||
    test_fail "the retry did not ask for the rest: $(requests_of /rel/big.dat | tr '\n' ' ')"
test_result "server stalls: read time-out, one retry that stalls too, waits on its error box, installed files untouched"
stop_fault_server

# 4. The SOCKS 5 proxy refuses: it asks for a password that Proxy.ini lacks.
port=$(test_free_port)
"$rel_root/tests/support/nginx.sh" start "$rel_work/nginx" "$port" "$rel_work/www" || exit 1
url="http://127.0.0.1:$port/rel/"
sport=$(test_free_port)
microsocks -i 127.0.0.1 -p "$sport" -u user -P secret >"$rel_work/socks.log" 2>&1 &
socks_pid=$!
test_wait_port "$sport" microsocks "$rel_work/socks.log" || test_fail "microsocks did not start"
p="$rel_work/proxy"; program "$p" "$url"
printf '[SocksParam]\r\nUseSocks=1\r\nSocksType=2\r\nSocksHost=127.0.0.1\r\nSocksPort=%s\r\n' "$sport" >"$p/Proxy.ini"
rel_run "$p" "fault-proxy-$$" 60
[ "$rel_status" -ne 124 ] || test_fail "the run did not end"
rel_log_text "$p" | grep -qF "下载文件[M1.dat]失败,升级被中断!原因:" || test_fail "no log line for the refused list"
printf '  log: %s\n' "$(line_of "$p" "下载文件[M1.dat]失败")"
check_old "$p"
test_result "proxy refuses: the list's failure logged, the run ends by itself, installed files untouched"
kill "$socks_pid" 2>/dev/null; wait "$socks_pid" 2>/dev/null; socks_pid=""

# 5. The list is replaced on the server between two runs.
p="$rel_work/replaced"; program "$p" "$url"
rel_run "$p" "fault-repl1-$$" 60
same "$p/a.txt" "$rel_work/www/rel/a.txt" && same "$p/big.dat" "$rel_work/www/rel/big.dat" ||
    test_fail "first run did not install release A"
cp "$rel_work/relB/a.txt" "$rel_work/relB/big.dat" "$rel_work/relB/Note.txt" "$rel_work/www/rel/"
cp "$rel_work/relB/M1.dat" "$rel_work/www/rel/M1.dat"
rel_run "$p" "fault-repl2-$$" 60
same "$p/a.txt" "$rel_work/relB/a.txt" || test_fail "a.txt is not release B"
same "$p/big.dat" "$rel_work/relB/big.dat" || test_fail "big.dat is not release B"
same "$p/Backup/big.dat" "$rel_work/www/rel/big.dat" 2>/dev/null
test_result "list replaced between runs: the second run installs the new release whole"

# 6. The disk runs out of space during the download of big.dat.
p="$rel_work/full"; mkdir -p "$p"
if mount -t tmpfs -o size=$(( $(stat -c %s "$rel_exe") + 1500000 )) tmpfs "$p" 2>"$rel_work/mount.err"; then
    mounted="$p"
    program "$p" "$url"
    rel_run_bg "$p" "fault-full-$$" 60
    wait_log "$p" "下载文件[big.dat]失败,升级被中断!原因:" 30 || test_fail "no log line for the full disk"
    box_then_end "fault-full-$$"; wait "$rel_bg"
    printf '  log: %s\n' "$(line_of "$p" "下载文件[big.dat]失败")"
    check_old "$p"
    umount "$p" 2>/dev/null || umount -l "$p"; mounted=""
    test_result "disk full during a download: waits on its error box, error logged, installed files untouched"
else
    test_fail "cannot mount a tmpfs: $(cat "$rel_work/mount.err")"
    test_result "disk full during a download"
fi

# 7. An installed file held open without sharing by another Windows process.
p="$rel_work/locked"; program "$p" "$url"
rm -f "$rel_work/locker.stop"
(cd "$p" && exec timeout 150 wine "$rel_work/locker.exe" big.dat "$(winepath -w "$rel_work/locker.stop")" \
    >"$rel_work/locker.out" 2>&1) &
locker_pid=$!
test_poll 200 grep -q locked "$rel_work/locker.out" 2>/dev/null
grep -q locked "$rel_work/locker.out" || test_fail "the locker did not hold the file: $(cat "$rel_work/locker.out")"
rel_run "$p" "fault-locked-$$" 60
[ "$rel_status" -ne 124 ] || test_fail "the run did not end"
rel_log_text "$p" | grep -qF "文件更新失败[" || test_fail "no log line \"文件更新失败[...]\""
printf '  log: %s\n' "$(line_of "$p" "文件更新失败[")"
same "$p/big.dat" "$rel_work/old/big.dat" || test_fail "the locked big.dat is not its old content"
same "$p/a.txt" "$rel_work/www/rel/a.txt" || test_fail "a.txt was not updated"
[ -z "$(rel_temp_files "$p")" ] || test_fail "temporary files left: $(rel_temp_files "$p" | tr '\n' ' ')"
test_result "installed file locked during the copy: error logged, the file kept whole, the others updated"

# 8. The file stays locked: the next two starts try it again, the fourth
# drops it; then a listed file changed by hand is left alone.
count_of() { rel_log_text "$1" | grep -cF -- "$2"; }
[ -f "$p/Temp/Apply.jnl" ] || test_fail "no journal after the failed copy"
for n in 2 3; do
    rel_run "$p" "fault-locked-$n-$$" 60
    [ "$(count_of "$p" "上次升级未完成,重新更新文件:big.dat")" -eq $((n - 1)) ] ||
        test_fail "start $n did not try big.dat again"
    [ "$(count_of "$p" "文件更新失败[")" -eq "$n" ] || test_fail "start $n did not fail on the locked big.dat"
done
rel_run "$p" "fault-locked-4-$$" 60
[ "$(count_of "$p" "文件多次更新失败,不再重试:big.dat")" -eq 1 ] || test_fail "start 4 did not drop big.dat"
[ "$(count_of "$p" "文件更新失败[")" -eq 3 ] || test_fail "start 4 tried big.dat again"
printf '  log: %s\n' "$(line_of "$p" "文件多次更新失败")"
[ ! -e "$p/Temp/Apply.jnl" ] || test_fail "the journal stayed after the drop"
touch "$rel_work/locker.stop"; wait "$locker_pid"; locker_pid=""
same "$p/big.dat" "$rel_work/old/big.dat" || test_fail "the locked big.dat is not its old content"
printf 'my settings\r\n' >"$p/a.txt"
rel_run "$p" "fault-edited-$$" 60
[ "$(printf 'my settings\r\n')" = "$(cat "$p/a.txt")" ] || test_fail "a.txt changed by hand was replaced"
same "$p/big.dat" "$rel_work/old/big.dat" || test_fail "the dropped big.dat was replaced after all"
[ "$(count_of "$p" "文件更新失败[")" -eq 3 ] || test_fail "the last start copied again"
[ ! -e "$p/Temp/Apply.jnl" ] && [ -z "$(rel_temp_files "$p")" ] || test_fail "a journal or temporary file is left"
test_result "a file that stays locked is tried on three starts, then dropped; a listed file changed by hand is left alone"

test_summary faults
