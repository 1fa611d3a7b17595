# shellcheck shell=sh disable=SC2034  # sets variables for the scripts that source it
# Sourced by every test script (and scripts/demo.sh): ports, waits, background
# servers, counting of cases, update lists, the builds and the Wine
# environment, once for all of them. POSIX sh; every wait is bounded.
# Needs test_root (the repository) set by the caller.
: "${test_root:?set test_root to the repository before sourcing tests/lib/common.sh}"

# --- waiting -------------------------------------------------------------------

# test_poll TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds, at
# most TENTHS times; fails when it never did.
test_poll() {
    test_poll_left=$1
    shift
    while :; do
        "$@" && return 0
        test_poll_left=$((test_poll_left - 1))
        [ "$test_poll_left" -gt 0 ] || return 1
        sleep 0.1
    done
}

test_ended() { ! kill -0 "$1" 2>/dev/null; }

# --- the work directory ------------------------------------------------------------

# test_work NAME: a fresh directory $test_work (readable by servers' workers),
# removed at the script's exit unless KEEP_WORK is set; before that, the
# caller's test_at_exit runs, when it defines one, test_stop_bg, and the end
# of the nginx of $test_work/nginx.
test_work() {
    test_work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 1
    chmod 755 "$test_work"
    trap test_exit EXIT
    trap 'exit 130' INT TERM
}
test_exit() {
    if command -v test_at_exit >/dev/null 2>&1; then test_at_exit; fi
    test_stop_bg
    "$test_root/tests/support/nginx.sh" stop "$test_work/nginx" 2>/dev/null
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$test_work"
}

# --- ports and servers -----------------------------------------------------------

# A TCP port on 127.0.0.1 that nothing listens on at this moment.
test_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

test_listens() { ss -ltnH "sport = :$1" 2>/dev/null | grep -q .; }

# test_wait_port PORT NAME [LOG]: waits up to 10 s for NAME to listen on PORT;
# otherwise says so, with the end of LOG, and fails.
test_wait_port() {
    test_poll 100 test_listens "$1" && return 0
    echo "${test_name:-test}: $2 does not listen on 127.0.0.1:$1" >&2
    if [ -n "${3:-}" ] && [ -f "$3" ]; then tail -20 "$3" >&2; fi
    return 1
}

# test_bg LOG COMMAND...: COMMAND in the background, its output in LOG, ended
# by test_stop_bg.
test_pids=""
test_bg() {
    test_bg_log=$1
    shift
    "$@" >"$test_bg_log" 2>&1 &
    test_pids="$test_pids $!"
}

# Ends what test_bg started: TERM, then KILL for any still there after 5 s.
test_stop_bg() {
    for test_pid in $test_pids; do kill -TERM "$test_pid" 2>/dev/null; done
    for test_pid in $test_pids; do
        test_poll 50 test_ended "$test_pid" || kill -KILL "$test_pid" 2>/dev/null
    done
    test_pids=""
}

# test_dante WORK PORT METHODS [TO_PORTS]: dante as a SOCKS server on
# 127.0.0.1:PORT, asking for METHODS ("none", or "username none" for a local
# account), connecting to 127.0.0.1 only (and there only to the ports of
# TO_PORTS, a blank-separated list, when given); its files in WORK/danted.*.
test_dante() {
    test_dante_rules=""
    for test_dante_to in ${4:-""}; do
        test_dante_rules="${test_dante_rules}socks pass {
    from: 127.0.0.1/32 to: 127.0.0.1/32${test_dante_to:+ port = $test_dante_to}
    command: connect
    socksmethod: $3
    log: connect
}
"
    done
    [ -n "$test_dante_rules" ] || test_dante_rules="socks pass {
    from: 127.0.0.1/32 to: 127.0.0.1/32
    command: connect
    socksmethod: $3
    log: connect
}
"
    cat >"$1/danted.conf" <<EOF
logoutput: $1/danted.log
internal: 127.0.0.1 port = $2
external: 127.0.0.1
socksmethod: $3
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.1/32 to: 0.0.0.0/0
}
${test_dante_rules}socks block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
}
EOF
    test_bg "$1/danted.out" danted -f "$1/danted.conf" -p "$1/danted.pid" -N 1
    test_wait_port "$2" dante "$1/danted.log"
}

# test_tinyproxy WORK PORT [CONF_LINES]: tinyproxy as an HTTP proxy (CONNECT)
# on 127.0.0.1:PORT for 127.0.0.1, with CONF_LINES added to its
# configuration; its files in WORK/tinyproxy.*.
test_tinyproxy() {
    printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Error\n%s' "$2" "${3:-}" \
        >"$1/tinyproxy.conf"
    test_bg "$1/tinyproxy.log" tinyproxy -d -c "$1/tinyproxy.conf"
    test_wait_port "$2" tinyproxy "$1/tinyproxy.log"
}

# test_squid WORK PORT TUNNEL_PORTS: squid as an HTTP proxy (CONNECT, to the
# ports of TUNNEL_PORTS only) on 127.0.0.1:PORT for 127.0.0.1, caching
# nothing and looking up no name; its files in WORK/squid.* and WORK/squid/.
test_squid() {
    mkdir -p "$1/squid"
    cat >"$1/squid.conf" <<EOF
http_port 127.0.0.1:$2
pid_filename $1/squid/squid.pid
cache_log $1/squid/cache.log
access_log stdio:$1/squid/access.log
coredump_dir $1/squid
netdb_filename none
pinger_enable off
shutdown_lifetime 1 seconds
cache deny all
dns_nameservers 127.0.0.1
acl tunnel_ports port $3
acl CONNECT method CONNECT
acl here src 127.0.0.1/32
http_access deny CONNECT !tunnel_ports
http_access allow here
http_access deny all
EOF
    if id proxy >/dev/null 2>&1; then chown -R proxy "$1/squid"; fi
    test_bg "$1/squid.out" squid -N -f "$1/squid.conf"
    test_wait_port "$2" squid "$1/squid/cache.log"
}

# test_peers WWW: nginx serving WWW (in $test_work/nginx), dante (SOCKS 5
# without authentication) and tinyproxy (CONNECT), all on 127.0.0.1; their
# ports in test_web, test_socks and test_connect.
test_peers() {
    test_web=$(test_free_port)
    "$test_root/tests/support/nginx.sh" start "$test_work/nginx" "$test_web" "$1" || return 1
    test_socks=$(test_free_port)
    test_dante "$test_work" "$test_socks" none || return 1
    test_connect=$(test_free_port)
    test_tinyproxy "$test_work" "$test_connect"
}

# The requests tests/support/nginx.sh's server logged in WORKDIR since its log
# was last emptied, as "URI STATUS" lines.
test_requests() { awk '{print $2, $3}' "$1/access.log"; }

# --- cases -----------------------------------------------------------------------
# A case gathers what went wrong with test_fail and ends with test_result,
# which prints "PASS: NAME" (unless test_quiet=1) or "FAIL: NAME: why; why"
# and counts it; test_summary prints the counts.

test_passed=0
test_failed=0
test_why=""
test_fail() { test_why="$test_why; $*"; }
test_result() { # name
    if [ -z "$test_why" ]; then
        [ "${test_quiet:-0}" = 1 ] || echo "PASS: $1"
        test_passed=$((test_passed + 1))
    else
        echo "FAIL: $1:${test_why#;}"
        test_failed=$((test_failed + 1))
    fi
    test_why=""
}

# test_summary LABEL [NOTE]: "LABEL: N passed, M failed NOTE"; fails when any
# case failed.
test_summary() {
    echo "$1: $test_passed passed, $test_failed failed${2:+ $2}"
    [ "$test_failed" -eq 0 ]
}

# --- update lists and program directories ---------------------------------------

# The MD5 of a file as update lists write it (upper-case hex).
test_md5() { md5sum "$1" 2>/dev/null | cut -d' ' -f1 | tr a-f A-F; }

# test_list_header KIND: the lines of an update list before its entries.
test_list_header() { printf '[System]\r\nUpdateKind=%s\r\n[DownFiles]\r\n' "$1"; }

# test_list_entry KEY PATH FILE: the "DownFiles" line of FILE installed as
# PATH (relative, with "\"); its name is the last part of PATH.
test_list_entry() {
    printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\r\n' "$1" "${2##*\\}" "$2" "$(stat -c %s "$3")" "$(test_md5 "$3")"
}

# test_make_program DIR EXE [INI_TEXT]: a fresh program directory with EXE as
# Update.exe and, when INI_TEXT is given, Update.ini holding it (CR LF).
test_make_program() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$2" "$1/Update.exe"
    if [ $# -ge 3 ]; then
        printf '%s' "$3" | sed 's/$/\r/' >"$1/Update.ini"
    fi
}

# --- builds, Wine and the display ------------------------------------------------

# test_build KIND DIR TARGET...: DIR configured as scripts/build.sh configures
# KIND (once), then only TARGETs built.
test_build() {
    test_build_kind=$1 test_build_dir=$2
    shift 2
    test_build_n=$#
    for test_target; do set -- "$@" --target "$test_target"; done
    shift "$test_build_n"
    "$test_root/scripts/build.sh" --dir "$test_build_dir" "$@" "$test_build_kind"
}

# The Wine environment of this checkout (UPDATE_WINE_ROOT) and its prefix,
# with its server running.
test_wine_start() {
    . "$test_root/scripts/wine-env.sh"
    timeout 300 "$test_root/scripts/wine-prefix.sh" start
}

# test_tls_trust WORK CA: WORK/trusting.sh runs a command in a mount namespace
# of its own where the host's CA bundle has the PEM file CA appended; Wine
# reads that bundle when a process first builds its root store. The machine's
# store is never touched. Wine's server keeps the roots it was given until it
# ends: test_wine_restart before the first trusting run and after the last.
test_tls_trust() {
    cat /etc/ssl/certs/ca-certificates.crt "$2" >"$1/bundle.crt" || return 1
    cat >"$1/trusting.sh" <<EOF
#!/bin/sh
if [ "\${1:-}" = --inside ]; then
    shift
    mount --bind "$1/bundle.crt" /etc/ssl/certs/ca-certificates.crt && exec "\$@"
    exit 126
fi
exec unshare -m "\$0" --inside "\$@"
EOF
    chmod +x "$1/trusting.sh"
}

# A new Wine server for the prefix, without the roots the last one read.
test_wine_restart() {
    timeout 60 "$test_root/scripts/wine-prefix.sh" stop >/dev/null 2>&1
    test_wine_start >/dev/null 2>&1
}

# The project's Xvfb as $DISPLAY.
test_display_start() {
    . "$test_root/scripts/wine-env.sh"
    "$test_root/scripts/xvfb.sh" start || return 1
    DISPLAY=$(cat "$UPDATE_WINE_ROOT/display")
    export DISPLAY
}

# A Linux path as a Windows program under Wine names it (drive Z:).
test_winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# --- fuzzing ---------------------------------------------------------------------

# The fuzz targets (tests/fuzz/NAME.cpp), one name a line.
test_fuzz_targets() {
    for test_src in "$test_root"/tests/fuzz/*_fuzz.cpp; do
        [ -f "$test_src" ] && basename "$test_src" .cpp
    done
}

# test_fuzz NAME SECONDS WORK [FLAGS...]: the target NAME of build/fuzz for
# SECONDS from its corpus; findings in WORK/NAME/, output in WORK/NAME.log,
# exit status in WORK/NAME.rc.
test_fuzz() {
    test_fuzz_name=$1 test_fuzz_secs=$2 test_fuzz_work=$3
    shift 3
    mkdir -p "$test_fuzz_work/$test_fuzz_name"
    test_fuzz_seeds="$test_root/tests/fuzz/corpus/$test_fuzz_name"
    [ -d "$test_fuzz_seeds" ] || test_fuzz_seeds=""
    # shellcheck disable=SC2086  # no seeds: no argument
    "$test_root/build/fuzz/tests/fuzz/$test_fuzz_name" -max_total_time="$test_fuzz_secs" "$@" \
        -print_final_stats=1 -artifact_prefix="$test_fuzz_work/$test_fuzz_name/" \
        "$test_fuzz_work/$test_fuzz_name" $test_fuzz_seeds >"$test_fuzz_work/$test_fuzz_name.log" 2>&1
    echo $? >"$test_fuzz_work/$test_fuzz_name.rc"
}

# test_fuzz_report NAME SECONDS WORK: the line of a test_fuzz run; when it
# failed, the end of its log, its findings copied to build/fuzz-artifacts/,
# and a failure.
test_fuzz_report() {
    test_fuzz_log="$3/$1.log"
    test_fuzz_execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$test_fuzz_log" | grep -o '[0-9]*$')
    test_fuzz_cov=$(grep -o 'cov: [0-9]*' "$test_fuzz_log" | tail -1 | grep -o '[0-9]*')
    test_fuzz_found=$(ls "$3/$1" 2>/dev/null | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
    test_fuzz_rc=$(cat "$3/$1.rc" 2>/dev/null || echo none)
    echo "$1: ${2}s, ${test_fuzz_execs:-0} executions, coverage ${test_fuzz_cov:-?}, $test_fuzz_found crashes (exit $test_fuzz_rc)"
    [ "$test_fuzz_rc" = 0 ] && return 0
    tail -30 "$test_fuzz_log"
    mkdir -p "$test_root/build/fuzz-artifacts"
    cp "$3/$1"/crash-* "$3/$1"/leak-* "$3/$1"/timeout-* "$3/$1"/oom-* "$test_root/build/fuzz-artifacts/" 2>/dev/null
    return 1
}
