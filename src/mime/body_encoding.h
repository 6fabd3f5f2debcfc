// The transfer encodings of MIME body parts, written piece by piece so that
// a part of any size streams through a small buffer: base64 in 76-character
// lines, quoted-printable, and 7bit text with CR LF line ends. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsk::mime {

// Source bytes per base64 line: 57 give 76 characters.
inline constexpr std::size_t kBase64LineBytes = 57;

// Characters that base64 lines of n source bytes (n a multiple of 57, or
// the final block) take, CR LF between lines included (one before every
// line but the first of the part).
std::size_t Base64Size(std::size_t n, bool first_line);

// Writes n source bytes as base64 lines into out (Base64Size(n, first_line)
// characters): a CR LF before every line but the part's first. Every line
// holds 57 bytes but the last of the part; give n as a multiple of 57
// except for the part's last block. Returns the characters written.
std::size_t Base64Lines(const unsigned char *in, std::size_t n, bool first_line, char *out);

// What a text needs: collected over the text's bytes piece by piece.
class TextScan {
public:
    void add(std::string_view bytes);
    // 7bit when every byte is ASCII and no NUL, every line at most 998
    // octets, no CR other than in CR LF, no line that starts "From ", and no
    // "=_" anywhere (the boundaries hold it); else quoted-printable.
    bool seven_bit() const { return !needs_qp_ && !after_cr_; }  // a CR at the end is lone too

private:
    bool needs_qp_ = false;
    bool after_cr_ = false;
    char before_ = '\n';      // the byte before the current one ('\n' at a line start)
    std::size_t line_ = 0;    // octets of the current line so far
    std::size_t from_ = 0;    // bytes of "From " matched at the line's start
};

// Text as 7bit: a lone LF becomes CR LF; everything else is copied.
class SevenBitWriter {
public:
    // Appends the encoded form of bytes to out.
    void add(std::string_view bytes, std::string &out);

private:
    bool after_cr_ = false;
};

// Quoted-printable (RFC 2045): CR LF and a lone LF are hard line breaks
// (CR LF), a lone CR is =0D, "=", control bytes and bytes from 0x7F are
// =XX, a blank or tab before a line break or at the end is =20 or =09, the
// "F" of a line that starts "From " is =46 (so it survives mailbox files),
// and soft breaks keep every line at 76 characters at most.
class QuotedPrintableWriter {
public:
    void add(std::string_view bytes, std::string &out);
    // The end of the text: a pending blank or CR is written.
    void finish(std::string &out);

private:
    void put(std::string &out, std::string_view token);
    void encoded(std::string &out, unsigned char c);
    void hard_break(std::string &out);
    void release_from(std::string &out);
    void byte(std::string &out, char ch);

    std::size_t column_ = 0;
    std::size_t from_ = 0;   // bytes of "From " held at a line's start
    char pending_ = 0;       // a blank or tab held until the next byte shows
    bool after_cr_ = false;  // a CR held until the next byte shows
};

}  // namespace tsk::mime
