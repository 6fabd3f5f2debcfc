#!/usr/bin/env bash
# Installs from Debian what the library needs to be built and tested, on a
# fresh Debian 12 machine; does nothing that is already done.
#   scripts/setup.sh demo   the native build and the loopback mail servers
#   scripts/setup.sh test   all of the above, the Windows cross-build, Wine and
#                           the tools the tests compare against
#   scripts/setup.sh bench  the demo set and the tools bench/run measures
#                           against (not needed by the tests)
set -euo pipefail
what=${1:-test}

demo_pkgs=(cmake ninja-build g++ make pkg-config libssl-dev libidn2-dev libcli11-dev openssl python3-aiosmtpd
           dovecot-core dovecot-pop3d postfix sharutils iproute2)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev g++-mingw-w64-i686 wine wine32:i386
           sharutils curl msmtp iproute2 util-linux clang libclang-rt-14-dev llvm zip unzip
           valgrind lld dpkg-dev file passwd hyperfine wine64 g++-mingw-w64-x86-64 lintian)
bench_pkgs=(curl msmtp mpop python3-matplotlib coreutils sharutils openssl netcat-openbsd swaks
            libnet-ssleay-perl libio-socket-ssl-perl)
pkgs=("${demo_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")
[ "$what" = bench ] && pkgs+=("${bench_pkgs[@]}")

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if [ "$what" = test ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
fi

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Everything there already: no root needed, nothing to do.
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: ready ($what)"
    exit 0
fi

if ! as_root apt-get update -q >/dev/null; then
    [ ${#missing[@]} -eq 0 ] || { echo "setup: apt-get update failed" >&2; exit 1; }
    echo "setup: apt-get update failed; everything needed is installed already" >&2
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    # Installing the mail servers must not start system services: the tests
    # run their own private instances on loopback addresses.
    guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
        as_root chmod +x /usr/sbin/policy-rc.d
        guard=yes
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
    [ -z "$guard" ] || as_root rm -f /usr/sbin/policy-rc.d
fi
echo "setup: ready ($what)"
