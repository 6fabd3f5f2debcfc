// Per-host settings from the settings file: where to connect, TLS, login and
// transcript log. A host without a section (or no file at all) gets empty
// settings, and the library then behaves exactly as it always has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result_codes.h"

namespace tsk::cfg {

enum class Protocol { Smtp, Pop3 };
enum class TlsMode { None, StartTls, Implicit };
enum class AuthMech { Auto, Plain, Login, XOAuth2, OAuthBearer };
// How a message sent through a standard section is written: MIME parts, or
// the header block and body text of a host without settings.
enum class MessageFormat { Mime, Classic };

// Overwrites every byte that text holds (its whole capacity) in a way the
// compiler cannot leave out, then empties it.
void wipe_text(std::string &text);

// A text that holds a secret: wiped from memory when it is replaced or goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : text_(text) {}
    ~Secret() { wipe(); }
    Secret(const Secret &other) : text_(other.text_) {}
    Secret &operator=(const Secret &other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    Secret(Secret &&other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    Secret &operator=(Secret &&other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    const std::string &str() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe();

private:
    std::string text_;
};

inline constexpr std::uint64_t kDefaultMaxSize = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint32_t kDefaultMinRate = 1024;                     // 1 KiB/s

// One section's keys, resolved for one host.
struct HostSettings {
    bool present = false;         // a section applies: the host has settings
    bool classic = false;         // classic = yes: the original dialogue
    std::string server;           // host to connect to; empty: the caller's host
    std::uint16_t port = 0;       // 0: 25/110, or 465/995 with implicit TLS
    TlsMode tls = TlsMode::None;
    bool verify = true;
    std::string ca_file;          // empty: the system's trusted roots
    std::string user;
    Secret password;              // password =, or the first line of password_file
    bool allow_plain_auth = false;
    std::string log_path;         // empty: no transcript
    AuthMech auth = AuthMech::Auto;
    bool auth_set = false;        // auth = is written (POP3 then logs in with AUTH)
    std::string token_command;
    std::string token_file;
    std::string password_command;
    std::string password_file;    // where password came from (read by the loader)
    std::string charset;          // the caller's texts; empty: the platform's default
    std::string password_credential;  // Windows: credential whose secret is the password
    std::string token_credential;     // Windows: credential whose secret is the token
    Secret token;                 // the token from token_credential (read by the loader)
    // POP3 message data: the most bytes taken (0: no limit) and the least
    // bytes per second, averaged over each receive time-out (0: no minimum).
    // The defaults hold for hosts without settings too.
    std::uint64_t max_size = kDefaultMaxSize;
    std::uint32_t min_rate = kDefaultMinRate;
    std::uint32_t connect_timeout_ms = 0;  // 0: the receive time-out
    MessageFormat format = MessageFormat::Mime;  // format =; standard sections only
    bool format_set = false;      // format = is written
    bool identity_headers = true; // identity_headers = no drops X-Sender-Host and X-Sender-Logon
    std::uint32_t timeout_seconds = 0;  // each reply's time-out; 0: the default 30 s

    // The port to connect to: the given one, else the protocol's default.
    std::uint16_t effective_port(Protocol protocol) const;
};

struct Section {
    Protocol protocol;
    std::string host;  // as written; "*" for the fallback section
    unsigned line = 0;
    std::vector<std::pair<std::string, std::string>> keys;  // in file order
};

struct Settings {
    std::vector<Section> sections;
    ~Settings();  // wipes every value: passwords stand among them
};

// Where and why a settings text is in error: the 1-based line and a reason
// that names the key or value ("unknown key \"sever\"").
struct ParseError {
    unsigned line = 0;
    std::string reason;
};

// Parses the settings text, as below, with the reason for an error.
Result parse(std::string_view text, Settings &out, ParseError &error,
             std::string *log_before_error = nullptr);

// Parses the settings text. On a syntax error (unknown section kind, unknown
// key, bad value, a key outside a section) returns TSKERR_CONFIG with the
// 1-based line in error_line; a log = key seen before it is in log_before_error.
Result parse(std::string_view text, Settings &out, unsigned &error_line,
             std::string *log_before_error = nullptr);

// The settings for protocol and host: the section whose host equals host
// without regard to case, else the "*" section, else empty (present false).
// password_file is not read here (pure function).
Result lookup(const Settings &settings, Protocol protocol, std::string_view host,
              HostSettings &out);

// Finds the settings file (TESSIK32_CONFIG, then the per-user and system
// places of the platform), reads it and looks up host. No file: 0 and empty
// settings. Unreadable, not a regular file, still changing after several
// reads, or invalid: TSKERR_CONFIG (an error line goes to the log named
// before it, when one is). A secret in a file others may read, a file that
// someone other than the caller or root may change (its owner, its mode, a
// folder on its path; on Windows a DACL that lets all users write), the same
// for password_file, token_file and ca_file, or a helper command in a file
// root does not own in a setuid or setgid process: TSKERR_CONFIG_PERMISSIONS.
// Each refusal names the path in the thread's failure detail (and in the log
// the file names, unless the settings file itself is refused). Reads
// password_file, and on Windows the credentials that password_credential and
// token_credential name (a missing one: TSKERR_CREDENTIAL_COMMAND, the target
// named in the log); a credential's user name fills user when the section has
// none.
Result load_host_settings(Protocol protocol, const char *host, HostSettings &out);

// Keys the calling thread's calls apply over the section for their host (or
// as a section of their own when there is none), in the file's "key = value"
// form, one a line; empty: none. Keys that name a secret replace every other
// source of that secret. TSKERR_CONFIG (with its detail) for a line that is
// not valid.
Result set_overrides(std::string_view lines);

// Applies the calling thread's override keys to settings (see set_overrides).
void apply_overrides(HostSettings &settings);

// The system-wide settings file, searched last (POSIX).
inline constexpr const char *kSystemSettingsFile = "/etc/tessik32.conf";

// The places searched, in order. required is true when the first one was
// named by TESSIK32_CONFIG: then it must exist. A process with raised rights
// (setuid or setgid) searches the system-wide file alone.
std::vector<std::string> settings_file_places(std::string_view system_file, bool &required);

// As load_host_settings, with the system-wide file given (tests use their own).
Result load_host_settings(Protocol protocol, const char *host, std::string_view system_file,
                          HostSettings &out);

}  // namespace tsk::cfg
