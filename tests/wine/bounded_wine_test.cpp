// The Windows DLL under Wine: pipes and devices refused as attachments
// before any connection, an endless POP3 stream stopped at max_size, and a
// fetch whose process is killed leaving no copy behind.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

using Command = std::vector<std::string>;

Script logged_in() {
    return Script().send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
}

TEST(WineBounded, PipesAndDevicesAsAttachmentsAreRefusedBeforeConnecting) {
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScriptServer relay(25, Script().send("220 hi\r\n"), std::chrono::seconds(60));
    std::vector<Command> commands;
    for (const std::string &path : {fifo, std::string("/dev/zero")})
        for (const char *mode : {"0", "1", "3"})
            commands.push_back({"call", "SendSMTPEx", relay.host(), "me@here", "you@there", "@null",
                                "@null", "s", "@null", "@null", "m",
                                winrun_text(wine_path(path)), "0", mode});
    Stopwatch clock;
    WineRun run = run_winrun(commands, std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), commands.size()) << run.stderr_text;
    for (const std::string &line : run.lines) EXPECT_EQ(line, "result=5 removed=48");
    relay.received();
    EXPECT_FALSE(relay.connected());
}

TEST(WineBounded, EndlessStreamStopsAtMaxSize) {
    TempDir dir;
    ScriptServer server(110, logged_in().send("+OK\r\n").send_pieces(std::string(1 << 20, 'z'), 8192, 0),
                        std::chrono::seconds(60));
    const std::string conf = dir.file("tessik32.conf");
    write_file(conf, "[pop3 " + server.host() + "]\nmax_size = 4k\nallow_plain_auth = yes\n");
    const std::string out = dir.file("mail.txt");
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(conf))},
                              {"call", "GetPOP3", server.host(), "alice", "secret", "1",
                               winrun_text(wine_path(out))}},
                             std::chrono::seconds(60));
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(run.lines[1], "result=990010 removed=20");
    EXPECT_EQ(server.received(), "USER alice\r\nPASS secret\r\nRETR 1\r\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tessik32.conf"});
}

// The copy is marked for deletion on its handle: when the process is ended
// from outside, the system's closing of its handles removes it.
TEST(WineBounded, KilledFetchLeavesNoCopy) {
    TempDir dir;
    const std::string out = dir.file("mail.txt");
    write_file(out, "old");
    ScriptServer server(110, logged_in().send("+OK\r\n" + std::string(200000, 'p')).pause(5000),
                        std::chrono::seconds(60));
    bool copy_seen = false;
    std::thread killer;
    WineRun run = run_winrun({{"call", "GetPOP3", server.host(), "alice", "secret", "1",
                               winrun_text(wine_path(out))}},
                             std::chrono::seconds(60), [&](int pid) {
                                 killer = std::thread([&, pid] {
                                     for (int i = 0; i < 3000 && !copy_seen; ++i) {
                                         for (const std::string &name : dir.entries())
                                             copy_seen |= name.rfind("TSK", 0) == 0;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     }
                                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                     ::kill(pid, SIGKILL);
                                 });
                             });
    killer.join();
    EXPECT_TRUE(copy_seen) << run.stderr_text;
    EXPECT_TRUE(run.lines.empty()) << "the runner ended before it was killed";
    // Wine's server closes the process's handles a moment after it ends.
    for (int i = 0; i < 300 && dir.entries().size() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"}) << "the copy was left behind";
    EXPECT_EQ(read_file(out), "old");
    server.received();
}

}  // namespace
}  // namespace tsk::test

namespace tsk::test {
namespace {

// A named pipe as the output is written straight into, through the bounded
// write; a server that closes at once gives its code, not a hang.
TEST(WineBounded, NamedPipeAsTheOutput) {
    for (const char *mode : {"read", "close"}) {
        SCOPED_TRACE(mode);
        const bool reads = std::string(mode) == "read";
        // Larger than any pipe buffer: a server that has gone is seen by the writes.
        const std::string message = reads ? "piped\r\n.\r\n" : std::string(300000, 'q') + "\r\n.\r\n";
        ScriptServer server(110, logged_in().send("+OK\r\n" + message).line().send("+OK\r\n").line()
                                     .send("+OK\r\n"),
                            std::chrono::seconds(60));
        const std::string name = std::string("tessik-") + mode + "-" + std::to_string(::getpid());
        Stopwatch clock;
        WineRun run = run_winrun({{"pipe", name, mode},
                                  {"call", "GetPOP3", server.host(), "alice", "secret", "1",
                                   winrun_text("\\\\.\\pipe\\" + name)},
                                  {"pipedata"}},
                                 std::chrono::seconds(60));
        ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
        EXPECT_EQ(run.lines[0], "pipe=1");
        const std::string result = field(run.lines[1], "result");
        const std::string wire = server.received();
        if (reads) {
            EXPECT_EQ(result, "0");
            EXPECT_EQ(field(run.lines[2], "data"), "piped\\r\\n.\\r\\n");
            EXPECT_EQ(wire, "USER alice\r\nPASS secret\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
        } else {
            // ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED or ERROR_BROKEN_PIPE.
            EXPECT_TRUE(result == "232" || result == "233" || result == "109") << run.lines[1];
            EXPECT_EQ(wire, "USER alice\r\nPASS secret\r\nRETR 1\r\n");
        }
        EXPECT_LT(clock.ms(), 20000);
    }
}

}  // namespace
}  // namespace tsk::test
