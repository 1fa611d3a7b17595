#!/bin/sh
# Sets up the machine, builds everything and runs every test layer:
# unit tests natively (ASan/UBSan) and under Wine, integration tests against
# real servers, end-to-end tests of Update.exe under Wine, bounded fuzzing.
# Exits non-zero when any layer fails.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A Wine prefix and display of this checkout's own, so that nothing else on
# the machine (another checkout, a demo) shares its processes.
export UPDATE_WINE_ROOT="${UPDATE_WINE_ROOT:-$root/build/wine}"
# Whole seconds since START (a `date +%s`).
seconds_since() { echo $(($(date +%s) - $1)); }

# step NAME COMMAND...: a step that the run cannot go on without.
step() {
    step_name=$1; shift
    step_start=$(date +%s)
    if "$@"; then
        echo "=== $step_name: done in $(seconds_since "$step_start") s"
    else
        echo "=== $step_name: FAILED in $(seconds_since "$step_start") s"
        exit 1
    fi
}
step set-up "$root/scripts/setup.sh"
step build "$root/scripts/build.sh" native mingw fuzz

failed=""
run_layer() { # name command...
    name=$1; shift
    echo "=== $name"
    layer_start=$(date +%s)
    if "$@"; then
        echo "=== $name: passed in $(seconds_since "$layer_start") s"
    else
        echo "=== $name: FAILED in $(seconds_since "$layer_start") s"
        failed="$failed $name"
    fi
}

run_layer "unit (native)" ctest --test-dir build/native -L unit --output-on-failure -j 2

test_root=$root
. "$root/tests/lib/common.sh"
test_wine_start
test_display_start
run_layer "unit (Wine)" ctest --test-dir build/mingw -L unit --output-on-failure

for layer in integration e2e fuzz static reliability; do
    if [ -x "$root/tests/$layer/run.sh" ]; then
        run_layer "$layer" "$root/tests/$layer/run.sh" --ci
    fi
done

"$root/scripts/xvfb.sh" stop
"$root/scripts/wine-prefix.sh" stop

if [ -n "$failed" ]; then
    echo "FAILED:$failed"
    exit 1
fi
echo "all test layers passed"
