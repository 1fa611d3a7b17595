#!/bin/sh
# Writes zstd_vectors.h: zstd frames made once with the zstd command, so
# that the Windows build (which has the decoder alone) decodes the same
# frames as the native one. The contents are lines of numbers that the test
# makes again itself (zstd_sink_test.cpp: Lines), so only the frames are kept.
# Run again only to replace them.
# Usage: zstd_make_vectors.sh > zstd_vectors.h
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The contents: Small = lines 1..500; Base = lines 1..20000; New = Base with
# line 1234 "changed" and line 15000 "x y z", then lines 7..900; Zeros =
# 4 MiB of zero bytes.
seq 1 500 >small
seq 1 20000 >base
{ seq 1 20000 | sed 's/^1234$/changed/; s/^15000$/x y z/'; seq 7 900; } >new
head -c 4194304 /dev/zero >zeros

# Frames from a file carry their content size; from a pipe they do not, and
# keep the window asked for.
zstd -q -19 small -o plain.zst
zstd -q -19 <small >streamed.zst
zstd -q --long=26 <small >window26.zst
zstd -q --long=27 <small >window27.zst
zstd -q -19 --patch-from=base new -o patch.zst 2>/dev/null
zstd -q -19 zeros -o zeros.zst

cstr() { od -An -v -tx1 "$1" | tr -d '\n' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g'; }
frame() { # name file what
    printf '// %s\ninline constexpr char %s[] = "%s";\n' "$3" "$1" "$(cstr "$2")"
}

cat <<HEAD
// Made by zstd_make_vectors.sh with $(zstd -V | sed 's/^\*\*\* //; s/ \*\*\*$//; s/, by .*//').
#pragma once

namespace zstd_vectors {

HEAD
frame kPlain plain.zst "Small, zstd -19 FILE: content size in the header."
frame kStreamed streamed.zst "Small, zstd -19 <FILE: no content size, an 8 MiB window."
frame kWindow26 window26.zst "Small, zstd --long=26 <FILE: no content size, a 64 MiB window."
frame kWindow27 window27.zst "Small, zstd --long=27 <FILE: no content size, a 128 MiB window."
frame kPatch patch.zst "New from Base, zstd -19 --patch-from=Base New."
frame kZeros zeros.zst "Zeros, zstd -19 FILE."
printf '\n}  // namespace zstd_vectors\n'
