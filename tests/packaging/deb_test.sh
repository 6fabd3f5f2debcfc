#!/usr/bin/env bash
# Builds the Debian packages from a build configured with the prefix /usr,
# installs them with apt-get, runs the installed tool, builds the C example
# against the installed development files, and removes the packages again.
# Needs root (or sudo); refuses to run when the packages are installed already,
# so it never changes what was there before.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) src=$2
. "$(dirname "$0")/lib.sh"
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi; }
# Installing packages needs root, or sudo without a password prompt.
if [ "$(id -u)" != 0 ] && ! { command -v sudo >/dev/null && sudo -n true 2>/dev/null; }; then
    echo "SKIPPED: the Debian package test installs packages: it needs root or sudo (without a password prompt)"
    exit 0
fi
pkgs=(libtessik32-1 libtessik32-dev tessik)

for p in "${pkgs[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" >/dev/null 2>&1; then
        fail "dpkg lists $p already ($(dpkg-query -W -f='${Status}' "$p")); purge it first"
    fi
done
grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" ||
    fail "$build is not configured with -DCMAKE_INSTALL_PREFIX=/usr"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || fail "cpack: $(cat "$work/cpack.log")"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} = 3 ] || fail "cpack made ${#debs[@]} packages, want 3"
for p in "${pkgs[@]}"; do
    ls "$build/packages/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p"
done
dpkg-deb -f "$build"/packages/libtessik32-1_*.deb Depends | grep -q 'libc6' ||
    fail "libtessik32-1 has no dependencies from dpkg-shlibdeps"
dpkg-deb -f "$build"/packages/libtessik32-dev_*.deb Depends | grep -q 'libtessik32-1 (= ' ||
    fail "libtessik32-dev does not depend on the runtime package"

removed=
remove() {
    [ -z "$removed" ] || return 0
    removed=yes
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q "${pkgs[@]}" >"$work/remove.log" 2>&1
}
trap 'remove || true; cleanup' EXIT
# The packages need only what is installed already.
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" \
    >"$work/install.log" 2>&1 || fail "apt-get install: $(tail -5 "$work/install.log")"

[ "$(command -v tessik)" = /usr/bin/tessik ] || fail "tessik is not on PATH as /usr/bin/tessik"
version=$(tessik --version)
[ "$version" = "tessik $(dpkg-query -W -f='${Version}' tessik)" ] || fail "tessik --version: $version"
[ "$(tessik explain 0)" = "0: Mail operation completed successfully." ] || fail "tessik explain 0"
man -w tessik >/dev/null 2>&1 || [ -f /usr/share/man/man1/tessik.1.gz ] || fail "no manual page"
[ "$(pkg-config --modversion tessik32)" = "$(dpkg-query -W -f='${Version}' libtessik32-dev)" ] ||
    fail "pkg-config does not find tessik32"
cmake -S "$src/examples" -B "$work/example" -G Ninja >"$work/example.log" 2>&1 &&
    cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
    fail "the example does not build against the installed package: $(tail -5 "$work/example.log")"
out=$("$work/example/send_message" 127.0.237.254) && fail "a refused send reported success"
case $out in 10061:*) ;; *) fail "the example against the package printed: $out";; esac

remove || fail "apt-get remove: $(tail -5 "$work/remove.log")"
# Purged: dpkg keeps no record of them, not even of their maintainer scripts.
for p in "${pkgs[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" >/dev/null 2>&1; then
        fail "dpkg still lists $p: $(dpkg-query -W -f='${Status}' "$p")"
    fi
done
for f in /usr/bin/tessik /usr/include/tessik32.h /usr/lib/*/libtessik32.so.1; do
    [ ! -e "$f" ] || fail "$f is left after removal"
done
echo "Debian package test ok"
