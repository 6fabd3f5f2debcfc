// The settings file: parsing, lookup by host, and finding and reading the file.

#include "settings/settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "frame/detail.h"
#include "net/host_text.h"
#include "platform/config_env.h"
#include "settings/transcript.h"

namespace tsk::cfg {

namespace {

constexpr std::size_t kMaxSettingsFile = 1024 * 1024;
constexpr std::size_t kMaxPasswordFile = 64 * 1024;

// Folds ASCII letters only, whatever the locale, so keys, hosts and flag words compare the same on
// each system.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = lower(c);
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same buffer, so the result is valid only as long as the text passed in.
std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Control bytes have no place in a settings line (a stray NUL or CR inside a
// value would reach the wire or a file name).
bool clean_line(std::string_view line) {
    // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Five digits at most keep value below 100000, so the sum cannot overflow before the range check.
// Zero is refused because HostSettings uses port 0 for "not given". port is written only on
// success.
bool parse_port(std::string_view text, std::uint16_t &port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool ipv6_text(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
        if (!hex && c != ':' && c != '.') return false;
    }
    return true;
}

bool host_name_text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// server = name, name:port, [v6], [v6]:port or a bare IPv6 address (no port).
bool parse_server(std::string_view text, std::string &host, std::uint16_t &port) {
    // Zero tells effective_port to choose the protocol's default, so a server given without a port
    // also clears one set earlier in the same HostSettings.
    port = 0;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:995" close is 4, address is "::1" and rest is ":995", which gives port 995.
        // An empty rest is fine; anything else after the bracket must be a colon and a valid port.
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view address = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!ipv6_text(address)) return false;
        if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), port)))
            return false;
        host = address;
        return true;
    }
    // Two colons without brackets can only be a bare IPv6 address, where a trailing port could not
    // be told from the last group, so the whole text becomes the host.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        if (!ipv6_text(text)) return false;
        host = text;
        return true;
    }
    // Without a colon, substr(0, npos) takes the whole text. A colon with nothing behind it is
    // refused, since parse_port takes no empty text.
    std::string_view name = text.substr(0, colon);
    if (!host_name_text(name)) return false;
    if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), port)) return false;
    host = name;
    return true;
}

// The words are compared without case. Any other text returns false and leaves flag as it was, so
// that the caller reports a bad value instead of falling back to a default.
bool parse_flag(std::string_view text, bool &flag) {
    if (equal_nocase(text, "yes") || equal_nocase(text, "true") || equal_nocase(text, "on") ||
        text == "1") {
        flag = true;
        return true;
    }
    if (equal_nocase(text, "no") || equal_nocase(text, "false") || equal_nocase(text, "off") ||
        text == "0") {
        flag = false;
        return true;
    }
    return false;
}

// A count with an optional K, M or G (binary multiples), at most limit.
bool parse_amount(std::string_view text, std::uint64_t limit, std::uint64_t &out) {
    // For "10M" unit is 1048576, the suffix is removed and value becomes 10, so out is 10485760. A
    // suffix alone, such as "k", leaves an empty text and is refused.
    std::uint64_t unit = 1;
    if (!text.empty()) {
        char last = lower(text.back());
        if (last == 'k') unit = 1024;
        if (last == 'm') unit = 1024 * 1024;
        if (last == 'g') unit = 1024 * 1024 * 1024;
        if (unit != 1) text.remove_suffix(1);
    }
    // Twelve digits fit easily in 64 bits, so the loop cannot overflow.
    if (text.empty() || text.size() > 12) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Dividing the limit instead of multiplying the value keeps the check itself from overflowing;
    // once it passes, value * unit is at most limit. Zero is accepted here, and a caller that
    // cannot use it must check for it.
    if (value > limit / unit) return false;
    out = value * unit;
    return true;
}

// A time-out in whole seconds, 1 to 120.
bool parse_seconds(std::string_view text, std::uint32_t &seconds) {
    if (text.empty() || text.size() > 3) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 120) return false;
    seconds = value;
    return true;
}

// Refuses an empty value, so "user =" in the file is an error and not the same as leaving the key
// out.
bool set_text(std::string_view value, std::string &field) {
    if (value.empty()) return false;
    field = value;
    return true;
}

// A charset name: letters, digits and "-_.:", as the registries write them.
bool parse_charset(std::string_view text, std::string &field) {
    if (text.empty() || text.size() > 40) return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' ||
                  c == '_' || c == '.' || c == ':';
        if (!ok) return false;
    }
    field = text;
    return true;
}

// Applies one key to the settings; false for an unknown key (unknown then
// set, when given) or a bad value.
bool apply_key(HostSettings &hs, std::string_view key, std::string_view value,
               bool *unknown = nullptr) {
    // Keys are matched exactly, so they must arrive in lower case; parse lowers them before it
    // checks and stores them. The same function serves parse (on a scratch object), lookup and
    // apply_overrides, so a key added here is known to all three.
    if (key == "server") return parse_server(value, hs.server, hs.port);
    if (key == "tls") {
        if (equal_nocase(value, "none")) hs.tls = TlsMode::None;
        else if (equal_nocase(value, "starttls")) hs.tls = TlsMode::StartTls;
        else if (equal_nocase(value, "implicit")) hs.tls = TlsMode::Implicit;
        else return false;
        return true;
    }
    if (key == "auth") {
        if (equal_nocase(value, "auto")) hs.auth = AuthMech::Auto;
        else if (equal_nocase(value, "plain")) hs.auth = AuthMech::Plain;
        else if (equal_nocase(value, "login")) hs.auth = AuthMech::Login;
        else if (equal_nocase(value, "xoauth2")) hs.auth = AuthMech::XOAuth2;
        else if (equal_nocase(value, "oauthbearer")) hs.auth = AuthMech::OAuthBearer;
        else return false;
        // Records that the key was given, which the value alone cannot show: "auth = auto" would
        // otherwise look like no auth key at all. format_set does the same for format.
        hs.auth_set = true;
        return true;
    }
    if (key == "format") {
        if (equal_nocase(value, "mime")) hs.format = MessageFormat::Mime;
        else if (equal_nocase(value, "classic")) hs.format = MessageFormat::Classic;
        else return false;
        hs.format_set = true;
        return true;
    }
    if (key == "identity_headers") return parse_flag(value, hs.identity_headers);
    if (key == "verify") return parse_flag(value, hs.verify);
    if (key == "classic") return parse_flag(value, hs.classic);
    if (key == "allow_plain_auth") return parse_flag(value, hs.allow_plain_auth);
    if (key == "password") {
        hs.password = Secret(value);  // may be empty
        return true;
    }
    if (key == "ca_file") return set_text(value, hs.ca_file);
    if (key == "user") return set_text(value, hs.user);
    if (key == "log") return set_text(value, hs.log_path);
    if (key == "password_file") return set_text(value, hs.password_file);
    if (key == "password_command") return set_text(value, hs.password_command);
    if (key == "token_command") return set_text(value, hs.token_command);
    if (key == "token_file") return set_text(value, hs.token_file);
    if (key == "charset") return parse_charset(value, hs.charset);
    if (key == "password_credential")
        return plat::has_credential_store() && set_text(value, hs.password_credential);
    if (key == "token_credential")
        return plat::has_credential_store() && set_text(value, hs.token_credential);
    std::uint64_t amount = 0;
    if (key == "max_size") {
        if (!parse_amount(value, std::uint64_t{1} << 50, amount)) return false;
        hs.max_size = amount;
        return true;
    }
    if (key == "min_rate") {
        // The limit of 2^30 is what makes the narrowing to 32 bits below lossless.
        if (!parse_amount(value, std::uint64_t{1} << 30, amount)) return false;
        hs.min_rate = static_cast<std::uint32_t>(amount);
        return true;
    }
    if (key == "connect_timeout") {  // whole seconds, 1 to 3600
        // The check of the last character refuses a suffix: "1k" would otherwise pass as 1024
        // seconds. value.back() is valid because parse_amount has already refused an empty text.
        // The largest result, 3600 * 1000, fits in 32 bits.
        if (!parse_amount(value, 3600, amount) || amount == 0 || !(value.back() >= '0' && value.back() <= '9'))
            return false;
        hs.connect_timeout_ms = static_cast<std::uint32_t>(amount) * 1000;
        return true;
    }
    if (key == "timeout") return parse_seconds(value, hs.timeout_seconds);
    // Reached only when no key matched, so the caller can tell an unknown key from a bad value;
    // both return false.
    if (unknown != nullptr) *unknown = true;
    return false;
}

// Keys of which a section may hold at most one: each names the same secret.
bool conflicting(std::string_view a, std::string_view b) {
    // A password key and a token key may stand side by side; only two from the same group
    // conflict. "password" with "password_file" does, "password_file" with "token_file" does not.
    auto password_key = [](std::string_view k) {
        return k == "password" || k == "password_file" || k == "password_command" ||
               k == "password_credential";
    };
    auto token_key = [](std::string_view k) {
        return k == "token_command" || k == "token_file" || k == "token_credential";
    };
    return (password_key(a) && password_key(b)) || (token_key(a) && token_key(b));
}

}  // namespace

void wipe_text(std::string &text) {
    // Growing to the capacity reallocates nothing, so the loop below covers the very buffer that
    // held the text.
    text.resize(text.capacity());  // the bytes past the end may hold an older text
    // The compiler may drop plain writes to memory that is never read again; volatile writes have
    // to be made. The empty asm statement also tells GCC and Clang that the buffer is used.
    volatile char *p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
#if defined(__GNUC__)
    __asm__ __volatile__("" : : "r"(text.data()) : "memory");
#endif
    text.clear();
}

void Secret::wipe() { wipe_text(text_); }

// Wipes each value, not just those of the password keys, so no list of secret keys has to be kept
// in step here.
Settings::~Settings() {
    for (Section &section : sections)
        for (auto &key : section.keys) wipe_text(key.second);
}

// STARTTLS begins as a plain connection and so shares the plain port: with no port given, SMTP
// gets 465 for implicit TLS and 25 otherwise, POP3 gets 995 and 110.
std::uint16_t HostSettings::effective_port(Protocol protocol) const {
    if (port != 0) return port;
    bool implicit = tls == TlsMode::Implicit;
    if (protocol == Protocol::Smtp) return implicit ? 465 : 25;
    return implicit ? 995 : 110;
}

// For callers that want only the line number; the reason text is dropped.
Result parse(std::string_view text, Settings &out, unsigned &error_line,
             std::string *log_before_error) {
    ParseError error;
    Result r = parse(text, out, error, log_before_error);
    error_line = error.line;
    return r;
}

Result parse(std::string_view text, Settings &out, ParseError &error,
             std::string *log_before_error) {
    out.sections.clear();
    error = ParseError{};
    if (log_before_error != nullptr) log_before_error->clear();
    std::string last_log;
    std::string why;
    // Each error leaves through here, so a failed parse never hands out half the sections. The log
    // path passed back is the last valid one read before the error, from whichever section, which
    // lets the caller note the error although no host was looked up yet.
    auto fail = [&](unsigned line) {
        error.line = line;
        error.reason = why.empty() ? std::string("not a section line, key = value or comment") : why;
        if (log_before_error != nullptr) *log_before_error = last_log;
        out.sections.clear();
        return TSKERR_CONFIG;
    };

    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark from an editor
    // Checking each value as it is read ties a mistake to its line, even in a section that no call
    // ever looks up. The object is reset at each section line and its contents are never returned.
    HostSettings scratch;  // the current section's keys applied, to check each value
    unsigned line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a newline; pos then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before any line is skipped, so blank lines and comments are included and the
        // number matches what an editor shows.
        ++line_no;
        // One CR is taken off first, so that files with CRLF line ends pass the check for control
        // characters. That check also covers comment lines, as it runs before they are skipped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!clean_line(line)) {
            why = "a control character in the line";
            return fail(line_no);
        }
        line = trim(line);
        // A comment must begin its line: in "password = a#b" the # belongs to the value.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            why = "a section is [smtp HOST] or [pop3 HOST]";
            // A lone "[" fails here, because its last character is not "]". What goes on has at
            // least two characters, so line.size() - 2 below cannot wrap around.
            if (line.back() != ']') return fail(line_no);
            std::string_view inner = trim(line.substr(1, line.size() - 2));
            std::size_t gap = 0;
            while (gap < inner.size() && !blank(inner[gap])) ++gap;
            std::string_view kind = inner.substr(0, gap);
            std::string_view host = trim(inner.substr(gap));
            Protocol protocol;
            if (equal_nocase(kind, "smtp")) protocol = Protocol::Smtp;
            else if (equal_nocase(kind, "pop3")) protocol = Protocol::Pop3;
            else return fail(line_no);
            if (host.empty()) return fail(line_no);
            // A blank inside the host means a second word, as in [smtp a b], and is refused rather
            // than ignored.
            for (char c : host)
                if (blank(c)) return fail(line_no);
            for (const Section &other : out.sections)
                if (other.protocol == protocol && equal_nocase(other.host, host)) {
                    why = "a second section for " + std::string(kind) + " " + std::string(host) +
                          " (the first is in line " + std::to_string(other.line) + ")";
                    return fail(line_no);
                }
            // The line number is kept so that a later duplicate can point back to this section.
            out.sections.push_back(Section{protocol, std::string(host), line_no, {}});
            scratch = HostSettings{};
            continue;
        }

        // Only the first "=" separates key from value, so a command such as "get-token --user=me"
        // keeps its own.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            why = "not key = value: \"" + std::string(line.substr(0, 40)) + "\"";
            return fail(line_no);
        }
        std::string key = lowered(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        if (out.sections.empty()) {
            why = "\"" + key + "\" outside a section (keys follow [smtp HOST] or [pop3 HOST])";
            return fail(line_no);
        }
        Section &section = out.sections.back();
        // The keys of the current section only; another section may give the same key again.
        // Equality is tested first when the text is chosen, so a repeated "password" is reported
        // as given twice and not as a conflict with itself.
        for (const auto &seen : section.keys)
            if (seen.first == key || conflicting(seen.first, key)) {
                why = seen.first == key ? "\"" + key + "\" given twice in the section"
                                        : "\"" + key + "\" and \"" + seen.first +
                                              "\" name the same secret";
                return fail(line_no);
            }
        bool unknown = false;
        if (!apply_key(scratch, key, value, &unknown)) {
            // apply_key returns a plain false for a credential key on a system without a store, so
            // the cause is worked out again here to avoid blaming the value.
            const bool no_store = (key == "password_credential" || key == "token_credential") &&
                                  !plat::has_credential_store();
            why = no_store ? key + " reads the Windows Credential Manager, which this system lacks"
                  : unknown ? "unknown key \"" + key + "\""
                          : "bad value for \"" + key + "\": \"" +
                                (key.find("password") == std::string::npos
                                     ? std::string(value.substr(0, 60))
                                     : std::string("<hidden>")) +
                                "\"";
            return fail(line_no);
        }
        // Must come before the next line, which moves key away. A log line that failed its own
        // check never gets here.
        if (key == "log") last_log = value;
        section.keys.emplace_back(std::move(key), std::string(value));
    }
    return kOk;
}

Result lookup(const Settings &settings, Protocol protocol, std::string_view host,
              HostSettings &out) {
    // Starting from defaults means that without a matching section the caller gets kOk, default
    // values and present still false.
    out = HostSettings{};
    const Section *chosen = nullptr;
    for (const Section &section : settings.sections) {
        if (section.protocol != protocol) continue;
        // A named section ends the search, while "*" is only remembered, so the order in the file
        // does not matter: with [smtp *] before [smtp mail.example.org], that host still gets its
        // own section. The two are not merged, and keys of "*" do not carry over. A dot at the end
        // of a host name is left out of the comparison.
        if (equal_nocase(net::without_root_dot(section.host), net::without_root_dot(host))) {
            chosen = &section;
            break;
        }
        if (section.host == "*" && chosen == nullptr) chosen = &section;
    }
    if (chosen == nullptr) return kOk;
    out.present = true;
    for (const auto &[key, value] : chosen->keys)
        if (!apply_key(out, key, value)) {
            // Drops what the earlier keys had set, so a failure never returns settings that are
            // partly applied.
            out = HostSettings{};
            return TSKERR_CONFIG;
        }
    return kOk;
}

// ---- finding and reading the file -----------------------------------------------------

std::vector<std::string> settings_file_places(std::string_view system_file, bool &required) {
    std::vector<std::string> places;
    std::string value;
    required = false;
    // With raised rights (setuid or setgid) only the system's own file counts:
    // the caller's environment and home are the caller's to choose.
    if (plat::privileged_process()) {
        // required stays false on this path, so a system file that does not exist means no
        // settings and not an error.
        if (!system_file.empty()) places.emplace_back(system_file);
        return places;
    }
    // The named file has to be the first entry: load_from_file recognises it by index 0 together
    // with required.
    required = plat::env_text("TESSIK32_CONFIG", value);
    if (required) places.push_back(value);
#if defined(_WIN32)
    (void)system_file;
    if (plat::module_folder(value)) places.push_back(value + "tessik32.ini");
    if (plat::env_text("APPDATA", value)) places.push_back(value + "\\tessik32\\tessik32.ini");
#else
    // A relative XDG_CONFIG_HOME is to be ignored, as if it were unset.
    if (plat::env_text("XDG_CONFIG_HOME", value) && plat::absolute_path(value))
        places.push_back(value + "/tessik32/tessik32.conf");
    else if (plat::home_folder(value))
        places.push_back(value + "/.config/tessik32/tessik32.conf");
    if (!system_file.empty()) places.emplace_back(system_file);
#endif
    // The order is the precedence. load_from_file uses the first file it finds and does not merge
    // it with later ones, so a user's own file hides the system's.
    return places;
}

namespace {

// Wipes a text on every way out of the loader.
struct WipeOnExit {
    // A reference, so the guard must be declared after its string: destructors run in reverse
    // order, and the wipe needs the string still alive.
    std::string &text;
    ~WipeOnExit() { wipe_text(text); }
};

// Looks at all sections, not only the one chosen for this call, because the file's permissions
// expose them all at once. A password_file key counts too, although it holds only a path.
bool holds_secret(const Settings &settings) {
    for (const Section &section : settings.sections)
        for (const auto &key : section.keys)
            if (key.first == "password" || key.first == "password_file") return true;
    return false;
}

// A path from the file: ~/ is the home folder, a relative path is taken from
// the settings file's own folder (so a file and its companions can move together).
void resolve_path(std::string &path, const std::string &settings_path) {
    if (path.empty() || plat::absolute_path(path)) return;
    std::string home;
    // substr(1) drops the "~" and keeps the separator, so "~/pw" becomes the home folder followed
    // by "/pw". If the home folder is not known, the path is treated as relative.
    if ((path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) && plat::home_folder(home)) {
        path = home + path.substr(1);
        return;
    }
    // The separator is kept by cut + 1: "pw.txt" named in /etc/tessik32.conf becomes /etc/pw.txt.
    // A settings path without any separator leaves the path as it is.
    std::size_t cut = settings_path.find_last_of(plat::path_separator() == '/' ? "/" : "\\/");
    if (cut == std::string::npos) return;
    path = settings_path.substr(0, cut + 1) + path;
}

// Opens a transcript of its own for one line, since the loader runs before the call's log is
// opened. A log that cannot be opened is passed over, so the caller still returns the error it was
// about to report.
void log_note(const std::string &log_path, const std::string &text) {
    if (log_path.empty()) return;
    Transcript transcript;
    if (transcript.open(log_path) == kOk) transcript.note(text);
}

}  // namespace

namespace {

constexpr std::size_t kMaxCaFile = 16 * 1024 * 1024;
constexpr std::size_t kMaxTokenFile = 64 * 1024;  // the longest first line a command may give

// A file rewritten in place can be caught half-written (even empty, between
// its truncation and the new text). The text counts once the file did not
// change while it was read and its last change is at least kQuietMs old, or
// two reads kQuietMs apart saw it unchanged (an empty file, a time stamp
// ahead of the clock);
// after kSettleTries reads the file is taken to be changing all the time.
constexpr unsigned kQuietMs = 50;
constexpr int kSettleTries = 20;

bool same_stamp(const std::uint64_t (&a)[5], const std::uint64_t (&b)[5]) {
    for (int i = 0; i < 5; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A file saved 20 ms ago is read, its stamp kept, and read again after the pause; by then it is
// older than kQuietMs and counts. A non-empty file that has been left alone for longer returns
// after the first read, without any pause. The worst case is 20 reads with 19 pauses, about a
// second.
Result read_settled(const std::string &path, std::string &text, plat::FileFacts &facts) {
    std::uint64_t previous[5] = {};
    bool have_previous = false;
    for (int attempt = 0; attempt < kSettleTries; ++attempt) {
        if (attempt > 0) plat::pause_ms(kQuietMs);
        Result rc = plat::read_small_regular_file(path.c_str(), kMaxSettingsFile, text, facts);
        if (rc != kOk) return rc;
        if (facts.changed) {
            // A stamp taken before this change proves nothing about the text now, so the
            // comparison starts afresh.
            have_previous = false;
            continue;
        }
        // A truncation shows its size before its time stamp: an empty file
        // counts only when a second read finds it unchanged.
        if (facts.age_ms >= static_cast<std::int64_t>(kQuietMs) && !text.empty()) return kOk;
        if (have_previous && same_stamp(previous, facts.stamp)) return kOk;
        std::copy(std::begin(facts.stamp), std::end(facts.stamp), std::begin(previous));
        have_previous = true;
    }
    // The last text read may hold a password and is not going to be used. The problem text is set
    // because the caller builds its message from it.
    wipe_text(text);
    facts.problem = path + ": keeps changing while it is read";
    return TSKERR_CONFIG;
}

// Gives code with its reason for the calling thread, and notes the reason in
// the log when there is one.
Result refuse(Result code, const std::string &log_path, const std::string &reason) {
    detail::set(code, reason);
    log_note(log_path, reason + ": refused");
    return code;
}

// A file the settings name, read or used by path later: it must be a
// regular file that no one but the caller (or root) may change.
Result check_companion(const char *what, const std::string &log_path,
                       const plat::FileFacts &facts, Result rc) {
    // Running out of files or memory says nothing about the file, so these codes go back
    // unchanged; any other failure to read becomes a configuration error.
    if (rc == kTooManyOpenFiles || rc == kNotEnoughMemory) return rc;
    if (rc != kOk) {
        const std::string reason = std::string(what) + " " + facts.problem;
        detail::set(TSKERR_CONFIG, reason);
        log_note(log_path, reason + " (cannot be read)");
        return TSKERR_CONFIG;
    }
    if (!facts.others_change.empty())
        return refuse(TSKERR_CONFIG_PERMISSIONS, log_path,
                      std::string(what) + " " + facts.others_change);
    return kOk;
}

Result load_from_file(Protocol protocol, const char *host, std::string_view system_file,
                      HostSettings &out) {
    // out keeps its defaults until the very end. The work is done on a local object, so no error
    // return leaves the caller with a password or a half-checked path.
    out = HostSettings{};
    bool required = false;
    std::vector<std::string> places = settings_file_places(system_file, required);
    std::string path;
    std::string text;
    WipeOnExit wipe_text_on_exit{text};
    plat::FileFacts facts;
    // Only a missing default file moves on to the next place. A file that exists but cannot be
    // read ends the search with an error, so its settings are not silently replaced by those of a
    // later place.
    for (std::size_t i = 0; i < places.size(); ++i) {
        Result rc = read_settled(places[i], text, facts);
        // A default place that is missing or cannot be reached (a home folder
        // the user may not search) holds no settings; a named file must be there.
        if ((rc == kFileNotFound || rc == kPathNotFound) && !(i == 0 && required)) continue;
        if (rc == kTooManyOpenFiles || rc == kNotEnoughMemory) return rc;  // no fault of the file
        if (rc != kOk) {
            std::string why = "settings file " + facts.problem;
            if (i == 0 && required) why = "TESSIK32_CONFIG names " + facts.problem;
            detail::set(TSKERR_CONFIG, why);
            return TSKERR_CONFIG;
        }
        path = places[i];
        break;
    }
    if (path.empty()) return kOk;  // no settings file: everything as without one
    // A file someone else may change is not used at all, not even the log
    // it names: that place would be theirs to choose.
    if (!facts.others_change.empty()) {
        detail::set(TSKERR_CONFIG_PERMISSIONS,
                    "settings file " + facts.others_change + ": refused");
        return TSKERR_CONFIG_PERMISSIONS;
    }

    Settings settings;
    ParseError error;
    std::string log_before_error;
    if (parse(text, settings, error, &log_before_error) != kOk) {
        std::string where = path + ":" + std::to_string(error.line) + ": " + error.reason;
        detail::set(TSKERR_CONFIG, where);
        // The path comes straight from the parser, so it is still relative to the settings file
        // and has to be resolved before the note is written.
        resolve_path(log_before_error, path);
        log_note(log_before_error, "settings file " + path + ": error in line " +
                                       std::to_string(error.line) + ": " + error.reason);
        return TSKERR_CONFIG;
    }
    HostSettings found;
    if (lookup(settings, protocol, host == nullptr ? "" : host, found) != kOk) {
        detail::set(TSKERR_CONFIG, path + ": a section cannot be applied");
        return TSKERR_CONFIG;
    }
    // From here on the paths no longer depend on the working directory. This has to come before
    // the checks below, which open the files by these names.
    for (std::string *p : {&found.ca_file, &found.log_path, &found.password_file, &found.token_file})
        resolve_path(*p, path);
    // Checked before anything is written to it: each refusal further down puts a note in this log.
    if (!found.log_path.empty()) {
        std::string problem;
        if (plat::check_log_file(found.log_path.c_str(), problem) != kOk) {
            detail::set(TSKERR_CONFIG_PERMISSIONS, "log " + problem + ": refused");
            return TSKERR_CONFIG_PERMISSIONS;
        }
    }
    if (facts.others_read && holds_secret(settings))
        return refuse(TSKERR_CONFIG_PERMISSIONS, found.log_path,
                      path + " holds a password and others may read it (chmod 600 " + path + ")");
    // A process with raised rights runs a command only from a file that root
    // owns and no one else may change.
    if (plat::privileged_process() && !facts.root_owned &&
        (!found.token_command.empty() || !found.password_command.empty()))
        return refuse(TSKERR_CONFIG_PERMISSIONS, found.log_path,
                      "settings file " + path +
                          " is not root's, and this process runs with raised rights: no command");
    if (!found.password_file.empty()) {
        std::string content;
        WipeOnExit wipe_content{content};
        plat::FileFacts file;
        Result rc = plat::read_small_regular_file(found.password_file.c_str(), kMaxPasswordFile,
                                                  content, file);
        // Comes before the test for other readers, because file describes the permissions only
        // when the read succeeded.
        if (Result checked = check_companion("password_file", found.log_path, file, rc);
            checked != kOk)
            return checked;
        if (file.others_read)
            return refuse(TSKERR_CONFIG_PERMISSIONS, found.log_path,
                          "password_file " + found.password_file +
                              " may be read by others (chmod 600 " + found.password_file + ")");
        // Only the first line counts: "secret\r\n" gives "secret". Without a line end, substr
        // takes the whole content, and an empty file gives an empty password.
        std::size_t end = content.find_first_of("\r\n");
        found.password = Secret(std::string_view(content).substr(0, end));
    }
    if (!found.token_file.empty()) {
        // Read when the login needs it (a missing one fails there); a file of
        // another kind or that others may change is refused before connecting.
        plat::FileFacts file;
        Result rc = plat::check_small_regular_file(found.token_file.c_str(), kMaxTokenFile, file);
        if (rc != kFileNotFound && rc != kPathNotFound)
            if (Result checked =
                    check_companion("token_file", found.log_path, file, rc);
                checked != kOk)
                return checked;
    }
    // With tls = none no certificate is checked, so a ca_file left in the section cannot make the
    // call fail.
    if (!found.ca_file.empty() && found.tls != TlsMode::None) {
        // The TLS layer reads it by path; a missing one stays its failure.
        plat::FileFacts file;
        Result rc = plat::check_small_regular_file(found.ca_file.c_str(), kMaxCaFile, file);
        if (rc != kFileNotFound && rc != kPathNotFound)
            if (Result checked =
                    check_companion("ca_file", found.log_path, file, rc);
                checked != kOk)
                return checked;
    }
    // The password comes first, so when the section names no user and both credentials are given,
    // the user stored with the password wins. A user in the settings is kept in either case.
    for (bool token : {false, true}) {
        const std::string &target = token ? found.token_credential : found.password_credential;
        if (target.empty()) continue;
        std::string user, secret;
        WipeOnExit wipe_secret{secret};
        if (plat::read_credential(target, user, secret) != kOk) {
            std::string note = std::string(token ? "token" : "password") + " credential " + target +
                               " is not in the Credential Manager";
            log_note(found.log_path, note);
            detail::set(TSKERR_CREDENTIAL_COMMAND, note);
            return TSKERR_CREDENTIAL_COMMAND;
        }
        (token ? found.token : found.password) = Secret(secret);
        if (found.user.empty()) found.user = user;
    }
    // Reached only when each check above has passed.
    out = std::move(found);
    return kOk;
}

// The calling thread's override keys (the tool's command-line options).
thread_local std::vector<std::pair<std::string, std::string>> t_overrides;

// The values may be passwords, and clearing the vector alone would leave their bytes in freed
// memory.
void clear_overrides() {
    for (auto &key : t_overrides) wipe_text(key.second);
    t_overrides.clear();
}

bool password_key(std::string_view k) {
    return k == "password" || k == "password_file" || k == "password_command";
}
bool token_key(std::string_view k) { return k == "token_command" || k == "token_file"; }

}  // namespace

Result set_overrides(std::string_view lines) {
    // The old overrides go first, so an empty text simply removes them and a bad one leaves none
    // in force.
    clear_overrides();
    if (lines.empty()) return kOk;
    // The parser takes keys only inside a section, so one is put in front; its host is never
    // looked up. It also shifts the line numbers by one, which is why only the reason is reported.
    std::string text = "[smtp override]\n";
    text += lines;
    WipeOnExit wipe{text};
    Settings parsed;
    ParseError error;
    if (parse(text, parsed, error) != kOk) {
        detail::set(TSKERR_CONFIG, error.reason);
        return TSKERR_CONFIG;
    }
    t_overrides = parsed.sections.front().keys;
    return kOk;
}

void apply_overrides(HostSettings &settings) {
    if (t_overrides.empty()) return;
    // An override counts as settings even when no file or section matched; without this,
    // open_session_log would ignore a log given as an override.
    settings.present = true;
    for (const auto &[key, value] : t_overrides) {
        // Without this, a password_command from the file would remain beside a password given as
        // an override. Clearing inside the loop cannot undo an earlier override, as parse allows
        // only one key from each group.
        if (password_key(key)) {
            settings.password = Secret();
            settings.password_file.clear();
            settings.password_command.clear();
        }
        if (token_key(key)) {
            settings.token_command.clear();
            settings.token_file.clear();
        }
        (void)apply_key(settings, key, value);  // checked by set_overrides
    }
}

Result load_host_settings(Protocol protocol, const char *host, std::string_view system_file,
                          HostSettings &out) {
    Result r = load_from_file(protocol, host, system_file, out);
    // Overrides come last, so they win over the file. When loading fails they are not applied, and
    // out holds plain defaults.
    if (r == kOk) apply_overrides(out);
    return r;
}

Result load_host_settings(Protocol protocol, const char *host, HostSettings &out) {
    return load_host_settings(protocol, host, kSystemSettingsFile, out);
}

}  // namespace tsk::cfg
