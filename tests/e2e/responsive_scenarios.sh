# shellcheck shell=bash
# Sourced by tests/e2e/run.sh (after wizard_scenarios.sh, whose helpers it
# uses): the wizard keeps answering while a file comes slowly and while the
# server stalls. Another process probes it with SendMessageTimeout(WM_NULL,
# 1000 ms) throughout, the keyboard lock is asked with SendInput while the
# transfer stalls, and btnClose brings its confirmation then and there. The
# test HTTP server trickles slow.bin (1000 bytes, then one every 0.2 s) and
# sends 1000 bytes of stall.bin, then nothing for 40 s, then closes; the
# one retry that a cut transfer gets is answered 404: the download fails as
# it must, with its error box and exit code.
# E2E_UPDATE_EXE runs another Update.exe (the negative control).

r_www="$work/www-responsive"
r_dir="$work/responsive"
r_stall_s=40

r_make_release() {
    rm -rf "$r_www"
    mkdir -p "$r_www/rel"
    head -c 1025 /dev/urandom >"$r_www/rel/slow.bin"
    head -c 200000 /dev/urandom >"$r_www/rel/stall.bin"
    printf 'Release 2.0\r\n' >"$r_www/rel/Note.txt"
    {
        test_list_header 0
        test_list_entry 1 'slow.bin' "$r_www/rel/slow.bin"
        test_list_entry 2 'stall.bin' "$r_www/rel/stall.bin"
    } >"$r_www/rel/M1.dat"
}

r_server_start() {
    rm -f "$r_dir/port"
    python3 "$e2e_root/tests/support/http_server.py" --root "$r_www" --port-file "$r_dir/port" \
        --log "$r_dir/server.log" --lifetime 400 \
        --rule "/rel/slow.bin trickle 0.2 1000" --rule "/rel/stall.bin stall 1000 $r_stall_s times=1" \
        --rule "/rel/stall.bin status 404" \
        >"$r_dir/server.out" 2>&1 &
    r_server_pid=$!
    test_poll 100 test -s "$r_dir/port"
}

r_server_stop() {
    kill "$r_server_pid" 2>/dev/null
    wait "$r_server_pid" 2>/dev/null
}

# Waits up to 30 s until the file has at least SIZE bytes.
r_staged() { # file size
    test_poll 300 r_has_bytes "$1" "$2"
}
r_has_bytes() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }

# SECONDS of probes; fails the case with what the probe saw when any send
# went unanswered.
r_probe() { # out label seconds
    timeout $(($3 + 60)) wine "$e2e_tools/e2e_window.exe" probe --caption "自动升级" --pid "$e2e_pid" \
        --seconds "$3" >"$1/probe-$2.out" 2>&1
    local probes failures longest
    probes=$(e2e_value "$1/probe-$2.out" probes)
    failures=$(e2e_value "$1/probe-$2.out" failures)
    longest=$(e2e_value "$1/probe-$2.out" longest)
    echo "responsive: $2: probes=$probes failures=$failures longest=${longest}ms" >&2
    if [ -z "$probes" ] || [ "$probes" = 0 ]; then
        test_fail "$2: the probe did not run ($(tr -d '\r' <"$1/probe-$2.out" | tr '\n' ' '))"
    elif [ "$failures" != 0 ]; then
        test_fail "$2: $failures of $probes WM_NULL probes unanswered within 1 s (longest ${longest} ms)"
    fi
}

r_responsive_during_transfer() {
    local wo="$r_dir/run" prog="$r_dir/run/program"
    mkdir -p "$wo/confirm" "$wo/failed"
    e2e_recorder_start "$wo" 240
    e2e_make_program "$prog" "[Config]
DownUrl=http://127.0.0.1:$(cat "$r_dir/port")/rel/"
    if [ -n "${E2E_UPDATE_EXE:-}" ]; then cp "$E2E_UPDATE_EXE" "$prog/Update.exe"; fi
    mkdir -p "$prog/Update" "$prog/client"
    cp "$e2e_tools/e2e_client.exe" "$prog/client/Client.exe"
    if [ -z "$e2e_rec_hwnd" ]; then
        test_fail "the recording window did not come"
    elif ! e2e_start_client "$prog/client/Client.exe" "$wo/client.out" || [ -z "$e2e_client" ]; then
        test_fail "the client did not start"
    elif ! E2E_RUN_TIMEOUT=240000 e2e_start "$wo" "$prog" \
        "$e2e_client m1 0 \"$(e2e_winpath "$prog/client/Client.exe")\" \"\" 0"; then
        test_fail "did not start"
    elif ! e2e_box "$wo" "系统升级" 1; then
        test_fail "no close box"
    else
        e2e_walk_to_files "$wo"
        # slow.bin: its first 1000 bytes have come, the rest trickles.
        if r_staged "$(e2e_part "$prog" slow.bin)" 1000; then
            r_probe "$wo" slow 3
            [ -e "$prog/Update/slow.bin" ] && test_fail "slow.bin was whole before its probes had ended"
        else
            test_fail "slow.bin was not seen coming"
        fi
        # stall.bin: 1000 bytes, then the server says nothing.
        if r_staged "$(e2e_part "$prog" stall.bin)" 1000; then
            r_probe "$wo" stalled 3
            if w_keys "$wo" stalled-lwin 91; then
                { w_has_vk 91 || w_hooked 91; } &&
                    test_fail "the left Windows key passed while the transfer stalled: $w_got"
            fi
            if w_keys "$wo" stalled-a 65; then
                { w_has "down 65" && w_has "up 65"; } || test_fail "'A' did not pass while the transfer stalled: $w_got"
            fi
            e2e_control "$wo/close.out" $e2e_id_close --wait-enabled 1 --click 1 --read 0 ||
                test_fail "btnClose not enabled"
            if E2E_BOX_TIMEOUT=5000 e2e_box "$wo/confirm" "请确认" 2; then
                [ "$e2e_box_text" = "$(e2e_hex "正在升级,确认要放弃升级吗?")" ] ||
                    test_fail "confirmation text $e2e_box_text"
                r_has_bytes "$(e2e_part "$prog" stall.bin)" 1001 && test_fail "stall.bin grew while it stalled"
            else
                test_fail "no confirmation within 5 s of btnClose while the transfer stalled"
            fi
        else
            test_fail "stall.bin was not seen coming"
        fi
        # The server closes after the stall, the retry gets 404: the download
        # fails, as it must.
        if E2E_BOX_TIMEOUT=$(((r_stall_s + 30) * 1000)) e2e_box "$wo/failed" "错误" 1; then
            case "$e2e_box_text" in
            "$(e2e_hex "下载文件[stall.bin]失败,升级被中断!原因:")"*) ;;
            *) test_fail "error box text $e2e_box_text" ;;
            esac
        else
            test_fail "no error box after the stall"
        fi
        e2e_wait
        [ "$e2e_exit" = 4194304 ] || test_fail "exit code $e2e_exit, expected 4194304"
        cmp -s "$prog/Update/slow.bin" "$r_www/rel/slow.bin" || test_fail "slow.bin did not arrive whole"
        [ "$(grep -c ' /rel/stall.bin ' "$r_dir/server.log")" = 2 ] ||
            test_fail "stall.bin was not asked for twice (the one retry): $(grep ' /rel/stall.bin ' "$r_dir/server.log")"
    fi
    e2e_recorder_stop
    e2e_kill_clients
    test_result "wizard during a transfer: WM_NULL answered within 1 s while slow.bin trickles and while stall.bin stalls, the left Windows key swallowed and 'A' passed meanwhile, btnClose's confirmation at once; the stalled download, tried once more, still fails with its box, exit 4194304"
}

r_scenarios() {
    mkdir -p "$r_dir"
    r_make_release
    if ! r_server_start; then
        test_fail "the test HTTP server did not start: $(cat "$r_dir/server.out")"
        test_result "wizard during a transfer"
        return
    fi
    r_responsive_during_transfer
    r_server_stop
}

if e2e_wanted responsive; then r_scenarios; fi
