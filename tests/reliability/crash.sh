#!/bin/sh
# Crash consistency of a silent update: Update.exe (the Windows build, under
# Wine) is killed with SIGKILL at random moments during the download of the
# queue and during the local copy, then run again to its end. After each
# kill every installed file must hold its old or its new content, never a
# mix or a cut copy; after the second run every file must be new, and no
# journal (Temp\Apply.jnl) or temporary file of a copy may be left.
#
# Usage: tests/reliability/crash.sh [--ci | --long] [TRIALS]
#   --ci (default): small files, 30 trials of each kind (a few minutes);
#   --long: larger files and 100 trials of each kind unless TRIALS is given.
#   CRASH_SEED=N replays a run (the seed is printed).
set -u
rel_root=$(cd "$(dirname "$0")/../.." && pwd)
mode=ci
case "${1:-}" in --ci) shift ;; --long) mode=long; shift ;; esac
trials=${1:-30}
[ "$mode" = long ] && [ $# -eq 0 ] && trials=100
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

echo "crash: $((trials * 2)) trials, $kills kills, $landed_copy killed with some files already new, $failures failures, $leftovers temporary files left behind"
[ "$failures" -eq 0 ]
