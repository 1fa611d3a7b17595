#!/bin/sh
# Crash consistency of a silent update: Update.exe (the Windows build, under
# Wine) is killed with SIGKILL at random moments during the download of the
# queue and during the local copy, then run again to its end. After each
# kill every installed file must hold its old or its new content, never a
# mix or a cut copy; after the second run every file must be new, and no
# journal (Temp\Apply.jnl) or temporary file of a copy may be left.
# The same for files that come as zstd forms (a patch from the staged copy,
# a compressed copy): killed once a form's partial copy, or the file's
# decoded output, holds a random number of bytes; the staged copies too must
# then be old or new, and the next run must finish from forms, never falling
# back to a whole file.
#
# Usage: tests/reliability/crash.sh [--ci | --long] [TRIALS]
#   --ci (default): small files, 30 trials of each kind of kill in the queue
#   or the copy and 10 of each kind in a form (a few minutes);
#   --long: larger files and 100 trials of each kind unless TRIALS is given.
#   CRASH_SEED=N replays a run (the seed is printed).
set -u
rel_root=$(cd "$(dirname "$0")/../.." && pwd)
mode=ci
case "${1:-}" in --ci) shift ;; --long) mode=long; shift ;; esac
trials=${1:-30}
[ "$mode" = long ] && [ $# -eq 0 ] && trials=100
form_trials=$(( (trials + 2) / 3 ))
[ "$mode" = long ] && form_trials=$trials
seed=${CRASH_SEED:-20240517}
. "$rel_root/tests/reliability/lib.sh"

test_work update-crash
rel_work=$test_work
nginx_work="$rel_work/nginx"

rel_prepare || exit 1

# The release: small and large files, one in a subdirectory. Old contents
# have other sizes, so a mix or a cut copy never matches either digest.
if [ "$mode" = long ]; then big=16000000; mid=4000000; else big=3000000; mid=1000000; fi
www="$rel_work/www"
mkdir -p "$www/rel/sub" "$rel_work/old/sub"
files="a.txt big1.dat big2.dll sub\\big3.bin mid.exe z.cfg"
make_file() { # relative size-new size-old
    p=$(printf '%s' "$1" | tr '\\' /)
    rel_file_bytes "new:$1" "$2" >"$www/rel/$p"
    rel_file_bytes "old:$1" "$3" >"$rel_work/old/$p"
}
make_file a.txt 3000 2000
make_file big1.dat "$big" $((big - 4096))
make_file big2.dll "$big" $((big + 4096))
make_file 'sub\big3.bin' "$big" $((big / 2))
make_file mid.exe "$mid" $((mid + 1))
make_file z.cfg 100 50
printf 'Release 2.0\r\n' >"$www/rel/Note.txt"
rel_make_list "$www/rel"
port=$(test_free_port)
"$rel_root/tests/support/nginx.sh" start "$nginx_work" "$port" "$www" || exit 1
url="http://127.0.0.1:$port/rel/"

new_sum() { test_md5 "$www/rel/$(printf '%s' "$1" | tr '\\' /)"; }
old_sum() { test_md5 "$rel_work/old/$(printf '%s' "$1" | tr '\\' /)"; }

fresh_program() { # dir
    rel_make_program "$1" "$url"
    cp -r "$rel_work/old/." "$1/"
}

# Classifies the installed files: sets n_new, n_old, bad (the others).
classify() { # dir
    n_new=0 n_old=0 bad=""
    for f in $files; do
        p="$1/$(printf '%s' "$f" | tr '\\' /)"
        s=$(test_md5 "$p")
        if [ "$s" = "$(new_sum "$f")" ]; then n_new=$((n_new + 1))
        elif [ "$s" = "$(old_sum "$f")" ]; then n_old=$((n_old + 1))
        else bad="$bad $f($( [ -e "$p" ] && stat -c %s "$p" || echo missing))"; fi
    done
}

# Calibration: one whole run, timing when the first backup appears (the end
# of the downloads) and when the process ends.
prog="$rel_work/calib"
fresh_program "$prog"
rel_run_bg "$prog" "calib$$"
cal=$("$rel_work/killer" "calib$$" "$prog/Backup/a.txt" -1 60000)
wait "$rel_bg"
classify "$prog"
t_dl=$(printf '%s' "$cal" | sed -n 's/.*t_trigger_us=\([0-9]*\).*/\1/p')
t_end=$(printf '%s' "$cal" | sed -n 's/.*t_end_us=\([0-9]*\).*/\1/p')
if [ -z "$t_dl" ] || [ -z "$t_end" ] || [ "$n_new" -ne 6 ] || [ -e "$prog/Temp/Apply.jnl" ] ||
    [ -n "$(rel_temp_files "$prog")" ]; then
    echo "crash: the calibration run did not update: $cal; new $n_new/6 ${bad}"
    cat "$prog.run.out"
    exit 1
fi
t_copy=$((t_end - t_dl))
echo "crash: seed $seed (replay with CRASH_SEED=$seed), $trials trials of each kind, mode $mode"
echo "crash: calibration: downloads until ${t_dl} us, local copy and end ${t_copy} us more"

# A deterministic delay for trial i of a kind: uniform in [0, range).
delay_of() { # kind i range
    python3 -c 'import random, sys
r = random.Random("%s:%s:%s" % (sys.argv[1], sys.argv[2], sys.argv[3]))
print(r.randrange(max(1, int(sys.argv[4]))))' "$seed" "$1" "$2" "$3"
}

kills=0 failures=0 landed_copy=0 leftovers=0
trial() { # kind i
    kind=$1 i=$2
    prog="$rel_work/$kind$i"
    token="crash-$kind-$i-$$"
    fresh_program "$prog"
    if [ "$kind" = download ]; then
        d=$(delay_of "$kind" "$i" "$t_dl"); wait_for=-
    else
        d=$(delay_of "$kind" "$i" "$t_copy"); wait_for="$prog/Backup/a.txt"
    fi
    rel_run_bg "$prog" "$token"
    k=$("$rel_work/killer" "$token" "$wait_for" "$d" 60000)
    wait "$rel_bg" 2>/dev/null
    case "$k" in result=killed*) kills=$((kills + 1)) ;; esac
    classify "$prog"
    after_kill="new $n_new old $n_old"
    verdict=ok
    [ -z "$bad" ] || verdict="MIXED:$bad"
    [ "$n_new" -gt 0 ] && [ "$n_new" -lt 6 ] && landed_copy=$((landed_copy + 1))
    rel_run "$prog" "$token-again" 60
    classify "$prog"
    if [ "$n_new" -ne 6 ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict NOT-UPDATED(second run: new $n_new/6${bad:+, bad$bad}, status $rel_status)"
    fi
    temps=$(rel_temp_files "$prog" | wc -l)
    leftovers=$((leftovers + temps))
    if [ "$temps" -ne 0 ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict TEMPORARY-LEFT($(rel_temp_files "$prog" | tr '\n' ' '))"
    fi
    if [ -e "$prog/Temp/Apply.jnl" ] || [ -e "$prog/Temp/Apply.jnl.new" ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict JOURNAL-LEFT"
    fi
    [ "$verdict" = ok ] || failures=$((failures + 1))
    echo "trial $kind $i: delay ${d} us, $(printf '%s' "$k" | sed 's/ t_found_us=[0-9]*//; s/ pids=.*//'); after the kill: $after_kill; temporary files left: $temps; $verdict"
    [ "$verdict" = ok ] && rm -rf "$prog" "$prog.run.out"
}

i=1
while [ $i -le "$trials" ]; do trial download $i; i=$((i + 1)); done
i=1
while [ $i -le "$trials" ]; do trial copy $i; i=$((i + 1)); done

# --- files that come as forms ---------------------------------------------------
# p.exe comes as a patch from its staged copy (its compressed copy listed
# too), c.dat as its compressed copy; the old versions are installed and
# staged, as an update to them leaves them.
fwww="$www/relf"
fold="$rel_work/fold"
mkdir -p "$fwww/_forms" "$fold"
if [ "$mode" = long ]; then fsize=24000000; else fsize=6000000; fi
rel_text_pair "p.exe:$seed" "$fsize" "$fold/p.exe" "$fwww/p.exe"
rel_text_pair "c.dat:$seed" $((fsize * 2)) "$fold/c.dat" "$fwww/c.dat" 8
printf 'Release 2.0\r\n' >"$fwww/Note.txt"
sha256_of() { sha256sum "$1" | cut -c1-64 | tr a-f A-F; }
# add_form FILE N [BASE]: FILE's compressed copy, or its patch from BASE,
# into _forms/ with its line N of section Forms; prints "SHA-256 BYTES" of
# the form.
add_form() {
    if [ -z "${3:-}" ]; then
        zstd -qq -3 -c "$fwww/$1" >"$rel_work/form.tmp"
    else
        zstd -qq -3 --long=26 --patch-from="$3" -c "$fwww/$1" >"$rel_work/form.tmp"
    fi
    form_sha=$(sha256_of "$rel_work/form.tmp") form_bytes=$(stat -c %s "$rel_work/form.tmp")
    mv "$rel_work/form.tmp" "$fwww/_forms/$form_sha.zst"
    if [ -z "${3:-}" ]; then
        printf '%s.%s=zst\001%s\001%s\r\n' "$(sha256_of "$fwww/$1")" "$2" "$form_bytes" "$form_sha"
    else
        printf '%s.%s=patch\001%s\001%s\001%s\r\n' "$(sha256_of "$fwww/$1")" "$2" "$form_bytes" "$form_sha" \
            "$(sha256_of "$3")"
    fi >>"$rel_work/forms.lines"
    echo "$form_sha $form_bytes"
}
: >"$rel_work/forms.lines"
add_form p.exe 1 >/dev/null
p_patch=$(add_form p.exe 2 "$fold/p.exe")
c_zst=$(add_form c.dat 1)
{
    printf '[System]\r\nUpdateKind=1\r\n[DownFiles]\r\n'
    k=0
    for f in c.dat p.exe; do
        k=$((k + 1))
        printf '%s=%s\001%s\001%s\0011.0.0.1\001%s\001%s\001%s\r\n' $k $f $f "$(stat -c %s "$fwww/$f")" \
            "$(test_md5 "$fwww/$f")" "$(sha256_of "$fwww/$f")" "$(stat -c %s "$fwww/$f")"
    done
    printf '[Forms]\r\n'
    cat "$rel_work/forms.lines"
} >"$fwww/M1.dat"
furl="http://127.0.0.1:$port/relf/"
ffiles="c.dat p.exe Update/c.dat Update/p.exe"

fresh_forms_program() { # dir url
    rel_make_program "$1" "$2"
    mkdir -p "$1/Update"
    cp "$fold/p.exe" "$fold/c.dat" "$1/"
    cp "$fold/p.exe" "$fold/c.dat" "$1/Update/"
}
# Classifies the installed and staged files: sets n_new, n_old, bad.
fclassify() { # dir
    n_new=0 n_old=0 bad=""
    for ff in $ffiles; do
        s=$(test_md5 "$1/$ff")
        if [ "$s" = "$(test_md5 "$fwww/${ff#Update/}")" ]; then n_new=$((n_new + 1))
        elif [ "$s" = "$(test_md5 "$fold/${ff#Update/}")" ]; then n_old=$((n_old + 1))
        else bad="$bad $ff($( [ -e "$1/$ff" ] && stat -c %s "$1/$ff" || echo missing))"; fi
    done
}
# The partial copy of a download (a relative path as the list names it).
part_of() { printf '%s/Temp/%s.part' "$1" "$(printf '%s' "$2" | md5sum | cut -c1-32 | tr a-f A-F)"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
flog() { rel_log_text "$1" | grep -c -F -- "$2"; }

prog="$rel_work/fcalib"
fresh_forms_program "$prog" "$furl"
: >"$nginx_work/access.log"
rel_run_bg "$prog" "fcalib$$"
cal=$("$rel_work/killer" "fcalib$$" - -1 60000)
wait "$rel_bg"
fclassify "$prog"
if [ "$n_new" -ne 4 ] || [ "$(flog "$prog" "文件[p.exe]以补丁下载")" -ne 1 ] ||
    [ "$(flog "$prog" "文件[c.dat]以压缩文件下载")" -ne 1 ] || [ -n "$(rel_temp_files "$prog")" ]; then
    echo "crash: the forms' calibration run did not update from forms: $cal; new $n_new/4 ${bad}"
    rel_log_text "$prog" | tail -n 12
    exit 1
fi
echo "crash: forms: p.exe $(stat -c %s "$fwww/p.exe") bytes as a patch of ${p_patch#* } bytes, c.dat $(stat -c %s "$fwww/c.dat") bytes as a compressed copy of ${c_zst#* } bytes; one run $(printf '%s' "$cal" | sed -n 's/.*t_end_us=\([0-9]*\).*/\1/p') us"

# Kills in a form's transfer (kind form-download): the test server
# (tests/support/http_server.py) sends a random number of the form's bytes
# and holds the connection; the kill comes while it does, and the next run
# is served by the same server in full. Kills in a decode (form-decode),
# with nginx: once the file's decoded output holds a random number of bytes.
# Trials alternate between the patch of p.exe and the compressed copy of c.dat.
: >"$rel_work/rules"
test_bg "$rel_work/fault-server.out" python3 "$rel_root/tests/support/http_server.py" --root "$www" \
    --port-file "$rel_work/fault-port" --rules "$rel_work/rules" --log "$rel_work/fault-server.log" --lifetime 7200
test_poll 100 test -s "$rel_work/fault-port" || { echo "crash: the test server did not start"; exit 1; }
slow_url="http://127.0.0.1:$(cat "$rel_work/fault-port")/relf/"
mid=0 fkills=0 resumed=0
form_trial() { # kind i
    kind=$1 i=$2
    prog="$rel_work/$kind$i"
    token="crash-$kind-$i-$$"
    if [ $((i % 2)) -eq 1 ]; then f=p.exe form=$p_patch; else f=c.dat form=$c_zst; fi
    if [ "$kind" = form-download ]; then
        full=${form#* }
        at=$(( $(delay_of "$kind" "$i" $((full - 1))) + 1 ))
        printf '/relf/_forms/%s.zst stall %s 30 times=1\n' "${form% *}" "$at" >"$rel_work/rules"
        fresh_forms_program "$prog" "$slow_url"
        # Its partial copy is made before the request; the bytes come at once.
        target=$(part_of "$prog" "_forms\\${form% *}.zst") wait_for=$target delay=500000
    else
        full=$(stat -c %s "$fwww/$f")
        at=$(( $(delay_of "$kind" "$i" $((full - 1))) + 1 ))
        fresh_forms_program "$prog" "$furl"
        target=$(part_of "$prog" "$f") wait_for="$target@$at" delay=0
    fi
    : >"$nginx_work/access.log"
    : >"$rel_work/fault-server.log"
    rel_run_bg "$prog" "$token"
    k=$("$rel_work/killer" "$token" "$wait_for" "$delay" 60000)
    wait "$rel_bg" 2>/dev/null
    case "$k" in result=killed*) fkills=$((fkills + 1)) ;; esac
    held=$(size_of "$target")
    [ "$held" -gt 0 ] && [ "$held" -lt "$full" ] && mid=$((mid + 1))
    fclassify "$prog"
    after_kill="new $n_new old $n_old, $(basename "$target") holds $held of $full"
    verdict=ok
    [ -z "$bad" ] || verdict="MIXED:$bad"
    rel_run "$prog" "$token-again" 60
    fclassify "$prog"
    if [ "$n_new" -ne 4 ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict NOT-UPDATED(second run: new $n_new/4${bad:+, bad$bad}, status $rel_status)"
    fi
    temps=$(rel_temp_files "$prog" | wc -l)
    leftovers=$((leftovers + temps))
    if [ "$temps" -ne 0 ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict TEMPORARY-LEFT($(rel_temp_files "$prog" | tr '\n' ' '))"
    fi
    if [ -e "$prog/Temp/Apply.jnl" ] || [ -e "$prog/Temp/Apply.jnl.new" ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict JOURNAL-LEFT"
    fi
    # A kill costs no form: neither run fetched a whole file or dropped a form.
    whole=$(cat "$nginx_work/access.log" "$rel_work/fault-server.log" | grep -o -E ' /relf/(p\.exe|c\.dat) ' | tr -d '\n')
    dropped=$(flog "$prog" "不可用,原因:")
    if [ -n "$whole" ] || [ "$dropped" -ne 0 ]; then
        [ "$verdict" = ok ] && verdict=""
        verdict="$verdict FELL-BACK(whole: ${whole:-none}; forms dropped: $dropped)"
    fi
    ranges=$(grep -c 'status=206' "$rel_work/fault-server.log")
    resumed=$((resumed + ranges))
    [ "$verdict" = ok ] || failures=$((failures + 1))
    echo "trial $kind $i: $f at $at bytes, $(printf '%s' "$k" | sed 's/ t_found_us=[0-9]*//; s/ pids=.*//'); after the kill: $after_kill; resumed: $ranges; temporary files left: $temps; $verdict"
    [ "$verdict" = ok ] && rm -rf "$prog" "$prog.run.out"
}

i=1
while [ $i -le "$form_trials" ]; do form_trial form-download $i; i=$((i + 1)); done
i=1
while [ $i -le "$form_trials" ]; do form_trial form-decode $i; i=$((i + 1)); done

echo "crash: $((trials * 2)) trials, $kills kills, $landed_copy killed with some files already new; $((form_trials * 2)) trials in forms, $fkills kills, $mid with a form or a decoded output cut; $resumed forms resumed; $failures failures, $leftovers temporary files left behind"
[ "$failures" -eq 0 ]
