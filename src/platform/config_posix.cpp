// POSIX side of the settings and log helpers.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/config_env.h"
#include "platform/quiet_posix.h"

namespace tsk::plat {

bool env_text(const char *name, std::string &out) {
    // secure_getenv reads nothing in a process run with raised rights.
    if (privileged_process()) return false;
    const char *value = ::secure_getenv(name);
    if (value == nullptr || *value == '\0') return false;
    out = value;
    return true;
}

bool home_folder(std::string &out) {
    if (env_text("HOME", out)) return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return false;
    out = found->pw_dir;
    return true;
}

bool module_folder(std::string &) { return false; }

bool absolute_path(const std::string &path) { return !path.empty() && path[0] == '/'; }
char path_separator() { return '/'; }

namespace {

std::int64_t ns_of(const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void stamp_of(const struct stat &st, std::uint64_t (&stamp)[5]) {
    stamp[0] = static_cast<std::uint64_t>(st.st_dev);
    stamp[1] = static_cast<std::uint64_t>(st.st_ino);
    stamp[2] = static_cast<std::uint64_t>(st.st_size);
    stamp[3] = static_cast<std::uint64_t>(ns_of(st.st_mtim));
    stamp[4] = static_cast<std::uint64_t>(ns_of(st.st_ctim));
}

// Why a folder lets someone else replace what it holds, or empty. Writable
// by others is refused unless the sticky bit keeps them to their own
// entries; writable by its group only when root or the caller owns it.
std::string folder_risk(const struct stat &st, uid_t caller) {
    if ((st.st_mode & S_ISVTX) != 0) return {};
    if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_uid != 0 && st.st_uid != caller)
        return "writable by its group and owned by another user";
    return {};
}

// Who else may change the file open as st at path: its owner and mode, then
// each folder of its resolved path up to the root.
std::string change_risk(const char *path, const struct stat &st) {
    const uid_t caller = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != caller) return std::string(path) + ": owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string(path) + ": writable by group or others";
    char *real = ::realpath(path, nullptr);
    if (real == nullptr) return std::string(path) + ": its folders cannot be checked";
    std::string folder(real);
    std::free(real);
    while (folder.size() > 1) {
        std::size_t cut = folder.find_last_of('/');
        folder.resize(cut == 0 ? 1 : cut);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) return folder + ": cannot be checked";
        std::string risk = folder_risk(dir, caller);
        if (!risk.empty()) return folder + ": folder " + risk;
    }
    return {};
}

// Opens path for reading without blocking and checks on the handle that it
// is a regular file of at most cap bytes; fd is -1 on failure.
Result open_small_regular(const char *path, std::size_t cap, int &fd, struct stat &st,
                          FileFacts &facts) {
    facts = FileFacts{};
    do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        facts.problem = std::string(path) + ": " + (errno == ENOENT ? "no such file" : "cannot be opened");
        if (errno == ENOENT || errno == ENOTDIR) return kFileNotFound;
        // Out of descriptors is the process's state, not the file's.
        if (errno == EMFILE || errno == ENFILE) return kTooManyOpenFiles;
        if (errno == ENOMEM) return kNotEnoughMemory;
        // A folder on the way that may not be searched hides whether the
        // file is there at all; a file that is there but may not be read is
        // refused.
        struct stat seen {};
        if (errno == EACCES && ::stat(path, &seen) != 0) return kPathNotFound;
        return kAccessDenied;
    }
    Result rc = kOk;
    if (::fstat(fd, &st) != 0) {
        facts.problem = std::string(path) + ": cannot be examined";
        rc = kAccessDenied;
    } else if (!S_ISREG(st.st_mode)) {
        facts.problem = std::string(path) + ": not a regular file";
        rc = kAccessDenied;
    } else if (static_cast<unsigned long long>(st.st_size) > cap) {
        facts.problem = std::string(path) + ": larger than " + std::to_string(cap) + " bytes";
        rc = kAccessDenied;
    }
    if (rc != kOk) {
        ::close(fd);
        fd = -1;
        return rc;
    }
    facts.others_read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    facts.root_owned = st.st_uid == 0;
    facts.others_change = change_risk(path, st);
    stamp_of(st, facts.stamp);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    facts.age_ms = (ns_of(now) - ns_of(st.st_ctim)) / 1000000;
    return kOk;
}

}  // namespace

Result read_small_regular_file(const char *path, std::size_t cap, std::string &out,
                               FileFacts &facts) {
    out.clear();
    int fd = -1;
    struct stat st {};
    if (Result rc = open_small_regular(path, cap, fd, st, facts); rc != kOk) return rc;
    Result rc = kOk;
    // One byte more than the size seen, so that growth while reading shows.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    while (have < out.size()) {
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            facts.problem = std::string(path) + ": read failed";
            rc = kAccessDenied;
            break;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    struct stat after {};
    std::uint64_t stamp_after[5] = {};
    if (::fstat(fd, &after) == 0) stamp_of(after, stamp_after);
    facts.changed = have != static_cast<std::size_t>(st.st_size);
    for (int i = 0; i < 5; ++i) facts.changed = facts.changed || stamp_after[i] != facts.stamp[i];
    ::close(fd);
    return rc;
}

Result check_small_regular_file(const char *path, std::size_t cap, FileFacts &facts) {
    int fd = -1;
    struct stat st {};
    Result rc = open_small_regular(path, cap, fd, st, facts);
    if (fd >= 0) ::close(fd);
    return rc;
}

bool privileged_process() {
    return ::getauxval(AT_SECURE) != 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

void pause_ms(unsigned ms) {
    struct timespec left {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void utc_now(UtcTime &out) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm parts {};
    ::gmtime_r(&ts.tv_sec, &parts);
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
}

AppendFile::~AppendFile() { close(); }
void AppendFile::close() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

namespace {

// Why the log open as st may not be written to, or empty.
std::string log_risk(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & 077) != 0) return "readable or writable by group or others (keep it 0600)";
    return {};
}

}  // namespace

Result open_append(const char *path, AppendFile &out) {
    out.close();
    int fd;
    // A final symbolic link is not followed, and a pipe or device at the
    // path cannot stall the open.
    do fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW |
                             O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) return 4;
        return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : kAccessDenied;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !log_risk(st).empty()) {
        ::close(fd);
        return kAccessDenied;
    }
    out.handle_ = fd;
    return kOk;
}

Result check_log_file(const char *path, std::string &problem) {
    problem.clear();
    struct stat st {};
    if (::lstat(path, &st) != 0) return kOk;  // made at the first line, owner-only
    std::string risk = log_risk(st);
    if (risk.empty()) return kOk;
    problem = std::string(path) + ": " + risk;
    return kAccessDenied;
}

Result append(AppendFile &file, const void *data, std::size_t n) {
    if (!file.is_open()) return kInvalidParameter;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = quiet_write(static_cast<int>(file.handle_), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (errno == ENOSPC) return kDiskFull;
            if (errno == EPIPE) return 109;  // ERROR_BROKEN_PIPE: the log's reader is gone
            if (errno == EFBIG) return 223;  // ERROR_FILE_TOO_LARGE
            return kAccessDenied;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return kOk;
}

bool has_credential_store() { return false; }

Result read_credential(const std::string &, std::string &user, std::string &secret) {
    user.clear();
    secret.clear();
    return 50;  // not supported here
}

}  // namespace tsk::plat
