// run_command on Windows: CreateProcessA with the command line as given, no
// window, standard input and error on NUL, standard output through a pipe.
// Only those handles are passed to the command, so concurrent calls (or the
// host's own inheritable handles) never leak into it.

#include <windows.h>

#include <vector>

#include "platform/command.h"
#include "platform/command_output.h"
#include "platform/platform.h"

namespace tsk::plat {

namespace {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    void reset() {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
};

// The started command: ended if it is still running when the owner goes,
// with whatever it started (its job), where the system lets it have a job.
struct Process {
    HANDLE h = nullptr;
    HANDLE job = nullptr;
    bool ended = false;
    ~Process() {
        if (h != nullptr) {
            if (!ended) {
                if (job != nullptr) TerminateJobObject(job, 1);
                TerminateProcess(h, 1);
                WaitForSingleObject(h, 5000);
            }
            CloseHandle(h);
        }
        if (job != nullptr) CloseHandle(job);
    }
};

struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list != nullptr) DeleteProcThreadAttributeList(list);
    }
    // A list that names exactly the handles the command inherits.
    bool init(HANDLE *handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto *l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
        list = l;
        return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
};

}  // namespace

Result run_command(const char *command_line, std::uint32_t timeout_ms, std::string &first_line,
                   CommandOutcome &outcome) {
    first_line.clear();
    outcome = CommandOutcome{};
    if (command_line == nullptr || *command_line == '\0') return TSKERR_CREDENTIAL_COMMAND;
    const std::uint64_t deadline = monotonic_ms() + timeout_ms;
    auto failed_start = [&outcome] {
        outcome.system_error = static_cast<int>(GetLastError());
        return TSKERR_CREDENTIAL_COMMAND;
    };

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return failed_start();
    Handle read_end(r), write_end(w);
    if (!SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0)) return failed_start();
    Handle nul(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));
    if (nul.h == nullptr) return failed_start();

    HANDLE passed[2] = {nul.h, write_end.h};
    AttributeList attributes;
    if (!attributes.init(passed, 2)) return failed_start();
    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = write_end.h;
    si.StartupInfo.hStdError = nul.h;
    si.lpAttributeList = attributes.list;

    std::string line_copy(command_line);  // CreateProcessA may write into its command line
    PROCESS_INFORMATION pi{};
    // Started suspended, so that it joins its job before it can start anything.
    BOOL started = CreateProcessA(nullptr, line_copy.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
    if (!started) return failed_start();
    Process process;
    process.h = pi.hProcess;
    process.job = CreateJobObjectA(nullptr, nullptr);
    if (process.job != nullptr && !AssignProcessToJobObject(process.job, pi.hProcess)) {
        CloseHandle(process.job);  // a host whose own job forbids nesting: the process alone
        process.job = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    write_end.reset();  // the pipe breaks once the command and what it started close it
    nul.reset();

    FirstLine line;
    char chunk[4096];
    // Takes what is in the pipe now; false once every writer has gone.
    auto drain = [&]() -> bool {
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail == 0) return true;
            DWORD got = 0;
            DWORD want = avail < sizeof chunk ? avail : static_cast<DWORD>(sizeof chunk);
            if (!ReadFile(read_end.h, chunk, want, &got, nullptr) || got == 0) return false;
            line.feed(chunk, got);
        }
    };
    // Anonymous pipes have no waitable reads: look at the pipe, then wait a
    // little on the process, until it ends or the time is up.
    bool open = true;
    for (;;) {
        if (open) open = drain();
        std::uint64_t now = monotonic_ms();
        if (now >= deadline) break;
        std::uint64_t left = deadline - now;
        DWORD slice = open ? static_cast<DWORD>(left < 10 ? left : 10) : static_cast<DWORD>(left);
        if (WaitForSingleObject(process.h, slice) == WAIT_OBJECT_0) {
            process.ended = true;
            if (open) drain();
            break;
        }
    }
    wipe_bytes(chunk, sizeof chunk);
    if (!process.ended) {
        outcome.end = CommandEnd::TimedOut;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    if (line.too_long()) {
        outcome.end = CommandEnd::TooLong;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    DWORD code = 1;
    GetExitCodeProcess(process.h, &code);
    outcome.end = CommandEnd::Exited;
    outcome.exit_status = static_cast<int>(code);
    if (code != 0) return TSKERR_CREDENTIAL_COMMAND;
    line.take(first_line);
    if (first_line.empty()) return TSKERR_CREDENTIAL_COMMAND;
    return kOk;
}

}  // namespace tsk::plat
