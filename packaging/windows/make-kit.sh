#!/usr/bin/env bash
# Assembles the Windows kit: for x86 and x64 each the stripped DLL, import
# libraries for mingw and MSVC made from the module-definition file, and the
# definition file; the header, the callers' notes and the licence beside them.
#   make-kit.sh ZIP HEADER LLVM_DLLTOOL X86_DLL X86_DEF X64_DLL X64_DEF
set -euo pipefail
zip_out=$1 header=$2 llvm_dlltool=$3
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$zip_out" .zip)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
kit=$stage/$name
mkdir -p "$kit/include"
cp "$header" "$kit/include/"

# arch folder, the DLL, its definition file, the mingw tool prefix, the
# llvm-dlltool machine, and dlltool's -k for stdcall names.
one_arch() {
    local arch=$1 dll=$2 def=$3 prefix=$4 machine=$5 kill_at=$6
    mkdir -p "$kit/$arch"
    "$prefix-strip" --strip-all -o "$kit/$arch/tessik32.dll" "$dll"
    cp "$def" "$kit/$arch/tessik32.def"
    # Run inside the folder with plain file names: dlltool makes its symbol
    # names from the output path, and a temporary path must not end up in them.
    (cd "$kit/$arch" &&
     "$prefix-dlltool" -d tessik32.def -D tessik32.dll $kill_at -l libtessik32.dll.a &&
     "$llvm_dlltool" -m "$machine" -d tessik32.def -D tessik32.dll $kill_at -l tessik32.lib)
}
one_arch x86 "$4" "$5" i686-w64-mingw32 i386 -k
one_arch x64 "$6" "$7" x86_64-w64-mingw32 i386:x86-64 ""

sed 's/$/\r/' "$here/CALLERS.txt" >"$kit/CALLERS.txt"
sed 's/$/\r/' "$here/../../LICENSE" >"$kit/LICENSE.txt"
rm -f "$zip_out"
(cd "$stage" && zip -qrX "$zip_out" "$name")
