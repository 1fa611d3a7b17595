#!/bin/sh
# Installs every package the project needs on Debian 12. Safe to run again:
# packages already present are skipped.
set -eu

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PKGS="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest
libboost1.81-dev libssl-dev openssl libzstd-dev zstd dpkg-dev
g++-mingw-w64-i686 mingw-w64-tools
wine wine32:i386 wine64 xvfb xauth fonts-wqy-microhei locales imagemagick xdotool
nginx microsocks dante-server openssh-server openssh-client tinyproxy squid
cppcheck clang-tidy clang libclang-rt-14-dev valgrind curl python3 iproute2 binutils-mingw-w64-i686 time"

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
if [ "$need_i386" -eq 1 ]; then
    $SUDO dpkg --add-architecture i386
fi

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    echo "setup: installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
    # The distribution's service starts are not wanted: tests run their own copies.
    for s in nginx danted tinyproxy squid ssh; do
        $SUDO systemctl disable --now "$s" >/dev/null 2>&1 || true
        $SUDO service "$s" stop >/dev/null 2>&1 || true
    done
else
    echo "setup: every package is present"
fi

# Wine needs a locale with code page 936 for the GB2312 texts.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$'; then
    $SUDO sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
fi
echo "setup: done"
