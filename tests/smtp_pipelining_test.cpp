// The standard dialogue with a server that offers PIPELINING, and CHUNKING
// too: the exact bytes, how they are grouped into sends, the result of each
// refusal, and that a refused transaction leaves the server nothing to
// deliver (no end line, no last chunk).

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "smtp/command.h"
#include "smtp/deliver.h"
#include "smtp/header_fields.h"
#include "smtp/transaction.h"
#include "support/harness.h"
#include "support/script_server.h"

namespace tsk {
namespace {

using test::bounded;
using test::Script;
using test::ScriptServer;
using test::visible;

constexpr std::uint16_t kPort = 2525;

struct Outcome {
    Result rc = kOk;
    std::string wire;
    std::vector<std::string> pieces;
};

// One message from jane through the scripted server along the standard route.
Outcome deliver(Script script, const char *to, const char *message = "Hello") {
    ScriptServer server(kPort, std::move(script));
    SmtpRoute route;
    route.standard = true;
    route.server = server.host();
    route.port = kPort;
    Outcome out;
    out.rc = bounded([&] {
        return SMTPDeliver(route, "relay", "Jane <jane@example.org>", to, nullptr, nullptr, "Hi",
                           message, nullptr, nullptr, nullptr, nullptr, 5);
    });
    out.wire = server.received();
    out.pieces = server.pieces();
    return out;
}

// The greeting and the EHLO exchange, offering what offers lists.
Script greeted(const std::string &offers) {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250-relay.test\r\n" + offers);
    return s;
}

std::string ehlo() { return "EHLO " + MachineFullName() + "\r\n"; }

// The receive that begins with prefix (empty when there is none).
std::string piece_from(const std::vector<std::string> &pieces, std::string_view prefix) {
    for (const std::string &p : pieces)
        if (p.starts_with(prefix)) return p;
    return {};
}

const std::string kEnvelope3 =
    "MAIL FROM:<jane@example.org>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n"
    "RCPT TO:<c@x.test>\r\nDATA\r\n";

TEST(Pipelining, EnvelopeAndDataGoInOneSendAndEachRefusalKeepsItsCode) {
    struct Case {
        const char *what;
        const char *replies;  // to MAIL, three RCPT and DATA
        Result rc;
    };
    const Case cases[] = {
        {"all accepted", "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", kOk},
        {"first recipient refused", "250 ok\r\n550 no\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SMTPERR_RECIPIENTS},
        {"middle recipient refused", "250 ok\r\n250 ok\r\n550 no\r\n250 ok\r\n354 go\r\n",
         SMTPERR_RECIPIENTS},
        {"last recipient refused", "250 ok\r\n250 ok\r\n250 ok\r\n451 later\r\n354 go\r\n",
         SMTPERR_RECIPIENTS},
        {"DATA refused", "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n554 no valid recipients\r\n",
         SMTPERR_DATA},
        {"sender refused", "550 no\r\n503 sender first\r\n503 sender first\r\n503 sender first\r\n"
                           "503 sender first\r\n",
         SMTPERR_SENDER},
        {"multi-line refusal of a recipient",
         "250 ok\r\n550-no such user\r\n550-really\r\n550 none\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SMTPERR_RECIPIENTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The server answers only once the whole group is in: a client that
        // waited for any reply inside the group would stall here.
        Script s = greeted("250-PIPELINING\r\n250 SIZE 1000000\r\n");
        s.line(5).send(c.replies);
        if (c.rc == kOk) s.data().send("250 queued\r\n").line();
        const Outcome out = deliver(std::move(s), "a@x.test, b@x.test; c@x.test");
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(visible(piece_from(out.pieces, "MAIL")), visible(kEnvelope3));
        ASSERT_TRUE(out.wire.starts_with(ehlo() + kEnvelope3)) << visible(out.wire);
        if (c.rc == kOk) {
            EXPECT_NE(out.wire.find("\r\n\r\nHello\r\n.\r\nQUIT\r\n"), std::string::npos)
                << visible(out.wire);
        } else {
            // Abandoned: not a byte after DATA, so even an accepted DATA
            // never sees the end line (and no QUIT is taken as data).
            EXPECT_EQ(visible(out.wire), visible(ehlo() + kEnvelope3));
        }
    }
}

TEST(Pipelining, LateDrippedOrEarlyRepliesAreReadInOrder) {
    struct Case {
        const char *what;
        Script script;
        Result rc;
    };
    const std::string one = "MAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\nDATA\r\n";
    std::vector<Case> cases;
    {
        Script s = greeted("250 PIPELINING\r\n");
        s.line(3).pause(150).send("250 ok\r\n").pause(150).send("250 ok\r\n").pause(150);
        s.send("354 go\r\n").data().send("250 queued\r\n").line();
        cases.push_back({"late, one reply at a time", std::move(s), kOk});
    }
    {
        Script s = greeted("250 PIPELINING\r\n");
        s.line(3).send_pieces("250 ok\r\n250 ok\r\n354 go\r\n", 1, 5);
        s.data().send("250 queued\r\n").line();
        cases.push_back({"dripped byte by byte", std::move(s), kOk});
    }
    {
        // The reply to MAIL arrives before MAIL was sent, behind the EHLO reply.
        Script s = greeted("250 PIPELINING\r\n250 ok\r\n");
        s.line(3).send("250 ok\r\n354 go\r\n").data().send("250 queued\r\n").line();
        cases.push_back({"sender's reply ahead of the sender", std::move(s), kOk});
    }
    {
        // One reply too many: the extra 250 is taken as DATA's reply, so no
        // data goes out.
        Script s = greeted("250 PIPELINING\r\n");
        s.line(3).send("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
        cases.push_back({"a reply out of turn", std::move(s), SMTPERR_DATA});
    }
    {
        Script s = greeted("250 PIPELINING\r\n");
        s.line(3).send("250 ok\r\n").close();
        cases.push_back({"server closes after one reply", std::move(s), SMTPERR_RECIPIENTS});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = deliver(std::move(c.script), "bob@example.net");
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(visible(piece_from(out.pieces, "MAIL")), visible(one));
        if (c.rc == kOk) {
            EXPECT_TRUE(out.wire.ends_with("\r\nHello\r\n.\r\nQUIT\r\n")) << visible(out.wire);
        } else {
            EXPECT_EQ(visible(out.wire), visible(ehlo() + one));
        }
    }
}

TEST(Pipelining, ALongEnvelopeIsSentAndAnsweredInGroups) {
    // 150 recipients: MAIL and 99 RCPT, then the other 51 RCPT and DATA, so
    // that unread replies never pile up while the client is still sending.
    std::string to;
    std::string replies1, replies2;
    for (int i = 0; i < 150; ++i) to += "r" + std::to_string(i) + "@x.test,";
    for (std::size_t i = 0; i < kGroupCommands; ++i) replies1 += "250 ok\r\n";
    for (int i = 0; i < 51; ++i) replies2 += "250 ok\r\n";
    Script s = greeted("250 PIPELINING\r\n");
    s.line(static_cast<int>(kGroupCommands)).send(replies1).line(51).send(replies2 + "354 go\r\n");
    s.data().send("250 queued\r\n").line();
    const Outcome out = deliver(std::move(s), to.c_str());
    EXPECT_EQ(out.rc, kOk);
    const std::string first = piece_from(out.pieces, "MAIL");
    const std::string second = piece_from(out.pieces, "RCPT TO:<r99@");
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 100) << visible(first);
    EXPECT_TRUE(first.ends_with("RCPT TO:<r98@x.test>\r\n")) << visible(first);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 52) << visible(second);
    EXPECT_TRUE(second.ends_with("RCPT TO:<r149@x.test>\r\nDATA\r\n")) << visible(second);
    EXPECT_TRUE(out.wire.ends_with("\r\nHello\r\n.\r\nQUIT\r\n")) << visible(out.wire);
}

TEST(Pipelining, TheTranscriptHasEveryCommandThenEveryReplyInOrder) {
    struct Case {
        const char *what;
        Script rest;
        Result rc;
        std::vector<std::string> lines;  // in this order in the log
    };
    std::vector<Case> cases;
    {
        Script s = greeted("250 PIPELINING\r\n");
        s.line(3).send("250 ok\r\n550-no\r\n550 such user\r\n354 go\r\n");
        cases.push_back({"refused recipient", std::move(s), SMTPERR_RECIPIENTS,
                         {"C: MAIL FROM:<jane@example.org>", "C: RCPT TO:<bob@example.net>",
                          "C: DATA", "S: 250 ok", "S: 550-no", "S: 550 such user", "S: 354 go"}});
    }
    {
        Script s = greeted("250-PIPELINING\r\n250 CHUNKING\r\n");
        s.line(2).bdat().send("250 ok\r\n250 ok\r\n250 queued\r\n").line();
        cases.push_back({"one chunk", std::move(s), kOk,
                         {"C: MAIL FROM:<jane@example.org>", "C: RCPT TO:<bob@example.net>",
                          "C: BDAT ", " LAST", "C: <message data: ", "S: 250 ok", "S: 250 ok",
                          "S: 250 queued", "C: QUIT"}});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        ScriptServer server(kPort, std::move(c.rest));
        cfg::Transcript log;
        ASSERT_EQ(log.open(dir.file("t.log")), kOk);
        SmtpRoute route;
        route.standard = true;
        route.server = server.host();
        route.port = kPort;
        route.log = &log;
        const Result rc = bounded([&] {
            return SMTPDeliver(route, "relay", "jane@example.org", "bob@example.net", nullptr,
                               nullptr, "Hi", "Hello", nullptr, nullptr, nullptr, nullptr, 5);
        });
        EXPECT_EQ(rc, c.rc);
        server.received();
        const std::string text = test::read_file(dir.file("t.log"));
        std::size_t at = 0;
        for (const std::string &line : c.lines) {
            const std::size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            at = found + line.size();
        }
    }
}

TEST(Pipelining, WithoutTheOfferEachCommandWaitsForItsReply) {
    // No PIPELINING: the server reads one line and answers before the next;
    // each command is a send of its own.
    Script s = greeted("250 CHUNKING\r\n");
    s.line().send("250 ok\r\n").line().send("250 ok\r\n").line().send("354 go\r\n");
    s.data().send("250 queued\r\n").line();
    const Outcome out = deliver(std::move(s), "bob@example.net");
    EXPECT_EQ(out.rc, kOk);
    EXPECT_EQ(visible(piece_from(out.pieces, "MAIL")), visible("MAIL FROM:<jane@example.org>\r\n"));
    EXPECT_EQ(visible(piece_from(out.pieces, "RCPT")), visible("RCPT TO:<bob@example.net>\r\n"));
    EXPECT_EQ(visible(piece_from(out.pieces, "DATA")), visible("DATA\r\n"));
    EXPECT_TRUE(out.wire.ends_with("\r\nHello\r\n.\r\nQUIT\r\n")) << visible(out.wire);
}

// The chunk that follows "BDAT n..." at the start of text: its size, its
// line and its data; false when text does not start with such a chunk.
struct Chunk {
    std::string line;
    std::string data;
};
bool take_chunk(std::string &text, Chunk &out) {
    if (!text.starts_with("BDAT ")) return false;
    const std::size_t lf = text.find("\r\n");
    if (lf == std::string::npos) return false;
    out.line = text.substr(0, lf);
    const std::size_t size = std::strtoull(text.c_str() + 5, nullptr, 10);
    if (text.size() < lf + 2 + size) return false;
    out.data = text.substr(lf + 2, size);
    text.erase(0, lf + 2 + size);
    return true;
}

const std::string kOneEnvelope = "MAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\n";

TEST(Chunking, OneRecipientSendsEnvelopeAndTheWholeMessageInOneSend) {
    Script s = greeted("250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n");
    s.line(2).bdat().send("250 ok\r\n250 ok\r\n250 queued\r\n").line();
    const Outcome out = deliver(std::move(s), "Bob <bob@example.net>", "Hello\r\n.hidden\r\n.");
    EXPECT_EQ(out.rc, kOk);
    const std::string group = piece_from(out.pieces, "MAIL");
    ASSERT_TRUE(group.starts_with(kOneEnvelope + "BDAT ")) << visible(group);
    std::string rest = group.substr(kOneEnvelope.size());
    Chunk chunk;
    ASSERT_TRUE(take_chunk(rest, chunk)) << visible(group);
    EXPECT_TRUE(rest.empty()) << "the group holds exactly one chunk: " << visible(rest);
    EXPECT_EQ(chunk.line, "BDAT " + std::to_string(chunk.data.size()) + " LAST");
    // The data as it is: no dot doubled, CR LF after the last line, no end line.
    EXPECT_TRUE(chunk.data.ends_with("\r\n\r\nHello\r\n.hidden\r\n.\r\n")) << visible(chunk.data);
    EXPECT_EQ(chunk.data.find(".."), std::string::npos) << visible(chunk.data);
    EXPECT_TRUE(chunk.data.starts_with("From: Jane <jane@example.org>\r\n")) << visible(chunk.data);
    EXPECT_TRUE(out.wire.ends_with(group + "QUIT\r\n")) << visible(out.wire);
}

TEST(Chunking, RefusalsOfTheOneRecipientTransaction) {
    struct Case {
        const char *what;
        const char *replies;  // to MAIL, RCPT and the chunk
        Result rc;
    };
    const Case cases[] = {
        {"sender refused", "550 no\r\n503 sender first\r\n554 no valid recipients\r\n",
         SMTPERR_SENDER},
        {"recipient refused", "250 ok\r\n550 no\r\n554 no valid recipients\r\n",
         SMTPERR_RECIPIENTS},
        {"chunk refused", "250 ok\r\n250 ok\r\n552 too big\r\n", SMTPERR_TRANSFER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s = greeted("250-PIPELINING\r\n250 CHUNKING\r\n");
        s.line(2).bdat().send(c.replies);
        const Outcome out = deliver(std::move(s), "bob@example.net");
        EXPECT_EQ(out.rc, c.rc);
        // One send, then nothing: no QUIT after the refusal, no further chunk.
        ASSERT_EQ(out.pieces.size(), 2u) << visible(out.wire);
        EXPECT_EQ(out.wire, ehlo() + out.pieces[1]);
        std::string rest = out.pieces[1].substr(kOneEnvelope.size());
        Chunk chunk;
        ASSERT_TRUE(take_chunk(rest, chunk)) << visible(out.wire);
        EXPECT_TRUE(chunk.line.ends_with(" LAST"));
        EXPECT_TRUE(rest.empty());
    }
}

TEST(Chunking, SeveralRecipientsAreAnsweredBeforeTheChunk) {
    const std::string envelope =
        "MAIL FROM:<jane@example.org>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n";
    {
        SCOPED_TRACE("all accepted");
        Script s = greeted("250-PIPELINING\r\n250 CHUNKING\r\n");
        s.line(3).send("250 ok\r\n250 ok\r\n250 ok\r\n").bdat().send("250 queued\r\n").line();
        const Outcome out = deliver(std::move(s), "a@x.test, b@x.test");
        EXPECT_EQ(out.rc, kOk);
        EXPECT_EQ(visible(piece_from(out.pieces, "MAIL")), visible(envelope));
        std::string chunk_piece = piece_from(out.pieces, "BDAT");
        Chunk chunk;
        ASSERT_TRUE(take_chunk(chunk_piece, chunk)) << visible(out.wire);
        EXPECT_EQ(chunk.line, "BDAT " + std::to_string(chunk.data.size()) + " LAST");
        EXPECT_TRUE(chunk_piece.empty());
        EXPECT_TRUE(out.wire.ends_with("\r\nHello\r\nQUIT\r\n")) << visible(out.wire);
    }
    {
        SCOPED_TRACE("second recipient refused: no chunk at all");
        Script s = greeted("250-PIPELINING\r\n250 CHUNKING\r\n");
        s.line(3).send("250 ok\r\n250 ok\r\n550 no\r\n");
        const Outcome out = deliver(std::move(s), "a@x.test, b@x.test");
        EXPECT_EQ(out.rc, SMTPERR_RECIPIENTS);
        EXPECT_EQ(visible(out.wire), visible(ehlo() + envelope));
    }
}

// The transaction and writer alone, with a batch of 64 bytes, so that the
// chunk boundaries are known: each row puts its pieces of data, then ends.
TEST(Chunking, ChunkBoundariesAndARefusalAtEachChunk) {
    const std::string line40 = std::string(38, 'x') + "\r\n";
    const std::string run100 = std::string(98, 'y') + "\r\n";
    struct Case {
        const char *what;
        std::vector<std::string> puts;
        std::vector<std::string> bdat_lines;  // what the server must see, in order
        int refused_chunk;                    // 1-based; 0: none, -1: the recipient
        std::size_t lines_sent;               // BDAT lines that go out before the result
        Result rc;
    };
    const std::vector<std::string> three = {"BDAT 40", "BDAT 40", "BDAT 40 LAST"};
    const Case cases[] = {
        {"empty message: one empty last chunk", {}, {"BDAT 0 LAST"}, 0, 1, kOk},
        {"one chunk", {line40}, {"BDAT 40 LAST"}, 0, 1, kOk},
        {"three chunks", {line40, line40, line40}, three, 0, 3, kOk},
        {"a run longer than the batch, then an empty last chunk",
         {run100},
         {"BDAT 100", "BDAT 0 LAST"},
         0,
         2,
         kOk},
        {"empty message refused", {}, {"BDAT 0 LAST"}, 1, 1, SMTPERR_TRANSFER},
        {"one chunk refused", {line40}, {"BDAT 40 LAST"}, 1, 1, SMTPERR_TRANSFER},
        // The refusal of chunk 1 is read before chunk 3 would go: the last
        // chunk never leaves.
        {"first of three refused", {line40, line40, line40}, three, 1, 2, SMTPERR_TRANSFER},
        {"second of three refused", {line40, line40, line40}, three, 2, 3, SMTPERR_TRANSFER},
        {"last of three refused", {line40, line40, line40}, three, 3, 3, SMTPERR_TRANSFER},
        // The recipient's refusal is read before chunk 2 would go.
        {"recipient refused, three chunks", {line40, line40, line40}, three, -1, 1,
         SMTPERR_RECIPIENTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.line(2).bdat().send(c.refused_chunk == -1 ? "250 ok\r\n550 no\r\n" : "250 ok\r\n250 ok\r\n");
        for (std::size_t i = 0; i < c.bdat_lines.size(); ++i) {
            if (i > 0) s.bdat();
            s.send(static_cast<int>(i) + 1 == c.refused_chunk || c.refused_chunk == -1
                       ? "554 refused\r\n"
                       : "250 ok\r\n");
        }
        ScriptServer server(kPort, std::move(s));
        Result rc = bounded([&] {
            plat::Socket sock;
            if (Result r = plat::connect_host(server.host().c_str(), kPort, 5000, sock); r != kOk)
                return r;
            constexpr std::size_t kHeadroom = 256;
            std::vector<char> area(kHeadroom + 64);
            PipelinedTransaction tx(sock, nullptr, kHeadroom);
            MessageWriter out(sock, area.data() + kHeadroom, 64);
            if (Result r = tx.open_chunks({"jane@example.org", "bob@example.net"}); r != kOk)
                return r;
            out.use_chunks(tx);
            for (const std::string &p : c.puts)
                if (Result r = out.put(p); r != kOk) return r;
            if (Result r = out.finish(); r != kOk) return r;
            return tx.finish();
        });
        EXPECT_EQ(rc, c.rc);
        std::string wire = server.received();
        ASSERT_TRUE(wire.starts_with(kOneEnvelope)) << visible(wire);
        // The envelope leaves with the first chunk.
        EXPECT_TRUE(server.pieces().front().starts_with(kOneEnvelope + c.bdat_lines.front()))
            << visible(server.pieces().front());
        wire.erase(0, kOneEnvelope.size());
        std::vector<std::string> seen;
        std::string data;
        Chunk chunk;
        while (take_chunk(wire, chunk)) {
            seen.push_back(chunk.line);
            data += chunk.data;
        }
        EXPECT_TRUE(wire.empty()) << visible(wire);
        EXPECT_EQ(seen, std::vector<std::string>(c.bdat_lines.begin(),
                                                 c.bdat_lines.begin() + c.lines_sent));
        std::string expected_data;
        for (const std::string &p : c.puts) expected_data += p;
        if (c.lines_sent == c.bdat_lines.size()) {
            EXPECT_EQ(data, expected_data);
        }
    }
}

}  // namespace
}  // namespace tsk
