# shellcheck shell=sh disable=SC2034  # sets variables for the scripts that source it
# Sourced by tests/reliability/*.sh: the Windows build of Update.exe, the Wine
# prefix, a release served by nginx, program directories of an older
# installation, and runs of Update.exe (silent update, kind 1) under Wine.
# Needs rel_root (the repository) set by the caller. Every wait is bounded.

test_root=$rel_root
test_name=reliability
. "$rel_root/tests/lib/common.sh"
: "${rel_build:=${RELIABILITY_BUILD:-$rel_root/build/mingw}}"
rel_exe="$rel_build/src/driver/Update.exe"

rel_log() { echo "reliability: $*" >&2; }

rel_build_product() {
    test_build mingw "$rel_build" Update >/dev/null || { rel_log "build of Update.exe failed"; return 1; }
}

# The product, the killer (in the work directory) and the Wine prefix.
rel_prepare() {
    rel_build_product || return 1
    cc -O2 -o "$rel_work/killer" "$rel_root/tests/reliability/killer.c" || return 1
    rel_wine_start
}

# The Wine prefix of this checkout (the caller's UPDATE_WINE_ROOT), its server
# kept warm. Output goes to a file: the persistent server keeps any pipe open.
rel_wine_start() {
    test_wine_start >"$rel_work/wine-prefix.log" 2>&1 </dev/null ||
        { rel_log "the Wine prefix did not start: $(tail -3 "$rel_work/wine-prefix.log")"; return 1; }
}

# rel_file_bytes SEED SIZE: deterministic bytes.
rel_file_bytes() {
    python3 -c 'import random, sys
r = random.Random(sys.argv[1]); n = int(sys.argv[2])
sys.stdout.buffer.write(r.randbytes(n))' "$1" "$2"
}

# rel_text_pair SEED SIZE OLD NEW [WORDS]: text of WORDS (2000) distinct
# words (it compresses, the better the fewer) as OLD, and as NEW the same
# with spans rewritten and SIZE/16 random bytes inserted (a patch from OLD
# holds at least those).
rel_text_pair() {
    python3 -c 'import random, sys
r = random.Random(sys.argv[1]); n = int(sys.argv[2])
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(int(sys.argv[5]))]
def text(k):
    b = bytearray()
    while len(b) < k:
        b += b" ".join(r.choice(words) for _ in range(12)) + b"\r\n"
    return bytes(b[:k])
old = text(n)
new = bytearray(old)
for _ in range(16):
    at = r.randrange(n - 200)
    new[at:at + 100] = text(100)
at = r.randrange(n)
new[at:at] = r.randbytes(n // 16)
open(sys.argv[3], "wb").write(old)
open(sys.argv[4], "wb").write(new)' "$1" "$2" "$3" "$4" "${5:-2000}"
}

# rel_make_list DIR: the list M1.dat (kind 1) of every file below DIR (paths
# with "\"), except the list itself.
rel_make_list() {
    (
        cd "$1" || exit 1
        test_list_header 1
        k=0
        find . -type f ! -name M1.dat ! -name Note.txt | sort | while read -r f; do
            k=$((k + 1))
            test_list_entry "$k" "$(printf '%s' "${f#./}" | tr / '\\')" "$f"
        done
    ) >"$1.M1.dat.new" && mv "$1.M1.dat.new" "$1/M1.dat"
}

# rel_make_program DIR URL: Update.exe and Update.ini naming URL.
rel_make_program() {
    test_make_program "$1" "$rel_exe" "[Config]
DownUrl=$2
"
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

# Temporary files of the copy, and partial downloads, left in a directory
# tree (not counting Update\).
rel_temp_files() {
    find "$1" -path "$1/Update" -prune -o -type f \( -name '*.~upd' -o -name '~cp*.tmp' -o -name '*.~cp*' \
        -o -name '*.part' -o -name '*.part.tag' \) -print
}
