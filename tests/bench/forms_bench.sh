#!/bin/sh
# A silent update of a real release pair by Update.exe under Wine, through the
# distant link of tests/bench/farlink.py (FARLINK_RATE Mbit/s each way, 20;
# FARLINK_DELAY ms one way, 25), from a list with compressed copies and
# patches (update-publish make --compress --delta-from OLD) served by nginx.
#
# The program folder starts as after the last update: OLD installed and OLD
# staged in Update\. Printed:
#   bytes    what nginx sent (body bytes of its answers) against the sum of
#            `zstd -19 --long=26 --patch-from=OLD/F NEW/F` over the changed
#            files plus what the forms add to the list (the list made with
#            them minus the one made without); the ratio.
#   files    whether every installed file equals NEW's (cmp).
#   time     the update under Wine, less Wine's start-up (a run of an empty
#            list, directly to nginx, in the same round), against one curl
#            process fetching the changed files whole through the relay over
#            one kept connection; medians of FORMS_ROUNDS rounds (3) and the
#            median ratio with its range; the patches' share of the changed
#            bytes beside it.
# FORMS_PAIR: a folder holding old/ and new/ (two program folders), by default
# /tmp/realpair. The upload folder is made afresh each run by the release
# build's update-publish.
# Usage: tests/bench/forms_bench.sh UPDATE_PUBLISH   (tests/bench/run.sh forms)
# NET_MINGW_BUILD: another MinGW build directory (its src/driver/Update.exe).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
publish=${1:?usage: forms_bench.sh UPDATE_PUBLISH}
pair=${FORMS_PAIR:-/tmp/realpair}
rounds=${FORMS_ROUNDS:-3}
rate=${FARLINK_RATE:-20}
delay=${FARLINK_DELAY:-25}
exe="${NET_MINGW_BUILD:-$root/build/mingw}/src/driver/Update.exe"
test_root=$root
test_name=forms_bench
. "$root/tests/lib/common.sh"
[ -x "$publish" ] || { echo "forms_bench: no $publish"; exit 1; }
{ [ -d "$pair/old" ] && [ -d "$pair/new" ]; } || { echo "forms_bench: no $pair/old and $pair/new"; exit 1; }
[ -f "$exe" ] || { echo "forms_bench: no $exe (scripts/build.sh --target Update mingw)"; exit 1; }
command -v wine >/dev/null 2>&1 || { echo "forms_bench: no Wine"; exit 1; }
command -v zstd >/dev/null 2>&1 || { echo "forms_bench: no zstd"; exit 1; }
old=$(cd "$pair/old" && pwd) new=$(cd "$pair/new" && pwd)
test_work forms-bench
work=$test_work
started_xvfb=0
test_at_exit() { [ "$started_xvfb" = 1 ] && "$root/scripts/xvfb.sh" stop >/dev/null 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- the release: the list with forms (RP), without (plain), an empty one (E1) --
www="$work/www"
"$publish" make "$new" RP --kind 1 -o "$work/RP.dat" -u "$www" --compress --delta-from "$old" >"$work/make.out" 2>&1 ||
    { echo "forms_bench: update-publish make failed: $(tail -3 "$work/make.out")"; exit 1; }
"$publish" make "$new" RP --kind 1 -o "$work/plain.dat" >"$work/plain.out" 2>&1 ||
    { echo "forms_bench: update-publish make (without forms) failed: $(tail -3 "$work/plain.out")"; exit 1; }
test_list_header 0 >"$www/E1.dat"
printf 'notes\r\n' >"$www/Note.txt"
chmod -R a+rX "$www"

# The changed files (relative paths, "/"), their bytes and zstd's patches.
(cd "$new" && find . -type f | sed 's|^\./||' | sort) >"$work/all"
: >"$work/changed"
while IFS= read -r f; do
    cmp -s "$old/$f" "$new/$f" || printf '%s\n' "$f" >>"$work/changed"
done <"$work/all"
changed_n=$(wc -l <"$work/changed")
changed_bytes=0 patch_bytes=0
while IFS= read -r f; do
    changed_bytes=$((changed_bytes + $(stat -c %s "$new/$f")))
    if [ -f "$old/$f" ]; then
        p=$(zstd -q -19 --long=26 --patch-from="$old/$f" -c "$new/$f" 2>/dev/null | wc -c)
    else
        p=$(zstd -q -19 --long=26 -c "$new/$f" 2>/dev/null | wc -c)
    fi
    patch_bytes=$((patch_bytes + p))
done <"$work/changed"
growth=$(($(stat -c %s "$work/RP.dat") - $(stat -c %s "$work/plain.dat")))

# --- the servers: nginx (a second log with the body bytes) and the relay -------
web=$(test_free_port)
"$root/tests/support/nginx.sh" start "$work/nginx" "$web" "$www" \
    --server "access_log $work/nginx/access.log tests; access_log $work/nginx/body.log combined;" || exit 1
test_bg "$work/farlink.log" python3 "$root/tests/bench/farlink.py" --listen 0 --to "$web" \
    --rate "$rate" --delay "$delay" --port-file "$work/farlink.port"
relay_pid=${test_pids##* }
test_poll 100 [ -s "$work/farlink.port" ] || { echo "forms_bench: the relay did not start: $(cat "$work/farlink.log")"; exit 1; }
near="http://127.0.0.1:$web/"
far="http://127.0.0.1:$(cat "$work/farlink.port")/"
body="$work/nginx/body.log"

test_wine_start >/dev/null 2>&1 || { echo "forms_bench: Wine did not start"; exit 1; }
# The hidden windows of a silent run need a display: the checkout's Xvfb,
# stopped at the end when this script started it.
if [ -z "${DISPLAY:-}" ]; then
    pidf="$UPDATE_WINE_ROOT/xvfb.pid"
    { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; } || started_xvfb=1
    test_display_start >/dev/null 2>&1 || { echo "forms_bench: no display"; exit 1; }
fi

# A client pid that is surely gone, so that no run waits for a client.
sh -c : &
gone=$!
wait "$gone"

# program DIR URL STAGED: a fresh program folder with OLD installed and, with
# STAGED=yes, OLD staged in Update\ too.
program() {
    rm -rf "$1"
    mkdir -p "$1"
    if [ "$3" = yes ]; then
        cp -a "$old/." "$1/"
        mkdir -p "$1/Update"
        cp -a "$old/." "$1/Update/"
    fi
    cp "$exe" "$1/Update.exe"
    printf '[Config]\r\nDownUrl=%s\r\n' "$2" >"$1/Update.ini"
}
# update MARKET DIR: a silent update; its time in ms, or "fail".
update() {
    t0=$(now_ms)
    (cd "$2" && timeout 900 wine Update.exe "$gone" "$1" 0 "" "" 0 >"$2.out" 2>&1 </dev/null)
    rc=$?
    t=$(($(now_ms) - t0))
    # A silent update ends with the module handle, 0x400000: 0 or 1 from wine.
    case $rc in 0 | 1) echo "$t" ;; *) echo fail ;; esac
}
# same_as_new DIR: whether every file of NEW is in DIR with the same bytes.
same_as_new() {
    while IFS= read -r f; do
        cmp -s "$new/$f" "$1/$f" || { echo "forms_bench: $f differs from the new release" >&2; return 1; }
    done <"$work/all"
}
# The changed files' URLs through the relay, for curl.
while IFS= read -r f; do
    printf 'url = "%s%s"\noutput = "%s/dl/%s"\n' "$far" "$f" "$work" "$(echo "$f" | tr / _)"
done <"$work/changed" >"$work/curl.cfg"
curl_changed() {
    rm -rf "$work/dl"
    mkdir -p "$work/dl"
    t0=$(now_ms)
    curl -s -f --noproxy '*' -K "$work/curl.cfg" || { echo fail; return; }
    echo $(($(now_ms) - t0))
}
log_lines() { wc -l <"$1"; }

echo "forms: $changed_n of $(wc -l <"$work/all") files changed ($changed_bytes bytes) between $old and $new;" \
    "relay $rate Mbit/s each way, $delay ms one way; $rounds rounds"
sed -n 's/^forms: /  update-publish: /p' "$work/make.out"
status=0 same=no
: >"$work/times"
r=1
while [ "$r" -le "$rounds" ]; do
    program "$work/s" "$near" no
    echo "startup $r $(update E1 "$work/s")" >>"$work/times"
    program "$work/p" "$far" yes
    mark=$(log_lines "$body")
    t=$(update RP "$work/p")
    [ "$t" = fail ] && echo "forms_bench: the update failed: $(tail -3 "$work/p.out")" >&2
    echo "wine $r $t" >>"$work/times"
    if [ "$r" -eq 1 ]; then
        tail -n "+$((mark + 1))" "$body" >"$work/run.log"
        if same_as_new "$work/p"; then same=yes; else same=no; status=1; fi
    fi
    echo "curl $r $(curl_changed)" >>"$work/times"
    r=$((r + 1))
done

# --- figures ----------------------------------------------------------------------
# combined: ... "METHOD URI PROTO" STATUS BODY_BYTES ...
awk -v ideal="$patch_bytes" -v growth="$growth" '
    { n++; sent += $10; s[$9]++; if ($7 ~ /^\/_forms\//) { f++; fb += $10 } }
    END {
        for (k in s) st = st sprintf(" %s x%d", k, s[k])
        printf "bytes: server sent %d in %d requests (statuses:%s; %d forms, %d bytes)\n", sent, n, st, f, fb
        printf "  zstd -19 --long=26 --patch-from of the changed files %d + list growth %d = %d\n", ideal, growth, ideal + growth
        printf "  ratio %.3f (target <= 1.05)\n", sent / (ideal + growth) }' "$work/run.log"
echo "files: every installed file equals the new release's: $same"
if grep -q ' fail$' "$work/times"; then
    echo "time: failed ($(grep ' fail$' "$work/times" | cut -d' ' -f1 | sort -u | tr '\n' ' '))"
    exit 1
fi
awk -v share="$(awk -v p="$patch_bytes" -v c="$changed_bytes" 'BEGIN { printf "%.1f", 100 * p / c }')" '
    function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function summary(who,   a, i) {
        for (i = 1; i <= rounds; i++) a[i] = t[who, i] - (who == "wine" ? t["startup", i] : 0)
        sort(a, rounds)
        return sprintf("%d ms (spread %.2f)", median(a, rounds), a[rounds] / a[1])
    }
    { t[$1, $2] = $3; if ($2 > rounds) rounds = $2 }
    END {
        for (i = 1; i <= rounds; i++) q[i] = (t["wine", i] - t["startup", i]) / t["curl", i]
        m = median(q, rounds)
        printf "time: wine without start-up %s, start-up %s; curl of the changed files whole %s\n", summary("wine"), summary("startup"), summary("curl")
        printf "  ratio %.3f (%.3f-%.3f) (target <= 0.15 where patches are under 5%% of the changed bytes; here %s%%)\n", m, q[1], q[rounds], share }' "$work/times"
n=$(grep -c '^farlink:' "$work/farlink.log")
kill -USR1 "$relay_pid"
test_poll 50 [ "$(grep -c '^farlink:' "$work/farlink.log")" -gt "$n" ] &&
    grep '^farlink:' "$work/farlink.log" | tail -1 | sed 's/^farlink: /  relay: /'
exit $status
