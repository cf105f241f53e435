#!/usr/bin/env bash
# libnghttp2 for the Windows cross build. Debian ships it for Linux only, so the library
# alone (its C files; no tools, no tests, no configure run) is cross-compiled with mingw-w64
# from Debian's source package of the same version as the installed libnghttp2-dev, into a
# fixed prefix outside any source tree, once per machine:
#   <prefix>/include/nghttp2/{nghttp2.h,nghttp2ver.h}  <prefix>/lib/libnghttp2.a
#   <prefix>/nghttp2.stamp (the Debian version built)
# The Windows toolchain file looks there (VKCH_MINGW_PREFIX). Run as root, by install-deps.sh.
set -euo pipefail
prefix=${1:-/opt/vkch-mingw-w64}
cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar

version=$(dpkg-query -W -f='${Version}' libnghttp2-dev)
stamp="$prefix/nghttp2.stamp"
if grep -qs "(for libnghttp2-dev $version)\$" "$stamp" && [ -f "$prefix/lib/libnghttp2.a" ]; then
    exit 0
fi
start=$(date +%s%N)

# apt-get source needs a deb-src entry; Debian's images have none.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    . /etc/os-release
    cat >/etc/apt/sources.list.d/vkch-deb-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $VERSION_CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The exact version of the Linux build when the archive still has it, else its newest.
apt-get source -qq "nghttp2=$version" </dev/null >/dev/null 2>&1 ||
    apt-get source -qq nghttp2 </dev/null >/dev/null 2>&1
src=$(find . -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)
built=$(cd "$src" && dpkg-parsechangelog -S Version)
upstream=${built%%-*}
IFS=. read -r major minor patch <<<"$upstream"

mkdir -p include/nghttp2 obj
cp "$src/lib/includes/nghttp2/nghttp2.h" include/nghttp2/
sed -e "s/@PACKAGE_VERSION@/$upstream/" \
    -e "s/@PACKAGE_VERSION_NUM@/$(printf '0x%02x%02x%02x' "$major" "$minor" "$patch")/" \
    "$src/lib/includes/nghttp2/nghttp2ver.h.in" >include/nghttp2/nghttp2ver.h
# What configure would find on Windows: time(), GetTickCount64().
flags=(-O2 -DNGHTTP2_STATICLIB -DBUILDING_NGHTTP2 -DHAVE_TIME_H -DHAVE_SYSINFOAPI_H
    -DHAVE_GETTICKCOUNT64 -I"$work/include" -I"$src/lib")
export cc work
printf '%s\n' "$src"/lib/*.c | xargs -P "$(nproc)" -I{} sh -c \
    '"$cc" "$@" -c "$0" -o "$work/obj/$(basename "$0" .c).o"' {} "${flags[@]}"
"$ar" rcs libnghttp2.a obj/*.o

rm -rf "$prefix/include/nghttp2" "$prefix/lib/libnghttp2.a"
mkdir -p "$prefix/include" "$prefix/lib"
cp -r include/nghttp2 "$prefix/include/"
cp libnghttp2.a "$prefix/lib/"
echo "nghttp2 $built (for libnghttp2-dev $version)" >"$stamp"
echo "mingw-w64 libnghttp2 $built built into $prefix in $((($(date +%s%N) - start) / 1000000)) ms"
