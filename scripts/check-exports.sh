#!/usr/bin/env bash
# Checks that a built library exports exactly the library's six functions:
#   check-exports.sh linux libtessik32.so   (dynamic symbols, plain names)
#   check-exports.sh win32 tessik32.dll     (export table: names at fixed ordinals,
#   check-exports.sh win64 tessik32.dll      no data, only system DLLs, the version resource)
set -eu
kind=$1 lib=$2
expected="1 TessikFormatMessage
2 GetPOP3
3 SendSMTP
4 SendSMTPEx
5 SendSMTPFile
6 SendSMTPMessage"
fail() { echo "FAIL: $*"; exit 1; }

case $kind in
linux)
    # The six under the public version node; the tool's hooks only under
    # TESSIK32_PRIVATE, and nothing else.
    syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 != "A" {print $2, $3}')
    got=$(echo "$syms" | grep -v '@@TESSIK32_PRIVATE$' | sort)
    want=$(echo "$expected" | awk '{print "T", $2 "@@TESSIK32_1"}' | sort)
    [ "$got" = "$want" ] || fail "exports differ: got
$got
want
$want"
    bad=$(echo "$syms" | grep '@@TESSIK32_PRIVATE$' | grep -v '^T tessik32_private_[a-z_]*@@' || true)
    [ -z "$bad" ] || fail "private exports outside tessik32_private_*: $bad"
    ! grep -q 'tessik32_private' "$(dirname "$0")/../include/tessik32.h" ||
        fail "the public header declares a private export"
    readelf -d "$lib" | grep -q 'SONAME.*libtessik32\.so\.1' || fail "no soname libtessik32.so.1"
    ;;
win32|win64)
    if [ "$kind" = win32 ]; then objdump=i686-w64-mingw32-objdump magic=010b
    else objdump=x86_64-w64-mingw32-objdump magic=020b; fi
    dump=$($objdump -p "$lib")
    # Names with their ordinals: the name table's index plus the ordinal base.
    base=$(echo "$dump" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' | head -1)
    table=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n "s/^\s*\[\s*\([0-9]*\)\] \(\S*\).*/\1 \2/p" |
            awk -v base="$base" '{print $1 + base, $2}' | sort -n)
    entries=$(echo "$dump" | grep -cE '^\s*\[\s*[0-9]+\] \+base\[' || true)
    [ "$entries" = 6 ] || fail "export address table has $entries entries, want 6"
    [ "$table" = "$expected" ] || fail "export table differs: got
$table
want
$expected"
    echo "$dump" | grep -q "Magic.*$magic" || fail "not a $kind PE (magic $magic)"
    # The DLL needs only system DLLs.
    deps=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    for d in $deps; do
        case $d in kernel32.dll|ws2_32.dll|wsock32.dll|advapi32.dll|msvcrt.dll|user32.dll|secur32.dll|crypt32.dll|normaliz.dll) ;;
        *) fail "depends on $d";; esac
    done
    # Version resource: the fixed version numbers and the strings, in UTF-16.
    utf16() { printf '%s' "$1" | iconv -f ascii -t utf-16le | od -An -tx1 | tr -d ' \n'; }
    hex=$(od -An -tx1 -v "$lib" | tr -d ' \n')
    for s in "1.3.b.19991210" "tessik32.dll" "FileVersion" "ProductVersion" "InternalName" \
             "OriginalFilename" "040904B0"; do
        case $hex in *"$(utf16 "$s")"*) ;; *) fail "version resource lacks \"$s\"";; esac
    done
    # VS_FIXEDFILEINFO: signature, structure version, then file and product
    # version 1.3.1999.1210.
    case $hex in *bd04effe0000010003000100ba04cf0703000100ba04cf07*) ;;
    *) fail "fixed version information is not 1.3.1999.1210";; esac
    ;;
*) fail "usage: $0 linux|win32|win64 LIBRARY";;
esac
echo "exports ok: $kind"
