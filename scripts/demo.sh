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

# A download server on 127.0.0.1 (nginx) for the example's Update.ini. It
# serves $demo/server; the release and its update list go to $demo/server/rel.
server_start() {
    mkdir -p "$demo/server"
    port=$(test_free_port)
    "$e2e_root/tests/support/nginx.sh" start "$demo/nginx" "$port" "$demo/server" || return 1
    server_started=1
    down_url="http://127.0.0.1:$port/rel/"
}

server_stop() {
    [ "${server_started:-0}" = 1 ] || return 0
    "$e2e_root/tests/support/nginx.sh" stop "$demo/nginx"
    server_started=0
}

# Release 2.0 of the example: Main.exe changed, plugins\report.dll new,
# readme.txt unchanged; the list says "silent update" (UpdateKind=1).
make_release() {
    rel="$demo/server/rel"
    mkdir -p "$rel/plugins"
    printf 'Main program, release 2.0\r\n' >"$rel/Main.exe"
    printf 'Report plug-in, new in 2.0\r\n' >"$rel/plugins/report.dll"
    printf 'Read me (unchanged)\r\n' >"$rel/readme.txt"
    printf 'Release 2.0: a new report plug-in.\r\n' >"$rel/Note.txt"
    {
        test_list_header 1
        test_list_entry 1 'Main.exe' "$rel/Main.exe"
        test_list_entry 2 'plugins\report.dll' "$rel/plugins/report.dll"
        test_list_entry 3 'readme.txt' "$rel/readme.txt"
    } >"$rel/DEMO.dat"
    show "release on the server" "$rel (list DEMO.dat, silent update)"
}

make_example() {
    e2e_make_program "$demo/program" "[Config]
DownUrl=$down_url"
    # Release 1.0 is installed; readme.txt was staged by an earlier update.
    printf 'Main program, release 1.0\r\n' >"$demo/program/Main.exe"
    printf 'Read me (unchanged)\r\n' >"$demo/program/readme.txt"
    mkdir -p "$demo/program/Update"
    cp "$demo/program/readme.txt" "$demo/program/Update/readme.txt"
    show "program directory" "$demo/program (release 1.0)"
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

run_silent_update() {
    say "A client's call: Update.exe 1234 demo 0 \"C:\\Demo\\Client.exe\" \"\" 0"
    mkdir -p "$demo/02-silent-update"
    : >"$demo/nginx/access.log"
    e2e_start "$demo/02-silent-update" "$demo/program" '1234 demo 0 "C:\Demo\Client.exe" "" 0' || return 1
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    traces_of_run
}

report_files() {
    say "What the silent update did"
    for f in Main.exe plugins/report.dll readme.txt; do
        if [ -f "$demo/program/Backup/$f" ]; then
            show "$f" "replaced; the old copy is in Backup/$f"
        elif cmp -s "$demo/program/$f" "$demo/server/rel/$f" && grep -q "/rel/$f " "$demo/nginx/access.log"; then
            show "$f" "new, installed from the release"
        else
            show "$f" "unchanged, not downloaded"
        fi
    done
    show "now installed" "$(tr -d '\r' <"$demo/program/Main.exe")"
    show "backups" "$demo/program/Backup"
    show "staged copies" "$demo/program/Update"
    for log in "$demo"/program/Logs/*.log; do
        show "log file" "$log"
        iconv -f GB2312 -t UTF-8 "$log" | tr -d '\r' | sed 's/^/      /'
    done
    show "all traces" "$e2e_traces (pid:text, GB2312)"
    show "server requests" "$(wc -l <"$demo/nginx/access.log"), see $demo/nginx/access.log:"
    sed 's/^/      /' "$demo/nginx/access.log"
}

# Release 3.0: Main.exe changed again, through the wizard (UpdateKind=0).
# The example's client (a stand-in that records its starts) runs first; the
# updater closes it after the box, the wizard is walked page by page by its
# buttons (with a pause on each page when a real display shows it), and the
# client is started again at the end.
run_normal_update() {
    local dir="$demo/03-normal-update" rel="$demo/server/rel" pause=0 page title
    [ "$e2e_started_xvfb" = 0 ] && [ "${E2E_USE_DISPLAY:-0}" = 1 ] && pause=2
    mkdir -p "$dir" "$demo/program/client"
    printf 'Main program, release 3.0\r\n' >"$rel/Main.exe"
    printf 'Release 3.0: the main program, through the wizard.\r\n' >"$rel/Note.txt"
    {
        test_list_header 0
        test_list_entry 1 'Main.exe' "$rel/Main.exe"
        test_list_entry 2 'plugins\report.dll' "$rel/plugins/report.dll"
        test_list_entry 3 'readme.txt' "$rel/readme.txt"
    } >"$rel/DEMO.dat"
    cp "$e2e_tools/e2e_client.exe" "$demo/program/client/Client.exe"
    e2e_start_client "$demo/program/client/Client.exe" "$dir/client.out" 120000
    local client=$e2e_client client_win
    client_win=$(e2e_winpath "$demo/program/client/Client.exe")
    say "A normal update (release 3.0): Update.exe $client demo 0 \"$client_win\" \"\" 0"
    show "client running" "Windows pid $client"
    : >"$demo/nginx/access.log"
    # Five pages walked with a screenshot each (and a pause each on a real
    # display) take longer than the launcher's default 30 s on a busy machine.
    E2E_RUN_TIMEOUT=120000 e2e_start "$dir" "$demo/program" "$client demo 0 \"$client_win\" \"\" 0" || return 1
    if e2e_box "$dir" "系统升级" 1 $((pause * 1000)); then
        show "close box" "$(text_of_hex "$e2e_box_text")"
        show "answered" "OK; screenshot $dir/box.png"
    fi
    page=1
    for title in "[1] 欢迎" "[2] 授权协议" "[3] 修改内容" "[4] 升级文件" "[5] 升级进度"; do
        if ! e2e_control "$dir/page$page.out" $e2e_id_title --wait-text "$title"; then
            show "wizard" "page \"$title\" did not come"
            break
        fi
        if [ $page = 5 ]; then
            E2E_CONTROL_TIMEOUT=60000 e2e_control "$dir/done.out" $e2e_id_status --wait-text "文件下载完成!"
        fi
        sleep "$pause"
        e2e_shot "$dir/page$page.png"
        show "wizard page $page" "$title; screenshot $dir/page$page.png"
        e2e_control "$dir/next$page.out" $e2e_id_next --wait-enabled 1 --click 1
        page=$((page + 1))
    done
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    show "now installed" "$(tr -d '\r' <"$demo/program/Main.exe")"
    show "client starts" "$(tr -d '\r' <"$demo/program/client/Client.exe.starts" | wc -l) (see $demo/program/client/Client.exe.starts)"
    traces_of_run
    # The client the updater started again, and the first one if it lives.
    e2e_client_pids="$e2e_client_pids $(e2e_client_starts "$demo/program/client/Client.exe")"
    e2e_kill_clients
}

# A signed list: the program holds the publisher's key (PublicKey= in
# Update.ini), the server offers release 4.0 with SIGNED.dat and its
# signature (made here with the openssl command). The first run applies it;
# then the list is forged (a file's digests replaced by those of another
# file) under the same signature, and the second run refuses it.
run_signed_update() {
    say "A signed update list, then a forged one"
    local dir="$demo/04-signed" prog="$demo/signed-program"
    mkdir -p "$dir/run1" "$dir/run2"
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/publisher.pem"
    local key
    key=$(openssl ec -in "$dir/publisher.pem" -pubout 2>/dev/null | grep -v -- '-----' | tr -d '\n')
    local srv="$demo/server/rel/signed"
    mkdir -p "$srv"
    printf 'Main program, release 4.0\r\n' >"$srv/Main.exe"
    {
        printf '[System]\r\nUpdateKind=1\r\nSerial=4000\r\n[DownFiles]\r\n'
        printf '1=Main.exe\001Main.exe\001%s\0014.0.0.0\001%s\001%s\r\n' "$(stat -c %s "$srv/Main.exe")" \
            "$(test_md5 "$srv/Main.exe")" "$(sha256sum "$srv/Main.exe" | cut -c1-64)"
    } >"$srv/SIGNED.dat"
    openssl dgst -sha256 -sign "$dir/publisher.pem" -out "$srv/SIGNED.dat.sig" "$srv/SIGNED.dat"
    e2e_make_program "$prog" "[Config]
DownUrl=${down_url}signed/
PublicKey=$key"
    printf 'Main program, release 1.0\r\n' >"$prog/Main.exe"
    show "program directory" "$prog (release 1.0, PublicKey= in Update.ini)"
    e2e_start "$dir/run1" "$prog" '1234 signed 0 "" "" 0' || return 1
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    show "now installed" "$(tr -d '\r' <"$prog/Main.exe")"
    show "log" "$(iconv -f GB2312 -t UTF-8 "$prog"/Logs/Update_*.log | grep -F '签名校验通过' | tail -n 1)"

    # The forger's list: another file's digest, the old signature.
    printf 'A forged program\r\n' >"$srv/Main.exe"
    sed -i "s/[0-9A-Fa-f]\{64\}/$(sha256sum "$srv/Main.exe" | cut -c1-64)/; s/Serial=4000/Serial=5000/" \
        "$srv/SIGNED.dat"
    show "forged list" "Serial=5000 and another file's SHA-256 under the old signature"
    e2e_start "$dir/run2" "$prog" '1234 signed 0 "" "" 0' || return 1
    e2e_wait
    show "exit code" "$(explain_exit "$e2e_exit")"
    show "still installed" "$(tr -d '\r' <"$prog/Main.exe")"
    show "log" "$(iconv -f GB2312 -t UTF-8 "$prog"/Logs/Update_*.log | grep -F '下载文件[SIGNED.dat]失败' | tail -n 1)"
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
make_release
make_example
run_without_arguments
run_silent_update
report_files
run_normal_update
run_signed_update
