#!/usr/bin/env bash
# Clients of the 32-bit ARM library as a gateway's own programs are built:
# tests/installed_client, built with arm-linux-gnueabihf-gcc against the
# installed armhf library with the distribution's default 32-bit time_t and
# with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, each through pkg-config and
# through find_package(melvo), run under qemu-arm with the virtual board
# preloaded (libmelvo-sim-preload.so from the same tree). Each must get its
# own struct timeval filled (nothing after it written), see the board's
# spidev node through stat and fstat, reach it through ioctl, and run the
# link.
#
#     .ci/check_time_abi.sh [DIR]
#
# DIR holds the armhf .deb files of the Debian build (libmelvo0,
# libdlsched0, libmelvo-dev and melvo-sim are unpacked into a scratch root),
# or is an installed tree (a prefix, or a root with usr/ in it); default
# out/deb-armhf/packages. The clients link the shared libmelvo.so.0 of that
# tree and run on it.
set -euo pipefail
cd "$(dirname "$0")/.."
triple=arm-linux-gnueabihf
from=${1:-out/deb-armhf/packages}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "time ABI check: $*" >&2; exit 1; }

if compgen -G "$from/*_armhf.deb" >/dev/null; then
    root=$work/root
    for pkg in libmelvo0 libdlsched0 libmelvo-dev melvo-sim; do
        debs=("$from"/${pkg}_*_armhf.deb)
        [ -f "${debs[0]}" ] || fail "no $pkg armhf package in $from"
        dpkg-deb -x "${debs[0]}" "$root"
    done
    echo "== armhf packages of $from (libmelvo0 libdlsched0 libmelvo-dev melvo-sim) unpacked into a scratch root"
else
    [ -d "$from" ] || fail "no armhf packages or installed tree at $from"
    root=$(cd "$from" && pwd)
fi
# Wherever the tree lays them out (lib/ or lib/<triple>/).
one() { find "$root" -name "$1" -print -quit; }
pc=$(one melvo.pc)
config=$(one melvoConfig.cmake)
preload=$(one libmelvo-sim-preload.so)
[ -n "$pc" ] && [ -n "$config" ] && [ -n "$preload" ] ||
    fail "$from lacks melvo.pc, melvoConfig.cmake or libmelvo-sim-preload.so"
prefix=$(cd "$(dirname "$config")/../../.." && pwd)
[ -d "$prefix/include" ] || prefix=$(cd "$prefix/.." && pwd)
# The directory of the tree's libmelvo.so.0, which the clients run on.
libdir=$(dirname "$(one libmelvo.so.0)")
[ "$libdir" != . ] || libdir=$(dirname "$pc")/..

run() {
    qemu-arm -L /usr/$triple -E LD_LIBRARY_PATH="$libdir:/usr/$triple/lib" -E LD_PRELOAD="$preload" "$@"
}

declare -A abi_flags=([default]="" [time64]="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
declare -A abi_record=([default]=8 [time64]=16)
for abi in default time64; do
    flags=${abi_flags[$abi]}
    want="installed_client: struct timeval ${abi_record[$abi]} bytes, nothing after it written, just started 0, 10 s ago -1
installed_client: /dev/spidev0.0 stat char 153:0, fstat char 153:0, ioctl answered
installed_client: registers 0x0200..0x0203 read DE AD BE EF"

    echo "== $abi time_t ($flags), through pkg-config"
    # shellcheck disable=SC2046,SC2086
    $triple-gcc -std=c11 -Wall -Wextra -Werror $flags $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags melvo) \
        tests/installed_client/installed_client.c $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --libs melvo) \
        -o "$work/pc-$abi"
    run "$work/pc-$abi" >"$work/pc-$abi.out" 2>"$work/pc-$abi.err" || true
    cat "$work/pc-$abi.out"
    [ "$(grep '^installed_client:' "$work/pc-$abi.out")" = "$want" ] ||
        { cat "$work/pc-$abi.err"; fail "$abi time_t client (pkg-config) was served wrong"; }

    echo "== $abi time_t ($flags), through find_package(melvo)"
    cmake -S tests/installed_client -B "$work/cm-$abi" -G Ninja -DCMAKE_SYSTEM_NAME=Linux \
        -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_C_COMPILER=$triple-gcc -DCMAKE_LIBRARY_ARCHITECTURE=$triple \
        "-DCMAKE_C_FLAGS=$flags" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cm-$abi.log" 2>&1 &&
        cmake --build "$work/cm-$abi" >>"$work/cm-$abi.log" 2>&1 ||
        { cat "$work/cm-$abi.log"; fail "$abi time_t client (find_package) did not build"; }
    run "$work/cm-$abi/installed_client" >"$work/cm-$abi.out" 2>"$work/cm-$abi.err" || true
    cat "$work/cm-$abi.out"
    [ "$(grep '^installed_client:' "$work/cm-$abi.out")" = "$want" ] ||
        { cat "$work/cm-$abi.err"; fail "$abi time_t client (find_package) was served wrong"; }
done
echo "time ABI check: all good"
