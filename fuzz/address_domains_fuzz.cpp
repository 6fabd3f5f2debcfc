// The A-label rewrite of address lists against the list's own structure:
// - an ASCII list comes back unchanged, with no notes;
// - the rewritten list splits into as many entries as the original, and
//   each entry keeps everything but its domain: the text before the domain
//   and after it is the same;
// - each domain is either ASCII afterwards, or unchanged with one note for
//   it; a domain that was ASCII is never touched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "smtp/address.h"
#include "smtp/request_texts.h"
#include "text/utf8.h"

namespace {

bool ends_domain(char c) {
    return c == '>' || c == ')' || c == '"' || static_cast<unsigned char>(c) <= 32;
}

struct Parts {
    std::string_view before, domain, after;
    bool has_at = false;
};

Parts parts_of(std::string_view entry) {
    Parts p;
    std::size_t at = entry.find('@');
    if (at == std::string_view::npos) {
        p.before = entry;
        return p;
    }
    std::size_t end = at + 1;
    while (end < entry.size() && !ends_domain(entry[end])) ++end;
    p.has_at = true;
    p.before = entry.substr(0, at + 1);
    p.domain = entry.substr(at + 1, end - at - 1);
    p.after = entry.substr(end);
    return p;
}

std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    for (std::string_view e = tsk::NextListEntry(list); !e.empty(); e = tsk::NextListEntry(list))
        out.push_back(e);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // An address text is a C string: it ends at the first NUL.
    std::string list(reinterpret_cast<const char *>(data), size);
    list.resize(list.find('\0') == std::string::npos ? list.size() : list.find('\0'));

    std::vector<std::string> notes;
    const std::string out = tsk::AsciiDomains(list, notes);
    if (tsk::text::is_ascii(list)) {
        FUZZ_CHECK(out == list);
        FUZZ_CHECK(notes.empty());
    }
    const auto before = entries(list), after = entries(out);
    FUZZ_CHECK(before.size() == after.size());
    std::size_t kept_non_ascii = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        Parts a = parts_of(before[i]), b = parts_of(after[i]);
        FUZZ_CHECK(a.has_at == b.has_at);
        FUZZ_CHECK(a.before == b.before);
        FUZZ_CHECK(a.after == b.after);
        if (tsk::text::is_ascii(a.domain)) FUZZ_CHECK(a.domain == b.domain);
        if (!tsk::text::is_ascii(b.domain)) {
            FUZZ_CHECK(a.domain == b.domain);
            ++kept_non_ascii;
        }
    }
    FUZZ_CHECK(notes.size() == kept_non_ascii);
    return 0;
}
