// The Windows DLL under Wine against servers that hold a call open: a relay
// that stops reading in the middle of the message data, and a server that
// drips its greeting. Both calls end with 10060 at the exports' 30-second
// receive time-out, where before they lasted as long as the server liked.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// Both servers go on far longer than the time-out: 40 s.
constexpr int kHoldMs = 40000;

TEST(WineConnection, RelayThatStopsReadingEndsAtTheTimeOut) {
    TempDir dir;
    std::string text;
    const std::string line = std::string(78, 'w') + "\r\n";
    for (int i = 0; i < 400000; ++i) text += line;  // 32 MB, far more than the socket buffers
    write_file(dir.file("big.txt"), text);
    ScriptServer server(25, Script().send("220 hi\r\n").line().send("250 hi\r\n").line()
                                .send("250 ok\r\n").line().send("250 ok\r\n").line()
                                .send("354 go\r\n").pause(kHoldMs),
                        std::chrono::seconds(120));
    Stopwatch clock;
    WineRun run = run_winrun({{"call", "SendSMTPEx", server.host(), "a@b.test", "c@d.test", "@null",
                               "@null", "s", "@null", "@null", "m",
                               winrun_text(wine_path(dir.file("big.txt"))), "0", "1"}});
    long long ms = clock.ms();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "result=10060 removed=48");
    EXPECT_GE(ms, 29000);
    EXPECT_LT(ms, 45000) << "the send waited for the relay to read again";
}

TEST(WineConnection, DrippingGreetingEndsAtTheTimeOut) {
    // One byte a second: each arrives well within the time-out, the line never in time.
    ScriptServer server(110, Script().send_pieces(std::string(kHoldMs / 1000, 'x') + "\r\n", 1, 1000),
                        std::chrono::seconds(120));
    TempDir dir;
    Stopwatch clock;
    WineRun run = run_winrun({{"call", "GetPOP3", server.host(), "alice", "secret", "0",
                               winrun_text(wine_path(dir.file("mail.txt")))}});
    long long ms = clock.ms();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "result=10060 removed=20");
    EXPECT_GE(ms, 29000);
    EXPECT_LT(ms, 45000);
    EXPECT_EQ(server.received(), "");
    EXPECT_FALSE(file_exists(dir.file("mail.txt")));
}

TEST(WineConnection, HostsThatCannotBeReached) {
    // Nothing listens on these: an IPv6 literal is no name to look up, so it
    // is refused like an unused IPv4 address.
    TempDir dir;
    const std::string path = winrun_text(wine_path(dir.file("mail.txt")));
    const std::vector<std::string> hosts = {"127.0.240.1", "::1", "[::1]", "no-such-host.invalid"};
    std::vector<std::vector<std::string>> commands;
    for (const std::string &host : hosts)
        commands.push_back({"call", "GetPOP3", host, "alice", "secret", "0", path});
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), hosts.size()) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "result=10061 removed=20");
    EXPECT_EQ(run.lines[1], "result=10061 removed=20");
    EXPECT_EQ(run.lines[2], "result=10061 removed=20");
    const std::string unknown = field(run.lines[3], "result");
    EXPECT_TRUE(unknown == "11001" || unknown == "11002" || unknown == "11004") << run.lines[3];
    EXPECT_FALSE(file_exists(dir.file("mail.txt")));
}

}  // namespace
}  // namespace tsk::test
