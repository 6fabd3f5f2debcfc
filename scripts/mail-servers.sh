#!/usr/bin/env bash
# Private mail servers on a loopback address, for the tests, the demo and the
# benchmarks. Nothing of the system's own mail configuration is read or
# changed, and nothing leaves the machine.
#
#   scripts/mail-servers.sh start DIR ADDRESS [options]
#   scripts/mail-servers.sh stop DIR
#
# start makes a test CA and a server certificate in DIR/tls, starts a private
# Dovecot (POP3 with STLS, POP3S, passwd-file users, one Maildir per user, an
# authentication socket for the relay) and, with --postfix, a private Postfix
# (a plain relay, submission with STARTTLS and login required, implicit TLS
# with login) that delivers into the same Maildirs. It returns once every port
# accepts connections and writes DIR/servers.env (KEY=VALUE lines, also
# printed) with what a client needs: the address and name, the ports, the CA
# file, the users (their passwords in DIR/users/NAME), the Maildir base
# (MAIL/NAME/Maildir) and the owner that files put there must have. stop ends
# both and waits until they are gone.
#
# Options:
#   --name NAME          DNS name in the server certificate (also its IP address)
#   --user NAME[:PASS]   a mailbox user, repeatable (default: alice); without
#                        PASS a random password is made; DIR/users/NAME holds it
#   --domain DOMAIN      mail domain of the users (default example.test)
#   --postfix            start the relay too
#   --pop3 PORT --pop3s PORT --smtp PORT --submission PORT --smtps PORT
#                        ports (default 110 995 25 587 465)
#   --v6-pop3 PORT       Dovecot also serves POP3 (with STLS) on [::1]:PORT
#   --v6-smtp PORT       the relay also serves plain SMTP on [::1]:PORT
#   --no-plain-login     refuse POP3 logins before STLS (from other addresses)
#   --mynetworks LIST    clients that may relay without login (default 127.0.0.0/8)
#   --smtputf8           the relay offers SMTPUTF8 (RFC 6531; off by default)
#   --oauth2 URL         Dovecot also takes XOAUTH2 and OAUTHBEARER logins and
#                        asks the token-introspection service at URL (an RFC
#                        7662 POST of token=...) whether a token is active; its
#                        "username" names the user
#   --watch PID          stop the servers when process PID ends
#
# As root both servers run with their usual unprivileged users. As the root of
# a private user namespace (unshare -rn, for a normal user) only Dovecot runs,
# with every process and the mailboxes under the one mapped user.
set -euo pipefail

die() { echo "mail-servers: $*" >&2; exit 1; }

wait_port() {  # HOST PORT: until it accepts, at most 15 s
    for _ in $(seq 1 150); do
        # bash's /dev/tcp takes the bare address for IPv6 too
        if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Whether this is the machine's root, not the root of a user namespace.
real_root() {
    [ "$(id -u)" = 0 ] || return 1
    read -r inside outside count </proc/self/uid_map || return 1
    [ "$inside" = 0 ] && [ "$outside" = 0 ] && [ "$count" = 4294967295 ]
}

# Ends a server's master process and its children at once. Their data is
# safe: both servers store a message before they acknowledge it, and a
# graceful shutdown would take seconds.
stop_master() {  # PID
    local pid=$1 kids
    kill -0 "$pid" 2>/dev/null || return 0
    kill -STOP "$pid" 2>/dev/null || true  # no new children from here on
    kids=$(children "$pid")
    # shellcheck disable=SC2086
    kill -9 "$pid" $kids 2>/dev/null || true
    for _ in $(seq 1 100); do
        # shellcheck disable=SC2086
        running "$pid" $kids || break
        sleep 0.02
    done
}

children() {  # PID: its child processes, read from /proc (ps may be missing)
    local parent=$1 stat line fields
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        line=${line##*) }             # the fields after the command name
        read -r -a fields <<<"$line"  # state, parent, ...
        [ "${fields[1]:-}" = "$parent" ] || continue
        stat=${stat#/proc/}
        echo "${stat%/stat}"
    done
}

running() {  # PID...: whether any of them still runs (a zombie has ended)
    local p state
    for p in "$@"; do
        state=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) || continue
        [ -z "$state" ] || [ "$state" = Z ] || return 0
    done
    return 1
}

stop_servers() {  # DIR
    local dir=$1 pid
    if [ -s "$dir/watch.pid" ]; then
        pid=$(cat "$dir/watch.pid")
        # The watcher runs this stop itself, in its own process.
        [ "$pid" = $$ ] || kill "$pid" 2>/dev/null || true
        rm -f "$dir/watch.pid"
    fi
    if [ -s "$dir/postfix/queue/pid/master.pid" ]; then
        pid=$(tr -d ' ' <"$dir/postfix/queue/pid/master.pid")
        stop_master "$pid"
        rm -f "$dir/postfix/queue/pid/master.pid"
    fi
    if [ -s "$dir/dovecot/run/master.pid" ]; then
        stop_master "$(cat "$dir/dovecot/run/master.pid")"
        rm -f "$dir/dovecot/run/master.pid"
    fi
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR ADDRESS [options] | stop DIR"

if [ "$cmd" = stop ]; then
    [ -d "$dir" ] || exit 0
    stop_servers "$(cd "$dir" && pwd)"
    exit 0
fi
[ "$cmd" = start ] || die "unknown command $cmd (start or stop)"

address=${3:-}
[ -n "$address" ] || die "start needs an address"
shift 3
name='' domain=example.test postfix=no users=() mynetworks=127.0.0.0/8 plain_login=yes watch='' smtputf8=no
pop3=110 pop3s=995 smtp=25 submission=587 smtps=465 v6_pop3='' v6_smtp='' oauth2=''
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || case $1 in --postfix|--no-plain-login|--smtputf8) ;; *) die "$1 needs a value" ;; esac
    case $1 in
        --name) name=$2; shift ;;
        --user) users+=("$2"); shift ;;
        --domain) domain=$2; shift ;;
        --postfix) postfix=yes ;;
        --pop3) pop3=$2; shift ;;
        --pop3s) pop3s=$2; shift ;;
        --smtp) smtp=$2; shift ;;
        --submission) submission=$2; shift ;;
        --smtps) smtps=$2; shift ;;
        --v6-pop3) v6_pop3=$2; shift ;;
        --v6-smtp) v6_smtp=$2; shift ;;
        --no-plain-login) plain_login=no ;;
        --smtputf8) smtputf8=yes ;;
        --mynetworks) mynetworks=$2; shift ;;
        --oauth2) oauth2=$2; shift ;;
        --watch) watch=$2; shift ;;
        *) die "unknown option $1" ;;
    esac
    shift
done
[ ${#users[@]} -gt 0 ] || users=(alice)
case $address in 127.*) ;; *) die "the address must be a loopback address 127.x.y.z" ;; esac
[ "$address" != 127.0.0.1 ] || die "127.0.0.1 is left to the machine; take another loopback address"

PATH=$PATH:/usr/sbin:/sbin
command -v dovecot >/dev/null || die "Dovecot is not installed (scripts/setup.sh demo)"
command -v openssl >/dev/null || die "openssl is not installed"

dovecot_run=()
if real_root; then
    mail_uid=65534 mail_gid=65534  # the mailboxes never belong to root
    dove_uid=$mail_uid dove_gid=$mail_gid
    internal_user=dovecot internal_group=dovecot login_user=dovenull
elif [ "$(id -u)" = 0 ]; then
    # Root of a user namespace, where no other user exists: Dovecot cannot
    # hand its files to its own users nor set groups. It runs instead in a
    # nested namespace as the one user "dovecot" (the caller's own user
    # outside), and this network namespace lets every user bind low ports.
    id dovecot >/dev/null 2>&1 || die "no user dovecot (is Dovecot installed?)"
    [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" = 0 ] ||
        echo 0 2>/dev/null >/proc/sys/net/ipv4/ip_unprivileged_port_start ||
        die "cannot open low ports to Dovecot: run in a private network namespace too (unshare -rn)"
    mail_uid=0 mail_gid=0
    dove_uid=$(id -u dovecot) dove_gid=$(id -g dovecot)
    internal_user=dovecot internal_group=$(id -gn dovecot) login_user=dovecot
    dovecot_run=(unshare -U "--map-user=$dove_uid" "--map-group=$dove_gid")
else
    die "run as root, or inside a private user and network namespace (unshare -rn)"
fi
if [ "$postfix" = yes ]; then
    command -v postfix >/dev/null || die "Postfix is not installed"
    real_root || die "the relay needs root (in a user namespace only Dovecot runs)"
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ ! -s "$dir/dovecot/run/master.pid" ] || die "servers in $dir are running already"
# The servers' own users must reach their files under DIR.
chmod 0755 "$dir"
if real_root; then
    up=$(dirname "$dir")
    while [ "$up" != / ]; do
        [ "$(( 0$(stat -c %a "$up") & 1 ))" = 1 ] ||
            die "the servers' users cannot enter $up (chmod o+x it, or take another DIR)"
        up=$(dirname "$up")
    done
fi
rm -rf "$dir/tls" "$dir/users" "$dir/dovecot" "$dir/postfix" "$dir/mail" "$dir/dovecot.log" "$dir/postfix.log"
mkdir -p "$dir/tls" "$dir/users" "$dir/dovecot/run" "$dir/dovecot/state" "$dir/mail"
auth_socket=$dir/dovecot/run/auth-relay  # relative to base_dir in dovecot.conf
# Unix socket names have a length limit (108 bytes with the terminator).
[ ${#auth_socket} -lt 100 ] || die "DIR is too long a path for a socket: $dir"

# Servers that were just stopped (for example by --watch after their caller
# died) may still hold the ports for a moment.
busy=''
for port in $pop3 $pop3s $([ "$postfix" = no ] || echo "$smtp $submission $smtps"); do
    for _ in $(seq 1 50); do
        (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null || continue 2
        sleep 0.1
    done
    busy="$busy $port"
done
[ -z "$busy" ] || die "ports in use on $address:$busy"

# -- Certificates: a CA, and a server certificate for the name and address.
(
    cd "$dir/tls"
    umask 077
    san="IP:$address"
    [ -z "$name" ] || san="DNS:$name,$san"
    [ -z "$v6_pop3$v6_smtp" ] || san="$san,IP:::1"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=tessik32 test CA" \
        -keyout ca.key -out ca.pem \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=${name:-$address}" \
        -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
        "$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 \
        -extfile server.ext -out server.pem 2>/dev/null
    chmod 0644 ca.pem server.pem
) || die "making the certificates failed"

# -- Users: one passwd-file line and one Maildir each.
umask 022
: >"$dir/users.passwd"
: >"$dir/vmailbox"
user_names=()
for entry in "${users[@]}"; do
    user=${entry%%:*}
    if [ "$entry" = "$user" ]; then
        pass=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    else
        pass=${entry#*:}
    fi
    case $user in ''|*[!A-Za-z0-9._-]*) die "bad user name: $user" ;; esac
    (umask 077; printf '%s\n' "$pass" >"$dir/users/$user")
    printf '%s:{PLAIN}%s\n' "$user" "$pass" >>"$dir/users.passwd"
    printf '%s@%s %s/Maildir/\n' "$user" "$domain" "$user" >>"$dir/vmailbox"
    mkdir -p "$dir/mail/$user/Maildir/"{cur,new,tmp}
    user_names+=("$user")
done
chmod 0644 "$dir/users.passwd"
chown -R "$mail_uid:$mail_gid" "$dir/mail"
chmod -R u+rwX,go-w "$dir/mail"

# -- Dovecot
if [ "$plain_login" = yes ]; then plaintext=no; else plaintext=yes; fi
v6_listener=''
if [ -n "$v6_pop3" ]; then
    v6_listener="  inet_listener pop3v6 {
    address = ::1
    port = $v6_pop3
  }"
fi
oauth2_mechanisms='' oauth2_passdb=''
if [ -n "$oauth2" ]; then
    printf 'introspection_mode = post\nintrospection_url = %s\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n' \
        "$oauth2" >"$dir/dovecot-oauth2.conf.ext"
    oauth2_mechanisms=' xoauth2 oauthbearer'
    oauth2_passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/dovecot-oauth2.conf.ext
}"
fi
cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/dovecot/run
state_dir = $dir/dovecot/state
log_path = $dir/dovecot.log
instance_name = tessik-mail-$(echo "$dir" | md5sum | cut -c1-8)
protocols = pop3
listen = $address
ssl = yes
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = $plaintext
auth_mechanisms = plain login$oauth2_mechanisms
auth_failure_delay = 0
default_internal_user = $internal_user
default_internal_group = $internal_group
default_login_user = $login_user
first_valid_uid = 0
mail_location = maildir:$dir/mail/%u/Maildir
$oauth2_passdb
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users.passwd
  mechanisms = plain login
}
userdb {
  driver = static
  args = uid=$dove_uid gid=$dove_gid home=$dir/mail/%u
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    port = $pop3
  }
  inet_listener pop3s {
    port = $pop3s
    ssl = yes
  }
$v6_listener
}
service anvil {
  chroot =
  # No growing delay after repeated failed logins from one address.
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service auth {
  unix_listener auth-relay {
    mode = 0666
  }
}
CONF
if ! "${dovecot_run[@]}" dovecot -c "$dir/dovecot.conf" 2>"$dir/dovecot.err"; then
    cat "$dir/dovecot.err" "$dir/dovecot.log" >&2 2>/dev/null || true
    die "Dovecot did not start"
fi

failed() {
    echo "mail-servers: $*" >&2
    tail -n 20 "$dir/dovecot.log" "$dir/postfix.log" >&2 2>/dev/null || true
    stop_servers "$dir"
    exit 1
}

# -- Postfix
if [ "$postfix" = yes ]; then
    pf=$dir/postfix
    mkdir -p "$pf/queue" "$pf/data"
    chown postfix "$pf/data"
    protocols=ipv4
    [ -z "$v6_smtp" ] || protocols=all
    cat >"$pf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
maillog_file_prefixes = $dir
myhostname = ${name:-mail.tessik.test}
mydomain = tessik.test
myorigin = \$myhostname
mydestination =
inet_interfaces = all
inet_protocols = $protocols
mynetworks = $mynetworks
alias_maps =
alias_database =
local_transport = error:local delivery is off
default_transport = error:nothing leaves this machine
relay_transport = error:nothing leaves this machine
relay_domains =
virtual_mailbox_domains = $domain
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$dir/vmailbox
virtual_uid_maps = static:$mail_uid
virtual_gid_maps = static:$mail_gid
virtual_mailbox_limit = 0
message_size_limit = 0
biff = no
smtputf8_enable = $smtputf8
smtpd_tls_security_level = none
smtpd_tls_cert_file = $dir/tls/server.pem
smtpd_tls_key_file = $dir/tls/server.key
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_sasl_type = dovecot
smtpd_sasl_path = $auth_socket
smtpd_sasl_auth_enable = no
smtpd_relay_restrictions = permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination
CONF
    submission_opts="-o smtpd_tls_security_level=encrypt -o smtpd_sasl_auth_enable=yes -o smtpd_tls_auth_only=yes -o smtpd_client_restrictions=permit_sasl_authenticated,reject -o smtpd_relay_restrictions=permit_sasl_authenticated,reject"
    {
        printf '%s:%s inet n - n - - smtpd\n' "$address" "$smtp"
        [ -z "$v6_smtp" ] || printf '[::1]:%s inet n - n - - smtpd\n' "$v6_smtp"
        printf '%s:%s inet n - n - - smtpd %s\n' "$address" "$submission" "$submission_opts"
        printf '%s:%s inet n - n - - smtpd %s -o smtpd_tls_wrappermode=yes\n' "$address" "$smtps" "$submission_opts"
        cat <<'MASTER'
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
MASTER
    } >"$pf/master.cf"
    # What "postfix start" does, less its checks of the installation, which
    # take seconds: make the queue folders, then start the master and wait
    # until it is ready.
    # The log file only then: with it, commands run while the master is not up
    # wait for its log service.
    if ! { postfix -c "$pf" post-install create-missing &&
           echo "maillog_file = $dir/postfix.log" >>"$pf/main.cf" &&
           "$(postconf -c "$pf" -h daemon_directory)/master" -c "$pf" -w; } >"$dir/postfix.err" 2>&1; then
        cat "$dir/postfix.err" >&2
        script -qec "postfix -c $pf check" /dev/null >&2 || true
        failed "Postfix did not start"
    fi
fi

# -- Wait until every port accepts.
ports=("$address:$pop3" "$address:$pop3s")
[ -z "$v6_pop3" ] || ports+=("::1:$v6_pop3")
if [ "$postfix" = yes ]; then
    ports+=("$address:$smtp" "$address:$submission" "$address:$smtps")
    [ -z "$v6_smtp" ] || ports+=("::1:$v6_smtp")
fi
for hp in "${ports[@]}"; do
    wait_port "${hp%:*}" "${hp##*:}" || failed "nothing accepts on $hp"
done
if [ "$postfix" = yes ]; then
    for _ in $(seq 1 100); do [ -S "$auth_socket" ] && break; sleep 0.05; done
fi

if [ -n "$watch" ]; then
    # Stops the servers when the process that asked for them ends, even when
    # it could not stop them itself.
    setsid bash -c 'while s=$(cut -d" " -f3 "/proc/$1/stat" 2>/dev/null) && [ "$s" != Z ]; do
                        sleep 0.2
                    done
                    exec "$2" stop "$3"' \
        watch "$watch" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$dir" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watch.pid"
fi

{
    echo "ADDRESS=$address"
    echo "NAME=$name"
    echo "CA=$dir/tls/ca.pem"
    echo "POP3=$pop3"
    echo "POP3S=$pop3s"
    [ -z "$v6_pop3" ] || echo "V6_POP3=$v6_pop3"
    if [ "$postfix" = yes ]; then
        echo "SMTP=$smtp"
        echo "SUBMISSION=$submission"
        echo "SMTPS=$smtps"
        [ -z "$v6_smtp" ] || echo "V6_SMTP=$v6_smtp"
    fi
    echo "DOMAIN=$domain"
    echo "USERS=${user_names[*]}"
    echo "PASSWORDS=$dir/users"
    echo "MAIL=$dir/mail"
    echo "OWNER=$mail_uid:$mail_gid"
} >"$dir/servers.env"
cat "$dir/servers.env"
