// The Windows TLS backend under Wine, driven through tlsrun.exe against small
// OpenSSL servers in this process: certificate checks (own CA file, the
// system's ROOT store, wrong name, verification off), time-outs, the peer's
// close and bulk transfers both ways.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

constexpr const char *kName = "wintls.tessik.test";
constexpr const char *kAddress = "127.0.61.2";
constexpr std::uint64_t kBulk = 4u << 20;

unsigned char pattern_byte(std::uint64_t i) {
    return static_cast<unsigned char>(i * 131 + (i >> 12));
}

struct Hash {
    std::uint64_t h = 1469598103934665603ull;
    void add(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    }
    std::string hex() const {
        char out[20];
        std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
        return out;
    }
};

std::string pattern_hash(std::uint64_t n) {
    Hash hash;
    for (std::uint64_t i = 0; i < n; ++i) {
        char c = static_cast<char>(pattern_byte(i));
        hash.add(&c, 1);
    }
    return hash.hex();
}

bool name_is_mapped() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(kName, nullptr, &hints, &res) != 0) return false;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return std::string(text) == kAddress;
}

void run_openssl(const std::string &args) {
    std::string command = "openssl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Test CAs and server certificates, made once per test process, each as
// ID.pem (and ID.key) in one folder. RSA keys throughout: Wine's chain
// check rejects an ECDSA signature whose r or s is shorter than the curve's
// size (about one signature in 128), which would make EC certificates fail
// at random here.
struct Pki {
    TempDir dir;
    std::string file(const std::string &name) const { return dir.file(name); }

    void make_ca(const std::string &id, const std::string &cn) {
        run_openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + file(id + ".key") +
                    " -out " + file(id + ".pem") + " -subj '/CN=" + cn + "'");
    }
    // A certificate signed by ca; days -1 makes one that expired yesterday.
    void make_signed(const std::string &id, const std::string &ca, const std::string &cn,
                     const std::string &extensions, const char *days = "2") {
        write_file(file(id + ".ext"), extensions);
        run_openssl("req -newkey rsa:2048 -nodes -keyout " + file(id + ".key") + " -out " +
                    file(id + ".csr") + " -subj '/CN=" + cn + "'");
        run_openssl(std::string("x509 -req -days ") + days + " -in " + file(id + ".csr") +
                    " -CA " + file(ca + ".pem") + " -CAkey " + file(ca + ".key") +
                    " -CAcreateserial -CAserial " + file(ca + ".srl") + " -extfile " +
                    file(id + ".ext") + " -out " + file(id + ".pem"));
    }
    void make_leaf(const std::string &id, const std::string &ca, const std::string &dns,
                   const char *days = "2") {
        make_signed(id, ca, dns,
                    "subjectAltName=DNS:" + dns +
                        "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n",
                    days);
    }
    Pki() {
        make_ca("ca1", "Tessik Wine CA one");
        make_ca("ca2", "Tessik Wine CA two");
        // Added to the prefix's ROOT store for a while: a name of its own.
        make_ca("ca3", "Tessik Wine CA three " + std::to_string(::getpid()));
        make_leaf("good", "ca1", kName);
        make_leaf("wrongname", "ca1", "wrong.tessik.test");
        make_leaf("expired", "ca1", kName, "-1");
        make_leaf("foreign", "ca2", kName);
        make_leaf("rooted", "ca3", kName);
        write_file(file("bundle.pem"), read_file(file("ca2.pem")) + read_file(file("ca1.pem")));
        // root -> intermediate -> leaf; the server sends the leaf and the
        // intermediate, the client trusts only the root.
        make_ca("root", "Tessik Wine chain root");
        make_signed("inter", "root", "Tessik Wine intermediate",
                    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        make_leaf("chained", "inter", kName);
        write_file(file("chained.pem"),
                   read_file(file("chained.pem")) + read_file(file("inter.pem")));
    }
};

enum class Mode {
    Echo,        // echoes every byte until the client closes
    Bulk,        // takes kBulk bytes, then sends kBulk bytes of the pattern
    Silent,      // accepts the connection and never answers
    Quiet,       // completes the handshake, then says nothing
    NotifyHold,  // sends "bye", close_notify, keeps the connection open
    Abrupt,      // sends "bye", closes the connection without close_notify
    Plain,       // answers the client's hello with a plain-text greeting
    Hangup,      // closes the connection at once
    Renegotiate, // on its first read asks for a new handshake, then echoes
    Greet,       // its last handshake message and a greeting in one segment, then echoes
};

// A TLS server on kAddress, on a port of its own, for a number of
// connections one after the other.
class TlsServer {
public:
    TlsServer(const Pki &pki, const std::string &leaf, Mode mode, int connections = 1)
        : mode_(mode), connections_(connections) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        std::string chain = pki.file(leaf + ".pem"), key = pki.file(leaf + ".key");
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, kAddress, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            // A write to a connection the client has reset fails with EPIPE
            // instead of raising SIGPIPE (the signal stays with this thread).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            for (int i = 0; i < connections_ && !stop_; ++i) serve();
        });
    }
    ~TlsServer() {
        finish();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    std::string port() const { return std::to_string(port_); }
    bool ok() const { return port_ != 0; }
    // Stops the server and waits for it; the results below are then final.
    void finish() {
        stop_ = true;
        int fd = conn_fd_.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    bool got_close_notify = false;
    std::string server_name;  // the client's SNI
    std::uint64_t received = 0;
    std::string received_hash;

private:
    void hold() {
        for (int i = 0; i < 300 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        int waited = 0;
        while (!stop_ && waited < 60000) {
            if (::poll(&p, 1, 100) > 0) break;
            waited += 100;
        }
        if (stop_ || (p.revents & POLLIN) == 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        conn_fd_ = fd;
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (mode_ == Mode::Silent) {
            hold();
        } else if (mode_ == Mode::Plain) {
            char hello[512];
            (void)::recv(fd, hello, sizeof hello, 0);
            (void)::send(fd, "220 plain text here\r\n", 22, MSG_NOSIGNAL);
            hold();
        } else if (mode_ == Mode::Hangup) {
        } else if (SSL *ssl = SSL_new(ctx_)) {
            SSL_set_fd(ssl, fd);
            // Corked, the socket holds small writes back for up to 200 ms.
            int cork = mode_ == Mode::Greet ? 1 : 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
            if (SSL_accept(ssl) == 1) {
                const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                server_name = sni != nullptr ? sni : "";
                talk(ssl);
            }
            SSL_free(ssl);
        }
        conn_fd_ = -1;
        ::close(fd);
    }
    void talk(SSL *ssl) {
        std::vector<char> buf(65536);
        switch (mode_) {
        case Mode::Greet: {
            int cork = 0;
            bool sent = SSL_write(ssl, "220 ready\r\n", 11) == 11;
            ::setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
            if (!sent) return;
        }
            [[fallthrough]];
        case Mode::Renegotiate:
        case Mode::Echo:
            for (bool first = true;; first = false) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    got_close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                    return;
                }
                if (SSL_write(ssl, buf.data(), n) != n) return;
                if (first && mode_ == Mode::Renegotiate) {
                    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
                }
            }
        case Mode::Bulk: {
            Hash hash;
            while (received < kBulk) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) return;
                hash.add(buf.data(), static_cast<std::size_t>(n));
                received += static_cast<std::uint64_t>(n);
            }
            received_hash = hash.hex();
            for (std::uint64_t at = 0; at < kBulk;) {
                std::size_t chunk = 16384;
                for (std::size_t i = 0; i < chunk; ++i)
                    buf[i] = static_cast<char>(pattern_byte(at + i));
                if (SSL_write(ssl, buf.data(), static_cast<int>(chunk)) <= 0) return;
                at += chunk;
            }
            while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
            }
            return;
        }
        case Mode::Quiet:
            hold();
            return;
        case Mode::NotifyHold:
            SSL_write(ssl, "bye\r\n", 5);
            SSL_shutdown(ssl);
            hold();
            return;
        case Mode::Abrupt:
            SSL_write(ssl, "bye\r\n", 5);
            return;
        case Mode::Silent:
        case Mode::Plain:
        case Mode::Hangup:
            return;
        }
    }

    Mode mode_;
    int connections_;
    SSL_CTX *ctx_ = nullptr;
    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    std::atomic<bool> stop_{false};
    int port_ = 0;
    std::thread thread_;
};

class WineTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (name_is_mapped()) pki_ = new Pki;
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        if (pki_ == nullptr)
            GTEST_SKIP()
                << kName << " does not resolve to " << kAddress
                << " here; run the tests through scripts/test.sh, whose hosts file maps it";
    }
    std::unique_ptr<TlsServer> server(const std::string &leaf, Mode mode, int connections = 1) {
        auto s = std::make_unique<TlsServer>(*pki_, leaf, mode, connections);
        EXPECT_TRUE(s->ok()) << "test server did not start";
        return s;
    }
    static std::string win(const std::string &name) { return wine_path(pki_->file(name)); }
    static std::vector<std::string> connect(const TlsServer &s, bool verify, const std::string &ca,
                                            const std::string &timeout_ms = "10000") {
        return {"connect", kName, s.port(), verify ? "1" : "0", ca.empty() ? "-" : win(ca),
                timeout_ms};
    }
    static WineRun run(const std::vector<std::vector<std::string>> &commands) {
        WineRun r = run_wine_program(win_bin("tlsrun.exe"), commands, std::chrono::seconds(120));
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_EQ(r.lines.size(), commands.size()) << r.stderr_text;
        r.lines.resize(commands.size());
        return r;
    }
    static Pki *pki_;
};

Pki *WineTls::pki_ = nullptr;

TEST_F(WineTls, CertificateChecks) {
    struct Case {
        const char *what;
        const char *leaf;
        bool verify;
        const char *ca_file;
        const char *result;
    };
    const Case cases[] = {
        {"CA from the CA file", "good", true, "ca1.pem", "0"},
        {"CA among others in the file", "good", true, "bundle.pem", "0"},
        {"chain through an intermediate CA", "chained", true, "root.pem", "0"},
        {"expired certificate", "expired", true, "ca1.pem", "990003"},
        {"CA not in the file", "foreign", true, "ca1.pem", "990003"},
        {"CA unknown to the system", "foreign", true, "", "990003"},
        {"certificate for another name", "wrongname", true, "ca1.pem", "990003"},
        {"CA file missing", "good", true, "missing.pem", "990003"},
        {"verification off, unknown CA", "foreign", false, "", "0"},
        {"verification off, other name", "wrongname", false, "ca1.pem", "0"},
    };
    std::vector<std::unique_ptr<TlsServer>> servers;
    std::vector<std::vector<std::string>> commands;
    for (const Case &c : cases) {
        servers.push_back(server(c.leaf, Mode::Echo));
        commands.push_back(connect(*servers.back(), c.verify, c.ca_file));
    }
    WineRun r = run(commands);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(field(r.lines[i], "handshake"), cases[i].result)
            << cases[i].what << ": " << r.lines[i];
}

TEST_F(WineTls, HandshakeFailures) {
    auto plain = server("good", Mode::Plain);
    auto hangup = server("good", Mode::Hangup);
    WineRun r = run({connect(*plain, true, "ca1.pem"), connect(*hangup, false, "")});
    EXPECT_EQ(field(r.lines[0], "handshake"), "990002") << "plain-text answer: " << r.lines[0];
    EXPECT_EQ(field(r.lines[1], "handshake"), "990002") << "closed at once: " << r.lines[1];
}

TEST_F(WineTls, EchoBothWaysThenCloseNotify) {
    auto s = server("good", Mode::Echo);
    WineRun r = run({connect(*s, true, "ca1.pem"),
                     {"sendtext", "EHLO wintls.tessik.test\\r\\n"},
                     {"recv", "25", "5000"},
                     {"sendtext", "QUIT\\r\\n"},
                     {"recv", "6", "5000"},
                     {"close"}});
    EXPECT_EQ(field(r.lines[0], "handshake"), "0") << r.lines[0];
    EXPECT_EQ(field(r.lines[1], "send"), "0") << r.lines[1];
    EXPECT_EQ(field(r.lines[2], "recv"), "0") << r.lines[2];
    EXPECT_EQ(field(r.lines[2], "text"), "EHLO wintls.tessik.test\\r\\n");
    EXPECT_EQ(field(r.lines[4], "text"), "QUIT\\r\\n") << r.lines[4];
    s->finish();
    EXPECT_TRUE(s->got_close_notify) << "the server did not see close_notify";
    EXPECT_EQ(s->server_name, kName);
}

// Data right behind the handshake's last message, in the same read, is the
// first data the session delivers.
TEST_F(WineTls, GreetingInTheHandshakesLastSegment) {
    auto s = server("good", Mode::Greet);
    WineRun r = run({connect(*s, true, "ca1.pem"),
                     {"recv", "11", "5000"},
                     {"sendtext", "QUIT\\r\\n"},
                     {"recv", "6", "5000"}});
    EXPECT_EQ(field(r.lines[0], "handshake"), "0") << r.lines[0];
    EXPECT_EQ(field(r.lines[1], "recv"), "0") << r.lines[1];
    EXPECT_EQ(field(r.lines[1], "text"), "220 ready\\r\\n") << r.lines[1];
    EXPECT_EQ(field(r.lines[3], "text"), "QUIT\\r\\n") << r.lines[3];
}

// The server's request for a new handshake arrives before the echo of
// "two": the session declines it by ignoring it and goes on delivering data.
TEST_F(WineTls, RenegotiationAskedByTheServer) {
    auto s = server("good", Mode::Renegotiate);
    WineRun r = run({connect(*s, true, "ca1.pem"),
                     {"sendtext", "one\\r\\n"},
                     {"recv", "5", "5000"},
                     {"sendtext", "two\\r\\n"},
                     {"recv", "5", "5000"},
                     {"close"}});
    EXPECT_EQ(field(r.lines[0], "handshake"), "0") << r.lines[0];
    EXPECT_EQ(field(r.lines[2], "text"), "one\\r\\n") << r.lines[2];
    EXPECT_EQ(field(r.lines[3], "send"), "0") << r.lines[3];
    EXPECT_EQ(field(r.lines[4], "recv"), "0") << r.lines[4];
    EXPECT_EQ(field(r.lines[4], "text"), "two\\r\\n") << r.lines[4];
    s->finish();
    EXPECT_TRUE(s->got_close_notify);
}

TEST_F(WineTls, CaInTheSystemRootStoreIsTrustedWithoutCaFile) {
    auto plain = server("rooted", Mode::Echo);
    auto exclusive = server("rooted", Mode::Echo);
    WineRun r = run({{"trust", win("ca3.pem")},
                     connect(*plain, true, ""),
                     // A CA file is the only trust: the system's roots no longer count.
                     connect(*exclusive, true, "ca1.pem"),
                     {"untrust", win("ca3.pem")}});
    EXPECT_EQ(r.lines[0], "trust=0");
    EXPECT_EQ(field(r.lines[1], "handshake"), "0") << r.lines[1];
    EXPECT_EQ(field(r.lines[2], "handshake"), "990003") << r.lines[2];
    EXPECT_EQ(r.lines[3], "untrust=0");
}

TEST_F(WineTls, TimeOuts) {
    auto silent = server("good", Mode::Silent);
    auto quiet = server("good", Mode::Quiet);
    // The quiet server never reads: once the socket buffers are full, the
    // send makes no more progress.
    WineRun r = run({connect(*silent, true, "ca1.pem", "1500"),
                     connect(*quiet, true, "ca1.pem"),
                     {"recv", "10", "1000"},
                     {"send", "67108864", "1000"}});
    EXPECT_EQ(field(r.lines[0], "handshake"), "10060") << r.lines[0];
    long long handshake_ms = std::atoll(field(r.lines[0], "ms").c_str());
    EXPECT_GE(handshake_ms, 1400);
    EXPECT_LT(handshake_ms, 5000);
    EXPECT_EQ(field(r.lines[1], "handshake"), "0") << r.lines[1];
    EXPECT_EQ(field(r.lines[2], "recv"), "10060") << r.lines[2];
    long long recv_ms = std::atoll(field(r.lines[2], "ms").c_str());
    EXPECT_GE(recv_ms, 900);
    EXPECT_LT(recv_ms, 4000);
    EXPECT_EQ(field(r.lines[3], "send"), "10060") << r.lines[3];
    long long send_ms = std::atoll(field(r.lines[3], "ms").c_str());
    EXPECT_GE(send_ms, 900);
    EXPECT_LT(send_ms, 6000);
}

TEST_F(WineTls, PeerCloseEndsTheStream) {
    // The first server keeps the connection open after close_notify: only
    // the alert itself can end the read in time.
    auto notify = server("good", Mode::NotifyHold);
    auto abrupt = server("good", Mode::Abrupt);
    WineRun r = run({connect(*notify, true, "ca1.pem"),
                     {"recv", "0", "10000"},
                     {"recv", "0", "1000"},
                     connect(*abrupt, true, "ca1.pem"),
                     {"recv", "0", "10000"}});
    for (std::size_t i : {1u, 4u}) {
        EXPECT_EQ(field(r.lines[i], "recv"), "0") << r.lines[i];
        EXPECT_EQ(field(r.lines[i], "closed"), "1") << r.lines[i];
        EXPECT_EQ(field(r.lines[i], "text"), "bye\\r\\n") << r.lines[i];
        EXPECT_LT(std::atoll(field(r.lines[i], "ms").c_str()), 5000) << r.lines[i];
    }
    // Once closed, a read gives the end again at once.
    EXPECT_EQ(field(r.lines[2], "recv"), "0") << r.lines[2];
    EXPECT_EQ(field(r.lines[2], "bytes"), "0") << r.lines[2];
    EXPECT_EQ(field(r.lines[2], "closed"), "1") << r.lines[2];
}

// Many sessions in one process, accepted and refused ones: the handles and
// the private memory of the process stay where they were after the first.
TEST_F(WineTls, SessionsLeaveNothingBehind) {
    constexpr int kRounds = 60;
    auto good = server("good", Mode::Echo, kRounds);
    auto refused = server("foreign", Mode::Echo, kRounds);
    auto cycle = [](const TlsServer &s) {
        return std::vector<std::string>{"cycle", std::to_string(kRounds), kName, s.port(), "1",
                                        win("ca1.pem")};
    };
    WineRun r = run({cycle(*good), cycle(*refused)});
    const char *expected[] = {"0", "990003"};
    for (int i = 0; i < 2; ++i) {
        const std::string &line = r.lines[static_cast<std::size_t>(i)];
        EXPECT_EQ(field(line, "handshake"), expected[i]) << line;
        EXPECT_EQ(field(line, "same"), std::to_string(kRounds)) << line;
        EXPECT_LE(std::atoll(field(line, "handles").c_str()), 2) << line;
        EXPECT_LT(std::atoll(field(line, "private_kb").c_str()), 1024) << line;
    }
}

TEST_F(WineTls, FourMebibytesEachWay) {
    auto s = server("good", Mode::Bulk);
    WineRun r = run({connect(*s, true, "ca1.pem"),
                     {"send", std::to_string(kBulk)},
                     {"recv", std::to_string(kBulk), "60000"},
                     {"close"}});
    EXPECT_EQ(field(r.lines[0], "handshake"), "0") << r.lines[0];
    EXPECT_EQ(field(r.lines[1], "send"), "0") << r.lines[1];
    std::string want = pattern_hash(kBulk);
    EXPECT_EQ(field(r.lines[2], "recv"), "0") << r.lines[2];
    EXPECT_EQ(field(r.lines[2], "bytes"), std::to_string(kBulk));
    EXPECT_EQ(field(r.lines[2], "hash"), want);
    s->finish();
    EXPECT_EQ(s->received, kBulk);
    EXPECT_EQ(s->received_hash, want);
    std::printf("under Wine: handshake %s ms, 4 MiB sent in %s ms, 4 MiB received in %s ms\n",
                field(r.lines[0], "ms").c_str(), field(r.lines[1], "ms").c_str(),
                field(r.lines[2], "ms").c_str());
}

}  // namespace
}  // namespace tsk::test
