// The library's sends and fetches through a real Postfix and Dovecot, guided
// by a settings file: STARTTLS and implicit TLS with a login, STLS and POP3S,
// IPv6, and the refusals that must leave the servers without a message.

#include <algorithm>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.h"
#include "frame/identity.h"
#include "frame/result_codes.h"
#include "send_wire.h"
#include "support/harness.h"
#include "support/mail_servers.h"
#include "support/mime_reader.h"
#include "support/real_servers.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

// Runs the library's public calls against live servers and judges them from three sides: the
// result code, the message that comes back, and the relay's own log. Each test writes a settings
// file first, since the calls pass only host texts and find server, port, TLS mode and login in
// that file. For a good trip, sent_data() builds the expected message and fetched_data() brings
// the fetched one into the same form, with Date and Message-ID masked. For a refusal, mark_log()
// must run before the send, so that new_sessions() returns only what the relay logged after it.
constexpr const char *kSender = "Alice <alice@example.test>";
constexpr const char *kRecipient = "bob@example.test";
// The host texts an old program passes; only the settings say where they are.
constexpr const char *kRelayText = "relay.example";
constexpr const char *kMailboxText = "mailbox.example";
// The body-text form of the message, whose bytes these trips compare.
constexpr const char *kClassicForm = "format = classic\n";

class LibraryRoundTrips : public RealServers {
protected:
    void SetUp() override {
        RealServers::SetUp();
        // A skip or a fatal failure in the base SetUp() returns from that function only, so it has
        // to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        head_.clear();
        // The file doesn't exist yet: each test has to call settings() before it sends or fetches.
        env_ = std::make_unique<ScopedEnv>("TESSIK32_CONFIG", files_.file("tessik32.conf"));
        std::string bin;
        // A fixed seed gives the same bytes on every run. The product wraps modulo 2^32, and bits
        // 16 to 23 become the byte: seed 5 leads to 1222621274, which is 0x48DF in its upper half,
        // so the first byte is 0xDF.
        unsigned seed = 5;
        for (int i = 0; i < 4000; ++i) {
            seed = seed * 1103515245u + 12345u;
            bin += static_cast<char>(seed >> 16);
        }
        bin += "\r\n.a line that begins with a dot\r\n";
        write_file(files_.file("sample.bin"), bin);
    }

    // Writes the settings file that the library is pointed at (owner-only
    // unless mode says otherwise).
    void settings(const std::string &text, mode_t mode = 0600) {
        const std::string path = files_.file("tessik32.conf");
        write_file(path, text);
        // Set explicitly on every call, because rewriting an existing file keeps the mode it had.
        // On failure the assertion leaves only this helper; the test itself runs on.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // The keys must end with a newline, since tests join an SMTP and a POP3 section into one file
    // by plain concatenation.
    std::string smtp_section(const std::string &keys) const {
        return std::string("[smtp ") + kRelayText + "]\n" + keys;
    }
    std::string pop3_section(const std::string &keys) const {
        return std::string("[pop3 ") + kMailboxText + "]\n" + keys;
    }
    // Tests leave this line out of a section to make the server's certificate one of an unknown
    // CA.
    std::string ca_line() const { return "ca_file = " + ca() + "\n"; }
    static std::string login(const char *password = "alice-secret") {
        return std::string("user = alice\npassword = ") + password + "\n";
    }

    // The body has a line with a leading dot and no line end after it; sent_data() expects the
    // CRLF that the library adds before the attachment.
    Result send(const char *subject) {
        const std::string file = files_.file("sample.bin");
        return bounded([&] {
            return SendSMTPEx(kRelayText, kSender, kRecipient, nullptr, nullptr, subject, nullptr,
                              nullptr, "Hello.\r\n.This line begins with a dot.", file.c_str(), 1,
                              ENCODE_AUTO);
        });
    }
    Result fetch(const char *password, int delete_flag) {
        const std::string out = files_.file("fetched.eml");
        return bounded([&] { return GetPOP3(kMailboxText, "bob", password, delete_flag, out.c_str()); });
    }

    // The message data the library hands the relay, Date and Message-ID as
    // "*"; the file goes under its short name.
    std::string sent_data(const std::string &subject) {
        const std::string copy = files_.file("expected.enc");
        // The expected attachment comes from the library's own encoder, so the comparison proves
        // that the message is framed and carried unchanged, not that the encoding itself is right.
        EXPECT_EQ(EncodeFile(files_.file("sample.bin").c_str(), copy.c_str(), "SAMPLE.BIN", 0), 1);
        std::string data = std::string("From: ") + kSender + "\r\nTo: " + kRecipient + "\r\nSubject: " + subject +
                           "\r\nErrors-to: " + kSender + "\r\nReply-to: " + kSender +
                           "\r\nDate: *\r\nMessage-ID: *\r\n" + machine_header_lines() +
                           "X-Original-Sender: " + kSender + "\r\nX-Mailer: " + MailerName +
                           "\r\nX-Mailer-Version: " + MailerVersion + "\r\n\r\n" +
                           "Hello.\r\n.This line begins with a dot.\r\n" + attached("SAMPLE.BIN") + kNotice +
                           "\r\n" + read_file(copy);
        return data;
    }

    // The fetched file as the message it holds (dot stuffing and end line
    // removed), split into the relay's lines and the rest, with the Date and
    // Message-ID values checked and replaced by "*".
    std::string fetched_data(std::string *relay) {
        std::string wire = read_file(files_.file("fetched.eml"));
        EXPECT_TRUE(wire.size() >= 3 && wire.compare(wire.size() - 3, 3, ".\r\n") == 0);
        // Takes off the three bytes of the end line. A shorter file becomes empty instead of
        // letting the unsigned size wrap round.
        wire.resize(wire.size() >= 3 ? wire.size() - 3 : 0);
        std::string message;
        for (std::size_t at = 0; at < wire.size();) {
            // Goes line by line and drops one leading dot. For "..This\r\n" at 0, find() gives 6
            // and end becomes 8, so the 7 bytes from 1 on are kept: ".This\r\n". A last piece
            // without CRLF runs to the end of the text, so the loop still moves on.
            std::size_t end = wire.find("\r\n", at);
            end = end == std::string::npos ? wire.size() : end + 2;
            message.append(wire, at + (wire[at] == '.' ? 1 : 0), end - at - (wire[at] == '.' ? 1 : 0));
            at = end;
        }
        std::string rest;
        *relay = relay_lines(message, &rest);
        // Both patterns take in the CRLF before and after the header line, which pins them to a
        // whole line; the replacements put both back.
        const std::regex date("\r\nDate: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n");
        const std::regex id("\r\nMessage-ID: <[^<>@ ]+@[-A-Za-z0-9.]+>\r\n");
        EXPECT_TRUE(std::regex_search(rest, date)) << visible(rest.substr(0, 600));
        EXPECT_TRUE(std::regex_search(rest, id)) << visible(rest.substr(0, 600));
        // Only the first match is masked, so a similar line further down in the body or the
        // attachment would still be compared as it is.
        rest = std::regex_replace(rest, date, "\r\nDate: *\r\n", std::regex_constants::format_first_only);
        return std::regex_replace(rest, id, "\r\nMessage-ID: *\r\n", std::regex_constants::format_first_only);
    }

    // What the relay logged from here on, once the session has ended.
    // Postfix logs a session's end a little after the client has gone, so
    // the log is read once every session it shows has ended: a late line of
    // an earlier session can then neither be taken for the next one nor
    // hide in it.
    static std::size_t count(const std::string &log, const char *what) {
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    static std::string settled_log(std::size_t from, bool want_session) {
        std::string log;
        // Waits at most 250 times 20 ms, about 5 seconds. If the log doesn't settle by then, it is
        // returned as it is and the caller's checks decide.
        for (int i = 0; i < 250; ++i) {
            log = postfix_log();
            // Clamped because substr() throws when the start lies beyond the end of the text.
            std::string part = log.substr(std::min(from, log.size()));
            std::size_t ended = count(part, "disconnect from");
            // The space in front matters: "disconnect from" contains "connect from". One finished
            // session would otherwise count as 2 starts against 1 end, and the two would never be
            // equal. With want_session an untouched log, 0 against 0, isn't enough, because the
            // relay may not have logged the new session yet.
            if (count(part, " connect from") == ended && (!want_session || ended > 0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log;
    }
    // No session is asked for here, since the log may still be empty. Later calls use the length
    // of this text as the place where new lines begin.
    void mark_log() { head_ = settled_log(0, false); }
    // Relies on a log that only grows since mark_log(); without that call head_ is empty and the
    // sessions of earlier tests would be included.
    std::string new_sessions() { return settled_log(head_.size(), true).substr(head_.size()); }
    static std::string postfix_log() {
        const std::string path = servers_->folder() + "/postfix.log";
        return file_exists(path) ? read_file(path) : std::string();
    }

    TempDir files_;
    std::unique_ptr<ScopedEnv> env_;
    std::string head_;
};

TEST_F(LibraryRoundTrips, AMessageWithAnAttachmentGoesOutWithTLSAndALoginAndComesBackWhole) {
    struct Trip {
        const char *what;
        std::string smtp;
        std::string pop3;
    };
    std::vector<Trip> trips = {
        {"587 STARTTLS and login, fetched through STLS",
         smtp_section(std::string("server = ") + kName + ":587\ntls = starttls\n" + ca_line() + login() + kClassicForm),
         pop3_section(std::string("server = ") + kName + "\ntls = starttls\n" + ca_line())},
        {"465 implicit TLS and login, fetched through POP3S (the default ports of implicit TLS)",
         smtp_section(std::string("server = ") + kName + "\ntls = implicit\n" + ca_line() + login() + kClassicForm),
         pop3_section(std::string("server = ") + kName + "\ntls = implicit\n" + ca_line())},
    };
    // Without an IPv6 port the test runs the other trips alone and still passes.
    if (v6_smtp_ != 0)
        trips.push_back({"IPv6: the plain relay and STLS on ::1",
                         smtp_section("server = [::1]:" + std::to_string(v6_smtp_) + "\n" + kClassicForm),
                         pop3_section("server = [::1]:" + std::to_string(v6_pop3_) + "\ntls = starttls\n" +
                                      ca_line())});
    int n = 0;
    for (const Trip &trip : trips) {
        SCOPED_TRACE(trip.what);
        settings(trip.smtp + trip.pop3);
        // A number per trip makes the subject unique, so a message left from an earlier trip can't
        // pass for this one.
        const std::string subject = "round trip " + std::to_string(++n);
        ASSERT_EQ(send(subject.c_str()), kOk) << servers_->logs();
        // Waiting for one message works only because the mailbox is empty at the start of a trip,
        // which the deleting fetch of the trip before has seen to.
        ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();

        ASSERT_EQ(fetch("bob-secret", 1), kOk) << servers_->logs();
        std::string relay;
        EXPECT_EQ(visible(fetched_data(&relay)), visible(sent_data(subject)));
        EXPECT_NE(relay.find("Delivered-To: bob@example.test\r\n"), std::string::npos) << relay;
        EXPECT_TRUE(servers_->messages("bob").empty()) << "the fetch deletes the message";
    }
}

TEST_F(LibraryRoundTrips, PipelinedChunksCarryALargeMessageWholeAndARefusedRecipientLeavesNothing) {
    // The relay offers PIPELINING and CHUNKING: a message of several chunks
    // goes through 587 and the plain relay and comes back whole; the
    // transcript shows the chunks.
    std::string big;
    unsigned seed = 7;
    for (int i = 0; i < 1200 * 1024; ++i) {
        seed = seed * 1103515245u + 12345u;
        big += static_cast<char>(seed >> 16);
    }
    big += "\r\n.a line that begins with a dot\r\n";
    write_file(files_.file("sample.bin"), big);
    const std::string log_line = "log = " + files_.file("transcript.log") + "\n";
    const std::vector<std::pair<const char *, std::string>> routes = {
        {"587 STARTTLS and login",
         std::string("server = ") + kName + ":587\ntls = starttls\nformat = classic\n" + ca_line() +
             login()},
        {"the plain relay", std::string("server = ") + kName + ":25\nformat = classic\n"}};
    const std::string pop3 = pop3_section(std::string("server = ") + kName + "\ntls = implicit\n" + ca_line());
    int n = 0;
    for (const auto &[what, keys] : routes) {
        SCOPED_TRACE(what);
        // Starts each route without an old transcript, so the counts below are those of this
        // session alone.
        std::remove(files_.file("transcript.log").c_str());
        settings(smtp_section(keys + log_line) + pop3);
        const std::string subject = "chunks " + std::to_string(++n);
        ASSERT_EQ(send(subject.c_str()), kOk) << servers_->logs();
        const std::string transcript = read_file(files_.file("transcript.log"));
        // At least three BDAT commands with exactly one LAST among them show that the message was
        // really split and properly ended; a message in a single chunk would pass the round trip
        // too.
        EXPECT_GE(count(transcript, "C: BDAT "), 3u) << transcript;
        EXPECT_EQ(count(transcript, " LAST"), 1u) << transcript;
        EXPECT_EQ(transcript.find("C: DATA"), std::string::npos) << transcript;
        ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();
        ASSERT_EQ(fetch("bob-secret", 1), kOk) << servers_->logs();
        std::string relay;
        EXPECT_EQ(fetched_data(&relay), sent_data(subject));
    }

    struct Refused {
        const char *what;
        const char *to;
    };
    // One unknown recipient is enough to refuse the whole message, even when the other one is
    // accepted. Both orders are tried, since the good recipient may be answered before or after
    // the bad one.
    for (const Refused &r : {Refused{"the only recipient unknown", "nobody@example.test"},
                             Refused{"the second of two unknown", "bob@example.test, nobody@example.test"},
                             Refused{"the first of two unknown", "nobody@example.test, bob@example.test"}}) {
        SCOPED_TRACE(r.what);
        settings(smtp_section(routes[0].second));
        mark_log();
        const std::string file = files_.file("sample.bin");
        EXPECT_EQ(bounded([&] {
                      return SendSMTPEx(kRelayText, kSender, r.to, nullptr, nullptr, "refused", nullptr,
                                        nullptr, "Hello.", file.c_str(), 1, ENCODE_AUTO);
                  }),
                  SMTPERR_RECIPIENTS);
        const std::string log = new_sessions();
        EXPECT_NE(log.find("Recipient address rejected"), std::string::npos) << log;
        // Postfix logs "queued as" when it has taken a message, so its absence shows that bob got
        // no copy either.
        EXPECT_EQ(log.find("queued as"), std::string::npos) << log;
    }
    // Gives a message that was queued after all the time to arrive before the mailbox is looked
    // at.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(servers_->messages("bob").empty()) << servers_->logs();
}

TEST_F(LibraryRoundTrips, AMimeMessageWithABinaryAttachmentComesBackAsSentOn587And995) {
    // Unlike the other sections for sending, this one has no format key, so the message goes out
    // in MIME form.
    settings(smtp_section(std::string("server = ") + kName + ":587\ntls = starttls\n" + ca_line() + login()) +
             pop3_section(std::string("server = ") + kName + "\ntls = implicit\n" + ca_line()));
    const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e, a MIME round trip";
    ASSERT_EQ(send(subject.c_str()), kOk) << servers_->logs();
    ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();
    ASSERT_EQ(fetch("bob-secret", 1), kOk) << servers_->logs();
    // The mailbox file as POP3 gave it: dot stuffing and end line undone.
    std::string message;
    const std::string wire = read_file(files_.file("fetched.eml"));
    ASSERT_GE(wire.size(), 3u);
    // The three bytes of the end line stay outside the loop. The assertion above keeps the
    // subtraction from wrapping on a short file.
    for (std::size_t at = 0; at < wire.size() - 3;) {
        std::size_t end = wire.find("\r\n", at);
        end = end == std::string::npos ? wire.size() : end + 2;
        const std::size_t dot = wire[at] == '.' ? 1 : 0;
        message.append(wire, at + dot, end - at - dot);
        at = end;
    }
    const ReadMessage read = PythonRead(message);
    ASSERT_TRUE(read.ran) << read.error;
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(read.defects.empty()) << read.defects.front();
    EXPECT_EQ(read.subject, subject);
    // Has to be fatal, because the lines below index both parts.
    ASSERT_EQ(read.parts.size(), 2u) << visible(message.substr(0, 2000));
    EXPECT_EQ(read.parts[0].content, "Hello.\n.This line begins with a dot.");
    EXPECT_EQ(read.parts[1].filename, "SAMPLE.BIN");
    EXPECT_EQ(read.parts[1].disposition, "attachment");
    // Compared inside EXPECT_TRUE so that a failure doesn't print the binary content.
    EXPECT_TRUE(read.parts[1].content == read_file(files_.file("sample.bin")));
}

TEST_F(LibraryRoundTrips, RefusedSendsLeaveNothingWithTheRelay) {
    const std::string at587 = std::string("server = ") + kName + ":587\ntls = starttls\n";
    struct Refusal {
        const char *what;
        std::string smtp;
        mode_t mode;
        Result want;
        bool connects;      // whether the library reaches the relay at all
        const char *login;  // the relay's count of the session's logins, or none tried
    };
    const std::vector<Refusal> refusals = {
        {"wrong password", smtp_section(at587 + ca_line() + login("wrong")), 0600, TSKERR_AUTH_REFUSED, true, " auth=0/1 "},
        {"587 certificate of an unknown CA", smtp_section(at587 + login()), 0600, TSKERR_TLS_CERTIFICATE, true, nullptr},
        {"465 certificate of an unknown CA",
         smtp_section(std::string("server = ") + kName + "\ntls = implicit\n" + login()), 0600,
         TSKERR_TLS_CERTIFICATE, true, nullptr},
        {"STARTTLS required, the relay on 25 offers none",
         smtp_section(std::string("server = ") + kName + ":25\ntls = starttls\n" + ca_line() + login()), 0600,
         TSKERR_TLS_UNAVAILABLE, true, nullptr},
        {"a password in a settings file that others can read", smtp_section(at587 + ca_line() + login()), 0644,
         TSKERR_CONFIG_PERMISSIONS, false, nullptr},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        settings(r.smtp, r.mode);
        // Has to come after the previous case has ended and before the send, or the sessions of
        // two cases would mix.
        mark_log();
        EXPECT_EQ(send("refused"), r.want);
        if (r.connects) {
            // One session that ends before any envelope, and before any
            // login unless the login is what was refused.
            std::string log = new_sessions();
            EXPECT_NE(log.find("disconnect from"), std::string::npos) << log;
            // "auth=0/1" is Postfix's count of one login tried and none accepted. In the other
            // cases that connect, no auth entry may appear at all: the password must not have been
            // offered over a connection that was not accepted.
            if (r.login != nullptr)
                EXPECT_NE(log.find(r.login), std::string::npos) << log;
            else
                EXPECT_EQ(log.find(" auth="), std::string::npos) << log;
            EXPECT_EQ(log.find(" mail="), std::string::npos) << log;
        } else {
            // new_sessions() would wait its full 5 seconds for a session that never comes, so a
            // short fixed wait is used. The search also matches "disconnect from", so it finds any
            // trace of a session.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(postfix_log().substr(head_.size()).find("connect from"), std::string::npos);
        }
    }
    EXPECT_TRUE(servers_->messages("bob").empty()) << servers_->logs();
}

TEST_F(LibraryRoundTrips, RefusedFetchesKeepTheMessage) {
    const std::string stored = "From: alice@example.test\nSubject: kept\n\nstays here\n";
    servers_->deliver("bob", "1000000002.M1P1.tessik", stored);
    struct Refusal {
        const char *what;
        std::string pop3;
        const char *password;
        Result want;
    };
    const std::vector<Refusal> refusals = {
        {"STLS, wrong password", pop3_section(std::string("server = ") + kName + "\ntls = starttls\n" + ca_line()),
         "wrong", POP3ERR_PASS},
        {"STLS, certificate of an unknown CA", pop3_section(std::string("server = ") + kName + "\ntls = starttls\n"),
         "bob-secret", TSKERR_TLS_CERTIFICATE},
        {"POP3S, certificate of an unknown CA", pop3_section(std::string("server = ") + kName + "\ntls = implicit\n"),
         "bob-secret", TSKERR_TLS_CERTIFICATE},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        settings(r.pop3);
        // The delete flag is set, so the message can survive only if the failed fetch never gets
        // as far as deleting it.
        EXPECT_EQ(fetch(r.password, 1), r.want);
        // A refused fetch must leave no output file, not even an empty one.
        EXPECT_FALSE(file_exists(files_.file("fetched.eml")));
    }
    ASSERT_EQ(servers_->messages("bob").size(), 1u);
    EXPECT_EQ(read_file(servers_->messages("bob")[0]), stored);
}

}  // namespace
}  // namespace tsk::test
