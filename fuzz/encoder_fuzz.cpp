// The encoder, decoded again and compared. The output is parsed by a plain
// decoder written from the file format, not from the encoder:
// - one banner line, then "begin 644 NAME" (uuencode) or the MIME head with
//   filename="NAME" and a blank line (base64), every LF of the name as CR LF;
// - body lines of 45 bytes each but the last, every line ending in CR LF;
//   uuencode lines carry their length character and use "`" for zero, never
//   a blank; base64 pads only its last line;
// - uuencode ends with the zero-length line and "end", base64 with "====";
// - the decoded body is the source, byte for byte.
// Input: flags byte (bit 0 base64, bits 1-4 size class), name length, name,
// data. Size classes 14 and 15 repeat the data up to around one and two of
// the encoder's 92160-byte blocks, where the block and the line split meet.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encode/encoder.h"
#include "fuzz_check.h"

namespace {

std::string g_dir;

const std::string &scratch_dir() {
    if (g_dir.empty()) {
        // Memory-backed where there is such a folder: every run writes two files.
        char shm[] = "/dev/shm/tsk-encoder-fuzz-XXXXXX";
        char tmp[] = "/tmp/tsk-encoder-fuzz-XXXXXX";
        const char *dir = mkdtemp(shm);
        if (dir == nullptr) dir = mkdtemp(tmp);
        FUZZ_CHECK(dir != nullptr);
        g_dir = dir;
        std::atexit([] {
            std::remove((g_dir + "/in").c_str());
            std::remove((g_dir + "/out").c_str());
            rmdir(g_dir.c_str());
        });
    }
    return g_dir;
}

void write_file(const std::string &path, std::string_view bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

std::string read_file(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    std::string s;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Takes the next line (without CR LF) off text; false when no CR LF is left.
bool next_line(std::string_view &text, std::string_view &line) {
    std::size_t at = text.find("\r\n");
    if (at == std::string_view::npos) return false;
    line = text.substr(0, at);
    text.remove_prefix(at + 2);
    return true;
}

int uu_value(char c) {
    if (c == '`') return 0;
    FUZZ_CHECK(c > ' ' && c < '`');
    return c - ' ';
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    FUZZ_CHECK(c == '/');
    return 63;
}

std::string decode_uu(std::string_view body) {
    std::string out;
    std::string_view line;
    bool ended = false;
    while (next_line(body, line)) {
        FUZZ_CHECK(!line.empty());
        int n = uu_value(line[0]);
        FUZZ_CHECK(n <= 45);
        if (n == 0) {
            FUZZ_CHECK(line.size() == 1);
            ended = true;
            break;
        }
        // Every line before the last is full.
        FUZZ_CHECK(out.size() % 45 == 0);
        std::size_t groups = (static_cast<std::size_t>(n) + 2) / 3;
        FUZZ_CHECK(line.size() == 1 + groups * 4);
        char bytes[48];
        for (std::size_t g = 0; g < groups; ++g) {
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) v = v << 6 | uu_value(line[1 + g * 4 + k]);
            bytes[g * 3] = static_cast<char>(v >> 16);
            bytes[g * 3 + 1] = static_cast<char>(v >> 8 & 0xff);
            bytes[g * 3 + 2] = static_cast<char>(v & 0xff);
        }
        out.append(bytes, static_cast<std::size_t>(n));
    }
    FUZZ_CHECK(ended);
    FUZZ_CHECK(body == "end\r\n");
    return out;
}

std::string decode_b64(std::string_view body) {
    std::string out;
    std::string_view line;
    bool padded = false;
    while (next_line(body, line)) {
        if (line == "====") {
            FUZZ_CHECK(body.empty());
            return out;
        }
        FUZZ_CHECK(!padded);  // padding only on the last body line
        FUZZ_CHECK(out.size() % 45 == 0);
        FUZZ_CHECK(!line.empty() && line.size() % 4 == 0 && line.size() <= 60);
        for (std::size_t g = 0; g < line.size(); g += 4) {
            std::string_view q = line.substr(g, 4);
            std::size_t pad = q[3] == '=' ? (q[2] == '=' ? 2 : 1) : 0;
            if (pad > 0) {
                FUZZ_CHECK(g + 4 == line.size());
                padded = true;
            }
            unsigned v = 0;
            for (std::size_t k = 0; k < 4; ++k) v = v << 6 | (k < 4 - pad ? b64_value(q[k]) : 0);
            const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 0xff),
                                   static_cast<char>(v & 0xff)};
            out.append(bytes, 3 - pad);
        }
        if (!padded) FUZZ_CHECK(line.size() == 60 || body == "====\r\n");
    }
    FUZZ_CHECK(false);  // no end line
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    bool base64 = (data[0] & 1) != 0;
    unsigned size_class = data[0] >> 1 & 15;
    std::size_t name_len = data[1] % 24;
    if (name_len > size - 2) name_len = size - 2;
    std::string name(reinterpret_cast<const char *>(data + 2), name_len);
    name.resize(std::char_traits<char>::length(name.c_str()));  // a C string
    std::string_view raw(reinterpret_cast<const char *>(data + 2 + name_len),
                         size - 2 - name_len);

    std::string source(raw);
    if (size_class >= 14 && !raw.empty()) {
        // Up to a block or two, plus or minus up to 127 bytes.
        long target = 92160L * (size_class == 15 ? 2 : 1) + static_cast<std::int8_t>(data[1]);
        while (static_cast<long>(source.size()) < target) source += raw;
        source.resize(static_cast<std::size_t>(target));
    }

    const std::string in = scratch_dir() + "/in", out = scratch_dir() + "/out";
    write_file(in, source);
    FUZZ_CHECK(tsk::EncodeFile(in.c_str(), out.c_str(), name.c_str(), base64 ? 1 : 0) == 1);
    std::string encoded = read_file(out);
    std::string_view text = encoded;

    std::string_view banner;
    FUZZ_CHECK(next_line(text, banner));
    FUZZ_CHECK(!banner.empty() && banner.find_first_of("\r\n") == std::string_view::npos);

    std::string crlf_name;
    for (char c : name) {
        if (c == '\n') crlf_name += '\r';
        crlf_name += c;
    }
    std::string head = base64 ? "Mime-Version: 1.0\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "Content-Disposition: inline; filename=\"" +
                                    crlf_name + "\"\r\n\r\n"
                              : "begin 644 " + crlf_name + "\r\n";
    FUZZ_CHECK(text.substr(0, head.size()) == head);
    text.remove_prefix(head.size());

    std::string decoded = base64 ? decode_b64(text) : decode_uu(text);
    FUZZ_CHECK(decoded == source);
    return 0;
}
