// The caller's texts in the charset the settings name, to UTF-8. UTF-8 itself
// is repaired here; every other charset goes through the system's converter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "platform/charset.h"
#include "text/utf8.h"

namespace tsk::text {

// "utf-8", "utf8" or "cp65001", in any case.
bool is_utf8_name(std::string_view charset);

// Whether the charset defines the C1 controls U+0080..U+009F (the ISO 8859
// family). In every other charset a C1 control in the converted text comes
// from a byte the charset leaves undefined (0x81 in windows-1252, 0x80 in
// Shift_JIS), which one system refuses and the other passes as a control:
// here it is invalid on both.
bool defines_c1(std::string_view charset);

class TextDecoder {
public:
    // TSKERR_CONFIG for a charset the system does not know.
    Result open(std::string_view charset);
    // As plat::CharsetDecoder::feed: appends UTF-8 to out.
    void feed(std::string_view in, bool last, std::string &out);
    std::uint64_t replaced() const;

private:
    bool utf8_ = true;
    bool keep_c1_ = true;
    std::uint64_t c1_replaced_ = 0;
    Utf8Repair repair_;
    plat::CharsetDecoder system_;
};

}  // namespace tsk::text
