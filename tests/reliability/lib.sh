# shellcheck shell=sh disable=SC2034  # sets variables for the scripts that source it
# Sourced by tests/reliability/*.sh: the Windows build of Update.exe, the Wine
# prefix, a release served by nginx, program directories of an older
# installation, and runs of Update.exe (silent update, kind 1) under Wine.
# Needs rel_root (the repository) set by the caller. Every wait is bounded.

: "${rel_build:=${RELIABILITY_BUILD:-$rel_root/build/mingw}}"
rel_exe="$rel_build/src/driver/Update.exe"

rel_log() { echo "reliability: $*" >&2; }

rel_build_product() {
    if [ ! -f "$rel_exe" ] || [ ! -f "$rel_build/CMakeCache.txt" ]; then
        if [ ! -f "$rel_build/CMakeCache.txt" ]; then
            cmake -S "$rel_root" -B "$rel_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DCMAKE_TOOLCHAIN_FILE="$rel_root/cmake/mingw-i686.cmake" >/dev/null || return 1
        fi
    fi
    cmake --build "$rel_build" -j 2 --target Update >/dev/null || { rel_log "build of Update.exe failed"; return 1; }
}

# The Wine prefix of this checkout (the caller's UPDATE_WINE_ROOT), its server
# kept warm. Output goes to a file: the persistent server keeps any pipe open.
rel_wine_start() {
    . "$rel_root/scripts/wine-env.sh"
    timeout 300 "$rel_root/scripts/wine-prefix.sh" start >"$rel_work/wine-prefix.log" 2>&1 </dev/null ||
        { rel_log "the Wine prefix did not start: $(tail -3 "$rel_work/wine-prefix.log")"; return 1; }
}

rel_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# rel_file_bytes SEED SIZE: deterministic bytes.
rel_file_bytes() {
    python3 -c 'import random, sys
r = random.Random(sys.argv[1]); n = int(sys.argv[2])
sys.stdout.buffer.write(r.randbytes(n))' "$1" "$2"
}

rel_md5() { md5sum "$1" 2>/dev/null | cut -d' ' -f1 | tr a-f A-F; }

# rel_list_entry KEY PATH FILE: one "DownFiles" line of the update list.
rel_list_entry() {
    printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\r\n' "$1" "$(basename "$3")" "$2" "$(stat -c %s "$3")" "$(rel_md5 "$3")"
}

# rel_make_list DIR: the list M1.dat (kind 1) of every file below DIR (paths
# with "\"), except the list itself.
rel_make_list() {
    (
        cd "$1" || exit 1
        printf '[System]\r\nUpdateKind=1\r\n[DownFiles]\r\n'
        k=0
        find . -type f ! -name M1.dat ! -name Note.txt | sort | while read -r f; do
            k=$((k + 1))
            rel_list_entry "$k" "$(printf '%s' "${f#./}" | tr / '\\')" "$f"
        done
    ) >"$1.M1.dat.new" && mv "$1.M1.dat.new" "$1/M1.dat"
}

# rel_make_program DIR URL: Update.exe and Update.ini naming URL.
rel_make_program() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$rel_exe" "$1/Update.exe"
    printf '[Config]\r\nDownUrl=%s\r\n' "$2" >"$1/Update.ini"
}

# rel_run PROG_DIR TOKEN [TIMEOUT_S]: one silent run to its end (the token is
# the fifth value of the command line, so that the process can be found).
# Sets rel_status (wine's status, 124 on time-out).
rel_run() {
    (cd "$1" && exec timeout "${3:-60}" wine Update.exe 1234 m1 0 "" "$2" 0 >"$1.run.out" 2>&1 </dev/null)
    rel_status=$?
}

# rel_run_bg PROG_DIR TOKEN [TIMEOUT_S]: the same in the background (rel_bg).
rel_run_bg() {
    (cd "$1" && exec timeout "${3:-60}" wine Update.exe 1234 m1 0 "" "$2" 0 >"$1.run.out" 2>&1 </dev/null) &
    rel_bg=$!
}

# The lines of today's log of a program directory, as UTF-8.
rel_log_text() { cat "$1"/Logs/*.log 2>/dev/null | iconv -f GB2312 -t UTF-8 2>/dev/null; }

# Temporary files of the copy left in a directory tree (not counting Update\).
rel_temp_files() {
    find "$1" -path "$1/Update" -prune -o -type f \( -name '*.~upd' -o -name '~cp*.tmp' -o -name '*.~cp*' \) -print
}
