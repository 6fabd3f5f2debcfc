#!/usr/bin/env bash
# Creates the test Wine prefix (WINEPREFIX and WINEARCH from the environment)
# once. WINEARCH is pinned: which one Wine takes by itself depends on the
# Wine packages installed. A prefix of the other kind is made anew.
set -eu
export WINEARCH=${WINEARCH:-win64}
if [ -f "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg"; then
    rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
fi
wineserver -w 2>/dev/null || true
grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg"
