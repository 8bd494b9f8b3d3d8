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
# The loader and the C library come from one source, the target's own C
# library installed as a foreign architecture (libc6:<arch>, as on a board:
# its loader /lib/ld-linux-*.so.*, its libc.so.6 in /usr/lib/<triplet>), so
# qemu is given no -L: a loader of the cross sysroot with the C library of
# libc6:<arch>, two builds of glibc, hangs at the first thread, and under -L
# qemu shows the program the sysroot where it opens "/".
#
# A program that starts another (melvo-sim run, melvoctl --virtual, which
# runs itself again under melvo-sim run) needs the kernel to start an ARM
# program: the check runs in a user and mount namespace of its own, with a
# binfmt_misc instance of its own that hands ARM programs to qemu. Nothing
# outside the namespace sees the handler.
#
#     .ci/check_arm_packages.sh [ARCH...]      (default: arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${MELVO_ARM_CHECK_NAMESPACE:-}" != 1 ]; then
    MELVO_ARM_CHECK_NAMESPACE=1 exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
fi
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
    { echo "ARM package check: no binfmt_misc of our own in a user namespace (a kernel of 6.7 or later has one)" >&2; exit 1; }
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
spid=
trap '[ -z "$spid" ] || kill "$spid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "ARM package check ($arch): $*" >&2; exit 1; }

declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
# The ELF headers of each machine's programs, as qemu's own binfmt set-up
# names them (class, data, version, type and machine).
declare -A magic=(
    [arm64]='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    [armhf]='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00')
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# What a program printed on standard error, less the host loader's word about
# the ARM preload library that melvo-sim run hands on to qemu itself (qemu
# hands it on to the ARM program, which loads it).
stderr_of() { grep -v "^ERROR: ld.so: object '.*' from LD_PRELOAD cannot be preloaded" "$1" || true; }

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)
for arch in "${archs[@]}"; do
    t=${triplet[$arch]}
    dir=out/deb-$arch/packages
    root=$work/$arch/root
    mkdir -p "$root"
    for pkg in libmelvo0 libdlsched0 libmelvo-dev melvo-tools melvo-sim; do
        deb=$dir/${pkg}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "missing $deb"
        dpkg-deb -x "$deb" "$root"
    done
    dpkg-deb -x "$dir/libmelvo-doc_${version}_all.deb" "$root"
    echo "== $arch: the packages of $dir unpacked; ARM programs to ${qemu[$arch]}, on libc6:$arch"

    # ARM programs to qemu; the package's libraries, then those of the
    # target's C library; the package's programs on the path.
    [ -e "/usr/lib/$t/libc.so.6" ] || fail "no libc6:$arch installed (dpkg --add-architecture $arch; apt-get install libc6:$arch)"
    printf '%s' ":melvo-$arch:M::${magic[$arch]}:$mask:$(command -v "${qemu[$arch]}"):" >/proc/sys/fs/binfmt_misc/register
    export LD_LIBRARY_PATH=$root/usr/lib/$t:/usr/lib/$t
    export PATH=$root/usr/bin:$PATH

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
        -o "$work/$arch/read_register" || fail "the installed example did not build against libmelvo-dev"
    melvo-sim run -- "$work/$arch/read_register" >"$work/run.out" 2>"$work/run.err" ||
        { cat "$work/run.out"; stderr_of "$work/run.err"; fail "read_register under melvo-sim run failed"; }
    grep -x 'read_register: register 0x0020 reads 5A over usb' "$work/run.out" ||
        { cat "$work/run.out"; fail "read_register did not read its register back"; }
    PATH=${PATH#"$root/usr/bin:"}
    echo -1 >"/proc/sys/fs/binfmt_misc/melvo-$arch"
done
echo "ARM package check: the packaged programs run"
