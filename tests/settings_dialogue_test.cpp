// Sends and fetches through the exports for hosts with settings: the route
// from the settings file, the transcript log (every command and reply, never
// a password or login data), classic sections, and settings in error, which
// end a call before anything is connected or created.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
#include "sasl/sasl.h"
#include "smtp/header_fields.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk {
namespace {

using test::bounded;
using test::read_file;
using test::Script;
using test::ScriptServer;
using test::TempDir;
using test::visible;

// Each ScriptServer in these tests listens on this port, and server_line() writes the same number
// into the settings, so the two cannot drift apart.
constexpr std::uint16_t kPort = 2587;
constexpr const char *kPassword = "Pa55-w0rd!";

// A settings file of its own for the duration of a test, readable by the
// owner alone; "LOG" in its text stands for the transcript's path.
struct SettingsFile {
    // The order of the members matters: path and log are built from dir, so dir must come first.
    // Destruction runs the other way, so env is released before the directory.
    TempDir dir;
    std::string path = dir.file("tessik32.conf");
    std::string log = dir.file("transcript.log");
    std::unique_ptr<test::ScopedEnv> env;

    explicit SettingsFile(std::string text) {
        // The search is case-sensitive, so in "log = LOG" the key stays and only the value becomes
        // the path of transcript.log.
        for (std::size_t at = text.find("LOG"); at != std::string::npos; at = text.find("LOG"))
            text.replace(at, 3, log);
        test::write_file(path, text);
        ::chmod(path.c_str(), 0600);
        // The variable is set last, when the text is complete and the mode is 0600, so a call made
        // while this object lives finds a finished file.
        env = std::make_unique<test::ScopedEnv>("TESSIK32_CONFIG", path);
    }
};

// Sends the section's host name to the scripted server. The line ends in a newline so that a test
// can append further keys directly.
std::string server_line(const ScriptServer &server) {
    return "server = " + server.host() + ":" + std::to_string(kPort) + "\n";
}

// Each line() takes one command, in this order: EHLO, AUTH LOGIN with the user name, the password
// alone, MAIL, RCPT and DATA. After data() and its reply, the last line() takes QUIT, which gets
// no answer. A client that sends one command more or less falls out of step with the replies.
Script relay_with_login() {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n250 AUTH LOGIN\r\n");
    s.line().send("334 UGFzc3dvcmQ6\r\n").line().send("235 2.7.0 accepted\r\n");
    s.line().send("250 ok\r\n").line().send("250 ok\r\n").line().send("354 go\r\n");
    s.data().send("250 queued\r\n").line();
    return s;
}

TEST(SettingsDialogue, SendFollowsTheHostsSectionAndLogsWithoutSecrets) {
    ScriptServer server(kPort, relay_with_login());
    // The section is written "Relay.Example" while the call asks for "relay.example", so the match
    // must ignore case. The relay offers no TLS, so allow_plain_auth is what lets the login go
    // ahead.
    SettingsFile settings("[smtp Relay.Example]\n" + server_line(server) +
                          "user = jane\npassword = " + kPassword +
                          "\nallow_plain_auth = yes\nlog = LOG\n");
    Result r = bounded([] {
        return SendSMTPEx("relay.example", "Jane <jane@example.org>", "bob@example.net", nullptr,
                          nullptr, "Hi", nullptr, nullptr, "Body line", nullptr, 0, ENCODE_AUTO);
    });
    const std::string wire = server.received();
    EXPECT_EQ(r, kOk);
    const std::string head = "EHLO " + MachineFullName() + "\r\nAUTH LOGIN " +
                             sasl::base64("jane") + "\r\n" + sasl::base64(kPassword) +
                             "\r\nMAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\n"
                             "DATA\r\n";
    // Only the start is compared exactly, because the header that follows holds values such as the
    // date. If the wire is shorter than head, substr() returns what there is and the comparison
    // fails with both texts shown.
    EXPECT_EQ(visible(wire.substr(0, head.size())), visible(head));
    EXPECT_NE(wire.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(wire.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(wire.find("\r\n\r\nBody line\r\n"), std::string::npos) << visible(wire);
    EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);

    const std::string log = read_file(settings.log);
    // The user name counts as login data too: the AUTH line is logged with <hidden> in its place,
    // as is the password line.
    for (const char *line : {"C: EHLO ", "S: 250-relay.test", "S: 250 AUTH LOGIN", "C: AUTH LOGIN <hidden>",
                             "S: 334 UGFzc3dvcmQ6", "C: <hidden>", "S: 235 2.7.0 accepted",
                             "C: MAIL FROM:<jane@example.org>", "S: 354 go", "S: 250 queued",
                             "C: QUIT", "result 0: "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("to " + server.host() + ":" + std::to_string(kPort)), std::string::npos)
        << log;
    // The message is only counted: its header and body lines never appear.
    const std::size_t data_start = wire.find("DATA\r\n") + 6;
    // The count runs from the byte after "DATA\r\n" and includes the line end before the final
    // dot, but not the dot line. For "DATA\r\nab\r\n.\r\nQUIT\r\n" the start is 6 and rfind()
    // gives 8, so the size is 8 + 2 - 6 = 4, the bytes of "ab\r\n".
    const std::size_t data_size = wire.rfind("\r\n.\r\nQUIT\r\n") + 2 - data_start;
    EXPECT_NE(log.find("C: <message data: " + std::to_string(data_size) + " bytes>"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Body line"), std::string::npos) << log;
    EXPECT_EQ(log.find("Subject:"), std::string::npos) << log;
    // The plain name "jane" is not in this list because the logged MAIL FROM line rightly shows it
    // as part of the address. Only its encoded login form must be absent.
    for (const std::string &secret :
         {std::string(kPassword), sasl::base64(kPassword), sasl::base64("jane")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST(SettingsDialogue, SettingsInErrorEndTheCallBeforeConnecting) {
    // One server watches over all the cases. It would greet a client that came, so a single stray
    // connection from any case makes connected() true at the end.
    ScriptServer server(kPort, Script().send("220 relay.test\r\n"));
    TempDir out;
    const std::string mailbox = out.file("mail.txt");
    struct Case {
        const char *what;
        std::string text;
        bool pop3;
        Result result;
    };
    const std::string at = server_line(server);
    // Every text has a valid server line, so the fault named in the first field is the only reason
    // for the refusal. In the two classic cases each key is known, and it is the combination with
    // "classic = yes" that is refused.
    const Case cases[] = {
        {"unknown key", "[smtp relay.example]\n" + at + "colour = blue\n", false, TSKERR_CONFIG},
        {"classic section asking for STARTTLS",
         "[smtp relay.example]\n" + at + "classic = yes\ntls = starttls\n", false, TSKERR_CONFIG},
        {"classic section asking for a login",
         "[smtp relay.example]\n" + at + "classic = yes\nuser = jane\npassword = x\n", false,
         TSKERR_CONFIG},
        {"POP3 section in error", "[pop3 relay.example]\n" + at + "tls = sometimes\n", true,
         TSKERR_CONFIG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file for each case, gone at the end of the round, so no case sees the settings
        // of the one before.
        SettingsFile settings(c.text);
        Result r = bounded([&] {
            return c.pop3 ? GetPOP3("relay.example", "alice", "secret", 0, mailbox.c_str())
                          : SendSMTPMessage("relay.example", "a@b.example", "c@d.example", "s",
                                            "text");
        });
        EXPECT_EQ(r, c.result);
        // This matters for the POP3 case, the only one that is given the mailbox path: a refused
        // fetch must not leave even an empty file behind.
        EXPECT_FALSE(test::file_exists(mailbox));
    }
    server.received();
    EXPECT_FALSE(server.connected());
}

// Through the exports: a settings file others may change ends the call
// before connecting, and the code's text names the file and why.
TEST(SettingsDialogue, SettingsOthersMayChangeEndTheCallWithThePathNamed) {
    ScriptServer server(kPort, Script().send("220 relay.test\r\n"));
    // The text itself is in order and the constructor sets mode 0600. Only the change to 0666
    // afterwards makes the file unacceptable, so the result can come from nothing but the
    // permissions.
    SettingsFile settings("[smtp relay.example]\n" + server_line(server) + "log = LOG\n");
    ::chmod(settings.path.c_str(), 0666);
    // Filled inside the lambda through the reference, since the message text has to be fetched on
    // the same thread as the failed call, and checked out here.
    std::string text;
    Result r = bounded([&] {
        Result rc = SendSMTPMessage("relay.example", "a@b.example", "c@d.example", "s", "text");
        char buffer[1024] = {};
        TessikFormatMessage(rc, buffer, sizeof buffer);  // on the thread that failed
        text = buffer;
        return rc;
    });
    EXPECT_EQ(r, TSKERR_CONFIG_PERMISSIONS);
    EXPECT_NE(text.find(settings.path + ": writable by group or others"), std::string::npos)
        << text;
    server.received();
    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(test::file_exists(settings.log));  // a place someone else chose
}

TEST(SettingsDialogue, ClassicSectionKeepsTheClassicDialogueAndAddsTheLog) {
    Script s;
    s.send("220 relay.test\r\n").line().send("250 relay.test\r\n").line().send("250 ok\r\n");
    s.line().send("250 ok\r\n").line().send("354 go\r\n").data().send("250 queued\r\n").line();
    ScriptServer server(kPort, s);
    // The "*" section serves a host that no section names, here any.example. The classic key
    // changes the dialogue, while the server and log keys still apply.
    SettingsFile settings("[smtp *]\n" + server_line(server) + "classic = yes\nlog = LOG\n");
    Result r = bounded([] {
        return SendSMTPMessage("any.example", "a@b.example", "c@d.example", "s", "text");
    });
    const std::string wire = server.received();
    EXPECT_EQ(r, kOk);
    // Position 0 means the wire starts with HELO, so no EHLO was tried first.
    EXPECT_EQ(wire.find("HELO "), 0u) << visible(wire);
    // The classic form has a space after the colon and no angle brackets, unlike the "MAIL
    // FROM:<...>" of a section without the classic key.
    EXPECT_NE(wire.find("\r\nMAIL FROM: a@b.example\r\nRCPT TO: c@d.example\r\nDATA\r\n"),
              std::string::npos)
        << visible(wire);
    EXPECT_EQ(wire.find("\r\nDate: "), std::string::npos);
    const std::string log = read_file(settings.log);
    EXPECT_NE(log.find("classic dialogue"), std::string::npos) << log;
    EXPECT_NE(log.find("C: MAIL FROM: a@b.example"), std::string::npos) << log;
    EXPECT_NE(log.find("result 0: "), std::string::npos) << log;
}

TEST(SettingsDialogue, FetchFollowsTheSectionAndNeverFallsBackToPlainText) {
    TempDir out;
    // All three blocks share this mailbox. The first fills it, and the later ones rely on that
    // content to show that a failed fetch leaves it untouched, so the blocks must stay in this
    // order.
    const std::string mailbox = out.file("mail.txt");
    {
        // Plain text at another port: the classic commands, PASS hidden in the log.
        Script s;
        // The four commands taken here are USER, PASS, RETR 1 and QUIT; the last reply but one
        // carries the message with its closing dot line.
        s.send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
        s.send("+OK 4 octets\r\nHi\r\n.\r\n").line().send("+OK bye\r\n");
        ScriptServer server(kPort, s);
        SettingsFile settings("[pop3 pop.example]\n" + server_line(server) +
                              "allow_plain_auth = yes\nlog = LOG\n");
        Result r = bounded([&] { return GetPOP3("POP.example", "alice", kPassword, 0, mailbox.c_str()); });
        EXPECT_EQ(r, kOk);
        EXPECT_EQ(server.received(),
                  std::string("USER alice\r\nPASS ") + kPassword + "\r\nRETR 1\r\nQUIT\r\n");
        // The mailbox keeps the closing dot line as part of the stored message.
        EXPECT_EQ(read_file(mailbox), "Hi\r\n.\r\n");
        const std::string log = read_file(settings.log);
        EXPECT_NE(log.find("C: PASS <hidden>"), std::string::npos) << log;
        EXPECT_NE(log.find("S: +OK 4 octets"), std::string::npos) << log;
        // The log counts the dot line, unlike the server's "4 octets": "Hi\r\n" is 4 bytes and
        // ".\r\n" is 3, which makes 7.
        EXPECT_NE(log.find("S: <message data: 7 bytes>"), std::string::npos) << log;
        EXPECT_NE(log.find("result 0: "), std::string::npos) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
        EXPECT_EQ(log.find("Hi"), std::string::npos) << log;
    }
    {
        // Without TLS and without allow_plain_auth the password never goes
        // out: the call ends before USER. A classic section keeps USER and PASS.
        Script s;
        s.send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
        s.send("+OK 4 octets\r\nHi\r\n.\r\n").line().send("+OK bye\r\n");
        // The empty entry shows that leaving allow_plain_auth out means the same as "no". The
        // classic entry comes last and stores the same message again, so the mailbox content is
        // equal after every round.
        for (const char *keys : {"", "allow_plain_auth = no\n", "classic = yes\n"}) {
            SCOPED_TRACE(keys);
            const bool classic = std::string_view(keys).starts_with("classic");
            ScriptServer server(kPort, s);
            SettingsFile settings("[pop3 pop.example]\n" + server_line(server) + keys +
                                  "log = LOG\n");
            Result r = bounded(
                [&] { return GetPOP3("pop.example", "alice", kPassword, 0, mailbox.c_str()); });
            EXPECT_EQ(r, classic ? kOk : TSKERR_AUTH_UNAVAILABLE);
            const std::string wire = server.received();
            if (classic) {
                EXPECT_EQ(wire, std::string("USER alice\r\nPASS ") + kPassword +
                                    "\r\nRETR 1\r\nQUIT\r\n");
                // The checks below are about a refused fetch and do not hold for the classic
                // section, which succeeds.
                continue;
            }
            // The client connects and takes its leave politely, but neither the user name nor the
            // password is sent.
            EXPECT_EQ(wire, "QUIT\r\n");
            EXPECT_EQ(read_file(mailbox), "Hi\r\n.\r\n");  // the earlier message stays
            const std::string log = read_file(settings.log);
            EXPECT_NE(log.find("allow_plain_auth is off"), std::string::npos) << log;
        }
    }
    {
        // The capability list names only USER and ends with the dot line, so STLS is not on offer.
        // With "tls = starttls" the client must then give up instead of going on to USER.
        ScriptServer server(kPort, Script().send("+OK ready\r\n").line().send("+OK\r\nUSER\r\n.\r\n"));
        SettingsFile settings("[pop3 pop.example]\n" + server_line(server) +
                              "tls = starttls\nlog = LOG\n");
        Result r = bounded([&] { return GetPOP3("pop.example", "alice", kPassword, 0, mailbox.c_str()); });
        EXPECT_EQ(r, TSKERR_TLS_UNAVAILABLE);
        EXPECT_EQ(server.received(), "CAPA\r\nQUIT\r\n");
        EXPECT_EQ(read_file(mailbox), "Hi\r\n.\r\n");  // the earlier message stays as it was
        const std::string log = read_file(settings.log);
        EXPECT_NE(log.find("STLS is required but not offered"), std::string::npos) << log;
        EXPECT_NE(log.find("result " + std::to_string(TSKERR_TLS_UNAVAILABLE)), std::string::npos)
            << log;
    }
}

// A relay for many sessions on two ports of one loopback address, eight at a time:
// it offers STARTTLS and refuses it when asked (454), and counts per port
// the sessions that asked for TLS and those that went on in plain text.
class CountingRelay {
public:
    // On Linux the whole 127 network is local, so this address needs no setup. The settings texts
    // and the skip message in the test below spell it out again and have to change with it.
    static constexpr const char *kHost = "127.0.77.7";
    CountingRelay(std::uint16_t first, std::uint16_t second) {
        for (std::uint16_t port : {first, second}) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, kHost, &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
                ::listen(fd, 128) != 0) {
                ::close(fd);
                // A failed listener keeps its place as -1, so that index 0 still means the first
                // port and index 1 the second. poll() ignores negative descriptors, and
                // listening() reports the failure to the test.
                fd = -1;
            }
            listeners_.push_back(fd);
        }
        // The threads start only after both listeners are in the vector, because serve() reads
        // both entries without a lock.
        for (int i = 0; i < 8; ++i) servers_.emplace_back([this] { serve(); });
    }
    ~CountingRelay() {
        // The order is stop, join, close: a descriptor closed earlier could still be in use by a
        // thread. An idle thread sees the flag within about 50 ms; a busy one finishes its session
        // first.
        stop_ = true;
        for (std::thread &t : servers_) t.join();
        for (int fd : listeners_)
            if (fd >= 0) ::close(fd);
    }
    bool listening() const { return listeners_[0] >= 0 && listeners_[1] >= 0; }
    // Indexed like the listeners, 0 for the first port and 1 for the second. They are atomic
    // because eight threads add to them while the test may read.
    std::atomic<int> tls[2] = {0, 0}, plain[2] = {0, 0};

private:
    void serve() {
        while (!stop_) {
            pollfd p[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
            // The timeout of 50 ms is there so that the loop looks at stop_ regularly. A timeout
            // and a failed poll both just start the next round.
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & POLLIN) {
                    // Another server thread may have taken it: the listeners
                    // do not block.
                    int c = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) session(c, i);
                }
        }
    }
    static bool read_line(int fd, std::string &line) {
        line.clear();
        char ch = 0;
        // Reads byte by byte, so nothing after the line end is taken from the socket. The line
        // keeps its "\r\n". The result is false if the peer closes, if a single byte takes longer
        // than 5 seconds, or if 1024 bytes arrive without a newline.
        while (line.size() < 1024) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &ch, 1, 0) != 1) return false;
            line += ch;
            if (ch == '\n') return true;
        }
        return false;
    }
    void session(int fd, int port) {
        // MSG_NOSIGNAL keeps a client that has already hung up from killing the whole test process
        // with SIGPIPE.
        auto say = [fd](const char *text) { (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL); };
        std::string line;
        say("220 race.test\r\n");
        if (read_line(fd, line)) {
            // STARTTLS is offered only in answer to EHLO. A client that greets with HELO gets a
            // plain reply, and its next command then counts as plain.
            if (line.rfind("EHLO", 0) == 0) say("250-race.test\r\n250 STARTTLS\r\n");
            else say("250 race.test\r\n");
            if (read_line(fd, line)) {
                if (line == "STARTTLS\r\n") {
                    // Counted before the reply goes out, so a client that has returned with the
                    // refusal is already in the total. The test compares the two numbers exactly
                    // and depends on this order.
                    ++tls[port];
                    say("454 4.7.0 not today\r\n");
                } else {
                    // Any second command other than STARTTLS lands here, for example MAIL. A
                    // client that leaves before a second command is counted in neither array.
                    ++plain[port];
                }
            }
        }
        ::close(fd);
    }

    std::vector<int> listeners_;
    std::vector<std::thread> servers_;  // each takes one session at a time
    std::atomic<bool> stop_{false};
};

// Another process rewrites the settings file in place (truncated, then
// written in pieces) while 16 threads send: every send must follow one of
// the two versions whole, never a half-read one (no TLS, a cut port, no
// section). A file that does not hold still gives 990006; nothing else.
TEST(SettingsDialogue, FileRewrittenInPlaceIsNeverUsedHalfRead) {
    constexpr std::uint16_t kFirst = 2601, kSecond = 2602;
    CountingRelay relay(kFirst, kSecond);
    if (!relay.listening()) test::skip_test("cannot listen on 127.0.77.7:2601/2602");
    TempDir dir;
    const std::string path = dir.file("tessik32.conf");
    // The texts have the same length and differ only in the port, so the port a send reaches tells
    // which version it followed, and the file size gives no hint of a change.
    const std::string versions[2] = {
        "[smtp race.example]\nserver = 127.0.77.7:2601\ntls = starttls\n",
        "[smtp race.example]\nserver = 127.0.77.7:2602\ntls = starttls\n",
    };
    test::write_file(path, versions[0]);
    ::chmod(path.c_str(), 0600);
    test::ScopedEnv env("TESSIK32_CONFIG", path);

    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child stays in this block until it is killed or cannot open the file. It must never fall
    // through, or it would run the rest of the test a second time.
    if (writer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        for (unsigned round = 0;; ++round) {
            const std::string &text = versions[round % 2];
            // O_TRUNC empties the existing file and keeps its mode of 0600, so between this call
            // and the first write a reader finds nothing at all.
            int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            // _exit() leaves without running the parent's exit handlers or flushing its copied
            // output buffers.
            if (fd < 0) ::_exit(1);
            for (std::size_t at = 0; at < text.size(); at += 20) {
                (void)!::write(fd, text.data() + at, std::min<std::size_t>(20, text.size() - at));
                ::usleep(300);
            }
            ::close(fd);
            ::usleep(100 * 1000 + (round % 7) * 10 * 1000);
        }
    }

    std::atomic<int> refused_tls{0}, unsettled{0}, other{0};
    std::mutex others_mutex;
    std::map<Result, int> others;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::thread> senders;
    for (int t = 0; t < 16; ++t)
        senders.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                Result r = SendSMTPMessage("race.example", "a@b.example", "c@d.example", "s", "t");
                // This is the expected result of a whole version: the send reached the relay,
                // asked for TLS and was refused with 454.
                if (r == TSKERR_TLS_UNAVAILABLE) {
                    ++refused_tls;
                } else if (r == TSKERR_CONFIG) {
                    ++unsettled;
                } else {
                    ++other;
                    // The map is shared by the 16 senders, so it needs the lock. After the joins
                    // below it is read without one.
                    std::lock_guard<std::mutex> lock(others_mutex);
                    ++others[r];
                }
            }
        });
    // The senders end before the writer is killed, so the file keeps changing for as long as
    // anyone reads it. Waiting for the child then makes sure that nothing writes there when the
    // directory is removed.
    for (std::thread &t : senders) t.join();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);

    std::string seen;
    // Gives code and count for the failure message, for example "5x3 " for a result of 5 seen
    // three times.
    for (const auto &[code, count] : others) seen += std::to_string(code) + "x" + std::to_string(count) + " ";
    EXPECT_EQ(relay.plain[0] + relay.plain[1], 0) << "sends without the TLS both versions require";
    EXPECT_EQ(other.load(), 0) << "results of other settings: " << seen;
    // Each refused send must match one session at the relay, so no refusal came from anywhere else
    // and no session went missing.
    EXPECT_EQ(relay.tls[0] + relay.tls[1], refused_tls.load());
    // Both ports must have been reached, or the run would not have seen the file change at all.
    EXPECT_GT(relay.tls[0].load(), 0);
    EXPECT_GT(relay.tls[1].load(), 0);
    EXPECT_GT(refused_tls.load(), unsettled.load()) << "the file settles between rewrites";
    std::printf("sends following the first version %d, the second %d, file still changing %d\n",
                relay.tls[0].load(), relay.tls[1].load(), unsettled.load());
}

}  // namespace
}  // namespace tsk
