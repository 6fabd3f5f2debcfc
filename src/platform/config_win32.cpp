// Win32 side of the settings and log helpers.

#include <windows.h>
#include <wincred.h>

#include <cstring>

#include "platform/config_env.h"

namespace tsk::plat {

bool env_text(const char *name, std::string &out) {
    DWORD need = GetEnvironmentVariableA(name, nullptr, 0);
    if (need <= 1) return false;  // unset, or set to nothing
    std::string value(need, '\0');
    DWORD got = GetEnvironmentVariableA(name, value.data(), need);
    if (got == 0 || got >= need) return false;
    value.resize(got);
    out = std::move(value);
    return true;
}

bool home_folder(std::string &out) { return env_text("USERPROFILE", out); }

bool module_folder(std::string &out) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&module_folder), &self))
        return false;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::string full(path, n);
    std::size_t cut = full.find_last_of("\\/");
    if (cut == std::string::npos) return false;
    out = full.substr(0, cut + 1);
    return true;
}

bool absolute_path(const std::string &path) {
    if (path.size() >= 1 && (path[0] == '\\' || path[0] == '/')) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}
char path_separator() { return '\\'; }

Result read_small_file(const char *path, std::size_t cap, std::string &out, bool &others_read) {
    out.clear();
    others_read = false;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NOT_ENOUGH_MEMORY) return err;
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? kFileNotFound
                                                                           : kAccessDenied;
    }
    Result rc = kOk;
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
        static_cast<unsigned long long>(size.QuadPart) > cap) {
        rc = kAccessDenied;
    } else {
        out.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t have = 0;
        while (have < out.size()) {
            DWORD n = 0;
            if (!ReadFile(h, out.data() + have, static_cast<DWORD>(out.size() - have), &n,
                          nullptr)) {
                rc = kAccessDenied;
                break;
            }
            if (n == 0) break;
            have += n;
        }
        out.resize(have);
    }
    CloseHandle(h);
    return rc;
}

void utc_now(UtcTime &out) {
    SYSTEMTIME st;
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
    handle_ = kNone;
}

Result open_append(const char *path, AppendFile &out) {
    out.close();
    // Append-only access: the system puts every write at the current end.
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return kOk;
}

Result append(AppendFile &file, const void *data, std::size_t n) {
    if (!file.is_open()) return kInvalidParameter;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD w = 0;
        DWORD want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(n);
        if (!WriteFile(reinterpret_cast<HANDLE>(file.handle_), p, want, &w, nullptr))
            return GetLastError();
        if (w == 0) return kDiskFull;
        p += w;
        n -= w;
    }
    return kOk;
}

bool has_credential_store() { return true; }

namespace {

std::wstring to_wide(const std::string &text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string to_utf8(const wchar_t *text, int count) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), n, nullptr, nullptr);
    return out;
}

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
    if (!user.empty() && user.back() == '\0') user.pop_back();
    const BYTE *blob = owner.cred->CredentialBlob;
    const DWORD size = owner.cred->CredentialBlobSize;
    if (blob == nullptr || size == 0) return kOk;
    // UTF-16: an even size with every second byte zero is how a typed
    // password (Latin letters, digits, signs) is stored.
    bool utf16 = size % 2 == 0;
    for (DWORD i = 1; utf16 && i < size; i += 2) utf16 = blob[i] == 0;
    if (utf16) {
        std::wstring wide(size / 2, L'\0');
        std::memcpy(wide.data(), blob, size);
        secret = to_utf8(wide.data(), static_cast<int>(wide.size()));
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    } else {
        secret.assign(reinterpret_cast<const char *>(blob), size);
    }
    return kOk;
}

}  // namespace tsk::plat
