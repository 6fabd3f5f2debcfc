// Windows side of the helper-command tests: runs commands through the
// library's run_command and prints how they ended, and is itself the command
// (child mode), so that no other Windows program is needed.
//   command_probe run LIMIT_MS ARGS...   runs "<this program>" ARGS...
//   command_probe raw LIMIT_MS LINE      runs LINE as given
//   command_probe token smtp|pop3 HOST   the token for HOST from the settings
//   command_probe orphan LIMIT_MS        a command whose own child outlives the
//                                        limit: is that child ended too?
//   command_probe child line TEXT | exit N | none | sleep MS | big N | stdin | spawn PIDFILE

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/command.h"
#include "settings/credentials.h"

using namespace tsk;

namespace {

int child(int argc, char **argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::string mode = argc > 2 ? argv[2] : "";
    std::string arg = argc > 3 ? argv[3] : "";
    if (mode == "line") {
        std::printf("%s\r\nsecond line\r\n", arg.c_str());
    } else if (mode == "exit") {
        std::printf("tok\r\n");
        return std::atoi(arg.c_str());
    } else if (mode == "sleep") {
        std::printf("part");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(arg.c_str())));
        std::printf("late\r\n");
    } else if (mode == "big") {
        std::printf("tok\r\n");
        std::string block(65536, 'x');
        for (long n = std::atol(arg.c_str()); n > 0; n -= 65536)
            std::fwrite(block.data(), 1, n < 65536 ? n : 65536, stdout);
    } else if (mode == "spawn") {
        // Starts a sleeping copy of this program, notes its id, and waits for it.
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string line = std::string("\"") + self + "\" child sleep 20000";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi))
            return 9;
        if (FILE *f = std::fopen(arg.c_str(), "w")) {
            std::fprintf(f, "%lu\n", static_cast<unsigned long>(pi.dwProcessId));
            std::fclose(f);
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
    } else if (mode == "stdin") {
        char c;
        DWORD got = 0;
        BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
        std::printf("stdin-read=%d got=%lu\r\n", ok ? 1 : 0, static_cast<unsigned long>(got));
    }
    return 0;
}

const char *end_name(plat::CommandEnd end) {
    switch (end) {
    case plat::CommandEnd::Exited: return "exited";
    case plat::CommandEnd::NotStarted: return "not-started";
    case plat::CommandEnd::TimedOut: return "timed-out";
    case plat::CommandEnd::Signalled: return "signalled";
    case plat::CommandEnd::TooLong: return "too-long";
    }
    return "?";
}

int run(std::uint32_t limit_ms, const std::string &line) {
    std::string first;
    plat::CommandOutcome outcome;
    DWORD start = GetTickCount();
    Result rc = plat::run_command(line.c_str(), limit_ms, first, outcome);
    std::printf("result=%lu end=%s status=%d ms=%lu line=%s\n", static_cast<unsigned long>(rc),
                end_name(outcome.end), outcome.exit_status,
                static_cast<unsigned long>(GetTickCount() - start), first.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "child") == 0) return child(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0) {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string line = std::string("\"") + self + "\"";
        for (int i = 3; i < argc; ++i) line += std::string(" ") + argv[i];
        return run(static_cast<std::uint32_t>(std::atol(argv[2])), line);
    }
    if (argc == 3 && std::strcmp(argv[1], "orphan") == 0) {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        const std::string pid_file = std::string(self) + ".pid";
        DeleteFileA(pid_file.c_str());
        run(static_cast<std::uint32_t>(std::atol(argv[2])),
            std::string("\"") + self + "\" child spawn \"" + pid_file + "\"");
        unsigned long pid = 0;
        if (FILE *f = std::fopen(pid_file.c_str(), "r")) {
            if (std::fscanf(f, "%lu", &pid) != 1) pid = 0;
            std::fclose(f);
        }
        HANDLE h = pid != 0 ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
        bool gone = h == nullptr || WaitForSingleObject(h, 3000) == WAIT_OBJECT_0;
        if (h != nullptr) {
            if (!gone) TerminateProcess(h, 1);
            CloseHandle(h);
        }
        std::printf("pid=%s grandchild=%s\n", pid != 0 ? "noted" : "none", gone ? "gone" : "alive");
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "raw") == 0)
        return run(static_cast<std::uint32_t>(std::atol(argv[2])), argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "token") == 0) {
        cfg::Protocol protocol =
            std::strcmp(argv[2], "pop3") == 0 ? cfg::Protocol::Pop3 : cfg::Protocol::Smtp;
        cfg::HostSettings hs;
        Result rc = cfg::load_host_settings(protocol, argv[3], hs);
        cfg::Secret token;
        if (rc == kOk) {
            cfg::Transcript log;
            (void)log.open(hs.log_path, "probe");
            rc = cfg::resolve_token(hs, 5000, log, token);
        }
        std::printf("result=%lu token=%s\n", static_cast<unsigned long>(rc), token.str().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: command_probe run|raw|token|child ...\n");
    return 2;
}
