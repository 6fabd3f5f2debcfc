#!/usr/bin/env bash
# Installs a build into a staging prefix, builds the C example against it with
# find_package and with pkg-config, runs both and the Python ctypes example
# against a loopback relay, and checks what the relay received.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$(dirname "$0")/lib.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"
for f in include/tessik32.h bin/tessik share/man/man1/tessik.1.gz share/man/man5/tessik32.conf.5.gz \
         share/man/man3/libtessik32.3.gz share/doc/tessik32/README.md; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# The installed tool runs on the installed library, and its manual has the
# sections a user looks for.
# (ldd's whole output first: grep -q may stop reading early, and pipefail
# would take ldd's broken pipe for a failure.)
libs=$(ldd "$prefix/bin/tessik")
grep -q 'libtessik32\.so\.1' <<<"$libs" || fail "the tool does not use the shared library"
page=$(zcat "$prefix/share/man/man1/tessik.1.gz")
for section in OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
    grep -q "^\.SH .*$section" <<<"$page" || fail "tessik(1) has no $section section"
done
# Every key the parser takes is described in tessik32.conf(5).
keys=$(sed -n 's/^    if (key == "\([a-z_0-9]*\)").*/\1/p' "$src/src/settings/settings.cpp" | sort -u)
[ -n "$keys" ] || fail "no keys found in the settings parser"
conf=$(zcat "$prefix/share/man/man5/tessik32.conf.5.gz")
for k in $keys; do
    grep -qE "^\.(B|BI|BR) $k( |\$)" <<<"$conf" || fail "tessik32.conf(5) does not describe the key $k"
done
lib=$(find "$prefix" -name libtessik32.so.1 -printf '%h\n')
[ -n "$lib" ] || fail "libtessik32.so.1 not installed"
[ "$(readlink "$lib/libtessik32.so")" = libtessik32.so.1 ] || fail "no development link libtessik32.so"
[ -f "$lib/pkgconfig/tessik32.pc" ] || fail "no pkg-config file"
[ -f "$lib/cmake/tessik32/tessik32ConfigVersion.cmake" ] || fail "no CMake version file"
# Users see only the public header folder, never the sources.
! grep -q "$src" "$lib/cmake/tessik32/"*.cmake "$lib/pkgconfig/tessik32.pc" ||
    fail "the installed package names the source tree"

# A consumer that adds the source tree as a subdirectory sees only include/ too.
mkdir "$work/sub"
cat >"$work/sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C CXX)
set(TSK_TESTS OFF)
add_subdirectory("$src" tessik32)
get_target_property(inc tessik32::tessik32 INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE "$work/sub/includes" "\${inc}")
CMAKE
cmake -S "$work/sub" -B "$work/sub/build" -G Ninja >"$work/sub.log" 2>&1 ||
    fail "add_subdirectory: $(tail -5 "$work/sub.log")"
includes=$(cat "$work/sub/includes")
case $includes in
*"$src/src"*) fail "add_subdirectory users get the private sources: $includes";;
*"$src/include"*) ;;
*) fail "add_subdirectory users do not get include/: $includes";;
esac

start_sink 120

# find_package(tessik32 CONFIG)
cmake -S "$src/examples" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/cmake.log" 2>&1 || fail "configuring the example: $(cat "$work/cmake.log")"
cmake --build "$work/with-cmake" >>"$work/cmake.log" 2>&1 ||
    fail "building the example: $(cat "$work/cmake.log")"
out=$("$work/with-cmake/send_message" "$sink_host") || fail "find_package example: $out"
[ "${out%%:*}" = 0 ] || fail "find_package example printed: $out"

# pkg-config
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion tessik32)" = "$(sed -n 's/^Version: //p' "$lib/pkgconfig/tessik32.pc")" ] ||
    fail "pkg-config cannot read tessik32.pc"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/with-pkgconfig" "$src/examples/send_message.c" \
    $(pkg-config --cflags --libs tessik32) || fail "building with pkg-config"
out=$(LD_LIBRARY_PATH=$lib "$work/with-pkgconfig" "$sink_host") || fail "pkg-config example: $out"
[ "${out%%:*}" = 0 ] || fail "pkg-config example printed: $out"

# Python ctypes
out=$(/usr/bin/python3 "$src/examples/send_message.py" "$sink_host" "$lib/libtessik32.so.1") ||
    fail "Python example: $out"
[ "$out" = "0: Mail operation completed successfully." ] || fail "Python example printed: $out"

# The example that fails says why: nothing listens on this address.
out=$("$work/with-cmake/send_message" 127.0.237.254) && fail "a refused send reported success"
case $out in 10061:*) ;; *) fail "a refused send printed: $out";; esac

subjects=$(grep -c '^Subject: tessik32 example' "$work/sink/messages" || true)
[ "$subjects" = 3 ] || fail "the relay received $subjects of the 3 messages"
grep -q '^Hello from Python\.' "$work/sink/messages" || fail "the Python message text is missing"
echo "install test ok"
