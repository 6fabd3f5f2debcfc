#include "frame/detail.h"

#include <cstring>

namespace tsk::detail {

namespace {

constexpr std::size_t kDetailSize = 512;

// Plain arrays: nothing to destroy when a thread ends or the library is
// unloaded while threads still run.
thread_local Result t_code = kOk;
thread_local char t_text[kDetailSize];
thread_local std::size_t t_size = 0;

}  // namespace

void set(Result code, std::string_view text) {
    std::size_t n = text.size() < kDetailSize ? text.size() : kDetailSize;
    std::memcpy(t_text, text.data(), n);
    // A control byte (a server's text) must not break the line it lands in.
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(t_text[i]) < 0x20 || t_text[i] == 0x7F) t_text[i] = ' ';
    t_size = n;
    t_code = code;
}

void clear() {
    t_code = kOk;
    t_size = 0;
}

std::string_view get(Result code) {
    if (code == kOk || code != t_code) return {};
    return std::string_view(t_text, t_size);
}

}  // namespace tsk::detail
