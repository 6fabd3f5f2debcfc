// Charset conversion with MultiByteToWideChar and WideCharToMultiByte.

#include "platform/charset.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "text/utf8.h"

namespace tsk::plat {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when name is prefix followed by digits alone, at least one. The limit is tested before each
// digit is added, so value stays below 1000000 and cannot overflow; on false it may hold a partial
// number.
bool number_after(std::string_view name, std::string_view prefix, unsigned &value) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    value = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9' || value > 99999) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// The code page of a charset name; 0 when there is none. UTF-8 never gets
// here: the text layer repairs it without the system.
UINT code_page_of(std::string_view charset) {
    std::string name;
    for (char c : charset) name += lower(c);
    unsigned n = 0;
    // A number of 0, as in "cp0", comes back as 0 and so reads as no code page.
    if (number_after(name, "windows-", n) || number_after(name, "cp", n)) return n;
    // The part number is added to a base: "iso-8859-15" gives 28590 + 15 = 28605.
    for (std::string_view iso : {"iso-8859-", "iso8859-", "iso_8859-"})
        if (number_after(name, iso, n) && n >= 1 && n <= 16) return 28590 + n;
    struct Named {
        const char *name;
        UINT cp;
    };
    static constexpr Named kNames[] = {
        {"us-ascii", 20127}, {"ascii", 20127},   {"latin1", 28591},    {"koi8-r", 20866},
        {"koi8-u", 21866},   {"shift_jis", 932}, {"sjis", 932},        {"euc-jp", 20932},
        {"gbk", 936},        {"gb2312", 936},    {"gb18030", 54936},   {"big5", 950},
        {"euc-kr", 949},     {"tis-620", 874},   {"macintosh", 10000},
    };
    for (const Named &entry : kNames)
        if (name == entry.name) return entry.cp;
    return 0;
}

// feed passes at most 4 UTF-16 units, and each needs at most 3 bytes of UTF-8, so 16 bytes
// suffice.
void append_wide(const wchar_t *w, int n, std::string &out) {
    char buffer[16];
    int k = WideCharToMultiByte(CP_UTF8, 0, w, n, buffer, sizeof buffer, nullptr, nullptr);
    if (k > 0) out.append(buffer, static_cast<std::size_t>(k));
}

}  // namespace

CharsetDecoder::~CharsetDecoder() = default;

Result CharsetDecoder::open(std::string_view charset) {
    // Closed until every check passes: after a failed open, feed does nothing.
    open_ = false;
    pending_.clear();
    replaced_ = 0;
    UINT cp = code_page_of(charset);
    if (cp == 0 || cp == CP_UTF8 || !IsValidCodePage(cp)) return TSKERR_CONFIG;
    CPINFO info;
    if (!GetCPInfo(cp, &info)) return TSKERR_CONFIG;
    handle_ = cp;
    open_ = true;
    return kOk;
}

void CharsetDecoder::feed(std::string_view piece, bool last, std::string &out) {
    if (!open_) return;
    const UINT cp = static_cast<UINT>(handle_);
    std::string joined;
    if (!pending_.empty()) {
        joined = pending_ + std::string(piece);
        piece = joined;
        pending_.clear();
    }
    CPINFO info;
    const int longest = GetCPInfo(cp, &info) && info.MaxCharSize > 1
                            ? static_cast<int>(info.MaxCharSize) : 1;
    std::size_t i = 0;
    while (i < piece.size()) {
        // Runs of ASCII pass as they are.
        std::size_t run = i;
        while (run < piece.size() && static_cast<unsigned char>(piece[run]) < 0x80) ++run;
        out.append(piece.substr(i, run - i));
        i = run;
        if (i == piece.size()) break;

        // The shortest run of bytes from here that the code page takes as
        // one character; an invalid byte is replaced alone.
        wchar_t w[4];
        int k = 0;
        int len = 1;
        // Tries 1 byte, then 2, up to longest. In code page 932 the bytes 83 5C are refused at
        // length 1 and taken at length 2, so a second byte below 0x80 is consumed here with its
        // lead byte, not by the ASCII run above.
        for (; len <= longest; ++len) {
            if (i + static_cast<std::size_t>(len) > piece.size()) {
                if (!last) {  // the next piece may complete it
                    // The text ended before longest was tried: the tail, shorter than longest
                    // bytes, is held and put before the next piece.
                    pending_.assign(piece.substr(i));
                    return;
                }
                break;
            }
            k = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, piece.data() + i, len, w, 4);
            if (k > 0) break;
        }
        if (k <= 0) {
            out += text::kReplacement;
            ++replaced_;
            // len may have run past the bytes tried; back at 1, only the first byte is given up
            // and the next one starts a new character.
            len = 1;
        } else {
            append_wide(w, k, out);
        }
        i += static_cast<std::size_t>(len);
    }
}

std::string default_charset() {
    UINT cp = GetACP();
    if (cp == CP_UTF8) return "utf-8";
    char name[24];
    // 1252 gives "windows-1252" and 932 gives "cp932", both forms that code_page_of reads back.
    std::snprintf(name, sizeof name, cp >= 1250 && cp <= 1258 ? "windows-%u" : "cp%u", cp);
    return name;
}

}  // namespace tsk::plat
