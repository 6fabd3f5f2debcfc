// Address clean-up, list splitting and the RCPT TO commands of a list.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "smtp/address.h"
#include "tessik32.h"
#include "smtp_wire.h"
#include "support/harness.h"

namespace tsk {
namespace {

using test::bounded;
using test::connect_to;
using test::Script;
using test::ScriptServer;
using test::visible;

std::string normalized(std::string text) {
    NormalizeAddress(text.data());
    return std::string(text.c_str());
}

TEST(NormalizeAddress, DisplayFormsGiveTheBareAddress) {
    // Joined by an at-sign these make an address of 601 characters, so a fixed-size work area that
    // cuts long parts would show up in its row.
    const std::string local(300, 'l'), domain(300, 'd');
    // Rows worth keeping when the scanner changes: an escaped quote does not end a quoted name,
    // comments nest, and a quoted local part inside brackets may hold ">". A quote that is never
    // closed takes in the rest of the text, bracketed address included, which leaves an empty
    // result.
    const std::pair<std::string, std::string> cases[] = {
        {"jane@example.org", "jane@example.org"},
        {"Jane Doe <jane@example.org>", "jane@example.org"},
        {"jane@example.org (Jane Doe)", "jane@example.org"},
        {"\"Jane Doe\"<jane@example.org>", "jane@example.org"},
        {"(Jane) jane@example.org", "jane@example.org"},
        {"  jane@example.org  ", "jane@example.org"},
        {"<jane@example.org>junk", "jane@example.org"},
        {"jane@example.org\"x", "jane@example.org"},
        {"x\r\njane@example.org\r\nMAIL FROM: x", "jane@example.org"},
        // Bytes from 0x80 up are part of the address on either side.
        {"J\xe9r\xf4me <j\xe9rome@ex\xe4mple.org>", "j\xe9rome@ex\xe4mple.org"},
        {"j\xc3\xb6rg@example.com", "j\xc3\xb6rg@example.com"},
        {"\xff\x80@\x80\xff", "\xff\x80@\x80\xff"},
        {"a@b@c", "a@b@c"},
        {"@example.org", "@example.org"},
        {"jane@", "jane@"},
        {"@", "@"},
        // Entries without an at-sign are only cut at a line break.
        {"postmaster", "postmaster"},
        {"  Jane Doe <local>", "  Jane Doe <local>"},
        {"local\r\nRCPT TO: other", "local"},
        {"local\nmore", "local"},
        {"", ""},
        // Whole parts, however long.
        {"Long <" + local + "@" + domain + ">", local + "@" + domain},
        // Display text never chooses the address: the bracketed address wins,
        // and an at-sign in quotes or a comment is skipped.
        {"\"attacker@evil.test\" <ceo@corp.test>", "ceo@corp.test"},
        {"attacker@evil.test <ceo@corp.test>", "ceo@corp.test"},
        {"(attacker@evil.test) <ceo@corp.test>", "ceo@corp.test"},
        {"<ceo@corp.test> (attacker@evil.test)", "ceo@corp.test"},
        {"(attacker@evil.test) ceo@corp.test", "ceo@corp.test"},
        {"ceo@corp.test (attacker@evil.test)", "ceo@corp.test"},
        {"\"attacker@evil.test\" ceo@corp.test", "ceo@corp.test"},
        {"(a (nested) x@evil.test) ceo@corp.test", "ceo@corp.test"},
        {"\"q \\\" x@evil.test\" <ceo@corp.test>", "ceo@corp.test"},
        {"\"<x@evil.test>\" <ceo@corp.test>", "ceo@corp.test"},
        {"(<x@evil.test>) ceo@corp.test", "ceo@corp.test"},
        {"<local> ceo@corp.test", "ceo@corp.test"},
        {"< ceo@corp.test >", "ceo@corp.test"},
        {"<\"odd>name\"@corp.test>", "\"odd>name\"@corp.test"},
        {"<ceo@corp.test\r\nRCPT TO:<x@evil.test>>", "ceo@corp.test"},
        {"<ceo@corp.test", "ceo@corp.test"},
        // Only display text with an at-sign: no address is left.
        {"\"attacker@evil.test\"", ""},
        {"(attacker@evil.test) postmaster", " postmaster"},
        {"\"open x@evil.test <ceo@corp.test>", ""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(visible(normalized(in)), visible(out)) << visible(in);
}

// NextListEntry returns a piece of the view and moves the view past it. Separators are not
// returned and blanks are not trimmed, so "a@x, b@y;;c@z" gives "a@x", " b@y" and "c@z". A quote
// left open hides the later commas, and the whole rest is one entry.
TEST(AddressList, EntriesSplitAtCommasAndSemicolons) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a@x, b@y;;c@z", {"a@x", " b@y", "c@z"}},
        {",;a@x;", {"a@x"}},
        {",;,;", {}},
        {"", {}},
        {" ", {" "}},
        // Separators inside double quotes belong to the display name.
        {"\"Doe, Jane\" <j@d.org>", {"\"Doe, Jane\" <j@d.org>"}},
        {"\"a;b\" <a@x>;\"c,d\" <c@x>", {"\"a;b\" <a@x>", "\"c,d\" <c@x>"}},
        {"\"q\\\", r\" <q@x>, s@x", {"\"q\\\", r\" <q@x>", " s@x"}},
        {"\"open, x@y", {"\"open, x@y"}},
    };
    for (const auto &[list, entries] : cases) {
        std::string_view rest = list;
        std::vector<std::string> got;
        // An empty entry can serve as the end mark because the gaps between neighbouring
        // separators are skipped, not returned. If ";;" gave an empty entry, this loop would stop
        // before "c@z".
        for (std::string_view e = NextListEntry(rest); !e.empty(); e = NextListEntry(rest))
            got.emplace_back(e);
        EXPECT_EQ(got, entries) << list;
        // Asking once more after the end must give the end again, so a caller need not remember
        // that the list is used up.
        EXPECT_TRUE(NextListEntry(rest).empty());
    }
}

// The position in a list lives in the caller's string_view alone. A static position, as strtok
// keeps one, would pass the single-list test above and fail here.
TEST(AddressList, SplittingKeepsNoSharedPosition) {
    // Two lists split turn about, and on several threads at once.
    std::string_view first = "a@1,b@1,c@1", second = "x@2;y@2;z@2";
    std::string got;
    // Each round takes one entry from either list, so the first adds "a@1x@2". With a common
    // position the second call would go on in the wrong list.
    for (int i = 0; i < 3; ++i) {
        got += NextListEntry(first);
        got += NextListEntry(second);
    }
    EXPECT_EQ(got, "a@1x@2b@1y@2c@1z@2");

    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates under them. Each thread
    // writes its own element, which is why no lock is needed.
    std::vector<int> counts(4, 0);
    const std::string list = [] {
        std::string l;
        for (int i = 0; i < 2000; ++i) l += "user" + std::to_string(i) + "@example.org;, ";
        return l;
    }();
    // The number t is captured by value because the loop goes on changing its own; the list is
    // shared by reference and is only read.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::string_view rest = list;
            for (std::string_view e = NextListEntry(rest); !e.empty(); e = NextListEntry(rest))
                if (e != " ") ++counts[t];
        });
    // The counts may be read only after all joins, which also make the threads' writes visible
    // here.
    for (std::thread &th : threads) th.join();
    for (int c : counts) EXPECT_EQ(c, 2000);
}

// Runs SMTPRecipients against a server that gives the replies in order.
struct RcptRun {
    Result result;
    std::string wire;
};
// The script holds one line to wait for per reply, so the number of replies is also the number of
// commands a test expects. The client socket is closed before received() is called, so that
// nothing more can follow what is compared.
RcptRun recipients(const char *list, const std::vector<std::string> &replies) {
    Script script;
    for (const std::string &reply : replies) script.line().send(reply);
    ScriptServer server(25, script);
    plat::Socket sock = connect_to(server);
    Result r = bounded([&] { return SMTPRecipients(sock, list); });
    sock.close();
    return {r, server.received()};
}

// A list without entries, a null one included, succeeds without sending anything. The two blanks
// before "postmaster" are one from the command and one from the entry, which has no at-sign and so
// is not trimmed. An entry with line breaks is cut at the first, so the text after it never
// becomes a command line.
TEST(SMTPRecipients, OneCommandPerEntryInListOrder) {
    const std::string ok = "250 ok\r\n";
    struct Case {
        const char *list;
        // Number of "250 ok" replies in the script, equal to the commands in wire.
        std::size_t replies;
        const char *wire;
    };
    const Case cases[] = {
        {"One <a@x.org>, b@y.org;;c@z.org", 3,
         "RCPT TO: a@x.org\r\nRCPT TO: b@y.org\r\nRCPT TO: c@z.org\r\n"},
        {",;,", 0, ""},
        {"", 0, ""},
        {nullptr, 0, ""},
        {"a@x.org, postmaster", 2, "RCPT TO: a@x.org\r\nRCPT TO:  postmaster\r\n"},
        {"someone\r\nDATA\r\nevil", 1, "RCPT TO: someone\r\n"},
        {"J\xc3\xb6rg <j\xc3\xb6rg@example.com>", 1, "RCPT TO: j\xc3\xb6rg@example.com\r\n"},
        {"\"Doe, John\" <john@example.test>, \"x;y\" <k@d.org>", 2,
         "RCPT TO: john@example.test\r\nRCPT TO: k@d.org\r\n"},
    };
    for (const Case &c : cases) {
        // The null list gets a label of its own, so that visible() is not handed a null pointer.
        SCOPED_TRACE(c.list != nullptr ? visible(c.list) : "NULL");
        RcptRun run = recipients(c.list, std::vector<std::string>(c.replies, ok));
        EXPECT_EQ(run.result, kOk);
        EXPECT_EQ(visible(run.wire), visible(c.wire));
    }
}

// The first address has 200 + 1 + 192 = 393 characters and its command 404 with the line end. It
// must go out as one line, and the entry after it must still be found.
TEST(SMTPRecipients, LongEntriesGoOutWhole) {
    const std::string local(200, 'u'), domain = std::string(180, 'h') + ".example.org";
    const std::string list = "Someone Long <" + local + "@" + domain + ">; second@x.org";
    RcptRun run = recipients(list.c_str(), {"250 ok\r\n", "250 ok\r\n"});
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(run.wire, "RCPT TO: " + local + "@" + domain + "\r\nRCPT TO: second@x.org\r\n");
}

// Names a host does not write itself (To, Cc, Bcc and From) cannot redirect
// the message: the envelope takes the bracketed or plain address, in the
// classic dialogue (no section, or classic = yes) and the standard one, while
// the header lines keep the text as the caller gave it.
TEST(EnvelopeAddresses, DisplayTextNeverRedirectsTheMessage) {
    // In each of the four values the display text or comment names a different address from the
    // real one, so a wrong choice is visible on the wire. Between them they cover a quoted name,
    // an unquoted name and a trailing comment.
    const char *from = "\"boss@corp.test\" <attacker@evil.test>";
    const char *to = "\"attacker@evil.test\" <ceo@corp.test>";
    const char *cc = "cfo@corp.test (attacker@evil.test)";
    const char *bcc = "attacker@evil.test <audit@corp.test>";
    struct Case {
        const char *what;
        const char *section;  // nullptr: a file whose only section is for another host
        bool standard;
    };
    const Case cases[] = {
        {"no section", nullptr, false},
        {"classic section", "classic = yes\n", false},
        {"standard section", "", true},
    };
    // Differs from 25, so the cases with a section reach the server only if its server entry is
    // used.
    constexpr std::uint16_t kPort = 2588;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.send("220 relay.test\r\n").line().send("250 relay.test\r\n");
        // Four replies: one for MAIL FROM and three for the To, Cc and Bcc recipients.
        for (int i = 0; i < 4; ++i) s.line().send("250 ok\r\n");
        s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
        std::unique_ptr<ScriptServer> server;
        server = c.section == nullptr ? std::make_unique<ScriptServer>(25, s)
                                      : std::make_unique<ScriptServer>(kPort, s);
        test::TempDir dir;
        const std::string conf = dir.file("tessik32.conf");
        // The server already exists here because its host goes into the file. Without a section
        // for the host, the file still says classic = yes for another one.
        test::write_file(conf, c.section == nullptr
                                   ? std::string("[smtp elsewhere.example]\nclassic = yes\n")
                                   : "[smtp relay.example]\nserver = " + server->host() + ":" +
                                         std::to_string(kPort) + "\n" + c.section);
        test::ScopedEnv env("TESSIK32_CONFIG", conf);
        const std::string host = c.section == nullptr ? server->host() : "relay.example";
        Result r = bounded([&] {
            return SendSMTPEx(host.c_str(), from, to, cc, bcc, "Hi", nullptr, nullptr, "text",
                              nullptr, 0, ENCODE_AUTO);
        });
        const std::string wire = server->received();
        EXPECT_EQ(r, kOk);
        const std::string envelope =
            c.standard ? "MAIL FROM:<attacker@evil.test>\r\nRCPT TO:<ceo@corp.test>\r\n"
                         "RCPT TO:<cfo@corp.test>\r\nRCPT TO:<audit@corp.test>\r\nDATA\r\n"
                       : "MAIL FROM: attacker@evil.test\r\nRCPT TO: ceo@corp.test\r\n"
                         "RCPT TO: cfo@corp.test\r\nRCPT TO: audit@corp.test\r\nDATA\r\n";
        // The envelope is searched as one block, so an additional RCPT TO between MAIL FROM and
        // DATA, or another order, would break the match. The line end in front ties it to the
        // start of a line.
        EXPECT_NE(wire.find("\r\n" + envelope), std::string::npos) << visible(wire);
        EXPECT_NE(wire.find("\r\nFrom: " + std::string(from) + "\r\n"), std::string::npos)
            << visible(wire);
        EXPECT_NE(wire.find("\r\nTo: " + std::string(to) + "\r\n"), std::string::npos)
            << visible(wire);
        EXPECT_NE(wire.find("\r\nCc: " + std::string(cc) + "\r\n"), std::string::npos)
            << visible(wire);
    }
}

// Just "250" accepts a recipient here, so 251 ends the list like 550 does. The third address is
// never sent, although the script has a reply for it.
TEST(SMTPRecipients, FirstRefusalEndsTheList) {
    for (const char *refusal : {"550 no such user\r\n", "251 will forward\r\n"}) {
        SCOPED_TRACE(visible(refusal));
        RcptRun run = recipients("a@x.org,b@x.org,c@x.org", {"250 ok\r\n", refusal, "250 ok\r\n"});
        EXPECT_EQ(run.result, SMTPERR_RECIPIENTS);
        EXPECT_EQ(run.wire, "RCPT TO: a@x.org\r\nRCPT TO: b@x.org\r\n");
    }
}

TEST(SMTPRecipients, NoCommandBufferSendsNothing) {
    ScriptServer server(25, Script().line().send("250 ok\r\n"));
    plat::Socket sock = connect_to(server);
    Result r = bounded([&] {
        // Armed after the connection stands and reset straight after the call, so that set-up and
        // closing run without the failure.
        plat::fault::arm(plat::fault::Op::Alloc, 1, kNotEnoughMemory);
        Result out = SMTPRecipients(sock, "a@x.org");
        plat::fault::reset();
        return out;
    });
    EXPECT_EQ(r, kNotEnoughMemory);
    sock.close();
    EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace tsk
