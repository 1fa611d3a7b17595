# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# Sourced by tests/e2e/run.sh and scripts/demo.sh: builds the product and the
# Win32 test tools, prepares Wine and Xvfb, makes program directories, runs
# Update.exe and reads what it showed, traced and returned.
#
# Every wait has a time-out; nothing here waits for a user.
# Needs: e2e_root (the repository) set by the caller.

: "${e2e_build:=${UPDATE_E2E_BUILD:-$e2e_root/build/mingw}}"
e2e_tools="$e2e_build/tests/e2e"
e2e_update_exe="$e2e_build/src/driver/Update.exe"

e2e_log() { echo "e2e: $*" >&2; }

# Configures the MinGW build once and builds only what the runs need.
e2e_build_product() {
    if [ ! -f "$e2e_build/CMakeCache.txt" ]; then
        gen="Unix Makefiles"
        command -v ninja >/dev/null 2>&1 && gen=Ninja
        cmake -S "$e2e_root" -B "$e2e_build" -G "$gen" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$e2e_root/cmake/mingw-i686.cmake" >/dev/null || return 1
    fi
    cmake --build "$e2e_build" -j "$(nproc 2>/dev/null || echo 2)" --target Update e2e_tools >/dev/null || {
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
        "$e2e_root/scripts/xvfb.sh" start || return 1
        DISPLAY=$(cat "$UPDATE_WINE_ROOT/display")
        export DISPLAY
    fi
    timeout 300 "$e2e_root/scripts/wine-prefix.sh" start || { e2e_log "the Wine prefix did not start"; return 1; }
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

# e2e_make_program DIR [INI_TEXT]: a fresh program directory with Update.exe
# and, when INI_TEXT is given, Update.ini holding it (CR LF line ends).
e2e_make_program() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$e2e_update_exe" "$1/Update.exe"
    if [ $# -ge 2 ]; then
        printf '%s' "$2" | sed 's/$/\r/' >"$1/Update.ini"
    fi
}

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
    touch "$e2e_monitor_stop_file"
    i=0
    while kill -0 "$e2e_monitor_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill "$e2e_monitor_pid" 2>/dev/null
    wait "$e2e_monitor_pid" 2>/dev/null
    e2e_monitor_pid=""
}

# The traces of one Windows process id, raw bytes, one per line.
e2e_traces_of() { # pid
    [ -f "$e2e_traces" ] || return 0
    LC_ALL=C grep -a "^$1:" "$e2e_traces" | LC_ALL=C cut -d: -f2-
}

# e2e_start OUT_DIR PROGRAM_DIR RAW_ARGS: starts PROGRAM_DIR/Update.exe with
# the raw command-line tail RAW_ARGS through the launcher (time-out
# E2E_RUN_TIMEOUT ms), its output in OUT_DIR. Sets e2e_pid (the Windows
# process id) once it runs; e2e_wait reads the exit code.
e2e_start() {
    e2e_launch_out="$1/launch.out"
    rm -f "$e2e_launch_out"
    timeout $(( ${E2E_RUN_TIMEOUT:-30000} / 1000 + 30 )) wine "$e2e_tools/e2e_launch.exe" \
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
    timeout 20 import -display "$DISPLAY" -window root "$1/box.png" >/dev/null 2>&1 || true
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "$2" --pid "$e2e_pid" \
        --timeout 5000 --click "$3" --delay "${4:-0}" >"$1/click.out" 2>&1
}
