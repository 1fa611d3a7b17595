# shellcheck shell=bash
# Sourced by tests/e2e/run.sh: updates through the wizard (kinds 0 and 2) and
# the updater's replacement of its own executable, with the real Update.exe,
# nginx serving a small release on 127.0.0.1, a running stand-in client
# (e2e_client.exe, which records every start) and the e2e_window driver
# clicking the wizard's buttons. Screenshots go to $work/normal/shots.
# Uses run.sh's work dir, counters and helpers; every wait has a time-out.

n_www="$work/www-normal"
n_nginx="$work/nginx-normal"
n_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
n_url="http://127.0.0.1:$n_port/rel/"
n_shots="$work/normal/shots"
n_client_pids=""

# The wizard's control ids (TfrmUpdate).
n_id_next=103
n_id_close=104
n_id_title=121
n_id_status=129

n_fail() { n_why="$n_why; $*"; }
n_result() { # name
    if [ -z "$n_why" ]; then
        echo "PASS: $1"
        passed=$((passed + 1))
    else
        echo "FAIL: $1${n_why/;/:}"
        failed=$((failed + 1))
    fi
}

n_entry() { # key name path file
    printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\r\n' "$1" "$2" "$3" "$(stat -c %s "$4")" \
        "$(md5sum "$4" | cut -d' ' -f1 | tr a-f A-F)"
}

# The release on the server with a list of this kind.
n_make_release() { # kind
    rm -rf "$n_www"
    mkdir -p "$n_www/rel/sub"
    printf 'main 2.0\r\n' >"$n_www/rel/Main.exe"
    printf 'new in 2.0' >"$n_www/rel/sub/new.dll"
    printf 'the same in both' >"$n_www/rel/same.txt"
    printf 'Release 2.0\r\n' >"$n_www/rel/Note.txt"
    {
        printf '[System]\r\nUpdateKind=%s\r\n[DownFiles]\r\n' "$1"
        n_entry 1 Main.exe 'Main.exe' "$n_www/rel/Main.exe"
        n_entry 2 same.txt 'same.txt' "$n_www/rel/same.txt"
        n_entry 3 new.dll 'sub\new.dll' "$n_www/rel/sub/new.dll"
    } >"$n_www/rel/M1.dat"
}

# A program directory with an older installation and, in a folder whose name
# holds a blank, the client.
n_make_program() { # dir
    e2e_make_program "$1" "[Config]
DownUrl=$n_url"
    printf 'main 1.0\r\n' >"$1/Main.exe"
    printf 'the same in both' >"$1/same.txt"
    mkdir -p "$1/Update" "$1/my client"
    printf 'the same in both' >"$1/Update/same.txt"
    cp "$e2e_tools/e2e_client.exe" "$1/my client/Client.exe"
}

# Starts the client of a program directory; sets n_client (its Windows pid).
n_start_client() { # prog out_dir
    timeout 400 wine "$1/my client/Client.exe" --lifetime 300000 >"$2/client.out" 2>&1 &
    local i=0
    n_client=""
    while [ -z "$n_client" ] && [ $i -lt 300 ]; do
        n_client=$(e2e_value "$2/client.out" pid 2>/dev/null)
        sleep 0.1
        i=$((i + 1))
    done
    [ -n "$n_client" ] && n_client_pids="$n_client_pids $n_client"
}

# The Windows pids of the client's starts, in order.
n_client_starts() { # prog
    tr -d '\r' <"$1/my client/Client.exe.starts" 2>/dev/null | sed -n 's/^pid=\([0-9]*\) .*/\1/p'
}

n_alive() { # windows_pid
    timeout 30 wine "$e2e_tools/e2e_window.exe" watch --pid "$1" --timeout 10 2>/dev/null | tr -d '\r' |
        grep -q '^ended=0'
}

n_kill_clients() {
    local p
    for p in $n_client_pids; do
        timeout 30 wine "$e2e_tools/e2e_client.exe" --kill "$p" >/dev/null 2>&1
    done
    n_client_pids=""
}

# Runs one e2e_window control step on the wizard; its output in OUT.
n_control() { # out id [options...]
    local out=$1 id=$2
    shift 2
    timeout 90 wine "$e2e_tools/e2e_window.exe" control --caption "自动升级" --pid "$e2e_pid" --id "$id" \
        --timeout "${N_TIMEOUT:-20000}" "$@" >"$out" 2>&1
}

n_shot() { # name
    mkdir -p "$n_shots"
    timeout 20 import -display "$DISPLAY" -window root "$n_shots/$1.png" >/dev/null 2>&1 ||
        n_fail "no screenshot $1"
}

# Walks the wizard from its first page to the end by its buttons.
n_walk() { # out_dir shot_prefix
    local page=1 title
    for title in "[1] 欢迎" "[2] 授权协议" "[3] 修改内容" "[4] 升级文件"; do
        n_control "$1/page$page.out" $n_id_title --wait-text "$title" || { n_fail "no page \"$title\""; return 1; }
        n_shot "$2-page$page"
        n_control "$1/next$page.out" $n_id_next --wait-enabled 1 --click 1 || { n_fail "no next on \"$title\""; return 1; }
        page=$((page + 1))
    done
    n_control "$1/page5.out" $n_id_title --wait-text "[5] 升级进度" || { n_fail "no progress page"; return 1; }
    N_TIMEOUT=60000 n_control "$1/done.out" $n_id_status --wait-text "文件下载完成!" ||
        { n_fail "the progress page never read \"文件下载完成!\""; return 1; }
    n_shot "$2-page5-done"
    n_control "$1/next5.out" $n_id_next --wait-enabled 1 --click 1 || { n_fail "next not enabled after the download"; return 1; }
}

n_check_applied() { # prog
    cmp -s "$1/Main.exe" "$n_www/rel/Main.exe" || n_fail "Main.exe differs from the release"
    cmp -s "$1/sub/new.dll" "$n_www/rel/sub/new.dll" || n_fail "sub\\new.dll differs from the release"
    [ "$(cat "$1/Backup/Main.exe" 2>/dev/null)" = "$(printf 'main 1.0\r\n')" ] || n_fail "no backup of Main.exe"
    [ -e "$1/Backup/same.txt" ] && n_fail "a backup of an unchanged file"
}

n_requests() { awk '{print $2, $3}' "$n_nginx/access.log"; }

# A wizard run: client started, updater started with it, the close box
# answered. Leaves the updater running.
n_begin() { # out prog kind box_answer
    mkdir -p "$1"
    n_make_release "$3"
    n_make_program "$2"
    : >"$n_nginx/access.log"
    n_start_client "$2" "$1" || true
    [ -n "$n_client" ] || { n_fail "the client did not start"; return 1; }
    local client_win
    client_win=$(e2e_winpath "$2/my client/Client.exe")
    e2e_start "$1" "$2" "$n_client m1 0 \"$client_win\" \"\" 0" || { n_fail "did not start"; return 1; }
    e2e_box "$1" "系统升级" "$4" || { n_fail "no close box"; return 1; }
    [ "$e2e_box_text" = "$(e2e_hex "本次升级将会关闭一些相关的进程，请保存好数据后继续！")" ] ||
        n_fail "close box text $e2e_box_text"
    cp "$1/box.png" "$n_shots/$(basename "$1")-close-box.png" 2>/dev/null
}

# Waits up to 10 s for the client to be started again; sets n_restarted.
n_wait_restart() { # prog
    local i=0
    n_restarted=""
    while [ $i -lt 100 ]; do
        n_restarted=$(n_client_starts "$1" | sed -n 2p)
        [ -n "$n_restarted" ] && break
        sleep 0.1
        i=$((i + 1))
    done
    [ -n "$n_restarted" ] && n_client_pids="$n_client_pids $n_restarted"
}

n_scenarios() {
    mkdir -p "$n_shots"
    n_make_release 0
    "$e2e_root/tests/support/nginx.sh" start "$n_nginx" "$n_port" "$n_www" || {
        echo "FAIL: normal update: nginx did not start"; failed=$((failed + 1)); return; }
    local n_out prog

    # Normal update: OK on the box, the wizard walked to its end.
    n_why=""
    n_out="$work/normal/kind0" prog="$work/normal/kind0/program"
    if n_begin "$n_out" "$prog" 0 1; then
        [ "$e2e_box_buttons" = "1,2" ] || n_fail "box buttons $e2e_box_buttons, expected OK and Cancel"
        n_walk "$n_out" kind0
        e2e_wait
        [ "$e2e_exit" = 0 ] || n_fail "exit code $e2e_exit, expected 0"
        n_alive "$n_client" && n_fail "the client was not terminated"
        n_check_applied "$prog"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || n_fail "the client was not started again"
        local expected="/rel/M1.dat 200
/rel/Note.txt 200
/rel/Main.exe 200
/rel/sub/new.dll 200"
        [ "$(n_requests)" = "$expected" ] || n_fail "requests: $(n_requests | tr '\n' ',')"
    fi
    n_kill_clients
    n_result "normal update: close box OK, client ended, wizard walked to the end, files applied and backed up, client started again, exit 0"

    # Cancel on the first box: the run ends, nothing else happens.
    n_why=""
    n_out="$work/normal/cancel" prog="$work/normal/cancel/program"
    if n_begin "$n_out" "$prog" 0 2; then
        e2e_wait
        [ "$e2e_exit" = 0 ] || n_fail "exit code $e2e_exit, expected 0"
        n_alive "$n_client" || n_fail "the client was ended"
        [ "$(n_requests)" = "/rel/M1.dat 200
/rel/Note.txt 200" ] || n_fail "requests: $(n_requests | tr '\n' ',')"
        [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || n_fail "Main.exe was replaced"
        [ "$(n_client_starts "$prog" | wc -l)" = 1 ] || n_fail "the client was started again"
    fi
    n_kill_clients
    n_result "normal update, Cancel on the close box: exit 0, client running, no file fetched"

    # btnClose on the welcome page: nothing fetched, the client started.
    n_why=""
    n_out="$work/normal/leave" prog="$work/normal/leave/program"
    if n_begin "$n_out" "$prog" 0 1; then
        n_control "$n_out/title.out" $n_id_title --wait-text "[1] 欢迎" || n_fail "no welcome page"
        n_control "$n_out/close.out" $n_id_close --wait-enabled 1 --click 1 || n_fail "btnClose not enabled"
        e2e_wait
        [ "$e2e_exit" = 0 ] || n_fail "exit code $e2e_exit, expected 0"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || n_fail "the client was not started"
        [ "$(n_requests)" = "/rel/M1.dat 200
/rel/Note.txt 200" ] || n_fail "requests: $(n_requests | tr '\n' ',')"
        [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || n_fail "Main.exe was replaced"
    fi
    n_kill_clients
    n_result "normal update left by btnClose before the download: nothing fetched, client started, exit 0"

    # Mandatory update: OK only, btnClose disabled, the wizard walked.
    n_why=""
    n_out="$work/normal/kind2" prog="$work/normal/kind2/program"
    if n_begin "$n_out" "$prog" 2 1; then
        [ "$e2e_box_buttons" = "1" ] || n_fail "box buttons $e2e_box_buttons, expected OK only"
        n_control "$n_out/close.out" $n_id_close || n_fail "no btnClose"
        [ "$(e2e_value "$n_out/close.out" enabled)" = 0 ] || n_fail "btnClose enabled in a mandatory update"
        n_walk "$n_out" kind2
        e2e_wait
        [ "$e2e_exit" = 0 ] || n_fail "exit code $e2e_exit, expected 0"
        n_check_applied "$prog"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || n_fail "the client was not started again"
    fi
    n_kill_clients
    n_result "mandatory update: OK-only close box, btnClose disabled, wizard walked, files applied, client started"

    n_self_replacement
    "$e2e_root/tests/support/nginx.sh" stop "$n_nginx"
}

# A staged Update.exe that differs (the product with bytes appended, which
# Windows loads all the same) and that the staged list vouches for.
n_self_replacement() {
    n_why=""
    local n_out="$work/normal/self" prog="$work/normal/self/program"
    mkdir -p "$n_out"
    n_make_release 0
    n_make_program "$prog"
    { cat "$e2e_update_exe"; printf 'staged build'; } >"$prog/Update/Update.exe"
    # The list of the last run and the server's list: the staged copy is the
    # release's updater, and nothing else is to be updated.
    cp "$prog/Update/Update.exe" "$n_www/rel/Update.exe"
    {
        printf '[System]\r\nUpdateKind=0\r\n[DownFiles]\r\n'
        n_entry 1 Update.exe 'Update.exe' "$n_www/rel/Update.exe"
    } >"$n_www/rel/M1.dat"
    cp "$n_www/rel/M1.dat" "$prog/Update/M1.dat"
    : >"$n_nginx/access.log"
    local client_win
    client_win=$(e2e_winpath "$prog/my client/Client.exe")
    # The flag "1" comes last: only when the blank-holding path and the empty
    # value keep their positions does the restarted updater see it and show
    # that nothing is to be updated.
    e2e_start "$n_out" "$prog" "4321 m1 0 \"$client_win\" \"\" 1" || n_fail "did not start"
    e2e_wait
    [ "$e2e_exit" = "$instance_handle" ] || n_fail "the replaced updater ended with $e2e_exit"
    local old_pid=$e2e_pid
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "系统升级" --timeout 20000 --click 0 >"$n_out/box.out" 2>&1 ||
        n_fail "the restarted updater showed no box"
    [ "$(e2e_value "$n_out/box.out" text)" = "$(e2e_hex "没有需要升级的文件!")" ] ||
        n_fail "restarted box text $(e2e_value "$n_out/box.out" text)"
    n_shot self-restarted-box
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "系统升级" --timeout 5000 --click 1 >"$n_out/click.out" 2>&1
    cmp -s "$prog/Update.exe" "$prog/Update/Update.exe" || n_fail "Update.exe was not replaced"
    local i=0
    while [ -e "$prog/Update.exe.exe" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -e "$prog/Update.exe.exe" ] && n_fail "the old executable was not deleted"
    # The restarted process's call trace: same pid, window and market code.
    local traces
    sleep 0.5
    traces=$(LC_ALL=C grep -a ":☆ 升级调用:PID\[4321\] ThreadID\[0\] 市场代码\[M1\]$" \
        <(iconv -c -f GB2312 -t UTF-8 "$e2e_traces") | cut -d: -f1 | sort -u)
    [ "$(printf '%s\n' "$traces" | grep -v "^$old_pid$" | wc -l)" = 1 ] ||
        n_fail "no call trace of a second process: $traces"
    e2e_traces_of "$old_pid" | iconv -f GB2312 -t UTF-8 | grep -qF "☆ Update.exe文件更新完成,重新调用升级程序!" ||
        n_fail "no trace of the replacement"
    # Only the restarted updater asks for the list: nothing else to update.
    [ "$(n_requests)" = "/rel/M1.dat 200" ] || n_fail "requests: $(n_requests | tr '\n' ',')"
    n_result "self-replacement: staged Update.exe put in place, restarted with the six values (blanks, empty), old file deleted"
}

n_scenarios
