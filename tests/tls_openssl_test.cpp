// TLS client sessions over a non-blocking socket: certificate and name
// checks, protocol versions, time-outs, closes and resets, large transfers
// and many sessions at once, against a TLS server thread on loopback.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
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

using test::bounded;
using test::TestCa;
using test::TlsPeer;
using test::TlsTestServer;

constexpr const char *kName = "tls.tessik.test";  // names 127.0.60.2 in the tests' hosts file
constexpr const char *kAddress = "127.0.60.2";

// Each faulty leaf departs from good in one respect, so a refusal has a single cause: wrong_name
// has the known issuer but another name, untrusted has the right names but is issued by stranger,
// and expired passes true as the last argument of issue. Members are initialised in declaration
// order, so both CAs must stay above the leaves they issue.
struct Certs {
    TestCa ca;
    TestCa stranger{"Unknown Test CA"};
    TestCa::Leaf good = ca.issue(kName, {"DNS:tls.tessik.test", "IP:127.0.60.2"});
    TestCa::Leaf wrong_name = ca.issue("other.tessik.test", {"DNS:other.tessik.test"});
    TestCa::Leaf untrusted = stranger.issue(kName, {"DNS:tls.tessik.test", "IP:127.0.60.2"});
    TestCa::Leaf expired = ca.issue(kName, {"DNS:tls.tessik.test", "IP:127.0.60.2"}, true);
};

// The certificates are built once for the suite and shared read-only by the tests. certs()
// dereferences the pointer without a check, so it may be called only between SetUpTestSuite and
// TearDownTestSuite.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new Certs; }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static const Certs &certs() { return *certs_; }

    // Fills in only the certificate and key and leaves the other settings at their defaults. The
    // result is returned by value, so a test can change min_version or start_tls on its own copy.
    static TlsTestServer::Config config(const TestCa::Leaf &leaf) {
        TlsTestServer::Config c;
        c.cert_file = leaf.cert_file;
        c.key_file = leaf.key_file;
        return c;
    }

private:
    static Certs *certs_;
};
Certs *Tls::certs_ = nullptr;

// A client connection: the socket, non-blocking as the connection layer
// hands it over, and the session once the handshake is done.
struct Client {
    // Declared before session, so it is destroyed after it: members are destroyed in reverse
    // order, and the session goes first while the socket object still exists.
    plat::Socket sock;
    plat::tls::SessionPtr session;
    std::intptr_t fd() const { return sock.native(); }
};

// Returns the first failure, and the caller's client.sock is filled in by tcp_connect. The name is
// resolved from server.host(), not from the name that is later checked against the certificate, so
// a test can ask for any host name while still reaching the loopback server.
Result connect_to(const TlsTestServer &server, Client &client) {
    std::uint32_t addr = 0;
    if (Result r = plat::resolve_ipv4(server.host().c_str(), addr); r != kOk) return r;
    if (Result r = plat::tcp_connect(addr, server.port(), 10000, client.sock); r != kOk) return r;
    int fd = static_cast<int>(client.fd());
    // The current flags are read first and O_NONBLOCK is added to them, since F_SETFL replaces the
    // whole set. A failure gives a result other than kOk, so open_tls stops before the handshake.
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 ? kOk : 10022;
}

// timeout_ms limits the handshake alone; the TCP connect before it has its own 10000 ms. A test
// that passes 300 is therefore measuring how long the handshake waits.
Result open_tls(const TlsTestServer &server, const plat::tls::Options &options, Client &client,
                std::uint32_t timeout_ms = 10000) {
    if (Result r = connect_to(server, client); r != kOk) return r;
    return plat::tls::handshake(client.fd(), options, timeout_ms, client.session);
}

// ca_file is handed on as a character pointer. Callers build the options inside the open_tls call,
// so even a temporary string lasts until the handshake has returned; keep that in mind before
// storing the options in a variable.
plat::tls::Options options_for(const char *name, const std::string &ca_file, bool verify = true) {
    plat::tls::Options o;
    o.host_name = name;
    o.ca_file = ca_file.c_str();
    o.verify = verify;
    return o;
}

// Reads exactly n bytes of plaintext, or fewer when the connection ends.
Result read_n(Client &c, std::size_t n, std::string &out, std::uint32_t ms = 10000) {
    out.clear();
    // recv_some takes a point in time, not a duration. Fixing it once makes ms the limit for the
    // whole read, so a peer that trickles bytes cannot extend it.
    std::uint64_t deadline = plat::monotonic_ms() + ms;
    std::vector<char> buf(65536);
    while (out.size() < n) {
        std::size_t got = 0;
        // Asks for no more than is still missing, so bytes past n are left for the next read. With
        // n = 100000 and 65536 already read, the next call asks for 34464.
        Result r = plat::tls::recv_some(*c.session, c.fd(), buf.data(),
                                        std::min(buf.size(), n - out.size()), got, deadline);
        if (r != kOk) return r;
        // kOk with nothing received means the peer has ended the connection. The function then
        // returns kOk with a short out, so callers must compare the contents and not rely on the
        // result alone.
        if (got == 0) break;
        out.append(buf.data(), got);
    }
    return kOk;
}

// Sends a line to the echo server and expects it back.
void expect_echo(Client &c, const std::string &line) {
    // A failed ASSERT returns from this function only. The calling test records the failure but
    // carries on with its next statement.
    ASSERT_EQ(plat::tls::send_all(*c.session, c.fd(), line.data(), line.size(), 5000), kOk);
    std::string back;
    ASSERT_EQ(read_n(c, line.size(), back), kOk);
    EXPECT_EQ(back, line);
}

// The same seed gives the same bytes on each run, so a failure can be repeated; different seeds
// let a test tell its two directions apart.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t v = gen();
        // The last copy is clipped to what is left of the string. For n = 6 the first round copies
        // 4 bytes and the second, at i = 4, copies 2.
        std::memcpy(&s[i], &v, std::min<std::size_t>(4, n - i));
    }
    return s;
}

TEST_F(Tls, EchoesBothWaysAndClosesCleanly) {
    TlsTestServer server(config(certs().good), TlsTestServer::echo);
    Client c;
    ASSERT_EQ(
        bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); }),
        kOk);
    bounded([&] {
        expect_echo(c, "EHLO client\r\n");
        // The line is 40002 bytes long. A TLS record carries at most 16384 bytes of plaintext, so
        // the line needs at least three, and read_n has to join the pieces that come back.
        expect_echo(c, std::string(40000, 'x') + "\r\n");  // several records
        // Our close_notify ends the echo, which answers with its own: got 0.
        plat::tls::close_notify(*c.session, c.fd());
        plat::tls::close_notify(*c.session, c.fd());  // a second call is harmless
        char buf[16];
        // Starts at a value that cannot be the right answer, so the 0 expected below proves that
        // recv_some wrote it.
        std::size_t got = 99;
        EXPECT_EQ(plat::tls::recv_some(*c.session, c.fd(), buf, sizeof buf, got,
                                       plat::monotonic_ms() + 5000),
                  kOk);
        EXPECT_EQ(got, 0u);
        return 0;
    });
}

// Removes an environment variable for the life of the object, or sets it
// when value is given (tests are single-threaded when they do this).
class EnvOverride {
public:
    EnvOverride(const char *name, const char *value) : name_(name) {
        // The old value is copied into a std::string because the pointer from getenv may no longer
        // be valid once setenv or unsetenv has changed the variable.
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // The optional keeps an unset variable apart from one that was set to an empty text: the first
    // is removed again, the second is set back to empty.
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object. The callers pass string literals.
    const char *name_;
    std::optional<std::string> old_;
};

TEST_F(Tls, ChecksTheChainAndTheName) {
    // System: the system's roots, with the standard variables unset unless a row names them.
    enum class Ca { Ours, System, SystemFolder, SystemFile, Missing };
    struct Row {
        const char *what;
        // A pointer to member lets the table name a leaf without holding one; certs().*row.leaf
        // picks it when the row's server is started.
        const TestCa::Leaf Certs::*leaf;
        const char *name;
        Ca ca;
        bool verify;
        Result expected;
        // A null pointer means that the row does not check it, while an empty text is a real
        // expectation: the server must have seen no name, as with an IP literal.
        const char *sni;  // what the server saw as SNI
    } rows[] = {
        {"DNS name", &Certs::good, kName, Ca::Ours, true, kOk, kName},
        {"DNS name in other case", &Certs::good, "TLS.Tessik.TEST", Ca::Ours, true, kOk, nullptr},
        {"IP literal, no SNI", &Certs::good, kAddress, Ca::Ours, true, kOk, ""},
        {"other IP literal", &Certs::good, "127.0.60.3", Ca::Ours, true, TSKERR_TLS_CERTIFICATE,
         nullptr},
        {"other DNS name", &Certs::good, "mail.tessik.test", Ca::Ours, true, TSKERR_TLS_CERTIFICATE,
         nullptr},
        {"wrong name", &Certs::wrong_name, kName, Ca::Ours, true, TSKERR_TLS_CERTIFICATE, nullptr},
        {"wrong name, verify off", &Certs::wrong_name, kName, Ca::Ours, false, kOk, kName},
        {"untrusted CA", &Certs::untrusted, kName, Ca::Ours, true, TSKERR_TLS_CERTIFICATE, nullptr},
        {"untrusted CA, verify off", &Certs::untrusted, kName, Ca::Ours, false, kOk, kName},
        {"expired", &Certs::expired, kName, Ca::Ours, true, TSKERR_TLS_CERTIFICATE, nullptr},
        {"expired, verify off", &Certs::expired, kName, Ca::Ours, false, kOk, kName},
        {"test CA not among the system roots", &Certs::good, kName, Ca::System, true,
         TSKERR_TLS_CERTIFICATE, nullptr},
        {"test CA in the roots folder", &Certs::good, kName, Ca::SystemFolder, true, kOk, kName},
        {"test CA in the roots file", &Certs::good, kName, Ca::SystemFile, true, kOk, kName},
        {"roots folder, untrusted CA", &Certs::untrusted, kName, Ca::SystemFolder, true,
         TSKERR_TLS_CERTIFICATE, nullptr},
        {"CA file missing", &Certs::good, kName, Ca::Missing, true, TSKERR_TLS_CERTIFICATE,
         nullptr},
        {"empty name", &Certs::good, "", Ca::Ours, true, TSKERR_TLS_CERTIFICATE, nullptr},
    };
    // Kept in a variable for the whole loop, because the SystemFolder rows pass its c_str() to
    // EnvOverride.
    const std::string roots_folder = certs().ca.hashed_folder();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A null value removes the variable, so settings of the machine running the tests cannot
        // decide a row. Both overrides last until the end of the loop body, which covers the
        // handshake.
        EnvOverride cert_dir("SSL_CERT_DIR",
                             row.ca == Ca::SystemFolder ? roots_folder.c_str() : nullptr);
        EnvOverride cert_file("SSL_CERT_FILE",
                              row.ca == Ca::SystemFile ? certs().ca.ca_file().c_str() : nullptr);
        // Declared before the server so that it outlives the handler, which writes to it from the
        // server's side. The starting text shows up in a failure if the handler never ran.
        std::string sni = "(no handshake)";
        auto server =
            std::make_unique<TlsTestServer>(config(certs().*row.leaf), [&](TlsPeer &peer) {
                sni = peer.server_name();
                TlsTestServer::echo(peer);
            });
        std::string ca_file = row.ca == Ca::Ours      ? certs().ca.ca_file()
                              : row.ca == Ca::Missing ? certs().ca.ca_file() + ".missing"
                                                      : "";
        Client c;
        Result r = bounded(
            [&] { return open_tls(*server, options_for(row.name, ca_file, row.verify), c); });
        EXPECT_EQ(r, row.expected);
        // Checks both directions: a successful handshake must leave a session, and a refused one
        // must not leave a half-made session behind.
        EXPECT_EQ(r == kOk, c.session != nullptr);
        if (r != kOk) continue;
        bounded([&] {
            expect_echo(c, "NOOP\r\n");
            return 0;
        });
        // Closing the client first lets the echo handler see the end of the connection. Only after
        // the server has been destroyed can sni be read without racing the handler.
        c.sock.close();
        server.reset();  // the handler has finished with sni
        if (row.sni != nullptr) {
            EXPECT_EQ(sni, row.sni);
        }
    }
}

// Each row pins the server to a range of versions, and the client's own limits decide the outcome.
// The last row stops at TLS 1.1, so the two sides have no version in common and the handshake has
// to fail.
TEST_F(Tls, SpeaksTls12AndTls13Only) {
    struct Row {
        int min, max;
        Result expected;
    } rows[] = {
        {TLS1_2_VERSION, TLS1_2_VERSION, kOk},
        {TLS1_3_VERSION, TLS1_3_VERSION, kOk},
        {TLS1_VERSION, TLS1_1_VERSION, TSKERR_TLS_HANDSHAKE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.max);
        // Written in the server's handler and read by the test, hence atomic.
        std::atomic<int> version{0};
        TlsTestServer::Config cfg = config(certs().good);
        cfg.min_version = row.min;
        cfg.max_version = row.max;
        TlsTestServer server(cfg, [&](TlsPeer &peer) {
            version = peer.version();
            TlsTestServer::echo(peer);
        });
        Client c;
        Result r =
            bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); });
        ASSERT_EQ(r, row.expected);
        if (r != kOk) continue;
        bounded([&] {
            expect_echo(c, "QUIT\r\n");
            return 0;
        });
        // In the rows that get this far min and max are equal, so max is the one version the
        // server could have agreed to.
        EXPECT_EQ(version.load(), row.max);
    }
}

TEST_F(Tls, ServerThatDoesNotSpeakTlsFailsTheHandshake) {
    enum class Act { PlainGreeting, CloseAfterHello, ResetAfterHello };
    struct Row {
        const char *what;
        Act act;
        Result expected;
    } rows[] = {
        {"plain-text greeting", Act::PlainGreeting, TSKERR_TLS_HANDSHAKE},
        {"close after the ClientHello", Act::CloseAfterHello, TSKERR_TLS_HANDSHAKE},
        {"reset after the ClientHello", Act::ResetAfterHello, kWsaConnReset},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TlsTestServer::Config cfg = config(certs().good);
        // The handler gets the bare TCP connection, with no handshake on the server's side, and so
        // decides what the client sees in answer to its ClientHello.
        cfg.start_tls = false;
        TlsTestServer server(cfg, [&](TlsPeer &peer) {
            if (row.act == Act::PlainGreeting) {
                peer.write_all("220 mail.tessik.test ready\r\n");
                // Holds the connection open after the greeting, so the client must fail on the
                // bytes it received and not on a close.
                peer.idle(std::chrono::seconds(10));
                return;
            }
            // The ClientHello is read before the connection ends. Closing a TCP socket with unread
            // data can send a reset instead of an orderly close, which would blur the difference
            // between the last two rows.
            char hello[16384];
            (void)peer.read_some(hello, sizeof hello);
            if (row.act == Act::CloseAfterHello) {
                peer.close();
            } else {
                peer.reset();
            }
        });
        Client c;
        Result r =
            bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); });
        EXPECT_EQ(r, row.expected);
        EXPECT_EQ(c.session, nullptr);
    }
}

TEST_F(Tls, ServerThatNeverAnswersTimesOut) {
    TlsTestServer::Config cfg = config(certs().good);
    cfg.start_tls = false;  // takes the ClientHello and says nothing
    TlsTestServer server(cfg, [](TlsPeer &peer) { peer.idle(std::chrono::seconds(10)); });
    Client c;
    test::Stopwatch watch;
    Result r =
        bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c, 300); });
    EXPECT_EQ(r, kWsaTimedOut);
    EXPECT_GE(watch.ms(), 290);
    // The upper bound lies far below the 10 seconds that the peer idles, so the wait was ended by
    // the client's own time-out and not by the server going away. The lower bound of 290 leaves 10
    // ms for rounding of the clock.
    EXPECT_LT(watch.ms(), 3000);
    EXPECT_EQ(c.session, nullptr);
}

TEST_F(Tls, PeerThatGoesSilentTimesOutReadsAndWrites) {
    TlsTestServer server(config(certs().good),
                         [](TlsPeer &peer) { peer.idle(std::chrono::seconds(20)); });
    Client c;
    ASSERT_EQ(
        bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); }),
        kOk);
    bounded([&] {
        char buf[64];
        std::size_t got = 0;
        test::Stopwatch watch;
        // The session is used again for sending below, so a read that times out must leave it in
        // working order.
        EXPECT_EQ(plat::tls::recv_some(*c.session, c.fd(), buf, sizeof buf, got,
                                       plat::monotonic_ms() + 300),
                  kWsaTimedOut);
        EXPECT_GE(watch.ms(), 290);
        EXPECT_LT(watch.ms(), 3000);

        // The peer reads nothing: once the socket buffers are full, no
        // progress for the time-out gives 10060.
        std::string chunk(1 << 20, 'y');
        Result r = kOk;
        long long last_call_ms = 0;
        // The first calls may succeed while the socket buffers still take data, so the number of
        // rounds is not fixed. The loop offers up to 256 MiB, and only the last call, the one that
        // fails, is held to the time limits.
        for (int i = 0; i < 256 && r == kOk; ++i) {
            test::Stopwatch call;
            r = plat::tls::send_all(*c.session, c.fd(), chunk.data(), chunk.size(), 300);
            last_call_ms = call.ms();
        }
        EXPECT_EQ(r, kWsaTimedOut);
        EXPECT_GE(last_call_ms, 290);
        EXPECT_LT(last_call_ms, 3000);
        return 0;
    });
}

TEST_F(Tls, SlowReaderKeepsTheSendGoingPastTheTimeOut) {
    // Progress restarts the time-out: a reader that takes a mebibyte every
    // 100 ms gets a 16 MiB send through although the whole takes far longer
    // than the 400 ms without progress that would fail it.
    constexpr std::size_t kSize = 16u << 20;
    std::atomic<std::size_t> taken{0};
    TlsTestServer server(config(certs().good), [&](TlsPeer &peer) {
        std::string piece;
        // Sixteen pieces of 1 MiB with 100 ms after each make about 1.6 seconds of pauses. A
        // single pause is well below the 400 ms limit, while their sum is well above it.
        while (taken < kSize && peer.read_exact(1u << 20, piece)) {
            taken += piece.size();
            peer.idle(std::chrono::milliseconds(100));
        }
    });
    Client c;
    ASSERT_EQ(
        bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); }),
        kOk);
    std::string data(kSize, 's');
    test::Stopwatch watch;
    EXPECT_EQ(bounded([&] {
                  return plat::tls::send_all(*c.session, c.fd(), data.data(), data.size(), 400);
              }),
              kOk);
    // Without this check the test could pass on a transfer that finished within the time-out and
    // so never needed it to restart.
    EXPECT_GT(watch.ms(), 400);
}

TEST_F(Tls, PeerThatEndsTheConnection) {
    enum class End { CloseNotify, Close, Reset };
    struct Row {
        const char *what;
        End end;
        Result expected;  // of the read after the data
    } rows[] = {
        {"close_notify, then close", End::CloseNotify, kOk},
        {"close without close_notify", End::Close, kOk},
        {"reset", End::Reset, kWsaConnReset},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TlsTestServer server(config(certs().good), [&](TlsPeer &peer) {
            if (row.end == End::Reset) {
                // Gives the client time to finish its side of the handshake. A reset sent at once
                // could overtake the client's reading of the last handshake bytes and make
                // open_tls fail, which is not the case under test.
                peer.idle(std::chrono::milliseconds(50));
                peer.reset();
                return;
            }
            peer.write_all("bye\r\n");
            if (row.end == End::CloseNotify) peer.close_notify();
            peer.close();
        });
        Client c;
        ASSERT_EQ(
            bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); }),
            kOk);
        bounded([&] {
            std::string data;
            if (row.end != End::Reset) {
                EXPECT_EQ(read_n(c, 5, data), kOk);
                EXPECT_EQ(data, "bye\r\n");
            }
            char buf[16];
            std::size_t got = 99;
            // An end with or without close_notify gives the same answer here, kOk and no bytes;
            // only a reset is an error. Even then got must be set to 0.
            EXPECT_EQ(plat::tls::recv_some(*c.session, c.fd(), buf, sizeof buf, got,
                                           plat::monotonic_ms() + 5000),
                      row.expected);
            EXPECT_EQ(got, 0u);
            return 0;
        });
    }
}

TEST_F(Tls, SendingAfterThePeerHasGoneFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action: a write that raised it would end the test.
    std::signal(SIGPIPE, SIG_DFL);
    TlsTestServer server(config(certs().good), [](TlsPeer &peer) { peer.close(); });
    Client c;
    ASSERT_EQ(
        bounded([&] { return open_tls(server, options_for(kName, certs().ca.ca_file()), c); }),
        kOk);
    Result r = bounded([&] {
        std::string rest;
        EXPECT_EQ(read_n(c, 1, rest), kOk);
        EXPECT_EQ(rest, "");  // the peer has closed
        std::string chunk(65536, 'z');
        Result sent = kOk;
        // The first writes after the peer's close can still succeed, because the kernel accepts
        // them before the peer's reset has come back. The pause in each round gives the reset time
        // to arrive, and the limit of 200 rounds keeps the loop finite.
        for (int i = 0; i < 200 && sent == kOk; ++i) {
            sent = plat::tls::send_all(*c.session, c.fd(), chunk.data(), chunk.size(), 2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sent;
    });
    EXPECT_EQ(r, kWsaConnReset);
}

TEST_F(Tls, MovesSixteenMebibytesEachWay) {
    constexpr std::size_t kSize = 16u << 20;
    const std::string up = random_bytes(kSize, 1);
    const std::string down = random_bytes(kSize, 2);
    // Filled in by the handler, so it is declared before the server and compared only after the
    // server has been destroyed.
    std::string received;
    auto server = std::make_unique<TlsTestServer>(config(certs().good), [&](TlsPeer &peer) {
        // The server takes the whole upload before it writes, so the two sides never both block in
        // a send while neither of them reads.
        if (peer.read_exact(kSize, received)) peer.write_all(down);
        peer.close_notify();
    });
    Client c;
    ASSERT_EQ(
        bounded([&] { return open_tls(*server, options_for(kName, certs().ca.ca_file()), c); }),
        kOk);
    test::Stopwatch watch;
    std::string back;
    bounded([&] {
        EXPECT_EQ(plat::tls::send_all(*c.session, c.fd(), up.data(), up.size(), 10000), kOk);
        // With kSize alone the read would stop at the last expected byte. Asking for one more
        // makes it run on to the end of the connection, so surplus bytes would show in the
        // comparison and a failed close in the result.
        EXPECT_EQ(read_n(c, kSize + 1, back, 20000), kOk);  // one more: the close follows
        return 0;
    });
    std::printf("32 MiB over TLS in %lld ms\n", watch.ms());
    server.reset();  // the handler has finished with received
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two texts of 16 MiB.
    EXPECT_TRUE(received == up) << "server received " << received.size() << " bytes";
    EXPECT_TRUE(back == down) << "client received " << back.size() << " bytes";
}

TEST_F(Tls, ManyThreadsHandshakeAtOnce) {
    constexpr int kThreads = 32;
    TlsTestServer server(config(certs().good), TlsTestServer::echo);
    // Starting at 1 keeps a slot that was never written from passing as kOk. The threads write to
    // different elements and the vector is not resized, so no lock is needed.
    std::vector<Result> results(kThreads, 1);
    bounded(std::chrono::seconds(60), [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value because the loop changes it while the threads run; the other
            // captures are references to objects that outlive the join.
            threads.emplace_back([&, i] {
                Client c;
                Result r = open_tls(server, options_for(kName, certs().ca.ca_file()), c);
                if (r == kOk) {
                    std::string line = "ping " + std::to_string(i) + "\r\n", back;
                    r = plat::tls::send_all(*c.session, c.fd(), line.data(), line.size(), 5000);
                    if (r == kOk) r = read_n(c, line.size(), back);
                    // 2 marks an echo with the wrong contents, which would otherwise be lost
                    // because both calls returned kOk.
                    if (r == kOk && back != line) r = 2;
                    plat::tls::close_notify(*c.session, c.fd());
                }
                results[static_cast<std::size_t>(i)] = r;
            });
        }
        // Joined before the lambda returns: destroying a std::thread that is still joinable ends
        // the program, and results may be read only once the writers are done.
        for (std::thread &t : threads) t.join();
        return 0;
    });
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], kOk) << i;
    EXPECT_EQ(server.handshakes(), kThreads);
}

}  // namespace
}  // namespace tsk
