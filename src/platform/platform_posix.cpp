// POSIX backend of the platform layer. Every failure is reported with the
// Windows or Windows Sockets code that the same failure has on Windows.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/host_text.h"
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/quiet_posix.h"

namespace tsk::plat {

namespace {

// errno onto Windows codes: the file and memory column, and the socket column.
// Forward lookups take the first row of an errno; the backward lookup for
// message texts takes the first row of a Windows code, so the row that names
// a code's best errno text comes first.
struct ErrnoRow {
    int err;
    Result file;
    Result sock;
};

constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, 2, 0},
    {ENOENT, 3, 0},  // backward only: a missing folder reads as "No such file or directory"
    {ENOTDIR, 3, 0},
    {EMFILE, 4, 10024},
    {ENFILE, 4, 10024},
    {EACCES, 5, 10013},
    {EPERM, 5, 10013},
    {EISDIR, 5, 0},
    {EBADF, 6, 10009},
    {ENOMEM, 8, 10055},
    {ENXIO, 233, 0},  // a pipe opened for writing that has no reader
    {EXDEV, 17, 0},
    {EROFS, 19, 0},
    {ETXTBSY, 32, 0},
    {EBUSY, 170, 0},
    {EEXIST, 80, 0},
    {EINVAL, 87, 10022},
    {EPIPE, 109, 10054},
    {ENOSPC, 112, 0},
    {ENAMETOOLONG, 206, 10063},
    {EFBIG, 223, 0},
    {EFAULT, 998, 10014},
    {EIO, 1117, 0},
    {EDQUOT, 1295, 0},
    {ELOOP, 1921, 10062},
    {EINTR, 1223, 10004},
    {EAGAIN, 0, 10035},
    {EINPROGRESS, 0, 10036},
    {EALREADY, 0, 10037},
    {ENOTSOCK, 0, 10038},
    {EDESTADDRREQ, 0, 10039},
    {EMSGSIZE, 0, 10040},
    {EPROTOTYPE, 0, 10041},
    {ENOPROTOOPT, 0, 10042},
    {EPROTONOSUPPORT, 0, 10043},
    {ESOCKTNOSUPPORT, 0, 10044},
    {EOPNOTSUPP, 0, 10045},
    {EPFNOSUPPORT, 0, 10046},
    {EAFNOSUPPORT, 0, 10047},
    {EADDRINUSE, 0, 10048},
    {EADDRNOTAVAIL, 0, 10049},
    {ENETDOWN, 0, 10050},
    {ENETUNREACH, 0, 10051},
    {ENETRESET, 0, 10052},
    {ECONNABORTED, 0, 10053},
    {ECONNRESET, 0, 10054},
    {ENOBUFS, 0, 10055},
    {EISCONN, 0, 10056},
    {ENOTCONN, 0, 10057},
    {ESHUTDOWN, 0, 10058},
    {ETOOMANYREFS, 0, 10059},
    {ETIMEDOUT, 0, 10060},
    {ECONNREFUSED, 0, 10061},
    {EHOSTDOWN, 0, 10064},
    {EHOSTUNREACH, 0, 10065},
};

constexpr Result kUnknownFileError = 31;     // ERROR_GEN_FAILURE
constexpr Result kUnknownSocketError = 10050;  // WSAENETDOWN

// Windows codes the library itself produces that no errno stands for.
struct OwnText {
    Result code;
    const char *text;
};
constexpr OwnText kOwnTexts[] = {
    {31, "A device attached to the system is not functioning."},
    {38, "Reached the end of the file."},
    {82, "The directory or file cannot be created."},
    {122, "The data area passed to a system call is too small."},
    {160, "One or more arguments are not correct."},
    {233, "No process is on the other end of the pipe."},
    {1332, "No mapping between account names and security IDs was done."},
    {1359, "An internal error occurred."},
    {1460, "This operation returned because the timeout period expired."},
};

Result file_error(int err) {
    for (const ErrnoRow &row : kErrnoTable)
        if (row.err == err && row.file != 0) return row.file;
    return kUnknownFileError;
}

Result socket_error(int err) {
    for (const ErrnoRow &row : kErrnoTable)
        if (row.err == err && row.sock != 0) return row.sock;
    return kUnknownSocketError;
}

int errno_of(Result code) {
    for (const ErrnoRow &row : kErrnoTable)
        if (row.file == code) return row.err;
    return 0;
}

Result resolver_error(int rc) {
    switch (rc) {
    case EAI_NONAME: return 11001;  // WSAHOST_NOT_FOUND
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;  // WSANO_DATA
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_AGAIN: return 11002;  // WSATRY_AGAIN
    case EAI_FAIL: return 11003;   // WSANO_RECOVERY
    case EAI_MEMORY: return 10055;
    case EAI_SYSTEM: return socket_error(errno);
    default: return 11003;
    }
}

// A missing file in an existing folder is 2; a missing folder on the way is 3.
Result missing_path_error(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) return 2;
    std::size_t len = static_cast<std::size_t>(slash - path);
    char stackbuf[512];
    char *parent = len < sizeof stackbuf ? stackbuf : static_cast<char *>(std::malloc(len + 1));
    if (parent == nullptr) return 2;
    std::memcpy(parent, path, len);
    parent[len] = '\0';
    struct stat st {};
    bool folder = ::stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    if (parent != stackbuf) std::free(parent);
    return folder ? 2 : 3;
}

Result open_error(const char *path, int err) {
    return err == ENOENT ? missing_path_error(path) : file_error(err);
}

#if defined(TSK_FAULT_INJECTION)
struct FaultSlot {
    unsigned countdown = 0;
    Result code = 0;
};
thread_local FaultSlot g_faults[static_cast<int>(fault::Op::Count)];
constexpr std::size_t kTraceCap = 65536;
thread_local std::vector<fault::Event> g_trace;

bool fault_hit(fault::Op op, Result &code) {
    FaultSlot &slot = g_faults[static_cast<int>(op)];
    bool hit = slot.countdown != 0 && --slot.countdown == 0;
    if (g_trace.size() < kTraceCap) g_trace.push_back(fault::Event{op, hit});
    if (hit) code = slot.code;
    return hit;
}
#define TSK_FAULT(op)                                      \
    do {                                                   \
        Result injected_ = 0;                              \
        if (fault_hit(fault::Op::op, injected_)) return injected_; \
    } while (0)
#else
#define TSK_FAULT(op) \
    do {              \
    } while (0)
#endif

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

#if defined(TSK_FAULT_INJECTION)
void fault::arm(Op op, unsigned nth, Result code) {
    g_faults[static_cast<int>(op)] = FaultSlot{nth, code};
}
void fault::reset() {
    for (FaultSlot &slot : g_faults) slot = FaultSlot{};
    g_trace.clear();
}
std::size_t fault::trace_size() { return g_trace.size(); }
fault::Event fault::trace_at(std::size_t i) { return g_trace.at(i); }
#endif

// ---- socket layer ----------------------------------------------------------------

Result socket_layer_start() { return kOk; }
void socket_layer_stop() {}

// ---- last error --------------------------------------------------------------------

void set_last_error(Result windows_code) {
    if (windows_code == kBadArguments) {
        errno = EINVAL;
        return;
    }
    int err = errno_of(windows_code);
    errno = err != 0 ? err : EINVAL;
}

// ---- buffers -----------------------------------------------------------------------

Buffer::~Buffer() { release(); }
void Buffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

namespace {
// An allocation failure injected by a test build: true, with its code.
bool alloc_fault(Result &code) {
#if defined(TSK_FAULT_INJECTION)
    if (fault_hit(fault::Op::Alloc, code)) {
        errno = ENOMEM;
        return true;
    }
#else
    (void)code;
#endif
    return false;
}
}  // namespace

Result alloc_zeroed(std::size_t size, Buffer &out) {
    out.release();
    if (Result injected = 0; alloc_fault(injected)) return injected;
    void *p = std::calloc(1, size == 0 ? 1 : size);
    if (p == nullptr) return kNotEnoughMemory;
    out.data_ = static_cast<char *>(p);
    out.size_ = size;
    return kOk;
}

Result alloc_uninit(std::size_t size, Buffer &out) {
    out.release();
    if (Result injected = 0; alloc_fault(injected)) return injected;
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return kNotEnoughMemory;
    out.data_ = static_cast<char *>(p);
    out.size_ = size;
    return kOk;
}

// ---- files -------------------------------------------------------------------------

File::~File() { (void)plat::close(*this); }
bool File::is_open() const { return handle_ >= 0; }

Result open_read(const char *path, File &out) {
    (void)close(out);
    TSK_FAULT(OpenRead);
    int fd;
    // Non-blocking, so that a pipe at the path cannot hold the open; the
    // kind is then checked on the handle itself, not on the path.
    do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return open_error(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kAccessDenied;  // a folder, pipe or device is not a file to read
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.handle_ = fd;
    return kOk;
}

Result create_always(const char *path, File &out) {
    (void)close(out);
    TSK_FAULT(Create);
    int fd;
    do fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return open_error(path, errno);
    out.handle_ = fd;
    return kOk;
}

Result open_direct_output(const char *path, std::uint32_t wait_ms, File &out) {
    (void)close(out);
    TSK_FAULT(Create);
    int fd;
    // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of
    // waiting for one, and later writes wait only as long as we allow.
    do fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return open_error(path, errno);
    out.handle_ = fd;
    out.wait_ms_ = wait_ms;
    return kOk;
}

Result read(File &file, void *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    TSK_FAULT(Read);
    ssize_t n;
    do n = ::read(fd_of(file.native()), buffer, cap);
    while (n < 0 && errno == EINTR);
    if (n < 0) return file_error(errno);
    got = static_cast<std::size_t>(n);
    return kOk;
}

ssize_t quiet_write(int fd, const void *data, std::size_t n) {
    sigset_t quiet, old, before;
    ::sigemptyset(&quiet);
    ::sigaddset(&quiet, SIGPIPE);
    ::sigaddset(&quiet, SIGXFSZ);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &quiet, &old) == 0;
    if (masked) ::sigpending(&before);
    ssize_t w = ::write(fd, data, n);
    const int err = errno;
    if (masked) {
        // Only a signal this write raised is taken: not one the host has
        // blocked itself, nor one that was already waiting.
        int raised = w < 0 && err == EPIPE ? SIGPIPE : w < 0 && err == EFBIG ? SIGXFSZ : 0;
        sigset_t now;
        if (raised != 0 && !::sigismember(&old, raised) && !::sigismember(&before, raised) &&
            ::sigpending(&now) == 0 && ::sigismember(&now, raised)) {
            sigset_t one;
            ::sigemptyset(&one);
            ::sigaddset(&one, raised);
            const timespec zero{};
            while (::sigtimedwait(&one, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = err;
    return w;
}

Result write_all(File &file, const void *data, std::size_t n) {
    TSK_FAULT(Write);
    const char *p = static_cast<const char *>(data);
    std::uint64_t deadline = ~std::uint64_t{0};  // set at the first wait
    while (n > 0) {
        ssize_t w = quiet_write(fd_of(file.native()), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A pipe or device that takes nothing now: wait, bounded.
                if (deadline == ~std::uint64_t{0}) deadline = monotonic_ms() + file.wait_ms_;
                pollfd pfd{fd_of(file.native()), POLLOUT, 0};
                std::uint64_t now = monotonic_ms();
                if (now >= deadline) return kOperationTimedOut;
                std::uint64_t left = deadline - now;
                int rc = ::poll(&pfd, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
                if (rc < 0 && errno != EINTR) return file_error(errno);
                continue;
            }
            return file_error(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        deadline = ~std::uint64_t{0};  // progress: the next wait gets the whole time again
    }
    return kOk;
}

Result sync(File &file) {
    TSK_FAULT(Sync);
    int rc;
    do rc = ::fsync(fd_of(file.native()));
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != EROFS) return file_error(errno);
    return kOk;  // EINVAL/EROFS: the kind of file that cannot be synced
}

Result close(File &file) {
    if (file.handle_ < 0) return kOk;
    int fd = fd_of(file.handle_);
    file.handle_ = -1;
    file.wait_ms_ = 0;
    file.unnamed_ = false;
#if defined(TSK_FAULT_INJECTION)
    Result injected = 0;
    if (fault_hit(fault::Op::Close, injected)) {
        ::close(fd);
        return injected;
    }
#endif
    // The descriptor is gone after close even when it reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return file_error(errno);
    return kOk;
}

Result remove_file(const char *path) {
    TSK_FAULT(Remove);
    if (::unlink(path) != 0) return open_error(path, errno);
    return kOk;
}

// ---- temporary files -----------------------------------------------------------------

void temp_folder(char *out, std::size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    std::size_t len = std::strlen(dir);
    bool slash = dir[len - 1] == '/';
    if (len + (slash ? 0 : 1) + 1 > cap) return;  // does not fit: no folder
    std::memcpy(out, dir, len);
    if (!slash) out[len++] = '/';
    out[len] = '\0';
}

const char *fallback_temp_folder() { return "/tmp/"; }

Result temp_file(const char *folder, const char *prefix, char *out, std::size_t cap) {
    TSK_FAULT(TempFile);
    std::size_t flen = std::strlen(folder);
    bool slash = flen > 0 && folder[flen - 1] == '/';
    int n = std::snprintf(out, cap, "%s%s%sXXXXXX.tmp", folder, slash || flen == 0 ? "" : "/",
                          prefix);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) {
        if (cap > 0) out[0] = '\0';
        return kFilenameTooLong;
    }
    // mkostemps: O_CREAT | O_EXCL, mode 0600, a name no one else holds.
    int fd = ::mkostemps(out, 4, O_CLOEXEC);
    if (fd < 0) {
        Result code = open_error(out, errno);
        out[0] = '\0';
        return code;
    }
    ::close(fd);
    return kOk;
}

Result temp_file_open(const char *folder, const char *prefix, char *out, std::size_t cap,
                      File &file) {
    (void)close(file);
    TSK_FAULT(TempFile);
    std::size_t flen = std::strlen(folder);
    bool slash = flen > 0 && folder[flen - 1] == '/';
    int n = std::snprintf(out, cap, "%s%s%sXXXXXX.tmp", folder, slash || flen == 0 ? "" : "/",
                          prefix);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) {
        if (cap > 0) out[0] = '\0';
        return kFilenameTooLong;
    }
    int fd = ::mkostemps(out, 4, O_CLOEXEC);  // O_RDWR, O_EXCL, mode 0600
    if (fd < 0) {
        Result code = open_error(out, errno);
        out[0] = '\0';
        return code;
    }
    // Without a name the copy lives only as long as the descriptor, so a
    // process that is killed leaves nothing behind.
    (void)::unlink(out);
    file.handle_ = fd;
    return kOk;
}

Result rewind(File &file) {
    if (::lseek(fd_of(file.native()), 0, SEEK_SET) < 0) return file_error(errno);
    return kOk;
}

// ---- putting a new file in place ---------------------------------------------------------

namespace {
constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path

// The folder part of path with its trailing slash ("" for a bare name).
std::size_t folder_length(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}
}  // namespace

Result inspect_output(const char *path, char *target, std::size_t cap, PathKind &kind) {
    kind = PathKind::Missing;
    if (std::snprintf(target, cap, "%s", path) >= static_cast<int>(cap)) return kFilenameTooLong;
    // A pipe or device reached through links the kernel resolves itself
    // (/dev/stdout, /dev/fd/N name "pipe:[...]", no path at all): written
    // straight into by its own name.
    if (struct stat seen {}; ::stat(path, &seen) == 0 && !S_ISREG(seen.st_mode) &&
                             !S_ISDIR(seen.st_mode)) {
        kind = PathKind::Other;
        return kOk;
    }
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target, &st) != 0) {
            if (errno != ENOENT) return file_error(errno);
            Result missing = missing_path_error(target);
            return missing == kFileNotFound ? kOk : missing;
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == kMaxLinks) return file_error(ELOOP);
            char link[4096];
            ssize_t n = ::readlink(target, link, sizeof link - 1);
            if (n < 0) return file_error(errno);
            link[n] = '\0';
            // A relative link is taken from the folder the link stands in.
            std::size_t keep = link[0] == '/' ? 0 : folder_length(target);
            if (keep + static_cast<std::size_t>(n) + 1 > cap) return kFilenameTooLong;
            std::memmove(target + keep, link, static_cast<std::size_t>(n) + 1);
            continue;
        }
        if (S_ISDIR(st.st_mode)) return kAccessDenied;
        if (!S_ISREG(st.st_mode)) {
            kind = PathKind::Other;
            return kOk;
        }
        kind = PathKind::Regular;
        // The caller must be allowed to write the file it asks to be replaced.
        int fd = ::open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return file_error(errno);
        ::close(fd);
        return kOk;
    }
}

namespace {

// A new file takes the permissions of the one it replaces, and its owner and
// group where the caller may give them (root may; anyone may keep a group
// they belong to). The owner goes first: changing it clears set-id bits.
void lend_identity(int fd, const char *beside) {
    struct stat st {};
    if (::stat(beside, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Neither the owner nor the group can be given: the caller's stay.
        }
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        // The mode of a file the caller just made can always be set; nothing to do.
    }
}

// A unique name TSK........tmp after the folder part (folder bytes) of out.
void unique_name(char *out, std::size_t folder, std::size_t cap, int attempt) {
    std::uint32_t unique = 0;
    if (::getentropy(&unique, sizeof unique) != 0)
        unique = static_cast<std::uint32_t>(monotonic_ms() * 2654435761u) + attempt;
    std::snprintf(out + folder, cap - folder, "TSK%08x.tmp", unique);
}

Result sync_folder_of(const char *path) {
    std::size_t folder = folder_length(path);
    std::string dir = folder == 0 ? std::string(".") : std::string(path, folder);
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return file_error(errno);
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL && err != EROFS) return file_error(err);
    return kOk;
}

// Gives the unnamed file fd the name at path: false with errno when it fails
// (EEXIST when a file is there).
bool link_unnamed(int fd, const char *path) {
    // By handle, for callers allowed to; else through its /proc entry.
    if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

Result create_beside(const char *beside, char *out, std::size_t cap, File &file) {
    (void)close(file);
    TSK_FAULT(Create);
    std::size_t folder = folder_length(beside);
    if (folder + 16 > cap) return kFilenameTooLong;
    std::memcpy(out, beside, folder);
    out[folder] = '\0';
#if defined(O_TMPFILE)
    // Unnamed until it is linked into place: a killed process leaves nothing.
    // File systems without unnamed files refuse, and get a named one.
    int tmp;
    do tmp = ::open(folder == 0 ? "." : out, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    while (tmp < 0 && errno == EINTR);
    if (tmp >= 0) {
        lend_identity(tmp, beside);
        out[0] = '\0';
        file.handle_ = tmp;
        file.unnamed_ = true;
        return kOk;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        unique_name(out, folder, cap, attempt);
        // O_EXCL: never a file someone else holds; the umask applies as to
        // any new file.
        int fd = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            Result code = open_error(out, errno);
            out[0] = '\0';
            return code;
        }
        lend_identity(fd, beside);
        file.handle_ = fd;
        return kOk;
    }
    out[0] = '\0';
    return kCannotMake;
}

Result put_in_place(File &file, const char *temp, const char *target, bool sync_folder) {
    TSK_FAULT(Replace);
    if (!file.is_open()) return kInvalidParameter;
    // The file gets a name first: straight at the target when nothing is
    // there, else a unique one beside it, renamed over the target below.
    char name[4096];
    bool at_target = false;
    if (file.unnamed_) {
        const int fd = fd_of(file.handle_);
        at_target = link_unnamed(fd, target);
        if (!at_target) {
            if (errno != EEXIST) return open_error(target, errno);
            std::size_t folder = folder_length(target);
            if (folder + 16 > sizeof name) return kFilenameTooLong;
            std::memcpy(name, target, folder);
            bool linked = false;
            for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
                unique_name(name, folder, sizeof name, attempt);
                linked = link_unnamed(fd, name);
                if (!linked && errno != EEXIST) return open_error(name, errno);
            }
            if (!linked) return kCannotMake;
        }
    } else if (std::snprintf(name, sizeof name, "%s", temp) >= static_cast<int>(sizeof name)) {
        return kFilenameTooLong;
    }
    // A close that cannot get the data out leaves the target as it was.
    if (Result closed = close(file); closed != kOk) {
        (void)::unlink(at_target ? target : name);
        return closed;
    }
    if (!at_target && ::rename(name, target) != 0) {
        Result code = open_error(target, errno);
        (void)::unlink(name);
        return code;
    }
    return sync_folder ? sync_folder_of(target) : kOk;
}

// ---- sockets -------------------------------------------------------------------------

namespace {

// Names that have no IPv4 address may still have an IPv6 one.
bool no_ipv4_answer(int rc) {
    if (rc == EAI_NONAME) return true;
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) return true;
#endif
#ifdef EAI_ADDRFAMILY
    if (rc == EAI_ADDRFAMILY) return true;
#endif
    return false;
}

// The first address of family in the answer for host (AI_NUMERICHOST when
// numeric); rc is the resolver's own result.
int lookup_first(const char *host, int family, bool numeric, sockaddr_storage &out,
                 socklen_t &len, bool &found) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &list);
    found = false;
    if (rc != 0) return rc;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == family && ai->ai_addrlen <= sizeof out) {
            std::memcpy(&out, ai->ai_addr, ai->ai_addrlen);
            len = ai->ai_addrlen;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    return 0;
}

// An IPv6 literal, its brackets taken off; false when host is none.
bool ipv6_literal(const char *host, sockaddr_storage &out, socklen_t &len) {
    char inner[128];
    std::size_t n = std::strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        if (n - 2 >= sizeof inner) return false;
        std::memcpy(inner, host + 1, n - 2);
        inner[n - 2] = '\0';
        host = inner;
    }
    if (std::strchr(host, ':') == nullptr) return false;
    bool found = false;
    return lookup_first(host, AF_INET6, true, out, len, found) == 0 && found;
}

Result resolve_any(const char *host, sockaddr_storage &out, socklen_t &len) {
    TSK_FAULT(Resolve);
    std::memset(&out, 0, sizeof out);
    in_addr_t dotted = ::inet_addr(host);
    if (dotted != INADDR_NONE) {
        auto &sa = reinterpret_cast<sockaddr_in &>(out);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = dotted;
        len = sizeof sa;
        return kOk;
    }
    if (ipv6_literal(host, out, len)) return kOk;
    bool found = false;
    int rc = lookup_first(host, AF_INET, false, out, len, found);
    if (rc == 0 && found) return kOk;
    if (rc != 0 && !no_ipv4_answer(rc)) return resolver_error(rc);
    bool found6 = false;
    if (lookup_first(host, AF_INET6, false, out, len, found6) == 0 && found6) return kOk;
    return rc != 0 ? resolver_error(rc) : 11004;  // WSANO_DATA: no address at all
}

// Connects a new non-blocking socket to the address. The wait for the
// outcome lasts at most the connect time-out (the receive time-out when 0),
// or the system's own when that is shorter; signals do not restart it.
Result connect_address(const sockaddr_storage &addr, socklen_t len, std::uint32_t recv_timeout_ms,
                       std::uint32_t connect_timeout_ms, Socket &out) {
    out.close();
    TSK_FAULT(Socket);
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socket_error(errno);
#if defined(TSK_FAULT_INJECTION)
    if (Result injected = 0; fault_hit(fault::Op::Connect, injected)) {
        ::close(fd);
        return injected;
    }
#endif
    // Each command goes out in one send; nothing gains from Nagle's delay.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Result result = kOk;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = socket_error(errno);
        } else if ((result = wait_socket(fd, true, connect_deadline(recv_timeout_ms,
                                                                    connect_timeout_ms))) == kOk) {
            int err = 0;
            socklen_t elen = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
                result = socket_error(errno);
            else if (err != 0)
                result = socket_error(err);
        }
    }
    if (result != kOk) {
        ::close(fd);
        return result;
    }
    return out.adopt(fd, recv_timeout_ms);
}

}  // namespace

Result resolve_ipv4(const char *host, std::uint32_t &addr) {
    // Only a strict host text is handed to the system's lenient parsers.
    if (net::host_form(host) == net::HostForm::Invalid) return kWsaHostNotFound;
    TSK_FAULT(Resolve);
    in_addr_t dotted = ::inet_addr(host);
    if (dotted != INADDR_NONE) {
        addr = dotted;
        return kOk;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool found = false;
    int rc = lookup_first(host, AF_INET, false, ss, len, found);
    if (rc != 0) return resolver_error(rc);
    if (!found) return 11004;  // WSANO_DATA: a name without an IPv4 address
    addr = reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr;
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
    socklen_t len = 0;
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
    ssize_t w;
    do w = ::send(fd_of(native), data, n, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWsaWouldBlock : socket_error(errno);
    sent = static_cast<std::size_t>(w);
    return kOk;
}

Result recv_once(std::intptr_t native, char *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    ssize_t n;
    do n = ::recv(fd_of(native), buffer, cap, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWsaWouldBlock : socket_error(errno);
    got = static_cast<std::size_t>(n);
    return kOk;
}

void close_native(std::intptr_t native) { ::close(fd_of(native)); }

#if defined(TSK_FAULT_INJECTION)
bool fault_hit(fault::Op op, Result &code) { return tsk::plat::fault_hit(op, code); }
#endif

}  // namespace backend

Result socket_error_of(int err) { return socket_error(err); }

// ---- waiting on sockets ---------------------------------------------------------------

std::uint64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

Result wait_socket(std::intptr_t native, bool for_write, std::uint64_t deadline_ms) {
    pollfd pfd{fd_of(native), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Waiting for the peer, acknowledge what it sends at once: a server that
    // writes two small pieces with Nagle's algorithm on (a TLS session ticket,
    // then its reply) holds the second one back until the first is
    // acknowledged, and a delayed acknowledgement costs about 40 ms each time.
    // The kernel leaves quick mode by itself, so it is set for every wait.
    if (!for_write) {
        int one = 1;
        (void)::setsockopt(pfd.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    for (;;) {
        std::uint64_t now = monotonic_ms();
        if (now >= deadline_ms) return kWsaTimedOut;
        std::uint64_t left = deadline_ms - now;
        int rc = ::poll(&pfd, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        if (rc > 0) return kOk;  // ready, or an error or hang-up the next call reports
        if (rc < 0 && errno != EINTR) return socket_error(errno);
    }
}

// ---- the local machine and user --------------------------------------------------------

Result local_host_name(char *out, std::size_t cap) {
    if (cap == 0) return 10014;  // WSAEFAULT
    if (::gethostname(out, cap) != 0) {
        out[0] = '\0';
        return errno == ENAMETOOLONG ? 10014 : socket_error(errno);
    }
    out[cap - 1] = '\0';
    return kOk;
}

Result lookup_official(const char *name, char *official, std::size_t cap, char *dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) return resolver_error(rc);
    const char *canon = list->ai_canonname != nullptr ? list->ai_canonname : name;
    std::snprintf(official, cap, "%s", canon);
    const auto *sa = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, dotted, 16);
    ::freeaddrinfo(list);
    return kOk;
}

Result logon_name(char *out, std::size_t cap) {
    char scratch[4096];
    passwd pw{};
    passwd *found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, scratch, sizeof scratch, &found);
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return 1332;  // ERROR_NONE_MAPPED
    int n = std::snprintf(out, cap, "%s", found->pw_name);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) return 122;  // ERROR_INSUFFICIENT_BUFFER
    return kOk;
}

// ---- time and randomness ----------------------------------------------------------------

void clock_now(std::int64_t &unix_seconds, int &utc_offset_minutes) {
    const std::time_t now = std::time(nullptr);
    unix_seconds = static_cast<std::int64_t>(now);
    utc_offset_minutes = 0;
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr)
        utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
}

Result random_bytes(void *out, std::size_t n) {
    auto *p = static_cast<unsigned char *>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return kInternalError;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return kOk;
}

// ---- caller memory -------------------------------------------------------------------------
// The kernel copies from or to the range and reports EFAULT for a page that
// cannot be reached, so a bad pointer never raises a signal in the host.

namespace {
constexpr std::size_t kPage = 4096;

std::size_t to_page_end(const void *p) {
    return kPage - (reinterpret_cast<std::uintptr_t>(p) % kPage);
}

// Copies between the caller's range and a buffer of ours through the kernel:
// process_vm_readv/writev on the own process, or, where those are not
// allowed, a pipe. Each copy gives 1 when done, 0 on a fault, -1 when no
// probe is possible at all.
class Prober {
public:
    Prober() = default;
    ~Prober() {
        if (fds_[0] >= 0) {
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;

    int copy_in(const void *src, void *dst, std::size_t n) {
        if (!use_pipe_) {
            iovec local{dst, n};
            iovec remote{const_cast<void *>(src), n};
            ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
            if (got == static_cast<ssize_t>(n)) return 1;
            if (got >= 0 || errno == EFAULT) return 0;
            if (!open_pipe()) return -1;
        }
        if (::write(fds_[1], src, n) != static_cast<ssize_t>(n)) {
            drain();
            return 0;
        }
        return ::read(fds_[0], dst, n) == static_cast<ssize_t>(n) ? 1 : 0;
    }

    int copy_out(void *dst, const void *src, std::size_t n) {
        if (!use_pipe_) {
            iovec local{const_cast<void *>(src), n};
            iovec remote{dst, n};
            ssize_t put = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
            if (put == static_cast<ssize_t>(n)) return 1;
            if (put >= 0 || errno == EFAULT) return 0;
            if (!open_pipe()) return -1;
        }
        if (::write(fds_[1], src, n) != static_cast<ssize_t>(n)) return 0;
        if (::read(fds_[0], dst, n) != static_cast<ssize_t>(n)) {
            drain();
            return 0;
        }
        return 1;
    }

private:
    bool open_pipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return false;
        }
        use_pipe_ = true;
        return true;
    }
    void drain() {
        char sink[256];
        while (::read(fds_[0], sink, sizeof sink) > 0) {
        }
    }
    int fds_[2] = {-1, -1};
    bool use_pipe_ = false;
};
}  // namespace

namespace {

constexpr std::size_t kBlockPages = 16;    // pages per probe after that

// Copies [p, p + n) of this process (pid) into out, one remote piece per
// page so that a fault stops at the first unreadable page: the count of
// bytes copied, or -1 when no probe is possible at all.
ssize_t probe_pages(pid_t pid, const char *p, std::size_t n, char *out) {
    iovec remote[kBlockPages];
    std::size_t count = 0;
    for (std::size_t at = 0; at < n && count < kBlockPages; ++count) {
        std::size_t step = to_page_end(p + at);
        if (step > n - at) step = n - at;
        remote[count] = {const_cast<char *>(p + at), step};
        at += step;
    }
    iovec local{out, n};
    ssize_t got = ::process_vm_readv(pid, &local, 1, remote, count, 0);
    if (got >= 0) return got;
    return errno == EFAULT ? 0 : -1;
}

// The rest of a text from p on, a block of pages per probe: 1 readable to
// its NUL, 0 not, -1 no probe possible.
int rest_readable(pid_t pid, const char *p, char *block) {
    for (;;) {
        std::size_t n = kBlockPages * kPage - (kPage - to_page_end(p));
        ssize_t got = probe_pages(pid, p, n, block);
        if (got < 0) return -1;
        if (std::memchr(block, '\0', static_cast<std::size_t>(got)) != nullptr) return 1;
        if (static_cast<std::size_t>(got) < n) return 0;
        p += n;
    }
}

// Page by page through the pipe, where the kernel-copy probe is not allowed.
bool readable_by_pipe(const char *s) {
    Prober prober;
    char chunk[kPage];
    for (const char *p = s;;) {
        std::size_t n = to_page_end(p);
        int rc = prober.copy_in(p, chunk, n);
        if (rc < 0) return true;  // no way to probe: let the call go on
        if (rc == 0) return false;
        if (std::memchr(chunk, '\0', n) != nullptr) return true;
        p += n;
    }
}

}  // namespace

bool readable_texts(const char *const *texts, std::size_t count) {
    // The first piece of every text (up to its page end) in one probe; most
    // texts end there. Longer texts go on in blocks of pages.
    constexpr std::size_t kMaxTexts = 16;
    iovec remote[kMaxTexts];
    std::size_t n = 0, total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (texts[i] == nullptr) continue;
        if (n == kMaxTexts) {  // more texts than one probe takes: the rest on their own
            if (!readable_texts(texts + i, count - i)) return false;
            break;
        }
        remote[n] = {const_cast<char *>(texts[i]), to_page_end(texts[i])};
        total += remote[n].iov_len;
        ++n;
    }
    if (n == 0) return true;
    std::unique_ptr<char[]> first(new (std::nothrow) char[total]);
    if (!first) return true;  // no memory to probe with: let the call go on
    const pid_t pid = ::getpid();
    iovec local{first.get(), total};
    ssize_t got = ::process_vm_readv(pid, &local, 1, remote, n, 0);
    if (got < 0 && errno != EFAULT) {
        for (std::size_t i = 0; i < n; ++i)
            if (!readable_by_pipe(static_cast<const char *>(remote[i].iov_base))) return false;
        return true;
    }
    // Each piece lies within one page and starts a text: a piece that was
    // not copied is a text that cannot be read at all.
    if (got < 0 || static_cast<std::size_t>(got) < total) return false;
    std::unique_ptr<char[]> block;
    const char *at = first.get();
    for (std::size_t i = 0; i < n; at += remote[i].iov_len, ++i) {
        if (std::memchr(at, '\0', remote[i].iov_len) != nullptr) continue;
        if (!block) block.reset(new (std::nothrow) char[kBlockPages * kPage]);
        if (!block) return true;  // no memory to probe with: let the call go on
        const char *rest = static_cast<const char *>(remote[i].iov_base) + remote[i].iov_len;
        int rc = rest_readable(pid, rest, block.get());
        if (rc < 0) return readable_by_pipe(rest);
        if (rc == 0) return false;
    }
    return true;
}

bool readable_text(const char *s) { return s != nullptr && readable_texts(&s, 1); }

bool writable_block(void *p, std::size_t n) {
    if (p == nullptr || n == 0) return false;
    auto first = reinterpret_cast<std::uintptr_t>(p);
    if (first + (n - 1) < first) return false;  // wraps around the address space
    // One byte on every page of the range and the last byte, each read and
    // written back unchanged.
    Prober prober;
    char *base = static_cast<char *>(p);
    for (std::size_t offset = 0;;) {
        char *at = base + offset;
        char byte = 0;
        int rc = prober.copy_in(at, &byte, 1);
        if (rc == 1) rc = prober.copy_out(at, &byte, 1);
        if (rc < 0) return true;  // no way to probe: let the call go on
        if (rc == 0) return false;
        if (offset == n - 1) return true;
        std::size_t step = to_page_end(at);
        offset = step < n - 1 - offset ? offset + step : n - 1;
    }
}

// ---- system message texts ----------------------------------------------------------------

std::size_t system_message(Result code, char *out, std::size_t cap) {
    if (cap == 0) return 0;
    out[0] = '\0';
    for (const OwnText &own : kOwnTexts) {
        if (own.code == code) {
            int n = std::snprintf(out, cap, "%s", own.text);
            return n < 0 ? 0 : std::strlen(out);
        }
    }
    int err = errno_of(code);
    if (err == 0) return 0;
    // The C locale's text is English whatever locale the host has set.
    locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return 0;
    const char *text = ::strerror_l(err, c_locale);
    int n = std::snprintf(out, cap, "%s", text != nullptr ? text : "");
    ::freelocale(c_locale);
    return n <= 0 ? 0 : std::strlen(out);
}

}  // namespace tsk::plat
