# Shared by the packaging and command-line tests: a work folder removed on
# exit, and the loopback mail sink.
work=$(mktemp -d /tmp/tessik-pkgtest-XXXXXX)
sink_pid=
cleanup() {
    [ -z "$sink_pid" ] || kill "$sink_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the sink for at most $1 seconds; sets sink_host. Exits 77 (skipped)
# where ports 25 and 110 may not be bound.
start_sink() {
    mkdir -p "$work/sink"
    : >"$work/sink.out"   # there before the sink writes, so it can be read at once
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/mail_sink.py" "$work/sink" "${1:-120}" \
        >"$work/sink.out" 2>"$work/sink.err" &
    sink_pid=$!
    for _ in $(seq 100); do
        sink_host=$(head -n1 "$work/sink.out")
        [ -z "$sink_host" ] || return 0
        if ! kill -0 "$sink_pid" 2>/dev/null; then
            wait "$sink_pid" && rc=0 || rc=$?
            sink_pid=
            if [ "$rc" = 77 ]; then
                echo "SKIPPED: $(cat "$work/sink.err"); run as root or inside unshare -rn"
                exit 77
            fi
            fail "mail sink ended: $(cat "$work/sink.err")"
        fi
        sleep 0.05
    done
    fail "mail sink did not start"
}
