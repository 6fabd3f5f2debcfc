/*
 * Checks, repairs, decodes and writes UTF-8, and encodes labels in Punycode. utf8_sequence is the
 * one judge of what is well formed: Utf8Repair uses it to replace bad bytes in a stream, and
 * decode_utf8 uses it to refuse them. Utf8Repair carries a character split between two pieces over
 * to the next feed, so the last piece must be marked as such. punycode_encode works on code
 * points, the form decode_utf8 produces.
 */
#include "text/utf8.h"

namespace tsk::text {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// cp is not checked, so a surrogate would be written as three bytes. U+20AC takes the third branch
// and becomes E2 82 AC.
void append_utf8(char32_t cp, std::string &out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns the length of the character at the start, or 0. incomplete tells the two kinds of 0
// apart: E2 82 is a good beginning that ran out, while E2 41 is wrong whatever follows.
std::size_t utf8_sequence(std::string_view in, bool &incomplete) {
    incomplete = false;
    if (in.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(in[0]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // The range the second byte must fall in (Unicode table 3-7), which
    // rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= in.size()) {
            incomplete = true;
            return 0;
        }
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return need;
}

namespace {

// The length of the maximal ill-formed subpart at the start of in: the lead
// byte and the continuation bytes that still fit it.
std::size_t bad_subpart(std::string_view in) {
    // Three bytes are enough, as a four-byte character can go wrong at its last byte at the
    // latest. For F0 9F 41 the length 3 fails and 2 is incomplete, so F0 9F is replaced as one and
    // 41 is kept.
    for (std::size_t n = in.size() < 3 ? in.size() : 3; n > 1; --n) {
        bool incomplete = false;
        if (utf8_sequence(in.substr(0, n), incomplete) == 0 && incomplete) return n;
    }
    return 1;
}

}  // namespace

void Utf8Repair::feed(std::string_view piece, bool last, std::string &out) {
    // Bytes held from the previous piece go in front of this one.
    std::string joined;
    if (pending_size_ > 0) {
        joined.assign(pending_, pending_size_);
        joined.append(piece);
        piece = joined;
        pending_size_ = 0;
    }
    // start is the first byte not yet copied to out, so good text is appended in whole runs.
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < piece.size()) {
        if (static_cast<unsigned char>(piece[i]) < 0x80) {
            ++i;
            continue;
        }
        bool incomplete = false;
        std::size_t n = utf8_sequence(piece.substr(i), incomplete);
        if (n > 0) {
            i += n;
            continue;
        }
        out.append(piece.substr(start, i - start));
        if (incomplete && !last) {
            // At most three bytes are held, since an incomplete character lacks at least one of
            // its four. A later feed with an empty last piece turns them into one replacement.
            for (std::size_t k = i; k < piece.size(); ++k) pending_[pending_size_++] = piece[k];
            return;
        }
        out += kReplacement;
        ++replaced_;
        i += incomplete ? piece.size() - i : bad_subpart(piece.substr(i));
        start = i;
    }
    out.append(piece.substr(start));
}

std::string repair_utf8(std::string_view in, std::uint64_t &replaced) {
    Utf8Repair repair;
    std::string out;
    out.reserve(in.size());
    repair.feed(in, true, out);
    replaced = repair.replaced();
    return out;
}

bool decode_utf8(std::string_view in, std::u32string &out) {
    // On false, out keeps the characters decoded before the bad one.
    out.clear();
    while (!in.empty()) {
        bool incomplete = false;
        std::size_t n = utf8_sequence(in, incomplete);
        if (n == 0) return false;
        auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(in[i])); };
        // The masks strip the length marks from the lead byte and the top two bits from the
        // others: C3 A9 gives (3 << 6) \| 0x29 = 0xE9.
        char32_t cp = n == 1   ? b(0)
                      : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                      : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                               : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                     ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        out += cp;
        in.remove_prefix(n);
    }
    return true;
}

namespace {

// The parameters RFC 3492 fixes for Punycode; with others, decoders would read different labels.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Sets the bias for the next number from the size of this one. The first delta is damped far more,
// as it covers the jump from 0x80 to the label's first non-ASCII character.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

// Writes the ASCII characters, a '-' if there were some, then the coded rest, without the "xn--"
// prefix: "bücher" gives "bcher-kva" and "ü" gives "tda". On false, out holds a partial result.
bool punycode_encode(std::u32string_view label, std::string &out) {
    out.clear();
    for (char32_t c : label)
        if (c < 0x80) out += static_cast<char>(c);
    const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    constexpr std::uint32_t kMax = 0xFFFFFFFFu;
    while (handled < label.size()) {
        std::uint32_t m = kMax;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        // Tests by division, since the product in the next step could overflow 32 bits.
        if ((m - n) > (kMax - delta) / (handled + 1)) return false;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            // Characters below n are already placed, so each one passed moves the insertion point
            // by one; a wrap to 0 is an overflow.
            if (c < n && ++delta == 0) return false;
            if (c != n) continue;
            // Writes delta in digits of varying weight, lowest first; a digit below its threshold
            // t ends the number. In "bücher" delta is 745: 'k' leaves 21, 'v' leaves 0, and 'a'
            // ends it.
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        // This code point is finished, so the next search starts above it.
        ++delta;
        ++n;
    }
    return true;
}

}  // namespace tsk::text
