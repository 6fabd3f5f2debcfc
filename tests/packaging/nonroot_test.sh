#!/usr/bin/env bash
# The tests and the demo for a normal user: as an unprivileged account made
# for this test, runs part of the tests with ctest directly from a copy of a
# build tree that the account owns (the tests that bind ports 25 and 110 are
# skipped with a message), then inside a private user and network namespace
# (they pass), then the whole suite there, checks that the packages test
# skips with its reason, and runs the demo in a copy of the sources. Removes the
# account and the copies. Needs root or sudo.
#   nonroot_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
jobs=${TSK_TEST_JOBS:-$(nproc)}
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi; }
as_root true 2>/dev/null || { echo "SKIPPED: needs root or sudo (without a password prompt) to create a test account"; exit 0; }
user=tessik-nonroot
made_user=
home=$(mktemp -d /tmp/tessik-nonroot-XXXXXX)
cleanup() {
    as_root rm -rf "$home"
    [ -z "$made_user" ] || as_root find /tmp -maxdepth 1 -user "$user" -exec rm -rf {} + 2>/dev/null || true
    [ -z "$made_user" ] || as_root userdel "$user" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! id "$user" >/dev/null 2>&1; then
    as_root useradd --system --no-create-home --home-dir "$home" --shell /bin/sh "$user"
    made_user=yes
fi
# The committed tree plus uncommitted changes: what the user would have.
mkdir "$home/src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
    tar -xf - -C "$home/src"
as_root chown -R "$user:" "$home"
chmod 0755 "$home"
as_user() { as_root setpriv --reuid="$user" --regid="$user" --init-groups \
                env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }

# ctest writes its logs into the build tree: the account gets a copy of its
# own, whose tests run the binaries of the original.
cp -a "$build" "$home/build"
as_root chown -R "$user:" "$home"

# A few tests with scripted servers at ports 25 and 110, and a few without.
pick='^(SMTPCommand|POP3Retrieve|Delivery)\.|^FormatMessage\.'
echo "-- ctest directly: the tests that bind ports 25 and 110 are skipped"
rc=0
as_user ctest --test-dir "$home/build" -R "$pick" -j "$(nproc)" --output-on-failure \
    >"$home/ctest.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "ctest without a namespace: exit $rc; $(grep -E 'Failed|Subprocess' "$home/ctest.log" | head -5)"
skipped=$(grep -cE 'Test +#[0-9]+: .*Skipped' "$home/ctest.log" || true)
passed=$(grep -cE 'Test +#[0-9]+: .*Passed' "$home/ctest.log" || true)
[ "$skipped" -gt 0 ] || fail "no test was skipped without a namespace"
[ "$passed" -gt 0 ] || fail "no test passed without a namespace"
as_user "$build/tests/tessik_tests" --gtest_filter='SMTPCommand.*' >"$home/direct.log" 2>&1 ||
    fail "the test binary run directly: $(tail -5 "$home/direct.log")"
grep -q 'binding port 25 is not permitted' "$home/direct.log" ||
    fail "the skip does not say why: $(grep -m3 -i skip "$home/direct.log")"
echo "   $passed passed, $skipped skipped with the message"

echo "-- ctest in a private user and network namespace: they run"
as_user unshare -rn sh -c 'ip link set lo up && exec "$@"' sh \
    ctest --test-dir "$home/build" -R "$pick" -j "$(nproc)" --output-on-failure \
    >"$home/ctest-ns.log" 2>&1 || fail "ctest in unshare -rn: $(grep -E 'Failed|\*\*\*' "$home/ctest-ns.log" | head -5)"
! grep -q 'Skipped' "$home/ctest-ns.log" || fail "tests were skipped inside the namespace"

# The whole suite as the account, as scripts/test.sh runs it for a user
# without root: in a private user, network and mount namespace whose hosts
# file names the test addresses. Only what needs real root may skip (the
# private Postfix); the settings search past a home folder that cannot be
# searched must pass. The install test is left out: its cmake --install
# writes a manifest into the original build tree, which the account does not own.
echo "-- the whole suite as $user in unshare -rnm"
{ cat /etc/hosts; grep -v '^#' "$src/tests/hosts"; } >"$home/test-hosts"
chmod 0644 "$home/test-hosts"
as_user unshare -rnm sh -c 'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"' \
    "$home/test-hosts" ctest --test-dir "$home/build" -j "$jobs" -E '^install_consume$' --output-on-failure \
    >"$home/ctest-all.log" 2>&1 ||
    fail "the suite as $user: $(grep -E '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted' "$home/ctest-all.log" | head -8)"
grep -qE 'HomeThatCannotBeSearchedIsPassedOver .*Passed' "$home/ctest-all.log" ||
    fail "the unsearchable-home test did not pass: $(grep HomeThatCannot "$home/ctest-all.log")"
echo "   $(grep -E 'tests passed' "$home/ctest-all.log"); skipped: $(grep -cE 'Skipped' "$home/ctest-all.log" || true)"
# The packages test skips with its reason for an account without sudo.
as_user bash "$home/src/tests/packaging/deb_test.sh" "$home/build" "$home/src" >"$home/deb.log" 2>&1 ||
    fail "deb_test.sh as $user: $(tail -3 "$home/deb.log")"
grep -q '^SKIPPED: .*needs root or sudo' "$home/deb.log" || fail "deb_test.sh as $user: $(tail -3 "$home/deb.log")"

left=$(find /tmp -maxdepth 1 -user "$user" ! -path "$home" | head -5)
[ -z "$left" ] || fail "the tests left files behind: $left"

echo "-- the demo as $user"
if [ ! -f "$home/src/scripts/mail-servers.sh" ]; then
    echo "SKIPPED: the demo as a normal user starts its servers through scripts/mail-servers.sh," \
         "which this tree does not have yet"
    exit 0
fi
as_user bash "$home/src/scripts/demo.sh" >"$home/demo.log" 2>&1 </dev/null ||
    fail "demo.sh as $user: $(tail -8 "$home/demo.log")"
echo "non-root test ok"
