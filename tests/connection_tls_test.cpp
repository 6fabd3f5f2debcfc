// Connections upgraded to TLS in place: after STARTTLS and from the first
// byte, the same reply readers and time-outs over the session, and
// close_notify at the end.

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "pop3/pop3.h"
#include "smtp/command.h"
#include "support/harness.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace tsk::test {
namespace {

// Besides standing for a refused reply, this is what the bulk reading loop below returns when the
// stream ends before the end line.
constexpr Result kFail = 4242;
constexpr const char *kAddress = "127.0.60.2";  // the TLS test server's default address

// The authority and the server certificate are made once and shared by the tests of the suite.
// config() hands the certificate to the server and options() makes the client trust its issuer, so
// the two must come from the same pair.
class ConnectionOverTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        // The client checks the server under its IP address, so the certificate has to name that
        // address as well as the DNS name.
        leaf_ = new TestCa::Leaf(ca_->issue("tls.tessik.test", {"DNS:tls.tessik.test",
                                                                 std::string("IP:") + kAddress}));
    }
    static void TearDownTestSuite() {
        delete leaf_;
        delete ca_;
        leaf_ = nullptr;
        ca_ = nullptr;
    }
    // True starts TLS with the first byte; with false the handler speaks plain text until it calls
    // start_tls() itself.
    static TlsTestServer::Config config(bool implicit) {
        TlsTestServer::Config c;
        c.cert_file = leaf_->cert_file;
        c.key_file = leaf_->key_file;
        c.start_tls = implicit;
        return c;
    }
    static plat::tls::Options options() {
        plat::tls::Options o;
        o.host_name = kAddress;
        o.ca_file = ca_->ca_file().c_str();
        return o;
    }

private:
    static TestCa *ca_;
    static TestCa::Leaf *leaf_;
};
TestCa *ConnectionOverTls::ca_ = nullptr;
TestCa::Leaf *ConnectionOverTls::leaf_ = nullptr;

TEST_F(ConnectionOverTls, StartTlsUpgradesTheConnectionInPlace) {
    std::atomic<bool> tls_seen{false};
    std::string over_tls;  // what the server read after its handshake
    // Declared after the variables its handler captures, so the server is destroyed before them
    // even when a failed ASSERT leaves the test early.
    auto server = std::make_unique<TlsTestServer>(config(false), [&](TlsPeer &peer) {
        std::string line;
        // read_line keeps the line end, hence the CR LF in the comparison.
        if (!peer.write_all("220 ready\r\n") || !peer.read_line(line) || line != "STARTTLS\r\n")
            return;
        if (!peer.write_all("220 go ahead\r\n") || !peer.start_tls()) return;
        tls_seen = peer.tls();
        if (!peer.read_line(line)) return;
        over_tls += line;
        // A reply in two records, the next reply in the same record as its end.
        peer.write_all("250-mail.test\r\n250-AUTH PLAIN\r\n");
        // The idle time puts the first two lines and the last one in separate records, so the
        // reply reader has to wait for more after it has used up a whole record.
        peer.idle(std::chrono::milliseconds(50));
        peer.write_all("250 SIZE\r\n221 bye\r\n");
        char rest[256];
        long n;
        while ((n = peer.read_some(rest, sizeof rest)) > 0)
            over_tls.append(rest, static_cast<std::size_t>(n));
    });
    plat::Socket sock;
    ASSERT_EQ(plat::connect_host(server->host().c_str(), server->port(), 5000, sock), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "220", kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "STARTTLS", "220", kFail); }), kOk);
    ASSERT_EQ(bounded([&] { return plat::start_tls(sock, options()); }), kOk);
    EXPECT_TRUE(sock.tls_active());
    // A second upgrade of the same connection is refused.
    EXPECT_EQ(plat::start_tls(sock, options()), TSKERR_TLS_HANDSHAKE);
    SMTPReply reply;
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "EHLO me", "250", kFail, &reply); }), kOk);
    EXPECT_EQ(std::string(reply.text), "250-mail.test\n250-AUTH PLAIN\n250 SIZE\n");
    // The "221 bye" was sent before QUIT, together with the end of the previous reply. The server
    // does not answer QUIT, so this passes only if the read-ahead survived the EHLO call.
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "QUIT", "221", kFail); }), kOk);
    sock.close();  // close_notify ends the server's read loop
    // The server is gone before the text gathered by its handler is read below.
    server.reset();
    EXPECT_TRUE(tls_seen);
    EXPECT_EQ(over_tls, "EHLO me\r\nQUIT\r\n");
}

TEST_F(ConnectionOverTls, ImplicitTlsCarriesStatusLinesListsAndMessageData) {
    std::string data;
    // At least 300000 bytes exceed the 16384 a TLS record can carry, so the message spans 19
    // records or more.
    for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\r\n";
    data += ".\r\n";
    std::string heard;
    auto server = std::make_unique<TlsTestServer>(config(true), [&](TlsPeer &peer) {
        std::string line;
        peer.write_all("+OK hi\r\n");
        if (!peer.read_line(line)) return;
        heard += line;
        // Everything after CAPA goes out in one write: the status line, the list, a second status
        // line, the message and the answer to QUIT. Each client call must therefore stop exactly
        // at the end of its own part.
        peer.write_all("+OK caps\r\nUSER\r\n..X\r\n.\r\n+OK 1 message\r\n" + data + "+OK bye\r\n");
        char rest[256];
        long n;
        while ((n = peer.read_some(rest, sizeof rest)) > 0) heard.append(rest, static_cast<std::size_t>(n));
    });
    POP3Link link;
    ASSERT_EQ(plat::connect_host(server->host().c_str(), server->port(), 5000, link.sock), kOk);
    // The handshake comes before the greeting is read, as the server speaks nothing but TLS on
    // this connection.
    ASSERT_EQ(bounded([&] { return plat::start_tls(link.sock, options()); }), kOk);
    EXPECT_EQ(bounded([&] { return POP3Command(link, {}, nullptr, 0, kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return POP3Command(link, "CAPA", nullptr, 0, kFail); }), kOk);
    char caps[64];
    std::size_t size = 0;
    // Set to true so that the false expected below has to come from the call.
    bool cut = true;
    EXPECT_EQ(bounded([&] { return POP3MultiLine(link, caps, sizeof caps, size, cut); }), kOk);
    EXPECT_EQ(std::string(caps, size), "USER\n.X\n");
    EXPECT_FALSE(cut);
    EXPECT_EQ(bounded([&] { return POP3Command(link, {}, nullptr, 0, kFail); }), kOk);
    // The message data in bulk, through the read-ahead, up to its end line.
    std::string got;
    // One scanner serves the whole loop because the end line can be split between two views; a
    // fresh one per view would miss it.
    POP3EndScan scan;
    Result r = bounded([&] {
        for (;;) {
            const char *p = nullptr;
            std::size_t n = 0;
            // No error but no bytes means the stream ended early, which is turned into kFail so
            // that a short message cannot pass.
            if (Result rc = plat::recv_view(link.sock, p, n); rc != kOk || n == 0) return rc ? rc : kFail;
            std::size_t end = scan.feed(p, n);
            // The scanner's result is the offset just past the end line. Taking no more than that
            // leaves "+OK bye" for the QUIT below.
            std::size_t take = end == POP3EndScan::kNotFound ? n : end;
            got.append(p, take);
            // recv_view only shows the bytes; without this step the next round would get the same
            // ones again.
            link.sock.consume(take);
            if (end != POP3EndScan::kNotFound) return kOk;
        }
    });
    EXPECT_EQ(r, kOk);
    // Compared as a plain truth value so that a mismatch prints two sizes, not two texts of 300000
    // bytes.
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(bounded([&] { return POP3Command(link, "QUIT", nullptr, 0, kFail); }), kOk);
    link.sock.close();
    server.reset();
    EXPECT_EQ(heard, "CAPA\r\nQUIT\r\n");
}

TEST_F(ConnectionOverTls, DrippingReplyOverTlsEndsAtTheDeadline) {
    auto server = std::make_unique<TlsTestServer>(config(true), [](TlsPeer &peer) {
        // 200 lines at 10 ms take about 2 s, beyond the 1500 ms bound, and no final "250 " line
        // ever comes. The write fails once the client has left, which ends the handler.
        for (int i = 0; i < 200; ++i) {
            if (!peer.write_all("250-more\r\n")) return;
            peer.idle(std::chrono::milliseconds(10));
        }
    });
    plat::Socket sock;
    ASSERT_EQ(plat::connect_host(server->host().c_str(), server->port(), 500, sock), kOk);
    ASSERT_EQ(bounded([&] { return plat::start_tls(sock, options()); }), kOk);
    // Started after the handshake, so that the 500 ms given at connect time are measured for the
    // reply alone.
    Stopwatch clock;
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "250", kFail); }), kWsaTimedOut);
    EXPECT_GE(clock.ms(), 450);
    EXPECT_LT(clock.ms(), 1500);
}

}  // namespace
}  // namespace tsk::test
