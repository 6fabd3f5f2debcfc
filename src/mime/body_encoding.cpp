/*
 * Turns the bytes of a body into base64 lines, 7bit text or quoted-printable. Base64 keeps no
 * state: the caller says through first_line whether a block opens the part, and sizes the buffer
 * before the lines are written. For text, a scan decides between the two text writers, and its
 * verdict holds only once the last piece has been added. Scan and writers carry state between
 * calls, so a piece may end anywhere, even between CR and LF. The quoted-printable writer holds
 * back bytes whose form depends on what follows, and its finish call releases them.
 */
#include "mime/body_encoding.h"

namespace tsk::mime {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::size_t kQpWidth = 76;
constexpr std::size_t kMaxLine = 998;

}  // namespace

// 58 bytes at the start of a part make two lines: 80 characters of base64 and one CR LF, 82 in
// all. As a later block they take 84, because a CR LF also goes before their first line.
std::size_t Base64Size(std::size_t n, bool first_line) {
    if (n == 0) return 0;
    const std::size_t lines = (n + kBase64LineBytes - 1) / kBase64LineBytes;
    return (n + 2) / 3 * 4 + 2 * lines - (first_line ? 2 : 0);
}

std::size_t Base64Lines(const unsigned char *in, std::size_t n, bool first_line, char *out) {
    char *w = out;
    for (std::size_t at = 0; at < n; at += kBase64LineBytes) {
        if (!first_line) {
            *w++ = '\r';
            *w++ = '\n';
        }
        first_line = false;
        const std::size_t line = n - at < kBase64LineBytes ? n - at : kBase64LineBytes;
        const unsigned char *p = in + at;
        std::size_t i = 0;
        for (; i + 3 <= line; i += 3) {
            const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
            *w++ = kBase64[v >> 18];
            *w++ = kBase64[(v >> 12) & 63];
            *w++ = kBase64[(v >> 6) & 63];
            *w++ = kBase64[v & 63];
        }
        // 57 is a multiple of 3, so a full line leaves no rest and gets no padding. Only a short
        // line can end in "=", which is why a block before the last must be a multiple of 57.
        if (line - i == 1) {
            const unsigned v = unsigned{p[i]} << 16;
            *w++ = kBase64[v >> 18];
            *w++ = kBase64[(v >> 12) & 63];
            *w++ = '=';
            *w++ = '=';
        } else if (line - i == 2) {
            const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8);
            *w++ = kBase64[v >> 18];
            *w++ = kBase64[(v >> 12) & 63];
            *w++ = kBase64[(v >> 6) & 63];
            *w++ = '=';
        }
    }
    return static_cast<std::size_t>(w - out);
}

void TextScan::add(std::string_view bytes) {
    static constexpr std::string_view kFrom = "From ";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // after_cr_ may come from the previous call, so a CR LF split between two pieces is not
        // taken for a lone CR.
        if (after_cr_ && c != '\n') needs_qp_ = true;  // a lone CR
        after_cr_ = c == '\r';
        if (c == 0 || c >= 0x80) needs_qp_ = true;
        if (c == '_' && before_ == '=') needs_qp_ = true;
        if (c == '\n') {
            line_ = 0;
            from_ = 0;
            before_ = '\n';
            continue;
        }
        // CR is left out of the count, so the 998 octets do not include the line end.
        if (c != '\r' && ++line_ > kMaxLine) needs_qp_ = true;
        // This holds only while every byte of the line so far has matched. A mismatch moves from_
        // to 5, which switches the test off until the next LF resets it.
        if (line_ == from_ + 1 && from_ < kFrom.size()) {
            if (ch == kFrom[from_]) {
                if (++from_ == kFrom.size()) needs_qp_ = true;
            } else {
                from_ = kFrom.size();  // no longer at the start
            }
        }
        before_ = ch;
    }
}

void SevenBitWriter::add(std::string_view bytes, std::string &out) {
    for (char c : bytes) {
        // The flag outlives the call: a CR that ended the last piece keeps this LF from getting a
        // second CR.
        if (c == '\n' && !after_cr_) out += '\r';
        out += c;
        after_cr_ = c == '\r';
    }
}

void QuotedPrintableWriter::put(std::string &out, std::string_view token) {
    // A token is moved to the next line whole, so an escape is never split. Text fills at most 75
    // columns: at column 73 "=3D" would reach 76, so it goes after a soft break.
    if (column_ + token.size() > kQpWidth - 1) {  // room for the soft break's "="
        out += "=\r\n";
        column_ = 0;
    }
    out += token;
    column_ += token.size();
}

void QuotedPrintableWriter::encoded(std::string &out, unsigned char c) {
    const char token[3] = {'=', kHex[c >> 4], kHex[c & 15]};
    put(out, std::string_view(token, 3));
}

void QuotedPrintableWriter::hard_break(std::string &out) {
    out += "\r\n";
    column_ = 0;
}

// The bytes of "From " held so far go out as they are: they were no
// "From " line after all.
void QuotedPrintableWriter::release_from(std::string &out) {
    static constexpr std::string_view kFrom = "From ";
    const std::size_t n = from_;
    from_ = 0;
    // These bytes go straight to put; byte would hold the "F" again.
    for (std::size_t i = 0; i < n; ++i) put(out, kFrom.substr(i, 1));
}

void QuotedPrintableWriter::add(std::string_view bytes, std::string &out) {
    static constexpr std::string_view kFrom = "From ";
    for (char ch : bytes) {
        if (from_ > 0) {
            if (ch == kFrom[from_]) {
                // At most "From" is ever held, since the fifth byte settles the matter here. The
                // line then begins "=46rom", and the blank waits in case a line break follows it.
                if (++from_ < kFrom.size()) continue;
                from_ = 0;
                encoded(out, 'F');
                put(out, "rom");
                pending_ = ' ';  // a blank, held like any other
                continue;
            }
            release_from(out);
        }
        byte(out, ch);
    }
}

void QuotedPrintableWriter::byte(std::string &out, char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // The held CR is settled first: with LF it is one hard break, otherwise it is written as =0D
    // and the current byte is still handled below.
    if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') {
            if (pending_ != 0) encoded(out, static_cast<unsigned char>(pending_));
            pending_ = 0;
            hard_break(out);
            return;
        }
        // The blank is followed by =0D, not by a line end, so it can stand as itself.
        if (pending_ != 0) put(out, std::string_view(&pending_, 1));
        pending_ = 0;
        encoded(out, '\r');
    }
    if (c == '\r') {
        after_cr_ = true;
        return;
    }
    if (c == '\n') {
        if (pending_ != 0) encoded(out, static_cast<unsigned char>(pending_));
        pending_ = 0;
        hard_break(out);
        return;
    }
    // Written before the column is tested below, because the blank may itself fill the line or
    // start a new one.
    if (pending_ != 0) {
        put(out, std::string_view(&pending_, 1));
        pending_ = 0;
    }
    if (c == ' ' || c == '\t') {
        pending_ = ch;
    } else if (c == '=' || c < 0x20 || c >= 0x7F) {
        encoded(out, c);
    } else if (c == 'F' && (column_ == 0 || column_ + 1 > kQpWidth - 1)) {
        from_ = 1;  // it starts a line, hard or soft: held until "From " shows or not
    } else {
        put(out, std::string_view(&ch, 1));
    }
}

void QuotedPrintableWriter::finish(std::string &out) {
    release_from(out);
    // The blank came before the CR in the text, so it is written first.
    if (pending_ != 0) encoded(out, static_cast<unsigned char>(pending_));
    pending_ = 0;
    if (after_cr_) encoded(out, '\r');
    after_cr_ = false;
}

}  // namespace tsk::mime
