#!/bin/bash
# Records everything observable of one Update.exe in a few fixed scenarios
# under Wine, masked for what differs between two runs of the same binary
# (times, dates, ports, pids, temporary names, the work folder), so that the
# recordings of two builds can be compared with `diff -r`.
#
# Usage: tests/compare/record.sh UPDATE_EXE TOOLS_BUILD OUT_DIR
#   UPDATE_EXE   the updater to record
#   TOOLS_BUILD  a MinGW build tree with the e2e tools (tests/e2e/*.exe)
#   OUT_DIR      emptied, then one folder per scenario:
#     exit-code.txt  the whole exit code (or "timeout")
#     windows.txt    the top-level windows it showed (class|caption)
#     traces.txt     its debug output (OutputDebugString), per process
#     logs/          Logs\ (file names with DATE)
#     requests.txt   every byte it sent, per connection, through relay.py
#     server.txt     nginx's access log (connections numbered per scenario)
#     files.txt      the program folder: type, size, MD5, mode of each entry
#     client.txt     the starts of the client it may start
#     steps.txt      (wizard) what the driver saw on the way
# Scenarios: plain (unsigned silent update over http), signed (signed list,
# silent, http), wizard (normal update through the wizard, http), https
# (silent update over TLS); COMPARE_SCENARIOS picks some.
#
# Ports come from COMPARE_PORT_BASE (default 21470) upwards: below the
# kernel's ephemeral range, where test_free_port takes those of the other
# tests. Wine prefix and Xvfb of their own under UPDATE_COMPARE_WINE_ROOT
# (default build/compare-wine of this checkout); both are ended at the end.
# KEEP_WORK=1 keeps the work folder.
set -u
here=$(cd "$(dirname "$0")" && pwd)
e2e_root=$(cd "$here/../.." && pwd)
if [ $# -ne 3 ]; then
    echo "usage: $0 UPDATE_EXE TOOLS_BUILD OUT_DIR" >&2
    exit 64
fi
c_exe=$(realpath "$1") || exit 64
e2e_build=$(realpath "$2") || exit 64
c_out=$(realpath -m "$3")
[ -f "$c_exe" ] || { echo "record: no $1" >&2; exit 64; }

export UPDATE_WINE_ROOT="${UPDATE_COMPARE_WINE_ROOT:-$e2e_root/build/compare-wine}"
unset WINEPREFIX E2E_USE_DISPLAY
. "$e2e_root/tests/e2e/lib.sh"
e2e_update_exe=$c_exe
for t in e2e_launch e2e_window e2e_dbwin e2e_client; do
    [ -f "$e2e_tools/$t.exe" ] || { echo "record: no $e2e_tools/$t.exe (build the target e2e_tools)" >&2; exit 64; }
done
c_scenarios=${COMPARE_SCENARIOS:-plain signed wizard https}

# OUT_DIR is emptied: only when it is new, empty or a recording.
if [ -d "$c_out" ] && [ -n "$(ls -A "$c_out" | grep -vxE 'plain|signed|wizard|https')" ]; then
    echo "record: $c_out holds other files than a recording; not emptying it" >&2
    exit 64
fi
test_work compare-record
c_work=$test_work
rm -rf "$c_out"
mkdir -p "$c_out"

# --- ports, servers, the relay ----------------------------------------------------

c_next_port=${COMPARE_PORT_BASE:-21470}
c_last_port=$((c_next_port + 99))
c_port() { # VAR: the next port of the range that nothing listens on
    while test_listens "$c_next_port"; do
        c_next_port=$((c_next_port + 1))
        [ "$c_next_port" -le "$c_last_port" ] || { echo "record: no free port up to $c_last_port" >&2; exit 1; }
    done
    eval "$1=$c_next_port"
    c_next_port=$((c_next_port + 1))
}

c_relay_pid=""
# c_relay_start PORT LOG_DIR [--tls CERT KEY]: relay.py from PORT to nginx.
c_relay_start() {
    local port=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    python3 "$here/relay.py" --listen "$port" --to "$c_web" --log "$dir" "$@" >"$dir.out" 2>&1 &
    c_relay_pid=$!
    test_poll 100 grep -q ready "$dir.out" 2>/dev/null || { echo "record: the relay did not start: $(cat "$dir.out")" >&2; return 1; }
}
c_relay_stop() {
    [ -n "$c_relay_pid" ] || return 0
    kill -TERM "$c_relay_pid" 2>/dev/null
    wait "$c_relay_pid" 2>/dev/null
    c_relay_pid=""
}

test_at_exit() {
    c_relay_stop
    e2e_monitor_stop
    "$e2e_root/scripts/xvfb.sh" stop
    timeout 60 "$e2e_root/scripts/wine-prefix.sh" stop
}

# --- what the server holds -----------------------------------------------------------

# One modification time for every served file: validators and Last-Modified
# are then the same in every recording.
c_served_time='2024-05-01 12:00:00 UTC'

# The release in www/DIR with the list KIND made from its files.
c_plain_release() { # dir kind
    local rel="$c_work/www/$1"
    mkdir -p "$rel/sub"
    printf 'main 2.0\r\n' >"$rel/Main.exe"
    printf 'new in 2.0' >"$rel/sub/new.dll"
    printf 'the same in both' >"$rel/same.txt"
    printf 'Release 2.0\r\n' >"$rel/Note.txt"
    {
        test_list_header "$2"
        test_list_entry 1 'Main.exe' "$rel/Main.exe"
        test_list_entry 2 'same.txt' "$rel/same.txt"
        test_list_entry 3 'sub\new.dll' "$rel/sub/new.dll"
    } >"$rel/M1.dat"
}

# A silent release in www/signed as update-publish make --sign lays it out:
# SHA-256 and byte count per entry, a serial, an expiry, the notes named
# with their digest, the signature of sign.py's fixed key beside the list;
# and the market the list is for (updaters before that rule ignore it).
c_signed_entry() { # key name path file
    printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\001%s\001%s\r\n' "$1" "$2" "$3" "$(stat -c %s "$4") B" \
        "$(test_md5 "$4")" "$(sha256sum "$4" | cut -c1-64 | tr a-f A-F)" "$(stat -c %s "$4")"
}
c_signed_release() {
    local rel="$c_work/www/signed"
    mkdir -p "$rel/sub"
    printf 'main 2.0 signed\r\n' >"$rel/Main.exe"
    printf 'new in 2.0 signed' >"$rel/sub/new.dll"
    printf 'the same in both' >"$rel/same.txt"
    printf 'Release 2.0, signed\r\n' >"$rel/Note.txt"
    {
        printf '[System]\r\nUpdateKind=1\r\nMarket=M1\r\nSerial=7\r\nExpires=2099-12-31\r\n\r\n[DownFiles]\r\n'
        c_signed_entry 1 Main.exe Main.exe "$rel/Main.exe"
        c_signed_entry 2 same.txt same.txt "$rel/same.txt"
        c_signed_entry 3 new.dll 'sub\new.dll' "$rel/sub/new.dll"
        c_signed_entry 4 Note.txt Note.txt "$rel/Note.txt"
    } >"$rel/M1.dat"
    python3 "$here/sign.py" sign "$rel/M1.dat" >"$rel/M1.dat.sig" &&
        python3 "$here/sign.py" public-pem >"$c_work/public.pem" &&
        openssl dgst -sha256 -verify "$c_work/public.pem" -signature "$rel/M1.dat.sig" "$rel/M1.dat" >/dev/null ||
        { echo "record: the signed list does not verify" >&2; return 1; }
}

# --- program folders -------------------------------------------------------------------

# An older installation of release 1.0 updated from URL (Update.ini's extra
# lines EXTRA), the client in a folder whose name holds a blank.
c_program() { # dir url [extra_ini_lines]
    e2e_make_program "$1" "[Config]
DownUrl=$2${3:+
$3}"
    # The copy's mode is the input file's: the same for every build.
    chmod 755 "$1/Update.exe"
    printf 'main 1.0\r\n' >"$1/Main.exe"
    printf 'the same in both' >"$1/same.txt"
    mkdir -p "$1/Update" "$1/my client"
    printf 'the same in both' >"$1/Update/same.txt"
    cp "$e2e_tools/e2e_client.exe" "$1/my client/Client.exe"
}

# --- a run and its recording -------------------------------------------------------

# Before a run: the relay of the scenario, an empty access log, where the
# traces of this run begin.
c_begin() { # name relay_port [--tls CERT KEY]
    c_name=$1
    local port=$2
    shift 2
    c_dir="$c_work/$c_name"
    mkdir -p "$c_dir"
    : >"$c_work/nginx/access.log"
    c_trace_from=$(stat -c %s "$e2e_traces" 2>/dev/null || echo 0)
    c_relay_start "$port" "$c_dir/requests" "$@"
}

# A silent run of PROG's Update.exe with CMDLINE; sets e2e_exit, c_windows_out.
c_silent_run() { # prog cmdline
    c_windows_out="$c_dir/windows.out"
    e2e_start "$c_dir" "$1" "$2" || { e2e_exit="not started"; : >"$c_windows_out"; return 1; }
    timeout 60 wine "$e2e_tools/e2e_window.exe" watch --pid "$e2e_pid" --timeout 30000 >"$c_windows_out" 2>&1 &
    local watch=$!
    e2e_wait
    wait "$watch"
}

c_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# The traces file no longer grows (the monitor writes a trace just after the
# program handed it over).
c_traces_settle() {
    local i=0 before after
    after=$(c_size "$e2e_traces")
    while [ $i -lt 25 ]; do
        sleep 0.2
        before=$after
        after=$(c_size "$e2e_traces")
        [ "$before" = "$after" ] && [ $i -ge 2 ] && return 0
        i=$((i + 1))
    done
}

# The program folder: one line per entry below it; of Logs\ only the folder.
c_listing() { # prog
    (cd "$1" && find . -mindepth 1 -path './Logs/*' -prune -o -print | LC_ALL=C sort |
        while IFS= read -r p; do
            if [ -d "$p" ]; then
                printf '%s/ directory %s\n' "$p" "$(stat -c %a "$p")"
            else
                md5=$(md5sum <"$p" | cut -c1-32)
                case "$p" in
                # Pids and paths: masked in client.txt.
                *.starts) printf '%s (see client.txt)\n' "$p"; continue ;;
                esac
                case "$md5" in
                # Executables not under test: their sizes differ between builds too.
                "$c_exe_md5" | "$c_client_md5") printf '%s %s %s\n' "$p" "$md5" "$(stat -c %a "$p")" ;;
                *) printf '%s %s %s %s\n' "$p" "$(stat -c %s "$p")" "$md5" "$(stat -c %a "$p")" ;;
                esac
            fi
        done)
}

# hex -> the text (GB2312 -> UTF-8).
c_unhex() { printf '%s' "$1" | xxd -r -p | iconv -f GB18030 -t UTF-8 2>/dev/null || printf '(hex) %s' "$1"; }

# After a run: everything it left, masked, into OUT_DIR/NAME. PIDS: Windows
# process ids to mask in the texts that may hold them ("NAME=PID" each).
c_record() { # prog [pid_masks...]
    local prog=$1 rec="$c_out/$c_name" f n
    shift
    mkdir -p "$rec/logs"
    sleep 0.2 # nginx's last line
    c_traces_settle
    c_relay_stop

    echo "$e2e_exit" >"$rec/exit-code.txt"
    tr -d '\r' <"$c_windows_out" | sed -n 's/^window=//p' | while IFS='|' read -r cls caption; do
        printf '%s|%s\n' "$cls" "$(c_unhex "$caption")"
    done >"$rec/windows.txt"
    tail -c +$((c_trace_from + 1)) "$e2e_traces" 2>/dev/null | python3 "$here/mask.py" traces >"$rec/traces.txt"
    for f in "$prog"/Logs/*; do
        [ -f "$f" ] && cp "$f" "$rec/logs/$(basename "$f" | sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}/DATE/')"
    done
    for f in "$c_dir"/requests/*.info; do
        [ -f "$f" ] || continue
        n=${f%.info}
        printf '=== connection %s: %s\n' "$(basename "$n")" "$(paste -sd ';' "$f")"
        cat "$n.req" 2>/dev/null
        printf '\n'
    done >"$rec/requests.txt"
    awk '{ if (!($5 in conn)) conn[$5] = ++n; $5 = conn[$5]; print }' "$c_work/nginx/access.log" >"$rec/server.txt"
    c_listing "$prog" >"$rec/files.txt"
    tr -d '\r' 2>/dev/null <"$prog/my client/Client.exe.starts" >"$rec/client.txt" || : >"$rec/client.txt"

    # The updater may name the folder upper-cased (as GetFullPathName or a
    # short name can): kept apart, as <WORK>.
    local common=(--literal "$c_work=<work>" --literal "$(test_winpath "$c_work")=<work>"
        --literal "$(test_winpath "$c_work" | tr a-z A-Z)=<WORK>"
        --literal "$c_exe_md5=<the Update.exe recorded>" --literal "$c_client_md5=<e2e_client.exe>"
        --literal "$(printf '%s' "$c_exe_md5" | tr a-f A-F)=<the Update.exe recorded>"
        --literal "$(printf '%s' "$c_client_md5" | tr a-f A-F)=<e2e_client.exe>"
        --number "$c_web=web-port" --number "$c_relay=relay-port" --number "$c_relay_tls=tls-port")
    local pids=() m
    for m in "$@"; do pids+=(--number "$m"); done
    python3 "$here/mask.py" text "${common[@]}" "$rec/requests.txt" "$rec/server.txt" "$rec/files.txt" "$rec/windows.txt"
    local texts=("$rec/traces.txt" "$rec/client.txt")
    for f in "$rec"/logs/*; do
        [ -f "$f" ] && texts+=("$f")
    done
    python3 "$here/mask.py" text --decode "${common[@]}" "${pids[@]}" "${texts[@]}"
    if [ -f "$c_dir/steps.txt" ]; then
        cp "$c_dir/steps.txt" "$rec/steps.txt"
        python3 "$here/mask.py" text "${common[@]}" "${pids[@]}" "$rec/steps.txt"
    fi
    # No log file: the folder stays, empty, and says so.
    [ -n "$(ls -A "$rec/logs")" ] || echo "(no log files)" >"$rec/logs/none"
}

# --- scenarios -----------------------------------------------------------------------

# (a) Unsigned silent update over http: Main.exe changed, sub\new.dll new,
# same.txt unchanged and already staged.
c_plain() {
    c_begin plain "$c_relay" || return 1
    local prog="$c_dir/program"
    c_program "$prog" "http://127.0.0.1:$c_relay/rel/"
    c_silent_run "$prog" "1234 m1 0 \"$(test_winpath "$prog/my client/Client.exe")\" \"\" 0"
    c_record "$prog"
}

# (b) The same with a signed list (PublicKey in Update.ini): list and
# signature checked, SHA-256 of each file, the signed notes.
c_signed() {
    c_begin signed "$c_relay" || return 1
    local prog="$c_dir/program"
    c_program "$prog" "http://127.0.0.1:$c_relay/signed/" "PublicKey=$(python3 "$here/sign.py" public-key)"
    c_silent_run "$prog" "1234 m1 0 \"$(test_winpath "$prog/my client/Client.exe")\" \"\" 0"
    c_record "$prog"
}

c_step() { printf '%s\n' "$*" >>"$c_dir/steps.txt"; }

# (d) A normal update (kind 0) driven through the wizard: the client
# running, the close box answered with OK, every page left by Next, the
# download waited for; the updater ends the client, applies and starts it
# again.
c_wizard() {
    c_begin wizard "$c_relay" || return 1
    local prog="$c_dir/program" client restarted=""
    : >"$c_dir/steps.txt"
    c_program "$prog" "http://127.0.0.1:$c_relay/rel0/"
    c_windows_out="$c_dir/windows.out"
    : >"$c_windows_out"
    e2e_start_client "$prog/my client/Client.exe" "$c_dir/client.out" || true
    client=$e2e_client
    if [ -z "$client" ]; then
        c_step "the client did not start"
        e2e_exit="not started"
    elif ! E2E_RUN_TIMEOUT=90000 e2e_start "$c_dir" "$prog" "$client m1 0 \"$(test_winpath "$prog/my client/Client.exe")\" \"\" 0"; then
        c_step "Update.exe did not start"
        e2e_exit="not started"
    else
        timeout 200 wine "$e2e_tools/e2e_window.exe" watch --pid "$e2e_pid" --timeout 180000 >"$c_windows_out" 2>&1 &
        local watch=$!
        if e2e_box "$c_dir" "系统升级" 1; then
            c_step "box 系统升级: $(c_unhex "$e2e_box_text") (buttons $e2e_box_buttons), OK clicked"
            test_why=""
            if e2e_walk_to_files "$c_dir" &&
                e2e_control "$c_dir/page5.out" $e2e_id_title --wait-text "[5] 升级进度" &&
                E2E_CONTROL_TIMEOUT=60000 e2e_control "$c_dir/done.out" $e2e_id_status --wait-text "文件下载完成!" &&
                e2e_control "$c_dir/next5.out" $e2e_id_next --wait-enabled 1 --click 1; then
                c_step "pages [1] to [4] left by Next, [5] read \"文件下载完成!\", Next clicked"
            else
                c_step "the walk stopped:${test_why:-" at the progress page"}"
            fi
            test_why=""
        else
            c_step "no box 系统升级"
        fi
        e2e_wait
        wait "$watch"
        # The client started again by the updater.
        local i=0
        while [ $i -lt 100 ]; do
            restarted=$(e2e_client_starts "$prog/my client/Client.exe" | sed -n 2p)
            [ -n "$restarted" ] && break
            sleep 0.1
            i=$((i + 1))
        done
        [ -n "$restarted" ] && e2e_client_pids="$e2e_client_pids $restarted"
    fi
    e2e_kill_clients
    c_record "$prog" ${client:+"$client=client-pid"} ${restarted:+"$restarted=restarted-client-pid"}
}

# (c) A silent update over https:// (localhost, a certificate of a CA made
# now, trusted in a mount namespace of Update.exe's own), the relay ending
# TLS. Last: Wine's server is restarted for it and keeps the CA's trust.
c_https() {
    "$e2e_root/tests/support/tls-certs.sh" "$c_work/tls" >"$c_work/tls.out" 2>&1 &&
        test_tls_trust "$c_work" "$c_work/tls/ca.pem" ||
        { echo "record: cannot make the test certificates: $(tail -3 "$c_work/tls.out")" >&2; return 1; }
    e2e_monitor_stop
    test_wine_restart
    mkdir -p "$c_work/monitor-https"
    e2e_monitor_start "$c_work/monitor-https" || return 1
    c_begin https "$c_relay_tls" --tls "$c_work/tls/localhost.pem" "$c_work/tls/localhost.key" || return 1
    local prog="$c_dir/program"
    c_program "$prog" "https://localhost:$c_relay_tls/rel/"
    e2e_wrap="$c_work/trusting.sh" c_silent_run "$prog" "1234 m1 0 \"$(test_winpath "$prog/my client/Client.exe")\" \"\" 0"
    c_record "$prog"
}

# --- the run ---------------------------------------------------------------------------

c_exe_md5=$(md5sum <"$c_exe" | cut -c1-32)
c_client_md5=$(md5sum <"$e2e_tools/e2e_client.exe" | cut -c1-32)
mkdir -p "$c_work/www"
c_plain_release rel 1
c_plain_release rel0 0
c_signed_release || exit 1
find "$c_work/www" -exec touch -h -d "$c_served_time" {} +
chmod -R a+rX "$c_work/www"

c_port c_web
c_port c_relay
c_port c_relay_tls
# The server keeps an idle connection longer than any scenario takes: its
# closing must not depend on how fast the wizard is walked.
"$e2e_root/tests/support/nginx.sh" start "$c_work/nginx" "$c_web" "$c_work/www" --server 'keepalive_timeout 300s;' ||
    exit 1
e2e_env_start || exit 1
mkdir -p "$c_work/monitor"
e2e_monitor_start "$c_work/monitor" || exit 1

c_failed=""
for c_s in $c_scenarios; do
    case "$c_s" in
    plain | signed | wizard | https) "c_$c_s" || c_failed="$c_failed $c_s" ;;
    *) echo "record: unknown scenario $c_s" >&2; c_failed="$c_failed $c_s" ;;
    esac
done
if [ -n "$c_failed" ]; then
    echo "record: could not record:$c_failed" >&2
    exit 1
fi
