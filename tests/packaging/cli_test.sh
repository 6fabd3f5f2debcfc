#!/usr/bin/env bash
# The command-line tool's conventions: a table of command lines with the exit
# code and the first line each must print (on standard output or standard
# error), then the rows that need a relay, a mailbox or a terminal.
#   cli_test.sh TESSIK
set -uo pipefail
tool=$1
. "$(dirname "$0")/lib.sh"
failures=0

# check NAME WANT_RC STREAM FIRST_LINE_PREFIX -- ARGS...   (stdin from $input)
# WANT_RC may list alternatives: "68|75".
input=/dev/null
check() {
    local name=$1 want_rc=$2 stream=$3 want=$4
    shift 5
    "$tool" "$@" <"$input" >"$work/out" 2>"$work/err"
    local rc=$? first
    first=$(head -n1 "$work/$stream")
    if [[ "|$want_rc|" != *"|$rc|"* ]] || [[ $first != "$want"* ]] || { [ -z "$want" ] && [ -n "$first" ]; }; then
        echo "FAIL [$name] tessik $*: exit $rc (want $want_rc), $stream: '$first' (want '$want...')"
        sed 's/^/    out: /' "$work/out" | head -3
        sed 's/^/    err: /' "$work/err" | head -3
        failures=$((failures + 1))
    fi
}

touch "$work/empty"
printf 'body\r\n' >"$work/body.txt"
refused=127.0.237.254   # nothing listens there: outside the ranges any test server takes

#     name                   rc  stream first line                              command line
check "help"                  0 out "Sends one message"                          -- --help
check "short help"            0 out "Sends one message"                          -- -h
check "send help"             0 out "Send one message"                           -- send --help
check "fetch help"            0 out "Fetch the first message"                    -- fetch -h
check "explain help"          0 out "Print the English text"                     -- explain --help
check "version"               0 out "tessik 1."                                  -- --version
check "no command"           64 err "tessik: A subcommand is required"           --
check "unknown command"      64 err "tessik: unknown command frobnicate"         -- frobnicate
check "unknown option"       64 err "tessik: The following argument"             -- send --bogus -H h -f a -t b
check "missing option"       64 err "tessik: --to is required"                   -- send -H h -f a --text x
check "missing value"        64 err "tessik: --host: 1 required"                 -- send -f a -t b --text x --host
check "empty host"           64 err "tessik: --host: the value must not be empty" -- send --host "" -f a -t b --text x
check "empty host, = form"   64 err "tessik: --host: the value must not be empty" -- send --host= -f a -t b --text x
check "empty recipient"      64 err "tessik: --to: the value must not be empty"  -- send -H h -f a -t "" --text x
check "empty message"        64 err "tessik: send: the message is empty"         -- send -H h -f a -t b
check "text and text-file"   64 err "tessik: --text excludes --text-file"        -- send -H h -f a -t b --text x --text-file y
check "bad encoding"         64 err "tessik: --encode: zz not in"                -- send -H h -f a -t b --text x --encode=zz
check "explain decimal"       0 out "10: "                                       -- explain 010
check "explain zero"          0 out "0: Mail operation completed successfully."   -- explain 0
check "explain after --"      0 out "5: "                                        -- explain -- 5
check "explain hex"          64 err "tessik: explain: 0x10 is not a decimal code" -- explain 0x10
check "explain negative"     64 err "tessik: explain: -1 is not a decimal code"  -- explain -- -1
check "explain too large"    64 err "tessik: explain: 4294967296 is not"         -- explain 4294967296
check "explain largest"       0 out "4294967295: "                               -- explain 4294967295
check "missing text file"    66 err "tessik: $work/none: cannot read"            -- send -H h -f a -t b --text-file "$work/none"
check "missing attachment"   66 err "tessik: $work/none: cannot read"            -- send -H h -f a -t b --text x -a "$work/none"
check "missing config"       66 err "tessik: $work/none: cannot read settings"   -- send -H h -f a -t b --text x -C "$work/none"
check "missing password file" 66 err "tessik: $work/none: cannot read password"  -- fetch -H h -u u -o "$work/m" --password-file "$work/none"
check "refused send"         69 err "tessik: send via $refused: 10061: "         -- send -H $refused -f a -t b --text x
check "refused send, = form" 69 err "tessik: send via $refused: 10061: "         -- send --host=$refused --from=a --to=b --text=x
check "refused fetch"        69 err "tessik: fetch from $refused: 10061: "       -- fetch -H $refused -u u -o "$work/m" --password-file "$work/empty"
# Without a name server the answer is "try again" (75) instead of "no such host".
check "unknown host"      "68|75" err "tessik: send via nosuch.invalid: 1100"      -- send -H nosuch.invalid -f a -t b --text x
check "output folder missing" 73 err "tessik: $work/no/m: cannot create"                 -- fetch -H $refused -u u -o "$work/no/m" --password-file "$work/empty"

start_sink 120
host=$sink_host

# A send with repeated recipients, text from standard input, then the same
# message fetched to standard output.
input=$work/body.txt
check "send, stdin text"      0 out "sent"                        -- send -H "$host" -f "A <a@x.test>" -t b@x.test -t c@x.test -c d@x.test -b e@x.test -s "cli test" --text-file -
tr -d '\r' <"$work/sink/last" | grep -qx 'To: b@x.test, c@x.test' || { echo "FAIL [repeated --to] To line: $(grep '^To:' "$work/sink/last")"; failures=$((failures + 1)); }
grep -q '^Cc: d@x.test' "$work/sink/last" || { echo "FAIL [--cc] no Cc line"; failures=$((failures + 1)); }
grep -q '^body' "$work/sink/last" || { echo "FAIL [--text-file -] the text from standard input is missing"; failures=$((failures + 1)); }
# A host name only the settings file knows: --config points it at the sink,
# and the section's dialogue adds its Message-ID line.
printf '[smtp alias.invalid]\nserver = %s:25\n' "$host" >"$work/alias.conf"
check "send, --config alias"  0 out "sent"                        -- send -H alias.invalid -f a@x.test -t b@x.test --text via-config --config "$work/alias.conf"
grep -q '^via-config' "$work/sink/last" && grep -q '^Message-ID: ' "$work/sink/last" ||
    { echo "FAIL [--config] the sink got: $(head -c 300 "$work/sink/last")"; failures=$((failures + 1)); }
input=/dev/null
check "quiet send"            0 out ""                            -- send -q -H "$host" -f a@x.test -t b@x.test --text quiet
[ ! -s "$work/out" ] || { echo "FAIL [quiet send] printed: $(cat "$work/out")"; failures=$((failures + 1)); }

printf 'pw-from-stdin\n' >"$work/pw"
input=$work/pw
check "fetch to stdout"       0 out "From: "                      -- fetch -H "$host" --allow-plain-auth -u alice -o -
input=/dev/null
grep -q '^quiet' "$work/out" || { echo "FAIL [fetch -o -] the message is not on standard output"; failures=$((failures + 1)); }
[ ! -e ./- ] || { echo "FAIL [fetch -o -] made a file named -"; failures=$((failures + 1)); }
grep -q '^PASS pw-from-stdin' "$work/sink/pop3.log" || { echo "FAIL [password from stdin] $(grep PASS "$work/sink/pop3.log")"; failures=$((failures + 1)); }
check "fetch to a file"       0 out "fetched into $work/m"        -- fetch --host="$host" --allow-plain-auth --user=alice --output="$work/m" --delete --password-file "$work/pw"
grep -q '^DELE 1' "$work/sink/pop3.log" || { echo "FAIL [--delete] no DELE"; failures=$((failures + 1)); }

# On a terminal: a prompt with echo off, and the progress line of a large send.
if command -v script >/dev/null; then
    : >"$work/sink/pop3.log"
    (sleep 1; printf 'typed-secret\n') |
        script -qec "'$tool' fetch -H '$host' --allow-plain-auth -u bob -o '$work/m2'" /dev/null >"$work/tty" 2>&1
    grep -q "Password for bob at $host: " "$work/tty" || { echo "FAIL [prompt] terminal showed: $(tr '\r' ' ' <"$work/tty")"; failures=$((failures + 1)); }
    ! grep -q typed-secret "$work/tty" || { echo "FAIL [prompt] the password was echoed"; failures=$((failures + 1)); }
    grep -q '^PASS typed-secret' "$work/sink/pop3.log" || { echo "FAIL [prompt] the server got: $(grep PASS "$work/sink/pop3.log")"; failures=$((failures + 1)); }

    head -c 3000000 /dev/zero | tr '\0' 'x' | fold -w 70 >"$work/big.txt"
    script -qec "'$tool' send -H '$host' -f a@x.test -t b@x.test --text-file '$work/big.txt'" /dev/null >"$work/tty" 2>&1
    grep -q 'MiB/s.*100%' "$work/tty" || { echo "FAIL [progress] terminal showed: $(tr '\r' '\n' <"$work/tty" | tail -3)"; failures=$((failures + 1)); }
    # The fetch's share comes from the size in the server's RETR reply.
    script -qec "'$tool' fetch -H '$host' --allow-plain-auth -u bob --password-file '$work/pw' -o '$work/big.eml'" /dev/null >"$work/tty" 2>&1
    grep -q 'MiB/s.*100%' "$work/tty" || { echo "FAIL [fetch progress share] terminal showed: $(tr '\r' '\n' <"$work/tty" | tail -3)"; failures=$((failures + 1)); }
    script -qec "'$tool' send -q -H '$host' -f a@x.test -t b@x.test --text-file '$work/big.txt'" /dev/null >"$work/tty" 2>&1
    ! grep -q 'MiB/s' "$work/tty" || { echo "FAIL [--quiet] drew a progress line"; failures=$((failures + 1)); }
    script -qec "'$tool' send -H '$host' -f a@x.test -t b@x.test --text small" /dev/null >"$work/tty" 2>&1
    ! grep -q 'MiB/s' "$work/tty" || { echo "FAIL [progress] drawn for a small message"; failures=$((failures + 1)); }
fi
# Not a terminal: no progress line, even for a large message.
input=/dev/null
check "large send, no tty"    0 out "sent"                        -- send -H "$host" -f a@x.test -t b@x.test --text-file "$work/big.txt"
! grep -q 'MiB/s' "$work/err" || { echo "FAIL [progress] drawn on a pipe"; failures=$((failures + 1)); }

# ---- connection options, reasons, settings check, message files, passwords ----
# want NAME COMMAND...: the command must succeed (a grep, a test).
want() {
    local name=$1
    shift
    "$@" || { echo "FAIL [$name] $*"; sed 's/^/    err: /' "$work/err" | head -3; failures=$((failures + 1)); }
}
smtp_log=$work/sink/smtp.log
input=/dev/null

# Without a section and without --classic: the standard dialogue, on the
# port -H names.
: >"$smtp_log"
check "-H HOST:PORT"          0 out "sent"                        -- send -H "$host:2525" -f a@x.test -t b@x.test --text on-2525
want "standard dialogue: EHLO" grep -q '^EHLO ' "$smtp_log"
want "standard dialogue: brackets" grep -q '^MAIL FROM:<a@x.test>' "$smtp_log"
want "standard dialogue: Date:" grep -q '^Date: ' "$work/sink/last"
want "standard dialogue: Message-ID:" grep -q '^Message-ID: ' "$work/sink/last"
: >"$smtp_log"
check "--classic"             0 out "sent"                        -- send --classic -H "$host" -f a@x.test -t b@x.test --text classic
want "--classic: HELO" grep -q '^HELO ' "$smtp_log"
want "--classic: no EHLO" sh -c "! grep -q '^EHLO' '$smtp_log'"
if [ -s "$work/sink/v6port" ]; then
    check "-H [::1]:PORT"     0 out "sent"                        -- send -H "[::1]:$(cat "$work/sink/v6port")" -f a@x.test -t b@x.test --text over-v6
    want "[::1]:PORT delivered" grep -q '^over-v6' "$work/sink/last"
fi
check "-H bad v6"            64 err "tessik: -H [::1: no closing ]"    -- send -H "[::1" -f a@x.test -t b@x.test --text x
# An option wins over the section: the section asks for TLS the sink lacks.
printf '[smtp alias.invalid]\nserver = %s:25\ntls = implicit\n' "$host" >"$work/tls.conf"
check "section's TLS fails"  69 err "tessik: send via alias.invalid: "  -- send -H alias.invalid -f a@x.test -t b@x.test --text x -C "$work/tls.conf"
check "--tls over section"    0 out "sent"                        -- send -H alias.invalid --tls none -f a@x.test -t b@x.test --text tls-none -C "$work/tls.conf"
check "--no-verify warns"     0 err "tessik: warning: --no-verify"  -- send -H "$host" --no-verify -f a@x.test -t b@x.test --text x
# --timeout: a server that never answers ends the call after that long (the
# default 30 s would outlast the outer limit).
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind((sys.argv[1], 2626)); s.listen(1)
print("up", flush=True)
c, _ = s.accept(); time.sleep(25)' "$host" >"$work/silent.out" 2>&1 &
silent=$!
for _ in $(seq 50); do grep -q up "$work/silent.out" && break; sleep 0.1; done
timeout 20 "$tool" send -H "$host:2626" --timeout 1 -f a@x.test -t b@x.test --text x >"$work/out" 2>"$work/err"
want "--timeout: exit 75" test $? = 75
want "--timeout: 10060" grep -q ": 10060: " "$work/err"
kill "$silent" 2>/dev/null; wait "$silent" 2>/dev/null
check "--timeout checked"    64 err 'tessik: options: bad value for "timeout": "0"' -- send -H "$host" --timeout 0 -f a@x.test -t b@x.test --text x
# The server's reason on the error line.
check "refused recipient"    69 err "tessik: send via $host: 970001: " -- send -H "$host" -f a@x.test -t refused@x.test --text x
want "refusal reason" grep -q '(server: 550 5.1.1 <refused@x.test>: Recipient address rejected)' "$work/err"

# Settings mistakes: tessik check and the failing call name file, line and key.
printf '[smtp h]\nserver = x\ntls = startls\n' >"$work/c1.conf"
printf '[smtp h]\nsever = x\n'                  >"$work/c2.conf"
printf '[smtp h]\nserver 127.0.0.1\n'           >"$work/c3.conf"
printf '[smtp h]\nport = 587\n'                 >"$work/c4.conf"
printf 'log = /dev/null\n[smtp h]\n'            >"$work/c5.conf"
check "check: bad tls value" 78 out "$work/c1.conf:3: bad value for \"tls\": \"startls\"" -- check -C "$work/c1.conf"
check "check: unknown key"   78 out "$work/c2.conf:2: unknown key \"sever\""           -- check -C "$work/c2.conf"
check "check: no ="          78 out "$work/c3.conf:2: not key = value"                  -- check -C "$work/c3.conf"
check "check: no port key"   78 out "$work/c4.conf:2: unknown key \"port\""            -- check -C "$work/c4.conf"
check "check: log outside"   78 out "$work/c5.conf:1: \"log\" outside a section"        -- check -C "$work/c5.conf"
check "send names the line"  78 err "tessik: send via h: 990006: "                      -- send -H h -f a -t b --text x -C "$work/c2.conf"
want "send names the line" grep -q "($work/c2.conf:2: unknown key \"sever\")" "$work/err"
# Every error of a file, each with its line.
printf '[smtp h]\nsever = x\ntls = startls\n[imap h]\nport = 1\n' >"$work/many.conf"
check "check: every error"   78 out "$work/many.conf:2: unknown key \"sever\""          -- check -C "$work/many.conf"
want "check: line 3 too" grep -q "^$work/many.conf:3: bad value for \"tls\"" "$work/out"
want "check: line 4 too" grep -q "^$work/many.conf:4: a section is" "$work/out"
want "check: line 5 too" grep -q "^$work/many.conf:5: unknown key \"port\"" "$work/out"
# The values that serve a host, secrets hidden; permissions.
printf '[pop3 %s]\nuser = alice\npassword = s3cret-pw\nallow_plain_auth = yes\n' "$host" >"$work/pw.conf"
chmod 600 "$work/pw.conf"
check "check: values"         0 out "$work/pw.conf:1: [pop3 $host] serves $host"      -- check --pop3 --host "$host" -C "$work/pw.conf"
want "check: no error" grep -q "^$work/pw.conf: no error" "$work/out"
want "check: password hidden" grep -q 'password = <hidden>' "$work/out"
want "check: no secret" sh -c "! grep -q s3cret-pw '$work/out'"
chmod 644 "$work/pw.conf"
check "check: permissions"   78 out "$work/pw.conf: holds a password and others may read it" -- check -C "$work/pw.conf"
chmod 620 "$work/pw.conf"
check "check: others may change it" 78 out "$work/pw.conf: writable by group or others: the library refuses it" -- check -C "$work/pw.conf"
chmod 600 "$work/pw.conf"
check "check: a host without a section" 0 out "$work/pw.conf: no smtp section serves relay.example: the library's defaults for a host without settings (the original dialogue, \"MAIL FROM: address\"; a relay that refuses it takes the standard one from a section [smtp relay.example] or [smtp *])" -- check --host relay.example -C "$work/pw.conf"
printf '[pop3 %s]\npassword_file = %s/no-such-pw\n' "$host" "$work" >"$work/pwfile.conf"
check "990007 names the file" 78 err "tessik: fetch from $host: 990007: " -- fetch -H "$host" -u alice -o "$work/m" -C "$work/pwfile.conf"
want "990007 names the file" grep -q "($work/pwfile.conf holds a password and others may read it" "$work/err"
chmod 600 "$work/pwfile.conf"
check "missing password_file" 78 err "tessik: fetch from $host: 990006: " -- fetch -H "$host" -u alice -o "$work/m" -C "$work/pwfile.conf"
want "missing password_file named" grep -q "password_file $work/no-such-pw: no such file" "$work/err"
TESSIK32_CONFIG=$work/none "$tool" send -H h -f a -t b --text x >"$work/out" 2>"$work/err"
want "TESSIK32_CONFIG missing: exit 78" test $? = 78
want "TESSIK32_CONFIG missing named" grep -q "(TESSIK32_CONFIG names $work/none: no such file)" "$work/err"

# Passwords: end of input is a usage error; settings that supply one
# (a [pop3] section without auth) are used with USER and PASS, no prompt.
check "no password given"    64 err "tessik: no password given"    -- fetch -H "$host" -u alice -o "$work/m"
: >"$work/sink/pop3.log"
check "settings password"     0 out "fetched into $work/m"          -- fetch -H "$host" -o "$work/m" -C "$work/pw.conf"
want "settings password used" grep -q '^PASS s3cret-pw' "$work/sink/pop3.log"
want "settings user used" grep -q '^USER alice' "$work/sink/pop3.log"
printf 'file-pw\n' >"$work/pw.txt"
chmod 600 "$work/pw.txt"
printf '[pop3 %s]\nuser = bob\npassword_file = %s/pw.txt\nallow_plain_auth = yes\n' "$host" "$work" >"$work/pwfile.conf"
chmod 600 "$work/pwfile.conf"
: >"$work/sink/pop3.log"
check "settings password_file" 0 out "fetched into $work/m"         -- fetch -H "$host" -o "$work/m" -C "$work/pwfile.conf"
want "password_file used" grep -q '^PASS file-pw' "$work/sink/pop3.log"
# -v: the dialogue on standard error, the password hidden.
check "-v transcript"         0 out "fetched into $work/m"          -- fetch -v -H "$host" -o "$work/m" -C "$work/pw.conf"
want "-v shows the dialogue" grep -q ' C: RETR 1$' "$work/err"
want "-v hides the password" grep -q ' C: PASS <hidden>$' "$work/err"
want "-v no secret" sh -c "! grep -q s3cret-pw '$work/err'"
check "-v send"               0 out "sent"                          -- send -v -H "$host" -f a@x.test -t b@x.test --text "not in the transcript"
want "-v send shows EHLO" grep -qE '^[0-9T:.-]+Z \[smtp [0-9.]+:25\] C: EHLO ' "$work/err"
want "-v send shows the reply" grep -q ' S: 250 queued$' "$work/err"
want "-v send: data as a size" grep -q ' C: <message data: [0-9]* bytes>$' "$work/err"
want "-v send: not the text" sh -c "! grep -q 'not in the transcript' '$work/err'"

# The fetched message as a message file: stuffing undone, no terminator,
# LF line ends, mode 0600; read by Python's email parser and mailbox.
check "send a dot line"       0 out "sent"                          -- send -H "$host" -f a@x.test -t b@x.test -s dots --text $'.leading dot\r\nsecond line\r\n..two dots'
want "the wire is stuffed" grep -q '^\.\.leading dot' "$work/sink/last"
rm -f "$work/msg"
check "fetch a message file"  0 out "fetched into $work/msg"        -- fetch -H "$host" -o "$work/msg" -C "$work/pw.conf"
want "message file 0600" test "$(stat -c %a "$work/msg")" = 600
want "stuffing undone" grep -q '^\.leading dot$' "$work/msg"
want "two dots stay two" grep -q '^\.\.two dots$' "$work/msg"
want "no terminator" sh -c "[ \"\$(tail -n1 '$work/msg')\" != . ]"
want "no CR" sh -c "! grep -q \$'\\r' '$work/msg'"
want "python reads it" /usr/bin/python3 - "$work/msg" <<'PY'
import email, email.policy, mailbox, os, sys
path = sys.argv[1]
raw = open(path, "rb").read()
m = email.message_from_bytes(raw, policy=email.policy.default)
assert not m.defects, m.defects
assert m["Subject"] == "dots", m["Subject"]
body = m.get_body().get_content()
assert body.startswith(".leading dot\nsecond line\n..two dots"), repr(body)
box = mailbox.mbox(path + ".mbox")
box.add(raw)
box.flush()
box.close()
again = list(mailbox.mbox(path + ".mbox"))
assert len(again) == 1 and again[0]["Subject"] == "dots", again
assert not again[0].defects, again[0].defects
os.remove(path + ".mbox")
PY
check "fetch --raw"           0 out "fetched into $work/raw"        -- fetch --raw -H "$host" -o "$work/raw" -C "$work/pw.conf"
want "--raw keeps the wire" sh -c "tail -c 5 '$work/raw' | od -c | grep -q '\\\\r  *\\\\n  *\\.  *\\\\r  *\\\\n'"
want "--raw keeps stuffing" grep -q '^\.\.leading dot' "$work/raw"
# Dot lines of every kind across many receives: the file's body is the text.
/usr/bin/python3 -c '
import sys
kinds = [".", "..", ".x", "..y", "x.", "", "plain line", "...three"]
with open(sys.argv[1], "w") as f:
    for i in range(30000):
        f.write(kinds[i % len(kinds)] + ("" if i % 7 else " %d" % i) + "\n")' "$work/dots.txt"
check "send many dot lines"   0 out ""                              -- send -q -H "$host" -f a@x.test -t b@x.test --text-file "$work/dots.txt"
check "fetch many dot lines"  0 out ""                              -- fetch -q -H "$host" -o "$work/dots.eml" -C "$work/pw.conf"
check "fetch them raw"        0 out ""                              -- fetch -q --raw -H "$host" -o "$work/dots.raw" -C "$work/pw.conf"
want "every dot line as sent" /usr/bin/python3 - "$work/dots.txt" "$work/dots.eml" "$work/dots.raw" <<'PY'
import sys
text, eml, raw = (open(p, "rb").read() for p in sys.argv[1:])
assert text in eml, "the text is not in the message file as sent"
assert all(l.endswith(b"\r") for l in raw.split(b"\n")[:-1]), "a bare LF went out on the wire"
# The wire form with its stuffing undone, line by line, is the message file.
lines = [l[:-1] if l.endswith(b"\r") else l for l in raw.split(b"\n")]
assert lines[-2:] == [b".", b""], lines[-3:]
undone = b"".join((l[1:] if l.startswith(b".") else l) + b"\n" for l in lines[:-2])
assert undone == eml, "the message file differs from the undone wire form"
PY

# --delete: nothing is deleted that was not written.
: >"$work/sink/pop3.log"
"$tool" fetch -H "$host" -o - --delete -C "$work/pw.conf" >/dev/full 2>"$work/err"
rc=$?
want "/dev/full: exit 74" test "$rc" = 74
want "/dev/full: no DELE" sh -c "! grep -q '^DELE' '$work/sink/pop3.log'"
want "/dev/full: says so" grep -q 'the message stays on the server' "$work/err"
head -c 400000 /dev/zero | tr '\0' 'y' | fold -w 70 >"$work/big2.txt"
check "send a large one"      0 out "sent"                          -- send -H "$host" -f a@x.test -t b@x.test --text-file "$work/big2.txt"
: >"$work/sink/pop3.log"
"$tool" fetch -H "$host" -o - --delete -C "$work/pw.conf" 2>"$work/err" | head -c 100 >/dev/null
rc=${PIPESTATUS[0]}
want "broken pipe: exit 74" test "$rc" = 74
want "broken pipe: no DELE" sh -c "! grep -q '^DELE' '$work/sink/pop3.log'"
: >"$work/sink/pop3.log"
check "--delete after the write" 0 out "fetched into $work/m3"      -- fetch -H "$host" -o "$work/m3" --delete -C "$work/pw.conf"
want "DELE after a good write" grep -q '^DELE 1' "$work/sink/pop3.log"
want "no temporary file left" sh -c "! ls -a '$work' | grep -q tessik-fetch"
# Killed in the middle of a fetch: nothing is left beside the output (the
# message is written into an unnamed file until it is complete).
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind((sys.argv[1], 1111)); s.listen(1)
print("up", flush=True)
c, _ = s.accept(); f = c.makefile("rb")
c.sendall(b"+OK\r\n"); f.readline(); c.sendall(b"+OK\r\n"); f.readline(); c.sendall(b"+OK\r\n")
f.readline(); c.sendall(b"+OK 9999 octets\r\nSubject: half\r\n\r\nsome of it\r\n"); time.sleep(20)' "$host" >"$work/half.out" 2>&1 &
half=$!
for _ in $(seq 50); do grep -q up "$work/half.out" && break; sleep 0.1; done
mkdir "$work/killed"
"$tool" fetch -H "$host:1111" --allow-plain-auth -u u --password-file "$work/pw" -o "$work/killed/m" --delete 2>/dev/null &
victim=$!
sleep 1
kill -KILL "$victim"; wait "$victim" 2>/dev/null
kill "$half" 2>/dev/null; wait "$half" 2>/dev/null
want "killed fetch leaves nothing" test -z "$(ls -A "$work/killed")"
# A device stays a device; a symbolic link gets the message where it points.
check "fetch to /dev/null"     0 out "fetched into /dev/null"       -- fetch -H "$host" -o /dev/null -C "$work/pw.conf"
want "/dev/null is still a device" test -c /dev/null
ln -sf "$work/target.eml" "$work/link.eml"
check "fetch through a link"   0 out "fetched into $work/link.eml"  -- fetch -H "$host" -o "$work/link.eml" -C "$work/pw.conf"
want "the link stays a link" test -L "$work/link.eml"
want "the message is where it points" grep -q '^Subject: ' "$work/target.eml"

[ $failures = 0 ] || { echo "$failures failures"; exit 1; }
echo "command-line test ok"
