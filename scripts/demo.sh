#!/usr/bin/env bash
# The main job on one machine: builds the library and its command-line tool,
# starts a private SMTP relay and a private POP3 server on a loopback address
# (both serving one Maildir), sends a message with a binary attachment
# through the relay, and fetches it back from the mailbox.
#
# As root the relay is a private Postfix. A normal user (with sudo for the
# package installs) gets the servers in a private user and network namespace,
# where a small Python relay stands in for Postfix, which needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${1:-}" != --in-namespace ]; then
    scripts/setup.sh demo
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    if [ "$(id -u)" != 0 ]; then
        exec unshare -rn bash "$0" --in-namespace
    fi
else
    ip link set lo up
fi
tool=$root/build/release/tessik

host=${TSK_DEMO_HOST:-127.0.51.2}
work=$(mktemp -d /tmp/tessik-demo-XXXXXX)
chmod 0755 "$work"
relay_pid=
cleanup() {
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    scripts/mail-servers.sh stop "$work/servers" || true
    rm -rf "$work"
}
trap cleanup EXIT

# The mailbox, with a generated password that is never shown, and with
# root the relay too.
servers=(scripts/mail-servers.sh start "$work/servers" "$host" --name demo.tessik.test --user demo --watch $$)
in_namespace=no
[ "${1:-}" = --in-namespace ] && in_namespace=yes
[ $in_namespace = yes ] || servers+=(--postfix)
"${servers[@]}" >/dev/null
password_file=$work/servers/users/demo
maildir=$work/servers/mail/demo/Maildir

if [ $in_namespace = yes ]; then
    # The stand-in relay: stores every message it accepts in the Maildir.
    (umask 022; exec /usr/bin/python3 -m aiosmtpd -n -l "$host:25" \
        -c aiosmtpd.handlers.Mailbox "$maildir" >"$work/smtpd.log" 2>&1) &
    relay_pid=$!
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/$host/25") 2>/dev/null && break
        sleep 0.1
    done
fi

# A small binary attachment: a MIME attachment in automatic mode (the tool
# speaks the standard dialogue).
head -c 3000 /dev/urandom >"$work/sample.bin"
printf '.a line that begins with a dot\r\n' >>"$work/sample.bin"

echo "== sending through $host:25"
"$tool" send --host "$host" --from "Demo Sender <sender@example.test>" \
    --to "demo@example.test" --subject "tessik32 demo" \
    --text "$(printf 'Hello from tessik32.\r\n.This line begins with a dot.')" \
    --file "$work/sample.bin"

# The relay stores the message and then delivers it: wait for the Maildir.
for _ in $(seq 1 100); do
    [ -z "$(find "$maildir/new" -type f)" ] || break
    sleep 0.1
done

echo "== fetching from $host:110"
# The demo's POP3 server has no TLS on loopback: the login goes in clear,
# which the tool does only when told so.
"$tool" fetch --host "$host" --allow-plain-auth --user demo --password-file "$password_file" \
    --delete --output "$work/fetched.txt"

echo "== the fetched message (first lines)"
head -n 30 "$work/fetched.txt" | tr -d '\r'
echo "..."
# The attachment comes back whole: a reader nobody here wrote takes it out.
/usr/bin/python3 - "$work/fetched.txt" "$work/decoded.bin" <<'PY'
import email, email.policy, sys
with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
for part in message.iter_attachments():
    with open(sys.argv[2], "wb") as out:
        out.write(part.get_content())
    break
PY
if cmp -s "$work/decoded.bin" "$work/sample.bin"; then
    echo "== the attachment decodes to the original $(wc -c <"$work/sample.bin") bytes"
else
    echo "demo: the decoded attachment differs" >&2
    exit 1
fi
left=$(find "$maildir/new" "$maildir/cur" -type f | wc -l)
echo "== messages left in the mailbox after the fetch with delete: $left"
[ "$left" = 0 ]
