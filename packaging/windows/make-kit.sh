#!/usr/bin/env bash
# Assembles the Windows kit: the DLL, import libraries for mingw and MSVC made
# from the module-definition file, the header and the callers' notes, zipped.
#   make-kit.sh ZIP DLL DEF HEADER DLLTOOL LLVM_DLLTOOL
set -euo pipefail
zip_out=$1 dll=$2 def=$3 header=$4 dlltool=$5 llvm_dlltool=$6
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$zip_out" .zip)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
kit=$stage/$name
mkdir -p "$kit/bin" "$kit/lib" "$kit/include"
cp "$dll" "$kit/bin/"
cp "$def" "$kit/lib/tessik32.def"
cp "$header" "$kit/include/"
# -k: callers link the decorated stdcall names (SendSMTPMessage@20) and the
# DLL is entered by the plain exported names.
"$dlltool" -d "$def" -D tessik32.dll -k -l "$kit/lib/libtessik32.dll.a"
"$llvm_dlltool" -m i386 -d "$def" -D tessik32.dll -k -l "$kit/lib/tessik32.lib"
sed 's/$/\r/' "$here/CALLERS.txt" >"$kit/CALLERS.txt"
sed 's/$/\r/' "$here/../../LICENSE" >"$kit/LICENSE.txt"
rm -f "$zip_out"
(cd "$stage" && zip -qrX "$zip_out" "$name")
