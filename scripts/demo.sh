#!/usr/bin/env bash
# The main job on one machine: builds the library and its command-line tool,
# starts a private SMTP relay and a private POP3 server on loopback addresses
# (both serving one Maildir), sends a message with a binary attachment
# through the relay, and fetches it back from the mailbox.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh demo
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/tessik

smtp_host=${TSK_DEMO_SMTP:-127.0.0.25}
pop3_host=${TSK_DEMO_POP3:-127.0.0.110}
work=$(mktemp -d /tmp/tessik-demo-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -f "$work/run/master.pid" ] && kill "$(cat "$work/run/master.pid")" 2>/dev/null || true
    sleep 0.3
    rm -rf "$work"
}
trap cleanup EXIT

# One Maildir for both servers; the POP3 server reads it as "nobody".
maildir=$work/mail/demo/Maildir
mkdir -p "$maildir"/{cur,new,tmp}
chown -R 65534:65534 "$work/mail" 2>/dev/null || true
chmod -R 0777 "$work/mail"

# The relay: stores every message it accepts in the Maildir.
(umask 022; exec /usr/bin/python3 -m aiosmtpd -n -l "$smtp_host:25" \
    -c aiosmtpd.handlers.Mailbox "$maildir" >"$work/smtpd.log" 2>&1) &
pids+=($!)

# The mailbox: a private Dovecot with a generated password that is never shown.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
umask 077
printf 'demo:{PLAIN}%s\n' "$password" >"$work/passwd"
printf '%s\n' "$password" >"$work/password"
umask 022
chmod 0644 "$work/passwd"
cat >"$work/dovecot.conf" <<CONF
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
protocols = pop3
listen = $pop3_host
ssl = no
disable_plaintext_auth = no
default_internal_user = dovecot
default_login_user = dovenull
mail_location = maildir:$work/mail/%u/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$work/mail/%u
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = $pop3_host
    port = 110
  }
}
service anvil {
  chroot =
}
CONF
dovecot -c "$work/dovecot.conf"

wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "demo: nothing listens on $1:$2" >&2
    return 1
}
wait_port "$smtp_host" 25
wait_port "$pop3_host" 110

# A small binary attachment: sent uuencoded in automatic mode.
head -c 3000 /dev/urandom >"$work/sample.bin"
printf '.a line that begins with a dot\r\n' >>"$work/sample.bin"

echo "== sending through $smtp_host:25"
"$tool" send --host "$smtp_host" --from "Demo Sender <sender@example.test>" \
    --to "demo@example.test" --subject "tessik32 demo" \
    --text "$(printf 'Hello from tessik32.\r\n.This line begins with a dot.')" \
    --file "$work/sample.bin"

echo "== fetching from $pop3_host:110"
"$tool" fetch --host "$pop3_host" --user demo --password-file "$work/password" \
    --delete --output "$work/fetched.txt"

echo "== the fetched message (first lines)"
head -n 30 "$work/fetched.txt" | tr -d '\r'
echo "..."
# The attachment comes back whole: decode the uuencoded copy from the message.
if command -v uudecode >/dev/null; then
    tr -d '\r' <"$work/fetched.txt" | sed 's/^\.\././' | (cd "$work" && uudecode -o decoded.bin)
    if cmp -s "$work/decoded.bin" "$work/sample.bin"; then
        echo "== the attachment decodes to the original $(wc -c <"$work/sample.bin") bytes"
    else
        echo "demo: the decoded attachment differs" >&2
        exit 1
    fi
fi
left=$(find "$maildir/new" "$maildir/cur" -type f | wc -l)
echo "== messages left in the mailbox after the fetch with delete: $left"
[ "$left" = 0 ]
