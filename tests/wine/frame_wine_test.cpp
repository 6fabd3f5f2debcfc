// The Windows DLL under Wine: every export by name and by ordinal, the stack
// bytes each one removes, and TessikFormatMessage's cases.

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// Each test hands run_winrun a list of commands and checks the returned lines by position. The
// order of commands matters: setenv comes before the call that reads the settings, and format
// comes after the failed call whose detail it is to show. In the lines, "removed" is the count of
// stack bytes the callee took off, four for each argument, so a wrong parameter list shows up even
// where the result is right. Calls that need a server get a scripted one; the others fail before
// they need any.
TEST(WineFrame, EveryExportByNameAndOrdinalRemovesItsOwnArguments) {
    WineRun run = run_winrun({
        {"exports"},
        // Missing required arguments: each call returns at once.
        {"call", "#1", "0", "@null", "0"},
        {"call", "GetPOP3", "@null", "@null", "@null", "0", "@null"},
        {"call", "SendSMTP", "@null", "@null", "@null", "@null", "@null", "@null"},
        {"call", "SendSMTPEx", "@null", "@null", "@null", "@null", "@null", "@null", "@null",
         "@null", "@null", "@null", "0", "0"},
        {"call", "SendSMTPFile", "@null", "@null", "@null", "@null"},
        {"call", "SendSMTPMessage", "@null", "@null", "@null", "@null", "@null"},
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // The exports command prints six lines, one per function, and the six calls print one each: 6
    // + 6 = 12.
    ASSERT_EQ(run.lines.size(), 12u) << run.stderr_text;
    const char *names[] = {"TessikFormatMessage", "GetPOP3", "SendSMTP",
                           "SendSMTPEx", "SendSMTPFile", "SendSMTPMessage"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(run.lines[i], std::string(names[i]) + " byname=1 byordinal=1 same=1");
    // Three arguments of four bytes give 12; this call goes by ordinal, the five below by name.
    EXPECT_EQ(run.lines[6], "result=0 removed=12");
    // Four times the argument count of each call above: 5, 6, 12, 4 and 5 arguments give 20, 24,
    // 48, 16 and 20.
    const char *rest[] = {"result=87 removed=20", "result=87 removed=24", "result=87 removed=48",
                          "result=87 removed=16", "result=87 removed=20"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.lines[7 + i], rest[i]) << names[i + 1];
}

TEST(WineFrame, FormatMessageCases) {
    struct Case {
        std::vector<std::string> command;
        // The expected line in full; "lasterror=*" stands for any value, while a row with a number
        // there is compared exactly.
        std::string line;
    };
    // The third word of a command is the buffer size, which includes the terminating zero: size 10
    // leaves nine characters, "Mail oper", and size 1 an empty text that still counts as success.
    // Size 0 fails, since not even the terminator fits. Codes are printed as signed numbers, so
    // 4294967295 appears as -1. "untouched=1" says that a refused buffer was not written to.
    const Case cases[] = {
        {{"format", "0", "10"}, "result=1 lasterror=* removed=12 text=Mail oper"},
        {{"format", "0", "1"}, "result=1 lasterror=* removed=12 text="},
        {{"format", "10035", "100"}, "result=1 lasterror=* removed=12 text=Winsock: Blocking error."},
        {{"format", "10036", "100"}, "result=1 lasterror=* removed=12 text=Winsock: Blocking error."},
        {{"format", "10004", "100"},
         "result=1 lasterror=* removed=12 text=Winsock: Internal error 10004."},
        {{"format", "11004", "100"},
         "result=1 lasterror=* removed=12 text=Winsock: Internal error 11004."},
        {{"format", "970007", "100"},
         "result=1 lasterror=* removed=12 text=The SMTP host rejected the QUIT command."},
        {{"format", "980008", "100"}, "result=1 lasterror=* removed=12 text=Undefined error: 980008"},
        {{"format", "4294967295", "100"}, "result=1 lasterror=* removed=12 text=Undefined error: -1"},
        // The system's own sentence, its CR LF turned into two blanks.
        {{"format", "2", "200"}, "result=1 lasterror=* removed=12 text=File not found.  "},
        {{"format", "0", "100", "null"}, "result=0 lasterror=160 removed=12"},
        {{"format", "0", "0"}, "result=0 lasterror=160 removed=12 untouched=1"},
        {{"format", "0", "100", "readonly"}, "result=0 lasterror=160 removed=12 untouched=1"},
        {{"format", "0", "100", "noaccess"}, "result=0 lasterror=160 removed=12 untouched=1"},
    };
    std::vector<std::vector<std::string>> commands;
    // One command per case, in order, so line i answers case i.
    for (const Case &c : cases) commands.push_back(c.command);
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), std::size(cases)) << run.stderr_text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string want = cases[i].line;
        std::string got = run.lines[i];
        // The last error after a success is whatever the system left; not compared.
        std::size_t star = want.find("lasterror=*");
        // The wildcard, 11 characters long, gives way to the value actually printed, so the
        // comparison below still covers the rest of the line.
        if (star != std::string::npos) {
            want.replace(star, 11, "lasterror=" + field(got, "lasterror"));
        }
        EXPECT_EQ(got, want) << "command " << i;
    }
}

// Windows notifies a loaded DLL when a thread starts or ends. If the end of a thread were handled
// like the end of the process, the socket layer would be shut down and the send after the sixteen
// threads would fail.
TEST(WineFrame, ThreadsStartingAndEndingLeaveTheSocketLayerReady) {
    // No settings file is named here, so the host argument is the server's own address and the
    // server has to listen on port 25.
    ScriptServer relay(25, Script()
                               .send("220 ready\r\n").line().send("250 hello\r\n")
                               .line().send("250 sender\r\n").line().send("250 rcpt\r\n")
                               .line().send("354 go\r\n").data().send("250 taken\r\n"));
    WineRun run = run_winrun({
        {"threads", "16"},
        {"call", "SendSMTPMessage", relay.host(), "a@b.example", "c@d.example", "after threads",
         "body"},
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], "threads=16");
    EXPECT_EQ(run.lines[1], "result=0 removed=20");
    std::string wire = relay.received();
    // A search that may match only at position 0, so this means "starts with".
    EXPECT_EQ(wire.rfind("HELO ", 0), 0u) << visible(wire);
    EXPECT_NE(wire.find("\r\nMAIL FROM: a@b.example\r\nRCPT TO: c@d.example\r\nDATA\r\n"),
              std::string::npos)
        << visible(wire);
    EXPECT_NE(wire.find("\r\nSubject: after threads\r\n"), std::string::npos) << visible(wire);
    // The expected tail is 11 characters long: the closing dot line, then QUIT as the last
    // command.
    EXPECT_EQ(wire.substr(wire.size() - 11), "\r\n.\r\nQUIT\r\n") << visible(wire);
}

}  // namespace
}  // namespace tsk::test

namespace tsk::test {
namespace {

// The failure detail is kept per thread in the DLL too: two threads fail at
// once for different reasons, and each one's text names its own.
TEST(WineFrame, FailureDetailIsPerThread) {
    TempDir dir;
    std::string conf = dir.file("tessik32.ini");
    // Neither password file is created, so both calls fail with the same code and only the detail
    // text can tell them apart.
    write_file(conf, "[smtp a.example]\r\npassword_file = missing-a.txt\r\n"
                     "[smtp b.example]\r\npassword_file = missing-b.txt\r\n");
    std::string escaped;  // setenv takes backslash escapes
    for (char c : wine_path(conf)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", escaped},
                              {"detail_threads", "a.example", "b.example"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    const std::string &line = run.lines[1];
    // Both results share one line. The cut falls before the blank, which is why the second part is
    // expected to begin with one.
    std::size_t second = line.find(" second=");
    ASSERT_NE(second, std::string::npos) << line;
    std::string first_part = line.substr(0, second), second_part = line.substr(second);
    EXPECT_EQ(first_part.rfind("first=990006 ", 0), 0u) << line;
    EXPECT_EQ(second_part.rfind(" second=990006 ", 0), 0u) << line;
    // Each part is searched for its own file name and for the other's: a detail shared between the
    // threads would put one name in both.
    EXPECT_NE(first_part.find("missing-a.txt"), std::string::npos) << line;
    EXPECT_EQ(first_part.find("missing-b.txt"), std::string::npos) << line;
    EXPECT_NE(second_part.find("missing-b.txt"), std::string::npos) << line;
    EXPECT_EQ(second_part.find("missing-a.txt"), std::string::npos) << line;
}

// A settings mistake is named, file and line and key, in the code's text the
// DLL gives after the failed call.
TEST(WineFrame, SettingsMistakeIsNamedInTheText) {
    TempDir dir;
    std::string conf = dir.file("tessik32.ini");
    // The misspelt key stands on the second line of the file, below the section header, hence the
    // ":2:" expected further down.
    write_file(conf, "[smtp h]\r\nsever = x\r\n");
    std::string escaped;
    for (char c : wine_path(conf)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The format command gets the code that the call returns and runs in the same process, where
    // the detail of that failure is still held.
    WineRun run = run_winrun({{"setenv", "TESSIK32_CONFIG", escaped},
                              {"call", "SendSMTP", "h", "a@b.example", "c@d.example", "s", "t", "@null"},
                              {"format", "990006", "1024"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
    EXPECT_EQ(run.lines[1].rfind("result=990006 ", 0), 0u) << run.lines[1];
    EXPECT_NE(run.lines[2].find("tessik32.ini:2: unknown key \"sever\")"), std::string::npos)
        << run.lines[2];
}

}  // namespace
}  // namespace tsk::test
