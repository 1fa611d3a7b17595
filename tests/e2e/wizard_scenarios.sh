# shellcheck shell=bash
# Sourced by tests/e2e/run.sh: the wizard's btnClose while the download runs
# (confirmation answered with Cancel) and its keyboard lock, with the real
# Update.exe, nginx on 127.0.0.1 serving a release whose first file comes
# slowly, a running stand-in client, e2e_window driving the wizard and
# e2e_keys sending keys with SendInput to a recording window of its own.
# Uses run.sh's work dir, counters and helpers; every wait has a time-out.

w_www="$work/www-wizard"
w_nginx="$work/nginx-wizard"
w_port=$(test_free_port)
w_url="http://127.0.0.1:$w_port/rel/"

# A normal update of three files; big.bin (320 KB) is the first and nginx
# sends it at 64 KB/s, so that the download lasts about five seconds.
w_make_release() {
    rm -rf "$w_www"
    mkdir -p "$w_www/rel"
    head -c 327680 /dev/urandom >"$w_www/rel/big.bin"
    printf 'main 2.0\r\n' >"$w_www/rel/Main.exe"
    printf 'new in 2.0' >"$w_www/rel/new.dll"
    printf 'Release 2.0\r\n' >"$w_www/rel/Note.txt"
    {
        test_list_header 0
        test_list_entry 1 'big.bin' "$w_www/rel/big.bin"
        test_list_entry 2 'Main.exe' "$w_www/rel/Main.exe"
        test_list_entry 3 'new.dll' "$w_www/rel/new.dll"
    } >"$w_www/rel/M1.dat"
}

# The server, with a rate limit on big.bin.
w_nginx_start() {
    "$e2e_root/tests/support/nginx.sh" start "$w_nginx" "$w_port" "$w_www" \
        --server 'location = /rel/big.bin { limit_rate 64k; }'
}

w_make_program() { # dir
    e2e_make_program "$1" "[Config]
DownUrl=$w_url"
    printf 'main 1.0\r\n' >"$1/Main.exe"
    mkdir -p "$1/Update" "$1/client"
    cp "$e2e_tools/e2e_client.exe" "$1/client/Client.exe"
}


# Client started, updater started with it, the close box answered with OK,
# the wizard's welcome page shown. Leaves the updater running.
w_begin() { # out prog
    mkdir -p "$1"
    w_make_program "$2"
    : >"$w_nginx/access.log"
    e2e_start_client "$2/client/Client.exe" "$1/client.out" || true
    [ -n "$e2e_client" ] || { test_fail "the client did not start"; return 1; }
    e2e_start "$1" "$2" "$e2e_client m1 0 \"$(e2e_winpath "$2/client/Client.exe")\" \"\" 0" ||
        { test_fail "did not start"; return 1; }
    e2e_box "$1" "系统升级" 1 || { test_fail "no close box"; return 1; }
    e2e_control "$1/page1.out" $e2e_id_title --wait-text "[1] 欢迎" || { test_fail "no welcome page"; return 1; }
}

# btnClose while big.bin comes slowly: the confirmation, Cancel, the
# download goes on to its end and the wizard is finished by its buttons.
w_close_during_download() {
    local wo="$work/wizard/close" prog="$work/wizard/close/program"
    if w_begin "$wo" "$prog"; then
        e2e_walk_to_files "$wo"
        # The click is posted while big.bin is coming (its partial copy has
        # begun to grow) and without a message to the wizard before it: the
        # transfer pumps, so the wizard takes it while big.bin still comes.
        local size=0 full i=0 part
        full=$(stat -c %s "$w_www/rel/big.bin")
        part=$(e2e_part "$prog" big.bin)
        while [ $i -lt 200 ]; do
            size=$(stat -c %s "$part" 2>/dev/null || echo 0)
            [ "$size" -gt 0 ] && break
            sleep 0.05
            i=$((i + 1))
        done
        [ "$size" -gt 0 ] && [ "$size" -lt "$full" ] || test_fail "big.bin was not seen coming (size $size of $full)"
        e2e_control "$wo/close.out" $e2e_id_close --wait-enabled 1 --click 1 --read 0 || test_fail "btnClose not enabled"
        if e2e_box "$wo" "请确认" 0; then
            [ "$e2e_box_text" = "$(e2e_hex "正在升级,确认要放弃升级吗?")" ] || test_fail "confirmation text $e2e_box_text"
            [ "$e2e_box_buttons" = "1,2" ] || test_fail "confirmation buttons $e2e_box_buttons, expected OK and Cancel"
            # Asked while the download still runs: the progress page has not
            # reported its end yet.
            e2e_control "$wo/status-at-box.out" $e2e_id_status
            [ "$(e2e_value "$wo/status-at-box.out" text)" = "$(e2e_hex "正在升级,请稍候...")" ] ||
                test_fail "the confirmation came after the download: $(e2e_value "$wo/status-at-box.out" text)"
            timeout 60 wine "$e2e_tools/e2e_window.exe" box --caption "请确认" --pid "$e2e_pid" --timeout 5000 \
                --click 2 >"$wo/cancel.out" 2>&1 || test_fail "Cancel did not close the confirmation"
        else
            test_fail "no confirmation box \"请确认\""
        fi
        E2E_CONTROL_TIMEOUT=60000 e2e_control "$wo/done.out" $e2e_id_status --wait-text "文件下载完成!" ||
            test_fail "the wizard did not stay to \"文件下载完成!\" ($(cat "$wo/done.out" | tr -d '\r' | tr '\n' ' '))"
        e2e_control "$wo/next5.out" $e2e_id_next --wait-enabled 1 --click 1 || test_fail "next not enabled after the download"
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        cmp -s "$prog/big.bin" "$w_www/rel/big.bin" || test_fail "big.bin differs from the release"
        cmp -s "$prog/Main.exe" "$w_www/rel/Main.exe" || test_fail "Main.exe differs from the release"
        cmp -s "$prog/new.dll" "$w_www/rel/new.dll" || test_fail "new.dll differs from the release"
        grep -q '^GET /rel/big.bin 200 ' "$w_nginx/access.log" || test_fail "big.bin was not fetched whole"
    fi
    e2e_kill_clients
    test_result "wizard: btnClose during the download asks \"正在升级,确认要放弃升级吗?\", Cancel keeps the wizard to the end of the download, finished, exit 0"
}

# The recording window's lines for one e2e_keys send: those between the
# marker of the previous send and the marker of this one. Sets w_got.
w_keys() { # out_dir label keys
    local rec="$e2e_rec" before after i=0 attempt=1
    before=$(grep -c '^up 120$' "$rec" 2>/dev/null)
    w_got=""
    while :; do
        timeout 60 wine "$e2e_tools/e2e_keys.exe" send --hwnd "$e2e_rec_hwnd" --keys "$3" --timeout 10000 \
            >"$1/send-$2.out" 2>&1 || { test_fail "$2: e2e_keys send failed: $(tr -d '\r' <"$1/send-$2.out")"; return 1; }
        i=0
        while :; do
            after=$(grep -c '^up 120$' "$rec" 2>/dev/null)
            [ "$after" -gt "$before" ] && break 2
            i=$((i + 1))
            [ $i -ge 100 ] && break
            sleep 0.1
        done
        # Nothing at all arrived, not even the marker: the keys went nowhere
        # (right after a hooking process ends Wine may drop injected input),
        # so the measurement failed, not the lock. One more send.
        [ $attempt -ge 2 ] && { test_fail "$2: the marker key never reached the recording window"; return 1; }
        attempt=$((attempt + 1))
        sleep 2
    done
    w_got=$(awk -v n="$before" '/^up 120$/ { seen++; next } seen == n && !/^down 120$/' "$rec")
    printf '%s\n' "$w_got" >"$1/got-$2.txt"
}

w_has() { printf '%s\n' "$w_got" | grep -qx "$1"; }
w_hooked() { printf '%s\n' "$w_got" | grep -q "^hook $1 "; }
w_has_vk() { printf '%s\n' "$w_got" | grep -Eq "^(down|up|sysdown|sysup) $1( e)?$"; }

# The keyboard lock: keys sent with SendInput from another process to a
# window of the test's own, while the wizard exists and after it has gone.
# The recorder's own low-level hook is installed before the wizard's, so it
# is called after it: its "hook" lines show what the wizard's hook let by.
# Wine sets no LLKHF_ALTDOWN for injected keys, so the Tab of right Alt+Tab
# cannot show the Alt rule here; left Alt+Tab shows the left Alt rule.
w_keyboard_lock() {
    local wo="$work/wizard/keys" prog="$work/wizard/keys/program"
    mkdir -p "$wo"
    e2e_recorder_start "$wo" 180
    if [ -z "$e2e_rec_hwnd" ]; then
        test_fail "the recording window did not come"
    elif w_begin "$wo" "$prog"; then
        # While the wizard is open.
        if w_keys "$wo" open-a 65; then
            { w_has "down 65" && w_has "up 65"; } || test_fail "'A' did not pass while the wizard was open: $w_got"
        fi
        if w_keys "$wo" open-lwin 91; then
            { w_has_vk 91 || w_hooked 91; } && test_fail "the left Windows key passed while the wizard was open: $w_got"
        fi
        if w_keys "$wo" open-rwin 92; then
            { w_has "down 92 e" && w_has "up 92 e"; } ||
                test_fail "the right Windows key did not pass while the wizard was open: $w_got"
        fi
        # The left Alt never goes down, so no Alt+Tab forms: the Tab comes
        # alone (WM_KEYDOWN), never as the system key of an Alt combination.
        if w_keys "$wo" open-alt-tab 164+9; then
            { w_has_vk 18 || w_hooked 164 || w_has "sysdown 9"; } &&
                test_fail "left Alt+Tab passed while the wizard was open: $w_got"
        fi
        if w_keys "$wo" open-ralt 165; then
            w_has "sysdown 18 e" || test_fail "the right Alt did not pass while the wizard was open: $w_got"
        fi
        # The wizard left by btnClose on the welcome page; then the same keys.
        e2e_control "$wo/close.out" $e2e_id_close --wait-enabled 1 --click 1 || test_fail "btnClose not enabled"
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        # Alt+Tab first: a left Windows key that reaches the system may open
        # the shell's menu and take the focus from the recording window.
        if w_keys "$wo" gone-alt-tab 164+9; then
            { w_has "sysdown 18" && w_has "sysdown 9" && w_hooked 164; } ||
                test_fail "left Alt+Tab did not pass after the wizard had gone: $w_got"
        fi
        if w_keys "$wo" gone-lwin 91; then
            { w_has "down 91 e" && w_has "up 91 e" && w_hooked 91; } ||
                test_fail "the left Windows key did not pass after the wizard had gone: $w_got"
        fi
    fi
    e2e_recorder_stop
    e2e_kill_clients
    test_result "wizard keyboard lock: the left Windows key and left Alt+Tab do not reach another window while the wizard is open, 'A', the right Windows key and the right Alt do; the left Windows key and Alt+Tab reach it after the wizard has gone"
}

w_scenarios() {
    mkdir -p "$work/wizard"
    w_make_release
    if ! w_nginx_start; then
        test_fail "nginx did not start"
        test_result "wizard scenarios"
        "$e2e_root/tests/support/nginx.sh" stop "$w_nginx"
        return
    fi
    w_close_during_download
    w_keyboard_lock
    "$e2e_root/tests/support/nginx.sh" stop "$w_nginx"
}

if e2e_wanted wizard; then w_scenarios; fi
