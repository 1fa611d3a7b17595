#!/bin/bash
# Round trip of a published update: update-publish makes the list of a
# release (subfolders, GB2312 names, an executable with a version), nginx
# serves it, Update.exe under Wine applies it as a silent update to the
# program folder of the older release, update-publish check finds every file
# matching, and a second Update.exe run fetches nothing but the list; a
# third, from a server whose copy has the wide names in UTF-8, fetches those
# files by their UTF-8 names. The list is signed and the program holds the
# publisher's key.
#
# Needs: the Windows build (Update.exe, tests/e2e/e2e_launch.exe; also
# tools/update-publish.exe when built, which must write the same list), the
# native update-publish, nginx, curl, Wine with the project's prefix and Xvfb.
#   UPDATE_MINGW_BUILD   Windows build folder    (default build/mingw)
#   UPDATE_PUBLISH       native update-publish   (default build/native/tools/update-publish)
#   KEEP=1               keep the work folder
# Exit status: 0 passed, 1 failed, 77 something it needs is missing.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
test_root=$root
. "$root/tests/lib/common.sh"
mingw=${UPDATE_MINGW_BUILD:-$root/build/mingw}
publish=${UPDATE_PUBLISH:-$root/build/native/tools/update-publish}
case $mingw in /*) ;; *) mingw=$PWD/$mingw ;; esac
case $publish in /*) ;; *) publish=$PWD/$publish ;; esac
update_exe=$mingw/src/driver/Update.exe
launch=$mingw/tests/e2e/e2e_launch.exe
market=360

for need in "$update_exe" "$launch" "$publish"; do
    [ -x "$need" ] || [ -f "$need" ] || { echo "publish_roundtrip: missing $need (build it first)"; exit 77; }
done
command -v nginx >/dev/null || { echo "publish_roundtrip: nginx is not installed (scripts/setup.sh)"; exit 77; }
command -v wine >/dev/null || { echo "publish_roundtrip: wine is not installed (scripts/setup.sh)"; exit 77; }

test_wine_start
test_display_start

work=$(mktemp -d "${TMPDIR:-/tmp}/publish-roundtrip.XXXXXX")
cleanup() {
    "$root/tests/support/nginx.sh" stop "$work/nginx"
    "$root/tests/support/nginx.sh" stop "$work/nginx8" 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "publish_roundtrip: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() { echo "publish_roundtrip: FAILED: $*"; exit 1; }
step() { echo "--- $*"; }

# Release 1.0, installed, and release 2.0, published. Names are UTF-8 here;
# in the list and on the server they are GB2312.
step "releases"
prog=$work/prog
release=$work/release-2.0
mkdir -p "$prog/Plugins" "$release/Plugins" "$release/插件"
cp "$update_exe" "$prog/Update.exe"
printf 'main 1.0' >"$prog/Main.exe"
printf 'report 1.0' >"$prog/Plugins/Report.dll"
printf 'same in both' >"$prog/readme.txt"
cp "$update_exe" "$release/Main.exe"  # an executable with a version resource
printf 'report 2.0' >"$release/Plugins/Report.dll"
printf 'same in both' >"$release/readme.txt"
printf 'new in 2.0' >"$release/插件/报表.dll"
printf '2.0 notes' >"$release/说明.txt"
printf 'not published' >"$release/debug.pdb"

step "update-publish keygen, make --sign"
www=$work/www
key_out=$("$publish" keygen "$work/key.pem") || fail "keygen"
key_line=$(echo "$key_out" | sed -n 's/^PublicKey=//p')
printf 'Release 2.0\r\n' >"$work/notes.txt"
# The serial given: the same release makes the same list (signatures differ
# from run to run).
for out in "$work/signed-1" "$work/signed-2"; do
    mkdir -p "$out"
    "$publish" make "$release" "$market" --kind 1 --exclude '*.pdb' --output "$out/$market.dat" \
        --sign "$work/key.pem" --serial 100 --notes "$work/notes.txt" || fail "make --sign"
done
cmp "$work/signed-1/$market.dat" "$work/signed-2/$market.dat" || fail "two makes of one release differ"
"$publish" make "$release" "$market" --kind 1 --exclude '*.pdb' --upload "$www" \
    --sign "$work/key.pem" --serial 100 --notes "$work/notes.txt" || fail "make --sign --upload"
cmp "$work/signed-1/$market.dat" "$www/$market.dat" || fail "the uploaded list differs"
"$publish" verify "$www/$market.dat" "$key_line" || fail "the uploaded list does not verify"
cmp -s "$work/notes.txt" "$www/Note.txt" || fail "the notes were not uploaded"
grep -q 'debug.pdb' "$www/$market.dat" && fail "an excluded file is listed"
# The seventh field of each entry: the exact size of the file uploaded for it.
sizes=$(LC_ALL=C awk -F'\001' '/^[0-9]+=/ { p = $2; gsub(/\\/, "/", p); print p "\t" $7 }' "$www/$market.dat" |
    tr -d '\r')
[ "$(echo "$sizes" | wc -l)" -eq 6 ] || fail "expected six entries: $sizes"
while IFS=$'\t' read -r path bytes; do
    [ "$(stat -c %s "$www/$path")" = "$bytes" ] || fail "entry $path: byte count '$bytes' is not its size"
done <<<"$sizes"
[ -f "$www/$(printf '插件/报表.dll' | iconv -f UTF-8 -t GB2312)" ] || fail "no GB2312-named copy in $www"
"$publish" check "$www/$market.dat" "$prog"
[ $? -eq 1 ] || fail "check of release 1.0 against the 2.0 list should say 1"

step "nginx"
port=$(test_free_port)
"$root/tests/support/nginx.sh" start "$work/nginx" "$port" "$www" || fail "nginx did not start"
curl -sf "http://127.0.0.1:$port/$market.dat" >/dev/null || fail "nginx does not serve $www on port $port"
# The request the updater makes for a GB2312 name: its bytes %-escaped.
got=$(curl -sf "http://127.0.0.1:$port/%B2%E5%BC%FE/%B1%A8%B1%ED.dll")
[ "$got" = "new in 2.0" ] || fail "the server does not serve the GB2312-named file"
printf '[Config]\r\nDownUrl=http://127.0.0.1:%s/\r\nPublicKey=%s\r\n' "$port" "$key_line" >"$prog/Update.ini"

served_by=$work/nginx  # the nginx whose log run_update empties
run_update() { # the silent run ends with the instance handle as exit code
    : >"$served_by/access.log"
    out=$(cd "$prog" && wine "$launch" --timeout 60000 "$(winepath -w "$prog/Update.exe")" 1234 "$market" 0 "" "" 0 2>/dev/null | tr -d '\r')
    echo "$out"
    echo "$out" | grep -qx 'exit=4194304' || fail "Update.exe: expected exit=4194304"
}

step "Update.exe, first run"
run_update
[ "$(cat "$prog/插件/报表.dll" 2>/dev/null)" = "new in 2.0" ] || fail "the GB2312-named file was not applied"
[ "$(cat "$prog/Backup/Plugins/Report.dll" 2>/dev/null)" = "report 1.0" ] || fail "no backup of the replaced file"
cmp -s "$prog/Update/$market.dat.sig" "$www/$market.dat.sig" || fail "the signature was not kept"

step "update-publish check"
"$publish" check "$www/$market.dat" "$prog" || fail "the updated program does not match the list"

win_publish=$mingw/tools/update-publish.exe
if [ -f "$win_publish" ]; then
    step "update-publish.exe: the same list, the same check"
    mkdir -p "$work/win"
    # The Windows tool does not sign: its list is compared with an unsigned one.
    mkdir -p "$work/plain"
    "$publish" make "$release" "$market" --kind 1 --exclude '*.pdb' --output "$work/plain/$market.dat" ||
        fail "make"
    wine "$win_publish" make "$(winepath -w "$release")" "$market" --kind 1 --exclude '*.pdb' \
        --output "$(winepath -w "$work/win/$market.dat")" || fail "update-publish.exe make"
    cmp "$work/win/$market.dat" "$work/plain/$market.dat" || fail "the Windows build writes another list"
    wine "$win_publish" check "$(winepath -w "$www/$market.dat")" "$(winepath -w "$prog")" ||
        fail "update-publish.exe check"
fi

step "Update.exe, second run"
run_update
cat "$work/nginx/access.log"
[ "$(test_requests "$work/nginx")" = "/$market.dat 200
/$market.dat.sig 200" ] || fail "the second run fetched more than the list and its signature"

# A release copied to a Linux server and renamed there: the wide names are
# UTF-8 on disk, so the GB2312 request gets a 404 and the UTF-8 one the file.
step "Update.exe against a server that names the files in UTF-8"
gb() { printf '%s' "$1" | iconv -f UTF-8 -t GB2312; }
www8=$work/www-utf8
cp -r "$www" "$www8"
mv "$www8/$(gb 插件)/$(gb 报表.dll)" "$www8/$(gb 插件)/报表.dll"
mv "$www8/$(gb 插件)" "$www8/插件"
mv "$www8/$(gb 说明.txt)" "$www8/说明.txt"
port8=$(test_free_port)
served_by=$work/nginx8
"$root/tests/support/nginx.sh" start "$served_by" "$port8" "$www8" || fail "the second nginx did not start"
printf '[Config]\r\nDownUrl=http://127.0.0.1:%s/\r\nPublicKey=%s\r\n' "$port8" "$key_line" >"$prog/Update.ini"
rm -f "$prog/插件/报表.dll" "$prog/Update/插件/报表.dll" "$prog/说明.txt" "$prog/Update/说明.txt"
run_update
"$root/tests/support/nginx.sh" stop "$served_by"
cat "$served_by/access.log"
[ "$(cat "$prog/插件/报表.dll" 2>/dev/null)" = "new in 2.0" ] || fail "the UTF-8-named file was not applied"
[ "$(cat "$prog/说明.txt" 2>/dev/null)" = "2.0 notes" ] || fail "the UTF-8-named notes were not applied"
requests=$(test_requests "$served_by" | grep '%' | sort)
expected=$(printf '%s\n' "/%B2%E5%BC%FE/%B1%A8%B1%ED.dll 404" "/%CB%B5%C3%F7.txt 404" \
    "/%E6%8F%92%E4%BB%B6/%E6%8A%A5%E8%A1%A8.dll 200" "/%E8%AF%B4%E6%98%8E.txt 200" | sort)
[ "$requests" = "$expected" ] || fail "expected each wide name asked for as GB2312, then as UTF-8: $requests"
"$publish" check "$www/$market.dat" "$prog" || fail "the program updated from the UTF-8 server does not match the list"

echo "publish_roundtrip: passed"
