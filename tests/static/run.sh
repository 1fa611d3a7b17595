#!/bin/sh
# Static analysis of src/ and tools/: cppcheck and clang-tidy with the
# configuration in this repository (.clang-tidy, tests/static/*-suppressions.txt).
# Exits non-zero on any finding that is not suppressed with a reason.
# Usage: tests/static/run.sh [--ci]
# Needs build/native/compile_commands.json (scripts/build.sh native).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
db="$root/build/native/compile_commands.json"
if [ ! -f "$db" ]; then
    echo "static: $db is missing; run scripts/build.sh native" >&2
    exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/update-static.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The project's sources once each, without the flags clang does not take
# (GB2312 as execution character set).
python3 - "$db" "$work/compile_commands.json" "$root" <<'PY' || exit 2
import json, re, sys
db, out, root = sys.argv[1], sys.argv[2], sys.argv[3]
seen, entries = set(), []
for e in json.load(open(db)):
    f = e["file"]
    rel = f[len(root) + 1:] if f.startswith(root + "/") else None
    if rel is None or not (rel.startswith("src/") or rel.startswith("tools/")) or f in seen:
        continue
    seen.add(f)
    e["command"] = re.sub(r"\s-fexec-charset=\S+", "", e["command"])
    entries.append(e)
json.dump(entries, open(out, "w"), indent=1)
print(f"static: {len(entries)} translation units of src/ and tools/")
PY

status=0

# --- cppcheck: the native units through the compilation database, and the
# Win32-only units (platform layer, windows, entry) with _WIN32 defined.
supp="$root/tests/static/cppcheck-suppressions.txt"
mkdir -p "$work/cppcheck"
set -- --enable=warning,performance,portability --std=c++20 --inline-suppr -j 2 --quiet \
    --suppressions-list="$supp" --error-exitcode=1 \
    '--template={file}:{line}:{column}:@{severity}:@{message}@[{id}]'
cppcheck "$@" --cppcheck-build-dir="$work/cppcheck" --project="$work/compile_commands.json" \
    2>"$work/cppcheck.out"
rc1=$?
# shellcheck disable=SC2046
cppcheck "$@" --language=c++ -D_WIN32 -DWIN32 -I src/platform/include -I src \
    -I src/common -I src/engine -I src/net -I src/driver -I src/ui \
    $(ls src/platform/win32/*.cpp src/net/win32/*.cpp src/ui/*.cpp src/driver/Update.cpp 2>/dev/null) 2>>"$work/cppcheck.out"
rc2=$?
sed -e 's/@/ /g' -e "s|$root/||" "$work/cppcheck.out" >"$work/cppcheck.txt"
n_cppcheck=$(grep -c ': \(error\|warning\|performance\|portability\|style\):' "$work/cppcheck.txt")
echo "static: cppcheck: $n_cppcheck finding(s) not suppressed ($(grep -c '^[a-zA-Z]' "$supp") suppressed by rule)"
cat "$work/cppcheck.txt"
if [ "$rc1" -ne 0 ] || [ "$rc2" -ne 0 ] || [ "$n_cppcheck" -ne 0 ]; then status=1; fi

# --- clang-tidy: every unit, two at a time.
python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' \
    "$work/compile_commands.json" >"$work/units"
xargs -P 2 -n 3 clang-tidy -p "$work" --quiet <"$work/units" >"$work/tidy.out" 2>"$work/tidy.err"
tidy_rc=$?
# Findings: "file:line:col: warning|error: text [check]", made relative.
grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' "$work/tidy.out" | sed "s|^$root/||" | sort -u >"$work/tidy.all"
tsupp="$root/tests/static/clang-tidy-suppressions.txt"
grep -v '^#' "$tsupp" | awk 'NF == 2' >"$work/tidy.rules"
awk -v rules="$work/tidy.rules" -v kept="$work/tidy.kept" '
    BEGIN { while ((getline l < rules) > 0) { split(l, p, " "); ok[p[1] " " p[2]] = 1 } }
    {
        file = $0; sub(/:.*/, "", file)
        check = $0; sub(/.*\[/, "", check); sub(/\].*/, "", check)
        n = split(check, checks, ",")
        hidden = 1
        for (i = 1; i <= n; i++) if (!((file " " checks[i]) in ok)) hidden = 0
        if (hidden) { print > kept } else print
    }' "$work/tidy.all" >"$work/tidy.new"
touch "$work/tidy.kept"
n_all=$(wc -l <"$work/tidy.all")
n_new=$(wc -l <"$work/tidy.new")
echo "static: clang-tidy: $(wc -l <"$work/units") units, $n_all finding(s), $((n_all - n_new)) suppressed with a reason, $n_new new"
cat "$work/tidy.new"
if [ "$tidy_rc" -ne 0 ] && [ "$n_new" -eq 0 ]; then
    echo "static: clang-tidy did not run cleanly (status $tidy_rc):" >&2
    tail -20 "$work/tidy.err" >&2
    status=1
fi
[ "$n_new" -eq 0 ] || status=1

if [ "$status" -eq 0 ]; then echo "static: clean"; else echo "static: FINDINGS"; fi
exit "$status"
