#!/usr/bin/env bash
# Installs everything the build, the tests and the Windows cross build need, from Debian
# packages only. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git clang-format
    clang-14 libclang-rt-14-dev
    libboost1.81-dev nlohmann-json3-dev libssl-dev libnghttp2-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64-posix wine wine64
    chromium
    curl openssl ca-certificates python3 procps iproute2 acl
    microsocks tinyproxy stunnel4 dante-server nghttp2-proxy haproxy squid
    desktop-file-utils
    libsystemd-dev libpng-dev dbus-daemon python3-dbus python3-gi
    xvfb xdotool imagemagick lxqt-panel
    nsis lintian dpkg-dev unzip file
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The package scripts of the test peers start system services we do not want running:
# tests start their own instances on ports chosen at run time.
for svc in tinyproxy danted stunnel4 nghttpx haproxy squid; do
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
        systemctl stop "$svc" >/dev/null 2>&1 || true
    fi
done

# The Windows build links libnghttp2 statically; Debian has no mingw build of it.
sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
$sudo bash "$(dirname "$0")/mingw-nghttp2.sh" /opt/vkch-mingw-w64
exit 0
