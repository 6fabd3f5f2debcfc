// UTF-8 checks and repair, and the Punycode form of a domain label. Pure
// functions: no I/O, no allocation beyond the strings they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsk::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii(std::string_view text);

// Appends the UTF-8 form of one code point (no check: the caller passes a
// scalar value).
void append_utf8(char32_t cp, std::string &out);

// Repairs UTF-8 that arrives in pieces. Well-formed sequences pass as they
// are; each maximal ill-formed subpart (a stray continuation byte, a lead
// byte without its continuations, an overlong form, a surrogate, a value past
// U+10FFFF, the bytes C0, C1, F5..FF) becomes one U+FFFD and is counted.
// An unfinished sequence at the end of a piece waits for the next piece,
// unless the piece is the last one.
class Utf8Repair {
public:
    void feed(std::string_view in, bool last, std::string &out);
    std::uint64_t replaced() const { return replaced_; }

private:
    char pending_[4] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t replaced_ = 0;
};

// The whole text repaired; replaced counts the U+FFFD written for bad bytes.
std::string repair_utf8(std::string_view in, std::uint64_t &replaced);

// The length of the well-formed sequence at the start of in, or 0 when it
// starts with an ill-formed one; incomplete is set when in ends inside a
// sequence that could still be completed.
std::size_t utf8_sequence(std::string_view in, bool &incomplete);

// Decodes well-formed UTF-8 into code points; false on any ill-formed byte.
bool decode_utf8(std::string_view in, std::u32string &out);

// The Punycode (RFC 3492) form of one label given as code points, without
// the "xn--" prefix; false when it would overflow.
bool punycode_encode(std::u32string_view label, std::string &out);

}  // namespace tsk::text
