// What the settings file and the transcript log need from the system: the
// environment, the user's home, the library's own folder, reading a small
// private file, the time of day and appending whole lines to a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/result_codes.h"

namespace tsk::plat {

// The value of an environment variable; false when it is not set or empty,
// and always in a privileged process.
bool env_text(const char *name, std::string &out);

// The calling user's home folder (POSIX: $HOME, else the password database;
// Windows: %USERPROFILE%); false when there is none.
bool home_folder(std::string &out);

// The folder that holds the library file itself, with its trailing separator
// (Windows: the DLL's folder); false where there is no such lookup.
bool module_folder(std::string &out);

// True when path names a file from the root (or, on Windows, a drive or share).
bool absolute_path(const std::string &path);
char path_separator();

// What the system tells of a small file opened for reading.
struct FileFacts {
    bool others_read = false;  // users other than the owner may read it (POSIX)
    bool root_owned = false;   // its owner is root (POSIX)
    // Empty, or why someone other than the caller (and the system's
    // administrator) could change what the file says: its owner or mode, or
    // a folder on its path. Names the path.
    std::string others_change;
    // Why the file could not be read, when the result is not 0.
    std::string problem;
    // Identity, size and change times when the read began, and whether any
    // of them differed when it ended.
    std::uint64_t stamp[5] = {};
    bool changed = false;
    // Milliseconds since its last change, by the system clock (negative for
    // a time stamp ahead of the clock).
    std::int64_t age_ms = 0;
};

// Opens path without blocking (a pipe or device at the path never stalls
// the call), checks on the open handle that it is a regular file of at most
// cap bytes, reads it whole into out and fills facts. Missing file or
// folder: 2. A folder on the way that may not be searched: 3. Anything else
// that prevents reading (no access, a folder, a pipe, a device, too large):
// 5, with facts.problem.
Result read_small_regular_file(const char *path, std::size_t cap, std::string &out,
                               FileFacts &facts);

// The same checks and facts for a file another part reads by its path
// (trusted certificates), without reading it.
Result check_small_regular_file(const char *path, std::size_t cap, FileFacts &facts);

// True in a process that runs with other rights than its caller's (setuid or
// setgid): then no environment variable is read (env_text is false).
bool privileged_process();

// Waits ms milliseconds.
void pause_ms(unsigned ms);

// Whether this system has a credential store that read_credential reads
// (the Windows Credential Manager).
bool has_credential_store();

// Reads the generic credential named target from the calling user's store:
// its user name and its secret. A secret stored as UTF-16 (as cmdkey and the
// Credential Manager store a typed password) comes back as UTF-8, other bytes
// as they are. None: 2. No store on this system: 50.
Result read_credential(const std::string &target, std::string &user, std::string &secret);

// The current time in UTC.
struct UtcTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
void utc_now(UtcTime &out);

// A file opened for appending: every append lands at the file's end in one
// write, so lines of concurrent writers do not mix.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;
    AppendFile(AppendFile &&other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    AppendFile &operator=(AppendFile &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    bool is_open() const { return handle_ != kNone; }
    void close();

private:
    friend Result open_append(const char *path, AppendFile &out);
    friend Result append(AppendFile &file, const void *data, std::size_t n);
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

// Opens path for appending, creating it (owner-only on POSIX) when missing.
// Refused (5): a final symbolic link, anything but a regular file, and on
// POSIX an existing file that group or others may read or write.
Result open_append(const char *path, AppendFile &out);

// Whether open_append would take path (a missing file would be created):
// 0, or 5 with the reason in problem, naming the path.
Result check_log_file(const char *path, std::string &problem);
// Appends n bytes at the end of the file in one write.
Result append(AppendFile &file, const void *data, std::size_t n);

}  // namespace tsk::plat
