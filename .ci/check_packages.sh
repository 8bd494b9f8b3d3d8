#!/usr/bin/env bash
# Checks the Debian packages of the three builds (out/deb-<arch>/packages):
# lintian on each build's packages (no error, no warning), then each
# package's fields and contents: the libraries' SONAMEs under the multiarch
# directory, stripped programs and libraries without RUNPATH, their debug
# symbols by build-id in the -dbgsym packages, a man page for every program,
# the API reference's man3 pages in libmelvo-dev and its HTML and the
# examples in libmelvo-doc (Architecture: all, jQuery linked from
# libjs-jquery). Then it installs them with dpkg -i into a scratch Debian root
# that it makes with debootstrap (kept as out/pkg-root-base-<key>.tar for the
# next run, the key naming the packages it was made with) and, in that root,
# builds the example client with pkg-config and with find_package, runs it
# under `melvo-sim run`, builds the installed examples and runs one, links
# the dlsched_queue example as its guide says and runs it, shows
# `man 3 melvo_version`, tries
# melvoctl's version, its man page, `man 3 cnx_com_open` and both completion
# scripts, and installs libmelvo-dev for arm64 and armhf beside the amd64 one.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

declare -A triplet=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A machine=([amd64]="x86-64" [arm64]="ARM aarch64" [armhf]="ARM, EABI5")
declare -A multiarch=([libmelvo0]=same [libdlsched0]=same [libmelvo-dev]=same [melvo-tools]=foreign [melvo-sim]=no
    [libmelvo-doc]=foreign)
packages="libmelvo0 libdlsched0 libmelvo-dev melvo-tools melvo-sim"

for arch in amd64 arm64 armhf; do
    dir=out/deb-$arch/packages
    lib=usr/lib/${triplet[$arch]}
    echo "== lintian: $dir/melvo_${version}_$arch.changes"
    lintian --fail-on error,warning --pedantic "$dir/melvo_${version}_$arch.changes" ||
        fail "$arch: lintian found errors or warnings"

    for pkg in $packages; do
        deb=$dir/${pkg}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "missing $deb"
        # Static libraries lose their debug sections in place: no -dbgsym for -dev.
        dbgsym=$dir/${pkg}-dbgsym_${version}_${arch}.deb
        [ "$pkg" = libmelvo-dev ] || [ -f "$dbgsym" ] || fail "missing the -dbgsym package of $deb"
        [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb: package name"
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "${multiarch[$pkg]}" ] || fail "$deb: Multi-Arch is not '${multiarch[$pkg]}'"
        dpkg-deb -f "$deb" Maintainer | grep -vq localhost || fail "$deb: maintainer on localhost"
        rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x"
        if [ -f "$dbgsym" ]; then dpkg-deb -x "$dbgsym" "$work/x"; fi
        (cd "$work/x" && find . ! -type d | sort) >"$work/$pkg.contents"
    done
    # The documentation is the same for every architecture.
    deb=$dir/libmelvo-doc_${version}_all.deb
    [ -f "$deb" ] || fail "missing $deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = all ] || fail "$deb: architecture"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = foreign ] || fail "$deb: Multi-Arch is not 'foreign'"
    dpkg-deb -f "$deb" Depends | grep -qw libjs-jquery || fail "$deb: no dependency on libjs-jquery"
    rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x"
    (cd "$work/x" && find . ! -type d | sort) >"$work/libmelvo-doc.contents"
    [ "$(readlink "$work/x/usr/share/doc/melvo/html/jquery.js")" = ../../../javascript/jquery/jquery.js ] ||
        fail "$arch: libmelvo-doc's jquery.js is not a link to libjs-jquery's"
    want() { local pkg=$1; shift; for f; do grep -qx "./$f" "$work/$pkg.contents" || fail "$arch: $pkg lacks $f"; done; }
    want libmelvo0 "$lib/libmelvo.so.0" "$lib/libmelvo.so.$version"
    want libdlsched0 "$lib/libdlsched.so.0" "$lib/libdlsched.so.$version"
    want libmelvo-dev usr/include/melvo/melvo_mcu.h usr/include/melvo/melvo_version.h usr/include/melvo/dlsched.h \
        "$lib/libmelvo.a" "$lib/libdlsched.a" "$lib/libmelvo.so" "$lib/libdlsched.so" \
        "$lib/pkgconfig/melvo.pc" "$lib/pkgconfig/dlsched.pc" "$lib/cmake/melvo/melvoConfig.cmake" \
        usr/share/man/man3/cnx_com_open.3.gz usr/share/man/man3/melvo_com.h.3.gz usr/share/man/man3/melvo_log_set_sink.3.gz
    want libmelvo-doc usr/share/doc/melvo/html/index.html usr/share/doc/melvo/html/jquery.js \
        usr/share/doc/melvo/examples/CMakeLists.txt usr/share/doc/melvo/examples/read_register.c \
        usr/share/doc/melvo/examples/expected/read_register.out usr/share/doc-base/libmelvo-doc.libmelvo
    grep -q '^\./usr/share/doc/melvo/' "$work/libmelvo-dev.contents" && fail "$arch: libmelvo-dev carries libmelvo-doc's files"
    want melvo-tools usr/bin/melvoctl usr/bin/modemcheck usr/share/bash-completion/completions/melvoctl
    want melvo-sim usr/bin/melvo-sim "$lib/melvo/libmelvo-sim-preload.so" usr/share/bash-completion/completions/melvo-sim
    # The Python bindings: one package for every architecture, on libmelvo0.
    deb=$dir/python3-melvo_${version}_all.deb
    [ -f "$deb" ] || fail "missing $deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = all ] || fail "$deb: architecture"
    dpkg-deb -f "$deb" Depends | grep -qw libmelvo0 || fail "$deb: no dependency on libmelvo0"
    dpkg-deb -f "$deb" Recommends | grep -qw melvo-sim || fail "$deb: does not recommend melvo-sim"
    dpkg-deb -c "$deb" | grep -q ' \./usr/lib/python3/dist-packages/melvo/__init__\.py$' || fail "$arch: python3-melvo lacks the module"
    grep -q '^\./usr/include/' "$work/libmelvo0.contents" && fail "$arch: libmelvo0 carries headers"
    grep -q '^\./usr/lib/[^/]*$' "$work/libmelvo-dev.contents" && fail "$arch: libmelvo-dev outside the multiarch directory"

    # Every ELF file: built for the package's machine, stripped, no RUNPATH,
    # its debug symbols in the -dbgsym package under its build-id.
    rm -rf "$work/all" && mkdir "$work/all"
    for pkg in $packages; do dpkg-deb -x "$dir/${pkg}_${version}_${arch}.deb" "$work/all"; done
    for f in $(find "$work/all" -type f \( -perm -u+x -o -name '*.so*' \)); do
        file -b "$f" | grep -q '^ELF' || continue
        name=${f#"$work/all/"}
        file -b "$f" | grep -q "${machine[$arch]}" || fail "$arch: $name is $(file -b "$f")"
        file -b "$f" | grep -q ', stripped' || fail "$arch: $name is not stripped"
        readelf -d "$f" | grep -qE 'RUNPATH|RPATH' && fail "$arch: $name has a RUNPATH"
        id=$(readelf -n "$f" | sed -n 's/^ *Build ID: *//p')
        [ -n "$id" ] || fail "$arch: $name has no build-id"
        grep -qh "^\./usr/lib/debug/\.build-id/${id:0:2}/${id:2}\.debug$" "$work"/*.contents ||
            fail "$arch: no debug symbols for $name ($id)"
    done
    readelf -d "$work/all/$lib/libmelvo.so.$version" | grep -q 'Library soname: \[libmelvo.so.0\]' || fail "$arch: SONAME of libmelvo"
    readelf -d "$work/all/$lib/libdlsched.so.$version" | grep -q 'Library soname: \[libdlsched.so.0\]' || fail "$arch: SONAME of libdlsched"
    # The tools run on the shared library, not a copy of it.
    readelf -d "$work/all/usr/bin/melvoctl" | grep -q 'Shared library: \[libmelvo.so.0\]' || fail "$arch: melvoctl does not link libmelvo.so.0"
    for prog in "$work"/all/usr/bin/*; do
        name=$(basename "$prog")
        [ -s "$work/all/usr/share/man/man1/$name.1.gz" ] || fail "$arch: no man page for $name"
    done
done

# ------------------------------------------------------------------ the scratch root
# The base root is made once for its list of packages: a changed list makes a new one.
include=gcc,libc6-dev,cmake,ninja-build,pkg-config,man-db,bash-completion,libjs-jquery,python3
base=out/pkg-root-base-$(printf '%s' "$include" | md5sum | cut -c1-8).tar
if [ ! -s "$base" ]; then
    echo "== making the scratch root (debootstrap)"
    debootstrap --variant=minbase --include="$include" \
        bookworm "$work/base" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
        { tail -30 "$work/debootstrap.log"; fail "debootstrap failed"; }
    # The foreign C libraries, for the arm64 and armhf libraries installed beside the amd64 ones.
    chroot "$work/base" sh -ec 'dpkg --add-architecture arm64; dpkg --add-architecture armhf
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            libc6:arm64 libgcc-s1:arm64 libc6:armhf libgcc-s1:armhf >/dev/null
        apt-get clean'
    tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$work/base"
fi
root=$work/root
mkdir "$root" && tar -C "$root" -xf "$base"
mkdir -p "$root/debs" "$root/client"
cp out/deb-*/packages/*_amd64.deb out/deb-*/packages/*_arm64.deb out/deb-*/packages/*_armhf.deb "$root/debs/"
# libmelvo-doc is built by each of the three builds: the amd64 one's.
cp out/deb-amd64/packages/libmelvo-doc_*_all.deb out/deb-amd64/packages/python3-melvo_*_all.deb "$root/debs/"
cp examples/client/CMakeLists.txt examples/client/board_client.c "$root/client/"
cat >"$root/check.sh" <<'EOF'
set -euo pipefail
fail() { echo "package check (scratch root): $*" >&2; exit 1; }
cd /debs
echo "== dpkg -i the amd64 packages"
dpkg -i libmelvo0_*_amd64.deb libdlsched0_*_amd64.deb libmelvo-dev_*_amd64.deb melvo-tools_*_amd64.deb melvo-sim_*_amd64.deb \
    libmelvo-doc_*_all.deb python3-melvo_*_all.deb ./*-dbgsym_*_amd64.deb
echo "== libmelvo-dev for arm64 and armhf beside it (Multi-Arch: same)"
dpkg -i libmelvo0_*_arm64.deb libdlsched0_*_arm64.deb libmelvo-dev_*_arm64.deb \
    libmelvo0_*_armhf.deb libdlsched0_*_armhf.deb libmelvo-dev_*_armhf.deb
dpkg -s libmelvo-dev:amd64 libmelvo-dev:arm64 libmelvo-dev:armhf | grep -c '^Status: install ok installed' | grep -qx 3 ||
    fail "libmelvo-dev not installed for all three architectures"

cd /tmp
echo "== the example client with pkg-config"
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags melvo) /client/board_client.c $(pkg-config --libs melvo) -o board_client
melvo-sim run -- ./board_client | tee run.out
grep -qx 'board_client: registers 0x0200..0x0203 read DE AD BE EF, temperature 25.0 C' run.out ||
    fail "board_client (pkg-config) did not read back its registers"
echo "== the example client with find_package"
cmake -S /client -B cm -G Ninja >cm.log 2>&1 && cmake --build cm >>cm.log 2>&1 || { cat cm.log; fail "find_package(melvo) client did not build"; }
melvo-sim run -- ./cm/board_client | tee run2.out
grep -qx 'board_client: registers 0x0200..0x0203 read DE AD BE EF, temperature 25.0 C' run2.out ||
    fail "board_client (find_package) did not read back its registers"
echo "== the installed examples (libmelvo-doc) built and run"
cmake -S /usr/share/doc/melvo/examples -B ex -G Ninja >ex.log 2>&1 && cmake --build ex >>ex.log 2>&1 ||
    { cat ex.log; fail "the installed examples did not build"; }
melvo-sim run -- ./ex/read_register | tee ex.out
grep -qx 'read_register: register 0x0020 reads 5A over usb' ex.out || fail "the installed read_register example failed"
[ -s /usr/share/doc/melvo/html/index.html ] && [ -s /usr/share/doc/melvo/html/jquery.js ] ||
    fail "the installed HTML reference lacks its index or its jQuery"
echo "== the installed dlsched_queue example, linked as its guide says (pkg-config dlsched melvo)"
cc -std=c11 -Wall -Wextra -Werror /usr/share/doc/melvo/examples/dlsched_queue.c $(pkg-config --cflags --libs dlsched melvo) \
    -o dlsched_queue || fail "dlsched_queue did not link with pkg-config --libs dlsched melvo"
./dlsched_queue | grep '^dlsched_queue: ' >dlsched.out || fail "dlsched_queue failed"
grep '^dlsched_queue: ' /usr/share/doc/melvo/examples/expected/dlsched_queue.out | cmp -s - dlsched.out ||
    { cat dlsched.out; fail "dlsched_queue did not print its expected lines"; }
echo "== man 3 melvo_version"
man -P cat 3 melvo_version >man3v.out 2>&1 && grep -q '#include <melvo_version.h>' man3v.out ||
    { cat man3v.out; fail "man 3 melvo_version shows no page of melvo_version"; }
echo "== man 3 cnx_com_open"
man -P cat 3 cnx_com_open >man3.out 2>&1 || { cat man3.out; fail "man 3 cnx_com_open failed"; }
grep -q 'int cnx_com_open (int com_type, const char \* device_path)' man3.out && grep -q 'Opens the concentrator link' man3.out ||
    { cat man3.out; fail "man 3 cnx_com_open shows no page of cnx_com_open"; }
grep -m1 'int cnx_com_open (' man3.out
echo "== the library's version"
printf '#include <stdio.h>\n#include <melvo_version.h>\nint main(void) { puts(melvo_version()); return 0; }\n' >version.c
cc -std=c11 $(pkg-config --cflags melvo) version.c $(pkg-config --libs melvo) -o version
[ "$(./version)" = "$(pkg-config --modversion melvo)" ] || fail "melvo_version() says $(./version)"

echo "== the Python bindings"
[ "$(python3 -c 'import melvo; print(melvo.version())')" = "$(pkg-config --modversion melvo)" ] ||
    fail "python3 -c 'import melvo; print(melvo.version())' does not print the library's version"
melvo-sim run -- python3 -c 'import melvo
with melvo.Link.usb("/dev/ttyACM0") as link:
    link.write(0x20, 0x5A)
    print("python3-melvo: register 0x0020 reads %02X, temperature %.1f C" % (link.read(0x20), link.temperature()))' | tee py.out
grep -qx 'python3-melvo: register 0x0020 reads 5A, temperature 25.0 C' py.out || fail "python3-melvo did not read back its register"

echo "== melvoctl --version"
melvoctl --version >version.out 2>&1 || { cat version.out; fail "melvoctl --version failed"; }
cat version.out
printf 'melvoctl %s\nlibmelvo %s\n' "$(pkg-config --modversion melvo)" "$(pkg-config --modversion melvo)" >version.want
cmp -s version.out version.want || fail "melvoctl --version does not name the tool's and the library's version"
echo "== man melvoctl"
man -P cat melvoctl >man.out 2>&1 || { cat man.out; fail "man melvoctl failed"; }
grep -q melvoctl man.out || fail "man melvoctl shows no page of melvoctl"
head -5 man.out

echo "== bash completion"
complete_line() {
    bash -c 'source /usr/share/bash-completion/bash_completion
        COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
        _completion_loader "$1"
        $(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")
        printf "%s\n" "${COMPREPLY[@]}"' complete_line "$@"
}
want_completion() {
    local want=$1; shift
    got=$(complete_line "$@" | sort | tr '\n' ' ')
    [ "$got" = "$want " ] || fail "completing '$*': '$got', expected '$want '"
    echo "'$*' -> $got"
}
want_completion 'reg' melvoctl re
want_completion 'bringup lbt scan sweep' melvoctl kesto ''
want_completion '--count --help --json --mux --spi --usb --virtual' melvoctl --usb /dev/ttyACM0 reg read 0x10 --
want_completion 'record replay run' melvo-sim r
mknod -m 600 /dev/spidev7.0 c 1 3
want_completion '/dev/spidev7.0' melvoctl --spi /dev/sp
want_completion '/dev/spidev7.0' melvo-sim run --spi ''
echo "package check (scratch root): all good"
EOF
echo "== checks in the scratch root"
# Its own mount namespace: /proc and a pty instance of its own vanish with it.
unshare --mount --propagation private sh -ec '
    mount -t proc proc "$1/proc"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts"
    ln -sf pts/ptmx "$1/dev/ptmx"
    chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 bash /check.sh' sh "$root" ||
    fail "the packages failed in the scratch root"
echo "package check: all good"
