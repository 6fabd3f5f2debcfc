#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   the native build with the Windows DLL and its Wine tests, then the same
#   native tests under AddressSanitizer, LeakSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The scripted servers listen on ports 25 and 110 of loopback addresses of
# their own. Without root, run the tests in a private network namespace,
# where binding those ports is allowed.
run() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    else
        unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
}
status=0
run ctest --preset dev -j "$jobs" || status=1
run ctest --preset asan -j "$jobs" || status=1
if [ $status -ne 0 ]; then
    echo "test.sh: some tests failed" >&2
fi
exit $status
