# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# Sourced by tests/e2e/run.sh and scripts/demo.sh: builds the product and the
# Win32 test tools, prepares Wine and Xvfb, makes program directories, runs
# Update.exe and reads what it showed, traced and returned.
#
# Every wait has a time-out; nothing here waits for a user.
# Needs: e2e_root (the repository) set by the caller.

test_root=$e2e_root
. "$e2e_root/tests/lib/common.sh"
: "${e2e_build:=${UPDATE_E2E_BUILD:-$e2e_root/build/mingw}}"
e2e_tools="$e2e_build/tests/e2e"
e2e_update_exe="$e2e_build/src/driver/Update.exe"

e2e_log() { echo "e2e: $*" >&2; }

# Configures the MinGW build once and builds only what the runs need.
e2e_build_product() {
    test_build mingw "$e2e_build" Update e2e_tools >/dev/null || {
        e2e_log "build failed: cmake --build $e2e_build --target Update e2e_tools"
        return 1
    }
}

# Wine prefix and display. With E2E_USE_DISPLAY=1 and a usable $DISPLAY the
# windows appear there; otherwise on the project's Xvfb. Remembers what it
# started, so e2e_env_stop ends only that.
e2e_env_start() {
    . "$e2e_root/scripts/wine-env.sh"
    e2e_started_xvfb=0
    if [ "${E2E_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ] && timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1; then
        e2e_log "using the display $DISPLAY"
    else
        pidf="$UPDATE_WINE_ROOT/xvfb.pid"
        if ! { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; }; then
            e2e_started_xvfb=1
        fi
        test_display_start || return 1
    fi
    test_wine_start || { e2e_log "the Wine prefix did not start"; return 1; }
}

e2e_env_stop() {
    if [ "${e2e_started_xvfb:-0}" = 1 ]; then
        "$e2e_root/scripts/xvfb.sh" stop
        timeout 60 "$e2e_root/scripts/wine-prefix.sh" stop
    fi
}

# GB2312 bytes of a UTF-8 text, as lower-case hex.
e2e_hex() {
    printf '%s' "$1" | iconv -f UTF-8 -t GB2312 | od -An -v -tx1 | tr -d ' \n'
}

# The value of "key=" in a tool's output file (Wine's console adds CRs).
e2e_value() { # file key
    tr -d '\r' <"$1" | LC_ALL=C sed -n "s/^$2=//p" | head -n 1
}

e2e_winpath() { winepath -w "$1" 2>/dev/null; }

# The partial copy that FILE (a relative path, ASCII) arrives in below
# PROGRAM before it replaces its staged copy.
e2e_part() { # program file
    printf '%s/Temp/%s.part' "$1" "$(printf '%s' "$2" | md5sum | cut -c1-32 | tr a-f A-F)"
}

# e2e_make_program DIR [INI_TEXT]: a fresh program directory with Update.exe
# and, when INI_TEXT is given, Update.ini holding it (CR LF line ends).
e2e_make_program() { test_make_program "$1" "$e2e_update_exe" ${2+"$2"}; }

# The debug-output monitor, for the whole run: every trace of every process,
# as "pid:bytes" lines in $e2e_traces.
e2e_monitor_start() { # work_dir
    e2e_traces="$1/traces.txt"
    e2e_monitor_stop_file="$1/monitor.stop"
    rm -f "$e2e_traces" "$e2e_monitor_stop_file" "$1/monitor.out"
    timeout 900 wine "$e2e_tools/e2e_dbwin.exe" --out "$(e2e_winpath "$e2e_traces")" \
        --stop-file "$(e2e_winpath "$e2e_monitor_stop_file")" --max-seconds 840 \
        >"$1/monitor.out" 2>&1 &
    e2e_monitor_pid=$!
    i=0
    while ! grep -q ready "$1/monitor.out" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 300 ] || ! kill -0 "$e2e_monitor_pid" 2>/dev/null; then
            e2e_log "the debug monitor did not start: $(cat "$1/monitor.out" 2>/dev/null)"
            return 1
        fi
        sleep 0.1
    done
}

e2e_monitor_stop() {
    [ -n "${e2e_monitor_pid:-}" ] || return 0
    e2e_stop_tool "$e2e_monitor_pid" "$e2e_monitor_stop_file"
    e2e_monitor_pid=""
}

# Ends a tool that watches for its stop file: the file, up to 10 s for the
# tool to end, then a kill.
e2e_stop_tool() { # pid stop_file
    touch "$2"
    test_poll 100 test_ended "$1" || kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# e2e_recorder_start OUT_DIR SECONDS: e2e_keys' recording window, with a
# low-level keyboard hook of its own, for at most SECONDS; its lines in
# $e2e_rec (OUT_DIR/recorded.txt), its window in e2e_rec_hwnd ("" when it
# did not come within 30 s). e2e_recorder_stop ends it.
e2e_recorder_start() {
    e2e_rec="$1/recorded.txt"
    e2e_rec_stop_file="$1/recorder.stop"
    : >"$e2e_rec"
    rm -f "$e2e_rec_stop_file"
    timeout $(($2 + 20)) wine "$e2e_tools/e2e_keys.exe" record --out "$(e2e_winpath "$e2e_rec")" \
        --stop-file "$(e2e_winpath "$e2e_rec_stop_file")" --max-seconds "$2" --hook 1 >"$1/recorder.out" 2>&1 &
    e2e_rec_pid=$!
    e2e_rec_hwnd=""
    test_poll 300 e2e_recorder_ready "$1/recorder.out"
}
e2e_recorder_ready() {
    tr -d '\r' 2>/dev/null <"$1" | grep -q '^ready=1' && e2e_rec_hwnd=$(e2e_value "$1" hwnd)
}

e2e_recorder_stop() {
    [ -n "${e2e_rec_pid:-}" ] || return 0
    e2e_stop_tool "$e2e_rec_pid" "$e2e_rec_stop_file"
    e2e_rec_pid=""
}

# The traces of one Windows process id, raw bytes, one per line.
e2e_traces_of() { # pid
    [ -f "$e2e_traces" ] || return 0
    LC_ALL=C grep -a "^$1:" "$e2e_traces" | LC_ALL=C cut -d: -f2-
}

# e2e_start OUT_DIR PROGRAM_DIR RAW_ARGS: starts PROGRAM_DIR/Update.exe with
# the raw command-line tail RAW_ARGS through the launcher (time-out
# E2E_RUN_TIMEOUT ms), its output in OUT_DIR; through the command $e2e_wrap
# when set (a mount namespace trusting a test CA, say). Sets e2e_pid (the
# Windows process id) once it runs; e2e_wait reads the exit code.
e2e_start() {
    e2e_launch_out="$1/launch.out"
    rm -f "$e2e_launch_out"
    ${e2e_wrap:+"$e2e_wrap"} timeout $(( ${E2E_RUN_TIMEOUT:-30000} / 1000 + 30 )) wine "$e2e_tools/e2e_launch.exe" \
        --timeout "${E2E_RUN_TIMEOUT:-30000}" --dir "$(e2e_winpath "$2")" --cmdline "$3" \
        "$(e2e_winpath "$2/Update.exe")" >"$e2e_launch_out" 2>&1 &
    e2e_launch_pid=$!
    i=0
    while :; do
        e2e_pid=$(e2e_value "$e2e_launch_out" pid 2>/dev/null)
        [ -n "$e2e_pid" ] && return 0
        i=$((i + 1))
        if [ $i -gt 300 ] || ! kill -0 "$e2e_launch_pid" 2>/dev/null; then
            # One more look: the launcher may have printed and ended meanwhile.
            e2e_pid=$(e2e_value "$e2e_launch_out" pid 2>/dev/null)
            [ -n "$e2e_pid" ] && return 0
            e2e_log "Update.exe did not start: $(cat "$e2e_launch_out" 2>/dev/null)"
            return 1
        fi
        sleep 0.1
    done
}

# Waits for the launcher; sets e2e_exit to the whole exit code, or "timeout".
e2e_wait() {
    wait "$e2e_launch_pid" 2>/dev/null
    e2e_exit=$(e2e_value "$e2e_launch_out" exit)
    if [ -z "$e2e_exit" ]; then
        if grep -q timeout "$e2e_launch_out" 2>/dev/null; then e2e_exit=timeout; else e2e_exit=none; fi
    fi
}

# e2e_box OUT_DIR CAPTION CLICK [DELAY_MS]: waits for a box of the running
# program with this caption, keeps a screenshot, reads it, clicks CLICK.
# Sets e2e_box_text (hex), e2e_box_buttons; returns non-zero when no box came.
e2e_box() {
    out="$1/box.out"
    rm -f "$out"
    e2e_box_text=""
    e2e_box_buttons=""
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "$2" --pid "$e2e_pid" \
        --timeout "${E2E_BOX_TIMEOUT:-20000}" --click 0 >"$out" 2>&1 || return 1
    e2e_box_text=$(e2e_value "$out" text)
    e2e_box_buttons=$(e2e_value "$out" buttons)
    e2e_shot "$1/box.png" || true
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "$2" --pid "$e2e_pid" \
        --timeout 5000 --click "$3" --delay "${4:-0}" >"$1/click.out" 2>&1
}

# A screenshot of the whole display.
e2e_shot() { timeout 20 import -display "$DISPLAY" -window root "$1" >/dev/null 2>&1; }

# The wizard's control ids (TfrmUpdate).
e2e_id_next=103
e2e_id_close=104
e2e_id_title=121
e2e_id_notes=126
e2e_id_status=129

# e2e_control OUT ID [OPTIONS...]: one e2e_window control step on the wizard
# of the running program (time-out E2E_CONTROL_TIMEOUT ms), its output in OUT.
e2e_control() {
    e2e_control_out=$1 e2e_control_id=$2
    shift 2
    timeout 90 wine "$e2e_tools/e2e_window.exe" control --caption "自动升级" --pid "$e2e_pid" --id "$e2e_control_id" \
        --timeout "${E2E_CONTROL_TIMEOUT:-20000}" "$@" >"$e2e_control_out" 2>&1
}

# e2e_walk_to_files OUT_DIR [SHOT_COMMAND]: the wizard from its welcome page
# to its list of files ("[4] 升级文件"), each page waited for by its title
# (SHOT_COMMAND then runs with the page's number) and left by Next. Fails
# the case and stops at the first page that does not come or cannot be left.
e2e_walk_to_files() {
    e2e_walk_page=1
    for e2e_walk_title in "[1] 欢迎" "[2] 授权协议" "[3] 修改内容" "[4] 升级文件"; do
        e2e_control "$1/page$e2e_walk_page.out" $e2e_id_title --wait-text "$e2e_walk_title" ||
            { test_fail "no page \"$e2e_walk_title\""; return 1; }
        if [ -n "${2:-}" ]; then "$2" "$e2e_walk_page"; fi
        e2e_control "$1/next$e2e_walk_page.out" $e2e_id_next --wait-enabled 1 --click 1 ||
            { test_fail "no next on \"$e2e_walk_title\""; return 1; }
        e2e_walk_page=$((e2e_walk_page + 1))
    done
}

# e2e_start_client EXE OUT [LIFETIME_MS]: starts a stand-in client (a copy of
# e2e_client.exe), its output in OUT; sets e2e_client to its Windows pid, or
# to nothing when it did not tell it within 30 s. e2e_kill_clients ends it.
e2e_client_pids=""
e2e_start_client() {
    timeout 400 wine "$1" --lifetime "${3:-300000}" >"$2" 2>&1 &
    e2e_client=""
    test_poll 300 e2e_client_told "$2"
    [ -n "$e2e_client" ] && e2e_client_pids="$e2e_client_pids $e2e_client"
}
e2e_client_told() { e2e_client=$(e2e_value "$1" pid 2>/dev/null); [ -n "$e2e_client" ]; }

# The Windows pids of the starts of the client EXE, in order.
e2e_client_starts() {
    tr -d '\r' <"$1.starts" 2>/dev/null | sed -n 's/^pid=\([0-9]*\) .*/\1/p'
}

e2e_kill_clients() {
    for e2e_p in $e2e_client_pids; do
        timeout 30 wine "$e2e_tools/e2e_client.exe" --kill "$e2e_p" >/dev/null 2>&1
    done
    e2e_client_pids=""
}
