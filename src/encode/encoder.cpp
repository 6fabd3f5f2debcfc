// Encoded attachment files. The source is read in large blocks, whole body
// lines are encoded into a buffer, and the buffer goes out in large writes:
// the bytes are those of a line-by-line encoder, the system calls are few.

#include "encode/encoder.h"

#include <array>
#include <cstring>
#include <string_view>

namespace tsk {

namespace {

// The two alphabets, uuencode first (a backquote, never a blank, for 0).
constexpr char kAlphabets[129] =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr const char *alphabet(Encoding e) { return kAlphabets + (e == Encoding::Uu ? 0 : 64); }

// Twelve bits of a group give two output characters: one lookup per half group.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(const char *abc) {
    PairTable t{};
    for (unsigned v = 0; v < 4096; ++v) t[v] = {abc[v >> 6], abc[v & 63]};
    return t;
}

constexpr PairTable kUuPairs = make_pairs(kAlphabets);
constexpr PairTable kBase64Pairs = make_pairs(kAlphabets + 64);

constexpr std::size_t kLineBytes = 45;
constexpr std::size_t kLinesPerBlock = 2048;
constexpr std::size_t kInBlock = kLineBytes * kLinesPerBlock;
// A uuencode line: length character, 60 characters, CR LF; base64 has one less.
constexpr std::size_t kMaxLineOut = 1 + 60 + 2;
// Room for every full line of a block, the short last line and the zero-length line.
constexpr std::size_t kOutBlock = kMaxLineOut * (kLinesPerBlock + 1) + 3;

constexpr std::string_view kBanner = "Vellumar Document Encoder 3.1.b960204\r\n";
constexpr std::string_view kUuBegin = "begin 644 ";
constexpr std::string_view kMimeHead =
    "Mime-Version: 1.0\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: inline; filename=\"";
constexpr std::string_view kUuHeadEnd = "\r\n";
constexpr std::string_view kMimeHeadEnd = "\"\r\n\r\n";
constexpr std::string_view kUuEnd = "end\r\n";
constexpr std::string_view kBase64End = "====\r\n";

inline char *put_group(char *out, const PairTable &pairs, const unsigned char *in) {
    unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 0xFFF].data(), 2);
    return out + 4;
}

// Encodes a full line of 45 bytes at out; returns the end of it.
template <Encoding E>
char *put_full_line(char *out, const unsigned char *in) {
    const PairTable &pairs = E == Encoding::Uu ? kUuPairs : kBase64Pairs;
    if constexpr (E == Encoding::Uu) *out++ = 'M';
    for (std::size_t i = 0; i < kLineBytes; i += 3) out = put_group(out, pairs, in + i);
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

template <Encoding E>
char *put_full_lines(char *out, const unsigned char *in, std::size_t lines) {
    for (std::size_t i = 0; i < lines; ++i) out = put_full_line<E>(out, in + i * kLineBytes);
    return out;
}

// Encodes n bytes (1 to 45) as one body line at out; returns the end of it.
char *put_line(char *out, const unsigned char *in, std::size_t n, Encoding e) {
    const PairTable &pairs = e == Encoding::Uu ? kUuPairs : kBase64Pairs;
    const char *abc = alphabet(e);
    if (e == Encoding::Uu) *out++ = abc[n];
    std::size_t full = n / 3 * 3;
    for (std::size_t i = 0; i < full; i += 3) out = put_group(out, pairs, in + i);
    std::size_t left = n - full;
    if (left > 0) {
        const char fill = e == Encoding::Uu ? abc[0] : '=';
        unsigned b0 = in[full];
        unsigned b1 = left == 2 ? in[full + 1] : 0;
        out[0] = abc[b0 >> 2];
        out[1] = abc[((b0 & 3) << 4) | (b1 >> 4)];
        out[2] = left == 2 ? abc[(b1 & 15) << 2] : fill;
        out[3] = fill;
        out += 4;
    }
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

// The header lines, with every LF of the name written as CR LF like the rest
// of the file.
Result write_header(plat::File &out, Encoding e, const char *name) {
    std::string_view head = e == Encoding::Uu ? kUuBegin : kMimeHead;
    std::string_view tail = e == Encoding::Uu ? kUuHeadEnd : kMimeHeadEnd;
    std::size_t name_len = std::strlen(name);
    std::size_t lfs = 0;
    for (std::size_t i = 0; i < name_len; ++i) lfs += name[i] == '\n';
    plat::Buffer buf;
    if (Result r = plat::alloc_zeroed(kBanner.size() + head.size() + name_len + lfs + tail.size(), buf);
        r != kOk)
        return r;
    char *p = buf.data();
    auto put = [&p](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(kBanner);
    put(head);
    for (std::size_t i = 0; i < name_len; ++i) {
        if (name[i] == '\n') *p++ = '\r';
        *p++ = name[i];
    }
    put(tail);
    return plat::write_all(out, buf.data(), static_cast<std::size_t>(p - buf.data()));
}

// EncodeStream with the code of the first failure.
Result encode_stream(plat::File &source, plat::File &destination, Encoding encoding) {
    plat::Buffer buf;
    if (Result r = plat::alloc_zeroed(kInBlock + kOutBlock, buf); r != kOk) return r;
    auto *in = reinterpret_cast<unsigned char *>(buf.data());
    char *out = buf.data() + kInBlock;

    std::size_t have = 0;
    Result read_failed = kOk;
    for (;;) {
        std::size_t got = 0;
        if (Result r = plat::read(source, in + have, kInBlock - have, got); r != kOk) {
            read_failed = r;
            break;
        }
        if (got == 0) break;
        have += got;
        if (have < kInBlock) continue;
        char *end = encoding == Encoding::Uu
                        ? put_full_lines<Encoding::Uu>(out, in, kLinesPerBlock)
                        : put_full_lines<Encoding::Base64>(out, in, kLinesPerBlock);
        if (Result r = plat::write_all(destination, out, static_cast<std::size_t>(end - out)); r != kOk)
            return r;
        have = 0;
    }

    // What is left: full lines, the short last line, and for uuencode the
    // zero-length line unless the source failed.
    char *end = out;
    for (std::size_t i = 0; i < have; i += kLineBytes)
        end = put_line(end, in + i, have - i < kLineBytes ? have - i : kLineBytes, encoding);
    if (read_failed == kOk && encoding == Encoding::Uu) {
        *end++ = alphabet(Encoding::Uu)[0];
        *end++ = '\r';
        *end++ = '\n';
    }
    if (end != out) {
        if (Result r = plat::write_all(destination, out, static_cast<std::size_t>(end - out)); r != kOk)
            return r;
    }
    return read_failed;
}

}  // namespace

int EncodeStream(plat::File &source, plat::File &destination, Encoding encoding) {
    return encode_stream(source, destination, encoding) == kOk ? 1 : 0;
}

namespace {
// Header, body and end line of the open source into the open destination.
Result encode_open(plat::File &source, plat::File &destination, const char *display_name,
                   int base64) {
    const Encoding encoding = base64 != 0 ? Encoding::Base64 : Encoding::Uu;
    Result result = write_header(destination, encoding, display_name != nullptr ? display_name : "");
    if (result == kOk) {
        result = encode_stream(source, destination, encoding);
        // The end line is written whatever the body's outcome.
        std::string_view end_line = encoding == Encoding::Uu ? kUuEnd : kBase64End;
        Result ended = plat::write_all(destination, end_line.data(), end_line.size());
        if (result == kOk) result = ended;
    }
    return result;
}
}  // namespace

Result EncodeOpenFile(plat::File &source, plat::File &destination, const char *display_name,
                      int base64) {
    return encode_open(source, destination, display_name, base64);
}

int EncodeFile(const char *source_path, plat::File &destination, const char *display_name,
               int base64) {
    plat::File source;
    if (plat::open_read(source_path, source) != kOk) return 0;
    return encode_open(source, destination, display_name, base64) == kOk ? 1 : 0;
}

int EncodeFile(const char *source_path, const char *destination_path, const char *display_name,
               int base64) {
    plat::File source;
    if (plat::open_read(source_path, source) != kOk) return 0;
    plat::File destination;
    if (plat::create_always(destination_path, destination) != kOk) return 0;
    int result = encode_open(source, destination, display_name, base64) == kOk ? 1 : 0;
    (void)plat::close(source);
    // A close that cannot get the data out leaves an incomplete file.
    if (plat::close(destination) != kOk) result = 0;
    return result;
}

}  // namespace tsk
