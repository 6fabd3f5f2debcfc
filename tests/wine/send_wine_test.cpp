// The send requests in the Windows DLL under Wine, against scripted relays
// that run natively: whole deliveries byte for byte (the Windows side of the
// SMTP dialogue), encoded attachments and their temporary copies, refused
// requests that never connect, and the stack bytes each send export removes.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.h"
#include "send_wire.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

using Command = std::vector<std::string>;

Command ex(const std::string &host, const std::string &sender, const std::string &to,
           const std::string &subject, const std::string &message, const std::string &file,
           const std::string &mode) {
    return {"call", "SendSMTPEx", host,    sender, to,   "@null", "@null", subject,
            "@null", "@null",     message, file,   "0",  mode};
}

// The runner's temporary folder: a private one, so that files left behind show.
std::vector<Command> temp_folder_commands(const std::string &folder) {
    std::string win = winrun_text(wine_path(folder) + "\\");
    return {{"setenv", "TMP", win}, {"setenv", "TEMP", win}};
}

TEST(WineSend, RefusedRequestsNeverConnect) {
    ScriptServer server(25, Script().send("220 hi\r\n").line().send("250 ok\r\n"));
    TempDir dir, tmp;
    write_file(dir.file("empty.txt"), "");
    write_file(dir.file("binary.bin"), std::string("\x00\x01\x02", 3));
    const std::string h = server.host();
    const std::string missing = winrun_text(wine_path(dir.file("missing.bin")));
    const std::string empty = winrun_text(wine_path(dir.file("empty.txt")));
    const std::string binary = winrun_text(wine_path(dir.file("binary.bin")));

    struct Case {
        Command command;
        std::string line;
    };
    const Case cases[] = {
        {ex(h, "me@here", "you@there", "s", "m", "@null", "4"), "result=87 removed=48"},
        {ex(h, "me@here", "you@there", "s", "m", "@null", "-1"), "result=87 removed=48"},
        {ex("@null", "me@here", "you@there", "s", "m", "@null", "0"), "result=87 removed=48"},
        {ex(h, "me@here", "", "s", "m", "@null", "0"), "result=87 removed=48"},
        {ex(h, "", "you@there", "s", "m", missing, "1"), "result=87 removed=48"},
        {ex(h, "me@here", "you@there", "s", "", "", "0"), "result=87 removed=48"},
        {{"call", "SendSMTPMessage", h, "me@here", "you@there", "s", "@null"},
         "result=87 removed=20"},
        {{"call", "SendSMTPFile", h, "me@here", "you@there", "@null"}, "result=87 removed=16"},
        {{"call", "SendSMTP", h, "me@here", "@null", "s", "m", missing}, "result=87 removed=24"},
        // A missing file in every mode, and through the wrappers.
        {ex(h, "me@here", "you@there", "s", "m", missing, "0"), "result=2 removed=48"},
        {ex(h, "me@here", "you@there", "s", "m", missing, "1"), "result=2 removed=48"},
        {ex(h, "me@here", "you@there", "s", "m", missing, "2"), "result=2 removed=48"},
        {ex(h, "me@here", "you@there", "s", "m", missing, "3"), "result=2 removed=48"},
        {{"call", "SendSMTP", h, "me@here", "you@there", "s", "m", missing}, "result=2 removed=24"},
        {{"call", "SendSMTPFile", h, "me@here", "you@there", missing}, "result=2 removed=16"},
        // An empty file in automatic mode.
        {ex(h, "me@here", "you@there", "s", "m", empty, "0"), "result=38 removed=48"},
        {{"call", "SendSMTPFile", h, "me@here", "you@there", empty}, "result=38 removed=16"},
        // Unreadable caller memory comes before every other check.
        {ex(h, "me@here", "you@there", "@bad", "m", missing, "4"), "result=998 removed=48"},
        {ex("@bad", "me@here", "you@there", "s", "m", "@null", "0"), "result=998 removed=48"},
        {ex(h, "me@here", "you@there", "s", "m", "@bad", "0"), "result=998 removed=48"},
        {{"call", "SendSMTPMessage", "@null", "me@here", "you@there", "s", "@bad"},
         "result=998 removed=20"},
        {{"call", "SendSMTPFile", h, "@bad", "you@there", binary}, "result=998 removed=16"},
        {{"call", "SendSMTP", h, "me@here", "you@there", "@bad", "m", "@null"},
         "result=998 removed=24"},
    };
    std::vector<Command> commands = temp_folder_commands(tmp.path());
    for (const Case &c : cases) commands.push_back(c.command);
    // A temporary folder that does not exist: the system names no temporary file.
    for (Command &c : temp_folder_commands(tmp.file("gone"))) commands.push_back(c);
    commands.push_back(ex(h, "me@here", "you@there", "s", "m", binary, "2"));
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), commands.size()) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "setenv=1");
    EXPECT_EQ(run.lines[1], "setenv=1");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(run.lines[i + 2], cases[i].line) << "case " << i;
    EXPECT_EQ(run.lines.back(), "result=267 removed=48");  // ERROR_DIRECTORY

    EXPECT_EQ(server.received(), "");
    EXPECT_FALSE(server.connected()) << "a refused request connected to the relay";
    EXPECT_TRUE(tmp.entries().empty()) << "a temporary file was left behind";
}

// The machine's header lines as the Windows side gives them. The host's own
// address comes from Wine's resolver, which may name another interface than
// the native one; its form is checked and the line taken from the wire. The
// logon name is the one the Windows side reports (inside a user namespace
// the native side is root while Wine still names the account).
std::string windows_machine_lines(const std::string &wire) {
    char host[256] = {};
    EXPECT_EQ(plat::local_host_name(host, sizeof host), kOk);
    WineRun who = run_winrun({{"logon"}});
    std::string logon;
    if (who.lines.size() == 1 && who.lines[0].rfind("logon=", 0) == 0) logon = who.lines[0].substr(6);
    EXPECT_FALSE(logon.empty()) << "winrun logon: " << (who.lines.empty() ? who.stderr_text : who.lines[0]);
    std::smatch m;
    std::regex line("X-Sender-Host: ([^\r\n]*) \\((\\d+\\.\\d+\\.\\d+\\.\\d+)\\)\r\n");
    if (!std::regex_search(wire, m, line)) {
        ADD_FAILURE() << "no X-Sender-Host line";
        return "";
    }
    EXPECT_EQ(m[1].str(), host);
    return m[0].str() + "X-Sender-Logon: " + logon + "\r\n";
}

TEST(WineSend, FullDeliveryOnTheWire) {
    ScriptServer server(25, accepting(4));
    WineRun run = run_winrun({{"call", "SendSMTPEx", server.host(), "Me Here <me@here.example>",
                               "you@there.example, Other <other@there.example>",
                               "Carl <cc@x.example>", "hidden@x.example", "Quarterly report",
                               "bounces@here.example", "answers@here.example",
                               winrun_text("Hello,\r\n.a line with a dot\r\nbye"), "@null", "0",
                               "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "result=0 removed=48");
    std::string got = server.received();
    Wire w;
    w.rcpts = {"you@there.example", "other@there.example", "cc@x.example", "hidden@x.example"};
    w.from = "Me Here <me@here.example>";
    w.to = "you@there.example, Other <other@there.example>";
    w.cc = "Carl <cc@x.example>";
    w.subject = "Quarterly report";
    w.errors_to = "bounces@here.example";
    w.reply_to = "answers@here.example";
    w.message = "Hello,\r\n.a line with a dot\r\nbye";
    w.machine_lines = windows_machine_lines(got);
    EXPECT_EQ(visible(got), visible(w.bytes()));
}

// A relay that answers 250 to the end line and at once resets the
// connection has the message: the result is 0 whatever becomes of QUIT.
// Where the reset overtakes the 250 itself, the runner never learns that
// the message was taken and the reset is its result; which comes first is
// up to the scheduler, so the case runs a number of times and most runs
// must read the 250 (before the mend every one of those failed on QUIT).
TEST(WineSend, MessageTakenThenConnectionResetIsDelivered) {
    constexpr int kRuns = 20;
    std::vector<std::unique_ptr<ScriptServer>> relays;
    std::vector<Command> commands;
    for (int i = 0; i < kRuns; ++i) {
        Script s;
        s.send("220 hi\r\n").line().send("250 hello\r\n").line().send("250 ok\r\n").line();
        s.send("250 ok\r\n").line().send("354 go ahead\r\n").data().send("250 queued\r\n").reset();
        relays.push_back(std::make_unique<ScriptServer>(25, s, std::chrono::seconds(120)));
        commands.push_back({"call", "SendSMTPMessage", relays.back()->host(), "me@here.example",
                            "you@there.example", "s", "m"});
    }
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), static_cast<std::size_t>(kRuns)) << run.stderr_text;
    int delivered = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string &line = run.lines[static_cast<std::size_t>(i)];
        if (line == "result=0 removed=20") ++delivered;
        else EXPECT_EQ(line, "result=10054 removed=20") << "run " << i;
        relays[static_cast<std::size_t>(i)]->received();
        EXPECT_TRUE(relays[static_cast<std::size_t>(i)]->script_done()) << "run " << i;
    }
    EXPECT_GE(delivered, kRuns / 2) << "most runs read the 250 and must report the delivery";
}

// Quoted display names with separators in them and addresses with bytes
// from 0x80 up each stay one whole recipient; the header lines stay as given.
TEST(WineSend, QuotedNamesAndEightBitAddressesStayWhole) {
    ScriptServer server(25, accepting(3));
    const std::string to = "\"Doe, John\" <john@example.test>; j\xc3\xb6rg@example.com";
    const std::string cc = "\"Ops; Team\" <ops@example.test>";
    WineRun run = run_winrun({{"call", "SendSMTPEx", server.host(), "me@here.example",
                               winrun_text(to), winrun_text(cc), "@null", "s", "@null", "@null",
                               "m", "@null", "0", "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "result=0 removed=48");
    std::string got = server.received();
    Wire w;
    w.rcpts = {"john@example.test", "j\xc3\xb6rg@example.com", "ops@example.test"};
    w.to = to;
    w.cc = cc;
    w.machine_lines = windows_machine_lines(got);
    EXPECT_EQ(visible(got), visible(w.bytes()));
}

// Attachments in the Windows DLL: automatic mode on binary content, base64,
// a text file through SendSMTP, and a refused delivery. The encoded text is
// the same as the native encoder's, and no temporary copy stays behind.
TEST(WineSend, AttachmentsAndTheirTemporaryCopies) {
    TempDir dir, tmp;
    const std::string binary = dir.file("my photo.jpeg");
    const std::string text = dir.file("report 2024.final.doc");
    write_file(binary, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(100, 'j'));
    write_file(text, "first line\r\n.second line\r\n");
    auto native_encoding = [&](const char *name, int base64) {
        std::string out = dir.file("expected.enc");
        EXPECT_EQ(EncodeFile(binary.c_str(), out.c_str(), name, base64), 1);
        return read_file(out);
    };
    const std::string bin_win = winrun_text(wine_path(binary));
    const std::string text_win = winrun_text(wine_path(text));

    // The first relay holds its greeting back a little, so that the copy can
    // be seen in the temporary folder meanwhile.
    ScriptServer uu(25, accepting(1, 400)), b64(25, accepting()), plain(25, accepting()),
        refused(25, Script().send("554 no service\r\n"));
    std::vector<Command> commands = temp_folder_commands(tmp.path());
    commands.push_back({"call", "SendSMTPEx", uu.host(), "me@here.example", "you@there.example",
                        "@null", "@null", "@null", "@null", "@null", "@null", bin_win, "1", "0"});
    commands.push_back({"call", "SendSMTPEx", b64.host(), "me@here.example", "you@there.example",
                        "@null", "@null", "", "", "", "m", bin_win, "0", "3"});
    commands.push_back({"call", "SendSMTP", plain.host(), "me@here.example", "you@there.example",
                        "@null", "@null", text_win});
    commands.push_back({"call", "SendSMTPEx", refused.host(), "me@here.example",
                        "you@there.example", "@null", "@null", "s", "@null", "@null", "m", bin_win,
                        "0", "3"});
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread watcher([&] {
        while (!done && seen.empty()) {
            seen = tmp.entries();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    WineRun run = run_winrun(commands);
    done = true;
    watcher.join();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), commands.size()) << run.stderr_text;
    ASSERT_EQ(seen.size(), 1u) << "the copy was not made in the runner's temporary folder";
    EXPECT_EQ(seen[0].rfind("TSK", 0), 0u) << seen[0];
    EXPECT_EQ(run.lines[2], "result=0 removed=48");
    EXPECT_EQ(run.lines[3], "result=0 removed=48");
    EXPECT_EQ(run.lines[4], "result=0 removed=24");
    EXPECT_EQ(run.lines[5], "result=" + std::to_string(SMTPERR_CONNECT) + " removed=48");

    std::string got = uu.received();
    Wire w;
    w.machine_lines = windows_machine_lines(got);
    w.subject = "FILE: MYPHOTO.JPEG";
    w.message = "";
    w.trailer = attached("MYPHOTO.JPEG") + kNotice;
    w.file_bytes = native_encoding("MYPHOTO.JPEG", 0);
    EXPECT_EQ(visible(got), visible(w.bytes())) << "automatic mode, short name";

    got = b64.received();
    w.subject = "FILE: my photo.jpeg";
    w.message = "m";
    w.trailer = attached("my photo.jpeg") + kNotice;
    w.file_bytes = native_encoding("my photo.jpeg", 1);
    EXPECT_EQ(visible(got), visible(w.bytes())) << "base64, long name";

    got = plain.received();
    w.subject = "FILE: REPORT20.DOC";
    w.message = "";
    w.trailer = attached("REPORT20.DOC");
    w.file_bytes = read_file(text);
    EXPECT_EQ(visible(got), visible(w.bytes())) << "text file through SendSMTP";

    EXPECT_TRUE(refused.connected());
    EXPECT_EQ(refused.received(), "");
    EXPECT_TRUE(tmp.entries().empty()) << "a temporary copy was left behind";
}

// A runner ended by SIGTERM in the middle of sending a large encoded file
// leaves no copy in its temporary folder.
TEST(WineSend, KilledRunnerLeavesNoEncodedCopy) {
    TempDir dir, tmp;
    const std::string big = dir.file("big.bin");
    std::string bytes(4u << 20, '\0');
    std::uint32_t x = 777;
    for (char &c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_file(big, bytes);
    // The relay takes the commands and then stops reading the message data.
    Script s;
    s.send("220 hi\r\n").line().send("250 hello\r\n").line().send("250 ok\r\n").line();
    s.send("250 ok\r\n").line().send("354 go ahead\r\n").pause(3000);
    ScriptServer relay(25, s, std::chrono::seconds(60));
    std::vector<Command> commands = temp_folder_commands(tmp.path());
    commands.push_back(ex(relay.host(), "me@here.example", "you@there.example", "big", "@null",
                          winrun_text(wine_path(big)), "3"));

    bool copy_seen = false;
    std::thread killer;
    WineRun run = run_winrun(commands, std::chrono::seconds(60), [&](int pid) {
        killer = std::thread([&, pid] {
            // Until the copy is there, then long enough to be sending it.
            for (int i = 0; i < 3000 && !copy_seen; ++i) {
                copy_seen = !tmp.entries().empty();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(pid, SIGTERM);
        });
    });
    killer.join();
    EXPECT_TRUE(copy_seen) << run.stderr_text;
    EXPECT_EQ(run.lines.size(), 2u) << "the runner ended before it was killed";  // the two setenv lines
    // Wine's server closes the process's handles a moment after it ends.
    for (int i = 0; i < 200 && !tmp.entries().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "the encoded copy was left behind";
    relay.received();
}

}  // namespace
}  // namespace tsk::test
