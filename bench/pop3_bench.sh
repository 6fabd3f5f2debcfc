#!/usr/bin/env bash
# Retrieval speed and memory: GetPOP3 (bench/pop3_get_bench) against
# `curl pop3://`, fetching the same message from the same local server in the
# same run, from a private Dovecot instance and from a fast in-memory sender.
#
#   bench/pop3_bench.sh [BUILD_DIR] [MIB] [RUNS]
#
# BUILD_DIR defaults to build/dev (built with TSK_BENCH), MIB to 100, RUNS to
# 5. Prints the mean times, the ratio and the peak resident memory of each
# tool; a 1 MiB message shows that GetPOP3's memory does not grow with the
# message. Never fails on a slow machine: it only reports.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/dev}" && pwd)
mib=${2:-100}
runs=${3:-5}
get=$build/bench/pop3_get_bench
[ -x "$get" ] || { echo "no $get: build with TSK_BENCH=ON first"; exit 2; }

work=$build/pop3-bench-$$
sender_pid=
cleanup() {
    set +e
    if [ -n "$sender_pid" ]; then
        kill "$sender_pid" 2>/dev/null
        wait "$sender_pid" 2>/dev/null
    fi
    "$here/../scripts/mail-servers.sh" stop "$work/servers"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out"

# Addresses of our own in the benchmarks' range.
n=$(( $$ % 125 + 1 ))
dovecot_host=127.0.52.$n
sender_host=127.0.52.$(( n + 125 ))

# The messages, stored with LF line ends; about one line in eight begins with ".".
make_message() {  # FILE MIB
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import random, sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b".dot", b"..two", b"epsilon", b"zeta"]
lines = [b"From: bench@example.org", b"To: alice@example.org", b"Subject: bench", b""]
total = sum(len(l) + 1 for l in lines)
while total < size:
    line = b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 14)))
    lines.append(line)
    total += len(line) + 1
with open(path, "wb") as f:
    f.write(b"\n".join(lines) + b"\n")
EOF
}
"$here/../scripts/mail-servers.sh" start "$work/servers" "$dovecot_host" \
    --user alice:secret --user small:secret --watch $$ >/dev/null
mail=$work/servers/mail
make_message "$mail/alice/Maildir/new/1.bench" "$mib"
make_message "$mail/small/Maildir/new/1.bench" 1
chown -R "$(sed -n 's/^OWNER=//p' "$work/servers/servers.env")" "$mail"

/usr/bin/python3 "$here/pop3_sender.py" "$sender_host" \
    alice="$mail/alice/Maildir/new/1.bench" small="$mail/small/Maildir/new/1.bench" \
    > "$work/sender.out" &
sender_pid=$!
for _ in $(seq 200); do
    grep -q ready "$work/sender.out" 2>/dev/null && break
    sleep 0.1
done

peak_kib() {  # COMMAND...: peak resident memory in KiB
    /usr/bin/time -f %M -o "$work/time.out" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/time.out"
}

echo "message: $mib MiB stored ($(stat -c %s "$mail/alice/Maildir/new/1.bench") bytes), $runs runs each"
for server in dovecot sender; do
    host=${server}_host; host=${!host}
    mine=("$get" "$host" alice secret 0 "$work/out/getpop3.txt")
    theirs=(curl -s -o "$work/out/curl.txt" "pop3://alice:secret@$host/1")
    "${mine[@]}" >/dev/null || { echo "$server: GetPOP3 failed"; continue; }
    "${theirs[@]}" || { echo "$server: curl failed"; continue; }
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$server.json" \
        "${mine[*]}" "${theirs[*]}" >/dev/null 2>&1
    read -r t_mine t_theirs < <(/usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["mean"], r[1]["mean"])' "$work/$server.json")
    m_mine=$(peak_kib "${mine[@]}")
    m_theirs=$(peak_kib "${theirs[@]}")
    m_small=$(peak_kib "$get" "$host" small secret 0 "$work/out/small.txt")
    printf '%s:\n' "$server"
    printf '  GetPOP3   %8.1f ms  peak %6s KiB  file %s bytes (1 MiB message: peak %s KiB)\n' \
        "$(echo "$t_mine * 1000" | bc -l)" "$m_mine" "$(stat -c %s "$work/out/getpop3.txt")" "$m_small"
    printf '  curl      %8.1f ms  peak %6s KiB  file %s bytes (dots unstuffed, no end line)\n' \
        "$(echo "$t_theirs * 1000" | bc -l)" "$m_theirs" "$(stat -c %s "$work/out/curl.txt")"
    printf '  curl time / GetPOP3 time: %.2f\n' "$(echo "$t_theirs / $t_mine" | bc -l)"
    # The same message: GetPOP3 keeps the wire form, curl removes stuffing and end line.
    /usr/bin/python3 -c '
import sys
mine, theirs = (open(p, "rb").read() for p in sys.argv[1:3])
ok = mine.endswith(b"\r\n.\r\n") and b"".join(
    l[1:] if l.startswith(b".") else l for l in mine[:-3].splitlines(keepends=True)) == theirs
print("  same message as curl:", "yes" if ok else "NO")' "$work/out/getpop3.txt" "$work/out/curl.txt"
done
