#include "net/host_text.h"

namespace tsk::net {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && digit(text[i]) && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
        std::size_t n = i - start;
        if (n == 0 || value > 255 || (n > 1 && text[start] == '0')) return false;
        if (++parts == 4) return i == text.size();
        if (i >= text.size() || text[i] != '.') return false;
        ++i;
    }
}

// Groups of one to four hex digits split by ":", one "::" at most, the last
// 32 bits optionally as a dotted IPv4 address: eight groups in all.
bool ipv6(std::string_view text) {
    if (text.size() < 2) return false;
    int groups = 0;
    bool gap = false;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        gap = true;
        i = 2;
        if (i == text.size()) return true;
    } else if (text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() && hex(text[i]) && i - start < 4) ++i;
        if (i < text.size() && text[i] == '.') {
            // The dotted tail: the rest of the text, worth two groups.
            if (!ipv4(text.substr(start))) return false;
            groups += 2;
            break;
        }
        if (i == start) return false;
        ++groups;
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;  // a single trailing colon
        }
    }
    return gap ? groups <= 7 : groups == 8;
}

bool name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            if (label == 0 || text[i - 1] == '-') return false;
            label = 0;
        } else if (letter(c) || digit(c) || c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0 && text.back() != '-';
}

// One to four parts, each decimal, octal or hexadecimal ("0x" and hex
// digits): what the lenient system parsers read as an IPv4 address.
bool numeric_like(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(i, end - i);
        if (++parts > 4 || part.empty()) return false;
        bool is_hex = part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        for (std::size_t k = is_hex ? 2 : 0; k < part.size(); ++k)
            if (!(is_hex ? hex(part[k]) : digit(part[k]))) return false;
        i = end + 1;
    }
    return true;
}

}  // namespace

std::string_view without_root_dot(std::string_view text) {
    if (text.size() > 1 && text.back() == '.' && text[text.size() - 2] != '.')
        text.remove_suffix(1);
    return text;
}

HostForm host_form(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return ipv6(text.substr(1, text.size() - 2)) ? HostForm::Ipv6 : HostForm::Invalid;
    if (ipv4(text)) return HostForm::Ipv4;
    if (text.find(':') != std::string_view::npos)
        return ipv6(text) ? HostForm::Ipv6 : HostForm::Invalid;
    std::string_view bare = without_root_dot(text);
    if (!name(bare)) return HostForm::Invalid;
    // Not a dotted address, yet a system parser would take it as one
    // ("2134704385", "127.1", "127.061.1.1", "0x7f.61.1.1", "0x7f"); and a
    // top-level label is never all digits.
    std::string_view top = bare.substr(bare.find_last_of('.') + 1);
    bool numeric_top = true;
    for (char c : top) numeric_top = numeric_top && digit(c);
    return numeric_top || numeric_like(bare) ? HostForm::Invalid : HostForm::Name;
}

}  // namespace tsk::net
