/*
 * Judges a finished TLS handshake from plain facts and answers with the first rule broken, or ok.
 * The checks on session, chain and name share no state, so they can run in any order. The name
 * check first tries to read the server's name as an IP literal, and the outcome decides whether
 * raw address bytes or DNS texts are compared. The parsers are strict: a text that is neither a
 * well-formed address nor a DNS name matches nothing.
 */
#include "tlspolicy/policy.h"

namespace tsk::tlspolicy {

namespace {

// Changes A-Z only and ignores the locale, so bytes above 127 compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four decimal parts of 0-255 without leading zeros, nothing else.
bool parse_ipv4(std::string_view text, unsigned char out[4]) {
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        // At most three digits are taken, so value stays at 999 or less and cannot overflow; a
        // fourth digit then fails as a missing dot or as text left over.
        while (i < text.size() && is_digit(text[i]) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
        // Parts are stored as they are read, so out may be partly written when a later part fails.
        out[part++] = static_cast<unsigned char>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

// Groups of one to four hex digits, at most one "::", an optional dotted
// IPv4 tail; no zone.
bool parse_ipv6(std::string_view text, unsigned char out[16]) {
    // Groups collect here, and out is written only after the whole text has passed.
    unsigned char bytes[16] = {};
    int filled = 0;      // bytes written
    int gap = -1;        // where "::" stands, in bytes
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        if (filled >= 16) return false;
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 4)
            value = value * 16 + static_cast<unsigned>(hex_value(text[i++]));
        if (i < text.size() && text[i] == '.') {
            // The last 32 bits in dotted form.
            if (filled > 12) return false;
            // The digits before the dot were read as hex above; parse_ipv4 reads them again from
            // start as decimal, and fails unless they run to the end of the text.
            if (!parse_ipv4(text.substr(start), bytes + filled)) return false;
            filled += 4;
            i = text.size();
            break;
        }
        if (i == start) return false;
        bytes[filled++] = static_cast<unsigned char>(value >> 8);
        bytes[filled++] = static_cast<unsigned char>(value & 0xff);
        if (i == text.size()) break;
        // A fifth hex digit in a group ends here too, since the loop above stops after four.
        if (text[i] != ':') return false;
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return false;
            gap = filled;
            ++i;
        } else if (i == text.size()) {
            return false;  // a single trailing colon
        }
    }
    if (gap < 0 && filled != 16) return false;
    if (gap >= 0 && filled > 14) return false;  // "::" stands for at least one group
    // Bytes before the gap go to the front of out, those after it to the end, with zeros between.
    // For "2001:db8::1", filled is 6 and gap is 4, so head is 4 and tail is 2: the last group
    // lands in out[14] and out[15].
    int tail = gap < 0 ? 0 : filled - gap;
    for (int k = 0; k < 16; ++k) out[k] = 0;
    int head = gap < 0 ? filled : gap;
    for (int k = 0; k < head; ++k) out[k] = bytes[k];
    for (int k = 0; k < tail; ++k) out[16 - tail + k] = bytes[head + k];
    return true;
}

// Letters, digits and hyphens in non-empty labels; one trailing dot already
// removed by the caller. The last label must not be all digits: such a text
// is a malformed address, never a DNS name.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    bool all_digits = true;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            // Starts afresh with each label, so after the loop it speaks for the last label only.
            all_digits = true;
            continue;
        }
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '-' && c != '_') return false;
        if (!is_digit(c)) all_digits = false;
        if (++label > 63) return false;
    }
    // An empty last label means a dot is still at the end, as when the name came with two.
    return label != 0 && !all_digits;
}

std::string_view without_trailing_dot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

// The texts are literals, so the caller may keep the pointer and must not free it. The switch has
// no default, which lets a compiler warn when a new verdict has no text.
const char *reason(Verdict v) {
    switch (v) {
    case Verdict::ok: return "";
    case Verdict::old_protocol: return "the server offered only a protocol older than TLS 1.2";
    case Verdict::weak_exchange: return "the server's key exchange is too weak (DH under 2048 bits or EC under 256)";
    case Verdict::weak_signature: return "a certificate of the server's chain is signed with MD5 or SHA-1";
    case Verdict::weak_key: return "a certificate of the server's chain has a key that is too short";
    case Verdict::no_name: return "no server name to check the certificate against";
    case Verdict::name_mismatch: return "the certificate is not for the server's name (no matching subjectAltName)";
    }
    return "";
}

// The version is judged first, so an old protocol is reported even if the exchange is weak as
// well. Wire versions compare as numbers: 0x0302 fails and 0x0304 passes.
Verdict check_session(unsigned protocol, KeyType exchange, unsigned exchange_bits) {
    if (protocol < kTls12) return Verdict::old_protocol;
    // A finite-field group of unknown size counts as a small one; the curves
    // a client offers are all of 256 bits or more, so an unknown one passes.
    if (exchange == KeyType::dh && exchange_bits < 2048) return Verdict::weak_exchange;
    if (exchange == KeyType::ec && exchange_bits != 0 && exchange_bits < 256)
        return Verdict::weak_exchange;
    return Verdict::ok;
}

// Stops at the first certificate that fails, looking at its signature before its key. An RSA, DSA,
// DH or EC key whose size was left at 0 counts as too short.
Verdict check_chain(std::span<const CertFacts> chain) {
    for (const CertFacts &cert : chain) {
        if (cert.signature == Hash::md5 || cert.signature == Hash::sha1)
            return Verdict::weak_signature;
        switch (cert.key) {
        case KeyType::rsa:
        case KeyType::dsa:
        case KeyType::dh:
            if (cert.key_bits < 2048) return Verdict::weak_key;
            break;
        case KeyType::ec:
            if (cert.key_bits < 256) return Verdict::weak_key;
            break;
        case KeyType::other:
            break;
        }
    }
    return Verdict::ok;
}

std::size_t parse_ip(std::string_view text, unsigned char out[16]) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        return parse_ipv6(text, out) ? 16 : 0;
    }
    // A failed IPv4 attempt may leave bytes in out; that does no harm, as a successful parse_ipv6
    // sets all 16.
    if (parse_ipv4(text, out)) return 4;
    if (text.find(':') != std::string_view::npos && parse_ipv6(text, out)) return 16;
    return 0;
}

bool dns_matches(std::string_view pattern, std::string_view host) {
    pattern = without_trailing_dot(pattern);
    host = without_trailing_dot(host);
    if (!is_dns_name(host)) return false;
    if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
        std::string_view rest = pattern.substr(2);
        // "*" over exactly one label, and never right over the top level.
        if (rest.find('.') == std::string_view::npos || !is_dns_name(rest)) return false;
        std::size_t dot = host.find('.');
        if (dot == std::string_view::npos || dot == 0) return false;
        // For "*.example.com", the host "a.example.com" leaves "example.com" and matches, while
        // "a.b.example.com" leaves "b.example.com" and does not.
        return same_ignoring_case(host.substr(dot + 1), rest);
    }
    // A "*" anywhere but as the whole first label fails is_dns_name, so it is never taken as a
    // wildcard.
    return is_dns_name(pattern) && same_ignoring_case(pattern, host);
}

Verdict check_name(std::string_view server, std::span<const AltName> names) {
    if (server.empty()) return Verdict::no_name;
    unsigned char ip[16];
    std::size_t ip_len = parse_ip(server, ip);
    for (const AltName &name : names) {
        if (ip_len != 0) {
            if (name.ip && name.value.size() == ip_len &&
                name.value == std::string_view(reinterpret_cast<const char *>(ip), ip_len))
                return Verdict::ok;
        } else if (!name.ip && dns_matches(name.value, server)) {
            return Verdict::ok;
        }
    }
    return Verdict::name_mismatch;
}

}  // namespace tsk::tlspolicy
