#!/bin/sh
# Checks the product image Update.exe: PE32, GUI subsystem, the standard image
# base (its instance handle, 4194304, is the exit code of every immediate
# end), static imports of known DLLs only and delay-loaded DLLs that every
# Windows has, and its resources (the application manifest, the main icon
# with four images; the version resource in Chinese (PRC), code page 936).
# Usage: check_image.sh Update.exe
set -u
exe=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
windres=${WINDRES:-i686-w64-mingw32-windres}
status=0
fail() { echo "FAIL: $*"; status=1; }

headers=$("$objdump" -p "$exe") || { echo "FAIL: cannot read $exe"; exit 1; }
echo "$headers" | grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' || fail "not PE32"
echo "$headers" | grep -Eq '^ImageBase[[:space:]]+00400000$' || fail "image base is not 0x400000"
echo "$headers" | grep -Eq '^Subsystem[[:space:]]+00000002[[:space:]]+\(Windows GUI\)' || fail "not the GUI subsystem"

# Static imports are resolved before the program runs, from its own
# directory first unless Windows maps the DLL from its known-DLL list: only
# known DLLs may be imported statically. Every other DLL is delay-loaded,
# after the program has restricted the search to the system directory.
known="kernel32.dll user32.dll gdi32.dll shell32.dll advapi32.dll comdlg32.dll ole32.dll oleaut32.dll
ws2_32.dll msvcrt.dll shlwapi.dll imm32.dll"
delayed_allowed="bcrypt.dll comctl32.dll mswsock.dll crypt32.dll secur32.dll"
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || fail "no import table found"
for dll in $dlls; do
    case " $(echo $known) " in
    *" $dll "*) ;;
    *) fail "imports $dll statically, which is no known DLL: a copy beside the program would be loaded" ;;
    esac
done
delayed=$(python3 "$(dirname "$0")/delay_imports.py" "${NM:-i686-w64-mingw32-nm}" "$exe") ||
    fail "delay imports: $delayed"
for dll in $delayed; do
    case " $(echo $delayed_allowed) " in
    *" $dll "*) ;;
    *) fail "delay-loads $dll, which not every Windows has" ;;
    esac
done
echo "delay-loaded: $(echo $delayed)"
echo "imports: $(echo $dlls)"

rc=$("$windres" -J coff -O rc -i "$exe" 2>&1) || { echo "FAIL: cannot read the resources: $rc"; exit 1; }
# The group icon lists its images, one line each.
icons=$(echo "$rc" | awk '/"MAINICON" 14/ {on=1; next} on && /^END/ {exit} on && /Element no/ {n++} END {print n+0}')
[ "$icons" -eq 4 ] || fail "MAINICON has $icons images, not 4"

version=$(echo "$rc" | awk '/^LANGUAGE/ {lang=$0} /VERSIONINFO/ {print lang; on=1} on {print} on && /^END/ {exit}')
expect() { # pattern description
    echo "$version" | grep -Eq "$1" || fail "version resource: $2"
}
expect '^LANGUAGE 4, 2$' "language is not Chinese (PRC)"
expect '^ FILEVERSION 8, 0, 0, 4$' "fixed file version is not 8.0.0.4"
expect '^ PRODUCTVERSION 8, 0, 0, 4$' "fixed product version is not 8.0.0.4"
expect 'BLOCK "080403A8"' "no text block for 0804, code page 936"
expect 'VALUE "FileVersion", "8\.0\.0\.4"$' "FileVersion is not 8.0.0.4"
expect 'VALUE "ProductVersion", "1\.0\.0\.0"$' "ProductVersion is not 1.0.0.0"
expect 'VALUE "Translation", 0x804, 936$' "translation is not 0x804, 936"
others=$(echo "$version" | grep 'VALUE "' | grep -Ev '"(FileVersion|ProductVersion|Translation)"' | grep -Ev ', ""$')
[ -z "$others" ] || fail "text fields that should be empty: $others"

manifest=$(python3 "$(dirname "$0")/check_manifest.py" "$windres" "$exe") || fail "$manifest"

if [ $status -eq 0 ]; then
    echo "PASS: $exe is a PE32 GUI image at 0x400000 importing known DLLs only, with its manifest, icon and version resource"
fi
exit $status
