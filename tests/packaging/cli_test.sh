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
grep -q '^To: b@x.test,c@x.test' "$work/sink/last" || { echo "FAIL [repeated --to] To line: $(grep '^To:' "$work/sink/last")"; failures=$((failures + 1)); }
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
check "fetch to stdout"       0 out "From: "                      -- fetch -H "$host" -u alice -o -
input=/dev/null
grep -q '^quiet' "$work/out" || { echo "FAIL [fetch -o -] the message is not on standard output"; failures=$((failures + 1)); }
[ ! -e ./- ] || { echo "FAIL [fetch -o -] made a file named -"; failures=$((failures + 1)); }
grep -q '^PASS pw-from-stdin' "$work/sink/pop3.log" || { echo "FAIL [password from stdin] $(grep PASS "$work/sink/pop3.log")"; failures=$((failures + 1)); }
check "fetch to a file"       0 out "fetched into $work/m"        -- fetch --host="$host" --user=alice --output="$work/m" --delete --password-file "$work/pw"
grep -q '^DELE 1' "$work/sink/pop3.log" || { echo "FAIL [--delete] no DELE"; failures=$((failures + 1)); }

# On a terminal: a prompt with echo off, and the progress line of a large send.
if command -v script >/dev/null; then
    : >"$work/sink/pop3.log"
    (sleep 1; printf 'typed-secret\n') |
        script -qec "'$tool' fetch -H '$host' -u bob -o '$work/m2'" /dev/null >"$work/tty" 2>&1
    grep -q "Password for bob at $host: " "$work/tty" || { echo "FAIL [prompt] terminal showed: $(tr '\r' ' ' <"$work/tty")"; failures=$((failures + 1)); }
    ! grep -q typed-secret "$work/tty" || { echo "FAIL [prompt] the password was echoed"; failures=$((failures + 1)); }
    grep -q '^PASS typed-secret' "$work/sink/pop3.log" || { echo "FAIL [prompt] the server got: $(grep PASS "$work/sink/pop3.log")"; failures=$((failures + 1)); }

    head -c 3000000 /dev/zero | tr '\0' 'x' | fold -w 70 >"$work/big.txt"
    script -qec "'$tool' send -H '$host' -f a@x.test -t b@x.test --text-file '$work/big.txt'" /dev/null >"$work/tty" 2>&1
    grep -q 'MiB/s.*100%' "$work/tty" || { echo "FAIL [progress] terminal showed: $(tr '\r' '\n' <"$work/tty" | tail -3)"; failures=$((failures + 1)); }
    script -qec "'$tool' send -q -H '$host' -f a@x.test -t b@x.test --text-file '$work/big.txt'" /dev/null >"$work/tty" 2>&1
    ! grep -q 'MiB/s' "$work/tty" || { echo "FAIL [--quiet] drew a progress line"; failures=$((failures + 1)); }
    script -qec "'$tool' send -H '$host' -f a@x.test -t b@x.test --text small" /dev/null >"$work/tty" 2>&1
    ! grep -q 'MiB/s' "$work/tty" || { echo "FAIL [progress] drawn for a small message"; failures=$((failures + 1)); }
fi
# Not a terminal: no progress line, even for a large message.
input=/dev/null
check "large send, no tty"    0 out "sent"                        -- send -H "$host" -f a@x.test -t b@x.test --text-file "$work/big.txt"
! grep -q 'MiB/s' "$work/err" || { echo "FAIL [progress] drawn on a pipe"; failures=$((failures + 1)); }

[ $failures = 0 ] || { echo "$failures failures"; exit 1; }
echo "command-line test ok"
