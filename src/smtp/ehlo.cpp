/*
 * Turns a server's EHLO reply into a set of flags. The reply is cut at each LF, the first line of
 * four or more characters is passed over as the greeting, and the others lose their code and
 * separator before being matched against the known keywords. Flags are only ever set, so order and
 * repeats do not matter, and unknown keywords are ignored.
 */
#include "smtp/ehlo.h"

#include <cstddef>

#include "sasl/sasl.h"

namespace tsk {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when text starts with the keyword (any case) followed by end, blank
// or one of the given stop characters.
bool keyword(std::string_view text, std::string_view word, std::string_view stops,
             std::string_view &rest) {
    if (text.size() < word.size()) return false;
    // Only text is folded to upper case, so word has to be passed in upper case.
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper(text[i]) != word[i]) return false;
    if (text.size() == word.size()) {
        rest = {};
        return true;
    }
    // Keeps a longer word such as AUTHX from passing as AUTH.
    if (stops.find(text[word.size()]) == std::string_view::npos) return false;
    rest = text.substr(word.size() + 1);
    return true;
}

}  // namespace

// Mechanism bits add up: "AUTH PLAIN" followed by "AUTH=LOGIN" leaves both set.
void EHLOCapabilityLine(std::string_view text, SmtpCapabilities &caps) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    std::string_view rest;
    if (keyword(text, "STARTTLS", " \t", rest))
        caps.starttls = true;
    else if (keyword(text, "SMTPUTF8", " \t", rest))
        caps.smtputf8 = true;
    else if (keyword(text, "AUTH", " \t=", rest))
        caps.mechanisms |= sasl::mechanisms_in(rest);
    else if (keyword(text, "PIPELINING", " \t", rest))
        caps.pipelining = true;
    else if (keyword(text, "CHUNKING", " \t", rest))
        caps.chunking = true;
}

SmtpCapabilities EHLOCapabilities(std::string_view reply) {
    SmtpCapabilities caps;
    bool first = true;
    while (!reply.empty()) {
        std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
        // Keeps substr(4) in range; a line this short does not count as the first one.
        if (line.size() < 4) continue;
        if (!first) EHLOCapabilityLine(line.substr(4), caps);
        first = false;
    }
    return caps;
}

}  // namespace tsk
