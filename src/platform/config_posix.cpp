// POSIX side of the settings and log helpers.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/config_env.h"
#include "platform/quiet_posix.h"

namespace tsk::plat {

bool env_text(const char *name, std::string &out) {
    const char *value = std::getenv(name);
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

Result read_small_file(const char *path, std::size_t cap, std::string &out, bool &others_read) {
    out.clear();
    others_read = false;
    int fd;
    // Non-blocking, so that a pipe at the path cannot stall the call.
    do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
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
    struct stat st {};
    Result rc = kOk;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > cap) {
        rc = kAccessDenied;
    } else {
        others_read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < out.size()) {
            ssize_t n = ::read(fd, out.data() + have, out.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = kAccessDenied;
                break;
            }
            if (n == 0) break;  // shrank while we read: take what is there
            have += static_cast<std::size_t>(n);
        }
        out.resize(have);
    }
    ::close(fd);
    return rc;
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

Result open_append(const char *path, AppendFile &out) {
    out.close();
    int fd;
    do fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : kAccessDenied;
    out.handle_ = fd;
    return kOk;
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
