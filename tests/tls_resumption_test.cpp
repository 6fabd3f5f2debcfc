// TLS session resumption through the process's cache (OpenSSL backend): a
// later call to the same server under the same trust setting resumes, a
// different setting or name never does, a session the server no longer
// takes falls back to a full handshake, and many threads share the cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tls.h"
#include "support/harness.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace tsk {
namespace {

using test::TestCa;
using test::TlsPeer;
using test::TlsTestServer;

constexpr const char *kName = "tls.tessik.test";

struct Certs {
    TestCa ca;
    TestCa::Leaf good = ca.issue(kName, {"DNS:tls.tessik.test", "IP:127.0.60.2"});
    TestCa::Leaf wrong_name = ca.issue("other.tessik.test", {"DNS:other.tessik.test"});
};

Certs &certs() {
    // Made once, for every test of this file, and removed with its folder
    // when the process ends.
    static Certs c;
    return c;
}

// A server that records, per connection, whether the client resumed, and
// echoes one line so that the client reads what the server sends after the
// handshake (TLS 1.3 tickets).
class Server {
public:
    explicit Server(const TestCa::Leaf &leaf, int max_version = 0, std::uint16_t port = 0) {
        TlsTestServer::Config c;
        c.cert_file = leaf.cert_file;
        c.key_file = leaf.key_file;
        c.max_version = max_version;
        c.port = port;
        server_ = std::make_unique<TlsTestServer>(c, [this](TlsPeer &peer) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                resumed_.push_back(peer.resumed());
            }
            TlsTestServer::echo(peer);
        });
    }
    std::uint16_t port() const { return server_->port(); }
    const std::string &host() const { return server_->host(); }
    // Whether each connection so far resumed, in order.
    std::vector<bool> resumed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return resumed_;
    }
    void stop() { server_.reset(); }

private:
    std::mutex mutex_;
    std::vector<bool> resumed_;
    std::unique_ptr<TlsTestServer> server_;
};

// One call as the library makes it: connect, handshake, one echo, close.
Result call(const Server &server, const char *name, const std::string &ca_file,
            bool verify = true) {
    plat::Socket sock;
    std::uint32_t addr = 0;
    if (Result r = plat::resolve_ipv4(server.host().c_str(), addr); r != kOk) return r;
    if (Result r = plat::tcp_connect(addr, server.port(), 10000, sock); r != kOk) return r;
    int fd = static_cast<int>(sock.native());
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return 10022;
    plat::tls::Options options;
    options.host_name = name;
    options.ca_file = ca_file.c_str();
    options.verify = verify;
    plat::tls::SessionPtr session;
    if (Result r = plat::tls::handshake(sock.native(), options, 10000, session); r != kOk)
        return r;
    const std::string line = "NOOP\r\n";
    if (Result r = plat::tls::send_all(*session, sock.native(), line.data(), line.size(), 5000);
        r != kOk)
        return r;
    std::string back;
    std::uint64_t deadline = plat::monotonic_ms() + 5000;
    while (back.size() < line.size()) {
        char buf[64];
        std::size_t got = 0;
        if (Result r =
                plat::tls::recv_some(*session, sock.native(), buf, sizeof buf, got, deadline);
            r != kOk)
            return r;
        if (got == 0) return 10054;
        back.append(buf, got);
    }
    plat::tls::close_notify(*session, sock.native());
    return back == line ? kOk : 10054;
}

TEST(TlsResumption, LaterCallsToTheSameServerResume) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        Server server(certs().good, version);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(test::bounded([&] { return call(server, kName, certs().ca.ca_file()); }),
                      kOk);
        EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true, true}));
    }
}

TEST(TlsResumption, OnlyTheSameNameAndTrustSettingResume) {
    Server server(certs().good);
    test::TempDir dir;
    const std::string copy = dir.file("same-ca.pem");
    test::write_file(copy, test::read_file(certs().ca.ca_file()));
    const std::string &ca = certs().ca.ca_file();
    struct Step {
        const char *what;
        const char *name;
        const std::string *ca_file;
        bool verify;
        bool resumed;
    };
    const Step steps[] = {
        {"first call", kName, &ca, true, false},
        {"same setting", kName, &ca, true, true},
        {"the same CAs from another file", kName, &copy, true, false},
        {"verification off", kName, &ca, false, false},
        {"the address instead of the name", "127.0.60.2", &ca, true, false},
        {"the name in other case", "TLS.tessik.test", &ca, true, true},
        {"the first setting again", kName, &ca, true, true},
    };
    for (const Step &s : steps)
        ASSERT_EQ(test::bounded([&] { return call(server, s.name, *s.ca_file, s.verify); }), kOk)
            << s.what;
    // The CA file rewritten in place counts as another setting.
    test::write_file(copy, test::read_file(certs().ca.ca_file()));
    struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};  // an mtime that differs for sure
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    ASSERT_EQ(test::bounded([&] { return call(server, kName, copy); }), kOk);

    std::vector<bool> want;
    for (const Step &s : steps) want.push_back(s.resumed);
    want.push_back(false);
    EXPECT_EQ(server.resumed(), want);
}

TEST(TlsResumption, ASessionTheServerNoLongerTakesFallsBackToAFullHandshake) {
    auto first = std::make_unique<Server>(certs().good);
    const std::uint16_t port = first->port();
    ASSERT_EQ(test::bounded([&] { return call(*first, kName, certs().ca.ca_file()); }), kOk);
    first->stop();
    // A new server on the same port has other ticket keys: it refuses the ticket.
    Server second(certs().good, 0, port);
    ASSERT_EQ(test::bounded([&] { return call(second, kName, certs().ca.ca_file()); }), kOk);
    ASSERT_EQ(test::bounded([&] { return call(second, kName, certs().ca.ca_file()); }), kOk);
    EXPECT_EQ(second.resumed(), (std::vector<bool>{false, true}));
}

TEST(TlsResumption, ASessionMadeWithoutChecksNeverServesACheckedCall) {
    // A server whose certificate is for another name: fine with verification
    // off, refused with it on, whatever sessions the cache holds.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        Server server(certs().wrong_name, version);
        const std::string &ca = certs().ca.ca_file();
        EXPECT_EQ(test::bounded([&] { return call(server, kName, ca, false); }), kOk);
        EXPECT_EQ(test::bounded([&] { return call(server, kName, ca, false); }), kOk);
        EXPECT_EQ(test::bounded([&] { return call(server, kName, ca, true); }),
                  TSKERR_TLS_CERTIFICATE);
        // The refused call never completed its handshake on the server.
        EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true}));
    }
}

TEST(TlsResumption, ThirtyTwoThreadsShareTheCache) {
    Server server(certs().good);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (call(server, kName, certs().ca.ca_file()) != kOk) ++failures;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<bool> resumed = server.resumed();
    EXPECT_EQ(resumed.size(), 96u);
    // Each thread's later calls find a ticket unless another thread took it
    // first, and then that thread resumed.
    EXPECT_GT(std::count(resumed.begin(), resumed.end(), true), 0);
}

}  // namespace
}  // namespace tsk
