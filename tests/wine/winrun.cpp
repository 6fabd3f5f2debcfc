// Windows side of the Wine tests. Loads tessik32.dll from its own folder and
// calls its exports as told, printing one line per command:
//
//   exports                       one line per export: lookups by name and ordinal
//   call NAME|#ORD ARG...         call an export, print result and stack bytes removed
//                                 (x64: the caller cleans the stack; the runner checks
//                                 that the callee left the stack pointer where it was
//                                 and then reports what a 32-bit stdcall callee removes,
//                                 4 bytes an argument, so one expectation serves both;
//                                 a moved pointer shows as removed=moved:N)
//   format CODE SIZE [null|readonly|noaccess]
//                                 TessikFormatMessage into a buffer of SIZE bytes
//   setenv NAME VALUE             set a variable of the runner's own environment
//                                 (TMP and TEMP name the temporary folder)
//   threads N                     start N threads that end at once
//   credwrite TARGET USER SECRET  store a generic credential of the user, its secret
//                                 in UTF-16 as cmdkey stores a typed password
//   pipe NAME read|close          serve the named pipe \\.\pipe\NAME in the
//                                 background: read all that comes, or close
//                                 at once
//   pipedata                      wait for the pipe's server, print what it read
//   batch                         read commands from standard input, one per
//                                 line, arguments separated by tabs
//
// Text arguments take the escapes \r \n \t \\ \xHH; "@null" is a null pointer
// and "@bad" a pointer to memory that cannot be read. Texts in the output are
// escaped the same way.

#include <windows.h>
#include <wincred.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct ExportInfo {
    const char *name;
    int ordinal;
    const char *args;  // one letter per argument: s text, i integer
};

const ExportInfo kExports[] = {
    {"TessikFormatMessage", 1, "isi"},
    {"GetPOP3", 2, "sssis"},
    {"SendSMTP", 3, "ssssss"},
    {"SendSMTPEx", 4, "ssssssssssii"},
    {"SendSMTPFile", 5, "ssss"},
    {"SendSMTPMessage", 6, "sssss"},
};

HMODULE g_dll;

std::string unescape(const std::string &in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < in.size()) {
            out += static_cast<char>(std::strtoul(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::string escape(const char *s) {
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        if (*p == '\\') out += "\\\\";
        else if (*p == '\r') out += "\\r";
        else if (*p == '\n') out += "\\n";
        else if (*p == '\t') out += "\\t";
        else if (*p < 0x20 || *p >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        } else out += static_cast<char>(*p);
    }
    return out;
}

// One argument as the export receives it: a pointer-sized stack slot or register.
using Arg = std::uintptr_t;

#if defined(_WIN64)
// Calls fn(args[0..count)) the x64 way (rcx, rdx, r8, r9, the rest on the
// stack above 32 bytes of home space) and stores how far the stack pointer
// moved over the call: 0 when the callee keeps the convention.
extern "C" std::uint64_t winrun_call_x64(FARPROC fn, const Arg *args, std::uint64_t count,
                                         std::int64_t *moved);
__asm__(
    ".text\n"
    ".globl winrun_call_x64\n"
    "winrun_call_x64:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    pushq %rbx\n"
    "    pushq %rsi\n"
    "    pushq %rdi\n"
    "    pushq %r12\n"
    "    movq %rcx, %rbx\n"           // fn
    "    movq %rdx, %rsi\n"           // args
    "    movq %r8, %rdi\n"            // count
    "    movq %r9, %r12\n"            // moved
    "    movq %rdi, %rax\n"
    "    cmpq $4, %rax\n"
    "    jae 1f\n"
    "    movq $4, %rax\n"
    "1:  shlq $3, %rax\n"
    "    addq $15, %rax\n"
    "    andq $-16, %rax\n"
    "    subq %rax, %rsp\n"
    "    andq $-16, %rsp\n"
    "    xorq %rcx, %rcx\n"
    "2:  cmpq %rdi, %rcx\n"
    "    jae 3f\n"
    "    movq (%rsi,%rcx,8), %rax\n"
    "    movq %rax, (%rsp,%rcx,8)\n"
    "    incq %rcx\n"
    "    jmp 2b\n"
    "3:  movq 0(%rsp), %rcx\n"
    "    movq 8(%rsp), %rdx\n"
    "    movq 16(%rsp), %r8\n"
    "    movq 24(%rsp), %r9\n"
    "    movq %rsp, %rsi\n"
    "    callq *%rbx\n"
    "    movq %rsp, %rcx\n"
    "    subq %rsi, %rcx\n"
    "    movq %rcx, (%r12)\n"
    "    leaq -32(%rbp), %rsp\n"
    "    popq %r12\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n");

std::uint32_t call_measured(FARPROC fn, const Arg *args, std::uint32_t count, std::string &removed) {
    std::int64_t moved = 0;
    auto result = static_cast<std::uint32_t>(winrun_call_x64(fn, args, count, &moved));
    removed = moved == 0 ? std::to_string(count * 4) : "moved:" + std::to_string(moved);
    return result;
}
#else
// Calls fn with the arguments pushed by hand and measures how many bytes of
// them the callee removed from the stack (stdcall: all of them).
std::uint32_t call_measured(FARPROC fn, const Arg *args, std::uint32_t count, std::string &removed) {
    std::uint32_t result;
    std::uint32_t left = count;
    __asm__ __volatile__(
        "movl %%esp, %%esi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edi,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "+c"(left)
        : "b"(fn), "D"(args)
        : "edx", "esi", "memory", "cc");
    removed = std::to_string(count * 4 - left);
    return result;
}
#endif

const ExportInfo *find_export(const std::string &name, FARPROC &fn) {
    for (const ExportInfo &e : kExports) {
        if (name == e.name) {
            fn = GetProcAddress(g_dll, e.name);
            return &e;
        }
        if (name[0] == '#' && std::atoi(name.c_str() + 1) == e.ordinal) {
            fn = GetProcAddress(g_dll, MAKEINTRESOURCEA(e.ordinal));
            return &e;
        }
    }
    fn = nullptr;
    return nullptr;
}

void *unreadable_page() {
    static void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    return page;
}

void cmd_exports() {
    for (const ExportInfo &e : kExports) {
        FARPROC by_name = GetProcAddress(g_dll, e.name);
        FARPROC by_ordinal = GetProcAddress(g_dll, MAKEINTRESOURCEA(e.ordinal));
        std::printf("%s byname=%d byordinal=%d same=%d\n", e.name, by_name != nullptr,
                    by_ordinal != nullptr, by_name != nullptr && by_name == by_ordinal);
    }
}

void cmd_call(const std::vector<std::string> &argv) {
    FARPROC fn = nullptr;
    const ExportInfo *e = argv.size() > 1 ? find_export(argv[1], fn) : nullptr;
    if (e == nullptr || fn == nullptr) {
        std::printf("error=no-such-export\n");
        return;
    }
    std::size_t count = std::strlen(e->args);
    if (argv.size() - 2 != count) {
        std::printf("error=argument-count\n");
        return;
    }
    std::vector<std::string> texts(count);
    std::vector<Arg> args(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string &a = argv[i + 2];
        if (e->args[i] == 'i') {
            args[i] = static_cast<std::uint32_t>(std::strtoll(a.c_str(), nullptr, 0));
        } else if (a == "@null") {
            args[i] = 0;
        } else if (a == "@bad") {
            args[i] = reinterpret_cast<Arg>(unreadable_page());
        } else {
            texts[i] = unescape(a);
            args[i] = reinterpret_cast<Arg>(texts[i].c_str());
        }
    }
    std::string removed;
    SetLastError(0);
    std::uint32_t result = call_measured(fn, args.data(), static_cast<std::uint32_t>(count), removed);
    std::printf("result=%lu removed=%s\n", static_cast<unsigned long>(result), removed.c_str());
}

void cmd_format(const std::vector<std::string> &argv) {
    FARPROC fn = GetProcAddress(g_dll, "TessikFormatMessage");
    if (fn == nullptr || argv.size() < 3) {
        std::printf("error=usage\n");
        return;
    }
    std::uint32_t code = static_cast<std::uint32_t>(std::strtoull(argv[1].c_str(), nullptr, 0));
    std::uint32_t size = static_cast<std::uint32_t>(std::strtoull(argv[2].c_str(), nullptr, 0));
    std::string mode = argv.size() > 3 ? argv[3] : "";
    std::vector<char> own(size + 1, '\x7f');
    char *buffer = own.data();
    if (mode == "null") buffer = nullptr;
    void *page = nullptr;
    if (mode == "readonly" || mode == "noaccess") {
        page = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
        std::memset(page, 'k', 4096);
        DWORD old;
        VirtualProtect(page, 4096, mode == "readonly" ? PAGE_READONLY : PAGE_NOACCESS, &old);
        buffer = static_cast<char *>(page);
    }
    Arg args[3] = {code, reinterpret_cast<Arg>(buffer), size};
    std::string removed;
    SetLastError(0);
    std::uint32_t result = call_measured(fn, args, 3, removed);
    DWORD last = GetLastError();
    std::printf("result=%lu lasterror=%lu removed=%s", static_cast<unsigned long>(result),
                static_cast<unsigned long>(last), removed.c_str());
    if (page != nullptr) {
        DWORD old;
        VirtualProtect(page, 4096, PAGE_READWRITE, &old);
        std::printf(" untouched=%d", static_cast<char *>(page)[0] == 'k');
        VirtualFree(page, 0, MEM_RELEASE);
    } else if (buffer != nullptr) {
        if (result == 1) {
            std::printf(" text=%s", escape(buffer).c_str());
        } else {
            std::printf(" untouched=%d", buffer[0] == '\x7f');
        }
    }
    std::printf("\n");
}

void cmd_setenv(const std::vector<std::string> &argv) {
    if (argv.size() != 3) {
        std::printf("error=usage\n");
        return;
    }
    BOOL ok = SetEnvironmentVariableA(argv[1].c_str(), unescape(argv[2]).c_str());
    std::printf("setenv=%d\n", ok ? 1 : 0);
}

std::wstring wide(const std::string &text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.pop_back();  // the terminating NUL
    return out;
}

void cmd_credwrite(const std::vector<std::string> &argv) {
    if (argv.size() != 4) {
        std::printf("error=usage\n");
        return;
    }
    std::wstring target = wide(argv[1]), user = wide(unescape(argv[2]));
    std::wstring secret = wide(unescape(argv[3]));
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.empty() ? nullptr : user.data();
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    BOOL ok = CredWriteW(&cred, 0);
    if (ok) std::printf("credwrite=ok\n");
    else std::printf("credwrite=error:%lu\n", static_cast<unsigned long>(GetLastError()));
}

DWORD WINAPI end_at_once(LPVOID) { return 0; }

// Starts and ends threads in the host, as a host program would.
void cmd_threads(const std::vector<std::string> &argv) {
    int count = argv.size() > 1 ? std::atoi(argv[1].c_str()) : 1;
    int ended = 0;
    for (int i = 0; i < count; ++i) {
        HANDLE t = CreateThread(nullptr, 0, end_at_once, nullptr, 0, nullptr);
        if (t == nullptr) continue;
        if (WaitForSingleObject(t, 10000) == WAIT_OBJECT_0) ++ended;
        CloseHandle(t);
    }
    std::printf("threads=%d\n", ended);
}

struct PipeServer {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    std::string mode;
    std::string data;
};
PipeServer g_pipe;

DWORD WINAPI serve_pipe(LPVOID) {
    BOOL connected = ConnectNamedPipe(g_pipe.pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected) return 1;
    if (g_pipe.mode == "close") {
        DisconnectNamedPipe(g_pipe.pipe);
    } else {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(g_pipe.pipe, buf, sizeof buf, &got, nullptr) && got > 0) g_pipe.data.append(buf, got);
    }
    return 0;
}

void cmd_pipe(const std::vector<std::string> &argv) {
    if (argv.size() != 3) {
        std::printf("error=usage\n");
        return;
    }
    std::string name = "\\\\.\\pipe\\" + argv[1];
    g_pipe.mode = argv[2];
    g_pipe.pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   512, 512, 0, nullptr);
    if (g_pipe.pipe == INVALID_HANDLE_VALUE) {
        std::printf("pipe=0 lasterror=%lu\n", GetLastError());
        return;
    }
    g_pipe.thread = CreateThread(nullptr, 0, serve_pipe, nullptr, 0, nullptr);
    std::printf("pipe=%d\n", g_pipe.thread != nullptr ? 1 : 0);
}

void cmd_pipedata() {
    if (g_pipe.thread != nullptr) WaitForSingleObject(g_pipe.thread, 20000);
    std::printf("data=%s\n", escape(g_pipe.data.c_str()).c_str());
}

// The logon name the Windows side sees, as the DLL's header line takes it.
void cmd_logon() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (GetUserNameA(name, &size)) std::printf("logon=%s\n", name);
    else std::printf("logon-error=%lu\n", GetLastError());
}

using SendSMTPFn = std::uint32_t(__stdcall *)(const char *, const char *, const char *,
                                              const char *, const char *, const char *);
using FormatFn = std::int32_t(__stdcall *)(std::uint32_t, char *, std::uint32_t);

struct DetailThread {
    std::string host;
    HANDLE failed;       // set once this thread's call has failed
    HANDLE both_failed;  // set once both have
    std::uint32_t result = 0;
    std::string text;
};

DWORD WINAPI detail_thread(LPVOID p) {
    auto *t = static_cast<DetailThread *>(p);
    auto send = reinterpret_cast<SendSMTPFn>(reinterpret_cast<void (*)()>(GetProcAddress(g_dll, "SendSMTP")));
    auto format = reinterpret_cast<FormatFn>(reinterpret_cast<void (*)()>(GetProcAddress(g_dll, "TessikFormatMessage")));
    t->result = send(t->host.c_str(), "a@b.example", "c@d.example", "s", "t", nullptr);
    SetEvent(t->failed);
    WaitForSingleObject(t->both_failed, 30000);  // the other failure comes in between
    char text[1024] = {};
    if (format(t->result, text, sizeof text) == 1) t->text = text;
    return 0;
}

// SendSMTP to two hosts on two threads at once; each formats its own result
// only after both calls have failed.
void cmd_detail_threads(const std::vector<std::string> &argv) {
    if (argv.size() != 3) {
        std::printf("error=usage\n");
        return;
    }
    HANDLE both = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DetailThread t[2];
    HANDLE threads[2], failed[2];
    for (int i = 0; i < 2; ++i) {
        t[i].host = argv[1 + i];
        t[i].failed = failed[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        t[i].both_failed = both;
        threads[i] = CreateThread(nullptr, 0, detail_thread, &t[i], 0, nullptr);
    }
    WaitForMultipleObjects(2, failed, TRUE, 60000);
    SetEvent(both);
    WaitForMultipleObjects(2, threads, TRUE, 60000);
    std::printf("first=%lu %s second=%lu %s\n", static_cast<unsigned long>(t[0].result),
                escape(t[0].text.c_str()).c_str(), static_cast<unsigned long>(t[1].result),
                escape(t[1].text.c_str()).c_str());
    for (int i = 0; i < 2; ++i) {
        CloseHandle(threads[i]);
        CloseHandle(failed[i]);
    }
    CloseHandle(both);
}

void run(const std::vector<std::string> &argv);

void cmd_batch() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> argv;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            argv.push_back(line.substr(start, tab == std::string::npos ? std::string::npos
                                                                       : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        run(argv);
        std::fflush(stdout);
    }
}

void run(const std::vector<std::string> &argv) {
    if (argv.empty()) return;
    if (argv[0] == "exports") cmd_exports();
    else if (argv[0] == "call") cmd_call(argv);
    else if (argv[0] == "format") cmd_format(argv);
    else if (argv[0] == "setenv") cmd_setenv(argv);
    else if (argv[0] == "batch") cmd_batch();
    else if (argv[0] == "threads") cmd_threads(argv);
    else if (argv[0] == "credwrite") cmd_credwrite(argv);
    else if (argv[0] == "pipe") cmd_pipe(argv);
    else if (argv[0] == "pipedata") cmd_pipedata();
    else if (argv[0] == "logon") cmd_logon();
    else if (argv[0] == "detail_threads") cmd_detail_threads(argv);
    else std::printf("error=unknown-command\n");
}

}  // namespace

int main(int argc, char **argv) {
    g_dll = LoadLibraryA("tessik32.dll");
    if (g_dll == nullptr) {
        std::printf("error=load-failed lasterror=%lu\n", GetLastError());
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    run(args);
    std::fflush(stdout);
    FreeLibrary(g_dll);
    return 0;
}
