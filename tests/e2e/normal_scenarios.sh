# shellcheck shell=bash
# Sourced by tests/e2e/run.sh: updates through the wizard (kinds 0 and 2),
# the notes it shows, the apply journal across runs and the updater's
# replacement of its own executable, with the real Update.exe, nginx serving
# a small release on 127.0.0.1, a running stand-in client (e2e_client.exe,
# which records every start) and the e2e_window driver clicking the wizard's
# buttons. Screenshots go to $work/normal/shots. Uses run.sh's work dir,
# counters and helpers (u_run of update_scenarios.sh for silent runs); every
# wait has a time-out.

n_www="$work/www-normal"
n_nginx="$work/nginx-normal"
n_port=$(test_free_port)
n_url="http://127.0.0.1:$n_port/rel/"
n_shots="$work/normal/shots"

# The release on the server with a list of this kind; Main.exe holds
# MAIN_TEXT and a line end ("main 2.0" unless given).
n_make_release() { # kind [main_text]
    rm -rf "$n_www"
    mkdir -p "$n_www/rel/sub"
    printf '%s\r\n' "${2:-main 2.0}" >"$n_www/rel/Main.exe"
    printf 'new in 2.0' >"$n_www/rel/sub/new.dll"
    printf 'the same in both' >"$n_www/rel/same.txt"
    printf 'Release 2.0\r\n' >"$n_www/rel/Note.txt"
    {
        test_list_header "$1"
        test_list_entry 1 'Main.exe' "$n_www/rel/Main.exe"
        test_list_entry 2 'same.txt' "$n_www/rel/same.txt"
        test_list_entry 3 'sub\new.dll' "$n_www/rel/sub/new.dll"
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

# The Windows pids of the starts of a program directory's client, in order.
n_client_starts() { e2e_client_starts "$1/my client/Client.exe"; }

n_alive() { # windows_pid
    timeout 30 wine "$e2e_tools/e2e_window.exe" watch --pid "$1" --timeout 10 2>/dev/null | tr -d '\r' |
        grep -q '^ended=0'
}

n_shot() { # name
    mkdir -p "$n_shots"
    e2e_shot "$n_shots/$1.png" || test_fail "no screenshot $1"
}

# Walks the wizard from its first page to the end by its buttons; what the
# notes page showed goes to OUT_DIR/notes.out (n_notes reads it).
n_walk() { # out_dir shot_prefix
    n_walk_shots=$2 n_walk_out=$1
    e2e_walk_to_files "$1" n_walk_shot || return 1
    e2e_control "$1/page5.out" $e2e_id_title --wait-text "[5] 升级进度" || { test_fail "no progress page"; return 1; }
    E2E_CONTROL_TIMEOUT=60000 e2e_control "$1/done.out" $e2e_id_status --wait-text "文件下载完成!" ||
        { test_fail "the progress page never read \"文件下载完成!\""; return 1; }
    n_shot "$2-page5-done"
    e2e_control "$1/next5.out" $e2e_id_next --wait-enabled 1 --click 1 || { test_fail "next not enabled after the download"; return 1; }
}

n_walk_shot() {
    n_shot "$n_walk_shots-page$1"
    if [ "$1" = 3 ]; then
        e2e_control "$n_walk_out/notes.out" $e2e_id_notes || test_fail "no notes memo on page 3"
    fi
}

# The text (hex) of the notes memo that a walk read, "unread" when it was
# not read (an empty memo is read as "").
n_notes() { # out_dir
    if tr -d '\r' 2>/dev/null <"$1/notes.out" | grep -q '^hwnd='; then
        e2e_value "$1/notes.out" text
    else
        echo unread
    fi
}

# Lines of a program directory's logs holding TEXT.
n_logged() { # prog text
    cat "$1"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8 | grep -cF -- "$2"
}

n_check_applied() { # prog
    cmp -s "$1/Main.exe" "$n_www/rel/Main.exe" || test_fail "Main.exe differs from the release"
    cmp -s "$1/sub/new.dll" "$n_www/rel/sub/new.dll" || test_fail "sub\\new.dll differs from the release"
    [ "$(cat "$1/Backup/Main.exe" 2>/dev/null)" = "$(printf 'main 1.0\r\n')" ] || test_fail "no backup of Main.exe"
    [ -e "$1/Backup/same.txt" ] && test_fail "a backup of an unchanged file"
}

n_requests() { test_requests "$n_nginx"; }

# A wizard run: client started, updater started with it, the close box
# answered. Leaves the updater running.
n_begin() { # out prog kind box_answer
    mkdir -p "$1"
    n_make_release "$3"
    n_make_program "$2"
    n_start "$1" "$2" "$4"
}

# The same in a program directory as it is, against the release as it is.
n_start() { # out prog box_answer
    mkdir -p "$1"
    : >"$n_nginx/access.log"
    e2e_start_client "$2/my client/Client.exe" "$1/client.out" || true
    [ -n "$e2e_client" ] || { test_fail "the client did not start"; return 1; }
    local client_win
    client_win=$(e2e_winpath "$2/my client/Client.exe")
    e2e_start "$1" "$2" "$e2e_client m1 0 \"$client_win\" \"\" 0" || { test_fail "did not start"; return 1; }
    e2e_box "$1" "系统升级" "$3" || { test_fail "no close box"; return 1; }
    [ "$e2e_box_text" = "$(e2e_hex "本次升级将会关闭一些相关的进程，请保存好数据后继续！")" ] ||
        test_fail "close box text $e2e_box_text"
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
    [ -n "$n_restarted" ] && e2e_client_pids="$e2e_client_pids $n_restarted"
}

n_scenarios() {
    mkdir -p "$n_shots"
    n_make_release 0
    "$e2e_root/tests/support/nginx.sh" start "$n_nginx" "$n_port" "$n_www" || {
        test_fail "nginx did not start"; test_result "normal update"; return; }
    local n_out prog

    # Normal update: OK on the box, the wizard walked to its end.
    n_out="$work/normal/kind0" prog="$work/normal/kind0/program"
    if n_begin "$n_out" "$prog" 0 1; then
        [ "$e2e_box_buttons" = "1,2" ] || test_fail "box buttons $e2e_box_buttons, expected OK and Cancel"
        n_walk "$n_out" kind0
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        [ "$(n_notes "$n_out")" = "$(e2e_hex "Release 2.0")" ] || test_fail "notes page showed $(n_notes "$n_out")"
        n_alive "$e2e_client" && test_fail "the client was not terminated"
        n_check_applied "$prog"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || test_fail "the client was not started again"
        local expected="/rel/M1.dat 200
/rel/Note.txt 200
/rel/Main.exe 200
/rel/sub/new.dll 200"
        [ "$(n_requests)" = "$expected" ] || test_fail "requests: $(n_requests | tr '\n' ',')"
    fi
    e2e_kill_clients
    test_result "normal update: close box OK, client ended, wizard walked to the end showing the release's notes, files applied and backed up, client started again, exit 0"

    # Cancel on the first box: the run ends, nothing else happens.
    n_out="$work/normal/cancel" prog="$work/normal/cancel/program"
    if n_begin "$n_out" "$prog" 0 2; then
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        n_alive "$e2e_client" || test_fail "the client was ended"
        [ "$(n_requests)" = "/rel/M1.dat 200
/rel/Note.txt 200" ] || test_fail "requests: $(n_requests | tr '\n' ',')"
        [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || test_fail "Main.exe was replaced"
        [ "$(n_client_starts "$prog" | wc -l)" = 1 ] || test_fail "the client was started again"
        [ -e "$prog/Temp/Apply.jnl" ] && test_fail "a journal was left: $(tr '\t\r\n' ' ' <"$prog/Temp/Apply.jnl")"
    fi
    e2e_kill_clients
    test_result "normal update, Cancel on the close box: exit 0, client running, no file fetched, no journal"

    # btnClose on the welcome page: nothing fetched, the client started.
    n_out="$work/normal/leave" prog="$work/normal/leave/program"
    if n_begin "$n_out" "$prog" 0 1; then
        e2e_control "$n_out/title.out" $e2e_id_title --wait-text "[1] 欢迎" || test_fail "no welcome page"
        e2e_control "$n_out/close.out" $e2e_id_close --wait-enabled 1 --click 1 || test_fail "btnClose not enabled"
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || test_fail "the client was not started"
        [ "$(n_requests)" = "/rel/M1.dat 200
/rel/Note.txt 200" ] || test_fail "requests: $(n_requests | tr '\n' ',')"
        [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || test_fail "Main.exe was replaced"
        [ -e "$prog/Temp/Apply.jnl" ] && test_fail "a journal was left: $(tr '\t\r\n' ' ' <"$prog/Temp/Apply.jnl")"
    fi
    e2e_kill_clients
    test_result "normal update left by btnClose before the download: nothing fetched, client started, exit 0, no journal"

    # Mandatory update: OK only, btnClose disabled, the wizard walked.
    n_out="$work/normal/kind2" prog="$work/normal/kind2/program"
    if n_begin "$n_out" "$prog" 2 1; then
        [ "$e2e_box_buttons" = "1" ] || test_fail "box buttons $e2e_box_buttons, expected OK only"
        e2e_control "$n_out/close.out" $e2e_id_close || test_fail "no btnClose"
        [ "$(e2e_value "$n_out/close.out" enabled)" = 0 ] || test_fail "btnClose enabled in a mandatory update"
        n_walk "$n_out" kind2
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        n_check_applied "$prog"
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || test_fail "the client was not started again"
    fi
    e2e_kill_clients
    test_result "mandatory update: OK-only close box, btnClose disabled, wizard walked, files applied, client started"

    n_notes_gone
    n_journal
    n_self_replacement
    "$e2e_root/tests/support/nginx.sh" stop "$n_nginx"
}

# A release whose notes cannot be fetched (404), after one whose notes were
# shown: its notes page is empty, not the last release's, and the staged
# Note.txt is left empty.
n_notes_gone() {
    local n_out="$work/normal/notes-gone" prog="$work/normal/notes-gone/program"
    if n_begin "$n_out/run1" "$prog" 0 1; then
        n_walk "$n_out/run1" notes-run1
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "first run: exit code $e2e_exit, expected 0"
        [ "$(n_notes "$n_out/run1")" = "$(e2e_hex "Release 2.0")" ] ||
            test_fail "first run: notes page showed $(n_notes "$n_out/run1")"
        n_wait_restart "$prog"
    fi
    e2e_kill_clients
    n_make_release 0 'main 3.0'
    rm "$n_www/rel/Note.txt"
    if n_start "$n_out/run2" "$prog" 1; then
        n_walk "$n_out/run2" notes-run2
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        [ "$(n_notes "$n_out/run2")" = "" ] ||
            test_fail "notes page showed $(n_notes "$n_out/run2") ($(n_notes "$n_out/run2" | xxd -r -p | tr '\r\n' '  '))"
        cmp -s "$prog/Main.exe" "$n_www/rel/Main.exe" || test_fail "Main.exe is not release 3.0's"
        [ -f "$prog/Update/Note.txt" ] && [ ! -s "$prog/Update/Note.txt" ] ||
            test_fail "the staged Note.txt is not there and empty ($(stat -c %s "$prog/Update/Note.txt" 2>&1))"
        [ "$(n_requests)" = "/rel/M1.dat 200
/rel/Note.txt 404
/rel/Main.exe 200" ] || test_fail "requests: $(n_requests | tr '\n' ',')"
        n_wait_restart "$prog"
    fi
    e2e_kill_clients
    test_result "notes that cannot be fetched (404) after a release with notes: the notes page is empty, the staged Note.txt emptied, the update applied"
}

# The apply journal across runs. Main.exe is held open without sharing by
# another process during the silent runs that copy, so its copy fails; each
# run whose copy pass reaches it counts one pass, a normal update cancelled
# at its close box in between leaves the journal byte for byte as it was,
# and after the third failed copy the next run drops the file.
n_journal() {
    local n_out="$work/normal/journal" prog="$work/normal/journal/program" run
    mkdir -p "$n_out"
    n_locker="$n_out/locker.exe"
    if ! i686-w64-mingw32-gcc -O2 -o "$n_locker" "$e2e_root/tests/reliability/locker.c" 2>"$n_out/locker.err"; then
        test_fail "the locker did not build: $(cat "$n_out/locker.err")"
        test_result "journal"
        return
    fi
    n_make_release 1
    n_make_program "$prog"
    n_locked_run "$n_out/copy1" "$prog"
    [ "$(n_logged "$prog" "文件更新失败[")" = 1 ] || test_fail "copy 1: the failed copy of Main.exe is not logged once"
    [ "$(n_passes "$prog" Main.exe)" = 1 ] || test_fail "copy 1: journal passes of Main.exe '$(n_passes "$prog" Main.exe)', expected 1"
    cmp -s "$prog/sub/new.dll" "$n_www/rel/sub/new.dll" || test_fail "sub\\new.dll was not applied"
    cp "$prog/Temp/Apply.jnl" "$n_out/Apply.jnl.before" 2>/dev/null || test_fail "copy 1 left no journal"

    # A normal update, Cancel on its close box.
    n_make_release 0
    if n_start "$n_out/cancel" "$prog" 2; then
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "cancel: exit code $e2e_exit, expected 0"
        cmp -s "$prog/Temp/Apply.jnl" "$n_out/Apply.jnl.before" ||
            test_fail "the cancelled run changed the journal: $(tr '\t\r\n' ' ' 2>&1 <"$prog/Temp/Apply.jnl")"
    fi
    e2e_kill_clients

    # Each run from the cancelled one on chooses Main.exe again.
    n_make_release 1
    for run in 2 3; do
        n_locked_run "$n_out/copy$run" "$prog"
        [ "$(n_logged "$prog" "上次升级未完成,重新更新文件:Main.exe")" = "$run" ] ||
            test_fail "copy $run: Main.exe was not tried again"
        [ "$(n_logged "$prog" "文件更新失败[")" = "$run" ] || test_fail "copy $run: the copy of Main.exe did not fail"
        [ "$(n_passes "$prog" Main.exe)" = "$run" ] ||
            test_fail "copy $run: journal passes of Main.exe '$(n_passes "$prog" Main.exe)', expected $run"
    done
    [ "$(n_logged "$prog" "文件多次更新失败,不再重试")" = 0 ] || test_fail "Main.exe was dropped before its third failed copy"

    # Main.exe no longer held: dropped all the same.
    u_nginx=$n_nginx u_run "$n_out/run4" "$prog" "1234 m1 0 \"\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "run 4: exit code $e2e_exit"
    [ "$(n_logged "$prog" "文件多次更新失败,不再重试:Main.exe")" = 1 ] || test_fail "run 4 did not drop Main.exe"
    [ "$(n_logged "$prog" "文件更新失败[")" = 3 ] ||
        test_fail "run 4: $(n_logged "$prog" "文件更新失败[") failed copies logged in all, expected the 3 before it"
    [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || test_fail "the dropped Main.exe was replaced"
    [ -e "$prog/Temp/Apply.jnl" ] && test_fail "the journal stayed after the drop"
    test_result "journal: a failing copy counts one pass per run that reached it, a run cancelled at the close box leaves the journal as it was, the fourth run drops the file (\"文件多次更新失败,不再重试\"); the other files applied"
}

# The passes the journal counts for PATH (a run folds its marks in at its end).
n_passes() { # prog path
    tr -d '\r' 2>/dev/null <"$1/Temp/Apply.jnl" | awk -F'\t' -v p="$2" '$1 == "P" && $4 == p { print $2 }'
}

# A silent run while Main.exe is held open without sharing.
n_locked_run() { # out prog
    mkdir -p "$1"
    rm -f "$1/locker.stop"
    (cd "$2" && exec timeout 150 wine "$n_locker" Main.exe "$(e2e_winpath "$1/locker.stop")" >"$1/locker.out" 2>&1) &
    local locker=$!
    if test_poll 200 n_holds "$1/locker.out"; then
        u_nginx=$n_nginx u_run "$1" "$2" "1234 m1 0 \"\" \"\" 0"
        [ "$e2e_exit" = "$instance_handle" ] || test_fail "$(basename "$1"): exit code $e2e_exit"
        [ -z "$u_windows" ] || test_fail "$(basename "$1"): windows appeared: $u_windows"
    else
        test_fail "the locker did not hold Main.exe: $(cat "$1/locker.out")"
    fi
    e2e_stop_tool "$locker" "$1/locker.stop"
}
n_holds() { grep -q locked "$1" 2>/dev/null; }

# A staged Update.exe that differs (the product with bytes appended, which
# Windows loads all the same) and that the staged list vouches for.
n_self_replacement() {
    local n_out="$work/normal/self" prog="$work/normal/self/program"
    mkdir -p "$n_out"
    n_make_release 0
    n_make_program "$prog"
    { cat "$e2e_update_exe"; printf 'staged build'; } >"$prog/Update/Update.exe"
    # The list of the last run and the server's list: the staged copy is the
    # release's updater, and nothing else is to be updated.
    cp "$prog/Update/Update.exe" "$n_www/rel/Update.exe"
    {
        test_list_header 0
        test_list_entry 1 'Update.exe' "$n_www/rel/Update.exe"
    } >"$n_www/rel/M1.dat"
    cp "$n_www/rel/M1.dat" "$prog/Update/M1.dat"
    : >"$n_nginx/access.log"
    local client_win
    client_win=$(e2e_winpath "$prog/my client/Client.exe")
    # The flag "1" comes last: only when the blank-holding path and the empty
    # value keep their positions does the restarted updater see it and show
    # that nothing is to be updated.
    e2e_start "$n_out" "$prog" "4321 m1 0 \"$client_win\" \"\" 1" || test_fail "did not start"
    e2e_wait
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "the replaced updater ended with $e2e_exit"
    local old_pid=$e2e_pid
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "系统升级" --timeout 20000 --click 0 >"$n_out/box.out" 2>&1 ||
        test_fail "the restarted updater showed no box"
    [ "$(e2e_value "$n_out/box.out" text)" = "$(e2e_hex "没有需要升级的文件!")" ] ||
        test_fail "restarted box text $(e2e_value "$n_out/box.out" text)"
    n_shot self-restarted-box
    timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "系统升级" --timeout 5000 --click 1 >"$n_out/click.out" 2>&1
    cmp -s "$prog/Update.exe" "$prog/Update/Update.exe" || test_fail "Update.exe was not replaced"
    local i=0
    while [ -e "$prog/Update.exe.exe" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -e "$prog/Update.exe.exe" ] && test_fail "the old executable was not deleted"
    # The restarted process's call trace: same pid, window and market code.
    local traces
    sleep 0.5
    traces=$(LC_ALL=C grep -a ":☆ 升级调用:PID\[4321\] ThreadID\[0\] 市场代码\[M1\]$" \
        <(iconv -c -f GB2312 -t UTF-8 "$e2e_traces") | cut -d: -f1 | sort -u)
    [ "$(printf '%s\n' "$traces" | grep -v "^$old_pid$" | wc -l)" = 1 ] ||
        test_fail "no call trace of a second process: $traces"
    e2e_traces_of "$old_pid" | iconv -f GB2312 -t UTF-8 | grep -qF "☆ Update.exe文件更新完成,重新调用升级程序!" ||
        test_fail "no trace of the replacement"
    # Only the restarted updater asks for the list: nothing else to update.
    [ "$(n_requests)" = "/rel/M1.dat 200" ] || test_fail "requests: $(n_requests | tr '\n' ',')"
    test_result "self-replacement: staged Update.exe put in place, restarted with the six values (blanks, empty), old file deleted"
}

if e2e_wanted normal; then n_scenarios; fi
