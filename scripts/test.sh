#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   the native build with both Windows DLLs (32- and 64-bit) and their Wine
#   tests, then the same
#   native tests under AddressSanitizer, LeakSanitizer and UBSan, the tests
#   that call the library from many threads under ThreadSanitizer, and each
#   fuzz target for a bounded time (TSK_FUZZ_SECONDS, 20 s by default); then
#   a plain Release build with the default options, its Debian packages
#   installed and removed again, and the tests as an unprivileged user.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The compilers' and tools' scratch files go into the build folder, not /tmp.
mkdir -p build/tmp
export TMPDIR=$PWD/build/tmp

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# What a packager does: no preset, default options (no -Werror), prefix /usr;
# the tests on, as the unprivileged-user test runs some of them.
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTSK_TESTS=ON >/dev/null
cmake --build build/plain -j "$jobs"

# The scripted servers listen on ports 25 and 110 of loopback addresses of
# their own. Without root, run the tests in a private network namespace,
# where binding those ports is allowed. Either way they run in a private
# mount namespace whose /etc/hosts also names the test addresses (tests/hosts),
# so certificate checks can use DNS names.
hosts=$PWD/build/test-hosts
mkdir -p build
{ cat /etc/hosts; grep -v '^#' tests/hosts; } >"$hosts"
run() {
    if [ "$(id -u)" = 0 ]; then
        unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
    else
        unshare -rnm sh -c 'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
    fi
}
stage() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
status=0
# Many of the native build's tests wait on servers and Wine rather than
# compute: two per core.
stage "tests of the native build and the Windows DLLs"
run ctest --preset dev -j "$((jobs * 2))" || status=1
stage "tests under AddressSanitizer"
run ctest --preset asan -j "$jobs" || status=1
stage "tests under ThreadSanitizer"
run ctest --preset tsan -j "$jobs" || status=1
stage "fuzz targets"
TSK_FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh || status=1
stage "Debian packages"
bash tests/packaging/deb_test.sh build/plain "$PWD" || status=1
stage "as an unprivileged user"
bash tests/packaging/nonroot_test.sh "$PWD" build/plain || status=1
stage "done"
if [ $status -ne 0 ]; then
    echo "test.sh: some tests failed" >&2
fi
exit $status
