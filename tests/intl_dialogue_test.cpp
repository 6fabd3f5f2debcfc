// Non-ASCII texts through a standard section: the caller's charset read and
// sent as UTF-8, address domains as A-labels, SMTPUTF8 for a non-ASCII local
// part when the server offers it and a clean end before MAIL when it does
// not. Hosts without a section and classic sections send the bytes as given.

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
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

// Server and settings must agree on this port: SettingsFile writes it into the section and the
// scripted server listens on it. A host without a section is reached at port 25 instead, as the
// last test shows.
constexpr std::uint16_t kPort = 2587;

// One settings file with a section for relay.example, in force for as long as the object lives.
// The member order matters: path and log are initialised from dir, so dir has to be declared
// before them, and env, declared last, is destroyed first, before the folder object goes.
struct SettingsFile {
    TempDir dir;
    std::string path = dir.file("tessik32.conf");
    std::string log = dir.file("transcript.log");
    std::unique_ptr<test::ScopedEnv> env;

    // The keys are appended as they stand after the fixed lines, so each key needs its own line
    // end, as in "charset = utf-8\n". The file name goes into the environment only once the file
    // is complete and has its mode.
    SettingsFile(const ScriptServer &server, const std::string &keys) {
        // The body-text form shows the converted texts as they go out.
        test::write_file(path, "[smtp relay.example]\nserver = " + server.host() + ":" +
                                   std::to_string(kPort) + "\nlog = " + log +
                                   "\nformat = classic\n" + keys);
        ::chmod(path.c_str(), 0600);
        env = std::make_unique<test::ScopedEnv>("TESSIK32_CONFIG", path);
    }
};

// A relay that offers what ehlo_tail says and takes one message.
Script relay(const std::string &ehlo_tail, int recipients = 1) {
    // The script alternates between reading one client line and answering it. The first EHLO line
    // is "250-", a continuation, so ehlo_tail has to bring the closing "250 " line itself. The
    // last line() takes QUIT and gives no answer.
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n" + ehlo_tail);
    s.line().send("250 ok\r\n");
    // One answer for each RCPT TO. The count must match the addresses of the call, or the later
    // answers would go to the wrong commands.
    for (int i = 0; i < recipients; ++i) s.line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    return s;
}

// The message data as received: from after DATA to the end line.
std::string data_of(const std::string &wire) {
    // Searches for the first DATA command and the last end mark, so that the text between may
    // contain either. For "DATA\r\nHi\r\n.\r\n" start is 0 and end is 8; the result begins at 6
    // and is 8 + 2 - 0 - 6 = 4 long, which is "Hi\r\n": the last line keeps its line end and the
    // dot line is dropped.
    std::size_t start = wire.find("DATA\r\n");
    std::size_t end = wire.rfind("\r\n.\r\n");
    if (start == std::string::npos || end == std::string::npos) return {};
    return wire.substr(start + 6, end + 2 - start - 6);
}

// The literal is split before "cher" because a hex escape takes in every hex digit that follows:
// "\xBCc" would be read as one number. The other split literals in these tests have the same
// reason.
const std::string kJoerg = "J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.example>";

TEST(IntlDialogue, NonAsciiLocalPartGoesWithSmtpUtf8AndALabelDomains) {
    // Two answers for RCPT, one for each address in the To list.
    ScriptServer server(kPort, relay("250-SMTPUTF8\r\n250 8BITMIME\r\n", 2));
    SettingsFile settings(server, "charset = utf-8\n");
    Result r = bounded([] {
        return SendSMTPEx("relay.example", kJoerg.c_str(),
                          "ann@stra\xC3\x9F" "e.example, \"B\xC3\xA4r\" <b@m\xC3\xBC" "nchen.example>",
                          nullptr, nullptr, "Gr\xC3\xBC\xC3\x9F" "e", nullptr, nullptr,
                          "Hallo J\xC3\xB6rg", nullptr, 0, ENCODE_AUTO);
    });
    const std::string wire = server.received();
    EXPECT_EQ(r, kOk);
    // Only the domains are turned into ASCII; the local part stays in UTF-8, and that is what
    // makes the SMTPUTF8 parameter necessary. The sharp s has an A-label of its own (strae-oqa)
    // and is not replaced by "ss".
    const std::string envelope = "EHLO " + MachineFullName() +
                                 "\r\nMAIL FROM:<j\xC3\xB6rg@xn--bcher-kva.example> SMTPUTF8\r\n"
                                 "RCPT TO:<ann@xn--strae-oqa.example>\r\n"
                                 "RCPT TO:<b@xn--mnchen-3ya.example>\r\nDATA\r\n";
    // The comparison is cut to the length of the expected envelope, so the message data that
    // follows plays no part. If less was received, substr gives what there is and the comparison
    // fails with both texts printed.
    EXPECT_EQ(visible(wire.substr(0, envelope.size())), visible(envelope));
    const std::string data = data_of(wire);
    // Each piece is searched for by itself, so the order of the header lines is not checked. The
    // last piece starts with an empty line, which ties the text to the start of the body. Display
    // names and subject are raw UTF-8 here, not encoded words.
    for (const std::string &line :
         {"From: " + std::string("J\xC3\xB6rg <j\xC3\xB6rg@xn--bcher-kva.example>\r\n"),
          std::string("To: ann@xn--strae-oqa.example, \"B\xC3\xA4r\" <b@xn--mnchen-3ya.example>\r\n"),
          std::string("Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n"), std::string("\r\n\r\nHallo J\xC3\xB6rg\r\n")})
        EXPECT_NE(data.find(line), std::string::npos) << visible(line) << "\n" << visible(data);
    EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);
}

// The message needs SMTPUTF8 because of the recipient's local part; the sender is plain ASCII.
// Each script answers EHLO and then only reads one more line, so a client that went on to MAIL
// would get no reply.
TEST(IntlDialogue, WithoutSmtpUtf8TheCallEndsBeforeMailWithOnlyQuit) {
    // The keys are added to the section, the script plays the server, and wire is the complete
    // client side of the dialogue.
    struct Case {
        const char *what;
        std::string keys;
        Script script;
        std::string wire;  // after the greeting
    };
    const std::string ehlo = "EHLO " + MachineFullName() + "\r\n";
    Case cases[] = {
        {"EHLO offers other things", "",
         Script().send("220 relay.test\r\n").line().send("250-relay.test\r\n250 8BITMIME\r\n").line(),
         ehlo + "QUIT\r\n"},
        // No login is attempted either: the message could not go anyway.
        {"a login is set and offered", "user = jane\npassword = pw\nallow_plain_auth = yes\n",
         Script().send("220 relay.test\r\n").line().send("250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n").line(),
         ehlo + "QUIT\r\n"},
        {"EHLO refused: HELO could not do it either", "",
         Script().send("220 relay.test\r\n").line().send("502 no EHLO here\r\n").line(),
         ehlo + "QUIT\r\n"},
    };
    // Server and settings belong to one pass of the loop and are destroyed at its end, before the
    // next case takes the same port.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server(kPort, c.script);
        SettingsFile settings(server, c.keys);
        std::string text;
        // The text is fetched in the same callable, directly after the send and before any other
        // library call. If TessikFormatMessage does not return 1, text stays empty and the
        // comparison below fails.
        Result r = bounded([&] {
            Result sent = SendSMTPEx("relay.example", "a@example.org",
                                     "\"M\xC3\xBCller\" <m\xC3\xBCller@example.net>", nullptr,
                                     nullptr, "s", nullptr, nullptr, "text", nullptr, 0, ENCODE_AUTO);
            char buffer[512];
            if (TessikFormatMessage(sent, buffer, sizeof buffer) == 1) text = buffer;
            return sent;
        });
        EXPECT_EQ(r, TSKERR_SMTPUTF8_UNAVAILABLE);
        EXPECT_EQ(text, "The mail server cannot take an address with non-ASCII characters (no "
                        "SMTPUTF8). (an address has a non-ASCII local part)");
        // Everything received is compared, not just a part of it, so an AUTH, HELO or MAIL command
        // sent along the way would make the case fail.
        EXPECT_EQ(visible(server.received()), visible(c.wire));
        const std::string log = read_file(settings.log);
        EXPECT_NE(log.find("needs SMTPUTF8, which the server does not offer"), std::string::npos)
            << log;
    }
}

TEST(IntlDialogue, TextsInTheSectionsCharsetGoOutAsUtf8AndTheLogCountsBadBytes) {
    TempDir files;
    // The name on disk contains the single byte 0xFC. The call has to open the file by these bytes
    // as passed, while the message names it in UTF-8: the bytes 0xC3 0xBC in the "Attached file"
    // line.
    const std::string note = files.file("Notiz-\xFC.txt");
    // 0x81 is undefined in windows-1252: it becomes U+FFFD, once here and
    // once in the message.
    test::write_file(note, "Zeile 1: Stra\xDF" "e\r\nZeile 2: \x80 5 \x81\r\n");
    // This relay does not offer SMTPUTF8, yet the send must succeed, since the only non-ASCII part
    // of an address is a domain.
    ScriptServer server(kPort, relay("250 8BITMIME\r\n"));
    SettingsFile settings(server, "charset = windows-1252\n");
    Result r = bounded([&] {
        return SendSMTPEx("relay.example", "M\xFCller <m@example.org>", "b@b\xFC" "cher.example",
                          nullptr, nullptr, "Gr\xFC\xDF" "e", nullptr, nullptr,
                          "Caf\xE9 \x93ok\x94 \x81", note.c_str(), 0, ENCODE_TEXT);
    });
    const std::string wire = server.received();
    EXPECT_EQ(r, kOk);
    // The addresses are ASCII once the domain is an A-label: no SMTPUTF8.
    EXPECT_NE(wire.find("\r\nMAIL FROM:<m@example.org>\r\nRCPT TO:<b@xn--bcher-kva.example>\r\n"),
              std::string::npos)
        << visible(wire);
    const std::string data = data_of(wire);
    // One-byte characters become sequences of two or three bytes: 0xFC gives C3 BC, 0x80 gives the
    // euro sign E2 82 AC, and the quotes 0x93 and 0x94 give E2 80 9C and E2 80 9D. The same
    // conversion applies to headers, message text, file name and file content.
    for (const char *part :
         {"From: M\xC3\xBCller <m@example.org>\r\n", "To: b@xn--bcher-kva.example\r\n",
          "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n", "\r\n\r\nCaf\xC3\xA9 \xE2\x80\x9Cok\xE2\x80\x9D \xEF\xBF\xBD\r\n",
          "Attached file: Notiz-\xC3\xBC.txt\r\n",
          "Zeile 1: Stra\xC3\x9F" "e\r\nZeile 2: \xE2\x82\xAC 5 \xEF\xBF\xBD\r\n"})
        EXPECT_NE(data.find(part), std::string::npos) << visible(part) << "\n" << visible(data);
    const std::string log = read_file(settings.log);
    EXPECT_NE(log.find("texts read as windows-1252: 2 invalid byte sequences replaced by U+FFFD"),
              std::string::npos)
        << log;
    {
        // An unknown charset has to be noticed while the settings are taken up: the call returns
        // TSKERR_CONFIG and the server sees no connection at all.
        ScriptServer unused(kPort, Script().send("220 relay.test\r\n"));
        SettingsFile unknown(unused, "charset = no-such-charset\n");
        std::string text;
        EXPECT_EQ(bounded([&] {
                      Result sent = SendSMTPMessage("relay.example", "a@example.org",
                                                    "b@example.net", "s", "t");
                      char buffer[512];
                      if (TessikFormatMessage(sent, buffer, sizeof buffer) == 1) text = buffer;
                      return sent;
                  }),
                  TSKERR_CONFIG);
        EXPECT_NE(text.find("(charset no-such-charset is not known to the system)"),
                  std::string::npos)
            << text;
        unused.received();
        EXPECT_FALSE(unused.connected());
    }
}

// The classic section also sets a charset, and the test shows that it has no effect there:
// one-byte characters stay one byte and the domains do not become A-labels.
TEST(IntlDialogue, HostsWithoutASectionAndClassicSectionsSendTheBytesAsGiven) {
    const char *sender = "j\xF6rg@b\xFC" "cher.example";
    const char *to = "b@stra\xDF" "e.example";
    for (bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "classic section" : "no section");
        // The call has no port argument, so without a section the server must listen on 25.
        std::uint16_t port = classic ? kPort : 25;
        ScriptServer server(port, Script()
                                      .send("220 relay.test\r\n").line().send("250 hi\r\n")
                                      .line().send("250 ok\r\n").line().send("250 ok\r\n")
                                      .line().send("354 go\r\n").data().send("250 queued\r\n")
                                      .line());
        // Both pointers are declared outside the branches so that the chosen setting stays in
        // force until the end of the pass. An object local to a branch would be gone before the
        // send.
        std::unique_ptr<SettingsFile> settings;
        std::unique_ptr<test::ScopedEnv> no_settings;
        if (classic)
            settings = std::make_unique<SettingsFile>(server, "classic = yes\ncharset = windows-1252\n");
        else
            no_settings = std::make_unique<test::ScopedEnv>("TESSIK32_CONFIG", "");
        const std::string host = classic ? "relay.example" : server.host();
        Result r = bounded([&] {
            return SendSMTPMessage(host.c_str(), sender, to, "Gr\xFC\xDF" "e", "Caf\xE9 \x81");
        });
        const std::string wire = server.received();
        EXPECT_EQ(r, kOk);
        // The classic envelope has a blank after the colon and no angle brackets around the
        // address, unlike the standard form in the first test.
        EXPECT_NE(wire.find(std::string("MAIL FROM: ") + sender + "\r\nRCPT TO: " + to + "\r\n"),
                  std::string::npos)
            << visible(wire);
        const std::string data = data_of(wire);
        EXPECT_NE(data.find("Subject: Gr\xFC\xDF" "e\r\n"), std::string::npos) << visible(data);
        // 0x81 goes out unchanged, where a standard section with the same charset would send
        // U+FFFD.
        EXPECT_NE(data.find("\r\n\r\nCaf\xE9 \x81\r\n"), std::string::npos) << visible(data);
    }
}

}  // namespace
}  // namespace tsk
