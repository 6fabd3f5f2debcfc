// Plain decoders written from the RFCs, not from the writers: base64 lines,
// quoted-printable and "=?utf-8?q?...?=" words. Each returns false on input
// that the RFC does not allow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace model {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case hex is allowed by readers, but never written here
}

// Lines of at most 76 characters joined by CR LF, padding only at the end.
inline bool decode_base64(std::string_view text, std::string &out) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string chars;
    std::size_t line = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
            ++i;
            line = 0;
            continue;
        }
        if (++line > 76) return false;
        chars += text[i];
    }
    if (chars.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < chars.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = chars[i + k];
            if (c == '=') {
                if (i + 4 != chars.size() || k < 2) return false;
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0) return false;
            const std::size_t at = kAlphabet.find(c);
            if (at == std::string_view::npos) return false;
            v = (v << 6) | static_cast<unsigned>(at);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return true;
}

// Lines of at most 76 characters, CR LF hard breaks, "=" CR LF soft breaks,
// no blank or tab before a line end, only printable ASCII but "=".
inline bool decode_qp(std::string_view text, std::string &out) {
    out.clear();
    std::size_t line = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
            if (!out.empty() && line > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) return false;
            out += "\r\n";
            ++i;
            line = 0;
            continue;
        }
        if (++line > 76) return false;
        if (c == '=') {
            if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
                i += 2;
                line = 0;
                continue;
            }
            if (i + 2 >= text.size()) return false;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            line += 2;
            if (line > 76) return false;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
        out += c;
    }
    if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) return false;
    return true;
}

// One or more "=?utf-8?q?...?=" words separated by blanks or folds.
inline bool decode_words(std::string_view text, std::string &out) {
    out.clear();
    while (!text.empty()) {
        while (!text.empty() && (text[0] == ' ' || text[0] == '\r' || text[0] == '\n'))
            text.remove_prefix(1);
        if (text.empty()) break;
        if (text.substr(0, 10) != "=?utf-8?q?") return false;
        text.remove_prefix(10);
        const std::size_t end = text.find("?=");
        if (end == std::string_view::npos) return false;
        const std::string_view body = text.substr(0, end);
        text.remove_prefix(end + 2);
        for (std::size_t i = 0; i < body.size(); ++i) {
            const char c = body[i];
            if (c == '_') {
                out += ' ';
            } else if (c == '=') {
                if (i + 2 >= body.size()) return false;
                const int hi = hex_value(body[i + 1]), lo = hex_value(body[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
                out += c;
            } else {
                return false;
            }
        }
    }
    return true;
}

}  // namespace model
