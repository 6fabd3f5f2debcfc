// Helper commands for tokens and passwords in the Windows build, run under
// Wine through a probe program that is also the command it runs.

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "wine/wine_support.h"

namespace tsk {
namespace {

using test::TempDir;

// Runs the probe, copied into dir, with args (a shell command line) and the
// given TESSIK32_CONFIG ("" for none); returns what it printed.
std::string probe(const TempDir &dir, const std::string &args, const std::string &config = "") {
    std::string exe = dir.file("command_probe.exe");
    // The probe is copied once per folder and later calls reuse it. A test can thus name the copy
    // by its path in dir, as the token command in the settings does.
    if (!test::file_exists(exe)) test::write_file(exe, test::read_file(test::win_bin("command_probe.exe")));
    // The shell runs this line. An inherited TESSIK32_CONFIG is removed first and set again only
    // when config is given, so the caller's environment cannot choose the settings. The time limit
    // ends a hanging probe, which would otherwise block the read loop below for good.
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
    // Windows text output may end lines with CRLF; without the CRs the expected strings can use
    // plain newlines. If popen failed, the result is empty and the callers' comparisons fail.
    std::string clean;
    for (char c : out)
        if (c != '\r') clean += c;
    return clean;
}

struct WineCase {
    std::string args;
    std::string expect;  // the printed line without its time
};

// The blank before the field goes too: "status=0 ms=12 line=x" becomes "status=0 line=x", which
// can be compared exactly although the time varies.
std::string without_time(const std::string &line) {
    return std::regex_replace(line, std::regex(" ms=\\d+"), "");
}

TEST(WineRunCommand, FirstLineExitAndLimit) {
    TempDir dir;
    test::write_file(dir.file("token.bat"), "@echo off\r\necho bat-token\r\n");
    const std::string bat = test::wine_path(dir.file("token.bat"));
    // Success needs both exit status 0 and a first line: exit 3 and a command that prints nothing
    // give the same 990008, told apart by status. A command that never started has status -1. The
    // single quotes are for the shell, so that backslashes and inner double quotes reach the probe
    // unchanged.
    const WineCase cases[] = {
        {"run 10000 child line tok-abc", "result=0 end=exited status=0 line=tok-abc\n"},
        {"run 10000 child exit 3", "result=990008 end=exited status=3 line=\n"},
        {"run 10000 child none", "result=990008 end=exited status=0 line=\n"},
        {"run 10000 child big 3000000", "result=0 end=exited status=0 line=tok\n"},
        {"run 10000 child stdin", "result=0 end=exited status=0 line=stdin-read=1 got=0\n"},
        {"raw 10000 'Z:\\nonexistent\\tool.exe'",
         "result=990008 end=not-started status=-1 line=\n"},
        {"raw 10000 'cmd /c \"" + bat + "\"'",
         "result=0 end=exited status=0 line=bat-token\n"},
    };
    for (const WineCase &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(without_time(probe(dir, c.args)), c.expect);
    }
}

TEST(WineRunCommand, HangingCommandIsEndedAtTheLimit) {
    TempDir dir;
    std::string out = probe(dir, "run 400 child sleep 20000");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("result=990008 end=timed-out status=-1 ms=(\\d+) line=\n")))
        << out;
    // The lower bound allows for a timer that fires slightly before 400 ms. The upper one is far
    // below the child's 20 seconds, so the command was ended, not waited for.
    EXPECT_GE(std::stol(m[1]), 390);
    EXPECT_LT(std::stol(m[1]), 3000);
}

TEST(WineRunCommand, WhatTheCommandStartedEndsWithItAtTheLimit) {
    TempDir dir;
    std::string out = probe(dir, "orphan 1500");
    EXPECT_NE(out.find("result=990008 end=timed-out"), std::string::npos) << out;
    // Both halves matter: "gone" proves something only if the grandchild's pid was noted, that is,
    // if it had started.
    EXPECT_NE(out.find("pid=noted grandchild=gone\n"), std::string::npos) << out;
}

TEST(WineRunCommand, TokenCommandFromTheSettings) {
    TempDir dir;
    test::write_file(dir.file("tessik32.ini"),
                     "[smtp relay.test]\r\nlog = t.log\r\ntoken_command = \"" +
                         test::wine_path(dir.file("command_probe.exe")) +
                         "\" child line win-token\r\n");
    (void)probe(dir, "child none");  // copies the probe into dir
    // No config is passed, so the settings come from tessik32.ini in dir, which is both the
    // working folder and the folder of the probe.
    EXPECT_EQ(probe(dir, "token smtp relay.test"), "result=0 token=win-token\n");
    std::string log = test::read_file(dir.file("t.log"));
    EXPECT_NE(log.find("[probe] -- token command exited with status 0\n"), std::string::npos) << log;
    // The token reaches the caller but must not reach the log, which records just the command's
    // exit status.
    EXPECT_EQ(log.find("win-token"), std::string::npos) << log;
}

}  // namespace
}  // namespace tsk
