#!/usr/bin/env bash
# Runs the packaged Release programs of the 64-bit and 32-bit ARM Debian
# builds (out/deb-arm64/packages, out/deb-armhf/packages) under qemu-user, as
# a gateway runs them: the packages unpacked into a scratch root, then
#   - melvoctl --virtual info, with melvo-sim on the path;
#   - melvo-sim serve --link L, melvoctl --usb L info on its link, and the
#     server stopped by SIGTERM (exit 0, its link removed);
#   - the installed example read_register (libmelvo-doc), built with the
#     cross compiler against the unpacked libmelvo-dev through pkg-config,
#     run under melvo-sim run.
#
# The loader and the C library come from one source, the cross toolchain's
# sysroot (/usr/<triplet>: qemu's -L, and first on LD_LIBRARY_PATH): a loader
# of the sysroot with the C library of the host's multiarch libc6:<arch>,
# two builds of glibc, hangs at the first thread.
#
# Without binfmt_misc the kernel cannot start an ARM program, so each program
# is reached through a small script on the path that starts it under qemu;
# a program that starts another (melvo-sim run, melvoctl --virtual) finds
# that script too.
#
#     .ci/check_arm_packages.sh [ARCH...]      (default: arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
spid=
trap '[ -z "$spid" ] || kill "$spid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "ARM package check ($arch): $*" >&2; exit 1; }

declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu=([arm64]=qemu-aarch64 [armhf]=qemu-arm)

# What a program printed on standard error, less the host loader's word about
# the ARM preload library that melvo-sim run hands on to the scripts.
stderr_of() { grep -v "^ERROR: ld.so: object '.*' from LD_PRELOAD cannot be preloaded" "$1" || true; }

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)
for arch in "${archs[@]}"; do
    t=${triplet[$arch]}
    dir=out/deb-$arch/packages
    root=$work/$arch/root
    bin=$work/$arch/bin
    mkdir -p "$root" "$bin"
    for pkg in libmelvo0 libdlsched0 libmelvo-dev melvo-tools melvo-sim; do
        deb=$dir/${pkg}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "missing $deb"
        dpkg-deb -x "$deb" "$root"
    done
    dpkg-deb -x "$dir/libmelvo-doc_${version}_all.deb" "$root"
    echo "== $arch: the packages of $dir unpacked; programs under ${qemu[$arch]} -L /usr/$t"

    # One script per program: the packaged binary under qemu, the loader and
    # the C library from the sysroot, the package's libraries beside them.
    wrap() {
        printf '#!/bin/sh\nexec %s -L /usr/%s -E LD_LIBRARY_PATH=/usr/%s/lib:%s "%s" "$@"\n' \
            "${qemu[$arch]}" "$t" "$t" "$root/usr/lib/$t" "$2" >"$bin/$1"
        chmod +x "$bin/$1"
    }
    wrap melvoctl "$root/usr/bin/melvoctl"
    wrap melvo-sim "$root/usr/bin/melvo-sim"
    export PATH=$bin:$PATH

    echo "== $arch: melvoctl --virtual info"
    melvoctl --virtual info >"$work/info.out" 2>"$work/info.err" ||
        { cat "$work/info.out"; stderr_of "$work/info.err"; fail "melvoctl --virtual info failed"; }
    cat "$work/info.out"
    grep -qx 'mcu version: V00.02.06' "$work/info.out" && grep -qx 'temperature: 25.0 C' "$work/info.out" ||
        fail "melvoctl --virtual info did not read the virtual board"

    echo "== $arch: melvo-sim serve, melvoctl --usb on its link, SIGTERM"
    link=$work/$arch/tty
    melvo-sim serve --link "$link" >"$work/serve.out" 2>"$work/serve.err" &
    spid=$!
    for _ in $(seq 200); do [ -L "$link" ] && break; sleep 0.05; done
    [ -L "$link" ] || { stderr_of "$work/serve.err"; fail "melvo-sim serve made no link"; }
    melvoctl --usb "$link" info >"$work/usb.out" 2>"$work/usb.err" ||
        { cat "$work/usb.out"; stderr_of "$work/usb.err"; fail "melvoctl --usb $link info failed"; }
    grep -qx "link: usb $link" "$work/usb.out" && grep -qx 'mcu version: V00.02.06' "$work/usb.out" ||
        { cat "$work/usb.out"; fail "melvoctl --usb info did not read the served board"; }
    kill -TERM "$spid"
    status=0
    wait "$spid" || status=$?
    spid=
    [ "$status" = 0 ] || { stderr_of "$work/serve.err"; fail "melvo-sim serve exited $status on SIGTERM"; }
    grep -q "^melvo-sim: serving the MCU on /dev/pts/[0-9]*, linked from $link; interrupt to stop$" "$work/serve.err" ||
        { stderr_of "$work/serve.err"; fail "melvo-sim serve did not say what it served"; }
    [ ! -L "$link" ] || fail "melvo-sim serve left its link behind"
    echo "served, read over usb, stopped by SIGTERM"

    echo "== $arch: the installed read_register example under melvo-sim run"
    pc=$root/usr/lib/$t/pkgconfig
    # shellcheck disable=SC2046
    "$t-gcc" -std=c11 -Wall -Wextra -Werror $(PKG_CONFIG_PATH=$pc pkg-config --cflags melvo) \
        "$root/usr/share/doc/melvo/examples/read_register.c" $(PKG_CONFIG_PATH=$pc pkg-config --libs melvo) \
        -o "$work/$arch/read_register.bin" || fail "the installed example did not build against libmelvo-dev"
    wrap read_register "$work/$arch/read_register.bin"
    melvo-sim run -- read_register >"$work/run.out" 2>"$work/run.err" ||
        { cat "$work/run.out"; stderr_of "$work/run.err"; fail "read_register under melvo-sim run failed"; }
    grep -x 'read_register: register 0x0020 reads 5A over usb' "$work/run.out" ||
        { cat "$work/run.out"; fail "read_register did not read its register back"; }
    PATH=${PATH#"$bin:"}
done
echo "ARM package check: the packaged programs run"
