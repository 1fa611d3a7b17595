#!/bin/sh
# Builds the project. Usage: scripts/build.sh [native|mingw|fuzz|release|all]...
#   native  - Linux, tests with AddressSanitizer/UBSan   (build/native)
#   mingw   - Windows i686: Update.exe and the tests     (build/mingw)
#   fuzz    - libFuzzer targets with clang                (build/fuzz)
#   release - Linux, optimised, no sanitizers (benchmarks, tools) (build/release)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ $# -gt 0 ] || set -- native mingw

gen="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && gen=Ninja

configure() { # dir args...
    dir=$1; shift
    if [ ! -f "$root/build/$dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$root/build/$dir" -G "$gen" "$@" >/dev/null
    fi
    cmake --build "$root/build/$dir" -j "$jobs"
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
