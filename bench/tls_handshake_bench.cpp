// Cost of one TLS client session on loopback: a plain connect for
// reference, then connect + context setup + handshake + close_notify with
// the test CA as ca_file, with the system's trusted roots (the chain check
// then fails after the full handshake, as with any untrusted server), and
// with verification off. Also the context setup alone with the system roots.
// Prints the mean of each; it never fails on a slow machine.
//
//   tls_handshake_bench [rounds]     (default 200)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include <openssl/ssl.h>

#include "platform/platform.h"
#include "platform/tls.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace {

using namespace tsk;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Result connect_to(const test::TlsTestServer &server, plat::Socket &sock) {
    std::uint32_t addr = 0;
    if (Result r = plat::resolve_ipv4(server.host().c_str(), addr); r != kOk) return r;
    if (Result r = plat::tcp_connect(addr, server.port(), 10000, sock); r != kOk) return r;
    int fd = static_cast<int>(sock.native());
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 ? kOk : 10022;
}

// Mean milliseconds of one session; -1 when a round gives another result.
double mean_session_ms(const test::TlsTestServer &server, const plat::tls::Options *options,
                       Result expected, int rounds) {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        plat::Socket sock;
        if (connect_to(server, sock) != kOk) return -1;
        if (options == nullptr) continue;
        plat::tls::SessionPtr session;
        if (plat::tls::handshake(sock.native(), *options, 10000, session) != expected) return -1;
        if (session) plat::tls::close_notify(*session, sock.native());
    }
    return ms_since(start) / rounds;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (rounds <= 0) rounds = 200;
    try {
        test::TestCa ca;
        test::TestCa::Leaf leaf = ca.issue("tls.tessik.test", {"DNS:tls.tessik.test"});
        test::TlsTestServer::Config config;
        config.cert_file = leaf.cert_file;
        config.key_file = leaf.key_file;
        test::TlsTestServer server(config,
                                   [](test::TlsPeer &peer) { peer.idle(std::chrono::seconds(1)); });

        std::string ca_file = ca.ca_file();
        plat::tls::Options with_ca{"tls.tessik.test", true, ca_file.c_str()};
        plat::tls::Options system_roots{"tls.tessik.test", true, nullptr};
        plat::tls::Options no_verify{"tls.tessik.test", false, nullptr};

        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_default_verify_paths(ctx);
            SSL_CTX_free(ctx);
        }
        double ctx_ms = ms_since(start) / rounds;
        double plain = mean_session_ms(server, nullptr, kOk, rounds);
        double ca_ms = mean_session_ms(server, &with_ca, kOk, rounds);
        double roots = mean_session_ms(server, &system_roots, TSKERR_TLS_CERTIFICATE, rounds);
        double off = mean_session_ms(server, &no_verify, kOk, rounds);
        std::printf("rounds: %d\n", rounds);
        std::printf("context + OpenSSL default paths: %.3f ms\n", ctx_ms);
        std::printf("plain connect:                   %.3f ms\n", plain);
        std::printf("TLS session, ca_file:            %.3f ms\n", ca_ms);
        std::printf("TLS session, system roots:       %.3f ms\n", roots);
        std::printf("TLS session, verify off:         %.3f ms\n", off);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tls_handshake_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
