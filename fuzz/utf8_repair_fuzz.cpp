// The UTF-8 repair against a model and its own promises:
// - the output is well-formed UTF-8 (a strict decoder takes all of it);
// - well-formed input comes out unchanged with nothing counted;
// - the output is the input's well-formed sequences in order, with one
//   U+FFFD per counted replacement between them: taking every U+FFFD out of
//   the output and every ill-formed subpart out of the input (by a slow
//   byte-by-byte model) leaves the same bytes;
// - feeding the input in pieces (cut where the first byte says) gives the
//   same output and count as feeding it whole;
// - the Punycode form of the decoded text is its basic code points, a
//   hyphen, then only letters and digits, present when anything is not basic.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

// Well-formed sequences by the table of the standard, one byte at a time.
std::size_t model_sequence(const unsigned char *p, std::size_t n) {
    if (n == 0) return 0;
    unsigned b = p[0];
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b == 0xE0) need = 3, lo = 0xA0;
    else if (b == 0xED) need = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) need = 3;
    else if (b == 0xF0) need = 4, lo = 0x90;
    else if (b == 0xF4) need = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) need = 4;
    else return 0;
    if (n < need) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < need; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return need;
}

std::string well_formed_only(const std::string &in, std::uint64_t &bad) {
    std::string out;
    bad = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = model_sequence(p + i, in.size() - i);
        if (n > 0) {
            out.append(in, i, n);
            i += n;
        } else {
            ++i;
            ++bad;  // counts bytes: at least one per replaced subpart
        }
    }
    return out;
}

std::string without_replacements(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 3, tsk::text::kReplacement) == 0) {
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut_step = 1 + data[0] % 7;
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::uint64_t replaced = 0;
    const std::string out = tsk::text::repair_utf8(in, replaced);
    std::u32string points;
    FUZZ_CHECK(tsk::text::decode_utf8(out, points));

    std::uint64_t bad_bytes = 0;
    const std::string kept = well_formed_only(in, bad_bytes);
    FUZZ_CHECK(replaced <= bad_bytes);
    FUZZ_CHECK((replaced == 0) == (bad_bytes == 0));
    if (replaced == 0) FUZZ_CHECK(out == in);
    FUZZ_CHECK(without_replacements(out) == without_replacements(kept));

    tsk::text::Utf8Repair pieces;
    std::string joined;
    for (std::size_t at = 0; at < in.size(); at += cut_step)
        pieces.feed(std::string_view(in).substr(at, cut_step), at + cut_step >= in.size(), joined);
    if (in.empty()) pieces.feed({}, true, joined);
    FUZZ_CHECK(joined == out);
    FUZZ_CHECK(pieces.replaced() == replaced);

    // Punycode: the basic code points as they are, a hyphen when there are
    // any, then digits a-z 0-9 only.
    std::string code;
    std::size_t basic = 0;
    for (char32_t c : points) basic += c < 0x80;
    if (points.size() < 64 && tsk::text::punycode_encode(points, code)) {
        std::size_t digits_from = basic > 0 ? basic + 1 : 0;
        FUZZ_CHECK(code.size() >= digits_from);
        if (basic > 0) FUZZ_CHECK(code[basic] == '-');
        for (std::size_t i = digits_from; i < code.size(); ++i)
            FUZZ_CHECK((code[i] >= 'a' && code[i] <= 'z') || (code[i] >= '0' && code[i] <= '9'));
        FUZZ_CHECK((code.size() > digits_from) == (basic < points.size()));
    }
    return 0;
}
