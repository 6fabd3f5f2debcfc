// Connections against slow, silent and hostile servers: sends and whole
// replies bounded by the receive time-out (also under a periodic signal),
// slow but moving message data still arriving, the read-ahead kept between
// replies, the reply text for callers that parse it, IPv6 hosts, and the
// refusal to start TLS over bytes the server sent ahead.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "pop3/pop3.h"
#include "smtp/command.h"
#include "smtp/deliver.h"
#include "smtp_wire.h"
#include "support/harness.h"
#include "support/script_server.h"

namespace tsk::test {
namespace {

using namespace std::string_literals;

// Handed to the commands as the result for a reply that does not fit, so a test can tell a refused
// reply from a time-out or a success.
constexpr Result kFail = 4242;

// Reserving the full length first lets a text of 80 bytes times 400000, which is 32,000,000 bytes,
// grow without copying itself again and again.
std::string repeated(const std::string &line, std::size_t times) {
    std::string out;
    out.reserve(line.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += line;
    return out;
}

// ---- sends --------------------------------------------------------------------------------

TEST(ConnectionSend, RelayThatStopsReadingAfter354EndsAtTheTimeOut) {
    // Far more message data than the socket buffers of both sides hold; the
    // relay reads nothing for 5 s after 354.
    const std::string text = repeated(std::string(78, 'm') + "\r\n", 400000);  // 32 MB
    // Four client lines are answered before 354. The pause of 5000 ms has to stay longer than the
    // 4000 ms checked below, or a send that merely waits for the relay to resume would pass
    // unnoticed.
    ScriptServer server(25, Script().send("220 hi\r\n").line().send("250 hi\r\n").line()
                                .send("250 ok\r\n").line().send("250 ok\r\n").line()
                                .send("354 go\r\n").pause(5000));
    Stopwatch clock;
    Result r = bounded([&] {
        return SMTPDeliver(server.host().c_str(), "a@b.test", "c@d.test", nullptr, nullptr, "s",
                           text.c_str(), nullptr, nullptr, nullptr, nullptr, 1);
    });
    long long ms = clock.ms();
    EXPECT_EQ(r, kWsaTimedOut);
    // The last argument above, 1, is a time-out in seconds. The lower bound sits a little under
    // it, and shows that the send really waited instead of failing at once.
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 4000) << "the send waited for the relay to read again";
    std::string wire = server.received();
    // The received bytes include the commands as well, so a count below the message size proves
    // that part of the message stayed behind and the send was truly blocked.
    EXPECT_LT(wire.size(), text.size()) << "the whole message went out";
}

// ---- whole replies within the time-out ----------------------------------------------------

// A reply that keeps coming without completing: bytes arrive well within the
// time-out each, but the reply as a whole does not.
TEST(ConnectionReplies, DrippingAndEndlessRepliesEndAtTheDeadline) {
    struct Case {
        const char *name;
        Script script;
        const char *expected;  // the SMTP code awaited; null: a POP3 status line
    };
    // With a time-out of 500 ms, every gap here (100 or 10 ms) is short enough to satisfy a limit
    // per read. The whole replies take far longer: 17 bytes at 100 ms need about 1.7 s, and 3010
    // or 3006 bytes in tens at 10 ms need about 3 s. Both lie above the 1500 ms bound, so a
    // deadline that restarts with each read fails the test.
    const Case cases[] = {
        {"greeting one byte at a time", Script().send_pieces("220 hello there\r\n", 1, 100), "220"},
        {"endless 250- lines",
         Script().send_pieces(repeated("250-more\r\n", 300) + "250 done\r\n", 10, 10), "250"},
        {"endless POP3 status line",
         Script().send_pieces("+OK " + std::string(3000, 'x') + "\r\n", 10, 10), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.expected == nullptr ? 110 : 25, c.script);
        Stopwatch clock;
        Result r;
        if (c.expected == nullptr) {
            POP3Link link;
            ASSERT_EQ(plat::connect_host(server.host().c_str(), 110, 500, link.sock), kOk);
            // An empty command sends nothing, so this call just reads the status line the server
            // volunteers.
            r = bounded([&] { return POP3Command(link, {}, nullptr, 0, kFail); });
        } else {
            plat::Socket sock = connect_to(server, 500);
            // A null command likewise skips the send and goes straight to reading the reply.
            r = bounded([&] { return SMTPCommand(sock, nullptr, c.expected, kFail); });
        }
        long long ms = clock.ms();
        EXPECT_EQ(r, kWsaTimedOut);
        EXPECT_GE(ms, 450);
        EXPECT_LT(ms, 1500);
    }
}

TEST(ConnectionReplies, SlowButMovingMessageDataStillArrives) {
    // Each piece comes within the 400 ms time-out, the whole takes 3 s, at
    // about 2.8 KB/s: above the least rate of 1 KiB/s.
    const std::string data = repeated("line of the message\r\n", 400) + ".\r\n";
    // The data is 400 lines of 21 bytes plus the 3-byte end line, 8403 bytes. Pieces of 8403 / 20
    // + 1 = 421 bytes make 20 pieces, and at 150 ms apiece that gives the 3 s.
    ScriptServer server(110, Script().send("+OK\r\n").line().send("+OK\r\n").line()
                                 .send("+OK\r\n").line().send("+OK\r\n")
                                 .send_pieces(data, data.size() / 20 + 1, 150)
                                 .line().send("+OK bye\r\n"));
    TempDir dir;
    plat::File file;
    ASSERT_EQ(plat::create_always(dir.file("m").c_str(), file), kOk);
    Stopwatch clock;
    Result r = bounded([&] { return POP3Retrieve(server.host().c_str(), "a", "b", 0, file, 400); });
    EXPECT_EQ(r, kOk);
    // Running for more than six times the 400 ms time-out shows that message data, unlike a reply,
    // is not held to one deadline for the whole.
    EXPECT_GE(clock.ms(), 2500);
    ASSERT_EQ(plat::close(file), kOk);
    // The stored file keeps the closing "." line, since the expected data includes it. The message
    // index 0 passed above appears as RETR 1 on the wire.
    EXPECT_EQ(read_file(dir.file("m")), data);
    EXPECT_EQ(server.received(), "USER a\r\nPASS b\r\nRETR 1\r\nQUIT\r\n");
}

// ---- a periodic signal in the host ----------------------------------------------------------

void on_alarm(int) {}

// SIGALRM every 100 ms, delivered to the thread that creates it, for the
// life of the object; the previous handler comes back afterwards.
class PeriodicAlarm {
public:
    // The handler goes in before the timer is armed, because the default action of SIGALRM would
    // end the test process at the first tick.
    PeriodicAlarm() {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;  // no SA_RESTART: waits see EINTR
        sigemptyset(&sa.sa_mask);
        EXPECT_EQ(::sigaction(SIGALRM, &sa, &old_), 0);
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGALRM;
        // The timer signals one chosen thread, so the object must be created on the thread whose
        // waits are to be interrupted. The thread id is written through the C library's internal
        // field name.
        ev._sigev_un._tid = static_cast<pid_t>(::gettid());
        EXPECT_EQ(::timer_create(CLOCK_MONOTONIC, &ev, &timer_), 0);
        // The first pair is the interval and the second the first expiry, both 100,000,000 ns or
        // 100 ms. A zero first expiry would leave the timer disarmed.
        itimerspec every{{0, 100000000}, {0, 100000000}};
        EXPECT_EQ(::timer_settime(timer_, 0, &every, nullptr), 0);
    }
    // The timer goes first. In the opposite order a tick could arrive after the old handler is
    // back, and meet the default action.
    ~PeriodicAlarm() {
        ::timer_delete(timer_);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    // A copy would delete the same timer and restore the same handler a second time.
    PeriodicAlarm(const PeriodicAlarm &) = delete;
    PeriodicAlarm &operator=(const PeriodicAlarm &) = delete;

private:
    struct sigaction old_ {};
    timer_t timer_{};
};

// With a tick every 100 ms and a time-out of 700 ms, a wait that begins again with its full time
// after each interruption would never run out by itself. It would last until the server's pause
// ends at 4000 ms, well past the 2000 ms bound.
TEST(ConnectionSignals, PeriodicSignalDoesNotExtendTheTimeOut) {
    for (bool pop3 : {false, true}) {
        SCOPED_TRACE(pop3 ? "POP3 greeting" : "SMTP greeting");
        ScriptServer server(pop3 ? 110 : 25, Script().pause(4000));
        Stopwatch clock;
        Result r = bounded(std::chrono::seconds(10), [&] {
            // Created inside the lambda, so that the ticks reach the thread that does the waiting,
            // whichever one runs it.
            PeriodicAlarm alarm;
            if (pop3) {
                // The file is left unopened because the greeting never comes, so there is no
                // message data to write.
                plat::File none;
                return POP3Retrieve(server.host().c_str(), "a", "b", 0, none, 700);
            }
            plat::Socket sock = connect_to(server, 700);
            return SMTPCommand(sock, nullptr, "220", kFail);
        });
        long long ms = clock.ms();
        EXPECT_EQ(r, kWsaTimedOut);
        EXPECT_GE(ms, 650);
        EXPECT_LT(ms, 2000);
    }
}

// ---- the read-ahead and the reply text ------------------------------------------------------

TEST(ConnectionReadAhead, ReplyTextIsKeptAndWhatFollowsStaysForTheNextReply) {
    // The s suffix makes this a std::string that keeps the NUL inside "PIPE\0LINING"; as a plain C
    // string the script would stop there. Three replies leave in one send, which puts two of them
    // into the read-ahead.
    ScriptServer server(25, Script().line().send("250-mail.test greets\r\n250-PIPE\0LINING\r\n"
                                                 "250 STARTTLS\r\n221 next\r\n502 no\r\n"s)
                                .line().send(std::string(5000, 'y') + "\r\n"));
    plat::Socket sock = connect_to(server, 2000);
    SMTPReply reply;
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "EHLO me", "250", kFail, &reply); }), kOk);
    // In the reply text a line's CR LF becomes a single LF and the NUL is dropped, while the codes
    // at the line starts remain.
    EXPECT_EQ(std::string(reply.text, reply.size), "250-mail.test greets\n250-PIPELINING\n"
                                                   "250 STARTTLS\n");
    EXPECT_FALSE(reply.cut);
    // Unread bytes keep their raw form, CR LF included, as line splitting happens when a reply is
    // taken.
    EXPECT_EQ(std::string(sock.pending_data(), sock.pending_size()), "221 next\r\n502 no\r\n");
    // No command is sent here: the reply is served from the bytes already held, and it replaces
    // the earlier text.
    EXPECT_EQ(SMTPCommand(sock, nullptr, "221", kFail, &reply), kOk);
    EXPECT_EQ(std::string(reply.text), "221 next\n");
    // A refused reply keeps its text too.
    EXPECT_EQ(SMTPCommand(sock, nullptr, "250", kFail, &reply), kFail);
    EXPECT_EQ(std::string(reply.text), "502 no\n");
    // A line is kept to 1023 characters, the text to 4095 bytes.
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "NOOP", "250", kFail, &reply); }), kFail);
    // Of 5000 characters the first 1023 stay, plus the line feed. The result is kFail because the
    // line does not begin with 250.
    EXPECT_EQ(std::string(reply.text), std::string(1023, 'y') + "\n");
    sock.close();
    EXPECT_EQ(server.received(), "EHLO me\r\nNOOP\r\n");
}

TEST(ConnectionReadAhead, ContinuationLinesBeyondTheTextLimitAreCut) {
    // Five such lines take 1001 bytes each in the text, 5005 in total, over the limit of 4095.
    // Four fit whole (4004 bytes) and the fifth is cut after 91.
    const std::string line = "250-" + std::string(996, 'c') + "\r\n";  // 1000 characters
    ScriptServer server(25, Script().send(repeated(line, 5) + "250 end\r\n"));
    plat::Socket sock = connect_to(server, 2000);
    SMTPReply reply;
    // Cutting the text does not fail the command: the lines are still read up to "250 end", which
    // decides the result.
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "250", kFail, &reply); }), kOk);
    EXPECT_TRUE(reply.cut);
    EXPECT_EQ(reply.size, sizeof reply.text - 1);
    EXPECT_EQ(std::strlen(reply.text), reply.size);
    EXPECT_EQ(std::string(reply.text, 1001), line.substr(0, 1000) + "\n");
}

TEST(ConnectionReadAhead, POP3MultiLineResponse) {
    struct Case {
        const char *name;
        std::string sent;
        // The capacity counts the closing NUL, so 5 leaves room for four characters of text.
        std::size_t capacity;
        Result result;
        std::string text;
        bool cut;
        std::string left;  // what stays for the next read
    };
    // In the first case "..STLS" loses its stuffed dot, the NUL vanishes and the lone "." ends the
    // list. In the third, the text would be "ABCDEF\nGH\n" but stops at "ABCD"; the remaining
    // lines are still consumed, so the next read starts at "rest". A connection lost early keeps
    // the lines that did arrive.
    const Case cases[] = {
        {"stuffed line and terminator", "+OK\r\nUSER\r\n..STLS\r\nSASL\0 PLAIN\r\n.\r\n+OK next"s,
         256, kOk, "USER\n.STLS\nSASL PLAIN\n", false, "+OK next"},
        {"empty list", "+OK\r\n.\r\n", 256, kOk, "", false, ""},
        {"cut to capacity", "+OK\r\nABCDEF\r\nGH\r\n.\r\nrest", 5, kOk, "ABCD", true, "rest"},
        {"closed before the end line", "+OK\r\nUSER\r\n", 256, POP3ERR_LOST, "USER\n", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(110, Script().send(c.sent).close());
        POP3Link link;
        ASSERT_EQ(plat::connect_host(server.host().c_str(), 110, 2000, link.sock), kOk);
        // The status line must be taken first, since the list reader starts directly after it.
        ASSERT_EQ(bounded([&] { return POP3Command(link, {}, nullptr, 0, kFail); }), kOk);
        // The filler and the odd size 99 make sure that the text, its closing NUL and its length
        // were written by the call and were not there beforehand.
        std::string text(c.capacity, 'z');
        std::size_t size = 99;
        bool cut = false;
        EXPECT_EQ(bounded([&] { return POP3MultiLine(link, text.data(), text.size(), size, cut); }),
                  c.result);
        EXPECT_EQ(std::string(text.data(), size), c.text);
        EXPECT_EQ(text[size], '\0');
        EXPECT_EQ(cut, c.cut);
        EXPECT_EQ(std::string(link.sock.pending_data(), link.sock.pending_size()), c.left);
    }
}

// ---- hosts and ports --------------------------------------------------------------------------

int nodelay_of(const plat::Socket &sock) {
    int on = -1;
    socklen_t len = sizeof on;
    EXPECT_EQ(::getsockopt(static_cast<int>(sock.native()), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    return on;
}

TEST(ConnectionHosts, Ipv6LiteralsWithAndWithoutBrackets) {
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        // Held by pointer so that construction can fail inside the try block while the server
        // lives on to the end of the loop body.
        std::unique_ptr<ScriptServer> server;
        try {
            server = std::make_unique<ScriptServer>(ScriptServer::Ipv6{},
                                                    Script().send("220 v6\r\n").line());
        } catch (const std::exception &e) {
            // Skipping returns from the whole test, so the second spelling is not tried either.
            GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
        }
        plat::Socket sock;
        ASSERT_EQ(plat::connect_host(host, server->port(), 2000, sock), kOk);
        EXPECT_NE(nodelay_of(sock), 0);
        EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "220", kFail); }), kOk);
        // With no expected code the call returns after sending. The script sends nothing after
        // this line, so waiting for a reply would not give kOk.
        EXPECT_EQ(SMTPCommand(sock, "QUIT", nullptr, kFail), kOk);
        sock.close();
        EXPECT_EQ(server->received(), "QUIT\r\n");
    }
}

TEST(ConnectionHosts, Ipv4HostsAndLookupFailures) {
    ScriptServer server(2525, Script().send("220 v4\r\n"));
    plat::Socket sock;
    ASSERT_EQ(plat::connect_host(server.host().c_str(), 2525, 2000, sock), kOk);
    EXPECT_NE(nodelay_of(sock), 0);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "220", kFail); }), kOk);
    // The same codes as an IPv4-only lookup gives (no network: "try again").
    Result r = plat::connect_host("no-such-host.invalid", 25, 1000, sock);
    EXPECT_TRUE(r == kWsaHostNotFound || r == 11002) << r;
    // The same object held the open connection to the IPv4 server, so a failed connect leaves it
    // closed and not on its former peer.
    EXPECT_FALSE(sock.is_open());
    // An unclosed bracket, empty brackets and a non-hexadecimal group. Any of the four lookup
    // codes 11001 to 11004 is accepted.
    for (const char *bad : {"[::1", "[]", "::zz"}) {
        r = plat::connect_host(bad, 25, 1000, sock);
        EXPECT_GE(r, 11001u) << bad;
        EXPECT_LE(r, 11004u) << bad;
    }
}

// Texts a lenient parser would read as the server's address connect nowhere.
TEST(ConnectionHosts, LenientAddressFormsDoNotConnect) {
    // The server really listens, so a text wrongly read as its address would connect and show up
    // below.
    ScriptServer server(2525, Script().send("220 v4\r\n"));
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(std::sscanf(server.host().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    char hex_form[32], number_form[32];
    std::snprintf(hex_form, sizeof hex_form, "0x%x.%u.%u.%u", a, b, c, d);
    std::snprintf(number_form, sizeof number_form, "%u", (a << 24) | (b << 16) | (c << 8) | d);
    for (const std::string &host : {server.host() + " junk", std::string(hex_form),
                                    std::string(number_form), server.host() + "\nx"}) {
        SCOPED_TRACE(host);
        plat::Socket sock;
        EXPECT_EQ(plat::connect_host(host.c_str(), 2525, 1000, sock), kWsaHostNotFound);
        EXPECT_FALSE(sock.is_open());
        std::uint32_t addr = 0;
        // The plain lookup must refuse the same texts as the connect does.
        EXPECT_EQ(plat::resolve_ipv4(host.c_str(), addr), kWsaHostNotFound);
    }
    server.received();
    EXPECT_FALSE(server.connected());
}

// ---- TLS over the connection --------------------------------------------------------------------

TEST(ConnectionTls, BytesSentAheadOfTheHandshakeAreRefused) {
    // A server that sends more after its STARTTLS reply: those bytes would
    // pass as protected once TLS is on.
    ScriptServer server(25, Script().send("220 ready\r\n").line().send("220 go ahead\r\nEVIL\r\n")
                                .pause(300));
    plat::Socket sock = connect_to(server, 2000);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "220", kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "STARTTLS", "220", kFail); }), kOk);
    // "EVIL\r\n" has to be in the read-ahead already, or the refusal below would prove nothing.
    ASSERT_GT(sock.pending_size(), 0u);
    plat::tls::Options options;
    options.host_name = "mail.tessik.test";
    // The server's pause keeps the connection open meanwhile, so the refusal comes from the
    // waiting bytes and not from a lost peer.
    EXPECT_EQ(plat::start_tls(sock, options), TSKERR_TLS_HANDSHAKE);
    EXPECT_FALSE(sock.tls_active());
    sock.close();
    EXPECT_EQ(server.received(), "STARTTLS\r\n");  // no handshake began
}

}  // namespace
}  // namespace tsk::test
