// Win32 backend of the platform layer: the Windows and Windows Sockets calls
// themselves, with their own error codes.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ntsecapi.h>

#include <cstdio>
#include <cstring>

#include "net/host_text.h"
#include "platform/backend.h"
#include "platform/platform.h"

namespace tsk::plat {

namespace {
HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
SOCKET socket_of(std::intptr_t h) { return static_cast<SOCKET>(h); }
constexpr std::intptr_t kNoHandle = -1;
}  // namespace

// ---- socket layer ----------------------------------------------------------------

Result socket_layer_start() {
    WSADATA data;
    return static_cast<Result>(WSAStartup(MAKEWORD(1, 1), &data));
}

void socket_layer_stop() { (void)WSACleanup(); }

void set_last_error(Result windows_code) { SetLastError(windows_code); }

// ---- buffers -----------------------------------------------------------------------

Buffer::~Buffer() { release(); }
void Buffer::release() {
    if (data_ != nullptr) LocalFree(data_);
    data_ = nullptr;
    size_ = 0;
}

Result alloc_zeroed(std::size_t size, Buffer &out) {
    out.release();
    void *p = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size == 0 ? 1 : size);
    if (p == nullptr) return GetLastError();
    out.data_ = static_cast<char *>(p);
    out.size_ = size;
    return kOk;
}

Result alloc_uninit(std::size_t size, Buffer &out) {
    out.release();
    void *p = LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size);
    if (p == nullptr) return GetLastError();
    out.data_ = static_cast<char *>(p);
    out.size_ = size;
    return kOk;
}

// ---- files -------------------------------------------------------------------------

File::~File() { (void)plat::close(*this); }
bool File::is_open() const { return handle_ != kNoHandle; }

Result open_read(const char *path, File &out) {
    (void)close(out);
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    // A pipe or device is no file to read: it would hold the call or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return kAccessDenied;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return kOk;
}

Result create_always(const char *path, File &out) {
    (void)close(out);
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return kOk;
}

Result open_direct_output(const char *path, std::uint32_t wait_ms, File &out) {
    (void)close(out);
    // Overlapped, so that each write can be given up after wait_ms.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    if (GetFileType(h) == FILE_TYPE_DISK) {
        // A file on disk after all (\\.\C:\...): overlapped writes would each
        // need their offset, and a disk never holds a write. Plain writes.
        CloseHandle(h);
        h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        out.handle_ = reinterpret_cast<std::intptr_t>(h);
        return kOk;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    out.wait_ms_ = wait_ms == 0 ? 1 : wait_ms;
    return kOk;
}

Result read(File &file, void *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    DWORD n = 0;
    DWORD want = cap > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(cap);
    if (!ReadFile(handle_of(file.native()), buffer, want, &n, nullptr)) return GetLastError();
    got = n;
    return kOk;
}

namespace {
// One overlapped write that waits at most wait_ms; the write is cancelled
// when it has not completed by then.
Result write_bounded(HANDLE h, const char *p, DWORD chunk, DWORD wait_ms, DWORD &put) {
    put = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return GetLastError();
    Result result = kOk;
    if (!WriteFile(h, p, chunk, nullptr, &ov)) {
        result = GetLastError();
        if (result == ERROR_IO_PENDING) {
            result = kOk;
            if (WaitForSingleObject(ov.hEvent, wait_ms) != WAIT_OBJECT_0) {
                CancelIoEx(h, &ov);
                result = kOperationTimedOut;
            }
        }
    }
    if (result == kOk || result == kOperationTimedOut) {
        // Waits for the cancelled write too: ov must outlive it.
        if (!GetOverlappedResult(h, &ov, &put, TRUE) && result == kOk) result = GetLastError();
        if (result == kOperationTimedOut && put > 0) result = kOk;
    }
    CloseHandle(ov.hEvent);
    return result;
}
}  // namespace

Result write_all(File &file, const void *data, std::size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD put = 0;
        if (file.wait_ms_ != 0) {
            if (Result r = write_bounded(handle_of(file.native()), p, chunk, file.wait_ms_, put);
                r != kOk)
                return r;
        } else if (!WriteFile(handle_of(file.native()), p, chunk, &put, nullptr)) {
            return GetLastError();
        }
        if (put == 0) return kDiskFull;
        p += put;
        n -= put;
    }
    return kOk;
}

Result sync(File &file) {
    return FlushFileBuffers(handle_of(file.native())) ? kOk : GetLastError();
}

Result close(File &file) {
    if (file.handle_ == kNoHandle) return kOk;
    HANDLE h = handle_of(file.handle_);
    file.handle_ = kNoHandle;
    file.wait_ms_ = 0;
    file.unnamed_ = false;
    return CloseHandle(h) ? kOk : GetLastError();
}

Result remove_file(const char *path) { return DeleteFileA(path) ? kOk : GetLastError(); }

// ---- temporary files -----------------------------------------------------------------

void temp_folder(char *out, std::size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    DWORD n = GetTempPathA(static_cast<DWORD>(cap), out);
    if (n == 0 || n >= cap) out[0] = '\0';
}

const char *fallback_temp_folder() { return "C:\\"; }

Result temp_file(const char *folder, const char *prefix, char *out, std::size_t cap) {
    if (cap < MAX_PATH + 1) return kInvalidParameter;
    if (GetTempFileNameA(folder, prefix, 0, out) == 0) {
        out[0] = '\0';
        return GetLastError();
    }
    return kOk;
}

Result temp_file_open(const char *folder, const char *prefix, char *out, std::size_t cap,
                      File &file) {
    (void)close(file);
    if (cap < MAX_PATH + 1) return kInvalidParameter;
    if (GetTempFileNameA(folder, prefix, 0, out) == 0) {
        out[0] = '\0';
        return GetLastError();
    }
    // Delete-on-close: the system removes the copy with the last handle,
    // also when the process is ended from outside.
    HANDLE h = CreateFileA(out, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Result code = GetLastError();
        (void)DeleteFileA(out);
        out[0] = '\0';
        return code;
    }
    file.handle_ = reinterpret_cast<std::intptr_t>(h);
    return kOk;
}

Result rewind(File &file) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(handle_of(file.native()), zero, nullptr, FILE_BEGIN) ? kOk
                                                                                : GetLastError();
}

// ---- putting a new file in place ---------------------------------------------------------

namespace {
// The folder part of path with its trailing separator ("" for a bare name).
std::size_t folder_length(const char *path) {
    std::size_t keep = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '\\' || path[i] == '/' || (i == 1 && path[i] == ':')) keep = i + 1;
    return keep;
}
}  // namespace

namespace {
bool separator(char c) { return c == '\\' || c == '/'; }
bool named_pipe_path(const char *p) {
    return separator(p[0]) && separator(p[1]) && p[2] == '.' && separator(p[3]) &&
           _strnicmp(p + 4, "pipe", 4) == 0 && separator(p[8]);
}
}  // namespace

Result inspect_output(const char *path, char *target, std::size_t cap, PathKind &kind) {
    kind = PathKind::Missing;
    if (std::snprintf(target, cap, "%s", path) >= static_cast<int>(cap)) return kFilenameTooLong;
    // A named pipe (\\.\pipe\NAME) is written straight into; opening it here
    // to look would take the pipe's only instance.
    if (named_pipe_path(path)) {
        kind = PathKind::Other;
        return kOk;
    }
    // Opening for writing without creating tells a missing file, no access
    // (a folder included) and the kind of what stands there in one step.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Result code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? kOk : code;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        kind = PathKind::Other;
        CloseHandle(h);
        return kOk;
    }
    kind = PathKind::Regular;
    // The file a symbolic link names is the one to replace.
    char final_path[MAX_PATH + 8];
    DWORD n = GetFinalPathNameByHandleA(h, final_path, sizeof final_path, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n > 0 && n < sizeof final_path) {
        const char *p = final_path;
        if (std::strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
            if (n - 8 + 3 <= cap) std::snprintf(target, cap, "\\\\%s", p + 8);
        } else {
            if (std::strncmp(p, "\\\\?\\", 4) == 0) p += 4;
            if (std::strlen(p) < cap) std::snprintf(target, cap, "%s", p);
        }
    }
    return kOk;
}

namespace {
// Marks the file to go when its last handle closes (true), or to stay.
bool set_delete_on_close(HANDLE h, bool gone) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = gone ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Renames the open file to target by its handle, replacing a file there.
Result rename_by_handle(HANDLE h, const char *target) {
    int chars = MultiByteToWideChar(CP_ACP, 0, target, -1, nullptr, 0);
    if (chars <= 0) return GetLastError();
    std::size_t size = sizeof(FILE_RENAME_INFO) + static_cast<std::size_t>(chars) * sizeof(WCHAR);
    void *room = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (room == nullptr) return kNotEnoughMemory;
    auto *info = static_cast<FILE_RENAME_INFO *>(room);
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>((chars - 1) * sizeof(WCHAR));
    MultiByteToWideChar(CP_ACP, 0, target, -1, info->FileName, chars);
    Result result = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(size))
                        ? kOk
                        : GetLastError();
    HeapFree(GetProcessHeap(), 0, room);
    return result;
}
}  // namespace

Result create_beside(const char *beside, char *out, std::size_t cap, File &file) {
    (void)close(file);
    std::size_t folder = folder_length(beside);
    if (folder + 16 > cap) return kFilenameTooLong;
    std::memcpy(out, beside, folder);
    LARGE_INTEGER counter{};
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        QueryPerformanceCounter(&counter);
        DWORD unique = static_cast<DWORD>(counter.QuadPart) ^ (GetCurrentThreadId() << 16) ^
                       (GetCurrentProcessId() * 2654435761u) ^ (attempt * 40503u);
        std::snprintf(out + folder, cap - folder, "TSK%08lx.tmp", static_cast<unsigned long>(unique));
        // DELETE access: the file is renamed and its disposition set by handle.
        HANDLE h = CreateFileA(out, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Result code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            out[0] = '\0';
            return code;
        }
        file.handle_ = reinterpret_cast<std::intptr_t>(h);
        // Deleted with its last handle, however the process ends, until it
        // is put in place; file systems that refuse keep a named copy.
        file.unnamed_ = set_delete_on_close(h, true);
        return kOk;
    }
    out[0] = '\0';
    return kCannotMake;
}

Result put_in_place(File &file, const char *temp, const char *target, bool sync_folder) {
    if (!file.is_open()) return kInvalidParameter;
    if (file.unnamed_) {
        HANDLE h = handle_of(file.native());
        if (!set_delete_on_close(h, false)) return GetLastError();
        if (Result r = rename_by_handle(h, target); r != kOk) {
            (void)set_delete_on_close(h, true);
            return r;
        }
        return close(file);
    }
    // A named copy: closed first, as a file open without delete sharing
    // cannot be moved.
    if (Result r = close(file); r != kOk) return r;
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync_folder ? MOVEFILE_WRITE_THROUGH : 0);
    return MoveFileExA(temp, target, flags) ? kOk : GetLastError();
}

// ---- sockets -------------------------------------------------------------------------

namespace {

// The first address of family in the answer for host (AI_NUMERICHOST when
// numeric); false when there is none.
bool lookup_first(const char *host, int family, bool numeric, sockaddr_storage &out, int &len) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    bool found = false;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == family && ai->ai_addrlen <= sizeof out) {
            std::memcpy(&out, ai->ai_addr, ai->ai_addrlen);
            len = static_cast<int>(ai->ai_addrlen);
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

// An IPv6 literal, its brackets taken off; false when host is none.
bool ipv6_literal(const char *host, sockaddr_storage &out, int &len) {
    char inner[128];
    std::size_t n = std::strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        if (n - 2 >= sizeof inner) return false;
        std::memcpy(inner, host + 1, n - 2);
        inner[n - 2] = '\0';
        host = inner;
    }
    if (std::strchr(host, ':') == nullptr) return false;
    return lookup_first(host, AF_INET6, true, out, len);
}

Result resolve_any(const char *host, sockaddr_storage &out, int &len) {
    std::memset(&out, 0, sizeof out);
    if (ipv6_literal(host, out, len)) return kOk;
    std::uint32_t v4 = 0;
    Result r = resolve_ipv4(host, v4);
    if (r == kOk) {
        auto &sa = reinterpret_cast<sockaddr_in &>(out);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = v4;
        len = sizeof sa;
        return kOk;
    }
    // Names that have no IPv4 address may still have an IPv6 one.
    if ((r == WSAHOST_NOT_FOUND || r == WSANO_DATA) && lookup_first(host, AF_INET6, false, out, len))
        return kOk;
    return r;
}

// Connects a new non-blocking socket to the address; the wait for the
// outcome lasts at most the connect time-out (the receive time-out when 0).
Result connect_address(const sockaddr_storage &addr, int len, std::uint32_t recv_timeout_ms,
                       std::uint32_t connect_timeout_ms, Socket &out) {
    out.close();
    SOCKET s = socket(addr.ss_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return static_cast<Result>(WSAGetLastError());
    u_long on = 1;
    Result result = kOk;
    if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) result = static_cast<Result>(WSAGetLastError());
    // Each command goes out in one send; nothing gains from Nagle's delay.
    BOOL nodelay = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nodelay),
                     sizeof nodelay);
    // Every segment acknowledged at once: a server that writes two small
    // pieces with Nagle's algorithm on (a TLS session ticket, then its reply)
    // otherwise waits for a delayed acknowledgement. Best effort: systems
    // without the control refuse it.
    constexpr DWORD kSetAckFrequency = _WSAIOW(IOC_VENDOR, 23);
    DWORD frequency = 1;
    DWORD returned = 0;
    (void)WSAIoctl(s, kSetAckFrequency, &frequency, sizeof frequency, nullptr, 0, &returned,
                   nullptr, nullptr);
    if (result == kOk &&
        connect(s, reinterpret_cast<const sockaddr *>(&addr), len) == SOCKET_ERROR) {
        result = static_cast<Result>(WSAGetLastError());
        if (result == WSAEWOULDBLOCK &&
            (result = wait_socket(static_cast<std::intptr_t>(s), true,
                                  connect_deadline(recv_timeout_ms, connect_timeout_ms))) == kOk) {
            int err = 0;
            int elen = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen) ==
                SOCKET_ERROR)
                result = static_cast<Result>(WSAGetLastError());
            else
                result = static_cast<Result>(err);
        }
    }
    if (result != kOk) {
        closesocket(s);
        return result;
    }
    return out.adopt(static_cast<std::intptr_t>(s), recv_timeout_ms);
}

}  // namespace

Result resolve_ipv4(const char *host, std::uint32_t &addr) {
    // Only a strict host text is handed to the system's lenient parsers.
    if (net::host_form(host) == net::HostForm::Invalid) return kWsaHostNotFound;
    unsigned long dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        addr = static_cast<std::uint32_t>(dotted);
        return kOk;
    }
    hostent *he = gethostbyname(host);
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
        return static_cast<Result>(WSAGetLastError());
    std::memcpy(&addr, he->h_addr_list[0], sizeof addr);
    return kOk;
}

Result tcp_connect(std::uint32_t addr, std::uint16_t port, std::uint32_t recv_timeout_ms,
                   Socket &out, std::uint32_t connect_timeout_ms) {
    sockaddr_storage ss{};
    auto &sa = reinterpret_cast<sockaddr_in &>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return connect_address(ss, sizeof sa, recv_timeout_ms, connect_timeout_ms, out);
}

Result connect_host(const char *host, std::uint16_t port, std::uint32_t recv_timeout_ms,
                    Socket &out, std::uint32_t connect_timeout_ms) {
    out.close();
    if (net::host_form(host) == net::HostForm::Invalid) return kWsaHostNotFound;
    sockaddr_storage ss{};
    int len = 0;
    if (Result r = resolve_any(host, ss, len); r != kOk) return r;
    if (ss.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(port);
    return connect_address(ss, len, recv_timeout_ms, connect_timeout_ms, out);
}

namespace backend {

Result send_once(std::intptr_t native, const char *data, std::size_t n, std::size_t &sent) {
    sent = 0;
    int chunk = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
    int put = send(socket_of(native), data, chunk, 0);
    if (put == SOCKET_ERROR) return static_cast<Result>(WSAGetLastError());
    sent = static_cast<std::size_t>(put);
    return kOk;
}

Result recv_once(std::intptr_t native, char *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    int want = cap > 0x7fffffffu ? 0x7fffffff : static_cast<int>(cap);
    int n = recv(socket_of(native), buffer, want, 0);
    if (n == SOCKET_ERROR) return static_cast<Result>(WSAGetLastError());
    got = static_cast<std::size_t>(n);
    return kOk;
}

void close_native(std::intptr_t native) { closesocket(socket_of(native)); }

}  // namespace backend

// ---- waiting on sockets ---------------------------------------------------------------

std::uint64_t monotonic_ms() { return GetTickCount64(); }

Result wait_socket(std::intptr_t native, bool for_write, std::uint64_t deadline_ms) {
    SOCKET s = socket_of(native);
    for (;;) {
        std::uint64_t now = monotonic_ms();
        if (now >= deadline_ms) return kWsaTimedOut;
        std::uint64_t left = deadline_ms - now;
        if (left > 0x7fffffff) left = 0x7fffffff;
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval tv{};
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        int rc = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
        if (rc > 0) return kOk;  // ready, or an error the next call reports
        if (rc == SOCKET_ERROR) return static_cast<Result>(WSAGetLastError());
    }
}

// ---- the local machine and user --------------------------------------------------------

Result local_host_name(char *out, std::size_t cap) {
    if (gethostname(out, static_cast<int>(cap)) == SOCKET_ERROR) {
        if (cap > 0) out[0] = '\0';
        return static_cast<Result>(WSAGetLastError());
    }
    return kOk;
}

Result lookup_official(const char *name, char *official, std::size_t cap, char *dotted) {
    hostent *he = gethostbyname(name);
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
        return static_cast<Result>(WSAGetLastError());
    std::snprintf(official, cap, "%s", he->h_name != nullptr ? he->h_name : name);
    in_addr first;
    std::memcpy(&first, he->h_addr_list[0], sizeof first);
    std::snprintf(dotted, 16, "%s", inet_ntoa(first));
    return kOk;
}

Result logon_name(char *out, std::size_t cap) {
    DWORD len = static_cast<DWORD>(cap);
    return GetUserNameA(out, &len) ? kOk : GetLastError();
}

// ---- time and randomness ----------------------------------------------------------------

namespace {
// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

std::int64_t ticks_of(const FILETIME &ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                     ft.dwLowDateTime);
}
}  // namespace

void clock_now(std::int64_t &unix_seconds, int &utc_offset_minutes) {
    FILETIME utc{};
    GetSystemTimeAsFileTime(&utc);
    unix_seconds = (ticks_of(utc) - kUnixEpochTicks) / 10000000;
    utc_offset_minutes = 0;
    SYSTEMTIME utc_st{}, local_st{};
    FILETIME local{};
    if (FileTimeToSystemTime(&utc, &utc_st) &&
        SystemTimeToTzSpecificLocalTime(nullptr, &utc_st, &local_st) &&
        SystemTimeToFileTime(&local_st, &local)) {
        // Both sides rounded to the millisecond; whole minutes remain.
        std::int64_t diff = ticks_of(local) / 10000 - ticks_of(utc) / 10000;
        utc_offset_minutes = static_cast<int>((diff + (diff < 0 ? -30000 : 30000)) / 60000);
    }
}

Result random_bytes(void *out, std::size_t n) {
    return RtlGenRandom(out, static_cast<ULONG>(n)) ? kOk : kInternalError;
}

// ---- caller memory -------------------------------------------------------------------------

bool readable_text(const char *s) {
    return s != nullptr && !IsBadStringPtrA(s, static_cast<UINT_PTR>(-1));
}

bool readable_texts(const char *const *texts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (texts[i] != nullptr && !readable_text(texts[i])) return false;
    return true;
}

bool writable_block(void *p, std::size_t n) {
    return p != nullptr && n != 0 && !IsBadWritePtr(p, n);
}

// ---- system message texts ----------------------------------------------------------------

std::size_t system_message(Result code, char *out, std::size_t cap) {
    if (cap == 0) return 0;
    out[0] = '\0';
    // Insert markers such as %1 stay in the text: no values exist to fill them.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, out, static_cast<DWORD>(cap), nullptr);
    if (n == 0) {
        out[0] = '\0';
        return 0;
    }
    return n;
}

}  // namespace tsk::plat
