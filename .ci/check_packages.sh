#!/usr/bin/env bash
# Checks the Debian packages of the three builds (out/deb-<arch>/packages):
# names, architecture, dependencies and contents, the programs' machine and
# man pages; then unpacks the amd64 ones into a scratch root and builds the
# example client against it (pkg-config and find_package), run on the
# virtual board under the unpacked melvo-sim.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

declare -A machine=([amd64]="x86-64" [arm64]="ARM aarch64" [armhf]="ARM, EABI5")
for arch in amd64 arm64 armhf; do
    for pkg in melvo melvo-dev; do
        deb=out/deb-$arch/packages/${pkg}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "missing $deb"
        echo "== $deb"
        dpkg-deb --info "$deb" | tee "$work/info"
        grep -q "^ Package: $pkg$" "$work/info" || fail "$deb: package name"
        grep -q "^ Architecture: $arch$" "$work/info" || fail "$deb: architecture"
        grep -q "^ Depends: " "$work/info" || fail "$deb: no dependencies"
        dpkg-deb --contents "$deb" | awk '{print $6}' | tee "$work/$pkg.contents"
    done
    want_runtime="./usr/bin/melvoctl ./usr/bin/melvo-sim ./usr/lib/melvo/libmelvo-sim-preload.so"
    want_dev="./usr/include/melvo/melvo_mcu.h ./usr/include/melvo/dlsched.h ./usr/lib/libmelvo.a ./usr/lib/libdlsched.a
              ./usr/lib/pkgconfig/melvo.pc ./usr/lib/pkgconfig/dlsched.pc ./usr/lib/cmake/melvo/melvoConfig.cmake"
    for f in $want_runtime; do grep -qx "$f" "$work/melvo.contents" || fail "$arch runtime lacks $f"; done
    for f in $want_dev; do grep -qx "$f" "$work/melvo-dev.contents" || fail "$arch -dev lacks $f"; done
    if grep -q '^./usr/include/' "$work/melvo.contents"; then fail "$arch runtime carries headers"; fi
    if grep -q '^./usr/bin/' "$work/melvo-dev.contents"; then fail "$arch -dev carries programs"; fi
    # Every program has its man page and is built for the package's machine.
    rm -rf "$work/x" && dpkg-deb -x "out/deb-$arch/packages/melvo_${version}_${arch}.deb" "$work/x"
    for prog in "$work"/x/usr/bin/*; do
        name=$(basename "$prog")
        [ -s "$work/x/usr/share/man/man1/$name.1.gz" ] || fail "$arch: no man page for $name"
        zcat "$work/x/usr/share/man/man1/$name.1.gz" | grep -q '^\.SH NAME' || fail "$arch: man page of $name has no NAME"
        file -L "$prog" | grep -q "${machine[$arch]}" || fail "$arch: $name is $(file -b "$prog")"
    done
done

echo "== amd64 packages unpacked into a scratch root"
root=$work/root
for pkg in melvo melvo-dev; do dpkg -x "out/deb-amd64/packages/${pkg}_${version}_amd64.deb" "$root"; done
export PKG_CONFIG_PATH=$root/usr/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags melvo) examples/client/board_client.c \
    $(pkg-config --libs melvo) -o "$work/board_client"
"$root/usr/bin/melvo-sim" run -- "$work/board_client" | tee "$work/run.out"
grep -q '^board_client: registers 0x0200..0x0203 read DE AD BE EF, temperature 25.0 C$' "$work/run.out" ||
    fail "board_client (pkg-config) did not read back its registers"
cmake -S examples/client -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cm.log" 2>&1 &&
    cmake --build "$work/cm" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "find_package(melvo) client did not build"; }
"$root/usr/bin/melvo-sim" run -- "$work/cm/board_client" | tee "$work/run2.out"
grep -q '^board_client: registers' "$work/run2.out" || fail "board_client (find_package) failed"
echo "package check: all good"
