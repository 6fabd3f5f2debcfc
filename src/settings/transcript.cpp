// The transcript log.

#include "settings/transcript.h"

#include <cstdio>

namespace tsk::cfg {

namespace {

// Only text is folded to upper case, and only its ASCII letters, so word must be given in upper
// case to match at all.
bool starts_nocase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

// Takes off every trailing CR and LF, not just one pair; breaks inside the line stay and are
// escaped later by transcript_line.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Keeps the first words of line (the verb and words_kept - 1 more) and hides
// what follows, if anything does.
std::string keep_words(std::string_view line, int words_kept) {
    std::size_t pos = 0;
    // Each round skips blanks, then one word: "AUTH PLAIN abc" with two words kept stops at pos 10
    // and gives "AUTH PLAIN <hidden>", while "AUTH LOGIN" has nothing left over and stays as it
    // is.
    for (int w = 0; w < words_kept; ++w) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
    }
    std::string_view rest = line.substr(pos);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string out(line.substr(0, pos));
    if (!rest.empty()) out += " <hidden>";
    return out;
}

}  // namespace

std::string hide_login_data(std::string_view line) {
    line = without_line_end(line);
    // A bare SASL response starts with none of these verbs and would pass through unchanged, so
    // callers must log it with client_hidden() instead.
    if (starts_nocase(line, "AUTH ")) return keep_words(line, 2);  // AUTH mechanism [data]
    if (starts_nocase(line, "PASS ")) return keep_words(line, 1);
    if (starts_nocase(line, "APOP ")) return keep_words(line, 2);  // APOP name digest
    return std::string(line);
}

std::string transcript_line(const plat::UtcTime &t, std::string_view tag,
                            std::string_view marker, std::string_view text) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.millisecond);
    std::string out(stamp);
    if (!tag.empty()) {
        out += '[';
        out += tag;
        out += "] ";
    }
    out += marker;
    out += ' ';
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, count as
    // below 0x20 and be escaped, garbling UTF-8 text.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\n';
    return out;
}

namespace {
// Shared by all Transcript objects on a thread, so a mirror set once sees every dialogue that runs
// there.
thread_local Mirror t_mirror = nullptr;
thread_local void *t_mirror_context = nullptr;
}  // namespace

void set_mirror(Mirror mirror, void *context) {
    t_mirror = mirror;
    t_mirror_context = context;
}

bool mirrored() { return t_mirror != nullptr; }

bool Transcript::on() const { return file_.is_open() || t_mirror != nullptr; }

Result Transcript::open(const std::string &path, std::string_view tag) {
    file_.close();
    // Kept even when no file gets opened, since a mirrored line carries the tag too.
    tag_ = tag;
    if (path.empty()) return kOk;
    return plat::open_append(path.c_str(), file_);
}

void Transcript::write(std::string_view marker, std::string_view text) {
    if (!on()) return;
    plat::UtcTime now;
    plat::utc_now(now);
    std::string line = transcript_line(now, tag_, marker, text);
    // The pointer leads into a local string, so a mirror must copy whatever it wants to keep after
    // it returns.
    if (t_mirror != nullptr) t_mirror(t_mirror_context, line.data(), line.size());
    // A log that cannot be written never changes the outcome of a call.
    if (file_.is_open()) (void)plat::append(file_, line.data(), line.size());
}

void Transcript::client(std::string_view line) {
    // write() checks on() again; testing it here saves building the redacted copy when nobody
    // listens.
    if (on()) write("C:", hide_login_data(line));
}
void Transcript::server(std::string_view line) {
    if (on()) write("S:", without_line_end(line));
}
void Transcript::client_hidden() { write("C:", "<hidden>"); }
void Transcript::message_data(std::uint64_t bytes, bool from_server) {
    if (on()) write(from_server ? "S:" : "C:", "<message data: " + std::to_string(bytes) + " bytes>");
}
void Transcript::note(std::string_view text) { write("--", text); }

}  // namespace tsk::cfg
