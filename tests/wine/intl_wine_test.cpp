// The caller's texts in the Windows DLL under Wine: with no charset in the
// section they are read in the process's ANSI code page (1252 under Wine in
// the C locale) and go out in UTF-8, with the undefined byte 0x81 replaced
// and counted as on Linux, and address domains in their A-label form
// (IdnToAscii, and "ß" kept as on Linux).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// Each test writes settings that lead relay.example to a script server, passes texts as raw bytes
// and then searches the received bytes for their UTF-8 form. The first leaves the charset to the
// process, the second names one per case, and the third gives UTF-8 and varies what the server
// offers. All servers use this one port and are told apart by their host address.
constexpr std::uint16_t kPort = 2587;

// Builds the replies for one accepted message. The tail closes the EHLO reply, so its last line
// must start with "250 " and a blank, not a hyphen, or the client would wait for more. The
// recipient count must equal the number of RCPT commands, or the replies after them fall out of
// step.
Script relay(const std::string &ehlo_tail, int recipients) {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n" + ehlo_tail);
    s.line().send("250 ok\r\n");
    for (int i = 0; i < recipients; ++i) s.line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    return s;
}

TEST(WineIntl, AnsiCodePageTextsGoOutAsUtf8WithALabelDomains) {
    // Without a charset key the result depends on the locale of the Wine process, so it is pinned
    // before the run.
    ScopedEnv locale("LC_ALL", "C");
    ScriptServer server(kPort, relay("250 8BITMIME\r\n", 2));
    TempDir dir;
    const std::string conf = dir.file("tessik32.ini");
    const std::string log = dir.file("send.log");
    const std::string note = dir.file("notiz.txt");
    // The literal is split because a hex escape would take the following "e" as another digit. In
    // windows-1252, 0xDF is "ß" and 0x80 the euro sign.
    write_file(note, "Stra\xDF" "e \x80\r\n\x81\r\n");
    write_file(conf, "[smtp relay.example]\r\nformat = classic\r\nserver = " + server.host() + ":" +
                         std::to_string(kPort) + "\r\nlog = " + wine_path(log) + "\r\n");
    WineRun run = run_winrun(
        {{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
         {"call", "SendSMTPEx", "relay.example", winrun_text("M\xFCller <m@b\xFC" "cher.example>"),
          winrun_text("a@stra\xDF" "e.example, b@M\xDC" "NCHEN.example"), "@null", "@null",
          winrun_text("Gr\xFC\xDF" "e \x80"), "@null", "@null", winrun_text("Caf\xE9 \x81"),
          winrun_text(wine_path(note)), "0", "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
    const std::string wire = server.received();
    // The capitals of the second domain are lowered before encoding, and the "ß" of the first is
    // encoded, not turned into "ss".
    EXPECT_NE(wire.find("\r\nMAIL FROM:<m@xn--bcher-kva.example>\r\n"
                        "RCPT TO:<a@xn--strae-oqa.example>\r\nRCPT TO:<b@xn--mnchen-3ya.example>\r\n"),
              std::string::npos)
        << visible(wire);
    // Header and body alike carry plain UTF-8 here: 0xDF becomes C3 9F, 0x80 becomes E2 82 AC, and
    // the undefined 0x81 becomes EF BF BD, which is U+FFFD.
    for (const char *part :
         {"\r\nFrom: M\xC3\xBCller <m@xn--bcher-kva.example>\r\n",
          "\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\n",
          "\r\n\r\nCaf\xC3\xA9 \xEF\xBF\xBD\r\n",
          "Stra\xC3\x9F" "e \xE2\x82\xAC\r\n\xEF\xBF\xBD\r\n"})
        EXPECT_NE(wire.find(part), std::string::npos) << visible(part) << "\n" << visible(wire);
    const std::string text = read_file(log);
    // The count covers the whole call: one bad byte in the text argument and one in the note file
    // make 2.
    EXPECT_NE(text.find("texts read as windows-1252: 2 invalid byte sequences replaced by U+FFFD"),
              std::string::npos)
        << text;
}

TEST(WineIntl, NamedCodePagesConvertAsOnLinux) {
    struct Case {
        const char *charset;
        std::string in;
        std::string out;
    };
    // The same byte has to follow the named charset: 0x80 is invalid in the shift_jis and big5
    // rows and becomes U+FFFD, but is a line-drawing character in koi8-r. For ISO-8859-1, 0x81 is
    // the control character U+0081 (C2 81), not an error as in windows-1252.
    const std::vector<Case> cases = {
        {"shift_jis", "\x93\xFA\x96\x7B \xB1 \x80", "\xE6\x97\xA5\xE6\x9C\xAC \xEF\xBD\xB1 \xEF\xBF\xBD"},
        {"iso-8859-15", "\xA4\xBC", "\xE2\x82\xAC\xC5\x92"},
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"ISO-8859-1", "\xFC\x81", "\xC3\xBC\xC2\x81"},
        {"big5", "\xA4\xA4 \x80", "\xE4\xB8\xAD \xEF\xBF\xBD"},
        {"koi8-r", "\x80\xC1", "\xE2\x94\x80\xD0\xB0"},
    };
    // The servers are only contacted after the loop, when the whole command list runs, so all of
    // them must live until then.
    std::vector<std::unique_ptr<ScriptServer>> servers;
    TempDir dir;
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        servers.push_back(std::make_unique<ScriptServer>(kPort, relay("250 8BITMIME\r\n", 1)));
        const std::string conf = dir.file("c" + std::to_string(i) + ".ini");
        write_file(conf, "[smtp relay.example]\r\nformat = classic\r\nserver = " + servers.back()->host() + ":" +
                             std::to_string(kPort) + "\r\ncharset = " + cases[i].charset + "\r\n");
        // The variable is set anew before each call, so every case reads its own settings file
        // within one process.
        commands.push_back({"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))});
        commands.push_back({"call", "SendSMTPMessage", "relay.example", "a@example.org",
                            "b@example.net", "s", winrun_text(cases[i].in)});
    }
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), commands.size()) << run.stderr_text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].charset);
        EXPECT_EQ(field(run.lines[2 * i + 1], "result"), "0") << run.lines[2 * i + 1];
        const std::string wire = servers[i]->received();
        // The blank line that ends the header comes first in the search, so the converted text
        // must open the body.
        EXPECT_NE(wire.find("\r\n\r\n" + cases[i].out + "\r\n"), std::string::npos)
            << visible(wire);
    }
}

TEST(WineIntl, NonAsciiLocalPartNeedsSmtpUtf8) {
    ScopedEnv locale("LC_ALL", "C");
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "not offered");
        // The refusing script reads just two commands, EHLO and QUIT. It does offer 8BITMIME,
        // which covers the body but not a non-ASCII address.
        ScriptServer server(kPort, offered ? relay("250 SMTPUTF8\r\n", 1)
                                           : Script()
                                                 .send("220 relay.test\r\n")
                                                 .line()
                                                 .send("250-relay.test\r\n250 8BITMIME\r\n")
                                                 .line());
        TempDir dir;
        const std::string conf = dir.file("tessik32.ini");
        write_file(conf, "[smtp relay.example]\r\nformat = classic\r\nserver = " + server.host() + ":" +
                             std::to_string(kPort) + "\r\ncharset = utf-8\r\n");
        WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                                  {"call", "SendSMTPMessage", "relay.example",
                                   winrun_text("j\xC3\xB6rg@example.org"), "bob@example.net", "Hi",
                                   "Body"}});
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
        const std::string wire = server.received();
        if (offered) {
            EXPECT_EQ(field(run.lines[1], "result"), "0") << run.lines[1];
            EXPECT_NE(wire.find("\r\nMAIL FROM:<j\xC3\xB6rg@example.org> SMTPUTF8\r\n"),
                      std::string::npos)
                << visible(wire);
        } else {
            EXPECT_EQ(field(run.lines[1], "result"), "990009") << run.lines[1];
            EXPECT_NE(wire.find("\r\nQUIT\r\n"), std::string::npos) << visible(wire);
            // After the EHLO line is cut off, QUIT must be all that is left: the address is
            // refused before any MAIL FROM goes out.
            EXPECT_EQ(wire.substr(wire.find("\r\n") + 2), "QUIT\r\n") << visible(wire);
        }
    }
}

}  // namespace
}  // namespace tsk::test
