// The settings reader against a plain model of the file's structure:
// - on success, the sections and keys are exactly the [..] lines and the
//   key = value lines that a naive line splitter finds, in order;
// - on an error at line N, the text before line N parses and the text up to
//   line N fails at N (the error is the first bad line), and line N is not a
//   blank or comment line;
// - rendering the result back to text (plainly, and with noise: other case,
//   CR LF, blanks, comments) parses to the same result;
// - lookups agree with a linear search: same host without regard to case,
//   else the "*" section, else nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/host_text.h"
#include "settings/settings.h"

using namespace tsk;
using namespace tsk::cfg;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Line {
    std::string_view text;  // without its line end, trimmed
    std::size_t start, end;  // offsets of the raw line, end past its '\n'
};

std::vector<Line> split(std::string_view all) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    std::size_t skip = all.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::size_t stop = nl == std::string_view::npos ? all.size() : nl;
        std::string_view raw = all.substr(pos, stop - pos);
        if (pos == 0) raw.remove_prefix(std::min(skip, raw.size()));
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
        lines.push_back(Line{trimmed(raw), pos, next});
        pos = next;
    }
    return lines;
}

bool skip_line(std::string_view t) { return t.empty() || t[0] == '#' || t[0] == ';'; }

// The structure a naive reader sees in text that the parser accepted.
Settings model_structure(const std::vector<Line> &lines) {
    Settings model;
    for (const Line &line : lines) {
        std::string_view t = line.text;
        if (skip_line(t)) continue;
        if (t[0] == '[') {
            std::string_view inner = trimmed(t.substr(1, t.size() - 2));
            std::size_t gap = inner.find_first_of(" \t");
            std::string_view kind = inner.substr(0, gap);
            std::string_view host =
                gap == std::string_view::npos ? std::string_view() : trimmed(inner.substr(gap));
            Section s{same_nocase(kind, "smtp") ? Protocol::Smtp : Protocol::Pop3,
                      std::string(host), 0, {}};
            model.sections.push_back(std::move(s));
            continue;
        }
        std::size_t eq = t.find('=');
        std::string key(trimmed(t.substr(0, eq)));
        for (char &c : key) c = lower(c);
        FUZZ_CHECK(!model.sections.empty());
        model.sections.back().keys.emplace_back(key, std::string(trimmed(t.substr(eq + 1))));
    }
    return model;
}

bool same_sections(const Settings &a, const Settings &b) {
    if (a.sections.size() != b.sections.size()) return false;
    for (std::size_t i = 0; i < a.sections.size(); ++i) {
        const Section &x = a.sections[i], &y = b.sections[i];
        if (x.protocol != y.protocol || x.host != y.host || x.keys != y.keys) return false;
    }
    return true;
}

std::string render(const Settings &settings, bool noisy) {
    std::string out;
    const char *eol = noisy ? "\r\n" : "\n";
    for (const Section &s : settings.sections) {
        if (noisy) out += std::string("# section") + eol + eol;
        out += noisy ? "  [ " : "[";
        out += s.protocol == Protocol::Smtp ? (noisy ? "SMTP" : "smtp") : (noisy ? "Pop3" : "pop3");
        out += noisy ? " \t " : " ";
        out += s.host;
        out += noisy ? " ]\t" : "]";
        out += eol;
        for (const auto &[key, value] : s.keys) {
            std::string k = key;
            if (noisy)
                for (char &c : k) c = upper(c);
            out += noisy ? "\t" + k + "\t=  " + value + " " : k + " = " + value;
            out += eol;
            if (noisy) out += std::string("; note") + eol;
        }
    }
    return out;
}

bool same_host_settings(const HostSettings &a, const HostSettings &b) {
    return a.present == b.present && a.classic == b.classic && a.server == b.server &&
           a.port == b.port && a.tls == b.tls && a.verify == b.verify && a.ca_file == b.ca_file &&
           a.user == b.user && a.password.str() == b.password.str() &&
           a.allow_plain_auth == b.allow_plain_auth && a.log_path == b.log_path &&
           a.auth == b.auth && a.token_command == b.token_command &&
           a.token_file == b.token_file && a.password_command == b.password_command &&
           a.password_file == b.password_file && a.charset == b.charset &&
           a.password_credential == b.password_credential &&
           a.token_credential == b.token_credential && a.token.str() == b.token.str() &&
           a.format == b.format &&
           a.format_set == b.format_set && a.identity_headers == b.identity_headers;
}

void check_lookup(const Settings &settings, Protocol protocol, const std::string &host) {
    const Section *expected = nullptr;
    for (const Section &s : settings.sections)
        // One trailing dot of a host name is not part of it, on either side.
        if (s.protocol == protocol &&
            same_nocase(tsk::net::without_root_dot(s.host),
                        tsk::net::without_root_dot(host))) {
            expected = &s;
            break;
        }
    if (expected == nullptr)
        for (const Section &s : settings.sections)
            if (s.protocol == protocol && s.host == "*") {
                expected = &s;
                break;
            }
    HostSettings got;
    FUZZ_CHECK(lookup(settings, protocol, host, got) == kOk);
    FUZZ_CHECK(got.present == (expected != nullptr));
    if (expected == nullptr) return;
    Settings alone;
    alone.sections.push_back(*expected);
    HostSettings want;
    FUZZ_CHECK(lookup(alone, protocol, expected->host, want) == kOk);
    FUZZ_CHECK(same_host_settings(got, want));
    if (got.port != 0) FUZZ_CHECK(!got.server.empty());
    FUZZ_CHECK(got.server.find_first_of(" \t[]") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<Line> lines = split(text);
    Settings settings;
    unsigned line = 0;
    std::string log;
    Result rc = parse(text, settings, line, &log);

    if (rc != kOk) {
        FUZZ_CHECK(rc == TSKERR_CONFIG);
        FUZZ_CHECK(settings.sections.empty());
        FUZZ_CHECK(line >= 1 && line <= lines.size());
        const Line &bad = lines[line - 1];
        // A line with a control byte (other than its own line end) is bad
        // whatever it holds; any other bad line is neither blank nor a comment.
        std::string_view raw = text.substr(bad.start, bad.end - bad.start);
        if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        bool dirty = false;
        for (unsigned char c : raw)
            if ((c < 0x20 && c != '\t') || c == 0x7f) dirty = true;
        FUZZ_CHECK(dirty || !skip_line(bad.text));

        Settings before;
        unsigned before_line = 0;
        std::string before_log;
        FUZZ_CHECK(parse(text.substr(0, bad.start), before, before_line, &before_log) == kOk);
        Settings upto;
        unsigned upto_line = 0;
        std::string upto_log;
        FUZZ_CHECK(parse(text.substr(0, bad.end), upto, upto_line, &upto_log) == TSKERR_CONFIG);
        FUZZ_CHECK(upto_line == line);
        FUZZ_CHECK(upto_log == log);

        // The reason names the same line, is never empty, and never shows a
        // password's value.
        ParseError why;
        Settings same;
        FUZZ_CHECK(parse(text, same, why) == TSKERR_CONFIG);
        FUZZ_CHECK(why.line == line && !why.reason.empty());
        std::size_t eq = raw.find('=');
        if (eq != std::string_view::npos && why.reason.rfind("bad value for", 0) == 0) {
            std::string key(raw.substr(0, eq));
            for (char &c : key) c = lower(c);
            const std::string_view hidden = "\": \"<hidden>\"";
            if (key.find("password") != std::string::npos)
                FUZZ_CHECK(why.reason.size() > hidden.size() &&
                           why.reason.compare(why.reason.size() - hidden.size(), hidden.size(),
                                              hidden) == 0);
        }
        return 0;
    }

    FUZZ_CHECK(line == 0);
    FUZZ_CHECK(same_sections(settings, model_structure(lines)));
    for (bool noisy : {false, true}) {
        Settings again;
        unsigned again_line = 0;
        FUZZ_CHECK(parse(render(settings, noisy), again, again_line) == kOk);
        FUZZ_CHECK(same_sections(settings, again));
    }

    std::vector<std::string> hosts = {"*", "no-such-host.invalid", ""};
    for (const Section &s : settings.sections) {
        hosts.push_back(s.host);
        std::string flipped = s.host;
        for (char &c : flipped) c = c >= 'a' && c <= 'z' ? upper(c) : lower(c);
        hosts.push_back(flipped);
    }
    for (const std::string &host : hosts) {
        check_lookup(settings, Protocol::Smtp, host);
        check_lookup(settings, Protocol::Pop3, host);
    }
    return 0;
}
