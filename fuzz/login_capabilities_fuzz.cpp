// The login texts and capability readers against plain models:
// - base64 of any bytes decodes back to them; text that decodes is made of
//   whole groups of four (blanks aside) and its bytes encode and decode back
//   to the same bytes;
// - the EHLO reader offers STARTTLS exactly when a line after the first
//   reads "STARTTLS" (any case, trailing blanks aside), and every mechanism
//   it reports is named by a word of an AUTH line;
// - the CAPA reader offers STLS exactly when a line before the "." line
//   has "STLS" (any case) as its first word.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "pop3/capa.h"
#include "sasl/sasl.h"
#include "smtp/ehlo.h"

using namespace tsk;

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '=') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::string trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

void check_base64(std::string_view input) {
    std::string back;
    FUZZ_CHECK(sasl::base64_decode(sasl::base64(input), back));
    FUZZ_CHECK(back == input);

    std::string out;
    if (!sasl::base64_decode(input, out)) return;
    std::size_t letters = 0, pads = 0;
    for (char c : input) {
        if (c == '=') ++pads;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++letters;
    }
    FUZZ_CHECK((letters + pads) % 4 == 0);
    FUZZ_CHECK(pads <= 2);
    FUZZ_CHECK(out.size() == (letters + pads) / 4 * 3 - pads);
    std::string again;
    FUZZ_CHECK(sasl::base64_decode(sasl::base64(out), again));
    FUZZ_CHECK(again == out);
}

void check_ehlo(std::string_view reply) {
    const SmtpCapabilities caps = EHLOCapabilities(reply);
    bool starttls = false;
    unsigned named = 0;
    std::vector<std::string> lines = lines_of(reply);
    bool first = true;
    for (const std::string &line : lines) {
        if (line.size() < 4) continue;
        if (first) {
            first = false;
            continue;
        }
        const std::string text = upper(trimmed(line.substr(4)));
        if (text == "STARTTLS" || text.starts_with("STARTTLS ") || text.starts_with("STARTTLS\t"))
            starttls = true;
        if (text.starts_with("AUTH"))
            for (const std::string &w : words_of(text)) named |= sasl::mechanism_of(w);
    }
    FUZZ_CHECK(caps.starttls == starttls);
    FUZZ_CHECK((caps.mechanisms & ~named) == 0);
}

void check_capa(std::string_view response) {
    const Pop3Capabilities caps = POP3Capabilities(response);
    bool stls = false;
    for (std::string line : lines_of(response)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == ".") break;
        const std::string text = trimmed(line);
        const std::string head = text.substr(0, text.find_first_of(" \t"));
        if (upper(head) == "STLS") stls = true;
    }
    FUZZ_CHECK(caps.stls == stls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: check_base64(input); break;
    case 1: check_ehlo(input); break;
    default: check_capa(input); break;
    }
    return 0;
}
