# shellcheck shell=bash
# Sourced by tests/e2e/run.sh after normal_scenarios.sh (whose wizard walk it
# reuses): updates from an https:// DownUrl with the real Update.exe. nginx
# serves the release over TLS on 127.0.0.1, reached as localhost, with
# certificates of a CA made for this run (tests/support/tls-certs.sh): the
# wizard walked to the end, silent updates through dante (SOCKS 5) and squid
# (CONNECT) named in Proxy.ini, and a server whose certificate comes from a CA
# nobody trusts or is for another name, refused before any request.
#
# Update.exe runs in a mount namespace where the host's CA bundle holds the
# tests' CA; Wine's server is restarted before and after these runs, so that
# no other scenario sees the CA trusted. The trace monitor goes with the
# server and is started again.

h_dir="$work/https"
h_www="$h_dir/www"
h_nginx="$h_dir/nginx"
h_shots="$h_dir/shots"

# The release under rel<KIND>/ with its list of that kind.
h_make_release() { # kind
    local rel="$h_www/rel$1"
    mkdir -p "$rel/sub"
    printf 'main 2.0 over tls\r\n' >"$rel/Main.exe"
    printf 'new in 2.0' >"$rel/sub/new.dll"
    printf 'the same in both' >"$rel/same.txt"
    printf 'Release 2.0\r\n' >"$rel/Note.txt"
    {
        test_list_header "$1"
        test_list_entry 1 'Main.exe' "$rel/Main.exe"
        test_list_entry 2 'same.txt' "$rel/same.txt"
        test_list_entry 3 'sub\new.dll' "$rel/sub/new.dll"
    } >"$rel/M1.dat"
}

# An older installation updated from URL, with Proxy.ini holding PROXY
# ("TYPE PORT" of a proxy on 127.0.0.1) unless it is "-"; the client in a
# folder whose name holds a blank.
h_make_program() { # dir url proxy
    e2e_make_program "$1" "[Config]
DownUrl=$2"
    printf 'main 1.0\r\n' >"$1/Main.exe"
    printf 'the same in both' >"$1/same.txt"
    mkdir -p "$1/Update" "$1/my client"
    printf 'the same in both' >"$1/Update/same.txt"
    cp "$e2e_tools/e2e_client.exe" "$1/my client/Client.exe"
    if [ "$3" != - ]; then
        set -- "$1" $3
        printf '[SocksParam]\r\nUseSocks=1\r\nSocksType=%s\r\nSocksHost=127.0.0.1\r\nSocksPort=%s\r\n' "$2" "$3" \
            >"$1/Proxy.ini"
    fi
}

h_requests() { test_requests "$h_nginx"; }

h_log() { cat "$1"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8; }

h_check_applied() { # prog kind
    cmp -s "$1/Main.exe" "$h_www/rel$2/Main.exe" || test_fail "Main.exe differs from the release"
    cmp -s "$1/sub/new.dll" "$h_www/rel$2/sub/new.dll" || test_fail "sub\\new.dll differs from the release"
    [ "$(cat "$1/Backup/Main.exe" 2>/dev/null)" = "$(printf 'main 1.0\r\n')" ] || test_fail "no backup of Main.exe"
    [ -e "$1/Backup/same.txt" ] && test_fail "a backup of an unchanged file"
}

# A silent run (no flag, no client to close); sets e2e_exit and h_windows.
h_silent_run() { # out_dir prog
    : >"$h_nginx/access.log"
    mkdir -p "$1"
    e2e_start "$1" "$2" "1234 m1 0 \"\" \"\" 0" || { test_fail "did not start"; return 1; }
    timeout 60 wine "$e2e_tools/e2e_window.exe" watch --pid "$e2e_pid" --timeout 30000 >"$1/windows.out" 2>&1 &
    local watch=$!
    e2e_wait
    wait "$watch"
    h_windows=$(e2e_value "$1/windows.out" window)
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit, expected $instance_handle"
    [ -z "$h_windows" ] || test_fail "windows appeared: $h_windows"
    sleep 0.2
}

h_scenarios() {
    mkdir -p "$h_dir" "$h_shots"
    local plain tls other untrusted socks squid_port
    "$e2e_root/tests/support/tls-certs.sh" "$h_dir/tls" >"$h_dir/tls.out" 2>&1 &&
        chmod -R a+rX "$h_dir/tls" && test_tls_trust "$h_dir" "$h_dir/tls/ca.pem" ||
        { test_fail "cannot make the test certificates"; test_result "https"; return; }
    h_make_release 0
    h_make_release 1
    plain=$(test_free_port) tls=$(test_free_port) other=$(test_free_port) untrusted=$(test_free_port)
    "$e2e_root/tests/support/nginx.sh" start "$h_nginx" "$plain" "$h_www" \
        "$tls:$h_dir/tls/localhost.pem:$h_dir/tls/localhost.key" \
        "$other:$h_dir/tls/other-name.pem:$h_dir/tls/other-name.key" \
        "$untrusted:$h_dir/tls/untrusted.pem:$h_dir/tls/untrusted.key" ||
        { test_fail "nginx did not start"; test_result "https"; return; }
    # The proxies reach the good TLS port only.
    socks=$(test_free_port)
    test_dante "$h_dir" "$socks" none "$tls" || test_fail "dante did not start"
    squid_port=$(test_free_port)
    test_squid "$h_dir" "$squid_port" "$tls" || test_fail "squid did not start"
    test_result "https: nginx with TLS, dante and squid started"

    # A server of its own, which reads the roots anew inside the namespace.
    e2e_monitor_stop
    test_wine_restart
    e2e_monitor_start "$h_dir" || test_fail "the trace monitor did not start again"
    local e2e_wrap="$h_dir/trusting.sh"
    local h_out prog log line

    # The wizard over https://: close box OK, every page, files applied, the
    # client started again.
    h_out="$h_dir/wizard" prog="$h_dir/wizard/program"
    mkdir -p "$h_out"
    h_make_program "$prog" "https://localhost:$tls/rel0/" -
    : >"$h_nginx/access.log"
    e2e_start_client "$prog/my client/Client.exe" "$h_out/client.out" || true
    if [ -z "$e2e_client" ]; then
        test_fail "the client did not start"
    elif ! e2e_start "$h_out" "$prog" "$e2e_client m1 0 \"$(e2e_winpath "$prog/my client/Client.exe")\" \"\" 0"; then
        test_fail "did not start"
    elif ! e2e_box "$h_out" "系统升级" 1; then
        test_fail "no close box"
    else
        n_shots=$h_shots n_walk "$h_out" wizard
        e2e_wait
        [ "$e2e_exit" = 0 ] || test_fail "exit code $e2e_exit, expected 0"
        n_alive "$e2e_client" && test_fail "the client was not terminated"
        h_check_applied "$prog" 0
        n_wait_restart "$prog"
        [ -n "$n_restarted" ] || test_fail "the client was not started again"
        [ "$(h_requests)" = "/rel0/M1.dat 200
/rel0/Note.txt 200
/rel0/Main.exe 200
/rel0/sub/new.dll 200" ] || test_fail "requests: $(h_requests | tr '\n' ',')"
    fi
    e2e_kill_clients
    test_result "https: normal update through the wizard, files applied, client started again, exit 0"

    # Silent updates through each proxy kind; the proxy's log shows the
    # tunnel to the TLS port.
    local name proxy proxy_log seen
    while IFS='|' read -r name proxy proxy_log seen; do
        h_out="$h_dir/$name" prog="$h_dir/$name/program"
        h_make_program "$prog" "https://localhost:$tls/rel1/" "$proxy"
        h_silent_run "$h_out" "$prog"
        h_check_applied "$prog" 1
        [ "$(h_requests)" = "/rel1/M1.dat 200
/rel1/Note.txt 200
/rel1/Main.exe 200
/rel1/sub/new.dll 200" ] || test_fail "requests: $(h_requests | tr '\n' ',')"
        h_log "$prog" | grep -qF "信息 本地文件更新完成,升级结束!" || test_fail "log lacks the end of the update"
        grep -qF "$seen" "$h_dir/$proxy_log" || test_fail "$proxy_log lacks \"$seen\""
        test_result "https: silent update through $name, files applied, no window"
    done <<EOF
dante socks5|2 $socks|danted.log|127.0.0.1.$tls
squid connect|3 $squid_port|squid/access.log|CONNECT localhost:$tls
EOF

    # Refusals: the list cannot be fetched, the run ends as when a list
    # cannot be fetched, the log says why and of which server, nothing is
    # asked of the server and nothing applied.
    local port why
    while IFS='|' read -r name port why; do
        h_out="$h_dir/$name" prog="$h_dir/$name/program"
        h_make_program "$prog" "https://localhost:$port/rel1/" -
        h_silent_run "$h_out" "$prog"
        log=$(h_log "$prog")
        line="下载文件[M1.dat]失败,升级被中断!原因:the certificate of localhost:$port $why"
        printf '%s' "$log" | grep -qF "$line" || test_fail "log lacks \"$line\": $(printf '%s' "$log" | grep -F 'M1.dat')"
        e2e_traces_of "$e2e_pid" | iconv -f GB2312 -t UTF-8 | grep -qF "☆ $line" || test_fail "no trace \"☆ $line\""
        [ -z "$(h_requests)" ] || test_fail "requests: $(h_requests | tr '\n' ',')"
        [ "$(cat "$prog/Main.exe")" = "$(printf 'main 1.0\r\n')" ] || test_fail "Main.exe was replaced"
        [ -e "$prog/sub/new.dll" ] && test_fail "sub\\new.dll was applied"
        [ -z "$(ls -A "$prog/Backup")" ] || test_fail "Backup holds $(ls -A "$prog/Backup")"
        # The staged list is the one file the failed run may have touched.
        [ "$(ls -A "$prog/Update" | grep -vx M1.dat)" = same.txt ] ||
            test_fail "Update holds $(ls -A "$prog/Update" | tr '\n' ' ')"
        [ "$(cat "$prog/Update/same.txt")" = 'the same in both' ] || test_fail "Update\\same.txt changed"
        test_result "https: $name refused, logged with the reason and the host, nothing applied, exit $instance_handle"
    done <<EOF
certificate of an untrusted CA|$untrusted|is not trusted
certificate for another name|$other|is for another name
EOF

    test_stop_bg
    "$e2e_root/tests/support/nginx.sh" stop "$h_nginx"
    # The roots with the CA go with this server.
    e2e_monitor_stop
    test_wine_restart
    e2e_monitor_start "$h_dir/after" || test_fail "the trace monitor did not start again"
}

mkdir -p "$h_dir/after"
if e2e_wanted https; then h_scenarios; fi
