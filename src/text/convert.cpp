/*
 * Turns text into UTF-8 piece by piece, after open has chosen between repairing UTF-8 and the
 * system's converter, and counts the replacements made on the chosen path.
 */
#include "text/convert.h"

namespace tsk::text {

bool is_utf8_name(std::string_view charset) {
    std::string name;
    for (char c : charset) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return name == "utf-8" || name == "utf8" || name == "cp65001";
}

bool defines_c1(std::string_view charset) {
    std::string name;
    for (char c : charset) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    // Prefixes, so "ISO-8859-15" and "latin1" both match.
    for (std::string_view iso : {"iso-8859", "iso8859", "iso_8859", "latin"})
        if (name.compare(0, iso.size(), iso) == 0) return true;
    return false;
}

Result TextDecoder::open(std::string_view charset) {
    // Clears the state of an earlier text, so a decoder can be opened again.
    repair_ = Utf8Repair{};
    c1_replaced_ = 0;
    utf8_ = is_utf8_name(charset);
    keep_c1_ = utf8_ || defines_c1(charset);
    return utf8_ ? kOk : system_.open(charset);
}

void TextDecoder::feed(std::string_view in, bool last, std::string &out) {
    if (utf8_) {
        repair_.feed(in, last, out);
        return;
    }
    // out may already hold text; the scan below must leave that alone. A new C2 81 is replaced and
    // counted, while C2 A9 stays.
    const std::size_t from = out.size();
    system_.feed(in, last, out);
    if (keep_c1_) return;
    // The converters append whole characters: a C1 control is C2 80..9F.
    for (std::size_t i = out.find('\xC2', from); i != std::string::npos && i + 1 < out.size();
         i = out.find('\xC2', i + 1)) {
        const auto next = static_cast<unsigned char>(out[i + 1]);
        if (next < 0x80 || next > 0x9F) continue;
        out.replace(i, 2, kReplacement);
        ++c1_replaced_;
    }
}

std::uint64_t TextDecoder::replaced() const {
    return utf8_ ? repair_.replaced() : system_.replaced() + c1_replaced_;
}

}  // namespace tsk::text
