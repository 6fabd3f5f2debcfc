// Win32 side of the settings and log helpers.

#include <windows.h>
#include <wincred.h>

#include <cstring>

#include <aclapi.h>

#include <string>

#include "platform/config_env.h"

namespace tsk::plat {

// Answers questions about the process and its user, reads or checks small files, and appends to a
// log, all through Win32 calls. A file read or check goes through open_small_regular, which vets
// the open handle and fills FileFacts; the reader then compares the file with that stamp to notice
// a change. Logging passes through the handle kept in AppendFile: open_append sets it, append
// writes to it and close gives it up. Credential reading converts names and text between UTF-8 and
// UTF-16 and wipes the store's buffer before freeing it.
bool env_text(const char *name, std::string &out) {
    DWORD need = GetEnvironmentVariableA(name, nullptr, 0);
    if (need <= 1) return false;  // unset, or set to nothing
    std::string value(need, '\0');
    // The first call counts the terminator, this one does not: a four-character value gives need 5
    // and got 4. If the variable grew between the calls, got is the new size needed, so got >=
    // need rejects it and out stays untouched.
    DWORD got = GetEnvironmentVariableA(name, value.data(), need);
    if (got == 0 || got >= need) return false;
    value.resize(got);
    out = std::move(value);
    return true;
}

bool home_folder(std::string &out) { return env_text("USERPROFILE", out); }

bool module_folder(std::string &out) {
    HMODULE self = nullptr;
    // Looks the module up by the address of this very function, so the answer is the file that
    // holds this code, not the program that loaded it. The reference count is left alone, so there
    // is no handle to release.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&module_folder), &self))
        return false;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    // A path that does not fit is cut and reported as MAX_PATH characters, so that length counts
    // as failure.
    if (n == 0 || n >= MAX_PATH) return false;
    std::string full(path, n);
    std::size_t cut = full.find_last_of("\\/");
    if (cut == std::string::npos) return false;
    // Keeps the separator: in C:\app\lib.dll the last one is at index 6, so seven characters
    // remain, C:\app\.
    out = full.substr(0, cut + 1);
    return true;
}

bool absolute_path(const std::string &path) {
    if (path.size() >= 1 && (path[0] == '\\' || path[0] == '/')) return true;
    // The separator after the colon is required: C:\x passes, while C:x is relative to the drive's
    // current folder and fails.
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}
char path_separator() { return '\\'; }

namespace {

// True when an allowed entry of the DACL lets one of the wide groups
// (Everyone, Users, Authenticated Users) write the file or its rights;
// no DACL at all grants everyone everything.
bool writable_by_many(HANDLE h) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool many = dacl == nullptr;
    const WELL_KNOWN_SID_TYPE wide[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
    // WRITE_DAC and WRITE_OWNER count because their holder can grant itself write access, and
    // DELETE because the file could be replaced. One of these bits is enough.
    const DWORD write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                               WRITE_DAC | WRITE_OWNER | DELETE;
    for (DWORD i = 0; !many && dacl != nullptr && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto *header = static_cast<ACE_HEADER *>(ace);
        // An inherit-only entry applies to children, not to this object. Deny entries are passed
        // over too, so they do not cancel an allowed one.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if ((allowed->Mask & write_rights) == 0) continue;
        // The SID is stored inside the entry, starting at this field.
        PSID sid = &allowed->SidStart;
        for (WELL_KNOWN_SID_TYPE type : wide)
            if (IsWellKnownSid(sid, type)) many = true;
    }
    // dacl points into sd, so this must come after the loop.
    LocalFree(sd);
    return many;
}

// On success the caller owns h and must close it; on failure h is INVALID_HANDLE_VALUE and
// facts.problem says why.
Result open_small_regular(const char *path, std::size_t cap, HANDLE &h, FileFacts &facts) {
    facts = FileFacts{};
    // READ_CONTROL lets writable_by_many read the DACL. Writers are still let in, which is why the
    // reader checks for changes afterwards.
    h = CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken before the strings are built, since other calls may overwrite the last error.
        DWORD err = GetLastError();
        facts.problem = std::string(path) + ": cannot be opened";
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            facts.problem = std::string(path) + ": no such file";
            return kFileNotFound;
        }
        // Out of handles or memory is the process's state, not the file's.
        if (err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NOT_ENOUGH_MEMORY) return err;
        return kAccessDenied;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    Result rc = kOk;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.problem = std::string(path) + ": not a regular file";
        rc = kAccessDenied;
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
               static_cast<unsigned long long>(size.QuadPart) > cap) {
        facts.problem = std::string(path) + ": larger than " + std::to_string(cap) + " bytes";
        rc = kAccessDenied;
    }
    if (rc != kOk) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        return rc;
    }
    if (writable_by_many(h)) facts.others_change = std::string(path) + ": writable by all users";
    auto u64 = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    facts.stamp[0] = info.dwVolumeSerialNumber;
    facts.stamp[1] = u64(info.nFileIndexHigh, info.nFileIndexLow);
    facts.stamp[2] = static_cast<std::uint64_t>(size.QuadPart);
    facts.stamp[3] = u64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    // The fifth slot holds the creation time here, where the POSIX side stores the status change
    // time.
    facts.stamp[4] = u64(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // File times count 100 ns units, 10000 to the millisecond: a difference of 25000000 is 2500
    // ms. The subtraction is signed so that a stamp ahead of the clock comes out negative.
    facts.age_ms = (static_cast<std::int64_t>(u64(now.dwHighDateTime, now.dwLowDateTime)) -
                    static_cast<std::int64_t>(facts.stamp[3])) /
                   10000;
    return kOk;
}

}  // namespace

// A file that changed during the read still returns kOk, so callers must look at facts.changed.
// After a failed read, out keeps the bytes received so far.
Result read_small_regular_file(const char *path, std::size_t cap, std::string &out,
                               FileFacts &facts) {
    out.clear();
    HANDLE h = INVALID_HANDLE_VALUE;
    if (Result rc = open_small_regular(path, cap, h, facts); rc != kOk) return rc;
    Result rc = kOk;
    const std::size_t seen = static_cast<std::size_t>(facts.stamp[2]);
    out.resize(seen + 1);  // one byte more, so that growth while reading shows
    std::size_t have = 0;
    while (have < out.size()) {
        DWORD n = 0;
        if (!ReadFile(h, out.data() + have, static_cast<DWORD>(out.size() - have), &n, nullptr)) {
            facts.problem = std::string(path) + ": read failed";
            rc = kAccessDenied;
            break;
        }
        // For an unchanged 100-byte file the buffer has 101 bytes: 100 arrive, then a read of the
        // last byte returns 0 and ends the loop.
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    BY_HANDLE_FILE_INFORMATION after{};
    // The order matters: after is filled by the call in this chain before its fields are compared.
    facts.changed = have != seen || !GetFileInformationByHandle(h, &after) ||
                    after.ftLastWriteTime.dwLowDateTime != static_cast<DWORD>(facts.stamp[3]) ||
                    after.ftLastWriteTime.dwHighDateTime !=
                        static_cast<DWORD>(facts.stamp[3] >> 32) ||
                    after.nFileSizeLow != static_cast<DWORD>(seen);
    CloseHandle(h);
    return rc;
}

Result check_small_regular_file(const char *path, std::size_t cap, FileFacts &facts) {
    HANDLE h = INVALID_HANDLE_VALUE;
    Result rc = open_small_regular(path, cap, h, facts);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return rc;
}

// Windows has no setuid or setgid, so the answer is constant.
bool privileged_process() { return false; }

void pause_ms(unsigned ms) { Sleep(ms); }

void utc_now(UtcTime &out) {
    SYSTEMTIME st;
    // GetSystemTime already gives UTC, with the full year and months from 1, so the fields need no
    // adjusting.
    GetSystemTime(&st);
    out.year = st.wYear;
    out.month = st.wMonth;
    out.day = st.wDay;
    out.hour = st.wHour;
    out.minute = st.wMinute;
    out.second = st.wSecond;
    out.millisecond = st.wMilliseconds;
}

AppendFile::~AppendFile() { close(); }
void AppendFile::close() {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Resetting the handle makes a second close, or the destructor after a close or move, do
    // nothing.
    handle_ = kNone;
}

Result open_append(const char *path, AppendFile &out) {
    // The old log is closed first, so a failed open leaves out closed rather than on the previous
    // file.
    out.close();
    // Append-only access: the system puts every write at the current end.
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe or device: never a log
        CloseHandle(h);
        return kAccessDenied;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return kOk;
}

Result check_log_file(const char *path, std::string &problem) {
    problem.clear();
    DWORD attributes = GetFileAttributesA(path);
    // A failed attribute query is treated as a missing file; nothing is created here.
    if (attributes == INVALID_FILE_ATTRIBUTES) return kOk;  // made at the first line
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) return kOk;
    problem = std::string(path) + ": not a regular file";
    return kAccessDenied;
}

Result append(AppendFile &file, const void *data, std::size_t n) {
    if (!file.is_open()) return kInvalidParameter;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD w = 0;
        // WriteFile takes a 32-bit count, so larger data goes in parts: 3000000000 bytes become
        // 2147483647 and then 852516353.
        DWORD want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(n);
        if (!WriteFile(reinterpret_cast<HANDLE>(file.handle_), p, want, &w, nullptr))
            return GetLastError();
        // Without this, a write that succeeds with no bytes taken would repeat forever.
        if (w == 0) return kDiskFull;
        p += w;
        n -= w;
    }
    return kOk;
}

bool has_credential_store() { return true; }

namespace {

std::wstring to_wide(const std::string &text) {
    // The first call measures, the second converts. The length is explicit, so no terminator is
    // counted, and empty text gives an empty result.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// With count -1 the text must be zero-terminated, and the terminator becomes part of the result;
// with a real count none is added.
std::string to_utf8(const wchar_t *text, int count) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), n, nullptr, nullptr);
    return out;
}

// Frees the credential on every return path, wiping the secret first because CredFree only
// releases the memory.
struct CredentialOwner {
    PCREDENTIALW cred = nullptr;
    ~CredentialOwner() {
        if (cred == nullptr) return;
        if (cred->CredentialBlob != nullptr)
            SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
    }
};

}  // namespace

Result read_credential(const std::string &target, std::string &user, std::string &secret) {
    user.clear();
    secret.clear();
    std::wstring name = to_wide(target);
    if (name.empty()) return kFileNotFound;
    CredentialOwner owner;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &owner.cred)) return kFileNotFound;
    if (owner.cred->UserName != nullptr) user = to_utf8(owner.cred->UserName, -1);
    // Drops the terminator that to_utf8 keeps for a count of -1.
    if (!user.empty() && user.back() == '\0') user.pop_back();
    const BYTE *blob = owner.cred->CredentialBlob;
    const DWORD size = owner.cred->CredentialBlobSize;
    // A credential without a secret is still a success: user may be set and secret stays empty.
    if (blob == nullptr || size == 0) return kOk;
    // UTF-16: an even size with every second byte zero is how a typed
    // password (Latin letters, digits, signs) is stored.
    bool utf16 = size % 2 == 0;
    // For example, the bytes 61 00 62 00 have zeros at 1 and 3 and become "ab"; a three-byte blob
    // fails the even-size test and is copied as it is.
    for (DWORD i = 1; utf16 && i < size; i += 2) utf16 = blob[i] == 0;
    if (utf16) {
        std::wstring wide(size / 2, L'\0');
        std::memcpy(wide.data(), blob, size);
        secret = to_utf8(wide.data(), static_cast<int>(wide.size()));
        // This copy of the secret is outside what CredentialOwner wipes, so it is cleared here.
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    } else {
        secret.assign(reinterpret_cast<const char *>(blob), size);
    }
    return kOk;
}

}  // namespace tsk::plat
