// The pipelined transaction in the Windows DLL under Wine: the envelope in
// one send, BDAT with the envelope of one recipient, and refusals that leave
// the server without the end line or a further chunk.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

constexpr std::uint16_t kPort = 2587;

std::string piece_from(const std::vector<std::string> &pieces, std::string_view prefix) {
    for (const std::string &p : pieces)
        if (p.starts_with(prefix)) return p;
    return {};
}

TEST(WinePipelining, GroupedEnvelopeChunksAndRefusals) {
    const std::string two = "MAIL FROM:<jane@example.org>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n";
    const std::string one = "MAIL FROM:<jane@example.org>\r\nRCPT TO:<a@x.test>\r\n";
    struct Case {
        const char *what;
        const char *offers;
        const char *to;
        int lines;            // commands the server reads before it answers
        bool bdat;            // the group ends with a chunk
        const char *replies;  // to the group
        const char *rest;     // what the server does after them: "data", "quit" or nothing
        const char *result;
        std::string group;    // the first piece that starts with MAIL
    };
    const Case cases[] = {
        {"pipelined, accepted", "250 PIPELINING\r\n", "a@x.test, b@x.test", 4, false,
         "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", "data", "0", two + "DATA\r\n"},
        {"pipelined, second recipient refused", "250 PIPELINING\r\n", "a@x.test, b@x.test", 4, false,
         "250 ok\r\n250 ok\r\n550 no\r\n354 go\r\n", "", "970001", two + "DATA\r\n"},
        {"chunked, one recipient", "250-PIPELINING\r\n250 CHUNKING\r\n", "a@x.test", 2, true,
         "250 ok\r\n250 ok\r\n250 queued\r\n", "quit", "0", one + "BDAT "},
        {"chunked, the chunk refused", "250-PIPELINING\r\n250 CHUNKING\r\n", "a@x.test", 2, true,
         "250 ok\r\n250 ok\r\n554 no\r\n", "", "970006", one + "BDAT "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.send("220 relay.test ESMTP\r\n").line().send(std::string("250-relay.test\r\n") + c.offers);
        s.line(c.lines);
        if (c.bdat) s.bdat();
        s.send(c.replies);
        if (std::string(c.rest) == "data") s.data().send("250 queued\r\n").line();
        if (std::string(c.rest) == "quit") s.line();
        ScriptServer server(kPort, s);
        TempDir dir;
        const std::string conf = dir.file("tessik32.ini");
        write_file(conf, "[smtp relay.example]\r\nserver = " + server.host() + ":" + std::to_string(kPort) + "\r\n");
        WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                                  {"call", "SendSMTPMessage", "relay.example", "jane@example.org", c.to, "Hi",
                                   winrun_text("Body\r\n.dot")}});
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
        EXPECT_EQ(field(run.lines[1], "result"), c.result) << run.lines[1];
        const std::string wire = server.received();
        const std::string group = piece_from(server.pieces(), "MAIL");
        if (!c.bdat) {
            EXPECT_EQ(visible(group), visible(c.group));
            if (std::string(c.result) == "0") {
                EXPECT_NE(wire.find("\r\n\r\nBody\r\n..dot\r\n"), std::string::npos) << visible(wire);
                EXPECT_TRUE(wire.ends_with("\r\n.\r\nQUIT\r\n")) << visible(wire);
            } else {
                EXPECT_TRUE(wire.ends_with(c.group)) << visible(wire);
            }
            continue;
        }
        // The chunk: its size is that of the data after its line, which is
        // sent as it is (no dot doubled) and without an end line.
        ASSERT_TRUE(group.starts_with(c.group)) << visible(group);
        const std::size_t lf = group.find("\r\n", c.group.size());
        ASSERT_NE(lf, std::string::npos);
        const std::string line = group.substr(one.size(), lf - one.size());
        const std::string data = group.substr(lf + 2);
        EXPECT_EQ(line, "BDAT " + std::to_string(data.size()) + " LAST");
        EXPECT_NE(data.find("\r\n\r\nBody\r\n.dot\r\n"), std::string::npos) << visible(data);
        EXPECT_EQ(data.find("\r\n..dot"), std::string::npos) << visible(data);
        EXPECT_TRUE(data.ends_with("\r\n")) << visible(data);
        EXPECT_TRUE(wire.ends_with(group + (std::string(c.result) == "0" ? "QUIT\r\n" : "")))
            << visible(wire);
    }
}

}  // namespace
}  // namespace tsk::test
