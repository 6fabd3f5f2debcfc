// A private Postfix and Dovecot with TLS and logins, proved with curl as the
// reference client: submission with STARTTLS or implicit TLS and a login,
// retrieval through STLS or POP3S, IPv6, and the refusals (wrong password,
// no login, untrusted certificate, TLS not offered).

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/mail_servers.h"
#include "support/real_servers.h"

namespace tsk::test {
namespace {

// A message with an attachment, its own Date and Message-ID (so the relay
// adds none to its header) and a line that begins with a dot.
std::string sample_message(const std::string &token) {
    std::string bin;
    unsigned seed = 11;
    // The length has to be a multiple of 3: the loop below reads three bytes at a time without a
    // bounds check and writes no "=" padding. 1500 bytes make 500 groups, or 2000 characters.
    for (int i = 0; i < 1500; ++i) {
        seed = seed * 1103515245u + 12345u;
        bin += static_cast<char>(seed >> 16);
    }
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < bin.size(); i += 3) {
        // The casts stop sign extension: where char is signed, a byte of 0xFF would become -1 and
        // set all the bits above it as well.
        unsigned v = static_cast<unsigned char>(bin[i]) << 16 | static_cast<unsigned char>(bin[i + 1]) << 8 |
                     static_cast<unsigned char>(bin[i + 2]);
        // Takes the 24 bits six at a time from the top. The bytes of "Man" form 0x4D616E, which
        // gives the indexes 19, 22, 5 and 46, hence "TWFu".
        for (int k = 18; k >= 0; k -= 6) b64 += digits[(v >> k) & 63];
        // 19 groups of 4 characters make a line of 76, the longest that MIME allows for base64.
        // 500 groups fill 26 lines and leave 6 groups over; the CRLF before the closing boundary
        // ends that last line.
        if ((i / 3 + 1) % 19 == 0) b64 += "\r\n";
    }
    return "From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>\r\n"
           "Subject: round trip " + token + "\r\nDate: Tue, 22 Dec 2026 12:00:00 +0000\r\n"
           "Message-ID: <" + token + "@tessik.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n.a line that begins with a dot\r\n..and two\r\n"
           "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"sample.bin\"\r\n\r\n" + b64 + "\r\n--b1--\r\n";
}

TEST_F(RealServers, MessagesGoThroughEverySubmissionPortAndComeBackThroughEveryPOP3Port) {
    struct Trip {
        const char *what;
        std::string submit_url;
        std::vector<std::string> submit_args;
        const char *received_with;  // how the relay's trace line says it took the message
        std::string fetch_url;
        std::vector<std::string> fetch_args;
    };
    const std::vector<std::string> login = {"--cacert", ca(), "--user", "alice:alice-secret"};
    const std::vector<std::string> fetch_login = {"--cacert", ca(), "--user", "bob:bob-secret"};
    // Takes both lists by value, so the shared login lists stay unchanged for the other trips.
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the relay's trace line ESMTPSA stands for ESMTP with TLS and a login. The plain trips
    // look for "ESMTP id", with the next word included, because "with ESMTP" alone would also
    // match ESMTPSA.
    std::vector<Trip> trips = {
        {"587 STARTTLS and login, fetched through STLS", url("smtp", port("SUBMISSION")),
         with({"--ssl-reqd"}, login), "with ESMTPSA", url("pop3", port("POP3"), "/1"),
         with({"--ssl-reqd"}, fetch_login)},
        {"465 implicit TLS and login, fetched through POP3S", url("smtps", port("SMTPS")), login,
         "with ESMTPSA", url("pop3s", port("POP3S"), "/1"), fetch_login},
        {"25 plain relay, fetched through POP3S", url("smtp", port("SMTP")), {}, "with ESMTP id",
         url("pop3s", port("POP3S"), "/1"), fetch_login},
    };
    if (v6_smtp_ != 0)
        trips.push_back({"[::1] plain relay, fetched over IPv6 through STLS",
                         "smtp://[::1]:" + std::to_string(v6_smtp_), {}, "with ESMTP id",
                         "pop3://[::1]:" + std::to_string(v6_pop3_) + "/1", with({"--ssl-reqd"}, fetch_login)});

    TempDir dir;
    int n = 0;
    for (const Trip &trip : trips) {
        SCOPED_TRACE(trip.what);
        // curl's fetch leaves the message in the mailbox. Without this, wait_for() would be
        // satisfied at once by the old one, and "/1" could fetch that instead of the new one.
        for (const std::string &m : servers_->messages("bob")) std::remove(m.c_str());
        const std::string sent = sample_message("trip" + std::to_string(++n));
        write_file(dir.file("sent.eml"), sent);
        std::string out;
        ASSERT_EQ(submit(trip.submit_url, trip.submit_args, dir.file("sent.eml"), &out), 0) << out;
        ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();

        std::vector<std::string> fetch = trip.fetch_args;
        fetch.insert(fetch.begin(), trip.fetch_url);
        fetch.insert(fetch.end(), {"-o", dir.file("fetched.eml")});
        ASSERT_EQ(curl(fetch, &out), 0) << out;
        std::string body;
        std::string added = relay_lines(read_file(dir.file("fetched.eml")), &body);
        // What remains once the relay's own lines are split off must equal the sent file byte for
        // byte, with the lines that begin with one or two dots unchanged. EXPECT_TRUE keeps a
        // failure from printing both texts whole.
        EXPECT_TRUE(body == sent) << "fetched after the relay's lines:\n" << visible(body);
        EXPECT_NE(added.find("Delivered-To: bob@example.test\r\n"), std::string::npos) << added;
        EXPECT_NE(added.find(trip.received_with), std::string::npos) << added;
    }
}

TEST_F(RealServers, RefusedLoginsUntrustedCertificatesAndMissingTLSDeliverNothing) {
    struct Refusal {
        const char *what;
        std::string to_url;
        std::vector<std::string> args;
        int curl_status;  // 67 login denied, 55 refused on sending, 60 certificate, 64 TLS not offered
    };
    // Each row leaves out or spoils one thing that a good submission needs: the password, the
    // login, --ssl-reqd, the CA file or a port that offers STARTTLS. The differing exit codes show
    // that curl stopped at the intended step and not at some other failure.
    const std::vector<Refusal> refusals = {
        {"587 wrong password", url("smtp", port("SUBMISSION")),
         {"--ssl-reqd", "--cacert", ca(), "--user", "alice:wrong"}, 67},
        {"465 wrong password", url("smtps", port("SMTPS")), {"--cacert", ca(), "--user", "alice:wrong"}, 67},
        {"587 without a login", url("smtp", port("SUBMISSION")), {"--ssl-reqd", "--cacert", ca()}, 55},
        // No login offered before STARTTLS: curl goes on without one and is refused.
        {"587 login over plain text", url("smtp", port("SUBMISSION")), {"--user", "alice:alice-secret"}, 55},
        {"587 certificate of an unknown CA", url("smtp", port("SUBMISSION")),
         {"--ssl-reqd", "--user", "alice:alice-secret"}, 60},
        {"465 certificate of an unknown CA", url("smtps", port("SMTPS")), {"--user", "alice:alice-secret"}, 60},
        {"25 offers no STARTTLS", url("smtp", port("SMTP")), {"--ssl-reqd", "--cacert", ca()}, 64},
    };
    TempDir dir;
    write_file(dir.file("sent.eml"), sample_message("refused"));
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        std::string out;
        EXPECT_EQ(submit(r.to_url, r.args, dir.file("sent.eml"), &out), r.curl_status) << out;
    }
    // Refused before the message data: nothing was queued, so nothing comes later.
    EXPECT_TRUE(servers_->messages("bob").empty()) << servers_->logs();
}

TEST_F(RealServers, POP3RefusesWrongPasswordsAndUntrustedCertificatesAndKeepsTheMessage) {
    const std::string stored = "From: alice@example.test\nSubject: kept\n\nstays here\n";
    // Put into the mailbox without the relay, so this test depends on the POP3 side alone.
    servers_->deliver("bob", "1000000001.M1P1.tessik", stored);
    struct Refusal {
        const char *what;
        std::string from_url;
        std::vector<std::string> args;
        int curl_status;
    };
    const std::vector<Refusal> refusals = {
        {"STLS, wrong password", url("pop3", port("POP3"), "/1"),
         {"--ssl-reqd", "--cacert", ca(), "--user", "bob:wrong"}, 67},
        {"POP3S, wrong password", url("pop3s", port("POP3S"), "/1"), {"--cacert", ca(), "--user", "bob:wrong"}, 67},
        {"STLS, certificate of an unknown CA", url("pop3", port("POP3"), "/1"),
         {"--ssl-reqd", "--user", "bob:bob-secret"}, 60},
        {"POP3S, certificate of an unknown CA", url("pop3s", port("POP3S"), "/1"), {"--user", "bob:bob-secret"}, 60},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        // A copy, because the rows are const and the URL and the command are added around their
        // arguments.
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), r.from_url);
        // Makes curl send DELE in place of RETR for message 1. If a login got through by mistake,
        // the message would be deleted and the checks after the loop would notice; a plain fetch
        // would leave no such trace.
        args.insert(args.end(), {"-X", "DELE"});
        std::string out;
        EXPECT_EQ(curl(args, &out), r.curl_status) << out;
    }
    // Fatal, because the next line takes the first message and there may be none.
    ASSERT_EQ(servers_->messages("bob").size(), 1u);
    EXPECT_EQ(read_file(servers_->messages("bob")[0]), stored);
}

}  // namespace
}  // namespace tsk::test
