# shellcheck shell=bash
# Sourced by tests/e2e/run.sh after its scenarios: real updates of a program
# directory made here, with nginx (tests/support/nginx.sh) serving a small
# release on 127.0.0.1. Uses run.sh's work dir, counters and helpers.
#
# The release: Main.exe and sub\new.dll changed or new, same.txt unchanged
# (its staged copy matches), Note.txt beside the list. The client named on
# the command line is a copy of Update.exe in a folder of its own: started,
# it would make its working directories there.

u_www="$work/www-release"
u_nginx="$work/nginx-release"
u_port=$(test_free_port)
u_url="http://127.0.0.1:$u_port/rel/"

# The release on the server, with its list (kind 1) made from its files.
u_make_release() {
    rm -rf "$u_www"
    mkdir -p "$u_www/rel/sub"
    printf 'main 2.0\r\n' >"$u_www/rel/Main.exe"
    printf 'new in 2.0' >"$u_www/rel/sub/new.dll"
    printf 'the same in both' >"$u_www/rel/same.txt"
    printf 'Release 2.0\r\n' >"$u_www/rel/Note.txt"
    {
        test_list_header 1
        test_list_entry 1 'Main.exe' "$u_www/rel/Main.exe"
        test_list_entry 2 'same.txt' "$u_www/rel/same.txt"
        test_list_entry 3 'sub\new.dll' "$u_www/rel/sub/new.dll"
    } >"$u_www/rel/M1.dat"
}

u_make_program() { # dir
    e2e_make_program "$1" "[Config]
DownUrl=$u_url"
    printf 'main 1.0\r\n' >"$1/Main.exe"
    printf 'the same in both' >"$1/same.txt"
    mkdir -p "$1/Update" "$1/client"
    printf 'the same in both' >"$1/Update/same.txt"
    cp "$e2e_update_exe" "$1/client/Client.exe"
}

u_requests() { test_requests "$u_nginx"; }

# Runs Update.exe with a command line, watching its windows; sets e2e_exit
# and u_windows (the windows it showed, one per line).
u_run() { # out_dir prog_dir cmdline [box_caption]
    : >"$u_nginx/access.log"
    mkdir -p "$1"
    e2e_start "$1" "$2" "$3" || { test_fail "did not start"; return 1; }
    timeout 60 wine "$e2e_tools/e2e_window.exe" watch --pid "$e2e_pid" --timeout 30000 >"$1/windows.out" 2>&1 &
    u_watch=$!
    if [ -n "${4:-}" ]; then
        if e2e_box "$1" "$4" 1; then :; else test_fail "no box \"$4\""; fi
    fi
    e2e_wait
    wait "$u_watch"
    u_windows=$(e2e_value "$1/windows.out" window)
    # Give the server's log a moment to have the last line.
    sleep 0.2
}

u_scenarios() {
    u_make_release
    "$e2e_root/tests/support/nginx.sh" start "$u_nginx" "$u_port" "$u_www" || {
        test_fail "nginx did not start"; test_result "silent update"; return; }
    local prog="$work/silent/program" out="$work/silent"
    u_make_program "$prog"
    local client_win
    client_win=$(e2e_winpath "$prog/client/Client.exe")

    # First run: a silent update.
    u_run "$out/run1" "$prog" "1234 m1 0 \"$client_win\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$prog/Main.exe" "$u_www/rel/Main.exe" || test_fail "Main.exe differs from the release"
    cmp -s "$prog/sub/new.dll" "$u_www/rel/sub/new.dll" || test_fail "sub\\new.dll differs from the release"
    [ "$(cat "$prog/Backup/Main.exe" 2>/dev/null)" = "$(printf 'main 1.0\r\n')" ] || test_fail "no backup of Main.exe"
    [ -e "$prog/Backup/sub/new.dll" ] && test_fail "a backup of a file that was not installed"
    [ -e "$prog/Backup/same.txt" ] && test_fail "a backup of an unchanged file"
    [ -z "$u_windows" ] || test_fail "windows appeared: $u_windows"
    [ -d "$prog/client/Logs" ] && test_fail "the client was started"
    local expected="/rel/M1.dat 200
/rel/Note.txt 200
/rel/Main.exe 200
/rel/sub/new.dll 200"
    [ "$(u_requests)" = "$expected" ] || test_fail "requests: $(u_requests | tr '\n' ',')"
    local log
    log=$(cat "$prog"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8)
    local line
    for line in "信息 准备下载升级列表文件[M1.dat]" "信息 共有2文件需要升级,等待升级!" "信息 Main.exe 下载完成" \
        "信息 sub\\new.dll 下载完成" "信息 升级文件下载完成,准备更新本地文件!" "信息 本地文件更新完成,升级结束!"; do
        printf '%s' "$log" | grep -qF "$line" || test_fail "log lacks \"$line\""
    done
    local traces
    traces=$(e2e_traces_of "$e2e_pid" | iconv -f GB2312 -t UTF-8)
    for line in "☆ 正在备份文件:$(e2e_winpath "$prog")\\Main.exe" "☆ 正在更新文件:$(e2e_winpath "$prog")\\Update\\sub\\new.dll"; do
        printf '%s' "$traces" | grep -qF "$line" || test_fail "no trace \"$line\""
    done
    test_result "silent update: applied, backed up, only changed files fetched, no window, client not started"

    # Second run right after: nothing to update.
    u_run "$out/run2" "$prog" "1234 m1 0 \"$client_win\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    [ "$(u_requests)" = "/rel/M1.dat 200" ] || test_fail "requests: $(u_requests | tr '\n' ',')"
    [ -z "$u_windows" ] || test_fail "windows appeared: $u_windows"
    test_result "second run: nothing to update, only the list fetched, no window"

    # The same with the sixth value "1": the box says so.
    u_run "$out/run3" "$prog" "1234 m1 0 \"$client_win\" \"\" 1" "系统升级"
    [ "$e2e_box_text" = "$(e2e_hex "没有需要升级的文件!")" ] || test_fail "box text $e2e_box_text"
    [ "$e2e_box_buttons" = "1" ] || test_fail "box buttons $e2e_box_buttons"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    test_result "nothing to update with the flag: box \"系统升级\""

    # A changed file whose content the list does not describe: a failed
    # download, shown, and nothing applied.
    prog="$work/forged/program"
    u_make_program "$prog"
    cp "$u_www/rel/Main.exe" "$work/Main.exe.real"
    printf 'forged' >"$u_www/rel/Main.exe"
    u_run "$work/forged" "$prog" "1234 m1 0 \"\" \"\" 0" "错误"
    cp "$work/Main.exe.real" "$u_www/rel/Main.exe"
    case "$(printf '%s' "$e2e_box_text" | xxd -r -p | iconv -f GB2312 -t UTF-8)" in
    "下载文件[Main.exe]失败,升级被中断!原因:文件校验失败"*) ;;
    *) test_fail "box text $e2e_box_text" ;;
    esac
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || test_fail "Main.exe was replaced"
    [ -e "$prog/sub/new.dll" ] && test_fail "sub\\new.dll was applied"
    test_result "a download that differs from the list: box, nothing applied"

    "$e2e_root/tests/support/nginx.sh" stop "$u_nginx"
}

if e2e_wanted update; then u_scenarios; fi
