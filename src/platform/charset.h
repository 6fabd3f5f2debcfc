// The system's character-set conversion: a caller's text in a named charset
// to UTF-8 (iconv on POSIX, MultiByteToWideChar on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"

namespace tsk::plat {

// Converts text in one charset to UTF-8 as it arrives in pieces. A byte that
// the system refuses becomes U+FFFD and is counted. (Bytes a charset leaves
// undefined are refused by one system and passed as C1 controls by the
// other; text::TextDecoder treats both alike.) An unfinished sequence at the
// end of a piece waits for the next piece unless the piece is the last.
class CharsetDecoder {
public:
    CharsetDecoder() = default;
    ~CharsetDecoder();
    CharsetDecoder(const CharsetDecoder &) = delete;
    CharsetDecoder &operator=(const CharsetDecoder &) = delete;

    // TSKERR_CONFIG when the system does not know the charset.
    Result open(std::string_view charset);
    void feed(std::string_view in, bool last, std::string &out);
    std::uint64_t replaced() const { return replaced_; }

private:
    std::uintptr_t handle_ = 0;  // iconv_t on POSIX, the code page on Windows
    bool open_ = false;
    std::string pending_;
    std::uint64_t replaced_ = 0;
};

// The charset the caller's texts are in when the settings name none: the
// process's ANSI code page on Windows ("utf-8" for 65001), else "utf-8".
std::string default_charset();

}  // namespace tsk::plat
