/*
 * Builds complete header lines from raw values. An address list is split into entries, each entry
 * becomes one or more pieces, and the folding writer joins all pieces into lines; a text value
 * outside ASCII takes the same path with encoded words as its pieces. Each piece carries a flag
 * for the comma before it, which lets the words of one display name and its address stay one
 * entry. Nothing is kept between calls, but the list entries are views into the caller's text and
 * must not outlive it.
 */
#include "mime/header_text.h"

namespace tsk::mime {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";

// The letters, digits and marks that RFC 2047 allows unencoded in a display name, the strictest
// place for an encoded word. "=", "?" and "_" have a meaning inside the word and must be escaped.
bool plain_q(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

// The bytes of the UTF-8 sequence that starts at text[at]: its lead byte's
// length when the continuation bytes are there, else 1.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (n == 1 || at + n > text.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return n;
}

void q_byte(std::string &out, unsigned char c) {
    if (c == ' ') {
        out += '_';
    } else if (plain_q(c)) {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

// Must count exactly what q_byte writes, one character or three, because EncodedWords decides by
// this length before it writes.
std::size_t q_length(std::string_view bytes) {
    std::size_t n = 0;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        n += c == ' ' || plain_q(c) ? 1 : 3;
    }
    return n;
}

// Each CR or LF becomes one blank, since a raw line break would end the header line early.
std::string one_line(std::string_view value) {
    std::string out(value);
    for (char &c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A display name whose every quote closes again and that holds no angle
// bracket outside quotes.
bool plain_name(std::string_view text) {
    // A backslash counts only inside quotes, where it hides the next character. If it is the last
    // one, the quote stays open and the name is refused.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quoted && text[i] == '\\') ++i;
        else if (text[i] == '"') quoted = !quoted;
        else if (!quoted && (text[i] == '<' || text[i] == '>')) return false;
    }
    return !quoted;
}

// A display name without its quotes and the backslashes that escape.
std::string unquoted(std::string_view name) {
    // A name not enclosed in quotes is returned unchanged, backslashes included.
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    std::string out;
    name = name.substr(1, name.size() - 2);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        out += name[i];
    }
    return out;
}

}  // namespace

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::vector<std::string> EncodedWords(std::string_view text, std::size_t max_length) {
    // The start and end marks take 12 characters, so the default of 66 leaves 54. Nine two-byte
    // letters at six characters each fill that, and a tenth opens a new word.
    const std::size_t room = max_length > kWordStart.size() + kWordEnd.size() + 12
                                 ? max_length - kWordStart.size() - kWordEnd.size()
                                 : 12;  // four encoded bytes always fit
    std::vector<std::string> words;
    std::string word;
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = sequence_length(text, at);
        const std::string_view seq = text.substr(at, n);
        const std::size_t len = q_length(seq);
        // The cut falls only between sequences, because a reader decodes each word by itself and
        // half a character would be lost. used > 0 keeps an empty word from being written when a
        // word has just begun.
        if (used > 0 && used + len > room) {
            words.push_back(std::string(kWordStart) + word + std::string(kWordEnd));
            word.clear();
            used = 0;
        }
        for (char c : seq) q_byte(word, static_cast<unsigned char>(c));
        used += len;
        at += n;
    }
    if (used > 0) words.push_back(std::string(kWordStart) + word + std::string(kWordEnd));
    return words;
}

std::string FoldedHeader(std::string_view name, const std::vector<Piece> &pieces) {
    std::string out(name);
    out += ": ";
    std::size_t column = out.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece &p = pieces[i];
        // The first piece follows the name directly: it is never folded, and its after_comma is
        // ignored.
        if (i > 0) {
            const std::size_t sep = p.after_comma ? 2 : 1;
            if (p.after_comma) out += ',';
            // At column 60 a piece of 16 characters after a comma ends at 78 and stays; one of 17
            // goes to the next line. The comma itself remains on the old line.
            if (column + sep + p.text.size() > kFoldWidth) {
                out += "\r\n ";
                // The blank that marks a continuation line already takes one column.
                column = 1;
            } else {
                out += ' ';
                column += sep;
            }
        }
        out += p.text;
        column += p.text.size();
    }
    out += "\r\n";
    return out;
}

// A separator inside quotes or angle brackets belongs to the entry: "a, b"; c gives two entries,
// not three. A quote or bracket that never closes makes the rest of the list one entry.
std::vector<std::string_view> ListEntries(std::string_view list) {
    std::vector<std::string_view> entries;
    bool quoted = false;
    bool escaped = false;
    int angle = 0;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        std::string_view e = trimmed(list.substr(start, end - start));
        if (!e.empty()) entries.push_back(e);
        // Steps over the separator. After the final call start lies past the end and is not used
        // again.
        start = end + 1;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (escaped) {
            escaped = false;
        } else if (quoted) {
            if (c == '\\') escaped = true;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if ((c == ',' || c == ';') && angle == 0) {
            take(i);
        }
    }
    take(list.size());
    return entries;
}

void MailboxPieces(std::string_view entry, bool encode, std::vector<Piece> &out) {
    // The views below point into this local copy, so each piece has to own its text.
    const std::string line = one_line(entry);
    std::string_view e = line;
    // The last "<" is taken, so an earlier one outside quotes ends up in the name and makes
    // plain_name refuse the entry.
    const std::size_t open = e.rfind('<');
    // Only "name <address>" with the name's quotes closed is taken apart;
    // anything else stays one piece as written.
    if (!encode || IsAscii(e) || open == std::string_view::npos || open == 0 ||
        e.find_first_of(",;\"<>", open + 1) != e.size() - 1 || e.back() != '>' ||
        !plain_name(e.substr(0, open))) {
        out.push_back(Piece{std::string(e), true});
        return;
    }
    const std::string_view name = trimmed(e.substr(0, open));
    const std::string_view address = e.substr(open);
    bool first = true;
    // The entry is known to hold a byte from 0x80, so with an ASCII name that byte is in the
    // address, and both go out as written.
    if (IsAscii(name)) {
        out.push_back(Piece{std::string(name), true});
        first = false;
    } else {
        // Only the first word carries the comma. A name of two words gives true, false, and then
        // false for the address, which a blank joins to them.
        for (std::string &w : EncodedWords(unquoted(name))) {
            out.push_back(Piece{std::move(w), first});
            first = false;
        }
    }
    out.push_back(Piece{std::string(address), first});
}

std::string AddressListHeader(std::string_view name, std::string_view list, bool encode) {
    std::vector<Piece> pieces;
    for (std::string_view entry : ListEntries(list)) MailboxPieces(entry, encode, pieces);
    // No entries means no header at all, rather than a name with nothing after it.
    if (pieces.empty()) return {};
    return FoldedHeader(name, pieces);
}

std::string TextHeader(std::string_view name, std::string_view value) {
    const std::string line = one_line(value);
    std::vector<Piece> pieces;
    // An ASCII value is written on one line whatever its length.
    if (IsAscii(line)) {
        std::string out(name);
        out += ": ";
        out += line;
        out += "\r\n";
        return out;
    }
    // Readers drop the blanks between neighbouring encoded words, so a fold here adds nothing to
    // the decoded text. With "Subject: " a first word of 66 characters ends at column 75.
    for (std::string &w : EncodedWords(line)) pieces.push_back(Piece{std::move(w), false});
    return FoldedHeader(name, pieces);
}

}  // namespace tsk::mime
