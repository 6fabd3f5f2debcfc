// Logins with OAuth2 tokens and with password commands against scripted
// servers over TLS: the exact SASL text of each mechanism, the choice that
// auth = auto makes, a refused token with the server's JSON challenge, and
// token commands that fail. Every byte the server reads is compared; "[TLS]"
// marks where the server's handshake succeeded.

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pop3/pop3.h"
#include "sasl/sasl.h"
#include "smtp/deliver.h"
#include "smtp/header_fields.h"
#include "smtp/route.h"
#include "support/harness.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace tsk {
namespace {

using test::bounded;
using test::TestCa;
using test::TlsPeer;
using test::TlsTestServer;
using test::visible;

// Checks SMTPDeliver and POP3Retrieve by playing a fixed list of server steps and comparing the
// recorded client lines with the expected dialogue. smtp_send and pop3_fetch build the step list
// around a test's login steps, and OAuthLogin::serve runs it on a local server and returns the
// recording. The port is known only once that server listens, so it is put into the settings
// inside the callback and into the expected OAUTHBEARER text afterwards. Result code, port, wire
// text and log come back together in a Sent, and the tests search the log for notes that must be
// there and login data that must not.
constexpr const char *kName = "oauth.tessik.test";  // 127.0.63.2 in the tests' hosts file
constexpr const char *kAddress = "127.0.63.2";

// base64 of "user=jane@example.org^Aauth=Bearer ya29.tok-123^A^A"
constexpr const char *kXOAuth2Jane =
    "dXNlcj1qYW5lQGV4YW1wbGUub3JnAWF1dGg9QmVhcmVyIHlhMjkudG9rLTEyMwEB";
// base64 of {"status":"401","schemes":"bearer","scope":"https://mail.google.com/"}
constexpr const char *kJsonChallenge =
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";

// A scripted server: send text, or read lines and record them.
struct Step {
    // Send writes text, Lines reads a number of lines, Data reads up to the line with a single
    // dot, and Tls performs the handshake in mid-connection. text matters only to Send and lines
    // only to Lines.
    enum Kind { Send, Lines, Data, Tls } kind;
    std::string text;
    int lines = 1;
};
Step send(std::string text) { return {Step::Send, std::move(text)}; }
Step lines(int n = 1) { return {Step::Lines, {}, n}; }
Step data() { return {Step::Data, {}, 1}; }  // message data up to its end line
Step tls() { return {Step::Tls, {}, 1}; }

// Plays the steps in order for one connection and gathers what the client sends in a single
// string. A failed read, write or handshake ends the script early, but what was recorded until
// then is kept, so a broken dialogue shows up as a difference in the comparison.
class Recorder {
public:
    explicit Recorder(std::vector<Step> steps) : steps_(std::move(steps)) {}
    void operator()(TlsPeer &peer) {
        // With TLS from the start the handshake is already done here, so the mark comes before the
        // first line read. After STLS the mark is added by the Tls step instead, which puts it
        // behind the plain-text commands.
        if (peer.tls()) add("[TLS]");
        std::string line;
        for (const Step &step : steps_) {
            if (step.kind == Step::Send) {
                if (!peer.write_all(step.text)) return;
                continue;
            }
            if (step.kind == Step::Tls) {
                if (!peer.start_tls()) return add("[TLS failed]");
                add("[TLS]");
                continue;
            }
            // For Data the second half of the condition keeps the loop going whatever the count
            // is, and only the end line breaks it.
            for (int i = 0; i < step.lines || step.kind == Step::Data; ++i) {
                if (!peer.read_line(line)) return;
                add(line);
                if (step.kind == Step::Data && line == ".\r\n") break;
            }
        }
        while (peer.read_line(line)) add(line);
    }
    std::string wire() {
        // The server's callback appends while the test may read, so both sides take the lock and
        // the reader gets a copy.
        std::lock_guard<std::mutex> hold(mutex_);
        return wire_;
    }

private:
    void add(const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex_);
        wire_ += text;
    }
    std::vector<Step> steps_;
    std::mutex mutex_;
    std::string wire_;
};

class OAuthLogin : public ::testing::Test {
public:
    // One CA and one certificate serve the whole suite. The certificate carries kName as its DNS
    // name, the same name that settings() gives as the server, so that the client can verify it.
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        leaf_ = new TestCa::Leaf(ca_->issue(kName, {std::string("DNS:") + kName}));
    }
    static void TearDownTestSuite() {
        delete leaf_;
        delete ca_;
    }
    void SetUp() override {
        std::uint32_t addr = 0;
        if (plat::resolve_ipv4(kName, addr) != kOk || addr != ::htonl(0x7f003f02))
            GTEST_SKIP() << kName << " does not name " << kAddress
                         << " here; scripts/test.sh runs the tests where it does";
    }

    // Settings for implicit TLS to the test server as jane@example.org.
    static cfg::HostSettings settings(cfg::AuthMech auth) {
        cfg::HostSettings hs;
        hs.present = true;
        hs.server = kName;
        hs.tls = cfg::TlsMode::Implicit;
        hs.ca_file = ca_->ca_file();
        hs.user = "jane@example.org";
        hs.auth = auth;
        hs.auth_set = true;
        return hs;
    }

    // Runs body(port) against a TLS-first server with the steps; returns what
    // the server read.
    template <class Body>
    static std::string serve(std::vector<Step> steps, Body body, bool tls_first = true) {
        // Shared with the server's callback, so the recorder lives as long as either side needs
        // it. The inner block destroys the server before wire() is read.
        auto recorder = std::make_shared<Recorder>(std::move(steps));
        {
            TlsTestServer::Config c;
            c.host = kAddress;
            c.cert_file = leaf_->cert_file;
            c.key_file = leaf_->key_file;
            c.io_timeout = std::chrono::seconds(5);
            c.start_tls = tls_first;
            TlsTestServer server(c, [recorder](TlsPeer &peer) { (*recorder)(peer); });
            body(server.port());
        }
        return recorder->wire();
    }

protected:
    static TestCa *ca_;
    static TestCa::Leaf *leaf_;
};
TestCa *OAuthLogin::ca_ = nullptr;
TestCa::Leaf *OAuthLogin::leaf_ = nullptr;

// ---- SMTP ----------------------------------------------------------------------------

struct Sent {
    // rc and port are filled in by the callback while the server runs, wire and log after it has
    // ended. An OAUTHBEARER comparison needs port, because that mechanism's text names it.
    Result rc = kOk;
    std::uint16_t port = 0;
    std::string wire;
    std::string log;
};

// Sends one message with settings hs; the server greets, offers auth_line in
// its EHLO reply, then runs login_steps.
Sent smtp_send(cfg::HostSettings hs, const std::string &auth_line, std::vector<Step> login_steps,
               std::uint32_t timeout_seconds = 5) {
    test::TempDir dir;
    // The one line read here is the client's EHLO. With empty login_steps the server says nothing
    // more after its EHLO reply, so a client that goes on to AUTH would be recorded but not
    // answered.
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250 " + auth_line + "\r\n")};
    for (Step &s : login_steps) steps.push_back(std::move(s));
    Sent out;
    out.wire = OAuthLogin::serve(std::move(steps), [&](std::uint16_t port) {
        out.port = port;
        hs.port = port;
        // The route is built from hs only after the port has been set in it. The transcript is
        // local to this callback, so its file is read back after the callback has ended.
        SmtpRoute route;
        ASSERT_EQ(SMTPRouteFor(hs, route), kOk);
        cfg::Transcript log;
        ASSERT_EQ(log.open(dir.file("t.log")), kOk);
        route.log = &log;
        out.rc = bounded([&] {
            return SMTPDeliver(route, "relay", "jane@example.org", "bob@example.net", nullptr,
                               nullptr, "Token", "Hello", nullptr, nullptr, nullptr, nullptr,
                               timeout_seconds);
        });
    });
    if (test::file_exists(dir.file("t.log"))) out.log = test::read_file(dir.file("t.log"));
    return out;
}

std::string ehlo() { return "[TLS]EHLO " + MachineFullName() + "\r\n"; }

// The reads are, in order, AUTH, MAIL, RCPT, DATA and the message itself, each followed by its
// reply. It fits only logins that send everything in the AUTH line; a mechanism with a challenge
// needs more steps.
std::vector<Step> accept_login_and_mail() {
    return {lines(), send("235 accepted\r\n"), lines(), send("250 ok\r\n"),
            lines(), send("250 ok\r\n"),       lines(), send("354 go\r\n"),
            data(), send("250 queued\r\n")};
}

// The shell's printf prints a real CR LF after the token. The expected texts hold the token
// without it, so both bytes must be stripped from the command's output.
constexpr const char *kTokenCommand = "printf 'ya29.tok-123\\r\\n'";

// The text a mechanism sends for jane, base64-encoded ("PORT": the server's port).
std::string auth_line(const char *mechanism, std::string raw, std::uint16_t port) {
    // The search is case-sensitive, so in "port=PORT" only the value is replaced: port 4711 gives
    // "port=4711". The XOAUTH2 and PLAIN texts hold no such word, so callers may pass 0 for them.
    std::size_t at = raw.find("PORT");
    if (at != std::string::npos) raw.replace(at, 4, std::to_string(port));
    return std::string("AUTH ") + mechanism + " " + sasl::base64(raw) + "\r\n";
}

// The literal is split before "auth" because a hex escape takes in every hex digit that follows:
// in "\x01auth" the letter a would become part of the number. The h of "host" and the p of "port"
// are no hex digits and need no split.
const std::string kBearerJane =
    "n,a=jane@example.org,\x01host=oauth.tessik.test\x01port=PORT\x01"
    "auth=Bearer ya29.tok-123\x01\x01";
const std::string kXOAuth2JaneRaw = "user=jane@example.org\x01" "auth=Bearer ya29.tok-123\x01\x01";

TEST_F(OAuthLogin, SmtpMechanismTexts) {
    struct Case {
        const char *name;
        cfg::AuthMech auth;
        bool token;
        const char *password_command;
        const char *offered;
        const char *mechanism;
        std::string raw;
    };
    // The auto cases fix the order of choice: OAUTHBEARER before XOAUTH2, and a token before a
    // password even when a password command is set. The PLAIN text needs its length spelled out,
    // as its first NUL would otherwise end the string: 1 + 16 + 1 + 15 = 33 bytes.
    const Case cases[] = {
        {"xoauth2 asked", cfg::AuthMech::XOAuth2, true, "", "AUTH PLAIN XOAUTH2 OAUTHBEARER",
         "XOAUTH2", kXOAuth2JaneRaw},
        {"auto takes OAUTHBEARER", cfg::AuthMech::Auto, true, "echo unused",
         "AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER", "OAUTHBEARER", kBearerJane},
        {"auto takes XOAUTH2 when it is the only token one", cfg::AuthMech::Auto, true, "",
         "AUTH LOGIN PLAIN XOAUTH2", "XOAUTH2", kXOAuth2JaneRaw},
        {"auto without a token: PLAIN with the command's password", cfg::AuthMech::Auto, false,
         "printf 'pw from command\\n'", "AUTH XOAUTH2 LOGIN PLAIN", "PLAIN",
         std::string("\0jane@example.org\0pw from command", 33)},
        {"oauthbearer asked", cfg::AuthMech::OAuthBearer, true, "", "AUTH XOAUTH2 OAUTHBEARER",
         "OAUTHBEARER", kBearerJane},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg::HostSettings hs = OAuthLogin::settings(c.auth);
        if (c.token) hs.token_command = kTokenCommand;
        hs.password_command = c.password_command;
        Sent s = smtp_send(hs, c.offered, accept_login_and_mail());
        EXPECT_EQ(s.rc, kOk);
        const std::string sent = auth_line(c.mechanism, c.raw, s.port);
        const std::string head = ehlo() + sent + "MAIL FROM:<jane@example.org>\r\n";
        // Only the start is compared, up to and including MAIL FROM. The message that follows is
        // not checked here, but the kOk above shows that the script ran to its end.
        EXPECT_EQ(visible(s.wire.substr(0, head.size())), visible(head));
        // The log shows the command, not the login data.
        EXPECT_NE(s.log.find(std::string("C: AUTH ") + c.mechanism + " <hidden>\n"),
                  std::string::npos)
            << s.log;
        // Takes the first 16 base64 characters after the last space, which stand for 12 bytes of
        // login data, for example "user=jane@ex". The next two checks look for the token and the
        // password in plain form.
        EXPECT_EQ(s.log.find(sent.substr(sent.rfind(' ') + 1, 16)), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("ya29.tok"), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("pw from"), std::string::npos) << s.log;
    }
    // The XOAUTH2 text, byte for byte as providers take it.
    EXPECT_EQ(auth_line("XOAUTH2", kXOAuth2JaneRaw, 0),
              std::string("AUTH XOAUTH2 ") + kXOAuth2Jane + "\r\n");
}

TEST_F(OAuthLogin, SmtpRefusedTokenAnswersTheJsonChallenge) {
    struct Case {
        cfg::AuthMech auth;
        const char *mechanism;
        std::string raw;
        const char *answer;
    };
    // The mechanisms differ in how the client answers the challenge: XOAUTH2 sends an empty line,
    // OAUTHBEARER sends AQ==. Only after that answer does the server give its final 535.
    const Case cases[] = {
        {cfg::AuthMech::XOAuth2, "XOAUTH2", kXOAuth2JaneRaw, "\r\n"},
        {cfg::AuthMech::OAuthBearer, "OAUTHBEARER", kBearerJane, "AQ==\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mechanism);
        cfg::HostSettings hs = OAuthLogin::settings(c.auth);
        hs.token_command = kTokenCommand;
        Sent s = smtp_send(hs, "AUTH XOAUTH2 OAUTHBEARER",
                           {lines(), send(std::string("334 ") + kJsonChallenge + "\r\n"), lines(),
                            send("535 5.7.8 Username and Password not accepted\r\n")});
        EXPECT_EQ(s.rc, TSKERR_AUTH_REFUSED);
        // The whole dialogue is compared, so a second login attempt, a fallback to the other
        // offered mechanism or a MAIL command after the refusal would fail the test.
        EXPECT_EQ(visible(s.wire),
                  visible(ehlo() + auth_line(c.mechanism, c.raw, s.port) + c.answer + "QUIT\r\n"));
        // The log must show the challenge decoded, because the JSON tells the user why the token
        // was refused.
        EXPECT_NE(s.log.find("the server refused the token: {\"status\":\"401\",\"schemes\":"
                             "\"bearer\",\"scope\":\"https://mail.google.com/\"}"),
                  std::string::npos)
            << s.log;
        EXPECT_EQ(s.log.find("ya29.tok"), std::string::npos) << s.log;
    }
}

TEST_F(OAuthLogin, SmtpTokenCommandThatFailsSendsNoLogin) {
    struct Case {
        const char *name;
        const char *command;
        const char *note;
    };
    // The first command prints a usable token and then fails, so the exit status has to outweigh
    // the output, and the token must stay out of the log too. Status 127 is what the shell returns
    // for a command it cannot find.
    const Case cases[] = {
        {"non-zero exit", "echo ya29.tok-123; exit 4", "token command exited with status 4"},
        {"prints nothing", "true", "token command exited with status 0 and printed no line"},
        {"hangs past the limit", "sleep 30", "token command did not end within 1000 ms"},
        {"not found", "/nonexistent/oama access", "token command exited with status 127"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg::HostSettings hs = OAuthLogin::settings(cfg::AuthMech::XOAuth2);
        hs.token_command = c.command;
        test::Stopwatch clock;
        // The last argument is a limit of 1 second, the source of the "1000 ms" in the expected
        // note. The server offers XOAUTH2, so the failing command is the only reason for sending
        // no AUTH.
        Sent s = smtp_send(hs, "AUTH XOAUTH2", {}, 1);
        EXPECT_EQ(s.rc, TSKERR_CREDENTIAL_COMMAND);
        // Far below the 30 seconds of the sleep, so the client must give up at its limit and not
        // wait for the command to end.
        EXPECT_LT(clock.ms(), 5000);
        EXPECT_EQ(visible(s.wire), visible(ehlo() + "QUIT\r\n"));
        EXPECT_NE(s.log.find(c.note), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("ya29.tok"), std::string::npos) << s.log;
    }
}

TEST_F(OAuthLogin, SmtpNothingThatFitsIsNoLogin) {
    struct Case {
        const char *name;
        cfg::AuthMech auth;
        bool token;
        const char *offered;
    };
    // An explicit mechanism is never replaced by another: with xoauth2 asked, an offered
    // OAUTHBEARER stays unused although a token is there. Under auto a token alone does not lead
    // to PLAIN or LOGIN, which need a password.
    const Case cases[] = {
        {"xoauth2 asked, not offered", cfg::AuthMech::XOAuth2, true, "AUTH PLAIN OAUTHBEARER"},
        {"auto with only a token, no token mechanism", cfg::AuthMech::Auto, true,
         "AUTH PLAIN LOGIN"},
        {"xoauth2 asked without a token source", cfg::AuthMech::XOAuth2, false, "AUTH XOAUTH2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg::HostSettings hs = OAuthLogin::settings(c.auth);
        if (c.token) hs.token_command = kTokenCommand;
        Sent s = smtp_send(hs, c.offered, {});
        // Unlike TSKERR_AUTH_REFUSED, this code stands for a login that was never tried, which the
        // wire text confirms with nothing between EHLO and QUIT.
        EXPECT_EQ(s.rc, TSKERR_AUTH_UNAVAILABLE);
        EXPECT_EQ(visible(s.wire), visible(ehlo() + "QUIT\r\n"));
    }
}

// ---- POP3 ----------------------------------------------------------------------------

// Fetches message 1 as the caller "caller" with password "caller-pw"; the
// server greets, answers CAPA with sasl_line, then runs login_steps and, when
// mailbox is set, serves RETR 1 and QUIT.
Sent pop3_fetch(cfg::HostSettings hs, const std::string &sasl_line, std::vector<Step> login_steps,
                bool mailbox, std::uint32_t timeout_ms = 5000) {
    test::TempDir dir;
    std::vector<Step> steps = {send("+OK ready\r\n")};
    // With STLS the client asks for CAPA twice, once in plain text and once inside TLS. The first
    // reply offers only STLS, so the SASL mechanisms can come only from the second.
    if (hs.tls == cfg::TlsMode::StartTls)
        for (Step s : {lines(), send("+OK\r\nSTLS\r\n.\r\n"), lines(), send("+OK go\r\n"),
                       tls()})
            steps.push_back(s);
    steps.push_back(lines());
    steps.push_back(send("+OK\r\nUSER\r\n" + sasl_line + "\r\n.\r\n"));
    for (Step &s : login_steps) steps.push_back(std::move(s));
    // The reply announces 4 octets, "Hi" and its CR LF; the dot line that ends it is not counted.
    // Tests whose login fails pass false, so that the script ends with the login steps.
    if (mailbox)
        for (Step s : {lines(), send("+OK 4 octets\r\nHi\r\n.\r\n"), lines(), send("+OK bye\r\n")})
            steps.push_back(s);
    Sent out;
    // Must agree with hs.tls: under StartTls the connection opens in plain text and the Tls step
    // does the handshake later.
    const bool tls_first = hs.tls == cfg::TlsMode::Implicit;
    out.wire = OAuthLogin::serve(
        std::move(steps),
        [&](std::uint16_t port) {
            out.port = port;
            hs.port = port;
            Pop3Route route = POP3RouteFor(hs);
            cfg::Transcript log;
            ASSERT_EQ(log.open(dir.file("t.log")), kOk);
            route.log = &log;
            const std::string path = dir.file("mail.txt");
            out.rc = bounded([&] {
                plat::File file;
                Result rc = plat::create_always(path.c_str(), file);
                if (rc == kOk)
                    rc = POP3Retrieve(route, "pop", "caller", "caller-pw", 0, file, timeout_ms);
                (void)plat::close(file);
                return rc;
            });
        },
        tls_first);
    if (test::file_exists(dir.file("t.log"))) out.log = test::read_file(dir.file("t.log"));
    return out;
}

// A user text with a control byte could add fields to the mechanisms' texts
// (XOAUTH2's ^A, PLAIN's NUL): no login is tried, and no token is fetched.
TEST_F(OAuthLogin, UserWithAControlByteIsNoLogin) {
    struct Case {
        const char *name;
        cfg::AuthMech auth;
        std::string user;
    };
    // Here too the literals are split after \x01, since the a of "auth" is a hex digit. The PLAIN
    // user needs its length, 3 + 1 + 5 = 9, or the string would end at the NUL and be a harmless
    // "bob".
    const Case cases[] = {
        {"xoauth2, ^A", cfg::AuthMech::XOAuth2, "bob\x01" "auth=Bearer ATTACKER"},
        {"oauthbearer, ^A", cfg::AuthMech::OAuthBearer, "bob\x01" "auth=Bearer ATTACKER"},
        {"plain, NUL", cfg::AuthMech::Plain, std::string("bob\0admin", 9)},
        {"login, CR LF", cfg::AuthMech::Login, "bob\r\nRSET"},
        {"auto, DEL", cfg::AuthMech::Auto, "bob\x7f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg::HostSettings hs = OAuthLogin::settings(c.auth);
        hs.user = c.user;
        // A token and a password are both set and the server offers every mechanism asked for, so
        // the user text is the only thing left that can stop the login.
        hs.token_command = kTokenCommand;
        hs.password = cfg::Secret("pw");
        Sent smtp = smtp_send(hs, "AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER", {});
        EXPECT_EQ(smtp.rc, TSKERR_AUTH_UNAVAILABLE);
        EXPECT_EQ(visible(smtp.wire), visible(ehlo() + "QUIT\r\n"));
        EXPECT_NE(smtp.log.find("control byte"), std::string::npos) << smtp.log;

        Sent pop3 = pop3_fetch(hs, "SASL PLAIN LOGIN XOAUTH2 OAUTHBEARER", {}, false);
        EXPECT_EQ(pop3.rc, TSKERR_AUTH_UNAVAILABLE);
        EXPECT_EQ(visible(pop3.wire), visible("[TLS]CAPA\r\nQUIT\r\n"));
    }
}

TEST_F(OAuthLogin, Pop3AuthMechanismTexts) {
    const std::string long_token(300, 'T');
    struct Case {
        const char *name;
        cfg::AuthMech auth;
        cfg::TlsMode tls;
        const char *user;          // settings' user; empty: the caller's
        std::string token_command; // empty: none
        const char *sasl_line;
        std::vector<Step> login;
        std::string expected;      // the client's lines from AUTH to RETR
    };
    const std::string xoauth2 = auth_line("XOAUTH2", kXOAuth2JaneRaw, 0);
    // With the 300-byte token this is 12 + 12 + 300 + 2 = 326 bytes, or 436 base64 characters,
    // more than the 255 octets that POP3 allows for an AUTH line. The client therefore sends the
    // bare AUTH XOAUTH2 first and the data after the server's challenge.
    const std::string long_raw = "user=caller\x01" "auth=Bearer " + long_token + "\x01\x01";
    // An empty user makes the login use "caller" and "caller-pw", as the PLAIN case shows with 1 +
    // 6 + 1 + 9 = 17 bytes. The expected text "OAUTHBEARER" is only a marker, because the real one
    // contains a port not known yet.
    const Case cases[] = {
        {"xoauth2 on 995 with the settings' user", cfg::AuthMech::XOAuth2, cfg::TlsMode::Implicit,
         "jane@example.org", kTokenCommand, "SASL PLAIN XOAUTH2 OAUTHBEARER",
         {lines(), send("+OK Logged in.\r\n")}, xoauth2},
        {"auto takes OAUTHBEARER", cfg::AuthMech::Auto, cfg::TlsMode::Implicit,
         "jane@example.org", kTokenCommand, "SASL PLAIN XOAUTH2 OAUTHBEARER",
         {lines(), send("+OK Logged in.\r\n")}, "OAUTHBEARER"},
        {"plain with the caller's user and password after STLS", cfg::AuthMech::Plain,
         cfg::TlsMode::StartTls, "", "", "SASL PLAIN LOGIN",
         {lines(), send("+OK Logged in.\r\n")},
         "AUTH PLAIN " + sasl::base64(std::string("\0caller\0caller-pw", 17)) + "\r\n"},
        {"a long token waits for the server's empty challenge", cfg::AuthMech::XOAuth2,
         cfg::TlsMode::Implicit, "", "echo " + long_token, "SASL XOAUTH2",
         {lines(), send("+ \r\n"), lines(), send("+OK Logged in.\r\n")},
         "AUTH XOAUTH2\r\n" + sasl::base64(long_raw) + "\r\n"},
        {"login after STLS", cfg::AuthMech::Login, cfg::TlsMode::StartTls, "", "", "SASL LOGIN",
         {lines(), send("+ VXNlcm5hbWU6\r\n"), lines(), send("+ UGFzc3dvcmQ6\r\n"), lines(),
          send("+OK Logged in.\r\n")},
         "AUTH LOGIN\r\n" + sasl::base64("caller") + "\r\n" + sasl::base64("caller-pw") + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg::HostSettings hs = OAuthLogin::settings(c.auth);
        hs.tls = c.tls;
        hs.user = c.user;
        hs.token_command = c.token_command;
        Sent s = pop3_fetch(hs, c.sasl_line, c.login, true);
        EXPECT_EQ(s.rc, kOk);
        std::string expected = c.expected;
        if (expected == "OAUTHBEARER") expected = auth_line("OAUTHBEARER", kBearerJane, s.port);
        // After STLS the plain-text CAPA and STLS come before the handshake mark. The CAPA inside
        // TLS is common to both modes and is added below.
        const std::string start = c.tls == cfg::TlsMode::StartTls ? "CAPA\r\nSTLS\r\n[TLS]" : "[TLS]";
        EXPECT_EQ(visible(s.wire), visible(start + "CAPA\r\n" + expected + "RETR 1\r\nQUIT\r\n"));
        EXPECT_EQ(s.log.find(sasl::base64("caller-pw")), std::string::npos) << s.log;
        // The last line sent before RETR carries the login data.
        const std::string trimmed = expected.substr(0, expected.size() - 2);
        // Starts after the last space or line feed, so it finds the data both in "AUTH PLAIN data"
        // and on a line of its own, as LOGIN sends it.
        const std::string data = trimmed.substr(trimmed.find_last_of(" \n") + 1, 16);
        // The shortest data is that of "caller-pw": 9 bytes make 12 base64 characters. A shorter
        // piece would make the search in the log mean little.
        EXPECT_GE(data.size(), 12u);
        EXPECT_EQ(s.log.find(data), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("ya29.tok"), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("caller-pw"), std::string::npos) << s.log;
        // A run of eight is enough to show that not even a part of the long token was logged.
        EXPECT_EQ(s.log.find("TTTTTTTT"), std::string::npos) << s.log;
    }
}

TEST_F(OAuthLogin, Pop3RefusedTokenAndFailingCommand) {
    for (cfg::AuthMech auth : {cfg::AuthMech::XOAuth2, cfg::AuthMech::OAuthBearer}) {
        const bool bearer = auth == cfg::AuthMech::OAuthBearer;
        SCOPED_TRACE(bearer ? "OAUTHBEARER" : "XOAUTH2");
        cfg::HostSettings hs = OAuthLogin::settings(auth);
        hs.token_command = kTokenCommand;
        Sent s = pop3_fetch(hs, "SASL XOAUTH2 OAUTHBEARER",
                            {lines(), send(std::string("+ ") + kJsonChallenge + "\r\n"), lines(),
                             send("-ERR [AUTH] Authentication failed.\r\n")},
                            false);
        EXPECT_EQ(s.rc, TSKERR_AUTH_REFUSED);
        // Only the OAUTHBEARER text names the port; the XOAUTH2 text is the same for any value,
        // hence the 0.
        const std::string sent = bearer ? auth_line("OAUTHBEARER", kBearerJane, s.port)
                                        : auth_line("XOAUTH2", kXOAuth2JaneRaw, 0);
        EXPECT_EQ(visible(s.wire), visible("[TLS]CAPA\r\n" + sent + (bearer ? "AQ==\r\n" : "\r\n") +
                                           "QUIT\r\n"));
        EXPECT_NE(s.log.find("the server refused the token: {\"status\":\"401\""), std::string::npos)
            << s.log;
    }

    cfg::HostSettings hs = OAuthLogin::settings(cfg::AuthMech::XOAuth2);
    hs.token_command = "sleep 30";
    test::Stopwatch clock;
    // The time limit is in milliseconds here, while smtp_send takes seconds, so 1000 gives the
    // same note as the 1 second there.
    Sent hung = pop3_fetch(hs, "SASL XOAUTH2", {}, false, 1000);
    EXPECT_EQ(hung.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_LT(clock.ms(), 5000);
    EXPECT_EQ(visible(hung.wire), visible("[TLS]CAPA\r\nQUIT\r\n"));
    EXPECT_NE(hung.log.find("token command did not end within 1000 ms"), std::string::npos)
        << hung.log;

    // A plain-text connection gets no login unless allowed.
    hs.tls = cfg::TlsMode::None;
    // Puts back a command that works, so that the missing TLS is the only thing left to prevent
    // the login.
    hs.token_command = kTokenCommand;
    // Starts as kOk, so the check below also fails if the callback never gets to set it.
    Result plain_rc = kOk;
    const std::string plain_wire = OAuthLogin::serve(
        {send("+OK ready\r\n")},
        [&](std::uint16_t port) {
            hs.port = port;
            Pop3Route route = POP3RouteFor(hs);
            test::TempDir dir;
            plain_rc = bounded([&] {
                plat::File file;
                Result rc = plat::create_always(dir.file("m").c_str(), file);
                if (rc == kOk) rc = POP3Retrieve(route, "pop", "caller", "pw", 0, file, 5000);
                (void)plat::close(file);
                return rc;
            });
        },
        false);
    EXPECT_EQ(plain_rc, TSKERR_AUTH_UNAVAILABLE);
    // Not even CAPA is sent: without TLS the client gives up right after the greeting.
    EXPECT_EQ(visible(plain_wire), visible("QUIT\r\n"));
}

}  // namespace
}  // namespace tsk
