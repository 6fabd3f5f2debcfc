#!/usr/bin/env bash
# Builds the Debian packages from a build configured with the prefix /usr,
# checks them with lintian and against what Debian asks of a library's
# packages, installs them with apt-get, runs the installed tool, builds the C
# example against the installed development files (its dependency from
# dpkg-shlibdeps included), and removes the packages again.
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
field() { dpkg-deb -f "$build/packages/$1"_*.deb "$2"; }
field libtessik32-1 Depends | grep -q 'libc6' ||
    fail "libtessik32-1 has no dependencies from dpkg-shlibdeps"
field libtessik32-dev Depends | grep -q 'libtessik32-1 (= ' ||
    fail "libtessik32-dev does not depend on the runtime package"
field tessik Depends | grep -q 'libtessik32-1 (' || fail "tessik does not depend on libtessik32-1"
# A summary of its own and a long description for each package; a maintainer
# with an address that reaches someone.
summaries=$(for p in "${pkgs[@]}"; do field "$p" Description | head -1; done | sort -u | wc -l)
[ "$summaries" = 3 ] || fail "the packages share a summary line"
for p in "${pkgs[@]}"; do
    [ "$(field "$p" Description | wc -l)" -ge 3 ] || fail "$p has no long description"
    case $(field "$p" Maintainer) in *localhost*|'') fail "$p: maintainer $(field "$p" Maintainer)";; esac
done
for p in libtessik32-1 libtessik32-dev; do
    [ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
mkdir "$work/unpacked"
for p in "${pkgs[@]}"; do
    dpkg-deb -x "$build/packages/${p}_"*.deb "$work/unpacked/$p"
    head -1 "$work/unpacked/$p/usr/share/doc/$p/copyright" |
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$p has no machine-readable copyright file"
    zcat "$work/unpacked/$p/usr/share/doc/$p/changelog.gz" |
        grep -q "^tessik32 ($(field "$p" Version))" || fail "$p: changelog.gz lacks this version"
done
# The tool does not carry a copy of the library.
[ -z "$(find "$work/unpacked/tessik" -name 'libtessik32.so*')" ] || fail "tessik carries the library"
so=$(find "$work/unpacked/libtessik32-1" -name 'libtessik32.so.1.*' -type f)
for elf in "$so" "$work/unpacked/tessik/usr/bin/tessik"; do
    [[ $(file "$elf") == *', stripped'* ]] || fail "$elf is not stripped"
    grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$(readelf -d "$elf")" || fail "$elf is linked without -z now"
    grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$elf has no RELRO segment"
done
grep -q '__[a-z]*printf_chk' <<<"$(nm -D "$so")" || fail "the library has no fortified calls"
[ "$(dpkg-deb --ctrl-tarfile "$build"/packages/libtessik32-1_*.deb | tar -xO ./shlibs)" = \
  "libtessik32 1 libtessik32-1 (>= $(field libtessik32-1 Version | cut -d. -f1,2))" ] ||
    fail "shlibs of libtessik32-1: $(dpkg-deb --ctrl-tarfile "$build"/packages/libtessik32-1_*.deb | tar -xO ./shlibs)"
# lintian: no errors (it exits non-zero on one, or when it cannot check);
# the warnings and notes it prints are shown.
rc=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$rc" = 0 ] || fail "lintian exit $rc"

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

# A program built against the development package depends on the library
# package from the version of its ABI on, not on this exact build.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: example\n\nPackage: example\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
deps=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/example/send_message" 2>&1) ||
    fail "dpkg-shlibdeps: $deps"
echo "$deps" | grep -qE "(^|[ ,=])libtessik32-1 \(>= [0-9]+\.[0-9]+\)" ||
    fail "a program built against the package depends on: $deps"
echo "$deps" | grep -qF "libtessik32-1 (>= $(dpkg-query -W -f='${Version}' libtessik32-1 | cut -d. -f1,2))" ||
    fail "the dependency names another version: $deps"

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
