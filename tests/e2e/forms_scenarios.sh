# shellcheck shell=bash
# Sourced by tests/e2e/run.sh: files that come as zstd forms (section
# "Forms" of the list): patches from earlier versions and compressed copies,
# made here with the zstd command and listed by hand, so that the updater is
# checked apart from the publisher's tool (one case more takes the release as
# that tool makes it). nginx serves the release on 127.0.0.1; its access log
# must show the forms fetched and no whole file that a form stood for.
#
# Versions of the program: 1 (installed), 1.5 (left staged by an update that
# was never applied) and 2 (the release). Release 2 changes Main.exe (a
# compressed copy, patches from 1 and from 1.5), sub\lib.dll (a compressed
# copy, a patch from 1), conf.txt (no forms: whole) and adds new.txt (a
# compressed copy); same.txt is unchanged.

fm_www="$work/www-forms"
fm_nginx="$work/nginx-forms"
fm_port=$(test_free_port)
fm_src="$work/forms-src"
fm_files='Main.exe sub\lib.dll conf.txt new.txt same.txt'
declare -A fm_sha fm_bytes

fm_disk() { printf '%s' "$1" | tr '\\' /; }
fm_sha256() { sha256sum "$1" | cut -c1-64 | tr a-f A-F; }

# Versions 1, 1.5 and 2 of the files in $fm_src/v1, v15, v2: text-like bytes
# (they compress), each version the last with spans rewritten and a block of
# random bytes inserted (a patch holds at least that block).
fm_versions() {
    python3 - "$fm_src" <<'EOF'
import os, random, sys
out = sys.argv[1]
vocab = random.Random("vocabulary")
words = [bytes(vocab.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(vocab.randint(2, 9)))
         for _ in range(2000)]
def text(seed, n):
    r = random.Random(seed)
    b = bytearray()
    while len(b) < n:
        b += b" ".join(r.choice(words) for _ in range(12)) + b"\r\n"
    return bytes(b[:n])
def edit(data, seed, spans, block):
    r = random.Random(seed)
    b = bytearray(data)
    for i in range(spans):
        at = r.randrange(len(b) - 200)
        b[at:at + 100] = text("%s:%d" % (seed, i), 100)
    at = r.randrange(len(b))
    b[at:at] = r.randbytes(block)
    return bytes(b)
def put(version, path, data):
    p = os.path.join(out, version, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
main1 = text("Main.exe 1", 400000)
main15 = edit(main1, "Main.exe 1.5", 8, 8000)
lib1 = text("lib.dll 1", 300000)
same = text("same.txt", 1000)
for v, files in {
    "v1": {"Main.exe": main1, "sub/lib.dll": lib1, "conf.txt": text("conf.txt 1", 3000), "same.txt": same},
    "v15": {"Main.exe": main15},
    "v2": {"Main.exe": edit(main15, "Main.exe 2", 8, 24000), "sub/lib.dll": edit(lib1, "lib.dll 2", 5, 4000),
           "conf.txt": text("conf.txt 2", 3500), "new.txt": text("new.txt 2", 60000), "same.txt": same},
}.items():
    for path, data in files.items():
        put(v, path, data)
EOF
}

# fm_form FILE NAME [OPTION]: makes the form NAME of FILE of version 2
# ("zst", or "patch-v1" / "patch-v15" from that version; a patch with zstd's
# OPTION) into $fm_src/forms under its SHA-256, noting its digest and size.
fm_form() {
    local d tmp="$fm_src/form.tmp"
    d=$(fm_disk "$1")
    case "$2" in
    zst) zstd -qq -19 -c "$fm_src/v2/$d" >"$tmp" ;;
    patch-*) zstd -qq -19 --long=26 ${3:+"$3"} --patch-from="$fm_src/${2#patch-}/$d" -c "$fm_src/v2/$d" >"$tmp" ;;
    esac
    fm_sha[$1:$2]=$(fm_sha256 "$tmp")
    fm_bytes[$1:$2]=$(stat -c %s "$tmp")
    mv "$tmp" "$fm_src/forms/${fm_sha[$1:$2]}.zst"
}

# The forms the release lists, one "FILE|zst|BYTES|SHA" or
# "FILE|patch|BYTES|SHA|BASE SHA" a line, in list order.
fm_forms_of_release() {
    local f form v
    for f in 'Main.exe:zst:' 'Main.exe:patch-v1:v1' 'Main.exe:patch-v15:v15' 'sub\lib.dll:zst:' \
        'sub\lib.dll:patch-v1:v1' 'new.txt:zst:'; do
        form=${f#*:} form=${form%:*} v=${f##*:}
        f=${f%%:*}
        if [ -z "$v" ]; then
            printf '%s|zst|%s|%s\n' "$f" "${fm_bytes[$f:$form]}" "${fm_sha[$f:$form]}"
        else
            printf '%s|patch|%s|%s|%s\n' "$f" "${fm_bytes[$f:$form]}" "${fm_sha[$f:$form]}" \
                "$(fm_sha256 "$fm_src/$v/$(fm_disk "$f")")"
        fi
    done
}

fm_prepare() {
    rm -rf "$fm_src"
    mkdir -p "$fm_src/forms"
    fm_versions
    local f
    for f in 'Main.exe:zst' 'Main.exe:patch-v15' 'sub\lib.dll:zst' 'sub\lib.dll:patch-v1' 'new.txt:zst'; do
        fm_form "${f%:*}" "${f##*:}"
    done
    # Without zstd's own checksum of the content: decoded from another base
    # it comes out whole, and only the file's SHA-256 can refuse it.
    fm_form Main.exe patch-v1 --no-check
    fm_forms_of_release >"$fm_src/forms.txt"
    # Main.exe's compressed copy without its size in the frame header (zstd
    # reading a pipe), for a form of another, larger file.
    zstd -qq -19 -c <"$fm_src/v2/Main.exe" >"$fm_src/unsized.zst"
}

# fm_list DIR FORMS SIGNED: DIR/M1.dat (kind 1) of the files of version 2,
# each with its SHA-256 and byte count, and the lines of the file FORMS as
# section "Forms"; signed with $fm_keys/a.pem when SIGNED is 1.
fm_list() {
    local f d n=0 path kind bytes sha base last="" k=0
    {
        printf '[System]\r\nUpdateKind=1\r\n'
        [ "$3" = 1 ] && printf 'Market=M1\r\nSerial=7\r\n'
        printf '[DownFiles]\r\n'
        for f in $fm_files; do
            d="$fm_src/v2/$(fm_disk "$f")"
            n=$((n + 1))
            printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\001%s\001%s\r\n' "$n" "${f##*\\}" "$f" "$(stat -c %s "$d")" \
                "$(test_md5 "$d")" "$(fm_sha256 "$d")" "$(stat -c %s "$d")"
        done
        printf '[Forms]\r\n'
        while IFS='|' read -r path kind bytes sha base; do
            [ "$path" = "$last" ] && k=$((k + 1)) || k=1
            last=$path
            printf '%s.%s=%s\001%s\001%s%s\r\n' "$(fm_sha256 "$fm_src/v2/$(fm_disk "$path")")" "$k" "$kind" "$bytes" \
                "$sha" "${base:+$(printf '\001%s' "$base")}"
        done <"$2"
    } >"$1/M1.dat"
    if [ "$3" = 1 ]; then
        openssl dgst -sha256 -sign "$fm_keys/a.pem" -out "$1/M1.dat.sig" "$1/M1.dat"
    fi
}

# fm_change WWW FORMS ACTION ARGS...: what a case does to the release on the
# server (WWW/rel) and to its forms' lines (the file FORMS) before the list
# is written.
#   corrupt FILE FORM         the form's bytes changed, its size kept
#   corrupt-listed FILE FORM  the same, listed with the changed bytes' SHA-256
#   remove FILE FORM          the form missing on the server
#   swap FILE FORM BY BYFORM  FILE's FORM listed as BY's BYFORM (bytes, SHA-256)
#   unsized FILE FORM         FILE's FORM listed as Main.exe's compressed copy
#                             made from a pipe (no size in its header)
#   other-base FILE FORM V    the patch listed for its base made from version V
fm_change() {
    local www=$1 forms=$2 action=${3:-} file=${4:-} form=${5:-} sha new
    [ -n "$action" ] || return 0
    sha=${fm_sha[$file:$form]}
    case "$action" in
    corrupt | corrupt-listed)
        python3 -c 'import sys
p = sys.argv[1]; b = bytearray(open(p, "rb").read())
for i in range(len(b) // 2, min(len(b), len(b) // 2 + 64)): b[i] ^= 0x5A
open(p, "wb").write(b)' "$www/rel/_forms/$sha.zst"
        if [ "$action" = corrupt-listed ]; then
            new=$(fm_sha256 "$www/rel/_forms/$sha.zst")
            mv "$www/rel/_forms/$sha.zst" "$www/rel/_forms/$new.zst"
            sed -i "s/|$sha/|$new/" "$forms"
        fi
        ;;
    remove) rm "$www/rel/_forms/$sha.zst" ;;
    swap) sed -i "s/^\(.*|\)${fm_bytes[$file:$form]}|$sha/\1${fm_bytes[$6:$7]}|${fm_sha[$6:$7]}/" "$forms" ;;
    unsized)
        new=$(fm_sha256 "$fm_src/unsized.zst")
        cp "$fm_src/unsized.zst" "$www/rel/_forms/$new.zst"
        sed -i "s/^\(.*|\)${fm_bytes[$file:$form]}|$sha/\1$(stat -c %s "$fm_src/unsized.zst")|$new/" "$forms"
        ;;
    other-base)
        zstd -qq -19 --long=26 --patch-from="$fm_src/$6/$(fm_disk "$file")" -c "$fm_src/v2/$(fm_disk "$file")" \
            >"$fm_src/other.zst"
        new=$(fm_sha256 "$fm_src/other.zst")
        cp "$fm_src/other.zst" "$www/rel/_forms/$new.zst"
        sed -i "s/^\(.*|\)${fm_bytes[$file:$form]}|$sha/\1$(stat -c %s "$fm_src/other.zst")|$new/" "$forms"
        ;;
    *) test_fail "unknown change $action" ;;
    esac
}

# The SHA-256 and size the (changed) forms' lines give FILE's NAME form.
fm_listed() { # forms file name -> "SHA BYTES"
    local base=""
    case "$3" in patch-*) base=$(fm_sha256 "$fm_src/${3#patch-}/$(fm_disk "$2")") ;; esac
    # Through the environment: awk -v would take the "\" of a path as an escape.
    f="$2" k="${3%%-*}" b="$base" awk -F'|' \
        '$1 == ENVIRON["f"] && $2 == ENVIRON["k"] && (ENVIRON["b"] == "" || $5 == ENVIRON["b"]) { print $4, $3; exit }' "$1"
}

# fm_program DIR SETUP: an installation of version 1 for the release at URL
# $fm_url, with the staged copy of same.txt (so that it is not chosen).
# SETUP, blank-separated: signed (the key in Update.ini), staged (version 1
# of every file in Update\, as an update to it leaves them),
# staged=FILE:VERSION (that version of FILE in Update\), edited=FILE
# (changed by hand), deleted=FILE, slow (the release through the path whose
# patch of Main.exe from version 1 the server sends slowly).
fm_program() {
    local prog=$1 word f url=$fm_url ini
    case " $2 " in *" slow "*) url=$fm_slow_url ;; esac
    ini="[Config]
DownUrl=$url"
    case " $2 " in *" signed "*) ini="$ini
PublicKey=$(openssl ec -in "$fm_keys/a.pem" -pubout 2>/dev/null | grep -v -- '-----' | tr -d '\n')" ;; esac
    e2e_make_program "$prog" "$ini"
    cp -r "$fm_src/v1/." "$prog/"
    mkdir -p "$prog/Update"
    cp "$fm_src/v1/same.txt" "$prog/Update/"
    for word in $2; do
        case "$word" in
        staged) cp -r "$fm_src/v1/." "$prog/Update/" ;;
        staged=*)
            f=${word#staged=} f=${f%:*}
            mkdir -p "$(dirname "$prog/Update/$(fm_disk "$f")")"
            cp "$fm_src/${word##*:}/$(fm_disk "$f")" "$prog/Update/$(fm_disk "$f")"
            ;;
        edited=*) printf 'changed by hand\r\n' >>"$prog/$(fm_disk "${word#edited=}")" ;;
        deleted=*) rm "$prog/$(fm_disk "${word#deleted=}")" ;;
        esac
    done
}

fm_log() { cat "$1"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8; }

# fm_expect PROG FORMS PLAN URLPATH REASON: the requests (into fm_requests)
# and log lines (into fm_lines, one a line, where "*" stands for any text;
# fm_not: texts that must be absent) that PLAN stands for. REASON may hold
# "*", %FILE% (the file's SHA-256) and %FORM% (the dropped form's). PLAN:
# for each changed file in list order, FILE:STEP,STEP..., a STEP one of
#   FORM[@Update]  taken (a patch from the installed file, or from the staged one)
#   FORM!          dropped after its download, for REASON
#   FORM!404       dropped, missing on the server
#   whole          the whole file
#   staged         not fetched: the staged copy already is the release's
fm_expect() {
    local prog=$1 forms=$2 plan=$3 path=$4 reason=$5 item file step form status sha bytes base
    local progwin
    progwin=$(e2e_winpath "$prog")
    fm_requests="$path/M1.dat 200"
    [ -e "$fm_www/rel/M1.dat.sig" ] && fm_requests="$fm_requests
$path/M1.dat.sig 200"
    fm_requests="$fm_requests
$path/Note.txt 200"
    fm_lines="" fm_not=""
    for item in $plan; do
        file=${item%%:*}
        local taken=""
        for step in $(printf '%s' "${item#*:}" | tr ',' ' '); do
            form=${step%%[@!]*}
            case "$form" in
            whole)
                fm_requests="$fm_requests
$path/$(fm_disk "$file") 200"
                taken=whole
                continue
                ;;
            staged)
                fm_lines="$fm_lines
文件[$file]的暂存副本已与升级列表相符,无需重新下载"
                taken=staged
                continue
                ;;
            esac
            read -r sha bytes <<<"$(fm_listed "$forms" "$file" "$form")"
            case "$step" in *!404) status=404 ;; *) status=200 ;; esac
            fm_requests="$fm_requests
$path/_forms/$sha.zst $status"
            local what=压缩文件
            case "$form" in patch-*) what=补丁 ;; esac
            case "$step" in
            *!*)
                local why=${reason//%FORM%/$sha}
                why=${why//%FILE%/$(fm_sha256 "$fm_src/v2/$(fm_disk "$file")")}
                fm_lines="$fm_lines
文件[$file]的${what}[$sha]不可用,原因:$why"
                ;;
            *)
                taken=$form
                case "$step" in *@Update) base="$progwin\\Update\\$file" ;; *) base="$progwin\\$file" ;; esac
                if [ "$what" = 补丁 ]; then
                    fm_lines="$fm_lines
文件[$file]以补丁下载,${bytes}字节,基于$base"
                else
                    fm_lines="$fm_lines
文件[$file]以压缩文件下载,${bytes}字节"
                fi
                ;;
            esac
        done
        case "$taken" in
        whole | staged) fm_not="$fm_not
文件[$file]以"
            ;;
        esac
        fm_lines="$fm_lines
$file 下载完成"
    done
}

# fm_run OUT PROG [DURING]: a silent run of PROG; DURING (a command) runs
# once Update.exe has started. Sets e2e_exit.
fm_run() {
    : >"$fm_nginx/access.log"
    mkdir -p "$1"
    e2e_start "$1" "$2" "1234 m1 0 \"\" \"\" 0" || { test_fail "did not start"; return 1; }
    if [ -n "${3:-}" ]; then "$3" "$2"; fi
    e2e_wait
    sleep 0.2
}

# The staged base of the slowed patch replaced while the patch arrives: once
# the patch's partial copy is there, Update\Main.exe becomes version 1.5.
fm_replace_base() { # prog
    local part
    part=$(e2e_part "$1" "_forms\\${fm_sha[Main.exe:patch-v1]}.zst")
    if ! test_poll 200 test -e "$part"; then
        test_fail "the slowed patch was never asked for"
        return
    fi
    cp "$fm_src/v15/Main.exe" "$1/Update/Main.exe.new"
    mv "$1/Update/Main.exe.new" "$1/Update/Main.exe"
    [ -e "$part" ] || test_fail "the patch had arrived before its base was replaced"
}

# fm_logged LOG TEXT: a line of LOG holds TEXT, whose "*" stands for any text.
fm_logged() {
    local glob l
    glob=$(printf '%s' "$2" | sed 's/[][?\\]/\\&/g')
    while IFS= read -r l; do
        # shellcheck disable=SC2053  # a pattern
        [[ $l == *$glob* ]] && return 0
    done <<<"$1"
    return 1
}

# fm_check PROG FORMS PLAN URLPATH REASON: the case's outcome.
fm_check() {
    local prog=$1 f line log
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    for f in $fm_files; do
        cmp -s "$prog/$(fm_disk "$f")" "$fm_src/v2/$(fm_disk "$f")" || test_fail "$f is not the release's"
    done
    fm_expect "$prog" "$2" "$3" "$4" "$5"
    [ "$(test_requests "$fm_nginx")" = "$fm_requests" ] ||
        test_fail "requests: $(test_requests "$fm_nginx" | tr '\n' ',') expected $(printf '%s' "$fm_requests" | tr '\n' ',')"
    log=$(fm_log "$prog")
    while IFS= read -r line; do
        [ -z "$line" ] || fm_logged "$log" "$line" || test_fail "log lacks \"$line\""
    done <<<"$fm_lines"
    while IFS= read -r line; do
        [ -z "$line" ] || ! printf '%s' "$log" | grep -qF -- "$line" || test_fail "log has \"$line\""
    done <<<"$fm_not"
    [ "$(printf '%s' "$log" | grep -c '不可用,原因:')" = "$(printf '%s' "$fm_lines" | grep -c '不可用,原因:')" ] ||
        test_fail "other forms dropped: $(printf '%s' "$log" | grep '不可用' | tr '\n' ' ')"
    [ -z "$(find "$prog/Temp" -name '*.part*')" ] || test_fail "partial copies left: $(ls "$prog/Temp")"
    [ ! -e "$prog/Temp/Apply.jnl" ] || test_fail "the journal is left"
}

# fm_release DIR SETUP CHANGE: release 2 on the server, with every form, the
# change made (fm_change) and the list written (signed when SETUP says so);
# the forms' lines in DIR/forms.txt.
fm_release() {
    rm -rf "$fm_www/rel" "$1"
    mkdir -p "$fm_www/rel/_forms" "$1"
    cp -r "$fm_src/v2/." "$fm_www/rel/"
    cp "$fm_src/forms/"*.zst "$fm_www/rel/_forms/"
    printf 'Release 2\r\n' >"$fm_www/rel/Note.txt"
    cp "$fm_src/forms.txt" "$1/forms.txt"
    # shellcheck disable=SC2086  # the action's words
    fm_change "$fm_www" "$1/forms.txt" $3
    fm_list "$fm_www/rel" "$1/forms.txt" "$(case " $2 " in *" signed "*) echo 1 ;; *) echo 0 ;; esac)"
}

# A patch whose transfer the server (tests/support/http_server.py) cuts once
# halfway: the retry asks for the rest from the cut (Range, If-Range with
# the ETag) and the patch is applied; the whole file is never asked for.
fm_resumed() {
    local dir="$work/forms/resumed" prog sha bytes cut etag log server_log
    prog="$dir/program"
    sha=${fm_sha[Main.exe:patch-v1]} bytes=${fm_bytes[Main.exe:patch-v1]}
    cut=$((bytes / 2))
    fm_release "$dir" "" ""
    server_log="$dir/server.log"
    python3 "$e2e_root/tests/support/http_server.py" --root "$fm_www" --port-file "$dir/port" --log "$server_log" \
        --rule "/rel/_forms/$sha.zst cut $cut times=1" --lifetime 120 2>"$dir/server.err" &
    local server=$!
    if ! test_poll 100 test -s "$dir/port"; then
        test_fail "the test server did not start: $(cat "$dir/server.err")"
        kill "$server" 2>/dev/null
        test_result "forms: a patch cut off once, resumed"
        return
    fi
    fm_url="http://127.0.0.1:$(cat "$dir/port")/rel/" fm_program "$prog" ""
    if e2e_start "$dir" "$prog" "1234 m1 0 \"\" \"\" 0"; then e2e_wait; else test_fail "did not start"; fi
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$prog/Main.exe" "$fm_src/v2/Main.exe" || test_fail "Main.exe is not the release's"
    etag=$(python3 -c 'import os, sys; st = os.stat(sys.argv[1]); print("\"%x-%x\"" % (st.st_size, st.st_mtime_ns))' \
        "$fm_www/rel/_forms/$sha.zst")
    local asked
    asked=$(grep -F " /rel/_forms/$sha.zst " "$server_log" | sed 's/^conn=[0-9]* req=[0-9]* //')
    [ "$asked" = "GET /rel/_forms/$sha.zst range=- if-range=- status=200 sent=$cut rule=cut
GET /rel/_forms/$sha.zst range=bytes=$cut- if-range=$etag status=206 sent=$((bytes - cut)) rule=-" ] ||
        test_fail "the patch's requests: $(printf '%s' "$asked" | tr '\n' ',')"
    grep -qF " /rel/Main.exe " "$server_log" && test_fail "Main.exe was fetched whole"
    log=$(fm_log "$prog")
    fm_logged "$log" "下载文件[_forms\\$sha.zst]失败,1秒后第1次重试,原因:" || test_fail "the retry is not logged"
    fm_logged "$log" "文件[Main.exe]以补丁下载,${bytes}字节,基于$(e2e_winpath "$prog")\\Main.exe" ||
        test_fail "the patch is not logged as taken"
    [ -z "$(find "$prog/Temp" -name '*.part*')" ] || test_fail "partial copies left: $(ls "$prog/Temp")"
    test_result "forms: a patch cut off once: the retry resumes it from the cut, the patch applied, the whole file never asked for"
}

# The release made by the publisher's tool instead (update-publish make
# --compress --delta-from version 1, signed): every changed file comes as a
# form (patches for those version 1 is close to, the new file compressed).
# Skipped when the native tool has not been built.
fm_published() {
    local tool=${UPDATE_PUBLISH:-$e2e_root/build/native/tools/update-publish}
    local name="forms: a signed release made by update-publish make --compress --delta-from: every changed file as a form"
    if [ ! -x "$tool" ]; then
        echo "SKIP: $name (missing $tool: build it first)"
        return
    fi
    local dir="$work/forms/published" prog log f
    prog="$dir/program"
    rm -rf "$fm_www/rel" "$dir"
    mkdir -p "$dir/release-1" "$dir/release-2"
    cp -r "$fm_src/v1/." "$dir/release-1/"
    cp -r "$fm_src/v2/." "$dir/release-2/"
    printf 'Release 2\r\n' >"$dir/Note.txt"
    openssl ec -in "$fm_keys/a.pem" -pubout -out "$dir/public.pem" 2>/dev/null
    if ! "$tool" make "$dir/release-2" M1 --kind 1 --upload "$fm_www/rel" --compress --delta-from "$dir/release-1" \
        --sign "$fm_keys/a.pem" --serial 8 --expires 2099-12-31 --notes "$dir/Note.txt" >"$dir/make.out" 2>&1; then
        test_fail "update-publish make failed: $(tail -n 3 "$dir/make.out")"
        test_result "$name"
        return
    fi
    "$tool" verify "$fm_www/rel/M1.dat" "$dir/public.pem" >"$dir/verify.out" 2>&1 ||
        test_fail "update-publish verify: $(tail -n 3 "$dir/verify.out")"
    fm_program "$prog" signed
    fm_run "$dir" "$prog"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    for f in $fm_files; do
        cmp -s "$prog/$(fm_disk "$f")" "$fm_src/v2/$(fm_disk "$f")" || test_fail "$f is not the release's"
    done
    # The notes, listed as an entry too, are left out of the count.
    test_requests "$fm_nginx" | grep -v '^/rel/Note.txt 200$' |
        sed 's|^/rel/_forms/[0-9A-F]\{64\}\.zst 200$|a form|' >"$dir/requests"
    [ "$(cat "$dir/requests")" = "/rel/M1.dat 200
/rel/M1.dat.sig 200
a form
a form
a form
a form" ] || test_fail "requests: $(test_requests "$fm_nginx" | tr '\n' ',')"
    log=$(fm_log "$prog")
    for f in "文件[Main.exe]以补丁下载," "文件[sub\\lib.dll]以补丁下载," "文件[conf.txt]以" \
        "文件[new.txt]以压缩文件下载,"; do
        fm_logged "$log" "$f" || test_fail "log lacks \"$f\""
    done
    fm_logged "$log" "不可用" && test_fail "forms dropped: $(printf '%s' "$log" | grep '不可用' | tr '\n' ' ')"
    [ -z "$(find "$prog/Temp" -name '*.part*')" ] || test_fail "partial copies left: $(ls "$prog/Temp")"
    test_result "$name"
}

fm_scenarios() {
    fm_prepare
    fm_keys="$work/forms-keys"
    mkdir -p "$fm_keys"
    openssl ecparam -name prime256v1 -genkey -noout -out "$fm_keys/a.pem"
    mkdir -p "$fm_www"
    ln -sfn rel "$fm_www/slow"
    fm_url="http://127.0.0.1:$fm_port/rel/"
    fm_slow_url="http://127.0.0.1:$fm_port/slow/"
    "$e2e_root/tests/support/nginx.sh" start "$fm_nginx" "$fm_port" "$fm_www" --server \
        "location = /slow/_forms/${fm_sha[Main.exe:patch-v1]}.zst { limit_rate 8k; }" || {
        test_fail "nginx did not start"; test_result "forms"; return; }

    local n=0 name setup change plan reason dir prog forms during path
    while IFS='|' read -r name setup change plan reason; do
        n=$((n + 1))
        dir="$work/forms/$(printf '%02d' $n)"
        prog="$dir/program"
        forms="$dir/forms.txt"
        fm_release "$dir" "$setup" "$change"
        fm_program "$prog" "$setup"
        during="" path=/rel
        case " $setup " in *" slow "*) during=fm_replace_base path=/slow ;; esac
        fm_run "$dir" "$prog" "$during"
        fm_check "$prog" "$forms" "$plan" "$path" "$reason"
        test_result "forms: $name"
    done <<'CASES'
unsigned list: patches from the staged copies, a compressed copy, a file without forms whole|staged||Main.exe:patch-v1@Update sub\lib.dll:patch-v1@Update conf.txt:whole new.txt:zst|
signed list, nothing staged: patches from the installed files, a compressed copy, a file without forms whole|signed||Main.exe:patch-v1 sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|
a staged earlier version: the patch from it before the one from the installed file|staged=Main.exe:v15||Main.exe:patch-v15@Update sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|
an installed file deleted whose staged copy is the release's: applied without a download|staged=Main.exe:v2 deleted=Main.exe||Main.exe:staged sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|
an installed file edited by hand, nothing staged: the compressed copy|edited=Main.exe edited=sub\lib.dll||Main.exe:zst sub\lib.dll:zst conf.txt:whole new.txt:zst|
a corrupt patch (its size, other bytes): refused by its SHA-256, the compressed copy instead||corrupt Main.exe patch-v1|Main.exe:patch-v1!,zst sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|文件校验失败,SHA-256为*,升级列表为%FORM%
a corrupt patch listed with its own SHA-256: refused by the decoder, the compressed copy instead||corrupt-listed sub\lib.dll patch-v1|Main.exe:patch-v1 sub\lib.dll:patch-v1!,zst conf.txt:whole new.txt:zst|the zstd decoder refused the frame: *
a compressed copy missing on the server (404): the whole file||remove new.txt zst|Main.exe:patch-v1 sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst!404,whole|HTTP/1.1 404 Not Found
a compressed copy of another, larger file: refused by its frame header, the whole file||swap new.txt zst Main.exe zst|Main.exe:patch-v1 sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst!,whole|the frame holds * bytes, not the * expected
a frame of a larger file without its size: cut at the entry's byte count, the whole file||unsized new.txt zst|Main.exe:patch-v1 sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst!,whole|the frame holds more than the * bytes expected
a patch made from another base than listed: refused, the compressed copy instead||other-base Main.exe patch-v1 v15|Main.exe:patch-v1!,zst sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|the zstd decoder refused the frame
the staged base replaced while its patch arrives (slowed server): refused, the compressed copy instead|staged=Main.exe:v1 slow||Main.exe:patch-v1!,zst sub\lib.dll:patch-v1 conf.txt:whole new.txt:zst|文件校验失败,SHA-256为*,升级列表为%FILE%
CASES

    fm_published
    "$e2e_root/tests/support/nginx.sh" stop "$fm_nginx"
    fm_resumed
}

if e2e_wanted forms; then fm_scenarios; fi
