#!/usr/bin/env bash
# The README's set-up on a fresh Debian 12, as a newcomer meets it: a
# minimal root made with mmdebstrap (kept as out/readme-root-base-<key>.tar
# for the next run, the key naming what it was made with), the source tree
# copied in, then, in that root and nothing more, the README's commands as
# the README writes them: the prerequisites' command (debian/control's
# Build-Depends, through apt-get build-dep) and its two commands, the demo
# and the tests. A prerequisite missing from debian/control shows here as a
# failed configure, build or test.
#
# MELVO_README_ROOT_KEEP=1 keeps the root (out/readme-root) for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
fail() { echo "README set-up check: $*" >&2; exit 1; }

# The README's commands, read from it: the prerequisites' line and the two
# commands' block. Each goes to the root as it is written.
prereq=$(sed -n 's/^\(sudo apt-get build-dep \.\/\)\( *#.*\)\{0,1\}$/\1/p' README.md)
[ "$(printf '%s\n' "$prereq" | grep -c .)" = 1 ] || fail "the README has no single 'sudo apt-get build-dep ./' line"
commands=$(sed -n 's/^\(cmake --workflow --preset [a-z0-9-]*\)\( *#.*\)\{0,1\}$/\1/p' README.md)
[ "$(printf '%s\n' "$commands" | grep -c .)" = 2 ] || fail "the README does not hold its two commands: $commands"
manline=$(sed -n 's/.*`\(man -l build\/man\/[a-z-]*\.1\.gz\)`.*/\1/p' README.md)
[ -n "$manline" ] || fail "the README does not say how to read a built man page"
echo "== the README's commands:"
printf '%s\n' "$prereq" "$commands" "$manline" | sed 's/^/   /'
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# A root with what a fresh Debian 12 has and sudo, as the README's command
# expects; the apt lists stay so that apt-get build-dep can work at once.
include=sudo,ca-certificates,man-db
base=out/readme-root-base-$(printf '%s' "$include" | md5sum | cut -c1-8).tar
mkdir -p out
if [ ! -s "$base" ]; then
    echo "== making the fresh root (mmdebstrap)"
    mmdebstrap --variant=apt --format=tar --include="$include" --skip=cleanup/apt/lists bookworm "$base.part" \
        "deb http://deb.debian.org/debian bookworm main" \
        "deb http://deb.debian.org/debian bookworm-updates main" \
        "deb http://deb.debian.org/debian-security bookworm-security main" >out/readme-root-mmdebstrap.log 2>&1 ||
        { tail -30 out/readme-root-mmdebstrap.log; fail "mmdebstrap failed"; }
    mv "$base.part" "$base"
fi
root=$src/out/readme-root
rm -rf "$root"
mkdir -p "$root"
trap '[ "${MELVO_README_ROOT_KEEP:-0}" = 1 ] || rm -rf "$root"' EXIT
tar -C "$root" -xf "$base"

# The source as a clone has it: the tracked files (and new ones not ignored),
# not the build trees.
mkdir -p "$root/home/user/melvo"
git ls-files -z --cached --others --exclude-standard | grep -zv '^out/' |
    (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar -C "$src" --null -T - -cf - | tar -C "$root/home/user/melvo" -xf -

{
    echo 'set -euo pipefail'
    echo 'export DEBIAN_FRONTEND=noninteractive'
    echo 'cd /home/user/melvo'
    # No one answers apt's question here: -y says yes for the newcomer.
    install=${prereq/build-dep/-y build-dep}
    first=$(head -1 <<<"$commands")
    # A prerequisite missing (the one the README once forgot): the configure
    # stops with one line naming its package and the command.
    echo 'echo "== $ '"$prereq"', then one prerequisite removed"'
    echo "$install >/dev/null"
    echo 'apt-get remove -y -qq nlohmann-json3-dev >/dev/null'
    echo 'if '"$first"' >missing.log 2>&1; then cat missing.log; echo "configured without nlohmann-json3-dev"; exit 1; fi'
    echo 'grep -x "   nlohmann_json not found: install nlohmann-json3-dev (sudo apt-get build-dep ./ installs every prerequisite)" missing.log ||'
    echo '    { cat missing.log; echo "no line naming the missing package and the command"; exit 1; }'
    echo 'echo "== $ '"$prereq"'"'
    echo "$install"
    while IFS= read -r c; do
        echo 'echo "== $ '"$c"'"'
        echo "$c"
    done <<<"$commands"
    # The README's way to read a built man page shows the version filled in.
    echo 'echo "== $ '"$manline"'"'
    echo "MANWIDTH=80 $manline | tail -1 | tee man.out"
    echo 'grep -q "melvo '"$version"'" man.out || { echo "the built man page does not name melvo '"$version"'"; exit 1; }'
} >"$root/readme.sh"

echo "== the README's commands in the fresh root"
# Its own mount namespace: /proc, a pty instance and /dev/shm of its own vanish with it.
unshare --mount --propagation private sh -ec '
    mount -t proc proc "$1/proc"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts"
    ln -sf pts/ptmx "$1/dev/ptmx"
    mkdir -p "$1/dev/shm" && mount -t tmpfs tmpfs "$1/dev/shm"
    cp /etc/resolv.conf "$1/etc/resolv.conf"
    printf "127.0.0.1 localhost\n127.0.1.1 %s\n" "$(hostname)" >"$1/etc/hosts"
    chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
        CMAKE_BUILD_PARALLEL_LEVEL="$2" bash /readme.sh' sh "$root" "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" ||
    fail "the README's commands failed in a fresh Debian 12 root"
echo "README set-up check: the README's commands work on a fresh Debian 12"
