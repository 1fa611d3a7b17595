#!/bin/sh
# Integration tests of the network transport against real servers, all on
# 127.0.0.1 high ports, each started from a configuration written here into a
# temporary directory and stopped at the end: nginx (files), dante (SOCKS 4,
# SOCKS 5, SOCKS 5 with a local account), ssh -D (SOCKS 4A), microsocks
# (SOCKS 5 with user and password), tinyproxy and squid (CONNECT).
#
# The same files are fetched directly and through each proxy by netget (the
# product's client, taking its proxy from the Proxy.ini beside it), natively
# and cross-built under Wine, and compared byte for byte; refusals, wrong
# passwords, unknown hosts and a silent server must fail with their message.
#
# HTTPS: nginx also listens with TLS, with certificates of a CA made for this
# run (tests/support/tls-certs.sh): a good one for localhost, one for another
# name, an expired one and one of a CA nobody trusts; a relay hands the good
# server's bytes over in small pieces, a server of our own asks for a new
# handshake in the middle of a body (tls_renegotiate), and another sends a
# body that ends only by closing the connection, which over TLS is refused.
# The opening's limit: relays that hand over a byte every 0.3 s stand before
# the TLS server, dante and tinyproxy, and netget is given 2 s to open. Natively netget trusts
# the CA through --ca-file; Wine reads the host's CA bundle when a process
# builds its root store, so every Wine run here happens in a mount namespace
# of its own with a copy of the bundle with the CA appended bound over it.
# Wine keeps the roots it read until its server ends: the server is stopped
# before the first run and at the end, so the CA is trusted only during these
# runs.
#
# Usage: tests/integration/run.sh [--ci]
# Environment: NET_NATIVE_BUILD, NET_MINGW_BUILD (build directories, default
# build/native and build/mingw), NET_BIG_MIB (size of the big file, 100).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
native_build=${NET_NATIVE_BUILD:-$root/build/native}
mingw_build=${NET_MINGW_BUILD:-$root/build/mingw}
big_mib=${NET_BIG_MIB:-100}
test_root=$root
test_name=integration
. "$root/tests/lib/common.sh"

log() { echo "integration: $*"; }

# --- the programs under test -------------------------------------------------
for b in "$native_build" "$mingw_build"; do
    if [ -f "$b/build.ninja" ] || [ -f "$b/Makefile" ]; then
        cmake --build "$b" --target netget >/dev/null || { log "cannot build netget in $b"; exit 1; }
        if [ "$b" = "$native_build" ]; then
            cmake --build "$b" --target tls_renegotiate >/dev/null || { log "cannot build tls_renegotiate"; exit 1; }
        fi
    fi
done
[ -x "$native_build/tests/integration/netget" ] || { log "no native netget in $native_build"; exit 1; }
with_wine=1
[ -f "$mingw_build/tests/integration/netget.exe" ] || { log "no netget.exe in $mingw_build: Wine runs skipped"; with_wine=0; }

test_work update-net
work=$test_work
mkdir -p "$work/www/sub" "$work/bin" "$work/out" "$work/run"

# --- the files -------------------------------------------------------------------
printf 'a small text file\r\n' >"$work/www/small.txt"
head -c 1048577 /dev/urandom >"$work/www/sub/file.bin"
# A GB2312 name ("中文.txt"): the client sends it %-escaped.
printf 'gb2312 name\n' >"$work/www/sub/$(printf '\326\320\316\304').txt"
head -c $((big_mib * 1048576)) /dev/urandom >"$work/www/big.bin"
chmod -R a+rX "$work/www"

# --- the servers -----------------------------------------------------------------
"$root/tests/support/tls-certs.sh" "$work/tls" || { log "cannot make the test certificates"; exit 1; }
chmod -R a+rX "$work/tls"
web=$(test_free_port)
tls=$(test_free_port)
tls_other=$(test_free_port)
tls_expired=$(test_free_port)
tls_untrusted=$(test_free_port)
"$root/tests/support/nginx.sh" start "$work/nginx" "$web" "$work/www" \
    "$tls:$work/tls/localhost.pem:$work/tls/localhost.key" \
    "$tls_other:$work/tls/other-name.pem:$work/tls/other-name.key" \
    "$tls_expired:$work/tls/expired.pem:$work/tls/expired.key" \
    "$tls_untrusted:$work/tls/untrusted.pem:$work/tls/untrusted.key" || exit 1
tls_ports="$tls $tls_other $tls_expired $tls_untrusted"

user=updnet
pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
if [ "$(id -u)" -eq 0 ]; then
    id "$user" >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin "$user"
    echo "$user:$pass" | chpasswd
    dante_auth=1
else
    log "not root: no local account for dante's user/password case"
    dante_auth=0
fi
dante=$(test_free_port)
test_dante "$work" "$dante" "username none" "$web $tls_ports" || exit 1

msocks=$(test_free_port)
test_bg "$work/microsocks.out" microsocks -i 127.0.0.1 -p "$msocks" -u "$user" -P "$pass"
test_wait_port "$msocks" microsocks "$work/microsocks.out" || exit 1

sshd_port=$(test_free_port)
sshd_socks=$(test_free_port)
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
EOF
test_bg "$work/sshd.log" /usr/sbin/sshd -D -e -f "$work/sshd_config"
test_wait_port "$sshd_port" sshd "$work/sshd.log" || exit 1
test_bg "$work/ssh.log" ssh -F /dev/null -N -D "127.0.0.1:$sshd_socks" -p "$sshd_port" -i "$work/client_key" \
    -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
    "$(id -un)@127.0.0.1"
test_wait_port "$sshd_socks" "ssh -D" "$work/ssh.log" || exit 1

tiny=$(test_free_port)
test_tinyproxy "$work" "$tiny" "ConnectPort $web
$(for p in $tls_ports; do echo "ConnectPort $p"; done)
MaxClients 20
" || exit 1

squid_port=$(test_free_port)
test_squid "$work" "$squid_port" "$web $tls_ports" || exit 1

# Accepts connections and never answers.
silent=$(test_free_port)
test_bg "$work/silent.log" python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
' "$silent"
test_wait_port "$silent" "silent server" "$work/silent.log" || exit 1

# relay.py LISTEN TARGET MOST PAUSE: hands the target's bytes to the client in
# pieces of 1 to MOST bytes with PAUSE seconds after each while the first
# 16 KiB go, then of odd sizes up to 5000 bytes.
cat >"$work/relay.py" <<'EOF'
import random, socket, sys, threading, time
listen, target, most, pause = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
def pipe(src, dst, slow):
    sent = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            while data:
                if slow:
                    n = random.randint(1, most) if sent < 16384 else random.randint(1, 5000)
                else:
                    n = len(data)
                dst.sendall(data[:n])
                data = data[n:]
                sent += n
                if slow and sent < 16384:
                    time.sleep(pause)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(client):
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    server = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pipe, args=(client, server, False), daemon=True).start()
    pipe(server, client, True)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", listen))
s.listen(16)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
EOF
# relay NAME TARGET MOST PAUSE: a relay.py started on the free port it sets
# relay_port to.
relay() {
    relay_port=$(test_free_port)
    test_bg "$work/$1.log" python3 "$work/relay.py" "$relay_port" "$2" "$3" "$4"
    test_wait_port "$relay_port" "relay $1" "$work/$1.log" || exit 1
}
# The TLS server's records cut: a few bytes at a time during the handshake.
relay trickle "$tls" 300 0.001
trickle=$relay_port
# A byte every 0.3 s from the TLS server, dante and tinyproxy.
relay slow_tls "$tls" 1 0.3
slow_tls=$relay_port
relay slow_socks "$dante" 1 0.3
slow_socks=$relay_port
relay slow_connect "$tiny" 1 0.3
slow_connect=$relay_port

# Answers with a body that ends only by closing the connection: after
# close_notify for /notify, without it for anything else.
tls_close=$(test_free_port)
test_bg "$work/tls_close.log" python3 -c '
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    client = s.accept()[0]
    try:
        client.settimeout(10)
        t = context.wrap_socket(client, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            data = t.recv(4096)
            if not data:
                break
            request += data
        t.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * 100000)
        if request.startswith(b"GET /notify "):
            t.unwrap().close()
        else:
            t.close()
    except (OSError, ssl.SSLError):
        client.close()
' "$tls_close" "$work/tls/localhost.pem" "$work/tls/localhost.key"
test_wait_port "$tls_close" "closing TLS server" "$work/tls_close.log" || exit 1

# Asks for a new handshake in the middle of the body.
reneg=$(test_free_port)
test_bg "$work/reneg.log" "$native_build/tests/integration/tls_renegotiate" "$reneg" \
    "$work/tls/localhost.pem" "$work/tls/localhost.key"
test_wait_port "$reneg" "renegotiating server" "$work/reneg.log" || exit 1

unused=$(test_free_port)
log "nginx $web (TLS $tls, other name $tls_other, expired $tls_expired, untrusted $tls_untrusted, cut records $trickle, renegotiation $reneg, closing $tls_close), dante $dante, microsocks $msocks, ssh -D $sshd_socks, tinyproxy $tiny, squid $squid_port, slow relays $slow_tls $slow_socks $slow_connect"

# --- the cases -------------------------------------------------------------------
# name | proxy: none, or TYPE HOST PORT [USER PASS] as Proxy.ini says it | URL | expected:
#   same FILE (byte-identical to www/FILE) or error TEXT (a part of the message)
w="http://127.0.0.1:$web"
wl="http://localhost:$web"
ws="https://localhost:$tls"
gb=$(printf '\326\320\316\304')
cases="direct small|none|$w/small.txt|same small.txt
direct subdirectory with backslash|none|$w/sub\\file.bin|same sub/file.bin
direct GB2312 name|none|$w/sub/$gb.txt|same sub/$gb.txt
direct big|none|$w/big.bin|same big.bin
socks4 dante|0 127.0.0.1 $dante|$w/big.bin|same big.bin
socks5 dante|2 127.0.0.1 $dante|$w/big.bin|same big.bin
socks4a ssh -D, name resolved by the proxy|1 127.0.0.1 $sshd_socks|$wl/big.bin|same big.bin
socks5 microsocks user and password|2 127.0.0.1 $msocks $user $pass|$w/big.bin|same big.bin
connect tinyproxy|3 127.0.0.1 $tiny|$w/big.bin|same big.bin
connect squid|3 127.0.0.1 $squid_port|$w/big.bin|same big.bin
not found|none|$w/missing.txt|error HTTP/1.1 404 Not Found
refused connection|none|http://127.0.0.1:$unused/a|error cannot connect to 127.0.0.1:$unused
silent server|none|http://127.0.0.1:$silent/a|error no data from 127.0.0.1:$silent for 1500 ms
silent target through socks5|2 127.0.0.1 $msocks $user $pass|http://127.0.0.1:$silent/a|error no data from 127.0.0.1:$msocks for 1500 ms
proxy not running|2 127.0.0.1 $unused|$w/small.txt|error cannot connect to 127.0.0.1:$unused
dante refuses socks4a|1 127.0.0.1 $dante|$wl/small.txt|error SOCKS4A proxy 127.0.0.1:$dante: request rejected or failed (reply 91)
dante refuses a target|0 127.0.0.1 $dante|http://127.0.0.1:$unused/a|error request rejected or failed (reply 91)
dante socks5 refuses a target|2 127.0.0.1 $dante|http://127.0.0.1:$unused/a|error connection not allowed by ruleset (reply 2)
microsocks wrong password|2 127.0.0.1 $msocks $user wrong-$pass|$w/small.txt|error user name or password refused
microsocks without credentials|2 127.0.0.1 $msocks|$w/small.txt|error requires authentication, and none is configured
microsocks speaks no socks4|0 127.0.0.1 $msocks|$w/small.txt|error SOCKS4 proxy 127.0.0.1:$msocks
ssh -D closes on a dead target|1 127.0.0.1 $sshd_socks|http://localhost:$unused/a|error closed the connection instead of the SOCKS4A reply
tinyproxy refuses a port|3 127.0.0.1 $tiny|http://127.0.0.1:$unused/a|error HTTP proxy refused the tunnel: HTTP/1.1 403
squid refuses a port and keeps the connection|3 127.0.0.1 $squid_port|http://127.0.0.1:$unused/a|error HTTP proxy refused the tunnel: HTTP/1.1 403 Forbidden
tls direct small|none|$ws/small.txt|same small.txt
tls direct GB2312 name|none|$ws/sub/$gb.txt|same sub/$gb.txt
tls direct big|none|$ws/big.bin|same big.bin
tls records cut in pieces|none|https://localhost:$trickle/sub/file.bin|same sub/file.bin
tls socks4 dante|0 127.0.0.1 $dante|$ws/big.bin|same big.bin
tls socks5 dante|2 127.0.0.1 $dante|$ws/big.bin|same big.bin
tls socks4a ssh -D|1 127.0.0.1 $sshd_socks|$ws/big.bin|same big.bin
tls socks5 microsocks user and password|2 127.0.0.1 $msocks $user $pass|$ws/big.bin|same big.bin
tls connect tinyproxy|3 127.0.0.1 $tiny|$ws/big.bin|same big.bin
tls connect squid|3 127.0.0.1 $squid_port|$ws/big.bin|same big.bin
tls not found|none|$ws/missing.txt|error HTTP/1.1 404 Not Found
tls untrusted CA|none|https://localhost:$tls_untrusted/small.txt|error the certificate of localhost:$tls_untrusted is not trusted
tls wrong name|none|https://localhost:$tls_other/small.txt|error the certificate of localhost:$tls_other is for another name
tls expired|none|https://localhost:$tls_expired/small.txt|error the certificate of localhost:$tls_expired has expired
tls to a plain HTTP server|none|https://localhost:$web/small.txt|error the TLS handshake with localhost:$web failed
plain HTTP to a TLS server|none|http://localhost:$tls/small.txt|error HTTP/1.1 400 Bad Request
tls renegotiation asked for|none|https://localhost:$reneg/a|error localhost:$reneg asked for a new TLS handshake
tls silent server|none|https://127.0.0.1:$silent/a|error no data from 127.0.0.1:$silent for 1500 ms
tls body that ends by closing, after close_notify|none|https://localhost:$tls_close/notify|error the response of localhost:$tls_close has no Content-Length and is not chunked
tls body that ends by closing, cut|none|https://localhost:$tls_close/cut|error the response of localhost:$tls_close has no Content-Length and is not chunked
tls untrusted through squid|3 127.0.0.1 $squid_port|https://localhost:$tls_untrusted/small.txt|error the certificate of localhost:$tls_untrusted is not trusted
tls wrong name through dante socks5|2 127.0.0.1 $dante|https://localhost:$tls_other/small.txt|error the certificate of localhost:$tls_other is for another name
tls expired through ssh -D|1 127.0.0.1 $sshd_socks|https://localhost:$tls_expired/small.txt|error the certificate of localhost:$tls_expired has expired"
if [ "$dante_auth" -eq 1 ]; then
    cases="$cases
socks5 dante local account|2 127.0.0.1 $dante $user $pass|$w/big.bin|same big.bin
dante wrong password|2 127.0.0.1 $dante $user wrong-$pass|$w/small.txt|error user name or password refused"
fi

write_ini() { # dir proxy (none, or TYPE HOST PORT [USER PASS])
    set -- "$1" $2
    dir=$1
    if [ "$2" = none ]; then
        rm -f "$dir/Proxy.ini"
        return
    fi
    auth=0
    [ $# -ge 6 ] && auth=1
    {
        printf '[SocksParam]\r\nUseSocks=1\r\nSocksType=%s\r\nSocksHost=%s\r\nSocksPort=%s\r\nSocksAuth=%s\r\n' "$2" "$3" "$4" "$auth"
        [ $auth -eq 1 ] && printf 'SocksUsername=%s\r\nSocksPassword=%s\r\n' "$5" "$6"
    } >"$dir/Proxy.ini"
}

cp "$native_build/tests/integration/netget" "$work/bin/netget"
runners="native"
if [ $with_wine -eq 1 ]; then
    cp "$mingw_build/tests/integration/netget.exe" "$work/bin/netget.exe"
    test_tls_trust "$work/tls" "$work/tls/ca.pem" || { log "cannot make the trusting CA bundle"; exit 1; }
    # A server that read the roots before would keep them without the CA.
    test_wine_start >/dev/null 2>&1
    test_wine_restart
    # The roots read inside the namespaces, the tests' CA among them, go with
    # Wine's server.
    test_at_exit() { "$root/scripts/wine-prefix.sh" stop >/dev/null 2>&1; }
    runners="native wine"
fi

# Only the failures are printed.
test_quiet=1

run_netget() { # runner url out [args...]
    runner=$1 url=$2 out=$3
    shift 3
    if [ "$runner" = native ]; then
        timeout 120 "$work/bin/netget" "$url" "$out" "$@" --ca-file "$work/tls/ca.pem"
    else
        # Wine reads its command line as UTF-8 and hands the program code page
        # 936: the GB2312 bytes arrive as they are here.
        url=$(printf '%s' "$url" | iconv -f GB2312 -t UTF-8)
        "$work/tls/trusting.sh" timeout 180 "$root/scripts/wine-run.sh" "$work/bin/netget.exe" "$url" \
            "$(test_winpath "$out")" "$@" 2>/dev/null |
            tr -d '\r'
    fi
}

check() { # runner name result expected out
    runner=$1 name=$2 result=$3 expected=$4 out=$5
    case "$expected" in
    same\ *)
        file=${expected#same }
        if [ "${result%% *}" != ok ]; then
            test_fail "$result"
        elif ! cmp -s "$out" "$work/www/$file"; then
            test_fail "the file differs from www/$file"
        fi
        ;;
    error\ *)
        text=${expected#error }
        case "$result" in
        "error: "*"$text"*) ;;
        *) test_fail "expected an error with \"$text\", got: $result" ;;
        esac
        ;;
    esac
    test_result "[$runner] $name"
}

printf '%s\n' "$cases" >"$work/run/cases"
for runner in $runners; do
    start=$(date +%s) p0=$test_passed f0=$test_failed
    while IFS='|' read -r name proxy url expected; do
        write_ini "$work/bin" "$proxy"
        out="$work/out/result"
        rm -f "$out"
        result=$(run_netget "$runner" "$url" "$out" --read-timeout 1500 </dev/null | tail -1)
        check "$runner" "$name" "$result" "$expected" "$out"
    done <"$work/run/cases"
    log "$runner: $((test_passed - p0)) passed, $((test_failed - f0)) failed ($(($(date +%s) - start)) s)"
done

# The opening's limit, 2 s here: each handshake through a slow relay takes
# longer, a byte every 0.3 s, each byte well inside the read time-out.
printf '%s\n' "tls handshake inside the limit|none|https://localhost:$trickle/small.txt|same small.txt
tls handshake a byte every 0.3 s|none|https://localhost:$slow_tls/small.txt|error opening a connection to localhost:$slow_tls took longer than 2 s
socks5 reply a byte every 0.3 s|2 127.0.0.1 $slow_socks|$w/small.txt|error opening a connection to 127.0.0.1:$web through the proxy 127.0.0.1:$slow_socks took longer than 2 s
connect reply a byte every 0.3 s|3 127.0.0.1 $slow_connect|$ws/small.txt|error opening a connection to localhost:$tls through the proxy 127.0.0.1:$slow_connect took longer than 2 s" \
    >"$work/run/opening"
for runner in $runners; do
    while IFS='|' read -r name proxy url expected; do
        write_ini "$work/bin" "$proxy"
        rm -f "$work/out/result"
        result=$(run_netget "$runner" "$url" "$work/out/result" --open-timeout 2000 --read-timeout 1500 </dev/null |
            tail -1)
        check "$runner" "opening limit: $name" "$result" "$expected" "$work/out/result"
    done <"$work/run/opening"
done
rm -f "$work/bin/Proxy.ini"

# A name that does not resolve, with a resolver that stays on the machine:
# the program runs in a mount namespace of its own whose resolv.conf names
# only the loopback, where nothing answers.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
cat >"$work/noresolve.sh" <<EOF
#!/bin/sh
mount --bind "$work/resolv.conf" /etc/resolv.conf && exec "\$@"
EOF
chmod +x "$work/noresolve.sh"
rm -f "$work/bin/Proxy.ini"
for runner in $runners; do
    out="$work/out/unresolved"
    if [ "$runner" = native ]; then
        set -- "$work/bin/netget" "http://no-such-host.invalid/a" "$out"
    else
        set -- "$root/scripts/wine-run.sh" "$work/bin/netget.exe" "http://no-such-host.invalid/a" \
            "$(test_winpath "$out")"
    fi
    result=$(unshare -m "$work/noresolve.sh" timeout 60 "$@" 2>/dev/null | tr -d '\r' | tail -1)
    check "$runner" "unknown host" "$result" "error cannot resolve \"no-such-host.invalid\"" "$work/out/unresolved"
done

# Ranges: the rest of the file from an offset.
tail -c +1001 "$work/www/sub/file.bin" >"$work/www/sub/file.tail"
for runner in $runners; do
    result=$(run_netget "$runner" "$w/sub/file.bin" "$work/out/range" --range 1000 | tail -1)
    check "$runner" "range from 1000" "$result" "same sub/file.tail" "$work/out/range"
done

# --- kept connections ------------------------------------------------------------
# One netget fetches several URLs with one client: nginx's log must show one
# connection for them all, directly and through each kind of proxy, plain
# and TLS (through a proxy the SOCKS session or the CONNECT tunnel stays).

# run_gets RUNNER URL OUT [URL OUT]... [OPTIONS]: netget's lines, one per URL.
run_gets() {
    runner=$1
    shift
    if [ "$runner" = native ]; then
        timeout 120 "$work/bin/netget" "$@" --ca-file "$work/tls/ca.pem"
        return
    fi
    n=$#
    for a; do
        case "$a" in "$work"/*) a=$(test_winpath "$a") ;; esac
        set -- "$@" "$a"
    done
    shift "$n"
    "$work/tls/trusting.sh" timeout 180 "$root/scripts/wine-run.sh" "$work/bin/netget.exe" "$@" 2>/dev/null |
        tr -d '\r'
}

# lines_are RESULT WANT...: each line of RESULT starts with its WANT word.
lines_are() {
    lines_are_result=$1
    shift
    [ "$(printf '%s\n' "$lines_are_result" | wc -l)" -eq $# ] || {
        test_fail "expected $# lines, got: $lines_are_result"
        return
    }
    lines_are_i=0
    for lines_are_want; do
        lines_are_i=$((lines_are_i + 1))
        lines_are_line=$(printf '%s\n' "$lines_are_result" | sed -n "${lines_are_i}p")
        case "$lines_are_line" in
        "$lines_are_want"*) ;;
        *) test_fail "line $lines_are_i is not \"$lines_are_want...\": $lines_are_line" ;;
        esac
    done
}

# The connection serials of the last N requests nginx logged, once all N are there.
nginx_conns() { # N
    test_poll 30 [ "$(wc -l <"$work/nginx/access.log")" -ge "$1" ]
    awk '{print $5}' "$work/nginx/access.log" | tail -n "$1" | sort -u | tr '\n' ' '
}

keep_cases="direct|none|$w
tls direct|none|$ws
socks5 dante|2 127.0.0.1 $dante|$w
tls socks5 dante|2 127.0.0.1 $dante|$ws
socks4a ssh -D|1 127.0.0.1 $sshd_socks|$wl
connect tinyproxy|3 127.0.0.1 $tiny|$w
tls connect tinyproxy|3 127.0.0.1 $tiny|$ws
connect squid|3 127.0.0.1 $squid_port|$w
tls connect squid|3 127.0.0.1 $squid_port|$ws"
printf '%s\n' "$keep_cases" >"$work/run/keep"
for runner in $runners; do
    while IFS='|' read -r name proxy base; do
        write_ini "$work/bin" "$proxy"
        : >"$work/nginx/access.log"
        result=$(run_gets "$runner" "$base/small.txt" "$work/out/k1" "$base/sub/file.bin" "$work/out/k2" \
            "$base/missing.txt" "$work/out/k3" "$base/small.txt" "$work/out/k4" --read-timeout 5000 </dev/null)
        lines_are "$result" ok ok "error: HTTP/1.1 404 Not Found" ok
        cmp -s "$work/out/k2" "$work/www/sub/file.bin" || test_fail "sub/file.bin differs"
        cmp -s "$work/out/k4" "$work/www/small.txt" || test_fail "small.txt differs"
        conns=$(nginx_conns 4)
        [ "$(echo "$conns" | wc -w)" -eq 1 ] || test_fail "four requests over the connections $conns, not one"
        test_result "[$runner] kept connection, $name"
    done <"$work/run/keep"
done
rm -f "$work/bin/Proxy.ini"

# --- resumes, limits and the speed floor, against the project's test server -------
: >"$work/hs.rules"
test_bg "$work/hs.err" python3 "$root/tests/support/http_server.py" --root "$work/www" --port-file "$work/hs.port" \
    --log "$work/hs.log" --rules "$work/hs.rules" --lifetime 1800
test_poll 100 [ -s "$work/hs.port" ]
[ -s "$work/hs.port" ] || { log "the test HTTP server did not start: $(cat "$work/hs.err")"; exit 1; }
h="http://127.0.0.1:$(cat "$work/hs.port")"
size=$(wc -c <"$work/www/sub/file.bin")

rules() { # the server's rules, ";" between lines; a new inode so that a change within a second is seen
    printf '%s\n' "$1" | tr ';' '\n' >"$work/hs.rules.new"
    mv "$work/hs.rules.new" "$work/hs.rules"
}
# The distinct connection serials of the test server's log since it was emptied.
hs_conns() { # N: once N requests are logged
    test_poll 30 [ "$(wc -l <"$work/hs.log")" -ge "$1" ]
    sed 's/ .*//' "$work/hs.log" | sort -u | wc -l
}

for runner in $runners; do
    rules ""
    : >"$work/hs.log"
    result=$(run_gets "$runner" "$h/small.txt" "$work/out/h1" "$h/sub/file.bin" "$work/out/h2" </dev/null)
    lines_are "$result" ok ok
    [ "$(hs_conns 2)" -eq 1 ] || test_fail "two requests over more than one connection: $(cat "$work/hs.log")"
    test_result "[$runner] kept connection, test server"

    # The server closes after each answer without saying so: each next request
    # fails on the dead connection before any reply and goes once more.
    rules "/small.txt close"
    : >"$work/hs.log"
    result=$(run_gets "$runner" "$h/small.txt" "$work/out/h1" "$h/small.txt" "$work/out/h2" "$h/small.txt" \
        "$work/out/h3" </dev/null)
    lines_are "$result" ok ok ok
    [ "$(hs_conns 3)" -eq 3 ] || test_fail "not three connections: $(cat "$work/hs.log")"
    grep -v ' req=1 ' "$work/hs.log" >/dev/null && test_fail "a request not first on its connection: $(cat "$work/hs.log")"
    test_result "[$runner] a kept connection closed by the server is replaced"

    # A resume: the validator of a whole fetch sent back with a range.
    rules ""
    result=$(run_gets "$runner" "$h/sub/file.bin" "$work/out/whole" </dev/null)
    validator=$(printf '%s\n' "$result" | sed -n 's/.* validator=\([^ ]*\) .*/\1/p')
    result=$(run_gets "$runner" "$h/sub/file.bin" "$work/out/part" --range 1000 --if-range "$validator" </dev/null)
    lines_are "$result" "ok $size status=206 validator=$validator range-start=1000 instance=$size"
    cmp -s "$work/out/part" "$work/www/sub/file.tail" || test_fail "the part is not the file from byte 1000"
    head -c 1000 "$work/out/whole" | cat - "$work/out/part" | cmp -s - "$work/www/sub/file.bin" ||
        test_fail "the resumed file differs"
    grep -q "if-range=$validator" "$work/hs.log" || test_fail "If-Range not sent: $(tail -1 "$work/hs.log")"
    test_result "[$runner] resume with 206"

    result=$(run_gets "$runner" "$h/sub/file.bin" "$work/out/part" --range 1000 --if-range '"stale"' </dev/null)
    lines_are "$result" "ok $size status=200"
    cmp -s "$work/out/part" "$work/www/sub/file.bin" || test_fail "not the whole file"
    test_result "[$runner] If-Range that no longer matches gives the whole file"

    # name | rules | options | a part of the message
    printf '%s\n' "speed floor against a trickle|/sub/file.bin trickle 0.3 2000|--min-speed 100000 2000 --read-timeout 20000|sent fewer than 100000 bytes in 2 s, below the speed floor
speed floor against a stall|/sub/file.bin stall 1000 60|--min-speed 1 1000 --read-timeout 20000|sent fewer than 1 bytes in 1 s, below the speed floor
announced length above the limit||--limit 1000|announces $size bytes, more than the 1000 accepted
206 to a request for the whole file|/sub/file.bin partial||answered HTTP/1.1 206 Partial Content to a request for the whole file
206 of another part|/sub/file.bin range-shift 100|--range 1000|from byte 1100 to a request from byte 1000" >"$work/run/refusals"
    while IFS='|' read -r name rule options message; do
        rules "$rule"
        rm -f "$work/out/refused"
        # shellcheck disable=SC2086  # the options are words
        result=$(run_gets "$runner" "$h/sub/file.bin" "$work/out/refused" $options </dev/null)
        lines_are "$result" "error: "
        case "$result" in *"$message"*) ;; *) test_fail "expected \"$message\", got: $result" ;; esac
        test_result "[$runner] $name"
    done <"$work/run/refusals"
done
rules ""

# The project's own test server, which the transfer tests drive: each of its
# behaviours checked with curl.
if ! "$root/tests/support/http_server_check.sh" >"$work/http_server_check.out" 2>&1; then
    sed 's/^/  /' "$work/http_server_check.out"
    test_fail "the test HTTP server does not behave as asked"
fi
test_result "[native] test HTTP server"

test_summary integration
