// The settings search, loader and transcript of the Windows build, run under
// Wine through a small program that links the library's core.

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "wine/wine_support.h"

namespace tsk {
namespace {

using test::TempDir;

// Runs the probe copied into dir (so that its own folder is dir) with args
// (a shell command line: quote Windows paths) and the given TESSIK32_CONFIG
// ("" for none); returns what it printed.
std::string probe(const TempDir &dir, const std::string &args, const std::string &config = "") {
    std::string exe = dir.file("settings_probe.exe");
    if (!test::file_exists(exe)) test::write_file(exe, test::read_file(test::win_bin("settings_probe.exe")));
    std::string command = "cd " + dir.path() + " && env -u TESSIK32_CONFIG WINEPREFIX=" +
                          TSK_WINEPREFIX + " WINEARCH=win64 WINEDEBUG=-all " +
                          (config.empty() ? "" : "TESSIK32_CONFIG='" + config + "' ") +
                          "timeout 120 " + TSK_WINE + " " + exe + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        ::pclose(p);
    }
    std::string clean;
    for (char c : out)
        if (c != '\r') clean += c;
    return clean;
}

TEST(WineSettings, SearchesTheProgramFolderThenAppData) {
    TempDir dir;
    std::string out = probe(dir, "places");
    std::string own = test::wine_path(dir.path()) + "\\tessik32.ini";
    EXPECT_EQ(out.find("place=" + own + "\n"), 0u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nplace=[A-Z]:\\.+\\tessik32\\tessik32\.ini\n)")))
        << out;
    EXPECT_NE(out.find("required=0"), std::string::npos) << out;
}

TEST(WineSettings, LoadsTheFileBesideTheProgramOrTheNamedOne) {
    TempDir dir;
    test::write_file(dir.file("tessik32.ini"),
                     "[smtp Relay.Test]\r\nserver = beside.test\r\npassword_file = pw.txt\r\n"
                     "log = logs\\t.log\r\n");
    test::write_file(dir.file("pw.txt"), "win pw\r\nnext\r\n");
    std::string out = probe(dir, "load smtp relay.test");
    EXPECT_EQ(out, "result=0 present=1 server=beside.test port=25 password=win pw log=" +
                       test::wine_path(dir.path()) + "\\logs\\t.log\n");
    EXPECT_EQ(probe(dir, "load pop3 relay.test"),
              "result=0 present=0 server= port=110 password= log=\n");

    test::write_file(dir.file("named.ini"), "[pop3 *]\ntls = implicit\nserver = [::1]\n");
    EXPECT_EQ(probe(dir, "load pop3 any", test::wine_path(dir.file("named.ini"))),
              "result=0 present=1 server=::1 port=995 password= log=\n");
    EXPECT_EQ(probe(dir, "load pop3 any", test::wine_path(dir.file("missing.ini"))),
              "result=990006 present=0 server= port=110 password= log=\n");
    test::write_file(dir.file("tessik32.ini"), "[smtp relay.test]\ntls = sometimes\n");
    EXPECT_EQ(probe(dir, "load smtp relay.test"),
              "result=990006 present=0 server= port=25 password= log=\n");
    // A credential is one more source of the password or the token: never two.
    for (const char *keys : {"password = a\npassword_credential = t\n",
                             "token_file = f\ntoken_credential = t\n"}) {
        test::write_file(dir.file("tessik32.ini"), std::string("[smtp relay.test]\n") + keys);
        EXPECT_EQ(probe(dir, "load smtp relay.test"),
                  "result=990006 present=0 server= port=25 password= log=\n")
            << keys;
    }
}

// A settings file (or a file it names) that every user may write is refused:
// the DACL Wine gives a file of mode 0666 lets Everyone write it. A pipe
// or a folder at a named place is no file to read.
TEST(WineSettings, FilesAllUsersMayWriteAreRefused) {
    TempDir dir;
    test::write_file(dir.file("pw.txt"), "pw\r\n");
    test::write_file(dir.file("open-pw.txt"), "pw\r\n");
    ::chmod(dir.file("open-pw.txt").c_str(), 0666);
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        const char *result;
    };
    const Case cases[] = {
        {"owner only", "[smtp h]\nserver = x\n", 0600, "result=0 present=1"},
        {"writable by all", "[smtp h]\nserver = x\n", 0666, "result=990007 present=0"},
        {"writable by others", "[smtp h]\nserver = x\n", 0602, "result=990007 present=0"},
        {"password file writable by all", "[smtp h]\npassword_file = open-pw.txt\n", 0600,
         "result=990007 present=0"},
        {"password file of the owner", "[smtp h]\npassword_file = pw.txt\n", 0600,
         "result=0 present=1"},
        {"password file is a folder", "[smtp h]\npassword_file = .\n", 0600,
         "result=990006 present=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("named.ini");
        test::write_file(path, c.text);
        ::chmod(path.c_str(), c.mode);
        const std::string out = probe(dir, "load smtp h", test::wine_path(path));
        EXPECT_EQ(out.rfind(c.result, 0), 0u) << out;
    }
}

TEST(WineSettings, TranscriptAppendsStampedLinesWithoutLoginData) {
    TempDir dir;
    test::write_file(dir.file("w.log"), "before\n");
    EXPECT_EQ(probe(dir, "log '" + test::wine_path(dir.file("w.log")) + "'"), "result=0\n");
    std::string log = test::read_file(dir.file("w.log"));
    EXPECT_TRUE(std::regex_match(
        log, std::regex("before\n"
                        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[probe\] C: AUTH PLAIN <hidden>\n)"
                        R"(\S+Z \[probe\] S: 235 ok\n)"
                        R"(\S+Z \[probe\] C: <message data: 42 bytes>\n)")))
        << log;
}

}  // namespace
}  // namespace tsk
