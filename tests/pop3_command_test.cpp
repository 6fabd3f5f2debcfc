// The POP3 status-line exchange on its own (what is stored, what is left on
// the connection) and the search for the end of message data over pieces.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "pop3/pop3.h"
#include "support/harness.h"
#include "support/script_server.h"

namespace tsk::test {
namespace {

// A link connected to a scripted server.
struct Connected {
    // Members are built in this order and destroyed in reverse, so the server exists before the
    // link connects and outlives it.
    ScriptServer server;
    POP3Link link;
    // EXPECT is used because ASSERT returns from the enclosing function, which a constructor does
    // not allow.
    explicit Connected(Script script) : server(110, std::move(script)) {
        std::uint32_t addr = 0;
        EXPECT_EQ(plat::resolve_ipv4(server.host().c_str(), addr), kOk);
        EXPECT_EQ(plat::tcp_connect(addr, 110, 2000, link.sock), kOk);
    }
    // Whatever is still queued on the connection, up to its close.
    std::string rest() {
        std::string all;
        char buf[4096];
        for (;;) {
            std::size_t got = 0;
            // An error ends the collection just as the close does, and the bytes received so far
            // are returned.
            if (plat::recv_some(link.sock, buf, sizeof buf, got) != kOk || got == 0) return all;
            all.append(buf, got);
        }
    }
};

TEST(POP3Command, StoresAtMostCapacityLessTwoAndEndsOnlyAtTheLf) {
    const std::string long_line = "+OK" + std::string(70000, 'x');
    std::vector<char> data(kPOP3DataBufferSize, 'z');
    char small[128];
    std::memset(small, 'z', sizeof small);
    // Both lines are longer than the buffers that receive them: 70003 characters for data and 300
    // for small. The excess has to be read and dropped up to the LF, or the second exchange would
    // start in the middle of the first line.
    Connected c(Script().send(long_line + "\r\n" + long_line.substr(0, 300) + "\r\nafter").close());
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, data.data(), data.size(), 1); }), kOk);
    EXPECT_EQ(std::strlen(data.data()), kPOP3DataBufferSize - 2);
    EXPECT_EQ(std::string(data.data()), long_line.substr(0, kPOP3DataBufferSize - 2));
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, small, sizeof small, 1); }), kOk);
    EXPECT_EQ(std::string(small), long_line.substr(0, 126));
    // The buffer was filled with 'z', so with 126 characters stored both remaining bytes, 126 and
    // 127, have been set to NUL.
    EXPECT_EQ(small[127], '\0');
    EXPECT_EQ(c.rest(), "after");
}

TEST(POP3Command, DropsCrAndNulAndLeavesTheNextLineQueued) {
    // The length is given because the text contains a NUL, at which the constructor without a
    // length would stop after 3 characters. The 22 bytes are 10 for the first line, 6 for -ERR, 2
    // for the blank line and 4 for the rest.
    Connected c(Script().send(std::string("\r+O\0K\r 1\r\n-ERR\r\n\r\nrest", 22)).close());
    char reply[64];
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, reply, sizeof reply, 7); }), kOk);
    EXPECT_EQ(std::string(reply), "+OK 1");
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, reply, sizeof reply, 7); }), 7u);
    EXPECT_EQ(std::string(reply), "-ERR");
    // A blank line is a complete reply that does not begin with +OK, so it counts as a refusal and
    // is stored as an empty text.
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, reply, sizeof reply, 7); }), 7u);
    EXPECT_EQ(std::string(reply), "");
    EXPECT_EQ(c.rest(), "rest");
}

TEST(POP3Command, RefusalLeavesTheServersLineAsTheDetail) {
    Connected c(Script().send("-ERR [AUTH] Authentication failed.\r\n").close());
    std::string why;
    EXPECT_EQ(bounded([&] {
                  // Without a reply buffer the line must still be kept somewhere, because the
                  // detail is made from it.
                  Result r = POP3Command(c.link, {}, nullptr, 0, POP3ERR_PASS);
                  why = detail::get(r);
                  return r;
              }),
              POP3ERR_PASS);
    EXPECT_EQ(why, "server: -ERR [AUTH] Authentication failed.");
}

TEST(POP3Command, ReadAheadBytesComeFirstThenTheConnection) {
    // Two lines' worth in one packet: the first status line leaves the rest
    // in the read-ahead, and the next exchange starts there.
    Connected c(Script().send("+OK one\r\n+OK two").line().send(" follows\r\nqueued").close());
    char reply[64];
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, reply, sizeof reply, 9); }), kOk);
    EXPECT_EQ(std::string(reply), "+OK one");
    EXPECT_EQ(std::string(c.link.sock.pending_data(), c.link.sock.pending_size()), "+OK two");
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, "NOOP", reply, sizeof reply, 9); }), kOk);
    EXPECT_EQ(std::string(reply), "+OK two follows");
    EXPECT_EQ(c.rest(), "queued");
    c.link.sock.close();
    // Only NOOP arrived, with CR LF added, so the first exchange, which had an empty command, sent
    // nothing.
    EXPECT_EQ(c.server.received(), "NOOP\r\n");
}

TEST(POP3Command, ClosedConnectionGivesTheFailureCode) {
    Connected c(Script().send("+OK but no line end").close());
    Stopwatch clock;
    // The partial line begins with +OK, yet without its LF it is no reply, and the caller's
    // failure code is returned.
    EXPECT_EQ(bounded([&] { return POP3Command(c.link, {}, nullptr, 0, 42); }), 42u);
    // Staying below the link's 2000 ms time-out shows that the close ended the wait.
    EXPECT_LT(clock.ms(), 1500);
}

// The end of message data as a reader that sees all of it at once finds it.
std::size_t whole_end(const std::string &data) {
    // At the very start of the data the dot line has no CR LF in front of it, so the search below
    // would miss it.
    if (data.compare(0, 3, ".\r\n") == 0) return 3;
    std::size_t at = data.find("\r\n.\r\n");
    // The result is the offset just past the 5-byte mark. In "x\r\n.\r\n+OK\r\n" the mark is at 1,
    // so the end is 6 and the next reply stays outside.
    return at == std::string::npos ? POP3EndScan::kNotFound : at + 5;
}

TEST(POP3EndScan, FindsTheSameEndWhereverThePiecesAreCut) {
    const std::vector<std::string> messages = {
        ".\r\n",
        "\r\n.\r\n",
        "a\r\n.\r\n",
        "..\r\n.\r\n",
        "..\r\n\r\n.\r\n",
        "\r\r\n.\r\n",
        "x\r\n.\r\r\n.\r\n",
        "x\r\n.y\r\n.\r\n",
        "x\n.\r\n\r\n.\r\n",
        "x\r\n..\r\n.\r\nafter\r\n.\r\n",
        "x\r\n.\r\n+OK\r\n",
        "\r\n\r\n\r\n.\r\n",
        "no end\r\n.",
        "no end\r\n",
        ".x\r\n",
    };
    for (const std::string &m : messages) {
        std::size_t want = whole_end(m);
        // Every cut into three pieces (empty pieces included).
        for (std::size_t a = 0; a <= m.size(); ++a) {
            for (std::size_t b = a; b <= m.size(); ++b) {
                // The scan carries its partial match from one piece to the next, so each way of
                // cutting needs a fresh one.
                POP3EndScan scan;
                std::size_t cuts[] = {0, a, b, m.size()};
                std::size_t found = POP3EndScan::kNotFound;
                for (int i = 0; i < 3 && found == POP3EndScan::kNotFound; ++i) {
                    std::size_t got = scan.feed(m.data() + cuts[i], cuts[i + 1] - cuts[i]);
                    // feed counts from the start of its own piece. For "a\r\n.\r\n" cut at 2 and
                    // 4, the third piece returns 2, and 4 + 2 gives 6, the same as whole_end.
                    if (got != POP3EndScan::kNotFound) found = cuts[i] + got;
                }
                EXPECT_EQ(found, want) << visible(m) << " cut at " << a << "," << b;
            }
        }
    }
}

}  // namespace
}  // namespace tsk::test
