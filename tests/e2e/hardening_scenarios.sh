# shellcheck shell=bash
# Sourced by tests/e2e/run.sh after update_scenarios.sh (uses its release and
# helpers): DLLs planted beside Update.exe, and links below the program
# directory, against a silent update of the small release.

# h_planted PROGRAM_DIR: a silent update with bcrypt.dll and comctl32.dll
# planted beside Update.exe. Wine maps its built-in DLLs even for a copy
# beside the program; the override makes it prefer such a copy, as Windows
# does. Records faults with test_fail; the loader's trace stays in the run's launch.out.
h_planted() {
    local prog=$1 out=$1/..
    u_make_program "$prog"
    cp "$e2e_tools/e2e_planted.dll" "$prog/bcrypt.dll"
    cp "$e2e_tools/e2e_planted.dll" "$prog/comctl32.dll"
    local saved_overrides=$WINEDLLOVERRIDES saved_debug=$WINEDEBUG
    export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt,comctl32=n,b" WINEDEBUG="-all,+loaddll"
    u_run "$out/run" "$prog" "1234 m1 0 \"\" \"\" 0"
    export WINEDLLOVERRIDES="$saved_overrides" WINEDEBUG="$saved_debug"
    local planted
    planted=$(cd "$prog" && ls ./*.loaded 2>/dev/null | tr '\n' ' ')
    [ -z "$planted" ] && [ ! -e "$prog/Update/bcrypt.dll.loaded" ] || test_fail "planted DLLs were loaded: $planted"
    # Where the loader took each DLL from: never the program directory.
    local progwin loads
    progwin=$(e2e_winpath "$prog" | sed 's/\\/\\\\\\\\/g')
    loads=$(tr -d '\r' <"$out/run/launch.out" | grep -i 'loaddll.*Loaded L".*\(bcrypt\|comctl32\)\.dll"')
    printf '%s\n' "$loads" | grep -iqF "$progwin" && test_fail "loaded from the program directory: $loads"
    printf '%s\n' "$loads" | grep -iq 'system32\\\\bcrypt\.dll' || test_fail "bcrypt.dll not loaded from the system: $loads"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$prog/Main.exe" "$u_www/rel/Main.exe" || test_fail "Main.exe was not updated"
}

h_scenarios() {
    u_make_release
    "$e2e_root/tests/support/nginx.sh" start "$u_nginx" "$u_port" "$u_www" || {
        test_fail "nginx did not start"; test_result "hardening"; return; }

    h_planted "$work/planted/program"
    test_result "DLLs planted beside Update.exe are not loaded; the system's are, and the update is applied"

    # A link below the program directory to a folder outside it: the entry
    # sub\new.dll would be written there. Wine shows a link to a directory
    # made on the Linux side as a reparse point without a tag.
    local prog="$work/links/program" outside="$work/links/outside"
    u_make_program "$prog"
    mkdir -p "$outside"
    ln -s "$outside" "$prog/sub"
    ln -s "$outside" "$prog/Backup"
    u_run "$work/links/run" "$prog" "1234 m1 0 \"\" \"\" 0"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    [ -z "$(ls -A "$outside")" ] || test_fail "written through the links: $(ls -A "$outside" | tr '\n' ' ')"
    cmp -s "$prog/Main.exe" "$u_www/rel/Main.exe" || test_fail "Main.exe was not updated"
    local log
    log=$(cat "$prog"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8)
    printf '%s' "$log" | grep -qF "文件更新失败[" || test_fail "the refused copy is not logged"
    test_result "links below the program directory: nothing written or backed up through them, the rest applied"

    # Entries naming devices: the console, a printer port. Windows would open
    # the device instead of a file (reading CON waits for input).
    prog="$work/devices/program"
    u_make_program "$prog"
    cp "$u_www/rel/M1.dat" "$work/M1.dat.real"
    printf 'con\r\n' >"$u_www/rel/CON"
    local md5 path
    md5=$(md5sum <"$u_www/rel/CON" | cut -d' ' -f1 | tr a-f A-F)
    {
        printf '4=CON\001CON\0015\0011.0.0.1\001%s\r\n' "$md5"
        printf '5=aux\001sub\\aux.txt\0015\0011.0.0.1\001%s\r\n' "$md5"
    } >>"$u_www/rel/M1.dat"
    u_run "$work/devices/run" "$prog" "1234 m1 0 \"\" \"\" 0"
    cp "$work/M1.dat.real" "$u_www/rel/M1.dat"
    [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit"
    cmp -s "$prog/Main.exe" "$u_www/rel/Main.exe" || test_fail "Main.exe was not updated"
    u_requests | grep -qi 'CON\|aux' && test_fail "a device entry was fetched: $(u_requests | tr '\n' ',')"
    log=$(cat "$prog"/Logs/Update_*.log 2>/dev/null | iconv -f GB2312 -t UTF-8)
    for path in 'CON' 'sub\aux.txt'; do
        printf '%s' "$log" | grep -qF "文件解析失败,原因:文件路径[$path]含有不能作为文件名的名称(设备名、保留字符或末尾的点和空格)" ||
            test_fail "the refused entry $path is not logged with its reason"
    done
    test_result "a list with device names (CON, sub\\aux.txt) runs to its end; the other files are applied"

    "$e2e_root/tests/support/nginx.sh" stop "$u_nginx"
}

if e2e_wanted hardening; then h_scenarios; fi
