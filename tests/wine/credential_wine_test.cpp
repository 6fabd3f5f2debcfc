// Secrets from the Windows Credential Manager through the DLL under Wine: a
// generic credential written beforehand (as cmdkey would; here by the runner,
// in the same Wine process just before the call) gives the
// password and, for a section without user =, the login name; a token
// credential gives the OAuth2 token; a missing one ends the call before it
// connects, the log naming the target.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sasl/sasl.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// Targets of their own per DLL: both bitnesses share one prefix.
std::string target(const std::string &name) {
    return "tessik32-test/" + std::to_string(win_bits()) + "/" + name;
}

// Stores the credential and runs the commands in one Wine process, so the
// call sees the credential at once; the lines are those of the commands.
WineRun call_after_storing(const std::string &name, const std::string &user,
                           const std::string &secret,
                           std::vector<std::vector<std::string>> commands) {
    commands.insert(commands.begin(),
                    {"credwrite", name, winrun_text(user), winrun_text(secret)});
    WineRun run = run_winrun(commands);
    EXPECT_FALSE(run.lines.empty()) << run.stderr_text;
    if (!run.lines.empty()) {
        EXPECT_EQ(run.lines.front(), "credwrite=ok") << run.stderr_text;
        run.lines.erase(run.lines.begin());
    }
    return run;
}

TEST(WineCredential, PasswordAndUserFromTheCredential) {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n");
    s.line().send("235 accepted\r\n").line().send("250 ok\r\n").line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    ScriptServer server(2587, s);
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    write_file(conf, "[smtp relay.example]\r\nserver = " + server.host() +
                         ":2587\r\npassword_credential = " + target("smtp") +
                         "\r\nallow_plain_auth = yes\r\n");
    WineRun run = call_after_storing(target("smtp"), "jane@example.org", "s\xC3\xA9same 42",
                                     {{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                                      {"call", "SendSMTPMessage", "relay.example",
                                       "jane@example.org", "bob@example.net", "Hi", "Body"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    // The UTF-16 secret goes out as UTF-8, the credential's user as the login.
    const std::string plain = sasl::plain_response("jane@example.org", "s\xC3\xA9same 42");
    EXPECT_NE(server.received().find("\r\nAUTH PLAIN " + plain + "\r\nMAIL FROM:"),
              std::string::npos)
        << visible(server.received());
}

TEST(WineCredential, SectionUserWinsAndATokenCredentialLogsInToPop3) {
    Script s;
    s.send("+OK ready\r\n").line().send("+OK\r\nSASL OAUTHBEARER XOAUTH2\r\n.\r\n");
    s.line().send("+OK Logged in.\r\n").line().send("+OK 4 octets\r\nHi\r\n.\r\n");
    s.line().send("+OK bye\r\n");
    ScriptServer server(2110, s);
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    write_file(conf, "[pop3 pop.example]\r\nserver = " + server.host() +
                         ":2110\r\nuser = own@example.org\r\nauth = oauthbearer\r\n"
                         "token_credential = " + target("pop3") + "\r\nallow_plain_auth = yes\r\n");
    const std::string out = dir.file("mail.txt");
    WineRun run = call_after_storing(target("pop3"), "other@example.org", "ya29.cred-token",
                                     {{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                                      {"call", "GetPOP3", "pop.example", "caller@example.org",
                                       "unused", "0", winrun_text(wine_path(out))}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    const std::string bearer = "n,a=own@example.org,\x01host=" + server.host() +
                               "\x01port=2110\x01" "auth=Bearer ya29.cred-token\x01\x01";
    EXPECT_EQ(visible(server.received()),
              visible("CAPA\r\nAUTH OAUTHBEARER " + sasl::base64(bearer) + "\r\nRETR 1\r\nQUIT\r\n"));
}

TEST(WineCredential, MissingCredentialEndsTheCallAndTheLogNamesIt) {
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    const std::string log = dir.file("send.log");
    const std::string missing = target("never-written");
    // Nothing listens there: the call must end before it connects.
    write_file(conf, "[smtp relay.example]\r\nserver = 127.0.237.254\r\nlog = " + wine_path(log) +
                         "\r\npassword_credential = " + missing + "\r\n");
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                              {"call", "SendSMTPMessage", "relay.example", "jane@example.org",
                               "bob@example.net", "Hi", "Body"},
                              {"format", "990008", "512"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "990008") << run.lines[1];
    EXPECT_NE(run.lines[2].find(missing), std::string::npos) << run.lines[2];
    const std::string text = read_file(log);
    EXPECT_NE(text.find("password credential " + missing + " is not in the Credential Manager"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace tsk::test
