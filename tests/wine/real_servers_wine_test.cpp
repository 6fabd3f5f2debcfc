// The Windows DLL under Wine against the real Postfix and Dovecot, guided by a
// settings file: a message with an attachment out through STARTTLS and
// implicit TLS with a login, back through STLS and POP3S, and the refusals
// (wrong password, a certificate of an unknown CA).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.h"
#include "send_wire.h"
#include "support/harness.h"
#include "support/mail_servers.h"
#include "support/real_servers.h"
#include "tessik32.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

using Command = std::vector<std::string>;

// Adds the Windows side to the real server fixture: an attachment with fixed content, and helpers
// that build runner commands. A test collects commands in a list, hands the list to one run, and
// finds the result of command i in output line i.
class WineRealServers : public RealServers {
protected:
    void SetUp() override {
        RealServers::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        std::string bin;
        unsigned seed = 9;
        for (int i = 0; i < 3000; ++i) {
            // A fixed seed gives the same 3000 bytes on every run, and unsigned overflow wraps by
            // definition. The byte is taken from bits 16 to 23, since the low bits of such a
            // generator repeat after short periods. The first one is 0xF8.
            seed = seed * 1103515245u + 12345u;
            bin += static_cast<char>(seed >> 16);
        }
        write_file(files_.file("sample.bin"), bin);
    }

    // For paths passed as runner arguments. Paths inside a settings file take wine_path alone, as
    // in ca_line.
    std::string win(const std::string &path) const { return winrun_text(wine_path(path)); }

    // The commands that point the DLL at a settings file with these sections.
    std::vector<Command> with_settings(const std::string &name, const std::string &text) {
        // The file is written when the list is built, not when the runner reaches the command, so
        // a later call with the same name replaces the content for every command not yet run.
        write_file(files_.file(name), text);
        return {{"setenv", "TESSIK32_CONFIG", win(files_.file(name))}};
    }
    Command send(const std::string &subject) const {
        // Twelve arguments follow the export's name, which at four bytes each gives the removed=48
        // expected of each send.
        return {"call", "SendSMTPEx", "relay.example", "alice@example.test", "bob@example.test", "@null",
                "@null", subject, "@null", "@null", "Hello from Wine.", win(files_.file("sample.bin")), "1", "0"};
    }
    Command fetch(const std::string &password, const std::string &out) const {
        // The flag "1" deletes the message after it is fetched; the mailbox counts in the test
        // depend on that.
        return {"call", "GetPOP3", "mailbox.example", "bob", password, "1", win(files_.file(out))};
    }
    std::string ca_line() const { return "ca_file = " + wine_path(ca()) + "\n"; }

    TempDir files_;
};

// The part of a fetched message after its header block, unstuffed.
std::string body_of(const std::string &wire) {
    // Rebuilds the message line by line. "H: v", a blank line, "Hi" and the closing dot line come
    // out as "Hi" with its line break.
    std::string message;
    for (std::size_t at = 0; at < wire.size();) {
        std::size_t end = wire.find("\r\n", at);
        // A last line without a line break runs to the end of the text, so the loop still moves
        // forward and ends.
        end = end == std::string::npos ? wire.size() : end + 2;
        // Drops one leading dot per line: "..x" becomes ".x", and the closing "." becomes an empty
        // line.
        std::size_t skip = wire[at] == '.' ? 1 : 0;
        message.append(wire, at + skip, end - at - skip);
        at = end;
    }
    // The original text is checked for the closing dot line too, so a message that merely ends in
    // a blank line keeps it.
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0 && wire.ends_with("\r\n.\r\n"))
        message.resize(message.size() - 2);  // the end line, now empty
    // The first blank line ends the headers; with none, the result is empty and a comparison with
    // a real body fails.
    std::size_t blank = message.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : message.substr(blank + 4);
}

TEST_F(WineRealServers, TLSAndLoginRoundTripsAndRefusals) {
    const std::string name = kName;
    std::vector<Command> commands = with_settings("starttls.conf", "[smtp relay.example]\nserver = " + name +
                                                  ":587\ntls = starttls\n" + ca_line() +
                                                  "user = alice\npassword = alice-secret\nformat = classic\n"
                                                  "[pop3 mailbox.example]\nserver = " + name +
                                                  "\ntls = starttls\n" + ca_line());
    commands.push_back(send("wine starttls"));
    WineRun first = run_winrun(commands);
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    ASSERT_EQ(first.lines.size(), 2u) << first.stderr_text;
    EXPECT_EQ(first.lines[1], "result=0 removed=48") << servers_->logs();
    // The relay's acceptance does not mean the message is in the mailbox yet, so the test waits
    // for it before the next run fetches it.
    ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();

    const std::string copy = files_.file("expected.enc");
    // The expected encoding comes from the native encoder, so the comparison below also shows that
    // the DLL encodes the same bytes alike.
    ASSERT_EQ(EncodeFile(files_.file("sample.bin").c_str(), copy.c_str(), "SAMPLE.BIN", 0), 1);  // the short name
    const std::string body = "Hello from Wine.\r\n" + attached("SAMPLE.BIN") + kNotice + "\r\n" + read_file(copy);

    // Back through STLS; then out through implicit TLS and back through POP3S.
    commands = with_settings("starttls.conf", read_file(files_.file("starttls.conf")));
    commands.push_back(fetch("bob-secret", "stls.eml"));
    // Only the path is needed here; the file itself is written just below, before the run starts.
    commands.push_back({"setenv", "TESSIK32_CONFIG", win(files_.file("implicit.conf"))});
    write_file(files_.file("implicit.conf"), "[smtp relay.example]\nserver = " + name + "\ntls = implicit\n" +
                                                 ca_line() + "user = alice\npassword = alice-secret\nformat = classic\n"
                                                 "[pop3 mailbox.example]\nserver = " + name +
                                                 "\ntls = implicit\n" + ca_line());
    commands.push_back(send("wine implicit"));
    WineRun second = run_winrun(commands);
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
    ASSERT_EQ(second.lines.size(), 4u) << second.stderr_text;
    EXPECT_EQ(second.lines[1], "result=0 removed=20") << servers_->logs();
    EXPECT_EQ(visible(body_of(read_file(files_.file("stls.eml")))), visible(body));
    EXPECT_EQ(second.lines[3], "result=0 removed=48") << servers_->logs();
    // The count is 1 again because the fetch above deleted the first message.
    ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();

    // The refusals: a wrong password and a CA the DLL does not know leave
    // the implicitly sent message where it is; then POP3S takes it.
    write_file(files_.file("unknown-ca.conf"), "[smtp relay.example]\nserver = " + name +
                                                   ":587\ntls = starttls\nuser = alice\npassword = alice-secret\n"
                                                   "[pop3 mailbox.example]\nserver = " + name + "\ntls = implicit\n");
    // Has the right CA, so the handshake succeeds and the password is what gets refused. The file
    // above is the reverse: a good password but no ca_file line.
    write_file(files_.file("wrong.conf"), "[smtp relay.example]\nserver = " + name + ":587\ntls = starttls\n" +
                                              ca_line() + "user = alice\npassword = wrong\n");
    // The good settings come last, so the final fetch also shows that earlier refusals in the same
    // process do not spoil a later call.
    commands = {{"setenv", "TESSIK32_CONFIG", win(files_.file("wrong.conf"))},
                send("wine refused"),
                {"setenv", "TESSIK32_CONFIG", win(files_.file("unknown-ca.conf"))},
                send("wine refused"),
                fetch("bob-secret", "refused.eml"),
                {"setenv", "TESSIK32_CONFIG", win(files_.file("implicit.conf"))},
                fetch("bob-secret", "pop3s.eml")};
    WineRun third = run_winrun(commands);
    ASSERT_EQ(third.exit_code, 0) << third.stderr_text;
    ASSERT_EQ(third.lines.size(), 7u) << third.stderr_text;
    EXPECT_EQ(third.lines[1], "result=" + std::to_string(TSKERR_AUTH_REFUSED) + " removed=48");
    EXPECT_EQ(third.lines[3], "result=" + std::to_string(TSKERR_TLS_CERTIFICATE) + " removed=48");
    EXPECT_EQ(third.lines[4], "result=" + std::to_string(TSKERR_TLS_CERTIFICATE) + " removed=20");
    // The certificate is refused before any mail is read, and the failed call must not leave an
    // output file.
    EXPECT_FALSE(file_exists(files_.file("refused.eml")));
    EXPECT_EQ(third.lines[6], "result=0 removed=20") << servers_->logs();
    EXPECT_EQ(visible(body_of(read_file(files_.file("pop3s.eml")))), visible(body));
    // Both accepted messages were fetched with deletion, so anything still here would be one of
    // the refused sends.
    EXPECT_TRUE(servers_->messages("bob").empty()) << "only the two messages sent went through";
}

}  // namespace
}  // namespace tsk::test
