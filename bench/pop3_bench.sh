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
dovecot_pid= sender_pid=
cleanup() {
    set +e
    for pid in $sender_pid $dovecot_pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run" "$work/state" "$work/out"

# Addresses of our own, outside the ranges the tests take.
n=$(( $$ % 250 + 1 ))
dovecot_host=127.0.252.$n
sender_host=127.0.253.$n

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
for user in alice small; do
    mkdir -p "$work/home/$user/Maildir/new" "$work/home/$user/Maildir/cur" "$work/home/$user/Maildir/tmp"
done
make_message "$work/home/alice/Maildir/new/1.bench" "$mib"
make_message "$work/home/small/Maildir/new/1.bench" 1
chown -R 65534:65534 "$work/home"

cat > "$work/passwd" <<EOF
alice:{PLAIN}secret:65534:65534::$work/home/alice
small:{PLAIN}secret:65534:65534::$work/home/small
EOF
cat > "$work/dovecot.conf" <<EOF
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
protocols = pop3
listen = $dovecot_host
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/passwd
}
userdb {
  driver = passwd-file
  args = $work/passwd
}
mail_location = maildir:~/Maildir
service pop3-login {
  inet_listener pop3 {
    address = $dovecot_host
    port = 110
  }
}
EOF

/usr/sbin/dovecot -F -c "$work/dovecot.conf" </dev/null >/dev/null 2>&1 &
dovecot_pid=$!
/usr/bin/python3 "$here/pop3_sender.py" "$sender_host" \
    alice="$work/home/alice/Maildir/new/1.bench" small="$work/home/small/Maildir/new/1.bench" \
    > "$work/sender.out" &
sender_pid=$!
for _ in $(seq 200); do
    if grep -q ready "$work/sender.out" 2>/dev/null &&
       (exec 3<>"/dev/tcp/$dovecot_host/110") 2>/dev/null; then break; fi
    sleep 0.1
done

peak_kib() {  # COMMAND...: peak resident memory in KiB
    /usr/bin/time -f %M -o "$work/time.out" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/time.out"
}

echo "message: $mib MiB stored ($(stat -c %s "$work/home/alice/Maildir/new/1.bench") bytes), $runs runs each"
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
