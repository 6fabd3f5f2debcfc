/*
 * Gathers a command's first line across chunks in one fixed allocation and zeroes it after use:
 * feed fills text_ until a newline or the limit, then take hands the line out.
 */
#include "platform/command_output.h"

#include <cstring>

namespace tsk::plat {

void wipe_bytes(void *p, std::size_t n) {
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

FirstLine::~FirstLine() {
    // Grown to its capacity so that the wipe also covers bytes past the current length.
    text_.resize(text_.capacity());
    wipe_bytes(text_.data(), text_.size());
}

void FirstLine::feed(const char *data, std::size_t n) {
    if (complete_ || too_long_) return;
    const void *nl = std::memchr(data, '\n', n);
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - data) : n;
    if (text_.size() + take > kMaxCommandLine) {
        too_long_ = true;
        return;
    }
    text_.append(data, take);
    complete_ = nl != nullptr;
}

void FirstLine::take(std::string &out) {
    std::size_t n = text_.size();
    if (n > 0 && text_[n - 1] == '\r') --n;
    out.assign(text_.data(), n);
    wipe_bytes(text_.data(), text_.size());
    text_.clear();
}

}  // namespace tsk::plat
