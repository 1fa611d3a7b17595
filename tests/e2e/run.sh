#!/bin/bash
# End-to-end tests of the real Update.exe under Wine and Xvfb: each scenario
# makes a program directory, starts Update.exe with a command line, answers
# its box as a user would, and checks the box's text (bytes), the whole exit
# code, the working directories and the exact trace lines.
#
# Usage: tests/e2e/run.sh [--ci] [--build DIR] [--exe PATH] [--only NAMES]
#   --build DIR   the MinGW build to use (default build/mingw, or $UPDATE_E2E_BUILD)
#   --exe PATH    another Update.exe to run instead of the build's (an older
#                 build, to see a scenario fail there); the tools and the
#                 publisher's round trip stay the build's
#   --only NAMES  only these scenario files, by the name before "_scenarios.sh"
#                 (update, hardening, signed, forms, normal, wizard, responsive,
#                 https),
#                 "call" for this file's command lines, "publish" for the round
#                 trip; blank- or comma-separated
# Artefacts (program directories, tool outputs, screenshots, traces) stay in
# <build>/e2e-run. Prints PASS/FAIL per scenario; exits 1 when any failed.
set -u
e2e_root=$(cd "$(dirname "$0")/../.." && pwd)
e2e_exe="" e2e_only=""
while [ $# -gt 0 ]; do
    case "$1" in
    --ci) ;;
    --build) e2e_build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --exe) e2e_exe=$(realpath "$2"); shift ;;
    --only) e2e_only=" $(echo "$2" | tr ',' ' ') "; shift ;;
    *) echo "usage: $0 [--ci] [--build DIR] [--exe PATH] [--only NAMES]" >&2; exit 64 ;;
    esac
    shift
done
. "$e2e_root/tests/e2e/lib.sh"
[ -n "$e2e_exe" ] && e2e_update_exe=$e2e_exe

# Whether the scenarios of NAME run: all of them unless --only names some.
e2e_wanted() { [ -z "$e2e_only" ] || case "$e2e_only" in *" $1 "*) true ;; *) false ;; esac; }

e2e_build_product || exit 1
e2e_env_start || exit 1
work="$e2e_build/e2e-run"
rm -rf "$work"
mkdir -p "$work"
e2e_monitor_start "$work" || { e2e_env_stop; exit 1; }
# A download server without any list: an accepted call fetches its list
# there, is refused with 404 and ends.
empty_port=$(test_free_port)
mkdir -p "$work/www-empty"
"$e2e_root/tests/support/nginx.sh" start "$work/nginx-empty" "$empty_port" "$work/www-empty" || exit 1
trap 'e2e_monitor_stop; "$e2e_root/tests/support/nginx.sh" stop "$work/nginx-empty"; e2e_env_stop' EXIT

# Update.exe is linked at 0x400000: every immediate end returns this.
instance_handle=4194304
url="http://127.0.0.1:$empty_port/update/"
ini_valid="[Config]
DownUrl=$url"
ini_no_url="[Config]
Other=1"
ini_blank_url="[Config]
DownUrl=   "
caption="错误"
box_params="无法识别的参数信息,非法升级调用!"
box_no_config="升级配置文件[Update.ini]不存在,无法完成升级!"
box_no_url="没有配置升级地址,无法完成升级!"
t_url="☆ 升级地址:$url"
t_no_url="☆ $box_no_url"
call() { printf '☆ 升级调用:PID[%s] ThreadID[%s] 市场代码[%s]' "$1" "$2" "$3"; }
# The traces of a list that the server does not have (404).
list_404() {
    printf '☆ 准备下载升级列表文件[%s]\n' "$1"
    printf '☆ 错误:下载文件[%s]失败,升级被中断!原因:HTTP/1.1 404 Not Found\n' "$1"
    printf '☆ 下载文件[%s]失败,升级被中断!原因:HTTP/1.1 404 Not Found\n' "$1"
    printf '☆ %s 下载完成' "$1"
}

n=0

# scenario NAME INI COMMAND_LINE BOX_TEXT TRACES
#   INI          text of Update.ini, or "-" for none
#   COMMAND_LINE what follows the program name, as a client writes it
#   BOX_TEXT     the error box expected (answered with OK), "" for none
#   TRACES       the program's trace lines in order, one per line
scenario() {
    name=$1 ini=$2 cmdline=$3 box=$4 traces=$5
    n=$((n + 1))
    dir="$work/$(printf '%02d' $n)-$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-')"
    prog="$dir/program"
    mkdir -p "$dir"
    if [ "$ini" = "-" ]; then e2e_make_program "$prog"; else e2e_make_program "$prog" "$ini"; fi

    if ! e2e_start "$dir" "$prog" "$cmdline"; then
        test_fail "did not start"
    else
        if [ -n "$box" ]; then
            if ! e2e_box "$dir" "$caption" 1; then
                test_fail "no box \"$caption\" appeared"
            else
                [ "$e2e_box_text" = "$(e2e_hex "$box")" ] ||
                    test_fail "box text $e2e_box_text, expected $(e2e_hex "$box") ($box)"
                [ "$e2e_box_buttons" = "1" ] || test_fail "box buttons $e2e_box_buttons, expected OK (1) only"
            fi
        fi
        e2e_wait
        [ "$e2e_exit" = "$instance_handle" ] || test_fail "exit code $e2e_exit, expected $instance_handle"

        # The monitor writes a trace just after the program has handed it over.
        printf '%s' "$traces" | sed '/^$/d' | iconv -f UTF-8 -t GB2312 >"$dir/traces.expected"
        [ -s "$dir/traces.expected" ] && printf '\n' >>"$dir/traces.expected"
        i=0
        while :; do
            e2e_traces_of "$e2e_pid" >"$dir/traces.actual"
            cmp -s "$dir/traces.expected" "$dir/traces.actual" && break
            i=$((i + 1))
            if [ $i -ge 30 ]; then
                test_fail "traces differ (see $dir/traces.expected and traces.actual)"
                break
            fi
            sleep 0.1
        done
    fi
    for d in Update Backup Logs Temp; do
        [ -d "$prog/$d" ] || test_fail "no directory $d"
    done
    test_result "$name"
}

# The command lines (not indented: the traces are multi-line texts).
call_scenarios() {
scenario "no arguments" "$ini_valid" "" "$box_params" \
    "$t_url
$(call 0 0 '')"
scenario "process id not a number" "$ini_valid" "abc m1" "$box_params" \
    "$t_url
$(call 0 0 M1)"
scenario "configuration missing" - "1234 abc 0" "$box_no_config" ""
scenario "no DownUrl" "$ini_no_url" "1234 abc 0" "$box_no_url" "$t_no_url"
scenario "DownUrl of blanks" "$ini_blank_url" "" "$box_no_url" "$t_no_url"
scenario "valid call, list not found" "$ini_valid" "1234 abc 0" "" \
    "$t_url
$(call 1234 0 ABC)
$(list_404 ABC.dat)"
scenario "quoted values as a client writes them, list not found" "$ini_valid" \
    '77 "gz 01" 65536 "C:\Program Files\Client\client.exe" x " 1 "' "" \
    "$t_url
$(call 77 65536 'GZ 01')
$(list_404 'GZ 01.dat')"
}
if e2e_wanted call; then call_scenarios; fi

. "$e2e_root/tests/e2e/update_scenarios.sh"
. "$e2e_root/tests/e2e/hardening_scenarios.sh"
. "$e2e_root/tests/e2e/signed_scenarios.sh"
. "$e2e_root/tests/e2e/forms_scenarios.sh"
. "$e2e_root/tests/e2e/normal_scenarios.sh"
. "$e2e_root/tests/e2e/wizard_scenarios.sh"
. "$e2e_root/tests/e2e/responsive_scenarios.sh"
. "$e2e_root/tests/e2e/https_scenarios.sh"

# The publisher's round trip: update-publish, nginx, a silent Update.exe.
# Skipped (77) when the native update-publish has not been built.
if e2e_wanted publish; then
    "$e2e_root/tests/e2e/publish_roundtrip.sh" >"$work/publish_roundtrip.out" 2>&1
    case $? in
    0) test_result "publish round trip" ;;
    77) echo "SKIP: publish round trip ($(tail -n 1 "$work/publish_roundtrip.out"))" ;;
    *) test_fail "see $work/publish_roundtrip.out"; test_result "publish round trip" ;;
    esac
fi

test_summary e2e "(artefacts in $work)"
