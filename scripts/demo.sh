#!/bin/bash
# The first command to run: installs what the project needs, builds
# Update.exe, makes an example program directory under build/demo and runs
# Update.exe there under Wine, the way a client program would call it. Every
# box is answered automatically; the script prints what the updater showed,
# traced and returned, and where its files are.
#
# Usage: scripts/demo.sh
#   With $DISPLAY set to a usable X display the windows appear there;
#   otherwise on the project's Xvfb (screenshots are kept either way).
set -u
e2e_root=$(cd "$(dirname "$0")/.." && pwd)
demo="$e2e_root/build/demo"
. "$e2e_root/tests/e2e/lib.sh"

say() { printf '\n== %s\n' "$*"; }
show() { printf '   %-22s %s\n' "$1" "$2"; }
# Hex bytes (GB2312) back to readable text.
text_of_hex() { python3 -c 'import sys; sys.stdout.write(bytes.fromhex(sys.argv[1]).decode("gb2312"))' "$1"; }
explain_exit() {
    case "$1" in
    0) echo "0 (normal end)" ;;
    4194304) echo "4194304 (the instance handle: the run ended at once)" ;;
    *) echo "$1" ;;
    esac
}

# --- the example -----------------------------------------------------------

# A download server on 127.0.0.1 for the example's Update.ini. It serves
# $demo/server; the update lists and files of a release go there.
server_start() {
    mkdir -p "$demo/server"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/server" >"$demo/server.log" 2>&1 &
    server_pid=$!
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 50 ]; then echo "demo: the example server did not start" >&2; return 1; fi
        sleep 0.1
    done
    down_url="http://127.0.0.1:$port/"
    # Requests after this line are the updater's.
    server_log_start=$(wc -l <"$demo/server.log")
}

server_stop() {
    [ -n "${server_pid:-}" ] || return 0
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
}

make_example() {
    e2e_make_program "$demo/program" "[Config]
DownUrl=$down_url"
    show "program directory" "$demo/program"
    show "Update.ini" "DownUrl=$down_url"
}

traces_of_run() {
    i=0
    # The monitor writes a trace a moment after the program handed it over.
    while [ $i -lt 10 ]; do sleep 0.1; i=$((i + 1)); done
    e2e_traces_of "$e2e_pid" | iconv -f GB2312 -t UTF-8 | sed 's/^/   trace: /'
}

# --- the runs ----------------------------------------------------------------

run_without_arguments() {
    say "A call without arguments: Update.exe"
    mkdir -p "$demo/01-no-arguments"
    e2e_start "$demo/01-no-arguments" "$demo/program" "" || return 1
    if e2e_box "$demo/01-no-arguments" "错误" 1 3000; then
        show "error box" "$(text_of_hex "$e2e_box_text")"
        show "answered" "OK, automatically after 3 s"
        show "screenshot" "$demo/01-no-arguments/box.png"
    else
        show "box" "none appeared"
    fi
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    traces_of_run
}

run_valid_call() {
    say "A client's call: Update.exe 1234 demo 0 \"C:\\Demo\\Client.exe\" \"\" 1"
    mkdir -p "$demo/02-valid-call"
    e2e_start "$demo/02-valid-call" "$demo/program" '1234 demo 0 "C:\Demo\Client.exe" "" 1' || return 1
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    traces_of_run
    echo "   (the update check, the wizard and the download come next; until then an"
    echo "    accepted call ends here, as a check with nothing to update does)"
}

report_files() {
    say "What the updater left behind"
    for d in Update Backup Logs Temp; do
        if [ -d "$demo/program/$d" ]; then
            show "$d\\" "$(find "$demo/program/$d" -type f | wc -l) file(s)"
        else
            show "$d\\" "missing"
        fi
    done
    show "log files" "$demo/program/Logs"
    show "all traces" "$e2e_traces (pid:text, GB2312)"
    show "server requests" "$(tail -n +"$((server_log_start + 1))" "$demo/server.log" | grep -c '"GET '), see $demo/server.log"
}

# --- main --------------------------------------------------------------------

say "Setting up the machine (scripts/setup.sh)"
"$e2e_root/scripts/setup.sh" || exit 1
say "Building Update.exe and the test tools ($e2e_build)"
e2e_build_product || exit 1
show "product" "$e2e_update_exe"

E2E_USE_DISPLAY=1
e2e_env_start || exit 1
show "display" "$DISPLAY"
rm -rf "$demo"
mkdir -p "$demo"
e2e_monitor_start "$demo" || { e2e_env_stop; exit 1; }
trap 'e2e_monitor_stop; server_stop; e2e_env_stop' EXIT
server_start || exit 1

say "The example program directory"
make_example
run_without_arguments
run_valid_call
report_files
