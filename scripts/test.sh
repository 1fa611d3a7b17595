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
"$root/scripts/setup.sh" || exit 1
"$root/scripts/build.sh" native mingw fuzz || exit 1

failed=""
run_layer() { # name command...
    name=$1; shift
    echo "=== $name"
    if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed="$failed $name"; fi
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
