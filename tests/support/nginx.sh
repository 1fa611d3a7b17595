#!/bin/sh
# A throw-away nginx serving a directory on 127.0.0.1, for tests.
#
#   tests/support/nginx.sh start WORKDIR PORT ROOTDIR [--server DIRECTIVES] [TLSPORT:CERT:KEY]...
#   tests/support/nginx.sh stop WORKDIR
#
# DIRECTIVES go into the plain server block (a rate limit on one path, say).
# Each TLSPORT:CERT:KEY adds a TLS listener on 127.0.0.1:TLSPORT serving the
# same directory with that certificate (PEM files, absolute paths).
# WORKDIR receives the configuration, the pid file, error.log, access.log
# (one line per request: "METHOD URI STATUS BYTES CONNECTION REQUEST", to check
# what was asked and over which connection: its serial number and the
# request's number on it)
# and the temp directories. start returns once the server answers on PORT
# (within 10 s) and fails with the error log otherwise. Ranges are honoured.
# The worker runs as the calling user, so whatever the caller can read is
# served.
set -eu

die() {
    echo "nginx.sh: $*" >&2
    exit 1
}

start() {
    work=$1 port=$2 www=$3 extra=""
    shift 3
    if [ "${1:-}" = --server ]; then
        [ $# -ge 2 ] || die "--server needs its directives"
        extra=$2
        shift 2
    fi
    [ -d "$www" ] || die "no directory $www"
    mkdir -p "$work/tmp"
    work=$(cd "$work" && pwd)
    www=$(cd "$www" && pwd)
    tls_servers=""
    for t in "$@"; do
        tport=${t%%:*} rest=${t#*:}
        tls_servers="$tls_servers
    server {
        listen 127.0.0.1:$tport ssl;
        server_name localhost;
        ssl_certificate ${rest%%:*};
        ssl_certificate_key ${rest#*:};
        ssl_protocols TLSv1.2 TLSv1.3;
        root $www;
        autoindex off;
    }"
    done
    user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
    cat >"$work/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
    log_format tests '\$request_method \$request_uri \$status \$bytes_sent \$connection \$connection_requests';
    access_log $work/access.log tests;
    client_body_temp_path $work/tmp/client;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 5;
    # A whole update run over one connection: the list, the notes and
    # thousands of files.
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port;
        server_name localhost;
        root $www;
        autoindex off;
        $extra
    }$tls_servers
}
EOF
    nginx -t -q -c "$work/nginx.conf" -p "$work" -e "$work/error.log" 2>>"$work/error.log" ||
        die "bad configuration: $(tail -5 "$work/error.log")"
    nginx -c "$work/nginx.conf" -p "$work" -e "$work/error.log" >>"$work/error.log" 2>&1 &
    echo $! >"$work/nginx.launch.pid"
    i=0
    while [ $i -lt 100 ]; do
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null || true)
        case "$code" in [1-5][0-9][0-9]) return 0 ;; esac
        kill -0 "$(cat "$work/nginx.launch.pid")" 2>/dev/null || die "nginx ended: $(tail -5 "$work/error.log")"
        sleep 0.1
        i=$((i + 1))
    done
    stop "$work"
    die "no answer on 127.0.0.1:$port within 10 s"
}

stop() {
    work=$1
    [ -f "$work/nginx.launch.pid" ] || return 0
    pid=$(cat "$work/nginx.launch.pid")
    kill -TERM "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$work/nginx.launch.pid"
}

case "${1:-}" in
start) [ $# -ge 4 ] || die "usage: nginx.sh start WORKDIR PORT ROOTDIR [--server DIRECTIVES] [TLSPORT:CERT:KEY]..."; shift; start "$@" ;;
stop) [ $# -eq 2 ] || die "usage: nginx.sh stop WORKDIR"; stop "$2" ;;
*) die "usage: nginx.sh start WORKDIR PORT ROOTDIR [--server DIRECTIVES] [TLSPORT:CERT:KEY]... | stop WORKDIR" ;;
esac
