// GetPOP3 in the Windows DLL under Wine against scripted servers running
// natively: the wire bytes, the output file and the result of the main cases.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// The client bytes that the cases build on. kRetr is made from kLogin, so it has to stay below it:
// globals in one source file are initialized in the order they are defined.
const std::string kLogin = "USER alice\r\nPASS secret\r\n";
const std::string kRetr = kLogin + "RETR 1\r\n";

// Plays the server up to the point where it has read USER, PASS and RETR, so the next send() a
// case adds is the reply to RETR.
Script logged_in() {
    return Script().send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
}

TEST(WinePOP3, MainCasesThroughTheExport) {
    TempDir dir;
    // Holds a line that starts with two dots and ends with the dot line; the cases expect both in
    // the file unchanged, as this export does not unstuff.
    const std::string message = "Subject: w\r\n\r\n..stuffed\r\nbody\r\n.\r\n";
    struct Case {
        const char *name;
        Script script;
        std::string host;  // "" for the server's own address, or "@null", "@bad"
        std::string user, password, flag;
        std::string path;  // a file name in the folder, "" for the case's own, "@bad", "@empty"
        std::string result;
        std::string wire;
        std::string file;  // expected content; "-" for no file
        bool connects;
    };
    // Far longer than the 34 bytes of the message that replaces it, so any old content left behind
    // the new would show in the comparison.
    write_file(dir.file("existing.txt"), std::string(5000, 'o'));
    write_file(dir.file("kept1.txt"), "keep me");
    write_file(dir.file("kept2.txt"), "keep me");
    write_file(dir.file("linked.txt"), "old");
    // The target is a relative name, which the system resolves from the link's own folder, not
    // from the test's working directory.
    ASSERT_EQ(::symlink("linked.txt", dir.file("link.txt").c_str()), 0);
    // A copy of the null device, where this user may make one.
    const bool have_device = ::mknod(dir.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    // For requests that must fail before connecting: a client that did connect would get a proper
    // greeting, and the connected() check would then fail.
    const Script greets = Script().send("+OK\r\n");
    // A vector, not an array, since the device case may be taken out below. The flag asks for
    // deletion when it is not zero: "1" and "-1" both expect DELE 1, "0" goes straight to QUIT. In
    // the third case the user text has an escaped line break before QUIT, and only "USER alice"
    // may reach the wire.
    std::vector<Case> cases = {
        {"success with delete",
         logged_in().send("+OK 12 octets\r\n").send_pieces(message, 9, 20).line().send("+OK\r\n")
             .line().send("+OK bye\r\n"),
         "", "alice", "secret", "1", "existing.txt", "0", kRetr + "DELE 1\r\nQUIT\r\n", message, true},
        {"success without delete, reply in the same segment",
         logged_in().send("+OK\r\n" + message + "+OK bye\r\n").line(),
         "", "alice", "secret", "0", "", "0", kRetr + "QUIT\r\n", message, true},
        {"line breaks cut, empty password",
         logged_in().send("+OK\r\n.\r\n").line().send("+OK\r\n").line().send("+OK\r\n"),
         "", "alice\\r\\nQUIT", "", "-1", "", "0",
         "USER alice\r\nPASS \r\nRETR 1\r\nDELE 1\r\nQUIT\r\n", ".\r\n", true},
        {"password refused", Script().send("+OK\r\n").line().send("+OK\r\n").line().send("-ERR no\r\n"),
         "", "alice", "secret", "1", "", "980003", kLogin, "-", true},
        {"closed during data", logged_in().send("+OK 99 octets\r\npart").close(),
         "", "alice", "secret", "1", "", "980006", kRetr, "-", true},
        // The message is in place before QUIT: a QUIT left unanswered changes nothing.
        {"closed before quit reply", logged_in().send("+OK\r\nx\r\n.\r\n").line().close(),
         "", "alice", "secret", "0", "", "0", kRetr + "QUIT\r\n", "x\r\n.\r\n", true},
        // Failures leave an existing output as it was.
        {"password refused into an existing file",
         Script().send("+OK\r\n").line().send("+OK\r\n").line().send("-ERR no\r\n"),
         "", "alice", "secret", "1", "kept1.txt", "980003", kLogin, "keep me", true},
        {"delete refused into an existing file",
         logged_in().send("+OK\r\nx\r\n.\r\n").line().send("-ERR locked\r\n"),
         "", "alice", "secret", "1", "kept2.txt", "980005", kRetr + "DELE 1\r\n", "keep me", true},
        {"through a symbolic link",
         logged_in().send("+OK\r\n" + message).line().send("+OK\r\n"),
         "", "alice", "secret", "0", "link.txt", "0", kRetr + "QUIT\r\n", message, true},
        {"device copy, greeting refused", Script().send("-ERR busy\r\n"),
         "", "alice", "secret", "1", "null", "980001", "", "", true},
        {"missing folder", greets, "", "alice", "secret", "1", "none/mail.txt", "3", "", "-", false},
        {"null host", greets, "@null", "alice", "secret", "1", "", "87", "", "-", false},
        {"empty user", greets, "", "", "secret", "1", "", "87", "", "-", false},
        {"null user", greets, "", "@null", "secret", "1", "", "87", "", "-", false},
        {"null password", greets, "", "alice", "@null", "1", "", "87", "", "-", false},
        {"empty output path", greets, "", "alice", "secret", "1", "@empty", "87", "", "-", false},
        {"unreadable host", greets, "@bad", "alice", "secret", "1", "", "998", "", "-", false},
        {"unreadable user", greets, "", "@bad", "secret", "1", "", "998", "", "-", false},
        {"unreadable password", greets, "", "alice", "@bad", "1", "", "998", "", "-", false},
        {"unreadable path", greets, "", "alice", "secret", "1", "@bad", "998", "", "-", false},
    };

    // These three lists run parallel to the cases: index i is the same case in each of them and in
    // the runner's output lines.
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        if (c.path == "null" && !have_device) {
            // Erases before anything is pushed, so the parallel lists stay aligned. i-- hands over
            // the current index and steps back, and the loop's ++i returns to the same place: at
            // index 9 it goes to 8 and again to 9, which is now the missing folder case. The
            // reference c is no longer valid after the erase, hence the continue.
            cases.erase(cases.begin() + static_cast<std::ptrdiff_t>(i--));
            continue;
        }
        // All the servers are up at once on port 110, so it is the address from host() that leads
        // each call to its own script.
        servers.push_back(std::make_unique<ScriptServer>(110, c.script, std::chrono::seconds(200)));
        std::string host = c.host.empty() ? servers.back()->host() : c.host;
        // Cases with no file name of their own, and those with "@bad" or "@empty", still get a
        // name such as case2.txt, so that the checks below can tell whether a file appeared there.
        bool own = c.path.empty() || c.path[0] == '@';
        paths.push_back(dir.file(own ? "case" + std::to_string(i) + ".txt" : c.path));
        // "@bad" goes to the runner as it is and "@empty" becomes an empty argument; any other
        // path is turned into its Windows form.
        std::string path_arg = c.path == "@bad" ? "@bad" : c.path == "@empty" ? "" : winrun_text(wine_path(paths[i]));
        commands.push_back({"call", "GetPOP3", host, c.user, c.password, c.flag, path_arg});
    }
    WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), cases.size()) << run.stderr_text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        // GetPOP3 takes five arguments of four bytes each, so the export must remove 20 bytes from
        // the stack, on refusals as well as on success.
        EXPECT_EQ(run.lines[i], "result=" + c.result + " removed=20") << c.name;
        std::string wire = servers[i]->received();
        EXPECT_EQ(wire, c.wire) << c.name << "\n" << visible(wire);
        EXPECT_EQ(servers[i]->connected(), c.connects) << c.name;
        // "-" means that no file may exist. An empty string is different: the device case expects
        // a path that is there and reads as empty.
        if (c.file == "-") {
            EXPECT_FALSE(file_exists(paths[i])) << c.name;
        } else if (!file_exists(paths[i])) {
            ADD_FAILURE() << c.name << ": the output is gone";
        } else {
            EXPECT_EQ(read_file(paths[i]), c.file) << c.name;
        }
    }
    EXPECT_FALSE(file_exists(dir.file("none")));
    // The link stays a link and the file it names was replaced; the device
    // stays a device; no new file is left in the folder.
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat(dir.file("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("linked.txt")), message);
    if (have_device) {
        ASSERT_EQ(::lstat(dir.file("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // rfind with position 0 can only match at the start, so the result is 0 just when the name
    // begins with TSK.
    for (const std::string &name : dir.entries()) EXPECT_NE(name.rfind("TSK", 0), 0u) << name;
}

}  // namespace
}  // namespace tsk::test
