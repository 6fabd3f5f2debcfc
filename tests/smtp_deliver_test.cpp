// The delivery dialogue against a scripted relay, byte for byte.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/identity.h"
#include "smtp/deliver.h"
#include "smtp_wire.h"
#include "support/harness.h"

namespace tsk {
namespace {

using test::bounded;
using test::Script;
using test::ScriptServer;
using test::TempDir;
using test::visible;
using test::helo_line;
using test::sender_host_line;
using test::sender_logon_line;

// ---- what the relay must see ------------------------------------------------------------

struct Message {
    std::string sender = "Jane Doe <jane@example.org>";
    std::string to = "bob@example.net";
    // Null and "" count the same here: header_block expects a Cc line for neither.
    const char *cc = nullptr;
    // header_block leaves this field out on purpose, since a blind recipient may show only as a
    // RCPT TO line.
    const char *bcc = nullptr;
    std::string subject = "Greetings";
    // A borrowed pointer, like the other char pointers here: a string built by a test must outlive
    // both deliver and the later call of message_data.
    const char *text = nullptr;
    std::string errors_to = "errors@example.org";
    std::string reply_to = "reply@example.org";
    const char *trailer = nullptr;
    const char *file = nullptr;
    // Counted in seconds; the time-out test passes 1 and expects the wait to end after 900 to 3500
    // ms.
    std::uint32_t timeout = 30;
};

// The header block with blanks in place of line breaks inside values.
std::string header_block(const Message &m) {
    // Each CR and each LF becomes one blank, so the length stays the same and a CR LF pair leaves
    // two blanks: "Hi\r\nBcc" turns into "Hi  Bcc".
    auto flat = [](std::string v) {
        for (char &c : v)
            if (c == '\r' || c == '\n') c = ' ';
        return v;
    };
    std::string h = "From: " + flat(m.sender) + "\r\nTo: " + flat(m.to) + "\r\nSubject: " +
                    flat(m.subject) + "\r\nErrors-to: " + flat(m.errors_to) +
                    "\r\nReply-to: " + flat(m.reply_to) + "\r\n";
    // The null test has to come first, because the second operand reads through the pointer.
    if (m.cc != nullptr && m.cc[0] != '\0') h += "Cc: " + flat(m.cc) + "\r\n";
    // Either helper may return an empty string, and then its line drops out of the expectation.
    h += sender_host_line() + sender_logon_line();
    // The second CR LF after the version is the empty line that closes the header block, so a
    // message without text, trailer or file ends right there.
    h += "X-Original-Sender: " + flat(m.sender) + "\r\nX-Mailer: Vellumar Mail DLL\r\n" +
         "X-Mailer-Version: 1.3.b.19991210\r\n\r\n";
    return h;
}

// Header block, text and trailer each with CR LF, then the file's bytes.
std::string message_data(const Message &m, const std::string &file_bytes = "") {
    // The result is the message before transfer: dots at line starts are still single and the end
    // line is absent. test::on_the_wire turns it into what the relay must receive.
    std::string data = header_block(m);
    // The CR LF is added whatever the text ends with, so a text that already ends in CR LF is
    // followed by an empty line. The file's bytes below get no such addition.
    if (m.text != nullptr && m.text[0] != '\0') data += std::string(m.text) + "\r\n";
    if (m.trailer != nullptr && m.trailer[0] != '\0') data += std::string(m.trailer) + "\r\n";
    return data + file_bytes;
}

// A relay that accepts everything: greeting, HELO, MAIL, rcpts x RCPT, DATA,
// the data, and then reads QUIT without answering it.
Script accepting(int rcpts) {
    Script s;
    // The server speaks first, so the greeting goes out before any line is read. Greeting and HELO
    // reply span several lines, and the client must read on to the line with a blank after the
    // code before it sends its next command.
    s.send("220-relay.test ready\r\n220 welcome\r\n").line().send("250-relay.test\r\n250-SIZE\r\n250 HELP\r\n");
    s.line().send("250 sender ok\r\n");
    // rcpts must equal the number of addresses in To, Cc and Bcc together. With one too few, the
    // last RCPT TO would get the 354 meant for DATA.
    for (int i = 0; i < rcpts; ++i) s.line().send("250 recipient ok\r\n");
    // The last line() takes QUIT and sends nothing back, so a delivery that insisted on a reply to
    // QUIT could not end with kOk here.
    s.line().send("354 go ahead\r\n").data().send("250 queued\r\n").line();
    return s;
}

// Pairs what the caller is told with the bytes the relay received, so a test can check that the
// two agree.
struct Outcome {
    Result result;
    std::string wire;
};

Outcome deliver(const Message &m, Script script) {
    // The classic call has no port argument, so the scripted relay has to sit on port 25. It
    // exists before the delivery starts, which needs its host text.
    ScriptServer server(25, std::move(script));
    Result r = bounded([&] {
        return SMTPDeliver(server.host().c_str(), m.sender.c_str(), m.to.c_str(), m.cc, m.bcc,
                           m.subject.c_str(), m.text, m.errors_to.c_str(), m.reply_to.c_str(),
                           m.trailer, m.file, m.timeout);
    });
    // received() is asked only after the delivery has returned, when the client has nothing more
    // to send.
    return {r, server.received()};
}

// Fits a Message with default addresses and no Cc or Bcc. The classic form puts a blank after the
// colon and uses no angle brackets.
const std::string kEnvelope = "MAIL FROM: jane@example.org\r\nRCPT TO: bob@example.net\r\n";

// ---- the dialogue --------------------------------------------------------------------------

TEST(SMTPDeliver, FullDialogueInOrder) {
    TempDir dir;
    // The middle line starts with a dot, to show that file bytes get the same doubling as the
    // text. The closing CR LF means that only the end line has to follow.
    const std::string file_bytes = "file line\r\n.file dot line\r\nlast line\r\n";
    test::write_file(dir.file("body.txt"), file_bytes);
    std::string path = dir.file("body.txt");

    Message m;
    // One address in angle brackets and one bare, parted by a comma. With one each from Cc and Bcc
    // that makes four RCPT TO lines, hence accepting(4).
    m.to = "Bob <bob@example.net>, carol@example.net";
    // The trailing semicolon must not produce an empty fourth or fifth recipient.
    m.cc = "dave@example.com;";
    m.bcc = "hidden@example.com";
    // The lone dot would end the data early if it went out undoubled, and the relay would take the
    // rest for commands. A line that already has two dots gets a third: "..two" travels as
    // "...two".
    m.text = "Hello,\r\n.\r\nthat line was one dot.\r\n..two\r\nend";
    m.trailer = "--\r\n.trailer";
    m.file = path.c_str();
    Outcome run = deliver(m, accepting(4));
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(visible(run.wire),
              visible(helo_line() + "MAIL FROM: jane@example.org\r\n" +
                      "RCPT TO: bob@example.net\r\nRCPT TO: carol@example.net\r\n" +
                      "RCPT TO: dave@example.com\r\nRCPT TO: hidden@example.com\r\nDATA\r\n" +
                      test::on_the_wire(message_data(m, file_bytes)) + "QUIT\r\n"));
    // The search starts at DATA because the blind address rightly appears before it, in its RCPT
    // TO line.
    EXPECT_EQ(run.wire.find("hidden", run.wire.find("DATA\r\n")), std::string::npos);
    // This check and the next spell out the doubled dots literally, so they hold independently of
    // what test::on_the_wire computes.
    EXPECT_NE(run.wire.find("\r\n..\r\nthat line"), std::string::npos);
    EXPECT_NE(run.wire.find("\r\n..file dot line"), std::string::npos);
}

TEST(SMTPDeliver, HeaderBlockWithoutOptionalLines) {
    // The cast gives both list elements the type const char *; a bare nullptr beside "" would
    // leave the list's element type undeducible.
    for (const char *cc : {static_cast<const char *>(nullptr), ""}) {
        Message m;
        m.cc = cc;
        // An empty Bcc must add no recipient: the script answers a single RCPT TO and kEnvelope
        // contains just one.
        m.bcc = "";
        Outcome run = deliver(m, accepting(1));
        EXPECT_EQ(run.result, kOk);
        // No body at all: the end line follows the header block's empty line.
        EXPECT_EQ(visible(run.wire), visible(helo_line() + kEnvelope + "DATA\r\n" +
                                             header_block(m) + ".\r\nQUIT\r\n"));
        EXPECT_EQ(run.wire.find("Cc:"), std::string::npos);
    }
}

TEST(SMTPDeliver, HeaderLinesInTheirFixedOrder) {
    Message m;
    m.cc = "cc@example.com";
    Outcome run = deliver(m, accepting(2));
    // Fatal on failure, because the walk below relies on a complete header block being on the
    // wire.
    ASSERT_EQ(run.result, kOk);
    std::vector<std::string> names;
    // Steps over the six bytes of "DATA\r\n" to the first header line.
    std::size_t start = run.wire.find("DATA\r\n") + 6;
    // Each turn takes one line and moves past its CR LF. The walk stops when at points to another
    // CR LF, which is the empty line after the headers.
    for (std::size_t at = start; run.wire.compare(at, 2, "\r\n") != 0;) {
        std::size_t end = run.wire.find("\r\n", at);
        std::string line = run.wire.substr(at, end - at);
        // Cut at the first colon, since values may contain colons of their own.
        names.push_back(line.substr(0, line.find(':')));
        at = end + 2;
    }
    std::vector<std::string> want = {"From", "To", "Subject", "Errors-to", "Reply-to", "Cc"};
    // Whether these two lines exist depends on the machine running the test, so they are expected
    // only when the helpers return something.
    if (!sender_host_line().empty()) want.push_back("X-Sender-Host");
    if (!sender_logon_line().empty()) want.push_back("X-Sender-Logon");
    want.insert(want.end(), {"X-Original-Sender", "X-Mailer", "X-Mailer-Version"});
    EXPECT_EQ(names, want);
    EXPECT_NE(run.wire.find("\r\nX-Mailer: " + std::string(MailerName) + "\r\n"), std::string::npos);
}

// Only a full CR LF counts as a line end: data ending in a lone LF or a lone CR still gets CR LF
// before the end line. A file of just "." starts a line, so it goes out as "..", then CR LF, then
// the end line.
TEST(SMTPDeliver, FinalLineEndOnlyWhenMissing) {
    TempDir dir;
    // The file's bytes, and what follows the header block on the wire.
    const std::pair<std::string, std::string> cases[] = {
        {"no line break at the end", "no line break at the end\r\n.\r\n"},
        {"ends with CR LF\r\n", "ends with CR LF\r\n.\r\n"},
        {"ends with LF alone\n", "ends with LF alone\n\r\n.\r\n"},
        {"ends with CR alone\r", "ends with CR alone\r\r\n.\r\n"},
        {".", "..\r\n.\r\n"},
        {"a\r\n.\r\n", "a\r\n..\r\n.\r\n"},
    };
    for (const auto &[bytes, after_header] : cases) {
        SCOPED_TRACE(visible(bytes));
        test::write_file(dir.file("f"), bytes);
        std::string path = dir.file("f");
        Message m;
        m.file = path.c_str();
        Outcome run = deliver(m, accepting(1));
        EXPECT_EQ(run.result, kOk);
        EXPECT_EQ(visible(run.wire), visible(helo_line() + kEnvelope + "DATA\r\n" +
                                             header_block(m) + after_header + "QUIT\r\n"));
    }
}

TEST(SMTPDeliver, LargeFileKeepsTheTransparencyRuleAcrossReads) {
    // 1.5 MB in many reads: lines of dots everywhere, lines that are only a
    // ".", and bare LF line ends.
    std::string bytes;
    for (int i = 0; bytes.size() < 1500000; ++i)
        bytes += i % 7 == 0 ? ".\n" : (i % 2 ? ".line " : "line ") + std::to_string(i) + "\r\n";
    TempDir dir;
    test::write_file(dir.file("big"), bytes);
    std::string path = dir.file("big");
    Message m;
    m.file = path.c_str();
    Outcome run = deliver(m, accepting(1));
    EXPECT_EQ(run.result, kOk);
    const std::string head = helo_line() + kEnvelope + "DATA\r\n";
    const std::string whole = head + test::on_the_wire(message_data(m, bytes)) + "QUIT\r\n";
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two strings of 1.5 MB.
    EXPECT_TRUE(run.wire == whole);

    // A failing third read: what the first two reads brought reached the
    // relay unaltered (the reads are large: more than 512 KiB in two), and
    // no end line followed.
    ScriptServer server(25, accepting(1));
    Result r = bounded([&] {
        // Armed right before the call and reset right after it, so the fault touches neither the
        // server's construction nor later tests. The injected code must come back unchanged as the
        // result.
        plat::fault::arm(plat::fault::Op::Read, 3, kAccessDenied);
        Result out = SMTPDeliver(server.host().c_str(), m.sender.c_str(), m.to.c_str(), nullptr,
                                 nullptr, m.subject.c_str(), nullptr, m.errors_to.c_str(),
                                 m.reply_to.c_str(), nullptr, path.c_str(), 30);
        plat::fault::reset();
        return out;
    });
    EXPECT_EQ(r, kAccessDenied);
    const std::string got = server.received();
    const std::string no_file = head + test::on_the_wire(message_data(m, ""));
    // Shows that the first two reads were passed on before the third failed: over 512 KiB more
    // than the same message without a file.
    EXPECT_GT(got.size(), no_file.size() + 512 * 1024);
    // At least 500000 bytes must be absent, so the delivery really stopped part way through the
    // file.
    EXPECT_LT(got.size(), whole.size() - 500000);
    // What arrived has to be a prefix of the complete transfer. An end line or QUIT added after
    // the failure would differ from the file bytes at that place.
    EXPECT_TRUE(whole.compare(0, got.size(), got) == 0);
}

TEST(SMTPDeliver, MissingFileEndsAfterTheDataSoFar) {
    TempDir dir;
    std::string path = dir.file("missing");
    Message m;
    m.text = "text";
    m.file = path.c_str();
    Outcome run = deliver(m, accepting(1));
    EXPECT_EQ(run.result, kFileNotFound);
    // Header block and text are already out when the file turns out to be absent. Neither end line
    // nor QUIT may follow, since an end line would make the relay accept a message without its
    // file. The expectation therefore does not go through test::on_the_wire.
    EXPECT_EQ(visible(run.wire),
              visible(helo_line() + kEnvelope + "DATA\r\n" + header_block(m) + "text\r\n"));
}

// ---- refusals and closed connections ---------------------------------------------------------

TEST(SMTPDeliver, FirstRefusalOrCloseDecidesAndNothingFollows) {
    // A script that answers `steps` commands, then refuses (or closes) at the next.
    const std::vector<std::string> good = {"220 hi\r\n", "250 hello\r\n", "250 sender\r\n",
                                           "250 rcpt\r\n", "250 rcpt\r\n", "354 go\r\n"};
    // commands[i] is what the client sends to earn good[i], so both lists must stay in step. Entry
    // 0 is empty because the greeting comes unasked.
    const std::string commands[] = {"", helo_line(), "MAIL FROM: jane@example.org\r\n",
                                    "RCPT TO: a@example.net\r\n", "RCPT TO: b@example.net\r\n",
                                    "DATA\r\n"};
    struct Case {
        std::size_t answered;  // replies given before the failing one
        std::string reply;     // empty: the relay closes instead
        Result code;
    };
    // A refusal and a close at the same step share one code. The value 4 fails the second
    // recipient after the first was accepted, and that alone ends the delivery; 6 means DATA was
    // accepted and the reply to the message itself fails.
    const std::vector<Case> cases = {
        {0, "554 go away\r\n", SMTPERR_CONNECT},      {0, "", SMTPERR_CONNECT},
        {1, "501 bad HELO\r\n", SMTPERR_HELO},        {1, "", SMTPERR_HELO},
        {2, "550 sender refused\r\n", SMTPERR_SENDER}, {2, "", SMTPERR_SENDER},
        {3, "550 unknown\r\n", SMTPERR_RECIPIENTS},   {3, "", SMTPERR_RECIPIENTS},
        {4, "550-unknown\r\n550 user\r\n", SMTPERR_RECIPIENTS},
        {5, "503 no\r\n", SMTPERR_DATA},              {5, "", SMTPERR_DATA},
        {6, "451 try later\r\n", SMTPERR_TRANSFER},   {6, "", SMTPERR_TRANSFER},
    };
    Message m;
    m.to = "a@example.net";
    // Bcc addresses are sent after those of To, so b is the second RCPT TO.
    m.bcc = "b@example.net";
    m.text = "body";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.answered) + " " + visible(c.reply));
        Script s;
        std::string wire;
        // With answered = 3 this sends the greeting and the replies to HELO and MAIL FROM, and
        // wire holds those two commands. The branch below then reads the RCPT TO for a before the
        // failing reply.
        for (std::size_t i = 0; i < c.answered; ++i) {
            if (i > 0) s.line();
            s.send(good[i]);
            wire += commands[i];
        }
        // Nothing is read here: the greeting itself is refused or withheld, and the client must
        // not have sent a byte.
        if (c.answered == 0) {
        } else if (c.answered < 6) {
            s.line();
            wire += commands[c.answered];
        } else {
            // The whole message is read, so the expected bytes include its end line.
            s.data();
            wire += test::on_the_wire(message_data(m));
        }
        if (c.reply.empty())
            s.close();
        else
            s.send(c.reply);
        m.timeout = 30;  // a closed connection must not wait for the time-out
        test::Stopwatch watch;
        Outcome run = deliver(m, s);
        EXPECT_EQ(run.result, c.code);
        EXPECT_EQ(visible(run.wire), visible(wire));  // no QUIT, nothing after the failure
        // Far below the time-out of 30 seconds, so a delivery that sat waiting on a closed
        // connection would be caught.
        EXPECT_LT(watch.ms(), 10000);
    }
}

TEST(SMTPDeliver, ReceiveTimeOutAndRefusedConnection) {
    {
        // The relay accepts the connection but stays silent for 4 seconds, well past the limit of
        // 1 second passed below.
        ScriptServer server(25, Script().pause(4000).send("220 late\r\n"));
        test::Stopwatch watch;
        Result r = bounded([&] {
            return SMTPDeliver(server.host().c_str(), "a@b", "c@d", nullptr, nullptr, "s", nullptr,
                               "a@b", "a@b", nullptr, nullptr, 1);
        });
        EXPECT_EQ(r, kWsaTimedOut);
        // The lower bound shows that the client did wait, with some slack for timers. The upper
        // one lies under 4000 ms, so the late greeting cannot be what ended the wait.
        EXPECT_GE(watch.ms(), 900);
        EXPECT_LT(watch.ms(), 3500);
        // The client may not send HELO before it has seen a greeting.
        EXPECT_EQ(server.received(), "");
    }
    {
        ScriptServer probe(25, Script());
        // Copied while the probe still runs; the address is used after its listener has gone.
        std::string host = probe.host();
        (void)probe.received();  // nothing listens there any more
        Result r = bounded([&] {
            return SMTPDeliver(host.c_str(), "a@b", "c@d", nullptr, nullptr, "s", nullptr, "a@b",
                               "a@b", nullptr, nullptr, 30);
        });
        EXPECT_EQ(r, kWsaConnRefused);
    }
    // Names under .invalid are reserved and never resolve, so this call fails at the lookup,
    // before any connection.
    Result r = bounded([&] {
        return SMTPDeliver("no-such-host.invalid", "a@b", "c@d", nullptr, nullptr, "s", nullptr,
                           "a@b", "a@b", nullptr, nullptr, 30);
    });
    EXPECT_TRUE(r == kWsaHostNotFound || r == 11002) << r;
}

TEST(SMTPDeliver, PlatformFailuresStopTheDialogue) {
    Message m;
    m.text = "body";
    // With one recipient the sends are HELO, MAIL FROM, RCPT TO and DATA, which makes the message
    // data the fifth.
    const std::string up_to_data = helo_line() + kEnvelope + "DATA\r\n";
    struct Case {
        const char *name;
        plat::fault::Op op;
        // Counts calls of op from 1. The allocation rows depend on the order in which SMTPDeliver
        // allocates, so an added or moved allocation there shifts these numbers.
        unsigned nth;
        Result code;
        // Tells the first two rows apart: both leave the wire empty, but the work buffer is needed
        // before the connection is made.
        bool connects;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"no work buffer", plat::fault::Op::Alloc, 1, kNotEnoughMemory, false, ""},
        {"no reply buffer for the greeting", plat::fault::Op::Alloc, 2, kNotEnoughMemory, true, ""},
        {"no MAIL FROM line", plat::fault::Op::Alloc, 4, kNotEnoughMemory, true, helo_line()},
        {"HELO cannot be sent", plat::fault::Op::Send, 1, kWsaConnReset, true, ""},
        {"message data cannot be sent", plat::fault::Op::Send, 5, kWsaConnReset, true, up_to_data},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(25, accepting(1));
        Result r = bounded([&] {
            plat::fault::arm(c.op, c.nth, c.code);
            Result out = SMTPDeliver(server.host().c_str(), m.sender.c_str(), m.to.c_str(), nullptr,
                                     nullptr, m.subject.c_str(), m.text, m.errors_to.c_str(),
                                     m.reply_to.c_str(), nullptr, nullptr, 30);
            plat::fault::reset();
            return out;
        });
        EXPECT_EQ(r, c.code);
        EXPECT_EQ(visible(server.received()), visible(c.wire));
        EXPECT_EQ(server.connected(), c.connects);
    }
}

// ---- the mends -------------------------------------------------------------------------------

TEST(SMTPDeliver, AcceptedMessageIsDeliveredWhateverBecomesOfQuit) {
    // Every send in turn fails with a reset. Up to the end line the failure
    // decides; once the relay has answered 250 to it, the result is 0.
    Message m;
    m.text = "body";
    const std::string taken = helo_line() + kEnvelope + "DATA\r\n" +
                              test::on_the_wire(message_data(m));
    // Remembers that some round lost exactly the QUIT; without it the sweep could finish having
    // never met the case it is for.
    bool quit_failed = false;
    // Each round lets one more send through. The sweep ends by itself once nth exceeds the number
    // of sends, and 40 merely bounds it.
    for (unsigned nth = 1; nth < 40; ++nth) {
        SCOPED_TRACE(nth);
        ScriptServer server(25, accepting(1));
        Result r = bounded([&] {
            plat::fault::arm(plat::fault::Op::Send, nth, kWsaConnReset);
            Result out = SMTPDeliver(server.host().c_str(), m.sender.c_str(), m.to.c_str(), nullptr,
                                     nullptr, m.subject.c_str(), m.text, m.errors_to.c_str(),
                                     m.reply_to.c_str(), nullptr, nullptr, 30);
            plat::fault::reset();
            return out;
        });
        const std::string wire = server.received();
        if (wire == taken + "QUIT\r\n") {  // no send failed: the sweep is through
            EXPECT_EQ(r, kOk);
            EXPECT_TRUE(quit_failed);
            return;
        }
        // The relay holds the complete message and has answered 250, so only QUIT was lost.
        // Reporting an error here would invite the caller to send the message a second time.
        if (wire == taken) {
            quit_failed = true;
            EXPECT_EQ(r, kOk);
        } else {
            EXPECT_EQ(r, kWsaConnReset) << visible(wire);
            // Whatever did arrive must be an unaltered beginning of the full dialogue.
            EXPECT_EQ(taken.compare(0, wire.size(), wire), 0) << visible(wire);
        }
    }
    ADD_FAILURE() << "the sweep never reached a delivery without a failed send";
}

TEST(SMTPDeliver, LongHeaderValuesGoOutWhole) {
    Message m;
    m.to.clear();
    std::string rcpts;
    for (int i = 0; i < 250; ++i) {
        // The separator goes before every address but the first. The 250 addresses and their
        // separators come to 6388 characters.
        m.to += (i ? ", " : "") + std::string("recipient") + std::to_string(i) + "@example.net";
        rcpts += "RCPT TO: recipient" + std::to_string(i) + "@example.net\r\n";
    }
    ASSERT_GT(m.to.size(), 6000u);
    m.subject = std::string(3000, 's');
    m.cc = "cc@example.com";
    // 250 addresses from To and one from Cc.
    Outcome run = deliver(m, accepting(251));
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(visible(run.wire),
              visible(helo_line() + "MAIL FROM: jane@example.org\r\n" + rcpts +
                      "RCPT TO: cc@example.com\r\nDATA\r\n" + test::on_the_wire(message_data(m)) +
                      "QUIT\r\n"));
    // To, Subject and Errors-to must follow one another directly, so a value cut short at either
    // place would break the match.
    EXPECT_NE(run.wire.find("\r\nTo: " + m.to + "\r\nSubject: " + m.subject + "\r\nErrors-to: "),
              std::string::npos);
}

TEST(SMTPDeliver, LineBreaksInHeaderValuesBecomeBlanks) {
    Message m;
    m.sender = "jane@example.org\r\nX-Injected: sender";
    // Only bob may get a RCPT TO: what follows the line break stays in the To line as plain text.
    // With one address from Cc that makes two recipients.
    m.to = "bob@example.net\nBcc: victim@example.com";
    // Two CR LF pairs in a row would close the header block if they stayed; they become four
    // blanks.
    m.cc = "cc@example.com\r\n\r\nbody from cc";
    m.subject = "Hi\r\nBcc: victim@example.com\r\n.\r\n";
    m.errors_to = "e@example.org\rX-Injected: errors";
    m.reply_to = "r@example.org\r\n";
    m.text = "text keeps\r\nits lines";
    Outcome run = deliver(m, accepting(2));
    EXPECT_EQ(run.result, kOk);
    // Written out by hand instead of built with header_block, so the blanks are checked without
    // relying on flat.
    const std::string header =
        "From: jane@example.org  X-Injected: sender\r\n"
        "To: bob@example.net Bcc: victim@example.com\r\n"
        "Subject: Hi  Bcc: victim@example.com  .  \r\n"
        "Errors-to: e@example.org X-Injected: errors\r\n"
        "Reply-to: r@example.org  \r\n"
        "Cc: cc@example.com    body from cc\r\n";
    // The block has to start directly behind "DATA\r\n", which is six bytes long.
    EXPECT_EQ(run.wire.find(header), run.wire.find("DATA\r\n") + 6) << visible(run.wire);
    // The envelope takes the bare addresses only.
    EXPECT_EQ(visible(run.wire),
              visible(helo_line() + "MAIL FROM: jane@example.org\r\nRCPT TO: bob@example.net\r\n" +
                      "RCPT TO: cc@example.com\r\nDATA\r\n" +
                      test::on_the_wire(message_data(m)) + "QUIT\r\n"));
    // Line breaks in the text are content and must survive, unlike those in header values.
    EXPECT_NE(run.wire.find("\r\ntext keeps\r\nits lines\r\n"), std::string::npos);
}

TEST(SMTPDeliver, QuotedSeparatorsAndEightBitBytesKeepEachRecipientWhole) {
    Message m;
    // The comma inside the quotes belongs to the name, while the semicolon outside them separates
    // two recipients. The bytes above 127 must pass unchanged, in the display name as well as in
    // the address.
    m.to = "\"Doe, John\" <john@example.test>; J\xc3\xb6rg <j\xc3\xb6rg@example.com>";
    m.cc = "\"Team; Ops\" <ops@example.test>";
    Outcome run = deliver(m, accepting(3));
    EXPECT_EQ(run.result, kOk);
    // The envelope has one bare address per entry; the header lines stay as given.
    EXPECT_EQ(visible(run.wire),
              visible(helo_line() + "MAIL FROM: jane@example.org\r\n" +
                      "RCPT TO: john@example.test\r\nRCPT TO: j\xc3\xb6rg@example.com\r\n" +
                      "RCPT TO: ops@example.test\r\nDATA\r\n" +
                      test::on_the_wire(message_data(m)) + "QUIT\r\n"));
    EXPECT_NE(run.wire.find("\r\nTo: " + m.to + "\r\n"), std::string::npos);
    EXPECT_NE(run.wire.find("\r\nCc: " + std::string(m.cc) + "\r\n"), std::string::npos);
}

TEST(SMTPDeliver, LongSenderAddressIsSentWhole) {
    Message m;
    // Gives an address of 283 characters: 150, the @ sign, and 120 plus the 12 of ".example.org".
    const std::string local(150, 'j'), domain = std::string(120, 'e') + ".example.org";
    m.sender = "Jane with a long address <" + local + "@" + domain + ">";
    Outcome run = deliver(m, accepting(1));
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(run.wire.substr(0, run.wire.find("RCPT")),
              helo_line() + "MAIL FROM: " + local + "@" + domain + "\r\n");
    EXPECT_NE(run.wire.find("\r\nFrom: " + m.sender + "\r\n"), std::string::npos);
}

TEST(SMTPDeliver, DeliveriesRunSideBySide) {
    constexpr int kThreads = 4;
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves; that is why no lock is needed.
    std::vector<Outcome> runs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&runs, t] {
            Message m;
            // Lives in the thread's own scope until deliver has returned, as m.text only points to
            // it. The number makes a mix-up between deliveries visible.
            std::string text = "message " + std::to_string(t) + "\r\n.dot";
            m.text = text.c_str();
            runs[static_cast<std::size_t>(t)] = deliver(m, accepting(1));
        });
    // All threads must be finished before runs is read below.
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        Message m;
        std::string text = "message " + std::to_string(t) + "\r\n.dot";
        m.text = text.c_str();
        EXPECT_EQ(runs[static_cast<std::size_t>(t)].result, kOk);
        EXPECT_EQ(runs[static_cast<std::size_t>(t)].wire,
                  helo_line() + kEnvelope + "DATA\r\n" + test::on_the_wire(message_data(m)) + "QUIT\r\n");
    }
}

}  // namespace
}  // namespace tsk
