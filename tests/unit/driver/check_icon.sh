#!/bin/sh
# The committed icon is what its generator draws: regenerate and compare.
# Usage: check_icon.sh ASSETS_DIR
set -eu
assets=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
python3 "$assets/make_icon.py" "$out"
if cmp -s "$out" "$assets/Update.ico"; then
    echo "Update.ico matches make_icon.py"
else
    echo "Update.ico differs from what make_icon.py draws: run assets/make_icon.py and commit the result" >&2
    exit 1
fi
