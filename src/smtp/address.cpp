#include "smtp/address.h"

#include <cstring>

#include "smtp/command.h"

namespace tsk {

namespace {

// Bytes from 0x80 up belong to the address (UTF-8 names): only blanks and
// control bytes end it.
bool blank_or_below(char c) { return static_cast<unsigned char>(c) <= 32; }
bool ends_local_part(char c) { return c == '<' || c == '(' || c == '"' || blank_or_below(c); }
bool ends_domain_part(char c) { return c == '>' || c == ')' || c == '"' || blank_or_below(c); }

constexpr char kRcptPrefix[] = "RCPT TO: ";
constexpr std::size_t kRcptPrefixLen = sizeof kRcptPrefix - 1;
constexpr char kRcptBracketPrefix[] = "RCPT TO:<";
static_assert(sizeof kRcptBracketPrefix == sizeof kRcptPrefix);

}  // namespace

void NormalizeAddress(char *text) {
    char *at = std::strchr(text, '@');
    if (at == nullptr) {
        text[std::strcspn(text, "\r\n")] = '\0';
        return;
    }
    // The local part ends right before the at-sign, so the bare address is
    // one run of the text: [start, end).
    char *start = at;
    while (start > text && !ends_local_part(start[-1])) --start;
    char *end = at + 1;
    while (!ends_domain_part(*end)) ++end;  // the terminator ends it too
    std::size_t n = static_cast<std::size_t>(end - start);
    std::memmove(text, start, n);
    text[n] = '\0';
}

std::string_view NextListEntry(std::string_view &rest) {
    std::size_t first = rest.find_first_not_of(",;");
    if (first == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(first);
    // A "," or ";" inside double quotes belongs to a display name; a
    // backslash there takes the next byte as it is.
    std::size_t cut = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == ';')) {
            cut = i;
            break;
        }
    }
    std::string_view entry = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    return entry;
}

Result SMTPRecipients(plat::Socket &sock, const char *list, bool angle_brackets,
                      cfg::Transcript *log) {
    if (list == nullptr || list[0] == '\0') return kOk;
    std::string_view rest(list);
    // One command line that holds the prefix, any entry of the list whole and
    // the closing bracket.
    plat::Buffer line;
    if (Result r = plat::alloc_zeroed(kRcptPrefixLen + rest.size() + 2, line); r != kOk) return r;
    std::memcpy(line.data(), angle_brackets ? kRcptBracketPrefix : kRcptPrefix, kRcptPrefixLen);
    char *address = line.data() + kRcptPrefixLen;

    Result result = kOk;
    for (std::string_view entry = NextListEntry(rest); !entry.empty();
         entry = NextListEntry(rest)) {
        std::memcpy(address, entry.data(), entry.size());
        address[entry.size()] = '\0';
        NormalizeAddress(address);
        if (angle_brackets) std::strcat(address, ">");
        result = SMTPCommand(sock, line.data(), "250", SMTPERR_RECIPIENTS, SMTPTrace{log});
        if (result != kOk) break;
    }
    return result;
}

}  // namespace tsk
