// Native side of the Wine tests: runs the Windows runner (winrun.exe, beside
// tessik32.dll) under Wine with commands and returns the lines it prints.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tsk::test {

struct WineRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // one per command
    std::string stderr_text;
};

// The Windows build under test: TSK_WIN_BITS=64 in the environment picks the
// 64-bit one, anything else the 32-bit one.
int win_bits();
// A program of the bin folder of the build under test, or of the build of
// the given bitness (winrun.exe, tlsrun.exe, the probes, tessik32.dll).
std::string win_bin(const std::string &file, int bits = win_bits());

// Runs each command (its arguments as winrun takes them) in one Wine process.
// started, when given, gets the process id as soon as Wine runs (for a test
// that ends the process from outside); it must return at once.
WineRun run_winrun(const std::vector<std::vector<std::string>> &commands,
                   std::chrono::seconds limit = std::chrono::seconds(180),
                   const std::function<void(int pid)> &started = {});
// The same for another Windows program that reads its commands from stdin.
WineRun run_wine_program(const std::string &exe,
                         const std::vector<std::vector<std::string>> &commands,
                         std::chrono::seconds limit = std::chrono::seconds(180),
                         const std::function<void(int pid)> &started = {});

// The Windows form of a native path (drive Z: maps the root folder).
std::string wine_path(const std::string &unix_path);

// Escapes bytes for a winrun text argument.
std::string winrun_text(const std::string &bytes);

// The value of key=... in a winrun output line, or "" when absent.
std::string field(const std::string &line, const std::string &key);

}  // namespace tsk::test
