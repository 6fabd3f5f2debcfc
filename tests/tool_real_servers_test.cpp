// The command-line tool against the private Postfix and Dovecot, with no
// settings file: every connection choice from the options alone, the message
// fetched back as a message file.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/real_servers.h"

namespace tsk::test {
namespace {

// Runs the command-line tool as a child process, once to send a mail to bob and once to fetch it
// back into a file, for each row of a table of connection options. A row passes when the message
// text, the relay's trace line and the file's mode are right and the mailbox is empty again. The
// rows share one mailbox and one output file, so each pass clears the mailbox before it sends and
// numbers its text to tell its message from an earlier one.
class ToolRealServers : public RealServers {};

std::string tool() { return std::string(TSK_BINARY_DIR) + "/tessik"; }

TEST_F(ToolRealServers, OptionsReachEverySubmissionAndPOP3Port) {
    TempDir dir;
    write_file(dir.file("empty.conf"), "");
    ScopedEnv config("TESSIK32_CONFIG", dir.file("empty.conf"));  // no section for any host
    write_file(dir.file("alice.pw"), "alice-secret\n");
    write_file(dir.file("bob.pw"), "bob-secret\n");
    ::chmod(dir.file("alice.pw").c_str(), 0600);
    ::chmod(dir.file("bob.pw").c_str(), 0600);
    const std::string host = kName;
    struct Row {
        const char *what;
        std::vector<std::string> send;   // connection options of the send
        std::vector<std::string> fetch;  // and of the fetch back
        const char *received_with;       // the relay's trace line
    };
    std::vector<Row> rows = {
        {"587 STARTTLS with a login, fetched through 110 STLS",
         {"-H", host + ":" + std::to_string(port("SUBMISSION")), "--tls", "starttls", "--ca-file", ca(),
          "-u", "alice", "--password-file", dir.file("alice.pw")},
         {"-H", host + ":" + std::to_string(port("POP3")), "--tls", "starttls", "--ca-file", ca()},
         "with ESMTPSA"},
        {"465 implicit TLS with a login, fetched through 995",
         {"-H", host + ":" + std::to_string(port("SMTPS")), "--tls", "implicit", "--ca-file", ca(),
          "-u", "alice", "--password-file", dir.file("alice.pw")},
         {"-H", host + ":" + std::to_string(port("POP3S")), "--tls", "implicit", "--ca-file", ca()},
         "with ESMTPSA"},
    };
    // A port of zero leaves this row out, so such a run makes two passes, not three. The brackets
    // keep the colons of the address apart from the one before the port.
    if (v6_smtp_ != 0)
        rows.push_back({"[::1]:PORT plain relay, fetched over IPv6 through STLS",
                        {"-H", "[::1]:" + std::to_string(v6_smtp_)},
                        {"-H", "[::1]:" + std::to_string(v6_pop3_), "--tls", "starttls", "--ca-file", ca()},
                        "with ESMTP"});
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Mail left over from an earlier row or test would satisfy the wait for one message below,
        // and would make the check for an empty mailbox at the end meaningless.
        for (const std::string &m : servers_->messages("bob")) std::remove(m.c_str());
        // The second line starts with a dot, which SMTP and POP3 both double on the wire, so a dot
        // not taken off again on either leg would stay in the file.
        const std::string text = "tool row " + std::to_string(++n) + "\r\n.a dotted line\r\n";
        std::vector<std::string> send = {tool(), "send", "-q", "-f", "alice@example.test", "-t",
                                         "bob@example.test", "-s", "row", "--text", text};
        send.insert(send.end(), row.send.begin(), row.send.end());
        std::string out;
        ASSERT_EQ(run_program(send, &out), 0) << out;
        ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();

        std::string file = dir.file("fetched.eml");
        std::vector<std::string> fetch = {tool(), "fetch", "-q", "-u", "bob", "--password-file",
                                          dir.file("bob.pw"), "-o", file, "--delete"};
        fetch.insert(fetch.end(), row.fetch.begin(), row.fetch.end());
        ASSERT_EQ(run_program(fetch, &out), 0) << out;
        std::string got = read_file(file);
        // The newline before the dot makes this strict: "\n..a dotted line" would not match. The
        // text went out with CRLF and is looked for with LF.
        EXPECT_NE(got.find("tool row " + std::to_string(n) + "\n.a dotted line\n"), std::string::npos)
            << visible(got);
        // In the trace keyword the S stands for TLS and the A for a login, so the first two rows
        // show that both took effect at the relay.
        EXPECT_NE(got.find(row.received_with), std::string::npos) << visible(got);
        // Without --classic: the standard dialogue's header lines.
        EXPECT_NE(got.find("\nMessage-ID: <"), std::string::npos) << visible(got);
        EXPECT_NE(got.find("\nDate: "), std::string::npos) << visible(got);
        EXPECT_EQ(got.find('\r'), std::string::npos) << "a message file has LF line ends";
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(servers_->messages("bob").empty()) << "--delete left the message";
    }
}

}  // namespace
}  // namespace tsk::test
