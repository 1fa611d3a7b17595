#!/bin/sh
# Checks tests/support/http_server.py with curl: every behaviour a transfer
# test can ask of it, and the connection serial numbers in its log.
# Usage: tests/support/http_server_check.sh   (exit status 0: all passed)
set -u
here=$(cd "$(dirname "$0")" && pwd)
test_root=$(cd "$here/../.." && pwd)
. "$test_root/tests/lib/common.sh"
test_work http-server-check
work=$test_work

mkdir -p "$work/www"
head -c 10000 /dev/urandom >"$work/www/f.bin"
printf 'utf-8 name\n' >"$work/www/$(printf '\344\270\255\346\226\207').txt"
: >"$work/rules"
test_bg "$work/server.err" python3 "$here/http_server.py" --root "$work/www" --port-file "$work/port" \
    --log "$work/log" --rules "$work/rules" --lifetime 300
test_poll 100 [ -s "$work/port" ]
[ -s "$work/port" ] || { echo "http_server_check: the server did not start: $(cat "$work/server.err")"; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"
etag=$(curl -s --noproxy '*' -I "$base/f.bin" | tr -d '\r' | sed -n 's/^ETag: //p')

# Only the failures are printed.
test_quiet=1

# name | rules (";" between lines) | curl arguments | curl exit | status | body: "tail:N" (the file
# from byte N), "head:N" (its first N bytes) or "file:NAME" | header line that must be present
cases="whole file||-o OUT|0|200|tail:0|ETag: $etag
cut after 1000|/f.bin cut 1000|-o OUT|18|200|head:1000|Content-Length: 10000
stall after 500|/f.bin stall 500 5|--max-time 1 -o OUT|28|200|head:500|
trickle after 20 bytes, 2 s a byte|/f.bin trickle 2 20|--max-time 1 -o OUT|28|200|head:20|
length 10 short|/f.bin length -10|-o OUT|0|200|head:9990|Content-Length: 9990
length 10 long, closed after the body|/f.bin length 10|-o OUT|18|200|tail:0|Content-Length: 10010
range from 4000|/f.bin etag v1|-r 4000- -o OUT|0|206|tail:4000|Content-Range: bytes 4000-9999/10000
range with the matching If-Range|/f.bin etag v1|-r 4000- -H 'If-Range: \"v1\"' -o OUT|0|206|tail:4000|ETag: \"v1\"
range with another If-Range|/f.bin etag v2|-r 4000- -H 'If-Range: \"v1\"' -o OUT|0|200|tail:0|ETag: \"v2\"
range shifted by 100|/f.bin range-shift 100|-r 4000- -o OUT|0|206|tail:4100|Content-Range: bytes 4100-9999/10000
range ignored|/f.bin range-ignore|-r 4000- -o OUT|0|200|tail:0|Content-Length: 10000
206 without Range|/f.bin partial|-o OUT|0|206|tail:0|Content-Range: bytes 0-9999/10000
503 once|/f.bin status 503 times=1|-o OUT|0|503||
UTF-8 escaped name||-o OUT|0|200|file:中文.txt|
not found||-o OUT|0|404||"

check_body() { # expected-body received-file
    case "$1" in
    "") return 0 ;;
    tail:*) tail -c +$((${1#tail:} + 1)) "$work/www/f.bin" >"$work/expected" ;;
    head:*) head -c "${1#head:}" "$work/www/f.bin" >"$work/expected" ;;
    file:*) cp "$work/www/${1#file:}" "$work/expected" ;;
    esac
    cmp -s "$work/expected" "$2" || test_fail "body is not $1 ($(wc -c <"$2") bytes)"
}

printf '%s\n' "$cases" >"$work/cases"
while IFS='|' read -r name rules args want_exit want_status body header; do
    printf '%s\n' "$rules" | tr ';' '\n' >"$work/rules.new"
    # A new inode, so that the server sees the change within the same second.
    mv "$work/rules.new" "$work/rules"
    case "$name" in
    UTF-8*) url="$base/%E4%B8%AD%E6%96%87.txt" ;;
    "not found") url="$base/%D6%D0%CE%C4.txt" ;;
    *) url="$base/f.bin" ;;
    esac
    rm -f "$work/out" "$work/headers"
    # shellcheck disable=SC2046  # the arguments are words of the table
    eval curl -s --noproxy "'*'" -D "'$work/headers'" $(printf '%s' "$args" | sed "s|OUT|'$work/out'|") "'$url'" </dev/null
    rc=$?
    status=$(head -1 "$work/headers" 2>/dev/null | cut -d' ' -f2)
    [ "$rc" = "$want_exit" ] || test_fail "curl exit $rc, expected $want_exit"
    [ "$status" = "$want_status" ] || test_fail "status $status, expected $want_status"
    [ -f "$work/out" ] || : >"$work/out"
    check_body "$body" "$work/out"
    if [ -n "$header" ] && ! tr -d '\r' <"$work/headers" | grep -qxF "$header"; then
        test_fail "no header \"$header\" in: $(tr -d '\r' <"$work/headers" | tr '\n' '|')"
    fi
    test_result "$name"
done <"$work/cases"

# "times=K": the rule for the first K requests, the file afterwards.
printf '/f.bin status 502 times=2\n' >"$work/rules.new" && mv "$work/rules.new" "$work/rules"
codes=""
for _ in 1 2 3; do
    codes="$codes$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$base/f.bin") "
done
[ "$codes" = "502 502 200 " ] || test_fail "got $codes"
test_result "502 twice, then the file"
printf '/f.bin cut 3000 times=1\n' >"$work/rules.new" && mv "$work/rules.new" "$work/rules"
curl -s --noproxy '*' -o "$work/first" "$base/f.bin"
curl -s --noproxy '*' -o "$work/second" "$base/f.bin"
{ [ "$(wc -c <"$work/first")" -eq 3000 ] && cmp -s "$work/second" "$work/www/f.bin"; } ||
    test_fail "first $(wc -c <"$work/first") bytes, second differs or missing"
test_result "cut once"

# Keep-alive: three URLs in one curl go over one connection (one serial
# number, requests 1 to 3); the next curl gets the next serial number.
: >"$work/rules"
: >"$work/log"
# (A query of their own: a trickle above may still log its end.)
curl -s --noproxy '*' -o /dev/null -o /dev/null -o /dev/null "$base/f.bin?ka" "$base/f.bin?ka" "$base/f.bin?ka"
curl -s --noproxy '*' -o /dev/null "$base/f.bin?ka"
sleep 0.2
grep -F ' /f.bin?ka ' "$work/log" >"$work/ka.log"
serials=$(sed -n 's/^conn=\([0-9]*\) req=\([0-9]*\) .*/\1.\2/p' "$work/ka.log" | tr '\n' ' ')
first=${serials%%.*}
expected="$first.1 $first.2 $first.3 $((first + 1)).1 "
[ "$serials" = "$expected" ] || test_fail "log has $serials, expected $expected"
test_result "keep-alive"
# The body bytes of each request are logged: 3 x 10000 and 10000.
sum=$(sed -n 's/.* sent=\([0-9]*\) .*/\1/p' "$work/ka.log" | awk '{s += $1} END {print s}')
[ "$sum" = 40000 ] || test_fail "log sums to $sum, expected 40000"
test_result "bytes sent"

test_summary http_server_check
