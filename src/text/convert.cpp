#include "text/convert.h"

namespace tsk::text {

bool is_utf8_name(std::string_view charset) {
    std::string name;
    for (char c : charset) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return name == "utf-8" || name == "utf8" || name == "cp65001";
}

Result TextDecoder::open(std::string_view charset) {
    repair_ = Utf8Repair{};
    utf8_ = is_utf8_name(charset);
    return utf8_ ? kOk : system_.open(charset);
}

void TextDecoder::feed(std::string_view in, bool last, std::string &out) {
    if (utf8_) repair_.feed(in, last, out);
    else system_.feed(in, last, out);
}

std::uint64_t TextDecoder::replaced() const {
    return utf8_ ? repair_.replaced() : system_.replaced();
}

}  // namespace tsk::text
