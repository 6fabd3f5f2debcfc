/*
 * Converts the caller's texts, a display name and a text file from the configured charset to
 * UTF-8, and rewrites non-ASCII address domains as A-labels. PrepareRequestTexts has to run first:
 * it settles the charset that the name and file conversions reuse. All conversions add to one
 * count of replaced sequences, so the log function gives the full figure only after the last of
 * them.
 */
#include "smtp/request_texts.h"

#include <cstring>

#include "frame/detail.h"
#include "platform/charset.h"
#include "platform/idna.h"
#include "smtp/address.h"
#include "text/convert.h"
#include "text/utf8.h"

namespace tsk {

namespace {

constexpr std::size_t kFileChunk = 64 * 1024;

bool ends_domain(char c) {
    // Without the cast, a signed char would make every UTF-8 byte negative, and a domain would end
    // at its first non-ASCII character.
    return c == '>' || c == ')' || c == '"' || static_cast<unsigned char>(c) <= 32;
}

Result convert(std::string_view charset, std::string_view in, std::string &out,
               std::uint64_t &replaced) {
    text::TextDecoder decoder;
    if (Result rc = decoder.open(charset); rc != kOk) return rc;
    out.clear();
    // The true marks the input as complete, so a sequence cut off at its end is not left waiting
    // for more bytes.
    decoder.feed(in, true, out);
    replaced += decoder.replaced();
    return kOk;
}

bool non_ascii_address(std::string_view entry) {
    // NormalizeAddress edits its buffer in place, so it gets a copy, and the result is read up to
    // its NUL and not to the old size.
    std::string bare(entry);
    NormalizeAddress(bare.data());
    return !text::is_ascii(std::string_view(bare.c_str()));
}

// Letters, digits, hyphens and dots only: what a domain may hold on the wire.
bool ldh_text(std::string_view text) {
    // An empty mapping is refused as well, which leaves the domain as it was.
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

}  // namespace

std::string AsciiDomains(std::string_view list, std::vector<std::string> &notes) {
    std::string out;
    std::string_view rest = list;
    std::size_t copied = 0;  // list[0, copied) is in out
    for (std::string_view entry = NextListEntry(rest); !entry.empty(); entry = NextListEntry(rest)) {
        std::size_t at = entry.find('@');
        if (at == std::string_view::npos) continue;
        std::size_t end = at + 1;
        while (end < entry.size() && !ends_domain(entry[end])) ++end;
        std::string_view domain = entry.substr(at + 1, end - at - 1);
        if (text::is_ascii(domain)) continue;
        std::string ascii;
        // A domain goes out only as letters, digits, hyphens and dots: a
        // mapping that makes other characters (U+2483 gives "(16)") is none.
        if (!plat::domain_to_ascii(domain, ascii) || !ldh_text(ascii)) {
            // copied stays put, so the original bytes go out with the next append.
            notes.push_back("domain " + std::string(domain) + " has no A-label form: sent as it is");
            continue;
        }
        // Relies on each entry being a view into list, not a copy of it.
        const std::size_t from = static_cast<std::size_t>(domain.data() - list.data());
        out.append(list.substr(copied, from - copied));
        out += ascii;
        copied = from + domain.size();
    }
    // The tail after the last replacement, or the whole list when nothing was replaced.
    out.append(list.substr(copied));
    return out;
}

bool NeedsSmtpUtf8(const char *sender, const char *const (&lists)[3]) {
    if (sender != nullptr && non_ascii_address(sender)) return true;
    for (const char *list : lists) {
        if (list == nullptr) continue;
        std::string_view rest = list;
        for (std::string_view e = NextListEntry(rest); !e.empty(); e = NextListEntry(rest))
            if (non_ascii_address(e)) return true;
    }
    return false;
}

// Expects a fresh RequestTexts: given is set here but not cleared. A null text stays null for
// get(), while an empty one counts as given.
Result PrepareRequestTexts(const cfg::HostSettings &settings,
                           const char *const (&in)[kRequestTextCount], RequestTexts &out) {
    out.charset = settings.charset.empty() ? plat::default_charset() : settings.charset;
    for (int i = 0; i < kRequestTextCount; ++i) {
        if (in[i] == nullptr) continue;
        out.given[i] = true;
        if (Result rc = convert(out.charset, in[i], out.text[i], out.replaced); rc != kOk) {
            detail::set(rc, "charset " + out.charset + " is not known to the system");
            return rc;
        }
    }
    // Needs the UTF-8 form made above. Subject and message are left out, as an @ there does not
    // introduce a domain.
    for (RequestText address : {kSenderText, kToText, kCcText, kBccText, kErrorsToText, kReplyToText})
        if (out.given[address]) out.text[address] = AsciiDomains(out.text[address], out.notes);
    // Has to come after the domain step, or a domain that has an A-label form would still call for
    // SMTPUTF8. Errors-To and Reply-To do not count, being no envelope addresses.
    out.smtputf8 = NeedsSmtpUtf8(out.get(kSenderText),
                                 {out.get(kToText), out.get(kCcText), out.get(kBccText)});
    return kOk;
}

// cap has to be at least 1 for the closing NUL. If the charset cannot be opened the name stays
// unchanged.
void ConvertDisplayName(RequestTexts &texts, char *name, std::size_t cap) {
    std::string utf8;
    if (convert(texts.charset, name, utf8, texts.replaced) != kOk) return;
    // With cap 4 and "abé", four bytes long, n starts at 3 on the second byte of é, steps back to
    // 2, and "ab" remains.
    std::size_t n = utf8.size() < cap - 1 ? utf8.size() : cap - 1;
    // Back to the start of a character when the cut falls inside one.
    if (n < utf8.size())
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    std::memcpy(name, utf8.data(), n);
    name[n] = '\0';
}

Result ConvertTextFile(RequestTexts &texts, plat::File &file, plat::File &out) {
    text::TextDecoder decoder;
    if (Result rc = decoder.open(texts.charset); rc != kOk) return rc;
    plat::Buffer chunk;
    if (Result rc = plat::alloc_uninit(kFileChunk, chunk); rc != kOk) return rc;
    std::string utf8;
    for (;;) {
        std::size_t got = 0;
        if (Result rc = plat::read(file, chunk.data(), kFileChunk, got); rc != kOk) return rc;
        utf8.clear();
        // The empty read at the end is fed too, as the final piece, and its output is written
        // before the loop ends. One decoder serves all chunks, so a character split between two of
        // them is still read whole.
        decoder.feed(std::string_view(chunk.data(), got), got == 0, utf8);
        if (Result rc = plat::write_all(out, utf8.data(), utf8.size()); rc != kOk) return rc;
        if (got == 0) break;
    }
    texts.replaced += decoder.replaced();
    return kOk;
}

void LogConversion(const RequestTexts &texts, cfg::Transcript *log) {
    if (log == nullptr) return;
    for (const std::string &note : texts.notes) log->note(note);
    if (texts.replaced > 0)
        log->note("texts read as " + texts.charset + ": " + std::to_string(texts.replaced) +
                  " invalid byte sequences replaced by U+FFFD");
}

}  // namespace tsk
