// The tool's entries into the shared library (see private_api.h).

#include "frame/private_api.h"

#include <cstring>
#include <string>

#include "frame/detail.h"
#include "frame/progress.h"
#include "settings/check.h"
#include "settings/credentials.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace {

// Carries the caller's hook and context through the single void pointer that check_settings passes
// along. The instance is a local of tessik32_private_check, so the pointer is good only until that
// call returns.
struct CheckTarget {
    tsk::priv::CheckHook hook;
    void *context;
};

// Turns the C++ strings of a finding into C strings for the hook. The pointers belong to those
// strings, so a hook that wants to keep the text after it returns must copy it.
void forward_finding(void *context, const std::string &file, unsigned line, const std::string &text) {
    auto *target = static_cast<CheckTarget *>(context);
    target->hook(target->context, file.c_str(), line, text.c_str());
}

}  // namespace

extern "C" {

TESSIK_PRIVATE void tessik32_private_progress(tsk::priv::ProgressHook hook, void *context) {
    tsk::progress::set(hook, context);
}

TESSIK_PRIVATE void tessik32_private_transcript(tsk::priv::TranscriptHook hook, void *context) {
    tsk::cfg::set_mirror(hook, context);
}

TESSIK_PRIVATE std::uint32_t tessik32_private_overrides(const char *lines) {
    try {
        // Null becomes an empty view first, because building a string_view from a null pointer is
        // undefined.
        return tsk::cfg::set_overrides(lines == nullptr ? std::string_view() : lines);
    } catch (...) {
        // An exception of any type ends here as this one code, since none may cross the C
        // interface.
        return tsk::kNotEnoughMemory;
    }
}

TESSIK_PRIVATE std::size_t tessik32_private_detail(std::uint32_t code, char *text,
                                                   std::size_t capacity) {
    // Tested first because capacity - 1 would wrap to a huge number for 0; text stays untouched.
    if (text == nullptr || capacity == 0) return 0;
    std::string_view why = tsk::detail::get(code);
    // One byte is kept for the NUL: with capacity 8, a detail of 20 bytes is cut to 7, and 7 is
    // returned, not 20.
    std::size_t n = why.size() < capacity - 1 ? why.size() : capacity - 1;
    if (n > 0) std::memcpy(text, why.data(), n);
    text[n] = '\0';
    return n;
}

TESSIK_PRIVATE std::uint32_t tessik32_private_check(const char *path, const char *protocol,
                                                    const char *host, tsk::priv::CheckHook hook,
                                                    void *context) {
    if (hook == nullptr) return tsk::kInvalidParameter;
    try {
        CheckTarget target{hook, context};
        // Only the exact lower-case "pop3" selects POP3; null or any other spelling falls to SMTP.
        auto kind = protocol != nullptr && std::strcmp(protocol, "pop3") == 0
                        ? tsk::cfg::Protocol::Pop3
                        : tsk::cfg::Protocol::Smtp;
        return tsk::cfg::check_settings(path == nullptr ? "" : path, kind,
                                        host == nullptr ? "" : host,
                                        tsk::cfg::kSystemSettingsFile, forward_finding, &target);
    } catch (...) {
        return tsk::kNotEnoughMemory;
    }
}

}  // extern "C"

extern "C" TESSIK_PRIVATE std::uint32_t tessik32_private_has_secret(const char *protocol,
                                                                    const char *host) {
    try {
        auto kind = protocol != nullptr && std::strcmp(protocol, "pop3") == 0
                        ? tsk::cfg::Protocol::Pop3
                        : tsk::cfg::Protocol::Smtp;
        tsk::cfg::HostSettings settings;
        if (tsk::Result r = tsk::cfg::load_host_settings(kind, host == nullptr ? "" : host, settings);
            r != tsk::kOk)
            return r;
        // The || binds before the ?:, so either source alone gives 1.
        return tsk::cfg::has_password_source(settings) || tsk::cfg::has_token_source(settings) ? 1 : 0;
    } catch (...) {
        return tsk::kNotEnoughMemory;
    }
}
