// The settings file: parsing, lookup by host, and finding and reading the file.

#include "settings/settings.h"

#include <cstring>

#include "frame/detail.h"
#include "platform/config_env.h"
#include "settings/transcript.h"

namespace tsk::cfg {

namespace {

constexpr std::size_t kMaxSettingsFile = 1024 * 1024;
constexpr std::size_t kMaxPasswordFile = 64 * 1024;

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

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Control bytes have no place in a settings line (a stray NUL or CR inside a
// value would reach the wire or a file name).
bool clean_line(std::string_view line) {
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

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
    port = 0;
    if (!text.empty() && text.front() == '[') {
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
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        if (!ipv6_text(text)) return false;
        host = text;
        return true;
    }
    std::string_view name = text.substr(0, colon);
    if (!host_name_text(name)) return false;
    if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), port)) return false;
    host = name;
    return true;
}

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

bool set_text(std::string_view value, std::string &field) {
    if (value.empty()) return false;
    field = value;
    return true;
}

// Applies one key to the settings; false for an unknown key (unknown then
// set, when given) or a bad value.
bool apply_key(HostSettings &hs, std::string_view key, std::string_view value,
               bool *unknown = nullptr) {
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
        hs.auth_set = true;
        return true;
    }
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
    if (key == "timeout") return parse_seconds(value, hs.timeout_seconds);
    if (unknown != nullptr) *unknown = true;
    return false;
}

// Keys of which a section may hold at most one: each names the same secret.
bool conflicting(std::string_view a, std::string_view b) {
    auto password_key = [](std::string_view k) {
        return k == "password" || k == "password_file" || k == "password_command";
    };
    auto token_key = [](std::string_view k) { return k == "token_command" || k == "token_file"; };
    return (password_key(a) && password_key(b)) || (token_key(a) && token_key(b));
}

}  // namespace

void wipe_text(std::string &text) {
    text.resize(text.capacity());  // the bytes past the end may hold an older text
    volatile char *p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
#if defined(__GNUC__)
    __asm__ __volatile__("" : : "r"(text.data()) : "memory");
#endif
    text.clear();
}

void Secret::wipe() { wipe_text(text_); }

Settings::~Settings() {
    for (Section &section : sections)
        for (auto &key : section.keys) wipe_text(key.second);
}

std::uint16_t HostSettings::effective_port(Protocol protocol) const {
    if (port != 0) return port;
    bool implicit = tls == TlsMode::Implicit;
    if (protocol == Protocol::Smtp) return implicit ? 465 : 25;
    return implicit ? 995 : 110;
}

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
    auto fail = [&](unsigned line) {
        error.line = line;
        error.reason = why.empty() ? std::string("not a section line, key = value or comment") : why;
        if (log_before_error != nullptr) *log_before_error = last_log;
        out.sections.clear();
        return TSKERR_CONFIG;
    };

    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark from an editor
    HostSettings scratch;  // the current section's keys applied, to check each value
    unsigned line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!clean_line(line)) {
            why = "a control character in the line";
            return fail(line_no);
        }
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            why = "a section is [smtp HOST] or [pop3 HOST]";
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
            for (char c : host)
                if (blank(c)) return fail(line_no);
            for (const Section &other : out.sections)
                if (other.protocol == protocol && equal_nocase(other.host, host)) {
                    why = "a second section for " + std::string(kind) + " " + std::string(host) +
                          " (the first is in line " + std::to_string(other.line) + ")";
                    return fail(line_no);
                }
            out.sections.push_back(Section{protocol, std::string(host), line_no, {}});
            scratch = HostSettings{};
            continue;
        }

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
        for (const auto &seen : section.keys)
            if (seen.first == key || conflicting(seen.first, key)) {
                why = seen.first == key ? "\"" + key + "\" given twice in the section"
                                        : "\"" + key + "\" and \"" + seen.first +
                                              "\" name the same secret";
                return fail(line_no);
            }
        bool unknown = false;
        if (!apply_key(scratch, key, value, &unknown)) {
            why = unknown ? "unknown key \"" + key + "\""
                          : "bad value for \"" + key + "\": \"" +
                                (key.find("password") == std::string::npos
                                     ? std::string(value.substr(0, 60))
                                     : std::string("<hidden>")) +
                                "\"";
            return fail(line_no);
        }
        if (key == "log") last_log = value;
        section.keys.emplace_back(std::move(key), std::string(value));
    }
    return kOk;
}

Result lookup(const Settings &settings, Protocol protocol, std::string_view host,
              HostSettings &out) {
    out = HostSettings{};
    const Section *chosen = nullptr;
    for (const Section &section : settings.sections) {
        if (section.protocol != protocol) continue;
        if (equal_nocase(section.host, host)) {
            chosen = &section;
            break;
        }
        if (section.host == "*" && chosen == nullptr) chosen = &section;
    }
    if (chosen == nullptr) return kOk;
    out.present = true;
    for (const auto &[key, value] : chosen->keys)
        if (!apply_key(out, key, value)) {
            out = HostSettings{};
            return TSKERR_CONFIG;
        }
    return kOk;
}

// ---- finding and reading the file -----------------------------------------------------

std::vector<std::string> settings_file_places(std::string_view system_file, bool &required) {
    std::vector<std::string> places;
    std::string value;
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
    return places;
}

namespace {

// Wipes a text on every way out of the loader.
struct WipeOnExit {
    std::string &text;
    ~WipeOnExit() { wipe_text(text); }
};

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
    if ((path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) && plat::home_folder(home)) {
        path = home + path.substr(1);
        return;
    }
    std::size_t cut = settings_path.find_last_of(plat::path_separator() == '/' ? "/" : "\\/");
    if (cut == std::string::npos) return;
    path = settings_path.substr(0, cut + 1) + path;
}

void log_note(const std::string &log_path, const std::string &text) {
    if (log_path.empty()) return;
    Transcript transcript;
    if (transcript.open(log_path) == kOk) transcript.note(text);
}

}  // namespace

namespace {

std::string read_failure(const std::string &path, Result rc) {
    if (rc == kFileNotFound || rc == kPathNotFound) return path + ": no such file";
    if (rc == kAccessDenied) return path + ": permission denied";
    return path + ": cannot be read (code " + std::to_string(rc) + ")";
}

Result load_from_file(Protocol protocol, const char *host, std::string_view system_file,
                      HostSettings &out) {
    out = HostSettings{};
    bool required = false;
    std::vector<std::string> places = settings_file_places(system_file, required);
    std::string path;
    std::string text;
    WipeOnExit wipe_text_on_exit{text};
    bool others_read = false;
    for (std::size_t i = 0; i < places.size(); ++i) {
        Result rc = plat::read_small_file(places[i].c_str(), kMaxSettingsFile, text, others_read);
        // A default place that is missing or cannot be reached (a home folder
        // the user may not search) holds no settings; a named file must be there.
        if ((rc == kFileNotFound || rc == kPathNotFound) && !(i == 0 && required)) continue;
        if (rc != kOk) {
            std::string why = read_failure(places[i], rc);
            if (i == 0 && required) why = "TESSIK32_CONFIG names " + why;
            detail::set(TSKERR_CONFIG, why);
            return TSKERR_CONFIG;
        }
        path = places[i];
        break;
    }
    if (path.empty()) return kOk;  // no settings file: everything as without one

    Settings settings;
    ParseError error;
    std::string log_before_error;
    if (parse(text, settings, error, &log_before_error) != kOk) {
        std::string where = path + ":" + std::to_string(error.line) + ": " + error.reason;
        detail::set(TSKERR_CONFIG, where);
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
    for (std::string *p : {&found.ca_file, &found.log_path, &found.password_file, &found.token_file})
        resolve_path(*p, path);
    if (others_read && holds_secret(settings)) {
        detail::set(TSKERR_CONFIG_PERMISSIONS,
                    path + " holds a password and others may read it (chmod 600 " + path + ")");
        log_note(found.log_path, "settings file " + path +
                                     " holds a password and others may read it: refused");
        return TSKERR_CONFIG_PERMISSIONS;
    }
    if (!found.password_file.empty()) {
        std::string content;
        WipeOnExit wipe_content{content};
        Result rc = plat::read_small_file(found.password_file.c_str(), kMaxPasswordFile, content,
                                          others_read);
        if (rc != kOk) {
            detail::set(TSKERR_CONFIG, "password_file " + read_failure(found.password_file, rc));
            log_note(found.log_path, "password file " + found.password_file + " cannot be read");
            return TSKERR_CONFIG;
        }
        if (others_read) {
            detail::set(TSKERR_CONFIG_PERMISSIONS,
                        "password_file " + found.password_file + " may be read by others (chmod 600 " +
                            found.password_file + ")");
            log_note(found.log_path,
                     "password file " + found.password_file + " may be read by others: refused");
            return TSKERR_CONFIG_PERMISSIONS;
        }
        std::size_t end = content.find_first_of("\r\n");
        found.password = Secret(std::string_view(content).substr(0, end));
    }
    out = std::move(found);
    return kOk;
}

// The calling thread's override keys (the tool's command-line options).
thread_local std::vector<std::pair<std::string, std::string>> t_overrides;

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
    clear_overrides();
    if (lines.empty()) return kOk;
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
    settings.present = true;
    for (const auto &[key, value] : t_overrides) {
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
    if (r == kOk) apply_overrides(out);
    return r;
}

Result load_host_settings(Protocol protocol, const char *host, HostSettings &out) {
    return load_host_settings(protocol, host, kSystemSettingsFile, out);
}

}  // namespace tsk::cfg
