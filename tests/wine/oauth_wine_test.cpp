// OAuth2 logins through the Windows DLL under Wine: the token comes from a
// batch file run with CreateProcessA, then goes out as XOAUTH2 (SMTP) and
// OAUTHBEARER (POP3); the transcript names the command's exit status only.

#include <string>

#include <gtest/gtest.h>

#include "sasl/sasl.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// A batch file that prints the token, and the settings line that runs it.
std::string token_command(const TempDir &dir) {
    // With "@echo off" the batch file's output is the token line alone; otherwise cmd would print
    // the echo command as well, and that text would end up in the output read as the token.
    write_file(dir.file("token.bat"), "@echo off\r\necho ya29.win-token\r\n");
    // The batch path stands in quotes, so a space in the temporary folder's name would not split
    // it, and the CR LF at the end lets callers append further settings directly.
    return "token_command = cmd /c \"" + wine_path(dir.file("token.bat")) + "\"\r\n";
}

TEST(WineOAuth, SmtpXOAuth2WithATokenCommand) {
    Script s;
    // In the script each line() takes one client command and the send() after it is the reply. The
    // offer holds PLAIN beside XOAUTH2, so the run also shows that the auth setting decides which
    // one is used.
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n250 AUTH PLAIN XOAUTH2\r\n");
    s.line().send("235 accepted\r\n").line().send("250 ok\r\n").line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    ScriptServer server(2587, s);
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    const std::string log = dir.file("send.log");
    write_file(conf, "[smtp relay.example]\r\nserver = " + server.host() +
                         ":2587\r\nuser = jane@example.org\r\nauth = xoauth2\r\n" +
                         token_command(dir) + "allow_plain_auth = yes\r\nlog = " + wine_path(log) +
                         "\r\n");
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                              {"call", "SendSMTPMessage", "relay.example", "jane@example.org",
                               "bob@example.net", "Hi", "Body"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // One output line per command: index 0 belongs to setenv, index 1 to the call.
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    const std::string wire = server.received();
    // The leading CR LF ties AUTH to the start of a line, and MAIL FROM follows at once, so the
    // token must travel on the AUTH line itself with no extra exchange in between.
    const std::string expected =
        "\r\nAUTH XOAUTH2 "
        "dXNlcj1qYW5lQGV4YW1wbGUub3JnAWF1dGg9QmVhcmVyIHlhMjkud2luLXRva2VuAQE=\r\n"
        "MAIL FROM:<jane@example.org>\r\n";
    EXPECT_NE(wire.find(expected), std::string::npos) << visible(wire);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("-- token command exited with status 0"), std::string::npos) << text;
    // Only the tail of the token is searched for, so a log that cut or masked its beginning would
    // still fail here.
    EXPECT_EQ(text.find("win-token"), std::string::npos) << text;
}

TEST(WineOAuth, Pop3OAuthBearerWithATokenCommand) {
    Script s;
    s.send("+OK ready\r\n").line().send("+OK\r\nSASL OAUTHBEARER XOAUTH2\r\n.\r\n");
    s.line().send("+OK Logged in.\r\n").line().send("+OK 4 octets\r\nHi\r\n.\r\n");
    s.line().send("+OK bye\r\n");
    ScriptServer server(2110, s);
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    write_file(conf, "[pop3 pop.example]\r\nserver = " + server.host() +
                         ":2110\r\nauth = oauthbearer\r\n" + token_command(dir) +
                         "allow_plain_auth = yes\r\n");
    const std::string out = dir.file("mail.txt");
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                              {"call", "GetPOP3", "pop.example", "caller@example.org",
                               "unused", "0", winrun_text(wine_path(out))}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    // The literal is split before "auth" because a hex escape takes every hex digit that follows:
    // "\x01auth" would swallow the "a". "host" and "port" start with letters that are not hex
    // digits and need no split.
    const std::string bearer = "n,a=caller@example.org,\x01host=" + server.host() +
                               "\x01port=2110\x01" "auth=Bearer ya29.win-token\x01\x01";
    // The whole conversation is compared, so a USER or PASS line, or a DELE despite the flag "0",
    // would fail. The expected base64 is computed here because it contains the server's address.
    EXPECT_EQ(visible(server.received()),
              visible("CAPA\r\nAUTH OAUTHBEARER " + sasl::base64(bearer) + "\r\nRETR 1\r\nQUIT\r\n"));
    // The output keeps the closing dot line as received, while the "+OK 4 octets" status line is
    // left out.
    EXPECT_EQ(read_file(out), "Hi\r\n.\r\n");
}

}  // namespace
}  // namespace tsk::test
