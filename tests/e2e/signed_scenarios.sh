# shellcheck shell=bash
# Sourced by tests/e2e/run.sh after update_scenarios.sh (whose u_run it
# uses): signed update lists. Keys and signatures are made here with the
# openssl command line, as a publisher without our tool would make them.
#
# A program of market M1 that has taken a signed release 2.0 (serial 5) is
# offered release 3.0 in ways it must refuse; each refusal leaves the
# installed files, Backup\, the staged list with its signature and the
# serial's high-water mark (Temp\M1.dat.serial) as they were.

s_www="$work/www-signed"
s_nginx="$work/nginx-signed"
s_port=$(test_free_port)
s_url="http://127.0.0.1:$s_port/rel/"
s_keys="$work/signed-keys"

s_key_line() { openssl ec -in "$s_keys/$1.pem" -pubout 2>/dev/null | grep -v -- '-----' | tr -d '\n'; }

# Release $1 ("2.0", ...), its list with the [System] lines $2, signed by
# key $3 ("" for none).
s_release() { # version system-lines key
    rm -rf "$s_www"
    mkdir -p "$s_www/rel/sub"
    printf 'main %s\r\n' "$1" >"$s_www/rel/Main.exe"
    printf 'dll %s' "$1" >"$s_www/rel/sub/new.dll"
    printf 'Release %s\r\n' "$1" >"$s_www/rel/Note.txt"
    {
        printf '[System]\r\nUpdateKind=1\r\n%b' "$2"
        printf '[DownFiles]\r\n'
        local path file
        for path in 'Main.exe' 'sub\new.dll'; do
            file="$s_www/rel/${path//\\//}"
            printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\001%s\001%s\r\n' "${path##*\\}" "${path##*\\}" "$path" \
                "$(stat -c %s "$file")" "$(test_md5 "$file")" "$(sha256sum "$file" | cut -c1-64)" "$(stat -c %s "$file")"
        done
    } >"$s_www/rel/M1.dat"
    if [ -n "$3" ]; then
        openssl dgst -sha256 -sign "$s_keys/$3.pem" -out "$s_www/rel/M1.dat.sig" "$s_www/rel/M1.dat"
    fi
}

# What a refusal must leave alone, one line per file.
s_state() { # prog
    (cd "$1" && find . -path ./Logs -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
}

s_log() { cat "$1"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8; }

# What Temp\ holds besides the high-water mark of the serial.
s_temp_left() { find "$1/Temp" -mindepth 1 -maxdepth 1 ! -name M1.dat.serial -printf '%f\n'; }

s_scenarios() {
    mkdir -p "$s_keys"
    local k
    for k in a b; do
        openssl ecparam -name prime256v1 -genkey -noout -out "$s_keys/$k.pem"
    done
    s_release 2.0 'Market=M1\r\nSerial=5\r\n' a
    "$e2e_root/tests/support/nginx.sh" start "$s_nginx" "$s_port" "$s_www" || {
        test_fail "nginx did not start"; test_result "signed update"; return; }

    local base="$work/signed/base"
    e2e_make_program "$base" "[Config]
DownUrl=$s_url
PublicKey=$(s_key_line a)"
    printf 'main 1.0\r\n' >"$base/Main.exe"
    u_nginx=$s_nginx u_run "$work/signed/run1" "$base" "1234 m1 0 \"\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$base/Main.exe" "$s_www/rel/Main.exe" || test_fail "Main.exe differs from the release"
    cmp -s "$base/sub/new.dll" "$s_www/rel/sub/new.dll" || test_fail "sub\\new.dll differs from the release"
    cmp -s "$base/Update/M1.dat" "$s_www/rel/M1.dat" || test_fail "the staged list is not the release's"
    cmp -s "$base/Update/M1.dat.sig" "$s_www/rel/M1.dat.sig" || test_fail "the signature was not kept"
    [ -z "$(s_temp_left "$base")" ] || test_fail "Temp\\ holds $(ls "$base/Temp")"
    [ "$(cat "$base/Temp/M1.dat.serial" 2>/dev/null)" = "$(printf '5\r\n')" ] ||
        test_fail "the high-water mark Temp\\M1.dat.serial is not 5: $(od -c "$base/Temp/M1.dat.serial" 2>&1 | head -2)"
    [ -z "$u_windows" ] || test_fail "windows appeared: $u_windows"
    s_log "$base" | grep -qF "升级列表签名校验通过,序号5" || test_fail "log lacks the accepted serial"
    local expected="/rel/M1.dat 200
/rel/M1.dat.sig 200
/rel/Note.txt 200
/rel/Main.exe 200
/rel/sub/new.dll 200"
    [ "$(test_requests "$s_nginx")" = "$expected" ] || test_fail "requests: $(test_requests "$s_nginx" | tr '\n' ',')"
    test_result "signed silent update: list and signature checked, applied, list and signature kept, serial 5 kept as the high-water mark"

    # Each refusal: from a copy of the program that took release 2.0, with
    # the change made to the server's release or to that copy.
    local name system key change reason prog before
    while IFS='|' read -r name system key change reason; do
        prog="$work/signed/$name/program"
        rm -rf "$prog"
        mkdir -p "${prog%/*}"
        cp -a "$base" "$prog"
        rm -rf "$prog/Logs"
        s_release 3.0 "$system" "$key"
        case "$change" in
        flip) sed -i 's/Serial=6/Serial=7/' "$s_www/rel/M1.dat" ;;
        nosig) rm -f "$s_www/rel/M1.dat.sig" ;;
        kept-sig-deleted) rm "$prog/Update/M1.dat.sig" ;;
        kept-list-deleted) rm "$prog/Update/M1.dat" ;;
        esac
        before=$(s_state "$prog")
        u_nginx=$s_nginx u_run "$work/signed/$name" "$prog" "1234 m1 0 \"\" \"\" 0" </dev/null
        [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
        [ -z "$u_windows" ] || test_fail "windows appeared: $u_windows"
        [ "$(s_state "$prog")" = "$before" ] || test_fail "files changed: $(diff <(echo "$before") <(s_state "$prog") | tr '\n' ' ')"
        [ -z "$(s_temp_left "$prog")" ] || test_fail "Temp\\ holds $(ls "$prog/Temp")"
        s_log "$prog" | grep -qF "下载文件[M1.dat]失败,升级被中断!原因:$reason" ||
            test_fail "log lacks the reason \"$reason\": $(s_log "$prog" | tail -n 2)"
        expected="/rel/M1.dat 200
/rel/M1.dat.sig $([ "$change" = nosig ] && echo 404 || echo 200)"
        [ "$(test_requests "$s_nginx")" = "$expected" ] || test_fail "requests: $(test_requests "$s_nginx" | tr '\n' ',')"
        test_result "signed list refused ($name): its reason logged, nothing fetched or changed"
    done <<'CASES'
one byte flipped|Market=M1\r\nSerial=6\r\n|a|flip|升级列表签名[M1.dat.sig]校验失败
no signature|Market=M1\r\nSerial=6\r\n||nosig|升级列表没有签名文件[M1.dat.sig]
signed by another key|Market=M1\r\nSerial=6\r\n|b||升级列表签名[M1.dat.sig]校验失败
older serial replayed|Market=M1\r\nSerial=4\r\n|a||升级列表序号4低于已接受的序号5
older serial, kept signature deleted|Market=M1\r\nSerial=4\r\n|a|kept-sig-deleted|升级列表序号4低于已接受的序号5,拒绝回退到旧列表
older serial, kept list deleted|Market=M1\r\nSerial=4\r\n|a|kept-list-deleted|升级列表序号4低于已接受的序号5,拒绝回退到旧列表
expired|Market=M1\r\nSerial=6\r\nExpires=2020-01-01\r\n|a||升级列表已过期,有效期至2020-01-01(UTC),本机日期为
no serial|Market=M1\r\n|a||升级列表没有序号(Serial)
another market's list|Market=M2\r\nSerial=6\r\n|a||升级列表属于市场代码M2,不是本次升级的市场代码M1
no market|Serial=6\r\n|a||升级列表没有市场代码(Market),无法确认是本市场的列表
CASES

    # A file swapped on the server under a good list: its download fails on
    # the SHA-256 and nothing is applied.
    prog="$work/signed/swap/program"
    rm -rf "$prog"; mkdir -p "${prog%/*}"; cp -a "$base" "$prog"
    s_release 3.0 'Market=M1\r\nSerial=6\r\n' a
    printf 'forged' >"$s_www/rel/Main.exe"
    u_nginx=$s_nginx u_run "$work/signed/swap" "$prog" "1234 m1 0 \"\" \"\" 0" "错误"
    case "$(printf '%s' "$e2e_box_text" | xxd -r -p | iconv -f GB2312 -t UTF-8)" in
    "下载文件[Main.exe]失败,升级被中断!原因:文件校验失败,SHA-256为$(printf forged | sha256sum | cut -c1-64 | tr a-f A-F)"*) ;;
    *) test_fail "box text $(printf '%s' "$e2e_box_text" | xxd -r -p | iconv -f GB2312 -t UTF-8)" ;;
    esac
    [ "$(cat "$prog/Main.exe")" = "$(printf 'main 2.0\r\n')" ] || test_fail "Main.exe was replaced"
    [ "$(cat "$prog/sub/new.dll")" = "dll 2.0" ] || test_fail "sub\\new.dll was replaced"
    cmp -s "$prog/Backup/Main.exe" "$base/Backup/Main.exe" || test_fail "Backup\\Main.exe changed"
    test_result "signed list, file swapped on the server: SHA-256 refused it, box, nothing applied"

    # A key roll: the installation knows the new key as PublicKey2, the
    # server signs with it.
    prog="$work/signed/roll/program"
    rm -rf "$prog"; mkdir -p "${prog%/*}"; cp -a "$base" "$prog"
    printf '[Config]\r\nDownUrl=%s\r\nPublicKey=%s\r\nPublicKey2=%s\r\n' "$s_url" "$(s_key_line a)" \
        "$(s_key_line b)" >"$prog/Update.ini"
    s_release 3.0 'Market=M1\r\nSerial=6\r\n' b
    u_nginx=$s_nginx u_run "$work/signed/roll" "$prog" "1234 m1 0 \"\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$prog/Main.exe" "$s_www/rel/Main.exe" || test_fail "Main.exe is not release 3.0's"
    cmp -s "$prog/Update/M1.dat.sig" "$s_www/rel/M1.dat.sig" || test_fail "the new signature was not kept"
    test_result "key roll: a list signed by PublicKey2 applied"

    "$e2e_root/tests/support/nginx.sh" stop "$s_nginx"
}

if e2e_wanted signed; then s_scenarios; fi
