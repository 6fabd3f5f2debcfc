#!/usr/bin/env bash
# Unpacks the Windows kit and, for x86 and x64 alike, checks the stripped DLL
# and the import libraries, builds the C example with mingw against the
# header and the mingw import library and a program linked by lld-link
# against the MSVC import library, and runs both under Wine; the example
# sends to a loopback relay.
#   kit_test.sh KIT_ZIP SOURCE_DIR WINE     (WINEPREFIX from the environment)
set -euo pipefail
kit_zip=$1 src=$2 wine=$3
. "$(dirname "$0")/lib.sh"
export WINEARCH=win64 WINEDEBUG=-all

unzip -q "$kit_zip" -d "$work"
kit=$(find "$work" -maxdepth 1 -type d -name 'tessik32-*-windows')
[ -n "$kit" ] || fail "the kit has no tessik32-VERSION-windows folder"
for f in include/tessik32.h CALLERS.txt LICENSE.txt; do
    [ -s "$kit/$f" ] || fail "the kit lacks $f"
done
for s in 'CallingConvention.StdCall' 'CharSet.Ansi' '#If VBA7 Then' \
         'Declare PtrSafe Function SendSMTPEx Lib "tessik32"' 'Declare Function SendSMTPEx Lib "tessik32"' \
         'stdcall; external' 'ctypes.WinDLL' 'tessik32.ini' '%APPDATA%\tessik32\tessik32.ini' \
         'TESSIK32_CONFIG'; do
    grep -qF "$s" "$kit/CALLERS.txt" || fail "CALLERS.txt lacks $s"
done
grep -q 'keep a 32-bit DLL host' "$kit/CALLERS.txt" && fail "CALLERS.txt still sends 64-bit hosts to a 32-bit DLL"

start_sink 240
# arch, mingw prefix, clang target, PE magic of objdump -p
check_arch() {
    local arch=$1 prefix=$2 target=$3 magic=$4 dir=$kit/$1
    for f in tessik32.dll libtessik32.dll.a tessik32.lib tessik32.def; do
        [ -s "$dir/$f" ] || fail "the kit lacks $arch/$f"
    done
    local dump
    dump=$("$prefix-objdump" -p "$dir/tessik32.dll")
    grep -q "Magic.*$magic" <<<"$dump" || fail "$arch/tessik32.dll is not a PE of magic $magic"
    # Stripped: no symbol table, no debug sections.
    grep -q 'symbols stripped' <<<"$dump" || fail "$arch/tessik32.dll keeps its symbol table"
    ! grep -q '\.debug_' <<<"$("$prefix-objdump" -h "$dir/tessik32.dll")" ||
        fail "$arch/tessik32.dll keeps debug sections"
    # No path of the machine that made the kit in any symbol of the import libraries.
    local syms
    syms=$("$prefix-nm" "$dir/libtessik32.dll.a" "$dir/tessik32.lib" 2>/dev/null | awk 'NF > 1 {print $NF}')
    [ -n "$syms" ] || fail "$arch: nm reads no symbols from the import libraries"
    ! grep -qE '/|tmp|build' <<<"$syms" || fail "$arch: a path in an import library symbol: $(grep -E '/|tmp|build' <<<"$syms" | head -3)"

    mkdir "$work/run-$arch"
    cp "$dir/tessik32.dll" "$work/run-$arch/"
    "$prefix-gcc" -Wall -Werror -O2 -I"$kit/include" -o "$work/run-$arch/send_message.exe" \
        "$src/examples/send_message.c" -L"$dir" -ltessik32 || fail "mingw cannot link the $arch kit"
    # The import is by the plain exported name, not the decorated one.
    grep -qE '[[:space:]]SendSMTPMessage$' <<<"$("$prefix-objdump" -p "$work/run-$arch/send_message.exe")" ||
        fail "$arch send_message.exe does not import SendSMTPMessage by its plain name"

    # No C library: the entry returns 42 when TessikFormatMessage wrote the
    # text of code 0 through the MSVC import library.
    cat >"$work/msvc.c" <<'C'
#include "tessik32.h"
int __stdcall entry(void) {
    char text[64];
    return TessikFormatMessage(0, text, sizeof text) == 1 && text[0] == 'M' ? 42 : 1;
}
C
    clang --target="$target" -ffreestanding -O1 -I"$kit/include" -c "$work/msvc.c" \
        -o "$work/msvc-$arch.obj" || fail "clang cannot compile against the header ($arch)"
    lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/msvc-$arch.obj" \
        "$dir/tessik32.lib" /out:"$work/run-$arch/msvc.exe" || fail "lld-link cannot link $arch/tessik32.lib"
    local rc=0
    timeout 60 "$wine" "$work/run-$arch/msvc.exe" >/dev/null 2>&1 || rc=$?
    [ "$rc" = 42 ] || fail "the $arch program linked with tessik32.lib returned $rc"

    local out
    out=$(cd "$work/run-$arch" && timeout 60 "$wine" send_message.exe "$sink_host" 2>/dev/null | tr -d '\r') ||
        fail "$arch send_message.exe under Wine: $out"
    [ "$out" = "0: Mail operation completed successfully." ] || fail "$arch send_message.exe printed: $out"
}
check_arch x86 i686-w64-mingw32 i686-pc-windows-msvc 010b
check_arch x64 x86_64-w64-mingw32 x86_64-pc-windows-msvc 020b
[ "$(grep -c '^Subject: tessik32 example' "$work/sink/messages")" = 2 ] ||
    fail "the relay did not receive one message from each example"
echo "Windows kit test ok"
