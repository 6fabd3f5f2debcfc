// The header-text encoder against the plain decoder of mime_model.h:
// - the encoded words of any text decode back to it, each word at most 66
//   characters, no UTF-8 sequence split between two words;
// - a text header of a non-ASCII value is only ASCII, folds only as CR LF
//   and a blank, no line over 78, and its words decode to the value (CR
//   and LF as blanks);
// - an address list header folds only between pieces, ends with CR LF, and
//   names as many entries as the list holds (an entry never disappears).
// Input: the first byte picks the list mode, the rest is the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mime/header_text.h"
#include "mime_model.h"

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void check_folds(const std::string &header) {
    FUZZ_CHECK(header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0);
    for (std::size_t i = 0; i + 2 < header.size(); ++i) {
        if (header[i] == '\r') FUZZ_CHECK(header[i + 1] == '\n' && header[i + 2] == ' ');
        if (header[i] == '\n') FUZZ_CHECK(i > 0 && header[i - 1] == '\r');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool encode = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    std::string decoded;
    for (const std::string &w : tsk::mime::EncodedWords(text)) {
        FUZZ_CHECK(w.size() <= 66);
        std::string piece;
        FUZZ_CHECK(model::decode_words(w, piece));
        // A word starts on a sequence boundary: no lead byte (0xC0..0xF7)
        // before it has its continuation bytes in this word.
        if (!piece.empty() && continuation(piece[0])) {
            std::size_t k = decoded.size();
            while (k > 0 && decoded.size() - k < 3 && continuation(decoded[k - 1])) --k;
            if (k > 0) {
                const auto lead = static_cast<unsigned char>(decoded[k - 1]);
                const std::size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3
                                      : lead >= 0xC0 && lead < 0xE0                 ? 2
                                                                                    : 1;
                const std::string joined_seq = decoded.substr(k - 1) + piece;
                bool whole = n > 1 && joined_seq.size() >= n && decoded.size() - (k - 1) < n;
                for (std::size_t i = 1; whole && i < n; ++i) whole = continuation(joined_seq[i]);
                FUZZ_CHECK(!whole);
            }
        }
        decoded += piece;
    }
    FUZZ_CHECK(decoded == text);

    const std::string subject = tsk::mime::TextHeader("Subject", text);
    check_folds(subject);
    std::string flat = text;
    for (char &c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    if (!tsk::mime::IsAscii(text)) {
        for (char c : subject) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
        std::size_t line = 0;
        for (std::size_t i = 0; i < subject.size(); ++i) {
            if (subject[i] == '\r') {
                FUZZ_CHECK(line <= tsk::mime::kFoldWidth);
                line = 0;
                ++i;
                continue;
            }
            ++line;
        }
        std::string words;
        FUZZ_CHECK(model::decode_words(std::string_view(subject).substr(9), words));
        FUZZ_CHECK(words == flat);
    } else {
        FUZZ_CHECK(subject == "Subject: " + flat + "\r\n");
    }

    const std::string list = tsk::mime::AddressListHeader("To", text, encode);
    const std::size_t entries = tsk::mime::ListEntries(text).size();
    FUZZ_CHECK(list.empty() == (entries == 0));
    if (!list.empty()) {
        check_folds(list);
        // The writer's list read again gives the same count of entries.
        std::string value = list.substr(4, list.size() - 6);
        std::string unfolded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
                ++i;
                continue;
            }
            unfolded += value[i];
        }
        FUZZ_CHECK(tsk::mime::ListEntries(unfolded).size() == entries);
    }
    return 0;
}
