// The standard dialogue in the Windows DLL under Wine, for a host with a
// settings file: EHLO, AUTH PLAIN, the bracketed envelope, the Date: and
// Message-ID: lines that the Windows clock and random source make, and the
// transcript without the password.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "sasl/sasl.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// A single scripted session is checked from three sides: the runner's output lines, the bytes the
// script server received and the log file the DLL wrote. The settings file ties them together, as
// it leads the name relay.example to the script server and names the log. The port goes into both
// the server and that file, so the two agree.
constexpr std::uint16_t kPort = 2587;

TEST(WineDialogue, SettingsSendUsesEhloLoginAndStampsTheHeader) {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n");
    s.line().send("235 accepted\r\n").line().send("250 ok\r\n").line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    ScriptServer server(kPort, s);
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    const std::string log = dir.file("send.log");
    write_file(conf, "[smtp relay.example]\r\nserver = " + server.host() + ":" +
                         std::to_string(kPort) +
                         "\r\nuser = jane\r\npassword = W1ne-pass\r\nallow_plain_auth = yes\r\n"
                         "log = " + wine_path(log) + "\r\n");
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                              {"call", "SendSMTPMessage", "relay.example", "jane@example.org",
                               "bob@example.net", "Hi", "Body"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // One line per command: index 0 belongs to setenv, index 1 to the call.
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    const std::string wire = server.received();
    // Used twice: the wire must carry this response and the log must not, since it is only an
    // encoding of the password.
    const std::string plain = sasl::plain_response("jane", "W1ne-pass");
    // The pattern leaves no room between the lines, so an extra command between login and DATA
    // fails it.
    EXPECT_TRUE(std::regex_search(
        wire, std::regex("^EHLO [-A-Za-z0-9.]+\r\nAUTH PLAIN " + plain +
                         "\r\nMAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\n"
                         "DATA\r\n")))
        << visible(wire);
    EXPECT_TRUE(std::regex_search(
        wire, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} "
                         "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n")))
        << visible(wire);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(
        wire, id, std::regex("\r\nMessage-ID: <([0-9a-f]{24})\\.[0-9]+@[-A-Za-z0-9.]+>\r\n")))
        << visible(wire);
    // Twenty-four zeros would match the pattern above too; this check catches a random source that
    // filled in nothing.
    EXPECT_NE(id[1].str(), std::string(24, '0'));
    const std::string text = read_file(log);
    EXPECT_NE(text.find("C: AUTH PLAIN <hidden>"), std::string::npos) << text;
    EXPECT_NE(text.find("result 0: "), std::string::npos) << text;
    EXPECT_EQ(text.find("W1ne-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find(plain), std::string::npos) << text;
}

}  // namespace
}  // namespace tsk::test
