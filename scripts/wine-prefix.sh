#!/usr/bin/env bash
# Creates the test Wine prefix (WINEPREFIX from the environment) once.
set -eu
# A prefix made now is 32-bit, whichever Wine packages are installed.
export WINEARCH=${WINEARCH:-win32}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
fi
wineserver -w 2>/dev/null || true
test -f "$WINEPREFIX/system.reg"
