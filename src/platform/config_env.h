// What the settings file and the transcript log need from the system: the
// environment, the user's home, the library's own folder, reading a small
// private file, the time of day and appending whole lines to a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/result_codes.h"

namespace tsk::plat {

// The value of an environment variable; false when it is not set or empty.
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

// Reads a whole regular file of at most cap bytes into out. Missing file or
// folder: 2. A folder on the way that may not be searched: 3. Anything else
// that prevents reading (no access, a folder, a device, too large): 5.
// others_read tells whether users other than the owner may read it (always
// false on Windows).
Result read_small_file(const char *path, std::size_t cap, std::string &out, bool &others_read);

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
Result open_append(const char *path, AppendFile &out);
// Appends n bytes at the end of the file in one write.
Result append(AppendFile &file, const void *data, std::size_t n);

}  // namespace tsk::plat
