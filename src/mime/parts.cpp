/*
 * Writes the header lines of text and attachment parts, and the boundary that separates parts.
 * Both kinds of part share one routine for the file name parameter, which picks between a short
 * quoted form and numbered, percent-encoded continuations. Attachments also repeat the name in
 * their content type for older readers. The encoding line is only a promise: the body that follows
 * has to be written in that same encoding. File names are taken as UTF-8, and their line breaks
 * become blanks before use.
 */
#include "mime/parts.h"

#include <cctype>
#include <vector>

#include "mime/header_text.h"

namespace tsk::mime {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

struct TypeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr TypeRow kTypes[] = {
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"eml", "message/rfc822"},
};

// The casts matter: tolower is undefined for a negative char, which a byte from 0x80 can be.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A byte that may stand as itself in an RFC 2231 value (attribute-char).
bool attribute_char(unsigned char c) {
    // "%" is among the excluded characters, so a literal one becomes %25 and cannot be read as an
    // escape.
    return c > 0x20 && c < 0x7F && std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
}

// Quotes and backslashes pass, because quoted escapes them. Control bytes, tab included, and bytes
// from 0x7F do not, and send the name to an encoded form.
bool quotable(std::string_view name) {
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The name as RFC 2231 pieces of at most width characters each, whole
// percent escapes and whole UTF-8 sequences never cut.
std::vector<std::string> percent_pieces(std::string_view name, std::size_t width) {
    // Starts with one empty piece, so back() is always valid and an empty name still gives one
    // piece.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::string token;
        if (attribute_char(c)) {
            token = static_cast<char>(c);
        } else {
            token = {'%', kHex[c >> 4], kHex[c & 15]};
        }
        // A continuation byte stays with the bytes before it.
        const bool continuation = (c & 0xC0) == 0x80;
        // The width is tested only at the first byte of a sequence. A four-byte one whose lead
        // just fits runs nine characters past it, which the caller has to leave room for.
        if (!continuation && pieces.back().size() + token.size() > width && !pieces.back().empty())
            pieces.emplace_back();
        pieces.back() += token;
    }
    return pieces;
}

std::string cleaned(std::string_view name) {
    std::string out(name);
    for (char &c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

// 16 random bytes give 37 characters. RFC 2046 allows 70, so 32 bytes are the most that fit. As a
// parameter value the boundary needs quotes, because it contains "=".
std::string Boundary(std::span<const std::uint8_t> random) {
    std::string b = "=_tsk";
    for (std::uint8_t x : random) {
        b += kHex[x >> 4];
        b += kHex[x & 15];
    }
    return b;
}

std::string_view MediaTypeFor(std::string_view file_name) {
    // Only the last extension counts: "a.tar.gz" is gzip. A name that ends in a dot matches no row
    // and gets the default type.
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string_view ext = file_name.substr(dot + 1);
    for (const TypeRow &row : kTypes)
        if (equal_nocase(ext, row.extension)) return row.type;
    return "application/octet-stream";
}

// The result begins with ";" and has no CR LF at its end; the caller adds it.
std::string FileNameParameter(std::string_view file_name, std::size_t used) {
    const std::string name = cleaned(file_name);
    const std::string simple = "filename=" + quoted(name);
    // The 2 is for "; ". After "Content-Disposition: attachment", 31 characters, a name of up to
    // 33 stays on the line; each escaped quote or backslash costs one more.
    if (quotable(name) && used + 2 + simple.size() + 1 <= kFoldWidth) return "; " + simple;
    std::string out;
    // Each continuation on a line of its own: " filename*N*=" and its value.
    constexpr std::size_t kValueWidth = kFoldWidth - 24;
    // The longest prefix, " filename*0*=utf-8''", takes 20 characters. Outside ASCII the width
    // drops from 54 to 46, so a piece that overruns by nine still ends at 75, within the 78 of a
    // line.
    const std::vector<std::string> pieces =
        percent_pieces(name, kValueWidth - (IsAscii(name) ? 0 : 8));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += ";\r\n filename*";
        out += std::to_string(i);
        out += "*=";
        // RFC 2231 puts the charset and the empty language field on the first piece only; the
        // others continue its value.
        if (i == 0) out += "utf-8''";
        out += pieces[i];
    }
    return out;
}

// seven_bit must be the verdict of the scan over this same text, and must also choose the writer
// of the body.
std::string TextPartHeaders(bool seven_bit, std::string_view file_name) {
    std::string out = "Content-Type: text/plain; charset=utf-8\r\n";
    out += seven_bit ? "Content-Transfer-Encoding: 7bit\r\n"
                     : "Content-Transfer-Encoding: quoted-printable\r\n";
    if (!file_name.empty()) {
        const std::string_view head = "Content-Disposition: inline";
        out += head;
        // The length of the text already on the line decides whether the quoted form still fits
        // behind it.
        out += FileNameParameter(file_name, head.size());
        out += "\r\n";
    }
    return out;
}

std::string AttachmentPartHeaders(std::string_view file_name) {
    const std::string name = cleaned(file_name);
    std::string out = "Content-Type: ";
    out += MediaTypeFor(name);
    // name= for readers that know no RFC 2231: quoted ASCII, or encoded
    // words inside the quotes.
    out += ";\r\n name=";
    // An empty name passes too and is written as a pair of quotes.
    if (quotable(name)) {
        out += quoted(name);
    } else {
        std::string words;
        for (const std::string &w : EncodedWords(name)) {
            if (!words.empty()) words += ' ';
            words += w;
        }
        // Encoded words contain neither quotes nor backslashes, so quoting adds only the outer
        // pair.
        out += quoted(words);
    }
    out += "\r\n";
    const std::string_view head = "Content-Disposition: attachment";
    out += head;
    out += FileNameParameter(name, head.size());
    out += "\r\nContent-Transfer-Encoding: base64\r\n";
    return out;
}

}  // namespace tsk::mime
