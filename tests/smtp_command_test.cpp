// The command/reply exchange, the receive time-out and the message-data writer.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "smtp/command.h"
#include "smtp_wire.h"
#include "support/harness.h"

namespace tsk {
namespace {

using test::bounded;
using test::connect_to;
using test::Script;
using test::ScriptServer;
using test::visible;

// Passed in as the code for a refused reply. Getting it back means the server's answer was turned
// down, since socket and memory failures return codes of their own.
constexpr Result kFail = 4242;  // the caller's failure code in these tests

struct ReplyCase {
    const char *name;
    // A std::string rather than a C string because one row has a NUL inside.
    std::string server_sends;
    const char *expected;
    Result result;
    std::string left_over;  // what a second read must still find on the connection
};

// The expected code must be followed by a blank, a tab or the line end to finish the reply, or by
// "-" to continue it; any other character makes it a different code, as in "2500". With the
// two-character code "25", the line "250-x" is accepted at once and no further line is awaited.
TEST(SMTPCommand, ReplyLinesDecideByTheirCode) {
    // The rows with this text require a long line to be read to its LF. If the tail stayed queued,
    // the next call would take a run of "x" for a reply instead of finding "221 next".
    const std::string long_text(3000, 'x');
    // In the NUL row the literal is in two parts because "\050" would be read as a single octal
    // escape. The length is given since the constructor would otherwise stop at the NUL: 3
    // characters and 7 make 10.
    const std::vector<ReplyCase> cases = {
        {"match", "250 ok\r\n", "250", kOk, ""},
        {"other code", "550 no such user\r\n", "250", kFail, ""},
        {"251 is no 250", "251 will forward\r\n", "250", kFail, ""},
        {"code alone", "354\r\n", "354", kOk, ""},
        {"2500 is no 250", "2500 ok\r\n", "250", kFail, ""},
        {"3540 is no 354", "3540\r\n", "354", kFail, ""},
        {"250x is no 250", "250x\r\n", "250", kFail, ""},
        {"code and a tab", "250\tok\r\n", "250", kOk, ""},
        {"bare LF", "220 hi\n", "220", kOk, ""},
        {"continuation lines", "250-first\r\n250-second\r\n250 last\r\n", "250", kOk, ""},
        {"continuation, then another code", "250-first\r\n554 no\r\n", "250", kFail, ""},
        // A continuation of another code fails at once; the rest of that reply
        // stays queued.
        {"continuation of another code", "554-busy\r\n554 busy\r\n", "250", kFail, "554 busy\r\n"},
        {"CR and NUL dropped", std::string("\r2\0" "50 ok\r\n", 10), "250", kOk, ""},
        {"nothing past the LF", "250 ok\r\n354 go\r\n", "250", kOk, "354 go\r\n"},
        {"overlong line ends at its LF", "250 " + long_text + "\r\n221 next\r\n", "250", kOk,
         "221 next\r\n"},
        {"overlong continuation", "250-" + long_text + "\r\n250 ok\r\n", "250", kOk, ""},
        {"overlong other code", "5" + long_text + "\r\n221 next\r\n", "250", kFail, "221 next\r\n"},
        {"two-character expected code", "250-x\r\n", "25", kOk, ""},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(25, Script().send(c.server_sends));
        plat::Socket sock = connect_to(server);
        EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, c.expected, kFail); }), c.result);
        // A second call finds out whether the first one read too far. Its expected code is the
        // first three characters of what should remain, "554" for "554 busy", so it succeeds only
        // if that line is still there.
        if (!c.left_over.empty()) {
            std::string code = c.left_over.substr(0, 3);
            EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, code.c_str(), kFail); }), kOk);
        }
        sock.close();
        EXPECT_EQ(server.received(), "");  // a NULL command sends nothing
    }
}

// Line ends and codes are split between receives here, so a partial line has to be kept until its
// LF arrives. The first call must pass both continuation lines and stop after "250 ccc", leaving
// "221 x" to the second.
TEST(SMTPCommand, ReplyArrivingInPiecesIsReadWhole) {
    ScriptServer server(25, Script().send_pieces("250-a\r\n250-bb\r\n250 ccc\r\n221 x\r\n", 1, 2));
    plat::Socket sock = connect_to(server);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "250", kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "221", kFail); }), kOk);
}

// A refusal leaves the server's line as the reason for its code; an
// accepted reply leaves none.
TEST(SMTPCommand, RefusalLeavesTheServersLineAsTheDetail) {
    ScriptServer server(25, Script().send("550 5.1.1 <x@y>: Recipient address rejected\r\n"
                                          "250 ok\r\n"));
    plat::Socket sock = connect_to(server);
    std::string refused, accepted;
    EXPECT_EQ(bounded([&] {
                  Result r = SMTPCommand(sock, nullptr, "250", kFail);
                  refused = detail::get(r);
                  // Cleared between the calls, so a text found afterwards can come only from the
                  // accepted reply.
                  detail::clear();
                  Result ok = SMTPCommand(sock, nullptr, "250", kFail);
                  // Asked for under kFail, the code the refusal was stored with; a detail wrongly
                  // left by the second call with that code would be found.
                  accepted = detail::get(kFail);
                  // Folds both results into the single one that bounded() hands back.
                  return r == kFail && ok == kOk ? kOk : kFail;
              }),
              kOk);
    // The detail is the reply line behind "server: ", without its CR LF.
    EXPECT_EQ(refused, "server: 550 5.1.1 <x@y>: Recipient address rejected");
    EXPECT_EQ(accepted, "");
}

// The line end is added where it is missing and not doubled where the caller gave one, as
// "DONE\r\n" shows. An empty command is still a command and goes out as a bare CR LF, unlike a
// null one, which sends nothing.
TEST(SMTPCommand, SendsTheCommandWithItsLineEnd) {
    // 5021 characters, which must arrive as one unbroken line.
    const std::string long_command = "RCPT TO: " + std::string(5000, 'a') + "@example.org";
    ScriptServer server(25, Script().line().send("250 ok\r\n").line().line().line().line());
    plat::Socket sock = connect_to(server);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "HELO box", "250", kFail); }), kOk);
    // No expected code: nothing is read, although the server sends nothing.
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "NOOP", "", kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "QUIT", nullptr, kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "DONE\r\n", nullptr, kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, "", nullptr, kFail); }), kOk);
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, long_command.c_str(), nullptr, kFail); }),
              kOk);
    sock.close();
    EXPECT_EQ(server.received(),
              "HELO box\r\nNOOP\r\nQUIT\r\nDONE\r\n\r\n" + long_command + "\r\n");
}

TEST(SMTPCommand, ClosedConnectionEndsWithTheFailureCode) {
    // Closed before any reply, and in the middle of a reply line.
    for (const char *before_close : {"", "250-first\r\n25"}) {
        SCOPED_TRACE(visible(before_close));
        ScriptServer server(25, Script().send(before_close).close());
        // The long receive time-out goes with the 5000 ms limit below: a result in less time shows
        // that the close itself ended the wait. In the second case the cut-off "25" must not count
        // as a reply.
        plat::Socket sock = connect_to(server, 30000);
        test::Stopwatch watch;
        EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "250", SMTPERR_HELO); }),
                  SMTPERR_HELO);
        EXPECT_LT(watch.ms(), 5000);
    }
}

// The reply comes after 2500 ms and the time-out is 300 ms. The upper bound of 2000 ms lies before
// the reply, so the time-out must have ended the call; the lower one of 250 ms leaves some slack
// for the timer.
TEST(SMTPCommand, ReceiveTimeOutIs10060) {
    ScriptServer server(25, Script().pause(2500).send("250 late\r\n"));
    plat::Socket sock = connect_to(server, 300);
    test::Stopwatch watch;
    EXPECT_EQ(bounded([&] { return SMTPCommand(sock, nullptr, "250", kFail); }), kWsaTimedOut);
    EXPECT_GE(watch.ms(), 250);
    EXPECT_LT(watch.ms(), 2000);
}

// These codes must not be replaced by the caller's kFail, or the caller could not tell a broken
// connection from a refusal.
TEST(SMTPCommand, PlatformFailuresComeBackUnchanged) {
    struct Case {
        const char *name;
        plat::fault::Op op;
        Result code;
        const char *wire;  // what the server gets
    };
    // The wire column fixes the order of steps: the reply buffer is obtained before the command is
    // sent. A command therefore never goes out when there is no memory to read its answer, whereas
    // a failed receive comes after the server has the whole line.
    const Case cases[] = {
        {"no reply buffer: nothing sent", plat::fault::Op::Alloc, kNotEnoughMemory, ""},
        {"send fails", plat::fault::Op::Send, kWsaConnReset, ""},
        {"receive fails", plat::fault::Op::Recv, kWsaConnReset, "MAIL FROM: a@b\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(25, Script().line().send("250 ok\r\n"));
        plat::Socket sock = connect_to(server);
        Result r = bounded([&] {
            plat::fault::arm(c.op, 1, c.code);
            Result out = SMTPCommand(sock, "MAIL FROM: a@b", "250", kFail);
            plat::fault::reset();
            return out;
        });
        EXPECT_EQ(r, c.code);
        sock.close();
        EXPECT_EQ(server.received(), c.wire);
    }
}

// Zero selects the default of 30 seconds. Values from 1 to 120 are multiplied by 1000, and larger
// ones, up to the highest 32-bit value, give 120000.
TEST(SMTPReceiveTimeout, SecondsBecomeBoundedMilliseconds) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 30000},   {1, 1000},     {2, 2000},          {30, 30000},
        {120, 120000}, {121, 120000}, {200, 120000}, {0xFFFFFFFFu, 120000},
    };
    for (auto [seconds, ms] : cases) EXPECT_EQ(SMTPReceiveTimeoutMs(seconds), ms) << seconds;
}

// ---- the message-data writer --------------------------------------------------------------

// Writes the pieces through a writer with a small batch area and returns
// what the server received.
std::string written(const std::vector<std::string> &pieces, std::size_t batch_size = 64) {
    ScriptServer server(25, Script());
    plat::Socket sock = connect_to(server);
    // The writer works in this memory and does not own it, so the vector is declared first and
    // outlives it.
    std::vector<char> batch(batch_size);
    MessageWriter out(sock, batch.data(), batch.size());
    for (const std::string &piece : pieces) EXPECT_EQ(out.put(piece), kOk);
    // Without finish() the collected bytes and the closing "." line would be missing from what the
    // server received.
    EXPECT_EQ(out.finish(), kOk);
    sock.close();
    return server.received();
}

// Whether the next byte starts a line has to be remembered from one put() to the next. In
// "a.\r\n", ".", ".\r\n" the second piece starts a line and its dot is doubled; the dot of the
// third follows another dot and stays single.
TEST(MessageWriter, StuffsDotsAtLineStartsAcrossPieces) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {".\r\n"},
        {"..."},
        {"a\r\n.b\r\n"},
        {"a\r\n", ".b"},
        {"a.\r\n", ".", ".\r\n"},
        {"a\r", "\n"},
        {"a\n"},
        {"a\r\n\r"},
        {"\n.\n.\n"},
        {"x", ".y\n", "\n", "."},
        {std::string(100, '.') + "\r\n." + std::string(200, 'z')},
        {"hi\r.\r"},
        {"a\r", ".", "\r.\n"},
    };
    for (const auto &pieces : cases) {
        // The expected bytes are worked out from the joined text, so the places where the pieces
        // are cut must make no difference.
        std::string joined;
        for (const std::string &p : pieces) joined += p;
        SCOPED_TRACE(visible(joined));
        EXPECT_EQ(visible(written(pieces)), visible(test::on_the_wire(joined)));
    }
    // A "." after a bare CR or a bare LF is stuffed like one after CR LF: a
    // lax receiver could take either as the end of the data.
    const std::pair<std::vector<std::string>, std::string> literal[] = {
        {{"hi\r.\r"}, "hi\r..\r\r\n.\r\n"},
        {{"hi\n.\n"}, "hi\n..\n\r\n.\r\n"},
        {{"hi\r", ".\r\n"}, "hi\r..\r\n.\r\n"},
        {{"hi\r\n.\r\n"}, "hi\r\n..\r\n.\r\n"},
        {{"a.b\r\n"}, "a.b\r\n.\r\n"},
    };
    // These bytes are spelled out, so they hold without on_the_wire(). They also show the ending:
    // data that stops in CR LF gets just ".\r\n", while "hi\n.\n" stops in a bare LF and gets a CR
    // LF first.
    for (const auto &[pieces, wire] : literal) {
        SCOPED_TRACE(visible(wire));
        EXPECT_EQ(visible(written(pieces)), visible(wire));
    }
}

TEST(MessageWriter, LargeDataKeepsEveryByte) {
    // Runs longer than the batch go out as they are, shorter ones are collected.
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) {
        data += i % 3 == 0 ? ".dot line " : "plain line ";
        data += std::string(static_cast<std::size_t>(i % 700), 'a' + i % 26);
        data += i % 5 == 0 ? "\n" : "\r\n";
    }
    std::vector<std::string> pieces;
    // The step runs 1, 8, 57, 400, 2801, 4599 and so on, never above 5003, so there are pieces
    // both shorter and longer than the batch of 4096. The old step is added to the position before
    // the new one is computed.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 % 5003 + 1)
        pieces.push_back(data.substr(at, step));
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(written(pieces, 4096) == test::on_the_wire(data));
    EXPECT_TRUE(written({data}, 4096) == test::on_the_wire(data));
}

// Writes data the way file data goes: read into the writer's own room, at
// most max_read bytes at a time, after an optional put() of lead.
std::string written_in_place(const std::string &lead, const std::string &data,
                             std::size_t batch_size, std::size_t max_read) {
    ScriptServer server(25, Script());
    plat::Socket sock = connect_to(server);
    std::vector<char> batch(batch_size);
    MessageWriter out(sock, batch.data(), batch.size());
    EXPECT_EQ(out.put(lead), kOk);
    for (std::size_t at = 0; at < data.size();) {
        char *area = nullptr;
        std::size_t size = 0;
        // Asked for anew in every round, because the free area changes with each commit() and the
        // writer may have to send first to make space.
        EXPECT_EQ(out.room(area, size), kOk);
        // With no room the loop would copy nothing and never end.
        EXPECT_GT(size, 0u);
        std::size_t n = std::min({size, max_read, data.size() - at});
        std::memcpy(area, data.data() + at, n);
        // Reports the bytes really filled, which may be fewer than offered. The dots are stuffed
        // in the batch itself, so the text can grow after this call, and room() must have held
        // back space for that.
        out.commit(n);
        at += n;
    }
    EXPECT_EQ(out.finish(), kOk);
    sock.close();
    return server.received();
}

TEST(MessageWriter, StuffsDotsInPlaceInTheBatch) {
    std::string dense;  // a stuffed dot on every other byte: the most a block can need
    // Every dot follows a bare CR or LF and is doubled, so these 6000 bytes become 9000 before the
    // ending.
    for (int i = 0; i < 3000; ++i) dense += i % 2 ? "\n." : "\r.";
    std::string text;
    // Every tenth line begins with a dot, and at multiples of 90 the run of letters is empty too,
    // which leaves a dot alone on its line. Bare LF and CR LF endings are mixed.
    for (int i = 0; text.size() < 200000; ++i) {
        text += i % 10 == 0 ? "." : "";
        text += std::string(static_cast<std::size_t>(i % 90), 'a' + i % 26) + (i % 4 ? "\r\n" : "\n");
    }
    struct Case {
        std::string lead, data;
        std::size_t batch, max_read;
    };
    // A batch of 3 bytes leaves hardly any space beside a doubled dot, so it tries the smallest
    // offer room() can make. Reads of one byte put each line end and the dot after it in different
    // blocks, where the line-start state must carry over.
    const Case cases[] = {
        {"", ".", 3, 100},
        {"", ".\r\n.\r\n", 3, 100},
        {"a", ".b\n", 8, 100},         // the put() left no line start
        {"a\n", ".b\n", 8, 100},       // the put() left one
        {"", "x\n", 8, 1},             // the LF and the "." in two reads
        {"", "\n.\n", 5, 1},
        {"", "hi\r.\r", 5, 1},            // a bare CR and the "." in two reads
        {"", dense, 7, 1000},
        {"", dense, 4096, 100000},
        {".", dense, 64, 5},
        {"", text, 4096, 100000},
        {"", text, 1000, 333},
        {"", text, 65536, 100000},
        {"", std::string(100000, '.'), 999, 100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(visible(c.data.substr(0, 40)) + " batch " + std::to_string(c.batch) +
                     " read " + std::to_string(c.max_read));
        // The lead came through put() and the data through room(), yet both must read as one text
        // with a common line-start state.
        EXPECT_TRUE(written_in_place(c.lead, c.data, c.batch, c.max_read) ==
                    test::on_the_wire(c.lead + c.data));
    }
}

// Each CR and each LF in the value becomes one blank, so "a\r\n.b" turns into "a  .b" and cannot
// open another header line. The dot is then in mid-line and is not doubled. The line end comes
// from the separate put(), and finish() adds only the closing ".".
TEST(MessageWriter, HeaderValuesKeepToTheirLine) {
    ScriptServer server(25, Script());
    plat::Socket sock = connect_to(server);
    std::vector<char> batch(64);
    MessageWriter out(sock, batch.data(), batch.size());
    EXPECT_EQ(out.put("Subject: "), kOk);
    EXPECT_EQ(out.put_header_value("a\r\n.b\nc\rd\r\n"), kOk);
    EXPECT_EQ(out.put("\r\n"), kOk);
    EXPECT_EQ(out.finish(), kOk);
    sock.close();
    EXPECT_EQ(visible(server.received()), visible("Subject: a  .b c d  \r\n.\r\n"));
}

}  // namespace
}  // namespace tsk
