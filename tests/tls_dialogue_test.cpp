// The dialogues over TLS against scripted servers that upgrade with a
// certificate made for the test: STARTTLS with AUTH PLAIN, TLS from the first
// byte with AUTH LOGIN, an untrusted certificate, and POP3 through STLS and
// from the first byte. Every byte the server reads is compared; "[TLS]"
// marks where the server's handshake succeeded.

#include <arpa/inet.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "pop3/pop3.h"
#include "sasl/sasl.h"
#include "smtp/deliver.h"
#include "smtp/header_fields.h"
#include "support/harness.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"
#include "tessik32.h"

namespace tsk {
namespace {

using test::bounded;
using test::TestCa;
using test::TlsPeer;
using test::TlsTestServer;
using test::visible;

constexpr const char *kName = "dialogue.tessik.test";  // 127.0.62.2 in the tests' hosts file
// The server binds to this address, and SetUp checks that kName resolves to it; the hex constant
// there has to change together with this one.
constexpr const char *kAddress = "127.0.62.2";

// One step of a scripted server: send text, read lines, read message data
// up to its end line, or run the server handshake.
struct Step {
    // Only Send uses text and only Lines uses lines; the other kinds ignore both.
    enum Kind { Send, Lines, Data, Tls } kind;
    std::string text;
    int lines = 1;
};
Step send(std::string text) { return {Step::Send, std::move(text)}; }
Step lines(int n = 1) { return {Step::Lines, {}, n}; }
Step data() { return {Step::Data, {}, 1}; }
Step tls() { return {Step::Tls, {}, 1}; }

// Runs the steps on the connection and records what the server read; after
// the last step it reads on until the client closes.
class Recorder {
public:
    // The steps are only read once the object is built, so a second connection to the same server
    // would run the script again from its first step and append to the same record.
    explicit Recorder(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Runs on the server's handler thread. Any failed read or write ends the script at once,
    // keeping what was recorded so far; a line that breaks off before its LF is not recorded.
    void operator()(TlsPeer &peer) {
        // With TLS from the first byte the handshake is already over when the handler starts, so
        // no Tls step exists to leave the mark.
        if (peer.tls()) add("[TLS]");
        std::string line;
        for (const Step &step : steps_) {
            switch (step.kind) {
            case Step::Send:
                if (!peer.write_all(step.text)) return;
                break;
            case Step::Lines:
                for (int i = 0; i < step.lines; ++i) {
                    if (!peer.read_line(line)) return;
                    add(line);
                }
                break;
            case Step::Data:
                // The end line is recorded as well, and only a line of exactly ".\r\n" ends the
                // loop. A text line starting with a dot arrives doubled, as in "..dot", and so
                // passes through.
                do {
                    if (!peer.read_line(line)) return;
                    add(line);
                } while (line != ".\r\n");
                break;
            case Step::Tls:
                // A failed handshake leaves its own mark and stops reading, so a test that expects
                // "[TLS failed]" at the end of the record also shows that no command line was read
                // after it.
                if (!peer.start_tls()) {
                    add("[TLS failed]");
                    return;
                }
                add("[TLS]");
                break;
            }
        }
        while (peer.read_line(line)) add(line);
    }

    // Returns a copy under the lock, because handler threads may still be adding. For the complete
    // record, the server has to be destroyed first, as serve does.
    std::string wire() {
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

// The order of the members matters: the leaves are issued by initializers that use ca and
// stranger, so both authorities must be declared before them.
struct Certs {
    TestCa ca;
    // Its ca_file is never given to a client. Both leaves carry the same name, so a refusal of the
    // untrusted one comes from its issuer and not from a name mismatch.
    TestCa stranger{"Unknown Test CA"};
    TestCa::Leaf good = ca.issue(kName, {std::string("DNS:") + kName});
    TestCa::Leaf untrusted = stranger.issue(kName, {std::string("DNS:") + kName});
};

class TlsDialogue : public ::testing::Test {
protected:
    // One set of authorities and certificates serves all tests of the suite; the tests only read
    // it, through the const reference certs() returns.
    static void SetUpTestSuite() { certs_ = new Certs; }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        std::uint32_t addr = 0;
        if (plat::resolve_ipv4(kName, addr) != kOk || addr != ::htonl(0x7f003e02))
            GTEST_SKIP() << kName << " does not name " << kAddress
                         << " here; scripts/test.sh runs the tests where it does";
    }
    static const Certs &certs() { return *certs_; }

    // Runs body against a server with the steps and returns what it read.
    template <class Body>
    static std::string serve(const TestCa::Leaf &leaf, bool tls_first, std::vector<Step> steps,
                             Body body) {
        // Held by shared_ptr because std::function needs a copyable handler and Recorder, with its
        // mutex, cannot be copied. It also lets the record outlive the server.
        auto recorder = std::make_shared<Recorder>(std::move(steps));
        {
            // The inner block ends the server before the record is read: its destructor joins the
            // handlers, so wire() then returns everything they added.
            TlsTestServer::Config c;
            c.host = kAddress;
            c.cert_file = leaf.cert_file;
            c.key_file = leaf.key_file;
            c.start_tls = tls_first;
            // Bounds a script that waits for a line the client never sends.
            c.io_timeout = std::chrono::seconds(5);
            TlsTestServer server(c, [recorder](TlsPeer &peer) { (*recorder)(peer); });
            // The port is chosen by the system, so it is known only now. body has to finish its
            // client call before it returns, as the server stops right after.
            body(server.port());
        }
        return recorder->wire();
    }

private:
    static Certs *certs_;
};
Certs *TlsDialogue::certs_ = nullptr;

// Gives the route a user and password, so the client logs in with whichever mechanism the script
// offers. A caller that does not know the port yet may pass 0 and set it later.
SmtpRoute smtp_route(std::uint16_t port, cfg::TlsMode mode, const std::string &ca_file) {
    SmtpRoute route;
    route.standard = true;
    route.server = kName;
    route.port = port;
    route.tls = mode;
    route.ca_file = ca_file;
    route.user = "jane";
    route.password = "s3cret pass";
    return route;
}

// why, when given, gets the failure detail the call left on its thread.
Result send_one(const SmtpRoute &route, std::string *why = nullptr) {
    return bounded([&] {
        // The server named in the call lies under .invalid, which never resolves, so a delivery
        // can only succeed through route.server. The body's second line starts with a dot to
        // exercise the doubling of leading dots.
        Result r = SMTPDeliver(route, "old-relay.invalid", "jane@example.org", "bob@example.net",
                               nullptr, nullptr, "Over TLS", "Hello\r\n.dot", "jane@example.org",
                               "jane@example.org", nullptr, nullptr, 5);
        // Read inside the lambda, on the thread that made the call; after bounded returns, the
        // current thread might be a different one with no such detail.
        if (why != nullptr) *why = detail::get(r);
        return r;
    });
}

// The message data from DATA to its end line, as the server read it.
std::string after_data(const std::string &wire) {
    // The 6 skips "DATA\r\n" itself. Without that command the result is empty, so a search in it
    // fails instead of matching text from earlier in the dialogue.
    std::size_t at = wire.find("DATA\r\n");
    return at == std::string::npos ? std::string() : wire.substr(at + 6);
}

// Answers MAIL, RCPT, DATA and the message. QUIT has no step: the recorder's last loop reads it
// without replying, and the tests still expect kOk.
std::vector<Step> accepting_rest() {
    return {lines(), send("250 ok\r\n"), lines(), send("250 ok\r\n"), lines(),
            send("354 go\r\n"), data(), send("250 queued\r\n")};
}

TEST_F(TlsDialogue, StartTlsThenLoginWithTheCapabilitiesOfferedOverTls) {
    // Before TLS only LOGIN is offered; after it PLAIN too, which wins.
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"), lines(),
                               send("220 go ahead\r\n"), tls(), lines(),
                               send("250-relay\r\n250 AUTH PLAIN LOGIN\r\n"), lines(),
                               send("235 accepted\r\n")};
    // The shared steps go last, after the login that differs from test to test.
    for (const Step &s : accepting_rest()) steps.push_back(s);
    Result r = kOk;
    const std::string wire = serve(certs().good, false, steps, [&](std::uint16_t port) {
        r = send_one(smtp_route(port, cfg::TlsMode::StartTls, certs().ca.ca_file()));
    });
    EXPECT_EQ(r, kOk);
    const std::string ehlo = "EHLO " + MachineFullName() + "\r\n";
    // EHLO appears twice because the capabilities read in plain text no longer count after the
    // upgrade. Had the client kept the first list, it would have used LOGIN instead of PLAIN.
    const std::string head = ehlo + "STARTTLS\r\n[TLS]" + ehlo + "AUTH PLAIN " +
                             sasl::plain_response("jane", "s3cret pass") +
                             "\r\nMAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\n"
                             "DATA\r\n";
    // Only the part up to DATA is compared byte for byte. The header fields that follow are not
    // pinned here; the next two checks cover the body and the end.
    EXPECT_EQ(visible(wire.substr(0, head.size())), visible(head));
    // The CRLF in front makes sure that Hello starts a line, and ".dot" must have become "..dot".
    EXPECT_NE(after_data(wire).find("\r\nHello\r\n..dot\r\n"), std::string::npos) << visible(wire);
    EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);
}

TEST_F(TlsDialogue, ImplicitTlsFromTheFirstByteWithLogin) {
    // LOGIN takes two client lines here: the user name goes along with the AUTH command, and the
    // password answers the single 334.
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250 AUTH LOGIN\r\n"), lines(),
                               send("334 UGFzc3dvcmQ6\r\n"), lines(), send("235 accepted\r\n")};
    for (const Step &s : accepting_rest()) steps.push_back(s);
    Result r = kOk;
    const std::string wire = serve(certs().good, true, steps, [&](std::uint16_t port) {
        r = send_one(smtp_route(port, cfg::TlsMode::Implicit, certs().ca.ca_file()));
    });
    EXPECT_EQ(r, kOk);
    // "[TLS]" comes first and there is no STARTTLS: the greeting and all commands already travel
    // inside the session.
    const std::string head = "[TLS]EHLO " + MachineFullName() + "\r\nAUTH LOGIN " +
                             sasl::base64("jane") + "\r\n" + sasl::base64("s3cret pass") +
                             "\r\nMAIL FROM:<jane@example.org>\r\n";
    EXPECT_EQ(visible(wire.substr(0, head.size())), visible(head));
    EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);
}

TEST_F(TlsDialogue, UntrustedCertificateEndsTheCallWithNothingSent) {
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"), lines(),
                               send("220 go ahead\r\n"), tls()};
    Result r = kOk;
    std::string why;
    // The client is given the file of ca while the certificate comes from stranger, so it breaks
    // off the handshake and start_tls fails on the server's side.
    const std::string wire = serve(certs().untrusted, false, steps, [&](std::uint16_t port) {
        r = send_one(smtp_route(port, cfg::TlsMode::StartTls, certs().ca.ca_file()), &why);
    });
    EXPECT_EQ(r, TSKERR_TLS_CERTIFICATE);
    // Nothing follows the failure mark: no second EHLO, no login and no mail, and no retry in
    // plain text either.
    EXPECT_EQ(visible(wire),
              visible("EHLO " + MachineFullName() + "\r\nSTARTTLS\r\n[TLS failed]"));
    // The reason is kept for the code's text.
    EXPECT_EQ(why.rfind("certificate of ", 0), 0u) << why;
    // The detail has to name the host and carry OpenSSL's own wording for an issuer that is not
    // among the trusted ones.
    EXPECT_NE(why.find("dialogue.tessik.test: unable to get local issuer certificate"),
              std::string::npos)
        << why;

    // Implicit TLS: refused before the greeting is even read.
    const std::string implicit = serve(certs().untrusted, true, {send("220 relay\r\n"), lines()},
                                       [&](std::uint16_t port) {
                                           r = send_one(smtp_route(port, cfg::TlsMode::Implicit,
                                                                   certs().ca.ca_file()));
                                       });
    EXPECT_EQ(r, TSKERR_TLS_CERTIFICATE);
    // Just the absence of EHLO is checked here, so the test does not depend on what else the
    // server recorded.
    EXPECT_EQ(implicit.find("EHLO"), std::string::npos) << visible(implicit);
}

TEST_F(TlsDialogue, BytesSentAheadOfTheUpgradeAreRefused) {
    // A reply pipelined behind "220" would be taken as protected once TLS is on.
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250 STARTTLS\r\n"), lines(),
                               send("220 go ahead\r\n250-relay\r\n250 AUTH PLAIN\r\n"), tls()};
    // The port is a placeholder that the body fills in once the server is listening.
    SmtpRoute route = smtp_route(0, cfg::TlsMode::StartTls, certs().ca.ca_file());
    Result r = kOk;
    const std::string wire = serve(certs().good, false, steps, [&](std::uint16_t port) {
        route.port = port;
        r = send_one(route);
    });
    // The certificate is a good one, so the refusal can only come from the extra bytes; hence the
    // handshake error and not the certificate error.
    EXPECT_EQ(r, TSKERR_TLS_HANDSHAKE);
    EXPECT_EQ(visible(wire),
              visible("EHLO " + MachineFullName() + "\r\nSTARTTLS\r\n[TLS failed]"));
}

// Retrieves into a temporary file and hands its text back, since the directory is local to this
// function. The 1 goes with the DELE 1 on the wire; the test through the settings file passes 0
// and expects no DELE.
Result fetch(const Pop3Route &route, std::string &file_text) {
    test::TempDir dir;
    const std::string path = dir.file("mail.txt");
    Result r = bounded([&] {
        plat::File file;
        Result rc = plat::create_always(path.c_str(), file);
        if (rc == kOk) rc = POP3Retrieve(route, "old-pop.invalid", "alice", "secret", 1, file, 5000);
        (void)plat::close(file);
        return rc;
    });
    // Read only after the lambda has closed the file. If the file could not be created, no
    // retrieval is tried and that error is the result.
    file_text = test::read_file(path);
    return r;
}

TEST_F(TlsDialogue, Pop3ThroughStlsAndFromTheFirstByte) {
    // Holds the part both modes share, from USER to QUIT. The greeting is left out because with
    // STLS the capability exchange and the upgrade come between it and USER.
    const std::vector<Step> mailbox = {lines(), send("+OK\r\n"), lines(), send("+OK\r\n"),
                                       lines(), send("+OK 9 octets\r\nHi\r\n..x\r\n.\r\n"),
                                       lines(), send("+OK deleted\r\n"), lines(),
                                       send("+OK bye\r\n")};
    const std::string login = "USER alice\r\nPASS secret\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";
    for (cfg::TlsMode mode : {cfg::TlsMode::StartTls, cfg::TlsMode::Implicit}) {
        const bool stls = mode == cfg::TlsMode::StartTls;
        SCOPED_TRACE(stls ? "STLS" : "implicit");
        std::vector<Step> steps = {send("+OK ready\r\n")};
        if (stls) {
            // CAPA gets a multi-line reply that ends with a lone dot, and STLS is sent because
            // that reply lists it.
            for (Step s : {lines(), send("+OK\r\nUSER\r\nSTLS\r\n.\r\n"), lines(),
                           send("+OK begin TLS\r\n"), tls()})
                steps.push_back(s);
        }
        steps.insert(steps.end(), mailbox.begin(), mailbox.end());
        Pop3Route route;
        route.server = kName;
        route.tls = mode;
        route.ca_file = certs().ca.ca_file();
        Result r = kOk;
        std::string file;
        const std::string wire = serve(certs().good, !stls, steps, [&](std::uint16_t port) {
            route.port = port;
            r = fetch(route, file);
        });
        EXPECT_EQ(r, kOk);
        // The implicit mode sends no CAPA; after the mark both modes must send the same commands.
        EXPECT_EQ(visible(wire), visible((stls ? "CAPA\r\nSTLS\r\n[TLS]" : "[TLS]") + login));
        // The file keeps the message as it came over the wire: the doubled dot stays doubled and
        // the end line is included.
        EXPECT_EQ(file, "Hi\r\n..x\r\n.\r\n");
    }
}

TEST_F(TlsDialogue, SettingsFileChoosesTlsCertificatesAndVerification) {
    struct Case {
        const char *what;
        const TestCa::Leaf *leaf;
        std::string keys;
        Result result;
    };
    // Given only to the cases that verify. The "verify off" case names no ca_file, so its success
    // rests on that setting alone.
    const std::string ca = "ca_file = " + certs().ca.ca_file() + "\n";
    const Case cases[] = {
        {"trusted through ca_file", &certs().good, ca, kOk},
        {"untrusted, verify off", &certs().untrusted, "verify = no\n", kOk},
        {"untrusted, verify on", &certs().untrusted, ca, TSKERR_TLS_CERTIFICATE},
    };
    std::vector<Step> steps = {send("220 relay ESMTP\r\n"), lines(),
                               send("250-relay\r\n250 AUTH PLAIN\r\n"), lines(),
                               send("235 accepted\r\n")};
    for (const Step &s : accepting_rest()) steps.push_back(s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string conf = dir.file("tessik32.conf");
        const std::string log = dir.file("send.log");
        Result r = kOk;
        const std::string wire = serve(*c.leaf, true, steps, [&](std::uint16_t port) {
            // Written inside the body because the file needs the port. The section is named after
            // the server passed to SendSMTPMessage, relay.example, and its server key leads to the
            // scripted one instead.
            test::write_file(conf, "[smtp relay.example]\nserver = " + std::string(kName) + ":" +
                                       std::to_string(port) + "\ntls = implicit\n" + c.keys +
                                       "user = jane\npassword = s3cret pass\nlog = " + log +
                                       "\n");
            ::chmod(conf.c_str(), 0600);
            // Has to stay in scope until the call returns, as the call finds its settings file
            // through this variable.
            test::ScopedEnv env("TESSIK32_CONFIG", conf);
            r = bounded([] {
                return SendSMTPMessage("relay.example", "jane@example.org", "bob@example.net",
                                       "s", "text");
            });
        });
        EXPECT_EQ(r, c.result);
        const std::string text = test::read_file(log);
        // Checked for every case, failed ones included. Only the first word of the password is
        // searched for, so a partly logged password is caught too.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        // Only a session without certificate checks is flagged in the log.
        EXPECT_EQ(text.find("-- warning: verify = no") != std::string::npos,
                  c.keys == "verify = no\n")
            << text;
        if (c.result == kOk) {
            EXPECT_TRUE(wire.starts_with("[TLS]EHLO ")) << visible(wire);
            EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);
            EXPECT_NE(text.find("-- TLS established"), std::string::npos) << text;
            // The mechanism may be logged but not its argument, which holds the password in base64
            // and would slip past the plain search above.
            EXPECT_NE(text.find("C: AUTH PLAIN <hidden>"), std::string::npos) << text;
        } else {
            // With a refused certificate the client must stop before its first command, and the
            // log has to say that the handshake was the reason.
            EXPECT_EQ(wire.find("EHLO"), std::string::npos) << visible(wire);
            EXPECT_NE(text.find("-- TLS handshake failed"), std::string::npos) << text;
        }
    }
}

TEST_F(TlsDialogue, FetchThroughTheSettingsFileOverImplicitTls) {
    // No step for DELE: the 0 passed to GetPOP3 leaves the message on the server, so QUIT follows
    // RETR directly.
    const std::vector<Step> steps = {send("+OK ready\r\n"), lines(), send("+OK\r\n"), lines(),
                                     send("+OK\r\n"), lines(), send("+OK 4\r\nHi\r\n.\r\n"),
                                     lines(), send("+OK bye\r\n")};
    test::TempDir dir;
    const std::string conf = dir.file("tessik32.conf");
    const std::string log = dir.file("fetch.log");
    const std::string mailbox = dir.file("mail.txt");
    Result r = kOk;
    const std::string wire = serve(certs().good, true, steps, [&](std::uint16_t port) {
        // This section holds no credentials; the user and password come from the call's arguments.
        test::write_file(conf, "[pop3 pop.example]\nserver = " + std::string(kName) + ":" +
                                   std::to_string(port) + "\ntls = implicit\nca_file = " +
                                   certs().ca.ca_file() + "\nlog = " + log + "\n");
        test::ScopedEnv env("TESSIK32_CONFIG", conf);
        r = bounded([&] { return GetPOP3("pop.example", "alice", "secret", 0, mailbox.c_str()); });
    });
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(visible(wire), visible("[TLS]USER alice\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n"));
    EXPECT_EQ(test::read_file(mailbox), "Hi\r\n.\r\n");
    const std::string text = test::read_file(log);
    EXPECT_NE(text.find("-- TLS established"), std::string::npos) << text;
    EXPECT_NE(text.find("C: PASS <hidden>"), std::string::npos) << text;
    // Covers the password given as an argument, which PASS sends in clear text inside the TLS
    // session and the log must show as hidden.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace tsk
