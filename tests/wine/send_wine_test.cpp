// The send requests in the Windows DLL under Wine, against scripted relays
// that run natively: refused requests that never connect, and the stack
// bytes each send export removes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tsk::test
