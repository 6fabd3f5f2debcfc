// IDNA with IdnToAscii. IdnToAscii follows IDNA2003, which maps "ß" to "ss"
// and "ς" to "σ"; labels holding them are normalised here and given their
// own Punycode form, so both systems send the same A-label.

#include "platform/idna.h"

#include <windows.h>

#include <string>

#include "text/utf8.h"

namespace tsk::plat {

namespace {

std::wstring wide_of(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
    return out;
}

bool idn_to_ascii(const std::wstring &label, std::string &out) {
    wchar_t buffer[256];
    int n = IdnToAscii(0, label.data(), static_cast<int>(label.size()), buffer, 256);
    if (n <= 0) return false;
    out.clear();
    for (int i = 0; i < n; ++i) {
        if (buffer[i] >= 0x80 || buffer[i] == 0) return false;
        out += static_cast<char>(buffer[i]);
    }
    return true;
}

bool deviation_label(const std::wstring &label) {
    return label.find(L'\u00DF') != std::wstring::npos || label.find(L'\u03C2') != std::wstring::npos;
}

// A label with "ß" or "ς": lower case in form C, checked by IdnToAscii with
// the two letters replaced, then encoded as it is.
bool deviation_to_ascii(std::wstring label, std::string &out) {
    wchar_t normal[256];
    int n = NormalizeString(NormalizationC, label.data(), static_cast<int>(label.size()), normal, 256);
    if (n <= 0) return false;
    label.assign(normal, static_cast<std::size_t>(n));
    CharLowerBuffW(label.data(), static_cast<DWORD>(label.size()));
    std::wstring check = label;
    for (wchar_t &c : check) {
        if (c == L'\u00DF') c = L's';
        if (c == L'\u03C2') c = L'\u03C3';
    }
    std::string ignored;
    if (!idn_to_ascii(check, ignored)) return false;
    std::u32string points;
    for (std::size_t i = 0; i < label.size(); ++i) {
        char32_t c = label[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < label.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(label[++i]) - 0xDC00);
        }
        points += c;
    }
    std::string code;
    if (!text::punycode_encode(points, code)) return false;
    out = "xn--" + code;
    return out.size() <= 63;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string &out) {
    if (text::is_ascii(domain)) {
        out = domain;
        return true;
    }
    const std::wstring wide = wide_of(domain);
    if (wide.empty()) return false;
    out.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = wide.find(L'.', start);
        std::wstring label = wide.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        std::string ascii;
        bool ok = deviation_label(label) ? deviation_to_ascii(label, ascii) : idn_to_ascii(label, ascii);
        if (!ok) return false;
        out += ascii;
        if (dot == std::wstring::npos) break;
        out += '.';
        start = dot + 1;
    }
    return true;
}

}  // namespace tsk::plat
