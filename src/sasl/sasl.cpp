/*
 * Builds the base64 texts of the login mechanisms, and translates mechanism names and server
 * challenges back into bits and bytes. The PLAIN, XOAUTH2 and OAUTHBEARER builders join their
 * fields in a local string, encode it with base64() and wipe that string before returning, which
 * leaves the encoded result for the caller to clear. Name lookups in both directions read one
 * table, so a new mechanism needs its bit and name there.
 */
#include "sasl/sasl.h"

#include "settings/settings.h"

#include <cstddef>
#include <cstdint>

namespace tsk::sasl {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The six-bit value of an alphabet character, else -1. '=' is also -1 here, so base64_decode deals
// with padding before it asks.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct Named {
    Mechanism bit;
    const char *name;
};
constexpr Named kNames[] = {
    {kPlain, "PLAIN"},
    {kLogin, "LOGIN"},
    {kXOAuth2, "XOAUTH2"},
    {kOAuthBearer, "OAUTHBEARER"},
};

}  // namespace

unsigned mechanism_of(std::string_view name) {
    for (const Named &n : kNames)
        if (same_name(name, n.name)) return n.bit;
    return kNone;
}

unsigned mechanisms_in(std::string_view words) {
    unsigned bits = kNone;
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && blank(words[i])) ++i;
        std::size_t start = i;
        while (i < words.size() && !blank(words[i])) ++i;
        // Trailing blanks leave an empty word, which is skipped. Unknown names add no bit: "PLAIN
        // CRAM-MD5 login" gives kPlain | kLogin, which is 3.
        if (i > start) bits |= mechanism_of(words.substr(start, i - start));
    }
    return bits;
}

// Compares the whole value, so a set of several bits, such as kPlain | kLogin, has no name and
// gives "".
const char *mechanism_name(unsigned mechanism) {
    for (const Named &n : kNames)
        if (mechanism == n.bit) return n.name;
    return "";
}

std::string base64(std::string_view bytes) {
    std::string out;
    // Four characters for each group of three bytes, begun or full: 4 bytes need (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the uint8_t casts, a negative char would be sign-extended and its ones would
        // spoil the neighbouring bytes of v.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                          static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One or two bytes are left over; '=' fills the group up to four characters: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects four characters at a time in acc and writes up to three bytes per group. On false, out
// may already hold the bytes of earlier groups, so callers must go by the result. Empty or
// all-blank text succeeds with an empty out.
bool base64_decode(std::string_view text, std::string &out) {
    out.clear();
    std::uint32_t acc = 0;
    int have = 0;     // characters in the current group of four
    int padding = 0;  // '=' seen; only more '=' may follow
    for (char c : text) {
        if (blank(c)) continue;
        if (c == '=') {
            // One character carries only six bits, too few for a byte, so padding needs at least
            // two before it.
            if (have < 2) return false;
            ++padding;
            ++have;
        } else {
            int v = value_of(c);
            if (v < 0 || padding != 0) return false;
            acc = acc << 6 | static_cast<std::uint32_t>(v);
            ++have;
        }
        if (have == 4) {
            // Padding added nothing to acc, so the shift puts the data where a full group has it.
            // For "TQ==", acc is 19 * 64 + 16 = 1232; shifted left by 12 and right by 16 it gives
            // 77, 'M'.
            acc <<= 6 * padding;
            out += static_cast<char>(acc >> 16 & 0xff);
            if (padding < 2) out += static_cast<char>(acc >> 8 & 0xff);
            if (padding < 1) out += static_cast<char>(acc & 0xff);
            acc = 0;
            have = 0;
            if (padding > 0) padding = -1;  // a padded group ends the text
        }
    }
    return have == 0;
}

std::string plain_response(std::string_view user, std::string_view password) {
    std::string raw;
    // The exact size is reserved so that appending never reallocates, which would leave an unwiped
    // copy of the password behind.
    raw.reserve(user.size() + password.size() + 2);
    raw += '\0';
    raw += user;
    raw += '\0';
    raw += password;
    std::string out = base64(raw);
    wipe(raw);
    return out;
}

std::string login_response(std::string_view answer) { return base64(answer); }

std::string xoauth2_response(std::string_view user, std::string_view token) {
    std::string raw = "user=";
    raw += user;
    // The literal is split because 'a' is a hex digit: joined, "\x01a" would be read as one
    // escape.
    raw += "\x01" "auth=Bearer ";
    raw += token;
    raw += "\x01\x01";
    std::string out = base64(raw);
    wipe(raw);
    return out;
}

std::string oauthbearer_response(std::string_view user, std::string_view host,
                                 unsigned port, std::string_view token) {
    std::string raw = "n,a=";
    // ',' ends a field of this header and '=' starts an escape, so neither may appear bare:
    // "a,b=c" becomes "a=2Cb=3Dc".
    for (char c : user) {
        if (c == ',')
            raw += "=2C";
        else if (c == '=')
            raw += "=3D";
        else
            raw += c;
    }
    raw += ",\x01host=";
    raw += host;
    raw += "\x01port=";
    raw += std::to_string(port);
    raw += "\x01" "auth=Bearer ";
    raw += token;
    raw += "\x01\x01";
    std::string out = base64(raw);
    wipe(raw);
    return out;
}

void wipe(std::string &text) { cfg::wipe_text(text); }

}  // namespace tsk::sasl
