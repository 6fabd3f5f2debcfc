/*
 * Turns the text of a POP3 capability reply into a Pop3Capabilities value. POP3Capabilities() cuts
 * the reply into lines and passes each capability line to POP3CapabilityLine(), which matches its
 * first word and sets the field for it; unknown words change nothing.
 */
#include "pop3/capa.h"

#include <cstddef>

#include "sasl/sasl.h"

namespace tsk {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The first word of text in capitals-insensitive form equals word; rest is
// what follows the blank after it.
bool first_word(std::string_view text, std::string_view word, std::string_view &rest) {
    std::size_t end = text.find_first_of(" \t");
    std::string_view head = text.substr(0, end);
    if (head.size() != word.size()) return false;
    // Only text is raised to capitals, so word must be given in capitals already.
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper(head[i]) != word[i]) return false;
    // For "SASL PLAIN LOGIN" end is 4 and rest becomes "PLAIN LOGIN"; a lone word leaves rest
    // empty.
    rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return true;
}

}  // namespace

void POP3CapabilityLine(std::string_view text, Pop3Capabilities &caps) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    std::string_view rest;
    if (first_word(text, "STLS", rest))
        caps.stls = true;
    else if (first_word(text, "USER", rest))
        caps.user = true;
    else if (first_word(text, "SASL", rest))
        caps.mechanisms |= sasl::mechanisms_in(rest);
}

Pop3Capabilities POP3Capabilities(std::string_view response) {
    Pop3Capabilities caps;
    while (!response.empty()) {
        std::size_t end = response.find('\n');
        std::string_view line = response.substr(0, end);
        // Consumes the line before the continue below can skip it; a last line without a newline
        // empties response and ends the loop.
        response = end == std::string_view::npos ? std::string_view() : response.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == ".") break;
        if (line.starts_with("+OK") || line.starts_with("-ERR")) continue;
        POP3CapabilityLine(line, caps);
    }
    return caps;
}

}  // namespace tsk
