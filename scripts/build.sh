#!/bin/sh
# Builds the project. Usage: scripts/build.sh [--dir DIR] [--target NAME]... [native|mingw|fuzz|release|all]...
#   native  - Linux, tests with AddressSanitizer/UBSan   (build/native)
#   mingw   - Windows i686: Update.exe and the tests     (build/mingw)
#   fuzz    - libFuzzer targets with clang                (build/fuzz)
#   release - Linux, optimised, no sanitizers (benchmarks, tools) (build/release)
#   --dir DIR     the one build named goes to DIR instead
#   --target NAME builds only NAME (repeatable); everything otherwise
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
usage() { echo "usage: scripts/build.sh [--dir DIR] [--target NAME]... [native|mingw|fuzz|release|all]..." >&2; exit 2; }
dir=""
targets=""
while [ $# -gt 0 ]; do
    case "$1" in
    --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
    --target) [ $# -ge 2 ] || usage; targets="$targets --target $2"; shift 2 ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || set -- native mingw
if [ -n "$dir" ] && { [ $# -ne 1 ] || [ "$1" = all ]; }; then
    echo "build.sh: --dir takes exactly one build" >&2
    exit 2
fi

gen="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && gen=Ninja

configure() { # name args...
    out=${dir:-$root/build/$1}
    shift
    if [ ! -f "$out/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$out" -G "$gen" -DUPDATE_WERROR=ON "$@" >/dev/null
    elif ! grep -q '^UPDATE_WERROR:BOOL=ON$' "$out/CMakeCache.txt"; then
        # Older build folders predate warnings-as-errors; what this script builds has it.
        cmake -S "$root" -B "$out" -DUPDATE_WERROR=ON >/dev/null
    fi
    # shellcheck disable=SC2086  # target names hold no blanks
    cmake --build "$out" -j "$jobs" $targets
}

for what in "$@"; do
    case "$what" in
    native)  configure native -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON ;;
    release) configure release -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=ON ;;
    mingw)   configure mingw -DCMAKE_BUILD_TYPE=Release \
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" ;;
    fuzz)    configure fuzz -DCMAKE_BUILD_TYPE=Debug -DUPDATE_FUZZ=ON -DUPDATE_TESTS=ON \
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    all)     "$0" native mingw fuzz release ;;
    *) echo "build.sh: unknown build '$what'" >&2; exit 2 ;;
    esac
done
