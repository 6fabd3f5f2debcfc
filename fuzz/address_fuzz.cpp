// Address clean-up and list splitting against reference models.
// First byte even: the rest is a raw list. Its entries must be those of a
// plain splitter (separators "," and ";" outside double quotes, a backslash
// inside quotes taking the next byte, empty entries skipped), and each
// entry's bare address that of a model: a bracketed address holding an
// at-sign wins; otherwise quoted strings and comments are dropped and the
// address is a plain scan around the first at-sign left (bytes from 0x80 up
// belong to the address; blanks, control bytes and the display brackets and
// quotes end it).
// First byte odd: the rest describes recipients; each becomes
// "Display, Name" <local@domain> with any bytes in the quoted name (quotes and
// backslashes escaped), joined by "," or ";". Splitting and clean-up must give
// back exactly the addresses, in order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "smtp/address.h"

namespace {

std::vector<std::string> model_split(std::string_view list) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (quoted && c == '\\') {
            cur += c;
            if (i + 1 < list.size()) cur += list[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == ';')) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool ends_address(unsigned char c, bool left) {
    if (c <= 32) return true;
    if (c == '"') return true;
    return left ? (c == '<' || c == '(') : (c == '>' || c == ')');
}

// The entry with quoted strings and comments marked: kind[i] is 'p' for a
// byte in plain text, 'd' for one in display text (quotes, comments and their
// delimiters). A backslash inside display text takes the next byte along.
std::string model_kinds(const std::string &e) {
    std::string kind(e.size(), 'p');
    bool quoted = false;
    int depth = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        bool inside = quoted || depth > 0;
        if (inside && c == '\\' && i + 1 < e.size()) {
            kind[i] = kind[i + 1] = 'd';
            ++i;
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (depth > 0) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
        } else {
            continue;
        }
        kind[i] = 'd';
    }
    return kind;
}

std::string model_normalize(const std::string &entry) {
    if (entry.find('@') == std::string::npos) return entry.substr(0, entry.find_first_of("\r\n"));
    const std::string kind = model_kinds(entry);
    // First plain "<" whose closing plain ">" (marks taken afresh from the
    // bracket on) encloses an at-sign.
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (kind[i] != 'p' || entry[i] != '<') continue;
        const std::string inner = entry.substr(i + 1);
        const std::string inner_kind = model_kinds(inner);
        std::size_t close = std::string::npos;
        for (std::size_t j = 0; j < inner.size(); ++j)
            if (inner_kind[j] == 'p' && inner[j] == '>') {
                close = j;
                break;
            }
        if (close == std::string::npos) continue;
        std::string body = inner.substr(0, close);
        if (body.find('@') == std::string::npos) continue;
        body = body.substr(0, body.find_first_of("\r\n"));
        while (!body.empty() && static_cast<unsigned char>(body.front()) <= 32) body.erase(0, 1);
        while (!body.empty() && static_cast<unsigned char>(body.back()) <= 32) body.pop_back();
        return body;
    }
    std::string plain;
    for (std::size_t i = 0; i < entry.size(); ++i)
        if (kind[i] == 'p') plain += entry[i];
    std::size_t at = plain.find('@');
    if (at == std::string::npos) return plain.substr(0, plain.find_first_of("\r\n"));
    std::size_t start = at;
    while (start > 0 && !ends_address(static_cast<unsigned char>(plain[start - 1]), true)) --start;
    std::size_t end = at + 1;
    while (end < plain.size() && !ends_address(static_cast<unsigned char>(plain[end]), false))
        ++end;
    return plain.substr(start, end - start);
}

std::vector<std::string> split_and_clean(const std::string &list, bool clean) {
    std::vector<std::string> out;
    std::string_view rest = list;
    for (std::string_view e = tsk::NextListEntry(rest); !e.empty(); e = tsk::NextListEntry(rest)) {
        std::string text(e);
        if (clean) tsk::NormalizeAddress(text.data());
        out.push_back(text.c_str());  // as far as its terminator
    }
    FUZZ_CHECK(rest.empty());
    return out;
}

// A byte that may stand in the bare address: neither an end byte nor "@".
char address_byte(unsigned char b) {
    if (ends_address(b, true) || ends_address(b, false) || b == '@' || b == ',' || b == ';')
        return static_cast<char>(b % 26 + 'a');
    return static_cast<char>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // A list is a C string.
    rest.resize(std::strlen(rest.c_str()));

    if ((data[0] & 1) == 0) {
        std::vector<std::string> entries = model_split(rest);
        FUZZ_CHECK(split_and_clean(rest, false) == entries);
        std::vector<std::string> bare;
        for (const std::string &e : entries) bare.push_back(model_normalize(e).c_str());
        FUZZ_CHECK(split_and_clean(rest, true) == bare);
        return 0;
    }

    // Recipients: each as name length, local length, domain length, then
    // the bytes, taken from the input in turn.
    std::vector<std::string> want;
    std::string list;
    std::size_t i = 0;
    auto next = [&](void) -> unsigned char { return i < rest.size() ? rest[i++] : 'x'; };
    while (i + 3 <= rest.size()) {
        std::size_t name_len = next() % 16, local_len = next() % 12 + 1, domain_len = next() % 12 + 1;
        std::string name, address;
        for (std::size_t k = 0; k < name_len; ++k) {
            char c = static_cast<char>(next());
            if (c == '@') c = ',';  // the first at-sign must be the address's
            if (c == '"' || c == '\\') name += '\\';
            name += c;
        }
        for (std::size_t k = 0; k < local_len; ++k) address += address_byte(next());
        address += '@';
        for (std::size_t k = 0; k < domain_len; ++k) address += address_byte(next());
        if (!list.empty()) list += (name_len & 1) ? ";" : ", ";
        list += "\"" + name + "\" <" + address + ">";
        want.push_back(address);
    }
    FUZZ_CHECK(split_and_clean(list, true) == want);
    return 0;
}
