#!/bin/sh
# The zstd decoder for the Windows product, built from Debian's source package
# libzstd (MinGW has no package of it). The source comes through an apt
# configuration of this script's own (a deb-src list, lists and cache below
# build/zstd/apt, Debian's keyring): the machine's apt sources are neither
# read nor changed. The newest revision of bookworm and bookworm-security is
# taken, unpacked with its Debian patches, and only the decoder (lib/common,
# lib/decompress: no encoder, no assembly, no threads) is compiled into
#   build/zstd/i686/lib/libzstd.a, build/zstd/i686/include/zstd*.h,
#   build/zstd/i686/REVISION   (the source package and revision built)
# Runs once: later calls print the revision built and return, unless
# --refresh asks the archive again. The CMake configure of the Windows build
# calls it when the library is missing.
# Usage: scripts/zstd-source.sh [--refresh]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
top="$root/build/zstd"
out="$top/i686"
apt="$top/apt"
cc=i686-w64-mingw32-gcc-posix
ar=i686-w64-mingw32-ar

refresh=0
case "${1:-}" in
--refresh) refresh=1 ;;
"") ;;
*) echo "usage: scripts/zstd-source.sh [--refresh]" >&2; exit 2 ;;
esac

mkdir -p "$top"
# Two configures at once (two build folders) build it once.
exec 9>"$top/.lock"
flock 9

if [ "$refresh" -eq 0 ] && [ -f "$out/lib/libzstd.a" ] && [ -f "$out/REVISION" ]; then
    echo "zstd-source: $(cat "$out/REVISION") (built before, $out)"
    exit 0
fi

mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
cat >"$apt/sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# Only this list, these lists and this cache; downloads stay unsandboxed
# (the _apt user could not write below build/).
aptopts() {
    printf '%s\n' -o "Dir::Etc::SourceList=$apt/sources.sources" -o Dir::Etc::SourceParts=/nonexistent \
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root
}
# shellcheck disable=SC2046  # one option a line, none with blanks
set -- $(aptopts)

echo "zstd-source: reading Debian's source lists (bookworm, bookworm-security)"
apt-get "$@" -qq update

# The newest of the versions given (dpkg's order).
newest_of() {
    n=""
    for v; do
        if [ -z "$n" ] || dpkg --compare-versions "$v" gt "$n"; then n=$v; fi
    done
    echo "$n"
}
# The newest revision of the two suites. One whose files the archive does not
# serve (a mirror without the security suite's sources, say) is passed over
# for the next, with a warning; REVISION records the one built.
# shellcheck disable=SC2086  # versions hold no blanks
left=$(apt-cache "$@" showsrc libzstd | sed -n 's/^Version: //p' | sort -u)
listed=$(newest_of $left)
if [ -z "$listed" ]; then
    echo "zstd-source: no source package libzstd in the lists" >&2
    exit 1
fi
src="$top/src"
got=""
while [ -n "$left" ]; do
    try=$(newest_of $left)
    left=$(echo "$left" | grep -vxF "$try" || true)
    rm -rf "$src"
    mkdir -p "$src"
    if (cd "$src" && apt-get "$@" -qq source --download-only "libzstd=$try" >"$src/fetch.log" 2>&1); then
        got=$try
        break
    fi
    echo "zstd-source: warning: libzstd $try is listed but its files cannot be fetched:" >&2
    grep '^E:' "$src/fetch.log" | head -3 >&2
done
if [ -z "$got" ]; then
    echo "zstd-source: no revision of libzstd could be fetched" >&2
    exit 1
fi
dsc=$(ls "$src"/libzstd_*.dsc)
# apt has checked every file against the signed lists' digests; dpkg-source
# checks them against the .dsc once more and applies Debian's patches.
(cd "$src" && dpkg-source --no-copy -x "$dsc" tree >/dev/null 2>"$src/unpack.log") || {
    cat "$src/unpack.log" >&2
    exit 1
}

# ZSTD_MULTITHREAD is tested for being defined, not for its value: left
# undefined, the library has no threads.
obj="$top/obj"
rm -rf "$obj" "$out"
mkdir -p "$obj" "$out/lib" "$out/include"
for c in "$src"/tree/lib/common/*.c "$src"/tree/lib/decompress/*.c; do
    "$cc" -O2 -DZSTD_DISABLE_ASM -c "$c" -o "$obj/$(basename "$c" .c).o"
done
"$ar" rcs "$out/lib/libzstd.a" "$obj"/*.o
cp "$src/tree/lib/zstd.h" "$src/tree/lib/zstd_errors.h" "$out/include/"
if [ "$got" = "$listed" ]; then
    echo "libzstd $got" >"$out/REVISION"
else
    echo "libzstd $got (newest listed: $listed, not fetchable)" >"$out/REVISION"
fi
echo "zstd-source: built $(cat "$out/REVISION") ($(wc -c <"$out/lib/libzstd.a") bytes, $out/lib/libzstd.a)"
