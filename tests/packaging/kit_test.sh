#!/usr/bin/env bash
# Unpacks the Windows kit, builds the C example with mingw against its header
# and import library and a program linked by lld-link against the MSVC import
# library, and runs both under Wine; the example sends to a loopback relay.
#   kit_test.sh KIT_ZIP SOURCE_DIR WINE     (WINEPREFIX from the environment)
set -euo pipefail
kit_zip=$1 src=$2 wine=$3
. "$(dirname "$0")/lib.sh"

unzip -q "$kit_zip" -d "$work"
kit=$(find "$work" -maxdepth 1 -type d -name 'tessik32-*-win32')
[ -n "$kit" ] || fail "the kit has no tessik32-VERSION-win32 folder"
for f in bin/tessik32.dll lib/libtessik32.dll.a lib/tessik32.lib lib/tessik32.def \
         include/tessik32.h CALLERS.txt LICENSE.txt; do
    [ -s "$kit/$f" ] || fail "the kit lacks $f"
done
for s in 'CallingConvention.StdCall' 'CharSet.Ansi' 'Declare Function SendSMTPEx Lib "tessik32.dll"' \
         'stdcall; external'; do
    grep -qF "$s" "$kit/CALLERS.txt" || fail "CALLERS.txt lacks $s"
done

mkdir "$work/run"
cp "$kit/bin/tessik32.dll" "$work/run/"
i686-w64-mingw32-gcc -Wall -Werror -O2 -I"$kit/include" -o "$work/run/send_message.exe" \
    "$src/examples/send_message.c" -L"$kit/lib" -ltessik32 || fail "mingw cannot link the kit"
# The import is by the plain exported name, not the decorated one.
imports=$(i686-w64-mingw32-objdump -p "$work/run/send_message.exe")
grep -qE '[[:space:]]SendSMTPMessage$' <<<"$imports" ||
    fail "send_message.exe does not import SendSMTPMessage by its plain name"

if command -v clang >/dev/null && command -v lld-link >/dev/null; then
    # No C library: the entry returns 42 when TessikFormatMessage wrote the
    # text of code 0 through the MSVC import library.
    cat >"$work/msvc.c" <<'C'
#include "tessik32.h"
int __stdcall entry(void) {
    char text[64];
    return TessikFormatMessage(0, text, sizeof text) == 1 && text[0] == 'M' ? 42 : 1;
}
C
    clang --target=i686-pc-windows-msvc -ffreestanding -O1 -I"$kit/include" -c "$work/msvc.c" \
        -o "$work/msvc.obj" || fail "clang cannot compile against the header"
    lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/msvc.obj" \
        "$kit/lib/tessik32.lib" /out:"$work/run/msvc.exe" || fail "lld-link cannot link tessik32.lib"
    rc=0
    WINEDEBUG=-all timeout 60 "$wine" "$work/run/msvc.exe" >/dev/null 2>&1 || rc=$?
    [ "$rc" = 42 ] || fail "the program linked with tessik32.lib returned $rc"
fi

start_sink 120
out=$(cd "$work/run" && WINEDEBUG=-all timeout 60 "$wine" send_message.exe "$sink_host" 2>/dev/null | tr -d '\r') ||
    fail "send_message.exe under Wine: $out"
[ "$out" = "0: Mail operation completed successfully." ] || fail "send_message.exe printed: $out"
grep -q '^Subject: tessik32 example' "$work/sink/messages" || fail "the relay did not receive the message"
echo "Windows kit test ok"
