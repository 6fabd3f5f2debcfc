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

namespace {

// Where the scan of an entry stands: inside a quoted string, inside a
// (possibly nested) comment, or in plain text. A backslash inside either
// takes the next byte as it is.
struct EntryScan {
    bool quoted = false;
    int comment = 0;

    // Steps over text[i] and returns the index of the next byte to look at;
    // plain is set when text[i] stands outside quotes and comments.
    std::size_t step(const char *text, std::size_t i, bool &plain) {
        char c = text[i];
        plain = false;
        if ((quoted || comment > 0) && c == '\\' && text[i + 1] != '\0') return i + 2;
        if (quoted) {
            if (c == '"') quoted = false;
        } else if (comment > 0) {
            if (c == '(') ++comment;
            if (c == ')') --comment;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else {
            plain = true;
        }
        return i + 1;
    }
};

// The text between the first "<" outside quotes and comments and its ">"
// (a quoted string inside the brackets may hold a ">"), when it holds an
// at-sign: [start, end) of text. False when the entry has no such pair.
bool bracketed_address(const char *text, std::size_t &start, std::size_t &end) {
    EntryScan outer;
    bool plain = false;
    for (std::size_t i = 0; text[i] != '\0';) {
        std::size_t next = outer.step(text, i, plain);
        if (plain && text[i] == '<') {
            EntryScan inner;
            bool inner_plain = false, at = false;
            for (std::size_t j = i + 1; text[j] != '\0';) {
                std::size_t after = inner.step(text, j, inner_plain);
                if (inner_plain && text[j] == '>') {
                    if (!at) break;
                    start = i + 1;
                    end = j;
                    return true;
                }
                for (std::size_t k = j; k < after; ++k) at |= text[k] == '@';  // escaped ones too
                j = after;
            }
        }
        i = next;
    }
    return false;
}

// The bare address around the first at-sign of a text that holds no quoted
// strings or comments: [start, end) of text; false without an at-sign.
bool address_around_at(const char *text, std::size_t &start, std::size_t &end) {
    const char *at = std::strchr(text, '@');
    if (at == nullptr) return false;
    const char *first = at;
    while (first > text && !ends_local_part(first[-1])) --first;
    const char *last = at + 1;
    while (!ends_domain_part(*last)) ++last;  // the terminator ends it too
    start = static_cast<std::size_t>(first - text);
    end = static_cast<std::size_t>(last - text);
    return true;
}

// Moves [start, end) of text to its front and ends it there.
void keep_run(char *text, std::size_t start, std::size_t end) {
    std::size_t n = end - start;
    std::memmove(text, text + start, n);
    text[n] = '\0';
}

}  // namespace

void NormalizeAddress(char *text) {
    if (std::strchr(text, '@') == nullptr) {
        text[std::strcspn(text, "\r\n")] = '\0';
        return;
    }
    std::size_t start = 0, end = 0;
    // An address in angle brackets is the address, whatever the display
    // name around it holds; a line break inside still ends it.
    if (bracketed_address(text, start, end)) {
        std::size_t cut = start + std::strcspn(text + start, "\r\n");
        if (cut < end) end = cut;
        while (start < end && blank_or_below(text[start])) ++start;
        while (end > start && blank_or_below(text[end - 1])) --end;
        keep_run(text, start, end);
        return;
    }
    // Otherwise quoted strings and comments are display text: they go
    // before the at-sign is looked for, so an at-sign in them never chooses
    // the address.
    EntryScan scan;
    bool plain = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; text[i] != '\0';) {
        std::size_t next = scan.step(text, i, plain);
        if (plain) text[kept++] = text[i];
        i = next;
    }
    text[kept] = '\0';
    if (address_around_at(text, start, end)) {
        keep_run(text, start, end);
        return;
    }
    text[std::strcspn(text, "\r\n")] = '\0';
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
